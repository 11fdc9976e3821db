// The burner, boot-ROM, card-reader and bridge commands through the simulated drive's journal:
// their CDBs, directions, lengths, time-outs and 80-ms pauses, the refusals, the bridge's flash-ID
// read, the queries on the object's own handle and the flash-ID check.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Gives the tests one shared 4096-byte transfer buffer. The largest transfer that uses it below is
// 3584 bytes (the VT row), so a new row with a longer length needs a bigger buffer first.
class BurnerCommands : public VendorSenderFixture {
 protected:
  uint8_t buf[4096] = {};
};

}  // namespace

// Runs each command once and compares what the simulated drive recorded with a row: the leading
// CDB bytes with the CDB's size, then direction, byte count, time-out and the pause in
// milliseconds that follows the send.
TEST_F(BurnerCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  // Unspecified is the direction of commands that move no data; their rows carry length 0.
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // Arguments are chosen so that their place and byte order show in the CDB. The bridge write
  // splits its address high byte first: 0x0102 gives 01 02 in bytes 4 and 5, and 0x30405 gives 04
  // 05, its upper part being dropped. Byte 6 is the sector count, so 4 sectors make 4 * 512 = 2048
  // bytes, and the flag turns byte 7 from 00 into 03.
  const std::vector<GoldenCommand> rows = {
      {"boot ROM EDO off", [&] { return c.NT_BootRomDisable_EDO(true, h(), 0); },
       cdbOf(16, {0x06, 0x23, 0x00, 0x4F, 0x72, 0x56, 0xF2, 0x0C, 0x04}), none, 0, 10, 80},
      {"ISP data 30", [&] { return c.NT_BufferReadISPData30(true, h(), 0, 0x0A0B, 2, 0x5C, 77, buf); },
       cdbOf(16, {0x06, 0xB2, 0x5C, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x02}), out, 1024, 10, 80},
      {"ISP data", [&] { return c.NT_BufferReadISPData(true, h(), 0, 0x0A0B, 2, 0x5C, 77, buf); },
       cdbOf(16, {0x06, 0x21, 0x5C, 0x0A, 0x0B, 0x00, 0x00, 0x00, 0x02}), out, 1024, 10, 80},
      {"burner IB state", [&] { return c.NT_BurnerState_GetIB(true, h(), 0, buf); }, cdbOf(16, {0x06, 0x19}), in, 512,
       30, 80},
      {"burner test block", [&] { return c.NT_BurnerTest1Block(true, h(), 0); }, cdbOf(12, {0x06, 0x31}), none, 0, 180,
       0},
      {"burner verify", [&] { return c.NT_BurnerVerifyFlash30(true, h(), 0, buf, 0xA, 0xB, 0xC); },
       cdbOf(16, {0x06, 0x09, 0, 0, 0, 0, 0x0A, 0x0B, 0, 0x0C}), in, 512, 500, 80},
      {"burner bad scan", [&] { return c.NT_Burner_ScanBAD(true, h(), 0, 1, 2, 3, 4, 5, 2048, buf); },
       cdbOf(12, {0x06, 0x08, 1, 2, 3, 4, 5, 0, 0, 0, 0x01}), in, 2048, 3000, 0},
      {"card reader read", [&] { return c.NT_CardReaderRead(true, h(), 0, buf); },
       cdbOf(16, {0x06, 0x36, 0x71, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xFF}), in, 512, 10, 80},
      {"card reader send", [&] { return c.NT_CardReaderSend(true, h(), 0, buf); },
       cdbOf(16, {0x06, 0x36, 0x70, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xFF}), out, 512, 10, 80},
      {"card reader ATR", [&] { return c.NT_CardReader_ATR_Status(true, h(), 0, buf); }, cdbOf(16, {0x06, 0x36, 0x5E}),
       in, 512, 10, 80},
      {"card reader init", [&] { return c.NT_CardReader_FW_init(true, h(), 0); }, cdbOf(16, {0x06, 0x36, 0x5D}), in,
       512, 10, 80},
      {"card reader PC to reader", [&] { return c.NT_CardReader_PC2RDR_Status(true, h(), 0); },
       cdbOf(16, {0x06, 0x36, 0x70, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xFF}), out, 512, 10, 80},
      {"card reader reader to PC", [&] { return c.NT_CardReader_RDR2PC_Status(true, h(), 0, buf); },
       cdbOf(16, {0x06, 0x36, 0x71, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xFF}), in, 512, 10, 80},
      {"IB status", [&] { return c.NT_CheckIBStatus(true, h(), 0, buf); }, cdbOf(12, {0x06, 0x1B}), in, 8, 60, 0},
      {"VT", [&] { return c.NT_CheckVT(true, h(), 0, buf); }, cdbOf(12, {0x06, 0x87}), in, 3584, 10, 0},
      {"fuse AD", [&] { return c.CmdWriteFlashFuseAD(true, h(), 0, 0x3C); }, cdbOf(16, {0x06, 0xF6, 0xAD, 0x3C}), none,
       0, 30, 0},
      {"read status", [&] { return c.Direct_Read_Status(true, h(), 0, buf); },
       cdbOf(12, {0x06, 0xA0, 0x00, 0x00, 0x00, 0x01}), in, 528, 10, 0},
      {"flash reset", [&] { return c.FlashReset(true, h(), 0, 3); }, cdbOf(16, {0x06, 0xF6, 0x00, 0x03}), none, 0, 5,
       0},
      {"power-up count", [&] { return c.Get_PowerUpCount(true, h(), 0, buf); }, cdbOf(12, {0x06, 0xA5}), in, 1024, 10,
       0},
      {"bridge query", [&] { return c.BridgeQuery6(true, h(), 0, buf); },
       cdbOf(16, {0x06, 0xF0, 0x65, 0x11, 0x00, 0x00, 0x02}), in, 6, 50, 0},
      {"bridge read", [&] { return c.BridgeRead512(true, h(), 0, buf); }, cdbOf(16, {0x06, 0xF0, 0x74, 0x85}), in, 512,
       50, 0},
      {"bridge write", [&] { return c.BridgeWriteSectors(true, h(), 0, buf, 4, 0x0102, true); },
       cdbOf(16, {0x06, 0xF0, 0xC1, 0x01, 0x01, 0x02, 0x04, 0x03}), out, 2048, 50, 0},
      {"bridge write without flag", [&] { return c.BridgeWriteSectors(true, h(), 0, buf, 1, 0x30405, false); },
       cdbOf(16, {0x06, 0xF0, 0xC1, 0x01, 0x04, 0x05, 0x01, 0x00}), out, 512, 50, 0},
      {"bridge finish", [&] { return c.BridgeFinish(true, h(), 0); },
       cdbOf(16, {0x06, 0xF0, 0xC1, 0x02, 0x00, 0x00, 0x00, 0x02}), none, 0, 50, 0},
      {"die info", [&] { return c.ST_ReadDieInfo(buf, 16); }, cdbOf(16, {0x06, 0xF6, 0x02}), in, 512, 10, 0},
      {"query byte", [&] { return c.ST_QueryByte(1, 2, 3, buf); }, cdbOf(16, {0x06, 0xF6, 0x40, 1, 2, 3}), in, 512, 10,
       0},
      {"query flag", [&] { return c.ST_QueryFlag(buf); }, cdbOf(16, {0x06, 0xF6, 0x47}), in, 512, 10, 0},
  };
  // The last three rows pass no handle, because those commands use the one the object holds. They
  // must still reach the same drive for their rows to match.
  expectGolden(drive(), rows);
}

