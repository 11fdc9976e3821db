// The stand-ins that the setup programs start: the installed main program ("qsten2" with its
// --quit), the script host running the setup's clean-up script, PowerShell's system listing and
// taskbar command, and tar's -z, pace and failing entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "RunProgram.h"
#include "SetupPayload.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Desktop.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"

using testsupport::runProgram;
namespace fs = std::filesystem;

namespace {

// The folder names hold spaces, so every command line built on this path puts the program in
// quotes.
constexpr char kInstall[] = "C:\\Program Files\\Velmora\\VELMORA SSD Quillstone 2.0";

// The 19 lines of the setup's clean-up script, with Windows line ends.
const char* const kCleanupScript =
    "Set fso = WScript.CreateObject(\"Scripting.FileSystemObject\")\r\n"
    "file = WScript.Arguments.Item(0)\r\n"
    "folderpath = WScript.Arguments.Item(1)\r\n"
    "Set folder = fso.GetFolder(folderpath)\r\n"
    "on error resume next\r\n"
    "while fso.FileExists(file)\r\n"
    "    fso.DeleteFile(file)\r\n"
    "    WScript.Sleep(1000)\r\n"
    "wend\r\n"
    "fso.DeleteFile(folder & \"/Qt5*\")\r\n"
    "fso.DeleteFile(folder & \"/msvc*\")\r\n"
    "fso.DeleteFile(folder & \"/vcruntime*\")\r\n"
    "fso.DeleteFile(folder & \"/*.dll\")\r\n"
    "fso.DeleteFolder(folder & \"/*\")\r\n"
    "if folder.SubFolders.Count = 0 and folder.Files.Count = 0 then\r\n"
    "    Set folder = Nothing\r\n"
    "    fso.DeleteFolder folderpath, true\r\n"
    "end if\r\n"
    "fso.DeleteFile(WScript.ScriptFullName)\r\n";

// Each test gets its own fixture object and so its own machine. Tests place files through host(),
// start programs by their Windows paths, and then read from the state directory what those
// programs recorded, held or changed.
class SetupTools : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m_{[](sim::MachineBuilder&) {}};

