#include "platform/win32.h"
#include "sim/Clock.h"

void Sleep(DWORD ms) {
  // INFINITE would block the thread for good; nothing in the program sleeps that long on purpose.
  sim::Clock::instance().sleepMs(ms);
}

ULONGLONG GetTickCount64() {
  return sim::Clock::instance().nowMs();
}

DWORD GetTickCount() {
  return static_cast<DWORD>(sim::Clock::instance().nowMs());
}
