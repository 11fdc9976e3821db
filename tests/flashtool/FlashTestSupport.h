// Fixtures of the flash-tool library's tests: a fresh current folder (the library's relative
// Windows paths land there), CSV rows of the flash database, and zeroed records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FH_Paramater.h"
#include "TestMachine.h"

namespace flashtest {

class ScopedCurrentFolder {
 public:
  ScopedCurrentFolder();
  ~ScopedCurrentFolder();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path old_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);

// A header of `columns` columns (name, 7 ID bytes, parameters).
std::string csvHeader(int columns = 68);
// A row "name,0xID0,...,0xP0,..." of `columns` columns; parameters not given are 0x00. Ends with
// "\r\n".
std::string csvRow(const std::string& name, const std::vector<uint8_t>& id, const std::map<int, uint8_t>& params,
                   int columns = 68);

// Parameter bytes of a plain part: 2 levels, 2 planes, 4 dies (P11 = 2), 256 pages per block,
// 2048 blocks, 16384 + 1952 bytes a page, row valid.
std::map<int, uint8_t> plainParams();

// Slots of a lookup: `ids[n]` in slot n.
std::vector<uint8_t> slots(const std::vector<std::vector<uint8_t>>& ids, size_t slotCount = 32);

std::unique_ptr<FH_Paramater> zeroRecord();

}  // namespace flashtest
