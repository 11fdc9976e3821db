/*
 * Lists the machine's network interfaces from a replaceable source function, or from Qt when none
 * is set; one mutex guards the stored function.
 */
#include "NetworkInterfaces.h"

#include <mutex>

namespace fwupdater {
namespace {

std::mutex sourceMutex;
NetworkInterfaceSource& source() {
  static NetworkInterfaceSource s;
  return s;
}

QList<NetworkInterfaceEntry> systemInterfaces() {
  QList<NetworkInterfaceEntry> list;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) list.append({i.type(), i.hardwareAddress()});
  return list;
}

}  // namespace

QList<NetworkInterfaceEntry> machineInterfaces() {
  NetworkInterfaceSource s;
  {
    // Only the copy is made under the lock. The source runs after it is released, so it may itself
    // call setNetworkInterfaceSource without a deadlock.
    std::lock_guard<std::mutex> lock(sourceMutex);
    s = source();
  }
  return s ? s() : systemInterfaces();
}

void setNetworkInterfaceSource(NetworkInterfaceSource s) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  source() = std::move(s);
}

}  // namespace fwupdater
