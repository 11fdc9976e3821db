// The Toshiba erase, program and read scripts, through a test leaf over the maker class, on a
// maker drive whose simulated flash is a Toshiba TLC part with word-line addressing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NewSQLCmd.h"
#include "UFWCheck.h"
#include "SequencerTestSupport.h"
#include "VendorCmdTestSupport.h"
#include "platform/win32.h"
#include "sim/NandSequencer.h"

using namespace vendortest;

namespace {

// The block and test-mode operations the leaves bring are not needed here.
class TsbLeaf : public sequencertest::ModeRecording<TSBSQLCmd> {
 public:
  using ModeRecording::ModeRecording;

  // A call that strays into one of these overrides gets the result of NotSupported() instead of
  // running a flash operation.
  uint32_t GetFlashRegister(uint8_t, uint32_t, uint8_t*, uint8_t) override { return NotSupported(); }
  uint32_t SetFlashRegister(uint8_t, uint32_t, uint8_t, uint8_t) override { return NotSupported(); }
  uint32_t SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t) override { return NotSupported(); }
  uint32_t GetOTP(uint8_t, uint8_t, uint8_t, uint8_t*) override { return NotSupported(); }
  uint32_t ReadRetryRegisters(uint8_t, uint8_t*) override { return NotSupported(); }
  uint32_t PlaneEraseD1(uint8_t, uint32_t, uint8_t) override { return NotSupported(); }
  uint32_t PlaneErase(uint8_t, uint32_t, uint8_t) override { return NotSupported(); }
  uint32_t DumpWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) override {
    return NotSupported();
  }
  uint32_t DumpWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) override {
    return NotSupported();
  }
  uint32_t GroupWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) override {
    return NotSupported();
  }
  uint32_t GroupWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) override {
    return NotSupported();
  }
  uint32_t DumpReadD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t DumpRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t GroupReadDataD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t GroupReadData(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t GroupReadEccD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t GroupReadEcc(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t DistRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, int32_t, uint8_t, uint8_t) override {
    return NotSupported();
  }
  uint32_t ShiftReadList(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t*, int32_t) override {
    return NotSupported();
  }
  uint32_t ShiftRead(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t, int32_t) override {
    return NotSupported();
  }
  uint32_t ReadVendorStatus(uint8_t, uint8_t*) override { return NotSupported(); }
  uint32_t SetVendorLevels(uint8_t, uint8_t, uint8_t) override { return NotSupported(); }
  uint32_t TSB_Entry(uint8_t) override { return NotSupported(); }
};

// Joins a script head with its six address bytes. The head's second byte counts what follows the
// third, the closing CEh included: C0 60 A3 C1 D0 CC CB CE is eight bytes, hence 08h in the
// waiting erase, so adding or dropping a byte means changing the count too. In the address the
// third byte is the page or word line and the fourth the block, so {0, 0, 3, 200, 0, 0} is page 3
// of block 200.
Bytes script(Bytes head, std::initializer_list<uint8_t> address = {0, 0, 0, 0, 0, 0}) {
  return sequencertest::withTail(std::move(head), address);
}
const Bytes kStatus = sequencertest::statusScript();
// The wait on its own. CBh is the byte a waiting erase has and a no-wait erase lacks, so an
// every-CE erase can start all the CEs before it waits for the first.
const Bytes kWait = script({0xCA, 0x02, 0x01, 0xCB, 0xCE});

// Has to equal pageBytes in the fixture, because whole pages from the simulated flash are compared
// with vectors of this size.
constexpr uint32_t kPage = 2048;

