// The removal after an installation on the same simulated machine: the running program stopped,
// the start-up task, the taskbar pin, the links, the uninstall entry and on request the settings
// gone, the program folder deleted with what can be deleted and the rest left to the clean-up
// script, which waits for the setup program's file; the install folder guarded against values
// that are no installation; and the update in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include <QDir>

#include "RegistrySettings.h"
#include "RunProgram.h"
#include "SetupFixture.h"
#include "SetupPayload.h"
#include "sim/Clock.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"
#include "sim/Tasks.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

std::mutex g_linesMutex;
QStringList g_lines;

void collectLine(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines << text;
}

const char kEntry[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0";
const char kPrivacy[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\VELMORA SSD Quillstone 2.0\\Privacy";

class Removal : public SetupFixture {
 protected:
  // The installation and what the main program adds while it is used.
  void installAndUse() {
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
    ASSERT_EQ(install()->finalResult(), InstallationController::ERR_NONE);
    resetSetup();
    sim::TaskRecord task;
    task.path = sim::taskPath("Qsten2Task\\StartUp");
    task.actions = {{"C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0\\Qsten2.exe", ""}};
    task.runLevel = 1;
    ASSERT_TRUE(sim::TaskStore(m_->stateDir()).put(task));
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.pinned = {"Velmora SSD Quillstone 2.0", "Notes"}; });
    std::ofstream(m_->letterFolder('C') / "Users" / "User" / "AppData" / "Roaming" / "Velmora" /
                  "Velmora SSD Quillstone 2.0" / "qsten2.log")
        << "log";
  }
  // The removal after `damage` has been done to the installation, with the debug lines it wrote.
  QStringList removeAfter(const std::function<void()>& damage) {
    installAndUse();
    damage();
    sim::StandInJournal::clear(m_->stateDir());
    {
      std::lock_guard<std::mutex> lock(g_linesMutex);
      g_lines.clear();
    }
    const QtMessageHandler previous = qInstallMessageHandler(collectLine);
    auto* c = runWorker(4);
    qInstallMessageHandler(previous);
    EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
    // The steps that do not depend on the folder ran.
    // schtasks is waited for one second only, so on a loaded machine it may finish after the worker.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return !sim::TaskStore(m_->stateDir()).find("Qsten2Task\\StartUp").has_value(); }, 30000));
    EXPECT_FALSE(fs::exists(desktopLink()));
    EXPECT_FALSE(fs::exists(startMenuVelmora()));
    EXPECT_FALSE(RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).contains("DisplayName"));
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return g_lines;
  }
  static bool hasLine(const QStringList& lines, const QString& text) {
    for (const QString& l : lines)
      if (l.contains(text)) return true;
    return false;
  }
  // The machine as a removal is compared with it: the main program's settings folder, which the
  // test's settings file lives in and the user chooses to keep or not, left out; the Privacy key,
  // which the removal keeps, and the maker's key above it taken out of the registry.
  testsupport::MachineSnapshot removalSnapshot() {
    for (const char* folder :
         {"ProgramData/Microsoft/Windows/Start Menu/Programs", "Users/User/Desktop", "Users/User/AppData/Local/Temp"})
      fs::create_directories(m_->letterFolder('C') / folder);
    testsupport::MachineSnapshot s = testsupport::snapshot(*m_);
    const std::string settings = "C/Users/User/AppData/Roaming/Velmora/";
    for (auto it = s.files.begin(); it != s.files.end();)
      it = it->first.rfind(settings, 0) == 0 ? s.files.erase(it) : std::next(it);
    nlohmann::json registry = nlohmann::json::parse(s.registry, nullptr, false);
    if (registry.is_discarded()) return s;
    for (auto& software : registry["HKEY_LOCAL_MACHINE"]["keys"]) {
      if (software.value("name", "") != "SOFTWARE" || !software.contains("keys")) continue;
      auto& keys = software["keys"];
      for (auto it = keys.begin(); it != keys.end();)
        it = it->value("name", "") == "Velmora" ? keys.erase(it) : std::next(it);
    }
    s.registry = registry.dump(1);
    return s;
  }
  HANDLE startProgram() {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const std::string program = (installed() / "Qsten2.exe").string();
    std::string line = "\"" + program + "\"";
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
};

}  // namespace

