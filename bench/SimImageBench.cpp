// Speed of the simulated drive's data path and request dispatch:
//   qsten2_bench_sim <folder> [MiB] [repetitions]
// writes random bytes over a drive of that size (1024 MiB by default) in 4 MiB requests and reads
// them back, beside dd copying the same bytes from a file into a kept file (conv=notrunc) and
// reading that file back, in each repetition (3 by default), the side that goes first turned each
// time; prints the ratios (dd's time over the drive's) as min/median/max and the host blocks the
// image took. Both sides meet the same state: in the first repetition a fresh file, later their
// own allocated, cached one. Random bytes, as zeros would become holes and measure nothing. Then
// each side writes zeros over its filled image (dd from /dev/zero), as a wipe of a used drive
// does, with its own ratios. Then dispatches property queries for two seconds and prints requests per
// second and the command log's size. bench/image-vs-dd.sh runs it.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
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
  std::vector<uint8_t> random(kChunk);
  std::mt19937_64 gen(7);
  for (size_t i = 0; i + 8 <= random.size(); i += 8) {
    const uint64_t v = gen();
    for (int k = 0; k < 8; ++k) random[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // dd's source: the same bytes, chunk after chunk.
  const std::string folder = argv[1];
  const std::string ddSource = folder + "/dd-source.img", ddTarget = folder + "/dd-target.img";
  {
    std::ofstream out(ddSource, std::ios::binary);
    for (uint64_t at = 0; at < bytes; at += kChunk) out.write(reinterpret_cast<const char*>(random.data()), kChunk);
  }
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<uint8_t> buf(kChunk, 0);
  uint32_t done = 0;
  std::vector<double> writeRatios, readRatios, zeroRatios;
  struct stat st {};
  std::remove(ddTarget.c_str());
  for (int r = 0; r < repetitions; ++r) {
    double writeSeconds = 0, readSeconds = 0, zeroSeconds = 0, ddWrite = 0, ddRead = 0, ddZero = 0;
    const auto drive = [&] {
      auto start = std::chrono::steady_clock::now();
      for (uint64_t at = 0; at < bytes; at += kChunk)
        if (d.write(at, random.data(), kChunk, done) != 0) return false;
      writeSeconds = secondsSince(start);
      ::stat(d.image().path().c_str(), &st);
      start = std::chrono::steady_clock::now();
      for (uint64_t at = 0; at < bytes; at += kChunk)
        if (d.read(at, buf.data(), kChunk, done) != 0) return false;
      readSeconds = secondsSince(start);
      std::fill(buf.begin(), buf.end(), 0);
      start = std::chrono::steady_clock::now();
      for (uint64_t at = 0; at < bytes; at += kChunk)
        if (d.write(at, buf.data(), kChunk, done) != 0) return false;
      zeroSeconds = secondsSince(start);
      return true;
    };
    const auto dd = [&] {
      auto start = std::chrono::steady_clock::now();
      if (std::system(("PATH=\"$QSTEN2_HOST_PATH:/usr/bin:/bin\" dd if='" + ddSource + "' of='" + ddTarget +
                       "' bs=4M conv=notrunc status=none")
                          .c_str()) != 0)
        return false;
      ddWrite = secondsSince(start);
      start = std::chrono::steady_clock::now();
      if (std::system(("PATH=\"$QSTEN2_HOST_PATH:/usr/bin:/bin\" dd if='" + ddTarget +
                       "' of=/dev/null bs=4M status=none")
                          .c_str()) != 0)
        return false;
      ddRead = secondsSince(start);
      start = std::chrono::steady_clock::now();
      if (std::system(("PATH=\"$QSTEN2_HOST_PATH:/usr/bin:/bin\" dd if=/dev/zero of='" + ddTarget + "' bs=4M count=" +
                       std::to_string(bytes / kChunk) + " conv=notrunc status=none")
                          .c_str()) != 0)
        return false;
      ddZero = secondsSince(start);
      return true;
    };
    const bool ok = r % 2 == 0 ? drive() && dd() : dd() && drive();
    if (!ok) return 1;
    std::printf("repetition %d: drive write %.3f s, read %.3f s, zeros %.3f s; dd write %.3f s, read %.3f s, zeros %.3f s\n",
                r + 1, writeSeconds, readSeconds, zeroSeconds, ddWrite, ddRead, ddZero);
    writeRatios.push_back(ddWrite / writeSeconds);
    readRatios.push_back(ddRead / readSeconds);
    zeroRatios.push_back(ddZero / zeroSeconds);
  }
  std::remove(ddTarget.c_str());
  std::remove(ddSource.c_str());
  for (auto* ratios : {&writeRatios, &readRatios, &zeroRatios}) std::sort(ratios->begin(), ratios->end());
  std::printf("random write %llu MiB, dd's time / the drive's: min %.2f median %.2f max %.2f; host blocks %llu KiB\n",
              static_cast<unsigned long long>(mib), writeRatios.front(), writeRatios[writeRatios.size() / 2],
              writeRatios.back(), static_cast<unsigned long long>(st.st_blocks) / 2);
  std::printf("read back %llu MiB, dd's time / the drive's: min %.2f median %.2f max %.2f\n",
              static_cast<unsigned long long>(mib), readRatios.front(), readRatios[readRatios.size() / 2],
              readRatios.back());
  std::printf("zeros over the filled image %llu MiB, dd's time / the drive's: min %.2f median %.2f max %.2f\n",
              static_cast<unsigned long long>(mib), zeroRatios.front(), zeroRatios[zeroRatios.size() / 2],
              zeroRatios.back());

  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  uint8_t out[1024];
  uint64_t requests = 0;
  auto start = std::chrono::steady_clock::now();
  while (secondsSince(start) < 2.0) {
    for (int i = 0; i < 1000; ++i) d.deviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, sizeof out, done);
    requests += 1000;
  }
  std::printf("dispatch: %.0f requests/s, log holds %zu, let go %llu\n", requests / secondsSince(start),
              m->log().size(), static_cast<unsigned long long>(m->log().dropped()));
  return 0;
}
