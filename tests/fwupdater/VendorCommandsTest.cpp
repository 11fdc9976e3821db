// The controller's vendor commands on the simulated W35 drive and W62 bridge, as the drive's
// journal records them: the direct CDBs, the tunnelled blocks, the USB4 loops, the commands whose
// path the running mode chooses, and the null buffers refused.
#include <cstring>

#include "FirmwarePackage.h"
#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "UpdaterTestSupport.h"

using namespace fwtest;

namespace {

// One tunnelled command as the journal shows it: the block of its submission stage, then its
// data stage (none for the jump out of a burner).
struct Tunnelled {
  // The bytes sent with the C0 stage: the tests expect 512 of them over USB3 and 64 over USB4.
  Bytes block;
  // Holds a SCSI_IOCTL_DATA_* value. Zero is SCSI_IOCTL_DATA_OUT, so a command that never reached
  // its data stage reads like an outgoing one; its length of 0 tells them apart.
  uint8_t dataIn = 0;
  uint32_t length = 0;
  uint32_t timeout = 0;
  Bytes dataOut;
  // Set by the C3 stage, so it stays false for a command whose data stage failed and was not
  // followed up.
  bool completed = false;
};

// Adds the tunnel's view of the journal to the command-object fixture. A test opens a drive,
// brings it to the state the command needs, clears the journal, runs one command and then compares
// what tunnelled() rebuilds from the drive's side.
class Commands : public CommandObjectTest {
 protected:
  // The tunnelled commands of the journal, USB3 (06 FE Cx) and USB4 (B5/A2 FE 00 Cx) alike.
  std::vector<Tunnelled> tunnelled() {
    std::vector<Tunnelled> v;
    // Relies on the journal being in the order of arrival: a C0 stage opens an entry and the
    // stages after it belong to that entry until the next C0.
    for (const auto& e : journal()) {
      const bool usb3 = e.cdb.size() > 2 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE;
      const bool usb4 = e.cdb.size() > 3 && (e.cdb[0] == 0xB5 || e.cdb[0] == 0xA2) && e.cdb[1] == 0xFE;
      if (!usb3 && !usb4) continue;
      // The USB4 CDBs have one more byte ahead of the stage code: 06 FE C0 has it at index 2, B5
      // FE 00 C0 at index 3. The size checks above keep both reads in range.
      const uint8_t stage = usb3 ? e.cdb[2] : e.cdb[3];
      if (stage == 0xC0) {
        Tunnelled t;
        t.block = e.dataOut;
        v.push_back(t);
      } else if (!v.empty() && (stage == 0xC1 || stage == 0xC2)) {
        // A repeated data stage overwrites the earlier one, so the entry shows the last attempt.
        // Stages that come before any C0 have no entry to go to and are skipped.
        v.back().dataIn = e.dataIn;
        v.back().length = e.transferLength;
        v.back().timeout = e.timeout;
        v.back().dataOut = e.dataOut;
      } else if (!v.empty() && stage == 0xC3) {
        v.back().completed = true;
      }
    }
    return v;
  }
  // Every tunnel stage and every direct CDB answers GOOD without the drive's own models: what the
  // command puts on the wire is what counts.
  void answerEverything() {
    for (const uint8_t op : {0x06, 0xB5, 0xA2}) answerWhole({op});
  }
  // Gives the key and then forgets it: the key is itself a tunnelled command, and without the
  // clear it would be the first entry that tunnelled() returns.
  void key() {
    ASSERT_EQ(c->USB_SetAPKey(), 0);
    clear();
  }
  // The drive in `mode`, the stored mode read, the key given (the boot code takes nothing
  // without it).
  void start(Mode mode) {
    // The order matters: open() builds a new machine and command object, the mode read then
    // settles which path the mode-dependent commands take, and the key comes last because it also
    // leaves the journal empty for the command under test.
    open(mode);
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(mode));
    key();
  }
};

// Test data that differs from byte to byte: seed 3 gives 3, 10, 17 and so on, modulo 256. As 7 is
// odd, 256 neighbouring bytes are all different, and then the sequence repeats.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

// ---- Direct commands ----

