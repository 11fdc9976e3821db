// The YMTC erase, program and read scripts and the operations it shares with the Micron class.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NewSQLCmd.h"
#include "SequencerTestSupport.h"
#include "UFWCheck.h"
#include "VendorCmdTestSupport.h"
#include "sim/NandSequencer.h"

using namespace vendortest;
using sequencertest::withTail;

namespace {

using YmtcLeaf = sequencertest::ModeRecording<YMTC3D_SQLCmd>;

// Checks the exact script bytes YMTC3D_SQLCmd sends for erase, program, read and register writes
// against a simulated two-CE drive. Each call goes through a leaf that also records a mode per
// script, and the scripts are then read back from the drive's journal. The flash record, the
// journal and the list of failed checks are shared state, so a case has to set up the record and
// clear the journal before its call. The other tests cover operations that send nothing and the
// status wait after a cache program.
class YMTCSQLCmdTest : public sequencertest::SequencerFixture {
 protected:
  YMTCSQLCmdTest()
      : SequencerFixture({{"id", {0x9B, 0xC3, 0x48, 0x25}},
                          {"ces", 2},
                          {"pagesPerBlock", 256},
                          {"addressing", "linear"},
                          {"pageBytes", 2048},
                          {"blocksPerDie", 128},
                          {"planes", 2}}) {}
  std::unique_ptr<YmtcLeaf> y;

  void SetUp() override {
    SequencerFixture::SetUp();
    fh().id[0] = 0x9B;
    fh().FlhNumber = 2;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 4;
    // The base SetUp has to come first because it provides the command object and flash record
    // used here. A new leaf also starts with an empty modes list.
    y = std::make_unique<YmtcLeaf>(cmd.get(), cmd->GetFH(), cmd->GetFH());
  }
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for (const auto& e : sim::nand::scriptJournal(drive())) out.push_back(e.script);
    return out;
  }
};

// The text must match the reported condition character for character. The MLC rows with two planes
// satisfy neither half and expect this report, yet their call still returns 0 and the script still
// goes out.
const char* const kPlaneCheck = "(_fh->beD3)||(planemode==1)";

// Changes nothing: SetUp already leaves four levels, so these rows rely on it to undo what an
// earlier TLC row set.
void mlc(FH_Paramater&) {}
void tlc(FH_Paramater& f) {
  f.ED3() = 1;
  f.LevelCount() = 8;
}
// 3D TLC with 768 extra pages: rows of block b are b << 2.
void tlc3D(FH_Paramater& f) {
  tlc(f);
  f.b3D() = 1;
  f.PagePerBlockD3 = 768;
}

struct Row {
  const char* what;
  // Runs after the leaf is built, so the expected bytes hold only if the leaf reads the flash
  // record at call time.
  std::function<void(FH_Paramater&)> flash;
  std::function<uint32_t(YmtcLeaf&, uint8_t*)> call;
  // In these scripts the second byte equals the number of bytes from the fourth through 0xCE. The
  // first erase has 0x10, for 16 such bytes, so adding or removing a step changes that byte too.
  std::vector<Bytes> scripts;
  // One entry per script: 1 for the programs, even the one without a data cycle, 2 for the native
  // read, and 0 for the erases, the register write and the array read.
  std::vector<uint32_t> modes;
  std::vector<std::string> checks;
};

