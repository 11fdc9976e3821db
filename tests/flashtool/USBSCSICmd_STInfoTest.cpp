// The flash and device information reads, the commands' own pass-through, and the eMMC and
// system-area commands, through the simulated drive's journal and scripted answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Each test gets a fresh fixture object, so buf starts at zero and the drive's settings made by
// one test do not have to be undone for the sake of buf. Tests that care what a command wrote fill
// buf with 0xEE first, since the zeros it starts with would look like a cleared answer.
class InfoCommands : public VendorSenderFixture {
 protected:
  // One way of addressing the drive: the flag, the access mode, the handle and the letter.
  struct Access {
    // The flag and the mode say the same thing to two families of commands: some take a bool,
    // others a number. Both must agree in one Access, because the golden table picks whichever the
    // command's signature asks for and then expects the same journal name.
    bool flag;
    uint8_t mode;
    HANDLE handle;
    char letter;
    std::string via;  // as the drive's journal names it
  };
  // In each entry the address that is not in use names no drive: the letter entry carries
  // INVALID_HANDLE_VALUE and the handle entry carries letter 0. A command that read the wrong one
  // of the two could not reach the drive under the expected name.
  std::vector<Access> accessWays() {
    return {{false, 0, INVALID_HANDLE_VALUE, 'E', "E:"}, {true, 1, h(), 0, "disk 0"}};
  }
  // 4096 bytes is the largest transfer in the golden table, that of the eMMC firmware row. A new
  // row with a longer transfer needs a larger buffer here.
  uint8_t buf[4096] = {};
};

using BankFlagCmd = BankSkipWatch<VendorCmd>;

// A 512-byte flash-ID answer that begins with `head`: the drive answers the whole page.
Bytes whole(Bytes head) {
  // The padding matters because the flash-ID read fails with ERROR_INVALID_DATA when fewer than
  // 512 bytes come back. A script holding only the few ID bytes would test that failure and not
  // the read.
  return wholeAnswer(512, std::move(head));
}

// The values run upwards and wrap at 256: from 0xD1 the byte at index 47 is 0x00 again.
// Neighbouring bytes differ, so an answer copied one byte off its place does not compare equal,
// and different start values tell the drive's areas apart.
Bytes counting(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

}  // namespace

// Pins what each command puts on the wire: the CDB with its length, the direction and the number
// of data bytes. The same table runs once by letter and once by handle, so a command that builds a
// different CDB for one of the two ways fails under that way's trace.
TEST_F(InfoCommands, GoldenCommands) {
  VendorCmd& c = *cmd;
  const uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // The write-protect row stores its result here through a reference capture, so the variable has
  // to outlive the table that is built in the loop.
  uint8_t wp = 0;
  // The stage model knows the flash-ID page's own length only; this answer fills every read of it.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::withData(Bytes(1040, 0)));
  // Every command by drive letter and by handle (flag or access mode alike).
  for (const Access& a : accessWays()) {
    SCOPED_TRACE(a.via);
    // Arguments are chosen to be recognisable in the CDB: 0x12 and 0x34 land in bytes 2 and 3 of
    // the flash-ID command, and the argument before them turns byte 4 from 0x00 into 0x5A. Some
    // rows look alike on purpose. The two plain e-fuse reads send the same command and differ only
    // in what they do with the reply, while the two die reads share their leading bytes but use a
    // 16-byte and a 12-byte CDB. The two system erases also share theirs, yet one reads 16 bytes
    // and the other moves no data.
    const std::vector<GoldenCommand> rows = {
        {"flash ID", [&] { return c.NT_GetFlashExtendID(a.flag, a.handle, a.letter, buf, 0, 0x12, 0x34); },
         cdbOf(16, {0x06, 0x56, 0x12, 0x34, 0x00}), in, 512, 5, 0, a.via},
        {"flash ID with Z", [&] { return c.NT_GetFlashExtendID(a.flag, a.handle, a.letter, buf, 1, 0x12, 0x34); },
         cdbOf(16, {0x06, 0x56, 0x12, 0x34, 0x5A}), in, 512, 5, 0, a.via},
        {"flash ID 1040", [&] { return c.NT_GetFlashExtendID_1040(a.flag, a.handle, a.letter, 1040, buf); },
         cdbOf(12, {0x06, 0x56}), in, 1040, 60, 0, a.via},
        {"unique ID", [&] { return c.NT_GetFlashUniqueID(a.mode, a.handle, a.letter, buf, 1, 2, 3); },
         cdbOf(12, {0x06, 0x56, 0x00, 0x00, 0x5A, 0x01, 0x02, 0x03}), in, 512, 10, 0, a.via},
        {"flash mode", [&] { return c.NT_GetFlashMode(a.flag, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x77, 0x99}), in, 512, 10, 0, a.via},
        {"e-fuse 70", [&] { return c.NT_GetEfuseData70(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x05, 0x52, 0x41, 0xF1, 0x40}), in, 528, 60, 0, a.via},
        {"e-fuse", [&] { return c.NT_GetEfuseData(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x05, 0x52, 0x41, 0xFA, 0x00}), in, 528, 60, 0, a.via},
        {"e-fuse now", [&] { return c.NT_GetNowEfuseData(a.mode, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x05, 0x52, 0x41, 0xFA, 0x00}), in, 528, 60, 0, a.via},
        {"BC", [&] { return c.NT_Get_BC(a.mode, a.handle, a.letter, buf, 0x11, 0x22); },
         cdbOf(12, {0x06, 0x05, 0x52, 0x41, 0x11, 0x22}), in, 528, 10, 0, a.via},
        {"die info", [&] { return c.NT_GetDieInfo(a.flag, a.handle, a.letter, buf); },
         cdbOf(16, {0x06, 0x05, 0x44, 0x49}), in, 528, 10, 0, a.via},
        {"die informat", [&] { return c.NT_GetDieInformat(a.flag, a.handle, a.letter, buf); },
         cdbOf(12, {0x06, 0x05, 0x44, 0x49}), in, 528, 3, 0, a.via},
        {"OPT", [&] { return c.NT_GetOPT(a.flag, a.handle, a.letter, buf); },
         cdbOf(16, {0x06, 0x05, 0x50, 0x59, 0x00, 0xF6}), in, 528, 10, 80, a.via},
        {"voltage", [&] { return c.NT_GetVoltage(a.mode, a.handle, a.letter, buf); }, cdbOf(12, {0x06, 0x15}), in, 1088,
         10, 0, a.via},
        {"WCNF", [&] { return c.NT_FlashBitConfiguration(a.flag, a.handle, a.letter, 0x07); },
         cdbOf(16, {0x06, 0x57, 0x57, 0x43, 0x4E, 0x46, 0x07}), in, 16, 10, 80, a.via},
        {"capacity", [&] { return c.NT_GetDriveCapacity(a.flag, a.handle, a.letter, buf); }, cdbOf(12, {0x25}), in, 8,
         10, 0, a.via},
        {"write protect", [&] { return c.NT_GetWriteProtect(a.flag, a.handle, a.letter, &wp); },
         cdbOf(12, {0x5A, 0, 0, 0, 0, 0, 0, 0x00, 0x08}), in, 8, 10, 0, a.via},
        {"eMMC frequency", [&] { return c.NT_EMMC_AdjustCommonFrequency(a.flag, a.handle, a.letter, 1, 2, 3); },
         cdbOf(16, {0x06, 0x1E, 0x01, 1, 2, 3}), none, 0, 10, 0, a.via},
        {"eMMC bus width", [&] { return c.NT_EMMC_SwitchDataBusWidth(a.flag, a.handle, a.letter, 4, 5); },
         cdbOf(16, {0x06, 0x1E, 0x02, 4, 5}), none, 0, 10, 0, a.via},
        {"eMMC hosts", [&] { return c.NT_EMMC_InitializeMMCHosts(a.flag, a.handle, a.letter); },
         cdbOf(16, {0x06, 0x1E, 0x06}), none, 0, 10, 0, a.via},
        {"eMMC clocks", [&] { return c.NT_EMMC_SendClocksToeMMC(a.flag, a.handle, a.letter, 6, 7); },
         cdbOf(16, {0x06, 0x1E, 0x07, 6, 7}), none, 0, 10, 0, a.via},
        {"eMMC clock out", [&] { return c.NT_EMMC_OutputClockToeMMC(a.flag, a.handle, a.letter, 8, 9); },
         cdbOf(16, {0x06, 0x1E, 0x08, 8, 9}), none, 0, 10, 0, a.via},
        {"eMMC status", [&] { return c.NT_EMMC_GetStatus(a.flag, a.handle, a.letter, 3, buf); },
         cdbOf(16, {0x06, 0x1E, 0x09, 0x03}), in, 512, 15, 0, a.via},
        {"eMMC system area", [&] { return c.NT_EMMC_BuildDefaultSystemArea(a.flag, a.handle, a.letter, buf); },
         cdbOf(16, {0x06, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0xB3}), out, 512, 30, 0, a.via},
        {"eMMC boot record", [&] { return c.NT_EMMC_LoadBR(a.flag, a.handle, a.letter, 1024, buf); },
         cdbOf(16, {0x06, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0xB0, 0xC0}), out, 1024, 5, 0, a.via},
        {"eMMC firmware", [&] { return c.NT_EMMC_LoadFW(a.flag, a.handle, a.letter, 4096, buf); },
         cdbOf(16, {0x06, 0x1F, 0x00, 0xA0, 0, 0, 0, 0, 0, 0, 0xB1, 0xE0}), out, 4096, 5, 0, a.via},
        {"LEDs", [&] { return c.NT_EMMC_StartLED_All(a.mode, a.handle, a.letter); },
         cdbOf(12, {0xFF, 0x00, 0x01, 0x00, 0xF7}), in, 0, 1, 0, a.via},
        {"system unit erase", [&] { return c.NT_EraseSystemUnit30(a.flag, a.handle, a.letter); },
         cdbOf(16, {0x06, 0x1E, 0x00}), in, 16, 10, 80, a.via},
        {"system code erase", [&] { return c.NT_Erase_Syetem_Code30(a.flag, a.handle, a.letter); },
         cdbOf(12, {0x06, 0x1E, 0x00}), none, 0, 100, 0, a.via},
    };
    // The lambdas hold references to this iteration's access entry, so the table is run here,
    // before the loop moves on to the next one.
    expectGolden(drive(), rows);
  }
}

