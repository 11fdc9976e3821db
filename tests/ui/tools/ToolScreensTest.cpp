// The self-test and secure erase screens: which drives get the tool and which a notice, the start
// and stop confirmations, the waiting time after a self-test.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "AppSettings.h"
#include "DataStorage.h"
#include "DriveInfo.h"
#include "DriveListModel.h"
#include "DriveModel.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "ProgressModel.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "ToolScreenHost.h"
#include "UiHarness.h"

using shelltest::partition;
using shelltest::record;

namespace {

// The expected notices, matched whole against the shown text. The case table must hold these
// arrays themselves, not equal literals, because the picture names are chosen by comparing
// addresses.
const char kUsbText[] =
    "This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or "
    "PCIe-mode connection to enable this function.";
const char kModelText[] = "Notice: Function do not support for this device model.";
const char kMakerText[] = "Notice: Function only available for supported Velmora Drives (excluded Velmora old models).";
const char kSystemText[] = "Notice: Function not available for system device.";

// One drive as a screen is to see it; the fixture turns it into a stored record, an entry in the
// supported list and a partition.
struct Drive {
  const char* model;
  uint8_t bus;
  const char* spec;
  // Set on the stored drive directly, so a case can combine a listed model with no features at
  // all.
  uint32_t bits;
  bool listed;
  // Gives the only partition the letter C instead of D; nothing else in the record differs.
  bool system;
};

// Receives the web addresses the screens open.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // Has to be a slot, since QDesktopServices calls its handler by name through the meta-object.
  void open(const QUrl& url) { urls << url; }
};

