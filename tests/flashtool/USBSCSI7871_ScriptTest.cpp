// The 7871 class's script path on the simulated burner, its clock and AC timing tables and the
// timing fields it writes into the sequencer code page.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Class7871Support.h"
#include "sim/NandSequencer.h"

using namespace test7871;

namespace {

// A sequencer script that reads page 1 of block 2 into the data buffer, zero-padded to `length`.
Bytes readScript(size_t length) {
  // The row byte holds the block from bit 6 up and the page in the low six bits: (2 << 6) | 1 =
  // 0x81. The program script in the write-and-read-back test uses the same byte, so both address
  // one page.
  Bytes s = {0xCA, 9, 0x00, 0xC2, 0x00, 0xA0, 0xC2, 0x30, 0xCB, 0xDA, 16, 0xCE, 0xA0, 0, 0, uint8_t((2 << 6) | 1), 0, 0, 0,
             0xAE, 0xAF};
  // The script itself is 21 bytes; a smaller `length` would cut off its end instead of padding it.
  s.resize(length, 0);
  return s;
}

class Script7871 : public Class7871 {
 protected:
  // The command blocks of the journal (the C0 phases' data) and each one's data phase.
  struct Sent {
    Bytes block;
    std::string phases;
    Bytes dataOut;
    uint32_t dataIn = 0;
  };
  // Splits the journal at each C0 phase: that phase starts a new entry, and the phases after it
  // add their code, data or length to the same entry. Journal entries from earlier calls are
  // included, so clear the journal first when only one call matters.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& e : phases()) {
      if (e.cdb[2] == 0xC0) out.push_back({e.dataOut, "", {}, 0});
      // Phases before the first C0 belong to no block, and `out.back()` needs a non-empty vector.
      if (out.empty()) continue;
      // Exactly two hex digits, a space and the terminator.
      char t[4];
      std::snprintf(t, sizeof t, "%02X ", e.cdb[2]);
      out.back().phases += t;
      if (e.cdb[2] == 0xC1) out.back().dataOut = e.dataOut;
      if (e.cdb[2] == 0xC2) out.back().dataIn = e.transferLength;
      EXPECT_EQ(e.timeout, 20u);
    }
    return out;
  }
};

}  // namespace

TEST_F(Script7871, AShortScriptGoesPaddedToWholeSectorsOnItsCe) {
  auto c = open(Mode::Burner);
  const Bytes script = readScript(100);
  EXPECT_EQ(c->_Dev_IssueIOCmd(script.data(), 100, 0, 1, nullptr, 0), 0);
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // 100 bytes round up to 512 = 0x200, stored low byte first, so only byte 53 is non-zero. The 128
  // is the same length in 4-byte units, and byte 58 carries the CE.
  EXPECT_EQ(s[0].block, block(0xD1, 128, 0x52, {{53, 0x02}, {58, 1}}));  // 512 in bytes 52-55
  EXPECT_EQ(s[0].phases, "C0 C1 C3 ");
  Bytes padded = script;
  padded.resize(512, 0);
  EXPECT_EQ(s[0].dataOut, padded);
  const auto scripts = sim::nand::scriptJournal(drive());
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].ce, 1);
  EXPECT_TRUE(scripts[0].accepted);
}

