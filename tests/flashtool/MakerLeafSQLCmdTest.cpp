// The Hynix and YMTC leaves' erase and program runs: the scripts they send, the pages and
// flags of each program, and what lands on the simulated flash.
#include <gtest/gtest.h>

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

namespace {

// A leaf that records every page program it asks of its maker, and can fail its n-th script.
template <class Leaf>
class Recording : public sequencertest::ModeRecording<Leaf> {
 public:
  Recording(UFWSCSICmd* command, const FH_Paramater* fh) : sequencertest::ModeRecording<Leaf>(command, fh, fh) {}
  struct Call {
    uint32_t block, page;
    uint8_t slc, type, last;
    const uint8_t* data;
    bool operator==(const Call& o) const {
      return block == o.block && page == o.page && slc == o.slc && type == o.type && last == o.last && data == o.data;
    }
  };
  uint32_t PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                       uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache, uint8_t cacheLast,
                       int8_t waitMode, uint8_t sixAddress) override {
    calls.push_back({block, page, slc, pageType, cacheLast, data});
    stamps.push_back(dataLength >= 4 ? uint32_t(data[2] | data[3] << 8) : 0xFFFFFFFF);
    return Leaf::PageProgram(ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache, cacheLast,
                             waitMode, sixAddress);
  }
  uint32_t IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                    uint32_t dataLength) override {
    if (++issued == failAt) return 31;
    return sequencertest::ModeRecording<Leaf>::IssueSQL(script, length, mode, ce, data, dataLength);
  }
  void SetSixAddress(uint8_t on) { this->_sixAddress = on; }
  std::vector<Call> calls;
  std::vector<uint32_t> stamps;
  int issued = 0, failAt = 0;
};

class MakerLeafSQLCmdTest : public sequencertest::SequencerFixture {
 public:
  MakerLeafSQLCmdTest()
      : SequencerFixture({{"id", {0xAD, 0xDE, 0x94, 0x93}},
                          {"ces", 4},
                          {"pagesPerBlock", 256},
                          {"addressing", "linear"},
                          {"pageBytes", 2048},
                          {"blocksPerDie", 512},
                          {"planes", 2}}) {}
  void SetUp() override {
    SequencerFixture::SetUp();
    fh().id[0] = 0xAD;
    fh().FlhNumber = 2;
    fh().PagePerBlock = 256;
    fh().LevelCount() = 8;
  }
  void maker(uint8_t m, bool tlc, bool threeD) {
    fh().id[0] = m;
    fh().ED3() = tlc;
    fh().b3D() = threeD;
    fh().LevelCount() = tlc ? 8 : 4;
  }
  template <class Leaf>
  std::unique_ptr<Recording<Leaf>> make() {
    return std::make_unique<Recording<Leaf>>(cmd.get(), cmd->GetFH());
  }
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for (const auto& e : sim::nand::scriptJournal(drive())) out.push_back(e.script);
    return out;
  }
};

struct Golden {
  const char* what;
  std::function<uint32_t(MakerLeafSQLCmdTest&, uint8_t*)> run;
  std::vector<Bytes> scripts;
};

const std::initializer_list<uint8_t> k122 = {0, 0, 0, 0x22, 0x01, 0};

// The script head with the tail of `address`.
Bytes withTail(Bytes head, const Bytes& address = Bytes(6, 0)) {
  head.push_back(0xA0);
  head.insert(head.end(), address.begin(), address.end());
  head.push_back(0xAE);
  head.push_back(0xAF);
  return head;
}

