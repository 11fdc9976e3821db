// The leaves of every maker on a strict simulated flash of two CEs with two dies each: a script
// the sequencer stopped, an erase or program whose status reads FAIL (a cache program's on the
// next page's status), and an address outside the flash are failures; a block high enough for
// the row's third byte and a block of the second die round-trip; the wait-0 erase poll ends at
// the first failed status read; read offsets set by SetReadOffset reach LUN 0 only.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "NewSQLCmd.h"
#include "SequencerTestSupport.h"
#include "SqlChecks.h"
#include "UFWCheck.h"
#include "VendorCmdTestSupport.h"
#include "platform/win32.h"
#include "sim/NandFaults.h"
#include "sim/NandSequencer.h"

using namespace vendortest;

namespace {

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlocksPerDie = 512;

// A leaf whose status reads fail once `failStatus` is set, counting them.
template <class Leaf>
class Probe : public sequencertest::ModeRecording<Leaf> {
 public:
  Probe(UFWSCSICmd* command, const FH_Paramater* fh) : sequencertest::ModeRecording<Leaf>(command, fh, fh) {}
  uint32_t ReadStatus(uint8_t ce, uint8_t* status, uint8_t command, uint8_t record) override {
    ++statusReads;
    if (failStatus) return failStatus;
    return Leaf::ReadStatus(ce, status, command, record);
  }
  uint32_t Reset(uint8_t ce, uint8_t command) override {
    if (int(ce) == failResetCe) return failReset;
    return Leaf::Reset(ce, command);
  }
  uint32_t failStatus = 0;
  uint32_t statusReads = 0;
  int failResetCe = -1;  // the CE whose resets answer `failReset`
  uint32_t failReset = 0;
};

class SQLCmdUnderFaults : public sequencertest::SequencerFixture {
 public:
  explicit SQLCmdUnderFaults(uint32_t blocksPerDie = kBlocksPerDie)
      : SequencerFixture({{"id", {0x98, 0xDE, 0x94, 0x93}},
                          {"ces", 2},
                          {"dies", 2},
                          {"pagesPerBlock", 256},
                          {"addressing", "linear"},
                          {"pageBytes", kPage},
                          {"blocksPerDie", blocksPerDie},
                          {"planes", 2},
                          {"strictProgramOrder", true}}),
        perDie(blocksPerDie) {}
  void SetUp() override {
    SequencerFixture::SetUp();
    fh().FlhNumber = 2;
    fh().DieNumber = 2;
    fh().Block_Per_Die = perDie;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 4;
    fh().PageSizeK = 2;
    fh().PageSize = kPage;
    fh().PageFrameCnt = 4;
  }

  // The two-bit planar leaf of each maker; YMTC's two-bit flash takes one plane at a time.
  struct Leaf {
    const char* name;
    uint8_t maker;
    std::function<std::unique_ptr<SQLCmd>(SQLCmdUnderFaults&)> make;
    uint8_t planes;
  };
  template <class L>
  static std::unique_ptr<SQLCmd> probe(SQLCmdUnderFaults& t) {
    return std::make_unique<Probe<L>>(t.cmd.get(), t.cmd->GetFH());
  }
  static std::vector<Leaf> leaves() {
    return {{"TSBD2", 0x98, probe<TSBD2_SQLCmd>, 2},
            {"HYXD2", 0xAD, probe<HYXD2_SQLCmd>, 2},
            {"IMD2", 0x2C, probe<IMD2_SQLCmd>, 2},
            {"YMTCD2", 0x9B, probe<YMTCD2_SQLCmd>, 1}};
  }
  const uint32_t perDie;
  // Erase, write and read back `count` pages of `block` on CE 1: on the flash they lie on the die
  // above the block field of the die's power of two.
  void roundTrip(const Leaf& leaf, uint32_t block, uint32_t count, uint8_t seed) {
    uint32_t field = 1;
    while (field < perDie) field <<= 1;
    auto s = leaf.make(*this);
    const Bytes data = pages(count, seed);
    ASSERT_EQ(s->PlaneErase(1, block, leaf.planes), 0u);
    ASSERT_EQ(s->DumpWrite(1, block, 0, count, const_cast<uint8_t*>(data.data()), kPage, leaf.planes, 0), 0u);
    for (uint32_t p = 0; p < count; ++p) {
      Bytes onFlash = sim::nand::pageData(drive(), 1, block / field, block % field, p);
      onFlash.resize(kPage);
      EXPECT_EQ(onFlash, Bytes(data.begin() + p * kPage, data.begin() + (p + 1) * kPage)) << p;
    }
    Bytes back(data.size(), 0);
    ASSERT_EQ(s->DumpRead(1, block, 0, count, back.data(), kPage, 1, 0), 0u);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(sim::nand::faults(drive(), 1).empty());
  }
  static Bytes pages(uint32_t n, uint8_t seed) {
    Bytes b(size_t(n) * kPage);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 29 + i / kPage + seed);
    return b;
  }
};

