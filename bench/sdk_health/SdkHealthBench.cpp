// The health exports on the large raw-scan device (4 CEs x 4096 blocks x 8 slots): the bad-block
// table and the health summary, each as commands sent and wall time, beside a loop of the same
// number of 528-byte raw page reads through one open handle. One iteration each: a table of the
// large device is some 150000 commands.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "MakerMachines.h"
#include "api/UdvExports.h"
#include "api/UdvHealthRecords.h"
#include "sim/NandHealth.h"
#include "transport/ScsiCommander.h"

namespace {

// One machine and one listing for the whole run: the device at F:.
testsupport::ScopedMachine& machine() {
  static auto* m = [] {
    auto* made = new testsupport::ScopedMachine([](sim::MachineBuilder& b) {
      sdktest::addMaker(b, {1, 'F', "", "", {{"nand", sim::nandhealth::preset("large")}}});
    });
    sdktest::initAndList();
    return made;
  }();
  return *m;
}

// The commands the machine saw since the last clear, kept or let go.
uint64_t commandsSince(sim::Machine& m) {
  return m.log().size() + m.log().dropped();
}

uint64_t lastBadTableCommands = 0;

void BadTableExport(benchmark::State& s) {
  auto& m = machine();
  std::vector<UDV_SMARTBadTable> records(UDV_BAD_TABLE_MAX_RECORDS);
  uint64_t commands = 0;
  for (auto _ : s) {
    m->log().clear();
    if (UDV_GetSMARTBadTable('F', records.data()) != 0) s.SkipWithError("the export failed");
    commands = commandsSince(*m);
  }
  lastBadTableCommands = commands;
  s.counters["commands"] = double(commands);
}
BENCHMARK(BadTableExport)->Unit(benchmark::kMillisecond)->Iterations(1);

void SummaryExport(benchmark::State& s) {
  auto& m = machine();
  uint64_t commands = 0;
  for (auto _ : s) {
    UDV_SMARTInfo info{};
    info.size = sizeof info;
    m->log().clear();
    if (UDV_GetSMARTInfo('F', &info) != 0) s.SkipWithError("the export failed");
    commands = commandsSince(*m);
  }
  s.counters["commands"] = double(commands);
}
BENCHMARK(SummaryExport)->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor: as many raw page reads as the bad table sent, through one commander on one target.
void RawPageReadLoop(benchmark::State& s) {
  auto& m = machine();
  if (lastBadTableCommands == 0) {
    std::vector<UDV_SMARTBadTable> records(UDV_BAD_TABLE_MAX_RECORDS);
    m->log().clear();
    UDV_GetSMARTBadTable('F', records.data());
    lastBadTableCommands = commandsSince(*m);
  }
  HANDLE h = CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    s.SkipWithError("no handle");
    return;
  }
  CSCSICommander c;
  c.SetTarget(0, h, 0);
  uint8_t page[528];
  for (auto _ : s) {
    for (uint64_t i = 0; i < lastBadTableCommands; ++i)
      if (c.ReadFlashPage(0, static_cast<uint16_t>(i % 4096), 0, page, 1) != 0) s.SkipWithError("a read failed");
  }
  CloseHandle(h);
  s.counters["commands"] = double(lastBadTableCommands);
}
BENCHMARK(RawPageReadLoop)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
