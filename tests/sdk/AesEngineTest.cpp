// The AES engine against FIPS-197 appendix C, the IEEE 1619 XTS vectors with 512-byte data units,
// and OpenSSL's EVP ciphers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "security/AesEngine.h"

#include "CryptoTestSupport.h"

namespace {

using namespace cryptotest;

const std::string kPlain = "00112233445566778899aabbccddeeff";

// The key isn't stored: the test builds it with counting(keyBytes), the appendix's 00 01 02 ...
// pattern, so a row needs only the length and the cipher text of kPlain.
struct FipsCase {
  int keyBytes;
  std::string cipher;
};
// The 16-byte row must stay first, because SetKeyRefusalsKeepThePreviousKey uses kFips[0] as the
// answer for a 128-bit key.
const FipsCase kFips[] = {
    {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {32, "8ea2b7ca516745bfeafc49904b496089"},
};

// IEEE 1619 vector 4 (128-bit pair, unit 0) and vector 10 (256-bit pair, unit FFh), plaintext
// 00..FF twice.
const std::string kXts4Key = "2718281828459045235360287471352631415926535897932384626433832795";
const std::string kXts4Cipher =
    "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89cc78cf7f5e543445f8333d8fa7f560000"
    "05279fa5d8b5e4ad40e736ddb4d35412328063fd2aab53e5ea1e0a9f332500a5df9487d07a5c92cc512c8866c7e860ce"
    "93fdf166a24912b422976146ae20ce846bb7dc9ba94a767aaef20c0d61ad02655ea92dc4c4e41a8952c651d33174be51"
    "a10c421110e6d81588ede82103a252d8a750e8768defffed9122810aaeb99f9172af82b604dc4b8e51bcb08235a6f434"
    "1332e4ca60482a4ba1a03b3e65008fc5da76b70bf1690db4eae29c5f1badd03c5ccf2a55d705ddcd86d449511ceb7ec3"
    "0bf12b1fa35b913f9f747a8afd1b130e94bff94effd01a91735ca1726acd0b197c4e5b03393697e126826fb6bbde8ecc"
    "1e08298516e2c9ed03ff3c1b7860f6de76d4cecd94c8119855ef5297ca67e9f3e7ff72b1e99785ca0a7e7720c5b36dc6"
    "d72cac9574c8cbbc2f801e23e56fd344b07f22154beba0f08ce8891e643ed995c94d9a69c9f1b5f499027a78572aeebd"
    "74d20cc39881c213ee770b1010e4bea718846977ae119f7a023ab58cca0ad752afe656bb3c17256a9f6e9bf19fdd5a38"
    "fc82bbe872c5539edb609ef4f79c203ebb140f2e583cb2ad15b4aa5b655016a8449277dbd477ef2c8d6c017db738b18d"
    "eb4a427d1923ce3ff262735779a418f20a282df920147beabe421ee5319d0568";
const std::string kXts10Key =
    "271828182845904523536028747135266249775724709369995957496696762731415926535897932384626433832795028841971693993751"
    "05820974944592";
const std::string kXts10Cipher =
    "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44"
    "680a86ac35adfc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
    "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7d"
    "e8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
    "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec583e9645e07b8d9670655ba5bbcfecc6"
    "dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
    "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
    "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
    "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493"
    "c27b3429eaedb4ed5376441a77ed43851ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
    "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151";

// One-shot reference run. With padding off, `in` must be whole 16-byte blocks for ECB and CBC,
// while CFB and XTS also take other lengths. For XTS, `key` is the joined pair and `iv` the
// 16-byte tweak. The checks are EXPECT since gtest's ASSERT can't be used in a function that
// returns a value. OpenSSL works on its own copy of the IV, so the caller's stays at its start
// value.
std::vector<uint8_t> evp(const EVP_CIPHER* cipher, bool encrypt, const std::vector<uint8_t>& key, const uint8_t* iv,
                         const std::vector<uint8_t>& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
  // With padding left on, encrypting whole blocks would append another one: 64 bytes in would give
  // 80 out, and the comparison with the engine's 64 would fail.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  // Drops the 32 bytes of slack, so that comparing vectors compares lengths as well as contents.
  out.resize(size_t(n + m));
  return out;
}

}  // namespace

// Each key length is run on one block in both directions, with decryption fed the engine's own
// output after that has been checked against the standard.
TEST(CAesEngine, EcbFipsAppendixC) {
  const auto plain = unhex(kPlain);
  for (const auto& c : kFips) {
    CAesEngine engine;
    const auto key = counting(size_t(c.keyBytes));
    ASSERT_EQ(engine.SetKey(key.data(), c.keyBytes), 0u);
    uint8_t out[16], back[16];
    ASSERT_EQ(engine.EcbCrypt(kAesEncrypt, plain.data(), out), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), unhex(c.cipher)) << c.keyBytes;
    ASSERT_EQ(engine.EcbCrypt(kAesDecrypt, out, back), 0u);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain) << c.keyBytes;
    // The round count follows from the key length in 32-bit words plus 6: 16 bytes give 4 + 6 = 10
    // rounds, 24 give 12 and 32 give 14.
    EXPECT_EQ(engine.schedule().rijndael.Nr, c.keyBytes / 4 + 6);
  }
}

