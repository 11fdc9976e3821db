#include "api/LibraryState.h"

namespace sdk {

namespace {
// Constructed when the library is loaded, destroyed when it is unloaded.
LibraryState g_state;
}  // namespace

LibraryState& state() {
  return g_state;
}

CDeviceList& listingTarget() {
  return (g_state.currentTag & 1) ? g_state.listA : g_state.listB;
}

int CommitListing(CDeviceList& scanned, uint32_t found) {
  uint32_t capacity = 0;
  if (int r = scanned.GetCapacity(&capacity)) return r;
  DeviceRecord* table[CDeviceList::kSlots] = {};
  if (capacity > CDeviceList::kSlots) return CDeviceList::kOutOfRange;
  for (uint32_t i = 0; i < capacity; ++i)
    if (int r = scanned.GetAt(i, &table[i])) return r;
  CDeviceList& target = listingTarget();
  if (int r = target.Assign(table, capacity, found)) return r;
  g_state.current = &target;
  g_state.currentTag = target.tag();
  return 0;
}

void Pause(uint32_t ms) {
  if (g_state.timer)
    g_state.timer->Wait(ms);
  else
    Sleep(ms);
}

}  // namespace sdk
