// The drive-state, standard SCSI and maintenance commands through the simulated drive: their
// command blocks, directions, lengths and time-outs, what the drive answers to MODE SENSE and
// REQUEST SENSE, the guarded password and unlock blocks, the caller's own CDB, the command-block
// mode and the two commands that build their own pass-through request.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "UFW_ST/VendorGuardValues.h"
#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// gtest builds a new fixture object for each test, so buf starts out zeroed whatever the test
// before left in it.
class DriveStateCommands : public VendorSenderFixture {
 protected:
  // Larger than the longest transfer these tests make with it (512 bytes), so a test can look at a
  // byte past a short reply, such as buf[18], without leaving the array.
  uint8_t buf[1024] = {};
};

using BankFlagCmd = BankSkipWatch<VendorCmd>;

}  // namespace

// Runs one table once for each way of reaching the drive. The expected blocks stay the same and
// only the expected path, a.via, follows the way, so a block that differed between handle and
// letter would show.
TEST_F(DriveStateCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // The CCID row expects these four bytes in reverse order at bytes 6 to 9 of the block: 41 42 43
  // 44 goes out as 44 43 42 41.
  const uint8_t name[4] = {0x41, 0x42, 0x43, 0x44};
  // Two rows pass a length of 2 instead of 10: just 28 00 is taken, and the other 14 bytes of the
  // 16-byte block must be zero.
  const uint8_t ten[10] = {0x28, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00};  // READ(10) of one sector
  // Some commands choose the way by a flag and others by a mode number, so a carries both.
  for (const AccessWay& a : accessWays()) {
    SCOPED_TRACE(a.via);
    const HANDLE hh = a.handle;
    const char l = a.letter;
    // A row holds a name, the call, then the expected block, direction, transfer length and
    // time-out in seconds, with the path last. MODE SENSE allows 0x0128 = 296 bytes in its block
    // while the transfer stays at 18. In NT_SendCDB a time-out of 0 becomes 1200 while 7 and 1 go
    // through as given, and direction 1 means data in, 2 no data.
    const std::vector<GoldenCommand> rows = {
        {"mode sense", [&] { return c.NT_ModeSense(a.flag, hh, l, buf); },
         cdbOf(16, {0x5A, 0x00, 0xBF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x28}), in, 18, 10, 80, a.via},
        {"request sense", [&] { return c.NT_RequestSense(a.flag, hh, l, buf); },
         cdbOf(12, {0x03, 0x00, 0x00, 0x00, 0x12}), in, 18, 60, 0, a.via},
        {"eject", [&] { return c.NT_StartStopDrv(a.flag, hh, l, 1); }, cdbOf(16, {0x1B, 0x00, 0x00, 0x00, 0x02}), none,
         0, 10, 0, a.via},
        {"load", [&] { return c.NT_StartStopDrv(a.flag, hh, l, 0); }, cdbOf(16, {0x1B, 0x00, 0x00, 0x00, 0x03}), none,
         0, 10, 0, a.via},
        {"media change", [&] { return c.NT_MediaChange(a.flag, hh, l); }, cdbOf(16, {0x06, 0x30}), none, 0, 10, 0,
         a.via},
        {"media changed", [&] { return c.NT_SetMediaChanged(a.flag, hh, l); }, cdbOf(12, {0x06, 0x30}), none, 0, 10, 0,
         a.via},
        {"set media change", [&] { return c.NT_SetMediaChange(a.flag, hh, l); }, cdbOf(16, {0x06, 0x10}), none, 0, 15,
         0, a.via},
        {"write protect", [&] { return c.NT_SetWriteProtect(a.flag, hh, l, 0x01, 0x02); },
         cdbOf(12, {0x06, 0x31, 0x01, 0x02}), none, 0, 10, 0, a.via},
        {"USB 2/3 switch", [&] { return c.NT_USB23Switch(a.flag, hh, l, 0x03); }, cdbOf(16, {0x06, 0xCD, 0x03}), none,
         0, 10, 80, a.via},
        {"tuning", [&] { return c.NT_TuningDisk(a.flag, hh, l, 0x77); },
         cdbOf(12, {0x0D, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xA5, 0x77}), in, 8, 60, 0, a.via},
        {"firmware version", [&] { return c.NT_ReviseFWVersion(a.mode, hh, l, buf); }, cdbOf(12, {0x0E, 0x00, 0x03}),
         out, 512, 10, 0, a.via},
        {"password operation, not confirmed", [&] { return c.NT_Password_Op(a.flag, hh, l, 0x05, 0, buf); },
         cdbOf(12, {0x0E, 0x00, 0x05, 0x00, 0x00}), out, 512, 40, 0, a.via},
        {"password operation, confirmed", [&] { return c.NT_Password_Op(a.flag, hh, l, 0x05, 1, buf); },
         cdbOf(12, {0x0E, 0x00, 0x05, vendorguard::kPasswordConfirm[0], vendorguard::kPasswordConfirm[1]}), out, 512,
         40, 0, a.via},
        {"CCID name", [&] { return c.NT_SetCCIDName(a.flag, hh, l, name); },
         Bytes{0x06, 0x83, 0x00, 0x4F, 0x72, 0x56, 0x44, 0x43, 0x42, 0x41, 0x00, 0x00}, none, 0, 10, 0, a.via},
        {"block ratio", [&] { return c.NT_Set_Preformat_BlockRatio(a.flag, hh, l, 0x0A, 0x0B, buf); },
         cdbOf(16, {0x06, 0x25, 0x0A, 0x0B}), out, 512, 60, 0, a.via},
        {"caller's CDB", [&] { return c.NT_SendCDB(a.flag, hh, l, ten, 10, 1, 512, buf, 0); },
         cdbOf(16, {0x28, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00}), in, 512, 1200, 0, a.via},
        {"caller's CDB with its time-out", [&] { return c.NT_SendCDB(a.flag, hh, l, ten, 2, 2, 0, nullptr, 7); },
         cdbOf(16, {0x28, 0x00}), none, 0, 7, 0, a.via},
        {"caller's CDB with a time-out of 1 s", [&] { return c.NT_SendCDB(a.flag, hh, l, ten, 2, 2, 0, nullptr, 1); },
         cdbOf(16, {0x28, 0x00}), none, 0, 1, 0, a.via},
        {"LED", [&] { return c.NT_SetLED(a.mode, hh, l, 0x42); },
         Bytes{0x06, 0x0D, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4C, 0x45, 0x44, 0x00}, in, 0, 1, 0, a.via},
        {"test unit ready", [&] { return c.NT_TestUnitReady(a.mode, hh, l, buf); }, Bytes(6, 0), in, 0, 10, 0, a.via},
    };
    // This has to run inside the loop: the lambdas hold a, hh and l by reference, and those end
    // with the pass.
    expectGolden(drive(), rows);
  }
  // The unlock goes by drive letter only.
  const std::vector<GoldenCommand> unlock = {
      {"unlock", [&] { return c.NT_Unlock('E'); },
       cdbOf(12, {0x06, 0x1D, 0x00, 0x00, vendorguard::kUnlockCode[0], vendorguard::kUnlockCode[1]}), none, 0, 10, 0,
       "E:"},
  };
  expectGolden(drive(), unlock);
}

