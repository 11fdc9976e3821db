/*
 * Checks how an ATA command record is encoded into a pass-through request, sent to a simulated
 * drive and decoded from the returned registers. The first tests need no drive: they initialize a
 * record, or change its fields and build it again, and compare flags, lengths and both register
 * sets. The fixture tests open a drive of a simulated machine, queue a fault or prepare sectors
 * where needed, then go through initialize, send and decodeStatus in that order. The two results
 * are separate: send tells whether a usable reply came back, decodeStatus what the drive said in
 * it. A caller needs both before it reads the data area.
 */
#include "cmn/AtaCmd.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "sim/AtaDevice.h"
#include "sim/Drive.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

using TaskFile = std::array<uint8_t, 8>;

// The copy into a std::array lets EXPECT_EQ compare all eight registers as one value and print
// them when they differ; a C array would compare as a pointer.
TaskFile registers(const UCHAR (&r)[8]) {
  TaskFile t{};
  std::memcpy(t.data(), r, 8);
  return t;
}

// Walks each row through initialize alone, which must already leave a complete request behind. The
// 48-bit row shows the split between the register sets: LBA 0x0A0B0C0D0E puts 0E 0D 0C in the
// current set and 0B 0A 00 in the previous one, and count 0x0102 puts 02 in the current and 01 in
// the previous.
TEST(AtaCmd, EncodesThePassThroughRequestByteForByte) {
  struct Case {
    const char* name;
    uint64_t lba;
    uint32_t count;
    uint32_t command;
    USHORT flags;
    // In bytes, count times 512: 0x0102 sectors are 258 * 512 = 0x20400.
    ULONG transferLength;
    TaskFile current;
    TaskFile previous;
  };
  // The register order is features, count, LBA low, mid, high, device, command, reserved. The two
  // S.M.A.R.T. reads share opcode 0xB0 and differ just in the features register, 0xD0 against
  // 0xD1.
  const Case cases[] = {
      {"IDENTIFY", 0, 1, CMD_IDENTIFY_DEVICE, 0x03, 512, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xEC, 0x00}, {}},
      {"SMART READ DATA", 0, 1, CMD_SMART_READ_DATA, 0x03, 512, {0xD0, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00}, {}},
      {"SMART READ THRESHOLD",
       0,
       1,
       CMD_SMART_READ_THRESHOLD,
       0x03,
       512,
       {0xD1, 0x01, 0x00, 0x4F, 0xC2, 0x00, 0xB0, 0x00},
       {}},
      {"READ DMA EXT 48-bit",
       0x0A0B0C0D0Eull,
       0x0102,
       CMD_READ_DMA_48B,
       0x3B,
       0x20400,
       {0x00, 0x02, 0x0E, 0x0D, 0x0C, 0xE0, 0x25, 0x00},
       {0x00, 0x01, 0x0B, 0x0A, 0x00, 0xE0, 0x25, 0x00}},
      // The 28-bit LBA's bits 27..24 travel in the device register beside the LBA-mode bit.
      {"READ DMA", 0x0A0B0C0D, 8, CMD_READ_DMA, 0x13, 4096, {0x00, 0x08, 0x0D, 0x0C, 0x0B, 0x4A, 0xC8, 0x00}, {}},
      {"WRITE DMA", 0x10, 1, CMD_WRITE_DMA, 0x15, 512, {0x00, 0x01, 0x10, 0x00, 0x00, 0x40, 0xCA, 0x00}, {}},
      {"FREEZE LOCK", 0, 0, CMD_FREEZE_LOCK, 0x01, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF5, 0x00}, {}},
      // The EXT word with 28-bit addressing bits sends only the current registers.
      {"READ DMA EXT 28-bit",
       0x0A0B0C0D0Eull,
       0x0102,
       CMD_READ_DMA_EXT,
       0x13,
       0x20400,
       {0x00, 0x02, 0x0E, 0x0D, 0x0C, 0x00, 0x25, 0x00},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtaCmd cmd;
    cmd.initialize(c.lba, c.count, c.command);
    const ATA_PASS_THROUGH_EX* apt = cmd.passThrough();
    ASSERT_NE(apt, nullptr);
    EXPECT_EQ(apt->Length, 48);
    EXPECT_EQ(apt->AtaFlags, c.flags);
    EXPECT_EQ(apt->DataTransferLength, c.transferLength);
    EXPECT_EQ(apt->TimeOutValue, 30u);
    // The data starts 32 bytes after the end of the 48-byte header, and data() has to agree with
    // the offset the request gives to the port.
    EXPECT_EQ(apt->DataBufferOffset, 80u);
    EXPECT_EQ(registers(apt->CurrentTaskFile), c.current);
    EXPECT_EQ(registers(apt->PreviousTaskFile), c.previous);
    EXPECT_EQ(cmd.data(), cmd.rawBuffer() + 80);
    // A command without data, such as FREEZE LOCK, still gets the 80 bytes in front of the data
    // area, so the request and its returned registers have a place.
    EXPECT_EQ(cmd.bufferSize(), 80u + c.transferLength);
  }
}

