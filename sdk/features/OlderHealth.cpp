// Health figures of the older controller family. Every index the device supplies into a page
// buffer is bounded here: a figure whose place lies past the bytes read counts as 0 or ends its
// list, and counts beyond the working tables are refused before anything is written.
#include "features/OlderHealth.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Buffer size of the info and raw flash pages: 512 data bytes and 16 more, in which the tags and
// block marks at 512 to 517 are looked up.
constexpr uint32_t kPage = 528;
constexpr uint32_t kFlashInfo = 512;
constexpr uint32_t kTable = 16384;
constexpr uint32_t kWePage = 8192;
// Result codes of the functions below. Callers rely on 0 being the only success, and on a geometry
// refusal being distinguishable from a failed command.
constexpr int kOk = 0, kNoRoom = 1, kGeometry = 2, kFailed = 3;

uint32_t be16(const uint8_t* p) {
  return (uint32_t(p[0]) << 8) | p[1];
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le16(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8);
}

// This and the next helpers fold any nonzero command code into 3, so the command's own code does
// not reach the caller.
int readDefault(CSCSICommander& c, uint8_t* page) {
  return c.ReadInfoPage(nullptr, page) ? kFailed : kOk;
}
int readRd(CSCSICommander& c, uint8_t* page) {
  return c.ReadInfoPage("RD", page) ? kFailed : kOk;
}
int readFlashInfo(CSCSICommander& c, uint8_t* page) {
  return c.ReadFlashId(0, page) ? kFailed : kOk;
}
uint32_t chipOf(const uint8_t* defaultPage) {
  return be16(&defaultPage[382]);
}
bool isBadTablePage(const uint8_t* p) {
  return p[512] == 'B' && p[513] == 'T';
}
// The raw page of the flash: the page number goes high byte first.
int readRaw(CSCSICommander& c, uint32_t unit, uint32_t block, uint32_t page, uint8_t* out) {
  return c.ReadFlashPage(static_cast<uint8_t>(unit), static_cast<uint16_t>(block), static_cast<uint16_t>(page), out, 1)
             ? kFailed
             : kOk;
}

// Steps shared by the user-block count and the WE-page counts: units and blocks per unit.
struct UnitGeometry {
  // The two info pages stay in the structure because GetEraseCountsFromWePages needs further
  // fields from them and so avoids reading them again.
  uint32_t units = 0;
  uint32_t blocksPerUnit = 0;
  uint8_t defaultPage[kPage] = {};
  uint8_t rd[kPage] = {};
};

// Example: a0[7] of 4 with one flag set gives d = 2, and 4 units give q = 2. With rd[1] = 2 and
// 1024 at rd[6], m is 2048, so a unit has 2048 / 2 = 1024 blocks, less 24 excluded ones: 1000.
int unitGeometry(CSCSICommander& c, UnitGeometry& g) {
  uint8_t a0[8] = {};
  if (readDefault(c, g.defaultPage) || c.ReadParameterA0(a0, sizeof a0)) return kFailed;
  const FlashFlags f = FlashFlagsOf(g.defaultPage);
  // Each of the three flags halves the divisor, which can reach 0 for a small byte; the division
  // below depends on the test that follows.
  const uint32_t d = uint32_t(a0[7]) >> ((f.p ? 1 : 0) + (f.q ? 1 : 0) + (f.c ? 1 : 0));
  if (d == 0) return kGeometry;
  if (readRd(c, g.rd)) return kFailed;
  g.units = g.rd[35];
  const uint32_t q = g.units / d;
  if (q == 0) return kGeometry;  // fewer units than the divisor: no whole unit to count
  const uint32_t m = uint32_t(g.rd[1]) * le16(&g.rd[6]);
  const uint32_t excluded = le16(&g.rd[31]);
  // More excluded blocks than a unit has cannot be counted.
  if (m / q < excluded) return kGeometry;
  g.blocksPerUnit = m / q - excluded;
  return kOk;
}

// Slot marks of one raw-scan pass: the order in which the slots of a block are read.
const std::vector<uint32_t>& slotReadOrder(uint32_t m) {
  // Higher slots come first and slot 0 last. The order affects only the sequence of reads, since
  // the caller files each mark under its own slot number. A count not listed here yields an empty
  // order and no reads.
  static const std::vector<uint32_t> eight = {4, 5, 6, 7, 2, 3, 1, 0}, four = {2, 3, 1, 0}, two = {1, 0}, one = {0},
                                     none = {};
  return m == 8 ? eight : m == 4 ? four : m == 2 ? two : m == 1 ? one : none;
}

// One BE 16-bit figure of a buffer of `size` bytes, 0 when its place lies past it.
uint32_t figureAt(const uint8_t* buffer, uint32_t size, uint64_t at, bool bigEndian = true) {
  // The 64-bit position keeps a large CE and slot product from wrapping back into the buffer. In a
  // 528-byte page the last figure that fits starts at 526.
  if (at + 2 > size) return 0;
  return bigEndian ? be16(&buffer[at]) : le16(&buffer[at]);
}

