// The clone's target before the copy: partition tables wiped at both ends, the partitions diskpart
// lists deleted, the plan created by one script, and the disk read back against the plan.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "DiskCloneMachines.h"
#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/DiskClonePrepare.h"
#include "cmn/ProcUtil.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/StandIns.h"

using namespace DiskCloneUtil;
using namespace diskclonetest;
using testsupport::runCommand;
using testsupport::runProgram;
using testsupport::ScopedMachine;

namespace {

// A planned partition; every kind but the reserved one holds a volume.
sDcPartInfo planned(uint32_t number, uint32_t kind, uint64_t start, uint64_t size) {
  sDcPartInfo p = part(number, kind, start, size);
  // This flag decides whether the create script adds a format line, so a reserved partition is
  // created but not formatted.
  p.hasVolume = kind != PART_MSR;
  return p;
}

// The system disk, and a target that already holds three partitions.
void systemDiskAndUsedTarget(sim::MachineBuilder& b) {
  systemDiskAndTarget(b);
  // Three partitions of 20480 sectors, 10 MiB each, give the wipe and the delete script something
  // to remove.
  b.withLayout(1, {{"", kBasicType, 2048, 20480}, {"", kBasicType, 0, 20480}, {"", kBasicType, 0, 20480}});
}

// sgdisk's rows: number, first and last sector, type code.
std::vector<std::string> sgdiskRows(ScopedMachine& m, uint32_t drive, std::string* all = nullptr) {
  const std::string p = runCommand("sgdisk -p " + m->drive(drive)->image().path().string());
  if (all) *all = p;
  // A row must follow a line break and begin with three numbers, which leaves out sgdisk's
  // heading. The two unnamed fields are the size and its unit, and the last group is the
  // four-digit type code. A row is then returned as, for example, "1 2048 206847 EF00".
  const std::regex row(R"(\n\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4}))");
  std::vector<std::string> rows;
  for (std::sregex_iterator it(p.begin(), p.end(), row), end; it != end; ++it)
    rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
  return rows;
}

// Returns the scripts in the order of the runs, so the size of the result is the number of times
// the tool was started.
std::vector<std::string> toolsRun(ScopedMachine& m, const std::string& tool) {
  std::vector<std::string> scripts;
  for (const auto& r : sim::StandInJournal::runs(m->stateDir(), tool)) scripts.push_back(r.script);
  return scripts;
}

}  // namespace

// Works on a plan in memory and needs no simulated machine. Sizes go into the script in MiB and
// offsets in KiB: the partition at 117 MiB gets offset=119808, and the recovery partition behind
// its 200 GiB gets 119808 + 209715200 = 209835008.
TEST(DiskClonePrepare, CreateScriptOfTheFourPartitionPlanLineForLine) {
  sDcDriveInfo plan;
  plan.index = 1;
  plan.partitions = {planned(1, PART_EFI, 1 * MiB, 100 * MiB), planned(2, PART_MSR, 101 * MiB, 16 * MiB),
                     planned(3, PART_BASIC_DATA, 117 * MiB, 200 * GiB),
                     planned(4, PART_RECOVERY, 117 * MiB + 200 * GiB, 1 * GiB)};
  plan.partitions[0].isFat32 = 1;
  // The old content must vanish, which shows that the script is replaced and not appended to.
  std::string script = "old";
  testing::internal::CaptureStdout();
  ASSERT_EQ(GenScript_CreatePart(plan, script), StorageApi::OK);
  const std::string trace = testing::internal::GetCapturedStdout();
  // The select and delete right after "convert gpt" are there because diskpart puts a reserved
  // partition of its own on a freshly converted disk, which would be in the way of the planned
  // ones.
  const std::string expected =
      "rescan\n"
      "select disk 1\n"
      "clean\n"
      "convert gpt\n"
      "select partition 1\n"
      "delete partition override\n"
      "create partition efi size=100 offset=1024\n"
      "format fs=fat32 quick\n"
      "\n"
      "create partition msr size=16 offset=103424\n"
      "create partition primary size=204800 offset=119808\n"
      "format fs=ntfs quick\n"
      "\n"
      "create partition primary id=de94bba4-06d1-4d40-a16a-bfd50179d6ac size=1024 offset=209835008\n"
      "format fs=ntfs quick\n"
      "set id=\"de94bba4-06d1-4d40-a16a-bfd50179d6ac\"\n"
      "gpt attributes=0x8000000000000001\n"
      "\n"
      "exit\n";
  EXPECT_EQ(script, expected);
  EXPECT_EQ(trace, "Create partition script: " + expected + "\n");
}

