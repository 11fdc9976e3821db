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

// Times `object` and `plain` one after the other, `repetitions` times, the order turned each time
// so that a slow moment of a loaded machine falls on both sides alike. Adds up their seconds and
// returns the ratios object / plain.
template <class A, class B>
std::vector<double> alternate(int repetitions, A object, B plain, double& objectSeconds, double& plainSeconds) {
  std::vector<double> ratios;
  for (int r = 0; r < repetitions; ++r) {
    double took[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int side = (k + r) % 2;
      const auto t = std::chrono::steady_clock::now();
      if (side == 0)
        object();
      else
        plain();
      took[side] = seconds(t);
    }
    ratios.push_back(took[0] / took[1]);
    objectSeconds += took[0];
    plainSeconds += took[1];
  }
  return ratios;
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
