/*
 * Manages heap buffers of ints and bytes addressed by column and row, and counts, compares and
 * flips bits in byte runs. Both buffer classes work alike: allocate sets the sizes only once the
 * memory is there, so an empty or failed object has Size() 0, the single-element methods reject
 * each index through inside(), and the whole-buffer loops do nothing. Each object owns its buffer,
 * and a pointer from Data() is dead after Resize. The bit counts of CharMemMgr and Utilities all
 * end in popcount. The random fills share the C library's one generator, so a reseed here restarts
 * it for the whole process.
 */
#include "MemManager.h"

#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// A caller's programming error: reported, and the call goes on without touching memory outside
// the buffer.
void assertion(const char* text) { qDebug("Assertion failed: %s, file MemManager", text); }

constexpr const char* kSizeText = "c * r > 0";
constexpr const char* kElementText = "c >= 0 && r >= 0 && c < _col && r < _row";
constexpr const char* kValueText = "c < _col && r < _row";
constexpr const char* kLengthText = "len <= _col * _row";
constexpr const char* kRangeText = "(offset + len) <= _col * _row";
constexpr int kChunk = 1024;

// Reseeds from the time plus a counter that moves on every reseed, so that two reseeds within one
// second still give different sequences.
void reseedCounted() {
  static unsigned counter = 0;
  std::srand(static_cast<unsigned>(std::time(nullptr)) + counter++);
}
// Depends on the second alone: two reseeds within one second restart the same sequence. The ranged
// fills use this form, the plain Rand the counted one.
void reseedTime() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

// Set bits of the XOR of two byte runs, or of one run when b is null, eight bytes at a time.
int popcount(const unsigned char* a, const unsigned char* b, int len) {
  int n = 0;
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    // Copying into x and y lets the runs start at any address. Without a second run y stays 0, so
    // the XOR leaves x as it is.
    uint64_t x, y = 0;
    std::memcpy(&x, a + i, 8);
    if (b) std::memcpy(&y, b + i, 8);
    n += __builtin_popcountll(x ^ y);
  }
  for (; i < len; ++i) n += __builtin_popcount(static_cast<unsigned>(a[i] ^ (b ? b[i] : 0)));
  return n;
}

template <typename T>
void exchangeSort(T* v, int n, bool ascending) {
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      if (ascending ? v[j] < v[i] : v[j] > v[i]) std::swap(v[i], v[j]);
}

// The index breaks ties, so std::sort, which is not stable, still gives one fixed order for equal
// values.
bool pairBefore(const IntMemMgr::SortPair& a, const IntMemMgr::SortPair& b) {
  return a.value != b.value ? a.value < b.value : a.index < b.index;
}

}  // namespace

// --- IntMemMgr ---

IntMemMgr::IntMemMgr(int c, int r) { allocate(c, r); }
IntMemMgr::IntMemMgr() = default;
IntMemMgr::~IntMemMgr() { std::free(_data); }

// Does not free an older buffer; Resize does that first. Dividing the limit by r avoids the very
// overflow being tested: with r = 65536 the quotient is 32767, so c = 32768, whose product would
// be 2^31, is refused. calloc gives zeroed elements.
void IntMemMgr::allocate(int c, int r) {
  _col = _row = 0;
  _data = nullptr;
  if (c <= 0 || r <= 0 || c > INT32_MAX / r) {
    assertion(kSizeText);
    return;
  }
  _data = static_cast<int*>(std::calloc(static_cast<size_t>(c) * static_cast<size_t>(r), sizeof(int)));
  if (!_data) return;
  _col = c;
  _row = r;
}

// The old elements are not carried over, and a refused size leaves an empty buffer, not the
// previous one.
void IntMemMgr::Resize(int c, int r) {
  std::free(_data);
  allocate(c, r);
}

void IntMemMgr::MemSet(int v) { std::fill(_data, _data + Size(), v); }

