/*
 * Finds USB drives by walking from the host controllers through root and external hubs to their
 * ports, and records a drive when its string descriptors mark it as a known kind. Two passes share
 * the tables inside HidDevice: pass 0 only surveys, while pass 1 also switches drives to HID mode
 * and then looks up the path of each drive's HID interface. The process-wide id filter has to be
 * set before an enumeration to affect it. The free functions at the end go another way, from
 * storage interfaces to serial, LUN and drive letter.
 */
#include "device/UsbTopology.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "security/TextSearch.h"

namespace {

const GUID kHostControllerClass = {0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
const GUID kDiskClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kCdromClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr DWORD kPresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

constexpr uint32_t kConnectionInfoBytes = 365;  // the 35-byte header and 30 pipes
// The connection information is handled as packed bytes, so pipe number i starts at 35 + 11 * i;
// the full buffer is 35 + 30 * 11 = 365.
constexpr uint32_t kConnectionHeader = 35;
constexpr uint32_t kPipeInfo = 11;
constexpr uint32_t kNodeInfoBytes = 76;
constexpr uint32_t kHidAttempts = 20;
constexpr uint32_t kHidInterfacesTried = 20;
constexpr uint32_t kMaxLuns = 8;

struct Filter {
  uint32_t count = 0;
  UsbIdPair entries[256] = {};
};

// One list for the whole process: every HidDevice tests against the same entries. A count of 0
// means that no filter is in force.
Filter& filter() {
  static Filter f;
  return f;
}

// Reads byte by byte, so it works at odd offsets of the packed answers, where a plain uint16_t
// load could be misaligned.
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The UTF-16 units of a name answer as WCHAR text with its zero.
std::vector<WCHAR> unitsOf(const uint8_t* p, size_t bytes) {
  std::vector<WCHAR> w;
  // Stops at the first zero unit or at the end of the bytes, and an odd last byte is ignored; the
  // zero added below ends the text in either case.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const uint16_t u = le16(p + i);
    if (!u) break;
    w.push_back(static_cast<WCHAR>(u));
  }
  w.push_back(0);
  return w;
}

// A name request: `header` bytes (6 or 10) whose last field before the name is its whole length.
// The answer's units, or false. `port` leads a 10-byte request.
bool nameRequest(HANDLE h, DWORD code, uint32_t header, uint32_t port, uint32_t& needed, std::vector<uint8_t>& all,
                 int& failedStep) {
  // Asks twice: the first call has room for the fixed part only and yields the full length, the
  // second fetches the name into a buffer of that length. `failedStep` becomes 1 for the first
  // call, 2 for a bad length and 3 for the second call, which callers turn into their own codes.
  std::vector<uint8_t> first(header, 0);
  if (header == 10) putLe32(first.data(), port);
  DWORD got = 0;
  if (!DeviceIoControl(h, code, first.data(), header, first.data(), header, &got, nullptr)) {
    failedStep = 1;
    return false;
  }
  // The length field sits just before the first name unit: offset 0 in a 6-byte header, offset 4
  // in a 10-byte one, where the port number comes first. The name itself therefore starts at 4 or
  // 8.
  needed = le32(first.data() + header - 6);
  // The length is the driver's answer: one shorter than the request's own header has no room for
  // the port number, let alone a name.
  if (needed < header) {
    failedStep = 2;
    return false;
  }
  all.assign(needed, 0);
  if (header == 10) putLe32(all.data(), port);
  if (!DeviceIoControl(h, code, all.data(), needed, all.data(), needed, &got, nullptr)) {
    failedStep = 3;
    return false;
  }
  return true;
}

}  // namespace

void FreeDescriptorCopy(uint8_t* copy) {
  delete[] copy;
}

// Replaces the whole list. A refused call (more than 256 pairs, or a null array with a count)
// returns 1 and leaves the old list as it was; a count of 0 switches the filter off. Ids are cut
// to their low 16 bits, and a UsbIdPair takes the pid first.
int SetUsbIdFilter(const uint32_t* vids, const uint32_t* pids, uint32_t count) {
  if (count > 256) return 1;
  if (count && (!vids || !pids)) return 1;
  Filter& f = filter();
  for (uint32_t i = 0; i < count; ++i)
    f.entries[i] = UsbIdPair{static_cast<uint16_t>(pids[i]), static_cast<uint16_t>(vids[i])};
  f.count = count;
  return 0;
}

HidDevice::HidDevice() {
  Clear();
}

HidDevice::~HidDevice() {
  Clear();
}

void HidDevice::Clear() {
  count = 0;
  std::memset(hidIds, 0, sizeof hidIds);
  std::memset(storageIds, 0, sizeof storageIds);
  std::memset(paths, 0, sizeof paths);
  std::memset(serials, 0, sizeof serials);
  std::memset(reportModes, 0, sizeof reportModes);
  std::memset(smallPacket, 0, sizeof smallPacket);
}

