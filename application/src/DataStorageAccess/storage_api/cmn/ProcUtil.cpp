/*
 * Runs command lines as windowless child processes, waits for them on the caller's thread and
 * hands back what they print. Two launchers do the work: runPiped reads stdout and stderr through
 * one pipe and keeps the child in a job object, while ExecCommandOnly goes through cmd.exe, which
 * supplies redirection and batch files. The piped chunks go to a callback that appends, echoes or
 * parses them. Scripts live in a temporary folder that is deleted with its object, so a log must
 * be read before that object goes out of scope.
 */
#include "cmn/ProcUtil.h"

#include "InheritedHandles.h"

#include <QDebug>
#include <QString>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ProcUtil {

namespace {

constexpr uint32_t kReadChunk = 1024;          // bytes per pipe read
constexpr DWORD kDiskPartRetryDelayMs = 1000;  // pause after a failed diskpart run
// Stands for both failures of ExecDiskPartScript: the script could not be written, or the last
// permitted run failed.
constexpr int32_t kDiskPartFailed = 8;

// The runner's own lines (what it runs, why a run could not start) go to the program's log: the
// program has no console, and a terminal that started it is no place for them.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const QString text = QString::vasprintf(format, args);
  va_end(args);
  // The message handler ends each message itself, so the format's own newline is trimmed; noquote
  // keeps Qt from quoting and escaping the text.
  qInfo().noquote() << text.trimmed();
}

// Formats the command line into the 4096-byte buffer that process creation gets; false when it
// does not fit, so that a cut-off command never runs.
bool formatLine(char (&line)[kMaxCommandLine + 1], const char* format, const std::string& command) {
  // snprintf returns the length the whole text would have had, even when it cuts it, so the
  // comparison finds a truncated line. With the 4096-byte buffer, 4095 characters still fit beside
  // the terminator and 4096 are refused.
  const int n = std::snprintf(line, sizeof line, format, command.c_str());
  if (n < 0 || static_cast<size_t>(n) > kMaxCommandLine) {
    logLine("Command line too long (%d characters)\n", n);
    return false;
  }
  return true;
}

// Through the run-time library's own open, so that a file named by a drive-letter path (a listing
// written into a volume's root) is read where the command wrote it.
std::string readTextFile(const std::filesystem::path& path) {
  FILE* f = nullptr;
  // A file that cannot be opened gives an empty string, which the caller cannot tell from an empty
  // file.
  if (fopen_s(&f, path.string().c_str(), "r") != 0 || !f) return {};
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  std::fclose(f);
  return text;
}

// Keeps a path with spaces in one piece on the command line. Nothing inside the path is escaped.
std::string quoted(const std::filesystem::path& p) {
  return "\"" + p.string() + "\"";
}

