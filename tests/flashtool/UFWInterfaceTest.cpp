// The flash-tool library's transports on simulated drives: SCSI pass-through with its block and
// result, ATA by interface kind, NVMe through the storage miniport and the JMS583 bridge, and
// the bridge's control requests. The command log shows what went out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "UFWCheck.h"
#include "UFWInterface.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/Jms583Bridge.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// Interface kinds, passed as an argument next to the handle. The kind decides how a command is
// packed: h[0] gets an A1h CDB with kSatAta and a 06 F0 71 CDB with kBridgeAta for the same ATA
// command. Some tests pass a kind to a function that does not serve it, such as kMiniport to the
// ATA call, to pin the refusal code.
constexpr uint32_t kVendorScsi = 0x01000000;
constexpr uint32_t kNativeAta = 0x02000000;
constexpr uint32_t kBridgeAta = 0x04000000;
constexpr uint32_t kSatAta = 0x05000000;
constexpr uint32_t kMiniport = 0x06000000;
constexpr uint32_t kJms583 = 0x13000000;

// Drive 0: ATA SSD behind a SAT bridge that also takes the 06 F0 71 tunnel. Drive 1: SATA SSD.
// Drive 2: NVMe SSD under the OpenFabrics miniport (port 2). Drive 3: NVMe SSD behind a JMS583.
void machine(sim::MachineBuilder& b) {
  sim::DriveSpec usb = small(sim::presets::usbBridgedSsd(0));
  // Lets drive 0 answer both the kSatAta and the kBridgeAta rows of AtaByInterfaceKind.
  usb.sections["bridge"]["ataTunnel"] = true;
  b.addDrive(usb);
  b.addDrive(small(sim::presets::sataDataSsd(1)));
  sim::DriveSpec ofa = small(sim::presets::nvmeSsd(2));
  ofa.sections["nvme"]["openFabricsDriver"] = true;
  // Completion statuses the controller gives for two vendor opcodes: D2h a generic status (type 0,
  // code 06h), E1h a command-specific one (type 1, code 0Dh).
  // NvmeVendorCommandsCarryTheCrcOfTheBytesBeforeIt expects -1 for both, so changing these entries
  // changes that test.
  ofa.sections["nvme"]["vendor"] = {{"D2", {{"sct", 0}, {"sc", 6}}}, {"E1", {{"sct", 1}, {"sc", 0x0D}}}};
  b.addDrive(ofa);
  sim::DriveSpec jms = small(sim::presets::jms583Enclosure(3));
  // The revision shows up in the INQUIRY data at bytes 32 to 35, where
  // InquiryAsksTheAllocationAndRetries reads "V4" padded with blanks.
  jms.sections["bridge"]["jms583"] = {{"revision", "V4"}, {"version", "C3010103"}};
  b.addDrive(jms);
}

HANDLE openDrive(int n) {
  // The last argument false opens the drive itself; SetUp passes true there to get the handle for
  // miniport requests.
  return UFWInterface::_static_MyCreateHandle(static_cast<uint8_t>(n), true, false);
}

std::string text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class UFWInterfaceTransport : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the virtual clock is in place
  // before the machine exists and outlives it.
  sim::VirtualTimeScope time;
  ScopedMachine m{machine};
  HANDLE h[4] = {};
  HANDLE port = INVALID_HANDLE_VALUE;

  // A failed ASSERT leaves SetUp early, and GoogleTest then skips the test body but still runs
  // TearDown. Handles not reached by then keep their initial values, null in h and
  // INVALID_HANDLE_VALUE in port.
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      h[i] = openDrive(i);
      ASSERT_NE(h[i], INVALID_HANDLE_VALUE);
    }
    port = UFWInterface::_static_MyCreateHandle(2, true, true);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Drops reports collected while opening the handles, so a test that looks at the reports sees
    // those of its own calls.
    UFWTakeCheckReports();
  }
  void TearDown() override {
    for (HANDLE& x : h) UFWInterface::CloseDeviceHandle(x);
    UFWInterface::CloseDeviceHandle(port);
  }
  // Gives a snapshot of the log for one control code, across all drives and from the start of the
  // fixture. Later commands do not appear in a vector already fetched, so tests fetch again after
  // a call and compare sizes with a count taken before it.
  std::vector<sim::CommandRecord> sent(uint32_t ioctl) { return m->log().forIoctl(ioctl); }
};

}  // namespace

