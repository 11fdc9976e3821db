// The firmware package as the updater splits it and the pages the writer builds from it: the code
// CRC, the code-pointer page, the ID page for flashes of the tests' table, the frame classes and
// dummy tables, and the spare records, checked against the simulated drive's own page formats.
#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CuvsISP7871.h"
#include "Exports.h"
#include "FH_Paramater.h"
#include "FirmwarePackage.h"
#include "FlashInfoCsv.h"
#include "USBSCSI7871.h"
#include "W35FWUpdater.h"
#include "fuzz/PackageFuzzEntry.h"
#include "UpdaterTestSupport.h"
#include "sim/Controller7871.h"
#include "sim/NandSequencer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::AppendedFile;
using testsupport::PackageDefect;

unsigned le16(const uint8_t* p) {
  // Reads single bytes, so p needs no alignment. The bytes 0x43, 0x50 give 0x5043.
  return p[0] | p[1] << 8;
}
uint32_t le32(const uint8_t* p) {
  // Widened before the shift: a byte of 0x80 or more shifted by 24 as a signed int would run into
  // the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The code CRC as its steps read, one bit at a time.
uint32_t bitwiseCrc(const uint8_t* bytes, size_t count) {
  const auto reverse = [](uint32_t v) {
    uint32_t r = 0;
    // Bit i moves to bit 31 - i, so 1 becomes 0x80000000.
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
  };
  // The loop shifts right with the reflected polynomial, so the start value is reversed on the way
  // in and the register on the way out. With no bytes the two reversals cancel and the start value
  // 0x00008299 comes back.
  uint32_t reg = reverse(0x00008299);
  // Rounds down to whole words: 7 bytes count as 4 and 3 bytes as none.
  for (size_t i = 0; i < count / 4 * 4; ++i) {
    reg ^= bytes[i];
    for (int k = 0; k < 8; ++k) {
      const bool out = reg & 1u;
      reg >>= 1;
      if (out) reg ^= 0xEDB88320u;
    }
  }
  return reverse(reg);
}

uint32_t crcOf(const uint8_t* bytes, size_t count) {
  // The count is in bytes although the pointer is to unsigned. Tests pass odd addresses through
  // this cast, so the function must not rely on word alignment.
  return CuvsISP7871::R53_FW_CRC32(reinterpret_cast<const unsigned*>(bytes), static_cast<unsigned>(count));
}

// A page's CRC with its own four bytes taken as zero.
uint32_t crcWithout(const uint8_t* page, size_t crcAt) {
  // Works on a copy so that the page under test stays as it was. The CRC lies at byte 4 of the
  // code-pointer page and at byte 20 of the ID page.
  Bytes copy(page, page + CuvsISP7871::kPageBytes);
  std::fill_n(copy.begin() + static_cast<ptrdiff_t>(crcAt), 4, 0);
  return sim::c7871::codeCrc(copy.data(), copy.size());
}

using fwtest::P;

// The record the table gives a flash answering `id` on `ces` CEs, on one channel as the update has it.
std::unique_ptr<FH_Paramater> tableRecord(const Bytes& id, const std::map<int, uint8_t>& params, int ces = 1) {
  // Goes the way of the real lookup: a table text of a header and one row is loaded, then searched
  // by the IDs the CEs answered. The record thus holds what the table code derives and not values
  // set by hand.
  USBSCSI7871 table;
  const std::string text = testsupport::flashInfoHeader(68) + testsupport::flashInfoRow("PART", id, params);
  Bytes bytes(text.begin(), text.end());
  table.LoadBuf(bytes.data(), static_cast<long>(bytes.size()));
  Bytes ids(528, 0);
  // Each CE has a slot of 16 bytes in the answer, so CE 15 starts at byte 240. Slots left zero
  // stand for CEs that did not answer, and the record's FlhNumber follows from the filled ones.
  for (int ce = 0; ce < ces; ++ce) std::copy(id.begin(), id.end(), ids.begin() + 16 * ce);
  auto r = std::make_unique<FH_Paramater>();
  // An EXPECT, since a fatal assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(table.GetParameter(ids.data(), r.get(), "flow.ini", 0, 0, true));
  r->ChannelNumber = 1;
  return r;
}

// A record with only what the package split and the frame computations read.
std::unique_ptr<FH_Paramater> bareRecord(uint8_t maker, unsigned pageSizeSpare = 18592, unsigned pageSizeK = 16) {
  auto r = std::make_unique<FH_Paramater>();
  r->ID[0] = maker;
  // The size is kept as two bytes, low byte first: 18592 is 0x48A0 and is stored as 0xA0, 0x48. It
  // is 16384 data bytes plus 2208 spare bytes.
  r->PageSizeSpare[0] = static_cast<unsigned char>(pageSizeSpare);
  r->PageSizeSpare[1] = static_cast<unsigned char>(pageSizeSpare >> 8);
  r->PageSizeK = pageSizeK;
  r->PageSize = pageSizeSpare;
  return r;
}

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes cat(Bytes a, const Bytes& b) {
  // The first operand comes by value, so the caller's vector is unchanged and one piece can be
  // reused in several packages.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Section sizes are in units of 512 bytes, here 32, 48 and 16 KiB. On 16-KiB pages that makes 2 +
// 3 + 1 = 6 code pages, numbers 2 to 7, on which the page numbers of the ID page tests build.
const Bytes kImage = testsupport::codeImage("V1.0", {64, 96, 32});

}  // namespace

// ---- The code CRC ----

TEST(CodeCrc, KnownValuesWholeWordsAndTheBitwiseSteps) {
  // A null pointer is fine with a count of 0, as nothing is read.
  EXPECT_EQ(crcOf(nullptr, 0), 0x00008299u);
  const Bytes abcd = bytesOf("abcd"), abcdefg = bytesOf("abcdefg");
  EXPECT_EQ(crcOf(abcd.data(), 4), 0x95E2EE35u);
  // A remainder of fewer than four bytes is left out.
  EXPECT_EQ(crcOf(abcdefg.data(), 7), 0x95E2EE35u);
  EXPECT_EQ(crcOf(abcd.data(), 3), 0x00008299u);

  // The fixed seed gives the same 40 buffers in each run, so a failure can be repeated.
  std::mt19937 random(191);
  for (int round = 0; round < 40; ++round) {
    // Lengths run from 0 to 4999 and offsets from 0 to 3, so partial last words and the four
    // alignments are drawn.
    const size_t length = random() % 5000, offset = random() % 4;
    Bytes buffer(length + offset);
    for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
    // Any alignment: the values are read as bytes in memory order.
    const uint8_t* at = buffer.data() + offset;
    SCOPED_TRACE(length);
    EXPECT_EQ(crcOf(at, length), bitwiseCrc(at, length));
    EXPECT_EQ(crcOf(at, length), sim::c7871::codeCrc(at, length));
  }
}

// ---- The package split ----

namespace {

struct SplitCase {
  const char* name;
  Bytes package;
  uint8_t maker;
  // In the cases below 3 stands for a bad code image, 4 for the ID page, 5 for the pad page and 6
  // for the Hynix table. Where 0 is listed the split itself succeeded.
  int result;
  Bytes idPage, padPage, table;  // what the writer holds afterwards (result 0)
  // Taken unless a case sets another length. It also fits the case with a second mark, whose code
  // has to end at the first one.
  size_t codeLength = kImage.size();
};

Bytes withHynixTable(size_t length) {
  return testsupport::firmwarePackage(kImage, length);
}

}  // namespace

TEST(PackageSplit, TheCodeImageAndTheAppendedFiles) {
  const Bytes id = testsupport::idPageFile(), pad = testsupport::padPageFile();
  const AppendedFile idFile{"id_page.bin", id}, padFile{"pad_page.bin", pad};
  const auto defect = [](PackageDefect d) { return testsupport::malformedPackage(d, kImage); };
  Bytes secondMark = cat(kImage, bytesOf("ORV_AFS"));
  // The filler sets the extra mark apart from the one that firmwarePackage adds after it. A search
  // for the last mark would report a code length more than 100 bytes too long.
  secondMark.resize(secondMark.size() + 100, 0x11);
  Bytes noMark = kImage;
  Bytes foreignImage = kImage;
  // One flipped bit in the mark at the start of the image is enough to have it refused.
  foreignImage[3] ^= 0x20;
  Bytes shortImage(kImage.begin(), kImage.end() - 1);
  Bytes longIdPage = id;
  // The bytes past 4096 are 0xEE, so a copy that took the wrong part of the file would show.
  longIdPage.resize(5000, 0xEE);
  // A file of the name of its own after one that starts alike.
  const AppendedFile idPrefix{"id_page", Bytes(4096, 0x77)};
  // Used for table lengths at the edge. A part of a page counts as a page: 3 * 16384 + 1 bytes are
  // 4 pages and 255 * 16384 are 255. One byte more makes 256, which no longer fits the single byte
  // 218 of the ID page that holds the count.
  const size_t page = 16384;
  const std::vector<SplitCase> cases = {
      {"a whole package", testsupport::firmwarePackage(kImage), 0x2C, 0, id, pad, {}},
      {"the first code end mark ends the code",
       testsupport::firmwarePackage(secondMark, {idFile, padFile}), 0x2C, 0, id, pad, {}},
      {"no code end mark", noMark, 0x2C, 3, {}, {}, {}},
      {"the code end mark at offset 0", defect(PackageDefect::MarkerAtStart), 0x2C, 3, {}, {}, {}},
      {"an image without the code-block mark", testsupport::firmwarePackage(foreignImage), 0x2C, 3, {}, {}, {}},
      {"an image one byte short of its sections and trailer", testsupport::firmwarePackage(shortImage), 0x2C, 3,
       {}, {}, {}},
      {"no appended files", defect(PackageDefect::NoFiles), 0x2C, 4, {}, {}, {}},
      {"no ID page", defect(PackageDefect::NoIdPage), 0x2C, 4, {}, {}, {}},
      {"an empty ID page", defect(PackageDefect::EmptyIdPage), 0x2C, 4, {}, {}, {}},
      {"a short ID page", defect(PackageDefect::ShortIdPage), 0x2C, 4, {}, {}, {}},
      {"no pad page", defect(PackageDefect::NoPadPage), 0x2C, 5, {}, {}, {}},
      {"an empty pad page", defect(PackageDefect::EmptyPadPage), 0x2C, 5, {}, {}, {}},
      {"a short pad page", defect(PackageDefect::ShortPadPage), 0x2C, 5, {}, {}, {}},
      {"of two files of one name the one nearest the end", defect(PackageDefect::DuplicateIdPage), 0x2C, 0, id,
       pad, {}},
      {"a name compared for its own length", defect(PackageDefect::NameWithSuffix), 0x2C, 0, id, pad, {}},
      {"a trailer that claims more than lies before it is no match", defect(PackageDefect::OverlongTrailer), 0x2C,
       0, id, pad, {}},
      {"an ID page longer than the page: its first 4096 bytes",
       testsupport::firmwarePackage(kImage, {{"id_page.bin", longIdPage}, padFile}), 0x2C, 0,
       Bytes(longIdPage.begin(), longIdPage.begin() + 4096), pad, {}},
      {"a shorter name does not take a longer one's file",
       testsupport::firmwarePackage(kImage, {idFile, idPrefix, padFile}), 0x2C, 0, id, pad, {}},
      {"Hynix flash without a table goes on", testsupport::firmwarePackage(kImage), 0xAD, 0, id, pad, {}},
      {"Hynix flash with an empty table", testsupport::firmwarePackage(kImage, {idFile, padFile, {"HynixV5HT.bin", {}}}),
       0xAD, 6, {}, {}, {}},
      {"Hynix flash with a table", withHynixTable(3 * page + 1), 0xAD, 0, id, pad,
       testsupport::hynixTableFile(3 * page + 1)},
      {"Hynix flash with a table of 255 pages", withHynixTable(255 * page), 0xAD, 0, id, pad,
       testsupport::hynixTableFile(255 * page)},
      {"Hynix flash with a table of 256 pages", withHynixTable(255 * page + 1), 0xAD, 6, {}, {}, {}},
      {"other flash leaves the table alone", withHynixTable(255 * page + 1), 0x98, 0, id, pad, {}},
  };
  for (const SplitCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new updater and writer for each case, so content taken from one package cannot make the
    // next one look loaded.
    W35FWUpdater updater;
    for (int i = 0; i < CuvsISP7871::kRetryAreaBytes; ++i) {
      // Two different patterns, so the comparisons at the end notice swapped areas as well as
      // areas that were not copied.
      updater.d1RetryTables()[i] = static_cast<unsigned char>(i * 13 + 1);
      updater.d3RetryTables()[i] = static_cast<unsigned char>(i * 7 + 5);
    }
    auto record = bareRecord(k.maker);
    // The test keeps this pointer for its checks after adoptWriter and does not delete the writer
    // itself.
    auto* writer = new CuvsISP7871(nullptr, 2);
    writer->takeFlashRecord(record.get());
    updater.adoptWriter(writer);
    // Load_FW_7871 takes a writable pointer, so it gets a copy and the case stays unchanged.
    Bytes package = k.package;
    // A split package goes on to the programming, which a writer that found no firmware blocks
    // refuses with 7.
    EXPECT_EQ(updater.Load_FW_7871(reinterpret_cast<char*>(package.data()), static_cast<unsigned>(package.size())),
              k.result == 0 ? CuvsISP7871::kNotFourBlocks : k.result);
    if (k.result != 0) {
      // A refused package must leave the writer without content, even when the part that failed
      // comes late, such as the table after good ID and pad pages.
      EXPECT_FALSE(writer->contentLoaded()) << "nothing is programmed";
      continue;
    }
    EXPECT_EQ(writer->codeLength(), static_cast<int>(k.codeLength));
    EXPECT_TRUE(writer->contentLoaded());
    EXPECT_EQ(Bytes(writer->idPage(), writer->idPage() + 4096), k.idPage);
    EXPECT_EQ(Bytes(writer->padPage(), writer->padPage() + 8192), k.padPage);
    // A size of 0 gives an empty range, which matches the empty table of the cases that expect
    // none.
    EXPECT_EQ(Bytes(writer->appendedTable(), writer->appendedTable() + writer->appendedTableSize()), k.table);
    EXPECT_EQ(std::memcmp(writer->d1RetryTables(), updater.d1RetryTables(), CuvsISP7871::kRetryAreaBytes), 0);
    EXPECT_EQ(std::memcmp(writer->d3RetryTables(), updater.d3RetryTables(), CuvsISP7871::kRetryAreaBytes), 0);
  }
}

TEST(PackageSplit, WithoutAWriterNothingIsProgrammed) {
  W35FWUpdater updater;
  Bytes package = testsupport::firmwarePackage(kImage);
  // Only a result other than 0 is required here. The null package below is turned down earlier,
  // with 3, for having no code image.
  EXPECT_NE(updater.Load_FW_7871(reinterpret_cast<char*>(package.data()), static_cast<unsigned>(package.size())), 0);
  EXPECT_EQ(updater.Load_FW_7871(nullptr, 0), 3);
}

TEST(PackageSplit, TheAppendedFileLookup) {
  // The lengths passed along leave out the closing zero: 11 and 17 characters.
  char idName[] = "id_page.bin", longName[] = "a_name_of_17_char";
  const Bytes content = testsupport::idPageFile();
  struct Case {
    const char* name;
    Bytes package;
    char* looked;
    int nameLength;
    bool found;
    Bytes data;
  };
  // The trailer alone at the package's end, right behind its file.
  const Bytes exact = cat(content, testsupport::appendedTrailer("id_page.bin", 4096));
  // A trailer at position 600 that claims 1 MiB: nothing before the package may be read.
  Bytes overlong(2000, 0x42);
  const Bytes claim = testsupport::appendedTrailer("id_page.bin", 1u << 20);
  std::copy(claim.begin(), claim.end(), overlong.begin() + 600);
  // A trailer at position 0 has no room for a file and is never looked at.
  const Bytes atZero = cat(testsupport::appendedTrailer("id_page.bin", 0), Bytes(10, 0));
  // An empty file is still a find: the lookup returns true with size 0 and a pointer that is not
  // null.
  const Bytes empty = cat(Bytes(5, 1), testsupport::appendedTrailer("id_page.bin", 0));
  // The boundary of the fit check. 600 claimed bytes with 600 before the trailer put the file at
  // offset 0, which is accepted.
  const Bytes whole = cat(Bytes(600, 0x33), testsupport::appendedTrailer("id_page.bin", 600));
  // Two files of the name, and a file behind the name's: the trailer nearest the end that names it
  // and fits counts.
  const Bytes second(300, 0x44);
  const Bytes twice = cat(exact, cat(second, testsupport::appendedTrailer("id_page.bin", 300)));
  // The trailer nearest the end names the file but claims 1 MiB. The search has to go on towards
  // the start and find the good one.
  const Bytes claimBehind = cat(exact, cat(Bytes(10, 0), claim));
  const Bytes otherBehind = cat(exact, cat(second, testsupport::appendedTrailer("pad_page.bin", 300)));
  // A file whose bytes are the mark's first, each a place the search tries.
  const Bytes marks = cat(Bytes(700, 'O'), testsupport::appendedTrailer("id_page.bin", 700));
  const std::vector<Case> cases = {
      {"two trailers of the name", twice, idName, 11, true, second},
      {"an overlong trailer behind a good one", claimBehind, idName, 11, true, content},
      {"a trailer of another name behind", otherBehind, idName, 11, true, content},
      {"a file of the mark's first byte", marks, idName, 11, true, Bytes(700, 'O')},
      {"a trailer ending at the package's end", exact, idName, 11, true, content},
      {"a trailer claiming more than lies before it", overlong, idName, 11, false, {}},
      {"a trailer claiming exactly what lies before it", whole, idName, 11, true, Bytes(600, 0x33)},
      {"a trailer at offset 0", atZero, idName, 11, false, {}},
      {"an empty file", empty, idName, 11, true, {}},
      {"a name longer than the trailer holds", exact, longName, 17, false, {}},
      {"a package shorter than a trailer", Bytes(31, 0), idName, 11, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // An exact-size copy, so that a read outside it shows in the sanitizer build.
    std::unique_ptr<char[]> package(new char[k.package.size()]);
    std::memcpy(package.get(), k.package.data(), k.package.size());
    // Neither value can come from a proper lookup, so the checks show that a miss resets the
    // pointer to null and the size to 0.
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    unsigned long size = 99;
    EXPECT_EQ(W35FWUpdater::FindAppendile(package.get(), static_cast<unsigned>(k.package.size()), k.looked,
                                          k.nameLength, &data, size),
              k.found);
    EXPECT_EQ(size, k.data.size());
    if (!k.found) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + size), k.data);
    // The lookup returns an array of its own, which the caller has to free with delete[].
    delete[] data;
  }
}

