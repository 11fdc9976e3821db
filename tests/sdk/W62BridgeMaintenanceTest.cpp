// The maintenance sub-commands of the simulated W62 bridge, reached by tunnel blocks built here
// by hand: each reply in its layout, the page command's planted pages, what the bridge records,
// the INQUIRY header words and the configured faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "features/ScsiFunction.h"
#include "sim/W62Bridge.h"
#include "transport/NvmeTunnel.h"

namespace {

using namespace sdktest;
using Bytes = std::vector<uint8_t>;

// Values for the direction argument of `Execute`. Commands without data appear below with both
// `kNone` and `kOut`, so for those it is the empty buffer that means nothing is transferred.
constexpr uint8_t kIn = 1, kOut = 0, kNone = 2;

// Low byte first. Each byte is widened before its shift so that a top byte of 0x80 or more never
// shifts into the sign bit of an int. The index is unchecked: `at + 3` must lie inside the buffer.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One long-form command after the key: the block's opcode, NUMD from the length, byte 48, 49
// and bytes 52-55; `edit` changes the block further.
int longCommand(uint8_t opcode, uint8_t sub, uint8_t parameter, uint32_t dword13, Bytes& data, uint8_t direction,
                const std::function<void(uint8_t*)>& edit = nullptr) {
  // Zeroed, so any field a test doesn't set goes out as 0.
  uint8_t block[512] = {};
  block[0] = opcode;
  // A count of dwords: 4096 bytes give 1024, an empty buffer gives 0. A length that is not a
  // multiple of 4 would be rounded down.
  put32(&block[40], static_cast<uint32_t>(data.size() / 4));
  block[48] = sub;
  block[49] = parameter;
  put32(&block[52], dword13);
  // Runs last, so it can overwrite the fields filled above, as the chunked write does with byte 55
  // and sub-command 0x03 with byte 40.
  if (edit) edit(block);
  CNvmepassCommand t;
  return t.Execute('E', block, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()), direction, 20,
                   INVALID_HANDLE_VALUE);
}

// The adapter is gone when this returns, and `longCommand` uses a tunnel object of its own. The
// unlocked state therefore lives in the simulated drive, and one call serves all later commands
// until the drive is dropped.
int keyed() {
  CNvmeAdapter a;
  return a.SendKey('E', 0);
}

sim::Drive& bridgeDrive(sim::Machine& m) {
  return *m.drive(1);
}

}  // namespace

