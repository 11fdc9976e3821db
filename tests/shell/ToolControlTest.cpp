// Self-test and secure erase through the controller and the drives' progress models: starts,
// busy drives, progress routing, results, stops, telemetry and the keep-awake request.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSemaphore>
#include <QSignalSpy>

#include <atomic>
#include <memory>
#include <vector>

#include "DataStorage.h"
#include "DiskManager.h"
#include "Events.h"
#include "FakeToolOperations.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "SelfTestModel.h"
#include "ShellTestSupport.h"
#include "api/DriveScan.h"
#include "platform/PowerRequests.h"
#include "sim/Clock.h"
#include "sim/MachineBuilder.h"

using shelltest::noticeText;
using shelltest::noticeWithId;
using shelltest::partition;
using shelltest::waitFor;

namespace {

quint64 idOf(const char* title) {
  return NotificationsController::hashId(QString::fromLatin1(title));
}

// Start and stop events as telemetry gets them, with the consent the test gives.
struct Telemetry {
  Telemetry() {
    QuillstoneController::setTelemetrySink(
        {[this] { return consent; }, [this](DataCollection::BaseEvent* e, bool) { starts.emplace_back(e); }});
    ProgressModel::setTelemetrySink(
        {[this] { return consent; }, [this](const ToolStopRecord& r) { stops.push_back(r); }});
  }
  ~Telemetry() {
    QuillstoneController::setTelemetrySink({});
    ProgressModel::setTelemetrySink({});
  }
  bool consent = true;
  std::vector<std::unique_ptr<DataCollection::BaseEvent>> starts;
  std::vector<ToolStopRecord> stops;
};

// A drive operation that reports half done, then waits for a permit, then ends with `result`
// (or ABORTED when cancelled meanwhile).
struct GatedOperation {
  QSemaphore gate;
  std::atomic<int32_t> result{0};
  std::atomic<int> calls{0};
  StorageApi::eRetCode run(StorageApi::sProgress* progress) {
    ++calls;
    progress->total = 100;
    progress->current = 50;
    while (!gate.tryAcquire(1, 10)) {
      if (progress->cancel) return StorageApi::ABORTED;
    }
    progress->current = 100;
    return static_cast<StorageApi::eRetCode>(result.load());
  }
};

// Three drives from the test's operations: NVMe at rows 0 and 1, a drive with D: and E: at row 2.
class ToolControl : public ::testing::Test {
 protected:
  ToolControl() : c_(QuillstoneController::instance()) {
    ops_.scanNumber = [](int number, StorageApi::sDriveInfo& info) {
      if (number > 2) return StorageApi::ABORTED;
      info = dmtest::fakeRecord(number, "S" + std::to_string(number), "Model " + std::to_string(number));
      if (number == 2) {
        info.busType = 7;
        info.partitions = {partition('D', L"Basic data partition", 1000, L"Data", 512 * 400),
                           partition('E', L"Basic data partition", 1000, L"More", 512 * 100)};
      }
      return StorageApi::OK;
    };
    // The drive as an erase leaves it: no partitions.
    ops_.scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
      const int number = path.back() - '0';
      info = dmtest::fakeRecord(number, "S" + std::to_string(number), "Model " + std::to_string(number));
      return StorageApi::OK;
    };
    ops_.test = [this](const std::string& path, std::vector<StorageApi::sSelfTestLog>* logs,
                       StorageApi::sSelfTestMode mode, StorageApi::sProgress* progress) {
      (path.back() == '0' ? testCalls0 : testCalls1)++;
      if (mode == StorageApi::SELF_TEST_READ_LOG) return StorageApi::OK;
      const StorageApi::eRetCode r = test_.run(progress);
      logs->push_back({static_cast<uint32_t>(mode), 0, 1234, 0, 0});
      return r;
    };
    ops_.erase = [this](uint64_t&, const std::string&, StorageApi::sProgress* progress, unsigned) {
      return erase_.run(progress);
    };
    DiskManager* dm = DiskManager::instance();
    EXPECT_TRUE(dm->scanAllDisks());
    EXPECT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
    EXPECT_EQ(c_->drivesModel()->rowCount(), 3);
    NotificationsController::instance()->history().removeAll();
    telemetry_.starts.clear();  // the scan's event
  }
  ~ToolControl() override {
    test_.gate.release(100);
    erase_.gate.release(100);
    DiskManager* dm = DiskManager::instance();
    waitFor([dm] { return dm->isSlotAvailable(0) && dm->isSlotAvailable(1) && dm->isSlotAvailable(2); });
    c_->setDriveSelection(-1);
  }
  DriveModel* row(int r) { return c_->drivesModel()->at(r); }

