// The 7853 class's result pages on the simulated 7853 drive (through the NVMe miniport and the
// SAT tunnel): the search for and the marking of "PE BLOCK" blocks, the L3 block lists, the QC
// report run and, on records built here, the QC report lines and the PE block list.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Class7853Support.h"
#include "FlashTestSupport.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "UFW_ST/PCIESCSI7853_ST.h"
#include "sim/Clock.h"
#include "sim/Controller7853.h"
#include "sim/Drive.h"
#include "sim/NandSequencer.h"

using testsupport::ScopedMachine;

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

using test7853::kNvmeType;
using test7853::kSatType;
// The simulated drive, the FH record in SetUp and the expected reads all use these four numbers.
// The last page appears as 63 (kPages - 1), and die 1 starts at block 256, so a change here also
// means changing the literal blocks and pages in the tests.
constexpr uint32_t kPageData = 4096;
constexpr uint32_t kBlocksPerDie = 256;
constexpr uint32_t kPages = 64;
constexpr uint32_t kCes = 4;

// Global because the message callback is a plain function without a context argument. It outlives
// a test, so SetUp, start() and print() empty it before lines are compared.
Lines g_lines;
void keepLine(const char* text) {
  g_lines.emplace_back(text);
}

// Four CEs of two dies, 256 blocks a die, 4 KiB pages.
void machine(sim::MachineBuilder& b) {
  test7853::addDrives(b, {{"id", {0x98, 0x3C, 0x98, 0xB3}},
                          {"ces", kCes},
                          {"dies", 2},
                          {"blocksPerDie", kBlocksPerDie},
                          {"pagesPerBlock", kPages},
                          {"addressing", "linear"},
                          {"pageBytes", kPageData},
                          {"spareBytes", 256},
                          {"frames", 4}});
}

// Opens some protected counters and lists of the driver to the tests and adds a hook in front of
// the parameter block, so that a failure can be armed between two steps of one driver call.
class Qc7853 : public test7853::Recorded7853 {
 public:
  using PCIESCSI7853_ST::LastQcTime;
  using Recorded7853::Recorded7853;
  using USBSCSICmd_ST::_ceBlockList;
  using USBSCSICmd_ST::_nonPeFailCount;
  using USBSCSICmd_ST::_peFailCount;
  // Called with the count of parameter blocks set so far (1 for the first) before each goes out.
  int ST_SetGet_Parameter(uint8_t accessMode, HANDLE handle, char drive, int32_t set, uint8_t* block) override {
    // The count moves only while a hook is installed. The hook runs before the block goes out, so
    // a failure it arms meets this very block and not the next one.
    if (beforeParameter) beforeParameter(++parameterSets);
    return Recorded7853::ST_SetGet_Parameter(accessMode, handle, drive, set, block);
  }
  std::function<void(int)> beforeParameter;
  int parameterSets = 0;
};

// A direct flash command as it reached the drive in its command page.
struct Direct {
  uint8_t sub, ce;
  uint16_t block, page;
  Bytes data;  // what travelled out behind the page
};

// Records of N bytes as the firmware stores them: N bytes and their complements, as many groups
// as the page holds, zeros behind them.
Bytes redundantPage(const Bytes& record, size_t groups = 0) {
  // A QC record of 144 bytes takes 288 with its complement, so 4096 / 288 = 14 groups fit and 64
  // bytes stay zero. An L3 record of 768 bytes takes 1536, so 2 groups fit.
  Bytes page(kPageData, 0);
  const size_t n = record.size();
  const size_t fit = kPageData / (2 * n);
  // A count of 0 means as many groups as fit. A count given by the caller must not exceed that,
  // because the loop has no bound of its own.
  for (size_t g = 0; g < (groups ? groups : fit); ++g)
    for (size_t i = 0; i < n; ++i) {
      page[2 * n * g + i] = record[i];
      page[2 * n * g + n + i] = static_cast<uint8_t>(~record[i]);
    }
  return page;
}

// Low byte first, the order the records use for their 16-bit fields: 300 (0x012C) is stored as 2C
// 01.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A QC record of report 3 of 5 (four plane counts a die for dies 0 and 1).
Bytes qcRecord(uint64_t stamp = 3825) {
  // The values are chosen so that the printed lines can be checked by hand, and kHead repeats them
  // as text. The default stamp of 3825 seconds prints as 1:3:45.
  Bytes r(PCIESCSI7853_ST::kQcRecordBytes, 0);
  r[0] = 2;   // interface
  r[9] = 7;   // DF2D
  r[10] = 3;  // report number
  r[11] = 5;
  r[12] = 1;  // channel
  put16(r, 13, 300);
  const uint8_t chip[] = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72, 0x08, 0x10};
  std::copy(std::begin(chip), std::end(chip), r.begin() + 16);
  std::memcpy(&r[24], "BT01", 4);
  std::memcpy(&r[32], "R53STFW12", 9);
  // Printed in hex and run together as "12a.3".
  r[42] = 1, r[43] = 0x2A, r[44] = 3;
  put16(r, 54, 24);  // DLL centre
  put16(r, 56, 3);
  put16(r, 58, 5);
  put16(r, 60, 45);  // flash temperature
  // The stamp fills eight bytes, 62 to 69, low byte first. The tests with large stamps depend on
  // the upper bytes being written.
  for (int i = 0; i < 8; ++i) r[62 + i] = static_cast<uint8_t>(stamp >> (8 * i));
  r[70] = 1;  // DISPATCH_DONE
  r[72] = 8;  // 800 MHz
  // The controller temperature. With the 45 of the flash at offset 60 the report prints Diff=7.
  put16(r, 90, 52);
  for (int i = 0; i < 4; ++i) put16(r, 92 + 2 * i, static_cast<uint16_t>(i + 1));
  // Die d, plane p lies at 100 + (4d + p) * 2, so die 1 starts at 108. The step of four planes a
  // die holds for a two-plane flash too, where the last two counts of a die go unprinted.
  const uint16_t bad[2][4] = {{5, 6, 7, 8}, {1, 2, 3, 4}};
  for (int d = 0; d < 2; ++d)
    for (int p = 0; p < 4; ++p) put16(r, 100 + (d * 4 + p) * 2, bad[d][p]);
  // Window edges, low then high: 10 to 30 for writing (width 20) and 40 to 50 for reading (width
  // 10).
  put16(r, 132, 10), put16(r, 134, 30);
  put16(r, 136, 40), put16(r, 138, 50);
  return r;
}

