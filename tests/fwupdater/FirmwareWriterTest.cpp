// The firmware writer on the simulated W35 drive in burner mode: the block scan of a seeded flash,
// the update of the four firmware blocks page by page with the read-back compare, the code-pointer
// and dummy pages and the boot of the new image, its results and failure paths, Hynix and 3-D
// flash, the e-fuse bits, and the operations no flow calls.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CuvsISP7871.h"
#include "FH_Paramater.h"
#include "FirmwarePackage.h"
#include "USBSCSI7871.h"
#include "UpdaterTestSupport.h"
#include "W35FWUpdater.h"
#include "sim/CommandLog.h"
#include "sim/Controller7871.h"
#include "sim/Machine.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<CuvsISP7871::BlockEntry>;
using testsupport::BlockPlace;
using testsupport::FlashPart;

constexpr uint32_t kPage = 16384;
constexpr uint32_t kStride = 512;

unsigned le16(const uint8_t* p) {
  return p[0] | p[1] << 8;
}

Bytes recordOf(char kind, uint8_t section = 0) {
  const auto r = sim::c7871::pageRecord(kind, section);
  return Bytes(r.begin(), r.end());
}

struct Flash {
  FlashPart part = FlashPart::Hynix3dTlc;
  uint16_t wordLines = 64;
  uint32_t ces = 2;
  uint8_t dies = 2;
};

class FirmwareWriter : public fwtest::CommandObjectTest {
 public:
  std::string csv;
  Bytes burner = testsupport::burnerImage(testsupport::kBurnerMode, 8192);
  // Owned by the updater once the package goes through it.
  std::unique_ptr<CuvsISP7871> owned;
  CuvsISP7871* w = nullptr;
  W35FWUpdater updater;

  // A W35 drive with `flash`, seeded by `seed`, a command object with the flash table, and a
  // writer whose burner runs (the flow's order: the burner, then init with the burner's record).
  void ready(const Flash& f, const std::function<void(sim::Drive&)>& seed) {
    sim::DriveSpec d = testsupport::firmwareFlashDrive();
    d.sections["flash"] = testsupport::firmwareFlash(f.part, f.wordLines, f.ces, f.dies);
    build({d});
    seed(drive());
    open();
    csv = testsupport::flashInfoHeader() + testsupport::flashPartRow(f.part, f.wordLines, f.dies);
    c->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
    owned = std::make_unique<CuvsISP7871>(c.get(), 2);
    w = owned.get();
    ASSERT_EQ(w->loadBurner(reinterpret_cast<char*>(burner.data()), static_cast<unsigned>(burner.size())), 0);
    ASSERT_EQ(c->runningMode(), 3);
    ASSERT_EQ(w->init(c.get(), 2), 0);
    clear();
  }
  int scan() {
    const FH_Paramater& r = *c->GetParam();
    return w->GetFWBlock(false, 0, r.FlhNumber, 0, r.DieNumber, 0, static_cast<int>(r.Block_Per_Die));
  }
  // The package through the updater's split, which hands it to the writer.
  int update(Bytes package) {
    updater.adoptWriter(owned.release());
    return updater.Load_FW_7871(reinterpret_cast<char*>(package.data()), static_cast<unsigned>(package.size()));
  }
  Bytes page(uint8_t ce, uint32_t block, uint32_t p) {
    return sim::nand::pageData(drive(), ce, block / kStride, block % kStride, p);
  }
  bool erased(uint8_t ce, uint32_t block) { return page(ce, block, 0)[kPage + 6] == 0xFF && page(ce, block, 0)[0] == 0xFF; }
  bool logged(const QString& line) const { return emitted.contains(line); }
  int loggedCount(const QString& part) const { return emitted.filter(part).size(); }
  int loggedAt(const QString& line) const { return emitted.indexOf(line); }
  // The 06 F6 command blocks the tunnel carried since the machine's log was cleared (their first
  // 64 bytes), `op` -1 for all.
  std::vector<Bytes> tunnelled(int op = -1) {
    std::vector<Bytes> out;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE && r.command[2] == 0xC1 &&
          r.dataOut.size() >= 16 && r.dataOut[0] == 0x06 && r.dataOut[1] == 0xF6 && (op < 0 || r.dataOut[2] == op))
        out.push_back(r.dataOut);
    return out;
  }
  // The same from the vendor journal, with the data out whole (its newest requests only).
  std::vector<Bytes> tunnelledWhole(int op) {
    std::vector<Bytes> out;
    for (const auto& e : journal())
      if (e.cdb.size() >= 3 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE && e.cdb[2] == 0xC1 && e.dataOut.size() >= 16 &&
          e.dataOut[0] == 0x06 && e.dataOut[1] == 0xF6 && e.dataOut[2] == op)
        out.push_back(e.dataOut);
    return out;
  }
  // The tunnelled command blocks as one text: "15/7 EF F8 ..." (LDPC with its mode).
  std::string sequence() {
    std::string s;
    char t[8];
    for (const Bytes& b : tunnelled()) {
      if (b[2] == 0x15)
        std::snprintf(t, sizeof t, "15/%u ", unsigned{b[3]});
      else
        std::snprintf(t, sizeof t, "%02X ", b[2]);
      s += t;
    }
    return s;
  }
  static std::function<bool(const Bytes&)> cdbOf(uint8_t op, uint8_t ce, uint16_t block, uint16_t page) {
    return [=](const Bytes& b) {
      return b[1] == 0xF6 && b[2] == op && b[4] == ce && le16(&b[5]) == block && le16(&b[7]) == page;
    };
  }
};

// The code image of the tests: three sections, six code pages of 16 KiB.
Bytes image(const std::string& version, const std::vector<uint16_t>& sectors = {64, 96, 32}) {
  return testsupport::codeImage(version, sectors);
}

constexpr size_t kTableBytes = 2 * kPage + 1;  // three table pages
const Bytes kOldRetryPage(4096, 0x5C);

