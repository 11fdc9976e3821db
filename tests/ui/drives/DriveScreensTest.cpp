// The drive overview, the drive details and the S.M.A.R.T. status screens with the main
// controller and its drive models, over drive records of each case and over the drives the
// program's scan finds on the default simulated machine.
#include <gtest/gtest.h>

// Before Qt's headers: the NVMe controller's settings have a member named like Qt's "slots".
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/NvmeController.h"

#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <memory>

#include "AppSettings.h"
#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveInfo.h"
#include "DriveListModel.h"
#include "DriveModel.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "QmlSetup.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "SwController.h"
#include "TableSmart.h"
#include "TestMachine.h"
#include "UiHarness.h"
#include "sim/MachineBuilder.h"

using shelltest::partition;
using shelltest::record;

namespace {

// Both counts are in 512-byte sectors and binary units: 2147483648 x 512 is 2^40 bytes and 2097152
// x 512 is 2^30, so 1024 kGB make one kTB.
constexpr uint64_t kTB = 2147483648ull;  // sectors
constexpr uint64_t kGB = 2097152ull;

// A record of a drive `sectors` large with one data partition of which `usedSectors` are in use.
StorageApi::sDriveInfo sized(uint32_t number, const std::string& model, uint64_t sectors, uint64_t usedSectors,
                             uint8_t bus = 17) {
  // Bus 17 gets the NVMe and PCIe texts and any other value the SATA ones; the tests here pass 11
  // for SATA.
  StorageApi::sDriveInfo r =
      record(number, model, bus, bus == 17 ? "NVMe 1.4" : "SATA 3.2", bus == 17 ? "PCIe 3.0x4" : "SATA 6Gb/s");
  r.identify.capacity = sectors;
  // The one partition spans the whole drive. Its size is given in sectors but its used space in
  // bytes, hence the factor: kGB / 2 is 1048576 sectors and is passed as 536870912 bytes.
  r.partitions = {partition('C', L"Basic data partition", sectors, L"Data", usedSectors * 512)};
  return r;
}

// A screen in a window of its own over the program's controller and models.
class ScreenFixture : public ::testing::Test {
 protected:
  // The controller and the settings are process-wide singletons, so each test starts by putting
  // back what another may have changed. UsedSpaceTurnsRedAtTheThreshold counts on the 90 percent
  // set here.
  void SetUp() override {
    shelltest::keepDownloadsLocal();
    controller_->setIsWinHome(false);
    AppSettings::instance()->setUsedSpaceThreshold(90);
  }
  void TearDown() override {
    // The window goes first: its QML holds pointers to the controller and the models, and its
    // bindings would otherwise run again while the drives under them are taken away.
    view_.reset();
    controller_->setDriveSelection(-1);
    controller_->drivesModel()->resetDrives();
    DataStorage::instance()->clearDrives();
    NotificationsController::instance()->history().removeAll();
  }

  // The store holds these drives and the controller's list shows them.
  void drives(const std::vector<StorageApi::sDriveInfo>& records) {
    // The store is filled before the model is reset, so that the reset list picks up the new
    // records and not those of an earlier call in the same test.
    shelltest::storeHolds(records);
    controller_->drivesModel()->resetDrives();
  }
  // Loads a screen file from the resources into a fresh window. Each call replaces view_, so item
  // pointers taken from the screen before are dangling afterwards and have to be looked up again.
  void show(const QString& screen) {
    QVariantMap props{{"drivesController", QVariant::fromValue<QObject*>(controller_)},
                      {"drivesModel", QVariant::fromValue<QObject*>(controller_->drivesModel())},
                      {"tableSmart", QVariant::fromValue<QObject*>(controller_->tableSmart())},
                      {"firmwareController", QVariant::fromValue<QObject*>(controller_->firmwareController())},
                      {"appSettings", QVariant::fromValue<QObject*>(AppSettings::instance())},
                      {"notifyController", QVariant::fromValue<QObject*>(NotificationsController::instance())}};
    view_ = std::make_unique<uitest::QmlView>(QUrl("qrc:/ui/Screens/" + screen), props);
    ASSERT_TRUE(view_->loaded()) << view_->errors().toStdString();
    // Set on the root once it exists. On a screen that declares no such property, setProperty
    // merely adds a dynamic one, so the same call serves each screen.
    view_->root()->setProperty("controller", QVariant::fromValue<QObject*>(controller_));
    // Runs the event loop for a moment so that delegates and bindings can settle before a test
    // looks for items.
    QTest::qWait(100);
  }
  QQuickItem* item(const QString& name) { return view_->item(name); }
  // The first visible item of that name below `in`.
  QQuickItem* inside(QQuickItem* in, const QString& name) {
    // Breadth first: items leave the front of the list and their children join its end, so the
    // match nearest to `in` wins. `in` itself is tested too and must not be null. isVisible() also
    // takes the parents into account, so an item inside a hidden card is not found and the result
    // is null, which the tests use to prove that something is not shown.
    QList<QQuickItem*> stack{in};
    while (!stack.isEmpty()) {
      QQuickItem* i = stack.takeFirst();
      if (i->objectName() == name && i->isVisible()) return i;
      stack << i->childItems();
    }
    return nullptr;
  }
  QString text(QQuickItem* in, const QString& name) {
    QQuickItem* i = inside(in, name);
    // A missing item yields a text such as "<no tagUsed>", so a failed comparison names what was
    // not found instead of dereferencing null.
    return i ? i->property("text").toString() : "<no " + name + ">";
  }
  // The last value the temperature panel's chart draws.
  static double chartLastPoint(QQuickItem* panel) {
    // The panel's QML function returns an untyped value, which needs a QVariant to receive it. If
    // the call fails, v stays invalid and the result is 0.
    QVariant v;
    QMetaObject::invokeMethod(panel, "lastPoint", Q_RETURN_ARG(QVariant, v));
    return v.toDouble();
  }
  // The panel's value, maximum and minimum texts after a reading of `value` degrees on that row.
  void expectTemperatureTexts(QQuickItem* panel, int row, int value) {
    // The reading must be the highest the row has had so far, because the maximum is expected to
    // equal it. The minimum depends on earlier readings, so it is compared with the one the
    // drive's own temperature model holds.
    EXPECT_EQ(text(panel, "temperatureValue"), QString::number(value) + " °C");
    EXPECT_EQ(inside(panel, "temperatureMax")->property("text").toString(), QString::number(value));
    const QObject* temperature = controller_->drivesModel()->at(row)->property("temperatureModel").value<QObject*>();
    EXPECT_EQ(inside(panel, "temperatureMin")->property("text").toString(),
              QString::number(temperature->property("minValue").toLongLong()));
  }
  int visibleCount(QQuickItem* in, const QString& prefix, int n) {
    int count = 0;
    // Looks for prefix0 up to prefix(n-1) and adds one for each that is found visible; gaps in the
    // numbering do not end the count.
    for (int i = 0; i < n; ++i) count += inside(in, prefix + QString::number(i)) != nullptr;
    return count;
  }

