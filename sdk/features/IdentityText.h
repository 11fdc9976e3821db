// Helpers the identity setters of both newer families share.
#pragma once

#include <cstdint>

namespace identity {

// The value of two hexadecimal digits (checked beforehand with IsValidHexText).
inline uint8_t hexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}
inline uint8_t hexByte(const char* two) {
  return static_cast<uint8_t>((hexDigit(two[0]) << 4) | hexDigit(two[1]));
}

}  // namespace identity
