// Sector transfers between a caller's buffer and three places of a drive: the hidden area (flash
// no LUN shows, reached through two vendor commands), the CD-ROM LUN (2048-byte blocks) and the
// LUN the drive argument names. The exports lock no volume; the internal chunked writer can hold
// one volume lock across calls.
#include "api/PartitionIo.h"

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/UdvExports.h"
#include "device/InfoPages.h"
#include "features/W62Maintenance.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kHiddenChunk = 128;
constexpr uint32_t kFastChunk = 1024;
constexpr uint32_t kSlowChunk = 128;
constexpr uint8_t kFastLink = 0x30;
constexpr uint32_t kLunParameterReply = 528;

// The held volume of the chunked writer: it lets one lock span several calls.
HANDLE g_heldVolume = INVALID_HANDLE_VALUE;

UDV_RESULT open(CSCSIFunction& f, uint8_t drive, uint8_t* info = nullptr, uint8_t* defaultPage = nullptr,
                uint8_t filter = 0, DeviceRecord** record = nullptr) {
  uint8_t opened = drive;
  return static_cast<UDV_RESULT>(OpenDevice(opened, f, info, defaultPage, filter, nullptr, record));
}

// Moves `count` sectors in chunks of `chunk`; `move(first sector, sectors, buffer offset)` does one.
template <typename Move>
bool inChunks(uint64_t lba, uint32_t count, uint32_t chunk, Move&& move) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < chunk ? count - done : chunk;
    if (move(lba + done, n, static_cast<size_t>(done) * kSector) != 0) return false;
    done += n;
  }
  return true;
}

enum class Direction { Read, Write };

UDV_RESULT hiddenArea(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* buf, Direction direction) {
  const char* name = direction == Direction::Read ? "UDV_ReadHiddenArea" : "UDV_WriteHiddenArea";
  return sdk::RunDeviceExport(
      name, drive, [&]() -> UDV_RESULT { return !buf || count == 0 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = open(f, drive)) return r;
        CSCSICommander& c = f.session().commander;
        uint8_t reply[4] = {};
        if (c.GetHiddenAreaSize(reply) != 0) return UDV_ERR_HIDDEN_SIZE;
        const uint64_t size = page::le32(reply, 0);
        if (size == 0) return UDV_ERR_NO_HIDDEN_AREA;
        if (lba > size - 1) return UDV_ERR_LBA_RANGE;
        if (count > size) return UDV_ERR_COUNT_RANGE;
        if (lba + count > size) return UDV_ERR_END_RANGE;
        // In range, so every chunk's first sector fits the command's 32 bits.
        const bool moved = inChunks(lba, count, kHiddenChunk, [&](uint64_t first, uint32_t n, size_t at) {
          const uint32_t sector = static_cast<uint32_t>(first);
          return direction == Direction::Read ? c.ReadHiddenSectors(buf + at, sector, n)
                                              : c.WriteHiddenSectors(buf + at, sector, n);
        });
        if (!moved) return direction == Direction::Read ? UDV_ERR_READ_FAILED : UDV_ERR_WRITE_FAILED;
        return UDV_OK;
      });
}

// Steps 1 to 3 of both CD-ROM exports: the opening and the proof that the mode has a CD-ROM LUN.
UDV_RESULT openCdrom(CSCSIFunction& f, uint8_t drive) {
  DeviceRecord* record = nullptr;
  if (const UDV_RESULT r = open(f, drive, nullptr, nullptr, 0, &record)) return r;
  uint32_t count = 0;
  int32_t cdrom = -1, secure = -1, publicLun = -1;
  if (GetLunLayout(&f.session(), f.session().record.mode, 0, &count, &cdrom, &secure, &publicLun) != 0 || cdrom < 0)
    return UDV_ERR_NO_DEVICE;
  return UDV_OK;
}

// Chunk of a target-partition transfer from the link code of the default page.
UDV_RESULT chunkOfLink(CSCSIFunction& f, uint32_t& chunk) {
  uint8_t p[page::kPageBytes] = {};
  if (f.session().commander.ReadInfoPage("", p) != 0) return UDV_ERR_COMMAND_FAILED;
  chunk = p[page::kLinkCode] >= kFastLink ? kFastChunk : kSlowChunk;
  return UDV_OK;
}

// Gives up the held volume: unlocked (outside HID mode) and closed.
void releaseHeldVolume() {
  if (g_heldVolume == INVALID_HANDLE_VALUE) return;
  if (!sdk::state().hidMode) {
    UnlockVolume(g_heldVolume);
  } else {
    CloseHandle(g_heldVolume);
  }
  g_heldVolume = INVALID_HANDLE_VALUE;
}

}  // namespace

UDV_RESULT WINAPI UDV_ReadHiddenArea(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* buf) {
  return hiddenArea(drive, lba, count, buf, Direction::Read);
}

UDV_RESULT WINAPI UDV_WriteHiddenArea(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* buf) {
  return hiddenArea(drive, lba, count, const_cast<uint8_t*>(buf), Direction::Write);
}

// The blocks are written once the drive has flushed them: it may hold them in its cache and lose
// them with its power.
static UDV_RESULT writeFlushed(CSCSIFunction& f, uint64_t lba, uint32_t count, const uint8_t* buf,
                               uint8_t blockFactor) {
  if (f.session().commander.Write16(lba, count, buf, blockFactor) != 0) return UDV_ERR_CDROM_WRITE;
  return f.session().commander.SynchronizeCache() != 0 ? UDV_ERR_CDROM_WRITE : UDV_OK;
}

