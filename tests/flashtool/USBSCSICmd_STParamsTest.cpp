// The parameter block, LDPC, single-parameter and fuse commands, the read-retry table and status
// queries, and the maker-mode, die and read-level commands through the simulated drive's journal
// and scripted answers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// The 18432-byte buffer is sized by the longest reply read into it, that of the XNOR command. The
// tests also reach into the object's members, such as `_paramBlock`, to see what a call leaves
// behind.
class ParamCommands : public VendorSenderFixture {
 protected:
  // The status queries name CEs up to 6.
  void SetUp() override {
    VendorSenderFixture::SetUp();
    drive().spec().sections["flash"]["ces"] = 8;
  }
  // Builds a block whose bytes count up from `fill` and wrap at 256, so blocks with different
  // fills can be told apart. Byte 77 has to be overwritten: with fill 0x40 it would be 0x40 + 77 =
  // 141, which the clock index check refuses before anything is sent.
  Bytes block(uint8_t fill) {
    Bytes b(1024);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(fill + i);
    b[77] = 3;  // a clock index the update's controller takes
    return b;
  }
  const uint8_t* paramBlock() { return cmd->_paramBlock; }
  uint8_t buf[18432] = {};
};

// The commands answer a failed request with its Win32 code as an int, whereas a check condition
// becomes -2.
const int kIo = static_cast<int>(ERROR_IO_DEVICE);

}  // namespace

