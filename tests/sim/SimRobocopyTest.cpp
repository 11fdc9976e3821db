// The robocopy stand-in: the clone's option sets between two simulated volumes, its log as the
// clone's follower reads it, its exit codes, and a run ended through its job.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

using testsupport::runCommand;
using testsupport::runProgram;

namespace {

constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// The data copy of the clone, as it builds the command line.
constexpr const char* kDataOptions =
    "/W:1 /R:2 /NDL /NJH /ETA /NC /B /MIR /COPYALL /DCOPY:DAT /SL /SJ /MT:16 /XD System*Volume*Information";

std::string bytes(size_t n, char fill) {
  return std::string(n, fill);
}

// S: holds the tree to copy; T: holds an older copy with extras, and its own System Volume
// Information, which the mirror must keep.
void twoVolumes(sim::MachineBuilder& b, int bigFiles = 0) {
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 256ull << 20));
  b.withLayout(0, {{"S", kBasicData, 2048, 100ull << 11}, {"T", kBasicData, 0, 100ull << 11}});
  sim::VolumeSpec s;
  s.partitions = {{0, 1}};
  s.fileSystem = "NTFS";
  s.mountPoints = {"S:\\"};
  s.files = {{"a.txt", "alpha"},
             {"sub\\b.bin", bytes(200 * 1024, 'b')},
             {"sub\\deeper\\c.txt", "gamma"},
             {"empty\\", ""},
             {"System Volume Information\\tracking.log", "source only"}};
  for (int i = 0; i < bigFiles; ++i) s.files.push_back({"big\\f" + std::to_string(i) + ".bin", bytes(256 * 1024, 'x')});
  sim::VolumeSpec t;
  t.partitions = {{0, 2}};
  t.fileSystem = "NTFS";
  t.mountPoints = {"T:\\"};
  t.files = {{"old.txt", "extra"}, {"sub\\gone.txt", "extra too"}, {"System Volume Information\\keep", "target's own"}};
  b.withVolume(s);
  b.withVolume(t);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path imageOf(testsupport::ScopedMachine& m, char letter) {
  const auto v = sim::findVolumeByLetter(*m, letter);
  if (!v) return {};
  return testsupport::extractVolume(*m, *v, m.dir() / (std::string(1, letter) + ".ntfs"));
}

uint64_t freeBytes(char letter) {
  ULARGE_INTEGER avail{}, total{}, free{};
  GetDiskFreeSpaceExA((std::string(1, letter) + ":\\").c_str(), &avail, &total, &free);
  return avail.QuadPart;
}

}  // namespace

