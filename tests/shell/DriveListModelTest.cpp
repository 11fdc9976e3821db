// The drive list and the clone target list: rows, roles, resets and the item-model answers.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPointer>
#include <QSignalSpy>

#include "DataStorage.h"
#include "DriveListModel.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "TargetDisksModel.h"

using shelltest::partition;
using shelltest::record;
using shelltest::storeHolds;

namespace {

// Both models are driven the same way: storeHolds sets what DataStorage contains, resetDrives
// turns that into rows, and a test then reads them through the item-model calls.
class DriveListModelTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new one for each test. The lists in a test body are locals, so they are
  // destroyed before it.
  shelltest::StoreFixture fixture_;
};

}  // namespace

// Checks role numbers as well as values, so renumbering a role breaks this test even if the data
// stays right.
TEST_F(DriveListModelTest, RowsAndRoles) {
  DriveListModel list;
  EXPECT_EQ(list.rowCount(), 0);
  list.resetDrives();
  EXPECT_EQ(list.rowCount(), 0);  // an empty store
  EXPECT_TRUE(list.drives().isEmpty());

  StorageApi::sDriveInfo a = record(0, "Model A", 11, "SATA 3.2", "Unknown");
  // The last argument is 512 * 40 = 20480, and role 264 must answer 40: the value divided by 512.
  a.partitions = {partition('C', L"Basic data partition", 100, L"", 512 * 40)};
  storeHolds({a, record(3, "Model B")});
  list.resetDrives();
  ASSERT_EQ(list.rowCount(), 2);
  const QModelIndex first = list.index(0);
  EXPECT_EQ(list.data(first, Qt::DisplayRole).toString(), "Model A");
  EXPECT_EQ(list.roleNames().value(0), "modelNumber");
  EXPECT_EQ(list.data(first, 257).toULongLong(), 1000000u);
  EXPECT_EQ(list.data(first, 258).toString(), "SATA");
  EXPECT_EQ(list.data(first, 259).toString(), "SN0");
  // Roles 260 to 262 hand out pointers to the row's own objects, so the comparison is by identity,
  // not by content.
  EXPECT_EQ(list.data(first, 260).value<TemperatureModel*>(), list.drives()[0]->temperatureModel());
  EXPECT_EQ(list.data(first, 261).value<DriveHealthModel*>(), list.drives()[0]->healthModel());
  EXPECT_EQ(list.data(first, 262).value<DriveModel*>(), list.drives()[0]);
  EXPECT_EQ(list.data(first, 264).toULongLong(), 40u);
  EXPECT_EQ(list.data(first, 265).toString(), "FW0");
  EXPECT_EQ(list.data(first, 266).toString(), "");  // "Unknown" is filtered
  EXPECT_EQ(list.roleNames().value(267), "isVelmoraDrive");
  EXPECT_EQ(list.roleNames().value(268), "brand");
  // Roles 267 and 268 have names but give no data; 269 gives none either.
  EXPECT_FALSE(list.data(first, 267).isValid());
  EXPECT_FALSE(list.data(first, 268).isValid());
  EXPECT_FALSE(list.data(first, 269).isValid());
  // The second record was made with 3, yet its name is "Disk 1": the number follows the place in
  // the list.
  EXPECT_EQ(list.data(list.index(1), 262).value<DriveModel*>()->nameDisk(), "Disk 1");
  // Outside the rows: no index, and no data.
  EXPECT_FALSE(list.index(2).isValid());
  EXPECT_FALSE(list.data(QModelIndex(), 0).isValid());
  // Rows have no children and no parent.
  EXPECT_EQ(list.rowCount(first), 0);
  EXPECT_FALSE(first.parent().isValid());
}

TEST_F(DriveListModelTest, AResetGivesNewObjects) {
  storeHolds({record(0, "A"), record(1, "B")});
  DriveListModel list;
  list.resetDrives();
  const QList<DriveModel*> before = list.drives();
  // QPointer turns null when its object is destroyed. The plain pointers in before dangle after
  // the next reset and must not be followed.
  QPointer<DriveModel> old = before[1];
  // Attached after the first reset, so it counts the second one alone.
  QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
  list.resetDrives();
  EXPECT_EQ(reset.count(), 1);
  ASSERT_EQ(list.rowCount(), 2);
  EXPECT_TRUE(old.isNull());  // deleted with the reset
  EXPECT_EQ(list.drives()[1]->nameDisk(), "Disk 1");
  EXPECT_EQ(list.drives()[1]->modelNumber(), "B");
}

