// DiskManager: the slot map, the full rescan with its cool-down, the S.M.A.R.T. refresh and the
// supported-device hand-over. The rescan of a simulated machine runs the storage layer's scans;
// the other cases put in drive operations of their own.
//
// The manager is one per process: every case leaves it idle (a rescan that times out ends with
// the drives found), so the cases also run one after another in one process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveManagerTestSupport.h"
#include "FakeToolOperations.h"
#include "Intervals.h"
#include "RunProgram.h"
#include "SupportedDevices.h"
#include "TestMachine.h"
#include "api/StorageApi.h"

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

// A S.M.A.R.T. refresh that, once armed, holds its next call on the refresh thread until released.
// Made before the operations it goes into, so that it outlives them.
struct HeldRefresh {
  void putInto(FakeToolOperations& ops) {
    ops.refresh = [this](const std::string&, StorageApi::sDriveInfo&) {
      if (armed.exchange(false)) {
        entered.release();
        release.acquire();
        returned = true;
      }
      return StorageApi::OK;
    };
  }
  bool held() {
    return waitFor([this] { return entered.tryAcquire(); });
  }

  std::atomic<bool> armed{false};
  QSemaphore entered;
  QSemaphore release;
  std::atomic<bool> returned{false};
};

// A rescan that finds the drives, then a refresh held inside the refresh thread.
bool rescanThenHold(HeldRefresh& refresh) {
  DiskManager* dm = DiskManager::instance();
  if (!dm->scanAllDisks() || !rescanned(dm)) return false;
  refresh.armed = true;
  return refresh.held();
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

// A machine without drives: the rescan's end is reported all the same, so that its watchers stop
// waiting for drives.
TEST(DiskManager, ARescanThatFindsNoDriveReportsItsEnd) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  DiskManager* dm = DiskManager::instance();
  QSignalSpy changed(dm, &DiskManager::dataChanged);
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned(dm));
  EXPECT_TRUE(DataStorage::instance()->drives().isEmpty());
  EXPECT_EQ(changed.count(), 1);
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
  std::atomic<bool> answer{false};
  ops.scanNumber = [&](int number, StorageApi::sDriveInfo& info) {
    release.acquire();
    ++ended;
    if (!answer) return StorageApi::ABORTED;
    info = fakeRecord(number, "S" + std::to_string(number));
    return StorageApi::OK;
  };
  Intervals::Override coolDown(Intervals::ScanCoolDown, 100);
  Intervals::Override tick(Intervals::SmartTick, 10);
  DiskManager* dm = DiskManager::instance();
  QSignalSpy unfinished(dm, &DiskManager::scanUnfinished);
  QSignalSpy smart(dm, &DiskManager::drivesSmartChanged);
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([&] { return unfinished.count() >= 1; }));
  EXPECT_EQ(unfinished[0][0].toString(), QStringLiteral("Error"));
  EXPECT_TRUE(unfinished[0][1].toString().startsWith(QStringLiteral("We are unable to retrieve disk information")));
  // The rescan is over with what it found (nothing): the refresh runs again, once, and the guard
  // is gone.
  EXPECT_EQ(dm->scanningCount(), 0);
  EXPECT_TRUE(waitFor([&] { return smart.count() >= 1; }));
  QTest::qWait(300);
  EXPECT_EQ(unfinished.count(), 1);

  // The stuck scans were not killed: each one runs to its end once the layer answers, and what
  // they find then is not slipped into the list the window was given.
  answer = true;
  release.release(16);
  EXPECT_TRUE(waitFor([&] { return ended == 16; }));
  QTest::qWait(50);
  EXPECT_TRUE(DataStorage::instance()->drives().isEmpty());

  // A later rescan is accepted, with scans of its own.
  Intervals::Override longCoolDown(Intervals::ScanCoolDown, 600000);
  release.release(16);
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(DataStorage::instance()->drives().size(), 16);
  EXPECT_EQ(unfinished.count(), 1);
}