// Each row breaks one or more rules at once, and the code returned shows which check comes first:
// direction (1), then the missing key, then null pointers (2), then the block length (3). A
// missing key is 4 from ECB and CFB but 5 from CBC, so callers can't share one mapping of the
// codes.
TEST(CAesEngine, ChecksInOrderWithOutputUntouched) {
  const auto key = counting(32);
  uint8_t in[64] = {}, iv[16] = {};
  uint32_t offset = 0;
  struct Case {
    const char* what;
    bool keyed;
    // The lambdas capture nothing, so they convert to this plain function pointer. They share one
    // signature, and a row simply ignores the buffers it doesn't need.
    uint32_t (*run)(CAesEngine&, uint8_t*, uint8_t*, uint8_t*, uint32_t*);
    uint32_t expected;
  } cases[] = {
      {"ECB bad direction, no key", false,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t*, uint32_t*) { return e.EcbCrypt(2, i, o); }, 1},
      {"CBC bad direction, no key", false,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t*) { return e.CbcCrypt(2, 16, v, i, o); }, 1},
      {"CFB bad direction, no key", false,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t* n) { return e.CfbCrypt(7, 16, n, v, i, o); }, 1},
      {"ECB no key", false,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t*, uint32_t*) { return e.EcbCrypt(0, i, o); }, 4},
      {"CBC no key", false,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t*) { return e.CbcCrypt(0, 16, v, i, o); }, 5},
      {"CFB no key", false,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t* n) { return e.CfbCrypt(0, 16, n, v, i, o); }, 4},
      {"ECB no key before null buffers", false,
       [](CAesEngine& e, uint8_t*, uint8_t*, uint8_t*, uint32_t*) { return e.EcbCrypt(1, nullptr, nullptr); }, 4},
      {"ECB null input", true,
       [](CAesEngine& e, uint8_t*, uint8_t* o, uint8_t*, uint32_t*) { return e.EcbCrypt(0, nullptr, o); }, 2},
      {"ECB null output", true,
       [](CAesEngine& e, uint8_t* i, uint8_t*, uint8_t*, uint32_t*) { return e.EcbCrypt(1, i, nullptr); }, 2},
      {"CBC null input", true,
       [](CAesEngine& e, uint8_t*, uint8_t* o, uint8_t* v, uint32_t*) { return e.CbcCrypt(0, 16, v, nullptr, o); }, 2},
      {"CBC missing IV", true,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t*, uint32_t*) { return e.CbcCrypt(0, 16, nullptr, i, o); }, 2},
      {"CBC partial block", true,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t*) { return e.CbcCrypt(0, 40, v, i, o); }, 3},
      {"CBC partial block decrypting", true,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t*) { return e.CbcCrypt(1, 17, v, i, o); }, 3},
      {"CFB missing IV", true,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t*, uint32_t* n) { return e.CfbCrypt(0, 16, n, nullptr, i, o); },
       2},
      {"CFB missing offset", true,
       [](CAesEngine& e, uint8_t* i, uint8_t* o, uint8_t* v, uint32_t*) { return e.CfbCrypt(0, 16, nullptr, v, i, o); },
       2},
      {"CFB null output", true,
       [](CAesEngine& e, uint8_t* i, uint8_t*, uint8_t* v, uint32_t* n) { return e.CfbCrypt(0, 16, n, v, i, nullptr); },
       2},
  };
  for (const auto& c : cases) {
    // A new engine for each row, so that a key set by one row can't hide the no-key answer of
    // another.
    CAesEngine engine;
    if (c.keyed) {
      ASSERT_EQ(engine.SetKey(key.data(), 32), 0u);
    }
    uint8_t out[64];
    std::memset(out, 0xC3, sizeof out);
    std::memset(iv, 0x11, sizeof iv);
    // A non-zero start makes a reset to 0 visible as well as an advance. The IV and offset are set
    // again for each row, so a change made by one row is not carried into the next.
    offset = 3;
    EXPECT_EQ(c.run(engine, in, out, iv, &offset), c.expected) << c.what;
    for (uint8_t b : out) ASSERT_EQ(b, 0xC3) << c.what;
    for (uint8_t b : iv) ASSERT_EQ(b, 0x11) << c.what;
    EXPECT_EQ(offset, 3u) << c.what;
  }
}

