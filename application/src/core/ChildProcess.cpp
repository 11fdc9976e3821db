/*
 * Starts a Windows program with optional pipes on its standard streams and lets the caller wait
 * for its output and its end. start sets up the pipes, the handle list and the command line, then
 * gives the reading end to a thread in readLoop, which appends to output_ until the pipe ends.
 * waitForReadyRead and readAll look at that buffer under mutex_, each with its own position, while
 * the process handle answers running, waitForFinished and exitCode.
 */
#include "ChildProcess.h"

#include "InheritedHandles.h"

#include <chrono>
#include <vector>

namespace {

// Windows' rules for one argument: quotes around text with blanks, tabs or quotes (or none at
// all), a backslash before each quote, and the backslashes before a quote or the closing quote
// doubled.
QString quoted(const QString& arg) {
  if (!arg.isEmpty() && !arg.contains(QLatin1Char(' ')) && !arg.contains(QLatin1Char('\t')) &&
      !arg.contains(QLatin1Char('"')))
    return arg;
  QString out = QStringLiteral("\"");
  // Backslashes are counted, not written, until the next character shows how many are needed: a\"b
  // holds one before the quote, so 1 * 2 + 1 = 3 go out ahead of it.
  int slashes = 0;
  for (const QChar c : arg) {
    if (c == QLatin1Char('\\')) {
      ++slashes;
      continue;
    }
    if (c == QLatin1Char('"')) {
      out += QString(slashes * 2 + 1, QLatin1Char('\\'));
    } else {
      out += QString(slashes, QLatin1Char('\\'));
    }
    slashes = 0;
    out += c;
  }
  out += QString(slashes * 2, QLatin1Char('\\'));
  return out + QLatin1Char('"');
}

}  // namespace

