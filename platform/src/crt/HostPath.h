// Internal: the host file a Windows file path reaches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace platform {

// Drive-letter paths reach the machine's letter folders, other paths the host with "\" taken as a
// folder separator. Device paths name no file: nullopt with ERROR_FILE_NOT_FOUND in `error`
// (ERROR_PATH_NOT_FOUND for a letter path without a machine), network names nullopt with
// ERROR_BAD_NETPATH.
std::optional<std::filesystem::path> hostFileOf(const std::string& name, DWORD& error);

// Whether the host entry `path`, a symbolic link, stands for a Windows directory link. Windows
// keeps a link's kind in the link itself, so a directory link whose folder has gone is still one
// (a folder entry that only RemoveDirectory removes). The host keeps no kind: a link to a folder
// is one, and so is a link whose text ends in "/" (how the machine writes a directory link whose
// folder may go).
bool isDirectoryLink(const std::filesystem::path& path);

// A folder's read-only mark. On Windows it is an attribute that takes nothing away: files are made
// and deleted in a marked folder as in any other, and only RemoveDirectory refuses it until the
// mark is cleared. The machine records it apart from the host's permissions (an extended
// attribute of the host folder, which a rename carries with the folder), so that the layer acts
// alike whether the host runs it as its superuser or as an ordinary user.
bool folderMarkedReadOnly(const std::filesystem::path& folder);
// Sets or clears the mark; false when the host keeps no mark on that folder.
bool markFolderReadOnly(const std::filesystem::path& folder, bool on);

}  // namespace platform
