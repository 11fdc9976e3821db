#include "FlashTestSupport.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace flashtest {

ScopedCurrentFolder::ScopedCurrentFolder() : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir_.path());
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  std::filesystem::current_path(old_);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string csvHeader(int columns) {
  std::string h = "Name";
  for (int i = 1; i < columns; ++i) h += ",C" + std::to_string(i);
  return h + "\r\n";
}

std::string csvRow(const std::string& name, const std::vector<uint8_t>& id, const std::map<int, uint8_t>& params,
                   int columns) {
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

std::map<int, uint8_t> plainParams() {
  return {{2, 2},     {4, 2},     {11, 2},    {17, 0x00}, {18, 0x01}, {20, 40},
          {31, 0x00}, {32, 0x08}, {33, 0x00}, {34, 0x40}, {35, 0xA0}, {45, 1}};
}

std::vector<uint8_t> slots(const std::vector<std::vector<uint8_t>>& ids, size_t slotCount) {
  std::vector<uint8_t> s(16 * slotCount, 0);
  for (size_t n = 0; n < ids.size(); ++n)
    if (!ids[n].empty()) std::memcpy(&s[16 * n], ids[n].data(), ids[n].size());
  return s;
}

std::unique_ptr<FH_Paramater> zeroRecord() {
  auto fh = std::make_unique<FH_Paramater>();
  std::memset(fh.get(), 0, sizeof *fh);
  return fh;
}

}  // namespace flashtest
