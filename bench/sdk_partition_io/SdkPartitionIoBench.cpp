// 64 MiB through the hidden area (its 128-sector chunks) and through the LUN a letter names (one
// write command, reads in 1024-sector chunks at link code 0x30) of a simulated older-family
// device, written and read, as bytes per second; beside them dd of the same bytes on an image file
// of the same size. The SDK sides include the simulator's own work for each command.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "api/UdvExports.h"
#include "sim/Clock.h"
#include "sim/SdkDevice.h"

namespace {

constexpr uint32_t kSectors = 64u * 1024 * 1024 / 512;
constexpr int64_t kBytes = int64_t(kSectors) * 512;

std::vector<uint8_t>& data() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(static_cast<size_t>(kBytes));
    uint32_t x = 0x2545F491u;
    for (uint8_t& v : b) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      v = uint8_t(x);
    }
    return b;
  }();
  return bytes;
}

// One machine for the whole run: a mode 3 device whose LUN at E: holds no file system (128 MiB,
// sparse) and whose hidden area holds 64 MiB; the library initialised and the device listed.
void machine() {
  static auto* m = [] {
    auto* made = new testsupport::ScopedMachine([](sim::MachineBuilder& b) {
      auto luns = sim::presets::sdkOlderDevice(1, 3, "bench");
      luns[0].sections["sdk"]["hiddenSectors"] = kSectors;
      luns[0].sections["sdk"]["linkCode"] = 0x30;
      luns[0].capacityBytes = 2 * uint64_t(kBytes);
      luns[0].maxTransferBytes = uint32_t(kBytes);
      b.addDrive(luns[0]);
      sim::VolumeSpec raw;
      raw.partitions = {{1, 0}};
      raw.mountPoints = {"E:\\"};
      b.withVolume(raw);
    });
    uint32_t version = 0;
    uint8_t tokens[32 * 19] = {};
    for (int i = 0; i < 32; ++i) tokens[i * 19] = 19;
    uint32_t count = 32;
    uint32_t none[1] = {};
    // The listing's trace would run into the table.
    std::fflush(stdout);
    const int saved = dup(1);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    const bool listed = UDV_InitAPI(&version) == 0 && UDV_ListTokens(tokens, &count, none, none, 0, 0) == 0;
    std::fflush(stdout);
    dup2(saved, 1);
    close(quiet);
    close(saved);
    if (!listed || count != 1) {
      std::fprintf(stderr, "the simulated device was not listed\n");
      std::exit(1);
    }
    return made;
  }();
  (void)m;
}

void HiddenAreaWrite(benchmark::State& s) {
  machine();
  sim::VirtualTimeScope virtualTime;
  for (auto _ : s)
    if (UDV_WriteHiddenArea('E', 0, kSectors, data().data()) != 0) s.SkipWithError("hidden-area write failed");
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void HiddenAreaRead(benchmark::State& s) {
  machine();
  sim::VirtualTimeScope virtualTime;
  std::vector<uint8_t> back(static_cast<size_t>(kBytes));
  for (auto _ : s)
    if (UDV_ReadHiddenArea('E', 0, kSectors, back.data()) != 0) s.SkipWithError("hidden-area read failed");
  // The write above ran first: a read of other bytes measured nothing worth comparing.
  if (back != data()) s.SkipWithError("the hidden area read back other bytes");
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void TargetPartitionWrite(benchmark::State& s) {
  machine();
  sim::VirtualTimeScope virtualTime;
  for (auto _ : s)
    if (UDV_WriteBlock_TargetPartition('E', 0, kSectors, data().data()) != 0)
      s.SkipWithError("target-partition write failed");
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

void TargetPartitionRead(benchmark::State& s) {
  machine();
  sim::VirtualTimeScope virtualTime;
  std::vector<uint8_t> back(static_cast<size_t>(kBytes));
  for (auto _ : s)
    if (UDV_ReadSector_TargetPartition('E', 0, kSectors, back.data()) != 0)
      s.SkipWithError("target-partition read failed");
  if (back != data()) s.SkipWithError("the LUN read back other bytes");
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

// dd of the same 64 MiB into (argument 0) or out of (argument 1) an image file twice as large,
// in blocks of the SDK side's chunk (range 1, in sectors).
void DdOnImage(benchmark::State& s) {
  testsupport::TempDir dir;
  const std::string source = (dir.path() / "source").string();
  const std::string image = (dir.path() / "image").string();
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(data().data()), kBytes);
  const std::string bs = std::to_string(s.range(1) * 512);
  const std::string count = std::to_string(kBytes / (s.range(1) * 512));
  const std::string prepare = "PATH=/usr/bin:/bin; truncate -s " + std::to_string(2 * kBytes) + " '" + image + "'";
  if (std::system(prepare.c_str()) != 0) s.SkipWithError("truncate failed");
  const bool write = s.range(0) == 0;
  const std::string line = "PATH=/usr/bin:/bin; dd if='" + (write ? source : image) + "' of='" +
                           (write ? image : std::string("/dev/null")) + "' bs=" + bs + " count=" + count +
                           (write ? " conv=notrunc" : "") + " status=none";
  if (!write &&
      std::system(("PATH=/usr/bin:/bin; dd if='" + source + "' of='" + image + "' conv=notrunc status=none").c_str()) !=
          0)
    s.SkipWithError("dd failed");
  for (auto _ : s)
    if (std::system(line.c_str()) != 0) s.SkipWithError("dd failed");
  s.SetBytesProcessed(int64_t(s.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(HiddenAreaWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HiddenAreaRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TargetPartitionWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TargetPartitionRead)->Unit(benchmark::kMillisecond)->UseRealTime();
// Write and read in the hidden area's chunk (128 sectors), then in the target partition's (1024).
BENCHMARK(DdOnImage)
    ->Args({0, 128})
    ->Args({1, 128})
    ->Args({0, 1024})
    ->Args({1, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