// Arguments are checked before anything is sent. A missing buffer or a wrong length answers 1, and
// an access mode the command does not know answers 255. The handle given is a good one throughout,
// so a refusal can only come from the argument under test.
TEST_F(InfoCommands, RefusalsSendNothing) {
  VendorCmd& c = *cmd;
  struct Row {
    const char* name;
    std::function<int()> run;
    int answer;
  };
  // The first row passes a valid buffer with length 1024: the 1040-byte read accepts no shorter
  // length and does not fall back to one. Not every command answers 255 for an unknown mode. The
  // unique ID read hands back ERROR_INVALID_HANDLE, which PassThroughAccessWays checks.
  const Row rows[] = {
      {"1040 with 1024", [&] { return c.NT_GetFlashExtendID_1040(true, h(), 0, 1024, buf); }, 1},
      {"1040 without buffer", [&] { return c.NT_GetFlashExtendID_1040(true, h(), 0, 1040, nullptr); }, 1},
      {"unique ID without buffer", [&] { return c.NT_GetFlashUniqueID(1, h(), 0, nullptr, 0, 0, 0); }, 1},
      {"e-fuse 70 mode 2", [&] { return c.NT_GetEfuseData70(2, h(), 0, buf); }, 255},
      {"e-fuse mode 2", [&] { return c.NT_GetEfuseData(2, h(), 0, buf); }, 255},
      {"e-fuse now mode 2", [&] { return c.NT_GetNowEfuseData(2, h(), 0, buf); }, 255},
      {"BC mode 3", [&] { return c.NT_Get_BC(3, h(), 0, buf, 0, 0); }, 255},
      {"voltage mode 2", [&] { return c.NT_GetVoltage(2, h(), 0, buf); }, 255},
      {"e-fuse 70 without buffer", [&] { return c.NT_GetEfuseData70(1, h(), 0, nullptr); }, 1},
      {"e-fuse without buffer", [&] { return c.NT_GetEfuseData(1, h(), 0, nullptr); }, 1},
      {"BC without buffer", [&] { return c.NT_Get_BC(1, h(), 0, nullptr, 0, 0); }, 1},
      {"OPT without buffer", [&] { return c.NT_GetOPT(true, h(), 0, nullptr); }, 1},
      {"voltage without buffer", [&] { return c.NT_GetVoltage(1, h(), 0, nullptr); }, 1},
      {"capacity without buffer", [&] { return c.NT_GetDriveCapacity(true, h(), 0, nullptr); }, 1},
      {"system area without buffer", [&] { return c.NT_EMMC_BuildDefaultSystemArea(true, h(), 0, nullptr); }, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.run(), r.answer);
  }
  // Checked once after all the rows, so a single command that slipped through to the drive fails
  // the test. The row's own result would not show it.
  EXPECT_TRUE(journal().empty());
}

// Covers the three sources of a flash ID in turn: the override set on the object, the ordinary
// command with its retry, and the two-command bridge path. The steps share one object, so the
// override left by one step is part of the next one's setup.
TEST_F(InfoCommands, FlashIdOverrideRetryAndBridge) {
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  cmd->SetFlashIdOverride(id);
  // The 0xEE fill proves that the command itself clears the rest of the page: the eight override
  // bytes go to the front and the following 504 bytes must become zero, without any command being
  // sent.
  std::fill(buf, buf + 512, 0xEE);
  EXPECT_EQ(cmd->NT_GetFlashExtendID(true, h(), 0, buf, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes(id, id + 8));
  EXPECT_EQ(Bytes(buf + 8, buf + 512), Bytes(504, 0));
  EXPECT_TRUE(journal().empty());
  // An override without its third byte is not used.
  const uint8_t partial[8] = {1, 2, 0, 4, 5, 6, 7, 8};
  // The array differs from the full override only in its third byte, which is zero. It stays set
  // through the retry rows below, and they reach the drive only because an override like this one
  // is passed over.
  cmd->SetFlashIdOverride(partial);
  // The arguments 0xB2 and 0xB3 have to show up in the CDB, which proves that this is the ordinary
  // command with its caller's parameters.
  EXPECT_EQ(cmd->NT_GetFlashExtendID(true, h(), 0, buf, 0, 0xB2, 0xB3), 0);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].cdb, cdbOf(16, {0x06, 0x56, 0xB2, 0xB3}));

  struct Row {
    const char* name;
    Answer first;
    size_t sends;
    uint64_t elapsedMs;
    int result;
  };
  // In the failure row two scripted failures use up the first send and the sender's retry. The
  // third send, after the command's pause, finds no script left and gets the drive's own page, so
  // the result is 0 after 3100 ms. A CHECK CONDITION comes back as -2 after one send with no wait,
  // so the command repeats itself for a failed request but not for a refused command.
  const Row rows[] = {
      // A Win32 failure: the sender's own retry 100 ms later, then the command's 3 s pause.
      {"failure", Answer::failure(ERROR_IO_DEVICE, 2), 3, 100 + 3000, 0},
      {"CHECK CONDITION", Answer::checkCondition(5, 0x24, 0, 1), 1, 0, -2},
      {"GOOD", Answer::withData(Bytes(512, 0)), 1, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0x56}, r.first);
    sim::vendor::clearJournal(drive());
    // Waits are part of the contract here: the difference is compared exactly, so an extra or a
    // missing pause fails just as an extra send would.
    const uint64_t start = now();
    EXPECT_EQ(cmd->NT_GetFlashExtendID(true, h(), 0, buf, 0, 0, 0), r.result);
    EXPECT_EQ(journal().size(), r.sends);
    EXPECT_EQ(now() - start, r.elapsedMs);
  }

  // The bridge path.
  sim::vendor::clearJournal(drive());
  // The full override is set again together with the bridge flag. Without the flag this same call
  // would send nothing, as at the top of the test, so the two commands in the journal show that
  // the flag goes before the override.
  cmd->SetFlashIdOverride(id);
  cmd->_altFlashIdPath = true;
  EXPECT_EQ(cmd->NT_GetFlashExtendID(true, h(), 0, buf, 0, 0, 0), 0);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  // The order of the two is part of the check: the command with 0x10 in byte 3 goes first, and the
  // one with 0x12 and a 0x01 after it follows.
  EXPECT_EQ(j[0].cdb, cdbOf(16, {0x06, 0xF0, 0x79, 0x10}));
  EXPECT_EQ(j[1].cdb, cdbOf(16, {0x06, 0xF0, 0x79, 0x12, 0x01}));
  cmd->_altFlashIdPath = false;
}

