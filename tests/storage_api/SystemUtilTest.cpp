// The system utilities' SCSI request path against the simulated USB bridges: transport choice,
// the aligned bounce buffer, sense decoding, the SAT ATA path and the maker's health request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DriveHandles.h"
#include "TestMachine.h"
#include "cmn/SystemUtil.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/UsbBridge.h"

using testsupport::small;

namespace {

constexpr uint32_t kSatDrive = 0;    // ATA SSD behind a SAT bridge
constexpr uint32_t kMakerDrive = 1;  // the maker's USB-NVMe bridge, product "KLU"

// The fixture has the same name as the production SystemUtil, so tests reach the production one
// with a leading ::. A bare SystemUtil inside this namespace is the fixture.
class SystemUtil : public DriveHandles {
 protected:
  SystemUtil()
      : DriveHandles([](sim::MachineBuilder& b) {
          b.addDrive(small(sim::presets::usbBridgedSsd(kSatDrive)));
          b.addDrive(small(sim::presets::makerNvmeBridge(kMakerDrive, "KLU")));
        }) {}
  // A context on the drive as the NVMe sanitize prepares its own.
  _tScsiContext prepared(HANDLE h) {
    // The alignment mask and request block type are read from the drive here and kept in the
    // context. A test that changes either in the drive's spec has to do so before it calls
    // prepared(), or the request still goes out under the old values. The checks are EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    _tScsiContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.handle = h;
    EXPECT_EQ(QueryPropertyForDevice(h, &ctx.alignmentMask, &ctx.srbType), 1);
    EXPECT_TRUE(GetSCSIAddress(h, &ctx.address));
    return ctx;
  }
  // Counts requests to the whole machine, not to one drive, so a test that expects an exact number
  // either clears the log first or relies on nothing having been sent yet.
  size_t sent(uint32_t ioctl) { return machine_->log().forIoctl(ioctl).size(); }
};

// SAT ATA PASS-THROUGH(16) of IDENTIFY DEVICE, PIO data-in of one block.
uint8_t kIdentify16[16] = {0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0};

// ATASatCommand gets only a handle and a task file, so the block type can reach it only through
// the adapter's own answer: 0 must give the buffered request and 1 the direct one.
TEST_F(SystemUtil, AdapterRequestBlockTypeChoosesTheTransport) {
  const struct {
    uint8_t srbType;
    uint32_t ioctl;
  } cases[] = {{0, IOCTL_SCSI_PASS_THROUGH}, {1, IOCTL_SCSI_PASS_THROUGH_DIRECT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.srbType));
    drive(kSatDrive).spec().srbType = c.srbType;
    machine_->log().clear();
    uint8_t block[512] = {};
    ATATaskFile tf{};
    tf.direction = XFER_DATA_IN;
    tf.command = 0xEC;
    tf.sectorCount = 1;
    tf.data = block;
    tf.dataLength = sizeof(block);
    EXPECT_EQ(::SystemUtil::ATASatCommand(open(kSatDrive), &tf), 1);
    // The model name is in words 27 to 46 of the IDENTIFY data, which is 40 bytes from offset 54.
    // Finding it there shows that the reply reached the caller's buffer.
    EXPECT_EQ(ataString(&block[54], 40), "Velmora VS560 500GB");
    EXPECT_EQ(sent(c.ioctl), 1u);
    // The sum over both transports rules out a request tried one way and then repeated the other
    // way.
    EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH) + sent(IOCTL_SCSI_PASS_THROUGH_DIRECT), 1u);
  }
}

