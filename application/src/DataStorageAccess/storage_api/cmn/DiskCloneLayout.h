// The source side of a clone: the partitions of a drive with the volumes that lie in them, the
// partitions the user chose with the size wanted for each copy, and where the copies will lie on
// the target. Everything here only reads the drives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/StorageTypes.h"
#include "cmn/DiskCloneUtil.h"
#include "platform/win32.h"

namespace DiskCloneUtil {

// Copies lie 1 MiB aligned on the target, the first at 1 MiB, each a whole number of MiB.
constexpr uint64_t kTargetAlignment = 1048576;  // bytes

// OK; INVALID_ARG when the drive cannot be opened (`out` untouched); 3 when its layout cannot be
// read, which includes a drive with more than 28 partition entries (`out` then has index 0 and no
// partitions).
StorageApi::eRetCode GetDriveInfo(uint32_t driveNumber, sDcDriveInfo& out);
// Keeps the partitions that start where `ranges` say, in the order of `ranges`, each wanting its
// range's size rounded up to a whole MiB. CONFLICT for a start given twice, NOT_FOUND for a start
// that is no partition's or a size smaller than the partition, EMPTY for no ranges; `drive` is
// changed only on success (and on EMPTY, when it is left with no partitions).
StorageApi::eRetCode FilterPartition(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, sDcDriveInfo& drive);
// The target plan: the source records renumbered 1, 2, ... and laid end to end from 1 MiB, each
// as long as its wanted size. OK, or EMPTY when nothing is planned.
StorageApi::eRetCode GenDestRange(const sDcDriveInfo& source, uint32_t targetNumber, sDcDriveInfo& target);
// Why a clone from drive `sourceNumber` onto drive `targetNumber` must not start: the target is the
// source, or it holds the running Windows volume, the system partition Windows started from (which
// may lie on another disk), a page or hibernation file, or the volume the crash dump is written to
// (its wipe would take the running system with it). Empty when the target may be wiped.
// When the volumes cannot be listed because a drive of the clone is gone, that drive is named
// instead, as the clone screen names it.
std::string UnsafeCloneTarget(uint32_t sourceNumber, uint32_t targetNumber);
// Empty while both drives of a clone are there; else which of them is gone ("The source drive is
// no longer connected", or the destination's), the source first when both are.
std::string GoneCloneDrive(uint32_t sourceNumber, uint32_t targetNumber);

}  // namespace DiskCloneUtil

// "\\.\PhysicalDrive" + n.
std::string physicalDrivePath(uint32_t number);
// Kinds 1 to 7 for their GPT type GUIDs, PART_OTHER for any other.
uint32_t GptTypeToPartKind(const GUID& type);
// exFAT makes the partition PART_EXFAT, FAT32 sets isFat32; a volume that does not answer changes
// nothing. `volumePath` is a volume GUID path, a root path or a single drive letter.
void classifyFileSystem(const std::string& volumePath, DiskCloneUtil::sDcPartInfo& partition);
// OK and the position of the partition that starts at `start`; 0xFFFFFFFF when none does;
// CONFLICT when that partition is larger than `size` (a copy never shrinks a partition).
uint32_t MatchPartition(uint64_t start, uint64_t size, const DiskCloneUtil::sDcDriveInfo& drive, uint32_t& position);
// The system's layout entry of partition `number` on an open drive; false when the layout cannot
// be read or has no such partition.
bool getPartitionInfo(HANDLE drive, int number, PARTITION_INFORMATION_EX& entry);
// The record's working folders; nothing reads them later.
void MakeTempFolders(DiskCloneUtil::sDcPartInfo& partition);