void HidDevice::copyTo(HidDeviceTable* out) const {
  out->count = count;
  std::memcpy(out->hidIds, hidIds, sizeof hidIds);
  std::memcpy(out->storageIds, storageIds, sizeof storageIds);
  std::memcpy(out->paths, paths, sizeof paths);
  std::memcpy(out->serials, serials, sizeof serials);
  std::memcpy(out->smallPacket, smallPacket, sizeof smallPacket);
  std::memcpy(out->reportModes, reportModes, sizeof reportModes);
}

// Surveys first, so that when no drive is found the call ends with 3 before any mode switch is
// sent. `out` is written only on success; 2 stands for a null table or a failed survey, 3 for no
// drive or a failed second pass.
int HidDevice::EnumerateBoth(HidDeviceTable* out) {
  if (!out) return 2;
  Clear();
  if (EnumeratePass(0) != 0) return 2;
  if (count == 0) return 3;
  Clear();
  if (EnumeratePass(1) != 0 || count == 0) return 3;
  copyTo(out);
  return 0;
}

int HidDevice::Enumerate(HidDeviceTable* out) {
  if (!out) return 1;
  // Cleared before the work starts, so a failed pass returns 0 together with an empty table.
  std::memset(out, 0, sizeof *out);
  Clear();
  if (EnumeratePass(1) != 0) return 0;
  copyTo(out);
  return count;
}

int HidDevice::EnumeratePass(uint8_t pass) {
  Clear();
  // A controller that could not be queried fails the whole pass, even if drives were found behind
  // another one.
  if (EnumerateUsbHostControllers(pass) != 0) return 1;
  if (pass == 0) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    char path[1024] = {};
    // Runs after the walk is finished and duplicates are gone, so each remaining drive is searched
    // for once. The ids passed are those of HID mode, not the storage ids. One drive without a
    // path ends the pass with an error.
    if (FindHidPath(hidIds[i].pid, hidIds[i].vid, serials[i], path) != 0) return 2;
    if (!path[0]) return 3;
    std::memcpy(paths[i], path, sizeof path);
  }
  return 0;
}

int HidDevice::EnumerateUsbHostControllers(uint8_t pass) {
  HDEVINFO set = SetupDiGetClassDevsA(&kHostControllerClass, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) {
    // Without a device set there is nothing to walk: this counts as no drives, not as a failure.
    RemoveDuplicateDevices();
    return 0;
  }
  int result = 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kHostControllerClass, index, &data)) break;
    DWORD need = 0;
    // Called without a buffer just to learn the size; the failure it reports is expected, and only
    // `need` matters.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    if (need == 0) continue;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(GlobalAlloc(GPTR, need));
    if (!detail) continue;
    // The size of the fixed structure, not of the allocation: the call refuses any other value.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    HANDLE h = INVALID_HANDLE_VALUE;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr))
      h = CreateFileA(detail->DevicePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    GlobalFree(detail);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::vector<char> key(2048), rootHub(2048);
    // A controller whose driver key cannot be read is not walked. The loop goes on to the next
    // controller after an error, and a later success does not reset `result`, so the last error is
    // what the caller gets.
    if (QueryHostControllerKey(h, key.data(), 2048) != 0)
      result = 241;
    else if (QueryRootHubName(h, rootHub.data(), 2048) != 0)
      result = 242;
    else
      WalkRootHub(rootHub.data(), 0, pass);
    CloseHandle(h);
  }
  SetupDiDestroyDeviceInfoList(set);
  // Must wait until all controllers are walked, as the same drive can turn up under two of them.
  RemoveDuplicateDevices();
  return result;
}

void HidDevice::WalkRootHub(const char* name, uint32_t depth, uint8_t pass) {
  WalkHub(name, depth, pass);
}

// Recurses with EnumerateHubPorts: that method calls back here for a hub found on a port, and the
// recursion ends where no more hubs are attached. A hub that cannot be opened or queried is
// skipped silently with everything below it.
void HidDevice::WalkHub(const char* name, uint32_t depth, uint8_t pass) {
  if (!name) return;
  const std::string path = std::string("\\\\.\\") + name;
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  uint8_t node[kNodeInfoBytes] = {};
  DWORD got = 0;
  if (DeviceIoControl(h, IOCTL_USB_GET_NODE_INFORMATION, node, sizeof node, node, sizeof node, &got, nullptr))
    EnumerateHubPorts(h, node[offsetof(USB_NODE_INFORMATION, u) + offsetof(USB_HUB_DESCRIPTOR, bNumberOfPorts)],
                      depth + 1, pass);
  CloseHandle(h);
}