TEST_F(Removal, UninstallationRemovesEverythingButThePrivacyValues) {
  for (bool deleteSettings : {true, false}) {
    SCOPED_TRACE(deleteSettings);
    // What the machine holds of its own: the uninstall key every Windows has, another program's
    // task and another pin, all of which the removal leaves.
    RegistrySettings(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other"),
        RegistrySettings::Registry64Format)
        .setValue("DisplayName", "Other");
    sim::TaskRecord other;
    other.path = sim::taskPath("Other\\Backup");
    other.actions = {{"C:\\Other\\backup.exe", ""}};
    ASSERT_TRUE(sim::TaskStore(m_->stateDir()).put(other));
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.pinned = {"Notes"}; });
    testsupport::MachineSnapshot before = removalSnapshot();
    before.files.erase("C/Program Files/Velmora/");  // left by the removal of the first round
    installAndUse();
    HANDLE program = startProgram();
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(testsupport::eventually([&] { return sim::isHeld(m_->stateDir(), installed() / "Qsten2.exe"); }));
    // The setup program runs from the installed folder and holds its file and a library.
    platform::setProgramPath((installed() / "Uninstall.exe").string());
    sim::holdFile(m_->stateDir(), ::getpid(), installed() / "Uninstall.exe");
    sim::holdFile(m_->stateDir(), ::getpid(), installed() / "Qt5Core.dll");

    std::vector<double> progress;
    auto* c = InstallationController::instance(4);
    QObject::connect(c, &InstallationController::installingProgressChanged,
                     [&] { progress.push_back(c->installingProgress()); });
    events_.clear();
    runWorker(4, [&](InstallationController* k) { k->setIsDeleteAllSettings(deleteSettings); });

    EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
    EXPECT_EQ(events_, std::vector<QByteArray>{"vrlx_uninstall"});
    EXPECT_EQ(WaitForSingleObject(program, 10000), WAIT_OBJECT_0);  // it received "quit"
    CloseHandle(program);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return !sim::TaskStore(m_->stateDir()).find("Qsten2Task\\StartUp").has_value(); }, 30000));
    EXPECT_EQ(sim::readDesktop(m_->stateDir()).pinned, std::vector<std::string>{"Notes"});
    EXPECT_FALSE(fs::exists(desktopLink()));
    EXPECT_FALSE(fs::exists(startMenuVelmora()));
    EXPECT_FALSE(RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).contains("DisplayName"));
    EXPECT_TRUE(
        RegistrySettings(QLatin1String(kPrivacy), RegistrySettings::Registry64Format).contains("DataSharingEnabled"));
    const fs::path settings =
        m_->letterFolder('C') / "Users" / "User" / "AppData" / "Roaming" / "Velmora" / "Velmora SSD Quillstone 2.0";
    EXPECT_EQ(fs::exists(settings), !deleteSettings);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    if (!deleteSettings) {
      EXPECT_NE(std::find(progress.begin(), progress.end(), 0.9), progress.end());
    }
    if (deleteSettings) {
      EXPECT_EQ(std::find(progress.begin(), progress.end(), 0.9), progress.end());
    }

    // What is in use stays until the setup program has ended; then the script finishes.
    EXPECT_TRUE(fs::exists(installed() / "Uninstall.exe"));
    EXPECT_TRUE(fs::exists(installed() / "Qt5Core.dll"));
    EXPECT_FALSE(fs::exists(installed() / "Qsten2.exe"));
    sim::releaseFile(m_->stateDir(), ::getpid());
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(installed()); }, 30000));
    const auto cscript = sim::StandInJournal::runs(m_->stateDir(), "cscript");
    ASSERT_EQ(cscript.size(), 1u);
    EXPECT_EQ(cscript[0].program, "C:\\Windows\\System32\\cscript.exe");
    ASSERT_EQ(cscript[0].args.size(), 4u);
    EXPECT_EQ(cscript[0].args[0], "//nologo");
    EXPECT_EQ(cscript[0].args[2], (installed() / "Uninstall.exe").string());
    EXPECT_EQ(cscript[0].args[3], installed().string());
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(cscript[0].args[1]); }));
    EXPECT_EQ(sim::StandInJournal::runs(m_->stateDir(), "schtasks").back().program,
              "C:\\Windows\\System32\\schtasks.exe");
    EXPECT_EQ(sim::StandInJournal::runs(m_->stateDir(), "powershell").back().program,
              "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    // The machine is as it was before the installation, but for the maker's folder above the
    // program folder, now empty, and the Privacy key.
    testsupport::MachineSnapshot after = removalSnapshot();
    EXPECT_EQ(after.files.erase("C/Program Files/Velmora/"), 1u);
    EXPECT_FALSE(after.registry.empty());
    EXPECT_TRUE(before == after) << testsupport::difference(before, after);
    resetSetup();
    sim::StandInJournal::clear(m_->stateDir());
    fs::remove_all(settings.parent_path());
    settings_ = std::make_unique<SetupTestSettings>(QVariantMap{{"analytics_host", server_.hostAndPort()},
                                                                {"geolocation_host", "localhost:1"},
                                                                {"request_timeout_ms", kAnsweringServerLimitMs}});
  }
}

