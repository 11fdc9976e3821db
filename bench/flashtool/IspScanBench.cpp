// The ISP code writer of the 7871 drives: its code CRC over an 8 MiB image, through libtomcrypt as
// the writer computes it, beside a plain table-driven loop (the results must agree), in MB/s; and
// its firmware-block scan in its worst case (no firmware block anywhere: every block of both dies
// is read on every CE) on a simulated flash of 2 dies x 2000 blocks x 4 CEs, the Hynix scan (a
// retry record set before each frame read) beside the same scan of a Toshiba flash as the baseline:
// frame reads, retry-record sets and time per block, waits in virtual time. All figures are printed
// side by side with their ratio (second over first) after both pairs ran in the same process.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_isp_scan_bench
//   build-bench/bench/flashtool/flashtool_isp_scan_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SideBySide.h"
#include "UFW_ST/CuvsISP7871.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "UFW_ST/VendorGuardValues.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

namespace {

constexpr size_t kImageBytes = 8u << 20;
constexpr uint32_t kDies = 2, kBlocks = 2000, kCes = 4, kStride = 2048;
constexpr uint32_t kBlocksScanned = kDies * kBlocks;

// ---- The code CRC ----

uint32_t reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// The same CRC a byte at a time from a 256-entry table of the reflected polynomial.
struct Table {
  uint32_t t[256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0u);
      t[i] = r;
    }
  }
};

uint32_t tableCrc(const uint8_t* b, size_t n) {
  static const Table table;
  uint32_t r = reverse32(vendorguard::kCodePageSeed);
  for (size_t i = 0; i < n / 4 * 4; ++i) r = (r >> 8) ^ table.t[(r ^ b[i]) & 0xFF];
  return reverse32(r);
}

const std::vector<uint8_t>& image() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kImageBytes);
    std::mt19937 gen(7871);
    for (auto& v : b) v = static_cast<uint8_t>(gen());
    return b;
  }();
  return bytes;
}

uint32_t g_crc[2] = {};
double g_crcMBps[2] = {};

