// Windows programs that the program runs as child processes (cmd.exe, diskpart, sc, ...) are our
// own stand-in programs: one multi-call executable whose name table (sim/tools/StandInTable.cpp)
// lists every stand-in, and a folder with one link per name ("diskpart" and "diskpart.exe").
// That folder is the only way a Windows program name reaches a host program: a name without a
// stand-in fails to start, and a host tool of the same name is never found.
//
// Stand-ins act on the machine state folder named by QSTEN2_MACHINE, record every run in a
// journal there (tools.log), and obey faults a test puts in (toolfaults.json).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// The folder of stand-in links: QSTEN2_TOOL_DIR, else the one the build made.
std::filesystem::path standInFolder();

// "C:\Windows\System32\DISKPART.EXE", "diskpart.exe" and "diskpart" all give "diskpart".
std::string standInName(const std::string& windowsProgram);
// The link that runs the stand-in of a Windows program name or path; nullopt when there is none.
std::optional<std::filesystem::path> findStandIn(const std::string& windowsProgram);

// A Windows command line split into arguments as the C runtime of a Windows program splits it
// (quotes group, a backslash escapes a quote only before it, "" inside quotes is one quote).
std::vector<std::string> splitCommandLine(const std::string& commandLine);
// The program part of a command line: the first argument, or the quoted text at its start.
std::string programOf(const std::string& commandLine);

// ---- journal ----------------------------------------------------------------------------------

struct StandInRun {
  std::string tool;  // stand-in name
  std::vector<std::string> args;
  std::string commandLine;  // as the parent passed it
  std::string input;        // what the stand-in read from standard input
  std::string script;       // a script file the stand-in ran (diskpart /s), as it stood
  std::string cwd;
  int pid = 0;
  std::string program;               // the Windows program the parent named (application name or the line's first item)
  std::vector<std::string> deleted;  // what a script host deleted, in order
};

class StandInJournal {
 public:
  static std::filesystem::path path(const std::filesystem::path& stateDir) { return stateDir / "tools.log"; }
  static void record(const std::filesystem::path& stateDir, const StandInRun& run);
  // Adds standard input or a script's text to the run of that process.
  static void recordText(const std::filesystem::path& stateDir, int pid, const std::string& field,
                         const std::string& text);
  // Every run in order; runs of one tool only when `tool` is not empty.
  static std::vector<StandInRun> runs(const std::filesystem::path& stateDir, const std::string& tool = {});
  static void clear(const std::filesystem::path& stateDir);
};

// ---- faults -----------------------------------------------------------------------------------

struct StandInFault {
  enum class Kind {
    ExitCode,       // the stand-in does nothing and exits with `exitCode`
    Hang,           // the stand-in never ends on its own
    NoStart,        // process creation fails with `error`
    JobRefused,     // the process cannot be put into a job object (error ERROR_ACCESS_DENIED)
    Crash,          // the stand-in ends abnormally at once, killed by a signal
    Damage,         // the stand-in does its work and the harm its tool knows (bcdboot: the system
                    // store loses its boot manager)
    Ignore,         // the stand-in runs but does not do what it is asked (a running qsten2 ignores
                    // "quit"; its --quit run ends at once without sending it)
    FailAfterWork,  // the stand-in does its work and then exits with `exitCode`
    JobHeld,        // putting the process into a job object waits until the fault is cleared (at
                    // most a minute): the process runs outside any job meanwhile
  };
  std::string tool;
  Kind kind = Kind::ExitCode;
  int exitCode = 1;
  uint32_t error = 2;  // ERROR_FILE_NOT_FOUND
  int times = -1;      // how many runs it hits; -1 every run
  // Only runs whose arguments begin with these words, case ignored ("delete" for reg's deletes);
  // empty: every run of the tool.
  std::vector<std::string> args{};
  // Runs it applies to that pass by untouched before it hits (a sweep's k-th run of a tool whose
  // earlier runs had the same arguments).
  int skip = 0;
};

void addStandInFault(const std::filesystem::path& stateDir, const StandInFault& fault);
void clearStandInFaults(const std::filesystem::path& stateDir);
// Whether a fault of that tool and kind is set; none of its times is used up.
bool hasStandInFault(const std::filesystem::path& stateDir, const std::string& tool, StandInFault::Kind kind);
// The first fault of that tool and kind that applies to a run with arguments `args` (the command
// line's words after the program); one of its times is used up.
std::optional<StandInFault> takeStandInFault(const std::filesystem::path& stateDir, const std::string& tool,
                                             StandInFault::Kind kind, const std::vector<std::string>& args = {});

// A stand-in that hangs leaves a mark first: a limited wait for it in virtual time then passes on
// the machine's clock at once instead of in real time. The mark goes when the process is reaped.
void markStandInHung(const std::filesystem::path& stateDir, int pid);
bool standInHung(const std::filesystem::path& stateDir, int pid);
void clearStandInHung(const std::filesystem::path& stateDir, int pid);

// ---- exit codes -------------------------------------------------------------------------------

// A host process hands on 8 bits of its exit code; Windows tools end with 32-bit codes (sc with
// 1060). A stand-in whose code does not fit leaves it in the state folder and exits with 255;
// whoever reaps the process takes it from there.
constexpr int kWideExitCode = 255;
void leaveExitCode(const std::filesystem::path& stateDir, int pid, uint32_t code);
// The Windows exit code of a reaped stand-in from its host status byte.
uint32_t windowsExitCode(const std::filesystem::path& stateDir, int pid, int hostCode);

// ---- starting a stand-in ----------------------------------------------------------------------

struct StandInStart {
  std::filesystem::path program;   // a link of the stand-in folder
  std::string commandLine;         // the whole Windows command line
  std::filesystem::path stateDir;  // the machine the stand-in works on
  std::filesystem::path cwd;       // empty: the caller's
  std::string windowsProgram;      // the program as the parent named it (QSTEN2_PROGRAM)
  // Variables beyond the caller's environment ("NAME=value", replacing one of that name in any
  // case) and names the child does not get.
  std::vector<std::string> environment;
  std::vector<std::string> removedEnvironment;
  int stdinFd = -1;  // -1: the null device
  int stdoutFd = -1;
  int stderrFd = -1;
  // Further descriptors the child holds open under their own numbers (the handles it inherits).
  std::vector<int> inheritedFds;
  // A new process group, which a job object ends as a whole; the stand-in's own children stay in
  // it. False: the caller's group (cmd.exe starting its commands).
  bool newProcessGroup = true;
};

// Starts the stand-in with the environment a stand-in expects: PATH holding only the stand-in
// folder, the host's PATH kept in QSTEN2_HOST_PATH, QSTEN2_MACHINE and QSTEN2_CMDLINE. 0 and the
// process id, or an errno value.
int startStandIn(const StandInStart& start, pid_t& pid);

}  // namespace sim
