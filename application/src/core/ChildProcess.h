// A child program of the setup programs, started through the Windows process API by its full
// path (a tool of the system folder is never looked up through the search path, where a planted
// program of the same name could run with the installer's rights). Its standard output and error
// come through one pipe that a reader thread drains, which gives the timed waits for new output
// and for the end that the setup's steps use. Its standard input can be a pipe that the caller
// writes and then closes, or a file of the caller's. Waits run in host time, as the child does.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32.h"

class ChildProcess {
 public:
  struct Options {
    bool readOutput = true;  // a pipe for standard output and error; otherwise they go nowhere
    DWORD creationFlags = CREATE_NO_WINDOW;
    bool hideWindow = true;  // STARTF_USESHOWWINDOW with SW_HIDE
    QString workingFolder;   // empty: the caller's
    // A pipe for standard input that writeInput fills and closeInput ends; otherwise the
    // child's standard input is empty.
    bool writeInput = false;
    // A file the child reads as its standard input instead, from the handle's position: the
    // caller's handle, inherited by the child alone while it starts (the caller keeps and closes
    // it; the child holds its own until it ends).
    HANDLE inputFile = nullptr;
  };

  ChildProcess() = default;
  ~ChildProcess();  // a child still running is ended
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // false when the program could not be started (error() tells why).
  bool start(const QString& program, const QStringList& arguments, const Options& options);
  bool start(const QString& program, const QStringList& arguments) { return start(program, arguments, Options()); }
  // true when new output has come since the last call; false after `ms` without any, and at
  // once when the child has ended and nothing new is left.
  bool waitForReadyRead(int ms);
  // true when the child has ended within `ms`.
  bool waitForFinished(int ms);
  QByteArray readAll();  // the output so far that has not been read
  bool running() const;
  DWORD exitCode() const;  // STILL_ACTIVE while it runs
  DWORD error() const { return error_; }
  // The bytes into the child's standard input, waiting while the pipe is full; false when they
  // could not all be written (inputError() tells why) or there is no such pipe.
  bool writeInput(const char* data, DWORD size);
  // The end of the input: the child reads what is left and then nothing more.
  void closeInput();
  // 0 while every write has gone through; otherwise the error of the one that failed: a broken
  // pipe (ERROR_NO_DATA or ERROR_BROKEN_PIPE) when the child closed its end or has ended.
  DWORD inputError() const { return inputError_; }
  void kill();
  // Lets the child run on its own: the handles are closed and the destructor leaves it alone.
  void detach();

  // Starts a program that runs on its own (a detached process without pipes or a hidden window)
  // and leaves it alone; false when it could not be started.
  static bool startDetached(const QString& program, const QStringList& arguments);

  // The command line of a program and its arguments, each quoted as a Windows program splits it.
  static QString commandLine(const QString& program, const QStringList& arguments);
  // "<system folder>\" + `relative`, e.g. systemProgram("tar.exe").
  static QString systemProgram(const QString& relative);

 private:
  void readLoop(HANDLE pipe);

  HANDLE process_ = nullptr;
  HANDLE readPipe_ = nullptr;
  std::thread reader_;
  HANDLE inputPipe_ = nullptr;  // the writing end of the child's standard input
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  QByteArray output_;
  int readUpTo_ = 0;  // bytes handed out by readAll
  int seenUpTo_ = 0;  // bytes that a wait for new output has already reported
  bool outputEnded_ = false;
  DWORD error_ = 0;
  DWORD inputError_ = 0;
};