TEST_F(Script7871, PhasesByMode) {
  auto c = open(Mode::Burner);
  const Bytes script = readScript(512);
  // A page the script reads back: it is the data the 'Q' phase left, read through buffer 0.
  struct Row {
    const char* name;
    uint8_t mode;
    uint32_t dataLength;
    std::vector<Bytes> blocks;
    int result;
  };
  // The lengths follow the data: 1024 bytes give a count of 256 and 0x04 in byte 53, 2048 give 512
  // and 0x08. Mode 3 transfers a full 512 bytes even when the caller wants 16, so a request for
  // 600 cannot be met and returns 3 before the script is sent.
  const Row rows[] = {
      {"mode 11h: the data phase alone", 0x11, 1024, {block(0xD1, 256, 0x51, {{53, 0x04}})}, 0},
      {"mode 1: data, then the script", 0x01, 1024,
       {block(0xD1, 256, 0x51, {{53, 0x04}}), block(0xD1, 128, 0x52, {{53, 0x02}, {58, 1}})}, 0},
      {"mode 2: the script, then the data read", 0x02, 2048,
       {block(0xD1, 128, 0x52, {{53, 0x02}, {58, 1}}), block(0xD2, 512, 0xD1, {{53, 0x08}})}, 0},
      {"mode 3: the script, then the 512-byte report with selector 2", 0x03, 16,
       {block(0xD1, 128, 0x52, {{53, 0x02}, {58, 1}}), block(0xD2, 128, 0xD1, {{49, 2}, {53, 0x02}})}, 0},
      {"mode 3 past the report: refused, nothing sent", 0x03, 600, {}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without this, `sent()` would also return the blocks of the earlier rows.
    sim::vendor::clearJournal(drive());
    Bytes data(std::max<uint32_t>(r.dataLength, 1), 0x3C);
    EXPECT_EQ(c->_Dev_IssueIOCmd(script.data(), 512, r.mode, 1, data.data(), r.dataLength), r.result);
    const auto s = sent();
    // Must be fatal, because the loop below indexes `r.blocks` by the number of blocks sent.
    ASSERT_EQ(s.size(), r.blocks.size());
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].block, r.blocks[i]) << i;
  }
  // The report's first 16 bytes, where the burner keeps the last script's error report.
  Bytes report(16, 0xEE);
  ASSERT_EQ(c->_Dev_IssueIOCmd(script.data(), 512, 3, 1, report.data(), 16), 0);
  Bytes whole(512, 0xEE);
  // Reads the same report directly through selector 2, with no script triggered in between to
  // replace it.
  ASSERT_EQ(c->Dev_ReadDDR(whole.data(), 512, 2), 0);
  EXPECT_EQ(report, Bytes(whole.begin(), whole.begin() + 16));
  // If neither call wrote anything, both buffers would still hold 0xEE and the comparison above
  // would pass.
  EXPECT_NE(report, Bytes(16, 0xEE));
}

TEST_F(Script7871, DataWrittenAndReadBackThroughTheScripts) {
  auto c = open(Mode::Burner);
  // The read script takes the page the program script wrote from the data phase.
  const Bytes program = {0xCA, 8, 0x00, 0xC2, 0x80, 0xA0, 0xDC, 0xC2, 0x10, 0xCB, 0xCE, 0xA0, 0, 0, uint8_t((2 << 6) | 1),
                         0, 0, 0, 0xAE, 0xAF};
  const uint32_t page = 4096;  // the flash section's default page
  Bytes data(page, 0);
  // Neighbouring bytes differ and the pattern repeats only every 256 bytes: index 0 gives 3, index
  // 1 gives 10, index 37 gives 262, which wraps to 6. A shifted or partly filled page therefore
  // shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  // Mode 1 sends the data before the script, so the page is already in the buffer when the script
  // programs it. The read below uses mode 2, where the script must fill the buffer before the data
  // phase fetches it.
  ASSERT_EQ(c->_Dev_IssueIOCmd(program.data(), uint32_t(program.size()), 1, 0, data.data(), page), 0);
  Bytes back(page, 0);
  const Bytes read = readScript(64);
  ASSERT_EQ(c->_Dev_IssueIOCmd(read.data(), 64, 2, 0, back.data(), page), 0);
  EXPECT_EQ(back, data);
  // The inherited buffer reads and writes take the same phases.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(c->Dev_WriteBuffer(0, data.data(), 512), 0);
  EXPECT_EQ(c->Dev_ReadBuffer(5, back.data(), 512), 0);
  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].block, block(0xD1, 128, 0x51, {{53, 0x02}}));
  // The buffer number 5 lands in byte 49; the write above used buffer 0, so its block leaves that
  // byte out.
  EXPECT_EQ(s[1].block, block(0xD2, 128, 0xD1, {{49, 5}, {53, 0x02}}));
}

