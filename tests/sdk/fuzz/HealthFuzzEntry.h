// Fuzz entry of the older family's health routines and of the bad-block and erase-count table
// builders: every vendor reply they read comes from the input. The normal test run replays its seeds; a libFuzzer build
// (QSTEN2_BUILD_FUZZ) runs it for longer. Under AddressSanitizer a read or write outside a buffer ends the run.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the routine (0-15 the health routines, 16-25 the table builders and dispatchers);
// the rest is cut into one slice per command kind, each slice repeated
// to fill its reply.
int FuzzHealthReplies(const uint8_t* data, size_t size);
