// The sector exports on simulated older-family devices: the hidden area (a store of 1000 sectors),
// the CD-ROM LUN of a mode 21 device (E: CD-ROM, F: secure), the LUN a letter names (a mode 3
// device whose LUN at E: holds no file system), the HID road, and the internal LUN parameter
// and chunked writer operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/PartitionIo.h"
#include "api/UdvExports.h"
#include "sim/Clock.h"
#include "sim/SdkDevice.h"

namespace {

using namespace sdktest;

constexpr uint32_t kHidden = 1000;

// Mode 21 (drives 1 and 2, E: and F:) or mode 3 (drive 1, E: without a file system); other modes
// on the mode 3 device.
testsupport::ScopedMachine device(uint32_t mode, const nlohmann::json& extra = nlohmann::json::object(),
                                  uint64_t firstLunBytes = 0) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, mode == 21 ? 21 : 3, "io");
    if (firstLunBytes) luns[0].capacityBytes = firstLunBytes;
    luns[0].sections["sdk"]["hiddenSectors"] = kHidden;
    for (const auto& [k, v] : extra.items()) luns[0].sections["sdk"][k] = v;
    if (mode != 21 && mode != 3) luns[0].sections["sdk"]["mode"] = mode;
    // An adapter that takes a whole target-partition transfer in one request.
    for (auto& l : luns) l.maxTransferBytes = 64u << 20;
    for (auto& l : luns) b.addDrive(l);
    if (mode == 21) {
      addMode21Volumes(b);
    } else {
      sim::VolumeSpec raw;
      raw.partitions = {{1, 0}};
      raw.mountPoints = {"E:\\"};
      b.withVolume(raw);
    }
  });
}