TEST_F(ParamCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // Only the LDPC row expects these 40 seconds. The other rows have their own timeouts, which the
  // setting must not change.
  c.SetSTTimeout(40);
  // Get and set share a command and differ in one byte: the value get leaves out 0x1234 and 0x56,
  // the set sends them as 12 34 56. The fuse length byte keeps the low 8 bits, so 16 goes out as
  // 10 and 512 as 00, while 512 bytes move either way. XNOR sends its words low byte first (0x0102
  // as 02 01), the distribution reads high byte first. Those reads count in units of 1024 bytes:
  // 16 gives 16384, 2 gives 2048. The two program count queries send the same block and differ in
  // length alone.
  const std::vector<GoldenCommand> rows = {
      {"parameter get", [&] { return c.ST_SetGet_Parameter(1, h(), 0, 0, buf); }, cdbOf(16, {0x06, 0xF6, 0xBB, 0x01}),
       in, 1024, 5},
      {"LDPC without image", [&] { return c.ST_SetLdpcMode(1, h(), 0, 512, 3, nullptr); },
       cdbOf(16, {0x06, 0xF6, 0x15, 0x03, 0x00}), out, 512, 40},
      {"parameter get value", [&] { return c.ST_SetGetPara(1, h(), 0, 2, 0x11, 0, 0x1234, 0x56, buf); },
       cdbOf(16, {0x06, 0xF6, 0x44, 0x02, 0x11, 0x00}), in, 512, 15},
      {"parameter set value", [&] { return c.ST_SetGetPara(1, h(), 0, 2, 0x11, 1, 0x1234, 0x56, buf); },
       cdbOf(16, {0x06, 0xF6, 0x44, 0x02, 0x11, 0x01, 0x12, 0x34, 0x56}), in, 512, 15},
      {"fuse get", [&] { return c.ST_SetGetFlashFuse(1, h(), 0, 1, 3, 0x22, buf, 16); },
       cdbOf(16, {0x06, 0xF6, 0xAC, 0x03, 0x22, 0x01, 0x10}), in, 512, 30},
      {"fuse set", [&] { return c.ST_SetGetFlashFuse(1, h(), 0, 0, 3, 0x22, buf, 512); },
       cdbOf(16, {0x06, 0xF6, 0xAC, 0x03, 0x22, 0x00, 0x00}), out, 512, 30},
      {"randomize", [&] { return c.ST_MicroSetRandomize(1, h(), 0, 1); }, cdbOf(16, {0x06, 0xF6, 0xAD, 0x92, 0x01}),
       none, 0, 5},
      {"B85T OTP read", [&] { return c.ST_GetB85T_OTP_Table(1, h(), 0, 1, 0x44, buf); },
       cdbOf(16, {0x06, 0xF6, 0xBF, 0x01, 0x44}), in, 2048, 20},
      {"B85T OTP write", [&] { return c.ST_GetB85T_OTP_Table(1, h(), 0, 0, 0x44, buf); },
       cdbOf(16, {0x06, 0xF6, 0xBF, 0x00, 0x44}), out, 2048, 20},
      {"read-write status", [&] { return c.ST_GetReadWriteStatus(1, h(), 0, buf); }, cdbOf(16, {0x06, 0xF6, 0xBC}), in,
       512, 5},
      {"flash status", [&] { return c.ST_Get_Flash_status(1, h(), 0, 5, buf); },
       cdbOf(16, {0x06, 0xF6, 0x19, 0x00, 0x05}), in, 4, 60},
      {"program count status", [&] { return c.ST_GetProgramCountStatus(1, h(), 0, buf); },
       cdbOf(16, {0x06, 0xF6, 0x50}), in, 1024, 5},
      {"program count data", [&] { return c.ST_GetProgramCountData(1, h(), 0, buf); }, cdbOf(16, {0x06, 0xF6, 0x50}),
       in, 2048, 5},
      {"TLC16 mode", [&] { return c.ST_HynixTLC16ModeSwitch(1, h(), 0, 0x02); }, cdbOf(16, {0x06, 0xF6, 0x20, 0x02}),
       none, 0, 5},
      {"pseudo TLC", [&] { return c.ST_Set_pTLCMode(1, h(), 0); }, cdbOf(16, {0x06, 0xF6, 0xA1}), none, 0, 50},
      {"PBA die", [&] { return c.ST_PBADieGetSet(1, h(), 0, 0, 1, 1, 0, buf); },
       cdbOf(16, {0x06, 0xF6, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00}), in, 512, 5},
      {"distribution read",
       [&] { return c.ST_Send_Dist_read(1, h(), 0, 0xCE, 0x0123, 0x0045, 0x0006, buf, 16, 1, 1, 7); },
       cdbOf(12, {0x06, 0xF6, 0x46, 0xCE, 0x01, 0x23, 0x00, 0x45, 0x00, 0x06, 0x01, 0x00}), in, 16384, 10},
      {"distribution read ST", [&] { return c.ST_Send_Dist_readST(1, h(), 0, 0x07, 0x0123, 0x0045, 0x0006, buf, 2); },
       cdbOf(12, {0x06, 0xF6, 0x13, 0x07, 0x00, 0x01, 0x23, 0x00, 0x45, 0x00, 0x06, 0x00}), in, 2048, 10},
      {"XNOR", [&] { return c.ST_XNOR_or_Level_Indicated(1, h(), 0, 0xA, 0xB, 0x0102, 0x0304, buf); },
       cdbOf(16, {0x06, 0xF6, 0x90, 0x0A, 0x0B, 0x02, 0x01, 0x04, 0x03}), in, 18432, 15},
      {"YMTC", [&] { return c.ST_YMTC_Workaround(1, h(), 0); }, cdbOf(16, {0x06, 0xF6, 0x0C}), none, 0, 5},
  };
  expectGolden(drive(), rows);
}

