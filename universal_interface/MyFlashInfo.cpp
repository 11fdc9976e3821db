#include "MyFlashInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "CsvText.h"
#include "FlashSettings.h"
#include "UFWCheck.h"
#include "UFWFiles.h"
#include "platform/win32.h"

using namespace csvtext;

namespace {

constexpr int kNameChars = 31;
constexpr int kIdFields = 7;
constexpr int kLeadingColumns = 8;  // name and the 7 ID bytes
constexpr DWORD kLoadWaitMs = 100;
const uint8_t kRefusedId[6] = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xEB};

struct Source {
  std::wstring path;
  const char* buffer = nullptr;
  uint32_t length = 0;
};

std::mutex g_dbMutex;
Source g_source;
std::unique_ptr<MyFlashInfo> g_db;

bool startsWith(const char* text, const char* prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The smallest power of two from 512 to 32768 not below n.
uint32_t blocksPow2(int64_t n) {
  for (uint32_t p = 512; p < 32768; p <<= 1)
    if (static_cast<int64_t>(p) >= n) return p;
  return 32768;
}

// Geometry from the parameter bytes. False when the die count exponent leaves no die (it would
// divide by zero).
bool deriveGeometry(FH_Paramater* fh, bool basic) {
  fh->ECC = fh->P[20];
  fh->DieNumber = static_cast<uint8_t>(1u << (fh->P[11] % 32));
  if (!UFW_CHECK(fh->DieNumber != 0)) return false;
  fh->Block_Per_Die = fh->MaxBlock() / fh->DieNumber;
  fh->BlockPerDiePow2 = blocksPow2(static_cast<int64_t>(fh->Block_Per_Die) - 1);
  const uint32_t kb = fh->PageDataBytes() / 1024u;
  fh->PageSizeK = static_cast<uint8_t>(fh->PageDataBytes() < 4096 ? kb & ~1u : kb & ~3u);
  fh->PageSize = fh->PageDataBytes() + fh->SpareBytes();
  fh->PagePerBlockD3 = static_cast<uint32_t>(fh->P[17] | fh->P[18] << 8);
  fh->PagePerBlock = fh->PagePerBlockD3;
  if (fh->ED3()) fh->PagePerBlock = fh->PagePerBlockD3 / (!basic && fh->LevelCount() == 16 ? 4 : 3);
  fh->PageMapPages = basic ? fh->PagePerBlockD3 : fh->PagePerBlock;
  fh->ParamNibbles = static_cast<uint8_t>(fh->P[21] * 16 | fh->P[22]);
  return true;
}

// Counts the chip enables that answer with the same flash and lists them. TLC flash examines
// slots 1 to 15, other flash 1 to 31 (by maker code only with FlashMixMode on).
void detectChipEnables(FH_Paramater* fh, const uint8_t* slots, bool mixMode) {
  const bool tlc = fh->ED3() != 0;
  if (!tlc) fh->CEDivisor = 1;
  fh->FlhNumber = 1;
  uint8_t mask = 1;
  const int lastSlot = tlc ? 15 : 31;
  for (int s = 1; s <= lastSlot; ++s) {
    const uint8_t* slot = slots + FH_SLOT_BYTES * s;
    if (slot[0] == 0) continue;
    const bool same = !tlc && mixMode ? slot[0] == fh->id[0] : std::memcmp(slot, fh->id, 4) == 0;
    if (!same) continue;
    ++fh->FlhNumber;
    if (s < 8) mask = static_cast<uint8_t>(mask | 1u << s);
  }
  std::memset(fh->CESelect, 0xFF, 8);
  fh->CESelect[8] = 0;
  std::memset(fh->CEList, 0, sizeof fh->CEList);
  int n = 0;
  for (int b = 0; b < 8; ++b) {
    if (!(mask & 1u << b)) continue;
    fh->CEList[n] = static_cast<uint8_t>(b);
    fh->CESelect[n] = static_cast<uint8_t>(~(1u << b));
    ++n;
  }
  if (fh->FlhNumber == 0) UFW_FAIL("param->FlhNumber");
  if (!tlc) fh->DieNumber = static_cast<uint8_t>(1u << (fh->P[11] % 32));
}

void mapMaker(FH_Paramater* fh) {
  if (fh->id[0] != FH_MAKER_MICRON_ALT) return;
  fh->id[0] = FH_MAKER_MICRON;
  fh->P[1] = 0;
  fh->OrigMaker = FH_MAKER_MICRON_ALT;
}

}  // namespace