// Old firmware blocks laid out as the new package lays out its code block (same section sizes, a
// three-page table and a retry-record page on Hynix flash), so that the kept pages are in place.
void seedLike(sim::Drive& d, const std::vector<BlockPlace>& firmware, bool hynix,
              const std::vector<uint16_t>& sectors = {64, 96, 32}, bool marks = true) {
  sim::c7871::CodeBlock code = testsupport::firmwareCodeBlock("OLD1");
  code.image = image("OLD1", sectors);
  if (hynix) {
    code.hynixTable = testsupport::hynixTableFile(kTableBytes);
    code.retryRecords = kOldRetryPage;
  }
  code.blockTable = testsupport::firmwareBlockTable(firmware, testsupport::flashMaker(d));
  for (const BlockPlace& p : firmware) sim::c7871::writeCodeBlock(d, p.ce, p.block, code);
  if (!marks) return;
  sim::c7871::writeBlockMark(d, 0, 30, sim::c7871::BlockMark::Banking);
  sim::c7871::writeBlockMark(d, 1, kStride + 5, sim::c7871::BlockMark::Banking);
  sim::c7871::writeBlockMark(d, 1, 40, sim::c7871::BlockMark::Dbt);
}

const std::vector<BlockPlace> kFourBlocks = {{0, 11}, {0, 20}, {1, 11}, {1, 20}};

}  // namespace

// ---- The block scan ----

TEST_F(FirmwareWriter, TheScanFindsFirmwareAndBankingBlocksAndLogsDbtBlocks) {
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive& d) { seedLike(d, kFourBlocks, true); }));
  for (int i = 0; i < CuvsISP7871::kRetryAreaBytes; ++i) w->d1RetryTables()[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(w->fwBlocks(), (Pairs{{0, 11}, {1, 11}, {0, 20}, {1, 20}})) << "in the scan's order";
  EXPECT_EQ(w->bankingBlocks(), (Pairs{{0, 30}, {1, int(kStride) + 5}}));
  EXPECT_TRUE(erased(0, 30));
  EXPECT_TRUE(erased(1, kStride + 5));
  EXPECT_EQ(page(1, 40, 0)[kPage], 0xB0) << "a DBT block is left as it is";
  for (const char* line : {"FW Block CE:1  Block:11", "Find FW Block at CE:1  Block:11", "DBT Block CE:1  Block:40",
                           "Banking FW Block CE:1  Block:517", "DirectOneBlockErase CE:0  Block:30",
                           "USB_ScanBlock CE:0  Block:575", "Find FW Block: 0, Find Banking FW Block: 0",
                           "Find FW Block: 4, Find Banking FW Block: 2"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_FALSE(logged("Find FW Block at CE:1  Block:40"));
  // Hynix flash: the ECC mode and the D1 record of the logical CE before each read, 0132h first.
  const auto sets = tunnelled(0xBF);
  ASSERT_EQ(sets.size(), 2u * 2 * 64);
  const Bytes stored = sim::maker::retryTable(drive(), 0, 0, 1, 0);
  ASSERT_GE(stored.size(), 52u);
  EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 2), (Bytes{0x32, 0x01}));
  // The last read: CE 1 of die 1, logical CE 1 + 2 x 1 = 3.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(stored[2 + i], uint8_t(150 + i)) << i;
}

TEST_F(FirmwareWriter, TheScanEndsOnceBothListsHoldFourAndAtARefusedRetryTable) {
  // Four banking blocks before the fifth firmware block: the scan ends before it.
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive& d) {
    seedLike(d, {{0, 11}, {0, 20}, {1, 11}, {1, 20}, {0, 50}}, true);
    sim::c7871::writeBlockMark(d, 1, 30, sim::c7871::BlockMark::Banking);
    sim::c7871::writeBlockMark(d, 0, 31, sim::c7871::BlockMark::Banking);
    sim::c7871::writeBlockMark(d, 1, 31, sim::c7871::BlockMark::Banking);
  }));
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(w->fwBlocks().size(), 4u);
  EXPECT_EQ(w->bankingBlocks().size(), 4u);
  EXPECT_TRUE(logged("USB_ScanBlock CE:1  Block:31"));
  EXPECT_FALSE(logged("USB_ScanBlock CE:0  Block:32"));
  EXPECT_FALSE(erased(1, kStride + 5)) << "the banking block past the end stays";

  // The retry table refused: 1 and its line, nothing read.
  emitted.clear();
  (*m)->log().clear();
  fault([] {
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x78710000 | 0x66;
    f.blockFailed = true;
    f.remaining = 1;
    return f;
  }());
  CuvsISP7871 again(c.get(), 2);
  ASSERT_EQ(again.init(c.get(), 2), 0);
  EXPECT_EQ(again.GetFWBlock(false, 0, 2, 0, 2, 0, 64), 1);
  EXPECT_TRUE(logged("** Set Retry Table Error >>>> 0x1"));
  EXPECT_TRUE(tunnelled(0xF8).empty());
}

// ---- The update ----

