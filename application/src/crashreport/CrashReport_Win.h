// The crash-handler binding: the library "Faultkeep.dll" is loaded from the program's folder
// when it and its two programs ("Faultpost.exe", "crashpad_handler.exe") are there, and started
// with what the crash reports carry. The program runs the same without it.
#pragma once

#include <QObject>
#include <QString>

// Passes the user's language to the crash uploader whenever it changes (never at start).
class CrashReport_Win : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 public slots:
  void onLanguageChanged();
};

// Binds and starts the crash handler; true when it started. Looks in the program's folder.
bool initCrashHandlingLib();
// The same for another folder (tests install the library there).
bool initCrashHandlingLib(const QString& programFolder);
// The same on a thread of its own, so that the caller goes on while the handler program comes up
// (the start waits up to 5 s for it); the settings are read here, on the caller's thread. The kit's
// crash filter is in place from the handler's launch on, and a crash taken before the handler is
// ready waits for it. The language's handover and a later start wait for this one to end.
void startCrashHandlingLib(const QString& programFolder);
// Waits for the start begun by startCrashHandlingLib; true when it started the crash handler
// (false also when there was none).
bool awaitCrashHandlingLib();

// The icon the crash uploader shows: "<program folder>/SSDLOGO.PNG" (not checked).
QString crashReportIconPath();