MyFlashInfo::MyFlashInfo() : _apVersion{}, _rowCount(0), _columnCount(0), _loaded(false), _readDone(false) {}

MyFlashInfo::~MyFlashInfo() = default;

void MyFlashInfo::Clear() {
  _rows.clear();
  _rowCount = 0;
  _columnCount = 0;
  _loaded = false;
  std::memset(_apVersion, 0, sizeof _apVersion);
}

bool MyFlashInfo::LoadBuf(const char* text, uint32_t length) {
  OutputDebugStringA("Load Buf-->");
  Clear();
  const auto fail = [this] {
    Clear();
    _readDone = true;
    return false;
  };
  if (!text) return fail();
  const char* end = text + length;
  const int lineFeeds = countByte(text, end, '\n');
  if (lineFeeds == 0) return fail();
  const char* headerEnd = findByte(text, end, '\n');
  const int columns = countByte(text, headerEnd, ',') + 1;
  // A table whose rows hold no parameter bytes describes no flash: a bad file, not empty records.
  if (columns <= kLeadingColumns) {
    OutputDebugStringA("Flash table has no parameter columns\n");
    return fail();
  }
  const int paramFields = columns - kLeadingColumns;
  std::vector<Row> rows(static_cast<size_t>(lineFeeds - 1));
  const char* pos = headerEnd + 1;
  for (auto& row : rows) {
    const char* lineEnd = findByte(pos, end, '\n');  // every counted row has its line feed
    Line line(pos, lineEnd);
    const char* f = nullptr;
    size_t n = 0;
    if (!line.commaField(f, n)) return fail();
    if (n > 0) {
      row.name.reset(new char[n + 1]);
      std::memcpy(row.name.get(), f, n);
      row.name[n] = 0;
    }
    const bool versionRow = startsWith(row.name.get(), "AP_VER");
    for (int i = 0; i < kIdFields; ++i) {
      if (!line.commaField(f, n) || (!versionRow && n != 4)) return fail();
      row.id[i] = fieldByte(f, n);
    }
    if (versionRow) std::memcpy(_apVersion, row.id, 4);
    for (int i = 0; i < paramFields; ++i) {
      bool last = false;
      // A row that ends before its last field is as malformed as a field of the wrong length.
      if (!line.anyField(f, n, last) || (!versionRow && n != 4) || (last && i + 1 < paramFields)) return fail();
      if (i < FH_PARAM_BYTES) row.params.push_back(fieldByte(f, n));
    }
    pos = lineEnd + 1;  // fields after the last parameter field are skipped
  }
  _rows = std::move(rows);
  _rowCount = lineFeeds - 1;
  _columnCount = columns;
  _loaded = true;
  OutputDebugStringA("Load Buf<---");
  _readDone = true;
  return true;
}

const MyFlashInfo::Row* MyFlashInfo::FindRow(const uint8_t* id) const {
  for (const auto& row : _rows)
    if (std::memcmp(row.id, id, 6) == 0) return &row;
  return nullptr;
}

void MyFlashInfo::FillFromRow(const Row& row, FH_Paramater* fh) const {
  std::memset(fh->FlashName, 0, sizeof fh->FlashName);
  if (row.name) std::strncpy(fh->FlashName, row.name.get(), kNameChars);
  std::memcpy(fh->id, row.id, FH_ID_BYTES);
  std::memset(fh->P, 0, sizeof fh->P);
  if (!row.params.empty()) std::memcpy(fh->P, row.params.data(), std::min(row.params.size(), sizeof fh->P));
}

bool MyFlashInfo::FillRecord(const uint8_t* id, FH_Paramater* fh, bool basic) const {
  fh->OrigMaker = 0;
  fh->FlhNumber = 0;
  fh->TsbDesignFlags[0] = fh->TsbDesignFlags[1] = 0;
  const Row* row = FindRow(id);
  if (!row) return false;
  FillFromRow(*row, fh);
  return deriveGeometry(fh, basic);
}

