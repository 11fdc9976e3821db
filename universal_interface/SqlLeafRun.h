#pragma once
// The test patterns of the leaves' group writes, shared by every maker's run.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "UFWCheck.h"

namespace sqlscript {

// The first `length` bytes of `data` by pattern: 0 random bytes (the C library's generator, not
// seeded here), 1 zeros with k at offset 2k, 2 as the caller filled them, 3 FFh. Another pattern
// leaves them, reported when `report`.
inline void fillPattern(uint8_t* data, int32_t length, uint8_t pattern, bool report) {
  switch (pattern) {
    case 0:
      for (int32_t j = 0; j < length; ++j) data[j] = static_cast<uint8_t>(std::rand());
      break;
    case 1:
      if (length > 0) std::memset(data, 0, static_cast<size_t>(length));
      for (int32_t j = 0; j < length; j += 2) data[j] = static_cast<uint8_t>(j / 2);
      break;
    case 2:
      break;
    case 3:
      if (length > 0) std::memset(data, 0xFF, static_cast<size_t>(length));
      break;
    default:
      if (report) UFW_FAIL("0");
      break;
  }
}

// The block and the run's page (16 bits each, little-endian) at offsets 0, 256, ... while the
// offset stays below length - 4.
inline void stampPattern(uint8_t* data, int32_t length, uint32_t block, uint32_t page) {
  for (int32_t at = 0; at < length - 4; at += 256) {
    data[at] = static_cast<uint8_t>(block);
    data[at + 1] = static_cast<uint8_t>(block >> 8);
    data[at + 2] = static_cast<uint8_t>(page);
    data[at + 3] = static_cast<uint8_t>(page >> 8);
  }
}

}  // namespace sqlscript
