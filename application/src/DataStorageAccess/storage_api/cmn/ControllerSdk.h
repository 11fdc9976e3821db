// The controller SDK's exports the program imports by name, and the system utilities' lookups
// over them: the SDK's (re)initialisation and the firmware version of the maker's USB drives,
// found by the drive letters of their disk. Every message goes to the standard output.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
uint32_t UDV_InitAPI(uint32_t* version);
uint32_t UDV_ListTokens(uint8_t* tokens, uint32_t* count, uint32_t* vendorIds, uint32_t* productIds,
                        int32_t filterCount, uint8_t flag);
uint32_t UDV_GetDeviceInfo(char driveLetter, uint8_t* info);
uint32_t UDV_CloseAPI();
}

constexpr uint32_t kSdkTokenSize = 19;        // bytes of one device token, its first u32 included
constexpr uint32_t kSdkTokenSlots = 32;       // tokens the enumeration may return
constexpr uint32_t kSdkDeviceInfoSize = 309;  // bytes of the device information record
constexpr uint32_t kSdkFirmwareOffset = 224;  // the firmware text in that record
constexpr uint32_t kSdkFirmwareChars = 10;    // characters of the firmware text, without its zero byte

// 1 when the SDK was (re)initialised, also when its device enumeration failed; 0 when not.
int KLU_SDK_Init();
// 1 with the version text (at most 10 characters and a zero byte; `version` holds at least 11
// bytes), or 0. The SDK is asked for each letter of the disk until one answers.
int KLU_GetFirmwareVersion(uint32_t diskNumber, char* version);
// The drive letters of the volumes on the disk, from their "X:\" mount paths only (a volume
// mounted in a folder would give its parent's letter). 0 only for a null `letters`.
int ListVolumeNames(uint32_t diskNumber, std::vector<char>* letters);
