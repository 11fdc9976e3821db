// The uninstaller's window and pages under Xvfb: no waiting popup, its own title, the uninstall
// page and the finish page of a removal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "PagesTestSupport.h"
#include "RegistrySettings.h"
#include "RunProgram.h"
#include "sim/Tasks.h"

namespace {

class UninstallerPages : public PagesFixture {
 protected:
  void openUninstallPage() {
    openWindow(4);
    ASSERT_TRUE(waitForPage("uninstallPage"));
  }
};

}  // namespace

TEST_F(UninstallerPages, NoWaitingPopupAndTheUninstallerTitle) {
  openUninstallPage();
  // Even with the legal area unknown, showing the window brings no waiting popup here.
  DataMiningMgr::instance()->setLegalAreaDetected(false);
  window_->hide();
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_, 20000));
  QTest::qWait(200);
  EXPECT_FALSE(item("popupTitle"));
  EXPECT_EQ(textOf("titleText"), controller_->appName() + " Uninstaller");
  save("uninstall-page");
}

TEST_F(UninstallerPages, TheUninstallPageBoxStartsUncheckedAndCancelQuits) {
  openUninstallPage();
  EXPECT_EQ(textOf("uninstallHeading"), "You are about to uninstall SSD Quillstone software");
  ASSERT_TRUE(item("deleteSettingsBox"));
  EXPECT_FALSE(item("deleteSettingsBox")->property("checked").toBool());
  EXPECT_EQ(item("deleteSettingsBox")->property("text").toString(), "Delete Settings for All Users");
  // 960 wide at the programs' ratio: margins of 32.
  QQuickItem* area = item("deleteSettingsArea");
  ASSERT_TRUE(area);
  EXPECT_EQ(area->x(), 32);
  EXPECT_EQ(quits_, 0);
  click("cancelButton");
  EXPECT_EQ(quits_, 1);
}

TEST_F(UninstallerPages, TheInstallingPageSaysUninstalling) {
  openUninstallPage();
  item("pageLoader")->setProperty("source", QStringLiteral("qrc:/ui/Pages/InstallingPage.qml"));
  ASSERT_TRUE(waitForPage("installingPage"));
  EXPECT_EQ(textOf("progressTitle"), "Uninstalling...");
}

TEST_F(UninstallerPages, TheFinishPageByResult) {
  openUninstallPage();
  checkFinishPage(true);
}

TEST_F(UninstallerPages, TheExitPageAsksBeforeQuitting) {
  openUninstallPage();
  checkExitPage();
}

TEST_F(UninstallerPages, TheRemovalThroughItsPagesLeavesTheMachineAsBefore) {
  namespace fs = std::filesystem;
  const testsupport::MachineSnapshot before = machineBeforeSetup();
  // The set-up: an installation by the worker. This build reads no folder, so the set-up names the
  // installer's default one.
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
  const auto* installedBy = runWorker(0, [](InstallationController* c) {
    c->setTargetDir(QStringLiteral("C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0"));
    c->setIsCreateDesktopShortcut(true);
    c->setIsCreateShortcutInStartMenu(true);
  });
  ASSERT_EQ(installedBy->finalResult(), InstallationController::ERR_NONE);
  ASSERT_TRUE(fs::exists(installed() / "Qsten2.exe"));
  ASSERT_TRUE(fs::exists(desktopLink()));
  resetSetup();
  events_.clear();

  // The uninstaller: its own file is the installed "Uninstall.exe", held while it runs.
  platform::setProgramPath((installed() / "Uninstall.exe").string());
  sim::holdFile(m_->stateDir(), ::getpid(), installed() / "Uninstall.exe");
  openUninstallPage();
  click("deleteSettingsBox");
  save("removal-1-uninstall");
  click("uninstallButton");
  EXPECT_TRUE(controller_->isDeleteAllSettings());
  ASSERT_TRUE(waitForPage("finishPage", 180000));
  save("removal-2-finish");
  EXPECT_EQ(controller_->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(textOf("finishDetail"), "Uninstallation successful.");
  EXPECT_FALSE(item("startButton"));
  EXPECT_EQ(events_, std::vector<QByteArray>{"vrlx_uninstall"});
  const char entry[] =
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0";
  EXPECT_FALSE(RegistrySettings(QLatin1String(entry), RegistrySettings::Registry64Format).contains("DisplayName"));

  // Once the uninstaller has let go of its file, the clean-up script removes the folder.
  sim::releaseFile(m_->stateDir(), ::getpid());
  ASSERT_TRUE(testsupport::eventually([&] { return !fs::exists(installed()); }, 60000));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return !sim::TaskStore(m_->stateDir()).find("Qsten2Task\\StartUp").has_value(); }, 30000));
  expectMachineAsBefore(before);
}
