// The USB branch of the drive scan and of the S.M.A.R.T. refresh.
#include "api/UsbBus.h"

#include <QDebug>
#include <QString>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "api/BusScanSteps.h"
#include "api/StorageApi.h"
#include "api/Uasp.h"
#include "cmn/ControllerSdk.h"
#include "cmn/CoreData.h"
#include "cmn/ErrorTexts.h"
#include "cmn/FsUtil.h"
#include "cmn/ScsiCmd.h"
#include "cmn/StringUtil.h"
#include "cmn/SystemUtil.h"

namespace {

using Block = std::array<uint8_t, kAtaBlockBytes>;

const char* const kKlu = "KLU";
const char* const kKmu = "KMU";
const char* const kKnu = "KNU";
const char* const kTessel = "Tessel QRZ";
const char* const kUasp = "UASP";

std::mutex& usbScanMutex() {
  static std::mutex m;
  return m;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool isMakerModel(const std::string& text) {
  return text == kKlu || contains(text, kKmu) || contains(text, kKnu);
}

// The drive's answer must be one: an all-zero block is what a bridge returns that did not run
// the command, and a block carrying the ATA checksum signature must add up.
bool plausibleBlock(const uint8_t* block) {
  bool nonZero = false;
  for (uint32_t i = 0; i < kAtaBlockBytes && !nonZero; ++i) nonZero = block[i] != 0;
  if (!nonZero) return false;
  return block[510] != 0xA5 || SystemUtil::IsAtaChecksumValid(block, kAtaBlockBytes);
}

// One 512-byte ATA data-in command through SAT: true with the data in `block`, false (block
// zeroed) when it was not sent, the bridge reported an error or the answer is no answer.
bool readSatBlock(HANDLE handle, uint32_t command, uint8_t* block, bool checkIntegrity) {
  std::memset(block, 0, kAtaBlockBytes);
  ScsiCmd cmd;
  cmd.initializeSat(0, 1, command);
  if (!cmd.send(handle) || cmd.decodeSense() != CMD_ERROR_NONE || !cmd.data()) return false;
  std::memcpy(block, cmd.data(), kAtaBlockBytes);
  if (checkIntegrity && !plausibleBlock(block)) {
    std::memset(block, 0, kAtaBlockBytes);
    return false;
  }
  return true;
}

// The S.M.A.R.T. blocks through SAT, checked as on SATA: a block whose checksum does not add up
// may have been garbled on its way and is read once more; a second bad one is a failed read. An
// all-zero answer sums to 0: no attribute, not a failure.
bool readSatSmartBlock(HANDLE handle, uint32_t command, uint8_t* block) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!readSatBlock(handle, command, block, false)) return false;
    if (SystemUtil::IsAtaChecksumValid(block, kAtaBlockBytes)) return true;
    qWarning() << "S.M.A.R.T. block" << Qt::hex << command << "through SAT has a bad checksum";
  }
  std::memset(block, 0, kAtaBlockBytes);
  return false;
}

bool allZero(const uint8_t* block, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i)
    if (block[i]) return false;
  return true;
}

struct DescriptorTexts {
  std::string vendor, product, serial;
};

std::string descriptorText(const STORAGE_DEVICE_DESCRIPTOR* d, DWORD offset) {
  if (offset == 0 || offset == 0xFFFFFFFFu || offset >= d->Size) return std::string();
  const char* p = reinterpret_cast<const char*>(d) + offset;
  const size_t length = strnlen(p, d->Size - offset);
  std::string text(p, length);
  Trim(text);
  return text;
}

// false when the descriptor cannot be read.
bool readDescriptorTexts(HANDLE handle, DescriptorTexts& out) {
  STORAGE_DEVICE_DESCRIPTOR* d = nullptr;
  if (!StorageApi::GetDeviceDescriptor(handle, &d) || !d) return false;
  out.vendor = descriptorText(d, d->VendorIdOffset);
  out.product = descriptorText(d, d->ProductIdOffset);
  out.serial = descriptorText(d, d->SerialNumberOffset);
  LocalFree(d);
  return true;
}

