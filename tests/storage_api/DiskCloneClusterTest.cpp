// The cluster copy of simulated NTFS volumes into a partition of a second drive: which chunks are
// read and written (against the allocation ntfs-3g's own tools read from the source image), the
// copy as ntfsfix and ntfsls see it, the progress record, the fallbacks and the failures.
#include "cmn/DiskCloneCluster.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "api/StorageApi.h"
#include "cmn/ProcUtil.h"
#include "platform/win32.h"
#include "sim/CommandFaults.h"
#include "sim/Drive.h"
#include "sim/MachineBuilder.h"
#include "sim/Shadows.h"
#include "sim/Volume.h"

using testsupport::LogCapture;
using testsupport::runCommand;
using testsupport::ScopedMachine;

namespace {

const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr uint64_t kMiB = 1ull << 20;
// At 1 MiB a chunk this volume makes 64 chunks, each of 256 clusters of 4096 bytes. The counts
// expected by the tests are to be read against that number.
constexpr uint64_t kVolumeN = 64 * kMiB;
constexpr uint64_t kVolumeK = 48 * kMiB;
// The two targets leave gaps: N: ends at 65 MiB, K: runs from 66 to 114 MiB and the disk ends at
// 120. A write past the end of a copy therefore hits bytes that untouchedOutside compares.
constexpr uint64_t kTargetN = 1 * kMiB;   // on drive 1
constexpr uint64_t kTargetK = 66 * kMiB;  // on drive 1, a multiple of K:'s 2 MiB clusters
constexpr uint64_t kTargetDisk = 120 * kMiB;
// Not zero, so that a chunk left alone can be told from one filled with zeros.
constexpr char kFill = static_cast<char>(0xA5);

// The same length and seed give the same bytes each time. Tests rely on this and build the
// expected content of a file again instead of keeping it.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The 17 bytes beyond whole clusters make the last cluster only partly filled, so reading the file
// back also checks its exact length.
const std::string kFileB = randomBytes(6 * kMiB + 4096 * 3 + 17, 2);

// Drive 0: N: NTFS 64 MiB with about 30 % in use, F: FAT32 40 MiB, K: NTFS 48 MiB with 2 MiB
// clusters. Drive 1: two unformatted partitions where the copies go.
void machine(sim::MachineBuilder& b) {
  // The three partitions take 64, 40 (81920 sectors of 512 bytes) and 48 MiB, together 152, and
  // the first starts at 1 MiB, so 160 MiB hold them all.
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 160 * kMiB));
  b.withLayout(0,
               {{"Data", kBasic, 2048, kVolumeN / 512}, {"Fat", kBasic, 0, 81920}, {"Big", kBasic, 0, kVolumeK / 512}});
  sim::VolumeSpec n;
  n.partitions = {{0, 1}};
  n.fileSystem = "NTFS";
  n.mountPoints = {"N:\\"};
  // The three large files hold about 17 MiB, just over a quarter of the volume. Changing their
  // sizes can break the bounds on used space and on chunk counts in the first test.
  n.files = {{"big\\a.bin", randomBytes(8 * kMiB, 1)},
             {"big\\b.bin", kFileB},
             {"c.bin", randomBytes(3 * kMiB, 3)},
             {"docs\\one.txt", "one"},
             {"docs\\two.txt", randomBytes(70000, 4)}};
  b.withVolume(n);
  sim::VolumeSpec f;
  f.partitions = {{0, 2}};
  f.fileSystem = "FAT32";
  f.mountPoints = {"F:\\"};
  f.files = {{"f.txt", "fat"}};
  b.withVolume(f);
  sim::VolumeSpec k;
  k.partitions = {{0, 3}};
  k.fileSystem = "NTFS";
  // Larger than the 1 MiB chunk, which forces a chunk to be a single cluster: 24 chunks for the 48
  // MiB.
  k.clusterSize = 2 * kMiB;
  k.mountPoints = {"K:\\"};
  k.files = {{"k.bin", randomBytes(3 * kMiB + 100, 5)}, {"small.txt", "k"}};
  b.withVolume(k);
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), kTargetDisk));
  b.withLayout(1,
               {{"Copy", kBasic, kTargetN / 512, kVolumeN / 512}, {"CopyK", kBasic, kTargetK / 512, kVolumeK / 512}});
}

