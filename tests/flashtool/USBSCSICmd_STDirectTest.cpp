// The direct page, frame and block commands: their 512-byte command blocks as a handle sender
// that carries the whole block sees them, their tries and pauses in virtual time, the block
// window, the sequencer switch and the settings switch of the block read, and what reaches the
// simulated drive by letter and by handle.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// An arbitrary value that is neither null nor the invalid handle. No device stands behind it: the
// tests that use it go through the capturing object, which records each call and returns a
// prepared answer.
HANDLE const kHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));

// Builds the expected start of a command block; positions not listed stay zero. The list must not
// exceed 24 bytes, because the copy does not check the vector's size.
Bytes first24(std::initializer_list<uint8_t> bytes) {
  Bytes b(24, 0);
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

// Holds the capturing sender with the input the commands draw on: a 64-byte word-line table for
// the 3D forms and a data buffer as long as the largest transfer made from it, 4608 bytes.
class DirectCommands : public VendorCmdFixture {
 protected:
  // The base set-up goes first, before the sender is built on the fixture's descriptor. Table and
  // data get different value ranges at their start, A0h and D0h upward, so a byte in a command
  // block reveals which of the two it was copied from and at what offset.
  void SetUp() override {
    VendorCmdFixture::SetUp();
    cap = std::make_unique<CaptureCmd>(&desc, "logs");
    for (int i = 0; i < 64; ++i) table[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xD0 + i);
  }
  std::unique_ptr<CaptureCmd> cap;
  uint8_t table[64];
  uint8_t data[4608] = {};
};

}  // namespace

