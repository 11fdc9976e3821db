#include "RetryTables.h"

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

struct TableShape {
  const char* name;
  uint8_t steps;
  uint8_t bytesPerStep;
  // The leading steps whose offsets are known, step after step; the rest are placeholders.
  std::initializer_list<uint8_t> known;
};

// Shapes of the whole set. Tables whose steps are listed here carry their real offsets (for "24
// eD3" only its first two steps). Every other step is a PLACEHOLDER until the flash makers' offsets
// for that family are filled in: the first step zero, the others a small deterministic pattern.
//
// Where one message of the table choice names two different tables, the second carries a
// qualifier in brackets after the message's name.
const TableShape kShapes[] = {
    // SLC mode of TLC flash.
    {"24 eD3 D1", 4, 1, {}},
    {"32 eD3 D1", 4, 1, {}},
    {"A19 eD3 D1", 6, 1, {}},
    {"1z eD3 D1", 12, 2, {}},
    {"TSB Bics2 D1", 8, 1, {}},
    {"TSB Bics4 QLC D1", 9, 1, {}},
    {"Bics4 D1", 24, 1, {}},
    {"YMTC 3D D1", 10, 4, {}},
    {"YMTC DBS MLC D1", 5, 1, {}},
    {"19 eD3 D1", 5, 1, {0x00, 0x20, 0x40, 0xE0, 0xC0}},
    // Micron's retry options are chosen by number, not by offsets.
    {"IM D1", 16, 1, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
    {"SD Bics2 D1", 14, 1, {}},
    {"SD Bics3 eD3 D1 128Gb", 28, 1, {}},
    {"SD Bics3 eD3 D1 256Gb Normal", 11, 1, {}},
    {"TSB Bics3 eD3 D1 512Gb", 21, 1, {}},
    {"SD Bics4 eD3 D1 256Gb", 21, 1, {}},
    {"SD Bics4 eD3 D1 512Gb", 17, 1, {}},
    // TLC mode.
    {"24 eD3", 21, 7, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFB, 0xFC, 0x00, 0xFF, 0xFE, 0xFC, 0xFF}},
    {"32 eD3", 22, 7, {}},
    {"A19 eD3", 32, 7, {}},
    {"1z TSB eD3 D3", 71, 7, {}},
    {"TSB Bics2 eD3 D3", 77, 7, {}},
    {"TSB Bics3 eD3 D3 128Gb", 105, 7, {}},
    {"TSB Bics3 eD3 D3 256Gb", 56, 7, {}},
    {"TSB Bics3 eD3 D3 512Gb", 56, 7, {}},
    {"TSB Bics4 QLC D3", 56, 16, {}},
    {"YMTC 3D D3", 87, 12, {}},
    {"19 TSB eD3 D3", 21, 7, {}},
    {"YMTC DBS MLC D2", 5, 1, {}},
    {"TSB Bics4 eD3 D3 512Gb", 56, 7, {}},
    {"TSB Bics4 eD3 D3", 56, 7, {}},
    {"Sandisk A19 D3", 40, 7, {}},
    {"1z SD eD3 D3", 86, 7, {}},
    {"SD Bics2 D3", 58, 7, {}},
    {"TSB Bics3 eD3 D3", 83, 7, {}},
    {"SD Bics3 eD3 D3 128Gb", 35, 7, {}},
    {"TSB Bics3 eD3 D3 256Gb [SanDisk]", 87, 7, {}},
    {"TSB Bics3 eD3 D3 512Gb [SanDisk]", 41, 7, {}},
    {"24 eD3 D1 [SanDisk D3]", 36, 7, {}},
    {"SD Bics4 eD3 D3 256Gb", 65, 7, {}},
    {"SD Bics4 eD3 D3 512Gb", 33, 7, {}},
    {"TSB Bics4 D3", 56, 7, {}},
    // MLC flash.
    {"Sandisk 1z D2", 33, 4, {}},
    {"Sandisk 19 D2", 21, 2, {}},
    {"Sandisk 19 D2 [Toshiba]", 11, 5, {}},
    {"1z D2", 10, 5, {}},
    {"SAMSUNG D2", 26, 4, {}},
    {"D2", 6, 1, {0x00, 0x04, 0x7C, 0x78, 0x74, 0x08}},
    {"IM L95B", 10, 1, {0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0C, 0x00, 0x00, 0x00}},
    {"IM D2", 16, 1, {}},
    // Hynix 16 nm MLC, the update's table when the part's OTP area gives none.
    {"HY 16NM D2", 12, 4, {0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00, 0x03, 0x03, 0x02, 0xF8,
                           0xF1, 0xFD, 0xFC, 0xFA, 0xED, 0xFC, 0xFF, 0xF8, 0xE7, 0xFB, 0xF5, 0xF3,
                           0xDD, 0xF8, 0xFB, 0xF7, 0xD3, 0xE4, 0xEF, 0xEE, 0x0F, 0x0B, 0x12, 0x12,
                           0x0A, 0x08, 0x0E, 0x0C, 0x05, 0x08, 0x0B, 0x06, 0xFB, 0xF7, 0x07, 0xEF}},
};

constexpr size_t kTableCount = sizeof kShapes / sizeof kShapes[0];

// PLACEHOLDER offsets: level j of step s moves by 4 x ((s + 1) / 2) + j, downwards on odd steps,
// so that the steps stay distinct and small.
uint8_t placeholderOffset(unsigned step, unsigned level) {
  if (step == 0) return 0;
  const int magnitude = static_cast<int>(4 * ((step + 1) / 2) + level) & 0x3F;
  return static_cast<uint8_t>(step % 2 ? -magnitude : magnitude);
}

struct BuiltSet {
  std::vector<std::vector<uint8_t>> storage;
  std::vector<RetryTable> tables;
  BuiltSet() {
    storage.reserve(kTableCount);
    tables.reserve(kTableCount);
    for (const TableShape& s : kShapes) {
      std::vector<uint8_t> bytes(static_cast<size_t>(s.steps) * s.bytesPerStep + 2);
      bytes[0] = s.steps;
      bytes[1] = s.bytesPerStep;
      const uint8_t* known = s.known.begin();
      for (unsigned i = 0; i + 2 < bytes.size(); ++i)
        bytes[i + 2] = i < s.known.size() ? known[i] : placeholderOffset(i / s.bytesPerStep, i % s.bytesPerStep);
      storage.push_back(std::move(bytes));
      tables.push_back({s.name, s.steps, s.bytesPerStep, storage.back().data()});
    }
  }
};

const BuiltSet& builtSet() {
  static const BuiltSet set;
  return set;
}

}  // namespace

const RetryTable* RetryTableSet(size_t* count) {
  const BuiltSet& set = builtSet();
  if (count) *count = set.tables.size();
  return set.tables.data();
}

const RetryTable* FindRetryTable(const char* name) {
  if (!name) return nullptr;
  for (const RetryTable& t : builtSet().tables)
    if (std::strcmp(t.name, name) == 0) return &t;
  return nullptr;
}
