#include "ToolOperations.h"

#include "api/DriveScan.h"
#include "api/FirmwareUpdate.h"
#include "api/SecureErase.h"
#include "api/SelfTest.h"
#include "api/StorageSchedule.h"

namespace {

// The program's operations: the storage layer's scans and drive tools. Every caller of the
// drive manager passes both scan flags true and no progress record to the scans.
class LayerOperations : public ToolOperations {
 public:
  StorageApi::eRetCode scanDrive(int driveNumber, StorageApi::sDriveInfo& info) override {
    return StorageApi::ScanDrive(driveNumber, info, true, true, nullptr);
  }
  StorageApi::eRetCode scanDrive(const std::string& path, StorageApi::sDriveInfo& info) override {
    return StorageApi::ScanDrive(path, info, true, true, nullptr);
  }
  StorageApi::eRetCode refreshSmart(const std::string& path, StorageApi::sDriveInfo& info) override {
    return StorageApi::RefreshSmart(path, info);
  }
  StorageApi::eRetCode selfTest(const std::string& path, std::vector<StorageApi::sSelfTestLog>* logs,
                                StorageApi::sSelfTestMode mode, StorageApi::sProgress* progress) override {
    return StorageApi::SelfTest(path, logs, mode, progress);
  }
  StorageApi::eRetCode secureErase(uint64_t& driveId, const std::string& path, StorageApi::sProgress* progress,
                                   unsigned retries) override {
    return StorageApi::SecureErase(driveId, path, progress, retries);
  }
  StorageApi::eRetCode updateFirmware(const std::string& path, const std::string& firmwarePath,
                                      StorageApi::sProgress* progress) override {
    return StorageApi::UpdateFirmware(path, firmwarePath.c_str(), progress);
  }
  StorageApi::eRetCode cloneDrive(const std::string& target, const std::string& source,
                                  const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool sourceNotNvme,
                                  char& clonedSystemLetter, StorageApi::sProgress* progress) override {
    return StorageApi::CloneDrive(target, source, ranges, sourceNotNvme, clonedSystemLetter, progress);
  }
};

OperationsSlot<ToolOperations>& slot() {
  static LayerOperations layer;
  static OperationsSlot<ToolOperations> operations(layer);
  return operations;
}

}  // namespace

OperationsSlot<ToolOperations>::Call toolOperations() {
  return slot().acquire();
}

void setToolOperations(ToolOperations* operations) {
  slot().replace(operations);
}
