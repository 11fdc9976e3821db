// The simulated NVMe controller as an NVMe host sees it: its identity and health data, the
// self-test that runs for simulated minutes, firmware download and activation, sanitize and
// format, and the state it keeps in the machine description.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/JsonField.h"
#include "sim/NvmeController.h"

using testsupport::ScopedMachine;
using testsupport::small;

namespace {

constexpr uint64_t kMinuteMs = 60 * 1000;

uint16_t u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t u64(const uint8_t* p) {
  return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32;
}
std::string text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class SimNvmeController : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  nlohmann::json section = nlohmann::json::object();
  std::unique_ptr<ScopedMachine> m;

  void SetUp() override { build(); }
  void build() {
    m = std::make_unique<ScopedMachine>([this](sim::MachineBuilder& b) {
      sim::DriveSpec s = small(sim::presets::nvmeSsd(0));
      s.sections["nvme"].update(section);
      b.addDrive(s);
    });
  }
  sim::NvmeController& core() { return *(*m)->drive(0)->nvme(); }

  sim::NvmeCompletion run(uint8_t opcode, uint32_t nsid, uint32_t cdw10, std::vector<uint8_t>& data,
                          uint32_t cdw11 = 0) {
    sim::NvmeCommand c;
    c.cdw0 = opcode;
    c.nsid = nsid;
    c.cdw10 = cdw10;
    c.cdw11 = cdw11;
    return core().admin(c, data);
  }
  sim::NvmeCompletion run(uint8_t opcode, uint32_t nsid, uint32_t cdw10) {
    std::vector<uint8_t> none;
    return run(opcode, nsid, cdw10, none);
  }
  std::vector<uint8_t> logPage(uint8_t lid, uint32_t bytes) {
    std::vector<uint8_t> data(bytes, 0xCC);
    const auto c = run(sim::nvme::kOpGetLogPage, 0xFFFFFFFF, lid | (bytes / 4 - 1) << 16, data);
    EXPECT_TRUE(c.ok()) << "log " << int(lid);
    return data;
  }
  // Downloads `image` in pieces of `piece` bytes.
  void download(const std::vector<uint8_t>& image, size_t piece = 4096) {
    for (size_t at = 0; at < image.size(); at += piece) {
      std::vector<uint8_t> part(image.begin() + at, image.begin() + std::min(image.size(), at + piece));
      part.resize((part.size() + 3) / 4 * 4, 0);
      const auto c = run(sim::nvme::kOpFirmwareDownload, 0, uint32_t(part.size() / 4 - 1), part, uint32_t(at / 4));
      ASSERT_TRUE(c.ok()) << "piece at " << at;
    }
  }
  std::string firmware() {
    std::vector<uint8_t> id(4096);
    run(sim::nvme::kOpIdentify, 0, 1, id);
    return text(&id[64], 8);
  }
};

TEST_F(SimNvmeController, IdentifyReportsTheDrivesIdentityAndCapabilities) {
  std::vector<uint8_t> id(4096, 0xCC);
  ASSERT_TRUE(run(sim::nvme::kOpIdentify, 0, 1, id).ok());
  EXPECT_EQ(u16(&id[0]), 0x1E4B);
  EXPECT_EQ(text(&id[4], 20), "VMN2404C00012AB7    ");
  EXPECT_EQ(text(&id[24], 40), "Velmora VN780 2TB" + std::string(23, ' '));
  EXPECT_EQ(text(&id[64], 8), "VN7R2B11");
  EXPECT_EQ(u32(&id[80]), 0x00010400u);
  EXPECT_EQ(u16(&id[256]), 0x0017);  // security, format, firmware, self-test
  EXPECT_EQ(id[260], 0x07);          // slot 1 read-only, three slots, activation needs a reset
  EXPECT_EQ(u16(&id[316]), 10);      // extended self-test minutes
  EXPECT_EQ(u32(&id[328]), 0x3u);    // crypto and block erase
  EXPECT_EQ(u32(&id[516]), 1u);      // one namespace

  std::vector<uint8_t> ns(4096);
  ASSERT_TRUE(run(sim::nvme::kOpIdentify, 1, 0, ns).ok());
  EXPECT_EQ(u64(&ns[0]), (64ull << 20) / 512);
  EXPECT_EQ(ns[32], 0x80);  // format progress reported, nothing running
  EXPECT_EQ(ns[25], 1);     // two LBA formats
  EXPECT_EQ(ns[26], 0);     // in use: format 0
  EXPECT_EQ(ns[130], 9);    // 512-byte blocks

  EXPECT_EQ(run(sim::nvme::kOpIdentify, 2, 0, ns).sc, sim::nvme::kScInvalidNamespace);
  EXPECT_EQ(run(sim::nvme::kOpIdentify, 0, 7, ns).sc, sim::nvme::kScInvalidField);
}