// The codes tell the reasons apart: 1 for an argument that cannot be used, 255 for a mode
// NT_ReviseFWVersion does not know, and 2 when NT_TestUnitReady has nothing to send on, whether
// the handle, the mode or the letter is at fault.
TEST_F(DriveStateCommands, RefusalsSendNothing) {
  VendorCmd& c = *cmd;
  // Seventeen bytes, so the row that passes a length of 17 still points at real memory and tests
  // the length limit alone.
  const uint8_t cdb[17] = {0x12};
  // The 64 KiB row asks for 65537 bytes with a buffer of 1024, so the refusal has to come before
  // the buffer is used. A CDB length of -1 has to be caught while it is still signed: cut to a
  // uint8_t it would be 255.
  expectRefusals(
      drive(),
      {
          {"mode sense without buffer", [&] { return c.NT_ModeSense(true, h(), 0, nullptr); }, 1},
          {"request sense without buffer", [&] { return c.NT_RequestSense(true, h(), 0, nullptr); }, 1},
          {"firmware version without buffer", [&] { return c.NT_ReviseFWVersion(1, h(), 0, nullptr); }, 1},
          {"firmware version mode 2", [&] { return c.NT_ReviseFWVersion(2, h(), 0, buf); }, 255},
          {"password operation without buffer", [&] { return c.NT_Password_Op(true, h(), 0, 1, 1, nullptr); }, 1},
          {"CCID name without name", [&] { return c.NT_SetCCIDName(true, h(), 0, nullptr); }, 1},
          {"block ratio without buffer", [&] { return c.NT_Set_Preformat_BlockRatio(true, h(), 0, 1, 2, nullptr); }, 1},
          {"CDB of 17", [&] { return c.NT_SendCDB(true, h(), 0, cdb, 17, 2, 0, nullptr, 10); }, 1},
          {"CDB of -1", [&] { return c.NT_SendCDB(true, h(), 0, cdb, -1, 2, 0, nullptr, 10); }, 1},
          {"no CDB", [&] { return c.NT_SendCDB(true, h(), 0, nullptr, 6, 2, 0, nullptr, 10); }, 1},
          {"caller's data over 64 KiB", [&] { return c.NT_SendCDB(true, h(), 0, cdb, 6, 1, 65537, buf, 10); }, 1},
          // A negative time-out would reach the port as billions of seconds.
          {"time-out of -1 s", [&] { return c.NT_SendCDB(true, h(), 0, cdb, 6, 2, 0, nullptr, -1); }, 1},
          {"most negative time-out", [&] { return c.NT_SendCDB(false, nullptr, 'E', cdb, 6, 2, 0, nullptr, INT32_MIN); },
           1},
          {"test unit ready without sense", [&] { return c.NT_TestUnitReady(1, h(), 0, nullptr); }, 1},
          {"test unit ready on the invalid handle", [&] { return c.NT_TestUnitReady(1, INVALID_HANDLE_VALUE, 0, buf); },
           2},
          {"test unit ready, mode 3", [&] { return c.NT_TestUnitReady(3, h(), 'E', buf); }, 2},
          {"test unit ready, no such letter", [&] { return c.NT_TestUnitReady(0, INVALID_HANDLE_VALUE, 'Q', buf); }, 2},
      });
  // NT_Set_Preformat_BlockRatio sends with this flag at 1. Its refused call above must not leave
  // the flag set for whichever command comes next.
  EXPECT_EQ(c._skipBankOnce, 0u);
}

