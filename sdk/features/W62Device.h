// The W62 family's bodies of the device-information, health and identity exports: every one
// reaches the drive through the NVMe tunnel of its bridge and reads or writes the bridge's pages.
#pragma once

#include <cstdint>

#include "api/UdvRecords.h"

int W62_GetDeviceInfo(uint8_t drive, UDV_DEVICE_INFO* info);