TEST(PackageSplit, AnIdPageTrailerClaimingAMegabyteCountsAsNoIdPage) {
  // The claim sits inside the image, at position 600, and is the package's only "id_page.bin".
  Bytes image = kImage;
  const Bytes claim = testsupport::appendedTrailer("id_page.bin", 1u << 20);
  // Only 600 bytes lie before the claim, so it cannot fit. The overwritten bytes do not make the
  // image incomplete, and the pad page is present, so the result 4 comes from the ID page alone.
  std::copy(claim.begin(), claim.end(), image.begin() + 600);
  const Bytes built = testsupport::firmwarePackage(image, {{"pad_page.bin", testsupport::padPageFile()}});
  // A block of exactly the package's size, so that following the claim would read outside it and
  // show in a sanitizer build.
  std::unique_ptr<char[]> package(new char[built.size()]);
  std::memcpy(package.get(), built.data(), built.size());
  W35FWUpdater updater;
  auto record = bareRecord(0x2C);
  auto* writer = new CuvsISP7871(nullptr, 2);
  writer->takeFlashRecord(record.get());
  updater.adoptWriter(writer);
  EXPECT_EQ(updater.Load_FW_7871(package.get(), static_cast<unsigned>(built.size())), 4);
  EXPECT_FALSE(writer->contentLoaded());
}

