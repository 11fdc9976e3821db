// LoadLibrary and GetProcAddress for the system libraries the program looks up at run time, which
// the stand-in serves from its own functions, and for libraries in files of the machine (the
// stand-ins of outside libraries, host shared libraries under their Windows names).
#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>

#include "advapi32/SecurityModule.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Lanebridge.h"
#include "sim/Machine.h"

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buffer, DWORD size, LPDWORD required, DWORD flags);

namespace {

struct Export {
  const char* name;
  FARPROC function;
};

// A library served from the layer's own functions. `name` must be lower case and carry its
// extension, because it is compared with what baseName returns.
struct Module {
  const char* name;
  std::vector<Export> exports;
};

// Built on the first call and never moved, so the address of the static serves as the library's
// HMODULE and can be compared in every function below.
Module& setupApi() {
  static Module m{"setupapi.dll",
                  {{"SetupDiGetDevicePropertyW", reinterpret_cast<FARPROC>(&SetupDiGetDevicePropertyW)},
                   {"SetupDiGetClassDevsW", reinterpret_cast<FARPROC>(&SetupDiGetClassDevsW)},
                   {"SetupDiEnumDeviceInfo", reinterpret_cast<FARPROC>(&SetupDiEnumDeviceInfo)},
                   {"SetupDiGetDeviceInstanceIdA", reinterpret_cast<FARPROC>(&SetupDiGetDeviceInstanceIdA)},
                   {"SetupDiDestroyDeviceInfoList", reinterpret_cast<FARPROC>(&SetupDiDestroyDeviceInfoList)}}};
  return m;
}

// kernel32 as a module of the layer, for code that looks its functions up by name (the hooking
// kit finds the filter setter there).
Module& kernel32() {
  static Module m{"kernel32.dll",
                  {{"SetUnhandledExceptionFilter", reinterpret_cast<FARPROC>(&SetUnhandledExceptionFilter)},
                   {"UnhandledExceptionFilter", reinterpret_cast<FARPROC>(&UnhandledExceptionFilter)},
                   {"RaiseException", reinterpret_cast<FARPROC>(&RaiseException)},
                   {"GetModuleHandleW", reinterpret_cast<FARPROC>(&GetModuleHandleW)},
                   {"GetProcAddress", reinterpret_cast<FARPROC>(&GetProcAddress)},
                   {"LoadLibraryW", reinterpret_cast<FARPROC>(&LoadLibraryW)}}};
  return m;
}

// Reduces a library name to the form the comparisons use: "C:\Windows\System32\SETUPAPI" becomes
// "setupapi.dll". The folder is dropped, so a built-in library is matched under any path; a name
// that already has a dot gets no extension.
std::string baseName(std::string n) {
  const size_t slash = n.find_last_of("\\/");
  if (slash != std::string::npos) n = n.substr(slash + 1);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n.find('.') == std::string::npos) n += ".dll";
  return n;
}

// Libraries loaded from a file of the machine (the stand-ins of outside libraries, built for the
// host): they stay loaded, as a library the program never frees does.
std::mutex g_loadedMutex;
// Holds dlopen handles, which double as HMODULEs; guarded by g_loadedMutex. dlopen gives the same
// handle for a library opened twice, so a set keeps one entry.
std::set<void*> g_loaded;

// Lets a handle reach dlsym or dlinfo only if it was registered here, as neither can be given an
// arbitrary pointer.
bool isLoaded(HMODULE module) {
  std::lock_guard<std::mutex> lock(g_loadedMutex);
  return g_loaded.count(module) != 0;
}

