// The sequencer forms on a simulated 16 KiB-page TLC flash of 768 word lines:
//  - a one-page ST2Sql_DirectPageWrite beside the leaf's GroupWriteD1 of the same page: wall time
//    per call and the bytes the call allocates (its block image against none);
//  - the ECC scan of a 2304-page block with read retry (entry 2 needed on one page in ten) beside
//    the same scan without it: reads per page and wall time per page;
//  - one 768-page Hynix TLC block read by DumpRead in its three schedules: one plane without the
//    cache (the baseline), one plane with it, and two planes: scripts and bytes on the wire per
//    page, virtual and wall time per page.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_sql_bench
//   build-bench/bench/flashtool/flashtool_sql_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "NewSQLCmd.h"
#include "UFW_ST/USBSCSICmd_ST.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/NandSequencer.h"

// Every byte malloc and calloc hand out while `counting` is set (glibc's own entry points do
// the work).
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocated{0};
}  // namespace
extern "C" void* malloc(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocated += n;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocated += n * size;
  return __libc_calloc(n, size);
}

namespace {

constexpr uint32_t kPageBytes = 16384;
constexpr uint32_t kWordLines = 768;
constexpr uint32_t kScanPages = 2304;
constexpr uint32_t kHynixWordLines = 256;

class BenchCmd : public USBSCSICmd_ST {
 public:
  using USBSCSICmd_ST::SetSQLCmd;
  using USBSCSICmd_ST::USBSCSICmd_ST;
  FH_Paramater& fh() { return *_FH; }
  void setRetryMode(bool on) { _paramBlock[21] = on ? 0x02 : 0x00; }
};

// A leaf whose read offsets decide what the flash reports for the pages read next.
template <class Leaf>
class BenchLeaf : public Leaf {
 public:
  BenchLeaf(UFWSCSICmd* command, const FH_Paramater* fh) : Leaf(fh) {
    this->_scsi = command;
    this->_eccBufferAddr = 2;
  }
  uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                    uint32_t dataLength) override {
    ++scripts;
    wire += length + dataLength;
    return Leaf::IssueSQL(script, length, mode, ce, data, dataLength);
  }
  uint32_t SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t* entry, uint32_t) override {
    level = entry[0];
    return 0;
  }
  uint32_t GroupReadEcc(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, uint32_t eccLength,
                        uint8_t planes, uint8_t cache) override {
    reads += count;
    // One page in ten reads within the threshold only at entry 2.
    if (drive && count == 1)
      sim::nand::setErrorCounts(
          *drive, ce, 0, block, first,
          first % 10 == 0 && level != 0x22 ? std::vector<uint32_t>{40, 40, 40, 40} : std::vector<uint32_t>{1, 1, 1, 1});
    return Leaf::GroupReadEcc(ce, block, first, count, data, eccLength, planes, cache);
  }
  sim::Drive* drive = nullptr;
  uint8_t level = 0;
  uint64_t reads = 0;
  uint64_t scripts = 0, wire = 0;
};

// TLC: 768 word lines of three 16 KiB pages, the TLC leaf. MLC: 2304 pages of 1 KiB, the MLC
// leaf (a scan's reports of a whole block fit the report area).
template <class Leaf>
struct Rig {
  std::shared_ptr<sim::Machine> machine;
  sim::VirtualTimeScope time;
  UFWDeviceDesc desc{};
  std::unique_ptr<BenchCmd> cmd;
  BenchLeaf<Leaf>* leaf = nullptr;

  // `hynix`: 256 word lines of three 16 KiB pages (768 pages) in two planes, addressed by word
  // line as the Hynix TLC leaf addresses them.
  explicit Rig(bool tlc, bool hynix = false) {
    const auto dir = std::filesystem::temp_directory_path() / "qsten2-sql-bench";
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec d = sim::presets::makerUsbDrive(0);
    d.capacityBytes = 64ull << 20;
    d.sections["controller"]["startStage"] = "isp";
    const uint32_t pages = hynix ? kHynixWordLines : tlc ? kWordLines : kScanPages;
    const uint32_t pageBytes = tlc ? kPageBytes : 1024;
    const uint8_t maker = hynix ? 0xAD : 0x98;
    d.sections["flash"] = {{"id", {maker, 0x3C, 0x98, 0xB3}}, {"pagesPerBlock", pages},
                           {"pagesPerWordLine", tlc ? 3 : 1}, {"addressing", hynix ? "wordline" : "linear"},
                           {"pageBytes", pageBytes},          {"blocksPerDie", 16},
                           {"planes", hynix ? 2 : 1},         {"frames", 4}};
    b.addDrive(d);
    machine = b.build();
    sim::Machine::setCurrent(machine);
    std::filesystem::current_path(dir);
    cmd = std::make_unique<BenchCmd>(&desc, "");
    cmd->SetDeviceType(0x01011234);
    FH_Paramater& fh = cmd->fh();
    fh.id[0] = maker;
    fh.FlhNumber = 1;
    fh.DieNumber = 1;
    fh.PagePerBlock = pages;
    fh.LevelCount() = tlc ? 8 : 4;
    fh.ED3() = tlc ? 1 : 0;
    fh.PageSizeK = static_cast<uint8_t>(pageBytes / 1024);
    fh.PageSize = pageBytes;
    fh.PageFrameCnt = 1;
    fh.Block_Per_Die = 16;
    leaf = new BenchLeaf<Leaf>(cmd.get(), cmd->GetFH());
    cmd->SetSQLCmd(leaf);
    cmd->UseSQL(true);
  }
  ~Rig() {
    cmd.reset();
    sim::Machine::setCurrent(nullptr);
  }
};

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void OnePageWrite(benchmark::State& state, bool form) {
  Rig<TSBD3_SQLCmd> rig(true);
  std::vector<uint8_t> page(kPageBytes);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 3);
  double wall = 0;
  uint64_t bytes = 0, calls = 0;
  uint16_t p = 0;
  for (auto _ : state) {
    allocated = 0;
    counting = true;
    const auto t = std::chrono::steady_clock::now();
    const int r = form ? rig.cmd->ST2Sql_DirectPageWrite(0x01, 0, 2, p, 1, 1, kPageBytes, page.data())
                       : static_cast<int>(rig.leaf->GroupWriteD1(0, 2, p, 1, page.data(), kPageBytes, 2, 1, 0));
    wall += since(t);
    counting = false;
    bytes += allocated;
    ++calls;
    benchmark::DoNotOptimize(r);
    p = static_cast<uint16_t>((p + 1) % kWordLines);
  }
  state.counters["us_per_call"] = wall * 1e6 / static_cast<double>(calls);
  state.counters["bytes_allocated_per_call"] = static_cast<double>(bytes) / static_cast<double>(calls);
}