TEST_F(Script7871, FailingPhasesAndRefusedScripts) {
  const Bytes script = readScript(512);
  struct Row {
    const char* name;
    uint8_t failedSub;  // the sub-op whose block fails
    uint8_t mode;
    int result;
    const char* line;
  };
  // The result tells which phase stopped the call: 1 for data out, 2 for the trigger, 3 for a
  // read. Modes 2 and 3 both read with sub-op D1, so they share a result and a log line.
  const Row rows[] = {
      {"the data phase", 0x51, 0x01, 1, "Write DDR fail \n"},
      {"the trigger", 0x52, 0x01, 2, "Trigger DDR fail \n"},
      {"the data read", 0xD1, 0x02, 3, "Read DDR fail \n"},
      {"the report read", 0xD1, 0x03, 3, "Read DDR fail \n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new instance for each row keeps the log count at one, even though the last two rows expect
    // the same line.
    auto c = open(Mode::Burner);
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    // The fault is matched on the sub-op in the low byte, for example 0x78710051 for the data
    // phase.
    f.opcode = 0x78710000u | r.failedSub;
    f.blockFailed = true;
    drive().faults().add(f);
    Bytes data(512, 0);
    EXPECT_EQ(c->_Dev_IssueIOCmd(script.data(), 512, r.mode, 0, data.data(), 16), r.result);
    EXPECT_EQ(count(c->logText(), r.line), 1u);
  }
  // A script the staging buffer cannot hold: refused before any phase.
  auto c = open(Mode::Burner);
  const Bytes big(8192, 0xCA);
  Bytes data(512, 0);
  // Mode 1 normally sends data first, yet nothing may reach the journal here, so the script's size
  // has to be checked before the data phase. The result is the trigger's 2, while the direct call
  // below returns 1.
  EXPECT_EQ(c->_Dev_IssueIOCmd(big.data(), 8192, 0x01, 0, data.data(), 512), 2);
  EXPECT_EQ(c->Dev_TriggerDDR(0, big.data(), 8192, 0, 0), 1);
  EXPECT_TRUE(journal().empty());
  UFWTakeCheckReports();
}

TEST_F(Script7871, ClockAndAcTimingTables) {
  auto c = open(Mode::Burner);
  struct Clock {
    uint32_t index, mhz;
  };
  // Index 15 is the last entry; anything beyond it yields 0.
  for (const Clock k : {Clock{0, 20}, Clock{7, 444}, Clock{14, 1200}, Clock{15, 1400}, Clock{16, 0}, Clock{99, 0}})
    EXPECT_EQ(c->LookupTableValue(k.index), k.mhz) << k.index;
  struct Row {
    int clock;
    uint32_t adl, whr, whr2;
  };
  // Marks an output that was not written. Zero would not do, since it is a real table value, such
  // as `whr` at 40 to 166 MHz.
  constexpr uint32_t kLeft = 0xAAAA;
  // Clocks match exactly and are not rounded to a neighbour: 101 finds nothing although 100 is
  // listed. `adl` and `whr2` are separate columns, as 400 (51 and 50) and 700 (131 and 130) show.
  const Row rows[] = {
      {40, 6, 0, 0},      {90, 11, 0, 11},    {100, 11, 0, 11},   {133, 11, 0, 11},   {166, 15, 0, 15},
      {200, 24, 4, 24},   {266, 24, 4, 24},   {300, 41, 11, 41},  {333, 41, 11, 41},  {350, 43, 11, 43},
      {400, 51, 14, 50},  {466, 60, 18, 60},  {600, 81, 27, 81},  {700, 131, 40, 130}, {222, kLeft, kLeft, kLeft},
      {101, kLeft, kLeft, kLeft},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.clock);
    uint32_t adl = kLeft, whr = kLeft, whr2 = kLeft;
    // The result is 0 for an unlisted clock too; only the log line and the untouched outputs
    // reveal the miss.
    EXPECT_EQ(c->GetACTimingTable(r.clock, &adl, &whr, &whr2), 0);
    EXPECT_EQ(adl, r.adl);
    EXPECT_EQ(whr, r.whr);
    EXPECT_EQ(whr2, r.whr2);
  }
  const std::string log = c->logText();
  EXPECT_EQ(count(log, "GetACTimingTable:can't get table for flash clk 222 Mhz"), 1u);
  EXPECT_EQ(count(log, "GetACTimingTable:can't get table for flash clk 101 Mhz"), 1u);
  // Proves that the listed clocks log no miss.
  EXPECT_EQ(count(log, "can't get table"), 2u);
}

