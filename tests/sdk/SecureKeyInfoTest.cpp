// The signed vendor-command step: the secure-key information block against OpenSSL's SHA-256,
// the key step on drive buffers built here with the public half and OpenSSL's big numbers, its
// failures, the stored material as key pairs, and the file and time helpers.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <tommath.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CryptoTestSupport.h"
#include "VucTestSupport.h"
#include "TestMachine.h"
#include "security/Checksums.h"
#include "security/KeyMaterial.h"
#include "security/SecureKeyInfo.h"

using namespace vuctest;

// ---------------------------------------------------------------- information block

TEST(BuildSecureKeyInfo, HeaderFieldsPerKeyIndex) {
  struct Case {
    // The index is stored as two bytes, high first, and as three hex digits: 1315 is 523h, so 05h,
    // 23h and "523"; 35 is 23h, padded to "023".
    uint32_t index;
    uint8_t hi, lo;
    const char* digits;
  } cases[] = {{1315, 0x05, 0x23, "523"}, {35, 0x00, 0x23, "023"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Bytes block(2560, 0);
    EXPECT_EQ(capture([&] { BuildSecureKeyInfo(block.data(), c.index, L, 2560, 1, k9452); }), "BuildSecureKeyInfo\n");
    EXPECT_EQ(std::string(block.begin(), block.begin() + 10), "OrVaNeNo.1");
    EXPECT_EQ(block[10], 0x00);
    EXPECT_EQ(block[11], 0x03);
    EXPECT_EQ(block[12], c.hi);
    EXPECT_EQ(block[13], c.lo);
    EXPECT_EQ(block[18], 0x20);
    EXPECT_EQ(cryptotest::hex(&block[96], 4), "00000610");
    EXPECT_EQ(block[100], 1);
    EXPECT_EQ(block[512], 'P');
    EXPECT_EQ(std::string(block.begin() + 513, block.begin() + 516), c.digits);
    const Bytes m = modulusOf(k9452, c.index);
    EXPECT_EQ(Bytes(block.begin() + 516, block.begin() + 516 + L), m);
    // Bytes 128 to 159 hold the 32-byte fold of the modulus, while the full modulus sits in the
    // signed section at 516.
    EXPECT_EQ(Bytes(block.begin() + 128, block.begin() + 160), fold(m));
    uint8_t digest[32];
    // The digest covers bytes 512 to 2063, 1552 in all, so the header with the fold, the flag and
    // the digest itself stays outside. A change to the header does not alter it.
    SHA256(&block[512], 2064 - 512, digest);
    EXPECT_EQ(cryptotest::hex(&block[256], 32), cryptotest::hex(digest, 32));
  }
}

TEST(BuildSecureKeyInfo, FlagByte) {
  for (uint32_t flag : {0u, 1u, 2u, 255u}) {
    Bytes block(2560, 0);
    // 5Ah marks byte 100 so that an unwritten flag shows: 0 and 1 are stored, 2 and 255 leave the
    // byte as it was.
    block[100] = 0x5A;
    BuildSecureKeyInfo(block.data(), 35, L, 2560, flag, k9452);
    EXPECT_EQ(block[100], flag <= 1 ? flag : 0x5A) << flag;
  }
}

TEST(BuildSecureKeyInfo, TwoBuildsDifferOnlyInTheRandomTail) {
  Bytes a(2560, 0), b(2560, 0);
  BuildSecureKeyInfo(a.data(), 1315, L, 2560, 0, k9452);
  BuildSecureKeyInfo(b.data(), 1315, L, 2560, 0, k9452);
  // The 496 bytes from 2064 on differ between builds. The digest stops short of them, so it comes
  // out the same in both blocks.
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 2064), Bytes(b.begin(), b.begin() + 2064));
  EXPECT_NE(Bytes(a.begin() + 2064, a.end()), Bytes(b.begin() + 2064, b.end()));
}

TEST(BuildSecureKeyInfo, UnknownPairBuildsFromZeros) {
  Bytes block(2560, 0);
  // Index 7 has no stored pair, yet the block is built all the same: label P007, zeros for the
  // modulus and its fold, and a digest that matches those zeros. A matching digest therefore does
  // not prove that a pair was found.
  BuildSecureKeyInfo(block.data(), 7, L, 2560, 0, k9452);
  EXPECT_EQ(Bytes(block.begin() + 128, block.begin() + 160), Bytes(32, 0));
  EXPECT_EQ(Bytes(block.begin() + 516, block.begin() + 2064), Bytes(2064 - 516, 0));
  EXPECT_EQ(std::string(block.begin() + 512, block.begin() + 516), "P007");
  uint8_t digest[32];
  SHA256(&block[512], 1552, digest);
  EXPECT_EQ(cryptotest::hex(&block[256], 32), cryptotest::hex(digest, 32));
}