// Calls each direct command once with a successful answer and compares the complete 512-byte
// block. The transfer settings are compared as well, because several commands ignore the length
// the caller passes.
TEST_F(DirectCommands, GoldenBlocks) {
  CaptureCmd& c = *cap;
  struct Row {
    const char* name;
    std::function<int()> run;
    Bytes block;  // bytes 0-23; 24-511 must stay zero
    // Direction 0 sends data to the drive and 1 reads from it. Erase and block write expect 1 with
    // length 0: no data moves, even though a length of 512 or 4096 was passed.
    uint32_t direction, length, timeout;
  };
  // Block, page and the 32-bit word go in low byte first: block 0x0102 gives 02 01 in bytes 5 and
  // 6, and 0x11223344 gives 44 33 22 11 from byte 15. The 3D forms add four table bytes at 19 to
  // 22, taken at page / 16 * 4: page 37 gives offset 8, hence A8 to AB, and page 16 gives offset
  // 4, hence A4 to A7. They also set bit 2 of byte 9.
  const Row rows[] = {
      {"page write", [&] { return c.ST_DirectPageWrite(1, kHandle, 0, 0x00, 2, 0x0102, 0x0304, 1, 0xA1, 0x01, 0, 4096,
                                                       0x11223344, data, 0, 0, 0, 0, 0xB2, false); },
       first24({0x06, 0xF6, 0xEF, 0x00, 0x02, 0x02, 0x01, 0x04, 0x03, 0x01, 0x01, 0x00, 0xA1, 0xB2, 0x00, 0x44, 0x33,
                0x22, 0x11}),
       0, 4096, 100},
      {"page write alternate, SLC", [&] { return c.ST_DirectPageWrite(1, kHandle, 0, 0x00, 1, 7, 8, 1, 0, 0x02, 1, 512,
                                                                      0, data, 0, 0, 0, 0, 0, true); },
       first24({0x06, 0xF6, 0xEB, 0x00, 0x01, 0x07, 0x00, 0x08, 0x00, 0x42, 0x01}), 0, 512, 100},
      {"page write 3D, page 37", [&] { return c.ST_DirectPageWrite3D(1, kHandle, 0, 0x00, 0, 5, 37, 1, 0, 0x00, 0, 512,
                                                                     0, data, 0, 0, 0, 0, 0, false, table); },
       first24({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x05, 0x00, 37, 0x00, 0x04, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xA8, 0xA9,
                0xAA, 0xAB}),
       0, 512, 100},
      {"page write 3D SLC", [&] { return c.ST_DirectPageWrite3D(1, kHandle, 0, 0x00, 0, 5, 3, 1, 0, 0x01, 1, 512, 0,
                                                                data, 0, 0, 0, 0, 0, false, table); },
       first24({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x05, 0x00, 3, 0x00, 0x45, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xA1, 0xA2,
                0xA3}),
       0, 512, 100},
      {"page write count 3 without data", [&] { return c.ST_DirectPageWrite(1, kHandle, 0, 0x00, 0, 1, 0, 3, 0, 0, 0,
                                                                            4096, 0, data, 0, 0, 0, 0, 0, false); },
       first24({0x06, 0xF6, 0xEF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03}), 1, 0, 100},
      {"page write mode bit 7 reads", [&] { return c.ST_DirectPageWrite(1, kHandle, 0, 0x80, 0, 1, 0, 3, 0, 0, 0, 64, 0,
                                                                        data, 0, 0, 0, 0, 0, false); },
       first24({0x06, 0xF6, 0xEF, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03}), 1, 64, 100},
      {"long page read", [&] { return c.ST_DirectPageRead(1, kHandle, 0, 0x05, 3, 0x0A0B, 0x0C0D, 2, 0x07, 0x01, 1,
                                                          0xCAFEBABE, 4608, data, false); },
       first24({0x06, 0xF6, 0xFF, 0x05, 0x03, 0x0B, 0x0A, 0x0D, 0x0C, 0x41, 0x02, 0x00, 0x07, 0x00, 0x00, 0xBE, 0xBA,
                0xFE, 0xCA}),
       1, 4608, 100},
      {"short page read summary", [&] { return c.ST_DirectPageRead(1, kHandle, 0, 0x00, 0, 9, 1, 1, 0, 0x01, 0, 512,
                                                                   data, true); },
       first24({0x06, 0xF6, 0xFB, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01, 0x01}), 1, 512, 100},
      {"page read 3D", [&] { return c.ST_DirectPageRead3D(1, kHandle, 0, 0x00, 0, 9, 16, 1, 0, 0x00, 1, 0, 512, data,
                                                          false, table); },
       first24({0x06, 0xF6, 0xFF, 0x00, 0x00, 0x09, 0x00, 16, 0x00, 0x44, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xA4, 0xA5, 0xA6,
                0xA7}),
       1, 512, 100},
      {"frame read", [&] { return c.ST_DirectFrameRead(1, kHandle, 0, 0x01, 1, 0x0200, 0x0010, 9, 0x02, 0x01, 4160,
                                                       data); },
       first24({0x06, 0xF6, 0xF8, 0x01, 0x01, 0x00, 0x02, 0x10, 0x00, 0x11, 0x02}), 1, 4160, 100},
      {"frame read 3D", [&] { return c.ST_DirectFrameRead3D(1, kHandle, 0, 0x01, 1, 2, 33, 1, 0x00, 0x01, 4608, data,
                                                            table); },
       first24({0x06, 0xF6, 0xF8, 0x01, 0x01, 0x02, 0x00, 33, 0x00, 0x15, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0xA8, 0xA9, 0xAA,
                0xAB}),
       1, 4608, 100},
      {"erase with option 102h", [&] { return c.ST_DirectOneBlockErase(1, kHandle, 0, 0x01, 3, 0x0405, 0x01020304, 512,
                                                                        data, 0x102); },
       first24({0x06, 0xF6, 0xCE, 0x01, 0x03, 0x05, 0x04, 0, 0, 0x04, 0x02, 0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}), 1, 0,
       15},
      {"erase without option", [&] { return c.ST_DirectOneBlockErase(1, kHandle, 0, 0x00, 0, 6, 0, 0, nullptr, 0); },
       first24({0x06, 0xF6, 0xCE, 0x00, 0x00, 0x06}), 1, 0, 15},
      {"block read", [&] { return c.ST_DirectOneBlockRead(1, kHandle, 0, 0x02, 1, 0x0100, 0x0020, 4, 0x03, 0x09, 0xBB,
                                                          2048, data, 0x1CC, 0, 0x0A0B0C0D); },
       first24({0x06, 0xF6, 0xFE, 0x02, 0x01, 0x00, 0x01, 0x20, 0x00, 0x03, 0x04, 0x00, 0x09, 0xBB, 0xCC, 0x0D, 0x0C,
                0x0B, 0x0A}),
       1, 2048, 100},
      {"block read summary", [&] { return c.ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, data, 0,
                                                                  1, 0); },
       first24({0x06, 0xF6, 0xFC, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}), 1, 512, 100},
      {"block write", [&] { return c.ST_DirectOneBlockWrite(1, kHandle, 0, 0x03, 2, 0x0807, 0x05, 4096, data,
                                                            0x55667788, 0); },
       first24({0x06, 0xF6, 0xEE, 0x03, 0x02, 0x07, 0x08, 0, 0, 0x05, 0, 0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55}), 1, 0, 60},
      {"block write alternate", [&] { return c.ST_DirectOneBlockWrite(1, kHandle, 0, 0, 0, 1, 0, 0, data, 0, 1); },
       first24({0x06, 0xF6, 0xEC, 0x00, 0x00, 0x01}), 1, 0, 60},
  };
  // A golden row expects one send, so the recorded calls are emptied first and counted afterwards;
  // a retry after success would fail here.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c.calls.clear();
    EXPECT_EQ(r.run(), 0);
    ASSERT_EQ(c.calls.size(), 1u);
    const auto& call = c.calls[0];
    // The sender is told that the whole block is meant, while the CDB length stays 16. Both values
    // matter, since a sender that looks at the length alone carries just the first 16 bytes.
    EXPECT_EQ(call.longBlock, 1u);
    EXPECT_EQ(call.cdbLength, 16);
    ASSERT_EQ(call.block.size(), 512u);
    EXPECT_EQ(Bytes(call.block.begin(), call.block.begin() + 24), r.block);
    // The remaining 512 - 24 = 488 bytes must be zero, which catches uninitialised memory or a
    // field written too far along.
    EXPECT_EQ(Bytes(call.block.begin() + 24, call.block.end()), Bytes(488, 0));
    EXPECT_EQ(call.direction, r.direction);
    EXPECT_EQ(call.length, r.length);
    EXPECT_EQ(call.timeout, r.timeout);
  }
}

