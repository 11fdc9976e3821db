#include "platform/Platform.h"
#include "platform/EnvironmentControl.h"

#include <sys/syscall.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/Utf.h"

extern char** environ;

namespace platform {

namespace {
// The variables the layer adds to the process's environment without writing it: the current
// machine's folders (APPDATA, TEMP ...) and what SetEnvironmentVariable set (no value: removed).
// Names keep their case and compare without it, as on Windows.
struct CaselessLess {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
std::mutex g_envMutex;
std::map<std::string, std::string, CaselessLess> g_machineEnv;
std::map<std::string, std::optional<std::string>, CaselessLess> g_setEnv;

std::optional<std::string> processEnv(const std::string& name) {
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || static_cast<size_t>(eq - *e) != name.size()) continue;
    if (strncasecmp(*e, name.c_str(), name.size()) == 0) return std::string(eq + 1);
  }
  return std::nullopt;
}
}  // namespace

// Programs started by name (QProcess looks them up in PATH) reach only the stand-in programs,
// never a host tool of the same name; the host's PATH stays in QSTEN2_HOST_PATH for the
// simulator's own use of host tools. Host code (the C++ library, Qt) looks at TMPDIR for its
// temporary files, which keeps naming the host's temporary folder when TEMP and TMP become the
// machine's. Done once, when the layer loads, before any program code or thread runs: the process
// environment is never written after that, as setenv may move the table that another thread's
// getenv or a child's start is reading.
void pointPathAtStandIns() {
  if (!processEnv("QSTEN2_HOST_PATH")) ::setenv("QSTEN2_HOST_PATH", processEnv("PATH").value_or("").c_str(), 1);
  ::setenv("PATH", sim::standInFolder().c_str(), 1);
  if (!std::getenv("TMPDIR")) {
    std::error_code ec;
    const auto hostTemp = std::filesystem::temp_directory_path(ec);
    ::setenv("TMPDIR", ec ? "/tmp" : hostTemp.c_str(), 1);
  }
}

namespace {
const bool g_pathPointed = (pointPathAtStandIns(), true);

// The host folder that holds the current machine's drive-letter folders, in a fixed buffer: a
// child process between fork and exec (QProcess changing into its working directory) reads it
// and must not allocate.
char g_letterRoot[4096];

void setLetterRoot(const std::filesystem::path& root) {
  const std::string text = root.string();
  if (text.size() >= sizeof g_letterRoot) return;
  std::memcpy(g_letterRoot, text.c_str(), text.size() + 1);
}
}  // namespace

std::shared_ptr<sim::Machine> machine() {
  // Never destroyed: a thread the program leaves running at exit (a timer's S.M.A.R.T. refresh)
  // may still open a device while the exit handlers run.
  static std::mutex& mutex = *new std::mutex;
  // Held weakly: a machine made after the last one ended may sit at its address, and must still
  // get its own letter root and environment.
  static std::weak_ptr<sim::Machine>& prepared = *new std::weak_ptr<sim::Machine>;
  auto m = sim::Machine::current();
  std::lock_guard<std::mutex> lock(mutex);
  if (m && prepared.lock() != m) {
    setLetterRoot(m->hostRoot());
    initEnvironment(*m);
    prepared = m;
  }
  return m;
}

void initEnvironment(const sim::Machine& m) {
  const auto c = m.letterFolder('C');
  const auto user = c / "Users" / "User";
  const std::pair<const char*, std::filesystem::path> defaults[] = {
      {"APPDATA", user / "AppData" / "Roaming"},
      {"LOCALAPPDATA", user / "AppData" / "Local"},
      {"TEMP", user / "AppData" / "Local" / "Temp"},
      {"TMP", user / "AppData" / "Local" / "Temp"},
      {"USERPROFILE", user},
      {"ProgramFiles", c / "Program Files"},
      {"ProgramFiles(x86)", c / "Program Files (x86)"},
      {"ProgramData", c / "ProgramData"},
      {"SystemRoot", c / "Windows"},
      {"windir", c / "Windows"},
      {"SystemDrive", "C:"},
  };
  std::map<std::string, std::string, CaselessLess> env;
  for (const auto& [name, value] : defaults) {
    // The temporary folder is named, not made: a folder more would change the system volume.
    if (value.is_absolute() && std::strcmp(name, "TEMP") != 0 && std::strcmp(name, "TMP") != 0) {
      std::error_code ec;
      std::filesystem::create_directories(value, ec);
    }
    env[name] = value.string();
  }
  std::lock_guard<std::mutex> lock(g_envMutex);
  g_machineEnv = std::move(env);
}

