// The boot repair of a cloned disk on the simulated machine (the copy's hive, its EFI system
// partition, bcdboot and bcdedit, the temporary letter), and the reading of bcdedit's enumeration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "cmn/DiskCloneBoot.h"
#include "cmn/DiskCloneLayout.h"
#include "sim/Bcd.h"
#include "sim/CommandFaults.h"
#include "sim/Hive.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"

namespace {

using DiskCloneUtil::BcdElements;
using testsupport::ScopedMachine;

// Both drives and both layouts use this 2 GiB size. The layout counts in sectors, so kBytes / 512
// gives 4194304 sectors of 512 bytes; a layout built from another number would no longer match its
// drive.
constexpr uint64_t kBytes = 2048ull << 20;

// Drive 0: the running Windows (C:). Drive 1: its copy as the partition copy leaves it: the EFI
// system partition without a letter, the Windows partition at W:, the recovery partition.
void copiedDisk(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
  b.withLayout(0, sim::presets::windowsGptLayout(kBytes / 512));
  for (auto& v : sim::presets::windowsVolumes(0)) b.withVolume(std::move(v));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(1), kBytes));
  b.withLayout(1, sim::presets::windowsGptLayout(kBytes / 512));
  // The index here is that of a volume, not of a partition: copy[1] becomes W:, which checkRepair
  // finds as partitions[2] out of four. The list has to be changed before the volumes are moved
  // into the machine.
  auto copy = sim::presets::windowsVolumes(1);
  // Without a mount point the copy's EFI partition starts with no letter, so the repair has to
  // assign one itself, and checkRepair expects it to be gone again at the end.
  copy[0].mountPoints.clear();
  copy[1].mountPoints = {"W:\\"};
  for (auto& v : copy) b.withVolume(std::move(v));
}

// Finds a volume by the drive and the exact byte offset of its first extent. The copy's EFI
// partition has no letter, so a search by letter could not find it. Volumes without extents are
// passed over, and no match gives nullopt.
std::optional<sim::Volume> volumeAt(sim::Machine& m, uint32_t drive, uint64_t offset) {
  for (const auto& v : sim::listVolumes(m))
    if (!v.extents.empty() && v.extents[0].drive == drive && v.extents[0].offset == offset) return v;
  return std::nullopt;
}

std::string hivexsh(const std::filesystem::path& hive, const std::string& script) {
  const auto file = hive.string() + ".hivexsh";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before hivexsh opens it.
  std::ofstream(file) << script;
  return testsupport::runCommand("hivexsh -f " + file + " " + hive.string());
}

// The copy's SYSTEM hive as the image of W: holds it.
std::filesystem::path copiedHive(ScopedMachine& m) {
  // Goes to the bytes of the volume rather than through the registry calls, so the tests see what
  // reached the copy's disk and not what a loaded hive still holds in memory. An empty path comes
  // back when W: is missing.
  const auto v = sim::findVolumeByLetter(*m, 'W');
  if (!v) return {};
  const auto ntfs = testsupport::extractVolume(*m, *v, m.dir() / "copy.ntfs");
  const auto hive = m.dir() / "SYSTEM.image";
  testsupport::runCommand("ntfscat " + ntfs.string() + " /Windows/System32/config/SYSTEM > " + hive.string());
  return hive;
}

// "bcdedit /enum" of a store as Windows prints it: CRLF line ends, names padded to 24 columns.
const char kEnumeration[] =
    "\r\n"
    "Windows Boot Manager\r\n"
    "--------------------\r\n"
    "identifier              {bootmgr}\r\n"
    "device                  partition=\\Device\\HarddiskVolume1\r\n"
    "path                    \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n"
    "description             Windows Boot Manager\r\n"
    "locale                  en-US\r\n"
    "default                 {default}\r\n"
    "displayorder            {default}\r\n"
    "timeout                 30\r\n"
    "\r\n"
    "Windows Boot Loader\r\n"
    "-------------------\r\n"
    "identifier              {default}\r\n"
    "device                  partition=E:\r\n"
    "path                    \\Windows\\system32\\winload.efi\r\n"
    "description             Windows 10\r\n"
    "osdevice                partition=E:\r\n"
    "systemroot              \\Windows\r\n";

}  // namespace

