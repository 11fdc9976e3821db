// Small pieces the transport benchmarks share: a READ(10) of `blocks` sectors, a stopwatch and the
// ratio counters of two sides measured in one run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace benchsupport {

inline void read10(uint8_t* cdb, uint32_t lba, uint8_t blocks) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x28;
  cdb[2] = static_cast<uint8_t>(lba >> 24);
  cdb[3] = static_cast<uint8_t>(lba >> 16);
  cdb[4] = static_cast<uint8_t>(lba >> 8);
  cdb[5] = static_cast<uint8_t>(lba);
  cdb[8] = blocks;
}

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The per-repetition ratios of two sides as "ratio_min", "ratio_median" and "ratio_max".
template <class State>
void ratioCounters(State& state, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_max"] = ratios.back();
}

}  // namespace benchsupport
