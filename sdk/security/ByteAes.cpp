/*
 * Computes AES one byte at a time from tables built at compile time. AesKeyExpansion turns the key
 * into round-key words, and the two block functions apply them, encryption from the first round
 * key to the last and decryption in reverse. Both need the same key size the words were expanded
 * with. In between, the step functions change a 16-byte state in place; it is stored row by row,
 * while blocks arrive column by column, so AesLoadState and AesStoreState transpose.
 */
#include "security/ByteAes.h"

#include <array>
#include <cstdio>

namespace {

// Doubles an element of GF(2^8), folding an overflowing bit back as 0x1B: 0x57 gives 0xAE, and
// 0xAE gives 0x5C ^ 0x1B = 0x47.
constexpr uint8_t xtime(uint8_t x) {
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

struct Tables {
  std::array<uint8_t, 256> sbox{}, inv{};
  // For each x: 2x, 3x, 9x, 11x, 13x, 14x.
  std::array<std::array<uint8_t, 6>, 256> product{};
};

// Products and inverses come from logarithms to the base 3, which generates every non-zero
// element: a few thousand steps, where a search of the inverse by multiplication took millions
// and ran past the constant-evaluation limits of some compilers.
constexpr Tables makeTables() {
  std::array<uint8_t, 256> exp{}, log{};
  uint8_t v = 1;
  // The 255 steps visit each non-zero element once. Zero has no logarithm and log[0] merely stays
  // 0, so the users of log below test for zero first.
  for (int i = 0; i < 255; ++i) {
    exp[i] = v;
    log[v] = uint8_t(i);
    v ^= xtime(v);  // v * 3
  }
  exp[255] = exp[0];
  auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
    // Multiplies by adding logarithms, modulo 255 because the powers repeat after that many: 2 and
    // 3 have logarithms 25 and 1, and exp[26] is 6.
    return a && b ? exp[(log[a] + log[b]) % 255] : 0;
  };
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    // The inverse of x, with 0 mapped to itself. The modulo matters for x = 1, whose logarithm 0
    // would otherwise give index 255.
    uint8_t s = x ? exp[(255 - log[x]) % 255] : 0;
    uint8_t r = 0x63;
    // XORs the inverse and its left rotations by 1 to 4 bits into 0x63. For x = 1 that is 0x63 ^
    // 0x1F = 0x7C.
    for (int i = 0; i < 5; ++i) {
      r ^= s;
      s = static_cast<uint8_t>((s << 1) | (s >> 7));
    }
    t.sbox[x] = r;
    t.inv[r] = uint8_t(x);
    const uint8_t b = uint8_t(x);
    t.product[x] = {mul(b, 2), mul(b, 3), mul(b, 9), mul(b, 11), mul(b, 13), mul(b, 14)};
  }
  return t;
}

constexpr Tables kT = makeTables();
// Column indexes into product; the order must match the initialiser in makeTables.
enum { P2, P3, P9, P11, P13, P14 };
static_assert(kT.sbox[0] == 0x63 && kT.sbox[0x53] == 0xED && kT.inv[0xED] == 0x53, "FIPS-197 S-box");
static_assert(kT.product[0x57][P2] == 0xAE && kT.product[0x57][P3] == 0xF9 && kT.product[0xFF][P14] == 0x8D,
              "field products");

// The 15-entry constant list; only the first ten are reached.
constexpr uint8_t kRcon[15] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                               0x1B, 0x36, 0x6C, 0xD8, 0xAB, 0x4D, 0x9A};

// Agrees with roundsForDecrypt for 128, 192 and 256, the sizes AesKeyExpansion accepts. Other
// values can map differently, 160 to 14 here and 12 there, so callers must keep to those three.
int roundsForEncrypt(uint32_t bits) {
  return bits == 128 ? 10 : bits == 192 ? 12 : 14;
}
int roundsForDecrypt(uint32_t bits) {
  return bits <= 128 ? 10 : bits <= 192 ? 12 : 14;
}

}  // namespace

uint32_t AesSubWord(uint32_t w) {
  return uint32_t(kT.sbox[w >> 24]) << 24 | uint32_t(kT.sbox[(w >> 16) & 0xFF]) << 16 |
         uint32_t(kT.sbox[(w >> 8) & 0xFF]) << 8 | kT.sbox[w & 0xFF];
}

// Writes 44, 52 or 60 words for 128, 192 or 256 bits, and w must have that room. Any other size
// leaves w untouched.
void AesKeyExpansion(const uint8_t* key, uint32_t* w, uint32_t keyBits) {
  int nk = 0, nr = 0;
  switch (keyBits) {
    case 128:
      nk = 4;
      nr = 10;
      break;
    case 192:
      nk = 6;
      nr = 12;
      break;
    case 256:
      nk = 8;
      nr = 14;
      break;
    default:
      return;
  }
  for (int i = 0; i < nk; ++i)
    w[i] = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 | uint32_t(key[4 * i + 2]) << 8 | key[4 * i + 3];
  for (int i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t t = w[i - 1];
    // The first word of each key-length group is rotated by a byte, substituted and XORed with a
    // round constant: 0x00010000 rotates to 0x01000000, becomes 0x7C636363 and with the first
    // constant 0x7D636363. 256-bit keys also substitute the middle word of each group.
    if (i % nk == 0)
      t = AesSubWord((t << 8) | (t >> 24)) ^ (uint32_t(kRcon[i / nk - 1]) << 24);
    else if (nk > 6 && i % nk == 4)
      t = AesSubWord(t);
    w[i] = w[i - nk] ^ t;
  }
}

