// The Windows CRT's folder and file calls by Windows path.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <cwchar>

#include "HostPath.h"
#include "platform/Platform.h"
#include "platform/PathMapper.h"
#include "sim/Machine.h"
#include "sim/VolumeMirror.h"

namespace platform {

std::optional<std::filesystem::path> hostFileOf(const std::string& name, DWORD& error) {
  const WindowsPath wp = parseWindowsPath(name);
  if (wp.kind == WindowsPath::Kind::HostPath) return std::filesystem::path(wp.rest);
  if (wp.kind == WindowsPath::Kind::DriveLetterPath) {
    auto m = machine();
    if (m) return sim::mirroredLetterFolder(*m, wp.letter) / wp.rest;
    error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  // The machine has no network: every server is out of reach, as one that does not answer.
  error = wp.kind == WindowsPath::Kind::NetworkName ? ERROR_BAD_NETPATH : ERROR_FILE_NOT_FOUND;
  return std::nullopt;
}

bool isDirectoryLink(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return false;
  if (std::filesystem::is_directory(path, ec)) return true;
  const std::string text = std::filesystem::read_symlink(path, ec).string();
  return !ec && !text.empty() && text.back() == '/';
}

}  // namespace platform

namespace {

// The Windows CRT reaches the file system through CreateFile and CreateDirectory, so a failed
// call leaves their error as the thread's last error too.
int failWith(int err) {
  DWORD code = ERROR_ACCESS_DENIED;
  if (err == ENOENT) code = ERROR_PATH_NOT_FOUND;
  if (err == EEXIST) code = ERROR_ALREADY_EXISTS;
  if (err == ENOTDIR) code = ERROR_PATH_NOT_FOUND;
  SetLastError(code);
  errno = err;
  return err;
}

// --- Short reads a test asked for (platform::ShortReadOnce) ---

struct ShortRead {
  size_t bytes = 0;
  bool fired = false;
};

std::mutex shortReadMutex;
std::map<std::string, ShortRead> shortReads;  // by shortReadKey

std::string shortReadKey(const std::filesystem::path& host) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(host, ec), ec);
  return ec ? host.string() : full.string();
}

// The stream handed out in place of the file's: reads stop at `end`, seeks reach the whole file.
struct CutStream {
  FILE* file;
  uint64_t end;
};

ssize_t cutRead(void* cookie, char* buffer, size_t size) {
  CutStream* s = static_cast<CutStream*>(cookie);
  const off_t at = ftello(s->file);
  if (at < 0) return -1;
  if (static_cast<uint64_t>(at) >= s->end) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, s->end - static_cast<uint64_t>(at)));
  const size_t got = std::fread(buffer, 1, n, s->file);
  return std::ferror(s->file) ? -1 : static_cast<ssize_t>(got);
}

int cutSeek(void* cookie, off64_t* offset, int whence) {
  CutStream* s = static_cast<CutStream*>(cookie);
  if (fseeko(s->file, *offset, whence) != 0) return -1;
  *offset = ftello(s->file);
  return *offset < 0 ? -1 : 0;
}

int cutClose(void* cookie) {
  CutStream* s = static_cast<CutStream*>(cookie);
  const int r = std::fclose(s->file);
  delete s;
  return r;
}

bool readOnly(const char* mode) {
  return mode[0] == 'r' && !std::strchr(mode, '+');
}

// `file`, or the cut stream that replaces it when a test asked for a short read of `host`.
FILE* maybeCut(FILE* file, const std::filesystem::path& host, const char* mode) {
  if (!readOnly(mode)) return file;
  std::lock_guard<std::mutex> lock(shortReadMutex);
  if (shortReads.empty()) return file;
  const auto it = shortReads.find(shortReadKey(host));
  if (it == shortReads.end() || it->second.fired) return file;
  it->second.fired = true;
  CutStream* s = new CutStream{file, it->second.bytes};
  FILE* cut = fopencookie(s, "r", cookie_io_functions_t{cutRead, nullptr, cutSeek, cutClose});
  if (cut) return cut;
  std::fclose(file);
  delete s;
  return nullptr;
}

}  // namespace

namespace platform {

ShortReadOnce::ShortReadOnce(const std::string& name, size_t bytes) {
  DWORD error = 0;
  const auto host = hostFileOf(name, error);
  if (!host) throw std::invalid_argument("ShortReadOnce: " + name + " names no file");
  key_ = shortReadKey(*host);
  std::lock_guard<std::mutex> lock(shortReadMutex);
  if (!shortReads.emplace(key_, ShortRead{bytes, false}).second)
    throw std::invalid_argument("ShortReadOnce: " + name + " is already cut short");
}

ShortReadOnce::~ShortReadOnce() {
  std::lock_guard<std::mutex> lock(shortReadMutex);
  shortReads.erase(key_);
}

bool ShortReadOnce::fired() const {
  std::lock_guard<std::mutex> lock(shortReadMutex);
  const auto it = shortReads.find(key_);
  return it != shortReads.end() && it->second.fired;
}

}  // namespace platform

int _mkdir(const char* dirname) {
  if (!dirname || !*dirname) {
    failWith(ENOENT);
    return -1;
  }
  DWORD error = 0;
  const auto path = platform::hostFileOf(dirname, error);
  if (!path) {
    failWith(ENOENT);
    SetLastError(error);  // what CreateDirectory reports for the name, as under the Windows CRT
    return -1;
  }
  // One level only, as the CRT does: a missing parent fails with ENOENT, an existing entry with
  // EEXIST.
  if (::mkdir(path->c_str(), 0777) == 0) return 0;
  failWith(errno);
  return -1;
}

errno_t fopen_s(FILE** pFile, const char* filename, const char* mode) {
  if (!pFile) return EINVAL;
  *pFile = nullptr;
  if (!filename || !mode) return EINVAL;
  DWORD error = 0;
  const auto path = platform::hostFileOf(filename, error);
  if (!path) {
    failWith(ENOENT);
    SetLastError(error);  // what CreateFile reports for the name, as under the Windows CRT
    return ENOENT;
  }
  // The CRT opens through CreateFile, which refuses a folder unless asked for backup semantics.
  std::error_code isFolder;
  if (std::filesystem::is_directory(*path, isFolder)) return failWith(EACCES);
  *pFile = std::fopen(path->c_str(), mode);
  if (*pFile) {
    *pFile = maybeCut(*pFile, *path, mode);
    return *pFile ? 0 : failWith(ENOMEM);
  }
  // A missing file in an existing folder is ERROR_FILE_NOT_FOUND, as CreateFile reports it.
  const int err = errno;
  std::error_code ec;
  failWith(err);
  if (err == ENOENT && std::filesystem::is_directory(path->has_parent_path() ? path->parent_path() : ".", ec))
    SetLastError(ERROR_FILE_NOT_FOUND);
  return err;
}

FILE* _wfopen(const wchar_t* filename, const wchar_t* mode) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = nullptr;
  const errno_t err = fopen_s(&f, platform::narrow(filename).c_str(), platform::narrow(mode).c_str());
  if (err) errno = err;
  return f;
}
