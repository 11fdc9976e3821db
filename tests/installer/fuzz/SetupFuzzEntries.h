// Fuzz entries of what the setup programs read from outside: the geolocation service's answer
// (through the lookup's reply slot), the payload archive whose entries are checked before it is
// unpacked, and the settings file. The normal test run replays their seeds; a libFuzzer build
// (QSTEN2_BUILD_FUZZ) runs each for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 chooses the network error (0: none); the rest is the answer's body.
int FuzzGeolocationAnswer(const uint8_t* data, size_t size);
// The bytes are the payload "data.zip", trusted by its digest (bit 0 of the last byte set: an
// untrusted one), checked entry by entry.
int FuzzPayload(const uint8_t* data, size_t size);
// The bytes are a settings file: read, and when readable written and read again, which must give
// the same keys and values.
int FuzzSettingsFile(const uint8_t* data, size_t size);
