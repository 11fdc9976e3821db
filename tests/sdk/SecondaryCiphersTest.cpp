// The sector cipher, small helpers, the byte-oriented AES and the AES-256 module's XTS variants,
// against FIPS-197, IEEE 1619 and each other.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "security/Aes256Module.h"
#include "security/AesEngine.h"
#include "security/ByteAes.h"
#include "security/SectorCipher.h"

#include "CryptoTestSupport.h"

namespace {

using namespace cryptotest;

// Going through AesStoreState puts the state in the byte order of the standard's hex text, so the
// checks do not depend on how the working array is laid out.
std::vector<uint8_t> state(const uint8_t s[16]) {
  uint8_t b[16];
  AesStoreState(s, b);
  return std::vector<uint8_t>(b, b + 16);
}

// IEEE 1619 vector 10: XTS-AES-256, unit FFh, plaintext 00..FF twice; first and last blocks.
const std::string kXts10Key =
    "27182818284590452353602874713526624977572470936999595749669676273141592653589793238462643383279502884197169399"
    "375105820974944592";
const std::string kXts10Head = "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b";
const std::string kXts10Tail = "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151";

// The pair holds the data key in its first 32 bytes and the tweak key in the last 32. The tweak
// goes in as the plain unit number, because the library encrypts it itself.
std::vector<uint8_t> opensslXts256(bool encrypt, const std::vector<uint8_t>& pair, const uint8_t tweak[16],
                                   const uint8_t* in, size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(n);
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, pair.data(), tweak, encrypt), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, in, int(n)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Writes the 128-bit unit number low byte first. For high 5 and low 7, byte 0 is 7, byte 8 is 5
// and the other bytes are 0.
void numberBlock(uint8_t t[16], uint64_t high, uint64_t low) {
  for (int i = 0; i < 8; ++i) {
    t[i] = uint8_t(low >> (8 * i));
    t[8 + i] = uint8_t(high >> (8 * i));
  }
}

}  // namespace

TEST(SectorCipher, LengthCheckAndEqualUnits) {
  std::vector<uint8_t> in(1024), out(1024, 0x5A);
  // Neither length is a multiple of 512, and the 5Ah fill shows that the refusal comes before any
  // output, even though 1000 bytes hold one full unit.
  EXPECT_FALSE(SectorEncrypt(in.data(), out.data(), 1000));
  EXPECT_FALSE(SectorDecrypt(in.data(), out.data(), 511));
  for (uint8_t b : out) ASSERT_EQ(b, 0x5A);
  const auto unit = randomBytes(512, 1);
  std::memcpy(in.data(), unit.data(), 512);
  std::memcpy(in.data() + 512, unit.data(), 512);
  ASSERT_TRUE(SectorEncrypt(in.data(), out.data(), 1024));
  EXPECT_NE(std::vector<uint8_t>(out.begin(), out.begin() + 512), unit);
  // Equal units come out equal because no unit number and no chaining from the previous unit
  // enters the cipher.
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, out.begin() + 512));
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(SectorDecrypt(out.data(), back.data(), 1024));
  EXPECT_EQ(back, in);
  EXPECT_TRUE(SectorEncrypt(in.data(), out.data(), 0));
}

TEST(SectorCipher, SwapsAndFileWriting) {
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(Swap32(0xFF000001u), 0x010000FFu);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(WriteBufferToFile("/nonexistent-folder-of-the-test/x.bin", data, 5));
  char path[] = "/tmp/sdkwriteXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(WriteBufferToFile(path, data, 5));
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  uint8_t back[8] = {};
  EXPECT_EQ(std::fread(back, 1, 8, f), 5u);
  std::fclose(f);
  std::remove(path);
  EXPECT_EQ(std::memcmp(back, data, 5), 0);
}

