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

// The icon the crash uploader shows: "<program folder>/SSDLOGO.PNG" (not checked).
QString crashReportIconPath();
