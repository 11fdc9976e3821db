// The 7871 class's code-block write on a simulated drive in its burner (Hynix 3-D TLC flash, 16 KiB
// pages, a three-section image: 16 pages a block), each page written and read back through the
// direct page commands by handle (the baseline) beside the NAND sequencer's scripts with their
// seed, ECC-mode and spare-data blocks: requests and bytes on the wire per page and the time per
// page, printed side by side with their ratio (sequencer over direct) after both ran in the same
// process.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_codewrite7871_bench
//   build-bench/bench/flashtool/flashtool_codewrite7871_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "SideBySide.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

constexpr uint32_t kDeviceType = 0x01017871;
constexpr uint32_t kBlock = 50;
enum Path { kDirect, kSequencer };
const char* const kNames[] = {"direct commands", "sequencer"};

struct Figures {
  sidebyside::Wire wire;
  double pages = 0;
};
Figures g_figures[2];

// The direct form needs the object out of sequencer mode, which the write turns on before its hook.
class Writer7871 : public USBSCSI7871_ST {
 public:
  using USBSCSI7871_ST::USBSCSI7871_ST;
  bool direct = false;
  void CodeWriteHook() override {
    if (direct) UseSQL(false);
  }
};

// The write's log lines go nowhere (its level 0 drops them too): the figures are the point here.
class Quiet : public USBSCSICmdLogSink {
 public:
  void LogText(const char*, ...) override {}
  void ReportError(int, int, int) override {}
};

std::vector<uint8_t> pattern(size_t n, uint8_t k) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * k + 1);
  return b;
}

struct Bench {
  std::shared_ptr<sim::Machine> machine;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "qsten2-codewrite7871-bench";
  Bench() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec d = testsupport::firmwareFlashDrive();
    d.sections["controller7871"] = {{"startMode", 3}};
    b.addDrive(d);
    machine = b.build();
    sim::Machine::setCurrent(machine);
  }
  ~Bench() {
    sim::Machine::setCurrent(nullptr);
    std::filesystem::remove_all(dir);
  }
};

void BM_CodeWrite(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  Bench bench;
  sim::VirtualTimeScope time;
  UFWDeviceDesc desc{};
  Writer7871 cmd(&desc, "");
  Quiet quiet;
  cmd.SetLogSink(&quiet);
  cmd.SetLevel(0);
  if (cmd.SetDeviceType(kDeviceType) == INVALID_HANDLE_VALUE) return state.SkipWithError("no drive");
  const std::string csv = testsupport::flashPartsCsv();
  if (cmd.InitFlashInfoBuf(nullptr, csv.data(), static_cast<uint32_t>(csv.size()), 4) != 0)
    return state.SkipWithError("no flash record");
  cmd.UseSQL(true);
  cmd.direct = path == kDirect;
  const std::vector<uint8_t> image = testsupport::codeImage("BENCH", {128, 128, 64});
  const std::vector<uint8_t> params = pattern(2048, 7), pad = pattern(64, 11), d1 = pattern(16384, 13),
                             d3 = pattern(16384, 17);
  cmd.CodeWriteSettings[7] = static_cast<uint32_t>(image.size());
  uint64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cmd.ST_DirectOneBlockErase(1, cmd.GetHandle(), 0, 0, 0, kBlock, 0, 0, nullptr, 0);
    bench.machine->log().clear();
    state.ResumeTiming();
    const int r = cmd.writeFWCode(image.data(), nullptr, 0, kBlock, &cmd, 0, nullptr, nullptr, nullptr, 0xFFFFFFFF, 0,
                                  2, 0, d1.data(), d3.data(), 0, 0, 0, 0, 0, 0, path == kSequencer ? 1 : 0,
                                  params.data(), 1, pad.data(), 1, 0, 0);
    state.PauseTiming();
    if (r != 0) {
      state.SkipWithError("code write failed");
      state.ResumeTiming();
      return;
    }
    if (runs++ == 0) {
      g_figures[path].wire = sidebyside::WireOf(bench.machine->log().all());
      g_figures[path].pages = cmd.CodePageCount;
    }
    state.ResumeTiming();
  }
  state.counters["pages"] = g_figures[path].pages;
  state.counters["requests"] = g_figures[path].wire.requests;
}

BENCHMARK(BM_CodeWrite)->ArgName("path")->Arg(kDirect)->Arg(kSequencer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sidebyside::TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const Figures& a = g_figures[kDirect];
  const Figures& b = g_figures[kSequencer];
  const auto per = [](double v, double pages) { return pages > 0 ? v / pages : 0.0; };
  sidebyside::Header("7871 code block write, written and read back", kNames[0], kNames[1]);
  sidebyside::Row("pages", a.pages, b.pages);
  sidebyside::Row("requests per page", per(a.wire.requests, a.pages), per(b.wire.requests, b.pages));
  sidebyside::Row("wire bytes per page", per(a.wire.bytes, a.pages), per(b.wire.bytes, b.pages));
  sidebyside::Row("time per code write (us)", keeper.us[kDirect], keeper.us[kSequencer]);
  sidebyside::Row("time per page (us)", per(keeper.us[kDirect], a.pages), per(keeper.us[kSequencer], b.pages));
  benchmark::Shutdown();
  return 0;
}
