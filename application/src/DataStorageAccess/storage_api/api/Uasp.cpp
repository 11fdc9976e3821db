// UASP detection through WMI and the NVMe tunnels of USB bridges.
#include "api/Uasp.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "api/NvmeBus.h"
#include "api/StorageApi.h"
#include "cmn/ComUtil.h"
#include "cmn/CoreData.h"
#include "cmn/StringUtil.h"

namespace {

// The wait holds for one object at a time, so a long enumeration may take longer than this in all.
constexpr LONG kEnumerationTimeoutMs = 10000;
constexpr ULONG kMaxControllers = 256;
constexpr ULONG kMaxAssociated = 256;
constexpr ULONG kTunnelTimeOutSeconds = 2;
// The byte sum of the JMS583 Identify command block: a bridge that sends it back did not run it.
constexpr uint32_t kJms583IdentifyBlockSum = 317;

// ---- COM and WMI ------------------------------------------------------------------------------

// COM for this thread for the length of one lookup: uninitialised only when this lookup's
// initialisation counted, so a thread that runs another apartment keeps it.
class ComScope {
 public:
  // A thread already in a single-threaded apartment gets RPC_E_CHANGED_MODE here, ok() is false
  // and the lookup ends without asking WMI.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // S_FALSE means COM was already initialised on this thread, yet it still adds a count that
    // needs its own CoUninitialize. A failed call adds none.
    if (hr_ == S_OK || hr_ == S_FALSE) CoUninitialize();
  }
  // A copy would uninitialise twice for a single initialisation.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool ok() const { return SUCCEEDED(hr_); }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Takes the pointer by reference and nulls it, so a second release of the same variable does
// nothing.
template <typename T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

std::string narrowText(const VARIANT& v) {
  // A property that is NULL or not a string gives an empty text, which callers treat as no value.
  if (v.vt != VT_BSTR || !v.bstrVal) return std::string();
  return QString::fromWCharArray(v.bstrVal, static_cast<int>(SysStringLen(v.bstrVal))).toStdString();
}

std::string propertyText(IWbemClassObject* o, const wchar_t* name) {
  VARIANT v;
  VariantInit(&v);
  // If Get fails without writing, v is still VT_EMPTY from VariantInit and the text comes out
  // empty.
  o->Get(name, 0, &v, nullptr, nullptr);
  std::string text = narrowText(v);
  VariantClear(&v);
  return text;
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // the bytes of non-ASCII UTF-8 text can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Locator, connection to root\cimv2 and proxy blanket; null on failure (the locator is released
// either way). `quiet` leaves the failures unlogged.
IWbemServices* connectCimv2(bool quiet) {
  IWbemLocator* locator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator));
  if (FAILED(hr) || !locator) {
    if (!quiet) qWarning() << "CoCreateInstance " << 849 << GetLastError() << hr;
    return nullptr;
  }
  IWbemServices* services = nullptr;
  hr = locator->ConnectServer(Bstr(L"\\\\.\\root\\cimv2"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  release(locator);
  if (FAILED(hr) || !services) {
    if (!quiet) qWarning() << "ConnectServer failed" << 843 << GetLastError();
    release(services);
    return nullptr;
  }
  // WMI acts on behalf of the caller, so the proxy has to allow impersonation before the first
  // query goes through it.
  CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  return services;
}

// Runs the query and calls `each` for at most `limit` objects (0: no limit).
template <typename Each>
void forEachObject(IWbemServices* services, const std::string& query, ULONG limit, Each each) {
  IEnumWbemClassObject* e = nullptr;
  // With these flags the call returns before the results are ready, so an error in the query may
  // show up only in Next. Each object can be read just once, in order.
  const HRESULT hr = services->ExecQuery(Bstr(L"WQL"), Bstr(query),
                                         WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &e);
  if (FAILED(hr) || !e) {
    release(e);
    return;
  }
  for (ULONG seen = 0; limit == 0 || seen < limit; ++seen) {
    IWbemClassObject* o = nullptr;
    ULONG n = 0;
    // A timeout is a success code that comes with n == 0, so it has to be caught by the count. It
    // ends the enumeration just as the real end does.
    if (FAILED(e->Next(kEnumerationTimeoutMs, 1, &o, &n)) || n == 0 || !o) {
      release(o);
      break;
    }
    // The callback only borrows the object, which is released right after it, so it must copy out
    // what it wants to keep.
    each(o);
    release(o);
  }
  release(e);
}

// The service check both lookups begin with.
void checkWmiService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_EXECUTE);
  // Stays false when the manager or the service cannot be opened, so EnsureServiceRunning is
  // called in those cases too, as it is for a service that is paused or still starting.
  bool running = false;
  if (manager) {
    SC_HANDLE service = OpenServiceA(manager, "Winmgmt", SERVICE_QUERY_STATUS);
    if (service) {
      SERVICE_STATUS status{};
      running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }
  if (!running) EnsureServiceRunning("Winmgmt");
}

// ---- Tunnels ----------------------------------------------------------------------------------

struct TunnelForm {
  uint8_t cdbLength;
  uint8_t senseLength;
  // Both offsets count from the start of the request buffer, and the sense area must end at or
  // before dataOffset.
  uint32_t senseOffset;
  uint32_t dataOffset;
};
// On 64-bit Windows SCSI_PASS_THROUGH takes 56 bytes, so the sense area follows it directly and
// the data start at 56 + 24 = 80.
constexpr TunnelForm kJms583Form{12, 24, 56, 80};
constexpr TunnelForm kE6Form{16, 24, 60, 92};
constexpr TunnelForm kE4Form{16, 32, 60, 92};

// The bytes of an answer that must come back whole: a log is read in full, an Identify up to the
// end of the texts taken from it (serial, model, firmware). A cut answer is no answer: the rest
// would read as zeros (0 power-on hours, an empty name).
constexpr uint32_t kLogBytesNeeded = 512;
// The firmware text is the last one taken: it starts at 64 and has 8 characters, so 64 + 8 = 72.
constexpr uint32_t kIdentifyBytesNeeded = 72;

// One SCSI_PASS_THROUGH request on an open drive; `data` is sent (data out) or receives the
// answer (data in). True when the request went through with GOOD status and, data in, at least
// `needed` bytes came back.
bool tunnelRequest(HANDLE drive, const TunnelForm& form, const uint8_t* cdb, bool dataIn, uint8_t* data,
                   uint32_t length, uint32_t needed = 0) {
  // The structure, the sense area and the data share one buffer; a JMS583 Identify of 4096 bytes
  // takes 80 + 4096 = 4176.
  std::vector<uint8_t> buffer(size_t(form.dataOffset) + length, 0);
  auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(buffer.data());
  spt->Length = sizeof(SCSI_PASS_THROUGH);
  spt->CdbLength = form.cdbLength;
  spt->SenseInfoLength = form.senseLength;
  spt->SenseInfoOffset = form.senseOffset;
  spt->DataIn = dataIn ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  spt->DataTransferLength = length;
  spt->TimeOutValue = kTunnelTimeOutSeconds;
  spt->DataBufferOffset = form.dataOffset;
  // Reads cdbLength bytes whatever the command uses, so the caller's array must be at least that
  // long. The Cdb field itself holds 16.
  std::memcpy(spt->Cdb, cdb, form.cdbLength);
  if (!dataIn) std::memcpy(buffer.data() + form.dataOffset, data, length);
  DWORD returned = 0;
  const DWORD size = static_cast<DWORD>(buffer.size());
  if (!DeviceIoControl(drive, IOCTL_SCSI_PASS_THROUGH, buffer.data(), size, buffer.data(), size, &returned, nullptr))
    return false;
  // The size is checked first because ScsiStatus was zero before the call: an answer too short to
  // contain it would otherwise read as GOOD.
  if (returned < sizeof(SCSI_PASS_THROUGH) || spt->ScsiStatus != 0) return false;
  if (dataIn) {
    // With an offset of 80 and 592 bytes returned, 512 are data. The comparison keeps the unsigned
    // subtraction from wrapping when the answer ends before the data.
    size_t got = returned > form.dataOffset ? std::min<size_t>(returned - form.dataOffset, length) : 0;
    got = std::min<size_t>(got, spt->DataTransferLength);  // what the device says it moved
    if (got < needed) return false;
    // Only the bytes received are copied, so `data` must be zeroed beforehand if the tail of a
    // short answer is to read as zeros.
    std::memcpy(data, buffer.data() + form.dataOffset, got);
  }
  return true;
}

// The sum is 0 only when every byte is 0, and even 4096 bytes of FFh give just 1,044,480, far from
// overflowing.
uint32_t byteSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Opens the drive by number for one tunnel read of `length` bytes into `out` (zeroed first).
template <typename Send>
int tunnelRead(uint32_t driveNumber, uint8_t* out, size_t outSize, Send send) {
  if (!out) return 0;
  std::memset(out, 0, outSize);
  HANDLE drive = StorageApi::OpenPhysicalDriveHandle(driveNumber);
  if (drive == INVALID_HANDLE_VALUE) return 0;
  const bool ok = send(drive);
  CloseHandle(drive);
  // `send` may have written an answer to `out` before rejecting it, so the buffer is wiped again
  // and a failed read leaves only zeros.
  if (!ok) std::memset(out, 0, outSize);
  return ok ? 1 : 0;
}

// The JMS583 form: the command block out with A1h 80h, the answer in with A1h 82h.
bool jms583Exchange(HANDLE drive, std::vector<uint8_t>& block, uint8_t* answer, uint32_t needed) {
  // The block's size sets the length of both transfers, and `answer` must have room for as much.
  const uint32_t length = static_cast<uint32_t>(block.size());
  uint8_t cdb[16] = {0xA1, 0x80, 0x00, 0x00, 0x02};
  if (!tunnelRequest(drive, kJms583Form, cdb, false, block.data(), length)) return false;
  // The block still holds the command. Without clearing it, a short answer would be followed by
  // remains of that command.
  std::fill(block.begin(), block.end(), 0);
  cdb[1] = 0x82;
  if (!tunnelRequest(drive, kJms583Form, cdb, true, block.data(), length, needed)) return false;
  std::memcpy(answer, block.data(), length);
  return true;
}

// The NVMe command starts at byte 8, after the signature. Command dword 10, at byte 40 of the
// command, therefore lies at 8 + 40 = 48, and the namespace at 8 + 4 = 12. The callers write up to
// byte 50, so the block must be longer than that.
std::vector<uint8_t> jms583Block(uint32_t length, uint8_t opcode) {
  std::vector<uint8_t> block(length, 0);
  std::memcpy(block.data(), "NVME", 4);
  block[8] = opcode;
  return block;
}

// Identify texts have a fixed width and need no terminating null, so the length is capped at the
// field's size.
std::string identifyText(const uint8_t* data, size_t offset, size_t chars) {
  std::string text(reinterpret_cast<const char*>(data + offset),
                   strnlen(reinterpret_cast<const char*>(data + offset), chars));
  Trim(text);
  return text;
}

}  // namespace

