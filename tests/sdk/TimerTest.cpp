// The delay timer: a suspended thread whose handle the library waits on.
#include <gtest/gtest.h>

#include <dirent.h>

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
  EXPECT_EQ(threadsOfThisProcess(), before);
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
  EXPECT_EQ(threadsOfThisProcess(), before);
}