// Describes the flash twice, once to the simulator and once in the fh() fields the leaf works
// from. The two must agree on CE count and pages per block, or the leaf would build scripts for a
// different part than the one answering them.
class TSBSQLCmdTest : public sequencertest::SequencerFixture {
 protected:
  TSBSQLCmdTest()
      : SequencerFixture({{"id", {0x98, 0x3C, 0x98, 0xB3}},
                          {"ces", 4},
                          {"pagesPerBlock", 256},
                          {"pagesPerWordLine", 3},
                          {"pageBytes", 2048},
                          {"blocksPerDie", 256},
                          {"planes", 2},
                          {"strictProgramOrder", true}}) {}
  // Being a member of the derived fixture, the leaf is destroyed before the base's members, which
  // matters because it was built from a raw pointer to cmd.
  std::unique_ptr<TsbLeaf> tsb;

  void SetUp() override {
    // Has to run first, since the lines below use cmd and fh() from the base.
    SequencerFixture::SetUp();
    fh().id[0] = 0x98;
    fh().FlhNumber = 4;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 4;
    // Tests change fh() after this point and expect the scripts to follow, so the leaf has to work
    // from the same flash description and not from values taken here.
    tsb = std::make_unique<TsbLeaf>(cmd.get(), cmd->GetFH());
  }

 public:
  // Returns the scripts in journal order since the last clear, so a test that counts them clears
  // the journal after its own preparation.
  std::vector<Bytes> scripts() {
    std::vector<Bytes> out;
    for (const auto& e : sim::nand::scriptJournal(drive())) out.push_back(e.script);
    return out;
  }
  // Runs in step with scripts(): entry i is the CE that script i went to.
  std::vector<uint8_t> ces() {
    std::vector<uint8_t> out;
    for (const auto& e : sim::nand::scriptJournal(drive())) out.push_back(e.ce);
    return out;
  }
  // Sets both fields together, because ED3 with an unsuitable level count is refused, as the
  // refusal test shows with 1. It has to be public: the row lambdas reach it through a
  // TSBSQLCmdTest&, which protected access from the generated test subclass would not allow.
  void tlc() {
    fh().ED3() = 1;
    fh().LevelCount() = 8;
  }
};

struct Row {
  const char* what;
  // Runs after the loop has restored four CEs and MLC, so a row states only what differs from
  // that.
  std::function<void(TSBSQLCmdTest&)> flash;
  // For PageProgram and PageRead the eighth argument is the plane count. In PageRead the ninth
  // asks for the array read and the tenth for the output: on one plane 1, 1 puts 00h-30h and
  // 05h-E0h in one script, 1, 0 gives the array read alone, and 0, 1 the output alone.
  std::function<uint32_t(TsbLeaf&, uint8_t*)> call;
  // Expected scripts in sending order. A TLC read turns the page number into a word line and a
  // prefix: page 7 is 7 / 3 = 2 with remainder 1, so the address holds 2 and the prefix is 02h. On
  // MLC the page goes out unchanged, as 7.
  std::vector<Bytes> scripts;
  // A CE number equal to the CE count means every CE. With four CEs, ce 4 gives 0 to 3 three times
  // over: erases, waits, then status reads. With one CE, ce 1 gives a single erase that carries
  // its own wait, sent to CE 0.
  std::vector<uint8_t> ces;
  // One entry for each script, in step with the list above: 0 where no data moves, 1 for program
  // data, 2 for page and status reads, 3 for the ECC read.
  std::vector<uint32_t> modes;
};

