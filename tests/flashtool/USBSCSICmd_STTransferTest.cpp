// The interface, clock and seed commands with the two clock calculators, the bad-block, bad-column
// and bitmap commands, the block, SRAM, info-block and test transfers, and the power commands
// and pass-through utilities, through the simulated drive's journal and scripted answers.
#include <gtest/gtest.h>

#include <string>

#include "FlashTables.h"
#include "VendorCmdTestSupport.h"
#include "sim/DiskImage.h"
#include "sim/MakerController.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

class TransferCommands : public VendorSenderFixture {
 protected:
  // Every 06 block ends GOOD: a read gets zeros of the length it asks for, as a drive answers
  // whole.
  void acceptAll() { sim::vendor::addAnswer(drive(), {0x06}, Answer::withData(Bytes(65536, 0))); }
  static constexpr uint8_t in = SCSI_IOCTL_DATA_IN, out = SCSI_IOCTL_DATA_OUT, none = SCSI_IOCTL_DATA_UNSPECIFIED;
  // Sized for the largest transfers of these tests, the 4096-byte reads of the bad-block scan and
  // the bad-column table.
  uint8_t buf[4096] = {};
};

// Answers a clock index and a clock for the interface mode, as the controller classes do.
class ClockCmd : public BankSkipWatch<VendorCmd> {
 public:
  using BankSkipWatch<VendorCmd>::BankSkipWatch;
  // Records the modes asked for, so that a test can tell both the argument and the number of
  // lookups.
  uint32_t MapModeCode(uint32_t mode) override {
    modes.push_back(mode);
    return 8;
  }
  // 400 is given for index 8 alone. A caller that skipped MapModeCode and passed the mode itself
  // would get 0 and compute a different timing.
  uint32_t LookupTableValue(uint32_t index) override { return index == 8 ? 400 : 0; }
  std::vector<uint32_t> modes;
};

}  // namespace

TEST_F(TransferCommands, InterfaceAndClockGolden) {
  acceptAll();
  VendorCmd& c = *cmd;
  // 40 differs from the fixed time-outs in the table, so the rows that expect 40 are those that
  // follow the setting: the toggles, the pass window and the block seed.
  c.SetSTTimeout(40);
  // The pass window row passes 2 and expects 5 in its block, which is this override.
  c.SetCEOverride(5);
  // A row holds a name, the call, the expected block, the direction, the length and the time-out;
  // further fields give the route. Byte orders differ by command: the seed 0xAB1234 goes out as 12
  // 34, high byte first and without its top byte, while the word option 0x1234 goes out as 34 12.
  // The degree -2 is sent as FF FE. The toggle speeds 15, 10 and 20 become the codes 0, 4 and 2.
  const std::vector<GoldenCommand> rows = {
      {"feature T3", [&] { return c.ST_SetFeature(1, h(), 0, 1, buf, 4, 0, 0); },
       cdb16({0x06, 0xF6, 0xAF, 0x01, 0x02, 0x00}), in, 512, 15},
      {"feature T2 by value 7", [&] { return c.ST_SetFeature(1, h(), 0, 1, buf, 0, 7, 0); },
       cdb16({0x06, 0xF6, 0xAF, 0x01, 0x01, 0x07}), in, 512, 15},
      {"feature T1", [&] { return c.ST_SetFeature(1, h(), 0, 1, buf, 0, 5, 0); },
       cdb16({0x06, 0xF6, 0xAF, 0x01, 0x00, 0x05}), in, 512, 15},
      {"feature toggle", [&] { return c.ST_SetFeature(1, h(), 0, 0, buf, 0, 5, 9); },
       cdb16({0x06, 0xF6, 0xAF, 0x00, 0x01, 0x05}), in, 512, 15},
      {"clock", [&] { return c.ST_SetClock(1, h(), 0, 1, 2, 3, 4, 5, 1); },
       cdb16({0x06, 0xF6, 0x0A, 1, 2, 4, 5, 3, 0x01}), none, 0, 5},
      {"toggle 15", [&] { return c.ST_SetToggle1020(1, h(), 0, 15, 9, buf); }, cdb16({0x06, 0xF6, 0x80, 0x00, 0x01}),
       in, 512, 40},
      {"toggle 10", [&] { return c.ST_SetToggle1020(1, h(), 0, 10, 0, buf); }, cdb16({0x06, 0xF6, 0x80, 0x04, 0x01}),
       in, 512, 40},
      {"toggle 20", [&] { return c.ST_SetToggle1020(1, h(), 0, 20, 0, buf); }, cdb16({0x06, 0xF6, 0x80, 0x02, 0x01}),
       in, 512, 40},
      {"degree", [&] { return c.ST_SetDegree(1, h(), 0, 3, -2); }, cdb16({0x06, 0xF6, 0x85, 0x03, 0xFF, 0xFE}), none, 0,
       50},
      {"window", [&] { return c.ST_SetWindowMidValue(1, h(), 0, 0x10203); }, cdb16({0x06, 0xF6, 0x84, 0x03, 0x02}),
       none, 0, 50},
      {"pass window", [&] { return c.ST_ScanPasswindow(1, h(), 0, 2, 0x0102, buf); },
       cdb16({0x06, 0xF6, 0x81, 0x05, 0x02, 0x01}), in, 512, 40},
      {"seed", [&] { return c.ST_SetSeed(1, h(), 0, 0xAB1234); }, cdb16({0x06, 0xF6, 0xA7, 0x12, 0x34}), none, 0, 50},
      {"block seed", [&] { return c.ST_SetBlockSeed(1, h(), 0, 0x1234); }, cdb16({0x06, 0xF6, 0xA9, 0x12, 0x34}), none,
       0, 40},
      {"word option", [&] { return c.ST_SetWordOption(1, h(), 0, 0x1234); }, cdb16({0x06, 0xF6, 0x04, 0x34, 0x12}),
       none, 0, 50},
      {"byte option", [&] { return c.ST_SetByteOption(1, h(), 0, 0x77); }, cdb16({0x06, 0xF6, 0x45, 0x77}), none, 0,
       30},
      {"dummy read", [&] { return c.ST_Set_DummyRead(1, h(), 0, 1, 0x0203, 4); },
       cdb16({0x06, 0xF6, 0x11, 0x00, 0x01, 0x03, 0x02, 0x04}), none, 0, 5},
      {"SRAM setting", [&] { return c.ST_SetSram(1, h(), 0, 1, 2, 3); }, cdb16({0x06, 0xF6, 0x0B, 1, 2, 3}), none, 0,
       5},
      {"by letter", [&] { return c.ST_SetSram(0, INVALID_HANDLE_VALUE, 'E', 1, 2, 3); },
       cdb16({0x06, 0xF6, 0x0B, 1, 2, 3}), none, 0, 5, 0, "E:"},
  };
  // The last row passes 0 as its first argument with an invalid handle, so the command travels by
  // drive letter and the journal must name E: instead of the handle.
  expectGolden(drive(), rows);
}