void HidDevice::EnumerateHubPorts(HANDLE hub, uint32_t ports, uint32_t depth, uint8_t pass) {
  uint16_t language = GetSystemDefaultLangID();
  // USB hub ports are numbered from 1, so the last one is `ports` itself.
  for (uint32_t port = 1; port <= ports; ++port) {
    uint8_t info[kConnectionInfoBytes] = {};
    putLe32(info, port);
    DWORD got = 0;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, info, sizeof info, info, sizeof info, &got,
                         nullptr) ||
        got < kConnectionHeader)
      continue;
    const uint8_t* dd = info + offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor);
    const uint16_t vid = le16(dd + offsetof(USB_DEVICE_DESCRIPTOR, idVendor));
    const uint16_t pid = le16(dd + offsetof(USB_DEVICE_DESCRIPTOR, idProduct));
    const uint32_t pipes = le32(info + offsetof(USB_NODE_CONNECTION_INFORMATION, NumberOfOpenPipes));
    if (info[offsetof(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub)]) {
      // The name comes from GlobalAlloc, so it goes back through GlobalFree and not through
      // delete[].
      if (char* name = QueryExternalHubName(hub, port)) {
        WalkHub(name, depth, pass);
        GlobalFree(name);
      }
      continue;
    }
    if (le32(info + offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus)) != DeviceConnected) continue;
    // String index 0 holds the list of languages the device supports. The first one is used for
    // the later string requests; it needs a descriptor of at least 4 bytes, 2 of header and 2 of
    // language id. A device that gives no such list is skipped.
    if (uint8_t* languages = GetStringDescriptor(hub, port, 0, 0, 0)) {
      if (languages[kStringCopyDescriptor] >= 4) language = le16(languages + kStringCopyDescriptor + 2);
      FreeDescriptorCopy(languages);
    } else {
      continue;
    }
    std::unique_ptr<uint8_t[]> config(GetConfigDescriptor(hub, port, 0, language));
    if (!config) continue;
    // A candidate needs at least one string index in its descriptors and two open pipes; anything
    // else is left alone before its strings are requested.
    if (!HasAnyStringDescriptor(dd, config.get() + kRequestHeader) || pipes < 2) continue;
    const uint32_t secondPipe = kConnectionHeader + kPipeInfo;
    // The second pipe starts at 35 + 11 = 46, so the answer must reach 57 bytes before its packet
    // size is trusted. The flag is 1 when that size is exactly 64.
    const uint8_t small = got >= secondPipe + kPipeInfo &&
                                  le16(info + secondPipe + offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize)) == 64
                              ? 1
                              : 0;
    if (IsUsbIdAllowed(vid, pid) != 0) continue;

    std::unique_ptr<uint8_t[]> kind(QueryKindString(hub, port, language));
    if (!kind) continue;
    const uint8_t* k = kind.get() + kStringCopyDescriptor;
    // The length byte counts the 2 header bytes, and each character takes 2 more: a length of 60
    // gives (60 - 2) / 2 = 29 characters. GetStringDescriptor lets no length below 2 through, so
    // this cannot wrap.
    const uint32_t chars = (k[0] - 2u) / 2u;
    auto ch = [&](uint32_t i) { return le16(k + 2 + 2 * i); };
    if (chars < 2) continue;
    uint8_t mode = 0;
    if (ch(0) == 'U' && ch(1) == '3') mode = 1;
    if (ch(0) == '3' && ch(1) == '2') mode = 2;
    if (ch(0) == 'P' && ch(1) == 'D') mode = 1;
    if (!mode) continue;
    // A kind string too short for the characters its mode needs is no drive of ours.
    if ((mode == 1 && chars < 29) || (mode == 2 && chars < 5)) continue;
    bool alreadyHid = false;
    uint16_t storageVid = vid, storagePid = pid;
    if (mode == 2) {
      // Tests bit 1 of the character's code: '2' (0x32) means the drive is in HID mode already,
      // '0' (0x30) that it is not.
      alreadyHid = (ch(4) & 0x02) != 0;
    } else {
      char digits[9] = {};
      // Eight hex digits give the storage ids, vid first: "12345678" yields vid 0x1234 and pid
      // 0x5678. If the port reports another pid at the moment, for example 0xE678, the drive is
      // taken to be in HID mode already.
      for (uint32_t i = 0; i < 8; ++i) digits[i] = static_cast<char>(ch(21 + i));
      unsigned parsedVid = 0, parsedPid = 0;
      char v[5] = {}, p[5] = {};
      std::memcpy(v, digits, 4);
      std::memcpy(p, digits + 4, 4);
      if (std::sscanf(v, "%4x", &parsedVid) != 1 || std::sscanf(p, "%4x", &parsedPid) != 1) continue;
      storageVid = static_cast<uint16_t>(parsedVid);
      storagePid = static_cast<uint16_t>(parsedPid);
      alreadyHid = storagePid != pid;
    }

    std::unique_ptr<uint8_t[]> serialCopy(GetStringDescriptor(hub, port, 3, language, 0));
    if (!serialCopy) continue;
    if (count >= kMax) continue;  // the table holds 32 drives
    const uint8_t* s = serialCopy.get() + kStringCopyDescriptor;
    const uint32_t serialChars = (s[0] - 2u) / 2u;
    char serial[128] = {};
    // Keeps the low byte of each UTF-16 unit and at most 127 characters, so the text always ends
    // with a zero.
    for (uint32_t i = 0; i < serialChars && i < sizeof serial - 1; ++i) serial[i] = static_cast<char>(s[2 + 2 * i]);

    if (pass == 0 || alreadyHid) {
      // The survey records what it knows so far, so that a drive reached through two
      // controllers is counted once.
      hidIds[count] = UsbIdPair{pid, vid};
      // The mode 2 string carries no storage ids, so the current ids stand in both tables.
      storageIds[count] = mode == 2 ? UsbIdPair{pid, vid} : UsbIdPair{storagePid, storageVid};
      std::memcpy(serials[count], serial, sizeof serial);
      smallPacket[count] = small;
      reportModes[count] = mode;
      ++count;
      continue;
    }
    // The switch changes the drive's ids, so everything needed from its strings has been read
    // before this point.
    if (!SendHidModeSwitch(hub, port, language)) continue;
    timer.Wait(4000);
    bool back = false;
    UsbIdPair now{};
    // The drive re-enumerates on the same port, so its device descriptor is polled there: after
    // the first 4 seconds up to ten tries, each failure followed by 3 seconds, about 34 seconds at
    // worst.
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (uint8_t* d = QueryDeviceDescriptor(hub, port)) {
        now = UsbIdPair{le16(d + kRequestHeader + offsetof(USB_DEVICE_DESCRIPTOR, idProduct)),
                        le16(d + kRequestHeader + offsetof(USB_DEVICE_DESCRIPTOR, idVendor))};
        FreeDescriptorCopy(d);
        back = true;
        break;
      }
      timer.Wait(3000);
    }
    // Fills the slot at `count` before the result is judged; the slot only becomes part of the
    // table when `count` grows.
    hidIds[count] = now;
    storageIds[count] = UsbIdPair{pid, vid};
    std::memcpy(serials[count], serial, sizeof serial);
    // The pid may change with the mode but the vid must not. A drive that stays away, or another
    // vendor's device on the port, has its slot wiped so that the next drive starts from zeros.
    if (back && now.vid == vid) {
      smallPacket[count] = small;
      reportModes[count] = mode;
      ++count;
    } else {
      hidIds[count] = UsbIdPair{};
      storageIds[count] = UsbIdPair{};
      std::memset(serials[count], 0, sizeof serials[count]);
    }
  }
}

