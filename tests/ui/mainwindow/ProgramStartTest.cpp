// The start-up steps that need the program's main controller, and the main window with that
// controller on the test's simulated machine.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <memory>

#include "AppSettings.h"
#include "DiskManager.h"
#include "Downloader.h"
#include "FwController.h"
#include "LocalHttpsServer.h"
#include "MachineRoots.h"
#include "MakerServer.h"
#include "QmlSetup.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "SwController.h"
#include "TestMachine.h"
#include "UiHarness.h"
#include "XmlSettingsFormat.h"
#include "platform/Platform.h"
#include "sim/Machine.h"

namespace {

bool supports(const QString& model) {
  for (const SupportedDevice& d : supportedDevices())
    if (d.model == model) return true;
  return false;
}

QQuickItem* findItem(QQuickWindow* window, const QString& name) {
  QList<QQuickItem*> stack{window->contentItem()};
  while (!stack.isEmpty()) {
    QQuickItem* i = stack.takeLast();
    if (i->objectName() == name && i->isVisible()) return i;
    stack << i->childItems();
  }
  return nullptr;
}

}  // namespace

TEST(ProgramStartTest, OverrideReachesTheFirmwareControllerAndOnlyTheFirstCatalogueTheDriveManager) {
  shelltest::keepDownloadsLocal();
  QuillstoneController* controller = QuillstoneController::instance();
  FwController* firmware = controller->firmwareController();
  const bool automount = controller->automountEnable();
  sim::LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  server.serve("/override/firmware.xml", {404, "missing"});
  const QString url = server.url("/override/firmware.xml").toString();

  // Automount off at start: the software check that the software controller starts on its own
  // (its host refuses at once) is followed by the catalogue from the override, which does not
  // reach the drive manager.
  controller->setAutomountEnable(false);
  startController(controller, url);
  EXPECT_EQ(firmware->firmwareUrl(), url);
  UI_WAIT_TRUE(!server.requests().isEmpty(), 30000);
  EXPECT_EQ(server.requests().first().path, "/override/firmware.xml");
  emit firmware->scanXmlFinished({"Catalogue While Off"});
  EXPECT_FALSE(supports("Catalogue While Off"));

  controller->setAutomountEnable(true);
  startController(controller, QString());
  EXPECT_EQ(firmware->firmwareUrl(), QString()) << "an empty override is handed on too";
  // Later catalogue checks (after the rescans below) stay on the local server.
  firmware->setFirmwareUrl(url);
  emit firmware->scanXmlFinished({"First Catalogue"});
  emit firmware->scanXmlFinished({"Second Catalogue"});
  EXPECT_TRUE(supports("First Catalogue"));
  EXPECT_FALSE(supports("Second Catalogue"));
  controller->setAutomountEnable(automount);
  // The catalogues started rescans; their threads must not outlive the test's machine, which goes
  // when the process ends.
  UI_WAIT_EQ(DiskManager::instance()->scanningCount(), 0, 120000);
}

// A software check that ended before the controller was started (the software controller checks
// when it is made, and a busy downloader ends that check within the call) still leads to the
// firmware catalogue, and with it to the first drive scan.
TEST(ProgramStartTest, ASoftwareCheckThatEndedBeforeTheStartStillLeadsToTheCatalogue) {
  shelltest::keepDownloadsLocal();
  QuillstoneController* controller = QuillstoneController::instance();
  controller->resetForTest();
  SwController* software = SwController::instance();
  UI_WAIT_TRUE(!software->checking(), 30000);
  // Nor may a transfer of an earlier case keep the downloader busy for the catalogue.
  UI_WAIT_TRUE(!Downloader::instance()->isLoading(), 30000);
  const bool automount = controller->automountEnable();
  controller->setAutomountEnable(false);
  sim::LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  server.serve("/late/firmware.xml", {404, "missing"});
  startController(controller, server.url("/late/firmware.xml").toString());
  UI_WAIT_TRUE(!server.requests().isEmpty(), 30000);
  EXPECT_EQ(server.requests().first().path, "/late/firmware.xml");
  controller->setAutomountEnable(automount);
}

