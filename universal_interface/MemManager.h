// The flash-tool library's owning buffers: two-dimensional element buffers of six element types
// (the rows of one column lie next to each other: element (c, r) is c x rows + r), a 3-D buffer,
// a file-backed buffer, an owning file handle and a fixed-capacity text buffer; with their text
// dumps and loads, random pattern fills and sorts. Beside them the byte-buffer utilities, a few
// free byte and text routines, and the file packer.
//
// Preconditions are internal checks (UFWCheck.h): a violated one is reported and the operation
// then stops short of the fault, so nothing outside the elements is read or written (a read
// answers 0, an operation its failure value).
//
// Text formats are the same in and out on every platform: decimal values are read as signed
// 32-bit (saturating at its limits), fractions with a point whatever the process's locale.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

// The elements and the shape of a two-dimensional buffer; each buffer class adds its own
// operations. Not copyable: a buffer owns its elements.
template <class T>
class MemMgr2D {
 public:
  MemMgr2D();
  MemMgr2D(int c, int r, bool zeroFill = true);
  ~MemMgr2D();
  MemMgr2D(const MemMgr2D&) = delete;
  MemMgr2D& operator=(const MemMgr2D&) = delete;

  void MemSet(T value);
  T Get(int c, int r) const;
  void Set(T value, int c, int r);
  T* Data() { return _data; }
  const T* Data() const { return _data; }
  int Size() const { return _col * _row; }
  int GetCol() const { return _col; }
  int GetRow() const { return _row; }

 protected:
  // Releases the elements and allocates c x r new ones (zero-filled when asked); false, with an
  // empty buffer, when c x r is not a positive int.
  bool Allocate(int c, int r, bool zeroFill);
  void Release();
  bool InBounds(int c, int r) const;
  // The dump of the text formats: caption, then one line per row; false when the file fails.
  bool DumpText(const char* path, const char* caption) const;

  int _col;
  int _row;
  T* _data;
};

// How a text load splits and converts its tokens.
struct MemTextLoad {
  enum class Split { EveryToken, TwoCharacters, Csv, CsvTwoCharacters } split;
  int lineLimit;
  bool hex;
  int skipLines;
  int skipCells;
};

template <class T>
class MemMgrText : public MemMgr2D<T> {
 public:
  using MemMgr2D<T>::MemMgr2D;

 protected:
  // The loads of the text formats: the row count, 0 when the file cannot be opened (nothing
  // changes then); `requireEmpty` refuses a load into a buffer that holds elements.
  int LoadTextFile(const char* path, int columns, const MemTextLoad& how, bool requireEmpty);
};

class CharMemMgr : public MemMgrText<uint8_t> {
 public:
  CharMemMgr() = default;
  CharMemMgr(int c, int r) : MemMgrText(c, r, true) {}
  CharMemMgr(int c, int r, bool zeroFill) : MemMgrText(c, r, zeroFill) {}

  void Resize(int c, int r);
  void ReSize(int c, int r) { Resize(c, r); }
  uint8_t ValueAdd(uint8_t value, int c, int r);
  uint8_t ValueOr(uint8_t value, int c, int r);
  uint8_t ValueAnd(uint8_t value, int c, int r);
  int CountOne(int len) const;
  int CountOne(int offset, int len) const;
  int Count(uint8_t value) const;
  bool Sort(bool ascending);
  void Rand() { Rand(true); }
  void Rand(bool reseed);
  int BitDiff(const uint8_t* other) const;
  int BitDiff(const uint8_t* other, int len) const;
  int BitXOR(const uint8_t* other);
  int BitXORTo(uint8_t* other) const;
  int BitXNOR(const uint8_t* other);
  int BitXNORTo(uint8_t* other) const;

  void Rand_rang(bool reseed, uint8_t lo, uint8_t hi);
  int Rand_rang_len(bool reseed, uint8_t lo, uint8_t hi, int offset, int len);
  // 16 when the range holds fewer than 16 values, 17 when len is above 16 (the 16-value block).
  int Rand_rang_fixed_0(bool reseed, uint8_t lo, uint8_t hi, int offset, int len);
  int Rand_rang_fixed_1(bool reseed, uint32_t lo, uint32_t hi, int offset, int len);
  int Rand_rang_fixed_2(bool reseed, uint32_t lo, uint32_t hi, int offset, int len);

  int LoadBinary(const char* path);
  static void SaveBinary(const char* path, const uint8_t* block, int len);
  int LoadText(const char* path, int columns, bool hex, int skip);
};

