/*
 * Computes 16-bit and 32-bit CRCs over the caller's memory, keeping no state between calls: a
 * running register is a local or belongs to the caller. The accumulators expect Init, then Update
 * for the pieces in order, then Final where there is one. The chunked CRC-32 maps its MSB-first
 * register onto libtomcrypt's reflected one, while the buffer CRC-32 packs bytes into words for a
 * table-driven loop.
 */
#include "security/Checksums.h"

#include <tomcrypt.h>

#include <array>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kCrc32Poly = 0x04C11DB7u;
constexpr uint32_t kSector = 512;

// libtomcrypt has no CRC-16 at all, so both CRC-16 tables are ours.
constexpr std::array<uint16_t, 256> makeReflectedTable16(uint16_t reflectedPoly) {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) r = static_cast<uint16_t>((r & 1) ? (r >> 1) ^ reflectedPoly : r >> 1);
    t[i] = r;
  }
  return t;
}
constexpr auto kCrc16UsbTable = makeReflectedTable16(0xA001);  // 8005h reflected
static_assert(kCrc16UsbTable[1] == 0xC0C1, "CRC-16/USB table");

// The library only has the reflected CRC-32; the MSB-first register needs its own table.
constexpr std::array<uint32_t, 256> makeMsbFirstTable32() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    // The index sits in the top byte because bits leave from bit 31: for i = 1 seven plain shifts
    // reach 80000000h and the eighth leaves 04C11DB7h.
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ kCrc32Poly : r << 1;
    t[i] = r;
  }
  return t;
}
constexpr auto kCrc32MsbTable = makeMsbFirstTable32();

uint32_t bitReverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) {
    r = (r << 1) | (v & 1);
    v >>= 1;
  }
  return r;
}

// Feeding little-endian words from bit 0 with a non-reflected register is the reflected byte
// CRC run from the bit-reversed initial value and bit-reversed at the end.
uint32_t reflectedRun(uint32_t reg, const uint8_t* data, uint32_t length) {
  crc32_state st;
  // The register is set directly instead of by the library's init, and the library's finish is not
  // called, so a run can resume from any value and comes back without the final complement.
  st.crc = reg;
  if (length) crc32_update(&st, data, length);
  return st.crc;
}

uint32_t wordPadding(uint32_t length) {
  return (4 - (length & 3)) & 3;
}

uint32_t chunkedFrom(uint32_t reg, const uint8_t* data, uint32_t length) {
  // The register runs reflected (initial 0 reverses to 0); the zero fill of a partial last
  // word is fed as whole zero bytes.
  static const uint8_t zeros[4] = {0, 0, 0, 0};
  reg = reflectedRun(bitReverse32(reg), data, length);
  reg = reflectedRun(reg, zeros, wordPadding(length));
  return bitReverse32(reg);
}

}  // namespace

uint32_t CrcCcitt16(const uint8_t* data, uint32_t length) {
  uint16_t reg = 0;
  for (uint32_t i = 0; i < length; ++i) {
    reg = static_cast<uint16_t>(reg ^ (data[i] << 8));
    for (int b = 0; b < 8; ++b) reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
  }
  return reg;
}

uint32_t Crc16Usb::Init(uint16_t* reg) {
  *reg = 0xFFFF;
  return 0xFFFF;
}

uint32_t Crc16Usb::Update(uint16_t* reg, const uint8_t* data, uint32_t length) {
  uint16_t r = *reg;
  for (uint32_t i = 0; i < length; ++i) r = static_cast<uint16_t>((r >> 8) ^ kCrc16UsbTable[(r ^ data[i]) & 0xFF]);
  *reg = r;
  return length;
}

// Complements the register in place, so it belongs after the last Update; a second call would undo
// the first.
uint32_t Crc16Usb::Final(uint16_t* reg) {
  *reg = static_cast<uint16_t>(~*reg);
  return *reg;
}