std::optional<std::string> getEnv(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(g_envMutex);
  if (const auto set = g_setEnv.find(name); set != g_setEnv.end()) return set->second;
  // What the user set stays; the machine's folders fill in the rest.
  if (auto own = processEnv(name)) return own;
  if (const auto def = g_machineEnv.find(name); def != g_machineEnv.end()) return def->second;
  return std::nullopt;
}

void forgetSetEnvironmentVariable(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_envMutex);
  g_setEnv.erase(name);
}

std::vector<std::string> childEnvironment(std::vector<std::string>& removed) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(g_envMutex);
  for (const auto& [name, value] : g_machineEnv)
    if (!g_setEnv.count(name) && !processEnv(name)) out.push_back(name + "=" + value);
  for (const auto& [name, value] : g_setEnv) {
    if (value)
      out.push_back(name + "=" + *value);
    else
      removed.push_back(name);
  }
  return out;
}

std::wstring fromUtf16(const char16_t* text, size_t maxChars) {
  const std::u32string points = sim::decodeUtf16(text, maxChars);
  return std::wstring(points.begin(), points.end());
}

void toUtf16(const std::wstring& text, char16_t* out, size_t maxChars) {
  size_t n = 0;
  for (wchar_t wc : text) {
    const auto c = static_cast<char32_t>(wc);
    if (c >= 0x10000) {
      if (n + 2 > maxChars) break;
      out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      if (n + 1 > maxChars) break;
      out[n++] = static_cast<char16_t>(c);
    }
  }
  if (n < maxChars) out[n] = 0;
}

std::wstring widen(const std::string& s) {
  const std::u32string points = sim::decodeUtf8(s);
  return std::wstring(points.begin(), points.end());
}

std::string narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t wc : w) sim::appendUtf8(out, static_cast<char32_t>(wc));
  return out;
}

namespace {
// What an ANSI caller sees of a value: each character the code page cannot hold is '?', as
// Windows converts it (the rest stays in the layer's own encoding).
std::string ansiView(const std::string& utf8) {
  std::string out;
  for (const char32_t c : sim::decodeUtf8(utf8)) {
    const wchar_t w = static_cast<wchar_t>(c);
    char b = 0;
    BOOL substituted = FALSE;
    if (c < 0x10000 && WideCharToMultiByte(CP_ACP, 0, &w, 1, &b, 1, nullptr, &substituted) == 1 && !substituted)
      sim::appendUtf8(out, c);
    else
      out += '?';
  }
  return out;
}
}  // namespace

char driveOfCurrentFolder() {
  if (auto m = machine()) {
    std::error_code ec;
    const std::filesystem::path inside = std::filesystem::current_path(ec).lexically_relative(m->hostRoot());
    const std::string first = ec || inside.empty() ? std::string() : inside.begin()->string();
    if (first.size() == 1 && first[0] >= 'A' && first[0] <= 'Z') return first[0];
  }
  return 0;
}

char currentDriveLetter() {
  // Windows' current drive is the one of the current folder. A current folder outside the
  // machine's letter folders (the host's own, where a test runs) stands for the system drive, so
  // that a root-relative path never names a folder of the host.
  if (const char letter = driveOfCurrentFolder()) return letter;
  const auto drive = getEnv("SystemDrive");
  if (drive && drive->size() == 2 && (*drive)[1] == ':' && std::isalpha(static_cast<unsigned char>((*drive)[0])))
    return static_cast<char>(std::toupper(static_cast<unsigned char>((*drive)[0])));
  return 'C';
}

std::string currentFolderOnDrive(char letter) {
  // Windows keeps a current folder for each drive; the machine keeps the one of the process, so a
  // drive other than the current folder's is at its root, never at a folder of the host.
  auto m = machine();
  if (!m) return {};
  std::error_code ec;
  const std::filesystem::path inside = std::filesystem::current_path(ec).lexically_relative(m->letterFolder(letter));
  if (ec || inside.empty() || *inside.begin() == ".." || inside == ".") return {};
  return inside.generic_string();
}

