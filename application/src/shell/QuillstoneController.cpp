#include "QuillstoneController.h"

#include <QCoreApplication>
#include <QDebug>

QuillstoneController* QuillstoneController::instance() {
  static QuillstoneController* controller = new QuillstoneController;
  return controller;
}

QuillstoneController::QuillstoneController(QObject* parent) : QObject(parent) {}

void QuillstoneController::setIsWinHome(bool value) {
  if (isWinHome_ == value) return;
  isWinHome_ = value;
  emit isWinHomeChanged();
}

DriveModel* QuillstoneController::driveSelection() const {
  if (selectedIndex_ < 0 || selectedIndex_ >= drives_.size()) return nullptr;
  return drives_.at(selectedIndex_);
}

void QuillstoneController::setSelectedIndex(int index) {
  if (selectedIndex_ == index) return;
  selectedIndex_ = index;
  emit selectedIndexChanged();
}

void QuillstoneController::setDrives(const QList<DriveModel*>& drives) {
  qDeleteAll(drives_);
  drives_ = drives;
  for (DriveModel* d : drives_) d->setParent(this);
}

void QuillstoneController::onMessageReceived(const QString& str) {
  qDebug().noquote() << "DrivesController.cpp onMessageReceived:" << str;
  if (str == QLatin1String("quit")) QCoreApplication::quit();
}
