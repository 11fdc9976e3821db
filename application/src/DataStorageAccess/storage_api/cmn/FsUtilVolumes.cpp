// The volume side of FsUtil: volume list, volume details, their attachment to the partitions of
// the drive records, drive geometry, partition type texts, volume GUIDs and drive letters.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/StorageApi.h"
#include "cmn/FsUtil.h"
#include "cmn/Utility.h"

namespace FsUtil {

using StorageApi::eRetCode;

namespace {

constexpr DWORD kVolumeNameChars = 260;      // FindFirstVolumeW / FindNextVolumeW buffer
constexpr DWORD kMountPathChars = 261;       // first try of GetVolumePathNamesForVolumeNameW
constexpr DWORD kBitLockerPathChars = 1024;  // paths asked for by the BitLocker lookup
constexpr DWORD kVolumeTextChars = 1024;     // label and file-system buffers
constexpr DWORD kWindowsDirChars = 4096;
constexpr DWORD kDriveStringsChars = 1024;
constexpr DWORD kGuidNameChars = 260;
constexpr DWORD kGeometryBytes = 40;  // DISK_GEOMETRY_EX without its partition and detection data
// The extents header and room for 256 extents.
constexpr DWORD kExtentsBytes = sizeof(VOLUME_DISK_EXTENTS) + kMaxVolumeExtents * sizeof(DISK_EXTENT);

std::wstring widen(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

// Each UTF-16 unit cut to its low byte, as the volume names (plain ASCII) are narrowed.
std::string lowBytes(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t c : s) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
  return out;
}

bool isAsciiLetter(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The paths a volume is mounted at, with the Windows error of a failed call.
bool volumePathNames(const std::wstring& volumeName, DWORD firstChars, std::vector<std::wstring>* paths,
                     bool retryWhenShort) {
  std::vector<wchar_t> buf(firstChars, L'\0');
  DWORD needed = 0;
  BOOL ok = GetVolumePathNamesForVolumeNameW(volumeName.c_str(), buf.data(), firstChars, &needed);
  if (!ok && retryWhenShort && GetLastError() == ERROR_MORE_DATA && needed > firstChars) {
    buf.assign(needed, L'\0');
    ok = GetVolumePathNamesForVolumeNameW(volumeName.c_str(), buf.data(), needed, &needed);
  }
  if (!ok) return false;
  // A list of zero-terminated paths, closed by an empty one; the buffer end closes it too.
  paths->clear();
  size_t at = 0;
  while (at < buf.size() && buf[at] != L'\0') {
    size_t end = at;
    while (end < buf.size() && buf[end] != L'\0') ++end;
    paths->emplace_back(buf.data() + at, end - at);
    at = end + 1;
  }
  return true;
}

uint32_t bitLockerStateOf(uint32_t protection) {
  switch (protection) {
    case 1:
    case 5:
    case 6:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return 1;
  }
}

// Does the extent lie wholly inside [offset, offset + length)? Compared without overflow, so
// that bad numbers match nothing rather than wrap into a match.
bool extentInside(const sVolumeExtent& e, uint64_t offset, uint64_t length) {
  const auto start = static_cast<uint64_t>(e.startingOffset);
  const auto size = static_cast<uint64_t>(e.extentLength);
  if (start < offset) return false;
  const uint64_t into = start - offset;
  return into <= length && size <= length - into;
}

// Letters from C to Z that are not used, ascending.
std::vector<char> freeLetters(const std::set<char>& used) {
  std::vector<char> out;
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!used.count(c)) out.push_back(c);
  return out;
}

StorageApi::eRetCode usedLetters(std::set<char>* used) {
  std::vector<std::string> letters;
  const eRetCode rc = GetDriveLetters(&letters, false);
  if (rc == StorageApi::FAIL) return rc;
  used->clear();
  for (const auto& l : letters)
    if (!l.empty()) used->insert(l[0]);
  return StorageApi::OK;
}

// The disk extents of the volume device at `devicePath` (at most kMaxVolumeExtents); false when
// the device does not open or answer.
bool readVolumeExtents(const std::string& devicePath, std::vector<sVolumeExtent>* extents) {
  HANDLE volume = INVALID_HANDLE_VALUE;
  if (StorageApi::OpenDevice(devicePath, volume) != StorageApi::OK || volume == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> buf(kExtentsBytes, 0);
  DWORD returned = 0;
  const BOOL read = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buf.data(), kExtentsBytes,
                                    &returned, nullptr);
  CloseDeviceHandle(volume);
  if (!read) return false;
  DWORD count = 0;
  std::memcpy(&count, buf.data(), sizeof count);
  for (DWORD i = 0; i < std::min<DWORD>(count, kMaxVolumeExtents); ++i) {
    DISK_EXTENT e{};
    std::memcpy(&e, buf.data() + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT), sizeof e);
    extents->push_back({e.DiskNumber, e.StartingOffset.QuadPart, e.ExtentLength.QuadPart});
  }
  return true;
}

// GetVolumeInformationW's label and file-system name of a root; false with the Windows error.
bool readLabelAndFs(const std::wstring& root, std::wstring* label, std::wstring* fileSystem) {
  std::vector<wchar_t> labelBuf(kVolumeTextChars, L'\0'), fsBuf(kVolumeTextChars, L'\0');
  if (!GetVolumeInformationW(root.c_str(), labelBuf.data(), kVolumeTextChars, nullptr, nullptr, nullptr, fsBuf.data(),
                             kVolumeTextChars))
    return false;
  labelBuf.back() = fsBuf.back() = L'\0';
  *label = labelBuf.data();
  *fileSystem = fsBuf.data();
  return true;
}

// GetVolumeInfo once the volume's extents are read: mount paths, label, file system, space and
// BitLocker state.
eRetCode describeVolume(const std::string& volumeName, const std::vector<sVolumeExtent>& extents,
                        sVolumeRecord* record) {
  record->volumeName = volumeName;
  record->isSystem = false;
  const eRetCode mounted = GetVolumeMountPath(volumeName, &record->mountPaths, record);
  eRetCode described = StorageApi::FAIL, measured = StorageApi::FAIL;
  if (mounted == StorageApi::OK) described = GetVolumeLabelAndFs(volumeName, &record->label, &record->fileSystem);
  if (described == StorageApi::OK)
    measured = GetVolumeSpace(volumeName, &record->capacity, &record->used, &record->free);

  record->bitLocker = GetBitLockerState(volumeName);
  record->extents.insert(record->extents.end(), extents.begin(), extents.end());
  return described == StorageApi::OK && measured == StorageApi::OK ? StorageApi::OK : StorageApi::FAIL;
}

// ListVolumes, or with `onDisk` only the volumes with an extent on that disk: their extents are
// read first, and a volume of another disk is neither described nor listed. Describing a volume
// asks its file system for its label and free space, which a drive's own scan need not ask of
// every other drive's volumes (each of the drives' scans would ask them all again).
eRetCode listVolumes(std::vector<sVolumeRecord>* volumes, const uint32_t* onDisk) {
  if (!volumes) return StorageApi::FAIL;
  std::vector<char> windowsDir(kWindowsDirChars, '\0');
  if (GetWindowsDirectoryA(windowsDir.data(), kWindowsDirChars) == 0) return StorageApi::FAIL;
  const char systemLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(windowsDir[0])));

  volumes->clear();
  std::vector<std::string> names;
  const eRetCode rc = EnumVolumeNames(&names);
  if (rc != StorageApi::OK) return rc;
  for (const auto& name : names) {
    sVolumeRecord record;
    std::vector<sVolumeExtent> extents;
    const bool read = readVolumeExtents(name.substr(0, name.size() - 1), &extents);
    if (onDisk && (!read || std::none_of(extents.begin(), extents.end(), [onDisk](const sVolumeExtent& e) {
                     return e.diskNumber == *onDisk;
                   })))
      continue;
    // A volume that cannot be read is listed with what was filled.
    if (read) describeVolume(name, extents, &record);
    record.isSystem = record.letter == systemLetter;
    volumes->push_back(std::move(record));
  }
  return volumes->empty() ? StorageApi::EMPTY : StorageApi::OK;
}

}  // namespace

