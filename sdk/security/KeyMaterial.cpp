/*
 * Finds stored entries by controller and key index and turns their text into bytes in the caller's
 * buffers. The fixed values come out the same way or as the XOR of two arrays. Nothing decoded is
 * kept here, so whoever receives material has to clear it with Wipe when done.
 */
#include "security/KeyMaterial.h"

#include <cstring>

namespace keymaterial {

namespace {

uint8_t digitValue(char c) {
  // strchr also matches the terminator, which would give 16 for a zero character, hence the test
  // of c; a character outside the alphabet counts as 0.
  const char* p = std::strchr(detail::kStoredAlphabet, c);
  return p && c ? static_cast<uint8_t>(p - detail::kStoredAlphabet) : 0;
}

void decode(const char* stored, uint8_t* out, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    out[i] = static_cast<uint8_t>((digitValue(stored[2 * i]) << 4) | digitValue(stored[2 * i + 1]));
}

const detail::StoredEntry* find(uint32_t controller, uint32_t keyIndex) {
  for (unsigned i = 0; i < detail::kEntryCount; ++i)
    if (detail::kEntries[i].controller == controller && detail::kEntries[i].keyIndex == keyIndex)
      return &detail::kEntries[i];
  return nullptr;
}

}  // namespace

bool KnownController(uint32_t controller) {
  for (unsigned i = 0; i < detail::kEntryCount; ++i)
    if (detail::kEntries[i].controller == controller) return true;
  return false;
}

bool Fetch(uint32_t controller, uint32_t keyIndex, const Components& out) {
  const detail::StoredEntry* e = find(controller, keyIndex);
  if (!e) return false;
  // No sizes are passed, so each non-null output needs its full length; a component takes 1024
  // stored digits for 512 bytes.
  if (out.modulus) decode(e->modulus, out.modulus, kComponentBytes);
  if (out.exponent) decode(e->exponent, out.exponent, kComponentBytes);
  if (out.word4) decode(e->word4, out.word4, kWord4Bytes);
  if (out.word8) decode(e->word8, out.word8, kWord8Bytes);
  if (out.first) decode(e->first, out.first, kComponentBytes);
  if (out.second) decode(e->second, out.second, kComponentBytes);
  return true;
}

uint32_t EntryCount() {
  return detail::kEntryCount;
}

void EntryAt(uint32_t i, uint32_t* controller, uint32_t* keyIndex) {
  // Past the end both outputs keep their old values, with no sign to the caller.
  if (i >= detail::kEntryCount) return;
  *controller = detail::kEntries[i].controller;
  *keyIndex = detail::kEntries[i].keyIndex;
}

void CbcIv(uint8_t out[kIvBytes]) {
  decode(detail::kStoredIv, out, kIvBytes);
}

void Labels(uint8_t first[kLabelBytes], uint8_t second[kLabelBytes]) {
  decode(detail::kStoredFirstLabel, first, kLabelBytes);
  decode(detail::kStoredSecondLabel, second, kLabelBytes);
}

void HandshakePair(uint8_t out[kHandshakePairBytes]) {
  for (uint32_t i = 0; i < kHandshakePairBytes; ++i) out[i] = detail::kPairPieceA[i] ^ detail::kPairPieceB[i];
}

void SignatureWord(uint8_t out[kSignatureWordBytes]) {
  for (uint32_t i = 0; i < kSignatureWordBytes; ++i) out[i] = detail::kWordPieceA[i] ^ detail::kWordPieceB[i];
}

void Wipe(void* data, uint32_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  // A zero length touches nothing, so an empty vector's null pointer is fine here.
  for (uint32_t i = 0; i < length; ++i) p[i] = 0;
}

}  // namespace keymaterial