// Returns 0 once the child has run to its end, whatever its exit code, and -1 when the run could
// not be set up; a caller that cares about the command's own result must pass `exitCode`. The
// callback runs on the calling thread, between reads, so a slow callback also holds up a child
// that is waiting for room in the pipe.
int32_t runPiped(const std::string& command, OutputCallback callback, void* context, HANDLE* job, DWORD* exitCode,
                 bool finishLine, sJobSlot* slot = nullptr) {
  HANDLE hJob = CreateJobObjectA(nullptr, nullptr);
  if (!hJob) return -1;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = TRUE;
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    logLine("Cannot create pipe\n");
    CloseHandle(hJob);
    return -1;
  }
  // The security attributes made both ends inheritable, but the child needs only the write end, so
  // the read end is taken back here.
  if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
    logLine("SetHandleInformation fail\n");
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    CloseHandle(hJob);
    return -1;
  }
  char line[kMaxCommandLine + 1];
  if (!formatLine(line, "%s", command)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    CloseHandle(hJob);
    return -1;
  }
  logLine("## Executing command: %s\n", line);

  // Only this run's write end goes to the child: a run on another thread must not hold it.
  InheritedHandles inherited({writeEnd});
  STARTUPINFOEXA si{};
  // The size must be that of the extended structure, because the attribute list lies behind the
  // plain STARTUPINFOA part.
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = writeEnd;
  // Both streams share the one pipe, so the callback cannot tell error text from normal output.
  si.StartupInfo.hStdError = writeEnd;
  si.lpAttributeList = inherited.list();
  PROCESS_INFORMATION pi{};
  // When the handle list is not usable, no process is created and the run ends on the same path as
  // a failed CreateProcessA.
  const BOOL started =
      inherited.ok() && CreateProcessA(nullptr, line, nullptr, nullptr, TRUE,
                                       CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS | InheritedHandles::kCreationFlag,
                                       nullptr, nullptr, &si.StartupInfo, &pi);
  // Reading ends when the child and everything that inherited the write end have closed it; our
  // own copy must not keep it open.
  CloseHandle(writeEnd);
  if (!started) {
    logLine("Cannot create child process\n");
    CloseHandle(readEnd);
    CloseHandle(hJob);
    return -1;
  }
  CloseHandle(pi.hThread);
  if (!AssignProcessToJobObject(hJob, pi.hProcess)) {
    logLine("Cannot assign child process\n");
    // Outside the job nothing else would ever end it.
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    TerminateJobObject(hJob, 1);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    CloseHandle(hJob);
    return -1;
  }
  // The job is published before the first read, so that another thread can end the run while this
  // one is blocked. The handle is still closed at the end of this function: the caller must
  // neither close it nor use it after the return.
  if (job) *job = hJob;
  if (slot) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->job = hJob;
  }

  // Without a callback the output is still read (and dropped): a child that fills the pipe
  // would otherwise never end.
  char buffer[kReadChunk];
  DWORD got = 0;
  // ReadFile failing with a broken pipe is the normal end, reached when the last write end closes.
  // Chunks hold up to 1024 bytes, carry no terminator and can break anywhere in a line, so a
  // callback must go by `got` and keep its own state between calls.
  while (ReadFile(readEnd, buffer, kReadChunk, &got, nullptr) && got > 0)
    if (callback) callback(context, buffer, got);
  if (finishLine) logLine("## Finish reading from child process\n");
  CloseHandle(readEnd);

  // A process can close its output before it exits, and GetExitCodeProcess would then report
  // STILL_ACTIVE (259) instead of the real code.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (exitCode) *exitCode = code;
  CloseHandle(pi.hProcess);
  // The slot is emptied under its mutex before the handle is closed, so a thread that uses the job
  // while holding the same mutex cannot meet a closed handle.
  if (slot) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->job = INVALID_HANDLE_VALUE;
  }
  TerminateJobObject(hJob, 1);  // descendants still running end here
  CloseHandle(hJob);
  return 0;
}

}  // namespace

// create_directory returns false without an error when the name is already taken, so an existing
// folder is never adopted and the loop moves on to a new name. After 16 failed attempts, or
// without a temporary directory, `path_` stays empty.
PrivateFolder::PrivateFolder() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
    const auto candidate = base / ("qsten2-" + MakeTempName());
    if (std::filesystem::create_directory(candidate, ec) && !ec) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = candidate;
    }
  }
}