// Uses the overload for a single partition, which yields just the create and format lines without
// the disk commands around them. The volume flag decides whether a format line follows, and the
// fat32 flag picks the file system for the basic and other kinds.
TEST(DiskClonePrepare, EachKindGetsItsCreateAndFormatLines) {
  struct Case {
    uint32_t kind;
    bool volume, fat32;
    uint64_t size;
    const char* lines;
    const char* trace;
  } cases[] = {
      {PART_BASIC_DATA, true, false, 8 * MiB, "create partition primary size=8 offset=2048\nformat fs=ntfs quick\n",
       ""},
      {PART_BASIC_DATA, true, true, 8 * MiB, "create partition primary size=8 offset=2048\nformat fs=fat32 quick\n",
       ""},
      {PART_BASIC_DATA, false, false, 8 * MiB, "create partition primary size=8 offset=2048", ""},
      {PART_EXFAT, true, false, 8 * MiB, "create partition primary size=8 offset=2048\nformat fs=exfat quick\n", ""},
      {PART_UNUSED, false, false, 8 * MiB,
       "create partition primary id=00000000-0000-0000-0000-000000000000 size=8 offset=2048", ""},
      {PART_LDM_METADATA, true, false, 8 * MiB,
       "create partition primary id=5808c8aa-7e8f-42e0-85d2-e1e90434cfb3 size=8 offset=2048\nformat fs=ntfs quick\n",
       ""},
      {PART_LDM_DATA, true, false, 8 * MiB,
       "create partition primary id=af9b60a0-1431-4f62-bc68-3311714a69ad size=8 offset=2048\nformat fs=ntfs quick\n",
       ""},
      {PART_OTHER, true, true, 8 * MiB, "create partition primary size=8 offset=2048\nformat fs=fat32 quick\n", ""},
      {PART_OTHER, true, false, 8 * MiB, "", ""},  // an unknown kind is not created
      {PART_BASIC_DATA, false, false, 1 * MiB + 1, "create partition primary size=2 offset=2048",
       "ERROR: invalid dst partition info\nERROR: odd d.psize 1048577\n"},
  };
  for (const Case& c : cases) {
    sDcPartInfo p = planned(1, c.kind, 2 * MiB, c.size);
    // Overrides what planned() chose, so a kind can also be tried without a volume.
    p.hasVolume = c.volume;
    p.isFat32 = c.fat32;
    // The script takes its size from targetSize and not from psize: 1 MiB + 1 byte with a target
    // size of 2 MiB gives size=2. The odd psize is reported on stdout, yet the call still returns
    // OK.
    if (c.size % MiB != 0) p.targetSize = 2 * MiB;
    std::string lines = "old";
    testing::internal::CaptureStdout();
    EXPECT_EQ(GenScript_CreatePart(p, lines), StorageApi::OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace) << c.kind;
    EXPECT_EQ(lines, c.lines) << c.kind << " " << c.volume << c.fat32;
  }
  // 2 MiB + 512 bytes is 2097664, or 2048.5 KiB. The offset is rounded up to 2049, so the
  // partition cannot begin before its planned start, and the odd value is reported.
  sDcPartInfo odd = planned(1, PART_MSR, 2 * MiB + 512, 16 * MiB);
  std::string lines;
  testing::internal::CaptureStdout();
  GenScript_CreatePart(odd, lines);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: odd d.start 2097664\n");
  EXPECT_EQ(lines, "create partition msr size=16 offset=2049");
}

