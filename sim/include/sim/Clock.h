// One clock for the stand-in layer's Sleep and GetTickCount64 and for the device models.
// Real time by default; a test can switch to virtual time, where a sleep advances the clock at
// once, so that a five-minute self-test finishes without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace sim {

class Clock {
 public:
  static Clock& instance();

  uint64_t nowMs() const;  // milliseconds since the clock started
  void sleepMs(uint64_t ms);
  void advanceMs(uint64_t ms);  // virtual time only; ignored in real time
  // As advanceMs, but the work it makes due waits for the next runDue() (a caller holding a lock
  // that the work may need).
  void moveOnMs(uint64_t ms);
  void setVirtual(bool on);
  bool isVirtual() const { return virtual_.load(); }

  // Work due at a time of the clock (a device's late answer). It runs on the thread that finds it
  // due: a sleep or an advance that passes its time, or a wait that polls runDue().
  void schedule(uint64_t dueMs, std::function<void()> work);
  void runDue();
  // The earliest time of scheduled work, or UINT64_MAX when none is scheduled.
  uint64_t nextDueMs() const;

 private:
  Clock();
  std::atomic<bool> virtual_{false};
  std::atomic<uint64_t> virtualNow_{0};
  int64_t realStart_ = 0;
  mutable std::mutex scheduledMutex_;
  std::multimap<uint64_t, std::function<void()>> scheduled_;
};

// Switches to virtual time for the life of the object (tests).
class VirtualTimeScope {
 public:
  VirtualTimeScope() { Clock::instance().setVirtual(true); }
  ~VirtualTimeScope() { Clock::instance().setVirtual(false); }
  VirtualTimeScope(const VirtualTimeScope&) = delete;
  VirtualTimeScope& operator=(const VirtualTimeScope&) = delete;
};

}  // namespace sim
