// The drive scan: one drive by number or by path, or every drive of the computer, each opened,
// handed to the scan of its bus, completed with the adapter, disk status and partition table and
// given its volumes; the S.M.A.R.T. refresh of one drive on any bus; and the partition reader.
// Everything runs synchronously on the caller's thread with an optional progress record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/StorageTypes.h"

namespace StorageApi {

// Progress totals: sixteen drive numbers of six steps, or six for one drive.
constexpr uint64_t kScanAllTotal = 96;
constexpr uint64_t kScanOneTotal = 6;

// Every drive 0 to 15 that opens, in ascending number. OK with at least one record,
// NO_PERMISSION with none, ABORTED on cancel (the records collected so far stay). A bus scan's
// failure is logged and its record kept. The first bool is not used.
eRetCode ScanDrive(std::vector<sDriveInfo>& drives, bool, bool readSmart, sProgress* progress);
// One drive by number. OK; ABORTED, with `info` as it was, when the drive does not open, its
// adapter or TRIM property cannot be read, or on cancel; a bus scan's failure code with the
// completed record stored (an absent drive has an empty `name`).
eRetCode ScanDrive(const int& driveNumber, sDriveInfo& info, bool, bool readSmart, sProgress* progress);
// One drive by device path; `info.index` must hold its number. As by number, without the TRIM
// property.
eRetCode ScanDrive(const std::string& path, sDriveInfo& info, bool, bool readSmart, sProgress* progress);

// The partition table of an open drive: OK, NOT_FOUND without a usable entry, NOT_SUPPORT when
// the layout cannot be read, EMPTY when nothing came back.
eRetCode ScanPartition(HANDLE handle, sPartInfo& parts);
// The same on a path it opens (NO_PERMISSION when it does not open).
eRetCode ScanPartitionByPath(const std::string& path, sPartInfo& parts);

// Re-reads the S.M.A.R.T. data of the drive at `path` into a cleared `info`: OK, NO_PERMISSION
// when it does not open, FAIL.
eRetCode RefreshSmart(const std::string& path, sDriveInfo& info);
// The refresh on an open drive, by its bus: 0, or -1.
int32_t RefreshSmartByHandle(HANDLE handle, sDriveInfo& info);

}  // namespace StorageApi

// The SATA branch of the drive scan: IDENTIFY DEVICE, then with `readSmart` the S.M.A.R.T. data
// and thresholds. OK; FAIL with `info` untouched when IDENTIFY fails; FAIL with the identity in
// `info` when a S.M.A.R.T. read fails; ABORTED on cancel (the drive closed, the record finished).
StorageApi::eRetCode ScanDrive_SataBus(sPHYDRVINFO& drive, unsigned int driveNumber, bool readSmart,
                                       StorageApi::sDriveInfo& info, StorageApi::sProgress* progress);
// S.M.A.R.T. data and thresholds into `info`'s attributes and derived values: 0, or -1 with
// nothing written.
int32_t RefreshSmart_SataBus(HANDLE handle, StorageApi::sDriveInfo& info);
