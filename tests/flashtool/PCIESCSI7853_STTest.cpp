// The 7853 command class on simulated drives: its defaults, the NVMe vendor command through the
// storage miniport and through the ATA tunnel (native ATA pass-through and SAT), the access key,
// the controller identity, the page transfer and the parameter block; and the vendor command
// set's named-area read and command-block mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Class7853Support.h"
#include "FlashTestSupport.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "UFWInterface.h"
#include "UFW_ST/PCIESCSI7853_ST.h"
#include "UFW_ST/VendorGuardValues.h"
#include "VendorCmdTestSupport.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Controller7853.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

using Bytes = std::vector<uint8_t>;

// The three types share the low sixteen bits and differ in the upper half, which selects the road
// a command takes: the ATA tunnel over native pass-through, the ATA tunnel over SAT, or the NVMe
// miniport. kNvmeType is also the type a newly constructed object reports.
constexpr uint32_t kNativeType = 0x02087853;
constexpr uint32_t kSatType = 0x05087853;
constexpr uint32_t kNvmeType = 0x06087853;

// Byte i is i * 7 + seed, cut to eight bits, so pattern(16, 0x40) begins 40 47 4E 55. Since 7 is
// odd, the values repeat only after 256 bytes, and data that lands a few bytes off does not
// compare equal. Different seeds keep the sources of data apart.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// The two answers have different seeds, 3 and 9, so a test that compares the received data also
// proves which road answered: the ATA tunnel gives kReply, the NVMe vendor read gives kVendorRead.
const Bytes kReply = pattern(4096, 3);
const Bytes kVendorRead = pattern(4096, 9);

// The tunnel as the 7853 drives answer it, with the library's key.
nlohmann::json tunnelAta(const nlohmann::json& base) {
  // Works on a copy, so the settings of the preset that are not named here stay in force.
  nlohmann::json a = base;
  a["vendorTunnel"] = true;
  a["tunnelKey"] = vendorguard::kAccessKey;
  a["tunnelDevice"] = vendorguard::kAccessKeyDevice;
  a["tunnelReply"] = kReply;
  // Eight characters on purpose: the class keeps seven, so the identity test can see the last one
  // dropped.
  a["firmware"] = "ECRAFGHI";
  return a;
}

// Two upper-case digits for each byte without separators, the form in which the machine below
// hands the vendor read's data to the simulated controller. The text buffer needs three bytes for
// the digits and the terminator.
std::string hexText(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02X", v);
    s += t;
  }
  return s;
}

// Drive 0: SATA SSD (native ATA pass-through). Drive 1: ATA SSD behind a SAT bridge that moves
// the host's transfer for a zero count. Drive 2: NVMe SSD under the OpenFabrics miniport (port 2).
void machine(sim::MachineBuilder& b) {
  sim::DriveSpec sata = small(sim::presets::sataDataSsd(0));
  sata.sections["ata"] = tunnelAta(sata.sections["ata"]);
  b.addDrive(sata);
  sim::DriveSpec usb = small(sim::presets::usbBridgedSsd(1));
  usb.sections["ata"] = tunnelAta(usb.sections["ata"]);
  usb.sections["bridge"]["satHostLength"] = true;
  b.addDrive(usb);
  sim::DriveSpec nvme = small(sim::presets::nvmeSsd(2));
  nvme.sections["nvme"]["openFabricsDriver"] = true;
  // Opcode 0xD2 is the one given data here; the tests still expect 0xD0 and 0xD1 to succeed on
  // this drive.
  nvme.sections["nvme"]["vendor"] = {{"D2", {{"data", hexText(kVendorRead)}}}};
  b.addDrive(nvme);
}

// Opens the members and keeps every NVMe request the transport was asked for.
class Cmd7853 : public PCIESCSI7853_ST {
 public:
  using PCIESCSI7853_ST::_stTimeout;
  using PCIESCSI7853_ST::_traceFile;
  using PCIESCSI7853_ST::ControlDriving;
  using PCIESCSI7853_ST::ControlODT;
  using PCIESCSI7853_ST::FlashDriving;
  using PCIESCSI7853_ST::FlashIdCache;
  using PCIESCSI7853_ST::FlashODT;
  using PCIESCSI7853_ST::LastQcTime;
  using PCIESCSI7853_ST::PCIESCSI7853_ST;
  using PCIESCSI7853_ST::SectionCRC;
  using PCIESCSI7853_ST::SectionSectors;

  // One call as the transport received it. param holds sixteen bytes, zeros when the caller passed
  // null, and dataOut is filled just for transfers to the drive.
  struct Request {
    Bytes param;
    uint8_t opcode;
    int direction;
    uint32_t length;
    int timeout;
    bool quiet;
    Bytes dataOut;
  };
  // The override also catches calls the base class makes to itself, which is how the tests see
  // what ST_Set_Parameter or Issue512CdbCmd sent. The request is stored before it goes on to the
  // real transport, so failed commands are counted too. The outgoing bytes are copied because the
  // caller's buffer may be changed or gone by the time a test looks at them.
  int IssueNVMeCmd(const uint8_t* param, uint8_t opcode, int direction, uint8_t* buffer, uint32_t length, int timeout,
                   bool quiet) override {
    Request r{param ? Bytes(param, param + 16) : Bytes(16, 0), opcode, direction, length, timeout, quiet, {}};
    if (direction == kToDrive && buffer) r.dataOut.assign(buffer, buffer + length);
    requests.push_back(r);
    return PCIESCSI7853_ST::IssueNVMeCmd(param, opcode, direction, buffer, length, timeout, quiet);
  }
  // The log is read back through its path, so text still held in the object's buffer has to be
  // flushed first or the search would miss it.
  std::string logText() {
    FlushLog();
    return flashtest::readFile(GetLogPath());
  }
  std::vector<Request> requests;
};

// Assembles the value byte by byte, so the result does not depend on the host's byte order or on
// the pointer's alignment. The bytes 40 01 00 00 give 0x140.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The class's objects on a machine that `Build` makes.
template <void (*Build)(sim::MachineBuilder&)>
class On7853Machine : public ::testing::Test {
 protected:
  // The order of these three members matters: they are built from top to bottom and destroyed in
  // reverse, so the simulated machine goes down while the virtual time and the test's folder still
  // exist.
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  ScopedMachine m{Build};

  // The folder has to exist because make() names it as the place for the log. Taking the check
  // reports here throws away what came before, so the reports a test takes later are its own.
  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
  }
  // An object on drive `n` switched to `type` (the drive opened by its number).
  std::unique_ptr<Cmd7853> make(uint32_t n, uint32_t type) {
    // Zeroed first, so that the drive number is the one thing the descriptor says. The constructor
    // opens nothing; the drive is opened by SetDeviceType, whose result is the handle.
    UFWDeviceDesc desc{};
    desc.driveNumber = n;
    auto c = std::make_unique<Cmd7853>(&desc, "logs");
    // This has to be an EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed open is therefore reported, and the test goes on with
    // the object.
    EXPECT_NE(c->SetDeviceType(type), INVALID_HANDLE_VALUE);
    return c;
  }
};

