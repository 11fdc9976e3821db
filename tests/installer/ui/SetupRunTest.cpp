// The whole installer on the simulated machine, clicked through its pages in one process: the
// installation, the installed program started from the finish page, then (after the singletons'
// reset, as between two runs) the removal started with "--uninstall" from the installed copy.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PagesTestSupport.h"
#include "RegistrySettings.h"
#include "RunProgram.h"
#include "VolumeMachine.h"
#include "sim/HeldFiles.h"
#include "sim/Tasks.h"

namespace fs = std::filesystem;

namespace {

// Runs complete installations against one simulated machine and judges them by what they leave
// behind: files, registry values, links, tasks and recorded events. The first test installs and
// removes through the window in this process, so the program path, the held file and the reset
// between the two halves must be set up in that order. The second installs in this process, then
// lets a separately started installer update the same machine and follows it through its output.
// In both, the payload must lie in the work folder before the installer needs it.
const char kEntry[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0";
// Kept apart from the uninstall entry because the two end differently: the removal clears the
// entry, while the sharing choice under this key stays.
const char kPrivacy[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\VELMORA SSD Quillstone 2.0\\Privacy";

using SetupRun = PagesFixture;

}  // namespace

TEST_F(SetupRun, InstallThroughThePagesThenUninstallThroughThemAgain) {
  // Taken before the payload is written or a window is opened, since the last step compares the
  // machine with it.
  const testsupport::MachineSnapshot before = machineBeforeSetup();
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));

  openWindow(0);
  ASSERT_TRUE(waitForPage("languagePage"));
  DataMiningMgr::instance()->setLegalAreaDetected(true);
  QTRY_VERIFY_WITH_TIMEOUT(!item("popupTitle"), 10000);
  click("language_en_US");
  click("agreeBox");
  save("1-language");
  click("nextButton");
  ASSERT_TRUE(waitForPage("privacyPage"));
  click("shareChoice");
  save("2-privacy");
  click("nextButton");
  ASSERT_TRUE(waitForPage("folderPage"));
  // Read before the installation, so that the registry's InstallLocation is later compared with
  // the folder the page offered.
  const QString target = controller_->targetDir();
  save("3-folder");
  click("nextButton");
  // The long limit covers the whole installation, which runs between the click and the finish
  // page.
  ASSERT_TRUE(waitForPage("finishPage", 180000));
  save("4-finish");
  // An ASSERT, because the rest of the test needs an installed program.
  ASSERT_EQ(controller_->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(textOf("finishHeading"), "Congratulations!");
  // The whole list is compared, so a missing, repeated or reordered event fails too.
  EXPECT_EQ(events_, (std::vector<QByteArray>{"vrlx_install", "vrlxdata_consent"}));

  // What the installation issue checks: the files, the entry, the privacy values and both links.
  for (const auto& e : testsupport::payloadEntries()) EXPECT_TRUE(fs::exists(installed() / e.name)) << e.name;
  RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
  EXPECT_EQ(entry.value("DisplayName").toString(), "VELMORA SSD Quillstone 2.0");
  EXPECT_EQ(entry.value("InstallLocation").toString(), target);
  EXPECT_EQ(RegistrySettings(QLatin1String(kPrivacy), RegistrySettings::Registry64Format)
                .value("DataSharingEnabled")
                .toString(),
            "true");
  const fs::path startLink = startMenuVelmora() / "VELMORA SSD Quillstone 2.0" / "Velmora SSD Quillstone 2.0.lnk";
  for (const fs::path& link : {desktopLink(), startLink}) {
    ASSERT_TRUE(fs::exists(link)) << link;
    const std::string info = testsupport::runCommand("lnkinfo '" + link.string() + "'");
    EXPECT_NE(info.find("Qsten2.exe"), std::string::npos) << info;
  }

  // "Start SSD Quillstone" starts the installed program and ends the setup.
  sim::StandInJournal::clear(m_->stateDir());
  // The count so far is kept and the difference checked, so earlier ends do not matter.
  const int ended = ended_;
  click("startButton");
  EXPECT_EQ(ended_, ended + 1);
  ASSERT_TRUE(
      testsupport::eventually([&] { return !sim::StandInJournal::runs(m_->stateDir(), "qsten2").empty(); }, 60000));
  // Both paths are normalised first, so two spellings of the same folder compare equal. The
  // program must be started in its own folder.
  EXPECT_EQ(fs::weakly_canonical(sim::StandInJournal::runs(m_->stateDir(), "qsten2").front().cwd),
            fs::weakly_canonical(installed()));
  const std::string program = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0\\Qsten2.exe";
  EXPECT_EQ(testsupport::runProgram("\"" + program + "\" --quit").exitCode, 0u);

  // The uninstaller: the installer's own file is now the installed "Uninstall.exe", held while it runs.
  closeWindow();
  // Follows closeWindow(), as the old window still uses the controller. The next openWindow() then
  // gets one for mode 4 instead of the finished installation's.
  resetSetup();
  platform::setProgramPath((installed() / "Uninstall.exe").string());
  // Held under this process's id, because the setup runs inside the test; the release below must
  // name the same id.
  sim::holdFile(m_->stateDir(), ::getpid(), installed() / "Uninstall.exe");
  openWindow(4);
  ASSERT_TRUE(waitForPage("uninstallPage"));
  click("deleteSettingsBox");
  save("5-uninstall");
  click("uninstallButton");
  EXPECT_TRUE(controller_->isDeleteAllSettings());
  ASSERT_TRUE(waitForPage("finishPage", 180000));
  save("6-finish");
  EXPECT_EQ(controller_->finalResult(), InstallationController::ERR_NONE);
  EXPECT_EQ(textOf("finishDetail"), "Uninstallation successful.");
  EXPECT_FALSE(item("startButton"));
  EXPECT_FALSE(RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).contains("DisplayName"));
  // The privacy value outlives the removal even though the box for deleting the settings was
  // ticked.
  EXPECT_TRUE(
      RegistrySettings(QLatin1String(kPrivacy), RegistrySettings::Registry64Format).contains("DataSharingEnabled"));

