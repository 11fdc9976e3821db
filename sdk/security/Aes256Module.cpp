/*
 * Runs AES-256 over single blocks and whole buffers and builds several XTS variants on top. Block,
 * ECB and CBC calls work on a schedule the caller has expanded beforehand, while most XTS calls
 * take the raw 64-byte key pair and let libraryXts set up the library state for each run.
 * XtsEncryptWithTable and XtsEncryptRecordTweaks go through encryptWithTweaks instead, with one
 * tweak per block. The latter also fills g_tweakStore, which XtsRecordedTweaks hands out. A length
 * that breaks a function's rule makes it return without writing output.
 */
#include "security/Aes256Module.h"

#include <cstring>

#include "security/AesEngine.h"

namespace {

constexpr uint32_t kUnit = 512;
constexpr uint32_t kBlock = 16;

// Holds the tweaks of the last XtsEncryptRecordTweaks call that passed its checks; a refused call
// leaves the earlier content. There is one store for the whole process and no lock, so callers
// must not overlap that function with itself or with a reader.
std::vector<uint8_t> g_tweakStore;

// The library's block calls take a writable schedule but only read it.
symmetric_key* lib(const symmetric_key* key) { return const_cast<symmetric_key*>(key); }

// Writes the low half first, least significant byte first: high 0 and low 0x0102 give 02 01 and
// then fourteen zero bytes.
void numberBlock(uint8_t out[16], uint64_t high, uint64_t low) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(low >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(high >> (8 * i));
  }
}

// Treats the halves as one 128-bit number: a low half of all ones wraps to 0 and carries into
// high.
void increment(uint64_t& high, uint64_t& low) {
  if (++low == 0) ++high;
}

// Multiplies the tweak by x in GF(2^128), byte 0 being the least significant, which turns one
// block's tweak into the next one's. A bit shifted out of byte 15 is folded back as 0x87, so a
// tweak with only that bit set becomes 87 and fifteen zero bytes.
void doubleTweak(uint8_t t[16]) {
  const bool carry = (t[15] & 0x80) != 0;
  // Runs from the top byte down so that t[i - 1] is still unshifted when its high bit is taken.
  for (int i = 15; i > 0; --i) t[i] = static_cast<uint8_t>((t[i] << 1) | (t[i - 1] >> 7));
  t[0] = static_cast<uint8_t>(t[0] << 1);
  if (carry) t[0] ^= 0x87;
}

// One library XTS run; the tweak is passed as a copy since the library may update it.
void libraryXts(uint8_t direction, const uint8_t keyPair[64], const uint8_t tweak[16], uint8_t* output,
                const uint8_t* input, uint32_t length) {
  symmetric_xts xts;
  // The data key comes first, the tweak key second. The library encrypts the tweak with the second
  // key itself, so callers pass the plain number block.
  if (xts_start(AesCipherIndex(), keyPair, keyPair + 32, 32, 0, &xts) != CRYPT_OK) return;
  uint8_t t[16];
  std::memcpy(t, tweak, 16);
  if (direction == 1)
    xts_decrypt(input, length, output, t, &xts);
  else
    xts_encrypt(input, length, output, t, &xts);
  xts_done(&xts);
  // Wipes the expanded keys with zeromem, since a plain memset of a local about to die may be
  // optimised away.
  zeromem(&xts, sizeof xts);
}

void tweakedEncrypt(const symmetric_key* key, const uint8_t t[16], const uint8_t in[16], uint8_t out[16]) {
  uint8_t pp[16];
  for (int i = 0; i < 16; ++i) pp[i] = in[i] ^ t[i];
  aes_ecb_encrypt(pp, pp, lib(key));
  for (int i = 0; i < 16; ++i) out[i] = pp[i] ^ t[i];
}

