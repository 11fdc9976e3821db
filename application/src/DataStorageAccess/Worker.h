// The thread that runs one command's `execute`. It does not own its command.
#pragma once

#include <QThread>

class AbstractCommand;

class Worker : public QThread {
  Q_OBJECT

 public:
  explicit Worker(AbstractCommand* command);
  ~Worker() override;

 protected:
  void run() override;

 private:
  AbstractCommand* command_;
};
