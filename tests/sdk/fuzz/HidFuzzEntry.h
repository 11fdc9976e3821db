// Fuzz entry of the HID road of the device transport: one command exchanged through HID reports
// (data in, data out or none) or a large block read or written, with the input reports of a
// simulated SDK device's HID function taken from the input. The normal test run replays its
// seeds; a libFuzzer build (QSTEN2_BUILD_FUZZ) runs it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the operation and the report layout (bit 7 clear: each answer padded to the
// reports its command reads), byte 1 the input and output report lengths, bytes 2-4 the transfer
// length (little-endian, cut to what the operation carries). The rest is a run of answers, one a
// command (the exchange tries a command three times, a block four): a 16-bit little-endian length
// and that many bytes, cut by the device into whole input reports.
int FuzzHidReports(const uint8_t* data, size_t size);
