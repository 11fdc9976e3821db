// The diskpart stand-in: listings in diskpart's layout, selection, online and offline, automount,
// and how a failing command ends a script.
#include <gtest/gtest.h>

#include <fstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/StandIns.h"

using testsupport::runProgram;
using testsupport::ScopedMachine;

namespace {

const char* const kEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

ScopedMachine twoDisks() {
  return ScopedMachine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
    b.withLayout(0, {{"EFI system partition", kEfi, 2048, 32768}, {"Data", kBasic, 0, 0}});
    sim::VolumeSpec data;
    data.partitions = {{0, 2}};
    data.mountPoints = {"E:\\"};
    b.withVolume(data);
  });
}

// Runs a script through "diskpart /s"; the output without the banner.
testsupport::ProgramResult script(ScopedMachine& m, const std::string& text) {
  const auto file = m.dir() / "script.dp";
  std::ofstream(file) << text;
  auto r = runProgram("diskpart /s \"" + file.string() + "\"");
  const std::string banner = "On computer: QSTEN2-PC\r\n";
  const size_t at = r.output.find(banner);
  if (at != std::string::npos) r.output.erase(0, at + banner.size());
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

}  // namespace

TEST(SimDiskpart, ListsDisksVolumesAndPartitionsInDiskpartsLayout) {
  auto m = twoDisks();
  const auto r = script(m, "list disk\nselect disk 0\nlist disk\nlist partition\nlist volume\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  const auto l = lines(r.output);
  // Free space: the GPT's last usable sector lies 2015 sectors past the 1 MiB-aligned end of the
  // last partition.
  const std::vector<std::string> expected = {
      "",
      "  Disk ###  Status         Size     Free     Dyn  Gpt",
      "  --------  -------------  -------  -------  ---  ---",
      "  Disk 0    Online           64 MB  1007 KB        *",
      "  Disk 1    Online           64 MB    64 MB",
      "",
      "Disk 0 is now the selected disk.",
      "",
      "  Disk ###  Status         Size     Free     Dyn  Gpt",
      "  --------  -------------  -------  -------  ---  ---",
      "* Disk 0    Online           64 MB  1007 KB        *",
      "  Disk 1    Online           64 MB    64 MB",
      "",
      "  Partition ###  Type              Size     Offset",
      "  -------------  ----------------  -------  -------",
      "  Partition 1    System              16 MB  1024 KB",
      "  Partition 2    Primary             46 MB    17 MB",
      "",
      "  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info",
      "  ----------  ---  -----------  -----  ----------  -------  ---------  --------",
      "  Volume 0                      RAW    Partition     16 MB  Healthy    System",
      "  Volume 1     E                RAW    Partition     46 MB  Healthy",
  };
  EXPECT_EQ(l, expected);
}

TEST(SimDiskpart, AFailingCommandEndsTheScriptWithDiskpartsCode) {
  auto m = twoDisks();
  const struct {
    const char* script;
    DWORD code;
    const char* message;
  } cases[] = {
      {"select disk 7\nrescan\n", 2, "The disk you specified is not valid."},
      {"list partition\nrescan\n", 5, "There is no disk selected to list partitions."},
      {"select disk 1\nonline disk\nrescan\n", 4, "This disk is already online."},
      {"select volume Q\nrescan\n", 2, "The volume you specified is not valid."},
      {"format quick\nrescan\n", 5, "The arguments specified for this command are not valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = script(m, c.script);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("DiskPart has finished scanning"), std::string::npos);
  }
  const auto r = script(m, "select disk 7 noerr\nrescan\nexit\nlist disk\n");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.output.find("DiskPart has finished scanning your configuration."), std::string::npos);
  EXPECT_NE(r.output.find("Leaving DiskPart..."), std::string::npos);
  EXPECT_EQ(r.output.find("Disk ###"), std::string::npos);  // nothing after exit
  EXPECT_EQ(runProgram("diskpart /s \"" + (m.dir() / "none.dp").string() + "\"").exitCode, 3u);
}

TEST(SimDiskpart, OfflineAndOnlineChangeTheMachineAndSelectVolumeTakesALetter) {
  auto m = twoDisks();
  auto r = script(m, "select disk 1\noffline disk\nlist disk\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("DiskPart successfully offlined the selected disk."), std::string::npos);
  EXPECT_NE(r.output.find("* Disk 1    Offline          64 MB    64 MB"), std::string::npos) << r.output;
  m.reopen();
  EXPECT_TRUE(m->drive(1)->spec().offline);
  r = script(m, "select disk 1\nonline disk\nselect volume e:\n");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find("Volume 1 is the selected volume."), std::string::npos);
  m.reopen();
  EXPECT_FALSE(m->drive(1)->spec().offline);
}

TEST(SimDiskpart, AutomountIsTheMountManagersRegistryValue) {
  auto m = twoDisks();
  auto r = script(m, "automount disable\n");
  EXPECT_NE(r.output.find("Automatic mounting of new volumes disabled."), std::string::npos);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mountmgr", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD v = 0, size = sizeof v, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"NoAutoMount", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 1u);
  RegCloseKey(key);
  // Interactive, as a program that writes to diskpart's standard input.
  const auto i = runProgram("diskpart", "automount enable\nautomount\nexit\n");
  EXPECT_EQ(i.exitCode, 0u);
  EXPECT_NE(i.output.find("DISKPART> "), std::string::npos);
  EXPECT_NE(i.output.find("Automatic mounting of new volumes enabled."), std::string::npos);
  EXPECT_EQ(i.output.find("disabled"), std::string::npos);
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "diskpart");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().script, "automount disable\n");
  EXPECT_EQ(runs.back().input, "automount enable\nautomount\nexit\n");
}
