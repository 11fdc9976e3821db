// A 256 KiB burner upload through the updater's command object (USB_ISPProgPRAM: four 64 KiB
// chunks, each a submission, its data and its completion through the USB3 tunnel) into the
// simulated W35 drive's boot code, beside a plain loop that sends the same C0/C1/C3 requests
// through DeviceIoControl, both measured in one run. The pauses of the upload pass in virtual time.
// Counters: requests and bytes on the wire (CDBs, data out and in) per burner byte, microseconds
// per request of each side, and "ratio_*" = the object's time / the plain loop's as
// min/median/max over the repetitions (1.0 is as fast as the plain loop). A failed request would
// make its side look faster, so the run stops with an error when one fails.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_burner_bench
//   build-bench/bench/fwupdater/fwupdater_burner_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "USBSCSI7871.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

#include "../support/BenchRequests.h"
#include "PlainRequests.h"

namespace {

constexpr unsigned kBurnerBytes = 256 * 1024;
constexpr unsigned kChunk = 65536;
constexpr int kUploads = 60;

using benchsupport::seconds;

using benchsupport::plainRequest;

// 06 FE <stage> with the length in sectors (bytes 3-4) and in bytes (5-8).
void stageCdb(uint8_t* cdb, uint8_t stage, uint32_t length) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x06;
  cdb[1] = 0xFE;
  cdb[2] = stage;
  cdb[3] = static_cast<uint8_t>(length >> 17);
  cdb[4] = static_cast<uint8_t>(length >> 9);
  for (int i = 0; i < 4; ++i) cdb[5 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
}

// The plain side: the upload's requests built by hand, chunk by chunk.
bool plainUpload(HANDLE plain, std::vector<uint8_t>& burner) {
  bool good = true;
  uint8_t cdb[16];
  for (unsigned i = 0; i < kBurnerBytes / kChunk; ++i) {
    uint8_t block[512] = {};
    block[0] = 0xD1;
    const uint32_t words = kChunk / 4;
    for (int b = 0; b < 4; ++b) block[40 + b] = static_cast<uint8_t>(words >> (8 * b));
    block[48] = 0x12;
    block[49] = i + 1 == kBurnerBytes / kChunk ? 4 : 0;
    block[54] = static_cast<uint8_t>(i);
    stageCdb(cdb, 0xC0, 512);
    good &= plainRequest(plain, cdb, SCSI_IOCTL_DATA_OUT, block, 512);
    stageCdb(cdb, 0xC1, kChunk);
    good &= plainRequest(plain, cdb, SCSI_IOCTL_DATA_OUT, burner.data() + size_t(i) * kChunk, kChunk);
    uint8_t completion[512] = {};
    stageCdb(cdb, 0xC3, 512);
    good &= plainRequest(plain, cdb, SCSI_IOCTL_DATA_IN, completion, 512) && completion[15] == 0;
  }
  return good;
}

// Each repetition times the two sides one after the other, the order turned each time, so that a
// slow moment of a loaded machine falls on both sides alike.
void BM_BurnerUploadAgainstDeviceIoControl(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qsten2-fwupdater-burner-bench";
  std::filesystem::remove_all(dir);
  sim::MachineBuilder b(dir / "machine");
  sim::DriveSpec w35 = sim::presets::makerNvmeBridge(0, "KLU");
  w35.capacityBytes = 64ull << 20;
  w35.sections["controller7871"] = {{"startMode", 2}};
  b.addDrive(w35);
  auto machine = b.build();
  sim::Machine::setCurrent(machine);
  std::filesystem::current_path(dir);
  sim::VirtualTimeScope time;

  USBSCSI7871 command;
  command.Set_SCSI_Handle(benchsupport::openDrive0());
  HANDLE plain = benchsupport::openDrive0();
  int failures = command.USB_SetAPKey() != 0;
  std::vector<uint8_t> burner(kBurnerBytes);
  for (size_t i = 0; i < burner.size(); ++i) burner[i] = static_cast<uint8_t>(i * 13 + i / 4093);

  // What one upload puts on the wire.
  const size_t before = machine->log().size();
  failures += command.USB_ISPProgPRAM(reinterpret_cast<char*>(burner.data()), kBurnerBytes) != 0;
  const auto all = machine->log().all();
  double requests = 0, wireBytes = 0;
  for (size_t i = before; i < all.size(); ++i) {
    requests += 1;
    wireBytes += 16 + all[i].transferLength;
  }

  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double objectSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    const auto r = benchsupport::alternate(
        repetitions,
        [&] {
          for (int u = 0; u < kUploads; ++u)
            failures += command.USB_ISPProgPRAM(reinterpret_cast<char*>(burner.data()), kBurnerBytes) != 0;
        },
        [&] {
          for (int u = 0; u < kUploads; ++u) failures += plainUpload(plain, burner) ? 0 : 1;
        },
        objectSeconds, plainSeconds);
    ratios.insert(ratios.end(), r.begin(), r.end());
  }
  if (failures) state.SkipWithError("requests failed");
  const double sent = static_cast<double>(state.iterations()) * repetitions * kUploads * requests;
  state.counters["requests_per_burner_byte"] = requests / kBurnerBytes;
  state.counters["wire_bytes_per_burner_byte"] = wireBytes / kBurnerBytes;
  state.counters["object_us_per_request"] = 1e6 * objectSeconds / sent;
  state.counters["plain_us_per_request"] = 1e6 * plainSeconds / sent;
  benchsupport::ratioCounters(state, ratios);
  CloseHandle(plain);
  command.Set_SCSI_Handle(INVALID_HANDLE_VALUE);
  sim::Machine::setCurrent(nullptr);
}

BENCHMARK(BM_BurnerUploadAgainstDeviceIoControl)
    ->Arg(11)
    ->ArgName("repetitions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
