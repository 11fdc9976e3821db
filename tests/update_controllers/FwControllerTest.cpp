// The firmware controller end to end: the catalogue and the packages come from the local HTTPS
// server, the drives from the simulated machine (or from a test's drive operations), and the
// installation runs the drive manager's firmware-update command.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryFile>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "DataStorage.h"
#include "DiskManager.h"
#include "Downloader.h"
#include "DriveInfo.h"
#include "Events.h"
#include "FakeToolOperations.h"
#include "FirmwareUpdateCmd.h"
#include "FwController.h"
#include "HoistlibHelper.h"
#include "LocalHttpsServer.h"
#include "NotificationsController.h"
#include "TestMachine.h"
#include "UpdateTestSupport.h"
#include "UpdateFiles.h"
#include "platform/Platform.h"
#include "sim/StandIns.h"
#include "sim/UsbBridge.h"

using sim::LocalHttpsServer;
using updatetest::ServerHost;
using updatetest::waitFor;

namespace {

// Server path prefix that the catalogue name and the packages' relative URLs are appended to, so
// "KNU/KNUFW9.bin" is served as this folder plus that text.
const QString kFwFolder = QStringLiteral("/software/SSD_Quillstone/FW_Update/");

// The start events the controller hands to telemetry, with the consent the test gives.
struct StartEvents {
  // The sink gets two callables: one answers whether consent is given, the other takes each event
  // as a raw pointer and makes the vector its owner. The second captures this, so the object has
  // to stay at one address while it is registered.
  explicit StartEvents(bool consent) {
    FwController::setTelemetrySink(
        {[consent] { return consent; }, [this](DataCollection::BaseEvent* e) { events.emplace_back(e); }});
  }
  // The registered callable points into this object, so an empty sink takes its place before the
  // events are destroyed.
  ~StartEvents() { FwController::setTelemetrySink({}); }
  std::vector<std::unique_ptr<DataCollection::BaseEvent>> events;
};

// Builds one Firmware entry per pair of model and URL, all with the same display version and
// sequence number 1. Serial and version patterns match anything, so the model pattern alone
// decides which drives an entry fits. The display version goes in unescaped, so callers pass text
// that is plain in XML.
QByteArray catalogue(const std::vector<std::pair<QString, QString>>& modelAndUrl, const QString& display) {
  QByteArray xml = "<FirmwareCatalogue>\n";
  for (const auto& [model, url] : modelAndUrl)
    xml += QStringLiteral(R"(<Firmware Version="V9" URL="%1" DisplayVersion="%2" SequenceNumber="1">
  <AppliesTo ModelPattern="%3" SerialPattern=".*" VersionPattern=".*"/>
</Firmware>
)")
               .arg(url.toHtmlEscaped(), display, model.toHtmlEscaped())
               .toUtf8();
  return xml + "</FirmwareCatalogue>\n";
}

// A store holding one drive per record, in this order.
void storeHolds(const std::vector<StorageApi::sDriveInfo>& records) {
  // The store is shared by the whole process, so drives left by an earlier test go first;
  // otherwise list positions would no longer follow the records.
  DataStorage::instance()->clearDrives();
  for (const auto& r : records) DataStorage::instance()->updateFromScan(r);
}

// Makes a scan result whose serial comes from its number, so 3 gives "S3". With the default bus
// and interface the drive does not count as USB, unless its model is one of the maker's USB
// models.
StorageApi::sDriveInfo record(int number, const std::string& model, uint32_t bus = 17,
                              const std::string& spec = "SATA 3.2") {
  StorageApi::sDriveInfo r = dmtest::fakeRecord(number, "S" + std::to_string(number), model);
  r.busType = bus;
  r.specVersion = spec;
  return r;
}

// Loads the catalogue through the controller's own update check.
void loadCatalogue(FwController& fw) {
  // The spy can record the signal's list argument only if its type is registered with the
  // meta-object system.
  qRegisterMetaType<QList<QString>>();
  QSignalSpy loaded(&fw, &FwController::scanXmlFinished);
  // The first check has no catalogue to compare with, so it starts the download and returns false;
  // the caller checks again once scanXmlFinished has come. A failed ASSERT here leaves just this
  // helper, and the calling test runs on.
  ASSERT_FALSE(fw.checkForUpdate());
  ASSERT_TRUE(fw.isCatalogueLoading());
  ASSERT_TRUE(loaded.wait(30000));
  ASSERT_FALSE(fw.isCatalogueLoading());
}

}  // namespace