// ---- The code image and the code-pointer page ----

TEST(CodePointerPage, SectionsFieldsAndCrc) {
  // Sections 1 and 3 absent, section 2 of an odd 33 units (16.5 KiB: one 16-KiB page by the count).
  const Bytes image = testsupport::codeImage("V2.0", {64, 0, 33, 0, 40}, 3, 0x1234);
  auto record = bareRecord(0x2C);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(record.get());
  // No appended table, so the pages after the code are just the after-code page, the pad page and
  // the code-pointer page.
  writer.initialContentFromFile(testsupport::idPageFile().data(), testsupport::padPageFile().data(), nullptr, 0);
  Bytes copy = image;
  ASSERT_TRUE(writer.ParsingBinFile(copy.data()));
  EXPECT_EQ(writer.sixthSize(), 0x1234);
  // The filler makes a byte that InitialCodePointer fails to hand out differ from the writer's own
  // page below.
  Bytes cp(4096, 0xEE);
  writer.InitialCodePointer(cp.data());
  EXPECT_EQ(Bytes(writer.codePointerPage(), writer.codePointerPage() + 4096), cp);

  struct Entry {
    unsigned first, count, size;
  };
  // Pages are given out from 2 on and absent sections take none: section 0 has pages 2 and 3,
  // section 2 page 4, section 4 pages 5 and 6. Its 40 units are 20 KiB, which need 2 pages.
  const Entry entries[5] = {{2, 2, 64}, {0, 0, 0}, {4, 1, 33}, {0, 0, 0}, {5, 2, 40}};
  // Marks the bytes that some field owns. The rest is compared with the template afterwards, so a
  // stray write between the fields is found. A field added to the page has to be marked here too.
  std::vector<bool> written(4096, false);
  const auto mark = [&](size_t at, size_t n) { std::fill_n(written.begin() + static_cast<ptrdiff_t>(at), n, true); };
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Entries are 16 bytes from 384 on: first page at +0, page count at +2, size at +4 and CRC at
    // +8. Entry 4 starts at 448.
    const uint8_t* e = &cp[384 + 16 * i];
    EXPECT_EQ(le16(e), entries[i].first);
    EXPECT_EQ(le16(e + 2), entries[i].count);
    EXPECT_EQ(le16(e + 4), entries[i].size);
    const uint32_t crc =
        entries[i].size ? sim::c7871::codeCrc(&image[testsupport::codeSectionOffset(image, i)], entries[i].size * 512) : 0;
    EXPECT_EQ(le32(e + 8), crc);
    EXPECT_EQ(writer.sectionCrc(static_cast<int>(i)), crc);
    if (entries[i].size) {
      // A present section fills bytes 0 to 5 and 8 to 11 of its entry, and the other six keep the
      // template's values. An absent one has its 16 bytes zeroed.
      mark(384 + 16 * i, 6);
      mark(384 + 16 * i + 8, 4);
    } else {
      EXPECT_EQ(Bytes(e, e + 16), Bytes(16, 0));
      mark(384 + 16 * i, 16);
    }
  }
  EXPECT_EQ(le16(&cp[0]), 0x5043u);
  EXPECT_EQ(cp[2], 1);
  EXPECT_EQ(le16(&cp[8]), 1u);
  EXPECT_EQ(cp[11], 1);
  EXPECT_EQ(cp[16], 0);
  EXPECT_EQ(le16(&cp[256]), 0u);
  EXPECT_EQ(cp[258], 0);
  EXPECT_EQ(cp[259], 0);
  EXPECT_EQ(le16(&cp[260]), 1u);
  EXPECT_EQ(le16(&cp[262]), 7u) << "2 + the code's 5 pages";
  EXPECT_EQ(le16(&cp[264]), 0x0500u);
  EXPECT_EQ(cp[266], 0x40);
  // This holds only if the CRC is put in after the other fields are final; a field changed later
  // needs a new CRC.
  EXPECT_EQ(le32(&cp[4]), crcWithout(cp.data(), 4));
  for (size_t at : {0, 2, 8, 11, 16, 256, 258, 259, 260, 262, 264, 266}) mark(at, 1);
  // Widens the fields of more than one byte: four bytes for the CRC at 4 and two for the others.
  // The line before marked just their first bytes.
  for (size_t at : {0, 4, 8, 256, 260, 262, 264}) mark(at, at == 4 ? 4 : 2);
  for (size_t i = 0; i < 4096; ++i) {
    if (written[i]) continue;
    // Fatal, so that one shifted template does not report thousands of bytes.
    ASSERT_EQ(cp[i], CPdata[i]) << "the template's byte " << i;
  }
  // Unmarked bytes, so they come from the template. If they were zero, the comparison above would
  // say little.
  EXPECT_NE(Bytes(cp.begin() + 480, cp.begin() + 512), Bytes(32, 0));

  // The ID page's fields that follow the code-pointer page.
  const uint8_t* id = writer.idPage();
  // The code ends at page 6, the after-code page is 7, the pad page 8 and the code-pointer page 9.
  // Bytes 112 and 36 hold the last two numbers.
  EXPECT_EQ(id[112], 8);
  EXPECT_EQ(id[113], 0);
  EXPECT_EQ(le16(&id[36]), 9u);
}

