// Speed of the clone's cluster copy of an NTFS volume beside partclone.ntfs and dd, each side timed
// the same way:
//   qsten2_bench_cluster <folder> [MiB] [percent in use] [repetitions]
// builds a machine in <folder>/cluster-machine whose drive 0 holds an NTFS volume of that size
// (1024 MiB by default) filled to the given share (30 % by default) with files of random bytes,
// and extracts the volume's bytes into <folder>/source.ntfs. After one that only warms up, each
// repetition (5 by default) runs the cluster copy into drive 1, partclone.ntfs -b from the
// extracted volume, and dd of the whole extracted volume (the upper bound: it copies unused
// clusters too), the side that goes first turned each time. Every run writes into a fresh sparse
// target, starts once the host has written back what was dirty (the first side would otherwise
// run while the set-up's images are still going to disk) and has its exit status checked: a
// failed run is reported, never timed. Like is set beside like:
//  - ours up to its last data write, unsynced, beside partclone up to its last data write: the
//    end of the last write of at least 4 KiB that carried the written part of the target further,
//    noted by SyncTimer.c loaded into partclone and by a write observer of the target drive for
//    ours. Neither the page cache's writeback, nor a flush, nor partclone's fixed wait for its
//    progress thread counts;
//  - ours with the image synced beside partclone's last data write plus its own flushes (timed by
//    SyncTimer.c too), again without its fixed wait;
//  - ours synced beside dd with conv=fsync.
// Ratios are their time over ours, min/median/max.
#include <QLoggingCategory>

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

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

// Seconds of CLOCK_MONOTONIC, the clock SyncTimer.c notes its times in.
double monotonic() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds from the start of a side to the end of its first and of its last data write: a write
// of at least 4 KiB that carries the written part of the target further. Before the first lie the
// side's preparations (reading the allocation bitmap; for ours also taking the disk offline), between
// the two its copy. -1 when there was none.
struct DataWrites {
  double first = -1;
  double last = -1;
};

// Notes ours as SyncTimer.c notes partclone's.
class GrowthClock {
 public:
  explicit GrowthClock(double start) : start_(start) {}
  void wrote(uint64_t offset, uint64_t length) {
    if (length < 4096 || offset + length <= furthest_) return;
    furthest_ = offset + length;
    times_.last = monotonic() - start_;
    if (times_.first < 0) times_.first = times_.last;
  }
  DataWrites times() const { return times_; }

 private:
  double start_;
  uint64_t furthest_ = 0;
  DataWrites times_;
};