TEST_F(ParamCommands, ParameterBlockGetAndSet) {
  const Bytes stored = block(0x10);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBB, 0x01}, Answer::withData(stored));
  uint8_t got[1024];
  EXPECT_EQ(cmd->ST_SetGet_Parameter(1, h(), 0, 0, got), 0);
  EXPECT_EQ(Bytes(got, got + 1024), stored);
  // A successful get fills both the caller's buffer and the object's own copy of the block.
  EXPECT_EQ(Bytes(paramBlock(), paramBlock() + 1024), stored);

  // A failed get keeps the block the object had.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBB, 0x01}, Answer::failure(ERROR_IO_DEVICE));
  // The failure is answered with the drive's code, and the object's copy must still be the block
  // from the first get.
  EXPECT_EQ(cmd->ST_SetGet_Parameter(1, h(), 0, 0, got), kIo);
  EXPECT_EQ(Bytes(paramBlock(), paramBlock() + 1024), stored);

  // A set goes out and is kept, also when the drive refuses it.
  Bytes mine = block(0x40);
  sim::vendor::clearJournal(drive());
  // The last flag chooses set. In the command block the sense is reversed: byte 3 is 1 for a get
  // and 0 for a set.
  EXPECT_EQ(cmd->ST_SetGet_Parameter(1, h(), 0, 1, mine.data()), 0);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].cdb, cdbOf(16, {0x06, 0xF6, 0xBB, 0x00}));
  EXPECT_EQ(journal()[0].dataOut, mine);
  EXPECT_EQ(Bytes(paramBlock(), paramBlock() + 1024), mine);
  Bytes refused = block(0x70);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBB, 0x00}, Answer::checkCondition(5, 0x24, 0));
  EXPECT_EQ(cmd->ST_SetGet_Parameter(1, h(), 0, 1, refused.data()), -2);
  // The object's copy now differs from what the drive accepted, since the set stores the block
  // whatever the drive answers.
  EXPECT_EQ(Bytes(paramBlock(), paramBlock() + 1024), refused);
}

TEST_F(ParamCommands, ClockIndexCheck) {
  // The update's controller (7871h) takes indexes below 16; a generic one 15 and above.
  Bytes b = block(0);
  b[77] = 16;
  // Index 16 is one past the range of this controller. The set stops before the sender with
  // 0xFFFFFFFF, which is -1 as an int, and logs the reason.
  EXPECT_EQ(cmd->ST_SetGet_Parameter(1, h(), 0, 1, b.data()), static_cast<int>(0xFFFFFFFFu));
  EXPECT_TRUE(journal().empty());
  EXPECT_NE(sink.all().find("app issue wrong clk idx;"), std::string::npos);
  // Unlike a set refused by the drive, one refused by the check does not replace the stored block.
  EXPECT_NE(Bytes(paramBlock(), paramBlock() + 1024), b);
  // A get is not checked.
  EXPECT_EQ(cmd->ST_SetGet_Parameter(1, h(), 0, 0, b.data()), 0);
  struct Row {
    uint32_t type, cmdBlockMode, index;
    bool valid;
  };
  // The listed controllers 7871h, 7853h, 7846h and 7889h take 0 to 15. The generic type 1234h
  // takes 15 and above, so 14 fails and 200 passes, until `_cmdBlockMode` is 1: then the limit
  // below 16 applies to it too. Index 15 is valid under both rules, so 14 and 16 are the values
  // that separate them.
  const Row rows[] = {{0x01017871, 0, 15, true}, {0x01017871, 0, 16, false}, {0x01017853, 0, 0, true},
                      {0x01017846, 0, 15, true}, {0x01017889, 0, 16, false}, {0x01011234, 0, 14, false},
                      {0x01011234, 0, 15, true}, {0x01011234, 0, 200, true}, {0x01011234, 1, 15, true},
                      {0x01011234, 1, 16, false}};
  for (const Row& r : rows) {
    cmd->SetDeviceTypeShared(r.type);
    cmd->_cmdBlockMode = r.cmdBlockMode;
    EXPECT_EQ(cmd->IsValidClockIndex(r.index), r.valid) << std::hex << r.type << " " << std::dec << r.index;
  }
}

TEST_F(ParamCommands, ParameterTriesTenMillisecondsApart) {
  struct Row {
    Answer answer;
    size_t sends;
    uint64_t elapsedMs;
  };
  // A Win32 failure is retried by the sender too (100 ms): two command tries, each of two sends.
  const Row rows[] = {{Answer::failure(ERROR_IO_DEVICE), 4, 100 + 10 + 100 + 10},
                      {Answer::checkCondition(5, 0x24, 0), 1, 0}};
  for (const Row& r : rows) {
    sim::vendor::clearAnswers(drive());
    // The prefix stops before the get or set byte, so the answer would match either direction.
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBB}, r.answer);
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    cmd->ST_SetGet_Parameter(1, h(), 0, 0, buf);
    EXPECT_EQ(journal().size(), r.sends);
    EXPECT_EQ(now() - start, r.elapsedMs);
  }
}

