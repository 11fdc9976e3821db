#include "MicronInfo.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "UFWCheck.h"
#include "UFWFiles.h"
#include "UFW_ST/TableText.h"
#include "platform/win32.h"

namespace {

constexpr char kRowMarker[] = "@MICRON_CLK@";
constexpr size_t kRowMarkerLength = sizeof kRowMarker - 1;
constexpr int kKeyCommas = 4;

std::mutex g_mutex;
std::unique_ptr<MicronInfo> g_table;

// Next occurrence of the row marker in [p, end), or end.
const char* nextMarker(const char* p, const char* end) {
  for (; p + kRowMarkerLength <= end; ++p)
    if (std::memcmp(p, kRowMarker, kRowMarkerLength) == 0) return p;
  return end;
}

}  // namespace

MicronInfo* MicronInfo::Instance() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_table) return g_table.get();
  g_table.reset(new MicronInfo);
  FILE* f = nullptr;
  if (fopen_s(&f, ".\\table_KV7871odt.bin", "rb") != 0 || !f) return g_table.get();
  std::vector<char> text;
  const bool read = UFWReadWholeFile(f, text);
  if (read) g_table->Parse(text.data(), text.size());
  return g_table.get();
}

void MicronInfo::ResetForTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_table.reset();
}

void MicronInfo::Parse(const char* data, size_t length) {
  _rows.clear();
  _rowCnt = 0;
  if (!data) return;
  // A terminated copy, so that the end-marker test may read its five characters anywhere.
  const std::string text(data, length);
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  const char* first = nextMarker(begin, end);
  if (first == end) return;
  const char* endMarker = nullptr;
  for (const char* p = first; p < end && !endMarker; ++p)
    if (IsEndMarker(p)) endMarker = p;
  const char* tableEnd = endMarker ? endMarker : end;
  for (const char* m = first; m < tableEnd; m = nextMarker(m + kRowMarkerLength, tableEnd)) ++_rowCnt;
  _rows.resize(static_cast<size_t>(_rowCnt));
  if (!endMarker) return;  // counted rows stay without key
  int rec = 0;
  for (const char* m = first; m < tableEnd; m = nextMarker(m + kRowMarkerLength, tableEnd), ++rec) {
    if (rec >= _rowCnt) {
      UFW_FAIL("recCnt <= _rowCnt");
      break;
    }
    Row& row = _rows[static_cast<size_t>(rec)];
    // A row is its own line: one without a line feed before the next row has no values, rather
    // than the next row's. Looking no further than the next row keeps the reading linear.
    const char* nextRow = nextMarker(m + kRowMarkerLength, tableEnd);
    const void* lf = std::memchr(m, '\n', static_cast<size_t>(nextRow - m));
    if (!lf) continue;
    const char* lineEnd = static_cast<const char*>(lf);
    const char* commas[kKeyCommas] = {};
    int found = 0;
    for (const char* p = m; p < lineEnd && found < kKeyCommas; ++p)
      if (*p == ',') commas[found++] = p;
    if (found < kKeyCommas) continue;
    row.key.assign(commas[0] + 1, commas[3]);
    const char* valueStart = commas[3] + 1;
    // The values end two characters before the line feed: one separator and the carriage return.
    const ptrdiff_t valueLength = (lineEnd - 2) - valueStart;
    for (ptrdiff_t i = 0; i + 1 < valueLength; i += 2)
      row.values.push_back(static_cast<uint8_t>(HexPairToByte(valueStart + i)));
    row.valid = true;
  }
}

uint8_t MicronInfo::GetValue(const char* controller, const char* type, const char* iface, int clockIndex) const {
  if (controller && type && iface && clockIndex >= 0) {
    const size_t c = std::strlen(controller), t = std::strlen(type), f = std::strlen(iface);
    for (const auto& row : _rows) {
      if (!row.valid) continue;
      const std::string& k = row.key;
      if (k.compare(0, c, controller) != 0 || k.size() <= c || k[c] != ',') continue;
      if (k.compare(c + 1, t, type) != 0 || k.size() <= c + 1 + t || k[c + 1 + t] != ',') continue;
      if (k.compare(c + 2 + t, f, iface) != 0) continue;
      // The matching row answers: a clock it has no value for is not found, whatever later rows hold.
      if (static_cast<size_t>(clockIndex) >= row.values.size()) break;
      return row.values[static_cast<size_t>(clockIndex)];
    }
  }
  UFW_FAIL("isFoundParameter");
  return 0;
}
