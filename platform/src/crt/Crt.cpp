// The Windows CRT's folder and file calls by Windows path.
#include <sys/stat.h>

#include <cerrno>
#include <cwchar>

#include "HostPath.h"
#include "platform/Platform.h"
#include "platform/PathMapper.h"
#include "sim/Machine.h"

namespace platform {

std::optional<std::filesystem::path> hostFileOf(const std::string& name, DWORD& error) {
  const WindowsPath wp = parseWindowsPath(name);
  if (wp.kind == WindowsPath::Kind::HostPath) return std::filesystem::path(wp.rest);
  if (wp.kind == WindowsPath::Kind::DriveLetterPath) {
    auto m = machine();
    if (m) return m->letterFolder(wp.letter) / wp.rest;
    error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  error = ERROR_FILE_NOT_FOUND;
  return std::nullopt;
}

}  // namespace platform

int _mkdir(const char* dirname) {
  if (!dirname || !*dirname) {
    errno = ENOENT;
    return -1;
  }
  DWORD error = 0;
  const auto path = platform::hostFileOf(dirname, error);
  if (!path) {
    errno = ENOENT;
    return -1;
  }
  // One level only, as the CRT does: a missing parent fails with ENOENT, an existing entry with
  // EEXIST.
  return ::mkdir(path->c_str(), 0777) == 0 ? 0 : -1;
}

errno_t fopen_s(FILE** pFile, const char* filename, const char* mode) {
  if (!pFile) return EINVAL;
  *pFile = nullptr;
  if (!filename || !mode) return EINVAL;
  DWORD error = 0;
  const auto path = platform::hostFileOf(filename, error);
  if (!path) return ENOENT;
  *pFile = std::fopen(path->c_str(), mode);
  return *pFile ? 0 : errno;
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
