// The ISP and code-jump commands: their command blocks, directions, lengths, time-outs and pauses
// through the simulated drive's journal by letter and by handle, what the handle sender is handed
// (the direction of the no-data jumps, the bank skip), the refusals, the pause after a failed
// send, and a code load into the boot ROM stage of the simulated controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Adds a shared data buffer and a way to quiet the stage model to the sender fixture. GoogleTest
// builds a new fixture object for each test, so answers and buffer contents set in one test do not
// reach the next through these members.
class IspCommands : public VendorSenderFixture {
 protected:
  // The stage model acts on the ISP blocks it knows (and the data-area reads 06 05, the info-block
  // block 06 06); the tables of blocks answer them GOOD instead.
  void answerStageBlocks() {
    // Each answer is matched on the first two command bytes, so one entry covers the variants of a
    // block, such as 06 B3 with a mode byte of 00, 02, 07 or 09.
    for (uint8_t b1 : {0xB0, 0xB1, 0xB2, 0xB3, 0x05, 0x06}) sim::vendor::addAnswer(drive(), {0x06, b1}, Answer::good());
  }
  // 4096 bytes is the largest size a test here passes along with this buffer, in the flash query.
  // Raise it before adding a longer call, because the methods get a bare pointer and cannot see
  // where the array ends.
  uint8_t buf[4096] = {};
};

using SkipWatchCmd = BankSkipWatch<CaptureCmd>;

// One route to the same simulated drive. The string is what the journal is expected to record for
// that route, "E:" for the letter and "disk 0" for the handle.
struct Access {
  bool byHandle;
  char letter;
  std::string via;
};

// Device path for access mode 2 of the mode switch. It names the same disk as the fixture's
// handle, so the journal shows "disk 0" for both.
const char* const kDrivePath = "\\\\.\\PhysicalDrive0";

}  // namespace

