// The progress model of long tool runs: the duration estimate, the run flags, the tool-stop event,
// result texts and notifications, the cool-down countdown and the keep-awake request. Time runs on
// the layer's virtual clock.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "NotificationsController.h"
#include "ProgressModel.h"
#include "platform/PowerRequests.h"
#include "platform/win32.h"
#include "sim/Clock.h"

namespace {

// Drives ProgressModel through whole runs and checks its estimate, flags, signals, notifications
// and keep-awake request. A run goes from start through setProgress to onFinished, with
// advanceSeconds moving the virtual clock in between. The telemetry sink is static and shared by
// all models; SetUp points it at this fixture, so stop records land in events and sharing answers
// the question of consent. Cool-down ticks are the exception to virtual time: the tests wait for
// them in the event loop.
class ProgressModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both callbacks capture this, so they may be called only while the fixture lives.
    ProgressModel::setTelemetrySink(
        {[this] { return sharing; }, [this](const ToolStopRecord& r) { events.push_back(r); }});
  }
  // The static sink would otherwise keep callbacks into a destroyed fixture, and a model finishing
  // later would call them.
  void TearDown() override { ProgressModel::setTelemetrySink({}); }

  // Under virtualTime Sleep moves the clock forward instead of waiting. The value must not be
  // negative, since the cast to DWORD would turn it into a huge one.
  static void advanceSeconds(int s) { Sleep(static_cast<DWORD>(s) * 1000); }

  sim::VirtualTimeScope virtualTime;
  bool sharing = true;
  std::vector<ToolStopRecord> events;
};

// One progress value at a moment of the run (seconds since start), repeated `times`.
struct Step {
  // Steps of a case must be in ascending order, because the test sleeps for the difference to the
  // previous one.
  int atSecond;
  double value;
  int times;
  // Passed on as the second argument of setProgress. With it, values up to 0.02 do not move the
  // estimate.
  bool hold;
};

TEST_F(ProgressModelTest, EstimateFollowsTheRateWithItsFloorMarginAndHold) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    quint64 eta;
  };
  // The estimate starts at 120 s. After the quiet start, the 52nd update is the first to project:
  // the time since second 6 divided by the progress. 200 s at 0.5 give 400, plus a margin of 90
  // makes 490. 50 s at 0.5 give 100, which stays at 120, while 61 s give 122 and so 212. From 0.9
  // on each update projects without that floor, but never below the time spent: at second 10 the
  // result is 10 + 90 = 100.
  const Case cases[] = {
      {"no progress yet", {}, 120},
      {"quiet first seconds keep two minutes", {{3, 0.5, 80, false}}, 120},
      {"final stretch in the first seconds", {{3, 0.5, 1, false}, {4, 0.95, 1, false}}, 94},
      {"projection shorter than the time spent", {{8, 0.5, 1, false}, {10, 0.95, 1, false}}, 100},
      {"51 updates after the quiet start change nothing", {{6, 0.1, 1, false}, {206, 0.5, 50, false}}, 120},
      {"the 52nd update projects the rate plus 90", {{6, 0.1, 1, false}, {206, 0.5, 51, false}}, 490},
      {"a projection of at most 120 gives 120", {{6, 0.1, 1, false}, {56, 0.5, 51, false}}, 120},
      {"just over 120 gets the margin", {{6, 0.1, 1, false}, {67, 0.5, 51, false}}, 212},
      // Values that are exact in binary, so the projections are whole numbers.
      {"held early estimate waits while at most 0.02", {{6, 0.015625, 1, true}, {306, 0.015625, 200, true}}, 120},
      {"held estimate moves at once past 0.02",
       {{6, 0.015625, 1, true}, {306, 0.015625, 200, true}, {306, 0.03125, 1, true}},
       9690},
      {"without the hold early values count", {{6, 0.015625, 1, false}, {306, 0.015625, 51, false}}, 19290},
      {"every update from 0.9 on", {{6, 0.1, 1, false}, {156, 0.9375, 1, false}}, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressModel m;
    m.start(true);
    int now = 0;
    for (const Step& s : c.steps) {
      advanceSeconds(s.atSecond - now);
      now = s.atSecond;
      // Repeats come at the same virtual moment, since the number of updates decides when the
      // estimate moves and not the time alone.
      for (int i = 0; i < s.times; ++i) m.setProgress(s.value, s.hold);
    }
    EXPECT_EQ(m.etaSeconds(), c.eta);
    // Whole minutes, rounded down: 490 s read as 8 and 94 s as 1.
    EXPECT_EQ(m.minutesETA(), static_cast<int>(c.eta / 60));
    EXPECT_EQ(m.elapsedTime(), now);
  }
}