TEST(ByteAes, FipsAppendixBRoundStates) {
  const auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  uint32_t w[kAesMaxExpandedWords] = {};
  AesKeyExpansion(key.data(), w, 128);
  // Schedule words hold their first byte on top, so w[3] is the key's last four bytes as printed.
  // A 128-bit key fills 44 words, four for each of 11 round keys, which makes w[43] the last.
  EXPECT_EQ(w[3], 0x09cf4f3cu);
  EXPECT_EQ(w[4], 0xa0fafe17u);
  EXPECT_EQ(w[43], 0xb6630ca6u);
  uint8_t s[16];
  AesLoadState(s, unhex("3243f6a8885a308d313198a2e0370734").data());
  AesAddRoundKey(s, w);
  EXPECT_EQ(state(s), unhex("193de3bea0f4e22b9ac68d2ae9f84808"));
  AesSubBytes(s);
  EXPECT_EQ(state(s), unhex("d42711aee0bf98f1b8b45de51e415230"));
  AesShiftRows(s);
  EXPECT_EQ(state(s), unhex("d4bf5d30e0b452aeb84111f11e2798e5"));
  AesMixColumns(s);
  EXPECT_EQ(state(s), unhex("046681e5e0cb199a48f8d37a2806264c"));
  AesAddRoundKey(s, w + 4);
  EXPECT_EQ(state(s), unhex("a49c7ff2689f352b6b5bea43026a5049"));
  // Each inverse step undoes its step.
  uint8_t t[16];
  std::memcpy(t, s, 16);
  AesMixColumns(t);
  AesInvMixColumns(t);
  AesShiftRows(t);
  AesInvShiftRows(t);
  AesSubBytes(t);
  AesInvSubBytes(t);
  EXPECT_EQ(state(t), state(s));
  uint8_t out[16];
  AesEncryptBlock(unhex("3243f6a8885a308d313198a2e0370734").data(), out, w, 128);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), unhex("3925841d02dc09fbdc118597196a0b32"));
  uint32_t untouched[4] = {1, 2, 3, 4};
  AesKeyExpansion(key.data(), untouched, 160);
  EXPECT_EQ(untouched[0], 1u);
  // The S-box is applied byte by byte: 00h gives 63h, 53h gives EDh and 63h gives FBh.
  EXPECT_EQ(AesSubWord(0x00535363u), 0x63ededfbu);
}

TEST(ByteAes, FipsAppendixCAgainstTheLibrary) {
  const auto plain = unhex("00112233445566778899aabbccddeeff");
  struct Case {
    uint32_t bits;
    std::string cipher;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto& c : cases) {
    const auto key = counting(c.bits / 8);
    uint32_t w[kAesMaxExpandedWords];
    // One schedule serves both directions here, unlike the AES-256 module below, where encryption
    // and decryption have a schedule each.
    AesKeyExpansion(key.data(), w, c.bits);
    uint8_t out[16], back[16], lib[16];
    AesEncryptBlock(plain.data(), out, w, c.bits);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), unhex(c.cipher)) << c.bits;
    AesDecryptBlock(out, back, w, c.bits);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain) << c.bits;
    // Random blocks agree with the library's cipher through the engine.
    CAesEngine engine;
    ASSERT_EQ(engine.SetKey(key.data(), int32_t(c.bits / 8)), 0u);
    for (uint32_t seed = 0; seed < 8; ++seed) {
      const auto block = randomBytes(16, seed + c.bits);
      AesEncryptBlock(block.data(), out, w, c.bits);
      ASSERT_EQ(engine.EcbCrypt(0, block.data(), lib), 0u);
      EXPECT_EQ(std::memcmp(out, lib, 16), 0);
    }
  }
}

