// The firmware update's verify compares every page it writes with what it reads back:
// Utilities::DiffBitCheckPerK over 16 KiB pages beside a plain 64-bit population-count loop over
// the same bytes. Counter "ratio" = DiffBitCheckPerK time / plain loop time.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_diffbit_bench
//   build-bench/bench/flashtool/flashtool_diffbit_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "MemManager.h"

#include "../support/PlainPopcount.h"

namespace {

constexpr uint32_t kPage = 16 * 1024;
constexpr int kPages = 256;

void BM_DiffBitCheckPerKAgainstPopcount(benchmark::State& state) {
  std::vector<uint8_t> a, b;
  benchsupport::writtenAndRead(a, b, size_t(kPage) * kPages);
  Utilities u;
  double checked = 0, plain = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (int p = 0; p < kPages; ++p) {
      int max = 0, total = 0;
      benchmark::DoNotOptimize(
          u.DiffBitCheckPerK(&a[size_t(p) * kPage], &b[size_t(p) * kPage], kPage, 10, &max, &total));
    }
    checked += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    t = std::chrono::steady_clock::now();
    for (int p = 0; p < kPages; ++p)
      benchmark::DoNotOptimize(benchsupport::plainDiff(&a[size_t(p) * kPage], &b[size_t(p) * kPage], kPage));
    plain += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
  const double pages = static_cast<double>(state.iterations()) * kPages;
  state.counters["checked_pages_per_s"] = pages / checked;
  state.counters["plain_pages_per_s"] = pages / plain;
  state.counters["ratio"] = checked / plain;
}

BENCHMARK(BM_DiffBitCheckPerKAgainstPopcount)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
