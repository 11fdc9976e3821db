// The hash routines against the FIPS 180-4 examples and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "security/Hashing.h"

#include "CryptoTestSupport.h"

namespace {

using namespace cryptotest;

// The caller's way: the eight native words written big-endian.
std::string sha256Hex(const std::string& text) {
  Sha256Context ctx;
  uint32_t words[8] = {};
  // False means the input was accepted. The same call returns true when it refuses a message that
  // is too long.
  EXPECT_FALSE(Sha256Buffer(&ctx, reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()),
                            reinterpret_cast<uint8_t*>(words)));
  uint8_t out[32];
  // Shifting takes the bytes out by value, so the result doesn't depend on the host's byte order:
  // the word 0xba7816bf becomes ba 78 16 bf.
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = uint8_t(words[i] >> (24 - 8 * b));
  return hex(out, 32);
}

std::vector<uint8_t> openssl(const EVP_MD* md, const uint8_t* data, size_t n) {
  // The buffer starts at the largest digest size OpenSSL knows and is cut to the length reported,
  // so one helper serves SHA-256, SHA-384 and SHA-512.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data, n, out.data(), &len, md, nullptr), 1);
  out.resize(len);
  return out;
}

const std::string kOneBlock = "abc";
// These 56 bytes are just too many for one SHA-256 block: with the marker byte and the 8-byte
// length they need 65.
const std::string kTwoBlock256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for the 128-byte blocks of SHA-512: 112 bytes plus the marker and a 16-byte length
// make 129.
const std::string kTwoBlock512 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

}  // namespace

TEST(Hashing, Sha256FipsExamples) {
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kOneBlock, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kTwoBlock256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.text), c.digest) << c.text;
}

TEST(Hashing, Sha256LimitLeavesDigestUntouched) {
  // One byte more than the limit, so that the refused call below still points at a buffer as long
  // as it claims.
  const auto data = randomBytes(kSha256MaxInput + 1, 5);
  Sha256Context ctx;
  uint8_t digest[32];
  EXPECT_FALSE(Sha256Buffer(&ctx, data.data(), kSha256MaxInput, digest));
  const auto expected = openssl(EVP_sha256(), data.data(), kSha256MaxInput);
  uint8_t be[32];
  for (int i = 0; i < 8; ++i) {
    uint32_t w;
    // The digest comes back as native words in a byte array. Copying each word out avoids an
    // unaligned or aliased read before its bytes are put in big-endian order.
    std::memcpy(&w, digest + 4 * i, 4);
    for (int b = 0; b < 4; ++b) be[4 * i + b] = uint8_t(w >> (24 - 8 * b));
  }
  EXPECT_EQ(hex(be, 32), hex(expected.data(), 32));

  uint8_t untouched[32];
  // A known fill shows that a refused call writes no part of a digest.
  std::memset(untouched, 0xA5, sizeof untouched);
  EXPECT_TRUE(Sha256Buffer(&ctx, data.data(), kSha256MaxInput + 1, untouched));
  for (uint8_t b : untouched) EXPECT_EQ(b, 0xA5);
}

TEST(Hashing, Sha256PadBlocksAndLengthField) {
  struct Case {
    // The block count is the length plus 9 bytes (marker and length field), rounded up to 64. So
    // 55 gives 64 bytes and one block, 56 gives 65 and two, 119 gives 128 and still two, 120 gives
    // three.
    uint32_t length, blocks;
  } cases[] = {{0, 1}, {55, 1}, {56, 2}, {64, 2}, {119, 2}, {120, 3}, {kSha256MaxInput, 5441}};
  const auto data = randomBytes(kSha256MaxInput, 9);
  for (const auto& c : cases) {
    Sha256Context ctx;
    ASSERT_EQ(Sha256Pad(&ctx, data.data(), c.length), c.blocks) << c.length;
    ASSERT_GE(ctx.message.size() * 4, size_t(c.blocks) * 64);
    // Index of the last 32-bit word of the padded message, 15 for one block. It holds the low half
    // of the bit count; the word before it holds the high half, which stays zero for inputs this
    // short.
    const uint32_t last = c.blocks * 16 - 1;
    EXPECT_EQ(ctx.message[last], c.length * 8) << c.length;
    EXPECT_EQ(ctx.message[last - 1], 0u) << c.length;
    // The 80h marker right after the data, read back from the native words.
    const uint32_t word = ctx.message[c.length / 4];
    // For length 55 the marker is in word 13 at byte 3, so the shift is 0 and the lowest byte is
    // checked.
    EXPECT_EQ((word >> (24 - 8 * (c.length % 4))) & 0xFF, 0x80u) << c.length;
    // With fewer than four bytes the first word would also hold the marker.
    if (c.length >= 4) {
      const uint32_t first = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
      EXPECT_EQ(ctx.message[0], first);
    }
  }
  Sha256Context ctx;
  // Zero blocks is the answer for a message over the limit.
  EXPECT_EQ(Sha256Pad(&ctx, data.data(), kSha256MaxInput + 1), 0u);
  EXPECT_FALSE(Sha256Reserved(&ctx, 1, &ctx));
}