bool MyFlashInfo::GetParameter(const uint8_t* slots, FH_Paramater* fh, const char* settingsFile) {
  while (!_readDone) {
    OutputDebugStringA("-->Init Not Read!\n");
    Sleep(kLoadWaitMs);
  }
  if (!slots || !fh) return false;
  if (std::memcmp(slots, kRefusedId, sizeof kRefusedId) == 0) return false;
  if (!FillRecord(slots, fh, false)) return false;
  const bool mixMode = FlashSettingInt("Sorting", "FlashMixMode", 0, settingsFile) != 0;
  detectChipEnables(fh, slots, mixMode);
  const uint8_t maker = fh->maker();
  if (fh->ED3() && (maker == FH_MAKER_TOSHIBA || maker == FH_MAKER_SANDISK) && fh->Design() > 22)
    fh->TsbDesignFlags[0] = fh->TsbDesignFlags[1] = 1;
  const uint32_t pages = fh->PageMapPages;
  fh->PageBitmapBytes = ((pages + 7) / 8 + 127) / 128 * 128;
  if (pages > 3072) {
    UFW_FAIL("0");
    return false;
  }
  const uint32_t expected = pages <= 1024 ? 128 : pages <= 2048 ? 256 : 384;
  if (!UFW_CHECK(fh->PageBitmapBytes == expected)) return false;
  mapMaker(fh);
  const int vcc = FlashSettingInt("Sorting", "Vcc", 0, settingsFile);
  if (vcc != 0) fh->Vcc() = static_cast<uint8_t>(vcc);
  UpdateFlashTypeFromID(fh);
  if (slots[0] == FH_MAKER_SANDISK || slots[0] == FH_MAKER_TOSHIBA) fh->bToggle() = slots[5] & 0x80 ? 'T' : 'N';
  return true;
}

bool MyFlashInfo::GetParameterAnyCE(const uint8_t* slots, FH_Paramater* fh, const char* settingsFile) {
  if (!slots || !fh) return false;
  for (int first = 0; first < FH_LOOKUP_SLOTS; ++first)
    if (GetParameter(slots + FH_SLOT_BYTES * first, fh, settingsFile)) return true;
  return false;
}

bool MyFlashInfo::GetParameterBasic(const uint8_t* id, FH_Paramater* fh) {
  if (!id || !fh) return false;
  if (!FillRecord(id, fh, true)) return false;
  mapMaker(fh);
  return true;
}

MyFlashInfo* MyFlashInfo::Instance() {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  if (g_db) return g_db.get();
  g_db.reset(new MyFlashInfo);
  if (g_source.buffer && g_source.length) {
    g_db->LoadBuf(g_source.buffer, g_source.length);
    return g_db.get();
  }
  const std::wstring path = g_source.path.empty() ? L".\\flashinfo.csv" : g_source.path;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) {
    UFW_FAIL("0");
    g_db->_readDone = true;
    return g_db.get();
  }
  std::vector<char> text;
  const bool read = UFWReadWholeFile(f, text);
  if (!read)
    g_db->_readDone = true;
  else
    g_db->LoadBuf(text.data(), static_cast<uint32_t>(text.size()));
  return g_db.get();
}

void MyFlashInfo::ResetForTest() {
  std::lock_guard<std::mutex> lock(g_dbMutex);
  g_db.reset();
  g_source = Source{};
}

MyFlashInfo* SetFlashDatabaseSource(const wchar_t* path, const char* buffer, uint32_t length) {
  {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_db) {
      if (path) g_source.path = std::wstring(path).substr(0, 255);
      g_source.buffer = buffer;
      g_source.length = length;
    }
  }
  return MyFlashInfo::Instance();
}

MyFlashInfo* SetFlashDatabaseSource(const char* path, const char* buffer, uint32_t length) {
  if (!path) return SetFlashDatabaseSource(static_cast<const wchar_t*>(nullptr), buffer, length);
  std::wstring wide;
  for (const char* p = path; *p; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return SetFlashDatabaseSource(wide.c_str(), buffer, length);
}
