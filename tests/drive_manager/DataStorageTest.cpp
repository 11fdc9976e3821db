#include <gtest/gtest.h>

#include <QObject>

#include <optional>
#include <thread>
#include <vector>

#include "DataStorage.h"
#include "FakeOptimizeOperations.h"
#include "TestMachine.h"
#include "sim/Tasks.h"

using dmtest::FakeOptimizeOperations;

namespace {

StorageApi::sPartEntry part(char letter) {
  StorageApi::sPartEntry e;
  e.name = L"Basic data partition";
  e.sectors = 1000;
  e.volume.letter = letter;
  e.volume.bitLocker = 4;
  return e;
}

StorageApi::sDriveInfo record(uint32_t number, std::vector<char> letters = {}, const std::string& model = "X") {
  StorageApi::sDriveInfo r;
  r.index = number;
  r.name = "\\\\.\\PhysicalDrive" + std::to_string(number);
  r.identify.model = model;
  for (char l : letters) r.partitions.push_back(part(l));
  return r;
}

class DataStorageTest : public ::testing::Test {
 protected:
  DataStorageTest() : machine_([](sim::MachineBuilder&) {}), store_(DataStorage::instance()) { store_->clearDrives(); }
  ~DataStorageTest() override { store_->clearDrives(); }

  std::vector<uint32_t> numbers() const {
    std::vector<uint32_t> out;
    for (DriveInfo* d : store_->drives()) out.push_back(d->index());
    return out;
  }

  testsupport::ScopedMachine machine_;
  DataStorage* store_;
  FakeOptimizeOperations ops_;
};

// The store over the storage layer's own operations and the simulated machine's Task Scheduler.
class DataStorageTaskScheduler : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  std::optional<sim::TaskRecord> task() { return sim::TaskStore(machine_->stateDir()).find("Qsten2Task\\Optimize"); }

  static QString todayAt(const char* time) { return QString::fromStdString(testsupport::todayAt(time)); }

  testsupport::ScopedMachine machine_{[](sim::MachineBuilder&) {}};
  DataStorage* store_ = DataStorage::instance();
};

}  // namespace

TEST_F(DataStorageTest, MergesKeepTheListSortedAndOnlyAnAppendSignals) {
  int changes = 0;
  QObject context;
  QObject::connect(store_, &DataStorage::dataChanged, &context, [&] { ++changes; });
  store_->updateFromScan(record(2));
  store_->updateFromScan(record(0, {'C', 'D'}));
  store_->updateFromScan(record(1));
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(changes, 1);

  ASSERT_NE(store_->systemPartition(), nullptr);
  EXPECT_EQ(store_->systemPartition()->letter(), 'C');
  EXPECT_EQ(store_->systemDrive(), store_->drives()[0]);
  EXPECT_EQ(store_->systemPartition()->drive(), store_->drives()[0]);

  store_->updateFromScan(record(1, {}, "new model"));  // replaced, never duplicated
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(store_->drives()[1]->modelNumber(), "new model");
  store_->updateFromScan(record(5));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(store_->drives()[0]->thread(), store_->thread());
}

TEST_F(DataStorageTest, ConcurrentMergesFromSixteenScanThreadsKeepOneDrivePerNumber) {
  std::vector<std::thread> scans;
  for (uint32_t n = 0; n < 16; ++n) scans.emplace_back([this, n] { store_->updateFromScan(record(15 - n)); });
  for (auto& t : scans) t.join();
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n < 16; ++n) expected.push_back(n);
  EXPECT_EQ(numbers(), expected);
}

TEST_F(DataStorageTest, SetOptimizeScheduleTable) {
  const struct {
    uint day;
    uint8_t hour, minute;
    uint32_t frequency;
    const char* dayName;
  } steps[] = {
      {3, 2, 30, 1, "Wednesday"}, {0, 1, 0, 0, "Wednesday"}, {8, 5, 6, 0, "Wednesday"},
      {7, 23, 59, 1, "Sunday"},   {1, 0, 0, 1, "Monday"},    {200, 4, 4, 1, "Monday"},
  };
  for (const auto& s : steps) {
    store_->setOptimizeSchedule(s.day, s.hour, s.minute);
    const auto p = DataStorage::pendingSchedule();
    EXPECT_EQ(p.frequency, s.frequency) << s.day;
    EXPECT_EQ(p.day, s.dayName) << s.day;
    EXPECT_EQ(p.hour, s.hour) << s.day;
    EXPECT_EQ(p.minute, s.minute) << s.day;
  }
}

TEST_F(DataStorageTest, ApplyRegistersTheTaskAndReadsBackDayBoundaryAndLetters) {
  store_->setOptimizeSchedule(5, 3, 15);
  EXPECT_EQ(store_->applyOptimizeSchedule({'C', 'D'}), StorageApi::OK);
  EXPECT_EQ(ops_.calls, std::vector<std::string>{"schedule C: D: "});  // replaced, not deleted first
  EXPECT_TRUE(store_->loadOptimizeTask());
  EXPECT_EQ(store_->optimizeDay(), 5u);
  EXPECT_EQ(store_->optimizeStartBoundary(), "2026-01-01T03:15:00");
  EXPECT_EQ(store_->optimizeDriveLetters(), (QList<char>{'C', 'D'}));
  EXPECT_TRUE(store_->isOptimizeScheduled());
}

