// The command base classes on the simulated machine: the device a command object owns (descriptor
// copy, log stamp, opening by type), flash identification against the database, the NVMe
// Identify by drive number, and the senders of NetSCSICmd and UFWFlashCmd.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "MyFlashInfo.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "UFWFlashCmd.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"

using namespace flashtest;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Seven bytes, while the buffers and log lines hold eight: the last byte stays zero, which is why
// this part is printed as 2C44444BA9001100.
const std::vector<uint8_t> kId = {0x2C, 0x44, 0x44, 0x4B, 0xA9, 0x00, 0x11};

// The smallest concrete command class: the device operations of a controller do nothing here, and
// the flash ID is what the test sets.
class TestCmd : public UFWFlashCmd {
 public:
  TestCmd(const UFWDeviceDesc* desc, const char* logDir) : UFWFlashCmd(desc, logDir) {}
  ~TestCmd() = default;
  std::vector<uint8_t> flashId;
  int flashIdResult = 0;

  int _Dev_IssueIOCmd(const uint8_t*, uint32_t, uint8_t, uint8_t, uint8_t*, uint32_t) override { return 0; }
  int Dev_InitDrive(const char*) override { return 0; }
  // Copies flashId before returning flashIdResult, so a failing read still leaves the bytes in the
  // buffer. Only flashId.size() bytes are written; the caller's buffer must have room for them and
  // keeps its own content behind them.
  int Dev_GetFlashID(uint8_t* buffer) override {
    std::memcpy(buffer, flashId.data(), flashId.size());
    return flashIdResult;
  }
  int USB_JumpBackISP(bool, bool) override { return 0; }
  int Dev_ReadBuffer(uint8_t, uint8_t*, uint32_t) override { return 0; }
  int Dev_WriteBuffer(uint8_t, uint8_t*, uint32_t) override { return 0; }

  // Flushes first so that lines still buffered reach the file before it is read. The text is
  // everything logged by this object so far, so a later call also contains the lines of earlier
  // steps.
  std::string logText() {
    FlushLog();
    return readFile(GetLogPath());
  }
};

// Builds a zeroed descriptor. A letter of 0 stands for a drive without one, and snprintf cuts a
// long name so that it stays terminated. The flag value 7 is there to be recognised again after
// the copy.
UFWDeviceDesc desc(uint32_t drive, char letter = 0, const char* name = "Test drive") {
  UFWDeviceDesc d{};
  d.driveNumber = drive;
  d.letter = letter;
  d.flag = 7;
  std::snprintf(d.name, sizeof d.name, "%s", name);
  return d;
}

// The size is compared first because the subtraction is unsigned: with a tail longer than s it
// would wrap round to a huge position.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class UFWSCSICmdTest : public ::testing::Test {
 protected:
  // The members are built in this order and destroyed in reverse: clock and folder exist before
  // the machine starts and outlive it. Moving a declaration changes that order.
  sim::VirtualTimeScope time;
  ScopedCurrentFolder folder;
  ScopedMachine m{[](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::usbBridgedSsd(0)));
    b.addDrive(small(sim::presets::sataDataSsd(1)));
    // Drive 2 is the NVMe one and has the OpenFabrics driver switched on in its section; the
    // miniport cases below address it by this number.
    sim::DriveSpec ofa = small(sim::presets::nvmeSsd(2));
    ofa.sections["nvme"]["openFabricsDriver"] = true;
    b.addDrive(ofa);
  }};
  // The folder is created relative to the current folder, which the fixture has already set up.
  // Taking the check reports empties the list, because the cases compare the whole list and a
  // leftover entry would fail them.
  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
    // The flash table is process-wide: each case starts without the one an earlier case built.
    MyFlashInfo::ResetForTest();
  }
  // Cleared afterwards too, since the tests at the end of the program file do not use this fixture
  // and would otherwise start with a table from here.
  void TearDown() override { MyFlashInfo::ResetForTest(); }
};

}  // namespace