// An L3 record with every entry empty; `entry` sets one (die, entry, value, task).
Bytes l3Record() {
  // The first 384 bytes are 8 dies of 24 block entries, where 0xFFFF means empty. The second 384
  // bytes hold a task number for each entry and start at zero.
  Bytes r(PCIESCSI7853_ST::kL3RecordBytes, 0xFF);
  std::fill(r.begin() + 384, r.end(), 0);
  return r;
}
// Bit 15 of the value marks a failed block, the lower bits are its number. Entries come in groups
// of eight: four PE planes, then four NON_PE planes. Index 21 is 2 * 8 + 5, so NON_PE plane 1 of
// group 2; for die 7 it lies at 7 * 48 + 42 = 378 and its task at 762.
void entry(Bytes& r, int die, int index, uint16_t value, uint16_t task = 0) {
  put16(r, size_t(die) * 48 + size_t(index) * 2, value);
  put16(r, 384 + size_t(die) * 48 + size_t(index) * 2, task);
}

// Runs each test once per device type against a fresh machine. Members are destroyed in reverse
// order, so the driver object goes before the machine, and the machine before the scratch folder
// and the virtual clock.
class Qc7853Test : public ::testing::TestWithParam<uint32_t> {
 protected:
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  ScopedMachine m{machine};
  std::unique_ptr<Qc7853> c;
  // The caller's parameter block. SetUp puts distinct bytes at 0 and 100, so a test can tell this
  // block from the raw access block when it looks at what was sent last.
  alignas(8) uint8_t param[1024] = {};

  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
    UFWDeviceDesc desc{};
    // Drive 0 is the NVMe one and drive 1 the one behind the SAT tunnel. d() must use the same
    // mapping, or the tests would arrange failures on a drive the driver does not talk to.
    desc.driveNumber = GetParam() == kNvmeType ? 0 : 1;
    c = std::make_unique<Qc7853>(&desc, "logs");
    ASSERT_NE(c->SetDeviceType(GetParam()), INVALID_HANDLE_VALUE);
    // The raw page access is the burner's.
    test7853::toStage(*c, d(), sim::c7853::Stage::Burner);
    // The record is filled by hand to match the simulated geometry. Several tests then change
    // single fields, such as FlhNumber or Plane(), to narrow what the driver visits without
    // touching the drive.
    FH_Paramater& fh = *c->GetFH();
    fh.id[0] = 0x98;
    fh.FlhNumber = kCes;
    fh.DieNumber = 2;
    fh.Plane() = 4;
    fh.PagePerBlock = kPages;
    fh.Block_Per_Die = kBlocksPerDie;
    fh.BlockPerDiePow2 = kBlocksPerDie;
    fh.PageSizeK = 4;
    fh.PageSize = kPageData;
    param[0] = 0xFF;
    param[100] = 0x5A;
    c->SetLogSink(nullptr)->SetMsgCallback(keepLine);
    g_lines.clear();
  }
  void TearDown() override { UFWTakeCheckReports(); }
  sim::Drive& d() { return *m->drive(GetParam() == kNvmeType ? 0 : 1); }
  FH_Paramater* fh() { return c->GetFH(); }

  // Through the drive's own page write, as the firmware would have left it.
  void program(uint8_t ce, uint16_t block, uint16_t page, Bytes data) {
    // The assertion leaves only this helper, so the test carries on after a failed write. The
    // write also goes through the recorded driver, which is why tests call start() after preparing
    // their pages.
    ASSERT_EQ(c->ST_DirectPageWrite(1, c->GetHandle(), 0, 0, ce, block, page, 1, 0, 0, 0,
                                    static_cast<int32_t>(data.size()), 0, data.data(), 0, 0, 0, 0, 0, false),
              0);
  }
  // Separates preparation from the call under test: what reads(), directs() and logged() report
  // afterwards stems from commands and lines after this point.
  void start() {
    c->sent.clear();
    g_lines.clear();
  }
  std::vector<Direct> directs() const {
    std::vector<Direct> out;
    for (const auto& s : c->commands()) {
      // Keeps the direct flash commands that carry a full 512-byte command page. Anything shorter
      // is skipped, as the fields below could not be read from it.
      if (s.opcode != 0xD1 || s.block[0] != 0x66 || s.dataOut.size() < 512) continue;
      const uint8_t* p = s.dataOut.data();
      // Block and page are stored low byte first: block 265 (0x0109) arrives as 09 in byte 5 and
      // 01 in byte 6. What follows the first 512 bytes is the payload, such as a parameter block
      // or page data.
      out.push_back({p[2], p[4], static_cast<uint16_t>(p[5] | p[6] << 8), static_cast<uint16_t>(p[7] | p[8] << 8),
                     Bytes(s.dataOut.begin() + 512, s.dataOut.end())});
    }
    return out;
  }
  // The page reads (06 F6 FF) as CE, block, page.
  std::vector<std::array<int, 3>> reads() const {
    std::vector<std::array<int, 3>> out;
    for (const auto& x : directs())
      if (x.sub == 0xFF) out.push_back({x.ce, x.block, x.page});
    return out;
  }
  bool logged(const std::string& line) const {
    // Compares whole lines, so a line with further text behind the one asked for does not count.
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
  }
  size_t position(const std::string& line) const {
    // A missing line gives g_lines.size(), so callers must check the bound before they index with
    // the result.
    return static_cast<size_t>(std::find(g_lines.begin(), g_lines.end(), line) - g_lines.begin());
  }
};

Bytes markPage() {
  // 4096 is a multiple of 8, so 512 copies fill the page exactly and the last memcpy ends at its
  // end.
  Bytes b(kPageData, 0);
  for (size_t i = 0; i < b.size(); i += 8) std::memcpy(&b[i], "PE BLOCK", 8);
  return b;
}

}  // namespace

