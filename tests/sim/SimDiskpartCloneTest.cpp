// The diskpart commands a disk clone writes: a target cleaned, converted and partitioned as
// planned, its volumes formatted by the real formatters and given letters, and each command's
// refusals where diskpart refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/CommandFaults.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/Volume.h"

using testsupport::runCommand;
using testsupport::runProgram;
using testsupport::ScopedMachine;

namespace {

// Upper case is the form the table reader returns: the clone script gives the recovery type in
// lower case, and the test still compares what was read with this spelling.
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

// Drive 0: the system disk (C: on partition 1). Drive 1: an empty 512 MiB target.
ScopedMachine systemAndTarget() {
  // Only drive 0 gets a layout. Drive 1 starts without a partition table, so scripts that
  // partition it run "convert gpt" first.
  return ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), 96ull << 20));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), 512ull << 20));
    b.withLayout(0, {{"Basic data partition", kBasic, 2048, 0}});
    sim::VolumeSpec c;
    c.partitions = {{0, 1}};
    c.fileSystem = "NTFS";
    c.mountPoints = {"C:\\"};
    b.withVolume(c);
  });
}

// Runs the text in a diskpart process of its own, so no disk or partition selection carries over
// from one call to the next and each script has to select again. The temporary stream is destroyed
// at the end of its statement, which flushes and closes the file before diskpart opens it.
testsupport::ProgramResult script(ScopedMachine& m, const std::string& text) {
  const auto file = m.dir() / "script.dp";
  std::ofstream(file) << text;
  return runProgram("diskpart /s \"" + file.string() + "\"");
}

// Parses the drive's image file directly, so what a test learns here does not depend on diskpart's
// own listing.
sim::PartitionTable tableOf(ScopedMachine& m, uint32_t drive) {
  sim::PartitionTable t;
  sim::readPartitionTable(m->drive(drive)->image().path(), t);
  return t;
}

// Keeps the table's order, so comparing the result with a list checks the order of the entries as
// well as their numbers.
std::vector<uint32_t> numbers(const sim::PartitionTable& t) {
  std::vector<uint32_t> out;
  for (const auto& p : t.partitions) out.push_back(p.number);
  return out;
}

// The script the clone engine writes for a target of EFI, reserved, NTFS, exFAT and recovery.
const char* const kCloneScript =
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
    "create partition primary size=128 offset=119808\n"
    "format fs=ntfs quick\n"
    "\n"
    "create partition primary size=64 offset=250880\n"
    "format fs=exfat quick\n"
    "\n"
    "create partition primary id=de94bba4-06d1-4d40-a16a-bfd50179d6ac size=32 offset=316416\n"
    "format fs=ntfs quick\n"
    "set id=\"de94bba4-06d1-4d40-a16a-bfd50179d6ac\"\n"
    "gpt attributes=0x8000000000000001\n"
    "\n"
    "exit\n";

}  // namespace

