// File attributes by path: drive-letter paths reach the machine's letter folders, other paths
// the host, as CreateFile resolves them.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "crt/HostPath.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"

namespace {

const char kReadOnlyMark[] = "user.qsten2.readonly";

}  // namespace

namespace platform {

bool folderMarkedReadOnly(const std::filesystem::path& folder) {
  return ::getxattr(folder.c_str(), kReadOnlyMark, nullptr, 0) >= 0;
}

bool markFolderReadOnly(const std::filesystem::path& folder, bool on) {
  if (on) return ::setxattr(folder.c_str(), kReadOnlyMark, "1", 1, 0) == 0;
  return ::removexattr(folder.c_str(), kReadOnlyMark) == 0 || errno == ENODATA;
}

}  // namespace platform

namespace {

constexpr uint64_t kUnixEpochIn1601Ticks = 116444736000000000ull;  // 100 ns ticks from 1601 to 1970

FILETIME fileTime(const struct timespec& t) {
  const uint64_t ticks =
      kUnixEpochIn1601Ticks + static_cast<uint64_t>(t.tv_sec) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// A folder of a letter whose mode grants nobody anything stands for a folder whose access list
// shuts everybody out, the administrator too: nothing below it can be looked at. The mode is
// checked here because the machine's tools may run as the host's superuser, whom the host lets by.
bool shutOutBelowLetterFolder(const std::string& name, const std::filesystem::path& host) {
  const platform::WindowsPath wp = platform::parseWindowsPath(name);
  if (wp.kind != platform::WindowsPath::Kind::DriveLetterPath) return false;
  size_t depth = 0;  // folders between the letter's root and the entry
  for (size_t i = 0; i < wp.rest.size(); ++i)
    if (wp.rest[i] == '/' && i + 1 < wp.rest.size()) ++depth;
  const std::filesystem::path entry = host.has_filename() ? host : host.parent_path();
  std::filesystem::path folder = entry.parent_path();
  for (size_t i = 0; i < depth; ++i, folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0) return true;
  }
  return false;
}

bool attributesOf(LPCSTR name, WIN32_FILE_ATTRIBUTE_DATA& data) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  const auto path = platform::hostFileOf(name, error);
  if (!path) {
    SetLastError(error);
    return false;
  }
  struct stat st {};
  if (shutOutBelowLetterFolder(name, *path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A link is an entry of its own, as a reparse point is on Windows: its attributes are the
  // link's, with the folder bit when it leads to a folder (a directory link or junction).
  if (::lstat(path->c_str(), &st) != 0) {
    std::error_code ec;
    if (errno == EACCES)
      SetLastError(ERROR_ACCESS_DENIED);
    else
      SetLastError(errno == ENOENT && std::filesystem::is_directory(path->parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                                             : ERROR_PATH_NOT_FOUND);
    return false;
  }
  const bool link = S_ISLNK(st.st_mode);
  struct stat target {};
  const bool folder = link ? platform::isDirectoryLink(*path) : S_ISDIR(st.st_mode);
  data = WIN32_FILE_ATTRIBUTE_DATA{};
  data.dwFileAttributes = folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (link) data.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  // A file's mark is its write permission, which the layer checks itself; a folder's is recorded
  // apart from the host's permissions (a link's is neither).
  const bool marked = S_ISDIR(st.st_mode) ? platform::folderMarkedReadOnly(*path) : !link && !(st.st_mode & S_IWUSR);
  if (marked) data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  data.ftCreationTime = fileTime(st.st_ctim);
  data.ftLastAccessTime = fileTime(st.st_atim);
  data.ftLastWriteTime = fileTime(st.st_mtim);
  // A link to a file keeps the size of what it leads to: the machine's programs are links to the
  // stand-in binary and stand for real program files.
  if (link && !folder && ::stat(path->c_str(), &target) == 0) st.st_size = target.st_size;
  if (!folder) {
    const auto size = static_cast<uint64_t>(st.st_size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace

DWORD GetFileAttributesA(LPCSTR name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return attributesOf(name, data) ? data.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || !info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!attributesOf(name, data)) return FALSE;
  std::memcpy(info, &data, sizeof data);
  return TRUE;
}