TEST(DiskClonePrepare, DeleteScriptNamesWhatDiskpartListsAndAnEmptyTargetStartsNoDiskpart) {
  ScopedMachine m(systemDiskAndUsedTarget);
  sDcDriveInfo target;
  target.index = 1;  // the planned partitions are not looked at
  std::string script = "old";
  // Building the delete script already starts diskpart once, to list the partitions; the journal
  // check below sees exactly that run.
  ASSERT_EQ(GenScript_RemovePart(target, script), StorageApi::OK);
  EXPECT_EQ(script,
            "select disk 1\n"
            "select partition 1\ndelete partition override\n"
            "select partition 2\ndelete partition override\n"
            "select partition 3\ndelete partition override\n"
            "exit\n");
  ASSERT_EQ(toolsRun(m, "diskpart"), std::vector<std::string>{"select disk 1\nlist partition\n\n"});

  sim::StandInJournal::clear(m->stateDir());
  ASSERT_EQ(ProcUtil::ExecDiskPartScript(script, 0, nullptr), 0);
  sim::PartitionTable t;
  // The table must still be readable, so this shows that the partitions were deleted and not that
  // the table was destroyed.
  ASSERT_TRUE(sim::readPartitionTable(m->drive(1)->image().path(), t));
  EXPECT_TRUE(t.partitions.empty());

  // Now nothing is listed: the script stays empty and running it starts no diskpart.
  sim::StandInJournal::clear(m->stateDir());
  // The string still holds the delete lines from before. It must come back empty, or the same
  // deletions would be run a second time.
  ASSERT_EQ(GenScript_RemovePart(target, script), StorageApi::OK);
  EXPECT_EQ(script, "");
  EXPECT_EQ(ProcUtil::ExecDiskPartScript(script, 0, nullptr), 0);
  EXPECT_EQ(toolsRun(m, "diskpart").size(), 1u);  // the listing only

  // A disk diskpart does not know lists nothing either.
  target.index = 9;
  // An unknown disk is not reported as an error here: the call returns OK with an empty script,
  // and running that does nothing.
  ASSERT_EQ(GenScript_RemovePart(target, script), StorageApi::OK);
  EXPECT_EQ(script, "");
}

// A partition that goes between the listing and the deletion makes the delete run fail at its
// "select partition": diskpart stops there, and the clone ends with that failure.
TEST(DiskClonePrepare, APartitionGoneBeforeTheDeleteScriptRunsFailsTheRun) {
  ScopedMachine m(systemDiskAndUsedTarget);
  sDcDriveInfo target;
  target.index = 1;
  std::string script;
  ASSERT_EQ(GenScript_RemovePart(target, script), StorageApi::OK);
  const auto file = m.dir() / "gone.dp";
  // Partition 2 is removed behind the script's back. The temporary stream is closed at the end of
  // the statement, so diskpart finds the complete file.
  std::ofstream(file) << "select disk 1\nselect partition 2\ndelete partition override\n";
  ASSERT_EQ(runProgram("diskpart /s \"" + file.string() + "\"").exitCode, 0u);

  EXPECT_EQ(ProcUtil::ExecDiskPartScript(script, 0, nullptr), 8);
  sim::PartitionTable t;
  ASSERT_TRUE(sim::readPartitionTable(m->drive(1)->image().path(), t));
  // The script had already deleted partition 1 when selecting partition 2 failed, and nothing is
  // rolled back. One partition remains out of three.
  ASSERT_EQ(t.partitions.size(), 1u);
  EXPECT_EQ(t.partitions[0].number, 3u);  // not reached
}

