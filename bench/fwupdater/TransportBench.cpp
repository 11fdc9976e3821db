// 4 KiB READ(10) requests through the updater's command object (doSendSCSICommand, its log signal
// connected to an updater object's run log as the update connects it) beside a plain
// DeviceIoControl loop of the same SCSI pass-through direct requests on the same simulated W35
// drive, both measured in one run. A request that succeeds emits no log line, so the signal costs
// nothing while every request succeeds; a failed request would make its side look faster, so the
// run stops with an error when one fails. Counters: requests per second of each side and "ratio_*"
// = the object's time / the plain loop's as min/median/max over the repetitions (1.0 is as fast as
// the plain loop).
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_bench
//   build-bench/bench/fwupdater/fwupdater_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "USBSCSI7871.h"
#include "W35FWUpdater.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

#include "../support/BenchRequests.h"

namespace {

constexpr uint32_t kBytes = 4096;
constexpr int kRequests = 2000;

void read10(uint8_t* cdb, uint32_t lba) { benchsupport::read10(cdb, lba, kBytes / 512); }

using benchsupport::seconds;

// The plain side: the same request built by hand and sent.
bool plainRequest(HANDLE plain, const uint8_t* cdb, std::vector<uint8_t>& buf) {
  _SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER request{};
  SCSI_PASS_THROUGH_DIRECT& spt = request.sptd;
  spt.Length = sizeof spt;
  spt.CdbLength = 12;
  spt.SenseInfoLength = 24;
  spt.DataIn = SCSI_IOCTL_DATA_IN;
  spt.DataTransferLength = kBytes;
  spt.TimeOutValue = 20;
  spt.DataBuffer = buf.data();
  spt.SenseInfoOffset = 60;
  std::memcpy(spt.Cdb, cdb, 16);
  DWORD got = 0;
  if (!DeviceIoControl(plain, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request, sizeof request, &got,
                       nullptr))
    return false;
  return spt.ScsiStatus == 0;
}

HANDLE openDrive() {
  return CreateFileA("\\\\.\\PHYSICALDRIVE0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Each repetition times the two loops one after the other, the order turned each time, so that a
// slow moment of a loaded machine falls on both sides alike.
void BM_DoSendScsiCommandAgainstDeviceIoControl(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qsten2-fwupdater-bench";
  std::filesystem::remove_all(dir);
  sim::MachineBuilder b(dir / "machine");
  sim::DriveSpec w35 = sim::presets::makerNvmeBridge(0, "KLU");
  w35.capacityBytes = 64ull << 20;
  b.addDrive(w35);
  auto machine = b.build();
  sim::Machine::setCurrent(machine);
  std::filesystem::current_path(dir);

  W35FWUpdater updater;
  USBSCSI7871 command;
  QObject::connect(&command, &USBSCSI7871::emitLog, &updater, &W35FWUpdater::slot_Log);
  command.Set_SCSI_Handle(openDrive());
  HANDLE plain = openDrive();
  std::vector<uint8_t> buf(kBytes);
  uint8_t cdb[16];
  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double objectSeconds = 0, plainSeconds = 0;
  int failures = 0;
  for (auto _ : state) {
    for (int r = 0; r < repetitions; ++r) {
      double took[2] = {};
      for (int k = 0; k < 2; ++k) {
        const int side = (k + r) % 2;
        const auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < kRequests; ++i) {
          read10(cdb, static_cast<uint32_t>(i % 1024) * (kBytes / 512));
          if (side == 1)
            failures += plainRequest(plain, cdb, buf) ? 0 : 1;
          else
            failures += command.doSendSCSICommand(cdb, 1, buf.data(), kBytes, 20) != 0;
        }
        took[side] = seconds(t);
      }
      ratios.push_back(took[0] / took[1]);
      objectSeconds += took[0];
      plainSeconds += took[1];
    }
  }
  if (failures) state.SkipWithError("requests failed");
  const double runs = static_cast<double>(state.iterations()) * repetitions * kRequests;
  state.counters["object_per_s"] = runs / objectSeconds;
  state.counters["plain_per_s"] = runs / plainSeconds;
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_max"] = ratios.back();
  }
  CloseHandle(plain);
  command.Set_SCSI_Handle(INVALID_HANDLE_VALUE);
  sim::Machine::setCurrent(nullptr);
}

BENCHMARK(BM_DoSendScsiCommandAgainstDeviceIoControl)
    ->Arg(15)
    ->ArgName("repetitions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