// Each case gets a fresh machine configured by `sdk`, sends the key, issues one 0xD2 read and
// hands the reply to `check`. The 0xE1 sizes round up: 2050 hex digits make a 1025-byte log, which
// is reported as 3, as 512-byte units would give.
TEST(W62BridgeMaintenance, ReadsAnswerInTheirLayouts) {
  struct Case {
    const char* name;
    nlohmann::json sdk;
    uint8_t sub, parameter;
    uint32_t dword13;
    size_t length;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {"0x82 generated counters at tunnel offset 8",
       {},
       0x82,
       0,
       8,
       16,
       [](const Bytes& b) {
         // The values follow the requested offset: 8 comes back in the first dword and again in
         // byte 8, and the second dword is one higher.
         EXPECT_EQ(le32(b, 0), 8u);
         EXPECT_EQ(le32(b, 4), 9u);
         EXPECT_EQ(b[8], 8);
       }},
      {"0x82 counters the test set",
       {{"counters", {{"3", "0102030405060708090A"}}}},
       0x82,
       0,
       3,
       16,
       [](const Bytes& b) {
         // The configured string is in byte order, so 01 02 03 04 reads as 0x04030201. Its ten
         // bytes end at index 9, and the reply is zero after them.
         EXPECT_EQ(le32(b, 0), 0x04030201u);
         EXPECT_EQ(b[9], 0x0A);
         EXPECT_EQ(b[10], 0);
       }},
      {"0xA0 at an offset",
       {},
       0xA0,
       0,
       3,
       4096,
       [](const Bytes& b) {
         EXPECT_EQ(b[0], 3);
         // Byte i holds the low byte of offset + i, so the last one is 4098 & 0xFF = 2.
         EXPECT_EQ(b[4095], (3 + 4095) & 0xFF);
       }},
      {"0xE1 size of the log directory", {}, 0xE1, 0x02, 0x8802, 4, [](const Bytes& b) { EXPECT_EQ(le32(b, 0), 1u); }},
      {"0xE1 size above the log",
       {{"logUnits", {{"4225", 70000}}}},
       0xE1,
       0x02,
       0x8110,
       4,
       [](const Bytes& b) { EXPECT_EQ(le32(b, 0), 70000u); }},
      {"0xE1 size of a 1025-byte log 0x32",
       {{"log32", std::string(2050, '0')}},
       0xE1,
       0x02,
       0x8132,
       4,
       [](const Bytes& b) { EXPECT_EQ(le32(b, 0), 3u); }},
      {"0x88 log directory, 0xFF after it",
       {},
       0x88,
       0x02,
       0,
       1024,
       [](const Bytes& b) {
         EXPECT_EQ(le32(b, 0), 0x20100001u);
         EXPECT_EQ(le32(b, 8), 0xFFFFFFFFu);
         EXPECT_EQ(b[1023], 0xFF);
       }},
      {"0x81/0x10 one byte per entry",
       {},
       0x81,
       0x10,
       0,
       512,
       [](const Bytes& b) {
         EXPECT_EQ(b[0], 0xE5);
         EXPECT_EQ(b[3], 0);
       }},
      {"0x81/0x32 groups",
       {{"log32", "0A000007"}},
       0x81,
       0x32,
       0,
       512,
       [](const Bytes& b) {
         // Bytes 0A 00 00 07 read low byte first. The dword after the configured log is zero,
         // unlike the log directory above, which is followed by 0xFF.
         EXPECT_EQ(le32(b, 0), 0x0700000Au);
         EXPECT_EQ(le32(b, 4), 0u);
       }},
      {"0x81/0x26 boundaries and record words",
       {},
       0x81,
       0x26,
       0,
       30720,
       [](const Bytes& b) {
         EXPECT_EQ(b[258], 1);
         EXPECT_EQ(b[264], 4);
         EXPECT_EQ(b[266], 0);
         EXPECT_EQ(le32(b, 516), 0x80000100u);
         EXPECT_EQ(b[30719], 0xFF);
       }},
      {"0x81/0x27 virtual block values",
       {},
       0x81,
       0x27,
       0,
       8192,
       [](const Bytes& b) {
         // Two bytes per entry, low byte first: entry 300 sits at bytes 600 and 601 as 0x2C, 0x01.
         EXPECT_EQ(b[2 * 300], 300 & 0xFF);
         EXPECT_EQ(b[2 * 300 + 1], 300 >> 8);
       }},
      {"0x81/0x11 offset table and words",
       {},
       0x81,
       0x11,
       0,
       33792,
       [](const Bytes& b) {
         EXPECT_EQ(b[2], 2);
         EXPECT_EQ(b[6], 0);
         EXPECT_EQ(le32(b, 1024), 0x05000001u);
         EXPECT_EQ(le32(b, 1036), 0x38003004u);
       }},
      {"0x81/0x20 block table and its end mark",
       {{"blockTable", {{3, 40}, {1, 0x0FFFFFFF}}}},
       0x81,
       0x20,
       0,
       16384,
       [](const Bytes& b) {
         EXPECT_EQ(le32(b, 0), 3u);
         EXPECT_EQ(le32(b, 4), 40u);
         EXPECT_EQ(le32(b, 12), 0x0FFFFFFFu);
         // Each configured pair takes two dwords, so two pairs fill bytes 0-15 and the end mark
         // follows at 16. With one pair and the mark turned off, the next case finds 0 at byte 8.
         EXPECT_EQ(le32(b, 16), 0xFFFFFFFFu);
       }},
      {"0x81/0x20 without an end mark",
       {{"blockTable", {{3, 40}}}, {"blockTableEnd", false}},
       0x81,
       0x20,
       0,
       16384,
       [](const Bytes& b) { EXPECT_EQ(le32(b, 8), 0u); }},
      {"0x81/0x90 system table byte 19",
       {{"systemTable19", 3}},
       0x81,
       0x90,
       2,
       4096,
       [](const Bytes& b) { EXPECT_EQ(b[19], 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = w62Machine(false, c.sdk);
    ASSERT_EQ(keyed(), 0);
    // The 0xEE fill differs from the 0x00 and 0xFF padding the checks expect, so a byte the reply
    // never wrote can't pass for padding.
    Bytes data(c.length, 0xEE);
    ASSERT_EQ(longCommand(0xD2, c.sub, c.parameter, c.dword13, data, kIn), 0);
    c.check(data);
    if (c.sub == 0x82 || c.sub == 0xA0) {
      const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
      // Compared with a one-element list: the offset must be recorded exactly once, which relies
      // on the machine being new for each case.
      EXPECT_EQ(c.sub == 0x82 ? r.counterOffsets : r.a0Offsets, std::vector<uint32_t>{c.dword13});
    }
  }
}

TEST(W62BridgeMaintenance, PageCommandReturnsThePlantedPageAndRecordsItsAddress) {
  // A page planted without `fill` holds the low byte of ce + block + page: 2 + 300 + 5 = 307 gives
  // 0x33. Byte 8 is apart from that pattern: 1 for the page with `slc` set, 0 for the one without.
  auto m = w62Machine(false, {{"flashPages",
                               {{{"ce", 2}, {"block", 300}, {"page", 5}, {"spare", 0xDFAAAAC3u}, {"slc", true}},
                                {{"ce", 0}, {"block", 1}, {"page", 0}, {"spare", 0xDFFF0000u}, {"fill", 0x5A}}}}});
  ASSERT_EQ(keyed(), 0);
  struct Case {
    uint32_t ce, block, page, ldpc;
    uint32_t spare;
    uint8_t data, byte8;
  } cases[] = {
      {2, 300, 5, 0x35, 0xDFAAAAC3u, (2 + 300 + 5) & 0xFF, 1},
      {0, 1, 0, 0x0C, 0xDFFF0000u, 0x5A, 0},
      {2, 300, 6, 0x0C, 0xFFFFFFFFu, 0xFF, 0xFF},  // not planted: erased
  };
  for (const Case& c : cases) {
    // The record as the drive-log dump fills it; the adapter's mapping makes the block.
    uint8_t record[224] = {};
    record[128] = 0xD2;
    record[174] = 1;
    record[180] = 2;
    // The ldpc value is split over two fields, low four bits here and the rest at 208: 0x35
    // becomes 5 and 3, 0x0C becomes 12 and 0. The bridge's record must show the joined value
    // again.
    record[183] = static_cast<uint8_t>(c.ldpc & 0x0F);
    put32(&record[196], c.page);
    put32(&record[200], c.block);
    record[206] = static_cast<uint8_t>(c.ce);
    put32(&record[208], c.ldpc >> 4);
    // 16384 data bytes, then 512 more that begin with the spare word.
    Bytes page(16896, 0xEE);
    CNvmeAdapter a;
    ASSERT_EQ(a.SendC0('E', record, 16896, page.data(), 0, INVALID_HANDLE_VALUE), 0);
    EXPECT_EQ(le32(page, 16384), c.spare);
    EXPECT_EQ(page[0], c.data);
    EXPECT_EQ(page[16383], c.data);
    EXPECT_EQ(page[8], c.byte8);
  }
  const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
  // The read of the page that was not planted is recorded as well. This has to be an ASSERT
  // because the loop below indexes three entries.
  ASSERT_EQ(r.pages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.pages[i].ce, cases[i].ce);
    EXPECT_EQ(r.pages[i].block, cases[i].block);
    EXPECT_EQ(r.pages[i].page, cases[i].page);
    EXPECT_EQ(r.pages[i].ldpc, cases[i].ldpc);
  }
}

TEST(W62BridgeMaintenance, WritesAndNoDataCommandsAreRecordedInOrder) {
  auto m = w62Machine(false, {});
  ASSERT_EQ(keyed(), 0);
  // Two chunked writes: address in bytes 52-54, argument in 55-58.
  for (uint32_t address : {0u, 65536u}) {
    // The fill tells the chunks apart: 0 for address 0, 1 for address 65536.
    Bytes chunk(65536, static_cast<uint8_t>(address >> 16));
    ASSERT_EQ(longCommand(0xD1, 0x12, 0, 0, chunk, kOut,
                          [&](uint8_t* b) {
                            for (int i = 0; i < 3; ++i) b[52 + i] = static_cast<uint8_t>(address >> (8 * i));
                            // Starts at byte 55, the top byte of the dword `longCommand` wrote at
                            // 52, so the address is limited to three bytes. 65537 goes out as 01
                            // 00 01 00.
                            put32(&b[55], 65537);
                          }),
              0);
  }
  Bytes none;
  // The mode travels in byte 49, and `ispModes` is expected to hold this 2.
  ASSERT_EQ(longCommand(0xD0, 0x02, 2, 0, none, kNone), 0);
  ASSERT_EQ(longCommand(0xD0, 0xC7, 0, 0, none, kOut), 0);
  // 0x03 carries NUMD 16 without a data phase.
  ASSERT_EQ(longCommand(0xD0, 0x03, 0, 0x190402, none, kOut, [](uint8_t* b) { b[40] = 0x10; }), 0);
  Bytes parameters(64, 0x42);
  ASSERT_EQ(longCommand(0xD1, 0x40, 0x12, 7, parameters, kOut), 0);

  const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
  ASSERT_EQ(r.writes.size(), 2u);
  EXPECT_EQ(r.writes[0].address, 0u);
  EXPECT_EQ(r.writes[1].address, 65536u);
  EXPECT_EQ(r.writes[1].argument, 65537u);
  EXPECT_EQ(r.writes[0].data, Bytes(65536, 0));
  EXPECT_EQ(r.writes[1].data, Bytes(65536, 1));
  EXPECT_EQ(r.ispModes, std::vector<uint32_t>{2});
  EXPECT_EQ(r.c7, 1u);
  EXPECT_EQ(r.send03, 1u);
  ASSERT_EQ(r.parameters.size(), 1u);
  EXPECT_EQ(r.parameters[0].data, parameters);
  EXPECT_EQ(r.parameters[0].block[49], 0x12);
  // The record keeps the command block too; 7 is the low byte of the dword written at 52.
  EXPECT_EQ(r.parameters[0].block[52], 7);

  sim::w62::clearBridgeRecord(bridgeDrive(*m));
  // Fetched again because `r` is a copy taken before the clearing.
  EXPECT_TRUE(sim::w62::bridgeRecord(bridgeDrive(*m)).writes.empty());
}

TEST(W62BridgeMaintenance, IspJumpDropsTheDriveWhenSetAndThePowerOnWantsTheKeyAgain) {
  auto m = w62Machine(false, {{"ispDropOff", true}});
  ASSERT_EQ(keyed(), 0);
  Bytes none;
  ASSERT_EQ(longCommand(0xD0, 0x02, 6, 0, none, kNone), 0);
  // The jump itself still reports success; the drive is gone only afterwards.
  EXPECT_FALSE(bridgeDrive(*m).present());
  bridgeDrive(*m).setPresent(true);
  Bytes counters(16);
  EXPECT_NE(longCommand(0xD2, 0x82, 0, 0, counters, kIn), 0);  // no key since it came back
  ASSERT_EQ(keyed(), 0);
  EXPECT_EQ(longCommand(0xD2, 0x82, 0, 0, counters, kIn), 0);
  // The record outlives the drop and the return, unlike the key.
  EXPECT_EQ(sim::w62::bridgeRecord(bridgeDrive(*m)).ispModes, std::vector<uint32_t>{6});
}

TEST(W62BridgeMaintenance, RawCommand99IsRecordedWithItsBytes) {
  auto m = w62Machine(false, {});
  Bytes image(4096);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  CSCSIFunction f('E', nullptr, 0);
  f.SendRawCommand(0, 4096, 0x99, image.data());  // not an information block: the drive refuses it
  // The bytes are recorded even though the command is refused, so the test looks at the record and
  // not at the result.
  const auto r = sim::w62::bridgeRecord(bridgeDrive(*m));
  ASSERT_EQ(r.raw99.size(), 1u);
  EXPECT_EQ(r.raw99[0], image);
}

TEST(W62BridgeMaintenance, InquiryHeaderWordPerBridge) {
  // `bytes` is `word` as it must appear at the start of the INQUIRY data, low byte first:
  // 0x02068000 gives 00 80 06 02.
  struct Case {
    uint32_t word;
    uint8_t bytes[4];
  } cases[] = {{0x02068000, {0x00, 0x80, 0x06, 0x02}},
               {0x12060000, {0x00, 0x00, 0x06, 0x12}},
               {0x02008000, {0x00, 0x80, 0x00, 0x02}}};
  for (const Case& c : cases) {
    auto m = w62Machine(true, {{"inquiryHeader", c.word}});
    CSCSICommander cmd;
    ASSERT_EQ(cmd.SetTarget('E', nullptr, 0), 0);
    uint8_t inquiry[256] = {};
    ASSERT_EQ(cmd.Inquiry(inquiry), 0);
    EXPECT_EQ(0, std::memcmp(inquiry, c.bytes, 4)) << std::hex << c.word;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 8), 4), "NVMe");
  }
}

