// The storage layer's drive operations that the drive tools and the drive manager run, behind one
// interface: the program runs the layer's own, and a test can put in operations of its own (a
// scan that hangs, an erase that changes the serial number).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OperationsSlot.h"
#include "api/StorageTypes.h"

class ToolOperations {
 public:
  virtual ~ToolOperations() = default;

  virtual StorageApi::eRetCode scanDrive(int driveNumber, StorageApi::sDriveInfo& info) = 0;
  virtual StorageApi::eRetCode scanDrive(const std::string& path, StorageApi::sDriveInfo& info) = 0;
  virtual StorageApi::eRetCode refreshSmart(const std::string& path, StorageApi::sDriveInfo& info) = 0;
  virtual StorageApi::eRetCode selfTest(const std::string& path, std::vector<StorageApi::sSelfTestLog>* logs,
                                        StorageApi::sSelfTestMode mode, StorageApi::sProgress* progress) = 0;
  virtual StorageApi::eRetCode secureErase(uint64_t& driveId, const std::string& path, StorageApi::sProgress* progress,
                                           unsigned count) = 0;
  virtual StorageApi::eRetCode updateFirmware(const std::string& path, const std::string& firmwarePath,
                                              StorageApi::sProgress* progress) = 0;
  virtual StorageApi::eRetCode cloneDrive(const std::string& target, const std::string& source,
                                          const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool sourceNotNvme,
                                          char& clonedSystemLetter, StorageApi::sProgress* progress) = 0;
};

// The operations in force: the layer's, unless a test has put in its own.
OperationsSlot<ToolOperations>::Call toolOperations();
// Puts in a test's operations (not owned); null puts the layer's back. Returns once no call to
// the operations it replaces runs.
void setToolOperations(ToolOperations* operations);
