// The NAND test commands through the simulated drive's journal: their command blocks by letter
// and by handle, the sector count byte, the refused access modes and lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// The shared 4096-byte buffer is sized by the longest transfer made from it, the 4096-byte SLC
// write. The 131072-byte case brings its own vector.
class NandTestCommands : public VendorSenderFixture {
 protected:
  uint8_t buf[4096] = {};
};

// One way of reaching the drive, in the two forms the commands take: a bool `flag` for the
// commands without data, a `mode` byte for those with a buffer. `via` is the route the journal
// must show.
struct Access {
  bool flag;
  uint8_t mode;
  bool byHandle;
  char letter;
  std::string via;
};

}  // namespace

TEST_F(NandTestCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  for (const Access& a : {Access{false, 0, false, 'E', "E:"}, Access{true, 1, true, 0, "disk 0"}}) {
    SCOPED_TRACE(a.via);
    // Each route gets a usable value only for its own argument: the letter row passes an invalid
    // handle, the handle row passes letter 0. A command that picked the wrong one could not
    // produce the expected `via`.
    const HANDLE hh = a.byHandle ? h() : INVALID_HANDLE_VALUE;
    // Byte 9 of the writes is the length in whole sectors: 4096 / 512 = 8, 2048 / 512 = 4, and
    // 1023 gives 1 although all 1023 bytes are transferred. Wide arguments keep their low 16 bits,
    // high byte first: 0xABCD0304 becomes 03 04, 0x10A0B becomes 0A 0B. Voltage detection sets the
    // top bit of its second value, so 0x01 goes out as 0x81 while 0xF0 stays as it is.
    const std::vector<GoldenCommand> rows = {
        {"write-protect test start", [&] { return c.NAND_WP_TEST_START(a.flag, hh, a.letter); },
         cdbOf(12, {0x06, 0x0E, 0x00}), none, 0, 10, 0, a.via},
        {"write-protect test", [&] { return c.NAND_WP_TEST(a.mode, hh, a.letter, buf, 0x5C); },
         cdbOf(12, {0x06, 0x0E, 0x0D, 0, 0, 0, 0, 0, 0, 0x5C}), in, 512, 10, 0, a.via},
        {"write-protect test end", [&] { return c.NAND_WP_TEST_END(a.flag, hh, a.letter); },
         cdbOf(12, {0x06, 0x0E, 0x0F}), none, 0, 10, 0, a.via},
        {"flash ID test", [&] { return c.NAND_READ_ID_TEST(a.mode, hh, a.letter, buf); }, cdbOf(12, {0x06, 0x0E, 0x90}),
         in, 512, 10, 0, a.via},
        {"bad-column test", [&] { return c.NAND_BadCol_TEST(a.mode, hh, a.letter, buf, 0x33); },
         cdbOf(12, {0x06, 0x0E, 0x30, 0, 0, 0, 0x33}), in, 512, 10, 0, a.via},
        {"SLC write", [&] { return c.NAND_SLC_Write(a.mode, hh, a.letter, buf, 4096, 0x0102, 7); },
         cdbOf(12, {0x06, 0x0E, 0x24, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x08, 0x00, 0x07}), out, 4096, 10, 0, a.via},
        {"SLC write, 32-bit b", [&] { return c.NAND_SLC_Write(a.mode, hh, a.letter, buf, 1023, 0xABCD0304, 1); },
         cdbOf(12, {0x06, 0x0E, 0x24, 0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x01, 0x00, 0x01}), out, 1023, 10, 0, a.via},
        {"MLC test write", [&] { return c.NAND_MLC_TEST1_Write(a.mode, hh, a.letter, buf, 0x21, 2048, 0x10A0B); },
         cdbOf(12, {0x06, 0x0E, 0x21, 0x21, 0x00, 0x0A, 0x0B, 0x00, 0x00, 0x04}), out, 2048, 100, 0, a.via},
        {"voltage detection", [&] { return c.NT_DetectVoltage(a.flag, hh, a.letter, 0x44, 0x01, 0x55, 0x66); },
         cdbOf(16, {0x06, 0x0E, 0x44, 0x81, 0x55, 0x66}), none, 0, 10, 0, a.via},
        {"voltage detection, top bit already set",
         [&] { return c.NT_DetectVoltage(a.flag, hh, a.letter, 0x00, 0xF0, 0x00, 0x00); },
         cdbOf(16, {0x06, 0x0E, 0x00, 0xF0}), none, 0, 10, 0, a.via},
    };
    expectGolden(drive(), rows);
  }
}

