#include "AppSettings.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

#include "AppFolders.h"
#include "ChildProcess.h"
#include "platform/win32.h"
#include "RegistrySettings.h"
#include "XmlSettingsFormat.h"

namespace {

const QString kOrganization = QStringLiteral("Velmora");
const QString kApplication = QStringLiteral("Qsten2");
const QString kProductName = QStringLiteral("Velmora SSD Quillstone 2.0");
const QString kVersion = QStringLiteral("2.0.131");

AppSettings* g_instance = nullptr;

QVariantMap languageTable() {
  return {
      {QStringLiteral("Language/en_US"), QStringLiteral("English (American English)")},
      {QStringLiteral("Language/de_DE"), QStringLiteral("German (Deutsch)")},
      {QStringLiteral("Language/fr_FR"), QStringLiteral("French (Fran\u00e7ais)")},
      {QStringLiteral("Language/es_ES"), QStringLiteral("Spanish (Espa\u00f1ol de Espa\u00f1a)")},
      {QStringLiteral("Language/it_IT"), QStringLiteral("Italian (Italiano)")},
      {QStringLiteral("Language/pt_PT"), QStringLiteral("Portuguese (Portugu\u00eas)")},
      {QStringLiteral("Language/ko_KR"), QStringLiteral("Korean (\ud55c\uad6d\uc5b4)")},
      {QStringLiteral("Language/ja_JP"), QStringLiteral("Japanese (\u65e5\u672c\u8a9e)")},
      // Latin capital P, not the Cyrillic letter, at the start of the Russian name.
      {QStringLiteral("Language/ru_RU"), QStringLiteral("Russian (P\u0443\u0441\u0441\u043a\u0438\u0439)")},
      {QStringLiteral("Language/zh_TW"), QStringLiteral("Traditional Chinese (\u7e41\u9ad4)")},
      {QStringLiteral("Language/zh_CN"), QStringLiteral("Simplified Chinese (\u7b80\u4f53)")},
  };
}

// The consent key HKLM\SOFTWARE\Velmora\Velmora SSD Quillstone 2.0\Privacy, 64-bit view.
void enterPrivacyKey(RegistrySettings& registry) {
  registry.beginGroup(kOrganization);
  registry.beginGroup(kProductName);
  registry.beginGroup(QStringLiteral("Privacy"));
}

const char* const kStartupTaskDelete = "schtasks.exe /Delete /tn \"Qsten2Task\\StartUp\" /F";
const char* const kStartupTaskQuery = "schtasks.exe /Query /tn \"Qsten2Task\\StartUp\"";

// Runs a schtasks command line hidden and waits at most `timeoutMs` for it. Its exit code, or
// -1 when it did not start or had to be ended.
int64_t runHidden(std::string commandLine, uint timeoutMs) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    qWarning("AppSettings: schtasks could not be started (error %lu)", static_cast<unsigned long>(GetLastError()));
    return -1;
  }
  int64_t result = -1;
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    qWarning("AppSettings: schtasks did not end within %u ms and was stopped", timeoutMs);
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  } else if (GetExitCodeProcess(process.hProcess, &code)) {
    result = code;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

constexpr int kPowerShellWaitMs = 30000;

// What PowerShell prints for one command, trimmed; empty when it did not start or end in time.
QString powerShellAnswer(const QString& command) {
  ChildProcess shell;
  // By its full path: a program of that name in the working folder must never run instead.
  if (!shell.start(ChildProcess::systemProgram(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe")), {command}))
    return {};
  if (!shell.waitForFinished(kPowerShellWaitMs)) return {};
  return QString::fromLocal8Bit(shell.readAll()).trimmed();
}

}  // namespace

QString AppSettings::defaultBrowserProgram() {
  const QString progId = powerShellAnswer(QStringLiteral(
      "(Get-ItemProperty "
      "'HKCU:\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice').ProgId"));
  // The ProgId goes into the next command: a value any program of the user may write could close
  // the quoted key path and run commands of its own, so only a plain class name is taken.
  static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
  if (!plainName.match(progId).hasMatch()) return {};
  const QString command = powerShellAnswer(
      QStringLiteral("(Get-ItemProperty 'Registry::HKEY_CLASSES_ROOT\\%1\\shell\\open\\command').\"(Default)\"")
          .arg(progId));
  static const QRegularExpression quotedPath(QStringLiteral("\"([^\"]+)\""));
  const QRegularExpressionMatch browser = quotedPath.match(command);
  return browser.hasMatch() ? browser.captured(1) : QString();
}

void AppSettings::openURL(const QString& url) {
  const QString browser = defaultBrowserProgram();
  if (browser.isEmpty()) return;
  // An argument list rather than one command line: the address cannot add options of its own.
  ChildProcess::startDetached(browser, {QStringLiteral("--app=") + url, QStringLiteral("--start-maximized")});
}

AppSettings* AppSettings::instance() {
  if (!g_instance) {
    g_instance = new AppSettings;
    g_instance->readDataSharingConsent();
    g_instance->load();
  }
  return g_instance;
}

AppSettings::AppSettings(QObject* parent)
    : QObject(parent), supportedLanguages_(languageTable()), version_(kVersion), settingsFolder_(programDataFolder()) {
  const QString configFolder = QDir(settingsFolder_).absolutePath() + QStringLiteral("/config");
  QDir().mkpath(configFolder);
  QSettings::setPath(xmlSettingsFormat(), QSettings::UserScope, configFolder);
}

void AppSettings::setUsedSpaceThreshold(uint value) {
  if (usedSpaceThreshold_ == value) return;
  usedSpaceThreshold_ = value;
  emit thresholdChanged();
}

void AppSettings::setDriveHealthThreshold(uint value) {
  if (driveHealthThreshold_ == value) return;
  driveHealthThreshold_ = value;
  emit thresholdChanged();
}

void AppSettings::setTemperatureThreshold(uint value) {
  if (temperatureThreshold_ == value) return;
  temperatureThreshold_ = value;
  emit thresholdChanged();
}

uint AppSettings::currentLanguageIndex() const {
  const QStringList keys = supportedLanguages_.keys();
  // An empty language (a fresh settings file) would be "contained" in every key; the program
  // speaks English until the user picks another language, so both empty and unknown are English.
  if (!currentLanguage_.isEmpty())
    for (int i = 0; i < keys.size(); ++i)
      if (keys.at(i).contains(currentLanguage_)) return static_cast<uint>(i);
  const int english = keys.indexOf(QStringLiteral("Language/en_US"));
  return english < 0 ? 0 : static_cast<uint>(english);
}

namespace {
QString longDate(const QDate& date) {
  return QLocale().toString(date, QLocale::LongFormat);
}
}  // namespace

QString AppSettings::swVersionLastCheck() const {
  return swVersionLastCheck_;
}

void AppSettings::stampSwVersionCheck() {
  setSwVersionLastCheck(longDate(QDate::currentDate()));
}

void AppSettings::setSwVersionLastCheck(const QString& value) {
  swVersionLastCheck_ = value;
  emit newVersionChecked();
}

QString AppSettings::NAStr() const {
  return tr("No data source available");
}

void AppSettings::setIsDataSharingEnabled(bool value) {
  if (isDataSharingEnabled_ == value) return;
  isDataSharingEnabled_ = value;
  emit dataSharingEnablingChanged();
}

void AppSettings::setAutoMountCheckDate(const QDateTime& value) {
  autoMountCheckDate_ = value;
  save();
}

bool AppSettings::installTranslator() {
  return loadTranslation();
}

bool AppSettings::loadTranslation() {
  const bool loaded = translator_.load(QStringLiteral("i18n_%1.qm").arg(currentLanguage_), QStringLiteral(":/"));
  // Installed once: a second entry would outlive the translator in the application's list.
  QCoreApplication::removeTranslator(&translator_);
  QCoreApplication::installTranslator(&translator_);
  return loaded;
}

void AppSettings::readDataSharingConsent() {
  RegistrySettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\"), RegistrySettings::Registry64Format);
  enterPrivacyKey(registry);
  isDataSharingEnabled_ = registry.value(QStringLiteral("DataSharingEnabled"), isDataSharingEnabled_).toBool();
}

void AppSettings::keepDamagedFileAside() {
  const QString path = QSettings(xmlSettingsFormat(), QSettings::UserScope, kOrganization, kApplication).fileName();
  QFile file(path);
  if (!file.exists() || file.size() == 0 || !file.open(QIODevice::ReadOnly)) return;
  QSettings::SettingsMap readable;
  if (readSettingsXml(file, readable)) return;
  file.close();
  // Saving over it would leave only defaults: the damaged file stays aside for the user, and what
  // could be read of it starts the new one.
  const QString aside =
      path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
  if (!QFile::rename(path, aside)) {
    qWarning("AppSettings: the settings file %s is damaged and cannot be moved aside", qUtf8Printable(path));
    return;
  }
  qWarning("AppSettings: the settings file %s is damaged; kept as %s, %d readable settings carried over",
           qUtf8Printable(path), qUtf8Printable(aside), static_cast<int>(readable.size()));
  QFile fresh(path);
  if (!fresh.open(QIODevice::WriteOnly) || !writeSettingsXml(fresh, readable))
    qWarning("AppSettings: the readable settings could not be written to %s", qUtf8Printable(path));
}

void AppSettings::setCrashReportServer(const QString& value) {
  // Crash dumps hold memory of the process: they go over https only. Another value keeps the
  // current server (and says so without naming either).
  const QUrl url(value, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    qWarning("AppSettings: the crash-report server of the settings is not an https URL; the default is kept");
    return;
  }
  crashReportServer_ = value.endsWith(QLatin1Char('/')) ? value : value + QLatin1Char('/');
}

void AppSettings::setWebHost(const QString& host) {
  // Only a host (and port): a value that could reach into the page's path or name another scheme
  // keeps the current host.
  static const QRegularExpression plainHost(QStringLiteral("^[A-Za-z0-9.-]+(:[0-9]{1,5})?$"));
  const QString trimmed = host.trimmed();
  if (!plainHost.match(trimmed).hasMatch()) {
    qWarning("AppSettings: the web host of the settings is not a host name; %s is kept", qUtf8Printable(webHost_));
    return;
  }
  webHost_ = trimmed;
}

void AppSettings::load() {
  keepDamagedFileAside();
  QSettings settings(xmlSettingsFormat(), QSettings::UserScope, kOrganization, kApplication);

  settings.beginGroup(QStringLiteral("DataCollectionSettings"));
  machineId_ = settings.value(QStringLiteral("machine_id"), machineId_).toString();
  settings.endGroup();

  settings.beginGroup(QStringLiteral("SoftwareUpdate"));
  // Settings load before the program chooses its locale: a missing date stays missing.
  swVersionLastCheck_ = settings.value(QStringLiteral("LastCheckDate")).toString();
  // Only an installer signed by this name is started; a settings file may name another signer.
  installerSigner_ = settings.value(QStringLiteral("InstallerSigner"), installerSigner_).toString();
  settings.endGroup();

  settings.beginGroup(QStringLiteral("DataCollectionSettings"));
  shutdownWaitMs_ = settings.value(QStringLiteral("ShutdownWait"), shutdownWaitMs_).toUInt();
  settings.endGroup();

  settings.beginGroup(QStringLiteral("CrashReport"));
  setCrashReportServer(settings.value(QStringLiteral("Server"), crashReportServer_).toString());
  crashReportAccessKey_ = settings.value(QStringLiteral("AccessKey"), crashReportAccessKey_).toString();
  settings.endGroup();

  settings.beginGroup(QStringLiteral("WebSite"));
  const QString webHost = settings.value(QStringLiteral("web_host")).toString();
  if (!webHost.isEmpty()) setWebHost(webHost);
  settings.endGroup();

  settings.beginGroup(QStringLiteral("Threshold"));
  driveHealthThreshold_ = settings.value(QStringLiteral("DriveHealth"), driveHealthThreshold_).toUInt();
  usedSpaceThreshold_ = settings.value(QStringLiteral("UsedSpace"), usedSpaceThreshold_).toUInt();
  temperatureThreshold_ = settings.value(QStringLiteral("Temperature"), temperatureThreshold_).toUInt();
  settings.endGroup();

  settings.beginGroup(QStringLiteral("Language"));
  currentLanguage_ = settings.value(QStringLiteral("Current"), currentLanguage_).toString();
  if (currentLanguage_.isEmpty()) {
    // The language the installer was run in.
    const RegistrySettings uninstall(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"),
        RegistrySettings::Registry64Format);
    if (uninstall.childGroups().contains(kProductName, Qt::CaseInsensitive))
      currentLanguage_ = uninstall.value(kProductName + QStringLiteral("/currentLangua"), currentLanguage_).toString();
  }
  const QVariantMap stored = settings.value(QStringLiteral("List"), supportedLanguages_).toMap();
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) supportedLanguages_.insert(it.key(), it.value());
  settings.endGroup();

  settings.beginGroup(QStringLiteral("Startup"));
  isStartupWithWindows_ = settings.value(QStringLiteral("Startup"), isStartupWithWindows_).toBool();
  settings.endGroup();

  settings.beginGroup(QStringLiteral("AutoMountCheckDate"));
  autoMountCheckDate_ =
      QDateTime::fromString(settings.value(QStringLiteral("AutoMountCheckDate")).toString(), Qt::ISODate);
  settings.endGroup();
}

bool AppSettings::save() {
  QSettings settings(xmlSettingsFormat(), QSettings::UserScope, kOrganization, kApplication);

  settings.beginGroup(QStringLiteral("DataCollectionSettings"));
  if (!machineId_.isEmpty()) settings.setValue(QStringLiteral("machine_id"), machineId_);
  settings.endGroup();

  settings.beginGroup(QStringLiteral("SoftwareUpdate"));
  settings.setValue(QStringLiteral("Version"), version_);
  // Only a date a check stamped is stored; without one the file keeps what it holds.
  if (!swVersionLastCheck_.isEmpty()) settings.setValue(QStringLiteral("LastCheckDate"), swVersionLastCheck_);
  settings.endGroup();

  settings.beginGroup(QStringLiteral("Threshold"));
  settings.setValue(QStringLiteral("DriveHealth"), driveHealthThreshold_);
  settings.setValue(QStringLiteral("UsedSpace"), usedSpaceThreshold_);
  settings.setValue(QStringLiteral("Temperature"), temperatureThreshold_);
  settings.endGroup();

  settings.beginGroup(QStringLiteral("Language"));
  settings.setValue(QStringLiteral("Current"), currentLanguage_);
  settings.setValue(QStringLiteral("List"), supportedLanguages_);
  settings.endGroup();

  settings.beginGroup(QStringLiteral("Startup"));
  settings.setValue(QStringLiteral("Startup"), isStartupWithWindows_);
  settings.endGroup();

  settings.beginGroup(QStringLiteral("AutoMountCheckDate"));
  settings.setValue(QStringLiteral("AutoMountCheckDate"), autoMountCheckDate_.toString(Qt::ISODate));
  settings.endGroup();

  settings.sync();
  if (settings.status() == QSettings::NoError) return true;
  qWarning("AppSettings: the settings could not be saved to %s (status %d)", qUtf8Printable(settings.fileName()),
           static_cast<int>(settings.status()));
  return false;
}

void AppSettings::setDataSharingEnabled(bool newDataSharingVariable) {
  RegistrySettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\"), RegistrySettings::Registry64Format);
  enterPrivacyKey(registry);
  registry.setValue(QStringLiteral("DataSharingEnabled"), newDataSharingVariable);
  if (newDataSharingVariable)
    registry.setValue(QStringLiteral("DataSharingEnabledTimestamp"),
                      QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
  setIsDataSharingEnabled(newDataSharingVariable);
}

bool AppSettings::registerStartup(bool isRegisterStartup) {
  bool done = false;
  if (isRegisterStartup) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A cut path would make a task that starts nothing.
    if (length == 0 || length >= MAX_PATH) {
      qWarning("AppSettings: the program's path is not known or longer than %d bytes", MAX_PATH - 1);
    } else {
      const std::string create = std::string("schtasks.exe /Create /tn \"Qsten2Task\\StartUp\" /tr \"\\\"") + path +
                                 "\\\"\" /sc ONLOGON /RL HIGHEST /F";
      done = runHidden(create, startupTaskTimeoutMs_) == 0;
    }
  } else {
    // Switching off with no task is what the user asked for: a failed deletion counts only when
    // the task is still there.
    done = runHidden(kStartupTaskDelete, startupTaskTimeoutMs_) == 0 ||
           runHidden(kStartupTaskQuery, startupTaskTimeoutMs_) == 1;
  }
  if (!done) {
    qWarning("AppSettings: the start-up task was not %s; the setting stays %s",
             isRegisterStartup ? "created" : "deleted", isStartupWithWindows_ ? "on" : "off");
    emit isStartupWithWindowsChanged();
    return false;
  }
  isStartupWithWindows_ = isRegisterStartup;
  return save();
}

bool AppSettings::updateCurrentLanguage(uint index) {
  const QStringList keys = supportedLanguages_.keys();
  if (index >= static_cast<uint>(keys.size())) return false;
  const QString code = keys.at(static_cast<int>(index)).section(QLatin1Char('/'), -1);
  if (code == currentLanguage_) return true;
  const QString previous = currentLanguage_;
  currentLanguage_ = code;
  if (!loadTranslation()) {
    // A language whose catalogue cannot be read is neither shown nor kept for the next start: the
    // program goes on in the one it speaks (the failed load emptied the translator).
    currentLanguage_ = previous;
    loadTranslation();
    return false;
  }
  save();
  emit currentLanguageChanged();
  return true;
}

void AppSettings::readEULA() {
  QFile page(QStringLiteral(":/ui/asset/EULA/%1/ver-large/index.html").arg(currentLanguage_));
  if (page.open(QIODevice::ReadOnly | QIODevice::Text)) {
    const QByteArray bytes = page.readAll();
    eula_ = QString::fromUtf8(bytes.constData());  // up to a NUL byte, if any
    page.close();
  }
  emit eulaLanguageChanged();
}