int IntMemMgr::Get(int c, int r) const {
  if (!inside(c, r)) {
    assertion(kElementText);
    return 0;
  }
  return _data[c * _row + r];
}

void IntMemMgr::Set(int v, int c, int r) {
  if (!inside(c, r)) return assertion(kElementText);
  _data[c * _row + r] = v;
}

void IntMemMgr::ValueAdd(int v, int c, int r) {
  if (!inside(c, r)) return assertion(kValueText);
  _data[c * _row + r] += v;
}

double IntMemMgr::Avg(int c) const {
  if (!inside(c, 0)) {
    assertion(kElementText);
    return 0;
  }
  // A double sum cannot overflow as an int sum could, and the inside test has already assured at
  // least one row for the division.
  double sum = 0;
  for (int r = 0; r < _row; ++r) sum += _data[c * _row + r];
  return sum / _row;
}

bool IntMemMgr::FindPeak(int c, int& pos, int& value) const {
  pos = -1;
  value = 0;
  if (!inside(c, 0) || _row <= 4) return false;
  const int* x = _data + c * _row;
  // The weights 1, 1/2 and 1/4 need two rows on either side, hence the bounds. Integer division
  // truncates: 0, 4, 10, 6, 2 scores 10 + 5 + 0 = 15 at its middle. Only a higher score replaces
  // the best, so the first of equal peaks stays.
  for (int i = 2; i <= _row - 3; ++i) {
    const int score = x[i] + (x[i - 1] + x[i + 1]) / 2 + (x[i - 2] + x[i + 2]) / 4;
    if (score > value) {
      value = score;
      pos = i;
    }
  }
  return pos >= 0;
}

// Searches column by column and stops at the first match; c and r keep their old values when the
// key is absent.
bool IntMemMgr::ValueAt(int key, int& c, int& r) const {
  for (int i = 0; i < _col; ++i)
    for (int j = 0; j < _row; ++j)
      if (_data[i * _row + j] == key) {
        c = i;
        r = j;
        return true;
      }
  return false;
}

void IntMemMgr::QuickSort(int* values, int first, int last) {
  while (first < last) {
    const int pivot = values[first + (last - first) / 2];
    int i = first, j = last;
    while (i <= j) {
      while (values[i] < pivot) ++i;
      while (values[j] > pivot) --j;
      // Stepping past both swapped elements, even when they equal the pivot, guarantees progress.
      // Once the scans have crossed, first to j and i to last can be sorted separately.
      if (i <= j) std::swap(values[i++], values[j--]);
    }
    // The smaller side by recursion, the larger by the loop: the depth stays logarithmic.
    if (j - first < last - i) {
      QuickSort(values, first, j);
      first = i;
    } else {
      QuickSort(values, i, last);
      last = j;
    }
  }
}

bool IntMemMgr::_IsHexChar(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-';
}

void IntMemMgr::_quickSort(SortPair* pairs, int first, int last, int count) {
  if (!pairs || first < 0 || last >= count || first >= last) return;
  std::sort(pairs + first, pairs + last + 1, pairBefore);
}

int IntMemMgr::Sort(int n) {
  if (n > Size()) {
    assertion("0");
    return 0;
  }
  exchangeSort(_data, n, false);
  return 1;
}

// With one row the element index is the column. The pairs are sorted ascending and read from the
// end: values 5, 9, 5 sort to columns 0, 2, 1 and come out as 1, 2, 0. The buffer itself keeps its
// order.
int IntMemMgr::Sort2D(int* indexes, int* values, int n) {
  if (_row != 1) return 0;
  if (n > _col) {
    assertion("0");
    return 0;
  }
  std::vector<SortPair> pairs(static_cast<size_t>(_col));
  for (int c = 0; c < _col; ++c) pairs[static_cast<size_t>(c)] = {c, _data[c]};
  _quickSort(pairs.data(), 0, _col - 1, _col);
  for (int k = 0; k < n; ++k) {
    const SortPair& p = pairs[static_cast<size_t>(_col - 1 - k)];
    if (indexes) indexes[k] = p.index;
    if (values) values[k] = p.value;
  }
  return 1;
}

