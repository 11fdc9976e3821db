// The installation worker in-process on a simulated machine whose C: is a plain folder with a
// fixed free space: the payload from the working folder's "data.zip" extracted by the system
// folder's tar, the two events posted first, the uninstall entry and the privacy values, the
// links, and each failure with what it leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "InstallationProcess.h"
#include "LocalHttpsServer.h"
#include "MParticleClient.h"
#include "RegistrySettings.h"
#include "SetupPayload.h"
#include "SetupTestSettings.h"
#include "TestMachine.h"
#include "TrustedPayload.h"
#include "VolumeMachine.h"
#include "sim/Desktop.h"
#include "sim/StandIns.h"

using sim::LocalHttpsServer;
namespace fs = std::filesystem;

namespace {

const char kEntry[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0";
const char kPrivacy[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\VELMORA SSD Quillstone 2.0\\Privacy";

// Each test drives the real worker thread against a simulated machine, a temporary working folder
// and a local HTTPS server that records the posted events. Controller, worker and data sharing
// manager are shared instances, so several tests call TearDown() and SetUp() between their cases
// to get new ones. The simulated machine, its registry and its run journal live as long as the
// fixture and keep their contents across such a restart, unless the test resets them.
class Installation : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m_{[](sim::MachineBuilder&) {}};
  testsupport::TempDir work_;
  LocalHttpsServer server_;
  std::unique_ptr<SetupTestSettings> settings_;
  // Taken once at construction, before SetUp() changes the folder, so it stays right however often
  // a test repeats TearDown() and SetUp().
  fs::path previous_ = fs::current_path();
  // Names in the order of arrival. Tests compare the whole list, so a missing, extra or reordered
  // event fails them.
  std::vector<QByteArray> events_;
  int installStatus_ = 200;
  int consentStatus_ = 200;

  void SetUp() override {
    ASSERT_TRUE(server_.error().isEmpty());
    // The analytics go to the local server, while geolocation is pointed at port 1, away from it.
    // The installation has to succeed all the same, with latitude "0" and an empty city name.
    settings_ = std::make_unique<SetupTestSettings>(QVariantMap{{"analytics_host", server_.hostAndPort()},
                                                                {"geolocation_host", "localhost:1"},
                                                                {"request_timeout_ms", kAnsweringServerLimitMs}});
    server_.setHandler([this](const LocalHttpsServer::Request& r) {
      // Qt's JSON accessors return empty values for whatever is missing, so a malformed body
      // yields an empty name instead of a crash. Such a request is still recorded and fails the
      // comparison of the events.
      const QString name = QJsonDocument::fromJson(r.body)
                               .object()
                               .value("events")
                               .toArray()
                               .at(0)
                               .toObject()
                               .value("data")
                               .toObject()
                               .value("event_name")
                               .toString();
      events_.push_back(name.toUtf8());
      // A test makes the server refuse one event by changing its status; any name other than
      // "vrlx_install" gets the consent status.
      return LocalHttpsServer::Reply(name == "vrlx_install" ? installStatus_ : consentStatus_, "{}");
    });
    // 200 MiB is 209715200 bytes, enough for the ordinary payload and above the 150 MiB that the
    // worker refuses.
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.freeBytes["C"] = 200ull << 20; });
    // The worker looks for "data.zip" in the current folder, which belongs to the whole process;
    // TearDown() has to put it back.
    fs::current_path(work_.path());
    InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
    // No payload has been written at this point; tests write theirs afterwards, and several write
    // another one later.
    trustPayloadInWorkingFolder();
  }
  void TearDown() override {
    // The process leaves the temporary folder first, since that folder is removed with the
    // fixture. The worker goes before the analytics client, the data sharing manager and the
    // controller, which it uses while it runs.
    fs::current_path(previous_);
    InstallationProcess::destroy();
    MParticleClient::resetForTest();
    DataMiningMgr::destroy();
    InstallationController::destroy();
    InstallationController::setKernelVersionSource(nullptr);
    InstallationProcess::setPayloadDigestSource(nullptr);
  }

