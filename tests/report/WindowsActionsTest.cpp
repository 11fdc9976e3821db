// The controller's Windows actions: the help pages opened in the default browser found through
// PowerShell, the detached Windows programs, the help index through the desktop services, the
// automount switch through diskpart, and the click reports that change nothing. The stand-in
// programs' journal tells what was started and with which arguments.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QUrl>

#include <fstream>

#include "AppSettings.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "RegistrySettings.h"
#include "RegistryText.h"
#include "RunProgram.h"
#include "ShellTestSupport.h"
#include "XmlSettingsFormat.h"
#include "sim/StandIns.h"

namespace {

QStringList capturedLog;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  capturedLog.append(text);
  if (previousHandler) previousHandler(type, context, text);
}

const std::wstring kUserChoice =
    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice";
const char* kBrowser = "C:\\Program Files\\Browser\\browser.exe";

class WindowsActions : public ::testing::Test {
 protected:
  WindowsActions() : c_(QuillstoneController::instance()) {
    const auto browser = fixture_.machine()->letterFolder('C') / "Program Files" / "Browser" / "browser.exe";
    std::filesystem::create_directories(browser.parent_path());
    std::ofstream(browser) << "MZ";
    sim::StandInJournal::clear(stateDir());
    capturedLog.clear();
    previousHandler = qInstallMessageHandler(captureMessage);
  }
  ~WindowsActions() override {
    qInstallMessageHandler(previousHandler);
    sim::clearStandInFaults(stateDir());
  }

  std::filesystem::path stateDir() { return fixture_.machine()->stateDir(); }
  std::vector<sim::StandInRun> runs(const std::string& tool) { return sim::StandInJournal::runs(stateDir(), tool); }
  void handler(const std::wstring& progId, const std::wstring& command) {
    setRegistryText(HKEY_CURRENT_USER, kUserChoice, L"ProgId", progId);
    setRegistryText(HKEY_CLASSES_ROOT, progId + L"\\shell\\open\\command", L"", command);
  }
  // The language code the settings file holds, read as at start.
  static void language(const QString& code) {
    AppSettings here;  // the settings folder of this machine
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    file.setValue(QStringLiteral("Language/Current"), code);
    file.sync();
    AppSettings::instance()->load();
    ASSERT_EQ(AppSettings::instance()->currentLanguage(), code);
  }
  static QString programFolderUrl() { return QStringLiteral("file://") + QCoreApplication::applicationDirPath(); }
  QStringList browserLogLines() const { return capturedLog.filter(QStringLiteral("DrivesController.cpp \"")); }

  shelltest::StoreFixture fixture_;
  QuillstoneController* c_;
};

// Receives what QDesktopServices hands to the "file" scheme's handler.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.append(url); }
};

}  // namespace

