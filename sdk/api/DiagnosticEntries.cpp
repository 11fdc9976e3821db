// The library's diagnostic entry points that no export reaches: partition rebuild, attribute
// counters, capacity probe, CE count, erase-count pages, sector transfers under the volume lock,
// the media serial probe and the unit serial number.
#include "api/DiagnosticEntries.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "device/Discovery.h"
#include "device/InfoPages.h"

namespace {

using sdk::Pause;
using sdk::Raise;

constexpr uint32_t kWePageBytes = 8192;
constexpr uint32_t kAttributePageBytes = 512;
// Entries of 12 bytes start at offset 2, so 42 of them end at byte 506, inside the 512-byte page.
constexpr uint32_t kAttributeEntries = 42;
constexpr uint32_t kCapacityProbeMs = 2000;
constexpr uint32_t kCountersReleaseMs = 500;
constexpr uint32_t kReadyRetries = 30;
constexpr uint32_t kCountersReadyDelayMs = 500;
constexpr uint8_t kOldestRebuildController = 0x33;
constexpr uint32_t kMaxSerialLength = 255;

UDV_RESULT readRd(CSCSIFunction& f, uint8_t* rd) {
  return f.session().commander.ReadInfoPage("RD", rd) != 0 ? UDV_ERR_COMMAND_FAILED : UDV_OK;
}

// Two marker values mean the same here. The rebuild uses the answer twice: to refuse older
// controllers and to choose between the two parameter commands.
bool zoneLayout(const uint8_t* rd) {
  return rd[page::kRdZoneLayout] == 0xAD || rd[page::kRdZoneLayout] == 0xDD;
}

// Writes byte by byte, lowest first, because the record's fields sit at odd offsets and need a
// fixed order: 0x1234 in two bytes becomes 34 12.
void putLe(uint8_t* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The raw 48-bit value of an attribute of the page's table (a later entry of the id wins).
uint64_t attributeRaw(const uint8_t* p, uint8_t id) {
  // Stays zero when the id is not in the table, so a missing attribute reads the same as a count
  // of zero.
  uint64_t raw = 0;
  for (uint32_t i = 0; i < kAttributeEntries; ++i) {
    const uint8_t* e = p + 2 + 12 * i;
    if (e[0] != id) continue;
    // Starts afresh for a repeated id; otherwise bits of the earlier entry would be left above the
    // 48 read here.
    raw = 0;
    // The value is little-endian in bytes 5 to 10 of the entry, so it is gathered from the top
    // byte down.
    for (int k = 5; k >= 0; --k) raw = (raw << 8) | e[5 + k];
  }
  return raw;
}

bool countersFromPage(uint32_t code) {
  return code == 0x9515 || code == 0x9519 || code == 0x9418;
}

// Controllers for which ReadAttributeCounters succeeds without reading the page: the caller's
// record comes back as it was given. A code in neither list is refused.
bool countersWithoutPage(uint32_t code) {
  static const uint32_t kCodes[] = {0x9489, 0x9394, 0x9477, 0x9471, 0x9483, 0x9487,
                                    0x9493, 0x9495, 0x9513, 0x9517, 0x9509};
  for (uint32_t c : kCodes)
    if (c == code) return true;
  return false;
}

// The frame of the sector entry points: no drive-letter check of their own.
template <typename Body>
UDV_RESULT lockedTransfer(const char* name, uint8_t drive, const uint8_t* buffer, Body&& body) {
  sdk::LibraryState& s = sdk::state();
  if (!s.initialised) return UDV_ERR_NOT_INITIALISED;
  if (!buffer) return UDV_ERR_INVALID_PARAMETER;
  // Runs the body between locking and unlocking the volume. The opening comes first because it
  // needs the session aimed at the drive; the transfer then goes through the locked handle.
  return sdk::Guarded(name, [&]() -> UDV_RESULT {
    CSCSIFunction f;
    CDeviceSession& session = f.session();
    session.passThroughAllowed = s.hidMode ? 0 : 1;
    uint8_t d = drive;
    // Opened without the filter, so any listed drive with a readable default page, or one known by
    // its INQUIRY texts, gets through.
    if (const int r = OpenDevice(d, f, nullptr, nullptr, 0, nullptr, nullptr)) return static_cast<UDV_RESULT>(r);
    HANDLE volume = INVALID_HANDLE_VALUE;
    // HID mode has no volume to lock, so the handle stays invalid and the unlock below is skipped.
    if (!s.hidMode) {
      int r;
      try {
        r = LockAndDismountVolume(drive, &volume);
      } catch (int raised) {
        // A raised code is treated like a returned one, so both leave by the same check.
        r = raised;
      }
      if (r != 0) return static_cast<UDV_RESULT>(r);
      // Sends the commands through the handle that holds the lock instead of opening the drive
      // again.
      if (session.GetTargetKind() != kTargetHidPath) session.SetTarget(0, volume, 0);
    }
    // Kept in a variable so that the volume is unlocked after a failed transfer as well as a good
    // one.
    const UDV_RESULT result = body(session.commander);
    if (volume != INVALID_HANDLE_VALUE) UnlockVolume(volume);
    return result;
  });
}

}  // namespace

// Works out the first partition's size from the flash figures and writes it back in the INFO page.
// The mode, controller and size checks all come before the parameter command, so a refused drive
// keeps its parameters and page.
UDV_RESULT RebuildPartitionLayout(uint8_t drive) {
  return sdk::RunDeviceExport(
      "RebuildPartitionLayout", drive, [] { return UDV_OK; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages p;
        if (const UDV_RESULT r = OpenWithPages(f, drive, p)) return r;
        const uint32_t mode = p.info[page::kMode];
        uint32_t count = 0;
        int32_t cdrom = -1, secure = -1, publicLun = -1;
        if (GetLunLayout(&f.session(), mode, 0, &count, &cdrom, &secure, &publicLun) != 0) return UDV_ERR_NO_DEVICE;
        uint8_t rd[page::kPageBytes] = {};
        if (const UDV_RESULT r = readRd(f, rd)) return r;
        if (mode != 3 && mode != 7 && mode != 8) return UDV_ERR_NO_DEVICE;
        // Compares the low byte of the controller code; the older controllers are refused only
        // when the RD page also shows the zone layout.
        if (p.defaultPage[page::kControllerCode + 1] < kOldestRebuildController && zoneLayout(rd))
          return UDV_ERR_NO_DEVICE;
        uint32_t total = 0, hidden = 0, unit = 0;
        if (GetTotalCapacity(f, &total, rd) != 0) return UDV_ERR_HIDDEN_SIZE;
        if (GetHiddenAreaSizeFromPage(p.info, &hidden) != 0) return UDV_ERR_HIDDEN_SIZE;
        uint8_t unitPage[page::kPageBytes] = {};
        if (GetUnitSize(f, &unit, unitPage, sizeof unitPage) != 0) return UDV_ERR_COMMAND_FAILED;
        // A total below the hidden area and one unit would wrap into a size beyond the flash.
        if ((mode == 7 || mode == 8) && uint64_t(total) < uint64_t(hidden) + unit) return UDV_ERR_HIDDEN_SIZE;
        // Mode 3 has no size to work out and writes the page back as it was read.
        if (mode == 7 || mode == 8) {
          const uint32_t first = total - hidden - unit;
          // The page holds the size with its highest byte first: 0x00012345 is stored as 00 01 23
          // 45.
          for (int i = 0; i < 4; ++i)
            p.info[page::kFirstPartitionSize + i] = static_cast<uint8_t>(first >> (24 - 8 * i));
        }
        CSCSICommander& c = f.session().commander;
        // The parameters go first; if they fail, the INFO page is not written.
        const int r = zoneLayout(rd) ? WriteControllerParameters(c) : SetControllerParameters(c);
        if (r != 0) return UDV_ERR_FORMAT;
        // Writes the page read at opening, with only the size changed, so its other settings carry
        // over.
        return c.WriteInfoPage(p.info) != 0 ? UDV_ERR_SET_STRING : UDV_OK;
      });
}

// The caller puts the record's size in its first four bytes. The counters fill the 29 bytes behind
// it, and volume handling surrounds the read.
UDV_RESULT ReadAttributeCounters(uint8_t drive, uint8_t* record) {
  return sdk::RunDeviceExport(
      "ReadAttributeCounters", drive,
      [&]() -> UDV_RESULT {
        uint32_t size = 0;
        if (record) std::memcpy(&size, record, sizeof size);
        return !record || size != kAttributeCountersSize ? UDV_ERR_INVALID_PARAMETER : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        const sdk::LibraryState& s = sdk::state();
        OpenedPages p;
        if (const UDV_RESULT r = OpenWithPages(f, drive, p)) return r;
        CDeviceSession& session = f.session();
        uint32_t count = 0;
        int32_t cdrom = -1, secure = -1, publicLun = -1;
        if (GetLunLayout(&session, session.record.mode, 0, &count, &cdrom, &secure, &publicLun) != 0)
          return UDV_ERR_NO_DEVICE;
        // Taken before any retargeting, since both the switch to the volume handle and the way
        // back depend on it.
        const bool hidTarget = session.GetTargetKind() == kTargetHidPath;
        HANDLE volume = INVALID_HANDLE_VALUE;
        int result = 0;
        try {
          if (!s.hidMode) {
            // Prefers the secure LUN's volume and falls back to the public one. With neither, or
            // with a LUN past the table, the letter passed on is 0.
            const int32_t lun = secure >= 0 ? secure : publicLun;
            const uint8_t letter =
                lun >= 0 && static_cast<uint32_t>(lun) < DeviceRecord::kMaxLuns ? session.record.lunLetters[lun] : 0;
            // Raised rather than returned, so that the unlocking and waiting below run after a
            // failure too.
            if (const int r = LockAndDismountVolume(letter, &volume)) Raise(r);
            if (!hidTarget) session.SetTarget(0, volume, 0);
          }
          const uint32_t code = p.chip();
          if (countersFromPage(code)) {
            uint8_t a[kAttributePageBytes] = {};
            if (session.commander.ReadExtendedHealth(a, sizeof a) != 0) Raise(UDV_ERR_COMMAND_FAILED);
            uint8_t* out = record + 4;
            putLe(out + 0, page::le32(a, 79), 4);
            // Stored as a flag: 1 when the page byte is 2, and 0 for any other value.
            out[4] = a[91] == 2 ? 1 : 0;
            putLe(out + 5, page::le16(a, 151), 2);
            putLe(out + 7, page::le16(a, 175), 2);
            putLe(out + 9, page::le32(a, 235), 4);
            putLe(out + 13, attributeRaw(a, 0xF1), 8);
            putLe(out + 21, attributeRaw(a, 0xE9), 8);
          } else if (!countersWithoutPage(code)) {
            Raise(UDV_ERR_NO_DEVICE);
          }
        } catch (int code) {
          result = code;
        }
        if (!s.hidMode) {
          // The handle is invalid when locking failed, and then there is nothing to unlock.
          if (volume != INVALID_HANDLE_VALUE) UnlockVolume(volume);
          Pause(kCountersReleaseMs);
          if (!hidTarget) {
            // The session still points at the volume handle, which is given back by now, so it
            // must be aimed at the drive again before the wait sends commands.
            session.SetTarget(drive, nullptr, s.indexMode);
            uint8_t sense[32] = {};
            session.WaitReady(result != 0 ? 1 : 0, sense, sizeof sense, kReadyRetries, kCountersReadyDelayMs);
            // A drive that does not come back outranks the earlier result: the timeout is returned
            // even when the counters were read.
            if (!session.LastWaitSawReady()) return UDV_ERR_TIMEOUT;
          }
        }
        return static_cast<UDV_RESULT>(sdk::VolumeResult(result));
      });
}

// Reads the capacity twice, 2000 ms apart, and drops both replies. Once the drive is open the
// result is UDV_OK, whatever the reads return.
UDV_RESULT ProbeCapacity(uint8_t drive) {
  return sdk::RunDeviceExport(
      "ProbeCapacity", drive, [] { return UDV_OK; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        uint8_t d = drive;
        if (const int r = OpenDevice(d, f, nullptr, nullptr, 0, nullptr, nullptr)) return static_cast<UDV_RESULT>(r);
        uint8_t reply[8] = {};
        f.session().commander.ReadCapacity10(reply);
        Pause(kCapacityProbeMs);
        f.session().commander.ReadCapacity10(reply);
        return UDV_OK;
      });
}

UDV_RESULT GetCeCount(uint8_t drive, uint32_t* count) {
  return sdk::RunDeviceExport(
      "GetCeCount", drive, [&]() -> UDV_RESULT { return count ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages p;
        if (const UDV_RESULT r = OpenWithPages(f, drive, p)) return r;
        uint8_t rd[page::kPageBytes] = {};
        if (const UDV_RESULT r = readRd(f, rd)) return r;
        *count = rd[page::kRdZoneCount];
        return UDV_OK;
      });
}

// Reads one page of 8192 bytes per zone, one behind the other. A failure part way leaves the
// earlier pages in the buffer.
UDV_RESULT ReadEraseCountPages(uint8_t drive, uint8_t* buffer, uint32_t length) {
  return sdk::RunDeviceExport(
      "ReadEraseCountPages", drive, [&]() -> UDV_RESULT { return buffer ? 0 : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages p;
        if (const UDV_RESULT r = OpenWithPages(f, drive, p)) return r;
        uint8_t rd[page::kPageBytes] = {};
        if (const UDV_RESULT r = readRd(f, rd)) return r;
        const uint32_t n = rd[page::kRdZoneCount];
        if (n == 0) return UDV_ERR_COMMAND_FAILED;
        // Can be checked only now, as the count comes from the RD page. Four zones need 32768
        // bytes; the count is one byte, so the product stays far below 32 bits.
        if (length < n * kWePageBytes) return UDV_ERR_INVALID_PARAMETER;
        for (uint32_t i = 0; i < n; ++i)
          if (f.session().commander.ReadWePage(static_cast<uint8_t>(i), buffer + i * kWePageBytes, kWePageBytes) != 0)
            return UDV_ERR_COMMAND_FAILED;
        return UDV_OK;
      });
}

// The buffer must hold `count` whole sectors: no length is passed, so none can be checked. The
// same goes for ReadSectorsLocked.
UDV_RESULT WriteSectorsLocked(uint8_t drive, uint32_t lba, uint32_t count, const uint8_t* buffer) {
  return lockedTransfer("WriteSectorsLocked", drive, buffer, [&](CSCSICommander& c) {
    return c.Write10Sectors(lba, count, buffer) != 0 ? UDV_ERR_WRITE_FAILED : UDV_OK;
  });
}

UDV_RESULT ReadSectorsLocked(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buffer) {
  return lockedTransfer("ReadSectorsLocked", drive, buffer, [&](CSCSICommander& c) {
    return c.Read10Sectors(lba, count, buffer) != 0 ? UDV_ERR_SECTOR_READ : UDV_OK;
  });
}

UDV_RESULT ProbeMediaSerial(uint8_t drive) {
  return sdk::RunDeviceExport(
      "ProbeMediaSerial", drive, [] { return UDV_OK; },
      [&](CSCSIFunction&) -> UDV_RESULT {
        char path[8];
        // The path takes six characters and the closing zero, which fits the eight bytes.
        std::snprintf(path, sizeof path, "\\\\.\\%c:", static_cast<char>(drive));
        // Asks for no read or write access, which is enough to query the device and does not
        // disturb other users of the volume.
        HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A probe only: neither a failed open nor the query's outcome is reported, and the answer
        // is dropped.
        if (h == INVALID_HANDLE_VALUE) return UDV_OK;
        uint8_t answer[4] = {};
        DWORD returned = 0;
        DeviceIoControl(h, IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER, nullptr, 0, answer, sizeof answer, &returned,
                        nullptr);
        CloseHandle(h);
        return UDV_OK;
      });
}

// The letter check applies once the library is initialised; before that the call goes on to
// RunDeviceExport.
UDV_RESULT GetUnitSerialNumber(uint8_t drive, char* buffer, uint32_t length) {
  // The serial is asked of a volume: a drive number is no letter, also in index mode.
  if (sdk::state().initialised && !sdk::IsDriveLetter(drive)) return UDV_ERR_INVALID_PARAMETER;
  return sdk::RunDeviceExport(
      "GetUnitSerialNumber", drive,
      [&]() -> UDV_RESULT {
        // At most 255, so the copy below stays inside the 256-byte local buffer.
        return !buffer || length == 0 || length > kMaxSerialLength ? UDV_ERR_INVALID_PARAMETER : 0;
      },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages p;
        if (const UDV_RESULT r = OpenWithPages(f, drive, p)) return r;
        char serial[kMaxSerialLength + 1] = {};
        if (ReadUnitSerial(f.session().commander, serial) != 0) return UDV_ERR_COMMAND_FAILED;
        // Copies exactly `length` bytes. A serial of 12 characters asked for with 20 is followed
        // by eight zeros; one of 20 or more fills the buffer with no closing zero.
        std::memcpy(buffer, serial, length);
        return UDV_OK;
      });
}