TEST(UFWInterface, Crc16CcittIsXmodemAndTheSwapPutsTheHighByteFirst) {
  const char* check = "123456789";
  // 31C3h is the published check value of CRC-16/XMODEM (polynomial 1021h, start value 0) for the
  // nine digits.
  EXPECT_EQ(UFWInterface::Crc16Ccitt(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
  // With length 0 the result is the start value, and the null pointer must not be read.
  EXPECT_EQ(UFWInterface::Crc16Ccitt(nullptr, 0), 0);
  // On a little-endian machine 31C3h becomes C331h, which lies in memory as 31 C3. Copying the
  // bytes out checks the memory order instead of the number.
  const uint16_t swapped = UFWInterface::SwapBytes16(0x31C3);
  uint8_t bytes[2];
  std::memcpy(bytes, &swapped, 2);
  EXPECT_EQ(bytes[0], 0x31);
  EXPECT_EQ(bytes[1], 0xC3);
}

TEST_F(UFWInterfaceTransport, ScsiBlockAndResult) {
  uint8_t buf[512] = {};
  // INQUIRY (12h) with allocation length 36 in byte 4, matching the length passed beside the
  // buffer below.
  const uint8_t inquiry[16] = {0x12, 0, 0, 0, 36};
  // A CDB longer than 16 bytes is refused before anything goes out.
  const size_t before = m->log().size();
  EXPECT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(h[0], inquiry, true, buf, 36, 10, kVendorScsi, 17), -1);
  EXPECT_EQ(m->log().size(), before);

  ASSERT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(h[0], inquiry, true, buf, 36, 10, kVendorScsi, 16), 0);
  auto log = sent(IOCTL_SCSI_PASS_THROUGH_DIRECT);
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().command, std::vector<uint8_t>(inquiry, inquiry + 16));
  EXPECT_EQ(log.back().flags, 1u);  // data in
  EXPECT_TRUE(log.back().dataBuffer);
  // Bytes 8 to 15 of standard INQUIRY data are the vendor field, so this shows that the reply
  // reached the caller's buffer.
  EXPECT_EQ(text(buf + 8, 7), "USB3.2 ");

  // Length 0: no data, whatever the in-flag, and no buffer.
  const uint8_t tur[16] = {0x00};
  EXPECT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(h[0], tur, true, buf, 0, 10, kSatAta, 16), 0);
  log = sent(IOCTL_SCSI_PASS_THROUGH_DIRECT);
  EXPECT_EQ(log.back().flags, 2u);
  EXPECT_FALSE(log.back().dataBuffer);

  // CHECK CONDITION is -2, not a system error.
  const uint8_t unknown[16] = {0xC7};
  // C7h is an opcode the simulated drive does not take, which makes it answer CHECK CONDITION. The
  // negative result keeps this apart from Win32 error codes, which are returned as positive
  // numbers.
  EXPECT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(h[0], unknown, true, buf, 0, 10, kVendorScsi, 16), -2);
  // A kind without SCSI pass-through: the zeroed block is refused by the system.
  EXPECT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(h[0], inquiry, true, buf, 36, 10, kNativeAta, 16),
            static_cast<int>(ERROR_INVALID_PARAMETER));
  // The unsupported kind is also recorded as a failed check, besides the returned error.
  EXPECT_FALSE(UFWTakeCheckReports().empty());
}

