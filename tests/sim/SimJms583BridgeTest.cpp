// The JMS583 USB-to-NVMe bridge of the simulated machine, driven by hand-built SCSI requests:
// the NVMe flow in its steps (submission, trigger / read data / write data, completion), the
// step faults, power requests and readiness, I2C, the version query and the vendor requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/Jms583Bridge.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;

namespace {

// CRC-16/XMODEM: polynomial 1021h, initial value 0, no reflection, no final XOR.
uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    // The byte enters at the top of the register, since this CRC works from the most significant
    // bit down; the cast drops the bits that int promotion keeps above 16.
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    // The top bit is tested before the shift pushes it out. For the single byte 01h the register
    // starts at 0100h, reaches 8000h after seven shifts, and the eighth gives 10000h XOR 1021h,
    // cut by the cast to 1021h.
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The 64-byte submission entry, little-endian dwords.
struct Command {
  // Zeroed, so a dword that a test does not set goes out as 0.
  uint8_t b[64] = {};
  Command(uint8_t opcode, uint32_t nsid = 0) {
    b[0] = opcode;
    dword(1, nsid);
  }
  // Returns the command itself so that calls can be chained. The index must stay within 0 to 15,
  // and index 0 would overwrite the opcode. The value is copied in host byte order, which is
  // little-endian only on a little-endian host: dword(10, 100) puts 64h in byte 40.
  Command& dword(int i, uint32_t v) {
    std::memcpy(b + 4 * i, &v, 4);
    return *this;
  }
};

// A1h <flag | step> 00 <length, 24 bits, most significant first> and zeros.
std::vector<uint8_t> a1(uint8_t step, uint32_t length) {
  // A length of 4096 becomes 00 10 00 and 16384 becomes 00 40 00; bits above the 24th are dropped
  // silently.
  return {0xA1, step, 0, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// The signature fills bytes 0 to 3 and the entry bytes 8 to 71; the rest of the 512 bytes stays
// zero.
std::vector<uint8_t> submissionBlock(const Command& c) {
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  std::memcpy(block.data() + 8, c.b, 64);
  return block;
}

struct Status {
  uint8_t sc = 0xFF;
  uint8_t sct = 0xFF;
};
// SC = (byte 22 >> 1) + (byte 23 AND 1) x 128, SCT = (byte 23 >> 1) AND 7.
Status statusOf(const Reply& completion) {
  // Bytes 22 and 23 are the status word of a completion entry that starts at byte 8, and bit 0 of
  // byte 22 is its phase tag, which the shift removes. 20h and 02h decode to SC 10h, SCT 1; a low
  // bit in byte 23 alone gives SC 80h.
  const uint8_t lo = completion.data[22];
  const uint8_t hi = completion.data[23];
  return {static_cast<uint8_t>((lo >> 1) + (hi & 1) * 128), static_cast<uint8_t>((hi >> 1) & 7)};
}

// The kind goes in byte 72, just behind the space of a submission entry. The two polling kinds, 7
// and 12, also fill byte 8, where submissionBlock has the opcode.
std::vector<uint8_t> powerBlock(uint8_t kind) {
  std::vector<uint8_t> block(512, 0);
  std::memcpy(block.data(), "NVME", 4);
  if (kind == 7 || kind == 12) block[8] = 0x1C;
  block[72] = kind;
  return block;
}

// Each test gets a fresh machine with an open handle to drive 0, the NVMe bridge. A command takes
// submit, then one trigger or data step, then completion; a power request takes power, then
// powerReply with the same kind.
class SimJms583Bridge : public ::testing::Test {
 protected:
  ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec s = small(sim::presets::jms583Enclosure(0));
    // Both values come back in the last part of the I2C and version test: the revision through
    // INQUIRY, the version as four raw bytes.
    s.sections["bridge"]["jms583"] = {{"revision", "V4"}, {"version", "C3010103"}};
    s.sections["nvme"]["vendor"] = {{"D2", {{"sct", 0}, {"sc", 6}}}};
    b.addDrive(s);
    b.addDrive(small(sim::presets::usbBridgedSsd(1)));  // a SAT bridge: A1h is SAT there
  }};
  HANDLE h = INVALID_HANDLE_VALUE;

  void SetUp() override {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(h); }

  // A reference into the running drive's own settings, so a test can change the bridge's behaviour
  // between two requests without rebuilding the machine.
  nlohmann::json& settings() { return m->drive(0)->spec().sections["bridge"]["jms583"]; }
  Reply submit(const Command& c) { return sendBuffered(h, a1(0x80, 512), Dir::Out, 512, submissionBlock(c)); }
  Reply completion() { return sendBuffered(h, a1(0x8F, 512), Dir::In, 512); }
  Reply power(uint8_t kind) { return sendBuffered(h, a1(0x00, 512), Dir::Out, 512, powerBlock(kind)); }
  // The polling kinds are answered on step 02h, the others on step 0Fh. Like the requests, these
  // steps go without the 80h flag that the NVMe flow sets.
  Reply powerReply(uint8_t kind) {
    return sendBuffered(h, a1(kind == 7 || kind == 12 ? 0x02 : 0x0F, 512), Dir::In, 512);
  }
};

// Checks two layers: whether the pass-through call itself worked, then the SCSI status in its
// reply. A failed ASSERT leaves only this helper, so the calling test goes on.
void expectGood(const Reply& r) {
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.spt.ScsiStatus, 0);
}

}  // namespace

