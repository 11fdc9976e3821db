// The clone's source side: the partitions and volumes read from a simulated system disk, the
// partitions kept with their wanted sizes, and the plan of the copies on the target.
#include <gtest/gtest.h>

#include <vector>

#include "DiskCloneMachines.h"
#include "TestMachine.h"
#include "cmn/DiskCloneLayout.h"
#include "platform/win32.h"
#include "sim/Volume.h"

using namespace DiskCloneUtil;
using testsupport::ScopedMachine;
using namespace diskclonetest;

namespace {

// Used bytes are total minus free, so a volume of 128 MiB with 120 MiB free gives 8 MiB. Both
// values start at zero, so a failed query records a test failure and the function returns 0
// instead of leftover memory.
uint64_t usedOf(const char* root) {
  ULARGE_INTEGER total{}, free{};
  EXPECT_TRUE(GetDiskFreeSpaceExA(root, nullptr, &total, &free)) << root;
  return total.QuadPart - free.QuadPart;
}

}  // namespace

// Reads disk 0 once through GetDriveInfo and compares each partition record with a table row, then
// reads the blank disk 1 into a record that already holds entries.
TEST(DiskCloneLayout, SystemDiskReadsWithKindsVolumesLettersAndUsedBytes) {
  ScopedMachine m(systemDiskAndTarget);
  sDcDriveInfo d;
  ASSERT_EQ(GetDriveInfo(0, d), StorageApi::OK);
  EXPECT_EQ(d.index, 0u);
  ASSERT_EQ(d.partitions.size(), 5u);

  // The rows stand in disk order and adjoin: 1 + 100 = 101, 101 + 16 = 117, 117 + 128 = 245 and
  // 245 + 64 = 309 MiB. A letter of '?' stands for a partition without one, which here includes
  // two that do have a volume.
  struct Expected {
    uint32_t kind;
    uint64_t start, size;
    bool hasVolume, fat32, system;
    char letter;
    const wchar_t* mounts;
  } expected[] = {
      {PART_EFI, 1 * MiB, 100 * MiB, true, true, false, '?', L""},
      {PART_MSR, 101 * MiB, 16 * MiB, false, false, false, '?', L""},
      {PART_BASIC_DATA, 117 * MiB, 128 * MiB, true, false, true, 'C', L"C:\\"},
      {PART_EXFAT, 245 * MiB, 64 * MiB, true, false, false, 'M', L"M:\\"},
      {PART_RECOVERY, 309 * MiB, 32 * MiB, true, false, false, '?', L""},
  };
  for (size_t i = 0; i < 5; ++i) {
    const sDcPartInfo& p = d.partitions[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(i);
    // Partition numbers count from 1 while the vector counts from 0, so partition 3 is at index 2.
    EXPECT_EQ(p.pidx, i + 1);
    EXPECT_EQ(p.partNumber, i + 1);
    EXPECT_EQ(p.ptype, e.kind);
    EXPECT_EQ(p.start, e.start);
    EXPECT_EQ(p.psize, e.size);
    // After a plain read the wanted size equals the present size; it changes only when a caller
    // asks for more, as the FilterPartition cases below do.
    EXPECT_EQ(p.targetSize, e.size);
    EXPECT_EQ(p.hasVolume, e.hasVolume);
    EXPECT_EQ(p.isFat32, e.fat32);
    EXPECT_EQ(p.isSystem, e.system);
    EXPECT_EQ(p.letter, e.letter);
    EXPECT_EQ(p.mountPoints, e.mounts);
    EXPECT_EQ(p.isRecovery, e.kind == PART_RECOVERY);
    EXPECT_EQ(p.diskIndex, 0u);
    if (e.hasVolume) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the path begins with the volume prefix.
      EXPECT_EQ(p.volumePath.rfind("\\\\?\\Volume{", 0), 0u) << p.volumePath;
      EXPECT_GT(p.usedBytes, 0u);
      // The working folders lie on C: for each partition with a volume, even for the ones that
      // have no letter or another letter.
      EXPECT_EQ(p.tempFolder, "C:");
      EXPECT_EQ(p.shadowFolder, "C:\\sha");
      EXPECT_EQ(p.mountFolder, "C:\\mnt");
    } else {
      EXPECT_EQ(p.volumePath, "");
      EXPECT_EQ(p.usedBytes, 0u);
      EXPECT_EQ(p.tempFolder, "");
    }
  }
  // Each volume's own used bytes land in its own partition.
  EXPECT_EQ(d.partitions[2].usedBytes, usedOf("C:\\"));
  // A floor of 3 MiB keeps the equality above from passing on two zeros.
  EXPECT_GE(d.partitions[2].usedBytes, 3 * MiB);
  EXPECT_EQ(d.partitions[3].usedBytes, usedOf("M:\\"));
  EXPECT_NE(d.partitions[2].volumePath, d.partitions[3].volumePath);
  // The path must be the name of the volume that holds the letter C, which ties the partition
  // record to the right volume and not merely to some volume.
  EXPECT_EQ(d.partitions[2].volumePath, sim::findVolumeByLetter(*m, 'C')->name());

  // The target has no layout yet: no partitions, and nothing fails.
  sDcDriveInfo t;
  // Two stale entries go in first, so the empty list afterwards shows that the read clears the
  // record and does not just add nothing.
  t.partitions.resize(2);
  ASSERT_EQ(GetDriveInfo(1, t), StorageApi::OK);
  EXPECT_EQ(t.index, 1u);
  EXPECT_TRUE(t.partitions.empty());
}

