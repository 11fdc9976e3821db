// The flash identification reads, named pages, scans and NAND-interface commands through the
// simulated drive's journal and scripted answers: their command blocks, lengths and time-outs by
// letter and by handle, the refusals that send nothing, the OTP word, the named page by every
// access way and the toggle/legacy sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Gives the scan tests a buffer for the largest reply, 16384 bytes, plus 16 guard bytes that show
// a write past its end. The set-up scripts a general good answer for blocks opening with 06h 05h;
// tests that need data or a failure script a longer opening, which is answered in its place.
class ScanCommands : public VendorSenderFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the answer below is added to the drive it provides.
    VendorSenderFixture::SetUp();
    // The stage model serves only the 528-byte areas of "RA", "DI" and "PY"; the firmware's other
    // areas and pages are taken as they come.
    sim::vendor::addAnswer(drive(), {0x06, 0x05}, Answer::good());
  }
  uint8_t buf[16384 + 16] = {};
};

using BankFlagCmd = BankSkipWatch<VendorCmd>;

// A page name takes six bytes, here four letters and two zeros, and goes unchanged into bytes 2 to
// 7 of the command block.
const uint8_t kInfo[6] = {'I', 'N', 'F', 'O', 0, 0};

}  // namespace

TEST_F(ScanCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  uint32_t word = 0;
  // Each command is run once per access way. Some methods take a numeric mode and others a bool
  // for the same choice, which is why both a.mode and a.flag appear in the rows.
  for (const AccessWay& a : accessWays()) {
    SCOPED_TRACE(a.via);
    const HANDLE hh = a.handle;
    const char l = a.letter;
    // The arguments are distinct so that a swapped byte shows. The scan page sends 1234h as 12 34
    // but the scan sector sends it as 34 12. The distribution read moves its last value, 08h,
    // ahead of the three words, and its count of 3 gives 3 x 1024 = 3072 bytes. The switch
    // sequence puts 0Ah, 0Bh, 0Ch in the order 0B 0A 0C, after the index. Methods with two
    // spellings must produce the same block.
    const std::vector<GoldenCommand> rows = {
        {"bin", [&] { return c.NT_Get_Bin(a.mode, hh, l, buf); }, cdbOf(12, {0x06, 0x18}), in, 64, 10, 0, a.via},
        {"characteristics", [&] { return c.NT_Get_CharInfo(a.flag, hh, l, buf); },
         cdbOf(16, {0x06, 0x05, 0x52, 0x41, 0x5A, 0x00}), in, 1024, 10, 80, a.via},
        {"fab", [&] { return c.NT_Get_FAB(a.flag, hh, l, buf); }, cdbOf(16, {0x06, 0x05, 0x52, 0x41, 0xF1, 0x50}), in,
         1024, 10, 80, a.via},
        {"OTP", [&] { return c.NT_Get_OTP(a.mode, hh, l, buf); }, cdbOf(12, {0x06, 0x05, 0x52, 0x41, 0xF4, 0xC8}), in,
         528, 10, 0, a.via},
        {"OTP word", [&] { return c.NT_ReadOTPWord(a.flag, hh, l, &word); },
         cdbOf(16, {0x06, 0x05, 0x52, 0x41, 0xF4, 0x00}), in, 528, 10, 0, a.via},
        {"ready time", [&] { return c.NT_Get_RDYTime(a.mode, hh, l, buf, 0x3C); }, cdbOf(12, {0x06, 0x1A, 0x3C}), in,
         512, 10, 0, a.via},
        {"IDs by CE, channel and die", [&] { return c.NT_Get_flash_ID_by_CE_Channel_Die(a.flag, hh, l, buf); },
         cdbOf(12, {0x06, 0x0E, 0x90}), in, 4096, 10, 0, a.via},
        {"named page", [&] { return c.NT_ReadPage_All(a.mode, hh, l, kInfo, buf, nullptr); },
         cdbOf(16, {0x06, 0x05, 'I', 'N', 'F', 'O', 0, 0, 0x80}), in, 528, 30, 0, a.via},
        {"group information", [&] { return c.NT_ReadGroupInfo(a.mode, hh, l, buf); }, cdbOf(12, {0x06, 0x95, 0x02}), in,
         16384, 300, 0, a.via},
        {"wear levelling read", [&] { return c.NT_WearLeveling_read(a.flag, hh, l, 0x07, buf, 2048); },
         cdbOf(12, {0x06, 0x05, 0x57, 0x45, 0x07}), in, 2048, 10, 0, a.via},
        {"wear levelling write", [&] { return c.NT_WearLeveling_write(a.flag, hh, l, 0x09, buf, 1024); },
         cdbOf(12, {0x06, 0x05, 0x57, 0x57, 0x09}), out, 1024, 10, 0, a.via},
        {"bad-block scan", [&] { return c.NT_ScanBadBlocks30(a.flag, hh, l, buf, 8192); },
         cdbOf(12, {0x06, 0x94, 0x00}), in, 8192, 10, 0, a.via},
        {"flash-ID scan", [&] { return c.NT_ScanFlashID30(a.flag, hh, l, buf, 512); }, cdbOf(12, {0x06, 0x8B, 0x5A}),
         in, 512, 10, 0, a.via},
        {"scan window", [&] { return c.NT_ScanWindow(a.flag, hh, l, 0x11, 0x22, 1040, buf); },
         cdbOf(12, {0x06, 0xCE, 0x00, 0x00, 0x11, 0x22}), in, 1040, 60, 0, a.via},
        {"scan page", [&] { return c.NT_ScanPage(a.flag, hh, l, 0x0A, 0x1234, 0x5678, 0x0B, buf, 1032); },
         Bytes{0x06, 0xC1, 0x0A, 0x12, 0x34, 0x56, 0x78, 0x0B, 0x10, 0x01, 0x00, 0x01, 0x01, 0x02, 0x00, 0x80}, in,
         1032, 400, 0, a.via},
        {"scan sector", [&] { return c.NT_ScanSector(a.flag, hh, l, 0x0C, 0x0D, 0x1234, buf, 512); },
         cdbOf(16, {0x06, 0x89, 0x02, 0x0C, 0x0D, 0x34, 0x12}), in, 512, 400, 0, a.via},
        {"distribution read",
         [&] { return c.NT_Send_Dist_read(a.mode, hh, l, 0x01, 0x0203, 0x0405, 0x0607, 0x08, buf, 3); },
         cdbOf(12, {0x06, 0x9E, 0x00, 0x01, 0x08, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}), in, 3072, 10, 0, a.via},
        {"ROM flash-ID rewrite", [&] { return c.NT_Rom_rewrite_flash_ID(a.flag, hh, l, 0xA1, 0xB2, 0xC3); },
         cdbOf(12, {0x06, 0x0E, 0x91, 0xA1, 0x4F, 0x72, 0x56, 0x00, 0xB2, 0xC3}), none, 0, 500, 0, a.via},
        {"toggle to legacy", [&] { return c.NT_Toggle2Legacy(a.flag, hh, l); }, cdbOf(12, {0x06, 0xF6, 0x45}), none, 0,
         10, 0, a.via},
        {"toggle to legacy, other name", [&] { return c.NT_Toggle2Lagcy(a.flag, hh, l); },
         cdbOf(12, {0x06, 0xF6, 0x45}), none, 0, 10, 0, a.via},
        {"legacy to toggle", [&] { return c.NT_Legacy2Toggle(a.flag, hh, l); },
         cdbOf(12, {0x06, 0xF6, 0x46, 0x00, 0x01}), none, 0, 10, 0, a.via},
        {"legacy ID", [&] { return c.NT_Toggle2LegacyReadId(a.flag, hh, l, buf); }, cdbOf(12, {0x06, 0xF6, 0x01, 0x01}),
         in, 64, 10, 0, a.via},
        {"legacy ID, other name", [&] { return c.NT_Toggle2LagcyReadId(a.flag, hh, l, buf); },
         cdbOf(12, {0x06, 0xF6, 0x01, 0x01}), in, 64, 10, 0, a.via},
        {"bit number", [&] { return c.NT_Toggle2LegacyDetectBitNumber(a.flag, hh, l, buf); },
         cdbOf(12, {0x06, 0xF6, 0x01, 0x00}), in, 64, 10, 0, a.via},
        {"supported IDs", [&] { return c.NT_Toggle2LegacyGetSupportId(a.flag, hh, l, buf); },
         cdbOf(12, {0x06, 0xF6, 0xB0}), in, 512, 10, 0, a.via},
        {"switch sequence of one, to legacy", [&] { return c.NT_T2LAndL2T(a.flag, hh, l, 0x0A, 0x0B, 0x0C, 1, 1); },
         cdbOf(12, {0x06, 0xF6, 0x45, 0x00, 0x0B, 0x0A, 0x0C}), none, 0, 60, 0, a.via},
        {"switch sequence of one, to toggle", [&] { return c.NT_T2LAndL2T(a.flag, hh, l, 0x0A, 0x0B, 0x0C, 0, 1); },
         cdbOf(12, {0x06, 0xF6, 0xAD, 0x00, 0x0B, 0x0A, 0x0C}), none, 0, 60, 0, a.via},
        {"rescue", [&] { return c.NT_T2LAndL2T_Rescue(a.flag, hh, l); }, cdbOf(12, {0x06, 0xF6, 0xAE}), none, 0, 10, 0,
         a.via},
        {"sorting code power-on", [&] { return c.NT_SortingCodePowerOn(a.flag, hh, l, 0x5E); },
         cdbOf(12, {0x06, 0xF6, 0x08, 0x5E}), none, 0, 30, 0, a.via},
    };
    // The rows refer to the handle and letter of this turn of the loop, so they have to run before
    // it ends.
    expectGolden(drive(), rows);
  }
}

