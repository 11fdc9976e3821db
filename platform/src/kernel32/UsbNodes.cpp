// CreateFileA on the nodes of the machine's USB tree (sim/UsbTree.h): host controllers and
// storage interfaces by their interface paths, hubs by "\\.\" and their names. Their requests go
// to the tree, which finds the node again by its path on each one, so a handle of a node that
// went away fails its requests.
#include "kernel32/UsbNodes.h"

#include "kernel32/Objects.h"
#include "platform/Platform.h"
#include "sim/Machine.h"
#include "sim/UsbTree.h"

namespace platform {

namespace {

class UsbNodeObject : public KernelObject {
 public:
  UsbNodeObject(std::shared_ptr<sim::Machine> m, std::string path) : machine_(std::move(m)), path_(std::move(path)) {}
  uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t& returned) override {
    return sim::usb::nodeIoControl(*machine_, path_, code, in, inLen, out, outLen, returned);
  }

 private:
  std::shared_ptr<sim::Machine> machine_;
  std::string path_;
};

}  // namespace

bool openUsbNode(const char* name, DWORD access, DWORD disposition, HANDLE& result) {
  const std::string path = name;
  // Every node's name has its fields parted by '#'; drives, volumes and files have none.
  if (path.size() < 5 || (path.compare(0, 4, "\\\\?\\") != 0 && path.compare(0, 4, "\\\\.\\") != 0) ||
      path.find('#') == std::string::npos)
    return false;
  auto m = machine();
  if (!m) return false;
  uint32_t error = 0;
  const sim::usb::NodeKind kind = sim::usb::nodeAt(*m, path, error);
  if (kind == sim::usb::NodeKind::None) return false;
  if (error) {
    SetLastError(error);
    result = INVALID_HANDLE_VALUE;
    return true;
  }
  // A storage interface opened to read or write is the disk itself, which this stand-in does not
  // offer through the interface path: only the queries of an open without access rights.
  if (kind == sim::usb::NodeKind::StorageInterface && (access & (GENERIC_READ | GENERIC_WRITE | GENERIC_ALL))) {
    SetLastError(ERROR_ACCESS_DENIED);
    result = INVALID_HANDLE_VALUE;
    return true;
  }
  result = openDevice(std::make_shared<UsbNodeObject>(m, path), disposition, {}, access);
  return true;
}

}  // namespace platform