// The override replaces the CE the caller asked for, here 1 by 6, in byte 4 of the read and the
// erase alike. The configured time-out replaces the read's 100 but leaves the erase at its fixed
// 15.
TEST_F(DirectCommands, CeOverrideAndTimeOutSetting) {
  cap->SetCEOverride(6);
  cap->SetSTTimeout(30);
  EXPECT_EQ(cap->ST_DirectPageRead(1, kHandle, 0, 0, 1, 2, 3, 1, 0, 0, 0, 0, 512, data, false), 0);
  EXPECT_EQ(cap->ST_DirectOneBlockErase(1, kHandle, 0, 0, 1, 2, 0, 0, nullptr, 0), 0);
  ASSERT_EQ(cap->calls.size(), 2u);
  EXPECT_EQ(cap->calls[0].block[4], 6);
  EXPECT_EQ(cap->calls[0].timeout, 30u);
  EXPECT_EQ(cap->calls[1].block[4], 6);
  EXPECT_EQ(cap->calls[1].timeout, 15u);  // the erase keeps its own
}

// A tagged write replaces bytes 12 and up of the block according to a kind number. The same
// arguments are used for each kind, so differences between rows come from the kind alone.
TEST_F(DirectCommands, TagKinds) {
  struct Row {
    uint8_t kind;
    Bytes bytes12to15;
  };
  // Caller byte A 0xA1, B 0xB2, word 0x11223344, tag value 0x0A51, X 0x58, Y 0x59.
  const Row rows[] = {
      {1, {'C', 'P', 0x00, 0x44}},   {2, {'C', 'Z', 0x0A, 0x51}},    {3, {'I', 'B', 0x58, 0x59}},
      {4, {0xAA, 0xAA, 0x00, 0x44}}, {5, {'I', 'B', 'M', 0x44}},     {6, {'C', 'K', 0x00, 0x44}},
      {7, {'O', 'K', 'S', 0x44}},    {8, {'C', 'Z', 0xEA, 0x44}},    {9, {0xD0, 0xD1, 0x00, 0x44}},
      {0, {0xA1, 0xB2, 0x00, 0x44}}, {12, {0xA1, 0xB2, 0x00, 0x44}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    cap->calls.clear();
    // A failing answer is queued on purpose: an ordinary page write would try again, so a single
    // recorded call shows that the tagged form does not.
    cap->answers = {static_cast<int>(ERROR_IO_DEVICE)};
    // Mode 05h (bit 2) and one page: a tagged write, sent once even when the drive fails.
    EXPECT_EQ(cap->ST_DirectPageWrite3D(1, kHandle, 0, 0x05, 0, 1, 2, 1, 0xA1, 0, 0, 512, 0x11223344, data, r.kind,
                                        0x0A51, 0x58, 0x59, 0xB2, false, table),
              static_cast<int>(ERROR_IO_DEVICE));
    ASSERT_EQ(cap->calls.size(), 1u);
    const Bytes& b = cap->calls[0].block;
    EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 16), r.bytes12to15);
    // Whatever the kind, the upper three bytes of the word keep their place behind the tag.
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 19), Bytes({0x33, 0x22, 0x11}));
    // Kind 9 puts data bytes 2-6 over the word-line entry; the others keep it.
    const Bytes tail(b.begin() + 19, b.begin() + 24);
    // Kind 9 uses seven data bytes in all, two at 12 and 13 and five at 19 to 23. A table entry is
    // four bytes long, so byte 23 stays zero for the other kinds.
    EXPECT_EQ(tail, r.kind == 9 ? Bytes({0xD2, 0xD3, 0xD4, 0xD5, 0xD6}) : Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0x00}));
    EXPECT_EQ(cap->calls[0].direction, 0u);
    EXPECT_EQ(cap->calls[0].length, 512u);
  }
}