TEST_F(SimNvmeController, HealthLogHoldsItsCountersWhereTheStandardPutsThem) {
  section["health"] = {
      {"temperature", 318}, {"percentageUsed", 7}, {"dataUnitsWritten", {5, 1}}, {"sensors", {318, 300}}};
  build();
  const auto log = logPage(sim::nvme::kLogHealth, 512);
  EXPECT_EQ(u16(&log[1]), 318);
  EXPECT_EQ(log[3], 100);  // available spare
  EXPECT_EQ(log[4], 10);   // its threshold
  EXPECT_EQ(log[5], 7);
  EXPECT_EQ(u64(&log[32]), 8233412u);  // data units read
  EXPECT_EQ(u64(&log[48]), 5u);        // data units written, a 128-bit value
  EXPECT_EQ(u64(&log[56]), 1u);
  EXPECT_EQ(u64(&log[112]), 618u);   // power cycles
  EXPECT_EQ(u64(&log[128]), 2741u);  // power-on hours
  EXPECT_EQ(u64(&log[144]), 37u);    // unsafe shutdowns
  EXPECT_EQ(u16(&log[200]), 318);
  EXPECT_EQ(u16(&log[202]), 300);
  EXPECT_EQ(u16(&log[204]), 0);

  // A namespace of its own is not something this controller keeps health data for.
  std::vector<uint8_t> data(512);
  EXPECT_EQ(run(sim::nvme::kOpGetLogPage, 1, 0x007F0002, data).sc, sim::nvme::kScInvalidField);
}

TEST_F(SimNvmeController, SelfTestRunsForSimulatedMinutesAndRecordsItsResult) {
  ASSERT_TRUE(run(sim::nvme::kOpDeviceSelfTest, 0xFFFFFFFF, sim::nvme::kSelfTestExtended).ok());
  auto log = logPage(sim::nvme::kLogSelfTest, 564);
  EXPECT_EQ(log[0], 2);  // extended test running
  EXPECT_EQ(log[1], 0);
  EXPECT_EQ(log[4], 0x0F);  // no result yet

  sim::Clock::instance().advanceMs(5 * kMinuteMs);  // half of the ten minutes
  log = logPage(sim::nvme::kLogSelfTest, 564);
  EXPECT_EQ(log[0], 2);
  EXPECT_EQ(log[1], 50);
  EXPECT_EQ(run(sim::nvme::kOpDeviceSelfTest, 0xFFFFFFFF, sim::nvme::kSelfTestShort).sc,
            sim::nvme::kScSelfTestInProgress);

  sim::Clock::instance().advanceMs(5 * kMinuteMs);
  log = logPage(sim::nvme::kLogSelfTest, 564);
  EXPECT_EQ(log[0], 0);
  EXPECT_EQ(log[4], 0x20);  // extended, passed
  EXPECT_EQ(u64(&log[8]), 2741u);
  EXPECT_EQ(u32(&log[16]), 0xFFFFFFFFu);
}

TEST_F(SimNvmeController, SelfTestEndsAsAbortedByCommandOrResetAndCanFailASegment) {
  ASSERT_TRUE(run(sim::nvme::kOpDeviceSelfTest, 0, sim::nvme::kSelfTestShort).ok());
  ASSERT_TRUE(run(sim::nvme::kOpDeviceSelfTest, 0, sim::nvme::kSelfTestAbort).ok());
  ASSERT_TRUE(run(sim::nvme::kOpDeviceSelfTest, 0, sim::nvme::kSelfTestShort).ok());
  core().powerCycle();
  auto log = logPage(sim::nvme::kLogSelfTest, 564);
  EXPECT_EQ(log[0], 0);
  EXPECT_EQ(log[4], 0x12);       // newest: short, aborted by a reset
  EXPECT_EQ(log[4 + 28], 0x11);  // short, aborted by the abort code

  section["selfTestFailure"] = {{"segment", 3}, {"lba", 123456}};
  build();
  ASSERT_TRUE(run(sim::nvme::kOpDeviceSelfTest, 0xFFFFFFFF, sim::nvme::kSelfTestShort).ok());
  sim::Clock::instance().advanceMs(2 * kMinuteMs);
  log = logPage(sim::nvme::kLogSelfTest, 564);
  EXPECT_EQ(log[4], 0x17);  // short, failed segment
  EXPECT_EQ(log[5], 3);
  EXPECT_EQ(log[6] & 0x02, 0x02);  // failing LBA valid
  EXPECT_EQ(u64(&log[20]), 123456u);
}

