#include "Intervals.h"

#include <array>
#include <atomic>
#include <cstddef>

namespace Intervals {

namespace {

constexpr std::array<uint32_t, Count> kDefaults = {100, 100, 1000, 12000, 1000, 30000};

// Read by worker threads while a test's main thread may set them.
struct Table {
  std::atomic<uint32_t> value[Count];
  Table() {
    for (std::size_t i = 0; i < Count; ++i) value[i].store(kDefaults[i]);
  }
};

std::atomic<uint32_t>* values() {
  static Table table;
  return table.value;
}

}  // namespace

uint32_t ms(Id id) {
  return values()[id].load();
}

uint32_t defaultMs(Id id) {
  return kDefaults[id];
}

Override::Override(Id id, uint32_t ms) : id_(id), previous_(values()[id].exchange(ms)) {}

Override::~Override() {
  values()[id_].store(previous_);
}

}  // namespace Intervals
