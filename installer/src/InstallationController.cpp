#include "InstallationController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <cmath>
#include <algorithm>

#include "AppFolders.h"
#include "AppSettings.h"
#include "DataMiningMgr.h"
#include "InstallationState.h"
#include "WizardStates.h"
#include "RegistrySettings.h"
#include "SetupEntry.h"
#include "XmlSettingsFormat.h"

namespace {

InstallationController* g_controller = nullptr;
std::function<QString()> g_kernelVersion;
std::function<QString(const QString&, const QString&)> g_folderDialog;

const char kUninstallRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr int kLastUnsupportedBuild = 19043;

// The entry of `parent` whose name equals `name` without regard to case (Windows compares folder
// names so; the simulated machine's folders are case-sensitive host folders), else `name`.
QString entryIgnoringCase(const QString& parent, const QString& name) {
  const QStringList entries = QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& e : entries)
    if (e.compare(name, Qt::CaseInsensitive) == 0) return e;
  return name;
}

}  // namespace

InstallationController* InstallationController::instance(quint32 mode) {
  if (!g_controller) {
    g_controller = new InstallationController(mode);
  }
  return g_controller;
}

void InstallationController::destroy() {
  delete g_controller;
  g_controller = nullptr;
}

void InstallationController::setKernelVersionSource(std::function<QString()> source) {
  g_kernelVersion = std::move(source);
}

void InstallationController::setFolderDialog(std::function<QString(const QString&, const QString&)> dialog) {
  g_folderDialog = std::move(dialog);
}

bool InstallationController::buildSupported(const QString& kernelVersion) {
  const QStringList parts = kernelVersion.split(QLatin1Char('.'));
  const int build = parts.last().toInt();  // a part that is no number reads as 0
  return !(build >= 1 && build <= kLastUnsupportedBuild);
}

InstallationController::InstallationController(quint32 mode) : mode_(mode) {
  g_controller = this;  // the first state may start the worker, which asks for the instance
  startTime_ = QDateTime::currentDateTime().toString(Qt::ISODate);
  // The service settings (hosts, keys, time limits) come from the main program's settings file in
  // every mode; the language is read from it only where the mode says.
  pointSettingsAtMainProgram(appName_);
#ifndef BUILD_UNINSTALLER
  const QString kernel = g_kernelVersion ? g_kernelVersion() : kernelVersionText();
  if (!buildSupported(kernel)) {
    // Nothing else is read: the finish page shows the refusal in English.
    unsupportedBuild_ = true;
    finalResult_ = ERR_UNSUPPORTED_OS_VERS;
    return;
  }
  if (mode_ == 0) {
    const QString programFiles = environmentText(QStringLiteral("ProgramFiles"));
    targetDir_ = programFiles.isEmpty()
                     ? QStringLiteral("C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0")
                     : QDir::toNativeSeparators(QDir::fromNativeSeparators(programFiles) +
                                                QStringLiteral("/Velmora/Velmora SSD Quillstone 2.0"));
    loadEula(currentLanguage_);
    return;
  }
  RegistrySettings uninstall(QLatin1String(kUninstallRoot), RegistrySettings::Registry64Format);
  for (const QString& key : uninstall.childGroups())
    if (key.compare(appName_, Qt::CaseInsensitive) == 0) {
      targetDir_ = uninstall.value(key + QStringLiteral("/InstallLocation"), QString()).toString();
      break;
    }
#endif
  readLanguageSetting();
  loadTranslator();
}

InstallationController::~InstallationController() {
  QCoreApplication::removeTranslator(&translator_);
  if (g_controller == this) g_controller = nullptr;
}

void InstallationController::pointSettingsAtMainProgram(const QString& appName) {
  const QString appData = QDir::fromNativeSeparators(environmentText(QStringLiteral("AppData")));
  const QString velmora = appData + QStringLiteral("/") + entryIgnoringCase(appData, QStringLiteral("Velmora"));
  const QString folder =
      velmora + QStringLiteral("/") + entryIgnoringCase(velmora, appName) + QStringLiteral("/config");
  QSettings::setPath(xmlSettingsFormat(), QSettings::UserScope, folder);
}

