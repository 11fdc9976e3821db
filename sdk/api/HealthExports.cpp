// The health exports: the summary of blocks, bad blocks, spares and erase counts with the
// remaining life, the extended counters, the bad-block and erase-count tables, and the health
// entry points no export reaches.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "api/DeviceOpen.h"
#include "api/ExportFrame.h"
#include "api/HealthEntries.h"
#include "api/UdvExports.h"
#include "api/UdvRecords.h"
#include "device/InfoPages.h"
#include "features/HealthTables.h"
#include "features/OlderHealth.h"
#include "features/W35Device.h"

namespace {

using sdk::Raise;

constexpr uint32_t kFlashInfoBytes = 512;
constexpr uint32_t kReleaseMs = 500;
constexpr uint32_t kReadyRetries = 30;
constexpr uint32_t kReadyDelayMs = 500;
constexpr uint8_t kRdWithTables = 0xB5;
constexpr uint32_t kNoCount = 0xFFFF;   // an erase count the drive has not recorded
constexpr uint32_t kFlashCodeAt = 150;  // default page: the flash code

CSCSICommander& commander(CSCSIFunction& f) {
  return f.session().commander;
}

void readRd(CSCSIFunction& f, uint8_t* rd) {
  if (commander(f).ReadInfoPage("RD", rd) != 0) Raise(UDV_ERR_COMMAND_FAILED);
}

// A routine's own code as the caller's: an output it could not write, a geometry it cannot use,
// anything else.
UDV_RESULT routineResult(int r) {
  return r == 0 ? UDV_OK : r == 1 ? UDV_ERR_INVALID_PARAMETER : r == 2 ? UDV_ERR_NO_DEVICE : UDV_ERR_COMMAND_FAILED;
}
void mapped(int r) {
  if (r != 0) Raise(static_cast<int>(routineResult(r)));
}
void failed(int r) {
  if (r != 0) Raise(UDV_ERR_COMMAND_FAILED);
}

bool inList(uint32_t chip, std::initializer_list<uint32_t> chips) {
  return std::find(chips.begin(), chips.end(), chip) != chips.end();
}

// Chips whose bad blocks come from the raw scan of the flash.
bool rawScanChip(uint32_t chip) {
  return inList(chip, {0x9489, 0x9394, 0x9477, 0x9471, 0x9483, 0x9487, 0x9493, 0x9495, 0x9513, 0x9517});
}
// The raw-scan chips the entry points serve.
bool summaryChip(uint32_t chip) {
  return inList(chip, {0x9513, 0x9517, 0x9489, 0x9394, 0x9477, 0x9471, 0x9483, 0x9487, 0x9493});
}

// An erase-count table of n entries; a count no allocation can hold ends the call.
std::vector<uint32_t> countTable(uint32_t n) {
  if (n == 0) Raise(UDV_ERR_COMMAND_FAILED);  // a device reporting no blocks: nothing to average
  try {
    return std::vector<uint32_t>(n, 0);
  } catch (const std::bad_alloc&) {
    Raise(UDV_ERR_COMMAND_FAILED);
  }
}

// Words 1-6 from a bad-block map: the totals and the smallest spare count over the CEs and units
// given (signed, from the map's first entry; never past the map).
void blockWords(UDV_SMARTInfo& info, uint32_t total, uint32_t bad, uint32_t initial, uint32_t grown,
                const SlotMap spare, uint32_t ces, uint32_t units) {
  info.totalBlocks = total;
  info.badBlocks = bad;
  info.initialBad = initial;
  info.grownBad = grown;
  info.goodBlocks = total - bad;
  int32_t smallest = static_cast<int32_t>(spare[0][0]);
  for (uint32_t ce = 0; ce < std::min(ces, kHealthMaxCes); ++ce)
    for (uint32_t u = 0; u < std::min(units, kHealthMaxSlots); ++u)
      smallest = std::min(smallest, static_cast<int32_t>(spare[ce][u]));
  info.minimumSpare = static_cast<uint32_t>(smallest);
}

struct EraseFigures {
  uint64_t sum = 0;
  uint32_t minimum = 0, maximum = 0;
  uint64_t divisor = 0;
};

// Every entry of the table (the raw-scan path): the minimum starts at the first entry.
EraseFigures overAll(const std::vector<uint32_t>& table) {
  EraseFigures e;
  e.minimum = table[0];
  for (uint32_t v : table) {
    e.sum += v;
    e.minimum = std::min(e.minimum, v);
    e.maximum = std::max(e.maximum, v);
  }
  e.divisor = table.size();
  return e;
}

// The recorded entries only, averaged over the builder's entry count.
EraseFigures overRecorded(const std::vector<uint32_t>& table, uint32_t entries) {
  EraseFigures e;
  e.minimum = kNoCount;
  for (uint32_t v : table) {
    if (v == kNoCount) continue;
    e.sum += v;
    e.minimum = std::min(e.minimum, v);
    e.maximum = std::max(e.maximum, v);
  }
  e.divisor = entries;
  return e;
}

// Words 1-10 by the RD layout and chip.
void blockAndEraseWords(CSCSICommander& c, uint32_t chip, const uint8_t* rd, UDV_SMARTInfo& info) {
  SlotMap bad = {}, spare = {};
  uint32_t ces = 0, units = 0, mapCes = 0, mapUnits = 0, totalBad = 0, initial = 0, grown = 0, totalBlocks = 0;
  uint32_t n = 0, entries = 0, builderSum = 0;
  std::vector<uint32_t> table;
  EraseFigures e;
  if (rd[page::kRdLayout] != kRdWithTables) {
    if (!rawScanChip(chip)) Raise(UDV_ERR_NO_DEVICE);
    failed(GetDieGeometry(c, &ces, &units));
    failed(GetBadBlockMap(c, bad, spare, &mapCes, &mapUnits, &totalBad, &initial, &grown, nullptr, &totalBlocks));
    blockWords(info, totalBlocks, totalBad, initial, grown, spare, ces, units);
    mapped(GetUserBlockCount(c, &n));
    table = countTable(n);
    mapped(GetEraseCountsFromWePages(c, table.data(), n));
    e = overAll(table);
  } else if (chip == 0x9509) {
    failed(GetSpareCounts(c, &ces, &units));
    failed(GetBadBlockMap06_95(c, bad, spare, &mapCes, &mapUnits, &totalBad, &initial, &grown, nullptr, &totalBlocks));
    blockWords(info, totalBlocks, totalBad, initial, grown, spare, mapCes, mapUnits);
    mapped(GetHealthPageWord(c, &n));
    table = countTable(n);
    mapped(GetEraseCountTable06_85B(c, table.data(), n, &entries));
    e = overRecorded(table, entries);
  } else {
    if (chip == 0x9427 || chip == 0x9436) {
      uint32_t blockCount = 0, slots = 0;
      int32_t minimumSpare = 0;
      failed(GetHealthWordAndSpare(c, &blockCount, &slots));
      // These drives keep no totals for some flashes: the figures then stay 0.
      (void)GetBadBlockTotals06_95(c, &totalBad, &initial, &grown, &minimumSpare);
      info.totalBlocks = slots * blockCount;
      info.badBlocks = totalBad;
      info.initialBad = initial;
      info.grownBad = grown;
      info.goodBlocks = info.totalBlocks - totalBad;
      info.minimumSpare = static_cast<uint32_t>(minimumSpare);
    } else {
      failed(GetSpareCounts(c, &ces, &units));
      failed(
          GetBadBlockMap06_95FA(c, bad, spare, &mapCes, &mapUnits, &totalBad, &initial, &grown, nullptr, &totalBlocks));
      blockWords(info, totalBlocks, totalBad, initial, grown, spare, mapCes, mapUnits);
    }
    mapped(GetHealthPageWord(c, &n));
    table = countTable(n);
    mapped(GetEraseCountTable06_85(c, table.data(), n, &entries, &builderSum));
    e = overRecorded(table, entries);
    e.sum = builderSum;
  }
  if (e.divisor == 0) Raise(UDV_ERR_COMMAND_FAILED);  // no entry recorded: no average
  info.eraseSum = static_cast<uint32_t>(e.sum);
  info.eraseAverage = static_cast<uint32_t>(e.sum / e.divisor);
  info.eraseMinimum = e.minimum;
  info.eraseMaximum = e.maximum;
}

}  // namespace