  // Runs the worker in `mode` until it has finished and its last values have arrived.
  InstallationController* runWorker(quint32 mode = 0) {
    // If a test has already created the controller, to set a target folder or connect to its
    // signals, the same instance comes back here with those settings kept.
    auto* c = InstallationController::instance(mode);
    c->setIsCreateDesktopShortcut(true);
    c->setIsCreateShortcutInStartMenu(true);
    // This has to be set before start(), because the two events are the worker's first step after
    // its build check.
    DataMiningMgr::instance()->setDataSharingEnabled(true);
    auto* worker = InstallationProcess::instance();
    worker->start();
    // The worker hands its progress and result to this thread through queued calls, which arrive
    // only while events are processed. A plain wait() for the thread would leave the controller
    // with old values. The limit of 120 seconds keeps a stuck worker from hanging the test run.
    QElapsedTimer t;
    t.start();
    while (!worker->isFinished() && t.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Calls queued just before the thread ended may still be waiting, and handling them can queue
    // more, hence two passes after the loop.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return c;
  }
  // Installs the payload; the progress values as they came.
  std::vector<double> install(const testsupport::PayloadOptions& payload = {}) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(testsupport::writePayload(work_.path() / "data.zip", payload));
    std::vector<double> progress;
    // The controller is created and connected before the worker starts, so the first step, 0.1, is
    // recorded too.
    auto* c = InstallationController::instance(0);
    QObject::connect(c, &InstallationController::installingProgressChanged,
                     [&] { progress.push_back(c->installingProgress()); });
    runWorker();
    return progress;
  }
  // A payload with `extraBytes` more in one file, on a C: with room for it.
  std::vector<double> installLarge(uint64_t extraBytes) {
    // 1 GiB replaces the 200 MiB of SetUp(), so that the size of the payload is what the test sees
    // and not a lack of space.
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.freeBytes["C"] = 1ull << 30; });
    testsupport::PayloadOptions large;
    large.extraBytes = extraBytes;
    const std::vector<double> progress = install(large);
    EXPECT_EQ(InstallationController::instance(0)->finalResult(), InstallationController::ERR_NONE);
    return progress;
  }
  fs::path installed() { return m_->letterFolder('C') / "Program Files" / "Velmora" / "Velmora SSD Quillstone 2.0"; }
  // The debug lines written while `run` runs.
  static QStringList collectingLines(const std::function<void()>& run) {
    // A Qt message handler is a plain function pointer and cannot capture anything, so the list
    // and its mutex are static. The mutex is needed because the worker logs from its own thread
    // while this one may log as well.
    static std::mutex mutex;
    static QStringList lines;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The list is static, so it still holds the lines of the previous call.
      lines.clear();
    }
    // While this handler is in place the lines go into the list and not to the previous handler,
    // which is put back after `run`.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& t) {
      std::lock_guard<std::mutex> lock(mutex);
      lines << t;
    });
    run();
    qInstallMessageHandler(previous);
    // The returned copy is made while the lock is held; the lock is released after it.
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

}  // namespace