TEST_F(TSBSQLCmdTest, GoldenScripts) {
  const std::initializer_list<uint8_t> block100 = {0, 0, 0, 100, 0, 0};
  // The waiting erase without its CBh, so the count drops from 08h to 07h.
  const Bytes eraseNoWait = script({0xCA, 0x07, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCE}, block100);
  // On two planes an MLC program opens with 80h and closes with 11h on plane 0, then uses 81h and
  // 10h on plane 1. For TLC the page type picks the prefixes: its high digit plus one is the page,
  // so 20h gives 03h, and a low digit of 1 or 2 puts 09h or 0Dh in front. Type 02h therefore gives
  // 0Dh, 01h, and it also closes with 1Ah instead of 10h.
  const std::vector<Row> rows = {
      {"erase of block 100 on CE 2 of four",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t*) { return s.BlockErase(2, 100, 0, 1, 0, 1, 0); },
       {script({0xCA, 0x08, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, block100), kStatus},
       {2, 2},
       {0, 2}},
      {"every CE: scripts, waits, status reads",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t*) { return s.BlockErase(4, 100, 0, 1, 0, 1, 0); },
       {eraseNoWait, eraseNoWait, eraseNoWait, eraseNoWait, kWait, kWait, kWait, kWait, kStatus, kStatus, kStatus,
        kStatus},
       {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
       {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2}},
      {"one CE: ce 1 is CE 0",
       [](TSBSQLCmdTest& t) { t.fh().FlhNumber = 1; },
       [](TsbLeaf& s, uint8_t*) { return s.BlockErase(1, 100, 0, 1, 0, 1, 0); },
       {script({0xCA, 0x08, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, block100), kStatus},
       {0, 0},
       {0, 2}},
      {"two-plane SLC erase with the prefix",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t*) { return s.BlockErase(0, 100, 1, 2, 1, 1, 0); },
       {script({0xCA, 0x18, 0x01, 0xC2, 0xC6, 0xC2, 0xA2, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 100, 0xAB,
                0x00, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 101,  0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
               block100),
        kStatus},
       {0, 0},
       {0, 2}},
      {"MLC program, plane 0 of 2",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t* d) { return s.PageProgram(0, 200, 3, 1, 0, d, kPage, 2, 0, 0, 0, 1, 0); },
       {script({0xCA, 0x09, 0xDD, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x11, 0xCB, 0xCE}, {0, 0, 3, 200, 0, 0})},
       {0},
       {1}},
      {"MLC program, plane 1 of 2",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t* d) { return s.PageProgram(0, 201, 3, 1, 0, d, kPage, 2, 0, 0, 0, 1, 0); },
       {script({0xCA, 0x09, 0xDD, 0xC0, 0x81, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 3, 201, 0, 0})},
       {0},
       {1}},
      {"TLC program, plane 1 of 2: 80h",
       [](TSBSQLCmdTest& t) { t.tlc(); },
       [](TsbLeaf& s, uint8_t* d) { return s.PageProgram(0, 201, 3, 1, 0, d, kPage, 2, 0x20, 0, 0, 1, 0); },
       {script({0xCA, 0x0B, 0xDD, 0xC2, 0x03, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
               {0, 0, 3, 201, 0, 0})},
       {0},
       {1}},
      {"TLC program, page type 21h",
       [](TSBSQLCmdTest& t) { t.tlc(); },
       [](TsbLeaf& s, uint8_t* d) { return s.PageProgram(0, 200, 3, 1, 0, d, kPage, 1, 0x21, 0, 0, 1, 0); },
       {script({0xCA, 0x0D, 0xDD, 0xC2, 0x09, 0xC2, 0x03, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
               {0, 0, 3, 200, 0, 0})},
       {0},
       {1}},
      {"TLC program, page type 02h",
       [](TSBSQLCmdTest& t) { t.tlc(); },
       [](TsbLeaf& s, uint8_t* d) { return s.PageProgram(0, 200, 3, 1, 0, d, kPage, 1, 0x02, 0, 0, 1, 0); },
       {script({0xCA, 0x0D, 0xDD, 0xC2, 0x0D, 0xC2, 0x01, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x1A, 0xCB, 0xCE},
               {0, 0, 3, 200, 0, 0})},
       {0},
       {1}},
      {"TLC read of page 7: word line 2",
       [](TSBSQLCmdTest& t) { t.tlc(); },
       [](TsbLeaf& s, uint8_t* d) { return s.PageRead(0, 200, 7, 0, 0, d, kPage, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0); },
       {script({0xCA, 0x12, 0x01, 0xC2, 0x02, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC,
                0xCB, 0xC0, 0x05, 0xAA, 0xC1, 0xE0, 0xCC, 0xDA, 0x02, 0xCE},
               {0, 0, 2, 200, 0, 0})},
       {0},
       {2}},
      {"array read alone: mode 0",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t* d) { return s.PageRead(0, 200, 7, 0, 0, d, kPage, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0); },
       {script({0xCA, 0x0A, 0x01, 0xC2, 0x36, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xCE}, {0, 0, 7, 200, 0, 0})},
       {0},
       {0}},
      {"ECC read of 36 bytes: mode 3, DA 24h",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t* d) { return s.PageRead(0, 200, 7, 1, 0, d, 36, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0); },
       {script({0xCA, 0x09, 0x5D, 0xC0, 0x05, 0xA0, 0xC1, 0xE0, 0xCC, 0xDA, 0x24, 0xCE}, {0, 0, 7, 200, 0, 0})},
       {0},
       {3}},
      {"two-plane TLC read: both scripts on word line 2",
       [](TSBSQLCmdTest& t) { t.tlc(); },
       [](TsbLeaf& s, uint8_t* d) { return s.PageRead(0, 200, 7, 0, 0, d, kPage, 2, 1, 1, 0, 0, 0, 0, 0, 1, 0); },
       {script({0xCA, 0x0A, 0x01, 0xC2, 0x02, 0xC0, 0x00, 0xA0, 0xC1, 0x32, 0xCC, 0xCB, 0xCE}, {0, 0, 2, 200, 0, 0}),
        script({0xCA, 0x09, 0x01, 0xC0, 0x05, 0xA0, 0xC1, 0xE0, 0xCC, 0xDA, 0x02, 0xCE}, {0, 0, 2, 200, 0, 0})},
       {0, 0},
       {0, 2}},
      {"cache read end on MLC",
       [](TSBSQLCmdTest&) {},
       [](TsbLeaf& s, uint8_t* d) { return s.PageRead(0, 200, 7, 0, 0, d, kPage, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0); },
       {script({0xCA, 0x04, 0x01, 0xC2, 0x3F, 0xCB, 0xCE}, {0, 0, 7, 200, 0, 0})},
       {0},
       {0}},
  };
  std::vector<uint8_t> data(kPage, 0x3C);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rows share one fixture, so without this reset the MLC rows after a TLC row would be built as
    // TLC.
    fh().FlhNumber = 4;
    fh().ED3() = 0;
    fh().LevelCount() = 4;
    r.flash(*this);
    // Both records are emptied just before the call, so they hold this row's scripts and modes
    // alone.
    sim::nand::clearScriptJournal(drive());
    tsb->modes.clear();
    EXPECT_EQ(r.call(*tsb, data.data()), 0u);
    EXPECT_TRUE(UFWTakeCheckReports().empty());
    EXPECT_EQ(scripts(), r.scripts);
    EXPECT_EQ(ces(), r.ces);
    EXPECT_EQ(tsb->modes, r.modes);
  }
}