struct MapOptions {
  bool direct = false;  // the routine without a caller: see GetBadBlockMapDirect
};

// Works in four steps: find each CE's bad-table block, read the figures it reports, let
// GetBadBlockSummary count the marks into the same table, then combine these with the DI page into
// spare figures. Outputs are written only after the last step that can fail, so an error leaves
// them untouched.
int badBlockMap(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* cesOut, uint32_t* unitsOut,
                uint32_t* totalBadOut, uint32_t* initialOut, uint32_t* grownOut, SlotTable* copy,
                uint32_t* totalBlocksOut, const MapOptions& options) {
  if (!bad || !spare || !cesOut || !unitsOut) return kNoRoom;
  uint8_t def[kPage] = {}, rd[kPage] = {}, page[kPage] = {}, di[kPage] = {};
  if (readDefault(c, def)) return kFailed;
  if (def[397] == 11) return kGeometry;
  if (readRd(c, rd)) return kFailed;
  const FlashFlags f = FlashFlagsOf(def);
  const uint32_t ces = rd[35];
  const uint32_t blocksPerUnit = le16(&rd[6]);
  if (ces == 0 || blocksPerUnit == 0) return kGeometry;
  if (ces > kHealthMaxCes) return kGeometry;
  // Only the low 8 bits are kept. Example: rd[1] = 2 and def[173] = 4 with one of the two flags
  // set give 8 >> 1 = 4, and over 2 CEs x = 2.
  const uint32_t x = static_cast<uint8_t>(((uint32_t(rd[1]) * def[173]) >> ((f.p ? 1 : 0) + (f.q ? 1 : 0))) / ces);
  const uint32_t y = x * blocksPerUnit;
  // Doubles for each flag set, so three flags give 8. The c flag plays no part here, although it
  // does in GetBadBlockSummary.
  const uint32_t m = 1u << ((f.r ? 1 : 0) + (f.p ? 1 : 0) + (f.q ? 1 : 0));
  const uint32_t s = TableStride(def);

  // The bad-table block of each CE and the CS value, which stays found for the later CEs.
  uint32_t btBlock[kHealthMaxCes] = {}, btUnit[kHealthMaxCes] = {};
  uint32_t cs = 0;
  for (uint32_t ce = 0; ce < ces; ++ce) {
    bool found = false;
    for (uint32_t b = 0; b < y; ++b) {
      // Addresses a block by the CE's first unit and a number running over all x units of the CE;
      // once the table is found, this is split into unit and block for the later reads.
      if (readRaw(c, ce * x, b, 0, page)) return kFailed;
      if (page[517] == 0xFF) {
        if (isBadTablePage(page) && page[514] == 0xFF && page[515] == 0xFF) {
          // Example: with 1024 blocks per unit, x = 2, CE 1 and b = 1500, the block is 476 and the
          // unit is 1 * 2 + 1 = 3.
          btBlock[ce] = b % blocksPerUnit;
          btUnit[ce] = ce * x + b / blocksPerUnit;
          found = true;
        } else if (page[512] == 'C' && page[513] == 'S' && page[514] == 0 && page[515] == 0) {
          cs = be16(&page[510]);
        }
      }
      // The CS value carries over between CEs, so once it is known a later CE stops at its own
      // table. The direct variant reads every block, and the last match counts.
      if (!options.direct && found && cs != 0) break;
    }
  }

  if (c.ReadDiPage(di)) return kFailed;
  // The first word of the DI page is a total over all CEs; the quotient is the number of slots per
  // CE. The limit below keeps the slot index within the table's rows.
  const uint32_t units = le16(&di[0]) / ces;
  if (units > kHealthMaxSlots) return kGeometry;
  const uint32_t chip = chipOf(def);
  bool deep = chip == 0x9517 && (di[2] & 0x0C) == 8;
  if (options.direct) {
    uint8_t flash[kFlashInfo] = {};
    if (readFlashInfo(c, flash)) return kGeometry;
    deep = chip == 0x9517 && (flash[2] & 0x0C) == 8;
  }
  const bool shifted = chip == 0x9495 && def[150] == 0x53;

  SlotTable table;
  std::memset(&table, 0, sizeof table);
  for (uint32_t ce = 0; ce < ces; ++ce) {
    if (deep) {
      if (s == 0) return kGeometry;
      // Example: k = 2000, units = 4, s = 8 and m = 2. The 16000 bytes round up to 2 pages of
      // 8192, so t = 2 * 8 - 1 = 15. The next step adds (14 / 8) * 1 * 8 = 8, giving page 23.
      const int64_t k = int64_t(rd[164]) * 3 + le16(&rd[21]) + 1;
      int64_t t = ((2 * k * units + 8191) / 8192) * s - 1;
      if (t < 1) return kGeometry;
      t = t + ((t - 1) / s) * (m - 1) * s;
      // readRaw narrows the page number to 16 bits, so a larger one would silently read a
      // different page.
      if (t > 0xFFFF) return kGeometry;
      if (readRaw(c, btUnit[ce], btBlock[ce], static_cast<uint32_t>(t), page)) return kFailed;
      // On a page without the tag the reported figures stay 0, which selects the other spare rule
      // at the end. Figures start at 480, leaving room for 24.
      if (isBadTablePage(page))
        for (uint32_t j = 0; j < units; ++j)
          table.entry[ce][j].reported = static_cast<uint16_t>(figureAt(page, kPage, 480 + 2 * j));
      continue;
    }
    const int64_t step = int64_t(m) * s;
    // Without a stride the search would stand still on one page.
    if (step == 0) return kGeometry;
    const int64_t k = f.p ? 2 : 1;
    // Searches downwards from the end of the block, so the highest-numbered tagged page wins.
    // Example: 256 pages, m = 2, s = 8 and no p flag give a step of 16 and pages 247, 231 and so
    // on; with the p flag the start is 254. Page 0 is never tried.
    for (int64_t p = int64_t(le16(&rd[4])) - (step - (int64_t(s) * k - k)); p > 0; p -= step) {
      if (readRaw(c, btUnit[ce], btBlock[ce], static_cast<uint32_t>(p), page)) return kFailed;
      if (!isBadTablePage(page)) continue;
      // The later start leaves room for 12 figures before the end of the page instead of 16; slots
      // beyond that count as 0.
      const uint32_t from = shifted ? 504 : 496;
      for (uint32_t j = 0; j < units; ++j)
        table.entry[ce][j].reported = static_cast<uint16_t>(figureAt(page, kPage, from + 2 * j));
      break;
    }
  }

  uint32_t total = 0, initial = 0, grown = 0, totalBlocks = 0;
  // Fills only the bad field of the entries, so the reported figures read above survive. It also
  // scans the flash again, this time for every slot mark.
  if (const int r = GetBadBlockSummary(c, &total, &initial, &grown, &table, &totalBlocks))
    return r == kGeometry ? kGeometry : kFailed;

  // Example: y = 1024 and cs = 1000 give d = 24. A slot with v = 40, 10 bad blocks and 30 reported
  // gets 40 - (10 - (30 - 24)) = 36.
  const int64_t d = int64_t(y) - cs;
  for (uint32_t ce = 0; ce < ces; ++ce)
    for (uint32_t j = 0; j < units; ++j) {
      SlotEntry& e = table.entry[ce][j];
      // The slot figures follow the DI page's first word, CE after CE, and are little-endian,
      // unlike those of the bad table.
      const uint32_t v = figureAt(di, kPage, 2 + 2 * (uint64_t(ce) * units + j), false);
      int64_t value;
      if (e.reported != 0 || options.direct)
        value = int64_t(v) - (int64_t(e.bad) - (int64_t(e.reported) - d));
      else
        value = int64_t(cs) - int64_t(total) > 0 ? v : 0;
      e.spare = static_cast<uint16_t>(value);
      bad[ce][j] = e.bad;
      spare[ce][j] = e.spare;
    }
  *cesOut = ces;
  *unitsOut = units;
  if (totalBadOut) *totalBadOut = total;
  if (initialOut) *initialOut = initial;
  if (grownOut) *grownOut = grown;
  if (totalBlocksOut) *totalBlocksOut = totalBlocks;
  if (copy) std::memcpy(copy, &table, sizeof table);
  return kOk;
}

