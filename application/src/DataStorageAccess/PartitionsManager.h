// The process-wide owner of the volume commands: at most one optimize command per slot (a
// volume's row on the optimize screen), and the progress watcher of those commands.
#pragma once

#include <QObject>

#include <map>

#include "AbstractCommand.h"
#include "ProgressMonitoring.h"

class PartitionsManager : public QObject {
  Q_OBJECT

 public:
  static PartitionsManager* instance();

  // Kind 5 creates an OptimizeCmd, recorded under the slot unless the slot holds one already
  // (then returned unrecorded); any other kind gives null.
  AbstractCommand* createCommand(int kind, quint64 slotId);
  AbstractCommand* getSlot(quint64 slotId) const;
  bool isSlotAvailable(quint64 slotId) const;
  ProgressMonitoring* monitor() const { return monitor_; }
  // Watches the record under the slot, with a new watcher when there is none or it has ended;
  // connect to monitor() after this call.
  void registerMonitor(quint64 slotId, StorageApi::sProgress* progress);

 public slots:
  // Frees the slot: the watcher stops reading its record, and the command is deleted once its
  // thread has ended.
  void onSlotFinished(qlonglong resultCode, qulonglong slotId);
  void onMonitoringFinished(qlonglong resultCode, qulonglong slotId);

 private:
  PartitionsManager() = default;

  std::map<quint64, AbstractCommand*> slots_;
  ProgressMonitoring* monitor_ = nullptr;
};