namespace {

// The default machine holds one model twice (on its own NVMe port and in a UASP enclosure), and
// the list may show the enclosure first while the other is still being scanned.
DriveModel* findDrive(const QString& model, bool uasp) {
  for (DriveModel* d : QuillstoneController::instance()->drivesModel()->drives())
    if (d->modelNumber() == model && d->isUASP() == uasp) return d;
  return nullptr;
}

bool catalogueAsked(const sim::LocalHttpsServer& server) {
  for (const auto& r : server.requests())
    if (r.path == "/software/SSD_Quillstone/FW_Update/firmware_v2.xml") return true;
  return false;
}

QVariant downloadHost() {
  AppSettings here;
  return QSettings(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"))
      .value(QStringLiteral("DownloadSettings/download_host"));
}

}  // namespace

// The machine's own server, as scripts/run starts it beside the program: the program trusts its
// authority only through the machine's trusted roots, fetches the catalogue from it, and the
// default machine's drives get the maker's tools. A suite of its own, so that it runs in a process
// of its own: the catalogue it serves must be the first the program's drive manager meets.
TEST(MakerServerStart, TheMachinesMakerServerGivesTheDefaultDrivesTheirTools) {
  shelltest::keepDownloadsLocal();
  const auto machine = platform::machine();
  ASSERT_TRUE(machine);
  clearSupportedDevices();
  // The list the drive manager keeps between runs (in the working folder, as the tests' machine has
  // no installation) would give the drives their tools without any catalogue.
  QFile::remove(QDir::current().filePath("Qsten2SDL"));
  QuillstoneController* controller = QuillstoneController::instance();
  FwController* firmware = controller->firmwareController();
  const bool automount = controller->automountEnable();
  controller->setAutomountEnable(true);
  {
    sim::MakerServer maker(machine->stateDir());
    ASSERT_TRUE(maker.error().isEmpty()) << maker.error().toStdString();
    EXPECT_EQ(downloadHost().toString(), maker.server().hostAndPort());
    // What the program does when its application object is made.
    ASSERT_EQ(sim::trustMachineRoots(machine->stateDir()), 1);
    startController(controller, QString());
    firmware->checkForUpdate();
    UI_WAIT_TRUE(catalogueAsked(maker.server()), 60000);
    UI_WAIT_TRUE(supports("VN780 2TB"), 60000);
    struct Case {
      const char* model;
      bool uasp;         // in the UASP enclosure, which passes no secure erase
      bool tools;        // self-test and firmware update
      bool erase;
      QString offered;   // the firmware offered, empty for none
    };
    const Case cases[] = {
        {"Velmora VN780 2TB", false, true, true, sim::MakerServer::kNvmeFirmware},
        {"Velmora VN780 2TB", true, true, false, sim::MakerServer::kNvmeFirmware},
        {"Velmora VS560 1TB", false, true, true, QString()},  // listed, on its newest firmware
        {"Pocket SSD P30", false, false, false, QString()},   // not in the catalogue
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.model) + (c.uasp ? " in the enclosure" : ""));
      UI_WAIT_TRUE(findDrive(c.model, c.uasp) && findDrive(c.model, c.uasp)->isSupportSelfTest() == c.tools, 120000);
      DriveModel* d = findDrive(c.model, c.uasp);
      EXPECT_EQ(d->isSupportSecureErase(), c.erase);
      EXPECT_EQ(d->isSupportFirmwareUppdate(), c.tools);
    }
    // The update check after the rescan offers the catalogue's firmware.
    UI_WAIT_EQ(DiskManager::instance()->scanningCount(), 0, 120000);
    firmware->checkForUpdate();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.model);
      for (const FwDeviceInfo* d : firmware->drives()) {
        if (d->modelNumber() != c.model) continue;
        EXPECT_EQ(d->newVersionFW(), c.offered);
      }
    }
  }
  // The server's end puts the setting back and takes its authority out of the machine's store.
  EXPECT_EQ(downloadHost().toString(), "localhost:1");
  EXPECT_TRUE(std::filesystem::is_empty(sim::trustedRootsFolder(machine->stateDir())));
  controller->setAutomountEnable(automount);
  UI_WAIT_EQ(DiskManager::instance()->scanningCount(), 0, 120000);
  clearSupportedDevices();
}

