// The wide file, folder and module calls: each takes its text to the narrow form, which resolves
// drive-letter paths and keeps the machine's rules (held files, read-only files, the image).
#include <cwchar>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "crt/HostPath.h"
#include "kernel32/Objects.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/HeldFiles.h"
#include "sim/Machine.h"
#include "sim/VolumeMirror.h"

namespace {

std::string narrowed(LPCWSTR text) {
  return text ? platform::narrow(text) : std::string();
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

void toWide(const WIN32_FIND_DATAA& a, WIN32_FIND_DATAW& w) {
  w = WIN32_FIND_DATAW{};
  w.dwFileAttributes = a.dwFileAttributes;
  w.ftCreationTime = a.ftCreationTime;
  w.ftLastAccessTime = a.ftLastAccessTime;
  w.ftLastWriteTime = a.ftLastWriteTime;
  w.nFileSizeHigh = a.nFileSizeHigh;
  w.nFileSizeLow = a.nFileSizeLow;
  const std::wstring name = platform::widen(a.cFileName);
  std::wcsncpy(w.cFileName, name.c_str(), MAX_PATH - 1);
}

void pushChange(const std::string& name) {
  const platform::WindowsPath wp = platform::parseWindowsPath(name);
  if (wp.kind != platform::WindowsPath::Kind::DriveLetterPath) return;
  auto m = platform::machine();
  std::string error;
  if (m && !sim::pushLetter(*m, wp.letter, &error))
    std::fprintf(stderr, "qsten2: %s did not reach the image of its volume: %s\n", name.c_str(), error.c_str());
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR name, WIN32_FIND_DATAW* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  WIN32_FIND_DATAA a;
  HANDLE h = FindFirstFileA(narrowed(name).c_str(), &a);
  if (h != INVALID_HANDLE_VALUE) toWide(a, *data);
  return h;
}

BOOL FindNextFileW(HANDLE handle, WIN32_FIND_DATAW* data) {
  if (!data) return fail(ERROR_INVALID_HANDLE);
  WIN32_FIND_DATAA a;
  if (!FindNextFileA(handle, &a)) return FALSE;
  toWide(a, *data);
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  return DeleteFileA(narrowed(name).c_str());
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  return RemoveDirectoryA(narrowed(name).c_str());
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES attributes) {
  return CreateDirectoryA(narrowed(name).c_str(), attributes);
}

DWORD GetFileAttributesW(LPCWSTR name) {
  return GetFileAttributesA(narrowed(name).c_str());
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  if (!name || !*name) return fail(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  const auto path = platform::hostFileOf(name, error);
  if (!path) return fail(error);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    std::error_code ec;
    return fail(std::filesystem::is_directory(path->parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  if (platform::fileCallFails(platform::FileCall::SetAttributes, name)) return FALSE;
  // A folder's mark takes nothing away on Windows: it is recorded apart from the host's permissions.
  if (S_ISDIR(st.st_mode)) {
    if (!platform::markFolderReadOnly(*path, (attributes & FILE_ATTRIBUTE_READONLY) != 0))
      return fail(ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // A file's read-only attribute is the owner's write permission of the host file.
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  if (::chmod(path->c_str(), mode) != 0) return fail(ERROR_ACCESS_DENIED);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  return SetFileAttributesA(narrowed(name).c_str(), attributes);
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const std::string source = narrowed(from);
  const std::string target = narrowed(to);
  if (source.empty() || target.empty()) return fail(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  const auto src = platform::hostFileOf(source, error);
  if (!src) return fail(error);
  const auto dst = platform::hostFileOf(target, error);
  if (!dst) return fail(error);
  struct stat st {};
  if (::lstat(src->c_str(), &st) != 0) {
    std::error_code ec;
    return fail(std::filesystem::is_directory(src->parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
  }
  auto m = platform::machine();
  if (m && (sim::isHeld(m->stateDir(), *src) || sim::holdsBelow(m->stateDir(), *src)))
    return fail(ERROR_SHARING_VIOLATION);
  if (!S_ISDIR(st.st_mode) && platform::deletionRefused(*src)) return fail(ERROR_SHARING_VIOLATION);
  struct stat target_st {};
  const bool exists = ::lstat(dst->c_str(), &target_st) == 0;
  if (exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING) || S_ISDIR(target_st.st_mode)) return fail(ERROR_ALREADY_EXISTS);
    if ((m && sim::isHeld(m->stateDir(), *dst)) || platform::deletionRefused(*dst)) return fail(ERROR_SHARING_VIOLATION);
    if (!(target_st.st_mode & S_IWUSR)) return fail(ERROR_ACCESS_DENIED);
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dst->parent_path(), ec)) return fail(ERROR_PATH_NOT_FOUND);
  const platform::WindowsPath a = platform::parseWindowsPath(source);
  const platform::WindowsPath b = platform::parseWindowsPath(target);
  const bool sameVolume = a.kind == b.kind && a.letter == b.letter;
  if (!sameVolume && !(flags & MOVEFILE_COPY_ALLOWED)) return fail(ERROR_NOT_SAME_DEVICE);
  if (platform::fileCallFails(platform::FileCall::Move, source.c_str(), target.c_str())) return FALSE;
  if (::rename(src->c_str(), dst->c_str()) != 0) {
    if (errno != EXDEV) return fail(ERROR_ACCESS_DENIED);
    std::filesystem::copy_file(*src, *dst, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || ::unlink(src->c_str()) != 0) return fail(ERROR_ACCESS_DENIED);
  }
  pushChange(source);
  if (!sameVolume) pushChange(target);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, PULARGE_INTEGER available, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
  const std::string d = narrowed(directory);
  return GetDiskFreeSpaceExA(directory ? d.c_str() : nullptr, available, total, totalFree);
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags) {
  if ((flags & ~DWORD{FILE_NAME_OPENED}) != VOLUME_NAME_DOS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto object = platform::HandleTable::instance().get(file);
  const int fd = object ? object->hostFd() : -1;
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::error_code ec;
  const std::filesystem::path host = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  // A file of a letter folder is named by its drive, as Windows names it; any other host file by
  // the host path that the layer takes.
  std::string text = host.string();
  if (auto m = platform::machine()) {
    const std::filesystem::path root = m->hostRoot();
    const std::filesystem::path inside = host.lexically_relative(root);
    const std::string first = inside.empty() ? std::string() : inside.begin()->string();
    if (first.size() == 1 && std::isupper(static_cast<unsigned char>(first[0]))) {
      std::string rest = inside.lexically_relative(first).string();
      if (rest == ".") rest.clear();
      std::replace(rest.begin(), rest.end(), '/', '\\');
      text = "\\\\?\\" + first + ":\\" + rest;
    }
  }
  const std::wstring wide = platform::widen(text);
  const auto need = static_cast<DWORD>(wide.size());
  if (!buffer || size <= need) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return need + 1;
  }
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return need;
}
