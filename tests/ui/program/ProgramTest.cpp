#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "UiHarness.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("QSTEN2_MACHINE", dir_.path() + "/machine");
    env_.insert("APPDATA", dir_.path() + "/appdata");
    env_.insert("QT_QPA_PLATFORM", "xcb");
    env_.remove("QSTEN2_SCREENSHOT");
    env_.remove("QSTEN2_MAIN_QML");
    QDir().mkpath(dir_.path() + "/appdata");
  }
  void TearDown() override {
    for (QProcess* p : running_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
      }
      delete p;
    }
  }

  QString folder() const { return dir_.path() + "/appdata/Velmora/Velmora SSD Quillstone 2.0"; }
  QString log() const {
    QFile f(folder() + "/qsten2.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QProcess* start(const QStringList& args) {
    auto* p = new QProcess;
    p->setProcessEnvironment(env_);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(program_, args);
    running_ << p;
    return p;
  }
  // Runs a copy to its end; its exit code, or -100 when it did not end.
  int run(const QStringList& args, int waitMs = 120000) {
    QProcess* p = start(args);
    if (!p->waitForFinished(waitMs)) return -100;
    return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -200;
  }
  // A first copy that runs: once its log is written (the window is still being made), and half a
  // second later unless `settle` is false.
  QProcess* startFirst(const QStringList& args = {}, bool settle = true) {
    QProcess* p = start(args);
    EXPECT_TRUE(p->waitForStarted(30000));
    for (int i = 0; i < 2400 && !log().contains("test fwurl"); ++i) QTest::qWait(25);
    EXPECT_TRUE(log().contains("test fwurl")) << "the first copy never started";
    if (settle) QTest::qWait(500);
    return p;
  }
  // `--quit` returns once the running copy `first` has gone through its shutdown. Without consent
  // to share data and without a store of an earlier run, no telemetry store is made.
  void expectQuitEnds(QProcess* first) {
    EXPECT_EQ(run({"--quit"}), 0);
    // The caller returned only once the running copy had let go of its place (its last step).
    EXPECT_TRUE(first->waitForFinished(10000));
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_TRUE(log().contains("onMessageReceived: quit"));
    EXPECT_TRUE(QFile::exists(folder() + "/config/Velmora/Qsten2.xml")) << "settings saved";
    EXPECT_FALSE(QFile::exists(folder() + "/events.db"));
  }

  // The settings file with the given values (each named "Group/name", as the program writes them).
  void writeSettings(const QString& values) {
    QDir().mkpath(folder() + "/config/Velmora");
    QFile settings(folder() + "/config/Velmora/Qsten2.xml");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings>" + values + "</settings>\n").toUtf8());
  }
  // The user's consent to share data, in the registry of the program's machine (made here as the
  // program would make it).
  void giveConsent() {
    const QByteArray machine = env_.value("QSTEN2_MACHINE").toUtf8();
    ASSERT_TRUE(qputenv("QSTEN2_MACHINE", machine));
    sim::Machine::setCurrent(nullptr);
    ASSERT_TRUE(sim::Machine::current());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Privacy", 0,
                              nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t yes[] = L"true";
    EXPECT_EQ(RegSetValueExW(key, L"DataSharingEnabled", 0, REG_SZ, reinterpret_cast<const BYTE*>(yes), sizeof yes),
              ERROR_SUCCESS);
    RegCloseKey(key);
    sim::Machine::setCurrent(nullptr);
  }
  // The events the telemetry store holds, by name.
  QStringList storedEvents() const {
    QStringList names;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "stored-events");
      db.setDatabaseName(folder() + "/events.db");
      if (db.open()) {
        QSqlQuery q("SELECT event_name FROM Events", db);
        while (q.next()) names << q.value(0).toString();
      }
    }
    QSqlDatabase::removeDatabase("stored-events");
    return names;
  }

  QTemporaryDir dir_;
  QString program_ = QStringLiteral(QSTEN2_PROGRAM);
  QProcessEnvironment env_;
  QList<QProcess*> running_;
};

}  // namespace