TEST_F(DriveStateCommands, ModeSenseTakesTheHeadOfEveryPage) {
  // Write protection is the top bit of header byte 3, which is why 0x80 is expected there.
  drive().spec().readOnly = true;
  // The filler shows where the reply ends: byte 18 must still hold 0xEE afterwards.
  std::fill(buf, buf + sizeof buf, 0xEE);
  EXPECT_EQ(cmd->NT_ModeSense(true, h(), 0, buf), 0);
  // Mode data length 38: the header's last six bytes, the caching page (20) and the
  // informational exceptions page (12); the write protection in byte 3.
  const Bytes head = {0x00, 0x26, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x08,
                      0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(buf, buf + 18), head);
  EXPECT_EQ(buf[18], 0xEE);
  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  // The drive has 2 + 38 = 40 bytes to give. The transfer stops at 18, which is the 8-byte header
  // and the first 10 bytes of the caching page.
  EXPECT_EQ(j[0].transferred, 18u);
}

TEST_F(DriveStateCommands, RequestSenseAnswersTheLastCommandsSenseOnce) {
  // The last argument limits the answer to one use, so the write-protect command fails once with
  // sense key 7 and code 0x27.
  sim::vendor::addAnswer(drive(), {0x06, 0x31}, Answer::checkCondition(0x07, 0x27, 0x00, 1));
  EXPECT_EQ(cmd->NT_SetWriteProtect(true, h(), 0, 1, 1), -2);
  std::fill(buf, buf + sizeof buf, 0xEE);
  // The failing command went by handle and this one goes by letter: the sense belongs to the
  // drive, not to the way it was reached.
  EXPECT_EQ(cmd->NT_RequestSense(false, INVALID_HANDLE_VALUE, 'E', buf), 0);
  EXPECT_EQ(buf[0], 0x70);
  EXPECT_EQ(buf[2], 0x07);
  // Ten more bytes follow the first eight, which makes the 18 that the command transfers.
  EXPECT_EQ(buf[7], 0x0A);
  EXPECT_EQ(buf[12], 0x27);
  EXPECT_EQ(buf[18], 0xEE);
  // Reported once: the next one finds nothing.
  EXPECT_EQ(cmd->NT_RequestSense(true, h(), 0, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0x70, 0x00, 0x00}));
  EXPECT_EQ(buf[12], 0x00);
  // A command that ends GOOD in between forgets the sense.
  sim::vendor::addAnswer(drive(), {0x06, 0x31}, Answer::checkCondition(0x05, 0x24, 0x00, 1));
  EXPECT_EQ(cmd->NT_SetWriteProtect(true, h(), 0, 1, 1), -2);
  // This GOOD command stands between the failure and the request; without it the request would
  // bring back key 5.
  EXPECT_EQ(cmd->NT_StartStopDrv(true, h(), 0, 0), 0);
  EXPECT_EQ(cmd->NT_RequestSense(true, h(), 0, buf), 0);
  EXPECT_EQ(buf[2], 0x00);
}

