/*
 * Finds the PCI Express link speed and width of the controller behind a physical drive. A first
 * WMI query turns the drive number into the disk's device instance id, a second turns that into
 * the controller's id, and the SetupAPI device list is then searched for this id to read the link
 * properties. The id string is all that passes between the WMI half and the SetupAPI half, so a
 * failure in the first half arrives as an empty id, matches no device and ends as zeros. No state
 * is kept between calls.
 */
#include "cmn/SlotSpeedGetter.h"

#include "cmn/ComUtil.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Owns a BSTR for the length of a call, as the WMI calls want their texts.

template <typename T>
void release(T*& p) {
  // Accepts null and nulls the pointer, so the clean-up at the end of a function can run whether
  // or not the interface was ever obtained.
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

std::string QueryWmiDeviceID(IWbemServices* services, std::string query, std::string /*propertyName*/) {
  std::string result;
  IEnumWbemClassObject* e = nullptr;
  // With WBEM_FLAG_RETURN_IMMEDIATELY the call returns before the query has run, so a query that
  // fails later shows up only in Next below.
  if (FAILED(services->ExecQuery(Bstr("WQL"), Bstr(query), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                 nullptr, &e)) ||
      !e)
    return result;
  for (;;) {
    IWbemClassObject* o = nullptr;
    ULONG n = 0;
    const HRESULT hr = e->Next(10000, 1, &o, &n);
    // The end of the results and the 10-second timeout both come back as success codes with n at
    // 0, so testing hr alone would go on to use a null object.
    if (FAILED(hr) || n == 0) break;
    VARIANT v;
    VariantInit(&v);
    // A property without a value comes back as VT_NULL, hence the type test before bstrVal is
    // read. Each further object with a nonempty id overwrites the result.
    if (SUCCEEDED(o->Get(L"DeviceID", 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR && v.bstrVal &&
        SysStringLen(v.bstrVal) > 0)
      result = QString::fromWCharArray(v.bstrVal, static_cast<int>(SysStringLen(v.bstrVal))).toStdString();
    // Frees the BSTR that Get placed in the variant; needed on each pass because v is set up
    // afresh for the next object.
    VariantClear(&v);
    o->Release();
  }
  e->Release();
  return result;
}

// A key value as an object path writes it between single quotes: its backslashes and quotes
// escaped, or WMI reads another value ("\\.\PhysicalDrive0" is written "\\\\.\\PhysicalDrive0").
static std::string objectPathValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string GetControllerDeviceIDOfDrive(uint32_t driveNumber, uint32_t useMaxWait) {
  const std::string diskQuery = "ASSOCIATORS OF {Win32_DiskDrive.DeviceID='" +
                                objectPathValue("\\\\.\\PhysicalDrive" + std::to_string(driveNumber)) +
                                "'} WHERE ResultClass=Win32_PnPEntity";
  // Balanced on every return (declared before the interfaces, so released after them): the
  // caller's thread keeps the apartment it had.
  struct ComScope {
    HRESULT hr;
    ~ComScope() {
      // S_FALSE, returned when the thread was already initialised in this mode, also counts as
      // success and must be balanced; a failed call must not be.
      if (SUCCEEDED(hr)) CoUninitialize();
    }
  } com{CoInitializeEx(nullptr, COINIT_MULTITHREADED)};
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  std::string result;
  try {
    // Only a warning: a thread already in a single-threaded apartment gets RPC_E_CHANGED_MODE
    // here, yet COM works on it.
    if (FAILED(com.hr))
      std::printf("[WARNING] SysCoInitializeEx failed: %lx\n",
                  static_cast<unsigned long>(static_cast<uint32_t>(com.hr)));

    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) {
      std::printf("[ERROR] CoCreateInstance failed: %lx\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
      return {};
    }
    // WBEM_FLAG_CONNECT_USE_MAX_WAIT bounds the attempt at about two minutes; with 0 the call
    // returns only once the connection is made or has failed.
    hr = locator->ConnectServer(Bstr("\\\\.\\root\\cimv2"), nullptr, nullptr, nullptr,
                                useMaxWait ? WBEM_FLAG_CONNECT_USE_MAX_WAIT : 0, nullptr, nullptr, &services);
    if (FAILED(hr)) {
      std::printf("[ERROR] ConnectServer failed: %lx\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
      release(locator);
      return {};
    }
    // WMI carries out the queries under the caller's identity, so the proxy must allow
    // impersonation before the first query is sent.
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
      std::printf("[ERROR] CoSetProxyBlanket failed: %lx\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
      release(services);
      release(locator);
      return {};
    }
    const std::string diskPnp = QueryWmiDeviceID(services, diskQuery, "DeviceID");
    if (diskPnp.empty()) {
      std::printf("[ERROR] Empty StorageID\n");
    } else {
      // Keyed by the id just found; restricting the association class to
      // Win32_SCSIControllerDevice leaves the controller and drops the disk's other associations.
      result = QueryWmiDeviceID(services,
                                "ASSOCIATORS OF {Win32_PnPEntity.DeviceID='" + objectPathValue(diskPnp) +
                                    "'} WHERE AssocClass=Win32_SCSIControllerDevice",
                                "DeviceID");
    }
  } catch (const std::exception&) {
    std::printf("[ERROR] Exception happen\n");
    result.clear();
  }
  release(services);
  release(locator);
  return result;
}

// SetupDiGetDevicePropertyW is looked up at run time: older systems lack it.
using GetDevicePropertyW = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD,
                                         PDWORD, DWORD);

_SlotMaxCurrSpeed GetSlotMaxCurrSpeedFromDeviceID(std::string deviceId) {
  _SlotMaxCurrSpeed speed;
  // Lists only devices that are present and in the SCSI adapter setup class; a controller of
  // another class is not found and gives zeros.
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_SCSIADAPTER, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return speed;

  SP_DEVINFO_DATA device{};
  bool found = false;
  for (DWORD i = 0;; ++i) {
    device = SP_DEVINFO_DATA{};
    // SetupDiEnumDeviceInfo rejects a structure whose cbSize is not set, which would end the loop
    // at the first device.
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
    char id[MAX_PATH] = {};
    if (!SetupDiGetDeviceInstanceIdA(set, &device, id, sizeof id, nullptr)) continue;
    // An exact, case-sensitive match of the whole id, so an id that merely begins with the wanted
    // one does not count.
    if (std::strlen(id) == deviceId.size() && std::memcmp(id, deviceId.data(), deviceId.size()) == 0) {
      found = true;
      break;
    }
  }
  if (found) {
    if (HMODULE lib = LoadLibraryA("Setupapi.dll")) {
      auto getProperty = reinterpret_cast<GetDevicePropertyW>(GetProcAddress(lib, "SetupDiGetDevicePropertyW"));
      if (!getProperty) {
        qWarning("invalid SetupDiGetDeviceProperty");
        std::printf("[WARNING] invalid SetupDiGetDeviceProperty\n");
      } else {
        // Each property on its own: one the device lacks stays 0 instead of showing the one
        // read before it.
        auto read = [&](const DEVPROPKEY& key) -> uint32_t {
          BYTE buffer[1024] = {};
          DEVPROPTYPE type = 0;
          DWORD size = 0;
          if (!getProperty(set, &device, &key, &type, buffer, sizeof buffer, &size, 0) || size == 0) return 0;
          // The lowest byte of the little-endian value, enough for link codes and widths up to
          // 255: x16 is stored as 10 00 00 00 and reads as 16.
          return buffer[0];
        };
        speed.maxLinkWidth = read(DEVPKEY_PciDevice_MaxLinkWidth);
        speed.maxLinkSpeed = read(DEVPKEY_PciDevice_MaxLinkSpeed);
        speed.currentLinkWidth = read(DEVPKEY_PciDevice_CurrentLinkWidth);
        speed.currentLinkSpeed = read(DEVPKEY_PciDevice_CurrentLinkSpeed);
      }
      // Drops the reference LoadLibraryA took; getProperty must not be called after this.
      FreeLibrary(lib);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return speed;
}

_SlotMaxCurrSpeed GetSlotMaxCurrSpeed(uint32_t driveNumber, uint32_t useMaxWait) {
  return GetSlotMaxCurrSpeedFromDeviceID(GetControllerDeviceIDOfDrive(driveNumber, useMaxWait));
}

std::string SlotSpeedToString(uint64_t speedAndWidth) {
  // For example 0x0000000400000003 splits into speed 3 and width 4 and gives "PCIe 3.0 x4".
  const uint32_t speed = static_cast<uint32_t>(speedAndWidth);
  const uint32_t width = static_cast<uint32_t>(speedAndWidth >> 32);
  if (speed == 0 || width == 0) return {};
  return "PCIe " + std::to_string(speed) + ".0 x" + std::to_string(width);
}