// XTS encryption with the given per-block tweaks (one more than the whole blocks when the last is
// partial), stealing the ciphertext of the last whole block for a partial one.
void encryptWithTweaks(const symmetric_key* key, uint8_t* out, const uint8_t* in, uint32_t length,
                       const uint8_t (*tweaks)[16]) {
  // Needs at least 16 bytes, or whole - 1 would wrap. For 40 bytes whole is 2, tail 8 and plain 1:
  // block 0 is encrypted normally, block 1 goes into cc, whose first 8 bytes become the short last
  // block, and the 8 input bytes left, filled up with the rest of cc, are encrypted under tweak 2
  // into block 1's place.
  const uint32_t whole = length / kBlock, tail = length % kBlock;
  const uint32_t plain = tail ? whole - 1 : whole;
  for (uint32_t j = 0; j < plain; ++j) tweakedEncrypt(key, tweaks[j], in + kBlock * j, out + kBlock * j);
  if (!tail) return;
  uint8_t cc[16], pp[16];
  tweakedEncrypt(key, tweaks[whole - 1], in + kBlock * (whole - 1), cc);
  // The partial input is read before its place in out is overwritten, which keeps in-place
  // encryption working.
  std::memcpy(pp, in + kBlock * whole, tail);
  std::memcpy(pp + tail, cc + tail, kBlock - tail);
  std::memcpy(out + kBlock * whole, cc, tail);
  tweakedEncrypt(key, tweaks[whole], pp, out + kBlock * (whole - 1));
}

// True when cutting the length into units leaves a last unit without a whole block to steal from:
// 520 leaves 8 bytes and is refused, 528 leaves 16 and passes. Length 0 is refused too.
bool lastUnitTooShort(uint32_t length) {
  const uint32_t last = length % kUnit;
  return length < kBlock || (last > 0 && last < kBlock);
}

}  // namespace

void Aes256GenerateTables() {
  (void)AesCipherIndex();
}

void Aes256ExpandEncryptKey(symmetric_key* schedule, const uint8_t key[32]) {
  // With a 32-byte key the library accepts 14 rounds, or 0 for its default.
  aes_setup(key, 32, 14, schedule);
}

// The library's schedule carries the inverse-cipher round keys beside the forward ones.
void Aes256ExpandDecryptKey(symmetric_key* schedule, const uint8_t key[32]) {
  aes_setup(key, 32, 14, schedule);
}

void Aes256EncryptBlock(const symmetric_key* schedule, const uint8_t input[16], uint8_t output[16]) {
  aes_ecb_encrypt(input, output, lib(schedule));
}

void Aes256DecryptBlock(const symmetric_key* schedule, const uint8_t input[16], uint8_t output[16]) {
  aes_ecb_decrypt(input, output, lib(schedule));
}

void Aes256EcbBuffer(uint8_t direction, const symmetric_key* schedule, uint8_t* output, const uint8_t* input,
                     uint32_t length) {
  if (length % kBlock) return;
  for (uint32_t off = 0; off < length; off += kBlock) {
    uint8_t block[16];
    // The block is read in full before anything is written, so output may be the same buffer as
    // input.
    std::memcpy(block, input + off, kBlock);
    if (direction == 1)
      aes_ecb_decrypt(block, block, lib(schedule));
    else
      aes_ecb_encrypt(block, block, lib(schedule));
    std::memcpy(output + off, block, kBlock);
  }
}

void Aes256CbcEncrypt(const uint8_t iv[16], const symmetric_key* schedule, uint8_t* output, const uint8_t* input,
                      uint32_t length) {
  if (length % kBlock) return;
  uint8_t chain[16];
  // The chain holds the previous ciphertext block. To continue a stream, pass the last 16 output
  // bytes as the next call's IV.
  std::memcpy(chain, iv, kBlock);
  for (uint32_t off = 0; off < length; off += kBlock) {
    for (uint32_t i = 0; i < kBlock; ++i) chain[i] ^= input[off + i];
    aes_ecb_encrypt(chain, chain, lib(schedule));
    std::memcpy(output + off, chain, kBlock);
  }
}

void XtsCrypt(uint8_t direction, uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64], uint8_t* output,
              const uint8_t* input, uint32_t length, uint8_t keepNumber, uint8_t singleStream) {
  if (length < kBlock) return;
  uint8_t tweak[16];
  if (singleStream) {
    // Stealing looks at the whole length here, so 520 bytes are processed although the unit-wise
    // path below refuses them.
    numberBlock(tweak, numberHigh, numberLow);
    libraryXts(direction, keyPair, tweak, output, input, length);
    return;
  }
  // Stealing inside a unit of 1 to 15 bytes would reach back across the unit boundary.
  if (lastUnitTooShort(length)) return;
  for (uint32_t off = 0; off < length; off += kUnit) {
    numberBlock(tweak, numberHigh, numberLow);
    const uint32_t n = length - off < kUnit ? length - off : kUnit;
    libraryXts(direction, keyPair, tweak, output + off, input + off, n);
    if (!keepNumber) increment(numberHigh, numberLow);
  }
}