// A bad length answers 1 and a null key 2. Neither may disturb what the engine holds, whether that
// is nothing (the first half) or a working key (the second half).
TEST(CAesEngine, SetKeyRefusalsKeepThePreviousKey) {
  const auto key = counting(32);
  CAesEngine fresh;
  EXPECT_EQ(fresh.SetKey(key.data(), 20), 1u);
  uint8_t block[16] = {}, out[16];
  // 4 is the no-key answer, so the refused 20-byte call didn't leave the engine half keyed.
  EXPECT_EQ(fresh.EcbCrypt(0, block, out), 4u);
  for (int32_t bad : {0, -16, 15, 17, 31, 33, 64}) EXPECT_EQ(fresh.SetKey(key.data(), bad), 1u) << bad;
  EXPECT_EQ(fresh.SetKey(nullptr, 16), 2u);
  EXPECT_EQ(fresh.keyLength(), 0u);

  CAesEngine engine;
  ASSERT_EQ(engine.SetKey(key.data(), 32), 0u);
  ASSERT_EQ(engine.SetKey(key.data(), 16), 0u);
  // The counting key has non-zero bytes at 16 to 31, so any rest of the earlier 32-byte key would
  // show here.
  for (int i = 16; i < 32; ++i) EXPECT_EQ(engine.key()[i], 0) << "key field zero-filled";
  EXPECT_EQ(engine.SetKey(key.data(), 20), 1u);
  EXPECT_EQ(engine.SetKey(nullptr, 32), 2u);
  EXPECT_EQ(engine.keyLength(), 16u);
  // The stored length alone wouldn't prove that the schedule survived the two refusals. Encrypting
  // the FIPS block does, since the 128-bit answer comes out only if the old schedule is intact.
  ASSERT_EQ(engine.EcbCrypt(0, unhex(kPlain).data(), out), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), unhex(kFips[0].cipher));
}

