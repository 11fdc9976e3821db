// Windows command-line programs run as hidden child processes: shell runs through "cmd.exe /c"
// judged by their exit code, and piped runs started directly inside a job object, whose merged
// standard output and error is handed to a callback in chunks as it arrives. The job lets a
// caller stop the child and everything it started, and lets the runner end descendants that
// outlive the child. Every call runs on the caller's thread and waits without a time limit.
#pragma once

#include <cstdint>
#include <map>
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

// Context of the optimize-output parser.
struct sOptimizeContext {
  std::string buffer;
  double fraction = 0.0;
  uint64_t passes = 0;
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
int32_t ExecCommandStream(const std::string& command, OutputCallback callback, void* context, HANDLE* job,
                          DWORD* exitCode = nullptr);
int32_t ExecCommand(const std::string& command, std::string* output);
int32_t ExecCommandCapture(const std::string& command, std::string* output);
int32_t ExecCommandWithJob(const std::string& command, HANDLE* job, volatile StorageApi::sProgress* progress);
int32_t ExecCopyItemCommand(const std::string& command, CopyItemErrorMap* errors, HANDLE* job);
// OK, or 8 when diskpart failed on every one of `tries` runs; 0 tries means one run whose
// verdict is returned.
int32_t ExecDiskPartScript(const std::string& script, uint32_t tries, std::string* output);
int32_t ExecCmdScript(const std::string& text);
int32_t ExecCommandToFile(const std::string& command, const std::string& file, std::string* output);

std::string MakeTempName();
// The flat file name MakeTempName makes of a runtime temporary name: every character but an
// ASCII letter or digit becomes 'a' + (its signed value rem 24).
std::string FlattenTempName(const std::string& runtimeName);

void AppendOutput(void* context, const char* data, uint32_t length);
void EchoOutput(void* context, const char* data, uint32_t length);
void OnCopyItemOutput(void* context, const char* data, uint32_t length);
uint64_t ParseCopyItemErrors(const std::string& text, CopyItemErrorMap* errors);
void PrintCopyItemErrors(const CopyItemErrorMap* errors);

std::string BstrToString(BSTR text);

}  // namespace ProcUtil