TEST(AtaCmd, BuildRefillsFromTheFieldsAndAddsToTheFlags) {
  AtaCmd cmd;
  cmd.initialize(0x1234, 1, CMD_READ_DMA);
  cmd.passThrough()->AtaFlags |= ATA_FLAGS_NO_MULTIPLE;
  // Changing the fields does not touch the request that initialize filled; build has to run again
  // before the registers show the new address and command.
  cmd.lba = Lba64(0x0305060708ull);
  cmd.command = CMD_READ_DMA_48B;
  EXPECT_TRUE(cmd.build());
  // 0x3B is the 0x13 of READ DMA, the 0x20 set by hand above and 0x08 for 48-bit addressing.
  EXPECT_EQ(cmd.passThrough()->AtaFlags, 0x3B);
  EXPECT_EQ(registers(cmd.passThrough()->CurrentTaskFile), (TaskFile{0x00, 0x01, 0x08, 0x07, 0x06, 0xE0, 0x25, 0x00}));
  EXPECT_EQ(registers(cmd.passThrough()->PreviousTaskFile), (TaskFile{0x00, 0x00, 0x05, 0x03, 0x00, 0xE0, 0x25, 0x00}));

  // A record that was not initialized has no request to fill, so build and send refuse it, and
  // decodeStatus must not report success for it.
  AtaCmd empty;
  EXPECT_FALSE(empty.build());
  EXPECT_FALSE(empty.send(INVALID_HANDLE_VALUE));
  EXPECT_NE(empty.decodeStatus(), CMD_ERROR_NONE);
}

TEST(AtaCmd, ACountBeyondA32BitTransferLeavesNoBufferToSend) {
  AtaCmd cmd;
  // 0x00800000 * 512 is 2^32, which becomes 0 in 32 bits. Without the check a wrapped size would
  // give a buffer with no room for the data the drive is asked for.
  cmd.initialize(0, 0x00800000, CMD_READ_DMA_48B);  // 4 GiB of data
  EXPECT_EQ(cmd.rawBuffer(), nullptr);
  EXPECT_FALSE(cmd.send(INVALID_HANDLE_VALUE));
}

