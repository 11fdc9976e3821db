// StorageApi::ReadSectors on simulated SATA, USB-bridged and NVMe drives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriveHandles.h"
#include "TestMachine.h"
#include "api/SectorReads.h"
#include "platform/win32.h"
#include "sim/Machine.h"

using testsupport::small;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSata = 0;
constexpr uint32_t kUsb = 1;
constexpr uint32_t kNvme = 2;
constexpr uint32_t kBusOf[] = {11, 7, 17};

class ReadSectors : public DriveHandles {
 protected:
  ReadSectors()
      : DriveHandles([](sim::MachineBuilder& b) {
          b.addDrive(small(sim::presets::sataDataSsd(kSata)));
          b.addDrive(small(sim::presets::usbBridgedSsd(kUsb)));
          b.addDrive(small(sim::presets::nvmeSsd(kNvme)));
        }) {}
  void SetUp() override {
    for (uint32_t n = 0; n < 3; ++n) h_[n] = open(n);
  }
  Bytes pattern(uint32_t drive, uint64_t lba, uint32_t count) {
    Bytes b(size_t(count) * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + drive + 1);
    EXPECT_TRUE(machine_->drive(drive)->image().write(lba * 512, b.data(), b.size()));
    return b;
  }
  size_t requestsTo(uint32_t drive) {
    size_t n = 0;
    for (const auto& r : machine_->log().all()) n += r.drive == drive ? 1 : 0;
    return n;
  }

  HANDLE h_[3] = {};
};

TEST_F(ReadSectors, ReturnsTheImageBytesOnSataAndUsb) {
  const struct {
    uint32_t drive;
    uint32_t ioctl;
    uint8_t opcode;  // in the decoded command: task file byte 6, or the SAT CDB's command byte
    size_t opcodeAt;
  } cases[] = {{kSata, IOCTL_ATA_PASS_THROUGH, 0x25, 6}, {kUsb, IOCTL_SCSI_PASS_THROUGH, 0xC8, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    const Bytes expected = pattern(c.drive, 2048, 4);
    Bytes buffer(4 * 512, 0xCC);
    machine_->log().clear();
    EXPECT_EQ(StorageApi::ReadSectors(h_[c.drive], 2048, 4, buffer.data(), kBusOf[c.drive], 0), 0);
    EXPECT_EQ(buffer, expected);
    const auto records = machine_->log().forIoctl(c.ioctl);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].command.at(c.opcodeAt), c.opcode);
  }
}

TEST_F(ReadSectors, RefusesNvmeWithTheBufferUntouched) {
  Bytes buffer(512, 0xCC);
  EXPECT_EQ(StorageApi::ReadSectors(h_[kNvme], 0, 1, buffer.data(), 17, 0), -1);
  EXPECT_EQ(buffer, Bytes(512, 0xCC));
  EXPECT_EQ(requestsTo(kNvme), 0u);
}

TEST_F(ReadSectors, FailedReadLeavesZeros) {
  for (uint32_t drive : {kSata, kUsb}) {
    SCOPED_TRACE(drive);
    pattern(drive, 100, 2);
    machine_->drive(drive)->faults().add(sim::Fault{sim::Fault::Kind::IoErrorAt, 0, -1, 0, 0, 0, 100 * 512, 512});
    Bytes buffer(2 * 512, 0xCC);
    testing::internal::CaptureStdout();  // the ATA decoder reports READ DMA EXT as having no rule of its own
    EXPECT_EQ(StorageApi::ReadSectors(h_[drive], 100, 2, buffer.data(), kBusOf[drive], 0), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(buffer, Bytes(2 * 512, 0));
  }
}

TEST_F(ReadSectors, OtherBusTypesTakeTheBridgePath) {
  const Bytes expected = pattern(kUsb, 7, 1);
  Bytes buffer(512);
  EXPECT_EQ(StorageApi::ReadSectors(h_[kUsb], 7, 1, buffer.data(), 8 /* RAID */, 0), 0);
  EXPECT_EQ(buffer, expected);
}

// READ DMA carries a 28-bit address and a one-byte count: what does not fit is not sent, so that
// it cannot come back as the data of other sectors.
TEST_F(ReadSectors, RequestsBeyondTheCommandsReachAreRefused) {
  const struct {
    const char* what;
    uint32_t drive;
    uint64_t lba;
    uint32_t count;
  } cases[] = {
      {"USB address above 28 bits", kUsb, 1ull << 28, 1},
      {"USB run crossing 28 bits", kUsb, (1ull << 28) - 1, 2},
      {"USB count above 255", kUsb, 0, 256},
      {"SATA count above 65535", kSata, 0, 65536},
      {"no sectors", kSata, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    machine_->log().clear();
    Bytes buffer(size_t(c.count) * 512 + 1, 0xCC);
    EXPECT_EQ(StorageApi::ReadSectors(h_[c.drive], c.lba, c.count, buffer.data(), kBusOf[c.drive], 0), -1);
    EXPECT_EQ(requestsTo(c.drive), 0u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 1), Bytes(size_t(c.count) * 512, 0));
    EXPECT_EQ(buffer.back(), 0xCC);
  }
}

}  // namespace
