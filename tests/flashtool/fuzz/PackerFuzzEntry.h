// Fuzz entry of the file packer's archive reader: the normal test run replays its seeds; a
// libFuzzer build (QSTEN2_BUILD_FUZZ) runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the input as an archive and unpacks it into a folder of its own under the current one.
int FuzzUnpack(const uint8_t* data, size_t size);
