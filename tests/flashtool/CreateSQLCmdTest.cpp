// The sequencer factory: the class for each maker and cell type, the members it stores, and the
// Hynix and YMTC leaves it builds working one page on the simulated flash.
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

namespace {

class CreateSQLCmdTest : public sequencertest::SequencerFixture {
 protected:
  CreateSQLCmdTest()
      : SequencerFixture({{"id", {0xAD, 0xDE, 0x94, 0x93}},
                          {"ces", 2},
                          {"pagesPerBlock", 256},
                          {"addressing", "linear"},
                          {"pageBytes", 2048},
                          {"blocksPerDie", 64}}) {}
  void SetUp() override {
    SequencerFixture::SetUp();
    fh().FlhNumber = 2;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 8;
  }
  std::unique_ptr<SQLCmd> create(uint8_t maker, bool b3D, bool tlc) {
    fh().id[0] = maker;
    fh().b3D() = b3D;
    fh().ED3() = tlc;
    return std::unique_ptr<SQLCmd>(CreateSQLCmd(cmd.get(), cmd->GetFH(), 2, 7));
  }
  size_t sentCount() { return sim::nand::scriptJournal(drive()).size(); }
};

template <class T>
bool is(SQLCmd* s) {
  return dynamic_cast<T*>(s) != nullptr && typeid(*s) == typeid(T);
}

struct Choice {
  uint8_t maker;
  std::function<bool(SQLCmd*)> both, tlcOnly, other;
};

TEST_F(CreateSQLCmdTest, ClassByMakerAndCellType) {
  const std::vector<Choice> table = {
      {0x98, is<TSB3D_SQLCmd>, is<TSBD3_SQLCmd>, is<TSBD2_SQLCmd>},
      {0x45, is<TSB3D_SQLCmd>, is<TSBD3_SQLCmd>, is<TSBD2_SQLCmd>},
      {0x2C, is<IM3D_SQLCmd>, is<IMD3_SQLCmd>, is<IMD2_SQLCmd>},
      {0x89, is<IM3D_SQLCmd>, is<IMD3_SQLCmd>, is<IMD2_SQLCmd>},
      {0xAD, is<HYX3D_SQLCmd>, is<HYXD3_SQLCmd>, is<HYXD2_SQLCmd>},
      {0x9B, is<YMTC3D_SQLCmd>, is<YMTCD3_SQLCmd>, is<YMTCD2_SQLCmd>},
      {0xEC, is<SamsungSQLCmd>, is<SamsungSQLCmd>, is<SamsungSQLCmd>},
  };
  for (const Choice& c : table) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool b3D = flags & 1, tlc = flags & 2;
      SCOPED_TRACE(testing::Message() << std::hex << int(c.maker) << " 3D " << b3D << " TLC " << tlc);
      const auto s = create(c.maker, b3D, tlc);
      ASSERT_NE(s, nullptr);
      // 3D without TLC cells is the maker's two-bit class.
      EXPECT_TRUE((b3D && tlc ? c.both : tlc ? c.tlcOnly : c.other)(s.get()));
      EXPECT_EQ(s->Command(), cmd.get());
      EXPECT_EQ(s->Flash(), cmd->GetFH());
      EXPECT_EQ(s->EccBufferAddr(), 2);
      EXPECT_EQ(s->DataBufferAddr(), 7);
      EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
    }
  }
  // A maker no class knows: reported, and the Toshiba 3D class with every member set.
  const auto s = create(0x01, false, false);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(is<TSB3D_SQLCmd>(s.get()));
  EXPECT_EQ(s->Command(), cmd.get());
  EXPECT_EQ(s->Flash(), cmd->GetFH());
  EXPECT_EQ(s->EccBufferAddr(), 2);
  EXPECT_EQ(s->DataBufferAddr(), 7);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"cmd"});
}

TEST_F(CreateSQLCmdTest, MissingCommandOrRecord) {
  EXPECT_EQ(CreateSQLCmd(cmd.get(), nullptr, 2, 0), nullptr);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"fh"});
  EXPECT_EQ(CreateSQLCmd(nullptr, cmd->GetFH(), 2, 0), nullptr);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"scsi"});
}