// Block 300 puts 1 into the row's third byte (eight page bits); block 512 + 300 is die 1's.
TEST_F(SQLCmdUnderFaults, HighBlocksAndTheSecondDieRoundTrip) {
  for (const Leaf& leaf : leaves()) {
    for (uint32_t block : {300u, kBlocksPerDie + 300}) {
      SCOPED_TRACE(testing::Message() << leaf.name << " block " << block);
      fh().id[0] = leaf.maker;
      roundTrip(leaf, block, 3, leaf.maker);
    }
  }
  UFWTakeCheckReports();
}

// Real dies are seldom a power of two in blocks (1000, 2000). On dies of 100 blocks a chip finds
// the LUN above 7 block bits: die 1's blocks are 128 to 227, as the row carries them, and a block
// in the gap or past the dies is refused before anything is sent.
class SQLCmdOnDiesOfHundredBlocks : public SQLCmdUnderFaults {
 public:
  SQLCmdOnDiesOfHundredBlocks() : SQLCmdUnderFaults(100) {}
};

TEST_F(SQLCmdOnDiesOfHundredBlocks, BlocksRoundTripOnTheDieTheyName) {
  for (const Leaf& leaf : leaves()) {
    for (uint32_t block : {0u, 98u, 128u, 138u, 178u, 226u}) {
      SCOPED_TRACE(testing::Message() << leaf.name << " block " << block);
      fh().id[0] = leaf.maker;
      roundTrip(leaf, block, 2, uint8_t(leaf.maker + block));
    }
    SCOPED_TRACE(leaf.name);
    auto s = leaf.make(*this);
    for (uint32_t block : {100u, 110u, 127u, 228u, 256u, 300u}) {
      sim::nand::clearScriptJournal(drive());
      EXPECT_EQ(s->PlaneErase(1, block, 1), 1u) << block;
      EXPECT_TRUE(scripts().empty()) << block;
    }
    // A plane group that would run from one die into the next.
    if (leaf.planes == 2) {
      EXPECT_EQ(s->PlaneErase(1, 227, 2), 1u);
    }
  }
  UFWTakeCheckReports();
}

// Read levels go to the LUN the block's row names: block 99 is die 0's last, block 210 is die 1's
// block 82.
TEST_F(SQLCmdOnDiesOfHundredBlocks, ReadOffsetsGoToTheLunOfTheRow) {
  fh().ED3() = 1;
  fh().b3D() = 1;
  fh().LevelCount() = 8;
  sequencertest::ModeRecording<TSB3D_SQLCmd> leaf(cmd.get(), cmd->GetFH(), cmd->GetFH());
  for (const auto& [block, lun] : {std::pair<uint32_t, uint32_t>{99, 0}, {210, 1}}) {
    SCOPED_TRACE(block);
    const std::array<uint8_t, 4> levels = {uint8_t(block), 2, 3, 4};
    ASSERT_EQ(leaf.SetReadOffset(0, 0, 4, levels.data(), block), 0u);
    EXPECT_EQ(sim::nand::feature(drive(), 0, int(lun), 0x89), levels);
  }
  EXPECT_TRUE(sim::nand::faults(drive(), 0).empty());
  UFWTakeCheckReports();
}

