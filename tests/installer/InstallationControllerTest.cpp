// The installation controller: the Windows build check, the target folder and language by mode,
// the licence text and translator, the progress rule, the folder dialog's result, the result
// texts and the change signals.
#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>
#include <QSignalSpy>

#include "AppFolders.h"
#include "InstallationController.h"
#include "RegistrySettings.h"
#include "TestMachine.h"
#include "XmlSettingsFormat.h"

namespace {

// Registry key names compare without regard to case, so this spelling reaches the same entry as
// one written with "VELMORA".
const char kEntry[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora SSD Quillstone 2.0";

// The controller is one shared instance whose build check, target folder and language are settled
// when instance() creates it. A test therefore plants the settings file, registry entry or kernel
// version first and calls instance(mode) afterwards; to see another mode or kernel it must call
// destroy() in between.
class Controller : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m_{[](sim::MachineBuilder&) {}};

  void SetUp() override {
    // Build 19045 lies above the refused range, so tests that don't care about the check get a
    // working controller.
    InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
  }
  void TearDown() override {
    InstallationController::destroy();
    // Both hooks are static and outlive a test, while some tests install lambdas that capture
    // their locals by reference. Resetting them here keeps a later test from calling into a stack
    // frame that has gone.
    InstallationController::setKernelVersionSource(nullptr);
    InstallationController::setFolderDialog(nullptr);
  }

  // The main program's settings file naming a language, in its mixed-case folder.
  void mainProgramLanguage(const QString& lang) {
    const QString folder = QDir::fromNativeSeparators(environmentText(QStringLiteral("AppData"))) +
                           QStringLiteral("/Velmora/Velmora SSD Quillstone 2.0/config");
    // setPath applies to the whole process and affects only QSettings objects created after it, so
    // it has to come before the next line. The file then lies in the folder "Velmora" below
    // `folder`, under the name "Qsten2".
    QSettings::setPath(xmlSettingsFormat(), QSettings::UserScope, folder);
    QSettings s(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
    // The value reaches the disk at the latest when `s` is destroyed at the end of this function,
    // before the test creates its controller.
    s.setValue(QStringLiteral("Language/Current"), lang);
  }
};

}  // namespace

// The refused range has two ends: 1 and 19043 are refused, 19044 passes. A build of 0, one that is
// no number and an empty version string are let through, so an unreadable version does not block
// the installation.
TEST_F(Controller, BuildCheckRefusesBuildsUpTo19043AndReadsNothingThen) {
  mainProgramLanguage(QStringLiteral("de_DE"));
  const struct {
    const char* kernel;
    bool refused;
  } cases[] = {
      {"10.0.19043", true}, {"10.0.1", true}, {"10.0.19044", false}, {"10.0.22621", false}, {"10.0.abc", false},
      {"10.0.0", false},    {"", false}};
  for (quint32 mode : {0u, 3u, 4u})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.kernel) + " mode " + std::to_string(mode));
      InstallationController::setKernelVersionSource([&] { return QString::fromLatin1(c.kernel); });
      auto* controller = InstallationController::instance(mode);
      EXPECT_EQ(controller->finalResult() == InstallationController::ERR_UNSUPPORTED_OS_VERS, c.refused);
      if (c.refused) {
        EXPECT_TRUE(controller->targetDir().isEmpty());
        EXPECT_TRUE(controller->eula().isEmpty());
        // The German settings file stands ready, and modes 3 and 4 would otherwise take "de_DE"
        // from it. English here shows that a refused build stops the controller before it reads
        // any settings.
        EXPECT_EQ(controller->currentLanguage(), "en_US");
        EXPECT_EQ(controller->finalResultText(), "Only support Windows 10 64bit 21H2 and later.");
      }
      // Without this the next round would get the same instance back, with the result of the
      // previous kernel string and mode.
      InstallationController::destroy();
    }
}

TEST_F(Controller, NewInstallationTakesProgramFilesAndTheEnglishLicence) {
  mainProgramLanguage(QStringLiteral("de_DE"));
  auto* c = InstallationController::instance(0);
  EXPECT_EQ(c->targetDir(), QDir::toNativeSeparators(QDir::fromNativeSeparators(environmentText("ProgramFiles")) +
                                                     "/Velmora/Velmora SSD Quillstone 2.0"));
  EXPECT_FALSE(c->eula().isEmpty());
  EXPECT_EQ(c->currentLanguage(), "en_US");  // no settings file is read in a new installation
  EXPECT_EQ(c->appName(), "VELMORA SSD Quillstone 2.0");
  EXPECT_EQ(c->version(), QVersionNumber(2, 0, 131));
  EXPECT_FALSE(c->isUninstall());
  EXPECT_EQ(c->installingProgress(), 0.0);
  EXPECT_FALSE(c->isCreateDesktopShortcut() || c->isCreateShortcutInStartMenu() || c->isDeleteAllSettings());
}

