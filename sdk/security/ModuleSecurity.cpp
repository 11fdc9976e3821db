/*
 * Runs a two-step handshake with a drive over sealed 512-byte blocks. MakeChallenge fills a block
 * with random bytes, files part of it as the session key and seals the block under the fixed pair.
 * CheckResponse opens the answer with that session key, checks the signature word and hands the
 * parameters found in it to the key derivation. Both find the key by the drive's slot, so they
 * need the same key table, and the challenge comes first.
 */
#include "security/ModuleSecurity.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "security/AesEngine.h"
#include "security/KeyMaterial.h"
#include "security/SecureKeyInfo.h"
#include "transport/NvmeTunnel.h"
#include "transport/ScsiTransport.h"

namespace {

// Covers bytes 0 to 319, so the session key at 256 to 319 is random and the parameter area after
// it stays zero.
constexpr uint32_t kRandomBytes = 320;
constexpr uint8_t kKeyPairFlag = 1;

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

int32_t ModuleSecurity::FindSlot(uint8_t letter) {
  CSCSITransport transport;
  transport.Reset();
  char path[32] = {};
  GetDevicePathOfLetter(transport, letter, path);
  transport.Release();
  // Runs backwards and takes a single digit, so a path ending in 12 gives slot 2.
  for (size_t i = strnlen(path, sizeof path); i-- > 0;) {
    if (path[i] >= '0' && path[i] <= '9') {
      const int32_t slot = path[i] - '0';
      std::printf("Extracted last number: %d\n", slot);
      return slot;
    }
  }
  std::printf("No number found in the device name.\n");
  return -1;
}

int32_t ModuleSecurity::MakeChallenge(CNvmeAdapter&, uint8_t letter, uint8_t* output, uint8_t* keyTable) {
  // Without a slot the session key would have nowhere to go: nothing is changed.
  const int32_t slot = FindSlot(letter);
  if (slot < 0) return kFailed;
  uint8_t challenge[kBlockBytes] = {};
  if (!SystemRandomBytes(challenge, kRandomBytes)) return kFailed;
  keymaterial::SignatureWord(challenge + kSignatureOffset);
  uint8_t pair[keymaterial::kHandshakePairBytes];
  keymaterial::HandshakePair(pair);
  // The slot is a plain byte offset: slot 9 fills bytes 9 to 72, the end of the 73-byte table.
  std::memcpy(keyTable + slot, challenge + kSessionKeyOffset, kSessionKeyBytes);
  std::memset(output, 0, kBlockBytes);
  CAesEngine engine;
  engine.XtsSector(kAesEncrypt, 0, challenge, output, pair, kKeyPairFlag);
  keymaterial::Wipe(pair, sizeof pair);
  // The clear block still holds the session key, which CheckResponse will take from the key table
  // instead.
  keymaterial::Wipe(challenge, sizeof challenge);
  return 0;
}

int32_t ModuleSecurity::CheckResponse(CNvmeAdapter& adapter, uint8_t letter, uint8_t* driveBuffer, uint8_t* keyOut,
                                      const uint8_t* answer, uint32_t securityLevel, uint8_t* keyTable,
                                      uint8_t shortForm) {
  const int32_t slot = FindSlot(letter);
  if (slot < 0) return kFailed;
  uint8_t plain[kBlockBytes] = {};
  CAesEngine engine;
  engine.XtsSector(kAesDecrypt, 0, answer, plain, keyTable + slot, kKeyPairFlag);
  const uint32_t controller = le32(plain + kParametersOffset);
  const uint32_t keyIndex = le32(plain + kParametersOffset + 4);
  const uint32_t componentLength = le32(plain + kParametersOffset + 8);
  const uint32_t bufferLength = le32(plain + kParametersOffset + 12);
  uint8_t word[keymaterial::kSignatureWordBytes];
  keymaterial::SignatureWord(word);
  const bool signed_ = std::memcmp(plain + kSignatureOffset, word, sizeof word) == 0;
  // The parameters and the comparison result are already copied out, so the clear text can go
  // before the paths split.
  keymaterial::Wipe(plain, sizeof plain);
  if (!signed_) {
    std::printf("ModuleSecurity decrypt fail\n");
    return kSignatureMissing;
  }
  std::vector<uint8_t> systemInfo(kSystemInfoBytes, 0);
  if (adapter.SendKey(letter, shortForm) != 0) return kFailed;
  if (adapter.Read80(letter, systemInfo.data(), kSystemInfoBytes, shortForm) != 0) return kFailed;
  return SecureKeyInfo().DeriveVucKey(driveBuffer, keyOut, controller, keyIndex, componentLength, bufferLength,
                                      securityLevel, systemInfo.data());
}
