// Family bodies the exports already dispatch to whose flows are not built yet: each answers
// "not supported by the family" (100) without touching the drive, so that a caller is never told
// of work that was not done.
#pragma once

#include <cstdint>

// The W35 family's format of the LUN behind a drive argument.
int W35_FormatPartition(uint8_t drive, const char* label, uint32_t fileSystem, uint8_t trackAligned,
                        int32_t geometryKind);
// The W62 family's chunked sector read of the LUN the drive argument names.
int W62_ReadSectorTargetPartition(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buffer);
