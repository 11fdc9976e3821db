// The 7871 class's two paths on simulated 7871 drives: the 6144-byte info block read as a plain
// firmware-mode CDB (06 00 B1) beside the same read as a command block tunnelled through the
// bridge (RMA burner, D2h 81h 01), and a 64 KiB data-out transfer as a plain CDB (06 F6 BF) beside
// a 64 KiB data-out command block (D1h). For each: the requests and the bytes that cross the port
// per payload byte and the time per command, printed side by side with their ratio (tunnel over
// plain CDB) after all ran in the same process.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_tunnel7871_bench
//   build-bench/bench/flashtool/flashtool_tunnel7871_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SideBySide.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

namespace {

constexpr uint32_t kInfoBytes = 6144;
constexpr uint32_t kWriteBytes = 65536;
// Cases: the info block read and the 64 KiB write, each by plain CDB and through the tunnel.
enum Case { kReadPlain, kReadTunnel, kWritePlain, kWriteTunnel, kCases };

using sidebyside::Wire;
Wire g_wire[kCases];
double g_nsPerCommand[kCases] = {};

uint32_t payloadOf(int c) {
  return c == kReadPlain || c == kReadTunnel ? kInfoBytes : kWriteBytes;
}

// Drive 0: a 7871 drive in firmware mode. Drive 1: the same drive in its RMA burner.
struct Bench {
  std::shared_ptr<sim::Machine> machine;
  Bench() {
    const auto dir = std::filesystem::temp_directory_path() / "qsten2-tunnel7871-bench";
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    for (uint32_t n = 0; n < 2; ++n) {
      sim::DriveSpec d = sim::presets::makerNvmeBridge(n, "KLU");
      d.capacityBytes = 64ull << 20;
      d.sections["controller7871"] = {{"startMode", n == 0 ? 4u : 7u}};
      b.addDrive(d);
    }
    machine = b.build();
    sim::Machine::setCurrent(machine);
  }
  ~Bench() { sim::Machine::setCurrent(nullptr); }
};

int runCase(USBSCSI7871_ST& cmd, int c, std::vector<uint8_t>& data) {
  uint8_t cdb[16] = {};
  alignas(8) uint8_t block[512] = {};
  switch (c) {
    case kReadPlain:
      cdb[0] = 0x06, cdb[1] = 0x00, cdb[2] = 0xB1;
      return cmd.SendCmd(cdb, true, data.data(), kInfoBytes, 30);
    case kReadTunnel:
      block[0] = 0xD2, block[40] = kInfoBytes / 4 & 0xFF, block[41] = kInfoBytes / 4 >> 8, block[48] = 0x81;
      block[49] = 1;
      return cmd.Nvme3PassVenderCmd(block, data.data(), kInfoBytes, USBSCSI7871_ST::kDataIn, 20);
    case kWritePlain:
      cdb[0] = 0x06, cdb[1] = 0xF6, cdb[2] = 0xBF;
      return cmd.SendCmd(cdb, false, data.data(), kWriteBytes, 30);
    default:
      block[0] = 0xD1, block[40] = kWriteBytes / 4 & 0xFF, block[41] = kWriteBytes / 4 >> 8, block[48] = 0x11;
      return cmd.Nvme3PassVenderCmd(block, data.data(), kWriteBytes, USBSCSI7871_ST::kDataOut, 20);
  }
}

void BM_Transfer7871(benchmark::State& state) {
  Bench bench;
  sim::VirtualTimeScope time;
  const int c = static_cast<int>(state.range(0));
  const bool tunnel = c == kReadTunnel || c == kWriteTunnel;
  UFWDeviceDesc desc{};
  desc.driveNumber = tunnel ? 1 : 0;
  USBSCSI7871_ST cmd(&desc, "");
  cmd.SetDeviceType(USBSCSI7871_ST::kDeviceType);
  cmd.Get_Running_Mode_7871();
  std::vector<uint8_t> data(payloadOf(c), 0x5A);

  bench.machine->log().clear();
  if (runCase(cmd, c, data) != 0) {
    state.SkipWithError("command failed");
    return;
  }
  g_wire[c] = sidebyside::WireOf(bench.machine->log().all());
  for (auto _ : state) {
    if (runCase(cmd, c, data) != 0) state.SkipWithError("command failed");
    bench.machine->log().clear();
  }
  state.counters["requests_per_cmd"] = g_wire[c].requests;
  state.counters["wire_bytes_per_payload_byte"] = g_wire[c].bytes / payloadOf(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * payloadOf(c));
}

BENCHMARK(BM_Transfer7871)
    ->ArgName("case")
    ->Arg(kReadPlain)
    ->Arg(kReadTunnel)
    ->Arg(kWritePlain)
    ->Arg(kWriteTunnel)
    ->Unit(benchmark::kMicrosecond);

// Keeps the time per command of each case for the comparison.
class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      const size_t at = name.find("case:");
      if (at == std::string::npos) continue;
      const int c = name[at + 5] - '0';
      if (c >= 0 && c < kCases) g_nsPerCommand[c] = r.GetAdjustedRealTime() * 1000.0;  // the unit is microseconds
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void table(const char* title, int plain, int tunnel) {
  const double payload = payloadOf(plain);
  std::printf("\n%-34s %14s %14s %10s\n", title, "plain CDB", "tunnel", "ratio");
  auto row = [](const char* name, double p, double t) {
    std::printf("%-34s %14.6g %14.6g %10.3f\n", name, p, t, p > 0 ? t / p : 0.0);
  };
  row("requests per command", g_wire[plain].requests, g_wire[tunnel].requests);
  row("requests per payload byte", g_wire[plain].requests / payload, g_wire[tunnel].requests / payload);
  row("wire bytes per payload byte", g_wire[plain].bytes / payload, g_wire[tunnel].bytes / payload);
  row("time per command (us)", g_nsPerCommand[plain] / 1000.0, g_nsPerCommand[tunnel] / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  table("6144-byte info block read", kReadPlain, kReadTunnel);
  table("64 KiB data out", kWritePlain, kWriteTunnel);
  benchmark::Shutdown();
  return 0;
}
