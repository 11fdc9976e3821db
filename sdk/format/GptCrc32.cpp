// The GPT's CRC-32 is libtomcrypt's; this unit stays apart from the Windows layer's headers.
#include <tomcrypt.h>

#include "format/ExFat.h"

namespace sdk {

uint32_t GptCrc32(const uint8_t* data, size_t bytes) {
  crc32_state state;
  crc32_init(&state);
  crc32_update(&state, data, static_cast<unsigned long>(bytes));
  uint8_t out[4];
  crc32_finish(&state, out, sizeof out);
  return (uint32_t(out[0]) << 24) | (uint32_t(out[1]) << 16) | (uint32_t(out[2]) << 8) | out[3];
}

}  // namespace sdk