TEST(CodePointerPage, SectionOneSizeBitsAndAnImageWithoutItsMark) {
  auto record = bareRecord(0x2C);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(record.get());
  Bytes image = testsupport::codeImage("V3", {2, 200});
  ASSERT_TRUE(writer.ParsingBinFile(image.data()));
  Bytes cp(4096);
  writer.InitialCodePointer(cp.data());
  // With 200 units in section 1 byte 258 is 3 and byte 259 is 200. The test above has no section
  // 1, and there both are 0.
  EXPECT_EQ(cp[258], 3);
  EXPECT_EQ(cp[259], 200);
  // 1 KiB is one page; 100 KiB are 6 whole pages and a part.
  EXPECT_EQ(le16(&cp[384 + 2]), 1u);
  EXPECT_EQ(le16(&cp[400 + 2]), 7u);
  // A foreign image leaves the table as it was.
  Bytes foreign = testsupport::codeImage("V4", {8, 8, 8});
  foreign[0] = 'X';
  EXPECT_FALSE(writer.ParsingBinFile(foreign.data()));
  // The sizes are still those of the first image and not 8, 8, 8: the mark is checked before the
  // section table is touched.
  EXPECT_EQ(writer.sectionSize(0), 2);
  EXPECT_EQ(writer.sectionSize(1), 200);
  EXPECT_EQ(writer.sectionSize(2), 0);
  // The completeness check: header, sections and the bytes after them.
  EXPECT_TRUE(CuvsISP7871::codeImageComplete(image.data(), image.size()));
  // The length passed in decides and not what lies in memory: one byte less is refused, and so are
  // 511 bytes of the same good image.
  EXPECT_FALSE(CuvsISP7871::codeImageComplete(image.data(), image.size() - 1));
  EXPECT_FALSE(CuvsISP7871::codeImageComplete(foreign.data(), foreign.size()));
  EXPECT_FALSE(CuvsISP7871::codeImageComplete(image.data(), 511));
}

