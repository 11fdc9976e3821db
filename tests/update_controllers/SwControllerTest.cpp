// The software update end to end: the catalogue and the installer come from the local HTTPS
// server; the installer's signature is checked by the simulated WinVerifyTrust and its elevated
// start is journalled by the simulated shell.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimer>

#include "AppSettings.h"
#include "DataStorage.h"
#include "Downloader.h"
#include "FakeToolOperations.h"
#include "FwController.h"
#include "LocalHttpsServer.h"
#include "NotificationsController.h"
#include "SwController.h"
#include "TestMachine.h"
#include "UpdateTestSupport.h"
#include "platform/Platform.h"
#include "sim/Machine.h"
#include "sim/Signatures.h"
#include "sim/StandIns.h"

using sim::LocalHttpsServer;
using updatetest::ServerHost;
using updatetest::waitFor;

namespace {

// The trailing slash matters, because the catalogue name and the installer URLs are appended to it
// directly.
const QString kSwFolder = QStringLiteral("/software/SSD_Quillstone/");

// Builds a catalogue from pairs of version and URL. Only the URL is escaped, so an "&" in it
// arrives as "&amp;"; the version is inserted as it stands and must hold no characters special to
// XML. The two-argument arg() fills both places in one pass, so a "%1" inside a version would not
// be replaced by the URL.
QByteArray versions(const std::vector<std::pair<QString, QString>>& versionAndUrl) {
  QByteArray xml = "<Software>\n";
  for (const auto& [version, url] : versionAndUrl)
    xml += QStringLiteral("  <CurrentVersion Version=\"%1\" URL=\"%2\" Extra=\"x\"/>\n")
               .arg(version, url.toHtmlEscaped())
               .toUtf8();
  return xml + "</Software>\n";
}

// Reads back what the simulated shell journalled. The journal grows through a test and is cleared
// only in SetUp, so the runs returned are those since the test began.
std::vector<sim::StandInRun> shellStarts() {
  return sim::StandInJournal::runs(platform::machine()->stateDir(), "shellexecute");
}

// Runs installPackage inside the application's event loop: true when the controller asked the
// program to quit. (The application's own loop, because a quit also ends every later nested loop
// of the thread until the application loop runs again.)
bool installQuits(SwController& sw) {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  // The fallback for a refused install: if nothing quits the loop within 300 ms, exit code 1 makes
  // the function return false. Each refusal therefore costs the full 300 ms, during which other
  // pending work, such as a running download, moves on.
  guard.start(300);
  // Posted rather than called directly, since a quit requested before exec() has started would
  // have no loop to end.
  QTimer::singleShot(0, &sw, [&sw] { sw.installPackage(); });
  return QCoreApplication::exec() == 0;
}

class SwControllerTest : public ::testing::Test {
 protected:
  // The notifications, the journal and the installer folder all outlive a single test, so they are
  // emptied here; otherwise counts and files from an earlier test would leak in. The application
  // settings are not reset, so a test that depends on one sets it itself.
  void SetUp() override {
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    NotificationsController::instance()->history().removeAll();
    sim::StandInJournal::clear(platform::machine()->stateDir());
    QDir(SwController::installerFolder()).removeRecursively();
  }

  // One catalogue check; true when checkSwUpdateFinished came once.
  bool check(SwController& sw) {
    // The spy is set up before the call because the signal can come while checkForUpdate is still
    // running, as it does when the downloader is busy.
    QSignalSpy done(&sw, &SwController::checkSwUpdateFinished);
    sw.checkForUpdate();
    // wait() only reports a further signal, so it must be skipped when the signal is already
    // there.
    if (done.isEmpty() && !done.wait(30000)) return false;
    // Gives a wrongly repeated signal that is still queued the chance to arrive before the count
    // is taken.
    QCoreApplication::processEvents();
    return done.size() == 1;
  }

  // Returns whether finished came exactly once, which says nothing of the outcome: that is the
  // signal's first argument, passed out through success. On a timeout success is left untouched.
  bool download(SwController& sw, bool* success) {
    QSignalSpy done(sw.info(), &SwInfo::finished);
    sw.downloadPackage();
    if (done.isEmpty() && !done.wait(30000)) return false;
    *success = done[0][0].toBool();
    return done.size() == 1;
  }

  // Must stay above host, which is built from it: members are constructed in this order and
  // destroyed in reverse.
  LocalHttpsServer server;
  ServerHost host{server};
};

}  // namespace

