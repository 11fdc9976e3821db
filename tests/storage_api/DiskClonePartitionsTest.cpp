// The clone's partition copy: the treatment each kind of partition gets on a simulated system disk
// copied onto a prepared target, the failure of one partition failing the whole, and the raw sector
// copy between two simulated drives with its chunks, progress and failure codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DiskCloneMachines.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "api/StorageApi.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskClonePartitions.h"
#include "cmn/DiskClonePrepare.h"
#include "cmn/DiskCloneRobocopy.h"
#include "cmn/ProcUtil.h"
#include "platform/win32.h"
#include "sim/CommandFaults.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

using namespace DiskCloneUtil;

namespace {

// The two offsets differ on purpose: a copy that used one side's offset for both would put the
// data where the comparison does not look. Both are multiples of 512, because the raw copy refuses
// part sectors.
constexpr uint64_t kSourceAt = 1 << 20;
constexpr uint64_t kTargetAt = 3 << 20;

// The drives get no layout and no volumes. The raw tests work on bare sectors through the drive
// handles, so nothing on these disks has to be parsed or mounted.
void twoDrives(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(1)));
}

// The caller owns the handle and must close it. The check is an EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value, so a failed open is reported and the
// test runs on.
HANDLE openDrive(int n) {
  HANDLE h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(StorageApi::OpenDevice("\\\\.\\PhysicalDrive" + std::to_string(n), h), StorageApi::OK);
  return h;
}

// Bytes that differ from sector to sector and from the copy's own buffer fill.
std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  // With seed 3, byte 0 is 3 and byte 512 is (7 + 512 + 3) % 251 = 20, so a sector starts 17
  // further on than the one before it. A chunk of 256 sectors shifts the start by 256 * 17 % 251 =
  // 85, so a chunk written in its neighbour's place shows up in the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 512 * 7 + i + seed) % 251);
  return s;
}

// Offset and data size should be whole sectors, as Windows demands for a physical drive. A failed
// ASSERT leaves just this helper; the calling test continues and fails on its own comparisons.
void writeAt(HANDLE h, uint64_t offset, const std::string& data) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  ASSERT_EQ(n, data.size());
}

// A failed seek or read gives an empty string and a short read gives a shorter one, so an equality
// check against the full expected data fails in both cases instead of comparing filler zeros.
std::string readAt(HANDLE h, uint64_t offset, size_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  std::string data(length, '\0');
  DWORD n = 0;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) ||
      !ReadFile(h, data.data(), static_cast<DWORD>(length), &n, nullptr))
    return {};
  data.resize(n);
  return data;
}

// Member order matters: members are built in the order they are declared, so the simulated machine
// is up before openDrive runs. The destructor's body closes both handles before the machine itself
// is taken down.
struct Drives {
  Drives() : m(twoDrives), source(openDrive(0)), target(openDrive(1)) {}
  ~Drives() {
    CloseHandle(source);
    CloseHandle(target);
  }
  testsupport::ScopedMachine m;
  HANDLE source;
  HANDLE target;
};

using namespace diskclonetest;

// Drive 0 (512 MiB, GPT): 1 EFI 100 MiB FAT32, 2 reserved 16 MiB, 3 C: NTFS 128 MiB with a Windows
// folder, 4 exFAT 64 MiB at M:, 5 recovery 32 MiB NTFS without a letter, 6 NTFS 48 MiB at D:.
// Drive 1: an empty 512 MiB NVMe target.
void systemDisk(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), 512 * MiB));
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), 512 * MiB));
  // The last two columns are first sector and sector count, and each partition starts where the
  // one before it ends: 2048 + 204800 = 206848, then 206848 + 32768 = 239616. The sixth ends at
  // 698368 + 98304 = 796672 sectors, which is 389 MiB and fits the 512 MiB drive. Changing one
  // size means moving the rows after it.
  b.withLayout(0, {{"EFI system partition", kEfiType, 2048, 204800},
                   {"Microsoft reserved partition", kMsrType, 206848, 32768},
                   {"Basic data partition", kBasicType, 239616, 262144},
                   {"Basic data partition", kBasicType, 501760, 131072},
                   {"Basic data partition", kRecoveryType, 632832, 65536},
                   {"Basic data partition", kBasicType, 698368, 98304}});
  b.withVolume(volumeOn(0, 1, "FAT32"));
  auto c = volumeOn(0, 3, "NTFS", {"C:\\"});
  c.files = {{"Windows\\System32\\", ""}, {"data.bin", std::string(3 * MiB, 'x')}};
  b.withVolume(c);
  b.withVolume(volumeOn(0, 4, "exFAT", {"M:\\"}));
  // The file gives the test something to look for on the target: a partition that was merely
  // created and formatted there would not contain it.
  auto r = volumeOn(0, 5, "NTFS");
  r.files = {{"Recovery\\WindowsRE\\Winre.wim", std::string(200 * 1024, 'w')}};
  b.withVolume(r);
  auto d = volumeOn(0, 6, "NTFS", {"D:\\"});
  d.files = {{"docs\\a.txt", "alpha"}, {"big.bin", std::string(1 * MiB, 'd')}};
  b.withVolume(d);
}