TEST_F(TransferCommands, FeatureOnMicronFlashTakesTheTimingOfTheClock) {
  acceptAll();
  // A separate object is needed for the overridden lookups. It does not share the fixture's
  // handle, so it has to open its own through SetDeviceType.
  ClockCmd c(&desc, "logs");
  ASSERT_NE(c.SetDeviceType(UFW_TYPE_USB_FW_UPDATE), INVALID_HANDLE_VALUE);
  c.fh().id[0] = FH_MAKER_MICRON;
  // A one-time flag. It must be back at 0 by the time the command is sent, or a later command
  // would still find it set; skipFlags holds what was seen at each send.
  c._skipBankOnce = 1;
  // For this maker, mode 4 replaces the value byte 0x33 with a timing. The path is mode 4 to
  // lookup 3, to index 8, to clock 400, and GetMicronTiming turns that clock into the byte.
  EXPECT_EQ(c.ST_SetFeature(1, c.GetHandle(), 0, 1, buf, 4, 0x33, 0), 0);
  const uint8_t timing = GetMicronTiming(400, 3, &c.fh());
  // If the computed timing happened to equal 0x33, the comparison below could not tell the two
  // sources apart.
  ASSERT_NE(timing, 0x33);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].cdb, cdb16({0x06, 0xF6, 0xAF, 0x01, 0x02, timing}));
  EXPECT_EQ(c.modes, std::vector<uint32_t>{3});
  EXPECT_EQ(c.skipFlags, std::vector<uint32_t>{0});  // cleared before the send
  // Other modes and other makers keep the value byte.
  sim::vendor::clearJournal(drive());
  // First the right maker without mode 4, then mode 4 with another maker. Both conditions are
  // needed for the timing, and the unchanged size of modes shows that no lookup was made.
  EXPECT_EQ(c.ST_SetFeature(1, c.GetHandle(), 0, 1, buf, 0, 7, 0), 0);
  c.fh().id[0] = FH_MAKER_TOSHIBA;
  EXPECT_EQ(c.ST_SetFeature(1, c.GetHandle(), 0, 1, buf, 4, 0, 0), 0);
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal()[0].cdb[5], 0x07);
  EXPECT_EQ(journal()[1].cdb[5], 0x00);
  EXPECT_EQ(c.modes.size(), 1u);
}

TEST_F(TransferCommands, BlockSeedTriesTwice) {
  // A failed request is worth another try, whereas a CHECK CONDITION is the drive's own answer and
  // comes back as -2 after one send.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xA9}, Answer::failure(ERROR_IO_DEVICE));
  const uint64_t start = now();
  EXPECT_EQ(cmd->ST_SetBlockSeed(1, h(), 0, 1), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(journal().size(), 4u);  // two tries, each sent twice by the sender
  // 100 ms pass between the two sends of a try and 500 ms after each try, the last one included: 2
  // * (100 + 500) = 1200.
  EXPECT_EQ(now() - start, 100u + 500u + 100u + 500u);
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xA9}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_SetBlockSeed(1, h(), 0, 1), -2);
  EXPECT_EQ(journal().size(), 1u);
}

