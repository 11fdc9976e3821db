// One S.M.A.R.T. attribute as QML shows it: id, name, value text, raw value, threshold, worst
// and a pass/fail/information status. Used as a value: DriveInfo's list holds copies.
#pragma once

#include <QObject>
#include <QString>

#include "api/StorageTypes.h"

class SmartInfo : public QObject {
  Q_OBJECT

 public:
  enum StatusType {
    Pass = 0,
    Fail = 1,
    Information = 2,  // the attribute has no threshold
  };
  Q_ENUM(StatusType)

  SmartInfo() : QObject(nullptr) {}
  SmartInfo(const StorageApi::sSmartAttribute& attribute, QObject* parent);
  // Copies every member; the copy has no QObject parent.
  SmartInfo(const SmartInfo& other);
  SmartInfo& operator=(const SmartInfo& other);

  quint64 id() const { return id_; }
  QString attributeName() const { return name_; }
  QString currentValue() const { return valueText_; }
  quint64 rawValue() const { return rawValue_; }
  quint64 threshold() const { return threshold_; }
  quint64 worst() const { return worst_; }
  int status() const { return status_; }
  QString statusString() const;

 private:
  quint64 id_ = 0;
  quint64 rawValue_ = 0;
  quint64 threshold_ = 0;
  quint64 worst_ = 0;
  QString valueText_;
  QString name_;
  int status_ = Information;
};
