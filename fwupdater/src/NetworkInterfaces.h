// The machine's network interfaces as the run log's folder name needs them: type and hardware
// address, in the system's order. Tests put their own list in place.
#pragma once

#include <QList>
#include <QNetworkInterface>
#include <QString>
#include <functional>

namespace fwupdater {

struct NetworkInterfaceEntry {
  QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
  QString hardwareAddress;
};

using NetworkInterfaceSource = std::function<QList<NetworkInterfaceEntry>()>;

QList<NetworkInterfaceEntry> machineInterfaces();
// Null goes back to the system's list.
void setNetworkInterfaceSource(NetworkInterfaceSource source);

}  // namespace fwupdater
