#include "sim/CommandLog.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace sim {

// A record as the ring keeps it: its bytes and texts in the slot itself. A record that asked the
// allocator for its byte fields and texts, and kept them in the log, left the allocator's heap
// growing by a few hundred bytes a request until the ring was full, and every new page of it cost
// a fault; a slot is written in place, and the slots' area is mapped once, in large pages where
// the host gives them. A field longer than its room (rare: a long note, a long HID command) sends
// the whole record to the log's spilled records instead.
struct CommandLog::Slot {
  static constexpr size_t kCommand = 64;  // an NVMe command, the longest a transport decodes
  static constexpr size_t kDataOut = CommandRecord::kDataOutKept;
  static constexpr size_t kNote = 46;
  static constexpr size_t kVia = 22;
  uint32_t drive, ioctl, bytesIn, bytesOut, error, flags, cdbLength, timeout, transferLength, reportCount;
  uint64_t dataAddress;
  bool dataBuffer;
  bool spilled;
  uint8_t commandBytes, dataOutBytes, noteBytes, viaBytes;
  uint8_t command[kCommand];
  uint8_t dataOut[kDataOut];
  char note[kNote];
  char via[kVia];
};

namespace {

static_assert(std::is_trivially_copyable<CommandLog::Slot>::value, "slots are written in place");
static_assert(sizeof(CommandLog::Slot) == 256, "four whole cache lines, never one across two pages");

constexpr size_t kLargePage = size_t{2} << 20;  // bytes

}  // namespace

CommandLog::~CommandLog() {
  if (area_) ::munmap(area_, mapped_);
}

bool CommandLog::mapSlots() {
  const size_t bytes = kCapacity * sizeof(Slot);
  // Address room only: a page is taken when a record first lands on it, so a short run (a fuzz
  // input, a scan) holds only what it wrote, and a clear keeps the pages for the next run.
  void* area = ::mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (area == MAP_FAILED) return false;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(area) + kLargePage - 1) & ~(kLargePage - 1);
  // A hint: where the host gives large pages, filling the ring costs a few faults instead of one
  // for every 4 KiB. Without them the pages come one by one, as before.
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  area_ = area;
  mapped_ = bytes + kLargePage;
  slots_ = reinterpret_cast<Slot*>(aligned);
  return true;
}

namespace {

template <size_t N>
bool keep(const uint8_t* bytes, size_t n, uint8_t (&into)[N], uint8_t& length) {
  if (n > N) return false;
  if (n) std::memcpy(into, bytes, n);
  length = static_cast<uint8_t>(n);
  return true;
}

template <size_t N>
bool keep(const std::string& text, char (&into)[N], uint8_t& length) {
  if (text.size() > N) return false;
  if (!text.empty()) std::memcpy(into, text.data(), text.size());
  length = static_cast<uint8_t>(text.size());
  return true;
}

// The record in the slot; false when a field does not fit, the slot then marked spilled.
bool store(CommandLog::Slot& s, const CommandRecord& r) {
  s.drive = r.drive;
  s.ioctl = r.ioctl;
  s.bytesIn = r.bytesIn;
  s.bytesOut = r.bytesOut;
  s.error = r.error;
  s.flags = r.flags;
  s.cdbLength = r.cdbLength;
  s.timeout = r.timeout;
  s.transferLength = r.transferLength;
  s.reportCount = r.reportCount;
  s.dataAddress = r.dataAddress;
  s.dataBuffer = r.dataBuffer;
  s.spilled = !(keep(r.command.data(), r.command.size(), s.command, s.commandBytes) &&
                keep(r.dataOut.data(), r.dataOut.size(), s.dataOut, s.dataOutBytes) &&
                keep(r.note, s.note, s.noteBytes) && keep(r.via, s.via, s.viaBytes));
  return !s.spilled;
}

}  // namespace

void CommandLog::add(CommandRecord r) {
  std::function<void(const CommandRecord&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (observer_) observer = observer_;
    // No room can be had for the ring (no address room left): the record goes as one let go.
    if (!slots_ && !mapSlots()) {
      ++dropped_;
    } else {
      size_t at = size_;
      if (size_ < kCapacity) {
        ++size_;
      } else {
        at = oldest_;
        oldest_ = (oldest_ + 1) % kCapacity;
        ++dropped_;
      }
      if (!store(slots_[at], r))
        spilled_[at] = observer ? r : std::move(r);
      else if (!spilled_.empty())
        spilled_.erase(at);
    }
  }
  // Outside the lock, with the record as it came: the log keeps its own.
  if (observer) observer(r);
}

CommandRecord CommandLog::recordAt(size_t at) const {
  const Slot& s = slots_[at];
  if (s.spilled) {
    const auto it = spilled_.find(at);
    return it != spilled_.end() ? it->second : CommandRecord{};
  }
  CommandRecord r;
  r.drive = s.drive;
  r.ioctl = s.ioctl;
  r.bytesIn = s.bytesIn;
  r.bytesOut = s.bytesOut;
  r.error = s.error;
  r.flags = s.flags;
  r.cdbLength = s.cdbLength;
  r.timeout = s.timeout;
  r.transferLength = s.transferLength;
  r.reportCount = s.reportCount;
  r.dataAddress = s.dataAddress;
  r.dataBuffer = s.dataBuffer;
  r.command.assign(s.command, s.command + s.commandBytes);
  r.dataOut.assign(s.dataOut, s.dataOut + s.dataOutBytes);
  r.note.assign(s.note, s.noteBytes);
  r.via.assign(s.via, s.viaBytes);
  return r;
}

template <typename Visit>
void CommandLog::forEachLocked(Visit visit) const {
  for (size_t i = oldest_; i < size_; ++i) visit(i);
  for (size_t i = 0; i < oldest_; ++i) visit(i);
}

void CommandLog::setObserver(std::function<void(const CommandRecord&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<CommandRecord> CommandLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CommandRecord> out;
  out.reserve(size_);
  forEachLocked([&](size_t at) { out.push_back(recordAt(at)); });
  return out;
}

uint64_t CommandLog::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::vector<CommandRecord> CommandLog::forIoctl(uint32_t ioctl) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CommandRecord> out;
  forEachLocked([&](size_t at) {
    if (slots_[at].ioctl == ioctl) out.push_back(recordAt(at));
  });
  return out;
}

size_t CommandLog::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void CommandLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The slots' pages stay for the next run, which on a machine cleared between runs (a fuzz
  // input each) would otherwise be taken and faulted in again each time.
  size_ = 0;
  oldest_ = 0;
  dropped_ = 0;
  spilled_.clear();
}

namespace {
thread_local std::string t_origin;
}  // namespace

RequestOrigin::RequestOrigin(std::string via) : previous_(std::move(t_origin)) {
  t_origin = std::move(via);
}

RequestOrigin::~RequestOrigin() {
  t_origin = std::move(previous_);
}

const std::string& RequestOrigin::current() {
  return t_origin;
}

}  // namespace sim
