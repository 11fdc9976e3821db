// One identity per machine for the program's telemetry and the setup programs' events: the MD5,
// as 32 lower-case hex digits, of the hardware address of the first network interface that is
// not the loopback (up or down, with or without an address) followed by the trimmed serial number
// of the disk that holds drive C, as Latin-1 bytes.
#pragma once

#include <QList>
#include <QString>

struct NetworkInterfaceFacts {
  bool loopback = false;
  QString hardwareAddress;  // "AA:BB:CC:DD:EE:FF", empty when it has none
};

// The machine's interfaces in the order the operating system lists them.
QList<NetworkInterfaceFacts> machineNetworkInterfaces();

// The address part: that of the first interface that is not the loopback; empty when none is.
QString firstHardwareAddress(const QList<NetworkInterfaceFacts>& interfaces);

QString machineIdentity(const QString& hardwareAddress, const QString& diskSerial);
