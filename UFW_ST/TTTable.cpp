/*
 * Reads a text table of keyed byte rows into memory and finds rows by three key fields and the
 * first three data bytes. Load reads the whole file and parses it into a table of its own, which
 * becomes the shared instance only when the parse succeeds. Parse fills _keys and _data in step,
 * so one row number serves both, and the getters and Lookup stay within _rowCnt. Nothing here
 * locks, so Load and ReleaseInstance must not run alongside other use of the instance.
 */
#include "TTTable.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "TableText.h"

TTTable* TTTable::_inst = nullptr;

namespace {

constexpr char kRowMark[] = "@TT@";
constexpr size_t kRowMarkChars = sizeof kRowMark - 1;
constexpr char kEndMark[] = "@END@";
constexpr size_t kEndMarkChars = sizeof kEndMark - 1;
constexpr int kKeyCommas = 4;

bool markAt(const std::vector<char>& text, size_t at, size_t end, const char* mark, size_t chars) {
  return at + chars <= end && std::memcmp(text.data() + at, mark, chars) == 0;
}

bool readWhole(const char* path, std::vector<char>& text) {
  // The pointer closes the file on every return path and skips fclose when it holds null, so a
  // null path or a failed open just ends in false.
  std::unique_ptr<FILE, int (*)(FILE*)> f(path ? std::fopen(path, "rb") : nullptr, &std::fclose);
  if (!f) return false;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  text.resize(static_cast<size_t>(size));
  return std::fread(text.data(), 1, text.size(), f.get()) == text.size();
}

// Frees the instance when the program ends.
struct ExitRelease {
  ~ExitRelease() { TTTable::ReleaseInstance(); }
} g_exitRelease;

}  // namespace

TTTable::TTTable() : _rowCnt(0) {}

TTTable::~TTTable() {
  Release();
}

void TTTable::Release() {
  _keys.clear();
  _data.clear();
  _rowCnt = 0;
}

void TTTable::ReleaseInstance() {
  // Pointers that GetKey, GetData or Lookup returned lead into the rows and are dead after this.
  delete _inst;
  _inst = nullptr;
}

TTTable* TTTable::Load(const char* path) {
  if (_inst) return _inst;
  std::vector<char> text;
  if (!readWhole(path, text)) return nullptr;
  std::unique_ptr<TTTable> table(new TTTable);
  if (!table->Parse(text)) return nullptr;
  _inst = table.release();
  return _inst;
}

bool TTTable::Parse(const std::vector<char>& text) {
  const size_t size = text.size();
  size_t start = 0;
  while (start < size && !markAt(text, start, size, kRowMark, kRowMarkChars)) ++start;
  if (start == size) return false;
  size_t end = start;
  int rows = 0;
  // The first pass counts the row marks before the end mark; the count sizes the reserves and is
  // checked against the parsed rows at the end.
  for (; end < size; ++end) {
    if (markAt(text, end, size, kEndMark, kEndMarkChars)) break;
    if (markAt(text, end, size, kRowMark, kRowMarkChars)) ++rows;
  }
  if (end == size) return false;
  _keys.reserve(static_cast<size_t>(rows));
  _data.reserve(static_cast<size_t>(rows));
  for (size_t at = start; at < end; ++at) {
    if (!markAt(text, at, end, kRowMark, kRowMarkChars)) continue;
    // The row's commas and its line feed, all before the end mark.
    size_t commas[kKeyCommas];
    int found = 0;
    size_t lineFeed = at;
    for (; lineFeed < end && text[lineFeed] != '\n'; ++lineFeed)
      if (text[lineFeed] == ',' && found < kKeyCommas) commas[found++] = lineFeed;
    if (lineFeed == end || found < kKeyCommas) return false;
    const size_t dataStart = commas[3] + 1;
    // The data text stops two characters before the line feed (its CR and one more): with fewer
    // between the comma and the line feed its length would be negative.
    if (lineFeed < dataStart + 2) return false;
    // For "@TT@,a,b,c,4B01," with CR LF, the fourth comma is at offset 10 and the line feed at 17,
    // so the data starts at 11 and has 17 - 2 - 11 = 4 characters: bytes 4B and 01. The key spans
    // offsets 5 to 9, "a,b,c".
    const size_t dataChars = lineFeed - 2 - dataStart;
    _keys.emplace_back(text.data() + commas[0] + 1, commas[3] - commas[0] - 1);
    std::vector<uint8_t> bytes(dataChars / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<uint8_t>(HexPairToByte(text.data() + dataStart + 2 * i));
    _data.push_back(std::move(bytes));
  }
  // Set only after every row is in, so a table whose parse broke off still reports no rows.
  _rowCnt = rows;
  return static_cast<int>(_keys.size()) == rows;
}

int TTTable::RowCount() const {
  return _rowCnt;
}

const char* TTTable::GetKey(int row) const {
  return row >= 0 && row < _rowCnt ? _keys[static_cast<size_t>(row)].c_str() : nullptr;
}

const uint8_t* TTTable::GetData(int row) const {
  return row >= 0 && row < _rowCnt ? _data[static_cast<size_t>(row)].data() : nullptr;
}

size_t TTTable::GetDataLength(int row) const {
  return row >= 0 && row < _rowCnt ? _data[static_cast<size_t>(row)].size() : 0;
}

namespace {

// Whether `key` from `at` starts with `field`; `at` moves past it and the one separator after it.
bool fieldAt(const std::string& key, size_t& at, const char* field, bool last) {
  const size_t chars = std::strlen(field);
  // An offset equal to the key's size is allowed and compares against an empty rest; a larger one
  // would make compare throw.
  if (at > key.size() || key.compare(at, chars, field) != 0) return false;
  at += chars;
  if (last) return true;
  if (at >= key.size()) return false;
  // The separator is skipped without looking at it. With field "ab" and key "abc,d,e" the 'c' is
  // skipped, and the next field "d" then fails against ",d,e".
  ++at;
  return true;
}

bool byteAt(const std::vector<uint8_t>& data, size_t at, int value, bool any) {
  if (any) return true;
  return at < data.size() && data[at] == value;
}

}  // namespace

const uint8_t* TTTable::Lookup(const char* field1, const char* field2, const char* field3, int a, int b, int c,
                               int* row) const {
  if (!field1 || !field2 || !field3) return nullptr;
  for (int i = 0; i < _rowCnt; ++i) {
    const std::string& key = _keys[static_cast<size_t>(i)];
    const std::vector<uint8_t>& data = _data[static_cast<size_t>(i)];
    size_t at = 0;
    if (!fieldAt(key, at, field1, false) || !fieldAt(key, at, field2, false) || !fieldAt(key, at, field3, true))
      continue;
    if (!byteAt(data, 0, a, false) || !byteAt(data, 1, b, b >= 255) || !byteAt(data, 2, c, c == 255)) continue;
    if (row) *row = i;
    return data.data();
  }
  return nullptr;
}
