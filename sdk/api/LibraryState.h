// The library's process-wide state. No lock guards it: the exports are called from one thread
// at a time.
#pragma once

#include <cstdint>

#include "device/DeviceList.h"
#include "device/Timer.h"

namespace sdk {

constexpr uint32_t kSdkVersion = 0x20251114;

struct LibraryState {
  uint8_t initialised = 0;
  uint8_t hidMode = 0;    // 1: pass-through is not allowed; commands go as HID reports
  uint8_t indexMode = 0;  // 1: drive arguments are physical drive numbers
  CDeviceList listA;
  CDeviceList listB;
  CDeviceList* current = nullptr;
  uint32_t currentTag = 0;
  UDV_CTimer* timer = nullptr;  // owned; lives from initialisation to close
  // Controller family of the device the last classification reached.
  uint32_t olderFamily = 1;
  uint32_t w35Family = 0;
  uint32_t w62Family = 0;
};

LibraryState& state();

// The list a new listing fills: list A when the current tag is odd, list B when it is even.
CDeviceList& listingTarget();
// Copies every slot of a listing's own list into the target list with `found` records in use,
// and makes the target current. 0, or the list operation's code.
int CommitListing(CDeviceList& scanned, uint32_t found);

// Sleeps on the global timer (on the layer's clock even before initialisation).
void Pause(uint32_t ms);

}  // namespace sdk