TEST_P(Qc7853Test, TheSearchStopsAtCapacityInRawAccess) {
  // Three blocks are marked but the search below has room for two. Block 2 must therefore stay
  // unread, which the list of reads proves.
  for (uint16_t b : {0, 1, 2}) program(1, b, 1, markPage());
  start();
  uint16_t found[4] = {};
  EXPECT_EQ(c->FindPeBlocks(c->GetHandle(), param, fh(), 1, found, 2), 2);
  EXPECT_EQ(found[0], 0);
  EXPECT_EQ(found[1], 1);
  EXPECT_EQ(reads(), (std::vector<std::array<int, 3>>{{1, 0, 1}, {1, 1, 1}}));
  EXPECT_TRUE(logged("found PE BLOCK, ce=1, phycial block=0"));
  EXPECT_TRUE(logged("found PE BLOCK, ce=1, phycial block=1"));
  // Raw access around the reads, and the caller's block set again unchanged.
  const auto x = directs();
  // At least the raw access block, two page reads and the caller's block. The check comes first
  // because front() and back() are used below.
  ASSERT_GE(x.size(), 4u);
  EXPECT_EQ(x.front().sub, 0xBB);
  ASSERT_EQ(x.front().data.size(), 1024u);
  // These three bytes differ from the caller's block, which has 0xFF at 0 and zeros at 20 and 39,
  // so the first block sent cannot be the caller's own.
  EXPECT_EQ(x.front().data[0], 0xDF);
  EXPECT_EQ(x.front().data[20], 0x20);
  EXPECT_EQ(x.front().data[39], 0x02);
  EXPECT_EQ(x.back().sub, 0xBB);
  EXPECT_EQ(x.back().data, Bytes(param, param + 1024));
  // Block 2 was marked but left out by the full list, so the single check must still see it. The
  // two calls after it show that neither an unmarked block nor the same block on another CE is
  // taken for marked.
  EXPECT_TRUE(c->IsPeBlock(c->GetHandle(), param, fh(), 1, 2));
  EXPECT_FALSE(c->IsPeBlock(c->GetHandle(), param, fh(), 1, 3));
  EXPECT_FALSE(c->IsPeBlock(c->GetHandle(), param, fh(), 0, 2));
}

TEST_P(Qc7853Test, ThreePassesOverBothDies) {
  // Die 0: the first 50, 50 from the middle, 50 down from the last; die 1 from 256.
  const uint16_t marked[] = {7, 131, 251, 265, 385, 511};
  for (uint16_t b : marked) program(0, b, 1, markPage());
  // A block just outside each pass is never read.
  for (uint16_t b : {50, 178, 205}) program(0, b, 1, markPage());
  start();
  uint16_t found[10] = {};
  // The room for ten is more than the six marks, so the capacity does not cut the search short and
  // the full 300 reads (3 passes, 2 dies, 50 blocks) can be counted.
  EXPECT_EQ(c->FindPeBlocks(c->GetHandle(), param, fh(), 0, found, 10), 6);
  // Each pass visits die 0 and then die 1 before the next pass begins, so the result is not
  // sorted: 7 and 265 from the first, 131 and 385 from the second, 251 and 511 from the third.
  EXPECT_EQ(std::vector<uint16_t>(found, found + 6), (std::vector<uint16_t>{7, 265, 131, 385, 251, 511}));
  const auto r = reads();
  ASSERT_EQ(r.size(), 300u);
  // Position in the read sequence and the block expected there, at the first and last read of the
  // runs. The third pass counts down: 255 to 206, then 511 to 462.
  const std::pair<size_t, int> at[] = {{0, 0}, {49, 49}, {50, 256}, {99, 305}, {100, 128},
                                       {150, 384}, {200, 255}, {249, 206}, {250, 511}, {299, 462}};
  for (const auto& a : at) EXPECT_EQ(r[a.first][1], a.second) << a.first;
}

TEST_P(Qc7853Test, MarkingErasesOnlyTheCeAsked) {
  struct Case {
    std::vector<uint32_t> flips;
    const char* line;
  };
  // The flips are bits per 1 KiB frame, so {0, 3, 0, 0} puts three wrong bits into the second
  // frame. The mark still succeeds, with the difference only reported in the line.
  const Case cases[] = {{{}, "mark PE BLOCK, ce=2, block=5, page=1, diff bits=0"},
                        {{0, 3, 0, 0}, "mark PE BLOCK, ce=2, block=5, page=1, diff bits=3"}};
  const Bytes other(kPageData, 0x3C);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    // The same block number on CE 0 has to survive. Page 3 of the block on CE 2 is filled so that
    // its later 0xFF content proves the erase.
    program(0, 5, 1, other);
    program(2, 5, 3, other);
    sim::nand::setReadBitFlips(d(), 2, 0, 5, 1, k.flips);
    start();
    EXPECT_EQ(c->MarkPeBlock(c->GetHandle(), param, fh(), 2, 5), 0);
    EXPECT_TRUE(logged(k.line));
    // The flips act on reading and leave the stored page as it is, so it must equal the mark
    // exactly even in the case with three wrong bits. The comparison stops at kPageData to leave
    // out the spare bytes.
    const Bytes marked = sim::nand::pageData(d(), 2, 0, 5, 1);
    EXPECT_EQ(Bytes(marked.begin(), marked.begin() + kPageData), markPage());
    const Bytes erased = sim::nand::pageData(d(), 2, 0, 5, 3);
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
    const Bytes kept = sim::nand::pageData(d(), 0, 0, 5, 1);
    EXPECT_EQ(Bytes(kept.begin(), kept.begin() + kPageData), other);
    size_t erases = 0;
    for (const auto& x : directs()) {
      if (x.sub != 0xCE) continue;
      ++erases;
      EXPECT_EQ(x.ce, 2);
    }
    EXPECT_EQ(erases, 1u);
    sim::nand::setReadBitFlips(d(), 2, 0, 5, 1, {});
  }
}

