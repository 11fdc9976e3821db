// The Hynix erase, program and read scripts, the register access, the 91h status, the retry
// registers and the distribution read, through a leaf of the maker class.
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

using HynixLeaf = sequencertest::ModeRecording<HYXD2_SQLCmd>;

class HynixSQLCmdTest : public sequencertest::SequencerFixture {
 protected:
  HynixSQLCmdTest()
      : SequencerFixture({{"id", {0xAD, 0xDE, 0x94, 0x93}},
                          {"ces", 2},
                          {"pagesPerBlock", 256},
                          {"addressing", "linear"},
                          {"pageBytes", 2048},
                          {"blocksPerDie", 64},
                          {"planes", 2}}) {}
  std::unique_ptr<HynixLeaf> h;

  void SetUp() override {
    SequencerFixture::SetUp();
    fh().id[0] = 0xAD;
    fh().FlhNumber = 2;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 4;
    h = std::make_unique<HynixLeaf>(cmd.get(), cmd->GetFH(), cmd->GetFH());
  }
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for (const auto& e : sim::nand::scriptJournal(drive())) out.push_back(e.script);
    return out;
  }
  void setId(std::initializer_list<uint8_t> bytes) {
    int i = 1;
    for (uint8_t b : bytes) fh().id[i++] = b;
  }
};

struct Row {
  const char* what;
  std::function<void(FH_Paramater&, HynixLeaf&)> prepare;
  std::function<uint32_t(HynixLeaf&, uint8_t*)> call;
  std::vector<Bytes> scripts;
  std::vector<uint32_t> modes;
};

const Bytes kStatus = sequencertest::statusScript();
const std::initializer_list<uint8_t> kBlock20 = {0, 0, 0, 0x20, 0, 0};

void none(FH_Paramater&, HynixLeaf&) {}
void tlc(FH_Paramater& f, HynixLeaf&) {
  f.ED3() = 1;
  f.LevelCount() = 8;
}
void tlc3D(FH_Paramater& f, HynixLeaf& s) {
  tlc(f, s);
  f.b3D() = 1;
}
void tlc16(FH_Paramater&, HynixLeaf& s) {
  s.SetHynixTLC16Mode(1);
}

