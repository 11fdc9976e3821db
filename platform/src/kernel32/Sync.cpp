// Mutexes and events. A named object is one object for every handle of the process that names
// it; a named mutex is also one mutex for the processes of the machine (a lock file in its state
// folder), while a named event stays the process's own. Waits are measured on the layer's clock: in virtual time, work
// scheduled on the clock before the time-out (a device's late answer) is reached at once. When no other thread of the
// process can act (each is asleep or in a wait of its own) and no child process runs, the earliest time-out of the
// waits comes next and the clock moves to it at once: a time-out costs no real time. Otherwise a wait that nothing ends
// within a real grace moves the clock on by its whole time-out, so that a 30-second wait costs no 30 seconds; the
// grace lets another thread that is about to end the wait (a mutex's owner finishing its exchange) do so on a loaded
// machine.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel32/Objects.h"
#include "kernel32/Waitable.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Machine.h"

namespace platform {

namespace {

// Real time a virtual-time wait gives other threads to end it before its time-out is taken as
// passed; generous, as a loaded machine may be slow to run the thread that ends it.
constexpr uint64_t kVirtualGraceMs = 2000;
constexpr auto kPollSlice = std::chrono::milliseconds(5);

// The time-outs of the virtual-time waits in progress, by the waiting thread's id.
class VirtualWaits {
 public:
  static VirtualWaits& instance() {
    static VirtualWaits* waits = new VirtualWaits();  // waits may run while the process ends
    return *waits;
  }

  // Registers the calling thread's wait until its time-out `ms` on the clock.
  uint64_t begin(sim::Clock& clock, DWORD ms) {
    // Counted before the lock: a thread held up here by another wait's look at the threads
    // looks asleep, but is about to wait from the clock's present time.
    ++entering_;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t deadline = ms == INFINITE ? UINT64_MAX : clock.nowMs() + ms;
    waits_[threadId()] = deadline;
    --entering_;
    return deadline;
  }
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.erase(threadId());
  }

  // When nothing but the waits can act, moves the clock at once to the earliest of their time-outs
  // (the calling thread's `deadline` among them) and of the scheduled work; false, with the clock
  // left alone, when some thread may still act or another wait's time-out has passed but its
  // thread has not yet woken. One move at a time, each from the clock's time as it then stands.
  // `signalled` tells whether the caller's own object has meanwhile been signalled (a thread that
  // then ended, and so is no longer there to be looked at, may have done it); it is asked after the
  // look at the others and under the lock of the waits, which come before any object's lock.
  bool passQuietTime(sim::Clock& clock, uint64_t deadline, const std::function<bool()>& signalled) {
    // Recursive: the work a move runs (a device's answer) may itself wait.
    std::lock_guard<std::recursive_mutex> moving(moveMutex_);
    if (!moveIfQuiet(clock, deadline, clock.nextDueMs(), signalled)) return false;
    // Outside the lock of the waits: the work now due may itself begin a wait.
    clock.runDue();
    return true;
  }

 private:
  // The clock moves under the same lock under which a wait reads it to set its time-out: a thread
  // that was held up at the lock while the others were looked at then begins from the time moved
  // to, never from the time before it (its shorter time-out would be overtaken unseen).
  bool moveIfQuiet(sim::Clock& clock, uint64_t deadline, uint64_t due, const std::function<bool()>& signalled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entering_.load() != 0) return false;
    const uint64_t now = clock.nowMs();
    const pid_t me = threadId();
    uint64_t next = std::min(deadline, due);
    for (const auto& [tid, theirs] : waits_) {
      if (tid == me) continue;
      if (theirs <= now) return false;
      next = std::min(next, theirs);
    }
    if (next == UINT64_MAX || !othersIdle(me)) return false;
    // A thread that came to the lock during the look was taken for asleep, but is about to wait.
    if (entering_.load() != 0) return false;
    if (signalled()) return false;
    if (next > now) clock.moveOnMs(next - now);
    return true;
  }

  static pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

