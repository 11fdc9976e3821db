// The checksum routines against the CRC catalogue's check values and against each other.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "security/Checksums.h"

#include "CryptoTestSupport.h"

namespace {

using namespace cryptotest;

const uint8_t* bytes(const char* s) {
  return reinterpret_cast<const uint8_t*>(s);
}

// Byte i lands in bits 8 * (i % 4) of word i / 4, whatever the host's byte order. The bytes 01 02
// 03 04 05 give 04030201h and 00000005h: a partial last word is filled up with zeros.
std::vector<uint32_t> littleEndianWords(const std::vector<uint8_t>& data) {
  std::vector<uint32_t> words((data.size() + 3) / 4, 0);
  for (size_t i = 0; i < data.size(); ++i) words[i / 4] |= uint32_t(data[i]) << (8 * (i % 4));
  return words;
}

// The array also holds the closing zero, so the calls pass a length of 9 and never sizeof.
const char kCheck[] = "123456789";

}  // namespace

// Some inputs are fed in two pieces to show that the register carries over between Update calls.
// Final both returns the finished CRC and stores it in the register.
TEST(Checksums, CatalogueCheckValues) {
  EXPECT_EQ(CrcCcitt16(bytes(kCheck), 9), 0x31C3u);

  Crc16Usb usb;
  uint16_t reg = 0;
  EXPECT_EQ(usb.Init(&reg), 0xFFFFu);
  EXPECT_EQ(reg, 0xFFFF);
  EXPECT_EQ(usb.Update(&reg, bytes(kCheck), 4), 4u);
  EXPECT_EQ(usb.Update(&reg, bytes(kCheck) + 4, 5), 5u);
  EXPECT_EQ(usb.Final(&reg), 0xB4C8u);
  EXPECT_EQ(reg, 0xB4C8);

  Crc16Genibus genibus;
  reg = 0;
  EXPECT_EQ(genibus.Init(&reg), 0xFFFFu);
  genibus.Update(&reg, bytes(kCheck), 9);
  EXPECT_EQ(genibus.Final(&reg), 0xD64Eu);

  uint32_t crc = 0;
  EXPECT_EQ(CCrc32Static::Init(&crc), &crc);
  EXPECT_EQ(crc, 0xFFFFFFFFu);
  EXPECT_EQ(CCrc32Static::Update(&crc, bytes(kCheck), 2), 2u);
  EXPECT_EQ(CCrc32Static::Update(&crc, bytes(kCheck) + 2, 7), 7u);
  EXPECT_EQ(crc, 0x340BC6D9u);
  // CCrc32Static has no closing inversion, so the register must be complemented to get the usual
  // CRC-32 figure.
  EXPECT_EQ(~crc, 0xCBF43926u);
}

// With length 0 a null pointer is accepted and a running register keeps its value.
TEST(Checksums, EmptyInputsLeaveRegisters) {
  EXPECT_EQ(CrcCcitt16(nullptr, 0), 0u);
  uint32_t crc = 0x12345678;
  EXPECT_EQ(CCrc32Static::Update(&crc, nullptr, 0), 0u);
  EXPECT_EQ(crc, 0x12345678u);
  EXPECT_EQ(Crc32Chunked(nullptr, 0), 0u);
  EXPECT_EQ(Crc32Buffer(nullptr, 0), 0u);
}

// The two routines give different values for the same text, so they can't stand in for each other.
// Both start from 0 and don't invert at the end, which is why 2048 zero bytes give 0, the same as
// no data.
TEST(Checksums, WordFamilyKnownValues) {
  EXPECT_EQ(Crc32Chunked(bytes("abcdefgh"), 8), 0x9CAFB3D3u);
  EXPECT_EQ(Crc32Buffer(bytes("abcdefgh"), 8), 0x71C03EC5u);
  const std::vector<uint8_t> zeros(2048, 0);
  EXPECT_EQ(Crc32Chunked(zeros.data(), 2048), 0u);
  EXPECT_EQ(Crc32Buffer(zeros.data(), 2048), 0u);
}

TEST(Checksums, ChunkedEqualsWordEngineWithRegisterCarried) {
  const auto data = randomBytes(1024, 7);
  const auto words = littleEndianWords(data);
  const uint32_t first = CrcWordEngine(words.data(), 512, 0, 0x04C11DB7, 4, 0);
  // The length counts bytes but the pointer steps in words: 512 bytes are 128 words.
  const uint32_t both = CrcWordEngine(words.data() + 128, 512, first, 0x04C11DB7, 4, 0);
  EXPECT_EQ(Crc32Chunked(data.data(), 1024), both);
  EXPECT_NE(both, 0u);
  for (uint32_t seed = 1; seed < 20; ++seed) {
    // Lengths are multiples of 4 between 4 and 1600, for example 4 * (1 + 37) = 152 for seed 1.
    // PartialLastWordIsZeroFilled covers the others.
    const size_t n = 4 * (1 + seed * 37 % 400);
    const auto buf = randomBytes(n, seed);
    const auto w = littleEndianWords(buf);
    EXPECT_EQ(Crc32Chunked(buf.data(), uint32_t(n)), CrcWordEngine(w.data(), uint32_t(n), 0, 0x04C11DB7, 4, 0)) << n;
  }
}

