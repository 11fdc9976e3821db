// The library's internal operations beside the sector exports, which no export reaches: the LUN
// parameter pair and the chunked sector writer of the LUN a drive argument names.
#pragma once

#include <cstdint>

#include "api/UdvResult.h"

// Sets parameter `b` (0 to 2) of the LUN parameters to `a` (0 to 3): 0, 20, 75, 83 or the
// opening's result.
UDV_RESULT SetLunParameter(uint8_t drive, uint8_t a, uint8_t b);
// The three parameter bytes: 0, 20, 75, 83 or the opening's result.
UDV_RESULT GetLunParameter(uint8_t drive, uint8_t* first, uint8_t* second, uint8_t* third);
// Writes `count` sectors at `lba` in chunks. `mode` 1 locks the drive's volume and keeps it held
// after the call, 2 writes through the held volume, 3 writes through it and gives it back, 4 does
// all of that in one call, 0 takes no lock. 0, 20, 21, 27 (a range past 2^32 sectors), 32, 50, 75
// or the opening's result.
UDV_RESULT WriteSectorTargetPartition(uint8_t drive, uint32_t lba, uint32_t count, const uint8_t* buf, uint32_t mode);