TEST_F(SQLCmdUnderFaults, AFailedEraseOrProgramIsAFailure) {
  sim::nand::markFailingBlock(drive(), 1, 0, 20);
  for (const Leaf& leaf : leaves()) {
    SCOPED_TRACE(leaf.name);
    fh().id[0] = leaf.maker;
    auto s = leaf.make(*this);
    Bytes data = pages(2, 3);
    EXPECT_EQ(s->PlaneErase(1, 20, 1), 1u);
    EXPECT_EQ(s->PlaneEraseD1(1, 20, 1), 1u);
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(s->DumpWrite(1, 20, 0, 2, data.data(), kPage, 1, 0), 1u);
    // The run ends at the first page the flash refused: one program and its status read.
    EXPECT_EQ(scripts().size(), 2u);
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 20, 0), Bytes(kPage, 0xFF));
    // Its neighbour takes both.
    EXPECT_EQ(s->PlaneErase(1, 22, 1), 0u);
    EXPECT_EQ(s->DumpWrite(1, 22, 0, 2, data.data(), kPage, 1, 0), 0u);
  }
  UFWTakeCheckReports();
}

// A cache program (15h) hands its page to the array and takes the next one: the flash tells that
// the page failed on the next page's status (FAILC), or, for the run's final page, once the array
// is ready.
TEST_F(SQLCmdUnderFaults, ACacheProgramThatFailsIsAFailure) {
  struct Case {
    const char* what;
    uint32_t count;
    int failing;  // the page whose program fails; -1 none
    uint32_t result;
  };
  const Case cases[] = {{"a clean run", 4, -1, 0},
                        {"a page in the middle", 4, 1, 1},
                        {"the last page", 4, 3, 1},
                        {"a run of one page, left in the cache", 1, 0, 1}};
  for (const Leaf& leaf : leaves()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << leaf.name << ": " << c.what);
      fh().id[0] = leaf.maker;
      auto s = leaf.make(*this);
      ASSERT_EQ(s->PlaneErase(1, 40, 1), 0u);
      if (c.failing >= 0) sim::nand::setProgramFails(drive(), 1, 0, 40, uint32_t(c.failing));
      Bytes data = pages(c.count, 7);
      EXPECT_EQ(s->DumpWrite(1, 40, 0, c.count, data.data(), kPage, 1, 1), c.result);
      if (c.failing >= 0) sim::nand::setProgramFails(drive(), 1, 0, 40, uint32_t(c.failing), false);
      if (c.result == 0) {
        Bytes back(data.size(), 0);
        ASSERT_EQ(s->DumpRead(1, 40, 0, c.count, back.data(), kPage, 1, 0), 0u);
        EXPECT_EQ(back, data);
      }
    }
  }
  UFWTakeCheckReports();
}

TEST_F(SQLCmdUnderFaults, AScriptTheSequencerStoppedIsAFailure) {
  for (const Leaf& leaf : leaves()) {
    SCOPED_TRACE(leaf.name);
    fh().id[0] = leaf.maker;
    auto s = leaf.make(*this);
    sim::nand::setNeverReady(drive(), 0, false);
    const Bytes data = pages(2, 9);
    ASSERT_EQ(s->PlaneErase(0, 30, 1), 0u);
    ASSERT_EQ(s->DumpWrite(0, 30, 0, 2, const_cast<uint8_t*>(data.data()), kPage, 1, 0), 0u);
    // Page 0 is in the controller's buffer when CE 0 stops answering: the read of page 1 must
    // not pass it on.
    Bytes back(kPage, 0);
    ASSERT_EQ(s->DumpRead(0, 30, 0, 1, back.data(), kPage, 1, 0), 0u);
    sim::nand::setNeverReady(drive(), 0, true);
    EXPECT_EQ(s->DumpRead(0, 30, 1, 1, back.data(), kPage, 1, 0), sqlcheck::kScriptStopped);
    EXPECT_EQ(s->PlaneErase(0, 32, 1), sqlcheck::kScriptStopped);
    Bytes more = data;
    EXPECT_EQ(s->DumpWrite(0, 32, 0, 1, more.data(), kPage, 1, 0), sqlcheck::kScriptStopped);
    sim::nand::setNeverReady(drive(), 0, false);
  }
  UFWTakeCheckReports();
}

