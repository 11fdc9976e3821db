// The copy step of the clone: fills each planned target partition from its source partition,
// choosing by kind and volume the recovery copy, the cluster copy of a Windows volume into a new
// NTFS partition, the file copy by robocopy, the raw sector copy, or nothing (the EFI system
// partition, which the boot repair formats and fills).
#pragma once

#include <cstdint>

#include "api/StorageTypes.h"
#include "cmn/DiskCloneUtil.h"
#include "platform/win32.h"

namespace DiskCloneUtil {

// Unit of the raw copy: 256 sectors.
constexpr uint32_t kRawCopyBuffer = 0x20000;

// Copies the partitions of `source` into those of `target` (entry k into entry k), writing the
// letters given to the target's volumes into `target`. `clonedSystemLetter` receives the letter of
// the copy of C:. The phase goes to copying and, once the loop ends, to finishing. The first
// partition that fails leaves its step code (STEP_COPY_PARTITION + position) and failure text in
// the record and its result is returned, also when later partitions copy; a failure of the
// recovery, raw or cluster copy ends the loop, one of the file copy does not. INVALID_ARG when the
// lists differ in length, 4 when a drive cannot be opened, or the result of the failed copy: 22 no
// letter, 23 robocopy, 24 recovery, 25 raw, 8 and 11 steps of the cluster path, FAIL a cluster copy
// without letter, or the cluster copy's own result.
StorageApi::eRetCode ClonePartitions(const sDcDriveInfo& source, sDcDriveInfo& target, char& clonedSystemLetter,
                                     volatile StorageApi::sProgress* progress);

// Copies `length` bytes from `sourceOffset` of one drive handle to `targetOffset` of another, in
// units of kRawCopyBuffer. OK; INVALID_ARG for a value that is not a whole number of sectors;
// OUT_OF_MEMORY without a buffer; ABORTED on cancel; FAIL on any I/O failure, leaving STEP_RAW_SEEK,
// STEP_RAW_READ, STEP_RAW_WRITE or STEP_RAW_NO_DATA in the record. `progress` may be null.
StorageApi::eRetCode CopyPartitionRaw(HANDLE source, uint64_t sourceOffset, uint64_t length, HANDLE target,
                                      uint64_t targetOffset, volatile StorageApi::sProgress* progress);

// SetFilePointerEx with the move method taken modulo 3; OK or FAIL.
StorageApi::eRetCode SeekAbsolute(HANDLE handle, int64_t offset, DWORD moveMethod);

}  // namespace DiskCloneUtil
