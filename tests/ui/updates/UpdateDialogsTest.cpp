// The firmware and software update dialogs driven by clicks, with the program's controllers
// against the local HTTPS server, and the toasts and the notification panel over the program's
// notifications. The dialogs open at the program's own size, and each state they reach is checked
// for texts that a button covers or that run out of the dialog.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <vector>
#include <memory>

#include "AppSettings.h"
#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveInfo.h"
#include "Downloader.h"
#include "FakeToolOperations.h"
#include "FwController.h"
#include "LocalHttpsServer.h"
#include "NotificationsController.h"
#include "ProgressModel.h"
#include "QuillstoneController.h"
#include "ScaledProcess.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "SwController.h"
#include "UiHarness.h"
#include "UpdateTestSupport.h"
#include "platform/Platform.h"
#include "sim/Signatures.h"
#include "sim/StandIns.h"

using sim::LocalHttpsServer;

namespace {

const QString kFwFolder = QStringLiteral("/software/SSD_Quillstone/FW_Update/");
const char kModel[] = "Velmora V20 1TB";
const char kNetworkError[] = "A network error has occurred.\n\nPlease check your connection and try again.";
const char kApply[] = "Please shut down the computer and then turn it back on to complete the SSD firmware update.";
const char kApplyUsb[] =
    "Please eject and un-plug the device and then plug it back on to complete the  firmware update.";
const char kUsbText[] =
    "This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or "
    "PCIe-mode connection to enable this function.";
const char kAdvice[] =
    "It is strongly recommended that you completely back up your drive before performing a Firmware update.\n\nOnce "
    "started, the Firmware update process cannot be paused or cancelled.\n\nIf the update process is interrupted, "
    "your drive and/or data may be corrupted.";
const char kDoNotInterrupt[] =
    "Please do not power down your system or interrupt the update process.\nYour drive and/or data may be corrupted "
    "in case of interruption.";
const char kFailed[] = "Unable to complete firmware update. Please try again later.";
const char kRestartNote[] = "The new firmware version shows once the program starts again.";

// Installations the firmware controller was asked for and refused.
std::atomic<int> g_refusedInstalls{0};
QtMessageHandler g_previous = nullptr;
void countRefusals(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.contains(QLatin1String("no installable package"))) ++g_refusedInstalls;
  if (g_previous) g_previous(type, context, text);
}

QByteArray catalogue() {
  return QStringLiteral(R"(<FirmwareCatalogue>
<Firmware Version="V9" URL="KNU/KNUFW9.bin" DisplayVersion="NEWFW00042" SequenceNumber="1">
  <AppliesTo ModelPattern="%1" SerialPattern=".*" VersionPattern=".*"/>
</Firmware>
</FirmwareCatalogue>
)")
      .arg(kModel)
      .toUtf8();
}

class UpdateDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.error().isEmpty()) << server_.error().toStdString();
    server_.serve(kFwFolder + "firmware_v2.xml", {200, catalogue()});
    // The software controller checks its catalogue once made, on the downloader the firmware
    // packages use.
    SwController::instance();
    ASSERT_TRUE(shelltest::waitFor([] { return !Downloader::instance()->isLoading(); }));
    sim::StandInJournal::clear(fixture_.machine()->stateDir());
    g_previous = qInstallMessageHandler(countRefusals);
  }
  void TearDown() override {
    qInstallMessageHandler(g_previous);
    platform::setInternetConnected(true);
    view_.reset();
    shelltest::waitFor([] { return DiskManager::instance()->isSlotAvailable(0); });
    NotificationsController::instance()->history().removeAll();
    NotificationsController::instance()->toasts().removeAll();
  }
  // One maker drive with firmware FW0, offered NEWFW00042.
  void drive(bool usb, bool uasp) {
    setSupportedDevices({kModel});
    StorageApi::sDriveInfo r = shelltest::record(0, kModel, 11, "SATA 3.2");
    shelltest::storeHolds({r});
    DataStorage::instance()->drives().at(0)->setSupportedFeatures(0xF);
    fw_->updateDeviceList();
    if (!fw_->checkForUpdate()) {
      QSignalSpy loaded(fw_, &FwController::scanXmlFinished);
      ASSERT_TRUE(loaded.wait(30000));
      ASSERT_TRUE(fw_->checkForUpdate());
    }
    // The update check goes on with the software catalogue on the one downloader: the package
    // waits for it.
    ASSERT_TRUE(shelltest::waitFor([] { return !Downloader::instance()->isLoading(); }));
    fw_->setDriveSelection(0);
    FwDeviceInfo* d = fw_->drives().at(0);
    ASSERT_EQ(d->newVersionFW(), "NEWFW00042");
    d->setIsUSB(usb);
    d->setIsUASP(uasp);
  }
  void show(SwController* software = SwController::instance()) {
    QVariantMap props{{"drivesController", QVariant::fromValue<QObject*>(c_)},
                      {"firmwareController", QVariant::fromValue<QObject*>(fw_)},
                      {"softwareController", QVariant::fromValue<QObject*>(software)},
                      {"appSettings", QVariant::fromValue<QObject*>(AppSettings::instance())},
                      {"notifyController", QVariant::fromValue<QObject*>(NotificationsController::instance())}};
    view_ = std::make_unique<uitest::QmlView>(QUrl::fromLocalFile(QSTEN2_UPDATE_HOST), props);
    ASSERT_TRUE(view_->loaded()) << view_->errors().toStdString();
  }
  void open(const char* dialog) {
    QMetaObject::invokeMethod(view_->root(), "openDialog", Q_ARG(QVariant, QString("qrc:/ui/Delegates/") + dialog));
    QTest::qWait(50);
  }
  QQuickItem* item(const QString& name) {
    for (QQuickItem* i : view_->items(name))
      if (i->isVisible()) return i;
    return nullptr;
  }
  QString text(const QString& name) {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : "<no " + name + ">";
  }
  static QQuickItem* below(QQuickItem* from, const QString& name) {
    for (QQuickItem* child : from->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = below(child, name)) return found;
    }
    return nullptr;
  }
  QString barTitle() {
    QQuickItem* i = item("fwProgress");
    return i ? i->property("title").toString() : "<no bar>";
  }
  void click(const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_NE(i, nullptr) << name.toStdString();
    view_->click(i);
    QTest::qWait(30);
  }
  // The downloader closes the package file after it reports the download: the installation
  // refuses an open file.
  void waitForPackageFile() {
    FwDeviceInfo* d = fw_->drives().at(0);
    UI_WAIT_TRUE(d->packageDownloaded() && !d->packageFile()->isOpen(), 30000);
  }
  bool popupOpen() { return view_->object("appPopup")->property("visible").toBool(); }
  // A screenshot of the dialog's state, in which every text of the dialog reads whole and the
  // dialog lies inside the window. (The grab lays the window out first.)
  void shot(const QString& name) {
    view_->save(name);
    const QQuickItem* frame = view_->item("popupContent");
    ASSERT_NE(frame, nullptr);
    const QStringList faults = uitest::textLayoutFaults(frame);
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join("\n").toStdString();
    const QRectF window(0, 0, view_->view().width(), view_->view().height());
    const QRectF dialog = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
    EXPECT_TRUE(window.contains(dialog)) << name.toStdString() << ": the dialog leaves the window";
  }
  // The computer's shutdowns the controller started, as the simulated machine's cmd ran them.
  int shutdowns() {
    int n = 0;
    for (const auto& run : sim::StandInJournal::runs(fixture_.machine()->stateDir(), "cmd"))
      if (run.args == std::vector<std::string>{"/C", "shutdown /p"}) ++n;
    return n;
  }

  QuillstoneController* c_ = QuillstoneController::instance();
  FwController* fw_ = QuillstoneController::instance()->firmwareController();
  shelltest::StoreFixture fixture_;
  LocalHttpsServer server_;
  updatetest::ServerHost host_{server_};
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(UpdateDialogs, TheFirmwareDialogsPathsAsATable) {
  enum Result { None, Ok, Fail };
  const struct {
    const char* name;
    bool online, usb, uasp;
    Result download, install;
    bool offlineAtInstall;
    bool notNow;
    int shutdowns;
  } cases[] = {
      {"offline", false, false, false, None, None, false, false, 0},
      {"USB-attached M.2", true, false, true, None, None, false, false, 0},
      {"installed", true, false, false, Ok, Ok, false, false, 1},
      {"installed, not now", true, false, false, Ok, Ok, false, true, 0},
      {"installed, USB", true, true, false, Ok, Ok, false, false, 0},
      {"failed download", true, false, false, Fail, None, false, false, 0},
      {"failed install online", true, false, false, Ok, Fail, false, false, 1},
      {"failed install offline", true, false, false, Ok, Fail, true, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    sim::StandInJournal::clear(fixture_.machine()->stateDir());
    g_refusedInstalls = 0;
    dmtest::FakeToolOperations ops;
    QSemaphore gate;
    std::atomic<int> flashes{0};
    ops.firmware = [&](const std::string&, const std::string&, StorageApi::sProgress*) {
      ++flashes;
      gate.acquire();
      return k.install == Ok ? StorageApi::OK : StorageApi::FAIL;
    };
    ops.scanPath = [&](const std::string&, StorageApi::sDriveInfo& info) {
      info = shelltest::record(0, kModel, 11, "SATA 3.2");
      if (k.install == Ok) info.identify.firmware = "NEWFW00042";
      return StorageApi::OK;
    };
    server_.serve(kFwFolder + "KNU/KNUFW9.bin", k.download == Fail ? LocalHttpsServer::Reply(404, "gone")
                                                                   : LocalHttpsServer::Reply(200, "NEWFW00042 image"));
    drive(k.usb, k.uasp);
    platform::setInternetConnected(k.online);
    show();
    open("FirmwareUpdateDelegate.qml");
    UI_WAIT_TRUE(item("firmwareUpdateDialog"), 5000);
    EXPECT_EQ(text("popupTitle"), "Firmware Update");
    if (!k.online) {
      EXPECT_EQ(text("fwMessage"), kNetworkError);
      EXPECT_FALSE(item("fwVersionBlock"));
      EXPECT_FALSE(item("fwCancel"));
      EXPECT_EQ(text("fwConfirm"), "OK");
      shot("firmware-offline");
      click("fwConfirm");
      UI_WAIT_TRUE(!popupOpen(), 3000);
      EXPECT_EQ(flashes.load(), 0);
      continue;
    }
    EXPECT_EQ(text("fwDisk"), QString("Disk 0 - %1").arg(kModel));
    EXPECT_EQ(text("fwCurrentVersion"), "FW0");
    EXPECT_EQ(text("fwAvailableVersion"), "NEWFW00042");
    if (k.uasp) {
      EXPECT_EQ(text("fwMessage"), kUsbText);
      EXPECT_FALSE(item("fwConfirm"));
      EXPECT_EQ(text("fwCancel"), "OK");
      shot("firmware-usb");
      click("fwCancel");
      UI_WAIT_TRUE(!popupOpen(), 3000);
      continue;
    }
    EXPECT_EQ(text("fwMessage"), "There is an available firmware update. Download?");
    EXPECT_EQ(text("fwConfirm"), "Download");
    EXPECT_EQ(text("fwCancel"), "Cancel");
    EXPECT_EQ(barTitle(), "");
    shot("firmware-offer");
    click("fwConfirm");
    if (k.download == Fail) {
      UI_WAIT_EQ(text("fwMessage"), QString(kNetworkError), 30000);
      EXPECT_EQ(text("fwConfirm"), "OK");
      EXPECT_FALSE(item("fwCancel"));
      EXPECT_FALSE(item("fwVersionBlock"));
      shot("firmware-download-failed");
      click("fwConfirm");
      UI_WAIT_TRUE(!popupOpen(), 3000);
      QTest::qWait(100);
      EXPECT_EQ(flashes.load(), 0) << "a package that never arrived is never flashed";
      EXPECT_EQ(g_refusedInstalls.load(), 0) << "OK after a failed download asks for no installation";
      EXPECT_EQ(DataStorage::instance()->drives().at(0)->currentFwVersion(), "FW0");
      EXPECT_EQ(shutdowns(), 0);
      continue;
    }
    UI_WAIT_EQ(text("fwMessage"), QString(kAdvice), 30000);
    waitForPackageFile();
    EXPECT_EQ(text("fwConfirm"), "Install");
    EXPECT_EQ(!!item("fwCancel"), !k.usb);
    shot("firmware-advice");
    if (k.offlineAtInstall) platform::setInternetConnected(false);
    click("fwConfirm");
    UI_WAIT_TRUE(flashes.load() == 1, 30000);
    EXPECT_EQ(text("fwMessage"), kDoNotInterrupt);
    EXPECT_FALSE(item("popupClose"));
    EXPECT_FALSE(item("fwConfirm"));
    EXPECT_FALSE(item("fwCancel"));
    EXPECT_TRUE(item("fwWarningImage"));
    EXPECT_EQ(barTitle(), "Installing...");
    shot("firmware-installing");
    gate.release();
    if (k.install == Ok) {
      UI_WAIT_EQ(barTitle(), QString("Complete."), 30000);
      EXPECT_EQ(text("fwMessage"), k.usb ? kApplyUsb : kApply);
      EXPECT_EQ(item("fwProgress")->property("value").toDouble(), 1.0);
      EXPECT_EQ(text("fwConfirm"), k.usb ? "Ok" : "Shutdown");
      EXPECT_EQ(!!item("fwCancel"), !k.usb);
      if (!k.usb) {
        EXPECT_EQ(text("fwCancel"), "Not now");
      }
      EXPECT_TRUE(item("popupClose"));
      EXPECT_EQ(text("fwRestartNote"), kRestartNote);
      shot(k.usb ? "firmware-complete-usb" : "firmware-complete");
    } else {
      UI_WAIT_EQ(barTitle(), QString("Fail."), 30000);
      EXPECT_EQ(text("fwMessage"), kFailed);
      EXPECT_EQ(item("fwProgress")->property("value").toDouble(), 0.0);
      EXPECT_EQ(text("fwConfirm"), k.offlineAtInstall ? "OK" : "Shutdown");
      EXPECT_FALSE(item("fwRestartNote"));
      shot(k.offlineAtInstall ? "firmware-failed-offline" : "firmware-failed");
    }
    click(k.notNow ? "fwCancel" : "fwConfirm");
    UI_WAIT_TRUE(!popupOpen(), 3000);
    if (k.shutdowns) {
      UI_WAIT_EQ(shutdowns(), k.shutdowns, 60000);
    } else {
      EXPECT_EQ(shutdowns(), 0);
    }
  }
}

// Two drives of one model, firmware and serial (an enclosure reports its drive's): each is offered
// under its own disk, and the dialog names the disk it updates.
TEST_F(UpdateDialogs, TwinDrivesAreEachOfferedAndTheDialogNamesTheDisk) {
  setSupportedDevices({kModel});
  std::vector<StorageApi::sDriveInfo> twins;
  for (uint32_t disk : {0u, 1u}) {
    twins.push_back(shelltest::record(disk, kModel, 11, "SATA 3.2"));
    twins.back().identify.serial = "SN-TWIN";
    twins.back().identify.firmware = "FW0";
  }
  shelltest::storeHolds(twins);
  for (DriveInfo* d : DataStorage::instance()->drives()) d->setSupportedFeatures(0xF);
  NotificationsController::instance()->history().removeAll();
  fw_->updateDeviceList();
  if (!fw_->checkForUpdate()) {
    QSignalSpy loaded(fw_, &FwController::scanXmlFinished);
    ASSERT_TRUE(loaded.wait(30000));
    ASSERT_TRUE(fw_->checkForUpdate());
  }
  ASSERT_TRUE(shelltest::waitFor([] { return !Downloader::instance()->isLoading(); }));
  QStringList titles;
  for (int row = 0; row < NotificationsController::instance()->history().count(); ++row)
    titles << NotificationsController::instance()->history().at(row)->title();
  titles.sort();
  EXPECT_EQ(titles, (QStringList{QString("Update available: %1 (Disk 0).").arg(kModel),
                                 QString("Update available: %1 (Disk 1).").arg(kModel)}));
  show();
  for (int disk : {1, 0}) {
    SCOPED_TRACE(disk);
    fw_->setDriveSelection(disk);
    open("FirmwareUpdateDelegate.qml");
    UI_WAIT_TRUE(item("firmwareUpdateDialog"), 5000);
    EXPECT_EQ(text("fwDisk"), QString("Disk %1 - %2").arg(disk).arg(kModel));
    if (disk == 1) shot("firmware-offer-twin");
    EXPECT_GT(view_->object("appPopup")->property("height").toInt(), 258) << "the offer needs more than the default";
    click("fwCancel");
    UI_WAIT_TRUE(!popupOpen(), 3000);
    // The next dialog opens at the host's own size.
    EXPECT_EQ(view_->object("appPopup")->property("height").toInt(), 258);
  }
}

// A drive the catalogue offers nothing for, with a name longer than its row: the dialog says the
// firmware is up to date and the whole name wraps inside the dialog.
TEST_F(UpdateDialogs, AnUpToDateDriveWithALongNameReadsWhole) {
  const char kLong[] = "Velmora VN780 2TB NVMe PCIe Gen4 x4 M.2 2280 Solid State Drive with Heatsink";
  setSupportedDevices({kLong});
  shelltest::storeHolds({shelltest::record(0, kLong, 17, "NVMe 1.4")});
  DataStorage::instance()->drives().at(0)->setSupportedFeatures(0xF);
  fw_->updateDeviceList();
  if (!fw_->checkForUpdate()) {
    QSignalSpy loaded(fw_, &FwController::scanXmlFinished);
    ASSERT_TRUE(loaded.wait(30000));
    fw_->checkForUpdate();
  }
  ASSERT_TRUE(shelltest::waitFor([] { return !Downloader::instance()->isLoading(); }));
  fw_->setDriveSelection(0);
  ASSERT_EQ(fw_->drives().at(0)->newVersionFW(), "");
  show();
  open("FirmwareUpdateDelegate.qml");
  UI_WAIT_TRUE(item("firmwareUpdateDialog"), 5000);
  EXPECT_EQ(text("fwDisk"), QString("Disk 0 - %1").arg(kLong));
  EXPECT_EQ(text("fwMessage"), "The firmware is up to date.");
  EXPECT_EQ(text("fwCancel"), "OK");
  EXPECT_FALSE(item("fwConfirm"));
  shot("firmware-up-to-date-long-name");
  click("fwCancel");
  UI_WAIT_TRUE(!popupOpen(), 3000);
}

TEST_F(UpdateDialogs, AnInstalledPackageOpensInTheInstallState) {
  drive(false, false);
  fw_->drives().at(0)->setIsInstalled(true);
  show();

  // A package that waits for the restart: the dialog opens in the install state.
  open("FirmwareUpdateDelegate.qml");
  UI_WAIT_TRUE(item("firmwareUpdateDialog"), 5000);
  EXPECT_EQ(text("fwMessage"), kApply);
  EXPECT_EQ(text("fwConfirm"), "Shutdown");
  EXPECT_EQ(text("fwCancel"), "Not now");
  EXPECT_EQ(text("fwRestartNote"), kRestartNote);
  EXPECT_FALSE(item("fwProgress"));
  shot("firmware-installed");
  click("fwCancel");
  UI_WAIT_TRUE(!popupOpen(), 3000);
  EXPECT_EQ(shutdowns(), 0);
}

TEST_F(UpdateDialogs, ClosingDuringADownloadStopsIt) {
  server_.serve(kFwFolder + "KNU/KNUFW9.bin", LocalHttpsServer::Reply::stall("NEWFW00042 image", 4));
  drive(false, false);
  show();
  open("FirmwareUpdateDelegate.qml");
  UI_WAIT_TRUE(item("fwConfirm"), 5000);
  click("fwConfirm");
  FwDeviceInfo* d = fw_->drives().at(0);
  UI_WAIT_EQ(barTitle(), QString("Downloading..."), 5000);
  shot("firmware-downloading");
  QSignalSpy done(d, &FwDeviceInfo::finished);
  click("popupClose");
  UI_WAIT_TRUE(!popupOpen(), 3000);
  UI_WAIT_TRUE(done.count() == 1, 30000);
  EXPECT_FALSE(done.at(0).at(0).toBool());
  EXPECT_FALSE(d->packageDownloaded());
  const QString file = d->packageFile()->fileName();
  EXPECT_TRUE(file.isEmpty() || !QFileInfo::exists(file) || QFileInfo(file).size() == 0) << file.toStdString();
}

// Up to date only after a check that read the catalogue: the program's own check in this test met
// no catalogue on the server (404), which is a failed check, not an up-to-date program.
TEST_F(UpdateDialogs, TheSoftwareDialogUpToDateFailedAndOffline) {
  server_.serve(QStringLiteral("/software/SSD_Quillstone/version_v2.xml"),
                {200, "<Software>\n  <CurrentVersion Version=\"0.1\" URL=\"Setup/Old.exe\"/>\n</Software>\n"});
  SwController checked;
  QSignalSpy done(&checked, &SwController::checkSwUpdateFinished);
  checked.checkForUpdate();
  ASSERT_TRUE(!done.isEmpty() || done.wait(30000));
  ASSERT_FALSE(checked.checkFailed());
  ASSERT_TRUE(SwController::instance()->checkFailed());
  const struct {
    const char* name;
    SwController* software;
    bool online;
    const char* message;
    QString available;  // null: the versions are not shown
  } cases[] = {
      {"software-up-to-date", &checked, true, "The software is up to date", AppSettings::instance()->currentVersion()},
      // Nothing was fetched: no version is claimed available.
      {"software-check-failed", SwController::instance(), true,
       "The check for a software update failed. Please try again later.", "Not known"},
      {"software-offline", &checked, false, kNetworkError, QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.software);
    platform::setInternetConnected(c.online);
    open("SwUpdateDelegate.qml");
    UI_WAIT_TRUE(item("swUpdateDialog"), 5000);
    EXPECT_EQ(text("popupTitle"), "Software Update");
    EXPECT_EQ(text("swMessage"), c.message);
    EXPECT_TRUE(item("swOk"));
    EXPECT_FALSE(item("swConfirm"));
    EXPECT_FALSE(item("swCancel"));
    EXPECT_FALSE(item("swProgress"));
    EXPECT_EQ(!!item("swVersionBlock"), c.online);
    if (!c.available.isNull()) {
      EXPECT_EQ(text("swAvailableVersion"), c.available);
    }
    shot(c.name);
    click("swOk");
    UI_WAIT_TRUE(!popupOpen(), 3000);
  }
}

// The settings screen starts a check as it opens the dialog: the dialog says that it checks, and
// shows what that check found once it answers, not what an earlier one found. The server holds
// its answer until the dialog has shown itself.
TEST_F(UpdateDialogs, TheSoftwareDialogShowsTheCheckItOpensBesideOnceItAnswers) {
  const QByteArray path = "/software/SSD_Quillstone/version_v2.xml";
  const auto catalogue = [](const char* version) {
    return QByteArray("<Software>\n  <CurrentVersion Version=\"") + version + "\" URL=\"Setup.exe\"/>\n</Software>\n";
  };
  const QString kChecking = "Checking for a software update...";
  const struct {
    const char* name;
    LocalHttpsServer::Reply catalogue;
    const char* message;
    QString available;
    const char* close;
  } cases[] = {
      {"older version listed", {200, catalogue("0.1")}, "The software is up to date",
       AppSettings::instance()->currentVersion(), "swOk"},
      {"newer version listed", {200, catalogue("99.1")}, "A software update is available. Download?", "99.1",
       "swCancel"},
      {"not found", {404, "gone"}, "The check for a software update failed. Please try again later.", "Not known",
       "swOk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwController sw;
    show(&sw);
    QString whileChecking;
    bool okWhileChecking = false;
    server_.setHandler([&](const LocalHttpsServer::Request& request) {
      if (!request.path.startsWith(path)) return LocalHttpsServer::Reply(404, "");
      uitest::waitUntil([&] { return text("swMessage") == kChecking; }, 5000);
      whileChecking = text("swMessage");
      okWhileChecking = item("swOk") && !item("swConfirm") && text("swAvailableVersion") == "Not known";
      if (c.message == cases[0].message) shot("software-checking");
      return c.catalogue;
    });
    sw.checkForUpdate();
    open("SwUpdateDelegate.qml");
    UI_WAIT_TRUE(!whileChecking.isEmpty(), 30000);
    EXPECT_EQ(whileChecking, kChecking);
    EXPECT_TRUE(okWhileChecking) << "while it checks the dialog offers nothing but OK and claims no version";
    UI_WAIT_EQ(text("swMessage"), QString(c.message), 30000);
    EXPECT_EQ(text("swAvailableVersion"), c.available);
    shot(QString("software-checked-") + QString(c.name).replace(' ', '-'));
    click(c.close);
    UI_WAIT_TRUE(!popupOpen(), 3000);
    server_.setHandler({});
    view_.reset();
  }
}

TEST_F(UpdateDialogs, TheSoftwareDialogDownloadsAndStartsTheInstallerElevated) {
  const QString folder = QStringLiteral("/software/SSD_Quillstone/");
  server_.serve(
      folder + "version_v2.xml",
      {200, "<Software>\n  <CurrentVersion Version=\"99.0.1-rc2\" URL=\"Setup/Qsten2Setup.exe\"/>\n</Software>\n"});
  server_.serve(folder + "Setup/Qsten2Setup.exe",
                {200, QByteArray::fromStdString(sim::signedBytes("setup program", "Velmora"))});
  QDir(SwController::installerFolder()).removeRecursively();
  // A controller of this test's own: the program's one keeps the catalogue its first check found.
  SwController sw;
  QSignalSpy checked(&sw, &SwController::checkSwUpdateFinished);
  sw.checkForUpdate();
  ASSERT_TRUE(checked.wait(30000));
  ASSERT_FALSE(sw.info()->isUpToDate());
  show(&sw);
  open("SwUpdateDelegate.qml");
  UI_WAIT_TRUE(item("swUpdateDialog"), 5000);
  EXPECT_EQ(text("swAvailableVersion"), "99.0.1");
  EXPECT_EQ(text("swMessage"), "A software update is available. Download?");
  EXPECT_EQ(text("swConfirm"), "Download");
  EXPECT_TRUE(item("swCancel"));
  EXPECT_FALSE(item("swOk"));
  shot("software-offer");

  click("swConfirm");
  UI_WAIT_EQ(text("swConfirm"), QString("Install"), 30000);
  EXPECT_TRUE(item("swConfirm")->isEnabled());
  EXPECT_EQ(item("swProgress")->property("title").toString(), "Download completed.");
  EXPECT_FALSE(item("swMessage"));
  const QString installer = SwController::installerFolder() + "Qsten2Setup.exe";
  EXPECT_EQ(sw.installerPath(), installer);
  // The downloader closes the installer after it reports the download: the start refuses an
  // open file.
  UI_WAIT_TRUE(QFileInfo::exists(installer) && QFileInfo(installer).size() > 0, 30000);
  QTest::qWait(100);
  EXPECT_TRUE(sim::StandInJournal::runs(fixture_.machine()->stateDir(), "shellexecute").empty());
  shot("software-downloaded");

  // "Install" starts the installer elevated and ends the program: clicked inside the
  // application's loop, which the program's quit ends (a quit outside it would end every later
  // nested loop of the thread instead).
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  guard.start(30000);
  QTimer::singleShot(0, [this] { view_->click(item("swConfirm")); });
  EXPECT_EQ(QCoreApplication::exec(), 0) << "the program was not asked to end";
  const auto starts = sim::StandInJournal::runs(fixture_.machine()->stateDir(), "shellexecute");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"runas", QDir::toNativeSeparators(installer).toStdString(), "--update"}));
  view_.reset();
}

