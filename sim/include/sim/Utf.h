// UTF-8 and UTF-16 conversions shared by the simulated machine and the stand-in layer (Windows
// keeps text in UTF-16; the host in UTF-8). Invalid sequences become U+FFFD; nothing reads past
// the given length.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

void appendUtf8(std::string& out, char32_t c);
// Code points of UTF-16 text, up to `maxUnits` units or the first zero unit.
std::u32string decodeUtf16(const char16_t* text, size_t maxUnits);
std::u32string decodeUtf8(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace sim
