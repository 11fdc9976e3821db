// The shared downloader against a local HTTPS server: success with progress, every way a transfer
// can fail (each with exactly one finished(false) and no partial file left where a complete one
// is expected), cancelling, and a running transfer that cannot be redirected.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <atomic>
#include <functional>

#include "AppSettings.h"
#include "Downloader.h"
#include "LocalHttpsServer.h"
#include "XmlSettingsFormat.h"

using sim::LocalHttpsServer;

namespace {

QByteArray randomBytes(int size) {
  QByteArray b(size, Qt::Uninitialized);
  QRandomGenerator gen(size);
  for (char& c : b) c = static_cast<char>(gen.bounded(256));
  return b;
}

QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Counts Qt's complaint about a reply that reports its error a second time, which is what a reply
// ended (aborted or closed) after its error report does: the complaint would show at every start
// of the program whose update check fails.
class ReportedTwice {
 public:
  ReportedTwice() {
    count_ = 0;
    previous_ = qInstallMessageHandler(&ReportedTwice::handle);
  }
  ~ReportedTwice() { qInstallMessageHandler(previous_); }
  ReportedTwice(const ReportedTwice&) = delete;
  ReportedTwice& operator=(const ReportedTwice&) = delete;

  // The complaints since the last take.
  int take() { return count_.exchange(0); }

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("must only be called once"))) ++count_;
    if (previous_) previous_(type, context, text);
  }
  static inline std::atomic<int> count_{0};
  static inline QtMessageHandler previous_ = nullptr;
};

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    ASSERT_TRUE(dir.isValid());
  }

  // Waits for the first finished and then a little longer, so that a second one would show.
  void waitForEnd(QSignalSpy& spy) { waitForEnd(spy, downloader); }
  static void waitForEnd(QSignalSpy& spy, Downloader& which) {
    if (spy.isEmpty()) spy.wait(15000);
    QSignalSpy later(&which, &Downloader::finished);
    later.wait(300);
  }

  LocalHttpsServer server;
  Downloader downloader;
  QTemporaryDir dir;
};

TEST_F(DownloaderTest, DeliversTheBodyWithRisingProgressAndOneSuccess) {
  const QByteArray body = randomBytes(300 * 1024);
  server.serve("/pkg.bin", LocalHttpsServer::Reply::slow(body, 20 * 1024, 25));
  QTemporaryFile target(dir.path() + "/pkgXXXXXX");
  QSignalSpy done(&downloader, &Downloader::finished);
  QSignalSpy progress(&downloader, &Downloader::progressChanged);

  ASSERT_TRUE(downloader.setTarget(&target, server.url("/pkg.bin")));
  ASSERT_TRUE(downloader.start());
  EXPECT_TRUE(downloader.isLoading());
  waitForEnd(done);

  ASSERT_EQ(done.size(), 1);
  EXPECT_TRUE(done[0][0].toBool());
  EXPECT_FALSE(downloader.isLoading());
  EXPECT_FALSE(target.isOpen());
  EXPECT_EQ(contents(target.fileName()), body);
  ASSERT_GE(progress.size(), 2);
  double last = 0.0;
  for (const auto& args : progress) {
    const double share = args[0].toDouble();
    EXPECT_GE(share, last);
    EXPECT_LE(share, 1.0);
    last = share;
  }
  EXPECT_DOUBLE_EQ(last, 1.0);
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(DownloaderTest, ReplacesTheWholeOldContentOfAReusedTarget) {
  const QByteArray body = "short new body";
  server.serve("/a.xml", {200, body});
  const QString named = dir.path() + "/catalogue.xml";
  QFile given(dir.path() + "/given.bin");
  for (const QString& path : {named, given.fileName()}) {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(4096, 'x'));
  }

  for (bool byName : {true, false}) {
    SCOPED_TRACE(byName ? "file name" : "file object");
    QSignalSpy done(&downloader, &Downloader::finished);
    ASSERT_TRUE(byName ? downloader.setTarget(named, server.url("/a.xml"))
                       : downloader.setTarget(&given, server.url("/a.xml")));
    ASSERT_TRUE(downloader.start());
    waitForEnd(done);
    ASSERT_EQ(done.size(), 1);
    EXPECT_TRUE(done[0][0].toBool());
    EXPECT_EQ(contents(byName ? named : given.fileName()), body);
  }
}

