// The USB bridge command layer on the simulated maker controller in virtual time: firmware to
// ISP code with a burner image, its refusals and retries with their log lines, the chip-enable
// re-arrangement, the sequencer script phases, and the member transports' recorder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "StepFaultSweep.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "USBSCSICmd.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"
#include "sim/UsbBridge.h"

using namespace flashtest;
using sim::maker::Stage;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

using Bytes = std::vector<uint8_t>;

class Cmd final : public USBSCSICmd {
 public:
  using USBSCSICmd::USBSCSICmd;
  ~Cmd() = default;
  std::string logText() {
    FlushLog();
    return readFile(GetLogPath());
  }
  FH_Paramater& fh() { return *_FH; }
};

sim::Fault failing(int opcode, int times) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.opcode = opcode;
  f.remaining = times;
  return f;
}

Bytes image(size_t bytes) {
  Bytes b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

void writeImage(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class USBSCSICmdTest : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  ScopedCurrentFolder folder;
  ScopedMachine m{[](sim::MachineBuilder& b) {
    // The maker bridge's own limit of 64 KiB a request holds.
    sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
    d.sections.erase("controller7871");  // the generic stage model's drive
    d.sections["controller"]["flashIds"] = {{"0", {{0x98, 0x3C}, {0x98, 0x3C}}}};
    d.sections["controller"]["sramBuffer"] = 0x12;
    d.sections["controller"]["dataBuffer"] = 0x34;
    b.addDrive(d);
  }};
  UFWDeviceDesc desc{};
  std::unique_ptr<Cmd> cmd;

  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
    desc.driveNumber = 0;
    cmd = std::make_unique<Cmd>(&desc, "logs");
    ASSERT_NE(cmd->SetDeviceType(USBSCSICmd::kDeviceType), INVALID_HANDLE_VALUE);
  }
  sim::Drive& drive() { return *m->drive(0); }
  std::vector<sim::CommandRecord> scsi() { return m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT); }
  // The vendor blocks sent since record `from` whose first two bytes are 06 `sub`.
  size_t sent(size_t from, uint8_t sub) {
    const auto all = scsi();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].command.size() >= 2 && all[i].command[0] == 0x06 && all[i].command[1] == sub) ++n;
    return n;
  }
  void toIsp() {
    writeImage("burner.bin", image(513));
    ASSERT_EQ(cmd->Dev_InitDrive("burner.bin"), 0);
    ASSERT_EQ(sim::maker::stage(drive()), Stage::Isp);
  }
};

}  // namespace

TEST_F(USBSCSICmdTest, ConstructionSetsTheTypeAndZeroesTheRecord) {
  Cmd fresh(&desc, "");
  EXPECT_EQ(fresh.GetDeviceType(), 0x01010000u);
  EXPECT_EQ(fresh.GetHandle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(fresh.fh().PageFrameCnt, 0);
  EXPECT_EQ(fresh.fh().PageSizeK, 0);
}

TEST_F(USBSCSICmdTest, InitDriveTakesTheDriveFromFirmwareToIsp) {
  const Bytes img = image(513);
  writeImage("burner.bin", img);
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Firmware);
  ASSERT_EQ(cmd->Dev_InitDrive("burner.bin"), 0);
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Isp);
  EXPECT_EQ(sim::maker::storedHeader(drive()), Bytes(img.begin(), img.begin() + 512));
  Bytes body(512, 0);
  body[0] = img[512];
  EXPECT_EQ(sim::maker::storedBody(drive()), body);
  // The smart ISP: buffer indexes from the controller, a sequencer made for them, the parameter
  // block's first half sent.
  EXPECT_EQ(cmd->GetEccBufferAddr(), 0x12);
  EXPECT_EQ(cmd->GetDataBufferAddr(), 0x34);
  ASSERT_NE(cmd->GetSQLCmd(), nullptr);
  EXPECT_EQ(cmd->GetSQLCmd()->EccBufferAddr(), 0x12);
  EXPECT_EQ(cmd->GetSQLCmd()->DataBufferAddr(), 0x34);
  EXPECT_EQ(sim::maker::parameterBlock(drive()), Bytes(cmd->GetFlashParamBlock(), cmd->GetFlashParamBlock() + 512));
  const std::string log = cmd->logText();
  EXPECT_NE(log.find("   * Jump ROM.\n"), std::string::npos);
  EXPECT_NE(log.find("   - SmartTest ISP Code Installed.\n"), std::string::npos);
  EXPECT_NE(log.find("_eccBufferAddr=12 _dataBufferAddr=34\n"), std::string::npos);
  EXPECT_NE(log.find("+ Smart Test ISP Version : SMART ISP V1.00\n"), std::string::npos);
}