  // Shared by all tests and not owned here, unlike the window below, which belongs to the fixture.
  QuillstoneController* controller_ = QuillstoneController::instance();
  std::unique_ptr<uitest::QmlView> view_;
};

// Drive records of each case on an empty machine.
class DriveScreensTest : public ScreenFixture {
 protected:
  // As a member it is built before SetUp runs and destroyed after TearDown, so it is still there
  // while the drives are cleared.
  shelltest::StoreFixture fixture_;
};

// The drives the program's scan finds on the default simulated machine.
class DefaultMachineScreens : public ScreenFixture {
 protected:
  void SetUp() override {
    ScreenFixture::SetUp();
    // Starts from an empty store, so that a test waiting for a number of drives counts those its
    // own scan found and not leftovers.
    clearSupportedDevices();
    controller_->drivesModel()->resetDrives();
    DataStorage::instance()->clearDrives();
  }
  // The row of the first drive that passes `match`, or -1.
  static int rowOf(const std::function<bool(const DriveInfo&)>& match) {
    // The position in the store's list is used by the tests as the row in the model and as the
    // drive selection, so the three have to keep the same order. Null entries are skipped but
    // still take up a row.
    const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
    for (int i = 0; i < drives.size(); ++i)
      if (drives[i] && match(*drives[i])) return i;
    return -1;
  }
};

}  // namespace

TEST(SizeFormatTest, UnitsAndLocaleFormat) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  // The formatter is a script library without an object of its own, so a small QML object wraps
  // its function to make it callable from C++.
  component.setData(
      "import QtQml 2.15\nimport \"qrc:/ui/Components/SizeFormat.js\" as Size\n"
      "QtObject { function text(s) { return Size.text(s) } }",
      QUrl("qrc:/ui/SizeFormatProbe.qml"));
  std::unique_ptr<QObject> probe(component.create());
  ASSERT_TRUE(probe) << component.errorString().toStdString();
  // A unit is kept up to and including 1024 of it and changes just above: 2097152 sectors are
  // still "1,024.00 MB", one sector more is "1.00 GB". TB is the largest unit, so 1536 TB stays in
  // TB.
  const struct {
    double sectors;
    const char* text;
  } cases[] = {
      {0, "0.00 MB"},
      {2048, "1.00 MB"},
      {2097152, "1,024.00 MB"},
      {2097153, "1.00 GB"},
      {2147483648.0, "1,024.00 GB"},
      {2147483649.0, "1.00 TB"},
      {3.5 * 2147483648.0, "3.50 TB"},
      {1536.0 * 2147483648.0, "1,536.00 TB"},
  };
  for (const auto& c : cases) {
    QVariant result;
    // Functions in QML without declared types take and return QVariant, so both arguments of the
    // call have to be wrapped as such.
    QMetaObject::invokeMethod(probe.get(), "text", Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, c.sectors));
    EXPECT_EQ(result.toString(), c.text) << c.sectors;
  }
}

TEST_F(DriveScreensTest, OverviewCardsShowEveryDriveAndChooseUnitsIndependently) {
  // Half a kGB used on a drive of 2 kTB puts the two figures in different units: 1048576 sectors
  // are 512 MB, while the capacity on the same card reads in TB.
  drives({sized(0, "Velmora KNU 2TB", 2 * kTB, kGB / 2), sized(1, "Other SATA 512", 512 * kGB, 100 * kGB, 11)});
  show("DrivesOverview.qml");
  QQuickItem* card0 = item("driveCard0");
  ASSERT_TRUE(card0);
  ASSERT_TRUE(item("driveCard1"));
  EXPECT_EQ(card0->property("title").toString(), "Velmora KNU 2TB");
  EXPECT_EQ(card0->property("subtitle").toString(), "PCIe 3.0x4 // NVMe");
  QQuickItem* volume = inside(card0, "cardVolume");
  EXPECT_EQ(volume->property("titleText").toString(), "Volume " + controller_->drivesModel()->at(0)->nameDisk());
  EXPECT_EQ(text(volume, "volumeUsed"), "512.00");
  EXPECT_EQ(text(volume, "volumeCapacity"), "Used of 2.00 TB");
  view_->save("overview");
}

