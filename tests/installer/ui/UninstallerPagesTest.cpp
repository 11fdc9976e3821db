// The uninstaller's window and pages under Xvfb: no waiting popup, its own title, the uninstall
// page and the finish page of a removal.
#include <gtest/gtest.h>

#include "PagesTestSupport.h"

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
