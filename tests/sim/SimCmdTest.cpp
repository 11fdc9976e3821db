// The cmd.exe stand-in: /c lines with chaining, redirection, quotes, the built-ins and the
// errorlevel of what it ran.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "sim/StandIns.h"

using testsupport::runProgram;

namespace {
// Passes whole command lines to the simulated cmd.exe and compares exit codes, output and written
// files with exact expected text. The child is mostly simprobe, whose arguments choose its exit
// code and what it writes, so each result can be traced to cmd's own handling. Files are read in
// binary mode, so that the "\r\n" line ends are compared as written.
std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(SimCmd, ChainsCommandsByTheirErrorlevelAndEndsWithTheLastOne) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  // In "exit 2 && echo no || echo yes" the 2 skips the && part and lets the || part run, whose
  // echo ends the line with 0. With a plain & both sides run and the last one decides: "exit 3 &
  // out x" gives 0, the reverse gives 3.
  const struct {
    const char* line;
    DWORD code;
    const char* output;
  } cases[] = {
      {"cmd.exe /c simprobe exit 5", 5, ""},
      {"cmd.exe /c simprobe exit 1060", 1060, ""},
      {"cmd.exe /c simprobe exit 2 && echo no || echo yes", 0, "yes\r\n"},
      {"cmd.exe /c simprobe exit 0 && echo one&echo two", 0, "one\r\ntwo\r\n"},
      {"cmd.exe /c simprobe exit 3 & simprobe out x", 0, "x"},
      {"cmd.exe /c simprobe out x & simprobe exit 3", 3, "x"},
      {"cmd.exe /c echo a^&b", 0, "a&b\r\n"},
      {"cmd.exe /c exit /b 7 & echo never", 7, ""},
      {"cmd.exe /C \"simprobe out \"a b\"\"", 0, "a b"},
      {"cmd.exe /s /c \"simprobe out x\"", 0, "x"},
      {"cmd.exe /c \"simprobe\" out y", 0, "y"},
      {"cmd.exe /c xcopy a b", 9009,
       "'xcopy' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    // Holds for the xcopy line too: cmd itself starts, and reports the unknown command through
    // 9009 and its text.
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output, c.output);
  }
}

TEST(SimCmd, RedirectsIntoFilesOfTheMachineAndOfTheHost) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  std::filesystem::create_directories(m->letterFolder('C') / "Logs");
  const auto host = m.dir() / "with blank" / "out.txt";
  std::filesystem::create_directories(host.parent_path());
  // "first>" has no blank before the sign, while the blank in "second >>" belongs to the echoed
  // text, hence "second " in the file. The 2>&1 follows the file redirection, so both simprobe
  // streams reach the host file and r.output stays empty.
  auto r =
      runProgram("cmd.exe /c echo first> C:\\Logs\\a.log& echo second >> C:\\Logs\\a.log& simprobe out o err e > \"" +
                 host.string() + "\" 2>&1");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(fileText(m->letterFolder('C') / "Logs" / "a.log"), "first\r\nsecond \r\n");
  EXPECT_EQ(fileText(host), "oe");
  r = runProgram("cmd.exe /c simprobe echo < C:\\Logs\\a.log");
  EXPECT_EQ(r.output, "first\r\nsecond \r\n");
  // Redirection does not create folders: the command fails and x is not printed.
  r = runProgram("cmd.exe /c echo x > C:\\NoSuchFolder\\a.log");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "The system cannot find the path specified.\r\n");
}

TEST(SimCmd, CdAndDirShowWindowsPathsAndTheListing) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const auto folder = m->letterFolder('C') / "Data";
  std::filesystem::create_directories(folder / "Sub");
  std::ofstream(folder / "b.txt") << std::string(1234, 'x');
  std::ofstream(folder / "A.txt") << "12";
  // Both commands run in one cmd, so the second cd prints the folder the first one set.
  auto r = runProgram("cmd.exe /c cd /d C:\\Data && cd");
  EXPECT_EQ(r.output, "C:\\Data\r\n");
  r = runProgram("cmd.exe /c dir C:\\Data");
  ASSERT_EQ(r.exitCode, 0u) << r.output;
  EXPECT_NE(r.output.find(" Directory of C:\\Data\r\n\r\n"), std::string::npos) << r.output;
  // Entries in name order without regard to case, "." and ".." first.
  const size_t dot = r.output.find("    <DIR>          .\r\n");
  const size_t a = r.output.find("                 2 A.txt\r\n");
  const size_t b = r.output.find("             1,234 b.txt\r\n");
  const size_t sub = r.output.find("    <DIR>          Sub\r\n");
  // npos is the largest size_t, so a missing entry could pass the comparisons below.
  EXPECT_TRUE(dot != std::string::npos && a != std::string::npos && b != std::string::npos && sub != std::string::npos)
      << r.output;
  EXPECT_LT(dot, a);
  EXPECT_LT(a, b);
  // By character code 'S' comes before 'b', so this is the comparison that shows case is ignored.
  EXPECT_LT(b, sub);
  // 1234 + 2 = 1236 bytes. The three folders are ".", ".." and Sub.
  EXPECT_NE(r.output.find("               2 File(s)          1,236 bytes\r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("               3 Dir(s) "), std::string::npos) << r.output;
  r = runProgram("cmd.exe /c cd C:\\Nowhere");
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(r.output, "The system cannot find the path specified.\r\n");
}

TEST(SimCmd, RunsBatchFilesAndRecordsEveryCommandItStarted) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const auto bat = m.dir() / "job.cmd";
  std::ofstream(bat) << "@echo off\r\nrem a remark\r\nsimprobe out one\r\nsimprobe exit 4\r\n";
  const auto r = runProgram("cmd.exe /c \"" + bat.string() + "\"");
  EXPECT_EQ(r.exitCode, 4u);
  EXPECT_EQ(r.output, "one");
  const auto runs = sim::StandInJournal::runs(m->stateDir());
  // The cmd run and two simprobe runs; echo and rem start no program and leave no record.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].tool, "cmd");
  EXPECT_EQ(runs[1].commandLine, "simprobe out one");
  EXPECT_EQ(runs[2].args, (std::vector<std::string>{"exit", "4"}));
}
