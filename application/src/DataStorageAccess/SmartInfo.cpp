#include "SmartInfo.h"

#include "SmartValueText.h"

SmartInfo::SmartInfo(const StorageApi::sSmartAttribute& a, QObject* parent)
    : QObject(parent),
      id_(a.ID),
      rawValue_(a.rawLow),
      threshold_(a.threshold),
      worst_(a.worst),
      valueText_(smartValueText(a)),
      name_(QString::fromStdString(a.name)) {
  if (a.threshold != 0) status_ = a.value <= a.threshold ? Fail : Pass;
}

SmartInfo::SmartInfo(const SmartInfo& other) : QObject(nullptr) {
  *this = other;
}

SmartInfo& SmartInfo::operator=(const SmartInfo& other) {
  id_ = other.id_;
  rawValue_ = other.rawValue_;
  threshold_ = other.threshold_;
  worst_ = other.worst_;
  valueText_ = other.valueText_;
  name_ = other.name_;
  status_ = other.status_;
  return *this;
}

QString SmartInfo::statusString() const {
  switch (status_) {
    case Pass:
      return tr("OK");
    case Fail:
      return tr("Fail");
    default:
      return QStringLiteral("N/A");
  }
}