// Reads straight from the simulated drive in pieces of at most 1 MiB, the last one shorter if
// needed. A failed read is reported but does not stop the loop, since a function that returns a
// value cannot use ASSERT.
std::string readDisk(sim::Machine& m, uint32_t drive, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  uint32_t done = 0;
  for (uint64_t at = 0; at < length; at += kMiB) {
    const auto n = static_cast<uint32_t>(std::min(kMiB, length - at));
    EXPECT_EQ(m.drive(drive)->read(offset + at, &out[at], n, done), 0u);
  }
  return out;
}

// Fills both partitions of drive 1 with a byte no copy holds and returns the whole disk.
std::string prepareTarget(sim::Machine& m) {
  // Both volumes are whole multiples of 1 MiB, so writing full pieces never runs past the end of a
  // partition.
  const std::string fill(kMiB, kFill);
  uint32_t done = 0;
  for (const auto& [offset, length] : {std::pair{kTargetN, kVolumeN}, std::pair{kTargetK, kVolumeK}})
    for (uint64_t at = 0; at < length; at += kMiB)
      EXPECT_EQ(m.drive(1)->write(offset + at, fill.data(), static_cast<uint32_t>(kMiB), done), 0u);
  return readDisk(m, 1, 0, kTargetDisk);
}

// The target disk outside [offset, offset + length) is as it was.
bool untouchedOutside(sim::Machine& m, const std::string& before, uint64_t offset, uint64_t length) {
  // Compares everything before and after the range, which includes the partition tables and the
  // other target partition. The range itself is left to the caller.
  const std::string now = readDisk(m, 1, 0, kTargetDisk);
  return now.compare(0, offset, before, 0, offset) == 0 &&
         now.compare(offset + length, std::string::npos, before, offset + length, std::string::npos) == 0;
}

std::string fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  // The stream closes at the end of the statement, so the bytes are on disk before an ntfs-3g tool
  // opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
}

// The source volume's bytes and its allocation as ntfs-3g's tools read them from its image.
struct Source {
  // Holds the whole partition, which can be longer than the clusters listed in used: the backup
  // boot sector lies behind them.
  std::string bytes;
  std::vector<bool> used;  // per cluster
  uint64_t clusterSize = 0;
  uint64_t usedClusters = 0;
};

// Builds the reference the copies are judged by. It takes the allocation from external tools, so a
// mistake in how the cluster copy reads the bitmap cannot hide in the expectation. It reads the
// volume as it is now and so must be called before a test changes it.
Source readSource(ScopedMachine& m, char letter, uint64_t clusterSize) {
  Source s;
  const auto v = sim::findVolumeByLetter(*m, letter);
  EXPECT_TRUE(v.has_value());
  if (!v) return s;
  // The image is named after the letter, as in N.src, and stays in the machine's directory. The
  // first test lists that file again by this name.
  const auto image = testsupport::extractVolume(*m, *v, m.dir() / (std::string(1, letter) + ".src"));
  s.bytes = fileBytes(image);
  s.clusterSize = clusterSize;
  const std::string out = runCommand("ntfsinfo -m " + image.string());
  const int64_t clusters = testsupport::numberAfter(out, "Volume Size in Clusters:");
  EXPECT_GT(clusters, 0) << out;
  const auto bitmapFile = image.string() + ".bitmap";
  runCommand("ntfscat -i 6 " + image.string() + " > " + bitmapFile);  // $Bitmap is record 6
  const std::string bits = fileBytes(bitmapFile);
  for (int64_t i = 0; i < clusters; ++i) {
    // The bitmap keeps eight clusters a byte, lowest bit first: cluster 13 is bit 5 of byte 1. A
    // cluster beyond the end of the bitmap file counts as unused.
    const bool used = static_cast<size_t>(i / 8) < bits.size() && ((bits[i / 8] >> (i % 8)) & 1);
    s.used.push_back(used);
    s.usedClusters += used;
  }
  return s;
}

// Chunks of the copy: the bytes each covers, whether one of its clusters is in use.
struct Chunk {
  uint64_t offset;
  uint64_t length;
  bool used;
};

