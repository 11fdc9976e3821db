#include <map>
#include <mutex>
#include <thread>

#include "platform/PowerRequests.h"
#include "platform/win32.h"

namespace {

constexpr EXECUTION_STATE kKnownFlags =
    ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_USER_PRESENT | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

std::mutex& requestsLock() {
  static std::mutex m;
  return m;
}

// The continuous state of every thread that holds one.
std::map<std::thread::id, EXECUTION_STATE>& requests() {
  static auto* r = new std::map<std::thread::id, EXECUTION_STATE>();
  return *r;
}

// A thread's request ends with the thread, as on Windows.
struct ThreadRequest {
  EXECUTION_STATE state = ES_CONTINUOUS;
  ~ThreadRequest() {
    std::lock_guard<std::mutex> lock(requestsLock());
    requests().erase(std::this_thread::get_id());
  }
};

thread_local ThreadRequest current;

bool anyHolds(EXECUTION_STATE flag) {
  std::lock_guard<std::mutex> lock(requestsLock());
  for (const auto& [id, state] : requests())
    if (state & flag) return true;
  return false;
}

}  // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags) {
  // Away mode is a continuous request only; unknown bits are refused.
  if ((esFlags & ~kKnownFlags) != 0 || ((esFlags & ES_AWAYMODE_REQUIRED) && !(esFlags & ES_CONTINUOUS))) return 0;
  const EXECUTION_STATE previous = current.state;
  if (esFlags & ES_CONTINUOUS) {
    current.state = esFlags;
    std::lock_guard<std::mutex> lock(requestsLock());
    if (esFlags == ES_CONTINUOUS)
      requests().erase(std::this_thread::get_id());
    else
      requests()[std::this_thread::get_id()] = esFlags;
  }
  // Without ES_CONTINUOUS the call only resets the idle timers, which the simulated machine has not.
  return previous;
}

namespace platform {

bool systemKeptAwake() {
  return anyHolds(ES_SYSTEM_REQUIRED);
}

bool displayKeptAwake() {
  return anyHolds(ES_DISPLAY_REQUIRED);
}

uint32_t threadExecutionState() {
  return current.state == ES_CONTINUOUS ? 0 : current.state;
}

}  // namespace platform
