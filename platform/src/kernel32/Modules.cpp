// LoadLibrary and GetProcAddress for the system libraries the program looks up at run time.
// The stand-in serves them from its own functions.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <strings.h>

#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buffer, DWORD size, LPDWORD required, DWORD flags);

namespace {

struct Export {
  const char* name;
  FARPROC function;
};

struct Module {
  const char* name;
  std::vector<Export> exports;
};

Module& setupApi() {
  static Module m{"setupapi.dll",
                  {{"SetupDiGetDevicePropertyW", reinterpret_cast<FARPROC>(&SetupDiGetDevicePropertyW)},
                   {"SetupDiGetClassDevsW", reinterpret_cast<FARPROC>(&SetupDiGetClassDevsW)},
                   {"SetupDiEnumDeviceInfo", reinterpret_cast<FARPROC>(&SetupDiEnumDeviceInfo)},
                   {"SetupDiGetDeviceInstanceIdA", reinterpret_cast<FARPROC>(&SetupDiGetDeviceInstanceIdA)},
                   {"SetupDiDestroyDeviceInfoList", reinterpret_cast<FARPROC>(&SetupDiDestroyDeviceInfoList)}}};
  return m;
}

std::string baseName(std::string n) {
  const size_t slash = n.find_last_of("\\/");
  if (slash != std::string::npos) n = n.substr(slash + 1);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n.find('.') == std::string::npos) n += ".dll";
  return n;
}

std::mutex g_programPathMutex;
std::string g_programPath;  // empty: the host executable

}  // namespace

void platform::setProgramPath(const std::string& windowsPath) {
  std::lock_guard<std::mutex> lock(g_programPathMutex);
  g_programPath = windowsPath;
}

std::string platform::programPath() {
  {
    std::lock_guard<std::mutex> lock(g_programPathMutex);
    if (!g_programPath.empty()) return g_programPath;
  }
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

HMODULE LoadLibraryA(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (baseName(name) == setupApi().name) {
    SetLastError(ERROR_SUCCESS);
    return &setupApi();
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(platform::narrow(name).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module != &setupApi() || !name) {
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A machine can model a system whose library predates the device-property call.
  auto m = platform::machine();
  const bool withoutProperty = m && m->wmi().setupApiWithoutDeviceProperty;
  for (const Export& e : setupApi().exports) {
    if (std::strcmp(e.name, name) != 0) continue;
    if (withoutProperty && std::strcmp(name, "SetupDiGetDevicePropertyW") == 0) break;
    return e.function;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  return module == &setupApi() ? TRUE : FALSE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size) {
  std::string path;
  if (!module)
    path = platform::programPath();
  else if (module == &setupApi())
    path = "C:\\Windows\\System32\\setupapi.dll";
  else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!name || size == 0) {
    SetLastError(name ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (path.size() < size) {
    std::memcpy(name, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(name, path.data(), size - 1);
  name[size - 1] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