std::vector<sim::CommandRecord> commandsWith(sim::Machine& m, const std::string& prefix) {
  std::vector<sim::CommandRecord> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (hexOf(r.command).rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

// The 16-bit count of a ten-byte-form block (bytes 7-8).
std::vector<uint32_t> counts10(const std::vector<sim::CommandRecord>& records) {
  std::vector<uint32_t> out;
  for (const auto& r : records) out.push_back((uint32_t(r.command[7]) << 8) | r.command[8]);
  return out;
}

std::vector<uint8_t> pattern(size_t sectors, uint8_t seed) {
  std::vector<uint8_t> b(sectors * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
  return b;
}

class PartitionIoExports : public PasswordSuite {};

}  // namespace

TEST_F(PartitionIoExports, HiddenAreaRangesAgainstASizeOfAThousand) {
  auto m = device(3);
  list();
  std::vector<uint8_t> buf(1001 * 512);
  const struct {
    uint64_t lba;
    uint32_t count;
    UDV_RESULT result;
  } cases[] = {{999, 1, 0}, {1000, 1, 25}, {0, 1001, 26}, {500, 501, 27}, {0, 1000, 0}, {~0ull, 1, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lba) + "/" + std::to_string(c.count));
    m->log().clear();
    EXPECT_EQ(UDV_ReadHiddenArea('E', c.lba, c.count, buf.data()), c.result);
    EXPECT_EQ(UDV_WriteHiddenArea('E', c.lba, c.count, buf.data()), c.result);
    // Range errors come before any transfer.
    if (c.result) {
      EXPECT_EQ(countPrefix(*m, "06 0A") + countPrefix(*m, "06 0B"), 0u);
    }
  }
  // Arguments are refused before the drive is opened.
  m->log().clear();
  EXPECT_EQ(UDV_ReadHiddenArea('E', 0, 0, buf.data()), 20u);
  EXPECT_EQ(UDV_WriteHiddenArea('E', 0, 1, nullptr), 20u);
  EXPECT_EQ(UDV_ReadHiddenArea('1', 0, 1, buf.data()), 20u);
  EXPECT_EQ(m->log().size(), 0u);
}

TEST_F(PartitionIoExports, HiddenAreaSizeZeroOrUnreadable) {
  {
    auto m = device(3, {{"hiddenSectors", 0}});
    list();
    uint8_t b[512] = {};
    m->log().clear();
    EXPECT_EQ(UDV_ReadHiddenArea('E', 0, 1, b), 24u);
    EXPECT_EQ(UDV_WriteHiddenArea('E', 0, 1, b), 24u);
    EXPECT_EQ(countPrefix(*m, "06 0C"), 2u);
    EXPECT_EQ(countPrefix(*m, "06 0A") + countPrefix(*m, "06 0B"), 0u);
    UDV_CloseAPI();
  }
  auto m = device(3);
  list();
  setAnswers(*m, nlohmann::json::array({failing("06 0C")}));
  uint8_t b[512] = {};
  EXPECT_EQ(UDV_ReadHiddenArea('E', 0, 1, b), 23u);
  EXPECT_EQ(UDV_WriteHiddenArea('E', 0, 1, b), 23u);
}

TEST_F(PartitionIoExports, HiddenAreaMovesChunksOfAHundredAndTwentyEightSectors) {
  auto m = device(3);
  list();
  const std::vector<uint8_t> data = pattern(300, 3);
  m->log().clear();
  ASSERT_EQ(UDV_WriteHiddenArea('E', 600, 300, data.data()), 0u);
  const auto writes = commandsWith(*m, "06 0B");
  EXPECT_EQ(counts10(writes), (std::vector<uint32_t>{128, 128, 44}));
  ASSERT_EQ(writes.size(), 3u);
  // The chunks start at 600, 728 and 856, most significant byte first, with "VW".
  EXPECT_EQ(hexOf(writes[1].command).substr(0, 33), "06 0B 00 00 02 D8 00 00 80 56 57 ");
  std::vector<uint8_t> back(300 * 512, 0);
  m->log().clear();
  ASSERT_EQ(UDV_ReadHiddenArea('E', 600, 300, back.data()), 0u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(counts10(commandsWith(*m, "06 0A")), (std::vector<uint32_t>{128, 128, 44}));
  EXPECT_EQ(hexOf(commandsWith(*m, "06 0A")[0].command).substr(0, 33), "06 0A 00 00 02 58 00 00 80 56 52 ");
  m->log().clear();
  ASSERT_EQ(UDV_ReadHiddenArea('E', 0, 256, back.data()), 0u);
  EXPECT_EQ(counts10(commandsWith(*m, "06 0A")), (std::vector<uint32_t>{128, 128}));
  // Never written: zeros.
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 256 * 512), std::vector<uint8_t>(256 * 512, 0));
}

TEST_F(PartitionIoExports, AFailingSecondChunkKeepsTheFirst) {
  auto m = device(3);
  list();
  const std::vector<uint8_t> data = pattern(200, 9);
  setAnswers(*m, nlohmann::json::array({failing("06 0B", 1)}));
  EXPECT_EQ(UDV_WriteHiddenArea('E', 0, 200, data.data()), 32u);
  setAnswers(*m, nlohmann::json::array());
  std::vector<uint8_t> back(200 * 512, 0xEE);
  ASSERT_EQ(UDV_ReadHiddenArea('E', 0, 200, back.data()), 0u);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 128 * 512),
            std::vector<uint8_t>(data.begin(), data.begin() + 128 * 512));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 128 * 512, back.end()), std::vector<uint8_t>(72 * 512, 0));

  setAnswers(*m, nlohmann::json::array({failing("06 0A", 1)}));
  std::vector<uint8_t> partial(200 * 512, 0xEE);
  EXPECT_EQ(UDV_ReadHiddenArea('E', 0, 200, partial.data()), 28u);
  EXPECT_EQ(std::vector<uint8_t>(partial.begin(), partial.begin() + 128 * 512),
            std::vector<uint8_t>(data.begin(), data.begin() + 128 * 512));
  EXPECT_EQ(partial[128 * 512], 0xEE);  // the rest of the buffer is left as it was
}