TEST_F(FirmwareWriter, TheUpdateRewritesTheFourBlocksAndTheDriveBootsTheNewImage) {
  struct Case {
    FlashPart part;
    unsigned scale;  // of the block table's entries
  };
  for (const Case& k : {Case{FlashPart::Hynix3dTlc, 1}, Case{FlashPart::MicronN28a, 4}}) {
    SCOPED_TRACE(k.scale);
    const bool hynix = k.part == FlashPart::Hynix3dTlc;
    Flash f;
    f.part = k.part;
    ASSERT_NO_FATAL_FAILURE(ready(f, [hynix](sim::Drive& d) { seedLike(d, kFourBlocks, hynix); }));
    ASSERT_EQ(scan(), 0);
    const Bytes newImage = image("NEW2");
    ASSERT_EQ(update(testsupport::firmwarePackage(newImage, hynix ? kTableBytes : 0)), 0);
    w = updater.writer();
    // Table: CE 0 = [11, 20], CE 1 = [11, 20]; each CE's higher block written first.
    EXPECT_EQ(w->writeList(), (Pairs{{0, 20}, {0, 11}, {1, 20}, {1, 11}}));
    // The read pass comes before any erase, the blocks off CE 0 then erased first.
    EXPECT_LT(loggedAt("Read from Flash success! ce 0 ,blk 20 ,page 0"), loggedAt("*******Erase CE1 BLK11*******"));
    EXPECT_LT(loggedAt("*******Erase CE1 BLK11*******"), loggedAt("*******Erase CE0 BLK20*******"));
    EXPECT_LT(loggedAt("Read from Flash success! ce 0 ,blk 20 ,page 0"), loggedAt("*******Erase CE0 BLK20*******"));
    const unsigned n = hynix ? 15 : 11;  // I H C*6 S A [T*3 R] P
    ASSERT_EQ(w->pagesPerCodeBlock(), static_cast<int>(n));
    std::vector<std::pair<char, uint8_t>> kinds = {{'I', 0}, {'H', 0}, {'C', 0}, {'C', 0}, {'C', 1}, {'C', 1},
                                                   {'C', 1}, {'C', 2}, {'S', 0}, {'A', 0}};
    if (hynix) kinds.insert(kinds.end(), {{'T', 0}, {'T', 0}, {'T', 0}, {'R', 0}});
    kinds.push_back({'P', 0});
    const Bytes table = testsupport::hynixTableFile(kTableBytes);
    for (const BlockPlace& b : kFourBlocks) {
      SCOPED_TRACE(::testing::Message() << int(b.ce) << "/" << b.block);
      for (unsigned p = 0; p < n; ++p) {
        const Bytes got = page(b.ce, b.block, p);
        Bytes record = recordOf(kinds[p].first, kinds[p].second);
        // The code-pointer page's spare: the kept one, bit 0 of byte 4 the block's parity.
        if (p == n - 1) record[4] = static_cast<uint8_t>(b.block & 1);
        const size_t copies = p == n - 1 ? 1 : 4;
        for (size_t r = 0; r < copies; ++r)
          ASSERT_EQ(Bytes(got.begin() + kPage + 16 * r, got.begin() + kPage + 16 * (r + 1)), record) << p;
        const char kind = kinds[p].first;
        if (kind == 'C' || kind == 'S') {
          const size_t at = 512 + size_t(p - 2) * kPage;
          const size_t bytes = kind == 'S' ? 2560 : std::min<size_t>(kPage, newImage.size() - 2560 - at);
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(bytes), newImage.begin() + long(at))) << p;
        } else if (kind == 'H') {
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + 1024, newImage.begin()));
        } else if (kind == 'T') {
          const size_t at = (p - 10) * kPage;
          ASSERT_TRUE(std::equal(got.begin(), got.begin() + long(std::min<size_t>(kPage, kTableBytes - at)),
                                 table.begin() + long(at)));
        } else if (kind == 'R') {
          ASSERT_EQ(Bytes(got.begin(), got.begin() + 4096), kOldRetryPage) << "kept";
        } else if (kind == 'A') {
          ASSERT_EQ(Bytes(got.begin(), got.begin() + 8192), testsupport::padPageFile()) << "kept";
        }
        if (p != n - 1) {
          EXPECT_TRUE(logged(QStringLiteral("ce %1 ,blk %2 ,page %3 ,writeCodePageDiff=0").arg(b.ce).arg(b.block).arg(p)));
        }
      }
      // The ID page: the old block's, its byte 2 the block's parity.
      const Bytes id = page(b.ce, b.block, 0);
      EXPECT_EQ(id[2], 0x12 | (b.block & 1));
      EXPECT_EQ(le16(&id[36]), n - 1);
      // The code-pointer page last, with the block table: CE 0's slots, then CE 1's.
      const Bytes cp = page(b.ce, b.block, n - 1);
      EXPECT_EQ(cp[0], 'C');
      EXPECT_EQ(cp[1], 'P');
      EXPECT_EQ((std::vector<unsigned>{le16(&cp[272]), le16(&cp[274]), le16(&cp[276]), le16(&cp[278])}),
                (std::vector<unsigned>{11 * k.scale, 20 * k.scale, 11 * k.scale, 20 * k.scale}));
      EXPECT_EQ(cp[kPage + 4] & 1, b.block & 1) << "the kept spare's parity";
      EXPECT_TRUE(logged(QString::asprintf("ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d", b.ce, int(b.block),
                                           int(n) - 1, 0)));
      // Dummy pages from page N to the block's end.
      for (unsigned p = n; p < 64; p += 13) {
        const Bytes dummy = page(b.ce, b.block, p);
        ASSERT_EQ(std::count(dummy.begin(), dummy.begin() + kPage, 0xAA), long(kPage)) << p;
        ASSERT_EQ(Bytes(dummy.begin() + kPage, dummy.begin() + kPage + 16), recordOf('D'));
      }
      EXPECT_TRUE(logged(QString::asprintf("Write Dummy Page, ce %2d ,blk %5d ,page %5d ~ page %5d", b.ce,
                                           int(b.block), int(n), 64)));
    }
    EXPECT_TRUE(logged("*******CE1 BLK11 write code success*******"));
    EXPECT_EQ(emitted.count("!!!!!**********************!!!!!"), 2);
    // The jump to the firmware boots the new image.
    ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
    EXPECT_EQ(drive().spec().revision, "NEW2");
  }
}

TEST_F(FirmwareWriter, ANewImageOfOtherSizesPlacesItsOwnPagesInTheKeptIdPage) {
  // The old blocks hold an image of two code pages fewer: their ID page names another
  // code-pointer page.
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive& d) { seedLike(d, kFourBlocks, true, {64, 32}); }));
  ASSERT_EQ(scan(), 0);
  ASSERT_EQ(update(testsupport::firmwarePackage(image("NEW3"), kTableBytes)), 0);
  EXPECT_EQ(le16(&page(0, 11, 0)[36]), 14u);
  // The old blocks' page 13 lies past their code block, erased: the new retry page there holds the
  // records the update has (none here), not those erased bytes.
  for (const BlockPlace& b : kFourBlocks) {
    const Bytes r = page(b.ce, b.block, 13);
    EXPECT_EQ(le16(&page(b.ce, b.block, 0)[223]), 13u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 16380), Bytes(16380, 0)) << int(b.ce) << "/" << b.block;
    EXPECT_EQ(Bytes(r.begin() + kPage, r.begin() + kPage + 16), recordOf('R'));
  }
  ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
  EXPECT_EQ(drive().spec().revision, "NEW3");
}