TEST_F(UFWInterfaceTransport, ADriveThatCannotBeOpenedGivesEachTransportsFailure) {
  // The machine has drives 0 to 3, so number 9 gives INVALID_HANDLE_VALUE. The calls below pass
  // that on and must fail in their own way instead of crashing.
  HANDLE none = openDrive(9);
  ASSERT_EQ(none, INVALID_HANDLE_VALUE);
  uint8_t buf[4096] = {};
  const uint8_t inquiry[16] = {0x12, 0, 0, 0, 36};
  EXPECT_EQ(UFWInterface::_static_MyIssueSCSICmdHandle(none, inquiry, true, buf, 36, 10, kVendorScsi, 16),
            static_cast<int>(ERROR_INVALID_HANDLE));
  // Task file order used throughout: byte 0 features, 1 sector count, 2 to 4 LBA, 5 device, 6
  // command. In the returned copy byte 0 is the error register and byte 6 the status register.
  uint8_t tf[8] = {0, 1, 0, 0, 0, 0xE0, 0xEC, 0}, prev[8] = {}, ret[8] = {};
  // Cast to unsigned, the ATA result reads FFFFFF00h, which is -256 as a 32-bit int and so the
  // same value the NVMe call gives below.
  EXPECT_EQ(static_cast<uint32_t>(UFWInterface::_static_MyIssueATACmdHandle(none, prev, tf, ret, 1, buf, 512, true,
                                                                            false, 10, false, kNativeAta)),
            0xFFFFFF00u);
  EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(none, nullptr, 0x06, 1, buf, 4096, 5, true, kMiniport), -256);
  // This form takes a drive number in place of a handle. Its failure is a plain 1, unlike the
  // system error the SCSI call returns for the bad handle.
  EXPECT_EQ(UFWInterface::_static_Inquiry(static_cast<uint8_t>(9), buf, true, 0), 1);
}

TEST_F(UFWInterfaceTransport, InquiryAsksTheAllocationAndRetries) {
  uint8_t buf[512];
  // The filler makes the zeroing visible: byte 100 lies past the 68 bytes asked for, so it can
  // become 0 only if the function clears the buffer itself.
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(UFWInterface::_static_Inquiry(h[3], buf, true, 0), 0);
  // CDB byte 4 is the allocation length, 68 with the flag true and 36 with it false.
  EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().command[4], 68);
  EXPECT_EQ(text(buf + 32, 4), "V4  ");
  EXPECT_EQ(buf[100], 0);  // zeroed first
  ASSERT_EQ(UFWInterface::_static_Inquiry(h[3], buf, false, 0), 0);
  EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().command[4], 36);

  sim::Fault f;
  f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  f.opcode = 0x12;
  // Two failures and then an answer make three commands for one call, which the log count
  // confirms. With three failures set further down, all the tries are used up and the system error
  // of the drive comes back.
  f.remaining = 2;
  m->drive(3)->faults().add(f);
  const size_t before = sent(IOCTL_SCSI_PASS_THROUGH_DIRECT).size();
  EXPECT_EQ(UFWInterface::_static_Inquiry(h[3], buf, true, 0), 0);  // the third try answers
  EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), before + 3);
  f.remaining = 3;
  m->drive(3)->faults().add(f);
  EXPECT_EQ(UFWInterface::_static_Inquiry(h[3], buf, true, 0), static_cast<int>(ERROR_IO_DEVICE));
}

