// A row table read from a text file, kept once per process. The table runs from the file's first
// "@TT@" to the first "@END@" after it; every "@TT@" in between starts a row, ended by CR LF:
//   @TT@,<field 1>,<field 2>,<field 3>,<hex pairs>[,]
// The row's key is its three fields with their two commas ("a,b,c"), its data the bytes the hex
// pairs spell (HexPairToByte): the pairs run up to the second character before the line feed, so
// without a trailing comma the last digit of the row is not read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TTTable {
 public:
  // The instance: loaded from `path` on the first call, the same instance on later ones (the path
  // is then not read). Null, and no instance kept, when the file cannot be read, has no "@TT@",
  // no "@END@" after it, or a row that is not whole: four commas, then at least two characters
  // and the line feed, all before "@END@".
  static TTTable* Load(const char* path);
  // Destroys the instance; the next Load reads a file again. Runs at program exit too.
  static void ReleaseInstance();

  TTTable();
  ~TTTable();
  TTTable(const TTTable&) = delete;
  TTTable& operator=(const TTTable&) = delete;
  // Frees every row.
  void Release();

  int RowCount() const;
  // Key and data of row `row`; null outside the rows (the data also for a row without bytes).
  const char* GetKey(int row) const;
  const uint8_t* GetData(int row) const;
  size_t GetDataLength(int row) const;
  // The data of the first row whose key starts with `field1`, goes on after one separator with
  // `field2` and after another with `field3` (each compared over its own length), and whose data
  // holds a at byte 0, b at byte 1 (any byte when b >= 255) and c at byte 2 (any when c is 255).
  // On a match its index goes to `row` (when given); otherwise null and `row` is not written. A
  // byte the row's data does not hold matches only a wildcard.
  const uint8_t* Lookup(const char* field1, const char* field2, const char* field3, int a, int b, int c,
                        int* row) const;

 private:
  static TTTable* _inst;
  int _rowCnt;
  std::vector<std::string> _keys;
  std::vector<std::vector<uint8_t>> _data;

  // The rows of `text`, or false when it is not a whole table.
  bool Parse(const std::vector<char>& text);
};