TEST_F(SystemUtil, MisalignedBufferGoesThroughAnAlignedCopyKeptOnFailure) {
  drive(kSatDrive).spec().srbType = 1;
  drive(kSatDrive).spec().alignmentMask = 3;
  HANDLE h = open(kSatDrive);
  // One guard byte, 512 data bytes and 7 spare. With storage on an 8-byte boundary, storage + 1 is
  // sure to be odd, and the data fills storage[1] to storage[512].
  alignas(8) uint8_t storage[520];
  uint8_t* data = storage + 1;  // breaks the 4-byte alignment the adapter asks for

  std::memset(storage, 0xCC, sizeof(storage));
  _tScsiContext ctx = prepared(h);
  ASSERT_EQ(ctx.alignmentMask, 3u);
  EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_16, data, 512, XFER_DATA_IN, nullptr, 0), 1);
  EXPECT_EQ(ataString(&data[54], 40), "Velmora VS560 500GB");
  // Bytes 0 and 513 are the neighbours of the data. They keep their fill only if the copy back
  // from the aligned buffer starts and ends exactly at the caller's 512 bytes.
  EXPECT_EQ(storage[0], 0xCC);
  EXPECT_EQ(storage[513], 0xCC);

  std::memset(storage, 0xCC, sizeof(storage));
  drive(kSatDrive).faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_SCSI_PASS_THROUGH_DIRECT});
  EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_16, data, 512, XFER_DATA_IN, nullptr, 0), 0);
  EXPECT_EQ(ctx.lastError, 1117u);
  // The data bytes are checked along with the guards: the bounce buffer may be copied back only
  // after a request that succeeded, so a failed read leaves the caller's old contents whole.
  for (size_t i = 0; i < sizeof(storage); ++i) ASSERT_EQ(storage[i], 0xCC) << i;
}

// The adapter's mask decides the bounce buffer's alignment, up to a page. A mask that is not of
// the form 2^n - 1, or that asks for more than a page, is a bad reply: the buffer is page-aligned
// and no larger than the data and a page (a mask of 4 GiB - 1 must not cost 4 GiB), and the
// request goes out or the adapter refuses it, without harm to the caller's buffer.
TEST_F(SystemUtil, TheAdaptersAlignmentMaskIsBoundedByAPage) {
  // A valid mask asks for an alignment of mask + 1, so 0x1FF gives 512. A page-aligned address has
  // its low 12 bits clear and therefore also meets the odd masks 0xF0 and 0xF00. Only 0xFFFFFFFF,
  // which would need the low 32 bits clear, is refused.
  const struct {
    uint32_t mask;
    uint64_t alignment;  // of the buffer the request carries
    bool sent;           // whether the simulated adapter takes that buffer
  } cases[] = {
      {1, 2, true},       {3, 4, true},        {0x1FF, 512, true},        {0xFFF, 4096, true},
      {0xF0, 4096, true}, {0xF00, 4096, true}, {0xFFFFFFFF, 4096, false},
  };
  drive(kSatDrive).spec().srbType = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    drive(kSatDrive).spec().alignmentMask = c.mask;
    HANDLE h = open(kSatDrive);
    _tScsiContext ctx = prepared(h);
    ASSERT_EQ(ctx.alignmentMask, c.mask);
    alignas(8) uint8_t storage[520];
    uint8_t* data = storage + 1;  // meets no adapter's alignment
    std::memset(storage, 0xCC, sizeof(storage));
    machine_->log().clear();
    EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_16, data, 512, XFER_DATA_IN, nullptr, 0), c.sent ? 1 : 0);
    const auto sentDirect = machine_->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    // A refused request is logged as well, so the address it carried can be checked in the last
    // case too.
    ASSERT_EQ(sentDirect.size(), 1u);
    const uint64_t address = sentDirect[0].dataAddress;
    // Zero is a multiple of every alignment, so a missing address would pass the next check unless
    // it is ruled out first.
    ASSERT_NE(address, 0u);
    EXPECT_EQ(address % c.alignment, 0u) << std::hex << address;
    // Never aligned further than the bound asks: a buffer aligned to 4 GiB came from a bounce
    // sized by the whole mask.
    if (c.mask > 0xFFF) {
      EXPECT_NE(address & 0xFFFFFFFFu, 0u) << std::hex << address;
    }
    if (c.sent) {
      EXPECT_EQ(ataString(&data[54], 40), "Velmora VS560 500GB");
    } else {
      for (size_t i = 0; i < sizeof(storage); ++i) ASSERT_EQ(storage[i], 0xCC) << i;
    }
  }
}

