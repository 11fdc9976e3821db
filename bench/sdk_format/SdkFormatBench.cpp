// The library's FAT and exFAT writers on sparse LUNs of simulated SDK devices (the FAT32 waits
// in virtual time): wall time, commands sent and bytes written per format; beside them mkfs.fat
// and mkfs.exfat on sparse image files of the same size, as wall time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "FormatTestSupport.h"
#include "TestMachine.h"
#include "format/ExFat.h"
#include "format/FatFormat.h"
#include "sim/Clock.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// Sums over whatever the log holds at the call. Both callers clear the log at the start of each
// iteration, so the counters describe the last format alone, not the total of the run.
void count(benchmark::State& s, sim::Machine& m) {
  uint64_t bytes = 0, commands = 0;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
    ++commands;
    // 0x2A is WRITE(10), 0x8A is WRITE(16) and 0xFF lies in the vendor-specific range; other
    // commands count as commands but add no bytes.
    if (!r.command.empty() && (r.command[0] == 0x2A || r.command[0] == 0x8A || r.command[0] == 0xFF))
      bytes += r.transferLength;
  }
  s.counters["commands"] = double(commands);
  s.counters["bytesWritten"] = double(bytes);
}

void FormatFatOnSdkDevice(benchmark::State& s) {
  const uint64_t sectors = uint64_t(s.range(0)) * kGiB / 512;
  sim::VirtualTimeScope virtualTime;
  auto m = formattest::sdkMachine(sectors);
  formattest::SimFormatTarget t;
  for (auto _ : s) {
    m->log().clear();
    // The sector count is narrowed to 32 bits, so the argument must stay below 2048 GiB: 256 GiB
    // gives 536870912 sectors, which fits.
    if (sdk::FormatFat(t, 0, static_cast<uint32_t>(sectors), 0, 15, "BENCH", 0, 0, 0) != 0)
      s.SkipWithError("format failed");
  }
  count(s, *m);
}

// The extra sector takes the largest case past 32 bits: {2048, 1} gives 4294967296 + 1 sectors, so
// the count is passed on uncast.
void FormatExFatOnSdkDevice(benchmark::State& s) {
  // range(0) GiB, and range(1) sectors more.
  const uint64_t sectors = uint64_t(s.range(0)) * kGiB / 512 + uint64_t(s.range(1));
  auto m = formattest::sdkMachine(sectors);
  formattest::SimFormatTarget t;
  for (auto _ : s) {
    m->log().clear();
    std::fflush(stdout);
    if (sdk::FormatExFat(t, 0, sectors, 0, "BENCH", 0, 2048) != 0) s.SkipWithError("format failed");
  }
  count(s, *m);
}

void MkfsOnImage(benchmark::State& s, const std::string& tool) {
  const uint64_t bytes = uint64_t(s.range(0)) * kGiB + uint64_t(s.range(1)) * 512;
  testsupport::TempDir dir;
  const std::string image = (dir.path() / "image").string();
  for (auto _ : s) {
    // Deleting and recreating the image gives each run an empty sparse file; this is timed along
    // with the tool. The && chain makes a failure at any step reach the exit status.
    const std::string line = "PATH=/usr/sbin:/usr/bin:/sbin:/bin; rm -f '" + image + "' && truncate -s " +
                             std::to_string(bytes) + " '" + image + "' && " + tool + " '" + image + "' >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) s.SkipWithError((tool + " failed").c_str());
  }
}

void MkfsFat(benchmark::State& s) {
  MkfsOnImage(s, "mkfs.fat");
}
void MkfsExFat(benchmark::State& s) {
  MkfsOnImage(s, "mkfs.exfat");
}

}  // namespace

BENCHMARK(FormatFatOnSdkDevice)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
// The second argument is 0 but required, as MkfsOnImage reads range(1). Real time matters here
// because the tool works in a child process, outside this process's CPU time.
BENCHMARK(MkfsFat)->Args({1, 0})->Args({32, 0})->Args({256, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FormatExFatOnSdkDevice)
    ->Args({1, 0})
    ->Args({256, 0})
    ->Args({2048, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(MkfsExFat)->Args({1, 0})->Args({256, 0})->Args({2048, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
