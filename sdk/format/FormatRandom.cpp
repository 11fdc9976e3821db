#include "format/FormatRandom.h"

#include <atomic>

#include "platform/win32.h"

namespace sdk {

namespace {

uint32_t systemDraw() {
  uint8_t bytes[2] = {};
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
    return (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8) & 0x7FFF;
  // The system-preferred generator does not fail for a valid buffer; were it ever to, the draws
  // still differ from one another (a caller draws until it has a signature other than 0).
  static std::atomic<uint32_t> count{0};
  const uint32_t mixed = (GetTickCount() ^ (++count * 0x9E3779B9u)) * 0x85EBCA6Bu;
  return (mixed >> 13) & 0x7FFF;
}

std::atomic<DrawSource> drawSource{systemDraw};

}  // namespace

uint32_t Draw15() {
  return drawSource.load()() & 0x7FFF;
}

void SetDrawSource(DrawSource source) {
  drawSource.store(source ? source : systemDraw);
}

}  // namespace sdk
