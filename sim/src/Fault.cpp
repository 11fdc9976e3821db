#include "sim/Fault.h"

namespace sim {

void FaultSet::add(const Fault& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(f);
}

void FaultSet::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultSet::take(Fault::Kind kind, uint32_t ioctl, int opcode) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind) continue;
    if (it->ioctl != 0 && it->ioctl != ioctl) continue;
    if (it->opcode != -1 && it->opcode != opcode) continue;
    if (it->after > 0) {
      --it->after;
      continue;
    }
    Fault fired = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return fired;
  }
  return std::nullopt;
}

bool FaultSet::ioErrorAt(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != Fault::Kind::IoErrorAt) continue;
    const uint64_t end = it->offset + (it->length ? it->length : 1);
    if (offset < end && it->offset < offset + length) {
      if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace sim
