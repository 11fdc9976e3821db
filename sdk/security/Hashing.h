// The SDK library's hash routines: a one-shot SHA-256 over a bounded buffer (the digest of the
// secure-key information block), SHA-384/512 and a SHA-1 start, all producing the FIPS 180-4
// digests; the rounds are libtomcrypt's.
#pragma once

#include <tomcrypt.h>

#include <cstdint>
#include <vector>

// The largest input Sha256Buffer accepts, and the message area its padding needs.
constexpr uint32_t kSha256MaxInput = 0x55000;
constexpr uint32_t kSha256MessageBytes = 348224;  // 5,441 blocks of 64 bytes

struct Sha256Context {
  uint32_t state[8] = {};
  uint32_t work[8] = {};
  // The padded message as native 32-bit words; Sha256Pad sizes it per call.
  std::vector<uint32_t> message;
};

// NOTE the inverted result: false when the digest was written, true (digest untouched) when the
// length exceeds kSha256MaxInput. The digest is eight native 32-bit words; written big-endian
// they give the standard digest.
bool Sha256Buffer(Sha256Context* ctx, const uint8_t* data, uint32_t length, uint8_t* digest);
void Sha256Init(Sha256Context* ctx);
// Pads the message into ctx->message as native words; returns the number of 64-byte blocks, 0
// (area untouched) above kSha256MaxInput.
uint32_t Sha256Pad(Sha256Context* ctx, const uint8_t* data, uint32_t length);
// Kept for the library's interface; does nothing and answers false.
bool Sha256Reserved(Sha256Context* ctx, uint32_t value, void* pointer);

void Sha1Init(uint32_t state[5]);

struct Sha512Context {
  hash_state hs;
  int32_t is384 = 0;
};

void Sha512Starts(Sha512Context* ctx, int32_t is384);
void Sha512Update(Sha512Context* ctx, const uint8_t* data, int32_t length);
// Writes 48 (SHA-384) or 64 bytes.
void Sha512Finish(Sha512Context* ctx, uint8_t* output);
// One 128-byte block through the compression, the byte counter and buffered bytes untouched.
void Sha512Process(Sha512Context* ctx, const uint8_t block[128]);
// One-shot SHA-384 (flag set) or SHA-512; the context is wiped before returning.
void Sha512Digest(const uint8_t* data, int32_t length, uint8_t* output, int32_t is384);