TEST_F(TSBSQLCmdTest, CacheProgramWaitsForTheCacheReadyBit) {
  std::vector<uint8_t> data(kPage, 0x11);
  // Cache last clear: 15h, then (status AND 60h) = 20h ends the poll at once.
  sim::nand::queueStatus(drive(), 0, {0xA0});
  // The trailing arguments here are cache 1, last 0, wait 0. With wait 0 the leaf polls by status
  // scripts of its own, which is why they show up in the journal.
  ASSERT_EQ(tsb->PageProgram(0, 200, 3, 1, 0, data.data(), kPage, 1, 0, 1, 0, 0, 0), 0u);
  auto j = scripts();
  ASSERT_EQ(j.size(), 2u);
  // Nine bytes come before the closing command (CA, count, DD, C0, 80, A0, CC, DC, C2), so index 9
  // is the command itself.
  EXPECT_EQ(j[0][9], 0x15);
  EXPECT_EQ(j[1], kStatus);
  // Cache last set: 10h, waiting for 40h, which A0h does not meet.
  sim::nand::clearScriptJournal(drive());
  sim::nand::queueStatus(drive(), 0, {0xA0, 0xC0});
  tsb->modes.clear();
  ASSERT_EQ(tsb->PageProgram(0, 200, 3, 1, 0, data.data(), kPage, 1, 0, 1, 1, 0, 0), 0u);
  j = scripts();
  // One program and two status reads: A0h AND 40h is 0, so the poll goes on, and C0h AND 40h is
  // 40h, which ends it.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0][9], 0x10);
}