// Goes through the whole preparation in the order the steps depend on: read the source, choose the
// ranges, plan the target, wipe, delete, create and verify. The result is checked by
// VerifyPartitions and, independently of the clone's code, by sgdisk and the simulator's own table
// reader.
TEST(DiskClonePrepare, PlanIsCreatedOnTheTargetAndVerified) {
  ScopedMachine m(systemDiskAndUsedTarget);
  sDcDriveInfo source, target;
  ASSERT_EQ(GetDriveInfo(0, source), StorageApi::OK);
  // Every partition, C: grown to 160 MiB.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  // A range is a start and a wanted size. C: is the one partition of kind PART_BASIC_DATA here,
  // since the exFAT volume has a kind of its own, so it alone grows from 128 to 160 MiB.
  for (const auto& p : source.partitions) ranges.push_back({p.start, p.ptype == PART_BASIC_DATA ? 160 * MiB : p.psize});
  ASSERT_EQ(FilterPartition(ranges, source), StorageApi::OK);
  // The plan closes up behind the larger C:, so the partitions after it move by 32 MiB: the exFAT
  // partition goes from sector 501760 to 501760 + 65536 = 567296.
  ASSERT_EQ(GenDestRange(source, 1, target), StorageApi::OK);

  ASSERT_EQ(RemovePartTable(1), StorageApi::OK);
  std::string script;
  ASSERT_EQ(GenScript_RemovePart(target, script), StorageApi::OK);
  // If the wipe has left nothing to list, the script is empty, and running an empty script also
  // returns 0, so the sequence needs no special case.
  ASSERT_EQ(ProcUtil::ExecDiskPartScript(script, 0, nullptr), 0);
  ASSERT_EQ(GenScript_CreatePart(target, script), StorageApi::OK);
  ASSERT_EQ(ProcUtil::ExecDiskPartScript(script, 4, nullptr), 0);

  testing::internal::CaptureStdout();
  const auto verified = VerifyPartitions(1, target);
  const std::string trace = testing::internal::GetCapturedStdout();
  EXPECT_EQ(verified, StorageApi::OK);
  EXPECT_EQ(trace,
            "VerifyPartition 0: OK\nVerifyPartition 1: OK\nVerifyPartition 2: OK\nVerifyPartition 3: OK\n"
            "VerifyPartition 4: OK\n");

  std::string all;
  // The last sector is inclusive: C: starts at 239616, takes 160 MiB or 327680 sectors, and so
  // ends at 567295.
  const std::vector<std::string> expected = {
      "1 2048 206847 EF00",    // EFI, 100 MiB at 1 MiB
      "2 206848 239615 0C01",  // reserved, 16 MiB
      "3 239616 567295 0700",  // C:, 160 MiB
      "4 567296 698367 0700",  // exFAT, 64 MiB
      "5 698368 763903 2700",  // recovery, 32 MiB
  };
  EXPECT_EQ(sgdiskRows(m, 1, &all), expected) << all;
  sim::PartitionTable t;
  ASSERT_TRUE(sim::readPartitionTable(m->drive(1)->image().path(), t));
  ASSERT_EQ(t.partitions.size(), 5u);
  // This is the value from the script's "gpt attributes" line, so it shows that the line took
  // effect on the recovery partition.
  EXPECT_EQ(t.partitions[4].gptAttributes, 0x8000000000000001ull);

  // The same disk against plans that differ from it.
  struct Case {
    const char* name;
    std::function<void(sDcDriveInfo&)> change;
    uint32_t disk;
    // The trace tells the cases apart, since they share one return code. Disk number and partition
    // count are compared before the partitions. The check then stops at the first partition that
    // differs, but names each differing field in it, as with 16777216 against 16777216 + 1048576 =
    // 17825792.
    const char* trace;
  } cases[] = {
      {"C: planned as exFAT", [](sDcDriveInfo& p) { p.partitions[2].ptype = PART_EXFAT; }, 1,
       "VerifyPartition 0: OK\nVerifyPartition 1: OK\nVerifyPartition 2: Invalid ptype val: 1 exp: 8\n"
       "Verify partition failed\n"},
      {"two fields of one partition",
       [](sDcDriveInfo& p) {
         p.partitions[1].pidx = 7;
         p.partitions[1].psize += MiB;
       },
       1,
       "VerifyPartition 0: OK\nVerifyPartition 1: Invalid pidx val: 2 exp: 7\n"
       "Invalid psize val: 16777216 exp: 17825792\nVerify partition failed\n"},
      {"a moved start", [](sDcDriveInfo& p) { p.partitions[4].start -= MiB; }, 1,
       "VerifyPartition 0: OK\nVerifyPartition 1: OK\nVerifyPartition 2: OK\nVerifyPartition 3: OK\n"
       "VerifyPartition 4: Invalid start val: 357564416 exp: 356515840\nVerify partition failed\n"},
      {"one partition more", [](sDcDriveInfo& p) { p.partitions.push_back(p.partitions.back()); }, 1,
       "drvcnt mismatched\nVerify partition failed\n"},
      {"another disk's plan", [](sDcDriveInfo& p) { p.index = 0; }, 1, "drvidx mismatched\nVerify partition failed\n"},
      {"a disk that is not there", [](sDcDriveInfo& p) { p.index = 6; }, 6,
       "Cannot get driveinfo\nVerify partition failed\n"},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy of the verified plan, so the differences do not add up from
    // one case to the next.
    sDcDriveInfo plan = target;
    c.change(plan);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VerifyPartitions(c.disk, plan), static_cast<StorageApi::eRetCode>(10)) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace) << c.name;
  }
}

