// Speed of the simulated drive's data path and request dispatch:
//   qsten2_bench_sim <folder> [MiB]
// zero-fills and reads back a drive of that size (1024 MiB by default) in 4 MiB requests, prints
// MB/s and the host blocks the image took, then dispatches property queries for two seconds and
// prints requests per second and the command log's size. bench/image-vs-dd.sh runs it beside dd.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/ioctl.h"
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
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const uint64_t bytes = mib << 20;
  sim::MachineBuilder b(std::string(argv[1]) + "/bench-machine");
  auto spec = sim::presets::sataDataSsd(0);
  spec.capacityBytes = bytes;
  if (spec.sections.contains("ata")) spec.sections["ata"].erase("sectors");
  b.addDrive(spec);
  std::string error;
  auto m = b.build(&error);
  if (!m) {
    std::fprintf(stderr, "no machine: %s\n", error.c_str());
    return 1;
  }
  sim::Drive& d = *m->drive(0);
  constexpr uint32_t kChunk = 4u << 20;
  std::vector<uint8_t> buf(kChunk, 0);
  uint32_t done = 0;

  auto start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < bytes; at += kChunk)
    if (d.write(at, buf.data(), kChunk, done) != 0) return 1;
  const double writeSeconds = secondsSince(start);
  struct stat st {};
  ::stat(d.image().path().c_str(), &st);
  start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < bytes; at += kChunk)
    if (d.read(at, buf.data(), kChunk, done) != 0) return 1;
  const double readSeconds = secondsSince(start);
  std::printf("zero-fill %llu MiB: %.0f MB/s, host blocks %llu KiB\n", static_cast<unsigned long long>(mib),
              bytes / writeSeconds / 1e6, static_cast<unsigned long long>(st.st_blocks) / 2);
  std::printf("read back %llu MiB: %.0f MB/s\n", static_cast<unsigned long long>(mib), bytes / readSeconds / 1e6);

  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  uint8_t out[1024];
  uint64_t requests = 0;
  start = std::chrono::steady_clock::now();
  while (secondsSince(start) < 2.0) {
    for (int i = 0; i < 1000; ++i) d.deviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, done);
    requests += 1000;
  }
  std::printf("dispatch: %.0f requests/s, log holds %zu, let go %llu\n", requests / secondsSince(start),
              m->log().size(), static_cast<unsigned long long>(m->log().dropped()));
  return 0;
}