TEST(USBSCSICmd_STClock, CalculatorsWorkedByHand) {
  struct Row {
    uint8_t trimHi, trimLo, multiplier;
    uint8_t integer, fractionHi, fractionLo;
  };
  // t = 0, d = 2000, q = 960000, integer R(260) = 26, g = 800000000 / 1215000 = 658 -> 66.
  // t = -2048 (bit 3 of trim-hi), d = 1877, q = 1022908, integer R(244) = 24, g wraps:
  //   9004160000 mod 2^32 = 414225408, / 1215000 = 340 -> 34.
  // t = 07FFh, multiplier 255: d = 27065, q = 70940, integer R(3524) = 352 (low byte 60h),
  //   g = 582400000 / 1215000 = 479 -> 48.
  // t = -2048, multiplier 255: d = 23933, q = 80223, integer R(3116) = 312 (38h), g negative:
  //   -591520000 / 1215000 = -486 -> -48 = ...FFD0h.
  const Row first[] = {{0x00, 0x00, 20, 26, 0x00, 0x42},
                       {0x08, 0x00, 20, 24, 0x00, 0x22},
                       {0x07, 0xFF, 255, 0x60, 0x00, 0x30},
                       {0x08, 0x00, 255, 0x38, 0x0F, 0xD0}};
  for (const Row& r : first) {
    SCOPED_TRACE(testing::Message() << int(r.trimHi) << " " << int(r.trimLo) << " " << int(r.multiplier));
    // 0xEE stands in the outputs beforehand, so that one left unwritten shows up in the
    // comparison.
    uint8_t i = 0xEE, hi = 0xEE, lo = 0xEE;
    EXPECT_EQ(USBSCSICmd_ST::CalcClockSetting(r.trimHi, r.trimLo, r.multiplier, &i, &hi, &lo), 0);
    EXPECT_EQ(Bytes({i, hi, lo}), Bytes({r.integer, r.fractionHi, r.fractionLo}));
  }
  // t = 0, d = 1000, q = 1250000, integer R(153) = 15, g: 4500000000 mod 2^32 = 205032704,
  //   / 576000 = 355 -> 36.
  // t = -2048: d = (20000000 - 995328) / 20000 = 950, q = 1315789, integer R(145) = 15,
  //   g: -5368350000 mod 2^32 read signed = -1073382704, / 576000 = -1863 -> -186 = ...FF46h.
  const Row second[] = {{0x00, 0x00, 20, 15, 0x00, 0x24}, {0x08, 0x00, 20, 15, 0x0F, 0x46}};
  for (const Row& r : second) {
    SCOPED_TRACE(testing::Message() << int(r.trimHi) << " " << int(r.trimLo) << " " << int(r.multiplier));
    uint8_t i = 0xEE, hi = 0xEE, lo = 0xEE;
    // The argument order differs from CalcClockSetting: fraction first, then integer, and the
    // multiplier before the trims. All outputs have the same pointer type and all inputs are
    // bytes, so the compiler would not catch a mix-up.
    EXPECT_EQ(USBSCSICmd_ST::CalcClockSetting2(&hi, &lo, &i, r.multiplier, r.trimHi, r.trimLo), 0);
    EXPECT_EQ(Bytes({i, hi, lo}), Bytes({r.integer, r.fractionHi, r.fractionLo}));
  }
  // A multiplier of 0 would divide by zero: refused, the outputs untouched.
  uint8_t i = 0xEE, hi = 0xEE, lo = 0xEE;
  EXPECT_EQ(USBSCSICmd_ST::CalcClockSetting(0, 0, 0, &i, &hi, &lo), 1);
  EXPECT_EQ(USBSCSICmd_ST::CalcClockSetting2(&hi, &lo, &i, 0, 0x08, 0), 1);
  EXPECT_EQ(Bytes({i, hi, lo}), Bytes({0xEE, 0xEE, 0xEE}));
  // Every input runs without undefined arithmetic (the sanitizer build checks it).
  for (int m = 1; m < 256; ++m)
    for (int t = 0; t < 0x1000; t += 0x11) {
      // The step of 0x11 gives 241 trims from 0 to FF0h and changes both nibbles of the low byte,
      // for each of the 255 multipliers. The return value is compared here, not the outputs.
      ASSERT_EQ(USBSCSICmd_ST::CalcClockSetting(uint8_t(t >> 8), uint8_t(t), uint8_t(m), &i, &hi, &lo), 0);
      ASSERT_EQ(USBSCSICmd_ST::CalcClockSetting2(&hi, &lo, &i, uint8_t(m), uint8_t(t >> 8), uint8_t(t)), 0);
    }
}

TEST_F(TransferCommands, BadBlockAndBitmapGolden) {
  acceptAll();
  VendorCmd& c = *cmd;
  // Block numbers go low byte first in mark bad and quick find, but high byte first in mark bad
  // block and scan. For the bad-column command, bit 0 of byte 3 is the short 1024-byte form and
  // bit 1 a write; byte 4 codes the size, 128, 256 and 512 as 1, 2 and 4, and 0 for other sizes
  // such as 300. Quick find sends 350 as 5E 01, and its last argument arrives inverted: 0 sets
  // byte 12 to 1 and 1 clears it.
  const std::vector<GoldenCommand> rows = {
      {"mark bad", [&] { return c.ST_MarkBad(1, h(), 0, 0x01, 2, 0x0102, 0x0003, 1); },
       cdb16({0x06, 0xF6, 0xEF, 0x01, 0x02, 0x02, 0x01, 0x03, 0x00, 0x08, 0x01, 0x00}), none, 0, 5},
      {"mark bad block", [&] { return c.ST_MarkBadBlock(1, h(), 0, 3, 0x0102); },
       cdb16({0x06, 0xF6, 0x07, 0x03, 0x01, 0x02}), none, 0, 5},
      {"scan", [&] { return c.ST_ScanBadBlock(1, h(), 0, 3, buf, 1, 0x0102, 0x0304); },
       cdb16({0x06, 0xF6, 0x14, 0x03, 0x01, 0x01, 0x02, 0x03, 0x04}), in, 4096, 60},
      {"column collect", [&] { return c.ST_Set_Flash_All_Bad_Column_Collect(1, h(), 0, 1, 0x0102, 1, 3, 4, 1); },
       cdb16({0x06, 0xF6, 0x10, 0x07, 0x03, 0x02, 0x01, 0x04}), none, 0, 5},
      {"column 256 short set", [&] { return c.ST_Set_Get_BadColumn(1, h(), 0, 1, 1, buf, 256); },
       cdb16({0x06, 0xF6, 0xAB, 0x03, 0x02}), out, 1024, 5},
      {"column 128 get", [&] { return c.ST_Set_Get_BadColumn(1, h(), 0, 0, 0, buf, 128); },
       cdb16({0x06, 0xF6, 0xAB, 0x00, 0x01}), in, 4096, 5},
      {"column 512 get", [&] { return c.ST_Set_Get_BadColumn(1, h(), 0, 0, 0, buf, 512); },
       cdb16({0x06, 0xF6, 0xAB, 0x00, 0x04}), in, 4096, 5},
      {"column other size", [&] { return c.ST_Set_Get_BadColumn(1, h(), 0, 1, 0, buf, 300); },
       cdb16({0x06, 0xF6, 0xAB, 0x01, 0x00}), in, 1024, 5},
      {"page bitmap get", [&] { return c.ST_PageBitMapGetSet(1, h(), 0, 1, 9, buf); }, cdb16({0x06, 0xF6, 0xBD, 0x01}),
       in, 1024, 5},
      {"page bitmap set", [&] { return c.ST_PageBitMapGetSet(1, h(), 0, 0, 9, buf); }, cdb16({0x06, 0xF6, 0xBD, 0x00}),
       out, 1024, 5},
      {"sector bitmap get", [&] { return c.ST_SectorBitMapGetSet(1, h(), 0, 1, 9, buf); },
       cdb16({0x06, 0xF6, 0xBE, 0x01}), in, 512, 5},
      {"pattern table", [&] { return c.ST_SetPatternTable(1, h(), 0, 200, buf); }, cdb16({0x06, 0xF6, 0xAA, 0x01}), out,
       200, 5},
      {"quick find buffer", [&] { return c.ST_SetQuickFindIBBuf(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0xCC}), out,
       1024, 5},
      {"quick find", [&] { return c.ST_QuickFindIB(1, h(), 0, 3, 0x0102, 0x0304, buf, 16, 350, 0x09, 0); },
       cdb16({0x06, 0xF6, 0xCD, 0x03, 0x02, 0x01, 0x04, 0x03, 0x5E, 0x01, 0x09, 0x01, 0x01}), in, 512, 5},
      {"quick find full", [&] { return c.ST_QuickFindIB(1, h(), 0, 3, 0, 0, buf, -1, 99, 0, 1); },
       cdb16({0x06, 0xF6, 0xCD, 0x03, 0, 0, 0, 0, 0x63, 0x00, 0x00, 0x01, 0x00}), in, 512, 2},
  };
  expectGolden(drive(), rows);
  // The mark goes through the CE map; the raw commands do not.
  c.SetCEOverride(6);
  // The golden rows above have filled the journal, so it is emptied to make the indexes below
  // start at this block of calls.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(c.ST_MarkBad(1, h(), 0, 1, 2, 0, 0, 1), 0);
  EXPECT_EQ(c.ST_MarkBadBlock(1, h(), 0, 2, 0), 0);
  // The call reports success without sending anything, which is why two commands are expected
  // after three calls.
  EXPECT_EQ(c.ST_SkipSector(1, h(), 0, 1, 2), 0);
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal()[0].cdb[4], 6);
  EXPECT_EQ(journal()[1].cdb[3], 2);
}

