// Requests a volume handle passes down to its drive: SCSI pass-through, the SCSI address and the
// storage property query, and the write rule for pass-through writes to a mounted volume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../sim/ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"

namespace {

using scsitest::Dir;
using scsitest::sendBuffered;

// Drive 1 carries two partitions. F: lies on the first alone, while G: joins the second to the
// only partition of drive 2, so the same drive serves a volume with one drive below it and a
// volume with two.
void makerDriveWithVolumes(sim::MachineBuilder& b) {
  sim::DriveSpec maker = testsupport::small(sim::presets::makerUsbDrive(1));
  maker.sections["sdk"] = {{"family", "older"}};
  b.addDrive(maker);
  b.withLayout(1, {{"Data", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 2048, 40960},
                   {"Rest", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  sim::VolumeSpec data;
  data.partitions = {{1, 1}};
  data.fileSystem = "NTFS";
  data.mountPoints = {"F:\\"};
  b.withVolume(data);
  // A volume spanning two drives.
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(2)));
  b.withLayout(2, {{"Span", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 0}});
  sim::VolumeSpec span;
  span.partitions = {{1, 2}, {2, 1}};
  span.mountPoints = {"G:\\"};
  b.withVolume(span);
}

// Pass-through requests need a handle with both read and write access, so volumes and drives are
// opened with both here.
HANDLE openPath(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

// Builds the 10-byte WRITE(10) command. Address and block count go in with the high byte first:
// LBA 2148 is 0x864, so bytes 2 to 5 are 00 00 08 64, and one block makes bytes 7 and 8 00 01.
std::vector<uint8_t> write10(uint32_t lba, uint16_t blocks) {
  return {0x2A,         0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
          uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}

}  // namespace

TEST(VolumePassThrough, InquiryThroughVolumeAndDriveIsTheSame) {
  testsupport::ScopedMachine m(makerDriveWithVolumes);
  HANDLE volume = openPath("\\\\.\\F:");
  HANDLE drive = openPath("\\\\.\\PhysicalDrive1");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  ASSERT_NE(drive, INVALID_HANDLE_VALUE);
  // Clearing the log after the opens leaves just the two inquiries below, so records[0] is the
  // volume's and records[1] the drive's.
  m->log().clear();
  const auto a = sendBuffered(volume, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
  const auto b = sendBuffered(drive, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
  const auto records = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].via, "F:");
  EXPECT_EQ(records[1].via, "disk 1");
  EXPECT_EQ(records[0].cdbLength, 6u);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  // The INQUIRY asks for 44 bytes with a 256-byte buffer, and the length must come back as the
  // count really transferred.
  EXPECT_EQ(a.spt.DataTransferLength, 44u);
  EXPECT_EQ(a.data, b.data);
  SCSI_ADDRESS address{};
  DWORD returned = 0;
  EXPECT_TRUE(
      DeviceIoControl(volume, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned, nullptr));
  EXPECT_EQ(returned, sizeof address);
  CloseHandle(volume);
  CloseHandle(drive);
}

TEST(VolumePassThrough, SpanningVolumeRefusesEveryPassedDownRequest) {
  testsupport::ScopedMachine m(makerDriveWithVolumes);
  HANDLE span = openPath("\\\\.\\G:");
  ASSERT_NE(span, INVALID_HANDLE_VALUE);
  const auto r = sendBuffered(span, {0x12, 0, 0, 0, 44, 0}, Dir::In, 256);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  SCSI_ADDRESS address{};
  DWORD returned = 0;
  // The request before has just failed with the same code, so without this reset a stale error
  // could satisfy the check below.
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(span, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(span);
}

TEST(VolumePassThrough, WriteToAMountedVolumeNeedsItsLock) {
  testsupport::ScopedMachine m(makerDriveWithVolumes);
  HANDLE volume = openPath("\\\\.\\F:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  // The address in the command counts from the start of the drive, not of the volume. Partition 1
  // starts at 2048, so LBA 2148 is inside it.
  const uint32_t lba = 2048 + 100;  // inside the NTFS volume
  const std::vector<uint8_t> data(512, 0xA7);
  auto r = sendBuffered(volume, write10(lba, 1), Dir::Out, 512, data);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A write outside every mounted volume is not guarded.
  r = sendBuffered(volume, write10(1000, 1), Dir::Out, 512, data);
  // LBA 1000 lies before sector 2048, so the write passes through the same unlocked handle that
  // was just refused.
  EXPECT_TRUE(r.ok);

  std::vector<uint8_t> sector(512, 0);
  DWORD returned = 0;
  // The lock belongs to the handle that takes it, so the write must go through this same handle.
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  r = sendBuffered(volume, write10(lba, 1), Dir::Out, 512, data);
  ASSERT_TRUE(r.ok);
  // A successful call only says the request was delivered; the drive's own verdict is the SCSI
  // status, where 0 is good.
  EXPECT_EQ(r.spt.ScsiStatus, 0);
  // Reading the image of drive 1 directly proves where the data landed: 2148 * 512 is byte
  // 1099776. The cast keeps the product in 64 bits.
  ASSERT_TRUE(m->drive(1)->image().read(uint64_t(lba) * 512, sector.data(), 512));
  EXPECT_EQ(sector, data);
  ASSERT_TRUE(DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
  r = sendBuffered(volume, write10(lba, 1), Dir::Out, 512, data);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(volume);
}