TEST_F(YMTCSQLCmdTest, GoldenScripts) {
  // Block 100 becomes 100 << 2 = 400 = 0x190, sent low byte first as 0x90, 0x01. Without the 3D
  // setting the block number goes in unshifted, as 0x20 does below.
  const std::initializer_list<uint8_t> block100 = {0, 0, 0, 0x90, 0x01, 0};
  const std::initializer_list<uint8_t> page5 = {0, 0, 5, 0x90, 0x01, 0};
  const std::vector<Row> rows = {
      {"3D native erase, six addresses",
       tlc3D,
       [](YmtcLeaf& s, uint8_t*) { return s.BlockErase(0, 100, 0, 1, 0, 1, s.SixAddress()); },
       {withTail({0xCA, 0x10, 0x01, 0xC2, 0xDF, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x90, 0xAB, 0x01, 0xAB, 0x00, 0xC2, 0xD0,
                  0xCB, 0xCE},
                 block100)},
       {0},
       {}},
      {"the erase prefix is not looked at",
       mlc,
       [](YmtcLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 1, 1, 1, 1, 0); },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xDA, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE},
                 {0, 0, 0, 0x20, 0, 0})},
       {0},
       {}},
      {"two-plane erase of MLC flash",
       mlc,
       [](YmtcLeaf& s, uint8_t*) { return s.BlockErase(0, 0x20, 0, 2, 0, 1, 0); },
       {withTail({0xCA, 0x14, 0x01, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x20, 0xAB, 0x00, 0xC2,
                  0x60, 0xAB, 0x00, 0xAB, 0x21, 0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
                 {0, 0, 0, 0x20, 0, 0})},
       {0},
       {kPlaneCheck}},
      {"SLC program on 3D flash",
       tlc3D,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageProgram(0, 100, 5, 0, 1, d, 2048, 1, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0B, 0x81, 0xC2, 0xDA, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, page5)},
       {1},
       {}},
      {"two-plane program of MLC flash, second plane",
       mlc,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x81, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 1, 5, 0, 0})},
       {1},
       {kPlaneCheck}},
      {"two-plane program of 2-D TLC flash, second plane",
       tlc,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0x20, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 1, 5, 0, 0})},
       {1},
       {}},
      {"2-D TLC, a page before its word line's last",
       tlc,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0x10, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x1A, 0xCB, 0xCE}, {0, 0, 1, 5, 0, 0})},
       {1},
       {}},
      {"3D TLC, second plane",
       tlc3D,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageProgram(0, 101, 5, 0, 0, d, 2048, 2, 0x20, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0B, 0x81, 0xC2, 0xDF, 0xC0, 0x81, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                 {0, 0, 5, 0x94, 0x01, 0})},
       {1},
       {}},
      {"group program, no data cycle, data phase flag clear",
       mlc,
       [](YmtcLeaf& s, uint8_t* d) {
         // Both settings are state of the leaf and must precede the call. The script then lacks
         // the 0xDC that the other programs have after 0xCC.
         s.SetNoDataCycle(1);
         s.SetDataPhaseFlag(0);
         return s.PageProgram(0, 4, 1, 1, 0, d, 2048, 1, 0, 0, 0, 1, 0);
       },
       {withTail({0xCA, 0x08, 0xD5, 0xC0, 0x80, 0xA0, 0xCC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 1, 4, 0, 0})},
       {1},
       {}},
      {"3D native read",
       tlc3D,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageRead(0, 100, 5, 0, 0, d, 2048, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x18, 0x01, 0xC2, 0xDF, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xC0, 0x00,
                  0xAA, 0xC1, 0x05, 0xCC, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x02, 0xCE},
                 page5)},
       {2},
       {}},
      {"two-plane array read of MLC flash",
       mlc,
       [](YmtcLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 5, 0, 0, d, 2048, 2, 1, 0, 0, 0, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x08, 0x01, 0xC0, 0x00, 0xA0, 0xC1, 0x32, 0xCC, 0xCB, 0xCE}, {0, 0, 5, 4, 0, 0})},
       {0},
       {kPlaneCheck}},
      {"register write as the Micron class writes it",
       mlc,
       [](YmtcLeaf& s, uint8_t*) { return s.SetFlashRegister(0, 0x2FF0, 0x18, 0); },
       {withTail({0xCA, 0x0C, 0x01, 0xC2, 0xEB, 0xAB, 0x2F, 0xAB, 0xF0, 0xAB, 0x00, 0xDE, 0x18, 0xCB, 0xCE})},
       {0},
       {}},
  };
  // Serves as program data and as read destination. Its 8192 bytes exceed the 2 * 2048 that a
  // two-plane row covers, and its contents are not compared afterwards.
  Bytes buffer(0x2000, 0x11);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Starts each row from a fresh record and leaf, so flash settings, leaf flags and recorded
    // modes do not carry over from the row before.
    SetUp();
    r.flash(fh());
    // Drops anything logged before this point, leaving only the scripts of the row's own call to
    // compare.
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(r.call(*y, buffer.data()), 0u);
    EXPECT_EQ(sent(), r.scripts);
    EXPECT_EQ(y->modes, r.modes);
    EXPECT_EQ(UFWTakeCheckReports(), r.checks);
  }
}

