// What the tests of the maker's 7871 drive and of its firmware update load into the drive: burner
// images the simulated boot code starts (sim/Controller7871.h), in any size and start mode, their
// corrupt variants, and the access key of the boot code's command blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "FlashInfoCsv.h"
#include "MakerMachine.h"
#include "sim/Controller7871.h"
#include "sim/MakerController.h"

namespace testsupport {

// The key the simulated boot code checks in command-block bytes 52-55.
constexpr uint32_t kBurnerAccessKey = sim::c7871::kAccessKey;

// The running modes a burner header may name.
constexpr uint8_t kBurnerMode = 3;
constexpr uint8_t kFirmwareBurnerMode = 6;
constexpr uint8_t kRmaBurnerMode = 7;

enum class BurnerDefect { Mark, Mode, Length, Sum };

namespace detail {
inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace detail

// A burner of `length` bytes (at least the header's 32) that starts in `mode` (3, 6 or 7): the
// header, then a byte pattern that differs from chunk to chunk.
inline std::vector<uint8_t> burnerImage(uint8_t mode, size_t length) {
  if (length < sim::c7871::kBurnerHeaderBytes) throw std::invalid_argument("a burner holds at least its header");
  std::vector<uint8_t> b(length, 0);
  std::copy(std::begin(sim::c7871::kBurnerMark), std::end(sim::c7871::kBurnerMark), b.begin());
  b[sim::c7871::kBurnerModeAt] = mode;
  detail::putLe32(b, sim::c7871::kBurnerLengthAt, static_cast<uint32_t>(length));
  uint32_t sum = 0;
  for (size_t i = sim::c7871::kBurnerHeaderBytes; i < length; ++i) {
    b[i] = static_cast<uint8_t>(i * 7 + i / 65536);
    sum += b[i];
  }
  detail::putLe32(b, sim::c7871::kBurnerSumAt, sum);
  return b;
}

// The same burner with one defect the boot code notices: its mark, its mode, its length field or
// a body byte that no longer matches the sum.
inline std::vector<uint8_t> corruptBurnerImage(uint8_t mode, size_t length, BurnerDefect defect = BurnerDefect::Sum) {
  std::vector<uint8_t> b = burnerImage(mode, length);
  switch (defect) {
    case BurnerDefect::Mark:
      b[0] ^= 0xFF;
      break;
    case BurnerDefect::Mode:
      b[sim::c7871::kBurnerModeAt] = 4;
      break;
    case BurnerDefect::Length:
      detail::putLe32(b, sim::c7871::kBurnerLengthAt, static_cast<uint32_t>(length + 1));
      break;
    case BurnerDefect::Sum:
      if (length == sim::c7871::kBurnerHeaderBytes) throw std::invalid_argument("a burner without a body");
      b.back() ^= 0x01;
      break;
  }
  return b;
}


// --- Code images and the flash's firmware blocks ---

constexpr uint8_t kCodeBlockMark[16] = {'C', 'O', 'D', 'E', ' ', 'B', 'L', 'O', 'C', 'K', 0x55, 0xAA, 0xAA, 0x55, 0x00, 0xFF};
constexpr size_t kCodeVersionAt = 16;
constexpr size_t kCodeSectionTableAt = 128;
constexpr size_t kCodeSectionsAt = 512;

// A code image: the mark, `version` at bytes 16-25 (NUL-padded), the section table at 128-139
// (sector counts of sections 0-4, then `entry5`), the sections from byte 512 (section i's bytes a
// pattern of `seed` and i), and the 2560-byte trailer.
inline std::vector<uint8_t> codeImage(const std::string& version, const std::vector<uint16_t>& sectors,
                                      uint8_t seed = 1, uint16_t entry5 = 0) {
  if (version.size() > 10 || sectors.size() > 5) throw std::invalid_argument("ten version characters, five sections");
  size_t total = kCodeSectionsAt;
  for (uint16_t s : sectors) total += size_t(s) * 512;
  std::vector<uint8_t> b(total + sim::c7871::kCodeTrailerBytes, 0);
  std::copy(std::begin(kCodeBlockMark), std::end(kCodeBlockMark), b.begin());
  std::copy(version.begin(), version.end(), b.begin() + kCodeVersionAt);
  for (size_t i = 0; i < 6; ++i) {
    const uint16_t v = i < sectors.size() ? sectors[i] : (i == 5 ? entry5 : 0);
    b[kCodeSectionTableAt + 2 * i] = static_cast<uint8_t>(v);
    b[kCodeSectionTableAt + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  size_t at = kCodeSectionsAt;
  for (size_t i = 0; i < sectors.size(); ++i)
    for (size_t k = 0; k < size_t(sectors[i]) * 512; ++k, ++at) b[at] = static_cast<uint8_t>(k * 31 + seed * 7 + i * 101 + k / 509);
  for (size_t k = 0; k < sim::c7871::kCodeTrailerBytes; ++k) b[at + k] = static_cast<uint8_t>(0xA0 ^ k ^ seed);
  return b;
}

// Where the code image's section `index` starts.
inline size_t codeSectionOffset(const std::vector<uint8_t>& image, size_t index) {
  size_t at = kCodeSectionsAt;
  for (size_t i = 0; i < index; ++i) at += size_t(image[kCodeSectionTableAt + 2 * i] | image[kCodeSectionTableAt + 2 * i + 1] << 8) * 512;
  return at;
}

// id_page.bin and pad_page.bin as a package carries them: 4096 and 8192 bytes of a pattern.
inline std::vector<uint8_t> idPageFile() {
  std::vector<uint8_t> b(4096);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 5 + 3);
  return b;
}
inline std::vector<uint8_t> padPageFile() {
  std::vector<uint8_t> b(8192);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x3C + i / 64);
  return b;
}


// --- The flash parts of the update's tests ---

// A Hynix 3-D TLC part with ID byte 5 90h, a Micron part of the N28A IDs (3-D TLC), a Toshiba
// 2-D MLC part, a Toshiba 2-D MLC part of 32 KiB pages, a Samsung 2-D MLC part and an Intel part of
// the B27A IDs (3-D TLC). Each has 2 dies of 64 blocks (the die stride 512) and 64 pages (TLC:
// word lines) of 16 KiB (the 32 KiB part: 32 KiB) a block; a machine gives it 2 CEs.
enum class FlashPart { Hynix3dTlc, MicronN28a, ToshibaMlc, ToshibaMlc32k, SamsungMlc, IntelB27a };

inline uint32_t flashPartPageBytes(FlashPart part) {
  return part == FlashPart::ToshibaMlc32k ? 32768 : 16384;
}

// The ID its chips answer, byte 0 the maker.
inline std::vector<uint8_t> flashPartId(FlashPart part) {
  switch (part) {
    case FlashPart::Hynix3dTlc:
      return {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};
    case FlashPart::MicronN28a:
      return {0x2C, 0xD3, 0x1C, 0x32, 0xC6, 0x00};
    case FlashPart::ToshibaMlc:
      return {0x98, 0xDE, 0x94, 0x93, 0x76, 0xD7};
    case FlashPart::ToshibaMlc32k:
      return {0x98, 0xDE, 0x94, 0x93, 0x76, 0xD8};
    case FlashPart::SamsungMlc:
      return {0xEC, 0xDE, 0x94, 0xC3, 0x7E, 0x00};
    case FlashPart::IntelB27a:
      return {0x89, 0xC4, 0x08, 0x32, 0xA2, 0x00};
  }
  return {};
}

// P11 of a row: the die count is 1 << P11.
inline uint8_t dieCountExponent(uint8_t dies) {
  uint8_t e = 0;
  while (e < 7 && (1u << e) < dies) ++e;
  return e;
}

// Its row of the flash-information file: the part name and its parameter bytes (cell levels P2,
// planes P4, the die-count exponent P11, pages a block P17-P18 (TLC: three a word line), ECC P20,
// design P26, fast-page map P27, TLC P30, blocks a CE P31-P32, page bytes P33-P34, 3-D P40, row
// valid P45). `wordLines` and `dies` (a power of two, up to 128) change the block and the CE;
// `changed` gives parameter bytes other values.
inline std::string flashPartRow(FlashPart part, uint16_t wordLines = 64, uint8_t dies = 2,
                                const std::map<int, uint8_t>& changed = {}) {
  const bool tlc = part == FlashPart::Hynix3dTlc || part == FlashPart::MicronN28a || part == FlashPart::IntelB27a;
  const uint16_t pagesPerBlock = static_cast<uint16_t>(tlc ? 3 * wordLines : wordLines);
  const uint16_t blocksPerCe = static_cast<uint16_t>(dies * 64);
  const uint16_t pageBytes = static_cast<uint16_t>(flashPartPageBytes(part));
  std::map<int, uint8_t> p = {{2, uint8_t(tlc ? 8 : 4)},
                              {4, 1},
                              {11, dieCountExponent(dies)},
                              {17, uint8_t(pagesPerBlock)},
                              {18, uint8_t(pagesPerBlock >> 8)},
                              {20, 40},
                              {26, 36},
                              {27, uint8_t(tlc ? 0 : '!')},
                              {30, uint8_t(tlc ? 1 : 0)},
                              {31, uint8_t(blocksPerCe)},
                              {32, uint8_t(blocksPerCe >> 8)},
                              {33, uint8_t(pageBytes)},
                              {34, uint8_t(pageBytes >> 8)},
                              {40, uint8_t(tlc ? 1 : 0)},
                              {45, 1}};
  for (const auto& [at, value] : changed) p[at] = value;
  const char* name = part == FlashPart::Hynix3dTlc      ? "H3DT90"
                     : part == FlashPart::MicronN28a    ? "N28A"
                     : part == FlashPart::ToshibaMlc32k ? "T2DM32"
                     : part == FlashPart::SamsungMlc    ? "S2DMLC"
                     : part == FlashPart::IntelB27a     ? "B27A"
                                                        : "T2DMLC";
  return flashInfoRow(name, flashPartId(part), p);
}

// A flash-information file of the header and the parts' rows.
inline std::string flashPartsCsv() {
  return flashInfoHeader() + flashPartRow(FlashPart::Hynix3dTlc) + flashPartRow(FlashPart::MicronN28a) +
         flashPartRow(FlashPart::ToshibaMlc) + flashPartRow(FlashPart::ToshibaMlc32k) +
         flashPartRow(FlashPart::SamsungMlc) + flashPartRow(FlashPart::IntelB27a);
}


// --- A "KLU" drive whose flash holds firmware blocks ---

// The flash of the update's tests: `part` (by default the Hynix 3-D TLC part), 2 CEs of 2 dies,
// 64 blocks a die counted from die strides of 512 (as the code writer counts them), 64 pages (word
// lines) of the part's size with 512 spare bytes. The N28A takes four row cycles (six address
// cycles), as the sequencer addresses it.
inline nlohmann::json firmwareFlash(FlashPart part = FlashPart::Hynix3dTlc, uint32_t wordLines = 64,
                                    uint32_t ces = 2, uint32_t dies = 2) {
  nlohmann::json f = {{"id", flashPartId(part)},
                      {"ces", ces},
                      {"dies", dies},
                      {"blocksPerDie", 64},
                      {"pagesPerBlock", wordLines},
                      {"pageBytes", flashPartPageBytes(part)},
                      {"spareBytes", 512},
                      {"dieStride", 512}};
  if (part == FlashPart::MicronN28a) f["rowCycles"] = 4;
  return f;
}

// E-fuse bits 783 and 939 (bank 3, bits 15 and 171): together they say that the controller's
// flash is a 3-D one, without which the burner refuses the 3-D page commands.
inline void markThreeDFlash(sim::Drive& d) {
  sim::c7871::setEfuseBit(d, 3, 783 - 768, true);
  sim::c7871::setEfuseBit(d, 3, 939 - 768, true);
}

struct BlockPlace {
  uint8_t ce;
  uint32_t block;  // die-adjusted
};

// Where seedFirmwareFlash puts its blocks: four firmware blocks, two banking blocks (one on die
// 1) and one DBT block.
struct FirmwareFlashLayout {
  std::vector<BlockPlace> firmware{{0, 10}, {0, 20}, {1, 10}, {1, 20}};
  std::vector<BlockPlace> banking{{0, 30}, {1, 512 + 5}};
  std::vector<BlockPlace> dbt{{1, 40}};
};

// The ECC mode (ID page byte 32) an update writes for the parts above: their rows give the page
// size as data plus spare, so a frame is 4096 bytes, which no mode's parity fits, and the mode
// is 7.
constexpr size_t kIdEccModeAt = 32;
constexpr uint8_t kFlashPartsEccMode = 7;

// The firmware blocks' code block: `version`'s image of three sections, the package's ID page
// with the ECC mode the update writes, and its pad page.
inline sim::c7871::CodeBlock firmwareCodeBlock(const std::string& version) {
  sim::c7871::CodeBlock c;
  c.image = codeImage(version, {64, 96, 32});
  c.idPage = idPageFile();
  c.idPage[kIdEccModeAt] = kFlashPartsEccMode;
  c.padPage = padPageFile();
  return c;
}

// A small "KLU" drive (testsupport::makerDrive) with the 7871 controller and firmwareFlash().
inline sim::DriveSpec firmwareFlashDrive() {
  sim::DriveSpec d = makerDrive();
  d.sections["sdk"] = {{"family", "w35"}};
  d.sections["controller7871"] = nlohmann::json::object();
  d.sections["flash"] = firmwareFlash();
  return d;
}

// The code-pointer page's block table of `firmware` as the update fills it: the blocks sorted by
// CE, then block; the i-th of them in slot 2 x CE + (i & 1); four to a block on Micron and Intel
// flash (maker byte 2Ch or 89h). The boot code runs only the blocks it names.
inline std::vector<uint16_t> firmwareBlockTable(std::vector<BlockPlace> firmware, uint8_t maker) {
  std::sort(firmware.begin(), firmware.end(),
            [](const BlockPlace& a, const BlockPlace& b) { return a.ce != b.ce ? a.ce < b.ce : a.block < b.block; });
  std::vector<uint16_t> table(8, 0xFFFF);
  for (size_t i = 0; i < firmware.size(); ++i) {
    const size_t slot = 2 * size_t(firmware[i].ce) + (i & 1);
    const uint32_t value = maker == 0x2C || maker == 0x89 ? firmware[i].block * 4 : firmware[i].block;
    if (slot < table.size()) table[slot] = static_cast<uint16_t>(value);
  }
  return table;
}

// The maker byte of the drive's flash ID (0 without one).
inline uint8_t flashMaker(const sim::Drive& d) {
  const auto flash = d.spec().sections.find("flash");
  if (flash == d.spec().sections.end() || !flash->contains("id") || (*flash)["id"].empty()) return 0;
  return (*flash)["id"][0].get<uint8_t>();
}

// Seeds the drive's flash as `layout` says, each firmware block holding `version` and naming the
// layout's firmware blocks in its block table.
inline void seedFirmwareFlash(sim::Drive& d, const std::string& version,
                              const FirmwareFlashLayout& layout = FirmwareFlashLayout()) {
  sim::c7871::CodeBlock code = firmwareCodeBlock(version);
  code.blockTable = firmwareBlockTable(layout.firmware, flashMaker(d));
  for (const BlockPlace& p : layout.firmware) sim::c7871::writeCodeBlock(d, p.ce, p.block, code);
  for (const BlockPlace& p : layout.banking) sim::c7871::writeBlockMark(d, p.ce, p.block, sim::c7871::BlockMark::Banking);
  for (const BlockPlace& p : layout.dbt) sim::c7871::writeBlockMark(d, p.ce, p.block, sim::c7871::BlockMark::Dbt);
}


// --- Firmware packages: the code image, "ORV_AFS", then appended files ---

constexpr char kPackageMarker[] = "ORV_AFS";
constexpr char kAppendedFileMark[] = "ORV_AFE";
constexpr size_t kAppendedTrailerBytes = 32;

// The 32-byte trailer behind an appended file: "ORV_AFE", the length at 12-15, the name at 16-31
// (cut to 16 characters).
inline std::vector<uint8_t> appendedTrailer(const std::string& name, uint32_t length) {
  std::vector<uint8_t> t(kAppendedTrailerBytes, 0);
  std::copy_n(kAppendedFileMark, 7, t.begin());
  detail::putLe32(t, 12, length);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 16), t.begin() + 16);
  return t;
}