// The stamp ends in the drive letter if there is one, else in the drive number: drive 1 with
// letter E gives _E, drive 3 without a letter gives _3.
TEST_F(UFWSCSICmdTest, ConstructionCopiesTheDescriptorAndStampsTheLogFolder) {
  const UFWDeviceDesc byLetter = desc(1, 'E');
  TestCmd e(&byLetter, "logs");
  EXPECT_TRUE(endsWith(e.GetLogDir(), "_E")) << e.GetLogDir();
  const UFWDeviceDesc byNumber = desc(3);
  TestCmd three(&byNumber, "logs");
  EXPECT_TRUE(endsWith(three.GetLogDir(), "_3")) << three.GetLogDir();

  // Construction opens nothing: type 0 and an invalid handle remain until SetDeviceType is called.
  // The other values are the defaults an object has before any setter runs.
  EXPECT_EQ(three.GetDeviceType(), 0u);
  EXPECT_EQ(three.GetHandle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(three.GetTimeout(), 10);
  EXPECT_EQ(three.GetDeviceDesc().driveNumber, 3u);
  EXPECT_EQ(three.GetDeviceDesc().flag, 7);
  EXPECT_STREQ(three.GetDeviceDesc().name, "Test drive");
  EXPECT_EQ(three.GetSQLCmd(), nullptr);
  EXPECT_EQ(three.GetEccModeOverride(), -1);
  EXPECT_EQ(three.GetAddressFactor(), 1u);
  EXPECT_EQ(three.GetEccBufferAddr(), 2);
  EXPECT_EQ(three.GetDataBufferAddr(), 0);
  EXPECT_FALSE(three.GetUseNet());

  // A name that fills the whole field has no room for its end: not copied.
  UFWDeviceDesc full = desc(3);
  std::memset(full.name, 'N', sizeof full.name);
  TestCmd noName(&full, "");
  EXPECT_STREQ(noName.GetDeviceDesc().name, "");
}

// The kind sits in the top byte of the type, so 0x06000000 is kind 06h. The same object is
// switched from one kind to the other, and the journal's via field tells which path a request
// took.
TEST_F(UFWSCSICmdTest, SetDeviceTypeOpensThePhysicalDriveOrTheScsiPort) {
  const UFWDeviceDesc d = desc(2);
  TestCmd cmd(&d, "");
  // Kind 06h: the SCSI port of the drive's adapter, where the miniport answers.
  ASSERT_NE(cmd.SetDeviceType(0x06000000), INVALID_HANDLE_VALUE);
  std::vector<uint8_t> id(4096, 0);
  // Opcode 0x06 is the NVMe Identify command. In the controller data it returns, the model number
  // starts at byte 24, so the first seven characters are compared there.
  ASSERT_EQ(cmd.IssueNVMeCmd(nullptr, 0x06, 1, id.data(), 4096, 5, true), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[24]), 7), "Velmora");
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_MINIPORT).back().drive, 2u);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_MINIPORT).back().via, "Scsi2:");

  // Kind 01h: the physical drive.
  ASSERT_NE(cmd.SetDeviceType(0x01000000), INVALID_HANDLE_VALUE);
  uint8_t inquiry[36] = {};
  // A SCSI INQUIRY; byte 4 is the allocation length, which matches the 36-byte buffer.
  const uint8_t cdb[16] = {0x12, 0, 0, 0, 36};
  ASSERT_EQ(cmd.IssueSCSICmd(cdb, true, inquiry, 36, 10), 0);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().drive, 2u);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().via, "disk 2");
  EXPECT_EQ(cmd.GetDeviceType(), 0x01000000u);

  // A drive that is not there: the handle stays invalid and every request fails.
  const UFWDeviceDesc gone = desc(9);
  TestCmd none(&gone, "");
  EXPECT_EQ(none.SetDeviceType(0x01000000), INVALID_HANDLE_VALUE);
  // The Windows error code itself comes back as the result, so callers can tell a drive that was
  // not opened from a request that the device rejected.
  EXPECT_EQ(none.IssueSCSICmd(cdb, true, inquiry, 36, 10), static_cast<int>(ERROR_INVALID_HANDLE));

  // The check reports a timeout below one second but does not refuse it: 0 is stored all the same.
  none.SetTimeout(0);
  EXPECT_EQ(none.GetTimeout(), 0);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"seconds >= 1"});
}