// These repeat the first sectors from the layout in systemDisk and must change together with it.
// 206848 * 512 is 101 MiB, and 2048 * 512 is 1 MiB.
constexpr uint64_t kMsrStart = 206848ull * 512;
constexpr uint64_t kEfiStart = 2048ull * 512;
constexpr uint64_t kEfiTail = 90 * MiB;  // unused by the FAT32 volume

// robocopy's logs go to the working folder: each test has its own.
class CurrentFolder {
 public:
  // The working folder belongs to the whole process, so the destructor puts the old one back;
  // otherwise the tests that run later would start in this machine's folder.
  explicit CurrentFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The source as read from drive 0, and the target planned, created and formatted on drive 1 as the
// clone does before it copies; the source's reserved partition and EFI tail hold marks of their own.
struct PreparedClone {
  // The order is fixed: marks and files go onto the source before it is read, the plan is derived
  // from the source, the script from the plan, and the script's run leaves the target ready for
  // copying. The checks are EXPECTs because gtest's ASSERT macros cannot be used in a constructor.
  PreparedClone() : m(systemDisk), folder(m.dir()) {
    // The builder writes no files into exFAT; its letter folder is the volume's truth.
    std::filesystem::create_directories(m->letterFolder('M') / "media");
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete on disk before anything reads it.
    std::ofstream(m->letterFolder('M') / "media" / "song.mp3", std::ios::binary) << std::string(100 * 1024, 's');
    HANDLE drive = openDrive(0);
    writeAt(drive, kMsrStart, reservedBytes);
    writeAt(drive, kEfiStart + kEfiTail, efiTail);
    CloseHandle(drive);
    EXPECT_EQ(GetDriveInfo(0, source), StorageApi::OK);
    EXPECT_EQ(GenDestRange(source, 1, target), StorageApi::OK);
    std::string script;
    EXPECT_EQ(GenScript_CreatePart(target, script), StorageApi::OK);
    EXPECT_EQ(ProcUtil::ExecDiskPartScript(script, 4, nullptr), 0);
    // Clearing the journal last drops the runs made by the preparation, so a test that counts runs
    // sees those of the copy itself.
    sim::StandInJournal::clear(m->stateDir());
  }
  // The machine comes first because the folder needs its directory. In reverse order on the way
  // out, the old working folder is restored before the machine goes. The two patterns have
  // initialisers of their own and are therefore ready when the constructor's body writes them.
  testsupport::ScopedMachine m;
  CurrentFolder folder;
  const std::string reservedBytes = pattern(16 * MiB, 11);
  const std::string efiTail = pattern(MiB, 13);
  sDcDriveInfo source, target;
};

// Looks a volume up by the exact byte at which its first extent starts, so it also finds volumes
// that have no drive letter. The result is empty when no volume starts there.
std::optional<sim::Volume> volumeAt(sim::Machine& m, uint32_t drive, uint64_t offset) {
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive && v.extents[0].offset == offset) return v;
  return std::nullopt;
}

