// Private-profile integer reads and the local time.
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include "crt/HostPath.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"

namespace {

// The casts keep bytes above 127 from reaching isspace as negative values, which is undefined.
// Text that is all blanks gives an empty string, since the second loop stops at b.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Ignores case and needs both texts to end together: "Key" against "Keys" leaves the loop at 3
// with 's' still unread, so they differ.
bool sameText(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}

// A name without a folder or drive is a file of the Windows folder.
std::string profilePath(const std::string& name) {
  // A colon counts too, so a name such as "C:app.ini" is returned unchanged.
  if (name.find_first_of("\\/:") != std::string::npos) return name;
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, MAX_PATH);
  return std::string(windows) + "\\" + name;
}

// The integer a value text starts with: optional sign, then decimal digits or 0x and hexadecimal
// digits; text that starts otherwise is 0.
UINT integerOf(const std::string& text) {
  const char* p = text.c_str();
  bool negative = false;
  // The sign is consumed before the prefix test, so "-0x10" is read as hexadecimal 16 and returned
  // as 4294967280, the unsigned form of -16.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  uint32_t value = 0;
  for (; *p; ++p) {
    const int c = std::tolower(static_cast<unsigned char>(*p));
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) break;
    // Unsigned arithmetic wraps modulo 2^32 instead of overflowing: "4294967297" gives 1.
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  return negative ? 0u - value : value;
}

}  // namespace

// Scans the file line by line and returns at the first matching key; a section that appears twice
// is searched in both places.
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  const UINT fallback = static_cast<UINT>(defaultValue);
  if (!section || !key || !fileName || !*fileName) return fallback;
  DWORD error = 0;
  const auto path = platform::hostFileOf(profilePath(fileName), error);
  if (!path) return fallback;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fallback;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // Trimming also drops the carriage return that getline leaves on lines ending in CRLF.
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      const size_t close = t.find(']');
      // For "[ Main ]" close is 7, and the six characters between the brackets trim to "Main". A
      // header without ']' matches no section, so the keys below it are skipped.
      inSection = close != std::string::npos && sameText(trim(t.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = t.find('=');
    if (eq == std::string::npos || !sameText(trim(t.substr(0, eq)), key)) continue;
    const std::string value = trim(t.substr(eq + 1));
    // An empty value gives the default, but a value that is not a number gives 0.
    return value.empty() ? fallback : integerOf(value);
  }
  return fallback;
}

namespace {

// A local time a test set: its value as UTC seconds and the clock's time when it was set.
struct LocalTimeBase {
  bool set = false;
  std::time_t seconds = 0;
  uint64_t atMs = 0;
};
// Guards the three fields of localTimeBase, which must be read and replaced together.
std::mutex localTimeMutex;
LocalTimeBase localTimeBase;

}  // namespace

namespace platform {

void setLocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  std::lock_guard<std::mutex> lock(localTimeMutex);
  // timegm reads the fields as UTC, and GetLocalTime turns them back with gmtime_r, so the host's
  // time zone never shifts a set time.
  localTimeBase = {true, timegm(&t), sim::Clock::instance().nowMs()};
}

void clearLocalTime() {
  std::lock_guard<std::mutex> lock(localTimeMutex);
  localTimeBase = {};
}

}  // namespace platform

void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  std::tm local{};
  {
    std::lock_guard<std::mutex> lock(localTimeMutex);
    if (localTimeBase.set) {
      // The set time moves on with the simulated clock: 10:00:00 set at 5000 ms and read at 7500
      // ms gives 10:00:02.
      const std::time_t now = localTimeBase.seconds +
                              static_cast<std::time_t>((sim::Clock::instance().nowMs() - localTimeBase.atMs) / 1000);
      gmtime_r(&now, &local);
    } else {
      const std::time_t now = std::time(nullptr);
      localtime_r(&now, &local);
    }
  }
  // tm counts years from 1900 and months from 0; both structures count weekdays from Sunday as 0.
  st->wYear = static_cast<WORD>(local.tm_year + 1900);
  st->wMonth = static_cast<WORD>(local.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  st->wDay = static_cast<WORD>(local.tm_mday);
  st->wHour = static_cast<WORD>(local.tm_hour);
  st->wMinute = static_cast<WORD>(local.tm_min);
  st->wSecond = static_cast<WORD>(local.tm_sec);
  st->wMilliseconds = static_cast<WORD>(sim::Clock::instance().nowMs() % 1000);
}
