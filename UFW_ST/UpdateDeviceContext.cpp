/*
 * Starts a device record empty: descriptor cleared, reserved bytes zeroed, other fields at fixed
 * defaults.
 */
#include "UpdateDeviceContext.h"

#include <cstring>

UpdateDeviceContext::UpdateDeviceContext()
    : Desc{}, Flags(0), SlotA(-1), StateByte(0), SlotB(-1), CommandObject(nullptr), Marker(255) {
  ClearDeviceDesc(&Desc);
  std::memset(Reserved16, 0, sizeof Reserved16);
  std::memset(Reserved250, 0, sizeof Reserved250);
}