// --- CharMemMgr ---

CharMemMgr::CharMemMgr(int c, int r, bool zero) { allocate(c, r, zero); }
CharMemMgr::CharMemMgr(int c, int r) { allocate(c, r, true); }
CharMemMgr::CharMemMgr() = default;
CharMemMgr::~CharMemMgr() { std::free(_data); }

void CharMemMgr::allocate(int c, int r, bool zero) {
  _col = _row = 0;
  _data = nullptr;
  if (c <= 0 || r <= 0 || c > INT32_MAX / r) {
    assertion(kSizeText);
    return;
  }
  const size_t n = static_cast<size_t>(c) * static_cast<size_t>(r);
  // Without zero the bytes are indeterminate, so they must be written before they are read.
  _data = static_cast<unsigned char*>(zero ? std::calloc(n, 1) : std::malloc(n));
  if (!_data) return;
  _col = c;
  _row = r;
}

void CharMemMgr::Resize(int c, int r) {
  std::free(_data);
  allocate(c, r, true);
}

int CharMemMgr::CountOne(int len) const {
  if (len < 0 || len > Size()) {
    assertion(kLengthText);
    return 0;
  }
  return popcount(_data, nullptr, len);
}

int CharMemMgr::CountOne(int offset, int len) const {
  // Comparing with Size() - len avoids adding two large ints: 100 bytes with len 41 allow offsets
  // up to 59.
  if (offset < 0 || len < 0 || offset > Size() - len) {
    assertion(kRangeText);
    return 0;
  }
  return popcount(_data + offset, nullptr, len);
}

void CharMemMgr::MemSet(unsigned char v) {
  // An empty object has a null buffer, which memset must not be given even for zero bytes.
  if (_data) std::memset(_data, v, static_cast<size_t>(Size()));
}

int CharMemMgr::Count(unsigned char v) const { return static_cast<int>(std::count(_data, _data + Size(), v)); }

void CharMemMgr::Sort(bool ascending) { exchangeSort(_data, Size(), ascending); }

unsigned char CharMemMgr::Get(int c, int r) const {
  if (!inside(c, r)) {
    assertion(kElementText);
    return 0;
  }
  return _data[c * _row + r];
}

void CharMemMgr::Set(unsigned char v, int c, int r) {
  if (!inside(c, r)) return assertion(kElementText);
  _data[c * _row + r] = v;
}

void CharMemMgr::ValueAdd(unsigned char v, int c, int r) {
  if (!inside(c, r)) return assertion(kValueText);
  // The sum wraps at 256: 250 + 10 stores 4.
  _data[c * _row + r] = static_cast<unsigned char>(_data[c * _row + r] + v);
}

void CharMemMgr::ValueOr(unsigned char v, int c, int r) {
  if (!inside(c, r)) return assertion(kValueText);
  _data[c * _row + r] |= v;
}

void CharMemMgr::ValueAnd(unsigned char v, int c, int r) {
  if (!inside(c, r)) return assertion(kValueText);
  _data[c * _row + r] &= v;
}

void CharMemMgr::Rand(bool reseed) {
  if (reseed) reseedCounted();
  for (int i = 0; i < Size(); ++i) _data[i] = static_cast<unsigned char>(std::rand());
}

void CharMemMgr::Rand() { Rand(true); }

// A null other counts as all zeros, which gives the set bits of this buffer; otherwise it must
// have Size() bytes.
int CharMemMgr::BitDiff(const unsigned char* other) const { return popcount(_data, other, Size()); }

int CharMemMgr::BitDiff(unsigned char* other, int len) const {
  if (len < 0 || len > Size()) {
    assertion(kLengthText);
    return 0;
  }
  return popcount(_data, other, len);
}

