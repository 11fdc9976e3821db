// The target side of a clone before any data is copied: its partition tables wiped, whatever
// partitions Windows still sees deleted, the disk cleaned, converted to GPT and partitioned as
// planned with each volume formatted as its source, and the result read back against the plan.
// Every change but the wipe goes through diskpart scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/StorageTypes.h"
#include "cmn/DiskCloneUtil.h"

namespace DiskCloneUtil {

// Bytes zeroed at each end of the target: the protective MBR with the primary GPT header and
// first entries, and the backup GPT header with the last entries.
constexpr uint32_t kPartTableWipeBytes = 4096;

// OK; 4 when the drive cannot be opened; 5 when a seek fails.
StorageApi::eRetCode RemovePartTable(uint32_t diskNumber);
// Always OK. Lists the partitions diskpart sees on target.index and fills `script` with the lines
// that delete them; empty when none is listed (or the listing fails), which the script runner
// treats as done without starting diskpart.
StorageApi::eRetCode GenScript_RemovePart(const sDcDriveInfo& target, std::string& script);
// Always OK: the whole script that cleans the target, converts it to GPT and creates the plan.
StorageApi::eRetCode GenScript_CreatePart(const sDcDriveInfo& target, std::string& script);
// OK, or 10 when the disk's layout differs from the plan in a partition's number, kind, start or
// length, in the count of partitions or in the disk, or cannot be read.
StorageApi::eRetCode VerifyPartitions(uint32_t diskNumber, const sDcDriveInfo& plan);

}  // namespace DiskCloneUtil

// The lines of one planned partition: the create line, then its format lines (none for a reserved
// partition or one without a volume); nothing for a partition of an unknown kind, which is not
// created. Always OK.
StorageApi::eRetCode GenScript_CreatePart(const DiskCloneUtil::sDcPartInfo& partition, std::string& lines);
// "select disk N" then "list partition".
std::string GenScript_ListPart(uint32_t diskNumber);
// "rescan", "select disk N", "attributes disk clear readonly ".
std::string GenScript_ClearReadOnly(uint32_t diskNumber);
// True when diskpart switched automount as asked.
bool automountTurn(bool enable);
// 0, or 0xFFFFFFFF when diskpart failed.
uint32_t onlineDisk(uint32_t diskNumber);
// The numbers of the partitions a "list partition" output shows, in its order.
void listPartitionNumbers(const std::string& output, std::vector<uint32_t>& numbers);