// Uses an object that records the skip-bank flag at each call of its sender. The first call must
// run with the flag set and the command's second call without it, so that the repeat goes through
// the usual bank handling.
TEST_F(InfoCommands, FlashIdSecondSendTakesTheNormalBankStep) {
  BankFlagCmd c(&desc, "logs");
  // This object is separate from the fixture's cmd and has no drive until SetDeviceType opens one,
  // which is why the test uses c.GetHandle() and not h().
  ASSERT_NE(c.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  // A first answer of 1: the request fails with that code, the sender's own retry too.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::failure(1, 2));
  // Scripts for one prefix are used in the order they were added: the failure serves two sends,
  // then this answer takes over. The journal is cleared after the setup so that it holds only the
  // sends of the call under test.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::withData(whole({0x98, 0x3C, 0x98, 0xB3})));
  sim::vendor::clearJournal(drive());
  const uint64_t start = now();
  EXPECT_EQ(c.NT_GetFlashExtendID(true, c.GetHandle(), 0, buf, 1, 0x02, 0x03), 0);
  EXPECT_EQ(now() - start, 100u + 3000u);
  // Two flags stand against three journal entries because the flag is noted once for each call of
  // the sender, and the sender's own retry happens inside the first call. The sends are therefore
  // grouped as two with the flag 1 and one with the flag 0.
  EXPECT_EQ(c.skipFlags, (std::vector<uint32_t>{1, 0}));
  const auto j = journal();
  ASSERT_EQ(j.size(), 3u);
  // Both the retry and the second call must repeat the command byte for byte, including the 0x5A
  // that the argument 1 puts into byte 4.
  for (const auto& e : j) EXPECT_EQ(e.cdb, cdbOf(16, {0x06, 0x56, 0x02, 0x03, 0x5A}));
  EXPECT_EQ(Bytes(buf, buf + 5), Bytes({0x98, 0x3C, 0x98, 0xB3, 0x00}));
  // The flag is good for one command. Left set, it would make the next, unrelated command skip its
  // bank step.
  EXPECT_EQ(c._skipBankOnce, 0u);
  // The last answer is the command's: a second failure comes back as it is.
  sim::vendor::clearAnswers(drive());
  // Without a count the failure answers every send, so the command runs out of attempts and
  // returns the request's code 1. The flags must again read 1 and then 0: a failed end does not
  // change the order.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::failure(1));
  c.skipFlags.clear();
  EXPECT_EQ(c.NT_GetFlashExtendID(true, c.GetHandle(), 0, buf, 0, 0, 0), 1);
  EXPECT_EQ(c.skipFlags, (std::vector<uint32_t>{1, 0}));
}

// Runs the reads against the simulated drive's own data, so it checks that each command reaches
// the right area and hands the answer over whole. The golden table checks the bytes sent but not
// the content that comes back.
TEST_F(InfoCommands, ReadsAnsweredByTheDrivesOwnAreas) {
  // Nothing scripted and nothing taken on trust: the drive's own areas answer.
  nlohmann::json& v = drive().spec().sections["vendor"];
  // The twelve fuse bytes sit at offset 128 of a 528-byte page that is zero elsewhere. The plain
  // read must return this page unchanged, while the other one returns a record worked out from it.
  Bytes efuse(528, 0);
  const Bytes fuse = {0x11, 0x01, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x3F, 0x01, 0x02, 0x03};
  std::copy(fuse.begin(), fuse.end(), efuse.begin() + 128);
  // The key spells out the CDB after its first two bytes: RA is 0x52 0x41 and FA 00 are the next
  // two, so this area answers 06 05 52 41 FA 00. In the same way DI is 0x44 0x49 and PY is 0x50
  // 0x59.
  v["areas"]["RA FA 00"] = efuse;
  v["areas"]["RA F1 40"] = counting(528, 0x40);
  v["areas"]["RA 11 22"] = counting(528, 0x22);
  v["areas"]["DI"] = counting(528, 0xD1);
  v["areas"]["PY 00 F6"] = counting(528, 0xF6);
  v["voltage"] = counting(1088, 0x15);
  v["flashMode"] = counting(512, 0x99);
  // The four bytes are the ID for entry 0. The flash-ID row expects them at the front of the page
  // and a zero straight after.
  drive().spec().sections["controller"]["flashIds"] = {{"0", {{0x2C, 0x84, 0x64, 0x3C}}}};
  VendorCmd& c = *cmd;
  struct Row {
    const char* name;
    std::function<int()> run;
    Bytes expected;  // the caller's buffer from byte 0
  };
  // The two BC rows differ by one address byte. 11 22 has an area and returns it, while 11 23 has
  // none, and the drive then answers GOOD with 528 zeros, so a missing area is not an error to the
  // caller. The bit configuration row expects no bytes because the command has no buffer to give
  // back, and only its result is compared.
  const Row rows[] = {
      {"flash ID page", [&] { return c.NT_GetFlashExtendID(true, h(), 0, buf, 0, 0, 0); },
       Bytes({0x2C, 0x84, 0x64, 0x3C, 0x00})},
      {"flash mode", [&] { return c.NT_GetFlashMode(true, h(), 0, buf); }, counting(512, 0x99)},
      {"e-fuse", [&] { return c.NT_GetEfuseData(1, h(), 0, buf); }, efuse},
      {"e-fuse now", [&] { return c.NT_GetNowEfuseData(0, INVALID_HANDLE_VALUE, 'E', buf); },
       Bytes({0x11, 0x01, 0x8B, 0x01, 0x82, 0xFE, 0x00, 0x81, 0x00})},
      {"e-fuse 70", [&] { return c.NT_GetEfuseData70(1, h(), 0, buf); }, counting(528, 0x40)},
      {"BC", [&] { return c.NT_Get_BC(1, h(), 0, buf, 0x11, 0x22); }, counting(528, 0x22)},
      {"BC not set", [&] { return c.NT_Get_BC(1, h(), 0, buf, 0x11, 0x23); }, Bytes(528, 0)},
      {"die info", [&] { return c.NT_GetDieInfo(true, h(), 0, buf); }, counting(528, 0xD1)},
      {"die informat", [&] { return c.NT_GetDieInformat(false, INVALID_HANDLE_VALUE, 'E', buf); }, counting(528, 0xD1)},
      {"OPT", [&] { return c.NT_GetOPT(true, h(), 0, buf); }, counting(528, 0xF6)},
      {"voltage", [&] { return c.NT_GetVoltage(1, h(), 0, buf); }, counting(1088, 0x15)},
      {"bit configuration", [&] { return c.NT_FlashBitConfiguration(true, h(), 0, 2); }, Bytes()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without this fill, a row could pass on bytes left by the row before it, and the row that
    // expects only zeros could not tell a written zero from an untouched one.
    std::fill(buf, buf + sizeof buf, 0xEE);
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(Bytes(buf, buf + r.expected.size()), r.expected);
  }
}

// Follows the e-fuse record from the page to the caller's buffer: the twelve bytes from offset 128
// are packed into eight. The fuse bytes are the same as in the test of the drive's own areas, so
// both must give the same record.
TEST_F(InfoCommands, EfuseRecord) {
  Bytes reply(528, 0);
  const Bytes fuse = {0x11, 0x01, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x3F, 0x01, 0x02, 0x03};
  std::copy(fuse.begin(), fuse.end(), reply.begin() + 128);
  // The prefix stops after 0xFA, so the script answers whatever follows in the CDB.
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41, 0xFA}, Answer::withData(reply));
  std::fill(buf, buf + 600, 0xEE);
  EXPECT_EQ(cmd->NT_GetNowEfuseData(1, h(), 0, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes({0x11, 0x01, 0x8B, 0x01, 0x82, 0xFE, 0x00, 0x81}));
  // The caller's buffer has to hold the full 528 bytes although the record takes only eight: the
  // rest is set to zero. The byte at 528 keeps its 0xEE, which shows that the writing ends there.
  EXPECT_EQ(Bytes(buf + 8, buf + 528), Bytes(520, 0));
  EXPECT_EQ(buf[528], 0xEE);
  // All-ones bytes: every shift stays within its byte.
  std::fill(reply.begin() + 128, reply.begin() + 140, 0xFF);
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41, 0xFA}, Answer::withData(reply));
  EXPECT_EQ(cmd->NT_GetNowEfuseData(1, h(), 0, buf), 0);
  // With every input bit set, every output bit must be set too. A field that was masked too
  // narrowly, or left out, would leave a zero bit in one of the eight bytes.
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A failed read: eight zero bytes and its code.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x05}, Answer::checkCondition(5, 0x24, 0));
  // The fill sets the old content apart from the zeros that a failed read has to leave. A caller
  // who ignores the result then sees an empty record and not one from an earlier read.
  std::fill(buf, buf + 8, 0xEE);
  EXPECT_EQ(cmd->NT_GetNowEfuseData(0, INVALID_HANDLE_VALUE, 'E', buf), -2);
  EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0));
  EXPECT_EQ(journal().back().via, "E:");
}

