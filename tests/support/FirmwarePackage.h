// What the tests of the maker's 7871 drive and of its firmware update load into the drive: burner
// images the simulated boot code starts (sim/Controller7871.h), in any size and start mode, their
// corrupt variants, and the access key of the boot code's command blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sim/Controller7871.h"

namespace testsupport {

// The key the simulated boot code checks in command-block bytes 52-55.
constexpr uint32_t kBurnerAccessKey = sim::c7871::kAccessKey;

// The running modes a burner header may name.
constexpr uint8_t kBurnerMode = 3;
constexpr uint8_t kFirmwareBurnerMode = 6;
constexpr uint8_t kRmaBurnerMode = 7;

enum class BurnerDefect { Mark, Mode, Length, Sum };

namespace detail {
inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace detail

// A burner of `length` bytes (at least the header's 32) that starts in `mode` (3, 6 or 7): the
// header, then a byte pattern that differs from chunk to chunk.
inline std::vector<uint8_t> burnerImage(uint8_t mode, size_t length) {
  if (length < sim::c7871::kBurnerHeaderBytes) throw std::invalid_argument("a burner holds at least its header");
  std::vector<uint8_t> b(length, 0);
  std::copy(std::begin(sim::c7871::kBurnerMark), std::end(sim::c7871::kBurnerMark), b.begin());
  b[sim::c7871::kBurnerModeAt] = mode;
  detail::putLe32(b, sim::c7871::kBurnerLengthAt, static_cast<uint32_t>(length));
  uint32_t sum = 0;
  for (size_t i = sim::c7871::kBurnerHeaderBytes; i < length; ++i) {
    b[i] = static_cast<uint8_t>(i * 7 + i / 65536);
    sum += b[i];
  }
  detail::putLe32(b, sim::c7871::kBurnerSumAt, sum);
  return b;
}

// The same burner with one defect the boot code notices: its mark, its mode, its length field or
// a body byte that no longer matches the sum.
inline std::vector<uint8_t> corruptBurnerImage(uint8_t mode, size_t length, BurnerDefect defect = BurnerDefect::Sum) {
  std::vector<uint8_t> b = burnerImage(mode, length);
  switch (defect) {
    case BurnerDefect::Mark:
      b[0] ^= 0xFF;
      break;
    case BurnerDefect::Mode:
      b[sim::c7871::kBurnerModeAt] = 4;
      break;
    case BurnerDefect::Length:
      detail::putLe32(b, sim::c7871::kBurnerLengthAt, static_cast<uint32_t>(length + 1));
      break;
    case BurnerDefect::Sum:
      if (length == sim::c7871::kBurnerHeaderBytes) throw std::invalid_argument("a burner without a body");
      b.back() ^= 0x01;
      break;
  }
  return b;
}

}  // namespace testsupport