// Each failure ends with exactly one finished(false). A file named as the target is not created
// (the old one stays untouched); a file object given as the target is left empty.
TEST_F(DownloaderTest, EveryFailureEndsOnceWithoutAPartialFile) {
  const QByteArray body = randomBytes(200 * 1024);
  LocalHttpsServer stranger(LocalHttpsServer::Trust::Untrusted);
  ASSERT_TRUE(stranger.error().isEmpty());
  stranger.serve("/pkg.bin", {200, body});
  server.serve("/cut.bin", LocalHttpsServer::Reply::cutOff(body, 64 * 1024));
  server.serve("/stall.bin", LocalHttpsServer::Reply::stall(body, 64 * 1024));
  server.serve("/gone.bin", {503, "try later"});
  // Answers that are no file, though the connection ends well: only a 200 carries one.
  server.serve("/moved.bin", {302, "<html><body>The file has moved</body></html>"});
  server.serve("/permanent.bin", {301, ""});
  server.serve("/empty.bin", {204, ""});
  server.serve("/redirect.bin", LocalHttpsServer::Reply::redirect(302, "/pkg.bin"));
  server.serve("/temporary.bin", LocalHttpsServer::Reply::redirect(307, "/pkg.bin"));
  server.serve("/pkg.bin", {200, body});
  // Without a length a cut body looks finished: only a length (or chunks) can tell.
  server.serve("/cutunsized.bin", LocalHttpsServer::Reply::cutWithoutLength(body, 4 * 1024));
  LocalHttpsServer::Reply whole(200, body);
  whole.sendLength = false;
  server.serve("/unsized.bin", whole);
  server.serve("/silent.bin", LocalHttpsServer::Reply::stall(body, 0));
  downloader.setInactivityTimeout(400);

  struct Case {
    const char* name;
    QUrl url;
  };
  const Case cases[] = {
      {"not found", server.url("/missing.bin")},
      {"server error", server.url("/gone.bin")},
      {"untrusted certificate", stranger.url("/pkg.bin")},
      {"cut-off body", server.url("/cut.bin")},
      {"stalled body", server.url("/stall.bin")},
      {"302 with its page", server.url("/moved.bin")},
      {"301 without a body", server.url("/permanent.bin")},
      {"204", server.url("/empty.bin")},
      {"302 to the file (redirects are not followed)", server.url("/redirect.bin")},
      {"307 to the file", server.url("/temporary.bin")},
      {"cut-off body without a length", server.url("/cutunsized.bin")},
      {"whole body without a length", server.url("/unsized.bin")},
      {"stalled before the first byte", server.url("/silent.bin")},
  };
  ReportedTwice reportedTwice;
  int n = 0;
  for (const Case& c : cases) {
    for (bool byName : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (byName ? ", file name" : ", file object"));
      const QString path = dir.path() + QStringLiteral("/target%1.bin").arg(n++);
      QFile given(path);
      QSignalSpy done(&downloader, &Downloader::finished);
      ASSERT_TRUE(byName ? downloader.setTarget(path, c.url) : downloader.setTarget(&given, c.url));
      ASSERT_TRUE(downloader.start());
      waitForEnd(done);
      ASSERT_EQ(done.size(), 1);
      EXPECT_FALSE(done[0][0].toBool());
      EXPECT_FALSE(downloader.isLoading());
      if (byName)
        EXPECT_FALSE(QFile::exists(path));
      else
        EXPECT_EQ(QFileInfo(path).size(), 0);
      EXPECT_EQ(reportedTwice.take(), 0);
    }
  }
}

