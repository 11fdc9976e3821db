// The few members of the main controller that the shared components call, with the calls kept.
#pragma once

#include <QObject>
#include <QStringList>

#include "NotificationsController.h"

class FakeDrivesController : public QObject {
  Q_OBJECT
  Q_PROPERTY(int driveSelectionIndex READ driveSelectionIndex NOTIFY driveSelectionChanged)
 public:
  int driveSelectionIndex() const { return selection_; }
  void select(int index) {
    selection_ = index;
    emit driveSelectionChanged(index);
  }
  Q_INVOKABLE void clickedEvent(const QString& name) { clicked << name; }
  Q_INVOKABLE void pushNotification(const QString& message) {
    NotificationsController::instance()->pushNotification(message, Notification::Alert_Notification);
  }

  QStringList clicked;

 signals:
  void driveSelectionChanged(int index);

 private:
  int selection_ = 0;
};
