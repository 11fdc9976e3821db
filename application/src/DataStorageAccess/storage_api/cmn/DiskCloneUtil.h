// The clone engine: the records every step passes around, the partition kinds, the amount to copy
// and the step codes the disk-clone command turns into its failure text. The steps themselves live
// in the DiskClone*.h headers beside this one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/StorageTypes.h"

namespace DiskCloneUtil {

// Partition kinds. On GPT the kind follows the partition type GUID; every partition of an MBR or RAW
// disk is a basic data partition, and exFAT overrides whatever the GUID said.
enum ePartKind : uint32_t {
  PART_OTHER = 0,
  PART_BASIC_DATA = 1,
  PART_UNUSED = 2,
  PART_EFI = 3,
  PART_MSR = 4,
  PART_LDM_METADATA = 5,
  PART_LDM_DATA = 6,
  PART_RECOVERY = 7,
  PART_EXFAT = 8,
};

struct sDcPartInfo {
  uint32_t pidx = 0;  // partition number on its disk
  uint32_t ptype = PART_OTHER;
  uint64_t start = 0;       // bytes
  uint64_t psize = 0;       // bytes
  uint64_t targetSize = 0;  // bytes wanted on the target; psize when read from a disk
  uint8_t isFat32 = 0;
  uint8_t hasVolume = 0;  // exactly one mounted volume lies inside
  char letter = '?';
  std::string volumePath;    // volume GUID path
  std::wstring mountPoints;  // "C:\" for drive C
  std::wstring label;        // the volume's label; the copy is given the same
  uint8_t isSystem = 0;      // holds the running Windows directory
  std::string tempFolder;    // set by MakeTempFolders
  std::string shadowFolder;  // tempFolder + "\sha"
  std::string mountFolder;   // tempFolder + "\mnt"
  std::string shadowCopyId;  // set by the shadow-copy step
  std::string shadowDevicePath;
  uint64_t usedBytes = 0;  // capacity minus free space; 0 without a volume
  uint8_t isRecovery = 0;  // ptype is PART_RECOVERY
  uint32_t diskIndex = 0;
  uint32_t partNumber = 0;  // copy of pidx
};

struct sDcDriveInfo {
  uint32_t index = 0;  // the N of "\\.\PhysicalDriveN"
  std::vector<sDcPartInfo> partitions;
};

inline bool IsDataVolume(const sDcPartInfo& p) {
  return p.hasVolume && (p.ptype == PART_BASIC_DATA || p.ptype == PART_LDM_METADATA || p.ptype == PART_LDM_DATA);
}
inline bool IsExFatPartition(const sDcPartInfo& p) {
  return p.ptype == PART_EXFAT;
}
inline bool IsEfiPartition(const sDcPartInfo& p) {
  return p.ptype == PART_EFI;
}
inline bool IsRecoveryPartition(const sDcPartInfo& p) {
  return p.isRecovery && p.ptype == PART_RECOVERY;
}
inline bool IsReservedWithoutVolume(const sDcPartInfo& p) {
  return !p.hasVolume && p.ptype == PART_MSR;
}
inline bool IsFat32Volume(const sDcPartInfo& p) {
  return p.isFat32 != 0;
}

// A volume's used bytes are all that needs copying; anything else is copied whole.
uint64_t BytesToCopy(const sDcPartInfo& p);
// The driver's progress total: 512-byte sectors to copy over the kept partitions, each rounded down.
uint64_t ProgressTotalSectors(const std::vector<sDcPartInfo>& kept);

// Step codes left in the progress record's step field; the failed partition at position k of the
// kept list is STEP_COPY_PARTITION + k.
enum eStepCode : uint64_t {
  STEP_NONE = 0,
  STEP_GET_DRIVE_INFO = 10,
  STEP_FILTER_PARTITION = 11,
  STEP_GEN_DEST_RANGE = 12,
  STEP_REMOVE_PART_TABLE = 14,
  STEP_SHADOW_COPY_CREATE = 20,
  STEP_GEN_SCRIPT_REMOVE_PART = 40,
  STEP_RUN_SCRIPT_REMOVE_PART = 41,
  STEP_GEN_SCRIPT_CREATE_PART = 45,
  STEP_RUN_SCRIPT_CREATE_PART = 46,
  STEP_VERIFY_PARTITIONS = 47,
  STEP_FOLLOWER_START = 62,
  STEP_ROBOCOPY = 63,
  STEP_FOLLOWER_FAILED = 64,
  STEP_RAW_SEEK = 65,
  STEP_RAW_READ = 66,
  STEP_RAW_WRITE = 67,
  STEP_RAW_NO_DATA = 68,
  STEP_COPY_PARTITION = 70,
  STEP_SHADOW_COPY_CLEANUP = 80,
  STEP_COMPLETE = 99,
};

// The failure text the driver writes for a step it failed itself; empty for the codes whose text
// the failing step writes.
const char* StepFailureText(uint64_t step);

// Clone phases written into the progress record.
enum eClonePhase : uint32_t { PHASE_PREPARING = 0, PHASE_COPYING = 1, PHASE_FINISHING = 2 };

// Diagnostic trace of the clone: one line to standard output, flushed.
void Trace(const std::string& line);

// The clone of the source drive's chosen partitions onto the target drive, made bootable.
// `target`, `source`: drive names whose first run of decimal digits is the drive number.
// `ranges`: per partition to copy, its start on the source and the size wanted on the target, in
// bytes, in target order. `sourceNotNvme`: the source is not on the NVMe bus. `clonedSystemLetter`
// receives the letter of the copy of C:. The step of a failure is left in the progress record.
StorageApi::eRetCode HandleCloneDrive_ShadowCopy(const std::string& target, const std::string& source,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                                 bool sourceNotNvme, char& clonedSystemLetter,
                                                 volatile StorageApi::sProgress* progress);

}  // namespace DiskCloneUtil
