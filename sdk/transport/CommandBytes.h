// Byte helpers of the command classes: multi-byte fields in either order and the filling of a
// vendor block.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "transport/ScsiCommander.h"

namespace cmdbytes {

inline void putBe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

inline void putLe(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The block's leading bytes, direction, data length, allowed kinds and time-out.
inline void fillBlock(CSCSICommander_Base::Command& c, std::initializer_list<uint8_t> bytes, uint8_t direction,
                      uint32_t length, uint32_t kinds = kKindsAll, uint32_t timeout = 10) {
  size_t i = 0;
  for (uint8_t b : bytes) c.cdb[i++] = b;
  c.direction = direction;
  c.length = length;
  c.kinds = kinds;
  c.timeout = timeout;
}

// A transfer of `bytes` fits the 32-bit data length: the length, or false (nothing is sent).
inline bool fitLength(uint64_t bytes, uint32_t& length) {
  if (bytes > 0xFFFFFFFFull) return false;
  length = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace cmdbytes