TEST_F(USBSCSICmdTest, APartialLastSectorIsSentAndVerifiedWhole) {
  const Bytes img = image(512 + 3 * 512 + 100);
  ASSERT_TRUE(cmd->USB_ISPInstallFromBuffer(img.data(), static_cast<uint32_t>(img.size()), false));
  Bytes body(img.begin() + 512, img.end());
  body.resize(4 * 512, 0);
  EXPECT_EQ(sim::maker::storedBody(drive()), body);
  // A body over 16 sectors is verified in reads of 16 and the rest.
  const Bytes big = image(512 + 20 * 512);
  const size_t from = scsi().size();
  ASSERT_TRUE(cmd->USB_ISPInstallFromBuffer(big.data(), static_cast<uint32_t>(big.size()), true));
  std::vector<Bytes> reads;
  const auto all = scsi();
  for (size_t i = from; i < all.size(); ++i)
    if (all[i].command[0] == 0x06 && all[i].command[1] == 0x21) reads.push_back(all[i].command);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (Bytes{0x06, 0x21, 0x10, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(reads[1], (Bytes{0x06, 0x21, 0x10, 0, 16, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
}

// A read-back the drive refuses is sent again after 200 ms, three sends in all: an install whose
// read-back is refused twice takes 400 ms more than one whose read-back is answered at once.
TEST_F(USBSCSICmdTest, TheReadBackIsSentThreeTimes200MsApart) {
  const Bytes img = image(512 + 2 * 512);
  size_t reads = 0;
  auto install = [&](int refusals) {
    drive().faults().clear();
    if (refusals) drive().faults().add(failing(0x0621, refusals));
    const size_t from = scsi().size();
    const uint64_t start = GetTickCount64();
    EXPECT_TRUE(cmd->USB_ISPInstallFromBuffer(img.data(), static_cast<uint32_t>(img.size()), true));
    reads = sent(from, 0x21);
    return GetTickCount64() - start;
  };
  const uint64_t plain = install(0);
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(install(2) - plain, 400u);
  EXPECT_EQ(reads, 3u);
  EXPECT_EQ(sim::maker::storedBody(drive()), Bytes(img.begin() + 512, img.end()));
}

// A read-back answers the whole piece it asks for: one that comes short is no proof of the body,
// even when the bytes it left behind (an earlier piece's, or zeros) match it. The body's two
// 16-sector pieces read alike, as the zero padding of an image's end does.
TEST_F(USBSCSICmdTest, AShortReadBackIsNoProofOfTheBody) {
  struct Case {
    const char* name;
    uint64_t delivered;  // bytes of the second read-back that reach the host
    int times;           // how many read-backs from the second on come short (-1: all)
    bool installed;
  } cases[] = {
      {"nothing", 0, -1, false},
      {"one sector", 512, -1, false},
      {"all but a byte", 8191, -1, false},
      {"nothing, then whole on the retry", 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes img(512 + 32 * 512, 0);
    for (size_t i = 0; i < 512; ++i) img[i] = static_cast<uint8_t>(i);
    drive().faults().clear();
    sim::maker::powerCycle(drive());
    sim::Fault f;
    f.kind = sim::Fault::Kind::ShortReply;
    f.opcode = 0x0621;
    f.exactLength = true;
    f.length = c.delivered;
    f.after = 1;
    f.remaining = c.times;
    drive().faults().add(f);
    const size_t from = scsi().size();
    EXPECT_EQ(cmd->USB_ISPInstallFromBuffer(img.data(), static_cast<uint32_t>(img.size()), true), c.installed);
    // A short answer is tried again 200 ms later, as a refused one is.
    EXPECT_EQ(sent(from, 0x21), c.installed ? 3u : 1u + 3u + 3u + 3u);
  }
}

TEST_F(USBSCSICmdTest, ImagesOutsideTheBlocksRangeAreRefusedWithNothingSent) {
  writeImage("small.bin", image(512));
  { std::ofstream big("big.bin", std::ios::binary); }
  std::filesystem::resize_file("big.bin", 512 + 65535ull * 512 + 1);
  const size_t from = scsi().size();
  EXPECT_FALSE(cmd->USB_ISPInstall("small.bin", false));
  EXPECT_FALSE(cmd->USB_ISPInstall("big.bin", false));
  EXPECT_FALSE(cmd->USB_ISPInstall("missing.bin", false));
  EXPECT_EQ(scsi().size(), from);
  const std::string log = cmd->logText();
  EXPECT_NE(log.find("### Err: ISP file too small(len=512)\n"), std::string::npos);
  EXPECT_NE(log.find("### Err: ISP file too large(len=33554433)\n"), std::string::npos);
  EXPECT_NE(log.find("### Err: ISP file not found\n"), std::string::npos);
  // The largest body the blocks address is taken (65535 sectors, the last one partial).
  const Bytes edge = image(512 + 65535u * 512);
  EXPECT_FALSE(cmd->USB_ISPInstallFromBuffer(edge.data(), 512, false));
}

TEST_F(USBSCSICmdTest, ABodyOverTheBridgesLimitIsRefusedInOneRequest) {
  // The body goes out in one program request: 64 KiB is the most the bridge takes.
  ASSERT_EQ(drive().spec().maxTransferBytes, 65536u);
  const Bytes fits = image(512 + 128 * 512);
  ASSERT_TRUE(cmd->USB_ISPInstallFromBuffer(fits.data(), static_cast<uint32_t>(fits.size()), true));
  EXPECT_EQ(sim::maker::storedBody(drive()), Bytes(fits.begin() + 512, fits.end()));
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Isp);

  sim::maker::powerCycle(drive());
  const Bytes over = image(512 + 129 * 512);
  const size_t from = scsi().size();
  EXPECT_FALSE(cmd->USB_ISPInstallFromBuffer(over.data(), static_cast<uint32_t>(over.size()), true));
  const auto all = scsi();
  size_t bodies = 0;
  for (size_t i = from; i < all.size(); ++i) {
    const auto& c = all[i].command;
    if (c[0] != 0x06 || c[1] != 0xB1 || c[2] != 0x02) continue;
    ++bodies;
    EXPECT_EQ(all[i].transferLength, 129u * 512);
    EXPECT_EQ(all[i].error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(bodies, 3u);
  const std::string log = cmd->logText();
  EXPECT_NE(log.find("### Err: Install Body fail\n"), std::string::npos);
  EXPECT_NE(log.find("ERR_LOADSMARTISP\n"), std::string::npos);
  EXPECT_TRUE(sim::maker::storedBody(drive()).empty());
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Rom);
}

TEST_F(USBSCSICmdTest, AWrongBodyStatusFailsEveryAttempt) {
  drive().spec().sections["controller"]["bodyStatus"] = 0xA4;
  const Bytes img = image(513);
  const size_t from = scsi().size();
  EXPECT_FALSE(cmd->USB_ISPInstallFromBuffer(img.data(), static_cast<uint32_t>(img.size()), true));
  const std::string log = cmd->logText();
  size_t lines = 0;
  for (size_t at = log.find("### Err: Install Body Status(A4) fail\n"); at != std::string::npos;
       at = log.find("### Err: Install Body Status(A4) fail\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 3u);
  EXPECT_NE(log.find("ERR_LOADSMARTISP\n"), std::string::npos);
  // Neither read back nor jumped to.
  EXPECT_EQ(sent(from, 0x21), 0u);
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Rom);
}

TEST_F(USBSCSICmdTest, InitDriveFailsWhenTheIspCodeNeverAnswers) {
  drive().spec().sections["controller"]["silentAfterIspJump"] = true;
  writeImage("burner.bin", image(513));
  EXPECT_EQ(cmd->Dev_InitDrive("burner.bin"), 1);
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Isp);
  // No sequencer, and the buffer indexes the ISP code would have reported were never taken.
  EXPECT_EQ(cmd->GetSQLCmd(), nullptr);
  EXPECT_NE(cmd->GetEccBufferAddr(), 0x12);
  EXPECT_NE(cmd->GetDataBufferAddr(), 0x34);
  EXPECT_NE(cmd->logText().find("*** INQUIRY Failed ***\n"), std::string::npos);
}

TEST_F(USBSCSICmdTest, AFailedDataPhaseSendsNoTrigger) {
  toIsp();
  Bytes script(16, 0);
  script[1] = 3;
  script[5] = 0xCE;
  Bytes data(1024, 0x5A);
  sim::Fault f = failing(0x06FC, 10);
  f.win32Error = ERROR_IO_DEVICE;
  drive().faults().add(f);
  struct Row {
    const char* name;
    uint32_t length;
    int result;
  };
  const Row rows[] = {
      {"the write fails", 1024, static_cast<int>(ERROR_IO_DEVICE)},
      {"256 sectors do not fit the block count", 256 * 512, -1},
  };
  data.resize(256 * 512, 0x5A);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UFWTakeCheckReports();
    const size_t from = scsi().size();
    EXPECT_EQ(cmd->_Dev_IssueIOCmd(script.data(), static_cast<uint32_t>(script.size()), 0x01, 0x21, data.data(),
                                   r.length),
              r.result);
    EXPECT_EQ(sent(from, 0xFE), 0u);
    EXPECT_FALSE(UFWTakeCheckReports().empty());
  }
  EXPECT_TRUE(sim::nand::scriptJournal(drive()).empty());
}

struct RetryCase {
  const char* name;
  int opcode;  // fault on this vendor block (or INQUIRY), -1 none
  int times;
  int ignoreRomJumps;
  int initResult;
  std::vector<const char*> logLines;  // each must be in the log file
};

TEST_F(USBSCSICmdTest, RetriesOnInjectedFailures) {
  const std::vector<RetryCase> cases = {
      {"INQUIRY three times", 0x12, 3, 0, 0, {"   ### INQ failed ###\n"}},
      {"read back three times", 0x0621, 3, 0, 0, {"+ Install ISP fail, retry-1.\n"}},
      {"three install attempts", 0x06B1, 3, 0, 0, {"ERR_LOADSMARTISP\n", "+ Install ISP fail, retry-3.\n"}},
      {"both installs", 0x06B1, 6, 0, 1, {"ERR_LOADSMARTISP\n"}},
      {"five jump rounds",
       -1,
       0,
       1000,
       1,
       {"### Err: Check USB_JumpBackISP process fail.\n", "### Err: Can't jump to ROM code\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::maker::powerCycle(drive());
    drive().faults().clear();
    drive().spec().sections["controller"]["ignoreRomJumps"] = c.ignoreRomJumps;
    if (c.opcode >= 0) drive().faults().add(failing(c.opcode, c.times));
    writeImage("burner.bin", image(513));
    Cmd fresh(&desc, "logs");
    fresh.SetDeviceType(USBSCSICmd::kDeviceType);
    testing::internal::CaptureStdout();
    EXPECT_EQ(fresh.Dev_InitDrive("burner.bin"), c.initResult);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string log = fresh.logText();
    for (const char* line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line;
    // The final failure goes to standard output alone.
    EXPECT_EQ(log.find("USB_ISPInstall fail\n"), std::string::npos);
    EXPECT_EQ(out.find("USB_ISPInstall fail\n") != std::string::npos, c.initResult == 1);
    EXPECT_EQ(sim::maker::stage(drive()) == Stage::Isp, c.initResult == 0);
  }
}

TEST_F(USBSCSICmdTest, InitDriveTriesTheJumpToRomThreeTimesBeforeTheInstall) {
  // A jump attempt is five rounds; a drive that ignores whole attempts is taken to the ROM by the
  // third, and past that by the install's own jump.
  struct Row {
    int ignored;
    size_t failedAttempts;
    bool romBeforeInstall;
  };
  int ignoredSoFar = 0;  // the drive counts the jumps it ignored across power cycles
  for (const Row& r : {Row{5, 1, true}, Row{10, 2, true}, Row{15, 3, false}}) {
    SCOPED_TRACE(r.ignored);
    sim::maker::powerCycle(drive());
    ignoredSoFar += r.ignored;
    drive().spec().sections["controller"]["ignoreRomJumps"] = ignoredSoFar;
    writeImage("burner.bin", image(513));
    std::filesystem::remove_all("fresh");
    std::filesystem::create_directory("fresh");
    Cmd fresh(&desc, "fresh");
    fresh.SetDeviceType(USBSCSICmd::kDeviceType);
    EXPECT_EQ(fresh.Dev_InitDrive("burner.bin"), 0);
    EXPECT_EQ(sim::maker::stage(drive()), Stage::Isp);
    const std::string log = fresh.logText();
    const std::string before = log.substr(0, log.find("+ Install ISP"));
    size_t failed = 0;
    for (size_t at = before.find("### Err: Can't jump to ROM code\n"); at != std::string::npos;
         at = before.find("### Err: Can't jump to ROM code\n", at + 1))
      ++failed;
    EXPECT_EQ(failed, r.failedAttempts);
    EXPECT_EQ(before.find("   - Stage: ROM code.") != std::string::npos, r.romBeforeInstall);
  }
}

TEST_F(USBSCSICmdTest, JumpBackWithoutTheJumpFlagPollsAndFails) {
  const size_t from = scsi().size();
  const uint64_t start = sim::Clock::instance().nowMs();
  EXPECT_EQ(cmd->USB_JumpBackISP(false, false), 2);
  EXPECT_EQ(sent(from, 0xB3), 0u);
  EXPECT_EQ(scsi().size() - from, 5u);  // five INQUIRYs
  EXPECT_EQ(sim::Clock::instance().nowMs() - start, 5u * 500);
  // With the flag: the ROM code answers in the second round.
  EXPECT_EQ(cmd->USB_JumpBackISP(true, true), 0);
  EXPECT_EQ(sim::maker::stage(drive()), Stage::Rom);
  EXPECT_EQ(cmd->logText().find("   - Stage: ROM code."), std::string::npos);  // quiet
}

struct CeCase {
  const char* name;
  std::vector<std::vector<int>> ids;  // entries 0..7, bytes 0 and 1
  int mode;
};

TEST_F(USBSCSICmdTest, ReArrangeCeTable) {
  const std::vector<CeCase> cases = {
      {"entries 0 and 4", {{0x98, 0x3C}, {0, 0}, {0, 0}, {0, 0}, {0x98, 0x3C}}, 2},
      {"05h", {{0x2C, 0x84}, {0, 0}, {0x2C, 0x84}}, 4},
      {"55h", {{0x2C, 0x84}, {0, 0}, {0x2C, 0xB4}, {0, 0}, {0x2C, 0x84}, {0, 0}, {0x2C, 0x84}}, 4},
      {"33h", {{0x45, 0x3C}, {0x45, 0x3C}, {0, 0}, {0, 0}, {0x45, 0x3C}, {0x45, 0x3C}}, 6},
      {"one chip enable", {{0x98, 0x3C}}, 0},
      // No valid entry (maker 0, FFh, or device byte equal to it): the reference stays 55h,
      // which no masked device byte equals (bit 4 is masked off).
      {"no valid entry", {{0, 0x15}, {0xFF, 0x55}, {0x98, 0x98}}, 0},
  };
  toIsp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : c.ids) entries.push_back(e);
    drive().spec().sections["controller"]["flashIds"] = {{"0", entries}};
    const size_t from = scsi().size();
    EXPECT_EQ(cmd->USB_ReArrangeCE(), c.mode);
    const auto all = scsi();
    ASSERT_EQ(all.size() - from, 2u);
    EXPECT_EQ(all.back().command[2], c.mode);  // the IDs asked again in the new mode
  }
  EXPECT_NE(cmd->logText().find(" USBSCSICmd::USB_ReArrangeCE  - New CE Mode_3 = 02\n"), std::string::npos);
}

TEST_F(USBSCSICmdTest, AFullLengthIspVersionLogsItsThirtyTwoCharacters) {
  const std::string version(32, 'V');
  drive().spec().sections["controller"]["ispVersion"] = version;
  toIsp();
  const std::string log = cmd->logText();
  EXPECT_NE(log.find("+ Smart Test ISP Version : " + version + "\n"), std::string::npos);
}

struct IoCase {
  const char* name;
  Bytes script;
  uint8_t mode;
  uint32_t length;
  int result;
  std::vector<uint8_t> subs;  // the vendor blocks sent, in order (second CDB byte)
  bool reported;              // an internal error report
};

TEST_F(USBSCSICmdTest, IssueIoCmdTable) {
  toIsp();
  cmd->fh().PageFrameCnt = 40;
  cmd->fh().PageSizeK = 3;
  sim::maker::setSequencerFill(drive(), {0xD0}, {0x5A});
  Bytes good(16, 0);
  good[1] = 3;
  good[5] = 0xCE;
  Bytes noMark(16, 0);
  noMark[1] = 3;
  Bytes shortOne{0x01, 0x20, 0x00, 0x00};
  const std::vector<IoCase> cases = {
      {"mode 11h: data only", good, 0x11, 1024, 0, {0xFC}, false},
      {"mode 1: data and script", good, 0x01, 512, 0, {0xFC, 0xFE}, false},
      {"mode 2: reads the data buffer", good, 0x02, 1024, 0, {0xFE, 0xFD}, false},
      {"mode 3: reads the SRAM block", good, 0x03, 40, 0, {0xFE, 0xFD}, false},
      {"no end mark: reported, sent", noMark, 0x00, 0, 0, {0xFE}, true},
      {"4 bytes, byte 1 20h: reported, sent", shortOne, 0x00, 0, 0, {0xFE}, true},
      {"script over 512 bytes", Bytes(513, 0), 0x00, 0, -1, {}, false},
      {"mode 3 below the frame count", good, 0x03, 39, -1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UFWTakeCheckReports();
    Bytes data(std::max<uint32_t>(c.length, 1), 0x77);
    const size_t from = scsi().size();
    EXPECT_EQ(cmd->_Dev_IssueIOCmd(c.script.data(), static_cast<uint32_t>(c.script.size()), c.mode, 0x21, data.data(),
                                   c.length),
              c.result);
    std::vector<uint8_t> subs;
    const auto all = scsi();
    for (size_t i = from; i < all.size(); ++i) subs.push_back(all[i].command[1]);
    EXPECT_EQ(subs, c.subs);
    EXPECT_EQ(!UFWTakeCheckReports().empty(), c.reported);
    if (c.mode == 0x02) {
      EXPECT_EQ(data[1023], 0xD0);
    }
    if (c.mode == 0x03 && c.result == 0) {
      EXPECT_EQ(data[0], 0x5A);
      EXPECT_EQ(data[39], 0x5A);
      EXPECT_EQ(all.back().command[3], 1);  // the SRAM block: one sector
      EXPECT_EQ(all[from].command[5], 3);   // the trigger counts the page's kilobytes
    }
    if (!c.subs.empty() && c.subs.back() == 0xFE) {
      // The script in a zero-padded 512-byte block, the option byte and the mode.
      const auto recs = sim::maker::recordedBlocks(drive());
      Bytes expected(512, 0);
      std::copy(c.script.begin(), c.script.end(), expected.begin());
      EXPECT_EQ(recs.back().data, expected);
      EXPECT_EQ(recs.back().cdb[6], 0x21);
      EXPECT_EQ(recs.back().cdb[7], c.mode & 0x0F);
    }
  }
}

TEST_F(USBSCSICmdTest, ParameterCommandsCarryOneValue) {
  toIsp();
  drive().spec().sections["controller"]["queryValue"] = 0xA1B2C3D4u;
  EXPECT_EQ(cmd->Dev_SetParamT(0x1234), 0);
  EXPECT_EQ(cmd->Dev_SetParamS(0x5678), 0);
  EXPECT_EQ(cmd->Dev_SetEccMode(3), 0);
  EXPECT_EQ(cmd->Dev_SetParam4(0x9A), 0);
  uint32_t v = 0;
  EXPECT_EQ(cmd->Dev_QueryValue(1, &v), 0);
  EXPECT_EQ(v, 0xA1B2C3D4u);
  v = 7;
  EXPECT_EQ(cmd->Dev_QueryValue(2, &v), 0);
  EXPECT_EQ(v, 7u);
  const auto recs = sim::maker::recordedBlocks(drive());
  ASSERT_GE(recs.size(), 5u);
  auto head = [&](size_t back, size_t n) {
    const auto& c = recs[recs.size() - back].cdb;
    return Bytes(c.begin(), c.begin() + static_cast<long>(n));
  };
  EXPECT_EQ(head(5, 5), (Bytes{0x06, 0xE6, 0x02, 0x00, 0x34}));
  EXPECT_EQ(head(4, 7), (Bytes{0x06, 0xE6, 0x02, 0x02, 0x01, 0x00, 0x78}));
  EXPECT_EQ(head(3, 5), (Bytes{0x06, 0xE6, 0x02, 0x01, 0x03}));
  EXPECT_EQ(head(2, 5), (Bytes{0x06, 0xE6, 0x02, 0x04, 0x9A}));
  EXPECT_EQ(head(1, 4), (Bytes{0x06, 0xE6, 0x09, 0x02}));
  // A buffer length the one-byte sector count cannot carry is refused.
  Bytes big(256 * 512);
  const size_t from = scsi().size();
  EXPECT_EQ(cmd->Dev_ReadBuffer(4, big.data(), static_cast<uint32_t>(big.size())), -1);
  EXPECT_EQ(scsi().size(), from);
}

TEST_F(USBSCSICmdTest, AReplayedRequestWithoutItsRecordFails) {
  cmd->SetReplay(1);
  alignas(8) uint8_t inquiry[USBSCSICmd::kInquiryBufferBytes];
  const size_t from = scsi().size();
  const uint8_t cdb[16] = {0x12, 0, 0, 0, 36};
  EXPECT_NE(cmd->MyIssueSCSICmd(cdb, true, inquiry, 36, 1), 0);
  EXPECT_NE(cmd->USB_Inquiry(inquiry, false), 0);
  EXPECT_EQ(scsi().size(), from);
  UFWTakeCheckReports();
}

TEST_F(USBSCSICmdTest, MemberTransportsGoThroughTheRecorder) {
  cmd->SetRecord(1);
  alignas(8) uint8_t inquiry[512];
  EXPECT_EQ(cmd->Inquiry(cmd->GetHandle(), inquiry, false, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry + 8), 7), "Velmora");
  EXPECT_EQ(cmd->GetRequestCounter(), 1);
  EXPECT_TRUE(std::filesystem::exists("command_log_0"));
  // ATA through the bridge tunnel: the member form leaves the returned task file as given.
  cmd->SetDeviceType(0x04000000);
  uint8_t previous[8] = {}, current[8] = {0, 1, 0, 0, 0, 0xE0, 0xEC, 0}, returned[8] = {};
  alignas(8) uint8_t identify[512];
  cmd->MyIssueATACmd(previous, current, returned, 1, identify, 512, true, false, 10, false);
  EXPECT_EQ(returned[6], 0);
  EXPECT_EQ(cmd->GetRequestCounter(), 2);
}

// Every SCSI request of a sound ISP install (the drive taken from its firmware to the ROM code,
// the ISP image stored, verified and started, the smart ISP set up) failed in turn, in each way a
// drive fails one, over images of one partial sector, one whole verify read and two verify reads
// with a partial last sector. The install answers 0 only when the drive runs the ISP code with
// the image stored and the sequencer is made for the drive's buffer indexes with the parameter
// block sent; whatever it answers, a power cycle finds the drive in its firmware.
TEST_F(USBSCSICmdTest, EveryStepOfTheIspInstallFailedInTurn) {
  using testsupport::StepFault;
  const size_t sizes[] = {513, 512 + 16 * 512, 512 + 20 * 512 + 100};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes img = image(size);
    writeImage("burner.bin", img);
    Bytes body(img.begin() + 512, img.end());
    body.resize((body.size() + 511) / 512 * 512, 0);
    const auto install = [&](std::unique_ptr<Cmd>& c) {
      drive().faults().clear();
      sim::maker::powerCycle(drive());
      m->log().clear();
      c = std::make_unique<Cmd>(&desc, "logs");
      if (c->SetDeviceType(USBSCSICmd::kDeviceType) == INVALID_HANDLE_VALUE) return -1;
      m->log().clear();
      return c->Dev_InitDrive("burner.bin");
    };
    std::unique_ptr<Cmd> c;
    ASSERT_EQ(install(c), 0);
    const std::vector<testsupport::SweptRequest> sound = testsupport::sweptRequests(*m, 0);
    ASSERT_GT(sound.size(), 5u);
    testsupport::SweepTally tally;
    tally.requests = sound.size();
    for (size_t k = 0; k < sound.size(); ++k)
      for (StepFault way : {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone}) {
        if (!testsupport::stepFaultApplies(way, sound[k])) continue;
        drive().faults().clear();
        sim::maker::powerCycle(drive());
        c = std::make_unique<Cmd>(&desc, "logs");
        ASSERT_NE(c->SetDeviceType(USBSCSICmd::kDeviceType), INVALID_HANDLE_VALUE);
        m->log().clear();
        int result;
        {
          testsupport::StepFaultArm arm(*m, 0, k, testsupport::stepFaults(way, sound[k]));
          result = c->Dev_InitDrive("burner.bin");
        }
        drive().faults().clear();
        ++tally.runs;
        tally.successes += result == 0;
        const std::string where = "request " + std::to_string(k) + " (" + sound[k].text() + ") " +
                                  testsupport::stepFaultName(way) + ": result " + std::to_string(result);
        if (result == 0) {
          ASSERT_EQ(sim::maker::stage(drive()), Stage::Isp) << where;
          ASSERT_EQ(sim::maker::storedHeader(drive()), Bytes(img.begin(), img.begin() + 512)) << where;
          ASSERT_EQ(sim::maker::storedBody(drive()), body) << where;
          ASSERT_NE(c->GetSQLCmd(), nullptr) << where << ": no sequencer";
          ASSERT_EQ(c->GetEccBufferAddr(), 0x12) << where;
          ASSERT_EQ(c->GetDataBufferAddr(), 0x34) << where;
          ASSERT_EQ(sim::maker::parameterBlock(drive()),
                    Bytes(c->GetFlashParamBlock(), c->GetFlashParamBlock() + 512))
              << where;
        }
        sim::maker::powerCycle(drive());
        ASSERT_EQ(sim::maker::stage(drive()), Stage::Firmware) << where;
      }
    std::printf("[ sweep    ] ISP install, %zu-byte image: %s\n", size, tally.summary().c_str());
  }
}