TEST(FwController, OffersOnePackagePerDriveDownloadsAndInstallsItOnTheSimulatedDrive) {
  dmtest::installHoistlibHelper();
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    sim::DriveSpec maker = testsupport::small(sim::presets::makerNvmeBridge(2, "KNU"));
    // The old version differs from the one in the catalogue, because a drive that already runs the
    // offered version gets no offer.
    maker.sections["sdk"]["firmware"] = "OLDFW00001";
    b.addDrive(maker);
    b.withLayout(2, {{"", "0x07", 2048, 0}}, false);
    sim::VolumeSpec v;
    v.partitions = {{2, 1}};
    v.mountPoints = {"G:\\"};
    b.withVolume(v);
  });
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  // The scan goes on after scanAllDisks returns, so the store is read only when no drive is being
  // scanned any more.
  ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
  const QVector<DriveInfo*> stored = DataStorage::instance()->drives();
  ASSERT_EQ(stored.size(), 2);
  // The models are taken from the store rather than from the presets, so the catalogue entries
  // below are built from what the scan really reported.
  const QString sataModel = stored[0]->modelNumber();
  const QString makerModel = stored[1]->modelNumber();
  ASSERT_TRUE(makerModel.contains(QLatin1String("KNU"))) << makerModel.toStdString();

  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  ServerHost host(server);
  // The SATA entry puts "Velmora " in front of the stored model and is still expected to match, so
  // a pattern need not equal the drive's model text.
  server.serve(
      kFwFolder + "firmware_v2.xml",
      {200, catalogue({{makerModel, "KNU/KNUFW9.bin"}, {"Velmora " + sataModel, "SATA/SATAFW.bin"}}, "NEWFW00042")});
  // The image begins with its version on a line of its own; the version read back after the
  // installation is the first eight characters of that line.
  server.serve(kFwFolder + "KNU/KNUFW9.bin", {200, "NEWFW00042\r\nrest of the image"});

  FwController fw;
  fw.updateDeviceList();
  ASSERT_EQ(fw.drives().size(), 2);
  // Offers are counted in the shared notification history, so entries from before this check have
  // to go first.
  NotificationsController::instance()->history().removeAll();
  loadCatalogue(fw);
  // With the catalogue loaded, the same call now matches the drives at once, returns true and
  // posts one offer per drive.
  ASSERT_TRUE(fw.checkForUpdate());
  EXPECT_EQ(fw.drives()[0]->newVersionFW(), QStringLiteral("NEWFW00042"));
  EXPECT_EQ(fw.drives()[1]->newVersionFW(), QStringLiteral("NEWFW00042"));
  EXPECT_EQ(fw.drives()[1]->package().URL, QStringLiteral("KNU/KNUFW9.bin"));
  EXPECT_EQ(updatetest::offers(ActionNotification::FirmwareUpdate), 2);
  // A second check offers the same packages again in place of the first offers.
  ASSERT_TRUE(fw.checkForUpdate());
  EXPECT_EQ(updatetest::offers(ActionNotification::FirmwareUpdate), 2);

  // The selection is a position in the controller's list: 1 is the second drive, although the
  // machine was given it as number 2.
  fw.setDriveSelection(1);
  FwDeviceInfo* drive = fw.drives()[1];
  // The same signal ends both a download and an installation. One spy therefore serves both: entry
  // 0 is the download's result, entry 1 the installation's.
  QSignalSpy done(drive, &FwDeviceInfo::finished);
  fw.downloadPackage();
  ASSERT_TRUE(done.wait(30000));
  ASSERT_TRUE(done[0][0].toBool());

  StartEvents telemetry(true);
  sim::StandInJournal::clear(m->stateDir());
  ASSERT_TRUE(fw.installPackage());
  ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
  EXPECT_TRUE(done[1][0].toBool());
  EXPECT_TRUE(drive->isInstalled());
  EXPECT_TRUE(drive->progressModel()->isSuccess());
  // The controller SDK reads the helper's version text from the W62 bridge, cut to its field.
  EXPECT_EQ(DataStorage::instance()->drives()[1]->currentFwVersion(), QStringLiteral("NEWFW000"));
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "hoistlib");
  ASSERT_EQ(runs.size(), 1u);
  // The package file keeps the package's name and extension.
  EXPECT_TRUE(QString::fromStdString(runs[0].args[1]).endsWith(QLatin1String("KNUFW9.bin")));
  ASSERT_EQ(telemetry.events.size(), 1u);
  // The cast gives null for any other event type, which the next assertion catches before the
  // version is read.
  auto* start = dynamic_cast<DataCollection::StartFwUpdateToolEvent*>(telemetry.events[0].get());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->newFirmwareVersion, QStringLiteral("NEWFW00042"));
  // The finished signal may come before the drive's slot is free, so the test waits for it rather
  // than leave a busy slot to the next one.
  waitFor([dm] { return dm->isSlotAvailable(1); });
}