TEST(DiskClonePrepare, WipeZeroesBothEndsOnlyAndLeavesNoTableForSgdisk) {
  ScopedMachine m(systemDiskAndUsedTarget);
  const auto image = m->drive(1)->image().path();
  // Must match the size given to drive 1 in the machine's description, because the offsets at the
  // far end are computed from it.
  const uint64_t size = 512 * MiB;
  ASSERT_EQ(sgdiskRows(m, 1).size(), 3u);
  // Markers right beside the two wiped ends.
  HANDLE h = CreateFileA(physicalDrivePath(1).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const std::string marker(512, 'Q');
  // Each marker is one sector that touches a wiped range of 4096 bytes: one starts directly after
  // the first range, the other ends directly before the last, at 536870912 - 4608 = 536866304. A
  // wipe that is one sector too long would destroy it.
  for (const uint64_t at : {uint64_t{4096}, size - 4096 - 512}) {
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(at);
    DWORD n = 0;
    ASSERT_TRUE(SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(h, marker.data(), 512, &n, nullptr));
  }
  CloseHandle(h);

  ASSERT_EQ(RemovePartTable(1), StorageApi::OK);
  std::ifstream in(image, std::ios::binary);
  auto bytesAt = [&](uint64_t at, size_t n) {
    std::string s(n, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  };
  // The wipe must reach both ends because GPT keeps its main header near the start of the disk and
  // a backup in the last sector. With one of them left, a tool could still rebuild the table.
  EXPECT_EQ(bytesAt(0, 4096), std::string(4096, '\0'));
  EXPECT_EQ(bytesAt(size - 4096, 4096), std::string(4096, '\0'));
  EXPECT_EQ(bytesAt(4096, 512), marker);
  EXPECT_EQ(bytesAt(size - 4096 - 512, 512), marker);
  std::string all;
  EXPECT_TRUE(sgdiskRows(m, 1, &all).empty()) << all;
  // sgdisk prints this when it finds no usable table and begins with an empty one in memory. An
  // empty row list alone would not distinguish that from a valid table without partitions.
  EXPECT_NE(all.find("Creating new GPT entries"), std::string::npos) << all;

  // A drive that is not there, and seeks that fail at either end.
  EXPECT_EQ(RemovePartTable(5), static_cast<StorageApi::eRetCode>(4));
  // The first round fails at the seek to the start, the second at the seek to the last 4096 bytes,
  // after the start has been dealt with. Both must give the same code.
  for (const uint64_t at : {uint64_t{0}, size - 4096}) {
    sim::Fault seek;
    seek.kind = sim::Fault::Kind::SeekFail;
    seek.offset = at;
    seek.length = 1;
    // The fault is used up by one seek, so the first round's fault does not disturb the second.
    seek.remaining = 1;
    m->drive(1)->faults().add(seek);
    EXPECT_EQ(RemovePartTable(1), static_cast<StorageApi::eRetCode>(5)) << at;
  }
}

TEST(DiskClonePrepare, WholeDiskScriptsAndTheListingParser) {
  ScopedMachine m(systemDiskAndUsedTarget);
  sim::StandInJournal::clear(m->stateDir());
  EXPECT_TRUE(automountTurn(false));
  EXPECT_TRUE(automountTurn(true));
  EXPECT_EQ(onlineDisk(1), 0xFFFFFFFFu);  // already online: diskpart refuses
  EXPECT_EQ(onlineDisk(7), 0xFFFFFFFFu);
  // The journal also holds the two runs that diskpart refused, so the scripts can be checked even
  // where the call reported a failure.
  const std::vector<std::string> scripts = {"automount disable\n\n", "automount enable\n\n",
                                            "select disk 1\nonline disk\n\n", "select disk 7\nonline disk\n\n"};
  EXPECT_EQ(toolsRun(m, "diskpart"), scripts);
  // The fault hits the next diskpart run alone: automountTurn turns the failed exit into false,
  // and the run after it returns 0 again.
  sim::addStandInFault(m->stateDir(), {"diskpart", sim::StandInFault::Kind::ExitCode, 4, 2, 1});
  EXPECT_FALSE(automountTurn(true));
  EXPECT_EQ(ProcUtil::ExecDiskPartScript(GenScript_ClearReadOnly(1), 0, nullptr), 0);
  EXPECT_EQ(toolsRun(m, "diskpart").back(), "rescan\nselect disk 1\nattributes disk clear readonly \n\n");

  struct Case {
    const char* output;
    std::vector<uint32_t> numbers;
  } cases[] = {
      {"\n  Partition ###  Type              Size     Offset\n  -------------  ----------------  -------  -------\n"
       "  Partition 1    System             100 MB  1024 KB\n* Partition 2    Reserved            16 MB   101 MB\n"
       "  Partition 12   Primary            128 MB   117 MB\n",
       {1, 2, 12}},
      {"\nThere are no partitions on this disk to show.\n", {}},
      {"  Partition 0    x\n  Partition 3", {}},  // 0 is no partition; the last has no blank after it
      {"Partition 4 is now the selected partition.\n  Partition 5    Primary", {4, 5}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> numbers;
    // The parser looks for "Partition", a number and a blank behind it. The heading fails on
    // "###", the star before a selected partition does no harm, and 12 is read as one number. A
    // sentence such as "Partition 4 is now the selected partition." matches as well, so the caller
    // should pass in the output of a listing.
    listPartitionNumbers(c.output, numbers);
    EXPECT_EQ(numbers, c.numbers) << c.output;
  }
}
