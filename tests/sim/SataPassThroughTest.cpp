// The simulated SATA drive as the program reaches it: IOCTL_ATA_PASS_THROUGH with the registers
// and data a real drive returns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// One buffer carries the request in and the answer out, so after send() the same object holds the
// returned registers and the sector. Data starts at byte 80: the 48-byte structure of a 64-bit
// build plus the 32 spare bytes. Both accessors point into the vector, so resizing buf would
// invalidate what they returned.
struct Request {
  std::vector<uint8_t> buf;
  ATA_PASS_THROUGH_EX* apt() { return reinterpret_cast<ATA_PASS_THROUGH_EX*>(buf.data()); }
  const uint8_t* data() const { return buf.data() + 80; }
};

// The layout the program uses: the structure, 32 spare bytes, then the data.
Request dataInRequest(uint8_t command, uint8_t features = 0, uint8_t mid = 0, uint8_t high = 0) {
  Request r;
  r.buf.assign(80 + 512, 0);
  auto* a = r.apt();
  a->Length = sizeof(ATA_PASS_THROUGH_EX);
  a->AtaFlags = ATA_FLAGS_DRDY_REQUIRED | ATA_FLAGS_DATA_IN;
  a->DataTransferLength = 512;
  a->TimeOutValue = 30;
  a->DataBufferOffset = 80;
  // Going in, slot 0 is the features register and slot 6 the command; coming back, the same slots
  // hold error and status, which is what the tests read.
  a->CurrentTaskFile[0] = features;
  // A sector count of one matches the 512-byte transfer length.
  a->CurrentTaskFile[1] = 1;
  a->CurrentTaskFile[3] = mid;
  a->CurrentTaskFile[4] = high;
  a->CurrentTaskFile[6] = command;
  return r;
}

BOOL send(HANDLE h, Request& r, DWORD* returned = nullptr) {
  DWORD n = 0;
  // The input length stops before the data, while the output length spans the whole buffer, so the
  // sector has room to come back.
  BOOL ok = DeviceIoControl(h, IOCTL_ATA_PASS_THROUGH, r.buf.data(), 80, r.buf.data(), static_cast<DWORD>(r.buf.size()),
                            &n, nullptr);
  if (returned) *returned = n;
  return ok;
}

// ATA strings put the first character of each pair in the high byte of a 16-bit word, so in memory
// "Ve" reads "eV" and each pair is swapped back. The length must be even, or the last step reads
// one byte too far.
std::string ataString(const uint8_t* p, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; i += 2) {
    s += static_cast<char>(p[i + 1]);
    s += static_cast<char>(p[i]);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

class SataPassThrough : public ::testing::Test {
 protected:
  // Declared before h because members initialize in order: the simulated drive must exist when
  // CreateFileA opens it. The destructor body closes h before m is destroyed.
  ScopedMachine m{[](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataSystemSsd(0))); }};
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ~SataPassThrough() override { CloseHandle(h); }
};

}  // namespace

TEST_F(SataPassThrough, IdentifyReturnsTheConfiguredIdentityWithAValidChecksum) {
  auto r = dataInRequest(0xEC);
  DWORD n = 0;
  ASSERT_TRUE(send(h, r, &n));
  EXPECT_EQ(n, 80u + 512u);
  EXPECT_EQ(r.apt()->CurrentTaskFile[6], 0x50);  // DRDY | DSC, no error
  EXPECT_EQ(r.apt()->CurrentTaskFile[0], 0x00);
  const uint8_t* id = r.data();
  // Byte offsets are twice the IDENTIFY word numbers: the model starts at word 27, hence 54.
  EXPECT_EQ(ataString(id + 54, 40), "Velmora VS560 1TB");
  EXPECT_EQ(ataString(id + 20, 20), "VM2310A0001234");
  EXPECT_EQ(ataString(id + 46, 8), "VS5R1A04");
  EXPECT_EQ(id[510], 0xA5);
  // The sum wraps modulo 256; the last byte is chosen so that all 512 add up to zero.
  uint8_t sum = 0;
  for (int i = 0; i < 512; ++i) sum = static_cast<uint8_t>(sum + id[i]);
  EXPECT_EQ(sum, 0);
  // Words 100-103: the 48-bit capacity of the 64 MiB test drive.
  uint64_t sectors = 0;
  // The lowest word comes first: 131072 sectors is 0x20000, so word 100 is 0 and word 101 is 2.
  for (int w = 0; w < 4; ++w) sectors |= uint64_t(id[200 + 2 * w] | id[201 + 2 * w] << 8) << (16 * w);
  EXPECT_EQ(sectors, (64ull << 20) / 512);
}

