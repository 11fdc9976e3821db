// A block of a simulated MLC flash (64 pages of 4 KiB) erased, written and read back page by page
// through the direct commands, once as vendor commands the firmware carries out and once with
// sequencer mode on, where every page travels as scripts and buffer transfers:
//   round_trips_per_page        commands on the wire per page (write and read)
//   wire_bytes_per_payload_byte bytes on the wire (command blocks, data out, data in) per byte of
//                               page data written and read
//   us_per_page                 wall time per page
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target flashtool_direct_bench
//   build-bench/bench/flashtool/flashtool_direct_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "NewSQLCmd.h"
#include "UFW_ST/USBSCSICmd_ST.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/VendorController.h"

namespace {

constexpr uint32_t kPageBytes = 4096;
constexpr uint16_t kPages = 64;
constexpr uint16_t kBlock = 3;

class BenchCmd : public USBSCSICmd_ST {
 public:
  using USBSCSICmd_ST::SetSQLCmd;
  using USBSCSICmd_ST::USBSCSICmd_ST;
  FH_Paramater& fh() { return *_FH; }
};

class BenchLeaf : public TSBD2_SQLCmd {
 public:
  BenchLeaf(UFWSCSICmd* command, const FH_Paramater* fh) : TSBD2_SQLCmd(fh) {
    _scsi = command;
    _eccBufferAddr = 2;
  }
};

struct Rig {
  std::shared_ptr<sim::Machine> machine;
  sim::VirtualTimeScope time;
  UFWDeviceDesc desc{};
  std::unique_ptr<BenchCmd> cmd;

  Rig() {
    const auto dir = std::filesystem::temp_directory_path() / "qsten2-direct-bench";
    std::filesystem::remove_all(dir);
    sim::MachineBuilder b(dir / "machine");
    sim::DriveSpec d = sim::presets::makerUsbDrive(0);
    d.capacityBytes = 64ull << 20;
    d.sections["controller"]["startStage"] = "isp";
    d.sections["flash"] = {{"id", {0x98, 0x3C, 0x98, 0xB3}}, {"pagesPerBlock", kPages}, {"addressing", "linear"},
                           {"pageBytes", kPageBytes},        {"blocksPerDie", 16},      {"frames", 4}};
    b.addDrive(d);
    machine = b.build();
    sim::Machine::setCurrent(machine);
    std::filesystem::current_path(dir);
    cmd = std::make_unique<BenchCmd>(&desc, "");
    cmd->SetDeviceType(0x01011234);
    FH_Paramater& fh = cmd->fh();
    fh.id[0] = 0x98;
    fh.FlhNumber = 1;
    fh.DieNumber = 1;
    fh.PagePerBlock = kPages;
    fh.LevelCount() = 4;
    fh.ED3() = 0;
    fh.PageSizeK = kPageBytes / 1024;
    fh.PageSize = kPageBytes;
    fh.PageFrameCnt = 4;
    fh.Block_Per_Die = 16;
    cmd->SetSQLCmd(new BenchLeaf(cmd.get(), cmd->GetFH()));
  }
  ~Rig() {
    cmd.reset();
    sim::Machine::setCurrent(nullptr);
  }
};

void BlockRoundTrip(benchmark::State& state, bool sequencer) {
  Rig rig;
  rig.cmd->UseSQL(sequencer);
  sim::Drive& drive = *rig.machine->drive(0);
  const HANDLE h = rig.cmd->GetHandle();
  std::vector<uint8_t> page(kPageBytes), back(kPageBytes);
  double wall = 0;
  uint64_t pages = 0, commands = 0, wire = 0, mismatches = 0;
  for (auto _ : state) {
    rig.cmd->ST_DirectOneBlockErase(1, h, 0, 0, 0, kBlock, 0, 0, nullptr, 0);
    for (uint16_t p = 0; p < kPages; ++p) {
      for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + p);
      sim::vendor::clearJournal(drive);
      const auto t = std::chrono::steady_clock::now();
      rig.cmd->ST_DirectPageWrite(1, h, 0, 0, 0, kBlock, p, 1, 0, 0, 0, kPageBytes, 0, page.data(), 0, 0, 0, 0, 0,
                                  false);
      rig.cmd->ST_DirectPageRead(1, h, 0, 0, 0, kBlock, p, 1, 0, 0, 0, 0, kPageBytes, back.data(), false);
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      for (const auto& e : sim::vendor::journal(drive)) {
        ++commands;
        wire += e.cdb.size() + e.dataOutLength + (e.dataOutLength ? 0 : e.transferred);
      }
      if (back != page) ++mismatches;
      ++pages;
    }
  }
  state.counters["round_trips_per_page"] = static_cast<double>(commands) / static_cast<double>(pages);
  state.counters["wire_bytes_per_payload_byte"] =
      static_cast<double>(wire) / (2.0 * kPageBytes * static_cast<double>(pages));
  state.counters["us_per_page"] = wall * 1e6 / static_cast<double>(pages);
  state.counters["pages_read_wrong"] = static_cast<double>(mismatches);
}

void BM_VendorCommands(benchmark::State& state) {
  BlockRoundTrip(state, false);
}
void BM_SequencerScripts(benchmark::State& state) {
  BlockRoundTrip(state, true);
}

BENCHMARK(BM_VendorCommands)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SequencerScripts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