TEST_F(HynixSQLCmdTest, GoldenScripts) {
  static uint8_t table[64] = {};
  table[3] = 0x61, table[5] = 0xD2, table[7] = 0x85, table[11] = 0x1F, table[15] = 0x07, table[20] = 0x3A;
  uint8_t value = 0;
  const std::vector<Row> rows = {
      {"register read 38h",
       none,
       [&](HynixLeaf& s, uint8_t*) { return s.GetFlashRegister(0, 0x38, &value, 0); },
       {withTail({0xCA, 0x07, 0x01, 0xC2, 0x37, 0xAB, 0x38, 0xDB, 0x01, 0xCE})},
       {2}},
      {"register write 38h = 05h",
       none,
       [](HynixLeaf& s, uint8_t*) { return s.SetFlashRegister(0, 0x38, 0x05, 0); },
       {withTail({0xCA, 0x09, 0x01, 0xC2, 0x36, 0xAB, 0x38, 0xDE, 0x05, 0xC2, 0x16, 0xCE})},
       {2}},
      {"91h status",
       [](FH_Paramater& f, HynixLeaf&) { f.bHynixStatus91 = 1; },
       [&](HynixLeaf& s, uint8_t*) { return s.ReadVendorStatus(0, &value); },
       {withTail({0xCA, 0x06, 0x01, 0xC2, 0x91, 0xCB, 0xDB, 0x01, 0xCE})},
       {2}},
      {"two-plane erase",
       none,
       [](HynixLeaf& s, uint8_t*) { return s.BlockErase(0, 0x20, 0, 2, 0, 1, 0); },
       {withTail({0xCA, 0x16, 0x01, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x20, 0xAB, 0x00, 0xC2, 0xD1,
                  0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x21, 0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
                 kBlock20)},
       {0}},
      {"erase prefix on design 16h",
       [](FH_Paramater& f, HynixLeaf&) { f.Design() = 0x16; },
       [](HynixLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 0, 1, 1, 1, 0); },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xDF, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, kBlock20)},
       {0}},
      {"MLC program, second plane",
       none,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x81, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, {0, 0, 1, 5, 0, 0})},
       {1}},
      {"MLC program, first plane",
       none,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 0, d, 2048, 2, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x11, 0xCB, 0xCE}, {0, 0, 1, 4, 0, 0})},
       {1}},
      {"2-D TLC program, second plane, first page",
       tlc,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0x00, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0B, 0x81, 0xC2, 0x01, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x1A, 0xCB, 0xCE},
                 {0, 0, 1, 5, 0, 0})},
       {1}},
      {"2-D TLC program, last page, pass 2",
       tlc,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 2, 0x22, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0D, 0x81, 0xC2, 0x0D, 0xC2, 0x03, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                 {0, 0, 1, 5, 0, 0})},
       {1}},
      {"3D program, first page",
       tlc3D,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 1, 0x00, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0B, 0x81, 0xC2, 0x01, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x22, 0xCB, 0xCE},
                 {0, 0, 1, 5, 0, 0})},
       {1}},
      {"3D program, last page",
       tlc3D,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 5, 1, 0, 0, d, 2048, 1, 0x20, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0B, 0x81, 0xC2, 0x03, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x23, 0xCB, 0xCE},
                 {0, 0, 1, 5, 0, 0})},
       {1}},
      {"cache program",
       none,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 0, d, 2048, 1, 0, 1, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x15, 0xCB, 0xCE}, {0, 0, 1, 4, 0, 0})},
       {1}},
      {"SLC program",
       none,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 1, d, 2048, 1, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0B, 0x81, 0xC2, 0xA2, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                 {0, 0, 1, 4, 0, 0})},
       {1}},
      {"SLC program in the 16 nm TLC mode",
       tlc16,
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 1, d, 2048, 1, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x0E, 0x81, 0xC2, 0xDA, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xC2, 0xFF, 0xCB, 0xCE},
                 {0, 0, 1, 4, 0, 0})},
       {1}},
      {"SLC erase in the 16 nm TLC mode, wait 0",
       tlc16,
       [](HynixLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 1, 1, 0, 0, 0); },
       {withTail({0xCA, 0x09, 0x01, 0xC2, 0xDA, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCE}, kBlock20), kStatus,
        withTail({0xCA, 0x04, 0x01, 0xC2, 0xFF, 0xCB, 0xCE}), kStatus},
       {0, 2, 0, 2}},
      {"one-plane cache read of MLC flash",
       none,
       [](HynixLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 7, 0, 0, d, 2048, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x04, 0x01, 0xC2, 0x31, 0xCB, 0xCE}, {0, 0, 7, 4, 0, 0})},
       {0}},
      {"one-plane read",
       none,
       [](HynixLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 7, 0, 0, d, 2048, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x16, 0x01, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xC0, 0x00, 0xAA,
                  0xC1, 0x05, 0xCC, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x02, 0xCE},
                 {0, 0, 7, 4, 0, 0})},
       {2}},
      {"TLC data output of page 7",
       tlc,
       [](HynixLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 7, 0, 0, d, 2048, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0); },
       {withTail(
           {0xCA, 0x0F, 0x01, 0xC0, 0x00, 0xA0, 0xC1, 0x05, 0xCC, 0xAB, 0x00, 0xAB, 0x00, 0xC2, 0xE0, 0xDA, 0x02, 0xCE},
           {0, 0, 2, 4, 0, 0})},
       {2}},
      {"table erase",
       [&](FH_Paramater&, HynixLeaf& s) { s.SetFlashCmdTable(table); },
       [](HynixLeaf& s, uint8_t*) { return s.BlockErase(1, 0x20, 0, 1, 0, 1, 0); },
       {withTail({0xCA, 0x08, 0x01, 0xC0, 0x61, 0xA3, 0xC1, 0xD2, 0xCC, 0xCB, 0xCE}, kBlock20)},
       {0}},
      {"table program",
       [&](FH_Paramater&, HynixLeaf& s) { s.SetFlashCmdTable(table); },
       [](HynixLeaf& s, uint8_t* d) { return s.PageProgram(0, 4, 1, 0, 0, d, 2048, 1, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x09, 0x81, 0xC0, 0x85, 0xA0, 0xCC, 0xDC, 0xC2, 0x1F, 0xCB, 0xCE}, {0, 0, 1, 4, 0, 0})},
       {1}},
      {"table array read",
       [&](FH_Paramater&, HynixLeaf& s) { s.SetFlashCmdTable(table); },
       [](HynixLeaf& s, uint8_t* d) { return s.PageRead(0, 4, 7, 0, 0, d, 2048, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0); },
       {withTail({0xCA, 0x08, 0x01, 0xC0, 0x07, 0xA0, 0xC1, 0x3A, 0xCC, 0xCB, 0xCE}, {0, 0, 7, 4, 0, 0})},
       {2}},
  };
  Bytes buffer(0x2000, 0x11);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    r.prepare(fh(), *h);
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(r.call(*h, buffer.data()), 0u);
    EXPECT_EQ(sent(), r.scripts);
    EXPECT_EQ(h->modes, r.modes);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
  }
}

