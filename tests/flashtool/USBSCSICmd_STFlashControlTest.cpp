// The SRAM and identification reads, the page-level and legacy flash commands, and the flash
// control, fuse and feature commands, through the simulated drive's journal and scripted answers.
#include <gtest/gtest.h>

#include <string>

#include "UFWCheck.h"
#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Works with the simulated drive from end to end, so journal, clock and open handles can be
// checked. Tests that need just the arguments given to the sender use FlashControlCapture instead.
class FlashControlCommands : public VendorSenderFixture {
 protected:
  // The golden tables look at the blocks alone: every 06 block ends GOOD (zeros in).
  // The SRAM area comes whole, as the drive sends it.
  void acceptAll() {
    // The plain 06 answer covers a whole family of blocks. The next one has a longer prefix and
    // has to win for the SRAM reads, which expect data of a set size.
    sim::vendor::addAnswer(drive(), {0x06}, Answer::good());
    // 528 bytes is what ST_DumpSRAM asks for; ST_GetSRAM_GWK sends the same first four bytes and
    // takes 512 of them.
    sim::vendor::addAnswer(drive(), {0x06, 0x05, 0x52, 0x41}, Answer::withData(Bytes(528, 0)));
  }
  static constexpr uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // Sized for the largest read in the tables, the 16384 bytes of ST_GetData0D.
  uint8_t buf[16384] = {};
};

// The handle sender's calls without a drive, each answered from a script.
class FlashControlCapture : public VendorCmdFixture {
 protected:
  void SetUp() override {
    // The base is set up first because the capturing object is built from the fixture's desc.
    VendorCmdFixture::SetUp();
    cap = std::make_unique<CaptureCmd>(&desc, "logs");
  }
  // A made-up value that is neither null nor INVALID_HANDLE_VALUE, so it passes the handle checks.
  // It was never opened and must not reach a real system call.
  HANDLE someHandle() { return reinterpret_cast<HANDLE>(0x1234); }
  std::unique_ptr<CaptureCmd> cap;
};

}  // namespace

TEST_F(FlashControlCommands, IdentificationReadsGolden) {
  acceptAll();
  VendorCmd& c = *cmd;
  // Just the flash ID GWK and U3 port rows show this 40; the other rows keep time-outs of their
  // own, so the setting must not leak into them.
  c.SetSTTimeout(40);
  c.SetCEOverride(5);  // the CE-mapped reads send 5 for the CE 2 they are given
  // Sent as they stand at bytes 4 to 8 in the conversion set row. With a null pointer the command
  // fills in 03 04 00 01 02 instead.
  const uint8_t params[5] = {9, 8, 7, 6, 5};
  // Values are cut and ordered differently from block to block. The SRAM transfer sends 0x0A40 as
  // 0A 40, high byte first, and its last argument 0x101 as 01, which means data in. Data 0D sends
  // 0xAB1234 as 34 12, low byte first and without the top byte. Flash ID mode 7 goes out as 01.
  // The micro pare page states its length in sectors: 0x12 = 18, and 18 * 512 = 9216.
  const std::vector<GoldenCommand> rows = {
      {"SRAM dump", [&] { return c.ST_DumpSRAM(1, h(), 0, 3, buf); }, cdb16({0x06, 0x05, 0x52, 0x41, 0x03}), in, 528,
       5},
      {"SRAM read", [&] { return c.ST_GetSRAM_GWK(1, h(), 0, buf); }, cdb16({0x06, 0x05, 0x52, 0x41}), in, 512, 15},
      {"SRAM transfer in", [&] { return c.ST_9436TranSRam(1, h(), 0, buf, 0x0A40, 0x200, 0x101); },
       cdb16({0x06, 0xF6, 0x57, 0x0A, 0x40, 0x02, 0x00, 0x01}), in, 0x200, 30},
      {"SRAM transfer out", [&] { return c.ST_9436TranSRam(1, h(), 0, buf, 0x0A40, 0x200, 0); },
       cdb16({0x06, 0xF6, 0x57, 0x0A, 0x40, 0x02, 0x00, 0x00}), out, 0x200, 30},
      {"firmware init", [&] { return c.ST_FWInit(1, h(), 0); }, cdb16({0x06, 0xF6, 0x41}), none, 0, 30},
      {"flash ID mode 1", [&] { return c.ST_FlashGetID(1, h(), 0, 7, buf); }, cdb16({0x06, 0xF6, 0x01, 0x01}), in, 512,
       5},
      {"flash ID mode 0", [&] { return c.ST_FlashGetID(1, h(), 0, 0, buf); }, cdb16({0x06, 0xF6, 0x01, 0x00}), in, 512,
       5},
      {"flash ID GWK", [&] { return c.ST_FlashGetID_GWK(1, h(), 0, buf, 64); }, cdb16({0x06, 0xF6, 0x01, 0x01}), in, 64,
       40},
      {"code version", [&] { return c.ST_GetCodeVersionDate(true, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x00}), in, 32,
       5},
      {"boot code version", [&] { return c.ST_GetBootcodeVersion(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x03}), in, 32,
       5},
      {"unit ID", [&] { return c.ST_GetUnitID(1, h(), 0, buf, 2, 7); }, cdb16({0x06, 0xF6, 0x43, 0x05, 0x07}), in, 1024,
       15},
      {"Micron unit ID", [&] { return c.ST_GetMicronUnitID(1, h(), 0, buf, 2); }, cdb16({0x06, 0xF6, 0xA5, 0x05}), in,
       2048, 15},
      {"TSB identification", [&] { return c.ST_GetTSBIdentificationTable(1, h(), 0, buf, 2); },
       cdb16({0x06, 0xF6, 0xA8, 0x00, 0x05}), in, 512, 15},
      {"TSB revision", [&] { return c.ST_GetTSBRevisionCode(1, h(), 0, buf, 2); },
       cdb16({0x06, 0xF6, 0xA2, 0x00, 0x05}), in, 4096, 15},
      {"fixture hub", [&] { return c.ST_GetFixtureHubID(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x30}), in, 8, 5},
      {"DLL 90 degree", [&] { return c.ST_GetHWMDLL90Degree(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x83}), in, 512, 15},
      {"feature", [&] { return c.ST_GetFeature(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0xAE}), in, 512, 15},
      {"U3 port", [&] { return c.ST_CheckU3Port(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x82}), in, 512, 40},
      {"modify check", [&] { return c.ST_CheckModifyFlashPara(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x49}), in, 8, 5},
      {"info block", [&] { return c.ST_GetInfoBlock(1, h(), 0, 1, 2, 3, buf); }, cdb16({0x06, 0xF6, 0x17}), in, 512, 5},
      {"micro pare page", [&] { return c.ST_GetMicroParePage(1, h(), 0, buf, 9); },
       cdb16({0x06, 0xF6, 0xA6, 0x00, 0x09, 0x12}), in, 9216, 15},
      {"early table", [&] { return c.ST_E2NAMEGetEarlyTable(1, h(), 0, 4, 5, buf); },
       cdb16({0x06, 0xF6, 0xBA, 0x00, 0x04, 0x05}), in, 512, 5},
      {"data 0D", [&] { return c.ST_GetData0D(1, h(), 0, 7, 0xAB1234, buf); },
       cdbOf(12, {0x06, 0xF6, 0x0D, 0x07, 0x34, 0x12}), in, 16384, 10},
      {"conversion defaults", [&] { return c.ST_9418_SetGet_Conversion(1, h(), 0, 1, nullptr, buf); },
       cdb16({0x06, 0xF6, 0xB1, 0x01, 0x03, 0x04, 0x00, 0x01, 0x02}), in, 512, 5},
      {"conversion set", [&] { return c.ST_9418_SetGet_Conversion(1, h(), 0, 2, params, buf); },
       cdb16({0x06, 0xF6, 0xB1, 0x02, 0x09, 0x08, 0x07, 0x06, 0x05}), none, 0, 5},
      {"by letter", [&] { return c.ST_FWInit(0, INVALID_HANDLE_VALUE, 'E'); }, cdb16({0x06, 0xF6, 0x41}), none, 0, 30,
       0, "E:"},
  };
  expectGolden(drive(), rows);
}

