// Drive buffers of the signed vendor-command step as a drive builds them, with OpenSSL's big
// numbers over the public half of the stored material, shared by the key-step and handshake
// suites.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "security/Checksums.h"
#include "security/KeyMaterial.h"

namespace vuctest {

using Bytes = std::vector<uint8_t>;
inline constexpr uint32_t k9452 = 0x9452;
inline constexpr uint32_t k7904 = 0x7904;
inline constexpr uint32_t L = 512;
inline constexpr uint32_t N = 1024;

inline Bytes modulusOf(uint32_t controller, uint32_t index) {
  Bytes m(L);
  keymaterial::Components c;
  c.modulus = m.data();
  EXPECT_TRUE(keymaterial::Fetch(controller, index, c));
  return m;
}

inline Bytes fold(const Bytes& m) {
  Bytes out(m.begin(), m.begin() + 32);
  for (int k = 1; k < 8; ++k)
    for (int i = 0; i < 32; ++i) out[i] ^= m[32 * k + i];
  return out;
}

inline uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// base^exponent mod modulus over little-endian byte strings, through OpenSSL.
inline Bytes modExpLe(const Bytes& base, const Bytes& exponentBe, const Bytes& modulusBe) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* b = BN_lebin2bn(base.data(), static_cast<int>(base.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponentBe.data(), static_cast<int>(exponentBe.size()), nullptr);
  BIGNUM* m = BN_bin2bn(modulusBe.data(), static_cast<int>(modulusBe.size()), nullptr);
  BIGNUM* r = BN_new();
  EXPECT_EQ(BN_mod_exp(r, b, e, m, ctx), 1);
  Bytes out(L);
  BN_bn2lebinpad(r, out.data(), L);
  BN_free(b), BN_free(e), BN_free(m), BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

inline Bytes publicExponent() {
  return {0x01, 0x00, 0x01};
}

// A value below every modulus (top byte zero), least significant byte first.
inline Bytes randomR(uint32_t seed, bool special) {
  Bytes r = cryptotest::randomBytes(L, seed);
  r[L - 1] = 0;
  if (special)
    r[0] = 0, r[1] = 2, r[127] = 0;
  else if (r[0] == 0 && r[1] == 2 && r[127] == 0)
    r[1] = 3;
  return r;
}

// The drive's buffer as the drive builds it: C = R^E mod M, its payload and the word CRC.
inline Bytes driveBuffer(uint32_t controller, uint32_t index, const Bytes& r, uint32_t seed) {
  Bytes plain(N, 0);
  std::memcpy(plain.data(), r.data(), L);
  const Bytes payload = cryptotest::randomBytes(L - 4, seed + 1000);
  std::memcpy(plain.data() + L, payload.data(), L - 4);
  const uint32_t sum = Crc32Chunked(plain.data(), N);
  Bytes buffer = plain;
  const Bytes c = modExpLe(r, publicExponent(), modulusOf(controller, index));
  std::memcpy(buffer.data(), c.data(), L);
  for (int i = 0; i < 4; ++i) buffer[N - 4 + i] = uint8_t(sum >> (8 * i));
  return buffer;
}

inline Bytes cbcDecrypt(const Bytes& key, const uint8_t* data) {
  uint8_t iv[16];
  keymaterial::CbcIv(iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(256);
  int n = 0;
  EVP_DecryptUpdate(ctx, out.data(), &n, data, 256);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline std::string capture(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace vuctest
