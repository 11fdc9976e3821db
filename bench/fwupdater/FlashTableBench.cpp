// The updater's flash-information table: LoadBuf of a table of 1000 rows and one lookup (of the
// last row's ID, the longest search) beside a plain count of the text's lines, both measured in
// one run. Counters: microseconds per 1000 rows of each side and "ratio_*" = the load and lookup's
// time / the line count's as min/median/max over the repetitions.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_table_bench
//   build-bench/bench/fwupdater/fwupdater_table_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "USBSCSI7871.h"

#include "../support/BenchRequests.h"

namespace {

constexpr int kRows = 1000;
constexpr int kColumns = 68;
constexpr int kRounds = 20;

using benchsupport::seconds;

// Row n: ID 98 (n) (n >> 8) 93 76 D7, 64 pages of 16 KiB, two dies.
std::string table() {
  std::string t = "Name";
  for (int i = 1; i < kColumns; ++i) t += ",C" + std::to_string(i);
  t += "\r\n";
  char cell[8];
  for (int n = 0; n < kRows; ++n) {
    t += "PART" + std::to_string(n);
    const int id[7] = {0x98, n & 0xFF, n >> 8, 0x93, 0x76, 0xD7, 0};
    for (const int b : id) {
      std::snprintf(cell, sizeof cell, ",0x%02X", b);
      t += cell;
    }
    for (int p = 0; p < kColumns - 8; ++p) {
      const int v = p == 2 ? 4 : p == 4 ? 1 : p == 11 ? 1 : p == 17 ? 64 : p == 31 ? 128 : p == 34 ? 0x40 : p == 45 ? 1 : 0;
      std::snprintf(cell, sizeof cell, ",0x%02X", v);
      t += cell;
    }
    t += "\r\n";
  }
  return t;
}

void BM_LoadAndLookupAgainstLineCount(benchmark::State& state) {
  const std::string text = table();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<unsigned char> ids(528, 0);
  const unsigned char last[6] = {0x98, (kRows - 1) & 0xFF, (kRows - 1) >> 8, 0x93, 0x76, 0xD7};
  std::copy(last, last + 6, ids.begin());
  auto record = std::make_unique<FH_Paramater>();
  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double objectSeconds = 0, plainSeconds = 0;
  int failures = 0;
  for (auto _ : state) {
    const auto r = benchsupport::alternate(
        repetitions,
        [&] {
          for (int i = 0; i < kRounds; ++i) {
            USBSCSI7871 o;
            o.LoadBuf(bytes, static_cast<long>(text.size()));
            failures += o.GetParameter(ids.data(), record.get(), "flow.ini", 0, 0, true) ? 0 : 1;
          }
        },
        [&] {
          for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '\n'));
        },
        objectSeconds, plainSeconds);
    ratios.insert(ratios.end(), r.begin(), r.end());
  }
  if (failures) state.SkipWithError("the lookup failed");
  const double runs = static_cast<double>(state.iterations()) * repetitions * kRounds;
  state.counters["load_lookup_us_per_1000_rows"] = 1e6 * objectSeconds / runs * 1000 / kRows;
  state.counters["line_count_us_per_1000_rows"] = 1e6 * plainSeconds / runs * 1000 / kRows;
  benchsupport::ratioCounters(state, ratios);
}

BENCHMARK(BM_LoadAndLookupAgainstLineCount)->Arg(11)->ArgName("repetitions")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