TEST(Hashing, Sha256InitAndSha1InitWords) {
  Sha256Context ctx;
  Sha256Init(&ctx);
  const uint32_t h256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.state[i], h256[i]) << i;
  uint32_t h1[5] = {};
  Sha1Init(h1);
  const uint32_t expected[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h1[i], expected[i]) << i;
}

TEST(Hashing, Sha512AndSha384FipsExamples) {
  struct Case {
    std::string text;
    int32_t is384;
    std::string digest;
  } cases[] = {
      {kOneBlock, 1,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {kTwoBlock512, 1,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {kOneBlock, 0,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {kTwoBlock512, 0,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    Sha512Digest(reinterpret_cast<const uint8_t*>(c.text.data()), int32_t(c.text.size()), out, c.is384);
    const size_t n = c.is384 ? 48 : 64;
    EXPECT_EQ(hex(out, n), c.digest) << c.text << " " << c.is384;
    if (c.is384) {
      for (size_t i = 48; i < 64; ++i) EXPECT_EQ(out[i], 0xEE) << "SHA-384 writes 48 bytes only";
    }
  }
}

TEST(Hashing, Sha512OneMebibyteAgainstOpenssl) {
  // An exact multiple of 128 bytes, so the padding takes a block of its own after 8192 full ones.
  const auto data = randomBytes(1 << 20, 11);
  uint8_t out[64];
  Sha512Digest(data.data(), int32_t(data.size()), out, 0);
  EXPECT_EQ(hex(out, 64), hex(openssl(EVP_sha512(), data.data(), data.size()).data(), 64));
  Sha512Digest(data.data(), int32_t(data.size()), out, 1);
  // Only 48 bytes are compared, because the rest of the buffer still holds the SHA-512 result from
  // above.
  EXPECT_EQ(hex(out, 48), hex(openssl(EVP_sha384(), data.data(), data.size()).data(), 48));
}

TEST(Hashing, Sha512UpdateInPiecesEqualsOneCall) {
  const auto data = randomBytes(3000, 13);
  uint8_t whole[64];
  Sha512Digest(data.data(), int32_t(data.size()), whole, 0);
  // The sizes lie around the 128-byte block: single bytes, one short of a block, exactly a block,
  // and a block with one byte left over.
  for (int32_t piece : {1, 127, 128, 129}) {
    Sha512Context ctx;
    Sha512Starts(&ctx, 0);
    for (size_t off = 0; off < data.size(); off += size_t(piece)) {
      const int32_t n = int32_t(std::min<size_t>(size_t(piece), data.size() - off));
      Sha512Update(&ctx, data.data() + off, n);
      // Zero and negative lengths must add nothing. If either moved the counter or the buffer, the
      // final digest would differ from the one-call result.
      Sha512Update(&ctx, data.data(), 0);
      Sha512Update(&ctx, data.data(), -5);
    }
    uint8_t out[64];
    Sha512Finish(&ctx, out);
    EXPECT_EQ(hex(out, 64), hex(whole, 64)) << piece;
  }
}

TEST(Hashing, Sha512ProcessIsTheCompressionOnly) {
  // Compressing the padded "abc" block by hand gives the digest in the state words, and the
  // counter and buffered bytes stay as they were.
  uint8_t block[128] = {'a', 'b', 'c', 0x80};
  // The message length in bits, 3 * 8, fits in the last byte of the big-endian length field.
  block[127] = 24;
  Sha512Context ctx;
  Sha512Starts(&ctx, 0);
  // Two bytes are too few to fill a block, so they stay buffered and give the checks below
  // something to find unchanged.
  Sha512Update(&ctx, reinterpret_cast<const uint8_t*>("xy"), 2);
  const auto length = ctx.hs.sha512.length;
  Sha512Context fresh;
  Sha512Starts(&fresh, 0);
  // The compression has to start from the initial state words for its result to be the digest of
  // "abc"; only the state is replaced, not the counter or the buffer.
  std::memcpy(ctx.hs.sha512.state, fresh.hs.sha512.state, sizeof fresh.hs.sha512.state);
  Sha512Process(&ctx, block);
  EXPECT_EQ(ctx.hs.sha512.length, length);
  EXPECT_EQ(ctx.hs.sha512.curlen, 2u);
  EXPECT_EQ(std::memcmp(ctx.hs.sha512.buf, "xy", 2), 0);
  // The first and last words of the SHA-512 digest of "abc" listed in the examples above, here as
  // native integers.
  EXPECT_EQ(ctx.hs.sha512.state[0], 0xddaf35a193617abaull);
  EXPECT_EQ(ctx.hs.sha512.state[7], 0x2a9ac94fa54ca49full);
}
