/*
 * Plays the optimize operations in memory and logs most calls for the tests to compare. Scheduling
 * stores task XML that the query hands back until a delete clears it, while a retrim moves a
 * progress record one step per semaphore permit. One mutex guards the call log, the task state and
 * the map of gates; a retrim lets go of it before it waits for permits, so other operations can
 * run meanwhile.
 */
#include "FakeOptimizeOperations.h"

#include "api/StorageApi.h"

namespace dmtest {

namespace {
// Pads to the two digits that the time in StartBoundary needs: hour 3 and minute 5 give
// "T03:05:00".
std::string two(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}
}  // namespace

std::string FakeOptimizeOperations::taskXml(const StorageApi::sOptimizeParams& p, const std::string& volumes) {
  std::string trigger;
  // Frequency 1 gives a weekly trigger on `p.day`; any other value gives a daily one, and the day
  // is ignored.
  if (p.frequency == 1) {
    trigger = "<CalendarTrigger><StartBoundary>2026-01-01T" + two(p.hour) + ":" + two(p.minute) +
              ":00</StartBoundary><Enabled>true</Enabled><ScheduleByWeek><DaysOfWeek><" + p.day +
              " /></DaysOfWeek><WeeksInterval>1</WeeksInterval></ScheduleByWeek></CalendarTrigger>";
  } else {
    trigger = "<CalendarTrigger><StartBoundary>2026-01-01T" + two(p.hour) + ":" + two(p.minute) +
              ":00</StartBoundary><Enabled>true</Enabled><ScheduleByDay><DaysInterval>1</DaysInterval>"
              "</ScheduleByDay></CalendarTrigger>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
         "<RegistrationInfo><Author>Qsten2</Author></RegistrationInfo><Triggers>" +
         trigger +
         "</Triggers><Settings><StartWhenAvailable>true</StartWhenAvailable></Settings>"
         "<Actions Context=\"Author\"><Exec><Command>defrag.exe</Command><Arguments>/L /O /U " +
         volumes + "</Arguments></Exec></Actions></Task>";
}

StorageApi::eRetCode FakeOptimizeOperations::scheduleTrim(const std::string& volumes,
                                                          StorageApi::sOptimizeParams params) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back("schedule " + volumes);
  // A chosen failure leaves the store as it was, so a task registered earlier keeps its XML. The
  // call is in the log by then.
  if (scheduleResult != StorageApi::OK) return scheduleResult;
  taskRegistered = true;
  taskXmlText = taskXml(params, volumes);
  return StorageApi::OK;
}

StorageApi::eRetCode FakeOptimizeOperations::deleteScheduledTrim(StorageApi::sOptimizeParams) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back("delete");
  taskRegistered = false;
  taskXmlText.clear();
  return StorageApi::OK;
}

StorageApi::eRetCode FakeOptimizeOperations::scheduledTrimXml(uint32_t* exists, std::string* xml) {
  std::lock_guard<std::mutex> lock(mutex);
  *exists = taskRegistered ? 1 : 0;
  // Without a task, `xml` keeps what the caller had in it and only `exists` tells. This query is
  // not logged.
  if (taskRegistered) *xml = taskXmlText;
  return StorageApi::OK;
}

StorageApi::eRetCode FakeOptimizeOperations::systemScheduledTrim(const std::string& volume,
                                                                 StorageApi::trimTaskSetting* setting) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back("system " + volume);
  const auto it = systemSettings.find(volume);
  // A volume without an entry still answers OK and leaves `setting` untouched.
  if (it != systemSettings.end()) *setting = it->second;
  return StorageApi::OK;
}

StorageApi::eRetCode FakeOptimizeOperations::setSystemScheduledDefrag(bool enable) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back(enable ? "defrag on" : "defrag off");
  return StorageApi::OK;
}

StorageApi::eRetCode FakeOptimizeOperations::lastOptimizeTime(const std::string& volume, uint8_t systemTime[16]) {
  std::lock_guard<std::mutex> lock(mutex);
  calls.push_back("time " + volume);
  const auto it = lastTimes.find(volume);
  if (it == lastTimes.end()) return StorageApi::FAIL;
  // Each 16-bit field goes out low byte first: 2026, which is 0x07EA, becomes EA 07. The stored
  // vector must have at least eight fields, since the index is not checked.
  for (int i = 0; i < 8; ++i) {
    systemTime[2 * i] = static_cast<uint8_t>(it->second[i] & 0xFF);
    systemTime[2 * i + 1] = static_cast<uint8_t>(it->second[i] >> 8);
  }
  return StorageApi::OK;
}

StorageApi::eRetCode FakeOptimizeOperations::optimizeVolume(const std::string& volume,
                                                            StorageApi::sProgress* progress) {
  {
    // The lock ends with this block because `gateOf` takes the same non-recursive mutex, and
    // because the loop below may wait for a long time.
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back("optimize " + volume);
  }
  StorageApi::StartProgress(*progress, 100);
  StorageApi::eRetCode result = retrimResult;
  QSemaphore& gate = gateOf(volume);
  for (uint64_t i = 0; i < 100; ++i) {
    gate.acquire();
    // A cancel shows only once a permit arrives: after ten steps it takes the eleventh permit to
    // end the run, and `current` stays at 10.
    if (progress->cancel.load()) {
      result = StorageApi::ABORTED;
      break;
    }
    progress->current.store(i + 1);
  }
  progress->finish(result);
  return result;
}

QSemaphore& FakeOptimizeOperations::ownGate(char letter) {
  std::lock_guard<std::mutex> lock(mutex);
  // The first call for a letter makes its gate; later calls return the same one.
  auto& gate = ownGates_[letter];
  if (!gate) gate = std::make_unique<QSemaphore>();
  return *gate;
}

QSemaphore& FakeOptimizeOperations::gateOf(const std::string& volume) {
  std::lock_guard<std::mutex> lock(mutex);
  // Only the first character counts, so "C" and "C:" share a gate. An empty name or a letter
  // without its own gate falls back to `retrimGate`.
  const auto it = volume.empty() ? ownGates_.end() : ownGates_.find(volume[0]);
  return it != ownGates_.end() ? *it->second : retrimGate;
}

}  // namespace dmtest
