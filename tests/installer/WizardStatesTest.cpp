// The wizard's states without the window: the first page by start, the transitions of each page's
// two actions, the programs and addresses started at the end (through the layer, in the stand-in
// journal), and the end of the process through the replaceable ender.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include <fstream>

#include "RegistrySettings.h"
#include "RunProgram.h"
#include "SetupFixture.h"
#include "SetupPayload.h"
#include "WizardStates.h"
#include "sim/StandIns.h"

namespace fs = std::filesystem;

namespace {

class Wizard : public WizardFixture {
 protected:
  // The mode goes in with instance(), before createFirstState() chooses the page from it.
  InstallationController* start(quint32 mode) {
    auto* c = InstallationController::instance(mode);
    DataMiningMgr::instance();
    c->createFirstState();
    return c;
  }
  // Ends the instance of the installed program that a test started.
  static DWORD runProgramQuit() { return testsupport::runProgram("\"C:\\App\\Qsten2.exe\" --quit").exitCode; }
  // Page changes that follow the worker need this thread's event loop, so it is run in passes of
  // at most 20 ms for up to two minutes. A page already shown returns true without handling any
  // event.
  bool waitForPage(InstallationController* c, const QString& page) {
    QElapsedTimer t;
    t.start();
    while (c->currentPage() != page && t.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return c->currentPage() == page;
  }
  // A null string leaves its value out, while an empty one writes an empty value. Nothing is
  // deleted here: a value from an earlier call survives a null argument, so a caller that needs it
  // absent removes the key first.
  void writeEntry(const QString& location, const QString& icon, const QString& uninstall) {
    RegistrySettings e(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                      "velmora ssd QUILLSTONE 2.0"),
                       RegistrySettings::Registry64Format);
    if (!location.isNull()) e.setValue("InstallLocation", location);
    if (!icon.isNull()) e.setValue("DisplayIcon", icon);
    if (!uninstall.isNull()) e.setValue("UninstallString", uninstall);
    e.setValue("DisplayVersion", "9.9.9");
  }
};

}  // namespace

TEST_F(Wizard, FirstPageByStart) {
  // Build 19043 is Windows 10 21H1, just below the 21H2 that setup asks for, and 19045 is 22H2.
  // The first must end on the finish page before a language can be chosen.
  InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19043"); });
  auto* c = start(0);
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/FinishedPage.qml");
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_UNSUPPORTED_OS_VERS);
  resetSetup();
  InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
  EXPECT_EQ(start(0)->currentPage(), "qrc:/ui/Pages/LanguageSelectionPage.qml");
  resetSetup();
  EXPECT_EQ(start(4)->currentPage(), "qrc:/ui/Pages/UninstallPage.qml");
  resetSetup();
  // Update: the installing page first, the worker running at once, then the finish page.
  c = start(3);
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/InstallingPage.qml");
  // Without a payload the worker can fail before this line runs, so a finished one is accepted as
  // well as a running one.
  EXPECT_TRUE(InstallationProcess::instance()->isRunning() || InstallationProcess::instance()->isFinished());
  EXPECT_TRUE(waitForPage(c, "qrc:/ui/Pages/FinishedPage.qml"));
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_COMPRESS_FAILED);  // no payload
}