TEST_F(DataStorageTest, FailingApplyIsReportedAndTheOldScheduleStays) {
  store_->setOptimizeSchedule(2, 4, 0);
  ASSERT_EQ(store_->applyOptimizeSchedule({'E'}), StorageApi::OK);
  ops_.scheduleResult = StorageApi::FAIL;
  store_->setOptimizeSchedule(0, 22, 0);
  EXPECT_EQ(store_->applyOptimizeSchedule({'C', 'D'}), StorageApi::FAIL);
  EXPECT_TRUE(ops_.taskRegistered);
  // What is shown is what the task store holds: the old weekly task of E.
  EXPECT_EQ(store_->optimizeDay(), 2u);
  EXPECT_EQ(store_->optimizeStartBoundary(), "2026-01-01T04:00:00");
  EXPECT_EQ(store_->optimizeDriveLetters(), QList<char>{'E'});
}

TEST_F(DataStorageTest, ApplyWithoutLettersOnlyDeletesTheTask) {
  store_->setOptimizeSchedule(1, 1, 1);
  ASSERT_EQ(store_->applyOptimizeSchedule({'C'}), StorageApi::OK);
  ops_.calls.clear();
  EXPECT_EQ(store_->applyOptimizeSchedule({}), StorageApi::OK);
  EXPECT_EQ(ops_.calls, std::vector<std::string>{"delete"});
  EXPECT_FALSE(store_->loadOptimizeTask());
  EXPECT_EQ(store_->optimizeDay(), 0u);
  EXPECT_EQ(store_->optimizeStartBoundary(), "");
  EXPECT_TRUE(store_->optimizeDriveLetters().isEmpty());
}

TEST_F(DataStorageTest, TaskXmlGivesTheDayFromDaysOfWeekAndLettersWithoutEmptyParts) {
  const struct {
    std::string xml;
    uint32_t day;
    const char* boundary;
    QList<char> letters;
  } cases[] = {
      {FakeOptimizeOperations::taskXml({1, "Friday", 6, 5}, "C: D: "), 5, "2026-01-01T06:05:00", {'C', 'D'}},
      {FakeOptimizeOperations::taskXml({1, "Sunday", 0, 0}, "F: "), 7, "2026-01-01T00:00:00", {'F'}},
      {FakeOptimizeOperations::taskXml({0, "", 12, 0}, "C: "), 0, "2026-01-01T12:00:00", {'C'}},
      {"<Task><Actions><Exec><Arguments>/L /O /U</Arguments></Exec></Actions></Task>", 0, "", {}},
      {"<Task><DaysOfWeek><Someday/></DaysOfWeek><StartBoundary>x", 0, "", {}},  // broken XML
      {"", 0, "", {}},
  };
  for (const auto& c : cases) {
    uint32_t day = 99;
    QString boundary = "old";
    QList<char> letters = {'Q'};
    DataStorage::parseOptimizeTask(QString::fromStdString(c.xml), &day, &boundary, &letters);
    EXPECT_EQ(day, c.day) << c.xml;
    EXPECT_EQ(boundary, QString::fromUtf8(c.boundary)) << c.xml;
    EXPECT_EQ(letters, c.letters) << c.xml;
  }
}

TEST_F(DataStorageTest, SystemScheduleIsOnAtTheFirstEnabledLetterAndGivesItsFrequency) {
  store_->updateFromScan(record(0, {'C', 'd', 0, 'E'}));
  store_->updateFromScan(record(1, {'F'}));
  ops_.systemSettings["E"] = {0, 3};
  ops_.systemSettings["F"] = {1, 3};
  EXPECT_TRUE(store_->isSystemScheduledTrimOn());
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"system C", "system E", "system F"}));
  EXPECT_EQ(store_->optimizeFrequencyText(), "Weekly");

  ops_.systemSettings["F"] = {0, 2};
  EXPECT_FALSE(store_->isSystemScheduledTrimOn());
  EXPECT_EQ(store_->optimizeFrequencyText(), "Daily");  // the last letter's answer
  ops_.systemSettings["F"] = {0, 0};
  EXPECT_FALSE(store_->isOptimizeScheduled());
  EXPECT_EQ(store_->optimizeFrequencyText(), "");
  ops_.systemSettings["F"] = {0, 4};
  store_->isSystemScheduledTrimOn();
  EXPECT_EQ(store_->optimizeFrequencyText(), "Monthly");
  EXPECT_EQ(store_->setSystemScheduledDefrag(true), StorageApi::OK);
}

