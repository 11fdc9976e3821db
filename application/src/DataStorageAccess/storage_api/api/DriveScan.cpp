// The drive scan over every bus and the partition reader.
#include "api/DriveScan.h"

#include <QDebug>

#include <cctype>
#include <cstddef>
#include <cstring>

#include "api/BusScanSteps.h"
#include "api/NvmeBus.h"
#include "api/StorageApi.h"
#include "api/UsbBus.h"
#include "cmn/FsUtil.h"

namespace StorageApi {

namespace {

// With 48 bytes before the first entry and 144 bytes per entry, this has room for 56 partition
// entries.
constexpr DWORD kLayoutBufferBytes = 8192;
// These are the Windows STORAGE_BUS_TYPE numbers, as GetDeviceInfo delivers them.
constexpr uint8_t kBusUsb = 7, kBusSata = 11, kBusNvme = 17;

void trimBoth(std::string& text) {
  // Moves both ends inward and cuts once: "  AB 1 " becomes "AB 1", with inner blanks kept. Text
  // of blanks only ends with begin equal to end and so becomes empty. The unsigned char casts
  // matter because isspace is undefined for negative values.
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  text = text.substr(begin, end - begin);
}

// For a RAID adapter, `busType` is already the bus the device itself reports, if GetDeviceInfo
// could read it, so such a drive can still take the SATA or NVMe way.
eRetCode scanBus(uint32_t busType, sPHYDRVINFO& drive, unsigned int number, bool readSmart, sDriveInfo& record,
                 sProgress* progress) {
  switch (busType) {
    case kBusSata:
      return ScanDrive_SataBus(drive, number, readSmart, record, progress);
    case kBusNvme:
      return ScanDrive_NvmeBus(drive, number, readSmart, record, progress);
    default:  // USB, and RAID, SCSI, SAS... all go the bridge's way
      return ScanDrive_UsbBus(drive, number, readSmart, record, progress);
  }
}

// The steps every scan runs after the bus scan, whatever it returned. A bus scan that saw the
// cancel has closed the drive: nothing more is sent on its handle, which may already name
// another object.
void completeRecord(eRetCode busResult, sPHYDRVINFO& drive, const sAdapterInfo& adapter, sDriveInfo& record,
                    sProgress* progress) {
  if (busResult != OK) qDebug() << "[WARNING] Scan Drive is NOT_OK: " << static_cast<int32_t>(busResult);
  trimBoth(record.identify.model);
  trimBoth(record.identify.serial);
  trimBoth(record.identify.firmware);
  trimBoth(record.identify.configId);
  qDebug() << Q_FUNC_INFO << "Update adapter info";
  // Set after the bus scan, so the adapter's values replace whatever that scan left in these two
  // fields.
  record.busType = static_cast<uint8_t>(adapter.busType);
  record.maxTransferSectors = adapter.maxTransferSectors;
  if (drive.handle == INVALID_HANDLE_VALUE) return;
  qDebug() << Q_FUNC_INFO << "Update drive status";
  // The results of this call and of the partition scan are not checked: a drive whose status or
  // layout cannot be read still yields a record, with an empty partition list in the latter case.
  UpdateDriveStatus(drive.handle, record);
  qDebug() << Q_FUNC_INFO << "start scan partition";
  ScanPartition(drive.handle, record.partitions);
  if (progress) progress->current += 1;
}

// Open, cancel test, adapter: the common start of the single-drive scans. ABORTED when the run
// ends here (the progress record is finished only on cancel).
eRetCode startOne(bool opened, sPHYDRVINFO& drive, sAdapterInfo& adapter, sProgress* progress) {
  if (!opened) return ABORTED;
  if (StepAndCancelled(progress)) return CancelBusScan(drive, progress);
  if (GetDeviceInfo(drive.handle, adapter) != OK) {
    // The callers return at once on any result but OK, so the handle has to be closed here.
    ClosePhysicalDrive(drive);
    return ABORTED;
  }
  return OK;
}

// The bus scan and the record's completion of a single-drive scan; `info` receives the record
// unless the scan was cancelled.
eRetCode finishOne(sPHYDRVINFO& drive, unsigned int number, const sAdapterInfo& adapter, bool readSmart,
                   bool trimEnabled, sDriveInfo& info, sProgress* progress) {
  AppendProgressMessage(progress, "BusType: " + std::to_string(adapter.busType));
  sDriveInfo record;
  const eRetCode bus = scanBus(adapter.busType, drive, number, readSmart, record, progress);
  // Only a cancel throws the record away; after a FAIL the run goes on and delivers what was read.
  // Closing again is harmless, since ClosePhysicalDrive returns at once when the handle is already
  // invalid.
  if (bus == ABORTED) {
    ClosePhysicalDrive(drive);
    if (progress) progress->finish(ABORTED);
    return ABORTED;
  }
  completeRecord(bus, drive, adapter, record, progress);
  record.trimEnabled = trimEnabled ? 1 : 0;
  record.index = number;
  // Replaces the caller's whole record, which is why the index and the trim flag are put into
  // `record` first.
  info = record;
  ClosePhysicalDrive(drive);
  FsUtil::AttachVolumes(info);
  // Finished last, when `info` is already filled, so that whoever watches the progress does not
  // see the end before the result.
  if (progress) progress->finish(bus);
  return bus;
}

}  // namespace

eRetCode ScanDrive(std::vector<sDriveInfo>& drives, bool, bool readSmart, sProgress* progress) {
  drives.clear();
  if (progress) StartProgress(*progress, kScanAllTotal);
  qDebug() << Q_FUNC_INFO << "start";
  bool cancelled = false;
  // Drive numbers can have gaps, so a number that does not open is skipped and the loop goes on to
  // the limit.
  for (uint32_t number = 0; number < kMaxPhysicalDrives && !cancelled; ++number) {
    qDebug() << Q_FUNC_INFO << "Try open the Device";
    sPHYDRVINFO drive;
    if (!OpenPhysicalDrive(number, drive)) {
      qWarning() << Q_FUNC_INFO << "Cannot open the Device";
      // A drive that does not open counts as one whole drive scan, which keeps the progress moving
      // towards the total.
      if (progress) progress->current += kScanOneTotal;
      continue;
    }
    // Leaves the function directly; the drives collected so far stay in the list.
    if (StepAndCancelled(progress)) return CancelBusScan(drive, progress);
    sAdapterInfo adapter;
    if (GetDeviceInfo(drive.handle, adapter) != OK) {
      ClosePhysicalDrive(drive);
      continue;
    }
    AppendProgressMessage(progress, "BusType: " + std::to_string(adapter.busType));
    sDriveInfo record;
    const eRetCode bus = scanBus(adapter.busType, drive, number, readSmart, record, progress);
    completeRecord(bus, drive, adapter, record, progress);
    record.index = number;
    drives.push_back(record);
    ClosePhysicalDrive(drive);
    // A cancel during the bus scan ends the loop only after this drive's partial record was added,
    // unlike the single-drive scans, which drop it. The volumes are still attached before ABORTED
    // is returned.
    cancelled = bus == ABORTED;
  }
  qDebug() << Q_FUNC_INFO << "Update device info";
  FsUtil::AttachVolumesAll(drives);
  if (cancelled) {
    if (progress) progress->finish(ABORTED);
    return ABORTED;
  }
  // One recorded drive is enough for OK, even if its bus scan reported FAIL; an empty list is
  // reported as missing permission.
  if (!drives.empty()) {
    if (progress) progress->finish(OK);
    return OK;
  }
  qWarning() << Q_FUNC_INFO << "No permission";
  if (progress) progress->finish(NO_PERMISSION);
  return NO_PERMISSION;
}

eRetCode ScanDrive(const int& driveNumber, sDriveInfo& info, bool, bool readSmart, sProgress* progress) {
  if (progress) StartProgress(*progress, kScanOneTotal);
  sPHYDRVINFO drive;
  sAdapterInfo adapter;
  // The sign is tested before the cast, because -1 would turn into drive number 4294967295.
  const bool opened = driveNumber >= 0 && OpenPhysicalDrive(static_cast<uint32_t>(driveNumber), drive);
  const eRetCode start = startOne(opened, drive, adapter, progress);
  if (start != OK) return start;
  bool trimEnabled = false;
  if (GetDeviceMediaType(drive.handle, trimEnabled) != OK) {
    ClosePhysicalDrive(drive);
    return ABORTED;
  }
  return finishOne(drive, static_cast<unsigned int>(driveNumber), adapter, readSmart, trimEnabled, info, progress);
}

eRetCode ScanDrive(const std::string& path, sDriveInfo& info, bool, bool readSmart, sProgress* progress) {
  if (progress) StartProgress(*progress, kScanOneTotal);
  sPHYDRVINFO drive;
  sAdapterInfo adapter;
  const eRetCode start = startOne(OpenPhysicalDriveByPath(path, drive), drive, adapter, progress);
  if (start != OK) return start;
  // The index is taken from the caller's record and not from the path, so `info.index` must be set
  // before the call; it is passed by value and survives the overwriting of `info`. Trim is not
  // queried here, so the record ends with trimEnabled 0.
  return finishOne(drive, info.index, adapter, readSmart, false, info, progress);
}

eRetCode ScanPartition(HANDLE handle, sPartInfo& parts) {
  // Cleared before the query, so every failure leaves an empty list and no old entries.
  parts.clear();
  std::vector<uint8_t> buffer(kLayoutBufferBytes, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), kLayoutBufferBytes, &returned,
                       nullptr)) {
    qWarning() << Q_FUNC_INFO << "Device not support";
    return NOT_SUPPORT;
  }
  if (returned == 0) {
    qWarning() << Q_FUNC_INFO << "empty";
    return EMPTY;
  }
  const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
  // Only entries the reply holds whole are read, whatever count its header claims.
  const size_t entryBytes = sizeof(PARTITION_INFORMATION_EX);
  const size_t head = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
  // Counts the entries that fit after the header: a reply of 480 bytes holds (480 - 48) / 144 = 3.
  // If the header then claims 4, the smaller number, 3, is used.
  const size_t fits = returned > head ? (std::min<size_t>(returned, kLayoutBufferBytes) - head) / entryBytes : 0;
  const size_t count = std::min<size_t>(returned >= head ? layout->PartitionCount : 0, fits);
  for (size_t i = 0; i < count; ++i) {
    const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
    // An MBR layout also lists unused table slots, which have length 0; an entry numbered 0 cannot
    // be addressed as a partition.
    if (e.PartitionLength.QuadPart == 0 || e.PartitionNumber == 0) continue;
    sPartEntry p;
    p.name = FsUtil::GetPartitionTypeName(e);
    p.number = e.PartitionNumber;
    p.offset = static_cast<uint64_t>(e.StartingOffset.QuadPart);
    p.length = static_cast<uint64_t>(e.PartitionLength.QuadPart);
    p.sectors = p.length >> 9;
    p.isGpt = e.PartitionStyle == PARTITION_STYLE_GPT ? 1 : 0;
    if (p.isGpt) {
      std::memcpy(p.partitionId.data(), &e.Gpt.PartitionId, 16);
      std::memcpy(p.typeId.data(), &e.Gpt.PartitionType, 16);
    } else {
      // An MBR entry carries a one-byte type and no type GUID, so `typeId` keeps its initial
      // value. Every style other than GPT comes this way.
      std::memcpy(p.partitionId.data(), &e.Mbr.PartitionId, 16);
    }
    parts.push_back(p);
  }
  // NOT_FOUND means the layout was read but held no usable entry, as opposed to EMPTY for a reply
  // without any bytes.
  return parts.empty() ? NOT_FOUND : OK;
}