// ---- Volumes -----------------------------------------------------------------------------------

eRetCode ListVolumes(std::vector<sVolumeRecord>* volumes) {
  return listVolumes(volumes, nullptr);
}

eRetCode ListVolumesOnDisk(uint32_t diskNumber, std::vector<sVolumeRecord>* volumes) {
  return listVolumes(volumes, &diskNumber);
}

eRetCode EnumVolumeNames(std::vector<std::string>* names) {
  names->clear();
  std::vector<wchar_t> buf(kVolumeNameChars, L'\0');
  HANDLE search = FindFirstVolumeW(buf.data(), kVolumeNameChars);
  if (search == INVALID_HANDLE_VALUE) return StorageApi::FAIL;
  eRetCode rc = StorageApi::OK;
  for (;;) {
    buf.back() = L'\0';
    const std::string name = lowBytes(buf.data());
    // Only \\?\...\ names are volumes; anything else ends the list.
    if (name.size() < 5 || name.compare(0, 4, "\\\\?\\") != 0 || name.back() != '\\') break;
    names->push_back(name);
    if (!FindNextVolumeW(search, buf.data(), kVolumeNameChars)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) rc = StorageApi::FAIL;
      break;
    }
  }
  FindVolumeClose(search);
  return rc;
}

eRetCode GetVolumeInfo(const std::string& volumeName, sVolumeRecord* record) {
  if (volumeName.empty() || !record) return StorageApi::FAIL;
  std::vector<sVolumeExtent> extents;
  if (!readVolumeExtents(volumeName.substr(0, volumeName.size() - 1), &extents)) return StorageApi::FAIL;
  return describeVolume(volumeName, extents, record);
}

