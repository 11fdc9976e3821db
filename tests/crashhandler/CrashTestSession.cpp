/*
 * Prepares the simulated machine and the process's one crash session for each test, and starts
 * child processes for what a process can show only once. SetUp() gets the session from create()
 * and then writes its fields back by hand, because a repeated create() ignores its arguments;
 * TearDown() drops the client and the store and restores the filter. The process helpers fork,
 * wait and turn the wait status into a number. Two of them execute the test program again with one
 * test selected and QSTEN2_CRASH_FRESH set, the mark that freshProcess() looks for, while
 * inChild() runs its body directly in the fork.
 */
#include "CrashTestSession.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/StandIns.h"

namespace crashtest {

void CrashTest::SetUp() {
  platform::machine();  // the machine's environment (LOCALAPPDATA, TEMP) in place
  // Clears the filter and remembers it for TearDown(), so a test starts without one and can tell
  // what the code installed.
  filterBefore = SetUnhandledExceptionFilter(nullptr);
  platform::setProgramPath("C:\\Velmora\\Qsten2.exe");
  // Windows starts a program named with its folder only when its file is there: the handler and
  // the uploader lie beside the library, as the installation puts them.
  CreateDirectoryA("C:\\Velmora", nullptr);
  for (const char* file : {"C:\\Velmora\\crashpad_handler.exe", "C:\\Velmora\\Faultpost.exe"}) {
    HANDLE h = CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // These arguments take effect for the first session of the process only. The assignments below
  // repeat them for later tests, so a field added to the session needs its reset there too.
  session =
      CrashSession::create("https://127.0.0.1/crash", "0a1b2c3d-0000-4000-8000-00000000abcd", nullptr,
                           "Velmora SSD Quillstone 2.0", "2.0.1", "C:\\Velmora\\logo.png", nullptr, 0, 432485, 1, 0);
  session->serverUrl = "https://127.0.0.1/crash";
  session->applicationAccessKey = "0a1b2c3d-0000-4000-8000-00000000abcd";
  session->userId = "";
  session->applicationName = "Velmora SSD Quillstone 2.0";
  session->version = "2.0.1";
  session->iconPath = "C:\\Velmora\\logo.png";
  session->supplementalPaths.clear();
  session->dumpFlag = 432485;
  session->errorMessages = 1;
  session->crashpadClient.reset();
  session->keepPreviousFilter = 0;
  session->languageCode.clear();
  session->reportStore = LocalReportStore();
  session->handlerStarted = 0;
  session->savedFilter = nullptr;
  session->previousFilter = nullptr;
}

void CrashTest::TearDown() {
  session->crashpadClient.reset();
  session->reportStore = LocalReportStore();
  SetUnhandledExceptionFilter(filterBefore);
  platform::setProgramPath("");
}

std::filesystem::path CrashTest::databaseFolder() const {
  // With the variable unset the path becomes the relative "Velmora/CrashData".
  const auto local = platform::getEnv("LOCALAPPDATA");
  return std::filesystem::path(local ? *local : "") / "Velmora" / "CrashData";
}

std::vector<sim::StandInRun> CrashTest::runs(const std::string& tool) {
  return sim::StandInJournal::runs(machine->stateDir(), tool);
}

std::vector<sim::StandInRun> CrashTest::waitForRuns(const std::string& tool, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto r = runs(tool);
  // Polls every 20 ms and stops as soon as enough runs are there. After the deadline the list may
  // be shorter than `count`, so callers have to check its size.
  while (r.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r = runs(tool);
  }
  return r;
}

int inFreshProcess(const std::string& test) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::setenv("QSTEN2_CRASH_FRESH", "1", 1);
    const std::string filter = "--gtest_filter=" + test;
    ::execl("/proc/self/exe", "crashhandler_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  // A child ended by a signal gives 128 plus its number, for example 139 for signal 11, so it
  // cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint32_t crashingFreshProcess(const std::string& test, const std::filesystem::path& stateDir) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return 0xFFFFFFFF;
  if (child == 0) {
    ::setenv("QSTEN2_CRASH_FRESH", "1", 1);
    ::setenv("QSTEN2_MACHINE", stateDir.c_str(), 1);
    // The folders the layer named for this process's machines: the child names its own.
    for (const char* variable : {"APPDATA", "LOCALAPPDATA", "TEMP", "TMP", "USERPROFILE", "ProgramFiles",
                                 "ProgramFiles(x86)", "ProgramData", "SystemRoot", "windir", "SystemDrive"})
      ::unsetenv(variable);
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* before = std::getenv(sanitizer);
      std::string options = before ? before : "";
      // Appended to the options already set, with a colon between: "a=1" becomes
      // "a=1:handle_segv=0:" and so on.
      options +=
          std::string(options.empty() ? "" : ":") + "handle_segv=0:handle_sigfpe=0:handle_sigill=0:handle_sigbus=0";
      ::setenv(sanitizer, options.c_str(), 1);
    }
    const std::string filter = "--gtest_filter=" + test;
    ::execl("/proc/self/exe", "crashhandler_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 0xFFFFFFFF;
  // Ended by a signal without an exit code: signal 11 gives 0x8000000B.
  if (!WIFEXITED(status)) return 0x80000000u | static_cast<uint32_t>(WTERMSIG(status));
  // An exit status carries only eight bits, too few for a code such as 0xC0000094, so the full one
  // is looked up by state folder and process id.
  return sim::windowsExitCode(stateDir, child, WEXITSTATUS(status));
}

bool freshProcess() {
  return std::getenv("QSTEN2_CRASH_FRESH") != nullptr;
}

int inChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  // _exit() skips the exit handlers and static destructors that the child inherited from the test
  // program.
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace crashtest
