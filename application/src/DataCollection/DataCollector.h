// The telemetry's front door on the GUI thread: the user's consent, the machine id, the queue of
// events handed over by the rest of the program, and the worker that posts them in batches of up
// to 100 or, while offline, keeps them in the event store and posts the store later.
#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>
#include <atomic>
#include <mutex>
#include <vector>

#include "BaseEvent.h"

namespace DataCollection {

class DataCollectorWorker;

class DataCollector : public QObject {
  Q_OBJECT
 public:
  // The program's collector; the first call (on the GUI thread) runs the start sequence. Its
  // worker ends when the application object goes.
  static DataCollector* instance();

  // A collector with its initial values; start() runs the start sequence. The program goes
  // through instance(); tests make their own.
  explicit DataCollector(QObject* parent = nullptr);
  // Ends the worker thread (the program's collector lives until the process ends).
  ~DataCollector() override;
  void start();

  bool isDataSharingEnabled() const { return dataSharingEnabled; }
  // Queues the event (owned from now on) and wakes the worker on every 22nd call with flushNow
  // false, or at once with flushNow true. Without consent, or with a full queue, the event is
  // dropped.
  void sendEvent(BaseEvent* event, bool flushNow);
  bool isEventQueueEmpty() const;
  bool hasUserIdentity() const;
  QString machineId() const;
  QString mpid() const { return mpid_; }
  QString systemDiskSerial() const { return systemDiskSerial_; }
  QString kernelVersion() const { return kernelVersion_; }
  QString windowsProductName() const { return windowsProductName_; }
  bool isOffline() const { return offline; }

  // The program's exit, on the GUI thread: offline for offlineAtExitMs, a last wake-up that
  // stores the queue, the machine id into the settings and the settings saved, a wait of at most
  // deadlineMs until the queue is empty (while an id is known), and the worker's end, which
  // gives up a post still in flight and stores what it carried.
  void flushAtExit(uint deadlineMs);
  // Ends the worker thread once it has handled everything already sent to it, so that nothing
  // runs there while the program's application object goes away. Events sent later stay queued;
  // with storeQueue, as at the exit, those queued before go into the store first.
  void finishWorker(bool storeQueue = false);
  bool hasWorker() const { return worker != nullptr; }
  // The worker, whose slots run on its thread in the order they were sent (null without one).
  QObject* workerObject() const;

  // How long a network error and the exit keep the collector offline; tests shorten them.
  int offlineAfterErrorMs = 60000;
  int offlineAtExitMs = 600000;
  // The most events the queue holds (a hundred batches): while the store refuses them, later
  // events are dropped rather than kept without end.
  int maxPendingEvents = 10000;

 signals:
  void eventReceived();
  // Queued to the worker, which drops what was queued before the withdrawal and empties the
  // store on its own thread; while the store refuses, the clean-up stays pending (also in the
  // settings, for the next run) and is carried out before the store is read, written or posted.
  void consentWithdrawn();

 public slots:
  void gotoOfflineMode(int msec = 600000);
  void gotoOnlineMode();
  void onDataSharingEnablingChanged();
  void onCheckSerialNumberOfSystemStorageFinished(int exitCode, QProcess::ExitStatus exitStatus = QProcess::NormalExit);

 private slots:
  // Writes what the store still owes (a pending clean-up, the posted batches it could not yet
  // delete) into the settings file, on this object's thread; the worker asks for it by name.
  void persistStoreState();

 private:
  friend class DataCollectorWorker;

  void readDataSharingConsent();
  void scanSystemInfo();
  void checkSerialNumberOfSystemStorage();
  // The user said no: everything queued until now is dropped, and the store is to be emptied.
  void recordWithdrawal();
  // What an earlier run left owed: a clean-up and the batches it posted but could not delete.
  void readStoreState();

  // The worker's access to the queue; only the worker removes events. Each event handed over
  // has a number, one more than the one before, so that a removal names the events it means
  // whatever was removed or added meanwhile.
  QList<BaseEvent*> firstPending(int count, quint64* firstNumber = nullptr);
  int pendingCount();
  // Removes the events numbered below `number` that are still queued.
  void dropPendingBefore(quint64 number);
  // Removes the events queued before the last withdrawal; firstPending and pendingCount do it
  // first, so that the worker never sees them.
  void dropWithdrawn();
  void dropAllPending();
  void dropBeforeLocked(quint64 number);  // queueLock held

  std::atomic<bool> offline{false};
  std::atomic<bool> uploadStoredBatches{true};
  std::atomic<bool> initialised{false};
  std::vector<BaseEvent*> pendingEvents;
  std::atomic<bool> dataSharingEnabled{false};
  QString mpid_;
  DataCollectorWorker* worker = nullptr;
  QThread workerThread;
  QProcess* serialProcess = nullptr;
  QString machineId_;
  QString systemDiskSerial_;
  QString kernelVersion_;
  QString windowsProductName_;
  QString appVersion_;
  quint32 flushCounter = 0;
  // Guards the queue, the machine id and the worker's last call. A standard lock, not Qt's: every
  // hand-over between the two threads passes through it, where ThreadSanitizer can follow it (Qt's
  // queued calls and locks are inside a library built without it).
  mutable std::mutex queueLock;
  // finishWorker's request to the worker's last call, and that call's answer that it has ended.
  bool storeQueueAtFinish = false;
  bool workerFinished = false;
  // Under queueLock: the number of the oldest queued event; the events numbered below
  // withdrawnBefore were queued before the last withdrawal; the withdrawals asked for and the
  // last one whose clean-up of the store was carried out; and the batches the service took that
  // the store still holds, as the worker last gave them (see DataCollectorWorker).
  quint64 frontNumber = 0;
  quint64 withdrawnBefore = 0;
  quint64 cleanupsAsked = 0;
  quint64 cleanupsDone = 0;
  QString confirmedBatches;
};

}  // namespace DataCollection
