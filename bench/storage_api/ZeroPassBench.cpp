// Speed of the secure erase's zero pass beside dd:
//   zero_pass_bench <folder> [MiB]
// builds a machine in <folder> with a USB drive of that size (4096 MiB by default), erases it
// through StorageApi::SecureErase, then has dd write as many zeros in requests of the same size
// onto a file of the same file system, and prints both rates and the pass's share of dd's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/SecureErase.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
  const uint64_t bytes = mib << 20;
  const std::filesystem::path stateDir = folder / "zero-pass-machine";
  const std::filesystem::path ddFile = folder / "zero-pass-dd.img";
  std::filesystem::remove_all(stateDir);

  sim::MachineBuilder b(stateDir);
  sim::DriveSpec spec = sim::presets::usbBridgedSsd(0);
  spec.capacityBytes = bytes;
  b.addDrive(spec);
  std::string error;
  auto m = b.build(&error);
  if (!m) {
    std::fprintf(stderr, "no machine: %s\n", error.c_str());
    return 1;
  }
  sim::Machine::setCurrent(m);

  StorageApi::sProgress progress;
  auto start = std::chrono::steady_clock::now();
  const StorageApi::eRetCode rc = StorageApi::SecureErase(0, "\\\\.\\PhysicalDrive0", &progress, 1);
  const double passSeconds = secondsSince(start);
  sim::Machine::setCurrent(nullptr);
  m.reset();
  std::filesystem::remove_all(stateDir);
  if (rc != StorageApi::OK) {
    std::fprintf(stderr, "erase failed: %d %s\n", static_cast<int>(rc), progress.failureText().c_str());
    return 1;
  }

  // The layer points PATH at the stand-in programs; dd is the host's.
  const std::string dd = "PATH=\"$QSTEN2_HOST_PATH:/usr/bin:/bin\" dd if=/dev/zero of='" + ddFile.string() +
                         "' bs=128K count=" + std::to_string(bytes / (128 << 10)) + " status=none";
  start = std::chrono::steady_clock::now();
  if (std::system(dd.c_str()) != 0) return 1;
  const double ddSeconds = secondsSince(start);
  std::filesystem::remove(ddFile);

  std::printf("zero pass %llu MiB: %.0f MB/s\n", static_cast<unsigned long long>(mib), bytes / passSeconds / 1e6);
  std::printf("dd        %llu MiB: %.0f MB/s\n", static_cast<unsigned long long>(mib), bytes / ddSeconds / 1e6);
  std::printf("zero pass / dd: %.2f (goal: at least 0.90)\n", ddSeconds / passSeconds);
  return 0;
}