TEST_F(Removal, CleanupScriptIsWrittenAsItStands) {
  const char expected[] =
      "Set fso = WScript.CreateObject(\"Scripting.FileSystemObject\")\r\nfile = WScript.Arguments.Item(0)\r\n"
      "folderpath = WScript.Arguments.Item(1)\r\nSet folder = fso.GetFolder(folderpath)\r\non error resume next\r\n"
      "while fso.FileExists(file)\r\n    fso.DeleteFile(file)\r\n    WScript.Sleep(1000)\r\nwend\r\n"
      "fso.DeleteFile(folder & \"/Qt5*\")\r\nfso.DeleteFile(folder & \"/msvc*\")\r\n"
      "fso.DeleteFile(folder & \"/vcruntime*\")\r\nfso.DeleteFile(folder & \"/*.dll\")\r\n"
      "fso.DeleteFolder(folder & \"/*\")\r\nif folder.SubFolders.Count = 0 and folder.Files.Count = 0 then\r\n"
      "    Set folder = Nothing\r\n    fso.DeleteFolder folderpath, true\r\nend if\r\n"
      "fso.DeleteFile(WScript.ScriptFullName)\r\n";
  EXPECT_EQ(InstallationProcess::cleanupScript(), QByteArray(expected));
  EXPECT_EQ(InstallationProcess::cleanupScript().count("\r\n"), 19);
}

TEST_F(Removal, InstallFolderThatIsNoInstallationIsLeftAlone) {
  const fs::path other = m_->letterFolder('C') / "Data";
  fs::create_directories(other);
  std::ofstream(other / "keep.txt") << "x";
  std::ofstream(m_->letterFolder('C') / "root.txt") << "x";
  const struct {
    std::string value;
    bool deleted;
  } cases[] = {
      {"C:\\", false},
      {m_->letterFolder('C').string() + "/", false},
      {(m_->letterFolder('C') / "Data").string(), false},  // no Qsten2.exe there
      {"Data", false},                                     // relative
      {installed().string(), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    if (k.deleted) {
      ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
      ASSERT_EQ(install()->finalResult(), InstallationController::ERR_NONE);
      resetSetup();
    }
    RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format)
        .setValue("InstallLocation", QString::fromStdString(k.value));
    sim::StandInJournal::clear(m_->stateDir());
    runWorker(4);
    // The clean-up script runs detached: its start reaches the journal when the child is up.
    if (k.deleted) {
      EXPECT_TRUE(testsupport::eventually([&] { return !sim::StandInJournal::runs(m_->stateDir(), "cscript").empty(); },
                                          30000));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(installed()); }, 30000));
    EXPECT_TRUE(fs::exists(other / "keep.txt"));
    EXPECT_TRUE(fs::exists(m_->letterFolder('C') / "root.txt"));
    EXPECT_EQ(sim::StandInJournal::runs(m_->stateDir(), "cscript").size(), k.deleted ? 1u : 0u);
    EXPECT_EQ(sim::StandInJournal::runs(m_->stateDir(), "qsten2").size(), k.deleted ? 1u : 0u);
    resetSetup();
  }
}

TEST_F(Removal, UpdateReplacesTheOldInstallationAndKeepsTheLinks) {
  installAndUse();
  RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).setValue("DisplayVersion", "2.0.100");
  testsupport::PayloadOptions next;
  next.version = "2.0.131-new";
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
  events_.clear();
  auto* c = runWorker(3);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(events_, (std::vector<QByteArray>{"vrlx_uninstall", "vrlx_install", "vrlxdata_consent"}));
  RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
  EXPECT_EQ(entry.value("DisplayVersion").toString(), "2.0.131");
  EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131-new");
  EXPECT_TRUE(fs::exists(desktopLink()));
  EXPECT_TRUE(fs::exists(startMenuVelmora()));
  EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "cscript").empty());
}

TEST_F(Removal, UpdateWithoutPayloadKeepsTheOldInstallation) {
  installAndUse();
  fs::remove(work_.path() / "data.zip");
  events_.clear();
  auto* c = runWorker(3);
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_COMPRESS_FAILED);
  EXPECT_TRUE(fs::exists(installed() / "Qsten2.exe"));
  EXPECT_TRUE(RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).contains("DisplayName"));
  EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty());
  EXPECT_EQ(events_, std::vector<QByteArray>{"vrlx_uninstall"});
}

TEST_F(Removal, WithoutInstallLocationNothingIsStoppedOrDeletedThere) {
  const QStringList lines = removeAfter(
      [&] { RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).remove("InstallLocation"); });
  EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty());
  EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "cscript").empty());
  EXPECT_TRUE(fs::exists(installed() / "Qsten2.exe"));
  EXPECT_FALSE(hasLine(lines, "removeUninstallRegistryKey - FAILED."));
}

TEST_F(Removal, EntryAlreadyGoneGivesTheFailedLine) {
  const QStringList lines = removeAfter([&] {
    RegistrySettings root(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                          RegistrySettings::Registry64Format);
    root.remove("VELMORA SSD Quillstone 2.0");
  });
  EXPECT_TRUE(hasLine(lines, "removeUninstallRegistryKey - FAILED."));
  EXPECT_TRUE(fs::exists(installed() / "Qsten2.exe"));
}