TEST(Aes256Module, BlocksEcbAndCbc) {
  Aes256GenerateTables();
  const auto key = counting(32);
  symmetric_key enc, dec;
  Aes256ExpandEncryptKey(&enc, key.data());
  Aes256ExpandDecryptKey(&dec, key.data());
  uint8_t out[16], back[16];
  Aes256EncryptBlock(&enc, unhex("00112233445566778899aabbccddeeff").data(), out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), unhex("8ea2b7ca516745bfeafc49904b496089"));
  Aes256DecryptBlock(&dec, out, back);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 16), unhex("00112233445566778899aabbccddeeff"));

  const auto plain = randomBytes(64, 9);
  std::vector<uint8_t> ecb(64), ecbBack(64), untouched(64, 0x77);
  // The first argument picks the direction, 0 to encrypt and 1 to decrypt, and the key schedule
  // has to match it. Output comes before input in the arguments.
  Aes256EcbBuffer(0, &enc, ecb.data(), plain.data(), 64);
  Aes256EcbBuffer(1, &dec, ecbBack.data(), ecb.data(), 64);
  EXPECT_EQ(ecbBack, plain);
  uint8_t second[16];
  Aes256EncryptBlock(&enc, plain.data() + 16, second);
  EXPECT_EQ(std::memcmp(ecb.data() + 16, second, 16), 0);
  // 40 bytes are two blocks and a half; the whole call does nothing instead of encrypting the
  // first two.
  Aes256EcbBuffer(0, &enc, untouched.data(), plain.data(), 40);
  EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0x77));

  const auto iv = randomBytes(16, 10);
  // The copy is compared with iv after the call: the CBC function reads the starting vector and
  // does not advance it, so a caller that continues a stream must supply the next one.
  std::vector<uint8_t> ivCopy(iv), cbc(64);
  Aes256CbcEncrypt(ivCopy.data(), &enc, cbc.data(), plain.data(), 64);
  EXPECT_EQ(ivCopy, iv);
  CAesEngine engine;
  ASSERT_EQ(engine.SetKey(key.data(), 32), 0u);
  std::vector<uint8_t> ref(64), ivEngine(iv);
  ASSERT_EQ(engine.CbcCrypt(0, 64, ivEngine.data(), plain.data(), ref.data()), 0u);
  EXPECT_EQ(cbc, ref);
  Aes256CbcEncrypt(iv.data(), &enc, untouched.data(), plain.data(), 17);
  EXPECT_EQ(untouched, std::vector<uint8_t>(64, 0x77));
}

TEST(Aes256Module, XtsUnitsVectorAndNumberCarry) {
  const auto pair = unhex(kXts10Key);
  const auto plain = counting(512);
  std::vector<uint8_t> out(512);
  // After the direction come the high and the low half of the unit number. The standard's text is
  // compared for the first and last 32 bytes; the round trip below takes in the rest.
  XtsUnits(0, 0, 0xFF, pair.data(), out.data(), plain.data(), 512);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), unhex(kXts10Head));
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 32, out.end()), unhex(kXts10Tail));
  std::vector<uint8_t> back(512);
  XtsUnits(1, 0, 0xFF, pair.data(), back.data(), out.data(), 512);
  EXPECT_EQ(back, plain);

  // Low half all ones, then the second unit continues with low 0 and high + 1.
  const auto data = randomBytes(1024, 12);
  std::vector<uint8_t> two(1024);
  XtsUnits(0, 5, ~0ull, pair.data(), two.data(), data.data(), 1024);
  uint8_t t0[16], t1[16];
  numberBlock(t0, 5, ~0ull);
  numberBlock(t1, 6, 0);
  EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.begin() + 512), opensslXts256(true, pair, t0, data.data(), 512));
  EXPECT_EQ(std::vector<uint8_t>(two.begin() + 512, two.end()), opensslXts256(true, pair, t1, data.data() + 512, 512));
  std::vector<uint8_t> untouched(1024, 0x33);
  // XtsUnits takes whole units of 512 bytes only: a length of 1000 writes nothing, not even the
  // first unit. XtsCrypt below accepts a partial last unit.
  XtsUnits(0, 0, 0, pair.data(), untouched.data(), data.data(), 1000);
  EXPECT_EQ(untouched, std::vector<uint8_t>(1024, 0x33));
}