TEST_F(HynixSQLCmdTest, RegistersOnTheSimulatedFlash) {
  sim::nand::setReadRegister(drive(), 1, 0, 0x38, 0x5A);
  uint8_t v = 0;
  EXPECT_EQ(h->GetFlashRegister(1, 0x38, &v, 0), 0u);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(h->SetFlashRegister(1, 0x38, 0x05, 0), 0u);
  EXPECT_EQ(sim::nand::readRegister(drive(), 1, 0, 0x38), 0x05);
  EXPECT_EQ(sim::nand::readRegister(drive(), 0, 0, 0x38), 0x00);
  // The 91h status answers what the flash reports; without the record's flag nothing goes out.
  fh().bHynixStatus91 = 1;
  sim::nand::queueStatus(drive(), 0, {0xC1});
  EXPECT_EQ(h->ReadVendorStatus(0, &v), 0u);
  EXPECT_EQ(v, 0xC1);
  fh().bHynixStatus91 = 0;
  sim::nand::clearScriptJournal(drive());
  v = 0x77;
  EXPECT_EQ(h->ReadVendorStatus(0, &v), 0u);
  EXPECT_EQ(v, 0x77);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"0"});
}

TEST_F(HynixSQLCmdTest, RetryRegisters) {
  for (uint8_t r = 0; r < 8; ++r) {
    sim::nand::setReadRegister(drive(), 0, 0, uint8_t(0x38 + r), uint8_t(0x40 + r));
    sim::nand::setReadRegister(drive(), 0, 0, uint8_t(0xB0 + r), uint8_t(0x90 + r));
  }
  fh().Design() = 0x16;
  Bytes out(8, 0xEE);
  ASSERT_EQ(h->ReadRetryRegisters(0, out.data()), 0u);
  EXPECT_EQ(out, (Bytes{0x40, 0x41, 0x42, 0x43, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(sent(), std::vector<Bytes>{withTail({0xCA, 0x19, 0x01, 0xC2, 0x37, 0xAB, 0x38, 0xDB, 0x01, 0xC2,
                                                 0x37, 0xAB, 0x39, 0xDB, 0x01, 0xC2, 0x37, 0xAB, 0x3A, 0xDB,
                                                 0x01, 0xC2, 0x37, 0xAB, 0x3B, 0xDB, 0x01, 0xCE})});
  fh().Design() = 0x15;
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(h->ReadRetryRegisters(0, out.data()), 0u);
  EXPECT_EQ(out, (Bytes{0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97}));
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][1], 0x31);
  EXPECT_EQ(h->modes.back(), 2u);
}

TEST_F(HynixSQLCmdTest, UnsupportedOperations) {
  Bytes buf(2048);
  uint8_t t[8];
  EXPECT_EQ(h->ShiftRead(0, 0, 0, 0, buf.data(), 0, 1024), 0u);
  EXPECT_EQ(h->ShiftReadList(0, 0, 0, 0, buf.data(), t, 1024), 0u);
  EXPECT_EQ(h->SetVendorLevels(0, 1, 2), 0u);
  EXPECT_EQ(UFWTakeCheckReports().size(), 3u);
  EXPECT_TRUE(sent().empty());
}

// The distribution read's templates, by the flash's table: three registers (A, B, C), two (D),
// two with the SLC prefix (E), three twice (F), one (G).
Bytes threeRegisters(const uint8_t r[3], const uint8_t v[3], uint8_t c3, uint8_t page) {
  return withTail({0xCA, 0x2F, 0x01, 0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, r[0], 0xDE, v[0], 0xAB, r[1], 0xDE, v[1], 0xAB,
                   r[2], 0xDE, v[2], 0xC2, 0x16, 0xC3, c3,   0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, 0x02, 0xC2,
                   0x36, 0xAB, r[0], 0xDE, 0x00, 0xAB, r[1], 0xDE, 0x00, 0xAB, r[2], 0xDE, 0x00, 0xC2, 0x16, 0xCE},
                  {0, 0, page, 9, 0, 0});
}
Bytes templateD(uint8_t v71, uint8_t v02) {
  return withTail({0xCA, 0x25, 0x01, 0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, 0x71, 0xDE, v71,  0xAB, 0x02,
                   0xDE, v02,  0xC2, 0x16, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, 0x02, 0xC2,
                   0x36, 0xAB, 0x71, 0xDE, 0x00, 0xAB, 0x02, 0xDE, 0x00, 0xC2, 0x16, 0xCE},
                  {0, 0, 3, 9, 0, 0});
}
Bytes templateE(uint8_t v57, uint8_t v00) {
  return withTail({0xCA, 0x27, 0x01, 0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, 0x57, 0xDE, v57,  0xAB, 0x00,
                   0xDE, v00,  0xC2, 0x16, 0xC2, 0xA2, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA,
                   0x02, 0xC2, 0x36, 0xAB, 0x57, 0xDE, 0x00, 0xAB, 0x00, 0xDE, 0x00, 0xC2, 0x16, 0xCE},
                  {0, 0, 3, 9, 0, 0});
}
Bytes templateF(uint8_t bank, uint8_t f1, uint8_t v03, uint8_t sF1, uint8_t s03) {
  return withTail(
      {0xCA, 0x32, 0x01, 0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, 0x59, 0xDE, bank, 0xAB, 0xF1, 0xDE, f1,   0xAB, 0x03,
       0xDE, v03,  0xC2, 0x16, 0xC2, 0xA2, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, 0x02, 0xC2, 0xFF, 0xCB,
       0xC2, 0x36, 0xAB, 0x59, 0xDE, bank, 0xAB, 0xF1, 0xDE, sF1,  0xAB, 0x03, 0xDE, s03,  0xC2, 0x16, 0xCE},
      {0, 0, 3, 9, 0, 0});
}
Bytes templateG(uint8_t reg, uint8_t v) {
  return withTail({0xCA, 0x1D, 0x01, 0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, reg,  0xDE, v,    0xC2, 0x16, 0xC2, 0x01,
                   0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, 0x02, 0xC2, 0xFF, 0xCB, 0xC2, 0x38, 0xCB, 0xCE},
                  {0, 0, 3, 9, 0, 0});
}
Bytes getRegister(uint8_t r) {
  return withTail({0xCA, 0x07, 0x01, 0xC2, 0x37, 0xAB, r, 0xDB, 0x01, 0xCE});
}
Bytes setRegister(uint8_t r, uint8_t v) {
  return withTail({0xCA, 0x09, 0x01, 0xC2, 0x36, 0xAB, r, 0xDE, v, 0xC2, 0x16, 0xCE});
}

struct DistCase {
  const char* what;
  std::vector<uint8_t> id;  // bytes 1 to 5
  uint8_t design, tlc;
  uint32_t level;
  uint8_t page;
  std::vector<Bytes> scripts;
};

TEST_F(HynixSQLCmdTest, DistReadTemplatesAndBounds) {
  const std::vector<uint8_t> gen2 = {0x5A, 0x14, 0xF3, 0x00, 0x70}, gen3 = {0x5C, 0x28, 0xBA, 0x00, 0x80},
                             gen4 = {0x5C, 0x28, 0x2A, 0x01, 0x90}, gen5 = {0x5E, 0x28, 0x33, 0x00, 0xA0};
  const uint8_t rA[3] = {0x38, 0x5D, 0x7E}, rB[3] = {0x65, 0x30, 0x25}, rC[3] = {0x2A, 0x2B, 0x72};
  auto three = [](const uint8_t r[3], uint8_t a, uint8_t b, uint8_t c, uint8_t c3 = 1, uint8_t page = 3) {
    const uint8_t v[3] = {a, b, c};
    return threeRegisters(r, v, c3, page);
  };
  const std::vector<Bytes> getB = {getRegister(0x65), getRegister(0x30), getRegister(0x25)};
  const std::vector<Bytes> setB = {setRegister(0x65, 0x11), setRegister(0x30, 0x22), setRegister(0x25, 0xA5)};
  auto join = [](std::vector<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<Bytes> getD = {getRegister(0x71), getRegister(0x02)},
                           setD = {setRegister(0x71, 0x40), setRegister(0x02, 0x50)};
  const std::vector<Bytes> getE = {getRegister(0x57), getRegister(0x00)},
                           setE = {setRegister(0x57, 0x33), setRegister(0x00, 0x44)};
  auto f = [&](uint8_t bank, uint8_t f1, uint8_t v03) {
    return std::vector<Bytes>{setRegister(0x59, 0xB0), getRegister(0xF1), setRegister(0x59, bank),
                              getRegister(0xF1),       getRegister(0x03), templateF(bank, f1, v03, 0x0C, 0x07),
                              setRegister(0x59, 0xB0), getRegister(0x59)};
  };
  const std::vector<DistCase> cases = {
      {"A", {}, 0x14, 0, 0x10, 3, {three(rA, 0x33, 0x00, 0x01)}},
      {"A, level 1F0h", {}, 0x14, 1, 0x1F0, 3, {three(rA, 0x13, 0x02, 0x01)}},
      {"A, page 55h", {}, 0x14, 0, 0x10, 0x55, {three(rA, 0x33, 0x00, 0x01, 2, 0x55)}},
      {"B below FBh", {}, 0x15, 0, 0xFA, 3, join({getB, {three(rB, 0x15, 0xFE, 0x25)}, setB})},
      {"B at FBh", {}, 0x15, 0, 0xFB, 3, join({getB, {three(rB, 0x15, 0x70, 0xA5)}, setB})},
      {"C at 63h", {}, 0x15, 1, 0x63, 3, {three(rC, 0x63, 0x10, 0x01)}},
      {"C at 64h", {}, 0x15, 1, 0x64, 3, {three(rC, 0x01, 0x00, 0x01)}},
      {"C at 161h", {}, 0x15, 1, 0x161, 3, {three(rC, 0xFE, 0x00, 0x01)}},
      {"C at 162h", {}, 0x15, 1, 0x162, 3, {three(rC, 0xB0, 0x01, 0x01)}},
      {"D at BAh", gen2, 0x15, 0, 0xBA, 3, join({getD, {templateD(0x40, 0xFF)}, setD})},
      {"D at BBh", gen2, 0x15, 0, 0xBB, 3, join({getD, {templateD(0x60, 0x76)}, setD})},
      {"D with the new-template flag", {}, 0x14, 0, 0xBA, 3, join({getD, {templateD(0x40, 0xFF)}, setD})},
      {"E at FFh", gen3, 0x15, 1, 0xFF, 3, join({getE, {templateE(0x60, 0xFF)}, setE})},
      {"E at 100h", gen3, 0x15, 1, 0x100, 3, join({getE, {templateE(0x61, 0x7B)}, setE})},
      {"F at FEh", gen4, 0x15, 1, 0xFE, 3, f(0xB0, 0x00, 0xFE)},
      {"F at FFh", gen4, 0x15, 1, 0xFF, 3, f(0xB5, 0x2C, 0x7A)},
      {"G at E0h", gen5, 0x15, 1, 0xE0, 3, {setRegister(0x15, 0xD9), templateG(0x11, 0xFA)}},
      {"G at E1h", gen5, 0x15, 1, 0xE1, 3, {setRegister(0x11, 0x3E), templateG(0x15, 0xFD)}},
      {"another generation 2 flash", gen2, 0x15, 1, 0x10, 3, {}},
  };
  const std::vector<std::pair<uint8_t, uint8_t>> former = {{0x65, 0x11}, {0x30, 0x22}, {0x25, 0xA5}, {0x71, 0x40},
                                                           {0x02, 0x50}, {0x57, 0x33}, {0x00, 0x44}, {0x59, 0xB0},
                                                           {0xF1, 0x0C}, {0x03, 0x07}};
  for (const DistCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (size_t i = 0; i < c.id.size(); ++i) fh().id[1 + i] = c.id[i];
    fh().Design() = c.design;
    fh().ED3() = c.tlc;
    fh().bHynixDistNewTemplate = std::string(c.what) == "D with the new-template flag";
    for (const auto& [r, v] : former) sim::nand::setReadRegister(drive(), 0, 0, r, v);
    sim::nand::clearScriptJournal(drive());
    Bytes buf(2048, 0xEE);
    EXPECT_EQ(h->DistRead(0, 9, c.page, c.level, buf.data(), 2048, 0, 0, 0), 0u);
    EXPECT_EQ(sent(), c.scripts);
    // Every register the read saved has its former value again.
    for (const auto& [r, v] : former) EXPECT_EQ(sim::nand::readRegister(drive(), 0, 0, r), v) << int(r);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
  }
  // The C3 operand reached the flash.
  SetUp();
  fh().Design() = 0x14;
  Bytes buf(2048);
  ASSERT_EQ(h->DistRead(1, 9, 0x55, 1, buf.data(), 2048, 0, 0, 0), 0u);
  ASSERT_EQ(h->DistRead(1, 9, 0x54, 1, buf.data(), 2048, 0, 0, 0), 0u);
  EXPECT_EQ(sim::nand::scriptMarks(drive(), 1), (Bytes{0x02, 0x01}));
}

TEST_F(HynixSQLCmdTest, DistReadReadsThePage) {
  Bytes page(2048);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(h->PageProgram(0, 9, 3, 0, 0, page.data(), 2048, 1, 0, 0, 0, 1, 0), 0u);
  setId({0x5A, 0x14, 0xF3, 0x00, 0x70});
  Bytes back(2048, 0);
  ASSERT_EQ(h->DistRead(0, 9, 3, 0x20, back.data(), 2048, 0, 0, 0), 0u);
  EXPECT_EQ(back, page);
}

// Fails the n-th script with code 77.
struct FailNth : HynixLeaf {
  using HynixLeaf::HynixLeaf;
  uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                    uint32_t dataLength) override {
    ++count;
    if (count == failAt) return 77;
    if (count == failAlso) return 78;
    return HynixLeaf::IssueSQL(script, length, mode, ce, data, dataLength);
  }
  int count = 0, failAt = 0, failAlso = 0;
};

TEST_F(HynixSQLCmdTest, DistReadFailures) {
  struct Case {
    const char* what;
    std::vector<uint8_t> id;
    uint8_t tlc;
    uint32_t level;
    int failAt;
    std::vector<Bytes> scripts;  // those that reached the flash
  };
  const std::vector<Case> cases = {
      {"D, the second register read fails", {0x5A, 0x14, 0xF3, 0x00, 0x70}, 0, 0x10, 2, {getRegister(0x71)}},
      {"F, a register read after the bank change fails",
       {0x5C, 0x28, 0x2A, 0x01, 0x90},
       1,
       0x1FF,
       4,
       {setRegister(0x59, 0xB0), getRegister(0xF1), setRegister(0x59, 0xB5), setRegister(0x59, 0xB0)}},
      {"F, the first bank write fails", {0x5C, 0x28, 0x2A, 0x01, 0x90}, 1, 0x10, 1, {setRegister(0x59, 0xB0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (size_t i = 0; i < c.id.size(); ++i) fh().id[1 + i] = c.id[i];
    fh().ED3() = c.tlc;
    for (uint8_t r : {0x71, 0x02, 0xF1, 0x03}) sim::nand::setReadRegister(drive(), 0, 0, r, uint8_t(r + 1));
    sim::nand::setReadRegister(drive(), 0, 0, 0x59, 0xB0);
    FailNth f(cmd.get(), cmd->GetFH(), cmd->GetFH());
    f.failAt = c.failAt;
    Bytes buf(2048);
    EXPECT_EQ(f.DistRead(0, 9, 3, c.level, buf.data(), 2048, 0, 0, 0), 77u);
    EXPECT_EQ(sent(), c.scripts);
    for (uint8_t r : {0x71, 0x02, 0xF1, 0x03}) EXPECT_EQ(sim::nand::readRegister(drive(), 0, 0, r), r + 1);
    EXPECT_EQ(sim::nand::readRegister(drive(), 0, 0, 0x59), 0xB0);
  }

  // A failed read: the registers still get their values back, and the read's code is answered.
  SetUp();
  for (const auto& [r, v] : std::vector<std::pair<uint8_t, uint8_t>>{{0x65, 0x11}, {0x30, 0x22}, {0x25, 0xA5}})
    sim::nand::setReadRegister(drive(), 0, 0, r, v);
  {
    FailNth f(cmd.get(), cmd->GetFH(), cmd->GetFH());
    f.failAt = 4;
    Bytes buf(2048);
    EXPECT_EQ(f.DistRead(0, 9, 3, 0x10, buf.data(), 2048, 0, 0, 0), 77u);
    EXPECT_EQ(sent().size(), 3u + 3u);
    EXPECT_EQ(sim::nand::readRegister(drive(), 0, 0, 0x30), 0x22);
  }
  // A failed write-back is answered; the others are still written.
  sim::nand::clearScriptJournal(drive());
  {
    FailNth f(cmd.get(), cmd->GetFH(), cmd->GetFH());
    f.failAt = 5;
    Bytes buf(2048);
    EXPECT_EQ(f.DistRead(0, 9, 3, 0x10, buf.data(), 2048, 0, 0, 0), 77u);
    const auto s = sent();
    ASSERT_EQ(s.size(), 3u + 1u + 2u);
    EXPECT_EQ(s[4], setRegister(0x30, 0x22));
    EXPECT_EQ(s[5], setRegister(0x25, 0xA5));
  }
  // A failed read and a failed write-back: the read's code.
  {
    FailNth f(cmd.get(), cmd->GetFH(), cmd->GetFH());
    f.failAt = 4;
    f.failAlso = 6;
    Bytes buf(2048);
    EXPECT_EQ(f.DistRead(0, 9, 3, 0x10, buf.data(), 2048, 0, 0, 0), 77u);
  }
}

}  // namespace