TEST_F(PartitionIoExports, CdromBlocksThroughTheCdromLetter) {
  auto m = device(21);
  list();
  const std::vector<uint8_t> data = pattern(3 * 4, 5);  // three 2048-byte blocks
  m->log().clear();
  ASSERT_EQ(UDV_WriteBlockCDROM('E', 10, 3, data.data()), 0u);
  const auto writes = commandsWith(*m, "8A");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].drive, 1u);
  EXPECT_EQ(writes[0].transferLength, 3u * 2048u);
  EXPECT_EQ(hexOf(writes[0].command), "8A 00 00 00 00 00 00 00 00 0A 00 00 00 03 00 00 ");
  EXPECT_EQ(sectorsOf(*m, 1, 40, 12), data);

  std::vector<uint8_t> back(3 * 2048, 0);
  m->log().clear();
  ASSERT_EQ(UDV_ReadBlockCDROM('E', 10, 3, back.data()), 0u);
  EXPECT_EQ(back, data);
  const auto reads = commandsWith(*m, "28");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].transferLength, 3u * 2048u);
  EXPECT_EQ(counts10(reads), std::vector<uint32_t>{3});

  // A block number beyond 32 bits is refused before the drive is opened (it would read block 5).
  m->log().clear();
  EXPECT_EQ(UDV_ReadBlockCDROM('E', (1ull << 32) + 5, 1, back.data()), 20u);
  EXPECT_EQ(m->log().size(), 0u);
  // The last 32-bit block number reaches the drive, which has no such block.
  EXPECT_EQ(UDV_ReadBlockCDROM('E', 0xFFFFFFFFull, 1, back.data()), 45u);
  const auto last = commandsWith(*m, "28");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(hexOf(last[0].command).substr(0, 18), "28 00 FF FF FF FF ");

  EXPECT_EQ(UDV_WriteBlockCDROM('E', 0, 0, data.data()), 20u);
  EXPECT_EQ(UDV_ReadBlockCDROM('E', 0, 1, nullptr), 20u);
}

TEST_F(PartitionIoExports, CdromWithoutACdromLun) {
  auto m = device(7);
  list();
  uint8_t b[2048] = {};
  m->log().clear();
  EXPECT_EQ(UDV_WriteBlockCDROM('E', 0, 1, b), 34u);
  EXPECT_EQ(UDV_ReadBlockCDROM('E', 0, 1, b), 34u);
  EXPECT_EQ(countPrefix(*m, "8A") + countPrefix(*m, "28"), 0u);
}

TEST_F(PartitionIoExports, ModeThirtyOneThroughThePublicLetterGoesToThePublicLun) {
  auto m = testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 21, "m31");
    sim::DriveSpec pub = luns[1];
    pub.number = 3;
    pub.sections["sdk"]["lun"] = 2;
    pub.serial = "M31PUBLIC";
    luns[0].sections["sdk"]["mode"] = 31;
    luns.push_back(pub);
    for (auto& l : luns) b.addDrive(l);
    addMode21Volumes(b);
    addVolume(b, 3, 'G');
  });
  list();
  const std::vector<uint8_t> data = pattern(4, 1);
  m->log().clear();
  // The public LUN counts 512-byte blocks: a transfer of 2048-byte blocks does not fit its count.
  EXPECT_EQ(UDV_WriteBlockCDROM('G', 0, 1, data.data()), 44u);
  const auto writes = commandsWith(*m, "8A");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].drive, 3u);
  EXPECT_EQ(writes[0].transferLength, 2048u);
}

