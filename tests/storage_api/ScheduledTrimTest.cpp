// The program's scheduled optimize task through the Task Scheduler stand-in: what gets
// registered, replaced, removed and read back, the parameter check, and the clone entry's
// recovery task.
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "TestMachine.h"
#include "api/StorageSchedule.h"
#include "cmn/DiskCloneUtil.h"
#include "cmn/FsUtil.h"
#include "cmn/ProcUtil.h"
#include "sim/Clock.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Tasks.h"

using testsupport::ScopedMachine;
using testsupport::todayAt;

namespace {

StorageApi::sOptimizeParams params(uint32_t frequency, const char* day, int hour, int minute) {
  StorageApi::sOptimizeParams p;
  p.frequency = frequency;
  p.day = day;
  p.hour = static_cast<uint8_t>(hour);
  p.minute = static_cast<uint8_t>(minute);
  return p;
}

class ScheduledTrim : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
  std::string xml() {
    uint32_t exists = 7;
    std::string text;
    EXPECT_EQ(FsUtil::GetScheduledTrimXml(&exists, &text), StorageApi::OK);
    return exists == 1 ? text : std::string();
  }
  ScopedMachine m{[](sim::MachineBuilder&) {}};
};

}  // namespace

TEST_F(ScheduledTrim, WeeklyTaskRunsTheRetrimOfTheChosenVolumesOnItsWeekday) {
  ASSERT_EQ(StorageApi::ScheduleTrim2("C: D: ", params(1, "Monday", 1, 0)), StorageApi::OK);
  const std::string x = xml();
  EXPECT_NE(x.find("<StartBoundary>" + todayAt("01:00:00") + "</StartBoundary>"), std::string::npos) << x;
  EXPECT_NE(x.find("<CalendarTrigger id=\"Trigger1\">"), std::string::npos) << x;
  EXPECT_NE(x.find("<DaysOfWeek>\n          <Monday />\n        </DaysOfWeek>"), std::string::npos) << x;
  EXPECT_NE(x.find("<Arguments>/L /O /U C: D: </Arguments>"), std::string::npos) << x;
  EXPECT_NE(x.find("<Author>Qsten2</Author>"), std::string::npos);
  EXPECT_NE(x.find("<RunLevel>HighestAvailable</RunLevel>"), std::string::npos);
  EXPECT_NE(x.find("<StartWhenAvailable>true</StartWhenAvailable>"), std::string::npos);
  const auto task = sim::TaskStore(m->stateDir()).find("Qsten2Task\\Optimize");
  ASSERT_TRUE(task);
  ASSERT_EQ(task->triggers.size(), 1u);
  EXPECT_EQ(task->triggers[0].daysOfWeek, 2u);
  EXPECT_EQ(task->groupId, "SYSTEM");
  EXPECT_EQ(task->logonType, TASK_LOGON_SERVICE_ACCOUNT);
  ASSERT_EQ(task->actions.size(), 1u);
  // The Windows path of the program, as the service account's session finds it.
  EXPECT_EQ(task->actions[0].command, "C:\\Windows\\SYSTEM32\\DEFRAG.EXE");
}

TEST_F(ScheduledTrim, DailyReplacesWeeklyAndRemovalLeavesNoTask) {
  ASSERT_EQ(StorageApi::ScheduleTrim2("C: ", params(1, "Friday", 22, 30)), StorageApi::OK);
  ASSERT_EQ(StorageApi::ScheduleTrim2("E: ", params(0, "", 5, 7)), StorageApi::OK);
  EXPECT_EQ(sim::TaskStore(m->stateDir()).list().size(), 1u);
  std::string x = xml();
  EXPECT_NE(x.find("<StartBoundary>" + todayAt("05:07:00") + "</StartBoundary>"), std::string::npos) << x;
  EXPECT_NE(x.find("<ScheduleByDay>\n        <DaysInterval>1</DaysInterval>"), std::string::npos) << x;
  EXPECT_EQ(x.find("DaysOfWeek"), std::string::npos);
  EXPECT_NE(x.find("<Arguments>/L /O /U E: </Arguments>"), std::string::npos);

  ASSERT_EQ(StorageApi::ScheduleTrim2("", params(255, "", 0, 0)), StorageApi::OK);
  uint32_t exists = 7;
  std::string text = "kept";
  EXPECT_EQ(StorageApi::GetScheduledTrimXml(&exists, &text), StorageApi::OK);
  EXPECT_EQ(exists, 0u);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(FsUtil::IsScheduledTrim2(&exists), StorageApi::OK);
  EXPECT_EQ(exists, 0u);
  // Removing what is not there is no failure.
  EXPECT_EQ(StorageApi::DeleteScheduledTrim2(params(255, "", 0, 0)), StorageApi::OK);
}