// Some reads clear less of the caller's buffer than they ask the drive for: the TSB revision
// clears 512 of 4096 bytes, the info block 8 of 512 and the unit ID none. A caller's buffer beyond
// that part keeps its old content if no data arrives.
TEST_F(FlashControlCapture, ClearsOnlyWhatEachReadSays) {
  // As long as the largest read in the table, so the micro pare page clears it to the last byte.
  uint8_t b[9216];
  struct Row {
    const char* name;
    std::function<int()> run;
    size_t cleared;
    uint32_t asked;
  };
  const Row rows[] = {
      {"TSB revision", [&] { return cap->ST_GetTSBRevisionCode(1, someHandle(), 0, b, 0); }, 512, 4096},
      {"info block", [&] { return cap->ST_GetInfoBlock(1, someHandle(), 0, 0, 0, 0, b); }, 8, 512},
      {"TSB identification", [&] { return cap->ST_GetTSBIdentificationTable(1, someHandle(), 0, b, 0); }, 512, 512},
      {"micro pare page", [&] { return cap->ST_GetMicroParePage(1, someHandle(), 0, b, 0); }, 9216, 9216},
      {"flash ID", [&] { return cap->ST_FlashGetID(1, someHandle(), 0, 0, b); }, 512, 512},
      {"unit ID", [&] { return cap->ST_GetUnitID(1, someHandle(), 0, b, 0, 0); }, 0, 1024},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The filler has to be renewed for each row, since the row before left zeros at the head.
    std::fill(std::begin(b), std::end(b), 0xEE);
    cap->calls.clear();
    EXPECT_EQ(r.run(), 0);
    ASSERT_EQ(cap->calls.size(), 1u);
    EXPECT_EQ(cap->calls[0].length, r.asked);
    // The scripted sender puts no data in the buffer, so zeros found here were written by the
    // command itself before sending.
    EXPECT_EQ(std::count(b, b + r.cleared, 0), static_cast<long>(r.cleared));
    // Guards the index: for the micro pare page, b[9216] would lie one past the end of the array.
    if (r.cleared < sizeof b) {
      EXPECT_EQ(b[r.cleared], 0xEE);
    }
  }
  // A null buffer where the command clears one is refused before anything is sent.
  cap->calls.clear();
  EXPECT_EQ(cap->ST_GetTSBRevisionCode(1, someHandle(), 0, nullptr, 0), 1);
  EXPECT_EQ(cap->ST_GetSRAM_GWK(1, someHandle(), 0, nullptr), 1);
  EXPECT_TRUE(cap->calls.empty());
}

// Of the four commands, ST_DumpSRAM and ST_WriteSRAM set the one-time skip flag, while
// ST_GetSRAM_GWK and ST_FWInit do not. Alternating them shows that the flag is used up by one send
// and does not carry over to the next.
TEST_F(FlashControlCommands, SramCommandsSkipTheBankSwitch) {
  acceptAll();
  // The fixture's cmd does not record the flag, so this watching object is opened on the drive as
  // well.
  BankSkipWatch<VendorCmd> w(&desc, "logs");
  ASSERT_NE(w.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(w.ST_DumpSRAM(1, w.GetHandle(), 0, 1, buf), 0);
  EXPECT_EQ(w.ST_GetSRAM_GWK(1, w.GetHandle(), 0, buf), 0);
  EXPECT_EQ(w.ST_WriteSRAM(1, w.GetHandle(), 0, 2, buf), 0);
  EXPECT_EQ(w.ST_FWInit(1, w.GetHandle(), 0), 0);
  EXPECT_EQ(w.skipFlags, (std::vector<uint32_t>{1, 0, 1, 0}));
  // The last command did not set the flag, so this also shows that the earlier ones left nothing
  // behind.
  EXPECT_EQ(w._skipBankOnce, 0u);
}

// With the switch on, one call of ST_FlashGetID becomes two blocks. No answers are scripted here,
// so what comes back is the simulated drive's own flash ID.
TEST_F(FlashControlCommands, FlashIdThroughTheBridge) {
  cmd->_altFlashIdPath = true;
  // The filler would make the comparison at the end fail if the two blocks brought no data back.
  std::fill(buf, buf + 512, 0xEE);
  EXPECT_EQ(cmd->ST_FlashGetID(1, h(), 0, 1, buf), 0);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, cdb16({0x06, 0xF0, 0x79, 0x10}));
  EXPECT_EQ(j[1].cdb, cdb16({0x06, 0xF0, 0x79, 0x12, 0x01}));
  // The page 06 56 gives: the drive's flash ID at its head.
  uint8_t page[512];
  // The switch is put back before the reference read, and the two 512-byte pages must then agree
  // byte for byte.
  cmd->_altFlashIdPath = false;
  EXPECT_EQ(cmd->NT_GetFlashExtendID(true, h(), 0, page, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 512), Bytes(page, page + 512));
}

