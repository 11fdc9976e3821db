// Runs a Windows command line through the stand-in layer's process API, as the program would,
// and collects its merged standard output and error and its exit code.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/win32.h"

namespace testsupport {

// Host processes end in host time: a test polls for what it cannot wait on.
template <typename F>
bool eventually(F done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The host process is alive and not a zombie.
inline bool processRunning(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) return false;
  return state != "Z" && state != "X";
}

// The process id a stand-in wrote into a file (simprobe pidfile), 0 while there is none.
inline int readPid(const std::filesystem::path& file) {
  int pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

struct ProgramResult {
  bool started = false;
  DWORD error = 0;  // GetLastError when it did not start
  DWORD exitCode = 0;
  std::string output;
};

// `input` goes to the child's standard input (then closed).
inline ProgramResult runProgram(const std::string& commandLine, const std::string& input = {}) {
  ProgramResult r;
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  CreatePipe(&outRead, &outWrite, &sa, 0);
  CreatePipe(&inRead, &inWrite, &sa, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = outWrite;
  PROCESS_INFORMATION pi{};
  std::string line = commandLine;
  r.started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                             &pi) != FALSE;
  r.error = r.started ? 0 : GetLastError();
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (r.started) {
    DWORD n = 0;
    if (!input.empty()) WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
    CloseHandle(inWrite);
    char buf[4096];
    while (ReadFile(outRead, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &r.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  } else {
    CloseHandle(inWrite);
  }
  CloseHandle(outRead);
  return r;
}

}  // namespace testsupport
