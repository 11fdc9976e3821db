// The ATA drive record as a whole: its copy into the layer's drive record, the list of the ATA
// drives of the computer, and the drive-level queries of the unit.
#include <array>
#include <cstring>
#include <vector>

#include "api/StorageApi.h"
#include "cmn/AtaCmd.h"
#include "cmn/CoreData.h"
#include "cmn/SystemUtil.h"

namespace {

const char* const kMessages[] = {
    nullptr,
    "Some valid drives are skipped.\nPlease check Setting::Select Device",
    "Please run this program as administrator",
};

// The layer's message sink: this program shows none of the unit's messages.
void messageSink(const char*) {}

}  // namespace

void CopyFeaturesToDriveInfo(const tATAFeatures& features, StorageApi::sFeatures& flags) {
  StorageApi::ClearFeatures(flags);
  flags.ataMajorVersion = features.ataVersion;
  flags.lba48 = features.lba48Mode;
  flags.dma = features.dma;
  flags.word168Bit14 = features.overProvision;
  flags.trim = features.trim;
  flags.smart = features.smart;
  flags.security = features.security;
  flags.ncq = features.ncq;
  flags.selfTest = features.selfTest;
  flags.secureWipe = features.security;  // an ATA drive erases through its security feature set
  flags.firmwareUpgrade = features.downloadMicrocode;
}

void CopyIdentifyToDriveInfo(const tATAIdentifyData& identify, StorageApi::sIdentifyInfo& info) {
  StorageApi::ClearIdentifyInfo(info);
  info.capacity = identify.userCapacity;
  info.vendor = identify.vendor;
  info.model = identify.model;
  info.serial = identify.serial;
  info.firmware = identify.firmware;
  CopyFeaturesToDriveInfo(identify.features, info.features);
}

void CopyToDriveInfo(const tATADriveData& record, StorageApi::sDriveInfo& info) {
  info.name = record.identify.name;
  CopyIdentifyToDriveInfo(record.identify, info.identify);
  info.specVersion = record.identify.specVersion;
  info.transferMode = record.identify.transferMode;
  MergeSmartAttributes(record, info);
}

namespace {

// A block whose integrity the drive vouches for: IDENTIFY data that carry the signature A5h in
// word 255, and S.M.A.R.T. data and thresholds, sum to 0 over their 512 bytes.
bool blockIsWhole(uint32_t command, const uint8_t* block) {
  if (command == CMD_IDENTIFY_DEVICE && block[510] != 0xA5) return true;  // no checksum given
  return SystemUtil::IsAtaChecksumValid(block, kAtaBlockBytes);
}

}  // namespace

bool ReadAtaBlock(HANDLE drive, uint32_t command, uint8_t* block) {
  if (!block) return false;
  // S.M.A.R.T. data with a bad checksum are read once more, as a transfer may have garbled them;
  // a second bad block, like a garbled IDENTIFY, is a failed read.
  const int tries = command == CMD_IDENTIFY_DEVICE ? 1 : 2;
  for (int i = 0; i < tries; ++i) {
    AtaCmd cmd;
    cmd.initialize(0, 1, command);
    if (!cmd.send(drive) || cmd.decodeStatus() != CMD_ERROR_NONE) return false;
    if (!blockIsWhole(command, cmd.data())) continue;
    std::memcpy(block, cmd.data(), kAtaBlockBytes);
    return true;
  }
  return false;
}

bool IsSerialSelected(const tSerialFilter& serials, const std::string& serial) {
  return serials.empty() || serials.count(serial) != 0;
}

uint8_t ListAtaDrives(tATADriveList& out, bool withSmart, const tSerialFilter& serials) {
  out.clear();
  std::vector<sPHYDRVINFO> drives;
  OpenAllPhysicalDrives(drives);
  for (size_t position = 0; position < drives.size(); ++position) {
    const sPHYDRVINFO& drive = drives[position];
    tATADriveData record;
    std::array<uint8_t, kAtaBlockBytes> identify{};
    if (!ReadAtaBlock(drive.handle, CMD_IDENTIFY_DEVICE, identify.data())) continue;
    DecodeIdentify(identify.data(), drive.path, record.identify);
    // The position in the enumeration, which differs from the drive number when a lower
    // numbered drive did not open.
    record.identify.index = static_cast<uint8_t>(position);
    if (!IsSerialSelected(serials, record.identify.serial)) continue;
    if (withSmart) {
      std::array<uint8_t, kAtaBlockBytes> data{};
      std::array<uint8_t, kAtaBlockBytes> thresholds{};
      if (!ReadAtaBlock(drive.handle, CMD_SMART_READ_DATA, data.data()) ||
          !ReadAtaBlock(drive.handle, CMD_SMART_READ_THRESHOLD, thresholds.data()))
        continue;
      ParseSmartAttributes(data.data(), thresholds.data(), record.attributes);
    }
    out.push_back(record);
  }
  CloseAllPhysicalDrives(drives);
  if (!out.empty()) return 0;
  return drives.empty() ? 2 : 1;
}

bool IsTrimEnabled(HANDLE drive) {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceTrimProperty;
  query.QueryType = PropertyStandardQuery;
  DEVICE_TRIM_DESCRIPTOR descriptor{};
  DWORD returned = 0;
  if (!DeviceIoControl(drive, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &descriptor, sizeof descriptor,
                       &returned, nullptr))
    return false;
  return returned == sizeof descriptor && descriptor.TrimEnabled != 0;
}

bool OpenDeviceShareRead(const std::string& path, HANDLE& out) {
  return StorageApi::OpenDeviceShareRead(path, out) == StorageApi::OK;
}

const char* ReportMessageText(int code) {
  if (code < 0 || code >= int(std::size(kMessages))) return nullptr;
  return kMessages[code];
}

void ReportMessage(int code) {
  if (const char* text = ReportMessageText(code)) messageSink(text);
}
