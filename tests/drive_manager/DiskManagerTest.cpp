// DiskManager: the slot map, the full rescan with its cool-down, the S.M.A.R.T. refresh and the
// supported-device hand-over. The rescan of a simulated machine runs the storage layer's scans;
// the other cases put in drive operations of their own.
//
// The manager is one per process and a test that lets a rescan time out leaves it refusing
// rescans for good (as the program does: it asks the user to quit); CTest runs each case in a
// process of its own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveManagerTestSupport.h"
#include "FakeToolOperations.h"
#include "Intervals.h"
#include "SupportedDevices.h"
#include "TestMachine.h"

namespace {

using dmtest::fakeRecord;
using dmtest::FakeToolOperations;
using dmtest::waitFor;

// Scans that find drives at the given numbers, with these serial numbers.
void scansFind(FakeToolOperations& ops, const std::map<int, std::string>& serials) {
  ops.scanNumber = [serials](int number, StorageApi::sDriveInfo& info) {
    const auto it = serials.find(number);
    if (it == serials.end()) return StorageApi::ABORTED;
    info = fakeRecord(number, it->second);
    return StorageApi::OK;
  };
}

bool rescanned(DiskManager* dm) {
  return waitFor([dm] { return dm->scanningCount() == 0; });
}

}  // namespace

TEST(DiskManager, RescanOfASimulatedMachineGivesItsDrivesInNumberOrder) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
    b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(3)));
  });
  Intervals::Override tick(Intervals::SmartTick, 20);
  DiskManager* dm = DiskManager::instance();
  QSignalSpy changed(dm, &DiskManager::dataChanged);
  QSignalSpy smart(dm, &DiskManager::drivesSmartChanged);

  ASSERT_TRUE(dm->scanAllDisks());
  EXPECT_EQ(dm->scanningCount(), 16);  // every drive number, absent ones too
  ASSERT_TRUE(rescanned(dm));

  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  ASSERT_EQ(drives.size(), 3);
  const uint32_t numbers[] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(drives[i]->index(), numbers[i]);
    EXPECT_EQ(drives[i]->name(), QStringLiteral("\\\\.\\PhysicalDrive%1").arg(numbers[i]));
    EXPECT_FALSE(drives[i]->serialNumber().isEmpty());
  }
  // Once per scan that ended with a drive in the store: at least the one that added the last
  // drive, never more than the sixteen scans.
  EXPECT_GE(changed.count(), 1);
  EXPECT_LE(changed.count(), 16);
  // The last scan started the refresh, which reads the drives through the layer.
  EXPECT_TRUE(waitFor([&] { return smart.count() >= 1; }));
}

TEST(DiskManager, CommandKindsAndTheSlotMap) {
  FakeToolOperations ops;
  DiskManager* dm = DiskManager::instance();
  for (int kind : {0, 1, 6, 7}) {
    EXPECT_EQ(dm->createCommand(kind, 0), nullptr) << kind;
    EXPECT_TRUE(dm->isSlotAvailable(0));
  }
  AbstractCommand* clone = dm->createCommand(DiskManager::DiskClone, 5);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->commandType(), 4);
  EXPECT_FALSE(dm->isSlotAvailable(5));
  AbstractCommand* first = dm->createCommand(DiskManager::SelfTest, 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->commandType(), 2);
  EXPECT_FALSE(dm->isSlotAvailable(2));
  EXPECT_EQ(dm->getSlot(2), first);
  AbstractCommand* second = dm->createCommand(DiskManager::SecureErase, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->commandType(), 3);
  EXPECT_EQ(dm->getSlot(2), first);  // a recorded slot keeps its command
  delete second;
  AbstractCommand* fw = dm->createCommand(DiskManager::FirmwareUpdate, 4);
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->commandType(), 6);

  EXPECT_EQ(dm->getSlot(9), nullptr);
  dm->stopSlot(9);  // nothing recorded: nothing happens
  QPointer<AbstractCommand> gone(first);
  dm->stopSlot(2);
  EXPECT_TRUE(dm->isSlotAvailable(2));
  EXPECT_TRUE(waitFor([&] { return gone.isNull(); }));
  dm->onSlotFinished(0, 4);
  EXPECT_TRUE(dm->isSlotAvailable(4));
  dm->onSlotFinished(0, 5);
  EXPECT_TRUE(dm->isSlotAvailable(5));
}

TEST(DiskManager, ABusySlotOrAPendingRescanRefusesARescan) {
  FakeToolOperations ops;
  scansFind(ops, {{0, "S0"}});
  Intervals::Override tick(Intervals::SmartTick, 10);
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned(dm));
  QSignalSpy errors(dm, &DiskManager::error);
  QSignalSpy smart(dm, &DiskManager::drivesSmartChanged);

  // A tool holds a slot: refused, the drives stay, and the refresh goes on.
  ASSERT_NE(dm->createCommand(DiskManager::SelfTest, 0), nullptr);
  const int scansBefore = ops.scans;
  EXPECT_FALSE(dm->scanAllDisks());
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].value<DiskManager::ErrorType>(), DiskManager::RescanRefused);
  EXPECT_EQ(ops.scans, scansBefore);
  EXPECT_EQ(DataStorage::instance()->drives().size(), 1);
  smart.clear();
  EXPECT_TRUE(waitFor([&] { return smart.count() >= 1; }));
  dm->stopSlot(0);

  // A rescan while the scans of the last one are still running: refused, the tick stays off.
  QSemaphore release;
  ops.scanNumber = [&release](int, StorageApi::sDriveInfo&) {
    release.acquire();
    return StorageApi::ABORTED;
  };
  ASSERT_TRUE(dm->scanAllDisks());
  EXPECT_FALSE(dm->scanAllDisks());
  EXPECT_EQ(errors.count(), 2);
  QCoreApplication::processEvents();  // the end of the pass the first rescan waited for
  smart.clear();
  QTest::qWait(100);
  EXPECT_EQ(smart.count(), 0);
  release.release(32);  // this rescan and the next
  ASSERT_TRUE(rescanned(dm));
  EXPECT_TRUE(dm->scanAllDisks());  // the manager is idle again
  ASSERT_TRUE(rescanned(dm));
}

