// Threads: created running or suspended, resumed, waited on with the layer's clock.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32.h"
#include "sim/Clock.h"

namespace {

std::atomic<int> g_runs{0};

DWORD WINAPI countRun(LPVOID parameter) {
  ++g_runs;
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(parameter));
}

}  // namespace

TEST(ThreadApi, SuspendedThreadRunsOnlyWhenResumed) {
  sim::VirtualTimeScope virtualTime;
  g_runs = 0;
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, countRun, reinterpret_cast<LPVOID>(42), CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id % 4, 0u);
  EXPECT_EQ(GetThreadId(t), id);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  // In virtual time a wait on a thread that cannot end advances the clock and returns at once.
  const uint64_t start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_TIMEOUT);
  EXPECT_EQ(GetTickCount64() - start, 30000u);
  EXPECT_EQ(g_runs.load(), 0);

  EXPECT_EQ(ResumeThread(t), 1u);  // the previous suspend count
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g_runs.load(), 1);
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // ended stays signalled
  EXPECT_EQ(ResumeThread(t), 0u);
  EXPECT_TRUE(CloseHandle(t));
}

TEST(ThreadApi, RunningThreadEndsAndBadHandlesFail) {
  g_runs = 0;
  HANDLE t = CreateThread(nullptr, 0, countRun, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(g_runs.load(), 1);
  CloseHandle(t);

  SetLastError(0);
  EXPECT_EQ(ResumeThread(t), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(t, &code));
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_FAILED);
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ThreadApi, WaitTimesOutOnTheRealClockToo) {
  HANDLE t = CreateThread(nullptr, 0, countRun, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 1), WAIT_TIMEOUT);
  CloseHandle(t);  // never resumed: it never runs
}
