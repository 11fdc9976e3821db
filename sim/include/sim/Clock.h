// One clock for the stand-in layer's Sleep and GetTickCount64 and for the device models.
// Real time by default; a test can switch to virtual time, where a sleep advances the clock at
// once, so that a five-minute self-test finishes without waiting.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

class Clock {
 public:
  static Clock& instance();

  uint64_t nowMs() const;  // milliseconds since the clock started
  void sleepMs(uint64_t ms);
  void advanceMs(uint64_t ms);  // virtual time only; ignored in real time
  void setVirtual(bool on);
  bool isVirtual() const { return virtual_.load(); }

 private:
  Clock();
  std::atomic<bool> virtual_{false};
  std::atomic<uint64_t> virtualNow_{0};
  int64_t realStart_ = 0;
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