TEST_F(ProgramTest, ASecondCopyHandsOverAndTheFirstRunsOn) {
  QProcess* first = startFirst();
  EXPECT_EQ(run({}), 0);
  UI_WAIT_TRUE(log().contains("DrivesController.cpp onMessageReceived: test"), 30000);
  QTest::qWait(500);
  EXPECT_EQ(first->state(), QProcess::Running);
  // An unknown option is no option: the same hand-over.
  EXPECT_EQ(run({"--unknown"}), 0);
  UI_WAIT_EQ(log().count("onMessageReceived: test"), 2, 30000);
  EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(ProgramTest, QuitEndsTheRunningCopyThroughItsShutdown) {
  expectQuitEnds(startFirst());
}

TEST_F(ProgramTest, TheChildProcessLinesGoToTheLogNotToTheTerminal) {
  // The start asks the task scheduler for the program's tasks through child processes.
  QProcess* first = startFirst();
  UI_WAIT_TRUE(log().contains("## Executing command: schtasks"), 120000);
  expectQuitEnds(first);
  const QString out = QString::fromUtf8(first->readAllStandardOutput());
  EXPECT_FALSE(out.contains("Executing command")) << out.toStdString();
  EXPECT_FALSE(out.contains("Execute command")) << out.toStdString();
}

TEST_F(ProgramTest, QuitWhileTheFirstCopyStartsEndsItOnceItRuns) {
  // The message comes while the first copy still makes its window, before its event loop runs.
  expectQuitEnds(startFirst({}, false));
}

TEST_F(ProgramTest, QuitAloneEndsAtOnceWritingNoLog) {
  EXPECT_EQ(run({"--quit"}), 0);
  EXPECT_FALSE(QFile::exists(folder() + "/qsten2.log"));
}

TEST_F(ProgramTest, FwurlRunsBesideARunningCopy) {
  // The program's own downloads fail at once (a closed local port), so that the software check
  // ends and the firmware catalogue is asked for without waiting on a name lookup.
  QDir().mkpath(folder() + "/config/Velmora");
  QFile settings(folder() + "/config/Velmora/Qsten2.xml");
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings><group name=\"DownloadSettings\">"
      "<value name=\"download_host\">localhost:1</value></group></settings>\n");
  settings.close();
  QProcess* first = startFirst();
  QProcess* second = start({"--fwurl", "https://downloads.example.org/firmware_v2.xml"});
  UI_WAIT_TRUE(log().contains("test fwurl https://downloads.example.org/firmware_v2.xml"), 60000);
  // The override reaches the second copy's firmware controller: its catalogue request.
  UI_WAIT_TRUE(log().contains("FwController::downloadXml https://downloads.example.org/firmware_v2.xml"), 120000);
  QTest::qWait(500);
  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_EQ(second->state(), QProcess::Running);
}

TEST_F(ProgramTest, FwurlLastLeavesTheOverrideEmpty) {
  startFirst({"--fwurl"});
  EXPECT_TRUE(log().contains(QRegularExpression("test fwurl\\s*\\n")));
}

TEST_F(ProgramTest, ScreenshotSeamGrabsTheWindowAndEnds) {
  env_.insert("QSTEN2_SCREENSHOT", dir_.path() + "/shot.png");
  program_ = QStringLiteral(QSTEN2_SEAMED_PROGRAM);
  // The grab waits for the first scan however long a loaded machine takes.
  EXPECT_EQ(run({}, 600000), 0);
  QImage shot(dir_.path() + "/shot.png");
  ASSERT_FALSE(shot.isNull());
  EXPECT_GE(shot.width(), 1300);
  // The title bar is black, the side bar the window background.
  EXPECT_EQ(shot.pixelColor(600, 10), QColor("#000000"));
  EXPECT_EQ(shot.pixelColor(150, 600), QColor("#1F1F1F"));
  // The first drive card's health gauge is painted (its canvas paints some frames after the
  // screen is made): pixels of the gauge's green in the card's health panel.
  int green = 0;
  for (int y = shot.height() * 17 / 100; y < shot.height() * 36 / 100; ++y)
    for (int x = shot.width() * 25 / 100; x < shot.width() * 40 / 100; ++x) {
      const QColor p = shot.pixelColor(x, y);
      if (p.green() > 150 && p.red() < 160 && p.blue() < 120) ++green;
    }
  EXPECT_GT(green, 50) << "the health gauge was not painted";
  EXPECT_TRUE(QFile::exists(folder() + "/config/Velmora/Qsten2.xml")) << "ended through the shutdown";
}