void BM_DirectPageWriteForm(benchmark::State& state) {
  OnePageWrite(state, true);
}
void BM_GroupWriteD1Leaf(benchmark::State& state) {
  OnePageWrite(state, false);
}

void EccScan(benchmark::State& state, bool retry) {
  Rig<TSBD2_SQLCmd> rig(false);
  rig.leaf->drive = rig.machine->drive(0);
  std::vector<uint8_t> table(2048, 0);
  table[0] = 3;
  table[1] = 4;
  for (int j = 0; j < 3; ++j) std::memset(table.data() + 2 + 4 * j, 0x11 * j, 4);
  rig.cmd->ST2Sql_GetSetRetryTable(0, 0, table.data(), 2048, 0, 0, 0);
  rig.cmd->setRetryMode(retry);
  std::vector<uint8_t> out(16384);
  double wall = 0;
  uint64_t pages = 0;
  rig.leaf->reads = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    // With retry the page count is the end page; without it a count (one read of the whole run).
    benchmark::DoNotOptimize(rig.cmd->ST2Sql_DirectPageRead(0x01, 0, 3, 0, kScanPages, 5, 0, 16384, out.data(), false));
    wall += since(t);
    pages += kScanPages;
  }
  state.counters["reads_per_page"] = static_cast<double>(rig.leaf->reads) / static_cast<double>(pages);
  state.counters["us_per_page"] = wall * 1e6 / static_cast<double>(pages);
}

void BM_EccScanWithRetry(benchmark::State& state) {
  EccScan(state, true);
}
void BM_EccScanWithoutRetry(benchmark::State& state) {
  EccScan(state, false);
}

// `planes` 1 or 2, `cache` 0 or 1: the block programmed once, then read whole each iteration.
void TlcBlockRead(benchmark::State& state, uint8_t planes, uint8_t cache) {
  Rig<HYXD3_SQLCmd> rig(true, true);
  const uint32_t pages = kHynixWordLines * 3;
  std::vector<uint8_t> data(size_t(pages) * kPageBytes * planes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + i / kPageBytes);
  if (rig.leaf->PlaneErase(0, 4, planes) || rig.leaf->DumpWrite(0, 4, 0, 0, data.data(), kPageBytes, planes, 0)) {
    state.SkipWithError("the block could not be programmed");
    return;
  }
  rig.leaf->scripts = rig.leaf->wire = 0;
  double wall = 0;
  uint64_t read = 0;
  const uint64_t virtualStart = sim::Clock::instance().nowMs();
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    const uint32_t r = rig.leaf->DumpRead(0, 4, 0, pages, data.data(), kPageBytes, planes, cache);
    wall += since(t);
    if (r) {
      state.SkipWithError("the read failed");
      return;
    }
    read += uint64_t(pages) * planes;
  }
  const double n = static_cast<double>(read);
  state.counters["scripts_per_page"] = static_cast<double>(rig.leaf->scripts) / n;
  state.counters["wire_bytes_per_page"] = static_cast<double>(rig.leaf->wire) / n;
  // The sequencer's own waits; 0 while every script waits for the flash inside itself.
  state.counters["virtual_ms_per_page"] = static_cast<double>(sim::Clock::instance().nowMs() - virtualStart) / n;
  state.counters["us_per_page"] = wall * 1e6 / n;
}

void BM_TlcBlockReadOnePlane(benchmark::State& state) {
  TlcBlockRead(state, 1, 0);
}
void BM_TlcBlockReadCached(benchmark::State& state) {
  TlcBlockRead(state, 1, 1);
}
void BM_TlcBlockReadTwoPlanes(benchmark::State& state) {
  TlcBlockRead(state, 2, 0);
}

BENCHMARK(BM_DirectPageWriteForm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GroupWriteD1Leaf)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EccScanWithRetry)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_EccScanWithoutRetry)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TlcBlockReadOnePlane)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TlcBlockReadCached)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TlcBlockReadTwoPlanes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