// These two reads handle their own opening, retries and closing, so the test follows the number of
// open handles along with the journal and the clock. The order of the parts matters: they share
// the scripted answers and the journal, which are emptied where a new count begins.
TEST_F(FlashControlCommands, ExtendedIdAccessWaysAndRetries) {
  // The baseline for the handle checks below; a way out that forgot to close the letter would
  // raise the count.
  const size_t before = platform::openHandleCount();
  // By letter: opened for the call and closed again.
  EXPECT_EQ(cmd->ST_GetFlashExtendID(0, INVALID_HANDLE_VALUE, 'E', buf, 1, 0xB2, 0xB3), 0);
  EXPECT_EQ(platform::openHandleCount(), before);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].via, "E:");
  // The 1 passed after the buffer goes with 5A in byte 4. The E2 form further down, called with 0,
  // has 00 there and 30 in byte 5.
  EXPECT_EQ(journal()[0].cdb, cdbOf(12, {0x06, 0x56, 0xB2, 0xB3, 0x5A}));
  EXPECT_EQ(journal()[0].transferLength, 512u);
  EXPECT_EQ(journal()[0].timeout, 10u);
  // By handle: the caller's handle stays open and usable.
  EXPECT_EQ(cmd->ST_GetE2NANDFlashExtendID(1, h(), 0, buf, 0, 1, 2), 0);
  EXPECT_EQ(platform::openHandleCount(), before);
  EXPECT_EQ(journal().back().cdb, cdbOf(12, {0x06, 0x56, 0x01, 0x02, 0x00, 0x30}));
  EXPECT_EQ(journal().back().via, "disk 0");
  // A second send on the same handle, which would fail if the call before had closed it.
  EXPECT_EQ(cmd->ST_GetFlashExtendID(1, h(), 0, buf, 0, 0, 0), 0);

  // No handle to send on: refused, nothing sent (not the system's last error, which may be 0).
  sim::vendor::clearJournal(drive());
  // With a last error of 0, a command that handed back the system's error would report success
  // here.
  SetLastError(0);
  // The codes keep three mistakes apart: 255 for an unknown mode, 2 for an invalid handle and 1
  // for a null buffer.
  EXPECT_EQ(cmd->ST_GetFlashExtendID(2, h(), 0, buf, 0, 0, 0), 255);
  EXPECT_EQ(cmd->ST_GetE2NANDFlashExtendID(7, h(), 0, buf, 0, 0, 0), 255);
  EXPECT_EQ(cmd->ST_GetFlashExtendID(1, INVALID_HANDLE_VALUE, 0, buf, 0, 0, 0), 2);
  EXPECT_EQ(cmd->ST_GetE2NANDFlashExtendID(1, INVALID_HANDLE_VALUE, 0, buf, 0, 0, 0), 2);
  EXPECT_EQ(cmd->ST_GetFlashExtendID(1, h(), 0, nullptr, 0, 0, 0), 1);
  // A letter that does not open answers the open's error.
  EXPECT_EQ(cmd->ST_GetFlashExtendID(0, INVALID_HANDLE_VALUE, 'Q', buf, 0, 0, 0),
            static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(platform::openHandleCount(), before);

  // CHECK CONDITION every time: six sends, five pauses of 100 ms, -2 and a cleared buffer.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::checkCondition(5, 0x24, 0));
  std::fill(buf, buf + 512, 0xEE);
  // The elapsed time is compared exactly, which works only because now() moves with the pauses of
  // the sender and not with the time the test takes to run.
  uint64_t start = now();
  EXPECT_EQ(cmd->ST_GetFlashExtendID(1, h(), 0, buf, 0, 0, 0), -2);
  EXPECT_EQ(now() - start, 500u);
  // The first try and five more; there is no pause after the sixth, which gives 5 * 100 = 500 ms.
  EXPECT_EQ(journal().size(), 6u);
  // The filler is gone although no data arrived, so a failed read cannot pass off old buffer
  // content as an ID.
  EXPECT_EQ(Bytes(buf, buf + 512), Bytes(512, 0));
  // By letter too, the letter closed after the last try.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_GetE2NANDFlashExtendID(0, INVALID_HANDLE_VALUE, 'E', buf, 0, 0, 0), -2);
  EXPECT_EQ(journal().size(), 6u);
  EXPECT_EQ(platform::openHandleCount(), before);
  // Answered on the second send; a Win32 failure ends it at once.
  sim::vendor::clearAnswers(drive());
  // Three answers with one prefix are used up in the order they were added: CHECK CONDITION once,
  // the ID once, then the failure from there on.
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::checkCondition(5, 0x24, 0, 1));
  Bytes id(512, 0);  // the read's whole sector
  id[0] = 0x98;
  id[1] = 0x3C;
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::withData(id, 1));
  sim::vendor::addAnswer(drive(), {0x06, 0x56}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::clearJournal(drive());
  start = now();
  EXPECT_EQ(cmd->ST_GetFlashExtendID(1, h(), 0, buf, 0, 0, 0), 0);
  // One pause lies between the refused send and the answered one.
  EXPECT_EQ(now() - start, 100u);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0x98, 0x3C, 0x00}));
  // A Win32 failure is not sent again here, unlike the legacy commands below, whose sender repeats
  // it once.
  EXPECT_EQ(cmd->ST_GetFlashExtendID(1, h(), 0, buf, 0, 0, 0), static_cast<int>(ERROR_IO_DEVICE));
  // Two sends for the call that succeeded and one for the call that failed.
  EXPECT_EQ(journal().size(), 3u);
}

