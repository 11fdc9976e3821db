#include "sim/CommandLog.h"

namespace sim {

void CommandLog::add(CommandRecord r) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back(std::move(r));
}

std::vector<CommandRecord> CommandLog::all() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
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
}

}  // namespace sim