TEST_F(TransferCommands, ClearsAndSequencerMode) {
  acceptAll();
  // The quick find clears what it is told (none when negative) before its 512-byte read, which
  // the sender clears in turn; the scan clears its 4096 bytes.
  std::fill(buf, buf + 4096, 0xEE);
  // With a negative length nothing is cleared on request, so the zeros end where the 512-byte read
  // ends, and byte 512 keeps its fill.
  EXPECT_EQ(cmd->ST_QuickFindIB(1, h(), 0, 0, 0, 0, buf, -5, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 512), Bytes(512, 0));
  EXPECT_EQ(buf[512], 0xEE);
  // The read still covers 512 bytes. Bytes 512 to 1023 can become zero only through the clearing
  // asked for by the length 1024.
  EXPECT_EQ(cmd->ST_QuickFindIB(1, h(), 0, 0, 0, 0, buf, 1024, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 1024), Bytes(1024, 0));
  EXPECT_EQ(buf[1024], 0xEE);
  EXPECT_EQ(cmd->ST_ScanBadBlock(1, h(), 0, 0, buf, 0, 0, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 4096), Bytes(4096, 0));
  // A null buffer is refused with 1, even when the length to clear is 0.
  EXPECT_EQ(cmd->ST_QuickFindIB(1, h(), 0, 0, 0, 0, nullptr, 0, 0, 0, 0), 1);
  EXPECT_EQ(cmd->ST_ScanBadBlock(1, h(), 0, 0, nullptr, 0, 0, 0), 1);

  // In sequencer mode the page bitmap stays with the sequencer and the pattern table is not sent.
  sim::vendor::clearJournal(drive());
  cmd->_useSQL = true;
  Bytes map(1024);
  for (size_t k = 0; k < map.size(); ++k) map[k] = static_cast<uint8_t>(k * 7);
  // A set stores the 1024 bytes in the object and a get copies them back. back starts as zeros, so
  // the match proves that the copy was made without the drive.
  EXPECT_EQ(cmd->ST_PageBitMapGetSet(1, h(), 0, 0, 0, map.data()), 0);
  Bytes back(1024, 0);
  EXPECT_EQ(cmd->ST_PageBitMapGetSet(1, h(), 0, 1, 0, back.data()), 0);
  EXPECT_EQ(back, map);
  EXPECT_EQ(cmd->ST_SetPatternTable(1, h(), 0, 64, buf), 0);
  EXPECT_TRUE(journal().empty());

  // With SQLRetryRead set and sequencer mode off, a set is mirrored into the store and then sent.
  cmd->_useSQL = false;
  flashtest::writeFile(folder.path() / "st.ini", "[Sorting]\r\nSQLRetryRead=1\r\n");
  cmd->SetIniPath(".\\st.ini");
  Bytes other(1024, 0x5A);
  // The setting is read from the ini file although sequencer mode is off. The store is not visible
  // in that mode, so the test switches the mode on afterwards to look into it.
  EXPECT_EQ(cmd->ST_PageBitMapGetSet(1, h(), 0, 0, 0, other.data()), 0);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].dataOut, other);
  cmd->_useSQL = true;
  EXPECT_EQ(cmd->ST_PageBitMapGetSet(1, h(), 0, 1, 0, back.data()), 0);
  EXPECT_EQ(back, other);
  // Without the setting the store is left alone.
  cmd->_useSQL = false;
  cmd->SetIniPath(".\\none.ini");
  // The command goes to the drive, but the store keeps the earlier bitmap: the get below returns
  // the 5A bytes and not map.
  EXPECT_EQ(cmd->ST_PageBitMapGetSet(1, h(), 0, 0, 0, map.data()), 0);
  cmd->_useSQL = true;
  EXPECT_EQ(cmd->ST_PageBitMapGetSet(1, h(), 0, 1, 0, back.data()), 0);
  EXPECT_EQ(back, other);
}