void InstallationController::readLanguageSetting() {
  QSettings settings(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  currentLanguage_ = settings.value(QStringLiteral("Language/Current"), currentLanguage_).toString();
}

void InstallationController::createFirstState() {
  if (state_) return;
  InstallationState* first = nullptr;
#ifdef BUILD_UNINSTALLER
  first = new SelectingTargetDirState;
#else
  if (unsupportedBuild_)
    first = new FinishedState;
  else if (mode_ == 3)
    first = new InstallingState;  // the worker starts at once
  else if (mode_ == 4)
    first = new SelectingTargetDirState;
  else
    first = new LanguageSelectionState;
#endif
  state_.reset(first);
  emit currentPageChanged();
}

void InstallationController::changeState(InstallationState* next) {
  state_.reset(next);
  emit currentPageChanged();
}

QString InstallationController::currentPage() const {
  return state_ ? state_->currentPage() : QString();
}

void InstallationController::doAction() {
  if (state_) state_->doAction();
}

void InstallationController::cancelAction() {
  if (state_) state_->cancelAction();
}

void InstallationController::setDataCollectionConsent(bool isOK) {
  DataMiningMgr::instance()->setDataSharingEnabled(isOK);
}

void InstallationController::openURL(const QString& url) {
  AppSettings::openURL(url);
}

void InstallationController::setTargetDir(const QString& dir) {
  if (dir.isEmpty() || dir == targetDir_) return;
  targetDir_ = dir;
  emit targetDirChanged();
}

void InstallationController::setInstallingProgress(double value) {
  if (value > 1.0 || value < installingProgress_) return;
  // Equal within a relative tolerance of 1e-12, as Qt's fuzzy comparison of doubles.
  if (std::fabs(value - installingProgress_) * 1000000000000.0 <=
      std::min(std::fabs(value), std::fabs(installingProgress_)))
    return;
  installingProgress_ = value;
  emit installingProgressChanged();
}

QString InstallationController::titleLanguagePage() const {
  return QCoreApplication::translate("InstallationController", "Select the language to use during the installation:");
}

QString InstallationController::nextBtnDisplay() const {
  return QCoreApplication::translate("InstallationController", "Next");
}

void InstallationController::setIsCreateDesktopShortcut(bool on) {
  if (on == isCreateDesktopShortcut_) return;
  isCreateDesktopShortcut_ = on;
  emit isCreateDesktopShortcutChanged();
}

void InstallationController::setIsCreateShortcutInStartMenu(bool on) {
  if (on == isCreateShortcutInStartMenu_) return;
  isCreateShortcutInStartMenu_ = on;
  emit isCreateShortcutInStartMenuChanged();
}

void InstallationController::setIsDeleteAllSettings(bool on) {
  if (on == isDeleteAllSettings_) return;
  isDeleteAllSettings_ = on;
  emit isDeleteAllSettingsChanged();
}

void InstallationController::setIsNewInstall(bool on) {
  if (on == isNewInstall_) return;
  isNewInstall_ = on;
  emit isNewInstallChanged();
}

void InstallationController::setCurrentLanguage(const QString& lang) {
  if (lang == currentLanguage_) return;
  loadEula(lang);
  currentLanguage_ = lang;
  loadTranslator();
  emit currentLanguageChanged();
}

void InstallationController::loadEula(const QString& lang) {
  QFile file(QStringLiteral(":/ui/asset/EULA/%1/ver-large/index.html").arg(lang));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  eula_ = QString::fromUtf8(file.readAll());
}

void InstallationController::loadTranslator() {
  // One translator serves every language; it is installed again after each load, whether or not
  // the catalogue was found, so a missing one leaves the English texts.
  QCoreApplication::removeTranslator(&translator_);
  if (!translator_.load(QStringLiteral("i18n_%1.qm").arg(currentLanguage_), QStringLiteral(":/")))
    qDebug() << "[Installing] no catalogue for" << currentLanguage_;
  QCoreApplication::installTranslator(&translator_);
}

void InstallationController::setFinalResult(FinalResult value) {
  finalResult_ = value;
  emit finalResultChanged();
}

void InstallationController::setFinalResult(int value, const QString& cause) {
  finalResultCause_ = cause;
  setFinalResult(value);
}

QString InstallationController::finalResultText() const {
  return finalResultText(finalResult_);
}

QString InstallationController::finalResultText(int value) {
  switch (value) {
    case ERR_NONE:
      return QStringLiteral("Success.");
    case ERR_COMPRESS_FAILED:
      return QStringLiteral("Decompression failed.");
    case ERR_CONNECTION_FAILED:
      return QStringLiteral("Networking problems.");
    case ERR_FILE_NOT_FOUND:
      return QStringLiteral("Some files are missing.");
    case ERR_PATH_NOT_FOUND:
      return QStringLiteral("Path is invalid.");
    case ERR_NOT_ENOUGH_SPACE:
      return QStringLiteral("Do not enough free disk space.");
    case ERR_REG_KEY_FAILED:
      return QStringLiteral("Failed to register info.");
    case ERR_UNSUPPORTED_OS_VERS:
      return QStringLiteral("Only support Windows 10 64bit 21H2 and later.");
    default:
      return QStringLiteral("Unknown issue.");
  }
}

void InstallationController::openFileDialog() {
  const QString start = QDir::fromNativeSeparators(targetDir_);
  QString chosen = g_folderDialog ? g_folderDialog(tr("Select Target Directory"), start) : QString();
  if (chosen.isEmpty()) chosen = targetDir_;
  chosen = QDir::toNativeSeparators(chosen);
  if (!chosen.endsWith(appName_)) {
    if (!chosen.endsWith(QLatin1Char('\\'))) chosen += QLatin1Char('\\');
    chosen += appName_;
  }
  if (!chosen.isEmpty() && chosen != targetDir_) {
    targetDir_ = chosen;
    emit targetDirChanged();
  }
}
