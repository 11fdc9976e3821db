// initCrashHandlingLib and CrashReport_Win against the real crash-handler library, copied with its
// two programs into a folder of the test's own on a simulated machine: what the handler's start
// journal and the uploader's command line show is what the library was given. Two fixtures stand
// for libraries that lack an export.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "AppSettings.h"
#include "CrashReport_Win.h"
#include "TestMachine.h"
#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/StandIns.h"
#include "sim/UploaderOptions.h"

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

const char kServer[] = "https://127.0.0.1:4443/crash/";

enum class Library { Real, NoLanguage, NoHook, NotALibrary, None };

LONG WINAPI hostFilter(EXCEPTION_POINTERS*) {
  return EXCEPTION_CONTINUE_SEARCH;
}

class CrashBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh();
    AppSettings* s = AppSettings::instance();
    saved_ = QStringList{s->machineId(), s->appVersion(), s->crashReportServer(), s->crashReportAccessKey(),
                         s->currentLanguage()};
    s->setMachineId(QString());
    s->setAppVersion("2.0.1");
    // Only a loopback address: the uploader stand-in refuses any other host.
    s->setCrashReportServer(kServer);
  }
  void TearDown() override {
    AppSettings* s = AppSettings::instance();
    s->setMachineId(saved_[0]);
    s->setAppVersion(saved_[1]);
    s->setCrashReportServer(saved_[2]);
    s->setCrashReportAccessKey(saved_[3]);
    // The uploader started by a case has ended before its machine goes.
    waitUntil([&] { return sim::StandInJournal::runs(machine_->stateDir(), "faultpost").size() == uploads_; });
  }

  // A new, empty program folder (a library once loaded stays loaded, so every load gets its own).
  void fresh() {
    dir_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir_->isValid());
  }
  QString folder() const { return dir_->path(); }
  QString libraryPath() const { return folder() + "/Faultkeep.dll"; }

  void install(Library library, bool uploader = true, bool handler = true) {
    const QString fixture = QStringLiteral(QSTEN2_FAULTKEEP_FIXTURES "/Faultkeep%1.dll");
    switch (library) {
      case Library::Real:
        ASSERT_TRUE(QFile::copy(QStringLiteral(QSTEN2_FAULTKEEP_LIBRARY), libraryPath()));
        break;
      case Library::NoLanguage:
        ASSERT_TRUE(QFile::copy(fixture.arg("NoLanguage"), libraryPath()));
        break;
      case Library::NoHook:
        ASSERT_TRUE(QFile::copy(fixture.arg("NoHook"), libraryPath()));
        break;
      case Library::NotALibrary:
        write(libraryPath(), "MZ this is no library");
        break;
      case Library::None:
        break;
    }
    // The programs' files: Windows starts them only when they are there, and the layer runs the
    // stand-in of their name.
    if (uploader) write(folder() + "/Faultpost.exe", "MZ uploader");
    if (handler) write(folder() + "/crashpad_handler.exe", "MZ handler");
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
  template <typename F>
  F exported(const char* name) const {
    return reinterpret_cast<F>(QLibrary(libraryPath()).resolve(name));
  }
  // How often the program called a fixture's exports.
  uint32_t fixtureCalls() const {
    auto calls = exported<uint32_t (*)()>("FaultkeepFixture_Calls");
    return calls ? calls() : 9999;
  }

  std::vector<sim::StandInRun> runs(const std::string& tool) {
    return sim::StandInJournal::runs(machine_->stateDir(), tool);
  }
  template <typename Condition>
  static bool waitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The uploader's command line once the library has started it through its export.
  std::string upload() {
    auto uploadExport = exported<uint32_t (*)()>("FKAUploadLocallyStoredCrashes");
    EXPECT_TRUE(uploadExport);
    if (!uploadExport) return {};
    EXPECT_EQ(uploadExport(), 1u);
    ++uploads_;
    EXPECT_TRUE(waitUntil([&] { return runs("faultpost").size() == uploads_; }));
    const auto r = runs("faultpost");
    return r.size() == uploads_ ? r.back().commandLine : std::string();
  }
  // The handler's start arguments of this machine's one handler run.
  std::vector<std::string> handlerArguments() {
    const auto r = runs("crashpad_handler");
    return r.size() == 1 ? r[0].args : std::vector<std::string>{};
  }
  // As the program connects its crash-report object.
  static void followLanguageChanges(CrashReport_Win& report) {
    QObject::connect(AppSettings::instance(), &AppSettings::currentLanguageChanged, &report,
                     &CrashReport_Win::onLanguageChanged);
  }
  static void changeLanguageTo(const QString& code) {
    AppSettings* s = AppSettings::instance();
    const QStringList codes = s->supportedLanguages().toMap().keys();
    const int index = codes.indexOf("Language/" + code);
    ASSERT_GE(index, 0) << code.toStdString();
    s->updateCurrentLanguage(static_cast<uint>(index));
  }
  // What a dump taken now would carry, from every module's dictionary.
  static std::string annotation(const char* key) {
    const auto all = platform::collectSimpleAnnotations();
    const auto it = all.find(key);
    return it == all.end() ? "<none>" : it->second;
  }

  // The library finds its own folder by its module name, as on Windows, where the first module of
  // that name answers: a case that starts the real library runs in a process of its own, as the
  // program does. True in the parent, which has then checked the child's outcome.
  static bool delegatedToOwnProcess() {
    if (std::getenv("QSTEN2_CRASHREPORT_OWN_PROCESS")) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("QSTEN2_CRASHREPORT_OWN_PROCESS", "1", 1);
      ::execl("/proc/self/exe", "crashreport_tests", filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the case in its own process failed: " << status;
    return true;
  }

  testsupport::ScopedMachine machine_{[](sim::MachineBuilder&) {}};
  std::unique_ptr<QTemporaryDir> dir_;
  QStringList saved_;
  size_t uploads_ = 0;
};

}  // namespace