// Inputs that the block could not be built from are answered with 1 and never reach the sender:
// too little or no data for kind 9, and a missing table for the 3D forms.
TEST_F(DirectCommands, RefusalsSendNothing) {
  struct Row {
    const char* name;
    std::function<int()> run;
  };
  // Kind 9 copies data bytes 0 to 6 into the block, so a length of 6 is one byte short. Both kind
  // 9 rows use mode 04h with one page, since that combination makes the write a tagged one.
  const Row rows[] = {
      {"kind 9 with 6 data bytes",
       [&] {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0x04, 0, 1, 0, 1, 0, 0, 0, 6, 0, data, 9, 0, 0, 0, 0, false);
       }},
      {"kind 9 without buffer",
       [&] {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0x04, 0, 1, 0, 1, 0, 0, 0, 512, 0, nullptr, 9, 0, 0, 0, 0,
                                        false);
       }},
      {"3D write without table",
       [&] {
         return cap->ST_DirectPageWrite3D(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, 0, data, 0, 0, 0, 0, 0, false,
                                          nullptr);
       }},
      {"3D read without table",
       [&] { return cap->ST_DirectPageRead3D(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 512, data, false, nullptr); }},
      {"3D frame read without table",
       [&] { return cap->ST_DirectFrameRead3D(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 512, data, nullptr); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), 1);
  }
  EXPECT_TRUE(cap->calls.empty());
}

