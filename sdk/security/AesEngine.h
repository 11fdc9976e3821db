// The SDK library's block-cipher object: AES with 128-, 192- and 256-bit keys, ECB on one block,
// CBC and CFB-128 with the stored key, and XTS over one 512-byte data unit with a key pair given
// to the call. The rounds and schedules are libtomcrypt's. Every user builds its own engine.
#pragma once

#include <tomcrypt.h>

#include <cstdint>

// Direction values of the engine's operations.
constexpr uint32_t kAesEncrypt = 0;
constexpr uint32_t kAesDecrypt = 1;

// Result codes; 0 is success.
constexpr uint32_t kAesBadDirection = 1;   // also SetKey's bad key length
constexpr uint32_t kAesMissingBuffer = 2;  // also SetKey's missing key and a missing IV
constexpr uint32_t kAesPartialBlock = 3;   // CBC length not a multiple of 16
constexpr uint32_t kAesNoKey = 4;
constexpr uint32_t kAesNoKeyCbc = 5;

constexpr uint32_t kXtsUnitBytes = 512;

// The library's AES descriptor index, registered once for the whole process (thread-safe).
int AesCipherIndex();

class CAesEngine {
 public:
  CAesEngine();
  ~CAesEngine();
  CAesEngine(const CAesEngine&) = delete;
  CAesEngine& operator=(const CAesEngine&) = delete;

  uint32_t SetKey(const uint8_t* key, int32_t length);
  uint32_t EcbCrypt(uint32_t direction, const uint8_t* input, uint8_t* output);
  // Whole blocks only; the IV holds the last ciphertext block afterwards, so calls chain.
  uint32_t CbcCrypt(uint32_t direction, int32_t length, uint8_t* iv, const uint8_t* input, uint8_t* output);
  // CFB-128 continuing the caller's stream through its IV and offset (0 to 15).
  uint32_t CfbCrypt(uint32_t direction, int32_t length, uint32_t* ivOffset, uint8_t* iv, const uint8_t* input,
                    uint8_t* output);
  // One 512-byte data unit; keyPair is 32 bytes (flag 0) or 64 bytes (any other flag), data key first.
  void XtsSector(uint32_t direction, uint32_t unit, const uint8_t* input, uint8_t* output, const uint8_t* keyPair,
                 uint8_t keySizeFlag);

  uint32_t keyLength() const { return keyLength_; }
  const uint8_t* key() const { return key_; }
  const symmetric_key& schedule() const { return schedule_; }

 private:
  bool expandStoredKey();

  uint32_t keyLength_ = 0;
  uint8_t key_[32] = {};
  symmetric_key schedule_;
};
