// The stand-ins of the Windows actions: cmd's start (journalled, nothing started) and its quote
// rule for one quoted command, shutdown's switches as shutdown.exe takes them, and control.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "RunProgram.h"
#include "TestMachine.h"
#include "sim/StandIns.h"

using testsupport::runProgram;

TEST(SimShellActions, CmdStartJournalsTheRequestAndStartsNothing) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const auto r = runProgram("\"C:\\Windows\\System32\\cmd.exe\" /c start diskmgmt.msc");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u);
  const auto runs = sim::StandInJournal::runs(m->stateDir());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].tool, "cmd");
  EXPECT_EQ(runs[1].tool, "start");
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"diskmgmt.msc"});
  EXPECT_EQ(runs[1].commandLine, "start diskmgmt.msc");
}

TEST(SimShellActions, CmdStripsTheQuotesOfACommandWithItsArguments) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  // One quoted text that is no program: the quotes go and shutdown gets its switch.
  auto r = runProgram("cmd.exe /C \"shutdown /p\"");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  auto runs = sim::StandInJournal::runs(m->stateDir(), "shutdown");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"/p"});
  // One quoted program whose path holds a blank keeps its quotes.
  const auto program = m->letterFolder('C') / "Program Files" / "Tools" / "simprobe.exe";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "MZ";
  r = runProgram("cmd.exe /c \"C:\\Program Files\\Tools\\simprobe.exe\"");
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  runs = sim::StandInJournal::runs(m->stateDir(), "simprobe");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].args.empty());
}

TEST(SimShellActions, ShutdownTakesTheSwitchesWindowsTakes) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const struct {
    const char* line;
    DWORD code;
  } cases[] = {
      {"shutdown.exe /p", 0},           {"shutdown.exe /r /t 0", 0},  {"shutdown.exe /s /f /t 30", 0},
      {"shutdown.exe /a", 0},           {"shutdown.exe", 87},         {"shutdown.exe /p /t 0", 87},
      {"shutdown.exe /r /t", 87},       {"shutdown.exe /r /t x", 87}, {"shutdown.exe /s /r", 87},
      {"shutdown.exe /r /unknown", 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.output.find("Usage: shutdown") != std::string::npos, c.code != 0) << r.output;
  }
}

TEST(SimShellActions, ControlAndTheBrowserOpenNothingAndEndWithZero) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  auto r = runProgram("control.exe /name Microsoft.BitLockerDriveEncryption");
  EXPECT_EQ(r.exitCode, 0u);
  const auto browser = m->letterFolder('C') / "Program Files" / "Browser" / "browser.exe";
  std::filesystem::create_directories(browser.parent_path());
  std::ofstream(browser) << "MZ";
  r = runProgram("\"C:\\Program Files\\Browser\\browser.exe\" \"file:///C:/x/help/English/Fenmark.html#bdf\"");
  EXPECT_EQ(r.exitCode, 0u);
  const auto runs = sim::StandInJournal::runs(m->stateDir());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"/name", "Microsoft.BitLockerDriveEncryption"}));
  EXPECT_EQ(runs[1].tool, "browser");
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"file:///C:/x/help/English/Fenmark.html#bdf"});
}
