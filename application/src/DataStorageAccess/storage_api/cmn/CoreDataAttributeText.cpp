#include "cmn/CoreDataAttributeText.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// printf into a string of whatever length the text needs.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buffer(size_t(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
    out.assign(buffer.data(), size_t(n));
  }
  va_end(args);
  return out;
}

// Data units of 1000 blocks of 512 bytes, as GB (2^30 bytes) truncated to two decimals, or as TB
// from 1024 GB on.
std::string dataUnitsText(uint64_t raw) {
  const uint64_t v = raw * 1000;  // wraps as a 64-bit product
  const double gb = static_cast<double>((v * 100) >> 21) / 100.0;
  if (gb < 1024.0) return format("%0.2f GB", gb);
  const double tb = static_cast<double>(((v >> 10) * 100) >> 21) / 100.0;
  return format("%0.2f TB", tb);
}

bool isNvmeCounter(uint16_t id) {
  switch (id) {
    case 379:
    case 380:
    case 381:
    case 407:
    case 408:
    case 410:
    case 411:
      return true;
    default:
      return false;
  }
}

bool isNvmeUnsignedLow(uint16_t id) {
  return (id >= 383 && id <= 385) || id == 397 || id == 398;
}

}  // namespace

std::string FormatSmartRawValue(uint16_t id, uint32_t rawLow, uint32_t rawHigh) {
  const uint64_t raw = uint64_t(rawHigh) << 32 | rawLow;
  if (id == 377 || id == 378) return dataUnitsText(raw);
  if (id == 382) return format("%d C", static_cast<int>(static_cast<int64_t>(rawLow) - 273));
  // The sensors report kelvin as the composite value does; 0 is a sensor the drive does not have.
  if (id >= 387 && id <= 394)
    return rawLow == 0 ? std::string("N/A") : format("%d C", static_cast<int>(static_cast<int64_t>(rawLow) - 273));
  // Busy time in minutes is a counter like the others: its whole value.
  if (id == 409) return format("%llu m", static_cast<unsigned long long>(raw));
  // Host command counts pass 2^32 on a drive in daily use.
  if (isNvmeCounter(id)) return format("%llu", static_cast<unsigned long long>(raw));
  if (isNvmeUnsignedLow(id)) return format("%u", rawLow);
  // NVMe ids the health log does not fill keep the signed low half.
  if (id >= 377 && id <= 411) return format("%d", static_cast<int32_t>(rawLow));
  // ATA: the temperature attributes keep minimum and maximum in their upper bytes; every other
  // raw value is a 48-bit counter (241/242 pass 2^31 on large drives).
  if (id == 190 || id == 194) return format("%u", rawLow);
  const uint64_t raw48 = uint64_t(rawHigh & 0xFFFF) << 32 | rawLow;
  return format("%llu", static_cast<unsigned long long>(raw48));
}

std::string FormatAtaAttributeLine(const StorageApi::sSmartAttribute& a, const char* s) {
  return format("%02X%s%30s%s%3d%s%3d%s%3d%s%08u%s%08u%s%s", a.ID, s, a.name.c_str(), s, a.value, s, a.worst, s,
                a.threshold, s, a.rawLow, s, a.rawHigh, s, a.note.c_str());
}

std::string FormatNvmeAttributeLine(const StorageApi::sSmartAttribute& a, const char* s) {
  const std::string text = FormatSmartRawValue(a.ID, a.rawLow, a.rawHigh);
  return format("%30s%s%16s%s%10u", a.name.c_str(), s, text.c_str(), s, a.rawLow);
}
