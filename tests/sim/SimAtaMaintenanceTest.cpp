// Self-test, S.M.A.R.T. logs and microcode download of the simulated ATA core, reached as the
// program reaches them on a USB drive: ATA commands through the bridge's SAT translation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Machine.h"

using testsupport::ScopedMachine;
using testsupport::small;
using namespace scsitest;

namespace {

// Maintenance commands travel as SAT CDBs inside SCSI pass-through requests, and the tests judge
// the SCSI status, the returned pages and the state of the ATA core behind the bridge. A self-test
// is started with offline(), virtual time is moved forward, and executionStatus() and readLog()
// then show how far it came or how it ended. Nothing waits in real time, because the fixture holds
// a virtual clock for the life of the machine. A refusal by the drive or the bridge appears as
// SCSI status 02h (CHECK CONDITION) on a call that itself succeeded.
constexpr uint8_t kSmart = 0xB0;
constexpr uint64_t kMinuteMs = 60000;

class SimAtaMaintenance : public ::testing::Test {
 protected:
  SimAtaMaintenance() : machine_([](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::usbBridgedSsd(0))); }) {}
  void SetUp() override {
    h_ = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { CloseHandle(h_); }

  sim::AtaDevice& ata() { return *machine_->drive(0)->ata(); }
  // SMART EXECUTE OFF-LINE IMMEDIATE; true when the drive accepted it.
  bool offline(uint8_t subcommand) {
    // The subcommand travels in the LBA low register: 1 short, 2 extended, 7Fh abort, 81h short in
    // captive mode. Acceptance says nothing about the result of the test.
    const Reply r = sendBuffered(h_, sat12(kNonData, 0, 0xD4, 0, subcommand, 0x4F, 0xC2, 0, kSmart), Dir::None, 0);
    return r.ok && r.spt.ScsiStatus == 0;
  }
  // Byte 363 of the SMART data holds the state in its high four bits (Fh while running) and the
  // tenths left in the low four, so F5h is running with 50 % to go. The read also lets the drive
  // notice that a test has run out its time.
  uint8_t executionStatus() {
    const Reply r = sendBuffered(h_, sat12(kPioIn, kInBlocks, 0xD0, 1, 0, 0x4F, 0xC2, 0, kSmart), Dir::In, 512);
    EXPECT_EQ(r.spt.ScsiStatus, 0);
    return r.data[363];
  }
  Reply readLog(uint8_t address) {
    return sendBuffered(h_, sat12(kPioIn, kInBlocks, 0xD5, 1, address, 0x4F, 0xC2, 0, kSmart), Dir::In, 512);
  }
  // One DOWNLOAD MICROCODE segment with offsets (0Eh); the ATA status the drive ended with.
  Reply microcodeSegment(const std::vector<uint8_t>& bytes, uint16_t blocks, uint16_t offset) {
    // Blocks and offset count 512-byte units and are split low byte first over count, LBA low, mid
    // and high. The transfer length comes from the bytes instead, so a test can make the two
    // disagree.
    return sendBuffered(h_,
                        sat12(kPioOut, kOutBlocks, 0x0E, uint8_t(blocks), uint8_t(blocks >> 8), uint8_t(offset),
                              uint8_t(offset >> 8), 0, 0x92),
                        Dir::Out, static_cast<uint32_t>(bytes.size()), bytes);
  }

  // Declared before machine_, so virtual time is in force before the drive is built and until
  // after it is destroyed.
  sim::VirtualTimeScope time_;
  ScopedMachine machine_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(SimAtaMaintenance, ShortSelfTestRunsOnTheClockAndLandsInTheLog) {
  ASSERT_TRUE(offline(1));
  // The low digit stops at 9, so a test that has just begun also reads as 90 % left. One of its
  // two minutes later it is 5.
  EXPECT_EQ(executionStatus(), 0xF9);
  sim::Clock::instance().advanceMs(kMinuteMs);
  EXPECT_EQ(executionStatus(), 0xF5);
  sim::Clock::instance().advanceMs(kMinuteMs);
  EXPECT_EQ(executionStatus(), 0x00);

  // The log at address 0 is the directory: word n gives the page count of log n, so log 6 is found
  // at bytes 12 and 13.
  const Reply dir = readLog(0x00);
  ASSERT_EQ(dir.spt.ScsiStatus, 0);
  EXPECT_EQ(dir.data[12] | dir.data[13] << 8, 1);  // pages of log 6
  const Reply log = readLog(0x06);
  ASSERT_EQ(log.spt.ScsiStatus, 0);
  // The last byte of the page is chosen so that all 512 add up to 0 modulo 256.
  EXPECT_EQ(sum(log.data.data(), 512), 0);
  EXPECT_EQ(log.data[508], 1);                      // index of the newest descriptor
  EXPECT_EQ(log.data[2], 0x01);                     // short off-line test
  EXPECT_EQ(log.data[3], 0x00);                     // completed without error
  EXPECT_EQ(log.data[4] | log.data[5] << 8, 2741);  // power-on hours of attribute 9
}

TEST_F(SimAtaMaintenance, SelfTestLogSurvivesAMachineRestart) {
  ASSERT_TRUE(offline(1));
  sim::Clock::instance().advanceMs(2 * kMinuteMs);
  EXPECT_EQ(executionStatus(), 0x00);  // the test ends here and the drive keeps its log
  CloseHandle(h_);
  machine_.reopen();
  SetUp();
  const Reply log = readLog(0x06);
  EXPECT_EQ(log.data[508], 1);
  EXPECT_EQ(log.data[2], 0x01);
}

TEST_F(SimAtaMaintenance, AbortEndsTheTestWithTheRemainingPercent) {
  ASSERT_TRUE(offline(2));
  sim::Clock::instance().advanceMs(kMinuteMs);  // a tenth of the extended test
  ASSERT_TRUE(offline(0x7F));
  // High digit 1 means aborted by the host. The remaining tenths are 0 here, as no test is
  // running, while the log entry below keeps the 9.
  EXPECT_EQ(executionStatus(), 0x10);
  const Reply log = readLog(0x06);
  EXPECT_EQ(log.data[2], 0x02);
  EXPECT_EQ(log.data[3], 0x19);  // aborted by the host, 90 % left
}

TEST_F(SimAtaMaintenance, FailingTestRecordsTheReadFailureAndItsLba) {
  ata().config().selfTestLog.failAtLba = 0x1234;
  ASSERT_TRUE(offline(1));
  sim::Clock::instance().advanceMs(2 * kMinuteMs);
  // 7 is the read-failure result; the log stores it in the same high digit, hence 70h.
  EXPECT_EQ(executionStatus() >> 4, 7);
  const Reply log = readLog(0x06);
  EXPECT_EQ(log.data[3], 0x70);
  uint32_t lba = 0;
  // The first descriptor starts at byte 2 and its failing LBA at offset 5, so it sits unaligned at
  // bytes 7 to 10 and is copied out.
  std::memcpy(&lba, &log.data[2 + 5], 4);
  EXPECT_EQ(lba, 0x1234u);
}

TEST_F(SimAtaMaintenance, SelfTestLogIsCircularOverTwentyOneDescriptors) {
  // 21 descriptors of 24 bytes fill bytes 2 to 505. The index counts from 1 to 21, and one test
  // more wraps it to 1 and overwrites the oldest entry.
  for (int i = 0; i < 22; ++i) ASSERT_TRUE(offline(0x81)) << i;  // captive tests end at once
  const Reply log = readLog(0x06);
  EXPECT_EQ(log.data[508], 1);  // the 22nd test took slot 1 again
  for (int slot = 0; slot < 21; ++slot) EXPECT_EQ(log.data[2 + slot * 24], 0x81) << slot;
  EXPECT_EQ(sum(log.data.data(), 512), 0);
}

TEST_F(SimAtaMaintenance, HostLogsKeepWhatWasWritten) {
  std::vector<uint8_t> page(512);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i ^ 0xA5);
  // 85h lies in the range 80h to 9Fh that the standard leaves to the host, so the drive must store
  // the page unchanged.
  const Reply w =
      sendBuffered(h_, sat12(kPioOut, kOutBlocks, 0xD6, 1, 0x85, 0x4F, 0xC2, 0, kSmart), Dir::Out, 512, page);
  ASSERT_EQ(w.spt.ScsiStatus, 0);
  EXPECT_EQ(readLog(0x85).data, page);
  const Reply refused =
      sendBuffered(h_, sat12(kPioOut, kOutBlocks, 0xD6, 1, 0x06, 0x4F, 0xC2, 0, kSmart), Dir::Out, 512, page);
  EXPECT_EQ(refused.spt.ScsiStatus, 0x02);  // the self-test log is the drive's own
}

