// The CoreData unit's texts of one S.M.A.R.T. attribute: the display text of its raw value and
// its one-line forms in the ATA and NVMe layouts. Lines are built to their full length, however
// long a name or note is.
#pragma once

#include <cstdint>
#include <string>

#include "api/StorageTypes.h"

// 377/378 as GB or TB of data units, 382 in degrees Celsius, 409 in minutes, the NVMe counters
// in full; ATA values as the drive stores the count: the temperatures (190, 194) their low byte,
// power-on hours (9) the low 24 bits, spin-up time and the reallocation counts (3, 5, 196) the
// low 16 bits and every other id the unsigned 48-bit value.
std::string FormatSmartRawValue(uint16_t id, uint32_t rawLow, uint32_t rawHigh);
// Id in hex, name right-aligned in 30, value, worst, threshold, both raw halves zero-padded to ten
// digits and the note.
std::string FormatAtaAttributeLine(const StorageApi::sSmartAttribute& attribute, const char* separator);
// Name right-aligned in 30, the raw-value text in 16 and the low raw half in 10.
std::string FormatNvmeAttributeLine(const StorageApi::sSmartAttribute& attribute, const char* separator);
