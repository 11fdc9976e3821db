// The baseline of the bit-difference benchmarks: a plain 64-bit population-count loop over two
// byte runs, and the pages it compares (a bit off every 97 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace benchsupport {

inline int plainDiff(const uint8_t* a, const uint8_t* b, uint32_t len) {
  int n = 0;
  for (uint32_t i = 0; i + 8 <= len; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    n += __builtin_popcountll(x ^ y);
  }
  return n;
}

// `a` as written and `b` as read back.
inline void writtenAndRead(std::vector<uint8_t>& a, std::vector<uint8_t>& b, size_t bytes) {
  a.resize(bytes);
  b.resize(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    a[i] = static_cast<uint8_t>(i * 7);
    b[i] = static_cast<uint8_t>(i * 7 ^ (i % 97 == 0 ? 1 : 0));
  }
}

}  // namespace benchsupport
