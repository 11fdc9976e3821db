// The flash parameter database: the NAND parts the library can drive, one row per part (name,
// 7 ID bytes, parameter bytes), built once per process from CSV text, a buffer the caller gives
// or ".\flashinfo.csv". The CSV comes with a downloaded firmware package: every read of it is
// bounded by the length given, and a malformed text loads no row.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FH_Paramater.h"

constexpr int FH_SLOT_BYTES = 16;  // one chip enable's flash ID slot
constexpr int FH_LOOKUP_SLOTS = 32;

class MyFlashInfo {
 public:
  MyFlashInfo();
  ~MyFlashInfo();
  MyFlashInfo(const MyFlashInfo&) = delete;
  MyFlashInfo& operator=(const MyFlashInfo&) = delete;

  // The process-wide database; the first call builds it from the source settings.
  static MyFlashInfo* Instance();

  // Parses CSV text; false (no rows, not loaded) when it is malformed. Either way the load counts
  // as finished.
  bool LoadBuf(const char* text, uint32_t length);
  bool IsLoaded() const { return _loaded; }

  // Looks chip enable 0's ID up in `slots` (32 slots of 16 bytes) and fills `fh`; the settings
  // file gives the [Sorting] keys (null: their defaults).
  bool GetParameter(const uint8_t* slots, FH_Paramater* fh, const char* settingsFile);
  // GetParameter with slot 0, 1, ... 31 as the first slot: reads up to 63 slots (1008 bytes).
  bool GetParameterAnyCE(const uint8_t* slots, FH_Paramater* fh, const char* settingsFile);
  // The short lookup: row, geometry and maker mapping only.
  bool GetParameterBasic(const uint8_t* id, FH_Paramater* fh);

  int RowCount() const { return _rowCount; }
  int ColumnCount() const { return _columnCount; }
  const uint8_t* ApVersion() const { return _apVersion; }

  // Test hook: drops the process-wide database and its source settings.
  static void ResetForTest();

 private:
  struct Row {
    std::unique_ptr<char[]> name;  // null when the row's name field is empty
    uint8_t id[FH_ID_BYTES];
    std::vector<uint8_t> params;  // at most FH_PARAM_BYTES
  };
  const Row* FindRow(const uint8_t* id) const;
  void FillFromRow(const Row& row, FH_Paramater* fh) const;
  // The row of `id` (bytes 0 to 5) and its geometry; false when there is none or it has no die.
  bool FillRecord(const uint8_t* id, FH_Paramater* fh, bool basic) const;
  void Clear();

  uint8_t _apVersion[4];
  int _rowCount;
  int _columnCount;
  bool _loaded;
  volatile bool _readDone;
  std::vector<Row> _rows;
};

// Source of the process-wide database, read when it is built: a wide path copied as it is, or a
// narrow one widened byte by byte (null leaves the path), and a buffer that stays the caller's.
// Returns the database; settings made after it was built change nothing.
MyFlashInfo* SetFlashDatabaseSource(const wchar_t* path, const char* buffer, uint32_t length);
MyFlashInfo* SetFlashDatabaseSource(const char* path, const char* buffer, uint32_t length);

// The NES table, a second table in the same CSV style; nothing in the program asks it.
class NesInfo {
 public:
  static NesInfo* Instance(const wchar_t* path);
  static NesInfo* Instance(const char* path);
  static NesInfo* Instance();
  static void ResetForTest();

  bool Load(const char* text, uint32_t length);
  bool IsLoaded() const { return _loaded; }
  int RowCount() const { return _rowCount; }
  // The type byte of row (index modulo (row count - 1)) and its 28 record bytes in `out`; -1 for
  // a table of fewer than two rows.
  int GetRecord(int index, uint8_t* out) const;
  const uint8_t* Version() const { return _version; }

 private:
  struct Row {
    std::string name;
    uint8_t type = 0;
    uint8_t record[38] = {};
  };
  wchar_t _path[256] = {};
  uint8_t _version[4] = {};
  int _rowCount = 0;
  int _columnCount = 0;
  bool _loaded = false;
  std::vector<Row> _rows;
};
