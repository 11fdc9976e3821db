// The service check of the WMI lookups over the Service Control Manager stand-in and the sc
// stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "TestMachine.h"
#include "api/Uasp.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/Services.h"
#include "sim/StandIns.h"
#include "sim/UsbBridge.h"

using testsupport::ScopedMachine;

namespace {

// Overwrites the start behaviour of a service that the machine already knows; update() reports an
// unknown name and the assertion then fails. A fatal assertion inside a helper ends only the
// helper, so the calling test goes on after such a failure.
void setService(sim::Machine& m, const std::string& name, sim::ServiceState state, uint32_t startsAfter,
                uint32_t startError = 0) {
  sim::Services services(m.stateDir());
  ASSERT_TRUE(services.update(name, [&](sim::ServiceRecord& r) {
    r.state = state;
    r.startType = sim::ServiceStart::Demand;
    r.startsAfter = startsAfter;
    r.startError = startError;
  }));
}

// Reads the record back from the state directory through a new Services object, so it shows what
// was stored and not a copy held by the test. The name must exist, because the result of find is
// dereferenced directly.
sim::ServiceRecord service(sim::Machine& m, const std::string& name) {
  return *sim::Services(m.stateDir()).find(name);
}

// The sc stand-in runs on its own; its journal tells when it has.
bool waitForScRun(sim::Machine& m) {
  for (int i = 0; i < 200; ++i) {
    if (!sim::StandInJournal::runs(m.stateDir(), "sc").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TEST(ServiceControlManager, ConformanceOfTheCalls) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
  // A marker value in the last error: if the failing call did not set an error of its own, the
  // comparison below would see the marker and not a code left by an earlier call.
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(OpenSCManagerA("\\\\other", nullptr, GENERIC_EXECUTE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_EXECUTE);
  ASSERT_NE(manager, nullptr);
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(OpenServiceA(manager, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // Written in lower case here and as "Winmgmt" below: both spellings must open the same service.
  SC_HANDLE query = OpenServiceA(manager, "winmgmt", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr);
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(query, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Without SERVICE_START the handle cannot start it.
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(StartServiceA(query, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // This handle has the opposite right: the start passes the access check and fails only because
  // the service already runs, while the status query on it is refused.
  SC_HANDLE start = OpenServiceA(manager, "Winmgmt", SERVICE_START);
  EXPECT_FALSE(StartServiceA(start, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_FALSE(QueryServiceStatus(start, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The manager handle is a valid handle of the wrong kind, which is answered with an invalid
  // handle and not with a refused access.
  EXPECT_FALSE(QueryServiceStatus(manager, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseServiceHandle(start));
  EXPECT_TRUE(CloseServiceHandle(query));
  EXPECT_TRUE(CloseServiceHandle(manager));
  // The second close of the same handle must fail, so a closed handle is really forgotten.
  EXPECT_FALSE(CloseServiceHandle(manager));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(EnsureServiceRunning, RunningStartingAndNeverStarting) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
  sim::VirtualTimeScope virtualTime;
  // startsAfter counts the start requests that are spent before the service comes up: 0 starts at
  // the first one, 10 is the last value that still succeeds and 11 is one too many. A startError
  // other than 0 makes each start fail. Rows with scRuns false do not check the journal at all.
  struct Case {
    sim::ServiceState state;
    uint32_t startsAfter;
    uint32_t startError;
    bool result;
    bool scRuns;
  } const cases[] = {
      {sim::ServiceState::Running, 0, 0, true, false},
      {sim::ServiceState::Stopped, 0, 0, true, false},  // starts at the first request
      {sim::ServiceState::Stopped, 3, 0, true, true},   // after the first wait loop
      {sim::ServiceState::Stopped, 10, 0, true, true},  // the tenth start of the second loop
      {sim::ServiceState::Stopped, 11, 0, false, true},
      {sim::ServiceState::Stopped, 0, 1067, false, true},  // never starts
  };
  for (const Case& c : cases) {
    // Without this, waitForScRun would return at once on the run of the row before, and
    // runs.front() would be that old run.
    sim::StandInJournal::clear(m->stateDir());
    setService(*m, "Schedule", c.state, c.startsAfter, c.startError);
    EXPECT_EQ(EnsureServiceRunning("Schedule"), c.result) << c.startsAfter << " " << c.startError;
    EXPECT_EQ(service(*m, "Schedule").state == sim::ServiceState::Running, c.result);
    if (c.scRuns) {
      // Fatal on purpose: runs.front() below needs at least one entry.
      ASSERT_TRUE(waitForScRun(*m));
      const auto runs = sim::StandInJournal::runs(m->stateDir(), "sc");
      EXPECT_EQ(runs.front().commandLine.find("config Schedule start= auto") != std::string::npos, true)
          << runs.front().commandLine;
    }
  }
  // An unknown name and a null name both end in false and not in a crash.
  EXPECT_FALSE(EnsureServiceRunning("NoSuchService"));
  EXPECT_FALSE(EnsureServiceRunning(nullptr));
  EXPECT_TRUE(StorageApi::CheckServiceRunning("Winmgmt"));
  EXPECT_TRUE(StorageApi::CheckServiceRunningWithFlag("Winmgmt", 0));
}

TEST(Uasp, AStoppedWmiServiceIsStartedFirst) {
  ScopedMachine m(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::uaspNvmeEnclosure(0, "e4"))); });
  sim::VirtualTimeScope virtualTime;
  // Six lies between the rows 3 and 10 of the table above, so the first wait loop is not enough
  // and sc has to be run before the lookup can succeed.
  setService(*m, "Winmgmt", sim::ServiceState::Stopped, 6);
  EXPECT_TRUE(StorageApi::isUASP("\\\\.\\PhysicalDrive0"));
  EXPECT_EQ(service(*m, "Winmgmt").state, sim::ServiceState::Running);
  // sc was started and not waited for: its run shows in the journal in its own time.
  ASSERT_TRUE(waitForScRun(*m));
  EXPECT_NE(sim::StandInJournal::runs(m->stateDir(), "sc").front().commandLine.find("config Winmgmt start= auto"),
            std::string::npos);
  // Stopped again for the second entry point, this time starting at the first request. The model
  // read below can only be right if getUASPInfo brought the service up itself.
  setService(*m, "Winmgmt", sim::ServiceState::Stopped, 0);
  StorageApi::sDriveInfo info;
  StorageApi::getUASPInfo(0, info, false);
  EXPECT_EQ(info.identify.model, "Velmora VN780 2TB");
  EXPECT_EQ(service(*m, "Winmgmt").state, sim::ServiceState::Running);
}