TEST_F(UFWSCSICmdTest, ObjectAtaRequestsUseTheObjectsKind) {
  const UFWDeviceDesc d = desc(1);
  TestCmd cmd(&d, "");
  cmd.SetDeviceType(0x02000000);
  uint8_t buf[512] = {};
  uint8_t previous[8] = {};
  // The task file for ATA IDENTIFY DEVICE: sector count 1 in byte 1, device E0 in byte 5, command
  // EC in byte 6.
  uint8_t current[8] = {0, 1, 0, 0, 0, 0xE0, 0xEC, 0};
  uint8_t returned[8] = {};
  ASSERT_EQ(cmd.IssueATACmd(previous, current, returned, 1, buf, 512, true, false, 10, false), 0);
  // The low byte of the last IDENTIFY word holds the signature A5h when a checksum is present, so
  // finding it shows the sector arrived to its end.
  EXPECT_EQ(buf[510], 0xA5);
  EXPECT_EQ(m->log().forIoctl(IOCTL_ATA_PASS_THROUGH_DIRECT).size(), 1u);
}

TEST_F(UFWSCSICmdTest, InitFlashInfoBufDividesThePageIntoFrames) {
  const std::string csv = csvHeader() + csvRow("PartA", kId, plainParams());
  const UFWDeviceDesc d = desc(0);
  TestCmd cmd(&d, "logs");
  cmd.flashId = kId;
  struct Case {
    int divisor;
    int result;
    int frames;
  };
  // The page of this part has 16 frames at divisor 1, so divisor 4 gives 16 / 4 = 4. Divisor 0
  // must fail before the division; frames -1 marks the row whose count has to stay untouched.
  for (const Case c : {Case{4, 0, 4}, Case{1, 0, 16}, Case{0, 1, -1}}) {
    SCOPED_TRACE(c.divisor);
    // A value no row expects is planted first, so a count left over from the row before cannot
    // pass for a fresh one.
    cmd.GetFH()->PageFrameCnt = 0xEE;
    EXPECT_EQ(cmd.InitFlashInfoBuf(nullptr, csv.data(), static_cast<uint32_t>(csv.size()), c.divisor), c.result);
    EXPECT_EQ(cmd.GetFH()->PageFrameCnt, c.frames < 0 ? 0xEE : c.frames);
    if (c.result == 0) {
      EXPECT_EQ(cmd.GetFH()->ChannelNumber(), 1);
    }
  }
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"frameDivisor != 0"});
  const std::string log = cmd.logText();
  EXPECT_NE(log.find("    Flash ID=PartA/2C44444BA9001100\n"), std::string::npos) << log;
  EXPECT_NE(log.find("    PageFrameCnt=4\n"), std::string::npos);

  // A nonzero result from Dev_GetFlashID ends in result 1 and its own log line, even though the
  // bytes themselves were delivered.
  cmd.flashIdResult = 1;
  EXPECT_EQ(cmd.InitFlashInfoBuf(nullptr, nullptr, 0, 1), 1);
  EXPECT_NE(cmd.logText().find("### Err: FlashGetID fail.\n"), std::string::npos);
}

