// The installer's window and pages under Xvfb: clicked as a user clicks them, against the
// wizard's controller and consent manager on the simulated machine.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QSignalSpy>

#include "PagesTestSupport.h"
#include "RunProgram.h"

namespace {

// Walks the setup wizard as a user does: a window is opened for mode 0, the language page is
// awaited, and items are clicked by object name while the shown texts, enabled states and the
// controller are checked. The consent singleton links the test and the pages, since its legal area
// flag closes the waiting popup and, together with the agreement, enables Next. Tests that click
// through the wizard therefore set that flag and wait for the popup to go first. Tests about a
// single later page put its address into the page loader instead and skip the pages before it.
class SetupPages : public PagesFixture {
 protected:
  // Asks for the instance on each call, so no pointer is held across resetSetup() in the test that
  // runs the wizard twice.
  DataMiningMgr* consent() { return DataMiningMgr::instance(); }
  void openLanguagePage() {
    openWindow(0);
    ASSERT_TRUE(waitForPage("languagePage"));
  }
  // Expects the language page open with the agreement box unchecked, because the click toggles it.
  // The legal area comes first: without it Next stays disabled and click() fails on a disabled
  // item. The caller waits for the privacy page itself.
  void agreeAndGoOn() {
    consent()->setLegalAreaDetected(true);
    QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
    click("agreeBox");
    click("nextButton");
  }
};

}  // namespace

// A row places what it holds only when the window is polished for a frame: a click aimed at once
// at a button the row has just moved must reach it where the frame shows it.
TEST_F(SetupPages, AClickReachesAButtonARowHasJustMoved) {
  openLanguagePage();
  consent()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  QQmlComponent component(engine_.get());
  component.setData(R"(
    import QtQuick 2.15
    Row {
      property bool wide: false
      property int clicks: 0
      property real clickedAt: -1  // where the button was when it took the click
      x: 10; y: 200; z: 100
      Rectangle { width: 100; height: 30; visible: wide; color: "grey" }
      Rectangle {
        objectName: "movingButton"; width: 60; height: 30; color: "#3366CC"
        MouseArea { anchors.fill: parent; onClicked: { clicks++; clickedAt = parent.x } }
      }
    })",
                    QUrl(QStringLiteral("qrc:/tests/MovingButton.qml")));
  auto* row = qobject_cast<QQuickItem*>(component.create());
  ASSERT_TRUE(row) << component.errorString().toStdString();
  // The two parents do different jobs: the QObject parent owns the row and deletes it with the
  // window's content, while the parent item puts it into the scene, where item() finds it by
  // walking child items.
  row->setParent(window_->contentItem());
  row->setParentItem(window_->contentItem());
  QQuickItem* button = item("movingButton");
  ASSERT_TRUE(button);
  uitest::layOut(*window_, button);
  // A Row leaves no room for an invisible item, so the button starts at 0 while the 100 wide
  // rectangle before it is hidden.
  ASSERT_EQ(button->x(), 0);

  // The item before the button shows up: the button moves 100 to the right at the next frame.
  row->setProperty("wide", true);
  // click() lays the window out before it computes the centre. The button's middle is then at 10 +
  // 100 + 30 = 140 across; with the old position the click would land at 40, on the grey
  // rectangle, and the count would stay 0.
  click("movingButton");
  EXPECT_EQ(row->property("clicks").toInt(), 1);
  EXPECT_EQ(row->property("clickedAt").toReal(), 100);
}

TEST_F(SetupPages, TheTitleBarNamesTheBuildAndTheWaitingPopupStaysUntilTheLegalAreaIsKnown) {
  openLanguagePage();
  EXPECT_EQ(textOf("titleText"), controller_->appName() + " Installer");
  // The page area is 960 wide at the programs' ratio: the narrow language grid.
  EXPECT_EQ(window_->width(), 960);
  ASSERT_TRUE(item("language_en_US"));
  EXPECT_EQ(item("language_en_US")->width(), 260);
  // The flag is not forced to false here, so the popup is checked only if the legal area is still
  // unknown at this point.
  if (!consent()->legalAreaDetected()) {
    ASSERT_TRUE(item("popupTitle"));
    EXPECT_EQ(textOf("popupTitle"), "Waiting for set up");
    // The waiting popup offers no close button: the user cannot dismiss it, and it goes when the
    // flag is set.
    EXPECT_FALSE(item("popupClose"));
    EXPECT_EQ(textOf("waitingText"), "We are getting ready, this could take several minutes.");
    save("waiting-popup");
  }
  consent()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  save("language-page");
}

