// 8 KiB READ(10) requests through a command object's IssueSCSICmd, with a log line written and
// flushed per request as the library's command objects do, beside a plain DeviceIoControl loop of
// the same SCSI pass-through direct requests on the same simulated drive. Counters: requests per
// second of each, and "ratio" = plain / object (how much the object and its log cost).
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_bench
//   build-bench/bench/flashtool/flashtool_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "UFWFlashCmd.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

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

void read10(uint8_t* cdb, uint32_t lba) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x28;
  cdb[2] = static_cast<uint8_t>(lba >> 24);
  cdb[3] = static_cast<uint8_t>(lba >> 16);
  cdb[4] = static_cast<uint8_t>(lba >> 8);
  cdb[5] = static_cast<uint8_t>(lba);
  cdb[8] = kBytes / 512;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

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

  UFWDeviceDesc desc{};
  BenchCmd cmd(&desc, "logs");
  cmd.SetDeviceType(0x01000000);
  HANDLE plain = UFWInterface::_static_MyCreateHandle(0, true, false);
  std::vector<uint8_t> buf(kBytes);
  uint8_t cdb[16];
  double objectSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      read10(cdb, static_cast<uint32_t>(i % 1024) * (kBytes / 512));
      const int r = cmd.IssueSCSICmd(cdb, true, buf.data(), kBytes, 10);
      cmd.Log(1, "READ(10) %d result %d\n", i, r);
      cmd.FlushLog();
    }
    objectSeconds += seconds(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      read10(cdb, static_cast<uint32_t>(i % 1024) * (kBytes / 512));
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
      DeviceIoControl(plain, IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof block, block, sizeof block, &got, nullptr);
    }
    plainSeconds += seconds(t);
  }
  const double runs = static_cast<double>(state.iterations()) * kRequests;
  state.counters["object_per_s"] = runs / objectSeconds;
  state.counters["plain_per_s"] = runs / plainSeconds;
  state.counters["ratio"] = objectSeconds / plainSeconds;
  UFWInterface::CloseDeviceHandle(plain);
  sim::Machine::setCurrent(nullptr);
}

BENCHMARK(BM_IssueScsiCmdAgainstDeviceIoControl)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
