// The bad-block and erase-count table records. The device's counts are compared with the room of
// the caller's records and with the replies read before anything is written: a record, area or
// position past either is refused with 99 (or, for a single list entry or slot, not stored).
#include "features/HealthTables.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "features/OlderHealth.h"
#include "platform/win32.h"
#include "transport/CommandBytes.h"

namespace {

constexpr uint32_t kPage = 528;
constexpr uint32_t kFlashInfo = 512;
constexpr int kDispatchRead = 1, kFailed = 3, kNo = kTableUnsupported;
constexpr uint32_t kMaxRecords = UDV_BAD_TABLE_MAX_RECORDS;

// Replies mix byte orders, so each field needs the helper that fits it: the bytes 12 34 are 0x1234
// through be16 and 0x3412 through le16.
uint32_t be16(const uint8_t* p) {
  return (uint32_t(p[0]) << 8) | p[1];
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le16(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8);
}
uint32_t chipOf(const uint8_t* def) {
  return be16(&def[382]);
}
bool oneOf(uint32_t v, std::initializer_list<uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
int readFlashInfo(CSCSICommander& c, uint8_t* out) {
  return c.ReadFlashId(0, out);
}

// Derives s0, the slots per group, and r0, the records, with whole divisions: k 16, q 2, g 2, u 2
// and c 1 give s0 = 16 / 2 / 2 = 4 and r0 = 4 / 1 = 4, or 8 under layout 2, where each group has
// records of its own. r0 is 0 when q x u is below c.
TableGeometry geometryOf(const uint8_t* flash, const uint8_t* rd) {
  TableGeometry g;
  g.u = flash[85];
  g.k = flash[84];
  g.q = flash[31];
  g.g = flash[92];
  g.layout = flash[59];
  g.n = be32(&flash[64]);
  g.c = rd[261];
  if (g.q && g.g) g.s0 = g.k / g.q / g.g;
  if (g.c) g.r0 = (g.q * g.u) / g.c * (g.layout == 2 ? g.g : 1);
  return g;
}
// Passes only when every divisor of TablePositionOf but r0 is nonzero. s0 is tested after q and g
// because geometryOf computes it only when both are set. Builders that rely on r0 test it
// separately.
bool usable(const TableGeometry& g) {
  return g.u && g.k && g.q && g.g && g.c && g.s0 && g.k / g.g;
}

// The entry of position (r, c, g, s) in the caller's records, or null past their room.
UDV_BadTableEntry* entryAt(UDV_SMARTBadTable* records, uint64_t r, uint64_t ce, uint64_t g, int64_t s) {
  // Positions often come straight from the drive, so callers must expect null. CE 3, group 1, slot
  // 2 is entry 8 x 3 + 6 = 30; slot 4 of group 0 is the same entry as slot 0 of group 1.
  if (r >= kMaxRecords || ce >= 4 || g >= 2 || s < 0) return nullptr;
  const uint64_t flat = 4 * g + uint64_t(s);  // with one group the slots of a CE run 0-7
  if (flat >= 8) return nullptr;
  return &records[r].entry[8 * ce + flat];
}

// The header's counts fit the records: records, CEs, and groups x slots per CE.
bool fitsRoom(uint64_t records, uint64_t ces, uint64_t groups, uint64_t slots) {
  // Once this passes, entryAt gives an entry for every position below the four counts, which is
  // why the raw scan and the compact builder use its result untested. Two groups may have 4 slots
  // each, one group 8.
  return records <= kMaxRecords && ces <= 4 && groups <= 2 && groups * slots <= 8;
}

// Clears just the positions inside the counts; the caller's other entries keep what they held. The
// builders add to `initial` and `grown`, so this must run before any counting.
void zeroPositions(UDV_SMARTBadTable* records, uint32_t r0, uint32_t ces, uint32_t groups, uint32_t slots) {
  for (uint32_t r = 0; r < r0; ++r)
    for (uint32_t ce = 0; ce < ces; ++ce)
      for (uint32_t g = 0; g < groups; ++g)
        for (uint32_t s = 0; s < slots; ++s)
          if (UDV_BadTableEntry* e = entryAt(records, r, ce, g, s)) std::memset(e, 0, sizeof *e);
}

// The header lives in record 0 alone, even when the table spans several records, and a later
// failure does not take it back: it means something only when the builder returned 0.
void setHeader(UDV_SMARTBadTable* records, uint32_t slots, uint32_t ces, uint32_t count, uint32_t groups,
               uint32_t total, uint8_t layout) {
  records[0].slotsPerGroup = slots;
  records[0].ceCount = ces;
  records[0].recordCount = count;
  records[0].groupCount = groups;
  records[0].totalBlocks = total;
  records[0].layout = layout;
}

// The casts drop high bits silently, so page 65536 would read page 0. Callers keep the page within
// 16 bits themselves. Any failure of the commander becomes 3.
int readRaw(CSCSICommander& c, uint32_t unit, uint32_t block, uint32_t page, uint8_t* out) {
  return c.ReadFlashPage(static_cast<uint8_t>(unit), static_cast<uint16_t>(block), static_cast<uint16_t>(page), out, 1)
             ? kFailed
             : 0;
}

}  // namespace

// Turns block b and slot number p into record, CE, group and slot. With u 2, c 1, k 16, q 2, g 2
// and s0 4, block 5 and p 13 give unit 1, CE 0, group 1, r = (6 + 1 x 8) / 4 = 3 and s = (13 - 8)
// / 2 = 2. Masking p for the group needs g to be a power of two. `out` is complete only when true
// is returned.
bool TablePositionOf(const TableGeometry& geo, uint32_t b, uint32_t p, bool alternative, TablePosition& out,
                     const uint32_t* alternativeUnit) {
  if (!usable(geo)) return false;
  const uint32_t bu = b % geo.u;
  out.ce = bu % geo.c;
  out.g = p & (geo.g - 1);
  uint32_t r = (p / geo.g + (bu / geo.c) * (geo.k / geo.g)) / geo.s0;
  if (geo.c > geo.u) {
    if (geo.r0 == 0) return false;
    r %= geo.r0;
  }
  // The alternative numbering gives neighbouring units to one CE: with 4 units on 2 CEs, unit 1 is
  // on CE 0 here but on CE 1 by the plain rule. With more CEs than units, a unit's slots are split
  // instead: 1 unit, 2 CEs and k 16 put p 12 on CE 12 / 8 = 1. `alternativeUnit` replaces b % u
  // for the CE only.
  if (alternative) {
    const uint32_t unit = alternativeUnit ? *alternativeUnit : bu;
    if (geo.u >= geo.c) {
      out.ce = unit / (geo.u / geo.c);
    } else {
      const uint32_t per = geo.k / (geo.c / geo.u);
      if (per == 0) return false;
      out.ce = unit * (geo.c / geo.u) + p / per;
    }
  }
  // Layout 2 gives each group its own record. With g 2 and s0 4, p 13 of unit 0 has r 1, which
  // becomes 1 x 2 + 1 = 3, and s = (13 - 8) / 2 = 2. The signed arithmetic lets s go below 0,
  // which entryAt refuses.
  if (geo.layout == 2) {
    r = r * geo.g + (p & (geo.g - 1));
    out.s = (int64_t(p) - int64_t(geo.g) * geo.s0 * (r / 2)) / int64_t(geo.g);
  } else {
    out.s = (int64_t(p) - int64_t(geo.g) * geo.s0 * (r % geo.q)) / int64_t(geo.g);
  }
  out.r = r;
  return true;
}

// --- bad tables ---

int GetSMARTBadTable(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records) {
  // Chooses the builder from byte 0 of the RD page, the chip number and byte 150 of the default
  // page. The order of the tests matters, since a chip caught early never reaches the later ones.
  uint8_t rd[kPage] = {}, def[kPage] = {};
  if (c.ReadInfoPage("RD", rd) || c.ReadInfoPage(nullptr, def)) return kDispatchRead;
  if ((def[150] & 0xF0) == 0x30) return kNo;
  const uint32_t chip = chipOf(def);
  if (rd[0] != 0xB5) {
    if (oneOf(chip, {0x9489, 0x9394, 0x9471, 0x9473, 0x9477, 0x9483, 0x9487, 0x9493, 0x9495, 0x9513, 0x9517, 0x9521,
                     0x9418, 0x9503, 0x9497}))
      return BuildBadTableRawScan(c, drive, records);
    return kNo;
  }
  const uint8_t code = def[150];
  if (chip == 0x9445) return kNo;
  if (chip == 0x9509) return BuildBadTableEntryList(c, drive, records);
  // The compact, long and records builders' codes reach the caller too: a failed read must not
  // hand over a table that looks complete.
  if (chip == 0x9519 && code == 0x16) return BuildBadTableCompact(c, drive, records);
  if (chip == 0x9519 && code == 0x12) return BuildBadTableLong(c, drive, records);
  if (oneOf(chip, {0x9523, 0x9427, 0x9436}) || (chip == 0x9519 && (code == 0x56 || code == 0x5D)))
    return BuildBadTableRecords(c, drive, records);
  // The fallback for every remaining chip with 0xB5 in the RD page, among them 0x9519 with a code
  // other than the four handled above. A chip whose table has another form needs its own test
  // before this line.
  return BuildBadTableSlotList(c, drive, records);
}

// Counts the bad blocks by reading the flash itself: one tag page for each block, then one page
// for each of its m slots, whose byte 517 is the mark. The scan also notes where the "BT" block
// lies. Its reported counts and the DI page then give each unit's spare blocks, so the scan has to
// finish before the second half starts.
int BuildBadTableRawScan(CSCSICommander& c, uint8_t, UDV_SMARTBadTable* records) {
  uint8_t rd[kPage] = {}, def[kPage] = {}, flash[kFlashInfo] = {}, page[kPage] = {}, di[kPage] = {};
  if (c.ReadInfoPage("RD", rd) || c.ReadInfoPage(nullptr, def)) return kDispatchRead;
  if (readFlashInfo(c, flash)) return kFailed;
  const FlashFlags f = FlashFlagsOf(def);
  const uint32_t ces = rd[35];
  const uint32_t blocksPerUnit = le16(&rd[6]);
  if (ces == 0 || blocksPerUnit == 0) return kNo;
  // x is the units behind one CE, y the blocks of one CE and m the slots. With rd[1] 2, def[173]
  // 4, only the flags r and p set, 2 CEs and 2048 blocks per unit, x = (8 >> 1) / 2 = 2, y = 4096
  // and m = 4. All four flags would make m 16, which fitsRoom refuses.
  const uint32_t x =
      static_cast<uint8_t>(((uint32_t(rd[1]) * def[173]) >> ((f.p ? 1 : 0) + (f.q ? 1 : 0) + (f.c ? 1 : 0))) / ces);
  const uint32_t y = x * blocksPerUnit;
  const uint32_t m = 1u << ((f.r ? 1 : 0) + (f.p ? 1 : 0) + (f.q ? 1 : 0) + (f.c ? 1 : 0));
  if (!fitsRoom(1, ces, 1, m)) return kNo;
  const uint32_t s = ScanStride(def);
  uint32_t top = le16(&rd[4]);
  if (rd[192] == 0xAA) top |= le16(&rd[193]) << 16;
  const uint32_t chip = chipOf(def);
  // Three variants change the steps below: `deep` computes the page of the BT block instead of
  // searching for it, `extended` looks at four blocks past y and takes the counts 15 pages after
  // the tagged one, and `estimateFree` ignores the reported counts and marks the spare as no
  // estimate.
  const bool deep = chip == 0x9517 && (flash[2] & 0x0C) == 8;
  const bool extended = chip == 0x9495 && oneOf(def[150], {0x50, 0x53, 0x56});
  const bool estimateFree = (chip == 0x9495 && def[148] == 1 && def[149] == 5 && def[150] == 0x10) ||
                            (chip == 0x9517 && def[148] == 1 && (def[149] == 7 || def[149] == 8) && def[150] == 0x10);

  setHeader(records, m, ces, 1, 1, y * ces, 0);
  zeroPositions(records, 1, ces, 1, m);

  // Sets only the order in which the pages are read, since each mark is filed under its own k. A
  // row must name every slot below m once, or the slot it leaves out would never be counted.
  static const uint32_t eight[] = {4, 5, 6, 7, 2, 3, 1, 0}, four[] = {2, 3, 1, 0}, two[] = {1, 0}, one[] = {0};
  const uint32_t* order = m == 8 ? eight : m == 4 ? four : m == 2 ? two : one;
  uint32_t btBlock[4] = {}, btUnit[4] = {};
  uint32_t cs = 0;
  for (uint32_t ce = 0; ce < ces; ++ce) {
    for (uint32_t b = 0; b < y + (extended ? 4 : 0); ++b) {
      if (readRaw(c, ce * x, b, 0, page)) return kFailed;
      if (page[517] == 0xFF) {
        if (page[512] == 'B' && page[513] == 'T' && page[514] == 0xFF && page[515] == 0xFF) {
          // Outside the extended variant a block number of the whole CE is split into unit and
          // block: with 2048 blocks per unit, b 5000 is block 904 of the CE's third unit. A later
          // tagged block replaces an earlier one.
          btBlock[ce] = extended ? b : b % blocksPerUnit;
          btUnit[ce] = extended ? ce * x : ce * x + b / blocksPerUnit;
        } else if (page[512] == 'C' && page[513] == 'S' && page[514] == 0 && page[515] == 0) {
          cs = be16(&page[510]);
        }
      }
      // The extra blocks of the extended variant are read for their tags alone and do not enter
      // the counts.
      if (b >= y) continue;
      uint8_t marks[8];
      std::memset(marks, 0xFF, sizeof marks);
      for (uint32_t i = 0; i < m; ++i) {
        const uint32_t k = order[i];
        // With the flag p the slots go in pairs on adjacent pages. For a stride of 256, slot 5 is
        // page 2 x 256 + 1 = 513 with it and page 1280 without it.
        const uint32_t pg = f.p ? (k / 2) * s + (k % 2) : k * s;
        if (readRaw(c, ce * x, b, pg, page)) return kFailed;
        if (page[517] != 0xFF) marks[k] = page[517];
      }
      for (uint32_t k = 0; k < m; ++k) {
        if (marks[k] == 0xFF) continue;
        UDV_BadTableEntry* e = entryAt(records, 0, ce, 0, k);
        (marks[k] == 0 ? e->initial : e->grown) += 1;
      }
    }
  }

  if (const int r = c.ReadDiPage(di)) return r;
  const uint32_t units = le16(&di[0]) / ces;
  const uint32_t s1 = f.p ? s / 2 : s;
  uint32_t reported[4][16] = {};
  for (uint32_t ce = 0; ce < ces; ++ce) {
    const uint32_t shown = std::min<uint32_t>(units, 16);
    if (deep) {
      const int64_t k = int64_t(rd[164]) * 3 + le16(&rd[21]) + 1;
      if (s1 == 0) return kNo;
      // Rounds 2 x k x units up to whole 8192s, takes the last page of that many strides, then
      // skips the other slots' strides. With k 2052, 4 units, s1 128 and m 2, 16416 rounds up to
      // 3, t = 383, and 383 + 2 x 1 x 128 = 639. A result readRaw could not address is refused.
      int64_t t = ((2 * k * units + 8191) / 8192) * s1 - 1;
      if (t < 1) return kNo;
      t = t + ((t - 1) / s1) * (m - 1) * s1;
      if (t > 0xFFFF) return kNo;
      if (readRaw(c, btUnit[ce], btBlock[ce], static_cast<uint32_t>(t), page)) return kFailed;
      if (page[512] == 'B' && page[513] == 'T')
        for (uint32_t j = 0; j < shown && 480 + 2 * j + 2 <= kPage; ++j) reported[ce][j] = be16(&page[480 + 2 * j]);
      continue;
    }
    const int64_t step = int64_t(m) * s1;
    if (step == 0) return kNo;
    const int64_t k = f.p ? 2 : 1;
    const int64_t k2 = extended ? step : k;
    // Searches from high pages to low, so the highest tagged page on this path is the one used.
    // With top 512, s1 128, m 2 and neither p nor `extended`, the pages tried are 383 and 127.
    // When none is tagged, the reported counts stay 0 and the spare below is an estimate.
    for (int64_t p = int64_t(top) + (int64_t(s1) * k - k2 - step); p > 0; p -= step) {
      if (p > 0xFFFF) continue;
      if (readRaw(c, btUnit[ce], btBlock[ce], static_cast<uint32_t>(p), page)) return kFailed;
      if (!(page[512] == 'B' && page[513] == 'T')) continue;
      uint32_t from = 496;
      if (extended) {
        if (readRaw(c, btUnit[ce], btBlock[ce], static_cast<uint32_t>(p + 15), page)) return kFailed;
        from = 504;
      }
      for (uint32_t j = 0; j < shown && from + 2 * j + 2 <= kPage; ++j) reported[ce][j] = be16(&page[from + 2 * j]);
      break;
    }
  }

  // d is the part of the y blocks that lies beyond the count in the "CS" tag page. The reported
  // bad blocks are reduced by it before they are compared with the scan's own.
  const int64_t d = int64_t(y) - cs;
  for (uint32_t ce = 0; ce < ces; ++ce)
    for (uint32_t j = 0; j < units; ++j) {
      UDV_BadTableEntry* e = entryAt(records, 0, ce, 0, j);
      if (!e) break;
      // A unit past the slots the scan counted has no bad blocks of its own: its entry was not
      // cleared with the others and still holds whatever the caller's buffer held.
      if (j >= m) std::memset(e, 0, sizeof *e);
      // The DI page holds a word with the unit total, then a word for each unit, CE by CE: with 4
      // units per CE, unit 2 of CE 1 is at 2 + 2 x 6 = 14. A unit past the page's end counts as 0.
      const uint64_t at = 2 + 2 * (uint64_t(ce) * units + j);
      const int64_t v = at + 2 <= kPage ? le16(&di[at]) : 0;
      const int64_t bad = int64_t(e->initial) + e->grown;
      const uint32_t rep = j < 16 ? reported[ce][j] : 0;
      int64_t spare;
      uint8_t estimate = 1;
      if (estimateFree) {
        spare = int64_t(cs) - bad > 0 ? v : 0;
        estimate = 0;
      } else if (rep != 0) {
        // Takes from the DI value the bad blocks found beyond those reported. With v 50, 10 bad
        // blocks, 100 reported and d 96, the spare is 50 - (10 - 4) = 44.
        spare = v - (bad - (int64_t(rep) - d));
        estimate = 0;
        // The cast catches negative results too: -3 becomes 4294967293, far above the limit, and
        // the entry falls back to 0 marked as an estimate.
        if (static_cast<uint32_t>(spare) > 61440) {
          spare = 0;
          estimate = 1;
        }
      } else {
        spare = int64_t(cs) - bad > 0 ? v : 0;
      }
      e->spare = static_cast<int32_t>(spare);
      e->estimate = estimate;
    }
  return 0;
}

// Joins two sources: a list of bad blocks, which is counted into the entries, and 16-byte slot
// records, which give the spare. Usually one reply holds the records in its first half and the
// list in its second. The reduced variants have a reply for each, so there the list starts at byte
// 0 and the records are fetched after it is counted.
int BuildBadTableSlotList(CSCSICommander& c, uint8_t, UDV_SMARTBadTable* records) {
  uint8_t def[kPage] = {}, rd[kPage] = {}, flash[kFlashInfo] = {};
  if (c.ReadInfoPage(nullptr, def) || c.ReadInfoPage("RD", rd)) return kFailed;
  const uint32_t chip = chipOf(def);
  const bool reducedA = chip == 0x9519 && (def[150] & 0xF0) == 0x50;
  const bool reducedB = chip == 0x9418 && ((def[150] == 0x5D && def[149] >= 5 && def[148] == 2) ||
                                           (def[150] == 0x31 && def[149] >= 2 && def[148] == 1));
  const bool reduced = reducedA || reducedB;
  std::vector<uint8_t> table(16384), slots;
  if (const int r = c.ReadBadBlockTable(table.data(), 16384, reduced ? 2 : 0)) return r;
  if (const int r = readFlashInfo(c, flash)) return r;
  const TableGeometry geo = geometryOf(flash, rd);
  if (!usable(geo) || geo.r0 == 0) return kNo;
  if (!fitsRoom(geo.r0, geo.c, geo.g, geo.s0)) return kNo;
  // The slot records: the first 8192 bytes of the table (the list follows), or a reply of their own.
  const uint32_t area = reducedB ? 512 : 1024;
  const size_t recordsEnd = reduced ? 16384 : 8192;
  // Keeps every slot record inside its unit's area and the last area inside the reply. With areas
  // of 1024 bytes, 8 units of 64 slots end exactly at 8192, while a ninth unit or a 65th slot is
  // refused.
  if (geo.u && (uint64_t(geo.u - 1) * area + 16ull * geo.k > recordsEnd || 16ull * geo.k > area)) return kNo;
  const bool alternative = (def[150] & 0xF0) == 0x50;
  setHeader(records, geo.s0, geo.c, geo.r0, geo.g, geo.k * geo.n, geo.layout == 2 ? 1 : 0);
  zeroPositions(records, geo.r0, geo.c, geo.g, geo.s0);
  // Each list entry is a big-endian block number, with bit 15 set for a grown bad block, and a
  // slot byte. The bytes 80 05 0D count one grown block for block 5, slot number 13. 0xFFFF ends
  // the list.
  for (size_t i = reduced ? 0 : 8192; i + 3 <= table.size(); i += 3) {
    const uint32_t v = be16(&table[i]);
    if (v == 0xFFFF) break;
    TablePosition pos;
    if (!TablePositionOf(geo, v & 0x7FFF, table[i + 2], alternative, pos)) return kNo;
    if (pos.r > 32) break;
    if (UDV_BadTableEntry* e = entryAt(records, pos.r, pos.ce, pos.g, pos.s)) (v & 0x8000 ? e->grown : e->initial) += 1;
  }
  const uint8_t* recs = table.data();
  if (reduced) {
    slots.resize(16384);
    if (const int r = c.ReadBadBlockTable(slots.data(), 16384, 1)) return r;
    recs = slots.data();
  }
  for (uint32_t ce = 0; ce < geo.u; ++ce)
    for (uint32_t j = 0; j < geo.k; ++j) {
      TablePosition pos;
      if (!TablePositionOf(geo, ce, j, alternative, pos)) return kNo;
      if (pos.r > 32) break;
      const uint8_t* r = &recs[size_t(ce) * area + 16 * j];
      const int32_t bad = static_cast<int32_t>(be16(&r[0])), base = static_cast<int32_t>(be16(&r[2]));
      const int32_t limit = static_cast<int32_t>(be16(&r[6])), fallback = static_cast<int32_t>(be16(&r[8]));
      const uint32_t top = be16(&r[10]);
      // With top 1000, base 900 and bad 10 the spare is 91. With top 905 it would be -4, so the
      // record's own fallback is taken. A spare above the limit becomes 0 and is not cut down to
      // the limit.
      int32_t spare = static_cast<int32_t>(top) - base - bad + 1;
      if (top == 0 || top > 65534 || spare < 0) spare = fallback;
      if (limit < spare || spare < 0) spare = 0;
      if (UDV_BadTableEntry* e = entryAt(records, pos.r, pos.ce, pos.g, pos.s)) e->spare = spare;
    }
  return 0;
}

// Handles a table of one record and one group whose list entries are 4 bytes, little-endian here.
// With 2 CEs the bytes 05 00 81 count a grown block on CE 5 % 2 = 1, slot 1, because bit 7 of the
// third byte means grown and the rest is the slot.
int BuildBadTableEntryList(CSCSICommander& c, uint8_t, UDV_SMARTBadTable* records) {
  uint8_t flash[kFlashInfo] = {};
  if (const int r = readFlashInfo(c, flash)) return r;
  std::vector<uint8_t> table(16384);
  if (c.ReadTable95Block(table.data())) return kFailed;
  const uint32_t ces = flash[85], slots = flash[84];
  if (ces == 0 || slots == 0) return kNo;
  if (!fitsRoom(1, ces, 1, slots)) return kNo;
  setHeader(records, slots, ces, 1, 1, 0, 0);
  zeroPositions(records, 1, ces, 1, slots);
  for (size_t i = 0; i + 4 <= table.size(); i += 4) {
    const uint32_t block = le16(&table[i]);
    if (block == 0xFFFF) break;
    const uint8_t flag = table[i + 2];
    if (UDV_BadTableEntry* e = entryAt(records, 0, block % ces, 0, flag & 0x7F))
      (flag & 0x80 ? e->grown : e->initial) += 1;
  }
  // Only a drive with this byte set gives the spare words. For the others the spares and the block
  // total stay at the 0 written above.
  if (flash[58] == 1) {
    const uint32_t reserve = be32(&flash[88]) / ces;
    for (uint32_t ce = 0; ce < ces; ++ce)
      for (uint32_t j = 0; j < slots; ++j) {
        const uint64_t at = 256 + 2 * (uint64_t(ce) * slots + j);
        if (at + 2 > kFlashInfo) break;
        const uint32_t v = be16(&flash[at]);
        // A zero word ends this CE's slots only; the next CE is still read from its own place.
        if (v == 0) break;
        if (UDV_BadTableEntry* e = entryAt(records, 0, ce, 0, j)) e->spare = static_cast<int32_t>(v - reserve);
      }
    records[0].totalBlocks = slots * be32(&flash[68]);
  }
  return 0;
}

// The reply describes its own shape in bytes 0 to 3 and has a finished record for each position,
// so nothing is counted or computed from the geometry here.
int BuildBadTableCompact(CSCSICommander& c, uint8_t, UDV_SMARTBadTable* records) {
  std::vector<uint8_t> t(5120);
  if (const int r = c.ReadTable95(t.data())) return r;
  const uint32_t rc = t[0], ces = t[1], groups = t[2], slots = t[3];
  // More than 4 slots are refused even for a single group, because the reply sets 4 records aside
  // per group and a fifth slot would read the next group's.
  if (!fitsRoom(rc, ces, groups, slots) || slots > 4) return kNo;
  // Position records lie at 1024 + 16 x (32r + 8c + 4g + s): the last must be inside the reply.
  if (rc && ces && groups && slots &&
      1024 + 16 * (32ull * (rc - 1) + 8ull * (ces - 1) + 4ull * (groups - 1) + (slots - 1)) + 16 > t.size())
    return kNo;
  setHeader(records, slots, ces, rc, groups, 0, 0);
  for (uint32_t r = 0; r < rc; ++r)
    for (uint32_t ce = 0; ce < ces; ++ce)
      for (uint32_t g = 0; g < groups; ++g)
        for (uint32_t s = 0; s < slots; ++s) {
          const uint8_t* p = &t[1024 + 16 * (32 * r + 8 * ce + 4 * g + s)];
          UDV_BadTableEntry* e = entryAt(records, r, ce, g, s);
          std::memset(e, 0, sizeof *e);
          e->initial = be16(&p[0]);
          e->grown = be16(&p[2]);
          e->spare = static_cast<int32_t>(be16(&p[6]));
          // Adds to the 0 that setHeader wrote, so the header must be set before this loop.
          records[0].totalBlocks += be16(&p[4]);
        }
  return 0;
}

// Each slot record and list entry of this reply names its own position, so TablePositionOf is not
// needed. The geometry only sizes the header and the area cleared; r0 is computed again without
// the factor of layout 2. Positions past the caller's room are dropped by entryAt.
int BuildBadTableLong(CSCSICommander& c, uint8_t, UDV_SMARTBadTable* records) {
  uint8_t flash[kFlashInfo] = {}, rd[kPage] = {};
  if (const int r = readFlashInfo(c, flash)) return r;
  if (c.ReadInfoPage("RD", rd)) return kFailed;
  TableGeometry geo = geometryOf(flash, rd);
  if (!usable(geo)) return kNo;
  geo.r0 = (geo.q * geo.u) / geo.c;
  if (!fitsRoom(geo.r0, geo.c, geo.g, geo.s0)) return kNo;
  // Eight CE areas of 64 slot records fill the 8192 bytes before the list.
  if (geo.u > 8 || geo.k > 64) return kNo;
  std::vector<uint8_t> t(32768);
  setHeader(records, geo.s0, geo.c, geo.r0, geo.g, geo.k * geo.n, 0);
  zeroPositions(records, geo.r0, geo.c, geo.g, geo.s0);
  if (const int r = c.ReadTable95Long(t.data())) return r;
  // Halves only the count shown in the header. It runs after zeroPositions, so the full number of
  // records has already been cleared.
  if (std::memcmp(&t[32764], "DIL\x01", 4) == 0) records[0].recordCount /= 2;
  for (uint32_t ce = 0; ce < geo.u; ++ce)
    for (uint32_t j = 0; j < geo.k; ++j) {
      const uint8_t* r = &t[1024 * size_t(ce) + 16 * j];
      int32_t spare = static_cast<int32_t>(be16(&r[8]));
      if (static_cast<int32_t>(be16(&r[6])) < spare) spare = 0;
      // The position bytes stand in another order than in the list below: here 12 is the CE, 13
      // the record, 14 the slot and 15 the group; there 2 is the slot, 3 the record, 4 the group
      // and 5 the CE.
      if (UDV_BadTableEntry* e = entryAt(records, r[13], r[12], r[15], r[14])) e->spare = spare;
    }
  // The list ends at an entry of six 0xFF bytes or before the last four bytes of the reply, which
  // hold the marker tested above.
  for (size_t i = 8192, n = 0; i + 6 <= 32764 && n < 4096; i += 6, ++n) {
    const uint8_t* e = &t[i];
    if (std::all_of(e, e + 6, [](uint8_t v) { return v == 0xFF; })) break;
    if (UDV_BadTableEntry* x = entryAt(records, e[3], e[5], e[4], e[2])) (e[0] & 0x80 ? x->grown : x->initial) += 1;
  }
  return 0;
}

// Copies finished values from 16-byte records that name their own position, so a repeated position
// replaces the earlier values instead of adding to them. The shape bytes come as groups, records,
// CEs, slots, not in the order of the compact reply.
int BuildBadTableRecords(CSCSICommander& c, uint8_t, UDV_SMARTBadTable* records) {
  uint8_t flash[kFlashInfo] = {};
  if (const int r = readFlashInfo(c, flash)) return r;
  std::vector<uint8_t> t(16384);
  if (const int r = c.ReadTable95Block(t.data())) return r;
  const uint32_t groups = t[0], rc = t[1], ces = t[2], slots = t[3];
  if (!fitsRoom(rc, ces, groups, slots)) return kNo;
  setHeader(records, slots, ces, rc, groups, flash[84] * be32(&flash[64]), 0);
  zeroPositions(records, rc, ces, groups, slots);
  for (size_t k = 16; k + 16 <= t.size(); k += 16) {
    const uint8_t* p = &t[k];
    if (k > 16 && std::all_of(p, p + 16, [](uint8_t v) { return v == 0xFF; })) break;
    if (UDV_BadTableEntry* e = entryAt(records, p[1], p[2], p[0], p[3])) {
      e->initial = be32(&p[4]);
      e->grown = be32(&p[8]);
      e->spare = static_cast<int32_t>(be32(&p[12]));
    }
  }
  return 0;
}

// --- erase-count tables ---

void ReleaseEraseCountTables(UDV_EraseCountTable* records, uint32_t count) {
  // A nonzero address is taken for a block of the process heap and freed, so the caller's records
  // must arrive with their addresses zeroed: a builder that fails halfway releases all its
  // records, including addresses it has not set yet. Zeroing each address makes a second call
  // harmless.
  for (uint32_t r = 0; r < count; ++r)
    for (auto& group : records[r].tables)
      for (uint64_t& address : group) {
        if (address) HeapFree(GetProcessHeap(), 0, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(address)));
        address = 0;
      }
}

