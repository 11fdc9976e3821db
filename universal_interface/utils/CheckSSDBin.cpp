/*
 * Turns the good-block counts of a flash record into bad-block maxima and compares them with
 * limits read from two CSV lists. Init copies the record, collects the maxima and loads both
 * lists; SortBin then derives the flash's keys, finds its row and picks the first bin whose limits
 * hold. ApplySkipRules may replace that bin, using the masks and the list of limited bins SortBin
 * left in the object, so it has to run after SortBin. FindSpecialRule searches the second list
 * with the same keys plus one from the caller. SelectCe narrows the statistics, after which
 * SortBin must run again.
 */
#include "utils/CheckSSDBin.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "MemManager.h"
#include "UFWCheck.h"

namespace {

constexpr const char* kBinListFile = "SSDBinList.csv";
constexpr const char* kSpecialFile = "SpecialRuleList.csv";
constexpr int kLineLimit = 2047;   // characters of a line
constexpr int kHeaderLine = 6;     // line 7, counted from 0
constexpr int kFirstDataLine = 7;  // line 8
constexpr int kMinBinListVersion = 60;
// Cells 0 to 10 in that order, so the limit is cell 9 and the byte limit cell 10;
// _specialLimitColumn has to agree with this layout.
constexpr int kSpecialCells = 11;  // label, seven keys, rule key, limit, byte limit

// Appends to a fixed text, stopping at its size.
void append(char* text, size_t size, const char* format, ...) {
  // The text must already be terminated, which is why its users set the first character to 0
  // before the first append. With 120 of 128 characters used, seven more fit and the rest is cut.
  const size_t used = std::strlen(text);
  if (used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + used, size - used, format, args);
  va_end(args);
}

// The opened flag tells a missing file from an empty one, since both give no lines. Each entry
// keeps its line feed, which cellsOf removes later.
std::vector<std::string> readLines(const char* path, bool& opened) {
  std::vector<std::string> lines;
  ScopedFile f(path, "r");
  opened = f.Get() != nullptr;
  if (!opened) return lines;
  char buffer[kLineLimit + 1];
  while (std::fgets(buffer, sizeof buffer, f.Get())) lines.emplace_back(buffer);
  return lines;
}

// Splits at every comma, with no special treatment of quotes. Empty cells are kept so that
// positions still match the header: "a,,b" gives three cells, and an empty line gives one empty
// cell.
std::vector<std::string> cellsOf(const std::string& line) {
  std::vector<std::string> cells;
  size_t start = 0;
  for (size_t at = line.find(','); at != std::string::npos; at = line.find(',', start)) {
    cells.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  std::string last = line.substr(start);
  while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
  cells.push_back(last);
  return cells;
}

std::string firstWord(const std::string& cell) {
  const size_t from = cell.find_first_not_of(" \t");
  if (from == std::string::npos) return {};
  const size_t to = cell.find_first_of(" \t", from);
  return cell.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// A header cell that opens a bin's group: "B", a decimal digit, and a '_' in its first word.
bool opensBin(const std::string& cell) {
  // The digit test keeps ordinary header words that merely start with B from opening a group:
  // "B4A_x" passes, "Block_x" does not.
  const std::string w = firstWord(cell);
  return w.size() >= 2 && w[0] == 'B' && w[1] >= '0' && w[1] <= '9' && w.find('_') != std::string::npos;
}

// Reads what stands between the leading letter and the '_' as hexadecimal, so "B4A_x" gives 0x4A,
// which is 74. A word without '_' gives 0.
uint32_t binNumber(const std::string& cell) {
  const std::string w = firstWord(cell);
  const size_t bar = w.find('_');
  if (w.size() < 2 || bar == std::string::npos || bar < 1) return 0;
  return static_cast<uint32_t>(std::strtoul(w.substr(1, bar - 1).c_str(), nullptr, 16));
}

// A table of `columns` x `lines` values: line 1 cell 2, and every cell from position 1 on of the
// lines from line 8 on; cells past the columns are left out.
std::vector<int32_t> tableOf(const std::vector<std::string>& lines, int columns) {
  // Stored line by line, so cell c of line l lies at l * columns + c. The zero fill is what short
  // lines, the label column and the skipped header lines read as. Callers pass at least 2 columns,
  // so that the version cell has a place.
  std::vector<int32_t> table(size_t(columns) * lines.size(), 0);
  for (size_t l = 0; l < lines.size(); ++l) {
    if (l != 0 && l < size_t(kFirstDataLine)) continue;
    const auto cells = cellsOf(lines[l]);
    for (size_t c = 1; c < cells.size() && c < size_t(columns); ++c) {
      if (l == 0 && c != 1) continue;
      table[l * size_t(columns) + c] = MemDecimal(cells[c].c_str());
    }
  }
  return table;
}

}  // namespace

CheckSSDBin::CheckSSDBin() {
  // With no record Init sets every field to its default and returns before it reads a file, so a
  // new object can be queried at once.
  Init(nullptr, 0, -1);
}

CheckSSDBin::~CheckSSDBin() {
  Release();
}

void CheckSSDBin::Release() {
  _binTable.clear();
  _binNumbers.clear();
  _specialTable.clear();
}

// The columns passed must be the width the table was built with, or the index lands in another
// cell. A list that was not loaded has 0 lines and so reads 0 everywhere.
int32_t CheckSSDBin::Cell(const std::vector<int32_t>& table, int columns, int lines, int line, int cell) {
  if (line < 0 || line >= lines || cell < 0 || cell >= columns) return 0;
  return table[size_t(line) * size_t(columns) + size_t(cell)];
}

// Order matters: old tables and state are cleared first, then the record is copied, and the
// chip-enable range is set before the statistics need it. The two switches _keepBin4F and
// _ssdSorting are cleared as well, so set them after Init.
CheckSSDBin* CheckSSDBin::Init(const FH_Paramater* record, uint8_t dieSelect, int excludedCe) {
  Release();
  std::memset(&_fh, 0, sizeof _fh);
  if (record) CopyParameters(&_fh, record);
  std::snprintf(_binListName, sizeof _binListName, "%s", kBinListFile);
  std::snprintf(_specialName, sizeof _specialName, "%s", kSpecialFile);
  _binListRows = 0;
  _binListVersion = 0;
  _makerGroup = -1;
  _cellType = -1;
  _generation = 0;
  _criteriaFound = false;
  _criteriaText[0] = 0;
  _design = 0;
  _binPosition = -1;
  _dieSelect = dieSelect;
  _firstCe = _endCe = 0;
  _excludedCe = 255;
  _badBlockText[0] = 0;
  _skipText[0] = 0;
  _downMask = _upMask = _errorMask = _errorPosition = 0;
  std::memset(_binsWithLimits, 0, sizeof _binsWithLimits);
  _binsWithLimitsCount = 0;
  _errorCode = 0;
  _blocksPerPlane = 0;
  _maxBadPerPlane = _maxBadPerDie = _maxBadPerCe = _maxBadPerPair = 0;
  std::memset(_ceMaxima, 0, sizeof _ceMaxima);
  _keepBin4F = _hasBin4A = _ssdSorting = _bin04DieFailure = _bin0FMet = false;
  _haveStatistics = false;
  _specialVersion = 0;
  _specialRows = -1;
  _binListColumns = _binListLines = 0;
  _firstLimitColumn = 8;
  _binCount = 0;
  _specialColumns = _specialLines = 0;
  _specialLimitColumn = 9;
  _specialLimit = 0;
  _specialByteLimit = 0;
  if (!record) return this;

  // Each die select owns a block of CEPerSelect chip enables. With CEPerSelect 4 and dieSelect 1
  // the range is 4 to 7, and _endCe is 8, one past the last.
  _firstCe = static_cast<uint8_t>(_fh.CEPerSelect * dieSelect);
  _endCe = static_cast<uint8_t>(_firstCe + _fh.CEPerSelect);
  // 255 stands for no exclusion: the loops stop below _endCe, which is at most 255, so they never
  // meet it.
  _excludedCe = excludedCe == -1 ? 255 : static_cast<uint8_t>(excludedCe);
  CollectBadBlocks();
  LoadBinList();
  LoadSpecialRules();
  return this;
}

// Equal pointers are left out because memcpy must not be given overlapping memory; a null on
// either side makes the call do nothing.
void CheckSSDBin::CopyParameters(FH_Paramater* destination, const FH_Paramater* source) {
  if (destination && source && destination != source) std::memcpy(destination, source, sizeof *destination);
}

bool CheckSSDBin::BinListExists() {
  ScopedFile f(kBinListFile, "r");
  return f.Get() != nullptr;
}

bool CheckSSDBin::WithinLimits(bool, int a, int b, int c, int limitA, int limitB, int limitC, int d, int limitD) {
  // A limit below 1 means no limit. A limit of 20 accepts 20 and refuses 21, while a limit of 0
  // accepts any value.
  auto within = [](int v, int limit) { return limit < 1 || v <= limit; };
  return within(a, limitA) && within(b, limitB) && within(c, limitC) && within(d, limitD);
}

// ---- Keys ----

void CheckSSDBin::ResetKeys() {
  // DeriveKeys assigns only what it recognises, so the defaults have to be restored first;
  // otherwise an unknown maker or level count would keep the previous key.
  _makerGroup = -1;
  _cellType = -1;
  _generation = 0;
  _design = 0;
  DeriveKeys();
}

// Translates the record into the numbers the list rows are keyed by. An unrecognised maker or
// level count leaves -1 in place after ResetKeys.
void CheckSSDBin::DeriveKeys() {
  _design = _fh.Design();
  switch (_fh.maker()) {
    case FH_MAKER_TOSHIBA:
    case FH_MAKER_SANDISK:
      _makerGroup = 0;
      break;
    case FH_MAKER_MICRON:
    case FH_MAKER_INTEL:
      _makerGroup = 1;
      break;
    case FH_MAKER_HYNIX:
      _makerGroup = 2;
      break;
    case FH_MAKER_YMTC:
      _makerGroup = 3;
      break;
    default:
      break;
  }
  // Levels per cell become 0 to 3 for one to four bits: 8 levels are three bits and give 2.
  switch (_fh.LevelCount()) {
    case 2:
      _cellType = 0;
      break;
    case 4:
      _cellType = 1;
      break;
    case 8:
      _cellType = 2;
      break;
    case 16:
      _cellType = 3;
      break;
    default:
      break;
  }
  // Flash that is not 3D keeps generation 0, the default from ResetKeys.
  if (!_fh.b3D()) return;
  switch (_makerGroup) {
    case 0:
      // These tests are not exclusive and the last one that holds wins, so their order is part of
      // the rule: with both isBics3 and bBiCS4 set the result is 3 or 8, not 2.
      if (_fh.bTSB3D_G1) _generation = 1;
      if (_fh.isBics3) _generation = 2;
      if (_fh.bBiCS4) _generation = _fh.maker() == FH_MAKER_SANDISK && _fh.bBiCS4_B7 ? 8 : 3;
      if (_fh.bTSB3D_G4) _generation = 7;
      break;
    case 1:
      _generation = 5;
      break;
    case 2:
      _generation = 4;
      break;
    case 3:
      _generation = 6;
      break;
    default:
      break;
  }
}

// ---- Statistics ----

void CheckSSDBin::CollectBadBlocks() {
  // Everything is cleared before the checks, so an early return leaves zero maxima and no
  // statistics, and SortBin then answers 255 for values it should take from here.
  _badBlockText[0] = 0;
  _maxBadPerPlane = _maxBadPerDie = _maxBadPerCe = _maxBadPerPair = 0;
  _haveStatistics = false;
  const uint32_t planes = _fh.Plane();
  // A record whose plane count or chip-enable divisor the table cannot be read with gives none.
  if (planes == 0 || planes > FH_GOOD_BLOCK_PLANES || _fh.CEDivisor == 0) {
    append(_badBlockText, sizeof _badBlockText, "[***SSD***]Bad Block Info: none (Plane %u, CEDivisor %u)\n", planes,
           _fh.CEDivisor);
    return;
  }
  const uint32_t channels = _fh.ChannelNumber();
  const uint32_t dies = _fh.DieNumber;
  // Every entry the loops reach must lie in the record's table.
  for (uint32_t ce = _firstCe; ce < _endCe; ++ce) {
    if (ce == _excludedCe || ce >= uint32_t(kMaxCe)) continue;
    // This is the loop's entry formula with the last channel and die put in, the largest entry for
    // this chip enable, worked out in 64 bits so it cannot wrap. With dieSelect 0, 2 channels, 2
    // dies, CEPerSelect 4, CEDivisor 1 and ce 3 it gives ((0 + 1) * 2 + 1) * 4 + 3 = 15.
    const uint64_t last =
        ((uint64_t(_dieSelect) * channels + (channels ? channels - 1 : 0)) * dies + (dies ? dies - 1 : 0)) *
            _fh.CEPerSelect +
        ce / _fh.CEDivisor;
    if (channels && dies && last >= uint64_t(FH_GOOD_BLOCK_ENTRIES)) {
      append(_badBlockText, sizeof _badBlockText, "[***SSD***]Bad Block Info: none (entry %llu past the table)\n",
             static_cast<unsigned long long>(last));
      return;
    }
  }
  _blocksPerPlane = _fh.Block_Per_Die / planes;
  append(_badBlockText, sizeof _badBlockText, "[***SSD***]Bad Block Info:\n");
  // Planes are paired by p % pairs: with four planes, 0 goes with 2 and 1 with 3; with two planes
  // both fall into pair 0.
  const uint32_t pairs = planes / 2;  // none with one plane
  for (uint32_t ce = _firstCe; ce < _endCe; ++ce) {
    if (ce == _excludedCe || ce >= uint32_t(kMaxCe)) continue;
    uint32_t* m = _ceMaxima[ce];
    // Only the chip enables visited here are rewritten; after SelectCe the rows of the others
    // still hold the figures of the earlier collection.
    std::fill(m, m + 4, 0u);
    // Runs over every channel and die, so the figure per chip enable is a total, whereas dieSum
    // starts again for each die.
    uint32_t ceSum = 0;
    for (uint32_t channel = 0; channel < channels; ++channel) {
      for (uint32_t die = 0; die < dies; ++die) {
        uint32_t dieSum = 0;
        uint32_t pairSum[FH_GOOD_BLOCK_PLANES / 2] = {};
        const uint32_t entry =
            ((uint32_t(_dieSelect) * channels + channel) * dies + die) * _fh.CEPerSelect + ce / _fh.CEDivisor;
        for (uint32_t p = 0; p < planes; ++p) {
          const uint32_t good = _fh.GoodBlockCount[entry][p];
          // More good blocks than a plane holds counts no bad ones instead of wrapping.
          const uint32_t bad = good > _blocksPerPlane ? 0 : _blocksPerPlane - good;
          append(_badBlockText, sizeof _badBlockText, "         [***SSD***]CE:%d, Die:%d, Plane:%d -- Bad: %d\n",
                 int(ce), int(die), int(p), int(bad));
          dieSum += bad;
          ceSum += bad;
          _maxBadPerPlane = std::max(_maxBadPerPlane, bad);
          m[0] = std::max(m[0], bad);
          if (pairs) {
            uint32_t& pair = pairSum[p % pairs];
            pair += bad;
            // Taking the maximum while the pair is still being summed is sound because bad counts
            // are never negative: the last addition gives the full sum.
            _maxBadPerPair = std::max(_maxBadPerPair, pair);
            m[3] = std::max(m[3], pair);
          }
        }
        _maxBadPerDie = std::max(_maxBadPerDie, dieSum);
        m[1] = std::max(m[1], dieSum);
      }
    }
    _maxBadPerCe = std::max(_maxBadPerCe, ceSum);
    m[2] = std::max(m[2], ceSum);
  }
  append(_badBlockText, sizeof _badBlockText,
         "         [***SSD***]MaxBadbbyPlane:%d, MaxBadbyDie:%d, MaxBadbyCE:%d MaxBadBy2P:%d\n", int(_maxBadPerPlane),
         int(_maxBadPerDie), int(_maxBadPerCe), int(_maxBadPerPair));
  _haveStatistics = true;
}

// -1 keeps the current range and only collects again. The exclusion given to Init still applies to
// the chosen chip enable.
void CheckSSDBin::SelectCe(int ce) {
  if (ce != -1) {
    _firstCe = static_cast<uint8_t>(ce);
    _endCe = static_cast<uint8_t>(ce + 1);
  }
  CollectBadBlocks();
}

// ---- Lists ----

void CheckSSDBin::LoadBinList() {
  bool opened = false;
  const auto lines = readLines(_binListName, opened);
  if (!opened) return;
  _binListLines = static_cast<int>(lines.size());
  _binListColumns = 0;
  _firstLimitColumn = 0;
  std::vector<std::string> header;
  if (lines.size() > size_t(kHeaderLine)) {
    header = cellsOf(lines[kHeaderLine]);
    _binListColumns = static_cast<int>(header.size());
    for (size_t j = 0; j < header.size(); ++j)
      if (opensBin(header[j])) {
        _firstLimitColumn = static_cast<int>(j);
        break;
      }
  }
  // Each bin owns four neighbouring cells. A header of 20 cells with the first bin at 12 gives (20
  // - 12) / 4 = 2 bins, named by cells 12 and 16; an incomplete last group is dropped.
  _binCount = _binListColumns > _firstLimitColumn ? (_binListColumns - _firstLimitColumn) / 4 : 0;
  _binNumbers.assign(size_t(_binCount), 0);
  for (int k = 0; k < _binCount; ++k) _binNumbers[size_t(k)] = binNumber(header[size_t(_firstLimitColumn + 4 * k)]);
  _binTable = tableOf(lines, std::max(_binListColumns, 2));
  if (_binListColumns < 2) _binListColumns = 2;  // room for the version cell
  _binListVersion = Cell(_binTable, _binListColumns, _binListLines, 0, 1);
  // An older list is used, as the tools always did; the check only reports it.
  UFW_CHECK(_binListVersion >= kMinBinListVersion);
  _binListRows = _binListLines;
}

void CheckSSDBin::LoadSpecialRules() {
  bool opened = false;
  const auto lines = readLines(_specialName, opened);
  if (!opened) {
    _specialRows = -1;
    return;
  }
  _specialLines = static_cast<int>(lines.size());
  _specialColumns = lines.size() > size_t(kHeaderLine) ? static_cast<int>(cellsOf(lines[kHeaderLine]).size()) : 0;
  _specialTable = tableOf(lines, std::max(_specialColumns, 2));
  // The width has to repeat the one given to tableOf, as _specialColumns itself may be below 2.
  _specialVersion = Cell(_specialTable, std::max(_specialColumns, 2), _specialLines, 0, 1);
  _specialRows = _specialLines;
}

// ---- Sorting ----

int CheckSSDBin::SortBin(int planeMax, int dieMax, int third, int pairMax) {
  // Without statistics a value asked from them does not exist: never the best bin.
  if ((planeMax == -1 || dieMax == -1 || third == -1 || pairMax == -1) && !_haveStatistics) return kNoBin;
  // -1 asks for the collected maximum; the third value is the total per chip enable.
  if (planeMax == -1) planeMax = static_cast<int>(_maxBadPerPlane);
  if (dieMax == -1) dieMax = static_cast<int>(_maxBadPerDie);
  if (third == -1) third = static_cast<int>(_maxBadPerCe);
  if (pairMax == -1) pairMax = static_cast<int>(_maxBadPerPair);
  int result = kNoBin;
  ResetKeys();
  // Two-level flash of this maker group never uses the list: a design 0x24 with 4K pages gives bin
  // 1 up to 22 bad blocks in a plane and bin 2 from 23 on.
  if (_makerGroup == 0 && _cellType == 0) {
    if (_fh.PageSizeK == 4 && _design == 0x24) return planeMax <= 22 ? 1 : 2;
    if (_fh.PageSizeK == 8 && _design == 0x32) return planeMax <= 192 ? 1 : 2;
    return kNoBin;
  }
  _criteriaFound = false;
  _criteriaText[0] = 0;
  _binsWithLimitsCount = 0;
  _hasBin4A = false;
  const int cols = _binListColumns;
  int row = -1;
  const int keys[7] = {_makerGroup, _cellType, _generation, _design, _fh.DieNumber, _fh.Plane(), _fh.MaxBlock()};
  // The first row with all seven keys equal is used, so the order of rows matters when keys
  // repeat. No value acts as a wildcard here, unlike in FindSpecialRule.
  for (int line = kFirstDataLine; line < _binListLines && row < 0; ++line) {
    bool match = true;
    for (int k = 0; k < 7 && match; ++k) match = Cell(_binTable, cols, _binListLines, line, k + 1) == keys[k];
    if (match) row = line;
  }
  if (row < 0) return kNoBin;
  _criteriaFound = true;
  auto cell = [&](int c) { return Cell(_binTable, cols, _binListLines, row, c); };
  // Cells 1 to 7 are the keys, so limits that start after cell 8 leave room for the two skip
  // masks, the error mask and the error position.
  if (_firstLimitColumn > 8) {
    _downMask = static_cast<uint32_t>(cell(8));
    _upMask = static_cast<uint32_t>(cell(9));
    _errorMask = static_cast<uint32_t>(cell(10));
    _errorPosition = static_cast<uint32_t>(cell(11));
  }
  append(_criteriaText, sizeof _criteriaText, "[***SSD***]Bin sorting criteria:\n");
  std::vector<int> limits(size_t(4) * size_t(_binCount), 0);
  const uint16_t maxBlock = _fh.MaxBlock();
  for (int i = 0; i < 4 * _binCount; ++i) {
    const uint32_t bin = _binNumbers[size_t(i / 4)];
    int& limit = limits[size_t(i)];
    limit = cell(_firstLimitColumn + i);
    // The fourth cell completes a bin's group. The position a bin gets in this list is the bit
    // number that the masks in ApplySkipRules refer to, so bins without limits take no bit.
    if (i % 4 == 3 && std::any_of(&limits[size_t(i - 3)], &limits[size_t(i)] + 1, [](int v) { return v != 0; }) &&
        _binsWithLimitsCount < kMaxBinsWithLimits)
      _binsWithLimits[_binsWithLimitsCount++] = bin;
    // Zeroed limits take a bin out of the choice, since four zeros never select it. This happens
    // before the text is written, so the criteria text shows the limits in force.
    if (_binListVersion >= 15) {
      if (_makerGroup == 0 && _cellType == 2 && _generation == 3 &&
          (maxBlock == 1980 || maxBlock == 3960 || maxBlock == 3916 || maxBlock == 7832)) {
        if ((bin == 0x04 && _fh.maker() == FH_MAKER_SANDISK) || (bin == 0x4B && _fh.maker() == FH_MAKER_TOSHIBA))
          limit = 0;
      }
      if (_binListVersion >= 24 && !_keepBin4F && bin == 0x4F) limit = 0;
    }
    if (i % 4 == 0)
      append(_criteriaText, sizeof _criteriaText, "         [***SSD***]Bin %X: %d, ", bin, limit);
    else if (i % 4 == 3)
      append(_criteriaText, sizeof _criteriaText, "%d\n", limit);
    else
      append(_criteriaText, sizeof _criteriaText, "%d, ", limit);
    if (bin == 0x4A && limit != 0) _hasBin4A = true;
  }
  // A bin fails where one of its non-zero limits is exceeded; four zero limits never choose it.
  auto test = [&](int k, bool& allZero, bool& dieFailed) {
    // The order is plane, die, chip enable, pair. With limits 10, 0, 30, 0 a plane value of 10
    // passes, any die value passes, and a third value of 31 fails the bin.
    const int* l = &limits[size_t(4 * k)];
    allZero = l[0] == 0 && l[1] == 0 && l[2] == 0 && l[3] == 0;
    dieFailed = l[1] != 0 && dieMax > l[1];
    return (l[0] != 0 && planeMax > l[0]) || dieFailed || (l[2] != 0 && third > l[2]) || (l[3] != 0 && pairMax > l[3]);
  };
  // The first bin that holds ends the search, so the list must run from the strictest bin to the
  // loosest.
  for (int k = 0; k < _binCount && result == kNoBin; ++k) {
    _binPosition = k;
    const uint32_t bin = _binNumbers[size_t(k)];
    if (bin == 0x0F) continue;
    bool allZero = false, dieFailed = false;
    const bool failed = test(k, allZero, dieFailed);
    if (allZero) continue;
    if (failed && dieFailed && bin == 0x04) _bin04DieFailure = true;
    if (!failed) result = static_cast<int>(bin & 0xFF);
  }
  // Bin 0Fh is only looked at: meeting its limits sets a flag, never the result.
  for (int k = 0; k < _binCount; ++k) {
    if (_binNumbers[size_t(k)] != 0x0F) continue;
    bool allZero = false, dieFailed = false;
    const bool failed = test(k, allZero, dieFailed);
    if (!allZero && !failed) {
      _bin0FMet = true;
      break;
    }
  }
  // A row was found but no bin held, which gives 5; 255 is kept for flash the list does not know.
  return result == kNoBin ? 0x05 : result;
}

// The USB rules return on their own and never set the error code. The SSD rules run only with
// _ssdSorting on; otherwise the bin comes back unchanged.
int CheckSSDBin::ApplySkipRules(int bin, bool usbDoubleBin) {
  _skipText[0] = 0;
  const int original = bin;
  const int count = _binsWithLimitsCount;
  auto entry = [&](int n) { return static_cast<int>(_binsWithLimits[n]); };
  if (usbDoubleBin) {
    bool moved = false;
    // The fixed replacements serve lists without masks; a single non-zero mask switches them off
    // together with the A19 rule.
    if (_downMask == 0 && _upMask == 0) {
      if (bin == 0x2F)
        bin = 0x02;
      else if (bin == 0x3F)
        bin = 0x03;
      else if (bin == 0x04 || bin == 0x4F)
        bin = _hasBin4A ? 0x4A : 0x05;
      else if (bin == 0x4B)
        bin = 0x05;
      moved = bin != original;
      if (_fh.ED3() == 0 && _fh.Design() == 22 && bin != 0x1A && bin != 0x01) {
        append(_skipText, sizeof _skipText, "[***SSD***]Skip Bin A19 MLC for Double-Bin(USB)\n");
        bin = 0x05;
      }
    } else {
      // Walking from the top lets one bin move several places. With entries 1, 2, 3 and mask
      // binary 110, bin 3 becomes 2 at bit 2 and then 1 at bit 1.
      if (_downMask)
        for (int n = std::min(count, 32) - 1; n >= 0; --n)
          if ((_downMask >> n & 1) && bin == entry(n) && n - 1 >= 0 && entry(n - 1) != 0) bin = entry(n - 1);
      // Runs upwards for the same reason, and starts from the bin the down mask produced.
      if (_upMask)
        for (int n = 0; n < std::min(count, 32); ++n)
          if ((_upMask >> n & 1) && bin == entry(n) && n + 1 < count && entry(n + 1) != 0) bin = entry(n + 1);
      moved = bin != original;
    }
    // The A19 rule alone writes only its own line.
    if (moved) append(_skipText, sizeof _skipText, "[***SSD***]Skip Bin for Double-Bin(USB)\n");
    return bin;
  }
  if (!_ssdSorting) return bin;
  if (_errorMask != 0 && _errorPosition != 0) {
    // The error bit is tested before the position and leaves the bin as it is. Otherwise, with
    // position 3, the bins at 0 to 2 stay and later ones become 5; the break keeps that new 5 from
    // being matched again.
    for (int n = 0; n < count; ++n) {
      if (n < 32 && (_errorMask >> n & 1) && bin == entry(n)) {
        append(_skipText, sizeof _skipText, "[***SSD***]ERROR 0xFA11\n");
        _errorCode = kErrorCode;
        break;
      }
      if (bin == entry(n) && uint32_t(n) >= _errorPosition) {
        bin = 0x05;
        break;
      }
    }
  } else {
    const bool errorFamily = _fh.bN18A || _fh.bN28A || _fh.bB37R;
    if (errorFamily && (bin == 0x3F || bin == 0x03)) {
      append(_skipText, sizeof _skipText, "[***SSD***]ERROR 0xFA11\n");
      _errorCode = kErrorCode;
    }
    if (_fh.bB17A || _fh.bB27 || _fh.bB47R || errorFamily) {
      // Bins with a high digit and those without have separate thresholds: 0x1A and 0x3F stay,
      // 0x4A becomes 5; 0x03 stays, 0x04 becomes 5.
      if ((bin & 0xF0) ? bin >= 0x40 : bin >= 0x04) bin = 0x05;
    }
  }
  if (bin == 0x05 && original != 0x05)
    append(_skipText, sizeof _skipText, "[***SSD***]Skip Bin for SSD-Bin/PCIE-Bin\n");
  return bin;
}

bool CheckSSDBin::FindSpecialRule(int ruleKey) {
  ResetKeys();
  // A list without the limit cells has no rules.
  if (_specialRows < 0 || _specialColumns < kSpecialCells) return true;
  const int cols = _specialColumns;
  const int keys[8] = {_makerGroup,   _cellType,   _generation,    _design,
                       _fh.DieNumber, _fh.Plane(), _fh.MaxBlock(), ruleKey};
  for (int line = kFirstDataLine; line < _specialLines; ++line) {
    bool match = true;
    for (int k = 0; k < 8 && match; ++k) {
      const int32_t v = Cell(_specialTable, cols, _specialLines, line, k + 1);
      // -1 in the list matches any key, so a specific row must stand above a general one to be
      // used.
      match = v == -1 || v == keys[k];
    }
    if (!match) continue;
    // The limits are stored only on a match, so the limit getters belong to a call that returned
    // false.
    _specialLimit = Cell(_specialTable, cols, _specialLines, line, _specialLimitColumn);
    _specialByteLimit = static_cast<uint8_t>(Cell(_specialTable, cols, _specialLines, line, _specialLimitColumn + 1));
    return false;
  }
  return true;
}

int IndexOfChar(const char* text, char c) {
  // strchr also finds the terminator when c is 0; testing c sends that case to strlen, which gives
  // the same position.
  const char* at = std::strchr(text, c);
  return static_cast<int>(at && c ? at - text : std::strlen(text));
}