ChildProcess::~ChildProcess() {
  // Ending the child first closes its writing end, which lets the reader thread leave ReadFile.
  // The thread is joined before readPipe_ is closed because it still reads from that handle.
  if (process_) {
    if (running()) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  if (reader_.joinable()) reader_.join();
  if (readPipe_) CloseHandle(readPipe_);
  closeInput();
}

QString ChildProcess::commandLine(const QString& program, const QStringList& arguments) {
  // The program part is quoted whole: Windows takes backslashes there as separators.
  QString line = QLatin1Char('"') + program + QLatin1Char('"');
  for (const QString& a : arguments) line += QLatin1Char(' ') + quoted(a);
  return line;
}

QString ChildProcess::systemProgram(const QString& relative) {
  wchar_t folder[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // On success n is the length without the terminator; a buffer that is too small gives the size
  // needed instead, and a failure gives 0.
  QString base = n > 0 && n < MAX_PATH ? QString::fromWCharArray(folder, static_cast<int>(n))
                                       : QStringLiteral("C:\\Windows\\System32");
  return base + QLatin1Char('\\') + relative;
}

bool ChildProcess::start(const QString& program, const QStringList& arguments, const Options& options) {
  if (process_) return false;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (options.hideWindow) {
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  // Makes both ends of each pipe inheritable, so the end that stays in this process has the flag
  // taken away again below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE writePipe = nullptr;
  if (options.readOutput) {
    if (!CreatePipe(&readPipe_, &writePipe, &sa, 0)) {
      error_ = GetLastError();
      return false;
    }
    SetHandleInformation(readPipe_, HANDLE_FLAG_INHERIT, 0);
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = writePipe;
    si.StartupInfo.hStdError = writePipe;
  }
  HANDLE inputRead = nullptr;
  HANDLE inputWrite = nullptr;
  if (options.writeInput) {
    if (!CreatePipe(&inputRead, &inputWrite, &sa, 0)) {
      error_ = GetLastError();
      if (writePipe) CloseHandle(writePipe);
      if (readPipe_) CloseHandle(readPipe_);
      readPipe_ = nullptr;
      return false;
    }
    // The child must not hold the writing end too, or it would never see the input end.
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inputRead;
  }
  HANDLE inputFile = options.writeInput ? nullptr : options.inputFile;
  if (inputFile) {
    if (!SetHandleInformation(inputFile, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      error_ = GetLastError();
      if (writePipe) CloseHandle(writePipe);
      if (readPipe_) CloseHandle(readPipe_);
      readPipe_ = nullptr;
      return false;
    }
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inputFile;
  }
  // The child inherits its own pipe ends (and the input file) and nothing else of this process.
  std::vector<HANDLE> handles;
  for (HANDLE h : {writePipe, inputRead, inputFile})
    if (h) handles.push_back(h);
  const bool inherits = !handles.empty();
  InheritedHandles inherited(handles);
  si.lpAttributeList = inherited.ok() ? inherited.list() : nullptr;
  std::wstring app = program.toStdWString();
  // CreateProcessW may write into its command line, so it gets a modifiable buffer of its own.
  std::wstring line = commandLine(program, arguments).toStdWString();
  std::wstring folder = options.workingFolder.toStdWString();
  PROCESS_INFORMATION pi{};
  // When handles are to be inherited but their list could not be built, no child is started, since
  // it would otherwise receive every inheritable handle of this process.
  const bool listReady = !inherits || inherited.ok();
  const BOOL ok = listReady && CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherits ? TRUE : FALSE,
                                              options.creationFlags | (inherits ? InheritedHandles::kCreationFlag : 0),
                                              nullptr, folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
  error_ = ok ? 0 : (listReady ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
  // The child holds its own ends, and its own copy of the input file: the caller's handle goes
  // to no later child.
  if (inputFile) SetHandleInformation(inputFile, HANDLE_FLAG_INHERIT, 0);
  // While this process kept its copy of the writing end, the reader would never see the end of the
  // output, even after the child is gone.
  if (writePipe) CloseHandle(writePipe);
  if (inputRead) CloseHandle(inputRead);
  if (!ok) {
    if (readPipe_) CloseHandle(readPipe_);
    readPipe_ = nullptr;
    if (inputWrite) CloseHandle(inputWrite);
    return false;
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  if (readPipe_) {
    reader_ = std::thread(&ChildProcess::readLoop, this, readPipe_);
  } else {
    // With no pipe there is no reader to report the end, so it is set here and waitForReadyRead
    // returns false without waiting out its time.
    std::lock_guard<std::mutex> lock(mutex_);
    outputEnded_ = true;
  }
  inputPipe_ = inputWrite;
  return true;
}

bool ChildProcess::startDetached(const QString& program, const QStringList& arguments) {
  Options detached;
  detached.readOutput = false;
  detached.hideWindow = false;
  detached.creationFlags = DETACHED_PROCESS;
  ChildProcess started;
  if (!started.start(program, arguments, detached)) return false;
  // Without this the destructor of the local object would terminate the new program on return.
  started.detach();
  return true;
}

void ChildProcess::readLoop(HANDLE pipe) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    // The lock is taken only after ReadFile returns, so a silent child does not block readAll.
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<int>(n));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

bool ChildProcess::writeInput(const char* data, DWORD size) {
  if (!inputPipe_) return false;
  // A write may take only part of the data: if 6 of 10 bytes go through, the next round sends 4
  // from data + 6. A size of 0 succeeds without a write.
  for (DWORD done = 0; done < size;) {
    DWORD written = 0;
    if (!WriteFile(inputPipe_, data + done, size - done, &written, nullptr)) {
      inputError_ = GetLastError();
      return false;
    }
    if (written == 0) {
      inputError_ = ERROR_WRITE_FAULT;
      return false;
    }
    done += written;
  }
  return true;
}

void ChildProcess::closeInput() {
  if (inputPipe_) CloseHandle(inputPipe_);
  inputPipe_ = nullptr;
}

bool ChildProcess::waitForReadyRead(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return output_.size() > seenUpTo_ || outputEnded_; });
  if (output_.size() > seenUpTo_) {
    // This position moves apart from readUpTo_, so output already reported but not yet read does
    // not wake the next wait.
    seenUpTo_ = output_.size();
    return true;
  }
  return false;
}

bool ChildProcess::waitForFinished(int ms) {
  if (!process_) return false;
  // An ms of -1 becomes INFINITE through the cast.
  if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
  // The output is complete once every writer is gone.
  if (reader_.joinable()) reader_.join();
  return true;
}

QByteArray ChildProcess::readAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is removed from output_, because both positions count from its start.
  const QByteArray out = output_.mid(readUpTo_);
  readUpTo_ = output_.size();
  return out;
}

bool ChildProcess::running() const {
  if (!process_) return false;
  return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

DWORD ChildProcess::exitCode() const {
  DWORD code = STILL_ACTIVE;
  if (process_) GetExitCodeProcess(process_, &code);
  return code;
}

void ChildProcess::detach() {
  // Closing the handle does not end the child, and the null process_ keeps the destructor from
  // terminating it.
  if (process_) CloseHandle(process_);
  process_ = nullptr;
}

void ChildProcess::kill() {
  // Does not wait for the end; the handle stays open, so waitForFinished and exitCode still work
  // afterwards.
  if (process_ && running()) TerminateProcess(process_, 1);
}
