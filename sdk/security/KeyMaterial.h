// The key material of the signed vendor-command step and the handshake's fixed values, in one
// place. Every value here is one a drive's firmware must match, so each is a constant; all are
// kept enciphered (KeyMaterialData.cpp, made by scripts/make-sdk-key-material) and decoded into
// the caller's buffers only when needed. Nothing here is ever printed or logged.
#pragma once

#include <cstdint>
#include <vector>

namespace keymaterial {

// Length of a modulus, exponent and further component; the public exponent of every entry.
constexpr uint32_t kComponentBytes = 512;
constexpr uint32_t kPublicExponent = 65537;
constexpr uint32_t kWord4Bytes = 4;
constexpr uint32_t kWord8Bytes = 8;
constexpr uint32_t kIvBytes = 16;
constexpr uint32_t kLabelBytes = 8;
constexpr uint32_t kHandshakePairBytes = 64;
constexpr uint32_t kSignatureWordBytes = 6;

// Controller codes as the drives report them, and the two key indices of the secure update.
constexpr uint32_t kController9452 = 0x9452;
constexpr uint32_t kController7904 = 0x7904;
constexpr uint32_t kSecureUpdateKeyIndex = 35;
constexpr uint32_t kSecureUpdateAltKeyIndex = 1315;

// The digits EncodeComponent writes, by value: the radix-16 alphabet the big-number library reads.
constexpr char kRadix16Digits[17] = "0123456789ABCDEF";

namespace detail {
struct StoredEntry {
  uint32_t controller;
  uint32_t keyIndex;
  const char* modulus;
  const char* exponent;
  const char* word4;
  const char* word8;
  const char* first;
  const char* second;
};
extern const char kStoredAlphabet[17];
extern const StoredEntry kEntries[];
extern const unsigned kEntryCount;
extern const char kStoredIv[];
extern const char kStoredFirstLabel[];
extern const char kStoredSecondLabel[];
extern const uint8_t kPairPieceA[64];
extern const uint8_t kPairPieceB[64];
extern const uint8_t kWordPieceA[6];
extern const uint8_t kWordPieceB[6];
}  // namespace detail

// Which components of an entry a caller wants; each output is optional (null).
struct Components {
  uint8_t* modulus = nullptr;   // kComponentBytes
  uint8_t* exponent = nullptr;  // kComponentBytes, the private exponent
  uint8_t* word4 = nullptr;
  uint8_t* word8 = nullptr;
  uint8_t* first = nullptr;   // kComponentBytes
  uint8_t* second = nullptr;  // kComponentBytes
};

bool KnownController(uint32_t controller);
// Decodes the entry's components into the outputs; false (outputs untouched) for an unknown pair.
bool Fetch(uint32_t controller, uint32_t keyIndex, const Components& out);
// The number of entries and the pair of entry i, for the checks of the stored material.
uint32_t EntryCount();
void EntryAt(uint32_t i, uint32_t* controller, uint32_t* keyIndex);

void CbcIv(uint8_t out[kIvBytes]);
void Labels(uint8_t first[kLabelBytes], uint8_t second[kLabelBytes]);
// Assembled from its pieces at each call, on the caller's buffer.
void HandshakePair(uint8_t out[kHandshakePairBytes]);
void SignatureWord(uint8_t out[kSignatureWordBytes]);

// Overwrites a buffer that held material, so the compiler cannot drop the stores.
void Wipe(void* data, uint32_t length);

// Wipes a vector's bytes when the scope ends, on every way out.
struct WipeOnExit {
  std::vector<uint8_t>& bytes;
  ~WipeOnExit() { Wipe(bytes.data(), static_cast<uint32_t>(bytes.size())); }
};

}  // namespace keymaterial
