/*
 * Refuses both calls at once with the "not supported" code, whatever the arguments hold.
 */
#include "features/FamilyInterim.h"

#include "api/UdvResult.h"

int W35_FormatPartition(uint8_t, const char*, uint32_t, uint8_t, int32_t) {
  return static_cast<int>(UDV_ERR_NOT_SUPPORTED);
}

int W62_ReadSectorTargetPartition(uint8_t, uint32_t, uint32_t, uint8_t*) {
  return static_cast<int>(UDV_ERR_NOT_SUPPORTED);
}