std::vector<Chunk> chunksOf(const Source& s) {
  std::vector<Chunk> out;
  // For clusters of 4096 bytes this is 256. For 2 MiB clusters the division gives 0, and the lower
  // bound of 1 turns that into one cluster a chunk.
  const uint64_t per = std::max<uint64_t>(1, kMiB / s.clusterSize);
  for (uint64_t offset = 0; offset < s.bytes.size();) {
    const uint64_t first = offset / s.clusterSize;
    const uint64_t n = std::min(per, (s.bytes.size() - offset) / s.clusterSize);
    // A rest smaller than one cluster makes no chunk. Without this exit the offset would stop
    // growing and the loop would not end.
    if (n == 0) break;
    // Past the clusters lies the backup boot sector: copied too.
    bool used = first + n > s.used.size();
    // One used cluster is enough to make the whole chunk used. The second bound matters for the
    // last chunk: if the volume has 16383 clusters, the chunk of clusters 16128 to 16383 reaches
    // one past the end of the list.
    for (uint64_t c = first; c < first + n && c < s.used.size(); ++c) used = used || s.used[c];
    out.push_back({offset, n * s.clusterSize, used});
    offset += n * s.clusterSize;
  }
  return out;
}

// Which chunks of the target hold the source's bytes, and which what was there before; the
// first chunk that holds neither is reported.
struct Comparison {
  uint64_t copied = 0;
  uint64_t untouched = 0;
  uint64_t copiedBytes = 0;
  uint64_t untouchedBytes = 0;
  // Stays empty when each chunk is as it should be, so a test needs only this text to judge the
  // whole volume.
  std::string firstWrong;
};

// The target string starts at the volume's first byte, not at the start of the disk. The last
// argument is the byte expected in unused chunks: the fill for a normal copy, zero for one with
// zero fill.
Comparison compare(const Source& s, const std::string& target, char before) {
  Comparison c;
  for (const Chunk& k : chunksOf(s)) {
    const bool same = target.compare(k.offset, k.length, s.bytes, k.offset, k.length) == 0;
    // The search gives the first byte that differs from the expected one. If that lies at or
    // beyond the chunk's end, or there is none (npos, the largest value), the chunk is untouched.
    const bool kept = target.find_first_not_of(before, k.offset) >= k.offset + k.length;
    // Both conditions are strict. An unused chunk that was copied anyway is wrong even though its
    // bytes match the source, because the copy should have skipped it.
    if (k.used && same) {
      ++c.copied;
      c.copiedBytes += k.length;
    } else if (!k.used && kept) {
      ++c.untouched;
      c.untouchedBytes += k.length;
    } else if (c.firstWrong.empty()) {
      c.firstWrong = "chunk at " + std::to_string(k.offset) + (k.used ? " in use" : " unused");
    }
  }
  return c;
}

void bringOnline(uint32_t drive) {
  ASSERT_EQ(ProcUtil::ExecDiskPartScript("select disk " + std::to_string(drive) + "\nonline disk", 0, nullptr),
            StorageApi::OK);
}

bool offline(ScopedMachine& m, uint32_t drive) {
  // The disk states are refreshed before the snapshot is taken, so the flag read is the current
  // one.
  m->refreshDiskStates();
  return m->drive(drive)->specSnapshot().offline;
}

// N: for reading and drive 1 for writing, as the cluster copy opens them.
struct Handles {
  HANDLE sourceHandle =
      CreateFileA("\\\\.\\N:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE targetHandle = INVALID_HANDLE_VALUE;
  Handles() { StorageApi::OpenDevice("\\\\.\\PhysicalDrive1", targetHandle); }
  // Closes only what was opened, so the object can also be destroyed after one of the two opens
  // has failed. Tests check ok() before passing the handles on.
  ~Handles() {
    if (sourceHandle != INVALID_HANDLE_VALUE) CloseHandle(sourceHandle);
    if (targetHandle != INVALID_HANDLE_VALUE) CloseHandle(targetHandle);
  }
  bool ok() const { return sourceHandle != INVALID_HANDLE_VALUE && targetHandle != INVALID_HANDLE_VALUE; }
  // CopyPartitionWithBitmap takes its handles as integers, while CopyPartitionFULL takes the
  // HANDLE members directly.
  int64_t source() const { return reinterpret_cast<intptr_t>(sourceHandle); }
  int64_t target() const { return reinterpret_cast<intptr_t>(targetHandle); }
};

// Returns the first debug line that starts with "Skipped ", or an empty string. The tests use the
// empty string as a sign that no bitmap copy ran to its end.
std::string skippedLine(const LogCapture& log) {
  for (const auto& l : log.of(QtDebugMsg))
    if (l.rfind("Skipped ", 0) == 0) return l;
  return "";
}

}  // namespace