TEST_F(MakerLeafSQLCmdTest, HynixErase) {
  const std::vector<Golden> rows = {
      {"one plane, every class",
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         return t.make<HYXD2_SQLCmd>()->PlaneErase(0, 0x122, 1) | t.make<HYXD3_SQLCmd>()->PlaneErase(0, 0x122, 1) |
                t.make<HYX3D_SQLCmd>()->PlaneErase(0, 0x122, 0);
       },
       std::vector<Bytes>(3, withTail({0xCA, 0x08, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, k122))},
      {"SLC", [](MakerLeafSQLCmdTest& t, uint8_t*) { return t.make<HYXD3_SQLCmd>()->PlaneEraseD1(0, 0x122, 1); },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xA2, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, k122)}},
      {"SLC in the 16 nm TLC mode",
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         auto l = t.make<HYXD3_SQLCmd>();
         l->SetHynixTLC16Mode(1);
         return l->PlaneEraseD1(0, 0x122, 1);
       },
       {withTail({0xCA, 0x0D, 0x01, 0xC2, 0xDA, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xC2, 0xFF, 0xCB, 0xCE},
                 k122)}},
      {"two planes", [](MakerLeafSQLCmdTest& t, uint8_t*) { return t.make<HYXD2_SQLCmd>()->PlaneErase(0, 0x122, 2); },
       {withTail({0xCA, 0x16, 0x01, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x22, 0xAB, 0x01, 0xC2, 0xD1, 0xC2,
                  0x60, 0xAB, 0x00, 0xAB, 0x23, 0xAB, 0x01, 0xC2, 0xD0, 0xCB, 0xCE},
                 k122)}},
      {"prefix, design 21",
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         t.fh().Design() = 21;
         auto l = t.make<HYXD2_SQLCmd>();
         l->SetErasePrefix(1);
         return l->PlaneErase(0, 0x122, 1);
       },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xC6, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, k122)}},
      {"prefix, design 22",
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         t.fh().Design() = 22;
         auto l = t.make<HYXD2_SQLCmd>();
         l->SetErasePrefix(1);
         return l->PlaneErase(0, 0x122, 1);
       },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xDF, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, k122)}},
      {"six address cycles",
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         auto l = t.make<HYX3D_SQLCmd>();
         l->SetSixAddress(1);
         return l->PlaneErase(0, 0x122, 1);
       },
       {withTail({0xCA, 0x0E, 0x01, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x22, 0xAB, 0x01, 0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
                 k122)}},
      {"wait mode 0",
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         auto l = t.make<HYXD2_SQLCmd>();
         l->SetEraseWaitMode(0);
         return l->PlaneErase(0, 0x122, 1);
       },
       {withTail({0xCA, 0x07, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCE}, k122), sequencertest::statusScript()}},
  };
  for (const Golden& g : rows) {
    SCOPED_TRACE(g.what);
    SetUp();
    maker(0xAD, false, false);
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(g.run(*this, nullptr), 0u);
    EXPECT_EQ(sent(), g.scripts);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
  }
}

