// Health records that cross the library boundary: packed, little-endian.
//
// The two table records are arrays the caller provides without a size word. Their room:
//   - UDV_SMARTBadTable: at most UDV_BAD_TABLE_MAX_RECORDS records of 536 bytes; each holds 4 CEs
//     x 2 groups x 4 slots (with one group, 8 slots a CE). A device announcing more is refused
//     (result 21) with nothing written past that room.
//   - UDV_EraseCountTable: at most UDV_ERASE_COUNT_MAX_RECORDS records of 568 bytes; each holds the
//     addresses of 2 groups x 32 CEs of tables.
// Every erase-count table address the library stores was allocated from the process heap; the
// caller frees each with HeapFree(GetProcessHeap(), 0, address). After a failure the library has
// freed them itself and cleared their addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#define UDV_BAD_TABLE_MAX_RECORDS 33
#define UDV_ERASE_COUNT_MAX_RECORDS 33

#pragma pack(push, 1)

// The health summary: fifteen words, the first the size word the caller sets (60).
struct UDV_SMARTInfo {
  uint32_t size;
  uint32_t totalBlocks;
  uint32_t badBlocks;  // initial + grown
  uint32_t initialBad;
  uint32_t grownBad;
  uint32_t goodBlocks;
  uint32_t minimumSpare;
  uint32_t eraseSum;
  uint32_t eraseAverage;
  uint32_t eraseMinimum;
  uint32_t eraseMaximum;
  uint32_t eraseLimit;   // rated erase cycles
  uint32_t flashInfo;    // flash information bytes 76-79
  uint32_t rdHealth;     // RD byte 261
  uint32_t lifePercent;  // remaining life, 0-100
};

// Further counters; the caller sets the size word (35). Older family: the attribute page's
// bytes 79-82 (value4), byte 91 = 2 (flag8), 151-152 (value9), 175-176 (value11, repeated in
// value13), 235-238 (value15) and the raw values of attributes 0xF1 (value19) and 0xE9 (value27).
struct UDV_SMARTInfoExtended {
  uint32_t size;
  uint32_t value4;
  uint8_t flag8;
  uint16_t value9;
  uint16_t value11;
  uint16_t value13;
  uint32_t value15;
  uint64_t value19;
  uint64_t value27;
};

// One position: CE c (0-3), group g (0-1), slot s (0-3) at 8c + 4g + s.
struct UDV_BadTableEntry {
  uint32_t initial;
  uint32_t grown;
  int32_t spare;
  uint8_t estimate;  // 1: the spare count is an estimate
  uint8_t unused[3];
};

struct UDV_SMARTBadTable {
  UDV_BadTableEntry entry[32];
  // Record 0 alone carries the header.
  uint32_t slotsPerGroup;
  uint32_t ceCount;
  uint32_t recordCount;
  uint32_t groupCount;
  uint32_t totalBlocks;
  uint8_t layout;  // 1: records numbered per plane pair
  uint8_t unused[3];
};

struct UDV_EraseCountTable {
  // Record 0 alone carries the header.
  uint32_t maximum;
  uint32_t unused0;
  int64_t average;
  uint32_t minimum;
  uint32_t unused1;
  int64_t sum;
  uint32_t ceCount;
  uint32_t entriesPerTable;
  uint32_t entriesStored;
  uint32_t recordCount;
  uint32_t groupCount;
  uint8_t layout;
  uint8_t unused2[3];
  // Group g, CE c: the address of a table of 32-bit erase counts (0 when none).
  uint64_t tables[2][32];
};

#pragma pack(pop)

static_assert(sizeof(UDV_SMARTInfo) == 60, "UDV_SMARTInfo");
static_assert(offsetof(UDV_SMARTInfo, lifePercent) == 56, "UDV_SMARTInfo life");
static_assert(sizeof(UDV_SMARTInfoExtended) == 35, "UDV_SMARTInfoExtended");
static_assert(offsetof(UDV_SMARTInfoExtended, flag8) == 8, "flag8");
static_assert(offsetof(UDV_SMARTInfoExtended, value9) == 9, "value9");
static_assert(offsetof(UDV_SMARTInfoExtended, value11) == 11, "value11");
static_assert(offsetof(UDV_SMARTInfoExtended, value13) == 13, "value13");
static_assert(offsetof(UDV_SMARTInfoExtended, value15) == 15, "value15");
static_assert(offsetof(UDV_SMARTInfoExtended, value19) == 19, "value19");
static_assert(offsetof(UDV_SMARTInfoExtended, value27) == 27, "value27");
static_assert(sizeof(UDV_BadTableEntry) == 16, "UDV_BadTableEntry");
static_assert(sizeof(UDV_SMARTBadTable) == 536, "UDV_SMARTBadTable");
static_assert(offsetof(UDV_SMARTBadTable, slotsPerGroup) == 512, "slotsPerGroup");
static_assert(offsetof(UDV_SMARTBadTable, totalBlocks) == 528, "totalBlocks");
static_assert(offsetof(UDV_SMARTBadTable, layout) == 532, "layout");
static_assert(sizeof(UDV_EraseCountTable) == 568, "UDV_EraseCountTable");
static_assert(offsetof(UDV_EraseCountTable, average) == 8, "average");
static_assert(offsetof(UDV_EraseCountTable, minimum) == 16, "minimum");
static_assert(offsetof(UDV_EraseCountTable, sum) == 24, "sum");
static_assert(offsetof(UDV_EraseCountTable, ceCount) == 32, "ceCount");
static_assert(offsetof(UDV_EraseCountTable, layout) == 52, "layout");
static_assert(offsetof(UDV_EraseCountTable, tables) == 56, "tables");
