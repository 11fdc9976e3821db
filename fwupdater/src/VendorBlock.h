// Byte helpers of the vendor command blocks and CDBs the command object builds.
#pragma once

#include <cstdint>
#include <cstring>

namespace fwupdater {

// Bytes of a vendor command block.
constexpr size_t kTransferWordsAt = 40;
constexpr size_t kSubCommandAt = 48;
constexpr size_t kSubArgumentAt = 49;
constexpr size_t kDword13At = 52;
constexpr size_t kDword14At = 56;

constexpr unsigned char kOpcodeNoData = 0xD0;
constexpr unsigned char kOpcodeToDrive = 0xD1;
constexpr unsigned char kOpcodeFromDrive = 0xD2;

inline void putLe16(unsigned char* at, unsigned v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
}

inline unsigned le16(const unsigned char* at) {
  return at[0] | at[1] << 8;
}

inline void putLe32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void putBe32(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * (3 - i)));
}

inline void putBe24(unsigned char* at, uint32_t v) {
  for (int i = 0; i < 3; ++i) at[i] = static_cast<unsigned char>(v >> (8 * (2 - i)));
}

inline uint32_t le32(const unsigned char* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// A zeroed 512-byte vendor command block: its opcode, the transfer length (kept in 4-byte words),
// the sub-command and its argument.
inline void vendorBlock(unsigned char* block, unsigned char opcode, uint32_t length, unsigned char sub,
                        unsigned char argument = 0) {
  std::memset(block, 0, 512);
  block[0] = opcode;
  putLe32(block + kTransferWordsAt, length / 4);
  block[kSubCommandAt] = sub;
  block[kSubArgumentAt] = argument;
}

}  // namespace fwupdater
