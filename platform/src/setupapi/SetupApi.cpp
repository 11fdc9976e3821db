// The device installation service over the simulated machine: the present devices of the
// storage-adapter class are the machine's NVMe and UAS controllers, and PCI Express controllers
// carry their link speed and width as device properties. Sets of device interfaces list the USB
// tree's host controllers, HID interfaces, disks and CD-ROMs (sim/UsbTree.h); the configuration
// manager names every device node handed out by its instance id and knows its parent.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/UsbTree.h"
#include "sim/Wmi.h"

#define ERROR_INVALID_FLAGS 1004L
#define ERROR_INVALID_USER_BUFFER 1784L

const GUID GUID_DEVCLASS_SCSIADAPTER = {0x4D36E97B, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
static constexpr GUID kPciDeviceFmtid = {0x3AB22E31, 0x8264, 0x4B4E, {0x9A, 0xF5, 0xA8, 0xD2, 0xD8, 0xE3, 0x3E, 0x62}};
const DEVPROPKEY DEVPKEY_PciDevice_CurrentLinkSpeed = {kPciDeviceFmtid, 9};
const DEVPROPKEY DEVPKEY_PciDevice_CurrentLinkWidth = {kPciDeviceFmtid, 10};
const DEVPROPKEY DEVPKEY_PciDevice_MaxLinkSpeed = {kPciDeviceFmtid, 11};
const DEVPROPKEY DEVPKEY_PciDevice_MaxLinkWidth = {kPciDeviceFmtid, 12};

namespace {

constexpr GUID kHostControllerInterface = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
constexpr GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr GUID kDiskInterface = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kCdromInterface = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// One device of a set: a storage adapter, or the device of one interface.
struct Member {
  DEVINST devInst = 0;
  const sim::ScsiAdapterDevice* adapter = nullptr;
  std::string interfacePath;
};

struct DeviceSet {
  GUID classGuid{};
  bool interfaces = false;
  std::vector<sim::ScsiAdapterDevice> devices;
  std::vector<Member> members;
};

// Device-information sets are plain heap objects; the registry below tells a live one from a
// stale or foreign pointer.
std::mutex g_mutex;
std::set<DeviceSet*> g_sets;

// Device nodes handed out so far (DEVINST = index + 1), under g_mutex.
struct Node {
  std::string id;
  std::string parent;
};
std::vector<Node> g_nodes;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Under g_mutex: the node of an instance id (ids are case-insensitive), made when new.
DEVINST nodeOf(const std::string& id, const std::string& parent) {
  const std::string key = upper(id);
  for (size_t i = 0; i < g_nodes.size(); ++i) {
    if (upper(g_nodes[i].id) != key) continue;
    if (!parent.empty()) g_nodes[i].parent = parent;
    return static_cast<DEVINST>(i + 1);
  }
  g_nodes.push_back(Node{id, parent});
  return static_cast<DEVINST>(g_nodes.size());
}

DeviceSet* lookup(HDEVINFO h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* s = static_cast<DeviceSet*>(h);
  return g_sets.count(s) ? s : nullptr;
}

const Member* memberOf(HDEVINFO set, PSP_DEVINFO_DATA data) {
  DeviceSet* s = lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (data && data->cbSize == sizeof(SP_DEVINFO_DATA))
    for (const Member& m : s->members)
      if (m.devInst == data->DevInst && data->DevInst != 0) return &m;
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

const sim::ScsiAdapterDevice* deviceOf(HDEVINFO set, PSP_DEVINFO_DATA data) {
  const Member* m = memberOf(set, data);
  if (m && !m->adapter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return m ? m->adapter : nullptr;
}

std::string instanceIdOf(const Member& m) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_nodes[m.devInst - 1].id;
}

bool interfaceClassOf(const GUID& g, sim::usb::InterfaceClass& c) {
  if (g == kHostControllerInterface)
    c = sim::usb::InterfaceClass::HostController;
  else if (g == kHidInterface)
    c = sim::usb::InterfaceClass::Hid;
  else if (g == kDiskInterface)
    c = sim::usb::InterfaceClass::Disk;
  else if (g == kCdromInterface)
    c = sim::usb::InterfaceClass::Cdrom;
  else
    return false;
  return true;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) {
  if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_unique<DeviceSet>();
  if (classGuid) set->classGuid = *classGuid;
  set->interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
  auto m = platform::machine();
  std::vector<sim::usb::Interface> found;
  sim::usb::InterfaceClass ic{};
  if (m && set->interfaces && classGuid && interfaceClassOf(*classGuid, ic)) found = sim::usb::interfaces(*m, ic);
  if (m && !set->interfaces && ((classGuid && *classGuid == GUID_DEVCLASS_SCSIADAPTER) || (flags & DIGCF_ALLCLASSES)))
    set->devices = sim::scsiAdapterDevices(*m);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& d : set->devices) set->members.push_back(Member{nodeOf(d.instanceId, ""), &d, {}});
  for (const auto& i : found) set->members.push_back(Member{nodeOf(i.instanceId, i.parentId), nullptr, i.path});
  DeviceSet* raw = set.release();
  g_sets.insert(raw);
  SetLastError(ERROR_SUCCESS);
  return raw;
}

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR, HWND parent, DWORD flags) {
  return SetupDiGetClassDevsW(classGuid, nullptr, parent, flags);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
  DeviceSet* s = lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (index >= s->members.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->ClassGuid = s->interfaces ? s->classGuid : GUID_DEVCLASS_SCSIADAPTER;
  data->DevInst = s->members[index].devInst;
  data->Reserved = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, LPSTR id, DWORD size, LPDWORD required) {
  const Member* d = memberOf(set, data);
  if (!d) return FALSE;
  const std::string instanceId = instanceIdOf(*d);
  const DWORD need = static_cast<DWORD>(instanceId.size() + 1);
  if (required) *required = need;
  if (!id || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(id, instanceId.c_str(), need);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size, LPDWORD required) {
  const Member* d = memberOf(set, data);
  if (!d) return FALSE;
  const std::wstring w = platform::widen(instanceIdOf(*d));
  const DWORD need = static_cast<DWORD>(w.size() + 1);
  if (required) *required = need;
  if (!id || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(id, w.c_str(), need);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* s = static_cast<DeviceSet*>(set);
  if (!g_sets.erase(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buffer, DWORD size, LPDWORD required, DWORD flags) {
  if (flags != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return FALSE;
  }
  const sim::ScsiAdapterDevice* d = deviceOf(set, data);
  if (!d) return FALSE;
  if (!key || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!d->link || !(key->fmtid == kPciDeviceFmtid) || key->pid < 9 || key->pid > 12 ||
      (d->link->absent >> (key->pid - 9) & 1)) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  const uint32_t values[] = {d->link->currentSpeed, d->link->currentWidth, d->link->maxSpeed, d->link->maxWidth};
  const uint32_t v = values[key->pid - 9];
  *type = DEVPROP_TYPE_UINT32;
  if (required) *required = sizeof v;
  if (!buffer || size < sizeof v) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, &v, sizeof v);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* interfaceClass, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  DeviceSet* s = lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!interfaceClass) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The interfaces of one device (each device here has one), or of the whole set.
  std::vector<size_t> candidates;
  for (size_t i = 0; i < s->members.size(); ++i) {
    if (s->members[i].interfacePath.empty()) continue;
    if (devInfo && (devInfo->cbSize != sizeof(SP_DEVINFO_DATA) || devInfo->DevInst != s->members[i].devInst)) continue;
    candidates.push_back(i);
  }
  if (devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!s->interfaces || !(*interfaceClass == s->classGuid) || index >= candidates.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = *interfaceClass;
  data->Flags = SPINT_ACTIVE;
  data->Reserved = candidates[index] + 1;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                      PSP_DEVINFO_DATA devInfo) {
  DeviceSet* s = lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > s->members.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) || (!detail && size != 0) ||
      (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  const Member& m = s->members[data->Reserved - 1];
  const DWORD need =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + m.interfacePath.size() + 1);
  if (required) *required = need;
  if (devInfo) {
    devInfo->ClassGuid = s->classGuid;
    devInfo->DevInst = m.devInst;
    devInfo->Reserved = 0;
  }
  if (!detail || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, m.interfacePath.c_str(), m.interfacePath.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags) {
  if (!parent) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (devInst == 0 || devInst > g_nodes.size()) return CR_INVALID_DEVNODE;
  const std::string p = g_nodes[devInst - 1].parent;
  if (p.empty()) return CR_NO_SUCH_DEVNODE;
  *parent = nodeOf(p, "");
  return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST devInst, PCHAR buffer, ULONG length, ULONG flags) {
  if (!buffer) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::string id;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (devInst == 0 || devInst > g_nodes.size()) return CR_INVALID_DEVNODE;
    id = g_nodes[devInst - 1].id;
  }
  // As much of the id as fits; without room for its zero the answer is CR_BUFFER_SMALL.
  std::memcpy(buffer, id.c_str(), std::min<size_t>(id.size(), length));
  if (id.size() + 1 > length) return CR_BUFFER_SMALL;
  buffer[id.size()] = '\0';
  return CR_SUCCESS;
}
