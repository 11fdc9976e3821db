// Controls of the stand-in layer that have no Windows counterpart: which simulated machine it
// serves, and its clock. Program code does not need this header; tools and tests do.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Machine;
}

namespace platform {

// The machine that CreateFile and friends reach. Unless a test installed one, it is the machine
// named by QSTEN2_MACHINE, or the default machine (created on first use).
std::shared_ptr<sim::Machine> machine();

// Points APPDATA, LOCALAPPDATA, ProgramFiles, ProgramData, SystemRoot, windir, TEMP and
// USERPROFILE at folders of the machine where the process environment does not name them. The
// layer keeps them itself (GetEnvironmentVariable and the stand-ins started by CreateProcess see
// them; Qt's qgetenv does not): the process environment is written only when the layer loads.
void initEnvironment(const sim::Machine& m);

// PATH holds only the stand-in programs' folder (the host's is kept in QSTEN2_HOST_PATH).
void pointPathAtStandIns();

// Case-insensitive lookup, as Windows does it: what SetEnvironmentVariable set, else the process
// environment, else the machine's folders.
std::optional<std::string> getEnv(const std::string& name);

// What a child started by CreateProcess gets beyond the process environment ("NAME=value", which
// replaces a variable of that name) and the names it does not get (`removed`).
std::vector<std::string> childEnvironment(std::vector<std::string>& removed);

// UTF-16 text of fixed Windows layouts to the API's wide string and back.
std::wstring fromUtf16(const char16_t* text, size_t maxChars);
void toUtf16(const std::wstring& text, char16_t* out, size_t maxChars);
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// The running program's own Windows path as GetModuleFileNameA(NULL) reports it (tests install
// the program in a folder of the machine); empty goes back to the host path of this executable.
void setProgramPath(const std::string& windowsPath);
std::string programPath();

// Windows the stand-in knows: GetWindowRect and MonitorFromWindow answer for a handle whose outer
// rectangle (physical screen pixels) a test set; every other handle is not a window.
void setWindowRect(void* hwnd, int left, int top, int right, int bottom);
void forgetWindow(void* hwnd);

// The handles the process holds open now (files, devices, volumes, events, ...), for tests that
// look for a leaked handle.
size_t openHandleCount();

// What InternetGetConnectedState reports: connected (the default) or offline.
void setInternetConnected(bool connected);

// Tests: GetLocalTime answers this local date and time (year, month, day, hour, minute, second)
// from now on, running on with the layer's clock; clearLocalTime returns to the host's time.
void setLocalTime(int year, int month, int day, int hour, int minute, int second);
void clearLocalTime();

// Tests: while one lives, the next fopen_s (or _wfopen) of the file `name` (a Windows path, matched
// by the host file it names) in a read-only mode gives a stream whose reads end after `bytes`
// bytes of the file, as a file cut short under its reader gives them; its length (fseek, ftell)
// stays the file's. It fires once. A name that names no host file, or one that another living
// ShortReadOnce holds, throws std::invalid_argument.
class ShortReadOnce {
 public:
  ShortReadOnce(const std::string& name, size_t bytes);
  ~ShortReadOnce();
  ShortReadOnce(const ShortReadOnce&) = delete;
  ShortReadOnce& operator=(const ShortReadOnce&) = delete;
  bool fired() const;

 private:
  std::string key_;
};


// Tests: a step-fault sweep of a flow's file calls. While one lives, this process's file calls
// through the layer on paths at or below `under` (a host path; empty: every path) are counted in
// order, and the counted call number `failAt` (from 1; 0: none) fails with `error` and changes
// nothing, `times` calls in a row (a refusal once by default, which a retry then gets past). A
// move counts when its source or its target lies there. Only one lives at a time: a second
// throws std::logic_error.
enum class FileCall {
  Move,            // MoveFileEx
  Delete,          // DeleteFile
  RemoveFolder,    // RemoveDirectory
  SetAttributes,   // SetFileAttributes
  CreateFolder,    // CreateDirectory
  Create,          // CreateFile that may make a file or asks to write
  OpenForReading,  // CreateFile of an existing file for reading only
  Write,           // WriteFile on a file opened while the sweep lives
};
const char* fileCallName(FileCall call);

struct CountedFileCall {
  FileCall call;
  std::string path;  // the host path (a move's source)
};

class FileCallFaults {
 public:
  FileCallFaults(const std::string& under, size_t failAt = 0, unsigned long error = 5 /* ERROR_ACCESS_DENIED */,
                 size_t times = 1);
  ~FileCallFaults();
  FileCallFaults(const FileCallFaults&) = delete;
  FileCallFaults& operator=(const FileCallFaults&) = delete;
  // Only calls of these kinds count (all of them by default).
  void countOnly(std::vector<FileCall> kinds);
  // Only calls whose host path (a move's source or target) is `path` itself count.
  void exactly(const std::string& path);
  // Only calls on an entry named `name` (a move's source or target) count; called again, calls on
  // an entry of any of the names given.
  void named(const std::string& name);
  std::vector<CountedFileCall> calls() const;
  size_t failed() const;
};

}  // namespace platform