TEST(FwController, ABusyDriveIsRefusedAndTheRunningInstallationGoesOnWithoutTelemetryWithoutConsent) {
  dmtest::FakeToolOperations ops;
  storeHolds({record(0, "Velmora V20")});
  // The semaphore starts without permits, so the firmware operation blocks in acquire until the
  // test releases it, and the drive stays busy for as long as the test needs.
  QSemaphore gate;
  // Atomic because the operation raises it on another thread while the test thread polls it.
  std::atomic<int> updates{0};
  ops.firmware = [&](const std::string&, const std::string&, StorageApi::sProgress*) {
    ++updates;
    gate.acquire();
    return StorageApi::OK;
  };
  // Answers a scan of the drive with the new version FW2, as if the update had taken effect.
  ops.scanPath = [](const std::string&, StorageApi::sDriveInfo& info) {
    info = record(0, "Velmora V20");
    info.identify.firmware = "FW2";
    return StorageApi::OK;
  };
  FwController fw;
  fw.updateDeviceList();
  FwDeviceInfo* drive = fw.drives()[0];
  FwPkgInfo package;
  package.URL = QStringLiteral("V20/V20FW2.bin");
  package.DisplayVersion = QStringLiteral("FW2");
  // The package is placed on the drive by hand, so no server is needed: set the package, write a
  // file, then report the download as finished. The last step matters, since a package not marked
  // as downloaded is not installed.
  drive->setPackage(package);
  ASSERT_TRUE(drive->packageFile()->open());
  drive->packageFile()->write("image");
  drive->packageFile()->close();
  drive->onDownloadFinished(true);  // as a whole download leaves it

  StartEvents telemetry(false);
  QSignalSpy done(drive, &FwDeviceInfo::finished);
  ASSERT_TRUE(fw.installPackage());
  // The second attempt must meet a running operation, so the test first waits until the operation
  // has been entered.
  ASSERT_TRUE(waitFor([&] { return updates == 1; }));
  // Cleared after the first installation has started, so that the one entry expected below is the
  // refusal's warning.
  NotificationsController::instance()->history().removeAll();
  EXPECT_FALSE(fw.installPackage());
  NotificationListModel& history = NotificationsController::instance()->history();
  ASSERT_EQ(history.rowCount(), 1);
  EXPECT_EQ(history.at(0)->type(), Notification::Warning_Notification);
  EXPECT_EQ(qobject_cast<NotificationContent*>(history.at(0)->content())->message(),
            QStringLiteral("The Disk 0 is running another task"));
  // One permit is enough because one update should be running; a second one let through by mistake
  // would already show in the counter.
  gate.release();
  ASSERT_TRUE(waitFor([&] { return done.size() == 1; }));
  EXPECT_TRUE(done[0][0].toBool());
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(telemetry.events.empty());
  // Either outcome is accepted: the package has been cleared from the drive, or its file still
  // carries the package's name.
  EXPECT_TRUE(drive->package().URL.isEmpty() ||
              QFileInfo(drive->packageFile()->fileName()).fileName().endsWith("V20FW2.bin"));
  waitFor([] { return DiskManager::instance()->isSlotAvailable(0); });
}

