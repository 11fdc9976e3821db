/*
 * Provides owning memory buffers with the fills, counts, sorts and loaders that work on them, plus
 * file wrappers, a text buffer, bit-error helpers and a simple file archive. The two-dimensional
 * buffers keep a column's rows next to each other, so cell (c, r) lies at c * _row + r. Indices
 * are checked through UFW_CHECK, and a rejected access yields zero or does nothing. Text loaders
 * share LoadTextFile, which counts the lines, allocates and then parses. The random fills share
 * the C library's generator state, and the archive functions share one FilePacker instance that
 * must be created first.
 */
#include "MemManager.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <functional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "UFWCheck.h"
#include "platform/win32.h"

namespace {

// Added to the clock by CharMemMgr::Rand's reseed, so that two fills in one second differ.
std::atomic<uint32_t> g_reseedCounter{0};

constexpr int kScratchWords = 16384;  // the distinct-value draws of the fixed fills
constexpr int kPieceChars = 512;      // one AppendFormat piece, terminator included

// Decides which characters belong to a token, not whether they are hex digits: every ASCII letter
// and the minus pass. That keeps "0x1F" and "-5" whole; anything else separates tokens.
bool isHexChar(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-';
}

// The decimal conversion of the Windows C library: signed 32-bit, saturating at its limits.
int32_t decimal(const char* text) {
  // Parsed in 64 bits first so that clamping can work: "3000000000" becomes 2147483647. Text
  // without digits gives 0.
  const long long v = std::strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

uint64_t hexValue(const char* text) {
  return std::strtoull(text, nullptr, 16);
}

// A fraction with a point, whatever the process's locale.
double fraction(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are stepped over
  // before the call.
  if (*text == '+') ++text;
  // Stays 0 when the text holds no number, because from_chars leaves the value untouched on an
  // error.
  double v = 0;
  std::from_chars(text, text + std::strlen(text), v);
  return v;
}

// Hex applies to the integer types only; fractions ignore it. A decimal is sign-extended before
// the final cast, so "-1" fills a 64-bit unsigned cell with all ones, and hex "1FF" in a byte cell
// keeps 0xFF.
template <class T>
T convert(const char* token, bool hex) {
  if constexpr (std::is_same_v<T, double>) {
    return fraction(token);
  } else {
    if (hex) return static_cast<T>(hexValue(token));
    // Widened from the signed 32-bit value, also for the 64-bit elements.
    return static_cast<T>(static_cast<int64_t>(decimal(token)));
  }
}

// Writes a value followed by a comma. Byte and 16-bit cells take the last branch and are widened,
// so they print as numbers and not as characters.
template <class T>
void formatValue(FILE* f, T v) {
  if constexpr (std::is_same_v<T, double>) {
    // The longest double needs 309 digits before the point; with sign, point and five decimals
    // that is 316 characters, so the buffer has room for the terminator.
    char text[384];
    const auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 5);
    *r.ptr = 0;
    std::fprintf(f, "%s,", text);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    std::fprintf(f, "%d,", v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    std::fprintf(f, "%u,", v);
  } else {
    std::fprintf(f, "%llu,", static_cast<unsigned long long>(v));
  }
}

FILE* openNarrow(const char* path, const char* mode) {
  FILE* f = nullptr;
  if (!path || fopen_s(&f, path, mode) != 0) return nullptr;
  return f;
}

// The mode is plain ASCII, so it is widened character by character, up to 31 of them. An empty
// mode is refused before it reaches the C library.
FILE* openWide(const wchar_t* path, const char* mode) {
  if (!path) return nullptr;
  wchar_t wideMode[32] = {};
  size_t n = 0;
  for (; mode[n] && n + 1 < 32; ++n) wideMode[n] = static_cast<wchar_t>(mode[n]);
  if (!UFW_CHECK(n > 0)) return nullptr;
  return _wfopen(path, wideMode);
}

// The clock counts whole seconds, so two reseeds within one second start the same sequence.
void reseed() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

int countBits(uint8_t b) {
  return __builtin_popcount(b);
}

}  // namespace

// ---- Two-dimensional buffers ----

template <class T>
MemMgr2D<T>::MemMgr2D() : _col(0), _row(0), _data(nullptr) {}

// The members are cleared before Allocate runs, because Allocate starts by freeing _data.
template <class T>
MemMgr2D<T>::MemMgr2D(int c, int r, bool zeroFill) : _col(0), _row(0), _data(nullptr) {
  Allocate(c, r, zeroFill);
}

template <class T>
MemMgr2D<T>::~MemMgr2D() {
  Release();
}

// Leaves a null pointer and zero sizes, so a second call is harmless and the bounds check then
// rejects every index.
template <class T>
void MemMgr2D<T>::Release() {
  std::free(_data);
  _data = nullptr;
  _col = _row = 0;
}

// The old contents go first, so a refused size or a failed allocation leaves an empty buffer. The
// product is checked in 64 bits because 65536 by 65536 would wrap in 32. Sizes are set only once
// memory exists, and without zeroFill the cells start with undefined contents.
template <class T>
bool MemMgr2D<T>::Allocate(int c, int r, bool zeroFill) {
  Release();
  if (!UFW_CHECK(c > 0 && r > 0 && int64_t(c) * r <= INT_MAX)) return false;
  const size_t n = size_t(c) * size_t(r);
  _data = static_cast<T*>(zeroFill ? std::calloc(n, sizeof(T)) : std::malloc(n * sizeof(T)));
  if (!_data) return false;
  _col = c;
  _row = r;
  return true;
}

template <class T>
bool MemMgr2D<T>::InBounds(int c, int r) const {
  return UFW_CHECK(c >= 0 && r >= 0 && c < _col && r < _row);
}

template <class T>
void MemMgr2D<T>::MemSet(T value) {
  std::fill(_data, _data + Size(), value);
}

// In a buffer of 3 columns and 4 rows, cell (2, 1) is element 9. Out of bounds gives zero, which
// looks the same as a stored zero.
template <class T>
T MemMgr2D<T>::Get(int c, int r) const {
  return InBounds(c, r) ? _data[c * _row + r] : T{};
}

template <class T>
void MemMgr2D<T>::Set(T value, int c, int r) {
  if (InBounds(c, r)) _data[c * _row + r] = value;
}

// Prints a row per line, although the rows of a column are what lies together in memory. The close
// is part of the result, since buffered text may fail to reach the disk only then.
template <class T>
bool MemMgr2D<T>::DumpText(const char* path, const char* caption) const {
  FILE* f = openNarrow(path, "w");
  if (!f) return false;
  std::fprintf(f, "%s\n", caption ? caption : "");
  for (int r = 0; r < _row; ++r) {
    for (int c = 0; c < _col; ++c) formatValue(f, _data[c * _row + r]);
    std::fputc('\n', f);
  }
  std::fputc('\n', f);
  return std::fclose(f) == 0;
}

// Returns the number of rows loaded, or 0. The file is read twice, first to size the buffer and
// then to fill it. A missing file or a bad column count returns before the old contents are
// released.
template <class T>
int MemMgrText<T>::LoadTextFile(const char* path, int columns, const MemTextLoad& how, bool requireEmpty) {
  if (requireEmpty && !UFW_CHECK(this->_data == nullptr)) return 0;
  FILE* f = openNarrow(path, "r");
  if (!f) return 0;
  // Closes the file on each of the return paths below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
  // A line longer than the limit is read in pieces, and each piece counts as a row. Both passes
  // use the same limit, so their counts agree.
  std::vector<char> line(size_t(how.lineLimit) + 1);
  int lines = 0;
  while (std::fgets(line.data(), how.lineLimit, f)) ++lines;
  // A file of fewer lines than the skip loads no row.
  const int rows = std::max(0, lines - std::max(0, how.skipLines));
  if (!UFW_CHECK(columns > 0)) return 0;
  // New cells start zeroed: a line that fills fewer of them leaves zeros, never old memory.
  this->Release();
  if (rows == 0 || !this->Allocate(columns, rows, true)) return 0;
  std::rewind(f);
  const bool csv = how.split == MemTextLoad::Split::Csv || how.split == MemTextLoad::Split::CsvTwoCharacters;
  const bool twoCharacters =
      how.split == MemTextLoad::Split::TwoCharacters || how.split == MemTextLoad::Split::CsvTwoCharacters;
  int index = 0;
  while (std::fgets(line.data(), how.lineLimit, f)) {
    const int r = index++ - how.skipLines;
    if (r < 0) continue;
    if (r >= rows) break;  // the file grew since it was counted
    char* text = line.data();
    const size_t len = std::strlen(text);
    // Ignores columns beyond the requested number. Using rows as the stride is right because
    // Allocate has just set _row to it.
    auto store = [&](int c, const char* token) {
      if (c < columns) this->_data[c * rows + r] = convert<T>(token, how.hex);
    };
    int column = 0;
    size_t start = 0;
    for (size_t i = 0; i < len && column < columns; ++i) {
      // In CSV mode only a comma separates cells. Otherwise any character outside a token does,
      // including the newline, which thereby ends the last token of a line.
      const bool separator = csv ? text[i] == ',' : !isHexChar(text[i]);
      if (!separator) continue;
      text[i] = 0;
      if (twoCharacters && i - start < 2) {
        start = i;  // a short token is dropped; the next one starts at this separator
        continue;
      }
      // A skipped cell still advances the column, so later cells keep their column number from the
      // file and the skipped ones stay zero.
      if (column >= how.skipCells) store(column, text + start);
      ++column;
      start = i + 1;
    }
    // Handles the cell after the last separator, which has none behind it in CSV mode. For "1,2,3"
    // with its newline this stores the 3, and the conversion stops at the newline.
    if (column >= 1 && column < columns && len > start + 1) store(column, text + start);
  }
  return rows;
}

// ---- CharMemMgr ----

void CharMemMgr::Resize(int c, int r) {
  // Old contents are not carried over; the resized buffer starts at zero.
  Allocate(c, r, true);
}

// The sum wraps at 256: adding 10 to 250 stores and returns 4.
uint8_t CharMemMgr::ValueAdd(uint8_t value, int c, int r) {
  if (!InBounds(c, r)) return 0;
  return _data[c * _row + r] = static_cast<uint8_t>(_data[c * _row + r] + value);
}

uint8_t CharMemMgr::ValueOr(uint8_t value, int c, int r) {
  if (!InBounds(c, r)) return 0;
  return _data[c * _row + r] |= value;
}

uint8_t CharMemMgr::ValueAnd(uint8_t value, int c, int r) {
  if (!InBounds(c, r)) return 0;
  return _data[c * _row + r] &= value;
}

int CharMemMgr::CountOne(int len) const {
  return CountOne(0, len);
}

int CharMemMgr::CountOne(int offset, int len) const {
  if (!UFW_CHECK(len >= 0 && len <= Size()) || !UFW_CHECK(offset >= 0 && offset + len <= Size())) return 0;
  int n = 0;
  for (int i = 0; i < len; ++i) n += countBits(_data[offset + i]);
  return n;
}

int CharMemMgr::Count(uint8_t value) const {
  return static_cast<int>(std::count(_data, _data + Size(), value));
}

bool CharMemMgr::Sort(bool ascending) {
  if (ascending)
    std::sort(_data, _data + Size());
  else
    std::sort(_data, _data + Size(), std::greater<uint8_t>());
  return true;
}

void CharMemMgr::Rand(bool reseedNow) {
  // The counter changes the seed even when the clock second has not advanced.
  if (reseedNow) std::srand(static_cast<unsigned>(std::time(nullptr)) + g_reseedCounter++);
  for (int i = 0; i < Size(); ++i) _data[i] = static_cast<uint8_t>(std::rand());
}

// The caller's block must hold Size() bytes, as its length cannot be checked here.
int CharMemMgr::BitDiff(const uint8_t* other) const {
  return BitDiff(other, Size());
}

int CharMemMgr::BitDiff(const uint8_t* other, int len) const {
  if (!UFW_CHECK(len >= 0 && len <= Size())) return 0;
  int n = 0;
  for (int i = 0; i < len; ++i) n += countBits(static_cast<uint8_t>(_data[i] ^ other[i]));
  return n;
}

// Changes this buffer, while BitXORTo changes the caller's block. Applying the same block twice
// restores the original bytes.
int CharMemMgr::BitXOR(const uint8_t* other) {
  for (int i = 0; i < Size(); ++i) _data[i] ^= other[i];
  return Size();
}

int CharMemMgr::BitXORTo(uint8_t* other) const {
  for (int i = 0; i < Size(); ++i) other[i] ^= _data[i];
  return Size();
}

// Equal bits become 1, so matching bytes turn into 0xFF.
int CharMemMgr::BitXNOR(const uint8_t* other) {
  for (int i = 0; i < Size(); ++i) _data[i] = static_cast<uint8_t>(~(_data[i] ^ other[i]));
  return Size();
}

int CharMemMgr::BitXNORTo(uint8_t* other) const {
  for (int i = 0; i < Size(); ++i) other[i] = static_cast<uint8_t>(~(_data[i] ^ other[i]));
  return Size();
}

void CharMemMgr::Rand_rang(bool reseedNow, uint8_t lo, uint8_t hi) {
  if (reseedNow) reseed();
  if (hi < lo) return MemSet(lo);
  // The modulo keeps the draw inside both limits: with 10 to 13, a draw of 201 gives 201 % 4 + 10
  // = 11. The width is computed as int, so the full range 0 to 255 has width 256 and does not wrap
  // to zero.
  for (int i = 0; i < Size(); ++i) _data[i] = static_cast<uint8_t>((std::rand() & 0xFF) % (hi - lo + 1) + lo);
}

// Returns 0, 1 for reversed limits or 2 for a section outside the buffer. The sum of offset and
// length is taken in 64 bits so it cannot wrap past the check.
int CharMemMgr::Rand_rang_len(bool reseedNow, uint8_t lo, uint8_t hi, int offset, int len) {
  if (reseedNow) reseed();
  if (hi < lo) return 1;
  if (offset < 0 || len < 0 || int64_t(offset) + len > Size()) return 2;
  if (hi == lo) {
    MemSet(lo);
    return 0;
  }
  for (int i = 0; i < len; ++i) _data[offset + i] = static_cast<uint8_t>((std::rand() & 0xFF) % (hi - lo + 1) + lo);
  return 0;
}

// Draws sixteen distinct bytes and copies the first len of them. The draw is repeated until a
// value is new, so a range under sixteen values would loop forever; code 16 stops that, and code
// 17 stops a length beyond the block.
int CharMemMgr::Rand_rang_fixed_0(bool reseedNow, uint8_t lo, uint8_t hi, int offset, int len) {
  if (reseedNow) reseed();
  if (hi < lo) return 1;
  if (offset < 0 || len < 0 || int64_t(offset) + len > Size()) return 2;
  if (hi == lo) {
    MemSet(lo);
    return 0;
  }
  // Sixteen distinct values need a range of sixteen, and the block holds sixteen bytes.
  if (hi - lo + 1 < 16) return 16;
  if (len > 16) return 17;
  uint8_t block[16];
  for (int k = 0; k < 16; ++k) {
    uint8_t v;
    do v = static_cast<uint8_t>((std::rand() & 0xFF) % (hi - lo + 1) + lo);
    while (std::find(block, block + k, v) != block + k);
    block[k] = v;
  }
  std::memcpy(_data + offset, block, size_t(len));
  return 0;
}

namespace {

// The fixed 16-bit fills: len / 2 distinct values (even ones only with `evenOnly`) in [lo, hi].
int fixedWords(CharMemMgr& m, bool reseedNow, uint32_t lo, uint32_t hi, int offset, int len, bool evenOnly) {
  if (reseedNow) reseed();
  const int size = m.Size();
  if (len % 2 != 0) return 1;
  if (lo > hi) return 2;
  if (offset < 0 || len < 0 || int64_t(offset) + len > size) return 3;
  if (hi == lo) {
    m.MemSet(static_cast<uint8_t>(lo));
    return 4;
  }
  const uint64_t span = uint64_t(hi) - lo + 1;
  // Counts the even values in the range: for 3 to 10 this is 5 - 2 + 1 = 4, namely 4, 6, 8 and 10.
  const uint64_t values = evenOnly ? uint64_t(hi / 2) - (uint64_t(lo) + 1) / 2 + 1 : span;
  // Without enough candidates the loop below could not finish. The test uses the words of the
  // whole buffer, which is at least as strict as the len / 2 that are drawn.
  if (values < uint64_t(size / 2)) return 16;
  if (len > kScratchWords) return 17;
  std::vector<uint16_t> words;
  std::unordered_set<uint64_t> seen;
  while (words.size() < size_t(len / 2)) {
    const uint64_t v = uint64_t(std::rand()) % span + lo;
    if ((evenOnly && (v & 1)) || !seen.insert(v).second) continue;
    words.push_back(static_cast<uint16_t>(v));
  }
  uint8_t* at = m.Data() + offset;
  for (size_t k = 0; k < words.size(); ++k) {
    // Words are stored low byte first: 0x1234 becomes 34 12.
    at[2 * k] = static_cast<uint8_t>(words[k]);
    at[2 * k + 1] = static_cast<uint8_t>(words[k] >> 8);
  }
  return 0;
}

}  // namespace

int CharMemMgr::Rand_rang_fixed_1(bool reseedNow, uint32_t lo, uint32_t hi, int offset, int len) {
  return fixedWords(*this, reseedNow, lo, hi, offset, len, false);
}

int CharMemMgr::Rand_rang_fixed_2(bool reseedNow, uint32_t lo, uint32_t hi, int offset, int len) {
  return fixedWords(*this, reseedNow, lo, hi, offset, len, true);
}

// Loads the file as a buffer of one row with a column per byte, and returns the byte count. The
// old contents are released before opening, so a failure leaves the buffer empty. After a short
// read the check reports it and the remaining bytes are zero.
int CharMemMgr::LoadBinary(const char* path) {
  Release();
  FILE* f = openNarrow(path, "rb");
  if (!f) return 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(f);
  std::rewind(f);
  if (size <= 0 || size > INT_MAX || !Allocate(static_cast<int>(size), 1, true)) return 0;
  const size_t got = std::fread(_data, 1, size_t(size), f);
  UFW_CHECK(got == size_t(size));
  return _col;
}

void CharMemMgr::SaveBinary(const char* path, const uint8_t* block, int len) {
  FILE* f = openNarrow(path, "wb");
  if (!UFW_CHECK(f != nullptr)) return;
  const size_t wlen = len > 0 ? std::fwrite(block, 1, size_t(len), f) : 0;
  std::fclose(f);
  UFW_CHECK(wlen == size_t(std::max(len, 0)));
}

int CharMemMgr::LoadText(const char* path, int columns, bool hex, int skip) {
  return LoadTextFile(path, columns, {MemTextLoad::Split::TwoCharacters, 2048, hex, skip, 0}, false);
}

// ---- ShortMemMgr, UIntMemMgr, UInt64MemMgr ----

namespace {

// Narrow types are widened for the addition, so the cast brings the sum back and makes it wrap.
template <class T>
T addAt(T* data, int at, T value) {
  return data[at] = static_cast<T>(data[at] + value);
}

// Exchanges the row 0 cells of two columns; in a one-row buffer those are the whole columns.
template <class T>
void swapColumns(T* data, int rows, int col, int c0, int c1) {
  if (UFW_CHECK(c0 >= 0 && c1 >= 0 && c0 < col && c1 < col)) std::swap(data[c0 * rows], data[c1 * rows]);
}

}  // namespace

uint16_t ShortMemMgr::ValueAdd(uint16_t value, int c, int r) {
  return InBounds(c, r) ? addAt(_data, c * _row + r, value) : 0;
}

void ShortMemMgr::Swap(int c0, int c1) {
  swapColumns(_data, _row, _col, c0, c1);
}

uint32_t UIntMemMgr::ValueAdd(uint32_t value, int c, int r) {
  return InBounds(c, r) ? addAt(_data, c * _row + r, value) : 0;
}

void UIntMemMgr::Swap(int c0, int c1) {
  swapColumns(_data, _row, _col, c0, c1);
}

// Insists on an empty buffer, unlike the byte and int loaders, which replace what they hold.
int UIntMemMgr::LoadText(const char* path, int columns, bool hex, int skip) {
  return LoadTextFile(path, columns, {MemTextLoad::Split::EveryToken, 8192, hex, skip, 0}, true);
}

uint64_t UInt64MemMgr::ValueAdd(uint64_t value, int c, int r) {
  return InBounds(c, r) ? addAt(_data, c * _row + r, value) : 0;
}

void UInt64MemMgr::Swap(int c0, int c1) {
  swapColumns(_data, _row, _col, c0, c1);
}

int UInt64MemMgr::LoadText(const char* path, int columns, bool hex, int skip) {
  return LoadTextFile(path, columns, {MemTextLoad::Split::EveryToken, 8192, hex, skip, 0}, true);
}

// ---- IntMemMgr ----

void IntMemMgr::Resize(int c, int r) {
  Allocate(c, r, true);
}

int32_t IntMemMgr::ValueAdd(int32_t value, int c, int r) {
  if (!InBounds(c, r)) return 0;
  // Wraps as the element type does.
  return _data[c * _row + r] = static_cast<int32_t>(static_cast<uint32_t>(_data[c * _row + r]) + uint32_t(value));
}

// The mean is exact only while the column's sum fits a signed 32-bit number. The division is
// defined because a valid column implies at least one row.
double IntMemMgr::Avg(int c) const {
  if (!UFW_CHECK(c >= 0 && c < _col)) return 0;
  uint32_t sum = 0;  // a 32-bit sum, wrapping
  for (int r = 0; r < _row; ++r) sum += static_cast<uint32_t>(_data[c * _row + r]);
  return static_cast<double>(static_cast<int32_t>(sum)) / _row;
}

// Scores each row by itself plus half its neighbours and a quarter of the next ones, in integer
// division. For 0, 4, 10, 6, 0 the middle row scores 10 + 5 + 0 = 15. Two rows at either end have
// no full neighbourhood and are left out, so fewer than five rows find nothing.
bool IntMemMgr::FindPeak(int c, int& row, int& score) const {
  row = -1;
  score = 0;
  if (!UFW_CHECK(c >= 0 && c < _col)) return false;
  const int32_t* v = _data + c * _row;
  for (int x = 2; x <= _row - 3; ++x) {
    const int s = v[x] + (v[x - 1] + v[x + 1]) / 2 + (v[x - 2] + v[x + 2]) / 4;
    if (s > score) {  // a later row only with a strictly higher score
      row = x;
      score = s;
    }
  }
  return row >= 0 && score > 0;
}

// Searches column by column and stops at the first hit. Without one, the caller's c and r keep
// their old values.
bool IntMemMgr::ValueAt(int32_t value, int& c, int& r) const {
  for (int cc = 0; cc < _col; ++cc)
    for (int rr = 0; rr < _row; ++rr)
      if (_data[cc * _row + rr] == value) {
        c = cc;
        r = rr;
        return true;
      }
  return false;
}

// Sorts the first len elements downwards, whereas QuickSort below sorts upwards.
bool IntMemMgr::Sort(int len) {
  if (len > Size() || len < 0) return false;
  std::sort(_data, _data + len, std::greater<int32_t>());
  return true;
}

// Both bounds are inclusive, so n elements are sorted with 0 and n - 1.
void IntMemMgr::QuickSort(int32_t* a, int lo, int hi) {
  if (lo >= hi) return;
  const int32_t pivot = a[lo + (hi - lo) / 2];
  int i = lo, j = hi;
  while (i <= j) {
    while (a[i] < pivot) ++i;
    while (a[j] > pivot) --j;
    // Equal elements are swapped too, which moves both indices and guarantees that the loop ends.
    if (i <= j) std::swap(a[i++], a[j--]);
  }
  QuickSort(a, lo, j);
  QuickSort(a, i, hi);
}

namespace {

struct Pair {
  int index;
  int32_t value;
};

// The index breaks ties, so the resulting order does not depend on how the sort moves equal
// values.
bool pairLess(const Pair* a, const Pair* b) {
  return a->value != b->value ? a->value < b->value : a->index < b->index;
}

// Ascending by value, then by index, in the Hoare manner around the middle element.
void quickSortPairs(Pair** p, int lo, int hi) {
  if (lo >= hi) return;
  // Points at the pair and not at its slot, so swapping slots does not change the pivot.
  const Pair* pivot = p[lo + (hi - lo) / 2];
  int i = lo, j = hi;
  while (i <= j) {
    while (pairLess(p[i], pivot)) ++i;
    while (pairLess(pivot, p[j])) --j;
    if (i <= j) std::swap(p[i++], p[j--]);
  }
  quickSortPairs(p, lo, j);
  quickSortPairs(p, i, hi);
}

}  // namespace

// Ranks the first n values of a one-row buffer without changing it. The values 5, 9, 5 give the
// indices 1, 2, 0. valueOut may be null, indexOut may not unless n is 0.
bool IntMemMgr::Sort2D(int* indexOut, int32_t* valueOut, int n) const {
  if (_row != 1 || n > Size() || n < 0) return false;
  // Sized once up front, because order keeps pointers into it that a growing vector would
  // invalidate.
  std::vector<Pair> pairs(static_cast<size_t>(n));
  std::vector<Pair*> order(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    pairs[size_t(k)] = {k, _data[k]};
    order[size_t(k)] = &pairs[size_t(k)];
  }
  quickSortPairs(order.data(), 0, n - 1);
  // Largest value first; among equal values the higher index first.
  for (int k = 0; k < n; ++k) {
    const Pair* p = order[size_t(n - 1 - k)];
    indexOut[k] = p->index;
    if (valueOut) valueOut[k] = p->value;
  }
  return true;
}

int IntMemMgr::LoadText(const char* path, int columns, bool hex, int skip) {
  return LoadTextFile(path, columns, {MemTextLoad::Split::EveryToken, 8192, hex, skip, 0}, false);
}

int IntMemMgr::LoadCsv(const char* path, int columns, bool hex, int skipLines, int skipCells) {
  return LoadTextFile(path, columns, {MemTextLoad::Split::Csv, 8192, hex, skipLines, skipCells}, false);
}

int DoubleMemMgr::LoadCsv(const char* path, int columns, int skipLines) {
  return LoadTextFile(path, columns, {MemTextLoad::Split::CsvTwoCharacters, 2048, false, skipLines, 0}, false);
}

// The template bodies live in this source file, so other element types would not link without a
// line here. MemMgrText has no 16-bit instance.
template class MemMgr2D<uint8_t>;
template class MemMgr2D<uint16_t>;
template class MemMgr2D<int32_t>;
template class MemMgr2D<uint32_t>;
template class MemMgr2D<uint64_t>;
template class MemMgr2D<double>;
template class MemMgrText<uint8_t>;
template class MemMgrText<int32_t>;
template class MemMgrText<uint32_t>;
template class MemMgrText<uint64_t>;
template class MemMgrText<double>;

// ---- UInt3DMemMgr ----

UInt3DMemMgr::UInt3DMemMgr(int c, int r, int p) : _len(0), _col(0), _row(0), _phase(0), _data(nullptr) {
  if (!UFW_CHECK(c > 0 && r > 0 && p > 0 && int64_t(c) * r * p <= INT_MAX)) return;
  _data = static_cast<uint32_t*>(std::calloc(size_t(c) * r * p, sizeof(uint32_t)));
  // The sizes stay zero when allocation fails, so MemSet covers nothing and Get and Set are
  // rejected.
  if (!_data) return;
  _col = c;
  _row = r;
  _phase = p;
  _len = c * r * p;
}

UInt3DMemMgr::~UInt3DMemMgr() {
  std::free(_data);
}

void UInt3DMemMgr::MemSet(uint32_t value) {
  std::fill(_data, _data + _len, value);
}

// The phase index runs fastest: in a 2 by 3 by 4 buffer, (1, 2, 3) is element (3 + 2) * 4 + 3 =
// 23, the last one.
uint32_t UInt3DMemMgr::Get(int c, int r, int p) const {
  if (!UFW_CHECK(c >= 0 && r >= 0 && p >= 0 && c < _col && r < _row && p < _phase)) return 0;
  return _data[(c * _row + r) * _phase + p];
}

void UInt3DMemMgr::Set(uint32_t value, int c, int r, int p) {
  if (UFW_CHECK(c >= 0 && r >= 0 && p >= 0 && c < _col && r < _row && p < _phase))
    _data[(c * _row + r) * _phase + p] = value;
}

// ---- FileMemMgr ----

FileMemMgr::FileMemMgr(const wchar_t* path, bool readOnly) : _readOnly(readOnly), _fptr(nullptr), _wname{}, _name{} {
  // A missing or overlong path leaves the object without a file; the length limit is what allows
  // the unbounded copy below.
  if (!UFW_CHECK(path && std::wcslen(path) < size_t(kNameChars))) return;
  std::wcscpy(_wname, path);
  _fptr = openWide(path, readOnly ? "rb" : "w+b");
  UFW_CHECK(_fptr != nullptr);
}

FileMemMgr::FileMemMgr(const char* path, bool readOnly) : _readOnly(readOnly), _fptr(nullptr), _wname{}, _name{} {
  if (!UFW_CHECK(path && std::strlen(path) < size_t(kNameChars))) return;
  std::strcpy(_name, path);
  // A writable file starts empty: an old one of that name goes first.
  if (!readOnly) DeleteFileA(path);
  _fptr = openNarrow(path, readOnly ? "rb" : "w+b");
  UFW_CHECK(_fptr != nullptr);
}

FileMemMgr::~FileMemMgr() {
  Close();
}

// Returns 0 without a file, 0xFFFFFFFF when the seek fails and otherwise the bytes read, which can
// be fewer than asked for.
uint32_t FileMemMgr::ReadAt(long offset, void* buffer, uint32_t size) {
  if (!UFW_CHECK(_fptr != nullptr)) return 0;
  if (std::fseek(_fptr, offset, SEEK_SET) != 0) return 0xFFFFFFFFu;
  const size_t r = std::fread(buffer, 1, size, _fptr);
  UFW_CHECK(r == size);
  return static_cast<uint32_t>(r);
}

uint32_t FileMemMgr::Read(void* buffer, uint32_t size) {
  if (!UFW_CHECK(_fptr != nullptr)) return 0;
  const size_t r = std::fread(buffer, 1, size, _fptr);
  UFW_CHECK(r == size);
  return static_cast<uint32_t>(r);
}

// A writable file is open for both directions, and C requires a seek or flush between writing and
// reading. Use ReadAt, SeekEnd or Rewind when switching.
uint32_t FileMemMgr::Write(const void* buffer, uint32_t size) {
  if (!UFW_CHECK(!_readOnly) || !UFW_CHECK(_fptr != nullptr)) return 0;
  const size_t r = std::fwrite(buffer, 1, size, _fptr);
  UFW_CHECK(r == size);
  return static_cast<uint32_t>(r);
}

bool FileMemMgr::SeekEnd() {
  return _fptr && std::fseek(_fptr, 0, SEEK_END) == 0;
}

int FileMemMgr::Rewind() {
  return _fptr ? std::fseek(_fptr, 0, SEEK_SET) : -1;
}

// Clearing the pointer makes a second close, such as the one from the destructor, do nothing.
void FileMemMgr::Close() {
  if (!_fptr) return;
  if (!_readOnly) std::fflush(_fptr);
  std::fclose(_fptr);
  _fptr = nullptr;
}

// ---- ScopedFile ----

ScopedFile::ScopedFile() : _fptr(nullptr), _mode{} {}

ScopedFile::ScopedFile(const char* path, const char* mode) : ScopedFile() {
  Open(path, mode);
}

ScopedFile::ScopedFile(const wchar_t* path, const char* mode) : ScopedFile() {
  Open(path, mode);
}

ScopedFile::~ScopedFile() {
  Close();
}

// One object holds one file at a time, so Close must come before another Open. The mode is copied
// because Close looks in it for a 'w'. A failed open shows only as a null Get() here, while the
// wide variant also reports it.
void ScopedFile::Open(const char* path, const char* mode) {
  if (!UFW_CHECK(!_fptr)) return;
  std::snprintf(_mode, sizeof _mode, "%s", mode ? mode : "");
  _fptr = openNarrow(path, _mode);
}

void ScopedFile::Open(const wchar_t* path, const char* mode) {
  if (!UFW_CHECK(!_fptr)) return;
  std::snprintf(_mode, sizeof _mode, "%s", mode ? mode : "");
  _fptr = openWide(path, _mode);
  UFW_CHECK(_fptr != nullptr);
}

void ScopedFile::Close() {
  if (!_fptr) return;
  if (std::strchr(_mode, 'w')) std::fflush(_fptr);
  std::fclose(_fptr);
  _fptr = nullptr;
}

// Leaves the position at the start of the file, so call it before reading and not in between.
long ScopedFile::Size() {
  if (!_fptr || std::fseek(_fptr, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(_fptr);
  std::rewind(_fptr);
  return size;
}

int ScopedFile::Rewind() {
  return _fptr ? std::fseek(_fptr, 0, SEEK_SET) : -1;
}

// ---- TextBuffer ----

TextBuffer::TextBuffer(int capacity) : _capacity(std::max(capacity, 1)), _text(new char[size_t(_capacity) + 1]) {
  _text[_capacity] = 0;
  Clear();
}

TextBuffer::~TextBuffer() {
  delete[] _text;
}

// Writing two terminators fits because the constructor raises the capacity to at least 1 and
// allocates one byte more.
void TextBuffer::Clear() {
  _text[0] = 0;
  _text[1] = 0;
}

char* TextBuffer::AppendFormat(const char* format, ...) {
  char piece[kPieceChars];
  va_list args;
  va_start(args, format);
  // A piece longer than 511 characters is cut here and reported by the check.
  const int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  UFW_CHECK(n >= 0 && n < kPieceChars);
  // What does not fit the capacity is left out.
  const size_t used = std::strlen(_text);
  // The terminator has its own byte beyond the capacity. With capacity 10 and 8 characters used, a
  // piece of 5 contributes 2.
  const size_t room = size_t(_capacity) - used;
  const size_t take = std::min(std::strlen(piece), room);
  std::memcpy(_text + used, piece, take);
  _text[used + take] = 0;
  return _text;
}

int32_t MemDecimal(const char* text) {
  return decimal(text);
}

// ---- Utilities ----

namespace {
constexpr uint32_t kChunk = 1024;  // bytes a DiffBitCheckPerK chunk compares
}  // namespace

// Counts eight bytes at a time and the remainder singly: 20 bytes are two words and four bytes.
// The copy into w avoids any alignment demand on the block.
int Utilities::Count1(const uint8_t* block, uint32_t len) const {
  int n = 0;
  uint32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, block + i, 8);
    n += __builtin_popcountll(w);
  }
  for (; i < len; ++i) n += countBits(block[i]);
  return n;
}

int Utilities::DiffBit(const uint8_t* a, const uint8_t* b, uint32_t len) const {
  std::vector<uint8_t> scratch(len);
  for (uint32_t i = 0; i < len; ++i) scratch[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  return Count1(scratch.data(), len);
}

// True means too many differing bits: some chunk exceeded the threshold, or the short tail
// exceeded its scaled share. For 2560 bytes and a threshold of 40, the 512-byte tail may differ in
// up to 20 bits. With a length of 0 the maximum is reported as -1.
bool Utilities::DiffBitCheckPerK(const uint8_t* a, const uint8_t* b, uint32_t len, int threshold, int* maxOut,
                                 int* totalOut) const {
  int max = -1;
  int total = 0;
  const uint32_t chunks = len / kChunk;
  for (uint32_t k = 0; k < chunks; ++k) {
    const int d = DiffBit(a + size_t(k) * kChunk, b + size_t(k) * kChunk, kChunk);
    total += d;
    max = std::max(max, d);
  }
  const uint32_t rest = len % kChunk;
  int dRest = 0;
  if (rest) {
    dRest = DiffBit(a + len - rest, b + len - rest, rest);
    total += dRest;
    max = std::max(max, dRest);
  }
  if (maxOut) *maxOut = max;
  if (totalOut) *totalOut = total;
  if (max > threshold) return true;
  // A short last chunk is held to the threshold scaled down to its length.
  return dRest > static_cast<int>((int64_t(threshold) * int64_t(rest)) / int64_t(kChunk));
}

// Returns true on failure. Each group holds a unit followed by its bitwise inverse, and a byte
// counts as good when the two complement each other, such as 5A and A5. Every position is taken
// from the first group where it is good, so the groups can repair one another. On true, out may be
// partly filled.
bool Utilities::FindRightData(const uint8_t* block, uint32_t unitLen, uint32_t total, uint8_t* out) const {
  // A group is two units: a unit whose double does not fit 32 bits wrapped to a divisor of 0.
  if (unitLen == 0 || unitLen > UINT32_MAX / 2) return true;
  const uint32_t groups = total / (2 * unitLen);
  if (groups == 0) return true;  // nothing recovered: the caller must not take `out` as data
  std::vector<bool> found(unitLen, false);
  uint32_t missing = unitLen;
  for (uint32_t g = 0; g < groups && missing; ++g) {
    const uint8_t* group = block + size_t(2) * unitLen * g;
    for (uint32_t i = 0; i < unitLen; ++i) {
      if (found[i]) continue;
      if ((group[i] ^ group[unitLen + i]) == 0xFF) {
        out[i] = group[i];
        found[i] = true;
        --missing;
      }
    }
  }
  return missing != 0;
}

// Flips exactly count different bits, since a repeated position would flip a bit back and is drawn
// again. Position 19 is bit 3 of byte 2. More flips than bits returns -1, which also keeps the
// loop finite.
int Utilities::MakeRandomErrorBit(uint8_t* block, uint32_t len, uint32_t count) const {
  const uint64_t bits = uint64_t(len) * 8;
  if (count > bits) return -1;
  std::unordered_set<uint64_t> flipped;
  while (flipped.size() < count) {
    const uint64_t pos = uint64_t(std::rand()) % bits;
    if (!flipped.insert(pos).second) continue;
    block[pos / 8] ^= static_cast<uint8_t>(1u << (pos & 7));
  }
  return 0;
}

int Utilities::MakeRandomErrorBitPerK(uint8_t* block, uint32_t len, uint32_t countPerK) const {
  if (countPerK > kChunk * 8) return -1;
  // Covers whole 1024-byte chunks; a shorter tail receives no errors.
  for (uint32_t at = 0; at + kChunk <= len; at += kChunk) MakeRandomErrorBit(block + at, kChunk, countPerK);
  return 0;
}

// ---- Free routines ----

int LongestZeroRun(const uint8_t* block, int* start, int* end) {
  int best = 0, bestStart = 0, run = 0;
  for (int i = 0; i < 512; ++i) {
    // The block must hold 512 bytes. A strictly longer run is needed to replace the best, so the
    // first of equal runs wins. Zeros at 3 to 6 give length 4, start 6 - 4 + 1 = 3 and end 6;
    // without zeros all three are 0.
    run = block[i] == 0 ? run + 1 : 0;
    if (run > best) {
      best = run;
      bestStart = i - run + 1;
    }
  }
  if (start) *start = best ? bestStart : 0;
  if (end) *end = best ? bestStart + best - 1 : 0;
  return best;
}

int CountLeadingZeroBytes(const uint8_t* block, uint32_t len) {
  uint32_t n = 0;
  while (n < len && block[n] == 0) ++n;
  return static_cast<int>(n);
}

void WriteFile(const char* path, const uint8_t* block, uint32_t len) {
  FILE* f = openNarrow(path, "wb");
  if (!f) return;
  if (len) std::fwrite(block, len, 1, f);
  std::fclose(f);
}

bool FillPattern(uint8_t* destination, const uint8_t* pattern, uint32_t total, uint32_t patternLen) {
  if (!UFW_CHECK(patternLen > 0)) return false;
  uint32_t at = 0;
  // Copies whole patterns and then the beginning of one more: 10 bytes of a 4-byte pattern are two
  // copies and 2 bytes.
  for (uint32_t k = 0; k < total / patternLen; ++k, at += patternLen)
    std::memcpy(destination + at, pattern, patternLen);
  std::memcpy(destination + at, pattern, total % patternLen);
  return true;
}

long FileSize(FILE* f) {
  if (!f || std::fseek(f, 0, SEEK_END) != 0) return 0;
  const long size = std::ftell(f);
  std::rewind(f);
  return size;
}

void HexDump(FILE* f, const uint8_t* block, uint32_t len) {
  if (!f) return;
  for (uint32_t line = 0; line < (len + 15) / 16; ++line) {
    // A line needs at most 79 characters, even with an eight-digit offset, so nothing is cut at
    // this capacity.
    TextBuffer text(320);
    const uint32_t first = line * 16;
    const uint32_t n = std::min<uint32_t>(16, len - first);
    text.AppendFormat("   %04X: ", first);
    for (uint32_t j = 0; j < n; ++j) text.AppendFormat("%02X%c", block[first + j], j == 7 ? '-' : ' ');
    text.AppendFormat("  ");
    for (uint32_t j = 0; j < n; ++j) {
      const uint8_t c = block[first + j];
      const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      text.AppendFormat("%c", letter ? static_cast<char>(c) : '.');
    }
    std::fprintf(f, "%s\n", text.Data());
    std::fflush(f);
  }
}

// Appends to the list without clearing it and returns how many pieces were added. Empty pieces
// between delimiters are kept but a trailing one is not: "a,,b," gives "a", "" and "b". An empty
// delimiter would match forever and returns -1.
int Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& list) {
  if (delimiter.empty()) return -1;
  int pieces = 0;
  size_t start = 0;
  for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, start)) {
    list.push_back(text.substr(start, at - start));
    ++pieces;
    start = at + delimiter.size();
  }
  if (start < text.size()) {
    list.push_back(text.substr(start));
    ++pieces;
  }
  return pieces;
}

