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

// The bits of an ATA raw value that hold the count itself. Drives keep other readings in the
// upper bytes of some attributes: the temperatures their minimum and maximum (bytes 2 and 3, or
// 4 and 5), power-on hours the minutes or milliseconds past the hour, and the sector and event
// counts and spin-up time vendor fields that are not part of the count. Every other raw value is
// a 48-bit counter (241/242 pass 2^31 on large drives).
uint64_t ataCountMask(uint16_t id) {
  switch (id) {
    case 190:  // airflow temperature
    case 194:  // temperature
      return 0xFF;
    case 9:  // power-on hours
      return 0xFFFFFF;
    case 3:    // spin-up time
    case 5:    // reallocated sectors
    case 196:  // reallocation events
      return 0xFFFF;
    default:
      return 0xFFFFFFFFFFFFull;
  }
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
  const uint64_t raw48 = uint64_t(rawHigh & 0xFFFF) << 32 | rawLow;
  return format("%llu", static_cast<unsigned long long>(raw48 & ataCountMask(id)));
}

std::string FormatAtaAttributeLine(const StorageApi::sSmartAttribute& a, const char* s) {
  // Both raw halves in ten digits, the width of the largest 32-bit value, so that the columns
  // stay put whatever the values.
  return format("%02X%s%30s%s%3d%s%3d%s%3d%s%010u%s%010u%s%s", a.ID, s, a.name.c_str(), s, a.value, s, a.worst, s,
                a.threshold, s, a.rawLow, s, a.rawHigh, s, a.note.c_str());
}

std::string FormatNvmeAttributeLine(const StorageApi::sSmartAttribute& a, const char* s) {
  const std::string text = FormatSmartRawValue(a.ID, a.rawLow, a.rawHigh);
  return format("%30s%s%16s%s%10u", a.name.c_str(), s, text.c_str(), s, a.rawLow);
}
