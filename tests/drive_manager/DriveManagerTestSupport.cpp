/*
 * Gives the tests an event-processing wait and a worker command that advances its progress record
 * step by step, so that a test can hold it at a chosen point by handing out permits.
 */
#include "DriveManagerTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include "api/StorageApi.h"

namespace dmtest {

bool waitFor(const std::function<bool()>& done, int ms) {
  return QTest::qWaitFor(done, ms);
}

void StepCommand::execute() {
  thread.store(QThread::currentThread());
  runs.fetch_add(1);
  StorageApi::sProgress& p = *progress();
  StorageApi::StartProgress(p, steps_);
  int32_t result = result_;
  for (uint64_t i = 0; i < steps_; ++i) {
    if (gated_) gate.acquire();
    // Looked at only after a permit arrives, so a gated run needs one more release to notice it.
    if (p.cancel.load()) {
      result = StorageApi::ABORTED;
      break;
    }
    p.current.store(i + 1);
  }
  p.finish(result);
  emit finished(result, QString::fromStdString(p.failureText()), QString());
  emit slotFinished(mapResultCode(result), static_cast<qlonglong>(slotId_));
  if (afterSlotFinished) afterSlotFinished();
  AbstractCommand::execute();
}

}  // namespace dmtest