struct AppendedFile {
  std::string name;
  std::vector<uint8_t> content;
};

// The image, the marker, and each file followed by its trailer.
inline std::vector<uint8_t> firmwarePackage(const std::vector<uint8_t>& image, const std::vector<AppendedFile>& files) {
  std::vector<uint8_t> p = image;
  p.insert(p.end(), kPackageMarker, kPackageMarker + 7);
  for (const AppendedFile& f : files) {
    p.insert(p.end(), f.content.begin(), f.content.end());
    const std::vector<uint8_t> t = appendedTrailer(f.name, static_cast<uint32_t>(f.content.size()));
    p.insert(p.end(), t.begin(), t.end());
  }
  return p;
}

// A Hynix table file of any length (HynixV5HT.bin).
inline std::vector<uint8_t> hynixTableFile(size_t length) {
  std::vector<uint8_t> b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(0x5A ^ (i * 3) ^ (i >> 8));
  return b;
}

// The package the update takes: the image with id_page.bin and pad_page.bin, and
// HynixV5HT.bin of `hynixTableBytes` when that is not 0.
inline std::vector<uint8_t> firmwarePackage(const std::vector<uint8_t>& image, size_t hynixTableBytes = 0) {
  std::vector<AppendedFile> files = {{"id_page.bin", idPageFile()}, {"pad_page.bin", padPageFile()}};
  if (hynixTableBytes) files.push_back({"HynixV5HT.bin", hynixTableFile(hynixTableBytes)});
  return firmwarePackage(image, files);
}