TEST_F(SwControllerTest, ANewerVersionIsOfferedOnceDownloadedIntoItsFolderAndStartedElevatedWithUpdate) {
  const QByteArray installer = QByteArray::fromStdString(sim::signedBytes("setup program", "Velmora"));
  // Both the "-rc1" suffix and the "Setup/" folder are there to be dropped: the version is shown
  // as 2.0.140 and the file is stored as plain Qsten2Setup.exe.
  server.serve(kSwFolder + "version_v2.xml", {200, versions({{"2.0.140-rc1", "Setup/Qsten2Setup.exe"}})});
  server.serve(kSwFolder + "Setup/Qsten2Setup.exe", {200, installer});

  SwController sw;
  EXPECT_TRUE(sw.info()->isUpToDate());
  // A marker that no formatted date can equal, so any change to the setting shows.
  AppSettings::instance()->setSwVersionLastCheck(QStringLiteral("long ago"));
  ASSERT_TRUE(check(sw));
  EXPECT_EQ(AppSettings::instance()->swVersionLastCheck(),
            QLocale().toString(QDate::currentDate(), QLocale::LongFormat));
  EXPECT_FALSE(sw.info()->isUpToDate());
  EXPECT_EQ(sw.info()->newVersion(), QStringLiteral("2.0.140"));
  EXPECT_EQ(updatetest::offers(ActionNotification::SoftwareUpdate), 1);
  // Offered once a run: a second check finds it again without a new notification.
  QSignalSpy pushed(NotificationsController::instance(), &NotificationsController::notificationListModelChanged);
  ASSERT_TRUE(check(sw));
  EXPECT_EQ(pushed.size(), 0);
  EXPECT_FALSE(sw.info()->isUpToDate());

  bool ok = false;
  ASSERT_TRUE(download(sw, &ok));
  ASSERT_TRUE(ok);
  const QString path = SwController::installerFolder() + "Qsten2Setup.exe";
  EXPECT_EQ(sw.installerPath(), path);
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), installer);
  // Closed before the second download, which writes to the same path; on Windows an open handle
  // can keep a file from being replaced.
  file.close();
  EXPECT_TRUE(sw.info()->progress()->isSuccess());
  // A second download goes to the same file.
  ASSERT_TRUE(download(sw, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(sw.installerPath(), path);

  EXPECT_TRUE(installQuits(sw));
  const auto starts = shellStarts();
  ASSERT_EQ(starts.size(), 1u);
  // The verb "runas" is what asks Windows for elevation. The path is compared with native
  // separators, the form in which it reaches the shell.
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"runas", QDir::toNativeSeparators(path).toStdString(), "--update"}));
}

TEST_F(SwControllerTest, AnInstallerThatIsUnsignedTamperedOrSignedBySomeoneElseIsNotStarted) {
  // The byte is changed after signing, so the signature is present but no longer matches the
  // content.
  std::string tampered = sim::signedBytes("setup program", "Velmora");
  tampered[3] = 'X';
  // Each case fails for a different reason. "Velmora Ltd" begins with the accepted name, so it
  // would pass if the signer were compared by prefix instead of as a whole.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unsigned", "setup program"},
      {"tampered", tampered},
      {"foreign signer", sim::signedBytes("setup program", "Mallory Software")},
      {"signer name with a suffix", sim::signedBytes("setup program", "Velmora Ltd")},
  };
  // One check is enough for all the cases, since only the bytes behind the same installer URL
  // change.
  server.serve(kSwFolder + "version_v2.xml", {200, versions({{"9.0", "Qsten2Setup.exe"}})});
  SwController sw;
  ASSERT_TRUE(check(sw));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(kSwFolder + "Qsten2Setup.exe", {200, QByteArray::fromStdString(c.bytes)});
    bool ok = false;
    ASSERT_TRUE(download(sw, &ok));
    // A bad signature does not fail the download; it is judged only in installPackage.
    ASSERT_TRUE(ok);
    // Removes the offer made by the check and the alert of the previous case, so the single row
    // expected below is this refusal's alert.
    NotificationsController::instance()->history().removeAll();
    EXPECT_FALSE(installQuits(sw));
    EXPECT_TRUE(shellStarts().empty());
    NotificationListModel& history = NotificationsController::instance()->history();
    ASSERT_EQ(history.rowCount(), 1);
    EXPECT_EQ(history.at(0)->type(), Notification::Alert_Notification);
  }
  // The signer the settings name is the one accepted.
  server.serve(kSwFolder + "Qsten2Setup.exe",
               {200, QByteArray::fromStdString(sim::signedBytes("setup program", "Mallory Software"))});
  bool ok = false;
  ASSERT_TRUE(download(sw, &ok));
  ASSERT_TRUE(ok);
  // Set after the download, which shows that the signer is read when installing. The same
  // signature was refused in the "foreign signer" case above.
  AppSettings::instance()->setInstallerSigner(QStringLiteral("Mallory Software"));
  EXPECT_TRUE(installQuits(sw));
  EXPECT_EQ(shellStarts().size(), 1u);
  // The settings object is shared by the whole process, so the name is put back for later tests.
  AppSettings::instance()->setInstallerSigner(QStringLiteral("Velmora"));
}

