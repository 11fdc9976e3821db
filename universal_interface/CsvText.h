// Internal: bounded reading of the CSV-style tables of the flash database (rows end with a line
// feed; fields end at a comma, the last one also at a carriage return or the line's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace csvtext {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// One line of CSV text, read field by field; nothing is read outside [pos, end).
class Line {
 public:
  Line(const char* begin, const char* end) : pos_(begin), end_(end) {}

  // A field that ends at a comma. False when the line ends first.
  bool commaField(const char*& start, size_t& length) { return field(start, length, false); }
  // A field that ends at a comma, a carriage return or the line's end; `last` is set when it was
  // not a comma.
  bool anyField(const char*& start, size_t& length, bool& last) {
    if (!field(start, length, true)) return false;
    last = lastEnd_;
    return true;
  }

 private:
  bool field(const char*& start, size_t& length, bool lineEndOk) {
    if (done_) return false;
    start = pos_;
    while (pos_ < end_ && *pos_ != ',' && *pos_ != '\r') ++pos_;
    length = static_cast<size_t>(pos_ - start);
    lastEnd_ = pos_ == end_ || *pos_ == '\r';
    if (lastEnd_) {
      done_ = true;
      return lineEndOk;
    }
    ++pos_;  // the comma
    return true;
  }

  const char* pos_;
  const char* end_;
  bool lastEnd_ = false;
  bool done_ = false;
};

// "0x1F": the value of the third and fourth characters. A shorter field (accepted only in the
// version rows) gives 0 for the characters it lacks.
inline uint8_t fieldByte(const char* f, size_t n) {
  const int hi = n > 2 ? hexDigit(f[2]) : 0;
  const int lo = n > 3 ? hexDigit(f[3]) : 0;
  return static_cast<uint8_t>(hi << 4 | lo);
}

inline const char* findByte(const char* p, const char* end, char c) {
  const void* hit = std::memchr(p, c, static_cast<size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : nullptr;
}

inline int countByte(const char* p, const char* end, char c) {
  int n = 0;
  for (; p < end; ++p) n += *p == c;
  return n;
}

}  // namespace csvtext