TEST_F(ScheduledTrim, OlderPerVolumeTaskIsDeletedAndTheCurrentOneStays) {
  ASSERT_EQ(FsUtil::ScheduleTrim("D", params(0, "", 3, 0)), StorageApi::OK);
  ASSERT_EQ(StorageApi::ScheduleTrim2("C: ", params(0, "", 3, 0)), StorageApi::OK);
  uint32_t exists = 0;
  EXPECT_EQ(FsUtil::IsScheduledTrim("D", &exists), StorageApi::OK);
  EXPECT_EQ(exists, 1u);
  EXPECT_NE(sim::taskXml(*sim::TaskStore(m->stateDir()).find("\\VelmoraSsdQuillstone\\Optimize_D"))
                .find("<Arguments>/L /O /U D:</Arguments>"),
            std::string::npos);
  EXPECT_EQ(StorageApi::DeleteScheduledTrim("D", params(0, "", 3, 0)), StorageApi::OK);
  EXPECT_EQ(FsUtil::IsScheduledTrim("D", &exists), StorageApi::OK);
  EXPECT_EQ(exists, 0u);
  EXPECT_FALSE(xml().empty());
}

TEST_F(ScheduledTrim, ATaskSchedulerFailureKeepsThePreviousTask) {
  ASSERT_EQ(StorageApi::ScheduleTrim2("C: ", params(1, "Sunday", 2, 15)), StorageApi::OK);
  const std::string before = xml();
  sim::TaskStore store(m->stateDir());
  store.setFault("register", E_ACCESSDENIED);
  EXPECT_EQ(StorageApi::ScheduleTrim2("D: ", params(0, "", 9, 0)), StorageApi::FAIL);
  EXPECT_EQ(xml(), before);
  store.setFault("register", 0);
  store.setFault("getTask", E_ACCESSDENIED);
  uint32_t exists = 7;
  std::string text = "kept";
  EXPECT_EQ(FsUtil::GetScheduledTrimXml(&exists, &text), StorageApi::FAIL);
  EXPECT_EQ(exists, 0u);
  EXPECT_EQ(text, "kept");
  store.setFault("getTask", 0);
  store.setFault("delete", E_ACCESSDENIED);
  EXPECT_EQ(StorageApi::DeleteScheduledTrim2(params(255, "", 0, 0)), StorageApi::FAIL);
  EXPECT_EQ(StorageApi::ScheduleTrim2("", params(255, "", 0, 0)), StorageApi::FAIL);
  store.setFault("delete", 0);
  store.setFault("connect", E_ACCESSDENIED);
  EXPECT_EQ(StorageApi::DeleteScheduledTrim2(params(255, "", 0, 0)), StorageApi::FAIL);
  store.setFault("connect", 0);
  EXPECT_EQ(xml(), before);
}

TEST_F(ScheduledTrim, ParametersAreCheckedBeforeAnythingChanges) {
  ASSERT_EQ(StorageApi::ScheduleTrim2("C: ", params(1, "Sunday", 2, 15)), StorageApi::OK);
  const std::string before = xml();
  const struct {
    uint32_t frequency;
    const char* day;
    int hour, minute;
    StorageApi::eRetCode result;
  } cases[] = {
      {1, "Monday", 24, 0, StorageApi::INVALID_ARG}, {0, "", 23, 60, StorageApi::INVALID_ARG},
      {1, "monday", 1, 0, StorageApi::INVALID_ARG},  {1, "", 1, 0, StorageApi::INVALID_ARG},
      {1, " Monday", 1, 0, StorageApi::INVALID_ARG}, {2, "Monday", 1, 0, StorageApi::FAIL},
      {2, "Someday", 1, 0, StorageApi::FAIL},        {7, "", 1, 0, StorageApi::FAIL},
      {255, "", 24, 0, StorageApi::INVALID_ARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frequency) + " " + c.day + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute));
    EXPECT_EQ(StorageApi::ScheduleTrim2("D: ", params(c.frequency, c.day, c.hour, c.minute)), c.result);
    EXPECT_EQ(xml(), before);
  }
  EXPECT_EQ(StorageApi::DeleteScheduledTrim2(params(0, "", 23, 60)), StorageApi::INVALID_ARG);
  EXPECT_EQ(StorageApi::DeleteScheduledTrim("C", params(1, "x", 0, 60)), StorageApi::INVALID_ARG);
  EXPECT_EQ(xml(), before);
  // A removal needs no weekday.
  EXPECT_EQ(StorageApi::ScheduleTrim2("", params(255, "", 23, 59)), StorageApi::OK);
  EXPECT_TRUE(xml().empty());

  const struct {
    const char* day;
    uint16_t mask;
  } days[] = {{"Sunday", 1},  {"Monday", 2},    {"Tuesday", 4},  {"Wednesday", 8}, {"Thursday", 16},
              {"Friday", 32}, {"Saturday", 64}, {"saturday", 0}, {"Sun", 0}};
  for (const auto& d : days) {
    EXPECT_EQ(FsUtil::WeekdayMask(d.day), d.mask) << d.day;
    EXPECT_EQ(FsUtil::IsWeekdayName(d.day), d.mask ? StorageApi::OK : StorageApi::INVALID_ARG) << d.day;
  }
}

