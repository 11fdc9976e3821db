// The draws the formatters take new identities from (disk signatures, volume serials, GPT GUIDs),
// in the 15-bit range the formats' rules scale and combine. They come from the system's random
// source: two drives formatted in the same second must never share an identity, as draws from a
// generator seeded with the time would.
#pragma once

#include <cstdint>

namespace sdk {

// One draw, 0 to 32767.
uint32_t Draw15();

// Where the draws come from: the system's random source unless a test replaces it (null puts the
// system's back).
using DrawSource = uint32_t (*)();
void SetDrawSource(DrawSource source);

}  // namespace sdk
