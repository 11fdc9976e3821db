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
}