uint32_t EraseLimit(uint32_t chip, uint8_t flashCode, const uint8_t* id) {
  static const uint32_t byCell[4] = {60000, 3000, 300, 1};
  uint32_t limit = byCell[(id[2] >> 2) & 3];
  const bool id5 = id[5] == 0x16 || id[5] == 0x56 || id[5] == 0xD6;
  switch (flashCode) {
    case 0x24:
      limit = (id[1] == 0xF1 || id[1] == 0xD1 || id[1] == 0xDA) && id5 ? 60000 : id[1] == 0xDC && id5 ? 50000 : 100000;
      break;
    case 0x10:
    case 0x56:
      limit = 3000;
      break;
    case 0x50:
    case 0x53:
    case 0x55:
      limit = 300;
      break;
    case 0x5D:
      limit = chip == 0x9436 ? 3000 : 300;
      break;
    case 0x18:
      limit = 20000;
      break;
    case 0x58:
      limit = 30000;
      break;
    case 0x60:
      limit = 600;
      break;
    default:
      break;
  }
  static const uint8_t first[6] = {0x45, 0x48, 0x99, 0xB3, 0x7A, 0x6B};
  static const uint8_t second[6] = {0x2C, 0xD4, 0x99, 0x32, 0xA2, 0x00};
  if (std::memcmp(id, first, 6) == 0) limit = 3000;
  if (std::memcmp(id, second, 6) == 0) limit = 2000;
  return limit;
}

