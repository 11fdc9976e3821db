// The sc stand-in over the machine's service records.
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "TestMachine.h"
#include "sim/Services.h"

using testsupport::runProgram;

// No setup is done, so this pins the service records a machine starts with: Winmgmt running,
// defragsvc started on demand. query reports the state, qc the configuration.
TEST(SimSc, QueryPrintsTheServiceStateAsScDoes) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const auto r = runProgram("sc query Winmgmt");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_NE(r.output.find("\r\nSERVICE_NAME: Winmgmt \r\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("        STATE              : 4  RUNNING \r\n"), std::string::npos) << r.output;
  const auto qc = runProgram("sc qc defragsvc");
  EXPECT_NE(qc.output.find("[SC] QueryServiceConfig SUCCESS"), std::string::npos);
  EXPECT_NE(qc.output.find("        START_TYPE         : 3   DEMAND_START\r\n"), std::string::npos) << qc.output;
}

// Each row starts from the state the previous ones left. Disabled and stopped, Winmgmt cannot
// start (1058); set to auto it starts once, and a second start reports it as running already
// (1056). An unknown service gives 1060. start=auto without the blank is a usage error, 1639, like
// an unknown start type. The lower-case winmgmt must reach the same record.
TEST(SimSc, ConfigStartStopChangeTheRecordsAndErrorsEndWithWindowsCodes) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  sim::Services services(m->stateDir());
  const struct {
    const char* line;
    DWORD code;
    const char* text;
  } cases[] = {
      {"sc config Winmgmt start= demand", 0, "[SC] ChangeServiceConfig SUCCESS"},
      {"sc config winmgmt start= disabled", 0, "[SC] ChangeServiceConfig SUCCESS"},
      {"sc stop Winmgmt", 0, "STOP_PENDING"},
      {"sc start Winmgmt", 1058, "[SC] StartService FAILED 1058:"},
      {"sc config Winmgmt start= auto", 0, "[SC] ChangeServiceConfig SUCCESS"},
      {"sc start Winmgmt", 0, "RUNNING"},
      {"sc start Winmgmt", 1056, "[SC] StartService FAILED 1056:"},
      {"sc config NoSuchSvc start= auto", 1060, "[SC] OpenService FAILED 1060:"},
      {"sc query NoSuchSvc", 1060, "FAILED 1060:"},
      {"sc config Winmgmt start= sometimes", 1639, "USAGE:"},
      {"sc config Winmgmt start=auto", 1639, "USAGE:"},
      {"sc", 1639, "USAGE:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
  }
  // Read from the records themselves, not from sc's text: the last accepted changes were auto and
  // start, and the refused rows after them must have altered neither.
  const auto w = services.find("Winmgmt");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->startType, sim::ServiceStart::Auto);
  EXPECT_EQ(w->state, sim::ServiceState::Running);
}