int UaspDriveNumber(const std::string& deviceId) {
  // The digits the device ID ends with, however many ("\\.\PHYSICALDRIVE10", "...100").
  size_t first = deviceId.size();
  while (first > 0 && deviceId[first - 1] >= '0' && deviceId[first - 1] <= '9') --first;
  const std::string digits = deviceId.substr(first);
  // Nine digits at most reach 999999999, which fits an int; a longer number could make stoi throw.
  if (digits.empty() || digits.size() > 9) return -1;
  return std::stoi(digits);
}

int UaspIdentifyJms583(uint32_t driveNumber, uint8_t out[kUaspIdentifySize], bool short512) {
  return tunnelRead(driveNumber, out, kUaspIdentifySize, [&](HANDLE drive) {
    // The short form shrinks both transfers to 512 bytes; the rest of `out` keeps the zeros
    // tunnelRead put there.
    std::vector<uint8_t> block = jms583Block(short512 ? 512 : kUaspIdentifySize, 0x06);
    block[48] = 0x01;  // CNS: the controller
    if (!jms583Exchange(drive, block, out, kIdentifyBytesNeeded)) return false;
    const uint32_t sum = byteSum(out, 512);
    // An echoed command block sums to 310 for the letters NVME, 6 for the opcode and 1 for the CNS
    // byte: 317.
    return sum != 0 && sum != kJms583IdentifyBlockSum;
  });
}

