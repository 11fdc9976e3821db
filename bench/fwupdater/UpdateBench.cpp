// The whole firmware update of a 1 MiB package (UpdateFw from the files to "END": the switch to
// bulk-only transport with its relink, the jump to the boot code, the burner, the block scan, the
// four blocks programmed, the jump back to the firmware and the information block's final write)
// on the simulated W35 drive, beside the writer programming the same package alone on the same
// drive (Load_FW_7871, the burner already running and the firmware blocks already found, as the
// update has them before it programs). Both run in each iteration, the order turned each time so
// that a slow moment of a loaded machine falls on both alike; each side gets a new machine whose
// drive runs the old firmware, built outside the timing.
//
// Virtual time: the update's waits (the pauses before and in the jumps, the 2 s after the cache
// sync) advance the clock at once, so the figures hold the command work alone and do not vary with
// the waits. Counters, per run:
//   update_ms, writer_ms          wall time of each side (the benchmark's time is the update's)
//   update_cpu_ms, writer_cpu_ms  the process's CPU time of each side, and cpu_ratio = update /
//                                 writer over all iterations (no time the process waited for
//                                 the processor counts)
//   update_waits_ms               the waits the update's clock took (virtual)
//   update_with_waits_ms          update_ms + update_waits_ms: the update with its waits taken for real
//   *_requests, *_wire_per_byte   requests, and bytes on the wire (each request's data transfer
//                                 length) per package byte
//   log_lines, log_lines_per_s    lines of the update's run log, and per second of update_ms
//   ratio_min/median/max          update time / writer time of the same iteration
// A failed update or programming would make its side look fast: the run stops with an error when
// either fails or the drive does not run the new version afterwards.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_update_bench
//   build-bench/bench/fwupdater/fwupdater_update_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NetworkInterfaces.h"
#include "UpdateDrive.h"
#include "sim/Clock.h"

#include "../support/BenchRequests.h"
#include "QuietMain.h"