// Reads a file from the target without going through a drive letter: the volume found at the
// planned start is extracted to an image and ntfscat prints the file from it. The image is named
// after the partition number, so checks of several partitions in one test do not overwrite each
// other's image. A missing volume gives a text that matches none of the expected contents.
std::string ntfsFile(testsupport::ScopedMachine& m, const sDcPartInfo& t, const std::string& file) {
  const auto v = volumeAt(*m, 1, t.start);
  if (!v) return "<no volume>";
  const auto image = testsupport::extractVolume(*m, *v, m.dir() / ("t" + std::to_string(t.pidx) + ".img"));
  return testsupport::runCommand("ntfscat " + image.string() + " " + file);
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a content
// mismatch.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(DiskClonePartitions, EachKindOfPartitionGetsItsCopy) {
  PreparedClone c;
  // The checks below index both lists up to 5, so a wrong count has to end the test here.
  ASSERT_EQ(c.source.partitions.size(), 6u);
  ASSERT_EQ(c.target.partitions.size(), 6u);
  StorageApi::sProgress progress;
  char systemLetter = '?';
  ASSERT_EQ(ClonePartitions(c.source, c.target, systemLetter, &progress), StorageApi::OK) << progress.failureText();
  EXPECT_EQ(progress.step.load(), 0u);
  EXPECT_EQ(progress.phase.load(), static_cast<uint32_t>(PHASE_FINISHING));
  EXPECT_EQ(progress.message(), "");
  // The reserved partition alone accounts for 16 MiB / 512 = 32768 sectors. The count must be
  // strictly greater, which shows that other copies add to the same counter.
  EXPECT_GT(progress.current.load(), 16 * MiB / 512);
  const auto& t = c.target.partitions;

  // EFI: nothing copied (the boot repair fills it).
  HANDLE target = openDrive(1);
  // The mark was written 90 MiB into the source's EFI partition, where the FAT32 volume keeps
  // nothing. A sector copy would have carried it over, so its absence on the target shows that
  // none was made.
  EXPECT_NE(readAt(target, t[0].start + kEfiTail, MiB), c.efiTail);
  // Reserved: sector by sector.
  EXPECT_EQ(readAt(target, t[1].start, 16 * MiB), c.reservedBytes);
  CloseHandle(target);
  // C: by the cluster copy, into a new NTFS partition that got a letter.
  EXPECT_NE(systemLetter, '?');
  // ClonePartitions reports the system letter twice, through its own argument and in the target's
  // partition entry, and the two must agree.
  EXPECT_EQ(t[2].letter, systemLetter);
  EXPECT_EQ(ntfsFile(c.m, t[2], "/data.bin"), std::string(3 * MiB, 'x'));
  // exFAT and the data volume by robocopy, through letters the copies keep.
  ASSERT_NE(t[3].letter, '?');
  EXPECT_EQ(readFile(c.m->letterFolder(t[3].letter) / "media" / "song.mp3"), std::string(100 * 1024, 's'));
  ASSERT_NE(t[5].letter, '?');
  EXPECT_EQ(ntfsFile(c.m, t[5], "/docs/a.txt"), "alpha");
  EXPECT_EQ(ntfsFile(c.m, t[5], "/big.bin"), std::string(MiB, 'd'));
  // Recovery by the recovery copy, whose letters are gone again.
  EXPECT_EQ(ntfsFile(c.m, t[4], "/Recovery/WindowsRE/Winre.wim"), std::string(200 * 1024, 'w'));
  EXPECT_EQ(volumeAt(*c.m, 1, t[4].start)->letter(), 0);
  // Six partitions but three runs: EFI, reserved and C: are expected to need no robocopy, which
  // leaves the exFAT, recovery and D: volumes.
  EXPECT_EQ(sim::StandInJournal::runs(c.m->stateDir(), "robocopy").size(), 3u);
}