namespace {

std::string topFolderOf(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  if (!normal.is_absolute()) return {};
  auto it = normal.begin();
  return ++it == normal.end() ? std::string() : it->string();
}

}  // namespace

bool isHostsOwnTopFolder(const std::string& top) {
  if (top.empty()) return false;
  // The program's own file stays where it was started from.
  static const std::string program = [] {
    std::error_code ec;
    return topFolderOf(std::filesystem::read_symlink("/proc/self/exe", ec));
  }();
  if (top == program) return true;
  for (const char* name : {"TMPDIR", "HOME"})
    if (const char* value = std::getenv(name); value && top == topFolderOf(value)) return true;
  if (top == "tmp") return true;  // the temporary folder without TMPDIR
  std::error_code ec;
  if (top == topFolderOf(std::filesystem::current_path(ec))) return true;
  const auto m = machine();
  return m && top == topFolderOf(m->stateDir());
}

}  // namespace platform

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  platform::machine();  // the machine's defaults are part of the environment
  auto v = name ? platform::getEnv(name) : std::nullopt;
  if (v) v = platform::ansiView(*v);
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const DWORD need = static_cast<DWORD>(v->size());
  if (!buffer || size <= need) return need + 1;  // room needed, with the terminating zero
  std::memcpy(buffer, v->c_str(), need + 1);
  SetLastError(ERROR_SUCCESS);
  return need;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  platform::machine();
  const auto v = name ? platform::getEnv(platform::narrow(name)) : std::nullopt;
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::wstring w = platform::widen(*v);
  const DWORD need = static_cast<DWORD>(w.size());
  if (!buffer || size <= need) return need + 1;
  std::wmemcpy(buffer, w.c_str(), need + 1);
  SetLastError(ERROR_SUCCESS);
  return need;
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!name || !*name || std::strchr(name, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Kept by the layer (see g_setEnv): other threads may be reading the process environment.
  std::lock_guard<std::mutex> lock(platform::g_envMutex);
  auto& entry = platform::g_setEnv[name];
  entry = value ? std::optional<std::string>(value) : std::nullopt;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// A drive-letter folder given as a working directory ("E:\EFI\Microsoft\Boot", as QProcess and
// CreateProcess take it) is that letter's folder of the machine; every other path is the host's.
// The program keeps to QProcess::setWorkingDirectory, whose child changes folder through here.
namespace {
// Kept out of chdir's own frame: a child started by clone() may run chdir on a stack of one page
// (GoogleTest's death-test child does), which the host path's buffer would overrun.
__attribute__((noinline)) int chdirToLetterFolder(const char* path) {
  char host[sizeof platform::g_letterRoot + 4096];
  size_t n = 0;
  bool tooLong = false;
  auto add = [&](char c) {
    if (n + 1 < sizeof host)
      host[n++] = c;
    else
      tooLong = true;
  };
  for (const char* r = platform::g_letterRoot; *r; ++r) add(*r);
  add('/');
  add(static_cast<char>(path[0] & ~0x20));  // the letter folders are upper case
  // "." and ".." are folded as Windows folds them, ".." at the drive's root staying there: the
  // host would climb out of the drive's folder.
  const size_t root = n;
  for (const char* p = path + 2; *p;) {
    while (*p == '\\' || *p == '/') ++p;
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') ++end;
    const size_t length = static_cast<size_t>(end - p);
    if (length == 2 && p[0] == '.' && p[1] == '.') {
      while (n > root && host[n - 1] != '/') --n;
      if (n > root) --n;
    } else if (length > 0 && !(length == 1 && p[0] == '.')) {
      add('/');
      for (const char* c = p; c < end; ++c) add(*c);
    }
    p = end;
  }
  if (tooLong) {
    errno = ENAMETOOLONG;
    return -1;
  }
  host[n] = '\0';
  return static_cast<int>(::syscall(SYS_chdir, host));
}
}  // namespace

extern "C" int chdir(const char* path) noexcept {
  const bool letterPath = platform::g_letterRoot[0] &&
                          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                          path[1] == ':' && (path[2] == '\\' || path[2] == '/' || path[2] == '\0');
  if (!letterPath) return static_cast<int>(::syscall(SYS_chdir, path));
  return chdirToLetterFolder(path);
}