TEST_F(SimJms583Bridge, IdentifyThroughTheFlow) {
  // Identify with 1 in dword 10 asks for the controller data, whose model number starts at byte
  // 24.
  expectGood(submit(Command(0x06).dword(10, 1)));
  const Reply data = sendBuffered(h, a1(0x82, 4096), Dir::In, 4096);
  expectGood(data);
  EXPECT_EQ(data.spt.DataTransferLength, 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data.data[24]), 17), "Velmora VN780 2TB");
  const Reply c = completion();
  expectGood(c);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data.data()), 4), "NVME");
  EXPECT_EQ(statusOf(c).sc, 0);
  EXPECT_EQ(statusOf(c).sct, 0);
  // A completion is read once; another without a command is out of sequence.
  const Reply again = completion();
  EXPECT_EQ(again.spt.ScsiStatus, 2);
  // Byte 12 of fixed-format sense data is the additional sense code; 2Ch is command sequence
  // error.
  EXPECT_EQ(again.sense[12], 0x2C);
}

TEST_F(SimJms583Bridge, FirmwareDownloadOf16KiBThenCommit) {
  const std::vector<uint8_t> image = sim::makeFirmwareImage("VN7R9Z99", 16384);
  // The dword count is zero-based: 16384 / 4 - 1 = 4095.
  expectGood(submit(Command(0x11).dword(10, 16384 / 4 - 1)));
  expectGood(sendBuffered(h, a1(0x83, 16384), Dir::Out, 16384, image));
  EXPECT_EQ(statusOf(completion()).sc, 0);
  expectGood(submit(Command(0x10).dword(10, 3 | 1u << 3)));  // slot 3, activate at the next reset
  // A command without data still needs its own step between submission and completion: the
  // trigger, with length 0.
  expectGood(sendBuffered(h, a1(0x81, 0), Dir::None, 0));
  EXPECT_EQ(statusOf(completion()).sc, 0);
  // Slots are numbered from 1 in the command and from 0 in the list, so slot 3 is element 2.
  EXPECT_EQ(m->drive(0)->nvme()->config().slots.at(2), "VN7R9Z99");
}