TEST_F(MakerLeafSQLCmdTest, YmtcErase) {
  const std::initializer_list<uint8_t> k100 = {0, 0, 0, 0x64, 0, 0}, k100in3D = {0, 0, 0, 0x20, 0x03, 0};
  struct Row {
    const char* what;
    bool tlc, threeD;
    std::function<uint32_t(MakerLeafSQLCmdTest&)> run;
    std::vector<Bytes> scripts;
  };
  const std::vector<Row> rows = {
      {"YMTCD2 native",
       false,
       false,
       [](MakerLeafSQLCmdTest& t) { return t.make<YMTCD2_SQLCmd>()->PlaneErase(0, 100, 1); },
       {withTail({0xCA, 0x08, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, k100)}},
      {"YMTCD2 SLC",
       false,
       false,
       [](MakerLeafSQLCmdTest& t) { return t.make<YMTCD2_SQLCmd>()->PlaneEraseD1(0, 100, 1); },
       {withTail({0xCA, 0x0A, 0x01, 0xC2, 0xDA, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, k100)}},
      {"YMTCD3 two planes",
       true,
       false,
       [](MakerLeafSQLCmdTest& t) { return t.make<YMTCD3_SQLCmd>()->PlaneErase(0, 100, 2); },
       {withTail({0xCA, 0x14, 0x01, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x64, 0xAB, 0x00, 0xC2,
                  0x60, 0xAB, 0x00, 0xAB, 0x65, 0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
                 k100)}},
      {"YMTC3D native",
       true,
       true,
       [](MakerLeafSQLCmdTest& t) { return t.make<YMTC3D_SQLCmd>()->PlaneErase(0, 100, 1); },
       {withTail({0xCA, 0x10, 0x01, 0xC2, 0xDF, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x20, 0xAB, 0x03, 0xAB, 0x00, 0xC2, 0xD0,
                  0xCB, 0xCE},
                 k100in3D)}},
      {"YMTC3D SLC, two planes",
       true,
       true,
       [](MakerLeafSQLCmdTest& t) { return t.make<YMTC3D_SQLCmd>()->PlaneEraseD1(0, 100, 2); },
       {withTail({0xCA, 0x1A, 0x01, 0xC2, 0xDA, 0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x20, 0xAB, 0x03, 0xAB, 0x00,
                  0xC2, 0x60, 0xAB, 0x00, 0xAB, 0x28, 0xAB, 0x03, 0xAB, 0x00, 0xC2, 0xD0, 0xCB, 0xCE},
                 k100in3D)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    maker(0x9B, r.tlc, r.threeD);
    fh().PagePerBlockD3 = 1152;
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(r.run(*this), 0u);
    EXPECT_EQ(sent(), r.scripts);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
  }
}

TEST_F(MakerLeafSQLCmdTest, YmtcTlcSlcEraseLeavesTheTlcModeFirst) {
  maker(0x9B, true, false);
  fh().FlhNumber = 4;
  auto l = make<YMTCD3_SQLCmd>();
  ASSERT_EQ(l->PlaneEraseD1(2, 100, 1), 0u);
  const auto journal = sim::nand::scriptJournal(drive());
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0].script, withTail({0xCA, 0x0E, 0x01, 0xC2, 0xEF, 0xAB, 0xD2, 0xDE, 0x00, 0xDE, 0x00, 0xDE, 0x00,
                                         0xDE, 0x00, 0xCB, 0xCE}));
  EXPECT_EQ(journal[1].script, withTail({0xCA, 0x04, 0x01, 0xC2, 0x40, 0xCB, 0xCE}));
  EXPECT_EQ(journal[2].script,
            withTail({0xCA, 0x08, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCB, 0xCE}, {0, 0, 0, 0x64, 0, 0}));
  for (const auto& e : journal) EXPECT_EQ(e.ce, 2);
  // A failed feature write or 40h does not decide the erase.
  sim::nand::clearScriptJournal(drive());
  l->failAt = l->issued + 1;
  EXPECT_EQ(l->PlaneEraseD1(2, 100, 1), 0u);
  EXPECT_EQ(sim::nand::scriptJournal(drive()).size(), 2u);
}

TEST_F(MakerLeafSQLCmdTest, YmtcEraseOverTheCes) {
  maker(0x9B, false, false);
  // Every CE: the scripts without the wait, then a wait per CE.
  fh().FlhNumber = 4;
  auto l = make<YMTCD2_SQLCmd>();
  ASSERT_EQ(l->PlaneErase(4, 100, 1), 0u);
  auto journal = sim::nand::scriptJournal(drive());
  ASSERT_EQ(journal.size(), 8u);
  for (uint8_t c = 0; c < 4; ++c) {
    EXPECT_EQ(journal[c].ce, c);
    EXPECT_EQ(journal[c].script,
              withTail({0xCA, 0x07, 0x01, 0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC, 0xCE}, {0, 0, 0, 0x64, 0, 0}));
    EXPECT_EQ(journal[4 + c].ce, c);
    EXPECT_EQ(journal[4 + c].script, withTail({0xCA, 0x02, 0x01, 0xCB, 0xCE}));
  }
  // One CE: CE 0.
  fh().FlhNumber = 1;
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(l->PlaneErase(1, 100, 1), 0u);
  journal = sim::nand::scriptJournal(drive());
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].ce, 0);
  EXPECT_EQ(journal[0].script[9], 0xCB);
  // Polled: ready at the third status read, recorded for the CE.
  fh().FlhNumber = 2;
  l->SetEraseWaitMode(0);
  sim::nand::queueStatus(drive(), 1, {0x80, 0x80, 0xE0});
  sim::nand::clearScriptJournal(drive());
  ASSERT_EQ(l->PlaneErase(1, 100, 1), 0u);
  const auto s = sent();
  ASSERT_EQ(s.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(s[i], sequencertest::statusScript());
  uint8_t status[2] = {};
  l->GetCEStatus(status);
  EXPECT_EQ(status[1], 0xE0);
  // A CE that never gets ready: the erase times out after every status read.
  sim::nand::setNeverReady(drive(), 1, true);
  const int before = l->issued;
  EXPECT_EQ(l->PlaneErase(1, 100, 1), uint32_t(ERROR_TIMEOUT));
  EXPECT_EQ(l->issued - before, 1 + int(SQLCmd::kPollReads));
}

TEST_F(MakerLeafSQLCmdTest, ProgramScripts) {
  struct Row {
    const char* what;
    uint8_t maker;
    bool tlc, threeD;
    std::function<uint32_t(MakerLeafSQLCmdTest&, uint8_t*)> run;
    std::vector<Bytes> scripts;
  };
  auto tail = [](uint8_t page, uint8_t b3, uint8_t b4 = 0) { return Bytes{0, 0, page, b3, b4, 0}; };
  const Bytes mlcMiddle = {0xCA, 0x09, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x11, 0xCB, 0xCE};
  auto mlc = [](uint8_t setup, uint8_t confirm) {
    return Bytes{0xCA, 0x09, 0x81, 0xC0, setup, 0xA0, 0xCC, 0xDC, 0xC2, confirm, 0xCB, 0xCE};
  };
  auto tlcPage = [](uint8_t pass, uint8_t page, uint8_t confirm) {
    return Bytes{0xCA, 0x0D, 0x81, 0xC2, pass, 0xC2, page, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, confirm, 0xCB, 0xCE};
  };
  auto page3D = [](uint8_t page, uint8_t confirm) {
    return Bytes{0xCA, 0x0B, 0x81, 0xC2, page, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, confirm, 0xCB, 0xCE};
  };
  auto ymtc3D = [](uint8_t setup, uint8_t b3, uint8_t confirm) {
    return Bytes{0xCA, 0x15, 0x81, 0xC2, 0xDF, 0xC2, setup, 0xAB, 0x00, 0xAB,    0x00, 0xAB,
                 0x05, 0xAB, b3,   0xAB, 0x03, 0xAB, 0x00,  0xDC, 0xC2, confirm, 0xCB, 0xCE};
  };
  const std::
      vector<Row>
          rows =
              {
                  {"HYXD2 GroupWriteD1, one page",
                   0xAD,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<HYXD2_SQLCmd>()->GroupWriteD1(0, 0x122, 0, 1, d, 2048, 2, 1, 0);
                   },
                   {withTail({0xCA, 0x0B, 0xDD, 0xC2, 0xA2, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                             k122)}},
                  {"HYXD2 DumpWrite, page 1",
                   0xAD,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<HYXD2_SQLCmd>()->DumpWrite(0, 0x122, 1, 1, d, 2048, 1, 0);
                   },
                   {withTail(mlc(0x80, 0x10), tail(1, 0x22, 1))}},
                  {"HYXD2 DumpWrite, two pages, two planes, cache",
                   0xAD,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<HYXD2_SQLCmd>()->DumpWrite(0, 0x122, 0, 2, d, 2048, 2, 1);
                   },
                   {withTail(mlcMiddle, tail(0, 0x22, 1)), withTail(mlc(0x81, 0x15), tail(0, 0x23, 1)),
                    withTail(mlcMiddle, tail(1, 0x22, 1)), withTail(mlc(0x81, 0x10), tail(1, 0x23, 1))}},
                  {"HYXD3 DumpWrite, step 0",
                   0xAD,
                   true,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<HYXD3_SQLCmd>()->DumpWrite(0, 0x122, 0, 1, d, 2048, 1, 0);
                   },
                   {withTail(tlcPage(0x09, 0x01, 0x1A), tail(0, 0x22, 1)),
                    withTail(tlcPage(0x09, 0x02, 0x1A), tail(0, 0x22, 1)),
                    withTail(tlcPage(0x09, 0x03, 0x10), tail(0, 0x22, 1))}},
                  {"HYX3D DumpWrite, pages 0 to 2",
                   0xAD,
                   true,
                   true,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<HYX3D_SQLCmd>()->DumpWrite(0, 0x122, 0, 3, d, 2048, 1, 0);
                   },
                   {withTail(page3D(0x01, 0x22), tail(0, 0x22, 1)), withTail(page3D(0x02, 0x22), tail(0, 0x22, 1)),
                    withTail(page3D(0x03, 0x23), tail(0, 0x22, 1))}},
                  {"YMTCD2 DumpWriteD1, start 5, two pages",
                   0x9B,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<YMTCD2_SQLCmd>()->DumpWriteD1(0, 100, 5, 2, d, 2048, 1, 0);
                   },
                   {withTail({0xCA, 0x0B, 0x81, 0xC2, 0xDA, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                             tail(10, 100)),
                    withTail({0xCA, 0x0B, 0x81, 0xC2, 0xDA, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                             tail(12, 100))}},
                  {"YMTCD2 GroupWriteD1, mode 3",
                   0x9B,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<YMTCD2_SQLCmd>()->GroupWriteD1(0, 100, 5, 1, d, 2048, 3, 1, 0);
                   },
                   {withTail({0xCA, 0x0B, 0xDD, 0xC2, 0xDA, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE},
                             tail(10, 100))}},
                  {"YMTCD3 DumpWriteD1, two planes",
                   0x9B,
                   true,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<YMTCD3_SQLCmd>()->DumpWriteD1(0, 100, 5, 1, d, 2048, 2, 0);
                   },
                   {withTail(mlc(0x80, 0x11), tail(5, 100)), withTail(mlc(0x80, 0x1A), tail(5, 101))}},
                  {"YMTC3D DumpWrite, two pages, two planes, cache",
                   0x9B,
                   true,
                   true,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     return t.make<YMTC3D_SQLCmd>()->DumpWrite(0, 100, 5, 2, d, 2048, 2, 1);
                   },
                   {withTail(ymtc3D(0x80, 0x20, 0x11), {0, 0, 5, 0x20, 0x03, 0}),
                    withTail(ymtc3D(0x81, 0x28, 0x15), {0, 0, 5, 0x28, 0x03, 0}),
                    [&] {
                      Bytes b = ymtc3D(0x80, 0x20, 0x11);
                      b[12] = 0x06;
                      return withTail(b, {0, 0, 6, 0x20, 0x03, 0});
                    }(),
                    [&] {
                      Bytes b = ymtc3D(0x81, 0x28, 0x10);
                      b[12] = 0x06;
                      return withTail(b, {0, 0, 6, 0x28, 0x03, 0});
                    }()}},
                  {"YMTCD2 DumpWrite without the data cycle",
                   0x9B,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     auto l = t.make<YMTCD2_SQLCmd>();
                     l->SetNoDataCycle(1);
                     return l->DumpWrite(0, 100, 5, 1, d, 2048, 1, 0);
                   },
                   {withTail({0xCA, 0x08, 0x81, 0xC0, 0x80, 0xA0, 0xCC, 0xC2, 0x10, 0xCB, 0xCE}, tail(5, 100))}},
                  {"YMTCD2 GroupWrite, data phase flag clear",
                   0x9B,
                   false,
                   false,
                   [](MakerLeafSQLCmdTest& t, uint8_t* d) {
                     auto l = t.make<YMTCD2_SQLCmd>();
                     l->SetDataPhaseFlag(0);
                     return l->GroupWrite(0, 100, 5, 1, d, 2048, 2, 1, 0);
                   },
                   {withTail({0xCA, 0x09, 0xD5, 0xC0, 0x80, 0xA0, 0xCC, 0xDC, 0xC2, 0x10, 0xCB, 0xCE}, tail(5, 100))}},
              };
  Bytes buffer(4 * 2048, 0x33);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    maker(r.maker, r.tlc, r.threeD);
    fh().PagePerBlockD3 = 1152;
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(r.run(*this, buffer.data()), 0u);
    EXPECT_EQ(sent(), r.scripts);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
  }
}

