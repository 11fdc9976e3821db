// Fuzz entries of the flash-tool library's parsers of outside text. The normal test run replays
// their seed folders; a libFuzzer build (QSTEN2_BUILD_FUZZ) runs them for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// The flash information CSV: LoadBuf, then lookups of IDs taken from the input.
int FuzzFlashInfo(const uint8_t* data, size_t size);
// The Micron parameter table text: Parse, then lookups.
int FuzzMicronTable(const uint8_t* data, size_t size);
// A command-bank file: LoadBankFile on it, then the image taken as the bank set-up takes it
// (layout checks, table) and the bank lookups of every sub-command.
int FuzzBankImage(const uint8_t* data, size_t size);
// The row-table text file: TTTable::Load on it, every row read whole, lookups by the fields of
// the first row's key, then the release.
int FuzzRowTable(const uint8_t* data, size_t size);