TEST_F(CreateSQLCmdTest, SixAddressCyclesByLeaf) {
  EXPECT_EQ(create(0x9B, true, true)->SixAddress(), 1);
  EXPECT_EQ(create(0x9B, false, true)->SixAddress(), 0);
  EXPECT_EQ(create(0xAD, true, true)->SixAddress(), 0);
  EXPECT_EQ(create(0x2C, true, true)->SixAddress(), 0);
  fh().bN28A = 1;
  EXPECT_EQ(create(0x2C, true, true)->SixAddress(), 1);
}

// Erase, program and read one page through the builders of the leaf the factory made.
TEST_F(CreateSQLCmdTest, HynixAndYmtcLeavesWorkOnePage) {
  struct Leaf {
    uint8_t maker;
    bool b3D, tlc;
  };
  for (const Leaf& l : std::vector<Leaf>{{0xAD, false, false},
                                         {0xAD, false, true},
                                         {0xAD, true, true},
                                         {0x9B, false, false},
                                         {0x9B, false, true},
                                         {0x9B, true, true}}) {
    SCOPED_TRACE(testing::Message() << std::hex << int(l.maker) << " 3D " << l.b3D << " TLC " << l.tlc);
    SetUp();
    const auto s = create(l.maker, l.b3D, l.tlc);
    Bytes page(2048);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + l.maker + l.tlc);
    ASSERT_EQ(s->PageProgram(1, 6, 4, 0, 1, page.data(), 2048, 1, 0, 0, 0, 1, 0), 0u);
    Bytes back(2048, 0);
    ASSERT_EQ(s->PageRead(1, 6, 4, 0, 1, back.data(), 2048, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0), 0u);
    EXPECT_EQ(back, page);
    EXPECT_TRUE(sim::nand::pageIsSlc(drive(), 1, 0, 6, 4));
    ASSERT_EQ(s->BlockErase(1, 6, 1, 1, 0, 1, 0), 0u);
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 6, 4), Bytes(2048, 0xFF));
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
  }
}

// A YMTC leaf has no OTP page to read: reported, nothing sent.
TEST_F(CreateSQLCmdTest, YmtcLeavesReadNoOtpPage) {
  Bytes buf(2048);
  EXPECT_EQ(create(0x9B, true, true)->GetOTP(0, 1, 0, buf.data()), 0u);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"0"});
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(CreateSQLCmdTest, TlcProgramStepOrder) {
  fh().PagePerBlock = 256;
  const auto s = create(0xAD, false, true);
  auto* hyx = dynamic_cast<HYXD3_SQLCmd*>(s.get());
  ASSERT_NE(hyx, nullptr);
  struct Step {
    uint32_t step, line;
    uint8_t pass;
  };
  for (const Step& c : std::vector<Step>{{0, 0, 1},
                                         {1, 1, 1},
                                         {2, 0, 2},
                                         {3, 2, 1},
                                         {4, 1, 2},
                                         {5, 0, 3},
                                         {6, 3, 1},
                                         {7, 2, 2},
                                         {8, 1, 3},
                                         {300, 101, 1},
                                         {301, 100, 2},
                                         {302, 99, 3},
                                         {762, 255, 1},
                                         {763, 254, 2},
                                         {764, 253, 3},
                                         {765, 255, 2},
                                         {766, 254, 3},
                                         {767, 255, 3}}) {
    SCOPED_TRACE(c.step);
    uint8_t pass = 0;
    EXPECT_EQ(hyx->TlcProgramStep(c.step, &pass), c.line);
    EXPECT_EQ(pass, c.pass);
  }
  // Over the block every word line gets passes 1, 2 and 3 in that order, once each.
  std::vector<std::vector<uint8_t>> passes(256);
  for (uint32_t step = 0; step < 768; ++step) {
    uint8_t pass = 0;
    const uint32_t line = hyx->TlcProgramStep(step, &pass);
    ASSERT_LT(line, 256u) << step;
    passes[line].push_back(pass);
  }
  for (uint32_t line = 0; line < 256; ++line) EXPECT_EQ(passes[line], (std::vector<uint8_t>{1, 2, 3})) << line;
}

}  // namespace