using Summary = int (*)(CSCSICommander&, uint32_t*, uint32_t*, uint32_t*, SlotTable*, uint32_t*);

// The summary passed in decides which table format is read; this function only checks the
// dimensions and copies. The table is zeroed first, so a field the summary does not fill reads as
// 0. Nothing is written to the caller before both reads have succeeded.
int tableMap(CSCSICommander& c, Summary summary, SlotMap bad, SlotMap spare, uint32_t* cesOut, uint32_t* slotsOut,
             uint32_t* totalBadOut, uint32_t* initialOut, uint32_t* grownOut, SlotTable* copy,
             uint32_t* totalBlocksOut) {
  if (!bad || !spare || !cesOut || !slotsOut) return kNoRoom;
  SlotTable table;
  std::memset(&table, 0, sizeof table);
  uint32_t total = 0, initial = 0, grown = 0, totalBlocks = 0;
  if (const int r = summary(c, &total, &initial, &grown, &table, &totalBlocks))
    return r == kGeometry ? kGeometry : kFailed;
  uint8_t flash[kFlashInfo] = {};
  if (readFlashInfo(c, flash)) return kFailed;
  const uint32_t ces = flash[85], slots = flash[84];
  // Both counts are single bytes from the device and index fixed-size maps, so they are checked
  // before the loops.
  if (ces > kHealthMaxCes || slots > kHealthMaxSlots) return kGeometry;
  for (uint32_t ce = 0; ce < ces; ++ce)
    for (uint32_t j = 0; j < slots; ++j) {
      bad[ce][j] = table.entry[ce][j].bad;
      spare[ce][j] = table.entry[ce][j].spare;
    }
  *cesOut = ces;
  *slotsOut = slots;
  if (totalBadOut) *totalBadOut = total;
  if (initialOut) *initialOut = initial;
  if (grownOut) *grownOut = grown;
  if (totalBlocksOut) *totalBlocksOut = totalBlocks;
  if (copy) std::memcpy(copy, &table, sizeof table);
  return kOk;
}

}  // namespace