TEST_F(ParamCommands, SetParameterForUpdate) {
  Bytes source = block(0);
  // The source starts with every bit set in these bytes, so a cleared bit shows, and the next loop
  // uses a nonzero value so that zeroing shows.
  for (int i : {0, 16, 21, 20, 39}) source[i] = 0xFF;
  for (int i : {13, 15, 32}) source[i] = 0x55;
  // The caller's block must come back untouched: the adjustments may appear in the bytes sent but
  // not in `source`.
  const Bytes kept = source;
  EXPECT_EQ(cmd->SetParameterForUpdate(h(), source.data()), 0);
  EXPECT_EQ(source, kept);
  ASSERT_EQ(journal().size(), 1u);
  const Bytes sent = journal()[0].dataOut;
  ASSERT_EQ(sent.size(), 1024u);
  // From 0xFF, byte 0 loses bit 5 (0xDF), byte 16 loses bit 7 (0x7F) and byte 21 loses bit 0
  // (0xFE). Bytes 20 and 39 must go out with all their bits set.
  EXPECT_EQ(Bytes({sent[0], sent[16], sent[21], sent[20], sent[39]}), Bytes({0xDF, 0x7F, 0xFE, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes({sent[13], sent[15], sent[32]}), Bytes({0, 0, 0}));
  // The positions already checked by value above. Everything else in the block has to go out
  // exactly as the caller gave it, so a new adjustment needs an entry here as well as its own
  // check.
  const std::set<size_t> changed = {0, 13, 15, 16, 20, 21, 32, 39};
  for (size_t i = 0; i < 1024; ++i) {
    if (!changed.count(i)) {
      ASSERT_EQ(sent[i], kept[i]) << i;
    }
  }
  // The drive's refusal reaches the scan.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBB, 0x00}, Answer::checkCondition(5, 0x24, 0));
  EXPECT_EQ(cmd->SetParameterForUpdate(h(), source.data()), -2);
  EXPECT_EQ(source, kept);
}

TEST_F(ParamCommands, LdpcMode) {
  Bytes image(512);
  // Each byte holds its own position modulo 256, so the bytes sent show which part of the image
  // was picked.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  struct Row {
    int32_t mode;
    const uint8_t* image;
    uint8_t byte4;
    Bytes head;
  };
  // Eight bytes are taken from a place that depends on the mode: 208 is 26 * 8 for mode 7 and 104
  // is 13 * 8 for mode 3. Byte 4 of the command tells the drive whether an image came along;
  // without one it is 0 and the data is all zeros.
  const Row rows[] = {{7, image.data(), 0x01, {208, 209, 210, 211, 212, 213, 214, 215}},
                      {3, image.data(), 0x01, {104, 105, 106, 107, 108, 109, 110, 111}},
                      {3, nullptr, 0x00, Bytes(8, 0)}};
  for (const Row& r : rows) {
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(cmd->ST_SetLdpcMode(1, h(), 0, 512, r.mode, r.image), 0);
    const auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].cdb[3], static_cast<uint8_t>(r.mode));
    EXPECT_EQ(j[0].cdb[4], r.byte4);
    // After the eight picked bytes the rest of the 512-byte transfer must be zero, not further
    // image bytes.
    Bytes expected(512, 0);
    std::copy(r.head.begin(), r.head.end(), expected.begin());
    EXPECT_EQ(j[0].dataOut, expected);
  }
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x15}, Answer::checkCondition(5, 0x24, 0));
  EXPECT_EQ(cmd->ST_SetLdpcMode(1, h(), 0, 512, 3, image.data()), -2);
  sim::vendor::clearJournal(drive());
  // One byte more than 512 is refused with 1 before anything reaches the drive.
  EXPECT_EQ(cmd->ST_SetLdpcMode(1, h(), 0, 513, 3, image.data()), 1);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ParamCommands, FuseAndParameterReplies) {
  Bytes reply(512);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x80 + i);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAC}, Answer::withData(reply));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x44}, Answer::withData(reply));
  uint8_t out[600];
  // The marker value shows where copying stops, since 0xEE differs from the bytes the reply has at
  // the places checked.
  std::fill(out, out + 600, 0xEE);
  // The transfer is always 512 bytes, but only the 5 asked for may reach the caller. The sixth
  // byte must still be the marker.
  EXPECT_EQ(cmd->ST_SetGetFlashFuse(1, h(), 0, 1, 0, 0, out, 5), 0);
  EXPECT_EQ(Bytes(out, out + 6), Bytes({0x80, 0x81, 0x82, 0x83, 0x84, 0xEE}));
  std::fill(out, out + 600, 0xEE);
  EXPECT_EQ(cmd->ST_SetGetPara(1, h(), 0, 0, 0, 0, 0, 0, out), 0);
  EXPECT_EQ(Bytes(out, out + 512), reply);
  sim::vendor::clearJournal(drive());
  // Lengths above 512 or below zero are refused with 1, and so is a missing buffer for the
  // single-parameter command. None of the three sends anything.
  EXPECT_EQ(cmd->ST_SetGetFlashFuse(1, h(), 0, 1, 0, 0, out, 600), 1);
  EXPECT_EQ(cmd->ST_SetGetFlashFuse(1, h(), 0, 1, 0, 0, out, -1), 1);
  EXPECT_EQ(cmd->ST_SetGetPara(1, h(), 0, 0, 0, 0, 0, 0, nullptr), 1);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ParamCommands, IndexLoopsSendEveryIndexAndAnswerTheFirstFailure) {
  // The end index is not included, so 5 to 5 is an empty range. Like a count of 0 in the next
  // call, it answers 0 without sending.
  EXPECT_EQ(cmd->ST_ModifyFlashPara(1, h(), 0, 5, 5), 0);
  EXPECT_EQ(cmd->ST_T2LAndL2T(1, h(), 0, 1, 2, 0), 0);
  EXPECT_TRUE(journal().empty());
  // The firmware takes every index but the two scripted to fail.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAD}, Answer::good());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAD, 0x06}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAD, 0x01}, Answer::checkCondition(5, 0x24, 0));
  // Index 6 fails, yet 7 and 8 are still sent, and the failure is what the call answers at the
  // end.
  EXPECT_EQ(cmd->ST_ModifyFlashPara(1, h(), 0, 5, 9), kIo);
  // A set, because the failing index is sent more than once by the retries and just the range
  // covered matters here.
  std::set<int> indexes;
  for (const auto& e : journal()) indexes.insert(e.cdb[3]);
  EXPECT_EQ(indexes, std::set<int>({5, 6, 7, 8}));
  sim::vendor::clearJournal(drive());
  // The count 3 gives indexes 0, 1 and 2. Index 1 is refused with a check condition, which is not
  // retried, so the journal holds exactly three entries and the last one is index 2.
  EXPECT_EQ(cmd->ST_T2LAndL2T(1, h(), 0, 0xA, 0xB, 3), -2);
  const auto j = journal();
  ASSERT_EQ(j.size(), 3u);
  // The two byte arguments go out in reverse order: 0xA, 0xB in the call become 0B 0A in the
  // block.
  EXPECT_EQ(j[2].cdb, cdbOf(12, {0x06, 0xF6, 0xAD, 0x02, 0x0B, 0x0A, 0x01}));
}