// ---- The ID page ----

namespace {

struct IdFlash {
  const char* name;
  Bytes id;
  // Keyed by table column through P(). The expected fields below are given by their byte offset in
  // the ID page.
  std::map<int, uint8_t> params;
  int ces;
  std::map<size_t, unsigned> bytes;  // single bytes
  std::map<size_t, unsigned> words;  // u16 fields
  unsigned frameClass;
  // The expected per-frame tables: dummy from byte 104 and dummy7, the one of class 7, from byte
  // 208, both as u16 values.
  std::vector<unsigned> dummy, dummy7;
};

const Bytes kN48r = {0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30};
const Bytes kHynix3d = {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};
const Bytes kYmtc = {0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00};

// Tests pick entries 0 and 1 by position, so the order matters. Numbers wider than a byte take two
// columns, low byte first: 0xD0, 0x07 are 2000 blocks and 0xA0, 0x48 are a page of 18592 bytes.
// The 2000 blocks over 2 dies and 2 planes give the 500 expected at byte 274.
std::vector<IdFlash> idFlashes() {
  const Bytes tmpl = testsupport::idPageFile();
  return {
      // 3-D TLC, 2 planes, 2 dies of 1000 blocks (stride 1024), 192 pages (64 word lines) of 16 KiB
      // + 2208 spare.
      {"Micron N48R",
       kN48r,
       {{P(41), 8}, {P(43), 2}, {P(50), 1}, {P(56), 192}, {P(69), 1}, {P(79), 1}, {P(70), 0xD0}, {P(71), 0x07},
        {P(72), 0xA0}, {P(73), 0x48}, {P(84), 1}, {P(59), 40}},
       1,
       {{24, 5}, {25, 6}, {26, 4}, {32, 0}, {35, 0x3B}, {265, tmpl[265]}, {266, tmpl[266]}, {268, 0}, {272, 2},
        {273, 2}, {283, 64}, {286, 4}, {287, 3}, {256, 0x2C}, {261, 0x30}},
       {{274, 500}, {276, 1024}, {278, 64}, {280, 192}, {284, 18592}},
       0,
       {8, 8, 8, 8},
       {1460, 1460, 1464}},
      // Hynix 3-D TLC on 16 CEs of 2 dies.
      {"Hynix 3-D",
       kHynix3d,
       {{P(41), 8}, {P(43), 1}, {P(50), 1}, {P(56), 192}, {P(65), 40}, {P(69), 1}, {P(79), 1}, {P(70), 128},
        {P(72), 0xA0}, {P(73), 0x48}, {P(84), 1}, {P(59), 40}},
       16,
       {{35, 0xA2}, {272, 2}, {273, 1}, {287, 3}, {268, 0}, {256, 0xAD}, {261, 0x90}},
       {{274, 64}, {276, 512}, {278, 64}, {280, 192}},
       0,
       {8, 8, 8, 8},
       {1460, 1460, 1464}},
      // YMTC toggle MLC, one die of 256 blocks, 128 pages of 8 KiB + 1104 spare.
      {"YMTC toggle",
       kYmtc,
       {{P(41), 4}, {P(43), 1}, {P(50), 0}, {P(56), 128}, {P(68), 'T'}, {P(70), 0x00}, {P(71), 0x01},
        {P(72), 0x50}, {P(73), 0x24}, {P(84), 1}, {P(59), 40}},
       1,
       {{24, 4}, {25, 7}, {26, 2}, {32, 0}, {35, 0xDA}, {266, tmpl[266] | 0x02u}, {268, 1}, {272, 1}, {273, 1},
        {283, 32}, {286, 2}, {287, 2}, {256, 0x9B}},
       {{274, 256}, {276, 512}, {278, 128}, {280, 256}, {284, 9296}},
       0,
       {8, 8},
       {4560}},
  };
}

}  // namespace