TEST_F(DriveScreensTest, UsedSpaceTurnsRedAtTheThreshold) {
  // The drive holds 1000 kGB, so each kGB used is one per mille. 900 gives 90.00 %, exactly the
  // threshold from SetUp and already red; 899 gives 89.90 % and stays green.
  const struct {
    uint64_t usedPerMille;
    const char* colour;
  } cases[] = {{900, "#ff3d41"}, {899, "#5ddd32"}};
  for (const auto& c : cases) {
    drives({sized(0, "Velmora KNU 1TB", 1000 * kGB, c.usedPerMille * kGB)});
    show("DrivesOverview.qml");
    QQuickItem* volume = inside(item("driveCard0"), "cardVolume");
    ASSERT_TRUE(volume);
    EXPECT_EQ(inside(volume, "volumeUsed")->property("color").value<QColor>().name(), c.colour) << c.usedPerMille;
    // The expected text goes through QLocale, so the decimal separator follows the locale the test
    // runs under.
    EXPECT_EQ(text(volume, "volumePercent"), QLocale().toString(c.usedPerMille / 10.0, 'f', 2) + "%");
    // The details screen shows the selected drive, so a selection has to exist before it loads; it
    // is taken back further down to see the tag's own colours.
    controller_->setDriveSelection(0);
    show("DriveDetailsView.qml");
    QQuickItem* tag = item("driveTag0");
    ASSERT_TRUE(tag);
    // The selected tag is drawn in black on light grey; the colours are the unselected one's.
    controller_->setDriveSelection(-1);
    // The tag follows the controller's selection, so the colour is read after it has let go of its
    // checked state.
    UI_WAIT_TRUE(!tag->property("checked").toBool(), 3000);
    EXPECT_EQ(inside(tag, "tagUsed")->property("color").value<QColor>().name(), c.colour) << c.usedPerMille;
  }
}

TEST_F(DriveScreensTest, MissingValuesShowThePlaceholder) {
  StorageApi::sDriveInfo cold = sized(0, "Velmora KNU 1TB", kTB, kGB);
  // Zero stands for a value the drive did not report, both for the temperature and for the life
  // left.
  cold.temperature = 0;
  cold.lifeLeft = 0;
  StorageApi::sDriveInfo hot = sized(1, "Velmora KNU 1TB", kTB, kGB);
  // A reading of 200 degrees is treated as missing as well. The life left keeps the value from the
  // record, so this card still draws its gauge while the first one shows a placeholder.
  hot.temperature = 200;
  StorageApi::sDriveInfo sizeless = record(2, "Unknown Size");
  sizeless.identify.capacity = 0;
  drives({cold, hot, sizeless});
  show("DrivesOverview.qml");
  for (const char* card : {"driveCard0", "driveCard1"}) {
    QQuickItem* c = item(card);
    ASSERT_TRUE(c) << card;
    EXPECT_EQ(text(c, "temperatureValue"), "No data source available") << card;
    EXPECT_FALSE(inside(c, "temperatureChart")) << card;
    EXPECT_FALSE(inside(c, "temperatureRange")) << card;
  }
  // The two cards differ in the gauge although both lack a temperature, which shows that each
  // value falls back to its placeholder independently of the other.
  EXPECT_TRUE(inside(item("driveCard0"), "gaugePlaceholder"));
  EXPECT_FALSE(inside(item("driveCard0"), "gaugeCanvas"));
  EXPECT_TRUE(inside(item("driveCard1"), "gaugeCanvas"));
  EXPECT_EQ(text(item("driveCard2"), "volumeCapacity"), "No data source available");
  EXPECT_FALSE(inside(item("driveCard2"), "volumeUsed"));

  controller_->setDriveSelection(0);
  show("DriveDetailsView.qml");
  // Drive 0 is the selected one; the tag of drive 2 is in the strip all the same and has no size
  // to work a usage from.
  EXPECT_EQ(text(item("driveTag2"), "tagUsed"), "No data source available");
}

TEST_F(DriveScreensTest, TheHealthGaugeIsDrawnInItsColour) {
  StorageApi::sDriveInfo healthy = sized(0, "Velmora KNU 1TB", kTB, kGB);
  healthy.lifeLeft = 98;
  StorageApi::sDriveInfo worn = sized(1, "Velmora KNU 1TB", kTB, kGB);
  worn.lifeLeft = 3;
  drives({healthy, worn});
  show("DrivesOverview.qml");
  struct Case {
    const char* card;
    bool green;
  };
  for (const Case& c : {Case{"driveCard0", true}, Case{"driveCard1", false}}) {
    QQuickItem* gauge = inside(item(c.card), "gaugeCanvas");
    ASSERT_TRUE(gauge) << c.card;
    // The arc and the number are painted: pixels of the fill's colour inside the gauge.
    const QRectF area = gauge->mapRectToScene(QRectF(0, 0, gauge->width(), gauge->height()));
    // Takes a new picture on each call, because the gauge may be painted some frames after it
    // becomes visible; the wait below calls this until enough pixels have the colour.
    auto painted = [&] {
      const QImage shot = view_->grab();
      int n = 0;
      // Every second pixel in each direction is enough: one sample stands for about four pixels,
      // so more than 20 samples mean a painted patch of some 80.
      for (qreal y = area.top(); y < area.bottom(); y += 2)
        for (qreal x = area.left(); x < area.right(); x += 2) {
          const QColor p = uitest::pixelAt(shot, QPointF(x, y));
          // The limits are wide so that shades and smoothed edges count too, yet no pixel can pass
          // as both: green needs more than 150 of green, red less than 120.
          const bool green = p.green() > 150 && p.red() < 160 && p.blue() < 120;
          const bool red = p.red() > 180 && p.green() < 120 && p.blue() < 120;
          if (c.green ? green : red) ++n;
        }
      return n;
    };
    UI_WAIT_TRUE(painted() > 20, 5000);
  }
  view_->save("health-gauges");
}

