// The 7853 class's burner load from an 800-sector file (six 64 KiB chunks and one of 32 sectors,
// each behind the key, then the jump into the burner and two identities) through the NVMe
// miniport beside the same through the ATA tunnel behind a SAT bridge (the baseline), on
// simulated drives: the requests and the bytes that cross the port per image byte, and the time
// per chunk, printed side by side with their ratio (tunnel over miniport) after both ran in the
// same process. The load's waits pass in virtual time and are printed apart.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_burner7853_bench
//   build-bench/bench/flashtool/flashtool_burner7853_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SideBySide.h"
#include "UFW_ST/PCIESCSI7853_ST.h"
#include "UFW_ST/VendorGuardValues.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Controller7853.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

constexpr uint32_t kImageBytes = 800 * 512;
constexpr double kChunks = 7;
enum Path { kMiniport, kTunnel };
const char* const kNames[] = {"miniport", "SAT tunnel"};

sidebyside::Wire g_wire[2];
double g_waitMs[2];

// Drive 0: NVMe SSD under the OpenFabrics miniport. Drive 1: ATA SSD behind a SAT bridge. Both
// with the 7853 controller and the library's key.
struct Bench {
  std::shared_ptr<sim::Machine> machine;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qsten2-burner7853-bench";
  std::string image = (dir / "burner.bin").string();
  Bench() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const nlohmann::json controller = {{"accessKey", vendorguard::kAccessKey},
                                       {"keyDevice", vendorguard::kAccessKeyDevice}};
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec nvme = sim::presets::nvmeSsd(0);
    nvme.capacityBytes = 64ull << 20;
    nvme.sections["nvme"]["openFabricsDriver"] = true;
    nvme.sections["controller7853"] = controller;
    b.addDrive(nvme);
    sim::DriveSpec sat = sim::presets::usbBridgedSsd(1);
    sat.capacityBytes = 64ull << 20;
    sat.sections["bridge"]["satHostLength"] = true;
    sat.sections["controller7853"] = controller;
    b.addDrive(sat);
    machine = b.build();
    sim::Machine::setCurrent(machine);
    const auto bytes = sim::c7853::makeBurnerImage(kImageBytes);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  ~Bench() {
    sim::Machine::setCurrent(nullptr);
    std::filesystem::remove_all(dir);
  }
};

void BM_BurnerLoad(benchmark::State& state) {
  Bench bench;
  sim::VirtualTimeScope time;
  const auto path = static_cast<Path>(state.range(0));
  UFWDeviceDesc desc{};
  desc.driveNumber = path == kMiniport ? 0 : 1;
  PCIESCSI7853_ST cmd(&desc, "");
  cmd.SetDeviceType(path == kMiniport ? PCIESCSI7853_ST::kDeviceType : 0x05087853);
  auto toRom = [&] {
    return cmd.SetAPKey() == 0 && cmd.USB_ISPJumpCode(PCIESCSI7853_ST::kIspJumpRom) == 0;
  };
  uint64_t loads = 0;
  uint64_t waitMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool ready = toRom();
    bench.machine->log().clear();
    const uint64_t start = sim::Clock::instance().nowMs();
    state.ResumeTiming();
    if (!ready || cmd.USB_ISPProgPRAM(bench.image.c_str()) != 0) {
      state.SkipWithError("load failed");
      return;
    }
    state.PauseTiming();
    waitMs += sim::Clock::instance().nowMs() - start;
    if (loads++ == 0) g_wire[path] = sidebyside::WireOf(bench.machine->log().all());
    state.ResumeTiming();
  }
  g_waitMs[path] = loads ? double(waitMs) / double(loads) : 0;
  state.counters["requests_per_load"] = g_wire[path].requests;
  state.counters["wire_bytes_per_image_byte"] = g_wire[path].bytes / kImageBytes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

BENCHMARK(BM_BurnerLoad)->ArgName("path")->Arg(kMiniport)->Arg(kTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sidebyside::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  sidebyside::Header("800-sector burner load", kNames[0], kNames[1]);
  sidebyside::Row("requests per load", g_wire[0].requests, g_wire[1].requests);
  sidebyside::Row("requests per image byte", g_wire[0].requests / kImageBytes, g_wire[1].requests / kImageBytes);
  sidebyside::Row("wire bytes per image byte", g_wire[0].bytes / kImageBytes, g_wire[1].bytes / kImageBytes);
  sidebyside::Row("time per chunk (us)", keeper.us[0] / kChunks, keeper.us[1] / kChunks);
  std::printf("\nWaits of one load, in virtual time (not in the times above): %.0f ms miniport, %.0f ms tunnel\n",
              g_waitMs[0], g_waitMs[1]);
  benchmark::Shutdown();
  return 0;
}
