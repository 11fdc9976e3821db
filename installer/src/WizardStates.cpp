#include "WizardStates.h"

#include <QDateTime>

#include <cstdlib>

#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "InstallationProcess.h"
#include "RegistrySettings.h"
#include "platform/win32.h"

namespace {

std::function<void()> g_ender;

const char kUninstallRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

InstallationController* controller() {
  return InstallationController::instance(0);
}

// A value of the uninstall entry named `appName` (any letter case); empty when missing.
QString entryValue(const QString& name) {
  RegistrySettings root(QLatin1String(kUninstallRoot), RegistrySettings::Registry64Format);
  for (const QString& key : root.childGroups())
    if (key.compare(controller()->appName(), Qt::CaseInsensitive) == 0)
      return root.value(key + QLatin1Char('/') + name, QString()).toString();
  return {};
}

#ifndef BUILD_UNINSTALLER
bool installedProgramPresent() {
  const QString folder = entryValue(QStringLiteral("InstallLocation"));
  if (folder.isEmpty()) return false;
  // Windows folders take '\\', the simulated machine's host folders '/'.
  const bool windows = folder.contains(QLatin1Char('\\')) || (folder.size() > 1 && folder.at(1) == QLatin1Char(':'));
  const QChar last = folder.at(folder.size() - 1);
  const QString separator = last == QLatin1Char('\\') || last == QLatin1Char('/') ? QString()
                            : windows                                          ? QStringLiteral("\\")
                                                                               : QStringLiteral("/");
  const DWORD a = GetFileAttributesW((folder + separator + controller()->exeName()).toStdWString().c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}
#endif

}  // namespace

void setProcessEnder(std::function<void()> ender) {
  g_ender = std::move(ender);
}

void endProcess() {
  if (g_ender) {
    g_ender();
    return;
  }
  std::exit(0);
}

void startInstalledProgram(const QString& fallbackFolder) {
  const QString program = entryValue(QStringLiteral("DisplayIcon"));
  QString folder = entryValue(QStringLiteral("InstallLocation"));
  if (folder.isEmpty()) folder = fallbackFolder;
  std::wstring app = program.toStdWString();
  std::wstring line = (QLatin1Char('"') + program + QLatin1Char('"')).toStdWString();
  std::wstring dir = folder.toStdWString();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!program.isEmpty() && CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                                           dir.empty() ? nullptr : dir.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

#ifndef BUILD_UNINSTALLER
void LanguageSelectionState::doAction() {
  InstallationController* c = controller();
  c->setStartTime(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
  // An entry whose folder no longer holds the program (a removal stopped between the folder and
  // the entry, a folder deleted by hand) is no installation: maintenance would open an
  // uninstaller that is not there, and the new installation replaces the entry.
  if (c->mode() != 4 && installedProgramPresent()) c->setMode(2);
  if (c->mode() == 0) {
    if (DataMiningMgr::instance()->showDataCollection()) {
      c->changeState(new PrivacyState);
      return;
    }
    DataMiningMgr::instance()->setDataSharingEnabled(true);
  }
  c->changeState(new SelectingTargetDirState);
}

void PrivacyState::doAction() {
  controller()->changeState(new SelectingTargetDirState);
}
#endif

QString SelectingTargetDirState::currentPage() {
  const quint32 mode = controller()->mode();
  if (mode == 2 || mode == 3) return QStringLiteral("qrc:/ui/Pages/MaintainPage.qml");
  if (mode == 4) return QStringLiteral("qrc:/ui/Pages/UninstallPage.qml");
  return QStringLiteral("qrc:/ui/Pages/SelectingTargetDirPage.qml");
}

void SelectingTargetDirState::doAction() {
  InstallationController* c = controller();
  if (c->mode() != 2) {
    c->changeState(new InstallingState);
    return;
  }
  // The registered uninstaller, through the desktop's handler of the address; the value is
  // written quoted, an older one may not be.
  QString uninstall = entryValue(QStringLiteral("UninstallString"));
  if (uninstall.size() >= 2 && uninstall.startsWith(QLatin1Char('"')) && uninstall.endsWith(QLatin1Char('"')))
    uninstall = uninstall.mid(1, uninstall.size() - 2);
  const std::wstring address = (QStringLiteral("file:///") + uninstall).toStdWString();
  ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  endProcess();
}

void SelectingTargetDirState::cancelAction() {
  if (controller()->mode() == 2) startInstalledProgram(QString());
  endProcess();
}

InstallingState::InstallingState() {
  InstallationProcess* worker = InstallationProcess::instance();
  // Queued: the worker's end is taken up on the GUI thread.
  connect(worker, &QThread::finished, this, &InstallingState::onFinished, Qt::QueuedConnection);
  worker->start(QThread::InheritPriority);
}

void InstallingState::onFinished() {
  controller()->changeState(new FinishedState);
}

void FinishedState::doAction() {
  startInstalledProgram(QStringLiteral("C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0"));
  endProcess();
}
