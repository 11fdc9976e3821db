/*
 * Converts text between UTF-8, UTF-16 and single code points. The decoders put U+FFFD in place of
 * malformed input they detect instead of failing, and utf16ToUtf8 joins decodeUtf16 to appendUtf8.
 */
#include "sim/Utf.h"

namespace sim {

void appendUtf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no valid UTF-8 form.
  if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string decodeUtf16(const char16_t* text, size_t maxUnits) {
  std::u32string out;
  // A zero unit ends the text even before maxUnits.
  for (size_t i = 0; i < maxUnits && text[i]; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < maxUnits && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    out.push_back(c);
  }
  return out;
}

std::u32string decodeUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      c = 0xFFFD;
      len = 1;
    }
    if (i + len > s.size()) {
      // A sequence whose announced length runs past the end becomes one U+FFFD and ends the
      // decoding.
      out.push_back(0xFFFD);
      break;
    }
    for (size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        c = 0xFFFD;
        // Advancing by k alone lets the byte that broke the sequence be decoded for itself: E2 41
        // 42 gives U+FFFD, A, B.
        len = k;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// An embedded zero unit cuts the text short, because decodeUtf16 stops there.
std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (char32_t c : decodeUtf16(text.data(), text.size())) appendUtf8(out, c);
  return out;
}

}  // namespace sim
