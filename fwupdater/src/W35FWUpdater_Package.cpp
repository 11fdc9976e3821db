// The firmware package: the code image up to "ORV_AFS", then appended files, each followed by a
// 32-byte trailer ("ORV_AFE", the file's length at 12, its name at 16) and found from the end.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "W35FWUpdater.h"

namespace {

constexpr char kCodeEndMark[] = "ORV_AFS";
constexpr char kTrailerMark[] = "ORV_AFE";
constexpr unsigned kMarkBytes = 7;
constexpr unsigned kTrailerBytes = 32;
constexpr unsigned kTrailerLengthAt = 12;
constexpr unsigned kTrailerNameAt = 16;
constexpr int kTrailerNameBytes = 16;

constexpr int kNoCodeImage = 3;
constexpr int kNoIdPage = 4;
constexpr int kNoPadPage = 5;
constexpr int kBadHynixTable = 6;
// Not a result of the writer, so the update reports it as a failed load.
constexpr int kNoWriter = -1;
constexpr unsigned char kHynixMaker = 0xAD;
// ID page byte 218 counts the table's pages in one byte.
constexpr unsigned long kMaxTablePages = 255;

struct AppendedFile {
  std::unique_ptr<unsigned char[]> data;
  unsigned long size = 0;
  bool found = false;
};

AppendedFile findFile(char* package, unsigned length, const char* name) {
  AppendedFile f;
  unsigned char* data = nullptr;
  f.found = W35FWUpdater::FindAppendile(package, length, const_cast<char*>(name), static_cast<int>(std::strlen(name)),
                                        &data, f.size);
  f.data.reset(data);
  return f;
}

}  // namespace

bool W35FWUpdater::FindAppendile(char* package, unsigned length, char* name, int nameLength, unsigned char** data,
                                 unsigned long& size) {
  *data = nullptr;
  size = 0;
  // The name is compared inside the trailer only.
  if (!package || length < kTrailerBytes || nameLength < 0 || nameLength > kTrailerNameBytes) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(package);
  // The trailer nearest the end that names the file, at offset 1 or later. Every place of the
  // mark's first byte is tried, found by the C library's search: the package's bytes are passed
  // once, not compared one place at a time.
  const unsigned char* const last = bytes + (length - kTrailerBytes);
  const unsigned char* found = nullptr;
  unsigned long foundSize = 0;
  for (const unsigned char* t = bytes + 1; t <= last; ++t) {
    t = static_cast<const unsigned char*>(std::memchr(t, kTrailerMark[0], static_cast<size_t>(last - t) + 1));
    if (!t) break;
    if (std::memcmp(t, kTrailerMark, kMarkBytes) != 0 || std::memcmp(t + kTrailerNameAt, name, nameLength) != 0)
      continue;
    const unsigned long n = t[kTrailerLengthAt] | t[kTrailerLengthAt + 1] << 8 | t[kTrailerLengthAt + 2] << 16 |
                            static_cast<unsigned long>(t[kTrailerLengthAt + 3]) << 24;
    // A trailer that claims more than lies before it names no file of this package.
    if (n > static_cast<unsigned long>(t - bytes)) continue;
    found = t;
    foundSize = n;
  }
  if (!found) return false;
  *data = new unsigned char[foundSize ? foundSize : 1];
  std::memcpy(*data, found - foundSize, foundSize);
  size = foundSize;
  return true;
}

void W35FWUpdater::adoptWriter(CuvsISP7871* writer) {
  if (writer == m_writer) return;
  delete m_writer;
  m_writer = writer;
}

int W35FWUpdater::codeLengthOf(char* package, unsigned length, unsigned& codeLength) {
  if (!package || length < kMarkBytes) return kNoCodeImage;
  char* const end = package + length;
  char* const mark =
      std::search(package, end, std::boyer_moore_horspool_searcher(kCodeEndMark, kCodeEndMark + kMarkBytes));
  if (mark == end || mark == package) return kNoCodeImage;
  codeLength = static_cast<unsigned>(mark - package);
  // An image without its mark or cut short would be programmed from bytes that are not its own.
  if (!CuvsISP7871::codeImageComplete(reinterpret_cast<const unsigned char*>(package), codeLength))
    return kNoCodeImage;
  return 0;
}

int W35FWUpdater::CheckPackage(char* package, unsigned length) {
  unsigned codeLength = 0;
  if (const int r = codeLengthOf(package, length, codeLength)) return r;
  if (findFile(package, length, "id_page.bin").size < CuvsISP7871::kPageBytes) return kNoIdPage;
  if (findFile(package, length, "pad_page.bin").size < CuvsISP7871::kPadPageBytes) return kNoPadPage;
  return 0;
}

int W35FWUpdater::Load_FW_7871(char* package, unsigned length) {
  unsigned codeLength = 0;
  if (const int r = codeLengthOf(package, length, codeLength)) return r;
  if (!m_writer) return kNoWriter;
  m_writer->setCodeLength(static_cast<int>(codeLength));

  const AppendedFile id = findFile(package, length, "id_page.bin");
  if (id.size < CuvsISP7871::kPageBytes) return kNoIdPage;
  const AppendedFile pad = findFile(package, length, "pad_page.bin");
  if (pad.size < CuvsISP7871::kPadPageBytes) return kNoPadPage;
  AppendedFile table;
  const FH_Paramater* flash = m_writer->flashRecord();
  if (flash && flash->ID[0] == kHynixMaker) {
    table = findFile(package, length, "HynixV5HT.bin");
    const unsigned long pageBytes = static_cast<unsigned long>(flash->PageSizeK) * 1024;
    if (table.found && (table.size == 0 || pageBytes == 0 || (table.size + pageBytes - 1) / pageBytes > kMaxTablePages))
      return kBadHynixTable;
  }

  m_writer->initialContentFromFile(id.data.get(), pad.data.get(), table.found ? table.data.get() : nullptr, table.size);
  std::memcpy(m_writer->d1RetryTables(), m_d1RetryTables, sizeof m_d1RetryTables);
  std::memcpy(m_writer->d3RetryTables(), m_d3RetryTables, sizeof m_d3RetryTables);
  m_writer->setContentLoaded(true);
  return m_writer->uvs7871UpdateFw(package, static_cast<int>(codeLength), 0);
}