// The write-protect state is the top bit of byte 3 in the mode parameter header. The capacity
// answer holds two big-endian words, the last block address and the block length.
TEST_F(InfoCommands, WriteProtectAndCapacity) {
  struct Row {
    Answer answer;
    int result;
    uint8_t value;
  };
  // 0x80 in byte 3 gives 1, while 0x10 in the same byte gives 0, so the command tests the one bit
  // and not whether the byte is non-zero. On a CHECK CONDITION the caller's value stays at 0xEE:
  // the output is written only after a good read.
  const Row rows[] = {{Answer::withData({0x00, 0x06, 0x00, 0x80, 0, 0, 0, 0}), 0, 1},
                      {Answer::withData({0x00, 0x06, 0x00, 0x10, 0, 0, 0, 0}), 0, 0},
                      {Answer::checkCondition(5, 0x24, 0), -2, 0xEE}};
  for (const Row& r : rows) {
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x5A}, r.answer);
    uint8_t wp = 0xEE;
    EXPECT_EQ(cmd->NT_GetWriteProtect(true, h(), 0, &wp), r.result);
    EXPECT_EQ(wp, r.value);
  }
  // The drive's own answer: its read-only setting in header byte 3.
  sim::vendor::clearAnswers(drive());
  uint8_t wp = 0xEE;
  EXPECT_EQ(cmd->NT_GetWriteProtect(true, h(), 0, &wp), 0);
  EXPECT_EQ(wp, 0);
  // The setting is changed on the drive between two calls of one object, so the second call must
  // ask the drive again and cannot return a remembered value.
  drive().spec().readOnly = true;
  EXPECT_EQ(cmd->NT_GetWriteProtect(true, h(), 0, &wp), 0);
  EXPECT_EQ(wp, 1);
  drive().spec().readOnly = false;
  uint8_t cap[8];
  ASSERT_EQ(cmd->NT_GetDriveCapacity(true, h(), 0, cap), 0);
  // The first byte is widened to unsigned before the shift by 24, because as a plain int a byte of
  // 0x80 or more would be shifted into the sign bit. For the block length, the bytes 00 00 02 00
  // give 2 << 8, which is 512.
  const uint32_t last = (uint32_t{cap[0]} << 24) | (cap[1] << 16) | (cap[2] << 8) | cap[3];
  const uint32_t blockLength = (uint32_t{cap[4]} << 24) | (cap[5] << 16) | (cap[6] << 8) | cap[7];
  EXPECT_EQ(blockLength, 512u);
  // The drive reports the address of the last block, so the number of blocks is one more. The sum
  // is done in 64 bits: in 32 bits a last address of 0xFFFFFFFF would wrap to 0, and the product
  // would overflow from 4 GiB on.
  EXPECT_EQ((uint64_t{last} + 1) * 512, drive().spec().capacityBytes);
}

TEST_F(InfoCommands, BuffersOffTheAdaptersAlignmentGoThroughAnAlignedCopy) {
  // The adapter asks for even addresses; the port refuses a buffer that breaks that.
  ASSERT_EQ(drive().spec().alignmentMask, 1u);
  // The array is aligned to 8, so the address one byte in is always odd. The extra byte on each
  // side is a guard that shows a copy that starts too early or runs too long.
  alignas(8) uint8_t area[1 + 528 + 1] = {};
  uint8_t* odd = area + 1;
  alignas(8) uint8_t record[96];
  const Bytes readCapacity = cdbOf(10, {0x25});
  // This record goes to the port directly, with no sender in between. Its refusal proves that the
  // simulated port really enforces the mask. Without that proof, the successes below could mean
  // only that nobody checks the address.
  USBSCSICmd_ST::SCSIPtBuilder(record, 10, readCapacity.data(), SCSI_IOCTL_DATA_IN, 8, 10, odd);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h(), IOCTL_SCSI_PASS_THROUGH_DIRECT, record, 96, record, 96, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The capacity into the odd address.
  ASSERT_EQ(cmd->NT_GetDriveCapacity(true, h(), 0, odd), 0);
  const uint32_t last = (uint32_t{odd[0]} << 24) | (odd[1] << 16) | (odd[2] << 8) | odd[3];
  EXPECT_EQ((uint64_t{last} + 1) * 512, drive().spec().capacityBytes);
  EXPECT_EQ(area[0], 0);

  // A vendor read by each sender, and a write, from the odd address; the guard bytes stay.
  Bytes sram(528);
  // A step of 5 makes the values run through all 256 before they repeat, and neighbours differ by
  // more than one, so a shifted or partly copied block does not match.
  for (size_t i = 0; i < sram.size(); ++i) sram[i] = static_cast<uint8_t>(i * 5 + 1);
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41}, Answer::withData(sram));
  // The raw senders take a finished CDB. This one begins with the scripted prefix, so all four
  // rows get the same answer and can share one check.
  const Bytes dump = cdb16({0x06, 0x05, 0x52, 0x41, 0x00});
  struct Row {
    const char* name;
    std::function<int()> run;
  };
  const Row rows[] = {
      {"handle", [&] { return cmd->ST_DumpSRAM(1, h(), 0, 0, odd); }},
      {"letter", [&] { return cmd->ST_DumpSRAM(0, INVALID_HANDLE_VALUE, 'E', 0, odd); }},
      {"device path",
       [&] { return cmd->ST_CustomCmd("\\\\.\\PhysicalDrive0", dump.data(), 16, 1, 528, odd, 5); }},
      {"two records", [&] { return cmd->NT_CustomCmd_in_out_Phy(h(), dump.data(), 16, 1, 528, odd, 5); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::fill(std::begin(area), std::end(area), 0xEE);
    // The log is emptied for each row, so the addresses checked at the end of the row belong to
    // this sender alone.
    m->log().clear();
    EXPECT_EQ(r.run(), 0);
    EXPECT_EQ(Bytes(odd, odd + 528), sram);
    EXPECT_EQ(area[0], 0xEE);
    EXPECT_EQ(area[529], 0xEE);
    // The log keeps the address that the port was given. Bit 0 must be clear in each record,
    // including both of the row that sends two.
    for (const auto& rec : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) EXPECT_EQ(rec.dataAddress & 1, 0u);
  }
  Bytes data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  std::copy(data.begin(), data.end(), odd);
  sim::vendor::clearJournal(drive());
  // For a write the copy has to be filled before the send. Were it made but not filled, the
  // command would still succeed, so the test compares the bytes that the drive received.
  EXPECT_EQ(cmd->ST_WriteSRAM(1, h(), 0, 0, odd), 0);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].dataOut, data);
}