class ShortMemMgr : public MemMgr2D<uint16_t> {
 public:
  ShortMemMgr(int c, int r) : MemMgr2D(c, r, true) {}
  uint16_t ValueAdd(uint16_t value, int c, int r);
  void Swap(int c0, int c1);
};

class IntMemMgr : public MemMgrText<int32_t> {
 public:
  IntMemMgr() = default;
  IntMemMgr(int c, int r) : MemMgrText(c, r, true) {}

  void Resize(int c, int r);
  int32_t ValueAdd(int32_t value, int c, int r);
  double Avg(int c) const;
  bool FindPeak(int c, int& row, int& score) const;
  bool ValueAt(int32_t value, int& c, int& r) const;
  bool Sort(int len);
  bool Sort2D(int* indexOut, int32_t* valueOut, int n) const;
  static void QuickSort(int32_t* array, int lo, int hi);
  bool Dump(const char* path, const char* caption) const { return DumpText(path, caption); }
  int LoadText(const char* path, int columns, bool hex, int skip);
  int LoadCsv(const char* path, int columns, bool hex, int skipLines, int skipCells);
};

class UIntMemMgr : public MemMgrText<uint32_t> {
 public:
  UIntMemMgr() = default;
  UIntMemMgr(int c, int r) : MemMgrText(c, r, true) {}
  uint32_t ValueAdd(uint32_t value, int c, int r);
  void Swap(int c0, int c1);
  bool Dump(const char* path, const char* caption) const { return DumpText(path, caption); }
  int LoadText(const char* path, int columns, bool hex, int skip);
};

class UInt64MemMgr : public MemMgrText<uint64_t> {
 public:
  UInt64MemMgr() = default;
  UInt64MemMgr(int c, int r) : MemMgrText(c, r, true) {}
  uint64_t ValueAdd(uint64_t value, int c, int r);
  void Swap(int c0, int c1);
  bool Dump(const char* path, const char* caption) const { return DumpText(path, caption); }
  int LoadText(const char* path, int columns, bool hex, int skip);
};

class DoubleMemMgr : public MemMgrText<double> {
 public:
  DoubleMemMgr() = default;
  DoubleMemMgr(int c, int r) : MemMgrText(c, r, true) {}
  bool Dump(const char* path, const char* caption) const { return DumpText(path, caption); }
  int LoadCsv(const char* path, int columns, int skipLines);
};

class UInt3DMemMgr {
 public:
  UInt3DMemMgr(int c, int r, int p);
  ~UInt3DMemMgr();
  UInt3DMemMgr(const UInt3DMemMgr&) = delete;
  UInt3DMemMgr& operator=(const UInt3DMemMgr&) = delete;
  void MemSet(uint32_t value);
  uint32_t Get(int c, int r, int p) const;
  void Set(uint32_t value, int c, int r, int p);
  uint32_t* Data() { return _data; }
  int Size() const { return _len; }

 private:
  int _len;
  int _col;
  int _row;
  int _phase;
  uint32_t* _data;
};

class FileMemMgr {
 public:
  static constexpr int kNameChars = 512;  // both name buffers, terminator included

  FileMemMgr(const wchar_t* path, bool readOnly);
  FileMemMgr(const char* path, bool readOnly);
  ~FileMemMgr();
  FileMemMgr(const FileMemMgr&) = delete;
  FileMemMgr& operator=(const FileMemMgr&) = delete;

  // The bytes read, or -1 (FFFFFFFFh) when the seek fails; 0 without a file.
  uint32_t ReadAt(long offset, void* buffer, uint32_t size);
  uint32_t Read(void* buffer, uint32_t size);
  uint32_t Write(const void* buffer, uint32_t size);
  bool SeekEnd();
  int Rewind();
  void Close();
  FILE* GetFile() const { return _fptr; }
  const wchar_t* GetWideName() const { return _wname; }
  const char* GetName() const { return _name; }

 private:
  bool _readOnly;
  FILE* _fptr;
  wchar_t _wname[kNameChars];
  char _name[kNameChars];
};

class ScopedFile {
 public:
  ScopedFile();
  ScopedFile(const char* path, const char* mode);
  ScopedFile(const wchar_t* path, const char* mode);
  ~ScopedFile();
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  // Failure leaves Get null; nothing is reported.
  void Open(const char* path, const char* mode);
  void Open(const wchar_t* path, const char* mode);
  void Close();
  FILE* Get() const { return _fptr; }
  long Size();
  int Rewind();

 private:
  FILE* _fptr;
  char _mode[32];
};