TEST_F(Removal, InstanceIgnoringQuitKeepsItsFileWhileTheRestGoes) {
  HANDLE program = nullptr;
  removeAfter([&] {
    program = startProgram();
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(testsupport::eventually([&] { return sim::isHeld(m_->stateDir(), installed() / "Qsten2.exe"); }));
    // Its "--quit" run ends at once without sending the message.
    sim::addStandInFault(m_->stateDir(), {"qsten2", sim::StandInFault::Kind::ExitCode, 0, 0, 1});
  });
  EXPECT_EQ(sim::StandInJournal::runs(m_->stateDir(), "qsten2").size(), 1u);  // the --quit run
  EXPECT_EQ(WaitForSingleObject(program, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(fs::exists(installed() / "Qsten2.exe"));
  EXPECT_FALSE(fs::exists(installed() / "version.txt"));
  sim::clearStandInFaults(m_->stateDir());
  TerminateProcess(program, 0);
  WaitForSingleObject(program, 10000);
  CloseHandle(program);
}

TEST_F(Removal, PinStaysWhenTheShellNamesItsVerbOtherwise) {
  removeAfter([&] {
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.unpinVerb = "Von Taskleiste l\xc3\xb6sen"; });
  });
  const auto pinned = sim::readDesktop(m_->stateDir()).pinned;
  EXPECT_NE(std::find(pinned.begin(), pinned.end(), "Velmora SSD Quillstone 2.0"), pinned.end());
  EXPECT_FALSE(fs::exists(installed() / "Qsten2.exe"));
}

// An update that fails at any step leaves the old installation as it was: its files, its entry
// and its links, and it starts; nothing of the new one stays beside it.
TEST_F(Removal, UpdateThatCannotInstallKeepsTheOldInstallation) {
  const std::vector<QByteArray> allEvents = {"vrlx_uninstall", "vrlx_install", "vrlxdata_consent"};
  HANDLE running = nullptr;  // an old program that a case keeps running
  const struct {
    const char* name;
    std::function<void()> arrange;
    InstallationController::FinalResult result;
    std::vector<QByteArray> events;
    bool stopped;  // the old program was asked to quit (and its start-up task removed)
  } cases[] = {
      {"too little space",
       [&] { sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.freeBytes["C"] = 150ull << 20; }); },
       InstallationController::ERR_NOT_ENOUGH_SPACE,
       {"vrlx_uninstall"},
       false},
      {"installation event refused",
       [&] { installStatus_ = 500; },
       InstallationController::ERR_CONNECTION_FAILED,
       {"vrlx_uninstall", "vrlx_install"},
       false},
      {"payload of another build",
       [&] { InstallationProcess::setPayloadDigestSource([] { return QByteArray(64, 'f'); }); },
       InstallationController::ERR_COMPRESS_FAILED,
       allEvents,
       false},
      {"tar fails in the program file (disk full)",
       [&] { testsupport::failTarAt(m_->stateDir(), 0); },
       InstallationController::ERR_COMPRESS_FAILED,
       allEvents,
       false},
      {"tar fails in a later file",
       [&] { testsupport::failTarAt(m_->stateDir(), 3); },
       InstallationController::ERR_COMPRESS_FAILED,
       allEvents,
       false},
      {"registration refused",
       [&] {
         sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
           d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0"};
         });
       },
       InstallationController::ERR_REG_KEY_FAILED,
       allEvents,
       true},
      // The old folder cannot be set aside: nothing of it may go, or a program without its
      // libraries would stay registered and linked.
      {"the running program ignores the request to quit",
       [&] {
         running = startProgram();
         ASSERT_NE(running, nullptr);
         ASSERT_TRUE(testsupport::eventually([&] { return sim::isHeld(m_->stateDir(), installed() / "Qsten2.exe"); }));
         sim::addStandInFault(m_->stateDir(), {"qsten2", sim::StandInFault::Kind::ExitCode, 0, 0, 1});
       },
       InstallationController::ERR_COMPRESS_FAILED,
       allEvents,
       true},
      {"a library held and the registration refused",
       [&] {
         sim::holdFile(m_->stateDir(), ::getpid(), installed() / "platforms" / "qwindows.dll");
         sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
           d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0"};
         });
       },
       InstallationController::ERR_COMPRESS_FAILED,
       allEvents,
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    installAndUse();
    const testsupport::MachineSnapshot before = testsupport::snapshot(*m_);
    testsupport::PayloadOptions next;
    next.version = "2.0.131-new";
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
    k.arrange();
    sim::StandInJournal::clear(m_->stateDir());
    events_.clear();
    auto* c = runWorker(3);
    sim::clearStandInFaults(m_->stateDir());
    sim::releaseFile(m_->stateDir(), ::getpid());
    if (running) {
      TerminateProcess(running, 0);
      WaitForSingleObject(running, 10000);
      CloseHandle(running);
      running = nullptr;
    }
    EXPECT_EQ(c->finalResult(), k.result);
    EXPECT_EQ(events_, k.events);
    const testsupport::MachineSnapshot after = testsupport::snapshot(*m_);
    for (const auto& [path, content] : before.files) {
      if (path.rfind("C/Program Files/", 0) == 0) {
        EXPECT_TRUE(after.files.count(path) && after.files.at(path) == content) << path;
      }
    }
    for (const auto& [path, content] : after.files) {
      if (path.rfind("C/Program Files/", 0) == 0) {
        EXPECT_TRUE(before.files.count(path)) << "new: " << path;
      }
    }
    EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131");
    RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
    EXPECT_EQ(entry.value("DisplayVersion").toString(), "2.0.131");
    EXPECT_EQ(entry.value("InstallLocation").toString(), c->targetDir());
    EXPECT_TRUE(fs::exists(desktopLink()));
    EXPECT_TRUE(fs::exists(startMenuVelmora()));
    EXPECT_EQ(sim::StandInJournal::runs(m_->stateDir(), "qsten2").size(), k.stopped ? 1u : 0u);
    if (!k.stopped) {
      EXPECT_TRUE(sim::TaskStore(m_->stateDir()).find("Qsten2Task\\StartUp").has_value());
    }
    // It starts.
    HANDLE program = startProgram();
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(testsupport::eventually([&] { return sim::isHeld(m_->stateDir(), installed() / "Qsten2.exe"); }));
    TerminateProcess(program, 0);
    WaitForSingleObject(program, 10000);
    CloseHandle(program);
    resetSetup();
    installStatus_ = 200;
    InstallationProcess::setPayloadDigestSource(nullptr);
    trustPayloadInWorkingFolder();
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
      d.freeBytes["C"] = 200ull << 20;
      d.tarFailEntry = -1;
      d.registryDenied.clear();
    });
  }
}

