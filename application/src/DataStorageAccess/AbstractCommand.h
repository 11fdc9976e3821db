// The base of every drive and volume command: its progress and cancel record, its worker thread,
// the signals through which it reports, and the mapping of results reported to a slot.
#pragma once

#include <QObject>
#include <QString>

#include <climits>
#include <memory>

#include "api/StorageTypes.h"

class Worker;

class AbstractCommand : public QObject {
  Q_OBJECT

 public:
  AbstractCommand();
  ~AbstractCommand() override;

  // Valid for the command's whole life: the storage operation and the watcher keep it.
  StorageApi::sProgress* progress();

  // Creates the worker on the first call and starts its thread unless it runs; after the end of
  // `execute` a new call runs the command again on the same worker and record.
  void start();
  // Asks the running storage operation to stop; it then ends with ABORTED.
  void cancel();

  virtual int commandType();
  // Runs on the worker thread. Every command's own `execute` ends by calling this one.
  virtual void execute();
  virtual void resume();

  // The code `slotFinished` carries: 0, ABORTED and NO_PERMISSION as they are, anything else 1.
  static int mapResultCode(int code);

  // Whether the worker thread is inside `execute` (or about to leave it).
  bool isRunning() const;
  // Blocks until the worker thread has ended; true at once when it never started.
  bool waitFinished(unsigned long ms = ULONG_MAX);

  // A manager's release: the command is deleted on its own thread's event loop once its worker
  // thread has ended, so that a slot freed on `slotFinished` (which may arrive while `execute`
  // is still returning) never frees a command that its thread still uses. Call it once, from the
  // thread the command lives in.
  void deleteWhenFinished();

 signals:
  void progressChanged(double progresss);
  void infoChanged(QString info, qlonglong driveId);
  void finished(qlonglong resultCode, QString failMessage = QString(), QString failStep = QString());
  void slotProgressChanged(double progresss, qlonglong driveId);
  void slotFinished(qlonglong resultCode, qlonglong driveId);
  void scanFinished(int i);
  void sourceBootDataCorrupted();

 protected:
  Worker* worker() const { return worker_; }

 private:
  std::unique_ptr<StorageApi::sProgress> progress_;
  Worker* worker_ = nullptr;
};