// The low half of byte 396 picks p, q and r by membership; a value may be in several sets. For
// example 8 sets all three, 3 only p, and 5 none. The c flag comes from byte 412 alone.
FlashFlags FlashFlagsOf(const uint8_t* defaultPage) {
  const uint32_t t = defaultPage[396] & 0x0F;
  const auto in = [t](std::initializer_list<uint32_t> set) {
    return std::find(set.begin(), set.end(), t) != set.end();
  };
  FlashFlags f;
  f.p = in({3, 4, 7, 8, 10, 13});
  f.q = in({1, 4, 8, 9, 10, 11, 12, 13});
  f.r = in({6, 7, 8, 11, 12, 13});
  f.c = defaultPage[412] == 1;
  return f;
}

// The high half of byte 396 selects the stride and the p flag doubles it: 0x53 gives 8 for the 5,
// and the 3 sets p, so the result is 16. A value outside the list gives 0.
uint32_t ScanStride(const uint8_t* defaultPage) {
  const uint32_t u = defaultPage[396] >> 4;
  uint32_t s = (u == 2 || u == 3) ? 4 : (u == 5 || u == 6) ? 8 : (u == 7 || u == 8) ? 16 : (u == 9 || u == 10) ? 32 : 0;
  if (FlashFlagsOf(defaultPage).p) s *= 2;
  return s;
}

// Never doubled, and it knows fewer values than ScanStride: 8 and 10 give 0 here. badBlockMap
// turns a 0 into a geometry error before it searches.
uint32_t TableStride(const uint8_t* defaultPage) {
  const uint32_t u = defaultPage[396] >> 4;
  return (u == 2 || u == 3) ? 4 : (u == 5 || u == 6) ? 8 : u == 7 ? 16 : u == 9 ? 32 : 0;
}

int GetUserBlockCount(CSCSICommander& c, uint32_t* count) {
  if (!count) return kNoRoom;
  UnitGeometry g;
  if (const int r = unitGeometry(c, g)) return r;
  *count = g.units * g.blocksPerUnit;
  return kOk;
}

int GetEraseCountsFromWePages(CSCSICommander& c, uint32_t* table, uint32_t capacity) {
  if (!table) return kNoRoom;
  UnitGeometry g;
  if (const int r = unitGeometry(c, g)) return r;
  if (capacity < uint64_t(g.units) * g.blocksPerUnit) return kNoRoom;
  const uint32_t n = chipOf(g.defaultPage) == 0x9517 ? le16(&g.rd[21]) : g.blocksPerUnit;
  // For this chip n comes from another field than the block count checked above, so the room has
  // to be tested again for the number actually written.
  if (uint64_t(g.units) * n > capacity) return kNoRoom;
  // Rounds to whole WE pages with at least one, so the 8192-byte read below fits. Example: n =
  // 5000 needs 10000 bytes and gets 16384; n = 4096 gets two pages as well.
  std::vector<uint8_t> buffer((size_t(2) * n / kWePage + 1) * kWePage);
  uint32_t* out = table;
  for (uint32_t unit = 0; unit < g.units; ++unit) {
    std::fill(buffer.begin(), buffer.end(), 0);
    // A failure here leaves the counts of the units before it in the caller's table.
    if (c.ReadWePage(static_cast<uint8_t>(unit), buffer.data(), kWePage)) return kFailed;
    // One WE page holds 4096 counts; the rest of the buffer stays zero.
    for (uint32_t i = 0; i < n; ++i) *out++ = be16(&buffer[2 * size_t(i)]);
  }
  return kOk;
}

// The same word serves the erase-count readers as the number of blocks, and so as the capacity a
// caller must provide.
int GetHealthPageWord(CSCSICommander& c, uint32_t* value) {
  if (!value) return kNoRoom;
  uint8_t flash[kFlashInfo] = {};
  if (readFlashInfo(c, flash)) return kFailed;
  *value = be32(&flash[64]);
  return kOk;
}