  // Once the setup has let go of its file, the clean-up script removes the folder.
  sim::releaseFile(m_->stateDir(), ::getpid());
  // The folder cannot be expected to go earlier, as "Uninstall.exe" in it was held until the
  // release.
  ASSERT_TRUE(testsupport::eventually([&] { return !fs::exists(installed()); }, 60000));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return !sim::TaskStore(m_->stateDir()).find("Qsten2Task\\StartUp").has_value(); }, 30000));
  // Comes last: the folder and the start-up task disappear with a delay, and an earlier comparison
  // would still see them.
  expectMachineAsBefore(before);
}

TEST_F(SetupRun, AnUpdateStartedAsAProcessReachesTheFinishPageByItself) {
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip"));
  // The starting point is a complete installation made in this process; the update needs something
  // to work on.
  ASSERT_EQ(install()->finalResult(), InstallationController::ERR_NONE);
  resetSetup();
  // Makes the installed version older than the 2.0.131 of the next payload.
  RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).setValue("DisplayVersion", "2.0.100");
  testsupport::PayloadOptions next;
  next.version = "2.0.131-new";
  ASSERT_TRUE(testsupport::writePayload(work_.path() / "data.zip", next));

  // The program trusts the loopback server's authority as this process does.
  const fs::path ca = work_.path() / "test-ca.pem";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the program can read it.
  std::ofstream(ca, std::ios::binary) << server_.caCertificate().toPem().toStdString();
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("QSTEN2_TEST_CA_FILE"), QString::fromStdString(ca.string()));
  // Points the program at this test's machine, so that its changes can be checked from here
  // afterwards.
  env.insert(QStringLiteral("QSTEN2_MACHINE"), QString::fromStdString(m_->stateDir().string()));
  // Computed after the second payload has replaced the first; a hash taken earlier would belong to
  // the old file.
  env.insert(QStringLiteral("QSTEN2_TEST_PAYLOAD_SHA256"),
             QString::fromLatin1(sha256OfFile(QString::fromStdString((work_.path() / "data.zip").string()))));
  // Mesa's driver leaves blocks that LeakSanitizer cannot name; the other checks stay on.
  env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.setWorkingDirectory(QString::fromStdString(work_.path().string()));
  program.start(QStringLiteral(QSTEN2_INSTALLER_PROGRAM), {QStringLiteral("--update")});
  ASSERT_TRUE(program.waitForStarted(60000));
  QByteArray output;
  const bool finished = QTest::qWaitFor(
      [&] {
        // Each read empties the program's buffer, so the pieces are collected. The wait also stops
        // when the program ends, so an early exit does not use up the three minutes.
        output += program.readAll();
        return output.contains("FinishedPage.qml") || program.state() == QProcess::NotRunning;
      },
      180000);
  // Nobody clicks the finish page, so the program is stopped here, and what it still had to say is
  // read after its end.
  program.kill();
  program.waitForFinished(60000);
  output += program.readAll();
  // The wait also succeeds when the program has merely ended, so the page's own log line is
  // required as well.
  ASSERT_TRUE(finished && output.contains("[Setup] page: qrc:/ui/Pages/FinishedPage.qml")) << output.toStdString();
  EXPECT_TRUE(output.contains("[Setup] page: qrc:/ui/Pages/InstallingPage.qml")) << output.toStdString();
  EXPECT_TRUE(output.contains("tar -xvf")) << output.toStdString() << " events: " << events_.size();
  // The entry holds the version without its suffix, "2.0.131", while the installed version.txt
  // keeps "2.0.131-new".
  EXPECT_EQ(
      RegistrySettings(QLatin1String(kEntry), RegistrySettings::Registry64Format).value("DisplayVersion").toString(),
      "2.0.131");
  EXPECT_EQ(testsupport::readFileText(installed() / "version.txt"), "2.0.131-new");
}