// Votes byte by byte over the repeated records and returns the smallest winning count over the
// positions, a measure of how sure the result is. For copies 7, 9, 7 the counts of earlier equals
// are 0, 0 and 1, so 7 wins with 2 votes. On a tie, the value that reached the count first stays.
uint8_t MajorityVote(const uint8_t* block, uint32_t total, uint8_t* out, uint32_t recordLen) {
  if (recordLen == 0) return 0;
  const uint32_t copies = total / recordLen;
  if (copies == 0) return 0;
  uint8_t weakest = 0xFF;
  for (uint32_t p = 0; p < recordLen; ++p) {
    int bestCount = -1;
    uint8_t winner = 0;
    for (uint32_t k = 0; k < copies; ++k) {
      const uint8_t v = block[p + k * recordLen];
      uint8_t equal = 0;  // an 8-bit counter, as the record format has it
      for (uint32_t j = 0; j < k; ++j)
        if (block[p + j * recordLen] == v) ++equal;
      if (equal > bestCount) {
        bestCount = equal;
        winner = v;
      }
    }
    out[p] = winner;
    weakest = std::min<uint8_t>(weakest, static_cast<uint8_t>(bestCount + 1));
  }
  return weakest;
}

char NibbleToHexChar(uint8_t value, bool upperCase) {
  if (value < 10) return static_cast<char>('0' + value);
  if (value < 16) return static_cast<char>((upperCase ? 'A' : 'a') + value - 10);
  return 0;
}

