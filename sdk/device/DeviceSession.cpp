/*
 * Carries out the work on one drive: aims the session's commander, takes over a device record,
 * decodes identity pages into text, polls for readiness and reads the capacity. The page decoders
 * use fixed offsets and cannot check the buffer's size, so callers must pass full pages. The
 * volume functions stand apart from the session and use commanders of their own; only the handle
 * links them, so a successful LockAndDismountVolume must be followed by UnlockVolume.
 */
#include "device/DeviceSession.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/LibraryState.h"
#include "device/InfoPages.h"

namespace {

// The pause follows the last failure too, so a volume that never locks costs about 6 seconds, and
// one that locks but never dismounts about 4 more.
constexpr uint32_t kLockTries = 6;
constexpr uint32_t kDismountTries = 4;
constexpr uint32_t kUnlockTries = 6;
constexpr uint32_t kVolumeRetryMs = 1000;

// `n` bytes of a page into a text field of `width` bytes (n at most width - 1), terminated.
void copyText(char* field, size_t width, const uint8_t* from, int n) {
  // Clearing the whole field supplies the terminator, because at most width - 1 bytes are copied:
  // 8 bytes into a 9-byte field leave the ninth at 0.
  std::memset(field, 0, width);
  if (n <= 0) return;
  const size_t count = static_cast<size_t>(n) < width - 1 ? static_cast<size_t>(n) : width - 1;
  std::memcpy(field, from, count);
}

// A USB string descriptor's text: (length byte - 2) / 2 characters, 0 to 24.
int descriptorChars(const uint8_t* page, uint32_t at) {
  // A length byte of 18 gives 8 characters. A length of 0 gives -1, raised to 0, and 255 gives
  // 126, cut to the 24 that fit a 25-byte field with its terminator.
  const int n = (static_cast<int>(page[at]) - 2) / 2;
  return n < 0 ? 0 : n > 24 ? 24 : n;
}

void hexPair(char* out, uint8_t high, uint8_t low) {
  std::snprintf(out, 5, "%02X%02X", high, low);
}

void firmwareText(char* out, const uint8_t* version, uint8_t suffix) {
  // Bytes 01, 0A, 10 and suffix B give "01.0A.10.B", ten characters that with the terminator fill
  // the 11 bytes exactly.
  std::snprintf(out, 11, "%02X.%02X.%02X.%c", version[0], version[1], version[2], suffix);
}

}  // namespace

void CDevString::Clear() {
  std::memset(vendor, 0, sizeof vendor);
  std::memset(product, 0, sizeof product);
  std::memset(revision, 0, sizeof revision);
  std::memset(manufacturer, 0, sizeof manufacturer);
  std::memset(productName, 0, sizeof productName);
  std::memset(serial, 0, sizeof serial);
  std::memset(firmware, 0, sizeof firmware);
  std::memset(vid, 0, sizeof vid);
  std::memset(pid, 0, sizeof pid);
  controllerCode = 0;
}

CDeviceSession::CDeviceSession() = default;

CDeviceSession::CDeviceSession(uint8_t letterOrNumber, HANDLE handle, uint8_t indexMode) {
  SetTarget(letterOrNumber, handle, indexMode);
}

CDeviceSession::CDeviceSession(const char* path, int32_t length) {
  SetPathTarget(path, length);
}

CDeviceSession::CDeviceSession(uint32_t diskNumber) {
  SetDiskNumberTarget(diskNumber);
}

CDeviceSession::~CDeviceSession() {
  record.Clear();
}

int CDeviceSession::SetPathTarget(const char* path, int32_t length) {
  // A refused path leaves the commander's target as it was. An accepted one is cut at 2048 bytes,
  // the size of the record's path field.
  if (!path || length <= 0) return 1;
  commander.SetHidPath(path, length > 2048 ? 2048 : length);
  return commander.SetTargetKind(kTargetHidPath);
}

