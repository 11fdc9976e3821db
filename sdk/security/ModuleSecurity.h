// The module-security handshake of the W62 family's secure update: a sealed 512-byte challenge
// whose session key stays in the caller's key table, and the check of the sealed answer that
// then reads the drive's system information and runs the signed vendor-command key step.
#pragma once

#include <cstdint>

class CNvmeAdapter;

class ModuleSecurity {
 public:
  static constexpr uint32_t kBlockBytes = 512;
  static constexpr uint32_t kSessionKeyOffset = 256;
  static constexpr uint32_t kSessionKeyBytes = 64;
  static constexpr uint32_t kParametersOffset = 320;
  static constexpr uint32_t kSignatureOffset = 506;
  // The key table holds the session key at the slot's offset: slots 0 to 9.
  static constexpr uint32_t kKeyTableBytes = 9 + kSessionKeyBytes;
  static constexpr int32_t kSignatureMissing = -1;
  static constexpr int32_t kFailed = 21;

  // 0, or 21 (table and output untouched) when the drive's path gives no slot or no random
  // bytes could be had.
  static int32_t MakeChallenge(CNvmeAdapter& adapter, uint8_t letter, uint8_t* output, uint8_t* keyTable);
  // 0; -1 signature word missing (nothing sent); 21 no slot, or a tunnel command failed; else
  // the key step's result.
  static int32_t CheckResponse(CNvmeAdapter& adapter, uint8_t letter, uint8_t* driveBuffer, uint8_t* keyOut,
                               const uint8_t* answer, uint32_t securityLevel, uint8_t* keyTable, uint8_t shortForm);

  // The slot of a drive: the last decimal digit of its device path, or -1 with its line printed.
  static int32_t FindSlot(uint8_t letter);
};