TEST_F(SimJms583Bridge, WriteThenReadBackOnNamespaceOne) {
  std::vector<uint8_t> pattern(4096);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + 5);
  // Write: LBA 100 in dwords 10-11, block count - 1 in dword 12.
  expectGood(submit(Command(0x01, 1).dword(10, 100).dword(12, 7)));
  expectGood(sendBuffered(h, a1(0x83, 4096), Dir::Out, 4096, pattern));
  EXPECT_EQ(statusOf(completion()).sc, 0);
  std::vector<uint8_t> onDisk(4096);
  // Reading the disk image directly proves the write apart from the bridge's read path; a wrong
  // offset shared by both directions would otherwise go unseen. LBA 100 is byte 51200, and 7 in
  // dword 12 means 8 blocks, 4096 bytes.
  ASSERT_TRUE(m->drive(0)->image().read(100 * 512, onDisk.data(), onDisk.size()));
  EXPECT_EQ(onDisk, pattern);
  expectGood(submit(Command(0x02, 1).dword(10, 100).dword(12, 7)));
  const Reply r = sendBuffered(h, a1(0x82, 4096), Dir::In, 4096);
  expectGood(r);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4096), pattern);
  EXPECT_EQ(statusOf(completion()).sc, 0);
  // Beyond the namespace: LBA out of range (80h).
  expectGood(submit(Command(0x02, 1).dword(10, 0x7FFFFFFF).dword(12, 0)));
  // The data step still ends with good SCSI status; the NVMe error shows up only in the
  // completion.
  expectGood(sendBuffered(h, a1(0x82, 512), Dir::In, 512));
  EXPECT_EQ(statusOf(completion()).sc, 0x80);
}

TEST_F(SimJms583Bridge, VendorCommandsKeepTheirBytesAndSetStatuses) {
  Command d1(0xD1);
  d1.dword(12, 0x11223344).dword(13, 0x55667788).dword(14, 0x99AABBCC).dword(15, 0x0000DDEE);
  // The CRC runs over all 64 bytes while bytes 62 and 63 are still zero from dword 15, so it must
  // be computed before it is stored there, high byte first.
  const uint16_t crc = crc16(d1.b, 64);
  d1.b[62] = static_cast<uint8_t>(crc >> 8);
  d1.b[63] = static_cast<uint8_t>(crc);
  expectGood(submit(d1));
  expectGood(sendBuffered(h, a1(0x81, 0), Dir::None, 0));
  EXPECT_EQ(statusOf(completion()).sc, 0);
  const auto received = m->drive(0)->nvme()->vendorCommands();
  ASSERT_FALSE(received.empty());
  const auto bytes = received.back().toBytes();
  EXPECT_EQ(bytes[0], 0xD1);
  // Bytes 48 to 63 are dwords 12 to 15, CRC included: the controller must receive them exactly as
  // sent.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 48, bytes.end()), std::vector<uint8_t>(d1.b + 48, d1.b + 64));

  // D2 is set to fail with internal error (06h).
  expectGood(submit(Command(0xD2)));
  expectGood(sendBuffered(h, a1(0x82, 512), Dir::In, 512));
  const Status s = statusOf(completion());
  EXPECT_EQ(s.sc, 0x06);
  EXPECT_EQ(s.sct, 0);
}