TEST_F(FlashControlCommands, LegacyCommandsGolden) {
  acceptAll();
  VendorCmd& c = *cmd;
  c.SetSTTimeout(40);
  // The override replaces the CE in the block writes and the TLC page commands, where byte 4 is
  // 05. The conversion, buffer mode and copy back rows keep the CE they are given, 02.
  c.SetCEOverride(5);
  // Byte order changes between the commands: the page commands send 0x0102 as 02 01, while direct
  // read, write and erase send it as 01 02. The two-plane copy back puts its second address first,
  // 03 04 01 02. Where a command counts in sectors, the transfer is that count times 512, so 2
  // gives 1024 bytes for direct read, direct write and bad block info.
  const std::vector<GoldenCommand> rows = {
      {"block write tagged",
       [&] {
         // The two flags of 1 add 0x80 and 0x40 to the 0x01 in byte 9, giving C1. With mode 05 and
         // kind 2, bytes 12 and 13 carry two letters, and 0x0300 follows high byte first in 14 and
         // 15, where the other rows have 0x11, zeros and 0x22.
         return c.ST_BlockWriteByPage(1, h(), 0, 0x05, 2, 0x0102, 0x0304, 0x0506, 0x11, 0x01, 1, 1, 512, 0x22, buf, 2,
                                      0x0300);
       },
       cdb16({0x06, 0xF6, 0xEF, 0x05, 0x05, 0x02, 0x01, 0x04, 0x03, 0xC1, 0x06, 0x05, 'C', 'Z', 0x03, 0x00}), out, 512,
       40},
      {"block write untagged",
       [&] {
         // Kind 2 again, but mode 01 lacks the bit 0x04 that the tagged row has, so no letters are
         // sent and 0x0300 is left out. Both flags are 0, which leaves byte 9 at 01.
         return c.ST_BlockWriteByPage(1, h(), 0, 0x01, 2, 0x0102, 0x0304, 1, 0x11, 0x01, 0, 0, 512, 0x22, buf, 2,
                                      0x0300);
       },
       cdb16({0x06, 0xF6, 0xEF, 0x01, 0x05, 0x02, 0x01, 0x04, 0x03, 0x01, 0x01, 0x00, 0x11, 0x00, 0x00, 0x22}), in, 512,
       40},
      {"block write kind 5",
       [&] { return c.ST_BlockWriteByPage(1, h(), 0, 0x04, 0, 0, 0, 1, 0x11, 0, 0, 0, 512, 0x22, buf, 5, 0); },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x05, 0, 0, 0, 0, 0, 0x01, 0x00, 'I', 'B', 'M', 0x22}), out, 512, 40},
      {"block write other kind",
       [&] { return c.ST_BlockWriteByPage(1, h(), 0, 0x04, 0, 0, 0, 1, 0x11, 0, 0, 0, 512, 0x22, buf, 9, 0xFFFF); },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x05, 0, 0, 0, 0, 0, 0x01, 0x00, 0x11, 0x00, 0x00, 0x22}), out, 512, 40},
      {"TLC page write",
       [&] {
         // The 1 before the last argument makes this a write. Of 0xA1B2C3D4 the journal's 16 bytes
         // show just D4 at byte 15; the capture test below checks the whole value. The time-out is
         // 60 whatever SetSTTimeout says.
         return c.ST_D3PageWriteRead(1, h(), 0, 0x01, 2, 0x0102, 0x0304, 0x0506, 0x11, 0x08, 512, buf, 0xA1B2C3D4, 1,
                                     0);
       },
       cdb16({0x06, 0xF6, 0xEE, 0x01, 0x05, 0x02, 0x01, 0x04, 0x03, 0x08, 0x06, 0x05, 0x11, 0x00, 0x00, 0xD4}), out,
       512, 60},
      {"TLC page read alternate",
       [&] { return c.ST_D3PageWriteRead(1, h(), 0, 0x01, 2, 0x0102, 0x0304, 1, 0x11, 0x08, 512, buf, 0, 0, 1); },
       cdb16({0x06, 0xF6, 0xEC, 0x81, 0x05, 0x02, 0x01, 0x04, 0x03, 0x08, 0x01, 0x00, 0x11}), in, 512, 60},
      {"page read by conversion",
       [&] {
         // The arguments do not follow block order: 0x33 is passed before the length but lands in
         // the last byte, behind 44 and 55.
         return c.ST_DirectPageReadByConv(1, h(), 0, 0x01, 2, 0x0102, 0x0304, 0x0506, 0x11, 0x08, 0x33, 1024, 0x44,
                                          0x55, buf);
       },
       cdb16({0x06, 0xF6, 0xFF, 0x01, 0x02, 0x02, 0x01, 0x04, 0x03, 0x08, 0x06, 0x05, 0x11, 0x44, 0x55, 0x33}), in,
       1024, 40},
      {"page write buffer mode",
       [&] {
         // The flag of 1 adds 0x40 to the 0x08 in byte 9, giving 48.
         return c.ST_DirectPageWriteBufferMode(1, h(), 0, 0x01, 2, 0x0102, 0x0304, 1, 0x11, 0x08, 1, 512, 0x33, buf);
       },
       cdb16({0x06, 0xF6, 0xED, 0x01, 0x02, 0x02, 0x01, 0x04, 0x03, 0x48, 0x01, 0x00, 0x11, 0x00, 0x00, 0x33}), out,
       512, 40},
      {"page write by conversion",
       [&] {
         // The direction depends on the mode and the page count: mode 01 with one page sends data
         // out, 0x81 reads it back, and a count of 3 moves no data at all, as the two rows after
         // this one show.
         return c.ST_DirectPageWriteByConv(1, h(), 0, 0x01, 2, 0x0102, 0x0304, 1, 0x11, 0x08, 0, 512, 0x33, buf, 0,
                                           0x44, 0x55);
       },
       cdb16({0x06, 0xF6, 0xEF, 0x01, 0x02, 0x02, 0x01, 0x04, 0x03, 0x08, 0x01, 0x00, 0x11, 0x44, 0x55, 0x33}), out,
       512, 40},
      {"page write by conversion, read back",
       [&] { return c.ST_DirectPageWriteByConv(1, h(), 0, 0x81, 2, 0, 0, 1, 0, 0, 0, 512, 0, buf, 0, 0, 0); },
       cdb16({0x06, 0xF6, 0xEF, 0x81, 0x02, 0, 0, 0, 0, 0, 0x01}), in, 512, 40},
      {"page write by conversion, pages",
       [&] { return c.ST_DirectPageWriteByConv(1, h(), 0, 0x01, 2, 0, 0, 3, 0, 0, 0, 512, 0, buf, 0, 0, 0); },
       cdb16({0x06, 0xF6, 0xEF, 0x01, 0x02, 0, 0, 0, 0, 0, 0x03}), none, 0, 40},
      {"copy back", [&] { return c.ST_CopyBackWite(1, h(), 0, 0x03, 2, 0x0102, 0x09, buf, 0x07, 1); },
       cdb16({0x06, 0xF6, 0xCF, 0x03, 0x02, 0, 0, 0, 0, 0x04, 0x02, 0x01, 0x00, 0x09, 0x00, 0x07}), out, 512, 15},
      {"copy back, no flag", [&] { return c.ST_CopyBackWite(1, h(), 0, 0x03, 2, 0x0102, 0x09, buf, 0x07, 2); },
       cdb16({0x06, 0xF6, 0xCF, 0x03, 0x02, 0, 0, 0, 0, 0x00, 0x02, 0x01, 0x00, 0x09, 0x00, 0x07}), out, 512, 15},
      {"copy back TLC", [&] { return c.ST_CopyBackWiteD3(1, h(), 0, 0x03, 2, 0x09, buf); },
       cdb16({0x06, 0xF6, 0xCF, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0x09}), out, 512, 5},
      {"two-plane copy back", [&] { return c.ST_2PlaneCopyBackWrite(1, h(), 0, 0x0102, 0x0304); },
       cdb16({0x06, 0xF6, 0x62, 0x00, 0x03, 0x04, 0x01, 0x02}), none, 0, 5},
      {"direct read plain", [&] { return c.ST_DirectRead(1, h(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, buf); },
       cdb16({0x06, 0xF6, 0x05, 0x28, 0, 0, 0, 0, 0, 0x01}), in, 512, 5},
      {"direct read fields",
       [&] { return c.ST_DirectRead(1, h(), 0, 1, 0x33, 1, 0, 1, 1, 1, 1, 0x44, 0x0102, 0x0304, 2, 0x55, buf); },
       cdb16({0x06, 0xF6, 0x05, 0x67, 0x44, 0x01, 0x02, 0x03, 0x04, 0x02, 0x01, 0x33, 0, 0, 0x55}), in, 1024, 5},
      {"direct write", [&] { return c.ST_DirectWrite(1, h(), 0, 1, 0, 1, 1, 1, 0x44, 0x0102, 0x0304, 2, buf); },
       cdbOf(12, {0x06, 0xF6, 0x04, 0xC3, 0x44, 0x01, 0x02, 0x03, 0x04, 0x02}), out, 1024, 5},
      {"direct erase", [&] { return c.ST_DirectErase(1, h(), 0, 0x04, 0x0102); },
       cdb16({0x06, 0xF6, 0x03, 0x04, 0x01, 0x02}), none, 0, 5},
      {"erase all", [&] { return c.ST_EraseAll(1, h(), 0, 0x01, 0x02, 0x0304, 0x0506); },
       cdb16({0x06, 0xF6, 0x0E, 0x02, 0x01, 0, 0, 0, 0x03, 0x04, 0x05, 0x06}), none, 0, 5},
      {"D1 read FTA", [&] { return c.ST_AssignFTAforD1Read(1, h(), 0, 1, 2, 3, 4, 5); },
       cdb16({0x06, 0xF6, 0x16, 1, 2, 3, 4, 5}), none, 0, 5},
      {"bad column read", [&] { return c.ST_BadColumn_Read(1, h(), 0, 0x07, 0x0102, 0x0304); },
       cdb16({0x06, 0xF6, 0x12, 0x00, 0x07, 0x02, 0x01, 0x04, 0x03}), none, 0, 5},
      {"bad block info", [&] { return c.ST_2A_GetBadBlockInfo(1, h(), 0, 2, buf); }, cdb16({0x06, 0xF6, 0x2A}), in,
       1024, 30},
  };
  expectGolden(drive(), rows);
  // The base's erase-all is still there and sends nothing.
  sim::vendor::clearJournal(drive());
  // The parameterless form is hidden by the derived class's ST_EraseAll with its longer parameter
  // list, so the call has to go through a reference to the base.
  EXPECT_EQ(static_cast<UFWFlashCmd&>(c).ST_EraseAll(), 0);
  EXPECT_TRUE(journal().empty());
}

