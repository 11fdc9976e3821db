// The storage layer's scheduled-TRIM and retrim operations that the drive store and the optimize
// command use, behind one interface: the program runs the layer's own, and a test can put in
// operations of its own (a failing registration, a task store it inspects).
#pragma once

#include <cstdint>
#include <string>

#include "OperationsSlot.h"
#include "api/StorageTypes.h"

class OptimizeOperations {
 public:
  virtual ~OptimizeOperations() = default;

  // Registers or replaces the program's single optimize task for the volume text ("C: D: ").
  virtual StorageApi::eRetCode scheduleTrim(const std::string& volumes, StorageApi::sOptimizeParams params) = 0;
  // Deletes the program's optimize task.
  virtual StorageApi::eRetCode deleteScheduledTrim(StorageApi::sOptimizeParams params) = 0;
  // Whether the task is registered (*exists 1) and its XML.
  virtual StorageApi::eRetCode scheduledTrimXml(uint32_t* exists, std::string* xml) = 0;
  // The operating system's scheduled optimization for one drive letter ("C").
  virtual StorageApi::eRetCode systemScheduledTrim(const std::string& volume, StorageApi::trimTaskSetting* setting) = 0;
  virtual StorageApi::eRetCode setSystemScheduledDefrag(bool enable) = 0;
  // The volume's ("C:") last optimization as a Windows SYSTEMTIME: eight little-endian 16-bit
  // fields (year, month, day of week, day, hour, minute, second, milliseconds).
  virtual StorageApi::eRetCode lastOptimizeTime(const std::string& volume, uint8_t systemTime[16]) = 0;
  // Retrims the volume (its first character is the letter), reporting through the record.
  virtual StorageApi::eRetCode optimizeVolume(const std::string& volume, StorageApi::sProgress* progress) = 0;
};

// The operations in force: the layer's, unless a test has put in its own.
OperationsSlot<OptimizeOperations>::Call optimizeOperations();
// Puts in a test's operations (not owned); null puts the layer's back. Returns once no call to
// the operations it replaces runs.
void setOptimizeOperations(OptimizeOperations* operations);