namespace {

// The memory is not cleared, so a builder has to fill the table before anything reads it. The
// limit keeps entries x 4 from overflowing SIZE_T in a 32-bit process.
uint32_t* allocateTable(uint64_t entries) {
  if (entries == 0 || entries > (SIZE_MAX / 4)) return nullptr;
  return static_cast<uint32_t*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(entries * 4)));
}

uint32_t* tableAt(UDV_EraseCountTable* records, uint32_t r, uint32_t g, uint32_t ce) {
  return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(records[r].tables[g][ce]));
}

// Statistics over every entry below 0xFFFFFFFF of the tables (r, g, c).
struct Stats {
  uint64_t sum = 0, stored = 0;
  uint32_t minimum = 0;
  int32_t maximum = 0;
};
// Entries of 0xFFFFFFFF count as never stored: 0xFFFFFFFF, 5 and 9 give minimum 5, maximum 9, sum
// 14 and 2 stored. The minimum starts from the first entry of all, so with nothing stored it stays
// 0xFFFFFFFF, and `stored` must be tested before it is used as a divisor.
Stats statsOf(UDV_EraseCountTable* records, uint32_t rc, uint32_t groups, uint32_t ces, uint32_t entries) {
  Stats s;
  bool first = true;
  for (uint32_t r = 0; r < rc; ++r)
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t ce = 0; ce < ces; ++ce) {
        const uint32_t* t = tableAt(records, r, g, ce);
        for (uint32_t i = 0; i < entries; ++i) {
          if (first) {
            s.minimum = t[i];
            first = false;
          }
          if (t[i] == 0xFFFFFFFF) continue;
          s.sum += t[i];
          ++s.stored;
          s.minimum = std::min(s.minimum, t[i]);
          s.maximum = std::max(s.maximum, static_cast<int32_t>(t[i]));
        }
      }
  return s;
}