eRetCode ScanPartitionByPath(const std::string& path, sPartInfo& parts) {
  parts.clear();
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!OpenDeviceHandle(path, handle)) return NO_PERMISSION;
  const eRetCode result = ScanPartition(handle, parts);
  CloseDeviceHandle(handle);
  return result;
}

eRetCode RefreshSmart(const std::string& path, sDriveInfo& info) {
  // Clears the record before the drive is opened, so after a failure the caller holds a cleared
  // record and not the earlier values. RefreshSmartByHandle itself does not clear it.
  ClearDriveInfo(info);
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!OpenDeviceHandle(path, handle)) return NO_PERMISSION;
  const int32_t result = RefreshSmartByHandle(handle, info);
  CloseDeviceHandle(handle);
  return result == 0 ? OK : FAIL;
}

// The handle stays open and belongs to the caller, on failure as well.
int32_t RefreshSmartByHandle(HANDLE handle, sDriveInfo& info) {
  sAdapterInfo adapter;
  if (GetDeviceInfo(handle, adapter) != OK) return -1;
  int32_t result = -1;
  switch (adapter.busType) {
    case kBusSata:
      result = RefreshSmart_SataBus(handle, info);
      break;
    case kBusNvme:
      result = RefreshSmart_NvmeBus(handle, info);
      break;
    case kBusUsb:
    default:
      result = RefreshSmart_UsbBus(handle, &info);
      break;
  }
  // The bus type and transfer limit are written only after a successful refresh.
  if (result != 0) return -1;
  info.busType = static_cast<uint8_t>(adapter.busType);
  info.maxTransferSectors = adapter.maxTransferSectors;
  return 0;
}

}  // namespace StorageApi