using Call = Recording<HYXD2_SQLCmd>::Call;

TEST_F(MakerLeafSQLCmdTest, RunRules) {
  maker(0xAD, false, false);
  Bytes buf(16 * 2048, 0x44);
  const uint8_t* d = buf.data();
  auto at = [&](size_t pages) { return d + pages * 2048; };
  struct Row {
    const char* what;
    uint32_t pagesPerBlock;
    std::function<uint32_t(Recording<HYXD2_SQLCmd>&)> run;
    std::vector<Call> calls;
  };
  const std::vector<Row> rows = {
      {"SLC pages of a 12-page block from 3",
       12,
       [&](auto& l) { return l.GroupWriteD1(0, 6, 3, 2, buf.data(), 600, 1, 1, 0); },
       {{6, 6, 1, 0, 0, d}, {6, 8, 1, 0, 0, d}}},
      {"cut to the SLC bound, cache",
       4,
       [&](auto& l) { return l.DumpWriteD1(0, 6, 1, 2, buf.data(), 2048, 1, 1); },
       {{6, 2, 1, 0, 0, d}}},
      {"the whole block",
       4,
       [&](auto& l) { return l.DumpWrite(0, 6, 0, 0, buf.data(), 2048, 1, 0); },
       {{6, 0, 0, 0, 0, at(0)}, {6, 1, 0, 0, 0, at(1)}, {6, 2, 0, 0, 0, at(2)}, {6, 3, 0, 0, 1, at(3)}}},
      {"start at the bound", 4, [&](auto& l) { return l.DumpWrite(0, 6, 4, 1, buf.data(), 2048, 1, 0); }, {}},
      {"start past the bound", 4, [&](auto& l) { return l.DumpWrite(0, 6, 9, 0, buf.data(), 2048, 1, 0); }, {}},
      {"a count that would wrap",
       8,
       [&](auto& l) { return l.DumpWrite(0, 6, 5, 0xFFFFFFFF, buf.data(), 2048, 1, 0); },
       {{6, 5, 0, 0, 0, at(0)}, {6, 6, 0, 0, 0, at(1)}, {6, 7, 0, 0, 0, at(2)}}},
      {"group, cache, one page",
       8,
       [&](auto& l) { return l.GroupWrite(0, 6, 2, 1, buf.data(), 2048, 2, 1, 1); },
       {{6, 2, 0, 0, 1, d}}},
      {"two planes from one pointer",
       8,
       [&](auto& l) { return l.DumpWrite(0, 6, 2, 2, buf.data(), 2048, 2, 0); },
       {{6, 2, 0, 0, 0, at(0)}, {7, 2, 0, 0, 0, at(0)}, {6, 3, 0, 0, 0, at(1)}, {7, 3, 0, 0, 0, at(1)}}},
      {"no planes", 8, [&](auto& l) { return l.DumpWrite(0, 6, 2, 2, buf.data(), 2048, 0, 0); }, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fh().PagePerBlock = r.pagesPerBlock;
    auto l = make<HYXD2_SQLCmd>();
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(r.run(*l), 0u);
    EXPECT_EQ(l->calls, r.calls);
    EXPECT_EQ(sent().size(), r.calls.size());
  }
  // Stamps: the run's page (unhalved), block 6.
  fh().PagePerBlock = 12;
  auto l = make<HYXD2_SQLCmd>();
  ASSERT_EQ(l->GroupWriteD1(0, 6, 3, 2, buf.data(), 600, 1, 1, 0), 0u);
  EXPECT_EQ(l->stamps, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(buf[0], 6);
  EXPECT_EQ(buf[256], 6);
  EXPECT_EQ(buf[512 + 2], 4);
  EXPECT_EQ(buf[1], 0x00);
  // Four bytes leave no room for a stamp; pattern 3 is FFh and unstamped.
  std::fill(buf.begin(), buf.end(), 0x44);
  ASSERT_EQ(l->GroupWriteD1(0, 6, 3, 1, buf.data(), 4, 1, 1, 0), 0u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), (Bytes{0, 0, 1, 0, 0x44}));
  ASSERT_EQ(l->GroupWriteD1(0, 6, 3, 1, buf.data(), 600, 3, 1, 0), 0u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 600), Bytes(600, 0xFF));
  EXPECT_EQ(buf[600], 0x44);
}

