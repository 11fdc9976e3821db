// Conformance of the stand-in's processes, pipes and job objects: a Windows program name
// reaches only a stand-in program, exit codes come through whole, and a job ends its processes
// and what they started.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "RunProgram.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Services.h"
#include "sim/StandIns.h"

using testsupport::eventually;
using testsupport::processRunning;
using testsupport::readPid;
using testsupport::runProgram;
using testsupport::ScopedMachine;

namespace {

// Drives the process, pipe, job and shell calls with children whose command line scripts what they
// do: exit with a code, write output, sleep or spawn another. A test builds an empty machine,
// starts a child, and judges it by its wait result, exit code, pipe output or the journal kept
// under the machine's state folder. kSentinel goes into the last error or an output variable
// before a call, so that a value found afterwards is known to come from that call. Children that
// sleep are ended through their process handle or through a job.
constexpr DWORD kSentinel = 0xDEADBEEF;

ScopedMachine emptyMachine() {
  return ScopedMachine([](sim::MachineBuilder&) {});
}

// CreateProcessA takes a writable command line, so it gets the local copy and the caller's string
// stays as it was. Handle inheritance is off. After a true result the caller owns both handles in
// pi and must close them.
bool startHidden(const std::string& line, PROCESS_INFORMATION& pi) {
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  std::string l = line;
  return CreateProcessA(nullptr, l.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
}

}  // namespace

TEST(CreateProcess, NamesWithoutStandInFailAsMissingProgramsAndNeverReachHostTools) {
  auto m = emptyMachine();
  for (const char* line : {"cat /etc/passwd", "ls", "sh -c true", "python3 -c 1", "C:\\Tools\\nosuch.exe /q",
                           "simprobe.com exit 0", "\"\" exit 0", ""}) {
    SCOPED_TRACE(line);
    // Zeroed for each line, so the null check below shows that a refused start handed out no
    // process handle.
    PROCESS_INFORMATION pi{};
    SetLastError(kSentinel);
    EXPECT_FALSE(startHidden(line, pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(pi.hProcess, nullptr);
  }
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir()).empty());
}

TEST(CreateProcess, WindowsNamesAndPathsReachTheStandInAndExitCodesComeThroughWhole) {
  auto m = emptyMachine();
  // A program named with a folder outside the system folder must be a file there.
  std::filesystem::create_directories(m->letterFolder('C') / "Program Files" / "x");
  std::ofstream(m->letterFolder('C') / "Program Files" / "x" / "simprobe.exe") << "MZ";
  // The last two codes do not fit in the 8 bits of a POSIX exit status. Cut to the low byte, 1060
  // would come back as 36 and 3221225786 as 58.
  const struct {
    const char* line;
    DWORD code;
  } cases[] = {
      {"simprobe exit 0", 0},
      {"SIMPROBE.EXE exit 3", 3},
      {"C:\\Windows\\System32\\simprobe.exe exit 254", 254},
      {"\"C:\\Program Files\\x\\simprobe.exe\" exit 255", 255},
      {"simprobe exit 1060", 1060},
      {"simprobe exit 3221225786", 3221225786u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = runProgram(c.line);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, c.code);
  }
  const auto runs = sim::StandInJournal::runs(m->stateDir(), "simprobe");
  // One run for each case above, in the same order, so index 3 is the quoted path. The journal
  // keeps its command line with the quotes, while args leaves out the program's name.
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[3].commandLine, "\"C:\\Program Files\\x\\simprobe.exe\" exit 255");
  EXPECT_EQ(runs[3].args, (std::vector<std::string>{"exit", "255"}));
}