TEST_F(DriveStateCommands, GuardedBlocksCarryTheDrivesValues) {
  // A drive that takes the password operation and the unlock only with its own values.
  sim::vendor::addAnswer(
      drive(), {0x0E, 0x00, 0x05, vendorguard::kPasswordConfirm[0], vendorguard::kPasswordConfirm[1]}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x06, 0x1D, 0x00, 0x00, vendorguard::kUnlockCode[0], vendorguard::kUnlockCode[1]},
                         Answer::good());
  EXPECT_EQ(cmd->NT_Password_Op(true, h(), 0, 0x05, 1, buf), 0);
  // Without the confirmation bytes 3 and 4 are zero, so the block does not match the scripted
  // prefix and the drive refuses it with CHECK CONDITION, which comes back as -2.
  EXPECT_EQ(cmd->NT_Password_Op(true, h(), 0, 0x05, 0, buf), -2);
  EXPECT_EQ(cmd->NT_Unlock('E'), 0);
  // Two capital letters.
  for (uint8_t b : vendorguard::kUnlockCode) EXPECT_TRUE(b >= 'A' && b <= 'Z') << int(b);
}

// The transfer is made to fail so that the error path, too, is held to masking the data it writes
// to the log.
TEST_F(DriveStateCommands, PasswordDataNeverReachesTheLog) {
  cmd->SetLogEveryCdb(1);
  uint8_t secret[512] = {};
  // Nine bytes without the terminator. The log prints bytes in hex, so the search below is for 53
  // 45 43, the first three letters.
  std::memcpy(secret, "SECRET-PW", 9);
  sim::vendor::addAnswer(drive(), {0x0E, 0x00}, Answer::failure(ERROR_IO_DEVICE));
  EXPECT_EQ(cmd->NT_Password_Op(true, h(), 0, 0x02, 1, secret), static_cast<int>(ERROR_IO_DEVICE));
  const std::string text = sink.all();
  // Finding the block in the log comes first: with an empty log, the check that the data is absent
  // would prove nothing.
  EXPECT_NE(text.find("CDB=[0E 00 02"), std::string::npos) << text;
  EXPECT_NE(text.find("TO BUF=[** ** **"), std::string::npos) << text;
  EXPECT_EQ(text.find("53 45 43"), std::string::npos) << text;
}

