// The 7871 ISP code writer's update of the firmware blocks on a simulated drive (2 CEs of 64
// blocks of 64 pages of 16 KiB, four firmware blocks, an image of 84 KiB of sections): on Toshiba
// flash one block is written (the baseline), on Hynix flash all four, each with its code-pointer
// page, and then the dummy fill of the four in both. Per page programmed: the requests and the
// time; per image byte: the bytes on the wire; and the share of the read-back compare (the reads
// that check a written page, and the compare's own time, taken by running the writer's compare
// over the same bytes). Waits pass in virtual time. All figures are printed side by side with their
// ratio (Hynix over Toshiba) after both ran in the same process.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_isp_codewrite_bench
//   build-bench/bench/flashtool/flashtool_isp_codewrite_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "MemManager.h"
#include "SideBySide.h"
#include "UFW_ST/CuvsISP7871.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

namespace {

constexpr uint32_t kPage = 16384;
constexpr uint32_t kCes = 2, kBlocks = 64, kPages = 64;
enum Path { kToshiba, kHynix };
const char* const kNames[] = {"Toshiba, 1 block", "Hynix, 4 blocks"};
const std::vector<uint8_t> kIds[] = {{0x98, 0xDE, 0x94, 0x93, 0x76, 0xD7}, {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90}};
const std::vector<std::pair<int, int>> kFirmwareBlocks = {{0, 10}, {1, 10}, {0, 20}, {1, 20}};

// A code image of four sections (64, 0, 96 and 8 sectors: six code pages), its version at 16.
std::vector<uint8_t> codeImage(const char* version) {
  const uint16_t sectors[6] = {64, 0, 96, 8, 0, 0};
  std::vector<uint8_t> b(CuvsISP7871::kCodeSectionsAt, 0);
  std::memcpy(b.data(), CuvsISP7871::kCodeMark, CuvsISP7871::kCodeMarkBytes);
  std::memcpy(b.data() + 16, version, std::strlen(version));
  uint32_t total = 0;
  for (int i = 0; i < 6; ++i) {
    b[CuvsISP7871::kSectionTableAt + 2 * i] = static_cast<uint8_t>(sectors[i]);
    b[CuvsISP7871::kSectionTableAt + 2 * i + 1] = static_cast<uint8_t>(sectors[i] >> 8);
    total += sectors[i] * CuvsISP7871::kSectorBytes;
  }
  for (uint32_t i = 0; i < total + CuvsISP7871::kTrailerBytes; ++i) b.push_back(static_cast<uint8_t>(i * 31 + i / 509));
  return b;
}

struct Figures {
  double requests = 0, wireBytes = 0;
  double programmed = 0;  // pages
  double codePages = 0;   // of them, the code block's (the rest are dummy pages)
  double readBackRequests = 0, readBackBytes = 0, compareBytes = 0;
  double compareUs = 0;  // the writer's compare over compareBytes
};
Figures g_figures[2];

// Splits the log into the tunnelled commands (a C0 block, the CDB in C1, data in C2 and what
// follows until the next C0) and counts what each moved; a read of a page the update wrote before
// is a read-back. A program of a page from `codePageCount` on is a dummy page.
Figures Measure(const std::vector<sim::CommandRecord>& log, uint32_t codePageCount) {
  Figures f;
  const sidebyside::Wire all = sidebyside::WireOf(log);
  f.requests = all.requests;
  f.wireBytes = all.bytes;
  std::set<std::tuple<uint8_t, uint16_t, uint16_t>> written;
  sidebyside::Wire group;
  bool readBack = false;
  const auto close = [&] {
    if (readBack) f.readBackRequests += group.requests, f.readBackBytes += group.bytes;
    group = {};
    readBack = false;
  };
  for (const sim::CommandRecord& r : log) {
    const bool tunnel = r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE;
    if (tunnel && r.command[2] == 0xC0) close();
    const sidebyside::Wire one = sidebyside::WireOf({r});
    group.requests += one.requests;
    group.bytes += one.bytes;
    if (!tunnel || r.command[2] != 0xC1 || r.dataOut.size() < 16 || r.dataOut[0] != 0x06 || r.dataOut[1] != 0xF6)
      continue;
    const uint8_t* c = r.dataOut.data();
    const auto at = std::make_tuple(c[4], uint16_t(c[5] | c[6] << 8), uint16_t(c[7] | c[8] << 8));
    if (c[2] == 0xEF) {
      written.insert(at);
      f.programmed += 1;
      if (std::get<2>(at) < codePageCount) f.codePages += 1;
    } else if ((c[2] == 0xF8 || c[2] == 0xFF) && written.count(at)) {
      readBack = true;
      f.compareBytes += c[2] == 0xF8 ? CuvsISP7871::kFrameDataBytes : kPage;
    } else if (c[2] == 0xCE) {
      // An erase starts the block over: what the update wrote there before is gone.
      for (auto it = written.begin(); it != written.end();)
        it = std::get<0>(*it) == c[4] && std::get<1>(*it) == std::get<1>(at) ? written.erase(it) : std::next(it);
    }
  }
  close();
  return f;
}

// The writer's compare (10 bits a KiB) over `bytes` of pages read back, a bit off in each KiB: the
// time of one pass in microseconds, the mean of several.
double CompareUs(double bytes) {
  std::vector<uint8_t> a(kPage), b(kPage);
  for (uint32_t i = 0; i < kPage; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
  for (uint32_t i = 0; i < kPage; i += 1024) b[i] ^= 0x01;
  constexpr int kPasses = 20;
  Utilities u;
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < kPasses; ++pass)
    for (double done = 0; done < bytes; done += kPage) {
      const uint32_t n = bytes - done < kPage ? static_cast<uint32_t>(bytes - done) : kPage;
      int total = 0;
      benchmark::DoNotOptimize(u.DiffBitCheckPerK(a.data(), b.data(), n, CuvsISP7871::kDiffBitsPerK, nullptr, &total));
      benchmark::DoNotOptimize(total);
    }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kPasses;
}

// The update's log lines go nowhere: the figures are the point here.
class Quiet : public USBSCSICmdLogSink {
 public:
  void LogText(const char*, ...) override {}
  void ReportError(int, int, int) override {}
};

struct Machine {
  std::shared_ptr<sim::Machine> machine;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qsten2-codewrite7871-bench";
  explicit Machine(Path path) {
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec d = sim::presets::makerNvmeBridge(0, "KLU");
    d.capacityBytes = 64ull << 20;
    d.sections["controller7871"] = {{"startMode", 3u}};
    d.sections["flash"] = {{"id", kIds[path]},      {"ces", kCes},         {"dies", 1},
                           {"blocksPerDie", kBlocks}, {"pagesPerBlock", kPages}, {"pageBytes", kPage},
                           {"spareBytes", 512},       {"dieStride", kBlocks}};
    b.addDrive(d);
    machine = b.build();
    sim::Machine::setCurrent(machine);
  }
  ~Machine() {
    sim::Machine::setCurrent(nullptr);
    std::filesystem::remove_all(dir);
  }
};

// Updates on the flash of `path`; the counts of the first one go into `figures` when it is given.
void RunUpdates(benchmark::State& state, Path path, Figures* figures) {
  Machine m(path);
  sim::VirtualTimeScope time;
  UFWDeviceDesc desc{};
  USBSCSI7871_ST cmd(&desc, "");
  if (cmd.SetDeviceType(USBSCSI7871_ST::kDeviceType) == INVALID_HANDLE_VALUE || cmd.Get_Running_Mode_7871() != 3) {
    state.SkipWithError("the burner does not answer");
    return;
  }
  Quiet quiet;
  cmd.SetLogSink(&quiet);
  FH_Paramater& fh = *cmd.GetFH();
  std::memcpy(fh.id, kIds[path].data(), kIds[path].size());
  fh.FlhNumber = kCes;
  fh.DieNumber = 1;
  fh.ChannelNumber() = 1;
  fh.Block_Per_Die = kBlocks;
  fh.BlockPerDiePow2 = kBlocks;
  fh.PagePerBlock = kPages;
  fh.PageSizeK = kPage / 1024;
  fh.PageSize = kPage;
  fh.Plane() = 1;
  fh.LevelCount() = 4;
  const std::vector<uint8_t> image = codeImage("KLU1B06");
  sim::c7871::CodeBlock old;
  old.image = codeImage("KLU1B05");
  old.idPage.assign(4096, 0x11);
  old.padPage.assign(8192, 0x22);
  sim::Drive& drive = *m.machine->drive(0);
  // The four blocks hold the old image again and a new writer has found them.
  const auto prepare = [&] {
    for (const auto& [ce, block] : kFirmwareBlocks)
      sim::c7871::writeCodeBlock(drive, static_cast<uint8_t>(ce), static_cast<uint32_t>(block), old);
    auto writer = std::make_unique<CuvsISP7871>(&cmd, 2);
    writer->init(&cmd, 2);
    writer->FwBlocks = kFirmwareBlocks;
    writer->CodeLength = static_cast<uint32_t>(image.size());
    m.machine->log().clear();
    return writer;
  };
  // A first update, untimed, warms the simulator's page store and gives the counts (the same in
  // every run).
  {
    auto writer = prepare();
    if (writer->uvs7871UpdateFw(image.data(), 0, 0, nullptr, 0) != 0) {
      state.SkipWithError("the update failed");
      return;
    }
    if (figures) {
      *figures = Measure(m.machine->log().all(), writer->CodePageCount);
      figures->compareUs = CompareUs(figures->compareBytes);
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = prepare();
    state.ResumeTiming();
    if (writer->uvs7871UpdateFw(image.data(), 0, 0, nullptr, 0) != 0) {
      state.SkipWithError("the update failed");
      break;
    }
  }
}

// A few updates before the measured ones: the process's first ones are not the baseline's.
void BM_WarmUp(benchmark::State& state) {
  RunUpdates(state, kToshiba, nullptr);
}
BENCHMARK(BM_WarmUp)->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_Update(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  RunUpdates(state, path, &g_figures[path]);
  state.counters["pages"] = g_figures[path].programmed;
  state.counters["requests"] = g_figures[path].requests;
}
BENCHMARK(BM_Update)->ArgName("path")->Arg(kToshiba)->Arg(kHynix)->Iterations(10)->Unit(benchmark::kMicrosecond);

double Over(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sidebyside::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const Figures& a = g_figures[kToshiba];
  const Figures& b = g_figures[kHynix];
  const double imageBytes = double(codeImage("KLU1B06").size());
  const double usA = keeper.us[0], usB = keeper.us[1];
  sidebyside::Header("code write, 2 CEs, 16 KiB pages", kNames[0], kNames[1]);
  sidebyside::Row("pages programmed", a.programmed, b.programmed);
  sidebyside::Row("  of the code blocks", a.codePages, b.codePages);
  sidebyside::Row("requests per update", a.requests, b.requests);
  sidebyside::Row("requests per page", Over(a.requests, a.programmed), Over(b.requests, b.programmed));
  sidebyside::Row("wire bytes per image byte", a.wireBytes / imageBytes, b.wireBytes / imageBytes);
  sidebyside::Row("time per update (us)", usA, usB);
  sidebyside::Row("time per page (us)", Over(usA, a.programmed), Over(usB, b.programmed));
  sidebyside::Row("read-back share of requests", Over(a.readBackRequests, a.requests),
                  Over(b.readBackRequests, b.requests));
  sidebyside::Row("read-back share of wire bytes", Over(a.readBackBytes, a.wireBytes),
                  Over(b.readBackBytes, b.wireBytes));
  sidebyside::Row("compare share of time", Over(a.compareUs, usA), Over(b.compareUs, usB));
  benchmark::Shutdown();
  return 0;
}