class Class7853 : public On7853Machine<machine> {
 protected:
  sim::AtaDevice& ata(int n) { return *m->drive(n)->ata(); }
  // Returns a copy of the records as they stand now. A test that sends more commands has to call
  // this again to see them.
  std::vector<sim::AtaTunnelRecord> tunnel(int n) { return ata(n).tunnelCommands(); }
  std::vector<sim::NvmeCommand> vendor() { return m->drive(2)->nvme()->vendorCommands(); }
  // Counts both forms of the native pass-through, including requests the drive aborted. That makes
  // it a wider count than tunnel(), which has no record of a submission stopped by an injected
  // error. Commands over SAT are not in it.
  size_t ataRequests() {
    return m->log().forIoctl(IOCTL_ATA_PASS_THROUGH_DIRECT).size() + m->log().forIoctl(IOCTL_ATA_PASS_THROUGH).size();
  }
};

// What a tunnel command must carry: features, count, device, command, bytes moved.
struct Registers {
  uint8_t features, count, device, command;
  uint32_t bytes;
};

// OR-ing the three LBA registers checks in one comparison that all of them are zero, since one set
// bit in any of them would show in the result.
void expectRegisters(const sim::AtaTunnelRecord& r, const Registers& e) {
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.registers.features, e.features);
  EXPECT_EQ(r.registers.count, e.count);
  EXPECT_EQ(r.registers.device, e.device);
  EXPECT_EQ(r.registers.command, e.command);
  EXPECT_EQ(r.registers.lbaLow | r.registers.lbaMid | r.registers.lbaHigh, 0);
  EXPECT_EQ(r.dataBytes, e.bytes);
}

// The key travels in four registers, low byte first: count, LBA low, LBA mid, LBA high. A key of
// 0x11223344 would arrive as 44, 33, 22, 11. The command moves no data, and the device register
// has to carry its own fixed value beside the key.
void expectKey(const sim::AtaTunnelRecord& r) {
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.registers.command, 0xE0);
  EXPECT_EQ(r.registers.features, 0);
  const uint32_t key = uint32_t(r.registers.count) | uint32_t(r.registers.lbaLow) << 8 |
                       uint32_t(r.registers.lbaMid) << 16 | uint32_t(r.registers.lbaHigh) << 24;
  EXPECT_EQ(key, vendorguard::kAccessKey);
  EXPECT_EQ(r.registers.device, vendorguard::kAccessKeyDevice);
  EXPECT_EQ(r.dataBytes, 0u);
}

}  // namespace

// Runs the same checks for both constructors, one given a log folder and one given an open FILE.
// The comparison of open handles before and after shows that neither touches the drive, although
// the descriptor names one.
TEST_F(Class7853, ConstructionTakesTheDefaultsAndOpensNothing) {
  FILE* shared = std::fopen("shared.log", "w");
  ASSERT_NE(shared, nullptr);
  UFWDeviceDesc desc{};
  desc.driveNumber = 2;
  for (const bool byFolder : {true, false}) {
    SCOPED_TRACE(byFolder ? "log folder" : "shared log");
    const size_t before = platform::openHandleCount();
    auto c = byFolder ? std::make_unique<Cmd7853>(&desc, "logs") : std::make_unique<Cmd7853>(&desc, shared);
    EXPECT_EQ(platform::openHandleCount(), before);
    EXPECT_EQ(c->GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(c->GetDeviceType(), 0x06087853u);
    EXPECT_EQ(c->GetTimeout(), 20);
    EXPECT_STREQ(c->GetFWVersionText(), "");
    EXPECT_EQ(c->FlashDriving | c->FlashODT | c->ControlDriving | c->ControlODT, 0u);
    EXPECT_EQ(c->LastQcTime, 0);
    EXPECT_TRUE(std::all_of(std::begin(c->SectionSectors), std::end(c->SectionSectors), [](uint16_t v) { return !v; }));
    EXPECT_TRUE(std::all_of(std::begin(c->SectionCRC), std::end(c->SectionCRC), [](uint32_t v) { return !v; }));
    EXPECT_TRUE(std::all_of(std::begin(c->FlashIdCache), std::end(c->FlashIdCache), [](uint8_t v) { return !v; }));
    EXPECT_EQ(c->_traceFile, nullptr);
    EXPECT_EQ(c->GetFixedCode(), 26u);
    EXPECT_EQ(c->GetCmdBlockMode(), 0u);
  }
  // The test opened this stream and closes it itself, after the object that logged to it has gone
  // out of scope at the end of its loop pass.
  std::fclose(shared);
}

// A record whose flash the clock table does not know has no interface that runs at any clock:
// the code write stops before anything reaches the drive or the caller's buffers change.
TEST_F(Class7853, TheCodeWriteOfAnUnknownFlashSendsNothing) {
  auto c = make(2, kNvmeType);
  uint8_t param[1024] = {};
  // Filled with a value other than zero, so that clearing the buffer would be noticed as well as
  // writing to it.
  Bytes info(8192, 0x5C);
  const Bytes before = info;
  EXPECT_EQ(c->Dev_WriteCodeBlock(nullptr, nullptr, c.get(), param, info.data(), 0, -1, 5, 2, 0, nullptr, nullptr, 0,
                                  0, 0, 0, 0),
            1);
  EXPECT_EQ(info, before);
  EXPECT_EQ(c->Dev_WriteCodeBlock(nullptr, nullptr, nullptr, param, info.data(), 0, -1, 5, 2, 0, nullptr, nullptr, 0,
                                  0, 0, 0, 0),
            1);
  EXPECT_EQ(c->ApplyOfflineSettings(c.get(), nullptr), -1);
  c->CodeWriteHook();
  // Two reports are the total for the whole sequence above, not for one call. The reports gathered
  // before the test were dropped in SetUp.
  EXPECT_EQ(UFWTakeCheckReports().size(), 2u);
  EXPECT_TRUE(c->requests.empty());
  EXPECT_TRUE(vendor().empty());
  const std::string log = c->logText();
  EXPECT_NE(log.find("flash ability check fail: interface=2 clk=400 board1v2=0"), std::string::npos);
  EXPECT_NE(log.find("LegacyMax=0, T1Max=0, T2Max=0, T3Max=0"), std::string::npos);
}

// On this road the caller's time-out and quiet flag reach the transport unchanged, whereas the ATA
// tunnel uses the object's own time-out. The sixteen block bytes become dwords 12 to 15, low byte
// first: 40 47 4E 55 arrives as 0x554E4740 in dword 12.
TEST_F(Class7853, TheNvmeKindPassesEveryArgumentToTheTransport) {
  auto c = make(2, kNvmeType);
  const Bytes block = pattern(16, 0x40);
  ASSERT_EQ(c->MyIssueNVMeCmd(block.data(), 0xD1, 0, nullptr, 0, 7, true), 0);
  ASSERT_EQ(c->requests.size(), 1u);
  EXPECT_EQ(c->requests[0].timeout, 7);
  EXPECT_TRUE(c->requests[0].quiet);
  EXPECT_EQ(c->requests[0].param, block);
  const auto received = vendor();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].opcode(), 0xD1);
  EXPECT_EQ(received[0].cdw12, le32(&block[0]));
  EXPECT_EQ(received[0].cdw13, le32(&block[4]));
  EXPECT_EQ(received[0].cdw14, le32(&block[8]));
  EXPECT_EQ(received[0].cdw15 & 0xFFFF, le32(&block[12]) & 0xFFFF);  // the CRC takes the upper half

  Bytes data(4096, 0);
  ASSERT_EQ(c->MyIssueNVMeCmd(block.data(), 0xD2, 1, data.data(), 4096, 30, false), 0);
  EXPECT_EQ(data, kVendorRead);
  EXPECT_EQ(c->requests.back().timeout, 30);
  EXPECT_FALSE(c->requests.back().quiet);
  // Neither pass-through road was used, so both commands went through the miniport alone.
  EXPECT_EQ(ataRequests(), 0u);
  EXPECT_TRUE(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).empty());
}

