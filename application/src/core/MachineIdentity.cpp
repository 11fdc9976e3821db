/*
 * Reads the machine's network interfaces, picks one address and hashes it together with a disk
 * serial.
 */
#include "MachineIdentity.h"

#include <QCryptographicHash>
#include <QNetworkInterface>

QList<NetworkInterfaceFacts> machineNetworkInterfaces() {
  QList<NetworkInterfaceFacts> out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
    out.append({i.flags().testFlag(QNetworkInterface::IsLoopBack), i.hardwareAddress()});
  return out;
}

QString firstHardwareAddress(const QList<NetworkInterfaceFacts>& interfaces) {
  for (const NetworkInterfaceFacts& i : interfaces)
    if (!i.loopback) return i.hardwareAddress;
  return {};
}

QString machineIdentity(const QString& hardwareAddress, const QString& diskSerial) {
  // The serial alone is trimmed, so " S1 " and "S1" give the same digest; two empty parts still
  // give one, that of no bytes.
  return QString::fromLatin1(
      QCryptographicHash::hash((hardwareAddress + diskSerial.trimmed()).toLatin1(), QCryptographicHash::Md5).toHex());
}