TEST(BuildSecureKeyInfo, OtherSizesWriteNothing) {
  // The refused cases are a component length other than L, with 600 and 256, and a total of 2063,
  // one byte less than the signed section needs.
  for (auto [length, total] : {std::pair<uint32_t, uint32_t>{600, 4096}, {L, 2063}, {256, 2560}}) {
    Bytes block(4096, 0xEE);
    BuildSecureKeyInfo(block.data(), 35, length, total, 0, k9452);
    EXPECT_EQ(block, Bytes(4096, 0xEE)) << length << " " << total;
  }
  // The smallest block that holds the signed section has no random tail.
  Bytes exact(2064, 0xEE);
  BuildSecureKeyInfo(exact.data(), 35, L, 2064, 0, k9452);
  EXPECT_EQ(exact[512], 'P');
}

// ---------------------------------------------------------------- key step

TEST(DeriveVucKey, LevelThreeKeyAndReply) {
  // R's special form (bytes 0, 1 and 127 are 0, 2 and 0) leaves its first 128 bytes out of the
  // key; the same start with byte 127 set is no special form.
  const struct {
    const char* name;
    uint32_t seed;
    bool special;
    int byte127;  // written after R[0] = 0 and R[1] = 2; -1: R as drawn
  } cases[] = {
      {"plain", 12, false, -1},
      {"special", 11, true, -1},
      {"0, 2 with byte 127 set", 13, false, 0x5A},
      {"0, 2 with byte 127 = 1", 14, false, 0x01},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool special = k.special;
    Bytes r = randomR(k.seed, special);
    if (k.byte127 >= 0) {
      r[0] = 0;
      r[1] = 2;
      r[127] = static_cast<uint8_t>(k.byte127);
    }
    Bytes buffer = driveBuffer(k9452, 1315, r, 5);
    const Bytes original = buffer;
    uint8_t key[32] = {};
    SecureKeyInfo info;
    std::string out = capture(
        [&] { EXPECT_EQ(info.DeriveVucKey(buffer.data(), key, k9452, 1315, L, N, 3, Bytes(4096, 0).data()), 0); });
    EXPECT_EQ(out, "");

    Bytes want = fold(modulusOf(k9452, 1315));
    // The key starts from the folded modulus and takes in R in 32-byte pieces up to byte 255:
    // eight pieces in the plain case, four from byte 128 on in the special one. The bytes of R
    // after 255 do not enter.
    for (uint32_t off = special ? 128 : 0; off < 256; off += 32)
      for (int i = 0; i < 32; ++i) want[i] ^= r[off + i];
    EXPECT_EQ(Bytes(key, key + 32), want);

    // CBC part, R's bytes 256-507, the checksum of the plain reply.
    Bytes plain = cbcDecrypt(want, buffer.data());
    EXPECT_EQ(plain, Bytes(r.begin(), r.begin() + 256));
    EXPECT_EQ(Bytes(buffer.begin() + 256, buffer.begin() + 508), Bytes(r.begin() + 256, r.begin() + 508));
    Bytes reply(r.begin(), r.end());
    std::memset(&reply[508], 0, 4);
    // The checksum is taken over the plain reply with its own four bytes at zero, and stored low
    // byte first at 508. Taking it over the encrypted bytes would not match.
    EXPECT_EQ(le32(&buffer[508]), Crc32Chunked(reply.data(), 512));
    // The drive's half stays, its checksum included.
    EXPECT_EQ(Bytes(buffer.begin() + 512, buffer.end()), Bytes(original.begin() + 512, original.end()));
  }
}