TEST_F(NandTestCommands, TheSectorCountKeepsItsLowByte) {
  // 131072 bytes are 256 sectors: byte 9 carries 00. The sender then refuses the length itself.
  CaptureCmd c(&desc, "logs");
  std::vector<uint8_t> big(131072, 0);
  // The capturing object records the call and answers 0, so the block can be inspected although
  // the real sender, tried below, answers 1 for the same length.
  EXPECT_EQ(c.NAND_MLC_TEST1_Write(1, h(), 0, big.data(), 0, 131072, 0), 0);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].block[9], 0x00);
  EXPECT_EQ(c.calls[0].timeout, 100u);
  // The length handed to the sender is not cut down with the count byte: 256 is 0x100, whose low
  // byte is 0, yet all 131072 bytes are asked for.
  EXPECT_EQ(c.calls[0].length, 131072u);
  EXPECT_EQ(cmd->NAND_MLC_TEST1_Write(1, h(), 0, big.data(), 0, 131072, 0), 1);
  EXPECT_TRUE(journal().empty());
}

TEST_F(NandTestCommands, VoltageDetectionAsksForDataInWithoutData) {
  CaptureCmd c(&desc, "logs");
  EXPECT_EQ(c.NT_DetectVoltage(true, h(), 0, 0x12, 0x7F, 0x34, 0x56), 0);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0].block, cdbOf(16, {0x06, 0x0E, 0x12, 0xFF, 0x34, 0x56}));
  // Direction 1 is SCSI_IOCTL_DATA_IN, as the command passes it. The golden rows see the
  // unspecified direction for the same command because they look at what reached the drive, after
  // the sender.
  EXPECT_EQ(c.calls[0].direction, 1u);
  EXPECT_EQ(c.calls[0].length, 0u);
  EXPECT_EQ(c.calls[0].buffer, nullptr);
}

TEST_F(NandTestCommands, RefusalsAndFailures) {
  VendorCmd& c = *cmd;
  // Access modes other than 0 and 1 are refused with 255 and nothing sent.
  for (uint8_t mode : {2, 3, 255}) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(c.NAND_WP_TEST(mode, h(), 'E', buf, 0), 255);
    EXPECT_EQ(c.NAND_READ_ID_TEST(mode, h(), 'E', buf), 255);
    EXPECT_EQ(c.NAND_BadCol_TEST(mode, h(), 'E', buf, 0), 255);
    EXPECT_EQ(c.NAND_MLC_TEST1_Write(mode, h(), 'E', buf, 0, 512, 0), 255);
    EXPECT_EQ(c.NAND_SLC_Write(mode, h(), 'E', buf, 512, 0, 0), 255);
  }
  // One check after the loop covers all fifteen refused calls, since any block sent by one of them
  // would still be in the journal.
  EXPECT_TRUE(journal().empty());
  // The drive's answer comes back as it is, once: no retry of the command's own.
  sim::vendor::addAnswer(drive(), {0x06, 0x0E, 0x90}, Answer::checkCondition(5, 0x24, 0));
  // A check condition comes back as -2, not as a Win32 error code.
  EXPECT_EQ(c.NAND_READ_ID_TEST(1, h(), 0, buf), -2);
  EXPECT_EQ(journal().size(), 1u);
  // The reply lands in the caller's buffer unchanged.
  Bytes reply(512);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i * 3);
  sim::vendor::addAnswer(drive(), {0x06, 0x0E, 0x30}, Answer::withData(reply));
  // Mode 0 takes the letter route, so the invalid handle passed along with it does no harm.
  EXPECT_EQ(c.NAND_BadCol_TEST(0, INVALID_HANDLE_VALUE, 'E', buf, 1), 0);
  EXPECT_EQ(Bytes(buf, buf + 512), reply);
}
