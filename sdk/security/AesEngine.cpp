/*
 * Registers the library's AES once and wraps it in an engine that stores the raw key rather than a
 * ready schedule. SetKey must succeed before ECB, CBC or CFB will run; each of these then expands
 * the key anew and leaves the result in schedule_. XtsSector stands apart, taking its key pair
 * from the caller and touching no member.
 */
#include "security/AesEngine.h"

#include <cstring>
#include <mutex>

int AesCipherIndex() {
  // The library's cipher table is global and its registration is not thread-safe.
  static std::once_flag once;
  static int index = -1;
  // Runs once even when threads race here; the others wait until the index is set.
  std::call_once(once, [] { index = register_cipher(&aes_desc); });
  return index;
}

CAesEngine::CAesEngine() {
  // Gives schedule() defined content before the first operation has expanded a key.
  std::memset(&schedule_, 0, sizeof schedule_);
}

CAesEngine::~CAesEngine() {
  zeromem(key_, sizeof key_);
  zeromem(&schedule_, sizeof schedule_);
}

uint32_t CAesEngine::SetKey(const uint8_t* key, int32_t length) {
  // A refused call returns before any member changes, so an earlier key stays in use.
  if (length != 16 && length != 24 && length != 32) return kAesBadDirection;
  if (!key) return kAesMissingBuffer;
  // Clears what a longer key left behind: after a 32-byte key, a 16-byte one leaves bytes 16 to 31
  // zero. The schedule is not renewed until the next operation.
  std::memset(key_, 0, sizeof key_);
  keyLength_ = static_cast<uint32_t>(length);
  std::memcpy(key_, key, keyLength_);
  return 0;
}

bool CAesEngine::expandStoredKey() {
  // Passing 0 rounds lets the library pick the count that fits the key length.
  return aes_setup(key_, static_cast<int>(keyLength_), 0, &schedule_) == CRYPT_OK;
}

uint32_t CAesEngine::EcbCrypt(uint32_t direction, const uint8_t* input, uint8_t* output) {
  if (direction > kAesDecrypt) return kAesBadDirection;
  if (keyLength_ == 0) return kAesNoKey;
  if (!input || !output) return kAesMissingBuffer;
  if (!expandStoredKey()) return kAesNoKey;
  if (direction == kAesEncrypt)
    aes_ecb_encrypt(input, output, &schedule_);
  else
    aes_ecb_decrypt(input, output, &schedule_);
  return 0;
}

uint32_t CAesEngine::CbcCrypt(uint32_t direction, int32_t length, uint8_t* iv, const uint8_t* input, uint8_t* output) {
  if (direction > kAesDecrypt) return kAesBadDirection;
  if (keyLength_ == 0) return kAesNoKeyCbc;
  if (!input || !output || !iv) return kAesMissingBuffer;
  if (length <= 0) return 0;
  // A partial last block would be read and written past the caller's buffers.
  if (length % 16 != 0) return kAesPartialBlock;
  symmetric_CBC cbc;
  if (cbc_start(AesCipherIndex(), iv, key_, static_cast<int>(keyLength_), 0, &cbc) != CRYPT_OK) return kAesNoKeyCbc;
  const int rc = direction == kAesEncrypt ? cbc_encrypt(input, output, static_cast<unsigned long>(length), &cbc)
                                          : cbc_decrypt(input, output, static_cast<unsigned long>(length), &cbc);
  if (rc == CRYPT_OK) {
    // In and out parameter: the room in iv on entry, the bytes written on return.
    unsigned long ivLength = 16;
    cbc_getiv(iv, &ivLength, &cbc);
  }
  // Must come before the wipe below; it leaves schedule() matching the key just used, as ECB and
  // CFB do.
  schedule_ = cbc.key;
  cbc_done(&cbc);
  zeromem(&cbc, sizeof cbc);
  return 0;
}

uint32_t CAesEngine::CfbCrypt(uint32_t direction, int32_t length, uint32_t* ivOffset, uint8_t* iv, const uint8_t* input,
                              uint8_t* output) {
  if (direction > kAesDecrypt) return kAesBadDirection;
  if (keyLength_ == 0) return kAesNoKey;
  if (!input || !output || !ivOffset || !iv) return kAesMissingBuffer;
  if (!expandStoredKey()) return kAesNoKey;
  // The library's CFB keeps its own offset, so the caller's stream runs byte by byte here.
  uint32_t n = *ivOffset & 15;
  for (int32_t i = 0; i < length; ++i) {
    // New keystream is made only at a block start, with the forward cipher in both directions.
    // From offset 0, 20 bytes encrypt the IV at i = 0 and i = 16 and leave the offset at 4 for the
    // next call.
    if (n == 0) aes_ecb_encrypt(iv, iv, &schedule_);
    // Read before output is written, so both may be the same buffer, and decryption still has the
    // ciphertext byte to feed back into the IV.
    const uint8_t in = input[i];
    const uint8_t out = static_cast<uint8_t>(in ^ iv[n]);
    output[i] = out;
    iv[n] = direction == kAesEncrypt ? out : in;
    n = (n + 1) & 15;
  }
  *ivOffset = n;
  return 0;
}

void CAesEngine::XtsSector(uint32_t direction, uint32_t unit, const uint8_t* input, uint8_t* output,
                           const uint8_t* keyPair, uint8_t keySizeFlag) {
  if (!input || !output || !keyPair) return;
  const unsigned long half = keySizeFlag ? 32 : 16;
  symmetric_xts xts;
  if (xts_start(AesCipherIndex(), keyPair, keyPair + half, half, 0, &xts) != CRYPT_OK) return;
  uint8_t tweak[16] = {};
  // The unit number fills the low four bytes, least significant first, and the rest stay zero:
  // unit 0x0102 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) tweak[i] = static_cast<uint8_t>(unit >> (8 * i));
  if (direction == kAesEncrypt)
    xts_encrypt(input, kXtsUnitBytes, output, tweak, &xts);
  else
    xts_decrypt(input, kXtsUnitBytes, output, tweak, &xts);
  xts_done(&xts);
  zeromem(&xts, sizeof xts);
}