TEST_F(PartitionIoExports, TargetPartitionWriteIsOneCommand) {
  auto m = device(3);
  list();
  const std::vector<uint8_t> data = pattern(100000, 11);
  m->log().clear();
  ASSERT_EQ(UDV_WriteBlock_TargetPartition('E', 2048, 100000, data.data()), 0u);
  const auto writes = commandsWith(*m, "8A");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].transferLength, 51200000u);
  EXPECT_EQ(sectorsOf(*m, 1, 2048 + 99999, 1), std::vector<uint8_t>(data.end() - 512, data.end()));
  // No lock was taken.
  EXPECT_TRUE(lockable('E'));
  EXPECT_EQ(UDV_WriteBlock_TargetPartition('E', 0, 0, data.data()), 20u);
}

TEST_F(PartitionIoExports, TargetPartitionReadChunksByTheLinkCode) {
  const struct {
    unsigned link;
    std::vector<uint32_t> chunks;
  } cases[] = {{0x30, {1024, 1024, 452}}, {0x2F, std::vector<uint32_t>(20, 128)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto m = device(3, {{"linkCode", c.link}});
    list();
    const std::vector<uint8_t> data = pattern(2500, 13);
    ASSERT_EQ(UDV_WriteBlock_TargetPartition('E', 100, 2500, data.data()), 0u);
    std::vector<uint8_t> back(2500 * 512, 0);
    m->log().clear();
    ASSERT_EQ(UDV_ReadSector_TargetPartition('E', 100, 2500, back.data()), 0u);
    EXPECT_EQ(back, data);
    std::vector<uint32_t> want = c.chunks;
    if (c.link == 0x2F) want.back() = 2500 - 19 * 128;
    EXPECT_EQ(counts10(commandsWith(*m, "28")), want);
    UDV_CloseAPI();
  }
}

TEST_F(PartitionIoExports, TargetPartitionReadFailures) {
  auto m = device(3, {{"linkCode", 0x30}});
  list();
  const std::vector<uint8_t> data = pattern(2500, 17);
  ASSERT_EQ(UDV_WriteBlock_TargetPartition('E', 0, 2500, data.data()), 0u);
  setAnswers(*m, nlohmann::json::array({failing("28", 2)}));
  std::vector<uint8_t> back(2500 * 512, 0xEE);
  EXPECT_EQ(UDV_ReadSector_TargetPartition('E', 0, 2500, back.data()), 32u);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 2048 * 512),
            std::vector<uint8_t>(data.begin(), data.begin() + 2048 * 512));
  EXPECT_EQ(back[2048 * 512], 0xEE);
  setAnswers(*m, nlohmann::json::array({failing("06 05 00")}));
  EXPECT_EQ(UDV_ReadSector_TargetPartition('E', 0, 1, back.data()), 21u);
  EXPECT_EQ(UDV_ReadSector_TargetPartition('E', 0, 0, back.data()), 20u);
}