uint32_t LifePercent(uint32_t average, uint32_t limit) {
  const float life = (1.0f - static_cast<float>(average) / static_cast<float>(limit)) * 100.0f;
  return life < 0.0f ? 0 : static_cast<uint32_t>(life);
}

namespace {

// The older family's summary under the lock of the working LUN's volume.
UDV_RESULT olderSmartInfo(CSCSIFunction& f, uint8_t drive, const OpenedPages& o, UDV_SMARTInfo& info) {
  const sdk::LibraryState& s = sdk::state();
  CDeviceSession& session = f.session();
  const uint32_t chip = o.chip();
  uint8_t rd[page::kPageBytes] = {};
  readRd(f, rd);
  uint32_t count = 0;
  int32_t cdrom = -1, secure = -1, publicLun = -1;
  if (GetLunLayout(&session, session.record.mode, 0, &count, &cdrom, &secure, &publicLun) != 0)
    return UDV_ERR_NO_DEVICE;
  const int32_t lun = secure >= 0 ? secure : publicLun;
  const uint8_t letter =
      lun >= 0 && static_cast<uint32_t>(lun) < DeviceRecord::kMaxLuns ? session.record.lunLetters[lun] : 0;
  const bool hidTarget = session.GetTargetKind() == kTargetHidPath;
  HANDLE volume = INVALID_HANDLE_VALUE;
  int result = 0;
  try {
    if (!s.hidMode) {
      if (const int r = LockAndDismountVolume(letter, &volume)) Raise(r);
      if (!hidTarget) session.SetTarget(0, volume, 0);
    }
    blockAndEraseWords(session.commander, chip, rd, info);
    uint8_t flash[kFlashInfoBytes] = {};
    if (session.commander.ReadFlashId(0, flash) != 0) Raise(UDV_ERR_COMMAND_FAILED);
    const uint32_t limit = EraseLimit(chip, o.defaultPage[kFlashCodeAt], flash);
    info.flashInfo = page::be32(flash, 76);
    info.eraseLimit = limit;
    info.lifePercent = LifePercent(info.eraseAverage, limit);
    readRd(f, rd);
    info.rdHealth = rd[page::kRdHealth];
  } catch (int code) {
    result = code;
  }
  if (!s.hidMode && volume != INVALID_HANDLE_VALUE) {
    UnlockVolume(volume);
    sdk::Pause(kReleaseMs);
  }
  if (!hidTarget) {
    session.SetTarget(s.indexMode ? drive : letter, nullptr, s.indexMode);
    uint8_t sense[32] = {};
    session.WaitReady(result != 0 ? 1 : 0, sense, sizeof sense, kReadyRetries, kReadyDelayMs);
    if (!session.LastWaitSawReady()) result = UDV_ERR_TIMEOUT;
  }
  return static_cast<UDV_RESULT>(sdk::VolumeResult(result));
}

// The two table exports: the RD page and the LUN layout, then the table's own dispatch.
template <typename Table>
UDV_RESULT tableExport(const char* name, uint8_t drive, void* records, Table table) {
  return sdk::RunDeviceExport(
      name, drive, [&]() -> UDV_RESULT { return records ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        uint8_t rd[page::kPageBytes] = {};
        readRd(f, rd);
        CDeviceSession& session = f.session();
        uint32_t count = 0;
        int32_t cdrom = -1, secure = -1, publicLun = -1;
        if (GetLunLayout(&session, session.record.mode, 0, &count, &cdrom, &secure, &publicLun) != 0)
          return UDV_ERR_NO_DEVICE;
        return table(session.commander) == 0 ? UDV_OK : UDV_ERR_COMMAND_FAILED;
      });
}

// The frame of the entry points: their own checks, the filtered opening, then the work.
template <typename Checks, typename Work>
UDV_RESULT entryPoint(const char* name, uint8_t drive, Checks&& checks, Work&& work) {
  return sdk::RunDeviceExport(name, drive, checks, [&](CSCSIFunction& f) -> UDV_RESULT {
    OpenedPages o;
    if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
    return work(commander(f), o);
  });
}

constexpr uint8_t kNoRawScan = 11;  // default byte 397: the drive refuses raw reads

}  // namespace