TEST_F(Class7853, TheAtaTunnelSendsKeySubmissionKeyAndData) {
  auto c = make(1, kSatType);
  const Bytes block = pattern(16, 0x90);
  Bytes data(4096, 0);
  ASSERT_EQ(c->MyIssueNVMeCmd(block.data(), 0xD2, 1, data.data(), 4096, 99, true), 0);
  EXPECT_EQ(data, kReply);
  EXPECT_TRUE(c->requests.empty());
  const auto t = tunnel(1);
  ASSERT_EQ(t.size(), 4u);
  expectKey(t[0]);
  // The submission moves one sector, hence count 1 and 512 bytes. The data phase further down
  // moves 4096 bytes, which is 4096 / 512 = 8 sectors, and uses another features value, device
  // value and command for reading.
  expectRegisters(t[1], {0xF1, 1, 0xA0, 0x31, 512});
  expectKey(t[2]);
  expectRegisters(t[3], {0xF3, 8, 0xE0, 0x21, 4096});
  // The submission: the NVMe command (opcode, dword 10 = 1024 dwords, the block in dwords
  // 12-15) and zeros to 512 bytes.
  Bytes submission(512, 0);
  submission[0] = 0xD2;
  // Dword 10 starts at byte 40 and is stored low byte first. 4096 / 4 = 1024 = 0x400, so byte 40
  // stays 0 and byte 41 becomes 4. The block follows at byte 48, where dword 12 starts.
  submission[41] = 0x04;
  std::copy(block.begin(), block.end(), submission.begin() + 48);
  EXPECT_EQ(t[1].dataOut, submission);
  // Every command went with the object's time-out, not the caller's.
  const auto sent = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
  // All four steps went as SCSI pass-through requests. The caller asked for 99 seconds, and each
  // carries 20, the default the object was built with.
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_EQ(r.timeout, 20u);
}

TEST_F(Class7853, TheDataPhaseByDirectionAndLength) {
  struct Case {
    const char* name;
    int drive;
    uint32_t type;
    uint8_t opcode;
    int direction;
    uint32_t length;
    Registers data;
  };
  // The count register holds length / 512 cut to eight bits. 131072 / 512 = 256 leaves 0, and 16 /
  // 512 is 0 as well, so a zero count stands for two very different lengths and the bytes moved
  // are checked separately. A command without data still has a data phase, made of one sector of
  // zeros.
  const Case cases[] = {
      {"no data: 512 zero bytes out", 0, kNativeType, 0xD0, 0, 0, {0xF2, 1, 0xA0, 0x31, 512}},
      {"512 bytes in", 0, kNativeType, 0xD2, 1, 512, {0xF3, 1, 0xE0, 0x21, 512}},
      {"128 KiB out: the count's low 8 bits", 0, kNativeType, 0xD1, 2, 131072, {0xF2, 0, 0xA0, 0x31, 131072}},
      {"16 bytes out under a zero count", 1, kSatType, 0xD1, 2, 16, {0xF2, 0, 0xA0, 0x31, 16}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make(k.drive, k.type);
    // Three of the cases use drive 0, and its records would add up from case to case. Cleared
    // here, index 3 is the data phase of the current command.
    ata(k.drive).clearTunnelCommands();
    Bytes data = k.direction == 2 ? pattern(k.length, 5) : Bytes(k.length, 0);
    ASSERT_EQ(c->MyIssueNVMeCmd(nullptr, k.opcode, k.direction, data.data(), k.length, 5, false), 0);
    const auto t = tunnel(k.drive);
    ASSERT_EQ(t.size(), 4u);
    expectRegisters(t[3], k.data);
    if (k.direction == 0) {
      EXPECT_EQ(t[3].dataOut, Bytes(512, 0));
    }
    if (k.direction == 2) {
      EXPECT_EQ(t[3].dataOut, data);
    }
    if (k.direction == 1) {
      // The caller asked for less than the full reply, so the data is compared with the first
      // bytes of kReply.
      EXPECT_TRUE(std::equal(data.begin(), data.end(), kReply.begin()));
    }
  }
}

TEST_F(Class7853, AFailedTunnelStepEndsTheCommand) {
  uint8_t data[512] = {};
  {
    SCOPED_TRACE("the submission aborted: no second key");
    auto c = make(0, kNativeType);
    // The fault hits command 0x31, which carries the submission, and is spent after one use. Two
    // requests leave the host, the key and the submission, but the aborted one leaves no tunnel
    // record, so the list holds just the key.
    sim::Fault f{sim::Fault::Kind::AtaError, 0, 0x31};
    f.remaining = 1;
    m->drive(0)->faults().add(f);
    EXPECT_EQ(c->MyIssueNVMeCmd(nullptr, 0xD2, 1, data, 512, 5, false), 1);
    const auto t = tunnel(0);
    ASSERT_EQ(t.size(), 1u);
    expectKey(t[0]);
    EXPECT_EQ(ataRequests(), 2u);
  }
  {
    SCOPED_TRACE("a key the drive does not take: nothing else sent, the tunnel stays locked");
    auto c = make(1, kSatType);
    // One bit of the drive's key is changed, so the key the class sends no longer matches.
    // ReadIdentityBytes also starts with the key and stops when it is refused, which is why it
    // adds one record and not a whole command.
    ata(1).config().tunnelKey = vendorguard::kAccessKey ^ 1;
    EXPECT_EQ(c->MyIssueNVMeCmd(nullptr, 0xD2, 1, data, 512, 5, false), 1);
    auto t = tunnel(1);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].accepted);
    EXPECT_EQ(c->ReadIdentityBytes(data, 7), 1);
    EXPECT_EQ(tunnel(1).size(), 2u);
  }
  {
    SCOPED_TRACE("a direction the tunnel does not have: refused, nothing sent");
    auto c = make(0, kNativeType);
    const size_t before = ataRequests();
    // Empties the list, so that the report compared below can come from the refused direction
    // alone. The report's text is the condition that failed, here the literal 0.
    UFWTakeCheckReports();
    EXPECT_EQ(c->MyIssueNVMeCmd(nullptr, 0xD1, 3, data, 512, 5, false), 1);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"0"});
    EXPECT_EQ(ataRequests(), before);
  }
}