// Runs one table of calls twice, first by letter and then by handle. The expected values are the
// same for both routes, except for the route name and the time-out of the 30 jump, which is 1000
// by handle and 100 by letter.
TEST_F(IspCommands, GoldenCommands) {
  // Has to come before the first row. Otherwise the jump rows would move the simulated controller
  // to another stage, as the code load test shows, and later rows would meet a drive in a
  // different state.
  answerStageBlocks();
  VendorCmd& c = *cmd;
  // In the Windows headers these are 1 for data in, 0 for data out and 2 for unspecified. The
  // handle sender test below uses the bare numbers.
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  for (const Access& a : {Access{false, 'E', "E:"}, Access{true, 0, "disk 0"}}) {
    SCOPED_TRACE(a.via);
    const bool f = a.byHandle;
    // The route not in use gets an invalid handle or a zero letter, so a method that picks the
    // wrong one has no usable value to fall back on.
    const HANDLE hh = f ? h() : INVALID_HANDLE_VALUE;
    const char l = a.letter;
    // Columns are name, call, command block, direction, length, time-out, pause and route. A
    // transfer of 4 sectors at 256 puts 01 00 in bytes 3 and 4, 00 04 in bytes 7 and 8, and moves
    // 4 * 512 = 2048 bytes. Address 00012345h keeps only 23 45, and a transfer that is not the
    // last goes out as B1 instead of B2. The _CP variants read bit 4 the other way round: 10h
    // sends data out. In the page read, FEh as the third number drops the length from 538 to 512.
    const std::vector<GoldenCommand> rows = {
        // Queries and page reads.
        {"connect type", [&] { return c.NT_ISPGetConnectType(f, hh, l, buf, 40); },
         cdbOf(16, {0x06, 0x05, 0x52, 0x41, 0xF0}), in, 40, 5, 0, a.via},
        {"flash", [&] { return c.NT_ISPGetFlash(f, hh, l, buf, 4096); }, cdbOf(16, {0x06, 0xB5}), in, 1088, 5, 0,
         a.via},
        {"status", [&] { return c.NT_ISPGetStatus(f, hh, l, buf, 64); }, cdbOf(16, {0x06, 0xB0}), in, 64, 5, 0, a.via},
        {"test connect", [&] { return c.NT_ISPTestConnect(f, hh, l, buf, 16); }, cdbOf(16, {0x06, 0x06, 0x55}), in, 16,
         5, 0, a.via},
        {"configure flash", [&] { return c.NT_ISPIssueConfigFalsh(f, hh, l, buf, 1, 2, 3, 4); },
         cdbOf(16, {0x06, 0xB4, 0x00, 1, 2, 3, 4}), out, 512, 10, 0, a.via},
        {"read page with spare", [&] { return c.NT_ISPIssueReadPage(f, hh, l, buf, 1, 2, 3, 4, 5, 6, 7); },
         cdbOf(16, {0x06, 0x03, 0x00, 4, 5, 6, 7, 1, 2, 3}), in, 538, 10, 0, a.via},
        {"read page", [&] { return c.NT_ISPIssueReadPage(f, hh, l, buf, 1, 2, 0xFE, 4, 5, 6, 7); },
         cdbOf(16, {0x06, 0x03, 0x00, 4, 5, 6, 7, 1, 2, 0xFE}), in, 512, 10, 0, a.via},
        {"direct read", [&] { return c.NT_ISP_DirectRead(f, hh, l, 1, 2, 3, 4, 5, 6, 4, 8, buf); },
         cdbOf(16, {0x06, 0xC1, 1, 2, 3, 0, 0, 4, 0x10, 5, 6, 0x01, 0x01, 4, 0, 8}), in, 2056, 60, 0, a.via},
        {"update count", [&] { return c.NT_ISP_Read_UpdateFWCount(f, hh, l, buf); },
         cdbOf(16, {0x06, 0x05, 0x55, 0x43}), in, 528, 30, 80, a.via},
        // Configuration and transfer: bit 4 of the mode picks the direction.
        {"configure, mode 10h", [&] { return c.NT_IspConfigISP(f, hh, l, 4, 0x10, buf); },
         cdbOf(16, {0x06, 0xB1, 0x10, 0, 0, 0, 0, 0x00, 0x04}), in, 2048, 30, 80, a.via},
        {"configure, mode 03h", [&] { return c.NT_IspConfigISP(f, hh, l, 1, 0x03, buf); },
         cdbOf(16, {0x06, 0xB1, 0x03, 0, 0, 0, 0, 0x00, 0x01}), out, 512, 30, 80, a.via},
        {"configure _CP, mode 10h", [&] { return c.NT_IspConfigISP_CP(f, hh, l, 0x22, 0x10, buf); },
         cdbOf(16, {0x06, 0xEE, 0x10, 0x22}), out, 72, 10, 80, a.via},
        {"configure _CP, mode 00h", [&] { return c.NT_IspConfigISP_CP(f, hh, l, 0x22, 0x00, buf); },
         cdbOf(16, {0x06, 0xEE, 0x00, 0x22}), in, 72, 10, 80, a.via},
        {"configure _CP30, mode 10h", [&] { return c.NT_IspConfigISP_CP30(f, hh, l, 0x22, 0x10, buf); },
         cdbOf(16, {0x06, 0xEE, 0x10, 0x22, 0x48}), out, 72, 10, 80, a.via},
        {"configure _CP30, mode 0Fh", [&] { return c.NT_IspConfigISP_CP30(f, hh, l, 0x01, 0x0F, buf); },
         cdbOf(16, {0x06, 0xEE, 0x0F, 0x01, 0x48}), in, 72, 10, 80, a.via},
        {"transfer, last, mode 10h", [&] { return c.NT_TransferISPData(f, hh, l, 256, 4, 0x10, 1, buf); },
         cdbOf(16, {0x06, 0xB2, 0x10, 0x01, 0x00, 0, 0, 0x00, 0x04}), in, 2048, 30, 80, a.via},
        {"transfer, last, mode 00h", [&] { return c.NT_TransferISPData(f, hh, l, 256, 4, 0x00, 1, buf); },
         cdbOf(16, {0x06, 0xB2, 0x00, 0x01, 0x00, 0, 0, 0x00, 0x04}), out, 2048, 30, 80, a.via},
        {"transfer, not last, 32-bit address",
         [&] { return c.NT_TransferISPData(f, hh, l, 0x00012345, 3, 0x02, 0, buf); },
         cdbOf(16, {0x06, 0xB1, 0x02, 0x23, 0x45, 0, 0, 0x00, 0x03}), out, 1536, 30, 80, a.via},
        {"verify burner", [&] { return c.NT_VerifyBurner(f, hh, l); }, cdbOf(16, {0x06, 0xB2}), none, 0, 30, 80, a.via},
        {"verify firmware", [&] { return c.NT_VerifyFW(f, hh, l, 0x05); }, cdbOf(16, {0x06, 0xB2, 0x05}), none, 0, 30,
         80, a.via},
        // Erase-all: no pause; only the low 16 bits of each 32-bit argument.
        {"erase all", [&] { return c.NT_ISP_EraseAllBlk(f, hh, l, 1, 2); },
         cdbOf(16, {0x06, 0xB7, 0x00, 1, 0, 0, 0, 0, 0, 2}), none, 0, 1200, 0, a.via},
        {"erase all 30", [&] { return c.NT_ISP_EraseAllBlk30(f, hh, l, 1, 2, 0xAABB1234, 3, 0xCCDD5678); },
         cdbOf(16, {0x06, 0xB7, 0x00, 1, 2, 0x56, 0x78, 0x12, 0x34, 3}), none, 0, 30000, 0, a.via},
        {"wafer erase", [&] { return c.NT_ISP_Bics3WaferErase(f, hh, l, 1, 2, 0x99990A0B); },
         cdbOf(16, {0x06, 0x01, 0x00, 1, 2, 0x0A, 0x0B}), none, 0, 1200, 0, a.via},
        {"erase all 9445, mode 0", [&] { return c.NT_ISP_EraseAllBlk_9445Controller(f, hh, l, buf, 0); },
         cdbOf(16, {0x06, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 0xB7}), in, 512, 300, 0, a.via},
        {"erase all 9445, mode 1", [&] { return c.NT_ISP_EraseAllBlk_9445Controller(f, hh, l, buf, 1); },
         cdbOf(16, {0x06, 0xBF, 0, 0, 0, 0, 0, 0, 0, 0, 0xB8}), out, 512, 300, 0, a.via},
        // Mode switches and jumps, each with its pause.
        {"switch mode", [&] { return c.NT_ISPSwitchMode(f ? 1 : 0, hh, l, 0x07, nullptr); },
         cdbOf(16, {0x06, 0xB3, 0x07}), none, 0, 200, 80, a.via},
        {"jump ISP", [&] { return c.NT_JumpISPMode(f, hh, l); }, cdbOf(16, {0x06, 0xB3, 0x00, 0x00, 0x08}), none, 0, 60,
         80, a.via},
        {"jump ISP 30", [&] { return c.NT_JumpISPMode30(f, hh, l); }, cdbOf(16, {0x06, 0xB3}), none, 0,
         f ? 1000u : 100u, 80, a.via},
        {"jump ISP 9445", [&] { return c.NT_JumpISPMode_9445Controller(f, hh, l); }, cdbOf(16, {0x06, 0xB3, 0x09}),
         none, 0, 30, 80, a.via},
        {"jump boot code", [&] { return c.NT_JumpBootCode(f, hh, l, 0x02); }, cdbOf(16, {0x06, 0xB3, 0x02, 0x00, 0x08}),
         none, 0, 60, 80, a.via},
        {"jump boot code by ST", [&] { return c.NT_JumpBootCodeByST(f, hh, l, 0x02); }, cdbOf(16, {0x06, 0xB3, 0x02}),
         none, 0, 60, 80, a.via},
        {"firmware ISP jump", [&] { return c.NT_JumpFWISPMode(f, hh, l); }, cdbOf(16, {0x06, 0xBF, 0x00, 0x00, 0x08}),
         none, 0, 10, 80, a.via},
        {"disconnect jump", [&] { return c.NT_JumpISPModeDisconnect(f, hh, l); },
         cdbOf(16, {0x06, 0xBF, 0x00, 0x00, 0x08}), none, 0, 10, 80, a.via},
        {"jump ISP 63", [&] { return c.NT_JumpISPMode63(f, hh, l); }, cdbOf(16, {0x06, 0xBF, 0x01, 0x00, 0x08}), none,
         0, 10, 80, a.via},
        {"secured disconnect jump", [&] { return c.NT_JumpISPModeDisconnect_Security(f, hh, l); },
         cdbOf(16, {0x06, 0xBF, 0x01, 0x00, 0x08}), none, 0, 10, 80, a.via},
    };
    // Stays inside the loop, because the lambdas hold references to this pass's access flag,
    // handle and letter, which are gone once the pass ends.
    expectGolden(drive(), rows);
  }
}

