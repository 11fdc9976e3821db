// The user's temporary folder as Windows gives it: TMP, then TEMP, where they name a folder of the
// machine; otherwise the user's temporary folder of the machine, which is what they name on
// Windows. The host's own tools take the host's TMPDIR, so a folder of a test machine that is gone
// never reaches them.
#include <cstring>
#include <cwchar>
#include <filesystem>

#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

std::string tempFolder() {
  auto m = platform::machine();
  std::string folder;
  const auto inMachine = [&](const std::string& v) {
    if (!m) return true;
    const std::string root = m->hostRoot().string();
    return v.compare(0, root.size(), root) == 0 ||
           platform::parseWindowsPath(v).kind == platform::WindowsPath::Kind::DriveLetterPath;
  };
  for (const char* variable : {"TMP", "TEMP"})
    if (auto v = platform::getEnv(variable); v && !v->empty() && inMachine(*v)) {
      folder = *v;
      break;
    }
  if (folder.empty() && m) folder = (m->letterFolder('C') / "Users" / "User" / "AppData" / "Local" / "Temp").string();
  if (folder.empty()) {
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, MAX_PATH);
    folder = windows;
  }
  // Windows keeps the folder in place; on the simulated machine it is made when first asked for.
  if (m && platform::parseWindowsPath(folder).kind != platform::WindowsPath::Kind::DriveLetterPath) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
  }
  // A drive-letter folder ends in "\", a host folder of the simulated machine in "/".
  const char separator = folder.find('\\') != std::string::npos || folder.find(':') == 1 ? '\\' : '/';
  if (folder.back() != '\\' && folder.back() != '/') folder += separator;
  return folder;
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

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  const std::wstring path = platform::widen(tempFolder());
  const auto need = static_cast<DWORD>(path.size());
  if (!buffer || size <= need) {
    SetLastError(ERROR_SUCCESS);
    return need + 1;
  }
  std::wmemcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return need;
}
