// Fuzz entry of the W35 family's reply decoders: the device information, the health bodies, the
// string-table setters and the system page, over a simulated W35 drive whose vendor pages (the
// default, INFO and RD pages, the string table, the flash ids, the statistics and the advanced
// information) and tunnelled system page answer bytes of the input. The normal test run replays
// its seeds; a libFuzzer build (QSTEN2_BUILD_FUZZ) runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the body; bit 0 of byte 1 keeps the drive's own default and INFO pages (the
// opening then finds the drive as it is), bit 1 fails the page that byte 2 picks. The rest is
// cut into one slice per page, each slice repeated to fill its page.
int FuzzW35Replies(const uint8_t* data, size_t size);