// Separates two layers of repeating: the sender sends a failed request a second time, and some
// commands then start the whole thing again. Tagged block writes and TLC page writes are tried
// once.
TEST_F(FlashControlCommands, LegacyTriesAndRefusals) {
  struct Row {
    const char* name;
    std::function<int()> run;
    std::vector<uint8_t> prefix;
    // Counts what reaches the drive: two sends for one try, four for two tries.
    size_t sends;
    // The command's pause follows its last try as well. Two tries with a pause of 500 ms take 2 *
    // (100 + 500) = 1200 ms, and the read by conversion takes 2 * (100 + 3000) = 6200 ms.
    uint64_t elapsedMs;
  };
  // Each answered CHECK CONDITION (the drive ended it: no further try) or a Win32 failure (the
  // sender's own second send 100 ms later, then the command's pause before its second try).
  const Row rows[] = {
      {"tagged block write: once",
       [&] { return cmd->ST_BlockWriteByPage(1, h(), 0, 0x05, 0, 0, 0, 1, 0, 0, 0, 0, 512, 0, buf, 2, 0); },
       {0x06, 0xF6, 0xEF},
       2,
       100},
      {"untagged block write: two tries",
       [&] { return cmd->ST_BlockWriteByPage(1, h(), 0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 512, 0, buf, 2, 0); },
       {0x06, 0xF6, 0xEF},
       4,
       100 + 500 + 100 + 500},
      {"read by conversion",
       [&] { return cmd->ST_DirectPageReadByConv(1, h(), 0, 1, 0, 0, 0, 1, 0, 0, 0, 512, 0, 0, buf); },
       {0x06, 0xF6, 0xFF},
       4,
       100 + 3000 + 100 + 3000},
      {"write buffer mode",
       [&] { return cmd->ST_DirectPageWriteBufferMode(1, h(), 0, 1, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf); },
       {0x06, 0xF6, 0xED},
       4,
       100 + 500 + 100 + 500},
      {"TLC page write: once",
       [&] { return cmd->ST_D3PageWriteRead(1, h(), 0, 1, 0, 0, 0, 1, 0, 0, 512, buf, 0, 1, 0); },
       {0x06, 0xF6, 0xEE},
       2,
       100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Several rows share the prefix 06 F6 EF, so the answers and the journal are emptied to give
    // each row its own count.
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), r.prefix, Answer::failure(ERROR_IO_DEVICE));
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    EXPECT_EQ(r.run(), static_cast<int>(ERROR_IO_DEVICE));
    EXPECT_EQ(journal().size(), r.sends);
    EXPECT_EQ(now() - start, r.elapsedMs);
  }
  // CHECK CONDITION ends the tries at once.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xEF}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_BlockWriteByPage(1, h(), 0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 512, 0, buf, 2, 0), -2);
  // The same untagged write needed four sends above. A CHECK CONDITION is the drive's own verdict,
  // so neither layer repeats it.
  EXPECT_EQ(journal().size(), 1u);

  // Transfers past the data phase are refused before the buffer is touched.
  sim::vendor::clearJournal(drive());
  // The filler shows whether a refused call cleared the buffer first.
  std::fill(buf, buf + 512, 0xEE);
  // 129 sectors are 66048 bytes, just over the 65536 a data phase may carry.
  EXPECT_EQ(cmd->ST_DirectRead(1, h(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 129, 0, buf), 1);
  // This count has to be checked before it is multiplied: 0x00800001 * 512 is 0x100000200, which
  // in 32 bits wraps to 512 and would look like a harmless length.
  EXPECT_EQ(cmd->ST_2A_GetBadBlockInfo(1, h(), 0, 0x00800001, buf), 1);
  EXPECT_EQ(cmd->ST_DirectWrite(1, h(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 129, buf), 1);
  // One sector is a valid length, so the null buffer alone is the reason here.
  EXPECT_EQ(cmd->ST_DirectRead(1, h(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, nullptr), 1);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_TRUE(journal().empty());
}

// The simulated drive's journal shows 16 bytes of a block. Here the sender's arguments are
// captured, so the full 512-byte block can be checked, once as a write and once as a read.
TEST_F(FlashControlCapture, TlcPageWriteReadTravelsAsTheWholeBlock) {
  uint8_t data[512] = {};
  EXPECT_EQ(cap->ST_D3PageWriteRead(1, someHandle(), 0, 0x02, 1, 0x0010, 0x0020, 1, 0, 0, 512, data, 0x01020304, 1, 0),
            0);
  EXPECT_EQ(cap->ST_D3PageWriteRead(1, someHandle(), 0, 0x02, 1, 0x0010, 0x0020, 1, 0, 0, 512, data, 0x01020304, 0, 0),
            0);
  ASSERT_EQ(cap->calls.size(), 2u);
  for (const auto& call : cap->calls) {
    EXPECT_EQ(call.longBlock, 1u);
    ASSERT_EQ(call.block.size(), 512u);
    // The 32-bit value goes low byte first into bytes 15 to 18, so three of its four bytes lie
    // beyond a 16-byte block. Sent without longBlock, they would be lost.
    EXPECT_EQ(Bytes(call.block.begin() + 15, call.block.begin() + 19), Bytes({0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(Bytes(call.block.begin() + 19, call.block.end()), Bytes(512 - 19, 0));
    EXPECT_EQ(call.timeout, 60u);
  }
  EXPECT_EQ(cap->calls[0].direction, 0u);
  EXPECT_EQ(cap->calls[0].block[3], 0x02);
  EXPECT_EQ(cap->calls[1].direction, 1u);
  // A read sets the top bit of the mode: 0x02 | 0x80 = 0x82.
  EXPECT_EQ(cap->calls[1].block[3], 0x82);

  // Outside the block window: refused, nothing sent (not reported as done).
  cap->calls.clear();
  // Until now block 0x0010 was accepted, so the refusal that follows comes from the window and not
  // from the other arguments.
  cap->SetBlockWindow(0x100, 0x1FF, 0x200, 0x2FF);
  EXPECT_EQ(cap->ST_D3PageWriteRead(1, someHandle(), 0, 0x02, 1, 0x0010, 0, 1, 0, 0, 512, data, 0, 1, 0), 1);
  EXPECT_TRUE(cap->calls.empty());
  // Block 0x0180 lies between 0x100 and 0x1FF, the first range of the window.
  EXPECT_EQ(cap->ST_D3PageWriteRead(1, someHandle(), 0, 0x02, 1, 0x0180, 0, 1, 0, 0, 512, data, 0, 1, 0), 0);
  EXPECT_EQ(cap->calls.size(), 1u);
  // The other legacy commands have no window.
  EXPECT_EQ(cap->ST_BlockWriteByPage(1, someHandle(), 0, 0x05, 0, 0x0010, 0, 1, 0, 0, 0, 0, 512, 0, data, 2, 0), 0);
  EXPECT_EQ(cap->calls.size(), 2u);
  // The block write used block 0x0010, which the window excludes, and it travels as an ordinary
  // short block.
  EXPECT_EQ(cap->calls[1].longBlock, 0u);
}

// A mode without bit 0 is reported but not refused, so callers still get 0 and the block still
// goes out. Adding a refusal here would change what they see.
TEST_F(FlashControlCommands, WriteByConversionReportsAModeWithoutBitZero) {
  acceptAll();
  // Takes away reports left over from earlier calls, so that the list compared below holds this
  // command's alone.
  UFWTakeCheckReports();
  EXPECT_EQ(cmd->ST_DirectPageWriteByConv(1, h(), 0, 0x00, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf, 0, 0, 0), 0);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"WriteMode & 0x01"});
  EXPECT_EQ(journal().size(), 1u);  // still sent
  EXPECT_EQ(cmd->ST_DirectPageWriteByConv(1, h(), 0, 0x01, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf, 0, 0, 0), 0);
  // Mode 01 satisfies the condition. The list was emptied by the take before, so a report found
  // here could only be new.
  EXPECT_TRUE(UFWTakeCheckReports().empty());
}

TEST_F(FlashControlCommands, ControlCommandsGolden) {
  acceptAll();
  VendorCmd& c = *cmd;
  // The three fuse reads take this time-out; the fuse writes stay at 30.
  c.SetSTTimeout(40);
  // The IPR row passes CE 2 and must show 05 in byte 3.
  c.SetCEOverride(5);
  // Several commands reorder their arguments. The fuse read turns 1, 2, 3, 4 into 01 03 04 02,
  // moving the second to the end, and the feature command moves its first behind the other five.
  // The flash reset sends 3, 7 as 07 03. In the GWK fuse write the last byte is 01 whether 99 or 0
  // is passed.
  const std::vector<GoldenCommand> rows = {
      {"interface reset", [&] { return c.ST_CmdFDReset(1, h(), 0); }, cdb16({0x06, 0xF6, 0x09, 0x00, 0x00, 0x01}), none,
       0, 30},
      {"flash reset", [&] { return c.ST_FlashReset(1, h(), 0, 3, 7); }, cdb16({0x06, 0xF6, 0x09, 0x07, 0x03}), none, 0,
       5},
      {"fuse get", [&] { return c.ST_CmdGetFlashFuse(1, h(), 0, 1, 2, 3, 4, buf, 64); },
       cdb16({0x06, 0xF6, 0xAC, 0x01, 0x03, 0x04, 0x02}), in, 64, 40},
      {"fuse get GWK", [&] { return c.ST_CmdGetFlashFuse_GWK(1, h(), 0, 1, 2, 3, 4, buf, 64); },
       cdb16({0x06, 0xF6, 0x42, 0x01, 0x03, 0x04, 0x02}), in, 64, 40},
      {"fuse get 2 GWK", [&] { return c.ST_CmdGetFlashFuse2_GWK(1, h(), 0, 1, 2, 3, buf, 32); },
       cdb16({0x06, 0xF6, 0x41, 0x01, 0x03, 0x02}), in, 32, 40},
      {"fuse write", [&] { return c.ST_CmdWriteFlashFuse(1, h(), 0, 1, 2, buf, 512); },
       cdb16({0x06, 0xF6, 0xAB, 0x01, 0x00, 0x00, 0x02}), out, 512, 30},
      {"fuse write GWK", [&] { return c.ST_CmdWriteFlashFuse_GWK(1, h(), 0, 1, 2, 3, 99, buf, 512); },
       cdb16({0x06, 0xF6, 0xAB, 0x01, 0x03, 0x02, 0x01}), out, 512, 30},
      {"fuse write GWK zeros", [&] { return c.ST_CmdWriteFlashFuse_GWK(1, h(), 0, 0, 0, 0, 0, buf, 16); },
       cdb16({0x06, 0xF6, 0xAB, 0x00, 0x00, 0x00, 0x01}), out, 16, 30},
      {"feature", [&] { return c.ST_APGetSetFeature(1, h(), 0, 1, 2, 3, 4, 5, 6, buf); },
       cdb16({0x06, 0xF6, 0xAD, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01}), in, 512, 15},
      {"DRY DQS", [&] { return c.ST_CheckDRY_DQS(1, h(), 0, 1, 2, 0x0304); },
       cdb16({0x06, 0xF6, 0x06, 0x01, 0x02, 0x04, 0x03}), none, 0, 5},
      {"UECC", [&] { return c.ST_9427CheckUECC(1, h(), 0, 1, 2); }, cdb16({0x06, 0xF6, 0xC0, 0x01, 0x02}), none, 0, 50},
      {"voltage", [&] { return c.ST_DetectVoltage(1, h(), 0, 9); }, cdb16({0x06, 0xF6, 0x05, 0x09}), none, 0, 15},
      {"IPR", [&] { return c.ST_DisableIPR(1, h(), 0, 2, 1); }, cdb16({0x06, 0xF6, 0xA3, 0x05, 0x01}), none, 0, 30},
      {"address set", [&] { return c.ST_FAddrSet(1, h(), 0, 1, 2, 3, 4); }, cdbOf(12, {0x06, 0xF6, 0x20, 1, 2, 3, 4}),
       none, 0, 10},
      {"address get", [&] { return c.ST_FAddrGet(1, h(), 0, 1, 2, 3, buf); }, cdbOf(12, {0x06, 0xF6, 0x21, 1, 2, 3}),
       in, 8, 10},
      {"address reset", [&] { return c.ST_FAddrReset(1, h(), 0); }, cdbOf(12, {0x06, 0xF6, 0x22}), none, 0, 10},
      {"address reset by letter", [&] { return c.ST_FAddrReset(0, INVALID_HANDLE_VALUE, 'E'); },
       cdbOf(12, {0x06, 0xF6, 0x22}), none, 0, 10, 0, "E:"},
      {"command 48", [&] { return c.ST_SendCmd48(); }, cdb16({0x06, 0xF6, 0x48}), none, 0, 30, 0, "disk 0"},
  };
  expectGolden(drive(), rows);
}

TEST_F(FlashControlCommands, SwitchesModesAndTries) {
  acceptAll();
  // Resets switched off by their owner: skipped, nothing sent.
  cmd->_fdResetOn = 0;
  // The two resets have separate switches. A call that is skipped still returns 0, so callers
  // cannot tell it from a reset that was done.
  cmd->_flashResetOn = 0;
  EXPECT_EQ(cmd->ST_CmdFDReset(1, h(), 0), 0);
  EXPECT_EQ(cmd->ST_FlashReset(1, h(), 0, 3, 7), 0);
  EXPECT_TRUE(journal().empty());
  // Just one of the two switches is turned back on, and the single journal entry comes from the
  // reset it governs.
  cmd->_fdResetOn = 1;
  EXPECT_EQ(cmd->ST_CmdFDReset(1, h(), 0), 0);
  EXPECT_EQ(journal().size(), 1u);

  // The flash-address commands take the letter or the handle only.
  sim::vendor::clearJournal(drive());
  // Mode 2 is refused with 255 and needs no letter or drive to be tried first.
  EXPECT_EQ(cmd->ST_FAddrGet(2, h(), 0, 1, 2, 3, buf), 255);
  EXPECT_EQ(cmd->ST_FAddrSet(2, h(), 0, 1, 2, 3, 4), 255);
  EXPECT_EQ(cmd->ST_FAddrReset(9, h(), 0), 255);
  EXPECT_TRUE(journal().empty());

  // The feature read in command-block mode cannot bring its reply back: not sent, not success.
  cmd->_cmdBlockMode = 2;
  // The result is 1 and not 0, since a caller given 0 would go on to read a buffer that was never
  // filled.
  EXPECT_EQ(cmd->ST_APGetSetFeature(1, h(), 0, 1, 2, 3, 4, 5, 6, buf), 1);
  EXPECT_TRUE(journal().empty());
  // The mode has to go back to 0 before the same call can be sent and its data brought back.
  cmd->_cmdBlockMode = 0;
  // A longer prefix than the plain 06 answer from acceptAll, so this data is what the feature
  // command receives.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAD}, Answer::withData(wholeAnswer(512, {0x5A, 0xA5})));
  EXPECT_EQ(cmd->ST_APGetSetFeature(1, h(), 0, 1, 2, 3, 4, 5, 6, buf), 0);
  // Two bytes are scripted and the third must be zero, so the rest of the answer is padding.
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({0x5A, 0xA5, 0x00}));
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].transferLength, 512u);

  // The DQS check passes only on GOOD: CHECK CONDITION twice is two sends 500 ms apart.
  struct Row {
    Answer answer;
    size_t sends;
    uint64_t elapsedMs;
    int result;
  };
  // A pause of 500 ms follows each refused send, the last one too: two refusals take 1000 ms and
  // return -2, one refusal takes 500 ms and then succeeds, and GOOD at the first send takes no
  // time.
  const Row rows[] = {{Answer::checkCondition(5, 0x24, 0), 2, 1000, -2},
                      {Answer::checkCondition(5, 0x24, 0, 1), 2, 500, 0},
                      {Answer::good(), 1, 0, 0}};
  for (const Row& r : rows) {
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x06}, r.answer);
    // Waits behind the row's own answer and is reached only when that one is used up, as in the
    // second row.
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x06}, Answer::good());
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    EXPECT_EQ(cmd->ST_CheckDRY_DQS(1, h(), 0, 1, 2, 3), r.result);
    EXPECT_EQ(journal().size(), r.sends);
    EXPECT_EQ(now() - start, r.elapsedMs);
  }
}