// A character that is no hex digit gives 0, the same as '0', so callers must check validity
// themselves.
uint8_t HexCharToNibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Needs two characters of room per byte, adds no terminator and returns the number of bytes, not
// of characters.
uint32_t BytesToHex(const uint8_t* bytes, uint32_t len, char* out) {
  for (uint32_t i = 0; i < len; ++i) {
    out[2 * i] = NibbleToHexChar(bytes[i] >> 4, true);
    out[2 * i + 1] = NibbleToHexChar(bytes[i] & 0x0F, true);
  }
  return len;
}

FILE* OpenFileRetry(const char* path, const char* mode, int tries, uint32_t pauseMs) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    // The pause comes before each retry, not before the first attempt: three tries sleep at most
    // twice.
    if (attempt) Sleep(pauseMs);
    if (FILE* f = openNarrow(path, mode)) return f;
  }
  return nullptr;
}

// ---- FilePacker ----

FilePacker* FilePacker::_instance = nullptr;

FilePacker::~FilePacker() {
  for (FilePackEntry* e = _head; e;) {
    FilePackEntry* next = e->next;
    delete e;
    e = next;
  }
}

// Just one packer can exist at a time; a second Create returns null until Destroy has run.
FilePacker* FilePacker::Create(const char* name) {
  if (!UFW_CHECK(!_instance)) return nullptr;
  const size_t slen = name ? std::strlen(name) : 0;
  if (!UFW_CHECK(slen)) return nullptr;
  _instance = new FilePacker();
  _instance->_name = name;
  return _instance;
}

