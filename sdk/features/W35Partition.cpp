#include "features/W35Partition.h"

#include "api/UdvResult.h"

// Not built yet for this family.
int W35_ResizePublicPartition(uint8_t, uint64_t, const char*, const char*, uint32_t) {
  return static_cast<int>(UDV_ERR_NOT_SUPPORTED);
}
