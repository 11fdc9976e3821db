// One whole USB firmware update through the library's entry in virtual time, on a simulated
// "KLU" drive whose flash holds the firmware blocks of an old version: the Toshiba MLC part (the
// baseline: one block written) beside the Hynix 3-D TLC part (the OTP retry tables read per die,
// four blocks written). Printed side by side with the ratio Hynix over Toshiba, after both ran in
// the same process: the fixed waits (virtual milliseconds) beside the command time (real time of
// the run), and the requests of each phase: firmware-mode CDBs, the boot code's and burner's
// command blocks, and the flash commands those carry.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_update_bench
//   build-bench/bench/flashtool/flashtool_update_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "FWUpdateEntry.h"
#include "FirmwarePackage.h"
#include "SideBySide.h"
#include "TestMachine.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"

namespace {

struct Phases {
  double waitsMs = 0;
  double firmwareCdbs = 0;
  double blocks = 0;
  double flashCommands = 0;
};
Phases g_phases[2];

void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void BM_WholeUpdate(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const testsupport::FlashPart part = path == 0 ? testsupport::FlashPart::ToshibaMlc : testsupport::FlashPart::Hynix3dTlc;
  sim::VirtualTimeScope time;
  testsupport::TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  writeFile("firmware.bin", testsupport::updatePackage("KLU1B06"));
  writeFile("burner.bin", testsupport::burnerImage(testsupport::kBurnerMode, 8192));
  const std::string csv = testsupport::flashPartsCsv();
  writeFile("flash.csv", std::vector<uint8_t>(csv.begin(), csv.end()));
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::ScopedMachine m([part](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      testsupport::withFirmwareFlash(d, part);
      b.addDrive(d);
    });
    testsupport::seedAndBoot(*m->drive(0), "KLU1B05");
    m->log().clear();
    const uint64_t start = sim::Clock::instance().nowMs();
    state.ResumeTiming();
    const int result = FWUpdateDrive(0, "firmware.bin", "burner.bin", "flash.csv");
    state.PauseTiming();
    if (result != 0) state.SkipWithError("the update failed");
    Phases p;
    p.waitsMs = static_cast<double>(sim::Clock::instance().nowMs() - start);
    for (const sim::CommandRecord& r : m->log().all()) {
      const auto& c = r.command;
      const bool bridge = c.size() >= 3 && c[0] == 0x06 && c[1] == 0xFE;
      if (!bridge) p.firmwareCdbs += 1;
      if (bridge && c[2] == 0xC0) p.blocks += 1;
      if (bridge && c[2] == 0xC1 && r.dataOut.size() >= 2 && r.dataOut[0] == 0x06 && r.dataOut[1] == 0xF6)
        p.flashCommands += 1;
    }
    g_phases[path] = p;
    state.ResumeTiming();
  }
  std::filesystem::current_path(old);
}

BENCHMARK(BM_WholeUpdate)->ArgName("path")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sidebyside::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  sidebyside::Header("whole update", "Toshiba MLC", "Hynix 3-D TLC");
  sidebyside::Row("command time (ms, real)", keeper.us[0], keeper.us[1]);
  sidebyside::Row("fixed waits (ms, virtual)", g_phases[0].waitsMs, g_phases[1].waitsMs);
  sidebyside::Row("firmware-mode CDBs", g_phases[0].firmwareCdbs, g_phases[1].firmwareCdbs);
  sidebyside::Row("boot code / burner blocks", g_phases[0].blocks, g_phases[1].blocks);
  sidebyside::Row("flash commands in them", g_phases[0].flashCommands, g_phases[1].flashCommands);
  benchmark::Shutdown();
  return 0;
}