TEST_F(ParamCommands, ReservedAnswersBySwitchAndFlash) {
  struct Row {
    bool useSql;
    bool b16;
    int answer;
  };
  FH_Paramater fh{};
  // The object only borrows this pointer to a local variable, so it has to be reset before the
  // test ends.
  cmd->_fhRef = &fh;
  // Either the sequencer switch or B16 flash is enough to change the answer from 1 to 0. With no
  // flash description at all, as checked below, the answer is 1 again.
  for (const Row r : {Row{false, false, 1}, Row{true, false, 0}, Row{false, true, 0}}) {
    cmd->_useSQL = r.useSql;
    fh.isB16 = r.b16;
    EXPECT_EQ(cmd->ST_SetGetReserved(1, 2, nullptr), r.answer);
  }
  cmd->_fhRef = nullptr;
  cmd->_useSQL = false;
  EXPECT_EQ(cmd->ST_SetGetReserved(1, 2, nullptr), 1);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ParamCommands, RetryTable) {
  Bytes table(2048);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 0, 0x03, table.data(), 2048, 2, 0x40, 1), 0);
  Bytes big(8192, 0x5A);
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 2, 0x00, big.data(), 8192, 1, 0x20, 7), 0);
  auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  // The call gives the CE before the address byte, while the block carries the address in byte 5,
  // the CE in byte 6 and the index in byte 7. Byte 3 is the direction: 0 writes the table, 2 reads
  // it, as does 1 further down.
  EXPECT_EQ(j[0].cdb, cdbOf(16, {0x06, 0xF6, 0xBF, 0x00, 0x03, 0x40, 0x02, 0x01}));
  EXPECT_EQ(j[0].dataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(j[0].dataOut, table);
  EXPECT_EQ(j[0].timeout, 20u);
  EXPECT_EQ(j[1].cdb, cdbOf(16, {0x06, 0xF6, 0xBF, 0x02, 0x00, 0x20, 0x01, 0x07}));
  EXPECT_EQ(j[1].dataIn, SCSI_IOCTL_DATA_IN);
  EXPECT_EQ(j[1].transferLength, 8192u);

  // A CE override reaches the table's CE byte, not the status query's.
  cmd->SetCEOverride(6);
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0, big.data(), 2048, 2, 0, 1), 0);
  EXPECT_EQ(cmd->ST_Get_Flash_status(1, h(), 0, 2, buf), 0);
  j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb[6], 6);
  EXPECT_EQ(j[1].cdb[4], 2);
  // -1 switches the override off again. Left on, it would also replace the CE in the calls that
  // follow.
  cmd->SetCEOverride(-1);

  // Two tries 3000 ms apart (each try a send and the sender's retry 100 ms later).
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBF}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x19}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::clearJournal(drive());
  uint64_t start = now();
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0, big.data(), 2048, 0, 0, 1), kIo);
  EXPECT_EQ(journal().size(), 4u);
  // The 3000 ms wait follows each failed try, the last one included, so the total is 2 * (100 +
  // 3000) = 6200 ms.
  EXPECT_EQ(now() - start, 100u + 3000 + 100 + 3000);
  // The flash status: one try.
  sim::vendor::clearJournal(drive());
  start = now();
  EXPECT_EQ(cmd->ST_Get_Flash_status(1, h(), 0, 0, buf), kIo);
  // The command tries once, but the sender still repeats a Win32 failure after 100 ms, hence two
  // entries.
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_EQ(now() - start, 100u);
}

