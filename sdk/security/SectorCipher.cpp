/*
 * Encrypts or decrypts a buffer unit by unit with AES-XTS under one built-in key pair, and adds a
 * file writer and two byte-order swaps. Both directions share one routine and differ just in the
 * direction value, so a change to the key layout or unit handling applies to both.
 */
#include "security/SectorCipher.h"

#include <cstdio>
#include <cstring>

#include "security/AesEngine.h"

namespace {

// The sector key pair in four pieces, put together on the stack at each call so that the
// object file never holds it as one block.
constexpr uint8_t kSectorDataKeyLow[16] = {0x5e, 0x31, 0xa7, 0x0c, 0x92, 0x4b, 0xd8, 0x16,
                                           0x6f, 0xe3, 0x29, 0x80, 0x3d, 0xb5, 0x74, 0xc1};
constexpr uint8_t kSectorDataKeyHigh[16] = {0x08, 0x9d, 0x4e, 0xf2, 0x63, 0x1a, 0xcb, 0x57,
                                            0xb0, 0x25, 0x7e, 0xd4, 0x49, 0x86, 0x1f, 0xea};
constexpr uint8_t kSectorTweakKeyLow[16] = {0xc7, 0x52, 0x0b, 0x98, 0x34, 0xef, 0x61, 0xad,
                                            0x13, 0x7c, 0xf5, 0x2e, 0x89, 0x40, 0xd6, 0x3b};
constexpr uint8_t kSectorTweakKeyHigh[16] = {0x71, 0xe8, 0x26, 0x5d, 0xbc, 0x03, 0x9a, 0x47,
                                             0xde, 0x65, 0x12, 0xcf, 0x38, 0xa1, 0x5b, 0x84};

bool sectorRun(uint32_t direction, const uint8_t* input, uint8_t* output, uint32_t length) {
  // Checked before any output is written; a length of 0 passes and succeeds without writing.
  if (length % kXtsUnitBytes != 0) return false;
  CAesEngine engine;
  uint8_t pair[64];
  std::memcpy(pair, kSectorDataKeyLow, 16);
  std::memcpy(pair + 16, kSectorDataKeyHigh, 16);
  std::memcpy(pair + 32, kSectorTweakKeyLow, 16);
  std::memcpy(pair + 48, kSectorTweakKeyHigh, 16);
  // Each unit is run with the same 0, not its index, and encryption and decryption have to agree
  // on it.
  for (uint32_t i = 0; i < length / kXtsUnitBytes; ++i)
    engine.XtsSector(direction, 0, input + kXtsUnitBytes * i, output + kXtsUnitBytes * i, pair, 1);
  // Without volatile the compiler could drop these stores, because pair is not read again.
  volatile uint8_t* wipe = pair;
  for (size_t i = 0; i < sizeof pair; ++i) wipe[i] = 0;
  return true;
}

}  // namespace

bool SectorEncrypt(const uint8_t* input, uint8_t* output, uint32_t length) {
  return sectorRun(kAesEncrypt, input, output, length);
}

bool SectorDecrypt(const uint8_t* input, uint8_t* output, uint32_t length) {
  return sectorRun(kAesDecrypt, input, output, length);
}

bool WriteBufferToFile(std::string fileName, const void* buffer, size_t size) {
  FILE* f = std::fopen(fileName.c_str(), "wb");
  if (!f) return false;
  // A size of 0 leaves an empty file and does not read the buffer.
  if (size) std::fwrite(buffer, size, 1, f);
  std::fclose(f);
  return true;
}

uint16_t Swap16(uint16_t value) {
  // The cast drops what the left shift pushed above bit 15: 1234h gives 123412h, then 3412h.
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t Swap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
