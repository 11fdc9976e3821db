// Run-time loading of libraries and the lookup of their functions.
#pragma once

#include "platform/win/basetypes.h"

#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L

using FARPROC = void (*)();

HMODULE LoadLibraryA(LPCSTR name);
HMODULE LoadLibraryW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);
// The full path of a loaded module's file; a null module is the running program. A path that
// does not fit is cut to nSize - 1 characters and ended, with nSize returned and
// ERROR_INSUFFICIENT_BUFFER; otherwise the length without the terminating zero.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// A library loaded in the process (also one that Qt loaded), found by its file name without regard
// to case (".dll" added to a name without extension); null for any other name. Null: the program.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
