// Bytes on the wire per payload byte of a firmware update: a 16 MiB NVMe image through the
// Windows firmware download and a 4 MiB ATA microcode image through SAT, counted from the
// machine's command log (the command bytes of every request plus the image bytes it carries:
// the pieces' sizes for NVMe, the blocks the CDB announces for microcode). Goal: at most 1.02.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "TestMachine.h"
#include "api/FirmwareUpdate.h"
#include "sim/MachineBuilder.h"
#include "sim/NvmeController.h"

// After the simulator's headers: Qt's keyword macros ("slots") would break them.
#include <QLoggingCategory>

namespace {

std::string writeImage(const testsupport::TempDir& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = (dir.path() / "image.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

// The image bytes a request carried, from its note or its CDB.
uint64_t payloadOf(const sim::CommandRecord& r) {
  const auto at = r.note.find(" size ");
  if (r.ioctl == IOCTL_STORAGE_FIRMWARE_DOWNLOAD && at != std::string::npos)
    return std::strtoull(r.note.c_str() + at + 6, nullptr, 10);
  const auto& c = r.command;
  if (c.size() >= 12 && c[0] == 0xA1 && c[9] == 0x92 && c[3] == 0x0E) return (uint64_t(c[5]) << 8 | c[4]) * 512;
  return 0;
}

void run(benchmark::State& state, const sim::DriveSpec& drive, const std::vector<uint8_t>& image) {
  QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
  testsupport::ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(testsupport::small(drive)); });
  testsupport::TempDir dir;
  const std::string path = writeImage(dir, image);
  uint64_t wire = 0, payload = 0;
  for (auto _ : state) {
    m->log().clear();
    StorageApi::sProgress progress;
    const auto result = StorageApi::UpdateFirmware("\\\\.\\PhysicalDrive0", path.c_str(), &progress);
    if (result != StorageApi::OK) state.SkipWithError("the update failed");
    for (const auto& r : m->log().all()) {
      wire += r.command.size() + payloadOf(r);
    }
    payload += image.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(payload));
  state.counters["wire_bytes_per_payload_byte"] = payload ? double(wire) / double(payload) : 0.0;
}

void BM_NvmeImage16MiB(benchmark::State& state) {
  run(state, sim::presets::nvmeSsd(0), sim::makeFirmwareImage("VN7R3C01", 16u << 20));
}
BENCHMARK(BM_NvmeImage16MiB)->Unit(benchmark::kMillisecond);

void BM_Microcode4MiB(benchmark::State& state) {
  std::vector<uint8_t> image(4u << 20);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  run(state, sim::presets::usbBridgedSsd(0), image);
}
BENCHMARK(BM_Microcode4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
