// The firmware writer programming the four firmware blocks of a 1 MiB code image on the simulated
// W35 drive in burner mode (Toshiba MLC flash, 128 pages of 16 KiB a block), all measured in one
// run: the requests and the bytes on the wire (each request's data transfer length) per image byte,
// the waits the transport took on the virtual clock ("transport_virtual_ms"; none while every
// command succeeds), the time the read-back compare takes in DiffBitCheckPerK, replayed over the
// page sizes the update compared ("diffbit_ms"), the rest of the update's wall time, which is the
// transport's ("transport_ms"), and "ratio" = the compare's time / the transport's.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_writer_bench
//   build-bench/bench/fwupdater/fwupdater_writer_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "MemManager.h"
#include "UpdateDrive.h"
#include "sim/Clock.h"

namespace {

using benchsupport::Bytes;

constexpr uint32_t kPage = 16384;

void ProgramFourBlocksOfOneMiB(benchmark::State& s) {
  sim::VirtualTimeScope virtualTime;
  const Bytes image = benchsupport::oneMiBImage("BENCH1");
  const std::string csv = benchsupport::updateFlashCsv();
  const Bytes burner = benchsupport::updateBurner();
  double requests = 0, wireBytes = 0, virtualMs = 0, updateSeconds = 0, compareSeconds = 0;
  for (auto _ : s) {
    auto m = benchsupport::oldFirmwareMachine();
    benchsupport::ReadyWriter w;
    if (!w.prepare(csv, burner)) {
      s.SkipWithError("the burner does not run or the scan fails");
      break;
    }
    Bytes package = testsupport::firmwarePackage(image);
    benchsupport::Traffic traffic(**m);
    const uint64_t startMs = sim::Clock::instance().nowMs();
    const auto started = std::chrono::steady_clock::now();
    const int result =
        w.updater.Load_FW_7871(reinterpret_cast<char*>(package.data()), static_cast<unsigned>(package.size()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    s.SetIterationTime(took);
    updateSeconds += took;
    traffic.stop();
    if (result != 0) {
      s.SkipWithError("the update fails");
      break;
    }
    virtualMs += double(sim::Clock::instance().nowMs() - startMs);
    requests += double(traffic.requests);
    wireBytes += double(traffic.bytes);
    // The compares the update made: each block's pages but the last over 16 KiB or, for the four
    // full pages (ID, header, after-code, code pointer), over 4 KiB.
    const int pages = w.writer->pagesPerCodeBlock();
    Bytes a(kPage, 0x5A), b(kPage, 0x5A);
    const auto t0 = std::chrono::steady_clock::now();
    for (int block = 0; block < 4; ++block)
      for (int p = 0; p < pages; ++p) {
        const bool full = p == 0 || p == 1 || p == pages - 3 || p == pages - 1;
        benchmark::DoNotOptimize(
            Utilities().DiffBitCheckPerK(a.data(), b.data(), full ? 4096 : int(kPage), 10, nullptr, nullptr));
      }
    compareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double runs = double(s.iterations()), imageBytes = double(image.size()) * runs;
  s.counters["requests_per_image_byte"] = runs ? requests / imageBytes : 0;
  s.counters["wire_bytes_per_image_byte"] = runs ? wireBytes / imageBytes : 0;
  const double transportSeconds = updateSeconds - compareSeconds;
  s.counters["transport_virtual_ms"] = runs ? virtualMs / runs : 0;
  s.counters["transport_ms"] = runs ? transportSeconds * 1000 / runs : 0;
  s.counters["diffbit_ms"] = runs ? compareSeconds * 1000 / runs : 0;
  s.counters["ratio"] = transportSeconds > 0 ? compareSeconds / transportSeconds : 0;
}
// The wall time is the update's alone (the machine, the burner and the scan left out).
BENCHMARK(ProgramFourBlocksOfOneMiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