// The pause belongs to the command and not to its success, so a failed send must still be followed
// by it. The same call goes by drive letter, with an invalid handle, to show that this path
// reports the driver's error too.
TEST_F(BurnerCommands, PauseAlsoAfterAFailedSendAndTheLetterPath) {
  sim::vendor::addAnswer(drive(), {0x06, 0x36, 0x5E}, Answer::failure(ERROR_IO_DEVICE));
  // The clock is the simulated one, so exact differences can be compared: 100 ms between the two
  // sends plus 80 ms at the end gives 180.
  const uint64_t start = now();
  EXPECT_EQ(cmd->NT_CardReader_ATR_Status(false, INVALID_HANDLE_VALUE, 'E', buf), static_cast<int>(ERROR_IO_DEVICE));
  // Two sends (the sender's one retry, 100 ms), then the command's own 80 ms.
  EXPECT_EQ(now() - start, 180u);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  // A journal entry names the path it came by; the letter E appears here as "E:" although a handle
  // argument was passed as well.
  EXPECT_EQ(j[0].via, "E:");
}

TEST_F(BurnerCommands, DataOfTheCommands) {
  // The card-reader status request: byte 0 65h, the rest 0.
  sim::vendor::addAnswer(drive(), {0x06, 0x36, 0x70}, Answer::good());
  // This command takes no buffer from the caller: the 512 bytes it sends are its own, so the
  // journal is the place to check them.
  EXPECT_EQ(cmd->NT_CardReader_PC2RDR_Status(true, h(), 0), 0);
  Bytes expected(512, 0);
  expected[0] = 0x65;
  EXPECT_EQ(journal().back().dataOut, expected);
  // The ISP read-back skips the bank switch for its one command.
  cmd->_skipBankOnce = 0;
  sim::vendor::addAnswer(drive(), {0x06, 0x21}, Answer::good());
  // The bank field is read after the command returns, since it is consumed inside the send and a
  // leftover value would affect the next command.
  EXPECT_EQ(cmd->NT_BufferReadISPData(true, h(), 0, 1, 1, 0, 0, buf), 0);
  EXPECT_EQ(cmd->_skipBankOnce, 0u);  // the sender used and cleared it
}