TEST_F(SetupPages, NextOnTheLanguagePageNeedsTheLegalAreaAndTheAgreement) {
  // Set before the window opens, so that the page starts from a known state whatever the detection
  // has done.
  consent()->setLegalAreaDetected(false);
  openLanguagePage();
  EXPECT_TRUE(item("language_en_US")->property("checked").toBool());
  EXPECT_FALSE(item("nextButton")->isEnabled());
  consent()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  // The legal area alone is not enough; the agreement is still missing.
  EXPECT_FALSE(item("nextButton")->isEnabled());
  click("agreeBox");
  EXPECT_TRUE(consent()->agreeEULA_TOS_PP());
  EXPECT_TRUE(item("nextButton")->isEnabled());
  // A second click withdraws the agreement, and Next must follow it back to disabled.
  click("agreeBox");
  EXPECT_FALSE(consent()->agreeEULA_TOS_PP());
  EXPECT_FALSE(item("nextButton")->isEnabled());
  // The reverse case: the agreement is given but the legal area is taken away, so neither
  // condition can stand in for the other.
  consent()->setAgreeEULA_TOS_PP(true);
  consent()->setLegalAreaDetected(false);
  EXPECT_FALSE(item("nextButton")->isEnabled());
  consent()->setLegalAreaDetected(true);
  click("nextButton");
  EXPECT_TRUE(waitForPage("privacyPage"));
}

TEST_F(SetupPages, ALanguageClickRebuildsThePageAndItsPolicyLinksGoToTheShell) {
  defaultBrowser();
  openLanguagePage();
  consent()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  auto* controller = controller_;
  // The spy must exist before the click, or it would miss the signal; one click must give exactly
  // one change.
  QSignalSpy changed(controller, &InstallationController::currentLanguageChanged);
  click("language_de_DE");
  EXPECT_EQ(controller->currentLanguage(), "de_DE");
  EXPECT_EQ(changed.count(), 1);
  // Compared with the controller's own texts, so this checks that the page has read them again
  // after the change and not how they are worded.
  EXPECT_EQ(textOf("languageHeading"), controller->titleLanguagePage());
  EXPECT_EQ(textOf("nextButton"), controller->nextBtnDisplay());
  const QString line = textOf("agreementLine");
  EXPECT_TRUE(line.contains("https://www.velmora.com/DE/de/s/privacy-policy")) << line.toStdString();
  EXPECT_TRUE(line.contains("https://www.velmora.com/DE/de/s/terms-of-use")) << line.toStdString();
  save("language-de");

  // clickLink() scans the middle height of the text in steps of 2 pixels and clicks the first
  // place whose link contains the given part.
  ASSERT_TRUE(clickLink("agreementLine", "privacy-policy"));
  // The browser is a separate run that is recorded some time after the click, so the record is
  // polled instead of read at once.
  ASSERT_TRUE(testsupport::eventually([&] { return !browserRuns().empty(); }, 60000));
  EXPECT_EQ(browserRuns().at(0).args.at(0), "--app=https://www.velmora.com/DE/de/s/privacy-policy");
  ASSERT_TRUE(clickLink("agreementLine", "terms-of-use"));
  ASSERT_TRUE(testsupport::eventually([&] { return browserRuns().size() == 2; }, 60000));
  EXPECT_EQ(browserRuns().at(1).args.at(0), "--app=https://www.velmora.com/DE/de/s/terms-of-use");

  EXPECT_FALSE(item("eulaText"));
  ASSERT_TRUE(clickLink("agreementLine", "EULA"));
  QTRY_VERIFY_WITH_TIMEOUT(item("eulaText") != nullptr, 10000);
  // Without this check an empty licence text would match an empty text item in the next line.
  EXPECT_FALSE(controller->eula().isEmpty());
  EXPECT_EQ(textOf("eulaText"), controller->eula());
  save("eula-window");
  click("eulaClose");
  QTRY_VERIFY_WITH_TIMEOUT(!item("eulaText"), 10000);
  // Still the two runs from the policy links: the licence opened inside the window and started no
  // browser.
  EXPECT_EQ(browserRuns().size(), 2u);
}