// Blanks inside the text must survive: "\va  b\f" loses its outer characters and stays "a  b".
// Text made only of blanks becomes empty, as does empty input.
TEST(TrimWhitespace, DropsEveryKindOfBlankAtBothEndsOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"value", "value"},
      {"  partition=E:\r", "partition=E:"},
      {"\va  b\f", "a  b"},
      {"\t{default}\n", "{default}"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskCloneUtil::TrimWhitespace(c.in), c.out) << '"' << c.in << '"';
}

// The name ends where the first two blanks in a row begin, and the rest is trimmed to become the
// value. In "description  Windows  10" the second pair therefore stays in the value. Headings such
// as "Windows Boot Loader" have only single blanks and store nothing, which keeps them out of the
// map.
TEST(ParseBcdLine, StoresNameAndValueSplitAtTheFirstDoubleBlank) {
  const struct {
    const char* line;
    BcdElements stored;
  } cases[] = {
      {"device                  partition=E:", {{"device", "partition=E:"}}},
      {"device                  partition=E:\r", {{"device", "partition=E:"}}},
      {"description  Windows  10", {{"description", "Windows  10"}}},
      {"device partition=E:", {}},                 // one blank: no element
      {"  leading text", {{"", "leading text"}}},  // the whole trimmed text under an empty key
      {"Windows Boot Loader", {}},
      {"-------------------", {}},
      {"x", {}},
      {"", {}},
      {"  ", {{"", ""}}},
  };
  // Each line gets a fresh map, so a row that expects nothing stored cannot pass or fail because
  // of an element left by an earlier row.
  for (const auto& c : cases) {
    BcdElements elements;
    DiskCloneUtil::ParseBcdLine(elements, c.line);
    EXPECT_EQ(elements, c.stored) << '"' << c.line << '"';
  }
  // A later value of a name replaces the earlier one.
  BcdElements elements;
  DiskCloneUtil::ParseBcdLine(elements, "device  partition=C:");
  DiskCloneUtil::ParseBcdLine(elements, "device  partition=E:");
  EXPECT_EQ(elements, (BcdElements{{"device", "partition=E:"}}));
}

