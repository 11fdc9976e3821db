// A 4 MiB vendor firmware download through the updater's operations (DLMC_W35 on the simulated W35
// drive: WRITE BUFFER in 4 KiB chunks and the activation; DLMC_W62 on the W62 bridge in its USB4
// mode: the mode check, Identify, the slot log, the image download through the tunnel's short form
// in 4 KiB chunks, the commit and the slot log again), beside a plain loop that sends the same
// chunks and the activation (commit) through DeviceIoControl, both measured in one run. Counters:
// MB/s of each side, requests per MiB of each side, and "ratio_*" = the operation's rate / the
// plain loop's as min/median/max over the repetitions (1.0 is as fast as the plain loop). A failed
// download would make its side look faster, so the run stops with an error when one fails.
//
//   cmake -S . -B build-bench -DQSTEN2_BUILD_BENCH=ON && cmake --build build-bench --target fwupdater_download_bench
//   build-bench/bench/fwupdater/fwupdater_download_bench
#include <benchmark/benchmark.h>

// Before Qt's headers, whose "slots" it uses as a name.
#include "sim/NvmeController.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FirmwarePackage.h"
#include "W35FWUpdater.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UpdaterDrives.h"
#include "sim/UsbBridge.h"

#include "../support/BenchRequests.h"
#include "QuietMain.h"
#include "PlainRequests.h"

namespace {

constexpr size_t kImageBytes = 4u << 20;
constexpr uint32_t kChunk = 4096;
constexpr size_t kW35TailBytes = 6144;
constexpr double kMiB = 1024.0 * 1024.0;

using benchsupport::plainRequest;

void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void writeBuffer(uint8_t* cdb, uint8_t mode, uint32_t offset, uint32_t length) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x3B;
  cdb[1] = mode;
  for (int i = 0; i < 3; ++i) {
    cdb[3 + i] = static_cast<uint8_t>(offset >> (8 * (2 - i)));
    cdb[6 + i] = static_cast<uint8_t>(length >> (8 * (2 - i)));
  }
}

// The W35's chunks and activation, built by hand.
bool plainW35(HANDLE plain, std::vector<uint8_t>& image) {
  uint8_t cdb[16];
  bool good = true;
  for (uint32_t offset = 0; offset < kImageBytes; offset += kChunk) {
    writeBuffer(cdb, 0x0E, offset, kChunk);
    good &= plainRequest(plain, cdb, SCSI_IOCTL_DATA_OUT, image.data() + offset, kChunk);
  }
  writeBuffer(cdb, 0x0F, 0, 0);
  return plainRequest(plain, cdb, SCSI_IOCTL_DATA_UNSPECIFIED, nullptr, 0) && good;
}

// <op> FE 00 <stage>, the byte count big-endian in bytes 6-9.
void shortForm(uint8_t* cdb, uint8_t op, uint8_t stage, uint32_t count) {
  std::memset(cdb, 0, 16);
  cdb[0] = op;
  cdb[1] = 0xFE;
  cdb[3] = stage;
  for (int i = 0; i < 4; ++i) cdb[6 + i] = static_cast<uint8_t>(count >> (8 * (3 - i)));
}

// One command of the short form: its entry, its data out (or the trigger), its completion.
bool plainShortCommand(HANDLE plain, const uint8_t* entry, uint8_t* data, uint32_t length) {
  uint8_t cdb[16];
  uint8_t e[64];
  std::memcpy(e, entry, 64);
  shortForm(cdb, 0xB5, 0xC0, 64);
  bool good = plainRequest(plain, cdb, SCSI_IOCTL_DATA_OUT, e, 64);
  shortForm(cdb, 0xB5, 0xC1, length);
  good &= plainRequest(plain, cdb, SCSI_IOCTL_DATA_OUT, data, length);
  uint8_t completion[16] = {};
  shortForm(cdb, 0xA2, 0xC3, 16);
  return plainRequest(plain, cdb, SCSI_IOCTL_DATA_IN, completion, 16) && completion[14] == 0 &&
         completion[15] == 0 && good;
}

// The bridge's image download and commit, built by hand (the key given before).
bool plainW62(HANDLE plain, std::vector<uint8_t>& image) {
  bool good = true;
  uint8_t entry[64] = {};
  for (uint32_t offset = 0; offset < kImageBytes; offset += kChunk) {
    std::memset(entry, 0, sizeof entry);
    entry[0] = 0xD1;
    const uint32_t words = kChunk / 4, dword14 = offset / 4;
    for (int i = 0; i < 4; ++i) {
      entry[40 + i] = static_cast<uint8_t>(words >> (8 * i));
      entry[56 + i] = static_cast<uint8_t>(dword14 >> (8 * i));
    }
    entry[48] = 0xFF;
    entry[49] = 0x11;
    good &= plainShortCommand(plain, entry, image.data() + offset, kChunk);
  }
  std::memset(entry, 0, sizeof entry);
  entry[0] = 0xD0;
  entry[48] = 0xFF;
  entry[49] = 0x10;
  entry[52] = 1 + 8 * 1;
  std::vector<uint8_t> zeros(512, 0);
  return plainShortCommand(plain, entry, zeros.data(), 512) && good;
}