TEST_F(WindowsActions, OpenUrlStartsTheBrowserOnTheLanguagesHelpPage) {
  const std::wstring quoted = L"\"C:\\Program Files\\Browser\\browser.exe\" --single-argument -- \"%1\"";
  const struct {
    const char* name;
    QString language;
    QString tag;
    std::wstring progId;
    std::wstring command;
    bool powerShellFails;
    size_t shells;
    QString page;  // empty: nothing started
  } cases[] = {
      {"German", "de_DE", "bdf", L"VelmoraHTML", quoted, false, 2, "/help/German/Fenmark.html#bdf"},
      {"Traditional Chinese", "zh_TW", "diskClone", L"VelmoraHTML", quoted, false, 2,
       "/help/Traditional_Chinese/Fenmark.html#diskClone"},
      {"unknown language", "xx_XX", "automount", L"VelmoraHTML", quoted, false, 2, "/help//Fenmark.html#automount"},
      {"no quoted path", "en_US", "bdf", L"VelmoraHTML", L"C:\\Browser\\browser.exe %1", false, 2, ""},
      {"PowerShell failing", "en_US", "bdf", L"VelmoraHTML", quoted, true, 1, ""},
      {"ProgId with a quote", "en_US", "bdf", L"x'); calc; ('", quoted, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    language(c.language);
    handler(c.progId, c.command);
    if (c.powerShellFails)
      sim::addStandInFault(stateDir(), {"powershell", sim::StandInFault::Kind::ExitCode, 1, 0, -1});
    sim::StandInJournal::clear(stateDir());
    capturedLog.clear();

    c_->openURL(c.tag);

    EXPECT_EQ(runs("powershell").size(), c.shells);
    if (c.page.isEmpty()) {
      EXPECT_TRUE(browserLogLines().isEmpty()) << browserLogLines().join("\n").toStdString();
      // Give a wrongly started browser the time to journal its run.
      EXPECT_FALSE(testsupport::eventually([&] { return !runs("browser").empty(); }, 500));
    } else {
      const QString page = programFolderUrl() + c.page;
      ASSERT_TRUE(testsupport::eventually([&] { return !runs("browser").empty(); }, 60000));
      const auto browser = runs("browser");
      ASSERT_EQ(browser.size(), 1u);
      EXPECT_EQ(browser[0].program, kBrowser);
      EXPECT_EQ(browser[0].args, std::vector<std::string>{page.toStdString()});
      EXPECT_EQ(
          browserLogLines(),
          QStringList{QStringLiteral("DrivesController.cpp \"%1\" \"%2\"").arg(QString::fromLatin1(kBrowser), page)});
    }
    sim::clearStandInFaults(stateDir());
  }
}

TEST_F(WindowsActions, DetachedActionsStartWindowsProgramsWithTheirArgumentLists) {
  const struct {
    const char* name;
    void (*action)(QuillstoneController*);
    const char* program;
    std::vector<std::string> args;
    // What cmd.exe ran in turn: its tool and arguments.
    const char* then;
    std::vector<std::string> thenArgs;
  } cases[] = {
      {"Disk Management",
       [](QuillstoneController* q) { q->openDiskManagementOnWindows(); },
       "cmd",
       {"/c", "start", "diskmgmt.msc"},
       "start",
       {"diskmgmt.msc"}},
      {"BitLocker",
       [](QuillstoneController* q) { q->openManageBitLockerEncryption(); },
       "control",
       {"/name", "Microsoft.BitLockerDriveEncryption"},
       nullptr,
       {}},
      {"shutdown",
       [](QuillstoneController* q) { q->shutdownWindow(); },
       "cmd",
       {"/C", "shutdown /p"},
       "shutdown",
       {"/p"}},
      {"restart",
       [](QuillstoneController* q) { q->restartWindow(); },
       "cmd",
       {"/C", "shutdown /r /t 0"},
       "shutdown",
       {"/r", "/t", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StandInJournal::clear(stateDir());
    c.action(c_);
    const std::string last = c.then ? c.then : c.program;
    ASSERT_TRUE(testsupport::eventually([&] { return !runs(last).empty(); }, 60000));
    const auto started = runs(c.program);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, std::string("C:\\Windows\\System32\\") + c.program + ".exe");
    EXPECT_EQ(started[0].args, c.args);
    if (c.then) {
      const auto inner = runs(c.then);
      ASSERT_EQ(inner.size(), 1u);
      EXPECT_EQ(inner[0].args, c.thenArgs);
    }
  }
  // Nothing else ran: no browser, no second shutdown.
  EXPECT_TRUE(runs("browser").empty());
}

TEST_F(WindowsActions, HelpIndexGoesToTheDesktopServices) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
  c_->openHelpUrl();
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  ASSERT_EQ(catcher.urls.size(), 1);
  EXPECT_EQ(catcher.urls[0].toLocalFile(), QCoreApplication::applicationDirPath() + "/help/index.html");
  EXPECT_TRUE(sim::StandInJournal::runs(stateDir()).empty());
}

TEST_F(WindowsActions, EnableAutomountSwitchesItOnThroughDiskpart) {
  RegistrySettings key(QuillstoneController::kMountManagerKey);
  key.setValue("NoAutoMount", 1);
  c_->enableAutomount();
  const auto diskpart = runs("diskpart");
  ASSERT_EQ(diskpart.size(), 1u);
  EXPECT_EQ(diskpart[0].input, "automount enable\n");
  EXPECT_EQ(RegistrySettings(QuillstoneController::kMountManagerKey).value("NoAutoMount").toInt(), 0);
}

TEST_F(WindowsActions, ClickReportsChangeNothing) {
  c_->setToolSelection(-1);
  const QVariant view = c_->property("view"), tool = c_->property("toolSelection"),
                 drive = c_->property("driveSelectionIndex");
  const int notices = NotificationsController::instance()->history().count();
  ASSERT_TRUE(QMetaObject::invokeMethod(c_, "clickedEvent", Q_ARG(QString, "Export PDF")));
  ASSERT_TRUE(QMetaObject::invokeMethod(c_, "clickedEvent", Q_ARG(QString, "Details"),
                                        Q_ARG(QString, "Screens/DriveDetailsView.qml")));
  ASSERT_TRUE(QMetaObject::invokeMethod(c_, "clickedEvent", Q_ARG(QString, "Exit"), Q_ARG(QString, QString()),
                                        Q_ARG(bool, true)));
  EXPECT_EQ(c_->property("view"), view);
  EXPECT_EQ(c_->property("toolSelection"), tool);
  EXPECT_EQ(c_->property("driveSelectionIndex"), drive);
  EXPECT_EQ(NotificationsController::instance()->history().count(), notices);
  EXPECT_TRUE(sim::StandInJournal::runs(stateDir()).empty());
}

TEST(HelpPages, EveryLanguageFolderBesideTheProgramHasThePageWithItsThreeSections) {
  const QStringList folders = {"English",           "German", "French",   "Spanish", "Italian",
                               "Portugal",          "Korean", "Japanese", "Russian", "Traditional_Chinese",
                               "Simplified_Chinese"};
  const QString base = QStringLiteral(QSTEN2_BUILD_DIR "/application/help");
  EXPECT_TRUE(QFile::exists(base + "/index.html"));
  for (const QString& folder : folders) {
    QFile page(base + "/" + folder + "/Fenmark.html");
    ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << folder.toStdString();
    const QString html = QString::fromUtf8(page.readAll());
    EXPECT_FALSE(html.contains("@HELP_LANGUAGE@")) << folder.toStdString();
    for (const char* id : {"id=\"automount\"", "id=\"bdf\"", "id=\"diskClone\""})
      EXPECT_TRUE(html.contains(id)) << folder.toStdString() << " " << id;
  }
}

#include "WindowsActionsTest.moc"