// The engine writes the last cipher block back into the caller's IV, which is what lets four
// 16-byte calls match one 64-byte call. A caller who needs the start value must keep a copy, as
// ivStart is kept here for OpenSSL.
TEST(CAesEngine, CbcChainsAcrossCalls) {
  const auto key = counting(24);
  const auto plain = randomBytes(64, 1);
  const auto ivStart = randomBytes(16, 2);
  CAesEngine engine;
  ASSERT_EQ(engine.SetKey(key.data(), 24), 0u);
  std::vector<uint8_t> whole(64), pieces(64), iv1(ivStart), iv2(ivStart);
  ASSERT_EQ(engine.CbcCrypt(0, 64, iv1.data(), plain.data(), whole.data()), 0u);
  EXPECT_EQ(iv1, std::vector<uint8_t>(whole.end() - 16, whole.end()));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(engine.CbcCrypt(0, 16, iv2.data(), &plain[16 * i], &pieces[16 * i]), 0u);
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(whole, evp(EVP_aes_192_cbc(), true, key, ivStart.data(), plain));

  // In place, decrypting back, and a length of 0 or less answering 0 with nothing done.
  std::vector<uint8_t> buf(whole), iv3(ivStart);
  // In place, each cipher block is overwritten by its plain text although the next block still
  // needs it for chaining, so the engine has to save it first. The IV again ends as the last
  // cipher block, hence the match with iv1.
  ASSERT_EQ(engine.CbcCrypt(1, 64, iv3.data(), buf.data(), buf.data()), 0u);
  EXPECT_EQ(buf, plain);
  EXPECT_EQ(iv3, iv1);
  for (int32_t len : {0, -16}) {
    EXPECT_EQ(engine.CbcCrypt(0, len, iv3.data(), buf.data(), buf.data()), 0u);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(iv3, iv1);
  }
}

// The stream's state is the IV register plus the offset within the current block, and both belong
// to the caller. Passing them on unchanged lets the text be cut anywhere, not just at block
// boundaries.
TEST(CAesEngine, CfbContinuesTheCallersStream) {
  const auto key = counting(16);
  const auto plain = randomBytes(37, 3);
  const auto ivStart = randomBytes(16, 4);
  CAesEngine engine;
  ASSERT_EQ(engine.SetKey(key.data(), 16), 0u);
  std::vector<uint8_t> whole(37), pieces(37), iv1(ivStart), iv2(ivStart);
  uint32_t n1 = 0, n2 = 0;
  ASSERT_EQ(engine.CfbCrypt(0, 37, &n1, iv1.data(), plain.data(), whole.data()), 0u);
  // 37 bytes are two whole blocks and 5 bytes more, so the next call would go on at byte 5 of the
  // register.
  EXPECT_EQ(n1, 5u);
  size_t off = 0;
  // The first piece leaves the offset at 5. The next two therefore start inside a block and cross
  // into the following one: 5 + 16 = 21, which is 5 again after the wrap.
  for (int len : {5, 16, 16}) {
    ASSERT_EQ(engine.CfbCrypt(0, len, &n2, iv2.data(), &plain[off], &pieces[off]), 0u);
    off += size_t(len);
  }
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(iv1, iv2);
  EXPECT_EQ(whole, evp(EVP_aes_128_cfb128(), true, key, ivStart.data(), plain));

  std::vector<uint8_t> buf(whole), iv3(ivStart);
  uint32_t n3 = 0;
  // Decrypting is cut at a different place, 20 + 17, which leaves offsets of 4 and then 5. The
  // register takes cipher bytes in both directions, so it ends equal to the encryptor's although
  // the cuts differ.
  ASSERT_EQ(engine.CfbCrypt(1, 20, &n3, iv3.data(), buf.data(), buf.data()), 0u);
  ASSERT_EQ(engine.CfbCrypt(1, 17, &n3, iv3.data(), buf.data() + 20, buf.data() + 20), 0u);
  EXPECT_EQ(buf, plain);
  EXPECT_EQ(iv3, iv1);
}