int UaspHealthLogJms583(uint32_t driveNumber, uint8_t out[kUaspLogSize]) {
  return tunnelRead(driveNumber, out, kUaspLogSize, [&](HANDLE drive) {
    std::vector<uint8_t> block = jms583Block(kUaspLogSize, 0x02);
    block[10] = 0x56;
    std::memset(&block[12], 0xFF, 4);  // every namespace
    block[33] = 0x40;
    block[34] = 0x7A;
    block[48] = 0x02;  // log identifier: SMART / Health
    // 7Fh is 127, so 128 dwords of 4 bytes are read, the 512 bytes of the log.
    block[50] = 0x7F;  // dwords to read, less one (low byte)
    return jms583Exchange(drive, block, out, kLogBytesNeeded) && byteSum(out, 512) != 0;
  });
}

int UaspIdentifyE6(uint32_t driveNumber, uint8_t out[kUaspIdentifySize]) {
  return tunnelRead(driveNumber, out, kUaspIdentifySize, [&](HANDLE drive) {
    // The command travels in the CDB itself, so a single data-in request does the work of the two
    // JMS583 transfers.
    const uint8_t cdb[16] = {0xE6, 0x06, 0x00, 0x01};
    return tunnelRequest(drive, kE6Form, cdb, true, out, kUaspIdentifySize, kIdentifyBytesNeeded) &&
           byteSum(out, 512) != 0;
  });
}

