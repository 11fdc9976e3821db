// The health entry points no export reaches: each runs in the frame of a device export (the
// library state, its own argument checks, the filtered opening) on an older-family drive.
#pragma once

#include <cstdint>

#include "api/UdvResult.h"

// The rated erase cycles of a flash from its chip, flash code (default byte 150) and the first six
// bytes of its flash information page; never 0.
uint32_t EraseLimit(uint32_t chip, uint8_t flashCode, const uint8_t* flashId);
// The remaining life in percent for an average erase count against that limit: 0 to 100.
uint32_t LifePercent(uint32_t average, uint32_t limit);

// One per-CE record of HealthCeRecords: 130 little-endian words.
constexpr uint32_t kHealthCeRecordBytes = 520;

// The user block count: 0, 20 (null out or a routine's output error), 34 (geometry), 21.
UDV_RESULT HealthUserBlockCount(uint8_t drive, uint32_t* count);
// The erase counts of the WE pages into `table` of `capacity` entries; codes as above.
UDV_RESULT HealthEraseCounts(uint8_t drive, uint32_t* table, uint32_t capacity);
// Total, initial and grown bad blocks: 0, 34 (a chip without a summary), 21 (a failed routine).
UDV_RESULT HealthBadBlockSummary(uint8_t drive, uint32_t* total, uint32_t* initial, uint32_t* grown);
// The CE count: 0, 20, 34, 21.
UDV_RESULT HealthCeCount(uint8_t drive, uint32_t* count);
// One record per CE: word 0 the CE, word 1 its units, words 2-65 the units' bad counts, 66-129
// their spare counts. `count` in: the records `records` holds (fewer than the CEs: 20); out: the
// CE count. 0, 20, 34, 21.
UDV_RESULT HealthCeRecords(uint8_t drive, uint8_t* records, uint32_t* count);
