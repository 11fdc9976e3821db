// The entry of the stored-event reader: the first byte is the row's class number, the rest its
// stored attributes. Run by the suite over its seeds and by the libFuzzer target over anything.
#pragma once

#include <cstddef>
#include <cstdint>

int FuzzStoredEvent(const uint8_t* data, size_t size);