// Packs the table in place and keeps the first of equal records. With A, B, A the third matches
// slot 0, so `kept` ends at 2 and slot 2 is cleared. Paths are not compared, as they are filled in
// only after this step.
void HidDevice::RemoveDuplicateDevices() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool duplicate = false;
    for (uint32_t j = 0; j < kept && !duplicate; ++j)
      duplicate = hidIds[j].pid == hidIds[i].pid && hidIds[j].vid == hidIds[i].vid &&
                  storageIds[j].pid == storageIds[i].pid && storageIds[j].vid == storageIds[i].vid &&
                  std::memcmp(serials[j], serials[i], sizeof serials[i]) == 0 && reportModes[j] == reportModes[i] &&
                  smallPacket[j] == smallPacket[i];
    if (duplicate) continue;
    // Skipped when the record is already in place, since memcpy must not copy a range onto itself.
    if (kept != i) {
      hidIds[kept] = hidIds[i];
      storageIds[kept] = storageIds[i];
      std::memcpy(paths[kept], paths[i], sizeof paths[i]);
      std::memcpy(serials[kept], serials[i], sizeof serials[i]);
      reportModes[kept] = reportModes[i];
      smallPacket[kept] = smallPacket[i];
    }
    ++kept;
  }
  for (uint32_t i = kept; i < count; ++i) {
    hidIds[i] = storageIds[i] = UsbIdPair{};
    std::memset(paths[i], 0, sizeof paths[i]);
    std::memset(serials[i], 0, sizeof serials[i]);
    reportModes[i] = smallPacket[i] = 0;
  }
  count = static_cast<uint8_t>(kept);
}

int HidDevice::SendHidModeSwitch(HANDLE hub, uint32_t port, uint16_t language) {
  // The order of the reads is the command: nothing is written to the drive, it sees only short
  // requests for strings 5, 5, 6, 6, 5, 5. One failed read abandons the sequence and returns 0.
  for (const uint8_t index : {5, 5, 6, 6, 5, 5}) {
    uint8_t* d = GetStringDescriptor(hub, port, index, language, 1);
    if (!d) return 0;
    FreeDescriptorCopy(d);
  }
  timer.Wait(1000);
  return 1;
}