struct Side {
  std::function<bool()> operation;
  std::function<bool()> plain;
  double operationRequests = 0;
  double plainRequests = 0;
};

// Each repetition times the two sides one after the other, the order turned each time, so that a
// slow moment of a loaded machine falls on both sides alike.
void measure(benchmark::State& state, sim::Machine& machine, Side& side) {
  int failures = 0;
  // What one run of each side puts on the wire (and a warm-up: the name check off, the key given).
  size_t before = machine.log().size();
  failures += side.operation() ? 0 : 1;
  side.operationRequests = static_cast<double>(machine.log().size() - before);
  before = machine.log().size();
  failures += side.plain() ? 0 : 1;
  side.plainRequests = static_cast<double>(machine.log().size() - before);

  const int repetitions = static_cast<int>(state.range(0));
  std::vector<double> ratios;
  double operationSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    for (double r : benchsupport::alternate(
             repetitions, [&] { failures += side.operation() ? 0 : 1; }, [&] { failures += side.plain() ? 0 : 1; },
             operationSeconds, plainSeconds))
      ratios.push_back(1.0 / r);
  }
  if (failures) state.SkipWithError("a download failed");
  const double mib = static_cast<double>(state.iterations()) * repetitions * kImageBytes / kMiB;
  state.counters["operation_MB_per_s"] = mib / operationSeconds;
  state.counters["plain_MB_per_s"] = mib / plainSeconds;
  state.counters["operation_requests_per_MB"] = side.operationRequests * kMiB / kImageBytes;
  state.counters["plain_requests_per_MB"] = side.plainRequests * kMiB / kImageBytes;
  benchsupport::ratioCounters(state, ratios);
}

// The drive as drive 0 of a new machine, the file in the current folder, and the two sides: the
// operation on the file, the plain loop on `image`.
void downloadBench(benchmark::State& state, const sim::DriveSpec& drive, const std::vector<uint8_t>& file,
                   std::vector<uint8_t> image, int (W35FWUpdater::*operation)(char*, char*),
                   bool (*plainLoop)(HANDLE, std::vector<uint8_t>&)) {
  const auto dir = std::filesystem::temp_directory_path() / "qsten2-fwupdater-download-bench";
  std::filesystem::remove_all(dir);
  sim::MachineBuilder b(dir / "machine");
  b.addDrive(drive);
  auto machine = b.build();
  sim::Machine::setCurrent(machine);
  std::filesystem::current_path(dir);
  sim::VirtualTimeScope time;
  writeFile("firmware.bin", file);
  HANDLE plain = benchsupport::openDrive0();
  char number[] = "0";
  char path[] = "firmware.bin";
  Side side;
  side.operation = [&] {
    W35FWUpdater updater;
    return (updater.*operation)(number, path) == 0;
  };
  side.plain = [&] { return plainLoop(plain, image); };
  measure(state, *machine, side);
  CloseHandle(plain);
  sim::Machine::setCurrent(nullptr);
}

void BM_DlmcW35AgainstDeviceIoControl(benchmark::State& state) {
  sim::DriveSpec w35 = sim::presets::makerNvmeBridge(0, "KLU");
  w35.capacityBytes = 64ull << 20;
  w35.sections["sdk"]["family"] = "w35";
  w35.sections["controller7871"] = nlohmann::json::object();
  // A code image of exactly 4 MiB, then the tail the drive never gets.
  const std::vector<uint8_t> image = testsupport::codeImage("BENCH035", {(kImageBytes - 512 - 2560) / 512});
  std::vector<uint8_t> file = image;
  file.resize(kImageBytes + kW35TailBytes, 0x5A);
  downloadBench(state, w35, file, image, &W35FWUpdater::DLMC_W35, &plainW35);
}

void BM_DlmcW62Usb4AgainstDeviceIoControl(benchmark::State& state) {
  sim::DriveSpec w62 = sim::updater::presets::w62Bridge(0, "usb4");
  w62.capacityBytes = 64ull << 20;
  const std::vector<uint8_t> image = sim::makeFirmwareImage("WLBENCH1", kImageBytes);
  downloadBench(state, w62, image, image, &W35FWUpdater::DLMC_W62, &plainW62);
}

BENCHMARK(BM_DlmcW35AgainstDeviceIoControl)
    ->Arg(9)
    ->ArgName("repetitions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_DlmcW62Usb4AgainstDeviceIoControl)
    ->Arg(9)
    ->ArgName("repetitions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return benchsupport::runBenchmarksQuietly(argc, argv); }