namespace {

struct ResultCase {
  const char* name;
  std::vector<BlockPlace> firmware;
  std::function<void(sim::Drive&)> arrange;
  int result;
  std::function<void(FirmwareWriter&)> check;
};

}  // namespace

TEST_F(FirmwareWriter, TheUpdatesResults) {
  const auto none = [](sim::Drive&) {};
  const std::vector<ResultCase> cases = {
      {"three firmware blocks", {{0, 11}, {0, 20}, {1, 11}}, none, 7,
       [](FirmwareWriter& t) { EXPECT_FALSE(t.erased(1, 11)); }},
      {"five firmware blocks", {{0, 11}, {0, 20}, {1, 11}, {1, 20}, {1, 50}}, none, 7,
       [](FirmwareWriter& t) { EXPECT_FALSE(t.erased(1, 50)); }},
      // The erase of the other CEs' blocks ahead of the writes would leave no old image to boot,
      // at once (none on CE 0) or once CE 0's one block is rewritten (the first new block's table
      // names CE 1's blocks erased ahead).
      {"all four firmware blocks on CE 1", {{1, 11}, {1, 12}, {1, 20}, {1, 21}}, none, 7,
       [](FirmwareWriter& t) {
         EXPECT_TRUE(
             t.logged("Fewer than two firmware blocks on CE 0: the old image would be erased before a new one boots"));
         for (uint32_t block : {11u, 12u, 20u, 21u}) EXPECT_FALSE(t.erased(1, block)) << block;
         EXPECT_EQ(t.loggedCount("Read from Flash success!"), 0) << "no read pass";
       }},
      {"one firmware block on CE 0", {{0, 11}, {1, 11}, {1, 12}, {1, 20}}, none, 7,
       [](FirmwareWriter& t) {
         for (uint32_t block : {11u, 12u, 20u}) EXPECT_FALSE(t.erased(1, block)) << block;
         EXPECT_FALSE(t.erased(0, 11));
         EXPECT_EQ(t.loggedCount("Read from Flash success!"), 0) << "no read pass";
       }},
      // Three on CE 0: the block read first is CE 0's, before CE 1's block is erased.
      {"three firmware blocks on CE 0", {{0, 11}, {0, 12}, {0, 20}, {1, 20}}, none, 0,
       [](FirmwareWriter& t) {
         ASSERT_TRUE(t.logged("Read from Flash success! ce 0 ,blk 12 ,page 0"));
         EXPECT_LT(t.loggedAt("Read from Flash success! ce 0 ,blk 12 ,page 0"), t.loggedAt("*******Erase CE1 BLK20*******"));
         EXPECT_EQ(t.loggedCount("*******Erase"), 5) << "one ahead, then each block";
       }},
      {"an erase failing", kFourBlocks, [](sim::Drive& d) { sim::nand::setEraseFails(d, 0, 0, 20); }, 8,
       [](FirmwareWriter& t) {
         EXPECT_TRUE(t.erased(1, 11)) << "erased before the block writes, and left so";
         EXPECT_TRUE(t.erased(1, 20));
         EXPECT_FALSE(t.erased(0, 11));
       }},
      {"a write failing", kFourBlocks, [](sim::Drive& d) { sim::nand::setProgramFails(d, 0, 0, 20, 3); }, 255,
       [](FirmwareWriter& t) {
         EXPECT_TRUE(t.erased(0, 20)) << "erased again";
         EXPECT_TRUE(t.logged("*******CE0 BLK20 write code fail*******"));
         EXPECT_FALSE(t.logged("ce 0 ,blk 20 ,page 3 ,writeCodePageDiff=0"));
       }},
      {"11 bits in one KiB read back", kFourBlocks,
       [](sim::Drive& d) { sim::nand::setReadBitFlips(d, 0, 0, 20, 4, {0, 11}); }, 255,
       [](FirmwareWriter& t) { EXPECT_TRUE(t.logged("ce 0 ,blk 20 ,page 4 ,writeCodePageDiff=11")); }},
      {"10 bits in every KiB read back", kFourBlocks,
       [](sim::Drive& d) { sim::nand::setReadBitFlips(d, 0, 0, 20, 4, std::vector<uint32_t>(16, 10)); }, 0,
       [](FirmwareWriter& t) { EXPECT_TRUE(t.logged("ce 0 ,blk 20 ,page 4 ,writeCodePageDiff=160")); }},
      {"the code-pointer page failing", kFourBlocks, [](sim::Drive& d) { sim::nand::setProgramFails(d, 0, 0, 20, 14); },
       9, [](FirmwareWriter& t) { EXPECT_TRUE(t.logged("Write CodePointer FAIL")); }},
      {"firmware blocks only on CE 0", {{0, 11}, {0, 12}, {0, 20}, {0, 21}}, none, 0,
       [](FirmwareWriter& t) {
         EXPECT_EQ(t.loggedAt("*******Erase CE0 BLK12*******"), t.loggedAt("Read from Flash success! ce 0 ,blk 12 ,page 14") + 1)
             << "nothing erased before the read pass";
         EXPECT_EQ(t.loggedCount("*******Erase"), 4);
         EXPECT_EQ(t.w->blockTable(), (std::vector<int>{20, 21, -1, -1, -1, -1, -1, -1})) << "two entries for each of 4 CEs";
         for (const Bytes& b : t.tunnelled(0xEF)) EXPECT_NE(le16(&b[5]), 0xFFFFu) << "no dummy pages for CE 1";
       }},
  };
  for (const ResultCase& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(ready({}, [&](sim::Drive& d) {
      seedLike(d, k.firmware, true);
      k.arrange(d);
    }));
    ASSERT_EQ(scan(), 0);
    EXPECT_EQ(update(testsupport::firmwarePackage(image("NEW2"), kTableBytes)), k.result);
    w = updater.writer();
    k.check(*this);
  }
}