TEST_F(MakerLeafSQLCmdTest, TlcStepsTakeTheirWordLinesData) {
  maker(0xAD, true, false);
  Bytes buf(16 * 2048, 0x44);
  auto l = make<HYXD3_SQLCmd>();
  // Step 10: word line 3, pass 2; its pages lie at word line x 3 + j from the buffer's start.
  ASSERT_EQ(l->DumpWrite(0, 6, 10, 1, buf.data(), 2048, 1, 0), 0u);
  using C = Recording<HYXD3_SQLCmd>::Call;
  EXPECT_EQ(l->calls, (std::vector<C>{{6, 3, 0, 0x02, 0, buf.data() + 9 * 2048},
                                      {6, 3, 0, 0x12, 0, buf.data() + 10 * 2048},
                                      {6, 3, 0, 0x22, 0, buf.data() + 11 * 2048}}));
  // YMTC planar TLC: one word line per iteration, each page once.
  maker(0x9B, true, false);
  auto y = make<YMTCD3_SQLCmd>();
  ASSERT_EQ(y->DumpWrite(0, 6, 2, 2, buf.data(), 1024, 1, 0), 0u);
  using Y = Recording<YMTCD3_SQLCmd>::Call;
  const uint8_t* d = buf.data();
  EXPECT_EQ(y->calls, (std::vector<Y>{{6, 2, 0, 0x00, 0, d + 6 * 1024},
                                      {6, 2, 0, 0x10, 0, d + 7 * 1024},
                                      {6, 2, 0, 0x20, 0, d + 8 * 1024},
                                      {6, 3, 0, 0x00, 0, d + 9 * 1024},
                                      {6, 3, 0, 0x10, 0, d + 10 * 1024},
                                      {6, 3, 0, 0x20, 0, d + 11 * 1024}}));
  y->calls.clear();
  ASSERT_EQ(y->GroupWrite(0, 6, 2, 1, buf.data(), 1024, 2, 1, 0), 0u);
  EXPECT_EQ(y->calls,
            (std::vector<Y>{{6, 2, 0, 0x00, 0, d}, {6, 2, 0, 0x10, 0, d + 1024}, {6, 2, 0, 0x20, 0, d + 2048}}));
  // 3D pages: word line and page of the word line.
  maker(0xAD, true, true);
  auto h = make<HYX3D_SQLCmd>();
  ASSERT_EQ(h->DumpWrite(0, 6, 4, 2, buf.data(), 1024, 1, 0), 0u);
  using H = Recording<HYX3D_SQLCmd>::Call;
  EXPECT_EQ(h->calls, (std::vector<H>{{6, 1, 0, 0x10, 0, d}, {6, 1, 0, 0x20, 0, d + 1024}}));
  maker(0x9B, true, true);
  auto t = make<YMTC3D_SQLCmd>();
  ASSERT_EQ(t->DumpWrite(0, 6, 4, 1, buf.data(), 1024, 1, 0), 0u);
  using T = Recording<YMTC3D_SQLCmd>::Call;
  EXPECT_EQ(t->calls, (std::vector<T>{{6, 4, 0, 0x20, 0, d}}));
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{});
}