TEST_F(SimAtaMaintenance, MicrocodeSegmentsInOrderThenActivation) {
  std::vector<uint8_t> image(8192 + 4096);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31);
  const std::vector<uint8_t> first(image.begin(), image.begin() + 8192);
  const std::vector<uint8_t> second(image.begin() + 8192, image.end());
  EXPECT_EQ(microcodeSegment(first, 16, 0).spt.ScsiStatus, 0);
  // The offset is where the first segment ended: 16 blocks are 8192 bytes. The 8 blocks sent here
  // complete the 12288-byte image.
  EXPECT_EQ(microcodeSegment(second, 8, 16).spt.ScsiStatus, 0);
  // Subcommand 0Fh carries no data; it activates what the earlier segments left stored.
  const Reply activate = sendBuffered(h_, sat12(kNonData, 0, 0x0F, 0, 0, 0, 0, 0, 0x92), Dir::None, 0);
  EXPECT_EQ(activate.spt.ScsiStatus, 0);
  EXPECT_EQ(ata().maintenance().activeMicrocode, image);
  EXPECT_EQ(ata().maintenance().activations, 1u);
}

TEST_F(SimAtaMaintenance, MicrocodeRefusals) {
  const std::vector<uint8_t> segment(8192, 0x11);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint16_t blocks;
    uint16_t offset;
    uint8_t senseKey;
  };
  // 7 blocks are 3584 bytes, 32 short of the 3616 sent, and give ILLEGAL REQUEST (05h). Offset 32
  // arrives while the drive still expects block 0 and gives ABORTED COMMAND (0Bh).
  const Case cases[] = {
      // The bridge moves count x 512 bytes; a partial last block does not fit.
      {"block count below the data length", std::vector<uint8_t>(3616, 0x22), 7, 0, 0x05},
      {"segment out of order", segment, 16, 32, 0x0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = microcodeSegment(c.bytes, c.blocks, c.offset);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.spt.ScsiStatus, 0x02);
    ASSERT_FALSE(r.sense.empty());
    // Descriptor-format sense (72h) has the key in byte 1, fixed format in the low half of byte 2;
    // both are accepted.
    EXPECT_EQ(r.sense[0] == 0x72 ? r.sense[1] : r.sense[2] & 0x0F, c.senseKey);
  }
  const Reply activate = sendBuffered(h_, sat12(kNonData, 0, 0x0F, 0, 0, 0, 0, 0, 0x92), Dir::None, 0);
  EXPECT_EQ(activate.spt.ScsiStatus, 0x02);  // nothing to activate
  EXPECT_EQ(ata().maintenance().activations, 0u);
}

}  // namespace

