#pragma once
// The byte-spelling helpers every sequencer script body shares.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace sqlscript {

inline void put(std::vector<uint8_t>& body, std::initializer_list<uint8_t> bytes) {
  body.insert(body.end(), bytes);
}

// C2 cmd AB a[from] ... AB a[to]: a command followed by the address bytes [from, to].
inline void spell(std::vector<uint8_t>& body, uint8_t cmd, const uint8_t* a, int from, int to) {
  put(body, {0xC2, cmd});
  for (int i = from; i <= to; ++i) put(body, {0xAB, a[i]});
}

}  // namespace sqlscript