TEST_F(SimNvmeController, FirmwareDownloadChecksItsPieces) {
  // One download, step by step: the pieces the drive takes and the ones it refuses.
  struct Step {
    const char* what;
    uint32_t offset, bytes, dataBytes;
    uint8_t sct, sc;
  } steps[] = {
      {"first piece", 0, 4096, 4096, 0, 0},
      {"offset off the 4 KiB granularity", 6144, 4096, 4096, sim::nvme::kSctGeneric, sim::nvme::kScInvalidField},
      {"next piece", 4096, 8192, 8192, 0, 0},
      {"piece over one already received", 8192, 4096, 4096, sim::nvme::kSctCommandSpecific,
       sim::nvme::kScOverlappingRange},
      {"less data than the command announces", 12288, 4096, 16, sim::nvme::kSctGeneric,
       sim::nvme::kScDataTransferError},
      {"short last piece", 12288, 1000, 1000, 0, 0},
      {"beyond what any image needs", 64u << 20, 4096, 4096, sim::nvme::kSctGeneric, sim::nvme::kScInvalidField},
  };
  for (const auto& s : steps) {
    std::vector<uint8_t> data(s.dataBytes, 0);
    const auto c = run(sim::nvme::kOpFirmwareDownload, 0, s.bytes / 4 - 1, data, s.offset / 4);
    EXPECT_EQ(c.sct, s.sct) << s.what;
    EXPECT_EQ(c.sc, s.sc) << s.what;
  }
}

TEST_F(SimNvmeController, CommitPlacesAValidImageAndActivatesItAtTheNextReset) {
  using namespace sim::nvme;
  const auto commit = [this](uint8_t slot, uint8_t action) { return run(kOpFirmwareCommit, 0, slot | action << 3); };
  // Nothing downloaded, a corrupt image, a read-only slot, a slot the drive does not have.
  EXPECT_EQ(commit(2, 1).sc, kScInvalidFirmwareImage);
  auto image = sim::makeFirmwareImage("VN7R3C01", 10000);
  image[5000] ^= 0xFF;
  download(image);
  EXPECT_EQ(commit(2, 1).sc, kScInvalidFirmwareImage);
  image[5000] ^= 0xFF;
  download(image);
  EXPECT_EQ(commit(1, 1).sc, kScInvalidFirmwareSlot);
  EXPECT_EQ(commit(4, 1).sc, kScInvalidFirmwareSlot);

  // Commit and activate "immediately" on a controller that needs a reset for it.
  download(image);
  const auto c = commit(3, 3);
  EXPECT_EQ(c.sct, kSctCommandSpecific);
  EXPECT_EQ(c.sc, kScFirmwareNeedsConventionalReset);
  EXPECT_EQ(firmware(), "VN7R2B11");
  auto slots = logPage(kLogFirmwareSlot, 512);
  EXPECT_EQ(slots[0], 0x32);  // active 2, next 3
  EXPECT_EQ(text(&slots[24], 8), "VN7R3C01");

  core().powerCycle();
  EXPECT_EQ(firmware(), "VN7R3C01");
  EXPECT_EQ(logPage(kLogFirmwareSlot, 512)[0], 0x03);
  EXPECT_EQ(u64(&logPage(kLogHealth, 512)[112]), 619u);  // the power cycle counted

  // Activating what a slot already holds, and a controller that activates without a reset.
  EXPECT_TRUE(commit(2, 2).ok());
  core().powerCycle();
  EXPECT_EQ(firmware(), "VN7R2B11");
  // A new image in the running slot runs only from the next reset on.
  download(sim::makeFirmwareImage("VN7R3C02", 4096));
  EXPECT_TRUE(commit(2, 0).ok());
  EXPECT_EQ(firmware(), "VN7R2B11");
  EXPECT_EQ(text(&logPage(kLogFirmwareSlot, 512)[16], 8), "VN7R3C02");
  core().powerCycle();
  EXPECT_EQ(firmware(), "VN7R3C02");
  section["activationWithoutReset"] = true;
  build();
  download(image);
  EXPECT_TRUE(commit(0, 3).ok());  // the controller picks slot 3
  EXPECT_EQ(firmware(), "VN7R3C01");
}