TEST(IdPage, FieldByFieldForThreeFlashesOfTheTable) {
  const Bytes tmpl = testsupport::idPageFile();
  for (const IdFlash& k : idFlashes()) {
    SCOPED_TRACE(k.name);
    auto record = tableRecord(k.id, k.params, k.ces);
    CuvsISP7871 writer(nullptr, 2);
    writer.takeFlashRecord(record.get());
    writer.initialContentFromFile(tmpl.data(), testsupport::padPageFile().data(), nullptr, 0);
    Bytes image = kImage;
    ASSERT_TRUE(writer.ParsingBinFile(image.data()));
    // Null means that no copy is wanted; the writer still builds its own page and sets the page
    // numbers in the ID page.
    writer.InitialCodePointer(nullptr);
    // As while programming: the snapshot's fields.
    writer.idPageValues().byte220 = 0x33;
    // With this set the ID page takes its programming-time fields, among them byte 103 and the
    // dummy tables. The Hynix test leaves it unset and finds the template's values there.
    writer.idPageValues().snapshot = 0x33;
    Bytes id(4096);
    // The -1 in last place keeps the block count of the flash record; the burner test passes a
    // count there instead.
    writer.PrepareIDpage(id.data(), 0, -1, -1);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 8), (Bytes{'I', 'D', 0x12, '3', '3', 0, 0, 0}));
    EXPECT_EQ(le32(&id[20]), 0u) << "sealed once the page is whole";
    for (const auto& [at, v] : k.bytes) EXPECT_EQ(id[at], v) << "byte " << at;
    for (const auto& [at, v] : k.words) EXPECT_EQ(le16(&id[at]), v) << "u16 at " << at;
    // For the Micron part 18592 / 4 = 4648 bytes a frame and (4648 - 4112) / 2 = 268, which lies
    // in 257 to 288 and so gives class 0. The YMTC page of 9296 bytes has two frames of the same
    // size and the same class.
    EXPECT_EQ(id[32], k.frameClass);
    EXPECT_EQ(Bytes(id.begin() + 256, id.begin() + 262), k.id);
    EXPECT_EQ(Bytes(id.begin() + 27, id.begin() + 31), Bytes(4, 0));
    EXPECT_EQ(le16(&id[33]), 0x33u);
    EXPECT_EQ(Bytes(id.begin() + 38, id.begin() + 48), Bytes(10, 0));
    EXPECT_EQ(Bytes(id.begin() + 56, id.begin() + 64), (Bytes{0, 0, 3, 0, 5, 0, 3, 1}));
    EXPECT_EQ(id[65], 0x33);
    // The OR is zero only if the four bytes are.
    EXPECT_EQ(id[80] | id[82] | id[84] | id[86], 0);
    EXPECT_EQ(le16(&id[98]), 0u);
    EXPECT_EQ(id[103], 0x33);
    EXPECT_EQ(id[159], 8);
    EXPECT_EQ(id[219], 0);
    EXPECT_EQ(id[220], 0x33);
    EXPECT_EQ(id[221], tmpl[221]) << "kept while its value is -1";
    EXPECT_EQ(id[222], tmpl[222]);
    EXPECT_EQ(id[269], 0);
    EXPECT_EQ(le16(&id[270]), 512u);
    EXPECT_EQ(id[282], 0);
    EXPECT_EQ(le16(&id[291]), 0x0404u);
    EXPECT_EQ(id[293], 3);
    for (size_t i = 0; i < k.dummy.size(); ++i) EXPECT_EQ(le16(&id[104 + 2 * i]), k.dummy[i]) << i;
    for (size_t i = 0; i < k.dummy7.size(); ++i) EXPECT_EQ(le16(&id[208 + 2 * i]), k.dummy7[i]) << i;
    // Bytes no field names keep the template's.
    for (size_t at : {18u, 48u, 70u, 150u, 300u, 1000u, 4095u}) EXPECT_EQ(id[at], tmpl[at]) << at;
  }
}

TEST(IdPage, HynixTablePagesRetryPageAndTheCrc) {
  const IdFlash hynix = idFlashes()[1];
  auto record = tableRecord(hynix.id, hynix.params, hynix.ces);
  // The page numbers do not depend on it, but byte 225 does, so a wrong CE count is reported here
  // first.
  ASSERT_EQ(record->FlhNumber, 16);
  // One byte over two pages, so the table needs a third page.
  const Bytes tmpl = testsupport::idPageFile(), table = testsupport::hynixTableFile(2 * 16384 + 1);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(record.get());
  writer.initialContentFromFile(tmpl.data(), testsupport::padPageFile().data(), table.data(), table.size());
  Bytes image = kImage;
  ASSERT_TRUE(writer.ParsingBinFile(image.data()));
  writer.InitialCodePointer(nullptr);
  writer.PrepareIDpage(nullptr, 0, -1, -1);
  // The return value is the number of pages in the code block, one more than the code-pointer
  // page's number 14. This call also puts in the CRC, so it has to come after the last change to
  // the page.
  EXPECT_EQ(writer.finishIDpage(), 15);
  const uint8_t* id = writer.idPage();
  // Code pages 2-7, after-code 8, pad 9, table 10-12, retry 13, code pointer 14.
  EXPECT_EQ(id[112], 9);
  EXPECT_EQ(id[216], 10);
  EXPECT_EQ(id[217], 0);
  EXPECT_EQ(id[218], 3);
  EXPECT_EQ(le16(&id[36]), 14u);
  EXPECT_EQ(le16(&id[223]), 13u);
  // 16 CEs of 2 dies give the 32. 32 * 400 = 12800, and 12800 >> 12 is 3.
  EXPECT_EQ(id[225], 4) << "(32 logical CEs x 400) >> 12, plus 1";
  EXPECT_EQ(le32(&id[20]), crcWithout(id, 20));
  // The snapshot's fields stay the template's outside programming.
  EXPECT_EQ(id[103], tmpl[103]);
  EXPECT_EQ(le16(&id[104]), le16(&tmpl[104]));
  EXPECT_EQ(id[220], 0);
}