void AesAddRoundKey(uint8_t s[16], const uint32_t* w) {
  // Word c covers column c, its top byte in row 0. XOR undoes itself, so decryption uses this step
  // too.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) s[4 * r + c] ^= uint8_t(w[c] >> (24 - 8 * r));
}

void AesSubBytes(uint8_t s[16]) {
  for (int i = 0; i < 16; ++i) s[i] = kT.sbox[s[i]];
}

void AesInvSubBytes(uint8_t s[16]) {
  for (int i = 0; i < 16; ++i) s[i] = kT.inv[s[i]];
}

void AesShiftRows(uint8_t s[16]) {
  for (int r = 1; r < 4; ++r) {
    uint8_t row[4];
    // Rotates row r left by r places, so a b c d in row 1 becomes b c d a. The copy keeps bytes
    // from being overwritten before they are read.
    for (int c = 0; c < 4; ++c) row[c] = s[4 * r + (c + r) % 4];
    for (int c = 0; c < 4; ++c) s[4 * r + c] = row[c];
  }
}

void AesInvShiftRows(uint8_t s[16]) {
  for (int r = 1; r < 4; ++r) {
    uint8_t row[4];
    for (int c = 0; c < 4; ++c) row[(c + r) % 4] = s[4 * r + c];
    for (int c = 0; c < 4; ++c) s[4 * r + c] = row[c];
  }
}

void AesMixColumns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    // Saves the column first, as each result needs all four old bytes. A column 1 0 0 0 becomes 2
    // 1 1 3.
    const uint8_t a0 = s[c], a1 = s[4 + c], a2 = s[8 + c], a3 = s[12 + c];
    s[c] = kT.product[a0][P2] ^ kT.product[a1][P3] ^ a2 ^ a3;
    s[4 + c] = a0 ^ kT.product[a1][P2] ^ kT.product[a2][P3] ^ a3;
    s[8 + c] = a0 ^ a1 ^ kT.product[a2][P2] ^ kT.product[a3][P3];
    s[12 + c] = kT.product[a0][P3] ^ a1 ^ a2 ^ kT.product[a3][P2];
  }
}

void AesInvMixColumns(uint8_t s[16]) {
  for (int c = 0; c < 4; ++c) {
    const uint8_t a0 = s[c], a1 = s[4 + c], a2 = s[8 + c], a3 = s[12 + c];
    // Undoes AesMixColumns: for 2 1 1 3 the first byte is 0x1C ^ 0x0B ^ 0x0D ^ 0x1B = 1 again.
    s[c] = kT.product[a0][P14] ^ kT.product[a1][P11] ^ kT.product[a2][P13] ^ kT.product[a3][P9];
    s[4 + c] = kT.product[a0][P9] ^ kT.product[a1][P14] ^ kT.product[a2][P11] ^ kT.product[a3][P13];
    s[8 + c] = kT.product[a0][P13] ^ kT.product[a1][P9] ^ kT.product[a2][P14] ^ kT.product[a3][P11];
    s[12 + c] = kT.product[a0][P11] ^ kT.product[a1][P13] ^ kT.product[a2][P9] ^ kT.product[a3][P14];
  }
}

void AesLoadState(uint8_t s[16], const uint8_t block[16]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) s[4 * r + c] = block[4 * c + r];
}

void AesStoreState(const uint8_t s[16], uint8_t block[16]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) block[4 * c + r] = s[4 * r + c];
}

void AesEncryptBlock(const uint8_t input[16], uint8_t output[16], const uint32_t* w, uint32_t keyBits) {
  const int nr = roundsForEncrypt(keyBits);
  uint8_t s[16];
  AesLoadState(s, input);
  AesAddRoundKey(s, w);
  for (int round = 1; round < nr; ++round) {
    AesSubBytes(s);
    AesShiftRows(s);
    AesMixColumns(s);
    AesAddRoundKey(s, w + 4 * round);
  }
  // The last round leaves out AesMixColumns, which is why it stands outside the loop.
  AesSubBytes(s);
  AesShiftRows(s);
  AesAddRoundKey(s, w + 4 * nr);
  AesStoreState(s, output);
}

void AesDecryptBlock(const uint8_t input[16], uint8_t output[16], const uint32_t* w, uint32_t keyBits) {
  const int nr = roundsForDecrypt(keyBits);
  uint8_t s[16];
  AesLoadState(s, input);
  AesAddRoundKey(s, w + 4 * nr);
  for (int round = nr - 1; round > 0; --round) {
    AesInvShiftRows(s);
    AesInvSubBytes(s);
    // The round key goes in before the columns are unmixed, so the encryption words serve
    // unchanged; the other order would need transformed round keys.
    AesAddRoundKey(s, w + 4 * round);
    AesInvMixColumns(s);
  }
  AesInvShiftRows(s);
  AesInvSubBytes(s);
  AesAddRoundKey(s, w);
  AesStoreState(s, output);
}

void AesPrintState(const uint8_t s[16]) {
  // Walks column by column, so the bytes print in block order rather than in the order s stores
  // them.
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) std::printf("%02x", s[4 * r + c]);
  std::printf("\n");
}

void AesPrintWords(const uint32_t* w) {
  // Prints four words, one round key; pass w + 4 * round for a later one.
  for (int i = 0; i < 4; ++i) std::printf("%08x", w[i]);
  std::printf("\n");
}