TEST(DeriveVucKey, LevelFourNonceAndZeros) {
  const Bytes r = randomR(21, false);
  Bytes buffer = driveBuffer(k9452, 35, r, 6);
  const Bytes original = buffer;
  Bytes system(4096, 0);
  // Eight characters are placed at 400, but just the first six, W62ABC, enter the derivation
  // message below.
  std::memcpy(&system[400], "W62ABCDE", 8);
  uint8_t key[32] = {};
  SecureKeyInfo info;
  ASSERT_EQ(info.DeriveVucKey(buffer.data(), key, k9452, 35, L, N, 4, system.data()), 0);
  // At level 4 the reply is the 64-byte nonce, counting up from 0 to 63, and zeros to the end of
  // the first 512 bytes; nothing of R is sent back.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(buffer[i], i);
  EXPECT_EQ(Bytes(buffer.begin() + 64, buffer.begin() + 512), Bytes(448, 0));
  EXPECT_EQ(Bytes(buffer.begin() + 512, buffer.end()), Bytes(original.begin() + 512, original.end()));

  // The key: HMAC-SHA256 under 64 zero bytes of the derivation message, by OpenSSL.
  uint8_t first[8], second[8];
  keymaterial::Labels(first, second);
  Bytes message(128, 0);
  message[3] = 1;
  std::memcpy(&message[4], r.data(), 32);
  message[36] = 704 & 0xFF, message[37] = 704 >> 8;
  std::memcpy(&message[40], first, 8);
  std::memcpy(&message[48], "W62ABC", 6);
  std::memcpy(&message[56], second, 8);
  for (int i = 0; i < 64; ++i) message[64 + i] = uint8_t(i);
  uint8_t zero[64] = {}, want[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), zero, 64, message.data(), 128, want, &n);
  EXPECT_EQ(cryptotest::hex(key, 32), cryptotest::hex(want, 32));
}

TEST(DeriveVucKey, DecryptedValueMatchesOpenSslModularExponentiation) {
  // Any C below the modulus: R = C^D mod M by OpenSSL, then the step's reply carries R's bytes.
  Bytes d(L);
  keymaterial::Components c;
  c.exponent = d.data();
  ASSERT_TRUE(keymaterial::Fetch(k7904, 1, c));
  Bytes cipher = cryptotest::randomBytes(L, 31);
  // The numbers are low byte first here, so the last byte is the highest. Clearing it keeps C
  // below the modulus, whose top bit is set.
  cipher[L - 1] = 0;
  const Bytes r = modExpLe(cipher, d, modulusOf(k7904, 1));
  Bytes plain(N, 0);
  std::memcpy(plain.data(), r.data(), L);
  // The checksum belongs to the buffer as it looks after decryption: R in front and zeros behind,
  // with the checksum's own four bytes at zero. The encrypted bytes replace R only afterwards.
  const uint32_t sum = Crc32Chunked(plain.data(), N);
  Bytes buffer = plain;
  std::memcpy(buffer.data(), cipher.data(), L);
  for (int i = 0; i < 4; ++i) buffer[N - 4 + i] = uint8_t(sum >> (8 * i));
  uint8_t key[32];
  ASSERT_EQ(SecureKeyInfo().DeriveVucKey(buffer.data(), key, k7904, 1, L, N, 2, nullptr), 0);
  EXPECT_EQ(Bytes(buffer.begin() + 256, buffer.begin() + 508), Bytes(r.begin() + 256, r.begin() + 508));
}

TEST(DeriveVucKey, UnknownKeysLeaveTheBuffersAlone) {
  // A controller without any entry gives -3, a known controller with an index it does not have
  // gives -2. Index 35 is known for one controller and not for the other.
  struct Case {
    uint32_t controller, index;
    int32_t result;
    const char* line;
  } cases[] = {{0x1234, 35, -3, "Unknown CTRL VUC Key\n"},
               {k9452, 0, -2, "Unknown VUC Key\n"},
               {k9452, 1, -2, "Unknown VUC Key\n"},
               {k7904, 35, -2, "Unknown VUC Key\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Bytes buffer = cryptotest::randomBytes(N, 3);
    const Bytes before = buffer;
    uint8_t key[32];
    std::memset(key, 0xAB, 32);
    EXPECT_EQ(capture([&] {
                EXPECT_EQ(SecureKeyInfo().DeriveVucKey(buffer.data(), key, c.controller, c.index, L, N, 3, nullptr),
                          c.result);
              }),
              c.line);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0xAB));
  }
}

TEST(DeriveVucKey, WrongChecksumKeepsRAndTheComputedChecksum) {
  const Bytes r = randomR(41, false);
  Bytes buffer = driveBuffer(k9452, 35, r, 7);
  buffer[N - 1] ^= 0x40;
  const Bytes sent = buffer;
  uint8_t key[32] = {};
  EXPECT_EQ(SecureKeyInfo().DeriveVucKey(buffer.data(), key, k9452, 35, L, N, 3, nullptr), -13);
  // The failed step has already decrypted in place, so the buffer no longer holds the request and
  // a second try needs a saved copy.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + L), r);
  EXPECT_EQ(Bytes(buffer.begin() + L, buffer.end() - 4), Bytes(sent.begin() + L, sent.end() - 4));
  // The last four bytes now hold the computed checksum, which is found again by setting them to
  // zero and summing the whole buffer.
  Bytes zeroed = buffer;
  std::memset(&zeroed[N - 4], 0, 4);
  EXPECT_EQ(le32(&buffer[N - 4]), Crc32Chunked(zeroed.data(), N));
  EXPECT_NE(le32(&buffer[N - 4]), le32(&sent[N - 4]));
}