TEST_F(TransferCommands, BitmapAndColumnTries) {
  struct Row {
    const char* name;
    std::function<int()> run;
    std::vector<uint8_t> prefix;
    // The pause after each try, the last one included. It differs by command and is the only part
    // of the elapsed time that does.
    uint64_t pauseMs;
  };
  const Row rows[] = {
      {"mark bad", [&] { return cmd->ST_MarkBad(1, h(), 0, 1, 0, 0, 0, 1); }, {0x06, 0xF6, 0xEF}, 1000},
      {"bad column", [&] { return cmd->ST_Set_Get_BadColumn(1, h(), 0, 0, 0, buf, 0); }, {0x06, 0xF6, 0xAB}, 3000},
      {"page bitmap", [&] { return cmd->ST_PageBitMapGetSet(1, h(), 0, 1, 0, buf); }, {0x06, 0xF6, 0xBD}, 500},
      {"sector bitmap", [&] { return cmd->ST_SectorBitMapGetSet(1, h(), 0, 1, 0, buf); }, {0x06, 0xF6, 0xBE}, 500},
      {"pattern table", [&] { return cmd->ST_SetPatternTable(1, h(), 0, 16, buf); }, {0x06, 0xF6, 0xAA}, 3000},
      {"poll status", [&] { return cmd->ST_PollStatus(1, h(), 0, buf, 1); }, {0x06, 0xF6, 0x55}, 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The former row's failure would otherwise stay among the scripted answers, and its sends in
    // the journal count.
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), r.prefix, Answer::failure(ERROR_IO_DEVICE));
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    EXPECT_EQ(r.run(), static_cast<int>(ERROR_IO_DEVICE));
    EXPECT_EQ(journal().size(), 4u);
    // Two tries, each with 100 ms between its two sends and the row's own pause afterwards. Mark
    // bad takes 2 * (100 + 1000) = 2200 ms, the bad-column table 2 * (100 + 3000) = 6200 ms.
    EXPECT_EQ(now() - start, 2 * (100 + r.pauseMs));
  }
}