TEST(DiskCloneCluster, OnlyChunksInUseAreCopiedAndTheCopyIsTheSourceVolume) {
  ScopedMachine m(machine);
  const Source src = readSource(m, 'N', 4096);
  ASSERT_EQ(src.bytes.size(), kVolumeN);
  // About 30 % of the volume is in use.
  ASSERT_GT(src.usedClusters * 4096, kVolumeN / 4);
  // With the line above, this keeps the used space between 16 and 25.6 MiB, so the volume has
  // plenty of both used and free chunks.
  ASSERT_LT(src.usedClusters * 4096, kVolumeN * 2 / 5);
  const std::string before = prepareTarget(*m);

  StorageApi::sProgress progress;
  // Starting values other than zero show that the copy adds to the record and does not overwrite
  // it.
  progress.total = 900000;
  progress.current = 1000;
  progress.preCount = 60000;  // what the driver counted for this partition
  LogCapture log;
  ASSERT_EQ(DiskCloneUtil::ClusterClone("N:", "N:", 1, kTargetN, &progress, nullptr), StorageApi::OK)
      << progress.failureText();

  // Left offline for the caller to bring back.
  EXPECT_TRUE(offline(m, 1));
  const std::string target = readDisk(*m, 1, kTargetN, kVolumeN);
  const Comparison c = compare(src, target, kFill);
  EXPECT_EQ(c.firstWrong, "");
  // These two bounds, out of 64 chunks, keep the test from passing on a volume where nearly
  // everything or nearly nothing was copied.
  EXPECT_GT(c.copied, 15u);
  EXPECT_GT(c.untouched, 30u);
  EXPECT_TRUE(untouchedOutside(*m, before, kTargetN, kVolumeN));

  // Current grows by the chunks copied; the total swaps the pre-count for the clusters in use.
  EXPECT_EQ(progress.current.load(), 1000 + c.copiedBytes / 512);
  EXPECT_EQ(progress.total.load(), 900000 - 60000 + src.usedClusters * 4096 / 512);
  EXPECT_EQ(skippedLine(log), "Skipped " + std::to_string(c.untouchedBytes / kMiB) + " MB");
  EXPECT_TRUE(log.has("Copy result: Success"));
  // A successful copy leaves finished at 0. A cancelled one sets it to 1, as the cancel test
  // shows.
  EXPECT_EQ(progress.finished.load(), 0);

  // ntfs-3g's tools take the copy for the source volume.
  const auto copy = m.dir() / "copy.ntfs";
  writeFile(copy, target);
  int status = -1;
  // With -n ntfsfix only reports and does not write, so the copy is unchanged for the two checks
  // that follow.
  const std::string fix = runCommand("ntfsfix -n " + copy.string(), &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(runCommand("ntfsls -R " + copy.string()), runCommand("ntfsls -R " + (m.dir() / "N.src").string()));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // mismatch.
  EXPECT_TRUE(runCommand("ntfscat " + copy.string() + " /big/b.bin") == kFileB);
}

TEST(DiskCloneCluster, ZeroFillWritesZerosWhereNothingIsInUse) {
  ScopedMachine m(machine);
  const Source src = readSource(m, 'N', 4096);
  prepareTarget(*m);
  const Handles h;
  ASSERT_TRUE(h.ok());
  StorageApi::sProgress progress;
  // The last argument turns on the zero fill. The target was filled with kFill before, so a chunk
  // that was merely skipped would not pass for a zeroed one.
  EXPECT_EQ(DiskCloneUtil::CopyPartitionWithBitmap(1, h.source(), 0, kVolumeN, h.target(), kTargetN, &progress,
                                                   "\\\\.\\N:", nullptr, true),
            StorageApi::OK);
  const Comparison c = compare(src, readDisk(*m, 1, kTargetN, kVolumeN), '\0');
  EXPECT_EQ(c.firstWrong, "");
  EXPECT_GT(c.untouched, 30u);  // here: zeros
  // Zeros written to unused chunks do not count as progress; only the copied chunks do.
  EXPECT_EQ(progress.current.load(), c.copiedBytes / 512);
}

TEST(DiskCloneCluster, ClustersAboveOneMebibyteAreCopiedOneClusterAChunk) {
  ScopedMachine m(machine);
  const Source src = readSource(m, 'K', 2 * kMiB);
  ASSERT_EQ(src.bytes.size(), kVolumeK);
  const std::string before = prepareTarget(*m);
  StorageApi::sProgress progress;
  LogCapture log;
  ASSERT_EQ(DiskCloneUtil::ClusterClone("K:", "K:", 1, kTargetK, &progress, nullptr), StorageApi::OK)
      << progress.failureText();
  const std::string target = readDisk(*m, 1, kTargetK, kVolumeK);
  const Comparison c = compare(src, target, kFill);
  EXPECT_EQ(c.firstWrong, "");
  EXPECT_TRUE(untouchedOutside(*m, before, kTargetK, kVolumeK));
  // Of 24 chunks, these bounds make sure that some were copied and some were skipped.
  EXPECT_GT(c.copied, 3u);
  EXPECT_GE(c.untouched, 4u);
  EXPECT_EQ(progress.current.load(), c.copiedBytes / 512);
  // The record starts with a total and a pre-count of 0, so only the used clusters remain, 4096
  // sectors for each cluster of 2 MiB.
  EXPECT_EQ(progress.total.load(), src.usedClusters * 2 * kMiB / 512);
  EXPECT_EQ(skippedLine(log), "Skipped " + std::to_string(c.untouchedBytes / kMiB) + " MB");
  const auto copy = m.dir() / "copyk.ntfs";
  writeFile(copy, target);
  EXPECT_TRUE(runCommand("ntfscat " + copy.string() + " /k.bin") == randomBytes(3 * kMiB + 100, 5));
}

TEST(DiskCloneCluster, WithoutABitmapEveryByteOfTheVolumeIsCopiedAndNothingBeyond) {
  ScopedMachine m(machine);
  const Source src = readSource(m, 'N', 4096);
  const std::string before = prepareTarget(*m);
  sim::Fault fault;
  // The request for the bitmap fails on the source drive, while ordinary reads go on working.
  // ERROR_IO_DEVICE is the 1117 expected in the log line.
  fault.kind = sim::Fault::Kind::FailRequest;
  fault.ioctl = FSCTL_GET_VOLUME_BITMAP;
  fault.win32Error = ERROR_IO_DEVICE;
  m->drive(0)->faults().add(fault);

  StorageApi::sProgress progress;
  progress.total = 500000;
  progress.preCount = 60000;
  LogCapture log;
  ASSERT_EQ(DiskCloneUtil::ClusterClone("N:", "N:", 1, kTargetN, &progress, nullptr), StorageApi::OK)
      << progress.failureText();
  EXPECT_TRUE(log.has("DeviceIoControl (size) failed for \\\\.\\N:: 1117"));
  EXPECT_EQ(skippedLine(log), "");
  // The whole volume must match, free clusters included, because without the bitmap the copy
  // cannot tell which ones are in use.
  EXPECT_TRUE(readDisk(*m, 1, kTargetN, kVolumeN) == src.bytes);
  EXPECT_TRUE(untouchedOutside(*m, before, kTargetN, kVolumeN));
  EXPECT_EQ(progress.current.load(), kVolumeN / 512);
  // The full copy puts the volume's size in place of the pre-count: 500000 - 60000 + 131072 gives
  // 571072 sectors.
  EXPECT_EQ(progress.total.load(), 500000 - 60000 + kVolumeN / 512);
}

TEST(DiskCloneCluster, AShadowPathTheBitmapCopyCannotOpenGivesTheFullCopyFromTheSourceHandle) {
  ScopedMachine m(machine);
  const Source src = readSource(m, 'N', 4096);
  prepareTarget(*m);
  const Handles h;
  ASSERT_TRUE(h.ok());
  StorageApi::sProgress progress;
  // No shadow copy is created in this test, so the path cannot be opened. The data then comes from
  // the source handle, which is already open, and the result is still OK.
  EXPECT_EQ(DiskCloneUtil::CopyPartitionWithBitmap(1, h.source(), 0, kVolumeN, h.target(), kTargetN, &progress,
                                                   "\\\\.\\N:", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy77",
                                                   false),
            StorageApi::OK);
  EXPECT_TRUE(readDisk(*m, 1, kTargetN, kVolumeN) == src.bytes);
  EXPECT_EQ(progress.current.load(), kVolumeN / 512);

  // A full copy of nothing only takes the pre-count back.
  progress.total = 100;
  progress.preCount = 30;
  // With a length of 0 the total becomes 100 - 30 + 0 = 70, and no data is moved.
  EXPECT_EQ(DiskCloneUtil::CopyPartitionFULL(h.sourceHandle, 0, 0, h.targetHandle, kTargetN, &progress),
            StorageApi::OK);
  EXPECT_EQ(progress.total.load(), 70u);
}

TEST(DiskCloneCluster, ACancelEndsTheCopyAfterTheChunkInHand) {
  ScopedMachine m(machine);
  const Source src = readSource(m, 'N', 4096);
  prepareTarget(*m);
  StorageApi::sProgress progress;
  // Set before the copy starts, and still one chunk is written: the cancel is acted on only after
  // a chunk is complete. Current therefore ends at 2048 sectors and not at 0.
  progress.cancel = 1;
  LogCapture log;
  EXPECT_EQ(DiskCloneUtil::ClusterClone("N:", "N:", 1, kTargetN, &progress, nullptr), StorageApi::ABORTED);
  EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(progress.current.load(), kMiB / 512);
  EXPECT_EQ(skippedLine(log), "");
  EXPECT_TRUE(log.has("Copy result: Aborted"));
  // The first chunk is in use (the boot sector) and is the only one written.
  const std::string target = readDisk(*m, 1, kTargetN, kVolumeN);
  EXPECT_EQ(target.compare(0, kMiB, src.bytes, 0, kMiB), 0);
  // From 1 MiB to the end of the volume the fill byte must be all there is.
  EXPECT_EQ(target.find_first_not_of(kFill, kMiB), std::string::npos);
}

TEST(DiskCloneCluster, RefusalsGiveTheirResultAndTextAndMoveNoData) {
  ScopedMachine m(machine);
  const std::string before = prepareTarget(*m);
  // The cases share one machine and one picture of the target disk. That works only because none
  // of them may write a byte, so before stays valid from case to case.
  const struct Case {
    const char* name;
    const char* source;
    int drive;
    uint64_t offset;
    const char* shadow;
    bool offlineFault;
    int32_t result;
    std::string failure;  // the start of the failure text
    // Only the misaligned target leaves the disk offline. The other refusals come before the disk
    // is taken offline, or because that step failed.
    bool offlineAfter;
  } cases[] = {
      {"name without a colon", "Data", 1, kTargetN, nullptr, false, 12, "Failed to validate source volume ", false},
      {"letter without a volume", "Q:", 1, kTargetN, nullptr, false, 12, "Failed to validate source volume ", false},
      {"target drive missing", "N:", 7, kTargetN, nullptr, false, 4, "Failed to open volume ", false},
      {"shadow copy missing", "N:", 1, kTargetN, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9", false, 4,
       "Failed to open volume ", false},
      {"FAT32 volume", "F:", 1, kTargetN, nullptr, false, 17, "Volume is not NTFS", false},
      {"target not offline", "N:", 1, kTargetN, nullptr, true, 8, "Failed to offline target disk", false},
      // "N:\" is cut after its colon, so it gets as far as the cluster checks.
      {"misaligned target", "N:\\", 1, kTargetN + 512, nullptr, false, 19, "Misaligned offsets or size ", true},
  };
  for (const auto& c : cases) {
    if (c.offlineFault) {
      sim::CommandFault fault;
      fault.tool = "diskpart";
      fault.command = "offline disk";
      // The fault is used up by its own case. The misaligned target that follows can then take the
      // disk offline and get as far as the check it is meant for.
      fault.times = 1;
      sim::addCommandFault(m->stateDir(), fault);
    }
    StorageApi::sProgress progress;
    EXPECT_EQ(DiskCloneUtil::ClusterClone(c.source, c.source, c.drive, c.offset, &progress, c.shadow), c.result)
        << c.name;
    // A search backwards from position 0 can match only at the start, so this tests the beginning
    // of the text and leaves the rest open.
    EXPECT_EQ(progress.failureText().rfind(c.failure, 0), 0u) << c.name << ": " << progress.failureText();
    EXPECT_EQ(progress.current.load(), 0u) << c.name;
    EXPECT_EQ(offline(m, 1), c.offlineAfter) << c.name;
    EXPECT_TRUE(readDisk(*m, 1, 0, kTargetDisk) == before) << c.name;
    // Puts the shared disk back into its starting state, so that a row added behind this one would
    // not begin with an offline target.
    if (c.offlineAfter) bringOnline(1);
  }
}

TEST(DiskCloneCluster, ACopyFromASnapshotHoldsTheSnapshotWhileTheVolumeGoesOnChanging) {
  ScopedMachine m(machine);
  const auto volume = sim::findVolumeByLetter(*m, 'N');
  ASSERT_TRUE(volume.has_value());
  sim::ShadowCopy shadow;
  shadow.id = "{6c3bd6f4-1b5e-4b0e-9a57-8c1c1f2d0a11}";
  shadow.setId = "{0d7e3b61-52a3-4c2e-8f4a-3b5c6d7e8f90}";
  std::string error;
  ASSERT_TRUE(sim::createShadowCopy(*m, *volume, shadow, &error)) << error;
  // Must stand between the snapshot and the writes below. readSource looks at the live volume,
  // which at this moment still equals the snapshot.
  const Source snapshot = readSource(m, 'N', 4096);

  // The live volume changes after the snapshot: a file is rewritten and one is added.
  for (const auto& [path, bytes] : {std::pair<const char*, std::string>{"N:\\big\\a.bin", randomBytes(kMiB, 7)},
                                    std::pair<const char*, std::string>{"N:\\later.bin", randomBytes(4 * kMiB, 8)}}) {
    // CREATE_ALWAYS cuts a.bin from 8 MiB to nothing before 1 MiB of other data is written, so
    // both its content and its clusters change.
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) << path;
    CloseHandle(f);
  }
  const auto live = testsupport::extractVolume(*m, *volume, m.dir() / "live.ntfs");
  // Shows that the live volume really has changed on the disk. Without this a snapshot copy and a
  // live copy would look alike, and the test would prove nothing.
  ASSERT_TRUE(runCommand("ntfscat " + live.string() + " /big/a.bin") == randomBytes(kMiB, 7));

  prepareTarget(*m);
  StorageApi::sProgress progress;
  ASSERT_EQ(
      DiskCloneUtil::ClusterClone("N:", "N:", 1, kTargetN, &progress, sim::shadowDevicePath(shadow.number).c_str()),
      StorageApi::OK)
      << progress.failureText();
  const std::string target = readDisk(*m, 1, kTargetN, kVolumeN);
  // Judged by the snapshot's allocation as well as its bytes: a chunk that only the later files
  // use must still hold the fill.
  const Comparison c = compare(snapshot, target, kFill);
  EXPECT_EQ(c.firstWrong, "");
  EXPECT_EQ(progress.current.load(), c.copiedBytes / 512);
  const auto copy = m.dir() / "copy.ntfs";
  writeFile(copy, target);
  // The old file, 8 MiB from seed 1, must come back whole. The live volume could no longer supply
  // it.
  EXPECT_TRUE(runCommand("ntfscat " + copy.string() + " /big/a.bin") == randomBytes(8 * kMiB, 1));
  const std::string listing = runCommand("ntfsls " + copy.string());
  EXPECT_EQ(listing.find("later.bin"), std::string::npos) << listing;
}