// Opens a library by drive-letter path, found in the machine's folder for that letter, or by
// absolute host path. Bare names and other kinds of path give null, as does each failure;
// LoadLibraryA turns them all into ERROR_MOD_NOT_FOUND.
HMODULE loadFile(const std::string& name) {
  const platform::WindowsPath wp = platform::parseWindowsPath(name);
  std::filesystem::path file;
  if (wp.kind == platform::WindowsPath::Kind::DriveLetterPath) {
    auto m = platform::machine();
    if (!m) return nullptr;
    file = m->letterFolder(wp.letter) / wp.rest;
  } else if (wp.kind == platform::WindowsPath::Kind::HostPath && !wp.rest.empty() && wp.rest.front() == '/') {
    file = wp.rest;
  } else {
    return nullptr;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  // RTLD_NOW makes an unresolved function fail the load here and not at its first call; RTLD_LOCAL
  // keeps the library's symbols from resolving those of others.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  sim::attachStandInLibrary(library);
  // Locked only after dlopen, whose library constructors may run code that needs this mutex, which
  // is not recursive.
  std::lock_guard<std::mutex> lock(g_loadedMutex);
  g_loaded.insert(library);
  return library;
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
    // The inner block frees the lock before the link is read. Without a path set, the result is a
    // host path, or empty if the link can't be read.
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
  // The built-in libraries are tried before any file, so a file of the same name on the machine is
  // not loaded in their place.
  if (baseName(name) == setupApi().name) {
    SetLastError(ERROR_SUCCESS);
    return &setupApi();
  }
  if (baseName(name) == kernel32().name) {
    SetLastError(ERROR_SUCCESS);
    return &kernel32();
  }
  // The security library is a system library: only its bare name reaches it.
  if (std::strchr(name, '\\') == nullptr && std::strchr(name, '/') == nullptr && baseName(name) == "advapi32.dll")
    return platform::loadSecurityModule();
  if (HMODULE library = loadFile(name)) {
    SetLastError(ERROR_SUCCESS);
    return library;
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

// Tries the kinds of module in turn: security library, loaded file, kernel32, setupapi. A
// successful lookup in the two built-in tables leaves the last error alone.
FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module && name && platform::isSecurityModule(module)) return platform::securityProc(name);
  if (module && name && isLoaded(module)) {
    if (void* symbol = dlsym(module, name)) return reinterpret_cast<FARPROC>(symbol);
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module == &kernel32() && name) {
    for (const Export& e : kernel32().exports)
      if (std::strcmp(e.name, name) == 0) return e.function;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (module != &setupApi() || !name) {
    // Also reached with a null name or the program's own handle, which has no exports here; only a
    // null module counts as an invalid handle.
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A machine can model a system whose library predates the device-property call.
  auto m = platform::machine();
  const bool withoutProperty = m && m->wmi().setupApiWithoutDeviceProperty;
  for (const Export& e : setupApi().exports) {
    if (std::strcmp(e.name, name) != 0) continue;
    // Leaves the loop for the shared failure below, so the library loads but this one function
    // appears to be absent.
    if (withoutProperty && std::strcmp(name, "SetupDiGetDevicePropertyW") == 0) break;
    return e.function;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

// Only tells whether the handle is known. Nothing is unloaded or unregistered, so the handle works
// afterwards too.
BOOL FreeLibrary(HMODULE module) {
  return module == &setupApi() || module == &kernel32() || platform::isSecurityModule(module) || isLoaded(module)
             ? TRUE
             : FALSE;
}

namespace {

// The host file of a loaded library whose file name is `wanted` (lower case), or empty.
std::string loadedLibraryNamed(const std::string& wanted) {
  // Carries the name in and the result out through the callback's void pointer, since a lambda
  // passed as a C function pointer can't capture.
  struct Search {
    std::string wanted;
    std::string found;
  } search{wanted, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        // The main program is listed with an empty name and is skipped; returning 0 goes on to the
        // next library, 1 ends the walk.
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        if (baseName(info->dlpi_name) != s->wanted) return 0;
        s->found = info->dlpi_name;
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR name) {
  // The address of g_programPath stands for the program itself. It stays the same when
  // setProgramPath changes the text, and GetModuleFileNameA recognises it.
  if (!name) return reinterpret_cast<HMODULE>(&g_programPath);
  if (baseName(name) == setupApi().name) return &setupApi();
  if (baseName(name) == kernel32().name) {
    SetLastError(ERROR_SUCCESS);
    return &kernel32();
  }
  const std::string file = loadedLibraryNamed(baseName(name));
  if (file.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // A handle of a library that stays loaded: the reference taken here is given back at once.
  void* library = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  // RTLD_NOLOAD only finds a library that is already in the process, so asking for a handle never
  // loads one.
  if (!library) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(library);
  {
    std::lock_guard<std::mutex> lock(g_loadedMutex);
    // Registered so that GetProcAddress, GetModuleFileNameA and FreeLibrary accept the handle,
    // though LoadLibraryA did not open it.
    g_loaded.insert(library);
  }
  SetLastError(ERROR_SUCCESS);
  return library;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return GetModuleHandleA(nullptr);
  return GetModuleHandleA(platform::narrow(name).c_str());
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR name, DWORD size) {
  std::string path;
  link_map* map = nullptr;
  if (!module || module == reinterpret_cast<HMODULE>(&g_programPath))
    path = platform::programPath();
  else if (module == &setupApi())
    path = "C:\\Windows\\System32\\setupapi.dll";
  else if (module == &kernel32())
    path = "C:\\Windows\\System32\\KERNEL32.DLL";
  else if (isLoaded(module) && dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
    path = map->l_name;
  else {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (!name || size == 0) {
    SetLastError(name ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Strictly less, to leave room for the terminator. The setupapi path has 32 characters: a `size`
  // of 33 takes it whole and returns 32, while a `size` of 32 gets 31 characters and also returns
  // 32, so the last error tells the two apart.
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

DWORD GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size) {
  if (!name || size == 0) {
    SetLastError(name ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return 0;
  }
  char path[4096];
  const DWORD n = GetModuleFileNameA(module, path, sizeof path);
  if (n == 0) return 0;
  // The fit is judged after widening, because `size` counts wide characters and the narrow path
  // may have a different number of bytes.
  const std::wstring wide = platform::widen(path);
  if (wide.size() < size) {
    std::wmemcpy(name, wide.c_str(), wide.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
  }
  std::wmemcpy(name, wide.data(), size - 1);
  name[size - 1] = L'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