// A SATA drive of the simulated machine, opened as the drive scans open it.
class AtaCmdOnDrive : public ::testing::Test {
 protected:
  // The default of 64 MiB gives 131072 sectors, a bound the tests below count on. The machine is
  // built here, before SetUp opens the drive on it.
  explicit AtaCmdOnDrive(uint64_t bytes = 64ull << 20)
      : m([bytes](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0), bytes)); }) {}
  // The body runs before the members are destroyed, so the handle is closed while the simulated
  // machine still exists.
  ~AtaCmdOnDrive() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  void SetUp() override {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use the
    // handle without checking it.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  sim::Drive& drive() { return *m->drive(0); }
  // A fault on the next ATA pass-through request.
  void injectRequestFault(sim::Fault::Kind kind, uint32_t win32Error = ERROR_IO_DEVICE) {
    sim::Fault f;
    f.kind = kind;
    f.ioctl = IOCTL_ATA_PASS_THROUGH;
    f.win32Error = win32Error;
    // The fault applies to one request, so a later command in the same test gets a normal answer.
    f.remaining = 1;
    drive().faults().add(f);
  }
  // Unlike a request fault, this lets the request itself succeed: send returns true and the given
  // status and error arrive in the returned registers. It is matched by opcode, so it waits for
  // that command.
  void injectAtaError(int opcode, uint8_t status, uint8_t error) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::AtaError;
    f.opcode = opcode;
    f.ataStatus = status;
    f.ataError = error;
    f.remaining = 1;
    drive().faults().add(f);
  }
  std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> v(bytes);
    // The i * 7 part repeats in each sector, as 512 * 7 is a multiple of 256. Adding the sector
    // number i >> 9 makes neighbouring sectors differ, so data from a sector too early or too late
    // does not compare equal.
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
  }

  ScopedMachine m;
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(AtaCmdOnDrive, IdentifyReturnsTheConfiguredIdentity) {
  AtaCmd cmd;
  cmd.initialize(0, 1, CMD_IDENTIFY_DEVICE);
  ASSERT_TRUE(cmd.send(h));
  ASSERT_EQ(cmd.decodeStatus(), CMD_ERROR_NONE);
  const auto& cfg = drive().ata()->config();
  struct Field {
    const std::string& text;
    size_t offset, bytes;
  };
  // The offsets are twice the IDENTIFY word numbers: model from word 27, serial from word 10,
  // firmware from word 23. The expected bytes are put through the same ATA string layout, since
  // the drive returns them with each pair swapped and padded.
  for (const Field& f : {Field{cfg.model, 54, 40}, Field{cfg.serial, 20, 20}, Field{cfg.firmware, 46, 8}}) {
    std::vector<uint8_t> expected(f.bytes);
    sim::putAtaString(expected.data(), f.bytes, f.text);
    EXPECT_EQ(std::vector<uint8_t>(cmd.data() + f.offset, cmd.data() + f.offset + f.bytes), expected) << f.text;
  }
  EXPECT_EQ(cfg.model, "Velmora VS560 1TB");
  // Byte 510 is the low byte of word 255; A5h there says that byte 511 holds a checksum of the
  // block.
  EXPECT_EQ(cmd.data()[510], 0xA5);
  // Only the header went in; the whole buffer came back.
  const auto recs = m->log().forIoctl(IOCTL_ATA_PASS_THROUGH);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].bytesIn, 80u);
  EXPECT_EQ(recs[0].bytesOut, 592u);
}

TEST_F(AtaCmdOnDrive, ReadDmaExtReturnsTheImageBytesAtThatLba) {
  // The read ends at sector 127200 + 258 = 127458, inside the 131072 sectors of the drive. The
  // count needs both count registers: with the high one lost, just 2 sectors would be asked for.
  const uint64_t lba = 0x1F0E0;
  const uint32_t count = 0x0102;
  const auto bytes = pattern(count * 512, 0x3C);
  ASSERT_TRUE(drive().image().write(lba * 512, bytes.data(), bytes.size()));
  AtaCmd cmd;
  cmd.initialize(lba, count, CMD_READ_DMA_48B);
  ASSERT_TRUE(cmd.send(h));
  ASSERT_EQ(cmd.decodeStatus(), CMD_ERROR_NONE);
  EXPECT_EQ(std::memcmp(cmd.data(), bytes.data(), bytes.size()), 0);
}

TEST_F(AtaCmdOnDrive, WriteDmaStoresTheStampedPatternInTheImage) {
  AtaCmd cmd;
  cmd.initialize(0x20, 2, CMD_WRITE_DMA);
  const uint8_t fill[] = {0x11, 0x22, 0x33, 0x44, 0x55};
  // The fill goes into the data area that initialize allocated from the count, so it has to come
  // after initialize and before send.
  cmd.fillPattern(fill, sizeof fill, 1);
  ASSERT_TRUE(cmd.send(h));
  ASSERT_EQ(cmd.decodeStatus(), CMD_ERROR_NONE);
  std::vector<uint8_t> image(1024);
  ASSERT_TRUE(drive().image().read(0x20 * 512, image.data(), image.size()));
  EXPECT_EQ(std::memcmp(image.data(), cmd.data(), image.size()), 0);
  // Each sector's stamp has its own address, so the second sector of a write to 0x20 must read
  // 0x21.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data()) + 512, 14), "#LBA:00000021h");
  // A write carries its data in: header, gap and data.
  EXPECT_EQ(m->log().forIoctl(IOCTL_ATA_PASS_THROUGH).back().bytesIn, 80u + 1024u);
}

