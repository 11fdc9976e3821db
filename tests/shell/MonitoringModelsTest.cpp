// The drive gauges: the temperature's history and scale, the health value and its written total,
// and the alerts against the settings' thresholds.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <algorithm>

#include "AppSettings.h"
#include "MonitoringModels.h"

namespace {

// Minimum and maximum enclose every value the chart holds.
void expectScaleHoldsHistory(const TemperatureModel& t) {
  for (qint64 v : t.history()) {
    EXPECT_LE(t.minValue(), v);
    EXPECT_GE(t.maxValue(), v);
  }
}

QVector<qint64> listOf(const TemperatureModel& t) {
  QVector<qint64> out;
  for (const QVariant& v : t.listValue().toList()) out.append(v.toLongLong());
  return out;
}

}  // namespace

TEST(TemperatureModel, FreshGauge) {
  TemperatureModel t;
  EXPECT_EQ(t.currentValue(), 0);
  EXPECT_EQ(t.minValue(), 0);
  EXPECT_EQ(t.maxValue(), 30);
  EXPECT_EQ(listOf(t), QVector<qint64>(120, 0));
  EXPECT_EQ(t.titleModel(), "Temperature");
  EXPECT_EQ(t.iconModel(), "qrc:/ui/asset/temp.svg");
}

TEST(TemperatureModel, TheFirstReadingIsTheWholeHistory) {
  // No 0 that no drive reported: scale and chart start at the first reading.
  TemperatureModel t;
  QSignalSpy spy(&t, &TemperatureModel::dataChanged);
  t.setValue(45);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toLongLong(), 45);
  EXPECT_EQ(t.currentValue(), 45);
  EXPECT_EQ(t.maxValue(), 45);
  EXPECT_EQ(t.minValue(), 45);
  EXPECT_EQ(listOf(t), QVector<qint64>(120, 45));
  // The next reading enters as every later one does.
  t.setValue(47);
  EXPECT_EQ(t.minValue(), 45);
  EXPECT_EQ(t.maxValue(), 47);
  const QVector<qint64> list = listOf(t);
  EXPECT_EQ(list.size(), 120);
  EXPECT_EQ(list.first(), 45);
  EXPECT_EQ(list.last(), 47);
  t.setValue(30);
  EXPECT_EQ(t.minValue(), 30);
  expectScaleHoldsHistory(t);
}

TEST(TemperatureModel, ALowValueLowersTheMinimumUntilItLeaves) {
  TemperatureModel t;
  for (int i = 0; i < 120; ++i) t.setValue(40);
  t.setValue(38);
  EXPECT_EQ(t.minValue(), 38);
  for (int i = 0; i < 119; ++i) t.setValue(50);
  EXPECT_EQ(t.minValue(), 38);  // 38 is the oldest now
  t.setValue(50);
  EXPECT_EQ(t.minValue(), 50);
  EXPECT_EQ(t.maxValue(), 50);
  expectScaleHoldsHistory(t);
}

TEST(TemperatureModel, TheNewValueTakesPartInTheSearch) {
  // 38, then 119 times 50: the next reading 40 pushes 38 out while the chart shows 40.
  TemperatureModel t;
  for (int i = 0; i < 120; ++i) t.setValue(45);
  t.setValue(38);
  for (int i = 0; i < 119; ++i) t.setValue(50);
  ASSERT_EQ(listOf(t).first(), 38);
  t.setValue(40);
  EXPECT_EQ(t.minValue(), 40);
  EXPECT_EQ(t.currentValue(), 40);
  expectScaleHoldsHistory(t);
  // The same for the maximum: 90 leaves while the new reading is 80.
  TemperatureModel u;
  for (int i = 0; i < 120; ++i) u.setValue(45);
  u.setValue(90);
  for (int i = 0; i < 119; ++i) u.setValue(40);
  u.setValue(80);
  EXPECT_EQ(u.maxValue(), 80);
  expectScaleHoldsHistory(u);
}

TEST(TemperatureModel, NegativeValuesRankAsSignedNumbers) {
  TemperatureModel t;
  t.setValue(-5);
  EXPECT_EQ(t.minValue(), -5);
  for (int i = 0; i < 119; ++i) t.setValue(-2);
  EXPECT_EQ(t.minValue(), -5);
  t.setValue(-3);  // the last -5 leaves
  EXPECT_EQ(t.minValue(), -3);
  EXPECT_EQ(t.maxValue(), -2);
  expectScaleHoldsHistory(t);
}

TEST(TemperatureModel, AlertFromTheThreshold) {
  const qint64 threshold = AppSettings::instance()->temperatureThreshold();
  TemperatureModel t;
  t.setValue(threshold - 1);
  EXPECT_FALSE(t.isAlert());
  t.setValue(threshold);
  EXPECT_TRUE(t.isAlert());
  EXPECT_TRUE(t.property("isAlert").toBool());
}

TEST(DriveHealthModel, ValuesTextsAndAlert) {
  DriveHealthModel h;
  EXPECT_EQ(h.description(), "");  // never given a total
  EXPECT_EQ(h.titleModel(), "Drive Health");
  QSignalSpy spy(&h, &DriveHealthModel::dataChanged);
  h.setData(150, 1ull << 31);
  EXPECT_EQ(h.currentValue(), 0);
  EXPECT_EQ(h.description(), "1.00 TB Written");
  h.setData(100, 0);
  EXPECT_EQ(h.currentValue(), 100);
  EXPECT_EQ(h.description(), "0.00 TB Written");
  h.setData(101, ~0ull);
  EXPECT_EQ(h.currentValue(), 0);
  EXPECT_EQ(h.description(), "");
  EXPECT_EQ(spy.count(), 0);

  const quint64 threshold = AppSettings::instance()->driveHealthThreshold();
  h.setData(threshold + 1, 0);
  EXPECT_FALSE(h.isAlert());
  h.setData(threshold, 0);
  EXPECT_TRUE(h.isAlert());
}
