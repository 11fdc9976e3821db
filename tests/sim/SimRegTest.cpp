// The reg stand-in, hive files loaded into the registry and written back into the volume, and the
// hives of a Windows volume, checked with libhivex's own tools.
#include <gtest/gtest.h>

#include <fstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/Hive.h"
#include "sim/MachineBuilder.h"
#include "sim/Volume.h"

using testsupport::runCommand;
using testsupport::runProgram;

namespace {

// 2 GiB. The ull suffix matters: 2048 << 20 is 2^31, one more than a 32-bit int can hold.
constexpr uint64_t kBytes = 2048ull << 20;

void windowsMachine(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
  // The layout is sized in 512-byte sectors, here 2^31 / 512 = 4194304, so it has to follow the
  // drive's size above.
  b.withLayout(0, sim::presets::windowsGptLayout(kBytes / 512));
  for (auto& v : sim::presets::windowsVolumes(0)) b.withVolume(std::move(v));
}

// The SYSTEM hive as the image of C: holds it, copied out with ntfs-3g's own tool.
std::filesystem::path systemHiveOfImage(testsupport::ScopedMachine& m) {
  // Each call extracts the volume again, so the result shows the hive as it is at that moment; a
  // call made before an unload would not show what the unload writes. Without a C: volume the path
  // is empty.
  const auto v = sim::findVolumeByLetter(*m, 'C');
  if (!v) return {};
  const auto ntfs = testsupport::extractVolume(*m, *v, m.dir() / "c.ntfs");
  const auto hive = m.dir() / "SYSTEM.fromimage";
  runCommand("ntfscat " + ntfs.string() + " /Windows/System32/config/SYSTEM > " + hive.string());
  return hive;
}

// One value's data, or with no value name every value of the key in regedit's form.
std::string hivexget(const std::filesystem::path& hive, const std::string& key, const std::string& value = {}) {
  // The single quotes keep the shell from touching the backslashes and the space in names such as
  // "Windows NT". Without a value name the argument is left out altogether, since an empty quoted
  // one would still count as a name.
  return runCommand("hivexget " + hive.string() + " '" + key + "'" + (value.empty() ? "" : " '" + value + "'"));
}

std::string hivexsh(const std::filesystem::path& hive, const std::string& script) {
  const auto file = hive.string() + ".hivexsh";
  // The unnamed stream closes at the end of this statement, so the script is fully on disk before
  // hivexsh opens it.
  std::ofstream(file) << script;
  return runCommand("hivexsh -f " + file + " " + hive.string());
}

}  // namespace

// Reads SYSTEM out of the NTFS image but the other hives through the folder behind C:, so both
// views of the volume are covered. SOFTWARE is checked with hivexget, the last three only for
// being readable by the simulator's own parser.
TEST(SimReg, WindowsVolumeHoldsRealHivesWithTheKeysTheCloneReads) {
  testsupport::ScopedMachine m(windowsMachine);
  const auto hive = systemHiveOfImage(m);
  // hivexget prints a REG_DWORD in decimal with a line feed, hence "3\n" and not 0x3.
  EXPECT_EQ(hivexget(hive, "ControlSet001\\Services\\stornvme", "Start"), "3\n");
  EXPECT_EQ(hivexget(hive, "ControlSet001\\Services\\stornvme\\StartOverride", "0"), "3\n");
  const auto mounted = hivexsh(hive, "cd MountedDevices\nlsval\n");
  EXPECT_NE(mounted.find("DosDevices"), std::string::npos) << mounted;
  EXPECT_NE(mounted.find("=hex(3):44,4d,49,4f,3a,49,44,3a"), std::string::npos) << mounted;  // "DMIO:ID:"

  const auto software = m->letterFolder('C') / "Windows" / "System32" / "config" / "SOFTWARE";
  EXPECT_EQ(hivexget(software, "Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild"), "19045\n");
  for (const char* name : {"SAM", "SECURITY", "DEFAULT"}) {
    sim::HiveKey root;
    EXPECT_TRUE(sim::readHive(m->letterFolder('C') / "Windows" / "System32" / "config" / name, root)) << name;
  }
}