// The removal deletes its folders and what is in them, never what a link in them leads to: a
// directory link (a junction on Windows) goes itself, and so does a settings folder that is one.
TEST_F(Removal, RemovalNeverFollowsALinkOutOfItsFolders) {
  const fs::path precious = m_->letterFolder('C') / "Users" / "User" / "Documents" / "Precious";
  const fs::path settings =
      m_->letterFolder('C') / "Users" / "User" / "AppData" / "Roaming" / "Velmora" / "Velmora SSD Quillstone 2.0";
  const struct {
    const char* name;
    std::function<fs::path()> plant;  // the link made
  } cases[] = {
      {"directory link in the settings folder",
       [&] {
         fs::create_directory_symlink(precious, settings / "docs");
         return settings / "docs";
       }},
      {"directory link in a folder below the settings folder",
       [&] {
         fs::create_directories(settings / "cache");
         fs::create_directory_symlink(precious, settings / "cache" / "docs");
         return settings / "cache" / "docs";
       }},
      {"directory link in the program folder",
       [&] {
         fs::create_directory_symlink(precious, installed() / "platforms" / "docs");
         return installed() / "platforms" / "docs";
       }},
      {"directory link whose folder has gone, in the program folder",
       [&] {
         // The machine's form of a directory link whose folder may go (its text ends in a separator).
         fs::create_directory_symlink(precious / "gone" / "", installed() / "platforms" / "old");
         return installed() / "platforms" / "old";
       }},
      {"file link in the program folder",
       [&] {
         fs::create_symlink(precious / "letter.txt", installed() / "letter.txt");
         return installed() / "letter.txt";
       }},
      {"the settings folder is a link",
       [&] {
         fs::rename(settings, precious / "settings");
         fs::create_directory_symlink(precious / "settings", settings);
         return settings;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::create_directories(precious / "inner");
    std::ofstream(precious / "letter.txt") << "dear";
    std::ofstream(precious / "inner" / "photo.jpg") << "jpeg";
    installAndUse();
    const fs::path link = k.plant();
    auto* c = runWorker(4, [](InstallationController* k) { k->setIsDeleteAllSettings(true); });
    EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
    EXPECT_EQ(testsupport::readFileText(precious / "letter.txt"), "dear");
    EXPECT_EQ(testsupport::readFileText(precious / "inner" / "photo.jpg"), "jpeg");
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(settings)));
    if (fs::exists(precious / "settings")) {
      EXPECT_TRUE(fs::exists(precious / "settings" / "qsten2.log"));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(installed()); }, 30000));
    resetSetup();
    sim::StandInJournal::clear(m_->stateDir());
    fs::remove_all(settings.parent_path());
    settings_ = std::make_unique<SetupTestSettings>(QVariantMap{{"analytics_host", server_.hostAndPort()},
                                                                {"geolocation_host", "localhost:1"},
                                                                {"request_timeout_ms", kAnsweringServerLimitMs}});
  }
}