TEST(Aes256Module, XtsCryptStealingAndFlags) {
  const auto pair = randomBytes(64, 20);
  const auto data = randomBytes(1024, 21);
  uint8_t t0[16], t1[16];
  numberBlock(t0, 0, 7);
  numberBlock(t1, 0, 8);

  std::vector<uint8_t> out(600), back(600);
  // 600 bytes are a full unit under number 7 and 88 bytes under number 8. Those 88 are five blocks
  // and 8 bytes, so the last unit ends in ciphertext stealing.
  XtsCrypt(0, 0, 7, pair.data(), out.data(), data.data(), 600, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 512), opensslXts256(true, pair, t0, data.data(), 512));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 512, out.end()), opensslXts256(true, pair, t1, data.data() + 512, 88));
  XtsCrypt(1, 0, 7, pair.data(), back.data(), out.data(), 600, 0, 0);
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 600));

  // The keep-number flag gives both units the same tweak.
  std::vector<uint8_t> kept(1024);
  XtsCrypt(0, 0, 7, pair.data(), kept.data(), data.data(), 1024, 1, 0);
  EXPECT_EQ(std::vector<uint8_t>(kept.begin() + 512, kept.end()),
            opensslXts256(true, pair, t0, data.data() + 512, 512));

  // Single stream: one library run over the whole length.
  std::vector<uint8_t> stream(1024);
  // As one stream the tweak is encrypted once and doubled over all 64 blocks, so byte 512
  // continues number 7 and does not start number 8.
  XtsCrypt(0, 0, 7, pair.data(), stream.data(), data.data(), 1024, 0, 1);
  EXPECT_EQ(stream, opensslXts256(true, pair, t0, data.data(), 1024));

  // 520 leaves 8 bytes after the first unit, less than the one block that stealing needs. The
  // length is judged as a whole, so the first 512 bytes are not written either.
  for (uint32_t len : {520u, 15u, 0u}) {
    std::vector<uint8_t> untouched(600, 0x44);
    XtsCrypt(0, 0, 7, pair.data(), untouched.data(), data.data(), len, 0, 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(600, 0x44)) << len;
  }
}

TEST(Aes256Module, TweakTableAndTableEncryption) {
  const auto pair = randomBytes(64, 30);
  uint8_t table[32][16];
  XtsTweakTable(table, 0x0102030405060708ull, 0x8000000000000001ull, pair.data());
  uint8_t expect[16];
  // In the first doubling byte 0 goes from 01h to 02h, and the top bit of byte 7 moves into byte
  // 8, which turns from 08h to 11h. Byte 15 reaches 81h after seven doublings, so 87h is folded in
  // for the first time at i = 8.
  numberBlock(expect, 0x0102030405060708ull, 0x8000000000000001ull);
  EXPECT_EQ(std::memcmp(table[0], expect, 16), 0) << "the number block itself, not encrypted";
  // Doubling by hand: little-endian shift, 87h folded in when byte 15's top bit leaves.
  for (int i = 1; i < 32; ++i) {
    // The top bit has to be read before the shift, which overwrites byte 15; the bytes then run
    // from 15 down so that each still finds its lower neighbour unshifted.
    const bool carry = expect[15] & 0x80;
    for (int b = 15; b > 0; --b) expect[b] = uint8_t(expect[b] << 1 | expect[b - 1] >> 7);
    expect[0] = uint8_t(expect[0] << 1) ^ (carry ? 0x87 : 0);
    EXPECT_EQ(std::memcmp(table[i], expect, 16), 0) << i;
  }

  // A table of the encrypted tweak and its doublings reproduces XtsUnits.
  symmetric_key dataKey, tweakKey;
  Aes256ExpandEncryptKey(&dataKey, pair.data());
  Aes256ExpandEncryptKey(&tweakKey, pair.data() + 32);
  uint8_t encrypted[32][16];
  numberBlock(encrypted[0], 0, 3);
  Aes256EncryptBlock(&tweakKey, encrypted[0], encrypted[0]);
  for (int i = 1; i < 32; ++i) {
    std::memcpy(encrypted[i], encrypted[i - 1], 16);
    const bool carry = encrypted[i][15] & 0x80;
    for (int b = 15; b > 0; --b) encrypted[i][b] = uint8_t(encrypted[i][b] << 1 | encrypted[i][b - 1] >> 7);
    encrypted[i][0] = uint8_t(encrypted[i][0] << 1) ^ (carry ? 0x87 : 0);
  }
  const auto data = randomBytes(512, 31);
  std::vector<uint8_t> a(512), b(512);
  XtsEncryptWithTable(&dataKey, a.data(), data.data(), 512, encrypted);
  XtsUnits(0, 0, 3, pair.data(), b.data(), data.data(), 512);
  EXPECT_EQ(a, b);
  // A partial last block steals like the library's XTS.
  std::vector<uint8_t> c(100);
  // 100 bytes are six blocks and 4 bytes, which takes the first seven entries of the table.
  XtsEncryptWithTable(&dataKey, c.data(), data.data(), 100, encrypted);
  uint8_t t[16];
  numberBlock(t, 0, 3);
  EXPECT_EQ(c, opensslXts256(true, pair, t, data.data(), 100));
}