  // Under mutex_: every other thread of the process is asleep or in a registered wait, and the
  // process has no child that could still answer (a stand-in tool's output a thread reads).
  bool othersIdle(pid_t me) const {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return false;
    bool idle = true;
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (!hasNoChildren(tid)) {
        idle = false;
        break;
      }
      if (tid == me || waits_.count(tid)) continue;
      if (!asleep(tid)) {
        idle = false;
        break;
      }
    }
    ::closedir(tasks);
    return idle;
  }

  // A thread blocked on a lock or a condition (the only ways another thread of the layer reaches
  // it), or in a real sleep (a runtime's own housekeeping thread): not running or runnable, and
  // not waiting for input (a pipe, a socket, an event loop's poll) that may come from outside.
  static bool asleep(pid_t tid) {
    char state = 0;
    if (!readTaskFile(tid, "stat", [&](const char* text) {
          // The state follows the name, which is in parentheses and may itself hold any character.
          const char* close = std::strrchr(text, ')');
          if (close && close[1] == ' ') state = close[2];
        }))
      return true;  // the thread ended meanwhile
    if (state == 'Z' || state == 'X') return true;
    if (state != 'S') return false;
    bool quiet = false;
    readTaskFile(tid, "wchan", [&](const char* text) {
      quiet = std::strstr(text, "futex") != nullptr || std::strstr(text, "nanosleep") != nullptr;
    });
    return quiet;
  }

  // Reads /proc/self/task/<tid>/<name> and hands its text to `use`; false when it cannot be read.
  template <class Use>
  static bool readTaskFile(pid_t tid, const char* name, Use use) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", tid, name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    use(text);
    return true;
  }

  static bool hasNoChildren(pid_t tid) {
    bool none = true;
    readTaskFile(tid, "children", [&](const char* text) { none = *text == 0; });
    return none;
  }

  std::mutex mutex_;
  std::map<pid_t, uint64_t> waits_;
  std::recursive_mutex moveMutex_;
  std::atomic<int> entering_{0};
};

// Registers a virtual-time wait for its life.
class VirtualWait {
 public:
  VirtualWait(sim::Clock& clock, DWORD ms)
      : registered_(clock.isVirtual()),
        deadline_(registered_ ? VirtualWaits::instance().begin(clock, ms)
                              : ms == INFINITE ? UINT64_MAX : clock.nowMs() + ms) {}
  ~VirtualWait() {
    if (registered_) VirtualWaits::instance().end();
  }
  VirtualWait(const VirtualWait&) = delete;
  VirtualWait& operator=(const VirtualWait&) = delete;
  uint64_t deadline() const { return deadline_; }

 private:
  const bool registered_;
  const uint64_t deadline_;
};

class SyncObject : public KernelObject, public Waitable {
 public:
  virtual bool isMutex() const = 0;

  DWORD waitFor(DWORD ms) override {
    sim::Clock& clock = sim::Clock::instance();
    clock.runDue();
    // Declared before the object's lock, so that the wait's registration ends after the object's
    // lock is let go: a look at the waits may ask for the object's state under the waits' lock.
    std::optional<VirtualWait> wait;
    std::unique_lock<std::mutex> lock(mutex_);
    DWORD result = WAIT_OBJECT_0;
    if (tryTake(result)) return result;
    if (ms == 0) return WAIT_TIMEOUT;
    const bool forever = ms == INFINITE;
    lock.unlock();
    wait.emplace(clock, ms);
    lock.lock();
    const uint64_t deadline = wait->deadline();
    const auto grace = std::chrono::milliseconds(std::min<uint64_t>(ms, kVirtualGraceMs));
    auto graceStart = std::chrono::steady_clock::now();
    // In virtual time the first look at the other threads comes before any real wait.
    bool first = clock.isVirtual();
    for (;;) {
      if (!first && changed_.wait_for(lock, kPollSlice, [&] { return tryTake(result); })) return result;
      first = false;
      // Outside the object's lock: due work (a device's answer) may signal this very object.
      lock.unlock();
      clock.runDue();
      const uint64_t now = clock.nowMs();
      bool timedOut = !forever && now >= deadline;  // the clock passed it (another thread's sleep)
      if (!timedOut && clock.isVirtual()) {
        const uint64_t due = clock.nextDueMs();
        if (due <= deadline) {
          // Scheduled work comes first: move the clock to it at once.
          if (due > now) clock.advanceMs(due - now);
          graceStart = std::chrono::steady_clock::now();
        } else if (VirtualWaits::instance().passQuietTime(clock, deadline, [this] {
                     std::lock_guard<std::mutex> state(mutex_);
                     return signalledNow();
                   })) {
          timedOut = clock.nowMs() >= deadline;
        } else if (!forever && std::chrono::steady_clock::now() - graceStart >= grace) {
          clock.advanceMs(deadline - now);
          timedOut = true;
        }
      }
      lock.lock();
      if (tryTake(result)) return result;
      if (timedOut) return WAIT_TIMEOUT;
    }
  }