// On an MBR disk the type byte 0x07 is shared by NTFS and exFAT, so the kind has to come from the
// volume. Partitions 1 and 2 have the same type and differ just in their file system.
TEST(DiskCloneLayout, MbrPartitionsAreBasicDataUnlessTheirVolumeIsExFat) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 128 * MiB));
    // The three entries adjoin: 2048 + 65536 = 67584 and 67584 + 65536 = 133120. The third gets no
    // volume below, so there is no file system to ask about it.
    b.withLayout(0, {{"", "0x07", 2048, 65536}, {"", "0x07", 67584, 65536}, {"", "0x0c", 133120, 32768}}, false);
    b.withVolume(volumeOn(0, 1, "NTFS", {"E:\\"}));
    b.withVolume(volumeOn(0, 2, "exFAT", {"F:\\"}));
  });
  sDcDriveInfo d;
  ASSERT_EQ(GetDriveInfo(0, d), StorageApi::OK);
  ASSERT_EQ(d.partitions.size(), 3u);
  EXPECT_EQ(d.partitions[0].ptype, PART_BASIC_DATA);
  EXPECT_EQ(d.partitions[0].letter, 'E');
  EXPECT_EQ(d.partitions[1].ptype, PART_EXFAT);
  EXPECT_EQ(d.partitions[1].letter, 'F');
  EXPECT_EQ(d.partitions[2].ptype, PART_BASIC_DATA);  // a FAT32 type without a file system
}

