// The info-block, erase-count, sorting and scan-data transfers through the simulated drive: their
// command blocks, directions, lengths and time-outs, the sorting sizes, the refusals, what each
// clears, and the scan words turned to host order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Fixture shared by the tests below. It adds one large data buffer to what the base fixture gives,
// and the tests use that buffer both as the target of reads and as the source of writes.
class TableCommands : public VendorSenderFixture {
 protected:
  // 65536 bytes match the longest transfer here, the sorting data of kind 2. GoogleTest builds a
  // new fixture for each test, so a test starts with zeros and sees no bytes left by another.
  std::vector<uint8_t> big = std::vector<uint8_t>(65536);
  // Points into big, so big may be refilled in place but not resized, which could move its storage
  // and leave buf dangling.
  uint8_t* buf = big.data();
};

}  // namespace

// Runs the same table of commands once for each access way. Each row pairs a call with the command
// block, direction, length and time-out it must produce. In the erase-count read the argument
// 0x0A0B goes out low byte first, as 0x0B, 0x0A, and the 5 follows in byte 4. Sorting kind 0 alone
// uses 06 E0; kinds 2 and FFh share one length, 65536.
TEST_F(TableCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT;
  int unused = 0;
  for (const AccessWay& a : accessWays()) {
    SCOPED_TRACE(a.via);
    const HANDLE hh = a.handle;
    const char l = a.letter;
    // The lambdas capture the loop's locals by reference, so the rows must be built and run within
    // the same pass.
    const std::vector<GoldenCommand> rows = {
        {"info-block buffer", [&] { return c.NT_GetIBBuf(a.flag, hh, l, buf); }, cdbOf(12, {0x06, 0x1C}), in, 8192, 60,
         0, a.via},
        {"info-block table", [&] { return c.NT_GetIBTable(a.mode, hh, l, buf); }, cdbOf(12, {0x06, 0x0F}), in, 16384,
         10, 0, a.via},
        {"retry pass table", [&] { return c.NT_GetRetryTablePass(a.flag, hh, l, buf); }, cdbOf(12, {0x06, 0x87}), in,
         8192, 30, 0, a.via},
        {"error CE information", [&] { return c.NT_GetErrCEInfo30(a.flag, hh, l, buf); }, cdbOf(12, {0x06, 0xA4}), in,
         512, 10, 0, a.via},
        {"erase counts read", [&] { return c.NT_ErsCntRead(a.flag, hh, l, buf, 0x0A0B, 5); },
         Bytes{0x06, 0x85, 0x0B, 0x0A, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, in, 512, 10, 0, a.via},
        {"erase counts write", [&] { return c.NT_ErsCntWrite(a.flag, hh, l, buf); }, cdbOf(16, {0x06, 0x8F}), out,
         16384, 10, 0, a.via},
        {"sorting kind 0", [&] { return c.NT_FWSorting30(a.flag, hh, l, buf, 0); }, cdbOf(12, {0x06, 0xE0}), out, 512,
         10, 0, a.via},
        {"sorting kind 1", [&] { return c.NT_FWSorting30(a.flag, hh, l, buf, 1); }, cdbOf(12, {0x06, 0xE2}), out, 32768,
         10, 0, a.via},
        {"sorting kind 2", [&] { return c.NT_FWSorting30(a.flag, hh, l, buf, 2); }, cdbOf(12, {0x06, 0xE2}), out, 65536,
         10, 0, a.via},
        {"sorting kind FFh", [&] { return c.NT_FWSorting30(a.flag, hh, l, buf, 0xFF); }, cdbOf(12, {0x06, 0xE2}), out,
         65536, 10, 0, a.via},
        {"sorting result", [&] { return c.NT_FWSorting30Result(a.flag, hh, l, buf); }, cdbOf(12, {0x06, 0xE1}), in, 512,
         10, 0, a.via},
        {"scan window data", [&] { return c.NT_GetScanWindow(a.mode, hh, l, buf); }, cdbOf(12, {0x06, 0xCE}), in, 528,
         10, 0, a.via},
        {"data block", [&] { return c.NT_GetDataBlock(a.flag, hh, l, buf); }, cdbOf(16, {0x06, 0x52, 0x01}), in, 2048,
         60, 0, a.via},
        {"scan words", [&] { return c.NT_GetScanWords(a.flag, hh, l, buf); }, cdbOf(12, {0x06, 0x89, 0x01}), in, 512,
         400, 0, a.via},
        {"scan data", [&] { return c.NT_GetScanData(a.flag, hh, l, buf, 4096); }, cdbOf(12, {0x06, 0x89}), in, 4096,
         400, 0, a.via},
        {"A1 data", [&] { return c.NT_GetA1Data(a.flag, hh, l, &unused, buf, 1536); },
         cdbOf(12, {0x06, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x01}), in, 1536, 400, 0, a.via},
    };
    expectGolden(drive(), rows);
  }
}

// The last number of a row is the code the call must return: 1 for a missing buffer or too long a
// transfer, 255 for an access mode of 2. The length 65537 is one byte above the 65536 that the
// sorting test sends successfully.
TEST_F(TableCommands, RefusalsSendNothing) {
  VendorCmd& c = *cmd;
  expectRefusals(
      drive(),
      {
          {"info-block buffer without buffer", [&] { return c.NT_GetIBBuf(true, h(), 0, nullptr); }, 1},
          {"info-block table without buffer", [&] { return c.NT_GetIBTable(1, h(), 0, nullptr); }, 1},
          {"info-block table mode 2", [&] { return c.NT_GetIBTable(2, h(), 0, buf); }, 255},
          {"error CE information without buffer", [&] { return c.NT_GetErrCEInfo30(true, h(), 0, nullptr); }, 1},
          {"scan window data without buffer", [&] { return c.NT_GetScanWindow(0, INVALID_HANDLE_VALUE, 'E', nullptr); },
           1},
          {"scan window data mode 2", [&] { return c.NT_GetScanWindow(2, h(), 0, buf); }, 255},
          {"data block without buffer", [&] { return c.NT_GetDataBlock(true, h(), 0, nullptr); }, 1},
          {"scan words without buffer", [&] { return c.NT_GetScanWords(true, h(), 0, nullptr); }, 1},
          // The commands without checks of their own meet the sender's.
          {"retry pass table without buffer", [&] { return c.NT_GetRetryTablePass(true, h(), 0, nullptr); }, 1},
          {"scan data over 64 KiB", [&] { return c.NT_GetScanData(true, h(), 0, buf, 65537); }, 1},
      });
}

// The capturing command object lets a call succeed without filling the buffer, so zeros found
// afterwards come from the method's own clearing. That clearing can be shorter than the transfer:
// 1088 of 16384 bytes for the info-block table, 18 of 512 for the error CE information.
TEST_F(TableCommands, WhatEachClearsBeforeTheRead) {
  CaptureCmd c(&desc, "logs");
  struct Row {
    const char* name;
    std::function<int()> run;
    // Number of leading bytes the call must set to zero; 0 means it leaves the buffer alone.
    size_t cleared;
  };
  const Row rows[] = {
      {"info-block buffer", [&] { return c.NT_GetIBBuf(true, h(), 0, buf); }, 8192},
      {"info-block table", [&] { return c.NT_GetIBTable(1, h(), 0, buf); }, 1088},
      {"error CE information", [&] { return c.NT_GetErrCEInfo30(true, h(), 0, buf); }, 18},
      {"scan window data", [&] { return c.NT_GetScanWindow(1, h(), 0, buf); }, 528},
      {"data block", [&] { return c.NT_GetDataBlock(true, h(), 0, buf); }, 2048},
      {"retry pass table", [&] { return c.NT_GetRetryTablePass(true, h(), 0, buf); }, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The capture object serves all rows, so old calls must go before the count of one is checked.
    c.calls.clear();
    std::fill(big.begin(), big.end(), 0xEE);
    EXPECT_EQ(r.run(), 0);
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(Bytes(buf, buf + r.cleared), Bytes(r.cleared, 0));
    // The first byte past the cleared part must keep its fill, which catches clearing too much.
    // With cleared at 0, this is the check that counts, as the one above compares two empty
    // ranges.
    EXPECT_EQ(buf[r.cleared], 0xEE);
  }
}

TEST_F(TableCommands, ScanWordsTurnToHostOrder) {
  Bytes reply(512);
  // The cast wraps at 256, so bytes 508 to 511 hold FC, FD, FE, FF, and the last word is expected
  // back as FF, FE, FD, FC.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
  reply[16] = 0x00;
  reply[17] = 0x00;
  reply[18] = 0x01;
  reply[19] = 0x02;
  sim::vendor::addAnswer(drive(), {0x06, 0x89, 0x01}, Answer::withData(reply, 1));
  std::fill(big.begin(), big.end(), 0xEE);
  EXPECT_EQ(cmd->NT_GetScanWords(true, h(), 0, buf), 0);
  // The head as it came, then every word reversed up to the last one at 508.
  EXPECT_EQ(Bytes(buf, buf + 16), Bytes(reply.begin(), reply.begin() + 16));
  // 00 00 01 02 read high byte first is 258, which a little-endian host stores as 02 01 00 00.
  EXPECT_EQ(Bytes(buf + 16, buf + 20), Bytes({0x02, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(buf + 20, buf + 24), Bytes({23, 22, 21, 20}));
  EXPECT_EQ(Bytes(buf + 508, buf + 512), Bytes({0xFF, 0xFE, 0xFD, 0xFC}));
  // The byte after the 512 must stay untouched, so the word loop may not run past the last word.
  EXPECT_EQ(buf[512], 0xEE);

  // A failed read leaves the caller's 512 bytes cleared, whatever part of the reply came.
  struct Row {
    const char* name;
    Answer answer;
    int result;
  };
  // A CHECK CONDITION comes back as -2, while a failed request returns the Windows error code
  // itself.
  const Row rows[] = {
      {"CHECK CONDITION", Answer::checkCondition(3, 0x11, 0, 1), -2},
      {"request failure", Answer::failure(ERROR_IO_DEVICE, 2), static_cast<int>(ERROR_IO_DEVICE)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::addAnswer(drive(), {0x06, 0x89, 0x01}, r.answer);
    // The successful read above left data here; a fresh fill shows that the zeros come from this
    // call.
    std::fill(big.begin(), big.end(), 0xEE);
    EXPECT_EQ(cmd->NT_GetScanWords(false, INVALID_HANDLE_VALUE, 'E', buf), r.result);
    EXPECT_EQ(Bytes(buf, buf + 512), Bytes(512, 0));
    EXPECT_EQ(buf[512], 0xEE);
  }
}

TEST_F(TableCommands, SortingDataGoesOutWhole) {
  // Neighbouring bytes differ by 13 modulo 256, so byte 20 holds 260 - 256 = 4, and data shifted
  // by a byte would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  // The firmware takes the sorting data, the short form (06 E0) and the long one (06 E2).
  sim::vendor::addAnswer(drive(), {0x06, 0xE0}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x06, 0xE2}, Answer::good());
  struct Row {
    uint8_t kind;
    size_t bytes;
  };
  // Kind 7 stands for the values other than 0 and 1, which send the full 65536 bytes.
  for (const Row& r : {Row{0, 512}, Row{1, 32768}, Row{7, 65536}}) {
    // Without the cast a uint8_t would print as a character.
    SCOPED_TRACE(int(r.kind));
    // Emptied for each kind, so that the single journal entry belongs to this call.
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(cmd->NT_FWSorting30(true, h(), 0, buf, r.kind), 0);
    const auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].dataOut, Bytes(big.begin(), big.begin() + r.bytes));
  }
}