enum class PackageDefect {
  MarkerAtStart,      // "ORV_AFS" at byte 0, no image before it
  NoFiles,            // the marker and nothing after it
  NoIdPage,
  EmptyIdPage,
  ShortIdPage,        // 4095 bytes
  NoPadPage,
  EmptyPadPage,
  ShortPadPage,       // 8191 bytes
  DuplicateIdPage,    // two "id_page.bin": the later one holds idPageFile(), the earlier one zeros
  NameWithSuffix,     // "id_page.bin.old" in the id page's trailer
  OverlongTrailer,    // an "id_page.bin" trailer declaring more than lies before it, behind a good one
};

inline std::vector<uint8_t> malformedPackage(PackageDefect defect, const std::vector<uint8_t>& image) {
  const AppendedFile id{"id_page.bin", idPageFile()}, pad{"pad_page.bin", padPageFile()};
  switch (defect) {
    case PackageDefect::MarkerAtStart:
      return firmwarePackage({}, {id, pad});
    case PackageDefect::NoFiles:
      return firmwarePackage(image, std::vector<AppendedFile>{});
    case PackageDefect::NoIdPage:
      return firmwarePackage(image, {pad});
    case PackageDefect::EmptyIdPage:
      return firmwarePackage(image, {{"id_page.bin", {}}, pad});
    case PackageDefect::ShortIdPage:
      return firmwarePackage(image, {{"id_page.bin", std::vector<uint8_t>(id.content.begin(), id.content.end() - 1)}, pad});
    case PackageDefect::NoPadPage:
      return firmwarePackage(image, {id});
    case PackageDefect::EmptyPadPage:
      return firmwarePackage(image, {id, {"pad_page.bin", {}}});
    case PackageDefect::ShortPadPage:
      return firmwarePackage(image, {id, {"pad_page.bin", std::vector<uint8_t>(pad.content.begin(), pad.content.end() - 1)}});
    case PackageDefect::DuplicateIdPage:
      return firmwarePackage(image, {{"id_page.bin", std::vector<uint8_t>(4096, 0)}, pad, id});
    case PackageDefect::NameWithSuffix:
      return firmwarePackage(image, {{"id_page.bin.old", idPageFile()}, pad});
    case PackageDefect::OverlongTrailer: {
      std::vector<uint8_t> p = firmwarePackage(image, {id, pad});
      const std::vector<uint8_t> t = appendedTrailer("id_page.bin", static_cast<uint32_t>(p.size() + 1));
      p.insert(p.end(), t.begin(), t.end());
      return p;
    }
  }
  return {};
}

}  // namespace testsupport

