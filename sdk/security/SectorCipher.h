// Small cipher helpers of the SDK library: the fixed-key sector cipher over the engine's XTS,
// a buffer-to-file writer and byte swaps. None has a caller inside the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// XTS-AES-256 over whole 512-byte units, each with data-unit number 0 (equal units give equal
// output). False, with nothing written, when the length is not a multiple of 512.
bool SectorEncrypt(const uint8_t* input, uint8_t* output, uint32_t length);
bool SectorDecrypt(const uint8_t* input, uint8_t* output, uint32_t length);

// Writes the buffer as one item of the given size; answers only whether the file opened.
bool WriteBufferToFile(std::string fileName, const void* buffer, size_t size);

uint16_t Swap16(uint16_t value);
uint32_t Swap32(uint32_t value);