eRetCode GetVolumeMountPath(const std::string& volumeName, std::wstring* mountPaths, sVolumeRecord* record) {
  record->letter = '?';
  mountPaths->clear();
  std::vector<std::wstring> paths;
  if (!volumePathNames(widen(volumeName), kMountPathChars, &paths, true)) return StorageApi::OK;
  for (const auto& path : paths) {
    if (mountPaths->empty()) *mountPaths = path;
    if (path.size() == 3) {
      const std::string narrow = lowBytes(path);
      const auto letter = std::find_if(narrow.begin(), narrow.end(), [](char c) { return isAsciiLetter(c); });
      if (letter != narrow.end()) {
        record->letter = *letter;
        *mountPaths = path;
        break;
      }
    }
  }
  return StorageApi::OK;
}

eRetCode GetVolumeLabelAndFs(const std::string& volumeName, std::wstring* label, std::wstring* fileSystem) {
  if (readLabelAndFs(widen(volumeName), label, fileSystem)) return StorageApi::OK;
  if (GetLastError() == ERROR_UNRECOGNIZED_VOLUME) *fileSystem = L"RAW";
  return StorageApi::FAIL;
}

eRetCode GetVolumeSpace(const std::string& volumeName, uint64_t* capacity, uint64_t* used, uint64_t* free) {
  ULARGE_INTEGER total{}, totalFree{};
  if (!GetDiskFreeSpaceExA(volumeName.c_str(), nullptr, &total, &totalFree)) return StorageApi::FAIL;
  *capacity = total.QuadPart;
  *free = totalFree.QuadPart;
  *used = *capacity - *free;
  return StorageApi::OK;
}

eRetCode AttachVolumes(StorageApi::sDriveInfo& drive) {
  int32_t disk = 0;
  if (ParseDiskNumber(drive.name, &disk) != StorageApi::OK) return StorageApi::OK;
  std::vector<sVolumeRecord> volumes;
  ListVolumesOnDisk(static_cast<uint32_t>(disk), &volumes);  // a failed listing attaches nothing
  MatchVolumesToPartitions(volumes, static_cast<uint32_t>(disk), drive.partitions);
  return StorageApi::OK;
}

eRetCode AttachVolumesAll(std::vector<StorageApi::sDriveInfo>& drives) {
  std::vector<sVolumeRecord> volumes;
  ListVolumes(&volumes);
  for (auto& drive : drives) {
    int32_t disk = 0;
    if (ParseDiskNumber(drive.name, &disk) == StorageApi::OK)
      MatchVolumesToPartitions(volumes, static_cast<uint32_t>(disk), drive.partitions);
  }
  return StorageApi::OK;
}

void MatchVolumesToPartitions(const std::vector<sVolumeRecord>& volumes, uint32_t diskNumber,
                              StorageApi::sPartInfo& partitions) {
  for (auto& part : partitions) {
    for (const auto& v : volumes) {
      const bool inside = std::any_of(v.extents.begin(), v.extents.end(), [&](const sVolumeExtent& e) {
        return e.diskNumber == diskNumber && extentInside(e, part.offset, part.length);
      });
      if (!inside) continue;
      StorageApi::sVolumeInfo& info = part.volume;
      info.present = 1;
      info.letter = v.letter;
      info.volumeName = v.volumeName;
      info.mountPaths = v.mountPaths;
      info.label = v.label;
      info.fileSystem = v.fileSystem;
      info.capacity = v.capacity;
      info.used = v.used;
      info.free = v.free;
      info.bitLocker = v.bitLocker;
    }
  }
}