// Each sender bounces a buffer by the mask its adapter gives: one of 15 refuses a buffer 8 bytes
// off a 16-byte boundary, which one of 1 takes as it is. The adapter is the one behind the handle
// as it was opened, so the object opens the drive again under each mask.
TEST_F(InfoCommands, EverySenderBouncesByTheAdaptersMask) {
  // One pattern serves all the scripted rows. Each script cuts it to the length its command
  // expects, since a different length would fail for a reason that has nothing to do with
  // alignment.
  const Bytes reply = counting(2048, 3);
  sim::vendor::addAnswer(drive(), {0x06, 0x56, 0x00, 0x00, 0x5A},
                         Answer::withData(Bytes(reply.begin(), reply.begin() + 512)));
  sim::vendor::addAnswer(drive(), {0x06, 0xA0}, Answer::withData(Bytes(reply.begin(), reply.begin() + 8)));
  sim::vendor::addAnswer(drive(), {0xF3, 0x00, 0x42}, Answer::withData(reply));
  constexpr uint64_t kLba = 300;  // a free sector of the image
  struct Row {
    const char* name;
    uint32_t length;
    std::function<int(uint8_t*)> run;
    bool fromImage;  // else the reply
  };
  // The rows marked true read sectors from the drive's image and are compared with the image
  // itself. The others are compared with the start of the scripted reply.
  const Row rows[] = {
      {"unique ID by handle", 512, [&](uint8_t* p) { return cmd->NT_GetFlashUniqueID(1, h(), 0, p, 0, 0, 0); }, false},
      {"unique ID by letter", 512,
       [&](uint8_t* p) { return cmd->NT_GetFlashUniqueID(0, INVALID_HANDLE_VALUE, 'E', p, 0, 0, 0); }, false},
      {"direct op", 8, [&](uint8_t* p) { return cmd->NT_Direct_Op(1, h(), 0, 0x42, p); }, false},
      {"2048-byte sectors", 2048, [&](uint8_t* p) { return cmd->U32l_SCSI_Write_CD_H(h(), 0, 1, p, 1, 0); }, false},
      {"sectors by handle", 512, [&](uint8_t* p) { return cmd->NT_readwrite_sectors_Hl(h(), kLba, 1, p, 1, 0, 9, 0); },
       true},
      {"sectors by letter", 512, [&](uint8_t* p) { return cmd->NT_readwrite_sectors('E', kLba, 1, p, 1, 0, 5, 0, 0); },
       true},
  };
  // Taken from the image and not through any sender, so the expected bytes do not depend on the
  // code under test.
  Bytes sector(512);
  ASSERT_TRUE(drive().image().read(kLba * 512, sector.data(), sector.size()));
  for (uint32_t mask : {1u, 15u}) {
    drive().spec().alignmentMask = mask;
    ASSERT_NE(cmd->SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
    // The area is aligned to 64 and the address is 16 plus the offset. Offset 1 gives 17, which
    // breaks both masks. Offset 8 gives 24: its lowest bit is clear, so mask 1 takes it, but 24 &
    // 15 is 8, so mask 15 refuses it. A sender that assumed a mask of 1 would pass three of the
    // four cases and fail on the last.
    for (size_t offset : {1u, 8u}) {
      for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.name << ", mask " << mask << ", offset " << offset);
        // The space in front keeps the byte before the address inside the array. The space behind
        // fits the longest row at the larger offset: 16 + 8 + 2048 is 2072, the index of the rear
        // guard byte, in an array of 2081.
        alignas(64) uint8_t area[32 + 2048 + 1];
        std::fill(std::begin(area), std::end(area), 0xEE);
        uint8_t* at = area + 16 + offset;
        m->log().clear();
        EXPECT_EQ(r.run(at), 0);
        const Bytes& expected = r.fromImage ? sector : reply;
        EXPECT_EQ(Bytes(at, at + r.length), Bytes(expected.begin(), expected.begin() + r.length));
        EXPECT_EQ(at[-1], 0xEE);
        EXPECT_EQ(at[r.length], 0xEE);
        const auto sent = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
        // The loop below would pass on an empty list, so the test first makes sure that the
        // command did go out through this request.
        EXPECT_FALSE(sent.empty());
        for (const auto& rec : sent) EXPECT_EQ(rec.dataAddress & mask, 0u);
      }
    }
  }
  // A write from an address the adapter refuses reaches the drive whole.
  alignas(64) uint8_t area[8 + 512];
  const Bytes data = counting(512, 0x40);
  std::copy(data.begin(), data.end(), area + 8);
  drive().spec().alignmentMask = 15;
  EXPECT_EQ(cmd->NT_readwrite_sectors('E', kLba, 1, area + 8, 0, 0, 5, 0, 0), 0);
  ASSERT_TRUE(drive().image().read(kLba * 512, sector.data(), sector.size()));
  EXPECT_EQ(sector, data);
  drive().spec().alignmentMask = 1;
}