TEST(FwController, PackageFileNamesThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
  dmtest::FakeToolOperations ops;
  std::atomic<int> updates{0};
  ops.firmware = [&](const std::string&, const std::string&, StorageApi::sProgress*) {
    ++updates;
    return StorageApi::OK;
  };
  storeHolds({record(0, "Velmora V20")});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty());
  ServerHost host(server);
  // What counts is the part after the last slash. "V20/..\..\evil.exe" leaves "..\..\evil.exe",
  // which climbs two folders where a backslash separates paths; "V20/" leaves an empty name and
  // "V20/.." the parent folder.
  const QString urls[] = {QStringLiteral("V20/..\\..\\evil.exe"), QStringLiteral("C:x"), QStringLiteral("V20/.."),
                          QStringLiteral("V20/"), QStringLiteral("V20/a\\b.bin")};
  for (const QString& url : urls) {
    SCOPED_TRACE(url.toStdString());
    server.clearRequests();
    // The server answers every path with a good reply, so a failed download cannot be put down to
    // a missing file, and an empty request list proves that nothing was asked for.
    server.setHandler([](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(200, "payload"); });
    FwController fw;
    fw.updateDeviceList();
    FwDeviceInfo* drive = fw.drives()[0];
    FwPkgInfo package;
    package.URL = url;
    package.DisplayVersion = QStringLiteral("FW2");
    drive->setPackage(package);
    QSignalSpy done(drive, &FwDeviceInfo::finished);
    fw.downloadPackage();
    // No event loop runs between the call and this check: the refusal reports finished from within
    // downloadPackage itself.
    ASSERT_EQ(done.size(), 1);
    EXPECT_FALSE(done[0][0].toBool());
    EXPECT_EQ(drive->progressModel()->isRunning(), false);
    EXPECT_FALSE(drive->progressModel()->isSuccess());
    // Even a file that is there is not installed under that name.
    ASSERT_TRUE(drive->packageFile()->open());
    drive->packageFile()->close();
    // The name is kept to show that the refused installation does not rename the file after the
    // URL.
    const QString before = drive->packageFile()->fileName();
    EXPECT_FALSE(fw.installPackage());
    EXPECT_EQ(drive->packageFile()->fileName(), before);
    const QDir temp(QFileInfo(before).absolutePath());
    // Searches the file's folder and its parent for the name from the first URL, which would land
    // there if its ".." parts were followed.
    EXPECT_TRUE(temp.entryList({"*evil*"}).isEmpty());
    EXPECT_TRUE(QDir(temp.absolutePath() + "/..").entryList({"*evil*"}).isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(DiskManager::instance()->isSlotAvailable(0));
  }
  EXPECT_EQ(updates, 0);
}

TEST(FwController, OfflineOrWhileTheDownloaderIsBusyNoCatalogueIsLoaded) {
  storeHolds({record(0, "Velmora V20")});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty());
  ServerHost host(server);
  // A good catalogue is on offer throughout, so an empty package list at the end comes from the
  // controller not loading it.
  server.serve(kFwFolder + "firmware_v2.xml", {200, catalogue({{"Velmora V20", "V20/FW2.bin"}}, "FW2")});
  // 64 KiB in pieces of 4096 bytes makes 16 pieces, which keeps the downloader busy during the
  // checks that follow.
  server.serve(kFwFolder + "V20/FW2.bin", LocalHttpsServer::Reply::slow(QByteArray(64 * 1024, 'f'), 4096, 30));

  FwController fw;
  fw.updateDeviceList();
  // This state is shared by the process, so it is switched back before the download part, which
  // needs a connection.
  platform::setInternetConnected(false);
  EXPECT_FALSE(fw.internetAvailable());
  EXPECT_FALSE(fw.checkForUpdate());
  EXPECT_FALSE(fw.isCatalogueLoading());
  platform::setInternetConnected(true);
  EXPECT_TRUE(fw.internetAvailable());
  // Gives a request that was wrongly started the chance to go out before the request list is
  // checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(server.requests().isEmpty());

  // A package download runs; the catalogue asked for meanwhile ends as a failed download and the
  // package arrives whole.
  FwDeviceInfo* drive = fw.drives()[0];
  FwPkgInfo package;
  package.URL = QStringLiteral("V20/FW2.bin");
  drive->setPackage(package);
  QSignalSpy done(drive, &FwDeviceInfo::finished);
  fw.downloadPackage();
  ASSERT_TRUE(Downloader::instance()->isLoading());
  EXPECT_FALSE(fw.checkForUpdate());  // the downloader is busy: nothing starts
  EXPECT_FALSE(fw.isCatalogueLoading());
  qRegisterMetaType<QList<QString>>();
  QSignalSpy loaded(&fw, &FwController::scanXmlFinished);
  // Called directly, this gets past the busy check in checkForUpdate. The failure is reported at
  // once, with an empty list, before the call returns.
  fw.downloadXml();
  ASSERT_EQ(loaded.size(), 1);
  EXPECT_TRUE(loaded[0][0].value<QList<QString>>().isEmpty());
  EXPECT_FALSE(fw.isCatalogueLoading());
  ASSERT_TRUE(done.wait(30000));
  EXPECT_TRUE(done[0][0].toBool());
  // Still one: the end of the package transfer must not be taken for the end of a catalogue
  // download.
  EXPECT_EQ(loaded.size(), 1);
  EXPECT_EQ(drive->packageFile()->size(), 64 * 1024);
  EXPECT_DOUBLE_EQ(drive->progressModel()->progress(), 1.0);
  EXPECT_TRUE(fw.packageManager().packages().isEmpty());

  // Stopped by the user: a failed download.
  fw.downloadPackage();
  // Stopping reports finished before it returns, so the second entry is there without a wait.
  fw.stopDownloadPackage();
  ASSERT_EQ(done.size(), 2);
  EXPECT_FALSE(done[1][0].toBool());
  EXPECT_FALSE(Downloader::instance()->isLoading());
}

