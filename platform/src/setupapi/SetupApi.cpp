// The device installation service over the simulated machine: the present devices of the
// storage-adapter class are the machine's NVMe and UAS controllers, and PCI Express controllers
// carry their link speed and width as device properties.
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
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

struct DeviceSet {
  GUID classGuid{};
  std::vector<sim::ScsiAdapterDevice> devices;
};

// Device-information sets are plain heap objects; the registry below tells a live one from a
// stale or foreign pointer.
std::mutex g_mutex;
std::set<DeviceSet*> g_sets;

DeviceSet* lookup(HDEVINFO h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* s = static_cast<DeviceSet*>(h);
  return g_sets.count(s) ? s : nullptr;
}

const sim::ScsiAdapterDevice* deviceOf(HDEVINFO set, PSP_DEVINFO_DATA data) {
  DeviceSet* s = lookup(set);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst == 0 || data->DevInst > s->devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &s->devices[data->DevInst - 1];
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) {
  if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_unique<DeviceSet>();
  if (classGuid) set->classGuid = *classGuid;
  auto m = platform::machine();
  if (m && ((classGuid && *classGuid == GUID_DEVCLASS_SCSIADAPTER) || (flags & DIGCF_ALLCLASSES)))
    set->devices = sim::scsiAdapterDevices(*m);
  std::lock_guard<std::mutex> lock(g_mutex);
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
  if (index >= s->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->ClassGuid = GUID_DEVCLASS_SCSIADAPTER;
  data->DevInst = index + 1;
  data->Reserved = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA data, LPSTR id, DWORD size, LPDWORD required) {
  const sim::ScsiAdapterDevice* d = deviceOf(set, data);
  if (!d) return FALSE;
  const DWORD need = static_cast<DWORD>(d->instanceId.size() + 1);
  if (required) *required = need;
  if (!id || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(id, d->instanceId.c_str(), need);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size, LPDWORD required) {
  const sim::ScsiAdapterDevice* d = deviceOf(set, data);
  if (!d) return FALSE;
  const std::wstring w = platform::widen(d->instanceId);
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