// Looks at the arguments one layer above the journal. The golden table shows the jumps by handle
// as unspecified, while the sender is asked for data in, so a change in that request would show up
// only here.
TEST_F(IspCommands, WhatTheHandleSenderIsHanded) {
  SkipWatchCmd c(&desc, "logs");
  // A made-up value that belongs to no open device. The calls can still return 0 because the
  // capturing sender takes them.
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4321));
  struct Row {
    const char* name;
    std::function<int()> run;
    uint32_t direction, length;
    uint32_t skip;  // the bank skip flag as the sender saw it
  };
  // Transfer and mode switch are the two rows that reach the sender with the bank skip raised.
  // Configure, the jumps, the verifies and the erase must arrive with it at 0. The direction also
  // differs among commands without data: 1 for the jumps, 0 for the verifies, 2 for the erase.
  const Row rows[] = {
      {"transfer", [&] { return c.NT_TransferISPData(true, handle, 0, 0, 1, 0x10, 0, buf); }, 1, 512, 1},
      {"configure", [&] { return c.NT_IspConfigISP(true, handle, 0, 1, 0x10, buf); }, 1, 512, 0},
      {"switch mode", [&] { return c.NT_ISPSwitchMode(1, handle, 0, 0, nullptr); }, 1, 0, 1},
      // The jumps ask for data in without any data.
      {"jump ISP", [&] { return c.NT_JumpISPMode(true, handle, 0); }, 1, 0, 0},
      {"jump ISP 30", [&] { return c.NT_JumpISPMode30(true, handle, 0); }, 1, 0, 0},
      {"jump 9445", [&] { return c.NT_JumpISPMode_9445Controller(true, handle, 0); }, 1, 0, 0},
      {"jump boot code", [&] { return c.NT_JumpBootCode(true, handle, 0, 2); }, 1, 0, 0},
      {"jump boot code by ST", [&] { return c.NT_JumpBootCodeByST(true, handle, 0, 2); }, 1, 0, 0},
      {"firmware jump", [&] { return c.NT_JumpFWISPMode(true, handle, 0); }, 1, 0, 0},
      {"secured jump", [&] { return c.NT_JumpISPModeDisconnect_Security(true, handle, 0); }, 1, 0, 0},
      {"verify burner", [&] { return c.NT_VerifyBurner(true, handle, 0); }, 0, 0, 0},
      {"verify firmware", [&] { return c.NT_VerifyFW(true, handle, 0, 1); }, 0, 0, 0},
      {"erase all", [&] { return c.NT_ISP_EraseAllBlk(true, handle, 0, 0, 0); }, 2, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Both records are emptied for each row, so index 0 below belongs to the command just run.
    c.calls.clear();
    c.skipFlags.clear();
    EXPECT_EQ(r.run(), 0);
    // An assertion that stops the test, since the next lines index the first element and would
    // read past the end of an empty vector.
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].direction, r.direction);
    EXPECT_EQ(c.calls[0].length, r.length);
    EXPECT_EQ(c.skipFlags[0], r.skip);
    // The flag never outlives its command.
    EXPECT_EQ(c._skipBankOnce, 0u);
  }
}

