// Two-dimensional buffers of 32-bit integers and of bytes, and the bit-level comparisons and error
// injection of the firmware writer's read-back check. Element (c, r) of a buffer is at index
// c x rows + r. A misuse (an element outside the buffer, a count beyond it, a size of zero) writes
// its assertion text to the debug output and the call does nothing: a read answers 0.
#pragma once

class IntMemMgr {
 public:
  struct SortPair {
    int index;
    int value;
  };

  IntMemMgr(int c, int r);
  IntMemMgr();
  ~IntMemMgr();
  IntMemMgr(const IntMemMgr&) = delete;
  IntMemMgr& operator=(const IntMemMgr&) = delete;

  void Resize(int c, int r);
  int* Data() { return _data; }
  int Size() const { return _col * _row; }
  void MemSet(int v);
  int Get(int c, int r) const;
  void Set(int v, int c, int r);
  void ValueAdd(int v, int c, int r);
  // The mean of column c.
  double Avg(int c) const;
  // The strongest smoothed peak of column c (needs more than 4 rows); pos -1 and value 0 when none
  // scores above 0.
  bool FindPeak(int c, int& pos, int& value) const;
  bool ValueAt(int key, int& c, int& r) const;
  static void QuickSort(int* values, int first, int last);
  static bool _IsHexChar(char ch);
  // Ascending by value, then by index.
  static void _quickSort(SortPair* pairs, int first, int last, int count);
  // The first n elements in descending order: 1, or 0 for n beyond the buffer.
  int Sort(int n);
  // For a single row: the first n columns' indexes (and values) by descending value, ties by the
  // higher index first. 1, or 0.
  int Sort2D(int* indexes, int* values, int n);

 private:
  bool inside(int c, int r) const { return c >= 0 && r >= 0 && c < _col && r < _row; }
  void allocate(int c, int r);

  int _col = 0;
  int _row = 0;
  int* _data = nullptr;
};

class CharMemMgr {
 public:
  CharMemMgr(int c, int r, bool zero);
  CharMemMgr(int c, int r);
  CharMemMgr();
  ~CharMemMgr();
  CharMemMgr(const CharMemMgr&) = delete;
  CharMemMgr& operator=(const CharMemMgr&) = delete;

  void Resize(int c, int r);
  void ReSize(int c, int r) { Resize(c, r); }
  int CountOne(int len) const;
  int CountOne(int offset, int len) const;
  unsigned char* Data() { return _data; }
  int Size() const { return _col * _row; }
  void MemSet(unsigned char v);
  int Count(unsigned char v) const;
  void Sort(bool ascending);
  unsigned char Get(int c, int r) const;
  void Set(unsigned char v, int c, int r);
  void ValueAdd(unsigned char v, int c, int r);
  void ValueOr(unsigned char v, int c, int r);
  void ValueAnd(unsigned char v, int c, int r);
  // Fills the buffer with the C library's generator, reseeded from the time and a counter when
  // asked (always for the form without argument).
  void Rand(bool reseed);
  void Rand();
  // Differing bits against `other`, over the whole buffer or its first len bytes.
  int BitDiff(const unsigned char* other) const;
  int BitDiff(unsigned char* other, int len) const;
  void BitXOR(const unsigned char* other);
  void BitXORTo(unsigned char* target) const;
  void BitXNOR(const unsigned char* other);
  void BitXNORTo(unsigned char* target) const;
  static bool _IsHexChar(char ch) { return IntMemMgr::_IsHexChar(ch); }
  // Random bytes in [lo, hi]; the result codes are those of the firmware writer's test patterns.
  void Rand_rang(bool reseed, unsigned char lo, unsigned char hi);
  int Rand_rang_len(bool reseed, unsigned char lo, unsigned char hi, int pos, int len);
  // 16 distinct bytes, the first len of them at pos; 3 (nothing written) for a range of fewer
  // than 16 values.
  int Rand_rang_fixed_0(bool reseed, unsigned char lo, unsigned char hi, int pos, int len);
  // len / 2 distinct 16-bit values (little-endian) at pos; _2 draws even values only.
  int Rand_rang_fixed_1(bool reseed, int lo, int hi, int pos, int len);
  int Rand_rang_fixed_2(bool reseed, int lo, int hi, int pos, int len);

 private:
  bool inside(int c, int r) const { return c >= 0 && r >= 0 && c < _col && r < _row; }
  void allocate(int c, int r, bool zero);
  int randomWords(bool reseed, int lo, int hi, int pos, int len, bool evenOnly);

  int _col = 0;
  int _row = 0;
  unsigned char* _data = nullptr;
};

class Utilities {
 public:
  int Count1(const unsigned char* data, int len) const;
  int DiffBit(const unsigned char* a, const unsigned char* b, int size) const;
  // Differing bits per KiB (and in a last partial chunk, against its share of the limit): true
  // when a chunk has more than the limit. maxOut the largest chunk count (-1 for size 0), sumOut
  // the total; either may be null.
  bool DiffBitCheckPerK(const unsigned char* a, const unsigned char* b, int size, int limit, int* maxOut,
                        int* sumOut) const;
  // Flips n distinct random bits (at most every bit) of the first `bytes` bytes.
  void MakeRandomErrorBit(unsigned char* buffer, int bytes, int n) const;
  void MakeRandomErrorBitPerK(unsigned char* buffer, int size, int n) const;
  // `src` holds copies of len bytes, each followed by its inverse: byte j of dst comes from the
  // first copy whose byte j and inverse agree. 0 when every byte was found (or no copy is whole),
  // 1 when some byte was in no copy.
  int FindRightData(const unsigned char* src, int len, int size, unsigned char* dst) const;
};