// Works on one made-up record in the store, always row 0, so no drive is scanned. The controller
// and the store are singletons that outlive a case, which is why each case has to put them back.
class ToolScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shelltest::keepDownloadsLocal();
    // The screens' tools are offered only by an idle controller; the first case must not depend on
    // what the controller's construction left behind.
    controller_->setIsEnableToRunFunction(true);
  }
  void TearDown() override {
    // The view goes first: its screen is bound to the controller and models that the next lines
    // reset.
    view_.reset();
    // A case that stops early while the controller is set busy would otherwise leave the start
    // buttons disabled for the next one.
    controller_->setIsEnableToRunFunction(true);
    controller_->setDriveSelection(-1);
    controller_->drivesModel()->resetDrives();
    DataStorage::instance()->clearDrives();
    NotificationsController::instance()->history().removeAll();
  }

  // Makes d the only drive and selects it. Call it before show() or selfTest(), which both rely on
  // row 0. The feature bits go onto the stored drive before the model is reset and the row
  // selected.
  void drive(const Drive& d) {
    // TearDown leaves the supported list alone, and the table calls this repeatedly, so an
    // unlisted drive would otherwise run with an earlier case's entry.
    clearSupportedDevices();
    if (d.listed) setSupportedDevices({QString::fromLatin1(d.model)});
    StorageApi::sDriveInfo r = record(0, d.model, d.bus, d.spec, "x");
    r.identify.capacity = 2097152;
    r.partitions = {partition(d.system ? 'C' : 'D', L"Basic data partition", 2097152, L"Data", 0)};
    shelltest::storeHolds({r});
    DataStorage::instance()->drives().at(0)->setSupportedFeatures(d.bits);
    controller_->drivesModel()->resetDrives();
    controller_->setDriveSelection(0);
  }
  // Each call replaces the view, so an item fetched from the previous screen must not be used
  // after it.
  void show(const QString& screen) { tooltest::showToolScreen(view_, controller_, screen); }
  QQuickItem* item(const QString& name) { return view_->shownItem(name); }
  QString text(const QString& name) { return view_->shownText(name); }
  bool popupOpen() { return view_->object("appPopup")->property("visible").toBool(); }
  // Null when the property does not hold a ProgressModel. The model belongs to row 0, so it has to
  // be fetched again after another drive().
  ProgressModel* selfTest() {
    return qvariant_cast<ProgressModel*>(controller_->drivesModel()->at(0)->property("selftestProgress"));
  }

  QuillstoneController* controller_ = QuillstoneController::instance();
  shelltest::StoreFixture fixture_;
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(ToolScreensTest, NoticesOfDrivesTheToolsDoNotServe) {
  // The rows also fix which notice wins. The Portable SSD on the erase screen is a system drive
  // and unlisted, yet the USB text is expected, not the system or maker one.
  const struct {
    const char* screen;
    Drive drive;
    const char* notice;  // null: the tool's panel
  } cases[] = {
      {"SelfTestView.qml", {"Velmora KNU 1TB", 17, "NVMe 1.3", 0xF, true, false}, nullptr},
      {"SelfTestView.qml", {"Velmora KNU 1TB", 11, "SATA 3.2", 0xF, true, false}, kModelText},
      {"SelfTestView.qml", {"Portable SSD", 7, "UASP", 0x4, false, false}, kUsbText},
      // Listed without any feature bit: not counted as the maker's drive.
      {"SelfTestView.qml", {"Velmora KNU 2TB", 17, "NVMe 1.3", 0, true, false}, kMakerText},
      {"SelfTestView.qml", {"Generic SSD", 11, "SATA 3.2", 0, false, false}, kMakerText},
      {"SecureEraseView.qml", {"Velmora KNU 1TB", 17, "NVMe 1.3", 0xF, true, false}, nullptr},
      {"SecureEraseView.qml", {"Velmora KNU 1TB", 17, "NVMe 1.3", 0xF, true, true}, kSystemText},
      {"SecureEraseView.qml", {"Portable SSD", 7, "UASP", 0x4, false, true}, kUsbText},
      {"SecureEraseView.qml", {"Generic SSD", 11, "SATA 3.2", 0, false, false}, kMakerText},
  };
  // By reference, because the picture's number is the distance of c from the start of the table; a
  // copy would have no place in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + " " + c.drive.model + " " + c.drive.spec + (c.drive.system ? " system" : ""));
    drive(c.drive);
    show(c.screen);
    const bool selfTest = QString(c.screen).startsWith("SelfTest");
    if (!c.notice) {
      EXPECT_TRUE(item(selfTest ? "selfTestPanel" : "erasePanel"));
      EXPECT_FALSE(item("toolNotice"));
      view_->save(selfTest ? "self-test" : "secure-erase");
    } else {
      EXPECT_FALSE(item(selfTest ? "selfTestPanel" : "erasePanel"));
      EXPECT_EQ(text("toolNotice"), c.notice);
      // The USB and maker notices occur more than once, so their pictures carry the row's index:
      // the Generic SSD on the self-test screen, row 4, gives "self-test-notice-4". The model and
      // system notices occur once and need no number.
      view_->save(QString(selfTest ? "self-test-notice" : "secure-erase-notice") +
                  (c.notice == kModelText || c.notice == kSystemText ? QString() : "-" + QString::number(&c - cases)));
      // The notice starts below the drive's name and ends inside its panel (the grab laid it out).
      QQuickItem* panel = item(selfTest ? "selfTestNotice" : "eraseNotice");
      ASSERT_TRUE(panel);
      const QStringList faults = uitest::textLayoutFaults(panel);
      EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
      // Below the name on every line, wherever the centred notice starts across the panel.
      const QQuickItem* name = panel->findChild<QQuickItem*>("panelSubtitle");
      const QQuickItem* notice = panel->findChild<QQuickItem*>("toolNotice");
      ASSERT_TRUE(name && notice);
      // y() is relative to the parent item, so this comparison needs both texts to share one
      // parent.
      EXPECT_GE(notice->y(), name->y() + name->height()) << "the notice starts over the drive's name";
    }
  }
}