TEST_F(SimJms583Bridge, StepFaults) {
  struct Case {
    const char* name;
    int step;  // 0x80 submission, 0x82 data, 0x8F completion
  };
  for (const Case c : {Case{"submission", 0x80}, Case{"data phase", 0x82}, Case{"completion", 0x8F}}) {
    SCOPED_TRACE(c.name);
    m->drive(0)->faults().clear();
    sim::Fault f;
    f.ioctl = IOCTL_SCSI_PASS_THROUGH;
    // The fault is keyed by CDB byte 0 and the step byte together, for example A182h for the data
    // phase, so only that step fails.
    f.opcode = 0xA100 | c.step;
    f.win32Error = ERROR_IO_DEVICE;
    f.remaining = 1;
    m->drive(0)->faults().add(f);
    const Reply s = submit(Command(0x06).dword(10, 1));
    // Here ok tells only whether the call returned, not the SCSI status. That is why the later
    // steps are expected to be ok even when the submission was lost.
    EXPECT_EQ(s.ok, c.step != 0x80);
    const Reply d = sendBuffered(h, a1(0x82, 4096), Dir::In, 4096);
    EXPECT_EQ(d.ok, c.step != 0x82);
    const Reply k = completion();
    EXPECT_EQ(k.ok, c.step != 0x8F);
    if (!k.ok) {
      EXPECT_EQ(k.error, static_cast<DWORD>(ERROR_IO_DEVICE));
    }
  }
  m->drive(0)->faults().clear();

  // CHECK CONDITION with sense on a chosen step.
  settings()["checkCondition"] = {"82"};
  expectGood(submit(Command(0x06).dword(10, 1)));
  const Reply cc = sendBuffered(h, a1(0x82, 4096), Dir::In, 4096);
  ASSERT_TRUE(cc.ok);
  EXPECT_EQ(cc.spt.ScsiStatus, 2);
  // Guards the reads of sense bytes 2 and 12 below.
  ASSERT_GE(cc.sense.size(), 14u);
  EXPECT_EQ(cc.sense[2], 0x04);  // HARDWARE ERROR
  EXPECT_EQ(cc.sense[12], 0x44);
  // Must go before the next part, whose data step has to succeed.
  settings().erase("checkCondition");

  // A completion with a chosen status: SCT 1, SC 10h, after the command ran.
  sim::Fault status{sim::Fault::Kind::NvmeStatus, IOCTL_SCSI_PASS_THROUGH, 0x06};
  status.nvmeSct = 1;
  status.nvmeSc = 0x10;
  m->drive(0)->faults().add(status);
  // The previous command's completion was never read; a new submission is accepted all the same.
  expectGood(submit(Command(0x06).dword(10, 1)));
  const Reply data = sendBuffered(h, a1(0x82, 4096), Dir::In, 4096);
  expectGood(data);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data.data[24]), 7), "Velmora");
  const Status s = statusOf(completion());
  EXPECT_EQ(s.sc, 0x10);
  EXPECT_EQ(s.sct, 1);
}

TEST_F(SimJms583Bridge, PowerSequenceReachesReadinessInBothModesOrNever) {
  struct Case {
    const char* name;
    uint8_t pollKind;  // 7: mode 1, 12: mode 2
    int notReadyPolls;
  };
  // With 3 not-ready polls the fourth reports ready, with 2 the third; -1 keeps the bridge not
  // ready through all 20 polls and readyAt stays 0.
  for (const Case c : {Case{"mode 1", 7, 3}, Case{"mode 2", 12, 2}, Case{"never", 7, -1}}) {
    SCOPED_TRACE(c.name);
    settings()["notReadyPolls"] = c.notReadyPolls;
    expectGood(power(1));
    expectGood(powerReply(1));
    // Powered off: the flow answers NOT READY.
    const Reply off = submit(Command(0x06).dword(10, 1));
    EXPECT_EQ(off.spt.ScsiStatus, 2);
    EXPECT_EQ(off.sense[2], 0x02);
    expectGood(power(4));
    expectGood(powerReply(4));
    int readyAt = 0;
    for (int poll = 1; poll <= 20 && !readyAt; ++poll) {
      expectGood(power(c.pollKind));
      const Reply r = powerReply(c.pollKind);
      expectGood(r);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(r.data.data()), 4), "NVME");
      // The modes signal readiness in opposite ways: mode 1 sets bit 0 of byte 4, mode 2 clears
      // bytes 4 to 6.
      const bool ready = c.pollKind == 7 ? (r.data[4] & 1) : (r.data[4] == 0 && r.data[5] == 0 && r.data[6] == 0);
      if (ready) readyAt = poll;
    }
    EXPECT_EQ(readyAt, c.notReadyPolls < 0 ? 0 : c.notReadyPolls + 1);
    // Powering on is not enough: without a poll that reported ready, submissions still end in
    // CHECK CONDITION.
    const Reply after = submit(Command(0x06).dword(10, 1));
    EXPECT_EQ(after.spt.ScsiStatus, c.notReadyPolls < 0 ? 2 : 0);
  }
  // Kind 5 has no reply; a reply read without a request is out of sequence.
  expectGood(power(5));
  // The argument only selects step 0Fh, the one on which a reply to kind 5 would be read.
  const Reply none = powerReply(1);
  EXPECT_EQ(none.spt.ScsiStatus, 2);
  EXPECT_EQ(none.sense[12], 0x2C);
}

