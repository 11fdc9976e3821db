// The built-in NAND read-retry tables: one per flash family and cell mode, looked up by name by
// the command set's table choice and by the update's retry-table manager alike.
//
// A table is laid out as the drive takes it: byte 0 the number of steps N, byte 1 the bytes per
// step L (the read levels one step shifts), then N steps of L signed level offsets, the first step
// normally all zero (the default levels).
#pragma once

#include <cstddef>
#include <cstdint>

struct RetryTable {
  const char* name;
  uint8_t steps;         // N
  uint8_t bytesPerStep;  // L
  const uint8_t* bytes;  // N x L + 2 bytes: N, L, the steps
  size_t size() const { return static_cast<size_t>(steps) * bytesPerStep + 2; }
};

// Every table of the set, in a fixed order; `count` receives their number.
const RetryTable* RetryTableSet(size_t* count);
// The table of that name (exact, case-sensitive), or null.
const RetryTable* FindRetryTable(const char* name);