// In index mode the LUN entries are physical drive numbers, reached as such (kind 5); a LUN
// without a letter (0 or 0xFF) is never made the target.
int CDeviceSession::AttachRecord(DeviceRecord& source) {
  std::memcpy(record.lunLetters, source.lunLetters, sizeof record.lunLetters);
  record.lunCount = source.lunCount;
  const bool index = sdk::state().indexMode != 0;
  const uint32_t n = source.lunCount < DeviceRecord::kMaxLuns ? source.lunCount : DeviceRecord::kMaxLuns;
  // The loop does not stop at the first usable entry: each one replaces the target before it, so
  // the last wins. With the letters E, 0xFF, F the commander ends up aimed at F.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t entry = source.lunLetters[i];
    // Outside index mode 0 means no letter; in index mode it is physical drive 0 and must be kept.
    if (entry == DeviceRecord::kNoLetter || (!index && entry == 0)) continue;
    commander.SetTarget(entry, nullptr, index ? 1 : 0);
    commander.SetTargetKind(index ? kTargetPhysicalDrive : kTargetLetter);
  }
  record.mode = source.mode;
  record.firmwareCode = source.firmwareCode;
  record.layoutVariant = source.layoutVariant;
  // The session holds its own copy of the variant beside the record's, so a change to one has to
  // be made to the other.
  layoutVariant = source.layoutVariant;
  record.w62Path = source.w62Path;
  record.bridge = source.bridge;
  std::memcpy(record.serial, source.serial, sizeof record.serial);
  std::memcpy(record.hidPath, source.hidPath, sizeof record.hidPath);
  commander.SetHidPath(source.hidPath, sizeof source.hidPath);
  record.hidReportMode = source.hidReportMode;
  commander.SetHidMode(source.hidReportMode);
  std::memcpy(record.rdPage, source.rdPage, sizeof record.rdPage);
  // Clearing sets the source's LUN count to 0, so HasLetter no longer finds the device there: the
  // record is moved, not shared.
  source.Clear();
  return 0;
}

int CDeviceSession::GetLunOfDrive(uint8_t* lun, const uint8_t* defaultPage) {
  if (!lun) return 1;
  // A page the caller already holds saves a command to the drive.
  if (defaultPage) {
    *lun = defaultPage[page::kLun];
    return 0;
  }
  uint8_t p[page::kPageBytes] = {};
  if (const int r = commander.ReadInfoPage(nullptr, p)) return r;
  *lun = p[page::kLun];
  return 0;
}

int CDeviceSession::GetLunOfLetter(uint8_t letter, uint8_t* lun) {
  if (!lun) return 1;
  // A separate commander leaves the session's own target untouched. On a HID target the letter
  // plays no part, and the page comes from the session's path.
  CSCSICommander c;
  if (GetTargetKind() == kTargetHidPath)
    c.SetHidTarget(commander.GetHidPath(), 2048, commander.GetHidMode());
  else
    c.SetTarget(letter, nullptr, 0);
  uint8_t p[page::kPageBytes] = {};
  if (const int r = c.ReadInfoPage(nullptr, p)) return r;
  *lun = p[page::kLun];
  return 0;
}

int ExtractSerial(const uint8_t* p, char* out) {
  // The result is 0 here as well, with the output untouched, so a caller has to set the buffer to
  // an empty string beforehand.
  if (p[page::kSerialPresent] == 0) return 0;
  const int n = (static_cast<int>(p[page::kSerial]) - 2) / 2;
  int k = 0;
  // The first 24 characters are interleaved: characters 0 to 11 come from the even offsets 98 to
  // 120, characters 12 to 23 from the odd offsets 99 to 121. From character 24 on, offset 122,
  // they lie in plain order.
  for (; k < n && k < 50; ++k) out[k] = static_cast<char>(k < 24 ? p[98 + (k % 12) * 2 + k / 12] : p[98 + k]);
  out[k] = 0;
  return 0;
}

int CDeviceSession::ReadInfoOfLetter(uint8_t letter, char* out) {
  CSCSICommander c;
  c.SetTarget(letter, nullptr, 0);
  uint8_t p[page::kPageBytes] = {};
  if (c.ReadInfoPage("INFO", p) != 0) return 3;
  return ExtractSerial(p, out);
}

void CDeviceSession::LoadStringsFromInfo(const uint8_t* p) {
  strings.Clear();
  copyText(strings.vendor, sizeof strings.vendor, p + page::kScsiVendor, 8);
  copyText(strings.product, sizeof strings.product, p + page::kScsiProduct, 16);
  copyText(strings.revision, sizeof strings.revision, p + page::kScsiRevision, 4);
  copyText(strings.manufacturer, sizeof strings.manufacturer, p + page::kManufacturer + 2,
           descriptorChars(p, page::kManufacturer));
  copyText(strings.productName, sizeof strings.productName, p + page::kProductName + 2,
           descriptorChars(p, page::kProductName));
  // The serial whatever byte 16 says.
  const int n = (static_cast<int>(p[page::kSerial]) - 2) / 2;
  // This loop writes no terminator and relies on the Clear above; at most 50 characters go into
  // the 129-byte field.
  for (int k = 0; k < n && k < 50; ++k)
    strings.serial[k] = static_cast<char>(k < 24 ? p[98 + (k % 12) * 2 + k / 12] : p[98 + k]);
  firmwareText(strings.firmware, p + page::kFirmwareVersion, p[page::kFirmwareSuffix]);
  // The page stores the ids low byte first: the bytes 34 12 become the text "1234".
  hexPair(strings.vid, p[page::kVid + 1], p[page::kVid]);
  hexPair(strings.pid, p[page::kPid + 1], p[page::kPid]);
  strings.controllerCode = page::be16(p, page::kControllerCode);
}