// Covers the two commands that raise the skip, over routes that fail before sending: a missing
// letter for both, and a missing device path for the mode switch.
TEST_F(IspCommands, TheBankSkipDoesNotOutliveACommandThatNeverWent) {
  // No volume Q: the letter sender answers 1 before any block is sent, so nothing clears the skip
  // on its way; the next command must still get its bank switch.
  EXPECT_EQ(cmd->NT_TransferISPData(false, INVALID_HANDLE_VALUE, 'Q', 0, 1, 0x10, 1, buf), 1);
  EXPECT_EQ(cmd->_skipBankOnce, 0u);
  EXPECT_EQ(cmd->NT_ISPSwitchMode(0, INVALID_HANDLE_VALUE, 'Q', 0, nullptr), 1);
  EXPECT_EQ(cmd->_skipBankOnce, 0u);
  // The path route reports 2 for a device that is not there, where the letter route reports 1.
  EXPECT_EQ(cmd->NT_ISPSwitchMode(2, INVALID_HANDLE_VALUE, 0, 0, "\\\\.\\PhysicalDrive9"), 2);
  EXPECT_EQ(cmd->_skipBankOnce, 0u);
  // Confirms that all three calls failed before a block went out, which is the case the flag
  // checks above depend on.
  EXPECT_TRUE(journal().empty());
}

