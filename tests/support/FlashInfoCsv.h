// The text of a flash-information file ("flashinfo.csv") as tests write it: a header and rows of
// a part name, seven ID bytes and the parameter bytes P0, P1, ..., every byte as "0x" and two
// upper-case hexadecimal digits, lines ending in "\r\n".
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A header of `columns` columns (name, 7 ID bytes, parameters).
inline std::string flashInfoHeader(int columns = 68) {
  std::string h = "Name";
  for (int i = 1; i < columns; ++i) h += ",C" + std::to_string(i);
  return h + "\r\n";
}

// A row of `columns` columns; ID and parameter bytes not given are 0x00.
inline std::string flashInfoRow(const std::string& name, const std::vector<uint8_t>& id,
                                const std::map<int, uint8_t>& params, int columns = 68) {
  std::string row = name;
  char field[8];
  for (int i = 0; i < 7; ++i) {
    std::snprintf(field, sizeof field, ",0x%02X", i < static_cast<int>(id.size()) ? id[static_cast<size_t>(i)] : 0);
    row += field;
  }
  for (int p = 0; p < columns - 8; ++p) {
    const auto it = params.find(p);
    std::snprintf(field, sizeof field, ",0x%02X", it == params.end() ? 0 : it->second);
    row += field;
  }
  return row + "\r\n";
}

}  // namespace testsupport