namespace testsupport {

// --- A "KLU" drive the whole update can run on ---

// The drive's flash of `part` (2 CEs of 2 dies) and byte 247 of its version page set, so an
// update switches it to bulk-only transport first. Its blocks are seeded once the machine runs
// (seedAndBoot).
inline void withFirmwareFlash(sim::DriveSpec& d, FlashPart part = FlashPart::Hynix3dTlc) {
  d.sections["flash"] = firmwareFlash(part);
  d.sections["controller7871"]["versionSwitch"] = 1;
}

// The OTP retry areas of the Hynix part's dies (2 CEs of 2 dies, 64 apart; pass 1, which its
// generation reads first): a 50-step SLC-mode table (flags 2) and a 50 x 7 TLC-mode table.
inline std::vector<uint8_t> otpTable(int registers, int ce, int die) {
  std::vector<uint8_t> t(size_t(50) * registers, 0);
  for (size_t i = size_t(registers); i < t.size(); ++i) t[i] = uint8_t(registers * 16 + ce * 4 + die + 7 * i);
  return t;
}
inline void seedOtpRetryAreas(sim::Drive& d) {
  for (uint8_t ce = 0; ce < 2; ++ce)
    for (uint8_t die = 0; die < 2; ++die) {
      sim::c7871::setOtpRetryArea(d, ce, uint8_t(die * 64), 1, 2, 50, 1, otpTable(1, ce, die));
      sim::c7871::setOtpRetryArea(d, ce, uint8_t(die * 64), 1, 0, 50, 7, otpTable(7, ce, die));
    }
}

// The firmware blocks of `version` on the drive's flash (and a Hynix part's OTP retry areas), and
// the drive powered on again: it runs that version from them.
inline void seedAndBoot(sim::Drive& d, const std::string& version,
                        const FirmwareFlashLayout& layout = FirmwareFlashLayout()) {
  seedFirmwareFlash(d, version, layout);
  const auto& flash = d.spec().sections["flash"];
  if (flash.contains("id") && flash["id"][0] == flashPartId(FlashPart::Hynix3dTlc)[0]) seedOtpRetryAreas(d);
  sim::maker::powerCycle(d);
}

// The code image of `version` (ten characters at most) laid out as the seeded blocks' image is,
// and its package.
inline std::vector<uint8_t> updatePackage(const std::string& version) {
  return firmwarePackage(codeImage(version, {64, 0, 96, 8}));
}

inline std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace testsupport
