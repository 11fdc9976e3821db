// The system folder and the programs started by a path: the tools of "C:\Windows\System32" are
// the stand-ins although no file lies there, any other folder must hold the program's file; and
// files that a running program holds cannot be deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>

#include "RunProgram.h"
#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"

using testsupport::runProgram;
namespace fs = std::filesystem;

namespace {
constexpr DWORD kSentinel = 0xDEADBEEF;
}  // namespace

TEST(SystemFolder, AnswersTheWindowsFoldersSystem32InBothForms) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  char a[MAX_PATH];
  std::memset(a, 0x55, sizeof a);
  SetLastError(kSentinel);
  // The answer counts characters without the closing zero: 3 for "C:\", 7 for "Windows", 1 for the
  // backslash and 8 for "System32" make 19. When the buffer is too small the count includes the
  // zero, so the same folder gives 20 and a caller can allocate exactly that.
  EXPECT_EQ(GetSystemDirectoryA(a, MAX_PATH), 19u);
  EXPECT_STREQ(a, "C:\\Windows\\System32");
  EXPECT_EQ(GetSystemDirectoryA(a, 19), 20u);  // no room for the zero: the room needed
  EXPECT_EQ(GetSystemDirectoryA(nullptr, 0), 20u);

  wchar_t w[MAX_PATH];
  // Both cells around the end are marked: w[19] must be overwritten by the closing zero, while
  // w[20] must keep its mark.
  w[19] = L'#';
  w[20] = L'#';
  EXPECT_EQ(GetSystemDirectoryW(w, MAX_PATH), 19u);
  EXPECT_EQ(std::wstring(w), L"C:\\Windows\\System32");
  EXPECT_EQ(w[20], L'#');  // guard after the zero
  EXPECT_EQ(GetSystemDirectoryW(w, 5), 20u);
}