  // Maps a Windows path to the file behind it on the host. For "C:\Temp\Uninstall.vbs" the letter
  // C picks the folder, and substr(3) leaves "Temp\Uninstall.vbs", which becomes
  // "Temp/Uninstall.vbs". The path must start with letter, colon and backslash. A rest that began
  // with a slash would count as absolute and replace the letter folder when joined.
  fs::path host(const std::string& windowsPath) {
    std::string rest = windowsPath.substr(3);
    for (auto& c : rest)
      if (c == '\\') c = '/';
    return m_->letterFolder(windowsPath[0]) / rest;
  }
  void write(const std::string& windowsPath, const std::string& text) {
    const fs::path p = host(windowsPath);
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test starts a program that needs it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Lists folders as well as files, relative to the given folder and with forward slashes, so a
  // file in a subfolder gives both "sub" and "sub/a.txt". The set makes comparisons independent of
  // the order in which the directory is read.
  std::set<std::string> tree(const std::string& windowsPath) {
    std::set<std::string> out;
    const fs::path root = host(windowsPath);
    for (const auto& e : fs::recursive_directory_iterator(root))
      out.insert(e.path().lexically_relative(root).generic_string());
    return out;
  }

  // Starts a command line without waiting; the process handle, or null.
  HANDLE start(const std::string& commandLine, const char* application = nullptr) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA takes a writable command line, so it gets a local copy and not the caller's
    // const string.
    std::string line = commandLine;
    if (!CreateProcessA(application, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
      return nullptr;
    // Only the process handle leaves this method, and the caller has to close it.
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }
  static DWORD exitCode(HANDLE h) {
    // Starts from a value that no test expects, so a failed query shows up as a wrong exit code
    // and not as a clean 0.
    DWORD code = 12345;
    GetExitCodeProcess(h, &code);
    return code;
  }
  // Needed after start(), which returns before the new process has registered. It polls until the
  // folder holds at least `count` entries, leaving out the .msg files. The error code makes a
  // folder that does not exist yet count as zero entries where the iterator would otherwise throw.
  bool instanceRegistered(int count) {
    return testsupport::eventually([&] {
      int n = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(m_->stateDir() / "qsten2", ec))
        if (e.path().extension() != ".msg") ++n;
      return n >= count;
    });
  }
  std::string program() { return std::string(kInstall) + "\\Qsten2.exe"; }
};

// ---- qsten2 -------------------------------------------------------------------------------------

TEST_F(SetupTools, RunningInstanceEndsOnQuitAndHoldsItsFileUntilThen) {
  // The program file has to exist, or CreateProcessA fails with ERROR_FILE_NOT_FOUND, as
  // ProgramNamedByAMissingFileDoesNotStart shows.
  write(program(), "MZ");
  HANDLE instance = start("\"" + program() + "\"", program().c_str());
  ASSERT_NE(instance, nullptr) << GetLastError();
  ASSERT_TRUE(instanceRegistered(1));
  // Being registered and holding the program file are two separate signs, so each is waited for.
  // Without the hold in place, the deletion below could succeed.
  ASSERT_TRUE(testsupport::eventually([&] { return sim::isHeld(m_->stateDir(), host(program())); }));

  // Clears any older error, so the code read below can only come from DeleteFileA.
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA(program().c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A wait that times out means the process still runs: the refused deletion did not end it.
  EXPECT_EQ(WaitForSingleObject(instance, 100), WAIT_TIMEOUT);

  const auto quit = runProgram("\"" + program() + "\" --quit");
  ASSERT_TRUE(quit.started) << quit.error;
  EXPECT_EQ(quit.exitCode, 0u);
  // The --quit run waits until the instance has gone.
  EXPECT_EQ(WaitForSingleObject(instance, 0), WAIT_OBJECT_0);
  EXPECT_EQ(exitCode(instance), 0u);
  CloseHandle(instance);
  EXPECT_TRUE(DeleteFileA(program().c_str())) << GetLastError();

  // The journal keeps the runs in the order they were started, and `args` leaves out the program
  // itself, so the plain instance has an empty list.
  const auto runs = sim::StandInJournal::runs(m_->stateDir(), "qsten2");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].args.empty());
  EXPECT_EQ(runs[1].args, std::vector<std::string>{"--quit"});
  for (const auto& r : runs) {
    EXPECT_EQ(r.program, program());
    EXPECT_FALSE(r.cwd.empty());
  }
}

TEST_F(SetupTools, QuitWithoutInstanceEndsAtOnce) {
  write(program(), "MZ");
  const auto r = runProgram("\"" + program() + "\" --quit");
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0u);
  // A quit run does not register itself: with no instance before it, the folder that
  // instanceRegistered() counts in is not even created.
  EXPECT_FALSE(fs::exists(m_->stateDir() / "qsten2"));
}

TEST_F(SetupTools, OptionInOtherCaseStartsAnInstance) {
  write(program(), "MZ");
  // The option is compared with regard to case, so "--QUIT" is an ordinary argument. The process
  // registers and stays until the lower-case option ends it.
  HANDLE other = start("\"" + program() + "\" --QUIT");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(instanceRegistered(1));
  EXPECT_EQ(WaitForSingleObject(other, 200), WAIT_TIMEOUT);
  EXPECT_EQ(runProgram("\"" + program() + "\" --quit").exitCode, 0u);
  EXPECT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
  CloseHandle(other);
}

