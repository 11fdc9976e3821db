// What Windows Management Instrumentation and the device installation service know of the
// simulated machine, derived from its drives each time they are asked for, so that they always
// agree with the drives. A drive's sections["wmi"] can change what is derived:
//   "mediaType"           MSFT_PhysicalDisk.MediaType (4 SSD, 3 HDD, 0 unspecified)
//   "pnpDeviceId"         the disk's PnP device id
//   "controllerName", "controllerDeviceId"   its storage controller
//   "associated": false   the disk has no PnP entity (associator queries find nothing)
//   "pcie": {"maxSpeed", "maxWidth", "currentSpeed", "currentWidth"} or null (no link properties)
// ROOT\CIMV2 also holds Win32_BIOS, Win32_Processor, Win32_BaseBoard and Win32_PhysicalMemory
// from the machine's system board (sim/SystemBoard.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

class Machine;

enum class CimType { String, UInt16, UInt32, UInt64, SInt32, Boolean };
// std::monostate is a NULL value.
using WmiValue = std::variant<std::monostate, std::string, int64_t, bool>;

struct WmiProperty {
  std::string name;
  CimType type = CimType::String;
  WmiValue value;
};

struct WmiObject {
  std::string className;
  std::vector<WmiProperty> properties;
  const WmiProperty* find(const std::string& name) const;  // case-insensitive, as WMI names are
};

struct WmiAssociation {
  std::string assocClass;
  size_t a = 0;  // indexes into the namespace's objects
  size_t b = 0;
};

struct WmiNamespace {
  std::vector<WmiObject> objects;
  std::vector<WmiAssociation> associations;
};

// Faults and additions a test sets on the machine.
struct WmiSettings {
  int32_t connectError = 0;                                     // HRESULT ConnectServer fails with (0: none)
  std::map<std::string, int32_t> queryErrors;                   // lower-case class name -> HRESULT ExecQuery fails with
  int enumerationTimeouts = 0;                                  // next enumeration steps that time out before answering
  std::vector<std::pair<std::string, WmiObject>> extraObjects;  // (namespace, object), e.g. a bad row
  bool setupApiWithoutDeviceProperty = false;                   // "Setupapi.dll" lacks SetupDiGetDevicePropertyW
};

// `ns` is normalised: lower case, without a leading "\\.\" or "//./" ("root\cimv2",
// "root\microsoft\windows\storage"). Empty when the namespace does not exist.
std::optional<WmiNamespace> wmiNamespace(Machine& m, const std::string& ns);

struct PciLink {
  uint32_t maxSpeed = 0;
  uint32_t maxWidth = 0;
  uint32_t currentSpeed = 0;
  uint32_t currentWidth = 0;
  // Properties the device lacks ("pcie": {"maxSpeed": null}): bit 0 current speed, 1 current
  // width, 2 maximum speed, 3 maximum width.
  uint8_t absent = 0;
};

// A present device of the storage-adapter setup class.
struct ScsiAdapterDevice {
  std::string instanceId;
  std::optional<PciLink> link;  // none for controllers that are not PCI Express devices
};
std::vector<ScsiAdapterDevice> scsiAdapterDevices(Machine& m);

}  // namespace sim