// The program folder itself a directory link (the installation moved to a folder of the user's,
// the link left at its place), whose removal is refused at the first try: what the link leads to
// is no folder of the removal's, so the user's files there stay whether the link goes at once,
// later, or not at all.
TEST_F(Removal, AProgramFolderThatIsALinkKeepsWhatItLeadsToWhenTheLinkStays) {
  const fs::path real = m_->letterFolder('C') / "Users" / "User" / "Documents" / "Tools";
  installAndUse();
  fs::create_directories(real.parent_path());
  fs::rename(installed(), real);
  fs::create_directory_symlink(real, installed());
  std::ofstream(real / "notes.txt") << "mine";
  sim::StandInJournal::clear(m_->stateDir());
  {
    platform::FileCallFaults refused(installed().string(), 1, ERROR_ACCESS_DENIED, 1);
    refused.exactly(installed().string());
    refused.countOnly({platform::FileCall::RemoveFolder});
    runWorker(4);
    EXPECT_EQ(refused.failed(), 1u);
  }
  // The script that takes what the uninstaller's own process held has ended.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return !sim::StandInJournal::runs(m_->stateDir(), "cscript").empty(); }, 30000));
  const auto script = sim::StandInJournal::runs(m_->stateDir(), "cscript").front();
  EXPECT_TRUE(testsupport::eventually([&] { return !sim::processAlive(script.pid); }, 30000));
  EXPECT_EQ(testsupport::readFileText(real / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed())));
}

