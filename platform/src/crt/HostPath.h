// Internal: the host file a Windows file path reaches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/win32.h"

namespace platform {

// Drive-letter paths reach the machine's letter folders, other paths the host with "\" taken as a
// folder separator. Device paths name no file: nullopt with ERROR_FILE_NOT_FOUND in `error`
// (ERROR_PATH_NOT_FOUND for a letter path without a machine).
std::optional<std::filesystem::path> hostFileOf(const std::string& name, DWORD& error);

}  // namespace platform
