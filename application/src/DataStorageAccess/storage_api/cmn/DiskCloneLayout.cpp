#include "cmn/DiskCloneLayout.h"

#include <QDebug>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <set>
#include <sstream>

#include "api/StorageApi.h"
#include "cmn/FsUtil.h"

using namespace DiskCloneUtil;

namespace {

// Room for the layout header and 28 partition entries: a drive with more is refused.
constexpr DWORD kDriveLayoutBytes = 4096;
// Room for the layout header and 129 partition entries.
constexpr DWORD kPartitionLookupBytes = 18624;
constexpr uint32_t kNoPartitionAt = 0xFFFFFFFF;

struct KindOfType {
  GUID type;
  uint32_t kind;
};

const KindOfType kGptKinds[] = {
    {{0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}}, PART_BASIC_DATA},
    {{0x00000000, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 0}}, PART_UNUSED},
    {{0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}}, PART_EFI},
    {{0xe3c9e316, 0x0b5c, 0x4db8, {0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae}}, PART_MSR},
    {{0x5808c8aa, 0x7e8f, 0x42e0, {0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3}}, PART_LDM_METADATA},
    {{0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}}, PART_LDM_DATA},
    {{0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}}, PART_RECOVERY},
};

bool sameText(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b)
    if (std::towlower(*a) != std::towlower(*b)) return false;
  return *a == *b;
}

// The volume fields of a record that holds no volume.
void clearVolume(sDcPartInfo& p) {
  p.isFat32 = 0;
  p.hasVolume = 0;
  p.letter = '?';
  p.volumePath.clear();
  p.mountPoints.clear();
  p.label.clear();
  p.isSystem = 0;
  p.usedBytes = 0;
}

// True only when the system says there is no such drive; a drive that refuses the open for another
// reason (access, sharing) is there.
bool driveGone(uint32_t number) {
  const std::string path = physicalDrivePath(number);
  // No access asked: an open that only asks whether the device is there takes no lock's turn.
  HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return false;
  }
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NO_SUCH_DEVICE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
      return true;
    default:
      return false;
  }
}

sDcPartInfo recordOf(const PARTITION_INFORMATION_EX& e, uint32_t driveNumber) {
  sDcPartInfo p;
  p.pidx = p.partNumber = e.PartitionNumber;
  p.start = static_cast<uint64_t>(e.StartingOffset.QuadPart);
  p.psize = p.targetSize = static_cast<uint64_t>(e.PartitionLength.QuadPart);
  clearVolume(p);
  p.ptype = e.PartitionStyle == PARTITION_STYLE_GPT ? GptTypeToPartKind(e.Gpt.PartitionType) : PART_BASIC_DATA;
  p.isRecovery = p.ptype == PART_RECOVERY;
  p.diskIndex = driveNumber;
  return p;
}

// The volumes with an extent wholly inside the partition; the record takes the last one's fields
// and holds a volume only when exactly one extent was found.
void attachVolumes(const std::vector<FsUtil::sVolumeRecord>& volumes, uint32_t driveNumber, sDcPartInfo& p) {
  int found = 0;
  for (const auto& v : volumes) {
    for (const auto& x : v.extents) {
      if (x.diskNumber != driveNumber) continue;
      const uint64_t start = static_cast<uint64_t>(x.startingOffset);
      const uint64_t end = start + static_cast<uint64_t>(x.extentLength);
      if (start < p.start || end > p.start + p.psize) continue;
      p.letter = v.letter;
      p.isSystem = v.isSystem;
      p.volumePath = v.volumeName;
      p.mountPoints = v.mountPaths;
      p.label = v.label;
      p.usedBytes = v.used;
      MakeTempFolders(p);
      ++found;
    }
  }
  p.hasVolume = found == 1;
}

// A text value under HKEY_LOCAL_MACHINE; empty when the value is absent, not text or too long.
std::wstring machineText(const wchar_t* keyPath, const wchar_t* name) {
  constexpr DWORD kMaxTextBytes = 4096;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return {};
  std::vector<wchar_t> buf(kMaxTextBytes / sizeof(wchar_t) + 1, L'\0');
  DWORD type = 0;
  DWORD size = kMaxTextBytes;
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  buf[std::min<size_t>(size / sizeof(wchar_t), buf.size() - 1)] = L'\0';
  return buf.data();
}

// The kernel device of the partition the firmware started Windows from ("\Device\HarddiskVolume1"),
// as Setup recorded it; empty when not recorded.
std::wstring systemPartitionDevice() {
  return machineText(L"SYSTEM\\Setup", L"SystemPartition");
}

// The kernel device of a volume named "\\?\Volume{...}\"; empty when Windows does not tell.
std::wstring kernelDeviceOf(const std::string& volumeName) {
  constexpr size_t kPrefix = 4;  // "\\?\"
  if (volumeName.size() <= kPrefix + 1 || volumeName.back() != '\\') return {};
  const std::string dosName = volumeName.substr(kPrefix, volumeName.size() - kPrefix - 1);
  const std::wstring wide(dosName.begin(), dosName.end());
  std::vector<wchar_t> buf(MAX_PATH, L'\0');
  if (QueryDosDeviceW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size())) == 0) return {};
  buf.back() = L'\0';
  return buf.data();
}

