// Threads of the calling process. Each is a host thread, started only once its suspend count is
// zero. A wait on it ends when its routine has returned; in virtual time a wait on a thread that
// cannot end (it is suspended) advances the clock by the time-out and returns at once, and a
// wait on a running thread waits for it in real time up to the time-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel32/Objects.h"
#include "kernel32/Waitable.h"
#include "sim/Clock.h"

namespace platform {

namespace {

std::atomic<DWORD> g_nextThreadId{0x1000};

// Windows thread ids are multiples of four; ours start well above the host's small numbers.
DWORD newThreadId() {
  return g_nextThreadId.fetch_add(4);
}

thread_local DWORD t_threadId = 0;

struct ThreadState {
  std::mutex mutex;
  std::condition_variable ended;
  LPTHREAD_START_ROUTINE routine = nullptr;
  LPVOID parameter = nullptr;
  DWORD id = 0;
  DWORD suspendCount = 0;
  bool started = false;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
};

class ThreadObject : public KernelObject, public Waitable {
 public:
  explicit ThreadObject(std::shared_ptr<ThreadState> state) : state_(std::move(state)) {}
  ~ThreadObject() override {
    bool done;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      done = state_->done;
    }
    if (!host_.joinable()) return;
    // A handle closed while its thread still runs (or by the thread itself) leaves the thread
    // running, as on Windows; one whose routine has returned has only its last step left.
    if (done && host_.get_id() != std::this_thread::get_id())
      host_.join();
    else
      host_.detach();
  }

  // Starts the host thread when the suspend count reaches zero (under the state's lock).
  void startLocked() {
    if (state_->started || state_->suspendCount != 0) return;
    state_->started = true;
    std::shared_ptr<ThreadState> st = state_;
    host_ = std::thread([st] {
      t_threadId = st->id;
      const DWORD code = st->routine(st->parameter);
      std::lock_guard<std::mutex> lock(st->mutex);
      st->exitCode = code;
      st->done = true;
      st->ended.notify_all();
    });
  }

  DWORD resume() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const DWORD previous = state_->suspendCount;
    if (state_->suspendCount > 0) --state_->suspendCount;
    startLocked();
    return previous;
  }

  DWORD waitFor(DWORD ms) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->done) return WAIT_OBJECT_0;
    sim::Clock& clock = sim::Clock::instance();
    if (ms == INFINITE) {
      state_->ended.wait(lock, [&] { return state_->done; });
      return WAIT_OBJECT_0;
    }
    if (clock.isVirtual() && !state_->started) {
      lock.unlock();
      clock.advanceMs(ms);
      return WAIT_TIMEOUT;
    }
    if (state_->ended.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->done; })) return WAIT_OBJECT_0;
    lock.unlock();
    clock.advanceMs(ms);
    return WAIT_TIMEOUT;
  }

  const std::shared_ptr<ThreadState>& state() const { return state_; }

 private:
  std::shared_ptr<ThreadState> state_;
  std::thread host_;
};

std::shared_ptr<ThreadObject> threadOf(HANDLE h) {
  auto t = std::dynamic_pointer_cast<ThreadObject>(HandleTable::instance().get(h));
  if (!t) SetLastError(ERROR_INVALID_HANDLE);
  return t;
}

}  // namespace

}  // namespace platform

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags,
                    LPDWORD threadId) {
  if (!routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto state = std::make_shared<platform::ThreadState>();
  state->routine = routine;
  state->parameter = parameter;
  state->id = platform::newThreadId();
  state->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
  auto object = std::make_shared<platform::ThreadObject>(state);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    object->startLocked();
  }
  HANDLE h = platform::HandleTable::instance().insert(object);
  if (threadId) *threadId = state->id;
  SetLastError(ERROR_SUCCESS);
  return h;
}

DWORD ResumeThread(HANDLE h) {
  auto t = platform::threadOf(h);
  if (!t) return static_cast<DWORD>(-1);
  const DWORD previous = t->resume();
  SetLastError(ERROR_SUCCESS);
  return previous;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = platform::threadOf(h);
  if (!t) return FALSE;
  if (!code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(t->state()->mutex);
  *code = t->state()->exitCode;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetThreadId(HANDLE h) {
  auto t = platform::threadOf(h);
  return t ? t->state()->id : 0;
}

DWORD GetCurrentThreadId() {
  // Threads the layer did not create (the program's main thread, Qt's threads) get an id on first
  // asking.
  if (platform::t_threadId == 0) platform::t_threadId = platform::newThreadId();
  return platform::t_threadId;
}

HANDLE GetCurrentProcess() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
