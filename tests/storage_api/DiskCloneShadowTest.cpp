// Shadow copies of the running Windows volume for the clone: one snapshot of C: per selected
// partition through the simulated Volume Shadow Copy Service, its device path from vssadmin, each
// step's failure, and the snapshots deleted again.
#include <gtest/gtest.h>

#include <regex>

#include "DiskCloneMachines.h"
#include "TestMachine.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskCloneShadow.h"
#include "sim/CommandFaults.h"
#include "sim/Shadows.h"
#include "sim/StandIns.h"

using namespace DiskCloneUtil;
using namespace diskclonetest;
using testsupport::ScopedMachine;

namespace {

// Unescaped, this is 46 characters. The number that follows it differs per snapshot, so the tests
// compare this prefix or append their own number.
const std::string kMarker = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy";

// The records of the system disk as the driver hands them over: copies of the source's.
std::vector<sDcPartInfo> sourceRecords() {
  sDcDriveInfo d;
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros need a function that returns
  // void. After a failed read the caller still gets whatever records there are, which is why the
  // first user of this helper asserts their count before indexing.
  EXPECT_EQ(GetDriveInfo(0, d), StorageApi::OK);
  return d.partitions;
}

// The /shadow= argument of each vssadmin run, with its first word ("list", "delete").
std::vector<std::string> vssadminAsked(ScopedMachine& m) {
  std::vector<std::string> out;
  for (const auto& run : sim::StandInJournal::runs(m->stateDir(), "vssadmin")) {
    std::string line = run.args.empty() ? "" : run.args[0];
    // rfind with position 0 is a prefix test, and the prefix is 8 characters long, so
    // "/shadow={ID}" after the word "list" gives "list {ID}". The braces stay in the text.
    for (const auto& a : run.args)
      if (a.rfind("/shadow=", 0) == 0) line += " " + a.substr(8);
    out.push_back(line);
  }
  return out;
}

}  // namespace

// A hit runs from the marker to the end of its line, without the CR or LF and without any text
// before the marker. The "shorter line" case holds 45 of the marker's 46 characters, so a partial
// match must count as none.
TEST(DiskCloneShadow, DevicePathIsTheRestOfTheFirstLineThatHoldsTheMarker) {
  struct Case {
    const char* name;
    std::string output;
    StorageApi::eRetCode rc;
    std::string path;
  } cases[] = {
      {"label and blanks before, number 12 after",
       "Contents of shadow copy set ID: {x}\r\n   Shadow Copy Volume: " + kMarker + "12\r\n", StorageApi::OK,
       kMarker + "12"},
      {"line feed only, the first of two", "  Shadow Copy Volume: " + kMarker + "3\n  " + kMarker + "4\n",
       StorageApi::OK, kMarker + "3"},
      {"the marker alone on the last line", "x\n" + kMarker + "7", StorageApi::OK, kMarker + "7"},
      {"no marker", "No items found that satisfy the query.\r\n", StorageApi::NOT_FOUND, "unchanged"},
      {"a shorter line", kMarker.substr(0, 45) + "\n", StorageApi::NOT_FOUND, "unchanged"},
      {"empty", "", StorageApi::NOT_FOUND, "unchanged"},
  };
  for (const Case& c : cases) {
    // Seeded with a sentinel, so the NOT_FOUND cases also prove that the caller's string is left
    // alone.
    std::string path = "unchanged";
    EXPECT_EQ(ShadowCopy_ParseVolume(c.output, path), c.rc) << c.name;
    EXPECT_EQ(path, c.path) << c.name;
  }
}

TEST(DiskCloneShadow, EachSelectedPartitionGetsItsOwnSnapshotOfCWhichCleanupDeletes) {
  ScopedMachine m(systemDiskAndTarget);
  std::vector<sDcPartInfo> parts = sourceRecords();
  ASSERT_EQ(parts.size(), 5u);
  ASSERT_TRUE(IsSelectedSystemPartition(parts[2]));
  // The copy lands at index 5, behind the five real records, hence the indexes 2 and 5 below.
  parts.push_back(parts[2]);  // a second selected record: a second snapshot of C:
  // Drops the tool runs made so far, so that the later counts cover ShadowCopy_Create alone.
  sim::StandInJournal::clear(m->stateDir());

  ASSERT_EQ(ShadowCopy_Create(parts), StorageApi::OK);
  // The stored id has upper-case digits and no braces; those are added only for the vssadmin
  // argument. regex_match must fit the whole string, so a stray brace or blank fails.
  const std::regex id("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  const auto shadows = sim::listShadowCopies(m->stateDir());
  ASSERT_EQ(shadows.size(), 2u);
  const auto c = sim::findVolumeByLetter(*m, 'C');
  for (size_t i : {2u, 5u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(parts[i].shadowCopyId, id)) << parts[i].shadowCopyId;
    const auto s = sim::findShadowCopy(m->stateDir(), parts[i].shadowCopyId);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->volumeName, c->name());
    EXPECT_EQ(parts[i].shadowDevicePath, sim::shadowDevicePath(s->number));
  }
  EXPECT_NE(parts[2].shadowCopyId, parts[5].shadowCopyId);
  EXPECT_NE(parts[2].shadowDevicePath, parts[5].shadowDevicePath);
  // Records that are not selected must keep both strings empty.
  for (size_t i : {0u, 1u, 3u, 4u}) {
    EXPECT_EQ(parts[i].shadowCopyId, "") << i;
    EXPECT_EQ(parts[i].shadowDevicePath, "") << i;
  }
  // One query per snapshot, in the order of the records.
  EXPECT_EQ(vssadminAsked(m),
            (std::vector<std::string>{"list {" + parts[2].shadowCopyId + "}", "list {" + parts[5].shadowCopyId + "}"}));

  // Cleared again, so the two vssadmin runs counted next are the deletions and not the earlier
  // queries.
  sim::StandInJournal::clear(m->stateDir());
  EXPECT_EQ(ShadowCopy_Cleanup(parts), StorageApi::OK);
  EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  EXPECT_EQ(vssadminAsked(m).size(), 2u);
  EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "cmd").size(), 1u);  // one command line for both
}

