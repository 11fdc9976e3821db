#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <vector>

#include "DriveManagerTestSupport.h"
#include "Intervals.h"
#include "ProgressMonitoring.h"
#include "sim/Clock.h"

using dmtest::waitFor;

namespace {

struct Pass {
  double fraction;
  QString info;
  qlonglong slot;
  double slotFraction;
};

// Collects the watcher's three signals on the GUI thread; one entry per reported record.
class Listener {
 public:
  explicit Listener(ProgressMonitoring* w) {
    QObject::connect(w, &AbstractCommand::progressChanged, &context_, [this](double f) { fractions_.push_back(f); });
    QObject::connect(w, &AbstractCommand::infoChanged, &context_, [this](const QString& info, qlonglong slot) {
      infos_.push_back({info, slot});
    });
    QObject::connect(w, &AbstractCommand::slotProgressChanged, &context_, [this](double f, qlonglong slot) {
      slots_.push_back({f, slot});
    });
  }
  // The reports in arrival order; the three signals of one record arrive together.
  std::vector<Pass> passes() const {
    std::vector<Pass> out;
    for (size_t i = 0; i < slots_.size() && i < infos_.size() && i < fractions_.size(); ++i)
      out.push_back({fractions_[i], infos_[i].first, infos_[i].second, slots_[i].first});
    return out;
  }
  size_t count() const { return slots_.size(); }
  bool sawSlot(qlonglong slot) const {
    for (const auto& s : slots_)
      if (s.second == slot) return true;
    return false;
  }

 private:
  QObject context_;
  std::vector<double> fractions_;
  std::vector<std::pair<QString, qlonglong>> infos_;
  std::vector<std::pair<double, qlonglong>> slots_;
};

}  // namespace

TEST(ProgressMonitoring, FractionCapsAnUnfinishedRunAndGivesZeroForNoTotal) {
  const struct {
    uint64_t current, total;
    double expected;
  } cases[] = {
      {995, 1000, 0.99}, {994, 1000, 0.994}, {1000, 1000, 1.0}, {999999, 1000000, 0.99}, {0, 0, 0.0}, {5, 0, 0.0},
      {0, 10, 0.0},      {1200, 1000, 1.2},  {1, 4, 0.25},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ProgressMonitoring::fraction(c.current, c.total), c.expected) << c.current << "/" << c.total;
  }
}

TEST(ProgressMonitoring, InfoTextIsThePhaseTextAndTheMessage) {
  const struct {
    uint32_t phase;
    const char* message;
    const char* expected;
  } cases[] = {
      {0, "", "Preparing environment..."},
      {1, "", "Cloning..."},
      {2, "", "Finishing..."},
      {1, "Copying partition 2", "Cloning... Copying partition 2"},
      {3, "", ""},
      {3, "step", " step"},
      {7, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressMonitoring::infoText(c.phase, QString::fromUtf8(c.message)), QString::fromUtf8(c.expected))
        << c.phase << " " << c.message;
  }
}

TEST(ProgressMonitoring, ReportsEveryUnfinishedRecordLaterRegisteredFirst) {
  Intervals::Override poll(Intervals::MonitorPoll, 5);
  StorageApi::sProgress first, second, done;
  first.total = 1000;
  first.current = 995;
  first.phase = 1;
  first.setMessage("copying");
  second.total = 1000;
  second.current = 1000;
  done.total = 10;
  done.finished = 1;
  ProgressMonitoring watcher;
  Listener got(&watcher);
  ASSERT_TRUE(watcher.addSlot(3, &first));
  ASSERT_TRUE(watcher.addSlot(8, &done));
  ASSERT_TRUE(watcher.addSlot(5, &second));
  watcher.start();
  ASSERT_TRUE(waitFor([&] { return got.count() >= 4; }));
  const auto passes = got.passes();
  // Per pass: slot 5, then slot 3; the finished record of slot 8 is never reported.
  EXPECT_EQ(passes[0].slot, 5);
  EXPECT_DOUBLE_EQ(passes[0].fraction, 1.0);
  EXPECT_DOUBLE_EQ(passes[0].slotFraction, 1.0);
  EXPECT_EQ(passes[0].info, "");
  EXPECT_EQ(passes[1].slot, 3);
  EXPECT_DOUBLE_EQ(passes[1].fraction, 0.99);
  EXPECT_DOUBLE_EQ(passes[1].slotFraction, 0.99);
  EXPECT_EQ(passes[1].info, "Cloning... copying");
  EXPECT_FALSE(got.sawSlot(8));
  EXPECT_FALSE(watcher.isFinished());
  watcher.removeSlot(3);
  watcher.removeSlot(5);
  watcher.removeSlot(8);
  ASSERT_TRUE(waitFor([&] { return watcher.isFinished(); }));
  EXPECT_FALSE(watcher.addSlot(1, &first));  // an ended watcher takes nothing more
}

