// initCrashHandlingLib and CrashReport_Win over the stand-in library, installed with its two
// programs into a folder of the test's own.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

#include <memory>

#include "AppSettings.h"
#include "CrashReport_Win.h"

namespace {

// Collects the messages of the running test.
struct LogCapture {
  LogCapture() {
    lines().clear();
    previous = qInstallMessageHandler(&LogCapture::handler);
  }
  ~LogCapture() { qInstallMessageHandler(previous); }
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  static void handler(QtMsgType type, const QMessageLogContext&, const QString& text) {
    static const char* const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
    lines() << QString("%1: %2").arg(kinds[type]).arg(text);
  }
  QtMessageHandler previous;
};

enum class Library { Whole, NoLanguage, NoHook, NotALibrary, None };

class CrashBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    AppSettings* s = AppSettings::instance();
    saved_ = QStringList{s->machineId(), s->appVersion(), s->crashReportServer(), s->crashReportAccessKey()};
    s->setMachineId(QString());
    s->setAppVersion("2.0.1");
    qunsetenv("QSTEN2_FAULTKEEP_INIT");
  }
  void TearDown() override {
    AppSettings* s = AppSettings::instance();
    s->setMachineId(saved_[0]);
    s->setAppVersion(saved_[1]);
    s->setCrashReportServer(saved_[2]);
    s->setCrashReportAccessKey(saved_[3]);
    qunsetenv("QSTEN2_FAULTKEEP_INIT");
  }

  // A new, empty program folder (a library once loaded stays loaded, so every load gets its own).
  void fresh() {
    dir_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir_->isValid());
  }
  QString folder() const { return dir_->path(); }
  QString libraryPath() const { return folder() + "/Faultkeep.dll"; }

  void install(Library library, bool uploader = true, bool handler = true) {
    const QString stub = QStringLiteral(QSTEN2_FAULTKEEP_DIR "/Faultkeep%1.dll");
    switch (library) {
      case Library::Whole:
        ASSERT_TRUE(QFile::copy(stub.arg(""), libraryPath()));
        break;
      case Library::NoLanguage:
        ASSERT_TRUE(QFile::copy(stub.arg("NoLanguage"), libraryPath()));
        break;
      case Library::NoHook:
        ASSERT_TRUE(QFile::copy(stub.arg("NoHook"), libraryPath()));
        break;
      case Library::NotALibrary:
        write(libraryPath(), "MZ this is no library");
        break;
      case Library::None:
        break;
    }
    if (uploader) write(folder() + "/Faultpost.exe", "uploader");
    if (handler) write(folder() + "/crashpad_handler.exe", "handler");
  }
  static void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  bool loaded() const {
    void* h = dlopen(QFile::encodeName(libraryPath()).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
  // The stand-in's record, one call a line, fields split at tabs.
  QList<QStringList> calls() const {
    QLibrary lib(libraryPath());
    auto record = reinterpret_cast<const char* (*)()>(lib.resolve("FaultkeepStub_Record"));
    if (!record) return {};
    QList<QStringList> out;
    for (const QString& line : QString::fromUtf8(record()).split('\n', Qt::SkipEmptyParts)) out << line.split('\t');
    return out;
  }
  QStringList initializeCall() const {
    for (const auto& c : calls())
      if (c.value(0) == "FKAInitialize") return c;
    return {};
  }
  static void changeLanguageTo(const QString& code) {
    AppSettings* s = AppSettings::instance();
    const QStringList codes = s->supportedLanguages().toMap().keys();
    const int index = codes.indexOf("Language/" + code);
    ASSERT_GE(index, 0) << code.toStdString();
    s->updateCurrentLanguage(static_cast<uint>(index));
  }

  std::unique_ptr<QTemporaryDir> dir_;
  QStringList saved_;
};

}  // namespace