void LoadStringsFromInfoW35(CDeviceSession& session, const uint8_t* p) {
  CDevString& s = session.strings;
  s.Clear();
  copyText(s.vendor, sizeof s.vendor, p + 1200, 8);
  copyText(s.product, sizeof s.product, p + 1180, 16);
  copyText(s.revision, sizeof s.revision, p + 1208, 4);
  // The byte at 1068 is used as a character count as it stands, unlike the descriptor length that
  // descriptorChars halves.
  copyText(s.manufacturer, sizeof s.manufacturer, p + 1070, p[1068] < 24 ? p[1068] : 24);
  copyText(s.productName, sizeof s.productName, p + 1096, 24);
  // The count byte can reach 255; copyText cuts the serial at 128 characters.
  copyText(s.serial, sizeof s.serial, p + 1122, p[1120]);
  firmwareText(s.firmware, p + 1172, p[1524]);
  hexPair(s.vid, p[1033], p[1032]);
  hexPair(s.pid, p[1035], p[1034]);
}

// For a form other than 1 the identity page must reach through byte 5381, the end of the product
// name at 5358. The firmware version is copied as ready text from the system page rather than
// built from bytes.
void LoadStringsFromInfoW62(CDeviceSession& session, const uint8_t* identity, const uint8_t* system, int form) {
  CDevString& s = session.strings;
  s.Clear();
  copyText(s.vendor, sizeof s.vendor, identity + 5260, 8);
  copyText(s.product, sizeof s.product, identity + 5244, 16);
  copyText(s.revision, sizeof s.revision, identity + 5268, 4);
  copyText(s.manufacturer, sizeof s.manufacturer, identity + 5138, 24);
  copyText(s.productName, sizeof s.productName, identity + (form == 1 ? 5162 : 5358), 24);
  copyText(s.serial, sizeof s.serial, identity + 5186, identity[5136]);
  copyText(s.firmware, sizeof s.firmware, system + 410, 8);
  hexPair(s.vid, identity[5129], identity[5128]);
  hexPair(s.pid, identity[5131], identity[5130]);
}

int CDeviceSession::HasPartitionTable(uint8_t lun) {
  uint8_t sector[512] = {};
  // The vendor read is only a fallback for a failed READ(10), and only it uses the LUN argument.
  if (commander.Read10(0, 1, sector) != 0 && commander.VendorReadSectors(0, 1, sector, lun) != 0) return 1;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return 2;
  // Offset 458 is the sector count of the first partition entry: the table starts at 446 and the
  // count lies 12 bytes into the entry.
  return page::le32(sector, 458) != 0 ? 0 : 3;
}

int CDeviceSession::waitLoop(uint8_t wantSense, uint8_t* sense, uint32_t senseLength, uint32_t retries,
                             uint32_t delayMs, int senseKey) {
  // Set before the early returns, so a HID target or a refused sense buffer leaves the flag at
  // ready.
  lastWaitReady_ = true;
  if (GetTargetKind() == kTargetHidPath) return 2;
  if (wantSense && (!sense || senseLength == 0)) return 1;
  bool ready = false;
  // The 64-bit counter lets the loop end even when retries is 0xFFFFFFFF. With 30 retries and 300
  // ms a drive that stays busy is asked 31 times, with about 9.3 seconds of waiting.
  for (uint64_t attempt = 0; attempt <= retries; ++attempt) {
    uint8_t reply[32] = {};
    if (commander.TestUnitReady(reply) == 0) {
      ready = true;
      break;
    }
    // Tested before the wait, so a matching sense key ends the polling without a further delay;
    // the drive then still counts as not ready.
    if (senseKey >= 0 && reply[2] == senseKey) break;
    timer.Wait(delayMs);
  }
  lastWaitReady_ = ready;
  if (!ready && wantSense) {
    // At least 18 bytes are requested, even for a smaller caller buffer: with a length of 8, 18
    // are read and 8 copied. If the request fails, the caller's buffer stays unchanged.
    std::vector<uint8_t> out(senseLength < 18 ? 18 : senseLength, 0);
    if (commander.RequestSense(out.data(), static_cast<uint32_t>(out.size()), 0) == 0)
      std::memcpy(sense, out.data(), senseLength);
  }
  return 0;
}

int CDeviceSession::WaitReady(uint8_t wantSense, uint8_t* sense, uint32_t senseLength, uint32_t retries,
                              uint32_t delayMs) {
  // No reply byte equals -1, so the early stop is switched off.
  return waitLoop(wantSense, sense, senseLength, retries, delayMs, -1);
}