TEST_F(PartitionIoExports, TargetPartitionPastTwoToTheThirtyTwoSectors) {
  // A LUN of 2^32 + 4096 sectors: a read that crosses sector 2^32 takes the sixteen-byte form
  // for the chunks it must, and never reads from a wrapped address; a write whose vendor command
  // cannot address its range is refused with nothing written.
  constexpr uint64_t kWrap = 0x100000000ull;
  auto m = device(3, {{"linkCode", 0x30}}, (kWrap + 4096) * 512);
  list();
  const std::vector<uint8_t> high = pattern(2000, 29), low = pattern(2000, 71);
  uint32_t done = 0;
  ASSERT_EQ(m->drive(1)->write((kWrap - 1000) * 512, high.data(), static_cast<uint32_t>(high.size()), done), 0u);
  ASSERT_EQ(m->drive(1)->write(0, low.data(), static_cast<uint32_t>(low.size()), done), 0u);
  m->log().clear();
  std::vector<uint8_t> back(2000 * 512, 0);
  ASSERT_EQ(UDV_ReadSector_TargetPartition('E', static_cast<uint32_t>(kWrap - 1000), 2000, back.data()), 0u);
  EXPECT_TRUE(back == high);
  EXPECT_EQ(commandsWith(*m, "88").size(), 2u);  // 1024 sectors across 2^32, then 976 above it
  EXPECT_TRUE(commandsWith(*m, "28").empty());

  // Below 2^32 the ten-byte form stays.
  m->log().clear();
  ASSERT_EQ(UDV_ReadSector_TargetPartition('E', static_cast<uint32_t>(kWrap - 1024), 1024, back.data()), 0u);
  EXPECT_EQ(commandsWith(*m, "28").size(), 1u);

  const std::vector<uint8_t> data = pattern(20, 3);
  for (const uint32_t mode : {0u, 4u}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(WriteSectorTargetPartition('E', static_cast<uint32_t>(kWrap - 10), 20, data.data(), mode), 27u);
    std::vector<uint8_t> start(low.size());
    ASSERT_EQ(m->drive(1)->read(0, start.data(), static_cast<uint32_t>(start.size()), done), 0u);
    EXPECT_TRUE(start == low);
  }
  // Up to the last 32-bit address it writes.
  ASSERT_EQ(WriteSectorTargetPartition('E', static_cast<uint32_t>(kWrap - 20), 20, data.data(), 0), 0u);
  std::vector<uint8_t> end(data.size());
  ASSERT_EQ(m->drive(1)->read((kWrap - 20) * 512, end.data(), static_cast<uint32_t>(end.size()), done), 0u);
  EXPECT_TRUE(end == data);
}

TEST_F(PartitionIoExports, W62DriveReadIsItsFamilysBody) {
  auto m = w62Machine(true, {{"answers", bridgeAnswers()}});
  list();
  std::vector<uint8_t> back(512, 0xEE);
  m->log().clear();
  // The W62 body reads the sector itself, once, into the caller's buffer.
  EXPECT_EQ(UDV_ReadSector_TargetPartition('E', 0, 1, back.data()), 0u);
  EXPECT_EQ(countPrefix(*m, "28"), 1u);
  EXPECT_NE(back, std::vector<uint8_t>(512, 0xEE));
}

TEST_F(PartitionIoExports, LunParameters) {
  auto m = device(3);
  list();
  EXPECT_EQ(SetLunParameter('E', 4, 0), 20u);
  EXPECT_EQ(SetLunParameter('E', 0, 3), 20u);
  EXPECT_EQ(countPrefix(*m, "06 01"), 0u);
  m->log().clear();
  ASSERT_EQ(SetLunParameter('E', 3, 2), 0u);
  ASSERT_EQ(SetLunParameter('E', 1, 0), 0u);
  const auto sets = commandsWith(*m, "06 01");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(hexOf(sets[0].command), "06 01 02 03 00 00 00 00 00 56 4C 00 00 00 00 00 ");
  uint8_t a = 0xEE, b = 0xEE, c = 0xEE;
  EXPECT_EQ(GetLunParameter('E', &a, nullptr, &c), 20u);
  EXPECT_EQ(a, 0xEE);
  ASSERT_EQ(GetLunParameter('E', &a, &b, &c), 0u);
  EXPECT_EQ(+a, 1);
  EXPECT_EQ(+b, 0);
  EXPECT_EQ(+c, 3);
  setAnswers(*m, nlohmann::json::array({failing("06 01")}));
  EXPECT_EQ(SetLunParameter('E', 0, 0), 83u);
  EXPECT_EQ(GetLunParameter('E', &a, &b, &c), 83u);
}