// ST_SendCmd48 and ST_ReadShortStatus take no handle, so the object's own has to be set
// beforehand. The test checks which handle reaches the sender.
TEST_F(FlashControlCapture, Command48GoesOnTheObjectsOwnHandle) {
  struct Watch : CaptureCmd {
    using CaptureCmd::CaptureCmd;
    // Notes the handle and passes the call on unchanged, so the block, length and time-out are
    // still captured by the base class.
    int NT_CustomCmd_Phy(HANDLE handle, const uint8_t* cdb, uint8_t cdbLength, uint32_t direction, uint32_t length,
                         uint8_t* buffer, uint32_t timeout, uint32_t longBlock) override {
      handles.push_back(handle);
      return CaptureCmd::NT_CustomCmd_Phy(handle, cdb, cdbLength, direction, length, buffer, timeout, longBlock);
    }
    std::vector<HANDLE> handles;
  } w(&desc, "logs");
  // Without this the object would have no usable handle to send either command on.
  w.SetHandle(someHandle());
  EXPECT_EQ(w.ST_SendCmd48(), 0);
  uint8_t status[6];
  std::fill(std::begin(status), std::end(status), 0xEE);
  EXPECT_EQ(w.ST_ReadShortStatus(status), 0);
  EXPECT_EQ(w.handles, (std::vector<HANDLE>{someHandle(), someHandle()}));
  // The scripted sender returns no data, so the six zeros show that the status buffer is cleared
  // before the read.
  EXPECT_EQ(Bytes(status, status + 6), Bytes(6, 0));
  ASSERT_EQ(w.calls.size(), 2u);
  // Index 1 is the status read; index 0 is command 48, which went first.
  EXPECT_EQ(w.calls[1].block, cdb16({0x06, 0xFA, 0x01}));
  EXPECT_EQ(w.calls[1].length, 6u);
  EXPECT_EQ(w.calls[1].timeout, 60u);
  // Takes the made-up handle away again before w is destroyed, so the object does not end its life
  // holding a value that was never opened.
  w.SetHandle(INVALID_HANDLE_VALUE);
}
