// The firmware writer's read-back check: Utilities::DiffBitCheckPerK over 16 KiB pages beside a
// plain 64-bit population-count loop over the same bytes, both measured in one run. Counters: MB/s
// of each side and "ratio_*" = the check's time / the plain loop's, as min/median/max over the
// repetitions.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_diffbit_bench
//   build-bench/bench/fwupdater/fwupdater_diffbit_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "MemManager.h"

#include "../support/BenchRequests.h"
#include "../support/PlainPopcount.h"

namespace {

constexpr int kPage = 16 * 1024;
constexpr int kPages = 256;

void BM_DiffBitCheckPerKAgainstPopcount(benchmark::State& state) {
  std::vector<uint8_t> a, b;
  benchsupport::writtenAndRead(a, b, size_t(kPage) * kPages);
  const Utilities u;
  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double checkSeconds = 0, plainSeconds = 0;
  long checked = 0, plain = 0;
  for (auto _ : state) {
    const auto r = benchsupport::alternate(
        repetitions,
        [&] {
          for (int p = 0; p < kPages; ++p) {
            int max = 0, total = 0;
            benchmark::DoNotOptimize(u.DiffBitCheckPerK(&a[size_t(p) * kPage], &b[size_t(p) * kPage], kPage, 10,
                                                        &max, &total));
            checked += total;
          }
        },
        [&] {
          for (int p = 0; p < kPages; ++p) plain += benchsupport::plainDiff(&a[size_t(p) * kPage], &b[size_t(p) * kPage], kPage);
        },
        checkSeconds, plainSeconds);
    ratios.insert(ratios.end(), r.begin(), r.end());
  }
  if (checked != plain) state.SkipWithError("the two sides counted different bits");
  const double megabytes = static_cast<double>(state.iterations()) * repetitions * kPages * kPage / 1e6;
  state.counters["check_MB_per_s"] = megabytes / checkSeconds;
  state.counters["plain_MB_per_s"] = megabytes / plainSeconds;
  benchsupport::ratioCounters(state, ratios);
}

BENCHMARK(BM_DiffBitCheckPerKAgainstPopcount)->Arg(21)->ArgName("repetitions")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