TEST_F(SetupPages, PrivacyNeedsAChoiceAndPassesIt) {
  const struct {
    const char* choice;
    bool sharing;
  } cases[] = {{"shareChoice", true}, {"laterChoice", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    openLanguagePage();
    agreeAndGoOn();
    ASSERT_TRUE(waitForPage("privacyPage"));
    EXPECT_EQ(textOf("privacyHeading"), "Before we start");
    EXPECT_FALSE(item("nextButton")->isEnabled());
    // Starts from the opposite of the expected value. For "shareChoice" sharing is set to false
    // and must be true after Next, so the check cannot pass on a value that was already there.
    consent()->setDataSharingEnabled(!c.sharing);
    click(c.choice);
    EXPECT_TRUE(item("nextButton")->isEnabled());
    save(QStringLiteral("privacy-%1").arg(c.choice));
    click("nextButton");
    EXPECT_EQ(consent()->dataSharingEnabled(), c.sharing);
    EXPECT_TRUE(waitForPage("folderPage"));
    // The window goes first, because its engine was given the controller that belongs to the
    // finished run; the next round opens a new window after the reset.
    closeWindow();
    resetSetup();
  }
}

TEST_F(SetupPages, TheFolderPageWritesItsBoxesOnNext) {
  openLanguagePage();
  agreeAndGoOn();
  ASSERT_TRUE(waitForPage("privacyPage"));
  click("laterChoice");
  click("nextButton");
  ASSERT_TRUE(waitForPage("folderPage"));
  auto* controller = controller_;
  EXPECT_EQ(textOf("targetDirField"), controller->targetDir());
  EXPECT_TRUE(item("desktopShortcutBox")->property("checked").toBool());
  EXPECT_TRUE(item("startMenuShortcutBox")->property("checked").toBool());
  save("folder-page");
  // Both settings are given the opposite of what the boxes will say. The desktop box is then
  // unchecked and must turn true into false, and the untouched start menu box must turn false into
  // true, so Next has to write both.
  controller->setIsCreateDesktopShortcut(true);
  controller->setIsCreateShortcutInStartMenu(false);
  click("desktopShortcutBox");
  click("nextButton");
  EXPECT_FALSE(controller->isCreateDesktopShortcut());
  EXPECT_TRUE(controller->isCreateShortcutInStartMenu());
  // Without a payload the worker ends with an error: the installing page, then the finish page.
  EXPECT_TRUE(waitForPage("finishPage", 120000));
}

TEST_F(SetupPages, TheInstallingPageShowsTheTitleAndThePercentage) {
  openLanguagePage();
  // Loading the page directly shows it at 0% without going through the folder page.
  item("pageLoader")->setProperty("source", QStringLiteral("qrc:/ui/Pages/InstallingPage.qml"));
  ASSERT_TRUE(waitForPage("installingPage"));
  EXPECT_EQ(textOf("progressTitle"), "Installing...");
  EXPECT_EQ(textOf("progressPercent"), "0%");
  // 42.6% must be rounded to 43%; cutting off the fraction would show 42%.
  controller_->setInstallingProgress(0.426);
  EXPECT_EQ(textOf("progressPercent"), "43%");
  EXPECT_EQ(textOf("installingNote"), "Please wait while Setup configures SSD Quillstone.");
  save("installing-page");
}

TEST_F(SetupPages, TheFinishPageByResult) {
  openLanguagePage();
  consent()->setLegalAreaDetected(true);
  // The same check serves the uninstaller's window, which passes true.
  checkFinishPage(false);
}

TEST_F(SetupPages, TheMaintenancePageOffersOpenAndUninstall) {
  openLanguagePage();
  consent()->setLegalAreaDetected(true);
  item("pageLoader")->setProperty("source", QStringLiteral("qrc:/ui/Pages/MaintainPage.qml"));
  ASSERT_TRUE(waitForPage("maintainPage"));
  EXPECT_EQ(textOf("maintainHeading"), "You already have SSD Quillstone installed:");
  EXPECT_EQ(textOf("openButton"), "Open SSD Quillstone");
  EXPECT_EQ(textOf("uninstallButton"), "Uninstall SSD Quillstone");
  // The two buttons keep one width although their labels differ in length.
  EXPECT_EQ(item("openButton")->width(), 176);
  EXPECT_EQ(item("uninstallButton")->width(), 176);
  save("maintain-page");
}

TEST_F(SetupPages, TheExitPageAsksBeforeQuitting) {
  openLanguagePage();
  consent()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  checkExitPage();
}

TEST_F(SetupPages, TheWordsPrivacyPolicyStatementOpenThePolicyOfTheLanguage) {
  defaultBrowser();
  openLanguagePage();
  consent()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  // French is picked before agreeing, so the statement's address must carry /FR/fr/ where the
  // German test expects /DE/de/.
  click("language_fr_FR");
  agreeAndGoOn();
  ASSERT_TRUE(waitForPage("privacyPage"));
  click("privacyStatementLink");
  ASSERT_TRUE(testsupport::eventually([&] { return !browserRuns().empty(); }, 60000));
  EXPECT_EQ(browserRuns().at(0).args.at(0), "--app=https://www.velmora.com/FR/fr/s/privacy-policy");
  // The words are no choice: the button stays disabled.
  EXPECT_FALSE(item("nextButton")->isEnabled());
}
