// The simulated USB bridge as the program reaches it: SCSI pass-through in both forms, SAT ATA
// PASS-THROUGH to the ATA core, the sense data a bridge returns, and the maker's health block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win/scsi.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Fault.h"
#include "sim/Machine.h"
#include "sim/UsbBridge.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;

namespace {

class SimUsbBridge : public ::testing::Test {
 protected:
  SimUsbBridge()
      : machine_([](sim::MachineBuilder& b) {
          b.addDrive(small(sim::presets::usbBridgedSsd(0)));
          b.addDrive(small(sim::presets::makerNvmeBridge(1, "KLU")));
          b.addDrive(small(sim::presets::sataDataSsd(2)));
        }) {}
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(i);
      h_[i] = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h_[i], INVALID_HANDLE_VALUE);
    }
  }
  void TearDown() override {
    for (HANDLE h : h_)
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  sim::Drive& drive(int i) { return *machine_->drive(i); }

  ScopedMachine machine_;
  HANDLE h_[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
};

// Every drive's port takes time-outs from 1 s to 30 hours, and gives up on a late answer at the
// request's time-out, on the machine's clock.
TEST_F(SimUsbBridge, EveryDrivesPortTakesTimeOutsFromOneSecondToThirtyHoursAndGivesUpAtThem) {
  const std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
  const struct {
    uint32_t timeout;  // seconds
    DWORD error;
  } rows[] = {{0, ERROR_INVALID_PARAMETER}, {1, 0}, {108000, 0}, {108001, ERROR_INVALID_PARAMETER}};
  sim::VirtualTimeScope time;
  for (int drive = 0; drive < 3; ++drive) {
    SCOPED_TRACE(drive);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.timeout);
      EXPECT_EQ(sendBuffered(h_[drive], inquiry, Dir::In, 36, {}, 32, r.timeout).error, r.error);
    }
    // An answer 5 s late: within a time-out of 5 s it arrives; at 4 s the port gives up then.
    const struct {
      uint32_t timeout;
      DWORD error;
      uint64_t elapsedMs;
    } late[] = {{5, 0, 5000}, {4, ERROR_SEM_TIMEOUT, 4000}};
    for (const auto& r : late) {
      SCOPED_TRACE(r.timeout);
      sim::Fault slow;
      slow.kind = sim::Fault::Kind::Delay;
      slow.ioctl = IOCTL_SCSI_PASS_THROUGH;
      slow.delayMs = 5000;
      slow.remaining = 1;
      machine_->drive(static_cast<uint32_t>(drive))->faults().add(slow);
      const uint64_t start = GetTickCount64();
      EXPECT_EQ(sendBuffered(h_[drive], inquiry, Dir::In, 36, {}, 32, r.timeout).error, r.error);
      EXPECT_EQ(GetTickCount64() - start, r.elapsedMs);
    }
  }
}

TEST_F(SimUsbBridge, IdentifyThroughBothSatFormsReturnsTheDrivesIdentity) {
  for (const auto& cdb :
       {sat16(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), sat12(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC)}) {
    SCOPED_TRACE(cdb.size());
    const Reply r = sendBuffered(h_[0], cdb, Dir::In, 512);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    EXPECT_EQ(r.spt.SenseInfoLength, 0);
    EXPECT_EQ(r.spt.DataTransferLength, 512u);
    EXPECT_EQ(r.returned, kDataOffset + 512);
    EXPECT_EQ(ataString(&r.data[54], 40), "Velmora VS560 500GB");
    EXPECT_EQ(ataString(&r.data[20], 20), "VM2209C0004711");
    EXPECT_EQ(sum(r.data.data(), 512), 0);
  }
}

TEST_F(SimUsbBridge, SmartReadDataAndThresholdsCarryTheAttributes) {
  const Reply data = sendBuffered(h_[0], sat12(kPioIn, kInBlocks, 0xD0, 1, 0, 0x4F, 0xC2, 0, 0xB0), Dir::In, 512);
  const Reply thresholds = sendBuffered(h_[0], sat16(kPioIn, kInBlocks, 0xD1, 1, 0, 0x4F, 0xC2, 0, 0xB0), Dir::In, 512);
  ASSERT_TRUE(data.ok && thresholds.ok);
  EXPECT_EQ(data.spt.ScsiStatus, 0);
  EXPECT_EQ(data.data[2], 1);  // first attribute id
  EXPECT_EQ(sum(data.data.data(), 512), 0);
  EXPECT_EQ(thresholds.data[2 + 12], 5);       // second attribute id...
  EXPECT_EQ(thresholds.data[2 + 12 + 1], 10);  // ...and its threshold
}