void CharMemMgr::BitXOR(const unsigned char* other) {
  for (int i = 0; i < Size(); ++i) _data[i] ^= other[i];
}

void CharMemMgr::BitXORTo(unsigned char* target) const {
  for (int i = 0; i < Size(); ++i) target[i] ^= _data[i];
}

void CharMemMgr::BitXNOR(const unsigned char* other) {
  for (int i = 0; i < Size(); ++i) _data[i] = static_cast<unsigned char>(~(_data[i] ^ other[i]));
}

void CharMemMgr::BitXNORTo(unsigned char* target) const {
  // Inverting one operand inverts the XOR: target F0 and data CC give 0F ^ CC = C3, the inverse of
  // F0 ^ CC = 3C.
  for (int i = 0; i < Size(); ++i) target[i] = static_cast<unsigned char>(~target[i] ^ _data[i]);
}

void CharMemMgr::Rand_rang(bool reseed, unsigned char lo, unsigned char hi) {
  if (reseed) reseedTime();
  if (hi < lo) return MemSet(lo);
  // At most 256, so the low byte of a draw modulo span reaches every value from lo to hi.
  const int span = hi - lo + 1;
  for (int i = 0; i < Size(); ++i) _data[i] = static_cast<unsigned char>((std::rand() & 0xFF) % span + lo);
}

int CharMemMgr::Rand_rang_len(bool reseed, unsigned char lo, unsigned char hi, int pos, int len) {
  if (reseed) reseedTime();
  if (hi < lo) return 1;
  if (pos < 0 || len < 0 || pos > Size() - len) return 2;
  if (lo == hi) {
    MemSet(hi);
    return 0;
  }
  const int span = hi - lo + 1;
  for (int i = pos; i < pos + len; ++i) _data[i] = static_cast<unsigned char>((std::rand() & 0xFF) % span + lo);
  return 0;
}

int CharMemMgr::Rand_rang_fixed_0(bool reseed, unsigned char lo, unsigned char hi, int pos, int len) {
  constexpr int kDrawn = 16;
  if (reseed) reseedTime();
  if (hi < lo) return 1;
  len = std::min(len, kDrawn);
  if (pos < 0 || len < 0 || pos > Size() - len) return 2;
  if (lo == hi) {
    MemSet(lo);
    return 0;
  }
  const int span = hi - lo + 1;
  // Sixteen distinct bytes are drawn whatever len is; with fewer values to choose from, the loop
  // below would never end.
  if (span < kDrawn) return 3;
  unsigned char drawn[kDrawn];
  bool used[256] = {};
  for (int k = 0; k < kDrawn;) {
    const int v = (std::rand() & 0xFF) % span + lo;
    if (used[v]) continue;
    used[v] = true;
    drawn[k++] = static_cast<unsigned char>(v);
  }
  std::memcpy(_data + pos, drawn, static_cast<size_t>(len));
  return 0;
}

int CharMemMgr::randomWords(bool reseed, int lo, int hi, int pos, int len, bool evenOnly) {
  if (reseed) reseedTime();
  if (len % 2 != 0) return 1;
  if (hi < lo) return 2;
  if (pos < 0 || len < 0 || pos > Size() - len) return 3;
  if (lo == hi) {
    MemSet(static_cast<unsigned char>(lo));
    return 4;
  }
  if (len > 16384) return 17;
  // The values that can be drawn: every one in [lo, hi], or every even one.
  const int first = evenOnly ? lo + (lo & 1) : lo;
  const int step = evenOnly ? 2 : 1;
  // With lo 5 and hi 10, even values only, first is 6 and this gives (10 - 6) / 2 + 1 = 3: the
  // words 6, 8 and 10.
  const int choices = first > hi ? 0 : (hi - first) / step + 1;
  // len is at most Size(), so this leaves at least len / 2 choices; without it the loop below
  // could run out of unused values and never end.
  if (choices < Size() / 2) return 16;
  std::vector<bool> used(static_cast<size_t>(choices));
  for (int k = 0; k < len / 2;) {
    const int n = std::rand() % choices;
    if (used[static_cast<size_t>(n)]) continue;
    used[static_cast<size_t>(n)] = true;
    const unsigned v = static_cast<unsigned>(first + n * step);
    _data[pos + 2 * k] = static_cast<unsigned char>(v);
    _data[pos + 2 * k + 1] = static_cast<unsigned char>(v >> 8);
    ++k;
  }
  return 0;
}