TEST_F(DataStorageTest, LastOptimizeTimesOfTheSsdLettersBToY) {
  store_->updateFromScan(record(0, {'A', 'B', 'C', 'Y', 'Z'}, "Velmora KM1"));  // "KM": an SSD
  store_->updateFromScan(record(1, {'D'}, "Spinning disk"));
  const QDateTime untouched(QDate(2000, 1, 1), QTime(0, 0, 0), Qt::LocalTime);
  for (char l : {'A', 'D', 'Z'}) store_->setLastOptimizeTime(l, untouched);
  ops_.lastTimes["C:"] = {2026, 3, 2, 10, 14, 5, 9, 999};
  ops_.lastTimes["B:"] = {2025, 12, 3, 31, 23, 59, 58, 1};
  store_->updateLastOptimizeTimes();
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"time B:", "time C:", "time Y:"}));
  const auto times = store_->lastOptimizeTimes();
  EXPECT_EQ(times.value('C'), QDateTime(QDate(2026, 3, 10), QTime(14, 5, 9), Qt::LocalTime));
  EXPECT_EQ(times.value('B'), QDateTime(QDate(2025, 12, 31), QTime(23, 59, 58), Qt::LocalTime));
  EXPECT_TRUE(times.contains('Y'));
  EXPECT_FALSE(times.value('Y').isValid());  // no run recorded
  for (char l : {'A', 'D', 'Z'}) EXPECT_EQ(times.value(l), untouched) << l;
}

TEST_F(DataStorageTaskScheduler, ApplyLeavesTheTaskWithTheVolumeArgumentsAndLoadReadsItBack) {
  store_->setOptimizeSchedule(5, 3, 15);
  ASSERT_EQ(store_->applyOptimizeSchedule({'C', 'D'}), StorageApi::OK);
  const auto registered = task();
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->actions.size(), 1u);
  EXPECT_EQ(registered->actions[0].arguments, "/L /O /U C: D: ");
  ASSERT_EQ(registered->triggers.size(), 1u);
  EXPECT_EQ(registered->triggers[0].daysOfWeek, 32u);  // Friday
  EXPECT_EQ(sim::TaskStore(machine_->stateDir()).list().size(), 1u);

  // Read back from the XML the Task Scheduler returns, not from what was asked.
  EXPECT_TRUE(store_->loadOptimizeTask());
  EXPECT_EQ(store_->optimizeDay(), 5u);
  EXPECT_EQ(store_->optimizeStartBoundary(), todayAt("03:15:00"));
  EXPECT_EQ(store_->optimizeDriveLetters(), (QList<char>{'C', 'D'}));
  EXPECT_TRUE(store_->isOptimizeScheduled());

  // A daily schedule replaces the weekly one in the same task.
  store_->setOptimizeSchedule(0, 22, 45);
  ASSERT_EQ(store_->applyOptimizeSchedule({'E'}), StorageApi::OK);
  EXPECT_EQ(task()->actions[0].arguments, "/L /O /U E: ");
  EXPECT_EQ(store_->optimizeDay(), 0u);
  EXPECT_EQ(store_->optimizeStartBoundary(), todayAt("22:45:00"));
  EXPECT_EQ(store_->optimizeDriveLetters(), QList<char>{'E'});
}

TEST_F(DataStorageTaskScheduler, RefusedRegistrationKeepsTheOldTaskAndNoLettersDeleteIt) {
  store_->setOptimizeSchedule(2, 4, 0);
  ASSERT_EQ(store_->applyOptimizeSchedule({'E'}), StorageApi::OK);
  sim::TaskStore(machine_->stateDir()).setFault("register", E_ACCESSDENIED);
  store_->setOptimizeSchedule(0, 1, 0);
  EXPECT_EQ(store_->applyOptimizeSchedule({'C', 'D'}), StorageApi::FAIL);
  ASSERT_TRUE(task());
  EXPECT_EQ(task()->actions[0].arguments, "/L /O /U E: ");
  EXPECT_EQ(store_->optimizeDay(), 2u);
  EXPECT_EQ(store_->optimizeStartBoundary(), todayAt("04:00:00"));
  EXPECT_EQ(store_->optimizeDriveLetters(), QList<char>{'E'});

  sim::TaskStore(machine_->stateDir()).setFault("register", 0);
  sim::TaskStore(machine_->stateDir()).setFault("delete", E_ACCESSDENIED);
  EXPECT_EQ(store_->applyOptimizeSchedule({}), StorageApi::FAIL);
  EXPECT_TRUE(task());
  EXPECT_EQ(store_->optimizeDriveLetters(), QList<char>{'E'});

  sim::TaskStore(machine_->stateDir()).setFault("delete", 0);
  EXPECT_EQ(store_->applyOptimizeSchedule({}), StorageApi::OK);
  EXPECT_FALSE(task());
  EXPECT_FALSE(store_->loadOptimizeTask());
  EXPECT_TRUE(store_->optimizeDriveLetters().isEmpty());
  EXPECT_EQ(store_->optimizeStartBoundary(), "");
}
