// Speed of the secure erase's zero pass beside dd, each side on like terms:
//   zero_pass_bench <folder> [MiB] [repetitions]
// Two comparisons, measured alternately in one run (3 repetitions by default, the side that runs
// first turning each time):
//  - a fresh drive (its image a new sparse file) erased through StorageApi::SecureErase, beside
//    dd writing zeros with conv=sparse into a new sparse file: zeros become holes on both sides;
//  - a drive whose image was filled first, erased, beside dd writing zeros over a filled file of
//    the same size: both sides overwrite real blocks.
// Neither side syncs; filling is not timed. Prints each ratio (dd's time / the pass's, so 1.0 is
// as fast as dd) as min/median/max, and the image's allocated size after the erase.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/SecureErase.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes non-zero bytes over the whole file (not timed).
bool fill(const std::filesystem::path& file, uint64_t bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(file, std::ios::binary | std::ios::out);
  std::vector<char> block(1 << 20, '\x5A');
  for (uint64_t at = 0; at < bytes && out; at += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - at)));
  return static_cast<bool>(out);
}

uint64_t allocatedBytes(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

struct Erase {
  double seconds = -1;
  uint64_t allocated = 0;
};

// One erase of a new machine's drive; `prefilled` fills its image first.
Erase erase(const std::filesystem::path& stateDir, uint64_t bytes, bool prefilled) {
  std::filesystem::remove_all(stateDir);
  sim::MachineBuilder b(stateDir);
  sim::DriveSpec spec = sim::presets::usbBridgedSsd(0);
  spec.capacityBytes = bytes;
  b.addDrive(spec);
  std::string error;
  auto m = b.build(&error);
  Erase out;
  if (!m) {
    std::fprintf(stderr, "no machine: %s\n", error.c_str());
    return out;
  }
  const auto image = m->drive(0)->image().path();
  if (prefilled && !fill(image, bytes)) return out;
  sim::Machine::setCurrent(m);
  StorageApi::sProgress progress;
  const auto start = Clock::now();
  const StorageApi::eRetCode rc = StorageApi::SecureErase(0, "\\\\.\\PhysicalDrive0", &progress, 1);
  const double seconds = secondsSince(start);
  sim::Machine::setCurrent(nullptr);
  if (rc != StorageApi::OK) {
    std::fprintf(stderr, "erase failed: %d %s\n", static_cast<int>(rc), progress.failureText().c_str());
  } else {
    out.seconds = seconds;
    out.allocated = allocatedBytes(image);
  }
  m.reset();
  std::filesystem::remove_all(stateDir);
  return out;
}

// dd of zeros in the pass's request size; the exit status is checked, a failed run counts as none.
double dd(const std::filesystem::path& file, uint64_t bytes, bool prefilled) {
  std::filesystem::remove(file);
  if (prefilled && !fill(file, bytes)) return -1;
  // The layer points PATH at the stand-in programs; dd is the host's.
  const std::string command = "PATH=\"$QSTEN2_HOST_PATH:/usr/bin:/bin\" dd if=/dev/zero of='" + file.string() +
                              "' bs=128K count=" + std::to_string(bytes / (128 << 10)) +
                              " status=none conv=" + (prefilled ? "notrunc" : "sparse");
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = secondsSince(start);
  std::filesystem::remove(file);
  return status == 0 ? seconds : -1;
}

void report(const char* what, std::vector<double> ratios, const char* goal) {
  if (ratios.empty()) {
    std::printf("%s: no complete repetition\n", what);
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%s: min %.2f  median %.2f  max %.2f%s\n", what, ratios.front(), ratios[ratios.size() / 2], ratios.back(),
              goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB] [repetitions]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const uint64_t bytes = mib << 20;
  const std::filesystem::path stateDir = folder / "zero-pass-machine";
  const std::filesystem::path ddFile = folder / "zero-pass-dd.img";

  std::vector<double> fresh, filled;
  uint64_t allocatedAfter = 0;
  for (int r = 0; r < repetitions; ++r) {
    // The side that runs first turns each repetition, so that neither always finds the other's
    // pages just freed.
    const bool ddFirst = r % 2 == 1;
    double d1 = ddFirst ? dd(ddFile, bytes, false) : 0;
    const Erase e1 = erase(stateDir, bytes, false);
    if (!ddFirst) d1 = dd(ddFile, bytes, false);
    if (e1.seconds > 0 && d1 > 0) fresh.push_back(d1 / e1.seconds);
    allocatedAfter = std::max(allocatedAfter, e1.allocated);
    double d2 = ddFirst ? dd(ddFile, bytes, true) : 0;
    const Erase e2 = erase(stateDir, bytes, true);
    if (!ddFirst) d2 = dd(ddFile, bytes, true);
    if (e2.seconds > 0 && d2 > 0) filled.push_back(d2 / e2.seconds);
    allocatedAfter = std::max(allocatedAfter, e2.allocated);
    std::printf("repetition %d: fresh pass %.3f s, dd sparse %.3f s; filled pass %.3f s, dd over filled %.3f s\n",
                r + 1, e1.seconds, d1, e2.seconds, d2);
  }
  std::printf("%llu MiB, %d repetitions; ratio = dd's time / the pass's\n", static_cast<unsigned long long>(mib),
              repetitions);
  report("fresh sparse image vs dd conv=sparse", fresh, " (goal: at least 0.90)");
  report("filled image vs dd over a filled file", filled, "");
  std::printf("image allocated after an erase: %llu KiB of %llu KiB\n",
              static_cast<unsigned long long>(allocatedAfter >> 10), static_cast<unsigned long long>(bytes >> 10));
  return fresh.empty() || filled.empty() ? 1 : 0;
}
