#include "ProgressMonitoring.h"

#include <QVector>

#include <algorithm>
#include <chrono>

#include "Intervals.h"
#include "platform/win32.h"

ProgressMonitoring::ProgressMonitoring() = default;

ProgressMonitoring::~ProgressMonitoring() {
  // A watcher destroyed while it watches stops: with an empty list the loop ends within one
  // interval, and it must have left before the list goes.
  {
    std::lock_guard<std::timed_mutex> locker(lock_);
    watched_.clear();
  }
  waitFinished();
}

bool ProgressMonitoring::addSlot(quint64 slotId, StorageApi::sProgress* progress) {
  // Waits for the lock: the loop holds it only while it copies the records' values, and a
  // dropped pair would leave its tool without progress.
  std::lock_guard<std::timed_mutex> locker(lock_);
  if (finished_.load()) return false;
  watched_.emplace_back(slotId, progress);
  return true;
}

void ProgressMonitoring::removeSlot(quint64 slotId) {
  // Waits for the lock: the caller frees the record next, which the loop must no longer read.
  std::lock_guard<std::timed_mutex> locker(lock_);
  watched_.erase(
      std::remove_if(watched_.begin(), watched_.end(), [slotId](const auto& pair) { return pair.first == slotId; }),
      watched_.end());
}

bool ProgressMonitoring::isFinished() const {
  return finished_.load();
}

double ProgressMonitoring::fraction(uint64_t current, uint64_t total) {
  if (total == 0) return 0.0;
  const double value = static_cast<double>(current) / static_cast<double>(total);
  // Total and current are read at slightly different moments: an unfinished run never shows 100 %.
  if (current < total && value > 0.994) return 0.99;
  return value;
}

QString ProgressMonitoring::infoText(uint32_t phase, const QString& message) {
  QString text;
  switch (phase) {
    case 0:
      text = tr("Preparing environment...");
      break;
    case 1:
      text = tr("Cloning...");
      break;
    case 2:
      text = tr("Finishing...");
      break;
    default:
      break;
  }
  if (!message.isEmpty()) text += QLatin1Char(' ') + message;
  return text;
}

void ProgressMonitoring::execute() {
  for (;;) {
    QVector<Report> reports;
    // A deadline on the system clock: that timed lock is the one the thread checker follows.
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::milliseconds(Intervals::ms(Intervals::ListLockTry));
    if (lock_.try_lock_until(deadline)) {
      // Decided under the lock, so that a pair added at this moment is either seen by this pass
      // or refused (addSlot returns false) and never left unwatched.
      if (watched_.empty()) {
        finished_.store(true);
        lock_.unlock();
        return;
      }
      for (auto it = watched_.rbegin(); it != watched_.rend(); ++it) {
        const quint64 slotId = it->first;
        const StorageApi::sProgress* record = it->second;
        if (!record || record->finished.load()) continue;
        reports.append({slotId, fraction(record->current.load(), record->total.load()),
                        infoText(record->phase.load(), QString::fromStdString(record->message()))});
      }
      lock_.unlock();
    }
    // Emitted without the lock: the records are not touched any more, and a receiver connected
    // directly may remove a slot.
    for (const Report& r : reports) {
      emit progressChanged(r.fraction);
      emit infoChanged(r.info, static_cast<qlonglong>(r.slotId));
      emit slotProgressChanged(r.fraction, static_cast<qlonglong>(r.slotId));
    }
    Sleep(Intervals::ms(Intervals::MonitorPoll));
  }
}