TEST_F(SimUsbBridge, ReadDmaThroughSatReturnsTheImageBytes) {
  std::vector<uint8_t> pattern(2 * 512);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_TRUE(drive(0).image().write(100 * 512, pattern.data(), pattern.size()));
  // READ DMA (C8h), protocol DMA, LBA 100 in LBA mode.
  const Reply r = sendBuffered(h_[0], sat16(6, kInBlocks, 0, 2, 100, 0, 0, 0x40, 0xC8), Dir::In, 1024);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0);
  EXPECT_EQ(r.data, pattern);
}

TEST_F(SimUsbBridge, ScsiReadAndWriteTenReachTheImage) {
  std::vector<uint8_t> block(512, 0x5A);
  const Reply w = sendBuffered(h_[1], {0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0}, Dir::Out, 512, block);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.spt.ScsiStatus, 0);
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(drive(1).image().read(7 * 512, back.data(), back.size()));
  EXPECT_EQ(back, block);
  const Reply r = sendBuffered(h_[1], {0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}, Dir::In, 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, block);
}

// A command the bridge refuses ends in CHECK CONDITION with fixed-format sense.
TEST_F(SimUsbBridge, RefusedCommandsReportIllegalRequestInFixedSense) {
  struct Case {
    const char* what;
    int drive;
    std::vector<uint8_t> cdb;
    Dir dir;
    uint32_t length;
    uint8_t asc;
  };
  const Case cases[] = {
      {"unknown operation code", 0, {0xC7, 0, 0, 0, 0, 0}, Dir::None, 0, 0x20},
      {"SAT on the maker's NVMe bridge", 1, sat16(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512, 0x20},
      {"SAT on a SATA port", 2, sat16(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512, 0x20},
      {"block count above the data length", 0, sat16(kPioIn, kInBlocks, 0, 2, 0, 0, 0, 0, 0xEC), Dir::In, 512, 0x24},
      {"T_DIR against the host's direction", 0, sat16(kPioIn, kOutBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512, 0x24},
      {"length announced on a non-data protocol", 0, sat16(kNonData, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::None, 0,
       0x24},
      {"unsupported protocol", 0, sat16(15, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512, 0x24},
      {"health request on a SAT bridge", 0, {0xE6, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 512, 0x20},
      {"READ(10) past the end", 0, {0x28, 0, 0x7F, 0, 0, 0, 0, 0, 1, 0}, Dir::In, 512, 0x21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = sendBuffered(h_[c.drive], c.cdb, c.dir, c.length);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.spt.ScsiStatus, 0x02);
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
    EXPECT_EQ(r.sense[12], c.asc);
    EXPECT_EQ(r.spt.DataTransferLength, 0u);
  }
}

TEST_F(SimUsbBridge, AtaErrorComesBackAsDescriptorSenseWithTheRegisters) {
  drive(0).faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
  const Reply r = sendBuffered(h_[0], sat16(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);
  ASSERT_EQ(r.sense.size(), 22u);
  EXPECT_EQ(r.sense[0], 0x72);
  EXPECT_EQ(r.sense[1], 0x0B);  // ABORTED COMMAND
  EXPECT_EQ(r.sense[8], 0x09);  // ATA Status Return descriptor
  EXPECT_EQ(r.sense[9], 0x0C);
  EXPECT_EQ(r.sense[11], 0x04);  // error: ABRT
  EXPECT_EQ(r.sense[21], 0x51);  // status: DRDY DSC ERR
  EXPECT_EQ(r.spt.DataTransferLength, 0u);
}

// A media error names the first block that failed, wherever the sense puts the address.
TEST_F(SimUsbBridge, MediaErrorNamesTheFirstFailedBlock) {
  sim::Fault bad{sim::Fault::Kind::IoErrorAt};
  bad.offset = 103 * 512;
  bad.length = 512;
  struct Case {
    const char* what;
    bool fixed;
    std::vector<uint8_t> cdb;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // sense byte, value
  };
  const Case cases[] = {
      // READ DMA, 8 blocks from LBA 100: UNC, status DRDY DSC ERR, LBA 103.
      {"descriptor",
       false,
       sat16(6, kInBlocks, 0, 8, 100, 0, 0, 0x40, 0xC8),
       {{0, 0x72}, {1, 0x0B}, {11, 0x40}, {15, 103}, {17, 0}, {19, 0}, {21, 0x51}}},
      {"fixed",
       true,
       sat16(6, kInBlocks, 0, 8, 100, 0, 0, 0x40, 0xC8),
       {{0, 0x70}, {2, 0x0B}, {3, 0x40}, {4, 0x51}, {9, 103}, {10, 0}, {11, 0}, {12, 0}, {13, 0}}},
      // READ(10) of the same blocks: MEDIUM ERROR, VALID, INFORMATION 103.
      {"READ(10)",
       false,
       {0x28, 0, 0, 0, 0, 100, 0, 0, 8, 0},
       {{0, 0xF0}, {2, 0x03}, {3, 0}, {4, 0}, {5, 0}, {6, 103}, {12, 0x11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drive(0).faults().clear();
    drive(0).faults().add(bad);
    drive(0).spec().sections["bridge"]["fixedSense"] = c.fixed;
    const Reply r = sendBuffered(h_[0], c.cdb, Dir::In, 8 * 512);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 0x02);
    ASSERT_GE(r.sense.size(), 18u);
    for (const auto& [at, value] : c.bytes) EXPECT_EQ(r.sense[at], value) << "byte " << at;
    EXPECT_EQ(r.spt.DataTransferLength, 0u);
  }
}

// Without EXTEND the bridge sends a 28-bit register set; bytes left in the high-order fields of
// the CDB do not reach the drive (here they would move the read 2^24 blocks further).
TEST_F(SimUsbBridge, HighOrderBytesWithoutExtendStayBehind) {
  std::vector<uint8_t> block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 5 + 1);
  ASSERT_TRUE(drive(0).image().write(100 * 512, block.data(), block.size()));
  // READ DMA EXT, 1 block from LBA 100; previous LBA low and count set, EXTEND clear.
  std::vector<uint8_t> cdb = sat16(6, kInBlocks, 0, 1, 100, 0, 0, 0x40, 0x25);
  cdb[5] = 0x01;
  cdb[7] = 0x01;
  const Reply r = sendBuffered(h_[0], cdb, Dir::In, 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0);
  EXPECT_EQ(r.data, block);
}

TEST_F(SimUsbBridge, CheckConditionBitReturnsTheRegistersOfASuccess) {
  // SMART ENABLE OPERATIONS, non-data, CK_COND.
  const Reply r = sendBuffered(h_[0], sat16(kNonData, kCkCond, 0xD8, 0, 0, 0x4F, 0xC2, 0, 0xB0), Dir::None, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);
  ASSERT_EQ(r.sense.size(), 22u);
  EXPECT_EQ(r.sense[0], 0x72);
  EXPECT_EQ(r.sense[1], 0x01);  // RECOVERED ERROR
  EXPECT_EQ(r.sense[2], 0x00);
  EXPECT_EQ(r.sense[3], 0x1D);  // ATA PASS THROUGH INFORMATION AVAILABLE
  EXPECT_EQ(r.sense[17], 0x4F);
  EXPECT_EQ(r.sense[19], 0xC2);
  EXPECT_EQ(r.sense[21] & 0x01, 0);
}

TEST_F(SimUsbBridge, BridgeWithoutAutoSenseFailsWithNoSenseData) {
  drive(0).spec().sections["bridge"]["autoSense"] = false;
  drive(0).faults().add(sim::Fault{sim::Fault::Kind::AtaError, 0, 0xEC});
  const Reply r = sendBuffered(h_[0], sat16(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC), Dir::In, 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);
  EXPECT_EQ(r.spt.SenseInfoLength, 0);
}

TEST_F(SimUsbBridge, MakersBridgeAnswersTheHealthRequestInNvmeLayout) {
  const std::vector<uint8_t> cdb = {0xE6, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Reply r = sendBuffered(h_[1], cdb, Dir::In, 512);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0);
  EXPECT_EQ(r.data[1] | r.data[2] << 8, 311);  // kelvin
  EXPECT_EQ(r.data[3], 100);                   // available spare
  uint64_t hours = 0;
  std::memcpy(&hours, &r.data[128], 8);
  EXPECT_EQ(hours, 1417u);
  uint64_t written = 0;
  std::memcpy(&written, &r.data[48], 8);
  EXPECT_EQ(written, 2210457u);
}

TEST_F(SimUsbBridge, DirectFormUsesTheCallersBufferWhenAligned) {
  drive(0).spec().alignmentMask = 3;
  alignas(8) uint8_t storage[520] = {};
  std::vector<uint8_t> block(320, 0);
  auto send = [&](uint8_t* data) {
    SCSI_PASS_THROUGH_DIRECT d{};
    d.Length = sizeof(d);
    d.CdbLength = 16;
    d.SenseInfoLength = 32;
    d.DataIn = SCSI_IOCTL_DATA_IN;
    d.DataTransferLength = 512;
    d.TimeOutValue = 30;
    d.DataBuffer = data;
    d.SenseInfoOffset = kSenseOffset;
    const auto cdb = sat16(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC);
    std::memcpy(d.Cdb, cdb.data(), 16);
    std::memcpy(block.data(), &d, sizeof(d));
    DWORD n = 0;
    const BOOL ok =
        DeviceIoControl(h_[0], IOCTL_SCSI_PASS_THROUGH_DIRECT, block.data(), 320, block.data(), 320, &n, nullptr);
    return ok ? DWORD(0) : GetLastError();
  };
  EXPECT_EQ(send(storage + 1), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(storage[1 + 54], 0);
  EXPECT_EQ(send(storage + 4), DWORD(0));
  EXPECT_EQ(ataString(storage + 4 + 54, 40), "Velmora VS560 500GB");
}

// A data-in request gets its area of the last one of its size, cleared: a bridge answer that
// leaves part of it unwritten reads zeros there, never the bytes of a sector read before it,
// whether that read went into the host's pages or, while a short reply fault could cut it,
// through the area.
TEST(SimUsbBridgeArea, AnAnswerAfterASectorReadOfItsSizeStartsCleared) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec s = small(sim::presets::uaspNvmeEnclosure(0, "e6"));
    s.sections["bridge"]["tunnelFault"] = "zeros";  // the identify answer is left as the area came
    b.addDrive(s);
  });
  sim::Drive& d = *m->drive(0);
  const std::vector<uint8_t> sectors(4096, 0x5A);
  ASSERT_TRUE(d.image().write(0, sectors.data(), sectors.size()));
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto readDirect = [&](uint8_t* into) {
    SCSI_PASS_THROUGH_DIRECT r{};
    r.Length = sizeof(r);
    r.CdbLength = 10;
    r.DataIn = SCSI_IOCTL_DATA_IN;
    r.DataTransferLength = 4096;
    r.TimeOutValue = 30;
    r.DataBuffer = into;
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    std::memcpy(r.Cdb, read10, sizeof read10);
    DWORD n = 0;
    return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r, &n, nullptr) &&
           r.ScsiStatus == 0 && r.DataTransferLength == 4096;
  };
  for (const bool faultSet : {false, true}) {
    SCOPED_TRACE(faultSet ? "a short reply fault set for another command" : "no fault");
    d.faults().clear();
    if (faultSet) {
      sim::Fault f;
      f.kind = sim::Fault::Kind::ShortReply;
      f.opcode = 0x12;  // never sent here
      d.faults().add(f);
    }
    alignas(8) uint8_t into[4096] = {};
    ASSERT_TRUE(readDirect(into));
    EXPECT_EQ(std::vector<uint8_t>(into, into + sizeof into), sectors);
    const Reply identify = sendBuffered(h, cdb16({0xE6, 0x06, 0, 1}), Dir::In, 4096);
    ASSERT_TRUE(identify.ok);
    EXPECT_EQ(identify.spt.ScsiStatus, 0);
    EXPECT_EQ(identify.data, std::vector<uint8_t>(4096, 0));
  }
  CloseHandle(h);
}

TEST_F(SimUsbBridge, ScsiAddressComesFromTheBridgeSettings) {
  drive(1).spec().sections["bridge"]["port"] = 5;
  drive(1).spec().sections["bridge"]["target"] = 2;
  SCSI_ADDRESS a{};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h_[1], IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof(a), &n, nullptr));
  EXPECT_EQ(n, sizeof(a));
  EXPECT_EQ(a.Length, sizeof(a));
  EXPECT_EQ(a.PortNumber, 5);
  EXPECT_EQ(a.PathId, 0);
  EXPECT_EQ(a.TargetId, 2);
  EXPECT_EQ(a.Lun, 0);
}

TEST_F(SimUsbBridge, CommandLogRecordsTheCdb) {
  machine_->log().clear();
  const auto cdb = sat12(kPioIn, kInBlocks, 0, 1, 0, 0, 0, 0, 0xEC);
  ASSERT_TRUE(sendBuffered(h_[0], cdb, Dir::In, 512).ok);
  const auto records = machine_->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].command, cdb);
  EXPECT_EQ(records[0].note, "SAT(12) ECh");
}

}  // namespace
