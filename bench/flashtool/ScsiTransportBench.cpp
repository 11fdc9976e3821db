// 8 KiB READ(10) requests through a command object's IssueSCSICmd beside a plain DeviceIoControl
// loop of the same SCSI pass-through direct requests on the same simulated drive. The object's
// logger stays at its default level; its request path writes no line for a request that succeeds,
// as in the library, whose command objects log failures and steps rather than every request. A
// third loop adds a trace line per request, written and flushed as every logged line is, to show
// what such a line costs; its lines go to a file (the logger also echoes every line to standard
// output, which is pointed at a file while the loops run), so that a terminal's speed does not
// enter the figure. Counters: requests per second of the object and of the plain loop;
// "ratio_*" = the object's time / the plain loop's as min/median/max over the repetitions (1.0 is
// as fast as the plain loop; the goal is at most 1.1), "cpu_ratio_*" the same by each loop's
// thread CPU time (CLOCK_THREAD_CPUTIME_ID), which time other programs of a loaded machine take
// does not enter, and "traced_ratio_median" / "traced_cpu_ratio_median" the same for the object
// with its trace line.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_bench
//   build-bench/bench/flashtool/flashtool_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "UFWFlashCmd.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

#include "../support/BenchRequests.h"

namespace {

constexpr uint32_t kBytes = 8192;
constexpr int kRequests = 2000;

class BenchCmd : public UFWFlashCmd {
 public:
  BenchCmd(const UFWDeviceDesc* desc, const char* logDir) : UFWFlashCmd(desc, logDir) {}
  int _Dev_IssueIOCmd(const uint8_t*, uint32_t, uint8_t, uint8_t, uint8_t*, uint32_t) override { return 0; }
  int Dev_InitDrive(const char*) override { return 0; }
  int Dev_GetFlashID(uint8_t*) override { return 0; }
  int USB_JumpBackISP(bool, bool) override { return 0; }
  int Dev_ReadBuffer(uint8_t, uint8_t*, uint32_t) override { return 0; }
  int Dev_WriteBuffer(uint8_t, uint8_t*, uint32_t) override { return 0; }
};

void read10(uint8_t* cdb, uint32_t lba) { benchsupport::read10(cdb, lba, kBytes / 512); }

using benchsupport::seconds;

// CPU time of the calling thread, in seconds.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Standard output pointed at a file for the life of the object.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& file) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

// The plain side: the same SCSI pass-through direct block built by hand and sent.
bool plainRequest(HANDLE plain, uint8_t* cdb, std::vector<uint8_t>& buf) {
  alignas(8) uint8_t block[96] = {};
  SCSI_PASS_THROUGH_DIRECT spt{};
  spt.Length = sizeof spt;
  spt.CdbLength = 16;
  spt.SenseInfoLength = 24;
  spt.DataIn = SCSI_IOCTL_DATA_IN;
  spt.DataTransferLength = kBytes;
  spt.TimeOutValue = 10;
  spt.DataBuffer = buf.data();
  spt.SenseInfoOffset = 60;
  std::memcpy(spt.Cdb, cdb, 16);
  std::memcpy(block, &spt, sizeof spt);
  DWORD got = 0;
  if (!DeviceIoControl(plain, IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof block, block, sizeof block, &got, nullptr))
    return false;
  std::memcpy(&spt, block, sizeof spt);
  return spt.ScsiStatus == 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? Spread{} : Spread{v.front(), v[v.size() / 2], v.back()};
}

// Each repetition times the three loops one after another, the order turned each time, so that a
// slow moment of a loaded machine falls on every side alike.
void BM_IssueScsiCmdAgainstDeviceIoControl(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qsten2-flashtool-bench";
  std::filesystem::remove_all(dir);
  sim::MachineBuilder b(dir / "machine");
  sim::DriveSpec usb = sim::presets::usbBridgedSsd(0);
  usb.capacityBytes = 64ull << 20;
  b.addDrive(usb);
  auto machine = b.build();
  sim::Machine::setCurrent(machine);
  std::filesystem::current_path(dir);
  // The logger makes its stamped folder, not the folders above it.
  std::filesystem::create_directories(dir / "logs");

  UFWDeviceDesc desc{};
  BenchCmd cmd(&desc, "logs");
  cmd.SetDeviceType(0x01000000);
  HANDLE plain = UFWInterface::_static_MyCreateHandle(0, true, false);
  std::vector<uint8_t> buf(kBytes);
  uint8_t cdb[16];
  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> traced, bare, tracedCpu, bareCpu;
  double objectSeconds = 0, plainSeconds = 0;
  int failures = 0;  // a failed request is cheaper and would flatter its side
  const StdoutToFile quiet(dir / "traced-lines.txt");
  for (auto _ : state) {
    for (int r = 0; r < repetitions; ++r) {
      double took[3] = {};
      double cpu[3] = {};
      for (int k = 0; k < 3; ++k) {
        const int side = (k + r) % 3;
        const auto t = std::chrono::steady_clock::now();
        const double c = threadCpuSeconds();
        for (int i = 0; i < kRequests; ++i) {
          read10(cdb, static_cast<uint32_t>(i % 1024) * (kBytes / 512));
          if (side == 2) {
            failures += plainRequest(plain, cdb, buf) ? 0 : 1;
            continue;
          }
          const int result = cmd.IssueSCSICmd(cdb, true, buf.data(), kBytes, 10);
          failures += result != 0;
          if (side == 0) {
            // A trace line at the library's ordinary level, under the default threshold.
            cmd.Log(1, "READ(10) %d result %d\n", i, result);
            cmd.FlushLog();
          }
        }
        took[side] = seconds(t);
        cpu[side] = threadCpuSeconds() - c;
      }
      traced.push_back(took[0] / took[2]);
      bare.push_back(took[1] / took[2]);
      tracedCpu.push_back(cpu[0] / cpu[2]);
      bareCpu.push_back(cpu[1] / cpu[2]);
      objectSeconds += took[1];
      plainSeconds += took[2];
    }
  }
  if (failures) state.SkipWithError("requests failed");
  const double runs = static_cast<double>(state.iterations()) * repetitions * kRequests;
  state.counters["object_per_s"] = runs / objectSeconds;
  state.counters["plain_per_s"] = runs / plainSeconds;
  const Spread object = spread(bare);
  state.counters["ratio_min"] = object.min;
  state.counters["ratio_median"] = object.median;
  state.counters["ratio_max"] = object.max;
  const Spread objectCpu = spread(bareCpu);
  state.counters["cpu_ratio_min"] = objectCpu.min;
  state.counters["cpu_ratio_median"] = objectCpu.median;
  state.counters["cpu_ratio_max"] = objectCpu.max;
  state.counters["traced_ratio_median"] = spread(traced).median;
  state.counters["traced_cpu_ratio_median"] = spread(tracedCpu).median;
  UFWInterface::CloseDeviceHandle(plain);
  sim::Machine::setCurrent(nullptr);
}

BENCHMARK(BM_IssueScsiCmdAgainstDeviceIoControl)
    ->Arg(15)
    ->ArgName("repetitions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
