// The sector range commands over 256 MiB of the simulated maker drive's image, in pieces of 128
// sectors by handle: the read, the write, and the write read back and compared (two verification
// passes), beside dd moving the same bytes of the same image file with 64 KiB blocks, over an image
// written once beforehand. Counters are MB/s of each side; "ratio" = dd MB/s / command MB/s by wall
// time, "cpu_ratio" the same by the CPU time each side spent (the commands' thread, dd's process),
// which a loaded machine disturbs less.
//
// A write has a second anchor that does what the command does with standard tools: dd writes the
// command's bytes from a file that holds them, then, for a verified write, dd reads the range back
// into cmp against that file, once for each read-back the command makes (a read-back that compares
// equal ends the passes, so a good range is read back once). "anchor_ratio" and
// "anchor_cpu_ratio" set the command beside it (the CPU of the shell, dd and cmp counts).
// A verified write has a third, like for like with its one write and one read-back and compare:
// dd writes and dd reads back the range with a large block (4 MiB), the read piped into cmp.
// cmp still reads its inputs 4 KiB at a time (its block is the files' st_blksize), which no
// option changes. "like_ratio" and "like_cpu_ratio" set the command beside it.
// And its floor, the verified write's own anchor: a small C program built with this bench
// (VerifyFloor.c) writes the same bytes from memory in 64 KiB pieces with pwrite (each copied into
// a 64 KiB area first, the cheaper way on the host measured), reads each back with pread and
// compares it with memcmp, and reports the CPU and wall time of that loop; a run
// that fails or reads back other bytes fails the bench. "floor_ratio" and "floor_cpu_ratio" set
// the command beside it, the command's CPU being that of the whole process while it runs (the
// simulated device's threads included); the floor runs before the command in every other
// iteration, and "floor_cpu_ratio_min", "_median" and "_max" give the CPU ratio of each iteration.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_sector_bench
//   build-bench/bench/flashtool/flashtool_sector_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "UFW_ST/USBSCSICmd_ST.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User and system time of every thread of this process: a command's work may run on a thread of
// the simulated device as well as on the caller's.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// User and system time of the children waited for so far.
double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr uint32_t kBytes = 256u << 20;
constexpr uint32_t kSectors = kBytes / 512;

class VerifyingCmd : public USBSCSICmd_ST {
 public:
  using USBSCSICmd_ST::USBSCSICmd_ST;
  void SetVerifyCount(int32_t n) { _rwVerifyCount = n; }
};

struct Bench {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qsten2-sector-bench";
  std::shared_ptr<sim::Machine> machine;
  std::filesystem::path image;
  std::filesystem::path source = dir / "source.bin";  // the bytes the commands write

