// The crash kit's client: starts the handler program with two inherited pipes as its standard
// input and output (requests in, answers out), waits for its "ready", and sends it the dump
// requests of this process. The handler ends when its input ends: when the client goes, or the
// process it serves.
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "kernel32/Objects.h"
#include "platform/CrashKit.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Minidump.h"

namespace crashpad {

struct CrashpadClient::Impl {
  HANDLE process = nullptr;
  HANDLE requests = nullptr;  // our end: the handler's standard input
  HANDLE answers = nullptr;   // our end: the handler's standard output
  bool ready = false;
  bool failed = false;

  int fd(HANDLE h) const {
    auto o = platform::HandleTable::instance().get(h);
    return o ? o->hostFd() : -1;
  }
  void close() {
    for (HANDLE* h : {&requests, &answers, &process})
      if (*h) {
        CloseHandle(*h);
        *h = nullptr;
      }
    ready = false;
  }
};

namespace {

// The client whose handler serves the process's dumps (the last one started).
std::mutex g_clientMutex;
CrashpadClient::Impl* g_current = nullptr;

std::mutex g_outcomeMutex;
std::optional<platform::DumpOutcome> g_lastOutcome;

void setOutcome(bool written, const std::string& uuid) {
  std::lock_guard<std::mutex> lock(g_outcomeMutex);
  g_lastOutcome = platform::DumpOutcome{written, uuid};
}

// One argument of a Windows command line, quoted when it must be.
std::string quoted(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');
  return out + "\"";
}

// One answer line of the handler, without its line end; false at its end or after `ms`.
bool readLine(int fd, std::string& line, int ms) {
  line.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Stack bytes are read as they lie, poisoned parts of a sanitized build included.
__attribute__((no_sanitize("address"), noinline)) void copyStackBytes(const volatile uint8_t* from, size_t n,
                                                                      uint8_t* to) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// The calling thread's stack from `sp` up, at most the dump's limit; nothing when `sp` is not in it.
std::vector<uint8_t> stackFrom(uint64_t sp) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  const auto low = reinterpret_cast<uint64_t>(base), high = low + size;
  if (sp < low || sp >= high) return {};
  std::vector<uint8_t> out(std::min<uint64_t>(high - sp, sim::kDumpStackLimit));
  copyStackBytes(reinterpret_cast<const volatile uint8_t*>(sp), out.size(), out.data());
  return out;
}

bool awaitReady(CrashpadClient::Impl& c, int ms) {
  if (c.ready) return true;
  if (c.failed || !c.answers) return false;
  std::string line;
  while (readLine(c.fd(c.answers), line, ms))
    if (line == "ready") return c.ready = true;
  return false;
}

void requestDump(const EXCEPTION_RECORD& record, const CONTEXT& context, bool withoutCrash) {
  sim::DumpRequest r;
  r.exceptionCode = record.ExceptionCode;
  r.exceptionFlags = record.ExceptionFlags;
  r.exceptionAddress = reinterpret_cast<uint64_t>(record.ExceptionAddress);
  r.threadId = static_cast<uint32_t>(::syscall(SYS_gettid));
  r.processId = static_cast<uint32_t>(::getpid());
  r.withoutCrash = withoutCrash;
  r.context.resize(sizeof(CONTEXT));
  std::memcpy(r.context.data(), &context, sizeof(CONTEXT));
  r.stack = stackFrom(context.Rsp);
  r.stackStart = r.stack.empty() ? 0 : context.Rsp;
  r.simpleAnnotations = platform::collectSimpleAnnotations();

  std::lock_guard<std::mutex> lock(g_clientMutex);
  if (!g_current || !awaitReady(*g_current, 5000)) return setOutcome(false, {});
  const auto frame = sim::encodeDumpRequest(r);
  const uint32_t size = static_cast<uint32_t>(frame.size());
  const int out = g_current->fd(g_current->requests);
  std::string answer;
  if (!writeAll(out, &size, sizeof size) || !writeAll(out, frame.data(), frame.size()) ||
      !readLine(g_current->fd(g_current->answers), answer, 60000))
    return setOutcome(false, {});
  if (answer.rfind("ok ", 0) == 0) return setOutcome(true, answer.substr(3));
  setOutcome(false, {});
}

// The kit's top-level filter: a dump of the fault; ending the process is left to its caller.
LONG WINAPI crashFilter(EXCEPTION_POINTERS* pointers) {
  if (pointers && pointers->ExceptionRecord && pointers->ContextRecord)
    requestDump(*pointers->ExceptionRecord, *pointers->ContextRecord, false);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

CrashpadClient::CrashpadClient() : impl_(new Impl) {}

CrashpadClient::~CrashpadClient() {
  std::lock_guard<std::mutex> lock(g_clientMutex);
  if (g_current == impl_.get()) g_current = nullptr;
  impl_->close();
}

bool CrashpadClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& metrics_dir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool restartable, bool asynchronous_start,
                                  const std::vector<base::FilePath>& attachments) {
  SetUnhandledExceptionFilter(&crashFilter);
  std::lock_guard<std::mutex> lock(g_clientMutex);
  impl_->close();
  impl_->failed = false;
  g_current = impl_.get();

  const std::string program = platform::narrow(handler.value());
  std::string line = quoted(program);
  line += " " + quoted("--database=" + platform::narrow(database.value()));
  if (!metrics_dir.empty()) line += " " + quoted("--metrics-dir=" + platform::narrow(metrics_dir.value()));
  line += " " + quoted("--url=" + url);
  for (const auto& [key, value] : annotations) line += " " + quoted("--annotation=" + key + "=" + value);
  for (const auto& a : attachments) line += " " + quoted("--attachment=" + platform::narrow(a.value()));
  for (const auto& a : arguments) line += " " + quoted(a);

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE requestRead = nullptr, answerWrite = nullptr;
  if (!CreatePipe(&requestRead, &impl_->requests, &inherit, 0)) return impl_->failed = true, false;
  if (!CreatePipe(&impl_->answers, &answerWrite, &inherit, 0)) {
    CloseHandle(requestRead);
    impl_->close();
    return impl_->failed = true, false;
  }
  SetHandleInformation(impl_->requests, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl_->answers, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = requestRead;
  si.hStdOutput = answerWrite;
  si.hStdError = nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring wideLine = platform::widen(line);
  const std::wstring wideProgram = platform::widen(program);
  const BOOL started =
      CreateProcessW(wideProgram.c_str(), wideLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(requestRead);
  CloseHandle(answerWrite);
  if (!started) {
    impl_->close();
    impl_->failed = true;
    return false;
  }
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  if (!asynchronous_start) return awaitReady(*impl_, 5000);
  return true;
}

bool CrashpadClient::WaitForHandlerStart(unsigned int timeout_ms) {
  std::lock_guard<std::mutex> lock(g_clientMutex);
  if (awaitReady(*impl_, static_cast<int>(std::min<unsigned>(timeout_ms, 0x7FFFFFFF)))) return true;
  // A handler that did not say it is ready within the time serves nobody: it goes.
  if (impl_->process) {
    TerminateProcess(impl_->process, 1);
    WaitForSingleObject(impl_->process, 5000);
  }
  impl_->close();
  impl_->failed = true;
  return false;
}

void CrashpadClient::DumpWithoutCrash(const CONTEXT& context) {
  EXCEPTION_RECORD record{};
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  requestDump(record, context, true);
}

}  // namespace crashpad

namespace platform {

LPTOP_LEVEL_EXCEPTION_FILTER kitCrashFilter() {
  return &crashpad::crashFilter;
}

std::optional<DumpOutcome> lastDumpOutcome() {
  std::lock_guard<std::mutex> lock(crashpad::g_outcomeMutex);
  return crashpad::g_lastOutcome;
}

}  // namespace platform