TEST(Aes256Module, RecordTweaksAndBufferFromRecord) {
  const auto pair = randomBytes(64, 40);
  const auto data = randomBytes(600, 41);
  std::vector<uint8_t> a(600), b(600);
  // Starting from the largest low half makes the second unit's number carry to high 1 and low 0,
  // and the record is checked for that below.
  XtsEncryptRecordTweaks(0, ~0ull, pair.data(), a.data(), data.data(), 600);
  XtsCrypt(0, 0, ~0ull, pair.data(), b.data(), data.data(), 600, 0, 0);
  EXPECT_EQ(a, b);
  const auto& store = XtsRecordedTweaks();
  // 608 is 38 tweaks of 16 bytes: 32 for the full unit and 6 for the other 88 bytes, where the
  // partial block counts as well.
  ASSERT_EQ(store.size(), 608u);
  symmetric_key tweakKey;
  Aes256ExpandEncryptKey(&tweakKey, pair.data() + 32);
  uint8_t t[16];
  numberBlock(t, 0, ~0ull);
  Aes256EncryptBlock(&tweakKey, t, t);
  EXPECT_EQ(std::memcmp(store.data(), t, 16), 0);
  const bool carry = t[15] & 0x80;
  for (int i = 15; i > 0; --i) t[i] = uint8_t(t[i] << 1 | t[i - 1] >> 7);
  t[0] = uint8_t(t[0] << 1) ^ (carry ? 0x87 : 0);
  EXPECT_EQ(std::memcmp(store.data() + 16, t, 16), 0);
  numberBlock(t, 1, 0);  // the second unit's number, carried
  Aes256EncryptBlock(&tweakKey, t, t);
  EXPECT_EQ(std::memcmp(store.data() + 512, t, 16), 0);

  uint8_t record[96] = {};
  // Bytes 16 to 23 of the record hold the low half of the unit number, low byte first: 10h to 17h
  // read as 1716151413121110h. The key pair follows at byte 32.
  for (int i = 0; i < 8; ++i) record[16 + i] = uint8_t(0x10 + i);
  std::memcpy(record + 32, pair.data(), 64);
  const uint64_t low = 0x1716151413121110ull;
  const auto buf = randomBytes(2048, 42);
  std::vector<uint8_t> inPlace(buf), ref(1536);
  XtsBufferFromRecord(0, record, inPlace.data(), 2048);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, inPlace.begin())) << "unit 0 left as it is";
  // The number in the record belongs to the second 512 bytes of the buffer; the skipped first unit
  // does not advance it.
  XtsUnits(0, 0, low, pair.data(), ref.data(), buf.data() + 512, 1536);
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), inPlace.begin() + 512));
  XtsBufferFromRecord(1, record, inPlace.data(), 2048);
  EXPECT_EQ(inPlace, buf);
}