// A command whose answer has a fixed length fails when the drive answers GOOD with less, whichever
// way it is sent; a command that takes an allocation length may answer less.
TEST_F(InfoCommands, ShortAnswersOfFixedLengthCommandsFail) {
  // 20000 bytes is more than the longest row needs, which is 18432, so part can cut every scripted
  // length out of this one block.
  const Bytes reply = counting(20000, 9);
  auto part = [&](size_t n) { return Answer::withData(Bytes(reply.begin(), reply.begin() + n)); };
  const char* path = "\\\\.\\PhysicalDrive0";
  const uint8_t info[6] = {'I', 'N', 'F', 'O'};
  uint32_t word = 0;
  uint8_t wp = 0;
  VendorCmd& c = *cmd;
  // The bank status read takes its length from this field: 2 KB makes the 2048 bytes given in its
  // row. Changing one means changing the other.
  c._bankSizeKB = 2;
  struct Row {
    const char* name;
    Bytes prefix;     // of the command the drive answers
    uint32_t length;  // what it answers whole
    std::function<int(uint8_t*)> run;
    // Kept for each row because a command may turn the sender's error into a code of its own.
    int failed;  // the command's answer to a short read
  };
  // The default is what the sender itself reports for a short answer. Only a row that differs
  // names its code, as the OTP word does: it answers 1.
  auto row = [](const char* name, Bytes prefix, uint32_t length, std::function<int(uint8_t*)> run,
                int failed = ERROR_INVALID_DATA) {
    return Row{name, std::move(prefix), length, std::move(run), failed};
  };
  // The length in a row is what the command asks the drive for, which is not always a number in
  // the call. Two sectors make 1024 bytes for the direct and SRAM sector reads and four make 2048,
  // but the ISP flash read is called with 2048 and expects 1088. The prefix must be long enough to
  // match the command and may be shorter than its CDB. Commands with no buffer argument still fail
  // on a short answer, through a word of their own or their result alone.
  const Row rows[] = {
      row("SRAM dump by handle", {0x06, 0x05, 0x52, 0x41}, 528,
          [&](uint8_t* p) { return c.ST_DumpSRAM(1, h(), 0, 0, p); }),
      row("SRAM dump by letter", {0x06, 0x05, 0x52, 0x41}, 528,
          [&](uint8_t* p) { return c.ST_DumpSRAM(0, INVALID_HANDLE_VALUE, 'E', 0, p); }),
      row("unique ID", {0x06, 0x56}, 512, [&](uint8_t* p) { return c.NT_GetFlashUniqueID(1, h(), 0, p, 0, 0, 0); }),
      row("extended ID", {0x06, 0x56}, 512, [&](uint8_t* p) { return c.ST_GetFlashExtendID(1, h(), 0, p, 1, 0, 0); }),
      row("direct op", {0x06, 0xA0}, 8, [&](uint8_t* p) { return c.NT_Direct_Op(1, h(), 0, 0x42, p); }),
      row("2048-byte sectors", {0xF3, 0x00}, 2048,
          [&](uint8_t* p) { return c.U32l_SCSI_Write_CD_H(h(), 0, 1, p, 1, 0); }),
      // Identification and information reads.
      row("SRAM", {0x06, 0x05, 0x52, 0x41}, 512, [&](uint8_t* p) { return c.ST_GetSRAM_GWK(1, h(), 0, p); }),
      row("SRAM by address", {0x06, 0xF6, 0x57}, 300,
          [&](uint8_t* p) { return c.ST_9436TranSRam(1, h(), 0, p, 0x100, 300, 1); }),
      row("SRAM through flash", {0x06, 0xF6, 0x57}, 300,
          [&](uint8_t* p) { return c.ST_TranSRamThroughFlash(1, h(), 0, p, 0x100, 0, 0, 300, 0); }),
      row("flash ID", {0x06, 0xF6, 0x01}, 512, [&](uint8_t* p) { return c.ST_FlashGetID(1, h(), 0, 0, p); }),
      row("flash ID page", {0x06, 0x56}, 512,
          [&](uint8_t* p) { return c.NT_GetFlashExtendID(true, h(), 0, p, 0, 0, 0); }),
      row("flash ID 1040", {0x06, 0x56}, 1040,
          [&](uint8_t* p) { return c.NT_GetFlashExtendID_1040(true, h(), 0, 1040, p); }),
      row("flash IDs by CE", {0x06, 0x0E, 0x90}, 4096,
          [&](uint8_t* p) { return c.NT_Get_flash_ID_by_CE_Channel_Die(true, h(), 0, p); }),
      row("read-ID test", {0x06, 0x0E, 0x90}, 512, [&](uint8_t* p) { return c.NAND_READ_ID_TEST(1, h(), 0, p); }),
      row("legacy read ID", {0x06, 0xF6, 0x01}, 64,
          [&](uint8_t* p) { return c.NT_Toggle2LegacyReadId(true, h(), 0, p); }),
      row("supported IDs", {0x06, 0xF6, 0xB0}, 512,
          [&](uint8_t* p) { return c.NT_Toggle2LegacyGetSupportId(true, h(), 0, p); }),
      row("boot code version", {0x06, 0xF6, 0x03}, 32,
          [&](uint8_t* p) { return c.ST_GetBootcodeVersion(1, h(), 0, p); }),
      row("unit ID", {0x06, 0xF6, 0x43}, 1024, [&](uint8_t* p) { return c.ST_GetUnitID(1, h(), 0, p, 0, 0); }),
      row("Micron unit ID", {0x06, 0xF6, 0xA5}, 2048,
          [&](uint8_t* p) { return c.ST_GetMicronUnitID(1, h(), 0, p, 0); }),
      row("revision code", {0x06, 0xF6, 0xA2}, 4096,
          [&](uint8_t* p) { return c.ST_GetTSBRevisionCode(1, h(), 0, p, 0); }),
      row("hub ID", {0x06, 0xF6, 0x30}, 8, [&](uint8_t* p) { return c.ST_GetFixtureHubID(1, h(), 0, p); }),
      row("parameter page", {0x06, 0xF6, 0xA6}, 9216,
          [&](uint8_t* p) { return c.ST_GetMicroParePage(1, h(), 0, p, 0); }),
      row("data 0D", {0x06, 0xF6, 0x0D}, 16384, [&](uint8_t* p) { return c.ST_GetData0D(1, h(), 0, 0, 0, p); }),
      row("conversion", {0x06, 0xF6, 0xB1}, 512,
          [&](uint8_t* p) { return c.ST_9418_SetGet_Conversion(1, h(), 0, 1, nullptr, p); }),
      row("flash mode", {0x06, 0x77, 0x99}, 512, [&](uint8_t* p) { return c.NT_GetFlashMode(true, h(), 0, p); }),
      row("e-fuse now", {0x06, 0x05, 0x52, 0x41}, 528, [&](uint8_t* p) { return c.NT_GetNowEfuseData(1, h(), 0, p); }),
      row("die info", {0x06, 0x05, 0x44, 0x49}, 528, [&](uint8_t* p) { return c.NT_GetDieInfo(true, h(), 0, p); }),
      row("voltage", {0x06, 0x15}, 1088, [&](uint8_t* p) { return c.NT_GetVoltage(1, h(), 0, p); }),
      row("eMMC status", {0x06, 0x1E, 0x09}, 512, [&](uint8_t* p) { return c.NT_EMMC_GetStatus(true, h(), 0, 0, p); }),
      row("bin", {0x06, 0x18}, 64, [&](uint8_t* p) { return c.NT_Get_Bin(0, INVALID_HANDLE_VALUE, 'E', p); }),
      row("characteristics", {0x06, 0x05, 'R', 'A'}, 1024,
          [&](uint8_t* p) { return c.NT_Get_CharInfo(true, h(), 0, p); }),
      row(
          "OTP word", {0x06, 0x05, 'R', 'A'}, 528, [&](uint8_t*) { return c.NT_ReadOTPWord(true, h(), 0, &word); }, 1),
      row("named page by path", {0x06, 0x05, 'I', 'N'}, 528,
          [&](uint8_t* p) { return c.NT_ReadPage_All(2, h(), 0, info, p, path); }),
      row("group info", {0x06, 0x95}, 16384, [&](uint8_t* p) { return c.NT_ReadGroupInfo(1, h(), 0, p); }),
      row("ID block", {0x06, 0x03}, 1088, [&](uint8_t* p) { return c.NT_GetIDBlk(true, h(), 0, p); }),
      row("raw page", {0x06, 0x03}, 2112,
          [&](uint8_t* p) { return c.NT_Direct_Read_Page(true, h(), 0, 0, 1, 2, 0, 0, p, 2112); }),
      row("disk op", {0x0D}, 8, [&](uint8_t* p) { return c.NT_Disk_Op(true, h(), 0, 1, 0, p); }),
      // Status reads.
      row("challenge", {0x06, 0x64}, 512, [&](uint8_t* p) { return c.NT_GetFWAuthentication(1, h(), 0, p); }),
      row("ISP status", {0x06, 0xB0}, 8, [&](uint8_t*) { return c.NT_GetISPStatus(true, h(), 0, &word); }),
      row("ISP status 30", {0x06, 0xB0}, 64, [&](uint8_t* p) { return c.NT_GetISPStatus30(true, h(), 0, p); }),
      row("code address", {0x06, 0xDD}, 8, [&](uint8_t* p) { return c.NT_GetFW_CodeAddr(true, h(), 0, p); }),
      row("read-write status", {0x06, 0xF6, 0xBC}, 512,
          [&](uint8_t* p) { return c.ST_GetReadWriteStatus(1, h(), 0, p); }),
      row("flash status", {0x06, 0xF6, 0x19}, 4, [&](uint8_t* p) { return c.ST_Get_Flash_status(1, h(), 0, 0, p); }),
      row("poll status", {0x06, 0xF6, 0x55}, 32, [&](uint8_t* p) { return c.ST_PollStatus(1, h(), 0, p, 0); }),
      row("short status", {0x06, 0xFA}, 6, [&](uint8_t* p) { return c.ST_ReadShortStatus(p); }),
      row("query flag", {0x06, 0xF6, 0x47}, 512, [&](uint8_t* p) { return c.ST_QueryFlag(p); }),
      row("ready time", {0x06, 0x1A}, 512, [&](uint8_t* p) { return c.NT_Get_RDYTime(1, h(), 0, p, 0); }),
      row("ISP flash", {0x06, 0xB5}, 1088, [&](uint8_t* p) { return c.NT_ISPGetFlash(true, h(), 0, p, 2048); }),
      // Tables, parameters and scans.
      row("parameter block", {0x06, 0xF6, 0xBB}, 1024,
          [&](uint8_t* p) { return c.ST_SetGet_Parameter(1, h(), 0, 0, p); }),
      row("flash fuse", {0x06, 0xF6, 0xAC}, 512,
          [&](uint8_t* p) { return c.ST_SetGetFlashFuse(1, h(), 0, 1, 0, 0, p, 16); }),
      row("OTP table", {0x06, 0xF6, 0xBF}, 2048,
          [&](uint8_t* p) { return c.ST_GetB85T_OTP_Table(1, h(), 0, 1, 0, p); }),
      row("program count", {0x06, 0xF6, 0x50}, 2048,
          [&](uint8_t* p) { return c.ST_GetProgramCountData(1, h(), 0, p); }),
      row("write-protect check", {0x06, 0xF6, 0x22}, 512,
          [&](uint8_t*) { return c.ST_HynixCheckWritePortect(1, h(), 0); }),
      row("read levels", {0x06, 0xF6, 0x90}, 18432,
          [&](uint8_t* p) { return c.ST_XNOR_or_Level_Indicated(1, h(), 0, 0, 0, 0, 0, p); }),
      row("page bitmap", {0x06, 0xF6, 0xBD}, 1024,
          [&](uint8_t* p) { return c.ST_PageBitMapGetSet(1, h(), 0, 1, 0, p); }),
      row("bad columns", {0x06, 0xF6, 0xAB}, 4096,
          [&](uint8_t* p) { return c.ST_Set_Get_BadColumn(1, h(), 0, 0, 0, p, 0); }),
      row("bad-block scan", {0x06, 0xF6, 0x14}, 4096,
          [&](uint8_t* p) { return c.ST_ScanBadBlock(1, h(), 0, 0, p, 0, 0, 0); }),
      row("info-block search", {0x06, 0xF6, 0xCD}, 512,
          [&](uint8_t* p) { return c.ST_QuickFindIB(1, h(), 0, 0, 0, 0, p, 0, 0, 0, 0); }),
      row("feature", {0x06, 0xF6, 0xAF}, 512, [&](uint8_t* p) { return c.ST_SetFeature(1, h(), 0, 1, p, 0, 0, 0); }),
      row("IB table", {0x06, 0x0F}, 16384, [&](uint8_t* p) { return c.NT_GetIBTable(1, h(), 0, p); }),
      row("retry table pass", {0x06, 0x87}, 8192, [&](uint8_t* p) { return c.NT_GetRetryTablePass(true, h(), 0, p); }),
      row("erase count", {0x06, 0x85}, 512, [&](uint8_t* p) { return c.NT_ErsCntRead(true, h(), 0, p, 0, 0); }),
      row("data block", {0x06, 0x52}, 2048, [&](uint8_t* p) { return c.NT_GetDataBlock(true, h(), 0, p); }),
      row("scan words", {0x06, 0x89, 0x01}, 512, [&](uint8_t* p) { return c.NT_GetScanWords(true, h(), 0, p); }),
      row("scan window", {0x06, 0xCE}, 1040, [&](uint8_t* p) { return c.NT_ScanWindow(true, h(), 0, 0, 0, 1040, p); }),
      row("scan page", {0x06, 0xC1}, 1032,
          [&](uint8_t* p) { return c.NT_ScanPage(true, h(), 0, 0, 0, 0, 0, p, 1032); }),
      row("SRAM sectors", {0x06, 0x21}, 1024,
          [&](uint8_t* p) { return c.NT_sRAM_readwrite_sectors(true, h(), 0, 0, 2, p, 1); }),
      row("sectors to blocks", {0x06, 0x0A}, 2048,
          [&](uint8_t* p) { return c.NT_read_sec2blks(true, h(), 0, 0, 4, p, 1, 1, 0); }),
      row("direct sectors", {0x06, 0xF6, 0x05}, 1024,
          [&](uint8_t* p) { return c.ST_DirectRead(1, h(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, p); }),
      row("test in by letter", {0x06, 0xF6, 0xA0}, 512,
          [&](uint8_t* p) { return c.ST_TestINOUT(0, INVALID_HANDLE_VALUE, 'E', 0, 0, 0, p); }),
      // Flash pages, frames and blocks with their spare.
      row("page", {0x06, 0xF6, 0xFF}, 2112,
          [&](uint8_t* p) { return c.ST_DirectPageRead(1, h(), 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 2112, p, false); }),
      row("frame", {0x06, 0xF6, 0xF8}, 528,
          [&](uint8_t* p) { return c.ST_DirectFrameRead(1, h(), 0, 0, 0, 1, 0, 1, 0, 0, 528, p); }),
      row("block", {0x06, 0xF6, 0xFE}, 4224,
          [&](uint8_t* p) { return c.ST_DirectOneBlockRead(1, h(), 0, 0, 0, 1, 0, 2, 0, 0, 0, 4224, p, 0, 0, 0); }),
      row("page by conversion", {0x06, 0xF6, 0xFF}, 2112,
          [&](uint8_t* p) { return c.ST_DirectPageReadByConv(1, h(), 0, 0, 0, 1, 0, 1, 0, 0, 0, 2112, 0, 0, p); }),
      row("TLC page read", {0x06, 0xF6, 0xEE}, 2112,
          [&](uint8_t* p) { return c.ST_D3PageWriteRead(1, h(), 0, 0, 0, 1, 0, 1, 0, 0, 2112, p, 0, 0, 0); }),
      row("info-block read-back", {0x06, 0xF6, 0xEF}, 2112,
          [&](uint8_t* p) { return c.ST_WriteIB(1, h(), 0, 0x80, 0, 1, 0, 1, 0, 0, 0, 2112, 0, p, 0, 0, 0, 0, 0, 0); }),
      row("ISP page", {0x06, 0x03}, 538,
          [&](uint8_t* p) { return c.NT_ISPIssueReadPage(true, h(), 0, p, 0, 0, 1, 0, 0, 0, 0); }),
      row("ISP sectors", {0x06, 0xC1}, 1032,
          [&](uint8_t* p) { return c.NT_ISP_DirectRead(true, h(), 0, 0, 0, 0, 0, 0, 0, 2, 0, p); }),
      // The sequencer's read phase.
      row("sequencer data", {0x06, 0xFD}, 1024, [&](uint8_t* p) { return c.ISP_ReadData(p, 1024, 0); }),
      row("sequencer status", {0x06, 0xFD, 0x03}, 512, [&](uint8_t*) { return c.SqlReadStatusWord(&word); }),
      // The raw sender: the bank size in the CDB; and the mode parameter header alone.
      row("bank status", {0x06, 0xF6, 0x53}, 2048, [&](uint8_t* p) { return c.ST_BankBufCheck(true, h(), 0, p); }),
      row("write protect", {0x5A}, 8, [&](uint8_t*) { return c.NT_GetWriteProtect(true, h(), 0, &wp); }),
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // One byte short, nothing at all, then the whole length: for a row of 528 these are 527, 0 and
    // 528. The first catches a check that allows some slack, the second a check that skips an
    // empty answer, and the last shows that the command and its script fit together, so the
    // failures came from the length.
    for (const uint32_t answered : {r.length - 1, 0u, r.length}) {
      SCOPED_TRACE(testing::Message() << answered << " bytes of " << r.length);
      // The old script has to go first. Scripts for a prefix are used in the order they were
      // added, and one without a count goes on answering, so a new one behind it would not be
      // reached.
      sim::vendor::clearAnswers(drive());
      sim::vendor::addAnswer(drive(), r.prefix, part(answered));
      Bytes b(20000, 0xEE);
      EXPECT_EQ(r.run(b.data()), answered == r.length ? 0 : r.failed);
    }
  }
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41}, part(100));
  // The dump's flag covers its own send only: the same block through the sender as it stands
  // reads what came, and the next dump is checked again.
  const Bytes dump = cdb16({0x06, 0x05, 0x52, 0x41, 0x00});
  Bytes b(528, 0xEE);
  // The drive's answer is the same for this call and the dump after it: 100 bytes of 528. The raw
  // sender calls that a success and the dump calls it an error, so the length check belongs to the
  // command and not to the reply.
  EXPECT_EQ(cmd->NT_CustomCmd_Phy(h(), dump.data(), 16, 1, 528, b.data(), 5), 0);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 100), Bytes(reply.begin(), reply.begin() + 100));
  EXPECT_EQ(cmd->ST_DumpSRAM(1, h(), 0, 0, b.data()), ERROR_INVALID_DATA);
  // The whole area reads what came.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41}, part(528));
  EXPECT_EQ(cmd->ST_DumpSRAM(1, h(), 0, 0, b.data()), 0);
  EXPECT_EQ(b, Bytes(reply.begin(), reply.begin() + 528));
  // Sector reads: the drive's transfer stops at half.
  sim::Fault f;
  f.kind = sim::Fault::Kind::ShortReply;
  // 0x28 is READ(10), the command behind both sector reads here. The fault works on the drive's
  // own transfer, so this part needs no scripted answer.
  f.opcode = 0x28;
  drive().faults().add(f);
  Bytes sectors(4096, 0);
  // Eight sectors are 4096 bytes, of which half arrives. Both senders must report it, since a
  // caller that got 0 would take the untouched second half of its buffer for disk data.
  EXPECT_EQ(cmd->NT_readwrite_sectors('E', 300, 8, sectors.data(), 1, 0, 5, 0, 0), ERROR_INVALID_DATA);
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hl(h(), 300, 8, sectors.data(), 1, 0, 9, 0), ERROR_INVALID_DATA);
  drive().faults().clear();
  // The same read succeeds once the fault is gone, so the failed reads left nothing on the object
  // that would spoil the next one.
  EXPECT_EQ(cmd->NT_readwrite_sectors_Hl(h(), 300, 8, sectors.data(), 1, 0, 9, 0), 0);
  // What takes an allocation length may answer less: 8 bytes of a MODE SENSE of 18, 3 of a
  // connection type of 40.
  sim::vendor::addAnswer(drive(), {0x5A}, part(8));
  sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41, 0xF0}, part(3));
  EXPECT_EQ(cmd->NT_ModeSense(true, h(), 0, b.data()), 0);
  EXPECT_EQ(cmd->NT_ISPGetConnectType(true, h(), 0, b.data(), 40), 0);
  // 36 bytes answer an INQUIRY of 96.
  uint8_t inquiry[512] = {};
  // Byte 4 of an INQUIRY is the allocation length, an upper limit on what the drive may send.
  // Fewer bytes are a normal answer to it.
  const Bytes inquiryCdb = cdbOf(6, {0x12, 0, 0, 0, 96});
  EXPECT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(h(), inquiryCdb.data(), true, inquiry, 96, 10,
                                                       cmd->GetDeviceType(), 6),
            0);
  // The low five bits of byte 0 are the peripheral device type, and 0 is a direct-access block
  // device. The upper three bits are the qualifier and are masked out.
  EXPECT_EQ(inquiry[0] & 0x1F, 0);
  // A short bank status leaves the bank the object knows as it was: taken as bank 0, the next
  // command of bank 0 would go out without its load.
  sim::vendor::clearAnswers(drive());
  // The bank number is byte 4 of the status. Four bytes end just before it, so this is the longest
  // answer that still says nothing about the bank, and 0 is the shortest.
  for (const size_t n : {0u, 4u}) {
    SCOPED_TRACE(n);
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x53}, part(n));
    // 7 is set again for each length, so that the check below tells a bank left alone from one
    // overwritten with 0.
    c._curBank = 7;
    EXPECT_EQ(c.ST_BankCheck(true, h(), 0), 1);
    EXPECT_EQ(c._curBank, 7u);
    sim::vendor::clearAnswers(drive());
  }
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x53}, part(2048));
  EXPECT_EQ(c.ST_BankCheck(true, h(), 0), 0);
  // The reply counts up from 9, so byte 4 is 13. That differs from the 7 set before, which shows
  // that a full answer does update the field.
  EXPECT_EQ(c._curBank, reply[4]);
  // A 3-byte header does not reach the write-protect bit.
  sim::vendor::addAnswer(drive(), {0x5A}, Answer::withData({0x00, 0x06, 0x00}));
  // Bytes 0 to 2 arrive and the bit is in byte 3. The value 7 is neither of the two results the
  // command can give, so finding it again shows that the output was not written.
  wp = 7;
  EXPECT_EQ(c.NT_GetWriteProtect(true, h(), 0, &wp), ERROR_INVALID_DATA);
  EXPECT_EQ(wp, 7);
}