TEST_F(TSBSQLCmdTest, AnInstalledTableTakesOver) {
  uint8_t table[64] = {};
  // Offsets 3 and 5 stand in for the erase's 60h and D0h. The values differ from the built-in ones
  // so that the script shows which source was used.
  table[3] = 0x61;
  table[5] = 0xD2;
  tsb->SetFlashCmdTable(table);
  ASSERT_EQ(tsb->BlockErase(2, 100, 0, 1, 0, 1, 0), 0u);
  // The table's bytes, and no status read after it.
  EXPECT_EQ(scripts(), (std::vector<Bytes>{script({0xCA, 0x08, 0x01, 0xC0, 0x61, 0xA3, 0xC1, 0xD2, 0xCC, 0xCB, 0xCE},
                                                  {0, 0, 0, 100, 0, 0})}));
}

TEST_F(TSBSQLCmdTest, RoundTripsOnTheSimulatedFlash) {
  tlc();
  std::vector<uint8_t> pages[3];
  for (int k = 0; k < 3; ++k) {
    pages[k].resize(kPage);
    // Each page gets its own step and start, so bytes 0 and 1 are 0, 3 for the first, 1, 5 for the
    // second and 2, 7 for the third. Pages swapped within the word line would not compare equal.
    for (size_t i = 0; i < kPage; ++i) pages[k][i] = static_cast<uint8_t>(i * (k + 3) + k);
  }
  ASSERT_EQ(tsb->BlockErase(1, 12, 0, 1, 0, 1, 0), 0u);
  // Word line 5, its three pages: prefixes 01h to 03h.
  for (uint8_t k = 0; k < 3; ++k)
    ASSERT_EQ(tsb->PageProgram(1, 12, 5, 1, 0, pages[k].data(), kPage, 1, uint8_t(k << 4 | (k ? 2 : 1)), 0, 0, 1, 0),
              0u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 12, 15 + k), pages[k]) << k;
    std::vector<uint8_t> back(kPage, 0);
    ASSERT_EQ(tsb->PageRead(1, 12, 15 + k, 0, 0, back.data(), kPage, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0), 0u);
    EXPECT_EQ(back, pages[k]) << k;
  }
  // Two planes as a leaf reads them: plane 0 queued (32h), plane 1 read with its output, then
  // plane 0's output of its own, addressing the same word line.
  ASSERT_EQ(tsb->PageProgram(1, 13, 5, 1, 0, pages[1].data(), kPage, 1, 0x22, 0, 0, 1, 0), 0u);
  std::vector<uint8_t> back(kPage, 0), back0(kPage, 0);
  ASSERT_EQ(tsb->PageRead(1, 12, 17, 0, 0, back.data(), kPage, 2, 1, 0, 0, 0, 0, 0, 0, 1, 0), 0u);
  ASSERT_EQ(tsb->PageRead(1, 13, 17, 0, 0, back.data(), kPage, 2, 1, 1, 0, 0, 0, 0, 0, 1, 0), 0u);
  EXPECT_EQ(back, pages[1]);
  // The ninth argument is 0, so no new array read is sent, and the data has to come from the read
  // queued on plane 0 two calls earlier. The separate buffer keeps plane 1's data from passing for
  // it.
  ASSERT_EQ(tsb->PageRead(1, 12, 17, 0, 0, back0.data(), kPage, 2, 0, 1, 0, 0, 0, 0, 0, 1, 0), 0u);
  EXPECT_EQ(back0, pages[2]);

  // SLC: word line 6, marked; an erase clears the block.
  ASSERT_EQ(tsb->PageProgram(1, 12, 6, 1, 1, pages[0].data(), kPage, 1, 0, 0, 0, 1, 0), 0u);
  EXPECT_TRUE(sim::nand::pageIsSlc(drive(), 1, 0, 12, 18));
  std::fill(back.begin(), back.end(), 0);
  // An SLC read takes the word line itself, 6, where a TLC read would take a page number.
  ASSERT_EQ(tsb->PageRead(1, 12, 6, 0, 1, back.data(), kPage, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0), 0u);
  EXPECT_EQ(back, pages[0]);
  ASSERT_EQ(tsb->BlockErase(1, 12, 1, 1, 0, 1, 0), 0u);
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 12, 18), std::vector<uint8_t>(kPage, 0xFF));
}

