// The storage layer's file-system helpers. The volume side: the volumes Windows knows, their
// letters, names, file systems, space, BitLocker state and disk extents, copied into the
// partition entries of the drive records; the drive geometry, partition type texts, volume GUID
// names and free drive letters. Everything runs synchronously on the caller's thread, keeps no
// state between calls and never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/StorageTypes.h"
#include "cmn/ProcUtil.h"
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
// ListVolumes of the volumes with an extent on that disk only, in list order; no other volume is
// described (EMPTY when none is).
StorageApi::eRetCode ListVolumesOnDisk(uint32_t diskNumber, std::vector<sVolumeRecord>* volumes);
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

// ---- Sector writers ------------------------------------------------------------------------------
//
// Each prints its messages to the standard output. A chunk is written with up to four attempts,
// 100 ms apart (on the layer's clock), each after the first from the position the first began at.

// Where a chunked write stopped: the chunk's first sector, its sectors, and the Windows error.
struct sWriteFailure {
  uint64_t firstSector = 0;
  uint64_t sectors = 0;
  uint32_t error = 0;
};

// `count` sectors from `start` in chunks of at most `perWrite`, all from `buffer` (which holds
// perWrite x sectorSize bytes). After each chunk `current` grows by perWrite and a set `cancel`
// stops the write. 1 done; 0 stopped by a cancel or by the first chunk that could not be written
// (its range in `failure`, its error also the thread's last error).
int WriteSectors(HANDLE handle, uint64_t start, uint64_t count, uint32_t sectorSize, uint32_t perWrite,
                 const uint8_t* buffer, StorageApi::sProgress* progress, sWriteFailure* failure = nullptr);
// The same with a buffer of its own that `fill` (buffer, size, buffer) refills before every chunk.
using FillBufferFunction = void (*)(uint8_t* buffer, uint64_t size, uint8_t* same);
int WriteSectors(HANDLE handle, uint64_t start, uint64_t count, uint32_t sectorSize, uint32_t perWrite,
                 FillBufferFunction fill, StorageApi::sProgress* progress, sWriteFailure* failure = nullptr);
// One seek and one write of count x sectorSize bytes: the bytes written, or -1.
int64_t WriteSectors(HANDLE handle, const uint8_t* buffer, uint64_t start, uint64_t count, uint32_t sectorSize);
// The retry rule with `attempts` attempts (0 counts as 1): 1 when a write went through (possibly
// short on the last attempt: see `written`), 0 when none did.
int WriteFileWithRetry(HANDLE handle, const uint8_t* buffer, uint32_t length, uint32_t* written, uint32_t attempts);

// ---- Scheduled optimize tasks ------------------------------------------------------------------
//
// The program's one optimize task runs the defragmenter's retrim over the chosen volumes daily
// or weekly; the older per-volume tasks can still be removed. The caller's thread has COM
// initialised. Results are OK or FAIL, or INVALID_ARG for a bad schedule.

extern const char* const kFrequencyDaily;
extern const char* const kFrequencyWeekly;
extern const char* const kFrequencyMonthly;

std::string OptimizeTaskName();                                 // "Qsten2Task\Optimize"
std::string VolumeOptimizeTaskName(const std::string& volume);  // older task of a drive letter
// frequency 0 daily, 1 weekly (the weekday's task), 255 removes the task; others FAIL.
StorageApi::eRetCode ScheduleTrim2(const std::string& volumes, StorageApi::sOptimizeParams params);
StorageApi::eRetCode ScheduleTrim(const std::string& volume, StorageApi::sOptimizeParams params);
StorageApi::eRetCode DeleteScheduledTrim(const std::string& volume, StorageApi::sOptimizeParams params);
StorageApi::eRetCode DeleteScheduledTrim2(StorageApi::sOptimizeParams params);
// OK with *exists 0 and the text untouched when the task is not registered.
StorageApi::eRetCode GetScheduledTrimXml(uint32_t* exists, std::string* xml);
StorageApi::eRetCode IsScheduledTrim(const std::string& volume, uint32_t* exists);
StorageApi::eRetCode IsScheduledTrim2(uint32_t* exists);
// Hour below 24, minute below 60, and for a weekly schedule a weekday name.
StorageApi::eRetCode CheckOptimizeParams(StorageApi::sOptimizeParams params);
StorageApi::eRetCode IsWeekdayName(std::string day);  // exactly "Sunday" ... "Saturday"
uint16_t WeekdayMask(std::string day);                // Sunday 1 ... Saturday 64; 0 for any other text

// ---- Windows' scheduled optimization and optimize now ------------------------------------------

// Windows' ScheduledDefrag task: enabled and frequency from the optimizer's registry settings, or,
// when they cannot be read, enabled from the task and a weekly frequency. `volume` is a drive
// letter; FAIL, the setting untouched, when it has no volume or nothing can be read.
StorageApi::eRetCode IsSystemScheduledTrim(const std::string& volume, StorageApi::trimTaskSetting* setting);
// Switches Windows' task through schtasks; on success also the optimizer's "fTaskEnabled".
StorageApi::eRetCode SetSystemScheduledDefrag(bool enable);
// The 16 bytes (SYSTEMTIME) of the volume's last optimization; "C:" or a "Volume{...}" name.
StorageApi::eRetCode GetLastOptimizeTime(const std::string& volume, uint8_t* systemTime);

// Shared by OptimizeVolume and its watcher thread.
struct OptimizeWatchContext {
  std::atomic<uint32_t> result{0};  // ABORTED once the watcher has seen a cancel request
  std::atomic<uint8_t> done{0};
  std::atomic<uint8_t> watcherDone{0};
  volatile StorageApi::sProgress* progress = nullptr;
  ProcUtil::sJobSlot job;  // the defragmenter's job while it runs
};
uint32_t OptimizeWatcher(OptimizeWatchContext* context);
// "defrag X: /L /U" for drive letter X, its passes as progress; OK, ABORTED on a cancel (which
// stops the defragmenter), FAIL when it did not start or refused the volume.
StorageApi::eRetCode OptimizeVolume(const std::string& volume, volatile StorageApi::sProgress* progress);

}  // namespace FsUtil

// The same routines outside the namespace, over the optimizer's registry places.
StorageApi::eRetCode GetSystemDefragSetting(const std::string& volume, StorageApi::trimTaskSetting* setting);
StorageApi::eRetCode ReadDefragTaskSettings(std::string volumeGuid, StorageApi::trimTaskSetting* setting);
StorageApi::eRetCode GetLastOptimizeTime(const std::string& volume, uint8_t* systemTime);
StorageApi::eRetCode ReadLastRunTime(std::string volumeGuid, uint8_t* systemTime);
uint32_t HasDefragStatistics(std::string volumeGuid);  // 0 when the volume has statistics
StorageApi::eRetCode SetDefragTaskEnabled(bool enable);
// The three close the key when they fail; the caller closes it only after a success.
StorageApi::eRetCode SetRegistryDword(HKEY key, std::string name, uint32_t value);
StorageApi::eRetCode ReadRegistryDword(HKEY key, std::string name, uint32_t* value);
StorageApi::eRetCode ReadRegistryString(HKEY key, std::string name, char* buffer, uint32_t* size);

namespace FsUtil {}  // namespace FsUtil