// Shows two ways of failing. A failed robocopy is remembered while the later partitions are still
// copied, whereas a failed raw or cluster copy ends the work at once. In both cases the step names
// the failed partition as STEP_COPY_PARTITION plus its position counted from 0, so the exFAT
// partition, fourth in the list, gives + 3.
TEST(DiskClonePartitions, TheFirstFailedPartitionFailsTheWhole) {
  const struct {
    const char* name;
    std::function<void(PreparedClone&)> fault;
    StorageApi::eRetCode result;
    uint64_t step;
    const char* text;
    uint32_t phase;
    bool laterCopied;  // the recovery partition (after the failed one) was copied
  } cases[] = {
      {"robocopy of the exFAT volume fails, the others still copy",
       [](PreparedClone& c) {
         sim::addStandInFault(c.m->stateDir(), {"robocopy", sim::StandInFault::Kind::Damage, 0, 0, 1});
       },
       static_cast<StorageApi::eRetCode>(23), STEP_COPY_PARTITION + 3, kDataCloningLog, PHASE_FINISHING, true},
      {"the raw copy cannot write",
       [](PreparedClone& c) {
         sim::Fault f;
         f.kind = sim::Fault::Kind::IoErrorAt;
         // The bad sector lies 1 MiB inside the reserved partition, so the copy has already
         // written good data there before the write fails.
         f.offset = c.target.partitions[1].start + MiB;
         f.length = 512;
         c.m->drive(1)->faults().add(f);
       },
       static_cast<StorageApi::eRetCode>(25), STEP_COPY_PARTITION + 1, "Failed to copy system partition",
       PHASE_FINISHING, false},
      {"the cluster path cannot delete the new partition",
       [](PreparedClone& c) {
         // This fault has to be added after the target is prepared, because the create script
         // holds a "delete partition override" line of its own and would run into it first.
         sim::addCommandFault(c.m->stateDir(), {"diskpart", "delete partition", sim::CommandFault::Kind::Fail, 1});
       },
       static_cast<StorageApi::eRetCode>(8), STEP_COPY_PARTITION + 2, "Failed to delete partition on target disk ",
       PHASE_COPYING, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A clone changes its target and the faults stay with the machine, so the cases cannot share
    // one.
    PreparedClone c;
    tc.fault(c);
    StorageApi::sProgress progress;
    char systemLetter = '?';
    EXPECT_EQ(ClonePartitions(c.source, c.target, systemLetter, &progress), tc.result);
    EXPECT_EQ(progress.step.load(), tc.step);
    EXPECT_NE(progress.failureText().find(tc.text), std::string::npos) << progress.failureText();
    EXPECT_EQ(progress.phase.load(), tc.phase);
    const auto recovery = volumeAt(*c.m, 1, c.target.partitions[4].start);
    ASSERT_TRUE(recovery);
    // The comparison yields a bool that is matched with laterCopied. The volume exists either way,
    // since the preparation formatted it, so the file's content is what tells a copied partition
    // from an untouched one.
    EXPECT_EQ(ntfsFile(c.m, c.target.partitions[4], "/Recovery/WindowsRE/Winre.wim") == std::string(200 * 1024, 'w'),
              tc.laterCopied);
  }
}

TEST(DiskClonePartitions, NothingIsOpenedForListsOfDifferentLengthsOrAbsentDrives) {
  testsupport::ScopedMachine m(twoDrives);
  sDcDriveInfo source, target;
  source.index = 0;
  target.index = 1;
  // One partition in the source against none in the target: the lists cannot be paired, and the
  // call is refused without a failure text.
  source.partitions.push_back(part(1, PART_MSR, MiB, MiB));
  StorageApi::sProgress progress;
  char letter = '?';
  EXPECT_EQ(ClonePartitions(source, target, letter, &progress), StorageApi::INVALID_ARG);
  EXPECT_EQ(progress.failureText(), "");
  EXPECT_EQ(progress.phase.load(), 3u);

  // With lists of equal length the call gets past the argument check and reaches the opening of
  // the drives.
  target.partitions = source.partitions;
  for (const auto& [sourceIndex, targetIndex, text] :
       {std::tuple<uint32_t, uint32_t, const char*>{7, 1, "Failed to open source drive "},
        std::tuple<uint32_t, uint32_t, const char*>{0, 7, "Failed to open target drive "}}) {
    source.index = sourceIndex;
    target.index = targetIndex;
    EXPECT_EQ(ClonePartitions(source, target, letter, &progress), static_cast<StorageApi::eRetCode>(4));
    // rfind with position 0 can match just at the start of the text, so this is a "starts with"
    // test that leaves the rest of the message open.
    EXPECT_EQ(progress.failureText().rfind(text, 0), 0u) << progress.failureText();
    EXPECT_EQ(progress.phase.load(), 3u);
    EXPECT_EQ(progress.step.load(), 0u);
  }
}

TEST(DiskClonePartitions, RawCopyMovesEverySectorInChunksAndCountsThem) {
  // 2.5 chunks and one sector more: the last request is shorter than the buffer.
  const size_t length = kRawCopyBuffer * 2 + kRawCopyBuffer / 2 + 512;
  const struct {
    const char* name;
    bool shortRead;  // one read ends 4 KiB in, and the following requests are as short
  } cases[] = {{"whole chunks", false}, {"after a short read", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drives d;
    const std::string data = pattern(length, 3);
    writeAt(d.source, kSourceAt, data);
    // A guard sector directly behind the target range: if the last, shorter chunk were written at
    // full buffer length, it would be overwritten.
    const std::string after = pattern(512, 77);
    writeAt(d.target, kTargetAt + length, after);
    if (c.shortRead) {
      sim::Fault f;
      f.kind = sim::Fault::Kind::ShortRead;
      f.offset = kSourceAt + 4096;
      // The fault fires once. If the requests then stay at 4 KiB, the 328192 bytes take 80 of them
      // and a last one of 512 bytes, and the sector count must come out the same as with full
      // chunks.
      f.remaining = 1;
      d.m->drive(0)->faults().add(f);
    }
    StorageApi::sProgress progress;
    // Starting at 10 shows that the copy adds to the counter and does not set it. The length is
    // 641 sectors, so the counter must end at 651.
    progress.current = 10;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, length, d.target, kTargetAt, &progress), StorageApi::OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(readAt(d.target, kTargetAt, length), data);
    EXPECT_EQ(readAt(d.target, kTargetAt + length, 512), after);
    EXPECT_EQ(progress.current.load(), 10 + length / 512);
    EXPECT_EQ(progress.step.load(), 0u);
    // A successful raw copy must leave the finished flag alone, since it is one part of a longer
    // clone that still has work to do.
    EXPECT_EQ(progress.finished.load(), 0);
    EXPECT_NE(out.find("Progress: 100%\n"), std::string::npos) << out;
  }
}

TEST(DiskClonePartitions, RawCopyOfNothingAndWithoutProgress) {
  Drives d;
  const std::string data = pattern(kRawCopyBuffer, 9);
  writeAt(d.source, kSourceAt, data);
  testing::internal::CaptureStdout();
  // A length of 0 succeeds, prints the final progress line and writes nothing. The null progress
  // pointer is allowed here as well as in the real copy below.
  EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, 0, d.target, kTargetAt, nullptr), StorageApi::OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress: 100%\n");
  EXPECT_NE(readAt(d.target, kTargetAt, 512), data.substr(0, 512));
  EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, data.size(), d.target, kTargetAt, nullptr), StorageApi::OK);
  EXPECT_EQ(readAt(d.target, kTargetAt, data.size()), data);
}

