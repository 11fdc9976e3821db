// Fixtures of the drive manager tests.
#pragma once

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <functional>

#include "AbstractCommand.h"

namespace dmtest {

// Processes events until `done` holds or `ms` real milliseconds have passed; returns `done()`.
// Generous, since it ends as soon as `done` holds: under the sanitizers on a loaded machine one
// clone of the test machine has taken a minute.
bool waitFor(const std::function<bool()>& done, int ms = 120000);

// A slot command whose `execute` walks its record through `steps` steps, each waiting for one
// permit of `gate` when gated, then stops with the result it was given or ABORTED on a cancel.
// It reports the way the tool commands do: `finished` with the raw result and the record's
// failure text, `slotFinished` with the mapped code, then the base `execute`.
class StepCommand : public AbstractCommand {
 public:
  StepCommand(quint64 slotId, uint64_t steps, int32_t result, bool gated = false)
      : slotId_(slotId), steps_(steps), result_(result), gated_(gated) {}

  void execute() override;

  QSemaphore gate;
  std::atomic<int> runs{0};
  std::atomic<QThread*> thread{nullptr};
  // Called on the worker thread after slotFinished, before the base execute.
  std::function<void()> afterSlotFinished;

 private:
  quint64 slotId_;
  uint64_t steps_;
  int32_t result_;
  bool gated_;
};

}  // namespace dmtest
