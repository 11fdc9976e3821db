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
  // The command whose CDB `matches` fails: its completion read does, once.
  void failCommand(std::function<bool(const Bytes&)> matches) {
    auto armed = std::make_shared<bool>(false);
    (*m)->log().setObserver([this, matches, armed](const sim::CommandRecord& r) {
      if (*armed || r.command.size() < 3 || r.command[2] != 0xC1 || r.dataOut.size() < 16 || !matches(r.dataOut))
        return;
      *armed = true;
      sim::Fault f;
      f.kind = sim::Fault::Kind::FailRequest;
      f.opcode = 0x06FEC3;
      f.remaining = 1;
      drive().faults().add(f);
    });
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
              const std::vector<uint16_t>& sectors = {64, 96, 32}) {
  sim::c7871::CodeBlock code = testsupport::firmwareCodeBlock("OLD1");
  code.image = image("OLD1", sectors);
  if (hynix) {
    code.hynixTable = testsupport::hynixTableFile(kTableBytes);
    code.retryRecords = kOldRetryPage;
  }
  for (const BlockPlace& p : firmware) sim::c7871::writeCodeBlock(d, p.ce, p.block, code);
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
    EXPECT_LT(loggedAt("*******Erase CE1 BLK11*******"), loggedAt("Read from Flash success! ce 0 ,blk 20 ,page 0"));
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
