// Fixed boot programs of the formatters: the partition-table loader, the FAT12/FAT16 boot
// sector, the three FAT32 boot sectors and the exFAT boot sector. The formatters fill in the
// parameter fields; everything else of these bytes is written as it stands.
#pragma once

#include <cstdint>

namespace sdk {

extern const uint8_t kMbrLoader[440];           // bytes 0-439 of a partition-table sector
extern const uint8_t kFat16BootTemplate[512];   // with "FAT12   " at 54 and 55 AA
extern const uint8_t kFat32BootTemplate[1536];  // sectors 0-2; sector 1 is left for FSInfo
extern const uint8_t kExFatBootTemplate[512];   // with 55 AA

}  // namespace sdk
