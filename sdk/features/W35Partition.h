// The W35 family's partition bodies: the public LUN resized (in whole units of 0x800000 sectors)
// with fresh contents in the public LUN and the secure area, and the LUN of one letter formatted
// with the secure LUN shown or hidden as it was. The W62 twins take the same steps with the drive
// opened through the bridge's own opening. Results are the exports' codes.
#pragma once

#include <cstdint>

int W35_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel, const char* secureLabel,
                              uint32_t fileSystem);
// `fileSystem` 1 FAT (with `trackAligned` and `geometryKind` for its layout) or 2 exFAT.
int W35_FormatPartition(uint8_t drive, const char* label, uint32_t fileSystem, uint8_t trackAligned,
                        int32_t geometryKind);
int W62_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel, const char* secureLabel,
                              uint32_t fileSystem);
int W62_FormatPartition(uint8_t drive, const char* label, uint32_t fileSystem, uint8_t trackAligned,
                        int32_t geometryKind);
