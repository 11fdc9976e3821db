/*
 * Drives optimize commands through the manager and checks slots, progress, end signals and
 * recorded times. One helper creates the command in a slot, connects its signals, registers its
 * progress record and starts it, and a small struct collects what arrives. The tests then process
 * events until the run has ended, since signals and the deletion of the command come through the
 * event loop. Some runs use the fake operations and are paced by permits, the last three a
 * simulated machine with a paced defragmenter. The manager and the store are shared by all tests,
 * so each test uses slot numbers of its own.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <vector>

#include "DataStorage.h"
#include "DriveManagerTestSupport.h"
#include "FakeOptimizeOperations.h"
#include "Intervals.h"
#include "OptimizeCmd.h"
#include "PartitionsManager.h"
#include "TestMachine.h"
#include "sim/StateFile.h"

using dmtest::FakeOptimizeOperations;
using dmtest::waitFor;

namespace {

// Collects what one run delivers. The lambdas connected in `startOptimize` keep a pointer to it,
// so it must neither move nor go away while events are still processed. `command` turns null by
// itself when the command is deleted.
struct OptimizeRun {
  QPointer<AbstractCommand> command;
  std::vector<qlonglong> finished;
  std::vector<qlonglong> slotFinished;
  std::vector<double> progress;
  // Released, and both end signals delivered: the queued signals and the deferred delete may be
  // handled in either order.
  bool ended() const { return command.isNull() && !finished.empty() && !slotFinished.empty(); }
};

// The calling order of the optimize screen for one volume.
void startOptimize(quint64 slot, const std::string& volume, QObject* context, OptimizeRun* run) {
  PartitionsManager* manager = PartitionsManager::instance();
  // On a taken slot the manager would still create a command but not record it, and `getSlot`
  // would go on returning the earlier one.
  ASSERT_TRUE(manager->isSlotAvailable(slot));
  AbstractCommand* command = manager->createCommand(5, slot);
  ASSERT_NE(command, nullptr);
  static_cast<OptimizeCmd*>(command)->setVolume(volume);
  run->command = command;
  // Both end signals are connected before the start, so even a run that ends at once is not
  // missed.
  QObject::connect(command, &AbstractCommand::finished, context,
                   [run](qlonglong code, const QString&, const QString&) { run->finished.push_back(code); });
  QObject::connect(command, &AbstractCommand::slotFinished, context,
                   [run](qlonglong code, qlonglong) { run->slotFinished.push_back(code); });
  // Registration comes before `monitor()` is read, because it brings a new watcher when the last
  // one has finished; a connection to the old one would get no progress.
  manager->registerMonitor(slot, command->progress());
  QObject::connect(manager->monitor(), &AbstractCommand::slotProgressChanged, context,
                   [run, slot](double f, qlonglong s) {
                     // One watcher reports for several slots, so the values of other runs are
                     // filtered out here.
                     if (static_cast<quint64>(s) == slot) run->progress.push_back(f);
                   });
  command->start();
}

// Replaces the whole pace record of the defragmenter. The length of a run is about passes times
// delay: 10 passes of 50 ms take half a second.
void setDefragPace(testsupport::ScopedMachine& m, int passes, int passDelayMs) {
  sim::StateFile(m->stateDir() / "defrag.json").modify([&](nlohmann::json& j) {
    j = {{"passes", passes}, {"passDelayMs", passDelayMs}};
    return true;
  });
}

// A minimal scan record, one drive whose only partition has the letter E, so that the store has a
// volume to look up the optimize time for.
StorageApi::sDriveInfo ssdWithE() {
  StorageApi::sDriveInfo r;
  r.index = 0;
  r.name = "\\\\.\\PhysicalDrive0";
  r.identify.model = "Velmora KM1";  // "KM": an SSD
  StorageApi::sPartEntry e;
  e.sectors = 1000;
  e.volume.letter = 'E';
  r.partitions.push_back(e);
  return r;
}

}  // namespace

TEST(PartitionsManager, OnlyKindFiveCreatesAndARecordedSlotKeepsItsCommand) {
  PartitionsManager* manager = PartitionsManager::instance();
  EXPECT_EQ(manager->createCommand(2, 40), nullptr);
  EXPECT_TRUE(manager->isSlotAvailable(40));
  EXPECT_EQ(manager->getSlot(41), nullptr);

  AbstractCommand* first = manager->createCommand(5, 40);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->commandType(), 5);
  AbstractCommand* second = manager->createCommand(5, 40);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(manager->getSlot(40), first);
  EXPECT_FALSE(manager->isSlotAvailable(40));

  // Called by hand, as neither command is started. The slot is free on return, but the command
  // itself is deleted later, from the event loop; that is why `first` can still be put into a
  // QPointer below.
  manager->onSlotFinished(0, 40);
  EXPECT_TRUE(manager->isSlotAvailable(40));
  manager->onSlotFinished(0, 40);  // unrecorded: nothing
  // The manager did not record this one, so the test has to delete it.
  delete second;
  QPointer<AbstractCommand> gone(first);
  ASSERT_TRUE(waitFor([&] { return gone.isNull(); }));
}

TEST(PartitionsManager, OptimizeReportsProgressRecordsTheTimeAndFreesTheSlot) {
  Intervals::Override poll(Intervals::MonitorPoll, 5);
  FakeOptimizeOperations ops;
  // Clears the time first, so that a value left by an earlier run cannot satisfy the check at the
  // end.
  DataStorage::instance()->setLastOptimizeTime('G', QDateTime());
  QObject context;
  OptimizeRun run;
  // Set one second back, so that a time cut to whole seconds still passes: started at 10.7, the
  // limit is 9.7 and a stored 10.0 is accepted.
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
  startOptimize(50, "G", &context, &run);
  // Half of the hundred permits holds the run at 50 of 100, so the watcher is sure to see exactly
  // 0.5 however its polls fall.
  ops.retrimGate.release(50);
  ASSERT_TRUE(waitFor([&] { return !run.progress.empty() && run.progress.back() == 0.5; }));
  ops.retrimGate.release(50);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));  // released after its thread ended
  EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{0});
  EXPECT_TRUE(PartitionsManager::instance()->isSlotAvailable(50));
  EXPECT_GE(DataStorage::instance()->lastOptimizeTime('G'), before);
  EXPECT_EQ(ops.calls, std::vector<std::string>{"optimize G"});
}

TEST(PartitionsManager, CancelGivesAbortedInBothSignalsAndStillRecordsTheTime) {
  Intervals::Override poll(Intervals::MonitorPoll, 5);
  FakeOptimizeOperations ops;
  DataStorage::instance()->setLastOptimizeTime('H', QDateTime());
  QObject context;
  OptimizeRun run;
  startOptimize(51, "H", &context, &run);
  ops.retrimGate.release(10);
  ASSERT_TRUE(waitFor([&] { return !run.progress.empty() && run.progress.back() == 0.1; }));
  PartitionsManager::instance()->getSlot(51)->cancel();
  // The run is waiting for its eleventh permit; without this release it would never look at the
  // cancel and never end.
  ops.retrimGate.release(1);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  // The cast makes the 32-bit code negative before it is widened: 0x80000010 becomes -2147483632,
  // the number both signals carry.
  const qlonglong aborted = static_cast<int32_t>(0x80000010);
  EXPECT_EQ(run.finished, std::vector<qlonglong>{aborted});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{aborted});
  EXPECT_TRUE(DataStorage::instance()->lastOptimizeTime('H').isValid());
  EXPECT_TRUE(PartitionsManager::instance()->isSlotAvailable(51));
}

TEST(PartitionsManager, FailureIsMappedInBothSignals) {
  FakeOptimizeOperations ops;
  ops.retrimResult = StorageApi::NOT_SUPPORT;
  QObject context;
  OptimizeRun run;
  startOptimize(52, "J", &context, &run);
  // The chosen failure is returned only after all hundred steps, so the run needs every permit to
  // end.
  ops.retrimGate.release(100);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  // Here `finished` carries the mapped code as well, unlike StepCommand, which passes its raw
  // result there.
  EXPECT_EQ(run.finished, std::vector<qlonglong>{1});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{1});
}

TEST(PartitionsManager, ConcurrentVolumesShareOneWatcherAndEachFreesOnlyItsSlot) {
  Intervals::Override poll(Intervals::MonitorPoll, 5);
  FakeOptimizeOperations ops;
  // Each run has its own gate: with one shared gate the two runs could split the permits and
  // neither end.
  QSemaphore& gateC = ops.ownGate('C');
  QSemaphore& gateD = ops.ownGate('D');
  QObject context;
  OptimizeRun c, d;
  startOptimize(60, "C", &context, &c);
  ProgressMonitoring* watcher = PartitionsManager::instance()->monitor();
  startOptimize(61, "D", &context, &d);
  EXPECT_EQ(PartitionsManager::instance()->monitor(), watcher);
  gateC.release(100);  // C's run ends, D's goes on
  ASSERT_TRUE(waitFor([&] { return c.command.isNull(); }));
  const quint64 busy = 61;
  const quint64 freed = 60;
  // D has had no permit yet, so it is certain to be still running while these checks are made.
  EXPECT_FALSE(d.command.isNull());
  EXPECT_TRUE(PartitionsManager::instance()->isSlotAvailable(freed));
  EXPECT_FALSE(PartitionsManager::instance()->isSlotAvailable(busy));
  gateD.release(100);
  ASSERT_TRUE(waitFor([&] { return c.command.isNull() && d.command.isNull(); }));
  EXPECT_TRUE(PartitionsManager::instance()->isSlotAvailable(busy));
  // The watcher ends with nothing left; the next registration gets a new one.
  ASSERT_TRUE(waitFor([&] { return watcher->isFinished(); }));
  OptimizeRun e;
  startOptimize(62, "E", &context, &e);
  EXPECT_NE(PartitionsManager::instance()->monitor(), watcher);
  // E has no gate of its own, so its run takes permits from the shared one.
  ops.retrimGate.release(100);
  ASSERT_TRUE(waitFor([&] { return e.command.isNull(); }));
}

TEST(PartitionsManager, RetrimThroughTheDefragmenterReportsPassesAndRecordsItsTime) {
  Intervals::Override poll(Intervals::MonitorPoll, 5);
  testsupport::ScopedMachine m(testsupport::dataVolumeAtE);
  setDefragPace(m, 10, 50);
  DataStorage::instance()->setLastOptimizeTime('E', QDateTime());
  QObject context;
  OptimizeRun run;
  const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
  startOptimize(70, "E", &context, &run);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{0});
  ASSERT_FALSE(run.progress.empty());
  EXPECT_GT(run.progress.back(), 0.0);
  // Which values are seen depends on when the polls fall, so only their order and a last value
  // above zero are checked.
  EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
  EXPECT_TRUE(PartitionsManager::instance()->isSlotAvailable(70));
  EXPECT_GE(DataStorage::instance()->lastOptimizeTime('E'), before);
  const auto retrims = sim::StateFile(m->stateDir() / "retrims.log").lines();
  ASSERT_EQ(retrims.size(), 1u);
  EXPECT_EQ(retrims[0].value("letter", ""), "E");

  // The store reads the defragmenter's own record of the run back from Windows.
  DataStorage* store = DataStorage::instance();
  store->clearDrives();
  store->updateFromScan(ssdWithE());
  // Wipes the time the command itself recorded, so that the value checked below can only come from
  // the lookup.
  store->setLastOptimizeTime('E', QDateTime());
  store->updateLastOptimizeTimes();
  EXPECT_GE(store->lastOptimizeTime('E'), before.addSecs(-1));  // the record has whole seconds
  EXPECT_LE(store->lastOptimizeTime('E'), QDateTime::currentDateTime());
  // Leaves the shared store without this drive for the tests that follow.
  store->clearDrives();
}

TEST(PartitionsManager, CancelStopsTheDefragmenterAndGivesAbortedInBothSignals) {
  Intervals::Override poll(Intervals::MonitorPoll, 5);
  testsupport::ScopedMachine m(testsupport::dataVolumeAtE);
  setDefragPace(m, 100, 200);  // 20 s when left to run
  QObject context;
  OptimizeRun run;
  startOptimize(71, "E", &context, &run);
  // Waits for some progress, so that the cancel meets a defragmenter already at work and not one
  // that has yet to start.
  ASSERT_TRUE(waitFor([&] { return !run.progress.empty() && run.progress.back() > 0.0; }));
  PartitionsManager::instance()->getSlot(71)->cancel();
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  const qlonglong aborted = static_cast<int32_t>(0x80000010);
  EXPECT_EQ(run.finished, std::vector<qlonglong>{aborted});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{aborted});
  EXPECT_TRUE(sim::StateFile(m->stateDir() / "retrims.log").lines().empty());  // it never finished
  EXPECT_TRUE(PartitionsManager::instance()->isSlotAvailable(71));
}

TEST(PartitionsManager, RetrimOfALetterWithoutVolumeFails) {
  testsupport::ScopedMachine m(testsupport::dataVolumeAtE);
  // A single pass without delay: if Q were accepted by mistake, the run would end quickly and the
  // checks on code and log would show it.
  setDefragPace(m, 1, 0);
  QObject context;
  OptimizeRun run;
  startOptimize(72, "Q", &context, &run);
  ASSERT_TRUE(waitFor([&] { return run.ended(); }));
  EXPECT_EQ(run.finished, std::vector<qlonglong>{1});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{1});
  EXPECT_TRUE(sim::StateFile(m->stateDir() / "retrims.log").lines().empty());
}