// Reads a header page, then the table pages it announces, then the spare tables. Blocks in none of
// them come out as 0xFFFF. The caller's table is filled only at the end, so a failed read leaves
// it unchanged.
int GetEraseCountTable06_85(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entriesOut,
                            uint32_t* sumOut) {
  if (!table || !entriesOut || !sumOut) return kNoRoom;
  uint8_t def[kPage] = {}, flash[kFlashInfo] = {}, page[512] = {};
  if (readDefault(c, def)) return kFailed;
  const bool skip2 = (def[150] & 0xF0) == 0x50;
  if (readFlashInfo(c, flash)) return kFailed;
  const uint32_t n = be32(&flash[64]);
  const uint32_t repeat = flash[84];
  // Checked before the allocation, so the caller's capacity also bounds the memory that the
  // device's number can ask for.
  if (capacity < n) return kNoRoom;
  std::vector<uint16_t> cells(n, 0xFFFF);
  uint32_t entries = 0, sum = 0;
  // Entries and sum grow once per repeat although one cell is written: a count of 100 with repeat
  // 2 adds 2 entries and 200 to the sum. A repeat of 0 leaves the cell at 0xFFFF. A block listed
  // twice keeps its last count but is counted both times.
  const auto store = [&](uint32_t block, uint32_t count) {
    for (uint32_t k = 0; k < repeat; ++k) {
      cells[block] = static_cast<uint16_t>(count);
      ++entries;
      sum += count;
    }
  };
  if (c.ReadEraseCount(page, 0xFFFF, 0xFE)) return kFailed;
  const uint32_t pages = be16(&page[2]);
  const uint32_t last = page[7];
  for (uint32_t p = 0; p < pages; ++p) {
    if (c.ReadEraseCount(page, static_cast<uint16_t>(p), 0)) return kFailed;
    // Only the last page may be partly filled. The limit of 64 keeps the reads inside the page:
    // slot 63 has its count at 258 + 252 = 510, the last two bytes.
    const uint32_t slots = p + 1 == pages ? std::min<uint32_t>(last, 64) : 64;
    for (uint32_t i = 0; i < slots; ++i) {
      const uint32_t block = be16(&page[4 * i + 2]), count = be16(&page[258 + 4 * i]);
      if (block >= n || count == 0xFFFF) continue;
      store(block, count);
    }
  }
  // A block number of 0xFFFF ends the list, whereas one merely out of range is passed over. Only
  // table 1 drops counts of 0xFFFF; in the others they enter the entries and the sum. Returns
  // false when the read fails.
  const auto spareTable = [&](uint8_t k, bool skipFull) {
    if (c.ReadEraseCount(page, 0xFFFF, k)) return false;
    for (uint32_t i = 0; i < 64; ++i) {
      const uint32_t block = be16(&page[4 * i + 2]), count = be16(&page[258 + 4 * i]);
      if (block == 0xFFFF) break;
      if (block >= n || (skipFull && count == 0xFFFF)) continue;
      store(block, count);
    }
    return true;
  };
  if (!spareTable(1, true)) return kFailed;
  // Table 2 is left out when the high half of byte 150 is 5; the other spare tables are read in
  // either case.
  if (!skip2 && !spareTable(2, false)) return kFailed;
  if (!spareTable(3, false) || !spareTable(4, false)) return kFailed;
  for (uint32_t i = 0; i < n; ++i) table[i] = cells[i];
  *entriesOut = entries;
  *sumOut = sum;
  return kOk;
}

namespace {

// The little-endian set: the table pages, then spare tables 1 to `spareTables`.
int eraseCountTableLe(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entriesOut,
                      uint8_t spareTables) {
  // Differs from the big-endian reader in more than byte order: the block starts at byte 0 of a
  // slot and its count 256 bytes further on, each listed block counts once with no repeat, and a
  // count of 0xFFFF is stored like any other.
  if (!table || !entriesOut) return kNoRoom;
  uint8_t flash[kFlashInfo] = {}, page[512] = {};
  if (readFlashInfo(c, flash)) return kFailed;
  const uint32_t n = be32(&flash[64]);
  if (capacity < n) return kNoRoom;
  std::vector<uint16_t> cells(n, 0xFFFF);
  uint32_t entries = 0;
  if (c.ReadEraseCount(page, 0xFFFF, 0xFE)) return kFailed;
  const uint32_t pages = le16(&page[0]);
  const uint32_t last = page[4];
  for (uint32_t p = 0; p < pages; ++p) {
    if (c.ReadEraseCount(page, static_cast<uint16_t>(p), 0)) return kFailed;
    const uint32_t slots = p + 1 == pages ? std::min<uint32_t>(last, 64) : 64;
    for (uint32_t i = 0; i < slots; ++i) {
      const uint32_t block = le16(&page[4 * i]);
      if (block >= n) continue;
      cells[block] = static_cast<uint16_t>(le16(&page[256 + 4 * i]));
      ++entries;
    }
  }
  // Read after the table pages, so for a block listed in both, the spare table's count replaces
  // the earlier one, and a higher table replaces a lower.
  for (uint8_t k = 1; k <= spareTables; ++k) {
    if (c.ReadEraseCount(page, 0xFFFF, k)) return kFailed;
    for (uint32_t i = 0; i < 64; ++i) {
      const uint32_t block = le16(&page[4 * i]);
      if (block == 0xFFFF) break;
      if (block >= n) continue;
      cells[block] = static_cast<uint16_t>(le16(&page[256 + 4 * i]));
      ++entries;
    }
  }
  for (uint32_t i = 0; i < n; ++i) table[i] = cells[i];
  *entriesOut = entries;
  return kOk;
}

}  // namespace

