// GetVersionEx over the machine's "system" section.
#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

// Both character sets of GetVersionEx take the same path: the shared step checks the record's size
// word and copies the version numbers, then the caller adds the service pack text in its own
// character set and, for the longer record, the extended fields. The numbers come from the
// simulated machine, while the language id is fixed.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Fills the fields both character sets share; false (with the last error set) when the record's
// size word names neither of its two forms or the machine's version cannot be read.
template <typename Info, typename InfoEx>
bool fillCommon(Info* info, bool& extended, sim::SystemBoard& system) {
  if (!info) {
    fail(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD size = info->dwOSVersionInfoSize;
  // The caller's size word is the only sign of which form it allocated: 148 bytes for the short
  // ANSI record, 156 for the extended one.
  if (size != sizeof(Info) && size != sizeof(InfoEx)) {
    fail(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  extended = size == sizeof(InfoEx);
  auto m = platform::machine();
  if (!m) {
    fail(ERROR_NOT_SUPPORTED);
    return false;
  }
  system = m->system();
  if (!system.osVersionReadable) {
    fail(ERROR_NOT_SUPPORTED);
    return false;
  }
  // Written only after every check has passed, so a failed call leaves the record as it was.
  info->dwMajorVersion = system.osMajorVersion;
  info->dwMinorVersion = system.osMinorVersion;
  info->dwBuildNumber = system.osBuildNumber;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return true;
}

// Writes past the end of the short record, so callers must first see `extended` set.
template <typename InfoEx>
void fillExtended(InfoEx* ex, const sim::SystemBoard& system) {
  ex->wServicePackMajor = 0;
  ex->wServicePackMinor = 0;
  ex->wSuiteMask = 0;
  ex->wProductType = static_cast<BYTE>(system.osProductType);
  ex->wReserved = 0;
}

}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  bool extended = false;
  sim::SystemBoard system;
  if (!fillCommon<OSVERSIONINFOA, OSVERSIONINFOEXA>(info, extended, system)) return FALSE;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  // strncpy adds no zero when the text fills its limit; stopping one short keeps the cleared last
  // byte as the terminator.
  std::strncpy(info->szCSDVersion, system.osServicePack.c_str(), sizeof info->szCSDVersion - 1);
  if (extended) fillExtended(reinterpret_cast<OSVERSIONINFOEXA*>(info), system);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  bool extended = false;
  sim::SystemBoard system;
  if (!fillCommon<OSVERSIONINFOW, OSVERSIONINFOEXW>(info, extended, system)) return FALSE;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  platform::toUtf16(platform::widen(system.osServicePack), info->szCSDVersion, 127);
  if (extended) fillExtended(reinterpret_cast<OSVERSIONINFOEXW*>(info), system);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Needs no machine; the result is 0x0409, sublanguage 1 shifted left by 10 bits over primary
// language 9.
LANGID GetSystemDefaultLangID() {
  return MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}
