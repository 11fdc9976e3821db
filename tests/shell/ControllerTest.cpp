// The main controller: its setters' notifications, selection and views, and the S.M.A.R.T. table.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include "AppSettings.h"
#include "DataStorage.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "XmlSettingsFormat.h"

using shelltest::record;
using shelltest::storeHolds;

namespace {

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : c_(QuillstoneController::instance()) {
    storeHolds({record(0, "A"), record(1, "B"), record(2, "C")});
    c_->drivesModel()->resetDrives();
    c_->setToolSelection(-1);
  }
  ~ControllerTest() override { c_->setToolSelection(-1); }

  shelltest::StoreFixture fixture_;
  QuillstoneController* c_;
};

}  // namespace

TEST_F(ControllerTest, SettersNotifyAsTheirPropertiesSay) {
  struct Case {
    const char* property;
    const char* signal;
    QVariant value;
    bool notifiesUnchanged;
  };
  const Case cases[] = {
      {"trimFrequency", SIGNAL(trimFrequencyChanged()), QString("Weekly"), true},
      {"isEnableQuillstoneTrim", SIGNAL(isEnableQuillstoneTrimChanged()), true, true},
      {"hasWindowsScheduledTrim", SIGNAL(hasScheduledTrimChanged(bool)), true, false},
      {"isWinHome", SIGNAL(isWinHomeChanged()), true, false},
      {"isEnableToRunFunction", SIGNAL(isEnableToRunFunctionChanged()), true, false},
      {"automountEnable", SIGNAL(automountEnableChanged()), true, false},
      {"isDisableDiskClone", SIGNAL(isDisableDiskCloneChanged()), false, false},
      {"isAllowStartDiskclone", SIGNAL(isAllowStartDiskcloneChanged()), true, false},
      {"totalClonedVolume", SIGNAL(totalClonedVolumeChanged()), 1234.5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.property);
    const QVariant old = c_->property(k.property);
    // Start from a value other than the one written.
    QVariant other = k.value.type() == QVariant::Bool     ? QVariant(!k.value.toBool())
                     : k.value.type() == QVariant::String ? QVariant(QString())
                                                          : QVariant(0.0);
    ASSERT_TRUE(c_->setProperty(k.property, other));
    QSignalSpy spy(c_, k.signal);
    ASSERT_TRUE(c_->setProperty(k.property, k.value));
    EXPECT_EQ(spy.count(), 1);
    ASSERT_TRUE(c_->setProperty(k.property, k.value));
    EXPECT_EQ(spy.count(), k.notifiesUnchanged ? 2 : 1);
    c_->setProperty(k.property, old);
  }
  // The cloned volume compares fuzzily: a change below one part in 10^12 is no change.
  c_->setTotalClonedVolume(1000000.0);
  QSignalSpy volume(c_, &QuillstoneController::totalClonedVolumeChanged);
  c_->setTotalClonedVolume(1000000.0 + 1e-7);
  EXPECT_EQ(volume.count(), 0);
  c_->setTotalClonedVolume(1000000.5);
  EXPECT_EQ(volume.count(), 1);
  c_->setTotalClonedVolume(0.0);
}