// Fills one record with one table per unit, read by a "WE" command for each. The number of counts
// n comes from the info pages and not from the replies, so it is checked against the page size
// before anything is allocated. Failures after that release the tables.
int weTable(CSCSICommander& c, const uint8_t* rd, UDV_EraseCountTable* records) {
  UDV_EraseCountTable& h = records[0];
  h.maximum = 0;
  h.average = 0;
  h.sum = 0;
  h.layout = 0;
  uint8_t a0[8] = {}, def[kPage] = {};
  if (const int r = c.ReadParameterA0(a0, sizeof a0)) return r;
  if (c.ReadInfoPage(nullptr, def)) return kDispatchRead;
  const FlashFlags f = FlashFlagsOf(def);
  uint32_t d = uint32_t(a0[7]) >> ((f.p ? 1 : 0) + (f.q ? 1 : 0) + (f.c ? 1 : 0));
  if (d == 0) d = 1;
  const uint32_t units = rd[35];
  if (units == 0 || units > 32) return kNo;
  const double q = double(units) / d;
  // With 4 units and d 2, q is 2; rd[1] 2 and 2048 blocks then give 4096 / 2 = 2048, less a
  // reserve of 48 = 2000 counts per unit. q is a double so that 1 unit with d 2 gives 0.5 and not
  // a division by 0.
  int64_t n = chipOf(def) == 0x9517 ? int64_t(le16(&rd[21]))
                                    : int64_t(double(rd[1]) * le16(&rd[6]) / q) - int64_t(le16(&rd[31]));
  if (n <= 0) return kNo;
  // Offset of a third byte for each count, or 0xFFFF when counts have two bytes only. With it, the
  // words 0x1234 and the high byte 01 make the count 0x11234.
  const uint32_t high = be16(&rd[180]);
  const size_t bytes = high != 0xFFFF ? 16384 : (size_t(2 * n) / 8192 + 1) * 8192;
  // The high bytes of counts 0 .. n-1 must lie inside the page read.
  if (high != 0xFFFF && uint64_t(high) + uint64_t(n) > bytes) return kNo;
  h.recordCount = 1;
  h.groupCount = 1;
  h.entriesPerTable = static_cast<uint32_t>(n);
  h.entriesStored = static_cast<uint32_t>(n);
  h.ceCount = units;
  for (uint32_t u = 0; u < units; ++u) {
    uint32_t* t = allocateTable(uint64_t(n) + 1);
    if (!t) {
      ReleaseEraseCountTables(records, 1);
      return kNo;
    }
    h.tables[0][u] = reinterpret_cast<uintptr_t>(t);
  }
  std::vector<uint8_t> page(bytes);
  uint64_t sum = 0;
  for (uint32_t u = 0; u < units; ++u) {
    // Cleared for each unit, so that bytes past the command's length cannot pass on counts of the
    // unit before.
    std::fill(page.begin(), page.end(), 0);
    CSCSICommander_Base::Command cmd;
    cmdbytes::fillBlock(cmd, {0x06, 0x05, 'W', 'E', static_cast<uint8_t>(u)}, kDataIn,
                        static_cast<uint32_t>(std::min<size_t>(bytes, 16384)), kKindsNoHid);
    if (const int r = c.IssueCopied(cmd, page.data(), cmd.length)) {
      ReleaseEraseCountTables(records, 1);
      return r;
    }
    uint32_t* t = tableAt(records, 0, 0, u);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = 2 * size_t(i) + 2 <= page.size() ? be16(&page[2 * size_t(i)]) : 0;
      if (high != 0xFFFF) v |= uint32_t(page[high + i]) << 16;
      t[i] = v;
      sum += v;
      // Seeds the minimum with the very first count. Unlike the maximum it is not reset at the
      // start, and without this a smaller value left in the caller's record would survive.
      if (u == 0 && i == 0) h.minimum = v;
      h.maximum = std::max(h.maximum, v);
      h.minimum = std::min(h.minimum, v);
    }
  }
  h.sum = static_cast<int64_t>(sum);
  h.average = static_cast<int64_t>(sum / (uint64_t(n) * units));
  return 0;
}

}  // namespace