TEST_F(FirmwareWriter, AReadPassThatFailsErasesNothingOfItsBlock) {
  // The Hynix retry table before the read pass is refused: 1 with its line; the update stops
  // before the block's erase, so the block keeps the firmware it had.
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive& d) { seedLike(d, kFourBlocks, true); }));
  ASSERT_EQ(scan(), 0);
  (*m)->log().clear();
  failTunnelledDataPhase([](const Bytes& b) { return b[2] == 0xBF; });
  EXPECT_EQ(update(testsupport::firmwarePackage(image("NEW2"), kTableBytes)), 255);
  EXPECT_TRUE(logged("** Set Retry Table Error >>>> 1"));
  EXPECT_TRUE(logged("*******CE0 BLK20 read code fail*******"));
  EXPECT_FALSE(logged("*******Erase CE0 BLK20*******"));
  EXPECT_FALSE(erased(0, 20));
  EXPECT_TRUE(tunnelled(0xF8).empty()) << "nothing read after the refused table";
}

namespace {

struct Direct {
  Bytes image;
  size_t tableBytes;
};

}  // namespace

class FirmwareWriterPages : public FirmwareWriter {
 public:
  Bytes code;
  // The writer's content as the package's split leaves it, the retry areas patterned.
  void content(const Bytes& codeImage, size_t tableBytes) {
    code = codeImage;
    w->setCodeLength(static_cast<int>(code.size()));
    const Bytes table = testsupport::hynixTableFile(tableBytes);
    w->initialContentFromFile(testsupport::idPageFile().data(), testsupport::padPageFile().data(),
                              tableBytes ? table.data() : nullptr, tableBytes);
    for (int i = 0; i < CuvsISP7871::kRetryAreaBytes; ++i) {
      w->d1RetryTables()[i] = static_cast<unsigned char>(i * 3 + 1);
      w->d3RetryTables()[i] = static_cast<unsigned char>(i * 5 + 2);
    }
  }
  // The block the code-pointer template's table names (its slots read 0 until an update fills
  // them): a whole code block written there is what the drive boots.
  static constexpr uint32_t kTemplateBlock = 0;
  // The whole code block written into an erased block, code-pointer page included.
  int writeWhole(uint8_t ce, uint32_t block) {
    return w->writeFWCode(reinterpret_cast<char*>(code.data()), ce, static_cast<int>(block), 0, nullptr, true, nullptr,
                          false, false);
  }
};

TEST_F(FirmwareWriterPages, HynixFlashTheRetryRecordPageItsIdBytesAndTheTlcSwitch) {
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive&) {}));
  content(image("NEW5"), kTableBytes);
  ASSERT_EQ(writeWhole(0, kTemplateBlock), 0);
  ASSERT_EQ(w->pagesPerCodeBlock(), 15);
  const Bytes id = page(0, kTemplateBlock, 0);
  EXPECT_EQ(le16(&id[36]), 14u);
  EXPECT_EQ(le16(&id[223]), 13u) << "the retry-record page";
  EXPECT_EQ(id[225], 1) << "(4 logical CEs x 400) >> 12, plus 1";
  EXPECT_EQ(id[216], 10);
  EXPECT_EQ(id[218], 3);
  const Bytes r = page(0, kTemplateBlock, 13);
  EXPECT_EQ(Bytes(r.begin() + kPage, r.begin() + kPage + 16), recordOf('R'));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(r[i], uint8_t(i * 3 + 1)) << "D1 of 4 logical CEs, " << i;
  EXPECT_EQ(r[200], 0);
  for (int i = 0; i < 1400; ++i) ASSERT_EQ(r[2048 + i], uint8_t(i * 5 + 2)) << "D3, " << i;
  EXPECT_EQ(r[2048 + 1400], 0);
  Bytes crcOver(r.begin(), r.begin() + 16384);
  std::fill_n(crcOver.begin() + 16380, 4, 0);
  EXPECT_EQ(fwtest::le32(&r[16380]), sim::c7871::codeCrc(crcOver.data(), crcOver.size()));
  // The pad page of a writer whose appended content is not loaded: the template.
  const Bytes pad = page(0, kTemplateBlock, 9);
  EXPECT_EQ(Bytes(pad.begin(), pad.begin() + 8192), testsupport::padPageFile());
  // The 16 nm TLC mode goes on before the first page write.
  EXPECT_EQ(sim::maker::tlc16Mode(drive()), 1);
  const std::string seq = sequence();
  ASSERT_NE(seq.find("20 "), std::string::npos);
  EXPECT_LT(seq.find("20 "), seq.find("EF "));
  // The parameter buffer: bit 80h of byte 16, byte 32 zero, no 3-D bit.
  const auto params = tunnelledWhole(0xBB);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0][512 + 16] & 0x80, 0x80);
  EXPECT_EQ(params[0][512 + 32], 0);
  EXPECT_EQ(params[0][512 + 223] & 0x10, 0);
  // What the drive boots is this block.
  ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
  EXPECT_EQ(drive().spec().revision, "NEW5");
}

TEST_F(FirmwareWriterPages, ACodePointerIndexPastByte36CarriesIntoByte37) {
  // 246 table pages: the code-pointer page at 257, the index's low byte overflowing.
  Flash f;
  f.wordLines = 320;
  ASSERT_NO_FATAL_FAILURE(ready(f, [](sim::Drive&) {}));
  content(image("BIG1"), 246 * size_t(kPage));
  ASSERT_EQ(writeWhole(0, kTemplateBlock), 0);
  EXPECT_EQ(w->pagesPerCodeBlock(), 258);
  const Bytes id = page(0, kTemplateBlock, 0);
  EXPECT_EQ(le16(&id[36]), 257u);
  EXPECT_EQ(le16(&id[223]), 256u);
  const Bytes cp = page(0, kTemplateBlock, 257);
  EXPECT_EQ(cp[0], 'C');
  EXPECT_EQ(cp[1], 'P');
  EXPECT_EQ(page(0, kTemplateBlock, 1)[kPage + 6], 'H') << "the header page stays the header";
  EXPECT_EQ(page(0, kTemplateBlock, 256)[kPage + 6], 'R');
  ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
  EXPECT_EQ(drive().spec().revision, "BIG1");
}

