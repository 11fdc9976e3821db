// The thread that runs one command's `execute`. It does not own its command.
#pragma once

#include <QThread>

#include <atomic>
#include <climits>

class AbstractCommand;

class Worker : public QThread {
  Q_OBJECT

 public:
  explicit Worker(AbstractCommand* command);
  ~Worker() override;

  // Waits for the thread like QThread::wait, and once it has ended also takes up what `run`
  // published on leaving: QThread's own end goes through Qt's internal locks, which the thread
  // checker cannot follow, so without this a record freed after the wait looks raced.
  bool waitEnded(unsigned long ms = ULONG_MAX);

 protected:
  void run() override;

 private:
  AbstractCommand* command_;
  std::atomic<unsigned> runsLeft_{0};
};