TEST_F(Installation, FreshInstallationExtractsRegistersAndLinks) {
  const std::vector<double> progress = install();
  auto* c = InstallationController::instance(0);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
  // Two events in this order: the installation first, the consent second.
  EXPECT_EQ(events_, (std::vector<QByteArray>{"vrlx_install", "vrlxdata_consent"}));
  for (const auto& e : testsupport::payloadEntries()) EXPECT_TRUE(fs::exists(installed() / e.name)) << e.name;
  // The journal records the programs started on the simulated machine. One run under the full
  // System32 path shows that tar is not looked up by its bare name, where a tar.exe in the working
  // folder could be found instead.
  const auto tar = sim::StandInJournal::runs(m_->stateDir(), "tar");
  ASSERT_EQ(tar.size(), 1u);
  EXPECT_EQ(tar[0].program, "C:\\Windows\\System32\\tar.exe");
  // The payload goes to tar on its standard input: no copy of it is written to be unpacked.
  ASSERT_EQ(tar[0].args.size(), 4u);
  EXPECT_EQ(tar[0].args[0], "-xzvf");
  EXPECT_EQ(tar[0].args[1], "-");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.1);
  EXPECT_EQ(progress.back(), 1.0);
  // Equal neighbours would be allowed, a fall would not.
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);

  RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
  const QString dir = c->targetDir();
  EXPECT_EQ(entry.value("DisplayIcon").toString(), dir + "/Qsten2.exe");
  EXPECT_EQ(entry.value("DisplayName").toString(), "VELMORA SSD Quillstone 2.0");
  EXPECT_EQ(entry.value("DisplayVersion").toString(), "2.0.131");
  EXPECT_EQ(entry.value("ExecutableName").toString(), "Qsten2.exe");
  EXPECT_EQ(entry.value("InstallLocation").toString(), dir);
  // The path holds spaces, as in "Program Files", so it is stored in quotes; without them Windows
  // could take the part before the first space for the program.
  EXPECT_EQ(entry.value("UninstallString").toString(), "\"" + dir + "/Uninstall.exe\"");
  EXPECT_EQ(entry.value("NoModify").toInt(), 1);
  EXPECT_EQ(entry.value("NoRepair").toInt(), 1);
  EXPECT_EQ(entry.value("Publisher").toString(), "Velmora");
  EXPECT_EQ(entry.value("VersionMajor").toInt(), 2);
  EXPECT_EQ(entry.value("VersionMinor").toInt(), 0);
  EXPECT_EQ(entry.value("currentLangua").toString(), "en_US");

  RegistrySettings privacy(QLatin1String(kPrivacy), RegistrySettings::Registry64Format);
  EXPECT_EQ(privacy.value("DataSharingEnabled").toString(), "true");
  EXPECT_EQ(privacy.value("mpid").toString(), "");  // the preset cut at its first "?"
  EXPECT_EQ(privacy.value("latitude").toString(), "0");
  EXPECT_EQ(privacy.value("city_name").toString(), "");

  wchar_t desktop[MAX_PATH];
  // The desktop folder is asked of the simulated Windows rather than spelled out, so the test
  // follows wherever that machine keeps it.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, desktop), S_OK);
  const fs::path desktopLink =
      fs::path(QString::fromWCharArray(desktop).toStdString()) / "Velmora SSD Quillstone 2.0.lnk";
  EXPECT_TRUE(fs::exists(desktopLink));
  // The spellings differ on purpose of the check: the folder carries the application name with
  // "VELMORA", the link itself the mixed-case name. On a file system that respects case both must
  // match exactly.
  const fs::path startLink = m_->letterFolder('C') / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
                             "Velmora" / "VELMORA SSD Quillstone 2.0" / "Velmora SSD Quillstone 2.0.lnk";
  EXPECT_TRUE(fs::exists(startLink));
  // That the file exists doesn't make it a link. lnkinfo parses it, so the description and the
  // program name are read from the link's own data.
  const std::string info = testsupport::runCommand("lnkinfo '" + startLink.string() + "'");
  EXPECT_NE(info.find("Shortcut Description"), std::string::npos) << info;
  EXPECT_NE(info.find("Qsten2.exe"), std::string::npos) << info;
}

