// The SDK library's cyclic redundancy checks. They detect damage only. The word CRC-32
// (Crc32Chunked) checks the blocks of the signed vendor-command key step; the others have no
// caller but belong to the library's set of checksum routines.
#pragma once

#include <cstdint>

// CRC-16/XMODEM: polynomial 1021h, initial 0, nothing reflected, no final XOR.
uint32_t CrcCcitt16(const uint8_t* data, uint32_t length);

// CRC-16/USB accumulator: the register lives with the caller; the object takes no part.
class Crc16Usb {
 public:
  uint32_t Init(uint16_t* reg);
  uint32_t Update(uint16_t* reg, const uint8_t* data, uint32_t length);
  uint32_t Final(uint16_t* reg);
};

// CRC-16/GENIBUS accumulator, same shape as Crc16Usb.
class Crc16Genibus {
 public:
  uint32_t Init(uint16_t* reg);
  uint32_t Update(uint16_t* reg, const uint8_t* data, uint32_t length);
  uint32_t Final(uint16_t* reg);
};

// The register of the reflected CRC-32 (ISO-HDLC) without its final complement.
class CCrc32Static {
 public:
  virtual ~CCrc32Static() = default;
  static uint32_t* Init(uint32_t* reg);
  static uint32_t Update(uint32_t* reg, const uint8_t* data, uint32_t length);
};

// One 32-bit word per step, of which the low width*8 bits (width 1 to 4) are fed from bit 0
// upwards (from the top when reflect is set). Returns the register masked to the width; a width
// outside 1..4 returns the initial register untouched.
uint32_t CrcWordEngine(const uint32_t* words, uint32_t lengthBytes, uint32_t initial, uint32_t polynomial,
                       uint32_t width, uint8_t reflect);

// CRC-32 over little-endian words, initial 0, no final XOR. A length that is not a multiple of
// 4 has its last word filled with zero bytes.
uint32_t Crc32Chunked(const uint8_t* data, uint32_t length);
// Crc32Chunked over the whole 512-byte sectors only.
uint32_t Crc32Sectors(const uint8_t* data, uint32_t length);
// Each word XORed into the register, then 32 steps of the non-reflected register at once.
uint32_t Crc32Parallel(const uint32_t* words, uint32_t count, uint32_t initial);
// Crc32Parallel over the data packed into little-endian words (last word zero-filled);
// 0 when the word buffer cannot be had.
uint32_t Crc32Buffer(const uint8_t* data, uint32_t length);