TEST_F(DriveListModelTest, ItemModelChecks) {
  DriveListModel list;
  // Fatal ends the process at the first broken model rule. The tester is attached while the list
  // is empty, so it watches the row count go from 0 to 3, 0 and 1.
  QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
  storeHolds({record(0, "A"), record(1, "B"), record(2, "C")});
  list.resetDrives();
  storeHolds({});
  list.resetDrives();
  storeHolds({record(0, "A")});
  list.resetDrives();
  EXPECT_EQ(list.rowCount(), 1);
}

TEST_F(DriveListModelTest, TargetRowsFromTheControllersList) {
  StorageApi::sDriveInfo source = record(0, "Source");
  source.partitions = {partition('C', L"Basic data partition", 2000), partition(0, L"Recovery partition", 1000)};
  StorageApi::sDriveInfo target = record(1, "Target");
  target.identify.capacity = 50000;
  storeHolds({source, target});
  DataStorage::instance()->drives().at(1)->setSupportedFeatures(1);
  // TargetDisksModel is given no list; it reads the controller's shared one, which therefore has
  // to be reset after the store is filled.
  DriveListModel* drives = QuillstoneController::instance()->drivesModel();
  drives->resetDrives();

  TargetDisksModel targets;
  QAbstractItemModelTester tester(&targets, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy reset(&targets, &QAbstractItemModel::modelReset);
  targets.setSourceDriveIndex(0);
  targets.setSourceDriveIndex(0);
  // The second call repeats index 0 and still resets.
  EXPECT_EQ(reset.count(), 2);  // every selection resets the list
  ASSERT_EQ(targets.rowCount(), 2);
  const QModelIndex s = targets.index(0);
  const QModelIndex t = targets.index(1);
  EXPECT_EQ(targets.data(s, 0).toString(), "Source");
  EXPECT_EQ(targets.roleNames().value(0), "display");
  // 2000 + 1000 from the two partitions.
  EXPECT_EQ(targets.data(s, 258).toULongLong(), 3000u);
  // The source's clone sizes are its partitions' sizes until one is resized.
  EXPECT_EQ(targets.data(s, 259).toULongLong(), 1000000u - 3000u);
  drives->drives()[0]->partitionsModel()->partitions()[0]->resize(6000);
  // 6000 + 1000 = 7000 is now taken. The target list was not reset in between, so the value is
  // worked out when asked for.
  EXPECT_EQ(targets.data(s, 259).toULongLong(), 1000000u - 7000u);
  // A target without partitions: nothing allocated, all of it free.
  EXPECT_EQ(targets.data(t, 257).toULongLong(), 50000u);
  EXPECT_EQ(targets.data(t, 258).toULongLong(), 0u);
  EXPECT_EQ(targets.data(t, 259).toULongLong(), 50000u);
  EXPECT_EQ(targets.data(t, 260).value<DriveModel*>(), drives->drives()[1]);
  EXPECT_TRUE(targets.data(t, 261).toBool());
  EXPECT_FALSE(targets.data(s, 261).toBool());
  EXPECT_FALSE(targets.data(t, 262).isValid());
  EXPECT_FALSE(targets.index(2).isValid());
  EXPECT_EQ(targets.rowCount(t), 0);
  EXPECT_FALSE(t.parent().isValid());

  // The store shrinks under the list: rows follow the controller's list, never past its end.
  targets.setSourceDriveIndex(-1);
  storeHolds({});
  drives->resetDrives();
  // Index 0 no longer names a drive, and this must leave an empty list.
  targets.setSourceDriveIndex(0);
  EXPECT_EQ(targets.rowCount(), 0);
  // t was taken while there were two rows; a stale index has to give an invalid value, not a read
  // past the end.
  EXPECT_FALSE(targets.data(t, 257).isValid());
}