int GetEraseCountTable06_85B(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entriesOut) {
  return eraseCountTableLe(c, table, capacity, entriesOut, 6);
}

// With no spare tables, a block that only they list stays at 0xFFFF and is not in the entries.
int GetEraseCountTablePages06_85B(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entriesOut) {
  return eraseCountTableLe(c, table, capacity, entriesOut, 0);
}

// Divides the DI page's total by the CE count, as badBlockMap does for its slots, but applies no
// upper limit to the results.
int GetDieGeometry(CSCSICommander& c, uint32_t* ces, uint32_t* unitsPerCe) {
  if (!ces || !unitsPerCe) return kNoRoom;
  uint8_t rd[kPage] = {}, di[kPage] = {};
  if (readRd(c, rd) || c.ReadDiPage(di)) return kFailed;
  if (rd[35] == 0) return kGeometry;
  *ces = rd[35];
  *unitsPerCe = le16(&di[0]) / rd[35];
  return kOk;
}

// Counts bad blocks by reading one mark page per slot of every block, which costs y * m reads for
// each CE. Totals count marked slots, so one block can add up to m. Of the table, only the bad
// field is written, and it may be filled for earlier CEs when a read fails.
int GetBadBlockSummary(CSCSICommander& c, uint32_t* total, uint32_t* initialOut, uint32_t* grownOut, SlotTable* table,
                       uint32_t* totalBlocks) {
  if (!total || !initialOut || !grownOut) return kNoRoom;
  uint8_t def[kPage] = {}, rd[kPage] = {}, page[kPage] = {};
  if (readDefault(c, def)) return kFailed;
  if (def[397] == 11) return kGeometry;
  if (readRd(c, rd)) return kFailed;
  const FlashFlags f = FlashFlagsOf(def);
  const uint32_t ces = rd[35];
  if (ces == 0 || ces > kHealthMaxCes) return kGeometry;
  const uint32_t x =
      static_cast<uint8_t>(((uint32_t(rd[1]) * def[173]) >> ((f.p ? 1 : 0) + (f.q ? 1 : 0) + (f.c ? 1 : 0))) / ces);
  const uint32_t y = x * le16(&rd[6]);
  const uint32_t m = 1u << ((f.r ? 1 : 0) + (f.p ? 1 : 0) + (f.q ? 1 : 0) + (f.c ? 1 : 0));
  // Eight slot marks are all a block has room for.
  if (m > 8) return kGeometry;
  if (totalBlocks) *totalBlocks = y * ces;
  const uint32_t s = ScanStride(def);
  const auto& order = slotReadOrder(m);
  uint32_t initial = 0, grown = 0;
  for (uint32_t ce = 0; ce < ces; ++ce) {
    uint32_t perSlot[8] = {};
    for (uint32_t b = 0; b < y; ++b) {
      uint8_t marks[8];
      // 0xFF means unmarked, so a slot whose page carries no mark needs no further handling.
      std::memset(marks, 0xFF, sizeof marks);
      for (uint32_t k : order) {
        // With the p flag two slots share a stride and lie on neighbouring pages: s = 16 and k = 5
        // give 2 * 16 + 1 = 33. Without it, s = 8 and k = 5 give 40.
        const uint32_t pg = f.p ? (k / 2) * s + (k % 2) : k * s;
        if (readRaw(c, ce * x, b, pg, page)) return kFailed;
        if (page[517] != 0xFF) marks[k] = page[517];
      }
      for (uint32_t k = 0; k < m; ++k) {
        // A mark of 0 counts as initial; any other value except 0xFF counts as grown.
        if (marks[k] == 0xFF) continue;
        (marks[k] == 0 ? initial : grown) += 1;
        ++perSlot[k];
      }
    }
    if (table)
      for (uint32_t k = 0; k < m; ++k) table->entry[ce][k].bad = perSlot[k];
  }
  *initialOut = initial;
  *grownOut = grown;
  *total = initial + grown;
  return kOk;
}

int GetBadBlockMap(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* unitsPerCe,
                   uint32_t* totalBad, uint32_t* initial, uint32_t* grown, SlotTable* copy, uint32_t* totalBlocks) {
  return badBlockMap(c, bad, spare, ces, unitsPerCe, totalBad, initial, grown, copy, totalBlocks, MapOptions{});
}

// Drops the totals and asks for the direct rules: no early end to the block scan, and one spare
// formula for every slot whether or not a figure was reported.
int GetBadBlockMapDirect(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* unitsPerCe) {
  MapOptions o;
  o.direct = true;
  return badBlockMap(c, bad, spare, ces, unitsPerCe, nullptr, nullptr, nullptr, nullptr, nullptr, o);
}