TEST_F(TransferCommands, BadColumnTableOncePerIndex) {
  acceptAll();
  Bytes data(4096, 0x11);
  // The read-back answers with 22h while 11h is sent, so the output can be seen to come from the
  // drive and not from the caller's table. This longer prefix answers the read although the
  // general 06 answer matches as well.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAB, 0x00}, Answer::withData(Bytes(4096, 0x22)));
  Bytes output(4096, 0);
  // Stands for no index sent so far; it differs from the indexes used below, so the first call is
  // not skipped.
  uint32_t last = 0xFFFFFFFF;
  // Set: the table goes out, is read back into the output, the index kept.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 7, 1, 256, 0, 0, 0, nullptr, data.data(), output.data()), 0);
  EXPECT_EQ(last, 7u);
  EXPECT_EQ(output, Bytes(4096, 0x22));
  auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, cdb16({0x06, 0xF6, 0xAB, 0x02, 0x02}));
  EXPECT_EQ(j[0].dataOut, data);
  EXPECT_EQ(j[1].cdb, cdb16({0x06, 0xF6, 0xAB, 0x00, 0x02}));
  // The same index again: nothing sent.
  sim::vendor::clearJournal(drive());
  // The index in last is the whole memory of what was sent. The contents of the table are not
  // compared, so a changed table under the same index would not go out.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 7, 1, 256, 0, 0, 0, nullptr, data.data(), output.data()), 0);
  EXPECT_TRUE(journal().empty());
  // The record's bad-column size when its ID byte 3 has bit 7 set.
  FH_Paramater record{};
  // With this bit set the record's size replaces the 512 of the argument, which would give code 4.
  // BadColumnSize[1] counts when it is not zero, otherwise BadColumnSize[0].
  record.id[3] = 0x80;
  record.BadColumnSize[0] = 128;
  record.BadColumnSize[1] = 200;
  // Without an output the table is still read back, so two commands are expected.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 8, 1, 512, 0, 0, 0, &record, data.data(), nullptr), 0);
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_EQ(journal()[0].cdb[4], 0x00);  // 200: no size code
  record.BadColumnSize[1] = 0;
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 9, 1, 512, 0, 0, 0, &record, data.data(), nullptr), 0);
  EXPECT_EQ(journal()[0].cdb[4], 0x01);  // 128
  // A failed step: 1, the index kept.
  sim::vendor::clearAnswers(drive());
  acceptAll();
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xAB, 0x00}, Answer::failure(ERROR_IO_DEVICE));
  // The write succeeds and the read-back fails. Because the index stays at 9, a repeated call with
  // 10 sends the table again instead of taking it as done.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 10, 1, 256, 0, 0, 0, nullptr, data.data(), nullptr), 1);
  EXPECT_EQ(last, 9u);

  // Collect: both flags, then the table read into the output.
  sim::vendor::clearAnswers(drive());
  acceptAll();
  sim::vendor::clearJournal(drive());
  const uint64_t start = now();
  // The block to collect is the index times the step: 3 * 0x100 = 0x300, sent low byte first as 00
  // 03. The one millisecond below is the pause between collecting and reading.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 3, 0, 0, 1, 1, 0x100, nullptr, nullptr, output.data()), 0);
  EXPECT_EQ(now() - start, 1u);
  EXPECT_EQ(last, 3u);
  j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, cdb16({0x06, 0xF6, 0x10, 0x01, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(j[1].cdb, cdb16({0x06, 0xF6, 0xAB, 0x00, 0x00}));
  // Without the output only the collect goes; with one flag nothing.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 4, 0, 0, 1, 1, 0x100, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(journal().size(), 1u);
  // Both collect flags are needed. With one of them the call still returns 0, but it sends nothing
  // and leaves the index at 4.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, &last, 5, 0, 0, 1, 0, 0x100, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(last, 4u);
  // Without a place to keep the index the call is refused, even though a table is given.
  EXPECT_EQ(cmd->ST_SetBadColumnTable(1, h(), 0, nullptr, 5, 1, 0, 0, 0, 0, nullptr, data.data(), nullptr), 1);
}

TEST_F(TransferCommands, TransfersGolden) {
  acceptAll();
  VendorCmd& c = *cmd;
  c.SetSTTimeout(40);
  c.SetCEOverride(5);  // none of these maps its CE
  // The kind selects the read command: 2 gives 63h with 40h in byte 3, while 1 gives 61h. In
  // info-block writes with mode 04h or 84h, the kind picks the tag in bytes 12 to 14: 5 gives 49
  // 42 4D, 1 gives 43 50 00, 4 gives AA AA 00, and an unlisted kind such as 9 leaves the argument
  // 11h. Kind 3 fills bytes 12 to 15 with the last four arguments, replacing 22h too.
  const std::vector<GoldenCommand> rows = {
      {"read block kind 2", [&] { return c.ST_ReadOneBlock(1, h(), 0, 3, 0x0102, 2, 1); },
       cdb16({0x06, 0xF6, 0x63, 0x40, 0x00, 0x00, 0x03, 0x00, 0x01, 0x02}), none, 0, 5},
      {"read block", [&] { return c.ST_ReadOneBlock(1, h(), 0, 3, 0x0102, 1, 0); },
       cdb16({0x06, 0xF6, 0x61, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x02}), none, 0, 5},
      {"write block", [&] { return c.ST_WriteOneBlock(1, h(), 0, 0x0102, 1024, buf); },
       cdb16({0x06, 0xF6, 0x60, 0x00, 0x00, 0x01, 0x02}), out, 1024, 5},
      {"extent read", [&] { return c.ST_OpenExtentByteRead(1, h(), 0, 1, 2, 3, 4, 64, buf); },
       cdb16({0x06, 0xF6, 0x42, 0x00, 1, 0x00, 2, 3, 0x00, 4}), in, 64, 40},
      {"extent write", [&] { return c.ST_OpenExtentByteWrite(1, h(), 0, 1, 2, 3, 4, 5); },
       cdb16({0x06, 0xF6, 0x42, 0x01, 1, 0x00, 2, 3, 5, 4}), none, 0, 40},
      {"reliability read", [&] { return c.ST_ReliabilityTestingDirectRead(1, h(), 0, 3, 0x0102); },
       cdb16({0x06, 0xF6, 0xEF, 0x00, 0x03, 0x01, 0x02}), none, 0, 5},
      {"reliability write", [&] { return c.ST_ReliabilityTestingDirectWrite(1, h(), 0, 3, 0x0102, 2, buf); },
       cdb16({0x06, 0xF6, 0xEE, 0x00, 0x03, 0x01, 0x02}), out, 1024, 5},
      {"SRAM through flash read",
       [&] { return c.ST_TranSRamThroughFlash(1, h(), 0, buf, 0x0102, 0x0304, 0x0506, 256, 0); },
       cdb16({0x06, 0xF6, 0x57, 0x01, 0x02, 0x01, 0x00, 0x00, 0x03, 0x04, 0x05, 0x06}), in, 256, 30},
      {"SRAM through flash write", [&] { return c.ST_TranSRamThroughFlash(1, h(), 0, buf, 0x0102, 0, 0, 256, 1); },
       cdb16({0x06, 0xF6, 0x57, 0x01, 0x02, 0x01, 0x00, 0x01}), out, 256, 30},
      {"SRAM write", [&] { return c.ST_WriteSRAM(1, h(), 0, 2, buf); },
       cdb16({0x06, 0x05, 0x52, 0x41, 0x02, 0x00, 0x01}), out, 512, 5},
      {"info block kind 5",
       [&] {
         // The addresses 0x0102 and 0x0304 go out low byte first. Byte 9 holds the 08h argument
         // with 40h added; in the rows where that argument and the next are both 0, it is 0. The
         // tag of kind 5 takes the place of 11h, while 22h stays in the last byte.
         return c.ST_WriteIB(1, h(), 0, 0x04, 3, 0x0102, 0x0304, 1, 0x11, 0x08, 1, 512, 0x22, buf, 5, 0, 1, 2, 3, 4);
       },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x03, 0x02, 0x01, 0x04, 0x03, 0x48, 0x01, 0x00, 0x49, 0x42, 0x4D, 0x22}), out,
       512, 40},
      {"info block 84h kind 5",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x84, 3, 0, 0, 1, 0x11, 0, 0, 512, 0x22, buf, 5, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x84, 0x03, 0, 0, 0, 0, 0, 0x01, 0x00, 0x49, 0x42, 0x4D, 0x22}), out, 512, 40},
      {"info block kind 1",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x04, 3, 0, 0, 1, 0x11, 0, 0, 512, 0x22, buf, 1, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x03, 0, 0, 0, 0, 0, 0x01, 0x00, 0x43, 0x50, 0x00, 0x22}), out, 512, 40},
      {"info block kind 3",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x04, 3, 0, 0, 1, 0x11, 0, 0, 512, 0x22, buf, 3, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x03, 0, 0, 0, 0, 0, 0x01, 0x00, 1, 2, 3, 4}), out, 512, 40},
      {"info block kind 4",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x04, 3, 0, 0, 1, 0x11, 0, 0, 512, 0x22, buf, 4, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x03, 0, 0, 0, 0, 0, 0x01, 0x00, 0xAA, 0xAA, 0x00, 0x22}), out, 512, 40},
      {"info block no tag",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x04, 3, 0, 0, 1, 0x11, 0, 0, 512, 0x22, buf, 9, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x04, 0x03, 0, 0, 0, 0, 0, 0x01, 0x00, 0x11, 0x00, 0x00, 0x22}), out, 512, 40},
      {"info block pages",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x00, 3, 0, 0, 3, 0x11, 0, 0, 512, 0x22, buf, 5, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x00, 0x03, 0, 0, 0, 0, 0, 0x03, 0x00, 0x11, 0x00, 0x00, 0x22}), none, 0, 40},
      {"info block read back",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x80, 3, 0, 0, 3, 0, 0, 0, 512, 0, buf, 5, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x80, 0x03, 0, 0, 0, 0, 0, 0x03}), in, 512, 40},
      {"info block page",
       [&] { return c.ST_WriteIB(1, h(), 0, 0x00, 3, 0, 0, 1, 0, 0, 0, 512, 0, buf, 5, 0, 1, 2, 3, 4); },
       cdb16({0x06, 0xF6, 0xEF, 0x00, 0x03, 0, 0, 0, 0, 0, 0x01}), out, 512, 40},
      {"poll data", [&] { return c.ST_PollData(1, h(), 0, buf); }, cdb16({0x06, 0xF6, 0x56}), in, 1024, 30},
      {"poll status", [&] { return c.ST_PollStatus(1, h(), 0, buf, 1); }, cdb16({0x06, 0xF6, 0x55, 0, 0, 0, 0, 0x01}),
       in, 32, 30},
      {"in/out by letter", [&] { return c.ST_TestINOUT(0, INVALID_HANDLE_VALUE, 'E', 1, 2, 3, buf); },
       cdb16({0x06, 0xF6, 0xA0}), in, 512, 15, 0, "E:"},
      {"special read", [&] { return c.ST_SpecialRead(1, h(), 0, 1, 2, 3, 0x0405, 0x0607, 8, 9, 10, 11, 12, 100, buf); },
       cdb16({0x06, 0xF6, 0xFD, 1, 3, 0x05, 0x04, 0x07, 0x06, 0x00, 2, 8, 9, 10, 11, 12}), in, 100, 60},
      {"short status", [&] { return c.ST_ReadShortStatus(buf); }, cdb16({0x06, 0xFA, 0x01}), in, 6, 60, 0, "disk 0"},
  };
  // Without a tag, the mode and the page count decide the data phase: mode 00h sends 512 bytes for
  // one page but none for three, and mode 80h reads. The short status takes no handle and is
  // expected on the route "disk 0".
  expectGolden(drive(), rows);
}