  Bench() {
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec d = sim::presets::makerUsbDrive(0);
    d.capacityBytes = uint64_t(kBytes) * 2;
    b.addDrive(d);
    machine = b.build();
    sim::Machine::setCurrent(machine);
    std::filesystem::current_path(dir);
    image = machine->drive(0)->image().path();
  }
  ~Bench() {
    sim::Machine::setCurrent(nullptr);
    std::filesystem::remove_all(dir);
  }
  // dd over the same bytes of the image file: seconds. By its full path: the layer points PATH at
  // its stand-in programs.
  double dd(bool write) const {
    const std::string cmd =
        write ? "/bin/dd if=/dev/zero of='" + image.string() + "' bs=64K count=4096 conv=notrunc status=none"
              : "/bin/dd if='" + image.string() + "' of=/dev/null bs=64K count=4096 status=none";
    return timed(cmd);
  }
  // dd writing the source file over the range, then `readBacks` times dd reading the range into
  // cmp against the source: seconds, 0 when a step failed or the bytes differ.
  double anchor(int readBacks) const {
    const std::string range = "bs=64K count=4096 status=none";
    std::string cmd = "/bin/dd if='" + source.string() + "' of='" + image.string() + "' " + range + " conv=notrunc";
    for (int i = 0; i < readBacks; ++i)
      cmd += " && /bin/dd if='" + image.string() + "' " + range + " | /usr/bin/cmp -s - '" + source.string() + "'";
    return timed(cmd);
  }
  // The same with a large block for both dd runs.
  double likeForLike() const {
    const std::string range = "bs=4M count=64 status=none";
    return timed("/bin/dd if='" + source.string() + "' of='" + image.string() + "' " + range +
                 " conv=notrunc && /bin/dd if='" + image.string() + "' " + range + " | /usr/bin/cmp -s - '" +
                 source.string() + "'");
  }
  // The floor program over the range: its loop's CPU and wall seconds, or false when it failed.
  bool floor(double& cpu, double& wall) const {
    const std::string cmd = "'" QSTEN2_VERIFY_FLOOR "' '" + image.string() + "' " + std::to_string(kBytes);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    const bool read = std::fscanf(p, "%lf %lf", &cpu, &wall) == 2;
    return ::pclose(p) == 0 && read && cpu > 0 && wall > 0;
  }
  static double timed(const std::string& cmd) {
    const auto t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
};

void run(benchmark::State& state, bool write, int32_t verifyCount) {
  Bench bench;
  sim::VirtualTimeScope time;
  VerifyingCmd cmd;
  cmd.SetDeviceType(UFW_TYPE_USB_FW_UPDATE);
  cmd.SetVerifyCount(verifyCount);
  std::vector<uint8_t> buffer(kBytes);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 13 + i / 512);
  if (write) {
    std::FILE* f = std::fopen(bench.source.c_str(), "wb");
    const bool written = f && std::fwrite(buffer.data(), 1, buffer.size(), f) == buffer.size();
    if (f) std::fclose(f);
    if (!written) state.SkipWithError("the anchor's source file could not be written");
  }
  // A good range is read back once whatever the count: the first read-back that compares equal
  // ends the passes.
  const int readBacks = write && verifyCount > 1 ? 1 : 0;
  double commands = 0, dd = 0, commandsCpu = 0, ddCpu = 0, anchor = 0, anchorCpu = 0, like = 0, likeCpu = 0;
  double floorWall = 0, floorCpu = 0, commandsProcessCpu = 0;
  double floorCpuNow = 0;  // the floor's CPU seconds in this iteration
  auto runFloor = [&] {
    double cpu = 0, wall = 0;
    if (!bench.floor(cpu, wall)) state.SkipWithError("the floor program failed or read back other bytes");
    floorCpu += cpu;
    floorWall += wall;
    floorCpuNow = cpu;
  };
  std::vector<double> floorCpuRatios;  // one an iteration, for min / median / max
  int64_t iteration = 0;
  // The first writer over the sparse image pays for its blocks and its cached pages (a fresh
  // region costs dd five times what a written one does), and the commands always went first:
  // the range is written once before either side is timed.
  if (bench.dd(true) == 0) state.SkipWithError("the image could not be written beforehand");
  for (auto _ : state) {
    const bool floorFirst = readBacks > 0 && iteration++ % 2 == 1;
    if (floorFirst) runFloor();
    auto t = std::chrono::steady_clock::now();
    const double cpu = threadCpuSeconds();
    const double processCpu = processCpuSeconds();
    const int result = write ? cmd.NT_DevWriteSectors(0, cmd.GetHandle(), buffer.data(), 0, kSectors)
                             : cmd.NT_DevReadSectors(0, cmd.GetHandle(), buffer.data(), 0, kSectors);
    if (result != 0) state.SkipWithError("the sector range command failed");
    commands += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    commandsCpu += threadCpuSeconds() - cpu;
    const double commandCpuNow = processCpuSeconds() - processCpu;
    commandsProcessCpu += commandCpuNow;
    const double children = childrenCpuSeconds();
    dd += bench.dd(write);
    ddCpu += childrenCpuSeconds() - children;
    if (!write) continue;
    const double beforeAnchor = childrenCpuSeconds();
    const double a = bench.anchor(readBacks);
    if (a == 0) state.SkipWithError("the anchor failed or read back other bytes");
    anchor += a;
    anchorCpu += childrenCpuSeconds() - beforeAnchor;
    if (readBacks == 0) continue;
    if (!floorFirst) runFloor();
    if (floorCpuNow > 0) floorCpuRatios.push_back(commandCpuNow / floorCpuNow);
    const double beforeLike = childrenCpuSeconds();
    const double l = bench.likeForLike();
    if (l == 0) state.SkipWithError("the like-for-like anchor failed or read back other bytes");
    like += l;
    likeCpu += childrenCpuSeconds() - beforeLike;
  }
  const double mb = static_cast<double>(kBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["command_MB_per_s"] = mb / commands;
  state.counters["dd_MB_per_s"] = dd > 0 ? mb / dd : 0;
  state.counters["ratio"] = dd > 0 ? commands / dd : 0;
  state.counters["cpu_ratio"] = ddCpu > 0 ? commandsCpu / ddCpu : 0;
  if (write) {
    state.counters["anchor_MB_per_s"] = anchor > 0 ? mb / anchor : 0;
    state.counters["anchor_ratio"] = anchor > 0 ? commands / anchor : 0;
    state.counters["anchor_cpu_ratio"] = anchorCpu > 0 ? commandsCpu / anchorCpu : 0;
  }
  if (readBacks > 0) {
    state.counters["like_ratio"] = like > 0 ? commands / like : 0;
    state.counters["like_cpu_ratio"] = likeCpu > 0 ? commandsCpu / likeCpu : 0;
    state.counters["floor_ratio"] = floorWall > 0 ? commands / floorWall : 0;
    state.counters["floor_cpu_ratio"] = floorCpu > 0 ? commandsProcessCpu / floorCpu : 0;
    if (!floorCpuRatios.empty()) {
      std::sort(floorCpuRatios.begin(), floorCpuRatios.end());
      state.counters["floor_cpu_ratio_min"] = floorCpuRatios.front();
      state.counters["floor_cpu_ratio_median"] = floorCpuRatios[floorCpuRatios.size() / 2];
      state.counters["floor_cpu_ratio_max"] = floorCpuRatios.back();
    }
  }
}

void BM_DevReadSectors(benchmark::State& state) {
  run(state, false, 0);
}
void BM_DevWriteSectors(benchmark::State& state) {
  run(state, true, 0);
}
void BM_DevWriteSectorsVerified(benchmark::State& state) {
  run(state, true, 2);
}

BENCHMARK(BM_DevReadSectors)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DevWriteSectors)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DevWriteSectorsVerified)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