TEST_F(SetupTools, InstanceThatIgnoresQuitKeepsTheQuitRunWaiting) {
  write(program(), "MZ");
  // The fault is recorded before either program starts, so it is already in the state directory
  // when they run.
  sim::addStandInFault(m_->stateDir(), {"qsten2", sim::StandInFault::Kind::Ignore, 0, 0, 1});
  HANDLE instance = start("\"" + program() + "\"");
  ASSERT_NE(instance, nullptr);
  ASSERT_TRUE(instanceRegistered(1));
  HANDLE quit = start("\"" + program() + "\" --quit");
  ASSERT_NE(quit, nullptr);
  // Both processes must still be alive after half a second: the quit run has not given up, and the
  // instance has not reacted.
  EXPECT_EQ(WaitForSingleObject(quit, 500), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(instance, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(DeleteFileA(program().c_str()));
  // Neither process would end by itself here, so both are terminated. TerminateProcess may return
  // before the process is gone, and the waits below make sure of that before the file is deleted.
  TerminateProcess(quit, 1);
  TerminateProcess(instance, 1);
  WaitForSingleObject(quit, INFINITE);
  WaitForSingleObject(instance, INFINITE);
  CloseHandle(quit);
  CloseHandle(instance);
  // A holder that ended holds nothing.
  EXPECT_TRUE(DeleteFileA(program().c_str())) << GetLastError();
}

TEST_F(SetupTools, ProgramNamedByAMissingFileDoesNotStart) {
  HANDLE h = start("\"" + program() + "\" --quit");
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// ---- cscript ------------------------------------------------------------------------------------

class SetupCleanupScript : public SetupTools {
 protected:
  const std::string script_ = "C:\\Temp\\Uninstall.vbs";
  const std::string folder_ = "C:\\App";
  const std::string waited_ = "C:\\App\\Uninstall.exe";

  // Apart from keep.txt, each entry falls to some line of the script: Uninstall.exe to the waiting
  // loop, the DLLs to the patterns, and "sub" with all it contains to DeleteFolder. Nothing
  // matches keep.txt, so with it the folder does not end up empty.
  void prepare(bool keep) {
    write(script_, kCleanupScript);
    for (const char* f : {"Uninstall.exe", "Qt5Core.dll", "msvcp140.dll", "vcruntime140.dll", "x.dll", "sub\\a.txt",
                          "sub\\deeper\\b.dll"})
      write(folder_ + "\\" + f, f);
    if (keep) write(folder_ + "\\keep.txt", "kept");
  }
  // None of the three paths holds a space, so they need no quotes. After the script's own path
  // come argument 0, the file to wait for, and argument 1, the folder to clear.
  std::string line() { return "cscript //nologo " + script_ + " " + waited_ + " " + folder_; }
};

TEST_F(SetupCleanupScript, DeletesLibrariesAndSubfoldersAndKeepsOtherFiles) {
  const struct {
    // With keep.txt present the script's check finds Files.Count = 1 and leaves the folder alone.
    // Without it both counts are 0 and the folder goes too.
    bool keep;
    bool folderStays;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    // Has to run in every round, because the script deletes itself along with the files.
    prepare(c.keep);
    const auto r = runProgram(line());
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(fs::exists(host(folder_)), c.folderStays);
    if (c.folderStays) {
      EXPECT_EQ(tree(folder_), std::set<std::string>{"keep.txt"});
    }
    EXPECT_FALSE(fs::exists(host(script_)));
    const auto runs = sim::StandInJournal::runs(m_->stateDir(), "cscript");
    ASSERT_FALSE(runs.empty());
    // The script file is gone by now, so its text comes from the journal. The journal grows with
    // each round, so the last entry is the one of this round.
    EXPECT_EQ(runs.back().script, kCleanupScript);
    const auto& deleted = runs.back().deleted;
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), "C:\\App\\Uninstall.exe"), deleted.end());
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), script_), deleted.end());
    // Takes away the keep.txt of the first round, which would otherwise keep the folder alive in
    // the second. Where the script has already removed the folder, this does nothing.
    fs::remove_all(host(folder_));
  }
}

