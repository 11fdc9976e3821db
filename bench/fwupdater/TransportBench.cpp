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
#include "PlainRequests.h"

namespace {

constexpr uint32_t kBytes = 4096;
constexpr int kRequests = 2000;

void read10(uint8_t* cdb, uint32_t lba) { benchsupport::read10(cdb, lba, kBytes / 512); }

using benchsupport::seconds;

// The plain side: the same request built by hand and sent.
bool plainRequest(HANDLE plain, const uint8_t* cdb, std::vector<uint8_t>& buf) {
  return benchsupport::plainRequest(plain, cdb, SCSI_IOCTL_DATA_IN, buf.data(), kBytes);
}

using benchsupport::openDrive0;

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
  command.Set_SCSI_Handle(openDrive0());
  HANDLE plain = openDrive0();
  std::vector<uint8_t> buf(kBytes);
  uint8_t cdb[16];
  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double objectSeconds = 0, plainSeconds = 0;
  int failures = 0;
  for (auto _ : state) {
    const auto r = benchsupport::alternate(
        repetitions,
        [&] {
          for (int i = 0; i < kRequests; ++i) {
            read10(cdb, static_cast<uint32_t>(i % 1024) * (kBytes / 512));
            failures += command.doSendSCSICommand(cdb, 1, buf.data(), kBytes, 20) != 0;
          }
        },
        [&] {
          for (int i = 0; i < kRequests; ++i) {
            read10(cdb, static_cast<uint32_t>(i % 1024) * (kBytes / 512));
            failures += plainRequest(plain, cdb, buf) ? 0 : 1;
          }
        },
        objectSeconds, plainSeconds);
    ratios.insert(ratios.end(), r.begin(), r.end());
  }
  if (failures) state.SkipWithError("requests failed");
  const double runs = static_cast<double>(state.iterations()) * repetitions * kRequests;
  state.counters["object_per_s"] = runs / objectSeconds;
  state.counters["plain_per_s"] = runs / plainSeconds;
  benchsupport::ratioCounters(state, ratios);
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
