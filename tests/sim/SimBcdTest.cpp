// bcdboot and bcdedit over boot configuration stores that are real hive files, the system store
// on the EFI system partition, and a child process started in a drive-letter folder.
#include <gtest/gtest.h>

#include <QProcess>
#include <fstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "sim/Bcd.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"

using testsupport::runCommand;
using testsupport::runProgram;

namespace {

// Runs bcdboot and bcdedit command lines against a simulated two-drive machine and checks both
// what they print and what they leave in the stores. Every test builds its own machine from
// cloneMachine before its first command, so changes do not carry over between tests. Stores are
// checked from two sides: the listing bcdedit prints, and the hive read by hivexget or
// sim::readHive from a file on the host. The ull suffix matters here: 2048 << 20 is 2^31, one more
// than a 32-bit int can hold.
constexpr uint64_t kBytes = 2048ull << 20;

// The running Windows on drive 0 (C:), and a copy's partitions on drive 1: its EFI system
// partition at E: and its Windows partition at W:.
void cloneMachine(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
  // The layout is sized in 512-byte sectors and has to match the drive added just before: 2^31 /
  // 512 = 4194304.
  b.withLayout(0, sim::presets::windowsGptLayout(kBytes / 512));
  for (auto& v : sim::presets::windowsVolumes(0)) b.withVolume(std::move(v));
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(1), kBytes));
  b.withLayout(1, sim::presets::windowsGptLayout(kBytes / 512));
  auto copy = sim::presets::windowsVolumes(1);
  copy[0].mountPoints = {"E:\\"};
  // The EFI partition of the copy starts without the preset's files, so the store and boot files
  // found on E: later come from the bcdboot run under test. The Windows partition keeps its files,
  // as bcdboot takes it as its source.
  copy[0].files.clear();
  copy[1].mountPoints = {"W:\\"};
  for (auto& v : copy) b.withVolume(std::move(v));
}

// Empty when no volume of the machine has the letter.
std::string guidOfLetter(sim::Machine& m, char letter) {
  const auto v = sim::findVolumeByLetter(m, letter);
  return v ? v->guid : "";
}

// A file of a FAT volume as its image holds it.
std::filesystem::path fromImage(testsupport::ScopedMachine& m, char letter, const std::string& path) {
  const auto v = sim::findVolumeByLetter(*m, letter);
  // The name depends on the letter alone, so a second call for the same volume targets the same
  // host file. Finish with one extracted file before fetching the next, as the bcdboot test does
  // with the store and then bootx64.efi.
  const auto out = m.dir() / ("fromimage-" + std::string(1, letter));
  std::string error;
  // A failed copy is recorded as a test failure, but the path is returned all the same and the
  // caller runs on. With an unknown letter the copy is not tried and the message stays empty.
  if (!v || !sim::copyFileFromVolume(sim::imageExtents(*m, *v), path, out, &error)) ADD_FAILURE() << error;
  return out;
}