// Read-only files and folders in the folders the removal deletes go with them.
TEST_F(Removal, ReadOnlyFilesGoWithTheirFolders) {
  const fs::path settings =
      m_->letterFolder('C') / "Users" / "User" / "AppData" / "Roaming" / "Velmora" / "Velmora SSD Quillstone 2.0";
  installAndUse();
  fs::create_directories(settings / "reports");
  std::ofstream(settings / "reports" / "old.pdf") << "pdf";
  const fs::path readOnly[] = {installed() / "version.txt", installed() / "platforms" / "qwindows.dll",
                               settings / "qsten2.log", settings / "reports" / "old.pdf"};
  for (const fs::path& f : readOnly) fs::permissions(f, fs::perms::owner_write, fs::perm_options::remove);
  // Folders marked read-only, which Windows keeps until the mark is cleared.
  for (const fs::path& f : {installed() / "platforms", settings / "reports"}) {
    const std::string windowsPath = "C:\\" + fs::relative(f, m_->letterFolder('C')).string();
    ASSERT_TRUE(SetFileAttributesA(windowsPath.c_str(), FILE_ATTRIBUTE_READONLY)) << windowsPath;
    ASSERT_NE(GetFileAttributesA(windowsPath.c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << windowsPath;
  }
  auto* c = runWorker(4, [](InstallationController* k) { k->setIsDeleteAllSettings(true); });
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
  for (const fs::path& f : readOnly) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_TRUE(testsupport::eventually([&] { return !fs::exists(installed()); }, 30000));
}

// A file that something holds for a moment (a scanner) when the removal deletes it goes all the
// same: unregistered, nothing would ever clear it. The files the uninstaller itself holds until it
// ends are left to the clean-up script at once, without a wait.
TEST_F(Removal, AFileHeldForAMomentGoesAndTheUninstallersOwnAreLeftToTheScript) {
  for (const char* file : {"version.txt", "Qsten2.exe", "crash.dmp"}) {
    SCOPED_TRACE(file);
    installAndUse();
    std::ofstream(installed() / "crash.dmp") << "the program's";
    platform::setProgramPath((installed() / "Uninstall.exe").string());
    for (const fs::path& own : {installed() / "Uninstall.exe", installed() / "Qt5Core.dll",
                                installed() / "platforms" / "qwindows.dll"})
      sim::holdFile(m_->stateDir(), ::getpid(), own);
    sim::StandInJournal::clear(m_->stateDir());
    ULONGLONG waited = 0;
    size_t refused = 0;
    {
      sim::VirtualTimeScope virtualTime;
      platform::FileCallFaults scanner(installed().string(), 1, ERROR_SHARING_VIOLATION, 5);
      scanner.named(file);
      scanner.countOnly({platform::FileCall::Delete});
      const ULONGLONG before = GetTickCount64();
      EXPECT_EQ(runWorker(4)->finalResult(), InstallationController::ERR_NONE);
      waited = GetTickCount64() - before;
      refused = scanner.failed();
    }
    EXPECT_EQ(refused, 5u);
    EXPECT_FALSE(fs::exists(installed() / file));
    // The removal's own pauses take about 1 s; a wait for the uninstaller's files would take 10 s.
    EXPECT_LT(waited, 5000u);
    sim::releaseFile(m_->stateDir(), ::getpid());
    platform::setProgramPath("");
    ASSERT_TRUE(testsupport::eventually(
        [&] { return !sim::StandInJournal::runs(m_->stateDir(), "cscript").empty(); }, 30000));
    const auto script = sim::StandInJournal::runs(m_->stateDir(), "cscript").front();
    EXPECT_TRUE(testsupport::eventually([&] { return !sim::processAlive(script.pid); }, 30000));
    EXPECT_FALSE(fs::exists(installed()));
    resetSetup();
  }
}

// A file of the old installation that stays in use keeps its folder: the update waits its bounded
// time for it, then stops with the old installation whole, the file in use included, and names
// the cause.
TEST_F(Removal, UpdateStopsWithTheOldInstallationWholeWhenAFileOfItStaysHeld) {
  installAndUse();
  std::ofstream(installed() / "crash.dmp") << "in use";
  sim::holdFile(m_->stateDir(), ::getpid(), installed() / "crash.dmp");
  testsupport::PayloadOptions next;
  next.version = "2.0.131-new";
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
  sim::VirtualTimeScope virtualTime;
  const ULONGLONG before = GetTickCount64();
  {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  const QtMessageHandler previous = qInstallMessageHandler(collectLine);
  auto* c = runWorker(3);
  qInstallMessageHandler(previous);
  const ULONGLONG waited = GetTickCount64() - before;
  sim::releaseFile(m_->stateDir(), ::getpid());
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_COMPRESS_FAILED);
  const QString folder = QDir::toNativeSeparators(c->targetDir());
  EXPECT_TRUE(c->finalResultCause().startsWith(folder + " is in use.")) << c->finalResultCause().toStdString();
  EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131");
  EXPECT_TRUE(fs::exists(installed() / "platforms" / "qwindows.dll"));
  EXPECT_EQ(testsupport::readFileText(installed() / "crash.dmp"), "in use");
  for (const auto& e : fs::directory_iterator(installed().parent_path()))
    EXPECT_EQ(e.path().filename(), installed().filename()) << "left beside it: " << e.path();
  std::lock_guard<std::mutex> lock(g_linesMutex);
  EXPECT_TRUE(hasLine(g_lines, "the old installation cannot be set aside")) << g_lines.join('\n').toStdString();
  // The update's own pauses take about 2 s, the wait for the folder 10 s, and no more.
  EXPECT_GE(waited, 12000u);
  EXPECT_LT(waited, 16000u);
}

namespace {

// Lets go of the test's held files `g_releaseAfterMs` of the machine's clock after the update
// first says that its folder is in use: the release is tied to the update's first try, not to
// when the update started.
std::filesystem::path g_stateDir;
uint64_t g_releaseAfterMs = 0;
bool g_releaseScheduled = false;
uint64_t g_firstInUseMs = 0;

void releaseAfterTheFirstTry(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  collectLine(type, context, text);
  if (!text.contains(" is in use") || g_releaseScheduled) return;
  g_releaseScheduled = true;
  g_firstInUseMs = sim::Clock::instance().nowMs();
  sim::Clock::instance().schedule(g_firstInUseMs + g_releaseAfterMs,
                                  [] { sim::releaseFile(g_stateDir, ::getpid()); });
}

}  // namespace

// A folder let go of within the wait: the update completes (the program that held it, asked to
// quit, ended a moment later).
TEST_F(Removal, UpdateWaitsForAFolderThatIsLetGoOfWithinItsWait) {
  for (const uint64_t releaseMs : {2500u, 9000u}) {
    SCOPED_TRACE(releaseMs);
    installAndUse();
    std::ofstream(installed() / "crash.dmp") << "in use";
    sim::holdFile(m_->stateDir(), ::getpid(), installed() / "Qsten2.exe");
    testsupport::PayloadOptions next;
    next.version = "2.0.131-new";
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
    g_stateDir = m_->stateDir();
    g_releaseAfterMs = releaseMs;
    g_releaseScheduled = false;
    uint64_t ended = 0;
    {
      sim::VirtualTimeScope virtualTime;
      {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
      }
      const QtMessageHandler previous = qInstallMessageHandler(releaseAfterTheFirstTry);
      auto* c = runWorker(3);
      qInstallMessageHandler(previous);
      ended = sim::Clock::instance().nowMs();
      sim::releaseFile(m_->stateDir(), ::getpid());
      EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
      EXPECT_TRUE(c->finalResultCause().isEmpty());
    }
    ASSERT_TRUE(g_releaseScheduled) << "the update never found its folder in use";
    EXPECT_GE(ended - g_firstInUseMs, releaseMs);
    EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131-new");
    EXPECT_FALSE(fs::exists(installed() / "crash.dmp")) << "the old installation's files stayed";
    for (const auto& e : fs::directory_iterator(installed().parent_path()))
      EXPECT_EQ(e.path().filename(), installed().filename()) << "left beside it: " << e.path();
    RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
    EXPECT_EQ(entry.value("DisplayVersion").toString(), "2.0.131");
    resetSetup();
  }
}

// Folders beside the installation that a user named as the update names its own stay as they
// are; what an interrupted run of the setup left there (its marker inside) goes.
TEST_F(Removal, UpdateClearsOnlyItsOwnLeftoversBesideTheInstallation) {
  const std::string marker = "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n";
  const struct {
    const char* name;
    testsupport::FoldersBeside before;
    testsupport::FoldersBeside after;
  } cases[] = {
      {"a user's .old and .new",
       {{".old", {{"mine.txt", "the user's"}}}, {".new", {{"notes.txt", "the user's notes"}}}},
       {{".old", {{"mine.txt", "the user's"}}}, {".new", {{"notes.txt", "the user's notes"}}}}},
      {"a user's .old with a marker of other words",
       {{".old", {{"Quillstone-setup-folder.marker", "mine"}, {"mine.txt", "the user's"}}}},
       {{".old", {{"Quillstone-setup-folder.marker", "mine"}, {"mine.txt", "the user's"}}}}},
      {"the setup's own .old and .new left by an interrupted run",
       {{".old", {{"Quillstone-setup-folder.marker", marker}, {"Qsten2.exe", "an older program"}}},
        {".new", {{"Quillstone-setup-folder.marker", marker}, {"version.txt", "half"}}}},
       {}},
      {"a user's .old and the setup's own .old-2",
       {{".old", {{"mine.txt", "the user's"}}},
        {".old-2", {{"Quillstone-setup-folder.marker", marker}, {"Qsten2.exe", "an older program"}}}},
       {{".old", {{"mine.txt", "the user's"}}}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    installAndUse();
    testsupport::plantFoldersBeside(installed(), k.before);
    testsupport::PayloadOptions next;
    next.version = "2.0.131-new";
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
    auto* c = runWorker(3);
    EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
    EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131-new");
    EXPECT_FALSE(fs::exists(installed() / "Quillstone-setup-folder.marker"));
    EXPECT_EQ(testsupport::foldersBeside(installed()), k.after);
    for (const auto& [suffix, files] : k.before) fs::remove_all(installed().string() + suffix);
    resetSetup();
  }
}

// Whatever run left the setup's own folders beside the installation, the next installation,
// update or removal clears them; a user's folder named as the setup names its own, one with a
// marker of other words, an old installation a failed update kept (no longer marked) and a link
// to a marked folder elsewhere stay as they are.
TEST_F(Removal, EveryRunClearsTheSetupsOwnLeftoversAndOnlyThose) {
  const std::string marker = "Made by the SSD Quillstone 2.0 setup, which removes this folder.\r\n";
  const testsupport::FoldersBeside own = {
      {".new-2", {{"Quillstone-setup-folder.marker", marker}, {"Qsten2.exe", "a held new program"}}},
      {".old-3", {{"Quillstone-setup-folder.marker", marker}, {"Qsten2.exe", "an older program"}}},
      {".replaced", {{"Quillstone-setup-folder.marker", marker}, {"0", "a replaced file"}}},
  };
  const testsupport::FoldersBeside others = {
      {".old", {{"Qsten2.exe", "a kept old program"}, {"Quillstone-setup-folder.marker", ""}}},
      {".new", {{"Quillstone-setup-folder.marker", "mine"}, {"notes.txt", "the user's notes"}}},
      {".replaced-3", {{"mine.txt", "the user's"}}},
  };
  const fs::path elsewhere = m_->letterFolder('C') / "Users" / "User" / "Documents" / "Elsewhere";
  const struct {
    const char* name;
    quint32 mode;
  } runs[] = {{"an installation", 0}, {"an update", 3}, {"a removal", 4}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    if (r.mode != 0) installAndUse();
    fs::create_directories(installed().parent_path());
    testsupport::plantFoldersBeside(installed(), own);
    testsupport::plantFoldersBeside(installed(), others);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "Quillstone-setup-folder.marker", std::ios::binary) << marker;
    std::ofstream(elsewhere / "letter.txt") << "dear";
    fs::create_directory_symlink(elsewhere, installed().string() + ".old-2");
    testsupport::PayloadOptions next;
    next.version = "2.0.131-new";
    ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));
    auto* c = r.mode == 0 ? install() : runWorker(r.mode);
    EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
    testsupport::FoldersBeside after = testsupport::foldersBeside(installed());
    EXPECT_TRUE(fs::is_symlink(installed().string() + ".old-2"));
    after.erase(".old-2");
    EXPECT_EQ(after, others);
    EXPECT_EQ(testsupport::readFileText(elsewhere / "letter.txt"), "dear");
    EXPECT_EQ(testsupport::readFileText(elsewhere / "Quillstone-setup-folder.marker"), marker);
    resetSetup();
    fs::remove_all(installed().parent_path());
    fs::remove_all(elsewhere);
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove("VELMORA SSD Quillstone 2.0");
  }
}

// The clean-up script started after its folder has gone: GetFolder on its fourth line fails
// before "on error resume next", so the script stops there and deletes nothing, itself included.
TEST_F(Removal, CleanupScriptStopsAtItsFourthLineWhenTheFolderHasGone) {
  const fs::path script = m_->letterFolder('C') / "Windows" / "Temp" / "Uninstall.vbs";
  fs::create_directories(script.parent_path());
  std::ofstream(script, std::ios::binary) << InstallationProcess::cleanupScript().toStdString();
  std::ofstream(m_->letterFolder('C') / "Uninstall.exe") << "MZ";
  const auto r = testsupport::runProgram(
      "C:\\Windows\\System32\\cscript.exe //nologo C:\\Windows\\Temp\\Uninstall.vbs C:\\Uninstall.exe "
      "\"C:\\Program Files\\Velmora\\Gone\"");
  EXPECT_NE(r.exitCode, 0u);
  EXPECT_NE(r.output.find("(4, 1) Microsoft VBScript runtime error: Path not found"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(script));
  EXPECT_TRUE(fs::exists(m_->letterFolder('C') / "Uninstall.exe"));
}