void XtsBufferFromRecord(uint8_t direction, const uint8_t record[96], uint8_t* buffer, uint32_t length) {
  Aes256GenerateTables();
  // Bytes behind the last whole unit stay as they are: 1300 bytes count as 2 units, so only bytes
  // 512 to 1023 change.
  const uint32_t units = length / kUnit;
  if (units < 2) return;
  uint64_t low = 0, high = 0;
  // Counts down so that the byte at the lowest offset ends up least significant, matching
  // numberBlock.
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | record[16 + i];
    high = (high << 8) | record[24 + i];
  }
  std::vector<uint8_t> copy(buffer, buffer + length);
  // Unit 1 gets the record's number itself and unit 2 that number plus one.
  XtsCrypt(direction, high, low, record + 32, buffer + kUnit, copy.data() + kUnit, (units - 1) * kUnit, 0, 0);
}

void XtsUnits(uint8_t direction, uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64], uint8_t* output,
              const uint8_t* input, uint32_t length) {
  // A partial unit is refused rather than stolen from: 528 bytes do nothing here, while XtsCrypt
  // would process them.
  if (length % kUnit) return;
  uint8_t tweak[16];
  for (uint32_t off = 0; off < length; off += kUnit) {
    numberBlock(tweak, numberHigh, numberLow);
    libraryXts(direction, keyPair, tweak, output + off, input + off, kUnit);
    increment(numberHigh, numberLow);
  }
}

void XtsTweakTable(uint8_t table[32][16], uint64_t numberHigh, uint64_t numberLow, const uint8_t* /*keyPair*/) {
  // Entry i is the number block doubled i times: for number 1, entry 1 starts with 02, entry 7
  // with 80 and entry 8 with 00 01.
  numberBlock(table[0], numberHigh, numberLow);
  for (int i = 1; i < 32; ++i) {
    std::memcpy(table[i], table[i - 1], 16);
    doubleTweak(table[i]);
  }
}

void XtsEncryptWithTable(const symmetric_key* schedule, uint8_t* output, const uint8_t* input, uint32_t length,
                         const uint8_t table[32][16]) {
  // 500 bytes are 31 whole blocks and a tail of 4, which already uses entry 31, the last one; a
  // length above 512 would read past the table.
  if (length < kBlock || length > kUnit) return;
  encryptWithTweaks(schedule, output, input, length, table);
}

void XtsEncryptRecordTweaks(uint64_t numberHigh, uint64_t numberLow, const uint8_t keyPair[64], uint8_t* output,
                            const uint8_t* input, uint32_t length) {
  if (lastUnitTooShort(length)) return;
  symmetric_key dataKey, tweakKey;
  if (aes_setup(keyPair, 32, 14, &dataKey) != CRYPT_OK || aes_setup(keyPair + 32, 32, 14, &tweakKey) != CRYPT_OK)
    return;
  // Rounded up to whole blocks, as a partial block has a full tweak: 40 bytes need 48.
  g_tweakStore.assign((length + kBlock - 1) / kBlock * kBlock, 0);
  for (uint32_t off = 0; off < length; off += kUnit) {
    const uint32_t n = length - off < kUnit ? length - off : kUnit;
    uint8_t tweaks[33][16];
    numberBlock(tweaks[0], numberHigh, numberLow);
    // Only the unit's first tweak goes through the cipher; the others follow from it by doubling.
    aes_ecb_encrypt(tweaks[0], tweaks[0], &tweakKey);
    const uint32_t count = (n + kBlock - 1) / kBlock;
    for (uint32_t j = 1; j < count; ++j) {
      std::memcpy(tweaks[j], tweaks[j - 1], 16);
      doubleTweak(tweaks[j]);
    }
    for (uint32_t j = 0; j < count; ++j) std::memcpy(&g_tweakStore[off + kBlock * j], tweaks[j], 16);
    encryptWithTweaks(&dataKey, output + off, input + off, n, tweaks);
    increment(numberHigh, numberLow);
  }
  zeromem(&dataKey, sizeof dataKey);
  zeromem(&tweakKey, sizeof tweakKey);
}

// Returns the live store, not a snapshot: copy it if the values must outlast the next recording
// call.
const std::vector<uint8_t>& XtsRecordedTweaks() {
  return g_tweakStore;
}