 protected:
  // Under mutex_: takes the object for the calling thread when it is signalled.
  virtual bool tryTake(DWORD& result) = 0;
  // Under mutex_: whether tryTake would now take it, without taking it.
  virtual bool signalledNow() = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

class MutexObject;

// The mutexes a thread owns; when the thread ends they are abandoned.
struct OwnedMutexes {
  std::vector<std::weak_ptr<MutexObject>> held;
  ~OwnedMutexes();
};
thread_local OwnedMutexes owned;

class MutexObject : public SyncObject, public std::enable_shared_from_this<MutexObject> {
 public:
  // `hostFd`: the named mutex's lock file shared by the processes of the machine (-1: none).
  explicit MutexObject(int hostFd = -1) : hostFd_(hostFd) {}
  ~MutexObject() override {
    if (hostFd_ >= 0) ::close(hostFd_);
  }
  bool isMutex() const override { return true; }

  bool release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!owned_ || owner_ != std::this_thread::get_id()) return false;
    if (--count_ == 0) {
      owned_ = false;
      hostRelease(false);
      changed_.notify_all();
      // The owner's list: released mutexes leave it (expired ones with them).
      auto& held = owned.held;
      held.erase(std::remove_if(held.begin(), held.end(),
                                [this](const std::weak_ptr<MutexObject>& w) {
                                  auto m = w.lock();
                                  return !m || m.get() == this;
                                }),
                 held.end());
    }
    return true;
  }

  void abandonBy(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!owned_ || owner_ != thread) return;
    owned_ = false;
    count_ = 0;
    abandoned_ = true;
    hostRelease(true);
    changed_.notify_all();
  }

  void takeNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD ignored = 0;
    tryTake(ignored);
  }

 protected:
  bool signalledNow() override {
    if (owned_) return owner_ == std::this_thread::get_id();
    if (hostFd_ < 0) return true;
    // Free in this process; another process's hold shows as the lock file's lock.
    if (::flock(hostFd_, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(hostFd_, LOCK_UN);
    return true;
  }

  bool tryTake(DWORD& result) override {
    const auto me = std::this_thread::get_id();
    if (owned_ && owner_ != me) return false;
    if (!owned_) {
      if (!hostTake()) return false;
      owned_ = true;
      owner_ = me;
      count_ = 0;
      owned.held.push_back(shared_from_this());
    }
    ++count_;
    result = abandoned_ ? WAIT_ABANDONED : WAIT_OBJECT_0;
    abandoned_ = false;
    return true;
  }

 private:
  // Another process's hold shows as the lock file's lock; the file's one byte says whether the
  // last owner released it ('0') or ended holding it ('1': the next owner is told it was
  // abandoned). A process that ends lets go of its lock but leaves the byte.
  bool hostTake() {
    if (hostFd_ < 0) return true;
    if (::flock(hostFd_, LOCK_EX | LOCK_NB) != 0) return false;
    char mark = '0';
    if (::pread(hostFd_, &mark, 1, 0) == 1 && mark == '1') abandoned_ = true;
    mark = '1';
    if (::pwrite(hostFd_, &mark, 1, 0) != 1) {
      // Without its mark the hold could not tell a later owner about abandonment: refuse it.
      ::flock(hostFd_, LOCK_UN);
      return false;
    }
    return true;
  }
  void hostRelease(bool abandoned) {
    if (hostFd_ < 0) return;
    const char mark = abandoned ? '1' : '0';
    if (::pwrite(hostFd_, &mark, 1, 0) != 1) {
      // The mark stays '1': the next owner hears of an abandonment rather than nothing.
    }
    ::flock(hostFd_, LOCK_UN);
  }

  const int hostFd_;
  bool owned_ = false;
  std::thread::id owner_;
  uint32_t count_ = 0;  // recursion of the owner
  bool abandoned_ = false;
};

OwnedMutexes::~OwnedMutexes() {
  for (auto& w : held)
    if (auto m = w.lock()) m->abandonBy(std::this_thread::get_id());
}

class EventObject : public SyncObject {
 public:
  EventObject(bool manual, bool signalled) : manual_(manual), signalled_(signalled) {}
  bool isMutex() const override { return false; }

  void set(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = on;
    if (on) changed_.notify_all();
  }

 protected:
  bool signalledNow() override { return signalled_; }

  bool tryTake(DWORD& result) override {
    if (!signalled_) return false;
    if (!manual_) signalled_ = false;  // an auto-reset event lets one waiter through
    result = WAIT_OBJECT_0;
    return true;
  }

 private:
  bool manual_;
  bool signalled_;
};

std::mutex namesMutex;
std::map<std::string, std::weak_ptr<SyncObject>> names;

// The named object, or a new one made by `make`; null (with the error set) when the name
// belongs to an object of the other kind.
std::shared_ptr<SyncObject> namedObject(LPCSTR name, bool mutex,
                                        const std::function<std::shared_ptr<SyncObject>()>& make, bool& existed) {
  existed = false;
  if (!name) return make();
  std::lock_guard<std::mutex> lock(namesMutex);
  if (auto found = names[name].lock()) {
    if (found->isMutex() != mutex) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    existed = true;
    return found;
  }
  auto made = make();
  names[name] = made;
  return made;
}

// The lock file of a named mutex in the machine's state folder, shared by the machine's
// processes; -1 without a machine (the mutex is then the process's alone). The name is kept in
// hexadecimal: object names may hold any character but the backslash.
int openMutexFile(const std::string& name, bool& existed) {
  existed = false;
  std::error_code ec;
  auto m = machine();
  if (!m) return -1;
  const auto folder = m->stateDir() / "objects";
  std::filesystem::create_directories(folder, ec);
  std::string file;
  for (const unsigned char c : name) {
    static const char kHex[] = "0123456789abcdef";
    file += kHex[c >> 4];
    file += kHex[c & 15];
  }
  const int fd = ::open((folder / (file + ".mutex")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // The file outlives the mutex; the mutex exists elsewhere while another process holds it.
  if (fd >= 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::flock(fd, LOCK_UN);
    else
      existed = true;
  }
  return fd;
}

template <class T>
std::shared_ptr<T> syncOf(HANDLE h) {
  auto o = std::dynamic_pointer_cast<T>(HandleTable::instance().get(h));
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}

}  // namespace

}  // namespace platform

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  bool existed = false;
  bool hostExisted = false;
  auto o = platform::namedObject(
      name, true,
      [&] { return std::make_shared<platform::MutexObject>(name ? platform::openMutexFile(name, hostExisted) : -1); },
      existed);
  existed = existed || hostExisted;
  if (!o) return nullptr;
  // An existing mutex is opened as it is; the initial ownership is for a new one.
  if (initialOwner && !existed) std::static_pointer_cast<platform::MutexObject>(o)->takeNow();
  const HANDLE h = platform::HandleTable::instance().insert(o);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL ReleaseMutex(HANDLE h) {
  auto m = platform::syncOf<platform::MutexObject>(h);
  if (!m) return FALSE;
  if (!m->release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  bool existed = false;
  auto o = platform::namedObject(
      name, false, [&] { return std::make_shared<platform::EventObject>(manualReset != FALSE, initialState != FALSE); },
      existed);
  if (!o) return nullptr;
  const HANDLE h = platform::HandleTable::instance().insert(o);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL SetEvent(HANDLE h) {
  auto e = platform::syncOf<platform::EventObject>(h);
  if (!e) return FALSE;
  e->set(true);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto e = platform::syncOf<platform::EventObject>(h);
  if (!e) return FALSE;
  e->set(false);
  return TRUE;
}
