// The clone's Windows check through drive letters of simulated NTFS volumes, and the offline edits
// of a copy's SYSTEM hive through the reg stand-in, checked in the volume's image with hivexsh.
#include "cmn/DiskCloneWindows.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/Hive.h"
#include "sim/MachineBuilder.h"
#include "sim/Volume.h"

using testsupport::LogCapture;
using testsupport::runCommand;
using testsupport::ScopedMachine;

namespace {

// The GPT partition type of a Windows basic data partition, in the text form a PartitionSpec
// takes.
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
using Files = std::vector<std::pair<std::string, std::string>>;

// The Windows tree of the machine's preset installation.
Files windowsTree() {
  // The first NTFS volume of the preset counts. Were there none, the tree would be empty and every
  // case expected to pass would fail at its first folder.
  for (const auto& v : sim::presets::windowsVolumes(0))
    if (v.fileSystem == "NTFS") return v.files;
  return {};
}

// Drops only entries whose path is exactly equal. A folder entry ends in a backslash, so
// "ProgramData\\" must be given with it, and entries below that folder stay in the list. An
// unknown path removes nothing.
Files without(Files files, const std::string& path) {
  Files out;
  for (auto& f : files)
    if (f.first != path) out.push_back(std::move(f));
  return out;
}

// Appends without looking for an entry of the same path, so a caller that replaces something first
// removes the old entry with without().
Files with(Files files, const std::string& path, const std::string& content) {
  files.emplace_back(path, content);
  return files;
}

// One small drive per entry: an NTFS volume at the letter holding the files.
ScopedMachine windowsVolumes(const std::vector<std::pair<char, Files>>& volumes) {
  return ScopedMachine([&](sim::MachineBuilder& b) {
    std::vector<sim::PartitionSpec> parts;
    // 24576 sectors of 512 bytes make the 12 MiB.
    for (size_t i = 0; i < volumes.size(); ++i) parts.push_back({"Data", kBasic, 0, 24576});  // 12 MiB each
    // The drive is 2 MiB larger than its partitions together: ten volumes give 12 * 10 + 2 = 122
    // MiB.
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), (12ull * volumes.size() + 2) << 20));
    b.withLayout(0, parts);
    for (size_t i = 0; i < volumes.size(); ++i) {
      sim::VolumeSpec v;
      // Partition numbers start at 1, so the volume at index 0 sits on partition 1 of drive 0.
      v.partitions = {{0, static_cast<uint32_t>(i + 1)}};
      v.fileSystem = "NTFS";
      v.mountPoints = {std::string(1, volumes[i].first) + ":\\"};
      v.files = volumes[i].second;
      b.withVolume(v);
    }
  });
}

// The copy's SYSTEM hive as its volume's image holds it.
std::filesystem::path imageHive(ScopedMachine& m, char letter) {
  // Reads the hive out of the extracted volume instead of through the drive letter, so the tests
  // see what was really written to the copy. Call it once the hive is unloaded. A letter without a
  // volume gives an empty path.
  const auto v = sim::findVolumeByLetter(*m, letter);
  if (!v) return {};
  const auto ntfs = testsupport::extractVolume(*m, *v, m.dir() / "copy.ntfs");
  const auto hive = m.dir() / "SYSTEM.image";
  runCommand("ntfscat " + ntfs.string() + " /Windows/System32/config/SYSTEM > " + hive.string());
  return hive;
}

// Runs the script against the hive and returns what hivexsh prints, its error messages included,
// so an empty result means that every step worked and no value was listed.
std::string hivexsh(const std::filesystem::path& hive, const std::string& script) {
  const auto file = hive.string() + ".hivexsh";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before hivexsh opens it.
  std::ofstream(file) << script;
  return runCommand("hivexsh -f " + file + " " + hive.string());
}

// Any failure to open the key counts as not loaded. The key is closed at once because on Windows
// an open key keeps its hive from being unloaded.
bool hiveLoaded() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_USERS, L"mytest", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Compared character for character, with the two blanks before && and the blank before the line
// end. /va deletes the values but keeps the MountedDevices key, and /f suppresses the question.
const char* const kCommand = "reg delete HKU\\mytest\\MountedDevices /va /f  && reg unload HKU\\mytest \n";

}  // namespace

