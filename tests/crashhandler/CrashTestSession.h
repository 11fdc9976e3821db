// The crash-handler tests' frame: a small simulated machine whose program lies in "C:\Velmora",
// and the one crash session of the process put back to a known state before each test (the
// session is never destroyed, so a test cannot make a second one).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "CrashSession.h"
#include "TestMachine.h"
#include "sim/StandIns.h"

namespace crashtest {

class CrashTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The machine's "%LOCALAPPDATA%\Velmora\CrashData" as a host folder.
  std::filesystem::path databaseFolder() const;
  std::vector<sim::StandInRun> runs(const std::string& tool);
  // The runs once the journal holds `count` of them (the stand-ins record themselves as they
  // start), or what it holds after 30 s.
  std::vector<sim::StandInRun> waitForRuns(const std::string& tool, size_t count);

  testsupport::ScopedMachine machine{[](sim::MachineBuilder&) {}};
  CrashSession* session = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = nullptr;
};

// Runs `body` in a child process (for what only the first session of a process shows); its
// result is the child's exit code, 0 when every check in it held.
int inChild(const std::function<int()>& body);

// Runs the named test in a new process of this program, in which no crash session exists yet; 0
// when it passed. The test itself runs only there (freshProcess) and is skipped elsewhere.
int inFreshProcess(const std::string& test);
// The same on the machine of `stateDir`, for a test that ends its process on purpose with a fault:
// the sanitizers leave the fatal signals to the layer there. The Windows exit code.
uint32_t crashingFreshProcess(const std::string& test, const std::filesystem::path& stateDir);
bool freshProcess();

}  // namespace crashtest
