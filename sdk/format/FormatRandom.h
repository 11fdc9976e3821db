// The run-time generator as the formatters use it: seeded with the time in seconds for each
// structure that needs new identities, and drawn in the 15-bit range the formats' rules assume.
#pragma once

#include <cstdint>

namespace sdk {

// Seeds the generator with the current time in seconds (from the clock source below).
void SeedFromClock();
// One draw, 0 to 32767.
uint32_t Draw15();

// The clock the seeds come from: the system's time in seconds unless a test replaces it
// (null puts the system's back).
using SecondsSource = int64_t (*)();
void SetSecondsSource(SecondsSource source);

}  // namespace sdk