// The setting the server found is put back when it ends, also the one from before a server that
// was killed (its note still in the machine folder, its host still set).
TEST(ProgramStartTest, TheMakerServerPutsBackTheDownloadHostItFound) {
  const auto machine = platform::machine();
  ASSERT_TRUE(machine);
  const QString note = QString::fromStdString((machine->stateDir() / "maker-server.json").string());
  struct Case {
    const char* what;
    QVariant setting;    // before the server starts
    QByteArray leftNote;  // of a killed server, or empty
    QVariant expected;   // after it ended
  };
  const Case cases[] = {
      {"no setting", QVariant(), "", QVariant()},
      {"a setting of the user's", "mirror.example:8443", "", "mirror.example:8443"},
      {"a killed server's, over the user's", "localhost:9",
       R"({"host": "localhost:9", "before": "mirror.example:8443"})", "mirror.example:8443"},
      {"a killed server's, over none", "localhost:9", R"({"host": "localhost:9"})", QVariant()},
      {"the user's, set after a server was killed", "other.example", R"({"host": "localhost:9"})",
       "other.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      AppSettings here;
      QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
      if (c.setting.isValid())
        file.setValue(QStringLiteral("DownloadSettings/download_host"), c.setting);
      else
        file.remove(QStringLiteral("DownloadSettings/download_host"));
    }
    QFile::remove(note);
    if (!c.leftNote.isEmpty()) {
      QFile f(note);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.leftNote);
    }
    {
      sim::MakerServer maker(machine->stateDir());
      ASSERT_TRUE(maker.error().isEmpty()) << maker.error().toStdString();
      EXPECT_EQ(downloadHost().toString(), maker.server().hostAndPort());
    }
    EXPECT_EQ(downloadHost(), c.expected);
    EXPECT_FALSE(QFile::exists(note));
  }
  shelltest::keepDownloadsLocal();
}

class MainWindowWithControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shelltest::keepDownloadsLocal();
    // Every case meets the program's one controller as a start does, whatever the case before it
    // in this process left.
    QuillstoneController::instance()->resetForTest();
    setUpQml(engine_);
    engine_.load(QUrl("qrc:/main.qml"));
    ASSERT_EQ(engine_.rootObjects().size(), 1);
    window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
    ASSERT_TRUE(window_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_, 20000));
  }
  void click(const QString& name) {
    QQuickItem* i = findItem(window_, name);
    ASSERT_TRUE(i) << name.toStdString();
    const QPoint p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, p);
  }
  QString loaded() { return findItem(window_, "contentLoader")->property("source").toUrl().toString(); }
  bool popupOpen() { return window_->findChild<QObject*>("appPopup")->property("visible").toBool(); }

  QQmlApplicationEngine engine_;
  QQuickWindow* window_ = nullptr;
};

TEST_F(MainWindowWithControllerTest, RefreshWaitsForTheReloadAndSideBarRowsLoadTheControllersView) {
  QuillstoneController* controller = QuillstoneController::instance();
  // The drives come with the first scan, which the refresh starts here.
  UI_WAIT_EQ(DiskManager::instance()->scanningCount(), 0, 30000);
  click("refreshButton");
  UI_WAIT_TRUE(findItem(window_, "scanningPopup"), 5000);
  UI_WAIT_TRUE(!popupOpen(), 180000);  // a whole rescan, slow on a loaded sanitizer machine
  // Every drive's scan ends with a data change, and each resets the selection: the clicks follow
  // the last.
  UI_WAIT_EQ(DiskManager::instance()->scanningCount(), 0, 30000);
  QTest::qWait(1500);
  EXPECT_GT(controller->drivesModel()->rowCount(), 0);

  click("toolRow1");
  UI_WAIT_EQ(controller->view(), QString("Screens/SmartStatusView.qml"), 5000);
  UI_WAIT_TRUE(loaded().endsWith("Screens/SmartStatusView.qml"), 5000);
  click("toolRow0");
  UI_WAIT_TRUE(loaded().endsWith("Screens/DrivesOverview.qml"), 5000);
  EXPECT_EQ(controller->driveSelectionIndex(), -1);
  QTest::qWait(500);
  EXPECT_TRUE(window_->grabWindow().save(uitest::screensDir("MainWindowTest") + "/main-window-default-machine.png"));
}

