/*
 * Builds the header line of a text table from columns kept in the order they were added, and
 * prints Windows error codes with their system text.
 */
#include "cmn/Utility.h"

#include <cstdio>

#include "platform/win32.h"

void TextColumns::addColumn(const Column& c) {
  columns_.push_back(c);
}

int TextColumns::columnWidth(uint32_t index) const {
  return index < columns_.size() ? columns_[index].width : 0;
}

std::string& TextColumns::headerLine(std::string& out, const char* separator) const {
  out.clear();
  for (const auto& c : columns_) {
    // A negative width counts as 0; cast directly, it would become a huge padding length.
    const size_t width = c.width > 0 ? static_cast<size_t>(c.width) : 0;
    if (c.title.size() < width) out.append(width - c.title.size(), ' ');
    out += c.title;
    if (separator) out += separator;
  }
  return out;
}

void PrintWin32ErrorWithContext(const char* context, uint32_t code) {
  constexpr DWORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 1033
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, kEnglishUs, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // A code without a system text still gets its line, with the text left empty.
  std::printf("%s: %u - %s\n", context ? context : "", code, text ? text : "");
  // FormatMessageA allocated the text, so it is released with LocalFree; the pointer stays null
  // when no text was found.
  if (text) LocalFree(text);
}
