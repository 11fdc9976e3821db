// The 7853 class's 64 KiB vendor transfer (D1h with data) through the NVMe miniport beside the
// same command through the ATA tunnel behind a SAT bridge, on simulated drives: the requests and
// the bytes that cross the port per payload byte, and the time per command, printed side by side
// with their ratio (tunnel over miniport) after both ran in the same process.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_tunnel7853_bench
//   build-bench/bench/flashtool/flashtool_tunnel7853_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SideBySide.h"
#include "UFW_ST/PCIESCSI7853_ST.h"
#include "UFW_ST/VendorGuardValues.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

constexpr uint32_t kPayload = 65536;
enum Path { kMiniport, kTunnel };
const char* const kNames[] = {"miniport", "SAT tunnel"};

using sidebyside::Wire;
Wire g_wire[2];

// Drive 0: NVMe SSD under the OpenFabrics miniport (port 0). Drive 1: ATA SSD behind a SAT bridge,
// its core taking the tunnel with the library's key.
struct Bench {
  std::shared_ptr<sim::Machine> machine;
  Bench() {
    const auto dir = std::filesystem::temp_directory_path() / "qsten2-tunnel7853-bench";
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec nvme = sim::presets::nvmeSsd(0);
    nvme.capacityBytes = 64ull << 20;
    nvme.sections["nvme"]["openFabricsDriver"] = true;
    b.addDrive(nvme);
    sim::DriveSpec sat = sim::presets::usbBridgedSsd(1);
    sat.capacityBytes = 64ull << 20;
    sat.sections["ata"]["vendorTunnel"] = true;
    sat.sections["ata"]["tunnelKey"] = vendorguard::kAccessKey;
    sat.sections["ata"]["tunnelDevice"] = vendorguard::kAccessKeyDevice;
    b.addDrive(sat);
    machine = b.build();
    sim::Machine::setCurrent(machine);
  }
  ~Bench() { sim::Machine::setCurrent(nullptr); }
};

void BM_VendorWrite64K(benchmark::State& state) {
  Bench bench;
  sim::VirtualTimeScope time;
  const auto path = static_cast<Path>(state.range(0));
  UFWDeviceDesc desc{};
  desc.driveNumber = path == kMiniport ? 0 : 1;
  PCIESCSI7853_ST cmd(&desc, "");
  cmd.SetDeviceType(path == kMiniport ? PCIESCSI7853_ST::kDeviceType : 0x05087853);
  std::vector<uint8_t> data(kPayload, 0x5A);
  uint8_t block[16] = {0x66, 0, 0, 0, 0, 0, 1, 0};

  bench.machine->log().clear();
  if (cmd.MyIssueNVMeCmd(block, 0xD1, PCIESCSI7853_ST::kToDrive, data.data(), kPayload, 20, true) != 0) {
    state.SkipWithError("command failed");
    return;
  }
  g_wire[path] = sidebyside::WireOf(bench.machine->log().all());
  for (auto _ : state) {
    if (cmd.MyIssueNVMeCmd(block, 0xD1, PCIESCSI7853_ST::kToDrive, data.data(), kPayload, 20, true) != 0)
      state.SkipWithError("command failed");
    bench.machine->log().clear();
  }
  state.counters["requests_per_cmd"] = g_wire[path].requests;
  state.counters["wire_bytes_per_payload_byte"] = g_wire[path].bytes / kPayload;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

BENCHMARK(BM_VendorWrite64K)->ArgName("path")->Arg(kMiniport)->Arg(kTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return sidebyside::Main(argc, argv, "64 KiB D1h write", kNames, "command", g_wire, kPayload);
}