UDV_RESULT WINAPI UDV_GetSMARTInfo(uint8_t drive, UDV_SMARTInfo* info) {
  return sdk::RunDeviceExport(
      "UDV_GetSMARTInfo", drive,
      [&]() -> UDV_RESULT { return info && info->size == sizeof *info ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        if (sdk::state().w35Family) return static_cast<UDV_RESULT>(W35_GetSMARTInfo(drive, info));
        // The bridge family's health is its own detail record.
        if (sdk::state().w62Family) return UDV_ERR_NOT_SUPPORTED;
        return olderSmartInfo(f, drive, o, *info);
      });
}

UDV_RESULT WINAPI UDV_GetSMARTInfo_Extended(uint8_t drive, UDV_SMARTInfoExtended* info) {
  return sdk::RunDeviceExport(
      "UDV_GetSMARTInfo_Extended", drive,
      [&]() -> UDV_RESULT { return info && info->size == sizeof *info ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSIFunction& f) -> UDV_RESULT {
        OpenedPages o;
        if (const UDV_RESULT r = OpenWithPages(f, drive, o)) return r;
        if (sdk::state().w35Family) return static_cast<UDV_RESULT>(W35_GetSMARTInfoExtended(drive, info));
        uint8_t rd[page::kPageBytes] = {};
        readRd(f, rd);
        if (rd[page::kRdLayout] != kRdWithTables) return UDV_ERR_NO_DEVICE;
        uint8_t body[sizeof(UDV_SMARTInfoExtended) - 4] = {};
        if (GetSMARTAttributesExtended(commander(f), body) != 0) return UDV_ERR_COMMAND_FAILED;
        std::memcpy(reinterpret_cast<uint8_t*>(info) + 4, body, sizeof body);
        return UDV_OK;
      });
}

UDV_RESULT WINAPI UDV_GetSMARTBadTable(uint8_t drive, UDV_SMARTBadTable* records) {
  return tableExport("UDV_GetSMARTBadTable", drive, records,
                     [&](CSCSICommander& c) { return GetSMARTBadTable(c, drive, records); });
}

UDV_RESULT WINAPI UDV_GetEraseCountTable(uint8_t drive, UDV_EraseCountTable* records) {
  return tableExport("UDV_GetEraseCountTable", drive, records,
                     [&](CSCSICommander& c) { return GetEraseCountTable(c, drive, records); });
}

UDV_RESULT HealthUserBlockCount(uint8_t drive, uint32_t* count) {
  return entryPoint(
      "HealthUserBlockCount", drive, [&]() -> UDV_RESULT { return count ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSICommander& c, const OpenedPages&) { return routineResult(GetUserBlockCount(c, count)); });
}