uint8_t* HidDevice::GetStringDescriptor(HANDLE hub, uint32_t port, uint8_t index, uint16_t language,
                                        uint8_t shortForm) {
  std::printf("GetStringDescriptor : DescriptorIndex = %d\n", index);
  uint8_t request[267] = {};
  // 255 is the largest length a descriptor can state. The short form asks for 16 bytes, and
  // because the check below wants the stated length to equal the bytes received, a string
  // descriptor longer than 16 bytes is refused in that form.
  const uint16_t length = shortForm ? 16 : 255;
  putLe32(request, port);
  // The high byte selects the descriptor type, 3 for a string, and the low byte the index: string
  // 4 is requested as 0x0304.
  putLe16(request + 6, static_cast<uint16_t>(0x0300 | index));
  putLe16(request + 8, language);
  putLe16(request + 10, length);
  const DWORD size = kRequestHeader + length;
  DWORD got = 0;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request, size, request, size, &got, nullptr))
    return nullptr;
  if (got < kRequestHeader + 2) return nullptr;
  const uint8_t* d = request + kRequestHeader;
  // Accepts only a complete string descriptor: right type, stated length equal to the bytes
  // received after the request header, and even, as characters are 2 bytes wide.
  if (d[1] != USB_STRING_DESCRIPTOR_TYPE || d[0] != got - kRequestHeader || d[0] % 2 != 0) return nullptr;
  if (d[0] == 0) return nullptr;
  const uint32_t bytes = 2u * d[0] + 32u;
  // The copy holds the index, the language, the request header from byte 4 and then the
  // descriptor; the rest stays zero. The caller owns it and releases it with FreeDescriptorCopy or
  // delete[].
  auto* copy = new uint8_t[bytes]();
  copy[0] = index;
  putLe16(copy + 1, language);
  std::memcpy(copy + 4, request, kRequestHeader);
  std::memcpy(copy + kStringCopyDescriptor, d, d[0]);
  return copy;
}

uint8_t* HidDevice::QueryKindString(HANDLE hub, uint32_t port, uint16_t language) {
  return GetStringDescriptor(hub, port, 4, language, 0);
}

uint8_t* HidDevice::GetConfigDescriptor(HANDLE hub, uint32_t port, uint8_t index, uint16_t) {
  std::printf("GetConfigDescriptor : DescriptorIndex = %d\n", index);
  // Fetches in two steps: the 9-byte configuration descriptor states the total length of the
  // block, then the whole block is requested. The result keeps the request header in front, so the
  // descriptor starts at kRequestHeader, and the caller must delete[] it.
  uint8_t first[kRequestHeader + 9] = {};
  putLe32(first, port);
  putLe16(first + 6, static_cast<uint16_t>(0x0200 | index));
  putLe16(first + 10, 9);
  DWORD got = 0;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, first, sizeof first, first, sizeof first,
                       &got, nullptr) ||
      got != sizeof first)
    return nullptr;
  const uint16_t total = le16(first + kRequestHeader + 2);
  if (total < 9) return nullptr;
  const DWORD size = kRequestHeader + total;
  auto* whole = new uint8_t[size]();
  putLe32(whole, port);
  putLe16(whole + 6, static_cast<uint16_t>(0x0200 | index));
  putLe16(whole + 10, total);
  if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, whole, size, whole, size, &got, nullptr) ||
      got != size || le16(whole + kRequestHeader + 2) != total) {
    delete[] whole;
    return nullptr;
  }
  return whole;
}

uint8_t* HidDevice::QueryDeviceDescriptor(HANDLE hub, uint32_t port) {
  auto* r = new uint8_t[kRequestHeader + 18]();
  putLe32(r, port);
  // 0x80 with request 6 is the standard device-to-host GET_DESCRIPTOR; 0x0100 below asks for the
  // device descriptor, which is 18 bytes long.
  r[4] = 0x80;
  r[5] = 6;
  putLe16(r + 6, 0x0100);
  putLe16(r + 10, 18);
  DWORD got = 0;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, r, kRequestHeader + 18, r,
                       kRequestHeader + 18, &got, nullptr) ||
      got != kRequestHeader + 18 || r[kRequestHeader] < 18) {
    delete[] r;
    return nullptr;
  }
  return r;
}

int HidDevice::HasAnyStringDescriptor(const uint8_t* device, const uint8_t* config) {
  if (!device || !config) return 0;
  if (device[offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer)] || device[offsetof(USB_DEVICE_DESCRIPTOR, iProduct)] ||
      device[offsetof(USB_DEVICE_DESCRIPTOR, iSerialNumber)])
    return 1;
  const uint32_t total = le16(config + 2);
  uint32_t at = 0;
  // Walks the block from one descriptor to the next by their length bytes. At least 2 bytes must
  // remain for length and type.
  while (at + 2 <= total) {
    const uint8_t length = config[at];
    // A zero length would never advance the walk, and one past the total would read outside the
    // block.
    if (length == 0 || at + length > total) break;
    const uint8_t type = config[at + 1];
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      if (length != 9) break;
      if (config[at + 6]) return 1;
    } else if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      // An interface descriptor has 9 bytes, or 11 in its extended form; the string index is at
      // offset 8 in both.
      if (length != 9 && length != 11) break;
      if (config[at + 8]) return 1;
    } else {
      // The first descriptor of another type, such as an endpoint, ends the walk, so only the
      // configuration and the interfaces directly after it count.
      break;
    }
    at += length;
  }
  return 0;
}

