// The firmware blocks of the 7871 drive's flash (sim/Controller7871.h): the code blocks tests seed
// as the update lays them out, the code CRC, and the boot that looks for a code block that checks.
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "controller7871/Controller7871Hooks.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/Machine.h"
#include "transport/MakerFlash.h"

namespace sim {
namespace {

constexpr uint8_t kCodeMark[16] = {'C', 'O', 'D', 'E', ' ', 'B', 'L', 'O', 'C', 'K', 0x55, 0xAA, 0xAA, 0x55, 0x00, 0xFF};
constexpr size_t kSectionTableAt = 128;
constexpr size_t kSections = 5;
constexpr size_t kSectionsAt = 512;
constexpr size_t kHeaderPageBytes = 1024;
constexpr size_t kVersionAt = 16;
constexpr size_t kVersionChars = 10;
constexpr size_t kRecordBytes = 16;
constexpr size_t kRecordCopies = 4;
constexpr size_t kCodePointerSpare = 512;
// ID page fields.
constexpr size_t kIdCrcAt = 20;
constexpr size_t kIdCodePointerAt = 36;
// The ECC mode of the code pages: 0 to 8, each a parity size of a 4 KiB frame.
constexpr size_t kIdEccModeAt = 32;
constexpr uint8_t kIdEccModeLast = 8;
constexpr size_t kIdGenerationAt = 35;
constexpr uint8_t kIdGenerationQ = 0x3B;
constexpr size_t kIdPadPageAt = 112;
constexpr size_t kIdTablePageAt = 216;
constexpr size_t kIdTablePagesAt = 218;
constexpr size_t kIdRetryPageAt = 223;
// Code-pointer page fields.
constexpr size_t kCpCrcAt = 4;
constexpr size_t kCpTrailerAt = 262;
constexpr size_t kCpBlockTableAt = 272;
constexpr size_t kCpBlockTableEnd = 288;
constexpr size_t kCpEntriesAt = 384;
constexpr size_t kCpEntryBytes = 16;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t reverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

uint16_t seedOf(const Drive& d) {
  const auto it = d.spec().sections.find("controller7871");
  if (it == d.spec().sections.end() || !it->is_object()) return c7871::kCodeSeed;
  return jsonField(*it, "codeSeed", c7871::kCodeSeed);
}

// The CRC of a page with its own four CRC bytes taken as zero.
uint32_t crcWithout(const uint8_t* page, size_t bytes, size_t crcAt, uint16_t seed) {
  std::vector<uint8_t> copy(page, page + bytes);
  std::fill_n(copy.begin() + static_cast<ptrdiff_t>(crcAt), 4, 0);
  return c7871::codeCrc(copy.data(), copy.size(), seed);
}

// The pages of a section filled as the update fills them (2 x KiB-per-page sectors a page), which
// must agree with the page count the code-pointer entry gives it.
uint32_t sectionPages(uint32_t sectors, uint32_t pageKiB) {
  const uint32_t kib = sectors >> 1;
  return kib / pageKiB + (kib % pageKiB ? 1 : 0);
}

std::vector<uint8_t> withSpare(std::vector<uint8_t> page, const std::array<uint8_t, 16>& record, size_t copies,
                               size_t spare) {
  const size_t at = page.size();
  page.resize(at + spare, 0);
  for (size_t i = 0; i < copies; ++i) std::copy(record.begin(), record.end(), page.begin() + at + i * kRecordBytes);
  return page;
}

struct Boot {
  bool anyBlock = false;
  bool neverWritten = false;  // the flash as it left the factory: no program or erase ever
  bool booted = false;
  std::string version;
};

// Whether the code-pointer page's non-empty section entries all carry a zero check value.
bool sectionChecksZero(const std::vector<uint8_t>& cp) {
  for (size_t i = 0; i < kSections; ++i) {
    const uint8_t* e = &cp[kCpEntriesAt + kCpEntryBytes * i];
    if (le16(e + 4) != 0 && le32(e + 8) != 0) return false;
  }
  return true;
}

// A page as the boot code reads it: through the same array and ECC as the firmware's reads, so
// the bits a read of it flips are flipped for the boot too, and a page that does not correct
// reads as zeros (no mark, no CRC of its own).
std::vector<uint8_t> bootRead(const nand::Flash& flash, uint32_t ce, uint32_t die, uint32_t block, uint32_t page) {
  const uint32_t counted = die * flash.config().blockStride() + block;
  std::vector<uint8_t> out;
  if (!flash.firmwareRead(ce, counted, page, out)) return flash.pageData(ce, die, block, page);
  if (flash.firmwareReadFails(ce, counted, page)) std::fill(out.begin(), out.end(), 0);
  return out;
}

// The ID and code-pointer pages of a code block, read as the boot code reads them: both marks in
// place and each CRC right, or (as the burner's own code write leaves them) the ID CRC, the
// code-pointer CRC and every section check value zero, which the boot takes unchecked.
struct PointerPages {
  std::vector<uint8_t> id, cp;
  bool unchecked = false;
};

bool readPointerPages(const nand::Flash& flash, uint32_t ce, uint32_t die, uint32_t block, uint16_t seed,
                      PointerPages& out) {
  const nand::Config& c = flash.config();
  out.id = bootRead(flash, ce, die, block, 0);
  if (out.id[0] != 'I' || out.id[1] != 'D') return false;
  const uint32_t cpIndex = le16(&out.id[kIdCodePointerAt]);
  if (cpIndex >= c.pagesPerBlockTotal()) return false;
  out.cp = bootRead(flash, ce, die, block, cpIndex);
  if (out.cp[0] != 'C' || out.cp[1] != 'P') return false;
  out.unchecked = le32(&out.id[kIdCrcAt]) == 0 && le32(&out.cp[kCpCrcAt]) == 0 && sectionChecksZero(out.cp);
  if (out.unchecked) return true;
  return crcWithout(out.id.data(), c7871::kCodeIdPageBytes, kIdCrcAt, seed) == le32(&out.id[kIdCrcAt]) &&
         crcWithout(out.cp.data(), c7871::kCodeIdPageBytes, kCpCrcAt, seed) == le32(&out.cp[kCpCrcAt]);
}

// Whether the code block of (CE, die, block) checks; its version text when it does. A block whose
// ID CRC, code-pointer CRC and section check values are all zero (as the burner's own code write
// leaves them) boots without its CRCs checked; any non-zero one must be right, and so must all.
bool blockChecks(const nand::Flash& flash, uint32_t ce, uint32_t die, uint32_t block, uint16_t seed,
                 std::string& version) {
  const nand::Config& c = flash.config();
  const uint32_t p = c.pageBytes;
  PointerPages pp;
  if (!readPointerPages(flash, ce, die, block, seed, pp)) return false;
  const std::vector<uint8_t>& cp = pp.cp;
  const bool unchecked = pp.unchecked;
  // The entries describe the image whose header page the block holds: each section's sectors as
  // its section table gives them, its pages counted as the update fills them, one after the other
  // from page 2. A pointer page of another image names other sections.
  const std::vector<uint8_t> header = bootRead(flash, ce, die, block, 1);
  uint32_t next = 2;
  for (size_t i = 0; i < kSections; ++i) {
    const uint8_t* e = &cp[kCpEntriesAt + kCpEntryBytes * i];
    const uint32_t first = le16(e), pages = le16(e + 2), sectors = le16(e + 4);
    if (sectors != le16(&header[kSectionTableAt + 2 * i])) return false;
    if (sectors == 0) continue;
    if (first != next || pages != sectionPages(sectors, p / 1024)) return false;
    next += pages;
    if (first + pages > c.pagesPerBlockTotal() || size_t(sectors) * 512 > size_t(pages) * p) return false;
    if (unchecked) continue;
    std::vector<uint8_t> section;
    for (uint32_t k = 0; k < pages; ++k) {
      const std::vector<uint8_t> page = bootRead(flash, ce, die, block, first + k);
      section.insert(section.end(), page.begin(), page.begin() + p);
    }
    if (c7871::codeCrc(section.data(), size_t(sectors) * 512, seed) != le32(e + 8)) return false;
  }
  version = c7871::codeVersion(header.data());
  return true;
}

struct BlockRef {
  uint32_t ce, die, block;
};

// The firmware blocks the code-pointer page's block table names: slots 0 and 1 of each logical CE
// (the CE itself: die 0, channel 0), in that order. Micron and Intel flash count the table's
// blocks four to a block unless the ID page marks the generation that does not (byte 35 3Bh); a
// slot of FFFFh, a value that is no block, or a block outside the array names nothing.
std::vector<BlockRef> tableBlocks(const nand::Flash& flash, const PointerPages& pp) {
  const nand::Config& c = flash.config();
  const uint8_t maker = c.id.empty() ? 0 : c.id[0];
  const bool fourToABlock = (maker == 0x2C || maker == 0x89) && pp.id[kIdGenerationAt] != kIdGenerationQ;
  std::vector<BlockRef> out;
  for (uint32_t lce = 0; lce < c.ces && kCpBlockTableAt + 4 * lce + 3 < kCpEntriesAt; ++lce)
    for (uint32_t slot = 0; slot < 2; ++slot) {
      uint32_t value = le16(&pp.cp[kCpBlockTableAt + 4 * lce + 2 * slot]);
      if (value == 0xFFFF || (fourToABlock && value % 4)) continue;
      if (fourToABlock) value /= 4;
      uint32_t die = 0, inDie = 0;
      if (flash.firmwareBlock(value, die, inDie)) out.push_back({lce, die, inDie});
    }
  return out;
}

Boot scan(Drive& d) {
  Boot b;
  const uint16_t seed = seedOf(d);
  transport::withMakerFlash(d, [&](nand::Flash& flash) {
    const nand::Config& c = flash.config();
    b.neverWritten = !flash.everWritten();
    if (c.pageBytes < c7871::kCodeIdPageBytes || c.spareBytes < kRecordBytes) return;
    for (uint32_t ce = 0; ce < c.ces; ++ce)
      for (uint32_t die = 0; die < c.dies; ++die)
        for (uint32_t block = 0; block < c.blocksPerDie; ++block) {
          if (!flash.pageProgrammed(ce, die, block, 0)) continue;
          if (flash.pageData(ce, die, block, 0)[c.pageBytes + 6] != 'I') continue;
          b.anyBlock = true;
          PointerPages directory;
          if (!readPointerPages(flash, ce, die, block, seed, directory)) continue;
          // The first pointer page that reads decides: the boot code runs the blocks its table
          // names, in table order, and no other block.
          for (const BlockRef& named : tableBlocks(flash, directory))
            if (blockChecks(flash, named.ce, named.die, named.block, seed, b.version)) {
              b.booted = true;
              return;
            }
          return;
        }
  });
  return b;
}

// Erases the block and programs `pages` from page 0 on.
void program(Drive& d, uint8_t ce, uint32_t block, const std::vector<std::vector<uint8_t>>& pages) {
  transport::withMakerFlash(d, [&](nand::Flash& flash) {
    if (!flash.firmwareErase(ce, block)) throw std::invalid_argument("the block does not erase");
    for (size_t i = 0; i < pages.size(); ++i)
      if (!flash.firmwareProgram(ce, block, static_cast<uint32_t>(i), pages[i].data(), pages[i].size(), false))
        throw std::invalid_argument("a page of the block does not program");
  });
}

}  // namespace

namespace c7871 {

uint32_t codeCrc(const uint8_t* bytes, size_t size, uint16_t seed) {
  uint32_t r = reverse32(seed);
  for (size_t i = 0; i < size / 4 * 4; ++i) {
    r ^= bytes[i];
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ ((r & 1) ? 0xEDB88320u : 0u);
  }
  return reverse32(r);
}

std::array<uint8_t, 16> pageRecord(char type, uint8_t section) {
  std::array<uint8_t, 16> r{0xCB, 0xFF, 0xFF, 0xFF, 0, 0, static_cast<uint8_t>(type), 0, 0, 0xFF, 0xFF,
                            0,    0,    0,    0,    0x11};
  if (type == 'I') r[4] = 0x12, r[5] = 0xCF;
  if (type == 'C') r[5] = section;
  if (type == 'P') r[5] = 0xF3;
  return r;
}

bool hasCodeMark(const std::vector<uint8_t>& image) {
  return image.size() >= sizeof kCodeMark && std::equal(std::begin(kCodeMark), std::end(kCodeMark), image.begin());
}

std::string codeVersion(const uint8_t* header) {
  std::string version;
  for (size_t i = 0; i < kVersionChars; ++i) {
    const char ch = static_cast<char>(header[kVersionAt + i]);
    if (ch == 0 || ch == '\r' || ch == '\n') break;
    version += ch;
  }
  return version;
}

void writeCodeBlock(Drive& d, uint8_t ce, uint32_t block, const CodeBlock& code) {
  const nand::Config c = transport::makerFlashConfig(d);
  const uint32_t p = c.pageBytes;
  if (p < kCodeIdPageBytes || p % 1024 || c.spareBytes < kRecordBytes * kRecordCopies)
    throw std::invalid_argument("the flash's pages do not hold a code block");
  const std::vector<uint8_t>& image = code.image;
  if (image.size() < kSectionsAt || !hasCodeMark(image)) throw std::invalid_argument("not a code image");
  // No update writes an ID page without an ECC mode: it always fills the byte from the geometry.
  if (code.idPage.size() > kIdEccModeAt && code.idPage[kIdEccModeAt] > kIdEccModeLast)
    throw std::invalid_argument("the ID page names no ECC mode");
  const uint16_t seed = seedOf(d);
  const uint32_t kib = p / 1024;
  std::vector<std::vector<uint8_t>> pages;
  const auto add = [&](std::vector<uint8_t> data, char type, uint8_t section = 0) {
    data.resize(p, 0);
    pages.push_back(withSpare(std::move(data), pageRecord(type, section), kRecordCopies, kRecordBytes * kRecordCopies));
  };
  pages.emplace_back();  // the ID page, once the count is known
  add(std::vector<uint8_t>(image.begin(), image.begin() + static_cast<ptrdiff_t>(std::min(image.size(), kHeaderPageBytes))),
      'H');
  std::vector<uint8_t> cp(kCodeIdPageBytes, 0);
  std::fill(cp.begin() + kCpBlockTableAt, cp.begin() + kCpBlockTableEnd, 0xFF);
  size_t cursor = kSectionsAt;
  uint16_t start = 2;
  for (size_t i = 0; i < kSections; ++i) {
    const uint16_t sectors = le16(&image[kSectionTableAt + 2 * i]);
    if (sectors == 0) continue;
    const size_t bytes = size_t(sectors) * 512;
    if (cursor + bytes > image.size()) throw std::invalid_argument("a section passes the image's end");
    const uint32_t count = sectionPages(sectors, kib);
    if ((bytes + p - 1) / p != count) throw std::invalid_argument("an odd section the update does not lay out");
    uint8_t* e = &cp[kCpEntriesAt + kCpEntryBytes * i];
    put16(e, start);
    put16(e + 2, static_cast<uint16_t>(count));
    put16(e + 4, sectors);
    put32(e + 8, codeCrc(&image[cursor], bytes, seed));
    for (uint32_t k = 0; k < count; ++k) {
      const size_t at = cursor + size_t(k) * p;
      add(std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(at),
                               image.begin() + static_cast<ptrdiff_t>(std::min(at + p, cursor + bytes))),
          'C', static_cast<uint8_t>(i));
    }
    cursor += bytes;
    start = static_cast<uint16_t>(start + count);
  }
  if (cursor + kCodeTrailerBytes > image.size()) throw std::invalid_argument("the image has no trailer");
  add(std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(cursor),
                           image.begin() + static_cast<ptrdiff_t>(cursor + kCodeTrailerBytes)),
      'S');
  add(std::vector<uint8_t>(code.padPage.begin(), code.padPage.begin() + static_cast<ptrdiff_t>(std::min<size_t>(code.padPage.size(), p))),
      'A');
  std::vector<uint8_t> id = code.idPage;
  id.resize(kCodeIdPageBytes, 0);
  id[0] = 'I', id[1] = 'D', id[2] = 0x12, id[3] = '3', id[4] = '3';
  uint16_t cpIndex = static_cast<uint16_t>(start + 2);
  id[kIdPadPageAt] = static_cast<uint8_t>(start + 1);
  id[kIdPadPageAt + 1] = 0;
  if (!code.hynixTable.empty()) {
    const size_t tables = (code.hynixTable.size() + p - 1) / p;
    id[kIdTablePageAt] = static_cast<uint8_t>(id[kIdPadPageAt] + 1);
    id[kIdTablePageAt + 1] = 0;
    id[kIdTablePagesAt] = static_cast<uint8_t>(tables);
    cpIndex = static_cast<uint16_t>(cpIndex + tables);
    for (size_t k = 0; k < tables; ++k) {
      const size_t at = k * p;
      add(std::vector<uint8_t>(code.hynixTable.begin() + static_cast<ptrdiff_t>(at),
                               code.hynixTable.begin() + static_cast<ptrdiff_t>(std::min(at + p, code.hynixTable.size()))),
          'T');
    }
  }
  if (!code.retryRecords.empty()) {
    ++cpIndex;
    put16(&id[kIdRetryPageAt], static_cast<uint16_t>(cpIndex - 1));
    add(std::vector<uint8_t>(code.retryRecords.begin(),
                             code.retryRecords.begin() + static_cast<ptrdiff_t>(std::min<size_t>(code.retryRecords.size(), p))),
        'R');
  }
  if (cpIndex + 1u > c.pagesPerBlockTotal()) throw std::invalid_argument("the code block does not fit the block");
  put16(&id[kIdCodePointerAt], cpIndex);
  put32(&id[kIdCrcAt], crcWithout(id.data(), id.size(), kIdCrcAt, seed));
  const uint16_t section1 = le16(&image[kSectionTableAt + 2]);
  cp[0] = 'C', cp[1] = 'P', cp[2] = 1;
  put16(&cp[8], 1);
  cp[11] = 1;
  cp[258] = static_cast<uint8_t>((section1 & 0xC0) >> 6);
  cp[259] = static_cast<uint8_t>(section1);
  put16(&cp[260], 1);
  put16(&cp[kCpTrailerAt], start);
  cp[265] = 5;
  cp[266] = 0x40;
  for (size_t slot = 0; slot < code.blockTable.size() && kCpBlockTableAt + 2 * slot + 1 < kCpBlockTableEnd; ++slot)
    if (code.blockTable[slot] != 0xFFFF) put16(&cp[kCpBlockTableAt + 2 * slot], code.blockTable[slot]);
  put32(&cp[kCpCrcAt], crcWithout(cp.data(), cp.size(), kCpCrcAt, seed));
  id.resize(p, 0);
  pages[0] = withSpare(std::move(id), pageRecord('I'), kRecordCopies, kRecordBytes * kRecordCopies);
  cp.resize(p, 0);
  pages.push_back(withSpare(std::move(cp), pageRecord('P'), 1, std::min<size_t>(kCodePointerSpare, c.spareBytes)));
  program(d, ce, block, pages);
}

