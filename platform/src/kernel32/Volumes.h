// Internal: the volume side of CreateFile.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/PathMapper.h"
#include "platform/win32.h"

namespace sim {
class Machine;
}

namespace platform {

// "\\.\X:" and "\\?\Volume{...}": the volume device.
HANDLE openVolume(const WindowsPath& path, DWORD access, DWORD share, DWORD disposition);

// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN": a snapshot's device, read-only, and
// the files below it, read from the snapshot's file system through `openFile`.
using HostFileOpener = HANDLE (*)(const std::filesystem::path& file, DWORD access, DWORD disposition);
HANDLE openShadowCopy(const WindowsPath& path, DWORD access, DWORD disposition, HostFileOpener openFile);

// A file that CreateFile opened for writing through a drive-letter path: when its last handle
// is closed, the file is copied into the image of the volume that holds the path, so that the
// volume's file system has it as the letter folder does.
void followVolumeFile(HANDLE h, const std::shared_ptr<sim::Machine>& m, const WindowsPath& path,
                      const std::filesystem::path& hostFile);

}  // namespace platform
