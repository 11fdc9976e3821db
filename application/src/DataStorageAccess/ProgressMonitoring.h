// The watcher of the progress records of running commands. It polls its (slot id, record) pairs
// on its own worker thread and turns each record that is not finished into the fraction, info
// and slot-fraction signals. It ends by itself once it watches nothing; a manager then makes a
// new one for the next tool.
#pragma once

#include <QString>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "AbstractCommand.h"

class ProgressMonitoring : public AbstractCommand {
  Q_OBJECT

 public:
  ProgressMonitoring();
  ~ProgressMonitoring() override;

  // Adds a pair to watch. False, with nothing added, once the watcher has ended: the manager
  // then makes a new watcher. The record must stay valid until removeSlot for it has returned.
  bool addSlot(quint64 slotId, StorageApi::sProgress* progress);
  // Removes every pair of the slot. On return the watcher no longer reads those records.
  void removeSlot(quint64 slotId);
  // True once the watch loop has ended.
  bool isFinished() const;

  void execute() override;

  // The info text of a record: the phase text, then one blank and the message when there is one.
  static QString infoText(uint32_t phase, const QString& message);
  // current/total; 0 for a total of 0; 0.99 for an unfinished record above 0.994.
  static double fraction(uint64_t current, uint64_t total);

 private:
  struct Report {
    quint64 slotId;
    double fraction;
    QString info;
  };

  // A standard mutex rather than Qt's: the thread checker follows its ordering, so a record
  // freed after removeSlot is seen to come after the loop's last read of it.
  std::timed_mutex lock_;
  // Our own container, so that the thread checker sees every access to it.
  std::vector<std::pair<quint64, StorageApi::sProgress*>> watched_;
  std::atomic<bool> finished_{false};
};
