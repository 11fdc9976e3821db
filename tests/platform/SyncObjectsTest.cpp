// Mutexes and events of the stand-in layer: one object per name, ownership and recursion,
// abandonment, auto- and manual-reset events, and waits on the layer's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RunProgram.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Clock.h"

namespace {

// A handle closed at the end of the scope.
struct Handle {
  explicit Handle(HANDLE h) : h(h) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE h;
};

DWORD waitOnOtherThread(HANDLE h, DWORD ms) {
  DWORD result = WAIT_FAILED;
  std::thread t([&] { result = WaitForSingleObject(h, ms); });
  t.join();
  return result;
}

}  // namespace

TEST(SyncObjects, OneObjectPerName) {
  const struct {
    const char* name;
    bool firstMutex;
    bool secondMutex;
    DWORD secondError;  // GetLastError after the second create
    bool same;          // the second handle reaches the first object
  } cases[] = {
      {"qsten2-sync-a", true, true, ERROR_ALREADY_EXISTS, true},
      {"qsten2-sync-b", false, false, ERROR_ALREADY_EXISTS, true},
      {"qsten2-sync-c", true, false, ERROR_INVALID_HANDLE, false},
      {"qsten2-sync-d", false, true, ERROR_INVALID_HANDLE, false},
      {nullptr, true, true, ERROR_SUCCESS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "unnamed");
    Handle first(c.firstMutex ? CreateMutexA(nullptr, FALSE, c.name) : CreateEventA(nullptr, TRUE, FALSE, c.name));
    ASSERT_NE(first.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    Handle second(c.secondMutex ? CreateMutexA(nullptr, FALSE, c.name) : CreateEventA(nullptr, TRUE, FALSE, c.name));
    EXPECT_EQ(GetLastError(), c.secondError);
    if (c.secondError == ERROR_INVALID_HANDLE) {
      EXPECT_EQ(second.h, nullptr);
      continue;
    }
    ASSERT_NE(second.h, nullptr);
    EXPECT_NE(first.h, second.h);
    if (c.firstMutex) {
      // Taken through one handle: held against other threads through the other, or not.
      ASSERT_EQ(WaitForSingleObject(first.h, 0), WAIT_OBJECT_0);
      EXPECT_EQ(waitOnOtherThread(second.h, 0), c.same ? WAIT_TIMEOUT : WAIT_OBJECT_0);
      EXPECT_TRUE(ReleaseMutex(first.h));
    } else {
      ASSERT_TRUE(SetEvent(first.h));
      EXPECT_EQ(WaitForSingleObject(second.h, 0), c.same ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    }
  }
}

TEST(SyncObjects, MutexOwnershipAndRecursion) {
  Handle m(CreateMutexA(nullptr, TRUE, nullptr));  // owned by this thread from the start
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);  // recursion: count 2
  EXPECT_EQ(waitOnOtherThread(m.h, 0), WAIT_TIMEOUT);
  // A thread that does not own it cannot release it, and nothing changes.
  BOOL released = TRUE;
  DWORD error = 0;
  std::thread t([&] {
    released = ReleaseMutex(m.h);
    error = GetLastError();
  });
  t.join();
  EXPECT_FALSE(released);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_EQ(waitOnOtherThread(m.h, 0), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_FALSE(ReleaseMutex(m.h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_FALSE(ReleaseMutex(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SyncObjects, AbandonedAfterTheOwnerEnded) {
  Handle m(CreateMutexA(nullptr, FALSE, "qsten2-sync-abandoned"));
  std::thread owner([&] { ASSERT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(m.h, 5000), WAIT_ABANDONED);
  // Abandonment is told once; the mutex is then this thread's.
  EXPECT_EQ(waitOnOtherThread(m.h, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m.h));
  EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m.h));
}

TEST(SyncObjects, WaitsEndOnTheVirtualClock) {
  sim::VirtualTimeScope virtualTime;
  Handle m(CreateMutexA(nullptr, FALSE, nullptr));
  Handle e(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  ASSERT_EQ(WaitForSingleObject(m.h, 0), WAIT_OBJECT_0);
  const uint64_t before = sim::Clock::instance().nowMs();
  EXPECT_EQ(waitOnOtherThread(m.h, 30000), WAIT_TIMEOUT);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 30000u);
  EXPECT_EQ(WaitForSingleObject(e.h, 30000), WAIT_TIMEOUT);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 60000u);
  EXPECT_TRUE(ReleaseMutex(m.h));
}

// With nothing else to run, virtual time-outs pass at once and in the order of their ends: the
// shorter wait times out first, and what its thread then does ends the longer one.
TEST(SyncObjects, VirtualTimeOutsPassAtOnceInOrder) {
  sim::VirtualTimeScope virtualTime;
  Handle first(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle second(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  const uint64_t before = sim::Clock::instance().nowMs();
  const auto realStart = std::chrono::steady_clock::now();
  DWORD longer = WAIT_FAILED;
  DWORD shorter = WAIT_FAILED;
  // The shorter one first: a thread that has not begun its wait yet is running, and keeps the clock
  // where it is.
  std::thread waitsShort([&] {
    shorter = WaitForSingleObject(first.h, 10000);
    if (shorter == WAIT_TIMEOUT) SetEvent(second.h);
  });
  std::thread waitsLong([&] { longer = WaitForSingleObject(second.h, 30000); });
  waitsShort.join();
  waitsLong.join();
  EXPECT_EQ(shorter, WAIT_TIMEOUT);
  EXPECT_EQ(longer, WAIT_OBJECT_0);
  const uint64_t passed = sim::Clock::instance().nowMs() - before;
  EXPECT_GE(passed, 10000u);
  EXPECT_LT(passed, 30000u);
  // Neither wait sat out the real grace (two seconds) it gives a thread that could still act: one
  // that did would take at least that long. The bound is the grace itself, not a guess at how fast
  // two threads start and end, which a loaded host stretches.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(2000));
}

// A thread that may still act ends a virtual-time wait before its time-out is taken: one still
// running, and one waiting for input from outside the layer (a pipe written after a real pause).
TEST(SyncObjects, VirtualWaitLeavesAThreadThatMayStillActItsTurn) {
  sim::VirtualTimeScope virtualTime;
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "reading a pipe");
    Handle e(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::atomic<bool> waiting{false};
    std::thread acting([&] {
      if (running) {
        while (!waiting.load()) std::this_thread::yield();
        // Work without any wait (a device exchange being computed), then the signal.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      } else {
        char byte = 0;
        EXPECT_EQ(::read(pipeEnds[0], &byte, 1), 1);
      }
      SetEvent(e.h);
    });
    std::thread writer([&] {
      if (running) return;
      while (!waiting.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(::write(pipeEnds[1], "x", 1), 1);
    });
    waiting = true;
    EXPECT_EQ(WaitForSingleObject(e.h, 30000), WAIT_OBJECT_0);
    writer.join();
    acting.join();
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
  }
}

TEST(SyncObjects, AutoResetWakesOneWaiterManualResetAll) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    Handle e(CreateEventA(nullptr, manual, FALSE, nullptr));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (WaitForSingleObject(e.h, INFINITE) == WAIT_OBJECT_0) ++woken;
      });
    ASSERT_TRUE(SetEvent(e.h));
    const int expected = manual ? 3 : 1;
    while (woken.load() < expected) std::this_thread::yield();
    EXPECT_EQ(woken.load(), expected);
    if (!manual) {
      // Each further signal lets exactly one more through.
      EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
      for (int n = 2; n <= 3; ++n) {
        ASSERT_TRUE(SetEvent(e.h));
        while (woken.load() < n) std::this_thread::yield();
        EXPECT_EQ(woken.load(), n);
      }
    } else {
      EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);  // stays signalled
      ASSERT_TRUE(ResetEvent(e.h));
      EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
  }
}

// A named mutex is one mutex for the processes of the machine: a stand-in child that holds it
// keeps it from this process, and one that ends holding it leaves it abandoned.
TEST(SyncObjects, NamedMutexSharedWithAChildProcess) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  const struct {
    const char* name;
    const char* steps;  // the child's, after taking the mutex and writing its pid file
    bool terminate;     // this process ends the child while it holds the mutex
    DWORD afterChild;
  } cases[] = {
      {"qsten2-sync-child-a", "sleep 600000", true, WAIT_ABANDONED},
      {"qsten2-sync-child-b", "unmutex qsten2-sync-child-b exit 0", false, WAIT_OBJECT_0},
      {"qsten2-sync-child-c", "exit 0", false, WAIT_ABANDONED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pidFile = machine.dir() / (std::string(c.name) + ".pid");
    std::string line = std::string("simprobe mutex ") + c.name + " pidfile \"" + pidFile.string() + "\" " + c.steps;
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(pidFile); }, 60000));
    Handle m(CreateMutexA(nullptr, c.terminate ? TRUE : FALSE, c.name));
    ASSERT_NE(m.h, nullptr);
    if (c.terminate) {
      // Held by the child: it exists already, the initial ownership is not given, and a wait fails.
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
      EXPECT_EQ(WaitForSingleObject(m.h, 0), WAIT_TIMEOUT);
      ASSERT_TRUE(TerminateProcess(process.h, 1));
    }
    ASSERT_EQ(WaitForSingleObject(process.h, 120000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m.h, 0), c.afterChild);
    EXPECT_TRUE(ReleaseMutex(m.h));
    // Released by this process: the next owner is told nothing.
    EXPECT_EQ(waitOnOtherThread(m.h, 0), WAIT_OBJECT_0);
  }
}