// Single quotes keep the shell from interpreting the backslashes and braces in the key path. The
// result ends with the line break hivexget prints, so expected values need a "\n".
std::string element(const std::filesystem::path& store, const std::string& object, const char* id) {
  return runCommand("hivexget " + store.string() + " 'Objects\\" + object + "\\Elements\\" + id + "' Element");
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

TEST(SimBcd, SystemStoreListsBootManagerAndCurrentLoaderAsBcdeditDoes) {
  testsupport::ScopedMachine m(cloneMachine);
  const auto r = runProgram("cmd /c bcdedit");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  // rfind with position 0 can match only at the start, so this is a prefix test: the listing has
  // to open with a blank line and the boot manager's entry.
  EXPECT_EQ(r.output.rfind("\r\nWindows Boot Manager\r\n--------------------\r\nidentifier              {bootmgr}\r\n"
                           "device                  partition=\\Device\\HarddiskVolume1\r\n"
                           "path                    \\EFI\\Microsoft\\Boot\\bootmgfw.efi\r\n",
                           0),
            0u)
      << r.output;
  // These lines are looked up one by one, so their order and their entry are not checked.
  for (const char* line : {"description             Windows Boot Manager\r\n", "default                 {current}\r\n",
                           "displayorder            {current}\r\n", "toolsdisplayorder       {memdiag}\r\n",
                           "timeout                 30\r\n", "\r\nWindows Boot Loader\r\n-------------------\r\n",
                           "identifier              {current}\r\n", "device                  partition=C:\r\n",
                           "osdevice                partition=C:\r\n", "systemroot              \\Windows\r\n",
                           "inherit                 {bootloadersettings}\r\n"})
    EXPECT_TRUE(contains(r.output, line)) << line << r.output;

  // The store on the EFI system partition is a hive that libhivex reads.
  const auto file = m.dir() / "system.bcd";
  ASSERT_TRUE(sim::bcd::exportSystemStore(*m, file));
  EXPECT_EQ(runCommand("hivexget " + file.string() + " Description KeyName"), "BCD00000000\n");
  EXPECT_EQ(element(file, sim::bcd::kBootManager, "12000004"), "Windows Boot Manager\n");
}

TEST(SimBcd, BcdbootWritesTheCopysStoreWhichBcdeditReadsInTheEfiFolder) {
  testsupport::ScopedMachine m(cloneMachine);
  auto r = runProgram("bcdboot W:\\Windows /s E: /f UEFI");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(r.output, "Boot files successfully created.\r\n");

  // As the boot repair runs it: a QProcess whose working folder is the EFI volume's boot folder.
  QProcess p;
  p.setWorkingDirectory("E:\\EFI\\Microsoft\\Boot");
  // The store is named by the relative path "BCD", so it is found only if the child process really
  // starts in the folder on E:.
  p.start("cmd", {"/c", "bcdedit", "/store", "BCD", "/enum"});
  ASSERT_TRUE(p.waitForFinished(30000)) << p.errorString().toStdString();
  EXPECT_EQ(p.exitCode(), 0);
  const std::string listing = p.readAllStandardOutput().toStdString();
  // The loader is listed as {default} here, while the system store's loader is listed as
  // {current}: the Windows on W: is not the running one.
  EXPECT_TRUE(contains(listing,
                       "\r\nWindows Boot Loader\r\n-------------------\r\nidentifier              {default}\r\n"
                       "device                  partition=W:\r\n"))
      << listing;
  EXPECT_TRUE(contains(listing, "device                  partition=E:\r\n")) << listing;
  EXPECT_TRUE(contains(listing, "osdevice                partition=W:\r\n")) << listing;
  // A store that merely repeated the system's entries would still point at C:.
  EXPECT_FALSE(contains(listing, "partition=C:")) << listing;

  // hivexsh reads the same store out of the EFI volume's image: the loader's devices name W:.
  const auto store = fromImage(m, 'E', "EFI\\Microsoft\\Boot\\BCD");
  // Element 23000003 of the boot manager holds the identifier of the default loader, which is the
  // name of that loader's key under Objects.
  const std::string loader = runCommand("hivexget " + store.string() + " 'Objects\\" + sim::bcd::kBootManager +
                                        "\\Elements\\23000003' Element");
  ASSERT_EQ(loader.size(), 39u) << loader;  // "{guid}" and a line break
  sim::HiveKey hive;
  ASSERT_TRUE(sim::readHive(store, hive));
  // substr(0, 38) drops the line break: 36 characters of guid and two braces make 38, and the
  // output has 39.
  const auto* device = hive.find("Objects\\" + loader.substr(0, 38) + "\\Elements\\11000001");
  ASSERT_NE(device, nullptr);
  // The device element is binary, so it is decoded to a volume guid and compared with the guid of
  // W:, independently of the letters bcdedit prints.
  EXPECT_EQ(sim::bcd::deviceVolume(device->value("Element")->data), guidOfLetter(*m, 'W'));
  EXPECT_EQ(element(store, loader.substr(0, 38), "12000002"), "\\Windows\\system32\\winload.efi\n");
  EXPECT_TRUE(std::filesystem::exists(fromImage(m, 'E', "EFI\\Boot\\bootx64.efi")));

  // The system's own store is untouched.
  EXPECT_TRUE(contains(runProgram("bcdedit").output, "osdevice                partition=C:"));
}

TEST(SimBcd, ExportAndImportRestoreTheSystemStoreThatABcdbootFaultBroke) {
  testsupport::ScopedMachine m(cloneMachine);
  // The host's path of the same file that the command lines below call C:\Users\User\bcdbackup.
  const auto backup = m->letterFolder('C') / "Users" / "User" / "bcdbackup";
  auto r = runProgram("bcdedit /export \"C:\\Users\\User\\bcdbackup\"");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_EQ(r.output, "The operation completed successfully.\r\n");
  EXPECT_EQ(runCommand("hivexget " + backup.string() + " Description KeyName"), "BCD00000000\n");

  // The export has to come before this, while the store is still whole. The damaged bcdboot run
  // still exits with 0, and although it targets E:, it is the system store that loses its boot
  // manager entry. Only the listing afterwards shows it.
  sim::addStandInFault(m->stateDir(), {"bcdboot", sim::StandInFault::Kind::Damage, 0, 0, 1});
  ASSERT_EQ(runProgram("bcdboot W:\\Windows /s E: /f UEFI").exitCode, 0u);
  r = runProgram("cmd /c bcdedit");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_FALSE(contains(r.output, "Windows Boot Manager")) << r.output;
  EXPECT_TRUE(contains(r.output, "Windows Boot Loader")) << r.output;

  // Brings back the content exported before the fault, and with it the boot manager entry.
  r = runProgram("bcdedit /import \"C:\\Users\\User\\bcdbackup\" /clean");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_TRUE(contains(runProgram("bcdedit").output, "\r\nWindows Boot Manager\r\n"));
  // The fault hit one run only.
  ASSERT_EQ(runProgram("bcdboot W:\\Windows /s E:").exitCode, 0u);
  EXPECT_TRUE(contains(runProgram("bcdedit").output, "\r\nWindows Boot Manager\r\n"));
}

TEST(SimBcd, RefusalsEndWithTheToolsTexts) {
  testsupport::ScopedMachine m(cloneMachine);
  // The temporary stream closes at the end of this statement, so the text is on the volume before
  // the first command runs. The file exists but is no hive, which is a different case from
  // E:\missing.
  std::ofstream(m->letterFolder('E') / "notastore") << "text";
  // No volume has the letter Q:, so it serves as a bad source in one bcdboot line and as a bad
  // target in another.
  const struct {
    const char* line;
    DWORD code;
    const char* text;
  } cases[] = {
      {"bcdedit /store E:\\missing /enum", 1, "The boot configuration data store could not be opened."},
      {"bcdedit /store E:\\notastore /enum", 1, "The boot configuration data store could not be opened."},
      {"bcdedit /frobnicate", 1, "The parameter is incorrect."},
      {"bcdedit /import \"E:\\notastore\" /clean", 1, "The import operation has failed."},
      {"bcdboot Q:\\Windows /s E: /f UEFI", 1, "Failure when attempting to copy boot files."},
      {"bcdboot W:\\Windows /s E: /f OTHER", 1, "Invalid command line switch"},
      {"bcdboot W:\\Windows /s Q: /f UEFI", 1, "Failure when attempting to copy boot files."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_TRUE(contains(r.output, c.text)) << r.output;
  }
  // The system store stays as it was.
  EXPECT_TRUE(contains(runProgram("bcdedit").output, "\r\nWindows Boot Manager\r\n"));
}

TEST(SimBcd, ChildProcessInAMissingLetterFolderDoesNotStart) {
  testsupport::ScopedMachine m(cloneMachine);
  QProcess p;
  p.setWorkingDirectory("E:\\EFI\\Missing");
  p.start("cmd", {"/c", "cd"});
  // QProcess cannot enter the working folder, so cmd never runs: the wait returns false and there
  // is no exit code to read.
  EXPECT_FALSE(p.waitForFinished(30000));
  EXPECT_EQ(p.error(), QProcess::FailedToStart);

  // The contrast: here cmd starts in a valid folder and its own cd fails, which gives an exit code
  // and a message on standard error.
  QProcess cd;
  cd.start("cmd", {"/c", "cd", "E:\\EFI\\Missing"});
  ASSERT_TRUE(cd.waitForFinished(30000));
  EXPECT_EQ(cd.exitCode(), 1);
  EXPECT_EQ(cd.readAllStandardError().toStdString(), "The system cannot find the path specified.\r\n");

  // The last line of a dir listing, which the robocopy follower reads for the free bytes.
  const auto r = runProgram("cmd /c dir E:\\");
  ASSERT_EQ(r.exitCode, 0u);
  // The output ends in "\r\n" at size - 2, so searching back from size - 3 finds the break before
  // the last line, and + 2 steps over it. For "a\r\nb\r\n" (size 6) the search starts at 3, finds
  // 1, and the result is "b\r\n".
  const std::string last = r.output.substr(r.output.rfind("\r\n", r.output.size() - 3) + 2);
  EXPECT_TRUE(contains(last, " Dir(s)  ")) << last;
  EXPECT_TRUE(contains(last, " bytes free\r\n")) << last;
}
