// The library's diagnostic entry points: no export, call or stored address reaches them. Each
// runs in the frame of a device export (the library state and its own argument checks first).
#pragma once

#include <cstdint>

#include "api/UdvResult.h"

constexpr uint32_t kAttributeCountersSize = 64;

// Recomputes the first partition's size (modes 7 and 8) and writes the controller parameters and
// the INFO page back: 0, 20, 21, 23, 34, 75, 81, 83.
UDV_RESULT RebuildPartitionLayout(uint8_t drive);
// The 64-byte record (size word 64) after its size word: the attribute page's 32-bit value of
// bytes 79-82, a byte 1 when byte 91 is 2, the 16-bit values of 151-152 and 175-176, the 32-bit
// value of 235-238 and the raw values of attributes 0xF1 and 0xE9 (64-bit), little-endian; read
// under the lock of the secure (else the public) LUN's volume. 0, 20, 21, 34, 50, 75, 93.
UDV_RESULT ReadAttributeCounters(uint8_t drive, uint8_t* record);
// Two capacity reads 2000 ms apart; their answers are not used.
UDV_RESULT ProbeCapacity(uint8_t drive);
// RD byte 35: the chip-enable count.
UDV_RESULT GetCeCount(uint8_t drive, uint32_t* count);
// The erase-count pages, one of 8192 bytes per chip enable, into `buffer`.
UDV_RESULT ReadEraseCountPages(uint8_t drive, uint8_t* buffer, uint32_t length);
// 512-byte sectors under the lock of the drive's volume: 0, 20, 32 or 46, 75, or the lock's code.
UDV_RESULT WriteSectorsLocked(uint8_t drive, uint32_t lba, uint32_t count, const uint8_t* buffer);
UDV_RESULT ReadSectorsLocked(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buffer);
// Asks the volume of a letter for its media serial number; the answer is not used.
UDV_RESULT ProbeMediaSerial(uint8_t drive);
// The first `length` (1 to 255) bytes of the unit serial number (INQUIRY page 80h).
UDV_RESULT GetUnitSerialNumber(uint8_t drive, char* buffer, uint32_t length);
// The token listing with, for each drive reached through HID, a dialogue on standard input and
// output that reads the INFO page again on each Y; the library's index mode stays as it is.
UDV_RESULT ListTokensOnConsole(uint8_t* tokens, uint32_t* ioCount, uint32_t* vidList, uint32_t* pidList,
                               int32_t filterCount);
