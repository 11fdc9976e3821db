// Fuzz entry of the local crash database's files as the library reads them: the settings file
// and the reports' metadata files come from the input, then the store lists, counts, prunes and
// deletes as the library does, and the settings are read. The normal test run replays its seeds;
// a libFuzzer build (QSTEN2_BUILD_FUZZ) runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0: the number of reports (its low two bits, plus one) and which of them are completed
// (bits 4-7); byte 1: how many pending reports the prune keeps. The rest is cut into the settings
// file and one metadata file per report.
int FuzzCrashStore(const uint8_t* data, size_t size);