UDV_RESULT HealthEraseCounts(uint8_t drive, uint32_t* table, uint32_t capacity) {
  return entryPoint(
      "HealthEraseCounts", drive,
      [&]() -> UDV_RESULT { return table && capacity ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSICommander& c, const OpenedPages&) {
        return routineResult(GetEraseCountsFromWePages(c, table, capacity));
      });
}

UDV_RESULT HealthBadBlockSummary(uint8_t drive, uint32_t* total, uint32_t* initial, uint32_t* grown) {
  return entryPoint(
      "HealthBadBlockSummary", drive, [] { return UDV_OK; },
      [&](CSCSICommander& c, const OpenedPages& o) -> UDV_RESULT {
        if (o.defaultPage[page::kLayoutVariant] == kNoRawScan) return UDV_ERR_NO_DEVICE;
        int r;
        if (summaryChip(o.chip()))
          r = GetBadBlockSummary(c, total, initial, grown, nullptr, nullptr);
        else if (o.chip() == 0x9515)
          r = GetBadBlockSummary06_95FA(c, total, initial, grown, nullptr, nullptr);
        else
          return UDV_ERR_NO_DEVICE;
        return r == 0 ? UDV_OK : UDV_ERR_COMMAND_FAILED;
      });
}

UDV_RESULT HealthCeCount(uint8_t drive, uint32_t* count) {
  return entryPoint(
      "HealthCeCount", drive, [&]() -> UDV_RESULT { return count ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSICommander& c, const OpenedPages& o) -> UDV_RESULT {
        if (o.defaultPage[page::kLayoutVariant] == kNoRawScan) return UDV_ERR_NO_DEVICE;
        uint32_t ces = 0, units = 0;
        int r;
        if (summaryChip(o.chip()) || o.chip() == 0x9521)
          r = GetDieGeometry(c, &ces, &units);
        else if (o.chip() == 0x9515)
          r = GetSpareCounts(c, &ces, &units);
        else
          return UDV_ERR_NO_DEVICE;
        if (r != 0) return UDV_ERR_COMMAND_FAILED;
        *count = ces;
        return UDV_OK;
      });
}

UDV_RESULT HealthCeRecords(uint8_t drive, uint8_t* records, uint32_t* count) {
  return entryPoint(
      "HealthCeRecords", drive, [&]() -> UDV_RESULT { return records && count ? UDV_OK : UDV_ERR_INVALID_PARAMETER; },
      [&](CSCSICommander& c, const OpenedPages& o) -> UDV_RESULT {
        if (o.defaultPage[page::kLayoutVariant] == kNoRawScan) return UDV_ERR_NO_DEVICE;
        SlotMap bad = {}, spare = {};
        uint32_t ces = 0, units = 0, mapCes = 0, mapUnits = 0;
        if (summaryChip(o.chip())) {
          if (GetDieGeometry(c, &ces, &units) != 0 ||
              GetBadBlockMap(c, bad, spare, &mapCes, &mapUnits, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
            return UDV_ERR_COMMAND_FAILED;
        } else if (o.chip() == 0x9515) {
          if (GetSpareCounts(c, &ces, &units) != 0 || GetBadBlockMap06_95FA(c, bad, spare, &mapCes, &mapUnits, nullptr,
                                                                            nullptr, nullptr, nullptr, nullptr) != 0)
            return UDV_ERR_COMMAND_FAILED;
        } else {
          return UDV_ERR_NO_DEVICE;
        }
        // The maps hold 32 CEs: a drive announcing more has no records to give.
        if (ces > kHealthMaxCes) return UDV_ERR_COMMAND_FAILED;
        if (*count < ces) return UDV_ERR_INVALID_PARAMETER;
        for (uint32_t ce = 0; ce < ces; ++ce) {
          uint32_t words[kHealthCeRecordBytes / 4] = {};
          words[0] = ce;
          words[1] = units;
          for (uint32_t u = 0; u < std::min(units, kHealthMaxSlots); ++u) {
            words[2 + u] = bad[ce][u];
            words[2 + kHealthMaxSlots + u] = spare[ce][u];
          }
          std::memcpy(records + size_t(ce) * kHealthCeRecordBytes, words, sizeof words);
        }
        *count = ces;
        return UDV_OK;
      });
}