int GetBadBlockSummary06_95(CSCSICommander& c, uint32_t* total, uint32_t* initialOut, uint32_t* grownOut,
                            SlotTable* table, uint32_t* totalBlocks) {
  if (!total || !initialOut || !grownOut) return kNoRoom;
  std::vector<uint8_t> t(kTable);
  uint8_t flash[kFlashInfo] = {};
  if (c.ReadTable95Block(t.data()) || readFlashInfo(c, flash)) return kFailed;
  const uint32_t a = flash[84], b = flash[85];
  uint32_t initial = 0, grown = 0;
  // Records are 3 bytes long: a little-endian number, whose value 0xFFFF ends the list, and a byte
  // whose top bit marks a grown block.
  for (size_t i = 0; i + 3 <= t.size() && le16(&t[i]) != 0xFFFF; i += 3) (t[i + 2] & 0x80 ? grown : initial) += 1;
  uint32_t blocks = 0;
  // For other values of byte 58 the table is left alone and the block total is reported as 0.
  if (flash[58] == 1) {
    if (b == 0) return kGeometry;
    if (b > kHealthMaxCes || a > kHealthMaxSlots) return kGeometry;
    // The word is a total for all CEs, and each CE's share comes off every slot figure: 64 over 2
    // CEs is 32, so a figure of 50 leaves 18 spare.
    const uint32_t reserve = be32(&flash[88]) / b;
    for (uint32_t ce = 0; ce < b; ++ce)
      for (uint32_t j = 0; j < a; ++j) {
        const uint64_t at = 256 + 2 * (uint64_t(ce) * a + j);
        // A figure past the page ends this CE's list, as a zero figure does.
        if (at + 2 > kFlashInfo) break;
        const uint32_t v = be16(&flash[at]);
        // Leaves only this CE's loop; the next CE starts at its own place. With a = 16, the figure
        // of CE 1 and slot 3 is at 256 + 2 * 19 = 294.
        if (v == 0) break;
        if (table) table->entry[ce][j].spare = static_cast<uint16_t>(v - reserve);
      }
    blocks = a * be32(&flash[68]);
  }
  if (totalBlocks) *totalBlocks = blocks;
  *initialOut = initial;
  *grownOut = grown;
  *total = initial + grown;
  return kOk;
}

int GetBadBlockTotals06_95(CSCSICommander& c, uint32_t* total, uint32_t* initialOut, uint32_t* grownOut,
                           int32_t* minimumSpare) {
  if (!total || !initialOut || !grownOut) return kNoRoom;
  std::vector<uint8_t> t(kTable);
  if (c.ReadTable95Block(t.data())) return kFailed;
  // Seeded from the last word of the first record, which starts at 16, so the minimum begins with
  // a real figure. It is compared as signed, so 0xFFFFFFFF counts as -1.
  int32_t minimum = static_cast<int32_t>(be32(&t[28]));
  uint32_t initial = 0, grown = 0;
  const auto allFF = [&](size_t at) { return std::all_of(&t[at], &t[at] + 16, [](uint8_t v) { return v == 0xFF; }); };
  for (size_t k = 16; k + 16 <= t.size(); k += 16) {
    initial += be32(&t[k + 4]);
    grown += be32(&t[k + 8]);
    minimum = std::min(minimum, static_cast<int32_t>(be32(&t[k + 12])));
    // The end test looks at the following record, so the first one is counted whatever it holds.
    // The size check comes first and keeps allFF from reading past the table.
    if (k + 32 > t.size() || allFF(k + 16)) break;
  }
  *initialOut = initial;
  *grownOut = grown;
  *total = initial + grown;
  if (minimumSpare) *minimumSpare = minimum;
  return kOk;
}

