// Values the maker's firmware checks in its guarded exchanges: the firmware-authentication
// answer, the handshake before a guarded info-block write, the finger-switch commands, the
// password-operation confirmation, the unlock code, the 7853 controller's access key, the 7871
// controller's seed table, the code-pointer page's guard and the code-page seed. They are
// protocol values the drive's firmware must match, not secrets of this program, so they are
// constants here rather than settings; they are never logged.
#pragma once

#include <cstdint>

namespace vendorguard {

// One firmware-authentication answer: two check words, each summed along its own walk through the
// 512-byte challenge from its start position (1 to 511: 0 would never leave the walk, 512 or more
// reads past the challenge), XORed with its mask; their low and high bytes at four distinct
// positions of the answer.
struct AuthVariant {
  uint16_t start[2];
  uint16_t mask[2];
  uint16_t position[4];  // word 0 low, word 0 high, word 1 low, word 1 high
};

constexpr AuthVariant kAuthVariantA = {{3, 17}, {0x5A3C, 0xC3A5}, {10, 11, 300, 301}};
constexpr AuthVariant kAuthVariantB = {{7, 29}, {0x1E2D, 0x4B96}, {64, 65, 128, 129}};
constexpr AuthVariant kAuthVariantC = {{11, 5}, {0x7F01, 0x0F70}, {500, 501, 2, 3}};

// The pre-write handshake: the even-offset and odd-offset byte sums XOR their masks, low and high
// byte of each at four distinct positions of the answer.
constexpr uint16_t kPreWriteMask[2] = {0xA55A, 0x3CC3};
constexpr uint16_t kPreWritePosition[4] = {16, 17, 48, 49};

// The finger-switch guard bytes: bytes 5-6 of the start command, bytes 3-11 of the result command.
constexpr uint8_t kFingerStart[2] = {0x4F, 0x56};
constexpr uint8_t kFingerResult[9] = {0x56, 0x4D, 0x46, 0x53, 0x57, 0x01, 0x02, 0x03, 0x04};

// The confirmation a password operation carries in CDB bytes 3-4 when the caller confirms it,
// and the two capital letters the unlock command carries in bytes 4-5.
constexpr uint8_t kPasswordConfirm[2] = {0xC3, 0x3C};
constexpr uint8_t kUnlockCode[2] = {'U', 'L'};

// The 7853 controller's access key: command dword 13 of the NVMe key command, or, in the ATA
// tunnel, SECTOR COUNT and LBA low, mid and high (in that order) of the key command E0h, whose
// DEVICE register carries the fixed value beside it. The maker's other tunnels check the same key.
constexpr uint32_t kAccessKey = 0x6B3D91A7;
constexpr uint8_t kAccessKeyDevice = 0xA5;

// The 7871 controller's seed table: eight 32-bit words, the seed of code pages 16 x i to
// 16 x i + 15 in word i (bytes 51-54 of the 'V' block, low byte first). The drive's firmware
// seeds its code pages with the same words.
constexpr uint8_t kSeedTable7871[32] = {0x3A, 0x71, 0xC5, 0x0E, 0x94, 0x2B, 0xE8, 0x57, 0x6D, 0xB0, 0x13, 0xFA, 0x48,
                                        0xD9, 0x82, 0x25, 0xCE, 0x07, 0x5B, 0xA4, 0x1F, 0x96, 0x3C, 0xE1, 0x70, 0x4D,
                                        0xB8, 0x29, 0xF5, 0x62, 0x8A, 0xD3};

// The 32 bytes at 480-511 of every code-pointer page: the boot code finds the page by them.
constexpr uint8_t kCodePointerGuard[32] = {0x9F, 0x3D, 0xAC, 0x65, 0x16, 0xEF, 0xB1, 0xF4, 0x81, 0x16, 0x2B,
                                           0xC0, 0x97, 0x2B, 0x24, 0x79, 0xED, 0x22, 0x66, 0x88, 0xFB, 0x0A,
                                           0x9B, 0x81, 0xC9, 0x53, 0x2E, 0x71, 0xC1, 0x6E, 0xE8, 0xD4};

// The tool identity the 7853 class writes into bytes 736-751 of every info block it puts on the
// flash: the drive's code reads it to tell which tool wrote the block. It is no guard and shows in
// the info page's dump; upper-case letters, then digits, no terminator.
constexpr char kInfoBlockToolIdentity[17] = "QSTENCODEWRITE20";
static_assert(sizeof kInfoBlockToolIdentity == 17, "sixteen identity characters");

// The 16-bit code-page seed: the boot code starts the CRC of the code block's ID page,
// code-pointer page and code sections from it, and the code writers hand it to the controller as
// the seed of the code pages.
constexpr uint16_t kCodePageSeed = 0x8299;

constexpr bool ValidVariant(const AuthVariant& v) {
  for (int w = 0; w < 2; ++w)
    if (v.start[w] < 1 || v.start[w] > 511) return false;
  for (int i = 0; i < 4; ++i) {
    if (v.position[i] >= 512) return false;
    for (int k = i + 1; k < 4; ++k)
      if (v.position[i] == v.position[k]) return false;
  }
  return true;
}

static_assert(ValidVariant(kAuthVariantA) && ValidVariant(kAuthVariantB) && ValidVariant(kAuthVariantC),
              "start positions within 1-511, four distinct answer positions below 512");
static_assert(kPreWritePosition[0] != kPreWritePosition[1] && kPreWritePosition[0] != kPreWritePosition[2] &&
                  kPreWritePosition[0] != kPreWritePosition[3] && kPreWritePosition[1] != kPreWritePosition[2] &&
                  kPreWritePosition[1] != kPreWritePosition[3] && kPreWritePosition[2] != kPreWritePosition[3] &&
                  kPreWritePosition[3] < 512 && kPreWritePosition[2] < 512 && kPreWritePosition[1] < 512 &&
                  kPreWritePosition[0] < 512,
              "four distinct handshake positions below 512");

// The check word of one walk: from p = q = start, add C[p] and C[q], then q += p and p += q,
// until p passes the challenge; XOR the mask, 16 bits kept.
inline uint16_t CheckWord(const uint8_t* challenge, uint16_t start, uint16_t mask) {
  uint32_t sum = 0;
  uint32_t p = start, q = start;
  do {
    sum += challenge[p] + challenge[q];
    q += p;
    p += q;
  } while (p < 512);
  return static_cast<uint16_t>((sum ^ mask) & 0xFFFF);
}

}  // namespace vendorguard