TEST(DiskManager, OneHungScanEndsTheRescanAtTheCoolDownWithTheDrivesFound) {
  FakeToolOperations ops;
  QSemaphore release;
  std::atomic<int> hungEnded{0};
  std::atomic<int> answered{0};
  ops.scanNumber = [&](int number, StorageApi::sDriveInfo& info) {
    if (number == 7) {
      release.acquire();
      info = fakeRecord(7, "S7");
      ++hungEnded;
      return StorageApi::OK;
    }
    ++answered;
    if (number > 1) return StorageApi::ABORTED;
    info = fakeRecord(number, "S" + std::to_string(number));
    return StorageApi::OK;
  };
  // Long enough for the fifteen answering scans on a loaded machine; drive 7 never answers.
  Intervals::Override coolDown(Intervals::ScanCoolDown, 3000);
  Intervals::Override tick(Intervals::SmartTick, 10);
  DiskManager* dm = DiskManager::instance();
  QSignalSpy unfinished(dm, &DiskManager::scanUnfinished);
  QSignalSpy smart(dm, &DiskManager::drivesSmartChanged);
  QSignalSpy errors(dm, &DiskManager::error);
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([&] { return answered == 15 && !DataStorage::instance()->drives().isEmpty(); }));
  // The first drive found does not end the guard: one scan is still out.
  ASSERT_TRUE(waitFor([&] { return unfinished.count() == 1; }));
  EXPECT_EQ(dm->scanningCount(), 0);
  ASSERT_EQ(DataStorage::instance()->drives().size(), 2);
  EXPECT_TRUE(waitFor([&] { return smart.count() >= 1; }));  // the refresh runs again

  // Drive 7 answers late: it is not slipped into the list behind the window's back.
  release.release();
  ASSERT_TRUE(waitFor([&] { return hungEnded == 1; }));
  QTest::qWait(50);
  EXPECT_EQ(DataStorage::instance()->drives().size(), 2);

  // A new rescan is accepted and finds it.
  Intervals::Override longCoolDown(Intervals::ScanCoolDown, 600000);
  release.release();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(errors.count(), 0);
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  ASSERT_EQ(drives.size(), 3);
  EXPECT_EQ(drives[2]->index(), 7u);
  EXPECT_EQ(unfinished.count(), 1);
}

TEST(DiskManager, ReportsQueuedBehindABusyWindowAtTheCoolDownAreNotGivenUp) {
  FakeToolOperations ops;
  std::atomic<int> scanned{0};
  QSemaphore lastScan;
  ops.scanNumber = [&](int number, StorageApi::sDriveInfo& info) {
    if (number == 15) lastScan.acquire();
    ++scanned;
    if (number > 1) return StorageApi::ABORTED;
    info = fakeRecord(number, "S" + std::to_string(number));
    return StorageApi::OK;
  };
  // An interval that tells the guard apart from every other timer of the manager.
  constexpr int kCoolDown = 654322;
  Intervals::Override coolDown(Intervals::ScanCoolDown, kCoolDown);
  DiskManager* dm = DiskManager::instance();
  QSignalSpy unfinished(dm, &DiskManager::scanUnfinished);
  QSignalSpy changed(dm, &DiskManager::dataChanged);
  // The guard of the rescan just started.
  const auto guardTimer = [dm]() -> QTimer* {
    for (QTimer* t : dm->findChildren<QTimer*>())
      if (t->isActive() && t->interval() == kCoolDown) return t;
    return nullptr;
  };
  ASSERT_TRUE(dm->scanAllDisks());
  QTimer* guard = guardTimer();
  ASSERT_TRUE(guard);
  // Every scan but one scans while this thread is busy (as the window's refresh keeps it on a
  // loaded machine): their reports wait in its queue when the guard runs out.
  ASSERT_TRUE(testsupport::eventually([&] { return scanned == 15; }, 60000));
  QThread::msleep(100);
  ASSERT_TRUE(QMetaObject::invokeMethod(guard, "timeout"));
  // The last one is still out: it is given up, and the error tells it, with the drives found.
  EXPECT_EQ(unfinished.count(), 1);
  lastScan.release();
  ASSERT_TRUE(testsupport::eventually([&] { return scanned == 16; }, 60000));
  ASSERT_TRUE(rescanned(dm));
  ASSERT_EQ(DataStorage::instance()->drives().size(), 2);

  // The same with all sixteen scanned: nothing is given up, no error, and the queued reports end
  // the rescan with its drives.
  unfinished.clear();
  scanned = 0;
  lastScan.release();
  ASSERT_TRUE(dm->scanAllDisks());
  guard = guardTimer();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(testsupport::eventually([&] { return scanned == 16; }, 60000));
  QThread::msleep(100);
  ASSERT_TRUE(QMetaObject::invokeMethod(guard, "timeout"));
  EXPECT_EQ(unfinished.count(), 0);
  EXPECT_GT(dm->scanningCount(), 0) << "the rescan waits for its reports";
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(DataStorage::instance()->drives().size(), 2);
  QTest::qWait(50);
  EXPECT_EQ(unfinished.count(), 0);
}

