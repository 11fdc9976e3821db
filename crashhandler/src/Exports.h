// The library's whole interface: seven functions with plain C names.
#pragma once

#include <cstdint>

#include "platform/win32.h"

#if defined(_WIN32)
#define FAULTKEEP_EXPORT extern "C" __declspec(dllexport)
#else
#define FAULTKEEP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

FAULTKEEP_EXPORT uint32_t FKAInitialize(const char* serverUrl, const char* applicationAccessKey, const char* userId,
                                        const char* applicationName, const char* version, const char* iconPath,
                                        const char** supplementalPaths, int64_t supplementalPathCount,
                                        uint32_t dumpFlag, uint32_t errorMessages, uint32_t keepPreviousFilter);
FAULTKEEP_EXPORT void FKADeinitialize();
FAULTKEEP_EXPORT uint32_t FKAHookQFatal(const char* moduleName, const char* functionName);
FAULTKEEP_EXPORT void FKASetCrashUploaderLanguage(const char* languageCode);
FAULTKEEP_EXPORT uint32_t FKAUploadLocallyStoredCrashes();
FAULTKEEP_EXPORT uint32_t FKAGetLocallyStoredCrashesCount();
FAULTKEEP_EXPORT void FKACallCrashpadHandler(const char* platform, const char* stackTraceText,
                                             EXCEPTION_POINTERS* exceptionPointers);

// The clean-up worker's body, which the library's own start replaces in tests that must see the
// export wait for its worker. Null: the library's own.
using CleanupWorkerBody = DWORD(WINAPI*)(LPVOID cell);
void setCleanupWorkerBody(CleanupWorkerBody body);