TEST(DiskCloneShadow, NothingSelectedTakesNoSnapshotAndCleansUpWithAnEmptyLine) {
  ScopedMachine m(systemDiskAndTarget);
  std::vector<sDcPartInfo> parts = sourceRecords();
  // Partition 2 was the one selected record, so without this flag nothing is left to snapshot.
  parts[2].isSystem = 0;
  sim::StandInJournal::clear(m->stateDir());
  EXPECT_EQ(ShadowCopy_Create(parts), StorageApi::OK);
  EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
  // Without a tool name this covers the runs of every tool, not just vssadmin.
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir()).empty());
  EXPECT_EQ(ShadowCopy_Cleanup(parts), StorageApi::OK);
  EXPECT_TRUE(vssadminAsked(m).empty());
}

// Failures in gathering writer data or in completing the backup are only reported, and the
// snapshot still counts. A failure in any other listed step gives result 7 and leaves the record's
// id and path empty.
TEST(DiskCloneShadow, AFailedServiceStepIsReportedWithItsCodeAndOnlySomeStopTheSnapshot) {
  struct Case {
    const char* call;
    const char* message;
    bool taken;
  } cases[] = {
      {"GatherWriterMetadata", "Failed to gather writer metadata: ", true},
      {"BackupComplete", "Failed to complete backup: ", true},
      {"GatherWriterStatus", "Failed to gather writer status after BackupComplete: ", true},
      {"CreateVssBackupComponents", "Failed to create VSS backup components: ", false},
      {"InitializeForBackup", "Failed to initialize for backup: ", false},
      {"SetBackupState", "Failed to SetBackupState for backup: ", false},
      {"SetContext", "Failed to set context: ", false},
      {"StartSnapshotSet", "Failed to start snapshot set: ", false},
      {"AddToSnapshotSet", "Failed to add C:\\ to snapshot set: ", false},
      {"PrepareForBackup", "Failed to prepare for backup: ", false},
      {"PrepareForBackup wait", "Preparation for backup failed during waiting: ", false},
      {"DoSnapshotSet", "Failed to create snapshot: ", false},
      {"DoSnapshotSet wait", "Snapshot creation failed during waiting: ", false},
  };
  // A new machine per case, so neither the fault nor a snapshot of one case reaches the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ScopedMachine m(systemDiskAndTarget);
    std::vector<sDcPartInfo> parts = sourceRecords();
    sim::addCommandFault(m->stateDir(), {"vss", c.call, sim::CommandFault::Kind::Fail, -1, 0x80042301u});
    sim::StandInJournal::clear(m->stateDir());

    testing::internal::CaptureStderr();
    const auto rc = ShadowCopy_Create(parts);
    const std::string err = testing::internal::GetCapturedStderr();
    // The step's one message, with the code in lower-case hexadecimal.
    const std::string line = std::string(c.message) + "80042301\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The search starts behind the expected line, which would otherwise match itself. Any later
    // failure text means that one fault was reported twice or set off another.
    EXPECT_EQ(std::regex_search(err.substr(err.find(line) + line.size()), std::regex("Failed to|during waiting")),
              false)
        << err;
    if (c.taken) {
      EXPECT_EQ(rc, StorageApi::OK);
      // 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(parts[2].shadowCopyId.size(), 36u);
      EXPECT_EQ(parts[2].shadowDevicePath.rfind(kMarker, 0), 0u);
      EXPECT_EQ(sim::listShadowCopies(m->stateDir()).size(), 1u);
    } else {
      EXPECT_EQ(rc, static_cast<StorageApi::eRetCode>(7));
      EXPECT_EQ(parts[2].shadowCopyId, "");
      EXPECT_EQ(parts[2].shadowDevicePath, "");
      // The query is made even though no snapshot exists, with an empty id between the braces.
      EXPECT_EQ(vssadminAsked(m), std::vector<std::string>{"list {}"});
    }
    ShadowCopy_Cleanup(parts);
  }
}

TEST(DiskCloneShadow, VssadminThatDoesNotStartGivesSix) {
  ScopedMachine m(systemDiskAndTarget);
  std::vector<sDcPartInfo> parts = sourceRecords();
  sim::addStandInFault(m->stateDir(), {"vssadmin", sim::StandInFault::Kind::NoStart, 1, 2, -1});
  // 6 tells a tool that could not be started from the 7 of a failed snapshot step.
  EXPECT_EQ(ShadowCopy_Create(parts), static_cast<StorageApi::eRetCode>(6));
  EXPECT_EQ(parts[2].shadowCopyId.size(), 36u);  // the snapshot was taken: the driver's clean-up deletes it
  EXPECT_EQ(parts[2].shadowDevicePath, "");
  // The fault has to go first, since the clean-up deletes through vssadmin as well.
  sim::clearStandInFaults(m->stateDir());
  ShadowCopy_Cleanup(parts);
  // The id alone is enough for the deletion, as the device path was never filled in.
  EXPECT_TRUE(sim::listShadowCopies(m->stateDir()).empty());
}