// Follows one hive through load, edits by API and by reg, and unload, then reads it back from the
// image with an outside tool. The steps build on each other, so the ones later steps depend on are
// asserted and stop the test.
TEST(SimReg, LoadedHiveIsEditedThroughRegAndTheRegistryAndUnloadWritesItIntoTheVolume) {
  testsupport::ScopedMachine m(windowsMachine);
  // As the clone runs them: through cmd, each line ended by a line break.
  auto r = runProgram("cmd.exe /c reg load HKU\\mytest C:\\Windows\\System32\\config\\SYSTEM\n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(r.output, "The operation completed successfully.\r\n");

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, L"mytest\\ControlSet001\\Services\\stornvme", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // 99 is a value the hive does not hold, so a query that reports success without writing data
  // cannot pass for the expected 3. The size goes in as the buffer's capacity, 4 bytes.
  DWORD start = 99, size = sizeof start, type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(start, 3u);
  start = 0;
  ASSERT_EQ(RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<BYTE*>(&start), sizeof start), ERROR_SUCCESS);
  // Has to come before the unload: Windows refuses to unload a hive while a handle to one of its
  // keys is open.
  RegCloseKey(key);

  // The 0 written through the API must show up in reg's own output, as 0x0, while the hive is
  // still loaded.
  r = runProgram("reg query HKU\\mytest\\ControlSet001\\Services\\stornvme /v Start");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output,
            "\r\nHKEY_USERS\\mytest\\ControlSet001\\Services\\stornvme\r\n    Start    REG_DWORD    0x0\r\n\r\n");
  // 0x91 is 9 * 16 + 1 = 145, the decimal form in which hivexget gives it back after the unload.
  r = runProgram("reg add HKU\\mytest\\Setup /v Marker /t REG_DWORD /d 0x91 /f");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  r = runProgram("cmd.exe /c reg delete HKU\\mytest\\ControlSet001\\Services\\stornvme\\StartOverride /va /f");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  // With && the unload runs only if the delete succeeded, so exit code 0 vouches for both. /va
  // removes the values of the key and leaves the key itself.
  r = runProgram("cmd.exe /c reg delete HKU\\mytest\\MountedDevices /va /f  && reg unload HKU\\mytest \n");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  // The mount name must be gone after the unload. As the open fails, there is no handle to close.
  EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, L"mytest", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  // Taken only now, after the unload, so the checks below see what was written back into the
  // volume.
  const auto hive = systemHiveOfImage(m);
  EXPECT_EQ(hivexget(hive, "ControlSet001\\Services\\stornvme", "Start"), "0\n");
  EXPECT_EQ(hivexget(hive, "ControlSet001\\Services\\stornvme", "ImagePath"), "System32\\drivers\\stornvme.sys\n");
  EXPECT_EQ(hivexget(hive, "Setup", "Marker"), "145\n");
  // /va left no values here, so listing the whole key prints nothing.
  EXPECT_EQ(hivexget(hive, "ControlSet001\\Services\\stornvme\\StartOverride"), "");
  EXPECT_EQ(hivexget(hive, "MountedDevices"), "");
  EXPECT_NE(hivexget(hive, "ControlSet001\\Services\\storahci").find("\"Start\"=dword:00000000"), std::string::npos);
  EXPECT_EQ(hivexget(hive, "Select", "Current"), "1\n");  // the rest of the hive stays
}

