// Child processes, anonymous pipes and job objects. A process is a host process running the
// stand-in of its Windows program name; a pipe is a host pipe; a job remembers the process
// groups of its processes, so that ending the job also ends whatever they started.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernel32/Objects.h"
#include "kernel32/Waitable.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "sim/Clock.h"
#include "sim/DescriptionHold.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/VolumeMirror.h"

namespace platform {

namespace {

// What a process killed by a signal we did not send reports (STATUS_CONTROL_C_EXIT), as a
// Windows process ended by Ctrl+C does.
constexpr DWORD kKilledExitCode = 0xC000013A;

class PipeEnd : public KernelObject {
 public:
  PipeEnd(int fd, bool readEnd) : fd_(fd), readEnd_(readEnd) {}
  ~PipeEnd() override { ::close(fd_); }
  uint32_t read(void* buf, uint32_t len, uint32_t& done) override {
    if (!readEnd_) return ERROR_ACCESS_DENIED;
    if (len == 0) return ERROR_SUCCESS;
    ssize_t n;
    do n = ::read(fd_, buf, len);
    while (n < 0 && errno == EINTR);
    // Every writer gone: Windows fails the read rather than returning 0 bytes.
    if (n <= 0) return ERROR_BROKEN_PIPE;
    done = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
  uint32_t write(const void* buf, uint32_t len, uint32_t& done) override {
    if (readEnd_) return ERROR_ACCESS_DENIED;
    size_t total = 0;
    while (total < len) {
      const ssize_t n = ::write(fd_, static_cast<const char*>(buf) + total, len - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EPIPE ? ERROR_NO_DATA : ERROR_WRITE_FAULT;
      total += static_cast<size_t>(n);
    }
    done = len;
    return ERROR_SUCCESS;
  }
  int hostFd() const override { return fd_; }

 private:
  int fd_;
  bool readEnd_;
};

class ProcessObject : public KernelObject {
 public:
  ProcessObject(pid_t pid, std::string tool, std::filesystem::path stateDir)
      : pid_(pid), tool_(std::move(tool)), stateDir_(std::move(stateDir)) {}
  ~ProcessObject() override {
    if (ended()) return;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    // Still running and nobody waits for it: reap it when it ends, so it leaves no zombie.
    const pid_t pid = pid_;
    std::thread([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  pid_t pid() const { return pid_; }
  const std::string& tool() const { return tool_; }
  std::atomic<bool> inJob{false};

  bool ended() {
    std::lock_guard<std::mutex> lock(state_);
    return ended_;
  }

  // The host process runs in real time, so a limited wait is measured in real time too; but a
  // stand-in that hangs never ends on its own, and a wait for it in virtual time passes on the
  // machine's clock at once.
  bool wait(DWORD ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      if (ended()) return true;
      std::unique_lock<std::mutex> lock(waiter_, std::try_to_lock);
      if (lock.owns_lock()) {
        if (ended()) return true;
        int status = 0;
        pid_t r;
        do r = ::waitpid(pid_, &status, ms == INFINITE ? 0 : WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid_ || r < 0) {
          record(r == pid_ ? status : -1);
          return true;
        }
      }
      if (ms != INFINITE && std::chrono::steady_clock::now() >= deadline) return false;
      if (ms != INFINITE && sim::Clock::instance().isVirtual() && sim::standInHung(stateDir_, pid_)) {
        sim::Clock::instance().advanceMs(ms);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::optional<DWORD> exitCode() {
    wait(0);
    std::lock_guard<std::mutex> lock(state_);
    if (!ended_) return std::nullopt;
    return code_;
  }

  // `group`: also every process of its process group, which holds what it started.
  void terminate(DWORD code, bool group) {
    std::lock_guard<std::mutex> lock(state_);
    if (group) ::kill(-pid_, SIGKILL);
    if (ended_) return;
    terminatedWith_ = code;
    ::kill(pid_, SIGKILL);
  }

 private:
  void record(int status) {
    sim::clearStandInHung(stateDir_, pid_);
    std::lock_guard<std::mutex> lock(state_);
    ended_ = true;
    if (status >= 0 && WIFEXITED(status))
      code_ = sim::windowsExitCode(stateDir_, pid_, WEXITSTATUS(status));
    else
      code_ = terminatedWith_ ? *terminatedWith_ : kKilledExitCode;
  }

  pid_t pid_;
  std::string tool_;
  std::filesystem::path stateDir_;
  std::mutex waiter_;  // one waitpid at a time
  std::mutex state_;
  bool ended_ = false;
  DWORD code_ = 0;
  std::optional<DWORD> terminatedWith_;
};

class ThreadObject : public KernelObject {
 public:
  explicit ThreadObject(std::shared_ptr<ProcessObject> p) : process(std::move(p)) {}
  std::shared_ptr<ProcessObject> process;
};

class JobObject : public KernelObject {
 public:
  void add(std::shared_ptr<ProcessObject> p) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_.push_back(std::move(p));
  }
  void terminate(DWORD code) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : processes_) p->terminate(code, true);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ProcessObject>> processes_;
};

template <typename T>
std::shared_ptr<T> objectAs(HANDLE h) {
  auto o = std::dynamic_pointer_cast<T>(HandleTable::instance().get(h));
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

std::shared_ptr<ProcessObject> processOf(HANDLE h) {
  auto o = HandleTable::instance().get(h);
  if (auto p = std::dynamic_pointer_cast<ProcessObject>(o)) return p;
  if (auto t = std::dynamic_pointer_cast<ThreadObject>(o)) return t->process;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Windows runs a program named with a folder only when that file is there. The tools of the
// system folder ("C:\Windows\System32\tar.exe") are the stand-ins, which lie in no letter
// folder; a program of the machine's folders (the installed main program) must be its file.
bool inSystemFolder(const std::string& program) {
  const auto wp = parseWindowsPath(program);
  if (wp.kind != WindowsPath::Kind::DriveLetterPath || wp.letter != 'C') return false;
  std::string rest = wp.rest;
  for (auto& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return rest.rfind("windows/system32/", 0) == 0;
}

bool programFileFound(const std::string& program, const std::shared_ptr<sim::Machine>& m) {
  if (program.find_first_of("\\/") == std::string::npos) return true;
  const auto wp = parseWindowsPath(program);
  std::filesystem::path file;
  if (wp.kind == WindowsPath::Kind::DriveLetterPath) {
    if (inSystemFolder(program)) return true;
    if (!m) return false;
    file = sim::mirroredLetterFolder(*m, wp.letter) / wp.rest;
  } else if (wp.kind == WindowsPath::Kind::HostPath) {
    std::string host = wp.rest;
    std::replace(host.begin(), host.end(), '\\', '/');
    file = host;
  } else {
    return false;
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) return true;
  // Without an extension Windows tries the name with ".exe".
  return !file.has_extension() && std::filesystem::is_regular_file(file.string() + ".exe", ec);
}

// The program of a command line given without an application name. An unquoted path with
// blanks ("C:\Program Files\a b\x.exe --t a") is read as Windows reads it: the blank-separated
// prefixes in turn, the first that names an existing file (".exe" added to a name without an
// extension) wins. In the system folder only the names of its tools count as existing.
std::string programOfLine(const std::string& line, const std::shared_ptr<sim::Machine>& m) {
  const std::string first = sim::programOf(line);
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '"' || first.find_first_of("\\/") == std::string::npos) return first;
  for (size_t end = line.find_first_of(" \t", start);; end = line.find_first_of(" \t", end + 1)) {
    const std::string candidate = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (programFileFound(candidate, m) && (!inSystemFolder(candidate) || sim::findStandIn(candidate))) return candidate;
    if (end == std::string::npos) break;
  }
  return first;
}

// The handles a child inherits: none without bInheritHandles; those of the attribute list with
// one; otherwise every inheritable handle of the process. The objects stay held until the child
// has its copies of their descriptors.
struct Inherited {
  std::vector<HANDLE> handles;
  std::vector<std::shared_ptr<KernelObject>> objects;
  int fdOf(HANDLE h) const {
    for (size_t i = 0; i < handles.size(); ++i)
      if (handles[i] == h) return objects[i]->hostFd();
    return -1;
  }
};

}  // namespace

}  // namespace platform

// The list lives in memory the caller allocates with the size InitializeProcThreadAttributeList
// names.
struct _PROC_THREAD_ATTRIBUTE_LIST {
  struct Entry {
    DWORD_PTR attribute;
    PVOID value;
    SIZE_T size;
  };
  DWORD capacity;
  DWORD count;
  Entry entries[1];
};

namespace platform {
namespace {

bool collectInherited(BOOL inheritHandles, LPPROC_THREAD_ATTRIBUTE_LIST list, Inherited& out) {
  const _PROC_THREAD_ATTRIBUTE_LIST::Entry* handleList = nullptr;
  for (DWORD i = 0; list && i < list->count; ++i)
    if (list->entries[i].attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) handleList = &list->entries[i];
  if (!inheritHandles) return !handleList;  // a handle list without inheritance is refused
  if (!handleList) {
    HandleTable::instance().forEach([&](HANDLE h, const std::shared_ptr<KernelObject>& o) {
      if (o->inheritable && o->hostFd() >= 0) {
        out.handles.push_back(h);
        out.objects.push_back(o);
      }
    });
    return true;
  }
  const auto* handles = static_cast<const HANDLE*>(handleList->value);
  for (SIZE_T i = 0; i < handleList->size / sizeof(HANDLE); ++i) {
    auto o = HandleTable::instance().get(handles[i]);
    if (!o || !o->inheritable) return false;
    if (o->hostFd() < 0) continue;
    out.handles.push_back(handles[i]);
    out.objects.push_back(std::move(o));
  }
  return true;
}

BOOL createProcess(LPCSTR applicationName, LPSTR commandLine, BOOL inheritHandles, DWORD flags, LPCSTR currentDirectory,
                   const STARTUPINFOA* startup, LPPROC_THREAD_ATTRIBUTE_LIST attributes, LPPROCESS_INFORMATION info) {
  if (!startup || !info) return platform::fail(ERROR_INVALID_PARAMETER);
  Inherited inherited;
  if (!collectInherited(inheritHandles, attributes, inherited)) return platform::fail(ERROR_INVALID_PARAMETER);
  std::string line = commandLine ? commandLine : "";
  const auto m = platform::machine();
  const std::string program = applicationName ? std::string(applicationName) : platform::programOfLine(line, m);
  if (program.empty()) return platform::fail(ERROR_FILE_NOT_FOUND);
  if (line.empty()) line = "\"" + program + "\"";
  const auto link = sim::findStandIn(program);
  if (!link) return platform::fail(ERROR_FILE_NOT_FOUND);

  if (!platform::programFileFound(program, m)) return platform::fail(ERROR_FILE_NOT_FOUND);
  sim::StandInStart start;
  start.program = *link;
  start.windowsProgram = program;
  start.commandLine = line;
  start.stateDir = m ? m->stateDir() : std::filesystem::path();
  // The child reads the machine from its description: what this process kept back goes there first.
  if (m) sim::flushDescription(*m);
  start.environment = platform::childEnvironment(start.removedEnvironment);
  const std::string tool = sim::standInName(program);
  std::vector<std::string> words = sim::splitCommandLine(line);
  if (!words.empty()) words.erase(words.begin());
  if (auto f = sim::takeStandInFault(start.stateDir, tool, sim::StandInFault::Kind::NoStart, words))
    return platform::fail(f->error);

  if (currentDirectory && *currentDirectory) {
    const auto wp = platform::parseWindowsPath(currentDirectory);
    std::filesystem::path dir;
    if (wp.kind == platform::WindowsPath::Kind::DriveLetterPath && m)
      dir = sim::mirroredLetterFolder(*m, wp.letter) / wp.rest;
    else if (wp.kind == platform::WindowsPath::Kind::HostPath)
      dir = wp.rest;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return platform::fail(ERROR_DIRECTORY);
    start.cwd = dir;
  }
  if (startup->dwFlags & STARTF_USESTDHANDLES) {
    start.stdinFd = inherited.fdOf(startup->hStdInput);
    start.stdoutFd = inherited.fdOf(startup->hStdOutput);
    start.stderrFd = inherited.fdOf(startup->hStdError);
  } else if (!(flags & (CREATE_NO_WINDOW | CREATE_NEW_CONSOLE | DETACHED_PROCESS))) {
    // Same console as the caller.
    start.stdinFd = 0;
    start.stdoutFd = 1;
    start.stderrFd = 2;
  }

  // A standard handle is the child's descriptor 0, 1 or 2 and nothing more.
  for (const auto& o : inherited.objects) {
    const int fd = o->hostFd();
    if (fd != start.stdinFd && fd != start.stdoutFd && fd != start.stderrFd) start.inheritedFds.push_back(fd);
  }

  pid_t pid = 0;
  if (const int rc = sim::startStandIn(start, pid); rc != 0)
    return platform::fail(rc == ENOENT   ? ERROR_FILE_NOT_FOUND
                          : rc == EACCES ? ERROR_ACCESS_DENIED
                                         : ERROR_NOT_ENOUGH_MEMORY);
  auto process = std::make_shared<platform::ProcessObject>(pid, tool, start.stateDir);
  info->hProcess = HandleTable::instance().insert(process);
  info->hThread = HandleTable::instance().insert(std::make_shared<platform::ThreadObject>(process));
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

LPPROC_THREAD_ATTRIBUTE_LIST attributeListOf(DWORD flags, const void* startup, DWORD cb, size_t extendedSize) {
  if (!(flags & EXTENDED_STARTUPINFO_PRESENT) || cb < extendedSize) return nullptr;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::memcpy(&list, static_cast<const char*>(startup) + extendedSize - sizeof list, sizeof list);
  return list;
}

}  // namespace
}  // namespace platform

using platform::HandleTable;

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD flags, LPVOID, LPCSTR currentDirectory, LPSTARTUPINFOA startup,
                    LPPROCESS_INFORMATION info) {
  if (!startup) return platform::fail(ERROR_INVALID_PARAMETER);
  return platform::createProcess(applicationName, commandLine, inheritHandles, flags, currentDirectory, startup,
                                 platform::attributeListOf(flags, startup, startup->cb, sizeof(STARTUPINFOEXA)), info);
}

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD flags, PSIZE_T size) {
  if (flags != 0 || !size || count == 0) return platform::fail(ERROR_INVALID_PARAMETER);
  const SIZE_T needed =
      offsetof(_PROC_THREAD_ATTRIBUTE_LIST, entries) + count * sizeof(_PROC_THREAD_ATTRIBUTE_LIST::Entry);
  if (!list || *size < needed) {
    *size = needed;
    return platform::fail(ERROR_INSUFFICIENT_BUFFER);
  }
  list->capacity = count;
  list->count = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
                               SIZE_T size, PVOID previous, PSIZE_T returnSize) {
  if (!list || flags != 0 || previous || returnSize) return platform::fail(ERROR_INVALID_PARAMETER);
  if (attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) return platform::fail(ERROR_NOT_SUPPORTED);
  if (!value || size == 0 || size % sizeof(HANDLE) != 0) return platform::fail(ERROR_BAD_LENGTH);
  for (DWORD i = 0; i < list->count; ++i)
    if (list->entries[i].attribute == attribute) return platform::fail(ERROR_INVALID_PARAMETER);
  if (list->count >= list->capacity) return platform::fail(ERROR_GEN_FAILURE);
  list->entries[list->count++] = {attribute, value, size};
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) {
  if (list) list->count = 0;
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                    BOOL inheritHandles, DWORD flags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  if (!startup) return platform::fail(ERROR_INVALID_PARAMETER);
  const std::string app = applicationName ? platform::narrow(applicationName) : std::string();
  std::string line = commandLine ? platform::narrow(commandLine) : std::string();
  const std::string dir = currentDirectory ? platform::narrow(currentDirectory) : std::string();
  STARTUPINFOA a{};
  a.cb = sizeof(a);
  a.dwFlags = startup->dwFlags;
  a.wShowWindow = startup->wShowWindow;
  a.hStdInput = startup->hStdInput;
  a.hStdOutput = startup->hStdOutput;
  a.hStdError = startup->hStdError;
  (void)pa, (void)ta, (void)environment;
  return platform::createProcess(applicationName ? app.c_str() : nullptr, commandLine ? line.data() : nullptr,
                                 inheritHandles, flags, currentDirectory ? dir.c_str() : nullptr, &a,
                                 platform::attributeListOf(flags, startup, startup->cb, sizeof(STARTUPINFOEXW)), info);
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  if (auto w = std::dynamic_pointer_cast<platform::Waitable>(platform::HandleTable::instance().get(h))) {
    SetLastError(ERROR_SUCCESS);
    return w->waitFor(ms);
  }
  auto p = platform::processOf(h);
  if (!p) return WAIT_FAILED;
  return p->wait(ms) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE h, LPDWORD code) {
  auto p = platform::objectAs<platform::ProcessObject>(h);
  if (!p) return FALSE;
  if (!code) return platform::fail(ERROR_INVALID_PARAMETER);
  *code = p->exitCode().value_or(STILL_ACTIVE);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TerminateProcess(HANDLE h, UINT exitCode) {
  auto p = platform::objectAs<platform::ProcessObject>(h);
  if (!p) return FALSE;
  p->terminate(exitCode, false);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetProcessId(HANDLE h) {
  auto p = platform::objectAs<platform::ProcessObject>(h);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD) {
  if (!readPipe || !writePipe) return platform::fail(ERROR_INVALID_PARAMETER);
  // A write to a pipe nobody reads fails with ERROR_NO_DATA on Windows; the host would send a
  // signal that ends the process instead.
  static std::once_flag ignorePipeSignal;
  std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return platform::fail(ERROR_TOO_MANY_OPEN_FILES);
  const bool inherit = attributes && attributes->bInheritHandle;
  auto r = std::make_shared<platform::PipeEnd>(fds[0], true);
  auto w = std::make_shared<platform::PipeEnd>(fds[1], false);
  r->inheritable = inherit;
  w->inheritable = inherit;
  *readPipe = HandleTable::instance().insert(r);
  *writePipe = HandleTable::instance().insert(w);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  auto o = HandleTable::instance().get(h);
  if (!o) return platform::fail(ERROR_INVALID_HANDLE);
  if (mask & HANDLE_FLAG_INHERIT) o->inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
  auto o = HandleTable::instance().get(h);
  if (!o) return platform::fail(ERROR_INVALID_HANDLE);
  if (!flags) return platform::fail(ERROR_INVALID_PARAMETER);
  *flags = o->inheritable ? HANDLE_FLAG_INHERIT : 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE CreateJobObjectA(LPSECURITY_ATTRIBUTES, LPCSTR) {
  SetLastError(ERROR_SUCCESS);
  return HandleTable::instance().insert(std::make_shared<platform::JobObject>());
}

BOOL AssignProcessToJobObject(HANDLE job, HANDLE process) {
  auto j = platform::objectAs<platform::JobObject>(job);
  if (!j) return FALSE;
  auto p = platform::objectAs<platform::ProcessObject>(process);
  if (!p) return FALSE;
  const auto m = platform::machine();
  if (m && sim::takeStandInFault(m->stateDir(), p->tool(), sim::StandInFault::Kind::JobRefused))
    return platform::fail(ERROR_ACCESS_DENIED);
  // A test holds the assignment back to put something of its own between the start and the job.
  for (int waited = 0;
       m && waited < 60000 && sim::hasStandInFault(m->stateDir(), p->tool(), sim::StandInFault::Kind::JobHeld);
       waited += 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A process belongs to one job at most.
  if (p->inJob.exchange(true)) return platform::fail(ERROR_ACCESS_DENIED);
  j->add(p);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL TerminateJobObject(HANDLE job, UINT exitCode) {
  auto j = platform::objectAs<platform::JobObject>(job);
  if (!j) return FALSE;
  j->terminate(exitCode);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {
HINSTANCE shellOpen(LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory, bool journal);
}

HINSTANCE ShellExecuteA(HWND, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT) {
  return shellOpen(operation, file, parameters, directory, true);
}

namespace {

HINSTANCE shellOpen(LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory, bool journal) {
  const auto result = [](uintptr_t v) { return reinterpret_cast<HINSTANCE>(v); };
  if (operation && *operation && ::strcasecmp(operation, "open") != 0 && ::strcasecmp(operation, "runas") != 0)
    return result(SE_ERR_NOASSOC);
  if (!file || !*file) return result(ERROR_FILE_NOT_FOUND);
  // Every start through the shell is journalled, so tests see verb, file and parameters.
  const auto m = platform::machine();
  if (m && journal) {
    sim::StandInRun call;
    call.tool = "shellexecute";
    call.args = {operation ? operation : "", file, parameters ? parameters : ""};
    call.cwd = directory ? directory : "";
    sim::StandInJournal::record(m->stateDir(), call);
  }
  // A web link opens in the browser, which the simulated computer does not have: the journal
  // holds it, nothing starts on the host.
  if (::strncasecmp(file, "http://", 7) == 0 || ::strncasecmp(file, "https://", 8) == 0) return result(42);
  // A "file:///" address opens the file it names, as its path would.
  if (::strncasecmp(file, "file:///", 8) == 0) {
    const std::string path = file + 8;
    if (path.empty()) return result(42);  // the computer's root folder, in the file browser
    return shellOpen(operation, path.c_str(), parameters, directory, false);
  }
  // A program file of the machine that is no stand-in (a downloaded installer) counts as started;
  // the simulated computer does not run it.
  if (!sim::findStandIn(file)) {
    const auto wp = platform::parseWindowsPath(file);
    std::filesystem::path host;
    if (wp.kind == platform::WindowsPath::Kind::HostPath)
      host = wp.rest;
    else if (wp.kind == platform::WindowsPath::Kind::DriveLetterPath && m)
      host = m->letterFolder(wp.letter) / wp.rest;
    std::error_code ec;
    if (host.is_absolute() && std::filesystem::is_regular_file(host, ec)) return result(42);
  }
  std::string line = std::strchr(file, ' ') ? "\"" + std::string(file) + "\"" : std::string(file);
  if (parameters && *parameters) line += std::string(" ") + parameters;
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // A console program started through the shell gets a console of its own, hidden or not.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, directory, &si,
                      &pi)) {
    const DWORD e = GetLastError();
    return result(e != 0 && e <= 32 ? e : ERROR_FILE_NOT_FOUND);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result(42);
}

}  // namespace
