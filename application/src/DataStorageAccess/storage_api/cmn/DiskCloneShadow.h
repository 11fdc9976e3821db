// Shadow copies of the running Windows volume: a snapshot of C: taken through the Volume Shadow
// Copy Service before the target is partitioned, so that the copy reads a volume that no longer
// changes; its device path comes from vssadmin, and vssadmin deletes the snapshots at the end.
#pragma once

#include <string>
#include <vector>

#include "api/StorageTypes.h"
#include "cmn/DiskCloneUtil.h"

// The partition that holds the running Windows: a data volume holding the Windows directory. The
// boot repair looks for the Windows partition the same way.
bool IsSelectedSystemPartition(const DiskCloneUtil::sDcPartInfo& partition);

// One snapshot of C: per selected partition, its id (without braces) and device path stored in the
// record. OK also when nothing is selected; 6 when vssadmin did not start; 7 when vssadmin shows
// no device path (which is also how a failed snapshot ends, its id being empty).
StorageApi::eRetCode ShadowCopy_Create(std::vector<DiskCloneUtil::sDcPartInfo>& partitions);
// Deletes the snapshots of the selected partitions with one vssadmin command line, then releases
// the service objects that kept every snapshot taken since the last clean-up. Always OK.
StorageApi::eRetCode ShadowCopy_Cleanup(std::vector<DiskCloneUtil::sDcPartInfo>& partitions);
// A copy-backup snapshot of "C:\": its id in braces as StringFromGUID2 writes it, or empty when a
// step of the service failed (the step and its result are written to the standard error stream).
// The snapshot lasts until ShadowCopy_Cleanup.
std::string ShadowCopy_TakeSnapshot();
// OK and the "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN" path of vssadmin's first line that
// holds one; NOT_FOUND, `devicePath` untouched, when none does.
StorageApi::eRetCode ShadowCopy_ParseVolume(const std::string& output, std::string& devicePath);
