// The file calls a test's sweep counts and fails (platform::FileCallFaults).
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "crt/HostPath.h"
#include "kernel32/Objects.h"
#include "platform/Platform.h"
#include "platform/win32.h"

namespace platform {

namespace {

// Counts the file calls that fall within a test's sweep and makes a chosen run of them fail with a
// chosen error. A FileCallFaults object installs the single Sweep behind g_sweep and removes it
// when destroyed; in between, CreateFileA and WriteFile ask fileCallFails and writeFails before
// they touch the file. Opened files are remembered by handle, because a later write carries no
// path to match, and closing the handle drops the entry. g_mutex guards the sweep, while g_active
// lets calls leave early without the lock when none is installed.
struct Sweep {
  std::string under;
  std::string exact;
  std::vector<std::string> names;  // empty: every name
  size_t failAt = 0;
  DWORD error = ERROR_ACCESS_DENIED;
  size_t times = 1;
  std::vector<FileCall> kinds;  // empty: every kind
  std::vector<CountedFileCall> calls;
  size_t failed = 0;
  std::map<HANDLE, std::string> files;  // opened while the sweep lives, for their writes
};

std::mutex g_mutex;
std::atomic<bool> g_active{false};
Sweep* g_sweep = nullptr;

// A null, empty or unresolvable name gives an empty string, which lies() rejects.
std::string hostText(const char* name) {
  if (!name || !*name) return {};
  DWORD error = 0;
  const auto host = hostFileOf(name, error);
  return host ? host->lexically_normal().string() : std::string();
}

bool lies(const std::string& path, const Sweep& s) {
  if (path.empty()) return false;
  if (!s.names.empty() && std::find(s.names.begin(), s.names.end(), std::filesystem::path(path).filename().string()) ==
                              s.names.end())
    return false;
  // An exact path, once set, replaces the folder test; the name filter above still applies.
  if (!s.exact.empty()) return path == s.exact;
  if (s.under.empty()) return true;
  // The slash check keeps siblings out: with under "/a/b", the paths "/a/b" and "/a/b/c" match but
  // "/a/bc" does not.
  return path == s.under || (path.size() > s.under.size() && path.compare(0, s.under.size(), s.under) == 0 &&
                             path[s.under.size()] == '/');
}

// Counts the call when it lies in the sweep; true when it is the one to fail.
bool count(Sweep& s, FileCall call, const std::string& path) {
  if (!s.kinds.empty() && std::find(s.kinds.begin(), s.kinds.end(), call) == s.kinds.end()) return false;
  s.calls.push_back({call, path});
  const size_t n = s.calls.size();
  // n starts at 1, so failAt 3 with times 2 fails calls 3 and 4 and lets call 5 through; failAt 0
  // only counts.
  if (s.failAt == 0 || n < s.failAt || n >= s.failAt + s.times) return false;
  ++s.failed;
  return true;
}

// lexically_normal keeps a trailing slash, so without this "/a/b/" would not equal "/a/b"; a lone
// "/" stays.
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const char* fileCallName(FileCall call) {
  switch (call) {
    case FileCall::Move:
      return "move";
    case FileCall::Delete:
      return "deletion";
    case FileCall::RemoveFolder:
      return "folder removal";
    case FileCall::SetAttributes:
      return "attribute change";
    case FileCall::CreateFolder:
      return "folder creation";
    case FileCall::Create:
      return "creation";
    case FileCall::OpenForReading:
      return "open for reading";
    case FileCall::Write:
      return "write";
  }
  return "";
}

FileCallFaults::FileCallFaults(const std::string& under, size_t failAt, unsigned long error, size_t times) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Throwing here leaves the living sweep alone, since no destructor runs for an object whose
  // constructor threw.
  if (g_sweep) throw std::logic_error("FileCallFaults: another sweep lives");
  g_sweep = new Sweep;
  g_sweep->under = under.empty() ? std::string() : trimmed(std::filesystem::path(under).lexically_normal().string());
  g_sweep->failAt = failAt;
  g_sweep->error = static_cast<DWORD>(error);
  g_sweep->times = times;
  g_active = true;
}

FileCallFaults::~FileCallFaults() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_active = false;
  delete g_sweep;
  g_sweep = nullptr;
}

// Replaces any earlier set; calls of other kinds are neither recorded nor numbered.
void FileCallFaults::countOnly(std::vector<FileCall> kinds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sweep->kinds = std::move(kinds);
}

void FileCallFaults::exactly(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sweep->exact = trimmed(std::filesystem::path(path).lexically_normal().string());
}

void FileCallFaults::named(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sweep->names.push_back(name);
}

std::vector<CountedFileCall> FileCallFaults::calls() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sweep->calls;
}

size_t FileCallFaults::failed() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sweep->failed;
}

bool fileCallFails(FileCall call, const char* name, const char* other) {
  if (!g_active) return false;
  const std::string path = trimmed(hostText(name));
  const std::string second = trimmed(hostText(other));
  std::lock_guard<std::mutex> lock(g_mutex);
  // g_active was read without the lock, so the sweep may have been destroyed since.
  if (!g_sweep || !(lies(path, *g_sweep) || lies(second, *g_sweep))) return false;
  // The first path is the one recorded, even when only the second lies in the sweep.
  if (!count(*g_sweep, call, path)) return false;
  SetLastError(g_sweep->error);
  return true;
}

void rememberSweptFile(HANDLE h, const char* name) {
  if (!g_active || h == INVALID_HANDLE_VALUE) return;
  const std::string path = trimmed(hostText(name));
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sweep && lies(path, *g_sweep)) g_sweep->files[h] = path;
}

// CloseHandle calls this before closing, so a later open given the same handle value cannot
// inherit the old path.
void forgetSweptFile(HANDLE h) {
  if (!g_active) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sweep) g_sweep->files.erase(h);
}

bool writeFails(HANDLE h) {
  if (!g_active) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_sweep) return false;
  const auto it = g_sweep->files.find(h);
  // A handle opened before the sweep began has no entry, so its writes are not counted.
  if (it == g_sweep->files.end() || !count(*g_sweep, FileCall::Write, it->second)) return false;
  SetLastError(g_sweep->error);
  return true;
}

}  // namespace platform