const char* FilePacker::Name(const char* def) {
  return _instance ? _instance->_name.c_str() : def;
}

void FilePacker::Destroy() {
  if (!UFW_CHECK(_instance)) return;
  delete _instance;
  _instance = nullptr;
}

// Only records the path; the file is read when Pack runs and must still exist then. Without an
// instance the call is silently ignored. Entries are appended at the tail, so the archive keeps
// the order of the calls.
void FilePacker::Add(uint64_t tag, const char* path) {
  if (!_instance) return;
  const size_t slen = path ? std::strlen(path) : 0;
  if (!UFW_CHECK(slen)) return;
  const std::string p(path);
  const size_t cut = p.find_last_of("\\/");
  auto* e = new FilePackEntry{tag, cut == std::string::npos ? p : p.substr(cut + 1), p, nullptr};
  if (_instance->_tail)
    _instance->_tail->next = e;
  else
    _instance->_head = e;
  _instance->_tail = e;
  ++_instance->_size;
}

// Returns the tag of the first entry with that name. As 0 also means not found, a tag of 0 cannot
// be told apart.
uint64_t FilePacker::Find(const char* baseName) {
  if (!_instance || !baseName) return 0;
  for (const FilePackEntry* e = _instance->_head; e; e = e->next)
    if (e->baseName == baseName) return e->tag;
  return 0;
}

