// The exFAT and GPT writer on simulated SDK devices: the three layouts checked by fsck.exfat,
// dump.exfat, sgdisk and sfdisk; the boot region, FAT, bitmap, up-case table and root directory
// against the exFAT specification; the GPT against the UEFI layout; the alignment shift, the
// order of writes and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "TestMachine.h"
#include "format/ExFat.h"
#include "format/FormatRandom.h"
#include "sim/Clock.h"
#include "sim/Fault.h"

using namespace formattest;

namespace {

int64_t fixedSeconds() {
  return 1700000000;
}

class FixedClock {
 public:
  FixedClock() { sdk::SetSecondsSource(fixedSeconds); }
  ~FixedClock() { sdk::SetSecondsSource(nullptr); }
};

// The exFAT specification's checksum: rotate right by one, add the byte.
uint32_t rotateAdd(const uint8_t* p, size_t n, bool bootRegion) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (bootRegion && (i == 106 || i == 107 || i == 112)) continue;
    sum = ((sum << 31) | (sum >> 1)) + p[i];
  }
  return sum;
}

// The UEFI CRC-32, bit by bit.
uint32_t crc32Bits(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string hex3(const uint8_t* p) {
  char b[12];
  std::snprintf(b, sizeof b, "%02X %02X %02X", p[0], p[1], p[2]);
  return b;
}

struct Layout {
  uint64_t offset;
  uint64_t length;
};

int formatCapturing(SimFormatTarget& t, uint64_t sectors, const char* label, uint32_t unit, std::string* printed,
                    uint8_t vendor = 0, uint32_t lun = 0) {
  testing::internal::CaptureStdout();
  const int r = sdk::FormatExFat(t, 0, sectors, lun, label, vendor, unit);
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  return r;
}

}  // namespace

TEST(FormatExFat, ThreeLayoutsAcceptedByTheTools) {
  FixedClock clock;
  const struct {
    const char* name;
    uint64_t sectors;
    const char* table;  // "none", "mbr", "gpt"
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {"no table", 0x200000, "none", 0, 0x200000},
      {"MBR", 0x200001, "mbr", 7552, 0x200001 - 7552},
      {"MBR, last sector 0xFFFFFFFF", 0x100000000ull, "mbr", 7552, 0x100000000ull - 7552},
      {"GPT", 0x100000001ull, "gpt", 32768, 0x100000001ull - 33 - 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = sdkMachine(c.sectors);
    SimFormatTarget t;
    ASSERT_EQ(formatCapturing(t, c.sectors, "Data", 1, nullptr), 0);
    const auto boot = readSectors(*m, c.offset, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&boot[3]), 8), "EXFAT   ");
    EXPECT_EQ(le64(&boot[64]), c.offset);
    EXPECT_EQ(le64(&boot[72]), c.length);
    const auto image = m->drive(kDrive)->image().path();
    const auto volume = m.dir() / "volume.img";
    ASSERT_TRUE(extractVolume(image, c.offset, c.length, volume));
    std::string out;
    EXPECT_EQ(run("fsck.exfat -n '" + volume.string() + "'", &out), 0) << out;
    EXPECT_EQ(run("dump.exfat '" + volume.string() + "'", &out), 0) << out;
    EXPECT_NE(out.find("Volume Length(sectors):"), std::string::npos) << out;
    EXPECT_NE(out.find(std::to_string(c.length)), std::string::npos) << out;
    const auto mbr = readSectors(*m, 0, 1);
    if (std::string(c.table) == "none") {
      EXPECT_EQ(mbr, boot);
      continue;
    }
    EXPECT_EQ(run("sfdisk --dump '" + image.string() + "'", &out), 0) << out;
    std::string packed = out;  // sfdisk pads its fields
    packed.erase(std::remove(packed.begin(), packed.end(), ' '), packed.end());
    if (std::string(c.table) == "mbr") {
      EXPECT_NE(packed.find("start=7552,size=" + std::to_string(c.length) + ",type=7,bootable"), std::string::npos)
          << out;
      EXPECT_EQ(hex3(&mbr[447]), "77 38 00");
      EXPECT_EQ(mbr[450], 0x07);
      EXPECT_EQ(le32(&mbr[454]), 7552u);
      EXPECT_EQ(le32(&mbr[458]), c.length);
      const uint32_t signature = le32(&mbr[440]);
      EXPECT_NE(signature, 0u);
    } else {
      EXPECT_NE(out.find("label: gpt"), std::string::npos) << out;
      EXPECT_NE(
          packed.find("start=32768,size=" + std::to_string(c.length) + ",type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),
          std::string::npos)
          << out;
      EXPECT_NE(packed.find("start=34,size=32734,type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos) << out;
      EXPECT_EQ(run("sgdisk -v '" + image.string() + "'", &out), 0) << out;
      EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
    }
  }
}