TEST_F(ScanCommands, RefusalsSendNothing) {
  VendorCmd& c = *cmd;
  uint32_t word = 0xABCD;
  // The result tells the kinds of refusal apart: 1 for a missing buffer or a size or count out of
  // range, 2 for a buffer shorter than the fixed reply (1031 of 1032, 511 of 512), 255 for an
  // access mode the command does not take. Cut to one byte, the counts 257 and 300 would pass as 1
  // and 44, so these rows show that the full number is tested.
  expectRefusals(
      drive(),
      {
          {"bin without buffer", [&] { return c.NT_Get_Bin(1, h(), 0, nullptr); }, 1},
          {"bin mode 2", [&] { return c.NT_Get_Bin(2, h(), 0, buf); }, 255},
          {"characteristics without buffer", [&] { return c.NT_Get_CharInfo(true, h(), 0, nullptr); }, 1},
          {"fab without buffer", [&] { return c.NT_Get_FAB(true, h(), 0, nullptr); }, 1},
          {"OTP without buffer", [&] { return c.NT_Get_OTP(1, h(), 0, nullptr); }, 1},
          {"OTP mode 2", [&] { return c.NT_Get_OTP(2, h(), 0, buf); }, 255},
          {"OTP word without result", [&] { return c.NT_ReadOTPWord(true, h(), 0, nullptr); }, 1},
          {"ready time without buffer", [&] { return c.NT_Get_RDYTime(1, h(), 0, nullptr, 0); }, 1},
          {"ready time mode 3", [&] { return c.NT_Get_RDYTime(3, h(), 0, buf, 0); }, 255},
          {"named page without buffer", [&] { return c.NT_ReadPage_All(1, h(), 0, kInfo, nullptr, nullptr); }, 1},
          {"named page mode 3", [&] { return c.NT_ReadPage_All(3, h(), 0, kInfo, buf, nullptr); }, 255},
          {"group information without buffer", [&] { return c.NT_ReadGroupInfo(1, h(), 0, nullptr); }, 1},
          {"group information mode 2", [&] { return c.NT_ReadGroupInfo(2, h(), 0, buf); }, 255},
          {"bad-block scan without buffer", [&] { return c.NT_ScanBadBlocks30(true, h(), 0, nullptr, 512); }, 1},
          {"flash-ID scan without buffer", [&] { return c.NT_ScanFlashID30(true, h(), 0, nullptr, 512); }, 1},
          {"scan window of 1024", [&] { return c.NT_ScanWindow(true, h(), 0, 0, 0, 1024, buf); }, 1},
          {"scan window of 1041", [&] { return c.NT_ScanWindow(true, h(), 0, 0, 0, 1041, buf); }, 1},
          {"scan window without buffer", [&] { return c.NT_ScanWindow(true, h(), 0, 0, 0, 1040, nullptr); }, 1},
          {"scan page without buffer", [&] { return c.NT_ScanPage(true, h(), 0, 0, 0, 0, 0, nullptr, 1032); }, 1},
          {"scan page into 1031", [&] { return c.NT_ScanPage(true, h(), 0, 0, 0, 0, 0, buf, 1031); }, 2},
          {"scan sector without buffer", [&] { return c.NT_ScanSector(true, h(), 0, 0, 0, 0, nullptr, 512); }, 1},
          {"scan sector into 511", [&] { return c.NT_ScanSector(true, h(), 0, 0, 0, 0, buf, 511); }, 2},
          {"distribution read mode 2", [&] { return c.NT_Send_Dist_read(2, h(), 0, 0, 0, 0, 0, 0, buf, 1); }, 255},
          {"supported IDs without buffer", [&] { return c.NT_Toggle2LegacyGetSupportId(true, h(), 0, nullptr); }, 1},
          {"switch sequence of 257", [&] { return c.NT_T2LAndL2T(true, h(), 0, 1, 2, 3, 1, 257); }, 1},
          {"switch sequence of 300", [&] { return c.NT_T2LAndL2T(true, h(), 0, 1, 2, 3, 1, 300); }, 1},
          {"switch sequence of -1", [&] { return c.NT_T2LAndL2T(true, h(), 0, 1, 2, 3, 1, -1); }, 1},
      });
  EXPECT_EQ(word, 0xABCDu);
  // No refusal leaves the bank step switched off for the next command.
  EXPECT_EQ(c._skipBankOnce, 0u);
}

