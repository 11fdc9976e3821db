// The process-wide owner of the drive commands: at most one tool per drive (its slot, the drive's
// position in the drive store), the full rescan of the sixteen drive numbers with its cool-down,
// the periodic S.M.A.R.T. refresh on a thread of its own, and the progress watcher of the tools.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "AbstractCommand.h"
#include "ProgressMonitoring.h"

class QTimer;
class ScanDrivesCmd;

// The S.M.A.R.T. refresher: one pass over the store's drives per trigger, on the auto-scan thread.
class SmartAutoScan : public QObject {
  Q_OBJECT

 public:
  SmartAutoScan() = default;

  bool isIdle() const;
  void setIdle(bool idle);

  // The rescan's side: no pass may begin until resumeTriggers; a pass that runs is asked to stop,
  // and the call returns once it has stopped. From then on the drive store is the rescan's.
  void pauseAndWait();
  void resumeTriggers();

 signals:
  void finished(qlonglong resultCode);

 public slots:
  void onTriggered();

 private:
  // A pass ends: idle again, and the rescan waiting for it wakes.
  void endPass();

  mutable std::mutex lock_;
  std::condition_variable idleChanged_;
  bool idle_ = true;
  bool passRunning_ = false;
  bool paused_ = false;
};

class DiskManager : public QObject {
  Q_OBJECT

 public:
  enum CommandType { FirmwareUpdate = 2, SelfTest = 3, SecureErase = 4, DiskClone = 5 };
  enum ErrorType { RescanRefused = 1 };
  Q_ENUM(ErrorType)

  static DiskManager* instance();

  // The command of that kind for the drive at the slot, recorded under the slot unless the slot
  // holds one already (then returned unrecorded); any other kind gives null. Callers check
  // isSlotAvailable first.
  AbstractCommand* createCommand(int kind, quint64 slotId);
  AbstractCommand* getSlot(quint64 slotId) const;
  // Safe from any thread.
  bool isSlotAvailable(quint64 slotId) const;
  void stopSlot(quint64 slotId);

  // Watches the command's record under the slot, with a new watcher when there is none or it
  // has ended; connect to monitor() after this call.
  void registerMonitor(quint64 slotId, AbstractCommand* command);
  ProgressMonitoring* monitor() const { return monitor_; }

  // Empties the drive store and scans the sixteen drive numbers, one command each; false, with
  // error(RescanRefused), while a tool runs or an earlier rescan has not finished.
  bool scanAllDisks();
  int scanningCount() const;
  // Waits, at most `ms` in all, for the drive scans still running (at the program's end, so that
  // none outlives it); true when none runs any more.
  bool waitForScans(unsigned long ms);

  SmartAutoScan* autoScan() const { return autoScan_; }

 signals:
  void dataChanged();
  void drivesSmartChanged();
  void error(DiskManager::ErrorType type);
  void smartScanTriggered();
  void scanUnfinished(QString title, QString message);

 public slots:
  void onSlotFinished(qlonglong resultCode, qulonglong slotId);
  void updateSupportedDevicesList(const QList<QString>& newList);

 private slots:
  void onScanTimeout();
  void onScanSmartFinished(qlonglong resultCode);
  void onScanAllDisksFinished(int i);
  void clearAppProcessCount();

 private:
  DiskManager();
  ~DiskManager() override;
  // Ends the refresh thread once its pass is over; later triggers are not taken.
  void stopAutoScan();

  void startSmartTimer();
  void stopSmartTimer();
  // The rescan is over (its last scan reported, or the cool-down gave up on the rest): the guard
  // goes, the refresh starts again and later rescans are accepted. Under the lock.
  void endRescanLocked();

  // Written on the GUI thread; the auto-scan thread asks isSlotAvailable.
  mutable std::mutex slotsLock_;
  std::map<quint64, AbstractCommand*> slots_;

  // The pending scans, their count and the two timers (GUI thread, under the lock).
  mutable std::mutex lock_;
  // One reusable scan per drive number; null where a stuck scan was left to end on its own.
  QVector<ScanDrivesCmd*> pendingScans_;
  // The scans of the running rescan that have not reported yet, by drive number.
  QVector<bool> awaitingReport_;
  int pendingScanCount_ = 0;
  QTimer* smartTimer_ = nullptr;
  QTimer* coolDownTimer_ = nullptr;
  std::atomic<bool> scanning_{false};

  SmartAutoScan* autoScan_ = nullptr;
  QThread autoScanThread_;
  ProgressMonitoring* monitor_ = nullptr;
};
