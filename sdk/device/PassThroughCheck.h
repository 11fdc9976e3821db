// Whether this process may send SCSI pass-through requests, or must speak to the drives through
// their HID functions.
#pragma once

#include <cstdint>

class CDeviceSession;

// 0, with the answer in `outAllowed` (1 allowed, 0 HID mode); with a session, also its
// pass-through-allowed byte and, in HID mode, its commander's target kind (HID device path).
// 2 when the operating system's version cannot be read (nothing written).
int DetectPassThroughMode(CDeviceSession* session, uint8_t* outAllowed);
