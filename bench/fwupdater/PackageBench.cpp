// Splitting a 4 MiB firmware package (the code image up to "ORV_AFS", the appended ID, pad and
// Hynix table files found from the end, the image's completeness check) and the code CRC over its
// code image, per MB, beside zlib's crc32 over the same bytes. The CRC benchmark times both in
// each iteration and reports "ratio" = the code CRC's time / zlib's (1.0 is as fast as zlib).
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_package_bench
//   build-bench/bench/fwupdater/fwupdater_package_bench
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "FirmwarePackage.h"
#include "W35FWUpdater.h"

namespace {

constexpr double kMB = 1e6;

// Four sections of 1 MiB less the header and trailer, so that the package is 4 MiB and a bit.
const std::vector<uint8_t>& package() {
  static const std::vector<uint8_t> p =
      testsupport::firmwarePackage(testsupport::codeImage("BENCH", {2048, 2048, 2048, 2032}), 3 * 16384);
  return p;
}

size_t codeLength() {
  return package().size() - 7 - 4096 - 8192 - 3 * 16384 - 3 * testsupport::kAppendedTrailerBytes;
}

void PackageSplit(benchmark::State& s) {
  std::vector<uint8_t> p = package();
  auto record = std::make_unique<FH_Paramater>();
  record->ID[0] = 0xAD;
  record->PageSizeK = 16;
  for (auto _ : s) {
    W35FWUpdater updater;
    auto* writer = new CuvsISP7871(nullptr, 2);
    writer->takeFlashRecord(record.get());
    updater.adoptWriter(writer);
    // A writer without a drive has no firmware blocks to program: 7 once the package split.
    if (updater.Load_FW_7871(reinterpret_cast<char*>(p.data()), static_cast<unsigned>(p.size())) !=
            CuvsISP7871::kNotFourBlocks ||
        writer->codeLength() != static_cast<int>(codeLength())) {
      s.SkipWithError("the package does not split");
      break;
    }
  }
  s.counters["MB_per_s"] = benchmark::Counter(double(p.size()) / kMB, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(PackageSplit)->Unit(benchmark::kMillisecond);

void CodeCrcBesideZlib(benchmark::State& s) {
  const std::vector<uint8_t>& p = package();
  const auto n = static_cast<unsigned>(codeLength());
  double codeSeconds = 0, zlibSeconds = 0;
  for (auto _ : s) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CuvsISP7871::R53_FW_CRC32(reinterpret_cast<const unsigned*>(p.data()), n));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(crc32(0, p.data(), n));
    const auto t2 = std::chrono::steady_clock::now();
    codeSeconds += std::chrono::duration<double>(t1 - t0).count();
    zlibSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mb = double(n) / kMB * double(s.iterations());
  s.counters["code_crc_MB_per_s"] = codeSeconds > 0 ? mb / codeSeconds : 0;
  s.counters["zlib_MB_per_s"] = zlibSeconds > 0 ? mb / zlibSeconds : 0;
  s.counters["ratio"] = zlibSeconds > 0 ? codeSeconds / zlibSeconds : 0;
}
BENCHMARK(CodeCrcBesideZlib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