// FillNvmeCommand is called directly, without a drive. For the vendor opcodes dword 10 is the
// length in dwords, 1026 / 4 = 256, and it is 0 when the direction says no data, even if a length
// is given. Firmware download stores one less than the dword count: 4096 / 4 - 1 = 1023, and 2
// bytes give 0 - 1 = 0xFFFFFFFF.
TEST_F(Class7853, FillNvmeCommandByOpcode) {
  struct Case {
    const char* name;
    int opcode, direction, length;
    Bytes block;
    uint32_t nsid, cdw10, cdw11, cdw12, cdw13;
  };
  Bytes block90(16, 0);
  block90[0] = 0x90;
  Bytes read(16, 0);
  // For read and write the block's bytes 0-3 are the starting block, 0x140 = 320, and byte 8 is
  // the number of blocks. The command holds that number less one, so 8 becomes 7 in dword 12.
  read[0] = 0x40;
  read[1] = 0x01;
  read[8] = 0x08;
  const Case cases[] = {
      {"vendor read of 512", 0xD2, 1, 512, block90, 0, 128, 0, 0x90, 0},
      {"vendor without data", 0xD0, 0, 512, block90, 0, 0, 0, 0x90, 0},
      {"vendor write, dwords truncated", 0xD1, 2, 1026, block90, 0, 256, 0, 0x90, 0},
      {"firmware download of 4096", 0x11, 2, 4096, Bytes(16, 0), 0, 1023, 0, 0, 0},
      {"read: 8 blocks from block 320", 0x02, 1, 4096, read, 1, 0x140, 0, 7, 0},
      {"write: CDW10 from block bytes 0-3", 0x01, 2, 4096, read, 1, 0x140, 0, 7, 0},
      {"flush", 0x00, 0, 0, read, 1, 0, 0, 0, 0},
      {"identify: namespace 0", 0x06, 1, 4096, read, 0, 0, 0, 0, 0},
      {"firmware download of 2 bytes: -1", 0x11, 2, 2, Bytes(16, 0), 0, 0xFFFFFFFF, 0, 0, 0},
      {"a negative length truncates toward zero", 0xD1, 2, -6, block90, 0, 0xFFFFFFFF, 0, 0x90, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint8_t command[64];
    std::memset(command, 0, sizeof command);
    command[4] = 0x77;  // namespace left from an earlier use: each opcode sets it or leaves it
    ASSERT_EQ(PCIESCSI7853_ST::FillNvmeCommand(k.block.data(), k.direction, k.opcode, k.length, command), 0);
    EXPECT_EQ(command[0], k.opcode);
    // Opcodes up to 6 set the namespace themselves, to 1 or 0 by the table. The others must leave
    // the 0x77 placed above, so the nsid column has no meaning in their rows.
    if (k.opcode <= 0x06) {
      EXPECT_EQ(le32(command + 4), k.nsid);
    } else {
      EXPECT_EQ(le32(command + 4), 0x77u);
    }
    EXPECT_EQ(le32(command + 40), k.cdw10);
    EXPECT_EQ(le32(command + 44), k.cdw11);
    EXPECT_EQ(le32(command + 48), k.cdw12);
    EXPECT_EQ(le32(command + 52), k.cdw13);
    EXPECT_EQ(le32(command + 56) | le32(command + 60), 0u);
  }
  // A full vendor block lands in dwords 12-15 as four little-endian words.
  const Bytes full = pattern(16, 1);
  // Eight bytes of data are two dwords, the value expected in dword 10 below.
  uint8_t command[64] = {};
  PCIESCSI7853_ST::FillNvmeCommand(full.data(), 2, 0xC1, 8, command);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), command + 48));
  EXPECT_EQ(le32(command + 40), 2u);
}

TEST_F(Class7853, TheControllerIdentityAndTheRevisionText) {
  {
    SCOPED_TRACE("ATA: words 23-26, each word's bytes swapped, seven characters");
    auto c = make(0, kNativeType);
    // The fill value shows whether the ATA road writes to the caller's buffer. On that road the
    // call changes just the object's revision text.
    Bytes buffer(4096, 0xEE);
    EXPECT_EQ(c->IdentifyController(buffer.data(), 4096), 0);
    EXPECT_STREQ(c->GetFWVersionText(), "ECRAFGH");
    EXPECT_EQ(buffer, Bytes(4096, 0xEE));  // the caller's buffer is not filled
  }
  auto c = make(2, kNvmeType);
  Bytes buffer(4096, 0);
  {
    SCOPED_TRACE("NVMe: a failed identify leaves the text");
    // The fault is bound to opcode 0x06, so the key that goes first still succeeds and the
    // identify itself is what fails. It is spent after one use, and the later blocks start on a
    // drive that answers.
    sim::Fault f{sim::Fault::Kind::NvmeStatus, IOCTL_SCSI_MINIPORT, 0x06};
    f.nvmeSc = 0x06;
    f.remaining = 1;
    m->drive(2)->faults().add(f);
    EXPECT_EQ(c->IdentifyController(buffer.data(), 4096), 1);
    EXPECT_STREQ(c->GetFWVersionText(), "");
  }
  {
    SCOPED_TRACE("NVMe: a buffer below 4096 bytes is refused, nothing sent");
    const size_t before = m->log().forIoctl(IOCTL_SCSI_MINIPORT).size();
    EXPECT_EQ(c->IdentifyController(buffer.data(), 512), 1);
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"len>=sizeof(ADMIN_IDENTIFY_CONTROLLER)"});
    EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_MINIPORT).size(), before);
  }
  {
    SCOPED_TRACE("NVMe: the key, then bytes 64-71 of the identify data");
    EXPECT_EQ(c->IdentifyController(buffer.data(), 4096), 0);
    EXPECT_STREQ(c->GetFWVersionText(), "VN7R2B1");
    // Identify is an admin command and not one of the vendor commands, so the last vendor command
    // recorded is the key. Its value sits in dword 13, bytes 4-7 of the block, while dword 12
    // stays 0.
    const auto key = vendor().back();
    EXPECT_EQ(key.opcode(), 0xD0);
    EXPECT_EQ(key.cdw12, 0u);
    EXPECT_EQ(key.cdw13, vendorguard::kAccessKey);
  }
  {
    SCOPED_TRACE("the firmware revision: seven bytes, no terminator");
    uint8_t out[8];
    // The eighth byte keeps 0xEE although a length of 8 was passed. A caller that wants a C string
    // has to add the terminator itself.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(c->ReadIdentityBytes(out, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), "VN7R2B1");
    EXPECT_EQ(out[7], 0xEE);
  }
  {
    SCOPED_TRACE("the firmware revision after a failed key: 1, no identify");
    sim::Fault f{sim::Fault::Kind::NvmeStatus, IOCTL_SCSI_MINIPORT, 0xD0};
    f.nvmeSc = 0x06;
    f.remaining = 1;
    m->drive(2)->faults().add(f);
    const size_t before = m->log().forIoctl(IOCTL_SCSI_MINIPORT).size();
    uint8_t out[8] = {};
    EXPECT_EQ(c->ReadIdentityBytes(out, 8), 1);
    // Exactly one more miniport request: the key that failed. The identify was not sent, and the
    // output buffer stays zero.
    EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_MINIPORT).size(), before + 1);
    EXPECT_EQ(out[0], 0);
  }
}

