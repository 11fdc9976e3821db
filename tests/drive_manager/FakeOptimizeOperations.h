// Optimize operations of a test: a task store in memory (the XML the Task Scheduler would return
// for the registered task), chosen results, and a retrim that walks its record step by step.
#pragma once

#include <QSemaphore>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OptimizeOperations.h"

namespace dmtest {

class FakeOptimizeOperations : public OptimizeOperations {
 public:
  FakeOptimizeOperations() { setOptimizeOperations(this); }
  ~FakeOptimizeOperations() override { setOptimizeOperations(nullptr); }

  StorageApi::eRetCode scheduleTrim(const std::string& volumes, StorageApi::sOptimizeParams params) override;
  StorageApi::eRetCode deleteScheduledTrim(StorageApi::sOptimizeParams params) override;
  StorageApi::eRetCode scheduledTrimXml(uint32_t* exists, std::string* xml) override;
  StorageApi::eRetCode systemScheduledTrim(const std::string& volume, StorageApi::trimTaskSetting* setting) override;
  StorageApi::eRetCode setSystemScheduledDefrag(bool enable) override;
  StorageApi::eRetCode lastOptimizeTime(const std::string& volume, uint8_t systemTime[16]) override;
  StorageApi::eRetCode optimizeVolume(const std::string& volume, StorageApi::sProgress* progress) override;

  // The task XML as the Task Scheduler returns it for a schedule and volume text.
  static std::string taskXml(const StorageApi::sOptimizeParams& params, const std::string& volumes);

  std::mutex mutex;
  std::vector<std::string> calls;  // "schedule C: D: ", "delete", "system C", "time C:", "optimize C"
  bool taskRegistered = false;
  std::string taskXmlText;
  StorageApi::eRetCode scheduleResult = StorageApi::OK;
  std::map<std::string, StorageApi::trimTaskSetting> systemSettings;  // by letter
  std::map<std::string, std::vector<uint16_t>> lastTimes;             // by "C:", eight fields
  // The retrim: total 100, one step per permit of `retrimGate`, ABORTED on a cancel. A volume
  // whose letter has its own gate (`ownGate`, made before its run starts) takes permits from it.
  QSemaphore retrimGate;
  QSemaphore& ownGate(char letter);
  StorageApi::eRetCode retrimResult = StorageApi::OK;

 private:
  QSemaphore& gateOf(const std::string& volume);
  std::map<char, std::unique_ptr<QSemaphore>> ownGates_;
};

}  // namespace dmtest