// An erase of every CE sends its scripts first and waits after: a CE that never gets ready, or
// one the record names but the drive lacks, fails the erase however it is waited for.
TEST_F(SQLCmdUnderFaults, AnEraseOfEveryCeFailsOnACeThatNeverAnswers) {
  struct Case {
    const char* what;
    uint8_t ces;  // in the record; the drive has 2
    int neverReady;
    uint8_t ce;
    uint8_t waitMode;
  };
  const Case cases[] = {{"all-CE erase with one CE never ready", 2, 1, 2, 1},
                        {"all-CE erase with one CE absent", 3, -1, 3, 1},
                        {"all-CE erase with one CE absent, polled", 3, -1, 3, 0},
                        {"erase of the absent CE, polled", 3, -1, 2, 0},
                        {"erase of the absent CE", 3, -1, 2, 1}};
  for (const Leaf& leaf : leaves()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << leaf.name << ": " << c.what);
      fh().id[0] = leaf.maker;
      fh().FlhNumber = c.ces;
      auto s = leaf.make(*this);
      s->SetEraseWaitMode(c.waitMode);
      if (c.neverReady >= 0) sim::nand::setNeverReady(drive(), uint32_t(c.neverReady), true);
      EXPECT_EQ(s->PlaneErase(c.ce, 50, 1), sqlcheck::kScriptStopped);
      EXPECT_EQ(s->PlaneEraseD1(c.ce, 50, 1), sqlcheck::kScriptStopped);
      if (c.neverReady >= 0) sim::nand::setNeverReady(drive(), uint32_t(c.neverReady), false);
      fh().FlhNumber = 2;
      EXPECT_EQ(s->PlaneErase(2, 50, 1), 0u);
    }
  }
  UFWTakeCheckReports();
}

// In Hynix 16 nm mode an SLC erase resets each CE after waiting for it: a reset that a CE did not
// take fails the erase of every CE, however it is waited for.
TEST_F(SQLCmdUnderFaults, AnEraseOfEveryCeFailsOnAResetACeDidNotTake) {
  fh().id[0] = 0xAD;
  Probe<HYXD2_SQLCmd> hynix(cmd.get(), cmd->GetFH());
  hynix.SetHynixTLC16Mode(1);
  for (uint8_t waitMode : {0, 1}) {
    SCOPED_TRACE(int(waitMode));
    hynix.SetEraseWaitMode(waitMode);
    hynix.failResetCe = 1;
    hynix.failReset = 29;
    EXPECT_EQ(hynix.PlaneEraseD1(2, 50, 1), 29u);
    hynix.failResetCe = -1;
    EXPECT_EQ(hynix.PlaneEraseD1(2, 50, 1), 0u);
  }
  UFWTakeCheckReports();
}