TEST(DiskManager, AGoodRescanEndsItsCoolDownWithItsLastScan) {
  FakeToolOperations ops;
  QSemaphore lastScan;
  ops.scanNumber = [&](int number, StorageApi::sDriveInfo& info) {
    if (number == 15) lastScan.acquire();
    if (number != 0) return StorageApi::ABORTED;
    info = fakeRecord(0, "S0");
    return StorageApi::OK;
  };
  // An interval that tells the guard apart from every other timer of the manager.
  constexpr int kCoolDown = 654321;
  Intervals::Override coolDown(Intervals::ScanCoolDown, kCoolDown);
  DiskManager* dm = DiskManager::instance();
  auto guards = [dm] {
    int n = 0;
    for (QTimer* t : dm->findChildren<QTimer*>()) n += t->isActive() && t->interval() == kCoolDown;
    return n;
  };
  QSignalSpy unfinished(dm, &DiskManager::scanUnfinished);
  ASSERT_TRUE(dm->scanAllDisks());
  EXPECT_EQ(guards(), 1);
  // Drive 0 is in the list, one scan is still out: the guard stays.
  ASSERT_TRUE(waitFor([&] { return dm->scanningCount() == 1 && !DataStorage::instance()->drives().isEmpty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(guards(), 1);
  lastScan.release();
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(guards(), 0);  // no "quit the program" message later
  EXPECT_EQ(unfinished.count(), 0);
}

TEST(DiskManager, ARescanAskedForRightAfterTheLastReportRestartsEveryScan) {
  FakeToolOperations ops;
  scansFind(ops, {{0, "S0"}, {1, "S1"}});
  // Each scan thread lingers after its report, as a loaded machine may let it.
  static QtMessageHandler previous = nullptr;
  previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.startsWith(QLatin1String("the scan of drive")) && text.endsWith(QLatin1String("reported"))) {
      QThread::msleep(50);
      return;
    }
    if (previous) previous(type, context, text);
  });
  struct Restore {
    ~Restore() { qInstallMessageHandler(previous); }
  } restore;
  DiskManager* dm = DiskManager::instance();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(dm->scanAllDisks());
    ASSERT_TRUE(rescanned(dm));
    EXPECT_EQ(DataStorage::instance()->drives().size(), 2);
  }
  EXPECT_EQ(ops.scans.load(), 48);
}

