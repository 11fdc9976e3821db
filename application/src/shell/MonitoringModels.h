// The two gauges of a drive: the temperature with its rolling history and scale, and the health
// percentage with the total written. Both raise an alert against a threshold of the settings.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

// What a gauge delegate reads of a monitored value.
class IndexMonitoringModel {
 public:
  virtual ~IndexMonitoringModel() = default;
  virtual QString iconModel() const = 0;
  virtual QString titleModel() const = 0;
  virtual qint64 currentValue() const = 0;
  virtual qint64 maxValue() const = 0;
  virtual qint64 minValue() const = 0;
  virtual QVariant listValue() const = 0;
};

class TemperatureModel : public QObject, public IndexMonitoringModel {
  Q_OBJECT
  Q_PROPERTY(QString titleModel READ titleModel CONSTANT)
  Q_PROPERTY(QString iconModel READ iconModel CONSTANT)
  Q_PROPERTY(qint64 currentValue READ currentValue NOTIFY dataChanged)
  Q_PROPERTY(qint64 minValue READ minValue NOTIFY dataChanged)
  Q_PROPERTY(qint64 maxValue READ maxValue NOTIFY dataChanged)
  Q_PROPERTY(QVariant listValue READ listValue NOTIFY dataChanged)
  Q_PROPERTY(bool isAlert READ isAlert NOTIFY dataChanged)

 public:
  // The number of values the chart shows.
  static constexpr int kHistoryLength = 120;

  explicit TemperatureModel(QObject* parent = nullptr);

  QString iconModel() const override { return icon_; }
  QString titleModel() const override;
  qint64 currentValue() const override { return current_; }
  qint64 maxValue() const override { return max_; }
  qint64 minValue() const override { return min_; }
  QVariant listValue() const override;
  bool isAlert() const;
  const QVector<qint64>& history() const { return history_; }

  // Records a reading: the first fills the history, later ones enter it (the oldest leaves); the
  // scale follows, so that every value the chart holds lies within minimum and maximum.
  void setValue(qint64 value);

 signals:
  void dataChanged(qlonglong value);

 private:
  QString title_;
  QString icon_;
  qint64 current_ = 0;
  qint64 min_ = 0;
  qint64 max_ = 30;
  QVector<qint64> history_;
  bool hasReading_ = false;
};

class DriveHealthModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString titleModel READ titleModel CONSTANT)
  Q_PROPERTY(QString description READ description NOTIFY dataChanged)
  Q_PROPERTY(qint64 currentValue READ currentValue NOTIFY dataChanged)
  Q_PROPERTY(bool isAlert READ isAlert NOTIFY dataChanged)

 public:
  // The total written while it is not known.
  static constexpr quint64 kUnknownWritten = ~quint64(0);

  explicit DriveHealthModel(QObject* parent = nullptr);

  QString titleModel() const { return tr("Drive Health"); }
  // "<n> TB Written" with two decimals, empty while the total is unknown.
  QString description() const;
  qint64 currentValue() const { return current_; }
  bool isAlert() const;
  quint64 totalWritten() const { return totalWritten_; }

  // A health above 100 percent is no reading: it is kept as 0. Emits nothing.
  void setData(quint64 health, quint64 totalWritten);

 signals:
  void dataChanged(qlonglong value);

 private:
  qint64 current_ = 0;
  quint64 totalWritten_ = kUnknownWritten;
};