TEST_F(UFWInterfaceTransport, AtaByInterfaceKind) {
  struct Case {
    const char* name;
    int drive;
    uint32_t type;
    int direction;
    uint8_t command;
    uint8_t count;
    uint32_t length;
    // For the native kind this chooses between the direct and the buffered ATA control code, so it
    // has to agree with the ioctl field of the row.
    bool direct;
    bool is48;
    bool dma;
    uint32_t ioctl;
    // An empty vector marks a native row and switches the loop from comparing the CDB to comparing
    // flags and task file.
    std::vector<uint8_t> wire;  // CDB (SCSI kinds) or the leading bytes of the flags check
    // Sum of the Windows ATA_FLAGS bits: 01h DRDY required, 02h data in, 04h data out, 08h 48-bit,
    // 10h DMA. A 48-bit DMA read is 01h + 02h + 08h + 10h = 1Bh, and a PIO write is 01h + 04h =
    // 05h.
    uint32_t flags;             // AtaFlags of the native form
  };
  // In the SAT rows CDB byte 1 is the protocol shifted left by one: PIO in 4 gives 08h, non-data 3
  // gives 06h, PIO out 5 gives 0Ah. Byte 2 is 0Eh for a read, made of direction 08h, block units
  // 04h and length from the sector count 02h; a write drops the direction bit and gives 06h. The
  // tunnel rows carry the same registers in other places, with the command in byte 4 and the
  // device in byte 10.
  const Case cases[] = {
      {"SAT identify",
       0,
       kSatAta,
       1,
       0xEC,
       1,
       512,
       true,
       false,
       false,
       IOCTL_SCSI_PASS_THROUGH_DIRECT,
       {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0xEC, 0, 0, 0, 0, 0, 0},
       0},
      {"SAT non-data",
       0,
       kSatAta,
       0,
       0xE7,
       0,
       0,
       true,
       false,
       false,
       IOCTL_SCSI_PASS_THROUGH_DIRECT,
       {0xA1, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0xE7, 0, 0, 0, 0, 0, 0},
       0},
      {"SAT write",
       0,
       kSatAta,
       2,
       0x30,
       1,
       512,
       true,
       false,
       false,
       IOCTL_SCSI_PASS_THROUGH_DIRECT,
       {0xA1, 0x0A, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0x30, 0, 0, 0, 0, 0, 0},
       0},
      {"tunnel identify",
       0,
       kBridgeAta,
       1,
       0xEC,
       1,
       512,
       true,
       false,
       false,
       IOCTL_SCSI_PASS_THROUGH_DIRECT,
       {0x06, 0xF0, 0x71, 0x01, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0x01, 0, 0, 0, 0},
       0},
      {"tunnel write",
       0,
       kBridgeAta,
       2,
       0x30,
       1,
       512,
       true,
       false,
       false,
       IOCTL_SCSI_PASS_THROUGH_DIRECT,
       {0x06, 0xF0, 0x71, 0x03, 0x30, 0x00, 0x01, 0x00, 0x00, 0x00, 0xE0, 0x01, 0, 0, 0, 0},
       0},
      {"native direct PIO in",
       1,
       kNativeAta,
       1,
       0x20,
       1,
       512,
       true,
       false,
       false,
       IOCTL_ATA_PASS_THROUGH_DIRECT,
       {},
       0x03},
      {"native direct DMA in",
       1,
       kNativeAta,
       1,
       0xC8,
       1,
       512,
       true,
       false,
       true,
       IOCTL_ATA_PASS_THROUGH_DIRECT,
       {},
       0x13},
      {"native direct DMA in 48-bit",
       1,
       kNativeAta,
       1,
       0x25,
       1,
       512,
       true,
       true,
       true,
       IOCTL_ATA_PASS_THROUGH_DIRECT,
       {},
       0x1B},
      {"native buffered PIO out",
       1,
       kNativeAta,
       2,
       0x30,
       1,
       512,
       false,
       false,
       false,
       IOCTL_ATA_PASS_THROUGH,
       {},
       0x05},
      {"native buffered DMA out 48-bit",
       1,
       kNativeAta,
       2,
       0x35,
       1,
       512,
       false,
       true,
       true,
       IOCTL_ATA_PASS_THROUGH,
       {},
       0x1D},
      {"native buffered identify",
       1,
       kNativeAta,
       1,
       0xEC,
       1,
       512,
       false,
       false,
       false,
       IOCTL_ATA_PASS_THROUGH,
       {},
       0x03},
      {"native non-data", 1, kNativeAta, 0, 0xE7, 0, 0, true, false, false, IOCTL_ATA_PASS_THROUGH_DIRECT, {}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[512];
    // A pattern that cannot pass for an Identify reply: byte 510 starts as 510 * 3 + 1 = 1531,
    // which is FBh after the cast, while the check below wants A5h.
    for (size_t i = 0; i < sizeof buf; ++i) buf[i] = static_cast<uint8_t>(i * 3 + 1);
    uint8_t previous[8] = {};
    // The LBA bytes stay 0, which is why written data is later looked for at offset 0 of the
    // image.
    uint8_t current[8] = {0, c.count, 0, 0, 0, 0xE0, c.command, 0};
    uint8_t returned[8] = {};
    const size_t before = sent(c.ioctl).size();
    ASSERT_EQ(UFWInterface::_static_MyIssueATACmdHandle(h[c.drive], previous, current, returned, c.direction, buf,
                                                        c.length, c.direct, c.is48, 10, c.dma, c.type),
              0);
    const auto log = sent(c.ioctl);
    // Exactly one new request: the call neither retries nor sends anything extra under this
    // control code.
    ASSERT_EQ(log.size(), before + 1);
    const sim::CommandRecord& r = log.back();
    if (!c.wire.empty()) {
      EXPECT_EQ(r.command, c.wire);
    } else {
      EXPECT_EQ(r.flags, c.flags);
      // For native requests the logged command is the task file, so index 6 is the command and
      // index 1 the count.
      EXPECT_EQ(r.command[6], c.command);
      EXPECT_EQ(r.command[1], c.count);
      EXPECT_EQ(r.dataBuffer, c.length != 0);
    }
    EXPECT_EQ(returned[6], 0x50);  // DRDY | DSC, set or returned
    // Word 255 of ATA Identify data holds the signature A5h in its low byte, which is byte 510.
    if (c.command == 0xEC) {
      EXPECT_EQ(buf[510], 0xA5);
    }
    if (c.direction == 2) {
      // Reads the image behind the drive directly, so a write is proved without relying on the
      // library's own read path.
      std::vector<uint8_t> onDisk(512);
      ASSERT_TRUE(m->drive(c.drive)->image().read(0, onDisk.data(), 512));
      EXPECT_EQ(0, std::memcmp(onDisk.data(), buf, 512));
    }
  }
}

TEST_F(UFWInterfaceTransport, AtaRefusalsAndTheReturnedRegisters) {
  uint8_t buf[1024] = {};
  uint8_t previous[8] = {};
  // Count 2 means 2 * 512 = 1024 bytes, the length passed in the first call.
  uint8_t current[8] = {0, 2, 0, 0, 0, 0xE0, 0x20, 0};
  uint8_t returned[8] = {};
  // The buffered block carries one sector: two are refused before anything is sent.
  const size_t before = m->log().size();
  EXPECT_EQ(UFWInterface::_static_MyIssueATACmdHandle(h[1], previous, current, returned, 1, buf, 1024, false, false, 10,
                                                      false, kNativeAta),
            -1);
  // A kind without ATA: refused.
  EXPECT_EQ(UFWInterface::_static_MyIssueATACmdHandle(h[1], previous, current, returned, 1, buf, 512, true, false, 10,
                                                      false, kMiniport),
            -1);
  // One comparison covers both refusals, since neither may have logged anything.
  EXPECT_EQ(m->log().size(), before);
  // An ATA error comes back in the returned task file of the native form.
  m->drive(1)->faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
  uint8_t identify[8] = {0, 1, 0, 0, 0, 0xE0, 0xEC, 0};
  // The call still returns 0, because the request itself went through. A caller has to look at the
  // returned status register to learn that the drive rejected the command.
  EXPECT_EQ(UFWInterface::_static_MyIssueATACmdHandle(h[1], previous, identify, returned, 1, buf, 512, true, false, 10,
                                                      false, kNativeAta),
            0);
  // 51h is the usual 50h plus the ERR bit 01h; 04h in the error register is ABRT, command aborted.
  EXPECT_EQ(returned[6], 0x51);
  EXPECT_EQ(returned[0], 0x04);
  // IdentifyATA reports such a failure as 1.
  m->drive(1)->faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_ATA_PASS_THROUGH_DIRECT});
  EXPECT_EQ(UFWInterface::_static_IdentifyATA(h[1], buf, 512, kNativeAta), 1);
  m->drive(1)->faults().clear();
  EXPECT_EQ(UFWInterface::_static_IdentifyATA(h[1], buf, 512, kNativeAta), 0);
  EXPECT_EQ(buf[510], 0xA5);
  // Identify data takes 512 bytes, so a length of 256 fails even though the drive is answering
  // again.
  EXPECT_EQ(UFWInterface::_static_IdentifyATA(h[1], buf, 256, kNativeAta), 1);
}