// Before sending, ST_Set_Parameter writes the low bytes of the four drive-strength and ODT members
// into bytes 224-227 of the caller's own block. 0x102 is stored as 02 and 0x1FF as FF, so the
// block compared afterwards is the changed one.
TEST_F(Class7853, TheParameterBlockGoesBehindItsPageInOneTransfer) {
  auto c = make(2, kNvmeType);
  c->FlashDriving = 0x102;
  c->FlashODT = 3;
  c->ControlDriving = 0x1FF;
  c->ControlODT = 0;
  Bytes block = pattern(1024, 11);
  Bytes expected = block;
  expected[224] = 0x02;
  expected[225] = 0x03;
  expected[226] = 0xFF;
  expected[227] = 0x00;
  ASSERT_EQ(c->ST_Set_Parameter(1, c->GetHandle(), 0, block.data()), 0);
  EXPECT_EQ(block, expected);
  ASSERT_EQ(c->requests.size(), 1u);
  const auto& r = c->requests[0];
  EXPECT_EQ(r.opcode, 0xD1);
  EXPECT_EQ(r.direction, 2);
  // One transfer carries the 512-byte page and the 1024-byte block right behind it, 1536 bytes
  // together. Bytes 4-7 of the command block repeat that total.
  EXPECT_EQ(r.length, 1536u);
  EXPECT_EQ(r.timeout, 100);
  EXPECT_EQ(r.param[0], 0x66);
  EXPECT_EQ(le32(&r.param[4]), 1536u);
  Bytes page(512, 0);
  page[0] = 0x06;
  page[1] = 0xF6;
  page[2] = 0xBB;
  EXPECT_TRUE(std::equal(page.begin(), page.end(), r.dataOut.begin()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r.dataOut.begin() + 512));
}

TEST_F(Class7853, ThePageTransferBySizeAndMode) {
  struct Transfer {
    uint8_t opcode;
    int direction;
    uint32_t length, header;
  };
  struct Case {
    const char* name;
    int mode, length, answer;
    std::vector<Transfer> transfers;
  };
  // The data length is rounded up to whole 512-byte sectors and the page adds 512: 100 gives 512 +
  // 512 = 1024, and 513 gives 1024 + 512 = 1536. Mode 0 sends page and data together. Mode 1 sends
  // the page and then reads the answer. Mode 2 sends the page alone, while its header still names
  // the padded total.
  const Case cases[] = {
      {"mode 0, 100 bytes", 0, 100, 0, {{0xD1, 2, 1024, 1024}}},
      {"mode 0, 512 bytes", 0, 512, 0, {{0xD1, 2, 1024, 1024}}},
      {"mode 0, 513 bytes", 0, 513, 0, {{0xD1, 2, 1536, 1536}}},
      {"mode 1 without data is the page alone", 1, 0, 0, {{0xD1, 2, 512, 512}}},
      {"mode 1, 4096 bytes", 1, 4096, 0, {{0xD1, 2, 512, 512}, {0xD2, 1, 4096, 4096}}},
      {"mode 2 keeps the padded size", 2, 100, 0, {{0xD1, 2, 512, 1024}}},
      {"mode 5", 5, 100, -2, {}},
  };
  const Bytes page = pattern(512, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make(2, kNvmeType);
    // Mode 1 receives, so its buffer starts as zeros and the comparison with kVendorRead proves
    // that data arrived. The other modes start with bytes that can be recognised in the transfer.
    Bytes data = k.mode == 1 ? Bytes(k.length, 0) : pattern(k.length, 2);
    UFWTakeCheckReports();
    EXPECT_EQ(c->Issue512CdbCmd(page.data(), data.data(), k.length, k.mode, 33), k.answer);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(c->requests.size(), k.transfers.size());
    for (size_t i = 0; i < k.transfers.size(); ++i) {
      const auto& r = c->requests[i];
      EXPECT_EQ(r.opcode, k.transfers[i].opcode);
      EXPECT_EQ(r.direction, k.transfers[i].direction);
      EXPECT_EQ(r.length, k.transfers[i].length);
      EXPECT_EQ(r.param[0], 0x66);
      EXPECT_EQ(le32(&r.param[4]), k.transfers[i].header);
      EXPECT_EQ(r.timeout, 33);
      EXPECT_FALSE(r.quiet);
      if (r.direction == 2) {
        // The page, the data, zeros to the end.
        Bytes expected(r.length, 0);
        std::copy(page.begin(), page.end(), expected.begin());
        if (k.mode == 0) std::copy(data.begin(), data.end(), expected.begin() + 512);
        EXPECT_EQ(r.dataOut, expected);
      }
    }
    if (k.mode == 1 && k.length) {
      EXPECT_EQ(data, kVendorRead);
    }
    if (k.answer == -2) {
      EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"0"});
    }
  }
  // A failed page transfer: the answer is still asked for, and the result is -2.
  auto c = make(2, kNvmeType);
  // Just the first 0xD1 fails. The read after it still runs and fills the buffer, so a caller must
  // go by the result and not by the presence of data.
  sim::Fault f{sim::Fault::Kind::NvmeStatus, IOCTL_SCSI_MINIPORT, 0xD1};
  f.nvmeSc = 0x06;
  f.remaining = 1;
  m->drive(2)->faults().add(f);
  Bytes data(4096, 0);
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), data.data(), 4096, 1, 10), -2);
  ASSERT_EQ(c->requests.size(), 2u);
  EXPECT_EQ(data, kVendorRead);
  // A failed answer alone gives -2 too.
  f.opcode = 0xD2;
  m->drive(2)->faults().add(f);
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), data.data(), 4096, 1, 10), -2);
}