TEST_F(ToolScreensTest, SelfTestStartsOnlyAfterConfirm) {
  drive({"Velmora KNU 1TB", 17, "NVMe 1.3", 0xF, true, false});
  show("SelfTestView.qml");
  ProgressModel* model = selfTest();
  ASSERT_TRUE(model);
  // Created after the screen has loaded, so changes made during loading do not count.
  QSignalSpy changes(model, &ProgressModel::modelChanged);
  for (const char* dismiss : {"cancelButton", "popupClose"}) {
    view_->click(item("selfTestStart"));
    UI_WAIT_TRUE(item("startConfirmation"), 5000);
    EXPECT_EQ(text("popupTitle"), "Drive Selft-Test");
    EXPECT_EQ(
        view_->object("appPopup")->findChild<QObject*>("startConfirmation")->property("notificationString").toString(),
        "Disk: <b>Disk 0 - Velmora KNU 1TB</b><br><br>Once the Self-Test starts, you cannot stop it until it is "
        "finished.\n\nOnce finished, you need to wait 10 "
        "minutes before starting a new one.\n\nDo you want to proceed with the Self-Test?");
    EXPECT_FALSE(item("warningRow"));
    view_->click(item(dismiss));
    UI_WAIT_TRUE(!popupOpen(), 5000);
    // The spy is never cleared, so zero after the second round covers both ways of dismissing the
    // dialog.
    EXPECT_EQ(changes.count(), 0) << dismiss;
  }
  EXPECT_FALSE(item("stopButton")) << "a self-test cannot be stopped";
  view_->click(item("selfTestStart"));
  UI_WAIT_TRUE(item("confirmButton"), 5000);
  view_->click(item("confirmButton"));
  // The first change of the model is enough to show that Confirm reached it; how the run ends is
  // not checked here.
  UI_WAIT_TRUE(changes.count() > 0, 5000);
}

TEST_F(ToolScreensTest, CooldownAndABusyControllerKeepStartDisabled) {
  drive({"Velmora KNU 1TB", 17, "NVMe 1.3", 0xF, true, false});
  show("SelfTestView.qml");
  // Sets the waiting time directly, without running a test: 599 seconds are 9 * 60 + 59, shown as
  // 09:59.
  selfTest()->setCooldown(599);
  UI_WAIT_EQ(text("cooldownText"), QString("Start after 09:59"), 3000);
  EXPECT_EQ(text("selfTestStart"), "In progress");
  EXPECT_FALSE(item("selfTestStart")->isEnabled());
  selfTest()->setCooldown(0);
  UI_WAIT_TRUE(item("selfTestStart")->isEnabled(), 3000);
  EXPECT_EQ(text("selfTestStart"), "Start Short Test");
  EXPECT_FALSE(item("cooldownText"));
  // The waiting time is already zero here, so only the busy controller can disable the button.
  controller_->setIsEnableToRunFunction(false);
  UI_WAIT_TRUE(!item("selfTestStart")->isEnabled(), 3000);

  // The controller is still busy while this screen loads, so its button must start out disabled
  // and then follow the flag without a reload.
  show("SecureEraseView.qml");
  EXPECT_FALSE(item("startButton")->isEnabled());
  controller_->setIsEnableToRunFunction(true);
  UI_WAIT_TRUE(item("startButton")->isEnabled(), 3000);
}

TEST_F(ToolScreensTest, SecureEraseDialogTextsAndItsStartLinks) {
  drive({"Velmora KNU 1TB", 17, "NVMe 1.3", 0xF, true, false});
  show("SecureEraseView.qml");
  view_->click(item("startButton"));
  UI_WAIT_TRUE(item("startConfirmation"), 5000);
  EXPECT_EQ(text("popupTitle"), "Secure Erase");
  QObject* dialog = view_->object("appPopup")->findChild<QObject*>("startConfirmation");
  EXPECT_EQ(dialog->property("notificationString").toString(),
            "Disk: <b>Disk 0 - Velmora KNU 1TB</b><br><br>"
            "Secure Erase will be delete all data on the selected disk.<br><br>Once the process has been started, data "
            "cannot be recovered.<br><br>Do you want to start  Secure Erase process?");
  EXPECT_FALSE(item("warningRow"));

  // A link to a web address goes to the browser.
  UrlSink sink;
  // The handler is process-wide and does not own the sink, so it has to be unset before the sink
  // leaves scope.
  QDesktopServices::setUrlHandler("https", &sink, "open");
  dialog->setProperty("notificationString", "<a href=\"https://example.org/help\">here</a>");
  QQuickItem* textItem = item("confirmationText");
  // Emits the text's signal directly, so the test needs no position of the link on screen. The
  // handler runs within this call, which is why the addresses can be compared without waiting.
  QMetaObject::invokeMethod(textItem, "linkActivated", Q_ARG(QString, "https://example.org/help"));
  QDesktopServices::unsetUrlHandler("https");
  EXPECT_EQ(sink.urls, QList<QUrl>{QUrl("https://example.org/help")});
  view_->click(item("cancelButton"));
  UI_WAIT_TRUE(!popupOpen(), 5000);
}

#include "ToolScreensTest.moc"