uint32_t Crc16Genibus::Init(uint16_t* reg) {
  *reg = 0xFFFF;
  return 0xFFFF;
}

uint32_t Crc16Genibus::Update(uint16_t* reg, const uint8_t* data, uint32_t length) {
  uint16_t r = *reg;
  for (uint32_t i = 0; i < length; ++i) {
    // These five steps do eight 1021h shifts without a table: from register 0, byte 01h gives
    // 0001h, then 1001h, then 1021h.
    r = static_cast<uint16_t>((r >> 8) | (r << 8));
    r ^= data[i];
    r ^= static_cast<uint16_t>((r & 0xFF) >> 4);
    r ^= static_cast<uint16_t>(r << 12);
    r ^= static_cast<uint16_t>((r & 0xFF) << 5);
  }
  *reg = r;
  return length;
}

uint32_t Crc16Genibus::Final(uint16_t* reg) {
  *reg = static_cast<uint16_t>(~*reg);
  return *reg;
}

uint32_t* CCrc32Static::Init(uint32_t* reg) {
  *reg = 0xFFFFFFFFu;
  return reg;
}

uint32_t CCrc32Static::Update(uint32_t* reg, const uint8_t* data, uint32_t length) {
  *reg = reflectedRun(*reg, data, length);
  return length;
}

uint32_t CrcWordEngine(const uint32_t* words, uint32_t lengthBytes, uint32_t initial, uint32_t polynomial,
                       uint32_t width, uint8_t reflect) {
  if (width < 1 || width > 4) return initial;
  const uint32_t bits = width * 8;
  // Shifting a 32-bit 1 by 32 is undefined, so width 4 gets its mask directly; width 2 gives
  // FFFFh.
  const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  const uint32_t top = 1u << (bits - 1);
  uint32_t reg = initial;
  // The position moves by width bytes but the index by one word, so 5 bytes at width 2 read three
  // words.
  for (uint32_t pos = 0, w = 0; pos < lengthBytes; pos += width, ++w) {
    uint32_t value = words[w] & mask;
    if (reflect) {
      uint32_t r = 0;
      for (uint32_t i = 0; i < bits; ++i) r |= ((value >> i) & 1u) << (bits - 1 - i);
      value = r;
    }
    for (uint32_t i = 0; i < bits; ++i) {
      const bool regTop = (reg & top) != 0;
      const bool dataBit = ((value >> i) & 1u) != 0;
      // Bits pushed above the width stay in the register but are not tested again, so one mask at
      // the return is enough.
      reg <<= 1;
      if (regTop != dataBit) reg ^= polynomial;
    }
  }
  return reg & mask;
}

uint32_t Crc32Chunked(const uint8_t* data, uint32_t length) {
  // Chunking into 512-byte word blocks does not change the value, so the bytes run in order.
  return chunkedFrom(0, data, length);
}

uint32_t Crc32Sectors(const uint8_t* data, uint32_t length) {
  // The division drops a partial sector: 1300 bytes are checked as 1024, and fewer than 512 give
  // 0.
  return chunkedFrom(0, data, length / kSector * kSector);
}

uint32_t Crc32Parallel(const uint32_t* words, uint32_t count, uint32_t initial) {
  uint32_t reg = initial;
  for (uint32_t i = 0; i < count; ++i) {
    reg ^= words[i];
    for (int b = 0; b < 4; ++b) reg = (reg << 8) ^ kCrc32MsbTable[reg >> 24];
  }
  return reg;
}

uint32_t Crc32Buffer(const uint8_t* data, uint32_t length) {
  try {
    // The sum is 64-bit because adding 3 to a length near the 32-bit limit would wrap to a tiny
    // word count.
    std::vector<uint32_t> words((static_cast<uint64_t>(length) + 3) / 4, 0);
    for (uint32_t i = 0; i < length; ++i) words[i / 4] |= static_cast<uint32_t>(data[i]) << (8 * (i % 4));
    return Crc32Parallel(words.data(), static_cast<uint32_t>(words.size()), 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
