// The USB bridge's vendor ATA tunnel 06h F0h 71h, built by hand: the task file in the CDB, the
// transfer in whole sectors, the ATA outcome reported as SAT reports it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/Drive.h"
#include "sim/Fault.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;

namespace {

// 06 F0 71 <direction: 0 none, 1 in, 3 out> <command> <features> <count> <LBA low, mid, high>
// <device> <sectors> and zeros, sixteen bytes.
std::vector<uint8_t> tunnel(uint8_t direction, uint8_t command, uint8_t count, uint8_t sectors, uint8_t lbaLow = 0) {
  return {0x06, 0xF0, 0x71, direction, command, 0, count, lbaLow, 0, 0, 0xE0, sectors, 0, 0, 0, 0};
}

class SimUsbBridgeAtaTunnel : public ::testing::Test {
 protected:
  ScopedMachine m{[](sim::MachineBuilder& b) {
    sim::DriveSpec tunnelled = small(sim::presets::usbBridgedSsd(0));
    tunnelled.sections["bridge"]["ataTunnel"] = true;
    b.addDrive(tunnelled);
    b.addDrive(small(sim::presets::usbBridgedSsd(1)));  // a SAT bridge without the tunnel
  }};
  HANDLE h[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(i);
      h[i] = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h[i], INVALID_HANDLE_VALUE);
    }
  }
  void TearDown() override {
    for (HANDLE x : h) CloseHandle(x);
  }
};

TEST_F(SimUsbBridgeAtaTunnel, IdentifyReturnsTheDrivesIdentity) {
  const Reply r = sendBuffered(h[0], tunnel(1, 0xEC, 1, 1), Dir::In, 512);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.spt.ScsiStatus, 0);
  EXPECT_EQ(r.spt.DataTransferLength, 512u);
  EXPECT_EQ(ataString(&r.data[54], 40), "Velmora VS560 500GB");
  EXPECT_EQ(ataString(&r.data[20], 20), "VM2209C0004711");
}

TEST_F(SimUsbBridgeAtaTunnel, WriteAndReadSectorsReachTheImage) {
  std::vector<uint8_t> pattern(1024);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 1);
  // WRITE SECTORS (30h) and READ SECTORS (20h) of two sectors at LBA 40.
  const Reply w = sendBuffered(h[0], tunnel(3, 0x30, 2, 2, 40), Dir::Out, 1024, pattern);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(w.spt.ScsiStatus, 0);
  std::vector<uint8_t> onDisk(1024);
  ASSERT_TRUE(m->drive(0)->image().read(40 * 512, onDisk.data(), onDisk.size()));
  EXPECT_EQ(onDisk, pattern);
  const Reply r = sendBuffered(h[0], tunnel(1, 0x20, 2, 2, 40), Dir::In, 1024);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 1024), pattern);
}

TEST_F(SimUsbBridgeAtaTunnel, AtaErrorComesBackWithTheReturnedStatus) {
  m->drive(0)->faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
  const Reply r = sendBuffered(h[0], tunnel(1, 0xEC, 1, 1), Dir::In, 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);
  ASSERT_EQ(r.sense.size(), 22u);
  EXPECT_EQ(r.sense[8], 0x09);   // ATA Status Return descriptor
  EXPECT_EQ(r.sense[11], 0x04);  // error: ABRT
  EXPECT_EQ(r.sense[21], 0x51);  // status: DRDY DSC ERR
}

TEST_F(SimUsbBridgeAtaTunnel, MalformedOrUnservedTunnelsAreRefused) {
  struct Case {
    const char* what;
    int drive;
    std::vector<uint8_t> cdb;
    Dir dir;
    uint32_t length;
    uint8_t asc;  // 20h invalid operation code, 24h invalid field in the CDB
  };
  const Case cases[] = {
      {"bridge without the tunnel", 1, tunnel(1, 0xEC, 1, 1), Dir::In, 512, 0x20},
      {"other vendor block", 0, {0x06, 0xF0, 0x72, 1, 0xEC, 0, 1, 0, 0, 0, 0xE0, 1, 0, 0, 0, 0}, Dir::In, 512, 0x20},
      {"direction 2", 0, tunnel(2, 0xEC, 1, 1), Dir::In, 512, 0x24},
      {"sectors unlike the host's length", 0, tunnel(1, 0xEC, 1, 2), Dir::In, 512, 0x24},
      {"data in announced, data out sent", 0, tunnel(1, 0xEC, 1, 1), Dir::Out, 512, 0x24},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Reply r = sendBuffered(h[k.drive], k.cdb, k.dir, k.length, std::vector<uint8_t>(k.length));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 0x02);
    ASSERT_GE(r.sense.size(), 13u);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
    EXPECT_EQ(r.sense[12], k.asc);
  }
  // A command that moves data other than the tunnel announces is aborted by the device.
  const Reply r = sendBuffered(h[0], tunnel(0, 0xEC, 1, 0), Dir::None, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);
}

}  // namespace