// The window limits which blocks the direct commands may touch. It is off by default, refuses with
// 1 once set, and does not apply to the erase. A new guarded command belongs in the table below.
TEST_F(DirectCommands, BlockWindowRefusesGuardedCommandsOnly) {
  // The default window (all -1) lets every block through.
  EXPECT_EQ(cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, 20, 0, 1, 0, 0, 0, 0, 512, data, false), 0);
  EXPECT_EQ(cap->calls.size(), 1u);
  cap->calls.clear();
  // The two ranges are 100 to 200 and 50 to 1000. The first lies inside the second, so the outer
  // limits decide for the blocks tried here, apart from the exempt ones.
  cap->SetBlockWindow(100, 200, 50, 1000);
  struct Row {
    const char* name;
    // Just the block number varies between calls; the other arguments are fixed in each row.
    std::function<int(uint16_t)> run;
  };
  const Row guarded[] = {
      {"page write",
       [&](uint16_t b) {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 0, 512, 0, data, 0, 0, 0, 0, 0, false);
       }},
      {"page write 3D",
       [&](uint16_t b) {
         return cap->ST_DirectPageWrite3D(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 0, 512, 0, data, 0, 0, 0, 0, 0, false,
                                          table);
       }},
      {"long page read",
       [&](uint16_t b) { return cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 0, 0, 512, data, false); }},
      {"short page read",
       [&](uint16_t b) { return cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 0, 512, data, false); }},
      {"page read 3D",
       [&](uint16_t b) {
         return cap->ST_DirectPageRead3D(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 0, 0, 512, data, false, table);
       }},
      {"frame read",
       [&](uint16_t b) { return cap->ST_DirectFrameRead(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 512, data); }},
      {"frame read 3D",
       [&](uint16_t b) { return cap->ST_DirectFrameRead3D(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 512, data, table); }},
      {"block read",
       [&](uint16_t b) {
         return cap->ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, b, 0, 1, 0, 0, 0, 512, data, 0, 0, 0);
       }},
      {"block write",
       [&](uint16_t b) { return cap->ST_DirectOneBlockWrite(1, kHandle, 0, 0, 0, b, 0, 0, data, 0, 0); }},
  };
  for (const Row& r : guarded) {
    SCOPED_TRACE(r.name);
    cap->calls.clear();
    // Blocks 20 and 1001 lie outside both ranges, so each is refused without a send.
    EXPECT_EQ(r.run(20), 1);    // below the second range
    EXPECT_EQ(r.run(1001), 1);  // above it
    EXPECT_TRUE(cap->calls.empty());
    // Block 5 is below the lower bound of 50 and passes all the same, because it is on the exempt
    // list.
    EXPECT_EQ(r.run(5), 0);  // the always-allowed blocks
    EXPECT_EQ(r.run(257), 0);
    EXPECT_EQ(r.run(150), 0);  // the first range
    EXPECT_EQ(r.run(500), 0);  // inside the second range
    EXPECT_EQ(r.run(50), 0);   // its bounds
    EXPECT_EQ(r.run(1000), 0);
    // Six accepted blocks must give six sends; a return value of 0 alone would not prove that the
    // command went out.
    EXPECT_EQ(cap->calls.size(), 6u);
  }
  cap->calls.clear();
  // Block 20 was refused for the guarded commands above, yet the erase sends it: callers of the
  // erase have to check the block themselves.
  EXPECT_EQ(cap->ST_DirectOneBlockErase(1, kHandle, 0, 0, 0, 20, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(cap->calls.size(), 1u);
}

// Runs the commands against failing answers and measures number of tries, pauses and final result.
// Time is virtual, so pauses of several seconds cost nothing and can be compared exactly.
TEST_F(DirectCommands, TriesAndPausesInVirtualTime) {
  const int io = static_cast<int>(ERROR_IO_DEVICE);
  struct Row {
    const char* name;
    // One answer is used up per send, in order. Rows that expect a single try still queue a second
    // answer, so an unwanted retry would get a failure too and show in the count.
    std::deque<int> answers;
    std::function<int()> run;
    size_t sends;
    int result;
    uint64_t gapMs;    // between sends
    // A pause follows the last failed try as well, so the total is tries times gap: 2 * 500 = 1000
    // for the page write and 3 * 700 = 2100 for the block write. When the second try passes, just
    // the first pause counts and the total is 500.
    uint64_t totalMs;  // from the call to its return
    uint32_t direction, length;
  };
  // A read answered with -2 is final: the drive replied and refused, so there is no second try and
  // no pause. Driver errors are tried again. Mode 04h makes a write tagged only together with one
  // page; with two pages it gets the ordinary tries but sends no data.
  const Row rows[] = {
      {"page write: two tries, a pause after each",
       {io, io},
       [&] {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, 0, data, 0, 0, 0, 0, 0, false);
       },
       2,
       io,
       500,
       1000,
       0,
       512},
      {"page write passes the second try",
       {io, 0},
       [&] {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, 0, data, 0, 0, 0, 0, 0, false);
       },
       2,
       0,
       500,
       500,
       0,
       512},
      {"tagged write: one try",
       {io, io},
       [&] {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0x04, 0, 1, 0, 1, 0, 0, 0, 512, 0, data, 1, 0, 0, 0, 0, false);
       },
       1,
       io,
       0,
       0,
       0,
       512},
      {"mode 04h with two pages: an ordinary write without data",
       {io, io},
       [&] {
         return cap->ST_DirectPageWrite(1, kHandle, 0, 0x04, 0, 1, 0, 2, 0, 0, 0, 512, 0, data, 1, 0, 0, 0, 0, false);
       },
       2,
       io,
       500,
       1000,
       1,
       0},
      {"page read answered CHECK CONDITION",
       {-2, io},
       [&] { return cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 512, data, false); },
       1,
       -2,
       0,
       0,
       1,
       512},
      {"page read: 3000 ms apart",
       {io, io},
       [&] { return cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, data, false); },
       2,
       io,
       3000,
       6000,
       1,
       512},
      {"frame read: 3000 ms apart",
       {io, io},
       [&] { return cap->ST_DirectFrameRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 512, data); },
       2,
       io,
       3000,
       6000,
       1,
       512},
      {"erase: two tries 500 ms apart",
       {io, io},
       [&] { return cap->ST_DirectOneBlockErase(1, kHandle, 0, 0, 0, 1, 0, 512, data, 0); },
       2,
       io,
       500,
       1000,
       1,
       0},
      {"block read: 3000 ms apart",
       {io, io},
       [&] { return cap->ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, data, 0, 0, 0); },
       2,
       io,
       3000,
       6000,
       1,
       512},
      {"block write: three tries 700 ms apart",
       {io, io, io},
       [&] { return cap->ST_DirectOneBlockWrite(1, kHandle, 0, 0, 0, 1, 0, 4096, data, 0, 0); },
       3,
       io,
       700,
       2100,
       1,
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cap->calls.clear();
    cap->answers = r.answers;
    // Taken directly before the call, so the time earlier rows spent does not enter the
    // difference.
    const uint64_t start = now();
    EXPECT_EQ(r.run(), r.result);
    EXPECT_EQ(now() - start, r.totalMs);
    ASSERT_EQ(cap->calls.size(), r.sends);
    // With a single send this loop has nothing to compare; the total time then covers the row.
    for (size_t i = 1; i < cap->calls.size(); ++i) EXPECT_EQ(cap->calls[i].atMs - cap->calls[i - 1].atMs, r.gapMs);
    EXPECT_EQ(cap->calls[0].direction, r.direction);
    EXPECT_EQ(cap->calls[0].length, r.length);
  }
}

