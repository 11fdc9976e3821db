// The shell's known folders by CSIDL and the wide ShellExecute. The folders are those of the
// layer's folder variables (host folders in the letter folder C) and exist, as on Windows; a
// desktop setting of the machine makes the lookup fail.
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Desktop.h"
#include "sim/Machine.h"

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  auto m = platform::machine();
  if (m && sim::readDesktop(m->stateDir()).knownFoldersFail) return E_FAIL;
  std::string variable, below;
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_DESKTOPDIRECTORY:
      variable = "USERPROFILE";
      below = "Desktop";
      break;
    case CSIDL_COMMON_PROGRAMS:
      variable = "ProgramData";
      below = "Microsoft/Windows/Start Menu/Programs";
      break;
    default:
      return E_INVALIDARG;
  }
  const auto root = platform::getEnv(variable);
  if (!root || root->empty()) return E_FAIL;
  const std::filesystem::path folder = std::filesystem::path(*root) / below;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::wstring text = platform::widen(folder.string());
  if (text.size() >= MAX_PATH) return E_FAIL;
  std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return S_OK;
}

HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT show) {
  const auto text = [](LPCWSTR w) { return w ? platform::narrow(w) : std::string(); };
  const std::string o = text(operation), f = text(file), p = text(parameters), d = text(directory);
  return ShellExecuteA(hwnd, operation ? o.c_str() : nullptr, file ? f.c_str() : nullptr,
                       parameters ? p.c_str() : nullptr, directory ? d.c_str() : nullptr, show);
}
