// The storage layer's records as plain text: the display text of one S.M.A.R.T. raw value (the
// drive manager's attribute objects take it as their value text), bus-type names for log lines,
// and the drive report with its identify block, partition lines and attribute table. Every
// operation returns a new string and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/StorageTypes.h"

namespace StorageApi {

// Display text of a raw value by attribute id; see FormatSmartRawValue.
std::string GetSmartRawText(uint16_t id, uint32_t rawLow, uint32_t rawHigh);
// "BusTypeNvme(17)"; empty for a value Windows does not name.
std::string BusTypeToString(uint32_t busType);

// One attribute with ";" between the fields (ATA or NVMe form by kind), or
// "Unknown_Attribute_Type".
std::string SmartAttributeToString(const sSmartAttribute& attribute);
// The same with single blanks between the fields, after `indent` blanks.
std::string SmartAttributeRowToString(const sSmartAttribute& attribute, uint32_t indent);
// One row per attribute in key order; the header (ATA or NVMe by the first entry's kind) first
// when asked for.
std::string SmartAttributesToString(const SmartAttributeMap& attributes, bool withHeader, uint32_t indent);

std::string DriveReportToString(const sDriveInfo& info, uint32_t indent);
std::string DriveInfoToString(const sDriveInfo& info, uint32_t indent);
std::string IdentifyToString(const sIdentifyInfo& identify, uint32_t indent);
// Five flag lines; the last has no line end of its own.
std::string FeaturesToString(const sFeatures& features, uint32_t indent);
std::string AdapterInfoToString(const sAdapterInfo& adapter, uint32_t indent);

std::string PartitionListToString(const sPartInfo& partitions, uint32_t indent);
// One line without a line end (it ends with a blank).
std::string PartitionToString(const sPartEntry& partition, uint32_t indent);
std::wstring PartitionListToWString(const sPartInfo& partitions, uint32_t indent);
// The narrow line with the partition's name, and a volume line when a volume is attached.
std::wstring PartitionToWString(const sPartEntry& partition, uint32_t indent);

// A hex dump with the default options.
std::string BufferToString(const uint8_t* buffer, uint32_t length);

}  // namespace StorageApi

namespace FsUtil {

// The text DumpDrives prints for these records, the wide parts as UTF-8.
std::string DumpDrivesText(const std::vector<StorageApi::sDriveInfo>& drives);
// Scans every drive without S.M.A.R.T. data, attaches the volumes and prints each drive with its
// partitions and volumes to the standard output. Returns 0.
int32_t DumpDrives();

}  // namespace FsUtil
