// Health figures of the older controller family from its vendor pages: user blocks, erase
// counts, bad-block summaries and per-CE maps, spare counts and the extended attributes.
//
// Every routine takes the commander of the call's device object first and returns 0; 1 a
// required output is null or an output area is too small; 2 the geometry cannot be used (a
// divisor of 0, counts beyond the working tables, the raw scan refused by default byte 397); 3 a
// command failed. A routine that fails leaves its outputs partly written.
#pragma once

#include <cstdint>

#include "transport/ScsiCommander.h"

// One CE's slot in the working table: the reported spare figure, the spare count and the bad count.
struct SlotEntry {
  uint16_t reported;
  uint16_t spare;
  uint32_t bad;
};
// 32 CEs of 64 slots each.
struct SlotTable {
  SlotEntry entry[32][64];
};
static_assert(sizeof(SlotTable) == 16384, "the working table is 16384 bytes");
// A per-CE map: row c, entry j belongs to CE c, slot (or unit) j.
using SlotMap = uint32_t[32][64];

constexpr uint32_t kHealthMaxCes = 32;
constexpr uint32_t kHealthMaxSlots = 64;

// The flash-type flags of the default page (byte 396's low nibble, byte 412).
struct FlashFlags {
  bool p = false, q = false, r = false, c = false;
};
FlashFlags FlashFlagsOf(const uint8_t* defaultPage);
// Page strides from byte 396's high nibble: the raw scan's (doubled with flag P) and the
// bad-table search's.
uint32_t ScanStride(const uint8_t* defaultPage);
uint32_t TableStride(const uint8_t* defaultPage);

int GetUserBlockCount(CSCSICommander& c, uint32_t* count);
int GetEraseCountsFromWePages(CSCSICommander& c, uint32_t* table, uint32_t capacity);
// The block count N of the flash information page (bytes 64-67).
int GetHealthPageWord(CSCSICommander& c, uint32_t* value);
int GetEraseCountTable06_85(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entries, uint32_t* sum);
int GetEraseCountTable06_85B(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entries);
int GetDieGeometry(CSCSICommander& c, uint32_t* ces, uint32_t* unitsPerCe);
int GetBadBlockSummary(CSCSICommander& c, uint32_t* total, uint32_t* initial, uint32_t* grown, SlotTable* table,
                       uint32_t* totalBlocks);
// The two maps and the CE and units outputs are required; the others may be null.
int GetBadBlockMap(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* unitsPerCe,
                   uint32_t* totalBad, uint32_t* initial, uint32_t* grown, SlotTable* copy, uint32_t* totalBlocks);
// The entry-list summary. The uncalled copy of it that the table builders keep beside theirs is
// this same routine: one implementation serves both.
int GetBadBlockSummary06_95(CSCSICommander& c, uint32_t* total, uint32_t* initial, uint32_t* grown, SlotTable* table,
                            uint32_t* totalBlocks);
int GetBadBlockTotals06_95(CSCSICommander& c, uint32_t* total, uint32_t* initial, uint32_t* grown,
                           int32_t* minimumSpare);
int GetBadBlockSummary06_95FA(CSCSICommander& c, uint32_t* total, uint32_t* initial, uint32_t* grown, SlotTable* table,
                              uint32_t* totalBlocks);
int GetBadBlockMap06_95(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* slots,
                        uint32_t* totalBad, uint32_t* initial, uint32_t* grown, SlotTable* copy, uint32_t* totalBlocks);
int GetBadBlockMap06_95FA(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* slots,
                          uint32_t* totalBad, uint32_t* initial, uint32_t* grown, SlotTable* copy,
                          uint32_t* totalBlocks);
// CE count (byte 85) and slots per CE (byte 84) of the flash information page.
int GetSpareCounts(CSCSICommander& c, uint32_t* ces, uint32_t* slots);
int GetHealthWordAndSpare(CSCSICommander& c, uint32_t* blockCount, uint32_t* slots);
// The 31-byte body of the extended S.M.A.R.T. record from the attribute page.
int GetSMARTAttributesExtended(CSCSICommander& c, uint8_t* body);

// Kept without a caller: a page's index counted from the end of its block.
uint32_t PageIndexInBlock(uint32_t count, uint32_t offset, uint32_t type, bool pairs, bool typeSet);
// Kept without a caller: the little-endian set's table pages alone, without its spare tables.
int GetEraseCountTablePages06_85B(CSCSICommander& c, uint32_t* table, uint32_t capacity, uint32_t* entries);
// GetBadBlockMap with the maps only: the deep layout from the flash information page, a full
// search, the first spare formula throughout.
int GetBadBlockMapDirect(CSCSICommander& c, SlotMap bad, SlotMap spare, uint32_t* ces, uint32_t* unitsPerCe);
