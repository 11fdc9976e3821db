// The program's settings: alert thresholds, interface language and its translator, version,
// start-with-Windows flag, update and automount check dates, telemetry machine id, licence text
// and the data-sharing consent. Kept in the XML settings file "config\Velmora\Qsten2.xml" of the
// program's application-data folder, except the consent, which lives in the machine's registry
// where the installer writes it too. QML sees the object as `appSettings`.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTranslator>
#include <QVariant>
#include <QVersionNumber>

class AppSettings : public QObject {
  Q_OBJECT
  Q_PROPERTY(uint usedSpaceThreshold READ usedSpaceThreshold WRITE setUsedSpaceThreshold NOTIFY thresholdChanged)
  Q_PROPERTY(uint driveHealthThreshold READ driveHealthThreshold WRITE setDriveHealthThreshold NOTIFY thresholdChanged)
  Q_PROPERTY(uint temperatureThreshold READ temperatureThreshold WRITE setTemperatureThreshold NOTIFY thresholdChanged)
  Q_PROPERTY(QVariant supportedLanguages READ supportedLanguages CONSTANT)
  Q_PROPERTY(uint currentLanguageIndex READ currentLanguageIndex NOTIFY currentLanguageChanged)
  Q_PROPERTY(QString swVersion READ swVersion CONSTANT)
  Q_PROPERTY(QString swVersionLastCheck READ swVersionLastCheck WRITE setSwVersionLastCheck NOTIFY newVersionChecked)
  Q_PROPERTY(bool isStartupWithWindows READ isStartupWithWindows NOTIFY isStartupWithWindowsChanged)
  Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY currentVersionChanged)
  Q_PROPERTY(QString currentLanguage READ currentLanguage NOTIFY currentLanguageChanged)
  Q_PROPERTY(QString eula READ eula NOTIFY eulaLanguageChanged)
  Q_PROPERTY(QString NAStr READ NAStr CONSTANT)
  Q_PROPERTY(bool isDataSharingEnabled READ isDataSharingEnabled WRITE setIsDataSharingEnabled NOTIFY
                 dataSharingEnablingChanged)
  Q_PROPERTY(QString webSiteOrigin READ webSiteOrigin CONSTANT)

 public:
  // The one object of the program: created on the first call, which also reads the consent from
  // the registry and loads the settings file. Call it first on the GUI thread.
  static AppSettings* instance();

  // Sets the defaults, registers the settings format and points it at the settings folder (taken
  // from "AppData" now). The program goes through instance(); tests make their own objects.
  explicit AppSettings(QObject* parent = nullptr);

  uint usedSpaceThreshold() const { return usedSpaceThreshold_; }
  uint driveHealthThreshold() const { return driveHealthThreshold_; }
  uint temperatureThreshold() const { return temperatureThreshold_; }
  void setUsedSpaceThreshold(uint value);
  void setDriveHealthThreshold(uint value);
  void setTemperatureThreshold(uint value);
  QVariant supportedLanguages() const { return supportedLanguages_; }
  uint currentLanguageIndex() const;
  QString swVersion() const { return version_; }
  // The stored date of the last check that answered; empty while no check has answered (the
  // screen then says so): a date no check made would tell the user the program is up to date.
  // A check's date is written in the long format of the program's locale when it is stamped,
  // which is after the program has chosen its locale, so that the text keeps one format.
  QString swVersionLastCheck() const;
  void setSwVersionLastCheck(const QString& value);
  // A check answered today.
  void stampSwVersionCheck();
  bool isStartupWithWindows() const { return isStartupWithWindows_; }
  QString currentVersion() const { return version_; }
  QString currentLanguage() const { return currentLanguage_; }
  QString eula() const { return eula_; }
  QString NAStr() const;
  bool isDataSharingEnabled() const { return isDataSharingEnabled_; }
  // Only the member and its signal; setDataSharingEnabled also stores the consent.
  void setIsDataSharingEnabled(bool value);

  QString machineId() const { return machineId_; }
  void setMachineId(const QString& value) { machineId_ = value; }
  QDateTime autoMountCheckDate() const { return autoMountCheckDate_; }
  void setAutoMountCheckDate(const QDateTime& value);  // and saves
  QString appVersion() const { return version_; }
  // The signer a downloaded installer must carry before it is started (the maker by default).
  QString installerSigner() const { return installerSigner_; }
  void setInstallerSigner(const QString& value) { installerSigner_ = value; }
  // Tests stand in another version of the program.
  void setAppVersion(const QString& value) { version_ = value; }
  // Where crash reports go (an https URL ending in "/") and the crash-report service's access key
  // for this application; the settings file may name others. Neither is ever logged.
  QString crashReportServer() const { return crashReportServer_; }
  void setCrashReportServer(const QString& value);
  QString crashReportAccessKey() const { return crashReportAccessKey_; }
  void setCrashReportAccessKey(const QString& value) { crashReportAccessKey_ = value; }
  // The maker's web site ("https://" and its host) whose policy and terms pages the settings screen
  // opens; the settings file may name another host ("WebSite/web_host": a host name, optionally
  // with a port), anything else there keeps the default.
  QString webSiteOrigin() const { return QStringLiteral("https://") + webHost_; }
  void setWebHost(const QString& host);
  // How long the program waits at exit for the telemetry worker to store queued events.
  uint shutdownWaitMs() const { return shutdownWaitMs_; }
  void setShutdownWaitMs(uint value) { shutdownWaitMs_ = value; }
  QVersionNumber versionNumber() const { return QVersionNumber::fromString(version_); }

  // Loads the translation of the current language and installs it into the application (also
  // when loading failed, which leaves the texts in English). True when it loaded.
  bool installTranslator();
  // Reads the consent from the registry into isDataSharingEnabled (no signal); an absent value
  // keeps the current one.
  void readDataSharingConsent();

  // A settings file that cannot be read whole is first renamed aside ("Qsten2.xml.damaged-" and a
  // time stamp) and replaced by what could be read of it, so that a save does not lose it.
  Q_INVOKABLE void load();
  // False (and a log line) when the file could not be written.
  Q_INVOKABLE bool save();
  // Stores the consent (and, when given, the time of it) in the registry.
  Q_INVOKABLE void setDataSharingEnabled(bool newDataSharingVariable);
  // Switches to the language at that position of supportedLanguages (in key order). False when
  // the index is out of range (nothing changes) or the translation did not load.
  Q_INVOKABLE bool updateCurrentLanguage(uint index);
  // Creates (true) or deletes (false) the logon task "Qsten2Task\StartUp" that starts this
  // program with the highest privileges, through schtasks. Only when schtasks succeeded do the
  // flag and the settings file follow the argument; a deletion finding no task succeeds. On
  // failure isStartupWithWindowsChanged is emitted so that a switch shows the kept state again.
  Q_INVOKABLE bool registerStartup(bool isRegisterStartup);
  // Opens a web address in the user's default https browser as an application window: PowerShell
  // names the handler's ProgId and its open command (each waited for at most 30 s), and the first
  // quoted path of that command is started detached with "--app=<url>" and "--start-maximized".
  // Nothing is started, and nothing reported, when a step finds nothing usable.
  static void openURL(const QString& url);
  // The default https browser's program: the first quoted path of its registered open command, as
  // PowerShell names them; empty when a step finds nothing usable (a ProgId other than a plain
  // class name is not looked up).
  static QString defaultBrowserProgram();
  // How long registerStartup waits for one schtasks run before it ends it and fails.
  uint startupTaskTimeout() const { return startupTaskTimeoutMs_; }
  void setStartupTaskTimeout(uint milliseconds) { startupTaskTimeoutMs_ = milliseconds; }

 public slots:
  void readEULA();

 signals:
  void thresholdChanged();
  void currentLanguageChanged();
  void newVersionChecked();
  void isStartupWithWindowsChanged();
  void currentVersionChanged();
  void swModelChanged();
  void errorOccured();
  void isUpToDateChanged();
  void dataSharingEnablingChanged();
  void eulaLanguageChanged();

 private:
  bool loadTranslation();
  void keepDamagedFileAside();

  uint usedSpaceThreshold_ = 90;    // percent of a volume in use at which it is marked
  uint driveHealthThreshold_ = 10;  // percent of remaining life at or below which health is bad
  uint temperatureThreshold_ = 70;  // degrees Celsius
  QString machineId_;
  QVariantMap supportedLanguages_;
  QString currentLanguage_;
  QTranslator translator_;
  QString version_;
  bool isStartupWithWindows_ = false;
  uint startupTaskTimeoutMs_ = 30000;
  QString swVersionLastCheck_;
  QString settingsFolder_;
  QString eula_;
  bool isDataSharingEnabled_ = false;
  QDateTime autoMountCheckDate_;
  QString installerSigner_ = QStringLiteral("Velmora");
  QString crashReportServer_ = QStringLiteral("https://crashreports.velmora.com/");
  uint shutdownWaitMs_ = 30000;
  QString webHost_ = QStringLiteral("www.velmora.com");
  QString crashReportAccessKey_ = QStringLiteral("5d81c6b0-37fa-4e29-b1c5-08e4f7d2a6c3");
};