TEST_F(UFWSCSICmdTest, FindFlashInDbFillsTheRecordOrNamesWhatWentWrong) {
  auto invalid = plainParams();
  invalid[45] = 0;  // RowValid 0
  const std::vector<uint8_t> kInvalidId = {0x98, 0x3C, 0x99, 0xB3, 0x7A, 0xF2, 0x00};
  // Both parts are in the table, but PartB's row is marked invalid. The lookup therefore has three
  // outcomes: found, found but unusable, and absent.
  const std::string csv = csvHeader() + csvRow("PartA", kId, plainParams()) + csvRow("PartB", kInvalidId, invalid);
  SetFlashDatabaseSource(static_cast<const char*>(nullptr), csv.data(), static_cast<uint32_t>(csv.size()));
  const UFWDeviceDesc d = desc(0);
  TestCmd cmd(&d, "logs");

  uint8_t id[8] = {};
  std::memcpy(id, kId.data(), kId.size());
  ASSERT_EQ(cmd.FindFlashInDB(id), 0);
  EXPECT_STREQ(cmd.GetFH()->FlashName, "PartA");
  EXPECT_EQ(cmd.GetFH()->FlhNumber, 1);
  EXPECT_EQ(cmd.GetFH()->CEList[0], 0);

  uint8_t bad[8] = {0x98, 0x3C, 0x99, 0xB3, 0x7A, 0xF2, 0x00, 0x00};
  // The unusable and the unknown ID both return 1; only the log separates them, so the last check
  // makes sure the unusable one is not also reported as absent.
  EXPECT_EQ(cmd.FindFlashInDB(bad), 1);
  const uint8_t unknown[8] = {0x45, 0x3C, 0x98, 0xB3, 0x76, 0xF1, 0x08, 0x01};
  EXPECT_EQ(cmd.FindFlashInDB(unknown), 1);
  const std::string log = cmd.logText();
  EXPECT_NE(log.find("error CSV"), std::string::npos) << log;
  EXPECT_NE(log.find("\"Flash not in DB 453C98B376F10801\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Flash not in DB 983C"), std::string::npos);
}

TEST_F(UFWSCSICmdTest, IdentifyNvmeByDriveNumber) {
  std::vector<uint8_t> id(4096, 0);
  ASSERT_EQ(UFWSCSICmd::_static_IdentifyNVMe(2, id.data(), 4096, 0x06000000), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id[24]), 7), "Velmora");
  // Any other length is refused before anything goes out; so is a drive that is not there.
  const size_t before = m->log().size();
  // This local vector hides the helper small() for the rest of the case. Its 0xEE fill shows that
  // a refused call writes nothing into the buffer.
  std::vector<uint8_t> small(512, 0xEE);
  EXPECT_EQ(UFWSCSICmd::_static_IdentifyNVMe(2, small.data(), 512, 0x06000000), 1);
  EXPECT_EQ(small, std::vector<uint8_t>(512, 0xEE));
  EXPECT_EQ(m->log().size(), before);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"length == kIdentifyBytes"});
  EXPECT_EQ(UFWSCSICmd::_static_IdentifyNVMe(9, id.data(), 4096, 0x06000000), 1);
}

TEST_F(UFWSCSICmdTest, SequencerFactoryRecordsItsArguments) {
  const UFWDeviceDesc d = desc(0);
  TestCmd cmd(&d, "");
  // Declared after cmd, so the sequencer object is deleted first, while the command it points to
  // still exists.
  std::unique_ptr<SQLCmd> sql(CreateSQLCmd(&cmd, cmd.GetFH(), 2, 0));
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->Command(), &cmd);
  EXPECT_EQ(sql->Flash(), cmd.GetFH());
  EXPECT_EQ(sql->EccBufferAddr(), 2);
  EXPECT_EQ(sql->DataBufferAddr(), 0);
}

