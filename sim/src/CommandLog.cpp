#include "sim/CommandLog.h"

namespace sim {

void CommandLog::add(CommandRecord r) {
  std::function<void(const CommandRecord&)> observer;
  CommandRecord seen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (records_.size() == kCapacity) {
      records_.pop_front();
      ++dropped_;
    }
    // The record is moved in, not copied: a copy cost each request an allocation for each of its
    // byte fields. Only an observer gets a copy of its own, as it runs outside the lock while the
    // stored record may already be let go.
    if (observer_) {
      observer = observer_;
      seen = r;
    }
    records_.push_back(std::move(r));
  }
  if (observer) observer(seen);
}

void CommandLog::setObserver(std::function<void(const CommandRecord&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<CommandRecord> CommandLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<CommandRecord>(records_.begin(), records_.end());
}

uint64_t CommandLog::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::vector<CommandRecord> CommandLog::forIoctl(uint32_t ioctl) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CommandRecord> out;
  for (const auto& r : records_)
    if (r.ioctl == ioctl) out.push_back(r);
  return out;
}

size_t CommandLog::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void CommandLog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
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