TEST_F(ProgressModelTest, AnEndedRunHasNoTimeLeft) {
  // A success (its 100 % is the final stretch, which projects again), a cancel and a failure, each
  // with minutes still projected when it ends.
  for (const qint64 result : {qint64(0), qint64(0x80000010), qint64(5)}) {
    SCOPED_TRACE(result);
    ProgressModel m;
    m.start(true);
    advanceSeconds(6);
    m.setProgress(0.1, false);
    advanceSeconds(200);
    // With the update at second 6 these make 52, enough to move the estimate to 490 s. Without
    // them the run would end on the initial 120 s.
    for (int i = 0; i < 51; ++i) m.setProgress(0.5, false);
    ASSERT_GT(m.minutesETA(), 0);
    // Attached after the updates, so what it records comes from onFinished.
    QSignalSpy changed(&m, &ProgressModel::modelChanged);
    m.onFinished(result);
    EXPECT_EQ(m.etaSeconds(), 0u);
    EXPECT_EQ(m.minutesETA(), 0);
    EXPECT_FALSE(changed.isEmpty()) << "the strip learns of it";
    EXPECT_EQ(m.progress(), result == 0 ? 1.0 : 0.5) << "the bar shows where the run ended";
  }
}

TEST_F(ProgressModelTest, RejectedValuesKeepTheProgressAndIdleModelsStaySilent) {
  ProgressModel m;
  QSignalSpy progress(&m, &ProgressModel::progressChanged);
  // The model was never started, so both ways of reporting progress are ignored without a signal.
  m.setProgress(0.5, false);
  m.onProgressChanged(0.5);
  EXPECT_TRUE(progress.isEmpty());
  EXPECT_EQ(m.progress(), 0.0);

  m.start(true);
  m.setProgress(0.4, false);
  progress.clear();
  for (double bad : {0.01, 0.0, -0.3, 1.0001, 7.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    m.setProgress(bad, false);
    EXPECT_EQ(m.progress(), 0.4);
  }
  // A rejected value still emits progressChanged, carrying the old 0.4, so six bad values give six
  // signals.
  ASSERT_EQ(progress.size(), 6);
  for (const auto& args : progress) EXPECT_EQ(args[0].toDouble(), 0.4);
  // The upper bound belongs to the range: 1.0 is taken while 1.0001 was refused.
  m.setProgress(1.0, false);
  EXPECT_EQ(m.progress(), 1.0);
}

TEST_F(ProgressModelTest, StartAndFinishSetTheFlags) {
  ProgressModel m;
  QSignalSpy finished(&m, &ProgressModel::finished);
  // Leftovers of an earlier run. start has to clear the result text and the canceling flag.
  m.setInfo("Downloading");
  m.setResultMessage("old result");
  m.setIsCanceling(true);
  m.start(false);
  EXPECT_TRUE(m.isRunning());
  EXPECT_FALSE(m.isFinished());
  EXPECT_FALSE(m.isCanceling());
  EXPECT_TRUE(m.resultMessage().isEmpty());
  EXPECT_NE(m.sessionId(), 0);

  m.setIsCanceling(true);
  // Attached after the flag is set, so the single signal counted below is the one from onFinished
  // clearing it.
  QSignalSpy canceling(&m, &ProgressModel::isCancelingChanged);
  m.onFinished(0);
  EXPECT_FALSE(m.isRunning());
  EXPECT_TRUE(m.isFinished());
  EXPECT_TRUE(m.isSuccess());
  EXPECT_FALSE(m.isCanceling());
  EXPECT_EQ(canceling.size(), 1);
  EXPECT_EQ(m.progress(), 1.0);
  EXPECT_TRUE(m.info().isEmpty());
  EXPECT_EQ(m.elapsedTime(), 0);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_TRUE(finished[0][0].toBool());

  // Finishing a model that does not run: isFinished stays, the rest follows the result.
  ProgressModel idle;
  QSignalSpy idleFinished(&idle, &ProgressModel::finished);
  idle.setInfo("x");
  idle.onFinished(5, "broken");
  EXPECT_FALSE(idle.isFinished());
  EXPECT_FALSE(idle.isSuccess());
  EXPECT_TRUE(idle.info().isEmpty());
  ASSERT_EQ(idleFinished.size(), 1);
  EXPECT_FALSE(idleFinished[0][0].toBool());

  m.reset();
  EXPECT_FALSE(m.isFinished());
  EXPECT_FALSE(m.isSuccess());
  EXPECT_EQ(m.progress(), 0.0);
}

TEST_F(ProgressModelTest, StopEventCarriesTheSessionResultAndPercent) {
  struct Case {
    qint64 result;
    double progress;
    int percent;
  };
  // Success reports 100 although the last value was 0.3, because finishing sets the progress to 1.
  // Otherwise the percentage is rounded: 0.456 gives 46 and 0.444 gives 44.
  const Case cases[] = {{0, 0.3, 100}, {1, 0.456, 46}, {0x80000010, 0.444, 44}, {7, 0.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    events.clear();
    ProgressModel m;
    m.start(false);
    advanceSeconds(12);
    // A value of 0 would be refused anyway, so that case sends no update and ends with the
    // progress start left.
    if (c.progress > 0) m.setProgress(c.progress, false);
    m.onFinished(c.result, "Drive not ready", "step 3");
    ASSERT_EQ(events.size(), 1u);
    const ToolStopRecord& e = events[0];
    EXPECT_EQ(e.sessionId, m.sessionId());
    // The record keeps 32 signed bits, so 0x80000010 arrives as -2147483632. Whoever compares
    // codes from the record has to cast in the same way.
    EXPECT_EQ(e.resultCode, static_cast<qint32>(c.result));
    EXPECT_EQ(e.progressPercent, c.percent);
    EXPECT_EQ(e.elapsedSeconds, 12);
    EXPECT_EQ(e.failMessage, "Drive not ready");
    EXPECT_EQ(e.eventName, "vrlx_tool_stop");
    EXPECT_GT(e.timestampMs, 0);
  }
}

TEST_F(ProgressModelTest, NoStopEventWithoutSessionOrConsent) {
  ProgressModel m;
  // start(true) opens no session: the id stays 0 and no stop event is sent even though sharing is
  // on. The second run has a session but no consent.
  m.start(true);
  m.onFinished(0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(m.sessionId(), 0);

  sharing = false;
  m.start(false);
  m.onFinished(0);
  EXPECT_TRUE(events.empty());
}

TEST_F(ProgressModelTest, ResultTextsAndNotificationsPerResultCode) {
  struct Case {
    qint64 code;
    const char* note;
    NotificationType type;
    const char* result;
  };
  // The failure text passed in shows up for code 5 alone. The other four codes have fixed wording,
  // in the notification as well as in the result message.
  const Case cases[] = {
      {0, "Self-test on Disk 1 successfully completed.", Notification::Success_Notification,
       "Process successfully completed."},
      {0x80000010, "Self-test on Disk 1 was canceled.", Notification::Warning_Notification, "Process was canceled."},
      {0x80000100, "Self-test on Disk 1 failed: access denied.", Notification::Alert_Notification,
       "Process failed: access denied."},
      {99, "Self-test on Disk 1 was interrupted by the system.", Notification::Warning_Notification,
       "Process was interrupted by the system."},
      {5, "Self-test on Disk 1 failed. The drive did not answer.", Notification::Alert_Notification,
       "Process failed. The drive did not answer."},
  };
  NotificationsController* nc = NotificationsController::instance();
  // The controller is one instance for the whole process, so entries left by earlier tests would
  // upset the counts below.
  nc->history().removeAll();
  ProgressModel m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // A new spy for each case, and each case changes the text, so exactly one signal is expected.
    QSignalSpy changed(&m, &ProgressModel::messageResultChanged);
    m.updateResultMessage("Self-test on Disk 1", c.code, "The drive did not answer.");
    EXPECT_EQ(m.resultMessage(), c.result);
    EXPECT_EQ(changed.size(), 1);
    // Every result of the same tool replaces the earlier notification.
    ASSERT_EQ(nc->history().count(), 1);
    const Notification* n = nc->history().at(0);
    EXPECT_EQ(qobject_cast<NotificationContent*>(n->content())->message(), c.note);
    EXPECT_EQ(n->type(), c.type);
    // The id is the hash of the tool's name, which is why a later result for the same name
    // replaces the entry instead of adding one.
    EXPECT_EQ(n->id(), NotificationsController::hashId("Self-test on Disk 1"));
  }
  QSignalSpy changed(&m, &ProgressModel::messageResultChanged);
  // Another name gives another id, so the history grows to 2. The result message does not contain
  // the name and therefore stays the same.
  m.updateResultMessage("Self-test on Disk 2", 5, "The drive did not answer.");
  EXPECT_TRUE(changed.isEmpty());  // same text: no signal
  EXPECT_EQ(nc->history().count(), 2);
}

TEST_F(ProgressModelTest, CooldownCountsDownToZeroAndZeroMeansNone) {
  ProgressModel m;
  m.setCooldownTickMs(5);
  QSignalSpy changed(&m, &ProgressModel::cooldownChanged);
  m.setCooldown(3);
  EXPECT_EQ(m.cooldown(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(changed.wait(2000));
  EXPECT_EQ(m.cooldown(), 0u);
  EXPECT_EQ(changed.size(), 4);  // the set and three ticks
  // 100 ms would hold about twenty more ticks of 5 ms, so silence shows that the countdown stopped
  // at 0 and did not wrap below it.
  EXPECT_FALSE(changed.wait(100));
  // The timer is a child of the model and has to be gone once the countdown ends, or timers would
  // pile up with each cool-down.
  EXPECT_EQ(m.findChildren<QTimer*>().size(), 0);

  changed.clear();
  m.setCooldown(0);
  EXPECT_EQ(changed.size(), 1);
  EXPECT_FALSE(changed.wait(100));
  EXPECT_EQ(m.cooldown(), 0u);

  // A running countdown: a new value changes the count; 0 ends it.
  m.setCooldownTickMs(50);
  m.setCooldown(600);
  // Replaces the 600 while the countdown runs. The next tick then reads 99 and not 599.
  m.setCooldown(100);
  ASSERT_TRUE(changed.wait(2000));
  EXPECT_EQ(m.cooldown(), 99u);
  m.setCooldown(0);
  changed.clear();
  // Four tick lengths without a signal show that setting 0 stopped the running timer.
  EXPECT_FALSE(changed.wait(200));
  EXPECT_EQ(m.cooldown(), 0u);
}

TEST_F(ProgressModelTest, MachineStaysAwakeUntilTheLastRunningModelEnds) {
  // The request is state of the whole process, so the test depends on earlier models having
  // released theirs.
  ASSERT_FALSE(platform::systemKeptAwake());
  // Held by pointer so that one model can be destroyed in the middle of the test.
  auto first = std::make_unique<ProgressModel>();
  auto second = std::make_unique<ProgressModel>();
  auto third = std::make_unique<ProgressModel>();
  first->start(true);
  first->start(true);  // a restart holds one request, not two
  second->start(true);
  third->start(true);
  EXPECT_TRUE(platform::systemKeptAwake());
  EXPECT_TRUE(platform::displayKeptAwake());

  first->onFinished(0);
  first->onFinished(0);  // a second end releases nothing more
  EXPECT_TRUE(platform::systemKeptAwake());
  second->stop();
  // The third model still runs. Had the second end of the first model released once more, a plain
  // count of requests would already be at 0 here.
  EXPECT_TRUE(platform::systemKeptAwake());
  third.reset();  // destroyed while running
  EXPECT_FALSE(platform::systemKeptAwake());
  EXPECT_FALSE(platform::displayKeptAwake());
  EXPECT_FALSE(first->holdsKeepAwake());
}

}  // namespace
