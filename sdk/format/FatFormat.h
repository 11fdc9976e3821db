// The library's own FAT formatter: a partition table in the area's first track, then a FAT12,
// FAT16 or FAT32 volume chosen by the area's size, written sector by sector through the
// export's command target.
#pragma once

#include <cstdint>

#include "format/FormatTarget.h"

namespace sdk {

// Bits of `parts`.
constexpr uint32_t kFatPartTable = 0x1;     // an MBR in the first track; the volume starts behind it
constexpr uint32_t kFatPartRequired = 0x2;  // clear: nothing is written
constexpr uint32_t kFatPartFats = 0x4;      // both FATs and the root directory
constexpr uint32_t kFatPartFatsToo = 0x8;   // the same as 0x4

// Results besides 0 and the failing command's own result.
constexpr int kFatPartsRefused = -32768;  // bit 1 of `parts` clear
constexpr int kFatNoSectors = 1;          // FAT32 of 0 sectors
constexpr int kFatNoUnit = 2;             // FAT32: the "RD" page gives no alignment unit
constexpr int kFatAreaTooSmall = 3;       // the structures of the kind do not fit the area

// FormatFat picks FAT12 below this many sectors, FAT16 below the next, FAT32 from there on.
constexpr uint32_t kFat16From = 32680;
constexpr uint32_t kFat32From = 0x400000;

struct FatGeometry {
  uint32_t sectorsPerTrack = 32;
  uint32_t heads = 16;
  uint32_t cylinders = 0;
};

FatGeometry ComputeFatGeometry(uint32_t totalSectors);
// Sectors per cluster the device asks for, from byte 396 of its default page.
uint32_t GetDeviceClusterSize(const uint8_t* defaultPage);

int FormatFat(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
              const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind);
int FormatFat12(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind);
int FormatFat16(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind);
int FormatFat32(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind);

// Both FAT copies and the root directory of the volume whose boot sector is given (its reserved,
// FAT and root sizes are taken from it, not from the size arguments). `areaEnd` is the first
// sector behind the area: nothing at or beyond it is written or cleared.
int WriteFatBootRegion(CFormatTarget& target, uint32_t volumeStart, uint32_t fatBits, uint32_t fatSectors,
                       uint32_t rootSectors, uint32_t lun, const char* label, uint8_t blockFactor,
                       const uint8_t* bootSector, uint8_t useVendorWrite, uint64_t areaEnd);

}  // namespace sdk
