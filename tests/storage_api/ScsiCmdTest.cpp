// ScsiCmd: the CDB encoders, the SCSI_PASS_THROUGH it builds, and its commands against the
// simulated USB bridges.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DriveHandles.h"
#include "TestMachine.h"
#include "cmn/ScsiCmd.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/UsbBridge.h"

using testsupport::small;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the whole 16-byte field, so the bytes behind a shorter command are compared too and must
// be zero. It reads through the pointer from passThrough() unchecked; the caller asserts that
// pointer first.
Bytes cdbOf(const ScsiCmd& cmd) {
  const SCSI_PASS_THROUGH* spt = cmd.passThrough();
  return Bytes(spt->Cdb, spt->Cdb + 16);
}

// Each row gives the arguments of initialize() and the CDB they must produce. In the READ DMA row
// the address 0x0A0B0C0D is split low byte first over bytes 8, 10 and 12 (0x0D, 0x0C, 0x0B), and
// its top four bits join the device byte 13: 0x40 | 0x0A = 0x4A. READ(10) instead stores its
// address high byte first in bytes 2 to 5. INQUIRY is given an address and a count, and neither
// shows in its CDB.
TEST(ScsiCmd, InitializeBuildsThePassThroughAndItsCdb) {
  const struct {
    const char* what;
    uint64_t lba;
    uint32_t count;
    uint32_t command;
    bool sat;
    uint8_t dataIn;
    Bytes cdb;
  } cases[] = {
      {"IDENTIFY",
       0,
       1,
       CMD_IDENTIFY_DEVICE,
       true,
       SCSI_IOCTL_DATA_IN,
       {0x85, 0x08, 0x0E, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0}},
      {"SMART READ DATA",
       0,
       1,
       CMD_SMART_READ_DATA,
       true,
       SCSI_IOCTL_DATA_IN,
       {0x85, 0x08, 0x0E, 0, 0xD0, 0, 0x01, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
      {"SMART READ THRESHOLD",
       0,
       1,
       CMD_SMART_READ_THRESHOLD,
       true,
       SCSI_IOCTL_DATA_IN,
       {0x85, 0x08, 0x0E, 0, 0xD1, 0, 0x01, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}},
      {"READ DMA",
       0x0A0B0C0D,
       8,
       CMD_READ_DMA,
       true,
       SCSI_IOCTL_DATA_IN,
       {0x85, 0x0C, 0x0E, 0, 0, 0, 0x08, 0, 0x0D, 0, 0x0C, 0, 0x0B, 0x4A, 0xC8, 0}},
      {"non-data word",
       0,
       0,
       CMD_SMART_ENABLE,
       true,
       SCSI_IOCTL_DATA_UNSPECIFIED,
       {0x85, 0x06, 0x20, 0, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xB0, 0}},
      {"WRITE DMA",
       5,
       2,
       CMD_WRITE_DMA,
       true,
       SCSI_IOCTL_DATA_OUT,
       {0x85, 0x0C, 0x06, 0, 0, 0, 0x02, 0, 0x05, 0, 0, 0, 0, 0x40, 0xCA, 0}},
      {"READ(10)",
       0x00ABCDEF,
       16,
       SCSI_READ_10,
       false,
       SCSI_IOCTL_DATA_IN,
       {0x28, 0, 0x00, 0xAB, 0xCD, 0xEF, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}},
      {"INQUIRY",
       0x1234,
       1,
       SCSI_INQUIRY,
       false,
       SCSI_IOCTL_DATA_IN,
       {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScsiCmd cmd;
    cmd.initialize(c.lba, c.count, c.command, c.sat);
    const SCSI_PASS_THROUGH* spt = cmd.passThrough();
    // Stops the test here on null, because the lines below read through the pointer.
    ASSERT_NE(spt, nullptr);
    EXPECT_EQ(cdbOf(cmd), c.cdb);
    // 56 is the size of the structure in a 64-bit build, where its buffer offset takes eight
    // bytes. The sense area follows at 60 and ends at 60 + 64 = 124, and the data starts at 128,
    // so the three do not overlap.
    EXPECT_EQ(spt->Length, 56);
    EXPECT_EQ(spt->CdbLength, 16);
    EXPECT_EQ(spt->SenseInfoLength, 64);
    EXPECT_EQ(spt->SenseInfoOffset, 60u);
    EXPECT_EQ(spt->DataIn, c.dataIn);
    // The length follows the count even where the CDB does not carry it: 8 sectors give 4096
    // bytes, the non-data command gives 0 and INQUIRY gives 512.
    EXPECT_EQ(spt->DataTransferLength, c.count * 512u);
    EXPECT_EQ(spt->TimeOutValue, 30u);
    EXPECT_EQ(spt->DataBufferOffset, 128u);
    EXPECT_EQ(cmd.data(), cmd.rawBuffer() + 128);
  }
}

// Calls the encoders directly, without a ScsiCmd and its buffer around them.
TEST(ScsiCmd, OtherEncoders) {
  CmdBase dma;
  // The same address as in the READ DMA row above, so the two SAT(16) forms can be compared: byte
  // 13 is 0x4A there and 0x40 here, without the top address bits.
  dma.lba = Lba64(0x0A0B0C0Dull);
  dma.count = 8;
  dma.command = CMD_READ_DMA;
  CmdBase smart;
  smart.count = 1;
  smart.command = CMD_SMART_READ_DATA;
  CmdBase write;
  write.lba = Lba64(0x01020304ull);
  write.count = 0x1FF;  // only the low byte fits
  write.command = SCSI_WRITE_10;
  const struct {
    const char* what;
    void (*encode)(const CmdBase&, uint8_t*);
    // A reference, so the commands declared above have to outlive the table.
    const CmdBase& cmd;
    Bytes cdb;
  } cases[] = {
      {"SAT(16) without the address in the device byte",
       encodeSatPassThrough16NoDevice,
       dma,
       {0x85, 0x0C, 0x0E, 0, 0, 0, 0x08, 0, 0x0D, 0, 0x0C, 0, 0x0B, 0x40, 0xC8, 0}},
      {"SAT(12) of READ DMA",
       encodeSatPassThrough12,
       dma,
       {0xA1, 0x0C, 0x0E, 0, 0x08, 0x0D, 0x0C, 0x0B, 0x4A, 0xC8, 0, 0}},
      {"SAT(12) of SMART READ DATA",
       encodeSatPassThrough12,
       smart,
       {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0, 0x4F, 0xC2, 0, 0xB0, 0, 0}},
      {"WRITE(10)", encodeScsiCdb, write, {0x2A, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0xFF, 0}},
      {"ten-byte layout of an ATA word", encodeCdb10, dma, {0xC8, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0x08, 0}},
  };
  for (const auto& c : cases) {
    // The encoder is given no length, so the expected list must be as long as what the encoder
    // writes. The buffer starts at zero, and a byte the encoder leaves alone compares as 0.
    Bytes cdb(c.cdb.size(), 0);
    c.encode(c.cmd, cdb.data());
    EXPECT_EQ(cdb, c.cdb) << c.what;
  }
}

TEST(ScsiCmd, TransferTooLargeForOneRequestIsNeverSent) {
  ScsiCmd cmd;
  // 0x00800000 sectors of 512 bytes are 2^32 bytes, one more than the 32-bit DataTransferLength
  // can hold; cut to 32 bits the length would be 0.
  cmd.initializeSat(0, 0x00800000, CMD_READ_DMA);  // 4 GiB of data
  // The null buffer shows that initializeSat() itself turned the request down. The result of
  // send() alone would not, as the handle below is invalid anyway.
  EXPECT_EQ(cmd.rawBuffer(), nullptr);
  EXPECT_FALSE(cmd.send(INVALID_HANDLE_VALUE));
}

// Drive 0 carries out ATA commands wrapped in SAT; drive 1 refuses them and is read with plain
// SCSI commands. The tests pick the bridge by that number.
class ScsiCmdOnBridge : public DriveHandles {
 protected:
  ScsiCmdOnBridge()
      : DriveHandles([](sim::MachineBuilder& b) {
          b.addDrive(small(sim::presets::usbBridgedSsd(0)));
          b.addDrive(small(sim::presets::makerNvmeBridge(1, "KLU")));
        }) {}
};

TEST_F(ScsiCmdOnBridge, IdentifyAndSmartThroughSat16) {
  HANDLE h = open(0);
  ScsiCmd identify;
  identify.initializeSat(0, 1, CMD_IDENTIFY_DEVICE);
  // Success here means that the request went through. Whether the drive carried out the command is
  // known only from decodeSense(), so both are checked.
  ASSERT_TRUE(identify.send(h));
  EXPECT_EQ(identify.decodeSense(), CMD_ERROR_NONE);
  // The model number starts at word 27 of the IDENTIFY data, byte 54, and takes 40 bytes. The
  // expected text has 19 characters, so the padding must be gone.
  EXPECT_EQ(ataString(identify.data() + 54, 40), "Velmora VS560 500GB");

  ScsiCmd data;
  data.initializeSat(0, 1, CMD_SMART_READ_DATA);
  ASSERT_TRUE(data.send(h));
  EXPECT_EQ(data.decodeSense(), CMD_ERROR_NONE);
  ScsiCmd thresholds;
  thresholds.initializeSat(0, 1, CMD_SMART_READ_THRESHOLD);
  ASSERT_TRUE(thresholds.send(h));
  EXPECT_EQ(thresholds.decodeSense(), CMD_ERROR_NONE);
  // Both SMART tables start with a two-byte version, followed by entries of 12 bytes that begin
  // with the attribute's number. The second entry is therefore at 2 + 12 = 14, and its threshold
  // is the byte after the number.
  EXPECT_EQ(data.data()[2], 1);             // attribute 1...
  EXPECT_EQ(thresholds.data()[2 + 12], 5);  // ...and attribute 5 with its threshold
  EXPECT_EQ(thresholds.data()[2 + 13], 10);
}

TEST_F(ScsiCmdOnBridge, ScsiReadTenReadsTheImage) {
  Bytes sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 3);
  // Puts the data into the image at byte 20480 without any command, so the read below is compared
  // with bytes that did not pass through ScsiCmd.
  ASSERT_TRUE(drive(1).image().write(40 * 512, sector.data(), sector.size()));
  ScsiCmd cmd;
  cmd.initializeScsi(40, 1, SCSI_READ_10);
  ASSERT_TRUE(cmd.send(open(1)));
  EXPECT_EQ(cmd.decodeSense(), CMD_ERROR_NONE);
  EXPECT_EQ(Bytes(cmd.data(), cmd.data() + 512), sector);
}

// Every way a bridge reports a failed command must come out as a failure.
TEST_F(ScsiCmdOnBridge, FailuresInEveryFormTheBridgesReport) {
  // One failure: `arrange` prepares the given drive before the command is sent, and `expected` is
  // what decodeSense() must make of the answer.
  struct Case {
    const char* what;
    uint32_t drive;
    uint32_t command;
    bool sat;
    uint64_t lba;
    std::function<void(sim::Drive&)> arrange;
    CmdError expected;
  };
  const Case cases[] = {
      {"ATA error in descriptor sense", 0, CMD_IDENTIFY_DEVICE, true, 0,
       [](sim::Drive& d) {
         d.faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
       },
       CMD_ERROR_ABORT},
      {"ATA error in fixed sense", 0, CMD_IDENTIFY_DEVICE, true, 0,
       [](sim::Drive& d) {
         d.spec().sections["bridge"]["fixedSense"] = true;
         d.faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
       },
       CMD_ERROR_ABORT},
      {"media error in fixed sense", 0, CMD_READ_DMA, true, 0,
       [](sim::Drive& d) {
         d.spec().sections["bridge"]["fixedSense"] = true;
         sim::Fault f{sim::Fault::Kind::IoErrorAt};
         // 512 bytes cover the one sector that this row reads at address 0.
         f.length = 512;
         d.faults().add(f);
       },
       CMD_ERROR_ABORT},
      {"SAT refused with fixed sense", 1, CMD_IDENTIFY_DEVICE, true, 0, [](sim::Drive&) {}, CMD_ERROR_UNKN},
      {"CHECK CONDITION without sense", 0, CMD_IDENTIFY_DEVICE, true, 0,
       [](sim::Drive& d) {
         // The same drive error as in the first row, but without sense data its kind cannot be
         // told, so the result is the unknown error and not the abort.
         d.spec().sections["bridge"]["autoSense"] = false;
         d.faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
       },
       CMD_ERROR_UNKN},
      {"READ(10) past the end", 1, SCSI_READ_10, false, 0x7FFFFF, [](sim::Drive&) {}, CMD_ERROR_UNKN},
      {"half the reply lost", 0, CMD_READ_DMA, true, 0,
       [](sim::Drive& d) {
         // A reply that lost part of its data must not pass for a complete sector.
         d.faults().add(sim::Fault{sim::Fault::Kind::ShortReply, IOCTL_SCSI_PASS_THROUGH});
       },
       CMD_ERROR_UNKN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange(drive(c.drive));
    ScsiCmd cmd;
    cmd.initialize(c.lba, 1, c.command, c.sat);
    // Even a failed command is a request that was sent: the failure has to come out of
    // decodeSense() below.
    ASSERT_TRUE(cmd.send(open(c.drive)));
    EXPECT_EQ(cmd.decodeSense(), c.expected);
    // The rows share the fixture's two drives, so a fault or a sense setting left behind would
    // change the outcome of a later row.
    drive(c.drive).faults().clear();
    drive(c.drive).spec().sections["bridge"]["autoSense"] = true;
    drive(c.drive).spec().sections["bridge"]["fixedSense"] = false;
  }
}

TEST_F(ScsiCmdOnBridge, FailedRequestIsNotSent) {
  // Here the request itself fails, unlike in the table above where the command fails inside a
  // completed request.
  drive(0).faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_SCSI_PASS_THROUGH});
  ScsiCmd cmd;
  cmd.initializeSat(0, 1, CMD_IDENTIFY_DEVICE);
  EXPECT_FALSE(cmd.send(open(0)));
  // 1117 is ERROR_IO_DEVICE. send() must leave the error code of the failed request in place for
  // its caller.
  EXPECT_EQ(GetLastError(), 1117u);
}

}  // namespace
