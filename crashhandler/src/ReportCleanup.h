// Stack-trace files for crashes that the host caught itself, and the clean-up of the temporary
// archives of the reports the uploader completed.
#pragma once

#include <cstdint>

#include "platform/win32.h"

class CrashSession;

// Writes the text to a new file in the temporary folder, names the file and the platform text in
// the process's annotations and hands the exception to the filter in `savedFilter`, if any.
void writeStackTraceFile(CrashSession& crashSession, const char* platform, const char* stackTraceText,
                         EXCEPTION_POINTERS* exceptionPointers);
// 1 when every completed report was handled, 0 when a deletion failed (the run stops there).
uint32_t removeTempArchives(CrashSession& crashSession);
// The clean-up worker: `cell` is a heap cell holding the session pointer; freed here.
uint32_t cleanupThreadMain(void* cell);
