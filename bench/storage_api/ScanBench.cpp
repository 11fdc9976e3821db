// The full drive scan of a 16-drive machine (SATA, NVMe and USB drives): time per drive, the
// process's CPU time per drive (every thread, the stand-in layer and the simulated machine
// included; the goal is at most 30 ms) and the device requests each drive costs, from the
// machine's command log, so that later changes to the scan can be compared.
#include <benchmark/benchmark.h>

#include <QLoggingCategory>

#include <ctime>
#include <vector>

#include "TestMachine.h"
#include "api/DriveScan.h"
#include "sim/MachineBuilder.h"

namespace {

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sixteenDrives(sim::MachineBuilder& b) {
  for (uint32_t n = 0; n < 16; ++n) {
    sim::DriveSpec s = n % 3 == 0   ? sim::presets::sataDataSsd(n)
                       : n % 3 == 1 ? sim::presets::nvmeSsd(n)
                                    : sim::presets::usbBridgedSsd(n);
    b.addDrive(testsupport::small(s));
    b.withLayout(n, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 0}});
  }
}

void BM_ScanAllDrives(benchmark::State& state) {
  QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
  testsupport::ScopedMachine m(sixteenDrives);
  const bool readSmart = state.range(0) != 0;
  size_t requests = 0;
  size_t drives = 0;
  double cpu = 0;
  for (auto _ : state) {
    m->log().clear();
    std::vector<StorageApi::sDriveInfo> records;
    const double before = processCpuSeconds();
    StorageApi::ScanDrive(records, false, readSmart, nullptr);
    cpu += processCpuSeconds() - before;
    requests += m->log().size();
    drives += records.size();
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(static_cast<int64_t>(drives));  // items/s: drives scanned per second
  state.counters["requests_per_drive"] = drives ? double(requests) / double(drives) : 0.0;
  state.counters["cpu_ms_per_drive"] = drives ? cpu * 1000.0 / double(drives) : 0.0;
  state.counters["time_per_drive"] =
      benchmark::Counter(double(drives), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanAllDrives)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