// The script deletes partition 1 right after "convert gpt" because the conversion itself makes a
// protected partition there. Without that step the planned partitions would not get numbers 1 to
// 5, and the first offset would already be taken.
TEST(SimDiskpart, TheCloneScriptMakesAGptAndVolumesThatTheHostToolsAccept) {
  auto m = systemAndTarget();
  auto r = script(m, kCloneScript);
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("DiskPart successfully converted the selected disk to GPT format."), std::string::npos);

  // sgdisk reads the table back as planned: numbers, starts (sectors), ends, type codes.
  const std::string p = runCommand("sgdisk -p " + m->drive(1)->image().path().string());
  // Captures number, first sector, last sector and type code. The two \S+ between them skip the
  // size and its unit, which sgdisk prints as two words. The table's heading does not match
  // because a row must begin with digits.
  const std::regex row(R"(\n\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4}))");
  std::vector<std::string> rows;
  // The iterator refers to both the text and the expression, so both are named variables that
  // outlive the loop.
  for (std::sregex_iterator it(p.begin(), p.end(), row), end; it != end; ++it)
    rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
  // Script offsets are in KiB and sizes in MiB, while rows count 512-byte sectors with an
  // inclusive end. For the NTFS partition, offset 119808 * 2 = 239616, size 128 * 2048 = 262144,
  // and the end is 239616 + 262144 - 1 = 501759.
  const std::vector<std::string> expected = {
      "1 2048 206847 EF00",    // EFI, 100 MiB at 1 MiB
      "2 206848 239615 0C01",  // reserved, 16 MiB
      "3 239616 501759 0700",  // NTFS, 128 MiB
      "4 501760 632831 0700",  // exFAT, 64 MiB
      "5 632832 698367 2700",  // recovery, 32 MiB
  };
  EXPECT_EQ(rows, expected) << p;
  const auto t = tableOf(m, 1);
  ASSERT_EQ(t.partitions.size(), 5u);
  EXPECT_EQ(t.partitions[4].typeGuid, kRecovery);
  // The value has its highest and its lowest bit set, so a cut to 32 bits anywhere between script
  // and table would show here.
  EXPECT_EQ(t.partitions[4].gptAttributes, 0x8000000000000001ull);

  // Letters for the new volumes, then the host checkers on each.
  r = script(m,
             "select disk 1\nselect partition 1\nassign letter=S\nselect partition 3\nassign letter=T\n"
             "select partition 4\nassign\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  // S and T are asked for by name. The bare "assign" picks for itself, and with C: held by the
  // system volume it arrives at D.
  const auto s = sim::findVolumeByLetter(*m, 'S'), tv = sim::findVolumeByLetter(*m, 'T'),
             x = sim::findVolumeByLetter(*m, 'D');  // the first free letter
  // Stops the test here because all three results are dereferenced below.
  ASSERT_TRUE(s && tv && x);
  // Starts as a failure value, so a zero seen below must have come from the checker. Each volume
  // is extracted to its own file, and both fsck tools run with -n, which checks without repairing;
  // a damaged volume is reported, not mended.
  int status = -1;
  const auto ntfs = testsupport::extractVolume(*m, *tv, m.dir() / "t.img");
  runCommand("ntfsinfo -m " + ntfs.string(), &status);
  EXPECT_EQ(status, 0);
  const auto fat = testsupport::extractVolume(*m, *s, m.dir() / "s.img");
  runCommand("fsck.fat -n " + fat.string(), &status);
  EXPECT_EQ(status, 0);
  const auto exfat = testsupport::extractVolume(*m, *x, m.dir() / "x.img");
  runCommand("fsck.exfat -n " + exfat.string(), &status);
  EXPECT_EQ(status, 0);
  char fs[16] = {};
  // The letter was given by a diskpart process, so this also shows that the test's own process
  // sees the new volume through the Windows call.
  ASSERT_TRUE(GetVolumeInformationA("D:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs));
  EXPECT_STREQ(fs, "exFAT");
}

TEST(SimDiskpart, PartitionNumbersTakeTheLowestFreeSlotAndAgreeWithTheListing) {
  auto m = systemAndTarget();
  auto r = script(m,
                  "select disk 1\nconvert gpt\nselect partition 1\ndelete partition override\n"
                  "create partition primary size=32\ncreate partition primary size=32\n"
                  "create partition primary size=32\nselect partition 2\ndelete partition\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  // The conversion's own partition was deleted first, so the three new ones took 1, 2 and 3.
  // Deleting 2 leaves a gap, and 3 is not renumbered.
  EXPECT_EQ(numbers(tableOf(m, 1)), (std::vector<uint32_t>{1, 3}));
  // Made again in its place, it keeps its number; the listing names it so.
  r = script(m, "select disk 1\ncreate partition primary size=32\nlist partition\nselect partition 2\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  const auto t = tableOf(m, 1);
  ASSERT_EQ(numbers(t), (std::vector<uint32_t>{1, 2, 3}));
  // Index 1 is partition 2. It starts 32 MiB after partition 1, at 2048 sectors per MiB, so it
  // filled the gap instead of going behind partition 3.
  EXPECT_EQ(t.partitions[1].startSector, t.partitions[0].startSector + 32 * 2048);
  // The asterisk marks the selected partition. The listing runs before "select partition 2", so it
  // is the create command that selected it. The offset of 33 MB is the first partition's 1 MB plus
  // its 32 MB.
  EXPECT_NE(r.output.find("* Partition 2    Primary             32 MB    33 MB"), std::string::npos) << r.output;
}

// Each command fails where diskpart fails, with its exit code; the lines run after the
// disk's setup in a script of their own.
TEST(SimDiskpart, CommandsFailWhereDiskpartFails) {
  struct Case {
    const char* lines;
    uint32_t exitCode;
    const char* text;
  };
  // The cases rely on the setup in the loop below: partition 1 is the protected one from the
  // conversion and has no volume, and partition 2 is 48 MiB of NTFS at 17 MiB without a letter.
  // Hence "remove" finds nothing to remove, offset=1024 falls on space already taken, and
  // size=9999 exceeds the 512 MiB drive.
  const Case cases[] = {
      {"select disk 1\ndelete partition\n", 5, "There is no partition selected."},
      {"select disk 1\nselect partition 9\n", 2, "The partition you specified is not valid."},
      {"select disk 1\nonline disk\n", 4, "This disk is already online."},
      {"select disk 1\nselect partition 1\ndelete partition\n", 4,
       "Cannot delete a protected partition without the force protected parameter set."},
      {"select disk 1\nconvert gpt\n", 4, "The specified disk is not convertible."},
      {"select disk 1\ncreate partition primary size=9999\n", 4, "There is not enough usable space"},
      {"select disk 1\ncreate partition primary offset=1024 size=8\n", 4, "There is not enough usable space"},
      {"select disk 1\nselect partition 2\nassign letter=c\n", 4,
       "The specified drive letter is not free to be assigned."},
      {"select disk 1\nselect partition 1\nformat fs=ntfs quick\n", 5, "There is no volume selected."},
      {"select disk 1\nselect partition 2\nformat fs=hpfs quick\n", 5, "The arguments specified for this command"},
      {"select disk 1\nselect partition 2\nremove\n", 4, "The drive letter or mount point is not valid."},
      {"select disk 1\nselect partition 2\nset id=nonsense\n", 2, "The specified type is not in the correct format."},
      {"select disk 0\nclean\n", 4, "Clean is not allowed on the disk containing the current boot"},
      {"select volume c\nformat fs=ntfs quick\n", 4, "boot, system, pagefile"},
      {"select disk 0\nselect partition 1\ndelete partition override\n", 4, "boot, system, pagefile"},
      {"list partition\n", 5, "There is no disk selected to list partitions."},
      {"select disk 1\nselect partition 2\nformat fs=fat32 quick\nextend filesystem\n", 4,
       "The volume cannot be extended because the file system does not support it."},
  };
  // Each case gets a fresh machine, since some change the disk before they fail: the last one
  // formats partition 2 as FAT32 before its "extend filesystem" is refused.
  for (const auto& c : cases) {
    auto m = systemAndTarget();
    ASSERT_EQ(script(m,
                     "select disk 1\nconvert gpt\ncreate partition primary size=48 offset=17408\n"
                     "format fs=ntfs quick\n")
                  .exitCode,
              0u);
    // A separate run starts with nothing selected, which the "list partition" case needs, and its
    // exit code can only come from the case's own lines.
    const auto r = script(m, c.lines);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.lines << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.lines << r.output;
  }
}

// Faults are registered under the machine's state directory, where the separate diskpart process
// finds them. Each is registered with a count of 1, so the first matching command uses it up and
// the same script run again takes effect.
TEST(SimDiskpart, InjectedCommandFaultsFailOneCommandOrLeaveItWithoutEffect) {
  auto m = systemAndTarget();
  ASSERT_EQ(script(m, "select disk 1\nconvert gpt\ncreate partition primary size=48\nformat fs=ntfs quick\n").exitCode,
            0u);
  // "assign" reports success, yet the letter stays free.
  sim::addCommandFault(m->stateDir(), {"diskpart", "assign", sim::CommandFault::Kind::NoEffect, 1});
  auto r = script(m, "select disk 1\nselect partition 2\nassign letter=K\n");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("DiskPart successfully assigned the drive letter or mount point."), std::string::npos);
  EXPECT_FALSE(sim::findVolumeByLetter(*m, 'K'));
  r = script(m, "select disk 1\nselect partition 2\nassign letter=K\n");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_TRUE(sim::findVolumeByLetter(*m, 'K'));

  // One failing command ends the script there; the next run succeeds again.
  sim::addCommandFault(m->stateDir(), {"diskpart", "create partition", sim::CommandFault::Kind::Fail, 1});
  r = script(m, "select disk 1\ncreate partition primary size=16\n");
  EXPECT_EQ(r.exitCode, 4u) << r.output;
  // The two are the conversion's own partition and the 48 MiB one from the setup; the failed
  // command added nothing.
  EXPECT_EQ(tableOf(m, 1).partitions.size(), 2u);
  EXPECT_EQ(script(m, "select disk 1\ncreate partition primary size=16\n").exitCode, 0u);
  EXPECT_EQ(tableOf(m, 1).partitions.size(), 3u);
}

TEST(SimDiskpart, DiskStatesAndAutomountReachTheProgramAndTheRegistry) {
  auto m = systemAndTarget();
  // Opened before the scripts run and kept open throughout, so the checks show that changes made
  // by another process reach an existing handle.
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Asks the drive anew on each call. The structure starts zeroed, and a failed request is
  // reported by the expectation inside, so a result of 0 cannot quietly pass for cleared
  // attributes.
  auto attributes = [h] {
    GET_DISK_ATTRIBUTES a{};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a, &n, nullptr));
    return a.Attributes;
  };
  std::vector<char> sector(512, 'x');
  DWORD n = 0;
  // Made read-only and offline by diskpart in another process: this process sees both.
  ASSERT_EQ(script(m, "select disk 1\nattributes disk set readonly\noffline disk\n").exitCode, 0u);
  EXPECT_EQ(attributes(), DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY);
  // The disk is both offline and read-only at this point, and the write must report the write
  // protection. The error is read straight after the call, before another call can replace it.
  EXPECT_FALSE(WriteFile(h, sector.data(), 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  // The clone's line, with its trailing blank.
  const auto r = script(m, "rescan\nselect disk 1\nattributes disk clear readonly \nonline disk\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("Disk attributes cleared successfully."), std::string::npos);
  EXPECT_EQ(attributes(), 0u);
  EXPECT_TRUE(WriteFile(h, sector.data(), 512, &n, nullptr));
  CloseHandle(h);

  // Disabling comes first so that enabling has a 1 to turn back into 0.
  for (const char* state : {"disable", "enable"}) {
    ASSERT_EQ(script(m, std::string("automount ") + state + "\n").exitCode, 0u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // 7 is neither of the expected results, so a query that left the variable untouched would fail
    // the comparison.
    DWORD value = 7, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, "NoAutoMount", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, std::string(state) == "disable" ? 1u : 0u);
    RegCloseKey(key);
  }
}

TEST(SimDiskpart, ExtendFilesystemGrowsACopiedNtfsVolumeToItsPartition) {
  auto m = systemAndTarget();
  // A 48 MiB NTFS volume copied into the start of a 96 MiB partition, as the cluster copy leaves it.
  ASSERT_EQ(script(m,
                   "select disk 1\nconvert gpt\ncreate partition primary size=48 offset=17408\n"
                   "format fs=ntfs quick label=Copied\n")
                .exitCode,
            0u);
  std::vector<char> volume(48 << 20);
  // Reads or writes the bytes at 17 MiB of the target disk.
  auto raw = [&volume](bool write) {
    // Opens and closes the disk on each call, so this process holds no handle to it while diskpart
    // repartitions it between the read and the write.
    HANDLE h =
        CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at{};
    // The same place as offset=17408 in the scripts: 17408 KiB is 17 MiB.
    at.QuadPart = 17 << 20;
    DWORD n = 0;
    EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(write ? WriteFile(h, volume.data(), static_cast<DWORD>(volume.size()), &n, nullptr)
                      : ReadFile(h, volume.data(), static_cast<DWORD>(volume.size()), &n, nullptr));
    CloseHandle(h);
  };
  // The volume has to be saved before its partition is deleted. It goes back only after the larger
  // partition exists at the same offset, which leaves a 48 MiB file system inside 96 MiB.
  raw(false);
  ASSERT_EQ(script(m,
                   "select disk 1\nselect partition 2\ndelete partition\ncreate partition primary size=96 "
                   "offset=17408\n")
                .exitCode,
            0u);
  raw(true);
  // The new partition is number 2 again, the lowest free number beside the conversion's own
  // partition. Selecting it also selects the copied volume, which "extend filesystem" works on.
  const auto r = script(m, "select disk 1\nselect partition 2\nassign letter=X\nextend filesystem\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  ULARGE_INTEGER total{};
  ASSERT_TRUE(GetDiskFreeSpaceExA("X:\\", nullptr, &total, nullptr));
  // The unextended volume could report at most 48 MiB. The bound stays a little under 96 MiB, so
  // the total need not match the partition's size exactly.
  EXPECT_GT(total.QuadPart, 90ull << 20);
  const auto v = sim::findVolumeByLetter(*m, 'X');
  ASSERT_TRUE(v);
  int status = -1;
  // Growing the reported size is not enough: the host's NTFS tool must still be able to read the
  // extended volume.
  const auto img = testsupport::extractVolume(*m, *v, m.dir() / "x.img");
  const auto info = runCommand("ntfsinfo -m " + img.string(), &status);
  EXPECT_EQ(status, 0) << info;
}
