// Speed of the clone's cluster copy of an NTFS volume:
//   qsten2_bench_cluster <folder> [MiB] [percent in use]
// builds a machine in <folder>/cluster-machine whose drive 0 holds an NTFS volume of that size
// (1024 MiB by default) filled to the given share (30 % by default) with files of random bytes,
// copies it into drive 1 with ClusterClone three times and prints the best time, the bytes in use
// and the path of the source volume's bytes extracted into a file of their own, on which
// bench/cluster-vs-partclone.sh runs partclone.ntfs and dd for comparison.
#include <QLoggingCategory>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "api/StorageTypes.h"
#include "cmn/DiskCloneCluster.h"
#include "cmn/ProcUtil.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/Volume.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kFileBytes = 64 * kMiB;
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = gen();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
  }
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB] [percent in use]\n", argv[0]);
    return 2;
  }
  QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
  const std::string folder = argv[1];
  const uint64_t volume = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
  const uint64_t percent = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 30;
  const uint64_t disk = volume + 2 * kMiB;

  sim::MachineBuilder b(folder + "/cluster-machine");
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), disk));
  b.withLayout(0, {{"Data", kBasic, 2048, volume / 512}});
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), disk));
  b.withLayout(1, {{"Copy", kBasic, 2048, volume / 512}});
  sim::VolumeSpec n;
  n.partitions = {{0, 1}};
  n.fileSystem = "NTFS";
  n.mountPoints = {"N:\\"};
  unsigned seed = 1;
  for (uint64_t left = volume * percent / 100; left > 0; ++seed) {
    const uint64_t size = std::min(left, kFileBytes);
    n.files.emplace_back("data\\file" + std::to_string(seed) + ".bin", randomBytes(size, seed));
    left -= size;
  }
  b.withVolume(n);
  std::string error;
  auto m = b.build(&error);
  if (!m) {
    std::fprintf(stderr, "no machine: %s\n", error.c_str());
    return 1;
  }
  sim::Machine::setCurrent(m);
  const auto v = sim::findVolumeByLetter(*m, 'N');
  const auto source = testsupport::extractVolume(*m, *v, folder + "/source.ntfs");

  double best = 0;
  uint64_t copied = 0;
  for (int run = 0; run < 3; ++run) {
    StorageApi::sProgress progress;
    const auto start = std::chrono::steady_clock::now();
    const auto result = DiskCloneUtil::ClusterClone("N:", "N:", 1, kMiB, &progress, nullptr);
    const double seconds = secondsSince(start);
    if (result != StorageApi::OK) {
      std::fprintf(stderr, "cluster copy failed: %d %s\n", static_cast<int>(result), progress.failureText().c_str());
      return 1;
    }
    if (run == 0 || seconds < best) best = seconds;
    copied = progress.current.load() * 512;
    ProcUtil::ExecDiskPartScript("select disk 1\nonline disk", 0, nullptr);
  }
  sim::FileSystemInfo fs;
  sim::readFileSystem(*m, *v, fs);
  const uint64_t used = (fs.totalClusters - fs.freeClusters) * fs.bytesPerCluster;
  std::printf("volume bytes: %llu\n", static_cast<unsigned long long>(volume));
  std::printf("used bytes: %llu\n", static_cast<unsigned long long>(used));
  std::printf("copied bytes: %llu\n", static_cast<unsigned long long>(copied));
  std::printf("cluster copy seconds: %.3f\n", best);
  std::printf("source image: %s\n", source.c_str());
  sim::Machine::setCurrent(nullptr);
  return 0;
}