TEST_F(FirmwareWriterPages, TheReadBackResults) {
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive&) {}));
  content(image("NEW6"), 0);
  // 11 bits in one KiB of a code page: 2; 10 in each: written.
  sim::nand::setReadBitFlips(drive(), 0, 0, 10, 3, {0, 0, 11});
  EXPECT_EQ(writeWhole(0, 10), CuvsISP7871::kReadBackDiffers);
  EXPECT_TRUE(logged("ce 0 ,blk 10 ,page 3 ,writeCodePageDiff=11"));
  sim::nand::setReadBitFlips(drive(), 0, 0, 12, 3, std::vector<uint32_t>(16, 10));
  EXPECT_EQ(writeWhole(0, 12), CuvsISP7871::kWritten);
  // A read that fails: 4.
  failTunnelledDataPhase(cdbOf(0xFF, 0, 14, 2));
  EXPECT_EQ(writeWhole(0, 14), CuvsISP7871::kCommandFailed);
  EXPECT_FALSE(logged("ce 0 ,blk 14 ,page 2 ,writeCodePageDiff=0"));
}

TEST_F(FirmwareWriterPages, ACodePointerPageWhoseWriteOrReadCommandFailsIsNotWritten) {
  // The page's data reach the flash and read back alike; only the command's completion fails.
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive&) {}));
  content(image("NEW8"), 0);
  struct Case {
    const char* name;
    uint8_t op;  // the command whose data phase fails
    uint32_t block;
  };
  for (const Case& k : {Case{"the write", 0xEF, 10}, Case{"the read back", 0xF8, 12}}) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(w->writeFWCode(reinterpret_cast<char*>(code.data()), 0, static_cast<int>(k.block), 0, nullptr, false,
                             nullptr, false, false),
              CuvsISP7871::kWritten);
    const int last = w->pagesPerCodeBlock() - 1;
    unsigned char cp[4096] = {'C', 'P'};
    failTunnelledDataPhase(cdbOf(k.op, 0, static_cast<uint16_t>(k.block), static_cast<uint16_t>(last)));
    EXPECT_EQ(w->WriteCPCode(cp, 0, static_cast<int>(k.block), c.get(), 0, false, false), CuvsISP7871::kReadBackDiffers);
    (*m)->log().setObserver(nullptr);
    const Bytes stored = page(0, k.block, static_cast<uint32_t>(last));
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 2), Bytes({'C', 'P'})) << "the page's data landed";
  }
}

TEST_F(FirmwareWriterPages, TheThreeDFlagTakesTheThreeDCommandsWithTheirSeeds) {
  Flash f;
  f.part = FlashPart::MicronN28a;
  ASSERT_NO_FATAL_FAILURE(ready(f, [](sim::Drive& d) {
    testsupport::markThreeDFlash(d);
    seedLike(d, kFourBlocks, false);
  }));
  w->set3D(true);
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(w->fwBlocks().size(), 4u);
  for (const Bytes& b : tunnelled(0xF8)) {
    ASSERT_EQ(b[9], 0x14) << "the 3-D frame read";
    ASSERT_EQ(Bytes(b.begin() + 19, b.begin() + 23), Bytes(c->seedEntry(0), c->seedEntry(0) + 4));
  }
  EXPECT_EQ(tunnelled(0x50).size(), 0u) << "no ECC mode: the LDPC mode 7 instead";
  EXPECT_EQ(tunnelled(0x15).size(), tunnelled(0xF8).size());

  // One code block written alone: LDPC mode 7 before each full page, the 3-D bit in byte 223.
  clear();
  content(image("NEW7"), 0);
  ASSERT_EQ(writeWhole(0, 30), 0);
  const auto all = tunnelled();
  int full = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i][2] != 0xEF) continue;
    const unsigned p = le16(&all[i][7]);
    ASSERT_EQ(all[i][9] & 0x04, 0x04) << "the 3-D write, page " << p;
    ASSERT_EQ(Bytes(all[i].begin() + 19, all[i].begin() + 23), Bytes(c->seedEntry(p / 16), c->seedEntry(p / 16) + 4));
    if (p == 0 || p == 1 || p == 8 || p == 10) {
      ++full;
      ASSERT_GE(i, 1u);
      EXPECT_EQ(all[i - 1][2], 0x15) << p;
      EXPECT_EQ(all[i - 1][3], 7) << p;
    }
  }
  EXPECT_EQ(full, 4);
  const auto params = tunnelledWhole(0xBB);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0][512 + 223] & 0x10, 0x10);

  // A 3-D read that fails: 4.
  failTunnelledDataPhase([](const Bytes& b) { return b[2] == 0xF8 && le16(&b[5]) == 40 && le16(&b[7]) == 1; });
  EXPECT_EQ(writeWhole(0, 40), CuvsISP7871::kCommandFailed);
  (*m)->log().setObserver(nullptr);

  // The update with the dummy pages: each page's seed entry.
  clear();
  ASSERT_EQ(update(testsupport::firmwarePackage(image("NEW7"))), 0);
  for (const unsigned p : {11u, 20u, 47u, 63u}) {
    const Bytes fields = sim::c7871::pageWriteFields(drive(), 1, 11, static_cast<uint16_t>(p));
    ASSERT_EQ(fields.size(), 12u);
    EXPECT_EQ(Bytes(fields.begin() + 7, fields.begin() + 11), Bytes(c->seedEntry(p / 16), c->seedEntry(p / 16) + 4)) << p;
  }
  ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
  EXPECT_EQ(drive().spec().revision, "NEW7");
}

