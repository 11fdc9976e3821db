#include "AbstractCommand.h"

#include <QDebug>

#include "Worker.h"

AbstractCommand::AbstractCommand() : QObject(nullptr), progress_(std::make_unique<StorageApi::sProgress>()) {
  qDebug() << "AbstractCommand" << this;
}

AbstractCommand::~AbstractCommand() {
  qDebug() << "~AbstractCommand" << this;
  if (worker_) {
    // Deleting a thread that still runs would crash, and the record must outlive the storage
    // operation that writes it: a command released early waits for its thread here.
    worker_->waitEnded();
    delete worker_;
    worker_ = nullptr;
  }
}

StorageApi::sProgress* AbstractCommand::progress() {
  return progress_.get();
}

void AbstractCommand::start() {
  if (!worker_) worker_ = new Worker(this);
  if (!worker_->isRunning()) {
    // Returns at once; a restart so comes after everything the previous run wrote.
    worker_->waitEnded();
    worker_->start(QThread::InheritPriority);
  }
}

void AbstractCommand::cancel() {
  if (progress_) progress_->cancel.store(1);
}

int AbstractCommand::commandType() {
  return 7;
}

void AbstractCommand::execute() {
  if (worker_) worker_->quit();
}

void AbstractCommand::resume() {}

int AbstractCommand::mapResultCode(int code) {
  switch (code) {
    case StorageApi::OK:
    case StorageApi::ABORTED:
    case StorageApi::NO_PERMISSION:
      return code;
    default:
      return 1;
  }
}

bool AbstractCommand::isRunning() const {
  return worker_ && worker_->isRunning();
}

bool AbstractCommand::waitFinished(unsigned long ms) {
  return !worker_ || worker_->waitEnded(ms);
}

void AbstractCommand::deleteWhenFinished() {
  if (worker_) {
    // Connected before the check: a thread that ends in between still triggers the delete, and
    // a second deleteLater is harmless.
    connect(worker_, &QThread::finished, this, &QObject::deleteLater);
    if (worker_->isRunning()) return;
  }
  deleteLater();
}
