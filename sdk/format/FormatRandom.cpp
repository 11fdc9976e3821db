#include "format/FormatRandom.h"

#include <cstdlib>
#include <ctime>

namespace sdk {

namespace {

int64_t systemSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

SecondsSource secondsSource = systemSeconds;

}  // namespace

void SeedFromClock() {
  std::srand(static_cast<unsigned>(secondsSource()));
}

uint32_t Draw15() {
  // The C library's range may be wider than 15 bits; the rules scale and combine 15-bit draws.
  return static_cast<uint32_t>(std::rand()) & 0x7FFF;
}

void SetSecondsSource(SecondsSource source) {
  secondsSource = source ? source : systemSeconds;
}

}  // namespace sdk