TEST(FwController, PositionsOutsideTheDriveListAreIgnored) {
  storeHolds({record(0, "Velmora V20")});
  FwController fw;
  fw.updateDeviceList();
  EXPECT_TRUE(fw.model().isValid());
  // The list holds one drive, so 0 is its one valid position: 1 is just past the end, and -1 turns
  // into a huge number when it is cast for onProgressChanged.
  for (int position : {1, 7, -1}) {
    fw.setDriveSelection(position);
    EXPECT_FALSE(fw.model().isValid());
    fw.downloadPackage();
    EXPECT_FALSE(fw.installPackage());
    fw.onProgressChanged(0.5, static_cast<qulonglong>(position));
  }
  // With an empty list even position 0 is outside, so the first drive must not be taken for
  // granted.
  storeHolds({});
  fw.updateDeviceList();
  fw.setDriveSelection(0);
  EXPECT_FALSE(fw.model().isValid());
  EXPECT_FALSE(fw.installPackage());
  EXPECT_FALSE(Downloader::instance()->isLoading());
}

TEST(FwDeviceInfo, UsbFlagsFollowTheBusTheInterfaceAndTheMakersUsbModels) {
  // A drive counts as USB by bus 7 or by a maker's USB model such as "KLU", whatever its bus. UASP
  // follows the interface text and not the bus, but a maker's USB model is reported without it, as
  // the third row shows.
  const struct {
    const char* model;
    uint32_t bus;
    const char* spec;
    bool usb, uasp, makerUsb;
  } cases[] = {
      {"Velmora P5 KLU", 17, "SATA 3.2", true, false, true},  // the maker's USB model on another bus
      {"Velmora V20 Max", 7, "UASP", true, true, false},     {"Velmora KLU", 7, "UASP", true, false, true},
      {"Velmora V20 Max", 7, "BOT", true, false, false},     {"Velmora V20 Max", 17, "SATA 3.2", false, false, false},
      {"Velmora klu", 17, "UASP", false, true, false},  // case-sensitive
  };
  std::vector<StorageApi::sDriveInfo> records;
  for (size_t i = 0; i < std::size(cases); ++i)
    records.push_back(record(static_cast<int>(i), cases[i].model, cases[i].bus, cases[i].spec));
  storeHolds(records);
  FwController fw;
  fw.updateDeviceList();
  // The indexes below pair each drive with its table row, which holds because the list keeps the
  // order of the records.
  ASSERT_EQ(fw.drives().size(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    FwDeviceInfo* d = fw.drives()[static_cast<int>(i)];
    EXPECT_EQ(d->isUSB(), cases[i].usb);
    EXPECT_EQ(d->isUASP(), cases[i].uasp);
    EXPECT_EQ(d->isQRZorKLu(), cases[i].makerUsb);
    EXPECT_EQ(d->modelNumber(), QString::fromLatin1(cases[i].model));
  }
}

TEST(FwDeviceInfo, MatchOffersOnlyDifferentVersionsToSupportedDrivesWithAModel) {
  // One drive per outcome: 0 gets the offer, 1 will already run the version, 2 has no model and 3
  // will lose its supported features.
  storeHolds({record(0, "Velmora V20"), record(1, "Velmora V20"), record(2, ""), record(3, "V20")});
  FwController fw;
  fw.updateDeviceList();
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  // The pattern "Velmora V20 Max" is longer than the model "Velmora V20" and is still expected to
  // match drives 0 and 1.
  file.write(catalogue({{"Velmora V20 Max", "V20/FW2.bin"}}, "FW2"));
  file.close();
  QFile reader(file.fileName());
  // Loading from a file fills the package manager without a server, so the later checkForUpdate
  // finds a catalogue and returns true at once.
  fw.packageManager().load(*FwPkgMgr::xmlReader(), reader);
  // Drive 1 already runs the offered version; drive 3 is not a supported drive.
  DataStorage::instance()->drives()[1]->setCurrentFwVersion(QStringLiteral("FW2"));
  DataStorage::instance()->drives()[3]->setSupportedFeatures(0);
  // The list is rebuilt after the stored drives were changed, so that the controller works with
  // their new version and features.
  fw.updateDeviceList();
  EXPECT_FALSE(fw.drives()[3]->isSupported());
  ASSERT_TRUE(fw.packageManager().matchDevices(fw.drives()));
  EXPECT_TRUE(fw.packageManager().matches().contains(0));
  // Matching looks at the model and the support, not at the running version. Drive 1 therefore has
  // a match here and is left out later, when checkForUpdate makes the offers.
  EXPECT_TRUE(fw.packageManager().matches().contains(1));
  EXPECT_FALSE(fw.packageManager().matches().contains(2));
  EXPECT_FALSE(fw.packageManager().matches().contains(3));
  NotificationsController::instance()->history().removeAll();
  ASSERT_TRUE(fw.checkForUpdate());
  EXPECT_EQ(fw.drives()[0]->newVersionFW(), QStringLiteral("FW2"));
  EXPECT_TRUE(fw.drives()[1]->newVersionFW().isEmpty());
  EXPECT_TRUE(fw.drives()[2]->newVersionFW().isEmpty());
  EXPECT_EQ(updatetest::offers(ActionNotification::FirmwareUpdate), 1);
  // A rebuilt list starts again without packages and without offers.
  fw.updateDeviceList();
  EXPECT_TRUE(fw.drives()[0]->newVersionFW().isEmpty());
  EXPECT_EQ(updatetest::offers(ActionNotification::FirmwareUpdate), 0);
}

TEST(UpdateFiles, OnlyPlainFileNamesStayInsideTheirFolder) {
  // An empty name means the URL is refused. Besides separators, colons and "..", the rows refuse a
  // trailing dot, a leading space, a wildcard and a non-ASCII letter, while spaces, brackets and
  // plus signs inside a name are accepted.
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"V20/sub/FW2.bin", "FW2.bin"},
      {"FW2.bin", "FW2.bin"},
      {"Setup (2.1)+x_y-z.exe", "Setup (2.1)+x_y-z.exe"},
      {"a/..\\..\\evil.exe", ""},
      {"C:x", ""},
      {"a/..", ""},
      {"a/.", ""},
      {"a/", ""},
      {"a/b\\c", ""},
      {"a/x..y", ""},
      {"a/fw.bin.", ""},
      {"a/f\xc3\xbc.bin", ""},
      {"a/f*.bin", ""},
      {"a/ fw.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UpdateFiles::plainFileName(QString::fromUtf8(c.url)), QString::fromUtf8(c.name));
  }
  // The folder may end with a slash or not; the result has exactly one between folder and name. A
  // name that is empty or contains a path gives an empty result.
  EXPECT_EQ(UpdateFiles::pathInside("/tmp/x", "a.bin"), QStringLiteral("/tmp/x/a.bin"));
  EXPECT_EQ(UpdateFiles::pathInside("/tmp/x/", "a.bin"), QStringLiteral("/tmp/x/a.bin"));
  EXPECT_TRUE(UpdateFiles::pathInside("/tmp/x", "../a.bin").isEmpty());
  EXPECT_TRUE(UpdateFiles::pathInside("/tmp/x", "b/a.bin").isEmpty());
  EXPECT_TRUE(UpdateFiles::pathInside("/tmp/x", "").isEmpty());
}