TEST_F(CrashBinding, AMissingFileMeansNoLoadAndNoLogLine) {
  const struct {
    const char* what;
    Library library;
    bool uploader, handler;
  } cases[] = {
      {"no library", Library::None, true, true},
      {"no uploader", Library::Real, false, true},
      {"no dump handler", Library::Real, true, false},
      {"nothing", Library::None, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    install(c.library, c.uploader, c.handler);
    LogCapture log;
    EXPECT_FALSE(initCrashHandlingLib(folder()));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join("\n").toStdString();
    EXPECT_FALSE(loaded());
  }
  EXPECT_TRUE(runs("crashpad_handler").empty());
}

TEST_F(CrashBinding, AFileThatIsNoLibraryIsReportedWithTheLoadersText) {
  install(Library::NotALibrary);
  LogCapture log;
  EXPECT_FALSE(initCrashHandlingLib(folder()));
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_TRUE(log.lines()[0].startsWith("warning: Failed to start CrashHandler. Faultkeep.dll does not load. "))
      << log.lines()[0].toStdString();
  EXPECT_TRUE(log.lines()[0].contains(libraryPath())) << "the loader's error text follows";
  EXPECT_TRUE(runs("crashpad_handler").empty());
}

TEST_F(CrashBinding, ARequiredExportMissingIsReportedAndNothingIsCalled) {
  install(Library::NoHook);
  LogCapture log;
  EXPECT_FALSE(initCrashHandlingLib(folder()));
  EXPECT_EQ(log.lines(), QStringList{"warning: Failed to start CrashHandler. Faultkeep.dll does not exist."});
  EXPECT_EQ(fixtureCalls(), 0u) << "never initialised";
}

TEST_F(CrashBinding, AHandlerThatNeverGetsReadyCannotInit) {
  if (delegatedToOwnProcess()) return;
  install(Library::Real);
  sim::StandInFault hang;
  hang.tool = "crashpad_handler";
  hang.kind = sim::StandInFault::Kind::Hang;
  sim::addStandInFault(machine_->stateDir(), hang);
  LogCapture log;
  EXPECT_FALSE(initCrashHandlingLib(folder()));
  EXPECT_EQ(log.lines(), QStringList{"warning: Failed to start CrashHandler. Can't init."});
  // The handler was started and did not answer; the language still reaches the library's session.
  EXPECT_EQ(runs("crashpad_handler").size(), 1u);
  CrashReport_Win report;
  followLanguageChanges(report);
  changeLanguageTo("fr_FR");
  EXPECT_EQ(annotation("languageCode"), "fr_FR");
  changeLanguageTo("en_US");
}

TEST_F(CrashBinding, TheStartedHandlerHasTheElevenValuesAndTheUploaderItsOptions) {
  if (delegatedToOwnProcess()) return;
  AppSettings* s = AppSettings::instance();
  const QString server = kServer;
  const QString key = s->crashReportAccessKey();
  EXPECT_EQ(key, "5d81c6b0-37fa-4e29-b1c5-08e4f7d2a6c3") << "the key setting's default";
  install(Library::Real);
  SetUnhandledExceptionFilter(&hostFilter);
  LogCapture log;
  ASSERT_TRUE(initCrashHandlingLib(folder()));
  EXPECT_EQ(log.lines(), QStringList{"info: Started CrashHandler."});
  // The previous filter is not kept: the host's own filter is no longer the process's.
  EXPECT_NE(platform::currentTopLevelFilter(), &hostFilter);

  const std::vector<std::string> args = handlerArguments();
  const auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  const std::string icon = (folder() + "/SSDLOGO.PNG").toStdString();
  for (const std::string& expected :
       {"--annotation=serverUrl=" + server.toStdString(), "--annotation=ApplicationAccessKey=" + key.toStdString(),
        std::string("--annotation=userId="), std::string("--annotation=applicationName=Velmora SSD Quillstone 2.0"),
        std::string("--annotation=version=2.0.1"), "--annotation=iconPath=" + icon,
        std::string("--annotation=supplementalPathCount=0"), std::string("--annotation=dumpFlag=432485"),
        std::string("--annotation=errorMessage=true")})
    EXPECT_TRUE(has(expected)) << expected;
  for (const auto& a : args) EXPECT_EQ(a.find("--annotation=supplementalPath-"), std::string::npos) << a;

  const auto options = sim::uploaderOptions(upload());
  EXPECT_EQ(options.at("t"), "Velmora SSD Quillstone 2.0");
  EXPECT_EQ(options.at("p"), icon);
  EXPECT_EQ(options.at("u"), server.toStdString());
  EXPECT_EQ(options.at("e"), "true");
  EXPECT_EQ(options.count("l"), 0u) << "no language set yet";
  const auto local = platform::getEnv("LOCALAPPDATA");
  ASSERT_TRUE(local);
  EXPECT_EQ(options.at("d"), *local + "\\Velmora\\CrashData");
  // Neither the server nor the key reaches the program's log.
  for (const QString& line : log.lines()) {
    EXPECT_FALSE(line.contains("127.0.0.1"));
    EXPECT_FALSE(line.contains(key));
  }
  SetUnhandledExceptionFilter(nullptr);
}

TEST_F(CrashBinding, AUserIdAndAVersionWithASuffixReachTheHandler) {
  if (delegatedToOwnProcess()) return;
  AppSettings* s = AppSettings::instance();
  s->setMachineId("machine-42");
  s->setAppVersion("2.0.1-beta");
  install(Library::Real);
  ASSERT_TRUE(initCrashHandlingLib(folder()));
  const std::vector<std::string> args = handlerArguments();
  const auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_TRUE(has("--annotation=userId=machine-42"));
  EXPECT_TRUE(has("--annotation=version=2.0.1"));
}

TEST_F(CrashBinding, ALanguageChangeReachesTheUploaderAndTheDictionary) {
  if (delegatedToOwnProcess()) return;
  install(Library::Real);
  ASSERT_TRUE(initCrashHandlingLib(folder()));
  CrashReport_Win report;
  followLanguageChanges(report);
  changeLanguageTo("de_DE");
  EXPECT_EQ(annotation("languageCode"), "de_DE");
  const std::string line = upload();
  EXPECT_NE(line.find(" --l de_DE"), std::string::npos) << line;
  EXPECT_EQ(sim::uploaderOptions(line).at("l"), "de_DE");
  changeLanguageTo("en_US");
  EXPECT_EQ(annotation("languageCode"), "en_US");
}

TEST_F(CrashBinding, WithoutTheLanguageExportTheProgramStartsAndChangesAreIgnored) {
  install(Library::NoLanguage);
  LogCapture log;
  EXPECT_TRUE(initCrashHandlingLib(folder()));
  EXPECT_EQ(log.lines(), QStringList{"info: Started CrashHandler."});
  EXPECT_EQ(fixtureCalls(), 1u) << "initialised once";
  CrashReport_Win report;
  followLanguageChanges(report);
  changeLanguageTo("de_DE");
  changeLanguageTo("en_US");
  EXPECT_EQ(fixtureCalls(), 1u);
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

TEST_F(CrashBinding, ALaterStartWithoutALibraryUnbindsTheLanguage) {
  // A library bound once, then a start whose folder has none: its language function is not used.
  install(Library::NoHook);
  EXPECT_FALSE(initCrashHandlingLib(folder()));
  const QString earlier = libraryPath();
  auto calls = reinterpret_cast<uint32_t (*)()>(QLibrary(earlier).resolve("FaultkeepFixture_Calls"));
  ASSERT_TRUE(calls);
  QTemporaryDir empty;
  EXPECT_FALSE(initCrashHandlingLib(empty.path()));
  CrashReport_Win report;
  followLanguageChanges(report);
  LogCapture log;
  changeLanguageTo("de_DE");
  changeLanguageTo("en_US");
  EXPECT_EQ(calls(), 0u);
  for (const QString& line : log.lines()) EXPECT_FALSE(line.contains("CrashHandler"));
}

TEST(CrashReportIconPath, IsTheProgramFolderAndTheLogo) {
  EXPECT_EQ(crashReportIconPath(), QCoreApplication::applicationDirPath() + "/SSDLOGO.PNG");
}