// A mark that did not take, or could not be asked for, answers a failure: 1 when nothing reached
// the flash, 2 when the erase, the write or the read-back failed.
TEST_P(Qc7853Test, AMarkThatDidNotTakeFails) {
  // Each case prepares one obstacle, states the expected answer and says whether a command may go
  // out at all. Bad sizes and CE numbers must be refused before the first command.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint8_t ce;
    int result;
    bool sends;  // anything reaches the drive
  };
  const Case cases[] = {
      {"40 bits a KiB off", [&] { sim::nand::setReadBitFlips(d(), 2, 0, 5, 1, {0, 40}); }, 2, 2, true},
      {"the page's program fails", [&] { sim::nand::setProgramFails(d(), 2, 0, 5, 1); }, 2, 2, true},
      {"the block's erase fails", [&] { sim::nand::setEraseFails(d(), 2, 0, 5); }, 2, 2, true},
      {"every page transfer refused", [&] { sim::c7853::failSubOp(d(), {0xD1, 0x66, -1}); }, 2, 1, true},
      {"outside the burner", [&] { test7853::toStage(*c, d(), sim::c7853::Stage::Rom); }, 2, 1, true},
      {"a page size of 0", [&] { fh()->PageSize = 0; }, 2, 1, false},
      {"a page size of 4 MiB", [&] { fh()->PageSize = 4u << 20; }, 2, 1, false},
      {"CE 5 of a flash of 4", [] {}, 5, 1, false},
      {"CE 4 of a flash of 4", [] {}, 4, 1, false},
      // The read-back is 40 bits a KiB off: a record without a data size would compare nothing.
      {"a record without a data size",
       [&] {
         fh()->PageSizeK = 0;
         sim::nand::setReadBitFlips(d(), 2, 0, 5, 1, {0, 40});
       },
       2, 1, false},
      {"a data size past the page",
       [&] {
         // 32 KiB of data against a page of 4096 bytes: the comparison would run past the page, so
         // the call has to stop before sending anything.
         fh()->PageSizeK = 32;
         sim::nand::setReadBitFlips(d(), 2, 0, 5, 1, {0, 40});
       },
       2, 1, false},
      // Marked, but the drive stays in raw access.
      {"the caller's block not taken back",
       [&] {
         // The first parameter block switches to raw access and the second puts the caller's back.
         // Arming the failure at 2 lets the erase, the write and the read-back through and refuses
         // just the return.
         c->beforeParameter = [this](int n) {
           if (n == 2) sim::c7853::failSubOp(d(), {0xD1, 0x66, 1});
         };
       },
       2, 2, true},
  };
  const Bytes other(kPageData, 0x3C);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    program(2, 5, 1, other);
    k.arrange();
    // Must follow arrange(), because a change of stage may itself send commands and would spoil
    // the check for an empty list.
    start();
    EXPECT_EQ(c->MarkPeBlock(c->GetHandle(), param, fh(), k.ce, 5), k.result);
    EXPECT_EQ(!c->sent.empty(), k.sends);
    // Put back what the case changed.
    sim::c7853::clearFailures(d());
    sim::nand::setReadBitFlips(d(), 2, 0, 5, 1, {});
    sim::nand::setProgramFails(d(), 2, 0, 5, 1, false);
    sim::nand::setEraseFails(d(), 2, 0, 5, false);
    fh()->PageSize = kPageData;
    fh()->PageSizeK = kPageData / 1024;
    c->beforeParameter = nullptr;
    c->parameterSets = 0;
    // Comes after the failures are cleared and before the erase below, which needs the burner.
    if (sim::c7853::stage(d()) != sim::c7853::Stage::Burner) test7853::toStage(*c, d(), sim::c7853::Stage::Burner);
    // Leaves the block erased, so the next case can program page 1 again whether or not the mark
    // of this case reached the flash.
    ASSERT_EQ(c->ST_DirectOneBlockErase(1, c->GetHandle(), 0, 0, 2, 5, 0, 0, nullptr, 0), 0);
  }
  // A sound mark, for the contrast.
  start();
  EXPECT_EQ(c->MarkPeBlock(c->GetHandle(), param, fh(), 2, 5), 0);
}

TEST_P(Qc7853Test, AFlashWithoutACeHasNoList) {
  fh()->FlhNumber = 0;
  start();
  EXPECT_EQ(c->ListL3Blocks(c.get(), c.get(), param), -1);
  EXPECT_EQ(c->_peFailCount, 0xFFFFFFFFu);
}

TEST_P(Qc7853Test, TheFirstDecodingCandidateOfEachCeIsListed) {
  // Two CEs and two planes, less than the drive has: the other CEs are not searched, and the
  // entries of planes 2 and 3 in the record are passed over.
  fh()->FlhNumber = 2;
  fh()->Plane() = 2;
  // CE 0: candidate 0 holds nothing that decodes, candidate 1 a record, candidate 2 another.
  Bytes first = l3Record();
  entry(first, 0, 0, 100);                // PE, plane 0, group 0
  entry(first, 0, 1, 0x8000 | 101, 17);   // PE, plane 1, failed
  entry(first, 0, 2, 102);                // plane 2: past the record's two planes
  entry(first, 0, 8, 108);                // PE, plane 0, group 1
  entry(first, 0, 4, 0x8000 | 104, 9);    // NON_PE, plane 0, failed
  entry(first, 0, 5, 105);                // NON_PE, plane 1
  entry(first, 7, 21, 0x8000 | 7021, 4);  // die 7 NON_PE, plane 1 of group 2, failed
  // A page of zeros cannot decode, because the complement of a zero byte would have to be 0xFF.
  // The search must go on to the next candidate block.
  Bytes damaged = redundantPage(first);
  std::fill(damaged.begin(), damaged.end(), 0);
  program(0, 0, kPages - 1, damaged);
  program(0, 1, kPages - 1, redundantPage(first));
  Bytes second = l3Record();
  // Block 999 sits in a sound record behind the first sound one. If it were listed, the search
  // would not have stopped at candidate 1.
  entry(second, 0, 0, 999);
  program(0, 2, kPages - 1, redundantPage(second));
  // CE 1: only the last candidate.
  Bytes last = l3Record();
  entry(last, 1, 9, 0x8000 | 33, 2);  // PE, plane 1 of group 1, failed
  program(1, 224, kPages - 1, redundantPage(last));
  start();
  EXPECT_EQ(c->ListL3Blocks(c.get(), c.get(), param), 0);
  // PE failures are 101 on CE 0 and 33 on CE 1; NON_PE failures are 104 and 7021, both on CE 0.
  // Die 7 counts although the flash has two dies set.
  EXPECT_EQ(c->_peFailCount, 2u);
  EXPECT_EQ(c->_nonPeFailCount, 2u);
  // The candidate blocks in search order, 28 in all. The order is part of the expectation, and CE
  // 1 runs through the whole list because its record lies in the last one, 224.
  const std::vector<int> ce1 = {0, 1, 2, 4, 8, 16, 32, 64, 3, 6, 12, 24, 48, 96, 128, 5,
                                10, 20, 40, 80, 160, 192, 7, 14, 28, 56, 112, 224};
  std::vector<std::array<int, 3>> expected = {{0, 0, 63}, {0, 1, 63}};
  for (int b : ce1) expected.push_back({1, b, 63});
  EXPECT_EQ(reads(), expected);
  // The header, the dump of the record (48 lines), then the entries.
  const size_t head = position("List L3 Block:CE0  Die0");
  // If the header is missing, position() gives the size of the list and this check ends the test
  // before the lines are indexed.
  ASSERT_LT(head + 49, g_lines.size());
  // The record's 768 bytes make 48 lines of 16, so the first starts at 0000 and the last at 02F0.
  EXPECT_EQ(g_lines[head + 1].substr(0, 9), "   0000: ");
  EXPECT_EQ(g_lines[head + 48].substr(0, 9), "   02F0: ");
  const Lines ce0(g_lines.begin() + static_cast<ptrdiff_t>(head + 49),
                  g_lines.begin() + static_cast<ptrdiff_t>(head + 55));
  // The PE entries come first and the NON_PE ones after them, so 108 (index 8) stands before 104
  // (index 4).
  EXPECT_EQ(ce0, (Lines{"  PE Block:100", "  PE Block:101 Fail, Task=17", "  PE Block:108",
                        "  NON_PE Block:104 Fail, Task=9", "  NON_PE Block:105", "  NON_PE Block:7021 Fail, Task=4"}));
  EXPECT_TRUE(logged("List L3 Block:CE1  Die0"));
  EXPECT_TRUE(logged("  PE Block:33 Fail, Task=2"));
  EXPECT_FALSE(logged("  PE Block:999"));
  EXPECT_FALSE(logged("  PE Block:102"));
  EXPECT_EQ(g_lines.back(), "Total fail count:PE=2, NON_PE=2");
}