TEST_F(UFWSCSICmdTest, ByteDumpTitleKeepsTheLineWidth) {
  const UFWDeviceDesc d = desc(0);
  TestCmd cmd(&d, "logs");
  std::vector<uint8_t> bytes(1000, 0xAB);
  cmd.LogBytes(bytes.data(), 16);
  cmd.LogBytes(bytes.data(), 512);
  cmd.LogBytes(bytes.data(), 1000);
  const std::string log = cmd.logText();
  // The left dashes shrink as the number grows: 25 + 2, 24 + 3 and 23 + 4 characters all make 27,
  // so the three titles come out at 54 including the line end.
  const char* titles[] = {"-------------------------16 Byte---------------------\n",
                          "------------------------512 Byte---------------------\n",
                          "-----------------------1000 Byte---------------------\n"};
  for (const char* t : titles) {
    EXPECT_NE(log.find(t), std::string::npos) << t;
    EXPECT_EQ(std::strlen(t), 54u);
  }
  EXPECT_NE(log.find("\n-------------------------16 Byte---------------------\n----- 00 01 02"), std::string::npos);
}

TEST(NetSCSICmd, SendCmdGoesOutLocallyAndTheNetworkSwitchesReport) {
  sim::VirtualTimeScope time;
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::usbBridgedSsd(0))); });
  const UFWDeviceDesc d = desc(0);
  TestCmd cmd(&d, "");
  cmd.SetDeviceType(0x01000000);
  uint8_t inquiry[36] = {};
  const uint8_t cdb[16] = {0x12, 0, 0, 0, 36};
  EXPECT_EQ(cmd.SendCmd(cdb, true, inquiry, 36, 10), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry + 8), 6), "USB3.2");
  // Empties the list so that the comparison at the end sees just what the calls from here on
  // report, in their order.
  UFWTakeCheckReports();
  cmd.UseNetOn();
  EXPECT_TRUE(cmd.GetUseNet());
  EXPECT_EQ(cmd.SendCmd(cdb, true, inquiry, 36, 10), 0);  // still local
  cmd.UseNetOff();
  EXPECT_FALSE(cmd.GetUseNet());
  EXPECT_EQ(UFWTakeCheckReports(), (std::vector<std::string>{"_useNet", "!_useNet"}));
}

TEST(UFWFlashCmd, FlashCommandBlockAndPlaceholders) {
  sim::VirtualTimeScope time;
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::usbBridgedSsd(0))); });
  const UFWDeviceDesc d = desc(0);
  TestCmd cmd(&d, "");
  cmd.SetDeviceType(0x01000000);
  // The simulated bridge does not know 06 F6: CHECK CONDITION, with the block on the wire.
  EXPECT_EQ(cmd.ST_FlashCmdCE(0, nullptr, 0, 0x11, 0x22, 0x3344, 0x55, 0, 0, 0x1A7), -2);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().command,
            (std::vector<uint8_t>{0x06, 0xF6, 0xCE, 0x11, 0x22, 0x44, 0x33, 0, 0, 0x04, 0xA7, 0, 0, 0, 0, 0x55}));
  cmd.ST_FlashCmdCE(0, nullptr, 0, 1, 2, 3, 4, 0, 0, 0);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().command,
            (std::vector<uint8_t>{0x06, 0xF6, 0xCE, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
  // Value 2 is SCSI_IOCTL_DATA_UNSPECIFIED, the direction Windows expects for a request without a
  // data buffer.
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().flags, 2u);  // no data
  // The placeholder's only visible effect is its name on standard output, so the output is
  // captured around the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(cmd.ST_EraseAll(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UFWFlashCmd::ST_EraseAll\n");
  EXPECT_EQ(cmd.ST_ReservedOp(1, nullptr, 2), 0);
  EXPECT_EQ(cmd.Dev_SetParamT(0x102), 0);
  EXPECT_EQ(cmd.Dev_SetParamS(0x1234), 0);
  EXPECT_EQ(cmd.Dev_SetParam4(2), 0);
  EXPECT_EQ(cmd.Dev_PrepareAccess(UFWSCSICmd::kDefaultFWSeed, 7, 1, -1, 'C'), 0);
}