// Only the description line leaves the manager's map. The lines after it (locale, default,
// displayorder, timeout) still land with the manager, so that line does not start the loader
// section.
TEST(ParseBcdEnum, SplitsTheBootManagerFromTheBootLoaders) {
  BcdElements manager, loader;
  std::istringstream text(kEnumeration);
  DiskCloneUtil::ParseBcdEnum(manager, loader, text);
  EXPECT_EQ(manager, (BcdElements{{"identifier", "{bootmgr}"},
                                  {"device", "partition=\\Device\\HarddiskVolume1"},
                                  {"path", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"},
                                  {"locale", "en-US"},
                                  {"default", "{default}"},
                                  {"displayorder", "{default}"},
                                  {"timeout", "30"}}));
  // The manager's description names "Windows Boot Manager" and so goes with the loaders, where
  // the loader's own description replaces it.
  EXPECT_EQ(loader, (BcdElements{{"identifier", "{default}"},
                                 {"device", "partition=E:"},
                                 {"path", "\\Windows\\system32\\winload.efi"},
                                 {"description", "Windows 10"},
                                 {"osdevice", "partition=E:"},
                                 {"systemroot", "\\Windows"}}));
}

// The shared map can mix entries. Here the second loader gives a device but no osdevice, so the
// map ends with device F: from the second loader and osdevice E: from the first. The manager's
// device, parsed before both, is not touched by either.
TEST(ParseBcdEnum, SeveralLoadersShareOneMapAndTheLastValueWins) {
  const std::string text = std::string(kEnumeration) +
                           "\r\nWindows Boot Loader\r\n-------------------\r\n"
                           "identifier              {6f1c8e2a-0000-4000-8000-000000000001}\r\n"
                           "device                  partition=F:\r\n";
  BcdElements manager, loader;
  std::istringstream in(text);
  DiskCloneUtil::ParseBcdEnum(manager, loader, in);
  EXPECT_EQ(loader.at("device"), "partition=F:");
  EXPECT_EQ(loader.at("identifier"), "{6f1c8e2a-0000-4000-8000-000000000001}");
  EXPECT_EQ(loader.at("osdevice"), "partition=E:");
  EXPECT_EQ(manager.at("device"), "partition=\\Device\\HarddiskVolume1");

  // Without a loader section everything stays with the manager.
  BcdElements onlyManager, noLoader;
  // This text has bare LF line ends, unlike kEnumeration with its CRLF, and only two blanks after
  // the name, the fewest that still make an element.
  std::istringstream managerOnly("Windows Boot Manager\n--------------------\nidentifier  {bootmgr}\n");
  DiskCloneUtil::ParseBcdEnum(onlyManager, noLoader, managerOnly);
  EXPECT_EQ(onlyManager, (BcdElements{{"identifier", "{bootmgr}"}}));
  EXPECT_TRUE(noLoader.empty());
}

namespace {

// One run of the repair and the traces it has to leave. The flags are independent of the result,
// because a repair that fails late has already changed the hive or formatted the partition.
struct RepairCase {
  const char* name;
  // Runs after the drive information has been read and checked. It can plant a fault in the
  // machine, or change what the repair is told about the disk while the disk itself stays the
  // same.
  std::function<void(ScopedMachine&, DiskCloneUtil::sDcDriveInfo&)> setUp;
  StorageApi::eRetCode result;
  // Covers two edits together: the stornvme start value goes from 3 to 0, and the DosDevices names
  // leave MountedDevices. False means that neither happened.
  bool hiveEdited;
  bool efiFormatted;
  // True also when bcdboot ran and failed, so it can be set while storeNamesCopy is not.
  bool bcdbootRan;
  bool storeNamesCopy;  // the EFI partition's store boots the copy
  bool foundLine;       // the Windows partition was found by its tree
};

// Builds a new machine for every case, so faults and disk changes do not carry over. A failed
// ASSERT returns from this function only, and the caller's loop goes on with the next case.
void checkRepair(const RepairCase& c) {
  SCOPED_TRACE(c.name);
  ScopedMachine m(copiedDisk);
  DiskCloneUtil::sDcDriveInfo target;
  // The checks below fix the indexes the rest relies on: partition 0 is the EFI partition and
  // partition 2 is W:. The setUp functions use the same indexes.
  ASSERT_EQ(DiskCloneUtil::GetDriveInfo(1, target), StorageApi::OK);
  ASSERT_EQ(target.partitions.size(), 4u);
  ASSERT_EQ(target.partitions[0].ptype, DiskCloneUtil::PART_EFI);
  ASSERT_EQ(target.partitions[2].letter, 'W');
  // Looked up before setUp, which may erase this partition from the target. The extents are used
  // again after the repair and still point at the same place on the disk, whichever file system is
  // there by then.
  const auto efi = volumeAt(*m, 1, target.partitions[0].start);
  ASSERT_TRUE(efi);
  // A file only the old file system holds: a format drops it.
  std::string error;
  const auto marker = m.dir() / "marker";
  std::ofstream(marker) << "old";
  ASSERT_TRUE(sim::copyFileToVolume(sim::imageExtents(*m, *efi), "marker.txt", marker, &error)) << error;
  c.setUp(m, target);

  // The repair tells how it found Windows only in its printed output, so that output is captured
  // to check foundLine.
  testing::internal::CaptureStdout();
  const StorageApi::eRetCode result = DiskCloneUtil::RepairPartitions(target, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out.find("Found Win OS partitions: ") != std::string::npos, c.foundLine);

  // The EFI system partition keeps no letter, whatever happened.
  DiskCloneUtil::sDcDriveInfo after;
  // Reads the drive afresh, since target may have been altered by setUp and does not show the
  // final state of the disk. A '?' stands for a partition without a letter.
  ASSERT_EQ(DiskCloneUtil::GetDriveInfo(1, after), StorageApi::OK);
  EXPECT_EQ(after.partitions[0].letter, '?');
  EXPECT_EQ(after.partitions[2].letter, 'W');
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_USERS, L"mytest", 0, KEY_READ, &key), ERROR_SUCCESS);  // hive unloaded

  const auto hive = copiedHive(m);
  // A start value of 0 makes stornvme a driver loaded at boot, while 3 means started on demand.
  // The copy needs the former if it is to boot from an NVMe disk.
  EXPECT_EQ(hivexsh(hive, "cd ControlSet001\\Services\\stornvme\nlsval Start\n"), c.hiveEdited ? "0\n" : "3\n");
  EXPECT_EQ(hivexsh(hive, "cd MountedDevices\nlsval\n").find("DosDevices") == std::string::npos, c.hiveEdited);

  const auto copied = m.dir() / "marker.back";
  std::filesystem::remove(copied);
  // The marker can only be read back if its file system was never replaced. In the case without an
  // EFI letter it is gone although bcdboot never ran, which shows that the format had already been
  // done.
  const bool markerKept = sim::copyFileFromVolume(sim::imageExtents(*m, *efi), "marker.txt", copied, &error);
  EXPECT_EQ(markerKept, !c.efiFormatted);
  EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "bcdboot").size(), c.bcdbootRan ? 1u : 0u);

  const auto store = m.dir() / "copy.bcd";
  std::filesystem::remove(store);
  const bool hasStore =
      sim::copyFileFromVolume(sim::imageExtents(*m, *efi), "EFI\\Microsoft\\Boot\\BCD", store, &error);
  if (c.storeNamesCopy) {
    ASSERT_TRUE(hasStore) << error;
    sim::HiveKey bcd;
    ASSERT_TRUE(sim::readHive(store, bcd));
    // Follows the store as a boot would: the boot manager's element gives the id of a loader
    // object. The output is a GUID in braces, 38 characters, and a line end, hence the 39 checked
    // and the 38 kept.
    const std::string loader = testsupport::runCommand("hivexget " + store.string() + " 'Objects\\" +
                                                       sim::bcd::kBootManager + "\\Elements\\23000003' Element");
    ASSERT_EQ(loader.size(), 39u) << loader;
    const auto* device = bcd.find("Objects\\" + loader.substr(0, 38) + "\\Elements\\11000001");
    ASSERT_NE(device, nullptr);
    // The loader's device must resolve to the volume of W:. A store that still named the running
    // Windows would have a valid shape but fail here.
    EXPECT_EQ(sim::bcd::deviceVolume(device->value("Element")->data), sim::findVolumeByLetter(*m, 'W')->guid);
  } else if (c.efiFormatted) {
    // A format removes any earlier store, and only a working bcdboot writes a new one. When the
    // partition was neither formatted nor given a store for the copy, nothing is claimed about it.
    EXPECT_FALSE(hasStore);
  }
}

}  // namespace