// scsiSendCdb returns 1 in all four cases, even when the drive reports CHECK CONDITION. The return
// value says that the request was carried out; whether the command itself succeeded has to be read
// from the sense fields in the context.
TEST_F(SystemUtil, SenseIsDecodedInEveryFormTheBridgesUse) {
  HANDLE h = open(kSatDrive);
  uint8_t unknownOpcode[6] = {0xC7, 0, 0, 0, 0, 0};
  uint8_t block[512];
  struct Case {
    const char* what;
    uint8_t* cdb;
    _eCDBLen length;
    bool autoSense;
    bool ataError;
    uint8_t responseCode, senseKey, asc, ascq;
  };
  // The response code decides where the other fields lie: 0x70 has the key in byte 2 and the ASC
  // in byte 12, 0x72 has them in bytes 1 and 2. When the bridge gives no sense, the response code
  // stays 0 and key 0x02 still marks the failure.
  const Case cases[] = {
      {"fixed format", unknownOpcode, CDB_LEN_6, true, false, 0x70, 0x05, 0x20, 0x00},
      {"descriptor format", kIdentify16, CDB_LEN_16, true, true, 0x72, 0x0B, 0x00, 0x00},
      {"CHECK CONDITION without sense", unknownOpcode, CDB_LEN_6, false, false, 0x00, 0x02, 0x00, 0x00},
      {"success", kIdentify16, CDB_LEN_16, true, false, 0x00, 0x00, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive(kSatDrive).spec().sections["bridge"]["autoSense"] = c.autoSense;
    // The fault has to be used up by this one request, because the later "success" case sends the
    // same IDENTIFY and expects no sense.
    if (c.ataError)
      drive(kSatDrive).faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC, 1117, 0x51, 0x04, 0, 0, 1});
    _tScsiContext ctx = prepared(h);
    // The unknown opcode moves no data, so it goes with a null buffer, length 0 and XFER_NO_DATA.
    // Only IDENTIFY gets the 512-byte block.
    const bool dataIn = c.cdb == kIdentify16;
    EXPECT_EQ(scsiSendCdb(&ctx, c.cdb, c.length, dataIn ? block : nullptr, dataIn ? 512 : 0,
                          dataIn ? XFER_DATA_IN : XFER_NO_DATA, nullptr, 0),
              1);
    EXPECT_EQ(ctx.responseCode, c.responseCode);
    EXPECT_EQ(ctx.senseKey, c.senseKey);
    EXPECT_EQ(ctx.asc, c.asc);
    EXPECT_EQ(ctx.ascq, c.ascq);
  }
}

TEST_F(SystemUtil, CallersSenseLengthIsBoundedToTheSenseArea) {
  HANDLE h = open(kSatDrive);
  uint8_t unknownOpcode[6] = {0xC7, 0, 0, 0, 0, 0};
  // Windows keeps the sense length of a pass-through request in a single byte, where 256 would
  // turn into 0 and 300 into 44. The length 8 tests the other end, a buffer too short for all the
  // fields.
  for (uint32_t length : {256u, 300u, 8u}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> sense(length, 0xEE);
    _tScsiContext ctx = prepared(h);
    EXPECT_EQ(scsiSendCdb(&ctx, unknownOpcode, CDB_LEN_6, nullptr, 0, XFER_NO_DATA, sense.data(), length), 1);
    EXPECT_EQ(sense[0], 0x70);
    // In fixed format the ASC is byte 12, so a buffer needs at least 13 bytes to hold it. The 256
    // and 300 byte buffers yield 0x20, the 8-byte one yields 0, while the sense key in byte 2 is
    // found in all three.
    EXPECT_EQ(ctx.senseKey, 0x05);
    // ASC lies past an 8-byte buffer, which is not read beyond its end.
    EXPECT_EQ(ctx.asc, length > 12 ? 0x20 : 0x00);
    EXPECT_EQ(ctx.senseArea[0], 0x70);  // the context keeps its copy
  }
}

