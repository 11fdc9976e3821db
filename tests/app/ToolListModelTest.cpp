#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTranslator>

#include "ToolListModel.h"

namespace {

// Puts "<text> (de)" in place of every text of the model's context.
class MarkingTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    return QLatin1String(context) == "ToolListModel" ? QString::fromUtf8(source) + " (de)" : QString();
  }
  bool isEmpty() const override { return false; }
};

QString at(const ToolListModel& m, int row, int role) {
  return m.data(m.index(row), role).toString();
}

}  // namespace

TEST(ToolListModel, SevenRowsInTheirGroups) {
  ToolListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  ASSERT_EQ(model.rowCount(), 7);
  EXPECT_EQ(static_cast<QAbstractItemModel&>(model).columnCount(), 1);
  const struct {
    int row;
    const char* group;
    const char* name;
  } rows[] = {
      {ToolListModel::Information, "DRIVE MANAGEMENT", "Drive Information"},
      {ToolListModel::SMART, "DRIVE MANAGEMENT", "S.M.A.R.T. Status"},
      {ToolListModel::Selftest, "DRIVE MANAGEMENT", "Drive Self-Test"},
      {ToolListModel::DiskClone, "DATA MANAGEMENT", "Disk Clone"},
      {ToolListModel::SecureErase, "DATA MANAGEMENT", "Secure Erase"},
      {ToolListModel::Optimize, "DATA MANAGEMENT", "TRIM"},
      {ToolListModel::Settings, "", "Settings"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(at(model, r.row, 257), r.group) << r.row;
    EXPECT_EQ(at(model, r.row, 258), r.name) << r.row;
    EXPECT_EQ(at(model, r.row, 259), r.row == 6 ? "qrc:/ui/asset/settings-1.svg" : "") << r.row;
  }
}

TEST(ToolListModel, RolesAndInvalidAnswers) {
  ToolListModel model;
  const auto names = model.roleNames();
  EXPECT_EQ(names.size(), 3);
  EXPECT_EQ(names.value(257), "groupName");
  EXPECT_EQ(names.value(258), "display");
  EXPECT_EQ(names.value(259), "iconSrc");
  for (int role : {0, int(Qt::DecorationRole), 256, 260})
    EXPECT_FALSE(model.data(model.index(0), role).isValid()) << role;
  EXPECT_FALSE(model.data(QModelIndex(), 258).isValid());
  EXPECT_FALSE(model.index(7).isValid());
  // A flat list: no row has children.
  EXPECT_EQ(model.rowCount(model.index(0)), 0);
  EXPECT_FALSE(model.index(3).parent().isValid());
}

TEST(ToolListModel, ResetTranslatesAgain) {
  ToolListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  MarkingTranslator german;
  QCoreApplication::installTranslator(&german);
  EXPECT_EQ(at(model, 0, 258), "Drive Information") << "texts change only through resetModel";
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  model.resetModel();
  QCoreApplication::removeTranslator(&german);
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(at(model, 0, 257), "DRIVE MANAGEMENT (de)");
  EXPECT_EQ(at(model, 0, 258), "Drive Information (de)");
  EXPECT_EQ(at(model, 5, 258), "TRIM (de)");
  EXPECT_EQ(at(model, 6, 257), "") << "the settings row has no group, translated or not";
  EXPECT_EQ(at(model, 6, 258), "Settings (de)");
  EXPECT_EQ(at(model, 6, 259), "qrc:/ui/asset/settings-1.svg");
  model.resetModel();
  EXPECT_EQ(at(model, 3, 258), "Disk Clone");
}