// A null buffer or an oversized length is answered with 1 before anything is sent. The single
// journal check at the end covers the whole list, so a call that does send must not be added here.
TEST_F(BurnerCommands, Refusals) {
  EXPECT_EQ(cmd->NT_CardReaderRead(true, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_CardReaderSend(true, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_CardReader_ATR_Status(true, h(), 0, nullptr), 1);
  EXPECT_EQ(cmd->NT_CardReader_RDR2PC_Status(true, h(), 0, nullptr), 1);
  // The die information has 512 bytes: more cannot be copied.
  EXPECT_EQ(cmd->ST_ReadDieInfo(buf, 600), 1);
  EXPECT_EQ(cmd->ST_ReadDieInfo(nullptr, 8), 1);
  EXPECT_EQ(cmd->ST_QueryByte(1, 2, 3, nullptr), 1);
  EXPECT_EQ(cmd->ST_QueryFlag(nullptr), 1);
  // The reserved command reports refusal with all bits set instead of 1, so callers cannot test
  // both kinds of refusal with the same value.
  EXPECT_EQ(cmd->IssueReservedCmd(true, h(), 0, buf, 1, 512, buf), 0xFFFFFFFFu);
  EXPECT_TRUE(journal().empty());
}

// Checks how the replies to the handle-less queries are handed to the caller: the die information
// is cut to the requested length, the flag is reduced to 0 or 1, and the byte query passes its
// first reply byte through unchanged.
TEST_F(BurnerCommands, OwnHandleQueries) {
  Bytes reply(512, 0);
  // Multiplying by 7 makes neighbouring bytes differ, so a copy that starts one byte off is
  // noticed. The cast keeps the low 8 bits: index 37 gives 259, stored as 3.
  for (int i = 0; i < 512; ++i) reply[i] = static_cast<uint8_t>(i * 7);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x02}, Answer::withData(reply));
  uint8_t die[600];
  // The array is longer than the largest reply and filled with EEh, so a byte written past the
  // requested length shows up as a changed marker.
  std::fill(die, die + 600, 0xEE);
  EXPECT_EQ(cmd->ST_ReadDieInfo(die, 512), 0);
  EXPECT_EQ(Bytes(die, die + 512), reply);
  EXPECT_EQ(die[512], 0xEE);
  std::fill(die, die + 600, 0xEE);
  EXPECT_EQ(cmd->ST_ReadDieInfo(die, 3), 0);
  // With length 3 the copy is 0, 7, 14 and the fourth byte keeps its EEh, although the drive still
  // returned 512 bytes.
  EXPECT_EQ(Bytes(die, die + 4), Bytes({reply[0], reply[1], reply[2], 0xEE}));
  // One byte past the reply: refused before anything is sent or copied.
  std::fill(die, die + 600, 0xEE);
  const size_t sends = journal().size();
  EXPECT_EQ(cmd->ST_ReadDieInfo(die, 513), 1);
  EXPECT_EQ(journal().size(), sends);
  EXPECT_EQ(Bytes(die, die + 600), Bytes(600, 0xEE));

  struct Row {
    uint8_t replyByte, flag;
  };
  // The flag is set for a reply of exactly 1. The 81h row has bit 0 set as well and still gives 0,
  // so the test is a comparison and not a bit mask.
  for (const Row r : {Row{1, 1}, Row{2, 0}, Row{0, 0}, Row{0x81, 0}}) {
    // Each round drops the previous script first, so that the reply of an earlier row cannot
    // answer this one.
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x47}, Answer::withData(wholeAnswer(512, {r.replyByte})));
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x40}, Answer::withData(wholeAnswer(512, {r.replyByte})));
    // The flag starts at EEh so that an expected 0 proves the command wrote it.
    uint8_t flag = 0xEE, value = 0;
    EXPECT_EQ(cmd->ST_QueryFlag(&flag), 0);
    EXPECT_EQ(flag, r.flag) << int(r.replyByte);
    EXPECT_EQ(cmd->ST_QueryByte(0, 0, 0, &value), 0);
    EXPECT_EQ(value, r.replyByte);
  }
}