TEST_F(TransferCommands, InfoBlockWriteRefusedInCommandBlockMode) {
  acceptAll();
  // The mode is set directly, without SetDeviceType, so the open handle stays as it is and the
  // refusal can come from the mode alone.
  cmd->_cmdBlockMode = 2;
  EXPECT_EQ(cmd->ST_WriteIB(1, h(), 0, 0x04, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf, 5, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(cmd->ST_WriteIB(1, h(), 0, 0x00, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf, 5, 0, 0, 0, 0, 0), 1);
  EXPECT_TRUE(journal().empty());
  cmd->_cmdBlockMode = 0;
  // Untagged: two tries 500 ms apart; tagged: one send.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xEF}, Answer::failure(ERROR_IO_DEVICE));
  uint64_t start = now();
  EXPECT_EQ(cmd->ST_WriteIB(1, h(), 0, 0x00, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf, 5, 0, 0, 0, 0, 0),
            static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(journal().size(), 4u);
  // Two tries of 100 ms between the sends and 500 ms afterwards make 1200 ms. The tagged write
  // below has no outer try or pause, which leaves one pair of sends and 100 ms.
  EXPECT_EQ(now() - start, 1200u);
  sim::vendor::clearJournal(drive());
  start = now();
  EXPECT_EQ(cmd->ST_WriteIB(1, h(), 0, 0x84, 0, 0, 0, 1, 0, 0, 0, 512, 0, buf, 5, 0, 0, 0, 0, 0),
            static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_EQ(now() - start, 100u);
}

TEST_F(TransferCommands, TestInOutAndSramThroughFlashData) {
  // By handle the in/out sender carries the drive's status back.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xA0}, Answer::checkCondition(5, 0x24, 0));
  EXPECT_EQ(cmd->ST_TestINOUT(1, h(), 0, 0, 0, 0, buf), -2);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].transferLength, 512u);
  // dataIn holds the direction of the request, not a flag. By handle the command is an outgoing
  // transfer, whereas the same call by letter reads.
  EXPECT_EQ(journal()[0].dataIn, SCSI_IOCTL_DATA_OUT);
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xA0}, Answer::good());
  EXPECT_EQ(cmd->ST_TestINOUT(1, h(), 0, 0, 0, 0, buf), 0);
  // By letter: a 512-byte read into the buffer.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xA0}, Answer::withData(wholeAnswer(512, {1, 2, 3})));
  // The fill makes the fourth byte meaningful: it must turn from EE to 0, which shows that more
  // than the three given bytes arrived.
  std::fill(buf, buf + 512, 0xEE);
  EXPECT_EQ(cmd->ST_TestINOUT(0, INVALID_HANDLE_VALUE, 'E', 0, 0, 0, buf), 0);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes({1, 2, 3, 0}));

  // SRAM through the flash: a read fills the buffer, a write sends it.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x57}, Answer::withData({7, 8, 9}));
  // The last argument chooses the direction, 0 for a read and 1 for a write, and the one before it
  // the length. The answer is three bytes long to match the length asked for.
  EXPECT_EQ(cmd->ST_TranSRamThroughFlash(1, h(), 0, buf, 0, 0, 0, 3, 0), 0);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({7, 8, 9}));
  Bytes data = {4, 5, 6};
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->ST_TranSRamThroughFlash(1, h(), 0, data.data(), 0, 0, 0, 3, 1), 0);
  EXPECT_EQ(journal()[0].dataOut, data);
}

TEST_F(TransferCommands, PowerCommands) {
  // The drive takes the power blocks itself (no scripted answers) and keeps them.
  EXPECT_EQ(cmd->TPowerOnOff(1, h(), 0, 1, 2, 3), 0);
  EXPECT_EQ(cmd->TPowerResetAll(0, INVALID_HANDLE_VALUE, 'E'), 0);
  auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, cdb16({0xCB, 0xF0, 0x63, 1, 2, 3}));
  EXPECT_EQ(j[0].timeout, 15u);
  EXPECT_EQ(j[1].cdb, cdb16({0xCB, 0xF0, 0x60}));
  EXPECT_EQ(j[1].via, "E:");
  const auto records = sim::maker::recordedBlocks(drive());
  // The index two from the end would wrap around on a shorter list, so the size is asserted first.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].cdb[2], 0x63);
  EXPECT_EQ(records.back().cdb[2], 0x60);

  acceptAll();
  // The value 9 goes out as 1: what matters is whether it is zero. ST_TurnFlashPower sends the
  // same four bytes in a 12-byte block and with a time-out of 64, while TurnFlashPower uses 16
  // bytes and 5.
  const std::vector<GoldenCommand> rows = {
      {"flash power off", [&] { return cmd->TurnFlashPower(1, h(), 0, 0); }, cdb16({0x06, 0xF6, 0x08}), none, 0, 5},
      {"flash power on", [&] { return cmd->TurnFlashPower(1, h(), 0, 9); }, cdb16({0x06, 0xF6, 0x08, 0x01}), none, 0,
       5},
      {"flash power 12 bytes", [&] { return cmd->ST_TurnFlashPower(1, h(), 0, 1); },
       cdbOf(12, {0x06, 0xF6, 0x08, 0x01}), none, 0, 64},
  };
  expectGolden(drive(), rows);
}