TEST(IdPage, TheBlockCountForTheBurner) {
  const IdFlash n48r = idFlashes()[0];
  auto record = tableRecord(n48r.id, n48r.params);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(record.get());
  writer.initialContentFromFile(testsupport::idPageFile().data(), testsupport::padPageFile().data(), nullptr, 0);
  struct Case {
    int rdtMode, blockCount;
    unsigned field274;
  };
  // A count of -1 takes the record's 1000 blocks a die, and over 2 planes that is 500. A given
  // count replaces them: 512 / 2 = 256.
  for (const Case& k : {Case{0, -1, 500}, Case{5, 512, 256}}) {
    Bytes id(4096);
    writer.PrepareIDpage(id.data(), k.rdtMode, 0, k.blockCount);
    EXPECT_EQ(le16(&id[274]), k.field274) << k.blockCount;
    EXPECT_EQ(id[269], k.rdtMode);
    // Does the same on the writer's own page, where the call before also handed out a copy.
    writer.PrepareIDpageForRDTBurner(k.rdtMode, 0, k.blockCount);
    EXPECT_EQ(le16(writer.idPage() + 274), k.field274);
  }
  // Bytes 221 and 222 take the writer's values once they are not -1.
  writer.idPageValues().byte221 = 0x10;
  Bytes id(4096);
  writer.PrepareIDpage(id.data(), 0, -1, -1);
  EXPECT_EQ(id[221], 0x10);
  EXPECT_EQ(id[222], testsupport::idPageFile()[222]);
}

// ---- Frame classes, dummy tables and spare records ----

TEST(FrameClass, TheBoundariesOfItsTable) {
  // Four frames a page: F = S / 4, e = (F - 4112) / 2.
  const std::vector<std::pair<unsigned, int>> table = {
      {144, 6}, {145, 5}, {176, 5}, {177, 4}, {208, 4}, {209, 3}, {224, 3}, {225, 2}, {240, 2},
      {241, 1}, {256, 1}, {257, 0}, {288, 0}, {289, 8}, {304, 8}, {305, 7}};
  for (const auto& [e, expected] : table) {
    // Turns the formula round. For e = 144 a frame has 4112 + 288 = 4400 bytes and the page 17600.
    // Most entries are the last value of one class and the first of the next, so a shifted limit
    // fails at once.
    auto record = bareRecord(0x2C, 4 * (4112 + 2 * e));
    CuvsISP7871 writer(nullptr, 2);
    writer.takeFlashRecord(record.get());
    EXPECT_EQ(writer.eccFrameClass(), expected) << "e " << e;
  }
  // Frames smaller than their data: the difference taken unsigned.
  auto small = bareRecord(0x2C, 16384);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(small.get());
  // A frame of 4096 bytes less 4112 wraps to a huge unsigned value, which lies past 304 and so
  // falls into the last class.
  EXPECT_EQ(writer.eccFrameClass(), 7);
  // No whole frame: no class, nothing divided by zero, byte 32 left alone.
  auto none = bareRecord(0x2C, 4095, 2);
  writer.takeFlashRecord(none.get());
  EXPECT_EQ(writer.eccFrameClass(), -1);
  Bytes tmpl(4096, 0x5A);
  writer.initialContentFromFile(tmpl.data(), testsupport::padPageFile().data(), nullptr, 0);
  // Set so that the programming-time fields are in play; byte 32 must still keep the template's
  // 0x5A because there is no class to write.
  writer.idPageValues().snapshot = 0x33;
  Bytes id(4096);
  writer.PrepareIDpage(id.data(), 0, -1, -1);
  EXPECT_EQ(id[32], 0x5A);
}

TEST(FrameClass, PerFrameDummyTables) {
  struct Case {
    unsigned pageSize;
    int eccClass;
    size_t at;
    std::vector<unsigned> entries;
  };
  // Class 7 has its table at byte 208, the other classes here at 104. The number of entries
  // depends on page size and class: a 16-KiB page has four, or three in class 7, and an 8-KiB page
  // two, or one in classes 7 and 8.
  const Case cases[] = {
      {16384 + 2208, 0, 104, {8, 8, 8, 8}},
      {16384 + 2208, 7, 208, {1460, 1460, 1464}},
      {16384 + 2208, 6, 104, {264, 264, 264, 264}},
      {8192 + 1104, 0, 104, {8, 8}},
      {8192 + 1104, 7, 208, {4560}},
      {8192 + 1104, 8, 104, {4592}},
      {8192 + 1104, 9, 104, {520, 520}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.pageSize << " class " << k.eccClass);
    auto record = bareRecord(0x2C, k.pageSize);
    CuvsISP7871 writer(nullptr, 2);
    writer.takeFlashRecord(record.get());
    const Bytes tmpl(4096, 0xC3);
    writer.initialContentFromFile(tmpl.data(), testsupport::padPageFile().data(), nullptr, 0);
    writer.CalculatePerFrameDummy(k.eccClass);
    const uint8_t* id = writer.idPage();
    for (size_t i = 0; i < k.entries.size(); ++i) EXPECT_EQ(le16(id + k.at + 2 * i), k.entries[i]) << i;
    // Four entries from 104 end at byte 111. Byte 112 holds the pad page's number, so a fifth
    // entry would overwrite it.
    EXPECT_EQ(id[k.at + 2 * k.entries.size()], 0xC3) << "nothing past the table";
  }
  // A page smaller than one frame: nothing written.
  auto record = bareRecord(0x2C, 4000);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(record.get());
  const Bytes tmpl(4096, 0xC3);
  writer.initialContentFromFile(tmpl.data(), testsupport::padPageFile().data(), nullptr, 0);
  writer.CalculatePerFrameDummy(0);
  writer.CalculatePerFrameDummy(7);
  EXPECT_EQ(Bytes(writer.idPage(), writer.idPage() + 4096), tmpl);
}

