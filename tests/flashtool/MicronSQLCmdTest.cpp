// The Micron erase, program and read scripts, the register write, the page kinds and the
// distribution read, through a test leaf over the maker class.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NewSQLCmd.h"
#include "SequencerTestSupport.h"
#include "UFWCheck.h"
#include "VendorCmdTestSupport.h"
#include "platform/win32.h"
#include "sim/NandSequencer.h"

using namespace vendortest;
using sequencertest::withTail;

namespace {

// The block operations the leaves bring are not needed here.
using MicronLeaf = sequencertest::StubBlockOps<sequencertest::ModeRecording<MicronSQLCmd>>;

class MicronSQLCmdTest : public sequencertest::SequencerFixture {
 protected:
  MicronSQLCmdTest()
      : SequencerFixture({{"id", {0x2C, 0x84, 0x64, 0x54}},
                          {"ces", 2},
                          {"pagesPerBlock", 256},
                          {"addressing", "linear"},
                          {"pageBytes", 2048},
                          {"blocksPerDie", 64},
                          {"planes", 2}}) {}
  std::unique_ptr<MicronLeaf> m;

  void SetUp() override {
    SequencerFixture::SetUp();
    fh().id[0] = 0x2C;
    fh().FlhNumber = 2;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 4;
    m = std::make_unique<MicronLeaf>(cmd.get(), cmd->GetFH());
  }
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for (const auto& e : sim::nand::scriptJournal(drive())) out.push_back(e.script);
    return out;
  }
};

struct Row {
  const char* what;
  std::function<void(FH_Paramater&)> flash;
  std::function<uint32_t(MicronLeaf&, uint8_t*)> call;
  std::vector<Bytes> scripts;
  std::vector<uint32_t> modes;
};

const Bytes kStatus = sequencertest::statusScript();

TEST_F(MicronSQLCmdTest, GoldenScripts) {
  const std::initializer_list<uint8_t> block20 = {0, 0, 0, 0x20, 0, 0};
  const std::vector<Row> rows = {
      {"erase of block 20h on CE 1",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 0, 1, 0, 1, 0); },
       {withTail({0xCA, 0x08, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, block20)},
       {0}},
      {"SLC erase",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 1, 1, 0, 1, 0); },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xDA, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, block20)},
       {0}},
      {"3D erase",
       [](FH_Paramater& f) { f.b3D() = 1; },
       [](MicronLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 0, 1, 0, 1, 0); },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xDF, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, block20)},
       {0}},
      {"two-plane erase, six addresses",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t*) { return s.BlockErase(0, 0x20, 0, 2, 0, 1, 1); },
       {withTail({0xCA, 0x18, 0x01, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x20, 0xAB, 0x00, 0xAB, 0x00, 0xC2,
                  0x60, 0xAB, 0x00, 0xAB, 0x21, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
                 block20)},
       {0}},
      {"program of block 5 of two planes",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x81, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 1, 5, 0, 0})},
       {1}},
      {"program of block 4 of two planes",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 0, d, 2048, 2, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x11, 0xCB, 0xCE}, {0, 0, 1, 4, 0, 0})},
       {1}},
      {"TLC program of block 5",
       [](FH_Paramater& f) { f.ED3() = 1, f.LevelCount() = 8; },
       [](MicronLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 1, 5, 0, 0})},
       {1}},
      {"cache program, wait 0",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 0, d, 2048, 1, 0, 1, 0, 0, 0); },
       {withTail({0xCA, 0x08, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x15, 0xCE}, {0, 0, 1, 4, 0, 0}), kStatus},
       {1, 2}},
      {"one-plane read",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 7, 0, 0, d, 2048, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x16, 0x01, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xC0, 0x00, 0xAA,
                  0xC1, 0x05, 0xCC, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x02, 0xCE},
                 {0, 0, 7, 4, 0, 0})},
       {2}},
      {"ECC read of 1F40h",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 7, 1, 0, d, 0x1F40, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x16, 0x5D, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xC0, 0x00, 0xAA,
                  0xC1, 0x05, 0xCC, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x40, 0xCE},
                 {0, 0, 7, 4, 0, 0})},
       {3}},
      {"TLC data output of page 9",
       [](FH_Paramater& f) { f.ED3() = 1, f.LevelCount() = 8; },
       [](MicronLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 9, 0, 0, d, 2048, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0); },
       {withTail(
           {0xCA, 0x0F, 0x01, 0xC0, 0x00, 0xA0, 0xC1, 0x05, 0xCC, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x02, 0xCE},
           {0, 0, 3, 4, 0, 0})},
       {2}},
      {"register write",
       [](FH_Paramater&) {},
       [](MicronLeaf& s, uint8_t*) { return s.SetFlashRegister(0, 0x2FF0, 0x18, 0); },
       {withTail({0xCA, 0x0C, 0x01, 0xC2, 0xEB, 0xAB, 0x2F, 0xAB, 0xF0, 0xAB, 0x00, 0xDE, 0x18, 0xCB, 0xCE})},
       {0}},
  };
  Bytes buffer(0x2000, 0x11);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    r.flash(fh());
    sim::nand::clearScriptJournal(drive());
    sim::nand::queueStatus(drive(), 0, {0xA0});
    EXPECT_EQ(r.call(*m, buffer.data()), 0u);
    EXPECT_EQ(sent(), r.scripts);
    EXPECT_EQ(m->modes, r.modes);
    UFWTakeCheckReports();
  }
}