TEST_F(SystemUtil, SmartFrontEndReadsDataAndLogsThroughSat) {
  HANDLE h = open(kSatDrive);
  std::vector<uint8_t> data(512, 0xAA);
  ATASmartParams p{0xD0, 0, data.data(), 512, 0};
  ASSERT_EQ(::SystemUtil::ATASmartCommand(h, &p), 1);
  EXPECT_TRUE(::SystemUtil::IsAtaChecksumValid(data.data(), 512));
  // The checksum alone would not show that data arrived: 512 bytes of the 0xAA fill add up to
  // 87040, which is 340 x 256, so an untouched buffer passes it too. This byte, and log[0] below,
  // can only come from the drive.
  EXPECT_EQ(data[2], 1);  // first attribute

  std::vector<uint8_t> log(512, 0xAA);
  ATASmartParams readLog{0xD5, 0x06, log.data(), 512, 0};
  ASSERT_EQ(::SystemUtil::ATASmartCommand(h, &readLog), 1);
  EXPECT_EQ(log[0], 0x01);  // self-test log revision
  EXPECT_TRUE(::SystemUtil::IsAtaChecksumValid(log.data(), 512));

  ATASmartParams start{0xD4, 0x01, nullptr, 0, 0};  // short self-test, non-data
  EXPECT_EQ(::SystemUtil::ATASmartCommand(h, &start), 1);
  const auto records = machine_->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  // Must be an ASSERT, since calling back() on an empty list is undefined.
  ASSERT_FALSE(records.empty());
  // The 12-byte SAT form. 0x06 is protocol 3, non-data, shifted left by one bit; 0xD4 and 0x01 are
  // the feature and the second field of the parameters; 0x4F and 0xC2 are the signature that the
  // SMART command 0xB0 requires.
  const std::vector<uint8_t> cdb = {0xA1, 0x06, 0x0C, 0xD4, 0x00, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
  EXPECT_EQ(records.back().command, cdb);
}

// Each feature is tried with a buffer one byte short and with a null buffer whose stated length is
// right, so both halves of the check are needed.
TEST_F(SystemUtil, SmartDataCommandsNeedAWholeBlock) {
  HANDLE h = open(kSatDrive);
  std::vector<uint8_t> buffer(511, 0x5A);
  // Taken after the open and compared over the whole log, so not even a property or address query
  // may precede the refusal.
  const size_t before = machine_->log().size();
  for (uint8_t feature : {0xD0, 0xD5, 0xD6}) {
    ATASmartParams p{feature, 0x06, buffer.data(), 511, 0};
    EXPECT_EQ(::SystemUtil::ATASmartCommand(h, &p), 0) << int(feature);
    ATASmartParams noBuffer{feature, 0x06, nullptr, 512, 0};
    EXPECT_EQ(::SystemUtil::ATASmartCommand(h, &noBuffer), 0) << int(feature);
  }
  EXPECT_EQ(machine_->log().size(), before);
  EXPECT_EQ(buffer, std::vector<uint8_t>(511, 0x5A));
}

// The same ATA error makes scsiSendCdb return 1 with sense key 0x0B, as the sense test shows.
// ATASatCommand has to turn that into 0, because its caller gets no sense to look at.
TEST_F(SystemUtil, SatCommandFailsOnAnAtaErrorAndOnAnUnknownDirection) {
  HANDLE h = open(kSatDrive);
  uint8_t block[512];
  ATATaskFile tf{};
  tf.direction = XFER_DATA_IN;
  tf.command = 0xEC;
  tf.sectorCount = 1;
  tf.data = block;
  tf.dataLength = 512;
  drive(kSatDrive).faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC, 1117, 0x51, 0x04, 0, 0, 1});
  EXPECT_EQ(::SystemUtil::ATASatCommand(h, &tf), 0);

  testing::internal::CaptureStdout();
  // The rest of the task file is still valid, so the direction alone causes this refusal and its
  // message.
  tf.direction = 3;
  EXPECT_EQ(::SystemUtil::ATASatCommand(h, &tf), 0);
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERROR]Does not support data direction - 3 \n"),
            std::string::npos);
}