TEST_F(TransferCommands, CdSectorTransfers) {
  // The image's sectors 20h-21h (2048 bytes each) as the drive holds them.
  Bytes image(4096);
  for (size_t k = 0; k < image.size(); ++k) image[k] = static_cast<uint8_t>(k * 13 + 1);
  ASSERT_TRUE(drive().image().write(0x20 * 2048, image.data(), image.size()));
  Bytes got(4096, 0);
  // Despite the name, the fifth argument chooses the direction: 1 reads and 0 writes. Two sectors
  // of 2048 bytes give the 4096 expected below, and sector 20h starts at byte 65536 of the image.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0x20, 2, got.data(), 1, 0), 0);
  EXPECT_EQ(got, image);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].cdb, cdbOf(12, {0xF3, 0x00, 0x42, 0x00, 0, 0, 0, 0x20, 0, 0, 0, 0x02}));
  EXPECT_EQ(journal()[0].transferLength, 4096u);
  EXPECT_EQ(journal()[0].timeout, 10u);
  // A write lands in the image.
  Bytes mine(2048, 0xA5);
  // The second sector is overwritten and then read straight from the image, so the check does not
  // depend on the read command.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0x21, 1, mine.data(), 0, 0), 0);
  Bytes after(2048);
  ASSERT_TRUE(drive().image().read(0x21 * 2048, after.data(), after.size()));
  EXPECT_EQ(after, mine);

  // The block's fields, high bytes first.
  sim::vendor::addAnswer(drive(), {0xF3, 0x00, 0x42}, Answer::withData(Bytes(4096, 0)));
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0x00010203, 2, got.data(), 1, 0), 0);
  EXPECT_EQ(journal()[0].cdb, cdbOf(12, {0xF3, 0x00, 0x42, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(journal()[0].dataIn, SCSI_IOCTL_DATA_IN);

  // Refusals, nothing sent.
  sim::vendor::clearJournal(drive());
  // The refusals have different codes: 1 for a null buffer or too many sectors, 2 for an invalid
  // handle. A count of zero is no error and returns 0, with nothing to do.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 1, nullptr, 1, 0), 1);
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(INVALID_HANDLE_VALUE, 0, 1, got.data(), 1, 0), 2);
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 0, got.data(), 1, 0), 0);
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 33, got.data(), 1, 0), 1);
  // 0x80000001 * 2048 wraps to 2048 in 32 bits and would look like one sector. The count therefore
  // has to be checked before it is multiplied.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 0x80000001u, got.data(), 1, 0), 1);
  EXPECT_TRUE(journal().empty());

  // CHECK CONDITION every time: eleven sends, ten pauses of 100 ms.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0xF3, 0x00, 0x42}, Answer::checkCondition(5, 0x24, 0));
  const uint64_t start = now();
  // Here a CHECK CONDITION is repeated, unlike in the 06h commands, where the first one ends the
  // call. The result is still -2 when the tries run out.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 1, got.data(), 1, 0), -2);
  EXPECT_EQ(journal().size(), 11u);
  EXPECT_EQ(now() - start, 1000u);
  // A failed request ends at once with its error.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0xF3, 0x00, 0x42}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::clearJournal(drive());
  // The error code is returned after a single send, whereas the sender of the 06h commands sends a
  // failed request twice.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 1, got.data(), 1, 0), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(journal().size(), 1u);
  // The drive has one unit.
  sim::vendor::clearAnswers(drive());
  // The last argument is the unit. No answer is scripted, so the -2 comes from the simulated
  // drive's own refusal of unit 1.
  EXPECT_EQ(cmd->U32l_SCSI_Write_CD_H(h(), 0, 1, got.data(), 1, 1), -2);
}

TEST(USBSCSICmd_STUtility, ReverseBytesAndBitmap) {
  const uint8_t src[4] = {0x01, 0x02, 0x03, 0x04};
  uint8_t dst[4] = {};
  EXPECT_EQ(USBSCSICmd_ST::ReverseBytes4(src, dst), 0);
  EXPECT_EQ(Bytes(dst, dst + 4), Bytes({0x04, 0x03, 0x02, 0x01}));
  uint8_t same[4] = {0xA, 0xB, 0xC, 0xD};
  // Source and target may be the same array, so a byte must be read before its place is
  // overwritten. A plain forward copy would give D C C D.
  EXPECT_EQ(USBSCSICmd_ST::ReverseBytes4(same, same), 0);  // in place
  EXPECT_EQ(Bytes(same, same + 4), Bytes({0xD, 0xC, 0xB, 0xA}));
  EXPECT_EQ(USBSCSICmd_ST::ReverseBytes4(nullptr, dst), 1);
  EXPECT_EQ(USBSCSICmd_ST::ReverseBytes4(src, nullptr), 1);

  struct Row {
    uint32_t bit;
    size_t byte;
    uint8_t value;
  };
  // The byte is bit / 8 and the mask 1 << (bit % 8), counted from the lowest bit: 13 gives byte 1
  // and 1 << 5 = 20h. The rows take both ends of a byte, where an error by one would show.
  const Row rows[] = {{0, 0, 0x01}, {7, 0, 0x80}, {8, 1, 0x01}, {13, 1, 0x20}, {31, 3, 0x80}};
  for (const Row& r : rows) {
    uint8_t map[4] = {};
    // The map is new for each row, so the comparison of all four bytes also shows that no other
    // byte was touched.
    EXPECT_EQ(USBSCSICmd_ST::SetBitInBitmap(map, r.bit), 0);
    Bytes want(4, 0);
    want[r.byte] = r.value;
    EXPECT_EQ(Bytes(map, map + 4), want) << r.bit;
  }
  uint8_t map[2] = {0x10, 0x00};
  // The bit is added to what is there: 10h with bit 0 gives 11h. The function has no size
  // argument, so the caller must keep the bit number inside the map.
  EXPECT_EQ(USBSCSICmd_ST::SetBitInBitmap(map, 0), 0);  // other bits kept
  EXPECT_EQ(map[0], 0x11);
  EXPECT_EQ(USBSCSICmd_ST::SetBitInBitmap(nullptr, 3), 1);
}