TEST_F(PartitionIoExports, ChunkedWriterHoldsTheVolumeAcrossCalls) {
  auto m = device(3, {{"linkCode", 0x30}});
  list();
  const std::vector<uint8_t> data = pattern(3000, 21);
  m->log().clear();
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 1000, data.data(), 1), 0u);
  // Held: no other handle may lock the volume (or write through it) meanwhile.
  EXPECT_FALSE(lockable('E'));
  ASSERT_EQ(WriteSectorTargetPartition('E', 1000, 1000, data.data() + 1000 * 512, 2), 0u);
  EXPECT_FALSE(lockable('E'));
  ASSERT_EQ(WriteSectorTargetPartition('E', 2000, 1000, data.data() + 2000 * 512, 3), 0u);
  EXPECT_TRUE(lockable('E'));
  EXPECT_EQ(sectorsOf(*m, 1, 0, 3000), data);
  const auto writes = commandsWith(*m, "06 02");
  EXPECT_EQ(counts10(writes), (std::vector<uint32_t>{1000, 1000, 1000}));
  for (const auto& w : writes) EXPECT_EQ(w.via, "E:");  // through the held volume
  // Mode 4 in one call; mode 0 takes no lock; count 0 writes nothing.
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 1500, data.data(), 4), 0u);
  EXPECT_TRUE(lockable('E'));
  m->log().clear();
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 0, data.data(), 0), 0u);
  EXPECT_EQ(countPrefix(*m, "06 02"), 0u);
  EXPECT_EQ(WriteSectorTargetPartition('E', 0, 1, nullptr, 0), 20u);
}

TEST_F(PartitionIoExports, ChunkedWriterReleasesTheVolumeOnEveryWayOut) {
  auto m = device(3, {{"linkCode", 0x30}});
  list();
  const std::vector<uint8_t> data = pattern(2048, 23);
  // Mode 1 twice: the first volume is given back before the second lock is taken.
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 10, data.data(), 1), 0u);
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 10, data.data(), 1), 0u);
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 10, data.data(), 3), 0u);
  EXPECT_TRUE(lockable('E'));
  // A failing chunk under a held volume gives it back.
  ASSERT_EQ(WriteSectorTargetPartition('E', 0, 10, data.data(), 1), 0u);
  setAnswers(*m, nlohmann::json::array({failing("06 02", 1)}));
  EXPECT_EQ(WriteSectorTargetPartition('E', 0, 2048, data.data(), 2), 32u);
  EXPECT_TRUE(lockable('E'));
  setAnswers(*m, nlohmann::json::array());
  // A lock that fails: 50 with nothing written.
  failLocks(*m, 1, 100);
  m->log().clear();
  EXPECT_EQ(WriteSectorTargetPartition('E', 0, 10, data.data(), 1), 50u);
  EXPECT_EQ(countPrefix(*m, "06 02"), 0u);
  m->drive(1)->faults().clear();
  EXPECT_TRUE(lockable('E'));
}

TEST_F(PartitionIoExports, HidTargetRefusesTheTransfers) {
  auto m = testsupport::ScopedMachine([](sim::MachineBuilder& b) {
    b.system().osProductType = VER_NT_SERVER;
    b.system().administrator = false;
    sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
    s.sections["sdk"] = {{"family", "older"}, {"mode", 21}, {"hiddenSectors", kHidden}, {"hid", {{"mode", 2}}}};
    b.addDrive(s);
    addVolume(b, 1, 'E');
  });
  list();
  ASSERT_EQ(sdk::state().hidMode, 1);
  std::vector<uint8_t> b(2048, 0);
  EXPECT_EQ(UDV_ReadHiddenArea('E', 0, 1, b.data()), 28u);
  EXPECT_EQ(UDV_WriteHiddenArea('E', 0, 1, b.data()), 32u);
  EXPECT_EQ(UDV_WriteBlockCDROM('E', 0, 1, b.data()), 44u);
  EXPECT_EQ(UDV_ReadBlockCDROM('E', 0, 1, b.data()), 45u);
  EXPECT_EQ(UDV_WriteBlock_TargetPartition('E', 0, 1, b.data()), 44u);
  EXPECT_EQ(UDV_ReadSector_TargetPartition('E', 0, 1, b.data()), 32u);
}

namespace {

// What a range holds now: the data a write brings, the old contents, or some of each.
std::string rangeState(const std::vector<uint8_t>& now, const std::vector<uint8_t>& written,
                       const std::vector<uint8_t>& old) {
  return now == written ? "written" : now == old ? "old" : "mixed";
}

}  // namespace