TEST(DiskClonePartitions, RawCopyRefusesPartSectorsBeforeTouchingAnything) {
  const struct {
    // Each row breaks one of the three values and keeps the other two on sector bounds: a source
    // offset one byte too far, a length of 4095, and a target offset half a sector off.
    uint64_t sourceOffset, length, targetOffset;
  } cases[] = {{kSourceAt + 1, 4096, kTargetAt}, {kSourceAt, 4095, kTargetAt}, {kSourceAt, 4096, kTargetAt + 256}};
  Drives d;
  writeAt(d.source, kSourceAt, pattern(8192, 1));
  // 8192 bytes cover the 4096 that a wrongly accepted case would write, including the one shifted
  // by 256. The cases can share the drives because none of them may change anything.
  const std::string before = readAt(d.target, kTargetAt, 8192);
  for (const auto& c : cases) {
    StorageApi::sProgress progress;
    EXPECT_EQ(CopyPartitionRaw(d.source, c.sourceOffset, c.length, d.target, c.targetOffset, &progress),
              StorageApi::INVALID_ARG);
    EXPECT_EQ(progress.current.load(), 0u);
    EXPECT_EQ(progress.step.load(), 0u);
  }
  EXPECT_EQ(readAt(d.target, kTargetAt, 8192), before);
}