// With the switch on, commands that have a sequencer form hand the work over instead of sending a
// block. Without a sequencer that form returns 1, so a result of 1 and no recorded call mean the
// switch was followed.
TEST_F(DirectCommands, SequencerSwitch) {
  cap->_useSQL = true;
  // The forms with a sequencer form send nothing (no sequencer here: the form refuses the work).
  EXPECT_EQ(cap->ST_DirectPageWrite(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, 0, data, 0, 0, 0, 0, 0, false), 1);
  EXPECT_EQ(cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 512, data, false), 1);
  EXPECT_EQ(cap->ST_DirectPageRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, data, false), 1);
  EXPECT_EQ(cap->ST_DirectOneBlockErase(1, kHandle, 0, 0, 0, 1, 0, 512, data, 0), 1);
  EXPECT_EQ(cap->ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 512, data, 0, 0, 0), 1);
  EXPECT_EQ(cap->ST_DirectOneBlockWrite(1, kHandle, 0, 0, 0, 1, 0, 0, data, 0, 0), 1);
  EXPECT_TRUE(cap->calls.empty());
  // A refusal by other checks would return 1 too; the name in the log shows that the page write
  // really entered its sequencer form.
  EXPECT_NE(cap->logText().find("ST2Sql_DirectPageWrite"), std::string::npos);
  // The frame reads and the 3D page read have none: they send their block.
  EXPECT_EQ(cap->ST_DirectFrameRead(1, kHandle, 0, 1, 0, 1, 0, 1, 0, 1, 4160, data), 0);
  EXPECT_EQ(cap->ST_DirectFrameRead3D(1, kHandle, 0, 1, 0, 1, 0, 1, 0, 1, 4160, data, table), 0);
  EXPECT_EQ(cap->ST_DirectPageRead3D(1, kHandle, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 512, data, false, table), 0);
  // Three commands, three sends: the switch leaves these forms unaffected.
  EXPECT_EQ(cap->calls.size(), 3u);
}

// The block read can take the sequencer form without the global switch, when the setting is on and
// the option byte is not zero. Both conditions are turned off in turn to show that each one is
// needed.
TEST_F(DirectCommands, BlockReadTakesTheSequencerFormBySetting) {
  flashtest::writeFile(folder.path() / "st.ini", "[Sorting]\r\nSQLRetryRead=1\r\n");
  // The path is relative, so it depends on the current folder being the one the settings file was
  // just written to.
  cap->SetIniPath(".\\st.ini");
  // With the key set, a non-zero option byte takes the sequencer form; option 0 still sends.
  EXPECT_EQ(cap->ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0x01, 0, 0, 512, data, 0, 0, 0), 1);
  EXPECT_TRUE(cap->calls.empty());
  EXPECT_EQ(cap->ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0x00, 0, 0, 512, data, 0, 0, 0), 0);
  EXPECT_EQ(cap->calls.size(), 1u);
  // Without the key the option byte goes to the drive.
  flashtest::writeFile(folder.path() / "st.ini", "[Sorting]\r\nSQLRetryRead=0\r\n");
  // The path is not set again after the file was rewritten, yet the new value applies: the setting
  // is looked up afresh and not kept from the earlier calls.
  EXPECT_EQ(cap->ST_DirectOneBlockRead(1, kHandle, 0, 0, 0, 1, 0, 1, 0x01, 0, 0, 512, data, 0, 0, 0), 0);
  EXPECT_EQ(cap->calls.size(), 2u);
}

