// The volumes of one drive, dismounted before the drive is overwritten.
#include <cctype>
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

// The number of "\\.\PhysicalDriveN", the prefix in any case, as Windows takes it.
bool driveNumberOf(const std::string& path, uint32_t& drive) {
  static const char kPrefix[] = "\\\\.\\physicaldrive";
  const size_t n = sizeof kPrefix - 1;
  if (path.size() <= n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(path[i])) != kPrefix[i]) return false;
  uint64_t number = 0;
  for (size_t i = n; i < path.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(path[i]))) return false;
    number = number * 10 + static_cast<uint64_t>(path[i] - '0');
    if (number > UINT32_MAX) return false;
  }
  drive = static_cast<uint32_t>(number);
  return true;
}

}  // namespace

namespace SystemUtil {

bool DismountDriveVolumes(HANDLE, const std::string& path) {
  uint32_t drive = 0;
  // A path without a drive number names no drive whose volumes could be left mounted safely.
  if (!driveNumberOf(path, drive)) {
    std::printf("[ERROR]: No drive number in %s\n", path.c_str());
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return DismountVolumesOfDrive(drive);
}

bool DismountVolumesOfDrive(uint32_t drive) {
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
    failed("[ERROR]: List volumes failed: %s\n", "PhysicalDrive" + std::to_string(drive));
  for (const std::string& name : names) {
    const std::string device = name.substr(0, name.size() - 1);  // without the closing backslash
    // The extents need no access rights, and such an open is refused by no other holder: a
    // volume of another drive that someone holds exclusively is none of the erase's business.
    HANDLE query =
        CreateFileA(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (query == INVALID_HANDLE_VALUE) {
      failed("[ERROR]: Open volume failed: %s\n", device);
      continue;
    }
    const bool onDrive = volumeOnDrive(query, drive);
    CloseHandle(query);
    if (!onDrive) continue;
    HANDLE volume = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
      failed("[ERROR]: Open volume failed: %s\n", device);
      continue;
    }
    if (!control(volume, FSCTL_LOCK_VOLUME)) {
      failed("[WARNING]: Lock volume failed: %s\n", device);
    } else {
      if (!control(volume, FSCTL_DISMOUNT_VOLUME)) failed("[ERROR]: Dismount volume failed: %s\n", device);
      if (!control(volume, FSCTL_UNLOCK_VOLUME)) std::printf("[WARNING]: Unlock volume failed: %s\n", device.c_str());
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
