// Firmware variables. The simulated firmware stores no variables: a UEFI computer answers every
// name with ERROR_ENVVAR_NOT_FOUND once the caller may read variables, and with
// ERROR_PRIVILEGE_NOT_HELD before; a legacy BIOS has no variable services at all.
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

DWORD GetFirmwareEnvironmentVariableA(LPCSTR name, LPCSTR guid, PVOID buffer, DWORD size) {
  auto m = platform::machine();
  if (!m || !m->system().uefi) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return 0;
  }
  if (!m->system().firmwareVariablesReadable) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return 0;
  }
  if (!name || !guid || (size && !buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return 0;
}
