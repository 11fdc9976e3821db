// IOCTL_ATA_PASS_THROUGH_DIRECT on a simulated SATA drive, built by hand: the 48-byte structure
// with the caller's data buffer, the returned registers in the current task file.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Drive.h"
#include "sim/Fault.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

struct Direct {
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD returned = 0;
  ATA_PASS_THROUGH_DIRECT apt{};
};

// Task file order: features, count, LBA low, mid, high, device, command.
Direct send(HANDLE h, USHORT flags, const std::vector<UCHAR>& taskFile, void* data, ULONG length) {
  Direct d;
  d.apt.Length = sizeof(ATA_PASS_THROUGH_DIRECT);
  d.apt.AtaFlags = flags;
  d.apt.DataTransferLength = length;
  d.apt.TimeOutValue = 10;
  d.apt.DataBuffer = data;
  std::memcpy(d.apt.CurrentTaskFile, taskFile.data(), taskFile.size());
  d.ok = DeviceIoControl(h, IOCTL_ATA_PASS_THROUGH_DIRECT, &d.apt, sizeof(d.apt), &d.apt, sizeof(d.apt), &d.returned,
                         nullptr);
  d.error = d.ok ? 0 : GetLastError();
  return d;
}

class SimAtaPassThroughDirect : public ::testing::Test {
 protected:
  ScopedMachine m{[](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataDataSsd(0))); }};
  HANDLE h = INVALID_HANDLE_VALUE;
  void SetUp() override {
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(h); }
};

}  // namespace

TEST_F(SimAtaPassThroughDirect, IdentifyFillsTheCallersBufferAndReturnsTheRegisters) {
  alignas(8) uint8_t id[512] = {};
  const Direct d = send(h, ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN, {0, 1, 0, 0, 0, 0xE0, 0xEC}, id, 512);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.returned, sizeof(ATA_PASS_THROUGH_DIRECT));
  EXPECT_EQ(d.apt.DataBuffer, static_cast<void*>(id));  // the pointer comes back as it went
  EXPECT_EQ(d.apt.CurrentTaskFile[6], 0x50);            // status: DRDY | DSC
  EXPECT_EQ(id[510], 0xA5);                             // integrity word signature
  uint8_t sum = 0;
  for (uint8_t b : id) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(sum, 0);
}

TEST_F(SimAtaPassThroughDirect, WriteThenReadSectorsThroughTheImage) {
  alignas(8) uint8_t out[1024];
  for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  // WRITE SECTORS and READ SECTORS, two sectors at LBA 9.
  ASSERT_TRUE(send(h, ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_OUT, {0, 2, 9, 0, 0, 0xE0, 0x30}, out, 1024).ok);
  std::vector<uint8_t> onDisk(1024);
  ASSERT_TRUE(m->drive(0)->image().read(9 * 512, onDisk.data(), onDisk.size()));
  EXPECT_EQ(0, std::memcmp(onDisk.data(), out, 1024));
  alignas(8) uint8_t in[1024] = {};
  ASSERT_TRUE(send(h, ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN, {0, 2, 9, 0, 0, 0xE0, 0x20}, in, 1024).ok);
  EXPECT_EQ(0, std::memcmp(in, out, 1024));
}

TEST_F(SimAtaPassThroughDirect, RefusalsAndAtaErrors) {
  alignas(8) uint8_t id[514] = {};
  // No buffer for a data command, and a buffer that breaks the adapter's alignment.
  EXPECT_EQ(send(h, ATA_FLAGS_DATA_IN, {0, 1, 0, 0, 0, 0xE0, 0xEC}, nullptr, 512).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(send(h, ATA_FLAGS_DATA_IN, {0, 1, 0, 0, 0, 0xE0, 0xEC}, id + 1, 512).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
  const Direct d = send(h, ATA_FLAGS_DATA_IN, {0, 1, 0, 0, 0, 0xE0, 0xEC}, id, 512);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.apt.CurrentTaskFile[6], 0x51);  // ERR
  EXPECT_EQ(d.apt.CurrentTaskFile[0], 0x04);  // ABRT
}