// All cases share one machine, each under its own letter. E and F show that either boot loader is
// enough, L that one is needed; H puts a file where the Users folder belongs.
TEST(DiskCloneWindows, AnInstallationIsCompleteOnlyWithEveryFolderFileAndHiveAndTheFirstGapIsNamed) {
  const Files tree = windowsTree();
  const struct Case {
    char letter;
    Files files;
    bool valid;
    std::string warning;  // the one warning, empty for none
  } cases[] = {
      {'D', tree, true, ""},
      {'E', without(tree, "Windows\\System32\\winload.exe"), true, ""},
      {'F', without(tree, "Windows\\System32\\winload.efi"), true, ""},
      {'G', without(tree, "Program Files\\"), false, "Missing folder: Program Files"},
      {'H', with(without(without(tree, "Users\\Public\\"), "Users\\User\\"), "Users", "a file"), false,
       "Missing folder: Users"},
      {'I', without(tree, "ProgramData\\"), false, "Missing folder: ProgramData"},
      {'J',
       {{"Windows\\notepad.exe", "x"}, {"Program Files\\", ""}, {"Users\\", ""}, {"ProgramData\\", ""}},
       false,
       "Windows\\System32 directory not found"},
      {'K', without(tree, "Windows\\System32\\smss.exe"), false, "Missing system file: smss.exe"},
      {'L', without(without(tree, "Windows\\System32\\winload.exe"), "Windows\\System32\\winload.efi"), false,
       "No boot loader found (winload.exe or winload.efi)"},
      {'M', without(tree, "Windows\\System32\\config\\SECURITY"), false, "Missing registry hive: SECURITY"},
  };
  std::vector<std::pair<char, Files>> volumes;
  for (const auto& c : cases) volumes.emplace_back(c.letter, c.files);
  auto m = windowsVolumes(volumes);
  for (const auto& c : cases) {
    // A fresh capture for each letter keeps the warnings of earlier cases out of the comparison.
    LogCapture log;
    EXPECT_EQ(DiskCloneUtil::isValidWindowsPartition(c.letter), c.valid) << c.letter;
    const auto warnings = log.of(QtWarningMsg);
    // The whole list is compared, so a second warning fails too. J lacks the system files and
    // hives as well as System32, yet only the missing folder may be reported.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.letter;
  }
  // A letter no volume holds has no Windows folder.
  LogCapture log;
  EXPECT_FALSE(DiskCloneUtil::isValidWindowsPartition('Q'));
  EXPECT_EQ(log.of(QtWarningMsg), std::vector<std::string>{"Missing folder: Windows"});
}