TEST_F(SystemUtil, BridgeHealthBlockOnTheMakersBridgeOnly) {
  uint8_t out[512];
  std::memset(out, 0xEE, sizeof(out));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ScsiBridgeHealthCmd(open(kMakerDrive), out), 1);
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("0 - The operation completed successfully."),
            std::string::npos);
  // The temperature is little-endian from byte 1: 0x37 and 0x01 give 0x0137, which is 311. The
  // shift binds tighter than the OR, so no parentheses are needed.
  EXPECT_EQ(out[1] | out[2] << 8, 311);  // composite temperature, kelvin
  EXPECT_EQ(out[3], 100);                // available spare

  const struct {
    const char* what;
    uint32_t drive;
    bool health;  // the bridge answers E6h 02h
    bool autoSense;
    bool failRequest;
  } failures[] = {
      {"bridge without the vendor request", kSatDrive, false, true, false},
      {"CHECK CONDITION without sense", kMakerDrive, false, false, false},
      {"request fails", kMakerDrive, true, true, true},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    // A reference into the drive's spec, so the edits below change the simulated bridge at once.
    // The copy in saved is put back after each case; without it the last case would run on a
    // bridge that had already lost its health reply, and would fail for the wrong reason.
    nlohmann::json& bridge = drive(f.drive).spec().sections["bridge"];
    const nlohmann::json saved = bridge;
    bridge["autoSense"] = f.autoSense;
    if (!f.health) bridge.erase("nvmeHealth");
    if (f.failRequest) drive(f.drive).faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_SCSI_PASS_THROUGH});
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(ScsiBridgeHealthCmd(open(f.drive), out), 0);
    // A failed request must not put its reply into the caller's block, which keeps its fill.
    EXPECT_EQ(out[0], 0xEE);
    drive(f.drive).faults().clear();
    bridge = saved;
  }
}

// Half a reply with a good status is no success: the caller would take a block of which only
// part came from the drive.
TEST_F(SystemUtil, ShortDataInReplyIsAFailure) {
  const struct {
    const char* what;
    uint8_t srbType;
    uint32_t ioctl;
  } cases[] = {{"buffered", 0, IOCTL_SCSI_PASS_THROUGH}, {"direct", 1, IOCTL_SCSI_PASS_THROUGH_DIRECT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive(kSatDrive).spec().srbType = c.srbType;
    HANDLE h = open(kSatDrive);
    uint8_t data[512];
    _tScsiContext ctx = prepared(h);
    // The same command on the same context succeeds first, so the failure below can come only from
    // the shortened reply.
    ASSERT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_16, data, 512, XFER_DATA_IN, nullptr, 0), 1);
    // The reply stops in the middle of the data.
    drive(kSatDrive).faults().add(sim::Fault{sim::Fault::Kind::ShortReply, c.ioctl, 0x85});
    machine_->log().clear();
    EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_16, data, 512, XFER_DATA_IN, nullptr, 0), 0);
    EXPECT_EQ(ctx.lastError, static_cast<uint32_t>(ERROR_INVALID_DATA));
    // A short reply is reported at once and the command is not sent again.
    EXPECT_EQ(sent(c.ioctl), 1u);
  }
}

// Data-out reaches the drive through both transports: the buffered request carries a copy of
// the caller's data, the direct one an aligned copy when the adapter asks for alignment.
TEST_F(SystemUtil, DataOutReachesTheDriveThroughEitherTransport) {
  // Each case writes to its own block, so none can pass on data that an earlier case left on the
  // drive.
  const struct {
    const char* what;
    uint8_t srbType;
    uint32_t alignmentMask;
    uint32_t lba;
  } cases[] = {{"buffered", 0, 0, 100}, {"direct", 1, 0, 101}, {"direct through an aligned copy", 1, 3, 102}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive(kSatDrive).spec().srbType = c.srbType;
    drive(kSatDrive).spec().alignmentMask = c.alignmentMask;
    HANDLE h = open(kSatDrive);
    _tScsiContext ctx = prepared(h);
    ASSERT_EQ(ctx.alignmentMask, c.alignmentMask);
    std::vector<uint8_t> data(512);
    // The block number shifts the pattern: the data for block 100 starts 100, 113, 126 and for
    // block 101 starts 101, 114, 127. A write to the wrong block or of stale data therefore shows.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + c.lba);
    // WRITE(10) holds a big-endian block address in bytes 2 to 5. Only byte 5 is filled, so the
    // block numbers in the table must stay below 256. Byte 8 asks for one block.
    uint8_t write10[10] = {0x2A, 0, 0, 0, 0, static_cast<uint8_t>(c.lba), 0, 0, 1, 0};
    ASSERT_EQ(scsiSendCdb(&ctx, write10, CDB_LEN_10, data.data(), 512, XFER_DATA_OUT, nullptr, 0), 1);
    std::vector<uint8_t> onDisk(512);
    // Reads the drive's image directly at the byte offset, 51200 for block 100, so the check does
    // not depend on the request path under test.
    ASSERT_TRUE(drive(kSatDrive).image().read(uint64_t(c.lba) * 512, onDisk.data(), 512));
    EXPECT_EQ(onDisk, data);
  }
}