TEST_F(MainWindowWithControllerTest, SettingsAndBackThroughTheSideBar) {
  QuillstoneController* controller = QuillstoneController::instance();
  click("toolRow6");
  UI_WAIT_TRUE(loaded().endsWith("Screens/SettingsView.qml") && findItem(window_, "settingsView"), 10000);
  EXPECT_EQ(controller->toolSelection(), 6);
  QTest::qWait(300);
  EXPECT_TRUE(window_->grabWindow().save(uitest::screensDir("MainWindowTest") + "/settings-with-controller.png"));
  // Every other row is still there and takes its click.
  for (int row = 0; row < 6; ++row) EXPECT_TRUE(findItem(window_, QString("toolRow%1").arg(row))) << row;
  click("toolRow0");
  UI_WAIT_TRUE(loaded().endsWith("Screens/DrivesOverview.qml"), 10000);
  EXPECT_EQ(controller->toolSelection(), 0);
  click("toolRow6");
  UI_WAIT_TRUE(loaded().endsWith("Screens/SettingsView.qml"), 10000);
  click("toolRow5");
  UI_WAIT_EQ(controller->toolSelection(), 5, 10000);
  EXPECT_FALSE(loaded().endsWith("Screens/SettingsView.qml"));
}

TEST_F(MainWindowWithControllerTest, TheOverviewSaysItScansUntilTheFirstScanReports) {
  QuillstoneController* controller = QuillstoneController::instance();
  ASSERT_EQ(controller->drivesModel()->rowCount(), 0);
  // The first screen is made beside the first frames: its items exist before their bindings
  // are set, so the text is read once the loader says the screen is ready.
  UI_WAIT_TRUE(findItem(window_, "firstScanPlaceholder") &&
                   findItem(window_, "contentLoader")->property("status").toInt() == 1 /* Loader.Ready */,
               30000);
  EXPECT_EQ(findItem(window_, "firstScanText")->property("text").toString(), "Scanning drives");
  EXPECT_FALSE(popupOpen()) << "the title bar's icons stay usable";
  QTest::qWait(300);
  EXPECT_TRUE(window_->grabWindow().save(uitest::screensDir("MainWindowTest") + "/first-scan.png"));
  // The scan that the start makes once the software check has ended.
  controller->reloadData();
  UI_WAIT_TRUE(findItem(window_, "driveCard0"), 180000);
  UI_WAIT_EQ(DiskManager::instance()->scanningCount(), 0, 180000);
  UI_WAIT_TRUE(!findItem(window_, "firstScanPlaceholder"), 5000);
  EXPECT_FALSE(controller->firstScanPending());
}

// A computer whose scan finds no drive: the scan's report ends the wait all the same, and the
// overview is left empty rather than scanning for ever.
TEST_F(MainWindowWithControllerTest, AFirstScanThatFindsNoDriveEndsTheWait) {
  testsupport::ScopedMachine empty([](sim::MachineBuilder&) {});
  QuillstoneController* controller = QuillstoneController::instance();
  ASSERT_EQ(controller->drivesModel()->rowCount(), 0);
  UI_WAIT_TRUE(findItem(window_, "firstScanPlaceholder") &&
                   findItem(window_, "contentLoader")->property("status").toInt() == 1 /* Loader.Ready */,
               30000);
  controller->reloadData();
  UI_WAIT_TRUE(!controller->firstScanPending(), 180000);
  UI_WAIT_TRUE(!findItem(window_, "firstScanPlaceholder"), 5000);
  EXPECT_EQ(DiskManager::instance()->scanningCount(), 0);
  EXPECT_EQ(controller->drivesModel()->rowCount(), 0);
  EXPECT_FALSE(findItem(window_, "driveCard0"));
  QTest::qWait(300);
  EXPECT_TRUE(window_->grabWindow().save(uitest::screensDir("MainWindowTest") + "/no-drive.png"));
}

namespace {

// A document that does not compile, in `dir`.
QUrl brokenDocument(const QTemporaryDir& dir) {
  QFile broken(dir.filePath("Broken.qml"));
  if (!broken.open(QIODevice::WriteOnly)) return QUrl();
  broken.write("import QtQuick 2.15\nItem { width: }\n");
  return QUrl::fromLocalFile(broken.fileName());
}

constexpr char kWindow[] =
    "import QtQuick 2.15; import QtQuick.Window 2.15\n"
    "Window { visible: true; width: 120; height: 80; color: \"#1F1F1F\" }";

}  // namespace

