// The volumes of one drive, dismounted before the drive is overwritten.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/StorageTypes.h"
#include "cmn/FsUtil.h"
#include "cmn/SystemUtil.h"

namespace {

// Room for the extents of one volume: the count, then up to 33 extents.
constexpr DWORD kExtentsBufferBytes = 800;

bool volumeOnDrive(HANDLE volume, uint32_t drive) {
  std::vector<uint8_t> buffer(kExtentsBufferBytes);
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(), kExtentsBufferBytes,
                       &returned, nullptr))
    return false;
  VOLUME_DISK_EXTENTS head{};
  std::memcpy(&head, buffer.data(), sizeof(head));
  const size_t room = (kExtentsBufferBytes - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
  for (size_t i = 0; i < head.NumberOfDiskExtents && i < room; ++i) {
    DISK_EXTENT e{};
    std::memcpy(&e, buffer.data() + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(e), sizeof(e));
    if (e.DiskNumber == drive) return true;
  }
  return false;
}

bool control(HANDLE handle, DWORD code) {
  DWORD returned = 0;
  return DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
}

}  // namespace

namespace SystemUtil {

bool DismountDriveVolumes(HANDLE, const std::string& path) {
  unsigned drive = 0;
  if (std::sscanf(path.c_str(), "\\\\.\\PhysicalDrive%u", &drive) != 1) return true;  // no drive: no volume
  // Every volume by its name, so that one without a drive letter is dismounted too. The first
  // error stays the thread's last error for the caller's message.
  DWORD firstError = ERROR_SUCCESS;
  auto failed = [&](const char* format, const std::string& name) {
    const DWORD error = GetLastError();
    if (firstError == ERROR_SUCCESS) firstError = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
    std::printf(format, name.c_str());
  };
  std::vector<std::string> names;
  if (FsUtil::EnumVolumeNames(&names) != StorageApi::OK && GetLastError() != ERROR_NO_MORE_FILES)
    failed("[ERROR]: List volumes failed: %s\n", path);
  for (const std::string& name : names) {
    const std::string device = name.substr(0, name.size() - 1);  // without the closing backslash
    HANDLE volume = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
      failed("[ERROR]: Open volume failed: %s\n", device);
      continue;
    }
    if (volumeOnDrive(volume, drive)) {
      if (!control(volume, FSCTL_LOCK_VOLUME)) {
        failed("[WARNING]: Lock volume failed: %s\n", device);
      } else {
        if (!control(volume, FSCTL_DISMOUNT_VOLUME)) failed("[ERROR]: Dismount volume failed: %s\n", device);
        if (!control(volume, FSCTL_UNLOCK_VOLUME)) std::printf("[WARNING]: Unlock volume failed: %s\n", device.c_str());
      }
    }
    CloseHandle(volume);
  }
  if (firstError == ERROR_SUCCESS) return true;
  SetLastError(firstError);
  return false;
}

void UnlockVolume(HANDLE handle) {
  control(handle, FSCTL_UNLOCK_VOLUME);
}

void UpdateDiskProperties(HANDLE handle) {
  control(handle, IOCTL_DISK_UPDATE_PROPERTIES);
}

}  // namespace SystemUtil