TEST_F(UFWInterfaceTransport, NvmeIdentifyThroughTheMiniportAndTheBridge) {
  struct Case {
    const char* name;
    bool miniport;
  };
  for (const Case c : {Case{"miniport", true}, Case{"JMS583", false}}) {
    SCOPED_TRACE(c.name);
    HANDLE target = c.miniport ? port : h[3];
    const uint32_t type = c.miniport ? kMiniport : kJms583;
    sim::Drive& d = *m->drive(c.miniport ? 2 : 3);
    std::vector<uint8_t> buf(4096, 0xEE);
    // No parameter block is given, yet the reply is Identify Controller data: the model number
    // starts at byte 24.
    ASSERT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, nullptr, 0x06, 1, buf.data(), 4096, 5, false, type),
              0);
    EXPECT_EQ(text(&buf[24], 17), "Velmora VN780 2TB");

    // 512 bytes for an Identify are refused: nothing sent, the buffer untouched.
    std::vector<uint8_t> small(512, 0xEE);
    const size_t before = m->log().size();
    EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, nullptr, 0x06, 1, small.data(), 512, 5, true, type),
              -1);
    EXPECT_EQ(m->log().size(), before);
    EXPECT_EQ(small, std::vector<uint8_t>(512, 0xEE));

    // A failed request leaves the buffer untouched.
    sim::Fault fail;
    fail.ioctl = c.miniport ? IOCTL_SCSI_MINIPORT : IOCTL_SCSI_PASS_THROUGH_DIRECT;
    // The value joins the first two CDB bytes, A1h and step 80h, so the fault hits the first step
    // of the flow, before any data phase.
    fail.opcode = c.miniport ? 0x06 : 0xA180;  // the bridge's submission step
    fail.remaining = 1;
    d.faults().add(fail);
    // The successful Identify above filled the buffer, so it needs the marker again before
    // "untouched" can be checked.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, nullptr, 0x06, 1, buf.data(), 4096, 5, true, type),
              static_cast<int>(ERROR_IO_DEVICE));
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xEE));

    // A failing completion status: -1. Through the bridge the data phase has filled the buffer.
    sim::Fault status{sim::Fault::Kind::NvmeStatus, fail.ioctl, 0x06};
    status.nvmeSc = 0x06;
    status.remaining = 1;
    d.faults().add(status);
    EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, nullptr, 0x06, 1, buf.data(), 4096, 5, true, type),
              -1);
    // Expects the model number's "V" through the bridge and not through the miniport. A caller
    // must not take a filled buffer as a sign of success.
    EXPECT_EQ(buf[24] == 'V', !c.miniport);
  }
}

