#include "sim/Clock.h"

#include <chrono>
#include <thread>

namespace sim {

namespace {
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Clock& Clock::instance() {
  static Clock clock;
  return clock;
}

Clock::Clock() : realStart_(steadyMs()) {}

uint64_t Clock::nowMs() const {
  if (virtual_.load()) return virtualNow_.load();
  return static_cast<uint64_t>(steadyMs() - realStart_);
}

void Clock::sleepMs(uint64_t ms) {
  if (virtual_.load()) {
    virtualNow_.fetch_add(ms);
    // Let the other threads of a test run, as a real sleep would.
    std::this_thread::yield();
    runDue();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  runDue();
}

void Clock::advanceMs(uint64_t ms) {
  moveOnMs(ms);
  runDue();
}

void Clock::moveOnMs(uint64_t ms) {
  if (virtual_.load()) virtualNow_.fetch_add(ms);
}

void Clock::schedule(uint64_t dueMs, std::function<void()> work) {
  std::lock_guard<std::mutex> lock(scheduledMutex_);
  scheduled_.emplace(dueMs, std::move(work));
}

void Clock::runDue() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(scheduledMutex_);
      if (scheduled_.empty() || scheduled_.begin()->first > nowMs()) return;
      work = std::move(scheduled_.begin()->second);
      scheduled_.erase(scheduled_.begin());
    }
    // Outside the lock: the work may schedule more, or end a wait that polls this.
    work();
  }
}

uint64_t Clock::nextDueMs() const {
  std::lock_guard<std::mutex> lock(scheduledMutex_);
  return scheduled_.empty() ? UINT64_MAX : scheduled_.begin()->first;
}

void Clock::setVirtual(bool on) {
  if (on == virtual_.load()) return;
  // Virtual time goes on from the real reading, so that the clock never runs backwards.
  if (on) {
    virtualNow_.store(static_cast<uint64_t>(steadyMs() - realStart_));
  } else {
    realStart_ = steadyMs() - static_cast<int64_t>(virtualNow_.load());
  }
  virtual_.store(on);
}

}  // namespace sim
