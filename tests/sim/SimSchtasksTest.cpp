// The schtasks stand-in over the machine's task store.
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "TestMachine.h"
#include "sim/Tasks.h"

using testsupport::runProgram;

// Runs schtasks command lines through runProgram on a fresh simulated machine, checks exit codes
// and output, then reads the tasks back through sim::TaskStore to see what was kept. The table's
// rows share one task store, so their order matters: the nightly job must be created before it can
// be queried, disabled and deleted, and its second deletion must fail because the first one
// worked. The store object is opened after the table has run and also sees what the later commands
// change.
TEST(SimSchtasks, CreatesQueriesChangesAndDeletesTasks) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const struct {
    const char* line;
    DWORD code;
    const char* output;
  } cases[] = {
      {"schtasks /Create /TN \"My Tasks\\Nightly Job\" /TR \"\\\"C:\\Program Files\\x.exe\\\" /a b\" /SC daily "
       "/ST 03:30 /RL highest /F",
       0, "SUCCESS: The scheduled task \"My Tasks\\Nightly Job\" has successfully been created.\r\n"},
      {"schtasks /query /tn \"My Tasks\\Nightly Job\" /xml", 0, "<Command>C:\\Program Files\\x.exe</Command>"},
      {"schtasks /change /tn \"My Tasks\\Nightly Job\" /DISABLE", 0,
       "SUCCESS: The parameters of scheduled task \"My Tasks\\Nightly Job\" have been changed.\r\n"},
      {"schtasks /query /tn \"My Tasks\\Nightly Job\"", 0,
       "\r\nFolder: \\My Tasks\r\nTaskName                                 Next Run Time          Status         \r\n"
       "======================================== ====================== ===============\r\n"
       "Nightly Job                              N/A                    Disabled       \r\n"},
      {"schtasks /create /tn W /tr x.exe /sc WEEKLY /d MON,FRI /st 01:00", 0, "SUCCESS"},
      {"schtasks /query /tn W /xml", 0, "<DaysOfWeek>\r\n          <Monday />\r\n          <Friday />"},
      {"schtasks /delete /tn \"My Tasks\\Nightly Job\" /f", 0,
       "SUCCESS: The scheduled task \"My Tasks\\Nightly Job\" was successfully deleted.\r\n"},
      {"schtasks /delete /tn \"My Tasks\\Nightly Job\" /f", 1, "ERROR: The system cannot find the file specified.\r\n"},
      {"schtasks /query /tn Nothing", 1, "ERROR: The system cannot find the file specified.\r\n"},
      {"schtasks /create /tn X /tr x.exe", 1, "ERROR: Invalid syntax. Mandatory option '/sc' is missing."},
      {"schtasks /create /tn X /tr x.exe /sc HOURLYISH", 1, "ERROR: Invalid syntax."},
      {"schtasks /create /tn X /tr x.exe /sc weekly /d FUNDAY", 1, "ERROR: Invalid syntax."},
      {"schtasks /frobnicate", 1, "ERROR: Invalid argument/option - '/frobnicate'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    EXPECT_EQ(r.exitCode, c.code);
    // The expected text may stand anywhere in the output, so a row can give a mere fragment, such
    // as the weekday elements of the XML.
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
  sim::TaskStore store(m->stateDir());
  // W alone is left: the nightly job was deleted, and the refused creations of X stored nothing.
  ASSERT_EQ(store.list().size(), 1u);
  const auto w = store.find("\\W");
  ASSERT_TRUE(w);
  // One bit per weekday with Sunday as bit 0: Monday is 0x02 and Friday 0x20, together 0x22.
  EXPECT_EQ(w->triggers.at(0).daysOfWeek, 0x22u);
  // The date part is ten characters long, so the time starts at index 10.
  EXPECT_EQ(w->triggers.at(0).startBoundary.substr(10), "T01:00:00");
  // Without /f an existing task is replaced only when the user agrees.
  auto r = runProgram("schtasks /create /tn W /tr y.exe /sc ONLOGON", "n\n");
  EXPECT_NE(r.output.find("already exists. Do you want to replace it (Y/N)?"), std::string::npos);
  EXPECT_EQ(store.find("W")->actions.at(0).command, "x.exe");
  r = runProgram("schtasks /create /tn W /tr y.exe /sc ONLOGON", "y\n");
  EXPECT_EQ(store.find("W")->actions.at(0).command, "y.exe");
  EXPECT_EQ(store.find("W")->triggers.at(0).kind, sim::TaskTrigger::Kind::Logon);
}