TEST_F(SimAtaMaintenance, SettableDurationsOutcomeAndChecksums) {
  // A reference to the live configuration, so the later changes reach the drive at once.
  sim::AtaSelfTestLog& log = ata().config().selfTestLog;
  log.extendedSeconds = 30;
  // The advertised polling time is separate from the real duration of 30 seconds. 300 does not fit
  // in a byte, so byte 373 reads FFh and the word after it carries the value.
  log.extendedPollMinutes = 300;
  log.resultStatus = 5;  // electrical element failed
  log.failCheckpoint = 9;
  const Reply data = sendBuffered(h_, sat12(kPioIn, kInBlocks, 0xD0, 1, 0, 0x4F, 0xC2, 0, kSmart), Dir::In, 512);
  EXPECT_EQ(data.data[373], 0xFF);  // the longer time is in the word at bytes 375-376
  EXPECT_EQ(data.data[375] | data.data[376] << 8, 300);
  EXPECT_EQ(sum(data.data.data(), 512), 0);

  ASSERT_TRUE(offline(2));
  sim::Clock::instance().advanceMs(30000);
  EXPECT_EQ(executionStatus(), 0x50);
  const Reply page = readLog(0x06);
  EXPECT_EQ(page.data[2], 0x02);
  EXPECT_EQ(page.data[3], 0x50);
  EXPECT_EQ(page.data[6], 9);  // checkpoint

  // Each counter spoils that many reads of its own kind, so the SMART data read does not use up
  // the one meant for the log.
  log.badDataChecksums = 1;
  log.badLogChecksums = 1;
  const Reply bad = sendBuffered(h_, sat12(kPioIn, kInBlocks, 0xD0, 1, 0, 0x4F, 0xC2, 0, kSmart), Dir::In, 512);
  EXPECT_NE(sum(bad.data.data(), 512), 0);
  EXPECT_NE(sum(readLog(0x06).data.data(), 512), 0);
  EXPECT_EQ(sum(readLog(0x06).data.data(), 512), 0);  // only the one
}