TEST_F(SystemUtil, AdapterWithoutDescriptorsUsesTheBufferedTransport) {
  // The adapter would ask for the direct transport if it could be queried. The buffered request
  // expected below therefore comes from the missing descriptor and not from the drive's setting.
  drive(kSatDrive).spec().srbType = 1;
  drive(kSatDrive).faults().add(
      sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY, -1, ERROR_NOT_SUPPORTED});
  HANDLE h = open(kSatDrive);
  std::vector<uint8_t> data(512);
  ATASmartParams p{0xD0, 0, data.data(), 512, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(::SystemUtil::ATASmartCommand(h, &p), 1);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARNING]: No adapter descriptor supported on the device\n"), std::string::npos);
  EXPECT_NE(out.find("[WARNING]: No device descriptor supported on the device\n"), std::string::npos);
  EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH), 1u);
  EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH_DIRECT), 0u);
}

// Unlike ERROR_NOT_SUPPORTED, which only brings warnings and the buffered transport, an access
// error while preparing the context ends the command before any SCSI request.
TEST_F(SystemUtil, FailedQueryOrAddressStopsTheRequestWithItsLine) {
  struct Case {
    const char* what;
    uint32_t ioctl;
    const char* line;
  };
  const Case cases[] = {
      {"query", IOCTL_STORAGE_QUERY_PROPERTY, "[ERROR] Failed to QueryPropertyForDevice() - 5 - Access is denied."},
      {"address", IOCTL_SCSI_GET_ADDRESS, "[ERROR]Failed to get GetSCSIAAddress - 5 - Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive(kSatDrive).faults().add(sim::Fault{sim::Fault::Kind::FailRequest, c.ioctl, -1, ERROR_ACCESS_DENIED});
    std::vector<uint8_t> data(512);
    ATASmartParams p{0xD0, 0, data.data(), 512, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(::SystemUtil::ATASmartCommand(open(kSatDrive), &p), 0);
    std::fflush(stdout);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(c.line), std::string::npos);
    EXPECT_EQ(sent(IOCTL_SCSI_PASS_THROUGH), 0u);
    // A query fault left in place would stop the "address" case at the earlier step, and its line
    // would never be printed.
    drive(kSatDrive).faults().clear();
  }
}

TEST_F(SystemUtil, ScsiAddressOfTheDriveOrAllOnes) {
  drive(kMakerDrive).spec().sections["bridge"]["port"] = 4;
  SCSI_ADDRESS a{};
  EXPECT_TRUE(GetSCSIAddress(open(kMakerDrive), &a));
  EXPECT_EQ(a.PortNumber, 4);
  EXPECT_EQ(a.Lun, 0);
  // The structure still holds port 4 from the good call, so the 0xFF values below show that a
  // failure overwrites all four fields and leaves no stale address behind.
  drive(kMakerDrive).faults().add(sim::Fault{sim::Fault::Kind::FailRequest, IOCTL_SCSI_GET_ADDRESS});
  EXPECT_FALSE(GetSCSIAddress(open(kMakerDrive), &a));
  EXPECT_EQ(a.PortNumber, 0xFF);
  EXPECT_EQ(a.PathId, 0xFF);
  EXPECT_EQ(a.TargetId, 0xFF);
  EXPECT_EQ(a.Lun, 0xFF);
  EXPECT_FALSE(GetSCSIAddress(INVALID_HANDLE_VALUE, &a));
}

TEST_F(SystemUtil, SanitizeSendsItsParameterListOnlyForOverwrite) {
  HANDLE h = open(kSatDrive);
  uint8_t parameters[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Byte 1 of the CDB is the action with 0x80 added for the immediate bit, so action 1 gives 0x81.
  // The length 8 stays in the CDB for every action; only action 1 sends the bytes, which makes its
  // request 328 bytes long instead of 320.
  const struct {
    uint8_t action;
    bool immed;
    std::vector<uint8_t> cdb;
    uint32_t bytesIn;
  } cases[] = {
      {1, true, {0x48, 0x81, 0, 0, 0, 0, 0, 0, 8, 0}, 320 + 8},
      {2, false, {0x48, 0x02, 0, 0, 0, 0, 0, 0, 8, 0}, 320},
      {3, false, {0x48, 0x03, 0, 0, 0, 0, 0, 0, 8, 0}, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.action));
    machine_->log().clear();
    // A fresh context for each action, so the sense key checked below cannot be left over from the
    // one before.
    _tScsiContext ctx = prepared(h);
    // The simulated bridge does not erase on SANITIZE: its refusal must not read as success.
    EXPECT_EQ(ScsiSanitizeCmd(&ctx, c.action, c.immed, false, false, 8, parameters), 0);
    EXPECT_EQ(ctx.senseKey, 0x05);
    const auto records = machine_->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].command, c.cdb);
    EXPECT_EQ(records[0].bytesIn, c.bytesIn);
  }
}

