// What the page tests of both builds share: the finish page's texts by result and the browser
// that the policy links reach through the shell.
#pragma once

#include <QString>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RegistryText.h"
#include "RunProgram.h"
#include "SetupPayload.h"
#include "SetupWindowFixture.h"
#include "sim/HeldFiles.h"
#include "platform/win32.h"
#include "sim/StandIns.h"

class PagesFixture : public SetupWindowFixture {
 protected:
  // The machine's files, tasks and pins; the user's settings folder of the main program, which
  // holds this test's settings file and goes with "Delete Settings for All Users", left out.
  testsupport::MachineSnapshot machine() {
    testsupport::MachineSnapshot s = testsupport::snapshot(*m_);
    const std::string settings = "C/Users/User/AppData/Roaming/Velmora/";
    for (auto it = s.files.begin(); it != s.files.end();)
      it = it->first.rfind(settings, 0) == 0 ? s.files.erase(it) : std::next(it);
    s.registry.clear();
    return s;
  }
  // The machine with the folders every Windows machine has before any setup runs.
  testsupport::MachineSnapshot machineBeforeSetup() {
    for (const char* folder :
         {"ProgramData/Microsoft/Windows/Start Menu/Programs", "Users/User/Desktop", "Users/User/AppData/Local/Temp"})
      std::filesystem::create_directories(m_->letterFolder('C') / folder);
    return machine();
  }
  void expectMachineAsBefore(const testsupport::MachineSnapshot& before) {
    // The clean-up script deletes its own file last, after the folder it removes.
    const std::filesystem::path script =
        m_->letterFolder('C') / "Users" / "User" / "AppData" / "Local" / "Temp" / "Uninstall.vbs";
    EXPECT_TRUE(testsupport::eventually([&] { return !std::filesystem::exists(script); }, 60000));
    testsupport::MachineSnapshot after = machine();
    // The removal takes the program folder but leaves the maker's folder above it, now empty.
    EXPECT_EQ(after.files.erase("C/Program Files/Velmora/"), 1u);
    EXPECT_TRUE(before == after) << testsupport::difference(before, after);
  }

  // The user's default browser: a program of the machine that the journal records.
  void defaultBrowser() {
    const auto browser = m_->letterFolder('C') / "Browsers" / "simprobe.exe";
    std::filesystem::create_directories(browser.parent_path());
    std::ofstream(browser) << "MZ";
    setRegistryText(HKEY_CURRENT_USER,
                    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice", L"ProgId",
                    L"VelmoraHTML");
    setRegistryText(HKEY_CLASSES_ROOT, L"VelmoraHTML\\shell\\open\\command", L"",
                    L"\"C:\\Browsers\\simprobe.exe\" --single-argument -- \"%1\"");
  }
  std::vector<sim::StandInRun> browserRuns() { return sim::StandInJournal::runs(m_->stateDir(), "simprobe"); }

  // Shows the finish page for each result and checks its texts and buttons.
  void checkFinishPage(bool uninstall) {
    ASSERT_TRUE(item("pageLoader"));
    item("pageLoader")->setProperty("source", QStringLiteral("qrc:/ui/Pages/FinishedPage.qml"));
    ASSERT_TRUE(waitForPage("finishPage"));
    const QString product = uninstall ? "Velmora SSD Quillstone Uninstaller" : "Velmora SSD Quillstone Installer";
    const QString held = "C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0 is in use.";
    const struct {
      int result;
      QString heading, detail;
      bool warning, start;
      QString cause = {};  // what the worker named as the cause
    } cases[] = {
        {0, "Congratulations!", uninstall ? "Uninstallation successful." : "Installation successful.", false,
         !uninstall},
        {2, product + " was unable to complete the installation.", "A network error has occurred. Please try again.",
         true, false},
        {7, product + " was unable to complete the installation.",
         "Velmora SSD Quillstone 2.0 only support Windows 10 64bit 21H2 and later.", true, false},
        {5, product + " was unable to complete the installation.",
         uninstall ? " ERR_CODE: 5" : "Failed to install required components due to some error.", true, false},
        // The cause, where the worker names one, says what the result's code would not.
        {1, product + " was unable to complete the installation.", held, true, false, held},
        {5, product + " was unable to complete the installation.",
         uninstall ? " ERR_CODE: 5" : "Failed to install required components due to some error.", true, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.result);
      controller_->setFinalResult(c.result, c.cause);
      QCoreApplication::processEvents();
      EXPECT_EQ(textOf("finishHeading"), c.heading);
      EXPECT_EQ(textOf("finishDetail"), c.detail);
      EXPECT_EQ(item("finishWarning") != nullptr, c.warning);
      EXPECT_EQ(item("startButton") != nullptr, c.start);
      if (c.start) {
        EXPECT_EQ(textOf("startButton"), "Start SSD Quillstone");
      }
      EXPECT_EQ(textOf("finishButton"), "Finish");
      save(QStringLiteral("finish-%1").arg(c.result));
    }
  }

  // "Yes" of the exit page ends the program; "No" hides it again.
  void checkExitPage() {
    EXPECT_FALSE(item("exitPage"));
    click("closeButton");
    ASSERT_TRUE(item("exitPage"));
    EXPECT_EQ(textOf("exitQuestion"), "Are you sure you want to cancel?");
    save("exit-page");
    click("noButton");
    EXPECT_FALSE(item("exitPage"));
    EXPECT_EQ(quits_, 0);
    click("closeButton");
    click("yesButton");
    EXPECT_EQ(quits_, 1);
  }
};
