// Fuzz entry of the updater's flash-information table. The normal test run replays its seed folder;
// a libFuzzer build (QSTEN2_BUILD_FUZZ) runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// LoadBuf on the input, then lookups of IDs taken from it and what reads the record they fill.
int FuzzUpdaterFlashInfo(const uint8_t* data, size_t size);