// Goes from calls that must be refused to calls that must clear the buffer and keep the reply. The
// order matters: the later count of one journal entry relies on the refusals having left the
// journal empty.
TEST_F(IspCommands, QueriesCheckClearAndKeepTheReply) {
  struct Refused {
    const char* name;
    std::function<int()> run;
  };
  // The sizes sit one below the least accepted: 1087 against 1088 for flash, 63 against 64 for
  // status. For the sector counts, 129 * 512 = 66048 bytes, just over 64 KiB, and 800001h * 200h =
  // 100000200h, whose low 32 bits are 200h, or 512 bytes.
  const Refused refused[] = {
      {"flash, size 1087", [&] { return cmd->NT_ISPGetFlash(true, h(), 0, buf, 1087); }},
      {"flash, no buffer", [&] { return cmd->NT_ISPGetFlash(true, h(), 0, nullptr, 4096); }},
      {"status, size 63", [&] { return cmd->NT_ISPGetStatus(true, h(), 0, buf, 63); }},
      {"status, no buffer", [&] { return cmd->NT_ISPGetStatus(true, h(), 0, nullptr, 64); }},
      {"connect type, no buffer", [&] { return cmd->NT_ISPGetConnectType(true, h(), 0, nullptr, 8); }},
      {"test connect, no buffer", [&] { return cmd->NT_ISPTestConnect(true, h(), 0, nullptr, 8); }},
      {"read page, no buffer", [&] { return cmd->NT_ISPIssueReadPage(true, h(), 0, nullptr, 0, 0, 1, 0, 0, 0, 0); }},
      {"erase all 9445, mode 2", [&] { return cmd->NT_ISP_EraseAllBlk_9445Controller(true, h(), 0, buf, 2); }},
      {"erase all 9445, mode FFh", [&] { return cmd->NT_ISP_EraseAllBlk_9445Controller(true, h(), 0, buf, 0xFF); }},
      // More sectors than one transfer carries, also where their bytes pass 32 bits and would
      // wrap to one sector.
      {"configure, 129 sectors", [&] { return cmd->NT_IspConfigISP(true, h(), 0, 129, 0x10, buf); }},
      {"configure, 800001h sectors", [&] { return cmd->NT_IspConfigISP(true, h(), 0, 0x00800001, 0x10, buf); }},
      {"transfer, 800001h sectors", [&] { return cmd->NT_TransferISPData(true, h(), 0, 0, 0x00800001, 0, 1, buf); }},
  };
  // AAh differs from both the zeros of a cleared buffer and the 5Ah of the replies, so an
  // untouched byte can be told from a written one.
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), 1);
  }
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(buf[0], 0xAA);  // a refused query leaves the buffer alone

  // Size 4096: all of it cleared, 1088 read, the reply as the drive sent it.
  sim::vendor::addAnswer(drive(), {0x06, 0xB5}, Answer::withData(Bytes(1088, 0x5A)));
  EXPECT_EQ(cmd->NT_ISPGetFlash(true, h(), 0, buf, 4096), 0);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].transferLength, 1088u);
  EXPECT_EQ(Bytes(buf, buf + 1088), Bytes(1088, 0x5A));
  // Only 1088 bytes were read, so the zeros behind them come from the clearing, which follows the
  // caller's size and not the transfer length.
  EXPECT_EQ(Bytes(buf + 1088, buf + 4096), Bytes(4096 - 1088, 0));

  // The sized reads clear exactly their size.
  struct Sized {
    const char* name;
    std::function<int(uint16_t)> run;
    // The array behind each list lives as long as the table that was initialized with it. Use the
    // entries by reference, as the loop does; a copy that outlived the table would point at freed
    // storage.
    std::initializer_list<uint8_t> prefix;
  };
  const Sized sized[] = {
      {"connect type", [&](uint16_t n) { return cmd->NT_ISPGetConnectType(true, h(), 0, buf, n); }, {0x06, 0x05}},
      {"test connect", [&](uint16_t n) { return cmd->NT_ISPTestConnect(true, h(), 0, buf, n); }, {0x06, 0x06}},
  };
  for (const Sized& s : sized) {
    SCOPED_TRACE(s.name);
    sim::vendor::addAnswer(drive(), s.prefix, Answer::withData({1, 2, 3}));
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    EXPECT_EQ(s.run(40), 0);
    // The drive supplies three bytes, so the zero in the fourth place is not part of its data.
    // With size 40, byte 39 is the last one that may change and byte 40 must keep its AAh.
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes({1, 2, 3, 0}));
    EXPECT_EQ(buf[39], 0x00);
    EXPECT_EQ(buf[40], 0xAA);
  }
  // The page read clears the longer length when the spare is asked for.
  sim::vendor::addAnswer(drive(), {0x06, 0x03}, Answer::withData(wholeAnswer(538, {0x5A})));
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  // The third number is 1 and not FEh, so this read includes the spare and covers 538 bytes,
  // indexes 0 to 537.
  EXPECT_EQ(cmd->NT_ISPIssueReadPage(false, INVALID_HANDLE_VALUE, 'E', buf, 0, 0, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(buf[0], 0x5A);
  EXPECT_EQ(buf[537], 0x00);
  EXPECT_EQ(buf[538], 0xAA);
}

// The first argument selects the route: 0 for the letter, 1 for the handle and 2 for the device
// path. The first two are in the golden table, so this test covers the path and the values beyond
// it.
TEST_F(IspCommands, SwitchModeAccessModes) {
  sim::vendor::addAnswer(drive(), {0x06, 0xB3}, Answer::good());
  // Access 2: through the device path.
  const uint64_t start = now();
  EXPECT_EQ(cmd->NT_ISPSwitchMode(2, INVALID_HANDLE_VALUE, 0, 0x04, kDrivePath), 0);
  EXPECT_EQ(now() - start, 80u);
  auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].cdb, cdbOf(16, {0x06, 0xB3, 0x04}));
  EXPECT_EQ(j[0].timeout, 200u);
  EXPECT_EQ(j[0].via, "disk 0");
  // Access 3 and above: 255, nothing sent, no pause.
  sim::vendor::clearJournal(drive());
  for (uint8_t mode : {3, 4, 255}) {
    SCOPED_TRACE(int(mode));
    const uint64_t before = now();
    // Handle, letter and path are all valid here, which leaves the access mode as the only reason
    // for the refusal.
    EXPECT_EQ(cmd->NT_ISPSwitchMode(mode, h(), 'E', 0x04, kDrivePath), 255);
    EXPECT_EQ(now(), before);
  }
  EXPECT_TRUE(journal().empty());
}