int CDeviceSession::WaitReadyEx(uint8_t wantSense, uint8_t* sense, uint32_t senseLength, uint32_t retries,
                                uint32_t delayMs, uint8_t senseKey) {
  return waitLoop(wantSense, sense, senseLength, retries, delayMs, senseKey);
}

int CDeviceSession::ReadCapacities(uint64_t* count, uint16_t* size, uint8_t) {
  if (!count || !size) return -1;
  uint8_t reply[32] = {};
  if (const int r = commander.ReadCapacity10(reply)) return r;
  uint64_t last = page::be32(reply, 0);
  uint32_t block;
  // READ CAPACITY(10) answers 0xFFFFFFFF when the last address does not fit 32 bits; the 16-byte
  // form then gives a 64-bit address and the block size.
  if (last == 0xFFFFFFFFu) {
    std::memset(reply, 0, sizeof reply);
    if (const int r = commander.QueryCapacity16(reply)) return r;
    last = (uint64_t(page::be32(reply, 0)) << 32) | page::be32(reply, 4);
    block = page::be32(reply, 8);
  } else {
    block = page::be32(reply, 4);
  }
  // Both outputs are written only after this check. The drive reports its last address, so 15999
  // becomes a count of 16000, while a last address of 0 is reported as 0 sectors.
  if (block % 512 != 0) return 4;
  *count = last == 0 ? 0 : last + 1;
  *size = static_cast<uint16_t>(block);
  return 0;
}

// A volume that is still mounted must not be written under: a lock or dismount that never
// succeeds is reported, and the handle (and with it any lock) given up.
int LockAndDismountVolume(uint8_t letter, HANDLE* out) {
  CSCSICommander c;
  HANDLE h = c.OpenVolume(letter);
  // Thrown before the try block, since there is no open handle to close yet.
  if (h == INVALID_HANDLE_VALUE) throw CDeviceSession::kVolumeOpenFailed;
  try {
    bool locked = false;
    for (uint32_t i = 0; i < kLockTries && !locked; ++i) {
      // The commander's volume calls answer nonzero for success, the reverse of the result codes
      // returned here.
      locked = c.LockVolume(h) != 0;
      if (!locked) sdk::Pause(kVolumeRetryMs);
    }
    int result = 0;
    if (!locked) {
      result = CDeviceSession::kLockFailed;
    } else {
      // Dismounting is tried only under the lock, so that nothing else can open the volume in
      // between.
      bool dismounted = false;
      for (uint32_t i = 0; i < kDismountTries && !dismounted; ++i) {
        dismounted = c.DismountVolume(h) != 0;
        if (!dismounted) sdk::Pause(kVolumeRetryMs);
      }
      if (!dismounted) result = CDeviceSession::kDismountFailed;
    }
    if (result != 0) {
      c.CloseVolumeHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
    if (out) *out = h;
    return result;
  } catch (...) {
    // Whatever is thrown during the tries or pauses, the handle is closed first. The output has
    // not been written then, so the caller's variable keeps its old value.
    c.CloseVolumeHandle(h);
    throw;
  }
}

int UnlockVolume(HANDLE& handle) {
  CSCSICommander c;
  bool unlocked = false;
  for (uint32_t i = 0; i < kUnlockTries && !unlocked; ++i) {
    unlocked = c.UnlockVolume(handle) != 0;
    if (!unlocked) sdk::Pause(kVolumeRetryMs);
  }
  // The handle is closed even when all unlock tries failed, because Windows drops a volume lock
  // with its handle. A result of 243 therefore still leaves the caller nothing to close.
  c.CloseVolumeHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  return unlocked ? 0 : CDeviceSession::kUnlockFailed;
}

int IsBufferReadable(const void* pointer, uint32_t length) {
  if (!pointer) return 1;
  if (length == 0) return 2;
  std::vector<uint8_t> scratch(length);
  // The copy is made for its reads alone: it touches all of the given bytes, and the scratch
  // buffer is dropped on return.
  std::memcpy(scratch.data(), pointer, length);
  return 0;
}

// Only 0-9, a-f and A-F are hexadecimal digits: a base-16 conversion stops at anything else
// and would put a wrong value into the drive.
int IsValidHexText(const char* text, uint32_t length) {
  if (!text) return 1;
  if (length == 0) return 2;
  // The length decides where the check ends, so the text needs no terminator, and a zero byte
  // inside the length gives 4. The cast keeps characters above 127 from reaching isxdigit as
  // negative values.
  for (uint32_t i = 0; i < length; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 4;
  return 0;
}