TEST_F(DriveScreensTest, DetailsLinkSelectsTheDriveAndBackReturnsToTheOverview) {
  drives({sized(0, "Velmora KNU 2TB", 2 * kTB, kGB), sized(1, "Other SATA 512", 512 * kGB, kGB, 11)});
  show("DrivesOverview.qml");
  view_->click(inside(item("driveCard1"), "detailsLink"));
  UI_WAIT_EQ(controller_->driveSelectionIndex(), 1, 3000);
  // The controller merely names the next screen. The window of this fixture holds a single screen
  // and does not follow it, so the test loads the details itself.
  EXPECT_EQ(controller_->view(), "Screens/DriveDetailsView.qml");

  show("DriveDetailsView.qml");
  QQuickItem* info = item("driveInfo");
  EXPECT_EQ(info->property("title").toString(), "Other SATA 512");
  // The serial number belongs to the record with number 1, so the panel follows the selection and
  // not the first row.
  EXPECT_EQ(text(info, "serialText"), "SN1");
  EXPECT_TRUE(item("driveTag1")->property("checked").toBool());
  view_->save("details");

  // The current tag changes nothing.
  QSignalSpy selections(controller_, &QuillstoneController::driveSelectionChanged);
  view_->click(item("driveTag1"));
  // A signal that must not come cannot be waited for, so the test gives it time to arrive before
  // counting.
  QTest::qWait(200);
  EXPECT_EQ(selections.count(), 0);
  view_->click(item("driveTag0"));
  UI_WAIT_EQ(controller_->driveSelectionIndex(), 0, 3000);
  UI_WAIT_EQ(item("driveInfo")->property("title").toString(), QString("Velmora KNU 2TB"), 3000);

  view_->click(item("backToOverview"));
  UI_WAIT_EQ(controller_->view(), QString("Screens/DrivesOverview.qml"), 3000);
  // Going back also drops the selection, so the overview is left with no drive chosen.
  EXPECT_EQ(controller_->driveSelectionIndex(), -1);
}

TEST_F(DriveScreensTest, PartitionCardsOnlyForDataAndUnsupportedPartitions) {
  StorageApi::sDriveInfo r = sized(0, "Velmora KNU 1TB", kTB, 0);
  // Partition sizes are in sectors and 2048 sectors make 1 MB, so these are 200 MB, 16 MB, 500 GB,
  // 600 MB and 2 GB. The used space of the Windows partition is in bytes.
  r.partitions = {partition(0, L"EFI system partition", 200 * 2048),
                  partition(0, L"Microsoft reserved partition", 16 * 2048),
                  partition('C', L"Basic data partition", 500 * kGB, L"Windows", 100 * kGB * 512),
                  partition(0, L"Recovery partition", 600 * 2048), partition(0, L"Unknown kind", 2 * kGB)};
  drives({r});
  controller_->setDriveSelection(0);
  show("DriveDetailsView.qml");
  QQuickItem* list = item("partitionList");
  ASSERT_TRUE(list);
  // The count covers all five partitions, because the list makes an entry for each and hides those
  // that get no card.
  UI_WAIT_EQ(list->property("count").toInt(), 5, 3000);
  // Cards keep the index of their partition, so the two visible ones are numbers 2 and 4 and not 0
  // and 1.
  EXPECT_EQ(visibleCount(list, "partitionCard", 5), 2);
  QQuickItem* data = inside(list, "partitionCard2");
  QQuickItem* unsupported = inside(list, "partitionCard4");
  ASSERT_TRUE(data);
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(text(data, "partitionState"), "Healthy (Basic data partition)");
  // Used / size and the file system, which these records leave empty.
  EXPECT_EQ(text(data, "partitionUsage"), "100.00 GB / 500.00 GB ");
  EXPECT_EQ(text(unsupported, "partitionState"), "Unsupported format");
  EXPECT_FALSE(inside(unsupported, "partitionUsage"));
  // The hidden cards take no space, and no list gap either: the data card opens the row although
  // two hidden cards come before it, and the unsupported one follows it at one card's pitch (272,
  // the 8-pixel gap, the list's 1-pixel gap) although a hidden card lies between them.
  EXPECT_EQ(data->x(), 0);
  EXPECT_EQ(unsupported->x() - data->x(), 280 + 1);
}

TEST_F(DriveScreensTest, BitLockerIconExplainsItselfOnHomeEditions) {
  drives({sized(0, "Velmora KNU 1TB", kTB, kGB)});
  controller_->setDriveSelection(0);
  // Set before the screen loads, to see it open on a Home edition; the change back further down
  // comes with the screen open.
  controller_->setIsWinHome(true);
  show("DriveDetailsView.qml");
  QQuickItem* icon = item("bitLockerButton");
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->isEnabled());
  // Looked up as a plain object below the root, since a tool tip need not be a visual item that
  // item() could return.
  QObject* tip = view_->root()->findChild<QObject*>("bitLockerHomeToolTip");
  ASSERT_TRUE(tip);
  EXPECT_FALSE(tip->property("visible").toBool());
  view_->hover(icon);
  UI_WAIT_TRUE(tip->property("visible").toBool(), 3000);
  EXPECT_EQ(tip->property("text").toString(), "BitLocker is not available in your edition of Microsoft Windows.");
  // The icon follows the edition without the screen being loaded again, and it does so at once:
  // the next check comes with no wait between.
  controller_->setIsWinHome(false);
  EXPECT_TRUE(icon->isEnabled());
  EXPECT_EQ(icon->property("toolTipString").toString(), "Open Microsoft Bitlocker control panel");
}