TEST_F(SimNvmeController, PendingActivationTakesEffectWhenTheMachineComesBack) {
  // Reopening the machine is a power cycle: what waited for one runs, and stays.
  download(sim::makeFirmwareImage("VN7R3C01", 8192));
  run(sim::nvme::kOpFirmwareCommit, 0, 3 | 1 << 3);
  EXPECT_EQ(firmware(), "VN7R2B11");
  ASSERT_TRUE((*m)->save());
  m->reopen();
  EXPECT_EQ(firmware(), "VN7R3C01");
  EXPECT_EQ(core().config().pendingSlot, 0);
  ASSERT_TRUE((*m)->save());
  m->reopen();
  EXPECT_EQ(firmware(), "VN7R3C01");
  EXPECT_EQ((*m)->drive(0)->spec().revision, "VN7R3C01");
}

TEST_F(SimNvmeController, SanitizeAndFormatEraseTheDataAndReportProgress) {
  using namespace sim::nvme;
  sim::Drive& d = *(*m)->drive(0);
  const std::vector<uint8_t> pattern(4096, 0xA5);
  ASSERT_TRUE(d.image().write(1 << 20, pattern.data(), pattern.size()));
  ASSERT_TRUE(run(kOpDeviceSelfTest, 0, kSelfTestShort).ok());

  EXPECT_EQ(run(kOpSanitize, 0, 3).sc, kScInvalidField) << "overwrite is not offered";
  ASSERT_TRUE(run(kOpSanitize, 0, 2).ok());  // block erase: a minute
  std::vector<uint8_t> back(4096, 0xCC);
  ASSERT_TRUE(d.image().read(1 << 20, back.data(), back.size()));
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(logPage(kLogSelfTest, 564)[4], 0x19);  // the running test ended by the sanitize

  std::vector<uint8_t> ns(4096);
  sim::Clock::instance().advanceMs(15 * 1000);
  ASSERT_TRUE(run(kOpIdentify, 1, 0, ns).ok());
  EXPECT_EQ(ns[32], 0x80 | 75);  // 75 percent remaining
  auto status = logPage(kLogSanitizeStatus, 512);
  EXPECT_EQ(u16(&status[2]) & 7, 2);  // in progress
  EXPECT_EQ(run(kOpDeviceSelfTest, 0, kSelfTestShort).sc, kScSanitizeInProgress);

  sim::Clock::instance().advanceMs(45 * 1000);
  run(kOpIdentify, 1, 0, ns);
  EXPECT_EQ(ns[32], 0x80);
  status = logPage(kLogSanitizeStatus, 512);
  EXPECT_EQ(u16(&status[0]), 0xFFFF);
  EXPECT_EQ(u16(&status[2]) & 7, 1);  // completed

  ASSERT_TRUE(d.image().write(0, pattern.data(), pattern.size()));
  ASSERT_TRUE(run(kOpFormatNvm, 1, 1 << 9).ok());  // user data erase
  ASSERT_TRUE(d.image().read(0, back.data(), back.size()));
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
  run(kOpIdentify, 1, 0, ns);
  EXPECT_EQ(ns[32], 0x80 | 100);
  EXPECT_EQ(run(kOpFormatNvm, 1, 1).sc, kScInvalidFormat) << "the drive keeps its 512-byte format";
}