// A tail shorter than 512 bytes is ignored without an error: of 1000 bytes the first 512 count,
// and 511 bytes give 0 like empty input.
TEST(Checksums, SectorsCoverWholeSectorsOnly) {
  const auto data = randomBytes(1000, 3);
  EXPECT_EQ(Crc32Sectors(data.data(), 1000), Crc32Chunked(data.data(), 512));
  EXPECT_EQ(Crc32Sectors(data.data(), 511), 0u);
  const auto more = randomBytes(1536, 4);
  EXPECT_EQ(Crc32Sectors(more.data(), 1536), Crc32Chunked(more.data(), 1536));
}

TEST(Checksums, WordEngineWidths) {
  // Width 2 reflected, 1021h: each word's low 16 bits fed from the top equal CRC-16/XMODEM over
  // the word's two bytes high first; the high halves of the words play no part.
  const char* text = "12345678";
  std::vector<uint32_t> words;
  // "12" becomes ABCD3132h. The upper half is filled with a pattern so that an engine reading it
  // would give another result.
  for (int i = 0; i < 8; i += 2) words.push_back(0xABCD0000u | uint32_t(text[i]) << 8 | uint8_t(text[i + 1]));
  const uint32_t r = CrcWordEngine(words.data(), 8, 0, 0x1021, 2, 1);
  EXPECT_EQ(r, CrcCcitt16(bytes(text), 8));
  EXPECT_LE(r, 0xFFFFu);
  for (auto& w : words) w &= 0xFFFF;
  EXPECT_EQ(CrcWordEngine(words.data(), 8, 0, 0x1021, 2, 1), r);

  // Width 1, one byte per word: the catalogue value of CRC-16 does not fit, but the XMODEM
  // register over single bytes does with a 16-bit width; so check width 1 against a CRC-8
  // (polynomial 07h, CRC-8/SMBUS check value F4h).
  std::vector<uint32_t> digits;
  // The upper 24 bits are set for the same reason: only the low byte may count at width 1.
  for (int i = 0; i < 9; ++i) digits.push_back(0xFFFFFF00u | uint8_t(kCheck[i]));
  EXPECT_EQ(CrcWordEngine(digits.data(), 9, 0, 0x07, 1, 1), 0xF4u);

  // A width outside 1..4 is refused without reading the words.
  EXPECT_EQ(CrcWordEngine(nullptr, 8, 0x55, 0x1021, 0, 1), 0x55u);
  EXPECT_EQ(CrcWordEngine(nullptr, 8, 0x55, 0x1021, 5, 1), 0x55u);
}

TEST(Checksums, ParallelEqualsReflectedWordEngine) {
  for (uint32_t seed = 1; seed < 20; ++seed) {
    const auto buf = randomBytes(4 * (seed * 13 % 200 + 1), seed + 100);
    const auto w = littleEndianWords(buf);
    const uint32_t init = seed * 0x9E3779B9u;
    // Crc32Parallel takes a number of words where the word engine takes bytes. The start values
    // differ from 0 to show that both treat the initial register alike.
    EXPECT_EQ(Crc32Parallel(w.data(), uint32_t(w.size()), init),
              CrcWordEngine(w.data(), uint32_t(buf.size()), init, 0x04C11DB7, 4, 1));
    EXPECT_EQ(Crc32Buffer(buf.data(), uint32_t(buf.size())), Crc32Parallel(w.data(), uint32_t(w.size()), 0));
  }
}

TEST(Checksums, PartialLastWordIsZeroFilled) {
  struct Case {
    uint32_t length;
  } cases[] = {{5}, {7}, {1}, {513}};
  for (const auto& c : cases) {
    const auto data = randomBytes(c.length, c.length);
    std::vector<uint8_t> padded(data);
    // Rounds up to the next multiple of 4: 5 becomes 8 and 513 becomes 516.
    padded.resize((c.length + 3) / 4 * 4, 0);
    const auto words = littleEndianWords(data);
    EXPECT_EQ(Crc32Chunked(data.data(), c.length), Crc32Chunked(padded.data(), uint32_t(padded.size()))) << c.length;
    EXPECT_EQ(Crc32Chunked(data.data(), c.length), CrcWordEngine(words.data(), c.length, 0, 0x04C11DB7, 4, 0))
        << c.length;
    EXPECT_EQ(Crc32Buffer(data.data(), c.length), Crc32Buffer(padded.data(), uint32_t(padded.size()))) << c.length;
    // Rules out a routine that skips the partial word, since lengths 1 and 513 both end in one.
    EXPECT_NE(Crc32Chunked(data.data(), c.length), 0u) << c.length;
  }
}