// Drive letters of the files Windows writes its crash dump into. A path held in a variable other
// than the Windows folder's names no volume we can tell, and is passed over.
std::set<char> crashDumpLetters() {
  std::set<char> letters;
  for (const wchar_t* name : {L"DumpFile", L"DedicatedDumpFile"}) {
    const std::wstring path = machineText(L"SYSTEM\\CurrentControlSet\\Control\\CrashControl", name);
    std::wstring head = path.substr(0, path.find(L'\\'));
    for (auto& c : head) c = static_cast<wchar_t>(std::towlower(c));
    if (head == L"%systemroot%" || head == L"%windir%") {
      char windows[MAX_PATH] = {};
      if (GetWindowsDirectoryA(windows, MAX_PATH) != 0)
        letters.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(windows[0]))));
    } else if (path.size() >= 2 && path[1] == L':' && path[0] < 128 && std::isalpha(static_cast<int>(path[0]))) {
      letters.insert(static_cast<char>(std::toupper(static_cast<int>(path[0]))));
    }
  }
  return letters;
}

}  // namespace

std::string physicalDrivePath(uint32_t number) {
  return PhysicalDrivePath(number);
}

uint32_t GptTypeToPartKind(const GUID& type) {
  for (const auto& k : kGptKinds)
    if (std::memcmp(&k.type, &type, sizeof(GUID)) == 0) return k.kind;
  return PART_OTHER;
}

void classifyFileSystem(const std::string& volumePath, sDcPartInfo& partition) {
  if (volumePath.empty()) return;
  std::wstring root;
  for (char c : volumePath) root.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  if (root.size() == 1)
    root = std::wstring(1, static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(volumePath[0])))) + L":\\";
  else if (root.back() != L'\\')
    root.push_back(L'\\');
  wchar_t fileSystem[32] = {};
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 32)) return;
  if (sameText(fileSystem, L"exFAT"))
    partition.ptype = PART_EXFAT;
  else if (sameText(fileSystem, L"FAT32"))
    partition.isFat32 = 1;
}

void MakeTempFolders(sDcPartInfo& partition) {
  partition.tempFolder = "C:";
  partition.shadowFolder = partition.tempFolder + "\\sha";
  partition.mountFolder = partition.tempFolder + "\\mnt";
}

uint32_t MatchPartition(uint64_t start, uint64_t size, const sDcDriveInfo& drive, uint32_t& position) {
  for (uint32_t i = 0; i < drive.partitions.size(); ++i) {
    const sDcPartInfo& p = drive.partitions[i];
    if (p.start != start) continue;
    const bool larger = p.psize > size;
    std::ostringstream line;
    line << "MatchPartition-> pi.psize(" << p.psize << ") > size:(" << size << ") is " << (larger ? "TRUE" : "FALSE");
    Trace(line.str());
    if (larger) {
      qWarning() << "Cannot clone with decrease size";
      return static_cast<uint32_t>(StorageApi::CONFLICT);
    }
    position = i;
    return StorageApi::OK;
  }
  return kNoPartitionAt;
}

bool getPartitionInfo(HANDLE drive, int number, PARTITION_INFORMATION_EX& entry) {
  std::vector<uint8_t> buffer(kPartitionLookupBytes, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(drive, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), kPartitionLookupBytes,
                       &returned, nullptr)) {
    qWarning() << "Failed to get drive layout: " << GetLastError();
    return false;
  }
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  const size_t room = (kPartitionLookupBytes - offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) /
                      sizeof(PARTITION_INFORMATION_EX);
  const PARTITION_INFORMATION_EX* entries = layout->PartitionEntry;
  for (size_t i = 0; i < layout->PartitionCount && i < room; ++i) {
    if (static_cast<int>(entries[i].PartitionNumber) != number) continue;
    entry = entries[i];
    return true;
  }
  qWarning() << "Partition number " << number << " not found.";
  return false;
}

namespace DiskCloneUtil {

StorageApi::eRetCode GetDriveInfo(uint32_t driveNumber, sDcDriveInfo& out) {
  HANDLE drive = INVALID_HANDLE_VALUE;
  if (StorageApi::OpenDevice(physicalDrivePath(driveNumber), drive) != StorageApi::OK) {
    qWarning() << "Cannot open device";
    return StorageApi::INVALID_ARG;
  }
  // Without a volume list every partition is read as holding no volume.
  std::vector<FsUtil::sVolumeRecord> volumes;
  if (FsUtil::ListVolumes(&volumes) != StorageApi::OK) volumes.clear();
  out.index = 0;
  out.partitions.clear();

  std::vector<uint8_t> buffer(kDriveLayoutBytes, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(drive, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), kDriveLayoutBytes, &returned,
                       nullptr)) {
    qWarning() << "Get device fail";
    CloseDeviceHandle(drive);
    return static_cast<StorageApi::eRetCode>(3);
  }
  out.index = driveNumber;
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  const size_t room =
      (kDriveLayoutBytes - offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)) / sizeof(PARTITION_INFORMATION_EX);
  const PARTITION_INFORMATION_EX* entries = layout->PartitionEntry;
  for (size_t i = 0; i < layout->PartitionCount && i < room; ++i) {
    const PARTITION_INFORMATION_EX& e = entries[i];
    if (e.PartitionNumber == 0) continue;  // an unused MBR slot
    sDcPartInfo p = recordOf(e, driveNumber);
    attachVolumes(volumes, driveNumber, p);
    classifyFileSystem(p.volumePath, p);
    out.partitions.push_back(std::move(p));
  }
  CloseDeviceHandle(drive);
  return StorageApi::OK;
}