TEST(DiskManager, ScansStuckPastTheCoolDownAreLeftToEndWithoutBeingTerminated) {
  FakeToolOperations ops;
  QSemaphore release;
  std::atomic<int> ended{0};
  ops.scanNumber = [&](int, StorageApi::sDriveInfo&) {
    release.acquire();
    ++ended;
    return StorageApi::ABORTED;
  };
  Intervals::Override coolDown(Intervals::ScanCoolDown, 100);
  DiskManager* dm = DiskManager::instance();
  QSignalSpy unfinished(dm, &DiskManager::scanUnfinished);
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([&] { return unfinished.count() >= 2; }));  // repeated at every tick
  EXPECT_EQ(unfinished[0][0].toString(), QStringLiteral("Error"));
  EXPECT_TRUE(unfinished[0][1].toString().startsWith(QStringLiteral("We are unable to retrieve disk information")));
  EXPECT_FALSE(dm->scanAllDisks());  // the user is asked to quit

  // The stuck scans were not killed: each one runs to its end once the layer answers.
  release.release(16);
  EXPECT_TRUE(waitFor([&] { return ended == 16; }));
}

TEST(DiskManager, ConcurrentRefreshTickUpdatesIdleDrivesFromTheLastToTheFirst) {
  FakeToolOperations ops;
  // Drive 2 has no serial number; the tool at position 1 keeps the refresh off that drive.
  ops.scanNumber = [](int number, StorageApi::sDriveInfo& info) {
    if (number > 3) return StorageApi::ABORTED;
    info = fakeRecord(number, number == 2 ? "" : "S" + std::to_string(number));
    info.temperature = 30;
    return StorageApi::OK;
  };
  std::atomic<int> temperature{30};
  ops.refresh = [&](const std::string&, StorageApi::sDriveInfo& info) {
    info.temperature = temperature;
    return StorageApi::OK;
  };
  Intervals::Override tick(Intervals::SmartTick, 10);
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned(dm));
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  ASSERT_EQ(drives.size(), 4);
  ASSERT_NE(dm->createCommand(DiskManager::SelfTest, 1), nullptr);

  QSignalSpy smart(dm, &DiskManager::drivesSmartChanged);
  temperature = 47;
  ASSERT_TRUE(waitFor([&] { return drives[3]->temperature() == 47 && drives[0]->temperature() == 47; }));
  EXPECT_EQ(drives[1]->temperature(), 30);  // busy
  EXPECT_EQ(drives[2]->temperature(), 30);  // no serial number
  EXPECT_GE(smart.count(), 1);
  std::vector<std::string> pass = ops.refreshed();
  ASSERT_GE(pass.size(), 2u);
  pass.resize(2);
  EXPECT_EQ(pass, (std::vector<std::string>{"\\\\.\\PhysicalDrive3", "\\\\.\\PhysicalDrive0"}));
  dm->stopSlot(1);
}

TEST(DiskManager, ConcurrentRescanWaitsForARunningRefreshPassBeforeItEmptiesTheStore) {
  FakeToolOperations ops;
  scansFind(ops, {{0, "S0"}, {1, "S1"}});
  QSemaphore inRefresh, release;
  std::atomic<bool> blocking{false};
  ops.refresh = [&](const std::string&, StorageApi::sDriveInfo&) {
    if (blocking) {
      inRefresh.release();
      release.acquire();
    }
    return StorageApi::OK;
  };
  Intervals::Override tick(Intervals::SmartTick, 10);
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned(dm));
  blocking = true;
  ASSERT_TRUE(waitFor([&] { return inRefresh.tryAcquire(); }));
  // The pass holds drive 1 (read from the end); the rescan must not destroy it under the pass.
  std::thread releaser([&] {
    QThread::msleep(50);
    blocking = false;
    release.release();
  });
  ASSERT_TRUE(dm->scanAllDisks());
  releaser.join();
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(DataStorage::instance()->drives().size(), 2);
  EXPECT_EQ(ops.refreshes.load() >= 1, true);
}

TEST(DiskManager, SupportedModelsReachTheListAndEveryHandOverRescans) {
  clearSupportedDevices();
  FakeToolOperations ops;
  scansFind(ops, {{0, "S0"}});
  DiskManager* dm = DiskManager::instance();
  dm->updateSupportedDevicesList({QStringLiteral("QRZ100"), QStringLiteral("XYZ")});
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(ops.scans, 16);
  const QList<SupportedDevice> list = supportedDevices();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].model, QStringLiteral("QRZ100"));
  EXPECT_EQ(list[0].level, 253u);
  EXPECT_EQ(list[1].level, 255u);

  dm->updateSupportedDevicesList({});
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(ops.scans, 32);
  EXPECT_EQ(supportedDevices().size(), 2);
}