// A new sparse file of `bytes`.
bool freshTarget(const std::string& file, uint64_t bytes) {
  ::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Writes back every dirty page of the host once a side has prepared its target and before its
// clock starts, so that none runs while the disk still takes the set-up's gigabytes, another
// side's leftovers or its own target's emptying: a small file written then (the machine's
// description that the target's offline step rewrites, partclone's log) waits behind that
// writeback for a tenth of a second or more.
void settle() {
  ::sync();
}

bool syncFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A host command's time, or -1 when it failed. With `watch`, `writes` receives the times of the
// command's data writes into that file, as SyncTimer.c, which the command must have loaded,
// reports them into `writeLog`.
double timed(const std::string& command, const std::string& watch = {}, const std::string& writeLog = {},
             DataWrites* writes = nullptr) {
  std::string environment;
  if (!watch.empty()) {
    ::unlink(writeLog.c_str());
    environment = "QSTEN2_WRITE_TARGET='" + watch + "' QSTEN2_WRITE_LOG='" + writeLog + "' ";
  }
  const double start = monotonic();
  // The layer points PATH at the stand-in programs; the tools are the host's.
  const int status =
      std::system((environment + "PATH=\"$QSTEN2_HOST_PATH:/usr/sbin:/usr/bin:/sbin:/bin\" " + command).c_str());
  const double seconds = monotonic() - start;
  if (writes) {
    double first = 0, last = 0;
    unsigned long long furthest = 0;
    std::ifstream in(writeLog);
    *writes = in >> first >> last >> furthest && furthest > 0 ? DataWrites{first - start, last - start} : DataWrites{};
    ::unlink(writeLog.c_str());
  }
  return status == 0 ? seconds : -1;
}

// The seconds the flushes noted in a SyncTimer log took together; 0 without a log.
double flushSeconds(const std::string& log) {
  std::ifstream in(log);
  double start = 0, end = 0, total = 0;
  while (in >> start >> end) total += end - start;
  return total;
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

std::shared_ptr<sim::Machine> buildMachine(const std::string& folder, uint64_t volume, uint64_t percent,
                                           std::string* error) {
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
  b.withVolume(std::move(n));
  return b.build(error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [MiB] [percent in use] [repetitions]\n", argv[0]);
    return 2;
  }
  QLoggingCategory::setFilterRules("*.debug=false\n*.warning=false");
  const std::string folder = argv[1];
  const uint64_t volume = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * kMiB;
  const uint64_t percent = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 30;
  const int repetitions = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const uint64_t disk = volume + 2 * kMiB;
  // The files' contents (about a third of the volume) are needed only to write the images: the
  // builder and the volume's description go before the repetitions, so that neither side runs
  // beside hundreds of megabytes of them.
  std::string error;
  const auto m = buildMachine(folder, volume, percent, &error);
  if (!m) {
    std::fprintf(stderr, "no machine: %s\n", error.c_str());
    return 1;
  }
  ::malloc_trim(0);
  sim::Machine::setCurrent(m);
  const auto v = sim::findVolumeByLetter(*m, 'N');
  const std::string source = testsupport::extractVolume(*m, *v, folder + "/source.ntfs").string();
  const std::string copy = folder + "/copy.img";
  const std::string target = m->drive(1)->image().path().string();
  sim::FileSystemInfo fs;
  sim::readFileSystem(*m, *v, fs);
  const uint64_t used = (fs.totalClusters - fs.freeClusters) * fs.bytesPerCluster;
  const bool havePartclone = timed("command -v partclone.ntfs >/dev/null") >= 0;

  std::vector<double> vsPartcloneData, vsPartcloneStart, vsPartcloneCopy, vsPartcloneSynced, vsDd;
  uint64_t copied = 0;
  const std::string syncLog = folder + "/partclone-syncs.txt";
  // Repetition 0 only warms up: the first run of each side after the set-up loads its programs
  // and libraries (partclone's and ntfs-3g's may still be on disk) and meets memory the host has
  // not handed out for a while, so it is shown but not counted.
  for (int r = 0; r <= repetitions; ++r) {
    DataWrites ours, partcloneData;
    double oursCall = -1, oursSynced = -1, offlineStep = -1, partcloneFlush = 0, partclone = -1, dd = -1;
    const auto runOurs = [&] {
      // Into the whole target drive, emptied first.
      if (m->drive(1)->discardAll() != 0) {
        std::fprintf(stderr, "cannot empty the target drive\n");
        return false;
      }
      settle();
      StorageApi::sProgress progress;
      const double start = monotonic();
      GrowthClock growth(start);
      m->drive(1)->setWriteObserver([&growth](uint64_t offset, uint32_t length) { growth.wrote(offset, length); });
      const auto result = DiskCloneUtil::ClusterClone("N:", "N:", 1, kMiB, &progress, nullptr);
      oursCall = monotonic() - start;
      m->drive(1)->setWriteObserver(nullptr);
      ours = growth.times();
      const bool synced = syncFile(target);
      oursSynced = monotonic() - start;
      ProcUtil::ExecDiskPartScript("select disk 1\nonline disk", 0, nullptr);
      // The copy's own step before its first write, timed apart: the target taken offline by a
      // diskpart script, which here starts two stand-in programs (cmd and diskpart).
      const double offlineStart = monotonic();
      if (ProcUtil::ExecDiskPartScript("select disk 1\noffline disk", 0, nullptr) == 0) {
        offlineStep = monotonic() - offlineStart;
        ProcUtil::ExecDiskPartScript("select disk 1\nonline disk", 0, nullptr);
      }
      if (result != StorageApi::OK || !synced) {
        std::fprintf(stderr, "cluster copy failed: %d %s\n", static_cast<int>(result),
                     progress.failureText().c_str());
        ours = {};
        oursCall = oursSynced = -1;
        return true;
      }
      copied = progress.current.load() * 512;
      return true;
    };
    const auto runPartclone = [&] {
      if (!havePartclone || !freshTarget(copy, disk)) return;
      ::unlink(syncLog.c_str());
      settle();
      partclone = timed("QSTEN2_SYNC_LOG='" + syncLog + "' LD_PRELOAD='" QSTEN2_SYNC_TIMER "' partclone.ntfs -q -b -s '" +
                            source + "' -O '" + copy + "' -L '" + folder + "/partclone.log' >/dev/null 2>&1",
                        copy, folder + "/partclone-writes.txt", &partcloneData);
      partcloneFlush = flushSeconds(syncLog);
      ::unlink(syncLog.c_str());
      ::unlink(copy.c_str());
    };
    const auto runDd = [&] {
      if (freshTarget(copy, disk)) {
        settle();
        dd = timed("dd if='" + source + "' of='" + copy + "' bs=1M conv=notrunc,fsync status=none");
      }
      ::unlink(copy.c_str());
    };
    for (int k = 0; k < 3; ++k) {
      switch ((k + r) % 3) {
        case 0:
          if (!runOurs()) return 1;
          break;
        case 1:
          runPartclone();
          break;
        default:
          runDd();
      }
    }
    std::printf(
        "%s %d: ours data writes %.3f..%.3f s (whole call %.3f s; its offline step alone %.3f s), synced "
        "%.3f s; partclone data writes %.3f..%.3f s, its flushes %.3f s (whole run %.3f s); dd whole volume %.3f s\n",
        r == 0 ? "warm-up" : "repetition", r, ours.first, ours.last, oursCall, offlineStep, oursSynced,
        partcloneData.first, partcloneData.last, partcloneFlush, partclone, dd);
    if (r == 0 || ours.last <= 0) continue;
    if (partclone > 0 && partcloneData.last > 0) {
      vsPartcloneData.push_back(partcloneData.last / ours.last);
      if (ours.first > 0 && partcloneData.first > 0) vsPartcloneStart.push_back(partcloneData.first / ours.first);
      if (ours.last > ours.first)
        vsPartcloneCopy.push_back((partcloneData.last - partcloneData.first) / (ours.last - ours.first));
      vsPartcloneSynced.push_back((partcloneData.last + partcloneFlush) / oursSynced);
    }
    if (dd > 0) vsDd.push_back(dd / oursSynced);
  }
  std::printf("volume bytes: %llu\n", static_cast<unsigned long long>(volume));
  std::printf("used bytes: %llu\n", static_cast<unsigned long long>(used));
  std::printf("copied bytes: %llu\n", static_cast<unsigned long long>(copied));
  std::printf("ratios, their time over ours (%d repetitions):\n", repetitions);
  if (havePartclone) {
    report("partclone.ntfs -b to its last data write, ours unsynced", vsPartcloneData, " (goal: at least 1.00)");
    report("  of which the start, up to the first data write", vsPartcloneStart, "");
    report("  of which the copy, first to last data write", vsPartcloneCopy, "");
    report("partclone.ntfs -b to its last data write plus its flushes, ours synced", vsPartcloneSynced, "");
  } else {
    std::printf("partclone.ntfs is not installed (Debian package partclone): comparison with partclone skipped\n");
  }
  report("dd of the whole volume (upper bound)", vsDd, " (goal: at least 0.90)");
  sim::Machine::setCurrent(nullptr);
  std::remove(source.c_str());
  return 0;
}