int UaspHealthLogE6(uint32_t driveNumber, uint8_t out[kUaspLogSize]) {
  return tunnelRead(driveNumber, out, kUaspLogSize, [&](HANDLE drive) {
    const uint8_t cdb[16] = {0xE6, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x7F};
    return tunnelRequest(drive, kE6Form, cdb, true, out, kUaspLogSize, kLogBytesNeeded) && byteSum(out, 512) != 0;
  });
}

int UaspIdentifyE4(uint32_t driveNumber, uint8_t out[kUaspIdentifySize]) {
  return tunnelRead(driveNumber, out, kUaspIdentifySize, [&](HANDLE drive) {
    // Bytes 1 and 2, low byte first, make 1000h = 4096, the length requested.
    const uint8_t cdb[16] = {0xE4, 0x00, 0x10, 0x06, 0x01};
    return tunnelRequest(drive, kE4Form, cdb, true, out, kUaspIdentifySize, kIdentifyBytesNeeded) &&
           byteSum(out, 512) != 0;
  });
}

int UaspHealthLogE4(uint32_t driveNumber, uint8_t out[kUaspLogSize]) {
  return tunnelRead(driveNumber, out, kUaspLogSize, [&](HANDLE drive) {
    const uint8_t cdb[16] = {0xE4, 0x00, 0x02, 0x02};
    return tunnelRequest(drive, kE4Form, cdb, true, out, kUaspLogSize, kLogBytesNeeded) && byteSum(out, 512) != 0;
  });
}

int32_t ParseUaspHealthLog(const uint8_t* log, StorageApi::SmartAttributeMap& attributes) {
  // The same fields as the NVMe scan, with the drive's own counters.
  StorageApi::ConvertNvmeHealthLog(log, attributes);
  return 0;
}

namespace StorageApi {

bool isUASP(const QString& path) {
  checkWmiService();
  // Destroyed after everything below, on each return path, so COM is still up when the connection
  // is released.
  ComScope com;
  if (!com.ok()) {
    qWarning() << "CoInitializeEx failed" << com.result();
    return false;
  }
  // This setting belongs to the whole process and can be made only once; a later call fails with
  // RPC_E_TOO_LATE. The failure is therefore logged and the lookup goes on.
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) qWarning() << "CoInitializeSecurity fail " << hr;
  IWbemServices* services = connectCimv2(false);
  if (!services) return false;

