// Drive discovery and device access: the layer's door to the storage stack.
#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/StorageApi.h"

namespace {

constexpr char kPhysicalDrivePrefix[] = "\\\\.\\PhysicalDrive";

// Storage descriptors are a few dozen bytes plus their texts; a header announcing more than this
// (64 KiB) comes from a confused device or driver, not from a descriptor worth allocating for.
constexpr DWORD kMaxDescriptorBytes = 64 * 1024;

constexpr DWORD kSectorShift = 9;  // 512-byte sectors

HANDLE openForReadWrite(const std::string& path, DWORD share) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

HANDLE openShared(const std::string& path) {
  return openForReadWrite(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
}

// A standard query for one storage property; the answer is copied into `out` and its length
// into `returned`.
bool queryProperty(HANDLE handle, STORAGE_PROPERTY_ID id, void* out, DWORD outLen, DWORD& returned) {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = id;
  query.QueryType = PropertyStandardQuery;
  returned = 0;
  return DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), out, outLen, &returned,
                         nullptr) != FALSE;
}

struct LocalFreeDeleter {
  void operator()(STORAGE_DEVICE_DESCRIPTOR* p) const { LocalFree(p); }
};

}  // namespace

std::string PhysicalDrivePath(uint32_t number) {
  return kPhysicalDrivePrefix + std::to_string(number);
}

bool OpenDeviceHandle(const std::string& path, HANDLE& out) {
  HANDLE h = openShared(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  out = h;
  return true;
}

int32_t CloseDeviceHandle(HANDLE handle) {
  return CloseHandle(handle);
}

bool OpenPhysicalDrive(uint32_t number, sPHYDRVINFO& drive) {
  const std::string path = PhysicalDrivePath(number);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!OpenDeviceHandle(path, h)) return false;
  drive.index = number;
  drive.path = path;
  drive.handle = h;
  return true;
}

bool OpenPhysicalDriveByPath(const std::string& path, sPHYDRVINFO& drive) {
  // The drive number is taken from the path; a volume or any other device opened here would be
  // carried as some drive it is not, so such a path is refused before it is opened.
  const size_t prefixLength = sizeof(kPhysicalDrivePrefix) - 1;
  if (path.size() <= prefixLength) return false;
  for (size_t i = 0; i < prefixLength; ++i) {
    // Windows names are case-insensitive.
    if (std::tolower(static_cast<unsigned char>(path[i])) !=
        std::tolower(static_cast<unsigned char>(kPhysicalDrivePrefix[i])))
      return false;
  }
  const char* digits = path.c_str() + prefixLength;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(digits, &end, 10);
  if (number > UINT32_MAX) return false;

  HANDLE h = INVALID_HANDLE_VALUE;
  if (!OpenDeviceHandle(path, h)) return false;
  drive.index = static_cast<uint32_t>(number);
  drive.path = path;
  drive.handle = h;
  return true;
}

void ClosePhysicalDrive(sPHYDRVINFO& drive) {
  if (drive.handle == INVALID_HANDLE_VALUE) return;
  CloseDeviceHandle(drive.handle);
  drive.handle = INVALID_HANDLE_VALUE;
}

void OpenAllPhysicalDrives(std::vector<sPHYDRVINFO>& drives) {
  drives.clear();
  for (uint32_t number = 0; number < kMaxPhysicalDrives; ++number) {
    sPHYDRVINFO drive;
    if (OpenPhysicalDrive(number, drive)) drives.push_back(drive);
  }
}

void CloseAllPhysicalDrives(std::vector<sPHYDRVINFO>& drives) {
  for (auto& drive : drives) ClosePhysicalDrive(drive);
}