TEST_F(UFWInterfaceTransport, NvmeVendorCommandsCarryTheCrcOfTheBytesBeforeIt) {
  for (const bool miniport : {true, false}) {
    SCOPED_TRACE(miniport ? "miniport" : "JMS583");
    HANDLE target = miniport ? port : h[3];
    const uint32_t type = miniport ? kMiniport : kJms583;
    sim::Drive& d = *m->drive(miniport ? 2 : 3);
    uint8_t param[16];
    // Bytes 10h to 1Fh, all different, so a parameter byte landing in the wrong place changes the
    // comparison.
    for (int i = 0; i < 16; ++i) param[i] = static_cast<uint8_t>(0x10 + i);
    ASSERT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, param, 0xD1, 0, nullptr, 0, 5, true, type), 0);
    // The command as built by hand: opcode, dwords 12 to 15 from the parameter block.
    uint8_t expected[64] = {0xD1};
    std::memcpy(expected + 48, param, 16);
    const uint16_t crc = UFWInterface::Crc16Ccitt(expected, 64);
    // The CRC goes in high byte first and takes the place of the last two parameter bytes, 1Eh and
    // 1Fh.
    expected[62] = static_cast<uint8_t>(crc >> 8);
    expected[63] = static_cast<uint8_t>(crc);
    // Asks the controller what it received, so both transports are held to the same 64 bytes
    // however they wrapped them.
    const auto received = d.nvme()->vendorCommands();
    ASSERT_FALSE(received.empty());
    const auto bytes = received.back().toBytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(expected, expected + 64));
  }
  // Completion statuses through the miniport: a vendor command set to fail, and one set to a
  // command-specific status.
  uint8_t data[512] = {};
  EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(port, nullptr, 0xD2, 1, data, 512, 5, false, kMiniport), -1);
  EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(port, nullptr, 0xE1, 0, nullptr, 0, 5, false, kMiniport), -1);
  // C0h has no entry in the vendor table set up in machine(), and the command completes with
  // success.
  EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(port, nullptr, 0xC0, 0, nullptr, 0, 5, false, kMiniport), 0);
  // A kind without NVMe: 1.
  EXPECT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(h[0], nullptr, 0xC0, 0, nullptr, 0, 5, true, kSatAta), 1);
}

