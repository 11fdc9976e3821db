// Sorts a drive's NAND flash into an SSD bin by its bad blocks: statistics per plane, die, plane
// pair and chip enable from the good-block counts of the flash record, the bin limits of the
// flash kind in "SSDBinList.csv" (first bin whose limits the drive meets), per-flash special
// limits in "SpecialRuleList.csv", and the skip rules of USB double-bin and SSD/PCIe sorting.
// Both files are read from the current working folder.
//
// Every index and divisor the files and the record give is checked: a record the statistics
// cannot use gives none (and a line in the bad-block text), missing cells read 0, cells past the
// header are ignored, and the texts stop at their size.
#pragma once

#include <cstdint>
#include <vector>

#include "FH_Paramater.h"

class CheckSSDBin {
 public:
  static constexpr int kMaxBinsWithLimits = 16;
  static constexpr int kMaxCe = 64;
  static constexpr int kNoBin = 255;
  static constexpr uint32_t kErrorCode = 0xFA11;

  CheckSSDBin();
  ~CheckSSDBin();
  CheckSSDBin(const CheckSSDBin&) = delete;
  CheckSSDBin& operator=(const CheckSSDBin&) = delete;

  // excludedCe -1: none. Collects the statistics and loads both lists.
  CheckSSDBin* Init(const FH_Paramater* record, uint8_t dieSelect, int excludedCe);
  void Release();
  // An argument of -1 takes the statistics value (255 when there are none).
  int SortBin(int planeMax, int dieMax, int third, int pairMax);
  int ApplySkipRules(int bin, bool usbDoubleBin);
  // False when a special rule was found, true when none matched.
  bool FindSpecialRule(int ruleKey);
  int GetSpecialLimit() const { return _specialLimit; }
  bool IsBelowSpecialLimit(int value) const { return value < _specialLimit; }
  bool IsAtLeastSpecialByte(uint8_t value) const { return value >= _specialByteLimit; }
  void SelectCe(int ce);
  void ResetKeys();
  static bool BinListExists();
  static void CopyParameters(FH_Paramater* destination, const FH_Paramater* source);
  static bool WithinLimits(bool flag, int a, int b, int c, int limitA, int limitB, int limitC, int d, int limitD);

  // Nothing in the program sets these; the tests do, so that every rule can be reached.
  void SetKeepBin4F(bool on) { _keepBin4F = on; }
  void SetSsdSorting(bool on) { _ssdSorting = on; }

  const char* GetCriteriaText() const { return _criteriaText; }
  const char* GetBadBlockText() const { return _badBlockText; }
  const char* GetSkipText() const { return _skipText; }
  uint32_t GetErrorCode() const { return _errorCode; }
  bool HasStatistics() const { return _haveStatistics; }
  uint32_t GetMaxBadPerPlane() const { return _maxBadPerPlane; }
  uint32_t GetMaxBadPerDie() const { return _maxBadPerDie; }
  uint32_t GetMaxBadPerCe() const { return _maxBadPerCe; }
  uint32_t GetMaxBadPerPair() const { return _maxBadPerPair; }
  // Per chip enable: max per plane, max per die, total, max per plane pair.
  const uint32_t* GetCeMaxima(int ce) const { return ce >= 0 && ce < kMaxCe ? _ceMaxima[ce] : nullptr; }
  int GetMakerGroup() const { return _makerGroup; }
  int GetCellType() const { return _cellType; }
  int GetGeneration() const { return _generation; }
  int GetBinListVersion() const { return _binListVersion; }
  int GetBinListRows() const { return _binListRows; }
  int GetSpecialRows() const { return _specialRows; }
  int GetBinCount() const { return _binCount; }
  std::vector<uint32_t> GetBinsWithLimits() const {
    return std::vector<uint32_t>(_binsWithLimits, _binsWithLimits + _binsWithLimitsCount);
  }
  bool CriteriaFound() const { return _criteriaFound; }
  bool HasBin4A() const { return _hasBin4A; }
  bool Bin0FMet() const { return _bin0FMet; }
  bool Bin04DieFailure() const { return _bin04DieFailure; }

 private:
  void DeriveKeys();
  void CollectBadBlocks();
  void LoadBinList();
  void LoadSpecialRules();
  // The value at (line, cell) of a table; 0 outside it.
  static int32_t Cell(const std::vector<int32_t>& table, int columns, int lines, int line, int cell);

  FH_Paramater _fh;
  char _binListName[64];
  int _binListRows;
  int _binListVersion;
  int _makerGroup;
  int _cellType;
  int _generation;
  bool _criteriaFound;
  char _criteriaText[1024];
  uint8_t _design;
  int _binPosition;
  uint8_t _dieSelect;
  char _badBlockText[8192];
  char _skipText[128];
  uint32_t _downMask;
  uint32_t _upMask;
  uint32_t _errorMask;
  uint32_t _errorPosition;
  uint32_t _binsWithLimits[kMaxBinsWithLimits];
  int _binsWithLimitsCount;
  uint32_t _errorCode;
  uint8_t _firstCe;
  uint8_t _endCe;
  uint8_t _excludedCe;
  uint32_t _blocksPerPlane;
  uint32_t _maxBadPerPlane;
  uint32_t _maxBadPerDie;
  uint32_t _maxBadPerCe;
  uint32_t _maxBadPerPair;
  uint32_t _ceMaxima[kMaxCe][4];
  bool _keepBin4F;
  bool _hasBin4A;
  bool _ssdSorting;
  bool _bin04DieFailure;
  bool _bin0FMet;
  bool _haveStatistics;
  char _specialName[64];
  int _specialVersion;
  int _specialRows;
  int _binListColumns;
  int _binListLines;
  std::vector<int32_t> _binTable;
  std::vector<uint32_t> _binNumbers;
  int _firstLimitColumn;
  int _binCount;
  int _specialColumns;
  int _specialLines;
  std::vector<int32_t> _specialTable;
  int _specialLimitColumn;
  int _specialLimit;
  uint8_t _specialByteLimit;
};

// The position of the first `c` in `text`, or the text's length when there is none.
int IndexOfChar(const char* text, char c);