// The drive keeps each table by its flags, address byte, CE and index.
TEST_F(ParamCommands, RetryTablesStoredAndReadBackPerKey) {
  struct Row {
    uint8_t flags, address, ce, index;
    size_t length;
  };
  // The second, third and fourth rows each differ from the first in one part of the key: address
  // byte, CE or index. A store that ignored that part would overwrite the first table. The last
  // row has its own flags and the longer length of 8192.
  const Row rows[] = {{0x03, 0x00, 0, 1, 2048},
                      {0x03, 0x20, 0, 1, 2048},
                      {0x03, 0x00, 1, 1, 2048},
                      {0x03, 0x00, 0, 2, 2048},
                      {0x01, 0x40, 3, 7, 8192}};
  std::vector<Bytes> tables;
  for (const Row& r : rows) {
    Bytes t(r.length);
    // `tables.size()` is the row's number at this point, so the tables start with 1, 32, 63, 94
    // and 125 and cannot be mistaken for one another.
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 7 + tables.size() * 31 + 1);
    EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 0, r.flags, t.data(), static_cast<int32_t>(r.length), r.ce, r.address,
                                       r.index),
              0);
    tables.push_back(t);
  }
  // Reading starts only after every table is stored, so an overwritten one is noticed. Each is
  // checked twice: directly in the simulated drive, then through the read command.
  for (size_t k = 0; k < tables.size(); ++k) {
    SCOPED_TRACE(k);
    const Row& r = rows[k];
    EXPECT_EQ(sim::maker::retryTable(drive(), r.flags, r.address, r.ce, r.index), tables[k]);
    Bytes back(r.length, 0);
    EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 2, r.flags, back.data(), static_cast<int32_t>(r.length), r.ce,
                                       r.address, r.index),
              0);
    EXPECT_EQ(back, tables[k]);
  }
  // A table never stored reads zeros.
  Bytes none(2048, 0xEE);
  // The 0xEE fill shows that the zeros come from the read and not from the buffer's initial state.
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0x02, none.data(), 2048, 0, 0, 1), 0);
  EXPECT_EQ(none, Bytes(2048, 0));
}

