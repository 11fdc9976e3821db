// The W35 family's bodies of the device-information, health and identity exports. Each opens the
// drive itself, sends the family's vendor commands and fills the caller's record.
#pragma once

#include <cstdint>

#include "api/UdvRecords.h"

int W35_GetDeviceInfo(uint8_t drive, UDV_DEVICE_INFO* info);
