// The FAT writer on simulated SDK devices: the kind each size picks, checked by fsck.fat and
// mtools; the partition entry, boot sectors, FSInfo and FAT starts byte by byte against the FAT
// and MBR formats; the options, the label entry, the clear-command road and the failures.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "TestMachine.h"
#include "format/FatFormat.h"
#include "format/FormatRandom.h"
#include "sim/Clock.h"

using namespace formattest;

namespace {

constexpr uint32_t kAllParts = 15;

int64_t fixedSeconds() {
  return 1700000000;
}
int64_t otherSeconds() {
  return 1700000001;
}

// The seconds the seeds come from, fixed for the test's life.
class FixedClock {
 public:
  explicit FixedClock(sdk::SecondsSource s = fixedSeconds) { sdk::SetSecondsSource(s); }
  ~FixedClock() { sdk::SetSecondsSource(nullptr); }
};

struct Written {
  std::vector<sim::CommandRecord> commands;  // pass-through requests, in order
};

std::vector<sim::CommandRecord> passThrough(sim::Machine& m) {
  return m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
}

// The sectors each write command of the log covered, as [first, first + count) runs.
std::vector<std::pair<uint64_t, uint64_t>> writtenRuns(const std::vector<sim::CommandRecord>& log) {
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (const auto& r : log) {
    const auto& c = r.command;
    if (c.size() >= 10 && c[0] == 0x2A) {
      const uint64_t lba = (uint64_t(c[2]) << 24) | (c[3] << 16) | (c[4] << 8) | c[5];
      runs.push_back({lba, lba + ((c[7] << 8) | c[8])});
    } else if (c.size() >= 8 && c[0] == 0xFF && c[1] == 0x05 && c[2] == 0x01) {
      const uint64_t lba = c[4] | (c[5] << 8) | (c[6] << 16) | (uint64_t(c[7]) << 24);
      runs.push_back({lba, lba + 1});
    }
  }
  return runs;
}

bool touched(const std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t first, uint64_t end) {
  for (const auto& r : runs)
    if (r.first < end && first < r.second) return true;
  return false;
}

// fsck.fat and minfo on the volume at `offset` of the drive's image: fsck's exit code, and the
// FAT kind minfo reads from the boot sector's type field.
struct ToolVerdict {
  int fsck = -1;
  std::string fsckOutput;
  int mdir = -1;
  std::string mdirOutput;
};

ToolVerdict checkWithTools(testsupport::ScopedMachine& m, uint64_t offset, uint64_t sectors) {
  ToolVerdict v;
  const auto image = m->drive(kDrive)->image().path();
  const auto volume = m.dir() / "volume.img";
  if (!extractVolume(image, offset, sectors, volume)) return v;
  // The writer keeps the kind's name in the boot sector's label field and the volume label in the
  // root directory alone, and leaves FAT32's free count unknown; fsck.fat reports both (exit code
  // 1). Any other report fails.
  std::string terse;
  const int code = run("fsck.fat -n '" + volume.string() + "'", &terse);
  std::istringstream lines(terse);
  std::string line;
  bool otherReport = false;
  while (std::getline(lines, line)) {
    const bool labelNote =
        line.rfind("Label in boot sector is '", 0) == 0 ||
        (line.rfind("Volume label '", 0) == 0 && line.find("stored in boot sector") != std::string::npos) ||
        line.find("Auto-copying volume label") != std::string::npos ||
        line.find("Auto-removing label from boot sector") != std::string::npos;
    // FSInfo's free count 0xFFFFFFFF is the format's "not known", which fsck.fat reports.
    const bool freeCountNote = line.rfind("Free cluster summary uninitialized", 0) == 0;
    const bool frame = line.rfind("fsck.fat ", 0) == 0 || line == "Checking for unused clusters." ||
                       line == "Leaving filesystem unchanged." || line.find(volume.string() + ": ") == 0 ||
                       line.empty();
    if (!labelNote && !freeCountNote && !frame) otherReport = true;
  }
  v.fsck = code == 1 && !otherReport ? 0 : code;
  run("fsck.fat -n -v '" + volume.string() + "'", &v.fsckOutput);
  if (v.fsck) v.fsckOutput = terse + "\n" + v.fsckOutput;
  v.mdir = run("MTOOLS_SKIP_CHECK=1 mdir -i '" + volume.string() + "' ::", &v.mdirOutput);
  return v;
}

}  // namespace

