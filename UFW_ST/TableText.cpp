/*
 * Turns character pairs into bytes and recognises the end mark of a table; "4B" gives 4 << 4 | 11
 * = 75.
 */
#include "TableText.h"

#include <cstring>

namespace {
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 0;
}
}  // namespace

int HexPairToByte(const char* pair) {
  if (!pair) return 0;
  return digitValue(pair[0]) << 4 | digitValue(pair[1]);
}

bool IsEndMarker(const char* text) {
  return text && std::strncmp(text, "@END@", 5) == 0;
}