TEST_P(Qc7853Test, ACeWithoutARecordSetsBothCountersToMinusOne) {
  fh()->FlhNumber = 3;
  Bytes r = l3Record();
  entry(r, 0, 0, 0x8000 | 10, 1);
  // CE 2 gets no record. The two found ones carry one failed PE block each, which gives the sum of
  // 2 in the summary line.
  for (uint8_t ce : {0, 1}) program(ce, 4, kPages - 1, redundantPage(r));
  start();
  EXPECT_EQ(c->ListL3Blocks(c.get(), c.get(), param), -1);
  // The partial sums are printed but not kept: both counters end at 0xFFFFFFFF, so a caller cannot
  // mistake an incomplete search for a real count.
  EXPECT_EQ(c->_peFailCount, 0xFFFFFFFFu);
  EXPECT_EQ(c->_nonPeFailCount, 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<int32_t>(c->_peFailCount), -1);
  ASSERT_GE(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[g_lines.size() - 2], "Total fail count:PE=2, NON_PE=0");
  EXPECT_EQ(g_lines.back(), "Some CE miss QC report 2/3");
  // The last command is a parameter block, so raw access is ended on the failing path as well.
  EXPECT_EQ(directs().back().sub, 0xBB);
}

TEST_P(Qc7853Test, OnePageReadsOnlyTheLastPage) {
  struct Case {
    const char* name;
    int damagedGroups;  // from the first
    int found;
  };
  // Fourteen groups of 288 bytes are all the page holds, so the third case leaves no copy to
  // decode. With one damaged group the record must come from a later copy.
  const Case cases[] = {{"intact", 0, 1}, {"first group damaged", 1, 1}, {"every group damaged", 14, 0}};
  uint16_t block = 9;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes page = redundantPage(qcRecord());
    std::fill(page.begin(), page.begin() + 288 * k.damagedGroups, 0);
    program(0, block, kPages - 1, page);
    start();
    Bytes store(PCIESCSI7853_ST::kQcRecordBytes, 0);
    // One buffer for CE 0; the pointers of the other CEs stay null because only CE 0 is searched.
    uint8_t* records[kCes] = {store.data()};
    uint8_t lastPage[kCes] = {};
    // The first page is given as 2 but the page count is 1, and then the last page, 63, is read in
    // place of page 2.
    EXPECT_EQ(c->FindQcReports(c.get(), records, lastPage, c.get(), param, 0, block, 2, 1, false), k.found);
    EXPECT_EQ(reads(), (std::vector<std::array<int, 3>>{{0, block, 63}}));
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.front(), "---->LIST LAST PAGE");
    const std::string found = "=====>Found R53 QC: CE0  Block" + std::to_string(block) + "  Page63  cnt=0";
    EXPECT_EQ(logged(found), k.found == 1);
    EXPECT_EQ(lastPage[0], k.found);
    EXPECT_EQ(store, k.found ? qcRecord() : Bytes(PCIESCSI7853_ST::kQcRecordBytes, 0));
    EXPECT_EQ(g_lines.back(), "Found offline QC Summary: total=" + std::to_string(k.found) + " QC=" +
                                  std::to_string(k.found) + " L3_QC=0");
    // A fresh block for each case, so no erase is needed between them.
    ++block;
  }
}

TEST_P(Qc7853Test, ARunOfPagesFindsL3AndQcRecords) {
  // Pages first + k x (dies + 2): 2, 6, 10, then the last but one and the last page.
  // Page 2 decodes both ways: its L3 record is made of QC groups, and L3 wins.
  const Bytes q = qcRecord(100);
  Bytes both(PCIESCSI7853_ST::kL3RecordBytes);
  // Lays QC groups end to end inside the L3 record: byte 12 is q[12], byte 150 is the complement
  // of q[6], and byte 300 is q[12] again (300 % 288). redundantPage then adds the complement of
  // the whole, which makes the page decode as L3 too.
  for (size_t i = 0; i < both.size(); ++i)
    both[i] = i % 288 < 144 ? q[i % 288] : static_cast<uint8_t>(~q[i % 288 - 144]);
  program(0, 9, 2, redundantPage(both));
  program(0, 9, 6, redundantPage(qcRecord(100)));
  Bytes plain = qcRecord(200);
  // Overwrites "STFW", so the version reads "R53XXXX12". The record still decodes, but it must not
  // be reported as an R53 one.
  std::memcpy(&plain[35], "XXXX", 4);
  program(0, 9, 10, redundantPage(plain));
  // Page 62 is read and holds a sound record, yet it shows up neither in the count nor in the
  // store. The two QC records come from pages 6 and 63.
  program(0, 9, 62, redundantPage(qcRecord(300)));
  program(0, 9, 63, redundantPage(qcRecord(3825)));
  // A leftover from an earlier run. The first delta below is 0:0:0, so the run must not measure
  // against it.
  c->LastQcTime = 999;
  start();
  Bytes store(5 * PCIESCSI7853_ST::kQcRecordBytes, 0);
  uint8_t* records[kCes] = {store.data()};
  uint8_t lastPage[kCes] = {};
  EXPECT_EQ(c->FindQcReports(c.get(), records, lastPage, c.get(), param, 0, 9, 2, 5, false), 3);
  EXPECT_EQ(reads(), (std::vector<std::array<int, 3>>{{0, 9, 2}, {0, 9, 6}, {0, 9, 10}, {0, 9, 62}, {0, 9, 63}}));
  EXPECT_EQ(lastPage[0], 1);
  EXPECT_EQ(Bytes(store.begin(), store.begin() + 144), qcRecord(100));
  // Records are packed without gaps: the one from page 63 follows directly in the second slot,
  // although three other pages were read between the two.
  EXPECT_EQ(Bytes(store.begin() + 144, store.begin() + 288), qcRecord(3825));
  EXPECT_EQ(Bytes(store.begin() + 288, store.end()), Bytes(3 * 144, 0));
  const std::string seq[] = {"Found R53 L3 QC: CE0  Block9  Page2  cnt=0",
                             "   0000: ",
                             "=====>Found R53 QC: CE0  Block9  Page6  cnt=1",
                             "  Time=0:1:40 ,Time Delta=0:0:0 ,Temperature:CTL=52, FLH=45, Diff=7",
                             "---->LIST LAST PAGE",
                             "=====>Found R53 QC: CE0  Block9  Page63  cnt=2",
                             "  Time=1:3:45 ,Time Delta=1:2:5 ,Temperature:CTL=52, FLH=45, Diff=7",
                             "Found offline QC Summary: total=3 QC=2 L3_QC=1"};
  // Each search starts behind the previous hit, so the lines must appear in this order while
  // others may stand between them. The second delta is 3825 - 100 = 3725 seconds, or 1:2:5.
  size_t at = 0;
  for (const std::string& s : seq) {
    const auto it = std::find_if(g_lines.begin() + static_cast<ptrdiff_t>(at), g_lines.end(),
                                 [&](const std::string& l) { return l.compare(0, s.size(), s) == 0; });
    ASSERT_NE(it, g_lines.end()) << s;
    at = static_cast<size_t>(it - g_lines.begin()) + 1;
  }
  EXPECT_EQ(std::count_if(g_lines.begin(), g_lines.end(),
                          [](const std::string& l) { return l.find("Found R53 QC") != std::string::npos; }),
            2);
  EXPECT_EQ(c->LastQcTime, 3825u);
}