// The two cases reach the same end by different routes. With isSystem already set on W:, the
// repair takes that mark and does not search for a Windows tree, so the line about found
// partitions is missing.
TEST(RepairPartitions, TheCopysHiveEfiPartitionAndStoreBootTheCopyAndTheEfiLetterGoes) {
  const RepairCase cases[] = {
      {"copy found by its Windows tree", [](ScopedMachine&, DiskCloneUtil::sDcDriveInfo&) {}, StorageApi::OK, true,
       true, true, true, true},
      {"copy marked as the system's volume",
       [](ScopedMachine&, DiskCloneUtil::sDcDriveInfo& t) { t.partitions[2].isSystem = 1; }, StorageApi::OK, true, true,
       true, true, false},
  };
  for (const auto& c : cases) checkRepair(c);
}

TEST(RepairPartitions, EveryFailureLeavesTheEfiPartitionWithoutALetter) {
  // Read together, the flags show the order of the repair: load and edit the hive, format the EFI
  // partition, get it a letter, run bcdboot. A failure stops the later steps but does not undo the
  // earlier ones.
  const RepairCase cases[] = {
      {"bcdboot fails",
       [](ScopedMachine& m, DiskCloneUtil::sDcDriveInfo&) {
         sim::addStandInFault(m->stateDir(), {"bcdboot", sim::StandInFault::Kind::ExitCode, 1, 0, 1});
       },
       static_cast<StorageApi::eRetCode>(0xFFFFFFFF), true, true, true, false, true},
      {"copy's hive not loaded",
       [](ScopedMachine& m, DiskCloneUtil::sDcDriveInfo&) {
         // The hive comes first, so this failure leaves the copy as it was: the start value is
         // still 3 and the marker is still in the EFI partition.
         sim::addStandInFault(m->stateDir(), {"reg", sim::StandInFault::Kind::ExitCode, 1, 0, 1});
       },
       DiskCloneUtil::kRepairHiveNotLoaded, false, false, false, false, true},
      {"EFI format fails on every try",
       [](ScopedMachine& m, DiskCloneUtil::sDcDriveInfo&) {
         sim::addCommandFault(m->stateDir(), {"diskpart", "format", sim::CommandFault::Kind::Fail, -1});
       },
       DiskCloneUtil::kRepairEfiNotFormatted, true, false, false, false, true},
      {"no letter for the EFI partition",
       [](ScopedMachine& m, DiskCloneUtil::sDcDriveInfo&) {
         // The assign command has no effect, so the formatted partition never gets a letter and
         // bcdboot has no place to write to.
         sim::addCommandFault(m->stateDir(), {"diskpart", "assign", sim::CommandFault::Kind::NoEffect, -1});
       },
       DiskCloneUtil::kRepairNoEfiLetter, true, true, false, false, true},
  };
  for (const auto& c : cases) checkRepair(c);
}

