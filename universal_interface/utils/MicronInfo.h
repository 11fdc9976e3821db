// The Micron parameter table: per controller, Micron flash type and flash interface, one timing
// byte per interface clock index. Read once per process from ".\table_KV7871odt.bin" in the
// working folder (not delivered with the program); every read stays inside the file and the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MicronInfo {
 public:
  static MicronInfo* Instance();
  // Test hook: the next Instance reads the file again.
  static void ResetForTest();

  // Rows between the first "@MICRON_CLK@" and the first "@END@" after it.
  void Parse(const char* text, size_t length);
  // The first row whose key starts with controller, a comma, type, a comma and iface (each compared
  // over the asked text's length), at the clock index; 0 with the failed check "isFoundParameter"
  // when no row has that value.
  uint8_t GetValue(const char* controller, const char* type, const char* iface, int clockIndex) const;
  int RowCount() const { return _rowCnt; }

 private:
  struct Row {
    bool valid = false;  // a row without its key or its line feed never matches
    std::string key;
    std::vector<uint8_t> values;
  };
  std::vector<Row> _rows;
  int _rowCnt = 0;
};
