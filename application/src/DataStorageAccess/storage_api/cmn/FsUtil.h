// The storage layer's file-system helpers. The volume side: the volumes Windows knows, their
// letters, names, file systems, space, BitLocker state and disk extents, copied into the
// partition entries of the drive records; the drive geometry, partition type texts, volume GUID
// names and free drive letters. Everything runs synchronously on the caller's thread, keeps no
// state between calls and never throws.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/StorageTypes.h"
#include "platform/win32.h"

namespace FsUtil {

// ---- Volumes ---------------------------------------------------------------------------------

struct sVolumeExtent {
  uint32_t diskNumber = 0;     // physical drive number
  int64_t startingOffset = 0;  // bytes from the start of the disk
  int64_t extentLength = 0;    // bytes
};

// One volume as Windows lists it.
struct sVolumeRecord {
  char letter = '?';        // drive letter, '?' without one
  bool isSystem = false;    // the letter is that of the Windows directory
  std::string volumeName;   // \\?\Volume{GUID}\ with its closing backslash
  std::wstring mountPaths;  // "C:\" with a letter, else the first mount path, else empty
  std::wstring label;
  std::wstring fileSystem;  // "NTFS"...; "RAW" when Windows does not recognise it
  uint64_t used = 0;        // capacity - free, in bytes
  uint64_t free = 0;
  uint64_t capacity = 0;
  std::vector<sVolumeExtent> extents;  // at most 256, in Windows' order
  uint32_t bitLocker = 1;              // BitLocker state (GetBitLockerState), 1 until read
};

// Extents kept of one volume.
constexpr size_t kMaxVolumeExtents = 256;

// OK; EMPTY when Windows lists no volume; FAIL when the Windows directory or the volume list
// cannot be read (the vector is then left as it was, or empty). A volume that cannot be read is
// still listed with what could be filled.
StorageApi::eRetCode ListVolumes(std::vector<sVolumeRecord>* volumes);
// One volume by its GUID path: OK, or FAIL when its extents, file system or space could not be
// read (what was read is filled in all the same).
StorageApi::eRetCode GetVolumeInfo(const std::string& volumeName, sVolumeRecord* record);

// The volume part of every partition of the drive, matched by disk extents. Always OK.
StorageApi::eRetCode AttachVolumes(StorageApi::sDriveInfo& drive);
// The same for every drive, with one volume list.
StorageApi::eRetCode AttachVolumesAll(std::vector<StorageApi::sDriveInfo>& drives);
// A volume lies in a partition when one of its extents on that disk lies wholly inside it; when
// several do, the last in list order wins. Partitions without a volume keep what they had.
void MatchVolumesToPartitions(const std::vector<sVolumeRecord>& volumes, uint32_t diskNumber,
                              StorageApi::sPartInfo& partitions);

// From the shell's "System.Volume.BitLockerProtection": 0 protected, 1 not protected,
// 2 encrypting, 3 decrypting, 4 unknown (the property cannot be read). The shell is used without
// initialising COM: on a thread without COM the state is 4.
uint32_t GetBitLockerState(std::string volumeName);

// Steps of GetVolumeInfo.
StorageApi::eRetCode EnumVolumeNames(std::vector<std::string>* names);
StorageApi::eRetCode GetVolumeMountPath(const std::string& volumeName, std::wstring* mountPaths, sVolumeRecord* record);
StorageApi::eRetCode GetVolumeLabelAndFs(const std::string& volumeName, std::wstring* label, std::wstring* fileSystem);
StorageApi::eRetCode GetVolumeSpace(const std::string& volumeName, uint64_t* capacity, uint64_t* used, uint64_t* free);

// ---- Drives, partitions and letters ------------------------------------------------------------

// Disk size in bytes and bytes per sector (at least 512); false, with the Windows error printed,
// when the drive does not answer.
bool GetDriveGeometry(HANDLE drive, uint64_t* diskSize, uint32_t* bytesPerSector);
// "MRB partition", the GPT name, "Raw partition" or "Unknown partition", by partition style.
std::wstring GetPartitionTypeName(const PARTITION_INFORMATION_EX& partition);
// "Volume{GUID}" of the volume mounted at mountPoint ("C:"): 0, or -1 with a printed error.
int32_t GetVolumeGuid(const std::string& mountPoint, std::string* guid);
// The lowest free letter from C to Z, or the next one when that is *letter already: OK, EMPTY
// when there is none (*letter unchanged), FAIL when the letters cannot be read.
StorageApi::eRetCode GetFreeDriveLetter(char* letter);
// "C:\" items with withBackslash, else "C": OK, EMPTY when there is none, FAIL.
StorageApi::eRetCode GetDriveLetters(std::vector<std::string>* letters, bool withBackslash);

// ---- Further helpers -------------------------------------------------------------------------

// GetVolumeInfo for a drive path such as "C:\": extents, letter, label, file system and space;
// the GUID name, mount paths and BitLocker state stay as they were. 0, or -1 at the first failure.
StorageApi::eRetCode GetVolumeInfoByPath(const std::string& path, sVolumeRecord* record);
StorageApi::eRetCode GetLetterLabelAndFs(char letter, std::wstring* label, std::wstring* fileSystem);
// The two lowest free letters: OK, EMPTY when fewer are free, FAIL.
StorageApi::eRetCode GetTwoFreeDriveLetters(char* first, char* second);
// The letters in use; nothing when they cannot be read.
void GetUsedDriveLetters(std::set<char>* used);
// Both sets are cleared; free holds the letters C to Z not in used.
void SplitVolumeLetters(const std::vector<sVolumeRecord>& volumes, std::set<char>* used, std::set<char>* free);
void SplitDriveLetters(const std::vector<std::string>& letters, std::set<char>* used, std::set<char>* free);
std::wstring GetMbrPartitionTypeName();
// The first ASCII letter of the path ('?' when there is none): OK or FAIL.
StorageApi::eRetCode GetPathLetter(const std::string& path, char* letter);
// OK with an open handle, else FAIL.
StorageApi::eRetCode OpenVolume(const std::string& path, HANDLE* handle);
// A new record, but for the letter.
void ResetVolumeRecord(sVolumeRecord& record);
// The first run of decimal digits of the path: OK, or INVALID_ARG when there is none or it does
// not fit an int.
StorageApi::eRetCode ParseDiskNumber(const std::string& path, int32_t* number);
bool GetFileSize(const std::string& path, uint64_t* size);
// True when the path exists and is not a folder.
bool FileExists(const std::string& path);

}  // namespace FsUtil
