// The command set's small flash computations: the block window, the clock-index check, the page
// budget, page-address bits, bitmaps, the info checksum, the temperature, the burner choice, and
// the read-retry table choice over the built-in table set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "UFWCheck.h"
#include "UFW_ST/LoadBurner.h"
#include "UFW_ST/RetryTables.h"
#include "VendorCmdTestSupport.h"

using namespace vendortest;

namespace {

// Lifts the inherited `_retryTableLimit` into public view so that a test can write the limit
// straight into the command set, and takes over the constructors of `VendorCmd` unchanged.
class FlashCmd : public VendorCmd {
 public:
  using USBSCSICmd_ST::_retryTableLimit;
  using VendorCmd::VendorCmd;
};

class FlashUtilities : public VendorCmdFixture {
 protected:
  // Each test gets a new command object with its flash parameters cleared, so a test sets just the
  // fields its case depends on. The base set-up runs before `desc` is used. The cast to `void*`
  // marks the raw clearing of a class object as intended. Taking the check reports at the end
  // discards leftovers, so a later take sees only what the test itself caused.
  void SetUp() override {
    VendorCmdFixture::SetUp();
    cmd = std::make_unique<FlashCmd>(&desc, "logs");
    cmd->SetLogSink(&sink);
    std::memset(static_cast<void*>(&cmd->fh()), 0, sizeof(FH_Paramater));
    UFWTakeCheckReports();
  }
  // Check reports are reached through a free function, not through `cmd`, so they outlive the
  // fixture. Dropping them here keeps them out of the next test.
  void TearDown() override { UFWTakeCheckReports(); }
  FH_Paramater& fh() { return cmd->fh(); }
  std::unique_ptr<FlashCmd> cmd;
  RecordingSink sink;
};

// Runs the same nine blocks through three settings of the window: the default, four real values,
// and one value left unset.
TEST_F(FlashUtilities, BlockWindow) {
  const int32_t blocks[] = {5, 10, 11, 150, 20, 256, 259, 1001, 500};
  // The default window allows every block.
  for (int32_t b : blocks) EXPECT_EQ(cmd->IsBlockOutsideWindow(b), 0) << b;
  cmd->SetBlockWindow(100, 200, 50, 1000);
  // Paired by index with `blocks`, so both arrays must keep the same length. Blocks 5 and 10 pass
  // although they lie below every value given, while 11 and 20 are refused. Blocks 256, 259 and
  // 500 pass although they are above 200, and 1001 is refused for being above 1000.
  const int outside[] = {0, 0, 1, 0, 1, 0, 0, 1, 0};
  for (size_t i = 0; i < sizeof blocks / sizeof blocks[0]; ++i)
    EXPECT_EQ(cmd->IsBlockOutsideWindow(blocks[i]), outside[i]) << blocks[i];
  // One value left at -1 still allows everything.
  cmd->SetBlockWindow(100, 200, 50, -1);
  // Block 20 is the telling one: the complete window just refused it, so a 0 here shows that the
  // window is off as a whole and not merely open at its upper end.
  EXPECT_EQ(cmd->IsBlockOutsideWindow(20), 0);
}

TEST_F(FlashUtilities, ClockIndexFitsTheController) {
  struct Row {
    uint16_t controller;
    uint32_t blockMode;
    bool fits14, fits15, fits16;
  };
  // Index 15 fits in every row, so 14 and 16 are what tell the two ranges apart. Controllers
  // 0x0000 and 0x8623 take 16 but not 14 in block mode 0, and switch to 14 but not 16 in mode 2.
  // For the other controllers the block mode makes no difference.
  const Row rows[] = {
      {0x0000, 0, false, true, true}, {0x0000, 2, true, true, false}, {0x7846, 0, true, true, false},
      {0x7846, 2, true, true, false}, {0x7853, 0, true, true, false}, {0x7853, 2, true, true, false},
      {0x7871, 0, true, true, false}, {0x7871, 2, true, true, false}, {0x7889, 0, true, true, false},
      {0x7889, 2, true, true, false}, {0x8623, 0, false, true, true}, {0x8623, 2, true, true, false},
  };
  for (const Row& r : rows) {
    // The controller number goes in the low 16 bits under a fixed upper half, so 0x7846 becomes
    // 0x01017846.
    cmd->SetDeviceTypeShared(0x01010000u | r.controller);
    cmd->_cmdBlockMode = r.blockMode;
    SCOPED_TRACE(testing::Message() << std::hex << r.controller << " mode " << r.blockMode);
    EXPECT_EQ(cmd->IsValidClockIndex(14), r.fits14);
    EXPECT_EQ(cmd->IsValidClockIndex(15), r.fits15);
    EXPECT_EQ(cmd->IsValidClockIndex(16), r.fits16);
  }
}

// The limit works as a percentage of the block's pages, and an answer of all ones means no limit.
// Selector 0xD3 counts several pages per word line, 3 for 8 levels and 4 for 16: 768 x 3 x 50 /
// 100 = 1152 and 768 x 4 x 50 / 100 = 1536. Selectors 0xD1 and 0xD2 count one: 768 x 50 / 100 =
// 384. A limit of 0 or another selector gives no limit.
TEST_F(FlashUtilities, RetryTableLimitIsAPageBudget) {
  struct Row {
    uint32_t limit, pages;
    uint8_t levels, selector;
    uint32_t budget;
  };
  // The last four rows pin the large values. With 768 pages the result exceeds 32 bits and is held
  // at 0xFFFFFFFF. With one page, 4294967295 / 100 gives 42949672 for 0xD1. For 0xD3, 4294967295 x
  // 3 / 100 gives 128849018, which is cut to 128849016, the next lower multiple of 3.
  const Row rows[] = {
      {0, 768, 8, 0xD1, 0xFFFFFFFFu},
      {0, 768, 8, 0xD3, 0xFFFFFFFFu},
      {50, 768, 8, 0xD1, 384},
      {50, 768, 8, 0xD2, 384},
      {50, 768, 8, 0xD3, 1152},
      {50, 768, 16, 0xD3, 1536},
      // Whole word lines: 30 x 45 / 100 = 13 -> 12; 40 x 45 / 100 = 18 -> 16.
      {45, 10, 8, 0xD3, 12},
      {45, 10, 16, 0xD3, 16},
      {50, 768, 8, 0x55, 0xFFFFFFFFu},
      {50, 768, 8, 0x00, 0xFFFFFFFFu},
      // A limit of all ones: computed wide, no wrap.
      {0xFFFFFFFFu, 768, 8, 0xD1, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 768, 8, 0xD3, 0xFFFFFFFFu},
      {0xFFFFFFFFu, 1, 8, 0xD1, 42949672u},
      {0xFFFFFFFFu, 1, 8, 0xD3, 128849016u},
  };
  for (const Row& r : rows) {
    cmd->_retryTableLimit = r.limit;
    fh().PagePerBlock = r.pages;
    fh().LevelCount() = r.levels;
    EXPECT_EQ(cmd->GetRetryTableLimit(r.selector), r.budget)
        << r.limit << " " << r.pages << " " << int(r.levels) << " " << std::hex << int(r.selector);
  }
}

// The result is the number of bits needed to number the pages, rounded up: 256 pages take 8 bits,
// 257 take 9, and both 1 and 0 take none.
TEST_F(FlashUtilities, PageBits) {
  struct Row {
    const char* what;
    uint8_t maker, tlc, levels, design, option;
    uint32_t pages, bits;
  };
  // Where pages are multiplied, the product sets the width: 256 x 3 = 768 needs 10 bits and 512 x
  // 4 = 2048 needs 11. Toshiba's 384 is taken as it stands and needs 9, where three times as many
  // would need 11. The 1024-page option overrides the page count in both directions, giving 10
  // bits for 64 pages and for 4096.
  const Row rows[] = {
      {"MLC 256", 0x98, 0, 4, 0, 0, 256, 8},
      {"MLC 64", 0x98, 0, 4, 0, 0, 64, 6},
      {"MLC 1", 0x98, 0, 4, 0, 0, 1, 0},
      {"MLC 0", 0x98, 0, 4, 0, 0, 0, 0},
      {"MLC 257", 0xEC, 0, 4, 0, 0, 257, 9},
      {"TLC 64", 0x98, 1, 8, 0, 0, 64, 8},
      {"Toshiba TLC 384 word lines", 0x98, 1, 8, 0, 0, 384, 9},
      {"Micron TLC x 3", 0x2C, 1, 8, 0, 0, 256, 10},
      {"Intel TLC x 3", 0x89, 1, 8, 0, 0, 256, 10},
      {"YMTC TLC x 3", 0x9B, 1, 8, 0, 0, 256, 10},
      {"Micron QLC x 4", 0x2C, 1, 16, 0, 0, 512, 11},
      {"Micron Design 16h not multiplied", 0x2C, 1, 8, 0x16, 0, 256, 8},
      {"Toshiba Design 16h", 0x98, 1, 8, 0x16, 0, 512, 9},
      {"1024-page option", 0x98, 0, 4, 0, 1, 64, 10},
      {"1024-page option on Micron TLC", 0x2C, 1, 8, 0, 1, 4096, 10},
  };
  for (const Row& r : rows) {
    // Each pass writes every field the rows vary, so nothing carries over from the row before and
    // the parameters need no clearing in between.
    fh().id[0] = r.maker;
    fh().ED3() = r.tlc;
    fh().LevelCount() = r.levels;
    fh().Design() = r.design;
    fh().bBlock1024Pages = r.option;
    fh().PagePerBlock = r.pages;
    EXPECT_EQ(cmd->GetPageBits(), r.bits) << r.what;
  }
}

// One bitmap with the bit clear is enough, in whichever of the three positions it stands. A null
// second or third bitmap is passed over and does not count as clear.
TEST_F(FlashUtilities, BitClearInAnyBitmap) {
  const uint8_t set[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // Bits are numbered from the lowest bit of the first byte: 11 is byte 1, bit 3, and 0xF7 is 0xFF
  // without bit 3.
  const uint8_t clear11[4] = {0xFF, 0xF7, 0xFF, 0xFF};  // bit 11 clear
  EXPECT_TRUE(USBSCSICmd_ST::IsBitClearInAny(clear11, 11, nullptr, nullptr));
  EXPECT_FALSE(USBSCSICmd_ST::IsBitClearInAny(clear11, 12, nullptr, nullptr));
  EXPECT_FALSE(USBSCSICmd_ST::IsBitClearInAny(set, 11, nullptr, nullptr));
  EXPECT_TRUE(USBSCSICmd_ST::IsBitClearInAny(set, 11, clear11, nullptr));
  EXPECT_FALSE(USBSCSICmd_ST::IsBitClearInAny(set, 11, set, nullptr));
  EXPECT_TRUE(USBSCSICmd_ST::IsBitClearInAny(set, 11, set, clear11));
  EXPECT_FALSE(USBSCSICmd_ST::IsBitClearInAny(set, 11, set, set));
  // Bit 31 is the last one in four bytes, the upper edge of these arrays.
  EXPECT_FALSE(USBSCSICmd_ST::IsBitClearInAny(set, 31, set, set));
  EXPECT_TRUE(USBSCSICmd_ST::IsBitClearInAny(clear11, 11, set, set));
}

TEST_F(FlashUtilities, InfoChecksumSkipsItsOwnPlace) {
  const uint8_t two[2] = {0x02, 0x04};
  // The running sum is rotated right by one bit before each byte is added: 0 + 2 = 2, then 2
  // rotates to 1 and 1 + 4 = 5. An empty input leaves the starting value 0.
  EXPECT_EQ(USBSCSICmd_ST::CalcInfoChecksum(two, 2), 5u);
  EXPECT_EQ(USBSCSICmd_ST::CalcInfoChecksum(two, 0), 0u);
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t sum = USBSCSICmd_ST::CalcInfoChecksum(block.data(), 512);
  // The changes pile up in `block` itself, so by the last pass all three skipped bytes differ from
  // the ones `sum` was taken over.
  for (size_t at : {106u, 107u, 112u}) {
    block[at] ^= 0x5A;
    EXPECT_EQ(USBSCSICmd_ST::CalcInfoChecksum(block.data(), 512), sum) << at;
  }
  // These are the first and last bytes and the direct neighbours of the skipped ones, which pins
  // the gaps to exactly 106, 107 and 112. Each flip is made on a fresh copy, so that one change
  // alone has to alter the sum.
  for (size_t at : {0u, 105u, 108u, 111u, 113u, 511u}) {
    std::vector<uint8_t> changed = block;
    changed[at] ^= 1;
    EXPECT_NE(USBSCSICmd_ST::CalcInfoChecksum(changed.data(), 512), sum) << at;
  }
  // A rotation, not a shift: a high bit comes round.
  const uint8_t rot[3] = {0x01, 0x00, 0x00};
  // The 1 added first is rotated twice by the two zero bytes: 0x00000001 becomes 0x80000000, then
  // 0x40000000. A plain shift would have lost it and given 0.
  EXPECT_EQ(USBSCSICmd_ST::CalcInfoChecksum(rot, 3), 0x40000000u);
}

TEST_F(FlashUtilities, Temperature) {
  struct Row {
    uint8_t bics2, bics3, b16;
    int degrees;
  };
  // The raw value 80 is added to a base: 80 - 42 = 38 and 80 - 37 = 43. BiCS2 shares the base of
  // BiCS3, BiCS3 goes before B16 when both flags are set, and with no flag the answer is 9999.
  const Row rows[] = {{0, 1, 0, 38}, {1, 0, 0, 38}, {0, 0, 1, 43}, {0, 0, 0, 9999}, {0, 1, 1, 38}};
  for (const Row& r : rows) {
    // The flags sit in a separate object while the command's own parameters are all zero. Reading
    // the wrong one would give 9999 in every row.
    FH_Paramater other{};
    other.bTSB3D_G1 = r.bics2;
    other.isBics3 = r.bics3;
    other.isB16 = r.b16;
    sink.lines.clear();
    EXPECT_EQ(cmd->convertTemperature(80, &other), r.degrees);
    // One line is logged in every case, the 9999 one included. The assertion stops the test before
    // `lines[0]` could be read from an empty list.
    ASSERT_EQ(sink.lines.size(), 1u);
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "USBSCSICmd_ST::convertTemperature:BICS3_BASE=-42, B16_BASE=-37, isBics3=%d, isB16%d, buf[0]=80",
                  r.bics3, r.b16);
    EXPECT_EQ(sink.lines[0], expected);
  }
}

TEST_F(FlashUtilities, BurnerByMaker) {
  struct Row {
    uint8_t maker;
    const char* file;
  };
  const Row rows[] = {{0xAD, "B7871_Hynix.bin"},
                      {0x2C, "B7871_Micron.bin"},
                      {0x98, "B7871_TSB.bin"},
                      {0x89, "B7871_Micron.bin"}};  // Intel last: the file is there by then
  std::vector<std::string> loaded;
  int answer = 0;
  // Stands in for the real transfer. It records the file name and returns `answer`, which is
  // captured by reference, so assigning to `answer` below changes what the next call returns.
  const BurnerLoader loader = [&](const char* name) {
    loaded.emplace_back(name);
    return answer;
  };
  for (const Row& r : rows) {
    fh().id[0] = r.maker;
    loaded.clear();
    if (r.maker != 0x89) {
      // Missing: not handed on.
      EXPECT_EQ(LoadBurner(cmd.get(), loader), 1) << r.file;
      EXPECT_TRUE(loaded.empty());
      flashtest::writeFile(r.file, "burner");
    }
    // With the file present, `LoadBurner` passes on the loader's own result. Trying 7 and then 0
    // shows that neither value is replaced on the way, and the two calls account for the two names
    // in `loaded`.
    answer = 7;
    EXPECT_EQ(LoadBurner(cmd.get(), loader), 7) << r.file;
    answer = 0;
    EXPECT_EQ(LoadBurner(cmd.get(), loader), 0) << r.file;
    EXPECT_EQ(loaded, (std::vector<std::string>{r.file, r.file}));
  }
  // YMTC has no burner, even with every file present.
  fh().id[0] = 0x9B;
  // The last row left two names in the list; without clearing it the check for an empty list would
  // fail.
  loaded.clear();
  EXPECT_EQ(LoadBurner(cmd.get(), loader), 1);
  EXPECT_TRUE(loaded.empty());
}

// ---- Read-retry tables ----

using Bytes = std::vector<uint8_t>;

// Returns a copy of the table with its two header bytes. An unknown name is recorded as a failure
// and yields an empty vector; a fatal assertion can't be used here because the function returns a
// value.
Bytes tableBytes(const char* name) {
  const RetryTable* t = FindRetryTable(name);
  EXPECT_NE(t, nullptr) << name;
  return t ? Bytes(t->bytes, t->bytes + t->size()) : Bytes();
}

// Builds the expected log line for one step in two-digit lower-case hex, so the bytes 0x00 and
// 0x0A become "00,0a".
std::string stepLine(const uint8_t* step, unsigned length) {
  std::string s;
  char hex[4];
  for (unsigned j = 0; j < length; ++j) {
    std::snprintf(hex, sizeof hex, "%02x", step[j]);
    s += (j ? "," : "") + std::string(hex);
  }
  return s;
}

struct RetryRow {
  const char* what;
  // Runs on parameters that were just cleared, so it sets only what differs from zero.
  std::function<void(FH_Paramater&)> flash;
  // Lines expected ahead of the banner, in order and compared exactly, line ends included.
  std::vector<std::string> messages;
  const char* firstTable;   // null: the first output stays all zero
  const char* secondTable;  // null: the second output is not written (MLC) or all zero (Hynix TLC)
  uint32_t answer;
  // Check reports the call is expected to leave behind; empty when there should be none.
  std::vector<std::string> checks;
};

// Sets what the TLC rows share. A row for QLC calls this too and then raises the level count to
// 16.
void tlc(FH_Paramater& f, uint8_t maker, uint8_t design = 0) {
  f.id[0] = maker;
  f.ED3() = 1;
  f.LevelCount() = 8;
  f.Design() = design;
}

// Each row describes a flash and names the tables expected for it. The loop then checks four
// things: the answer, the check reports, the log, and every byte of both 4096-byte outputs.
TEST_F(FlashUtilities, RetryTablesByFlash) {
  const std::vector<RetryRow> rows = {
      {"Toshiba TLC 24h",
       [](FH_Paramater& f) { tlc(f, 0x98, 0x24); },
       {"+ Set Retry Table (24 eD3 D1).", "+ Set Retry Table (24 eD3)."},
       "24 eD3 D1",
       "24 eD3",
       0,
       {}},
      {"Toshiba TLC 25h",
       [](FH_Paramater& f) { tlc(f, 0x98, 0x25); },
       {"+ Set Retry Table (32 eD3 D1).", "+ Set Retry Table (32 eD3)."},
       "32 eD3 D1",
       "32 eD3",
       0,
       {}},
      {"Toshiba TLC 16h",
       [](FH_Paramater& f) { tlc(f, 0x98, 0x16); },
       {"+ Set Retry Table (A19 eD3 D1).", "+ Set Retry Table (A19 eD3)."},
       "A19 eD3 D1",
       "A19 eD3",
       0,
       {}},
      {"Toshiba TLC 15h",
       [](FH_Paramater& f) { tlc(f, 0x98, 0x15); },
       {"+ Set Retry Table (1z eD3 D1).", "+ Set Retry Table (1z TSB eD3 D3 )."},
       "1z eD3 D1",
       "1z TSB eD3 D3",
       0,
       {}},
      {"Toshiba TLC 14h",
       [](FH_Paramater& f) { tlc(f, 0x98, 0x14); },
       {"+ Set Retry Table (TSB Bics2 D1).", "+ Set Retry Table (TSB Bics2 eD3 D3)."},
       "TSB Bics2 D1",
       "TSB Bics2 eD3 D3",
       0,
       {}},
      {"Toshiba BiCS4 QLC",
       [](FH_Paramater& f) {
         tlc(f, 0x98);
         f.bBiCS4 = 1;
         f.LevelCount() = 16;
       },
       {"+ Set Retry Table (TSB Bics4 QLC D1).", " + Set Retry Table (TSB Bics4 QLC D3)."},
       "TSB Bics4 QLC D1",
       "TSB Bics4 QLC D3",
       0,
       {}},
      {"Toshiba BiCS4 TLC 512Gb",
       [](FH_Paramater& f) {
         tlc(f, 0x98);
         f.bBiCS4 = 1;
         f.id[1] = 0x3E;
       },
       {"+ Set Retry Table (Bics4 D1).", "+ Set Retry Table (TSB Bics4 eD3 D3 512Gb)."},
       "Bics4 D1",
       "TSB Bics4 eD3 D3 512Gb",
       0,
       {}},
      {"YMTC 3D",
       [](FH_Paramater& f) {
         tlc(f, 0x9B);
         f.bYMTC = 1;
         f.b3D() = 1;
       },
       {"+ Set Retry Table (YMTC 3D D1).", "+ Set Retry Table (YMTC 3D D3)."},
       "YMTC 3D D1",
       "YMTC 3D D3",
       0,
       {}},
      {"TLC with the DBS MLC flag set by hand",
       [](FH_Paramater& f) {
         tlc(f, 0x9B);
         f.bYMTC_MLC = 1;
       },
       {"+ Set Retry Table (YMTC DBS MLC D1).", "+ Set Retry Table (YMTC DBS MLC D2)."},
       "YMTC DBS MLC D1",
       "YMTC DBS MLC D2",
       0,
       {}},
      {"Toshiba TLC without a family",
       [](FH_Paramater& f) { tlc(f, 0x98); },
       {"+ Set Retry Table (19 eD3 D1).", "+ Set Retry Table (19 TSB eD3 D3)."},
       "19 eD3 D1",
       "19 TSB eD3 D3",
       0,
       {}},
      {"Toshiba BiCS3 of an unlisted die: no second table, the first stays",
       [](FH_Paramater& f) {
         tlc(f, 0x98);
         f.isBics3 = 1;
         f.id[1] = 0x50;
       },
       {"+ Set Retry Table (19 eD3 D1)."},
       "19 eD3 D1",
       "19 eD3 D1",
       0,
       {}},
      {"Micron TLC",
       [](FH_Paramater& f) { tlc(f, 0x2C); },
       {"Set Retry Table (IM D1).", "Set Retry Table (IM D2).\r\n"},
       "IM D1",
       "IM D1",
       0,
       {}},
      {"SanDisk BiCS3 128Gb",
       [](FH_Paramater& f) {
         tlc(f, 0x45);
         f.isBics3 = 1;
         f.id[1] = 0x3C;
         f.id[2] = 0x01;
       },
       {"+ Set Retry Table (SD Bics3 eD3 D1 128Gb).", "+ Set Retry Table (SD Bics3 eD3 D3 128Gb)."},
       "SD Bics3 eD3 D1 128Gb",
       "SD Bics3 eD3 D3 128Gb",
       0,
       {}},
      {"SanDisk BiCS4 256Gb",
       [](FH_Paramater& f) {
         tlc(f, 0x45);
         f.bBiCS4 = 1;
         f.id[1] = 0x3C;
       },
       {"+ Set Retry Table (SD Bics4 eD3 D1 256Gb).", "+ Set Retry Table (SD Bics4 eD3 D3 256Gb)."},
       "SD Bics4 eD3 D1 256Gb",
       "SD Bics4 eD3 D3 256Gb",
       0,
       {}},
      {"SanDisk BiCS4 512Gb",
       [](FH_Paramater& f) {
         tlc(f, 0x45);
         f.bBiCS4 = 1;
         f.id[1] = 0x3E;
       },
       {"+ Set Retry Table (SD Bics4 eD3 D1 512Gb).", "+ Set Retry Table (SD Bics4 eD3 D3 512Gb)."},
       "SD Bics4 eD3 D1 512Gb",
       "SD Bics4 eD3 D3 512Gb",
       0,
       {}},
      {"SanDisk BiCS4 of another class",
       [](FH_Paramater& f) {
         tlc(f, 0x45);
         f.bBiCS4 = 1;
         // Neither 0x3C nor 0x3E, the two values the SanDisk BiCS4 rows above use. The first
         // output then stays zero and a check is reported, yet the second table is still delivered
         // and the answer is still 0.
         f.id[1] = 0x48;
       },
       {"+ Set Retry Table (TSB Bics4 D3)."},
       nullptr,
       "TSB Bics4 D3",
       0,
       {"bSetRetryTable"}},
      {"SanDisk BiCS4 classed by its geometry (64 GB)",
       [](FH_Paramater& f) {
         tlc(f, 0x45);
         f.bBiCS4 = 1;
         f.id[1] = 0x99;
         // 2048 blocks x 2048 pages x 16384 bytes: 64 GiB, a 512 Gb die.
         f.Block_Per_Die = 2048;
         f.PagePerBlockD3 = 2048;
         // The size is read low byte first: 0x00 and 0x40 make 0x4000, which is 16384.
         f.P[33] = 0x00;
         f.P[34] = 0x40;  // 16384 data bytes
       },
       {"+ Set Retry Table (SD Bics4 eD3 D1 512Gb).", "+ Set Retry Table (SD Bics4 eD3 D3 512Gb)."},
       "SD Bics4 eD3 D1 512Gb",
       "SD Bics4 eD3 D3 512Gb",
       0,
       {}},
      {"Hynix TLC", [](FH_Paramater& f) { tlc(f, 0xAD); }, {}, nullptr, nullptr, 0, {}},
      {"Micron MLC L95B",
       [](FH_Paramater& f) {
         // All five ID bytes are given here. The next row has only the first two of them and gets
         // the general "IM D2" table instead.
         f.id[0] = 0x2C;
         f.id[1] = 0x84;
         f.id[2] = 0x64;
         f.id[3] = 0x54;
         f.id[4] = 0xA9;
       },
       {"Set Retry Table (IM L95B).\r\n"},
       "IM L95B",
       nullptr,
       0,
       {}},
      {"Micron MLC",
       [](FH_Paramater& f) { f.id[0] = 0x2C, f.id[1] = 0x84; },
       {"Set Retry Table (IM D2).\r\n"},
       "IM D2",
       nullptr,
       0,
       {}},
      {"Samsung MLC",
       [](FH_Paramater& f) { f.id[0] = 0xEC; },
       {"+ Set Retry Table (SAMSUNG D2)."},
       "SAMSUNG D2",
       nullptr,
       0,
       {}},
      {"SanDisk MLC 15h",
       [](FH_Paramater& f) {
         f.id[0] = 0x45;
         f.Design() = 0x15;
       },
       {"+ Set Retry Table (Sandisk 1z D2)."},
       "Sandisk 1z D2",
       nullptr,
       0,
       {}},
      {"SanDisk MLC 19",
       [](FH_Paramater& f) {
         f.id[0] = 0x45;
         f.Design() = 0x13;
       },
       {"+ Set Retry Table (Sandisk 19 D2)."},
       "Sandisk 19 D2",
       nullptr,
       0,
       {}},
      {"Toshiba MLC 16h",
       [](FH_Paramater& f) {
         f.id[0] = 0x98;
         // The message is the same as for SanDisk, but the table is a separate entry of the set.
         // Only the comparison of the bytes can tell the two apart.
         f.Design() = 0x16;
       },
       {"+ Set Retry Table (Sandisk 19 D2)."},
       "Sandisk 19 D2 [Toshiba]",
       nullptr,
       0,
       {}},
      {"Toshiba MLC 15h",
       [](FH_Paramater& f) {
         f.id[0] = 0x98;
         f.Design() = 0x15;
       },
       {"+ Set Retry Table (1z D2)."},
       "1z D2",
       nullptr,
       0,
       {}},
      {"Other MLC", [](FH_Paramater& f) { f.id[0] = 0x98; }, {"+ Set Retry Table (D2)."}, "D2", nullptr, 0, {}},
  };
  for (const RetryRow& r : rows) {
    SCOPED_TRACE(r.what);
    // `SetUp` cleared the parameters just once, so without this the flags of earlier rows would
    // still be set and steer the choice.
    std::memset(static_cast<void*>(&fh()), 0, sizeof(FH_Paramater));
    r.flash(fh());
    sink.lines.clear();
    // The filler 0xEE shows which bytes the call wrote. The first output must come back zero
    // beyond its table, so a buffer left alone there would be noticed.
    Bytes first(4096, 0xEE), second(4096, 0xEE);
    EXPECT_EQ(cmd->GetRetryTable(first.data(), second.data()), r.answer);
    EXPECT_EQ(UFWTakeCheckReports(), r.checks);

    // The messages, the banner, then one line per step of the last table.
    std::vector<std::string> expected = r.messages;
    expected.push_back("Retry Table***************");
    // The log shows the table chosen last: the second if there is one, otherwise the first. "D2"
    // merely supplies valid bytes when there is neither; the condition below then adds no step
    // lines.
    const Bytes logged = tableBytes(r.secondTable ? r.secondTable : r.firstTable ? r.firstTable : "D2");
    // Byte 0 of a table is the number of steps, byte 1 the bytes per step, and the steps follow
    // from byte 2. For "19 eD3 D1", which starts 05 01, that makes five lines: 00, 20, 40, e0 and
    // c0.
    if (r.secondTable || r.firstTable)
      for (unsigned s = 0; s < logged[0]; ++s) expected.push_back(stepLine(&logged[2 + s * logged[1]], logged[1]));
    EXPECT_EQ(sink.lines, expected);

    Bytes wantFirst(4096, 0);
    if (r.firstTable) {
      const Bytes t = tableBytes(r.firstTable);
      std::copy(t.begin(), t.end(), wantFirst.begin());
    }
    EXPECT_EQ(first, wantFirst);
    const bool tlcFlash = fh().ED3() != 0;
    if (!tlcFlash) {
      // For flash that isn't TLC the second buffer must not be touched at all, so the filler is
      // still there from end to end.
      EXPECT_EQ(second, Bytes(4096, 0xEE));
    } else {
      // The second table over the first: the first's bytes past it stay.
      Bytes wantSecond = wantFirst;
      // With no second table the second output equals the first: a copy of the first table for the
      // unlisted BiCS3 die, all zeros for Hynix.
      if (r.secondTable) {
        const Bytes t = tableBytes(r.secondTable);
        std::copy(t.begin(), t.end(), wantSecond.begin());
      }
      EXPECT_EQ(second, wantSecond);
    }
  }
}

TEST_F(FlashUtilities, RetryTableBytesTheFlashMakersGive) {
  struct Row {
    const char* name;
    Bytes head;
  };
  // These heads are prefixes. Four of them are whole tables; "24 eD3" has 0x15 = 21 steps of 7
  // bytes, and only its header and first two steps are given, 2 + 2 x 7 = 16 bytes.
  const Row rows[] = {
      {"19 eD3 D1", {0x05, 0x01, 0x00, 0x20, 0x40, 0xE0, 0xC0}},
      {"IM D1",
       {0x10, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"D2", {0x06, 0x01, 0x00, 0x04, 0x7C, 0x78, 0x74, 0x08}},
      {"IM L95B", {0x0A, 0x01, 0x00, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0C, 0x00, 0x00, 0x00}},
      {"24 eD3", {0x15, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFB, 0xFC, 0x00, 0xFF, 0xFE, 0xFC, 0xFF}},
  };
  for (const Row& r : rows) {
    const Bytes t = tableBytes(r.name);
    // Has to be fatal, because the next line reads `head.size()` bytes from the table.
    ASSERT_GE(t.size(), r.head.size()) << r.name;
    EXPECT_EQ(Bytes(t.begin(), t.begin() + r.head.size()), r.head) << r.name;
  }
  // Header plus steps: 2 + 5 x 1 = 7, and for the next one 2 + 10 x 1 = 12.
  EXPECT_EQ(tableBytes("19 eD3 D1").size(), 7u);
  EXPECT_EQ(tableBytes("IM L95B").size(), 12u);
  EXPECT_EQ(FindRetryTable("no such table"), nullptr);
  EXPECT_EQ(FindRetryTable(nullptr), nullptr);
}

TEST_F(FlashUtilities, EveryTableHasItsShapeAndAZeroFirstStep) {
  size_t count = 0;
  const RetryTable* set = RetryTableSet(&count);
  // Adding or removing a table means changing this number as well.
  ASSERT_EQ(count, 51u);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    const RetryTable& t = set[i];
    SCOPED_TRACE(t.name);
    EXPECT_GT(t.steps, 0);
    EXPECT_GT(t.bytesPerStep, 0);
    // The two extra bytes are the header, which must repeat the entry's own `steps` and
    // `bytesPerStep`, because a reader of the raw bytes has nothing else to go by.
    EXPECT_EQ(t.size(), size_t{t.steps} * t.bytesPerStep + 2);
    EXPECT_EQ(t.bytes[0], t.steps);
    EXPECT_EQ(t.bytes[1], t.bytesPerStep);
    for (unsigned j = 0; j < t.bytesPerStep; ++j) EXPECT_EQ(t.bytes[2 + j], 0) << j;
    // Compares addresses, not contents: the lookup must return this very entry, which fails for
    // one of two entries that share a name.
    EXPECT_EQ(FindRetryTable(t.name), &t);
    names.emplace_back(t.name);
  }
  // `adjacent_find` compares neighbours only, so equal names have to be brought together by
  // sorting first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST_F(FlashUtilities, StepLinesJoinBytesWithCommas) {
  // SanDisk 19 nm MLC: two levels a step.
  fh().id[0] = 0x45;
  fh().Design() = 0x13;
  uint8_t first[4096], second[4096];
  // Fatal because the two buffers are not initialised; their contents mean something only after
  // the call has succeeded.
  ASSERT_EQ(cmd->GetRetryTable(first, second), 0u);
  ASSERT_GE(sink.lines.size(), 4u);
  EXPECT_EQ(sink.lines[1], "Retry Table***************");
  EXPECT_EQ(sink.lines[2], "00,00");
  char line[8];
  // The second step starts at index 4, after two header bytes and the two bytes of the first step.
  std::snprintf(line, sizeof line, "%02x,%02x", first[4], first[5]);
  EXPECT_EQ(sink.lines[3], line);
  // One message and the banner, then 21 steps.
  EXPECT_EQ(sink.lines.size(), 2u + 21u);
}

}  // namespace