// On a window system without OpenGL (Qt's offscreen platform, as on a machine without a display)
// the program starts and draws its window with the software renderer, and says so in its log;
// the first frame comes and the program ends through its shutdown.
TEST_F(ProgramTest, StartsWhereTheWindowSystemHasNoOpenGl) {
  // Without a display the offscreen platform has no OpenGL (with one it would borrow the X
  // server's).
  env_.insert("QT_QPA_PLATFORM", "offscreen");
  env_.remove("DISPLAY");
  env_.remove("QT_QUICK_BACKEND");
  env_.insert("QSTEN2_FIRST_FRAME", "1");
  program_ = QStringLiteral(QSTEN2_SEAMED_PROGRAM);
  auto* p = new QProcess;  // its standard error read here, not forwarded
  running_ << p;
  p->setProcessEnvironment(env_);
  p->start(program_, QStringList());
  ASSERT_TRUE(p->waitForFinished(300000));
  const QString errors = QString::fromUtf8(p->readAllStandardError());
  ASSERT_EQ(p->exitStatus(), QProcess::NormalExit) << errors.toStdString();
  EXPECT_EQ(p->exitCode(), 0) << errors.toStdString();
  EXPECT_TRUE(errors.contains("first frame")) << errors.toStdString();
  EXPECT_TRUE(log().contains("the window is drawn by the software renderer")) << log().toStdString();
  EXPECT_TRUE(QFile::exists(folder() + "/config/Velmora/Qsten2.xml")) << "ended through the shutdown";
}

TEST_F(ProgramTest, AMainDocumentThatFailsEndsWithMinusOneAfterTheSave) {
  const QString broken = dir_.path() + "/broken.qml";
  QFile f(broken);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("import QtQuick 2.15\nItem { noSuchProperty: 1 }\n");
  f.close();
  env_.insert("QSTEN2_MAIN_QML", broken);
  program_ = QStringLiteral(QSTEN2_SEAMED_PROGRAM);
  // -1 as the process's status byte.
  EXPECT_EQ(run({}), 255);
  EXPECT_TRUE(QFile::exists(folder() + "/config/Velmora/Qsten2.xml")) << "the settings were saved";
  EXPECT_TRUE(log().contains("test fwurl")) << "it had started";
}

// The program users run may be started elevated with the user's environment: a root document
// named there is code it must never load. It makes its own window and runs on.
TEST_F(ProgramTest, TheProgramUsersRunIgnoresAMainDocumentFromTheEnvironment) {
  const QString planted = dir_.path() + "/planted.qml";
  QFile f(planted);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("import QtQuick 2.15\nItem { Component.onCompleted: Qt.quit() }\n");
  f.close();
  env_.insert("QSTEN2_MAIN_QML", planted);
  QProcess* first = startFirst();
  QTest::qWait(1500);
  EXPECT_EQ(first->state(), QProcess::Running) << "the planted document ended it";
  expectQuitEnds(first);
  // Nor is the name in the program at all, nor those of the seams that write a file or end the
  // program; the seamed test build, which has them, shows the search would find them.
  for (const auto& [path, seamed] : {std::pair<QString, bool>{QSTEN2_PROGRAM, false}, {QSTEN2_SEAMED_PROGRAM, true}}) {
    QFile binary(path);
    ASSERT_TRUE(binary.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = binary.readAll();
    for (const char* name : {"QSTEN2_MAIN_QML", "QSTEN2_SCREENSHOT", "QSTEN2_FIRST_FRAME", "QSTEN2_FIRST_CARD"})
      EXPECT_EQ(bytes.contains(name), seamed) << path.toStdString() << " " << name;
  }
}


TEST_F(ProgramTest, QuitStoresTheQueuedEventsAndAStalledPostDoesNotHoldItPastTheWait) {
  // The analytics service: a listener that takes the connection and never answers, so the
  // program's post (the start's event, sent once the machine's identity is known) stalls. The post's own
  // time-out is far beyond the wait at the exit.
  QTcpServer service;
  ASSERT_TRUE(service.listen(QHostAddress::LocalHost));
  QList<QTcpSocket*> held;
  QObject::connect(&service, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* s = service.nextPendingConnection()) held << s;
  });
  writeSettings(QString("<value name=\"DownloadSettings/download_host\">localhost:1</value>"
                        "<value name=\"DataCollectionSettings/analytics_host\">127.0.0.1:%1</value>"
                        "<value name=\"DataCollectionSettings/request_timeout_ms\">600000</value>"
                        "<value name=\"DataCollectionSettings/ShutdownWait\">2000</value>")
                    .arg(service.serverPort()));
  giveConsent();
  QProcess* first = startFirst();
  UI_WAIT_TRUE(!held.isEmpty(), 120000);
  QTest::qWait(500);
  EXPECT_EQ(run({"--quit"}), 0);
  // Ended after the exit's wait, not after the post's time-out.
  EXPECT_TRUE(first->waitForFinished(60000)) << "the stalled post held the program";
  EXPECT_EQ(first->exitCode(), 0);
  const QStringList stored = storedEvents();
  // The start's event, which the stalled post carried (the first scan's may come after the quit).
  EXPECT_TRUE(stored.contains("vrlx_app_open")) << stored.join(", ").toStdString();
}