TEST_F(SQLCmdUnderFaults, AddressesOutsideTheFlashAreRefused) {
  fh().id[0] = 0x98;
  auto s = probe<TSBD2_SQLCmd>(*this);
  Bytes data = pages(1, 1);
  Bytes back(kPage, 0);
  const uint32_t end = 2 * kBlocksPerDie;
  struct Case {
    const char* what;
    std::function<uint32_t()> run;
  };
  const std::vector<Case> cases = {
      {"erase of the block past the last die", [&] { return s->PlaneErase(0, end, 1); }},
      {"erase of a plane group that runs past it", [&] { return s->PlaneErase(0, end - 1, 2); }},
      {"erase on CE 3 of 2", [&] { return s->PlaneErase(3, 0, 1); }},
      {"program past the last die", [&] { return s->DumpWrite(0, end, 0, 1, data.data(), kPage, 1, 0); }},
      {"program on CE 2 of 2", [&] { return s->DumpWrite(2, 0, 0, 1, data.data(), kPage, 1, 0); }},
      {"read past the last die", [&] { return s->DumpRead(0, end + 7, 0, 1, back.data(), kPage, 1, 0); }},
      {"read on CE 2 of 2", [&] { return s->DumpRead(2, 0, 0, 1, back.data(), kPage, 1, 0); }},
      {"the builder's program", [&] { return s->PageProgram(0, end, 0, 0, 0, data.data(), kPage, 1, 0, 0, 0, 1, 0); }},
      {"the builder's erase", [&] { return s->BlockErase(5, 0, 0, 1, 0, 1, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(c.run(), 1u);
    EXPECT_TRUE(scripts().empty());
  }
  // The last block of the last die, and CE 2 of 2 for an erase of every CE, are inside.
  EXPECT_EQ(s->PlaneErase(0, end - 1, 1), 0u);
  EXPECT_EQ(s->PlaneErase(2, 4, 1), 0u);
  EXPECT_TRUE(sim::nand::faults(drive(), 0).empty());
  UFWTakeCheckReports();
}

// A drive that stops answering holds the caller for one status read, not for 4001 of them.
TEST_F(SQLCmdUnderFaults, TheWaitZeroErasePollEndsAtAFailedStatusRead) {
  fh().id[0] = 0x98;
  Probe<TSBD2_SQLCmd> tsb(cmd.get(), cmd->GetFH());
  Probe<HYXD2_SQLCmd> hynix(cmd.get(), cmd->GetFH());
  Probe<IMD2_SQLCmd> micron(cmd.get(), cmd->GetFH());
  struct Case {
    const char* name;
    uint8_t maker;
    SQLCmd* leaf;
    uint32_t* reads;
    uint32_t* fail;
  };
  for (const Case& c : {Case{"TSBD2", 0x98, &tsb, &tsb.statusReads, &tsb.failStatus},
                        Case{"HYXD2", 0xAD, &hynix, &hynix.statusReads, &hynix.failStatus},
                        Case{"IMD2", 0x2C, &micron, &micron.statusReads, &micron.failStatus}}) {
    SCOPED_TRACE(c.name);
    fh().id[0] = c.maker;
    c.leaf->SetEraseWaitMode(0);
    *c.fail = 31;
    EXPECT_EQ(c.leaf->PlaneErase(1, 6, 1), 31u);
    // The poll's one read; the Toshiba erase records the CE's status after it.
    EXPECT_LE(*c.reads, 2u);
  }
  UFWTakeCheckReports();
}

// Read offsets go to LUN 0 (SET FEATURES by LUN with LUN 0), whatever block they are set for: on
// a CE of two dies, the pages of die 1 read on at their own levels.
TEST_F(SQLCmdUnderFaults, ReadOffsetsReachLunZeroOnly) {
  fh().id[0] = 0x2C;
  fh().ED3() = 1;
  fh().b3D() = 1;
  fh().LevelCount() = 8;
  sequencertest::ModeRecording<IM3D_SQLCmd> leaf(cmd.get(), cmd->GetFH(), cmd->GetFH());
  const std::array<uint8_t, 4> levels = {1, 2, 3, 4};
  for (uint32_t die : {0u, 1u}) {
    sim::nand::setErrorCounts(drive(), 0, die, 5, 3, {5, 6, 7, 8});
    sim::nand::setErrorCountsCleared(drive(), 0, die, 5, 3, {{int(die), 0x89, levels}});
  }
  ASSERT_EQ(leaf.SetReadOffset(0, 1, 4, levels.data(), kBlocksPerDie + 5), 0u);
  EXPECT_EQ(sim::nand::feature(drive(), 0, 0, 0x89), levels);
  EXPECT_EQ(sim::nand::feature(drive(), 0, 1, 0x89), (std::array<uint8_t, 4>{}));
  Bytes ecc(4, 0xEE);
  ASSERT_EQ(leaf.GroupReadEccD1(0, 5, 3, 1, ecc.data(), 4, 1, 0), 0u);
  EXPECT_EQ(ecc, (Bytes{0, 0, 0, 0}));
  ASSERT_EQ(leaf.GroupReadEccD1(0, kBlocksPerDie + 5, 3, 1, ecc.data(), 4, 1, 0), 0u);
  EXPECT_EQ(ecc, (Bytes{5, 6, 7, 8}));
  UFWTakeCheckReports();
}

}  // namespace
