// The library's exported functions. Every one returns a UDV_RESULT; none lets an exception out.
#pragma once

#include <cstdint>

#include "api/UdvResult.h"
#include "platform/win32.h"

extern "C" {

// With the 12-byte access code in `buffer`, the 812-byte information text; otherwise the 4-byte
// version word. Works whether or not the library is initialised.
UDV_RESULT WINAPI GetDllInfo(uint8_t* buffer);
UDV_RESULT WINAPI UDV_InitAPI(uint32_t* outVersion);
UDV_RESULT WINAPI UDV_CloseAPI();
UDV_RESULT WINAPI UDV_isHID(uint32_t* outIsHid);
// Device-change notifications are not offered: both always give 100.
UDV_RESULT WINAPI UDV_RegisterDeviceNotification(void* callback, void* context);
UDV_RESULT WINAPI UDV_RemoveDeviceNotification(void* handle);
}