TEST_F(MakerLeafSQLCmdTest, Decisions) {
  Bytes buf(4 * 2048, 0x44);
  struct Row {
    const char* what;
    uint8_t maker;
    bool tlc, threeD;
    std::function<uint32_t(MakerLeafSQLCmdTest&, uint8_t*)> run;
    uint32_t result;
    size_t scripts;
    std::vector<std::string> checks;
  };
  const std::vector<Row> rows = {
      {"program without planes",
       0x9B,
       false,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) {
         return t.make<YMTCD2_SQLCmd>()->GroupWriteD1(0, 6, 0, 1, d, 2048, 2, 0, 0);
       },
       0,
       0,
       {}},
      {"Hynix 3D erase without planes",
       0xAD,
       true,
       true,
       [](MakerLeafSQLCmdTest& t, uint8_t*) { return t.make<HYX3D_SQLCmd>()->PlaneErase(0, 6, 0); },
       0,
       1,
       {}},
      {"YMTC 3D erase without planes",
       0x9B,
       true,
       true,
       [](MakerLeafSQLCmdTest& t, uint8_t*) { return t.make<YMTC3D_SQLCmd>()->PlaneErase(0, 6, 0); },
       1,
       0,
       {"planes != 0"}},
      {"YMTC two-bit erase of two planes",
       0x9B,
       false,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t*) { return t.make<YMTCD2_SQLCmd>()->PlaneErase(0, 6, 2); },
       1,
       0,
       {"(_fh->beD3)||(planemode==1)"}},
      {"YMTC two-bit program of two planes",
       0x9B,
       false,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) { return t.make<YMTCD2_SQLCmd>()->DumpWrite(0, 6, 0, 1, d, 2048, 2, 0); },
       0,
       2,
       {"(_fh->beD3)||(planemode==1)", "(_fh->beD3)||(planemode==1)"}},
      {"TLC native write without pages per word line",
       0xAD,
       true,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) {
         t.fh().LevelCount() = 1;
         return t.make<HYXD3_SQLCmd>()->DumpWrite(0, 6, 0, 1, d, 2048, 1, 0);
       },
       1,
       0,
       {}},
      {"YMTC TLC SLC write without pages per word line",
       0x9B,
       true,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) {
         t.fh().LevelCount() = 1;
         return t.make<YMTCD3_SQLCmd>()->DumpWriteD1(0, 6, 0, 1, d, 2048, 1, 0);
       },
       1,
       0,
       {}},
      {"Hynix TLC native write on two word lines",
       0xAD,
       true,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) {
         t.fh().PagePerBlock = 2;
         return t.make<HYXD3_SQLCmd>()->DumpWrite(0, 6, 0, 1, d, 2048, 1, 0);
       },
       1,
       0,
       {}},
      {"negative length",
       0xAD,
       false,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) {
         return t.make<HYXD2_SQLCmd>()->GroupWrite(0, 6, 0, 1, d, -1, 2, 1, 0);
       },
       1,
       0,
       {}},
      {"unknown pattern",
       0xAD,
       false,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t* d) {
         return t.make<HYXD2_SQLCmd>()->GroupWriteD1(0, 6, 0, 1, d, 2048, 7, 1, 0);
       },
       0,
       1,
       {"0"}},
      {"read offsets",
       0xAD,
       false,
       false,
       [](MakerLeafSQLCmdTest& t, uint8_t*) {
         const uint8_t o[4] = {1, 2, 3, 4};
         return t.make<HYXD2_SQLCmd>()->SetReadOffset(0, 0, 4, o, 6) |
                t.make<YMTC3D_SQLCmd>()->SetReadOffset(0, 0, 4, o, 6);
       },
       0,
       0,
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    maker(r.maker, r.tlc, r.threeD);
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(r.run(*this, buf.data()), r.result);
    EXPECT_EQ(sent().size(), r.scripts);
    EXPECT_EQ(UFWTakeCheckReports(), r.checks);
  }
}

