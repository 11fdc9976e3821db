// Folders by path and the listing of a folder: drive-letter paths reach the machine's letter
// folders (and a change reaches the letter's volume image at once, as a closed file does), other
// paths the host, as CreateFile resolves them.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Objects.h"
#include "crt/HostPath.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/VolumeMirror.h"

namespace {

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The host path of a file or folder name, or nullopt with the last error set.
std::optional<std::filesystem::path> hostPathOf(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  DWORD error = ERROR_SUCCESS;
  auto path = platform::hostFileOf(name, error);
  if (!path) SetLastError(error);
  return path;
}

// A missing entry in an existing folder is "file not found", a missing folder on the way "path
// not found", as Windows tells them apart.
DWORD missingError(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

// A change under a drive letter goes into the letter's volume image.
void pushChange(LPCSTR name) {
  const platform::WindowsPath wp = platform::parseWindowsPath(name);
  if (wp.kind != platform::WindowsPath::Kind::DriveLetterPath) return;
  auto m = platform::machine();
  if (!m) return;
  std::string error;
  if (!sim::pushLetter(*m, wp.letter, &error))
    std::fprintf(stderr, "qsten2: %s did not reach the image of its volume: %s\n", name, error.c_str());
}

// "*" any run of characters, "?" one character, case-insensitive, as FindFirstFile matches.
bool matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return matches(pattern + 1, name) || (*name && matches(pattern, name + 1));
  if (*name == '\0') return false;
  if (*pattern != '?' &&
      std::tolower(static_cast<unsigned char>(*pattern)) != std::tolower(static_cast<unsigned char>(*name)))
    return false;
  return matches(pattern + 1, name + 1);
}

class FindObject : public platform::KernelObject {
 public:
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

// The entry `name` of the folder, with its attributes as GetFileAttributesEx reads them.
bool entryOf(const std::string& folderName, const std::string& name, WIN32_FIND_DATAA& data) {
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (name.size() >= MAX_PATH || !GetFileAttributesExA((folderName + name).c_str(), GetFileExInfoStandard, &attributes))
    return false;
  data = WIN32_FIND_DATAA{};
  data.dwFileAttributes = attributes.dwFileAttributes;
  data.ftCreationTime = attributes.ftCreationTime;
  data.ftLastAccessTime = attributes.ftLastAccessTime;
  data.ftLastWriteTime = attributes.ftLastWriteTime;
  data.nFileSizeHigh = attributes.nFileSizeHigh;
  data.nFileSizeLow = attributes.nFileSizeLow;
  std::memcpy(data.cFileName, name.c_str(), name.size() + 1);
  return true;
}

bool isDriveRoot(const platform::WindowsPath& wp, const std::string& folderName) {
  return wp.kind == platform::WindowsPath::Kind::DriveLetterPath && folderName.size() <= 3;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR name, WIN32_FIND_DATAA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string text = name ? name : "";
  const size_t cut = text.find_last_of("\\/");
  // With its separator, so that an entry's path is the folder's followed by its name.
  const std::string folderName = cut == std::string::npos ? std::string() : text.substr(0, cut + 1);
  const std::string pattern = cut == std::string::npos ? text : text.substr(cut + 1);
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const auto folder = hostPathOf(folderName.empty() ? "." : folderName.c_str());
  if (!folder) return INVALID_HANDLE_VALUE;
  std::error_code ec;
  if (!std::filesystem::is_directory(*folder, ec)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  WIN32_FIND_DATAA entry;
  // A name without wildcards that is there as written is that one entry, as a file system that
  // ignores case holds no other: one look instead of listing the folder for each name asked.
  const bool exact = pattern.find_first_of("*?") == std::string::npos && pattern != "." && pattern != "..";
  if (exact && entryOf(folderName, pattern, entry)) {
    *data = entry;
    find->entries.push_back(entry);
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return platform::HandleTable::instance().insert(find);
  }
  // Every folder but a drive's root lists itself and its parent first.
  if (!isDriveRoot(platform::parseWindowsPath(folderName), folderName)) {
    for (const char* dots : {".", ".."})
      if (matches(pattern.c_str(), dots) && entryOf(folderName, dots, entry)) find->entries.push_back(entry);
  }
  for (const auto& item : std::filesystem::directory_iterator(*folder, ec)) {
    const std::string itemName = item.path().filename().string();
    if (matches(pattern.c_str(), itemName.c_str()) && entryOf(folderName, itemName, entry))
      find->entries.push_back(entry);
  }
  if (find->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = find->entries[find->next++];
  SetLastError(ERROR_SUCCESS);
  return platform::HandleTable::instance().insert(find);
}

BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA* data) {
  auto find = std::dynamic_pointer_cast<FindObject>(platform::HandleTable::instance().get(handle));
  if (!find || !data) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->entries.size()) return fail(ERROR_NO_MORE_FILES);
  *data = find->entries[find->next++];
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FindClose(HANDLE handle) {
  auto find = std::dynamic_pointer_cast<FindObject>(platform::HandleTable::instance().get(handle));
  if (!find) return fail(ERROR_INVALID_HANDLE);
  platform::HandleTable::instance().close(handle);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  const auto path = hostPathOf(name);
  if (!path) return FALSE;
  if (platform::fileCallFails(platform::FileCall::CreateFolder, name)) return FALSE;
  if (::mkdir(path->c_str(), 0777) != 0) {
    if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT || errno == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
    return fail(ERROR_ACCESS_DENIED);
  }
  pushChange(name);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
  const auto path = hostPathOf(name);
  if (!path) return FALSE;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return fail(missingError(*path));
  // A directory link or junction goes itself, whether its folder is there or not; what it leads
  // to stays, as on Windows.
  if (platform::fileCallFails(platform::FileCall::RemoveFolder, name)) return FALSE;
  if (S_ISLNK(st.st_mode)) {
    if (!platform::isDirectoryLink(*path)) return fail(ERROR_DIRECTORY);
    if (::unlink(path->c_str()) != 0) return fail(ERROR_ACCESS_DENIED);
    pushChange(name);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
  // NTFS refuses to remove a folder marked read-only until the mark is cleared (files can still be
  // made and deleted in it).
  if (platform::folderMarkedReadOnly(*path)) return fail(ERROR_ACCESS_DENIED);
  if (::rmdir(path->c_str()) != 0)
    return fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED);
  pushChange(name);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