// Each case breaks one step of an otherwise working installation, and the same checks follow for
// all of them: the result, the events sent before the failure, no uninstall entry, no privacy
// values, no Start menu folder, and the target as it stood before. The events show how far the
// worker came: none for the old build, one when the first is refused, both for whatever fails
// later.
TEST_F(Installation, FailuresLeaveNothingInstalled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int result;
    std::vector<QByteArray> events;
    // A folder that stood at the target before: what it held, as it was, and nothing more.
    std::map<fs::path, std::string> existing = {};
  };
  const std::vector<Case> cases = {
      {"build 19043",
       [&] { sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.windowsBuild = 19043; }); },
       InstallationController::ERR_UNSUPPORTED_OS_VERS,
       {}},
      {"installation event refused",
       [&] { installStatus_ = 500; },
       InstallationController::ERR_CONNECTION_FAILED,
       {"vrlx_install"}},
      {"consent event refused",
       [&] { consentStatus_ = 500; },
       InstallationController::ERR_CONNECTION_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"150 MiB and a bit free",
       [&] {
         // 157286400 + 1048575 = 158334975 bytes, one byte short of 151 MiB. It is refused, so the
         // part beyond the 150 whole MiB does not help.
         sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.freeBytes["C"] = (150ull << 20) + 1048575; });
       },
       InstallationController::ERR_NOT_ENOUGH_SPACE,
       {"vrlx_install", "vrlxdata_consent"}},
      {"no payload",
       [&] { fs::remove(work_.path() / "data.zip"); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"payload without the program",
       [&] {
         // This writes over the complete payload that the loop has put there just before.
         testsupport::PayloadOptions o;
         o.mainProgram = false;
         testsupport::writePayload(work_.path() / "data.zip", o);
       },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"tar fails half-way",
       [&] { testsupport::failTarAt(m_->stateDir(), 2); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"tar does not start",
       [&] {
         sim::addStandInFault(m_->stateDir(), {"tar", sim::StandInFault::Kind::NoStart, 0, 2, -1});
       },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"tar fails in the program file",
       [&] { testsupport::failTarAt(m_->stateDir(), 0); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"tar ends at once without reading the payload",
       [&] { sim::addStandInFault(m_->stateDir(), {"tar", sim::StandInFault::Kind::Crash, 0, 0, -1}); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"tar ends with success without unpacking",
       [&] { sim::addStandInFault(m_->stateDir(), {"tar", sim::StandInFault::Kind::ExitCode, 0, 0, -1}); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"tar unpacks everything, then fails",
       [&] { sim::addStandInFault(m_->stateDir(), {"tar", sim::StandInFault::Kind::FailAfterWork, 1, 0, -1}); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"payload of another build",
       [&] { InstallationProcess::setPayloadDigestSource([] { return QByteArray(64, 'a'); }); },
       InstallationController::ERR_COMPRESS_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"registration refused",
       [&] {
         // The refusal comes after the files have been unpacked, so this case and the next check
         // that finished work is taken back, not just an early stop.
         sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
           d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
         });
       },
       InstallationController::ERR_REG_KEY_FAILED,
       {"vrlx_install", "vrlxdata_consent"}},
      {"registration refused for a folder that stood there",
       [&] {
         sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
           d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
         });
       },
       InstallationController::ERR_REG_KEY_FAILED,
       {"vrlx_install", "vrlxdata_consent"},
       {{fs::path("platforms") / "mine.txt", "the user's own"}, {"version.txt", "the user's version"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each round starts from a good payload, and arrange() runs after it and after the resets
    // below, so that a case can remove or replace the payload or change a status.
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    events_.clear();
    installStatus_ = consentStatus_ = 200;
    for (const auto& [name, content] : k.existing) {
      // Files planted here play the user's earlier folder. "version.txt" and the folder
      // "platforms" also occur in an installation, so undoing it has to tell its own files from
      // these.
      fs::create_directories((installed() / name).parent_path());
      std::ofstream(installed() / name) << content;
    }
    k.arrange();
    auto* c = runWorker();
    EXPECT_EQ(c->finalResult(), k.result);
    EXPECT_EQ(events_, k.events);
    RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
    EXPECT_FALSE(entry.contains("DisplayName"));
    RegistrySettings privacy(QLatin1String(kPrivacy), RegistrySettings::Registry64Format);
    EXPECT_FALSE(privacy.contains("DataSharingEnabled"));
    // These failures come before the unpacking, so the progress stays at the first step. The other
    // cases are not held to a value.
    if (k.result == InstallationController::ERR_CONNECTION_FAILED ||
        k.result == InstallationController::ERR_UNSUPPORTED_OS_VERS) {
      EXPECT_EQ(c->installingProgress(), 0.1);
    }
    // Nothing of what was unpacked stays, nor the folders made for it; no links lead nowhere.
    if (k.existing.empty()) {
      EXPECT_FALSE(fs::exists(m_->letterFolder('C') / "Program Files" / "Velmora"));
    } else {
      // The walk starts one level above the target. A file left in a folder beside it would appear
      // under a relative path beginning with ".." and break the comparison, as would a changed or
      // missing file of the user.
      std::map<fs::path, std::string> left;
      for (const auto& e : fs::recursive_directory_iterator(m_->letterFolder('C') / "Program Files" / "Velmora"))
        if (!e.is_directory()) left[fs::relative(e.path(), installed())] = testsupport::readFileText(e.path());
      EXPECT_EQ(left, k.existing);
    }
    EXPECT_FALSE(fs::exists(m_->letterFolder('C') / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Velmora"));
    // Start the next case on a clean machine.
    TearDown();
    // The planted files of this case would otherwise count as leftovers in the next.
    fs::remove_all(m_->letterFolder('C') / "Program Files");
    sim::clearStandInFaults(m_->stateDir());
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
      // Starting from a default Desktop undoes whatever the case changed, such as the old Windows
      // build or the denied registry key, without listing it here.
      d = sim::Desktop{};
      d.freeBytes["C"] = 200ull << 20;
    });
    // The last round ends with a SetUp() too; the test framework's own TearDown() matches it.
    SetUp();
  }
}

// A fresh installation unpacks beside its target under a name of its own: a folder of the user's
// that bears the name stays as it is, and one that an interrupted run of the setup left (its
// marker inside) goes.
TEST_F(Installation, FreshInstallationLeavesAUsersFolderBesideTheTargetAlone) {
  // The content counts, not just the file name: with this text inside, the leftover folder is
  // removed, while a folder holding an empty file of the same name is kept as the user's.
  const std::string marker = "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n";
  const struct {
    const char* name;
    testsupport::FoldersBeside before;
    testsupport::FoldersBeside after;
  } cases[] = {
      {"a user's .new", {{".new", {{"mine.txt", "the user's"}}}}, {{".new", {{"mine.txt", "the user's"}}}}},
      {"a user's .new and .new-2",
       {{".new", {{"mine.txt", "the user's"}}}, {".new-2", {{"more.txt", "more"}}}},
       {{".new", {{"mine.txt", "the user's"}}}, {".new-2", {{"more.txt", "more"}}}}},
      {"the setup's own .new left by an interrupted run",
       {{".new", {{"Quillstone-setup-folder.marker", marker}, {"version.txt", "half"}}}},
       {}},
      {"a user's .new with an empty marker",
       {{".new", {{"Quillstone-setup-folder.marker", ""}, {"mine.txt", "the user's"}}}},
       {{".new", {{"Quillstone-setup-folder.marker", ""}, {"mine.txt", "the user's"}}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The folders must stand there before the installation picks a name for its own. With ".new"
    // and ".new-2" both taken by the user, it has to find yet another.
    testsupport::plantFoldersBeside(installed(), k.before);
    install();
    EXPECT_EQ(InstallationController::instance(0)->finalResult(), InstallationController::ERR_NONE);
    for (const auto& e : testsupport::payloadEntries()) EXPECT_TRUE(fs::exists(installed() / e.name)) << e.name;
    // The marker belongs to the folder used for unpacking and must be gone once that has become
    // the installed one.
    EXPECT_FALSE(fs::exists(installed() / "Quillstone-setup-folder.marker"));
    // The comparison covers all the folders beside the target, so it also fails if the
    // installation leaves its own unpacking folder behind.
    EXPECT_EQ(testsupport::foldersBeside(installed()), k.after);
    TearDown();
    // The uninstall entry of this round stays in the registry while its folder goes. The next
    // installation writes over such an entry.
    fs::remove_all(m_->letterFolder('C') / "Program Files");
    SetUp();
  }
}

// Installing into a folder that stands there already never follows a directory link in it: the
// folder the link leads to gets nothing, and the installation stops with the folder as it was.
TEST_F(Installation, InstallationIntoAFolderNeverMergesThroughALinkInIt) {
  // The folder lies outside the target. A merge that followed the link would put the files of
  // "platforms" here, among the user's documents.
  const fs::path precious = m_->letterFolder('C') / "Users" / "User" / "Documents" / "Precious";
  fs::create_directories(precious);
  std::ofstream(precious / "letter.txt") << "dear";
  fs::create_directories(installed());
  std::ofstream(installed() / "mine.txt") << "the user's";
  // The payload's folder "platforms", here a link to the user's folder.
  fs::create_directory_symlink(precious, installed() / "platforms");
  install();
  EXPECT_EQ(InstallationController::instance(0)->finalResult(), InstallationController::ERR_COMPRESS_FAILED);
  std::map<std::string, std::string> inPrecious;
  for (const auto& f : fs::recursive_directory_iterator(precious))
    inPrecious[fs::relative(f.path(), precious).string()] = testsupport::readFileText(f.path());
  EXPECT_EQ(inPrecious, (std::map<std::string, std::string>{{"letter.txt", "dear"}}));
  // The link must still be a link: replacing it with a real folder would also alter what the user
  // had.
  EXPECT_TRUE(fs::is_symlink(installed() / "platforms"));
  // Only the two names planted above may remain, which shows that no other payload file was merged
  // before the link was noticed.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(installed())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"mine.txt", "platforms"}));
  // The parent may hold nothing but the target, so the unpacking folder has been removed as well.
  for (const auto& e : fs::directory_iterator(installed().parent_path()))
    EXPECT_EQ(e.path().filename(), installed().filename()) << "left beside it: " << e.path();
}

TEST_F(Installation, RegistryRefusalGivesSixAndAStaleEntryIsWrittenOver) {
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
  sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
    // Here the entry itself is denied, where the table of failures denies the key above it; both
    // must end in the same result.
    d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0"};
  });
  EXPECT_EQ(runWorker()->finalResult(), InstallationController::ERR_REG_KEY_FAILED);
  TearDown();
  sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.registryDenied.clear(); });
  SetUp();
  // Spelled in lower case on purpose. The registry ignores case, so the worker must update this
  // very entry rather than end up with a second one.
  RegistrySettings other(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                        "velmora ssd quillstone 2.0"),
                         RegistrySettings::Registry64Format);
  // An entry whose folder has gone, which the wizard took for no installation.
  other.setValue("DisplayVersion", "2.0.100");
  other.setValue("InstallLocation", "C:\\Gone");
  // Three values are then read back through the old spelling: the version rises from 2.0.100 to
  // 2.0.131, a display name appears, and the location changes from the vanished folder to the new
  // target.
  auto* c = runWorker();
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(other.value("DisplayVersion").toString(), "2.0.131");
  EXPECT_EQ(other.value("DisplayName").toString(), "VELMORA SSD Quillstone 2.0");
  EXPECT_EQ(other.value("InstallLocation").toString(), c->targetDir());
  EXPECT_TRUE(fs::exists(installed() / "Qsten2.exe"));
}

// The payload must be the installer's own, and no entry of it may name a place outside the
// folder or be a link: Windows' tar would unpack an absolute name inside the target with a mere
// warning. Such a payload is refused before tar runs, with a line that says why.
TEST_F(Installation, PayloadOfAnotherBuildOrWithUnsafeEntriesIsRefusedBeforeUnpacking) {
  // The first two cases fail on the digest. The others keep the digest of the payload as written,
  // so they pass that check and are refused for the one bad entry.
  const struct {
    const char* name;
    std::vector<testsupport::ZipEntry> extra;
    std::function<QByteArray()> digest;  // empty: the payload's own
    const char* line;
  } cases[] = {
      {"another build's payload", {}, [] { return QByteArray(64, '0'); }, "it is not the payload of this installer"},
      {"no digest built in", {}, [] { return QByteArray(); }, "this installer carries no digest of its payload"},
      {"absolute name", {{"/Windows/System32/evil.dll", "x"}}, {}, "\"/Windows/System32/evil.dll\" is absolute"},
      {"backslash root", {{"\\evil.dll", "x"}}, {}, "is absolute"},
      {"drive", {{"C:\\Windows\\evil.dll", "x"}}, {}, "holds a drive or stream"},
      {"drive-relative", {{"C:evil.dll", "x"}}, {}, "holds a drive or stream"},
      {"parent folder", {{"platforms/../../evil.dll", "x"}}, {}, "holds \"..\""},
      {"parent folder, backslashes", {{"..\\evil.dll", "x"}}, {}, "holds \"..\""},
      {"link", {{"docs", "C:\\Users\\User\\Documents", testsupport::ZipEntry::Kind::Symlink}}, {}, "is a link"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto entries = testsupport::payloadEntries();
    // The bad entry is added behind the complete, valid ones, so nothing else about the payload
    // can cause the refusal.
    entries.insert(entries.end(), k.extra.begin(), k.extra.end());
    ASSERT_TRUE(testsupport::writeZip(work_.path() / "data.zip", entries));
    if (k.digest) InstallationProcess::setPayloadDigestSource(k.digest);
    // The journal outlasts TearDown() and SetUp(), so it is emptied to make the check for no tar
    // run speak of this round alone.
    sim::StandInJournal::clear(m_->stateDir());
    const QStringList lines = collectingLines([&] { runWorker(); });
    EXPECT_EQ(InstallationController::instance(0)->finalResult(), InstallationController::ERR_COMPRESS_FAILED);
    EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "tar").empty());
    // One line gives the refusal, one the reason and one the text the user sees. Exactly one match
    // for each also catches a reason reported twice.
    EXPECT_TRUE(lines.filter("The payload \"data.zip\" is refused: ").size() == 1 && lines.filter(k.line).size() == 1 &&
                lines.filter("shows this as \"Decompression failed.\"").size() == 1)
        << lines.join('\n').toStdString();
    EXPECT_FALSE(fs::exists(m_->letterFolder('C') / "Program Files" / "Velmora"));
    EXPECT_FALSE(fs::exists(m_->letterFolder('C') / "Windows" / "System32" / "evil.dll"));
    EXPECT_FALSE(RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).contains("DisplayName"));
    TearDown();
    SetUp();
  }
}