TEST_F(DriveScreensTest, SmartColumnsFollowTheDriveKind) {
  // The kind is told by the bus and the model together: the two drives on bus 11 differ in their
  // model name alone, yet one gets five columns and the other seven.
  const struct {
    const char* model;
    uint8_t bus;
    int columns;
  } cases[] = {{"Other NVMe 1TB", 17, 5}, {"Velmora SATA 1TB", 11, 5}, {"Other SATA 1TB", 11, 7}};
  for (const auto& c : cases) {
    StorageApi::sDriveInfo r = sized(0, c.model, kTB, kGB, c.bus);
    StorageApi::sSmartAttribute ok;
    ok.ID = 5, ok.value = 100, ok.worst = 100, ok.threshold = 10, ok.name = "Reallocated Sectors Count";
    // The copy keeps the threshold of 10, so its value of 5 lies below it and the attribute counts
    // as failed.
    StorageApi::sSmartAttribute failed = ok;
    failed.ID = 9, failed.value = 5, failed.name = "Power-On Hours";
    StorageApi::sSmartAttribute info;
    info.ID = 12, info.value = 100, info.name = "Power Cycle Count";
    // The ids are in ascending order, so they make rows 0, 1 and 2; the checks on the dots rely on
    // the failed attribute being in row 1.
    r.smartAttributes = {{5, ok}, {9, failed}, {12, info}};
    drives({r});
    controller_->setDriveSelection(0);
    show("SmartStatusView.qml");
    QQuickItem* table = item("smartTable");
    ASSERT_TRUE(table);
    EXPECT_EQ(visibleCount(table, "smartHeaderCell", 7), c.columns) << c.model;
    // Waits for the last of the three rows, so that the earlier ones exist when their dots are
    // looked up.
    UI_WAIT_TRUE(inside(table, "smartRow2"), 3000);
    if (c.columns == 7) {
      view_->save("smart-sata");
      // The failed attribute's dot, from the grabbed window.
      QQuickItem* dot = inside(inside(table, "smartRow1"), "statusDot");
      ASSERT_TRUE(dot);
      // The dot's middle in window coordinates, which is what the grabbed picture is indexed by.
      const QPointF centre = dot->mapToScene(QPointF(dot->width() / 2, dot->height() / 2));
      EXPECT_EQ(uitest::pixelAt(view_->grab(), centre).name(), "#ff3d41");
      QQuickItem* passDot = inside(inside(table, "smartRow0"), "statusDot");
      EXPECT_EQ(uitest::pixelAt(view_->grab(), passDot->mapToScene(QPointF(8, 8))).name(), "#5ddd32");
    } else if (c.bus == 17) {
      view_->save("smart-nvme");
    }
  }
}

// A drive that reports no attributes gets a word instead of an empty table; one that reports some
// gets its rows and no such word.
TEST_F(DriveScreensTest, ASmartPageWithoutAttributesSaysWhy) {
  for (const size_t attributes : {size_t(0), size_t(2)}) {
    SCOPED_TRACE(attributes);
    StorageApi::sDriveInfo r = sized(0, "Other SATA 1TB", kTB, kGB, 11);
    for (size_t i = 0; i < attributes; ++i) {
      // Two attributes get the ids 5 and 6; different keys are needed, or the second would replace
      // the first in the map.
      const auto id = static_cast<uint8_t>(5 + i);
      StorageApi::sSmartAttribute a;
      a.ID = id, a.value = 100, a.worst = 100, a.threshold = 10, a.name = "Attribute";
      r.smartAttributes[id] = a;
    }
    drives({r});
    controller_->setDriveSelection(0);
    show("SmartStatusView.qml");
    QQuickItem* table = item("smartTable");
    ASSERT_TRUE(table);
    if (attributes == 0) {
      // Waits for what has to appear before checking what must be absent; an absent row would
      // prove nothing while the table is still filling. The other branch keeps the same order.
      UI_WAIT_TRUE(inside(table, "smartEmpty"), 3000);
      EXPECT_EQ(text(table, "smartEmpty"), "This drive reports no S.M.A.R.T. attributes.");
      EXPECT_FALSE(inside(table, "smartRow0"));
      view_->save("smart-none");
    } else {
      UI_WAIT_TRUE(inside(table, "smartRow1"), 3000);
      EXPECT_FALSE(inside(table, "smartEmpty"));
    }
  }
}