TEST_F(PartitionIoExports, WritesUnderEachFailedStep) {
  // Each device command of a sound sector write fails in turn, on the drives each write reaches;
  // each run is judged after a power cycle by what the medium holds: 0 only with every block
  // written and flushed; a failure with the old blocks or part of them written (all of them,
  // where the drive took the write and refused its flush).
  const std::vector<uint8_t> hidden = pattern(300, 3), hiddenOld = pattern(300, 77);
  const std::vector<uint8_t> cd = pattern(3 * 4, 5), cdOld = pattern(3 * 4, 71);
  const std::vector<uint8_t> target = pattern(300, 11), targetOld = pattern(300, 73);
  const auto hiddenState = [&](sim::Machine&) {
    std::vector<uint8_t> back(hidden.size(), 0xEE);
    testing::internal::CaptureStdout();
    const UDV_RESULT r = UDV_ReadHiddenArea('E', 600, 300, back.data());
    testing::internal::GetCapturedStdout();
    return r == 0 ? rangeState(back, hidden, hiddenOld) : "unreadable " + std::to_string(r);
  };
  const SweepFlow hiddenFlow{
      "hidden area write", nullptr,         nullptr, [&] { return UDV_WriteHiddenArea('E', 600, 300, hidden.data()); },
      hiddenState,         {{"mixed", {}}}, {}};
  const auto hiddenSetup = [&](const char* what, uint32_t mode, uint32_t block) {
    return SweepSetup{what,
                      [mode, block] {
                        return device(mode, {{"blockBytes", block}});
                      },
                      [&](sim::Machine&) { ASSERT_EQ(UDV_WriteHiddenArea('E', 600, 300, hiddenOld.data()), 0u); },
                      Outcome::Succeeds};
  };
  const SweepFlow cdFlow{"CD-ROM block write",
                         nullptr,
                         nullptr,
                         [&] { return UDV_WriteBlockCDROM('E', 10, 3, cd.data()); },
                         [&](sim::Machine& m) { return rangeState(sectorsOf(m, 1, 40, 12), cd, cdOld); },
                         {{"mixed", {}}, {"written", {UDV_ERR_CDROM_WRITE}}},
                         {}};
  const auto fillAt = [](uint32_t drive, uint64_t lba, const std::vector<uint8_t>& old) {
    return [drive, lba, old](sim::Machine& m) {
      ASSERT_TRUE(m.drive(drive)->image().write(lba * 512, old.data(), old.size()));
    };
  };
  const SweepFlow targetFlow{"target partition write",
                             nullptr,
                             nullptr,
                             [&] { return UDV_WriteBlock_TargetPartition('E', 2048, 300, target.data()); },
                             [&](sim::Machine& m) { return rangeState(sectorsOf(m, 1, 2048, 300), target, targetOld); },
                             {{"mixed", {}}, {"written", {UDV_ERR_CDROM_WRITE}}},
                             {}};
  const struct {
    const SweepFlow& flow;
    std::vector<SweepSetup> table;
  } sweeps[] = {
      {hiddenFlow, {hiddenSetup("mode 3, 512", 3, 512), hiddenSetup("mode 3, 4096", 3, 4096)}},
      {cdFlow, {{"mode 21", [] { return device(21); }, fillAt(1, 40, cdOld), Outcome::Succeeds}}},
      {targetFlow, {{"mode 3", [] { return device(3); }, fillAt(1, 2048, targetOld), Outcome::Succeeds}}},
  };
  for (const auto& s : sweeps) {
    const SweepCount n = sweep(s.flow, s.table);
    std::printf("%s: %zu set-ups, up to %zu commands, %zu runs, %zu failure codes (%s)\n", s.flow.what.c_str(),
                n.setups, n.steps, n.runs, n.failures, n.table.c_str());
  }
}
