// Throughput of the SDK library's checksums, hashes and ciphers beside OpenSSL and zlib on the
// same data. Bytes per second is reported for each; compare the pairs by name.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <vector>

#include "security/AesEngine.h"
#include "security/Checksums.h"
#include "security/Hashing.h"
#include "security/KeyMaterial.h"
#include "security/SecureKeyInfo.h"

namespace {

// The generator is seeded with the same constant on each call, so equal sizes give equal bytes and
// a shorter result is a prefix of a longer one. That is how both sides of a pair work on the same
// input without sharing a buffer.
std::vector<uint8_t> data(size_t n) {
  std::mt19937 gen(1);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(gen());
  return v;
}

constexpr size_t kMiB = 1 << 20;

void Crc32ChunkedKiB(benchmark::State& s) {
  const auto d = data(1024);
  // The buffer is filled before the loop, so only the checksum is timed; DoNotOptimize keeps the
  // otherwise unused result from being dropped.
  for (auto _ : s) benchmark::DoNotOptimize(Crc32Chunked(d.data(), 1024));
  s.SetBytesProcessed(int64_t(s.iterations()) * 1024);
}
BENCHMARK(Crc32ChunkedKiB);

void ZlibCrc32KiB(benchmark::State& s) {
  const auto d = data(1024);
  for (auto _ : s) benchmark::DoNotOptimize(crc32(0, d.data(), 1024));
  s.SetBytesProcessed(int64_t(s.iterations()) * 1024);
}
BENCHMARK(ZlibCrc32KiB);

void Crc32ParallelMiB(benchmark::State& s) {
  const auto d = data(kMiB);
  const auto* w = reinterpret_cast<const uint32_t*>(d.data());
  // The length is given in 32-bit words: 1048576 / 4 = 262144, the same 1 MiB that ZlibCrc32MiB
  // reads.
  for (auto _ : s) benchmark::DoNotOptimize(Crc32Parallel(w, kMiB / 4, 0));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
BENCHMARK(Crc32ParallelMiB);

void ZlibCrc32MiB(benchmark::State& s) {
  const auto d = data(kMiB);
  for (auto _ : s) benchmark::DoNotOptimize(crc32(0, d.data(), uInt(kMiB)));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
BENCHMARK(ZlibCrc32MiB);

void Sha256BufferAt(benchmark::State& s) {
  const auto n = size_t(s.range(0));
  const auto d = data(n);
  Sha256Context ctx;
  uint8_t out[32];
  for (auto _ : s) benchmark::DoNotOptimize(Sha256Buffer(&ctx, d.data(), uint32_t(n), out));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
// 0x55000 is 348160 bytes. EvpDigestAt's sha256 case must keep the same two sizes, or the pair no
// longer compares.
BENCHMARK(Sha256BufferAt)->Arg(1552)->Arg(0x55000);

// One body serves both digests: 64 bytes of output hold a SHA-512 result, and SHA-256 fills the
// first 32. The one-shot call sets up and finishes a digest each time, so at 1552 bytes that fixed
// cost weighs far more than at the larger size.
void EvpDigestAt(benchmark::State& s, const EVP_MD* md) {
  const auto n = size_t(s.range(0));
  const auto d = data(n);
  uint8_t out[64];
  unsigned len = 0;
  for (auto _ : s) benchmark::DoNotOptimize(EVP_Digest(d.data(), n, out, &len, md, nullptr));
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
BENCHMARK_CAPTURE(EvpDigestAt, sha256, EVP_sha256())->Arg(1552)->Arg(0x55000);
BENCHMARK_CAPTURE(EvpDigestAt, sha512, EVP_sha512())->Arg(int64_t(kMiB));

void Sha512DigestMiB(benchmark::State& s) {
  const auto d = data(kMiB);
  uint8_t out[64];
  for (auto _ : s) Sha512Digest(d.data(), int32_t(kMiB), out, 0);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
BENCHMARK(Sha512DigestMiB);

void XtsSectorUnit(benchmark::State& s) {
  const uint8_t flag = uint8_t(s.range(0));
  const auto pair = data(64);
  auto unit = data(512);
  CAesEngine engine;
  uint32_t n = 0;
  // The unit is encrypted in place, so each pass takes the previous pass's output as input, while
  // the growing number gives each call a different unit.
  for (auto _ : s) engine.XtsSector(0, n++, unit.data(), unit.data(), pair.data(), flag);
  s.SetBytesProcessed(int64_t(s.iterations()) * 512);
}
BENCHMARK(XtsSectorUnit)->Arg(0)->Arg(1);

void EvpXtsUnit(benchmark::State& s) {
  const bool wide = s.range(0) != 0;
  // 64 bytes cover both widths: AES-256-XTS takes two 32-byte keys, AES-128-XTS two 16-byte keys
  // from the front. The halves must differ, as OpenSSL can refuse an XTS key whose halves are
  // equal.
  const auto pair = data(64);
  auto unit = data(512);
  uint8_t tweak[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  for (auto _ : s) {
    // A new tweak per unit needs a new init, as the engine starts a new unit per call.
    EVP_EncryptInit_ex(ctx, wide ? EVP_aes_256_xts() : EVP_aes_128_xts(), nullptr, pair.data(), tweak);
    EVP_EncryptUpdate(ctx, unit.data(), &len, unit.data(), 512);
    // The byte wraps after 256 units, which does no harm here: the tweak only has to change from
    // one unit to the next.
    ++tweak[0];
  }
  EVP_CIPHER_CTX_free(ctx);
  s.SetBytesProcessed(int64_t(s.iterations()) * 512);
}
BENCHMARK(EvpXtsUnit)->Arg(0)->Arg(1);

void EngineCbcMiB(benchmark::State& s) {
  const auto key = data(32);
  auto buf = data(kMiB);
  uint8_t iv[16] = {};
  CAesEngine engine;
  // The key is set once, outside the loop, so its expansion is not part of the throughput.
  engine.SetKey(key.data(), 32);
  for (auto _ : s) engine.CbcCrypt(0, int32_t(kMiB), iv, buf.data(), buf.data());
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
BENCHMARK(EngineCbcMiB);

void EngineCfbMiB(benchmark::State& s) {
  const auto key = data(32);
  auto buf = data(kMiB);
  uint8_t iv[16] = {};
  uint32_t off = 0;
  CAesEngine engine;
  engine.SetKey(key.data(), 32);
  for (auto _ : s) engine.CfbCrypt(0, int32_t(kMiB), &off, iv, buf.data(), buf.data());
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
BENCHMARK(EngineCfbMiB);

void EvpStreamMiB(benchmark::State& s, const EVP_CIPHER* cipher) {
  const auto key = data(32);
  auto buf = data(kMiB);
  uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // A single init serves the whole loop: the chaining state runs on from one MiB to the next, and
  // key setup stays untimed.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  // 1 MiB is 65536 whole 16-byte blocks, so each update writes as many bytes as it reads and stays
  // inside the buffer. A size that is no multiple of 16 would leave a partial block waiting in
  // CBC.
  for (auto _ : s) EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(kMiB));
  EVP_CIPHER_CTX_free(ctx);
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kMiB));
}
BENCHMARK_CAPTURE(EvpStreamMiB, cbc, EVP_aes_256_cbc());
BENCHMARK_CAPTURE(EvpStreamMiB, cfb128, EVP_aes_256_cfb128());

void NewEngineFirstKey(benchmark::State& s) {
  const auto key = data(32);
  uint8_t block[16] = {};
  // The engine is built inside the loop on purpose: construction, key setup, one block and
  // destruction are the measured cost. No byte count is set, so the result is time per iteration.
  for (auto _ : s) {
    CAesEngine engine;
    engine.SetKey(key.data(), 32);
    engine.EcbCrypt(0, block, block);
  }
}
BENCHMARK(NewEngineFirstKey);

void EvpFirstKey(benchmark::State& s) {
  const auto key = data(32);
  uint8_t block[16] = {};
  int len = 0;
  // Allocating and freeing the context belong to the timing, to match the engine's construction
  // and destruction in NewEngineFirstKey.
  for (auto _ : s) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
    EVP_EncryptUpdate(ctx, block, &len, block, 16);
    EVP_CIPHER_CTX_free(ctx);
  }
}
BENCHMARK(EvpFirstKey);

}  // namespace

namespace {

// One key step of the signed vendor commands (its 4096-bit modular exponentiation dominates)
// beside OpenSSL's modular exponentiation of the same numbers.
struct VucNumbers {
  // Both vectors need their 512 bytes (4096 bits) before the constructor body runs, because Fetch
  // is handed bare pointers into them.
  std::vector<uint8_t> modulus = std::vector<uint8_t>(512), exponent = std::vector<uint8_t>(512), buffer;
  VucNumbers() {
    keymaterial::Components c;
    c.modulus = modulus.data();
    c.exponent = exponent.data();
    keymaterial::Fetch(keymaterial::kController9452, keymaterial::kSecureUpdateKeyIndex, c);
    buffer = data(1024);
    // The number is read little-endian, so byte 511 is its most significant one; clearing it keeps
    // the value under 2^4088, below any modulus that uses its full 4096 bits.
    buffer[511] = 0;  // C below the modulus
  }
};

// Both on the same numbers in each iteration: milliseconds of each and their ratio as counters.
void VucStepOverOpenSsl(benchmark::State& s) {
  const VucNumbers n;
  BN_CTX* ctx = BN_CTX_new();
  // The byte orders differ: this number is little-endian, while the exponent and modulus are
  // big-endian. Mixing them up would still run, but on different numbers.
  BIGNUM* c = BN_lebin2bn(n.buffer.data(), 512, nullptr);
  BIGNUM* d = BN_bin2bn(n.exponent.data(), 512, nullptr);
  BIGNUM* m = BN_bin2bn(n.modulus.data(), 512, nullptr);
  BIGNUM* r = BN_new();
  SecureKeyInfo info;
  uint8_t key[32];
  double stepSeconds = 0, sslSeconds = 0;
  for (auto _ : s) {
    // The step gets a writable pointer, so each iteration works on a new copy. It is made before
    // the first clock reading and so stays out of both sums.
    std::vector<uint8_t> b = n.buffer;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(info.DeriveVucKey(b.data(), key, keymaterial::kController9452,
                                               keymaterial::kSecureUpdateKeyIndex, 512, 1024, 3, nullptr));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(BN_mod_exp(r, c, d, m, ctx));
    const auto t2 = std::chrono::steady_clock::now();
    stepSeconds += std::chrono::duration<double>(t1 - t0).count();
    sslSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double iterations = double(s.iterations());
  // The sums are divided here, so the counters are already per iteration: 0.5 s over 100
  // iterations shows as 5 ms. A ratio above 1 means the SDK step took longer than OpenSSL.
  s.counters["step_ms"] = 1000 * stepSeconds / iterations;
  s.counters["openssl_ms"] = 1000 * sslSeconds / iterations;
  s.counters["ratio"] = sslSeconds > 0 ? stepSeconds / sslSeconds : 0;
  BN_free(c), BN_free(d), BN_free(m), BN_free(r);
  BN_CTX_free(ctx);
}
// The time the library itself prints covers the copy and both computations together; only the
// counters tell the two sides apart.
BENCHMARK(VucStepOverOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