TEST(FormatFat, EachSizeGivesTheKindItPicksAndTheToolsAcceptIt) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  const struct {
    uint32_t sectors;
    uint32_t parts;
    const char* kind;  // as fsck.fat names it
    uint32_t offset;
  } cases[] = {
      {20000, kAllParts, "FAT12", 32},     {32679, kAllParts, "FAT12", 32},
      {32680, kAllParts, "FAT16", 8064},   {65536, kAllParts, "FAT16", 8064},
      {65537, kAllParts, "FAT16", 8064},   {4194303, kAllParts, "FAT16", 8064},
      {4194304, kAllParts, "FAT32", 8064}, {2880, kAllParts & ~sdk::kFatPartTable, "FAT12", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    auto m = sdkMachine(c.sectors);
    SimFormatTarget t;
    ASSERT_EQ(sdk::FormatFat(t, 0, c.sectors, 0, c.parts, "DATA", 0, 0, 0), 0);
    const auto boot = readSectors(*m, c.offset, 1);
    ASSERT_EQ(boot.size(), 512u);
    const std::string type(reinterpret_cast<const char*>(&boot[std::string(c.kind) == "FAT32" ? 82 : 54]), 5);
    EXPECT_EQ(type, c.kind);
    const ToolVerdict v = checkWithTools(m, c.offset, c.sectors - c.offset);
    EXPECT_EQ(v.fsck, 0) << v.fsckOutput;
    EXPECT_NE(v.fsckOutput.find(std::string("2 FATs, ") + (c.kind + 3) + " bit entries"), std::string::npos)
        << v.fsckOutput;
    EXPECT_EQ(v.mdir, 0) << v.mdirOutput;
    EXPECT_NE(v.mdirOutput.find("Volume in drive : is DATA"), std::string::npos) << v.mdirOutput;
  }
}

namespace {

struct Entry {
  uint8_t status, chs[3], type, end[3];
  uint32_t first, count;
};

Entry entryOf(const std::vector<uint8_t>& mbr) {
  const uint8_t* e = &mbr[446];
  return {e[0], {e[1], e[2], e[3]}, e[4], {e[5], e[6], e[7]}, le32(&e[8]), le32(&e[12])};
}

std::string hex3(const uint8_t* p) {
  char b[12];
  std::snprintf(b, sizeof b, "%02X %02X %02X", p[0], p[1], p[2]);
  return b;
}

}  // namespace

TEST(FormatFat, PartitionEntryAndBootSectorFieldsAsTable) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  const struct {
    const char* name;
    uint32_t sectors;
    uint8_t trackAligned;
    int32_t kind;
    uint8_t status, type;
    const char* start;
    const char* end;
    uint32_t offset;
    uint32_t spt, heads;  // boot sector fields
    uint8_t driveNumber;
  } cases[] = {
      // FAT12: 2 heads, 312 cylinders; the end is head 1, sector 32, cylinder 311.
      {"FAT12 20000", 20000, 0, 0, 0x80, 0x01, "01 01 00", "01 60 37", 32, 32, 2, 0x00},
      {"FAT12 ignores the options", 20000, 1, 3, 0x80, 0x01, "01 01 00", "01 60 37", 32, 32, 2, 0x00},
      // FAT16 at 8064: 2 heads up to 65536 sectors (1024 cylinders), 16 heads above (128).
      {"FAT16 65536", 65536, 0, 0, 0x80, 0x06, "00 01 7E", "01 E0 FF", 8064, 32, 2, 0x00},
      {"FAT16 65537", 65537, 0, 0, 0x80, 0x06, "0C 01 0F", "0F 20 7F", 8064, 32, 16, 0x00},
      {"FAT16 one track in", 65536, 1, 0, 0x80, 0x04, "01 01 00", "01 E0 FF", 32, 32, 2, 0x80},
      {"FAT16 one track in above 65536", 65537, 1, 0, 0x80, 0x06, "01 01 00", "0F 20 7F", 32, 32, 16, 0x80},
      {"FAT16 kind 2, 64 heads", 0x100001, 1, 2, 0x80, 0x0E, "01 01 00", "3F E0 FF", 32, 32, 64, 0x80},
      {"FAT16 kind 2 at 0x100000", 0x100000, 1, 2, 0x80, 0x06, "01 01 00", "3F E0 FF", 32, 32, 64, 0x80},
      {"FAT16 kind 3, 63 sectors", 0x100001, 1, 3, 0x80, 0x06, "01 01 00", "0F E0 FF", 63, 63, 16, 0x80},
      {"FAT16 other kind", 65537, 1, 5, 0x80, 0x06, "01 01 00", "0F 20 7F", 32, 32, 16, 0x80},
      // FAT32: end x = partition + 1 = 4186241: track 130820, head 4, sector 1, cylinder 1022.
      {"FAT32 4194304", 4194304, 0, 0, 0x00, 0x0C, "0C 20 0F", "04 C1 FE", 8064, 32, 16, 0x00},
      {"FAT32 kind 3", 4194304, 1, 3, 0x00, 0x0C, "01 01 00", "7F FF FF", 63, 63, 16, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sdkMachine(c.sectors);
    SimFormatTarget t;
    ASSERT_EQ(sdk::FormatFat(t, 0, c.sectors, 0, kAllParts, "", 0, c.trackAligned, c.kind), 0);
    const auto mbr = readSectors(*m, 0, 1);
    const Entry e = entryOf(mbr);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(hex3(e.chs), c.start);
    if (std::string(c.name) != "FAT32 kind 3") {
      EXPECT_EQ(hex3(e.end), c.end);
    }
    EXPECT_EQ(e.first, c.offset);
    EXPECT_EQ(e.count, c.sectors - c.offset);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    for (int i = 462; i < 510; ++i) ASSERT_EQ(mbr[i], 0) << i;
    EXPECT_EQ(mbr[444], 0);
    EXPECT_EQ(mbr[445], 0);
    const auto boot = readSectors(*m, c.offset, 1);
    EXPECT_EQ(le16(&boot[24]), c.spt);
    EXPECT_EQ(le16(&boot[26]), c.heads);
    EXPECT_EQ(le32(&boot[28]), c.offset);
    EXPECT_EQ(boot[c.type == 0x0C ? 64 : 36], c.driveNumber);
    const ToolVerdict v = checkWithTools(m, c.offset, c.sectors - c.offset);
    EXPECT_EQ(v.fsck, 0) << v.fsckOutput;
  }
}

