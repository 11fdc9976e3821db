// The public halves of the controller SDK's key material, as the simulated W62 drive holds them:
// one modulus per controller code and key index (exponent 65537), and the IV of the reply's CBC
// part. The drive side never holds a private exponent.
#pragma once

#include <cstdint>

namespace sim::w62 {

struct PublicKey {
  uint32_t controller;
  uint32_t keyIndex;
  const char* modulus;  // 512 bytes as upper-case hexadecimal, most significant first
};

extern const PublicKey kPublicKeys[];
extern const unsigned kPublicKeyCount;
extern const uint8_t kReplyIv[16];

}  // namespace sim::w62