TEST(DeriveVucKey, OtherSizesAreRefusedUntouched) {
  for (auto [length, total] : {std::pair<uint32_t, uint32_t>{600, 1200}, {L, 2048}, {256, 512}}) {
    Bytes buffer = cryptotest::randomBytes(2048, 9);
    const Bytes before = buffer;
    uint8_t key[32] = {};
    EXPECT_EQ(capture([&] {
                EXPECT_EQ(SecureKeyInfo().DeriveVucKey(buffer.data(), key, k9452, 35, length, total, 3, nullptr), -12);
              }),
              "");
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0));
  }
}

TEST(DeriveVucKeyConcurrent, TwoThreadsAtOnce) {
  struct Job {
    uint32_t index, level;
    Bytes r, buffer;
    uint8_t key[32] = {};
    int32_t result = 1;
  };
  Job jobs[2] = {{35, 4, randomR(51, false), {}}, {1315, 3, randomR(52, true), {}}};
  for (Job& j : jobs) j.buffer = driveBuffer(k9452, j.index, j.r, 8);
  // The copies run one after the other first. Results repeat exactly, the nonce of level 4
  // included, so the runs in threads can be compared with these byte for byte, and state shared
  // between calls could show as a difference.
  Job reference[2] = {jobs[0], jobs[1]};
  for (Job& j : reference)
    j.result =
        SecureKeyInfo().DeriveVucKey(j.buffer.data(), j.key, k9452, j.index, L, N, j.level, Bytes(4096, 0).data());
  std::vector<std::thread> threads;
  for (Job& j : jobs)
    threads.emplace_back([&j] {
      j.result =
          SecureKeyInfo().DeriveVucKey(j.buffer.data(), j.key, k9452, j.index, L, N, j.level, Bytes(4096, 0).data());
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(jobs[i].result, 0);
    EXPECT_EQ(jobs[i].buffer, reference[i].buffer);
    EXPECT_EQ(cryptotest::hex(jobs[i].key, 32), cryptotest::hex(reference[i].key, 32));
  }
}

// ---------------------------------------------------------------- derivation, encoding, material

TEST(DeriveHmacKey, ModesOneAndOthers) {
  SecureKeyInfo info;
  uint8_t input[32] = {}, key[32] = {}, nonce[64] = {}, out[8];
  std::memset(out, 0x77, sizeof out);
  // Mode 1 succeeds without writing to out, which the 77h fill shows; mode 2 is refused with
  // false.
  EXPECT_TRUE(info.DeriveHmacKey(input, key, 32, nonce, out, "ABC", 1));
  EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0x77));
  EXPECT_FALSE(info.DeriveHmacKey(input, key, 32, nonce, out, "ABC", 2));
}

TEST(EncodeComponent, RadixSixteenText) {
  Bytes value(512, 0);
  value[0] = 0x01, value[510] = 0xAB, value[511] = 0x0F;
  // 1024 digits and the ending zero need 1025 characters. The fill with x means that the ending
  // zero must come from EncodeComponent.
  std::vector<char> text(1025, 'x');
  SecureKeyInfo().EncodeComponent(value.data(), text.data(), 512);
  EXPECT_EQ(std::strlen(text.data()), 1024u);
  EXPECT_EQ(std::string(text.data(), 2), "01");
  EXPECT_EQ(std::string(text.data() + 1020, 4), "AB0F");
  mp_int n;
  ASSERT_EQ(mp_init(&n), MP_OKAY);
  ASSERT_EQ(mp_read_radix(&n, text.data(), 16), MP_OKAY);
  Bytes back(512, 0);
  size_t written = 0;
  ASSERT_EQ(mp_to_ubin(&n, back.data(), back.size(), &written), MP_OKAY);
  // The most significant byte comes first in value, and mp_to_ubin drops leading zero bytes, so
  // 512 are written because value[0] is 01h.
  EXPECT_EQ(written, 512u);
  EXPECT_EQ(back, value);
  mp_clear(&n);
}