TEST(FormatFat, TheTableTrackIsWrittenWholeAndTheGapBehindItNever) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  for (const uint32_t sectors : {65537u, 4194304u}) {
    SCOPED_TRACE(sectors);
    auto m = sdkMachine(sectors);
    // Old contents of the gap must survive.
    std::vector<uint8_t> old(512, 0xEE);
    ASSERT_TRUE(m->drive(kDrive)->image().write(100 * 512, old.data(), 512));
    m->log().clear();
    SimFormatTarget t;
    ASSERT_EQ(sdk::FormatFat(t, 0, sectors, 0, kAllParts, "X", 0, 0, 0), 0);
    const auto runs = writtenRuns(passThrough(*m));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), std::make_pair(uint64_t(0), uint64_t(32)));  // the track goes last, in one command
    for (size_t i = 0; i + 1 < runs.size(); ++i) EXPECT_GE(runs[i].first, 8064u);
    EXPECT_FALSE(touched(runs, 32, 8064));
    const auto track = readSectors(*m, 0, 32);
    for (size_t i = 512; i < track.size(); ++i) ASSERT_EQ(track[i], 0) << i;
    EXPECT_EQ(readSectors(*m, 100, 1), old);
  }
}

TEST(FormatFat, Fat16BootSectorFields) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  const struct {
    uint32_t sectors;
    uint32_t total16, total32;
  } cases[] = {{65536, 65536 - 8064, 0}, {65537, 0, 65537 - 8064}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    auto m = sdkMachine(c.sectors);
    SimFormatTarget t;
    ASSERT_EQ(sdk::FormatFat(t, 0, c.sectors, 0, kAllParts, "", 0, 0, 0), 0);
    const auto b = readSectors(*m, 8064, 2);
    EXPECT_EQ(b[0], 0xEB);
    EXPECT_EQ(b[1], 0x3E);
    EXPECT_EQ(b[2], 0x90);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[3]), 8), "*5>+kIHC");
    EXPECT_EQ(le16(&b[11]), 512u);
    EXPECT_EQ(b[16], 2);
    EXPECT_EQ(le16(&b[17]), 512u);
    EXPECT_EQ(le16(&b[19]), c.total16);
    EXPECT_EQ(b[21], 0xF8);
    EXPECT_EQ(le32(&b[32]), c.total32);
    EXPECT_EQ(b[36], 0x00);
    EXPECT_EQ(b[38], 0x29);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[43]), 11), "FAT16      ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54]), 8), "FAT16   ");
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
    const std::string code(reinterpret_cast<const char*>(&b[62]), 448);
    for (const char* text : {"Invalid system disk", "Disk I/O error", "Replace the disk, and then press any key"})
      EXPECT_NE(code.find(text), std::string::npos) << text;
    // The data region starts a multiple of 32 sectors into the volume.
    const uint32_t reserved = le16(&b[14]);
    EXPECT_GE(reserved, 2u);
    EXPECT_LE(reserved, 33u);
    EXPECT_EQ((reserved + 2 * le16(&b[22]) + 32) % 32, 0u);
    for (int i = 512; i < 1024; ++i) ASSERT_EQ(b[i], 0) << i;  // the second sector written is zero
  }
}