uint32_t GetBitLockerState(std::string volumeName) {
  constexpr uint32_t kUnknown = 4;
  std::vector<std::wstring> paths;
  if (!volumePathNames(widen(volumeName), kBitLockerPathChars, &paths, false)) return kUnknown;
  const std::wstring first = paths.empty() ? std::wstring() : paths.front();

  IShellItem2* item = nullptr;
  if (FAILED(SHCreateItemFromParsingName(first.c_str(), nullptr, IID_IShellItem2, reinterpret_cast<void**>(&item))) ||
      !item)
    return kUnknown;
  PROPERTYKEY key{};
  PROPVARIANT value;
  PropVariantInit(&value);
  const bool read = SUCCEEDED(PSGetPropertyKeyFromName(L"System.Volume.BitLockerProtection", &key)) &&
                    SUCCEEDED(item->GetProperty(key, &value));
  item->Release();
  if (!read) return kUnknown;
  const uint32_t protection = value.ulVal;
  PropVariantClear(&value);
  return bitLockerStateOf(protection);
}

// ---- Drives, partitions and letters --------------------------------------------------------------

bool GetDriveGeometry(HANDLE drive, uint64_t* diskSize, uint32_t* bytesPerSector) {
  uint8_t buf[kGeometryBytes] = {};
  DWORD returned = 0;
  if (!DeviceIoControl(drive, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buf, sizeof buf, &returned, nullptr)) {
    PrintWin32ErrorWithContext("[ERROR] GetDriveGeometry() failed", GetLastError());
    return false;
  }
  DISK_GEOMETRY_EX geometry{};
  std::memcpy(&geometry, buf, sizeof buf);
  // A reply that stops before the disk size, or numbers no disk has (a size of 0 or beyond an
  // exbibyte, a sector size that is no power of two up to 64 KiB, negative cylinders), is no
  // geometry: its size would be taken as the drive's.
  const uint64_t size = static_cast<uint64_t>(geometry.DiskSize.QuadPart);
  const uint32_t sector = geometry.Geometry.BytesPerSector;
  if (returned < offsetof(DISK_GEOMETRY_EX, Data) || size == 0 || size > (1ull << 60) ||
      geometry.Geometry.Cylinders.QuadPart < 0 || sector > 65536 || (sector & (sector - 1)) != 0) {
    std::printf("[ERROR] GetDriveGeometry() returned no usable geometry (%u bytes)\n", static_cast<unsigned>(returned));
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (diskSize) *diskSize = size;
  if (bytesPerSector) *bytesPerSector = std::max<uint32_t>(geometry.Geometry.BytesPerSector, 512);
  return true;
}

std::wstring GetPartitionTypeName(const PARTITION_INFORMATION_EX& partition) {
  switch (partition.PartitionStyle) {
    case PARTITION_STYLE_MBR:
      return GetMbrPartitionTypeName();
    case PARTITION_STYLE_GPT: {
      constexpr size_t kNameChars = sizeof(partition.Gpt.Name) / sizeof(partition.Gpt.Name[0]);
      std::wstring name;
      for (size_t i = 0; i < kNameChars && partition.Gpt.Name[i]; ++i) name.push_back(partition.Gpt.Name[i]);
      return name;
    }
    case PARTITION_STYLE_RAW:
      return L"Raw partition";
    default:
      return L"Unknown partition";
  }
}

int32_t GetVolumeGuid(const std::string& mountPoint, std::string* guid) {
  char buf[kGuidNameChars] = {};
  if (!GetVolumeNameForVolumeMountPointA((mountPoint + "\\").c_str(), buf, kGuidNameChars)) {
    std::printf("[ERROR] Failed to get GUID\n");
    return -1;
  }
  buf[kGuidNameChars - 1] = '\0';
  const std::string name = buf;
  const size_t volume = name.size() >= 6 ? name.find("Volume") : std::string::npos;
  const size_t backslash = volume == std::string::npos ? std::string::npos : name.find('\\', volume);
  if (backslash == std::string::npos) {
    std::printf("[ERROR] Invalid GUID\n");
    return -1;
  }
  *guid = name.substr(volume, backslash - volume);
  return 0;
}

eRetCode GetDriveLetters(std::vector<std::string>* letters, bool withBackslash) {
  letters->clear();
  char buf[kDriveStringsChars] = {};
  const DWORD length = GetLogicalDriveStringsA(kDriveStringsChars, buf);
  if (length == 0) return StorageApi::FAIL;
  // A longer answer means the list did not fit; only what is in the buffer is read.
  const DWORD usable = std::min<DWORD>(length, kDriveStringsChars);
  std::string item;
  for (DWORD i = 0; i < usable; ++i) {
    const char c = buf[i];
    if (c == '\0') {
      item.clear();
    } else if (c == '\\') {
      std::string entry = item;
      if (withBackslash)
        entry += '\\';
      else if (entry.size() >= 2)
        entry.resize(1);
      letters->push_back(entry);
    } else {
      item.push_back(c);
    }
  }
  return letters->empty() ? StorageApi::EMPTY : StorageApi::OK;
}

eRetCode GetFreeDriveLetter(char* letter) {
  std::set<char> used;
  if (usedLetters(&used) != StorageApi::OK) return StorageApi::FAIL;
  const std::vector<char> free = freeLetters(used);
  // Passing back the previous choice gives another letter.
  for (size_t i = 0; i < free.size() && i < 2; ++i) {
    if (free[i] != *letter) {
      *letter = free[i];
      return StorageApi::OK;
    }
  }
  return StorageApi::EMPTY;
}

// ---- Further helpers ---------------------------------------------------------------------------

eRetCode GetVolumeInfoByPath(const std::string& path, sVolumeRecord* record) {
  if (path.empty() || !record) return StorageApi::FAIL;
  // The extents join the record only when every later step succeeds.
  std::vector<sVolumeExtent> extents;
  if (!readVolumeExtents("\\??\\" + path.substr(0, path.size() - 1), &extents)) return StorageApi::FAIL;
  if (GetPathLetter(path, &record->letter) != StorageApi::OK ||
      GetLetterLabelAndFs(record->letter, &record->label, &record->fileSystem) != StorageApi::OK ||
      GetVolumeSpace(path, &record->capacity, &record->used, &record->free) != StorageApi::OK)
    return StorageApi::FAIL;
  record->extents.insert(record->extents.end(), extents.begin(), extents.end());
  return StorageApi::OK;
}

eRetCode GetLetterLabelAndFs(char letter, std::wstring* label, std::wstring* fileSystem) {
  const std::wstring root = std::wstring(1, static_cast<wchar_t>(static_cast<unsigned char>(letter))) + L":\\";
  return readLabelAndFs(root, label, fileSystem) ? StorageApi::OK : StorageApi::FAIL;
}

eRetCode GetTwoFreeDriveLetters(char* first, char* second) {
  std::set<char> used;
  if (usedLetters(&used) != StorageApi::OK) return StorageApi::FAIL;
  const std::vector<char> free = freeLetters(used);
  if (free.size() < 2) return StorageApi::EMPTY;
  *first = free[0];
  *second = free[1];
  return StorageApi::OK;
}

void GetUsedDriveLetters(std::set<char>* used) {
  std::vector<std::string> letters;
  if (GetDriveLetters(&letters, false) == StorageApi::FAIL) return;
  for (const auto& l : letters)
    if (!l.empty()) used->insert(l[0]);
}

void SplitVolumeLetters(const std::vector<sVolumeRecord>& volumes, std::set<char>* used, std::set<char>* free) {
  used->clear();
  free->clear();
  for (const auto& v : volumes) used->insert(v.letter);
  for (char c : freeLetters(*used)) free->insert(c);
}

void SplitDriveLetters(const std::vector<std::string>& letters, std::set<char>* used, std::set<char>* free) {
  used->clear();
  free->clear();
  for (const auto& l : letters)
    if (!l.empty()) used->insert(l[0]);
  for (char c : freeLetters(*used)) free->insert(c);
}

std::wstring GetMbrPartitionTypeName() {
  return L"MRB partition";
}

eRetCode GetPathLetter(const std::string& path, char* letter) {
  *letter = '?';
  const auto it = std::find_if(path.begin(), path.end(), [](char c) { return isAsciiLetter(c); });
  if (it == path.end()) return StorageApi::FAIL;
  *letter = *it;
  return StorageApi::OK;
}

eRetCode OpenVolume(const std::string& path, HANDLE* handle) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (StorageApi::OpenDevice(path, h) != StorageApi::OK || h == INVALID_HANDLE_VALUE) return StorageApi::FAIL;
  *handle = h;
  return StorageApi::OK;
}

void ResetVolumeRecord(sVolumeRecord& record) {
  const char letter = record.letter;
  record = sVolumeRecord{};
  record.letter = letter;
}

eRetCode ParseDiskNumber(const std::string& path, int32_t* number) {
  const auto digit = std::find_if(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digit == path.end()) return StorageApi::INVALID_ARG;
  // Read without the C library's "%d", whose result is undefined for a number too large.
  errno = 0;
  const long long value = std::strtoll(&*digit, nullptr, 10);
  if (errno == ERANGE || value > INT_MAX) return StorageApi::INVALID_ARG;
  *number = static_cast<int32_t>(value);
  return StorageApi::OK;
}

bool GetFileSize(const std::string& path, uint64_t* size) {
  *size = 0;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace FsUtil