TEST_F(ScanCommands, NamedPageByEveryAccessWay) {
  // This sender records the state of the skip-bank flag at the moment of a send, which cannot be
  // seen afterwards because the flag is down again by then.
  BankFlagCmd c(&desc, "logs");
  // The calls below use the handle obtained here, so the test stops if there is none.
  ASSERT_NE(c.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  Bytes page(528);
  // The pattern starts 1, 8, 15 and repeats after 256 bytes, so a page stored a few bytes off
  // would not compare equal.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 'I', 'N', 'F', 'O'}, Answer::withData(page));
  // A null name puts zeros in the name bytes, so that row needs an answer of its own.
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x00, 0x00, 0x00, 0x00}, Answer::withData(page));
  struct Row {
    const char* name;
    uint8_t mode;
    const uint8_t* name6;
    Bytes cdb;
  };
  const Row rows[] = {
      {"letter", 0, kInfo, cdbOf(16, {0x06, 0x05, 0x49, 0x4E, 0x46, 0x4F, 0x00, 0x00, 0x80})},
      {"handle", 1, kInfo, cdbOf(16, {0x06, 0x05, 0x49, 0x4E, 0x46, 0x4F, 0x00, 0x00, 0x80})},
      {"device path", 2, kInfo, cdbOf(16, {0x06, 0x05, 0x49, 0x4E, 0x46, 0x4F, 0x00, 0x00, 0x80})},
      {"no name", 1, nullptr, cdbOf(16, {0x06, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The journal is emptied for each row so that its one command is entry 0.
    sim::vendor::clearJournal(drive());
    std::fill(buf, buf + sizeof buf, 0xEE);
    // Handle, letter and path are passed in all the rows; the mode alone decides which of them is
    // used. The journal then shows "E:" for the letter and "disk 0" for both the handle and the
    // path.
    EXPECT_EQ(c.NT_ReadPage_All(r.mode, c.GetHandle(), 'E', r.name6, buf, "\\\\.\\PhysicalDrive0"), 0);
    const auto j = journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].cdb, r.cdb);
    EXPECT_EQ(j[0].transferLength, 528u);
    EXPECT_EQ(j[0].timeout, 30u);
    EXPECT_EQ(j[0].via, r.mode == 0 ? "E:" : "disk 0");
    // The row without a name is judged by its result, its command and the guard byte, not by the
    // page's contents.
    if (r.name6) {
      EXPECT_EQ(Bytes(buf, buf + 528), page);
    }
    // The page ends at byte 527, so the next byte must keep its filling.
    EXPECT_EQ(buf[528], 0xEE);
  }
  // The handle sender found the bank step switched off for the page; the path sender is not
  // watched, and the letter sender goes through the handle sender.
  EXPECT_EQ(c.skipFlags, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(c._skipBankOnce, 0u);

  // Another access mode: the first 512 bytes cleared, nothing sent, the flag left down.
  sim::vendor::clearJournal(drive());
  std::fill(buf, buf + sizeof buf, 0xEE);
  EXPECT_EQ(c.NT_ReadPage_All(3, c.GetHandle(), 'E', kInfo, buf, nullptr), 255);
  EXPECT_EQ(Bytes(buf, buf + 512), Bytes(512, 0));
  // The clearing stops at 512 although the page has 528 bytes, so the last 16 keep EEh.
  EXPECT_EQ(Bytes(buf + 512, buf + 528), Bytes(16, 0xEE));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(c._skipBankOnce, 0u);
}

TEST_F(ScanCommands, OtpWordTakesFourteenBits) {
  BankFlagCmd c(&desc, "logs");
  ASSERT_NE(c.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  // The filling is FFh so that a word taken from a wrong offset would come out as 3FFFh or close
  // to it.
  Bytes reply(528, 0xFF);
  // The word is stored low byte first at offset 148: 34h C2h reads as C234h, and keeping the low
  // 14 bits gives 0234h.
  reply[148] = 0x34;
  reply[149] = 0xC2;
  // The answer serves one send; otherwise it would still be there when the failures below are
  // scripted for the same block.
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 'R', 'A', 0xF4, 0x00}, Answer::withData(reply, 1));
  // The upper half is set beforehand to show that the whole 32-bit result is written, not just its
  // low word.
  uint32_t word = 0xDEADBEEF;
  EXPECT_EQ(c.NT_ReadOTPWord(true, c.GetHandle(), 0, &word), 0);
  EXPECT_EQ(word, 0x0234u);
  EXPECT_EQ(c.skipFlags, (std::vector<uint32_t>{1}));

  // A failed send of any kind answers 1 and leaves the result as it was.
  struct Row {
    const char* name;
    Answer answer;
    size_t sends;
  };
  // A CHECK CONDITION is final after one send, while a failed request is sent a second time. The
  // failure is therefore scripted twice: with one, the repeat would no longer meet it. Both
  // scripts are used up exactly, so neither reaches the next row.
  const Row rows[] = {
      {"CHECK CONDITION", Answer::checkCondition(5, 0x24, 0, 1), 1},
      {"request failure", Answer::failure(ERROR_IO_DEVICE, 2), 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::addAnswer(drive(), {0x06, 0x05, 'R', 'A', 0xF4, 0x00}, r.answer);
    sim::vendor::clearJournal(drive());
    // The previous row's value is set afresh, so an unchanged result is proved for each failure
    // separately.
    word = 0x5555;
    EXPECT_EQ(c.NT_ReadOTPWord(false, INVALID_HANDLE_VALUE, 'E', &word), 1);
    EXPECT_EQ(word, 0x5555u);
    EXPECT_EQ(journal().size(), r.sends);
  }
}

// Covers the multi-step switch: the direction argument selects 45h when 1 and ADh when 0, and the
// loop index travels in byte 3.
TEST_F(ScanCommands, SwitchSequenceCountsAndStops) {
  // Count 0 stands for four switches; the index goes into byte 3, then b, a, c.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x45}, Answer::good());
  // The ADh switches succeed in general; the later answer for index 1 singles out the second one,
  // so the first still passes.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAD}, Answer::good());
  EXPECT_EQ(cmd->NT_T2LAndL2T(true, h(), 0, 0xAA, 0xBB, 0xCC, 1, 0), 0);
  auto j = journal();
  ASSERT_EQ(j.size(), 4u);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(j[i].cdb, cdbOf(12, {0x06, 0xF6, 0x45, i, 0xBB, 0xAA, 0xCC}));

  // The second switch fails: the sequence stops there with its answer.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAD, 0x01}, Answer::checkCondition(4, 0x44, 0, 1));
  sim::vendor::clearJournal(drive());
  // Count 0 asks for four switches again, but the refusal of index 1 ends the run with -2. Two
  // journal entries mean that indexes 2 and 3 were not sent and the refused switch was not
  // repeated.
  EXPECT_EQ(cmd->NT_T2LAndL2T(false, INVALID_HANDLE_VALUE, 'E', 1, 2, 3, 0, 0), -2);
  j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].cdb, cdbOf(12, {0x06, 0xF6, 0xAD, 0x01, 0x02, 0x01, 0x03}));

  // 256 switches: the index runs to FFh.
  sim::vendor::clearJournal(drive());
  // This is the largest count accepted, since 257 is refused: the index has one byte, and 256
  // switches use its values 0 to 255 once each.
  EXPECT_EQ(cmd->NT_T2LAndL2T(true, h(), 0, 1, 2, 3, 1, 256), 0);
  j = journal();
  ASSERT_EQ(j.size(), 256u);
  EXPECT_EQ(j.back().cdb[3], 0xFF);
  // Halfway, entry 128 carries 80h, so the index passes 7Fh without a jump.
  EXPECT_EQ(j[128].cdb[3], 0x80);
}

