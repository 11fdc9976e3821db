// Reads of whole 512-byte sectors from an opened drive by the command path of its bus: READ DMA
// EXT through ATA pass-through on SATA, READ DMA through SAT on USB bridges and every other bus.
// NVMe drives are refused.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace StorageApi {

// `count` sectors from `lba` into `buffer` by the bus type of the adapter (11 SATA, 17 NVMe,
// anything else through a USB bridge): 0, or -1 with `count` x 512 zero bytes in the buffer
// (NVMe: -1 and the buffer untouched).
int32_t ReadSectors(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t busType, uint64_t extra);

}  // namespace StorageApi

int32_t ReadSectors_SataBus(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer);
// `extra` is not used.
int32_t ReadSectors_UsbBus(HANDLE handle, uint64_t lba, uint32_t count, uint8_t* buffer, uint64_t extra);