// The package "V20/V20FW2.bin" of version FW2 offered to the first drive, which is selected.
FwDeviceInfo* offerV20Package(FwController& fw) {
  FwDeviceInfo* drive = fw.drives()[0];
  FwPkgInfo package;
  package.URL = QStringLiteral("V20/V20FW2.bin");
  package.DisplayVersion = QStringLiteral("FW2");
  drive->setPackage(package);
  // Download and installation act on the selected drive, so the selection has to be made before
  // either is called.
  fw.setDriveSelection(0);
  return drive;
}

TEST(FwController, OnlyAWholeDownloadIsInstalled) {
  dmtest::FakeToolOperations ops;
  storeHolds({record(0, "Velmora V20")});
  std::vector<std::string> flashed;
  ops.firmware = [&](const std::string&, const std::string& file, StorageApi::sProgress*) {
    QFile f(QString::fromStdString(file));
    // The content is read while the operation runs, since that is the file a real tool would see.
    // The marker text keeps an unreadable file apart from an empty one.
    flashed.push_back(f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<unreadable>"));
    return StorageApi::OK;
  };
  ops.scanPath = [](const std::string&, StorageApi::sDriveInfo& info) {
    info = record(0, "Velmora V20");
    return StorageApi::OK;
  };
  const QByteArray image(100000, 'F');
  // Each row is one way a transfer can end: stop says whether the test breaks it off, downloaded
  // whether the package may then be installed. Only the complete 200 reply qualifies.
  const struct {
    const char* name;
    LocalHttpsServer::Reply reply;
    bool stop;
    bool downloaded;
  } cases[] = {
      {"200", {200, image}, false, true},
      {"404", {404, "not here"}, false, false},
      {"302 with its page", {302, "<html>moved</html>"}, false, false},
      {"302 to the image (not followed)", LocalHttpsServer::Reply::redirect(302, (kFwFolder + "whole.bin").toUtf8()),
       false, false},
      {"301 without a body", {301, ""}, false, false},
      {"204", {204, ""}, false, false},
      {"cut with its length", LocalHttpsServer::Reply::cutOff(image, 4096), false, false},
      {"cut without a length", LocalHttpsServer::Reply::cutWithoutLength(image, 4096), false, false},
      {"stalled before the first byte", LocalHttpsServer::Reply::stall(image, 0), false, false},
      {"stopped", LocalHttpsServer::Reply::slow(image, 1000, 20), true, false},
  };
  Downloader* shared = Downloader::instance();
  // The downloader is shared, so its time-out is remembered here and put back after the last case.
  const int inactivity = shared->inactivityTimeout();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpsServer server;
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    ServerHost host(server);
    server.serve(kFwFolder + "V20/V20FW2.bin", c.reply);
    // The redirect's target exists and is whole, so following the redirect would give a successful
    // download and fail that case.
    server.serve(kFwFolder + "whole.bin", {200, image});
    FwController fw;
    fw.updateDeviceList();
    FwDeviceInfo* drive = offerV20Package(fw);
    QSignalSpy done(drive, &FwDeviceInfo::finished);
    QSignalSpy asked(&server, &LocalHttpsServer::requestReceived);
    // The short time-out only once the request has reached the server: on a loaded machine the
    // connection and its handshake alone may outlast it, and turn the sound transfer into a stall.
    shared->setInactivityTimeout(0);
    fw.downloadPackage();
    // A package still on its way is never installed, whatever the transfer comes to.
    flashed.clear();
    EXPECT_FALSE(fw.installPackage());
    // The request may have arrived already, and wait returns only for a new signal, so the
    // recorded ones are checked first.
    ASSERT_TRUE(!asked.isEmpty() || asked.wait(10000));
    // From here on a silent server ends the transfer after half a second, which is how the stalled
    // case comes to its failure.
    shared->setInactivityTimeout(500);
    if (c.stop) {
      // Lets part of the image arrive first. It comes in 100 pieces of 1000 bytes, so the transfer
      // is still far from complete when it is stopped.
      QTest::qWait(100);
      fw.stopDownloadPackage();
    }
    ASSERT_TRUE(waitFor([&] { return done.size() >= 1; }));
    EXPECT_EQ(done[0][0].toBool(), c.downloaded);
    EXPECT_EQ(drive->packageDownloaded(), c.downloaded);
    flashed.clear();
    // The return value has to agree with the download's result: a whole package starts an
    // installation, anything else is turned down.
    EXPECT_EQ(fw.installPackage(), c.downloaded);
    if (c.downloaded) {
      ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
      ASSERT_EQ(flashed.size(), 1u);
      EXPECT_EQ(flashed[0].size(), static_cast<size_t>(image.size()));
    } else {
      // An installation would run outside this thread, so one started by mistake gets a moment to
      // show up before the list is checked.
      QTest::qWait(50);
      EXPECT_TRUE(flashed.empty());
    }
    // The next case uses the same drive, and a slot still taken would make its installation fail
    // for the wrong reason.
    waitFor([] { return DiskManager::instance()->isSlotAvailable(0); });
  }
  shared->setInactivityTimeout(inactivity);
}