TEST_F(SataPassThrough, SmartReadDataAndThresholdsCarryTheConfiguredAttributes) {
  auto r = dataInRequest(0xB0, 0xD0, 0x4F, 0xC2);
  ASSERT_TRUE(send(h, r));
  ASSERT_EQ(r.apt()->CurrentTaskFile[6], 0x50);
  const auto& attrs = m->drive(0)->ata()->config().attributes;
  // With no attributes, both loops below would pass without checking anything.
  ASSERT_FALSE(attrs.empty());
  for (size_t i = 0; i < attrs.size(); ++i) {
    // Entries are 12 bytes long after a 2-byte header, so the second starts at byte 14. The raw
    // value is six bytes, lowest first.
    const uint8_t* e = r.data() + 2 + 12 * i;
    EXPECT_EQ(e[0], attrs[i].id);
    EXPECT_EQ(e[3], attrs[i].value);
    uint64_t raw = 0;
    for (int k = 0; k < 6; ++k) raw |= uint64_t(e[5 + k]) << (8 * k);
    EXPECT_EQ(raw, attrs[i].raw) << "attribute " << int(attrs[i].id);
  }
  auto t = dataInRequest(0xB0, 0xD1, 0x4F, 0xC2);
  ASSERT_TRUE(send(h, t));
  for (size_t i = 0; i < attrs.size(); ++i) EXPECT_EQ(t.data()[2 + 12 * i + 1], attrs[i].threshold);
}

TEST_F(SataPassThrough, SmartWithoutItsSignatureIsAborted) {
  auto r = dataInRequest(0xB0, 0xD0, 0x00, 0x00);
  // The request itself succeeds; the drive's refusal shows only in the registers, as the ERR bit
  // in status and ABRT in error.
  ASSERT_TRUE(send(h, r));
  EXPECT_EQ(r.apt()->CurrentTaskFile[6], 0x51);
  EXPECT_EQ(r.apt()->CurrentTaskFile[0], 0x04);
}

TEST_F(SataPassThrough, InjectedFaultsFailTheRequestOrEndTheCommandWithError) {
  sim::Fault ioctlFault;
  ioctlFault.kind = sim::Fault::Kind::FailRequest;
  ioctlFault.ioctl = IOCTL_ATA_PASS_THROUGH;
  ioctlFault.win32Error = ERROR_IO_DEVICE;
  // Must be used up by the first send, since the later one goes through the same ioctl and is
  // expected to succeed.
  ioctlFault.remaining = 1;
  m->drive(0)->faults().add(ioctlFault);
  auto r = dataInRequest(0xEC);
  // Cleared so that the code checked below can only come from this call.
  SetLastError(0);
  EXPECT_FALSE(send(h, r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));

  sim::Fault ataFault;
  ataFault.kind = sim::Fault::Kind::AtaError;
  ataFault.opcode = 0xB0;
  ataFault.ataError = 0x40;  // UNC
  ataFault.remaining = 1;
  m->drive(0)->faults().add(ataFault);
  auto s = dataInRequest(0xB0, 0xD0, 0x4F, 0xC2);
  ASSERT_TRUE(send(h, s));
  EXPECT_EQ(s.apt()->CurrentTaskFile[6], 0x51);
  EXPECT_EQ(s.apt()->CurrentTaskFile[0], 0x40);
}

TEST_F(SataPassThrough, MalformedRequestsGetAnErrorNotACrash) {
  {
    auto r = dataInRequest(0xEC);
    r.apt()->Length = 40;  // not the structure's size
    SetLastError(0);
    EXPECT_FALSE(send(h, r));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  {
    auto r = dataInRequest(0xEC);
    r.apt()->DataTransferLength = 1u << 30;  // far beyond the caller's buffer
    EXPECT_FALSE(send(h, r));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  {
    auto r = dataInRequest(0xEC);
    r.apt()->DataBufferOffset = 8;  // data overlapping the structure
    EXPECT_FALSE(send(h, r));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  {
    auto r = dataInRequest(0x00);  // NOP: aborted by the device
    r.apt()->AtaFlags = ATA_FLAGS_DRDY_REQUIRED;
    r.apt()->DataTransferLength = 0;
    EXPECT_TRUE(send(h, r));
    EXPECT_EQ(r.apt()->CurrentTaskFile[6] & 0x01, 0x01);
  }
}

TEST_F(SataPassThrough, EveryRequestIsInTheCommandLog) {
  // Drops whatever was logged earlier, so that exactly one record is expected.
  m->log().clear();
  auto r = dataInRequest(0xEC);
  ASSERT_TRUE(send(h, r));
  const auto recs = m->log().forIoctl(IOCTL_ATA_PASS_THROUGH);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].drive, 0u);
  ASSERT_GE(recs[0].command.size(), 8u);
  EXPECT_EQ(recs[0].command[6], 0xEC);
  EXPECT_EQ(recs[0].bytesOut, 592u);
  EXPECT_EQ(recs[0].error, 0u);
}
