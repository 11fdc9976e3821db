// The partitions of a drive with their clone choices, and the clone partition record.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "ClonePartitionInfo.h"
#include "DataStorage.h"
#include "PartitionsModel.h"
#include "ShellTestSupport.h"

using shelltest::partition;
using shelltest::record;
using shelltest::storeHolds;

namespace {

class PartitionsModelTest : public ::testing::Test {
 protected:
  PartitionsModelTest() {
    StorageApi::sDriveInfo r = record(0, "A");
    r.partitions = {partition('C', L"Basic data partition", 2000, L"Windows", 512 * 500),
                    partition(0, L"Recovery partition", 1000), partition(0, L"", 3000),
                    partition(0, L"Unknown kind", 800)};
    storeHolds({r});
  }
  QVariant at(const PartitionsModel& m, int row, int role) { return m.data(m.index(row), role); }

  shelltest::StoreFixture fixture_;
};

}  // namespace

TEST_F(PartitionsModelTest, RowsAndRoles) {
  PartitionsModel m(-1);
  EXPECT_EQ(m.rowCount(), 0);
  m.load(0);
  ASSERT_EQ(m.rowCount(), 4);
  EXPECT_EQ(at(m, 0, PartitionsModel::VolumeName).toString(), "(C:) Windows");
  EXPECT_EQ(at(m, 1, PartitionsModel::VolumeName).toString(), "Recovery partition");
  EXPECT_EQ(at(m, 2, PartitionsModel::VolumeName).toString(), "Partition 3");
  EXPECT_EQ(at(m, 0, PartitionsModel::Volume).toULongLong(), 2000u);
  EXPECT_EQ(at(m, 0, PartitionsModel::UsedSpace).toULongLong(), 500u);
  EXPECT_EQ(at(m, 1, PartitionsModel::Description).toString(), "Recovery partition");
  EXPECT_EQ(at(m, 1, PartitionsModel::PartitionName).toString(), "Recovery partition");
  EXPECT_TRUE(at(m, 0, PartitionsModel::isDataPartition).toBool());
  EXPECT_FALSE(at(m, 0, PartitionsModel::IsUnsupportedParition).toBool());
  // A partition of role 7 (no known kind) is unsupported and not a data partition.
  ASSERT_EQ(m.partitions().at(3)->role(), PartitionInfo::Other);
  EXPECT_TRUE(at(m, 3, PartitionsModel::IsUnsupportedParition).toBool());
  EXPECT_FALSE(at(m, 3, PartitionsModel::isDataPartition).toBool());
  EXPECT_EQ(at(m, 0, PartitionsModel::ClonePartition).value<ClonePartitionInfo*>(), m.partitions().at(0));
  for (int role : {11, 12, -1, 257}) EXPECT_FALSE(at(m, 0, role).isValid()) << role;
  EXPECT_FALSE(m.data(m.index(4), PartitionsModel::Volume).isValid());
  EXPECT_EQ(m.roleNames().value(PartitionsModel::ClonePartition), "clonePartitionInfo");
  EXPECT_EQ(m.roleNames().value(PartitionsModel::IsUnsupportedParition), "isUnsupportedParition");
  EXPECT_EQ(m.roleNames().size(), 11);
}

TEST_F(PartitionsModelTest, AnIndexOutsideTheStoreHasNoRows) {
  PartitionsModel m(0);
  m.load(0);
  EXPECT_EQ(m.rowCount(), 4);
  for (qint16 index : {qint16(-1), qint16(1), qint16(300)}) {
    m.load(index);
    EXPECT_EQ(m.rowCount(), 0) << index;
    EXPECT_EQ(m.driveIndex(), index);
  }
}

TEST_F(PartitionsModelTest, ItemModelChecks) {
  PartitionsModel m(0);
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  m.load(0);
  m.load(5);
  m.load(0);
  EXPECT_EQ(m.rowCount(), 4);
}

TEST_F(PartitionsModelTest, ClonePartitionRecord) {
  const PartitionInfo* source = DataStorage::instance()->drives().at(0)->partitions().at(0);
  ClonePartitionInfo p(*source);
  EXPECT_EQ(p.parent(), nullptr);
  EXPECT_EQ(p.capacity(), 2000u);
  EXPECT_EQ(p.parrCapacityClone(), 2000ull * 512);
  EXPECT_EQ(p.clonedMaxSize(), 2000u);
  EXPECT_FALSE(p.isSelectedToClone());
  EXPECT_EQ(p.letter(), 'C');

  QSignalSpy data(&p, &PartitionInfo::dataChanged);
  QSignalSpy max(&p, &ClonePartitionInfo::clonedMaxSizeChanged);
  p.resize(1000);  // below its size: kept, still signalled
  EXPECT_EQ(p.parrCapacityClone(), 2000ull * 512);
  EXPECT_EQ(data.count(), 1);
  p.resize(4000);
  EXPECT_EQ(p.parrCapacityClone(), 4000ull * 512);
  EXPECT_EQ(data.count(), 2);
  EXPECT_TRUE(QMetaObject::invokeMethod(&p, "resize", Q_ARG(qulonglong, 2001)));
  EXPECT_EQ(p.parrCapacityClone(), 2001ull * 512);

  p.setClonedMaxSize(2000);
  EXPECT_EQ(max.count(), 0);
  p.setClonedMaxSize(5000);
  EXPECT_EQ(max.count(), 1);
  EXPECT_TRUE(p.setProperty("clonedMaxSize", QVariant::fromValue<qulonglong>(6000)));
  EXPECT_EQ(max.count(), 2);
  EXPECT_EQ(p.property("parrCapacityClone").toULongLong(), 2001ull * 512);

  p.setIsSelectedToClone(true);
  EXPECT_TRUE(p.isSelectedToClone());
}
