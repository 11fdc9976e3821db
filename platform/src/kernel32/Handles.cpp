#include "kernel32/Objects.h"

#include <utility>

namespace platform {

namespace {
size_t slotOf(HANDLE h) {
  return (reinterpret_cast<uintptr_t>(h) >> 2) - 1;
}
bool wellFormed(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return h != nullptr && h != INVALID_HANDLE_VALUE && (v & 3) == 0;
}
}  // namespace

HandleTable& HandleTable::instance() {
  static HandleTable table;
  return table;
}

HANDLE HandleTable::insert(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t i = 0;
  while (i < slots_.size() && slots_[i]) ++i;
  if (i == slots_.size()) slots_.emplace_back();
  slots_[i] = std::move(object);
  return reinterpret_cast<HANDLE>((i + 1) << 2);
}

std::shared_ptr<KernelObject> HandleTable::get(HANDLE h) {
  if (!wellFormed(h)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = slotOf(h);
  return i < slots_.size() ? slots_[i] : nullptr;
}

bool HandleTable::replace(HANDLE h, std::shared_ptr<KernelObject> object) {
  if (!wellFormed(h)) return false;
  std::shared_ptr<KernelObject> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = slotOf(h);
    if (i >= slots_.size() || !slots_[i]) return false;
    dropped = std::exchange(slots_[i], std::move(object));
  }
  return true;
}

bool HandleTable::close(HANDLE h) {
  if (!wellFormed(h)) return false;
  std::shared_ptr<KernelObject> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = slotOf(h);
    if (i >= slots_.size() || !slots_[i]) return false;
    dropped = std::move(slots_[i]);
  }
  return true;  // the object goes when its last user lets go, outside the lock
}

}  // namespace platform