TEST_F(Wizard, LanguagePageLeadsByConsentAndInstalledProduct) {
  // Only Installed has the entry, the folder and a regular program file together, and only it may
  // lead to the maintenance page. Each other value lacks one of these and must be treated as a new
  // installation.
  enum class Leftover { None, Installed, EntryWithoutFolder, FolderWithoutProgram, ProgramIsAFolder };
  const struct {
    const char* name;
    Leftover entry;
    bool ask;
    const char* next;
    // The consent expected after the first action: false while the privacy page still has to ask
    // or is passed over for maintenance, true where no question is needed.
    bool sharing;
  } cases[] = {
      {"ask", Leftover::None, true, "qrc:/ui/Pages/PrivacyPage.qml", false},
      {"no need to ask", Leftover::None, false, "qrc:/ui/Pages/SelectingTargetDirPage.qml", true},
      {"installed, other letter case", Leftover::Installed, true, "qrc:/ui/Pages/MaintainPage.qml", false},
      // A removal stopped between the folder and the entry, or a folder deleted by hand.
      {"entry whose folder is gone", Leftover::EntryWithoutFolder, true, "qrc:/ui/Pages/PrivacyPage.qml", false},
      {"entry whose folder lacks the program", Leftover::FolderWithoutProgram, false,
       "qrc:/ui/Pages/SelectingTargetDirPage.qml", true},
      {"entry whose program is a folder", Leftover::ProgramIsAFolder, true, "qrc:/ui/Pages/PrivacyPage.qml", false},
  };
  const fs::path app = m_->letterFolder('C') / "App";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Files of the case before would change this one: the program left by Installed would make the
    // entry without a folder look like a complete installation.
    fs::remove_all(app);
    if (k.entry != Leftover::None) writeEntry("C:\\App", "C:\\App\\Qsten2.exe", "\"C:\\App\\Uninstall.exe\"");
    if (k.entry == Leftover::Installed || k.entry == Leftover::FolderWithoutProgram) {
      fs::create_directories(app);
      std::ofstream(app / "Uninstall.exe") << "MZ";
    }
    if (k.entry == Leftover::Installed) std::ofstream(app / "Qsten2.exe") << "MZ";
    // A bare existence check would be satisfied by this folder, yet the case expects the privacy
    // page and mode 0.
    if (k.entry == Leftover::ProgramIsAFolder) fs::create_directories(app / "Qsten2.exe");
    auto* c = start(0);
    auto* d = DataMiningMgr::instance();
    ASSERT_TRUE(waitForPage(c, "qrc:/ui/Pages/LanguageSelectionPage.qml"));
    QElapsedTimer t;
    // Detection gets up to 20 seconds to finish first, so that the value the case sets next is the
    // later one.
    t.start();
    while (!d->legalAreaDetected() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    d->setShowDataCollection(k.ask);
    const QString local = c->startTime();
    c->doAction();
    EXPECT_EQ(c->currentPage(), k.next);
    EXPECT_EQ(d->dataSharingEnabled(), k.sharing);
    // The start was made with mode 0; finding the installed product is what turns it into 2.
    EXPECT_EQ(c->mode(), k.entry == Leftover::Installed ? 2u : 0u);
    // Checks the form only: UTC to the second with a closing Z. Milliseconds or an offset such as
    // +02:00 would not match. The time read before the action is printed for comparison.
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(c->startTime()).hasMatch())
        << c->startTime().toStdString() << " was " << local.toStdString();
    resetSetup();
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove(QStringLiteral("velmora ssd QUILLSTONE 2.0"));
  }
  // Privacy: Next goes to the folder page, Cancel ends the process.
  auto* c = start(0);
  DataMiningMgr::instance()->setShowDataCollection(true);
  c->doAction();
  ASSERT_EQ(c->currentPage(), "qrc:/ui/Pages/PrivacyPage.qml");
  c->cancelAction();
  // The controller is still on the privacy page after the counted end, so the same start can test
  // the other action too.
  EXPECT_EQ(ended_, 1);
  c->doAction();
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/SelectingTargetDirPage.qml");
}