TEST_P(Qc7853Test, AFailedReadFindsNothing) {
  // Page 60, then 64: past the block, refused by the drive, and the run ends there. The
  // record of page 60 is not found a second time.
  program(0, 9, 60, redundantPage(qcRecord()));
  start();
  // Null for the record and last-page arrays is allowed when the caller wants just the count and
  // the lines.
  EXPECT_EQ(c->FindQcReports(c.get(), nullptr, nullptr, c.get(), param, 0, 9, 60, 4, false), 1);
  // With two dies the step is 4, so 64 follows 60. Pages 62 and 63 are missing from the reads
  // because the refused one ends the run before them.
  EXPECT_EQ(reads(), (std::vector<std::array<int, 3>>{{0, 9, 60}, {0, 9, 64}}));
  EXPECT_EQ(g_lines.back(), "Found offline QC Summary: total=1 QC=1 L3_QC=0");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, Qc7853Test, ::testing::Values(kNvmeType, kSatType),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                           return std::string(i.param == kNvmeType ? "Nvme" : "Sat");
                         });

// ---- The report lines of records built here (no drive needed) ----

namespace {

// Checks the text alone: the driver object is built from a zeroed descriptor, opens no device and
// gets just the counts that printing needs.
class QcLines : public ::testing::Test {
 protected:
  flashtest::ScopedCurrentFolder folder;
  std::unique_ptr<Qc7853> c;

  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
    UFWDeviceDesc desc{};
    c = std::make_unique<Qc7853>(&desc, "logs");
    FH_Paramater& fh = *c->GetFH();
    fh.FlhNumber = 2;
    fh.DieNumber = 2;
    fh.Plane() = 4;
    c->SetLogSink(nullptr)->SetMsgCallback(keepLine);
    g_lines.clear();
  }
  void TearDown() override { UFWTakeCheckReports(); }
  // Empties the lines first, so the result belongs to this call. The driver's LastQcTime is left
  // alone and carries over from print to print, which the tests of the deltas rely on.
  Lines print(const Bytes& r, uint8_t ce = 1) {
    g_lines.clear();
    EXPECT_EQ(c->PrintQcReport(c.get(), c.get(), r.data(), ce), 0);
    return g_lines;
  }
};

// The 15 lines that qcRecord() yields ahead of the die lines. Tests index into them: 3 is the
// clock, 10 the scheduler status, and the line of die 0 follows at 15.
const Lines kHead = {"  FW    version:R53STFW12",   "  Boot  version:BT01", "  App   version:12a.3",
                     "  Interface:2  CLK:800Mhz",   "  Chip ID:983C98B376720810_1",
                     "  Channel ID:1",              "  Report number:3 of 5",
                     "  DLL center:24",             "  DLL offset w:3",
                     "  DLL offset r:5",            "  SCHEDLER:DISPATCH_DONE",
                     "  DF2D:7",                    "  Mark bad:300",
                     "  WindowsWidth_W:20",         "  WindowsWidth_R:10"};

Lines withHead(const Lines& tail) {
  Lines all = kHead;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

}  // namespace

TEST_F(QcLines, FourAndTwoPlanesLineForLine) {
  // "Bad" is a running total over the dies: 5 + 6 + 7 + 8 = 26 for die 0, then 26 + 10 = 36 for
  // die 1.
  EXPECT_EQ(print(qcRecord()),
            withHead({"GR Idx=3,  #CE 1  DIE 0 :Bad=26 :[P0=5  ,P1=6  ,P2=7  ,P3=8  ], WinW:10 ~30  20  250.00ps, "
                      "WinR:40 ~50  10  125.00ps, SSD_BinFF",
                      "GR Idx=3,  #CE 1  DIE 1 :Bad=36 :[P0=1  ,P1=2  ,P2=3  ,P3=4  ], WinW:10 ~30  20  250.00ps, "
                      "WinR:40 ~50  10  125.00ps, SSD_BinFF",
                      "  #CE 1  Retry=10  [P0=1  ,P1=2  ,P2=3  ,P3=4  ]",
                      "  Time=1:3:45 ,Time Delta=0:0:0 ,Temperature:CTL=52, FLH=45, Diff=7"}));
  EXPECT_EQ(c->GetFH()->SsdBinPass, 0u);
  c->GetFH()->Plane() = 2;
  c->LastQcTime = 0;
  // With two planes the totals are 11 and 11 + 3 = 14, and die 1 still takes its counts from
  // offset 108. Retry stays 10 although two of its four counts are shown.
  EXPECT_EQ(print(qcRecord(), 12),
            withHead({"GR Idx=3,  #CE 12 DIE 0 :Bad=11 :[P0=5  ,P1=6  ], WinW:10 ~30  20  250.00ps, "
                      "WinR:40 ~50  10  125.00ps, SSD_BinFF",
                      "GR Idx=3,  #CE 12 DIE 1 :Bad=14 :[P0=1  ,P1=2  ], WinW:10 ~30  20  250.00ps, "
                      "WinR:40 ~50  10  125.00ps, SSD_BinFF",
                      "  #CE 12 Retry=10  [P0=1  ,P1=2  ]",
                      "  Time=1:3:45 ,Time Delta=0:0:0 ,Temperature:CTL=52, FLH=45, Diff=7"}));
  c->GetFH()->Plane() = 3;
  c->LastQcTime = 0;
  // Three planes have no layout of their own: the die and retry lines drop out and the time line
  // follows the head directly.
  EXPECT_EQ(print(qcRecord()), withHead({"  Time=1:3:45 ,Time Delta=0:0:0 ,Temperature:CTL=52, FLH=45, Diff=7"}));
}