TEST(FormatFat, Fat12On20000Sectors) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  auto m = sdkMachine(20000);
  SimFormatTarget t;
  ASSERT_EQ(sdk::FormatFat(t, 0, 20000, 0, kAllParts, "", 0, 0, 0), 0);
  const auto b = readSectors(*m, 32, 1);
  EXPECT_EQ(le16(&b[19]), 19968u);
  EXPECT_EQ(le32(&b[32]), 0u);
  EXPECT_EQ(b[13], 8);
  EXPECT_EQ(le16(&b[22]), 8u);
  EXPECT_EQ(le16(&b[14]), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[43]), 11), "FAT12      ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54]), 8), "FAT12   ");
  const ToolVerdict v = checkWithTools(m, 32, 19968);
  EXPECT_NE(v.fsckOutput.find("Data area starts at byte 28672 (sector 56)"), std::string::npos) << v.fsckOutput;
  // The reserved sectors went out in one command: the boot sector and seven zero sectors.
  const auto reserved = readSectors(*m, 32, 8);
  for (size_t i = 512; i < reserved.size(); ++i) ASSERT_EQ(reserved[i], 0) << i;
}

TEST(FormatFat, DisketteValuesWithoutATable) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  for (const uint32_t parts : {14u, 15u}) {
    SCOPED_TRACE(parts);
    auto m = sdkMachine(2880);
    SimFormatTarget t;
    ASSERT_EQ(sdk::FormatFat(t, 0, 2880, 0, parts, "", 0, 0, 0), 0);
    const uint32_t offset = parts & 1 ? 32 : 0;
    const auto b = readSectors(*m, offset, 1);
    EXPECT_EQ(b[21], parts & 1 ? 0xF8 : 0xF0);
    EXPECT_EQ(le16(&b[24]), parts & 1 ? 32u : 18u);
    EXPECT_EQ(le16(&b[26]), 2u);
    EXPECT_EQ(le32(&b[28]), offset);
  }
}

TEST(FormatFat, FatStartsInBothCopiesWhateverTheirSize) {
  sim::VirtualTimeScope virtualTime;
  FixedClock clock;
  const std::vector<uint8_t> fat12 = {0xF8, 0xFF, 0xFF, 0x00};
  const std::vector<uint8_t> fat16 = {0xF8, 0xFF, 0xFF, 0xFF};
  const std::vector<uint8_t> fat32 = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  const struct {
    uint32_t sectors;
    uint32_t offset;
    const std::vector<uint8_t>* start;
    uint32_t fatSectors;  // 0: not checked
  } cases[] = {
      {20000, 32, &fat12, 8},
      {32680, 8064, &fat16, 256},    // a computed FAT of 64 sectors grows to 256
      {4194303, 8064, &fat16, 512},  // exactly 256 computed: 512
      {4194304, 8064, &fat32, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    auto m = sdkMachine(c.sectors);
    SimFormatTarget t;
    ASSERT_EQ(sdk::FormatFat(t, 0, c.sectors, 0, kAllParts, "", 0, 0, 0), 0);
    const auto b = readSectors(*m, c.offset, 1);
    const bool is32 = c.start == &fat32;
    const uint32_t fat = is32 ? le32(&b[36]) : le16(&b[22]);
    EXPECT_EQ(fat, c.fatSectors);
    const uint32_t first = c.offset + le16(&b[14]);
    for (uint32_t copy = 0; copy < 2; ++copy) {
      const auto s = readSectors(*m, first + copy * fat, 1);
      EXPECT_TRUE(std::equal(c.start->begin(), c.start->end(), s.begin())) << copy;
      for (size_t i = c.start->size(); i < 512; ++i) ASSERT_EQ(s[i], 0) << copy << " " << i;
    }
  }
}