TEST_F(MicronSQLCmdTest, AWaitZeroReadWith30hBringsItsData) {
  Bytes page(2048);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 5 + 1);
  ASSERT_EQ(m->PageProgram(1, 6, 3, 1, 0, page.data(), 2048, 1, 0, 0, 0, 1, 0), 0u);
  Bytes back(2048, 0);
  sim::nand::queueStatus(drive(), 1, {0xC0});
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(m->PageRead(1, 6, 3, 0, 0, back.data(), 2048, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(back, page);
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(MicronSQLCmdTest, RefusalsAndUnsupported) {
  Bytes buf(2048);
  EXPECT_EQ(m->BlockErase(0, 1, 0, 0, 0, 1, 0), 1u);
  EXPECT_EQ(m->PageProgram(0, 1, 0, 0, 0, buf.data(), 2048, 0, 0, 0, 0, 1, 0), 1u);
  EXPECT_EQ(m->PageRead(0, 1, 0, 0, 0, buf.data(), 2048, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0), 1u);
  fh().ED3() = 1;
  fh().LevelCount() = 1;
  EXPECT_EQ(m->PageRead(0, 1, 0, 0, 0, buf.data(), 2048, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0), 1u);
  // Twelve six-address planes do not fit a script.
  EXPECT_EQ(m->BlockErase(0, 1, 0, 30, 0, 1, 1), 1u);
  EXPECT_TRUE(sent().empty());
  UFWTakeCheckReports();
  uint8_t t[8];
  EXPECT_EQ(m->GetFlashRegister(0, 1, t, 0), 0u);
  EXPECT_EQ(m->GetOTP(0, 1, 2, nullptr), 0u);
  EXPECT_EQ(m->ReadRetryRegisters(0, t), 0u);
  EXPECT_EQ(m->ShiftRead(0, 0, 0, 0, buf.data(), 0, 1024), 0u);
  EXPECT_EQ(m->ShiftReadList(0, 0, 0, 0, buf.data(), t, 1024), 0u);
  EXPECT_EQ(m->ReadVendorStatus(0, t), 0u);
  EXPECT_EQ(m->SetVendorLevels(0, 1, 2), 0u);
  EXPECT_EQ(m->DistRead(0, 0, 0, 1, buf.data(), 1024, 0, 0, 1), 0u);  // not B16
  EXPECT_EQ(UFWTakeCheckReports().size(), 8u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MicronSQLCmdTest, PageTypeIndex) {
  struct Case {
    int32_t page;
    uint32_t w;
    char kind;
  };
  fh().isB16 = 1;
  const uint32_t none = MicronSQLCmd::kNoWordLine;
  for (const Case& c :
       std::vector<Case>{{11, 11, 'S'},     {14, 1, 'M'},      {13, none, 'M'},   {40, 16, 'T'},     {65, 37, 'T'},
                         {66, none, 'T'},   {2226, 757, 'M'},  {2300, 2300, 'S'}, {2304, none, 0},   {12, 0, 'M'},
                         {35, none, 'M'},   {36, 12, 'T'},     {59, 35, 'T'},     {60, none, 'T'},   {62, 36, 'T'},
                         {2219, 755, 'T'},  {2221, none, 'T'}, {2222, 756, 'M'},  {2269, none, 'T'}, {2291, none, 'T'},
                         {2292, 2292, 'S'}, {2303, 2303, 'S'}, {0, 0, 'S'},       {-1, none, 0}}) {
    SCOPED_TRACE(c.page);
    char kind = 0;
    EXPECT_EQ(m->PageTypeIndex(c.page, &kind), c.w);
    EXPECT_EQ(kind, c.kind);
  }
  fh().isB16 = 0;
  char kind = 0;
  EXPECT_EQ(m->PageTypeIndex(11, &kind), none);
  EXPECT_EQ(kind, 0);
}

// The set-register script of a trim entry with its value.
Bytes trimSet(uint8_t x1, uint8_t v) {
  return withTail({0xCA, 0x2D, 0x01, 0xC2, 0xEB, 0xAB, 0xDF, 0xAB, 0x80, 0xAB, 0x00, 0xDE, 0x2F, 0xCB, 0xC2, 0xEB,
                   0xAB, x1,   0xAB, 0x04, 0xAB, 0x00, 0xDE, v,    0xCB, 0xC2, 0xEA, 0xAB, x1,   0xAB, 0x04, 0xAB,
                   0x00, 0xCB, 0xDB, 0x04, 0xC2, 0xEB, 0xAB, 0xDF, 0xAB, 0x80, 0xAB, 0x00, 0xDE, 0x2D, 0xCB, 0xCE});
}
Bytes trimGet(uint8_t x1) {
  return withTail({0xCA, 0x22, 0x01, 0xC2, 0xEB, 0xAB, 0xDF, 0xAB, 0x80, 0xAB, 0x00, 0xDE, 0x2F,
                   0xCB, 0xC2, 0xEA, 0xAB, x1,   0xAB, 0x04, 0xAB, 0x00, 0xCB, 0xDB, 0x04, 0xC2,
                   0xEB, 0xAB, 0xDF, 0xAB, 0x80, 0xAB, 0x00, 0xDE, 0x2D, 0xCB, 0xCE});
}

TEST_F(MicronSQLCmdTest, DistReadScripts) {
  fh().isB16 = 1;
  fh().PagePerBlockD3 = 2304;
  Bytes buf(2048);
  const uint8_t entries[6] = {0x82, 0x83, 0xA2, 0xA3, 0xA4, 0xA5};
  // Former values, which every register gets back.
  for (int e = 0; e < 6; ++e) sim::nand::setMakerRegister(drive(), 0, uint16_t(entries[e] << 8 | 0x04), 0x10 + e);
  // A kind-S page: entries 0 and 1 get F4h and 01h; all six are put back (to the zeros read).
  ASSERT_EQ(m->DistRead(0, 3, 5, 0x01F4, buf.data(), 2048, 0, 0, 0), 0u);
  auto s = sent();
  ASSERT_EQ(s.size(), 6u + 2u + 1u + 6u);
  for (int e = 0; e < 6; ++e) EXPECT_EQ(s[e], trimGet(entries[e]));
  EXPECT_EQ(s[6], trimSet(0x82, 0xF4));
  EXPECT_EQ(s[7], trimSet(0x83, 0x01));
  EXPECT_EQ(s[8].size(), 35u);
  EXPECT_EQ(s[8][4], 0xDA);
  EXPECT_EQ(s[8][19], 0x02);
  for (int e = 0; e < 6; ++e) EXPECT_EQ(s[9 + e], trimSet(entries[e], 0x10 + e));
  for (int e = 0; e < 6; ++e)
    EXPECT_EQ(sim::nand::makerRegister(drive(), 0, uint16_t(entries[e] << 8 | 0x04)), 0x10 + e);
  // The access register opened and closed around every script.
  const auto recorded = sim::nand::recordedCommands(drive(), 0);
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), 0x2F), 14);
  // The raw page: entries 2 to 5 written and put back, DAh.
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(m->DistRead(0, 3, 40, 0x0203, buf.data(), 2048, 0, 0, 1), 0u);
  s = sent();
  ASSERT_EQ(s.size(), 6u + 4u + 1u + 4u);
  EXPECT_EQ(s[6], trimSet(0xA2, 0x03));
  EXPECT_EQ(s[9], trimSet(0xA5, 0x02));
  EXPECT_EQ(s[10][4], 0xDA);
  EXPECT_EQ(s[11], trimSet(0xA2, 0x12));
  // A kind-T page reads with DFh at its word line.
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(m->DistRead(0, 3, 40, 0x0203, buf.data(), 2048, 0, 0, 0), 0u);
  s = sent();
  EXPECT_EQ(s[10][4], 0xDF);
  EXPECT_EQ(s[10][s[10].size() - 6], 16);
  // A page without a word line.
  sim::nand::clearScriptJournal(drive());
  EXPECT_EQ(m->DistRead(0, 3, 13, 1, buf.data(), 2048, 0, 0, 0), 1u);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MicronSQLCmdTest, DistReadFailures) {
  fh().isB16 = 1;
  Bytes buf(2048);
  for (int e = 0; e < 6; ++e)
    sim::nand::setMakerRegister(drive(), 0, uint16_t(0x8204 + (e < 2 ? e << 8 : 0x2000 + ((e - 2) << 8))), 0x30);
  struct FailNth : MicronLeaf {
    using MicronLeaf::MicronLeaf;
    uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                      uint32_t dataLength) override {
      if (++count == failAt) return 77;
      return MicronLeaf::IssueSQL(script, length, mode, ce, data, dataLength);
    }
    int count = 0, failAt = 0;
  } f(cmd.get(), cmd->GetFH());
  // A failed register read: nothing written, its code.
  f.failAt = 3;
  EXPECT_EQ(f.DistRead(0, 3, 5, 0x01F4, buf.data(), 2048, 0, 0, 0), 77u);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(sim::nand::makerRegister(drive(), 0, 0x8204), 0x30);
  // A failed read: the changed entries written back, the read's code.
  sim::nand::clearScriptJournal(drive());
  f.count = 0;
  f.failAt = 9;  // six gets, two sets, the read
  EXPECT_EQ(f.DistRead(0, 3, 5, 0x01F4, buf.data(), 2048, 0, 0, 0), 77u);
  auto s = sent();
  ASSERT_EQ(s.size(), 6u + 2u + 2u);
  EXPECT_EQ(s[8], trimSet(0x82, 0x30));
  EXPECT_EQ(s[9], trimSet(0x83, 0x30));
  EXPECT_EQ(sim::nand::makerRegister(drive(), 0, 0x8204), 0x30);
  EXPECT_EQ(sim::nand::makerRegister(drive(), 0, 0x8304), 0x30);
  // A failed write: that entry and the ones before put back.
  sim::nand::clearScriptJournal(drive());
  f.count = 0;
  f.failAt = 8;
  EXPECT_EQ(f.DistRead(0, 3, 5, 0x01F4, buf.data(), 2048, 0, 0, 0), 77u);
  s = sent();
  ASSERT_EQ(s.size(), 6u + 1u + 2u);
  // A failed restore: its code.
  sim::nand::clearScriptJournal(drive());
  f.count = 0;
  f.failAt = 12;
  EXPECT_EQ(f.DistRead(0, 3, 5, 0x01F4, buf.data(), 2048, 0, 0, 0), 77u);
  EXPECT_EQ(sent().size(), 14u);
}

}  // namespace