class TextBuffer {
 public:
  // A capacity below 1 is taken as 1 (Clear writes two characters).
  explicit TextBuffer(int capacity);
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  char* Data() { return _text; }
  int GetCapacity() const { return _capacity; }
  void Clear();
  bool IsEmpty() const { return _text[0] == 0; }
  // Formats a piece of at most 511 characters and appends what fits the capacity.
  char* AppendFormat(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;

 private:
  int _capacity;
  char* _text;
};

// The decimal conversion of the text loads: leading blanks, a sign and the leading digits as a
// signed 32-bit value, saturating at its limits; 0 for text without a number.
int32_t MemDecimal(const char* text);

// ---- Byte-buffer utilities ----

// Bit-level comparisons of data written and read back, and the recovery of values stored as
// value / complement pairs. No state.
class Utilities {
 public:
  Utilities() = default;
  int DiffBit(const uint8_t* a, const uint8_t* b, uint32_t len) const;
  // Per 1024-byte chunk: true when a chunk differs in more than `threshold` bits (a short last
  // chunk against the threshold scaled to its length); the largest chunk count and the sum go
  // to the outputs that are given (-1 and 0 for an empty block).
  bool DiffBitCheckPerK(const uint8_t* a, const uint8_t* b, uint32_t len, int threshold, int* maxOut,
                        int* totalOut) const;
  int Count1(const uint8_t* block, uint32_t len) const;
  // False when all `unitLen` bytes were recovered into `out`; true when any is missing, when
  // there is no complete group or unitLen is 0 or above 0x7FFFFFFF (`out` then untouched).
  bool FindRightData(const uint8_t* block, uint32_t unitLen, uint32_t total, uint8_t* out) const;
  // Flips `count` distinct bits of the block: 0, or -1 (nothing flipped) when the block has
  // fewer bits.
  int MakeRandomErrorBit(uint8_t* block, uint32_t len, uint32_t count) const;
  int MakeRandomErrorBitPerK(uint8_t* block, uint32_t len, uint32_t countPerK) const;
};

int LongestZeroRun(const uint8_t* block512, int* start, int* end);
int CountLeadingZeroBytes(const uint8_t* block, uint32_t len);
void WriteFile(const char* path, const uint8_t* block, uint32_t len);
// False (nothing written) for a pattern length of 0.
bool FillPattern(uint8_t* destination, const uint8_t* pattern, uint32_t total, uint32_t patternLen);
long FileSize(FILE* f);
void HexDump(FILE* f, const uint8_t* block, uint32_t len);
// The pieces appended; -1 (nothing appended) for an empty delimiter.
int Split(const std::string& text, const std::string& delimiter, std::vector<std::string>& list);
// The weakest agreement over the record's bytes; 0 (out untouched) for a record length of 0 or
// a block holding no whole copy.
uint8_t MajorityVote(const uint8_t* block, uint32_t total, uint8_t* out, uint32_t recordLen);
uint32_t BytesToHex(const uint8_t* bytes, uint32_t len, char* out);
char NibbleToHexChar(uint8_t value, bool upperCase);
uint8_t HexCharToNibble(char c);
// Null at once for tries below 1.
FILE* OpenFileRetry(const char* path, const char* mode, int tries, uint32_t pauseMs);

// ---- File packer ----

struct FilePackEntry {
  uint64_t tag;
  std::string baseName;
  std::string path;
  FilePackEntry* next;
};

// One process-wide packer that gathers files into an archive (N, then per entry L, the base
// name with its zero, D and the contents; 32-bit little-endian numbers) and extracts them.
// Pack and Unpack answer the library's "failed" value: false when done, true on failure.
class FilePacker {
 public:
  static constexpr uint32_t kMaxNameBytes = 512;  // L, the terminating zero included

  static FilePacker* Create(const char* name);
  static bool Exists() { return _instance != nullptr; }
  static const char* Name(const char* def);
  static void Destroy();
  static void Add(uint64_t tag, const char* path);
  static uint64_t Find(const char* baseName);
  static uint32_t Count();
  // With deleteSources, the packed files are deleted once the archive is written whole; a
  // failed pack leaves no archive and deletes nothing.
  static bool Pack(const char* archivePath, bool deleteSources);
  // Into the current working folder; stops at the first entry it refuses (a name that is empty,
  // "." or "..", holds '/', '\' or ':' or lacks its zero at L - 1; an L of 0, above 512 or past
  // the archive; a D of 0 or past the archive), writing nothing for it.
  static bool Unpack(const char* archivePath);

 private:
  FilePacker() = default;
  ~FilePacker();
  static FilePacker* _instance;
  std::string _name;
  FilePackEntry* _head = nullptr;
  FilePackEntry* _tail = nullptr;
  uint32_t _size = 0;
};