// On the simulated drive: by letter only the CDB's 16 bytes travel; by handle the base sender
// takes 16 bytes too (the long block is for the controller classes' own sender).
TEST_F(DirectCommands, WhatReachesTheDrive) {
  auto c = opened();
  // Drops what opening the device recorded, so that the two commands below are the whole journal.
  sim::vendor::clearJournal(drive());
  // Kind 9 takes its bytes from this data, so 01 02 must appear at 12 and 13 of the CDB. The table
  // entry and the other kind 9 bytes begin at 19, beyond the 16 bytes that travel.
  uint8_t page[512] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(c->ST_DirectPageWrite3D(0, INVALID_HANDLE_VALUE, 'E', 0x05, 0, 2, 37, 1, 0, 0, 0, 512, 0, page, 9, 0, 0, 0,
                                    0, false, table),
            0);
  EXPECT_EQ(c->ST_DirectPageRead3D(1, c->GetHandle(), 0, 0, 0, 2, 37, 1, 0, 0, 0, 0, 512, page, false, table), 0);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].via, "E:");
  EXPECT_EQ(j[0].cdb,
            Bytes({0x06, 0xF6, 0xEF, 0x05, 0x00, 0x02, 0x00, 37, 0x00, 0x04, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00}));
  EXPECT_EQ(j[0].dataOut.size(), 512u);
  // Confirms on the drive's side that direction 0 in the captured calls means data going out.
  EXPECT_EQ(j[0].dataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(j[1].cdb.size(), 16u);
  EXPECT_EQ(j[1].cdb[2], 0xFF);
  EXPECT_EQ(j[1].transferLength, 512u);
  // A drive that ends the read in CHECK CONDITION: one send, -2.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xFF}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearJournal(drive());
  // The read goes through the real sender here, so this covers the step the captured tests take
  // for granted: CHECK CONDITION becoming -2, which ends the tries.
  EXPECT_EQ(c->ST_DirectPageRead(1, c->GetHandle(), 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 512, page, false), -2);
  EXPECT_EQ(journal().size(), 1u);
}

namespace {

// A maker drive whose flash has two CEs of two dies, 2048 data and 64 spare bytes a page in four
// frames; its firmware answers the direct commands on that array.
class DirectOnTheFlash : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the clock and the temporary folder outlive the machine
  // and the command object that use them.
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  // A CE has 2 * 16 = 32 blocks, numbered through both dies. A full page is 2048 + 64 = 2112
  // bytes, and each of its four frames is 512 data and 16 spare bytes.
  testsupport::ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec d = makerDrive();
    d.sections["flash"] = {{"ces", 2},          {"dies", 2},        {"blocksPerDie", 16}, {"pagesPerBlock", 8},
                           {"pageBytes", 2048}, {"spareBytes", 64}, {"frames", 4}};
    makerWithVolume(b, d);
  }};
  // The command object is given a pointer to this descriptor, so the descriptor stands before it
  // and is destroyed after it.
  UFWDeviceDesc desc{};
  std::unique_ptr<VendorCmd> c;

  // The log folder is created by a relative path and therefore ends up in the temporary folder. A
  // failed open stops the test here, before a command could run on an invalid handle.
  void SetUp() override {
    std::filesystem::create_directory("logs");
    c = std::make_unique<VendorCmd>(&desc, "logs");
    ASSERT_NE(c->SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  }
  sim::Drive& drive() { return *m->drive(0); }
};

// Fills a buffer in steps of 29, cut to 8 bits, so neighbouring bytes differ and the result cannot
// be mistaken for an erased page of FFh. With seed 5 it starts 5, 34, 63.
Bytes patternOf(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + seed);
  return b;
}

}  // namespace