TEST_F(YMTCSQLCmdTest, SharedAndUnsupportedOperations) {
  EXPECT_EQ(y->SixAddress(), 1);
  // The distribution read's page kinds are those of one Micron part, which YMTC flash is not.
  Bytes buf(2048);
  EXPECT_EQ(y->DistRead(0, 3, 5, 0x10, buf.data(), 2048, 0, 0, 0), 0u);
  // The last argument is the only difference from the call above, and neither value makes the read
  // go out.
  EXPECT_EQ(y->DistRead(0, 3, 5, 0x10, buf.data(), 2048, 0, 0, 1), 0u);
  char kind = 0;
  EXPECT_EQ(y->PageTypeIndex(11, &kind), MicronFamilySQLCmd::kNoWordLine);
  uint8_t t[8];
  EXPECT_EQ(y->GetFlashRegister(0, 1, t, 0), 0u);
  EXPECT_EQ(y->GetOTP(0, 1, 2, nullptr), 0u);
  EXPECT_EQ(y->ReadRetryRegisters(0, t), 0u);
  EXPECT_EQ(y->ShiftRead(0, 0, 0, 0, buf.data(), 0, 1024), 0u);
  EXPECT_EQ(y->ReadVendorStatus(0, t), 0u);
  // A return of 0 is also what a successful call gives, so these reports and the empty journal are
  // what tell an unsupported operation apart.
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>(7, "0"));
  EXPECT_TRUE(sent().empty());
  // Refused before anything goes out: no planes, TLC pages without pages per word line.
  EXPECT_EQ(y->PageProgram(0, 4, 1, 0, 0, buf.data(), 2048, 0, 0, 0, 0, 1, 0), 1u);
  fh().ED3() = 1;
  // The plane count is valid in the next call, so this level count, together with the TLC flag, is
  // what makes it return 1.
  fh().LevelCount() = 1;
  EXPECT_EQ(y->PageProgram(0, 4, 1, 0, 0, buf.data(), 2048, 1, 0, 0, 0, 1, 0), 1u);
  EXPECT_TRUE(sent().empty());
  UFWTakeCheckReports();
}

TEST_F(YMTCSQLCmdTest, ACacheProgramWaitsForTheCacheStatus) {
  Bytes page(2048, 0x5A);
  // 0xC0 has bit 5 clear and bit 6 set, while 0xA0 is the reverse. A wait satisfied by bit 6 would
  // stop at the first value and leave the second queued.
  sim::nand::queueStatus(drive(), 0, {0xC0, 0xA0});
  ASSERT_EQ(y->PageProgram(0, 4, 1, 0, 0, page.data(), 2048, 1, 0, 1, 0, 0, 0), 0u);
  const auto s = sent();
  // One program script plus one status script for each of the two queued values.
  ASSERT_EQ(s.size(), 3u);
  // Index 9 is where a plain single-plane program carries 0x10; the cache program has 0x15 there.
  EXPECT_EQ(s[0][9], 0x15);
  EXPECT_EQ(s[1], sequencertest::statusScript());
  EXPECT_TRUE(sim::nand::statusQueue(drive(), 0).empty());
}

}  // namespace
