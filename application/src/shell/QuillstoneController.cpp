#include "QuillstoneController.h"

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
  return drivesModel_.at(selectedIndex_);
}

void QuillstoneController::setSelectedIndex(int index) {
  if (selectedIndex_ == index) return;
  selectedIndex_ = index;
  emit selectedIndexChanged();
}
