/*
 * Parses the NES table from CSV text into one process-wide object. The path overloads of Instance
 * create that object, read the file and pass its text to Load, which parses into a local vector
 * and installs it only when the whole text is well formed. GetRecord then serves the rows by a
 * wrapped index.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CsvText.h"
#include "MyFlashInfo.h"
#include "UFWFiles.h"
#include "platform/win32.h"

using namespace csvtext;

namespace {

std::unique_ptr<NesInfo> g_nes;

constexpr int kFieldsAfterType[] = {8, 8, 8, 3};  // record bytes 0-7, 8-15, 16-23, 24-26

}  // namespace

NesInfo* NesInfo::Instance() {
  if (!g_nes) g_nes.reset(new NesInfo);
  return g_nes.get();
}

NesInfo* NesInfo::Instance(const wchar_t* path) {
  // Only the call that creates the object can read a file; once it exists, a later path is
  // ignored.
  if (g_nes) return g_nes.get();
  NesInfo* nes = Instance();
  if (!path || !*path) return nes;
  // _path starts zeroed and at most 255 of its 256 characters are copied, so a longer path is cut
  // but stays terminated.
  std::wcsncpy(nes->_path, path, 255);
  FILE* f = _wfopen(nes->_path, L"rb");
  if (!f) return nes;
  std::vector<char> text;
  const bool read = UFWReadWholeFile(f, text);
  if (read) nes->Load(text.data(), static_cast<uint32_t>(text.size()));
  return nes;
}

NesInfo* NesInfo::Instance(const char* path) {
  std::wstring wide;
  for (const char* p = path; p && *p; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return Instance(wide.c_str());
}

void NesInfo::ResetForTest() {
  g_nes.reset();
}

bool NesInfo::Load(const char* text, uint32_t length) {
  _rows.clear();
  _rowCount = 0;
  _loaded = false;
  if (!text) return false;
  const char* end = text + length;
  const int lineFeeds = countByte(text, end, '\n');
  if (lineFeeds == 0) return false;
  const char* headerEnd = findByte(text, end, '\n');
  _columnCount = countByte(text, headerEnd, ',') + 1;
  std::vector<Row> rows;
  const char* pos = headerEnd + 1;
  // The header takes one line feed, so 5 line feeds give 4 rows; a last line without one is not
  // read.
  for (int r = 0; r < lineFeeds - 1; ++r) {
    const char* lineEnd = findByte(pos, end, '\n');
    Line line(pos, lineEnd);
    pos = lineEnd + 1;
    Row row;
    const char* f = nullptr;
    size_t n = 0;
    if (!line.commaField(f, n)) return false;
    row.name.assign(f, n);
    const bool versionRow = row.name.rfind("NES_VER", 0) == 0;
    bool last = false;
    if (!line.anyField(f, n, last) || (!versionRow && (n != 4 || last))) return false;
    row.type = fieldByte(f, n);
    if (versionRow) {
      // The version is the type byte and the next three fields; the table ends here.
      _version[0] = row.type;
      for (int i = 0; i < 3 && !last && line.anyField(f, n, last); ++i) _version[1 + i] = fieldByte(f, n);
      rows.push_back(row);
      break;
    }
    int byte = 0;
    for (int group : kFieldsAfterType) {
      for (int i = 0; i < group; ++i, ++byte) {
        const bool finalField = byte == 26;
        if (!line.anyField(f, n, last) || n != 4 || (last && !finalField)) return false;
        row.record[byte] = fieldByte(f, n);
      }
    }
    rows.push_back(row);
  }
  _rows = std::move(rows);
  _rowCount = static_cast<int>(_rows.size());
  _loaded = true;
  return true;
}

int NesInfo::GetRecord(int index, uint8_t* out) const {
  if (_rowCount < 2 || !out) return -1;
  // The last row is left out of the cycle: with 5 rows, index 6 gives row 2 and index -1 gives row
  // 3.
  int i = index % (_rowCount - 1);
  if (i < 0) i += _rowCount - 1;
  // Load fills bytes 0 to 26, so the 28th byte copied is 0.
  std::memcpy(out, _rows[static_cast<size_t>(i)].record, 28);
  return _rows[static_cast<size_t>(i)].type;
}
