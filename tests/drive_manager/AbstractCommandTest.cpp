#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>
#include <QThread>

#include <vector>

#include "AbstractCommand.h"
#include "DriveManagerTestSupport.h"
#include "Worker.h"

using dmtest::StepCommand;
using dmtest::waitFor;

namespace {

// What a GUI-thread receiver of a command sees, in arrival order.
struct Received {
  std::vector<qlonglong> finished;
  std::vector<QString> failMessages;
  std::vector<std::pair<qlonglong, qlonglong>> slotFinished;
};

void listen(AbstractCommand* command, QObject* context, Received* out) {
  QObject::connect(command, &AbstractCommand::finished, context,
                   [out](qlonglong code, const QString& message, const QString&) {
                     out->finished.push_back(code);
                     out->failMessages.push_back(message);
                   });
  QObject::connect(command, &AbstractCommand::slotFinished, context, [out](qlonglong code, qlonglong slot) {
    out->slotFinished.push_back({code, slot});
  });
}

}  // namespace

TEST(AbstractCommand, MapResultCodeKeepsSuccessAbortAndNoPermissionAndFoldsTheRest) {
  const struct {
    uint32_t in;
    uint32_t out;
  } cases[] = {
      {0x00000000u, 0x00000000u},
      {0x80000010u, 0x80000010u},
      {0x80000100u, 0x80000100u},
      {0xFFFFFFFFu, 1u},
      {0x80000000u, 1u},
      {0x80000007u, 1u},
      {0x8000000Cu, 1u},
      {0x80000011u, 1u},
      {1u, 1u},
      {2u, 1u},
      {0x80000101u, 1u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(AbstractCommand::mapResultCode(static_cast<int>(c.in))), c.out) << std::hex << c.in;
  }
}

TEST(AbstractCommand, NewRecordHasNoPhaseAndTheBaseTypeIsSeven) {
  AbstractCommand command;
  ASSERT_NE(command.progress(), nullptr);
  EXPECT_EQ(command.progress()->phase.load(), 3u);
  EXPECT_EQ(command.progress()->cancel.load(), 0);
  EXPECT_EQ(command.commandType(), 7);
  EXPECT_EQ(command.progress(), command.progress());
}

TEST(AbstractCommand, RunsOnItsWorkerAndReportsRawAndMappedResults) {
  QObject context;
  Received got;
  StepCommand command(4, 5, StorageApi::TIME_OUT);
  listen(&command, &context, &got);
  command.progress()->setFailureText("drive did not answer");
  command.start();
  ASSERT_TRUE(waitFor([&] { return got.slotFinished.size() == 1; }));
  EXPECT_TRUE(command.waitFinished(5000));

  EXPECT_NE(command.thread.load(), nullptr);
  EXPECT_NE(command.thread.load(), QThread::currentThread());
  EXPECT_EQ(command.progress()->current.load(), 5u);
  EXPECT_EQ(command.progress()->total.load(), 5u);
  ASSERT_EQ(got.finished.size(), 1u);
  EXPECT_EQ(got.finished[0], static_cast<qlonglong>(static_cast<int32_t>(0x80000007)));  // sign-extended
  EXPECT_EQ(got.failMessages[0], "drive did not answer");
  EXPECT_EQ(got.slotFinished[0], std::make_pair(qlonglong(1), qlonglong(4)));
}

TEST(AbstractCommand, StartTwiceRunsOnceAndStartAfterTheEndRunsAgainWithTheSameRecord) {
  QObject context;
  Received got;
  StepCommand command(0, 2, StorageApi::OK, /*gated=*/true);
  listen(&command, &context, &got);
  StorageApi::sProgress* record = command.progress();

  command.start();
  command.start();  // the thread runs: nothing happens
  EXPECT_TRUE(command.isRunning());
  command.gate.release(2);
  ASSERT_TRUE(command.waitFinished(5000));
  ASSERT_TRUE(waitFor([&] { return got.slotFinished.size() == 1; }));
  EXPECT_EQ(command.runs.load(), 1);
  QThread* firstThread = command.thread.load();

  command.start();
  command.gate.release(2);
  ASSERT_TRUE(waitFor([&] { return got.slotFinished.size() == 2; }));
  ASSERT_TRUE(command.waitFinished(5000));
  EXPECT_EQ(command.runs.load(), 2);
  EXPECT_EQ(command.thread.load(), firstThread);  // the same worker
  EXPECT_EQ(command.progress(), record);
  EXPECT_EQ(record->current.load(), 2u);
  EXPECT_EQ(got.finished, (std::vector<qlonglong>{0, 0}));
}

TEST(AbstractCommand, CancelEndsTheRunWithAbortedInBothSignals) {
  QObject context;
  Received got;
  StepCommand command(9, 10, StorageApi::OK, /*gated=*/true);
  listen(&command, &context, &got);
  command.start();
  command.gate.release(3);
  ASSERT_TRUE(waitFor([&] { return command.progress()->current.load() == 3; }));
  command.cancel();
  EXPECT_EQ(command.progress()->cancel.load(), 1);
  command.gate.release(1);
  ASSERT_TRUE(waitFor([&] { return got.slotFinished.size() == 1; }));
  const qlonglong aborted = static_cast<int32_t>(0x80000010);
  EXPECT_EQ(got.finished, std::vector<qlonglong>{aborted});
  EXPECT_EQ(got.slotFinished[0], std::make_pair(aborted, qlonglong(9)));
  EXPECT_EQ(command.progress()->current.load(), 3u);
}

TEST(AbstractCommand, CancelAfterTheOperationReturnedChangesNothing) {
  QObject context;
  Received got;
  StepCommand command(1, 1, StorageApi::FAIL);
  listen(&command, &context, &got);
  command.start();
  ASSERT_TRUE(waitFor([&] { return got.slotFinished.size() == 1; }));
  command.cancel();
  ASSERT_TRUE(command.waitFinished(5000));
  EXPECT_EQ(got.finished, std::vector<qlonglong>{-1});
  EXPECT_EQ(got.slotFinished[0].first, 1);
}

// A manager frees the slot as soon as the queued slotFinished arrives, while the worker is still
// on its way out of execute; the command must outlive its thread (AddressSanitizer shows a use
// after free otherwise).
TEST(AbstractCommand, ConcurrentReleaseOnSlotFinishedDeletesOnlyAfterTheThreadEnds) {
  for (int round = 0; round < 20; ++round) {
    QObject context;
    auto* command = new StepCommand(round, 1, StorageApi::OK);
    QPointer<AbstractCommand> alive(command);
    QSemaphore leave;
    command->afterSlotFinished = [&leave, command] {
      leave.acquire();
      command->progress()->setMessage("still inside execute");
    };
    bool released = false;
    QObject::connect(command, &AbstractCommand::slotFinished, &context, [&](qlonglong, qlonglong) {
      command->deleteWhenFinished();
      released = true;
      leave.release();  // execute goes on only after the release was asked for
    });
    command->start();
    ASSERT_TRUE(waitFor([&] { return released; }));
    ASSERT_TRUE(waitFor([&] { return alive.isNull(); })) << "round " << round;
  }
}

TEST(AbstractCommand, ReleaseOfACommandThatNeverRanDeletesItAtTheNextEventLoopPass) {
  auto* command = new AbstractCommand;
  QPointer<AbstractCommand> alive(command);
  command->deleteWhenFinished();
  EXPECT_FALSE(alive.isNull());
  ASSERT_TRUE(waitFor([&] { return alive.isNull(); }));
}