TEST_F(SystemUtil, RefusalsSendNothing) {
  HANDLE h = open(kSatDrive);
  _tScsiContext ctx = prepared(h);
  uint8_t sense[32];
  std::memset(sense, 0xEE, sizeof(sense));
  // Counted after prepared(), whose own queries are logged as well.
  const size_t before = machine_->log().size();
  EXPECT_EQ(scsiSendCdb(nullptr, kIdentify16, CDB_LEN_16, nullptr, 0, XFER_NO_DATA, sense, sizeof(sense)), 0);
  EXPECT_EQ(sense[0], 0);  // the caller's sense buffer is cleared first
  EXPECT_EQ(scsiSendCdb(&ctx, nullptr, CDB_LEN_16, nullptr, 0, XFER_NO_DATA, nullptr, 0), 0);
  EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_UNKNOWN, nullptr, 0, XFER_NO_DATA, nullptr, 0), 0);
  // A pass-through request has room for 16 command bytes, so copying 200 would run past it. The
  // length has to be checked before the copy.
  EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, static_cast<_eCDBLen>(200), nullptr, 0, XFER_NO_DATA, nullptr, 0), 0);
  EXPECT_EQ(scsiSendCdb(&ctx, kIdentify16, CDB_LEN_16, nullptr, 512, XFER_DATA_IN, nullptr, 0), 0);
  EXPECT_EQ(machine_->log().size(), before);
}

// A plain TEST under its own suite name: the checksum needs no simulated machine, and gtest does
// not allow TEST and TEST_F in one suite.
TEST(SystemUtilChecksum, EveryWholeBlockMustSumToZero) {
  std::vector<uint8_t> good(512, 0);
  // 0x10 + 0xF0 is 0x100, which is 0 in the low byte.
  good[0] = 0x10;
  good[511] = 0xF0;
  std::vector<uint8_t> twoBlocks = good;
  twoBlocks.insert(twoBlocks.end(), good.begin(), good.end());
  // Byte 600 is byte 88 of the second block. The first block still sums to zero, so a check that
  // stopped there would wrongly accept the buffer.
  twoBlocks[600] = 1;
  std::vector<uint8_t> tail = good;
  // The 88 extra bytes of 0x77 add up to 10472, which leaves 232 modulo 256, so counting them
  // would make the buffer invalid.
  tail.resize(600, 0x77);  // bytes past the last whole block do not count
  const struct {
    const char* what;
    const uint8_t* data;
    uint32_t length;
    bool valid;
  } cases[] = {
      {"one good block", good.data(), 512, true},
      {"second block bad", twoBlocks.data(), 1024, false},
      {"partial block ignored", tail.data(), 600, true},
      {"shorter than a block", good.data(), 511, false},
      {"no buffer", nullptr, 512, false},
  };
  // With 511 bytes there is no whole block to sum, and the answer must be false, not true for want
  // of a bad block.
  for (const auto& c : cases) EXPECT_EQ(::SystemUtil::IsAtaChecksumValid(c.data, c.length), c.valid) << c.what;
}

}  // namespace
