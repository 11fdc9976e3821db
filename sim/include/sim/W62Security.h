// The secure-update side of a simulated W62 drive, which the bridge's firmware commit, raw 0x99
// and 0xC4 / 0xC5 / 0xC6 sub-commands and its system page reach. It holds the public halves of
// the SDK's key material only (modulus per controller code and key index, exponent 65537).
//
//   secure-key information block (firmware commit or raw 0x99): accepted when its tag
//     "OrVaNeNo.1", version 3, signed-section length and SHA-256 digest are right and its modulus
//     is the drive's for the block's key index; the drive then uses that key
//   0xC4  draws R (least significant byte first, below the modulus), the payload bytes, and
//         builds the 1024-byte buffer: C = R^65537 mod M, the payload, the word CRC-32
//   0xC5  returns that buffer
//   0xC6  takes the 512-byte reply and checks it (levels 2 and 3: the CBC part under the key
//         derived from M and R, R's bytes 256-507 and the CRC; level 4: the nonce and zeros);
//         on success the drive's command encryption is set
//
// Settings in the drive's "sdk" section, object "secure" (each optional):
//   "level"           security level, system page byte 377 (3)
//   "protect"         protect state, byte 378 (1)
//   "word384"         bytes 384-385, little-endian (0)
//   "controllerName"  up to six characters at 400-405 ("VL9452": the controller name "9452" at
//                     402-405)
//   "keys"            the key indices the drive holds (every one of its controller code)
//   "specialR"        true: R has bytes 0, 1 and 127 = 0, 2, 0 (false: it never has)
//   "faults"          any of "checksum" (the buffer's CRC is wrong), "c4", "c5", "c6" (that
//                     sub-command fails with an internal error)
// The drive's controller code is the section's "controllerCode" (0x9452).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class Drive;

namespace w62 {

// Completion status of the secure-update sub-commands (status code type in the high byte).
constexpr uint16_t kSecureOk = 0x0000;
constexpr uint16_t kSecureInvalidField = 0x0002;
constexpr uint16_t kSecureInternalError = 0x0006;
constexpr uint16_t kSecureSequenceError = 0x000C;
constexpr uint16_t kSecureAccessDenied = 0x0286;

struct SecureState {
  bool infoAccepted = false;
  uint32_t keyIndex = 0;
  bool handshakeOpen = false;
  bool commandEncryption = false;
  uint32_t rejectedReplies = 0;
};

// True when the bytes begin with the information block's tag (a firmware image does not).
bool isSecureInfoBlock(const uint8_t* data, size_t length);
uint16_t takeSecureInfoBlock(Drive& d, const uint8_t* data, size_t length);
uint16_t startSecureHandshake(Drive& d);                                  // 0xC4
uint16_t readSecureBuffer(Drive& d, uint8_t* out, size_t length);         // 0xC5
uint16_t takeSecureReply(Drive& d, const uint8_t* reply, size_t length);  // 0xC6
// Writes the security fields into the drive's system page (at least 406 bytes).
void fillSecuritySystemInfo(Drive& d, uint8_t* page, size_t length);
SecureState secureState(Drive& d);
// A power cycle: nothing of the secure update survives it.
void resetSecureState(Drive& d);

}  // namespace w62
}  // namespace sim