TEST(TaskScheduler, RefusesThreadsWithoutCom) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  ITaskService* service = reinterpret_cast<ITaskService*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             reinterpret_cast<void**>(&service)),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(service, nullptr);
  EXPECT_EQ(StorageApi::ScheduleTrim2("C: ", params(0, "", 1, 0)), StorageApi::FAIL);
  EXPECT_TRUE(sim::TaskStore(m->stateDir()).list().empty());
}

TEST(StorageApiCloneDrive, RecreatesTheRecoveryTaskAndHandsItsArgumentsToTheCloneEngine) {
  // The running Windows on drive 0: the engine reads the volumes to see that the target is not its.
  ScopedMachine m([](sim::MachineBuilder& b) {
    constexpr uint64_t kBytes = 2048ull << 20;
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
    b.withLayout(0, sim::presets::windowsGptLayout(kBytes / 512));
    for (auto& v : sim::presets::windowsVolumes(0)) b.withVolume(std::move(v));
  });
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{1048576, 104857600}, {2097152000, 0}};
  StorageApi::sProgress progress;
  {
    sim::TaskStore(m->stateDir()).remove("Qsten2Task\\EnableRecoveryEnvironment");
    char letter = 'Q';
    // No drive 1 here: the engine gets as far as the target's read-only attribute.
    EXPECT_EQ(StorageApi::CloneDrive("\\\\.\\PhysicalDrive1", "\\\\.\\PhysicalDrive0", ranges, true, letter, &progress),
              static_cast<StorageApi::eRetCode>(2));
    EXPECT_EQ(progress.failureText(), "Failed to clear readonly: the destination drive is no longer connected");
    EXPECT_EQ(letter, 'Q');
    bool targetSelected = false;
    for (const auto& run : sim::StandInJournal::runs(m->stateDir(), "diskpart"))
      targetSelected =
          targetSelected || run.script.find("select disk 1\nattributes disk clear readonly") != std::string::npos;
    EXPECT_TRUE(targetSelected);
    const auto q = testsupport::runProgram("schtasks /query /tn Qsten2Task\\EnableRecoveryEnvironment");
    EXPECT_EQ(q.exitCode, 0u) << q.output;
    EXPECT_NE(q.output.find("EnableRecoveryEnvironment                N/A                    Ready"), std::string::npos)
        << q.output;
  }
  // An engine that refuses at once still leaves the task behind.
  char letter = 0;
  EXPECT_EQ(StorageApi::CloneDrive("\\\\.\\PhysicalDriveX", "\\\\.\\PhysicalDrive0", ranges, false, letter, &progress),
            StorageApi::INVALID_ARG);
  EXPECT_EQ(progress.failureText(), "Invalid target drive index");
  const auto task = sim::TaskStore(m->stateDir()).find("\\Qsten2Task\\EnableRecoveryEnvironment");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->runLevel, 1);
  ASSERT_EQ(task->triggers.size(), 1u);
  EXPECT_EQ(task->triggers[0].kind, sim::TaskTrigger::Kind::Logon);
  ASSERT_EQ(task->actions.size(), 1u);
  EXPECT_EQ(task->actions[0].command, "cmd.exe");
  EXPECT_EQ(task->actions[0].arguments, "/c reagentc /enable");
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "schtasks");
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2].args,
            (std::vector<std::string>{"/delete", "/tn", "Qsten2Task\\EnableRecoveryEnvironment", "/f"}));
  EXPECT_EQ(runs.back().args,
            (std::vector<std::string>{"/create", "/tn", "Qsten2Task\\EnableRecoveryEnvironment", "/tr",
                                      "cmd.exe /c reagentc /enable", "/sc", "ONLOGON", "/RL", "HIGHEST", "/F"}));
}

// A deletion that never ends is stopped before the creation reuses its task: the task is made
// all the same.
TEST(StorageApiCloneDrive, ADeletionThatHangsIsEndedBeforeTheTaskIsCreated) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
  sim::TaskStore(m->stateDir()).remove("Qsten2Task\\EnableRecoveryEnvironment");
  sim::addStandInFault(m->stateDir(), {"schtasks", sim::StandInFault::Kind::Hang, 0, 2, 1});
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{1048576, 104857600}};
  StorageApi::sProgress progress;
  char letter = 0;
  // The wait for the hung deletion passes on the machine's clock, in full.
  sim::VirtualTimeScope time;
  const uint64_t before = sim::Clock::instance().nowMs();
  EXPECT_EQ(StorageApi::CloneDrive("\\\\.\\PhysicalDriveX", "\\\\.\\PhysicalDrive0", ranges, false, letter, &progress),
            StorageApi::INVALID_ARG);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 30000u);
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "schtasks");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args.front(), "/delete");
  EXPECT_EQ(runs[1].args.front(), "/create");
  EXPECT_TRUE(sim::TaskStore(m->stateDir()).find("\\Qsten2Task\\EnableRecoveryEnvironment"));
}