uint32_t FilePacker::Count() {
  return UFW_CHECK(_instance) ? _instance->_size : 0;
}

namespace {

// Writes the low byte first whatever the machine's own byte order, and getU32 reads it back the
// same way.
bool putU32(FILE* f, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return std::fwrite(b, 1, 4, f) == 4;
}

bool getU32(FILE* f, uint32_t& v) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

// Writes one entry; false when its source cannot be read whole or does not fit the format.
bool packEntry(FILE* archive, const FilePackEntry& e) {
  // The stored length counts the terminator, so "a.bin" is written as 6. An entry is this length,
  // the name, the data length and the data.
  const uint32_t L = static_cast<uint32_t>(e.baseName.size() + 1);
  if (L > FilePacker::kMaxNameBytes) return false;
  ScopedFile source(e.path.c_str(), "rb");
  if (!source.Get()) return false;
  const long D = source.Size();
  if (D <= 0 || D > INT_MAX) return false;  // the format needs at least one byte
  CharMemMgr data(static_cast<int>(D), 1, false);
  if (!data.Data() || std::fread(data.Data(), 1, size_t(D), source.Get()) != size_t(D)) return false;
  return putU32(archive, L) && std::fwrite(e.baseName.c_str(), 1, L, archive) == L &&
         putU32(archive, static_cast<uint32_t>(D)) && std::fwrite(data.Data(), 1, size_t(D), archive) == size_t(D);
}

// The terminator must be the last byte and the only one, so the name used equals the name stored.
// Separators, colons and dot names are refused because Unpack opens the name as it stands,
// relative to the current directory. L must be at least 1.
bool safeName(const char* name, uint32_t L) {
  if (name[L - 1] != 0) return false;
  const std::string n(name);
  if (n.size() != L - 1 || n.empty() || n == "." || n == "..") return false;
  return n.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

// Returns true on failure, like Unpack.
bool FilePacker::Pack(const char* archivePath, bool deleteSources) {
  if (!_instance) return true;
  if (!UFW_CHECK(_instance->_size)) return true;
  FILE* archive = openNarrow(archivePath, "wb");
  if (!archive) return true;
  bool ok = putU32(archive, _instance->_size);
  for (const FilePackEntry* e = _instance->_head; e && ok; e = e->next) ok = packEntry(archive, *e);
  // The flush and close stand before the && so that they run even after an earlier error.
  ok = std::fflush(archive) == 0 && ok;
  ok = std::fclose(archive) == 0 && ok;
  if (!ok) {
    // No partial archive stays behind, and no source is lost.
    DeleteFileA(archivePath);
    return true;
  }
  // Only the packed files themselves, and only once the archive is whole.
  if (deleteSources)
    for (const FilePackEntry* e = _instance->_head; e; e = e->next) DeleteFileA(e->path.c_str());
  return false;
}

bool FilePacker::Unpack(const char* archivePath) {
  ScopedFile archive(archivePath, "rb");
  FILE* f = archive.Get();
  if (!f) return true;
  const long size = archive.Size();
  uint32_t N = 0;
  if (!getU32(f, N)) return true;
  for (uint32_t k = 0; k < N; ++k) {
    // Taken before the length field is read, which is why 4 is subtracted in the comparison. A
    // length larger than what the file still holds is rejected before anything is read by it.
    const long left = size - std::ftell(f);
    uint32_t L = 0;
    if (!getU32(f, L) || L == 0 || L > kMaxNameBytes || long(L) > left - 4) return true;
    char name[kMaxNameBytes];
    if (std::fread(name, 1, L, f) != L || !safeName(name, L)) return true;
    uint32_t D = 0;
    const long rest = size - std::ftell(f) - 4;
    if (!getU32(f, D) || D == 0 || long(D) > rest || D > uint32_t(INT_MAX)) return true;
    CharMemMgr data(static_cast<int>(D), 1, false);
    if (!data.Data() || std::fread(data.Data(), 1, D, f) != D) return true;
    // An existing file of that name is overwritten, and files already extracted stay in place if a
    // later entry fails.
    FILE* out = openNarrow(name, "wb");
    if (!out) return true;
    const bool written = std::fwrite(data.Data(), 1, D, out) == D;
    const bool closed = std::fflush(out) == 0 && std::fclose(out) == 0;
    if (!written || !closed) return true;
  }
  return false;
}