// The text is formatted into a limited buffer: 5000 characters come out as 4095. The first line is
// 32 characters long, so the file ends at 32 + 4095 = 4127 bytes. With no file open the call does
// nothing and creates none.
TEST_F(Class7853, TheTraceFileTakesTextOnlyWhileOpen) {
  auto c = make(2, kNvmeType);
  c->TraceToFile("never %s", "written");
  EXPECT_FALSE(std::filesystem::exists("trace.txt"));
  c->_traceFile = std::fopen("trace.txt", "w");
  ASSERT_NE(c->_traceFile, nullptr);
  c->TraceToFile("PCIESCSI7853_ST::%s %d", "Dev_SetFWSeed", 5);
  EXPECT_EQ(flashtest::readFile("trace.txt"), "PCIESCSI7853_ST::Dev_SetFWSeed 5");  // flushed at once
  const std::string longText(5000, 'x');
  c->TraceToFile("%s", longText.c_str());
  EXPECT_EQ(flashtest::readFile("trace.txt").size(), 32u + 4095u);
}

// Sends the key on all three roads, with a refusal on the NVMe and SAT roads because failure
// messages are where a command's bytes would most easily slip into the log. Each object has its
// own log, and all three are searched.
TEST_F(Class7853, TheKeyNeverReachesTheLog) {
  uint8_t data[4096] = {};
  auto nvme = make(2, kNvmeType);
  sim::Fault f{sim::Fault::Kind::NvmeStatus, IOCTL_SCSI_MINIPORT, 0xD0};
  f.nvmeSc = 0x06;
  f.remaining = 1;
  m->drive(2)->faults().add(f);
  EXPECT_NE(nvme->SetAPKey(), 0);  // a failure the transport logs
  EXPECT_EQ(nvme->ReadIdentityBytes(data, 7), 0);
  auto sat = make(1, kSatType);
  EXPECT_EQ(sat->MyIssueNVMeCmd(nullptr, 0xD2, 1, data, 4096, 5, false), 0);
  ata(1).config().tunnelKey = 0;
  EXPECT_NE(sat->SetAPKey(), 0);  // the SCSI status of the refusal
  auto native = make(0, kNativeType);
  EXPECT_EQ(native->ReadIdentityBytes(data, 7), 0);
  for (Cmd7853* c : {nvme.get(), sat.get(), native.get()}) {
    // A known line is written and found first. Without it, an empty or unreadable log would pass
    // the search below for the wrong reason.
    c->outputInfo("the log is written");
    std::string log = c->logText();
    ASSERT_NE(log.find("the log is written"), std::string::npos);
    // Brought to upper case so that hexadecimal text in lower case is found too. The forms cover
    // the key as one number, as bytes in either order with and without spaces, and in decimal.
    std::transform(log.begin(), log.end(), log.begin(), [](unsigned char ch) { return std::toupper(ch); });
    for (const char* form : {"6B3D91A7", "A7913D6B", "A7 91 3D 6B", "6B 3D 91 A7", "1799197095"})
      EXPECT_EQ(log.find(form), std::string::npos) << form;
  }
}

// ---- The vendor command set's named-area read and command-block mode ----

namespace {
// Adds nothing to the fixture; it gives these tests a suite name of their own. cmd, h(), drive()
// and journal() come from the base.
class NamedArea : public vendortest::VendorSenderFixture {};
}  // namespace

TEST_F(NamedArea, TheKindAndTheInterfaceCodeNameTheArea) {
  struct Case {
    const char* name;
    int kind;
    uint32_t code, a, b;
    const char* area;  // null: refused, nothing sent
  };
  // Kind 1 reads INFO. Kind 2 picks IF23 for the listed codes and IF2F otherwise. (128, 255, 11)
  // and (25, 254, 12) are each one value away from an IF23 row, which shows that the second and
  // third numbers count too. Codes 96, 103 and 104 reach IF23 without the 255 those rows need.
  const Case cases[] = {
      {"kind 1", 1, 0, 0, 0, "INFO"},
      {"(128, 255, 10)", 2, 128, 255, 10, "IF23"},
      {"(25, 255, 12)", 2, 25, 255, 12, "IF23"},
      {"(133, 255, 14)", 2, 133, 255, 14, "IF23"},
      {"(35, 255, 12)", 2, 35, 255, 12, "IF23"},
      {"(38, 255, 12)", 2, 38, 255, 12, "IF23"},
      {"code 96", 2, 96, 0, 0, "IF23"},
      {"code 103", 2, 103, 1, 2, "IF23"},
      {"code 104", 2, 104, 0, 0, "IF23"},
      {"(128, 255, 11)", 2, 128, 255, 11, "IF2F"},
      {"(25, 254, 12)", 2, 25, 254, 12, "IF2F"},
      {"kind 3", 3, 128, 255, 10, nullptr},
  };
  uint8_t buffer[528];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The journal belongs to the drive and would grow over the rows; cleared here, it shows just
    // the read of this row.
    sim::vendor::clearJournal(drive());
    const int r = cmd->NT_ReadNamedArea(1, h(), 0, nullptr, buffer, k.kind, k.code, k.a, k.b);
    const auto j = journal();
    if (!k.area) {
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(j.empty());
      continue;
    }
    // 1 is the answer for a refused kind, so any other value means the read was attempted. What
    // was sent is checked below instead of the exact result.
    EXPECT_NE(r, 1);
    ASSERT_EQ(j.size(), 1u);
    vendortest::Bytes expected = vendortest::cdb16({0x06, 0x05});
    // The area's four letters go into bytes 2-5 of the command as plain characters, without a
    // terminator.
    std::memcpy(expected.data() + 2, k.area, 4);
    expected[8] = 0x80;
    EXPECT_EQ(j[0].cdb, expected);
    EXPECT_EQ(j[0].transferLength, 528u);
  }
}

// The mode is worked out from the current device type and does not stick: it goes from 0 to 2 and
// back to 0 as the type changes.
TEST_F(NamedArea, TheCommandBlockModeFollowsTheController) {
  EXPECT_EQ(cmd->GetCmdBlockMode(), 0u);
  cmd->SetDeviceType(0x01018623);
  EXPECT_EQ(cmd->GetCmdBlockMode(), 2u);
  cmd->SetDeviceType(UFW_TYPE_USB_FW_UPDATE);
  EXPECT_EQ(cmd->GetCmdBlockMode(), 0u);
}

