// The library's delay object: a thread created suspended that never runs while the library
// waits on its handle, so a wait on it always ends by its time-out on the system's clock.
#pragma once

#include <cstdint>

#include "platform/win32.h"

class UDV_CTimer {
 public:
  UDV_CTimer();
  virtual ~UDV_CTimer();
  UDV_CTimer(const UDV_CTimer&) = delete;
  UDV_CTimer& operator=(const UDV_CTimer&) = delete;

  HANDLE GetHandle() const { return thread_; }
  DWORD GetThreadId() const { return threadId_; }
  // Sleeps `ms` milliseconds on the timer's handle.
  void Wait(DWORD ms) const;

 private:
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
};