int HidDevice::QueryRootHubName(HANDLE controller, char* out, int32_t size) {
  if (size < 1) return 1;
  uint32_t needed = 0;
  std::vector<uint8_t> all;
  int step = 0;
  // Returns 240 when the length request fails, 242 for a bad length or a failed second request,
  // and 244 when the name is empty, cannot be converted or does not fit.
  if (!nameRequest(controller, IOCTL_USB_GET_ROOT_HUB_NAME, 6, 0, needed, all, step)) return step == 1 ? 240 : 242;
  const std::vector<WCHAR> w = unitsOf(all.data() + 4, needed - 4);
  return WideToAnsiInto(w.data(), out, size) == 0 ? 0 : 244;
}

int HidDevice::QueryHostControllerKey(HANDLE controller, char* out, int32_t size) {
  if (size < 1) return 1;
  uint32_t needed = 0;
  std::vector<uint8_t> all;
  int step = 0;
  if (!nameRequest(controller, IOCTL_GET_HCD_DRIVERKEY_NAME, 6, 0, needed, all, step))
    return step == 1 ? 240 : step == 2 ? 241 : 243;
  // 6 bytes hold only the length and a single unit, too little for a key name and its zero.
  if (needed < 7) return 241;
  const std::vector<WCHAR> w = unitsOf(all.data() + 4, needed - 4);
  return WideToAnsiInto(w.data(), out, size) == 0 ? 0 : 244;
}

char* HidDevice::QueryExternalHubName(HANDLE hub, uint32_t port) {
  uint32_t needed = 0;
  std::vector<uint8_t> all;
  int step = 0;
  if (!nameRequest(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, 10, port, needed, all, step) || needed < 11) return nullptr;
  // The name follows the 4-byte port number and the 4-byte length. The returned text belongs to
  // the caller, who frees it with GlobalFree.
  const std::vector<WCHAR> w = unitsOf(all.data() + 8, needed - 8);
  return WideToAnsiAlloc(w.data());
}

char* WideToAnsiAlloc(const WCHAR* wide) {
  if (!wide) return nullptr;
  // A source length of -1 makes the call include the terminating zero, so `need` is the whole
  // buffer size.
  const int need = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return nullptr;
  auto* text = static_cast<char*>(GlobalAlloc(GPTR, static_cast<SIZE_T>(need)));
  if (!text) return nullptr;
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text, need, nullptr, nullptr) <= 0) {
    GlobalFree(text);
    return nullptr;
  }
  return text;
}

// Returns 0 on success, 4 for a null or empty text, 5 when `out` is null or too small, and 6 when
// the conversion fails. `size` has to count the terminating zero.
int WideToAnsiInto(const WCHAR* wide, char* out, int32_t size) {
  if (!wide || !wide[0]) return 4;
  const int need = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return 6;
  if (!out || size < need) return 5;
  return WideCharToMultiByte(CP_ACP, 0, wide, -1, out, size, nullptr, nullptr) > 0 ? 0 : 6;
}

// Returns 0 when the ids may be used, 2 when both are zero and 15 when the filter does not list
// them. It takes the vid first, unlike FindHidPath and UsbIdPair.
int HidDevice::IsUsbIdAllowed(uint16_t vid, uint16_t pid) const {
  if (vid == 0 && pid == 0) return 2;
  const Filter& f = filter();
  if (f.count == 0) return 0;
  for (uint32_t i = 0; i < f.count; ++i) {
    const UsbIdPair& e = f.entries[i];
    if (e.vid != vid) continue;
    // A listed pid also admits its HID-mode form, with the top digit replaced by E: 0x5678 gives
    // (0x5678 & 0x0FFF) | 0xE000 = 0xE678.
    if (e.pid == pid || static_cast<uint16_t>((e.pid & 0x0FFF) | 0xE000) == pid) return 0;
  }
  return 15;
}

// INVALID_HANDLE_VALUE means either that the index is past the end or that this interface cannot
// be opened. `outPath`, if given, needs 1024 bytes and is filled even when the open fails. The
// caller closes the handle.
HANDLE OpenHidInterface(HDEVINFO set, DWORD index, char* outPath) {
  GUID hid{};
  HidD_GetHidGuid(&hid);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, index, &data)) return INVALID_HANDLE_VALUE;
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
  if (need == 0) return INVALID_HANDLE_VALUE;
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(GlobalAlloc(GPTR, need));
  if (!detail) return INVALID_HANDLE_VALUE;
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) {
    if (outPath) {
      std::strncpy(outPath, detail->DevicePath, 1023);
      outPath[1023] = 0;
    }
    h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  }
  GlobalFree(detail);
  return h;
}