TEST_F(ParamCommands, RetryTableStoreBySwitchAndSetting) {
  Bytes table(2048);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i + 1);
  // In sequencer mode the store answers and nothing is sent.
  cmd->_useSQL = true;
  // The switch sends the write to the object's own store, and the next read gets it from there, so
  // both work without the drive.
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 0, 0, table.data(), 2048, 0, 0, 1), 0);
  Bytes back(2048, 0);
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0, back.data(), 2048, 0, 0, 1), 0);
  EXPECT_EQ(back, table);
  EXPECT_TRUE(journal().empty());
  cmd->_useSQL = false;

  // With the setting and the switch off, a read fills the buffer from the store, then the drive
  // writes over it: a drive answering only 4 bytes leaves the store's bytes after them.
  flashtest::writeFile(folder.path() / "st.ini", "[Sorting]\r\nSQLRetryRead=1\r\n");
  // The setting takes effect through this path, so it has to be in place before the read below.
  cmd->SetIniPath(".\\st.ini");
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xBF, 0x01}, Answer::withData({9, 9, 9, 9}));
  Bytes read(2048, 0);
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0, read.data(), 2048, 0, 0, 1), 0);
  EXPECT_EQ(journal().size(), 1u);
  // The drive's four bytes replace the stored 1, 2, 3, 4. The store has 5 at position 4, so the
  // zero checked next shows that the stored bytes do not survive behind a short answer.
  EXPECT_EQ(Bytes(read.begin(), read.begin() + 4), Bytes({9, 9, 9, 9}));
  // The sender clears a read's buffer before the transfer: what the drive answers wins whole.
  EXPECT_EQ(read[4], 0);
  // A write is mirrored into the store before it goes out.
  Bytes other(2048, 0x77);
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 0, 0, other.data(), 2048, 0, 0, 1), 0);
  // With the switch on again the read comes from the store alone, which proves that the write sent
  // to the drive was kept there too.
  cmd->_useSQL = true;
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0, back.data(), 2048, 0, 0, 1), 0);
  EXPECT_EQ(back, other);
  // A buffer shorter than the store moves only its own bytes, and the table it sets is all there is.
  uint8_t small[4] = {1, 2, 3, 4};
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 0, 0, small, 4, 0, 0, 1), 0);
  EXPECT_EQ(cmd->ST_GetSetRetryTable(1, h(), 0, 1, 0, back.data(), 2048, 0, 0, 1), 0);
  // The fifth byte is 0, not the 0x77 of the table before: a short write replaces the whole stored
  // table instead of patching its start.
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 5), Bytes({1, 2, 3, 4, 0}));
}

