// The uninstaller build: always mode 4 whatever its command line, no Windows build check, no
// folder read at construction, the language of the main program, the uninstall page first, and
// a consent manager that never looks anything up.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>

#include <string>
#include <vector>

#include "AppFolders.h"
#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "RegistrySettings.h"
#include "SetupEntry.h"
#include "TestMachine.h"
#include "XmlSettingsFormat.h"
#include "SetupFixture.h"
#include "SetupPayload.h"
#include "sim/StandIns.h"
#include "WizardStates.h"

TEST(UninstallerBuild, ModeIsAlwaysFour) {
  ASSERT_TRUE(kBuildUninstaller);
  const std::vector<std::vector<const char*>> lines = {
      {"u"}, {"u", "--update"}, {"u", "--uninstall"}, {"u", "--maintain"}, {"u", "x"}};
  for (const auto& line : lines) {
    std::vector<const char*> argv = line;
    argv.push_back(nullptr);
    EXPECT_EQ(setupMode(static_cast<int>(line.size()), argv.data()), 4u) << line.size();
  }
}

TEST(UninstallerBuild, NoBuildCheckNoFolderAndTheMainProgramsLanguage) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { b.system().osBuildNumber = 19043; });
  RegistrySettings entry(
      QStringLiteral(
          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora SSD Quillstone 2.0"),
      RegistrySettings::Registry64Format);
  entry.setValue(QStringLiteral("InstallLocation"), QStringLiteral("C:\\Program Files\\Velmora\\X"));
  const QString folder = QDir::fromNativeSeparators(environmentText(QStringLiteral("AppData"))) +
                         QStringLiteral("/velmora/Velmora SSD QUILLSTONE 2.0/config");
  QSettings::setPath(xmlSettingsFormat(), QSettings::UserScope, folder);
  {
    QSettings s(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    s.setValue(QStringLiteral("Language/Current"), QStringLiteral("fr_FR"));
  }
  auto* c = InstallationController::instance(4);  // the entry's mode in this build
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
  EXPECT_TRUE(c->isUninstall());
  EXPECT_TRUE(c->targetDir().isEmpty());
  EXPECT_TRUE(c->eula().isEmpty());
  EXPECT_EQ(c->currentLanguage(), "fr_FR");
  DataMiningMgr* d = DataMiningMgr::instance();
  c->createFirstState();
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/UninstallPage.qml");
  // The consent manager of this build: nothing asked, nothing located.
  EXPECT_TRUE(d->legalAreaDetected());
  EXPECT_FALSE(d->lookupRunning());
  EXPECT_TRUE(d->locationJson().isEmpty());
  DataMiningMgr::destroy();
  InstallationController::destroy();
}

using UninstallerWizard = WizardFixture;

TEST_F(UninstallerWizard, UninstallPageRunsTheRemovalThenFinishes) {
  auto* c = InstallationController::instance(4);
  DataMiningMgr::instance();
  c->createFirstState();
  ASSERT_EQ(c->currentPage(), "qrc:/ui/Pages/UninstallPage.qml");
  c->doAction();
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/InstallingPage.qml");
  QElapsedTimer t;
  t.start();
  while (c->currentPage() != "qrc:/ui/Pages/FinishedPage.qml" && t.elapsed() < 120000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(c->currentPage(), "qrc:/ui/Pages/FinishedPage.qml");
  EXPECT_EQ(events_, std::vector<QByteArray>{"vrlx_uninstall"});
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_NONE);
  c->doAction();  // "Finish"
  EXPECT_EQ(ended_, 1);
}

TEST_F(UninstallerWizard, AnInstallationWithoutAFolderIsRefusedBeforeAnythingIsUnpacked) {
  // This build reads no folder: an installation would have nowhere to go.
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
  auto* c = install();
  EXPECT_EQ(c->finalResult(), InstallationController::ERR_PATH_NOT_FOUND);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(work_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"data.zip"}) << "nothing unpacked into the working folder";
  EXPECT_TRUE(sim::StandInJournal::runs(m_->stateDir(), "tar").empty());
  EXPECT_FALSE(RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                                               "Uninstall\\VELMORA SSD Quillstone 2.0"),
                                RegistrySettings::Registry64Format)
                   .contains("DisplayName"));
}