// Chooses the builder as the bad-table dispatch does. After 0 the caller owns the tables in the
// records and gives them back through ReleaseEraseCountTables; after any other code the builder
// has already released what it allocated.
int GetEraseCountTable(CSCSICommander& c, uint8_t drive, UDV_EraseCountTable* records) {
  uint8_t rd[kPage] = {}, def[kPage] = {};
  if (const int r = c.ReadInfoPage("RD", rd)) return r;
  if (const int r = c.ReadInfoPage(nullptr, def)) return r;
  const uint32_t chip = chipOf(def);
  if (rd[0] == 0xB5) {
    if (chip == 0x9509) return kNo;
    if (chip == 0x9519 && def[150] == 0x16) return BuildEraseCountRanges(c, drive, records);
    return BuildEraseCountPages(c, drive, records);
  }
  if (!oneOf(chip, {0x9394, 0x9471, 0x9473, 0x9477, 0x9483, 0x9487, 0x9493, 0x9495, 0x9513, 0x9517, 0x9521, 0x9418,
                    0x9503, 0x9497}))
    return kNo;
  return weTable(c, rd, records);
}

// Turns a list of block numbers and counts into tables indexed by position. Every table starts
// filled with 0xFFFFFFFF, `store` overwrites the places the drive reports, and statsOf passes over
// the rest. Once the tables exist, each way out with an error goes through `fail`.
int BuildEraseCountPages(CSCSICommander& c, uint8_t, UDV_EraseCountTable* records) {
  uint8_t def[kPage] = {}, rd[kPage] = {}, flash[kFlashInfo] = {}, page[512] = {};
  if (const int r = c.ReadInfoPage(nullptr, def)) return r;
  if (const int r = c.ReadInfoPage("RD", rd)) return r;
  if (const int r = readFlashInfo(c, flash)) return r;
  const TableGeometry geo = geometryOf(flash, rd);
  if (!usable(geo) || geo.r0 == 0 || geo.k / geo.q == 0) return kNo;
  const uint32_t chip = chipOf(def);
  const bool alternative = (def[150] & 0xF0) == 0x50 || chip == 0x9519 || chip == 0x9436;
  if (alternative && geo.n / geo.u == 0) return kNo;
  // Entries of one table: n 1000, s0 4 and u 2 give 2000. The product is taken in 64 bits, since n
  // is a 32-bit value from the drive.
  const uint64_t e = uint64_t(geo.n) * geo.s0 / geo.u;
  if (e == 0 || e > 0xFFFFFFFF) return kNo;
  if (geo.r0 > UDV_ERASE_COUNT_MAX_RECORDS || geo.g > 2 || geo.c > 32) return kNo;
  UDV_EraseCountTable& h = records[0];
  h.ceCount = geo.c;
  h.entriesPerTable = static_cast<uint32_t>(e);
  h.recordCount = geo.r0;
  h.groupCount = geo.g;
  h.layout = geo.layout == 2 ? 1 : 0;
  for (uint32_t r = 0; r < geo.r0; ++r)
    for (uint32_t g = 0; g < geo.g; ++g)
      for (uint32_t ce = 0; ce < geo.c; ++ce) {
        uint32_t* t = allocateTable(e);
        if (!t) {
          ReleaseEraseCountTables(records, geo.r0);
          return kNo;
        }
        std::fill(t, t + e, 0xFFFFFFFFu);
        records[r].tables[g][ce] = reinterpret_cast<uintptr_t>(t);
      }
  const auto fail = [&](int code) {
    ReleaseEraseCountTables(records, geo.r0);
    return code;
  };
  uint64_t storedCount = 0;
  // Writes one block's count to all k slot numbers, which spreads it over records, groups and CEs.
  // A count of 65535 is skipped, so those entries keep the value that marks them as not stored.
  const auto store = [&](uint32_t b, uint32_t count) {
    // Only block numbers inside the device's table, at an index of an allocated table.
    if (b >= geo.n || count == 65535) return;
    for (uint32_t p = 0; p < geo.k; ++p) {
      TablePosition pos;
      // The alternative numbering takes the block's unit as b / (N / U).
      const uint32_t unit = alternative ? b / (geo.n / geo.u) : 0;
      if (!TablePositionOf(geo, b, p, alternative, pos, alternative ? &unit : nullptr)) continue;
      // Each block row takes s0 entries. With u 2, k 16, q 2, g 2 and s0 4, block 5 and p 13 give
      // 2 x 4 + (13 % 8) / 2 = 10. In the alternative numbering with n 1000, block 505 is unit 1,
      // row 5.
      const uint64_t index =
          (alternative ? uint64_t(b % (geo.n / geo.u)) : uint64_t(b / geo.u)) * geo.s0 + (p % (geo.k / geo.q)) / geo.g;
      if (index >= e || pos.r >= geo.r0 || pos.g >= geo.g || pos.ce >= geo.c) continue;
      tableAt(records, pos.r, pos.g, pos.ce)[index] = count;
      ++storedCount;
    }
  };
  if (const int r = c.ReadEraseCount(page, 0xFFFF, 0xFE)) return fail(r);
  // This first reply gives the number of pages and the entries on the last one: 3 pages with 10 on
  // the last and 64 on the others make 138 entries.
  const uint32_t pages = be16(&page[2]), last = page[7];
  const uint32_t perPage = rd[304] == 71 ? 16 : 64;
  for (uint32_t p = 0; p < pages; ++p) {
    if (const int r = c.ReadEraseCount(page, static_cast<uint16_t>(p), 0)) return fail(r);
    // The outer limit holds for the last page too, whose size comes from the drive: slot 63 reads
    // the count at bytes 508 to 511, the end of the buffer.
    const uint32_t slots = std::min(p + 1 == pages ? last : perPage, perPage);
    for (uint32_t i = 0; i < slots; ++i) store(be16(&page[4 * i + 2]), be32(&page[256 + 4 * i]));
  }
  // These further lists, one in the alternative numbering and four otherwise, end at block 0xFFFF.
  // They come after the pages, so their count wins where both name a block.
  for (uint8_t k = 1; k <= (alternative ? 1 : 4); ++k) {
    if (const int r = c.ReadEraseCount(page, 0xFFFF, k)) return fail(r);
    for (uint32_t i = 0; i < 64; ++i) {
      const uint32_t b = be16(&page[4 * i + 2]);
      if (b == 0xFFFF) break;
      store(b, be32(&page[256 + 4 * i]));
    }
  }
  const Stats s = statsOf(records, geo.r0, geo.g, geo.c, static_cast<uint32_t>(e));
  // A reply without a single usable count is reported as unsupported, which also keeps the average
  // below from dividing by 0.
  if (s.stored == 0) return fail(kNo);
  h.sum = static_cast<int64_t>(s.sum);
  h.minimum = s.minimum;
  h.maximum = static_cast<uint32_t>(s.maximum);
  h.average = static_cast<int64_t>(s.sum / s.stored);
  h.entriesStored = static_cast<uint32_t>(storedCount / geo.r0 / geo.g / geo.c);
  return 0;
}