// The counts 28 and 29 sit on either side of the limit, so a change of the limit by one entry
// breaks one of the two rounds.
TEST(DiskCloneLayout, LayoutsBeyondTwentyEightEntriesAndAbsentDrivesFail) {
  for (const size_t count : {28u, 29u}) {
    ScopedMachine m([count](sim::MachineBuilder& b) {
      b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 64 * MiB));
      std::vector<sim::PartitionSpec> parts(count, {"", kBasicType, 0, 2048});
      b.withLayout(0, parts);
    });
    sDcDriveInfo d;
    // The stale index and entry tell two failures apart: a layout that is too long still sets the
    // index to 0 and empties the list, while an absent drive touches neither.
    d.index = 7;
    d.partitions.resize(1);
    if (count == 28) {
      ASSERT_EQ(GetDriveInfo(0, d), StorageApi::OK);
      EXPECT_EQ(d.partitions.size(), 28u);
      EXPECT_EQ(d.partitions.back().pidx, 28u);
    } else {
      EXPECT_EQ(GetDriveInfo(0, d), static_cast<StorageApi::eRetCode>(3));
      EXPECT_EQ(d.index, 0u);
      EXPECT_TRUE(d.partitions.empty());
    }
    // A drive that is not there leaves the record as it was.
    sDcDriveInfo absent;
    absent.index = 5;
    absent.partitions.resize(2);
    // The machine has drive 0 alone, so index 3 names nothing and is refused before the record is
    // written.
    EXPECT_EQ(GetDriveInfo(3, absent), StorageApi::INVALID_ARG);
    EXPECT_EQ(absent.index, 5u);
    EXPECT_EQ(absent.partitions.size(), 2u);
  }
}