TEST_F(CrashBinding, AMissingFileMeansNoLoadAndNoLogLine) {
  const struct {
    const char* what;
    Library library;
    bool uploader, handler;
  } cases[] = {
      {"no library", Library::None, true, true},
      {"no uploader", Library::Whole, false, true},
      {"no dump handler", Library::Whole, true, false},
      {"nothing", Library::None, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(folder()).removeRecursively();
    QDir().mkpath(folder());
    install(c.library, c.uploader, c.handler);
    LogCapture log;
    EXPECT_FALSE(initCrashHandlingLib(folder()));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
    EXPECT_FALSE(loaded());
  }
}

TEST_F(CrashBinding, ALibraryThatDoesNotLoadIsReportedWithItsError) {
  install(Library::NotALibrary);
  LogCapture log;
  EXPECT_FALSE(initCrashHandlingLib(folder()));
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_TRUE(log.lines()[0].startsWith("warning: Failed to start CrashHandler. Faultkeep.dll does not load. "))
      << log.lines()[0].toStdString();
  EXPECT_TRUE(log.lines()[0].contains("Faultkeep.dll")) << "the loader's error text follows";
}

TEST_F(CrashBinding, ARequiredExportMissingIsReported) {
  install(Library::NoHook);
  LogCapture log;
  EXPECT_FALSE(initCrashHandlingLib(folder()));
  EXPECT_EQ(log.lines(), QStringList{"warning: Failed to start CrashHandler. Faultkeep.dll does not exist."});
  EXPECT_TRUE(initializeCall().isEmpty()) << "never initialised";
}

TEST_F(CrashBinding, InitialiseResultDecides) {
  const struct {
    const char* answer;
    bool started;
    const char* line;
  } cases[] = {
      {"0", false, "warning: Failed to start CrashHandler. Can't init."},
      {"1", true, "info: Started CrashHandler."},
      {"7", true, "info: Started CrashHandler."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fresh();
    install(Library::Whole);
    qputenv("QSTEN2_FAULTKEEP_INIT", c.answer);
    LogCapture log;
    EXPECT_EQ(initCrashHandlingLib(folder()), c.started);
    EXPECT_EQ(log.lines(), QStringList{c.line});
    EXPECT_FALSE(initializeCall().isEmpty());
  }
}

TEST_F(CrashBinding, OnlyTheLanguageExportMissingStillStarts) {
  install(Library::NoLanguage);
  LogCapture log;
  EXPECT_TRUE(initCrashHandlingLib(folder()));
  EXPECT_EQ(log.lines(), QStringList{"info: Started CrashHandler."});
  CrashReport_Win report;
  QObject::connect(AppSettings::instance(), &AppSettings::currentLanguageChanged, &report,
                   &CrashReport_Win::onLanguageChanged);
  changeLanguageTo("de_DE");
  changeLanguageTo("en_US");
  for (const auto& c : calls()) EXPECT_NE(c.value(0), "FKASetCrashUploaderLanguage");
}

TEST_F(CrashBinding, TheElevenArgumentsOnAFirstRun) {
  install(Library::Whole);
  ASSERT_TRUE(initCrashHandlingLib(folder()));
  const QStringList call = initializeCall();
  ASSERT_EQ(call.size(), 12);
  EXPECT_EQ(call[1], "https://crashreports.velmora.com/");
  EXPECT_EQ(call[2], "5d81c6b0-37fa-4e29-b1c5-08e4f7d2a6c3");
  EXPECT_EQ(call[3], "") << "an empty user id, not a null one";
  EXPECT_EQ(call[4], "Velmora SSD Quillstone 2.0");
  EXPECT_EQ(call[5], "2.0.1");
  EXPECT_EQ(call[6], folder() + "/SSDLOGO.PNG");
  EXPECT_EQ(call[7], "<null>");
  EXPECT_EQ(call[8], "0");
  EXPECT_EQ(call[9], "0x69965");
  EXPECT_EQ(call[10], "1");
  EXPECT_EQ(call[11], "0");
}

TEST_F(CrashBinding, SettingsAndVersionReachTheArguments) {
  const struct {
    const char* version;
    const char* passed;
  } versions[] = {{"2.0.1-beta", "2.0.1"}, {"-x", ""}, {"2.0.1", "2.0.1"}, {"2.0.1-rc-2", "2.0.1"}};
  AppSettings* s = AppSettings::instance();
  s->setMachineId("machine-42");
  s->setCrashReportServer("https://crash.example.org/qsten2");
  s->setCrashReportAccessKey("0f0f0f0f-1111-2222-3333-444455556666");
  for (const auto& v : versions) {
    SCOPED_TRACE(v.version);
    fresh();
    install(Library::Whole);
    s->setAppVersion(v.version);
    LogCapture log;
    ASSERT_TRUE(initCrashHandlingLib(folder()));
    const QStringList call = initializeCall();
    ASSERT_EQ(call.size(), 12);
    EXPECT_EQ(call[1], "https://crash.example.org/qsten2/") << "the server URL ends in a slash";
    EXPECT_EQ(call[2], "0f0f0f0f-1111-2222-3333-444455556666");
    EXPECT_EQ(call[3], "machine-42");
    EXPECT_EQ(call[5], v.passed);
    // Neither the server nor the key reaches the log.
    for (const QString& line : log.lines()) {
      EXPECT_FALSE(line.contains("crash.example.org"));
      EXPECT_FALSE(line.contains("0f0f0f0f"));
    }
  }
}

TEST_F(CrashBinding, AServerThatIsNotHttpsIsRefused) {
  AppSettings* s = AppSettings::instance();
  const QString before = s->crashReportServer();
  LogCapture log;
  for (const char* url : {"http://crash.example.org/", "ftp://x/", "not a url", ""}) {
    s->setCrashReportServer(url);
    EXPECT_EQ(s->crashReportServer(), before) << url;
  }
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("crash.example.org"));
}

TEST_F(CrashBinding, LanguageChangesReachTheLibraryOnlyWhenChanged) {
  const struct {
    const char* what;
    Library library;
    const char* answer;
  } cases[] = {
      {"started", Library::Whole, "1"},
      {"bound, initialise refused", Library::Whole, "0"},
      {"bound, a required export missing", Library::NoHook, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    install(c.library);
    qputenv("QSTEN2_FAULTKEEP_INIT", c.answer);
    initCrashHandlingLib(folder());
    CrashReport_Win report;
    QObject::connect(AppSettings::instance(), &AppSettings::currentLanguageChanged, &report,
                     &CrashReport_Win::onLanguageChanged);
    int languageCalls = 0;
    for (const auto& call : calls()) languageCalls += call.value(0) == "FKASetCrashUploaderLanguage";
    EXPECT_EQ(languageCalls, 0) << "nothing is sent at start";
    changeLanguageTo("de_DE");
    const auto after = calls();
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.last(), (QStringList{"FKASetCrashUploaderLanguage", "de_DE"}));
    changeLanguageTo("en_US");
  }
}

TEST_F(CrashBinding, WithoutALibraryALanguageChangeDoesNothing) {
  // A library bound once, then a start whose folder has none: its language function is not used.
  install(Library::Whole);
  ASSERT_TRUE(initCrashHandlingLib(folder()));
  const QString earlier = libraryPath();
  QLibrary earlierLibrary(earlier);
  auto record = reinterpret_cast<const char* (*)()>(earlierLibrary.resolve("FaultkeepStub_Record"));
  ASSERT_TRUE(record);
  const auto before = QString::fromUtf8(record());
  QTemporaryDir empty;
  EXPECT_FALSE(initCrashHandlingLib(empty.path()));
  CrashReport_Win report;
  QObject::connect(AppSettings::instance(), &AppSettings::currentLanguageChanged, &report,
                   &CrashReport_Win::onLanguageChanged);
  LogCapture log;
  changeLanguageTo("de_DE");
  changeLanguageTo("en_US");
  EXPECT_EQ(QString::fromUtf8(record()), before);
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("CrashHandler"));
}

TEST(CrashReportIconPath, IsTheProgramFolderAndTheLogo) {
  EXPECT_EQ(crashReportIconPath(), QCoreApplication::applicationDirPath() + "/SSDLOGO.PNG");
}
