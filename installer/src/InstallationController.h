// The one object through which the wizard's pages and the installation worker share the setup's
// data: the mode, the target folder, the shortcut and clean-up options, the user-interface
// language with its translation and licence text, the progress and the final result. It checks
// the Windows build, chooses the first state and hands the page and the two page actions to it.
#pragma once

#include <QObject>
#include <QString>
#include <QTranslator>
#include <QVersionNumber>

#include <functional>
#include <memory>

class InstallationState;

class InstallationController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString currentPage READ currentPage NOTIFY currentPageChanged)
  Q_PROPERTY(QString targetDir READ targetDir WRITE setTargetDir NOTIFY targetDirChanged)
  Q_PROPERTY(double installingProgress READ installingProgress NOTIFY installingProgressChanged)
  Q_PROPERTY(QString appName READ appName CONSTANT)
  Q_PROPERTY(bool isUninstall READ isUninstall CONSTANT)
  Q_PROPERTY(QString titleLanguagePage READ titleLanguagePage NOTIFY currentLanguageChanged)
  Q_PROPERTY(QString nextBtnDisplay READ nextBtnDisplay NOTIFY currentLanguageChanged)
  Q_PROPERTY(bool isCreateDesktopShortcut READ isCreateDesktopShortcut WRITE setIsCreateDesktopShortcut NOTIFY
                 isCreateDesktopShortcutChanged)
  Q_PROPERTY(bool isCreateShortcutInStartMenu READ isCreateShortcutInStartMenu WRITE setIsCreateShortcutInStartMenu
                 NOTIFY isCreateShortcutInStartMenuChanged)
  Q_PROPERTY(
      bool isDeleteAllSettings READ isDeleteAllSettings WRITE setIsDeleteAllSettings NOTIFY isDeleteAllSettingsChanged)
  Q_PROPERTY(QString currentLanguage READ currentLanguage WRITE setCurrentLanguage NOTIFY currentLanguageChanged)
  Q_PROPERTY(QString eula READ eula CONSTANT)
  Q_PROPERTY(FinalResult finalResult READ finalResult WRITE setFinalResult NOTIFY finalResultChanged)
  // What stopped the work, in words, where the result's own text would not say it; else empty.
  Q_PROPERTY(QString finalResultCause READ finalResultCause NOTIFY finalResultChanged)
  Q_PROPERTY(bool isNewInstall READ isNewInstall WRITE setIsNewInstall NOTIFY isNewInstallChanged)

 public:
  enum FinalResult {
    ERR_NONE = 0,
    ERR_COMPRESS_FAILED = 1,
    ERR_CONNECTION_FAILED = 2,
    ERR_FILE_NOT_FOUND = 3,
    ERR_PATH_NOT_FOUND = 4,
    ERR_NOT_ENOUGH_SPACE = 5,
    ERR_REG_KEY_FAILED = 6,
    ERR_UNSUPPORTED_OS_VERS = 7,
    ERR_UNKNOWN = 65535,
  };
  Q_ENUM(FinalResult)

  // The first call creates the controller with `mode`; later calls ignore their argument.
  static InstallationController* instance(quint32 mode);
  // Destroys the controller (the entry's teardown, and tests between cases).
  static void destroy();

  // How the build check learns the kernel version ("10.0.19044"); without one, GetVersionExW.
  static void setKernelVersionSource(std::function<QString()> source);
  // How openFileDialog asks for a folder (title, start folder with '/'); returns empty when
  // cancelled. The entry installs the system dialog; tests their own.
  static void setFolderDialog(std::function<QString(const QString&, const QString&)> dialog);

  ~InstallationController() override;

  QString currentPage() const;
  QString targetDir() const { return targetDir_; }
  void setTargetDir(const QString& dir);
  double installingProgress() const { return installingProgress_; }
  void setInstallingProgress(double value);
  QString appName() const { return appName_; }
  bool isUninstall() const { return mode_ == 4; }
  QString titleLanguagePage() const;
  QString nextBtnDisplay() const;
  bool isCreateDesktopShortcut() const { return isCreateDesktopShortcut_; }
  void setIsCreateDesktopShortcut(bool on);
  bool isCreateShortcutInStartMenu() const { return isCreateShortcutInStartMenu_; }
  void setIsCreateShortcutInStartMenu(bool on);
  bool isDeleteAllSettings() const { return isDeleteAllSettings_; }
  void setIsDeleteAllSettings(bool on);
  QString currentLanguage() const { return currentLanguage_; }
  void setCurrentLanguage(const QString& lang);
  QString eula() const { return eula_; }
  FinalResult finalResult() const { return finalResult_; }
  void setFinalResult(FinalResult value);
  void setFinalResult(int value) { setFinalResult(static_cast<FinalResult>(value)); }
  QString finalResultText() const;
  static QString finalResultText(int value);
  QString finalResultCause() const { return finalResultCause_; }
  // The result with the cause that the finish page shows beside it (empty: none).
  void setFinalResult(int value, const QString& cause);
  bool isNewInstall() const { return isNewInstall_; }
  void setIsNewInstall(bool on);

  quint32 mode() const { return mode_; }
  void setMode(quint32 m) { mode_ = m; }
  QString exeName() const { return QStringLiteral("Qsten2.exe"); }
  QVersionNumber version() const { return version_; }
  QString startTime() const { return startTime_; }
  void setStartTime(const QString& t) { startTime_ = t; }
  void loadTranslator();

  // The current state; the wizard's states replace it (the old one is destroyed at once).
  InstallationState* state() const { return state_.get(); }
  void changeState(InstallationState* next);
  // Makes the first state of the mode (the entry calls it once the consent manager exists).
  void createFirstState();

  // Registers the main program's settings folder ("AppData\Velmora\<name>\config", the folder
  // names found without regard to case) as the XML format's user-scope folder.
  static void pointSettingsAtMainProgram(const QString& appName);

  // Build numbers from 1 to 19043 are refused; 0 (unreadable) passes.
  static bool buildSupported(const QString& kernelVersion);

 public slots:
  void openURL(const QString& url);

 public:
  Q_INVOKABLE void openFileDialog();
  Q_INVOKABLE void doAction();
  Q_INVOKABLE void cancelAction();
  Q_INVOKABLE void setDataCollectionConsent(bool isOK);

 signals:
  void currentPageChanged();
  void targetDirChanged();
  void installingProgressChanged();
  void currentLanguageChanged();
  void isCreateDesktopShortcutChanged();
  void isCreateShortcutInStartMenuChanged();
  void isDeleteAllSettingsChanged();
  void finalResultChanged();
  void isNewInstallChanged();

 private:
  explicit InstallationController(quint32 mode);
  void loadEula(const QString& lang);
  void readLanguageSetting();

  std::unique_ptr<InstallationState> state_;
  quint32 mode_ = 0;
  QString targetDir_;
  const QString appName_ = QStringLiteral("VELMORA SSD Quillstone 2.0");
  const QVersionNumber version_ = QVersionNumber::fromString(QStringLiteral("2.0.131"));
  QString eula_;
  double installingProgress_ = 0.0;
  bool isCreateDesktopShortcut_ = false;
  bool isCreateShortcutInStartMenu_ = false;
  bool isDeleteAllSettings_ = false;
  FinalResult finalResult_ = ERR_NONE;
  QString finalResultCause_;
  QString currentLanguage_ = QStringLiteral("en_US");
  QTranslator translator_;
  QString startTime_;
  bool isNewInstall_ = false;
  bool unsupportedBuild_ = false;
};