namespace StorageApi {

eRetCode OpenDevice(const std::string& path, HANDLE& out) {
  return OpenDeviceHandle(path, out) ? OK : NO_PERMISSION;
}

eRetCode OpenDeviceShareRead(const std::string& path, HANDLE& out) {
  HANDLE h = openForReadWrite(path, FILE_SHARE_READ);
  if (h == INVALID_HANDLE_VALUE) return NO_PERMISSION;
  out = h;
  return OK;
}

HANDLE OpenPhysicalDriveHandle(uint32_t number) {
  return openShared(PhysicalDrivePath(number));
}

int32_t CloseDevice(HANDLE handle) {
  return CloseDeviceHandle(handle);
}

bool GetDeviceDescriptor(HANDLE handle, STORAGE_DEVICE_DESCRIPTOR** descriptor) {
  STORAGE_DESCRIPTOR_HEADER header{};
  DWORD returned = 0;
  if (!queryProperty(handle, StorageDeviceProperty, &header, sizeof(header), returned)) {
    std::printf("ERROR: Could not get device descriptor size - DeviceIoControl() failed\n");
    return false;
  }
  if (returned < sizeof(header) || header.Size == 0 || header.Size > kMaxDescriptorBytes) {
    std::printf("ERROR: Could not get device descriptor size - invalid size\n");
    return false;
  }
  // Callers read the fixed fields (bus type, text offsets) without looking at the size, so the
  // block always covers them, whatever size the header announced.
  const DWORD bytes = std::max<DWORD>(header.Size, sizeof(STORAGE_DEVICE_DESCRIPTOR));
  auto* block = static_cast<STORAGE_DEVICE_DESCRIPTOR*>(LocalAlloc(LPTR, bytes));
  if (!block) return false;
  *descriptor = block;
  if (!queryProperty(handle, StorageDeviceProperty, block, bytes, returned) ||
      returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties)) {
    LocalFree(block);
    *descriptor = nullptr;
    return false;
  }
  // Readers bound the descriptor's texts by its Size; it never claims more than the block holds.
  if (block->Size > bytes) block->Size = bytes;
  return true;
}

eRetCode GetDeviceInfo(HANDLE handle, sAdapterInfo& info) {
  STORAGE_DESCRIPTOR_HEADER header{};
  DWORD returned = 0;
  if (!queryProperty(handle, StorageAdapterProperty, &header, sizeof(header), returned)) {
    qWarning("StorageApi::GetDeviceInfo NO_PERMISSION");
    return NO_PERMISSION;
  }
  if (returned < sizeof(header) || header.Size == 0 || header.Size > kMaxDescriptorBytes) {
    qWarning("StorageApi::GetDeviceInfo hdr.Size) NOT_SUPPORT");
    return NOT_SUPPORT;
  }

  std::vector<uint8_t> buffer(std::max<size_t>(header.Size, sizeof(STORAGE_ADAPTER_DESCRIPTOR)), 0);
  // The bus type is the last field read; a reply that stops before it carries no usable answer.
  constexpr DWORD kNeeded = offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) + 1;
  if (!queryProperty(handle, StorageAdapterProperty, buffer.data(), static_cast<DWORD>(buffer.size()), returned) ||
      returned < kNeeded) {
    qWarning("StorageApi::GetDeviceInfo NOT_SUPPORT");
    return NOT_SUPPORT;
  }
  STORAGE_ADAPTER_DESCRIPTOR adapter{};
  std::memcpy(&adapter, buffer.data(), sizeof(adapter));

  info.busType = adapter.BusType;
  if (info.busType == BusTypeRAID) {
    // A drive behind a RAID-mode controller is served by the path of its own bus.
    STORAGE_DEVICE_DESCRIPTOR* raw = nullptr;
    if (GetDeviceDescriptor(handle, &raw)) {
      std::unique_ptr<STORAGE_DEVICE_DESCRIPTOR, LocalFreeDeleter> device(raw);
      info.busType = static_cast<uint32_t>(device->BusType);
    }
  }
  info.maxTransferSectors = adapter.MaximumTransferLength >> kSectorShift;
  return OK;
}

eRetCode GetDeviceMediaType(HANDLE handle, bool& trimEnabled) {
  DEVICE_TRIM_DESCRIPTOR trim{};
  DWORD returned = 0;
  // A reply that stops before the flag did not answer the question.
  if (!queryProperty(handle, StorageDeviceTrimProperty, &trim, sizeof(trim), returned) ||
      returned <= offsetof(DEVICE_TRIM_DESCRIPTOR, TrimEnabled)) {
    qWarning("DeviceIoControl failed: get mediaType");
    return NO_PERMISSION;
  }
  trimEnabled = trim.TrimEnabled != 0;
  return OK;
}

int32_t UpdateDriveStatus(HANDLE handle, sDriveInfo& info) {
  GET_DISK_ATTRIBUTES attributes{};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &attributes, sizeof(attributes), &returned,
                       nullptr) ||
      returned < sizeof(attributes)) {
    return -1;
  }
  info.offline = (attributes.Attributes & DISK_ATTRIBUTE_OFFLINE) ? 1 : 0;
  return 0;
}

void FillRandom(uint8_t* buffer, int64_t length) {
  for (int64_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(std::rand());
}

}  // namespace StorageApi