  // Filled by the controller query with the devices on USB or UAS controllers, then searched for
  // each disk of the second query.
  std::vector<std::string> usbDevices;
  forEachObject(services, "select Name, DeviceID from Win32_SCSIController", kMaxControllers,
                [&](IWbemClassObject* controller) {
                  std::string id;
                  for (char c : propertyText(controller, L"DeviceID")) {
                    id += c;
                    // Backslashes inside a quoted WMI object path must be doubled: PCI\VEN becomes
                    // PCI\\VEN.
                    if (c == '\\') id += '\\';
                  }
                  const std::string name = propertyText(controller, L"Name");
                  const bool usb = name.find("USB") != std::string::npos || name.find("UAS") != std::string::npos;
                  const std::string query = "ASSOCIATORS OF {Win32_SCSIController.DeviceID=\"" + id +
                                            "\"} WHERE AssocClass = Win32_SCSIControllerDevice";
                  forEachObject(services, query, kMaxAssociated, [&](IWbemClassObject* device) {
                    if (usb) usbDevices.push_back(propertyText(device, L"DeviceID"));
                  });
                });
  // Win32_DiskDrive spells its DeviceID in capitals, so "\\.\PhysicalDrive1" has to become
  // "\\.\PHYSICALDRIVE1" to compare equal.
  const std::string wanted = upper(path.toStdString());
  bool result = false;
  forEachObject(services, "SELECT * FROM Win32_DiskDrive", 0, [&](IWbemClassObject* disk) {
    const std::string pnp = upper(propertyText(disk, L"PNPDeviceID"));
    const bool behindUsb = std::any_of(usbDevices.begin(), usbDevices.end(),
                                       [&](const std::string& d) { return d.find(pnp) != std::string::npos; });
    if (behindUsb && propertyText(disk, L"DeviceID") == wanted) result = true;
  });
  release(services);
  return result;
}

void getUASPInfo(int driveNumber, sDriveInfo& info, bool readHealth) {
  checkWmiService();
  ComScope com;
  if (!com.ok()) return;
  HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) qWarning() << "CoInitializeSecurity failed" << hr;
  IWbemServices* services = connectCimv2(true);
  if (!services) return;
  forEachObject(services, "SELECT * FROM Win32_DiskDrive", 0, [&](IWbemClassObject* disk) {
    const int number = UaspDriveNumber(propertyText(disk, L"DeviceID"));
    // Returning from the callback skips this disk only; the enumeration carries on with the next.
    if (number < 0 || number != driveNumber) return;
    const uint32_t n = static_cast<uint32_t>(number);
    std::vector<uint8_t> identify(kUaspIdentifySize, 0);
    // The tunnels are tried in turn and the first that answers ends the chain. Each attempt opens
    // the drive itself and zeroes the buffer, so nothing of a failed one reaches the next.
    const bool identified = UaspIdentifyJms583(n, identify.data(), false) ||
                            UaspIdentifyJms583(n, identify.data(), true) || UaspIdentifyE6(n, identify.data()) ||
                            UaspIdentifyE4(n, identify.data());
    if (!identified) return;
    info.specVersion = "UASP";
    info.identify.model = identifyText(identify.data(), 24, 40);
    info.identify.serial = identifyText(identify.data(), 4, 20);
    info.identify.firmware = identifyText(identify.data(), 64, 8);
    // The identity is already stored here, so a health log that cannot be read does not undo it.
    if (!readHealth) return;
    std::vector<uint8_t> log(kUaspLogSize, 0);
    // The log tunnels are all tried again from the first, whichever one answered Identify.
    if (!UaspHealthLogJms583(n, log.data()) && !UaspHealthLogE6(n, log.data()) && !UaspHealthLogE4(n, log.data()))
      return;
    ParseUaspHealthLog(log.data(), info.smartAttributes);
    // Runs after the attributes are stored in `info`, the record it works on.
    ComputeNvmeDerivedValues(info);
  });
  release(services);
}

}  // namespace StorageApi