StorageApi::eRetCode FilterPartition(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, sDcDriveInfo& drive) {
  std::vector<sDcPartInfo> kept;
  std::set<uint64_t> starts;
  for (const auto& [start, size] : ranges) {
    if (!starts.insert(start).second) {
      qWarning() << "filter partition conflict";
      return StorageApi::CONFLICT;
    }
    uint32_t position = 0;
    if (MatchPartition(start, size, drive, position) != StorageApi::OK) {
      qWarning() << "Partition not found";
      return StorageApi::NOT_FOUND;
    }
    sDcPartInfo p = drive.partitions[position];
    p.targetSize = (size + (kTargetAlignment - 1)) & ~(kTargetAlignment - 1);
    kept.push_back(std::move(p));
  }
  drive.partitions = std::move(kept);
  return drive.partitions.empty() ? StorageApi::EMPTY : StorageApi::OK;
}

StorageApi::eRetCode GenDestRange(const sDcDriveInfo& source, uint32_t targetNumber, sDcDriveInfo& target) {
  target.index = targetNumber;
  target.partitions.clear();
  uint64_t offset = kTargetAlignment;
  uint32_t number = 0;
  for (const sDcPartInfo& s : source.partitions) {
    sDcPartInfo p = s;
    p.pidx = p.partNumber = ++number;
    p.start = offset;
    p.psize = p.targetSize;
    p.isRecovery = p.ptype == PART_RECOVERY;
    p.diskIndex = targetNumber;
    offset += p.psize;
    if (p.start % kTargetAlignment != 0) {
      const std::string text = "ERROR: Offset must be MB aligned: " + std::to_string(p.start);
      qWarning() << text.c_str();
      Trace(text);
    }
    target.partitions.push_back(std::move(p));
  }
  return target.partitions.empty() ? StorageApi::EMPTY : StorageApi::OK;
}

std::string GoneCloneDrive(uint32_t sourceNumber, uint32_t targetNumber) {
  if (driveGone(sourceNumber)) return "The source drive is no longer connected";
  if (driveGone(targetNumber)) return "The destination drive is no longer connected";
  return {};
}

std::string UnsafeCloneTarget(uint32_t sourceNumber, uint32_t targetNumber) {
  if (sourceNumber == targetNumber) return "The target drive is the source drive";
  std::vector<FsUtil::sVolumeRecord> volumes;
  const StorageApi::eRetCode listed = FsUtil::ListVolumes(&volumes);
  // Without the volume list nothing shows that the target is not the running system's. A drive
  // that went away takes its volumes with it, which is no fault of the target's volumes.
  if (listed != StorageApi::OK && listed != StorageApi::EMPTY) {
    std::string gone = GoneCloneDrive(sourceNumber, targetNumber);
    return gone.empty() ? "Failed to read the volumes of the target drive" : gone;
  }
  const std::wstring systemPartition = systemPartitionDevice();
  const std::set<char> dumpLetters = crashDumpLetters();
  for (const auto& v : volumes) {
    bool onTarget = false;
    for (const auto& x : v.extents) onTarget = onTarget || x.diskNumber == targetNumber;
    if (!onTarget) continue;
    if (v.isSystem) return "The target drive holds the running Windows volume";
    // The partition the firmware started this Windows from may lie on another disk than Windows.
    if (!systemPartition.empty() && sameText(kernelDeviceOf(v.volumeName).c_str(), systemPartition.c_str()))
      return "The target drive holds the system partition the running Windows started from";
    if (v.letter == '?') continue;
    if (dumpLetters.count(v.letter)) return "The target drive holds the crash dump file of the running system";
    // Files the running system keeps open on the volume: memory paged out, or the image it
    // resumes from after hibernation; a copy over them takes the running system down.
    static const struct {
      const char* file;
      const char* refusal;
    } kSystemFiles[] = {
        {"pagefile.sys", "The target drive holds a page file of the running system"},
        {"swapfile.sys", "The target drive holds a page file of the running system"},
        {"hiberfil.sys", "The target drive holds the hibernation file of the running system"},
    };
    for (const auto& f : kSystemFiles) {
      const std::string path = std::string(1, v.letter) + ":\\" + f.file;
      if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return f.refusal;
    }
  }
  return {};
}

}  // namespace DiskCloneUtil
