#include "security/Hashing.h"

#include <cstring>

namespace {

uint32_t loadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void Sha256Init(Sha256Context* ctx) {
  hash_state hs;
  sha256_init(&hs);
  for (int i = 0; i < 8; ++i) ctx->state[i] = hs.sha256.state[i];
}

uint32_t Sha256Pad(Sha256Context* ctx, const uint8_t* data, uint32_t length) {
  if (length > kSha256MaxInput) return 0;
  const uint64_t bits = uint64_t(length) * 8;
  const uint64_t r = (bits + 1) % 512;
  const uint32_t blocks = static_cast<uint32_t>(((r < 448 ? 448 : 960) - r + bits + 65) / 512);
  const uint32_t bytes = blocks * 64;
  ctx->message.assign(kSha256MessageBytes / 4, 0);
  auto* area = reinterpret_cast<uint8_t*>(ctx->message.data());
  if (length) std::memcpy(area, data, length);
  area[length] = 0x80;
  // Only the low half of the 64-bit length field: inputs never need the upper one.
  const uint32_t bits32 = static_cast<uint32_t>(bits);
  for (int i = 0; i < 4; ++i) area[bytes - 1 - i] = static_cast<uint8_t>(bits32 >> (8 * i));
  for (uint32_t w = 0; w < bytes / 4; ++w) ctx->message[w] = loadBe32(area + 4 * w);
  return blocks;
}

bool Sha256Reserved(Sha256Context*, uint32_t, void*) {
  return false;
}

bool Sha256Buffer(Sha256Context* ctx, const uint8_t* data, uint32_t length, uint8_t* digest) {
  if (length > kSha256MaxInput) return true;
  Sha256Init(ctx);
  hash_state hs;
  sha256_init(&hs);
  if (length) sha256_process(&hs, data, length);
  uint8_t out[32];
  sha256_done(&hs, out);
  for (int i = 0; i < 8; ++i) ctx->state[i] = loadBe32(out + 4 * i);
  std::memcpy(digest, ctx->state, sizeof ctx->state);
  zeromem(&hs, sizeof hs);
  return false;
}

void Sha1Init(uint32_t state[5]) {
  hash_state hs;
  sha1_init(&hs);
  for (int i = 0; i < 5; ++i) state[i] = hs.sha1.state[i];
}

void Sha512Starts(Sha512Context* ctx, int32_t is384) {
  ctx->is384 = is384;
  if (is384)
    sha384_init(&ctx->hs);
  else
    sha512_init(&ctx->hs);
}

void Sha512Update(Sha512Context* ctx, const uint8_t* data, int32_t length) {
  if (length <= 0) return;
  sha512_process(&ctx->hs, data, static_cast<unsigned long>(length));
}

void Sha512Finish(Sha512Context* ctx, uint8_t* output) {
  if (ctx->is384)
    sha384_done(&ctx->hs, output);
  else
    sha512_done(&ctx->hs, output);
}

void Sha512Process(Sha512Context* ctx, const uint8_t block[128]) {
  // One whole block through the library's own process, on a state it has just set up that
  // carries the context's chaining words: a full block from an empty buffer is compressed at
  // once, and the context's counter and buffered bytes are never touched.
  hash_state scratch;
  sha512_init(&scratch);
  std::memcpy(scratch.sha512.state, ctx->hs.sha512.state, sizeof scratch.sha512.state);
  sha512_process(&scratch, block, 128);
  std::memcpy(ctx->hs.sha512.state, scratch.sha512.state, sizeof scratch.sha512.state);
  zeromem(&scratch, sizeof scratch);
}

void Sha512Digest(const uint8_t* data, int32_t length, uint8_t* output, int32_t is384) {
  Sha512Context ctx;
  Sha512Starts(&ctx, is384);
  Sha512Update(&ctx, data, length);
  Sha512Finish(&ctx, output);
  zeromem(&ctx, sizeof ctx);
}