// Asks the drive for the table's shape first, then for the number of counts in one reply, and only
// then allocates. The two questions share one buffer, so the shape bytes are copied out before the
// second request overwrites them.
int BuildEraseCountRanges(CSCSICommander& c, uint8_t, UDV_EraseCountTable* records) {
  std::vector<uint8_t> reply(14336);
  if (const int r = c.ReadEraseCountRange(255, 0, 0, 0, reply.data())) return r;
  const uint32_t rc = reply[0], ces = reply[1], groups = reply[2], interleave = reply[3];
  if (const int r = c.ReadEraseCountRange(0, 0, 0, 0, reply.data())) return r;
  const uint32_t e = be16(&reply[4]);
  const uint64_t entries = uint64_t(e) * interleave;
  // An interleave of 0 is caught here as well, because it makes `entries` 0.
  if (entries == 0 || rc == 0 || ces == 0 || groups == 0) return kNo;
  if (rc > UDV_ERASE_COUNT_MAX_RECORDS || groups > 2 || ces > 32) return kNo;
  UDV_EraseCountTable& h = records[0];
  h.recordCount = rc;
  h.ceCount = ces;
  h.groupCount = groups;
  h.entriesPerTable = static_cast<uint32_t>(entries);
  h.entriesStored = static_cast<uint32_t>(entries);
  for (uint32_t r = 0; r < rc; ++r)
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t ce = 0; ce < ces; ++ce) {
        uint32_t* t = allocateTable(entries);
        if (!t) {
          ReleaseEraseCountTables(records, rc);
          return kNo;
        }
        std::fill(t, t + entries, 0xFFFFFFFFu);
        records[r].tables[g][ce] = reinterpret_cast<uintptr_t>(t);
      }
  for (uint32_t r = 0; r < rc; ++r)
    for (uint32_t g = 0; g < groups; ++g)
      for (uint32_t ce = 0; ce < ces; ++ce)
        for (uint32_t t = 0; t < interleave; ++t) {
          if (const int code = c.ReadEraseCountRange(static_cast<uint8_t>(r), static_cast<uint8_t>(ce),
                                                     static_cast<uint8_t>(g), static_cast<uint8_t>(t), reply.data())) {
            ReleaseEraseCountTables(records, rc);
            return code;
          }
          uint32_t* table = tableAt(records, r, g, ce);
          // Reply t fills every interleave-th entry: with an interleave of 2 and 3 counts per
          // reply, reply 0 fills entries 0, 2 and 4 and reply 1 fills 1, 3 and 5. Counts that
          // would lie past the buffer are not read, and their entries stay 0xFFFFFFFF.
          for (uint32_t i = 0; i < e && 16 + 2 * size_t(i) + 2 <= reply.size(); ++i)
            table[uint64_t(i) * interleave + t] = be16(&reply[16 + 2 * size_t(i)]);
        }
  const Stats s = statsOf(records, rc, groups, ces, static_cast<uint32_t>(entries));
  h.sum = static_cast<int64_t>(s.sum);
  h.minimum = s.minimum;
  h.maximum = static_cast<uint32_t>(s.maximum);
  h.average = static_cast<int64_t>(s.sum / (entries * ces * groups * rc));
  return 0;
}
