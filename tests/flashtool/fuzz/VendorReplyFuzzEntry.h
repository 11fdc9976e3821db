// Fuzz entry of the vendor command readers of flash IDs, ISP status, SRAM and info blocks: a
// simulated maker drive answers the vendor commands (06h) and standard reads of the reader from
// the input, each answer good with data, CHECK CONDITION with its sense, another SCSI status or a
// failed request. The normal test run replays its seeds; a libFuzzer build (QSTEN2_BUILD_FUZZ)
// runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the reader, byte 1 how it reaches the drive (its letter, the object's handle or
// the device path where the reader takes one). The rest is a run of answers, taken in order by
// the vendor commands the reader sends (and, in their own order, by its standard reads): a kind
// byte (0 good with data, 1 CHECK CONDITION, 2 a SCSI status, 3 a failed request, 4 good without
// data), three bytes of sense, status or error, a 16-bit little-endian data length and that many
// data bytes.
int FuzzVendorReplies(const uint8_t* data, size_t size);
