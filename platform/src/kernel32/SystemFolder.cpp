// The system folder, below the Windows folder. Both forms answer as Windows does: the length
// without the zero when the text fits, else the room needed with the zero.
#include <cstring>
#include <string>

#include "platform/Platform.h"
#include "platform/win32.h"

namespace {

std::string systemFolder() {
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, MAX_PATH);
  return std::string(windows) + "\\System32";
}

}  // namespace

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  const std::string folder = systemFolder();
  const auto length = static_cast<UINT>(folder.size());
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return length;
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  const std::wstring folder = platform::widen(systemFolder());
  const auto length = static_cast<UINT>(folder.size());
  if (!buffer || size <= length) return length + 1;
  std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(wchar_t));
  SetLastError(ERROR_SUCCESS);
  return length;
}