TEST_F(Commands, DirectCommandsSendTheirCdbsInTheirDirection) {
  // One row for each call: what to run and the request that the drive must have recorded for it.
  struct Case {
    const char* name;
    std::function<int(USBSCSI7871&, unsigned char*)> run;
    Bytes cdb;  // the 12 bytes sent
    uint32_t dataIn, length, timeout;
  };
  constexpr uint32_t kIn = SCSI_IOCTL_DATA_IN, kOut = SCSI_IOCTL_DATA_OUT, kNone = SCSI_IOCTL_DATA_UNSPECIFIED;
  // The arguments are chosen so that their place in the CDB shows. In SCSI_DLMC bytes 3 to 5 hold
  // the offset and bytes 6 to 8 the length, both with the high byte first: a length of 0x1234 is
  // 00 12 34. A length of 0 turns byte 1 from 0E into 0F, the activation. The 7 given to
  // NT_ReadFWVersion appears nowhere in its CDB.
  const Case cases[] = {
      {"SyncCache", [](USBSCSI7871& o, unsigned char*) { return o.SyncCache(); },
       {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kNone, 0, 20},
      {"NT_ReadAllInfo", [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadAllInfo(b); },
       {0x06, 0x00, 0xB1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, 6144, 20},
      {"NT_WriteInfoBlock", [](USBSCSI7871& o, unsigned char* b) { return o.NT_WriteInfoBlock(b); },
       {0x06, 0x06, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kOut, 6144, 20},
      {"USB_ReadPadPage", [](USBSCSI7871& o, unsigned char* b) { return o.USB_ReadPadPage(b, 2048); },
       {0x06, 0x00, 0xFD, 0x14, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, 2048, 20},
      {"NT_InquiryPageCode", [](USBSCSI7871& o, unsigned char* b) { return o.NT_InquiryPageCode(b); },
       {0x12, 0x01, 0x00, 0x00, 0xFF, 0, 0, 0, 0, 0, 0, 0}, kIn, 255, 20},
      {"NT_ReadVersionPage_All", [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadVersionPage_All(b); },
       {0x06, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, 528, 20},
      {"NT_ReadFWVersion", [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadFWVersion(&o, 7, b); },
       {0x06, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, 4096, 20},
      {"NT_ReadSystemInfo", [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadSystemInfo(b); },
       {0x06, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, 4096, 20},
      {"NT_ReadEfuse", [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadEfuse(5, b); },
       {0x06, 0x00, 0xFD, 0x16, 0x05, 0, 0, 0, 0, 0, 0, 0}, kIn, 512, 20},
      {"SCSI_DLMC, a piece", [](USBSCSI7871& o, unsigned char* b) { return o.SCSI_DLMC(b, 0x1234, 0, 45); },
       {0x3B, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0, 0, 0}, kOut, 0x1234, 45},
      {"SCSI_DLMC, the next piece",
       [](USBSCSI7871& o, unsigned char* b) { return o.SCSI_DLMC(b, 0x1234, 0, 45) | o.SCSI_DLMC(b, 0x10, 0x1234, 45); },
       {0x3B, 0x0E, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x10, 0, 0, 0}, kOut, 0x10, 45},
      {"SCSI_DLMC, activation", [](USBSCSI7871& o, unsigned char* b) { return o.SCSI_DLMC(b, 0, 0, 45); },
       {0x3B, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kNone, 0, 45},
      {"USB_ISPJumpCode", [](USBSCSI7871& o, unsigned char*) { return o.USB_ISPJumpCode(1); },
       {0x06, 0xB3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kNone, 0, 20},
      {"ST_Relink", [](USBSCSI7871& o, unsigned char*) { return o.ST_Relink(2); },
       {0x06, 0x00, 0xCD, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, kNone, 0, 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new machine for each row, so that a jump or a relink in one row cannot change the state in
    // which the next one runs.
    open(Mode::Firmware);
    // Needed before the run: NT_ReadSystemInfo, NT_ReadEfuse and USB_ISPJumpCode send these direct
    // CDBs in firmware mode but tunnelled blocks in the firmware burner.
    ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::FW_MODE);
    // Every command but the activation, which the name check refuses, is one the firmware takes.
    if (k.cdb[1] == 0x0F) {
      ASSERT_EQ(c->USB_SetAPKey(), 0);
      ASSERT_EQ(c->DLMC_NocheckFWName(), 0);
    }
    // Large enough for the longest transfer in the table, 6144 bytes.
    Bytes buffer = pattern(8192, 3);
    clear();
    // The activation must return -2, yet its CDB still has to reach the drive, so the checks below
    // hold for it too.
    EXPECT_EQ(k.run(*c, buffer.data()), k.cdb[1] == 0x0F ? -2 : 0);
    const auto j = journal();
    ASSERT_FALSE(j.empty());
    // The last request is the one compared, because the row for the next piece sends two. back()
    // needs the check above, as it is undefined on an empty vector.
    const auto& e = j.back();
    EXPECT_EQ(e.cdb, k.cdb);
    EXPECT_EQ(e.dataIn, k.dataIn);
    EXPECT_EQ(e.transferLength, k.length);
    EXPECT_EQ(e.timeout, k.timeout);
    if (k.dataIn == kOut) {
      // SCSI_DLMC sends from the pointer as given and does not add the offset: the next piece
      // passes the same buffer with offset 0x1234, and its 16 bytes are the first 16 of the
      // buffer.
      EXPECT_EQ(e.dataOut, Bytes(buffer.begin(), buffer.begin() + k.length));
    }
  }
}

TEST_F(Commands, TheBuffersReadAreClearedFirstAndFilledByTheDrive) {
  // The efuse bank is planted in the drive's settings before the machine is built, under the bank
  // number as text and with its bytes as hexadecimal.
  sim::DriveSpec d = w35(Mode::Firmware);
  Bytes bank(512, 0);
  for (size_t i = 0; i < 20; ++i) bank[i] = uint8_t(0xA0 + i);
  d.sections["controller7871"]["efuse"] = {{"5", hexOf(bank)}};
  build({d});
  open();
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::FW_MODE);
  // 0xEE marks the bytes nobody wrote. The buffer is larger than any of the reads, so a read that
  // runs past its length shows in the tail.
  Bytes buffer(8192, 0xEE);
  // 06 00 80 answers the system page, which names the CE count in byte 0.
  ASSERT_EQ(c->NT_ReadFWVersion(c.get(), 0, buffer.data()), 0);
  // The 2 is the "ces" setting that w35() gives the drive's flash.
  EXPECT_EQ(buffer[0], 2);
  EXPECT_TRUE(std::all_of(buffer.begin() + 4096, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  ASSERT_EQ(c->NT_ReadEfuse(5, buffer.data()), 0);
  // The zeros matter as well: 492 of the 512 bytes are zero in the bank, and they must have
  // replaced the 0xEE left in the buffer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 512), bank);
  EXPECT_EQ(buffer[512], 0xEE);
  // has() compares whole lines, so the tildes and the result number are part of what is checked.
  EXPECT_TRUE(debug.has("~~~~~~~~~~~~~~~~~~~~~~~~ NT_ReadEfuse result 0"));
  ASSERT_EQ(c->NT_ReadSystemInfo(buffer.data()), 0);
  EXPECT_TRUE(debug.has("!!!!~~~~~~~~~~~~~~~~~ReadSystemInfo result: 0"));
  // The system page names the CE count in byte 0.
  EXPECT_EQ(buffer[0], 2);
}

TEST_F(Commands, NullBuffersAreRefusedWithOneBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<int(USBSCSI7871&)> run;
  };
  const Case cases[] = {
      {"NT_ReadAllInfo", [](USBSCSI7871& o) { return o.NT_ReadAllInfo(nullptr); }},
      {"NT_WriteInfoBlock", [](USBSCSI7871& o) { return o.NT_WriteInfoBlock(nullptr); }},
      {"NT_ReadFWVersion", [](USBSCSI7871& o) { return o.NT_ReadFWVersion(&o, 0, nullptr); }},
      {"NT_ReadFWVersion without its object",
       [](USBSCSI7871& o) {
         // A real buffer, so that the missing object alone can be the cause of the refusal.
         unsigned char b[4096];
         return o.NT_ReadFWVersion(nullptr, 0, b);
       }},
      {"NT_ReadSystemInfo", [](USBSCSI7871& o) { return o.NT_ReadSystemInfo(nullptr); }},
      {"NT_ReadEfuse", [](USBSCSI7871& o) { return o.NT_ReadEfuse(5, nullptr); }},
  };
  // Two modes, because NT_ReadSystemInfo and NT_ReadEfuse go direct in one and through the tunnel
  // in the other; the refusal has to come ahead of either path.
  for (const Mode mode : {Mode::Firmware, Mode::FirmwareBurner}) {
    open(mode);
    c->Get_Running_Mode_7871();
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      // Empties the journal for each row, so that the check for an empty one speaks of this call
      // alone.
      clear();
      EXPECT_EQ(k.run(*c), 1);
      EXPECT_TRUE(journal().empty());
    }
  }
}

TEST_F(Commands, ThePowerTowerSwitchGoesToTheTowersHandle) {
  // Drive 0 is the one being switched and drive 1 is the tower; the handle opened below belongs to
  // the tower.
  build({w35(Mode::Firmware), sim::updater::presets::powerTower(1, 0)});
  open(1);
  EXPECT_EQ(c->USB_switchPowerTower(false), 0);
  EXPECT_FALSE(drive(0).present());
  EXPECT_EQ(c->USB_switchPowerTower(true), 0);
  EXPECT_TRUE(drive(0).present());
  // clear() empties the journal of drive 0 only, so the tower's journal goes back to the building
  // of the machine. Its size of 2 therefore also shows that opening the handle sent the tower no
  // command.
  const auto j = journal(1);
  ASSERT_EQ(j.size(), 2u);
  // Byte 6 carries the switch: 00 for off, FF for on. The rest of the CDB is the same for both.
  EXPECT_EQ(j[0].cdb, (Bytes{0x06, 0xF0, 0x08, 0x00, 0x55, 0xFF, 0x00, 0, 0, 0, 0, 0}));
  EXPECT_EQ(j[1].cdb, (Bytes{0x06, 0xF0, 0x08, 0x00, 0x55, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
  for (const auto& e : j) {
    EXPECT_EQ(e.dataIn, SCSI_IOCTL_DATA_UNSPECIFIED);
    EXPECT_EQ(e.timeout, 20u);
  }
}

TEST_F(Commands, WriteBufferFieldsBeyondThreeBytesAreRefused) {
  open(Mode::Firmware);
  Bytes data(16);
  // 0x1000000 is the first value that three bytes cannot hold; cut to its low three bytes it would
  // go out as 0. The three calls test the length, the offset and a negative length in turn.
  EXPECT_EQ(c->SCSI_DLMC(data.data(), 0x1000000, 0, 20), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(c->SCSI_DLMC(data.data(), 16, 0x1000000, 20), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(c->SCSI_DLMC(data.data(), -1, 0, 20), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(journal().empty());
}

// ---- Tunnelled commands ----

TEST_F(Commands, TunnelledBlocksCarryTheirFields) {
  // Like the table of the direct commands, but each row names the mode it runs in, and the CDB
  // gives way to the block of the submission stage.
  struct Case {
    const char* name;
    Mode mode;
    std::function<int(USBSCSI7871&, unsigned char*)> run;
    Bytes block;  // the whole 512-byte block (USB4: its first 64 bytes go)
    uint32_t dataIn, length, timeout;
  };
  constexpr uint32_t kIn = SCSI_IOCTL_DATA_IN, kOut = SCSI_IOCTL_DATA_OUT, kNone = SCSI_IOCTL_DATA_UNSPECIFIED;
  // Multi-byte fields have the low byte first. The address 0x722041000 goes as its low 32 bits,
  // 0x22041000, in bytes 52 to 55: 00 10 04 22. The offset 70000 is 0x11170, so bytes 56 to 58 are
  // 70 11 01. In byte 49 the last piece adds 4: 0 becomes 4 for USB_ISPProgPRAM and 2 becomes 6
  // for USB_ISPProgMEM. The 9 passed to both appears neither in the block nor as the time-out.
  const Case cases[] = {
      {"Dev_SetEccMode", Mode::Burner, [](USBSCSI7871& o, unsigned char*) { return o.Dev_SetEccMode(7); },
       block(0xD1, 512, 0x50, {{49, 7}}), kOut, 512, 20},
      {"USB_Direct_Read_SRAM", Mode::Firmware,
       [](USBSCSI7871& o, unsigned char* b) { return o.USB_Direct_Read_SRAM(b, 0x722041000ull, 16); },
       block(0xD2, 16, 0xA0, {{52, 0x00}, {53, 0x10}, {54, 0x04}, {55, 0x22}}), kIn, 16, 20},
      {"DLMC_NocheckFWName", Mode::Firmware, [](USBSCSI7871& o, unsigned char*) { return o.DLMC_NocheckFWName(); },
       block(0xD0, 0, 0x85, {{49, 0x12}}), kNone, 0, 10},
      {"USB_ISPProgPRAM, last", Mode::BootCode,
       [](USBSCSI7871& o, unsigned char* b) { return o.USB_ISPProgPRAM(b, 4464, 9, true, 1); },
       block(0xD1, 4464, 0x12, {{49, 4}, {54, 1}}), kOut, 4464, 20},
      {"USB_ISPProgPRAM", Mode::BootCode,
       [](USBSCSI7871& o, unsigned char* b) { return o.USB_ISPProgPRAM(b, 65536, 9, false, 0x21); },
       block(0xD1, 65536, 0x12, {{49, 0}, {54, 0x21}}), kOut, 65536, 20},
      {"USB_ISPProgMEM", Mode::BootCode,
       [](USBSCSI7871& o, unsigned char* b) { return o.USB_ISPProgMEM(b, 65536, 70000, 9, false, 0); },
       block(0xD1, 65536, 0x12, {{49, 2}, {56, 0x70}, {57, 0x11}, {58, 0x01}}), kOut, 65536, 30},
      {"USB_ISPProgMEM, last", Mode::BootCode,
       [](USBSCSI7871& o, unsigned char* b) { return o.USB_ISPProgMEM(b, 4464, 70000, 9, true, 1); },
       block(0xD1, 4464, 0x12, {{49, 6}, {54, 1}, {56, 0x70}, {57, 0x11}, {58, 0x01}}), kOut, 4464, 30},
      {"NT_ReadSystemInfo", Mode::FirmwareBurner, [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadSystemInfo(b); },
       block(0xD2, 4096, 0x80), kIn, 4096, 20},
      {"USB_ISPJumpCode", Mode::FirmwareBurner, [](USBSCSI7871& o, unsigned char*) { return o.USB_ISPJumpCode(1); },
       block(0xD0, 0, 0x02, {{49, 1}}), kNone, 0, 30000},
      {"NT_ReadEfuse", Mode::RmaBurner, [](USBSCSI7871& o, unsigned char* b) { return o.NT_ReadEfuse(3, b); },
       block(0xD2, 512, 0x81, {{49, 0x90}, {52, 3}}), kIn, 512, 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(k.mode);
    // As long as the largest piece in the table, 65536 bytes.
    Bytes data = pattern(65536, 5);
    EXPECT_EQ(k.run(*c, data.data()), 0);
    const auto t = tunnelled();
    // Exactly one command: with the key cleared by start(), a second entry would mean that the
    // call sent something more. It also guards the t[0] below.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].block, k.block);
    EXPECT_EQ(t[0].dataIn, k.dataIn);
    EXPECT_EQ(t[0].length, k.length);
    EXPECT_EQ(t[0].timeout, k.timeout);
    EXPECT_TRUE(t[0].completed);
    // Sub-command 0x50 is Dev_SetEccMode, which takes no buffer from the caller: its value travels
    // in byte 49 of the block, and the data stage carries 512 zeros.
    if (k.block[48] == 0x50) {
      EXPECT_EQ(t[0].dataOut, Bytes(512, 0));
    } else if (k.dataIn == kOut) {
      EXPECT_EQ(t[0].dataOut, Bytes(data.begin(), data.begin() + k.length));
    }
  }
}

TEST_F(Commands, Usb4BlocksCarryTheNvmeCommands) {
  struct Case {
    const char* name;
    std::function<int(USBSCSI7871&, unsigned char*)> run;
    Bytes block;
    uint32_t dataIn, length;
  };
  constexpr uint32_t kIn = SCSI_IOCTL_DATA_IN, kOut = SCSI_IOCTL_DATA_OUT;
  // Byte 49 is the NVMe admin opcode: 06 Identify, 02 Get Log Page, 11 Firmware Image Download, 10
  // Firmware Commit. The commit's byte 52 packs slot 1 in its low three bits and action 1 above
  // them, 1 + (1 << 3) = 9; the boot partition is the top bit of the same 32-bit word, hence 0x80
  // in byte 55. The log offset 0x100 is 00 01 in bytes 56 and 57.
  const Case cases[] = {
      {"Vuc_Identify", [](USBSCSI7871& o, unsigned char* b) { return o.Vuc_Identify(1, 0x22, b, 4096, 9); },
       block(0xD2, 4096, 0xFF, {{49, 0x06}, {52, 1}, {53, 0x22}}), kIn, 4096},
      {"Vuc_Get_Log_Page",
       [](USBSCSI7871& o, unsigned char* b) { return o.Vuc_Get_Log_Page(3, 0x80, 0x100, b, 256); },
       block(0xD2, 256, 0xFF, {{49, 0x02}, {52, 3}, {53, 0x80}, {56, 0x00}, {57, 0x01}}), kIn, 256},
      {"Vuc_Download_Image", [](USBSCSI7871& o, unsigned char* b) { return o.Vuc_Download_Image(0, b, 4096); },
       block(0xD1, 4096, 0xFF, {{49, 0x11}}), kOut, 4096},
      // The trigger of a command without data sends 512 zero bytes.
      {"Vuc_Commit_Image", [](USBSCSI7871& o, unsigned char*) { return o.Vuc_Commit_Image(1, 1, 1); },
       block(0xD0, 0, 0xFF, {{49, 0x10}, {52, 9}, {55, 0x80}}), kOut, 512},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    buildUsb4();
    open();
    // The USB4 link has its own call for the key, so key() and start() do not serve here.
    ASSERT_EQ(c->USB_SetAPKey_U4(), 0);
    clear();
    Bytes data = pattern(4096, 9);
    const int result = k.run(*c, data.data());
    // A commit of nothing is no firmware image.
    EXPECT_EQ(result != 0, k.block[49] == 0x10);
    const auto t = tunnelled();
    ASSERT_EQ(t.size(), 1u);
    // block() builds 512 bytes, but over USB4 the submission stage carries the first 64, which
    // hold every field set above.
    EXPECT_EQ(t[0].block, Bytes(k.block.begin(), k.block.begin() + 64));
    EXPECT_EQ(t[0].dataIn, k.dataIn);
    EXPECT_EQ(t[0].length, k.length);
    EXPECT_EQ(t[0].timeout, 20u);
    if (k.block[49] == 0x10) {
      EXPECT_EQ(t[0].dataOut, Bytes(512, 0));
    } else if (k.dataIn == kOut) {
      EXPECT_EQ(t[0].dataOut, Bytes(data.begin(), data.begin() + k.length));
    }
  }
}

TEST_F(Commands, TheLogPageLoopReadsInPiecesAndStopsAtTheFirstFailure) {
  // 9000 bytes need two full pieces of 4096 and a rest of 808, so the loop's short last piece is
  // covered too.
  Bytes log(9000);
  // The i / 256 term changes from one run of 256 bytes to the next; i * 13 alone would repeat
  // after 256.
  for (size_t i = 0; i < log.size(); ++i) log[i] = uint8_t(i * 13 + i / 256);
  // The bridge's own log is the firmware-slot log; this one comes from the script, piece by piece.
  for (const int failAt : {-1, 1}) {
    SCOPED_TRACE(failAt);
    buildUsb4({{"script", {{"767", {{"data", hexOf(log)}}}}}});
    open();
    ASSERT_EQ(c->USB_SetAPKey_U4(), 0);
    clear();
    if (failAt >= 0) {
      sim::Fault f = failing(0xA2, ERROR_IO_DEVICE);
      // Narrows the fault to the data-in stage C2, so the submission stage, which shares the
      // opcode A2 or B5 family, is not what fails.
      f.cdbPrefix = {0xA2, 0xFE, 0x00, 0xC2};
      // Lets one matching stage through first: the first piece succeeds and the second one fails.
      f.after = failAt;
      fault(f);
    }
    Bytes buffer(9000, 0);
    const int result = c->Vuc_Get_Log_Page_Loop(0xC0, 1, 0x200, buffer.data(), 9000);
    const auto t = tunnelled();
    if (failAt < 0) {
      EXPECT_EQ(result, 0);
      ASSERT_EQ(t.size(), 3u);
      const uint32_t lengths[] = {4096, 4096, 808};
      // The starting offset 0x200 is added to each piece's place in the buffer, which gives 512,
      // 4608 and 8704.
      const uint32_t offsets[] = {0x200, 0x200 + 4096, 0x200 + 8192};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(t[i].length, lengths[i]);
        // Lengths are in 32-bit words, 1024, 1024 and 202, while the offset in the next check is
        // in bytes.
        EXPECT_EQ(le32(&t[i].block[40]), lengths[i] / 4);
        EXPECT_EQ(le32(&t[i].block[56]), offsets[i]);
        EXPECT_EQ(t[i].block[52], 0xC0);
        EXPECT_EQ(t[i].block[53], 1);
      }
      // The script answers every piece from its start: each piece lands at its place.
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4096), Bytes(log.begin(), log.begin() + 4096));
      EXPECT_EQ(Bytes(buffer.begin() + 4096, buffer.begin() + 8192), Bytes(log.begin(), log.begin() + 4096));
      EXPECT_EQ(Bytes(buffer.begin() + 8192, buffer.end()), Bytes(log.begin(), log.begin() + 808));
    } else {
      EXPECT_EQ(result, ERROR_IO_DEVICE);
      // The second piece counts because its block went out before its data stage failed; a third
      // entry would mean that the loop had gone on.
      EXPECT_EQ(t.size(), 2u);
    }
  }
}

TEST_F(Commands, TheDownloadLoopSendsChunksAtTheirOffsetsAndTheCommitNamesTheSlot) {
  buildUsb4();
  open();
  ASSERT_EQ(c->USB_SetAPKey_U4(), 0);
  clear();
  // Two chunks of 4096 and a last one of 1808.
  Bytes image = pattern(10000, 1);
  EXPECT_EQ(c->Vuc_Download_Image_Loop(image.data(), 10000, 4096), 0);
  auto t = tunnelled();
  ASSERT_EQ(t.size(), 3u);
  const uint32_t offsets[] = {0, 4096, 8192};
  const uint32_t lengths[] = {4096, 4096, 1808};
  for (size_t i = 0; i < 3; ++i) {
    // Unlike the log page's offset, the download's offset is in 32-bit words: 0, 1024 and 2048.
    EXPECT_EQ(le32(&t[i].block[56]), offsets[i] / 4);
    EXPECT_EQ(t[i].length, lengths[i]);
    EXPECT_EQ(t[i].dataOut, Bytes(image.begin() + offsets[i], image.begin() + offsets[i] + lengths[i]));
  }
  // A chunk of nothing would loop for ever.
  clear();
  // Refused before anything is sent, which leaves the journal empty for the count of the failing
  // loop below.
  EXPECT_EQ(c->Vuc_Download_Image_Loop(image.data(), 10000, 0), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(journal().empty());

  // A failure ends the loop: the second piece's data phase is refused.
  sim::Fault f = failing(0xB5, ERROR_IO_DEVICE);
  // B5 with stage C1 is the data-out stage of the USB4 tunnel, so the blocks themselves still go
  // through.
  f.cdbPrefix = {0xB5, 0xFE, 0x00, 0xC1};
  f.after = 1;
  fault(f);
  EXPECT_EQ(c->Vuc_Download_Image_Loop(image.data(), 10000, 4096), ERROR_IO_DEVICE);
  EXPECT_EQ(tunnelled().size(), 2u);

  // The commit of slot 1, action 1 and of boot partition 1.
  clear();
  // The results are not looked at: the block of the submission stage is all that is compared. The
  // two calls differ in the last argument alone, which must show in byte 55 and leave byte 52 as
  // it is.
  c->Vuc_Commit_Image(1, 1, 0);
  c->Vuc_Commit_Image(1, 1, 1);
  t = tunnelled();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].block[52], 9);
  EXPECT_EQ(t[0].block[55], 0);
  EXPECT_EQ(t[1].block[52], 9);
  EXPECT_EQ(t[1].block[55], 0x80);
}

// ---- Commands whose path the running mode chooses ----

TEST_F(Commands, TheFlashIdsOfEveryMode) {
  // The same six bytes that w35() sets as the flash ID of the simulated drive.
  const Bytes id = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72};
  struct Case {
    const char* name;
    Mode mode;
    Bytes wire;  // the CDB (direct), or the block's opcode, sub-command and byte 59 (tunnel)
    size_t idBytes;  // of each populated CE's entry
  };
  const Case cases[] = {
      {"firmware", Mode::Firmware, {0x06, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6},
      {"boot code", Mode::BootCode, {0xD2, 0x80, 0}, 6},
      {"RDT", Mode::Rdt, {0xD2, 0x90, 8}, 6},
      {"burner", Mode::Burner, {0xD1, 0x66, 0}, 6},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // open() and not start(): NT_GetFlashExtendID gives the key itself where the mode needs it,
    // and that is part of what is checked.
    open(k.mode);
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(k.mode));
    clear();
    // 16 bytes longer than the 512 the command fills, so that byte 512 can show an overrun.
    Bytes buffer(528, 0xEE);
    EXPECT_EQ(c->NT_GetFlashExtendID(buffer.data()), 0);
    EXPECT_EQ(c->runningMode(), static_cast<int>(k.mode));
    // CE 0's ID first; the boot code names CE 0 only, the others CEs 0 and 1.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), id);
    if (k.mode != Mode::BootCode) {
      // Each CE has an entry of 16 bytes, so CE 1 starts at byte 16, and everything from byte 32
      // on belongs to CEs that are not there.
      EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.begin() + 22), id);
      EXPECT_TRUE(std::all_of(buffer.begin() + 32, buffer.begin() + 512, [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(buffer[512], 0xEE);
    const auto j = journal();
    // The key unless the firmware runs, then INQUIRY.
    size_t at = 0;
    if (k.mode != Mode::Firmware) {
      ASSERT_FALSE(tunnelled().empty());
      EXPECT_EQ(tunnelled()[0].block[48], 0x00);
      // The key takes three journal entries, one for each stage of its tunnelled command, so
      // INQUIRY is at index 3. In firmware mode it is at index 0.
      at = 3;
    }
    ASSERT_GT(j.size(), at + 1);
    EXPECT_EQ(j[at].cdb[0], 0x12);
    if (k.mode == Mode::Firmware) {
      ASSERT_EQ(j.size(), 2u);
      EXPECT_EQ(j[1].cdb, k.wire);
      EXPECT_EQ(j[1].transferLength, 512u);
      EXPECT_EQ(j[1].timeout, 20u);
      continue;
    }
    const auto t = tunnelled();
    // The burner needs two commands after the key, one that hands over the command block and one
    // that fetches the data, so the one to compare is at index 1. In the other tunnelled modes the
    // read is the last command.
    const Tunnelled& read = k.mode == Mode::Burner ? t[1] : t.back();
    EXPECT_EQ(read.block[0], k.wire[0]);
    EXPECT_EQ(read.block[48], k.wire[1]);
    EXPECT_EQ(read.block[59], k.wire[2]);
    if (k.mode == Mode::Burner) {
      // The command block 06 56, then its 512 bytes in, time-out 10.
      ASSERT_EQ(t.size(), 3u);
      // The CDB does not travel as a CDB here: it is the start of a 512-byte data-out stage,
      // padded with zeros.
      Bytes cdb(512, 0);
      cdb[0] = 0x06;
      cdb[1] = 0x56;
      EXPECT_EQ(read.dataOut, cdb);
      EXPECT_EQ(read.timeout, 10u);
      EXPECT_EQ(t[2].block[0], 0xD2);
      EXPECT_EQ(t[2].length, 512u);
    } else {
      EXPECT_EQ(read.block, block(0xD2, 512, k.wire[1], {{59, k.wire[2]}}));
      EXPECT_EQ(read.length, 512u);
    }
  }
}

TEST_F(Commands, TheRdtIdsAreSpreadAndAnEmptyCeZeroTakesTheNextOne) {
  const Bytes a = {0x2C, 0xA4, 0x64, 0x32, 0xAA, 0x04, 0x00, 0x00};
  const Bytes b = {0x45, 0x3C, 0x98, 0xB3, 0x76, 0x72, 0x08, 0x57};
  // Has a zero in byte 1 but not in bytes 0 and 2, so it is neither a full ID nor an empty entry.
  const Bytes partial = {0x98, 0x00, 0x98, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<Bytes> reply;    // 8-byte entries
    std::vector<Bytes> entries;  // the first 16-byte entries (their first 8 bytes) after
  };
  const Bytes none(8, 0);
  // The two repairs differ: CE 1 is moved, which leaves its own entry empty, while CE 2 is copied
  // and stays where it was. A partial CE 2 is not copied, and CE 0 then stays empty.
  const Case cases[] = {
      {"in place", {a, b}, {a, b, none}},
      {"CE 0 empty: CE 1 moves up", {none, a, b}, {a, none, b}},
      {"CEs 0 and 1 empty: CE 2 is copied", {none, none, b}, {b, none, b}},
      {"CE 2 partly there stays", {none, none, partial}, {none, none, partial}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes reply;
    for (const Bytes& e : k.reply) reply.insert(reply.end(), e.begin(), e.end());
    // 64 packed entries: the ones past the first 32 are not taken.
    reply.resize(512, 0);
    // Bytes 256 and up are entries 32 to 63. Filled with 0x5A, they would show in the result if
    // they were taken.
    std::fill(reply.begin() + 256, reply.end(), 0x5A);
    sim::DriveSpec d = w35(Mode::Rdt);
    // 144 is 0x90, the sub-command by which the flash IDs are read in RDT mode.
    d.sections["sdk"]["script"] = {{"144", {{"data", hexOf(reply)}}}};
    build({d});
    open();
    Bytes buffer(512, 0xEE);
    EXPECT_EQ(c->NT_GetFlashExtendID(buffer.data()), 0);
    for (size_t e = 0; e < 32; ++e) {
      SCOPED_TRACE(e);
      Bytes expected(16, 0);
      // An 8-byte entry at 8 * e in the reply lands at 16 * e in the buffer with its last 8 bytes
      // zero: entry 1 goes from byte 8 to byte 16. Entries past the table's must be all zero, not
      // 0xEE.
      if (e < k.entries.size()) std::copy(k.entries[e].begin(), k.entries[e].end(), expected.begin());
      EXPECT_EQ(Bytes(buffer.begin() + 16 * e, buffer.begin() + 16 * e + 16), expected);
    }
  }
}

TEST_F(Commands, ARefusedKeyEndsTheFlashIdReadWithSixty) {
  sim::DriveSpec d = w35(Mode::BootCode);
  // The "0" is the key's sub-command, byte 48 of its block, so the fault strikes the key and
  // nothing else.
  d.sections["sdk"]["completionFaults"] = {{"0", "EE07"}};
  build({d});
  open();
  Bytes buffer(512, 0xEE);
  EXPECT_EQ(c->NT_GetFlashExtendID(buffer.data()), GlobalInfo::_APKEY_FAIL);
  EXPECT_EQ(tunnelled().size(), 1u);
  // The three stages of the key and no more: the INQUIRY that follows an accepted key was not
  // sent.
  EXPECT_EQ(journal().size(), 3u);
  // The caller's buffer is not even cleared when the key is refused.
  EXPECT_EQ(buffer, Bytes(512, 0xEE));
}

TEST_F(Commands, TheEfuseBankOfEveryMode) {
  Bytes bank(512, 0);
  for (size_t i = 0; i < 512; ++i) bank[i] = uint8_t(i ^ 0x3C);
  struct Case {
    Mode mode;
    bool direct, tunnel;
  };
  // Modes with neither path return 0 as well, though nothing is sent and the buffer is left as it
  // was. A result of 0 is therefore no proof that the bank was read.
  const Case cases[] = {
      {Mode::Firmware, true, false},       {Mode::Rdt, true, false},       {Mode::FirmwareBurner, false, true},
      {Mode::RmaBurner, false, true},      {Mode::Burner, false, false},   {Mode::BootCode, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.mode));
    sim::DriveSpec d = w35(k.mode);
    d.sections["controller7871"]["efuse"] = {{"6", hexOf(bank)}};
    build({d});
    open();
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(k.mode));
    // The direct CDB works without the key, so it is given just where the tunnel is used.
    if (k.tunnel) key();
    // The direct rows expect exactly one journal entry and the last two none, so whatever came
    // before the read has to go.
    clear();
    Bytes buffer(512, 0xEE);
    EXPECT_EQ(c->NT_ReadEfuse(6, buffer.data()), 0);
    const auto j = journal();
    if (k.direct) {
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j[0].cdb, (Bytes{0x06, 0x00, 0xFD, 0x16, 0x06, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(buffer, bank);
    } else if (k.tunnel) {
      const auto t = tunnelled();
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].block, block(0xD2, 512, 0x81, {{49, 0x90}, {52, 6}}));
      EXPECT_EQ(buffer, bank);
    } else {
      EXPECT_TRUE(j.empty());
      EXPECT_EQ(buffer, Bytes(512, 0xEE));
    }
  }
}

TEST_F(Commands, TheJumpPausesAHundredMillisecondsWhateverItsPath) {
  for (const Mode mode : {Mode::Firmware, Mode::FirmwareBurner}) {
    SCOPED_TRACE(static_cast<int>(mode));
    start(mode);
    // Taken after start(), so that time spent on opening the drive and giving the key is not
    // counted.
    const uint64_t before = now();
    EXPECT_EQ(c->USB_ISPJumpCode(1), 0);
    // An exact value can be asked for because the fixture's clock is virtual.
    EXPECT_EQ(now() - before, 100u);
    // Both paths must end in the boot code: the direct CDB from the firmware and the tunnelled
    // block from the firmware burner.
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  }
}