TEST(CreateProcess, PipeCarriesOutputAndReportsBrokenPipeOnceEveryWriterIsGone) {
  auto m = emptyMachine();
  // TRUE makes both ends of the pipe inheritable. The read end is taken out again below, because
  // the child needs only the write end.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  ASSERT_TRUE(SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0));
  DWORD flags = kSentinel;
  ASSERT_TRUE(GetHandleInformation(rd, &flags));
  EXPECT_EQ(flags, 0u);
  ASSERT_TRUE(GetHandleInformation(wr, &flags));
  EXPECT_EQ(flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));

  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  // Output and errors share one write end, so the text arrives in the order the child wrote it:
  // "to out", a line break, then "to err".
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  char line[] = "simprobe out \"to out\\n\" err \"to err\" exit 0";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  EXPECT_NE(pi.dwProcessId, 0u);
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  // The parent's own write end must go before the read loop. While it stays open the pipe still
  // has a writer, and the loop would wait for data after the child has ended.
  CloseHandle(wr);
  std::string out;
  char buf[64];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  // The loop has already met the end of the pipe. Reading once more shows that the error is
  // repeated and that n is set to 0.
  SetLastError(kSentinel);
  EXPECT_FALSE(ReadFile(rd, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out, "to out\nto err");
  // The wait uses the thread handle, which must be signalled by the child's end just as the
  // process handle is.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(rd);
}

// Another inheritable pipe of the process (a second thread's, between its creation and its own
// child's start) reaches every child started with bInheritHandles, as on Windows, unless an
// attribute list names the handles the child gets.
TEST(CreateProcess, InheritanceGivesEveryInheritableHandleUnlessAListNamesThem) {
  auto m = emptyMachine();
  for (const bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "handle list" : "every inheritable handle");
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE strayRead = nullptr, strayWrite = nullptr, ownRead = nullptr, ownWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&strayRead, &strayWrite, &sa, 0));
    ASSERT_TRUE(CreatePipe(&ownRead, &ownWrite, &sa, 0));
    // With both read ends kept out of inheritance, the two passes differ only in whether the child
    // gets the stray write end.
    SetHandleInformation(strayRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ownRead, HANDLE_FLAG_INHERIT, 0);

    SIZE_T size = 0;
    SetLastError(kSentinel);
    // A call without a list is meant to fail: it only reports in size how many bytes the list
    // needs.
    EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Rounds the byte count up to whole 8-byte words, which also aligns the storage: 48 bytes take
    // 6 words, 50 would take 7.
    std::vector<uint64_t> storage((size + 7) / 8);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
    // The list refers to this array instead of copying it, so the array must live until the list
    // is deleted.
    HANDLE handles[] = {ownWrite};
    ASSERT_TRUE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                          nullptr));
    STARTUPINFOEXA si{};
    // The size is that of the extended structure, which goes together with
    // EXTENDED_STARTUPINFO_PRESENT in the pass that uses the list.
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = ownWrite;
    si.lpAttributeList = withList ? list : nullptr;
    PROCESS_INFORMATION pi{};
    // The child sleeps for good and is ended below.
    char line[] = "simprobe out go sleep 600000";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | (withList ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                               &si.StartupInfo, &pi));
    DeleteProcThreadAttributeList(list);
    // Once the parent has closed its write ends, a writer left on the stray pipe can only be the
    // child's.
    CloseHandle(ownWrite);
    CloseHandle(strayWrite);
    char buf[8];
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(ownRead, buf, 2, &n, nullptr));  // the child runs
    std::atomic<bool> ended{false};
    // The read blocks while the stray pipe has a writer, so it runs on its own thread and the test
    // can watch ended meanwhile.
    std::thread reader([&] {
      char b[8];
      DWORD got = 0;
      EXPECT_FALSE(ReadFile(strayRead, b, sizeof b, &got, nullptr));
      // The last error belongs to the calling thread, so it has to be checked here and not after
      // the join.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
      ended = true;
    });
    if (withList) {
      // Not given to the child, the stray pipe ends at once, while the child runs.
      reader.join();
      EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    } else {
      // Held by the child, it ends only with the child: a read that ends within this wait is
      // a child that was not given the pipe (a loaded machine can only hide that, never fake it).
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_FALSE(ended.load());
    }
    // Must come before the join: without a list the child holds the stray write end, and the
    // reader would wait out its sleep of 600000 ms. With a list the reader is already joined,
    // hence the joinable check.
    TerminateProcess(pi.hProcess, 1);
    if (reader.joinable()) reader.join();
    EXPECT_TRUE(ended.load());
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(strayRead);
    CloseHandle(ownRead);
  }
}

