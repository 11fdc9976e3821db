// The NVMe branch of the drive scan and of the S.M.A.R.T. refresh: identity and features from
// Identify Controller and Identify Namespace, the PCIe link text, and the SMART / Health log as
// attributes 377 to 411 with the temperature, host totals and life left derived from them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "api/StorageTypes.h"

namespace StorageApi {

constexpr size_t kNvmeIdentifySize = 4096;
constexpr size_t kNvmeHealthLogSize = 512;
// Namespaces looked at, at most: a controller may report far more than it has active.
constexpr uint32_t kNvmeMaxNamespaces = 1024;

using NvmeIdentifyBlock = std::array<uint8_t, kNvmeIdentifySize>;

// OK, or FAIL (with `info` untouched) when Identify Controller or a health log of an active
// namespace cannot be read. `driveNumber` and `readSmart` are not used: the health log is always
// read and the number comes from `drive.index`.
eRetCode ScanDrive_NvmeBus(sPHYDRVINFO& drive, unsigned int driveNumber, bool readSmart, sDriveInfo& info,
                           sProgress* progress);
// The health-log part of the scan alone: 0, or -1 when a request fails.
int32_t RefreshSmart_NvmeBus(HANDLE handle, sDriveInfo& info);

// Model, serial and firmware (up to their first zero byte), "N/A" as configuration id and the
// summed namespace sizes in 512-byte sectors (each namespace's blocks at the size of its LBA
// format in use; a namespace without a usable block size is left out); vendor and features stay.
// Always 0.
int32_t ConvertNvmeIdentify(const uint8_t* controller, const std::vector<NvmeIdentifyBlock>& namespaces,
                            sIdentifyInfo& out);
// OK, or OUT_OF_SPACE when a 128-bit counter does not fit in 64 bits (the ids before it stay).
eRetCode ConvertNvmeHealthLog(const uint8_t* log, SmartAttributeMap& attributes);
// The feature flags an NVMe controller gives (all but TRIM). Always 0.
int32_t ConvertNvmeFeatures(const uint8_t* controller, sFeatures& features);
// "NVM Express 1.0/1.1" below version 1.2, else "NVM Express <major>.<minor>".
std::string NvmeSpecVersionText(uint32_t ver);
// Temperature, host reads and writes and life left from attributes 382, 377, 378 and 385.
void ComputeNvmeDerivedValues(sDriveInfo& info);

}  // namespace StorageApi
