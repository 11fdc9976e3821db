// Reading bcdedit's enumeration of a boot configuration store.
#include <string>

#include "cmn/DiskCloneBoot.h"

namespace DiskCloneUtil {

void ParseBcdEnum(BcdElements& bootManager, BcdElements& bootLoader, std::istream& text) {
  bool inLoader = false;
  std::string line;
  while (std::getline(text, line)) {
    if (line.find("Windows Boot Loader") != std::string::npos) {
      inLoader = true;
      continue;
    }
    if (line.find("Windows Boot Manager") != std::string::npos) {
      ParseBcdLine(bootLoader, line);
      continue;
    }
    ParseBcdLine(inLoader ? bootLoader : bootManager, line);
  }
}

void ParseBcdLine(BcdElements& elements, const std::string& line) {
  if (line.size() < 2) return;
  const size_t gap = line.find("  ");
  if (gap == std::string::npos) return;
  elements[TrimWhitespace(line.substr(0, gap))] = TrimWhitespace(line.substr(gap + 2));
}

std::string TrimWhitespace(const std::string& text) {
  static const char kBlanks[] = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace DiskCloneUtil
