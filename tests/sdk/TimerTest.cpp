// The delay timer: a suspended thread whose handle the library waits on.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "device/Timer.h"
#include "sim/Clock.h"

namespace {

int threadsOfThisProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Whether the process comes back to `n` threads. A timer gives its thread half a second to end
// before it lets it go; on a loaded host the thread may be scheduled later than that and end a
// moment after the timer, so the count is waited for, not read once.
bool threadsComeBackTo(int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threadsOfThisProcess() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST(UDV_CTimer, WaitsEndByTimeOutOnTheVirtualClock) {
  sim::VirtualTimeScope virtualTime;
  auto timer = std::make_unique<UDV_CTimer>();
  ASSERT_NE(timer->GetHandle(), nullptr);
  EXPECT_NE(timer->GetThreadId(), 0u);
  const uint64_t start = GetTickCount64();
  for (int i = 0; i < 31; ++i) EXPECT_EQ(WaitForSingleObject(timer->GetHandle(), 300), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64() - start, 9300u);
  timer->Wait(700);
  EXPECT_EQ(GetTickCount64() - start, 10000u);
}

TEST(UDV_CTimer, DestroyedTimerLeavesNoThreadAndNoHandle) {
  const int before = threadsOfThisProcess();
  HANDLE handle = nullptr;
  {
    UDV_CTimer timer;
    handle = timer.GetHandle();
    ASSERT_NE(handle, nullptr);
  }
  // The handle is closed: the handle table no longer knows it.
  SetLastError(0);
  EXPECT_EQ(ResumeThread(handle), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(threadsComeBackTo(before)) << threadsOfThisProcess() << " threads, " << before << " before";
}

TEST(UDV_CTimer, ConcurrentCreationAndDestructionOnTwoThreads) {
  sim::VirtualTimeScope virtualTime;
  const int before = threadsOfThisProcess();
  auto work = [] {
    for (int i = 0; i < 50; ++i) {
      UDV_CTimer timer;
      EXPECT_EQ(WaitForSingleObject(timer.GetHandle(), 10), WAIT_TIMEOUT);
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_TRUE(threadsComeBackTo(before)) << threadsOfThisProcess() << " threads, " << before << " before";
}
