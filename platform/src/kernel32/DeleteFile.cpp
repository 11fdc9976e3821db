// Deleting a file by path: a drive-letter path reaches the machine's letter folder, and the
// deletion reaches the letter's volume image at once, as a closed file does; other paths are the
// host's, as CreateFile resolves them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

BOOL DeleteFileA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  const auto path = platform::hostFileOf(name, error);
  if (!path) {
    SetLastError(error);
    return FALSE;
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    std::error_code ec;
    SetLastError(errno == ENOENT && std::filesystem::is_directory(path->parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                                           : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // A file that a running program of the machine holds open stays, as on Windows.
  if (auto m = platform::machine(); m && !S_ISDIR(st.st_mode) && sim::isHeld(m->stateDir(), *path)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode) && platform::deletionRefused(*path)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  // Windows refuses a folder, a directory link (RemoveDirectory removes that) and a read-only
  // file alike.
  const bool folderLink = S_ISLNK(st.st_mode) && platform::isDirectoryLink(*path);
  if (platform::fileCallFails(platform::FileCall::Delete, name)) return FALSE;
  if (S_ISDIR(st.st_mode) || folderLink || !(st.st_mode & S_IWUSR) || ::unlink(path->c_str()) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const platform::WindowsPath wp = platform::parseWindowsPath(name);
  if (wp.kind == platform::WindowsPath::Kind::DriveLetterPath)
    if (auto m = platform::machine()) {
      std::string why;
      if (!sim::pushLetter(*m, wp.letter, &why))
        std::fprintf(stderr, "qsten2: the deletion of %s did not reach the image of its volume: %s\n", name,
                     why.c_str());
    }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