TEST_F(ControllerTest, SelectionAndViews) {
  enum Call { Tool, Drive };
  struct Case {
    const char* name;
    int startTool, startDrive;
    Call call;
    int argument;
    // expected
    const char* view;
    int tool, drive;
    int toolSignals, driveSignals;
  };
  const Case cases[] = {
      {"a tool without a drive selects drive 0", 0, -1, Tool, 2, "Screens/SelfTestView.qml", 2, 0, 1, 1},
      {"a drive from the overview", 0, -1, Drive, 1, "Screens/DriveDetailsView.qml", 0, 1, 0, 1},
      {"the selected drive again goes back to details", 3, 1, Drive, 1, "Screens/DriveDetailsView.qml", 0, 1, 0, 1},
      {"another drive keeps the tool", 3, 1, Drive, 2, "Screens/DiskCloneView.qml", 3, 2, 0, 1},
      {"tool 0 from a tool clears the drive", 4, 1, Tool, 0, "Screens/DrivesOverview.qml", 0, -1, 1, 0},
      {"tool 0 on tool 0 changes nothing", 0, 1, Tool, 0, "Screens/DriveDetailsView.qml", 0, 1, 0, 0},
      {"a negative tool", 5, 2, Tool, -3, "Screens/DrivesOverview.qml", 0, -1, 1, 0},
      {"S.M.A.R.T.", 0, 1, Tool, 1, "Screens/SmartStatusView.qml", 1, 1, 1, 0},
      {"secure erase", 0, 1, Tool, 4, "Screens/SecureEraseView.qml", 4, 1, 1, 0},
      {"TRIM", 0, 1, Tool, 5, "Screens/OptimizeView.qml", 5, 1, 1, 0},
      {"settings", 0, 1, Tool, 6, "Screens/SettingsView.qml", 6, 1, 1, 0},
      {"an unknown tool", 0, 1, Tool, 7, "Screens/DrivesOverview.qml", 7, 1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c_->setToolSelection(-1);
    if (k.startDrive >= 0) c_->setDriveSelection(k.startDrive);
    if (k.startTool > 0) c_->setToolSelection(k.startTool);
    ASSERT_EQ(c_->toolSelection(), k.startTool);
    ASSERT_EQ(c_->driveSelectionIndex(), k.startDrive);
    QSignalSpy tool(c_, &QuillstoneController::toolSelectionChanged);
    QSignalSpy drive(c_, &QuillstoneController::driveSelectionChanged);
    QSignalSpy view(c_, &QuillstoneController::viewChanged);
    if (k.call == Tool)
      c_->setToolSelection(k.argument);
    else
      c_->setDriveSelection(k.argument);
    EXPECT_EQ(c_->view(), k.view);
    EXPECT_EQ(c_->toolSelection(), k.tool);
    EXPECT_EQ(c_->driveSelectionIndex(), k.drive);
    EXPECT_EQ(tool.count(), k.toolSignals);
    EXPECT_EQ(drive.count(), k.driveSignals);
    if (tool.count()) {
      EXPECT_EQ(tool.last().at(0).toInt(), k.tool);
    }
    if (drive.count()) {
      EXPECT_EQ(drive.last().at(0).toInt(), k.drive);
    }
    if (view.count()) {
      EXPECT_EQ(view.last().at(0).toString(), k.view);
    }
    EXPECT_EQ(c_->driveSelection(), c_->drivesModel()->at(k.drive));
    EXPECT_EQ(c_->property("driveSelection").value<QObject*>(), c_->drivesModel()->at(k.drive));
    EXPECT_EQ(c_->targetDriveSelectionIndex(), -1);
  }
}

TEST_F(ControllerTest, LeavingSettingsSavesTheSettingsFile) {
  AppSettings::instance();
  const QString file = QSettings(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2").fileName();
  c_->setToolSelection(6);
  QFile::remove(file);
  c_->setToolSelection(6);  // staying: nothing
  EXPECT_FALSE(QFile::exists(file));
  c_->setToolSelection(2);
  EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
  QFile::remove(file);
  c_->setToolSelection(3);  // leaving another tool: nothing
  EXPECT_FALSE(QFile::exists(file));
  c_->setToolSelection(6);
  c_->setToolSelection(-1);
  EXPECT_TRUE(QFile::exists(file));
}

TEST_F(ControllerTest, TargetSelectionAndSelectedPartition) {
  StorageApi::sDriveInfo a = record(0, "A");
  a.partitions = {shelltest::partition('C', L"Basic data partition", 100), shelltest::partition(0, L"", 50)};
  storeHolds({a, record(1, "B")});
  c_->drivesModel()->resetDrives();
  c_->setDriveSelection(0);
  QSignalSpy target(c_, &QuillstoneController::targetDriveSelectionChanged);
  for (int row : {-1, 2}) {
    c_->setTargetDriveSelection(row);
    EXPECT_EQ(c_->targetDriveSelection(), nullptr) << row;
  }
  c_->setTargetDriveSelection(1);
  EXPECT_EQ(c_->targetDriveSelection(), c_->drivesModel()->at(1));
  const int emitted = target.count();
  c_->setTargetDriveSelection(1);
  EXPECT_EQ(target.count(), emitted);

  c_->setSourcePartition(1);
  EXPECT_EQ(c_->selectedPartition().value<ClonePartitionInfo*>(),
            c_->drivesModel()->at(0)->partitionsModel()->partitions().at(1));
  for (int outside : {-1, 2}) {
    c_->setSourcePartition(outside);
    EXPECT_FALSE(c_->selectedPartition().isValid()) << outside;
  }
  c_->setSourcePartition(0);
  c_->setDriveSelection(-1);
  EXPECT_FALSE(c_->selectedPartition().isValid());
  EXPECT_EQ(c_->targetDriveSelectionIndex(), -1);  // a new source drops the target
}

TEST_F(ControllerTest, SmallNotices) {
  NotificationListModel& history = NotificationsController::instance()->history();
  history.removeAll();
  c_->doAction();
  ASSERT_EQ(history.count(), 1);
  EXPECT_EQ(history.at(0)->type(), Notification::Info_Notification);
  c_->pushNotification("Be careful");
  ASSERT_EQ(history.count(), 2);
  EXPECT_EQ(history.at(0)->type(), Notification::Warning_Notification);
  c_->resetSmartTable();
  ASSERT_EQ(history.count(), 3);
  EXPECT_EQ(history.at(0)->type(), Notification::Success_Notification);
  history.removeAll();
}

TEST_F(ControllerTest, MetaObjectOrder) {
  const QMetaObject* m = c_->metaObject();
  const int base = QObject::staticMetaObject.methodCount();
  auto name = [&](int i) { return QByteArray(m->method(base + i).name()); };
  EXPECT_EQ(name(0), "reloadFinished");
  EXPECT_EQ(name(21), "isAllowStartDiskcloneChanged");
  EXPECT_EQ(name(22), "onDataChanged");
  EXPECT_EQ(name(38), "onScanAllDisksFailed");
  EXPECT_EQ(name(39), "reloadData");
  EXPECT_EQ(name(51), "setToolSelection");
  EXPECT_EQ(name(52), "setToolSelection");
  EXPECT_EQ(name(70), "clickedEvent");
  EXPECT_EQ(m->methodCount() - base, 71);
  const int pbase = QObject::staticMetaObject.propertyCount();
  EXPECT_EQ(m->propertyCount() - pbase, 18);
  EXPECT_STREQ(m->property(pbase + 3).name(), "driveSelection");
  EXPECT_STREQ(m->property(pbase + 16).name(), "isAllowStartDiskclone");
  EXPECT_STREQ(m->property(pbase + 17).name(), "firstScanPending");
}

TEST(TableSmart, RowsRolesAndRawValues) {
  shelltest::StoreFixture fixture;
  StorageApi::sDriveInfo r = record(0, "A");
  StorageApi::sSmartAttribute a;
  a.ID = 5;
  a.value = 100;
  a.worst = 90;
  a.threshold = 10;
  a.rawLow = 0x1A;
  a.name = "Reallocated Sector Count";
  r.smartAttributes[5] = a;
  StorageApi::sSmartAttribute b = a;
  b.ID = 9;
  b.rawLow = 0xFFFFFFFFu;
  b.threshold = 0;
  b.name = "Power-On Hours";
  r.smartAttributes[9] = b;
  storeHolds({r});

  TableSmart t;
  QAbstractItemModelTester tester(&t, QAbstractItemModelTester::FailureReportingMode::Fatal);
  t.reset(0);
  ASSERT_EQ(t.rowCount(), 2);
  EXPECT_EQ(t.data(t.index(0), 257).toULongLong(), 5u);
  EXPECT_EQ(t.data(t.index(0), 258).toString(), "Reallocated Sector Count");
  EXPECT_EQ(t.data(t.index(0), 260).toLongLong(), 10);
  EXPECT_EQ(t.data(t.index(0), 261).toString(), "0000001A");
  EXPECT_EQ(t.data(t.index(1), 261).toString(), "FFFFFFFF");
  EXPECT_EQ(t.data(t.index(0), 262).toLongLong(), 90);
  EXPECT_EQ(t.data(t.index(1), 263).toInt(), 2);
  EXPECT_EQ(t.data(t.index(1), 264).toString(), "N/A");
  for (int role : {0, 256, 265, -1}) EXPECT_FALSE(t.data(t.index(0), role).isValid()) << role;
  EXPECT_FALSE(t.data(t.index(2), 257).isValid());
  EXPECT_EQ(t.roleNames().value(261), "rawV");
  EXPECT_EQ(TableSmart::rawValueText(0xFFFFFFFFFFFFFFFFull), "FFFFFFFFFFFFFFFF");

  for (int index : {-1, 1, 65536}) {
    t.reset(index);
    EXPECT_EQ(t.rowCount(), 0) << index;
  }
  EXPECT_EQ(TableSmart::staticMetaObject.enumerator(TableSmart::staticMetaObject.indexOfEnumerator("StatusType"))
                .keyToValue("Information"),
            2);
}