// A command that the drive rejects must still be followed by its full pause, so the pause may not
// be skipped by an early return on error.
TEST_F(IspCommands, PauseAlsoAfterAFailedSend) {
  struct Row {
    const char* name;
    std::function<int()> run;
    Bytes prefix;
  };
  const Row rows[] = {
      {"transfer", [&] { return cmd->NT_TransferISPData(true, h(), 0, 0, 1, 0, 1, buf); }, {0x06, 0xB2}},
      {"configure", [&] { return cmd->NT_IspConfigISP(true, h(), 0, 1, 0, buf); }, {0x06, 0xB1}},
      {"configure _CP", [&] { return cmd->NT_IspConfigISP_CP(true, h(), 0, 0, 0, buf); }, {0x06, 0xEE}},
      {"update count",
       [&] { return cmd->NT_ISP_Read_UpdateFWCount(false, INVALID_HANDLE_VALUE, 'E', buf); },
       {0x06, 0x05}},
      {"switch mode", [&] { return cmd->NT_ISPSwitchMode(2, INVALID_HANDLE_VALUE, 0, 0, kDrivePath); }, {0x06, 0xB3}},
      {"jump ISP", [&] { return cmd->NT_JumpISPMode(true, h(), 0); }, {0x06, 0xB3}},
      {"jump ISP 30", [&] { return cmd->NT_JumpISPMode30(false, INVALID_HANDLE_VALUE, 'E'); }, {0x06, 0xB3}},
      {"firmware jump", [&] { return cmd->NT_JumpISPMode63(true, h(), 0); }, {0x06, 0xBF}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Several rows share the prefix 06 B3, so the answers of the previous row are removed before
    // the new one is set.
    sim::vendor::clearAnswers(drive());
    // Sense 5/24/00 is the SCSI code for an illegal request with an invalid field in the command
    // block. The methods report such a check condition as -2.
    sim::vendor::addAnswer(drive(), r.prefix, Answer::checkCondition(5, 0x24, 0));
    uint64_t start = now();
    EXPECT_EQ(r.run(), -2);
    // Exactly 80 also shows that a check condition is not retried, since the sender's retry would
    // add its 100 ms wait.
    EXPECT_EQ(now() - start, 80u);
  }
  // A request that failed in Windows: the sender's one retry 100 ms later, then the pause.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xB3}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::clearJournal(drive());
  const uint64_t start = now();
  EXPECT_EQ(cmd->NT_JumpBootCode(true, h(), 0, 2), static_cast<int>(ERROR_IO_DEVICE));
  // 100 ms before the retry plus the 80 ms pause after the final result. The pause is taken once,
  // not after each attempt.
  EXPECT_EQ(now() - start, 180u);
  EXPECT_EQ(journal().size(), 2u);
}

// Sets no canned answers, so the stage model handles the blocks itself and keeps what is loaded.
// Handle and letter calls are mixed on purpose of the check: both must reach the same controller
// state.
TEST_F(IspCommands, CodeLoadIntoTheBootRom) {
  // The firmware jumps to the boot ROM, takes a header and a body, reads the body back and
  // reports each step's status; the ISP jump then starts the loaded code.
  ASSERT_EQ(sim::maker::stage(drive()), sim::maker::Stage::Firmware);
  EXPECT_EQ(cmd->NT_JumpISPMode(true, h(), 0), 0);
  EXPECT_EQ(sim::maker::stage(drive()), sim::maker::Stage::Rom);

  // The header is one sector and the body two, matching the counts 1 and 2 passed to the
  // transfers. The fill patterns start differently, 1, 6, 11 against 7, 10, 13, so header and body
  // cannot be taken for each other.
  Bytes header(512), body(1024);
  for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 5 + 1);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 3 + 7);
  // Mode 03h with the last flag at 0 sends the header as block B1. Its status has to be read
  // before the body goes out, because the next step replaces it: 55h after the header, A5h after
  // the body.
  EXPECT_EQ(cmd->NT_TransferISPData(true, h(), 0, 0, 1, 0x03, 0, header.data()), 0);
  uint8_t status[64];
  EXPECT_EQ(cmd->NT_ISPGetStatus(true, h(), 0, status, sizeof status), 0);
  EXPECT_EQ(status[0], 0x55);
  EXPECT_EQ(cmd->NT_TransferISPData(false, INVALID_HANDLE_VALUE, 'E', 0, 2, 0x02, 1, body.data()), 0);
  EXPECT_EQ(cmd->NT_ISPGetStatus(false, INVALID_HANDLE_VALUE, 'E', status, sizeof status), 0);
  EXPECT_EQ(status[0], 0xA5);
  EXPECT_EQ(sim::maker::storedHeader(drive()), header);
  EXPECT_EQ(sim::maker::storedBody(drive()), body);

  Bytes back(512, 0);
  // Mode 12h has bit 4 set, so this transfer reads. Address 1 counts sectors, which makes the
  // expected data bytes 512 to 1023 of the body.
  EXPECT_EQ(cmd->NT_TransferISPData(true, h(), 0, 1, 1, 0x12, 1, back.data()), 0);
  EXPECT_EQ(back, Bytes(body.begin() + 512, body.end()));

  // Access 1 is the handle route. Mode 06h takes the controller from the ROM stage to the ISP
  // stage, so it has to come after the load and the read-back.
  EXPECT_EQ(cmd->NT_ISPSwitchMode(1, h(), 0, 0x06, nullptr), 0);
  EXPECT_EQ(sim::maker::stage(drive()), sim::maker::Stage::Isp);
  // Goes over the whole sequence once more, so a block that ended with a status other than GOOD
  // fails the test and is named by its command bytes.
  for (const auto& e : journal()) {
    SCOPED_TRACE(testing::PrintToString(e.cdb));
    EXPECT_EQ(e.status, 0);
  }
}