int GetBadBlockSummary06_95FA(CSCSICommander& c, uint32_t* totalOut, uint32_t* initialOut, uint32_t* grownOut,
                              SlotTable* table, uint32_t* totalBlocks) {
  if (!totalOut || !initialOut || !grownOut) return kNoRoom;
  std::vector<uint8_t> t(kTable);
  if (c.ReadBadBlockTable(t.data(), kTable, 0)) return kFailed;
  uint32_t total = 0, grown = 0;
  // The list fills the second half of the table. Here the grown bit is the top bit of the record's
  // first byte, not of its third.
  for (size_t i = 8192; i + 3 <= t.size() && be16(&t[i]) != 0xFFFF; i += 3) {
    ++total;
    if (t[i] & 0x80) ++grown;
  }
  uint8_t flash[kFlashInfo] = {};
  if (readFlashInfo(c, flash)) return kFailed;
  const uint32_t a = flash[84], b = flash[85];
  // Eight CE areas of 64 slot records fill the 8192 bytes before the list.
  if (b > 8 || a > 64) return kGeometry;
  if (totalBlocks) *totalBlocks = a * be32(&flash[64]);
  for (uint32_t ce = 0; ce < b; ++ce)
    for (uint32_t j = 0; j < a; ++j) {
      // Each CE has 1024 bytes, that is 64 slots of 16 bytes, whatever number of slots is in use.
      const uint8_t* r = &t[1024 * size_t(ce) + 16 * j];
      const uint32_t badCount = be16(&r[0]), base = be16(&r[2]), limit = be16(&r[6]), fallback = be16(&r[8]),
                     top = be16(&r[10]);
      // Example: top 1023, base 1000 and 4 bad blocks leave 1023 - 1000 - 4 + 1 = 20. A top of 0
      // or 0xFFFF uses the fallback figure instead. Either result becomes 0 when it exceeds the
      // limit, so a limit of 15 turns the 20 into 0.
      uint16_t spare = static_cast<uint16_t>(top - base - badCount + 1);
      if (top == 0 || top == 0xFFFF) spare = static_cast<uint16_t>(fallback);
      if (limit < spare) spare = 0;
      if (table) {
        table->entry[ce][j].bad = badCount;
        table->entry[ce][j].spare = spare;
      }
    }
  *totalOut = total;
  *grownOut = grown;
  *initialOut = total - grown;
  return kOk;
}

// The summary used here fills only the spare field, so the bad map comes out as zeros; the
// bad-block figures are in the totals.
int GetBadBlockMap06_95(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* slots,
                        uint32_t* totalBad, uint32_t* initial, uint32_t* grown, SlotTable* copy,
                        uint32_t* totalBlocks) {
  return tableMap(c, GetBadBlockSummary06_95, bad, spare, ces, slots, totalBad, initial, grown, copy, totalBlocks);
}

int GetBadBlockMap06_95FA(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* slots,
                          uint32_t* totalBad, uint32_t* initial, uint32_t* grown, SlotTable* copy,
                          uint32_t* totalBlocks) {
  return tableMap(c, GetBadBlockSummary06_95FA, bad, spare, ces, slots, totalBad, initial, grown, copy, totalBlocks);
}

// Hands out the device's bytes unchecked against the map limits, so a caller that indexes with
// them has to bound them itself.
int GetSpareCounts(CSCSICommander& c, uint32_t* ces, uint32_t* slots) {
  if (!ces || !slots) return kNoRoom;
  uint8_t flash[kFlashInfo] = {};
  if (readFlashInfo(c, flash)) return kFailed;
  *ces = flash[85];
  *slots = flash[84];
  return kOk;
}

int GetHealthWordAndSpare(CSCSICommander& c, uint32_t* blockCount, uint32_t* slots) {
  if (!blockCount || !slots) return kNoRoom;
  uint8_t flash[kFlashInfo] = {};
  if (readFlashInfo(c, flash)) return kFailed;
  *blockCount = be32(&flash[64]);
  *slots = flash[84];
  return kOk;
}

// The body must hold at least 31 bytes, as the second attribute ends at byte 30. Bytes 15 to 30
// are written only for attributes that are present, so a caller wanting 0 for a missing one has to
// clear the body first.
int GetSMARTAttributesExtended(CSCSICommander& c, uint8_t* body) {
  if (!body) return kNoRoom;
  uint8_t page[512] = {};
  if (c.ReadExtendedHealth(page, sizeof page)) return kFailed;
  // The page's fields are little-endian like the body's.
  std::memcpy(&body[0], &page[79], 4);
  body[4] = page[91] == 2 ? 1 : 0;
  std::memcpy(&body[5], &page[151], 2);
  std::memcpy(&body[7], &page[175], 2);
  std::memcpy(&body[9], &page[175], 2);
  std::memcpy(&body[11], &page[235], 4);
  // The 42 entries of 12 bytes start at 2; the last one's value ends at byte 504, inside the page.
  // If an id occurs twice, the later entry wins.
  for (uint32_t i = 0; i < 42; ++i) {
    const uint8_t id = page[2 + 12 * i];
    uint8_t* to = id == 0xF1 ? &body[15] : id == 0xE9 ? &body[23] : nullptr;
    if (!to) continue;
    std::memcpy(to, &page[7 + 12 * i], 6);
    // Widens the 6-byte little-endian value to 8 bytes.
    to[6] = to[7] = 0;
  }
  return kOk;
}

// Counts back from the end: count 128 and offset 3 give 124. With pairs each index covers two
// pages, so type 2 gives 249 with typeSet and 248 without. The offset must be below the count, or
// the unsigned subtraction wraps.
uint32_t PageIndexInBlock(uint32_t count, uint32_t offset, uint32_t type, bool pairs, bool typeSet) {
  uint32_t r = count - 1 - offset;
  if (pairs) {
    const bool odd = typeSet ? (type == 2 || type == 3 || type == 6 || type == 7) : (type % 2 == 1);
    r = r * 2 + (odd ? 1 : 0);
  }
  return r;
}