// A cancel that crosses a failure: the caller stops the transfer while the reply is reporting its
// error, before the reply has finished. The transfer ends once, as a failure, without a partial
// file, and the reply is not made to report a second time.
TEST_F(DownloaderTest, AStopWhileTheReplyReportsItsErrorEndsTheTransferOnce) {
  server.serve("/gone.bin", {503, "try later"});
  server.serve("/cut.bin", LocalHttpsServer::Reply::cutOff(randomBytes(200 * 1024), 64 * 1024));
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"not found", "/missing.bin"},
      {"server error", "/gone.bin"},
      {"cut-off body", "/cut.bin"},
  };
  ReportedTwice reportedTwice;
  int n = 0;
  for (const Case& c : cases) {
    for (bool byName : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (byName ? ", file name" : ", file object"));
      // A downloader of its own per case, so that its one reply is the one of this case.
      Downloader own;
      const QString path = dir.path() + QStringLiteral("/crossed%1.bin").arg(n++);
      QFile given(path);
      QSignalSpy done(&own, &Downloader::finished);
      ASSERT_TRUE(byName ? own.setTarget(path, server.url(c.path)) : own.setTarget(&given, server.url(c.path)));
      ASSERT_TRUE(own.start());
      const QList<QNetworkReply*> replies = own.findChildren<QNetworkReply*>();
      ASSERT_EQ(replies.size(), 1);
      int stopsWhileReporting = 0;
      QObject::connect(replies[0], &QNetworkReply::errorOccurred, &own, [&] {
        ++stopsWhileReporting;
        own.stop();
      });
      waitForEnd(done, own);
      EXPECT_EQ(stopsWhileReporting, 1);
      ASSERT_EQ(done.size(), 1);
      EXPECT_FALSE(done[0][0].toBool());
      EXPECT_FALSE(own.isLoading());
      if (byName)
        EXPECT_FALSE(QFile::exists(path));
      else
        EXPECT_EQ(QFileInfo(path).size(), 0);
      EXPECT_EQ(reportedTwice.take(), 0);
    }
  }
}

TEST_F(DownloaderTest, AFailedDownloadByNameKeepsTheEarlierFile) {
  const QString path = dir.path() + "/firmware_v2.xml";
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("earlier catalogue");
  }
  server.serve("/cut.bin", LocalHttpsServer::Reply::cutOff(randomBytes(100000), 5000));
  QSignalSpy done(&downloader, &Downloader::finished);
  ASSERT_TRUE(downloader.setTarget(path, server.url("/cut.bin")));
  ASSERT_TRUE(downloader.start());
  waitForEnd(done);
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done[0][0].toBool());
  EXPECT_EQ(contents(path), "earlier catalogue");
}