TEST_F(ParamCommands, HynixWriteProtectCheck) {
  struct Row {
    const char* name;
    Answer read;
    size_t sends;
    int result;
  };
  Bytes protectedReply(512, 0x11);
  // The top bit of the first reply byte marks the flash as protected. The unprotected row answers
  // 0x00 there, so it needs no second command.
  protectedReply[0] = 0x80;
  // `sends` follows from the reply: a protected flash gets a write back after the read, while an
  // unprotected one or a failed read ends after one command. The failed read's -2 is passed on to
  // the caller.
  const Row rows[] = {
      {"not protected", Answer::withData(wholeAnswer(512, {0x00, 0x11})), 1, 0},
      {"protected", Answer::withData(protectedReply), 2, 0},
      {"failed read", Answer::checkCondition(5, 0x24, 0), 1, -2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x22}, r.read);
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(cmd->ST_HynixCheckWritePortect(1, h(), 0), r.result);
    const auto j = journal();
    ASSERT_EQ(j.size(), r.sends);
    EXPECT_EQ(j[0].cdb, cdbOf(16, {0x06, 0xF6, 0x22}));
    if (r.sends == 2) {
      EXPECT_EQ(j[1].cdb, cdbOf(16, {0x06, 0xF6, 0x21}));
      // The write back carries the reply exactly as it was read, with its first byte still 0x80.
      EXPECT_EQ(j[1].dataOut, protectedReply);
    }
  }
  // A refused write back is answered.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x21}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x22}, Answer::withData(protectedReply));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x21}, Answer::checkCondition(5, 0x24, 0));
  // The read succeeds here and the write back is refused, so the -2 can come only from the second
  // command.
  EXPECT_EQ(cmd->ST_HynixCheckWritePortect(1, h(), 0), -2);
  sim::vendor::clearJournal(drive());
  // Access modes other than 0 and 1 are refused with 255, as in the two distribution reads below,
  // before any command is built for the drive.
  EXPECT_EQ(cmd->ST_HynixCheckWritePortect(2, h(), 0), 255);
  EXPECT_EQ(cmd->ST_Send_Dist_read(2, h(), 0, 0, 0, 0, 0, buf, 1, 0, 0, 0), 255);
  EXPECT_EQ(cmd->ST_Send_Dist_readST(2, h(), 0, 0, 0, 0, 0, buf, 1), 255);
  EXPECT_TRUE(journal().empty());
}

TEST_F(ParamCommands, SequencerFormsSendNothing) {
  FH_Paramater fh{};
  fh.isB16 = 1;
  cmd->_fhRef = &fh;
  // B16 flash takes the distribution read's sequencer form even with the switch off.
  EXPECT_EQ(cmd->ST_Send_Dist_read(1, h(), 0, 0, 1, 2, 3, buf, 16, 1, 0, 0), 1);
  // From here the flash description is gone, so the answers below depend on the switch alone.
  cmd->_fhRef = nullptr;
  cmd->_useSQL = true;
  // The same answer as for B16 flash, this time caused by the switch.
  EXPECT_EQ(cmd->ST_Send_Dist_read(1, h(), 0, 0, 1, 2, 3, buf, 16, 1, 0, 0), 1);
  EXPECT_EQ(cmd->ST_HynixTLC16ModeSwitch(1, h(), 0, 2), 1);
  EXPECT_EQ(cmd->ST_Set_pTLCMode(1, h(), 0), 1);
  EXPECT_EQ(cmd->ST_GetReadWriteStatus(1, h(), 0, buf), 1);
  EXPECT_EQ(cmd->ST_Get_Flash_status(1, h(), 0, 0, buf), 1);
  EXPECT_TRUE(journal().empty());
  // A 1 is also what refused arguments give elsewhere, so the log line is needed to show that the
  // sequencer form was really reached.
  EXPECT_NE(sink.all().find("ST2Sql_Send_Dist_read"), std::string::npos);
}
