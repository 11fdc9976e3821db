// The controller SDK lookups of the system utilities.
#include "cmn/ControllerSdk.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

// Set once the SDK was initialised; never cleared, so every later initialisation closes it
// first.
std::atomic<bool> g_sdkInitialised{false};

constexpr DWORD kVolumeNameChars = 260;
// Room for 33 extents: 8 bytes before the first, then 24 for each.
constexpr DWORD kExtentsBufferBytes = 800;
// SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_EXECUTE: enough to ask a volume for its extents.
constexpr DWORD kVolumeQueryAccess = 0x001000A0;

void putU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

// Whether one of the volume's extents lies on the disk.
bool volumeOnDisk(const std::wstring& volumeName, uint32_t diskNumber) {
  // Volume names are enumerated with a trailing backslash; with it CreateFileW would open the root
  // directory instead of the volume device that answers the extents request.
  std::wstring device = volumeName;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  HANDLE volume = CreateFileW(device.c_str(), kVolumeQueryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> buffer(kExtentsBufferBytes, 0);
  DWORD returned = 0;
  bool onDisk = false;
  if (DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(), kExtentsBufferBytes,
                      &returned, nullptr) &&
      returned >= offsetof(VOLUME_DISK_EXTENTS, Extents)) {
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    // Only the extents the reply holds whole.
    const size_t whole = (returned - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    // A volume can span several disks, so the extents are searched until one matches; `count` is
    // the driver's figure and `whole` is what the reply really holds.
    for (size_t i = 0; i < count && i < whole && !onDisk; ++i) {
      DISK_EXTENT e;
      std::memcpy(&e, buffer.data() + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT), sizeof e);
      onDisk = e.DiskNumber == diskNumber;
    }
  }
  CloseHandle(volume);
  return onDisk;
}

// The letter of the volume's first "X:\" mount path; 0 when it has none (a volume mounted only
// in a folder has no letter of its own).
char driveLetterOf(const std::wstring& volumeName) {
  // The extra element is not announced to the call, so the list stays closed by a zero.
  std::vector<wchar_t> paths(kVolumeNameChars + 1, 0);
  DWORD needed = 0;
  if (!GetVolumePathNamesForVolumeNameW(volumeName.c_str(), paths.data(), kVolumeNameChars, &needed)) return 0;
  // The paths lie one after another, each with its own zero, and an empty string ends the list.
  for (const wchar_t* p = paths.data(); *p; p += std::wcslen(p) + 1) {
    const wchar_t c = p[0];
    const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    // The fourth character must be the end of the path: "D:\" gives D, while "C:\data\" is skipped
    // because C belongs to another volume.
    if (letter && p[1] == L':' && p[2] == L'\\' && p[3] == 0) return static_cast<char>(c);
  }
  return 0;
}

}  // namespace

int ListVolumeNames(uint32_t diskNumber, std::vector<char>* letters) {
  if (!letters) return 0;
  letters->clear();
  std::vector<wchar_t> name(kVolumeNameChars + 1, 0);
  HANDLE search = FindFirstVolumeW(name.data(), kVolumeNameChars);
  // A search that cannot start also returns 1, with the list empty, so callers must check for
  // letters as well as the result.
  if (search == INVALID_HANDLE_VALUE) return 1;
  // The first name came with the search handle, so it is examined before the next one is fetched.
  do {
    const std::wstring volumeName(name.data());
    if (volumeOnDisk(volumeName, diskNumber)) {
      if (const char letter = driveLetterOf(volumeName)) letters->push_back(letter);
    }
  } while (FindNextVolumeW(search, name.data(), kVolumeNameChars));
  FindVolumeClose(search);
  return 1;
}

int KLU_SDK_Init() {
  if (g_sdkInitialised) UDV_CloseAPI();
  std::vector<uint8_t> tokens(size_t(kSdkTokenSlots) * kSdkTokenSize, 0);
  // Each slot starts with its own size, written before the SDK sees the array; slot 2, for
  // example, starts at byte 38.
  for (uint32_t i = 0; i < kSdkTokenSlots; ++i) putU32(&tokens[size_t(i) * kSdkTokenSize], kSdkTokenSize);
  uint32_t count = kSdkTokenSlots;
  uint32_t version = 0;
  const uint32_t init = UDV_InitAPI(&version);
  if (init != 0) {
    std::printf("[ERROR] UDV_InitAPI ERROR!! - return code = 0x%x\n", init);
    return 0;
  }
  std::printf("[INFO] UDV_InitAPI successfully\n");
  std::printf("[INFO] SDK Version = %X\n", version);
  uint32_t vendorIds[1] = {0};
  uint32_t productIds[1] = {0};
  const uint32_t listed = UDV_ListTokens(tokens.data(), &count, vendorIds, productIds, 0, 0);
  // A failed enumeration is only reported: the SDK itself is initialised by now, so the function
  // still returns 1.
  if (listed != 0) {
    count = 0;
    std::printf("[ERROR] Find device ERROR!! %d\n", static_cast<int>(listed));
  }
  // Reached only after UDV_InitAPI succeeded; it makes the next call close the SDK before
  // initialising it again.
  g_sdkInitialised = true;
  return 1;
}

int KLU_GetFirmwareVersion(uint32_t diskNumber, char* version) {
  if (!version) return 0;
  std::vector<uint8_t> record(kSdkDeviceInfoSize, 0);
  std::vector<char> letters;
  if (!ListVolumeNames(diskNumber, &letters)) {
    std::printf("[ERROR] ListVolumeNames() failed\n");
    return 0;
  }
  if (letters.empty()) {
    std::printf("[ERROR] There is no volume found with given disk\n");
    return 0;
  }
  uint32_t result = 0;
  for (char letter : letters) {
    // Wiped before each try so that nothing a failed letter left behind can mix with the next
    // answer; the size field must then be written again.
    std::fill(record.begin(), record.end(), 0);
    putU32(record.data(), kSdkDeviceInfoSize);
    result = UDV_GetDeviceInfo(letter, record.data());
    if (result == 0) break;
  }
  // `result` belongs to the last letter tried, so it is nonzero only when no letter answered.
  if (result != 0) {
    std::printf("[ERROR] UDV_GetDeviceInfo() return failed - %d\n", static_cast<int>(result));
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(record.data() + kSdkFirmwareOffset);
  // The field may fill all 10 characters without a zero byte, so the length is bounded and the
  // terminator added separately, at version[10] at the latest.
  const size_t length = strnlen(text, kSdkFirmwareChars);
  std::memcpy(version, text, length);
  version[length] = 0;
  return 1;
}
