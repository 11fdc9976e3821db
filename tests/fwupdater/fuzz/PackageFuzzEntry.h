// Fuzz entry of the firmware package split. The normal test run replays its seed folder; a
// libFuzzer build (QSTEN2_BUILD_FUZZ) runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// The package split on the input for a Hynix and another flash, the appended-file lookup, and the
// code image's section table and pages when the split takes the image.
int FuzzUpdaterPackage(const uint8_t* data, size_t size);