TEST_F(Wizard, MaintenanceOpensTheUninstallerOrStartsTheProgram) {
  fs::create_directories(m_->letterFolder('C') / "App");
  std::ofstream(m_->letterFolder('C') / "App" / "Qsten2.exe") << "MZ";
  const struct {
    QString uninstall;
    const char* address;
  } cases[] = {
      {"\"C:\\App\\Uninstall.exe\"", "file:///C:\\App\\Uninstall.exe"},
      {"C:\\App\\Uninstall.exe", "file:///C:\\App\\Uninstall.exe"},
      {QString(""), "file:///"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.address);
    writeEntry("C:\\App", "C:\\App\\Qsten2.exe", k.uninstall);
    // Each case expects exactly one shell call, so the calls of the case before must go.
    sim::StandInJournal::clear(m_->stateDir());
    auto* c = start(0);
    c->doAction();
    ASSERT_EQ(c->currentPage(), "qrc:/ui/Pages/MaintainPage.qml");
    // The count runs on through the cases, so each compares with its own starting value.
    const int before = ended_;
    c->doAction();
    EXPECT_EQ(ended_, before + 1);
    const auto shell = sim::StandInJournal::runs(m_->stateDir(), "shellexecute");
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0].args.at(1), k.address);
    resetSetup();
  }
  // "Open SSD Quillstone": the installed program in its folder.
  sim::StandInJournal::clear(m_->stateDir());
  // The last case's entry is still there with its empty uninstall command. Starting the program
  // needs only the location and the icon, so this start can use it.
  auto* c = start(0);
  c->doAction();
  c->cancelAction();
  // The run is recorded some time after the action returns, so the journal is polled.
  ASSERT_TRUE(testsupport::eventually([&] { return !sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty(); }));
  const auto run = sim::StandInJournal::runs(m_->stateDir(), "qsten2").front();
  EXPECT_EQ(run.program, "C:\\App\\Qsten2.exe");
  EXPECT_EQ(fs::weakly_canonical(run.cwd), fs::weakly_canonical(m_->letterFolder('C') / "App"));
  EXPECT_EQ(runProgramQuit(), 0u);
}

TEST_F(Wizard, FinishStartsTheProgramInItsFolderOrTheDefaultOne) {
  fs::create_directories(m_->letterFolder('C') / "App");
  std::ofstream(m_->letterFolder('C') / "App" / "Qsten2.exe") << "MZ";
  // The folder has to exist, because Windows refuses to start a process in a missing working
  // directory.
  fs::create_directories(m_->letterFolder('C') / "Program Files" / "Velmora" / "Velmora SSD Quillstone 2.0");
  // The icon value names the program and the location its working folder. Without a location the
  // default folder is used; without an icon nothing is started.
  const struct {
    QString location;
    QString icon;
    fs::path cwd;
    bool started;
  } cases[] = {
      {"C:\\App", "C:\\App\\Qsten2.exe", m_->letterFolder('C') / "App", true},
      {QString(), "C:\\App\\Qsten2.exe",
       m_->letterFolder('C') / "Program Files" / "Velmora" / "Velmora SSD Quillstone 2.0", true},
      {"C:\\App", QString(), {}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.location.toStdString());
    // writeEntry() skips null values, so without this removal the second case would still find the
    // first one's location, and the third its icon.
    RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
                     RegistrySettings::Registry64Format)
        .remove(QStringLiteral("velmora ssd QUILLSTONE 2.0"));
    writeEntry(k.location, k.icon, QString());
    sim::StandInJournal::clear(m_->stateDir());
    // An unsupported version is the short way to the finish page, with no installation to run.
    InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.1"); });
    auto* c = start(0);  // the finish page at once
    ASSERT_EQ(c->currentPage(), "qrc:/ui/Pages/FinishedPage.qml");
    const int before = ended_;
    c->doAction();
    EXPECT_EQ(ended_, before + 1);
    if (k.started) {
      ASSERT_TRUE(
          testsupport::eventually([&] { return !sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty(); }));
      EXPECT_EQ(fs::weakly_canonical(sim::StandInJournal::runs(m_->stateDir(), "qsten2").front().cwd),
                fs::weakly_canonical(k.cwd));
      EXPECT_EQ(runProgramQuit(), 0u);
    } else {
      EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty());
    }
    // Cancel on the finish page ends the process as well, hence two more than before the first
    // action.
    c->cancelAction();
    EXPECT_EQ(ended_, before + 2);
    resetSetup();
  }
}

TEST_F(Wizard, FolderPageLeadsThroughInstallingToTheFinishPage) {
  installStatus_ = 500;  // a failed installation ends on the finish page too
  auto* c = start(0);
  // With no consent to ask for, the language page leads straight to the folder page.
  DataMiningMgr::instance()->setShowDataCollection(false);
  c->doAction();
  ASSERT_EQ(c->currentPage(), "qrc:/ui/Pages/SelectingTargetDirPage.qml");
  // No folder is chosen here, so the installation starts with the one the page offers.
  c->doAction();
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/InstallingPage.qml");
  EXPECT_TRUE(waitForPage(c, "qrc:/ui/Pages/FinishedPage.qml"));
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_CONNECTION_FAILED);
}