// Temperature, host totals and life left from the health attributes a bridge block gave.
void deriveBridgeValues(StorageApi::sDriveInfo& info) {
  uint32_t low = 0, high = 0;
  // 0 Kelvin is no reading: the record keeps its temperature rather than -273 degrees.
  if (GetSmartAttributeRaw(info.smartAttributes, 382 & 0xFF, low, high) && low)
    info.temperature = static_cast<int64_t>(low) - 273;
  if (GetSmartAttributeRaw(info.smartAttributes, 377 & 0xFF, low, high))
    info.totalRead = (uint64_t(high) << 32 | low) * 1000;
  if (GetSmartAttributeRaw(info.smartAttributes, 378 & 0xFF, low, high))
    info.totalWritten = (uint64_t(high) << 32 | low) * 1000;
  if (GetSmartAttributeRaw(info.smartAttributes, 383 & 0xFF, low, high)) info.lifeLeft = low;
}

// The SDK's firmware text for the maker's drive: one attempt of initialisation and lookup.
enum class SdkOutcome { InitFailed, VersionFailed, Done };
SdkOutcome askSdk(tATAIdentifyData& identity) {
  if (!KLU_SDK_Init()) return SdkOutcome::InitFailed;
  char version[100] = {};
  if (!KLU_GetFirmwareVersion(identity.index, version)) return SdkOutcome::VersionFailed;
  identity.firmware = version;
  return SdkOutcome::Done;
}

StorageApi::eRetCode scanLocked(sPHYDRVINFO& drive, unsigned int driveNumber, bool readSmart,
                                StorageApi::sDriveInfo& info, StorageApi::sProgress* progress) {
  tATADriveData record;
  tATAIdentifyData& id = record.identify;
  Block identify{};
  const bool identified = readSatBlock(drive.handle, CMD_IDENTIFY_DEVICE, identify.data(), true);
  DecodeIdentify(identify.data(), drive.path, id);
  id.index = static_cast<uint8_t>(driveNumber);

  // Whether the drive gave an identity of its own kind: IDENTIFY, its descriptor texts (the
  // maker's drives) or the NVMe tunnels (UASP drives).
  bool hasIdentity = identified;
  bool healthByTunnel = false;
  DescriptorTexts texts;
  if (!readDescriptorTexts(drive.handle, texts)) {
    std::printf("[ERROR] Scan Info - querydeviceDescriptor() failed\n");
  } else {
    if (id.serial.empty() || isMakerModel(texts.product)) {
      id.vendor = texts.vendor;
      id.model = texts.product;
      id.serial = texts.serial;
    }
    uint64_t diskSize = 0;
    uint32_t bytesPerSector = 0;
    if (FsUtil::GetDriveGeometry(drive.handle, &diskSize, &bytesPerSector))
      id.userCapacity = diskSize / bytesPerSector;
    else
      qDebug() << "GetDriveGeometry failed :" << QString::fromStdString(GetLastErrorText());

    if (id.model == kKlu) {
      id.specVersion = kUasp;
      if (!KLU_SDK_Init()) {
        std::printf("[ERROR] Scan Info - KLU_SDK_Init() failed\n");
        // Listed by what Windows reports of it, without a firmware version.
        CopyToDriveInfo(record, info);
        return StorageApi::FAIL;
      }
      char version[100] = {};
      if (!KLU_GetFirmwareVersion(id.index, version))
        std::printf("[ERROR] Scan Info - KLU_GetFirmwareVersion() failed\n");
      else
        id.firmware = version;
      hasIdentity = true;
    } else if (texts.product == kTessel) {
      id.specVersion = kUasp;
      id.vendor = texts.vendor;
      id.model = texts.product;
      id.serial = texts.serial;
      hasIdentity = true;
    } else if (!contains(texts.product, kKmu) && !contains(texts.product, kKnu) &&
               StorageApi::isUASP(QString::fromStdString(drive.path))) {
      // Read into a record of its own: whether the tunnels answered is told by what they
      // wrote, not by what the caller's record held before.
      StorageApi::sDriveInfo tunnel;
      StorageApi::getUASPInfo(static_cast<int>(drive.index), tunnel, true);
      if (!tunnel.identify.model.empty()) {
        id.specVersion = tunnel.specVersion;
        id.firmware = tunnel.identify.firmware;
        id.serial = tunnel.identify.serial;
        id.model = tunnel.identify.model;
        id.vendor = tunnel.identify.vendor;
        id.transferMode = "Unknown";
        hasIdentity = true;
        // The tunnel read the health log; SAT would only fail on an NVMe drive.
        healthByTunnel = !tunnel.smartAttributes.empty();
        if (healthByTunnel) {
          info.smartAttributes = tunnel.smartAttributes;
          info.temperature = tunnel.temperature;
          info.totalRead = tunnel.totalRead;
          info.totalWritten = tunnel.totalWritten;
          info.lifeLeft = tunnel.lifeLeft;
        }
      }
    } else if (contains(id.model, kKmu) || contains(id.model, kKnu)) {
      id.specVersion = kUasp;
      for (int attempt = 1; attempt <= 2; ++attempt) {
        const SdkOutcome outcome = askSdk(id);
        if (outcome == SdkOutcome::Done) break;
        if (outcome == SdkOutcome::InitFailed) {
          std::printf("[ERROR] Scan Info - KNU_SDK_Init() failed\n");
          if (attempt == 2) {
            CopyToDriveInfo(record, info);
            return StorageApi::FAIL;
          }
        } else {
          std::printf("[ERROR] Scan Info - KNU_GetFirmwareVersion() failed\n");
        }
      }
      hasIdentity = true;
    }
  }
  if (!hasIdentity) {
    // A bridge without SAT, a pooled disk or tunnels that fail: the drive is still there, and is
    // listed by the identity Windows reports (its descriptor texts and geometry), with FAIL.
    qWarning() << Q_FUNC_INFO << "fail to execute command";
    if (progress) progress->current += 5;
    CopyToDriveInfo(record, info);
    return StorageApi::FAIL;
  }

  if (StorageApi::StepAndCancelled(progress)) return StorageApi::CancelBusScan(drive, progress);
  if (!readSmart) {
    if (progress) progress->current += 4;
    CopyToDriveInfo(record, info);
    return StorageApi::OK;
  }
  if (isMakerModel(texts.product)) {
    uint8_t block[512] = {};
    // A failed or cut request, or a block of zeros (a bridge that did not run it), holds no
    // health values: 0 degrees Kelvin and 0 % life are no reading, so the identity goes alone.
    if (!ScsiBridgeHealthCmd(drive.handle, block) || allZero(block, sizeof block)) {
      qWarning() << Q_FUNC_INFO << "the bridge's health block cannot be read";
      CopyToDriveInfo(record, info);
      return StorageApi::FAIL;
    }
    ParseBridgeHealthBlock(block, info.smartAttributes);
    deriveBridgeValues(info);
    CopyToDriveInfo(record, info);
    return StorageApi::OK;
  }
  if (healthByTunnel) {
    if (progress) progress->current += 3;
    CopyToDriveInfo(record, info);
    return StorageApi::OK;
  }
  return StorageApi::ReadSmartSteps(drive, record, info, progress, &readSatSmartBlock);
}