// XtsSector gets its key pair with each call, so SetKey is not needed here. Flag 0 goes with a
// pair of 16-byte keys and flag 1 with a pair of 32-byte keys. Both directions are run into a
// separate buffer and in place.
TEST(CAesEngine, XtsIeee1619Vectors) {
  struct Case {
    std::string key, cipher;
    uint32_t unit;
    uint8_t flag;
  } cases[] = {{kXts4Key, kXts4Cipher, 0, 0}, {kXts10Key, kXts10Cipher, 0xFF, 1}};
  const auto plain = counting(512);
  for (const auto& c : cases) {
    const auto pair = unhex(c.key);
    const auto expected = unhex(c.cipher);
    // Catches a damaged hex literal here, where the cause is plain, instead of as a cipher
    // mismatch below.
    ASSERT_EQ(expected.size(), 512u);
    CAesEngine engine;
    std::vector<uint8_t> out(512), inPlace(plain);
    engine.XtsSector(0, c.unit, plain.data(), out.data(), pair.data(), c.flag);
    EXPECT_EQ(out, expected) << c.unit;
    engine.XtsSector(0, c.unit, inPlace.data(), inPlace.data(), pair.data(), c.flag);
    EXPECT_EQ(inPlace, expected) << c.unit;
    std::vector<uint8_t> back(512);
    engine.XtsSector(1, c.unit, out.data(), back.data(), pair.data(), c.flag);
    EXPECT_EQ(back, plain);
    engine.XtsSector(1, c.unit, inPlace.data(), inPlace.data(), pair.data(), c.flag);
    EXPECT_EQ(inPlace, plain);
  }
}

TEST(CAesEngine, XtsTweakDoublingFolds87) {
  // Block j's tweak is E(T)·α^j. With a data key whose block cipher we can run through ECB, the
  // tweak of each block is recovered and checked against a doubling done here.
  const auto pair = randomBytes(32, 5);
  // The first half of the pair encrypts the data and the second half the tweak. Swapping them
  // would still round-trip, but would no longer match other XTS implementations.
  const std::vector<uint8_t> dataKey(pair.begin(), pair.begin() + 16), tweakKey(pair.begin() + 16, pair.end());
  const auto plain = randomBytes(512, 6);
  for (uint32_t unit : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    CAesEngine engine;
    std::vector<uint8_t> out(512);
    engine.XtsSector(0, unit, plain.data(), out.data(), pair.data(), 0);
    CAesEngine tk, dk;
    ASSERT_EQ(tk.SetKey(tweakKey.data(), 16), 0u);
    ASSERT_EQ(dk.SetKey(dataKey.data(), 16), 0u);
    // The unit number goes in low byte first and the other 12 bytes stay zero: 12345678h becomes
    // 78 56 34 12 00 ... 00.
    uint8_t t[16] = {uint8_t(unit), uint8_t(unit >> 8), uint8_t(unit >> 16), uint8_t(unit >> 24)};
    ASSERT_EQ(tk.EcbCrypt(0, t, t), 0u);
    bool sawCarry = false;
    for (int j = 0; j < 32; ++j) {
      uint8_t pp[16], cc[16];
      // XTS adds the tweak both before and after the block cipher, so the expected block is E(P
      // xor t) xor t.
      for (int i = 0; i < 16; ++i) pp[i] = plain[16 * j + i] ^ t[i];
      ASSERT_EQ(dk.EcbCrypt(0, pp, cc), 0u);
      for (int i = 0; i < 16; ++i) ASSERT_EQ(out[16 * j + i], cc[i] ^ t[i]) << unit << " block " << j;
      // The top bit must be read before the shift below pushes it out.
      const bool carry = t[15] & 0x80;
      sawCarry |= carry;
      // Goes from byte 15 down so that t[i - 1] is still the old value when its top bit moves up.
      // With t[0] = 80h, t[1] gains bit 0 and t[0] becomes 0.
      for (int i = 15; i > 0; --i) t[i] = uint8_t(t[i] << 1 | t[i - 1] >> 7);
      t[0] = uint8_t(t[0] << 1);
      // The bit shifted out stands for x^128, which the XTS field replaces by x^7 + x^2 + x + 1,
      // that is 87h in byte 0.
      if (carry) t[0] ^= 0x87;
    }
    // Without one carry in the 32 doublings, the 87h step would go untested and the test would
    // still pass. The seeds are fixed, so the outcome is the same on each run.
    EXPECT_TRUE(sawCarry) << "a doubling with the top bit of byte 15 set";
  }
}

