// One drive as an export sees it while it runs. For now the session holds what the pass-through
// check decides: whether pass-through may be used, and its commander's target kind.
#pragma once

#include <cstdint>

// Target kinds of a commander.
constexpr uint8_t kTargetUnset = 0;
constexpr uint8_t kTargetLetter = 1;
constexpr uint8_t kTargetHandle = 2;
constexpr uint8_t kTargetHidPath = 3;
constexpr uint8_t kTargetDiskNumber = 4;
constexpr uint8_t kTargetPhysicalDrive = 5;

class CDeviceSession {
 public:
  uint8_t GetTargetKind() const { return targetKind_; }
  void SetTargetKind(uint8_t kind) { targetKind_ = kind; }

  uint8_t passThroughAllowed = 0;  // 1: SCSI pass-through may be used

 private:
  uint8_t targetKind_ = kTargetUnset;
};