TEST_F(QcLines, TimesDeltasAndTemperatures) {
  auto line = [](const std::string& time, const std::string& delta, const std::string& temperatures) {
    return "  Time=" + time + " ,Time Delta=" + delta + " ,Temperature:CTL=52" + temperatures;
  };
  struct Stamps {
    uint64_t first, second;
    std::string firstTime, secondTime, secondDelta;
  };
  const Stamps stamps[] = {
      {100, 3825, "0:1:40", "1:3:45", "1:2:5"},
      // Past 16 bits of seconds the delta still comes from the whole stamp.
      {70000, 70100, "19:26:40", "19:28:20", "0:1:40"},
      // Hours beyond 16 bits wrap.
      {65536ull * 3600 + 61, 65536ull * 3600 + 62, "0:1:1", "0:1:2", "0:0:1"},
  };
  for (const Stamps& k : stamps) {
    SCOPED_TRACE(k.firstTime);
    // Zero stands for no earlier report, so the first print shows a delta of 0:0:0. It also leaves
    // its stamp behind for the second print to measure against.
    c->LastQcTime = 0;
    EXPECT_EQ(print(qcRecord(k.first)).back(), line(k.firstTime, "0:0:0", ", FLH=45, Diff=7"));
    EXPECT_EQ(print(qcRecord(k.second)).back(), line(k.secondTime, k.secondDelta, ", FLH=45, Diff=7"));
  }
  struct Temperature {
    int16_t flash;
    std::string tail;
  };
  // Flash temperatures from -500 to 500 are printed, the ends included. One step beyond, the FLH
  // and Diff parts are left out. Diff is controller minus flash: 52 - 500 = -448 and 52 + 500 =
  // 552.
  const Temperature temperatures[] = {{600, ""},       {501, ""}, {-501, ""}, {500, ", FLH=500, Diff=-448"},
                                      {-500, ", FLH=-500, Diff=552"}};
  for (const Temperature& k : temperatures) {
    SCOPED_TRACE(k.flash);
    c->LastQcTime = 0;
    Bytes r = qcRecord();
    // A negative value is stored as two's complement, -500 as 0xFE0C, and must be read back with
    // its sign.
    put16(r, 60, static_cast<uint16_t>(k.flash));
    EXPECT_EQ(print(r).back(), line("1:3:45", "0:0:0", k.tail));
  }
  EXPECT_EQ(PCIESCSI7853_ST::FormatHms(3825), "1:3:45");
  // Both results are held before either is compared, so the second call must not overwrite the
  // first.
  const std::string one = PCIESCSI7853_ST::FormatHms(3825), two = PCIESCSI7853_ST::FormatHms(3725);
  EXPECT_EQ(one, "1:3:45");
  EXPECT_EQ(two, "1:2:5");
}

TEST_F(QcLines, SchedulerStatusAndClockOutsideTheirTables) {
  struct Case {
    int byte, value;
    std::string line;
    size_t at;
  };
  // Status values up to 8 have a name and larger ones print as a number. The clock comes from a
  // table rather than a factor: 8 gives 800 but 10 gives 1200, and values outside print 0.
  const Case cases[] = {{70, 0, "  SCHEDLER:DISPATCHING", 10},  {70, 8, "  SCHEDLER:ZQ_FAIL", 10},
                        {70, 9, "  SCHEDLER:9", 10},            {70, 12, "  SCHEDLER:12", 10},
                        {72, 40, "  Interface:2  CLK:0Mhz", 3}, {72, 11, "  Interface:2  CLK:0Mhz", 3},
                        {72, 10, "  Interface:2  CLK:1200Mhz", 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Bytes r = qcRecord();
    r[static_cast<size_t>(k.byte)] = static_cast<uint8_t>(k.value);
    const Lines l = print(r);
    ASSERT_GT(l.size(), k.at);
    EXPECT_EQ(l[k.at], k.line);
  }
  // No clock: no window time rather than a division by zero.
  Bytes r = qcRecord();
  // Value 40 gives a clock of 0, the divisor of the window time. The widths 20 and 10 must still
  // be printed, with 0.00ps beside them.
  r[72] = 40;
  const Lines l = print(r);
  ASSERT_GT(l.size(), 15u);
  EXPECT_EQ(l[15],
            "GR Idx=3,  #CE 1  DIE 0 :Bad=26 :[P0=5  ,P1=6  ,P2=7  ,P3=8  ], WinW:10 ~30  20  0.00ps, "
            "WinR:40 ~50  10  0.00ps, SSD_BinFF");
  EXPECT_EQ(PCIESCSI7853_ST::ComputeTapWindow(10, 30, 24, 0), 0.0f);
}

TEST_F(QcLines, TheLastBinDecidesThePass) {
  // A Micron TLC record of two dies and two planes whose list passes a plane with at most 10
  // bad blocks into bin 1 and fails the others into bin 5.
  FH_Paramater& fh = *c->GetFH();
  fh.id[0] = 0x2C;
  fh.LevelCount() = 8;
  fh.b3D() = 1;
  fh.Design() = 0x40;
  fh.Plane() = 2;
  // The 1000 blocks a plane are split low byte first, E8 then 03, and agree with the MaxBlock
  // column of the list below.
  fh.P[31] = 1000 & 0xFF;
  fh.P[32] = 1000 >> 8;
  fh.ChannelNumber() = 1;
  fh.CEPerSelect = 2;
  fh.CEDivisor = 1;
  fh.Block_Per_Die = 2000;
  for (auto& e : fh.GoodBlockCount)
    for (auto& g : e) g = 1000;
  std::string list = "Version,60,free\n";
  for (int i = 0; i < 5; ++i) list += "note\n";
  // The row has to match the record set above to be picked: design 64 is 0x40, followed by two
  // dies, two planes and 1000 blocks. The 10 under B01_ is the limit for bin 1.
  list += "Label,Maker,Cell,Gen,Design,Die,Plane,MaxBlock,B01_,b,c,d\nr,1,2,5,64,2,2,1000,10,0,0,0\n";
  struct Case {
    uint16_t die1Plane0;
    const char* bin;
    uint32_t pass;
  };
  // Die 0 stays at 5 and 6 bad blocks, within the limit, so the count of die 1 decides. 10 still
  // passes and 11 does not.
  const Case cases[] = {{4, "SSD_Bin1", 1}, {11, "SSD_Bin5", 0}, {10, "SSD_Bin1", 1}};
  // The run with the list comes first, then the file is removed. The same object must then answer
  // SSD_BinFF, so it may not go on using the list it read before.
  for (bool withList : {true, false}) {
    if (withList) flashtest::writeFile("SSDBinList.csv", list);
    else std::filesystem::remove("SSDBinList.csv");
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.bin) + (withList ? "" : ", no list"));
      Bytes r = qcRecord();
      put16(r, 100 + 4 * 2, k.die1Plane0);
      // A value that is neither 0 nor 1, so the check below shows that the print really set it.
      fh.SsdBinPass = 7;
      const Lines l = print(r);
      ASSERT_GT(l.size(), 16u);
      EXPECT_NE(l[16].find(withList ? k.bin : "SSD_BinFF"), std::string::npos) << l[16];
      EXPECT_EQ(fh.SsdBinPass, withList ? k.pass : 0u);
    }
  }
}

