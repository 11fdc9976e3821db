// The device information of one USB firmware update: the descriptor every command object of the
// update is built from, and the update's 7871 command object once it exists. The update reads
// only the descriptor (its drive number) and CommandObject; the other fields hold their defaults.
#pragma once

#include <cstdint>
#include <string>

#include "UFWDeviceDesc.h"

class USBSCSI7871_ST;

struct UpdateDeviceContext {
  // The descriptor emptied (ClearDeviceDesc, drive number 0), the fields at their defaults.
  UpdateDeviceContext();

  UFWDeviceDesc Desc;
  uint32_t Flags;
  int32_t SlotA;
  uint8_t StateByte;
  std::string TextA[2];
  int32_t SlotB;
  uint8_t Reserved16[16];
  std::string TextB[2];
  USBSCSI7871_ST* CommandObject;  // not owned; the update stores its command object here
  uint8_t Reserved250[250];
  uint8_t Marker;
};