TEST(CreateProcess, AHandleListNeedsInheritanceAndInheritableHandles) {
  auto m = emptyMachine();
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));  // not inheritable
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<uint64_t> storage((size + 7) / 8);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  HANDLE handles[] = {wr};
  // Three bytes are not a whole number of handles, so the update is refused. The same list then
  // accepts the right size.
  EXPECT_FALSE(UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, 3, nullptr, nullptr));
  ASSERT_TRUE(
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr));
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof(si);
  si.lpAttributeList = list;
  // Each pass breaks one rule. With FALSE the list comes without handle inheritance; with TRUE
  // inheritance is on, but the listed handle is not inheritable. Both give the same error.
  for (const BOOL inherit : {FALSE, TRUE}) {
    char line[] = "simprobe exit 0";
    PROCESS_INFORMATION pi{};
    SetLastError(kSentinel);
    EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, inherit,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                                &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  DeleteProcThreadAttributeList(list);
  CloseHandle(rd);
  CloseHandle(wr);
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir()).empty());
}

TEST(CreateProcess, WriteToPipeWithoutReaderFailsWithNoData) {
  // Only the pipe is under test and no program is started, so this test builds no machine.
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
  // Closes the only read end, so the write below has nobody left to receive its byte.
  CloseHandle(rd);
  DWORD n = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(WriteFile(wr, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  CloseHandle(wr);
}

TEST(CreateProcess, WaitTimesOutOnARunningChildAndTerminateSetsItsExitCode) {
  auto m = emptyMachine();
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(startHidden("simprobe sleep 60000", pi));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = kSentinel;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  // A running process reports STILL_ACTIVE in place of an exit code, so the wait is what tells
  // whether it has ended.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 7));
  // TerminateProcess may return before the process is gone, so the code is read only after this
  // wait.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetLastError(kSentinel);
  // pi still holds the old value after CloseHandle, so this wait is made on a handle that is no
  // longer open.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(CreateProcess, CurrentDirectoryIsAMachineFolderAndAMissingOneIsRefused) {
  auto m = emptyMachine();
  std::filesystem::create_directories(m->letterFolder('C') / "Work");
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  char line[] = "simprobe exit 0";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, "C:\\Work", &si, &pi));
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const auto runs = sim::StandInJournal::runs(m->stateDir());
  ASSERT_EQ(runs.size(), 1u);
  // Both sides are made canonical, so a symbolic link somewhere in the temporary path cannot make
  // the same folder look different.
  EXPECT_EQ(std::filesystem::canonical(runs[0].cwd), std::filesystem::canonical(m->letterFolder('C') / "Work"));

  SetLastError(kSentinel);
  EXPECT_FALSE(
      CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, "C:\\Missing", &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(CreateProcess, InjectedFaultsRefuseTheStartOrTheJobAndChooseTheExitCode) {
  auto m = emptyMachine();
  // Both faults wait side by side. The first start meets the refusal and leaves the other unused,
  // the second ends with 42 instead of its own 0, and the third finds no fault left.
  sim::addStandInFault(m->stateDir(), {"simprobe", sim::StandInFault::Kind::NoStart, 0, ERROR_ACCESS_DENIED, 1});
  sim::addStandInFault(m->stateDir(), {"simprobe", sim::StandInFault::Kind::ExitCode, 42, 0, 1});
  PROCESS_INFORMATION pi{};
  SetLastError(kSentinel);
  EXPECT_FALSE(startHidden("simprobe exit 0", pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(runProgram("simprobe exit 0").exitCode, 42u);
  EXPECT_EQ(runProgram("simprobe exit 0").exitCode, 0u);  // each fault hit once

  // This fault lets the start through and strikes at the assignment. Being good for one hit, it
  // refuses the first call and lets the same call succeed right after.
  sim::addStandInFault(m->stateDir(), {"simprobe", sim::StandInFault::Kind::JobRefused, 0, 0, 1});
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(startHidden("simprobe exit 0", pi));
  SetLastError(kSentinel);
  EXPECT_FALSE(AssignProcessToJobObject(job, pi.hProcess));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  EXPECT_FALSE(AssignProcessToJobObject(job, pi.hProcess));  // one job per process
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
}

TEST(JobObject, TerminateEndsTheChildAndEveryProcessItStarted) {
  auto m = emptyMachine();
  testsupport::TempDir dir;
  const auto childPid = dir.path() / "child";
  const auto grandPid = dir.path() / "grand";
  PROCESS_INFORMATION pi{};
  // The words after spawn are the script of the second process, which writes its own pid file and
  // then sleeps for 60000 ms.
  ASSERT_TRUE(startHidden(
      "simprobe pidfile \"" + childPid.string() + "\" spawn pidfile \"" + grandPid.string() + "\" sleep 60000", pi));
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  // The child itself ends at once; its descendant lives on in the job.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  // The pid file appears some time after the start, and readPid gives 0 until then, so the test
  // polls before it takes the number.
  ASSERT_TRUE(eventually([&] { return readPid(grandPid) != 0; }));
  const int grandchild = readPid(grandPid);
  EXPECT_TRUE(processRunning(grandchild));
  ASSERT_TRUE(TerminateJobObject(job, 1));
  // Polled as well, since the grandchild may take a moment to disappear. The test has no handle to
  // wait on, only its pid.
  EXPECT_TRUE(eventually([&] { return !processRunning(grandchild); }));
  DWORD code = kSentinel;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);  // it had ended on its own before
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
}

TEST(JobObject, TerminateGivesTheRunningChildTheJobsExitCode) {
  auto m = emptyMachine();
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(startHidden("simprobe sleep 60000", pi));
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
  // The code given to the job becomes the exit code of the process still running in it, so 9 is
  // expected below.
  ASSERT_TRUE(TerminateJobObject(job, 9));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 9u);
  SetLastError(kSentinel);
  // The handle is still open but names a process, so the call must check the kind of handle as
  // well as its value.
  EXPECT_FALSE(TerminateJobObject(pi.hProcess, 1));  // not a job
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
}

TEST(ShellExecute, StartsTheStandInWithoutWaitingAndReportsErrorsAsSmallNumbers) {
  auto m = emptyMachine();
  sim::Services services(m->stateDir());
  // Fixes the starting point: the later change to Demand can then be put down to the sc command.
  ASSERT_EQ(services.find("Winmgmt")->startType, sim::ServiceStart::Auto);
  // The returned handle is really a number: above 32 means started, while 32 or less is an error
  // code.
  const auto r = reinterpret_cast<uintptr_t>(
      ShellExecuteA(nullptr, "open", "sc", "config Winmgmt start= demand", nullptr, SW_HIDE));
  EXPECT_GT(r, 32u);
  // ShellExecuteA gives no process handle to wait on, so the test polls for the change the command
  // makes.
  EXPECT_TRUE(eventually([&] { return services.find("Winmgmt")->startType == sim::ServiceStart::Demand; }));
  EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, nullptr, "simprobe", nullptr, nullptr, SW_HIDE)), 32u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "open", "nosuchtool", "", nullptr, SW_HIDE)),
            static_cast<uintptr_t>(ERROR_FILE_NOT_FOUND));
  // The program sc exists, as the first call showed, so this failure is due to the verb "print"
  // alone.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "print", "sc", "", nullptr, SW_HIDE)),
            static_cast<uintptr_t>(SE_ERR_NOASSOC));
}
