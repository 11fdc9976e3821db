// The W35 family's partition bodies. Results are the exports' codes.
#pragma once

#include <cstdint>

int W35_ResizePublicPartition(uint8_t drive, uint64_t publicSize, const char* publicLabel, const char* secureLabel,
                              uint32_t fileSystem);