TEST(W62BridgeMaintenance, FaultsAsConfigured) {
  // A failing phase per sub-command, the 0x81 reads one parameter at a time.
  auto m = w62Machine(false, {{"tunnelFail", {0x2081, 0xC0, 0x12}}});
  ASSERT_EQ(keyed(), 0);
  Bytes table(16384), log(512), page(16896), chunk(65536);
  EXPECT_NE(longCommand(0xD2, 0x81, 0x20, 0, table, kIn), 0);
  EXPECT_EQ(longCommand(0xD2, 0x81, 0x10, 0, log, kIn), 0);
  EXPECT_NE(longCommand(0xD2, 0xC0, 0x02, 0, page, kIn), 0);
  EXPECT_NE(longCommand(0xD1, 0x12, 0, 0, chunk, kOut), 0);
  // A write whose command failed must leave no entry.
  EXPECT_TRUE(sim::w62::bridgeRecord(bridgeDrive(*m)).writes.empty());

  // A system page with a zero die count, and a 0x19 security state of 12.
  setSdkKey(*m, "system", {{"diesPerCe", 0}, {"planes", 0}});
  // Patches map a byte offset to a value for each page. They are applied to the running machine,
  // so the key sent earlier still holds for the two reads below.
  setSdkKey(*m, "patches", {{"P19", {{"1024", 12u}}}, {"SYSTEM", {{"6", 0u}}}});
  Bytes system(4096), p19(4096);
  ASSERT_EQ(longCommand(0xD2, 0x80, 0, 0, system, kIn), 0);
  EXPECT_EQ(system[14], 0);
  EXPECT_EQ(system[15], 0);
  EXPECT_EQ(system[6], 0);
  ASSERT_EQ(longCommand(0xD2, 0x19, 0x02, 0, p19, kIn), 0);
  EXPECT_EQ(p19[1024], 12);
}