TEST(FwController, ARebuiltDriveListKeepsTheDriveWhosePackageIsDownloadingOrInstalling) {
  dmtest::FakeToolOperations ops;
  storeHolds({record(0, "Velmora V20")});
  QSemaphore gate;
  std::vector<std::string> flashed;
  ops.firmware = [&](const std::string&, const std::string& file, StorageApi::sProgress*) {
    gate.acquire();  // the helper opens the package only now
    QFile f(QString::fromStdString(file));
    flashed.push_back(f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<gone>"));
    return StorageApi::OK;
  };
  ops.scanPath = [](const std::string&, StorageApi::sDriveInfo& info) {
    info = record(0, "Velmora V20");
    return StorageApi::OK;
  };
  const QByteArray image(200000, 'F');
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  ServerHost host(server);
  // 200000 bytes in pieces of 10000 make 20 pieces, so the rescan after the short wait below falls
  // in the middle of the download.
  server.serve(kFwFolder + "V20/V20FW2.bin", LocalHttpsServer::Reply::slow(image, 10000, 20));
  FwController fw;
  fw.updateDeviceList();
  FwDeviceInfo* drive = offerV20Package(fw);
  QSignalSpy done(drive, &FwDeviceInfo::finished);
  fw.downloadPackage();
  QTest::qWait(60);
  fw.updateDeviceList();  // a rescan while the package downloads
  ASSERT_EQ(fw.drives().size(), 1);
  // The same object must remain, not merely an equal one: the spy and the running transfer are
  // tied to this pointer.
  EXPECT_EQ(fw.drives()[0], drive);
  ASSERT_TRUE(waitFor([&] { return done.size() == 1; }));
  EXPECT_TRUE(done[0][0].toBool());
  ASSERT_TRUE(fw.installPackage());
  // The operation is still held at the gate and has not opened the package, so dropping the drive
  // object here could take the file away before it is read.
  fw.updateDeviceList();  // and one while it installs
  EXPECT_EQ(fw.drives()[0], drive);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
  EXPECT_TRUE(done[1][0].toBool());  // the outcome reached the drive the window shows
  ASSERT_EQ(flashed.size(), 1u);
  EXPECT_EQ(flashed[0].size(), static_cast<size_t>(image.size()));
  waitFor([] { return DiskManager::instance()->isSlotAvailable(0); });
  // The pointer held in drive may no longer be valid after this call, so nothing uses it from here
  // on.
  fw.updateDeviceList();  // idle again: a new drive object
}

// A controller that goes while its catalogue or a package downloads leaves the shared downloader
// nothing to write into: the transfer fails once, and the next controller loads as usual.
TEST(FwController, AControllerThatGoesDuringATransferEndsIt) {
  storeHolds({record(0, "Velmora V20")});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  ServerHost host(server);
  const QByteArray xml = catalogue({{"Velmora V20", "V20/V20FW2.bin"}}, "FW2");
  for (bool package : {false, true}) {
    SCOPED_TRACE(package ? "package" : "catalogue");
    // Pieces of 8 bytes stretch even this short catalogue, so the controller can be destroyed
    // before it is complete.
    server.serve(kFwFolder + "firmware_v2.xml", LocalHttpsServer::Reply::slow(xml, 8, 50));
    server.serve(kFwFolder + "V20/V20FW2.bin", LocalHttpsServer::Reply::slow(QByteArray(200000, 'F'), 1000, 20));
    Downloader* shared = Downloader::instance();
    // The spies watch the shared downloader, because it outlives the controller and still reports
    // the end of the transfer.
    QSignalSpy ended(shared, &Downloader::finished);
    QSignalSpy progress(shared, &Downloader::progressChanged);
    {
      // The inner block sets the controller's lifetime: it is destroyed at the closing brace, with
      // the transfer still running.
      FwController fw;
      fw.updateDeviceList();
      if (package) {
        offerV20Package(fw);
        fw.downloadPackage();
      } else {
        ASSERT_FALSE(fw.checkForUpdate());
        ASSERT_TRUE(fw.isCatalogueLoading());
      }
      ASSERT_TRUE(shared->isLoading());
      // Waits until data has really arrived, so the controller goes in mid-transfer and not before
      // the connection is made.
      ASSERT_TRUE(progress.wait(15000));
    }
    ASSERT_TRUE(waitFor([&] { return !ended.isEmpty(); }));
    // A second finished signal could follow the first, so the test lingers before it insists on
    // exactly one.
    QTest::qWait(100);
    ASSERT_EQ(ended.size(), 1);
    EXPECT_FALSE(ended[0][0].toBool());
    EXPECT_FALSE(shared->isLoading());
  }
  // The slow catalogue is replaced by an immediate one. A new controller that loads it shows that
  // the broken-off transfers left the shared downloader usable.
  server.serve(kFwFolder + "firmware_v2.xml", {200, xml});
  FwController next;
  next.updateDeviceList();
  loadCatalogue(next);
  EXPECT_EQ(next.packageManager().packages().size(), 1);
}