TEST(SpareRecord, EveryPageKindAsTheDriveReadsIt) {
  for (const char kind : {'I', 'H', 'C', 'S', 'A', 'T', 'R', 'P', 'D'}) {
    SCOPED_TRACE(kind);
    // The filler shows that the 496 bytes after the record are cleared and not left as they were.
    Bytes spare(512, 0xEE);
    CuvsISP7871::PrepareSpareBuf(spare.data(), static_cast<unsigned char>(kind), 3);
    // The index 3 is passed for each kind but shows up in the record of a code page alone; the
    // other kinds must ignore it.
    const auto record = sim::c7871::pageRecord(kind, kind == 'C' ? 3 : 0);
    EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 16), Bytes(record.begin(), record.end()));
    EXPECT_EQ(Bytes(spare.begin() + 16, spare.end()), Bytes(496, 0));
  }
}

TEST(CodePointerPage, BlockTableEntriesAndLogTwo) {
  for (const auto& [maker, scale] : std::vector<std::pair<uint8_t, unsigned>>{{0x2C, 4}, {0x89, 4}, {0xAD, 1}}) {
    auto record = bareRecord(maker);
    CuvsISP7871 writer(nullptr, 2);
    writer.takeFlashRecord(record.get());
    Bytes page(4096, 0);
    writer.BuildCPBuffer(page.data(), 1, 1, 300);
    // The arguments 1 and 1 select slot 3, at byte 278. For makers 0x2C and 0x89 block 300 is
    // stored as 1200, for 0xAD as 300.
    EXPECT_EQ(le16(&page[272 + 2 * 3]), 300 * scale);
    writer.BuildCPBuffer(page.data(), -1, 0, 100);
    writer.BuildCPBuffer(page.data(), 5000, 0, 100);
    // Positions -1 and 5000 are out of range and must write nothing. The two bytes that are not
    // zero are those of the first entry, as both 1200 (0x04B0) and 300 (0x012C) have two nonzero
    // bytes.
    EXPECT_EQ(std::count(page.begin(), page.end(), 0), 4094);
  }
  // The logarithm is rounded up: 5 needs 3 bits and 33 needs 6. For 0 the result is 0 as well.
  const std::vector<std::pair<int, int>> logTwo = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {32, 5}, {33, 6}};
  for (const auto& [n, bits] : logTwo) EXPECT_EQ(CuvsISP7871::LogTwo(n), bits) << n;
}

// ---- Beside the code block the simulated drive boots from ----

class DriveCodeBlock : public fwtest::UpdaterTest {};

TEST_F(DriveCodeBlock, ThePagesAgreeWithTheBlockTheDriveBootsFrom) {
  // The drive's flash: the Hynix 3-D part, 16 KiB pages; its code block with a 3-page table and a
  // retry page, as the update lays it out.
  build({testsupport::firmwareFlashDrive()});
  sim::c7871::CodeBlock code = testsupport::firmwareCodeBlock("V7.1");
  code.hynixTable = testsupport::hynixTableFile(2 * 16384 + 1);
  // A Hynix writer sets a retry page aside, so the drive's block needs one too, or the
  // code-pointer page would have another number in each.
  code.retryRecords = Bytes(4096, 0x5C);
  sim::c7871::writeCodeBlock(drive(), 0, 10, code);
  const Bytes driveId = sim::nand::pageData(drive(), 0, 0, 10, 0);
  // Read from the drive's own ID page, so the writer's page count below is held against the
  // drive's layout and not against a constant.
  const unsigned cpIndex = le16(&driveId[36]);
  const Bytes driveCp = sim::nand::pageData(drive(), 0, 0, 10, cpIndex);

  auto record = bareRecord(0xAD);
  CuvsISP7871 writer(nullptr, 2);
  writer.takeFlashRecord(record.get());
  writer.initialContentFromFile(code.idPage.data(), code.padPage.data(), code.hynixTable.data(), code.hynixTable.size());
  Bytes image = code.image;
  ASSERT_TRUE(writer.ParsingBinFile(image.data()));
  Bytes cp(4096);
  writer.InitialCodePointer(cp.data());
  writer.PrepareIDpage(nullptr, 0, -1, -1);
  EXPECT_EQ(writer.finishIDpage(), static_cast<int>(cpIndex) + 1);
  const uint8_t* id = writer.idPage();
  // Only the mark and the page numbers are compared. The writer fills in flash fields from its
  // bare record, so the rest of the page and with it the CRC may differ.
  for (size_t at : {0u, 1u, 2u, 3u, 4u, 36u, 37u, 112u, 113u, 216u, 217u, 218u, 223u, 224u})
    EXPECT_EQ(id[at], driveId[at]) << "ID byte " << at;
  // Five entries of 16 bytes, from 384 to 463. They include the section CRCs, so the two sides
  // must agree on the code bytes and on the CRC itself.
  for (size_t at = 384; at < 464; ++at) ASSERT_EQ(cp[at], driveCp[at]) << "section entry byte " << at;
  for (size_t at : {0u, 1u, 2u, 8u, 9u, 11u, 258u, 259u, 260u, 261u, 262u, 263u, 264u, 265u, 266u})
    EXPECT_EQ(cp[at], driveCp[at]) << "code-pointer byte " << at;
  // The spare records the drive reads: the ID page's and the code-pointer page's.
  Bytes spare(512);
  CuvsISP7871::PrepareSpareBuf(spare.data(), 'I', 0);
  // The page read from the drive has its spare area right behind the 16384 data bytes, and the
  // record is the first 16 bytes of it.
  EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 16), Bytes(driveId.begin() + 16384, driveId.begin() + 16384 + 16));
  CuvsISP7871::PrepareSpareBuf(spare.data(), 'P', 0);
  EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 16), Bytes(driveCp.begin() + 16384, driveCp.begin() + 16384 + 16));
}

// ---- The fuzz entry's seeds ----

TEST(PackageFuzz, SeedsRunWithoutFault) {
  int seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QSTEN2_UPDATER_FUZZ_SEEDS) + "/updaterpackage")) {
    QFile f(QString::fromStdString(e.path().string()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    // No result is checked: a seed passes if the call returns without a crash or a sanitizer
    // report.
    FuzzUpdaterPackage(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
    ++seeds;
  }
  // Keeps the test from passing on an empty seed folder.
  EXPECT_GE(seeds, 5);
}