TEST(SystemFolder, ToolsStartByTheirSystemFolderPathAndOtherPathsNeedTheirFile) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  // Each tool appears once, because the machine and its journal are shared by all cases and the
  // check below expects exactly one run per tool.
  const struct {
    const char* application;
    const char* line;
    const char* tool;
  } cases[] = {
      {"C:\\Windows\\System32\\tar.exe", "tar.exe --version", "tar"},
      {"C:\\Windows\\System32\\cscript.exe", "cscript.exe //nologo", "cscript"},
      {"C:\\Windows\\System32\\schtasks.exe", "schtasks.exe /Query /tn \"Qsten2Task\\StartUp\"", "schtasks"},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell.exe -C systeminfo", "powershell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.application);
    // The child can write to the pipe only if its end is inheritable, and this setting makes both
    // ends so. The read end is then taken out again, since only this process reads.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    PROCESS_INFORMATION pi{};
    // The command line has to be a writable buffer, as CreateProcessW may change it in place;
    // hence a string of its own and data(), not c_str().
    std::wstring line = platform::widen(c.line);
    const std::wstring app = platform::widen(c.application);
    ASSERT_TRUE(
        CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        << GetLastError();
    // This process must give up its own write end before reading. While any writer is open the
    // pipe has no end, and the loop below would wait forever after the child had finished.
    CloseHandle(wr);
    // The output is drained before the wait on the process: a child that fills the pipe would
    // otherwise block in its write and never end.
    std::string output;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(rd);
    const auto runs = sim::StandInJournal::runs(m->stateDir(), c.tool);
    ASSERT_EQ(runs.size(), 1u);
    // The journal keeps the application path as it was given, not the shortened program name that
    // opens the command line.
    EXPECT_EQ(runs[0].program, c.application);
    if (std::string(c.tool) == "powershell") {
      EXPECT_NE(output.find("OS Version:"), std::string::npos) << output;
    }
  }

  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // An array and not a pointer to a literal, since the parameter is a writable string.
  char line[] = "tar.exe -xf a.zip";
  SetLastError(kSentinel);
  EXPECT_FALSE(
      CreateProcessA("C:\\Temp\\tar.exe", line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Without an application name the program is taken from the command line, here from between the
  // quotes, and the missing file gives the same error.
  char quoted[] = "\"C:\\Temp\\tar.exe\" -xf a.zip";
  EXPECT_FALSE(CreateProcessA(nullptr, quoted, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir(), "tar").size() == 1u);

  // With the file there, the same path starts the stand-in of its name.
  fs::create_directories(m->letterFolder('C') / "Temp");
  std::ofstream(m->letterFolder('C') / "Temp" / "tar.exe") << "MZ";
  char version[] = "\"C:\\Temp\\tar.exe\" --version";
  ASSERT_TRUE(CreateProcessA(nullptr, version, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 30000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(HeldFiles, AFileHeldByARunningProcessCannotBeDeleted) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const fs::path file = m->letterFolder('C') / "App" / "Qt5Core.dll";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  // The holder is this test process, which is certain to be running while the checks below are
  // made.
  sim::holdFile(m->stateDir(), ::getpid(), file);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileA("C:\\App\\Qt5Core.dll"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Held names compare without regard to case, as Windows compares them.
  EXPECT_TRUE(sim::isHeld(m->stateDir(), m->letterFolder('C') / "APP" / "QT5CORE.DLL"));
  SetLastError(kSentinel);
  // The folder still contains the held file, so it must stay too; the existence check after it
  // shows that the refusal removed nothing on the way.
  EXPECT_FALSE(RemoveDirectoryA("C:\\App"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(sim::holdsBelow(m->stateDir(), m->letterFolder('C') / "App"));

  // A holder that has ended holds nothing.
  PROCESS_INFORMATION pi{};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  char line[] = "simprobe exit 0";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  // The process has to be over before its id is entered as a holder, since the case is about an id
  // that no longer runs.
  WaitForSingleObject(pi.hProcess, 30000);
  // This process gives up its own hold first; otherwise the file would still be held by a running
  // process and the dead holder would prove nothing.
  sim::releaseFile(m->stateDir(), ::getpid(), file);
  sim::holdFile(m->stateDir(), static_cast<int>(pi.dwProcessId), file);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_FALSE(sim::isHeld(m->stateDir(), file));
  // The file goes before its folder, because RemoveDirectoryA takes only an empty one.
  EXPECT_TRUE(DeleteFileA("C:\\App\\Qt5Core.dll")) << GetLastError();
  EXPECT_TRUE(RemoveDirectoryA("C:\\App")) << GetLastError();
}

// How a command line without an application name reaches its program: a path needs its file
// (except in the system folder), an unquoted path with blanks is read prefix by prefix as Windows
// reads it, and a bare name reaches its stand-in.
TEST(SystemFolder, ProgramStartsByFolderUnquotedPathAndBareName) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const fs::path c = m->letterFolder('C');
  // Puts a file at the path, with any folders it lacks. Only its presence counts for the start,
  // not its content.
  const auto plant = [&](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "MZ";
  };
  plant(c / "Program Files" / "Velmora SSD Quillstone 2.0" / "Faultpost.exe");
  plant(c / "Tools" / "tar.exe");
  fs::create_directories(c / "Tools" / "tar x");
  plant(c / "Tools" / "tar x" / "Faultpost.exe");
  const struct {
    const char* line;
    DWORD error;       // ERROR_SUCCESS: started
    const char* tool;  // the stand-in that ran
    // The path the journal must show. For an unquoted path it is the prefix that matched, as
    // written: "C:\Tools\tar" without the ".exe" that was added to find the file.
    const char* program;
  } cases[] = {
      {"C:\\Missing\\Faultpost.exe --d x", ERROR_FILE_NOT_FOUND, nullptr, nullptr},
      {"C:\\Program Files\\Velmora SSD Quillstone 2.0\\Missing.exe --d x", ERROR_FILE_NOT_FOUND, nullptr, nullptr},
      {"C:\\Tools\\tar.exe --version", ERROR_SUCCESS, "tar", "C:\\Tools\\tar.exe"},
      {"C:\\Windows\\System32\\tar.exe --version", ERROR_SUCCESS, "tar", "C:\\Windows\\System32\\tar.exe"},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -C systeminfo", ERROR_SUCCESS, "powershell",
       "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      // In the system folder only a tool's name counts as a file there.
      {"C:\\Windows\\System32\\Some Tools\\tar.exe --version", ERROR_SUCCESS, "tar",
       "C:\\Windows\\System32\\Some Tools\\tar.exe"},
      {"C:\\Program Files\\Velmora SSD Quillstone 2.0\\Faultpost.exe --t a b --d x", ERROR_SUCCESS, "faultpost",
       "C:\\Program Files\\Velmora SSD Quillstone 2.0\\Faultpost.exe"},
      // A file at a shorter prefix ("C:\Tools\tar" with ".exe") is taken first, as Windows takes it.
      {"C:\\Tools\\tar x\\Faultpost.exe --version", ERROR_SUCCESS, "tar", "C:\\Tools\\tar"},
      {"\"C:\\Tools\\tar x\\Faultpost.exe\" --d x", ERROR_SUCCESS, "faultpost", "C:\\Tools\\tar x\\Faultpost.exe"},
      {"tar.exe --version", ERROR_SUCCESS, "tar", "tar.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Several cases run the same tool, so the journal is emptied for each one; the single record
    // expected below is then this case's.
    sim::StandInJournal::clear(m->stateDir());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring line = platform::widen(c.line);
    SetLastError(kSentinel);
    const BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
      // A refused start must leave no run of any tool, not just none of the expected one.
      EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir()).empty());
      continue;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    const auto runs = sim::StandInJournal::runs(m->stateDir());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tool, c.tool);
    EXPECT_EQ(runs[0].program, c.program);
    // The command line arrives whole, with its quotes and all its blanks, even where a shorter
    // prefix was chosen as the program.
    EXPECT_EQ(runs[0].commandLine, c.line);
  }
}