// The mark a guarded command sets is its own even when the sender it reaches never takes it (an
// override): the next command, sent by a sender that does take marks, reads what came.
TEST_F(InfoCommands, AGuardedCommandLeavesNoMarkBehind) {
  // Replaces the sender with one that returns success without sending anything and without looking
  // at the mark. Whatever the guarded command set is then still there when the sender returns, and
  // only the command itself can clear it.
  class Untaken : public VendorCmd {
   public:
    using VendorCmd::VendorCmd;
    int NT_CustomCmd_Phy(HANDLE, const uint8_t*, uint8_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t) override {
      return 0;
    }
  };
  Untaken c(&desc, "logs");
  ASSERT_NE(c.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  uint8_t wp = 0;
  // By handle this command goes through the override, so it succeeds without reaching the drive.
  EXPECT_EQ(c.NT_GetWriteProtect(true, c.GetHandle(), 0, &wp), 0);
  // 36 bytes answer an INQUIRY of 44 by device path.
  sim::vendor::addAnswer(drive(), {0x12}, Answer::withData(counting(36, 1)));
  uint8_t inquiry[44] = {};
  // Goes by device path, which does not pass through the override. With a mark left over, 36 bytes
  // out of 44 would be taken for a short answer and the call would return ERROR_INVALID_DATA.
  EXPECT_EQ(c.NT_Inquiry_All(2, c.GetHandle(), 0, inquiry, "\\\\.\\PhysicalDrive0"), 0);
  // Index 35 is the last byte that came, and counting from 1 gives it the value 36, so the short
  // answer was copied to its end.
  EXPECT_EQ(inquiry[35], 36);
}

// The commands' own pass-through opens a drive letter for the one call and closes it again, but
// only borrows a handle that it is given. The count of open handles shows both: it must be the
// same after every call, the failed ones included.
TEST_F(InfoCommands, PassThroughAccessWays) {
  const size_t before = platform::openHandleCount();
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(0, INVALID_HANDLE_VALUE, 'E', buf, 0, 0, 0), 0);
  EXPECT_EQ(platform::openHandleCount(), before);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].via, "E:");
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(1, h(), 0, buf, 0, 0, 0), 0);
  EXPECT_EQ(platform::openHandleCount(), before);  // the caller's handle stays open
  // Cleared so that the check for an empty journal speaks only of the two calls that follow: an
  // unknown mode, and a letter with no drive behind it. Each returns a Win32 code and sends
  // nothing.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(2, h(), 0, buf, 0, 0, 0), static_cast<int>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(0, INVALID_HANDLE_VALUE, 'Q', buf, 0, 0, 0),
            static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(platform::openHandleCount(), before);
  // The LED command by letter: one send, the letter closed again.
  sim::vendor::addAnswer(drive(), {0xFF, 0x00, 0x01, 0x00, 0xF7}, Answer::good());
  EXPECT_EQ(cmd->NT_EMMC_StartLED_All(0, INVALID_HANDLE_VALUE, 'E'), 0);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(InfoCommands, PassThroughRetriesWhileTheStatusIsNotGood) {
  // Without a count this answer is given to every send, so the command uses up all its attempts.
  sim::vendor::addAnswer(drive(), {0x06, 0x56, 0x00, 0x00, 0x5A}, Answer::checkCondition(5, 0x24, 0));
  std::fill(buf, buf + 512, 0xEE);
  const uint64_t start = now();
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(1, h(), 0, buf, 0, 0, 0), -2);
  // Six sends are the first one and five repeats, with 500 ms passing in all. The buffer ends up
  // as zeros and not as the 0xEE put there, so a command that fails after its retries leaves no
  // stale bytes to be taken for an ID.
  EXPECT_EQ(now() - start, 500u);
  EXPECT_EQ(journal().size(), 6u);
  EXPECT_EQ(Bytes(buf, buf + 512), Bytes(512, 0));
  // Answered on the third send.
  sim::vendor::clearAnswers(drive());
  // The count of 2 refuses the first two sends, and the next script answers the third. The command
  // must stop there: three journal entries and not six.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::checkCondition(5, 0x24, 0, 2));
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::withData(whole({0x2C, 0x44})));
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(1, h(), 0, buf, 0, 0, 0), 0);
  EXPECT_EQ(journal().size(), 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0x2C, 0x44, 0x00}));
  // A Win32 failure ends it at once; the LED command never retries.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::addAnswer(drive(), {0xFF, 0x00, 0x01}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearJournal(drive());
  // Here a failed request is not repeated, unlike in the flash-ID read, whose sender tries again
  // after 100 ms. The retries of this path are only for a drive that answered with a bad status.
  EXPECT_EQ(cmd->NT_GetFlashUniqueID(1, h(), 0, buf, 0, 0, 0), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(cmd->NT_EMMC_StartLED_All(1, h(), 0), -2);
  // One entry for the unique ID read and one for the LED command. The LED command gets the same
  // CHECK CONDITION that made the unique ID read go out six times.
  EXPECT_EQ(journal().size(), 2u);
}