int HidDevice::FindHidPath(uint16_t pid, uint16_t vid, const char* serial, char* outPath) {
  if (!serial || !outPath) return 1;
  GUID hid{};
  HidD_GetHidGuid(&hid);
  const size_t wanted = std::strlen(serial);
  // A drive that has just switched may not have its HID interface yet, so the search is repeated
  // up to 20 times, a second apart. The set is built anew each time because it lists only the
  // devices present when it was made.
  for (uint32_t attempt = 0; attempt < kHidAttempts; ++attempt) {
    HDEVINFO set = SetupDiGetClassDevsA(&hid, nullptr, nullptr, kPresentInterfaces);
    if (set == INVALID_HANDLE_VALUE) return 2;
    for (DWORD index = 0; index < kHidInterfacesTried; ++index) {
      char path[1024] = {};
      HANDLE h = OpenHidInterface(set, index, path);
      // Goes on to the next index, because an interface that cannot be opened looks the same as
      // the end of the list.
      if (h == INVALID_HANDLE_VALUE) continue;
      HIDD_ATTRIBUTES a{};
      a.Size = sizeof a;
      uint8_t units[128] = {};
      bool match = HidD_GetAttributes(h, &a) && a.VendorID == vid && a.ProductID == pid &&
                   HidD_GetSerialNumberString(h, units, sizeof units);
      if (match) {
        // The interface's serial reaches its first zero unit within the 128 bytes; a wanted
        // serial longer than that is another drive's.
        size_t have = 0;
        while (have < sizeof units / 2 && le16(units + 2 * have)) ++have;
        match = wanted <= have;
        // Compares the low byte of each unit over the wanted length only, so "ABC" also matches an
        // interface serial "ABCD".
        for (size_t i = 0; match && i < wanted; ++i) match = static_cast<char>(units[2 * i]) == serial[i];
      }
      CloseHandle(h);
      if (match) {
        // Copies all 1024 bytes, so the caller's buffer must be at least that large.
        std::memcpy(outPath, path, sizeof path);
        SetupDiDestroyDeviceInfoList(set);
        return 0;
      }
    }
    SetupDiDestroyDeviceInfoList(set);
    timer.Wait(1000);
  }
  return 3;
}

int HidDevice::strcmp_NoCast(const char* a, const char* b) {
  const size_t la = a ? std::strlen(a) : 0;
  const size_t lb = b ? std::strlen(b) : 0;
  std::printf("HidDevice::strcmp_NoCast: strlen(p_str1)=%d; strlen(p_str2)=%d\n", static_cast<int>(la),
              static_cast<int>(lb));
  // An empty text on either side names no drive: it matches nothing.
  if (la == 0 || lb == 0) return 1;
  // Only the shorter length is compared, so "ab" equals "ABCD" here. Returns 0 for a match and 1
  // otherwise.
  const size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return 1;
  return 0;
}

int ParseSerialAndLun(const char* path, uint32_t length, char* serial, uint8_t* lun) {
  if (!path || !serial || !lun || length == 0) return 1;
  std::string copy(path, strnlen(path, length));
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    // Cuts an interface path at each '#'. Four fields are expected, the third being the instance,
    // such as "12345&0".
    const size_t hash = copy.find('#', from);
    fields.push_back(copy.substr(from, hash == std::string::npos ? std::string::npos : hash - from));
    if (hash == std::string::npos) break;
    from = hash + 1;
  }
  if (fields.size() != 4) return 2;
  const std::string& instance = fields[2];
  // The last '&' parts serial from LUN, so a serial may itself contain one: "A&B&1" gives serial
  // "A&B" and LUN 1.
  const size_t amp = instance.rfind('&');
  if (amp == std::string::npos) return 4;
  const std::string serialPart = instance.substr(0, amp);
  const std::string lunText = instance.substr(amp + 1);
  // Leaves room for the terminating zero in a serial buffer of 128 bytes, which the caller must
  // supply.
  if (serialPart.size() >= 128 || lunText.size() >= 8) return 2;
  std::memcpy(serial, serialPart.c_str(), serialPart.size() + 1);
  int value = 0;
  if (std::sscanf(lunText.c_str(), "%d", &value) != 1) return 4;
  *lun = static_cast<uint8_t>(value);
  return 0;
}

int GetInterfacePath(HDEVINFO set, const GUID& interfaceClass, DWORD index, char* out, uint32_t maxLength) {
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data))
    return GetLastError() == ERROR_NO_MORE_ITEMS ? -1 : 0;
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
  if (need == 0) return 0;
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(GlobalAlloc(GPTR, need));
  if (!detail) return 0;
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  int result = 0;
  if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) {
    const size_t n = std::strlen(detail->DevicePath);
    // The length is tested without its zero, so `out` must hold maxLength + 1 bytes.
    if (n <= maxLength) {
      std::memcpy(out, detail->DevicePath, n + 1);
      result = 1;
    }
  }
  GlobalFree(detail);
  return result;
}