// XTS works with its own pair and must not touch the key set by SetKey, otherwise a later ECB, CBC
// or CFB call would silently use the wrong key.
TEST(CAesEngine, XtsLeavesStoredKeyAndSchedule) {
  const auto key = counting(32);
  CAesEngine engine;
  ASSERT_EQ(engine.SetKey(key.data(), 32), 0u);
  uint8_t out[16];
  ASSERT_EQ(engine.EcbCrypt(0, unhex(kPlain).data(), out), 0u);
  // Taken by value: a reference into the engine would compare the schedule with itself and could
  // not fail.
  symmetric_key before = engine.schedule();
  const auto pair = unhex(kXts10Key);
  std::vector<uint8_t> data(512, 7);
  engine.XtsSector(0, 9, data.data(), data.data(), pair.data(), 1);
  EXPECT_EQ(std::memcmp(&before, &engine.schedule(), sizeof before), 0);
  EXPECT_EQ(engine.keyLength(), 32u);
  EXPECT_EQ(std::vector<uint8_t>(engine.key(), engine.key() + 32), key);
}

// Twelve rounds run each key length four times. The generator has a fixed seed and is drawn from
// in a fixed order, so a failing round can be repeated. Adding or moving a gen() call changes the
// data of everything after it.
TEST(CAesEngine, RandomisedAgainstOpenssl) {
  std::mt19937 gen(42);
  for (int round = 0; round < 12; ++round) {
    // round % 3 gives 16, 24 or 32 bytes, and the same figure `k` picks the matching cipher from
    // the three tables, which must keep that order.
    const int keyBytes = (round % 3) * 8 + 16;
    const auto key = randomBytes(size_t(keyBytes), uint32_t(100 + round));
    const auto iv = randomBytes(16, uint32_t(200 + round));
    const size_t blocks = 1 + gen() % 40;
    const auto plain = randomBytes(16 * blocks, uint32_t(300 + round));
    const EVP_CIPHER* ecb[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
    const EVP_CIPHER* cbc[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    const EVP_CIPHER* cfb[] = {EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128()};
    const int k = round % 3;
    CAesEngine engine;
    ASSERT_EQ(engine.SetKey(key.data(), keyBytes), 0u);
    std::vector<uint8_t> out(plain.size()), ivc(iv);
    for (size_t b = 0; b < blocks; ++b) ASSERT_EQ(engine.EcbCrypt(0, &plain[16 * b], &out[16 * b]), 0u);
    EXPECT_EQ(out, evp(ecb[k], true, key, nullptr, plain));
    ASSERT_EQ(engine.CbcCrypt(0, int32_t(plain.size()), ivc.data(), plain.data(), out.data()), 0u);
    EXPECT_EQ(out, evp(cbc[k], true, key, iv.data(), plain));
    // Cuts 0 to 15 bytes off the end, so CFB also meets partial last blocks. At least one block
    // was drawn, so one byte or more remains.
    const size_t odd = plain.size() - gen() % 16;
    std::vector<uint8_t> part(plain.begin(), plain.begin() + long(odd)), outc(odd);
    // The CBC run above has moved ivc on to its last cipher block. CFB has to start from the
    // original IV, as the OpenSSL run does.
    ivc = iv;
    uint32_t n = 0;
    ASSERT_EQ(engine.CfbCrypt(0, int32_t(odd), &n, ivc.data(), part.data(), outc.data()), 0u);
    EXPECT_EQ(outc, evp(cfb[k], true, key, iv.data(), part));

    // XTS is defined for pairs of 128-bit or 256-bit keys only, so the 24-byte rounds leave it
    // out.
    if (keyBytes != 24) {
      const auto pair = randomBytes(size_t(2 * keyBytes), uint32_t(400 + round));
      const auto unit = randomBytes(512, uint32_t(500 + round));
      const uint32_t number = uint32_t(gen());
      uint8_t tweak[16] = {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24)};
      std::vector<uint8_t> x(512);
      engine.XtsSector(0, number, unit.data(), x.data(), pair.data(), keyBytes == 32);
      EXPECT_EQ(x, evp(keyBytes == 32 ? EVP_aes_256_xts() : EVP_aes_128_xts(), true, pair, tweak, unit));
    }
  }
}