TEST(DiskManager, WhatTheWindowReadsLivesOnItsThreadAfterEveryRescan) {
  FakeToolOperations ops;
  ops.scanNumber = [](int number, StorageApi::sDriveInfo& info) {
    if (number > 2) return StorageApi::ABORTED;
    info = fakeRecord(number, "S" + std::to_string(number));
    for (uint32_t p = 1; p <= 3; ++p) {
      StorageApi::sPartEntry entry;
      entry.number = p;
      entry.offset = p << 20;
      entry.length = 1 << 20;
      info.partitions.push_back(entry);
    }
    for (uint8_t id : {1, 9, 194}) {
      StorageApi::sSmartAttribute a;
      a.ID = id;
      info.smartAttributes[id] = a;
    }
    return StorageApi::OK;
  };
  DiskManager* dm = DiskManager::instance();
  QThread* window = QThread::currentThread();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(dm->scanAllDisks());
    ASSERT_TRUE(rescanned(dm));
    const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
    ASSERT_EQ(drives.size(), 3);
    for (DriveInfo* d : drives) {
      EXPECT_EQ(d->thread(), window);
      ASSERT_EQ(d->partitions().size(), 3);
      for (PartitionInfo* p : d->partitions()) EXPECT_EQ(p->thread(), window);
      ASSERT_EQ(d->smartAttributes().size(), 3);
      for (const SmartInfo& a : d->smartAttributes()) EXPECT_EQ(a.thread(), window);
    }
    // A queued call to a partition runs: its thread has an event loop.
    bool ran = false;
    QMetaObject::invokeMethod(
        drives[1]->partitions()[0], [&ran] { ran = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(waitFor([&] { return ran; }, 5000));
  }
}

TEST(DiskManager, AWatcherTakesEveryToolUntilItEndsAndStoppingASlotStopsItsReports) {
  DiskManager* dm = DiskManager::instance();
  dmtest::StepCommand first(0, 4, StorageApi::OK, true);
  dmtest::StepCommand second(1, 4, StorageApi::OK, true);
  StorageApi::StartProgress(*first.progress(), 100);
  StorageApi::StartProgress(*second.progress(), 100);
  first.progress()->current = 40;
  second.progress()->current = 70;
  Intervals::Override poll(Intervals::MonitorPoll, 10);
  dm->registerMonitor(0, &first);
  ProgressMonitoring* watcher = dm->monitor();
  ASSERT_NE(watcher, nullptr);
  dm->registerMonitor(1, &second);
  EXPECT_EQ(dm->monitor(), watcher);  // the same watcher while it runs
  std::map<qlonglong, double> seen;
  QObject context;
  QObject::connect(watcher, &AbstractCommand::slotProgressChanged, &context,
                   [&](double f, qlonglong slot) { seen[slot] = f; });
  ASSERT_TRUE(waitFor([&] { return seen.count(0) && seen.count(1); }));
  EXPECT_DOUBLE_EQ(seen[0], 0.4);
  EXPECT_DOUBLE_EQ(seen[1], 0.7);

  // A tool whose slot is stopped is no longer watched; the watcher ends with its last pair.
  ASSERT_NE(dm->createCommand(DiskManager::SelfTest, 0), nullptr);
  dm->stopSlot(0);
  // A pass that read the records before the removal may still deliver its reports (they are sent
  // without the list's lock); no pass after it reads the removed record.
  QCoreApplication::processEvents();
  seen.clear();
  first.progress()->current = 50;
  second.progress()->current = 80;
  ASSERT_TRUE(waitFor([&] { return seen.count(1) && seen[1] == 0.8; }));
  QTest::qWait(50);
  EXPECT_TRUE(seen.count(0) == 0 || seen[0] == 0.4) << seen[0];
  watcher->removeSlot(1);
  ASSERT_TRUE(waitFor([&] { return watcher->isFinished(); }));

  // An ended watcher is replaced.
  QPointer<ProgressMonitoring> old(watcher);
  dm->registerMonitor(1, &second);
  EXPECT_NE(dm->monitor(), watcher);
  EXPECT_FALSE(dm->monitor()->isFinished());
  dm->monitor()->removeSlot(1);
  EXPECT_TRUE(waitFor([&] { return old.isNull(); }));
  ASSERT_TRUE(waitFor([&] { return dm->monitor()->isFinished(); }));
}

TEST(DiskManager, ConcurrentRefreshTickUpdatesIdleDrivesFromTheLastToTheFirst) {
  std::atomic<int> temperature{30};
  FakeToolOperations ops;
  // Drive 2 has no serial number; the tool at position 1 keeps the refresh off that drive.
  ops.scanNumber = [](int number, StorageApi::sDriveInfo& info) {
    if (number > 3) return StorageApi::ABORTED;
    info = fakeRecord(number, number == 2 ? "" : "S" + std::to_string(number));
    info.temperature = 30;
    return StorageApi::OK;
  };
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
  HeldRefresh refresh;
  FakeToolOperations ops;
  scansFind(ops, {{0, "S0"}, {1, "S1"}});
  refresh.putInto(ops);
  Intervals::Override tick(Intervals::SmartTick, 10);
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(rescanThenHold(refresh));
  // The pass holds drive 1 (read from the end); the rescan must not destroy it under the pass.
  std::thread releaser([&] {
    QThread::msleep(50);
    refresh.release.release();
  });
  ASSERT_TRUE(dm->scanAllDisks());
  releaser.join();
  ASSERT_TRUE(rescanned(dm));
  EXPECT_EQ(DataStorage::instance()->drives().size(), 2);
  EXPECT_EQ(ops.refreshes.load() >= 1, true);
}

// A test's operations taken out while the refresh thread is inside one of them stay until that
// call returns: their owner destroys them right after.
TEST(DiskManager, OperationsTakenOutDuringARefreshCallLastUntilTheCallReturns) {
  HeldRefresh refresh;
  auto ops = std::make_unique<FakeToolOperations>();
  scansFind(*ops, {{0, "S0"}});
  refresh.putInto(*ops);
  Intervals::Override tick(Intervals::SmartTick, 10);
  ASSERT_TRUE(rescanThenHold(refresh));
  std::atomic<bool> destroyed{false};
  std::thread owner([&] {
    ops.reset();
    destroyed = true;
  });
  // Time for a destruction that does not wait to happen under the call.
  QThread::msleep(100);
  EXPECT_FALSE(destroyed);
  refresh.release.release();
  owner.join();
  EXPECT_TRUE(refresh.returned);
}

namespace {

// Ends main's application object while a refresh pass still reads a drive, and the process with
// 0 when the refresh thread had ended after that pass by then. Never returns.
[[noreturn]] void endTheApplicationDuringARefreshPass() {
  HeldRefresh refresh;
  FakeToolOperations ops;
  scansFind(ops, {{0, "S0"}, {1, "S1"}});
  refresh.putInto(ops);
  Intervals::Override tick(Intervals::SmartTick, 10);
  if (!rescanThenHold(refresh)) std::_Exit(2);
  QThread* refresher = DiskManager::instance()->autoScan()->thread();
  std::thread releaser([&refresh] {
    QThread::msleep(200);
    refresh.release.release();
  });
  // The process ends below without unwinding to main, whose object this is.
  QCoreApplication::instance()->~QCoreApplication();
  const bool ended = refresher->isFinished() && refresh.returned;
  releaser.join();
  std::fprintf(stderr, ended ? "ended after its pass\n" : "still running\n");
  std::fflush(stderr);
  std::_Exit(ended ? 0 : 1);
}

}  // namespace

// The application object's end waits for a running refresh pass and ends the refresh thread, so
// that no pass outlives the layer's tables at exit. In a process of its own.
TEST(DiskManagerDeathTest, TheRefreshThreadEndsWithTheApplicationObjectAfterItsPass) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(endTheApplicationDuringARefreshPass(), ::testing::ExitedWithCode(0), "ended after its pass");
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

TEST(DiskManager, TheEndWaitsForTheScansStillRunningWithinItsBound) {
  FakeToolOperations ops;
  QSemaphore release;
  ops.scanNumber = [&release](int, StorageApi::sDriveInfo&) {
    release.acquire();
    return StorageApi::ABORTED;
  };
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  EXPECT_FALSE(dm->waitForScans(50)) << "the scans still wait for their release";
  std::thread later([&release] {
    QThread::msleep(100);
    release.release(16);
  });
  EXPECT_TRUE(dm->waitForScans(10000));
  later.join();
  ASSERT_TRUE(rescanned(dm));
}
