#include "cmn/StringUtil.h"

#include <cctype>

namespace {

// The C library's classification of the "C" locale. Bytes of 80h and above are ruled out first:
// the program's locale may be a single-byte one in which A0h counts as a space.
bool isSpace(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && std::isspace(b) != 0;
}

}  // namespace

std::string& Trim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  text.erase(end);
  size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  text.erase(0, start);
  return text;
}

void GetFileExtension(const std::string& path, std::string& extension) {
  const size_t dot = path.rfind('.');
  extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

void GetDirectory(const std::string& path, std::string& folder) {
  const size_t separator = path.find_last_of("/\\");
  folder = separator == std::string::npos ? std::string() : path.substr(0, separator);
}