// The error-code form of remove_all reports failures without throwing from the destructor; what
// cannot be deleted stays behind.
PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Mode "x" makes the open fail when the file already exists, so nothing is overwritten. A newline
// is added after the text. The result of fclose counts too, since buffered data may only reach the
// disk, and fail there, at that point.
bool PrivateFolder::write(const std::filesystem::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.string().c_str(), "wx");
  if (!f) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0 && std::fputs("\n", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Succeeds only when the process started and exited with 0. `code` holds either the child's exit
// code or, when it never started, the system error, so the log shows both kinds of failure in the
// same way.
StorageApi::eRetCode ExecCommandOnly(const std::string& command) {
  char line[kMaxCommandLine + 1];
  logLine(">> Input: %s\n", command.c_str());
  // The prefix "cmd.exe /c " takes 11 characters, so of the 4095 available the command itself may
  // use 4084.
  if (!formatLine(line, "cmd.exe /c %s", command)) return StorageApi::FAIL;
  logLine("## Execute command: %s\n", line);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  DWORD code = 0;
  if (CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                     &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    code = GetLastError();
  }
  if (code == 0) return StorageApi::OK;
  qWarning() << "Exec command fail. error" << static_cast<unsigned>(code) << "Command"
             << QString::fromStdString(command);
  logLine("Execute command fail. Error %u\n", static_cast<unsigned>(code));
  return StorageApi::FAIL;
}

int32_t ExecCommandStream(const std::string& command, OutputCallback callback, void* context, HANDLE* job,
                          DWORD* exitCode, sJobSlot* slot) {
  return runPiped(command, callback, context, job, exitCode, true, slot);
}

// The strict form: a nonzero exit code counts as failure, and `output` is replaced only on
// success, so a failed command leaves it as it was.
int32_t ExecCommand(const std::string& command, std::string* output) {
  std::string collected;
  DWORD code = 0;
  if (runPiped(command, AppendOutput, &collected, nullptr, &code, false) != 0) return -1;
  if (code != 0) return -1;
  if (output) *output = collected;
  return 0;
}

// The lenient form: chunks are appended to whatever `output` already holds, and a nonzero exit
// code still returns 0. With a null `output` the text is dropped.
int32_t ExecCommandCapture(const std::string& command, std::string* output) {
  return ExecCommandStream(command, AppendOutput, output, nullptr);
}

// `progress` only switches the echo on here: EchoOutput prints nothing when it is null. The
// context can live on this stack because the run is over before the function returns.
int32_t ExecCommandWithJob(const std::string& command, HANDLE* job, volatile StorageApi::sProgress* progress,
                           DWORD* exitCode, sJobSlot* slot) {
  sEchoContext echo;
  echo.progress = progress;
  return ExecCommandStream(command, EchoOutput, &echo, job, exitCode, slot);
}

int32_t ExecCopyItemCommand(const std::string& command, CopyItemErrorMap* errors, HANDLE* job) {
  sCopyItemContext ctx;
  ctx.errors = errors;
  return ExecCommandStream(command, OnCopyItemOutput, &ctx, job);
}

int32_t ExecDiskPartScript(const std::string& script, uint32_t tries, std::string* output) {
  if (script.empty()) {
    qWarning() << "script length " << script.size();
    return StorageApi::OK;
  }
  logLine("Execute diskpart script: \n%s\n", script.c_str());
  PrivateFolder folder;
  const std::string base = MakeTempName();
  const auto log = folder.path() / (base + ".log");
  const auto file = folder.path() / (base + ".dp");
  // ok() must be tested before the write, since an empty folder path would turn the script's name
  // into one relative to the current directory.
  if (!folder.ok() || !PrivateFolder::write(file, script)) {
    logLine("Cannot write diskpart script\n");
    return kDiskPartFailed;
  }
  const std::string command = "diskpart /s " + quoted(file) + " > " + quoted(log);
  // 0 tries is one run like 1: its failure is reported all the same.
  uint32_t left = tries == 0 ? 1 : tries;
  // With `tries` 3, three failures bring `left` from 3 to 0 and return after three runs, each
  // followed by the pause. Every run redirects to the same log, so a successful retry leaves only
  // its own output there.
  while (ExecCommandOnly(command) != StorageApi::OK) {
    Sleep(kDiskPartRetryDelayMs);
    if (--left == 0) return kDiskPartFailed;  // the folder goes with its files
  }
  if (output) *output = readTextFile(log);
  return StorageApi::OK;
}

// Returns 0 whether the script ran, failed or could not be written. ExecCommandOnly waits for the
// end, so the folder outlives the script that runs from it.
int32_t ExecCmdScript(const std::string& text) {
  PrivateFolder folder;
  const auto file = folder.path() / (MakeTempName() + ".cmd");
  if (folder.ok() && PrivateFolder::write(file, text)) ExecCommandOnly(quoted(file));
  return 0;
}

// The command's result shows only in the log and in the file's text, as the return value is 0 in
// every case. The file is left in place.
int32_t ExecCommandToFile(const std::string& command, const std::string& file, std::string* output) {
  ExecCommandOnly(command + " > " + file);
  const std::string text = readTextFile(file);
  if (output) *output = text;
  logLine("%s\n", text.c_str());
  return 0;
}

// Turns a path into a single name by replacing each character that is no ASCII letter or digit.
// ASCII ones become a letter from 'a' to 'x': ':' is 58, 58 % 24 = 10, giving 'k'; '\' gives 'u'
// and '.' gives 'w', so "C:\s1.2" becomes "Ckus1w2".
std::string FlattenTempName(const std::string& runtimeName) {
  std::string out = runtimeName;
  for (char& c : out) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) c = static_cast<char>(97 + static_cast<signed char>(c) % 24);
  }
  return out;
}

// Only makes up a name and creates nothing. Uniqueness is settled where the name is used, by
// create_directory in PrivateFolder and the exclusive open in its write.
std::string MakeTempName() {
#ifdef _WIN32
  const char* name = std::tmpnam(nullptr);
  return FlattenTempName(name ? name : "");
#else
  // The runtime's temporary names look like "<temp folder>\s<letters>.<n>"; made here from the
  // process id, a counter and a random part, since the host's tmpnam is not to be used.
  static std::atomic<uint32_t> counter{0};
  static const uint32_t salt = std::random_device{}();
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  char name[64];
  // The process id separates processes, the counter separates calls within one, and the salt is
  // drawn once per process. Process id 1234h, salt ABCDh and counter 0 give "s1234abcd0.0" before
  // flattening.
  std::snprintf(name, sizeof name, "s%x%x%x.%u", static_cast<unsigned>(::getpid()), salt & 0xFFFFu,
                static_cast<unsigned>(counter.fetch_add(1)), 0u);
  return FlattenTempName((dir / name).string());
#endif
}