TEST_F(MakerLeafSQLCmdTest, TheFirstFailureEndsTheRun) {
  maker(0xAD, false, false);
  Bytes buf(2 * 2048);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i / 3);
  auto l = make<HYXD2_SQLCmd>();
  l->failAt = 3;
  EXPECT_EQ(l->DumpWrite(0, 6, 0, 2, buf.data(), 2048, 2, 0), 31u);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(l->issued, 3);
  const Bytes first(buf.begin(), buf.begin() + 2048);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 6, 0), first);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 7, 0), first);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 6, 1), Bytes(2048, 0xFF));
}

TEST_F(MakerLeafSQLCmdTest, SlcGroupPagesOnTheFlash) {
  struct Leaf {
    const char* name;
    uint8_t maker;
    bool tlc, threeD;
    std::function<std::unique_ptr<SQLCmd>(MakerLeafSQLCmdTest&)> make;
    uint32_t page;  // where run page 3 lands
    bool slc;
  };
  const std::vector<Leaf> leaves = {
      {"HYXD2", 0xAD, false, false,
       [](MakerLeafSQLCmdTest& t) { return std::unique_ptr<SQLCmd>(t.make<HYXD2_SQLCmd>()); }, 6, true},
      {"HYXD3", 0xAD, true, false,
       [](MakerLeafSQLCmdTest& t) { return std::unique_ptr<SQLCmd>(t.make<HYXD3_SQLCmd>()); }, 3, true},
      {"HYX3D", 0xAD, true, true,
       [](MakerLeafSQLCmdTest& t) { return std::unique_ptr<SQLCmd>(t.make<HYX3D_SQLCmd>()); }, 3, true},
      {"YMTCD2", 0x9B, false, false,
       [](MakerLeafSQLCmdTest& t) { return std::unique_ptr<SQLCmd>(t.make<YMTCD2_SQLCmd>()); }, 6, true},
      {"YMTCD3", 0x9B, true, false,
       [](MakerLeafSQLCmdTest& t) { return std::unique_ptr<SQLCmd>(t.make<YMTCD3_SQLCmd>()); }, 3, false},
      {"YMTC3D", 0x9B, true, true,
       [](MakerLeafSQLCmdTest& t) { return std::unique_ptr<SQLCmd>(t.make<YMTC3D_SQLCmd>()); }, 3, true},
  };
  for (const Leaf& leaf : leaves) {
    SCOPED_TRACE(leaf.name);
    SetUp();
    maker(leaf.maker, leaf.tlc, leaf.threeD);
    auto l = leaf.make(*this);
    Bytes page(2048);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 11 + leaf.maker);
    ASSERT_EQ(l->PlaneEraseD1(1, 9, 1), 0u);
    ASSERT_EQ(l->GroupWriteD1(1, 9, 3, 1, page.data(), 2048, 2, 1, 0), 0u);
    EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 9, leaf.page), page);
    EXPECT_EQ(sim::nand::pageIsSlc(drive(), 1, 0, 9, leaf.page), leaf.slc);
    UFWTakeCheckReports();
  }
}

}  // namespace
