// The clone records' predicates, the amount each partition adds to the progress total and the
// step texts the driver writes.
#include <gtest/gtest.h>

#include "cmn/DiskCloneUtil.h"

using namespace DiskCloneUtil;

namespace {

constexpr uint64_t kMiB = 1024ull * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// psize and targetSize get the same value, so a case that expects the whole partition does not
// show which of the two was read. Cases that expect used bytes pass a different usedBytes to tell
// them apart.
sDcPartInfo part(uint32_t kind, bool volume, uint64_t size, uint64_t used, bool recovery = false) {
  sDcPartInfo p;
  p.ptype = kind;
  p.hasVolume = volume;
  p.psize = p.targetSize = size;
  p.usedBytes = used;
  p.isRecovery = recovery;
  return p;
}

// Used bytes count for basic data, LDM metadata and LDM data that have a volume, and for a
// recovery partition whose isRecovery flag is set. The other rows expect the full size, even where
// usedBytes is smaller: the EFI row has 30 MiB used and still expects 100 MiB.
TEST(DiskCloneRecords, BytesToCopyFollowTheKindOfPartition) {
  struct Case {
    const char* name;
    sDcPartInfo p;
    uint64_t bytes;
  } cases[] = {
      {"data volume: used bytes", part(PART_BASIC_DATA, true, 100 * kGiB, 20 * kGiB), 20 * kGiB},
      {"LDM metadata with a volume", part(PART_LDM_METADATA, true, 8 * kMiB, kMiB), kMiB},
      {"LDM data with a volume", part(PART_LDM_DATA, true, 8 * kMiB, 2 * kMiB), 2 * kMiB},
      {"basic data without a volume: whole", part(PART_BASIC_DATA, false, 64 * kMiB, 0), 64 * kMiB},
      {"recovery: used bytes", part(PART_RECOVERY, true, 600 * kMiB, 500 * kMiB, true), 500 * kMiB},
      {"recovery kind not flagged: whole", part(PART_RECOVERY, true, 600 * kMiB, 500 * kMiB), 600 * kMiB},
      {"EFI: whole", part(PART_EFI, true, 100 * kMiB, 30 * kMiB), 100 * kMiB},
      {"MSR: whole", part(PART_MSR, false, 16 * kMiB, 0), 16 * kMiB},
      {"exFAT: whole", part(PART_EXFAT, true, 32 * kMiB, kMiB), 32 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesToCopy(c.p), c.bytes) << c.name;
}

TEST(DiskCloneRecords, ProgressTotalSumsSectorsRoundedDownPerPartition) {
  // 20 GiB of used bytes divided by 512 is 41943040 sectors; the 100 GiB size plays no part.
  EXPECT_EQ(ProgressTotalSectors({part(PART_BASIC_DATA, true, 100 * kGiB, 20 * kGiB)}), 41943040u);
  // EFI counts whole although usedBytes is 0: 100 MiB / 512 = 204800.
  EXPECT_EQ(ProgressTotalSectors({part(PART_EFI, true, 100 * kMiB, 0)}), 204800u);
  // 1023 and 513 bytes give one sector each, not the three their sum would give.
  EXPECT_EQ(ProgressTotalSectors({part(PART_BASIC_DATA, true, kMiB, 1023), part(PART_BASIC_DATA, true, kMiB, 513)}),
            2u);
  EXPECT_EQ(ProgressTotalSectors({}), 0u);
}

// The volume part differs by predicate: a data volume must have one, a reserved partition must
// not, and the recovery check passes without one but needs the kind and the isRecovery flag
// together.
TEST(DiskCloneRecords, PredicatesNeedBothTheKindAndTheVolume) {
  EXPECT_TRUE(IsDataVolume(part(PART_BASIC_DATA, true, 1, 0)));
  EXPECT_FALSE(IsDataVolume(part(PART_BASIC_DATA, false, 1, 0)));
  EXPECT_FALSE(IsDataVolume(part(PART_EXFAT, true, 1, 0)));
  EXPECT_TRUE(IsReservedWithoutVolume(part(PART_MSR, false, 1, 0)));
  EXPECT_FALSE(IsReservedWithoutVolume(part(PART_MSR, true, 1, 0)));
  EXPECT_TRUE(IsRecoveryPartition(part(PART_RECOVERY, false, 1, 0, true)));
  EXPECT_FALSE(IsRecoveryPartition(part(PART_BASIC_DATA, false, 1, 0, true)));
  EXPECT_TRUE(IsEfiPartition(part(PART_EFI, true, 1, 0)));
  EXPECT_TRUE(IsExFatPartition(part(PART_EXFAT, true, 1, 0)));
  // A record nobody has filled in must already be usable: its letter is the '?' placeholder and it
  // is not taken for a FAT32 volume.
  sDcPartInfo fresh;
  EXPECT_EQ(fresh.letter, '?');
  EXPECT_FALSE(IsFat32Volume(fresh));
}

TEST(DiskCloneRecords, TheDriverWritesTheTextsOfItsOwnSteps) {
  // EXPECT_STREQ compares whole strings, so the trailing space belongs to the expected text.
  EXPECT_STREQ(StepFailureText(STEP_GET_DRIVE_INFO), "Failed to get source drive information ");
  EXPECT_STREQ(StepFailureText(STEP_FILTER_PARTITION), "Failed to fillter partition");
  EXPECT_STREQ(StepFailureText(STEP_RUN_SCRIPT_CREATE_PART), "Failed to execute script create partition");
  EXPECT_STREQ(StepFailureText(STEP_SHADOW_COPY_CLEANUP), "Failed to clean up shadow copy");
  // The copy steps write their own texts.
  EXPECT_STREQ(StepFailureText(STEP_ROBOCOPY), "");
  // A step number offset from STEP_COPY_PARTITION has no driver text either.
  EXPECT_STREQ(StepFailureText(STEP_COPY_PARTITION + 2), "");
  EXPECT_STREQ(StepFailureText(STEP_COMPLETE), "");
}

}  // namespace