int CharMemMgr::Rand_rang_fixed_1(bool reseed, int lo, int hi, int pos, int len) {
  return randomWords(reseed, lo, hi, pos, len, false);
}

int CharMemMgr::Rand_rang_fixed_2(bool reseed, int lo, int hi, int pos, int len) {
  return randomWords(reseed, lo, hi, pos, len, true);
}

// --- Utilities ---

int Utilities::Count1(const unsigned char* data, int len) const { return len > 0 ? popcount(data, nullptr, len) : 0; }

int Utilities::DiffBit(const unsigned char* a, const unsigned char* b, int size) const {
  return size > 0 ? popcount(a, b, size) : 0;
}

bool Utilities::DiffBitCheckPerK(const unsigned char* a, const unsigned char* b, int size, int limit, int* maxOut,
                                 int* sumOut) const {
  int largest = -1, sum = 0;
  bool failed = false;
  for (int at = 0; at < size; at += kChunk) {
    // The last chunk may be shorter: with a limit of 40, 256 bytes may differ in 40 * 256 / 1024 =
    // 10 bits. Counting goes on after a failed chunk, so both outputs cover the whole run.
    const int len = std::min(kChunk, size - at);
    const int n = popcount(a + at, b + at, len);
    sum += n;
    largest = std::max(largest, n);
    // A partial chunk answers for its share of the limit.
    if (n > (len == kChunk ? limit : limit * len / kChunk)) failed = true;
  }
  if (maxOut) *maxOut = largest;
  if (sumOut) *sumOut = sum;
  return failed;
}

void Utilities::MakeRandomErrorBit(unsigned char* buffer, int bytes, int n) const {
  if (bytes <= 0 || n <= 0) return;
  const int bits = bytes * 8;
  n = std::min(n, bits);
  // A bit drawn twice would be flipped back, so the used ones are remembered. n was capped at the
  // bit count because the loop needs that many unused bits to end.
  std::vector<bool> flipped(static_cast<size_t>(bits));
  for (int k = 0; k < n;) {
    const int bit = std::rand() % bits;
    if (flipped[static_cast<size_t>(bit)]) continue;
    flipped[static_cast<size_t>(bit)] = true;
    buffer[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
    ++k;
  }
}

void Utilities::MakeRandomErrorBitPerK(unsigned char* buffer, int size, int n) const {
  // Only whole KiB chunks get errors; a shorter tail stays as it is.
  for (int at = 0; at + kChunk <= size; at += kChunk) MakeRandomErrorBit(buffer + at, kChunk, n);
}

int Utilities::FindRightData(const unsigned char* src, int len, int size, unsigned char* dst) const {
  if (len <= 0) return 0;
  // A copy with its inverse takes 2 x len bytes, so size 4096 with len 512 holds 4.
  const int copies = size / 2 / len;
  int missing = 0;
  for (int j = 0; j < len && copies > 0; ++j) {
    int k = 0;
    for (; k < copies; ++k) {
      const unsigned char* copy = src + static_cast<ptrdiff_t>(k) * 2 * len;
      // A byte XORed with its inverse gives FF. Each byte is settled on its own, so dst may mix
      // several copies, and a byte without a matching pair is left unwritten.
      if ((copy[j] ^ copy[len + j]) == 0xFF) {
        dst[j] = copy[j];
        break;
      }
    }
    if (k == copies) ++missing;
  }
  return missing ? 1 : 0;
}
