// One drive of the main controller's drive list, as the telemetry events and the firmware
// controller read it: its identity texts.
#pragma once

#include <QObject>
#include <QString>

class DriveModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString modelNumber READ modelNumber CONSTANT)
  Q_PROPERTY(QString serial READ serial CONSTANT)
  Q_PROPERTY(QString specVersion READ specVersion CONSTANT)
  Q_PROPERTY(QString firmwareVersion READ firmwareVersion CONSTANT)

 public:
  DriveModel(QString modelNumber, QString serial, QString specVersion, QString firmwareVersion,
             QObject* parent = nullptr);

  QString modelNumber() const { return modelNumber_; }
  QString serial() const { return serial_; }
  QString specVersion() const { return specVersion_; }
  QString firmwareVersion() const { return firmwareVersion_; }

 private:
  QString modelNumber_;
  QString serial_;
  QString specVersion_;
  QString firmwareVersion_;
};