TEST(DiskClonePartitions, RawCopyFailuresLeaveTheirStepCode) {
  const uint64_t length = kRawCopyBuffer * 3;
  const struct {
    const char* name;
    int drive;
    sim::Fault::Kind kind;
    uint64_t offset, faultLength;
    uint64_t step;
    // Counts whole chunks that were finished before the fault; a chunk is 256 sectors. The read
    // error in the second sector of chunk two therefore leaves 256, and the write error in the
    // third chunk leaves 512.
    uint64_t sectorsCounted;
  } cases[] = {
      {"source seek", 0, sim::Fault::Kind::SeekFail, kSourceAt, 1, STEP_RAW_SEEK, 0},
      {"target seek", 1, sim::Fault::Kind::SeekFail, kTargetAt, 1, STEP_RAW_SEEK, 0},
      {"read in the second chunk", 0, sim::Fault::Kind::IoErrorAt, kSourceAt + kRawCopyBuffer + 512, 512, STEP_RAW_READ,
       256},
      {"write in the third chunk", 1, sim::Fault::Kind::IoErrorAt, kTargetAt + 2 * kRawCopyBuffer, 512, STEP_RAW_WRITE,
       512},
      {"read of no data", 0, sim::Fault::Kind::ShortRead, kSourceAt + kRawCopyBuffer, 0, STEP_RAW_NO_DATA, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drives d;
    sim::Fault f;
    f.kind = c.kind;
    f.offset = c.offset;
    // The last case passes 0 here: the read succeeds but delivers no bytes. Such a read would
    // never bring the copy closer to its end, so it has a step code apart from that of a read
    // error.
    f.length = c.faultLength;
    d.m->drive(c.drive)->faults().add(f);
    StorageApi::sProgress progress;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, length, d.target, kTargetAt, &progress), StorageApi::FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(progress.step.load(), c.step);
    EXPECT_EQ(progress.current.load(), c.sectorsCounted);
    EXPECT_EQ(out.find("Progress: 100%"), std::string::npos) << out;
  }
}

TEST(DiskClonePartitions, RawCopyStopsAfterTheChunkInHandOnCancel) {
  Drives d;
  const std::string data = pattern(kRawCopyBuffer * 2, 5);
  writeAt(d.source, kSourceAt, data);
  const std::string secondBefore = readAt(d.target, kTargetAt + kRawCopyBuffer, kRawCopyBuffer);
  StorageApi::sProgress progress;
  // The flag is already set before the call, and yet the first chunk is copied in full: the copy
  // looks at it after a chunk, so a cancelled target ends on a chunk boundary.
  progress.cancel = 1;
  EXPECT_EQ(CopyPartitionRaw(d.source, kSourceAt, data.size(), d.target, kTargetAt, &progress), StorageApi::ABORTED);
  EXPECT_EQ(progress.result.load(), StorageApi::ABORTED);
  // Unlike a success or a failed step, an abort is recorded as the final result in the progress
  // itself.
  EXPECT_EQ(progress.finished.load(), 1);
  EXPECT_EQ(progress.current.load(), kRawCopyBuffer / 512);
  EXPECT_EQ(readAt(d.target, kTargetAt, kRawCopyBuffer), data.substr(0, kRawCopyBuffer));
  EXPECT_EQ(readAt(d.target, kTargetAt + kRawCopyBuffer, kRawCopyBuffer), secondBefore);
}

TEST(DiskClonePartitions, SeekAbsoluteTakesTheMethodModuloThree) {
  Drives d;
  writeAt(d.source, kSourceAt, pattern(4096, 2));
  // The cases run in order on one handle and build on each other. Method 3 acts as FILE_BEGIN and
  // lands on 8192; FILE_CURRENT + 3 is 4, which acts as FILE_CURRENT and moves 512 on to 8704. The
  // negative offset from the beginning fails and must leave the pointer at 8704.
  const struct {
    DWORD method;
    int64_t offset;
    uint64_t expected;
  } cases[] = {{FILE_BEGIN, 4096, 4096}, {3, 8192, 8192}, {FILE_CURRENT + 3, 512, 8704}, {FILE_BEGIN, -512, 8704}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto result = SeekAbsolute(d.source, c.offset, c.method);
    EXPECT_EQ(result, c.offset < 0 ? StorageApi::FAIL : StorageApi::OK);
    // Moving by zero from the current position changes nothing and reports where the pointer
    // stands.
    LARGE_INTEGER zero{}, now{};
    ASSERT_TRUE(SetFilePointerEx(d.source, zero, &now, FILE_CURRENT));
    EXPECT_EQ(static_cast<uint64_t>(now.QuadPart), c.expected);
  }
}
