// The Hynix OTP decode of one CE by the read-retry table manager on the simulated W35 drive
// running its burner: four dies, two candidate passes each (the first announces a table of a width
// the flash does not use, the second decodes), so the CE ID read, eight 8192-byte OTP reads and
// four votes a CE. Beside it the same eight reads alone through the same command object, both measured in one run.
// Counters: microseconds per CE of each side and "ratio_*" = the manager's time / the reads' as
// min/median/max over the repetitions (1.0: the vote costs nothing beside the reads). A failed
// read or decode would make its side look faster, so the run stops with an error when one fails.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_retry_bench
//   build-bench/bench/fwupdater/fwupdater_retry_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "FH_Paramater.h"
#include "RetryTableManager.h"
#include "SortingManager.h"
#include "USBSCSI7871.h"
#include "sim/Clock.h"
#include "sim/Controller7871.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

#include "../support/BenchRequests.h"
#include "PlainRequests.h"

namespace {

constexpr int kDies = 4;
constexpr int kSteps = 31;
constexpr int kBytesPerStep = 7;
constexpr int kCesPerRepetition = 20;
// The Hynix 3-D ID whose CE 0 byte 6 (ADh) gives the candidate passes 0 and 2.
const std::vector<uint8_t> kId = {0xAD, 0x3C, 0x18, 0xA3, 0x61, 0x80, 0xAD};

std::vector<uint8_t> table(int width, uint8_t seed) {
  std::vector<uint8_t> t(size_t(kSteps) * width, 0);
  for (size_t i = size_t(width); i < t.size(); ++i) t[i] = static_cast<uint8_t>(seed + 29 * i + (i >> 4)) | 1;
  return t;
}

void BM_HynixOtpDecodeAgainstItsReads(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qsten2-fwupdater-retry-bench";
  std::filesystem::remove_all(dir);
  sim::MachineBuilder b(dir / "machine");
  sim::DriveSpec w35 = sim::presets::makerNvmeBridge(0, "KLU");
  w35.capacityBytes = 64ull << 20;
  w35.sections["controller7871"] = {{"startMode", 3}};
  w35.sections["flash"] = {{"id", kId}, {"ces", 1}, {"dies", kDies}};
  b.addDrive(w35);
  auto machine = b.build();
  sim::Machine::setCurrent(machine);
  std::filesystem::current_path(dir);
  sim::VirtualTimeScope time;
  sim::Drive& drive = *machine->drive(0);
  for (int die = 0; die < kDies; ++die) {
    const auto offset = static_cast<uint8_t>(die * 32);
    sim::c7871::setOtpRetryArea(drive, 0, offset, 0, 0, kSteps, 5, table(5, uint8_t(die)));
    sim::c7871::setOtpRetryArea(drive, 0, offset, 2, 0, kSteps, kBytesPerStep, table(kBytesPerStep, uint8_t(die)));
  }

  USBSCSI7871 command;
  command.Set_SCSI_Handle(benchsupport::openDrive0());
  int failures = command.USB_SetAPKey() != 0;
  auto record = std::make_unique<FH_Paramater>();
  std::memcpy(record->ID, kId.data(), kId.size());
  record->ED3 = record->b3D = 1;
  record->bHynix3D = record->bHynixId5_80 = 1;
  record->FlhNumber = 1;
  record->DieNumber = kDies;
  record->ChannelNumber = 1;
  record->Block_Per_Die = 16;
  SortingManager sorting;
  sorting.Init(record.get(), 0);
  std::unique_ptr<unsigned char[]> reply(new unsigned char[RetryTableManager::kOtpReplyBytes]);

  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double managerSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    const auto r = benchsupport::alternate(
        repetitions,
        [&] {
          for (int ce = 0; ce < kCesPerRepetition; ++ce) {
            RetryTableManager manager;
            manager.Init(record.get(), &command, {}, &sorting);
            failures += manager.RTManager_CheckHynixRetryTable16nm(RetryTableManager::kD3, 0) != 0;
          }
        },
        [&] {
          for (int ce = 0; ce < kCesPerRepetition; ++ce)
            for (int die = 0; die < kDies; ++die)
              for (unsigned char pass : {0, 2})
                failures += command.ST_GetSetRetryTable(2, 0, reply.get(), RetryTableManager::kOtpReplyBytes, 0,
                                                        static_cast<unsigned char>(die * 32), pass) != 0;
        },
        managerSeconds, readSeconds);
    ratios.insert(ratios.end(), r.begin(), r.end());
  }
  for (int die = 0; die < kDies; ++die) failures += record->RetryStatusD3[die] != RetryTableManager::kFoundPassTwo;
  if (failures) state.SkipWithError("reads or decodes failed");
  const double ces = static_cast<double>(state.iterations()) * repetitions * kCesPerRepetition;
  state.counters["manager_us_per_ce"] = 1e6 * managerSeconds / ces;
  state.counters["reads_us_per_ce"] = 1e6 * readSeconds / ces;
  benchsupport::ratioCounters(state, ratios);
  command.Set_SCSI_Handle(INVALID_HANDLE_VALUE);
  sim::Machine::setCurrent(nullptr);
}

BENCHMARK(BM_HynixOtpDecodeAgainstItsReads)
    ->Arg(11)
    ->ArgName("repetitions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
