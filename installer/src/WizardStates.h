// The states of the setup wizard: each names the page the window shows and carries out the page's
// two buttons, moving the wizard on by putting a new state in its own place or ending the
// process. The uninstaller has only the folder, installing and finished states.
#pragma once

#include <QString>

#include <functional>

#include "InstallationState.h"

// Ends the process with exit code 0 without returning to the event loop; tests replace it.
void endProcess();
void setProcessEnder(std::function<void()> ender);

// Starts the installed program ("DisplayIcon" of the uninstall entry) detached, with no arguments,
// in "InstallLocation" (or `fallbackFolder` when that value is missing). A failed start is not
// reported.
void startInstalledProgram(const QString& fallbackFolder);

#ifndef BUILD_UNINSTALLER
class LanguageSelectionState : public InstallationState {
  Q_OBJECT

 public:
  void doAction() override;
  void cancelAction() override {}
  QString currentPage() override { return QStringLiteral("qrc:/ui/Pages/LanguageSelectionPage.qml"); }
};

class PrivacyState : public InstallationState {
  Q_OBJECT

 public:
  void doAction() override;
  void cancelAction() override { endProcess(); }
  QString currentPage() override { return QStringLiteral("qrc:/ui/Pages/PrivacyPage.qml"); }
};
#endif

class SelectingTargetDirState : public InstallationState {
  Q_OBJECT

 public:
  void doAction() override;
  void cancelAction() override;
  QString currentPage() override;
};

class InstallingState : public InstallationState {
  Q_OBJECT

 public:
  InstallingState();
  void doAction() override {}
  void cancelAction() override {}
  QString currentPage() override { return QStringLiteral("qrc:/ui/Pages/InstallingPage.qml"); }

 public slots:
  void onFinished();
};

class FinishedState : public InstallationState {
  Q_OBJECT

 public:
  void doAction() override;
  void cancelAction() override { endProcess(); }
  QString currentPage() override { return QStringLiteral("qrc:/ui/Pages/FinishedPage.qml"); }
};