void writeBlockMark(Drive& d, uint8_t ce, uint32_t block, BlockMark mark) {
  const nand::Config c = transport::makerFlashConfig(d);
  if (c.spareBytes < kRecordBytes * kRecordCopies) throw std::invalid_argument("the flash's spare holds no record");
  std::array<uint8_t, 16> record;
  record.fill(0xFF);
  const uint8_t banking[4] = {0xBB, 0xFF, 0xFF, 0xFF}, dbt[4] = {0xB0, 0xAA, 0xAA, 0xDF};
  std::memcpy(record.data(), mark == BlockMark::Banking ? banking : dbt, 4);
  program(d, ce, block, {withSpare(std::vector<uint8_t>(c.pageBytes, 0), record, kRecordCopies, kRecordBytes * kRecordCopies)});
}

}  // namespace c7871

namespace transport {

uint8_t bootFirmwareBlocks(Drive& d) {
  const Boot b = scan(d);
  // Only a flash nothing was ever written to stands for a drive whose firmware the maker put
  // there; firmware blocks erased since leave nothing to boot.
  if (!b.anyBlock && b.neverWritten) return static_cast<uint8_t>(c7871::Mode::Firmware);
  if (!b.booted) return static_cast<uint8_t>(c7871::Mode::BootCode);
  // The firmware names itself as the update object's stand-in names an updated drive.
  nlohmann::json& sdk = d.spec().sections["sdk"];
  if (!sdk.is_object()) sdk = nlohmann::json::object();
  if (d.spec().revision != b.version || sdk.value("firmware", std::string()) != b.version) {
    d.spec().revision = b.version;
    sdk["firmware"] = b.version;
    if (!d.machine().stateDir().empty()) d.machine().save(d);
  }
  return static_cast<uint8_t>(c7871::Mode::Firmware);
}

}  // namespace transport
}  // namespace sim