TEST_F(TSBSQLCmdTest, RefusalsAndTheWaitZeroCases) {
  std::vector<uint8_t> data(kPage, 0);
  // Zero planes, and 64 for the erase, are refused with 1.
  EXPECT_EQ(tsb->PageProgram(0, 200, 3, 1, 0, data.data(), kPage, 0, 0, 0, 0, 1, 0), 1u);
  EXPECT_EQ(tsb->PageRead(0, 200, 3, 0, 0, data.data(), kPage, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0), 1u);
  EXPECT_EQ(tsb->BlockErase(0, 200, 0, 64, 0, 1, 0), 1u);
  fh().ED3() = 1;
  // The plane count is valid in the next two calls, so the refusal comes from ED3 being set with a
  // level count of 1.
  fh().LevelCount() = 1;
  EXPECT_EQ(tsb->PageProgram(0, 200, 3, 1, 0, data.data(), kPage, 1, 0, 0, 0, 1, 0), 1u);
  EXPECT_EQ(tsb->PageRead(0, 200, 3, 0, 0, data.data(), kPage, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0), 1u);
  // A refusal has to come before anything is sent to the drive.
  EXPECT_TRUE(scripts().empty());

  // A wait-0 read with its output and 30h: array read, poll, output.
  fh().ED3() = 0;
  fh().LevelCount() = 4;
  std::vector<uint8_t> page(kPage);
  for (size_t i = 0; i < kPage; ++i) page[i] = static_cast<uint8_t>(i + 9);
  ASSERT_EQ(tsb->PageProgram(3, 7, 4, 1, 0, page.data(), kPage, 1, 0, 0, 0, 1, 0), 0u);
  sim::nand::queueStatus(drive(), 3, {0xC0});
  // Drops the program's scripts, so the count below covers the read alone.
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(tsb->PageRead(3, 7, 4, 0, 0, data.data(), kPage, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(data, page);
  const auto j = scripts();
  // Array read, one status read, output: the queued C0h ends the poll at its first read.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[1], kStatus);
  EXPECT_EQ(j[2], script({0xCA, 0x09, 0x01, 0xC0, 0x05, 0xA0, 0xC1, 0xE0, 0xCC, 0xDA, 0x02, 0xCE}, {0, 0, 4, 7, 0, 0}));

  // A wait-0 erase on a never-ready CE: the time-out, and the CE's status still read.
  sim::nand::setNeverReady(drive(), 2, true);
  sim::nand::clearScriptJournal(drive());
  tsb->modes.clear();
  EXPECT_EQ(tsb->BlockErase(2, 100, 0, 1, 0, 0, 0), static_cast<uint32_t>(ERROR_TIMEOUT));
  // One mode for the erase, kPollReads for the polls that never see ready, and one for the closing
  // status read.
  EXPECT_EQ(tsb->modes.size(), 1u + SQLCmd::kPollReads + 1u);
  const auto last = sim::nand::scriptJournal(drive()).back();
  EXPECT_EQ(last.script, kStatus);
  EXPECT_EQ(last.ce, 2);
}

}  // namespace