TEST_F(UpdateDialogs, ToastsAndThePanel) {
  NotificationsController* n = NotificationsController::instance();
  n->history().removeAll();
  n->toasts().removeAll();
  show();
  n->pushNotification("Alert text", Notification::Alert_Notification, 1);
  n->pushNotification("Success text", Notification::Success_Notification, 2);
  n->pushNotification("Info text", Notification::Info_Notification, 3);
  // The tip colour per type; an update takes the info colour.
  n->pushActionNotification("Update available", "A new version", Notification::Update_Notification,
                            "qrc:/ui/Delegates/UpdateNotificationDelegate.qml", ActionNotification::FirmwareUpdate, 0,
                            "SN0");
  UI_WAIT_EQ(n->toasts().count(), 4, 5000);
  UI_WAIT_TRUE(!view_->items("toast3").isEmpty(), 5000);
  // By the titles the notifications take from their types.
  const QMap<QString, QColor> tips{{"Alert", QColor("#E82F33")},
                                   {"Success", QColor("#3DB116")},
                                   {"Info", QColor("#00AAFF")},
                                   {"Update available", QColor("#00AAFF")}};
  int seen = 0;
  std::vector<QQuickItem*> toasts;
  for (int i = 0; i < 5; ++i)
    for (QQuickItem* t : view_->items("toast" + QString::number(i))) toasts.push_back(t);
  for (QQuickItem* toast : toasts) {
    if (!toast->isVisible()) continue;
    ++seen;
    QQuickItem* tip = below(toast, "toastTip");
    QQuickItem* title = below(toast, "toastTitle");
    ASSERT_NE(tip, nullptr);
    ASSERT_NE(title, nullptr);
    const QString t = title->property("text").toString();
    ASSERT_TRUE(tips.contains(t)) << t.toStdString();
    EXPECT_EQ(tip->property("color").value<QColor>(), tips.value(t)) << t.toStdString();
  }
  EXPECT_GE(seen, 3);
  view_->save("toasts");
  QMetaObject::invokeMethod(view_->root(), "openPanel");
  UI_WAIT_TRUE(item("notificationCount"), 5000);
  EXPECT_EQ(text("notificationCount"), "You have <b>4 new</b> notifications");
  UI_WAIT_EQ(n->toasts().count(), 0, 3000);  // opening the panel empties the toast column
  view_->save("notification-panel");
  // A delete icon removes its row after the fold, also when a notification arrives meanwhile.
  QQuickItem* first = item("panelToast1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(below(first, "toastTitle"), nullptr);
  const QString firstTitle = below(first, "toastTitle")->property("text").toString();
  view_->click(below(first, "toastExit"));
  n->pushNotification("Warning text", Notification::Warning_Notification, 4);
  UI_WAIT_EQ(n->history().count(), 5, 3000);
  UI_WAIT_EQ(n->history().count(), 4, 5000);
  for (int i = 0; i < n->history().count(); ++i) EXPECT_NE(n->history().at(i)->title(), firstTitle) << i;
  EXPECT_EQ(text("notificationCount"), "You have <b>4 new</b> notifications");
  // An update notification's button opens the firmware dialog for its drive.
  fw_->setDriveSelection(-1);
  UI_WAIT_TRUE(item("notificationAction"), 5000);
  click("notificationAction");
  UI_WAIT_TRUE(item("firmwareUpdateDialog"), 5000);
  EXPECT_EQ(fw_->driveSelection(), 0);
  click("popupClose");
  UI_WAIT_TRUE(!popupOpen(), 3000);
  if (!item("deleteAll")) QMetaObject::invokeMethod(view_->root(), "openPanel");
  UI_WAIT_TRUE(item("deleteAll"), 3000);
  click("deleteAll");
  UI_WAIT_EQ(n->history().count(), 0, 3000);
  EXPECT_EQ(text("notificationCount"), "You have <b>0 new</b> notifications");
}