TEST_F(SimJms583Bridge, I2cVersionInquiryAndVendorRequests) {
  // FF 04 C1/C0 00 <device> 00 <register> <length high> <length low>.
  auto i2c = [&](bool write, uint8_t device, uint8_t reg, uint8_t value) {
    const std::vector<uint8_t> cdb{0xFF, 0x04, uint8_t(write ? 0xC1 : 0xC0), 0, device, 0, reg, 0, 1, 0, 0, 0, 0, 0,
                                   0,    0};
    return sendBuffered(h, cdb, write ? Dir::Out : Dir::In, 1, {value});
  };
  const Reply r0 = i2c(false, 0x48, 0, 0);
  expectGood(r0);
  EXPECT_EQ(r0.data[0], 0x1F);
  expectGood(i2c(true, 0x48, 1, 0x18));
  expectGood(i2c(true, 0x48, 3, 0xC3));
  // Both registers are written before either is read back, so a bridge keeping a single value for
  // the device would fail here.
  EXPECT_EQ(i2c(false, 0x48, 1, 0).data[0], 0x18);
  EXPECT_EQ(i2c(false, 0x48, 3, 0).data[0], 0xC3);
  EXPECT_EQ(i2c(true, 0x50, 1, 0x18).spt.ScsiStatus, 2);  // nobody at 50h

  const Reply version = sendBuffered(h, {0xE0, 0xF4, 0xE7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 16);
  expectGood(version);
  EXPECT_EQ(std::vector<uint8_t>(version.data.begin() + 12, version.data.begin() + 16),
            (std::vector<uint8_t>{0xC3, 0x01, 0x01, 0x03}));

  const Reply inquiry = sendBuffered(h, {0x12, 0, 0, 0, 68, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 68);
  expectGood(inquiry);
  // The revision field is four characters wide, so "V4" comes back padded with spaces.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inquiry.data[32]), 4), "V4  ");

  // 06 F0 84 a b c <on> 00 <extra>: off stops the NVMe side, on brings it back.
  const Reply off = sendBuffered(h, {0x06, 0xF0, 0x84, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::None, 0);
  expectGood(off);
  EXPECT_EQ(submit(Command(0x06).dword(10, 1)).spt.ScsiStatus, 2);
  expectGood(sendBuffered(h, {0x06, 0xF0, 0x84, 1, 2, 3, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, Dir::None, 0));
  // Unlike the power sequence, switching on this way needs no polling before the next submission.
  expectGood(submit(Command(0x06).dword(10, 1)));

  // DF 01 stores 512 bytes, DF 10 returns them.
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ 0x5A);
  expectGood(
      sendBuffered(h, {0xDF, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0x10, 0x00, 0xFB, 0, 0, 0, 0}, Dir::Out, 512, block));
  const Reply back =
      sendBuffered(h, {0xDF, 0x10, 0x00, 0x02, 0, 0, 0, 0, 0x01, 0x10, 0x00, 0xFA, 0, 0, 0, 0}, Dir::In, 512);
  expectGood(back);
  EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.begin() + 512), block);
}

TEST_F(SimJms583Bridge, A1OnASatBridgeIsSatAndTheLogNamesTheSteps) {
  HANDLE sat = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(sat, INVALID_HANDLE_VALUE);
  const Reply id = sendBuffered(sat, sat12(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0xE0, 0xEC), Dir::In, 512);
  expectGood(id);
  // A5h in byte 510 is the signature of ATA IDENTIFY DEVICE data, so the A1h block was taken as
  // SAT.
  EXPECT_EQ(id.data[510], 0xA5);
  CloseHandle(sat);

  expectGood(submit(Command(0x06).dword(10, 1)));
  const auto log = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_FALSE(log.empty());
  // The last entry is the submission just sent, so no other pass-through request may come between
  // it and the log query.
  EXPECT_EQ(log.back().note, "A1h 80h NVMe submission");
}