TEST_F(SetupCleanupScript, WaitsForTheHeldFileAndGoesOnOnceReleased) {
  prepare(false);
  // The hold is in the name of the test's own process, which stays alive, so it lasts until
  // releaseFile.
  sim::holdFile(m_->stateDir(), ::getpid(), host(waited_));
  HANDLE script = start(line());
  ASSERT_NE(script, nullptr);
  // Longer than the script's one-second sleep, so the loop gets to try the deletion more than
  // once. Qt5Core.dll, checked below, shows that no line after the loop has run.
  EXPECT_EQ(WaitForSingleObject(script, 1500), WAIT_TIMEOUT);
  EXPECT_TRUE(fs::exists(host(waited_)));
  EXPECT_TRUE(fs::exists(host(folder_ + "\\Qt5Core.dll")));
  sim::releaseFile(m_->stateDir(), ::getpid(), host(waited_));
  EXPECT_EQ(WaitForSingleObject(script, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(exitCode(script), 0u);
  CloseHandle(script);
  EXPECT_FALSE(fs::exists(host(folder_)));
  EXPECT_FALSE(fs::exists(host(script_)));
}

TEST_F(SetupCleanupScript, VanishedFolderStopsTheScriptAtItsFourthLine) {
  write(script_, kCleanupScript);
  const auto r = runProgram(line());
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_NE(r.output.find("(4, 1) Microsoft VBScript runtime error: Path not found"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(host(script_)));
}

TEST_F(SetupCleanupScript, AnyOtherStatementIsRefusedBeforeAnythingIsDeleted) {
  prepare(true);
  write(script_, std::string(kCleanupScript) + "fso.CopyFile file, folderpath\r\n");
  const auto r = runProgram(line());
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_NE(r.output.find("(20, 1) Microsoft VBScript compilation error"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(host(waited_)));
  EXPECT_TRUE(fs::exists(host(folder_ + "\\Qt5Core.dll")));
  EXPECT_TRUE(fs::exists(host(script_)));
}

TEST_F(SetupCleanupScript, DeletesNothingOutsideTheLetterFolders) {
  testsupport::TempDir outside;
  std::ofstream(outside.path() / "a.dll") << "x";
  // This script has no "on error resume next", so the refused deletion ends it with code 1. In the
  // full clean-up script the same error would be passed over.
  write(script_, "Set fso = WScript.CreateObject(\"Scripting.FileSystemObject\")\r\nfso.DeleteFile(\"" +
                     (outside.path() / "a.dll").string() + "\")\r\n");
  const auto r = runProgram("cscript //nologo " + script_);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(outside.path() / "a.dll"));
}

// ---- powershell ---------------------------------------------------------------------------------

std::vector<std::string> lines(const std::string& text) {
  // Splits at each CR LF and keeps what follows the last one, even when empty: "a\r\nb\r\n" gives
  // "a", "b" and "". Empty text gives one empty string.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find("\r\n", start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

TEST_F(SetupTools, SystemInfoListsTheVersionOnItsFourthLine) {
  const struct {
    uint32_t build;
    // -1 leaves the listing long enough to have its fourth line, and 3 ends it after the third.
    int lines;
    const char* fourth;
  } cases[] = {
      {19043, -1, "OS Version:                10.0.19043 N/A Build 19043"},
      {19045, -1, "OS Version:                10.0.19045 N/A Build 19045"},
      {22621, -1, "OS Version:                10.0.22621 N/A Build 22621"},
      {19045, 3, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    sim::modifyDesktop(m_->stateDir(), [&](sim::Desktop& d) {
      d.windowsBuild = c.build;
      d.systeminfoLines = c.lines;
    });
    const auto r = runProgram("powershell.exe -C systeminfo");
    EXPECT_EQ(r.exitCode, 0u);
    const auto l = lines(r.output);
    ASSERT_GE(l.size(), 3u);
    // The listing opens with an empty line, so the host name has index 1 and the version line, the
    // fourth, index 3.
    EXPECT_EQ(l[0], "");
    if (c.fourth) {
      ASSERT_GE(l.size(), 4u);
      EXPECT_EQ(l[3], c.fourth);
      EXPECT_EQ(l[1].rfind("Host Name:", 0), 0u);
    } else {
      EXPECT_EQ(l.size(), 4u);  // three lines and the empty rest after the last line end
      EXPECT_EQ(l[3], "");
    }
  }
  // Added after the loop so that it meets only the run below, which must end with the given code 5
  // and print nothing.
  sim::addStandInFault(m_->stateDir(), {"powershell", sim::StandInFault::Kind::ExitCode, 5, 0, 1});
  const auto failed = runProgram("powershell.exe -C systeminfo");
  EXPECT_EQ(failed.exitCode, 5u);
  EXPECT_EQ(failed.output, "");
}

// The setup's taskbar command as one argument, quoted as a Windows program's argument list is.
std::string quoted(const std::string& arg) {
  // Wraps the text in quotes and puts a backslash before each inner quote: a"b becomes "a\"b".
  // Backslashes in the text get no treatment of their own, so it must not have one before a quote
  // or at its end. kUnpin has none.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Two filters follow each other: the item by its name, then the verb by its English text once "&"
// is taken out. If either finds nothing, DoIt is not called and the pin stays.
const char kUnpin[] =
    "((New-Object -Com Shell.Application).NameSpace('shell:::{4234d49b-0245-4df3-b780-3893943456e1}').Items() | "
    "?{$_.Name -eq \"Velmora SSD Quillstone 2.0\"}).Verbs() | ?{$_.Name.replace('&','') -match 'Unpin from "
    "taskbar'} | %{$_.DoIt();}";

TEST_F(SetupTools, TaskbarCommandRemovesThePinUnlessTheVerbIsNamedOtherwise) {
  const struct {
    // "Unpin from tas&kbar" matches once its "&" is gone. The German verb does not match, so both
    // pins stay, yet the command still ends with 0.
    const char* verb;
    std::vector<std::string> after;
  } cases[] = {
      {"Unpin from tas&kbar", {"Notes"}},
      {"Von Taskleiste l\xC3\xB6sen", {"Velmora SSD Quillstone 2.0", "Notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    // Sets both pins anew in every round, because the first round removes one of them.
    sim::modifyDesktop(m_->stateDir(), [&](sim::Desktop& d) {
      d.pinned = {"Velmora SSD Quillstone 2.0", "Notes"};
      d.unpinVerb = c.verb;
    });
    const auto r = runProgram("powershell.exe " + quoted(kUnpin));
    EXPECT_EQ(r.exitCode, 0u) << r.output;
    EXPECT_EQ(sim::readDesktop(m_->stateDir()).pinned, c.after);
    const auto runs = sim::StandInJournal::runs(m_->stateDir(), "powershell");
    ASSERT_FALSE(runs.empty());
    // The command must arrive as a single argument with its inner quotes intact, which also checks
    // quoted().
    EXPECT_EQ(runs.back().args, std::vector<std::string>{kUnpin});
  }
  const auto other = runProgram("powershell.exe \"Get-Process\"");
  EXPECT_EQ(other.exitCode, 1u);
}

// ---- tar ----------------------------------------------------------------------------------------

class SetupTar : public SetupTools {
 protected:
  // Must stay declared before archive_ and out_: members are initialised in this order, and both
  // take their path from it.
  testsupport::TempDir dir_;
  fs::path archive_ = dir_.path() / "data.zip";
  fs::path out_ = dir_.path() / "out";
  void SetUp() override {
    // tar's -C changes into a folder that must already exist. If the payload below cannot be
    // written, the failed ASSERT keeps the test body from running.
    fs::create_directory(out_);
    ASSERT_TRUE(testsupport::writePayload(archive_));
  }
  testsupport::ProgramResult extract() {
    return runProgram("tar -xzvf \"" + archive_.string() + "\" -C \"" + out_.string() + "\"");
  }
};

TEST_F(SetupTar, TakesZAndNamesEachEntry) {
  const auto r = extract();
  EXPECT_EQ(r.exitCode, 0u) << r.output;
  // The whole output is compared, so the entries must be named in archive order, one line each,
  // with nothing else printed.
  std::string expected;
  for (const auto& e : testsupport::payloadEntries()) expected += "x " + e.name + "\r\n";
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(testsupport::readFileText(out_ / "Qsten2.exe"), "MZ main program 2.0.131");
  EXPECT_TRUE(fs::exists(out_ / "platforms" / "qwindows.dll"));
}

TEST_F(SetupTar, PacedRunTakesItsTimePerEntry) {
  sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.tarPaceMs = 60; });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(extract().exitCode, 0u);
  const auto entries = testsupport::payloadEntries().size();
  // Only a lower bound is checked, so a slow computer cannot fail the test. Ten entries, for
  // example, would have to take at least 600 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(60 * entries));
}

TEST_F(SetupTar, FailingEntryLeavesItsPartAndEndsWithOne) {
  sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) {
    d.tarFailEntry = 2;  // Qt5Core.dll, 4096 bytes
    d.tarFailAfterBytes = 100;
  });
  const auto r = extract();
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_NE(r.output.find("Qt5Core.dll: Write failed"), std::string::npos) << r.output;
  // Entries before the failing one stay on disk, the failing one keeps its first 100 bytes, and
  // later ones are never created.
  EXPECT_TRUE(fs::exists(out_ / "Uninstall.exe"));
  EXPECT_EQ(fs::file_size(out_ / "Qt5Core.dll"), 100u);
  EXPECT_FALSE(fs::exists(out_ / "msvcp140.dll"));
}

}  // namespace