void BM_CodeCrc(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& b = image();
  for (auto _ : state) {
    g_crc[path] = path == 0 ? CuvsISP7871::R53_FW_CRC32(b.data(), static_cast<uint32_t>(b.size()))
                            : tableCrc(b.data(), b.size());
    benchmark::DoNotOptimize(g_crc[path]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_CodeCrc)->ArgName("path")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- The scan ----

// Drive 0: the Toshiba flash; drive 1: the Hynix flash. Both run a burner over an empty array.
struct Machine {
  std::shared_ptr<sim::Machine> machine;
  Machine() {
    const auto dir = std::filesystem::temp_directory_path() / "qsten2-isp-scan-bench";
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    for (uint32_t n = 0; n < 2; ++n) {
      sim::DriveSpec d = sim::presets::makerNvmeBridge(n, "KLU");
      d.capacityBytes = 64ull << 20;
      d.sections["controller7871"] = {{"startMode", 3u}};
      d.sections["flash"] = {{"id", n == 0 ? std::vector<uint8_t>{0x98, 0xDE, 0x94, 0x93, 0x76, 0xD7}
                                           : std::vector<uint8_t>{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90}},
                             {"ces", kCes},
                             {"dies", kDies},
                             {"blocksPerDie", kBlocks},
                             {"pagesPerBlock", 16},
                             {"pageBytes", 16384},
                             {"spareBytes", 512},
                             {"dieStride", kStride}};
      b.addDrive(d);
    }
    machine = b.build();
    sim::Machine::setCurrent(machine);
  }
  ~Machine() { sim::Machine::setCurrent(nullptr); }
};

struct ScanFigures {
  double frameReads = 0;
  double retrySets = 0;
  double virtualMs = 0;
};
ScanFigures g_scan[2];

void BM_Scan(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  Machine m;
  sim::VirtualTimeScope time;
  UFWDeviceDesc desc{};
  desc.driveNumber = static_cast<uint32_t>(path);
  // The scan's log lines go to a file of the bench's folder, not between the figures.
  const std::string logs = (std::filesystem::temp_directory_path() / "qsten2-isp-scan-bench" / "logs").string();
  std::filesystem::create_directories(logs);
  USBSCSI7871_ST cmd(&desc, logs.c_str());
  if (cmd.SetDeviceType(USBSCSI7871_ST::kDeviceType) == INVALID_HANDLE_VALUE || cmd.Get_Running_Mode_7871() != 3) {
    state.SkipWithError("the burner does not answer");
    return;
  }
  FH_Paramater& fh = *cmd.GetFH();
  const auto& id = m.machine->drive(static_cast<uint32_t>(path))->spec().sections.at("flash").at("id");
  for (size_t i = 0; i < id.size(); ++i) fh.id[i] = id[i].get<uint8_t>();
  fh.FlhNumber = kCes;
  fh.DieNumber = kDies;
  fh.Block_Per_Die = kBlocks;
  fh.BlockPerDiePow2 = kStride;
  fh.PagePerBlock = 16;
  fh.ChannelNumber() = 1;
  uint64_t reads = 0, sets = 0;
  m.machine->log().setObserver([&](const sim::CommandRecord& r) {
    // The tunnelled CDB rides at the head of the bridge's C1 data.
    if (r.command.size() < 3 || r.command[0] != 0x06 || r.command[1] != 0xFE || r.command[2] != 0xC1) return;
    if (r.dataOut.size() < 3 || r.dataOut[0] != 0x06 || r.dataOut[1] != 0xF6) return;
    if (r.dataOut[2] == 0xF8) ++reads;
    if (r.dataOut[2] == 0xBF) ++sets;
  });
  double virtualMs = 0;
  for (auto _ : state) {
    CuvsISP7871 writer(&cmd, 2);
    if (writer.init(&cmd, 2) != 0) {
      state.SkipWithError("no geometry");
      break;
    }
    reads = sets = 0;
    const uint64_t start = sim::Clock::instance().nowMs();
    const int result = writer.GetFWBlock(false, 0, kCes, 0, kDies, 0, kBlocks);
    virtualMs = double(sim::Clock::instance().nowMs() - start);
    if (result != 0 || !writer.FwBlocks.empty()) state.SkipWithError("the scan failed");
  }
  m.machine->log().setObserver(nullptr);
  g_scan[path] = {double(reads), double(sets), virtualMs};
}
BENCHMARK(BM_Scan)->ArgName("path")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps each run's real time per iteration (milliseconds) by benchmark and path.
class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      const int path = name.find("path:1") != std::string::npos ? 1 : 0;
      (name.find("BM_Scan") != std::string::npos ? scanMs : crcMs)[path] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double crcMs[2] = {};
  double scanMs[2] = {};
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const double mb = double(kImageBytes) / 1e6;
  for (int p = 0; p < 2; ++p) g_crcMBps[p] = keeper.crcMs[p] > 0 ? mb / (keeper.crcMs[p] / 1000.0) : 0;
  sidebyside::Header("code CRC over 8 MiB", "writer", "table");
  sidebyside::Row("MB/s", g_crcMBps[0], g_crcMBps[1]);
  std::printf("%-34s %16s\n", "results equal", g_crc[0] == g_crc[1] ? "yes" : "NO");
  sidebyside::Header("scan of 2 x 2000 blocks x 4 CEs", "Toshiba", "Hynix");
  sidebyside::Row("frame reads", g_scan[0].frameReads, g_scan[1].frameReads);
  sidebyside::Row("retry-record sets", g_scan[0].retrySets, g_scan[1].retrySets);
  sidebyside::Row("time per block (us)", keeper.scanMs[0] * 1000.0 / kBlocksScanned,
                  keeper.scanMs[1] * 1000.0 / kBlocksScanned);
  sidebyside::Row("virtual wait per block (ms)", g_scan[0].virtualMs / kBlocksScanned,
                  g_scan[1].virtualMs / kBlocksScanned);
  benchmark::Shutdown();
  return g_crc[0] == g_crc[1] ? 0 : 1;
}