// Reading the ID takes two commands in a fixed order: a request that sends 512 bytes to the
// bridge, then a read that fetches the page. The second makes sense only if the first was
// accepted, which the later half of the test checks.
TEST_F(BurnerCommands, FlashIdThroughTheBridge) {
  Bytes id(512, 0);
  id[0] = 0x98, id[1] = 0x3C, id[2] = 0x98, id[3] = 0xB3, id[4] = 0x76;
  // Just the read is scripted; the request before it gets the simulated drive's own answer.
  sim::vendor::addAnswer(drive(), {0x06, 0xF0, 0x79, 0x12, 0x01}, Answer::withData(id));
  uint8_t page[512];
  EXPECT_EQ(cmd->ReadFlashIdByBridge(true, h(), 0, page), 0);
  auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, cdbOf(16, {0x06, 0xF0, 0x79, 0x10}));
  Bytes request(512, 0);
  // The request block carries one non-zero byte, 8Eh at offset 0, and the other 511 bytes are
  // expected to be zero.
  request[0] = 0x8E;
  EXPECT_EQ(j[0].dataOut, request);
  EXPECT_EQ(j[0].timeout, 50u);
  EXPECT_EQ(j[1].cdb, cdbOf(16, {0x06, 0xF0, 0x79, 0x12, 0x01}));
  EXPECT_EQ(Bytes(page, page + 512), id);

  // A refused request: its answer, and no read.
  sim::vendor::addAnswer(drive(), {0x06, 0xF0, 0x79, 0x10}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearJournal(drive());
  // CHECK CONDITION on the request comes back as -2, and the earlier script for the read is still
  // in place, so a read sent by mistake would have been answered and recorded.
  EXPECT_EQ(cmd->ReadFlashIdByBridge(true, h(), 0, page), -2);
  j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].cdb[3], 0x10);
}