// The drive in each of its two LBA formats, as a host reads them from Identify Namespace (NSZE,
// NLBAF, FLBAS, the LBAF entries' LBADS) and meets them in Read and Write: LBAs and lengths count
// blocks of the format in use, a buffer short of the blocks asked for is refused, and the last
// block is the namespace's size less one.
TEST_F(SimNvmeController, ReadsAndWritesCountBlocksOfTheFormatInUse) {
  using namespace sim::nvme;
  constexpr uint64_t kImage = 64ull << 20;  // bytes
  for (const uint32_t blockSize : {512u, 4096u}) {
    SCOPED_TRACE(blockSize);
    section["blockSize"] = blockSize;
    build();
    std::vector<uint8_t> ns(4096);
    ASSERT_TRUE(run(kOpIdentify, 1, 0, ns).ok());
    const uint64_t blocks = kImage / blockSize;
    EXPECT_EQ(u64(&ns[0]), blocks);   // NSZE
    EXPECT_EQ(u64(&ns[8]), blocks);   // NCAP
    EXPECT_EQ(ns[25], 1);             // NLBAF: two formats
    const uint8_t inUse = ns[26] & 0x0F;
    EXPECT_EQ(inUse, blockSize == 4096 ? 1 : 0);
    EXPECT_EQ(ns[128 + 2], 9);   // format 0: 2^9 bytes
    EXPECT_EQ(ns[132 + 2], 12);  // format 1: 2^12 bytes
    EXPECT_EQ(1u << ns[128 + 4 * inUse + 2], blockSize);

    auto io = [&](uint8_t op, uint64_t lba, uint32_t count, std::vector<uint8_t>& data) {
      sim::NvmeCommand c;
      c.cdw0 = op;
      c.nsid = 1;
      c.cdw10 = static_cast<uint32_t>(lba);
      c.cdw11 = static_cast<uint32_t>(lba >> 32);
      c.cdw12 = count - 1;
      return core().io(c, data);
    };
    std::vector<uint8_t> two(2 * blockSize);
    for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i * 7 + 1);
    auto c = io(kOpWrite, 3, 2, two);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.bytes, 2 * blockSize);
    std::vector<uint8_t> image(two.size());
    ASSERT_TRUE((*m)->drive(0)->image().read(3 * blockSize, image.data(), image.size()));
    EXPECT_EQ(image, two) << "LBA 3 is at byte " << 3 * blockSize;
    std::vector<uint8_t> back(two.size(), 0xCC);
    ASSERT_TRUE(io(kOpRead, 3, 2, back).ok());
    EXPECT_EQ(back, two);

    std::vector<uint8_t> one(blockSize);
    EXPECT_TRUE(io(kOpRead, blocks - 1, 1, one).ok());
    EXPECT_EQ(io(kOpRead, blocks, 1, one).sc, kScLbaOutOfRange);
    EXPECT_EQ(io(kOpRead, blocks - 1, 2, two).sc, kScLbaOutOfRange);
    std::vector<uint8_t> shortBuffer(blockSize - 1);
    EXPECT_EQ(io(kOpRead, 0, 1, shortBuffer).sc, kScDataTransferError);
    EXPECT_EQ(io(kOpWrite, 0, 1, shortBuffer).sc, kScDataTransferError);

    // Format NVM keeps the format in use and refuses the other one.
    EXPECT_EQ(run(kOpFormatNvm, 1, inUse ^ 1u).sc, kScInvalidFormat);
    EXPECT_TRUE(run(kOpFormatNvm, 1, inUse).ok());
  }
  // A block size the drive does not list is a description error.
  section["blockSize"] = 1024;
  EXPECT_THROW(sim::NvmeConfig::fromJson(section), sim::BadField);
  sim::NvmeConfig kept;
  kept.blockSize = 4096;
  EXPECT_EQ(sim::NvmeConfig::fromJson(kept.toJson()).blockSize, 4096u);
}

TEST(SimNvmeConfig, KeepsItsStateThroughTheMachineDescription) {
  sim::NvmeConfig c;
  c.slots = {"A", "B", "C"};
  c.activeSlot = 3;
  c.pendingSlot = 2;
  c.health.dataUnitsWritten = {7, 9};
  c.health.powerCycles = {620, 0};
  c.selfTestLog.push_back({2, 7, 2750, 4, 0xFFFFFFFF, 99, true});
  c.reportedPayloadMaxSize = 0;
  c.behindRaidDriver = true;
  const sim::NvmeConfig back = sim::NvmeConfig::fromJson(c.toJson());
  EXPECT_EQ(back.slots, c.slots);
  EXPECT_EQ(back.activeSlot, 3);
  EXPECT_EQ(back.pendingSlot, 2);
  EXPECT_EQ(back.health.dataUnitsWritten, c.health.dataUnitsWritten);
  EXPECT_EQ(back.health.powerCycles.first, 620u);
  ASSERT_EQ(back.selfTestLog.size(), 1u);
  EXPECT_EQ(back.selfTestLog[0].result, 7);
  EXPECT_EQ(back.selfTestLog[0].failingLba, 99u);
  EXPECT_TRUE(back.selfTestLog[0].lbaValid);
  EXPECT_EQ(back.reportedPayloadMaxSize, 0);
  EXPECT_EQ(back.reportedPayloadAlignment, -1);
  EXPECT_TRUE(back.behindRaidDriver);
}

}  // namespace