TEST_F(Controller, OtherModesReadTheEntryAndTheMainProgramsLanguage) {
  RegistrySettings entry(QLatin1String(kEntry), RegistrySettings::Registry64Format);
  entry.setValue(QStringLiteral("InstallLocation"), QStringLiteral("D:\\Apps\\Quillstone"));
  // A failed write would otherwise show up below as a wrong target folder, far from its cause.
  ASSERT_EQ(entry.status(), QSettings::NoError);
  for (quint32 mode : {3u, 4u}) {
    SCOPED_TRACE(mode);
    mainProgramLanguage(QStringLiteral("de_DE"));
    auto* c = InstallationController::instance(mode);
    EXPECT_EQ(c->targetDir(), "D:\\Apps\\Quillstone");
    EXPECT_EQ(c->currentLanguage(), "de_DE");
    EXPECT_TRUE(c->eula().isEmpty());
    EXPECT_EQ(c->isUninstall(), mode == 4);
    InstallationController::destroy();
  }
  // Without the settings file the language stays English.
  QDir(QDir::fromNativeSeparators(environmentText(QStringLiteral("AppData"))) + "/Velmora").removeRecursively();
  auto* c = InstallationController::instance(4);
  EXPECT_EQ(c->currentLanguage(), "en_US");
}

TEST_F(Controller, LanguageChangeLoadsLicenceAndCatalogueOnce) {
  auto* c = InstallationController::instance(0);
  QSignalSpy spy(c, &InstallationController::currentLanguageChanged);
  const QString english = c->eula();
  c->setCurrentLanguage(QStringLiteral("de_DE"));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_FALSE(c->eula().isEmpty());
  EXPECT_NE(c->eula(), english);
  c->setCurrentLanguage(QStringLiteral("de_DE"));
  // Setting the language already in use is no change and sends no signal, so the count stays at 1.
  EXPECT_EQ(spy.count(), 1);
  const QString german = c->eula();
  c->setCurrentLanguage(QStringLiteral("xx_XX"));  // no licence page: the previous text stays
  EXPECT_EQ(spy.count(), 2);
  EXPECT_EQ(c->eula(), german);
  EXPECT_EQ(c->currentLanguage(), "xx_XX");
  EXPECT_EQ(c->nextBtnDisplay(), "Next");  // no catalogue: English
}

// `emitted` is the running total of signals, not the count per step. From 0.5, the lower 0.4 and
// the out-of-range 1.2 are dropped, and a rise of 1e-14 counts as no change. 1.0 itself is allowed
// and signals once; repeating it does nothing.
TEST_F(Controller, ProgressOnlyRisesAndStaysWithinOne) {
  auto* c = InstallationController::instance(0);
  QSignalSpy spy(c, &InstallationController::installingProgressChanged);
  const struct {
    double value;
    double after;
    int emitted;
  } steps[] = {{0.0, 0.0, 0},         {0.5, 0.5, 1}, {0.4, 0.5, 1}, {1.2, 0.5, 1},
               {0.5 + 1e-14, 0.5, 1}, {1.0, 1.0, 2}, {1.0, 1.0, 2}};
  for (const auto& s : steps) {
    c->setInstallingProgress(s.value);
    EXPECT_EQ(c->installingProgress(), s.after) << s.value;
    EXPECT_EQ(spy.count(), s.emitted) << s.value;
  }
}

// The cases build on one another because they share one controller: the cancelled dialog keeps the
// folder of the case before it. A drive root gets no second backslash, and a folder that already
// ends with the application name does not get it twice.
TEST_F(Controller, FolderDialogResultEndsWithTheApplicationName) {
  const QString app = QStringLiteral("VELMORA SSD Quillstone 2.0");
  const struct {
    const char* chosen;
    QString expected;
    bool signal;
  } cases[] = {
      {"D:\\", "D:\\" + app, true},
      {"D:\\Apps", "D:\\Apps\\" + app, true},
      {"E:\\Mine\\VELMORA SSD Quillstone 2.0", "E:\\Mine\\" + app, true},
      {"", "E:\\Mine\\" + app, false},  // cancelled
  };
  auto* c = InstallationController::instance(0);
  QString start;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.chosen);
    InstallationController::setFolderDialog([&](const QString& title, const QString& from) {
      EXPECT_EQ(title, "Select Target Directory");
      start = from;
      return QString::fromLatin1(k.chosen);
    });
    // A new spy for each case starts counting at zero, so the expected count is 1 or 0 and not a
    // running total.
    QSignalSpy spy(c, &InstallationController::targetDirChanged);
    c->openFileDialog();
    EXPECT_EQ(c->targetDir(), k.expected);
    EXPECT_EQ(spy.count(), k.signal ? 1 : 0);
  }
}

TEST_F(Controller, ResultTextsAndSignals) {
  const struct {
    int value;
    const char* text;
  } cases[] = {{0, "Success."},
               {1, "Decompression failed."},
               {2, "Networking problems."},
               {3, "Some files are missing."},
               {4, "Path is invalid."},
               {5, "Do not enough free disk space."},
               {6, "Failed to register info."},
               {7, "Only support Windows 10 64bit 21H2 and later."},
               {9, "Unknown issue."},
               {65535, "Unknown issue."}};
  auto* c = InstallationController::instance(0);
  for (const auto& k : cases) {
    c->setFinalResult(k.value);
    EXPECT_EQ(c->finalResultText(), k.text) << k.value;
  }
  // The two setters differ. The result is already 65535 from the last case, yet both calls signal,
  // so a listener hears of a repeated failure; isNewInstall signals only when its value changes,
  // once for two calls.
  QSignalSpy spy(c, &InstallationController::finalResultChanged);
  c->setFinalResult(65535);
  c->setFinalResult(65535);
  EXPECT_EQ(spy.count(), 2);
  QSignalSpy newInstall(c, &InstallationController::isNewInstallChanged);
  c->setIsNewInstall(true);
  c->setIsNewInstall(true);
  EXPECT_EQ(newInstall.count(), 1);
}