// Without scripted answers: the drive's own flash ID through the bridge, and the query replies
// its firmware was given.
TEST_F(BurnerCommands, TheDriveAnswersTheBridgeIdReadAndTheQueries) {
  // The ID is placed in the drive's specification before the read, so the five bytes travel
  // through the drive's own bridge handling instead of a canned answer.
  drive().spec().sections["flash"]["id"] = {0x98, 0x3C, 0x98, 0xB3, 0x76};
  uint8_t page[512] = {};
  EXPECT_EQ(cmd->ReadFlashIdByBridge(true, h(), 0, page), 0);
  // The sixth byte is compared too: it is zero because the configured ID ends after five.
  EXPECT_EQ(Bytes(page, page + 6), Bytes({0x98, 0x3C, 0x98, 0xB3, 0x76, 0x00}));

  sim::maker::setFlashCommandReply(drive(), 0x47, {0x01});
  sim::maker::setFlashCommandReply(drive(), 0x40, {0x5A});
  sim::maker::setFlashCommandReply(drive(), 0x02, {1, 2, 3, 4, 5});
  uint8_t flag = 0, value = 0;
  EXPECT_EQ(cmd->ST_QueryFlag(&flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(cmd->ST_QueryByte(7, 8, 9, &value), 0);
  EXPECT_EQ(value, 0x5A);
  uint8_t die[8] = {};
  EXPECT_EQ(cmd->ST_ReadDieInfo(die, 4), 0);
  // The reply has five bytes but four were asked for, so the 5 must not appear and the fifth
  // position keeps its initial zero.
  EXPECT_EQ(Bytes(die, die + 5), Bytes({1, 2, 3, 4, 0}));
  const auto recs = sim::maker::recordedBlocks(drive());
  ASSERT_GE(recs.size(), 3u);
  // The die information was the last command, which puts the byte query second from the end. Its
  // three arguments 7, 8, 9 land in CDB bytes 3 to 5. Adding a query after it would shift this
  // index.
  EXPECT_EQ(Bytes(recs[recs.size() - 2].cdb.begin(), recs[recs.size() - 2].cdb.begin() + 6),
            Bytes({0x06, 0xF6, 0x40, 7, 8, 9}));
}

// Two results are separate here: the return value is false when the ID is entirely zero, while the
// log line appears as soon as one of the five bytes is zero. An ID with a single zero byte is
// therefore logged and still accepted.
TEST_F(BurnerCommands, CheckFlashId) {
  struct Row {
    const char* name;
    Bytes id;
    bool answer;
    bool logged;
  };
  const Row rows[] = {
      {"a zero in the ID", {0x98, 0x3C, 0x00, 0x11, 0x22}, true, true},
      {"all set", {0x98, 0x3C, 0x98, 0xB3, 0x76}, true, false},
      {"all zero", {}, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::withData(wholeAnswer(512, r.id)));
    // Emptied before each row, so a line logged for one ID cannot count for the next. The last
    // row's text stays for the check after the loop.
    sink.lines.clear();
    EXPECT_EQ(cmd->CheckFlashID(h()), r.answer);
    const bool logged = sink.all().find("check id:") != std::string::npos;
    EXPECT_EQ(logged, r.logged);
  }
  EXPECT_NE(sink.all().find("check id:0 0 0 0 0"), std::string::npos);
  sink.lines.clear();
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::withData(wholeAnswer(512, {0x98, 0x3C, 0x00, 0x11, 0x22})));
  EXPECT_TRUE(cmd->CheckFlashID(h()));
  // Bytes are logged as lower-case hex without padding, so 00h appears as a single 0.
  EXPECT_NE(sink.all().find("check id:98 3c 0 11 22"), std::string::npos);
  // No handle, or a failed read: false, nothing more sent.
  sim::vendor::clearJournal(drive());
  // Both ways of having no handle, the invalid value and null, are refused before a command is
  // sent.
  EXPECT_FALSE(cmd->CheckFlashID(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(cmd->CheckFlashID(nullptr));
  EXPECT_TRUE(journal().empty());
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::failure(ERROR_IO_DEVICE));
  EXPECT_FALSE(cmd->CheckFlashID(h()));
}
