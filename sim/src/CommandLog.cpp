#include "sim/CommandLog.h"

#include <algorithm>

namespace sim {

namespace {
constexpr size_t kFirstSlots = 64;  // the slots a log's first record asks for
}  // namespace

void CommandLog::add(CommandRecord r) {
  std::function<void(const CommandRecord&)> observer;
  CommandRecord seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The record is moved in, not copied: a copy cost each request an allocation for each of its
    // byte fields. Only an observer gets a copy of its own, as it runs outside the lock while the
    // stored record may already be let go.
    if (observer_) {
      observer = observer_;
      seen = r;
    }
    if (records_.size() < kCapacity) {
      // The slots grow by doubling up to the ring's size, so that a short run (a fuzz input, a
      // scan) asks only for what it uses, and a long one moves each record a few times at most.
      if (records_.size() == records_.capacity())
        records_.reserve(std::min(kCapacity, std::max<size_t>(kFirstSlots, 2 * records_.capacity())));
      records_.push_back(std::move(r));
    } else {
      records_[oldest_] = std::move(r);
      oldest_ = (oldest_ + 1) % kCapacity;
      ++dropped_;
    }
  }
  if (observer) observer(seen);
}

template <typename Visit>
void CommandLog::forEachLocked(Visit visit) const {
  for (size_t i = oldest_; i < records_.size(); ++i) visit(records_[i]);
  for (size_t i = 0; i < oldest_; ++i) visit(records_[i]);
}

void CommandLog::setObserver(std::function<void(const CommandRecord&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<CommandRecord> CommandLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CommandRecord> out;
  out.reserve(records_.size());
  forEachLocked([&](const CommandRecord& r) { out.push_back(r); });
  return out;
}

uint64_t CommandLog::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::vector<CommandRecord> CommandLog::forIoctl(uint32_t ioctl) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CommandRecord> out;
  forEachLocked([&](const CommandRecord& r) {
    if (r.ioctl == ioctl) out.push_back(r);
  });
  return out;
}

size_t CommandLog::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void CommandLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The records' bytes go; the slots stay for the next run, which on a machine cleared between
  // runs would otherwise ask the allocator for them again each time.
  records_.clear();
  oldest_ = 0;
  dropped_ = 0;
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