// The payload is held from its check to the end of its unpacking so that nobody may write it: a
// program that would put another payload in its place between the check and the unpacking (the
// working folder is the user's download folder), in this process or in another, is refused, and
// what is installed is the payload that was checked.
TEST_F(Installation, APayloadCannotBeSwappedBetweenTheCheckAndTheUnpacking) {
  const fs::path payload = work_.path() / "data.zip";
  const fs::path evil = work_.path() / "evil.zip";
  // The swapped payload is complete and carries another version text, so it could be installed
  // without trouble. If a swap succeeded, "version.txt" and "evil.dll" would give it away.
  auto swapped = testsupport::payloadEntries({true, 0, "6.6.6"});
  swapped.push_back({"evil.dll", "planted"});
  ASSERT_TRUE(testsupport::writeZip(evil, swapped));
  std::string evilBytes;
  {
    std::ifstream in(evil, std::ios::binary);
    evilBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_TRUE(testsupport::writePayload(payload));
  // Taken while the genuine payload is in place. The hook below returns this stored value, so a
  // swap could not change the digest that the worker compares with.
  const QByteArray digest = sha256OfFile(QStringLiteral("./data.zip"));
  DWORD inProcess = 0;
  DWORD otherProcess = 0;
  // The digest is first asked for once the payload has been hashed: the swaps come between the
  // check and the unpacking.
  InstallationProcess::setPayloadDigestSource([&] {
    const std::wstring name = payload.wstring();
    // This open allows all kinds of sharing, so a sharing violation can come only from how the
    // other handle was opened. CREATE_ALWAYS would empty the file if it succeeded.
    HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Zero stands for an open that succeeded and fails the check below. In that case the swap is
    // really carried out, so that the later checks show its effect.
    inProcess = w == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (w != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(w, evilBytes.data(), static_cast<DWORD>(evilBytes.size()), &written, nullptr);
      CloseHandle(w);
    }
    // The same attempt from a second process, since the hold must also work across processes.
    std::string line = "simprobe writefile \"" + payload.string() + "\" PK-swapped";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      // The worker waits for this hook's answer, so waiting here makes sure the attempt is over
      // before the unpacking can begin.
      WaitForSingleObject(pi.hProcess, INFINITE);
      // The exit code carries the probe's error, which has to be the sharing violation. If the
      // probe cannot be started, the error of that goes into the same variable and fails the test
      // as well.
      GetExitCodeProcess(pi.hProcess, &otherProcess);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    } else {
      otherProcess = GetLastError();
    }
    // The right digest lets the installation go on, so the test can also see which payload was
    // installed.
    return digest;
  });
  runWorker();
  EXPECT_EQ(inProcess, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(otherProcess, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(sha256OfFile(QStringLiteral("./data.zip")), digest);
  EXPECT_EQ(InstallationController::instance(0)->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131");
  EXPECT_FALSE(fs::exists(installed() / "evil.dll"));
  // Once the installation has let the payload go, it may be written again.
  HANDLE after = CreateFileW(payload.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(after, INVALID_HANDLE_VALUE);
  if (after != INVALID_HANDLE_VALUE) CloseHandle(after);
}

// Free space is asked of the system drive and of the target's, when that is another.
TEST_F(Installation, TargetOnAnotherDriveNeedsRoomThereToo) {
  const fs::path d = m_->letterFolder('D');
  fs::create_directories(d);
  // 200 MiB is enough and 100 MiB is not, on either drive. One short drive stops the installation
  // even when the other has plenty.
  const struct {
    const char* name;
    uint64_t freeOnC;
    uint64_t freeOnD;
    int result;
  } cases[] = {
      {"room on both", 200ull << 20, 200ull << 20, InstallationController::ERR_NONE},
      {"no room on the target's drive", 200ull << 20, 100ull << 20, InstallationController::ERR_NOT_ENOUGH_SPACE},
      {"no room on the system drive", 100ull << 20, 200ull << 20, InstallationController::ERR_NOT_ENOUGH_SPACE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    sim::modifyDesktop(m_->stateDir(), [&](sim::Desktop& desktop) {
      desktop.freeBytes["C"] = k.freeOnC;
      desktop.freeBytes["D"] = k.freeOnD;
    });
    auto* c = InstallationController::instance(0);
    // The target is set before runWorker(), which picks up this same controller.
    c->setTargetDir(QStringLiteral("D:\\Apps\\Quillstone"));
    runWorker();
    EXPECT_EQ(c->finalResult(), k.result);
    EXPECT_EQ(fs::exists(d / "Apps" / "Quillstone" / "Qsten2.exe"), k.result == InstallationController::ERR_NONE);
    if (k.result != InstallationController::ERR_NONE) {
      // The lack of space has to be noticed before tar is started, not by a failed unpacking.
      EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "tar").empty());
    }
    TearDown();
    fs::remove_all(d / "Apps");
    // The successful case leaves an uninstall entry on the simulated machine, which TearDown()
    // does not touch, so it is removed here together with the journal.
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove(QStringLiteral("VELMORA SSD Quillstone 2.0"));
    sim::StandInJournal::clear(m_->stateDir());
    SetUp();
  }
}

TEST_F(Installation, RemovalHelpers) {
  // The helpers are called directly on this thread; the worker is never started in this test.
  InstallationController::instance(4);
  auto* p = InstallationProcess::instance();
  const fs::path dir = m_->letterFolder('C') / "R";
  fs::create_directories(dir);
  std::ofstream(dir / "ro.txt") << "x";
  // Taking the write permission away makes the file read-only, which Windows refuses to delete
  // until the attribute is cleared. removeFile has to deal with that itself.
  fs::permissions(dir / "ro.txt", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_TRUE(p->removeFile("C:\\R\\ro.txt"));
  EXPECT_FALSE(fs::exists(dir / "ro.txt"));
  // A missing file is reported as a failure, not as already removed.
  EXPECT_FALSE(p->removeFile("C:\\R\\missing.txt"));

  ASSERT_TRUE(p->createStartMenuShortcut("C:\\App", "Qsten2.exe"));
  const fs::path velmora = m_->letterFolder('C') / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Velmora";
  EXPECT_TRUE(p->removeStartMenuShortcut());
  EXPECT_FALSE(fs::exists(velmora));
  ASSERT_TRUE(p->createStartMenuShortcut("C:\\App", "Qsten2.exe"));
  // The first removal took the "Velmora" folder along because nothing else was in it. With another
  // program's folder beside ours, only our own may go.
  fs::create_directories(velmora / "Other");
  EXPECT_TRUE(p->removeStartMenuShortcut());
  EXPECT_TRUE(fs::exists(velmora / "Other"));
  EXPECT_FALSE(fs::exists(velmora / "VELMORA SSD Quillstone 2.0"));

  RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).setValue("DisplayName", "x");
  EXPECT_TRUE(p->removeUninstallRegistryKey());
  // The first call has deleted the key, so the second finds nothing and returns false.
  EXPECT_FALSE(p->removeUninstallRegistryKey());
}

TEST_F(Installation, PayloadLargerThanExpectedNeverShowsMoreThanOne) {
  // With the other files well over the 98500000 bytes the progress expects.
  const std::vector<double> progress = installLarge(99000000);
  EXPECT_GT(fs::file_size(installed() / "resources" / "data.bin"), 98500000u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  // One is reached a single time, at the end, not during the unpacking and then again.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
  for (double p : progress) EXPECT_LE(p, 1.0);
}

// Progress comes from the entries tar names, and the tree is walked once, for the totals.
TEST_F(Installation, ProgressFollowsTheExtractedBytesWithOneWalkOfTheTree) {
  // About 0.61 of the 98500000 bytes the progress expects.
  const std::vector<double> progress = installLarge(60000000);
  // The worker instance outlives its run until TearDown(), so its totals can still be read here.
  auto* worker = InstallationProcess::instance();
  EXPECT_EQ(worker->treeWalks(), 1u);
  EXPECT_GT(worker->totalSize, 60000000u);
  ASSERT_GE(progress.size(), 2u);
  // The last value is the final 1.0, so the one before it shows where the unpacking ended: a
  // little over 60000000 / 98500000, about 0.61. The tolerance of 0.001 equals 98500 bytes.
  const double beforeEnd = progress[progress.size() - 2];
  EXPECT_NEAR(beforeEnd, static_cast<double>(worker->totalSize) / 98500000.0, 0.001);
}

// The worker reports through queued calls to the controller's thread: the test's thread reads
// the values the pages read while the installation runs.
TEST_F(Installation, ConcurrentReadsOfProgressAndResultWhileTheWorkerInstalls) {
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
  // runWorker() is not used here, because the test needs its own loop to read between the events.
  auto* c = InstallationController::instance(0);
  DataMiningMgr::instance()->setDataSharingEnabled(true);
  auto* worker = InstallationProcess::instance();
  double last = 0.0;
  bool fell = false;
  worker->start();
  QElapsedTimer t;
  t.start();
  while (!worker->isFinished() && t.elapsed() < 120000) {
    // At most about a millisecond of events per turn, so that many reads fall between the worker's
    // reports.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const double now = c->installingProgress();
    // A fall is remembered and checked once after the loop, so a single drop anywhere is enough to
    // fail.
    fell = fell || now < last;
    last = now;
    (void)c->finalResult();
  }
  // The thread can finish with reports still queued; these passes deliver the final progress and
  // result before they are checked.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(fell);
  EXPECT_EQ(c->installingProgress(), 1.0);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
}