TEST(ProgramStartTest, LaterStartRunsOnceAfterTheFirstFrame) {
  QQmlApplicationEngine engine;
  std::atomic<int> frames{0};
  QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, [&frames](QObject* object, const QUrl&) {
    if (auto* window = qobject_cast<QQuickWindow*>(object))
      QObject::connect(
          window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; }, Qt::DirectConnection);
  });
  int runs = 0;
  int framesAtRun = -1;
  runAfterFirstFrame(engine, 600000, [&] {
    ++runs;
    framesAtRun = frames;
  });
  EXPECT_EQ(runs, 0) << "never at once";
  engine.loadData(kWindow);
  ASSERT_EQ(engine.rootObjects().size(), 1);
  UI_WAIT_EQ(runs, 1, 60000);
  EXPECT_GE(framesAtRun, 1) << "not before a frame was on screen";
  // More frames, no second run.
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  ASSERT_TRUE(window);
  const int seen = frames;
  window->setColor(Qt::red);
  UI_WAIT_TRUE(frames > seen, 10000);
  QTest::qWait(100);
  EXPECT_EQ(runs, 1);
}

TEST(ProgramStartTest, LaterStartRunsAfterTheFallbackWithoutAFrame) {
  // A document without a window never shows a frame.
  QQmlApplicationEngine engine;
  int runs = 0;
  runAfterFirstFrame(engine, 50, [&runs] { ++runs; });
  engine.loadData("import QtQml 2.15; QtObject {}");
  EXPECT_EQ(runs, 0);
  UI_WAIT_EQ(runs, 1, 30000);
  QTest::qWait(200);
  EXPECT_EQ(runs, 1);
}

TEST(ProgramStartTest, LaterStartDoesNotOutliveItsEngine) {
  int runs = 0;
  {
    QQmlApplicationEngine engine;
    runAfterFirstFrame(engine, 20, [&runs] { ++runs; });
  }
  QTest::qWait(300);
  EXPECT_EQ(runs, 0);
}

TEST(ProgramStartTest, PreloadedDocumentsAreReadyForTheLoadAndErrorsStayTheLoads) {
  QTemporaryDir dir;
  const QUrl bad = brokenDocument(dir);
  registerQmlTypes();
  QQmlApplicationEngine engine;
  const QUrl good("qrc:/ui/TitleBar.qml");
  auto preloaded = preloadQml(engine, {good, bad});
  ASSERT_EQ(preloaded.size(), 2u);
  // Loading goes on elsewhere: nothing here waits for it.
  UI_WAIT_TRUE(!preloaded[0]->isLoading() && !preloaded[1]->isLoading(), 60000);
  EXPECT_TRUE(preloaded[0]->isReady()) << preloaded[0]->errorString().toStdString();
  EXPECT_TRUE(preloaded[1]->isError());
  // A load of the broken document fails as without the preload.
  engine.load(bad);
  EXPECT_TRUE(engine.rootObjects().isEmpty());
}

TEST(ProgramStartTest, AwaitingTheCompiledDocumentsEndsWhenEachIsReadyOrFailed) {
  QTemporaryDir dir;
  const QUrl bad = brokenDocument(dir);
  registerQmlTypes();
  QQmlApplicationEngine engine;
  auto preloaded = preloadQml(engine, {QUrl("qrc:/main.qml"), bad, QUrl("qrc:/ui/LeftBar.qml")});
  awaitCompiled(preloaded);
  EXPECT_TRUE(preloaded[0]->isReady()) << preloaded[0]->errorString().toStdString();
  EXPECT_TRUE(preloaded[1]->isError());
  EXPECT_TRUE(preloaded[2]->isReady()) << preloaded[2]->errorString().toStdString();
  awaitCompiled({});  // nothing to wait for
}

TEST_F(MainWindowWithControllerTest, TheFirstScreenIsMadeBesideTheFirstFramesAndLaterOnesAtOnce) {
  // A window of its own, looked at before any event has run: its first screen is still being made.
  QQmlApplicationEngine engine;
  setUpQml(engine);
  engine.load(QUrl("qrc:/main.qml"));
  ASSERT_EQ(engine.rootObjects().size(), 1);
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  ASSERT_TRUE(window);
  QObject* loader = findItem(window, "contentLoader");
  ASSERT_TRUE(loader);
  EXPECT_EQ(loader->property("status").toInt(), 2) << "Loader.Loading: not made before the first frame";
  EXPECT_EQ(loader->property("item").value<QObject*>(), nullptr);
  UI_WAIT_EQ(loader->property("status").toInt(), 1, 60000);  // Loader.Ready
  EXPECT_TRUE(findItem(window, "overviewList"));
  EXPECT_FALSE(loader->property("asynchronous").toBool()) << "screens chosen later appear at once";
}
