// The FAT writer on simulated SDK devices: the kind each size picks, checked by fsck.fat and
// mtools; the partition entry, boot sectors, FSInfo and FAT starts byte by byte against the FAT
// and MBR formats; the options, the label entry, the clear-command road and the failures.
#include <gtest/gtest.h>

#include <cstring>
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
  v.fsck = run("fsck.fat -n -v '" + volume.string() + "'", &v.fsckOutput);
  // The writer keeps the kind's name in the boot sector's label field and the label in the root
  // directory alone; fsck.fat reports that difference (its exit code 1) and nothing else may be.
  const std::string labelNote = "stored in boot sector and different.";
  if (v.fsck == 1 && v.fsckOutput.find(labelNote) != std::string::npos) {
    const size_t tail = v.fsckOutput.find("Checking for unused clusters.");
    const bool onlyLabel =
        tail != std::string::npos && v.fsckOutput.substr(v.fsckOutput.find(labelNote) + labelNote.size(),
                                                         tail - v.fsckOutput.find(labelNote) - labelNote.size()) ==
                                         "\n  Auto-copying volume label from root directory to boot sector.\n";
    if (onlyLabel) v.fsck = 0;
  }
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
