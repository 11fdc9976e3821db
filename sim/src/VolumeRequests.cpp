#include "sim/VolumeRequests.h"

#include <map>
#include <memory>
#include <mutex>

namespace sim {

namespace {

struct VolumeLevel {
  CommandLog log;
  std::map<uint32_t, std::unique_ptr<FaultSet>> faults;  // under the registry's lock
};

// By machine: a machine ends before another may take its address (forgetVolumeLevel). Never
// destroyed: a machine held until the process exits (the stand-in tools') lets go of its entry
// after the statics of this file would be gone.
struct Levels {
  std::mutex mutex;
  std::map<const Machine*, std::unique_ptr<VolumeLevel>> byMachine;
};
Levels& levels() {
  static Levels* const all = new Levels;
  return *all;
}

VolumeLevel& levelLocked(const Machine& m) {
  auto& level = levels().byMachine[&m];
  if (!level) level = std::make_unique<VolumeLevel>();
  return *level;
}

}  // namespace

CommandLog& volumeLevelLog(const Machine& m) {
  std::lock_guard<std::mutex> lock(levels().mutex);
  return levelLocked(m).log;
}

FaultSet& volumeLevelFaults(const Machine& m, uint32_t drive) {
  std::lock_guard<std::mutex> lock(levels().mutex);
  auto& faults = levelLocked(m).faults[drive];
  if (!faults) faults = std::make_unique<FaultSet>();
  return *faults;
}

void forgetVolumeLevel(const Machine& m) {
  std::unique_ptr<VolumeLevel> gone;
  std::lock_guard<std::mutex> lock(levels().mutex);
  auto& byMachine = levels().byMachine;
  auto it = byMachine.find(&m);
  if (it == byMachine.end()) return;
  gone = std::move(it->second);
  byMachine.erase(it);
}

}  // namespace sim