TEST_F(UFWInterfaceTransport, NvmeWriteAndReadOnNamespaceOne) {
  for (const bool miniport : {true, false}) {
    SCOPED_TRACE(miniport ? "miniport" : "JMS583");
    HANDLE target = miniport ? port : h[3];
    const uint32_t type = miniport ? kMiniport : kJms583;
    sim::Drive& d = *m->drive(miniport ? 2 : 3);
    std::vector<uint8_t> pattern(4096);
    // The two paths get different patterns, offset by 1 or 2.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 11 + (miniport ? 1 : 2));
    // Parameter block: LBA 64 (bytes 0 to 7), 8 blocks (bytes 8 to 11).
    uint8_t param[16] = {64, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
    ASSERT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, param, 0x01, 2, pattern.data(), 4096, 5, false, type),
              0);
    std::vector<uint8_t> onDisk(4096);
    // Checking the image before reading back catches a write and a read that are wrong in the same
    // way, for instance both at another LBA.
    ASSERT_TRUE(d.image().read(64 * 512, onDisk.data(), onDisk.size()));
    EXPECT_EQ(onDisk, pattern);
    std::vector<uint8_t> back(4096, 0);
    ASSERT_EQ(UFWInterface::_static_MyIssueNVMeCmdHandle(target, param, 0x02, 1, back.data(), 4096, 5, false, type), 0);
    EXPECT_EQ(back, pattern);
  }
}

TEST(UFWInterface, GetDriveLetterNamesTheFirstVolumeOfTheDisk) {
  ScopedMachine m(testsupport::volumeMachine);
  // A marker value: when no letter is found the function returns 0 and must leave the caller's
  // type as it was.
  uint32_t type = 0xDEAD;
  // Drive 1 holds only part of the spanned volume S: and a folder mount point.
  EXPECT_EQ(UFWInterface::_static_GetDriveLetter(1, &type), 0);
  EXPECT_EQ(type, 0xDEADu);
  EXPECT_EQ(UFWInterface::_static_GetDriveLetter(2, &type), 'P');
  EXPECT_EQ(type, 7u);
  // The type pointer is optional.
  EXPECT_EQ(UFWInterface::_static_GetDriveLetter(0, nullptr), 'C');
  // Every volume was opened without access rights.
  ScopedMachine empty([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::nvmeSsd(0))); });
  // Drive 0 gave 'C' a moment ago and now gives 0, so the lookup runs against the newer machine,
  // which was given a drive and no volumes.
  EXPECT_EQ(UFWInterface::_static_GetDriveLetter(0, &type), 0);
}