void setLe(StorageApi::SmartAttributeMap& map, uint16_t id, const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  SetSmartAttributeRaw(map, id, static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32));
}

}  // namespace

int32_t ParseBridgeHealthBlock(const uint8_t* block, StorageApi::SmartAttributeMap& attributes) {
  setLe(attributes, 382, block + 1, 2);
  setLe(attributes, 383, block + 3, 1);
  setLe(attributes, 384, block + 4, 1);  // available spare threshold
  setLe(attributes, 377, block + 32, 8);
  setLe(attributes, 378, block + 48, 8);
  setLe(attributes, 379, block + 112, 6);
  setLe(attributes, 380, block + 128, 6);
  setLe(attributes, 381, block + 144, 6);
  return 0;
}

StorageApi::eRetCode ScanDrive_UsbBus(sPHYDRVINFO& drive, unsigned int driveNumber, bool readSmart,
                                      StorageApi::sDriveInfo& info, StorageApi::sProgress* progress) {
  std::unique_lock<std::mutex> lock(usbScanMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& e) {
    qWarning() << Q_FUNC_INFO << "cannot take the USB scan lock:" << e.what();
    return StorageApi::FAIL;
  }
  return scanLocked(drive, driveNumber, readSmart, info, progress);
}

int32_t RefreshSmart_UsbBus(HANDLE handle, StorageApi::sDriveInfo* info) {
  if (!info) return -1;
  DescriptorTexts texts;
  if (!readDescriptorTexts(handle, texts)) return -1;
  if (texts.product == kKlu) {
    uint8_t block[512] = {};
    if (!ScsiBridgeHealthCmd(handle, block) || allZero(block, sizeof block)) return -1;
    ParseBridgeHealthBlock(block, info->smartAttributes);
    deriveBridgeValues(*info);
    return 0;
  }
  if (texts.product == kTessel) return StorageApi::RefreshSmartBlocks(handle, *info, &readSatSmartBlock);
  return -1;
}