TEST(DiskCloneWindows, AFolderThatCannotBeLookedIntoEndsTheCheckWithTheError) {
  auto m = windowsVolumes({{'W', windowsTree()}});
  // Shows that the tree passes as it is, so the later failure can only come from the changed
  // folder mode.
  ASSERT_TRUE(DiskCloneUtil::isValidWindowsPartition('W'));
  // Nobody may look into System32: its entries can be neither found nor ruled out.
  const auto system32 = m->letterFolder('W') / "Windows" / "System32";
  ASSERT_EQ(::chmod(system32.c_str(), 0), 0);
  LogCapture log;
  EXPECT_FALSE(DiskCloneUtil::isValidWindowsPartition('W'));
  ::chmod(system32.c_str(), 0755);
  // The folder's mode is restored before this point, since a failing ASSERT below leaves the test
  // at once.
  const auto warnings = log.of(QtWarningMsg);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 matches only at the start, so 0 means the warning begins with this
  // prefix.
  EXPECT_EQ(warnings[0].rfind("Error checking partition W: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("Access is denied."), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("ntoskrnl.exe"), std::string::npos) << warnings[0];
}

TEST(DiskCloneWindows, TheHiveEditsReachTheCopyAndTheReturnedCommandEmptiesMountedDevicesAndUnloads) {
  // The copy without the driver's Start value, as an installation that never had the driver.
  sim::HiveKey noStart = sim::presetHive("SYSTEM");
  auto& values = noStart.at("ControlSet001\\Services\\stornvme").values;
  // values refers into noStart, so the removal is part of the hive that is serialized below.
  values.erase(std::remove_if(values.begin(), values.end(), [](const sim::HiveValue& v) { return v.name == "Start"; }),
               values.end());
  Files withoutStart = without(windowsTree(), "Windows\\System32\\config\\SYSTEM");
  withoutStart.emplace_back("Windows\\System32\\config\\SYSTEM", sim::hiveBytes(noStart));

  // required is the second argument of deleteMountedDevices. Only a missing Start that is also
  // required holds the command back; a missing one that is not required still gives the warning.
  const struct Case {
    const char* name;
    bool hasStart;
    bool required;
    bool commandReturned;
  } cases[] = {
      {"SATA source, Start present", true, true, true},
      {"NVMe source, Start present", true, false, true},
      {"NVMe source, Start missing", false, false, true},
      {"SATA source, Start missing", false, true, false},
  };
  for (const auto& c : cases) {
    // Each case gets a new machine because the edits change the copy.
    auto m = windowsVolumes({{'W', c.hasStart ? windowsTree() : withoutStart}});
    LogCapture log;
    const std::string command = DiskCloneUtil::deleteMountedDevices('W', c.required);
    // Read before the further deleteMountedDevices call below, which could log into the same
    // capture.
    const bool warned = log.has("Can not set enable stornvme service");
    EXPECT_EQ(warned, !c.hasStart) << c.name;
    // A lambda, so that the image is extracted where it is called, after the hive has been
    // unloaded.
    const auto hive = [&] { return imageHive(m, 'W'); };
    if (!c.commandReturned) {
      EXPECT_EQ(command, "") << c.name;
      // Unloaded at once, unchanged: the next clone can load it again.
      EXPECT_FALSE(hiveLoaded()) << c.name;
      const auto h = hive();
      EXPECT_EQ(hivexsh(h, "cd ControlSet001\\Services\\stornvme\nlsval Start\n"), "hivexsh: Start: key not found\n")
          << c.name;
      EXPECT_NE(hivexsh(h, "cd MountedDevices\nlsval\n").find("DosDevices"), std::string::npos) << c.name;
      // The same copy without the requirement now yields the command. This loads the hive again,
      // and running the command unloads it.
      EXPECT_EQ(DiskCloneUtil::deleteMountedDevices('W', false), kCommand) << c.name;
      EXPECT_EQ(DiskCloneUtil::RunOfflineHiveCommand(kCommand), StorageApi::OK) << c.name;
      continue;
    }
    EXPECT_EQ(command, kCommand) << c.name;
    // Loaded until the command runs; the edits are in the loaded hive.
    EXPECT_TRUE(hiveLoaded()) << c.name;
    EXPECT_EQ(DiskCloneUtil::RunOfflineHiveCommand(command), StorageApi::OK) << c.name;
    EXPECT_FALSE(hiveLoaded()) << c.name;
    const auto h = hive();
    // Start 0 is the boot start type. The third case began without the value, so there it must
    // have been created in spite of the warning.
    EXPECT_EQ(hivexsh(h, "cd ControlSet001\\Services\\stornvme\nlsval Start\n"), "0\n") << c.name;
    // An empty listing means the key is there without values; a missing key would print an error.
    EXPECT_EQ(hivexsh(h, "cd ControlSet001\\Services\\stornvme\\StartOverride\nlsval\n"), "") << c.name;
    EXPECT_EQ(hivexsh(h, "cd MountedDevices\nlsval\n"), "") << c.name;
    // The rest of the hive stays.
    EXPECT_EQ(hivexsh(h, "cd ControlSet001\\Services\\storahci\nlsval Start\n"), "0\n") << c.name;
  }
}

TEST(DiskCloneWindows, AFailedLoadOrAFailedDeleteLeavesNoHiveLoaded) {
  // No hive to load: nothing is returned and nothing is loaded.
  {
    auto m = windowsVolumes({{'W', without(windowsTree(), "Windows\\System32\\config\\SYSTEM")}});
    LogCapture log;
    EXPECT_EQ(DiskCloneUtil::deleteMountedDevices('W', true), "");
    EXPECT_TRUE(log.has("Can not load system file"));
    EXPECT_FALSE(hiveLoaded());
  }
  // A copy without MountedDevices: the delete fails, so the command's own unload never runs.
  sim::HiveKey noMounted = sim::presetHive("SYSTEM");
  noMounted.keys.erase(std::remove_if(noMounted.keys.begin(), noMounted.keys.end(),
                                      [](const sim::HiveKey& k) { return k.name == "MountedDevices"; }),
                       noMounted.keys.end());
  Files files = without(windowsTree(), "Windows\\System32\\config\\SYSTEM");
  files.emplace_back("Windows\\System32\\config\\SYSTEM", sim::hiveBytes(noMounted));
  auto m = windowsVolumes({{'W', files}});
  const std::string command = DiskCloneUtil::deleteMountedDevices('W', true);
  // The missing key is not noticed while the command is prepared, only when it runs.
  ASSERT_EQ(command, kCommand);
  EXPECT_EQ(DiskCloneUtil::RunOfflineHiveCommand(command), StorageApi::FAIL);
  // The && skips the unload after a failed delete, so RunOfflineHiveCommand must have unloaded the
  // hive itself.
  EXPECT_FALSE(hiveLoaded());
  // Unloaded, so the driver edit reached the copy, and the next load works.
  EXPECT_EQ(hivexsh(imageHive(m, 'W'), "cd ControlSet001\\Services\\stornvme\nlsval Start\n"), "0\n");
  EXPECT_EQ(DiskCloneUtil::deleteMountedDevices('W', true), kCommand);
  // Only the unload is run here, since the full command would fail again at the delete.
  EXPECT_EQ(DiskCloneUtil::RunOfflineHiveCommand("reg unload HKU\\mytest\n"), StorageApi::OK);
}