TEST(DiskCloneLayout, PartitionEntryIsTheSystemsOwnAndAClassifiedPathMayBeALetter) {
  ScopedMachine m(systemDiskAndTarget);
  HANDLE drive = CreateFileA(physicalDrivePath(0).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  PARTITION_INFORMATION_EX e{};
  // The entry is looked up by partition number, counted from 1, so 4 is the partition at 245 MiB.
  ASSERT_TRUE(getPartitionInfo(drive, 4, e));
  EXPECT_EQ(e.PartitionNumber, 4u);
  EXPECT_EQ(e.StartingOffset.QuadPart, static_cast<LONGLONG>(245 * MiB));
  EXPECT_EQ(e.PartitionLength.QuadPart, static_cast<LONGLONG>(64 * MiB));
  // The partition type of the exFAT partition is plain basic data. GetDriveInfo reports PART_EXFAT
  // for it because the volume is looked at as well, which is what classifyFileSystem does below.
  EXPECT_EQ(GptTypeToPartKind(e.Gpt.PartitionType), PART_BASIC_DATA);
  // The disk has five partitions, so number 6 must give false and not the last entry.
  EXPECT_FALSE(getPartitionInfo(drive, 6, e));
  CloseHandle(drive);
  EXPECT_FALSE(getPartitionInfo(INVALID_HANDLE_VALUE, 1, e));

  // "m", "M:" and "M:\" all name the exFAT volume; a path that answers nothing changes nothing.
  for (const char* path : {"m", "M:", "M:\\"}) {
    // The record starts as basic data, so the exFAT kind can come from nowhere but the
    // classification of the path.
    sDcPartInfo p = part(4, PART_BASIC_DATA, 0, 0);
    classifyFileSystem(path, p);
    EXPECT_EQ(p.ptype, PART_EXFAT) << path;
  }
  sDcPartInfo p = part(1, PART_EFI, 0, 0);
  classifyFileSystem("Q:\\", p);
  classifyFileSystem("", p);
  EXPECT_EQ(p.ptype, PART_EFI);
  EXPECT_EQ(p.isFat32, 0);
}

// Each case goes through two steps: FilterPartition cuts the source list down to the wanted ranges
// and sets their target sizes, then GenDestRange lays those out on the target one after another.
TEST(DiskCloneLayout, KeptPartitionsArePlannedEndToEndInRangeOrderOnWholeMebibytes) {
  // The source of the examples: EFI, reserved, C: of 200 GiB, recovery of 1 GiB, and a 500 MiB
  // data partition after it.
  sDcDriveInfo source;
  source.index = 0;
  source.partitions = {part(1, PART_EFI, 1 * MiB, 100 * MiB), part(2, PART_MSR, 101 * MiB, 16 * MiB),
                       part(3, PART_BASIC_DATA, 117 * MiB, 200 * GiB),
                       part(4, PART_RECOVERY, 117 * MiB + 200 * GiB, 1 * GiB),
                       part(5, PART_BASIC_DATA, 1141 * MiB + 200 * GiB, 500 * MiB)};
  source.partitions[2].letter = 'C';
  // The data partition follows a recovery partition of 1 GiB, so its start is 117 + 1024 = 1141
  // MiB plus the 200 GiB of C:.
  const uint64_t cStart = 117 * MiB, recStart = cStart + 200 * GiB, dataStart = 1141 * MiB + 200 * GiB;

  // One expected copy on the target. The sourceNumber counts from 1 and tells which source
  // partition the copy comes from.
  struct Planned {
    uint64_t start, size;
    uint32_t kind, sourceNumber;
  };
  // A range is a pair of source start and wanted size. The start has to be exactly that of a
  // partition, and the order of the ranges becomes the order on the target.
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    StorageApi::eRetCode filter;
    std::vector<Planned> plan;  // when the filter succeeds
  } cases[] = {
      {"all four as they are",
       {{1 * MiB, 100 * MiB}, {101 * MiB, 16 * MiB}, {cStart, 200 * GiB}, {recStart, 1 * GiB}},
       StorageApi::OK,
       {{1 * MiB, 100 * MiB, PART_EFI, 1},
        {101 * MiB, 16 * MiB, PART_MSR, 2},
        {117 * MiB, 200 * GiB, PART_BASIC_DATA, 3},
        {117 * MiB + 200 * GiB, 1 * GiB, PART_RECOVERY, 4}}},
      {"one byte more is one MiB more",
       {{dataStart, 500 * MiB + 1}},
       StorageApi::OK,
       {{1 * MiB, 501 * MiB, PART_BASIC_DATA, 5}}},
      {"C: first, then EFI",
       {{cStart, 200 * GiB}, {1 * MiB, 100 * MiB}},
       StorageApi::OK,
       {{1 * MiB, 200 * GiB, PART_BASIC_DATA, 3}, {1 * MiB + 200 * GiB, 100 * MiB, PART_EFI, 1}}},
      {"a copy grows",
       {{1 * MiB, 100 * MiB}, {cStart, 300 * GiB}, {recStart, 1 * GiB}},
       StorageApi::OK,
       {{1 * MiB, 100 * MiB, PART_EFI, 1},
        {101 * MiB, 300 * GiB, PART_BASIC_DATA, 3},
        {101 * MiB + 300 * GiB, 1 * GiB, PART_RECOVERY, 4}}},
      {"shrinking is refused", {{1 * MiB, 100 * MiB}, {dataStart, 500 * MiB - 1}}, StorageApi::NOT_FOUND, {}},
      {"the same start twice", {{1 * MiB, 100 * MiB}, {1 * MiB, 100 * MiB}}, StorageApi::CONFLICT, {}},
      {"a start that is no partition's", {{2 * MiB, 100 * MiB}}, StorageApi::NOT_FOUND, {}},
      {"no ranges", {}, StorageApi::EMPTY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter edits the record it is given, so each case works on its own copy and the source
    // stays whole for the next.
    sDcDriveInfo kept = source;
    ASSERT_EQ(FilterPartition(c.ranges, kept), c.filter);
    sDcDriveInfo target;
    // Three stale entries show that GenDestRange replaces the target's list, also when there is
    // nothing to plan.
    target.partitions.resize(3);
    if (c.filter == StorageApi::EMPTY) {
      EXPECT_TRUE(kept.partitions.empty());
      EXPECT_EQ(GenDestRange(kept, 1, target), StorageApi::EMPTY);
      EXPECT_TRUE(target.partitions.empty());
      continue;
    }
    if (c.filter != StorageApi::OK) {
      ASSERT_EQ(kept.partitions.size(), source.partitions.size());  // untouched
      // A refused filter must leave no half-done work: in the shrinking case the first range
      // matches, yet all five partitions keep their wanted sizes.
      for (size_t i = 0; i < kept.partitions.size(); ++i)
        EXPECT_EQ(kept.partitions[i].targetSize, source.partitions[i].psize);
      continue;
    }
    ASSERT_EQ(GenDestRange(kept, 2, target), StorageApi::OK);
    EXPECT_EQ(target.index, 2u);
    ASSERT_EQ(target.partitions.size(), c.plan.size());
    for (size_t i = 0; i < c.plan.size(); ++i) {
      const sDcPartInfo& t = target.partitions[i];
      const sDcPartInfo& k = kept.partitions[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(k.start, source.partitions[c.plan[i].sourceNumber - 1].start);  // still the source's
      // Wanted sizes are rounded up to whole MiB, so 500 MiB + 1 byte becomes 501 MiB, while exact
      // sizes stay as they are.
      EXPECT_EQ(k.targetSize, c.plan[i].size);
      EXPECT_EQ(t.pidx, i + 1);
      EXPECT_EQ(t.partNumber, i + 1);
      // The first copy starts at 1 MiB and each next one where the previous ends. In the growing
      // case the reserved partition is left out, so C: moves from 117 to 101 MiB and recovery
      // follows at 101 MiB + 300 GiB.
      EXPECT_EQ(t.start, c.plan[i].start);
      EXPECT_EQ(t.psize, c.plan[i].size);
      EXPECT_EQ(t.targetSize, c.plan[i].size);
      EXPECT_EQ(t.ptype, c.plan[i].kind);
      EXPECT_EQ(t.isRecovery, c.plan[i].kind == PART_RECOVERY);
      EXPECT_EQ(t.diskIndex, 2u);
      // The letter travels with the copy in the plan; just source partition 3 was given one above.
      EXPECT_EQ(t.letter, c.plan[i].sourceNumber == 3 ? 'C' : '?');
    }
  }
}

// MatchPartition finds a partition by its exact start, then compares sizes and prints that
// comparison. The printed text is compared whole, so its wording is part of what is tested.
TEST(DiskCloneLayout, MatchingTracesTheSizeComparisonAndRefusesAShrink) {
  sDcDriveInfo d;
  d.partitions = {part(1, PART_BASIC_DATA, 1 * MiB, 500 * MiB), part(2, PART_BASIC_DATA, 501 * MiB, 10 * MiB)};
  // The value 99 is no valid position here, so the 1 below must have been written by the call.
  // Positions count from 0.
  uint32_t position = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(MatchPartition(501 * MiB, 10 * MiB, d, position), 0u);
  EXPECT_EQ(position, 1u);
  // One byte less than 500 MiB is a shrink. The start matches the partition at position 0, but the
  // position stays 1 from the call before, so a caller may use it only after a result of 0.
  EXPECT_EQ(MatchPartition(1 * MiB, 500 * MiB - 1, d, position), static_cast<uint32_t>(StorageApi::CONFLICT));
  EXPECT_EQ(position, 1u);
  // No partition starts at 3 MiB, so the size comparison is not reached and the captured output
  // has two lines for three calls.
  EXPECT_EQ(MatchPartition(3 * MiB, 500 * MiB, d, position), 0xFFFFFFFFu);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "MatchPartition-> pi.psize(10485760) > size:(10485760) is FALSE\n"
            "MatchPartition-> pi.psize(524288000) > size:(524287999) is TRUE\n");

  // A plan whose wanted size is not whole MiB puts the next copy off the grid: it is kept and named.
  d.partitions[0].targetSize = 500 * MiB + 512;
  sDcDriveInfo t;
  testing::internal::CaptureStdout();
  EXPECT_EQ(GenDestRange(d, 1, t), StorageApi::OK);
  // The second copy starts at 1 MiB + 500 MiB + 512 = 525337088 bytes. The message is printed, yet
  // the plan still succeeds with both copies in it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Offset must be MB aligned: 525337088\n");
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[1].start, 501 * MiB + 512);
}
