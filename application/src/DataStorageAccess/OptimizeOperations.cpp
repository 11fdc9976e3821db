#include "OptimizeOperations.h"

#include <QDebug>

#include <atomic>

namespace {

// The layer's scheduled-TRIM, system-defrag and retrim operations come with the Task Scheduler
// and defragmenter work of the storage layer; until a tree has them, every call reports
// NOT_IMPLEMENT, so that nothing looks scheduled or optimized that is not.
class LayerOperations : public OptimizeOperations {
 public:
  StorageApi::eRetCode scheduleTrim(const std::string&, StorageApi::sOptimizeParams) override {
    return missing("ScheduleTrim2");
  }
  StorageApi::eRetCode deleteScheduledTrim(StorageApi::sOptimizeParams) override {
    return missing("DeleteScheduledTrim2");
  }
  StorageApi::eRetCode scheduledTrimXml(uint32_t* exists, std::string*) override {
    if (exists) *exists = 0;
    return missing("GetScheduledTrimXml");
  }
  StorageApi::eRetCode systemScheduledTrim(const std::string&, StorageApi::trimTaskSetting*) override {
    return missing("IsSystemScheduledTrim");
  }
  StorageApi::eRetCode setSystemScheduledDefrag(bool) override { return missing("SetSystemScheduledDefrag"); }
  StorageApi::eRetCode lastOptimizeTime(const std::string&, uint8_t*) override {
    return missing("GetLastOptimizeTime");
  }
  StorageApi::eRetCode optimizeVolume(const std::string&, StorageApi::sProgress* progress) override {
    if (progress) progress->finish(StorageApi::NOT_IMPLEMENT);
    return missing("OptimizeVolume");
  }

 private:
  static StorageApi::eRetCode missing(const char* operation) {
    qWarning() << "Storage layer operation not available:" << operation;
    return StorageApi::NOT_IMPLEMENT;
  }
};

std::atomic<OptimizeOperations*> g_override{nullptr};

}  // namespace

OptimizeOperations& optimizeOperations() {
  static LayerOperations layer;
  OptimizeOperations* override = g_override.load();
  return override ? *override : layer;
}

void setOptimizeOperations(OptimizeOperations* operations) {
  g_override.store(operations);
}