TEST_F(DriveStateCommands, BlockRatioClearsItsHeadAndSkipsTheBankStep) {
  // The watching class notes the skip flag at each send, so the test needs an object of its own
  // with its own handle in place of the fixture's cmd.
  BankFlagCmd c(&desc, "logs");
  ASSERT_NE(c.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  sim::vendor::addAnswer(drive(), {0x06, 0x25}, Answer::good());
  // Emptied after the device is opened, so that the count below covers the block ratio command
  // alone.
  sim::vendor::clearJournal(drive());
  std::fill(buf, buf + sizeof buf, 0x5C);
  EXPECT_EQ(c.NT_Set_Preformat_BlockRatio(true, c.GetHandle(), 0, 1, 2, buf), 0);
  EXPECT_EQ(c.skipFlags, (std::vector<uint32_t>{1}));
  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  // The first four bytes of the caller's buffer are zeroed and the other 508 must reach the drive
  // as they were given.
  Bytes sent(512, 0x5C);
  std::fill(sent.begin(), sent.begin() + 4, 0);
  EXPECT_EQ(j[0].dataOut, sent);
}

// The result tells whether the mode changed: 0 when a new value is stored, 1 when it was already
// set. The access mode and the handle play no part, since an invalid handle and mode 7 are both
// accepted.
TEST_F(DriveStateCommands, CommandBlockModeIsStoredOnlyWhenItChanges) {
  EXPECT_EQ(cmd->_cmdBlockMode, 0u);
  EXPECT_EQ(cmd->NT_SetCmdBlockMode(0, INVALID_HANDLE_VALUE, 0, 2), 0);
  EXPECT_EQ(cmd->_cmdBlockMode, 2u);
  EXPECT_EQ(cmd->NT_SetCmdBlockMode(1, h(), 'E', 2), 1);
  EXPECT_EQ(cmd->_cmdBlockMode, 2u);
  EXPECT_EQ(cmd->NT_SetCmdBlockMode(7, h(), 'E', 0), 0);
  EXPECT_EQ(cmd->_cmdBlockMode, 0u);
  EXPECT_TRUE(journal().empty());
}

TEST_F(DriveStateCommands, TestUnitReadyBringsBackTheSense) {
  sim::vendor::addAnswer(drive(), {0x00}, Answer::checkCondition(0x02, 0x3A, 0x00));
  // Taken before the loop, so a handle left open by either row shows up as a higher count.
  const size_t handles = platform::openHandleCount();
  struct Row {
    const char* name;
    uint8_t mode;
    HANDLE handle;
    char letter;
    std::string via;
  };
  // Each row fills in just its own way in, the other being invalid or 0, so a call that took the
  // wrong one could not reach the drive.
  const Row rows[] = {{"letter", 0, INVALID_HANDLE_VALUE, 'E', "E:"}, {"handle", 1, h(), 0, "disk 0"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearJournal(drive());
    std::fill(buf, buf + sizeof buf, 0xEE);
    EXPECT_EQ(cmd->NT_TestUnitReady(r.mode, r.handle, r.letter, buf), -2);
    EXPECT_EQ(buf[0], 0x70);
    EXPECT_EQ(buf[2], 0x02);
    EXPECT_EQ(buf[7], 0x0A);
    EXPECT_EQ(buf[12], 0x3A);
    EXPECT_EQ(buf[18], 0xEE);  // 18 bytes and no more
    const auto j = journal();
    // One journal entry means the sense came back with the command itself and no REQUEST SENSE
    // followed.
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].via, r.via);
    // The letter's handle is closed again; the caller's is left open.
    EXPECT_EQ(platform::openHandleCount(), handles);
  }

  // A drive that is ready: no sense.
  sim::vendor::clearAnswers(drive());
  std::fill(buf, buf + sizeof buf, 0xEE);
  EXPECT_EQ(cmd->NT_TestUnitReady(1, h(), 0, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 18), Bytes(18, 0));
  // A request that fails as a whole answers its Windows error, the sense cleared.
  sim::vendor::addAnswer(drive(), {0x00}, Answer::failure(ERROR_IO_DEVICE));
  // Filled again, because the call before left zeros that would hide a missing clear.
  std::fill(buf, buf + sizeof buf, 0xEE);
  EXPECT_EQ(cmd->NT_TestUnitReady(1, h(), 0, buf), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(Bytes(buf, buf + 18), Bytes(18, 0));
}

TEST_F(DriveStateCommands, LedWithoutADrive) {
  sim::vendor::clearJournal(drive());
  // An unknown mode gives ERROR_INVALID_HANDLE here, where NT_TestUnitReady gives 2 for the same
  // mistake.
  EXPECT_EQ(cmd->NT_SetLED(3, h(), 'E', 1), static_cast<int>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(cmd->NT_SetLED(0, INVALID_HANDLE_VALUE, 'Q', 1), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(journal().empty());
  // The drive's refusal comes back once: the command does not retry.
  EXPECT_EQ(cmd->NT_SetLED(1, h(), 0, 1), -2);
  // No answer is scripted for this block, so the refusal is the simulated drive's own.
  EXPECT_EQ(journal().size(), 1u);
}