TEST_F(DownloaderTest, ATargetThatCannotBeWrittenFailsOnce) {
  server.serve("/pkg.bin", {200, randomBytes(100000)});
  LocalHttpsServer::Reply unsized(200, randomBytes(100000));
  unsized.sendLength = false;  // only the failed write can tell
  server.serve("/unsized.bin", unsized);
  // A folder that is a file: nothing can be created below it, not even by root.
  const QString blocker = dir.path() + "/blocker";
  {
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  }

  struct Case {
    const char* name;
    std::function<bool()> setTarget;
  };
  QFile full("/dev/full");  // every write fails with "no space left on device"
  QFile unopenable(blocker + "/pkg.bin");
  const Case cases[] = {
      {"full disk", [&] { return downloader.setTarget(&full, server.url("/pkg.bin")); }},
      {"full disk, size unknown", [&] { return downloader.setTarget(&full, server.url("/unsized.bin")); }},
      {"unwritable folder by name", [&] { return downloader.setTarget(blocker + "/pkg.bin", server.url("/pkg.bin")); }},
      {"unwritable folder by object", [&] { return downloader.setTarget(&unopenable, server.url("/pkg.bin")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).rfind("full disk", 0) == 0 && !QFile::exists("/dev/full")) continue;
    QSignalSpy done(&downloader, &Downloader::finished);
    ASSERT_TRUE(c.setTarget());
    EXPECT_TRUE(downloader.start());
    waitForEnd(done);
    ASSERT_EQ(done.size(), 1);
    EXPECT_FALSE(done[0][0].toBool());
    EXPECT_FALSE(downloader.isLoading());
  }
  EXPECT_FALSE(QFile::exists(blocker + "/pkg.bin"));
}

TEST_F(DownloaderTest, StopEndsARunningTransferAsAFailureAndAlsoWhenIdle) {
  server.serve("/slow.bin", LocalHttpsServer::Reply::slow(randomBytes(200000), 1000, 20));
  QTemporaryFile target(dir.path() + "/pkgXXXXXX");
  QSignalSpy done(&downloader, &Downloader::finished);
  ASSERT_TRUE(downloader.setTarget(&target, server.url("/slow.bin")));
  ASSERT_TRUE(downloader.start());
  QSignalSpy progress(&downloader, &Downloader::progressChanged);
  ASSERT_TRUE(progress.wait(10000));
  downloader.stop();
  EXPECT_FALSE(downloader.isLoading());
  waitForEnd(done);
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done[0][0].toBool());
  EXPECT_EQ(QFileInfo(target.fileName()).size(), 0);

  downloader.stop();
  ASSERT_EQ(done.size(), 2);
  EXPECT_FALSE(done[1][0].toBool());
}

// A transfer the downloader ends does not go on in the background: its connection is closed,
// though the server would keep it open.
TEST_F(DownloaderTest, AnEndedTransferClosesItsConnection) {
  server.serve("/stall.bin", LocalHttpsServer::Reply::stall(randomBytes(200000), 64 * 1024));
  for (bool byCaller : {true, false}) {
    SCOPED_TRACE(byCaller ? "stopped by the caller" : "stalled past the inactivity time-out");
    // No time-out until the request has reached the server: on a loaded machine the connection
    // and its handshake alone may take longer than the short one.
    downloader.setInactivityTimeout(0);
    QTemporaryFile target(dir.path() + "/pkgXXXXXX");
    QSignalSpy done(&downloader, &Downloader::finished);
    QSignalSpy closed(&server, &LocalHttpsServer::connectionClosed);
    QSignalSpy asked(&server, &LocalHttpsServer::requestReceived);
    ASSERT_TRUE(downloader.setTarget(&target, server.url("/stall.bin")));
    ASSERT_TRUE(downloader.start());
    ASSERT_TRUE(asked.wait(10000));
    ASSERT_EQ(server.openConnections(), 1);
    if (byCaller)
      downloader.stop();
    else
      downloader.setInactivityTimeout(400);
    waitForEnd(done);
    ASSERT_EQ(done.size(), 1);
    EXPECT_FALSE(done[0][0].toBool());
    if (closed.isEmpty()) closed.wait(10000);
    EXPECT_EQ(server.openConnections(), 0);
  }
}