TEST_F(SwControllerTest, InstallerNamesThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
  // What follows the last "/" is respectively "..\..\evil.exe", which Windows reads as two folders
  // up; "C:x", a path relative to a drive; and "..", the parent folder itself.
  for (const QString& url : {QStringLiteral("Setup/..\\..\\evil.exe"), QStringLiteral("C:x"), QStringLiteral("a/..")}) {
    SCOPED_TRACE(url.toStdString());
    server.clearRequests();
    server.serve(kSwFolder + "version_v2.xml", {200, versions({{"9.0", url}})});
    server.setHandler({});
    SwController sw;
    ASSERT_TRUE(check(sw));
    // Drops the catalogue request, so that any request seen below belongs to the download.
    server.clearRequests();
    // Answers every path with success, so a refusal cannot be mistaken for a missing file on the
    // server.
    server.setHandler([](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(200, "payload"); });
    // Starts as true, so the false expected below must have come from the signal.
    bool ok = true;
    ASSERT_TRUE(download(sw, &ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(sw.installerPath().isEmpty());
    const QDir parent(SwController::installerFolder() + "..");
    EXPECT_FALSE(parent.exists("evil.exe"));
    // Two levels up is where "..\..\evil.exe" would land; the check before it covers one level.
    EXPECT_FALSE(QDir(SwController::installerFolder() + "../..").exists("evil.exe"));
    EXPECT_FALSE(installQuits(sw));
    EXPECT_TRUE(shellStarts().empty());
    server.setHandler({});
  }
}

// The date of the last check moves only when a check the user asked for answers with a catalogue
// that lists a version; any other end is a failed check, which keeps the date.
TEST_F(SwControllerTest, OnlyACheckThatAnsweredMovesTheLastCheckedDate) {
  // Being answered depends on a version being listed, not on a 200 status: an empty catalogue and
  // an HTML page both arrive with 200 and still count as failed.
  const struct {
    const char* name;
    LocalHttpsServer::Reply catalogue;
    bool answered;
  } cases[] = {
      {"a version listed", {200, versions({{"0.1", "Old.exe"}})}, true},
      {"not found", {404, "gone"}, false},
      {"server error", {500, "down"}, false},
      {"nothing listed", {200, "<Software>\n</Software>\n"}, false},
      {"not a catalogue", {200, "<html>maintenance</html>"}, false},
      {"cut off", LocalHttpsServer::Reply::cutOff(versions({{"0.1", "Old.exe"}}), 10), false},
  };
  const QString today = QLocale().toString(QDate::currentDate(), QLocale::LongFormat);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(kSwFolder + "version_v2.xml", c.catalogue);
    AppSettings::instance()->setSwVersionLastCheck(QStringLiteral("long ago"));
    SwController sw;
    // The finished signal comes for failed checks too, so checkFailed is what tells the two ends
    // apart.
    ASSERT_TRUE(check(sw));
    EXPECT_EQ(AppSettings::instance()->swVersionLastCheck(), c.answered ? today : QStringLiteral("long ago"));
    EXPECT_EQ(sw.checkFailed(), !c.answered);
    // A check the program makes at start stamps nothing.
    if (c.answered) {
      // The check just made has replaced the marker with today's date, so it is set again before
      // downloadXml, the route that must leave it alone.
      AppSettings::instance()->setSwVersionLastCheck(QStringLiteral("long ago"));
      QSignalSpy done(&sw, &SwController::checkSwUpdateFinished);
      sw.downloadXml();
      ASSERT_TRUE(!done.isEmpty() || done.wait(30000));
      EXPECT_EQ(AppSettings::instance()->swVersionLastCheck(), QStringLiteral("long ago"));
    }
  }
}

// A check after one that answered is judged by its own catalogue, not by what the first listed.
TEST_F(SwControllerTest, AFailedCheckAfterOneThatAnsweredIsAFailedCheck) {
  server.serve(kSwFolder + "version_v2.xml", {200, versions({{"0.1", "Old.exe"}})});
  // The same controller makes both checks, so a result kept from the first would show in the
  // second.
  SwController sw;
  ASSERT_TRUE(check(sw));
  ASSERT_FALSE(sw.checkFailed());
  server.serve(kSwFolder + "version_v2.xml", {200, "<html>maintenance</html>"});
  AppSettings::instance()->setSwVersionLastCheck(QStringLiteral("long ago"));
  ASSERT_TRUE(check(sw));
  EXPECT_TRUE(sw.checkFailed());
  EXPECT_EQ(AppSettings::instance()->swVersionLastCheck(), QStringLiteral("long ago"));
}

TEST_F(SwControllerTest, ASoftwareCheckWhileAFirmwarePackageDownloadsEndsBothFlowsCleanly) {
  server.serve(kSwFolder + "version_v2.xml", {200, versions({{"9.0", "Qsten2Setup.exe"}})});
  server.serve("/software/SSD_Quillstone/FW_Update/V20/FW2.bin",
               LocalHttpsServer::Reply::slow(QByteArray(64 * 1024, 'f'), 4096, 30));
  // The storage is shared by the process; emptying it makes the fake drive the one found at index
  // 0.
  DataStorage::instance()->clearDrives();
  DataStorage::instance()->updateFromScan(dmtest::fakeRecord(0, "S0", "Velmora V20"));
  FwController fw;
  fw.updateDeviceList();
  FwDeviceInfo& drive = *fw.drives()[0];
  FwPkgInfo package;
  package.URL = QStringLiteral("V20/FW2.bin");
  drive.setPackage(package);
  QSignalSpy fwDone(&drive, &FwDeviceInfo::finished);
  fw.downloadPackage();
  // Both controllers go through this one downloader, and the software check below must find it
  // occupied.
  ASSERT_TRUE(Downloader::instance()->isLoading());

  SwController sw;
  QSignalSpy swDone(&sw, &SwController::checkSwUpdateFinished);
  sw.checkForUpdate();
  // Read without waiting: the refused check reports its end before checkForUpdate returns, and the
  // firmware download carries on.
  EXPECT_EQ(swDone.size(), 1);
  EXPECT_TRUE(sw.info()->isUpToDate());
  ASSERT_TRUE(fwDone.wait(30000));
  EXPECT_TRUE(fwDone[0][0].toBool());
  EXPECT_EQ(drive.packageFile()->size(), 64 * 1024);
  // Lets late signals arrive, so the counts below show that neither flow ended twice.
  QCoreApplication::processEvents();
  EXPECT_EQ(swDone.size(), 1);
  EXPECT_EQ(fwDone.size(), 1);
  // The next check runs normally; its offer is not notified, because the failed check cleared it.
  ASSERT_TRUE(check(sw));
  EXPECT_FALSE(sw.info()->isUpToDate());
  EXPECT_EQ(updatetest::offers(ActionNotification::SoftwareUpdate), 0);
}

// The installer is started only once it is wholly here: not while it downloads, and not after a
// download that was stopped, even where a whole one lay before.
TEST_F(SwControllerTest, AnInstallerStillDownloadingOrStoppedIsNotStarted) {
  const QByteArray installer = QByteArray::fromStdString(sim::signedBytes(std::string(64 * 1024, 's'), "Velmora"));
  server.serve(kSwFolder + "version_v2.xml", {200, versions({{"9.0", "Qsten2Setup.exe"}})});
  server.serve(kSwFolder + "Qsten2Setup.exe", LocalHttpsServer::Reply::slow(installer, 4096, 40));
  SwController sw;
  ASSERT_TRUE(check(sw));
  // One spy covers both downloads: entry 0 is the complete one, entry 1 the stopped one.
  QSignalSpy done(sw.info(), &SwInfo::finished);
  sw.downloadPackage();
  ASSERT_TRUE(Downloader::instance()->isLoading());
  // The loop inside runs for up to 300 ms and the download advances meanwhile, so the slow reply
  // has to last longer than that.
  EXPECT_FALSE(installQuits(sw));
  EXPECT_TRUE(shellStarts().empty());
  ASSERT_TRUE(waitFor([&] { return !done.isEmpty(); }));
  ASSERT_TRUE(done[0][0].toBool());

  sw.downloadPackage();  // again, and stopped halfway
  QSignalSpy progress(Downloader::instance(), &Downloader::progressChanged);
  // Waiting for progress makes sure the second download is really under way before it is stopped.
  ASSERT_TRUE(progress.wait(15000));
  EXPECT_FALSE(installQuits(sw));
  sw.info()->stop();  // the dialog's Cancel
  // A stop also ends in finished, with false as its argument.
  ASSERT_TRUE(waitFor([&] { return done.size() == 2; }));
  EXPECT_FALSE(done[1][0].toBool());
  EXPECT_FALSE(installQuits(sw));
  EXPECT_TRUE(shellStarts().empty());
}

TEST(SwPkgMgr, ANewCatalogueReplacesTheVersionsOfTheOldOne) {
  SwPkgMgr mgr;
  const auto load = [&mgr](const char* version) {
    QTemporaryFile file;
    if (!file.open()) return false;
    file.write(QByteArray("<Software><CurrentVersion Version=\"") + version + "\" URL=\"s.exe\"/></Software>");
    // Closing flushes the buffered text before the second handle reads it. The file stays on disk
    // until the QTemporaryFile is destroyed at the end of the lambda.
    file.close();
    QFile reader(file.fileName());
    return mgr.load(*FwPkgMgr::xmlReader(), reader);
  };
  ASSERT_TRUE(load("2.5"));
  ASSERT_TRUE(mgr.newestPackage(QVersionNumber(2, 1)));
  ASSERT_NE(mgr.package(), nullptr);
  ASSERT_TRUE(load("2.0"));
  EXPECT_EQ(mgr.packages().size(), 1);
  // Loading alone drops the selection made from the old list, before newestPackage is asked again.
  // Then 2.0 is not above 2.1, so nothing is selected.
  EXPECT_EQ(mgr.package(), nullptr);
  EXPECT_FALSE(mgr.newestPackage(QVersionNumber(2, 1)));
}

// Versions are compared number by number: 2.0.99 is below 2.0.131 although "99" sorts after "131"
// as text, while 2.1.0 counts as newer than 2.1 because it has one more segment. "2.1-beta" is
// read as 2.1 and so is not newer.
TEST(SwPkgMgr, TheLastListedVersionNewerThanTheProgramsIsSelected) {
  const struct {
    const char* own;
    std::vector<const char*> listed;
    const char* selected;  // empty: none
  } cases[] = {
      {"2.1", {"2.1"}, ""},
      {"2.1", {"2.1-beta"}, ""},
      {"2.1", {"2.1.0"}, "2.1.0"},
      {"2.1", {"2.2", "2.0"}, "2.2"},
      {"2.1", {"2.2", "2.3", "1.0"}, "2.3"},
      {"2.0.131", {"2.0.99", "2.0.131.1"}, "2.0.131.1"},
      {"2.0.131", {"x", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    SwPkgMgr mgr;
    QByteArray xml = "<Software>";
    for (const char* v : c.listed) xml += QByteArray("<CurrentVersion Version=\"") + v + "\" URL=\"s.exe\"/>";
    xml += "</Software>";
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(xml);
    file.close();
    QFile reader(file.fileName());
    mgr.load(*FwPkgMgr::xmlReader(), reader);
    // Entries whose version cannot be read, such as "x", are still kept in the list; they are just
    // not selected.
    ASSERT_EQ(mgr.packages().size(), static_cast<int>(c.listed.size()));
    EXPECT_EQ(mgr.newestPackage(QVersionNumber::fromString(QString::fromLatin1(c.own))), *c.selected != 0);
    EXPECT_EQ(mgr.package() ? mgr.package()->Version : QString(), QString::fromLatin1(c.selected));
  }
  SwInfo info;
  SwPkgInfo offered;
  // All four numbers are kept and only the text after them is cut off.
  offered.Version = QStringLiteral("2.2.0.7-rc1");
  info.setPackage(&offered);
  EXPECT_EQ(info.newVersion(), QStringLiteral("2.2.0.7"));
  EXPECT_FALSE(info.isUpToDate());
}