// Both cases change only the description handed to the repair; the disk keeps all its partitions,
// which is why checkRepair can still inspect them. The result is OK in both. Without an EFI
// partition the hive is still edited, while without Windows there is no hive to edit.
TEST(RepairPartitions, NothingIsFormattedWithoutAnEfiPartitionOrAWindowsCopy) {
  const RepairCase cases[] = {
      {"no EFI system partition",
       [](ScopedMachine&, DiskCloneUtil::sDcDriveInfo& t) { t.partitions.erase(t.partitions.begin()); }, StorageApi::OK,
       true, false, false, false, true},
      {"no Windows on the target",
       [](ScopedMachine&, DiskCloneUtil::sDcDriveInfo& t) {
         t.partitions[2].letter = '?';
         t.partitions[2].isSystem = 1;
       },
       StorageApi::OK, false, false, false, false, false},
  };
  for (const auto& c : cases) checkRepair(c);
}

// The result depends on what the hive holds afterwards, not on the exit code of reg alone. Compare
// the two deletes that exit with 1: the one that did no work fails the repair, the one that did
// its work first does not.
TEST(RepairPartitions, AFailedHiveStepIsAFailureUnlessTheCopysHiveShowsEveryEdit) {
  using Kind = sim::StandInFault::Kind;
  // These argument lists pick the one call of reg that is to fail. Its other calls, among them the
  // load of the hive, work as usual.
  const std::vector<std::string> mountedDelete = {"delete", "HKU\\mytest\\MountedDevices"};
  const std::vector<std::string> overrideDelete = {"delete",
                                                   "HKU\\mytest\\ControlSet001\\Services\\stornvme\\StartOverride"};
  const std::vector<std::string> unload = {"unload"};
  const struct {
    const char* name;
    sim::StandInFault fault;
    StorageApi::eRetCode result;
    bool mountedCleared;
    bool overrideCleared;
    // When set, the test ends the case after checking that the hive is still loaded, so the two
    // cleared flags of that row are not compared with anything.
    bool hiveLeftLoaded;
  } cases[] = {
      {"the mounted devices' delete exits with 1",
       {"reg", Kind::ExitCode, 1, 2, 1, mountedDelete},
       DiskCloneUtil::kRepairHiveNotEdited,
       false,
       true,
       false},
      {"the mounted devices' delete crashes",
       {"reg", Kind::Crash, 1, 2, 1, mountedDelete},
       DiskCloneUtil::kRepairHiveNotEdited,
       false,
       true,
       false},
      {"the mounted devices' delete cannot start",
       {"reg", Kind::NoStart, 1, 2, 1, mountedDelete},
       DiskCloneUtil::kRepairHiveNotEdited,
       false,
       true,
       false},
      {"the start override's delete exits with 1",
       {"reg", Kind::ExitCode, 1, 2, 1, overrideDelete},
       DiskCloneUtil::kRepairHiveNotEdited,
       true,
       false,
       false},
      {"the hive cannot be unloaded",
       {"reg", Kind::ExitCode, 1, 2, -1, unload},
       DiskCloneUtil::kRepairHiveNotEdited,
       false,
       false,
       true},
      // reg's word alone does not make a failure: the hive shows what was asked.
      {"the mounted devices' delete does its work and exits with 1",
       {"reg", Kind::FailAfterWork, 1, 2, 1, mountedDelete},
       StorageApi::OK,
       true,
       true,
       false},
      {"the hive's unload fails once", {"reg", Kind::ExitCode, 1, 2, 1, unload}, StorageApi::OK, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m(copiedDisk);
    DiskCloneUtil::sDcDriveInfo target;
    ASSERT_EQ(DiskCloneUtil::GetDriveInfo(1, target), StorageApi::OK);
    sim::addStandInFault(m->stateDir(), c.fault);

    testing::internal::CaptureStdout();
    const StorageApi::eRetCode result = DiskCloneUtil::RepairPartitions(target, true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // Boot files are written only for a copy whose hive is ready.
    EXPECT_EQ(sim::StandInJournal::runs(m->stateDir(), "bcdboot").size(), c.result == StorageApi::OK ? 1u : 0u);
    HKEY key = nullptr;
    const bool loaded = RegOpenKeyExW(HKEY_USERS, L"mytest", 0, KEY_READ, &key) == ERROR_SUCCESS;
    // The key is opened only to learn whether the hive is loaded, and it is closed again before
    // the hive file is examined.
    if (loaded) RegCloseKey(key);
    EXPECT_EQ(loaded, c.hiveLeftLoaded);
    if (c.hiveLeftLoaded) continue;  // the copy's hive file is as it was before the load

    const auto hive = copiedHive(m);
    // Expected in each case that gets here, including those with a failed delete: one failed edit
    // does not keep the others from being made.
    EXPECT_EQ(hivexsh(hive, "cd ControlSet001\\Services\\stornvme\nlsval Start\n"), "0\n");
    EXPECT_EQ(hivexsh(hive, "cd MountedDevices\nlsval\n").find("DosDevices") == std::string::npos, c.mountedCleared);
    // No output is taken as a cleared override, because hivexsh has no values to list once the key
    // is gone.
    EXPECT_EQ(hivexsh(hive, "cd ControlSet001\\Services\\stornvme\\StartOverride\nlsval\n").empty(), c.overrideCleared);
  }
}
