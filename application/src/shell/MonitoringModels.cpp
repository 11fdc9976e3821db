#include "MonitoringModels.h"

#include <QVariantList>

#include <algorithm>
#include <cmath>

#include "AppSettings.h"

TemperatureModel::TemperatureModel(QObject* parent)
    : QObject(parent), title_(tr("Temperature")), icon_(QStringLiteral("qrc:/ui/asset/temp.svg")) {
  history_.fill(min_, kHistoryLength);
}

QString TemperatureModel::titleModel() const {
  return tr("Temperature");
}

QVariant TemperatureModel::listValue() const {
  QVariantList list;
  list.reserve(history_.size());
  for (qint64 v : history_) list.append(QVariant::fromValue<qlonglong>(v));
  return list;
}

bool TemperatureModel::isAlert() const {
  return current_ >= static_cast<qint64>(AppSettings::instance()->temperatureThreshold());
}

void TemperatureModel::setValue(qint64 value) {
  // The first reading is the whole history so far: the scale and the chart start at the drive's
  // temperature, not at a 0 that no drive reported (a new gauge comes with every drive scan).
  if (!hasReading_) {
    hasReading_ = true;
    current_ = min_ = max_ = value;
    history_.fill(value, kHistoryLength);
    emit dataChanged(value);
    return;
  }
  current_ = value;
  if (max_ < value) max_ = value;
  if (min_ > value) min_ = value;
  const bool full = history_.size() >= kHistoryLength;
  qint64 removed = 0;
  if (full) {
    removed = history_.takeFirst();
  }
  // The new reading joins before a bound is searched again: searched without it, a bound could
  // leave the chart's own last value outside the scale.
  history_.append(value);
  if (full && !history_.isEmpty()) {
    const qint64 oldest = history_.first();
    if (removed == min_ && oldest != min_) {
      min_ = *std::min_element(history_.cbegin(), history_.cend());
    } else if (removed == max_ && oldest != max_) {
      max_ = *std::max_element(history_.cbegin(), history_.cend());
    }
  }
  emit dataChanged(value);
}

DriveHealthModel::DriveHealthModel(QObject* parent) : QObject(parent) {}

QString DriveHealthModel::description() const {
  if (totalWritten_ == kUnknownWritten) return QString();
  // 512-byte units to tebibytes.
  const float tb = static_cast<float>(totalWritten_) * std::ldexp(1.0f, -31);
  return QString::number(static_cast<double>(tb), 'f', 2) + QStringLiteral(" TB Written");
}

bool DriveHealthModel::isAlert() const {
  return current_ <= static_cast<qint64>(AppSettings::instance()->driveHealthThreshold());
}

void DriveHealthModel::setData(quint64 health, quint64 totalWritten) {
  current_ = health > 100 ? 0 : static_cast<qint64>(health);
  totalWritten_ = totalWritten;
}