// The drive strip runs sideways: a mouse wheel turned either way moves it when it holds more
// drives than it shows, within its ends, and a strip that shows every drive stays put.
TEST_F(DriveScreensTest, TheDriveStripTurnsWithTheMouseWheel) {
  std::vector<StorageApi::sDriveInfo> many;
  for (uint32_t n = 0; n < 9; ++n) many.push_back(sized(n, "Other NVMe 1TB", kTB, kGB));
  const struct {
    const char* name;
    size_t drives;
    QPoint turn;  // one notch, in eighths of a degree
  } cases[] = {
      {"wheel down", 9, QPoint(0, -120)},
      {"wheel sideways", 9, QPoint(-120, 0)},
      {"every drive shown", 1, QPoint(0, -120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the first drives from one prepared list, nine or a single one, so the cases differ in
    // number and not in the records.
    drives(std::vector<StorageApi::sDriveInfo>(many.begin(), many.begin() + static_cast<long>(c.drives)));
    controller_->setDriveSelection(0);
    show("SmartStatusView.qml");
    QQuickItem* strip = item("driveStrip");
    ASSERT_TRUE(strip);
    UI_WAIT_TRUE(inside(strip, "driveTag0"), 3000);
    // How far the strip can be turned, which is also contentX at its right end. It is zero or
    // negative when all tags fit.
    const qreal room = strip->property("contentWidth").toReal() - strip->width();
    const QPointF centre = strip->mapToScene(QPointF(strip->width() / 2, strip->height() / 2));
    const auto turn = [&](QPoint delta) {
      // A mouse wheel reports its turn as an angle, so the pixel delta stays empty. Event
      // positions are needed in window and in screen coordinates, and the centre lies over the
      // strip so that the strip receives it.
      QWheelEvent wheel(centre, view_->view().mapToGlobal(centre.toPoint()), QPoint(), delta, Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(&view_->view(), &wheel);
      QTest::qWait(20);
    };
    const auto at = [&] { return strip->property("contentX").toReal(); };
    turn(c.turn);
    if (room <= 0) {
      // With nothing to scroll, the notch above must leave the strip where it was, and the
      // remaining checks do not apply.
      EXPECT_EQ(at(), 0.0);
      continue;
    }
    EXPECT_GT(at(), 0.0);
    // Far more notches than nine tags need, to show that the strip stops at its end instead of
    // running past it.
    for (int i = 0; i < 40; ++i) turn(c.turn);
    EXPECT_DOUBLE_EQ(at(), room) << "the last tag shows whole and the strip goes no further";
    view_->save("drive-strip-turned");
    // One notch before the loop and 40 in it make 41, so the same number is turned back; the strip
    // must stop at its start as well.
    for (int i = 0; i < 41; ++i) turn(-c.turn);
    EXPECT_DOUBLE_EQ(at(), 0.0);
  }
}

// A strip that holds more drives than it shows (five, as the default machine has) keeps its tags
// live to the mouse on every screen that has one: a click on a tag chooses that drive, at the
// strip's start and after the wheel turned it to its end. The wheel's area over the strip takes
// turns only.
TEST_F(DriveScreensTest, ATagOfAStripThatScrollsChoosesItsDriveOnEveryScreen) {
  std::vector<StorageApi::sDriveInfo> five;
  for (uint32_t n = 0; n < 5; ++n) five.push_back(sized(n, "Velmora KNU 2TB", 2 * kTB, kGB));
  drives(five);
  for (const char* screen :
       {"SmartStatusView.qml", "DriveDetailsView.qml", "SelfTestView.qml", "SecureEraseView.qml", "DiskCloneView.qml"}) {
    SCOPED_TRACE(screen);
    // The previous screen ended with drive 4 selected. Starting again from 0 makes the click on
    // tag 1 a real change on each screen.
    controller_->setDriveSelection(0);
    show(screen);
    QQuickItem* strip = item("driveStrip");
    ASSERT_TRUE(strip);
    UI_WAIT_TRUE(inside(strip, "driveTag1"), 3000);
    const qreal room = strip->property("contentWidth").toReal() - strip->width();
    ASSERT_GT(room, 0.0) << "the strip must scroll for this case";
    const auto selected = [&] { return controller_->property("driveSelectionIndex").toInt(); };
    view_->click(inside(strip, "driveTag1"));
    UI_WAIT_EQ(selected(), 1, 3000);
    UI_WAIT_TRUE(inside(strip, "driveTag1")->property("checked").toBool(), 3000);

    const QPointF centre = strip->mapToScene(QPointF(strip->width() / 2, strip->height() / 2));
    // Turns until the end is reached, with 20 notches as a limit so that a strip that does not
    // move ends in the failed check below and not in an endless loop.
    for (int i = 0; i < 20 && strip->property("contentX").toReal() < room; ++i) {
      QWheelEvent wheel(centre, view_->view().mapToGlobal(centre.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(&view_->view(), &wheel);
      QTest::qWait(20);
    }
    ASSERT_DOUBLE_EQ(strip->property("contentX").toReal(), room);
    // The fifth tag lies at the strip's end, so this click falls on a tag that has been moved by
    // scrolling and tests that its mouse area moved with it.
    view_->click(inside(strip, "driveTag4"));
    UI_WAIT_EQ(selected(), 4, 3000);
    UI_WAIT_TRUE(inside(strip, "driveTag4")->property("checked").toBool(), 3000);
    // The name up to the first dot goes into the file name, so SmartStatusView.qml is saved as
    // drive-strip-clicked-SmartStatusView.
    view_->save(QString("drive-strip-clicked-") + QString(screen).section('.', 0, 0));
  }
}

TEST_F(DriveScreensTest, TemperatureChartFollowsTheDrive) {
  drives({sized(0, "Velmora KNU 1TB", kTB, kGB)});
  controller_->setDriveSelection(0);
  show("DriveDetailsView.qml");
  QQuickItem* panel = item("detailsTemperature");
  ASSERT_TRUE(panel);
  auto lastPoint = [&] { return chartLastPoint(panel); };
  // 35 is the temperature the record carries, since sized() leaves it as record() made it.
  EXPECT_EQ(lastPoint(), 35);
  // The chart and its range start at the first reading.
  QVariant first;
  QMetaObject::invokeMethod(panel, "firstPoint", Q_RETURN_ARG(QVariant, first));
  EXPECT_EQ(first.toDouble(), 35.0);
  EXPECT_EQ(inside(panel, "temperatureMin")->property("text").toString(), "35");
  EXPECT_EQ(inside(panel, "temperatureMax")->property("text").toString(), "35");
  view_->save("temperature-first-reading");
  // Built with the same number and model, so the store takes it as a new reading of the drive it
  // already has.
  StorageApi::sDriveInfo warmer = sized(0, "Velmora KNU 1TB", kTB, kGB);
  warmer.temperature = 61;
  // The store gets the reading first and the controller is told afterwards, because the screen
  // reads the new value from the store when it is notified.
  DataStorage::instance()->updateFromScan(warmer);
  controller_->onDrivesSmartChanged();
  UI_WAIT_EQ(lastPoint(), 61.0, 3000);
  expectTemperatureTexts(panel, 0, 61);
  // The lowest reading stays at 35 while the highest rises to 61, so the range widens and does not
  // start afresh.
  EXPECT_EQ(inside(panel, "temperatureMin")->property("text").toString(), "35");
}

TEST_F(DefaultMachineScreens, ScreenshotsOfTheScannedDrives) {
  controller_->reloadData();
  // The default machine's five drives, each scanned by the program's own scan.
  UI_WAIT_TRUE(DiskManager::instance()->scanningCount() == 0 && DataStorage::instance()->drives().size() == 5, 120000);
  // The list is rebuilt once all scans are done, so that its rows match the store that the checks
  // below compare them with.
  controller_->drivesModel()->resetDrives();
  ASSERT_EQ(controller_->drivesModel()->rowCount(), 5);

  show("DrivesOverview.qml");
  // The cards the window shows before any scrolling.
  for (int row = 0; row < 2; ++row) {
    QQuickItem* card = item("driveCard" + QString::number(row));
    ASSERT_TRUE(card) << row;
    EXPECT_EQ(card->property("title").toString(), DataStorage::instance()->drives().at(row)->modelNumber()) << row;
  }
  view_->save("overview-default-machine");

  DriveInfo* system = DataStorage::instance()->systemDrive();
  ASSERT_TRUE(system);
  // Compares addresses, not contents: the row has to be that of the very object the store calls
  // the system drive.
  const int systemRow = rowOf([&](const DriveInfo& d) { return &d == system; });
  controller_->setDriveSelection(systemRow);
  show("DriveDetailsView.qml");
  QQuickItem* info = item("driveInfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->property("title").toString(), system->modelNumber());
  EXPECT_EQ(text(info, "serialText"), system->serialNumber());
  // The Windows volume is one of its partition cards.
  QQuickItem* list = item("partitionList");
  ASSERT_TRUE(list);
  UI_WAIT_TRUE(list->property("count").toInt() > 0, 3000);
  // Counts entries including hidden cards; the loop below skips those, because inside() returns
  // null for them.
  const int partitions = list->property("count").toInt();
  int healthy = 0;
  for (int i = 0; i < partitions; ++i)
    if (QQuickItem* card = inside(list, "partitionCard" + QString::number(i)))
      healthy += text(card, "partitionState") == "Healthy (Basic data partition)";
  EXPECT_GE(healthy, 1);
  view_->save("details-system-drive");

  const int nvmeRow = rowOf([](const DriveInfo& d) { return d.bustype() == 17; });
  ASSERT_GE(nvmeRow, 0);
  controller_->setDriveSelection(nvmeRow);
  show("SmartStatusView.qml");
  QQuickItem* table = item("smartTable");
  ASSERT_TRUE(table);
  EXPECT_EQ(visibleCount(table, "smartHeaderCell", 7), 5);
  UI_WAIT_TRUE(inside(table, "smartRow0"), 3000);
  // The NVMe fields' three-digit ids fit their column whole.
  QQuickItem* idCell = inside(inside(table, "smartRow0"), "smartCell1");
  ASSERT_TRUE(idCell);
  // The cell's text item has no name of its own, so it is recognised among the visible children by
  // having a text property.
  QQuickItem* idText = nullptr;
  for (QQuickItem* child : idCell->childItems())
    if (child->isVisible() && child->property("text").isValid()) idText = child;
  ASSERT_TRUE(idText);
  EXPECT_GE(idText->property("text").toString().size(), 3);
  EXPECT_FALSE(idText->property("truncated").toBool()) << idText->property("text").toString().toStdString();
  view_->save("smart-nvme-default-machine");
  // The first temperature sensor's row reads degrees as the composite temperature's does.
  QObject* rows = view_->object("smartRows");
  ASSERT_TRUE(rows);
  QStringList sensorRow;
  for (int row = 0; row < rows->property("count").toInt() && sensorRow.isEmpty(); ++row) {
    // A list view creates items just for the rows in or near its visible part, so each row is
    // scrolled into view before it is looked up. The short wait lets the item be made.
    QMetaObject::invokeMethod(rows, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 3 /* ListView.Contain */));
    QTest::qWait(20);
    QQuickItem* r = inside(table, "smartRow" + QString::number(row));
    if (!r) continue;
    // Collects the visible texts of the whole row, so the search does not depend on which column
    // holds the name or the value.
    QStringList texts;
    QList<QQuickItem*> stack{r};
    while (!stack.isEmpty()) {
      QQuickItem* i = stack.takeFirst();
      if (i->isVisible() && i->property("text").isValid()) texts << i->property("text").toString();
      stack << i->childItems();
    }
    if (texts.contains("Temperature_Sensor1")) sensorRow = texts;
  }
  ASSERT_FALSE(sensorRow.isEmpty());
  // Accepts a whole number followed by " C", as in "41 C". With no match, value(0) gives an empty
  // string, which the next check reports together with the row's texts.
  const QString sensorText = sensorRow.filter(QRegularExpression("^-?\\d+ C$")).value(0);
  ASSERT_FALSE(sensorText.isEmpty()) << sensorRow.join(" | ").toStdString();
  const int degrees = sensorText.section(' ', 0, 0).toInt();
  // NVMe sensors report kelvin. A value shown unconverted, such as 314 for 41 degrees, would fall
  // outside these limits.
  EXPECT_GT(degrees, 0);
  EXPECT_LT(degrees, 100);
  view_->save("smart-nvme-sensor-row");

  // The maker's pocket drive reports no attributes: its page says so rather than showing an empty
  // table.
  const int pocketRow = rowOf([](const DriveInfo& d) { return d.modelNumber().contains("P30"); });
  ASSERT_GE(pocketRow, 0);
  controller_->setDriveSelection(pocketRow);
  show("SmartStatusView.qml");
  // The former table went away with its window when show() replaced it, so the pointer has to be
  // fetched again.
  table = item("smartTable");
  ASSERT_TRUE(table);
  UI_WAIT_TRUE(inside(table, "smartEmpty"), 3000);
  EXPECT_EQ(text(table, "smartEmpty"), "This drive reports no S.M.A.R.T. attributes.");
  view_->save("smart-pocket-drive");
}

TEST_F(DefaultMachineScreens, TemperatureChartFollowsTheSimulatedDriveAfterTheSmartRefresh) {
  controller_->reloadData();
  UI_WAIT_TRUE(DiskManager::instance()->scanningCount() == 0 && DataStorage::instance()->drives().size() == 5, 120000);
  controller_->drivesModel()->resetDrives();
  const int nvmeRow = rowOf([](const DriveInfo& d) { return d.bustype() == 17; });
  ASSERT_GE(nvmeRow, 0);
  // The machine numbers its drives by index, which need not equal the row in the store, so the
  // index is taken from the scanned drive.
  sim::Drive* drive = sim::Machine::current()->drive(DataStorage::instance()->drives().at(nvmeRow)->index());
  ASSERT_TRUE(drive && drive->nvme());
  controller_->setDriveSelection(nvmeRow);
  show("DriveDetailsView.qml");
  QQuickItem* panel = item("detailsTemperature");
  ASSERT_TRUE(panel);
  auto lastPoint = [&] { return chartLastPoint(panel); };
  // A positive value before the change shows that the chart already had a reading of its own and
  // that 61 comes from the new one.
  const double before = lastPoint();
  EXPECT_GT(before, 0);

  // The drive warms up to 61 °C; the next S.M.A.R.T. pass reads it.
  drive->nvme()->setTemperature(273 + 61);
  // Starts the pass directly instead of waiting for the program to trigger it. The reading then
  // travels through the real scan, unlike in the record test, which writes to the store itself;
  // hence the long time limit.
  emit DiskManager::instance()->smartScanTriggered();
  UI_WAIT_EQ(lastPoint(), 61.0, 60000);
  expectTemperatureTexts(panel, nvmeRow, 61);
  view_->save("details-nvme-warmer");
}

// A 2 TB NVMe drive formatted with 4096-byte blocks, scanned by the program's own scan, shows its
// whole size on its card: the same as the same drive in 512-byte blocks, never an eighth of it.
TEST_F(DefaultMachineScreens, AnNvmeDriveIn4096ByteBlocksShowsItsWholeSize) {
  // Takes the place of the default machine until the end of the test body, so it has to be built
  // before reloadData() starts the scan.
  testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    for (const uint32_t n : {0u, 1u}) {
      sim::DriveSpec s = sim::presets::nvmeSsd(n);
      // Drive 0 has 512-byte blocks and serves as the reference, drive 1 has 4096-byte ones; both
      // come from the same preset.
      s.sections["nvme"]["blockSize"] = n == 0 ? 512u : 4096u;
      b.addDrive(s);
    }
  });
  controller_->reloadData();
  UI_WAIT_TRUE(DiskManager::instance()->scanningCount() == 0 && DataStorage::instance()->drives().size() == 2, 120000);
  controller_->drivesModel()->resetDrives();
  ASSERT_EQ(controller_->drivesModel()->rowCount(), 2);
  // Capacity is kept in 512-byte sectors whatever the block size. The second drive has 3907029168
  // / 8 = 488378646 blocks, and taking that count for sectors would give an eighth of the size.
  for (int row = 0; row < 2; ++row)
    EXPECT_EQ(DataStorage::instance()->drives().at(row)->capacity(), 3907029168u) << row;

  show("DrivesOverview.qml");
  QStringList sizes;
  for (int row = 0; row < 2; ++row) {
    QQuickItem* card = item("driveCard" + QString::number(row));
    ASSERT_TRUE(card) << row;
    QQuickItem* volume = inside(card, "cardVolume");
    ASSERT_TRUE(volume) << row;
    sizes << text(volume, "volumeCapacity");
  }
  EXPECT_EQ(sizes[1], sizes[0]);
  // Equal texts could still be wrong together, so the unit is checked too: 3907029168 sectors are
  // about 1.82 TB in these binary units, an eighth of them about 233 GB.
  EXPECT_TRUE(sizes[1].endsWith(" TB")) << sizes[1].toStdString();
  view_->save("overview-nvme-4096-byte-blocks");
}