TEST_F(QcLines, SixPeBlocksADieAreKept) {
  Bytes r = l3Record();
  // All twelve PE entries of die 1 (planes 0-3 of groups 0-2), two of them failed.
  for (int g = 0; g < 3; ++g)
    for (int p = 0; p < 4; ++p) entry(r, 1, g * 8 + p, static_cast<uint16_t>(200 + g * 8 + p));
  entry(r, 1, 2, 0x8000 | 202, 5);
  entry(r, 1, 16, 0x8000 | 216, 6);
  entry(r, 1, 4, 0x8000 | 300, 7);  // NON_PE: never kept
  c->_peFailCount = 0;
  c->_nonPeFailCount = 0;
  // Without counting the counters must stay at zero, so that run goes first. The lines and the
  // kept blocks are the same in both.
  for (bool count : {false, true}) {
    SCOPED_TRACE(count);
    g_lines.clear();
    EXPECT_EQ(c->PrintPeBlockList(c.get(), c.get(), r.data(), 3, count), 0);
    // The first six in record order. Block 202 is among them although it failed, stored without
    // its fail bit; 210 and later are listed but find no room.
    EXPECT_EQ(std::vector<uint16_t>(c->_ceBlockList[3][1], c->_ceBlockList[3][1] + 6),
              (std::vector<uint16_t>{200, 201, 202, 203, 208, 209}));
    for (int die : {0, 2, 3})
      EXPECT_EQ(std::vector<uint16_t>(c->_ceBlockList[3][die], c->_ceBlockList[3][die] + 6),
                std::vector<uint16_t>(6, 0xFFFF));
    EXPECT_EQ(c->_peFailCount, count ? 2u : 0u);
    EXPECT_EQ(c->_nonPeFailCount, count ? 1u : 0u);
    ASSERT_EQ(g_lines.size(), 13u);
    EXPECT_EQ(g_lines[2], "  PE Block:202 Fail, Task=5");
    EXPECT_EQ(g_lines[8], "  PE Block:216 Fail, Task=6");
    EXPECT_EQ(g_lines[12], "  NON_PE Block:300 Fail, Task=7");
  }
}

TEST_F(QcLines, EntriesOutsideTheListAreListedButNotKept) {
  Bytes r = l3Record();
  // Dies 4, 5 and 7 lie beyond the four dies the list holds for a CE, and die 1 lies within it.
  // None of the entries has the fail bit, so the counters do not move.
  for (int die : {1, 4, 5, 7}) entry(r, die, 0, static_cast<uint16_t>(400 + die));
  struct Case {
    uint8_t ce;
    std::vector<int> keptDies;
  };
  // The list has room for CEs 0 to 15, so 16 is the first one past it and 15 the last one kept.
  const Case cases[] = {{20, {}}, {16, {}}, {15, {1}}, {0, {1}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.ce));
    for (auto& ce : c->_ceBlockList)
      for (auto& die : ce) std::fill(std::begin(die), std::end(die), 0xFFFF);
    // Whatever lies around the list must stay as it was.
    std::vector<uint8_t> image(reinterpret_cast<const uint8_t*>(c.get()),
                               reinterpret_cast<const uint8_t*>(c.get()) + sizeof(Qc7853));
    g_lines.clear();
    EXPECT_EQ(c->PrintPeBlockList(c.get(), c.get(), r.data(), k.ce, true), 0);
    EXPECT_EQ(g_lines, (Lines{"  PE Block:401", "  PE Block:404", "  PE Block:405", "  PE Block:407"}));
    std::vector<uint8_t> after(reinterpret_cast<const uint8_t*>(c.get()),
                               reinterpret_cast<const uint8_t*>(c.get()) + sizeof(Qc7853));
    // The list's offset inside the object splits the comparison into the bytes before it and the
    // bytes behind it. The list itself is left out, since it may change.
    const size_t listAt = static_cast<size_t>(reinterpret_cast<const uint8_t*>(&c->_ceBlockList[0][0][0]) -
                                              reinterpret_cast<const uint8_t*>(c.get()));
    const size_t listBytes = sizeof c->_ceBlockList;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<ptrdiff_t>(listAt), after.begin()));
    EXPECT_TRUE(std::equal(image.begin() + static_cast<ptrdiff_t>(listAt + listBytes), image.end(),
                           after.begin() + static_cast<ptrdiff_t>(listAt + listBytes)));
    for (int ce = 0; ce < 16; ++ce)
      for (int die = 0; die < 4; ++die) {
        const bool kept = ce == k.ce && std::count(k.keptDies.begin(), k.keptDies.end(), die) != 0;
        // For CE 15 and CE 0 the one kept block is 401 in die 1, first slot. The other first slots
        // and the second slots must still hold the 0xFFFF set above.
        EXPECT_EQ(c->_ceBlockList[ce][die][0], kept ? 400 + die : 0xFFFF) << ce << " " << die;
        EXPECT_EQ(c->_ceBlockList[ce][die][1], 0xFFFF);
      }
  }
}