UDV_RESULT WINAPI UDV_WriteBlockCDROM(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* buf) {
  return sdk::RunDeviceExport(
      "UDV_WriteBlockCDROM", drive, [&]() -> UDV_RESULT { return !buf || count == 0 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = openCdrom(f, drive)) return r;
        return writeFlushed(f, lba, count, buf, 4);
      });
}

// Only 32 bits of block number reach the command: a larger one would read another block and
// report it as the one asked for, so it is refused before the drive is opened.
UDV_RESULT WINAPI UDV_ReadBlockCDROM(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* buf) {
  return sdk::RunDeviceExport(
      "UDV_ReadBlockCDROM", drive,
      [&]() -> UDV_RESULT { return !buf || count == 0 || lba > 0xFFFFFFFFull ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = openCdrom(f, drive)) return r;
        return f.session().commander.ReadCdromBlocks(0, static_cast<uint32_t>(lba), count, buf) != 0
                   ? UDV_ERR_CDROM_READ
                   : UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_WriteBlock_TargetPartition(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* buf) {
  return sdk::RunDeviceExport(
      "UDV_WriteBlock_TargetPartition", drive,
      [&]() -> UDV_RESULT { return !buf || count == 0 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = open(f, drive)) return r;
        return writeFlushed(f, lba, count, buf, 1);
      });
}

UDV_RESULT WINAPI UDV_ReadSector_TargetPartition(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buf) {
  return sdk::RunDeviceExport(
      "UDV_ReadSector_TargetPartition", drive,
      [&]() -> UDV_RESULT { return !buf || count == 0 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        if (const UDV_RESULT r = open(f, drive)) return r;
        if (sdk::state().w62Family)
          return static_cast<UDV_RESULT>(W62_ReadSectorTargetPartition(drive, lba, count, buf));
        uint32_t chunk = 0;
        if (const UDV_RESULT r = chunkOfLink(f, chunk)) return r;
        CSCSICommander& c = f.session().commander;
        const bool moved = inChunks(lba, count, chunk, [&](uint64_t first, uint32_t n, size_t at) {
          return c.ReadSectorsAt(first, n, buf + at);
        });
        return moved ? UDV_OK : UDV_ERR_WRITE_FAILED;
      });
}

UDV_RESULT SetLunParameter(uint8_t drive, uint8_t a, uint8_t b) {
  return sdk::RunDeviceExport(
      "SetLunParameter", drive, [&]() -> UDV_RESULT { return a >= 4 || b >= 3 ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        uint8_t info[page::kPageBytes] = {}, defaultPage[page::kPageBytes] = {};
        if (const UDV_RESULT r = open(f, drive, info, defaultPage, 1)) return r;
        return f.session().commander.SetLunParameterVL(a, b) != 0 ? UDV_ERR_SET_STRING : UDV_OK;
      });
}

UDV_RESULT GetLunParameter(uint8_t drive, uint8_t* first, uint8_t* second, uint8_t* third) {
  return sdk::RunDeviceExport(
      "GetLunParameter", drive,
      [&]() -> UDV_RESULT { return !first || !second || !third ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        uint8_t info[page::kPageBytes] = {}, defaultPage[page::kPageBytes] = {};
        if (const UDV_RESULT r = open(f, drive, info, defaultPage, 1)) return r;
        uint8_t reply[kLunParameterReply] = {};
        if (f.session().commander.ReadLunParameterVL(reply, sizeof reply) != 0) return UDV_ERR_SET_STRING;
        *first = reply[0];
        *second = reply[1];
        *third = reply[2];
        return UDV_OK;
      });
}

UDV_RESULT WriteSectorTargetPartition(uint8_t drive, uint32_t lba, uint32_t count, const uint8_t* buf, uint32_t mode) {
  return sdk::RunDeviceExport(
      "WriteSectorTargetPartition", drive, [&]() -> UDV_RESULT { return !buf ? UDV_ERR_INVALID_PARAMETER : 0; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        // The vendor write carries a 32-bit address: a range past it would wrap to the start of
        // the LUN, so it is refused before anything is written.
        if (uint64_t{lba} + count > 0x100000000ull) return UDV_ERR_END_RANGE;
        if (const UDV_RESULT r = open(f, drive)) return r;
        uint32_t chunk = 0;
        if (const UDV_RESULT r = chunkOfLink(f, chunk)) return r;
        CDeviceSession& session = f.session();
        const bool hidMode = sdk::state().hidMode != 0;
        const bool hidTarget = session.GetTargetKind() == kTargetHidPath;
        if (mode == 1 || mode == 4) {
          // A volume still held from an earlier call would stay locked and open for the life of
          // the process once its handle is replaced: it is given back first.
          releaseHeldVolume();
          if (!hidMode) {
            HANDLE h = INVALID_HANDLE_VALUE;
            int r;
            try {
              r = LockAndDismountVolume(drive, &h);
            } catch (int raised) {
              r = raised;
            }
            if (r != 0) return UDV_ERR_VOLUME_BUSY;
            g_heldVolume = h;
          }
        }
        if (mode >= 1 && mode <= 4 && !hidTarget && g_heldVolume != INVALID_HANDLE_VALUE)
          session.SetTarget(0, g_heldVolume, 0);
        CSCSICommander& c = session.commander;
        const bool moved = inChunks(lba, count, chunk, [&](uint64_t first, uint32_t n, size_t at) {
          return c.VendorWrite02(buf + at, static_cast<uint32_t>(first), n, 0, 0);
        });
        if (!moved) {
          if (mode != 0) releaseHeldVolume();
          return UDV_ERR_WRITE_FAILED;
        }
        if (mode == 3 || mode == 4) releaseHeldVolume();
        return UDV_OK;
      });
}