namespace {

using benchsupport::Bytes;

constexpr char kNewVersion[] = "BENCH2";

void writeFile(const char* name, const Bytes& bytes) {
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The lines of every run log under the current folder (the last one has no line end); the logs
// are removed.
double takeRunLogLines() {
  double lines = 0;
  if (!std::filesystem::exists("MP_Log")) return 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator("MP_Log")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    if (!text.empty() && text.back() != '\n') lines += 1;
  }
  std::filesystem::remove_all("MP_Log");
  return lines;
}

struct Side {
  double seconds = 0;
  double cpuSeconds = 0;  // the process's
  double requests = 0;
  double wireBytes = 0;
};

// UpdateFw on a new machine, the files in the current folder. False when it fails.
bool timeUpdate(Side& side, double& waitsMs, double& logLines) {
  auto m = benchsupport::oldFirmwareMachine();
  W35FWUpdater updater;
  char firmware[] = "package.bin", burner[] = "burner.bin", csv[] = "flashinfo.csv", drive[] = "0";
  benchsupport::Traffic traffic(**m);
  const uint64_t startMs = sim::Clock::instance().nowMs();
  const std::clock_t cpu = std::clock();
  const auto started = std::chrono::steady_clock::now();
  const int result = updater.UpdateFw(firmware, burner, csv, drive, 0, nullptr);
  side.seconds = benchsupport::seconds(started);
  side.cpuSeconds = double(std::clock() - cpu) / CLOCKS_PER_SEC;
  traffic.stop();
  waitsMs = double(sim::Clock::instance().nowMs() - startMs);
  side.requests = double(traffic.requests);
  side.wireBytes = double(traffic.bytes);
  logLines = takeRunLogLines();
  return result == 0 && (*m)->drive(0)->spec().revision == kNewVersion;
}

// The writer alone programming `package` on a new machine. False when it fails.
bool timeWriter(Side& side, Bytes package, const std::string& csv, const Bytes& burner) {
  auto m = benchsupport::oldFirmwareMachine();
  benchsupport::ReadyWriter w;
  if (!w.prepare(csv, burner)) return false;
  benchsupport::Traffic traffic(**m);
  const std::clock_t cpu = std::clock();
  const auto started = std::chrono::steady_clock::now();
  const int result =
      w.updater.Load_FW_7871(reinterpret_cast<char*>(package.data()), static_cast<unsigned>(package.size()));
  side.seconds = benchsupport::seconds(started);
  side.cpuSeconds = double(std::clock() - cpu) / CLOCKS_PER_SEC;
  traffic.stop();
  side.requests = double(traffic.requests);
  side.wireBytes = double(traffic.bytes);
  return result == 0;
}

void BM_UpdateAgainstWriterAlone(benchmark::State& s) {
  sim::VirtualTimeScope virtualTime;
  testsupport::TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  fwupdater::setNetworkInterfaceSource(
      [] { return QList<fwupdater::NetworkInterfaceEntry>{{QNetworkInterface::Ethernet, "00:11:22:AA:BB:CC"}}; });
  const Bytes package = testsupport::firmwarePackage(benchsupport::oneMiBImage(kNewVersion));
  const std::string csv = benchsupport::updateFlashCsv();
  const Bytes burner = benchsupport::updateBurner();
  writeFile("package.bin", package);
  writeFile("burner.bin", burner);
  writeFile("flashinfo.csv", Bytes(csv.begin(), csv.end()));

  Side update, writer, total[2];
  double waitsMs = 0, logLines = 0, allWaitsMs = 0, allLogLines = 0;
  std::vector<double> ratios;
  int iteration = 0;
  // A warm-up of each side, untimed: the first machine, files and allocations cost more.
  if (!timeUpdate(update, waitsMs, logLines) || !timeWriter(writer, package, csv, burner))
    s.SkipWithError("the update or the writer's programming failed");
  for (auto _ : s) {
    bool good = true;
    for (int k = 0; k < 2; ++k) {
      if ((k + iteration) % 2 == 0)
        good &= timeUpdate(update, waitsMs, logLines);
      else
        good &= timeWriter(writer, package, csv, burner);
    }
    ++iteration;
    if (!good) {
      s.SkipWithError("the update or the writer's programming failed");
      break;
    }
    s.SetIterationTime(update.seconds);
    ratios.push_back(update.seconds / writer.seconds);
    for (int i = 0; i < 2; ++i) {
      const Side& one = i == 0 ? update : writer;
      total[i].seconds += one.seconds;
      total[i].cpuSeconds += one.cpuSeconds;
      total[i].requests += one.requests;
      total[i].wireBytes += one.wireBytes;
    }
    allWaitsMs += waitsMs;
    allLogLines += logLines;
  }
  fwupdater::setNetworkInterfaceSource(nullptr);
  std::filesystem::current_path(previous);
  const double runs = double(ratios.size());
  if (runs == 0) return;
  const double packageBytes = double(package.size()) * runs;
  s.counters["package_bytes"] = double(package.size());
  s.counters["update_ms"] = total[0].seconds * 1000 / runs;
  s.counters["writer_ms"] = total[1].seconds * 1000 / runs;
  s.counters["update_cpu_ms"] = total[0].cpuSeconds * 1000 / runs;
  s.counters["writer_cpu_ms"] = total[1].cpuSeconds * 1000 / runs;
  s.counters["cpu_ratio"] = total[1].cpuSeconds > 0 ? total[0].cpuSeconds / total[1].cpuSeconds : 0;
  s.counters["update_waits_ms"] = allWaitsMs / runs;
  s.counters["update_with_waits_ms"] = (total[0].seconds * 1000 + allWaitsMs) / runs;
  s.counters["update_requests"] = total[0].requests / runs;
  s.counters["writer_requests"] = total[1].requests / runs;
  s.counters["update_wire_per_byte"] = total[0].wireBytes / packageBytes;
  s.counters["writer_wire_per_byte"] = total[1].wireBytes / packageBytes;
  s.counters["log_lines"] = allLogLines / runs;
  s.counters["log_lines_per_s"] = allLogLines / total[0].seconds;
  benchsupport::ratioCounters(s, ratios);
}

BENCHMARK(BM_UpdateAgainstWriterAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

// In a sanitizer build the address sanitizer's allocator hands freed pages back to the system every
// few seconds, and the pages touched again cost one side of an iteration up to ten times what the
// other paid: kept off, so that the two sides meet the same allocator.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_release_to_os_interval_ms=-1"; }
#endif

int main(int argc, char** argv) { return benchsupport::runBenchmarksQuietly(argc, argv); }
