/*
 * Forwards scheduled-TRIM and retrim calls unchanged to the storage layer and keeps the one slot
 * through which callers reach them. optimizeOperations() hands out a hold on the operations in
 * force, and setOptimizeOperations() swaps them through the same slot.
 */
#include "OptimizeOperations.h"

#include "api/StorageSchedule.h"

namespace {

// The program's operations: the storage layer's scheduled-TRIM, Windows' scheduled-defrag and
// optimize-now entries. Tests put an in-memory store in their place through
// setOptimizeOperations.
class LayerOperations : public OptimizeOperations {
 public:
  StorageApi::eRetCode scheduleTrim(const std::string& volumes, StorageApi::sOptimizeParams params) override {
    return StorageApi::ScheduleTrim2(volumes, params);
  }
  StorageApi::eRetCode deleteScheduledTrim(StorageApi::sOptimizeParams params) override {
    return StorageApi::DeleteScheduledTrim2(params);
  }
  StorageApi::eRetCode scheduledTrimXml(uint32_t* exists, std::string* xml) override {
    return StorageApi::GetScheduledTrimXml(exists, xml);
  }
  StorageApi::eRetCode systemScheduledTrim(const std::string& volume, StorageApi::trimTaskSetting* setting) override {
    return StorageApi::IsSystemScheduledTrim(volume, setting);
  }
  StorageApi::eRetCode setSystemScheduledDefrag(bool enable) override {
    return StorageApi::SetSystemScheduledDefrag(enable);
  }
  StorageApi::eRetCode lastOptimizeTime(const std::string& volume, uint8_t* systemTime) override {
    return StorageApi::GetLastOptimizeTime(volume, systemTime);
  }
  StorageApi::eRetCode optimizeVolume(const std::string& volume, StorageApi::sProgress* progress) override {
    return StorageApi::OptimizeVolume(volume, progress);
  }
};

// Both statics are built on the first call, which C++ makes safe between threads. The layer comes
// first because the slot keeps a reference to it, and so it is also destroyed last.
OperationsSlot<OptimizeOperations>& slot() {
  static LayerOperations layer;
  static OperationsSlot<OptimizeOperations> operations(layer);
  return operations;
}

}  // namespace

// Call through the result directly; a pointer kept from its operator-> would outlast the hold.
OperationsSlot<OptimizeOperations>::Call optimizeOperations() {
  return slot().acquire();
}

void setOptimizeOperations(OptimizeOperations* operations) {
  slot().replace(operations);
}
