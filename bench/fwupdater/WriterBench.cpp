// The firmware writer programming the four firmware blocks of a 1 MiB code image on the simulated
// W35 drive in burner mode (Toshiba MLC flash, 128 pages of 16 KiB a block), all measured in one
// run: the requests and the bytes on the wire (each request's data transfer length) per image byte,
// the waits the transport took on the virtual clock ("transport_virtual_ms"; none while every
// command succeeds), the time the read-back compare takes in DiffBitCheckPerK, replayed over the
// page sizes the update compared ("diffbit_ms"), the rest of the update's wall time, which is the
// transport's ("transport_ms"), and "ratio" = the compare's time / the transport's.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_writer_bench
//   build-bench/bench/fwupdater/fwupdater_writer_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "FirmwarePackage.h"
#include "MemManager.h"
#include "TestMachine.h"
#include "USBSCSI7871.h"
#include "W35FWUpdater.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::FlashPart;

constexpr uint32_t kPage = 16384;
constexpr uint16_t kWordLines = 128;

void ProgramFourBlocksOfOneMiB(benchmark::State& s) {
  sim::VirtualTimeScope virtualTime;
  // 1 MiB of code: 2048 sectors, 64 pages of 16 KiB.
  const Bytes image = testsupport::codeImage("BENCH1", {1024, 1024});
  const std::string csv = testsupport::flashInfoHeader() + testsupport::flashPartRow(FlashPart::ToshibaMlc, kWordLines);
  Bytes burner = testsupport::burnerImage(testsupport::kBurnerMode, 8192);
  double requests = 0, wireBytes = 0, virtualMs = 0, updateSeconds = 0, compareSeconds = 0;
  for (auto _ : s) {
    testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.sections["flash"] = testsupport::firmwareFlash(FlashPart::ToshibaMlc, kWordLines);
      b.addDrive(d);
    });
    sim::c7871::CodeBlock old = testsupport::firmwareCodeBlock("OLD1");
    old.image = image;
    for (const auto& [ce, block] : std::vector<std::pair<uint8_t, uint32_t>>{{0, 10}, {0, 20}, {1, 10}, {1, 20}})
      sim::c7871::writeCodeBlock(*m->drive(0), ce, block, old);
    auto command = std::make_unique<USBSCSI7871>();
    command->Set_SCSI_Handle(command->MyCreateHandle(0));
    command->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
    W35FWUpdater updater;
    auto* writer = new CuvsISP7871(command.get(), 2);
    updater.adoptWriter(writer);
    const FH_Paramater& r = *command->GetParam();
    if (writer->loadBurner(reinterpret_cast<char*>(burner.data()), static_cast<unsigned>(burner.size())) != 0 ||
        writer->init(command.get(), 2) != 0 ||
        writer->GetFWBlock(false, 0, r.FlhNumber, 0, r.DieNumber, 0, static_cast<int>(r.Block_Per_Die)) != 0) {
      s.SkipWithError("the burner does not run or the scan fails");
      break;
    }
    Bytes package = testsupport::firmwarePackage(image);
    uint64_t count = 0, bytes = 0;
    m->log().setObserver([&](const sim::CommandRecord& rec) {
      ++count;
      bytes += rec.transferLength;
    });
    const uint64_t startMs = sim::Clock::instance().nowMs();
    const auto started = std::chrono::steady_clock::now();
    const int result =
        updater.Load_FW_7871(reinterpret_cast<char*>(package.data()), static_cast<unsigned>(package.size()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    s.SetIterationTime(took);
    updateSeconds += took;
    m->log().setObserver(nullptr);
    if (result != 0) {
      s.SkipWithError("the update fails");
      break;
    }
    virtualMs += double(sim::Clock::instance().nowMs() - startMs);
    requests += double(count);
    wireBytes += double(bytes);
    // The compares the update made: each block's pages but the last over 16 KiB or, for the four
    // full pages (ID, header, after-code, code pointer), over 4 KiB.
    const int pages = writer->pagesPerCodeBlock();
    Bytes a(kPage, 0x5A), b(kPage, 0x5A);
    const auto t0 = std::chrono::steady_clock::now();
    for (int block = 0; block < 4; ++block)
      for (int p = 0; p < pages; ++p) {
        const bool full = p == 0 || p == 1 || p == pages - 3 || p == pages - 1;
        benchmark::DoNotOptimize(
            Utilities().DiffBitCheckPerK(a.data(), b.data(), full ? 4096 : int(kPage), 10, nullptr, nullptr));
      }
    compareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double runs = double(s.iterations()), imageBytes = double(image.size()) * runs;
  s.counters["requests_per_image_byte"] = runs ? requests / imageBytes : 0;
  s.counters["wire_bytes_per_image_byte"] = runs ? wireBytes / imageBytes : 0;
  const double transportSeconds = updateSeconds - compareSeconds;
  s.counters["transport_virtual_ms"] = runs ? virtualMs / runs : 0;
  s.counters["transport_ms"] = runs ? transportSeconds * 1000 / runs : 0;
  s.counters["diffbit_ms"] = runs ? compareSeconds * 1000 / runs : 0;
  s.counters["ratio"] = transportSeconds > 0 ? compareSeconds / transportSeconds : 0;
}
// The wall time is the update's alone (the machine, the burner and the scan left out).
BENCHMARK(ProgramFourBlocksOfOneMiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
