// The Windows CRT's folder and file calls by Windows path.
#include <sys/stat.h>

#include <cerrno>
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
  error = ERROR_FILE_NOT_FOUND;
  return std::nullopt;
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

}  // namespace

int _mkdir(const char* dirname) {
  if (!dirname || !*dirname) {
    failWith(ENOENT);
    return -1;
  }
  DWORD error = 0;
  const auto path = platform::hostFileOf(dirname, error);
  if (!path) {
    failWith(ENOENT);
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
  if (!path) return failWith(ENOENT);
  // The CRT opens through CreateFile, which refuses a folder unless asked for backup semantics.
  std::error_code isFolder;
  if (std::filesystem::is_directory(*path, isFolder)) return failWith(EACCES);
  *pFile = std::fopen(path->c_str(), mode);
  if (*pFile) return 0;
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