int ParseVidPid(StorageInterfaceEntry* entry, SP_DEVINFO_DATA* device) {
  if (!entry || !device) return 0;
  DEVINST parent = 0;
  // The ids are taken from the parent in the device tree, whose instance id has the VID_ and PID_
  // parts for a USB drive. A storage device under another kind of parent fails the search below
  // and is dropped.
  if (CM_Get_Parent(&parent, device->DevInst, 0) != CR_SUCCESS) return 0;
  char id[260] = {};
  if (CM_Get_Device_IDA(parent, id, sizeof id, 0) != CR_SUCCESS) return 0;
  const char* v = FindSubstring(id, "VID_");
  const char* p = FindSubstring(id, "PID_");
  unsigned vid = 0, pid = 0;
  if (!v || !p || std::sscanf(v, "VID_%4x", &vid) != 1 || std::sscanf(p, "PID_%4x", &pid) != 1) return 0;
  entry->vid = vid;
  entry->pid = pid;
  // Access 0 is enough to query the device number and asks for no right to read or write. The path
  // must already be in the entry.
  HANDLE h = CreateFileA(entry->path, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  STORAGE_DEVICE_NUMBER n{};
  DWORD got = 0;
  const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &got, nullptr);
  CloseHandle(h);
  if (!ok) return 0;
  entry->deviceType = n.DeviceType;
  entry->deviceNumber = n.DeviceNumber;
  entry->partitionNumber = n.PartitionNumber;
  return 1;
}

uint32_t EnumerateStorageInterfaces(StorageInterfaceEntry* table, uint32_t max, const GUID& interfaceClass) {
  if (!table || max == 0) return 0;
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, kPresentInterfaces);
  if (set == INVALID_HANDLE_VALUE) return 0;
  uint32_t n = 0;
  for (DWORD i = 0; n < max; ++i) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, i, &device)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
      continue;
    }
    // The slot is claimed only by the ++n below; a rejected device leaves it to be wiped and
    // filled by the next one.
    StorageInterfaceEntry& e = table[n];
    std::memset(&e, 0, sizeof e);
    // Uses the device index as the interface index too, which relies on the two lists of the set
    // running in step.
    const int r = GetInterfacePath(set, interfaceClass, i, e.path, 260);
    if (r < 0) break;
    if (r == 0 || !ParseVidPid(&e, &device)) continue;
    // Marks an entry that has no drive letter yet; getSN_LUN_from_PartitionPath replaces it when a
    // volume matches.
    std::strcpy(e.root, "?");
    ++n;
  }
  SetupDiDestroyDeviceInfoList(set);
  return n;
}

int getSN_LUN_from_PartitionPath(HidDriveLetters* query) {
  if (!query) return 0;
  std::vector<StorageInterfaceEntry> table(HidDeviceTable::kMax);
  uint32_t n = EnumerateStorageInterfaces(table.data(), HidDeviceTable::kMax, kCdromClass);
  // Disks are added behind the CD-ROM entries in what is left of the table; with no room left the
  // call returns 0.
  n += EnumerateStorageInterfaces(table.data() + n, HidDeviceTable::kMax - n, kDiskClass);

  const DWORD letters = GetLogicalDrives();
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    // Bit 0 stands for A, so C is bit 2.
    if (!(letters & (1u << (letter - 'A')))) continue;
    char volume[8];
    std::snprintf(volume, sizeof volume, "\\\\.\\%c:", letter);
    HANDLE h = CreateFileA(volume, 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    STORAGE_DEVICE_NUMBER number{};
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, 12, &got, nullptr);
    CloseHandle(h);
    if (!ok) continue;
    char root[4] = {letter, ':', '\\', 0};
    // Number 0 stands for the whole disk. The volume of a removable drive is thereby matched to
    // the disk's own interface.
    if (GetDriveTypeA(root) == DRIVE_REMOVABLE) number.PartitionNumber = 0;
    for (uint32_t i = 0; i < n; ++i) {
      StorageInterfaceEntry& e = table[i];
      // Type, number and partition must all agree, as disks and CD-ROMs are numbered separately
      // and the device number alone is ambiguous.
      if (e.deviceType != number.DeviceType || e.deviceNumber != number.DeviceNumber ||
          e.partitionNumber != number.PartitionNumber)
        continue;
      std::strcpy(e.root, root);
      break;
    }
  }

  for (uint32_t i = 0; i < n; ++i) {
    StorageInterfaceEntry& e = table[i];
    std::printf("getSN_LUN_from_PartitionPath::pd.path%s\n", e.path);
    if (ParseSerialAndLun(e.path, sizeof e.path, e.serial, &e.lun) != 0) continue;
    if (e.vid != query->vid || e.pid != query->pid) continue;
    if (HidDevice::strcmp_NoCast(e.serial, query->serial) != 0) continue;
    // A LUN whose volume has no letter gives the drive no letter: a drive without volumes keeps
    // a count of 0.
    if (e.root[0] == '?') continue;
    // The record holds eight LUNs: a ninth LUN, or one numbered 8 or more, has no place.
    if (e.lun >= kMaxLuns || query->count >= kMaxLuns) continue;
    // Stored by LUN, not by order of discovery: LUNs 0 and 2 fill places 0 and 2 with a count of
    // 2. The count is added to and never reset here, so the caller passes it in as 0.
    query->letters[e.lun] = static_cast<uint8_t>(e.root[0]);
    query->luns[e.lun] = e.lun;
    ++query->count;
  }
  // Also returned when nothing matched; the caller reads the outcome from the count.
  return 0;
}