TEST(SecureKeyMaterial, EveryEntryIsAKeyPair) {
  ASSERT_EQ(keymaterial::EntryCount(), 3u);
  SecureKeyInfo info;
  for (uint32_t i = 0; i < keymaterial::EntryCount(); ++i) {
    uint32_t controller = 0, index = 0;
    keymaterial::EntryAt(i, &controller, &index);
    SCOPED_TRACE(index);
    Bytes m(L), d(L);
    keymaterial::Components c;
    c.modulus = m.data();
    c.exponent = d.data();
    ASSERT_TRUE(keymaterial::Fetch(controller, index, c));
    std::vector<char> text(2 * L + 1);
    mp_int mm, dd, e, x, y, z;
    ASSERT_EQ(mp_init_multi(&mm, &dd, &e, &x, &y, &z, nullptr), MP_OKAY);
    info.EncodeComponent(m.data(), text.data(), L);
    ASSERT_EQ(mp_read_radix(&mm, text.data(), 16), MP_OKAY);
    info.EncodeComponent(d.data(), text.data(), L);
    ASSERT_EQ(mp_read_radix(&dd, text.data(), 16), MP_OKAY);
    EXPECT_EQ(mp_count_bits(&mm), 4096);
    mp_set_u32(&e, keymaterial::kPublicExponent);
    for (uint32_t seed : {1u, 2u}) {
      Bytes value = cryptotest::randomBytes(L, seed + 100 * i);
      // EncodeComponent reads the first byte as the highest, so clearing it keeps the value below
      // the 4096-bit modulus. A larger value would come back as its remainder and the comparison
      // would fail.
      value[0] = 0;
      info.EncodeComponent(value.data(), text.data(), L);
      ASSERT_EQ(mp_read_radix(&x, text.data(), 16), MP_OKAY);
      // Raising to the stored exponent and then to the public one must give the value back when
      // exponent and modulus belong together.
      ASSERT_EQ(mp_exptmod(&x, &dd, &mm, &y), MP_OKAY);
      ASSERT_EQ(mp_exptmod(&y, &e, &mm, &z), MP_OKAY);
      EXPECT_EQ(mp_cmp(&x, &z), MP_EQ);
    }
    mp_clear_multi(&mm, &dd, &e, &x, &y, &z, nullptr);
  }
  uint32_t controller = 0, index = 0;
  keymaterial::EntryAt(0, &controller, &index);
  EXPECT_EQ(controller, k9452);
  EXPECT_TRUE(keymaterial::KnownController(k7904));
  // The identifiers are not the decimal digits in their constants' names: plain 9452 is unknown.
  EXPECT_FALSE(keymaterial::KnownController(9452));
}

TEST(SecureKeyMaterial, NothingReachesStandardOutput) {
  const Bytes r = randomR(61, false);
  Bytes buffer = driveBuffer(k9452, 35, r, 9);
  Bytes block(2560, 0);
  uint8_t key[32];
  const std::string out = capture([&] {
    BuildSecureKeyInfo(block.data(), 35, L, 2560, 0, k9452);
    SecureKeyInfo().DeriveVucKey(buffer.data(), key, k9452, 35, L, N, 3, nullptr);
  });
  EXPECT_EQ(out, "BuildSecureKeyInfo\n");
}

// ---------------------------------------------------------------- helpers

TEST(SecureFileHelpers, PathExistsAndCopy) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  const std::string dir = m.dir().string();
  const std::string source = dir + "/source.bin", copy = dir + "/copy.bin";
  // Two full pieces of 4096 and 17 more make 8209 bytes, so a copy in power-of-two pieces has to
  // handle a short last one.
  const Bytes data = cryptotest::randomBytes(4096 * 2 + 17, 4);
  std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  EXPECT_EQ(PathExists(source.c_str()), 1);
  EXPECT_EQ(PathExists((dir + "/none.bin").c_str()), 0);
  EXPECT_EQ(CopyFileContents(source.c_str(), copy.c_str()), 0);
  std::ifstream in(copy, std::ios::binary);
  const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, data);

  testing::internal::CaptureStderr();
  EXPECT_EQ(CopyFileContents((dir + "/none.bin").c_str(), copy.c_str()), -1);
  EXPECT_EQ(CopyFileContents(source.c_str(), (dir + "/no/such/folder/x.bin").c_str()), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error opening source file"), std::string::npos);
  EXPECT_NE(err.find("Error opening destination file"), std::string::npos);
}

TEST(SecureTimeHelpers, UtcTimeOf) {
  std::tm tm{};
  // 951782400 is midnight at the start of the leap day, and 86399 is one second less than a day.
  // The year 2000 has that day because it divides by 400.
  ASSERT_TRUE(UtcTimeOf(951782400 + 86399, &tm));  // 2000-02-29 23:59:59 UTC
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 1 stand for 2000 and February.
  EXPECT_EQ(tm.tm_year, 100);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 23);
  EXPECT_EQ(tm.tm_sec, 59);
}