TEST(ProgressMonitoring, WatcherWithNothingToWatchEndsAtOnce) {
  ProgressMonitoring watcher;
  Listener got(&watcher);
  watcher.start();
  ASSERT_TRUE(waitFor([&] { return watcher.isFinished(); }));
  EXPECT_TRUE(watcher.waitFinished(5000));
  EXPECT_EQ(got.count(), 0u);
  EXPECT_EQ(watcher.commandType(), 7);
}

// In virtual time the watcher's sleeps advance the clock, so the time it takes to notice the
// empty list is measured in its own intervals, at the program's 100 ms.
TEST(ProgressMonitoring, StopsWithinOneIntervalAfterItsLastPairIsRemoved) {
  ASSERT_EQ(Intervals::ms(Intervals::MonitorPoll), 100u);
  sim::VirtualTimeScope virtualTime;
  StorageApi::sProgress record;
  record.total = 4;
  ProgressMonitoring watcher;
  ASSERT_TRUE(watcher.addSlot(0, &record));
  watcher.start();
  const uint64_t started = sim::Clock::instance().nowMs();
  ASSERT_TRUE(waitFor([&] { return sim::Clock::instance().nowMs() - started >= 1000; }));
  EXPECT_FALSE(watcher.isFinished());
  watcher.removeSlot(0);
  const uint64_t removed = sim::Clock::instance().nowMs();
  ASSERT_TRUE(watcher.waitFinished(5000));
  EXPECT_TRUE(watcher.isFinished());
  EXPECT_LE(sim::Clock::instance().nowMs() - removed, 100u);
}

// The caller frees a record right after removeSlot returns; the watcher must no longer read it
// (AddressSanitizer reports a use after free otherwise).
TEST(ProgressMonitoring, ConcurrentRemovalNeverLeavesAFreedRecordWatched) {
  Intervals::Override poll(Intervals::MonitorPoll, 1);
  StorageApi::sProgress anchor;  // keeps the watcher alive for the whole race
  anchor.total = 1;
  ProgressMonitoring watcher;
  Listener got(&watcher);
  ASSERT_TRUE(watcher.addSlot(1000, &anchor));
  watcher.start();
  for (quint64 slot = 0; slot < 300; ++slot) {
    auto record = std::make_unique<StorageApi::sProgress>();
    record->total = 100;
    record->current = slot % 100;
    record->setMessage("working");
    ASSERT_TRUE(watcher.addSlot(slot, record.get()));
    if (slot % 3 == 0) QThread::yieldCurrentThread();
    watcher.removeSlot(slot);
    record->current = 1000000;  // a late read would now show a fraction far above 1, then a freed one
    record.reset();
  }
  watcher.removeSlot(1000);
  ASSERT_TRUE(watcher.waitFinished(5000));
  QCoreApplication::processEvents();
  for (const Pass& p : got.passes()) EXPECT_LE(p.slotFraction, 1.0) << p.slot;
}

// A pair added while the watcher decides to end is either reported or refused, never dropped.
TEST(ProgressMonitoring, ConcurrentRegistrationAtTheEndIsReportedOrRefused) {
  Intervals::Override poll(Intervals::MonitorPoll, 0);
  StorageApi::sProgress first, late;
  first.total = late.total = 10;
  int accepted = 0, refused = 0;
  for (int round = 0; round < 100; ++round) {
    ProgressMonitoring watcher;
    Listener got(&watcher);
    ASSERT_TRUE(watcher.addSlot(1, &first));
    watcher.start();
    watcher.removeSlot(1);
    if (round % 2) QThread::yieldCurrentThread();
    if (watcher.addSlot(2, &late)) {
      ++accepted;
      ASSERT_TRUE(waitFor([&] { return got.sawSlot(2); })) << "round " << round;
      EXPECT_FALSE(watcher.isFinished());
      watcher.removeSlot(2);
    } else {
      ++refused;
      EXPECT_TRUE(watcher.isFinished());
    }
    ASSERT_TRUE(watcher.waitFinished(5000));
  }
  EXPECT_EQ(accepted + refused, 100);
}

TEST(ProgressMonitoring, DestroyingAWatcherThatStillWatchesStopsIt) {
  Intervals::Override poll(Intervals::MonitorPoll, 1);
  StorageApi::sProgress record;
  record.total = 2;
  auto watcher = std::make_unique<ProgressMonitoring>();
  ASSERT_TRUE(watcher->addSlot(0, &record));
  watcher->start();
  ASSERT_TRUE(waitFor([&] { return watcher->isRunning(); }));
  watcher.reset();  // returns once the loop has left
  SUCCEED();
}
