// Internal: the security library as LoadLibraryA and GetProcAddress serve it.
#pragma once

#include "platform/win32.h"

namespace platform {

// The built-in module, or null with ERROR_MOD_NOT_FOUND when the machine's library does not load.
HMODULE loadSecurityModule();
bool isSecurityModule(HMODULE module);
// A function of the module, or null with ERROR_PROC_NOT_FOUND (also for one the machine lacks).
FARPROC securityProc(const char* name);

}  // namespace platform
