// WideCharToMultiByte for the code pages the program converts to.
#include <cstdio>
#include <cstring>
#include <string>

#include <cwchar>

#include "platform/win32.h"
#include "sim/Utf.h"

namespace {

// Unicode of bytes 80h to FFh of code page 437 (below 80h it is ASCII).
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The glyphs code page 437 shows for its control bytes 00h-1Fh (00h stays the terminator).
const uint16_t kCp437Glyphs[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// Unicode of bytes 80h to 9Fh of Windows-1252; from A0h on it is Latin-1. The five bytes the code
// page leaves unassigned map to the control characters of the same value, as Windows maps them.
constexpr char16_t kCp1252Low[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Only 80h to 9Fh need the table: 80h becomes U+20AC, while E9h stays U+00E9.
wchar_t fromCp1252(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? static_cast<wchar_t>(kCp1252Low[b - 0x80]) : static_cast<wchar_t>(b);
}

// The reverse of fromCp1252; `out` is set only when the result is true. The test for c >= 0
// matters where wchar_t is signed, as a negative value would otherwise pass as ASCII. Characters
// U+0080 to U+009F match only through the table's unassigned entries, so U+0081 gives 81h and
// U+0080 gives nothing.
bool toCp1252(wchar_t c, char& out) {
  if ((c >= 0 && c < 0x80) || (c >= 0xA0 && c <= 0xFF)) {
    out = static_cast<char>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i)
    if (static_cast<wchar_t>(kCp1252Low[i]) == c) {
      out = static_cast<char>(0x80 + i);
      return true;
    }
  return false;
}

// The system and thread code pages are both taken to be Windows-1252 here.
bool isAnsi(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == 1252;
}

// The position in the table gives the byte: U+00E9 is at index 2 and becomes 82h. The glyphs of
// the control bytes are not looked up, so U+263A has no match and the caller substitutes it.
bool toCp437(wchar_t c, char& out) {
  if (c >= 0 && c < 0x80) {
    out = static_cast<char>(c);
    return true;
  }
  for (int i = 0; i < 128; ++i)
    if (static_cast<wchar_t>(kCp437High[i]) == c) {
      out = static_cast<char>(0x80 + i);
      return true;
    }
  return false;
}

// Takes one whole code point and appends one to four bytes. U+20AC falls in the three-byte range:
// E0h | 2, 80h | 02h and 80h | 2Ch give E2 82 AC.
void appendUtf8(std::string& s, uint32_t c) {
  if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // a lone surrogate half
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Zero is the failure result of both conversions, so callers can return this directly with the
// reason in the last error.
int fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

// Converts everything into a string first and only then looks at the output size, so a buffer that
// is too small is left untouched. With an explicit length no terminator is added; the result has
// one only if the counted text includes it.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH text, int chars, LPSTR out, int outBytes, LPCCH defaultChar,
                        LPBOOL usedDefault) {
  if (!text || chars == 0 || outBytes < 0 || (outBytes > 0 && !out)) return fail(ERROR_INVALID_PARAMETER);
  const bool utf8 = codePage == CP_UTF8;
  const bool ansi = isAnsi(codePage);
  if (!utf8 && !ansi && codePage != CP_OEMCP && codePage != 437) return fail(ERROR_INVALID_PARAMETER);
  // CP_UTF8 takes neither a default character nor its flag.
  if (utf8 && (defaultChar || usedDefault)) return fail(ERROR_INVALID_PARAMETER);
  // With -1 the text runs to its terminator, which is converted too.
  const size_t count = chars < 0 ? std::wcslen(text) + 1 : static_cast<size_t>(chars);
  std::string converted;
  bool substituted = false;
  for (size_t i = 0; i < count; ++i) {
    if (utf8) {
      appendUtf8(converted, static_cast<uint32_t>(text[i]));
      continue;
    }
    char c = 0;
    if (!(ansi ? toCp1252(text[i], c) : toCp437(text[i], c))) {
      // Only the first byte of the default character is used, and it counts as a substitution even
      // when it is the '?' used without one.
      c = defaultChar ? defaultChar[0] : '?';
      substituted = true;
    }
    converted += c;
  }
  // Set before the size checks, so a call that only measures, or one whose buffer is too small,
  // still reports substitutions.
  if (usedDefault) *usedDefault = substituted ? TRUE : FALSE;
  // A size of zero asks for the number of bytes needed. For "ab" with a length of -1 that is 3,
  // terminator included.
  if (outBytes == 0) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(converted.size());
  }
  if (converted.size() > static_cast<size_t>(outBytes)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, converted.data(), converted.size());
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(converted.size());
}

// Works like WideCharToMultiByte, with the same size query and untouched buffer on overflow, but
// outChars and the result count wide characters, not bytes.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int bytes, LPWSTR out, int outChars) {
  if (!text || bytes == 0 || outChars < 0 || (outChars > 0 && !out)) return fail(ERROR_INVALID_PARAMETER);
  const size_t count = bytes < 0 ? std::strlen(text) + 1 : static_cast<size_t>(bytes);
  std::wstring converted;
  if (codePage == CP_UTF8) {
    const std::string in(text, count);
    for (char32_t c : sim::decodeUtf8(in)) {
      // Returning here drops what was converted so far, so nothing reaches `out`. Without the flag
      // the replacement character is kept in the text.
      if (c == 0xFFFD && (flags & MB_ERR_INVALID_CHARS)) return fail(1113);  // ERROR_NO_UNICODE_TRANSLATION
      converted += static_cast<wchar_t>(c);
    }
  } else if (isAnsi(codePage)) {
    for (size_t i = 0; i < count; ++i) converted += fromCp1252(static_cast<unsigned char>(text[i]));
  } else if (codePage == CP_OEMCP || codePage == 437) {
    for (size_t i = 0; i < count; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      // The flag matters only for this code page. With it 01h becomes U+263A, without it U+0001.
      // Zero is left out of the test so that the terminator stays zero.
      if ((flags & MB_USEGLYPHCHARS) && b > 0 && b < 0x20)
        converted += static_cast<wchar_t>(kCp437Glyphs[b]);
      else if ((flags & MB_USEGLYPHCHARS) && b == 0x7F)
        converted += static_cast<wchar_t>(0x2302);  // HOUSE
      else
        converted += b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(kCp437High[b - 0x80]);
    }
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (outChars == 0) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(converted.size());
  }
  if (converted.size() > static_cast<size_t>(outChars)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::wmemcpy(out, converted.data(), converted.size());
  SetLastError(ERROR_SUCCESS);
  return static_cast<int>(converted.size());
}

// The text goes to standard error as it is, with no line break added; null is ignored.
void OutputDebugStringA(LPCSTR text) {
  if (text) std::fputs(text, stderr);
}
