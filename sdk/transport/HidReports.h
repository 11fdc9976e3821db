// Internal: what the HID exchange and the large HID blocks share: the report lengths the device
// gives and the fields of their command reports.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace hidreports {

inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The input and output report lengths from the device's capabilities; false when they cannot be
// read or are lengths the transport cannot carry (no payload, or longer than `maxLength`).
inline bool reportLengths(HANDLE device, uint32_t minLength, uint32_t maxLength, uint32_t& in, uint32_t& out) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  HIDP_CAPS caps = {};
  if (!HidD_GetPreparsedData(device, &preparsed)) return false;
  const bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
  HidD_FreePreparsedData(preparsed);
  in = caps.InputReportByteLength;
  out = caps.OutputReportByteLength;
  return read && in >= minLength && in <= maxLength && out >= minLength && out <= maxLength;
}

}  // namespace hidreports