TEST_F(FirmwareWriter, WithTheThreeDFlagACodeBlockPastTheSeedsIsRefusedBeforeAnyErase) {
  // 124 code pages make 129 pages a block, 123 make 128: the seeds reach 128 pages.
  struct Case {
    std::vector<uint16_t> sectors;
    int result;
  };
  for (const Case& k : {Case{{1984, 1984}, 10}, Case{{1984, 1952}, 0}}) {
    SCOPED_TRACE(k.result);
    Flash f;
    f.part = FlashPart::MicronN28a;
    f.wordLines = 256;
    ASSERT_NO_FATAL_FAILURE(ready(f, [&](sim::Drive& d) {
      testsupport::markThreeDFlash(d);
      seedLike(d, kFourBlocks, false, k.sectors);
    }));
    w->set3D(true);
    ASSERT_EQ(scan(), 0);
    const size_t erases = tunnelled(0xCE).size();
    EXPECT_EQ(update(testsupport::firmwarePackage(image("NEW8", k.sectors))), k.result);
    if (k.result != 0) {
      EXPECT_EQ(tunnelled(0xCE).size(), erases) << "nothing erased";
      for (const BlockPlace& b : kFourBlocks) EXPECT_EQ(page(b.ce, b.block, 0)[kPage + 6], 'I');
      continue;
    }
    EXPECT_EQ(updater.writer()->pagesPerCodeBlock(), 128);
    ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
    EXPECT_EQ(drive().spec().revision, "NEW8");
  }
}

TEST_F(FirmwareWriter, OnADriveOfOneCeTheDummyPassStaysInsideTheTable) {
  Flash f;
  f.ces = 1;
  f.dies = 1;
  ASSERT_NO_FATAL_FAILURE(
      ready(f, [](sim::Drive& d) { seedLike(d, {{0, 10}, {0, 11}, {0, 20}, {0, 21}}, true, {64, 96, 32}, false); }));
  ASSERT_EQ(c->GetParam()->FlhNumber * c->GetParam()->DieNumber, 1);
  ASSERT_EQ(scan(), 0);
  ASSERT_EQ(update(testsupport::firmwarePackage(image("ONE1"), kTableBytes)), 0);
  w = updater.writer();
  EXPECT_EQ(w->blockTable(), (std::vector<int>{20, 21, -1, -1})) << "room for two CEs";
  for (const Bytes& b : tunnelled(0xEF)) ASSERT_NE(le16(&b[5]), 0xFFFFu) << "no page of block FFFFh";
  EXPECT_TRUE(logged("Write Dummy success in CE 0 Block21"));
  EXPECT_FALSE(logged("Write Dummy success in CE 1 Block-1"));
  EXPECT_EQ(page(0, 20, 40)[0], 0xAA);
  ASSERT_EQ(c->USB_ISPJumpCode(0), 0);
  EXPECT_EQ(drive().spec().revision, "ONE1");
}

// ---- The e-fuse bits ----

TEST_F(FirmwareWriter, TheEfuseBitsInTheBurnerAndInTheFirmware) {
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive& d) {
    sim::c7871::setEfuseBit(d, 3, 783 - 768, true);
    sim::c7871::setEfuseBit(d, 3, 939 - 768, true);
    sim::c7871::setEfuseBit(d, 2, 700 - 512, true);
  }));
  struct Case {
    int bit;
    int result;
    const char* line;
  };
  const Case reads[] = {{783, 1, "W35_Read_Efuse_bit: 783, bank: 3, byteNum: 1, bitNum: 7, result: 1"},
                        {939, 1, "W35_Read_Efuse_bit: 939, bank: 3, byteNum: 21, bitNum: 3, result: 1"},
                        {782, 0, "W35_Read_Efuse_bit: 782, bank: 3, byteNum: 1, bitNum: 6, result: 0"}};
  for (const Case& k : reads) {
    SCOPED_TRACE(k.bit);
    clear();
    EXPECT_EQ(w->uvs7871ReadEfuse(k.bit, true), k.result);
    EXPECT_TRUE(logged(k.line));
    const auto sent = tunnelled(0x4A);
    ASSERT_EQ(sent.size(), 1u) << "the burner's e-fuse read";
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 5), (Bytes{0x06, 0xF6, 0x4A, 3, 3}));
  }
  // A read that fails: -1, no line.
  clear();
  failTunnelledDataPhase([](const Bytes& b) { return b[2] == 0x4A; });
  EXPECT_EQ(w->uvs7871ReadEfuse(783, true), -1);
  EXPECT_TRUE(emitted.filter("W35_Read_Efuse_bit").isEmpty());
  (*m)->log().setObserver(nullptr);
  // Programming: the bit trimmed, then read back.
  clear();
  EXPECT_EQ(w->uvs7871ReadEfuse(700, false), 0);
  EXPECT_TRUE(logged("W35_Read_Efuse_bit: 700, bank: 2, byteNum: 23, bitNum: 4, result: 0"));
  EXPECT_EQ(w->uvs7871ReadEfuse(701, false), -1) << "a bit that does not read back set";
  EXPECT_EQ(sim::c7871::efuseTrims(drive()), (std::vector<uint16_t>{2, 2}));
  // The bank form.
  unsigned char bank[512] = {};
  EXPECT_EQ(w->uvs7871ReadEfuse(bank, 3), 0);
  EXPECT_EQ(bank[1], 0x80);

  // In the firmware the firmware's e-fuse read serves.
  build({w35(fwtest::Mode::Firmware)});
  sim::c7871::setEfuseBit(drive(), 3, 783 - 768, true);
  open();
  ASSERT_EQ(c->Get_Running_Mode_7871(), 4);
  CuvsISP7871 inFirmware(c.get(), 2);
  clear();
  EXPECT_EQ(inFirmware.uvs7871ReadEfuse(783, true), 1);
  const auto sent = cdbs();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_GE(sent[0].size(), 5u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 5), (Bytes{0x06, 0x00, 0xFD, 0x16, 3}));
}

// ---- Set-up and the operations no flow calls ----