void AppendOutput(void* context, const char* data, uint32_t length) {
  if (context) static_cast<std::string*>(context)->append(data, length);
}

// Each chunk is printed at once between "$$" marks, so "abc" comes out as "$$abc$$"; a mark shows
// where a read ended, not a line. The buffer supplies the terminator that printf needs, and the
// flush gets the text out while the child is still running.
void EchoOutput(void* context, const char* data, uint32_t length) {
  auto* echo = static_cast<sEchoContext*>(context);
  if (!echo || !echo->progress) return;
  echo->buffer.append(data, length);
  std::printf("$$%s$$", echo->buffer.c_str());
  std::fflush(stdout);
  echo->buffer.clear();
}

// An error report may be split over several chunks. The text up to the last complete report is
// removed and the rest waits in `ctx->text` for the next call.
void OnCopyItemOutput(void* context, const char* data, uint32_t length) {
  auto* ctx = static_cast<sCopyItemContext*>(context);
  if (!ctx || !ctx->errors) return;
  ctx->text.append(data, length);
  const uint64_t used = ParseCopyItemErrors(ctx->text, ctx->errors);
  ctx->text.erase(0, static_cast<size_t>(used));
  PrintCopyItemErrors(ctx->errors);
}

// Collects the complete Copy-Item reports in `text`, grouped by error id, and returns how many
// bytes of the original text they used up, or 0 when none is complete. The map is cleared first,
// so it describes this call's text alone.
uint64_t ParseCopyItemErrors(const std::string& text, CopyItemErrorMap* errors) {
  static const std::string kStart = "Copy-Item : ";
  static const std::string kAt = "At line:";
  static const std::string kId = "+ FullyQualifiedErrorId : ";
  static const std::string kEnd = ",Microsoft.PowerShell.Commands";
  if (!errors) return 0;
  errors->clear();
  // Console-wrapped lines join up without a separator; `origin` maps a place in the joined text
  // back to the text as it came.
  std::string s;
  std::vector<size_t> origin;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    s += text[i];
    origin.push_back(i);
  }
  size_t pos = 0;
  uint64_t last = 0;
  while (true) {
    const size_t a = s.find(kStart, pos);
    if (a == std::string::npos) return last;
    pos = a + kStart.size();
    const size_t b = s.find(kAt, pos);
    if (b == std::string::npos) continue;
    const std::string message = s.substr(pos, b - pos);
    const size_t c = s.find(kId, b);
    if (c == std::string::npos) return last;
    pos = c + kId.size();
    const size_t d = s.find(kEnd, pos);
    if (d == std::string::npos) continue;
    sCopyItemError e;
    e.message = message;
    e.id = s.substr(pos, d - pos);
    // The file is what stands between the first two single quotes: "Cannot find path 'C:\a.txt'
    // because" gives C:\a.txt. Without two quotes it stays empty, and PrintCopyItemErrors shows
    // the message instead.
    const size_t q1 = message.find('\'');
    const size_t q2 = q1 == std::string::npos ? std::string::npos : message.find('\'', q1 + 1);
    if (q2 != std::string::npos) e.file = message.substr(q1 + 1, q2 - q1 - 1);
    (*errors)[e.id].push_back(e);
    pos = d + kEnd.size();
    // Turns the end in the joined text back into a count of original bytes. For "ab\r\ncd" the
    // origins are 0, 1, 4, 5, so an end after 'c' (pos 3) gives origin[2] + 1 = 5, line break
    // included.
    last = origin[pos - 1] + 1;
  }
}

void PrintCopyItemErrors(const CopyItemErrorMap* errors) {
  if (!errors) return;
  for (const auto& [id, list] : *errors) {
    std::printf("Error: %s\n", id.c_str());
    for (const auto& e : list) {
      if (!e.file.empty())
        std::printf("   + File: %s\n", e.file.c_str());
      else
        std::printf("   + Message: %s\n", e.message.c_str());
    }
  }
  std::fflush(stdout);
}

// Converts to UTF-8. The length comes from SysStringLen, not from a terminator, so embedded zero
// characters are kept; null gives an empty string.
std::string BstrToString(BSTR text) {
  std::string out;
  if (!text) return out;
  const UINT n = SysStringLen(text);
  for (UINT i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    // Surrogate pairs exist only where OLECHAR is 16 bits wide. D83Dh, DE00h gives 10000h + (3Dh
    // << 10) + 200h = 1F600h, and the extra increment skips the low half.
    if (sizeof(OLECHAR) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // The size of the code point picks one to four bytes, the first carrying the top bits and each
    // later one six more. E9h becomes C3h A9h: E9h >> 6 = 3 and E9h & 3Fh = 29h.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace ProcUtil
