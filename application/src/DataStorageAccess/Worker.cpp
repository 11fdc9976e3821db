#include "Worker.h"

#include <QDebug>

#include "AbstractCommand.h"

Worker::Worker(AbstractCommand* command) : QThread(nullptr), command_(command) {}

Worker::~Worker() {
  qDebug() << "~Worker" << this;
}

void Worker::run() {
  qDebug() << "Work->run";
  command_->execute();
  runsLeft_.fetch_add(1, std::memory_order_release);
}

bool Worker::waitEnded(unsigned long ms) {
  if (!wait(ms)) return false;
  runsLeft_.load(std::memory_order_acquire);
  return true;
}