TEST_F(FirmwareWriter, InitAndTheBurnerStart) {
  CuvsISP7871 none(nullptr, 2);
  EXPECT_EQ(none.init(nullptr, 2), 1);
  // In the boot code init only probes.
  build(fwtest::Mode::BootCode);
  open();
  CuvsISP7871 probe(c.get(), 2);
  EXPECT_EQ(probe.init(c.get(), 2), 0);
  EXPECT_EQ(probe.flashRecord(), nullptr);
  // Firmware mode without a flash record: counts of 0.
  build(fwtest::Mode::Firmware);
  open();
  CuvsISP7871 empty(c.get(), 2);
  EXPECT_EQ(empty.init(c.get(), 2), 1);

  // The burner: the parameter buffer twice around the burner reset.
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive&) {}));
  EXPECT_EQ(w->GetLogicalCEByPhy(0, 1, 1, 1), 1 + (1 + 1 * 2) * 2);
  sim::DriveSpec d = testsupport::firmwareFlashDrive();
  build({d});
  open();
  c->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
  CuvsISP7871 writer(c.get(), 2);
  ASSERT_EQ(writer.loadBurner(reinterpret_cast<char*>(burner.data()), static_cast<unsigned>(burner.size())), 0);
  EXPECT_TRUE(logged("load burner pass"));
  const std::string seq = sequence();
  const size_t first = seq.find("BB "), reset = seq.find("41 "), second = seq.rfind("BB ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, reset);
  EXPECT_LT(reset, second);
  const auto hynixParams = tunnelledWhole(0xBB);
  ASSERT_EQ(hynixParams.size(), 2u);
  for (const Bytes& p : hynixParams) {
    EXPECT_EQ(p[512 + 77], 2);
    EXPECT_EQ(p[512 + 222], 0);
  }
  // A Micron row of sub-type 6 (record byte 84, parameter 45) sets bit 3 of byte 59 as well (one
  // die: the buffer's own six-address bit stays clear).
  std::string row = testsupport::flashPartRow(FlashPart::MicronN28a, 64, 1);
  size_t at = 0;
  for (int comma = 0; comma < 1 + 7 + 45; ++comma) at = row.find(',', at) + 1;
  row.replace(at, 4, "0x06");
  const std::string micron = testsupport::flashInfoHeader() + row;
  sim::DriveSpec md = testsupport::firmwareFlashDrive();
  md.sections["flash"] = testsupport::firmwareFlash(FlashPart::MicronN28a, 64, 2, 1);
  build({md});
  open();
  c->LoadBuf(reinterpret_cast<const unsigned char*>(micron.data()), static_cast<long>(micron.size()));
  CuvsISP7871 subType(c.get(), 2);
  ASSERT_EQ(subType.loadBurner(reinterpret_cast<char*>(burner.data()), static_cast<unsigned>(burner.size())), 0);
  ASSERT_EQ(c->GetParam()->FlashSubType, 6);
  const auto micronParams = tunnelledWhole(0xBB);
  ASSERT_EQ(micronParams.size(), 2u);
  for (const Bytes& p : micronParams) EXPECT_EQ(p[512 + 59] & 0x08, 0x08);

  // A firmware burner takes no parameters; a burner that does not start: -1.
  build({d});
  open();
  c->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
  CuvsISP7871 fw(c.get(), 2);
  fw.setFWBurner(true);
  Bytes fwBurner = testsupport::burnerImage(testsupport::kFirmwareBurnerMode, 8192);
  ASSERT_EQ(fw.loadBurner(reinterpret_cast<char*>(fwBurner.data()), static_cast<unsigned>(fwBurner.size())), 0);
  EXPECT_TRUE(tunnelled(0xBB).empty());
  Bytes bad = testsupport::corruptBurnerImage(testsupport::kBurnerMode, 8192);
  build({d});
  open();
  CuvsISP7871 failing(c.get(), 2);
  EXPECT_EQ(failing.loadBurner(reinterpret_cast<char*>(bad.data()), static_cast<unsigned>(bad.size())), -1);
  EXPECT_FALSE(logged("load burner pass"));
}

TEST_F(FirmwareWriter, TheSnapshotBlockAndThePageDump) {
  ASSERT_NO_FATAL_FAILURE(ready({}, [](sim::Drive&) {}));
  Bytes id = testsupport::idPageFile();
  w->initialContentFromFile(id.data(), testsupport::padPageFile().data(), nullptr, 0);
  EXPECT_EQ(w->uvsSetSnapWR(7), 0) << "outside programming nothing is sent";
  EXPECT_TRUE(sim::c7871::latestBlock(drive(), 0x57).empty());
  w->idPageValues().snapshot = 0x33;
  for (const int eccClass : {7, 2}) {
    EXPECT_EQ(w->uvsSetSnapWR(eccClass), 0);
    const Bytes b = sim::c7871::latestBlock(drive(), 0x57);
    ASSERT_GE(b.size(), 512u);
    const size_t at = eccClass == 7 ? 208 : 104;
    EXPECT_EQ(b[0], 0xD1);
    EXPECT_EQ(b[40], 0x80);
    EXPECT_EQ(b[48], 0x57);
    EXPECT_EQ((Bytes{b[50], b[51]}), (Bytes{id[at], id[at + 1]}));
    EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 62), Bytes(id.begin() + long(at) + 2, id.begin() + long(at) + 8));
  }
  Bytes data = {1, 2, 3, 4};
  w->writeFile(data.data(), 4, 1, 2, 3, true);
  w->writeFile(data.data(), 3, 0, 5, 6, false);
  QFile written("sortingAPI_write/CE_1_BLOCK_2_PAGE_3.bin"), read("sortingAPI_read/CE_0_BLOCK_5_PAGE_6.bin");
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray("\x01\x02\x03\x04", 4));
  ASSERT_TRUE(read.open(QIODevice::ReadOnly));
  EXPECT_EQ(read.size(), 3);
  // A file that cannot be made: its line, nothing else.
  ASSERT_TRUE(QDir().mkpath("sortingAPI_write/CE_9_BLOCK_9_PAGE_9.bin"));
  w->writeFile(data.data(), 4, 9, 9, 9, true);
  EXPECT_FALSE(debug.lines().filter("Cannot open file for writing:").isEmpty());
}
