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

uint32_t seekDevice(uint64_t& position, uint64_t size, int64_t distance, uint32_t method, int64_t& newPosition) {
  int64_t base = 0;
  if (method == FILE_CURRENT)
    base = static_cast<int64_t>(position);
  else if (method == FILE_END)
    base = static_cast<int64_t>(size);
  else if (method != FILE_BEGIN)
    return ERROR_INVALID_PARAMETER;
  const int64_t target = base + distance;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  position = static_cast<uint64_t>(target);
  newPosition = target;
  return ERROR_SUCCESS;
}

HANDLE openDevice(std::shared_ptr<KernelObject> device, DWORD disposition) {
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return HandleTable::instance().insert(std::move(device));
}

}  // namespace platform
