// The progress record as the clone's copy steps write it. The record is handed down as volatile
// (the user interface sets its cancel request at any time); its fields are atomics and its texts
// sit behind its own lock, so the steps write through a plain pointer.
#pragma once

#include <cstdint>

#include "api/StorageTypes.h"

namespace DiskCloneUtil {

constexpr uint64_t kSectorBytes = 512;

inline StorageApi::sProgress* WritableProgress(volatile StorageApi::sProgress* progress) {
  return const_cast<StorageApi::sProgress*>(progress);
}

// Leaves the step code of a failure; nothing without a record.
inline void SetCloneStep(volatile StorageApi::sProgress* progress, uint64_t step) {
  if (auto* p = WritableProgress(progress)) p->step = step;
}

}  // namespace DiskCloneUtil