  shelltest::StoreFixture fixture_;
  dmtest::FakeToolOperations ops_;
  GatedOperation test_;
  GatedOperation erase_;
  std::atomic<int> testCalls0{0};
  std::atomic<int> testCalls1{0};
  Telemetry telemetry_;
  QuillstoneController* c_;
};

}  // namespace

TEST_F(ToolControl, ShortSelfTestOfOneRow) {
  c_->setDriveSelection(1);
  QSignalSpy logs(c_->selfTestModel(), &SelfTestModel::modelChanged);
  SelfTestProgress* one = row(1)->selfTestProgress();
  one->start();
  ASSERT_TRUE(one->isRunning());
  EXPECT_EQ(one->etaSeconds(), 120u);
  EXPECT_FALSE(DiskManager::instance()->isSlotAvailable(1));
  ASSERT_TRUE(waitFor([&] { return one->progress() > 0.4; }));
  EXPECT_EQ(row(0)->selfTestProgress()->progress(), 0.0);
  EXPECT_FALSE(row(0)->selfTestProgress()->isRunning());
  EXPECT_EQ(row(1)->secureEraseProgress()->progress(), 0.0);
  test_.gate.release();
  ASSERT_TRUE(waitFor([&] { return one->isFinished() && DiskManager::instance()->isSlotAvailable(1); }));
  EXPECT_TRUE(one->isSuccess());
  EXPECT_EQ(one->resultMessage(), "Process successfully completed.");
  Notification* n = noticeWithId(idOf("Self-test on Disk 1"));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(noticeText(n), "Self-test on Disk 1 successfully completed.");
  EXPECT_EQ(n->type(), Notification::Success_Notification);
  EXPECT_GE(one->cooldown(), 599u);
  EXPECT_LE(one->cooldown(), 600u);
  EXPECT_GE(logs.count(), 1);  // row 1 is selected: its log is read again
  EXPECT_EQ(c_->selfTestModel()->numberLog(), 1);
  // One start event with the drive's identity, one stop event.
  ASSERT_EQ(telemetry_.starts.size(), 1u);
  auto* start = dynamic_cast<DataCollection::StartToolEvent*>(telemetry_.starts[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->eventName(), "vrlx_tool_start");
  const QJsonObject a = start->attributesToJson();
  EXPECT_EQ(a.value("modelNumber").toString(), "Model 1");
  EXPECT_EQ(a.value("serialNumber").toString(), "S1");
  ASSERT_EQ(telemetry_.stops.size(), 1u);
  EXPECT_EQ(telemetry_.stops[0].sessionId, one->sessionId());
  EXPECT_EQ(telemetry_.stops[0].resultCode, 0);
}

TEST_F(ToolControl, TheLogOfAnotherRowIsNotReloaded) {
  c_->setDriveSelection(0);
  c_->setDriveSelection(0);  // back to its details; still row 0
  QSignalSpy logs(c_->selfTestModel(), &SelfTestModel::modelChanged);
  c_->setDriveSelection(1);
  logs.clear();
  SelfTestProgress* one = row(1)->selfTestProgress();
  one->start();
  c_->setDriveSelection(0);
  logs.clear();
  test_.gate.release();
  ASSERT_TRUE(waitFor([&] { return one->isFinished() && DiskManager::instance()->isSlotAvailable(1); }));
  EXPECT_EQ(logs.count(), 0);
}

TEST_F(ToolControl, EstimatesByMode) {
  c_->setDriveSelection(0);
  c_->doSelfTest(2);
  EXPECT_EQ(row(0)->selfTestProgress()->etaSeconds(), 600u);
  c_->stopSelfTest();
  ASSERT_TRUE(waitFor([&] { return row(0)->selfTestProgress()->isFinished(); }));
  EXPECT_EQ(row(0)->selfTestProgress()->resultMessage(), "Process was canceled.");
  ASSERT_TRUE(waitFor([&] { return DiskManager::instance()->isSlotAvailable(0); }));
  c_->doSelfTest(1);
  EXPECT_EQ(row(0)->selfTestProgress()->etaSeconds(), 120u);
  test_.gate.release();
}

TEST_F(ToolControl, ResultTable) {
  struct Case {
    uint32_t code;
    const char* notice;
    NotificationType type;
    const char* panel;
  };
  const Case cases[] = {
      {0, "Self-test on Disk 0 successfully completed.", Notification::Success_Notification,
       "Process successfully completed."},
      {0x80000010u, "Self-test on Disk 0 was canceled.", Notification::Warning_Notification, "Process was canceled."},
      {0x80000100u, "Self-test on Disk 0 failed: access denied.", Notification::Alert_Notification,
       "Process failed: access denied."},
      {99, "Self-test on Disk 0 was interrupted by the system.", Notification::Warning_Notification,
       "Process was interrupted by the system."},
      {0x80000007u, "Self-test on Disk 0 failed. ", Notification::Alert_Notification, "Process failed. "},
  };
  c_->setDriveSelection(0);
  SelfTestProgress* p = row(0)->selfTestProgress();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.notice);
    test_.result = static_cast<int32_t>(k.code);
    ASSERT_TRUE(waitFor([] { return DiskManager::instance()->isSlotAvailable(0); }));
    p->start();
    ASSERT_TRUE(p->isRunning());
    test_.gate.release();
    ASSERT_TRUE(waitFor([&] { return p->isFinished(); }));
    Notification* n = noticeWithId(idOf("Self-test on Disk 0"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(noticeText(n), k.notice);
    EXPECT_EQ(n->type(), k.type);
    EXPECT_EQ(p->resultMessage(), k.panel);
    EXPECT_EQ(p->isSuccess(), k.code == 0);
  }
}

TEST_F(ToolControl, ConcurrentSelfTestAndSecureEraseSideBySide) {
  c_->setDriveSelection(0);
  row(0)->selfTestProgress()->start();
  c_->setDriveSelection(2);
  SecureEraseProgress* erase = row(2)->secureEraseProgress();
  erase->start();
  ASSERT_TRUE(erase->isRunning());
  EXPECT_TRUE(platform::systemKeptAwake());
  ASSERT_TRUE(waitFor([&] { return erase->progress() > 0.4 && row(0)->selfTestProgress()->progress() > 0.4; }));
  // Each bar follows its own command only.
  EXPECT_EQ(row(2)->selfTestProgress()->progress(), 0.0);
  EXPECT_EQ(row(0)->secureEraseProgress()->progress(), 0.0);
  EXPECT_EQ(row(1)->selfTestProgress()->progress(), 0.0);

  // A second start on the busy row: the notice, no command.
  const int before = testCalls1 + testCalls0;
  NotificationsController::instance()->history().removeAll();
  row(2)->selfTestProgress()->start();
  Notification* busy = noticeWithId(idOf("Self-test on Disk 2"));
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(noticeText(busy), "The Disk 2 is running another task");
  EXPECT_EQ(busy->type(), Notification::Warning_Notification);
  EXPECT_FALSE(row(2)->selfTestProgress()->isRunning());
  erase->start();  // the erase itself again: refused, the running one goes on
  EXPECT_EQ(noticeText(noticeWithId(idOf("Secure erase on Disk 2"))), "The Disk 2 is running another task");
  EXPECT_EQ(erase_.calls, 1);
  // The read-only mode on a busy row: nothing at all.
  NotificationsController::instance()->history().removeAll();
  c_->doSelfTest(3);
  EXPECT_EQ(NotificationsController::instance()->history().count(), 0);
  EXPECT_EQ(testCalls1 + testCalls0, before);

  test_.gate.release();
  ASSERT_TRUE(waitFor([&] { return row(0)->selfTestProgress()->isFinished(); }));
  EXPECT_TRUE(platform::systemKeptAwake());  // the erase still runs
  erase_.gate.release();
  ASSERT_TRUE(waitFor([&] { return erase->isFinished(); }));
  EXPECT_FALSE(platform::systemKeptAwake());
  EXPECT_TRUE(erase->isSuccess());
  EXPECT_EQ(telemetry_.starts.size(), 2u);
  EXPECT_EQ(telemetry_.stops.size(), 2u);
}

TEST_F(ToolControl, SecureEraseStartStopAndBusyDrive) {
  c_->setDriveSelection(2);
  DriveModel* d = row(2);
  ASSERT_EQ(d->totalUsedSpace(), 500u);
  QSignalSpy sizes(d, &DriveModel::totalAllocatedSpaceChanged);
  QSignalSpy partitions(d->partitionsModel(), &QAbstractItemModel::modelReset);
  telemetry_.consent = false;
  SecureEraseProgress* erase = d->secureEraseProgress();
  ASSERT_EQ(c_->optimizeModel()->rowCount(), 2);  // D: and E:
  erase->start();
  EXPECT_EQ(c_->optimizeModel()->rowCount(), 0);
  EXPECT_EQ(d->totalUsedSpace(), 0u);
  EXPECT_EQ(sizes.count(), 1);
  EXPECT_EQ(erase->etaSeconds(), 120u);
  erase->stop();
  ASSERT_TRUE(waitFor([&] { return erase->isFinished(); }));
  EXPECT_EQ(erase->resultMessage(), "Process was canceled.");
  EXPECT_EQ(noticeText(noticeWithId(idOf("Secure erase on Disk 2"))), "Secure erase on Disk 2 was canceled.");
  EXPECT_GE(partitions.count(), 1);
  EXPECT_TRUE(telemetry_.starts.empty());
  EXPECT_TRUE(telemetry_.stops.empty());

  // A busy drive leaves the model idle: no run, no session, no event.
  telemetry_.consent = true;
  ASSERT_TRUE(waitFor([] { return DiskManager::instance()->isSlotAvailable(2); }));
  ASSERT_NE(DiskManager::instance()->createCommand(DiskManager::SelfTest, 2), nullptr);
  SecureEraseProgress fresh;
  fresh.setDriveIndex(2);
  fresh.start();
  EXPECT_FALSE(fresh.isRunning());
  EXPECT_EQ(fresh.sessionId(), 0);
  EXPECT_TRUE(telemetry_.starts.empty());
  DiskManager::instance()->stopSlot(2);
}

TEST_F(ToolControl, AnIndexOutsideTheListStartsNothing) {
  NotificationsController::instance()->history().removeAll();
  for (int index : {-1, 3}) {
    c_->setDriveSelection(index);
    c_->doSelfTest(1);
    EXPECT_FALSE(c_->doSecureErase());
    c_->stopSelfTest();
    c_->stopSecureErase();
  }
  EXPECT_EQ(testCalls0 + testCalls1, 0);
  EXPECT_EQ(erase_.calls, 0);
  EXPECT_EQ(NotificationsController::instance()->history().count(), 0);
}

TEST_F(ToolControl, DiskCloneProgressStopAndEnd) {
  DiskCloneProgress* clone = row(2)->diskCloneProgress();
  clone->ProgressModel::start(false);
  clone->stop();
  EXPECT_TRUE(clone->isCanceling());
  EXPECT_EQ(clone->resultMessage(), "Please wait while we clean up temporary files.");
  EXPECT_TRUE(clone->isRunning());
  QSignalSpy partitions(row(2)->partitionsModel(), &QAbstractItemModel::modelReset);
  clone->onFinished(0x80000010, QString(), QString());
  EXPECT_FALSE(clone->isCanceling());
  EXPECT_EQ(clone->resultMessage(), "Process was canceled.");
  EXPECT_EQ(partitions.count(), 1);

  clone->ProgressModel::start(false);
  clone->onFinished(1, "disk busy", "Copying partition 2");
  EXPECT_EQ(clone->resultMessage(), "Process failed. Copying partition 2");
  EXPECT_EQ(noticeText(noticeWithId(idOf("Disk clone on Disk 2"))), "Disk clone on Disk 2 failed. Copying partition 2");
  EXPECT_EQ(partitions.count(), 2);
  EXPECT_FALSE(platform::systemKeptAwake());
}

TEST(SelfTestModel, TextsAsATable) {
  struct Case {
    bool nvme;
    uint code, result;
    quint64 segment;
    const char* type;
    const char* status;
    const char* segmentText;
  };
  const Case cases[] = {
      {true, 1, 0, 0, "Short Test", "Test completed successfully", ""},
      {true, 2, 7, 5, "Long Test", "Self-test completed and indicates possible SSD defect", "NVM integrity"},
      {true, 15, 1, 10, "Abort", "Test could not be completed and we have no result", ""},
      {true, 0, 8, 9, "", "Test could not be completed and we have no result", "SMART Check"},
      {false, 1, 0, 1, "Short Test", "Success", "RAM Check"},
      {false, 2, 15, 7, "Long Test", "In Progress", "Media Check"},
      {false, 1, 9, 8, "Short Test", "Unknown with code9", "Data Integrity"},
      {false, 1, 16, 6, "Short Test", "Aborted by Command", "Data Integrity"},
      {false, 3, 8, 4, "", "Handling Damage", "Metadata validation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.status));
    EXPECT_EQ(SelfTestModel::typeText(k.code), k.type);
    EXPECT_EQ(SelfTestModel::resultText(k.nvme, k.result), k.status);
    EXPECT_EQ(SelfTestModel::segmentText(k.segment), k.segmentText);
  }
}

TEST(SelfTestModel, RowsOfTheSelectedDrive) {
  shelltest::StoreFixture fixture;
  shelltest::storeHolds({shelltest::record(0, "A"), shelltest::record(1, "B", 11, "SATA 3.2", "x")});
  DataStorage::instance()->drives().at(0)->setSelfTestLogs({{2, 7, 100, 5, 0x1234}, {1, 0, 90, 0, 0}});
  DataStorage::instance()->drives().at(1)->setSelfTestLogs({{1, 9, 10, 0, 0}});
  SelfTestModel m;
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  m.setDriveIndex(0);
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(m.numberLog(), 2);
  const QModelIndex first = m.index(0, 0);
  EXPECT_EQ(m.data(first, 257).toInt(), 0);
  EXPECT_EQ(m.data(first, 258).toString(), "Long Test");
  EXPECT_EQ(m.data(first, 259).toString(), "Self-test completed and indicates possible SSD defect");
  EXPECT_EQ(m.data(first, 260).toInt(), 7);
  EXPECT_EQ(m.data(first, 261).toString(), "NVM integrity");
  EXPECT_EQ(m.data(first, 262).toULongLong(), 100u);
  EXPECT_EQ(m.data(first, 263).toULongLong(), 0x1234u);
  for (int role : {0, 256, 264}) EXPECT_FALSE(m.data(first, role).isValid()) << role;
  m.setDriveIndex(1);
  EXPECT_EQ(m.data(m.index(0, 0), 259).toString(), "Unknown with code9");
  for (int index : {-1, 2}) {
    m.setDriveIndex(index);
    EXPECT_EQ(m.rowCount(), 0);
    EXPECT_EQ(m.numberLog(), 0);
  }
}

TEST(ToolControlSimulated, ShortSelfTestOnASimulatedNvmeDriveInVirtualTime) {
  shelltest::StoreFixture fixture;
  testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(0)));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
  });
  sim::VirtualTimeScope time;
  Telemetry telemetry;
  QuillstoneController* c = QuillstoneController::instance();
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
  ASSERT_EQ(c->drivesModel()->rowCount(), 2);
  NotificationsController::instance()->history().removeAll();
  c->setDriveSelection(1);
  const int logsBefore = c->selfTestModel()->numberLog();
  SelfTestProgress* one = c->drivesModel()->at(1)->selfTestProgress();
  one->start();
  ASSERT_TRUE(one->isRunning());
  ASSERT_TRUE(waitFor([&] { return one->isFinished() && dm->isSlotAvailable(1); }, 120000));
  EXPECT_TRUE(one->isSuccess()) << one->resultMessage().toStdString();
  EXPECT_EQ(noticeText(noticeWithId(idOf("Self-test on Disk 1"))), "Self-test on Disk 1 successfully completed.");
  EXPECT_EQ(one->resultMessage(), "Process successfully completed.");
  EXPECT_FALSE(c->drivesModel()->at(0)->selfTestProgress()->isRunning());
  EXPECT_EQ(c->drivesModel()->at(0)->selfTestProgress()->progress(), 0.0);
  EXPECT_EQ(c->selfTestModel()->numberLog(), logsBefore + 1);
  EXPECT_EQ(c->selfTestModel()->data(c->selfTestModel()->index(0, 0), SelfTestModel::TypeRole).toString(),
            "Short Test");
  c->setDriveSelection(-1);
}