// Checks the simulated drive itself, through the static pass-through call and a raw handle, so
// that the tunnel tests above rest on a drive that really refuses what is out of order. The order
// of the steps is the test, because each one depends on the lock state the previous one left.
TEST_F(Class7853, TheSimulatedDriveTakesTunnelCommandsOnlyBehindAGoodKey) {
  HANDLE h = UFWInterface::_static_MyCreateHandle(0, true, false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint8_t k0 = static_cast<uint8_t>(vendorguard::kAccessKey),
                k1 = static_cast<uint8_t>(vendorguard::kAccessKey >> 8),
                k2 = static_cast<uint8_t>(vendorguard::kAccessKey >> 16),
                k3 = static_cast<uint8_t>(vendorguard::kAccessKey >> 24);
  // Whether the drive ended the command without ERR.
  auto run = [&](std::vector<uint8_t> registers, int direction) {
    alignas(8) uint8_t data[512] = {};
    uint8_t previous[8] = {}, current[8] = {}, returned[8] = {};
    // The registers are given in the order features, count, LBA low, mid, high, device, command.
    // The eighth byte stays 0.
    std::copy(registers.begin(), registers.end(), current);
    EXPECT_EQ(UFWInterface::_static_MyIssueATACmdHandle(h, previous, current, returned, direction, data,
                                                        direction ? 512 : 0, true, false, 20, false, kNativeType),
              0);
    // After the command, index 6 holds the status register instead of the command, and its bit 0
    // is ERR. The call itself returns 0 even when the drive refused, so the status is what tells.
    return !(returned[6] & 0x01);
  };
  const std::vector<uint8_t> key = {0, k0, k1, k2, k3, vendorguard::kAccessKeyDevice, 0xE0};
  const std::vector<uint8_t> submit = {0xF1, 1, 0, 0, 0, 0xA0, 0x31};
  const std::vector<uint8_t> readData = {0xF3, 1, 0, 0, 0, 0xE0, 0x21};
  EXPECT_FALSE(run(submit, 2));  // no key
  EXPECT_TRUE(run(key, 0));
  EXPECT_FALSE(run(readData, 1));  // a data phase without its submission
  std::vector<uint8_t> otherDevice = key;
  // The key bytes are right and just one bit of the device register differs, which is enough for a
  // refusal. The submission that follows fails too, so the key accepted earlier no longer opens
  // the tunnel.
  otherDevice[5] ^= 0x10;
  EXPECT_FALSE(run(otherDevice, 0));
  EXPECT_FALSE(run(submit, 2));  // still locked
  EXPECT_TRUE(run(key, 0));
  EXPECT_TRUE(run(submit, 2));
  EXPECT_FALSE(run(readData, 1));  // the key was used up by the submission
  // A fresh key is enough to let the data phase through: the submission accepted before the
  // refused read still stands and is not sent again.
  EXPECT_TRUE(run(key, 0));
  EXPECT_TRUE(run(readData, 1));
  // Without the tunnel the commands keep their standard meaning, which this drive does not have.
  ata(0).config().vendorTunnel = false;
  // Either of the two may fail. If the key is already refused, the submission is not sent at all.
  EXPECT_FALSE(run(key, 0) && run(submit, 2));
  UFWInterface::CloseDeviceHandle(h);
}

// ---- The class on drives whose 7853 controller the simulator models ----

namespace {

// Drive 0: SATA SSD, drive 1: ATA SSD behind a SAT bridge, drive 2: NVMe SSD under the
// OpenFabrics miniport; each with the 7853 controller and the library's key.
void controllerMachine(sim::MachineBuilder& b) {
  // The three drives share one controller description, so a difference between the roads in the
  // tests below comes from the transport and not from the controller.
  const nlohmann::json controller = {{"accessKey", vendorguard::kAccessKey},
                                     {"keyDevice", vendorguard::kAccessKeyDevice},
                                     {"romRevision", "EAR53001"}};
  sim::DriveSpec sata = small(sim::presets::sataDataSsd(0));
  sata.sections["ata"]["firmware"] = "SA53F001";
  sata.sections["controller7853"] = controller;
  b.addDrive(sata);
  sim::DriveSpec usb = small(sim::presets::usbBridgedSsd(1));
  usb.sections["ata"]["firmware"] = "SB53F001";
  usb.sections["bridge"]["satHostLength"] = true;
  usb.sections["controller7853"] = controller;
  b.addDrive(usb);
  sim::DriveSpec nvme = small(sim::presets::nvmeSsd(2));
  // The NVMe drive takes its firmware text from the drive's revision, while the two ATA drives
  // take theirs from the ata section. All three are eight characters, of which the class reports
  // seven.
  nvme.revision = "SN53F001";
  nvme.sections["nvme"]["openFabricsDriver"] = true;
  nvme.sections["controller7853"] = controller;
  b.addDrive(nvme);
}

using Class7853OnTheController = On7853Machine<controllerMachine>;

}  // namespace

TEST_F(Class7853OnTheController, TheParameterBlockAndTheRevisionOnEveryPath) {
  struct Case {
    const char* name;
    uint32_t drive, type;
    const char* firmware;
  };
  const Case cases[] = {{"native ATA", 0, kNativeType, "SA53F00"},
                        {"SAT", 1, kSatType, "SB53F00"},
                        {"NVMe miniport", 2, kNvmeType, "SN53F00"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = make(k.drive, k.type);
    Bytes block = pattern(1024, 11);
    c->FlashDriving = 2;
    Bytes id(4096, 0);
    ASSERT_EQ(c->IdentifyController(id.data(), 4096), 0);
    EXPECT_STREQ(c->GetFWVersionText(), k.firmware);
    // The drive's own firmware serves no page transfer: the burner does.
    EXPECT_EQ(c->ST_Set_Parameter(1, c->GetHandle(), 0, block.data()), -2);
    // The same call that failed just before has to work from this stage on. On NVMe the key given
    // by the first IdentifyController does not carry over, so the call fails once more until the
    // key is sent again. The ATA roads bring a key with every tunnel step.
    test7853::toStage(*c, *m->drive(k.drive), sim::c7853::Stage::Burner);
    if (k.type == kNvmeType) {
      // The page transfer is behind the key, which the parameter block does not send itself.
      EXPECT_EQ(c->ST_Set_Parameter(1, c->GetHandle(), 0, block.data()), -2);
    }
    ASSERT_EQ(c->IdentifyController(id.data(), 4096), 0);  // on NVMe it gives the key
    EXPECT_STREQ(c->GetFWVersionText(), "EAB1000");
    ASSERT_EQ(c->ST_Set_Parameter(1, c->GetHandle(), 0, block.data()), 0);
    // The get form of the same page answers the block the drive stored.
    uint8_t page[512] = {0x06, 0xF6, 0xBB, 0x01};
    Bytes back(1024, 0);
    ASSERT_EQ(c->Issue512CdbCmd(page, back.data(), 1024, 1, 10), 0);
    EXPECT_EQ(back, block);
    EXPECT_EQ(back[224], 2);
    // A page the firmware has no handler for fails.
    uint8_t unknown[512] = {0x06, 0xF6, 0x02};
    EXPECT_EQ(c->Issue512CdbCmd(unknown, nullptr, 0, 2, 10), -2);
    // The jump to the ROM code, then the revision names it.
    uint8_t jump[16] = {0x02, 0x01};
    uint8_t zeros[512] = {};
    // The command goes out with 512 zero bytes of data, although its opcode is the one used
    // elsewhere without data. The revision text and the stage then both confirm the move.
    ASSERT_EQ(c->MyIssueNVMeCmd(jump, 0xD0, 2, zeros, 512, 15, false), 0);
    ASSERT_EQ(c->IdentifyController(id.data(), 4096), 0);
    EXPECT_STREQ(c->GetFWVersionText(), "EAR5300");
    EXPECT_EQ(sim::c7853::stage(*m->drive(k.drive)), sim::c7853::Stage::Rom);
  }
}

// Every data-in command of the class tells the drive its length (dword 10 on NVMe, the tunnel's
// sector count on ATA): an answer that comes short fails on either road, and the caller's buffer
// does not pass for an answer.
TEST_F(Class7853OnTheController, ShortAnswersFailOnEitherRoad) {
  struct Road {
    const char* name;
    uint32_t drive, type;
    bool nvme;
  };
  const Road roads[] = {{"SAT", 1, kSatType, false}, {"NVMe miniport", 2, kNvmeType, true}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    sim::Drive& d = *m->drive(road.drive);
    auto c = make(road.drive, road.type);
    // Order matters: the stage comes first and the key after it, since a key given before the move
    // does not count afterwards. Then the parameter block is stored, so that reading it back has
    // something to answer.
    test7853::toStage(*c, d, sim::c7853::Stage::Burner);
    // The page transfers are behind the key, which the parameter block does not send itself.
    ASSERT_EQ(c->SetAPKey(), 0);
    Bytes stored = pattern(1024, 21);
    ASSERT_EQ(c->ST_Set_Parameter(1, c->GetHandle(), 0, stored.data()), 0);
    // The replies are exactly as long as the scans ask for, 4096 and 3072 bytes, so the runs
    // without a fault succeed and a failure can be put down to the cut.
    sim::c7853::setPageReply(d, 0x14, pattern(4096, 2));
    sim::c7853::setPageReply(d, 0x81, pattern(3072, 3));
    uint8_t getBlock[512] = {0x06, 0xF6, 0xBB, 0x01};
    struct Row {
      const char* name;
      uint32_t length;
      std::function<int(uint8_t*)> run;
      // The fault is bound to the request that brings the data, not to the key or the page before
      // it. On NVMe that is the opcode, and on SAT it is the ATA command inside the request.
      int nvmeOpcode, ataCommand;  // the request the short answer hits
    };
    const Row rows[] = {
        {"bad-block scan", 4096, [&](uint8_t* p) { return c->ST_ScanBadBlock(1, c->GetHandle(), 0, 0, p, 0, 16, 0); },
         0xD2, 0x21},
        {"scan windows", 3072, [&](uint8_t* p) { return c->ST_ScanWindows(p, 0, 1, 0, 0); }, 0xD2, 0x21},
        {"parameter block", 1024, [&](uint8_t* p) { return c->Issue512CdbCmd(getBlock, p, 1024, 1, 10); }, 0xD2,
         0x21},
        {"DDR report", 512, [&](uint8_t* p) { return c->Dev_ReadDDR(p, 512, 2); }, 0xD2, 0x21},
        {"controller identity", 512, [&](uint8_t* p) { return c->IdentifyController(p, 4096); }, 0x06, 0xEC},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      // The first run has no fault. It proves that the row works at all and gives the full answer
      // to compare with.
      Bytes whole(4096, 0xEE);
      ASSERT_EQ(r.run(whole.data()), 0);
      sim::Fault f;
      f.kind = sim::Fault::Kind::ShortReply;
      f.ioctl = road.nvme ? IOCTL_SCSI_MINIPORT : IOCTL_SCSI_PASS_THROUGH_DIRECT;
      f.opcode = road.nvme ? r.nvmeOpcode : r.ataCommand;
      f.remaining = 1;
      d.faults().add(f);
      // A new buffer, not the one already filled, so the full answer of the first run cannot be
      // taken for data of the short one.
      Bytes cut(4096, 0xEE);
      EXPECT_NE(r.run(cut.data()), 0);
      d.faults().clear();
      // The miniport's record carries the data behind its 152-byte head: one byte short of the
      // length asked is no whole answer either.
      if (road.nvme && r.nvmeOpcode == 0xD2) {
        sim::Fault one = f;
        one.exactLength = true;
        // For the 4096-byte scan this is 152 + 4096 - 1 = 4247 bytes, the head and all data but
        // the last byte.
        one.length = 152 + r.length - 1;
        d.faults().add(one);
        Bytes oneShort(4096, 0xEE);
        EXPECT_NE(r.run(oneShort.data()), 0) << "one byte short";
        d.faults().clear();
      }
      if (r.length == 4096 || r.length == 1024) {
        EXPECT_NE(Bytes(cut.begin(), cut.begin() + r.length), Bytes(whole.begin(), whole.begin() + r.length));
      }
    }
  }
}

// The native ATA pass-through maps the caller's buffer as it is: one off the adapter's alignment
// travels through an aligned copy, both ways.
TEST_F(Class7853OnTheController, TheNativeAtaRoadBouncesAnOddBuffer) {
  sim::Drive& d = *m->drive(0);
  d.spec().alignmentMask = 15;
  auto c = make(0, kNativeType);
  test7853::toStage(*c, d, sim::c7853::Stage::Burner);
  // Sixteen spare bytes on each side leave room for the offset and for guard bytes. With the array
  // on a 64-byte boundary, the caller's pointer is 1 or 8 bytes past a multiple of 16. At offset 8
  // the data ends at 16 + 8 + 1024 = 1048, inside the 1056 bytes.
  alignas(64) uint8_t area[16 + 1024 + 16];
  for (size_t offset : {1u, 8u}) {
    SCOPED_TRACE(offset);
    // The addresses checked at the end must come from this pass, so the requests of the stage
    // change and of the earlier offset are dropped.
    m->log().clear();
    uint8_t* odd = area + 16 + offset;
    // Out: the DDR buffer straight from the caller's buffer.
    const Bytes staged = pattern(512, static_cast<uint8_t>(offset));
    std::copy(staged.begin(), staged.end(), odd);
    ASSERT_EQ(c->Dev_WriteDDR(odd, 512, 0), 0);
    EXPECT_EQ(sim::c7853::ddrBuffer(d), staged);
    // In: the parameter block the drive keeps, straight into the caller's buffer.
    Bytes block = pattern(1024, static_cast<uint8_t>(offset + 40));
    ASSERT_EQ(c->ST_Set_Parameter(1, c->GetHandle(), 0, block.data()), 0);
    // Wipes the data staged before and sets the guards. The copy back into the unaligned buffer
    // may change its 1024 bytes but not the byte before or after them.
    std::fill(std::begin(area), std::end(area), 0xEE);
    uint8_t page[512] = {0x06, 0xF6, 0xBB, 0x01};
    ASSERT_EQ(c->Issue512CdbCmd(page, odd, 1024, 1, 10), 0);
    EXPECT_EQ(Bytes(odd, odd + 1024), block);
    EXPECT_EQ(odd[-1], 0xEE);
    EXPECT_EQ(odd[1024], 0xEE);
    const auto sent = m->log().forIoctl(IOCTL_ATA_PASS_THROUGH_DIRECT);
    ASSERT_FALSE(sent.empty());
    // With a mask of 15 the low four address bits must be zero. The caller's pointer has some of
    // them set, so an address that passes belongs to the aligned copy.
    for (const auto& rec : sent) EXPECT_EQ(rec.dataAddress & 15, 0u);
  }
  d.spec().alignmentMask = 1;
}