// The rows run top to bottom on one machine and each relies on those before it: the value is
// missing, added as 255 and read as 0xff, replaced by 0x91, deleted, then missing again. The
// refused adds use the name Bad; 0x1ffffffff needs 33 bits and does not fit a REG_DWORD. After /va
// the key still prints its heading, but deleting the Microsoft key above it takes it along, so the
// last query fails.
TEST(SimReg, QueryAddDeletePrintAndFailAsRegDoes) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  // The quotes belong to the string, so each command line built from it passes the path as one
  // quoted argument.
  const std::string key = "\"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\"";
  const struct {
    std::string line;
    DWORD code;
    std::string output;  // exact, or a part of it when `part`
    bool part;
  } cases[] = {
      {"reg query " + key + " /v NoDriveTypeAutoRun", 1,
       "ERROR: The system was unable to find the specified registry key or value.\r\n", false},
      {"reg add " + key + " /v NoDriveTypeAutoRun /t REG_DWORD /d 255 /f", 0,
       "The operation completed successfully.\r\n", false},
      {"reg query " + key + " /v NoDriveTypeAutoRun", 0,
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\r\n"
       "    NoDriveTypeAutoRun    REG_DWORD    0xff\r\n\r\n",
       false},
      // The data that query printed goes back as it stands.
      {"reg add " + key + " /v NoDriveTypeAutoRun /t REG_DWORD /d 0x91 /f", 0, "completed successfully", true},
      {"reg query " + key + " /v NoDriveTypeAutoRun", 0, "    NoDriveTypeAutoRun    REG_DWORD    0x91\r\n", true},
      {"reg add " + key + " /v Name /t REG_SZ /d \"two words\" /f", 0, "completed successfully", true},
      {"reg add " + key + " /v Bytes /t REG_BINARY /d 00ff10 /f", 0, "completed successfully", true},
      {"reg add " + key + " /v List /t REG_MULTI_SZ /d a\\0b /f", 0, "completed successfully", true},
      {"reg query " + key, 0,
       "    NoDriveTypeAutoRun    REG_DWORD    0x91\r\n    Name    REG_SZ    two words\r\n"
       "    Bytes    REG_BINARY    00FF10\r\n    List    REG_MULTI_SZ    a\\0b\r\n",
       true},
      {"reg add " + key + " /v Bad /t REG_DWORD /d 0x1ffffffff /f", 1, "ERROR: Invalid syntax.", true},
      {"reg add " + key + " /v Bad /t REG_DWORD /d twelve /f", 1, "ERROR: Invalid syntax.", true},
      {"reg add " + key + " /v Bad /t REG_WHATEVER /d 1 /f", 1, "ERROR: Invalid syntax.", true},
      {"reg query HKXX\\Software", 1, "ERROR: Invalid key name.", true},
      {"reg delete " + key + " /v NoDriveTypeAutoRun /f", 0, "The operation completed successfully.\r\n", false},
      {"reg delete " + key + " /v NoDriveTypeAutoRun /f", 1,
       "ERROR: The system was unable to find the specified registry key or value.\r\n", false},
      {"reg delete " + key + " /va /f", 0, "completed successfully", true},
      {"reg query " + key, 0,
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\r\n\r\n", false},
      {"reg delete HKLM\\SOFTWARE\\Microsoft /f", 0, "completed successfully", true},
      {"reg query " + key, 1, "unable to find", true},
      {"reg delete HKLM /f", 1, "ERROR: Invalid syntax.", true},
      {"reg frobnicate HKLM", 1, "REG Operation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    EXPECT_EQ(r.exitCode, c.code);
    // Exact rows also pin line breaks and blank lines; the others only need their text somewhere
    // in the output.
    if (c.part)
      EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    else
      EXPECT_EQ(r.output, c.output);
  }
}

// Order matters from the first successful load on: while soft holds SOFTWARE, a second hive under
// that name is denied and the same file under another name is in use. The first unload of soft
// succeeds, so the second finds nothing loaded. HKCU and a two-level name such as a\b are refused
// as syntax before that.
TEST(SimReg, LoadAndUnloadRefuseWhatWindowsRefuses) {
  testsupport::ScopedMachine m(windowsMachine);
  const auto config = m->letterFolder('C') / "Windows" / "System32" / "config";
  // Written straight into the folder behind C:, so reg finds a file that exists but is no hive.
  // That separates the corrupt error from the missing file error.
  std::ofstream(config / "NOTAHIVE") << "just text, no hive";
  const struct {
    const char* line;
    DWORD code;
    const char* text;
  } cases[] = {
      {"reg load HKU\\other C:\\Windows\\System32\\config\\MISSING", 1,
       "ERROR: The system cannot find the file specified."},
      {"reg load HKU\\other C:\\Windows\\System32\\config\\NOTAHIVE", 1,
       "ERROR: The configuration registry database is corrupt."},
      {"reg load HKCU\\other C:\\Windows\\System32\\config\\SOFTWARE", 1, "ERROR: Invalid syntax."},
      {"reg load HKU\\a\\b C:\\Windows\\System32\\config\\SOFTWARE", 1, "ERROR: Invalid syntax."},
      {"reg load HKU\\soft C:\\Windows\\System32\\config\\SOFTWARE", 0, "The operation completed successfully."},
      {"reg load HKU\\soft C:\\Windows\\System32\\config\\DEFAULT", 1, "ERROR: Access is denied."},
      {"reg load HKU\\again C:\\Windows\\System32\\config\\SOFTWARE", 1, "ERROR: The process cannot access the file"},
      {"reg unload HKU\\never", 1, "ERROR: The parameter is incorrect."},
      {"reg unload HKU\\soft", 0, "The operation completed successfully."},
      {"reg unload HKU\\soft", 1, "ERROR: The parameter is incorrect."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
  }
  // An unload without changes keeps the hive's contents.
  EXPECT_EQ(hivexget(config / "SOFTWARE", "Microsoft\\Windows NT\\CurrentVersion", "ProductName"), "Windows 10 Pro\n");
}

// Were the second line run, the exit code would be 7. The blank before the line break belongs to
// the echoed text, hence "first " with a space in the output.
TEST(SimReg, CmdEndsTheCommandAtALineBreak) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const auto r = runProgram("cmd.exe /c echo first \nexit 7\n");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "first \r\n");
}
