// Windows command-line programs run as hidden child processes: shell runs through "cmd.exe /c"
// judged by their exit code, and piped runs started directly inside a job object, whose merged
// standard output and error is handed to a callback in chunks as it arrives. The job lets a
// caller stop the child and everything it started, and lets the runner end descendants that
// outlive the child. Every call runs on the caller's thread and waits without a time limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/StorageTypes.h"
#include "platform/win32.h"

namespace ProcUtil {

// One read from the pipe: 1 to 1024 bytes, not terminated, in the order they arrived.
using OutputCallback = void (*)(void* context, const char* data, uint32_t length);

struct sCopyItemError {
  std::string message;
  std::string id;
  std::string file;
};
using CopyItemErrorMap = std::map<std::string, std::vector<sCopyItemError>>;

// Context of EchoOutput: the progress pointer only switches the echo on.
struct sEchoContext {
  std::string buffer;
  volatile StorageApi::sProgress* progress = nullptr;
};

struct sCopyItemContext {
  std::string text;
  CopyItemErrorMap* errors = nullptr;
};

// A command line, with "cmd.exe /c " for shell runs, holds at most this many characters.
constexpr size_t kMaxCommandLine = 4095;

StorageApi::eRetCode ExecCommandOnly(const std::string& command);
// 0 once the child has been started and has ended, whatever its exit code (handed back through
// `exitCode` when given); -1 when it cannot be set up. With `job`, the job handle is stored
// there before any output is read, so another thread can end the run with TerminateJobObject.
struct sJobSlot;
// With `slot`, the job is also published there for the length of the run (see sJobSlot).
int32_t ExecCommandStream(const std::string& command, OutputCallback callback, void* context, HANDLE* job,
                          DWORD* exitCode = nullptr, sJobSlot* slot = nullptr);
int32_t ExecCommand(const std::string& command, std::string* output);
int32_t ExecCommandCapture(const std::string& command, std::string* output);
// The output is echoed when `progress` is given; `exitCode` and `slot` as for ExecCommandStream.
int32_t ExecCommandWithJob(const std::string& command, HANDLE* job, volatile StorageApi::sProgress* progress,
                           DWORD* exitCode = nullptr, sJobSlot* slot = nullptr);
int32_t ExecCopyItemCommand(const std::string& command, CopyItemErrorMap* errors, HANDLE* job);
// OK, or 8 when diskpart failed on every one of `tries` runs; 0 tries means one run whose
// verdict is returned.
int32_t ExecDiskPartScript(const std::string& script, uint32_t tries, std::string* output);
int32_t ExecCmdScript(const std::string& text);
int32_t ExecCommandToFile(const std::string& command, const std::string& file, std::string* output);

std::string MakeTempName();

// A folder of our own under the user's temporary folder, made exclusively and open to its owner
// only, so that nobody else can put a file where we run or read one. It goes, with everything
// in it, when the object goes; ok() is false when no folder could be made.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // Creates the file exclusively and writes the text and one line end in text mode.
  static bool write(const std::filesystem::path& file, const std::string& text);

 private:
  std::filesystem::path path_;
};
// The flat file name MakeTempName makes of a runtime temporary name: every character but an
// ASCII letter or digit becomes 'a' + (its signed value rem 24).
std::string FlattenTempName(const std::string& runtimeName);

void AppendOutput(void* context, const char* data, uint32_t length);
void EchoOutput(void* context, const char* data, uint32_t length);
void OnCopyItemOutput(void* context, const char* data, uint32_t length);
uint64_t ParseCopyItemErrors(const std::string& text, CopyItemErrorMap* errors);
void PrintCopyItemErrors(const CopyItemErrorMap* errors);

std::string BstrToString(BSTR text);

// ---- Task Scheduler ----------------------------------------------------------------------------
//
// The optimize task: one trigger "Trigger1" of the kind, today's date at hour:minute as its start,
// the action WINDIR\SYSTEM32\DEFRAG.EXE "/L /O /U " + volumes, author "Qsten2", group SYSTEM at the
// highest run level, registered with create-or-update. OK or FAIL. COM must be initialised.
StorageApi::eRetCode CreateDailyDefragTask(const std::string& name, const std::string& volumes, int16_t hour,
                                           int16_t minute);
StorageApi::eRetCode CreateWeeklyDefragTask(const std::string& name, const std::string& volumes, uint16_t daysOfWeek,
                                            int16_t hour, int16_t minute);
StorageApi::eRetCode CreateMonthlyDefragTask(const std::string& name, const std::string& volumes, uint32_t daysOfMonth,
                                             int16_t hour, int16_t minute);
// OK also when there was no such task.
StorageApi::eRetCode DeleteScheduledTask(const std::string& name);
// OK with *exists 0 (text untouched) for a task that is not registered; FAIL for other failures.
StorageApi::eRetCode GetScheduledTaskXml(const std::string& name, uint32_t* exists, std::string* xml);
StorageApi::eRetCode IsScheduledTaskPresent(const std::string& name, uint32_t* exists);

// ---- The defragmenter ------------------------------------------------------------------------

// Context of OnDefragOutput.
struct DefragOutputContext {
  std::string pending;  // output not yet searched for a whole pass marker
  double fraction = 0.0;
  uint64_t passes = 0;
  volatile StorageApi::sProgress* progress = nullptr;
};

// The job of a run, shared with a thread that may stop it: set from before the child's output
// is read until just before the runner closes the job, so the other thread never touches a
// closed handle.
struct sJobSlot {
  std::mutex mutex;
  HANDLE job = INVALID_HANDLE_VALUE;
  // Ends the child and its descendants when the run is going on; false otherwise.
  bool Terminate(UINT exitCode);
};

void OnDefragOutput(DefragOutputContext* context, const char* data, uint32_t length);
// ExecCommandStream with OnDefragOutput over a fresh context.
int32_t ExecDefragCommand(const std::string& command, volatile StorageApi::sProgress* progress, HANDLE* job,
                          DWORD* exitCode = nullptr, sJobSlot* slot = nullptr);

}  // namespace ProcUtil
