// The user's temporary folder as Windows gives it: TMP, else TEMP, else USERPROFILE, else the
// Windows folder, with a closing backslash.
#include <cstring>

#include "platform/Platform.h"
#include "platform/win32.h"

namespace {

std::string tempFolder() {
  for (const char* name : {"TMP", "TEMP", "USERPROFILE"}) {
    const auto v = platform::getEnv(name);
    if (v && !v->empty()) {
      std::string path = *v;
      if (path.back() != '\\' && path.back() != '/') path += '\\';
      return path;
    }
  }
  return "C:\\Windows\\";
}

}  // namespace

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  const std::string path = tempFolder();
  const auto need = static_cast<DWORD>(path.size());
  if (!buffer || size <= need) {
    SetLastError(ERROR_SUCCESS);
    return need + 1;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return need;
}
