// The S.M.A.R.T. refresh pass over a 16-drive machine (SATA, NVMe and USB drives), as the manager's
// 1000 ms tick runs it: the processor time of one pass, including the drive records' updates on
// the window's thread, and that time as a share of one core over the tick (goal: at most 1 %).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <ctime>
#include <vector>

#include "DataStorage.h"
#include "DiskManager.h"
#include "Intervals.h"
#include "TestMachine.h"
#include "api/DriveScan.h"
#include "sim/MachineBuilder.h"

namespace {

void sixteenDrives(sim::MachineBuilder& b) {
  for (uint32_t n = 0; n < 16; ++n) {
    sim::DriveSpec s = n % 3 == 0   ? sim::presets::sataDataSsd(n)
                       : n % 3 == 1 ? sim::presets::nvmeSsd(n)
                                    : sim::presets::usbBridgedSsd(n);
    b.addDrive(testsupport::small(s));
  }
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void BM_RefreshPass(benchmark::State& state) {
  QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
  testsupport::ScopedMachine m(sixteenDrives);
  std::vector<StorageApi::sDriveInfo> records;
  StorageApi::ScanDrive(records, true, true, nullptr);
  DataStorage::instance()->clearDrives();
  for (const auto& r : records) DataStorage::instance()->updateFromScan(r);
  DiskManager::instance();  // the slot map the pass asks

  SmartAutoScan refresher;
  double cpu = 0;
  m->log().clear();
  for (auto _ : state) {
    const double before = processCpuSeconds();
    refresher.onTriggered();
    QCoreApplication::processEvents();  // the records' updates, queued to this thread
    cpu += processCpuSeconds() - before;
  }
  const double perPass = state.iterations() ? cpu / double(state.iterations()) : 0.0;
  state.counters["drives"] = double(DataStorage::instance()->drives().size());
  // Shows that each pass really asks the drives.
  state.counters["requests_per_pass"] = state.iterations() ? double(m->log().size()) / double(state.iterations()) : 0.0;
  state.counters["process_cpu_ms_per_pass"] = perPass * 1000.0;
  state.counters["share_of_one_core_pct"] = perPass / (Intervals::defaultMs(Intervals::SmartTick) / 1000.0) * 100.0;
  DataStorage::instance()->clearDrives();
}
BENCHMARK(BM_RefreshPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
