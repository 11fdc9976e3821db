// The library's exported functions. Every one returns a UDV_RESULT; none lets an exception out.
#pragma once

#include <cstdint>

#include "api/UdvResult.h"
#include "platform/win32.h"

// The module-definition file names the exports on Windows; elsewhere the library's symbols are
// hidden but for these, and its version script (made from that file) lists exactly them.
#ifdef _WIN32
#define UDV_EXPORT
#else
#define UDV_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

// With the 12-byte access code in `buffer`, the 812-byte information text; otherwise the 4-byte
// version word. Works whether or not the library is initialised.
UDV_EXPORT UDV_RESULT WINAPI GetDllInfo(uint8_t* buffer);
UDV_EXPORT UDV_RESULT WINAPI UDV_InitAPI(uint32_t* outVersion);
UDV_EXPORT UDV_RESULT WINAPI UDV_CloseAPI();
UDV_EXPORT UDV_RESULT WINAPI UDV_isHID(uint32_t* outIsHid);
// Device-change notifications are not offered: both always give 100.
UDV_EXPORT UDV_RESULT WINAPI UDV_RegisterDeviceNotification(void* callback, void* context);
UDV_EXPORT UDV_RESULT WINAPI UDV_RemoveDeviceNotification(void* handle);

// Lists the maker's drives into `tokens` (UDV_TOKEN slots, each with its size word set; `ioCount`
// in: the slots, out: the devices) and makes them the current list. A filter count of 0 lists
// every drive, a negative one none; `indexMode` 1 makes drive arguments physical drive numbers.
UDV_EXPORT UDV_RESULT WINAPI UDV_ListTokens(uint8_t* tokens, uint32_t* ioCount, uint32_t* vidList, uint32_t* pidList,
                                            int32_t filterCount, uint8_t indexMode);
// Fills the UDV_DEVICE_INFO record (its size word set) of a listed drive.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetDeviceInfo(char drive, uint8_t* info);
// Lists again and copies the 8-byte mount entry of the device whose secure or public LUN has the
// letter `drive` into `out`.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetMountPaths(uint8_t drive, uint8_t* out);
// "X:" of a mounted letter, or in index mode of the volume on the physical drive; 101 without one.
UDV_EXPORT UDV_RESULT WINAPI UDV_GetMountPath(char drive, char* out, uint32_t length);
// 1 in the word when every HID-reachable drive is ready; 0 when the process may use pass-through.
UDV_EXPORT UDV_RESULT WINAPI UDV_isReady_HIDmode(uint32_t* outReady);
}
