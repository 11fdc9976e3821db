// Speed of the secure erase's zero pass beside dd, each side on like terms:
//   zero_pass_bench <folder> [MiB] [repetitions]
// Two comparisons, measured alternately in one run (3 repetitions by default, the side that runs
// first turning each time):
//  - a fresh drive (its image a new sparse file) erased through StorageApi::SecureErase, beside
//    dd writing zeros with conv=sparse into a new sparse file: zeros become holes on both sides;
//  - a drive whose image was filled first, erased, beside dd writing zeros over a filled file of
//    the same size: both sides overwrite real blocks.
// Neither side syncs; filling is not timed. Prints each ratio (dd's time / the pass's, so 1.0 is
// as fast as dd) as min/median/max, by wall time and by CPU time (the pass's process beside dd
// and its shell, which a loaded host disturbs less), and the image's allocated size after each kind of erase: the
// fresh erase must leave its image a hole, the filled one may keep its blocks.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/SecureErase.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system seconds of this process (`who` RUSAGE_SELF) or of its children waited for.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of one side; negative when it failed.
struct Timed {
  double seconds = -1;
  double cpu = -1;
};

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

struct Erase : Timed {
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
  // A description changed within the last tenth of a second is read again at every look (a
  // second change within the file clock's tick could leave its times as they were), and the
  // builder has just written it: a program's erase finds it long settled, so the pass waits
  // (untimed) until it is.
  struct stat description {};
  if (::stat((stateDir / "machine.json").c_str(), &description) == 0) {
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(description.st_ctim.tv_sec) + std::chrono::nanoseconds(description.st_ctim.tv_nsec)));
    std::this_thread::sleep_until(changed + std::chrono::milliseconds(250));
  }
  sim::Machine::setCurrent(m);
  StorageApi::sProgress progress;
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds(RUSAGE_SELF);
  const StorageApi::eRetCode rc = StorageApi::SecureErase(0, "\\\\.\\PhysicalDrive0", &progress, 1);
  const double seconds = secondsSince(start);
  const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  sim::Machine::setCurrent(nullptr);
  if (rc != StorageApi::OK) {
    std::fprintf(stderr, "erase failed: %d %s\n", static_cast<int>(rc), progress.failureText().c_str());
  } else {
    out.seconds = seconds;
    out.cpu = cpu;
    out.allocated = allocatedBytes(image);
  }
  m.reset();
  std::filesystem::remove_all(stateDir);
  return out;
}

// dd of zeros in the pass's request size; the exit status is checked, a failed run counts as none.
Timed dd(const std::filesystem::path& file, uint64_t bytes, bool prefilled) {
  std::filesystem::remove(file);
  if (prefilled && !fill(file, bytes)) return {};
  // The layer points PATH at the stand-in programs; dd is the host's.
  const std::string command = "PATH=\"$QSTEN2_HOST_PATH:/usr/bin:/bin\" dd if=/dev/zero of='" + file.string() +
                              "' bs=128K count=" + std::to_string(bytes / (128 << 10)) +
                              " status=none conv=" + (prefilled ? "notrunc" : "sparse");
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds(RUSAGE_CHILDREN);  // dd and the shell that starts it
  const int status = std::system(command.c_str());
  Timed out;
  out.seconds = secondsSince(start);
  out.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuStart;
  std::filesystem::remove(file);
  return status == 0 ? out : Timed{};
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

  std::vector<double> fresh, filled, freshCpu, filledCpu;
  uint64_t freshAllocated = 0, filledAllocated = 0;
  auto ratios = [](const Timed& d, const Erase& e, std::vector<double>& wall, std::vector<double>& cpu) {
    if (e.seconds <= 0 || d.seconds <= 0) return;
    wall.push_back(d.seconds / e.seconds);
    if (e.cpu > 0 && d.cpu > 0) cpu.push_back(d.cpu / e.cpu);
  };
  for (int r = 0; r < repetitions; ++r) {
    // The side that runs first turns each repetition, so that neither always finds the other's
    // pages just freed.
    const bool ddFirst = r % 2 == 1;
    Timed d1 = ddFirst ? dd(ddFile, bytes, false) : Timed{};
    const Erase e1 = erase(stateDir, bytes, false);
    if (!ddFirst) d1 = dd(ddFile, bytes, false);
    ratios(d1, e1, fresh, freshCpu);
    freshAllocated = std::max(freshAllocated, e1.allocated);
    Timed d2 = ddFirst ? dd(ddFile, bytes, true) : Timed{};
    const Erase e2 = erase(stateDir, bytes, true);
    if (!ddFirst) d2 = dd(ddFile, bytes, true);
    ratios(d2, e2, filled, filledCpu);
    filledAllocated = std::max(filledAllocated, e2.allocated);
    std::printf("repetition %d: fresh pass %.3f s (CPU %.3f), dd sparse %.3f s (CPU %.3f); filled pass %.3f s "
                "(CPU %.3f), dd over filled %.3f s (CPU %.3f)\n",
                r + 1, e1.seconds, e1.cpu, d1.seconds, d1.cpu, e2.seconds, e2.cpu, d2.seconds, d2.cpu);
  }
  std::printf("%llu MiB, %d repetitions; ratio = dd's time / the pass's\n", static_cast<unsigned long long>(mib),
              repetitions);
  report("fresh sparse image vs dd conv=sparse", fresh, " (goal: at least 1.00)");
  report("  the same by CPU time", freshCpu, "");
  report("filled image vs dd over a filled file", filled, "");
  report("  the same by CPU time", filledCpu, "");
  // The most any repetition left allocated, for each kind of erase.
  std::printf("image allocated after the fresh erase: %llu KiB of %llu KiB\n",
              static_cast<unsigned long long>(freshAllocated >> 10), static_cast<unsigned long long>(bytes >> 10));
  std::printf("image allocated after the filled erase: %llu KiB of %llu KiB\n",
              static_cast<unsigned long long>(filledAllocated >> 10), static_cast<unsigned long long>(bytes >> 10));
  return fresh.empty() || filled.empty() ? 1 : 0;
}