TEST_F(Script7871, TimingFieldsByLayout) {
  auto c = open(Mode::Burner);
  Bytes source(40);
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(0x30 + i);  // 0x30 .. 0x57
  // Small enough to stay readable after the shifts: Hynix gets 5 x 2 + 2 = 12, the other wide
  // layouts keep 5.
  source[9] = 5;
  source[8] = 0x31;  // bit 0 set
  struct Row {
    const char* name;
    uint8_t maker;
    bool n48r;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // the page bytes written
  };
  // With this source, (0x3B & 7) << 5 = 0x60 and bit 0 of 0x3A is clear, so the group is 0x60 and
  // byte 1962 becomes 0x64.
  const uint8_t group = uint8_t(((source[11] & 7) << 5) | ((source[10] & 1) << 4));
  // Products are cut to one byte: source[13] gives 61 x 4 = 244, but source[24] gives 72 x 4 =
  // 288, stored as 32. Unlike the short layout, source[19] is written here unmasked.
  const auto wide = [&](uint8_t b2030, uint8_t b2031) {
    std::vector<std::pair<size_t, uint8_t>> b = {
        {1946, source[15]}, {1947, 0}, {1948, source[15]}, {1949, 0},
        {1954, source[19]}, {1955, 0}, {1956, source[19]}, {1957, 0},
        {1962, uint8_t(group | (source[20] & 15))}, {1963, 0}, {1964, uint8_t(group | (source[20] & 15))}, {1965, 0},
        {1970, uint8_t(group | (source[21] & 15))}, {1971, 0}, {1972, uint8_t(group | (source[21] & 15))}, {1973, 0},
        {2010, uint8_t(source[13] * 4)}, {2011, uint8_t(source[13] * 4)}, {2014, uint8_t(source[14] * 4)},
        {2015, uint8_t(source[14] * 4)}, {2018, uint8_t(source[24] * 4)}, {2019, uint8_t(source[24] * 4)},
        {2022, uint8_t(source[23] * 4)}, {2023, uint8_t(source[23] * 4)}, {2026, uint8_t(source[22] * 4)},
        {2027, uint8_t(source[22] * 4)}, {2030, b2030}, {2031, b2031}, {2032, source[1]}, {2033, 0},
        {2034, source[2]}, {2035, 0}, {2036, source[38]}, {2037, source[39]}};
    return b;
  };
  // Works out to 0xC0 | 0x10 | 0x08 | 0x01 = 0xD9; the Micron packing below gives 0x0D from the
  // same source.
  const uint8_t plain2030 =
      uint8_t(((source[6] & 7) << 5) | ((source[5] & 1) << 4) | ((source[4] & 7) << 1) | (source[3] & 1));
  const uint8_t micron2030 = uint8_t(((source[6] & 15) << 1) | (source[5] & 1));
  // Up to source[15], field n goes to byte 116 + n. Bytes 123 and 128 are missing because they
  // must stay untouched.
  const auto shortLayout = [&]() {
    std::vector<std::pair<size_t, uint8_t>> b = {
        {119, source[3]},        {120, source[4]},        {121, source[5]},        {122, source[6]},
        {124, source[8]},        {125, source[9]},        {126, uint8_t(source[10] & 1)}, {127, uint8_t(source[11] & 7)},
        {129, source[13]},       {130, source[14]},       {131, source[15]},       {132, uint8_t(source[19] & 15)},
        {133, uint8_t(source[19] & 15)}, {134, uint8_t(source[20] & 15)}, {135, uint8_t(source[20] & 15)},
        {136, uint8_t(source[21] & 15)}, {137, uint8_t(source[21] & 15)}, {138, source[22]}, {139, source[23]},
        {140, source[24]}};
    return b;
  };
  // The N48R row keeps Micron's maker byte, which shows that the flag overrides the maker's wide
  // layout.
  const Row rows[] = {
      {"Hynix: n = source[9] x 2 + 2", 0xAD, false, wide(plain2030, uint8_t((12 << 1) | 1))},
      {"Micron", 0x2C, false, wide(micron2030, uint8_t((5 << 1) | 1))},
      {"Intel", 0x89, false, wide(micron2030, uint8_t((5 << 1) | 1))},
      {"Samsung", 0xEC, false, wide(plain2030, uint8_t((5 << 1) | 1))},
      {"Toshiba", 0x98, false, shortLayout()},
      {"an N48R part", 0x2C, true, shortLayout()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // One instance serves all rows, so both inputs are set each time and nothing carries over.
    c->fh().id[0] = r.maker;
    c->fh().bN48R = r.n48r;
    Bytes page(4096, 0xEE);
    // Starting from the filler makes a write to any unlisted byte fail too.
    Bytes expected = page;
    for (const auto& [at, v] : r.bytes) expected[at] = v;
    EXPECT_EQ(c->FillTimingParams(page.data(), source.data()), 0);
    for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], expected[i]) << "byte " << i;
  }
}