TEST_F(ScanCommands, ClearsAndReplyLengths) {
  // What each command clears before the send, seen by a sender that does not clear.
  CaptureCmd c(&desc, "logs");
  struct Row {
    const char* name;
    std::function<int()> run;
    // The bytes cleared and the bytes requested are separate figures because they often differ:
    // the ready time clears 4 but asks for 512, and the named page clears 512 but asks for 528.
    size_t cleared;
    uint32_t length;
  };
  // Where the caller gives a size, the whole of it is cleared, even if the reply is shorter: a
  // scan page into 2000 bytes clears 2000 and asks for 1032. The bad-block scan has no fixed reply
  // and asks for the caller's 3000.
  const Row rows[] = {
      {"ready time", [&] { return c.NT_Get_RDYTime(1, h(), 0, buf, 1); }, 4, 512},
      {"bin", [&] { return c.NT_Get_Bin(1, h(), 0, buf); }, 64, 64},
      {"OTP", [&] { return c.NT_Get_OTP(1, h(), 0, buf); }, 528, 528},
      {"characteristics", [&] { return c.NT_Get_CharInfo(true, h(), 0, buf); }, 1024, 1024},
      {"group information", [&] { return c.NT_ReadGroupInfo(1, h(), 0, buf); }, 16384, 16384},
      {"named page", [&] { return c.NT_ReadPage_All(1, h(), 0, kInfo, buf, nullptr); }, 512, 528},
      {"scan page into 2000", [&] { return c.NT_ScanPage(true, h(), 0, 0, 0, 0, 0, buf, 2000); }, 2000, 1032},
      {"scan sector into 700", [&] { return c.NT_ScanSector(true, h(), 0, 0, 0, 0, buf, 700); }, 700, 512},
      {"bad-block scan", [&] { return c.NT_ScanBadBlocks30(true, h(), 0, buf, 3000); }, 3000, 3000},
      {"supported IDs", [&] { return c.NT_Toggle2LegacyGetSupportId(true, h(), 0, buf); }, 512, 512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c.calls.clear();
    std::fill(buf, buf + sizeof buf, 0xEE);
    EXPECT_EQ(r.run(), 0);
    // Checked with ASSERT because the next line reads entry 0, which would not exist if the
    // command had not reached the sender.
    ASSERT_EQ(c.calls.size(), 1u);
    EXPECT_EQ(c.calls[0].length, r.length);
    EXPECT_EQ(Bytes(buf, buf + r.cleared), Bytes(r.cleared, 0));
    // The first byte beyond the cleared part must be untouched. For the group information this is
    // byte 16384, the first guard byte of the buffer.
    EXPECT_EQ(buf[r.cleared], 0xEE);
  }
}

TEST_F(ScanCommands, RepliesLandAsTheDriveSentThem) {
  Bytes reply(1040);
  // Within 256 bytes no value repeats, so a shifted or partly copied reply would differ.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i ^ 0x5A);
  sim::vendor::addAnswer(drive(), {0x06, 0xCE}, Answer::withData(reply));
  sim::vendor::addAnswer(drive(), {0x06, 0x9E}, Answer::withData(reply));
  EXPECT_EQ(cmd->NT_ScanWindow(true, h(), 0, 1, 2, 1040, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 1040), reply);
  // Both commands get the same reply, so without refilling the buffer the second comparison could
  // pass on bytes left by the first.
  std::fill(buf, buf + sizeof buf, 0xEE);
  EXPECT_EQ(cmd->NT_Send_Dist_read(0, INVALID_HANDLE_VALUE, 'E', 0, 0, 0, 0, 0, buf, 1), 0);
  // A count of 1 asks for 1024 bytes, so the comparison takes the first 1024 of the 1040 scripted.
  EXPECT_EQ(Bytes(buf, buf + 1024), Bytes(reply.begin(), reply.begin() + 1024));
  // A distribution read past the data phase's limit is the sender's refusal.
  sim::vendor::clearJournal(drive());
  // The buffer has 261120 bytes and the 65 blocks need 66560, so the refusal is not for want of
  // room.
  std::vector<uint8_t> big(255 * 1024);
  EXPECT_EQ(cmd->NT_Send_Dist_read(1, h(), 0, 0, 0, 0, 0, 0, big.data(), 65), 1);
  // The refusal comes before anything reaches the drive.
  EXPECT_TRUE(journal().empty());
}
