#include "sim/UploaderOptions.h"

#include <vector>

namespace sim {

namespace {

struct Marker {
  size_t at;  // the blank before "--"
  std::string name;
  size_t valueStart;  // after the blank that follows the name
};

bool markerAt(const std::string& s, size_t at, Marker& m) {
  if (s.compare(at, 3, " --") != 0) return false;
  size_t i = at + 3;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  const size_t letters = i - (at + 3);
  if (letters == 0 || letters > 2 || (i < s.size() && s[i] != ' ')) return false;
  m = {at, s.substr(at + 3, letters), i < s.size() ? i + 1 : i};
  return true;
}

}  // namespace

std::map<std::string, std::string> uploaderOptions(const std::string& line) {
  std::vector<Marker> markers;
  for (size_t at = line.find(" --"); at != std::string::npos; at = line.find(" --", at + 1)) {
    Marker m;
    if (!markerAt(line, at, m)) continue;
    // A marker inside the blank that ends the previous marker's name starts right there.
    if (!markers.empty() && at < markers.back().valueStart) markers.back().valueStart = at;
    markers.push_back(m);
  }
  std::map<std::string, std::string> options;
  for (size_t i = 0; i < markers.size(); ++i) {
    const size_t end = i + 1 < markers.size() ? markers[i + 1].at : line.size();
    const size_t start = markers[i].valueStart;
    options[markers[i].name] = start < end ? line.substr(start, end - start) : std::string();
  }
  return options;
}

}  // namespace sim
