// The function-hooking kit's interface as the crash-handler library uses it: initialise, shut
// down, hook an export of a loaded module (named by module and export name), enable and disable a
// hook by target or all at once, and the status names. On Windows the kit's own header serves.
//
// The stand-in behind it (in the layer) hooks for real but without an instruction decoder: a
// function can be hooked only when it was compiled with a 16-byte run of no-op bytes at its
// entry (HOOKABLE_ENTRY below). Enabling writes an absolute jump to the detour over that run,
// disabling writes the no-ops back, and the trampoline is the entry plus 16, where the function's
// own code begins. Other threads are not suspended: hooks are made while no other thread runs the
// target.
#pragma once

#ifndef _WIN32
#include "platform/win32.h"
#endif

typedef enum MH_STATUS {
  MH_UNKNOWN = -1,
  MH_OK = 0,
  MH_ERROR_ALREADY_INITIALIZED,
  MH_ERROR_NOT_INITIALIZED,
  MH_ERROR_ALREADY_CREATED,
  MH_ERROR_NOT_CREATED,
  MH_ERROR_ENABLED,
  MH_ERROR_DISABLED,
  MH_ERROR_NOT_EXECUTABLE,
  MH_ERROR_UNSUPPORTED_FUNCTION,
  MH_ERROR_MEMORY_ALLOC,
  MH_ERROR_MEMORY_PROTECT,
  MH_ERROR_MODULE_NOT_FOUND,
  MH_ERROR_FUNCTION_NOT_FOUND
} MH_STATUS;

// Enable or disable every created hook at once.
#define MH_ALL_HOOKS NULL

#ifdef __cplusplus
extern "C" {
#endif

MH_STATUS MH_Initialize(void);
MH_STATUS MH_Uninitialize(void);
MH_STATUS MH_CreateHookApiEx(LPCWSTR pszModule, LPCSTR pszProcName, LPVOID pDetour, LPVOID* ppOriginal,
                             LPVOID* ppTarget);
MH_STATUS MH_EnableHook(LPVOID pTarget);
MH_STATUS MH_DisableHook(LPVOID pTarget);
const char* MH_StatusToString(MH_STATUS status);

#ifdef __cplusplus
}
#endif

#ifndef _WIN32
// A function that the stand-in kit can hook: 16 no-op bytes at its entry.
#define HOOKABLE_ENTRY __attribute__((patchable_function_entry(16, 0)))
// Test control: the next MH_Initialize fails with MH_ERROR_MEMORY_ALLOC.
void hookKitFailNextInitialize();
#endif