TEST(SimRobocopy, MirrorMakesTheTargetEqualTheSourceAndLogsAsTheFollowerReadsIt) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { twoVolumes(b); });
  const auto log = m.dir() / "Qsten2DataCloning.log";
  const uint64_t freeBefore = freeBytes('T');
  const auto r = runProgram(std::string("robocopy S:\\ T:\\ ") + kDataOptions + " /LOG:" + log.string());
  // Files copied (1) and extras seen (2).
  EXPECT_EQ(r.exitCode, 3u) << r.output;
  EXPECT_EQ(r.output, "");  // everything went to the log

  const auto t = m->letterFolder('T');
  EXPECT_EQ(readFile(t / "a.txt"), "alpha");
  EXPECT_EQ(readFile(t / "sub" / "b.bin"), bytes(200 * 1024, 'b'));
  EXPECT_EQ(readFile(t / "sub" / "deeper" / "c.txt"), "gamma");
  EXPECT_TRUE(std::filesystem::is_directory(t / "empty"));
  EXPECT_FALSE(std::filesystem::exists(t / "old.txt"));
  EXPECT_FALSE(std::filesystem::exists(t / "sub" / "gone.txt"));
  EXPECT_EQ(readFile(t / "System Volume Information" / "keep"), "target's own");
  EXPECT_FALSE(std::filesystem::exists(t / "System Volume Information" / "tracking.log"));

  // The copied files are in T:'s image, where an independent tool reads them, and took its space.
  const auto image = imageOf(m, 'T');
  EXPECT_EQ(runCommand("ntfscat " + image.string() + " /sub/deeper/c.txt"), "gamma");
  EXPECT_EQ(runCommand("ntfscat " + image.string() + " /sub/b.bin"), bytes(200 * 1024, 'b'));
  EXPECT_LE(freeBytes('T'), freeBefore - 200 * 1024);

  // The log: CRLF line ends, no header (/NJH), a summary, and file lines of three tabs, the size,
  // a tab, the name and the percentages, each after a carriage return.
  const std::string text = readFile(log);
  for (size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1))
    ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
  EXPECT_EQ(text.find("ROBOCOPY     ::"), std::string::npos);
  EXPECT_NE(text.find("\t\t\t       5\ta.txt\r  0%\r100%\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t\t  204800\tb.bin\r  0%\r 32%\r 64%\r 96%\r100%\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("old.txt"), std::string::npos);  // the extras are logged as they go
  EXPECT_NE(text.find("    Dirs :"), std::string::npos);
  EXPECT_NE(text.find("   Files :         3         3         0         0         0         2\r\n"), std::string::npos)
      << text;

  // A second run finds nothing to do, and /LOG+ appends.
  const auto again = runProgram(std::string("robocopy S:\\ T:\\ ") + kDataOptions + " /LOG+:" + log.string());
  EXPECT_EQ(again.exitCode, 0u);
  const std::string both = readFile(log);
  EXPECT_EQ(both.substr(0, text.size()), text);
  EXPECT_GT(both.size(), text.size());
}

TEST(SimRobocopy, RecoveryOptionsCopyWithoutPercentagesAndRefusalsEndWithSixteen) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { twoVolumes(b); });
  const auto log = m.dir() / "Qsten2RecoveryCloning.log";
  const auto r = runProgram(
      "robocopy S:\\ T:\\ /E /W:0 /R:0 /NDL /NJH /NP /NC /COPYALL /DCOPY:DAT /MT:8 /XD System*Volume*Information "
      "/LOG+:" +
      log.string());
  EXPECT_EQ(r.exitCode, 3u) << r.output;  // copied, and extras seen but kept without /MIR
  EXPECT_TRUE(std::filesystem::exists(m->letterFolder('T') / "old.txt"));
  const std::string text = readFile(log);
  EXPECT_NE(text.find("\t\t\t  204800\tb.bin\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('%'), std::string::npos);

  const struct {
    std::string line;
    const char* text;
  } cases[] = {
      {"robocopy Q:\\ T:\\ /E", "ERROR 2 (0x00000002) Accessing Source Directory Q:\\"},
      {"robocopy S:\\ T:\\ /E /BOGUS", "ERROR : Invalid Parameter #4 : \"/BOGUS\""},
      {"robocopy S:\\", "ERROR : Invalid Parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = runProgram(c.line);
    EXPECT_EQ(e.exitCode, 16u);
    EXPECT_NE(e.output.find(c.text), std::string::npos) << e.output;
  }
}

TEST(SimRobocopy, InjectedFailureEndsWithEightOrAbove) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { twoVolumes(b); });
  sim::addStandInFault(m->stateDir(), {"robocopy", sim::StandInFault::Kind::Damage, 0, 0, 1});
  const auto r = runProgram("robocopy S:\\ T:\\ /MIR /R:1 /W:0 /NJH /NC /NDL");
  EXPECT_GE(r.exitCode, 8u) << r.output;
  EXPECT_LT(r.exitCode, 16u);
  EXPECT_NE(r.output.find("ERROR 5 (0x00000005) Copying File S:\\a.txt\r\nAccess is denied.\r\n"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("Waiting 0 seconds... Retrying...\r\n"), std::string::npos);
  EXPECT_NE(r.output.find("ERROR: RETRY LIMIT EXCEEDED.\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(m->letterFolder('T') / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(m->letterFolder('T') / "sub" / "b.bin"));  // the rest goes on
}

TEST(SimRobocopy, EndedJobStopsTheCopyWhileTheTargetFills) {
  // Eight files of 256 KiB that take a while each.
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { twoVolumes(b, 8); });
  ::setenv("QSTEN2_ROBOCOPY_PACE_MS", "100", 1);
  const uint64_t freeBefore = freeBytes('T');
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const auto log = m.dir() / "robo.log";
  std::string line = "robocopy S:\\ T:\\ /MIR /NJH /NC /NDL /LOG:" + log.string();
  ASSERT_TRUE(
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ::unsetenv("QSTEN2_ROBOCOPY_PACE_MS");
  ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  // The target's used space grows file by file while robocopy still runs.
  ASSERT_TRUE(testsupport::eventually([&] { return freeBytes('T') + 512 * 1024 <= freeBefore; }, 60000));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  ASSERT_TRUE(TerminateJobObject(job, 1));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 1u);
  // Nothing copies on after the end.
  int copied = 0;
  for (int i = 0; i < 8; ++i)
    copied += std::filesystem::exists(m->letterFolder('T') / "big" / ("f" + std::to_string(i) + ".bin"));
  const std::string text = readFile(log);
  EXPECT_LT(copied, 8) << text;
  EXPECT_EQ(text.find("    Dirs :"), std::string::npos);  // no summary: it never finished
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(job);
}
