// Root of every command class of the flash-tool library: a leveled printf-style log into a log
// file of the object's own (or one it shares) and to standard output, hex dumps, and the device
// request wrapper that can record every SCSI request to files or answer requests from them.
#pragma once

#include <cstdio>

#include "platform/win32.h"

class UFWLoger {
 public:
  // Makes "<logDir>/<stamp>" (one level: its parent must exist) and "<stamp>.log" in it. The stamp
  // is the local time and `id`, as a number or (numberStamp false) as a character, the drive letter.
  // An empty or null logDir gives no file; so does a folder or file that cannot be created, and the
  // object then logs to standard output only.
  UFWLoger(const char* logDir, int id, bool numberStamp);
  // Shares a file the caller opened; the object never closes it.
  explicit UFWLoger(FILE* sharedLog);
  // Not virtual, as in every class of the library: an object is destroyed through its own class.
  ~UFWLoger();
  UFWLoger(const UFWLoger&) = delete;
  UFWLoger& operator=(const UFWLoger&) = delete;

  // Slot 0. Written when level is not above the threshold.
  virtual void Log(int level, const char* format, ...);

  // Hex dump through Log at level 1, 16 bytes a line.
  void LogBuffer(const unsigned char* buffer, int length, bool header);
  // The same layout, always with the header, written straight into `file`.
  static void DumpBuffer(FILE* file, const unsigned char* buffer, int length);
  // Class-level log of the transports: standard output only.
  static void SLog(const char* format, ...);

  void SetLevel(int level) { _level = level; }
  int GetLevel() const { return _level; }
  const char* GetLogDir() const { return _logDir; }
  const char* GetLogPath() const { return _logPath; }
  FILE* GetLogFile() const { return _logf; }
  void CloseLog();
  void FlushLog();
  void SetRecord(int on);
  void SetReplay(int on);
  void SetRecordNumber(int number) { _recordNumber = number; }
  int GetRequestCounter() const { return _requestCounter; }

  // DeviceIoControl with no overlapped structure; with the record switch the request (a 96-byte
  // SCSI pass-through direct block) and its data are kept in "command_log_<n>\", with the replay
  // switch they are answered from there without touching the device. A failed replay returns FALSE
  // and leaves the caller's buffers untouched.
  BOOL LogDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                          LPDWORD returned);

  // Results of the record and replay steps.
  enum : int { kRecordLengthMismatch = 251, kRecordFileFailed = 252, kRecordSizeMismatch = 253 };

 private:
  int Record(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
             BOOL& result);
  int Replay(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned, BOOL& result);

  char _logDir[512];
  char _logPath[256];
  FILE* _logf;
  int _level;
  int _record;
  int _replay;
  int _recordNumber;
  int _requestCounter;
};