// Block 20 of CE 1 is block 4 of the CE's second die.
TEST_F(DirectOnTheFlash, VendorPageWriteReadFrameReadAndEraseRoundTrip) {
  const HANDLE h = c->GetHandle();
  const Bytes page = patternOf(2112, 5);
  // The command takes a writable buffer, so it gets a copy and the original stays as the reference
  // for the comparisons.
  Bytes data = page;
  ASSERT_EQ(c->ST_DirectOneBlockErase(1, h, 0, 0, 1, 20, 0, 0, nullptr, 0), 0);
  ASSERT_EQ(c->ST_DirectPageWrite(1, h, 0, 0, 1, 20, 3, 1, 0, 0, 1, 2112, 0, data.data(), 0, 0, 0, 0, 0, false), 0);
  // Looks into the array directly, bypassing the read command: block 20 - 16 = 4 on die 1. Wrong
  // addressing shared by write and read would pass a plain round trip, but not this.
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 1, 4, 3), page);
  // The write passed 1 as its SLC argument, and the array has to remember that mode for the page.
  EXPECT_TRUE(sim::nand::pageIsSlc(drive(), 1, 1, 4, 3));

  Bytes back(2112, 0);
  ASSERT_EQ(c->ST_DirectPageRead(1, h, 0, 0, 1, 20, 3, 1, 0, 0, 0, 0, 2112, back.data(), false), 0);
  EXPECT_EQ(back, page);
  // The short read through the drive letter.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(c->ST_DirectPageRead(0, INVALID_HANDLE_VALUE, 'E', 0, 1, 20, 3, 1, 0, 0, 0, 2112, back.data(), false), 0);
  EXPECT_EQ(back, page);
  // Frame 2: its quarter of the data, then its quarter of the spare.
  Bytes frame(528, 0);
  ASSERT_EQ(c->ST_DirectFrameRead(1, h, 0, 1, 1, 20, 3, 1, 2, 0, 528, frame.data()), 0);
  Bytes expected(528, 0);
  // Frame 2 starts at 2 * 512 = 1024 in the data and at 2 * 16 = 32 in the spare, which itself
  // begins at 2048. The frame read returns both parts joined, 512 + 16 = 528 bytes.
  std::copy(page.begin() + 1024, page.begin() + 1536, expected.begin());
  std::copy(page.begin() + 2048 + 32, page.begin() + 2048 + 48, expected.begin() + 512);
  EXPECT_EQ(frame, expected);
  // Two pages of the block from page 3.
  Bytes two(2 * 2112, 0);
  ASSERT_EQ(c->ST_DirectOneBlockRead(1, h, 0, 0, 1, 20, 3, 2, 0, 0, 0, 2 * 2112, two.data(), 0, 0, 0), 0);
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 2112), page);
  // Page 4 was not written since the erase, so the second half of the transfer reads as FFh.
  EXPECT_EQ(Bytes(two.begin() + 2112, two.end()), Bytes(2112, 0xFF));

  ASSERT_EQ(c->ST_DirectOneBlockErase(1, h, 0, 0, 1, 20, 0, 0, nullptr, 0), 0);
  // The buffer still holds the page from before the erase, so FFh throughout proves both that the
  // erase worked and that the read delivered.
  ASSERT_EQ(c->ST_DirectPageRead(1, h, 0, 0, 1, 20, 3, 1, 0, 0, 0, 0, 2112, back.data(), false), 0);
  EXPECT_EQ(back, Bytes(2112, 0xFF));

  // A transfer past the page ends in CHECK CONDITION: one try, its -2.
  sim::vendor::clearJournal(drive());
  Bytes big(4096, 0);
  // One byte more than the page's 2112. The buffer is larger than the request, so it is the drive
  // that sets the limit here.
  EXPECT_EQ(c->ST_DirectPageRead(1, h, 0, 0, 1, 20, 3, 1, 0, 0, 0, 0, 2113, big.data(), false), -2);
  EXPECT_EQ(sim::vendor::journal(drive()).size(), 1u);
  // A failing block's program: the drive's error, the page untouched.
  sim::nand::markFailingBlock(drive(), 0, 0, 6);
  // Block 6 on CE 0 lies in the first die, so its number is the same in the array. The failed
  // program reaches the caller as -2.
  EXPECT_EQ(c->ST_DirectPageWrite(1, h, 0, 0, 0, 6, 0, 1, 0, 0, 0, 2112, 0, data.data(), 0, 0, 0, 0, 0, false), -2);
  EXPECT_EQ(sim::nand::pageData(drive(), 0, 0, 6, 0), Bytes(2112, 0xFF));
}