TEST_F(DownloaderTest, ARunningTransferCannotBeRedirectedOrRestarted) {
  const QByteArray body = randomBytes(120000);
  server.serve("/slow.bin", LocalHttpsServer::Reply::slow(body, 8000, 10));
  server.serve("/other.bin", {200, "other"});
  QTemporaryFile first(dir.path() + "/firstXXXXXX");
  QTemporaryFile second(dir.path() + "/secondXXXXXX");
  ASSERT_TRUE(second.open());
  second.close();
  QSignalSpy done(&downloader, &Downloader::finished);
  ASSERT_TRUE(downloader.setTarget(&first, server.url("/slow.bin")));
  ASSERT_TRUE(downloader.start());
  QSignalSpy progress(&downloader, &Downloader::progressChanged);
  ASSERT_TRUE(progress.wait(10000));

  EXPECT_FALSE(downloader.setTarget(&second, server.url("/other.bin")));
  EXPECT_FALSE(downloader.setTarget(second.fileName(), server.url("/other.bin")));
  EXPECT_FALSE(downloader.setTarget(&second));
  EXPECT_FALSE(downloader.start());
  waitForEnd(done);

  ASSERT_EQ(done.size(), 1);
  EXPECT_TRUE(done[0][0].toBool());
  EXPECT_EQ(contents(first.fileName()), body);
  EXPECT_EQ(QFileInfo(second.fileName()).size(), 0);
  EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(DownloaderTest, SpeaksTls12Only) {
  server.serve("/a.xml", {200, "catalogue"});
  struct Case {
    QSsl::SslProtocol server;
    bool success;
  };
  for (const Case& c : {Case{QSsl::TlsV1_2, true}, Case{QSsl::TlsV1_3, false}}) {
    SCOPED_TRACE(c.server);
    server.setProtocol(c.server);
    QTemporaryFile target(dir.path() + "/aXXXXXX");
    QSignalSpy done(&downloader, &Downloader::finished);
    ASSERT_TRUE(downloader.setTarget(&target, server.url("/a.xml")));
    ASSERT_TRUE(downloader.start());
    waitForEnd(done);
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0][0].toBool(), c.success);
  }
}

TEST_F(DownloaderTest, StartWithoutAddressOrTargetDoesNothing) {
  QSignalSpy done(&downloader, &Downloader::finished);
  EXPECT_FALSE(downloader.start());
  QTemporaryFile target;
  ASSERT_TRUE(downloader.setTarget(&target, QUrl()));
  EXPECT_FALSE(downloader.start());
  EXPECT_FALSE(downloader.isLoading());
  EXPECT_TRUE(done.isEmpty());
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DownloaderTest, AddressesLeadToTheServerFolders) {
  AppSettings here;  // the settings folder of this machine
  QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  file.setValue("DownloadSettings/download_host", "localhost:4443");
  EXPECT_EQ(Downloader::firmwareUrl("firmware_v2.xml").toString(),
            "https://localhost:4443/software/SSD_Quillstone/FW_Update/firmware_v2.xml");
  EXPECT_EQ(Downloader::softwareUrl("version_v2.xml").toString(),
            "https://localhost:4443/software/SSD_Quillstone/version_v2.xml");
  file.remove("DownloadSettings/download_host");
  // The environment names no server of the program's.
  qputenv("QSTEN2_DOWNLOAD_HOST", "localhost:4443");
  EXPECT_EQ(Downloader::softwareUrl("a.exe").scheme(), "https");
  EXPECT_FALSE(Downloader::softwareUrl("a.exe").host().isEmpty());
  EXPECT_NE(Downloader::softwareUrl("a.exe").host(), "localhost");
  qunsetenv("QSTEN2_DOWNLOAD_HOST");
}

TEST_F(DownloaderTest, TheSharedDownloaderIsOne) {
  EXPECT_EQ(Downloader::instance(), Downloader::instance());
  EXPECT_FALSE(Downloader::instance()->isLoading());
}

}  // namespace

TEST_F(DownloaderTest, ATargetThatGoesAwayDuringTheTransferFailsItOnce) {
  server.serve("/slow.bin", LocalHttpsServer::Reply::slow(randomBytes(200000), 1000, 20));
  auto* file = new QFile(dir.path() + QStringLiteral("/gone.bin"));
  QSignalSpy done(&downloader, &Downloader::finished);
  ASSERT_TRUE(downloader.setTarget(file, server.url("/slow.bin")));
  ASSERT_TRUE(downloader.start());
  QSignalSpy progress(&downloader, &Downloader::progressChanged);
  ASSERT_TRUE(progress.wait(15000));
  delete file;  // its owner rebuilt its list
  waitForEnd(done);
  ASSERT_EQ(done.size(), 1);
  EXPECT_FALSE(done[0][0].toBool());
  EXPECT_FALSE(downloader.isLoading());
}