TEST_F(AtaCmdOnDrive, ReturnedRegistersDecodeToTheDrivesError) {
  struct Case {
    const char* name;
    uint32_t command;
    uint8_t status;
    uint8_t error;
    CmdError expected;
  };
  // Status 0x51 has the ERR bit set and 0x50 has not, and the error register counts only with ERR
  // set: 0x50 with error 0x04 is still success. A status equal to the command's own opcode means
  // the registers came back as they were sent, which decodes as CMD_ERROR_EXEC.
  const Case cases[] = {
      {"SMART READ DATA ABRT", CMD_SMART_READ_DATA, 0x51, 0x04, CMD_ERROR_ABORT},
      {"SMART READ DATA IDNF", CMD_SMART_READ_DATA, 0x51, 0x10, CMD_ERROR_IDNF},
      {"SMART READ DATA UNC", CMD_SMART_READ_DATA, 0x51, 0x40, CMD_ERROR_UNC},
      {"SMART READ DATA ICRC", CMD_SMART_READ_DATA, 0x51, 0x80, CMD_ERROR_ICRC},
      {"SMART READ DATA ERR, no error bit", CMD_SMART_READ_DATA, 0x51, 0x00, CMD_ERROR_UNKN},
      {"SMART READ DATA no ERR", CMD_SMART_READ_DATA, 0x50, 0x04, CMD_ERROR_NONE},
      {"SMART READ THRESHOLD ABRT", CMD_SMART_READ_THRESHOLD, 0x51, 0x04, CMD_ERROR_ABORT},
      {"IDENTIFY ABRT", CMD_IDENTIFY_DEVICE, 0x51, 0x04, CMD_ERROR_ABORT},
      {"FREEZE LOCK status is its opcode", CMD_FREEZE_LOCK, 0xF5, 0x00, CMD_ERROR_EXEC},
      {"FREEZE LOCK ABRT", CMD_FREEZE_LOCK, 0x51, 0x04, CMD_ERROR_ABORT},
      {"FREEZE LOCK ICRC", CMD_FREEZE_LOCK, 0x51, 0x80, CMD_ERROR_ICRC},
      {"READ DMA EXT status is its opcode", CMD_READ_DMA_48B, 0x25, 0x04, CMD_ERROR_EXEC},
      {"READ DMA EXT UNC", CMD_READ_DMA_48B, 0x51, 0x40, CMD_ERROR_UNC},
      {"READ DMA EXT ABRT", CMD_READ_DMA_48B, 0x51, 0x04, CMD_ERROR_ABORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The low byte of a command word is the ATA opcode; the bits above it describe the transfer
    // and are not sent to the drive.
    injectAtaError(c.command & 0xFF, c.status, c.error);
    AtaCmd cmd;
    cmd.initialize(0, c.command == CMD_FREEZE_LOCK ? 0 : 1, c.command);
    ASSERT_TRUE(cmd.send(h));
    // decodeStatus prints for some failed commands, as the next test shows; capturing keeps that
    // out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd.decodeStatus(), c.expected);
    testing::internal::GetCapturedStdout();
  }
}

// With equal registers, READ DMA EXT prints the assertion and SMART READ DATA stays silent. The
// printing must not change the result: status 0x51 fails in both cases, and 0x50 completes without
// a message.
TEST_F(AtaCmdOnDrive, AFailedCommandWithoutARuleIsReportedAndStillFails) {
  const std::string assertion =
      "[assert] expr(0)\n         file(application\\src\\DataStorageAccess\\storage_api\\cmn\\AtaCmd.cpp)\n"
      "         line(84)\n";
  struct Case {
    uint32_t command;
    uint8_t status;
    std::string printed;
  };
  const Case cases[] = {
      {CMD_READ_DMA_48B, 0x51, assertion},
      {CMD_SMART_READ_DATA, 0x51, ""},
      {CMD_READ_DMA_48B, 0x50, ""},  // completed: no rule needed
  };
  for (const auto& c : cases) {
    injectAtaError(c.command & 0xFF, c.status, 0x04);
    AtaCmd cmd;
    cmd.initialize(0, 1, c.command);
    ASSERT_TRUE(cmd.send(h));
    testing::internal::CaptureStdout();
    const CmdError result = cmd.decodeStatus();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << std::hex << c.command;
    EXPECT_EQ(result == CMD_ERROR_NONE, c.status == 0x50) << std::hex << c.command;
  }
}

TEST_F(AtaCmdOnDrive, ReadsOutsideTheDriveFailWithIdNotFound) {
  AtaCmd cmd;
  // 64 MiB are 131072 sectors, so the read starts on the last valid one, 131071, and runs one past
  // the end. The drive answers with an error, which is why send succeeds and decodeStatus reports
  // the failure.
  cmd.initialize((64ull << 20) / 512 - 1, 2, CMD_READ_DMA_48B);
  ASSERT_TRUE(cmd.send(h));
  testing::internal::CaptureStdout();
  EXPECT_EQ(cmd.decodeStatus(), CMD_ERROR_IDNF);
  testing::internal::GetCapturedStdout();
}

TEST_F(AtaCmdOnDrive, FailedOrShortRepliesAreNeverSuccess) {
  {
    injectRequestFault(sim::Fault::Kind::FailRequest);
    AtaCmd cmd;
    cmd.initialize(0, 1, CMD_IDENTIFY_DEVICE);
    EXPECT_FALSE(cmd.send(h));
    // The Win32 error of the failed request has to survive send, so that the caller can still ask
    // for it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  }
  {
    // Half the reply: the registers say success but half the IDENTIFY data never came.
    injectRequestFault(sim::Fault::Kind::ShortReply);
    AtaCmd cmd;
    cmd.initialize(0, 1, CMD_IDENTIFY_DEVICE);
    // Half of the 592-byte reply is 296 bytes, which covers the header with its registers. So send
    // succeeds, and decodeStatus has to notice the missing data by length.
    ASSERT_TRUE(cmd.send(h));
    EXPECT_EQ(cmd.decodeStatus(), CMD_ERROR_IOCTL);
  }
  {
    // The registers of a non-data command cut off: nothing to decode.
    injectRequestFault(sim::Fault::Kind::ShortReply);
    AtaCmd cmd;
    cmd.initialize(0, 0, CMD_FREEZE_LOCK);
    // The current registers are the last eight bytes of the 48-byte header, so a reply that ends
    // before them is refused by send itself.
    EXPECT_FALSE(cmd.send(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  {
    // IDENTIFY with no room for its sector: the port refuses the transfer.
    AtaCmd cmd;
    // Count 0 makes the transfer length 0, although IDENTIFY returns a sector.
    cmd.initialize(0, 0, CMD_IDENTIFY_DEVICE);
    EXPECT_FALSE(cmd.send(h));
  }
  {
    AtaCmd cmd;
    cmd.initialize(0, 1, CMD_IDENTIFY_DEVICE);
    EXPECT_FALSE(cmd.send(INVALID_HANDLE_VALUE));
  }
}

// A drive larger than 8 GiB, so that a 28-bit address needs the device register's low bits.
class AtaCmdOnLargeDrive : public AtaCmdOnDrive {
 protected:
  // 16 GiB are 0x02000000 sectors, enough to hold LBA 0x01000010, which needs bit 24.
  AtaCmdOnLargeDrive() : AtaCmdOnDrive(16ull << 30) {}
};

TEST_F(AtaCmdOnLargeDrive, A28BitReadBeyond8GiBReadsTheSectorItNames) {
  const uint64_t lba = 0x01000010;
  const auto far = pattern(512, 0xA0);
  const auto near = pattern(512, 0x05);
  ASSERT_TRUE(drive().image().write(lba * 512, far.data(), far.size()));
  // The near sector, 0x10, is the one that would be read if bits 27..24 of the address were lost.
  // It gets other contents, so that such a read cannot compare equal.
  ASSERT_TRUE(drive().image().write((lba & 0x00FFFFFF) * 512, near.data(), near.size()));
  AtaCmd cmd;
  cmd.initialize(lba, 1, CMD_READ_DMA);
  ASSERT_TRUE(cmd.send(h));
  ASSERT_EQ(cmd.decodeStatus(), CMD_ERROR_NONE);
  EXPECT_EQ(std::memcmp(cmd.data(), far.data(), 512), 0);
}

}  // namespace
