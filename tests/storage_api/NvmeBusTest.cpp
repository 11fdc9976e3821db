#include "api/NvmeBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/DriveReport.h"
#include "cmn/CoreData.h"

using namespace StorageApi;

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t raw(const SmartAttributeMap& m, uint16_t id) {
  uint32_t low = 0, high = 0;
  EXPECT_TRUE(GetSmartAttributeRaw(m, static_cast<uint8_t>(id), low, high)) << id;
  return uint64_t(high) << 32 | low;
}

struct HealthLog {
  std::array<uint8_t, 512> b{};
  HealthLog(uint16_t kelvin, uint8_t used, uint64_t unitsRead, uint64_t unitsWritten) {
    put16(&b[1], kelvin);
    b[5] = used;
    put64(&b[32], unitsRead);
    put64(&b[48], unitsWritten);
    put64(&b[112], 618);  // power cycles
    put16(&b[200], 305);  // sensor 1
  }
};

}  // namespace

TEST(NvmeBus, HealthLogBecomesAttributesAndDerivedValues) {
  HealthLog log(310, 3, 1000, 2000);
  sDriveInfo info;
  ASSERT_EQ(ConvertNvmeHealthLog(log.b.data(), info.smartAttributes), OK);
  ComputeNvmeDerivedValues(info);
  EXPECT_EQ(raw(info.smartAttributes, 382), 310u);
  EXPECT_EQ(raw(info.smartAttributes, 377), 1000u);
  EXPECT_EQ(raw(info.smartAttributes, 379), 618u);
  EXPECT_EQ(raw(info.smartAttributes, 387), 305u);
  EXPECT_EQ(info.temperature, 37);
  EXPECT_EQ(info.lifeLeft, 97u);
  EXPECT_EQ(info.totalRead, 1000000u);
  EXPECT_EQ(info.totalWritten, 2000000u);
  const auto& a = info.smartAttributes.at(382 & 0xFF);
  EXPECT_EQ(a.ID, 382);
  EXPECT_EQ(a.kind, 1u);
  EXPECT_EQ(a.value, 0);
  EXPECT_FALSE(a.name.empty());
}

// Every field of the SMART / Health Information log at its place in the NVMe layout, each with
// a value of its own, so that two fields read from each other's place cannot pass.
TEST(NvmeBus, EveryHealthLogFieldBecomesItsOwnAttribute) {
  const struct {
    uint16_t id;
    size_t offset;
    int bytes;
    uint64_t value;
  } fields[] = {
      {382, 1, 2, 301},       {383, 3, 1, 97},        {384, 4, 1, 10},        {385, 5, 1, 4},
      {377, 32, 16, 1000001}, {378, 48, 16, 2000002}, {410, 64, 16, 3000003}, {411, 80, 16, 4000004},
      {409, 96, 16, 5005},    {379, 112, 16, 606},    {380, 128, 16, 7007},   {381, 144, 16, 88},
      {407, 160, 16, 9},      {408, 176, 16, 1010},   {397, 192, 4, 111},     {398, 196, 4, 12},
      {387, 200, 2, 313},     {388, 202, 2, 314},     {389, 204, 2, 315},     {390, 206, 2, 316},
      {391, 208, 2, 317},     {392, 210, 2, 318},     {393, 212, 2, 319},     {394, 214, 2, 320},
  };
  std::array<uint8_t, 512> log{};
  for (const auto& f : fields)
    for (int i = 0; i < std::min(f.bytes, 8); ++i) log[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
  sDriveInfo info;
  ASSERT_EQ(ConvertNvmeHealthLog(log.data(), info.smartAttributes), OK);
  for (const auto& f : fields) EXPECT_EQ(raw(info.smartAttributes, f.id), f.value) << f.id;
  EXPECT_EQ(info.smartAttributes.size(), std::size(fields));
}

TEST(NvmeBus, OverfullCounterStopsTheConversionThere) {
  HealthLog log(300, 255, 1000, 5);
  log.b[48 + 8] = 1;  // Data Units Written needs more than 64 bits
  sDriveInfo info;
  EXPECT_EQ(ConvertNvmeHealthLog(log.b.data(), info.smartAttributes), OUT_OF_SPACE);
  for (uint16_t id : {382, 383, 384, 385, 377}) EXPECT_EQ(info.smartAttributes.count(id & 0xFF), 1u) << id;
  for (uint16_t id : {378, 379, 380, 411, 387, 398}) EXPECT_EQ(info.smartAttributes.count(id & 0xFF), 0u) << id;
  ComputeNvmeDerivedValues(info);
  EXPECT_EQ(info.totalWritten, 0u);
  EXPECT_EQ(info.lifeLeft, 0u);  // 255 percent used
}

TEST(NvmeBus, WithoutHealthDataTheTemperatureIsNotMinus273) {
  sDriveInfo info;
  ComputeNvmeDerivedValues(info);
  EXPECT_EQ(info.temperature, 0);
  EXPECT_EQ(info.lifeLeft, 100u);
  EXPECT_TRUE(info.smartAttributes.empty());

  // A log that reports 0 Kelvin (no sensor) keeps the record's temperature; 1 Kelvin is a reading.
  for (const auto& [kelvin, shown] : {std::pair<uint16_t, int64_t>{0, 41}, {1, -272}, {311, 38}}) {
    SCOPED_TRACE(kelvin);
    HealthLog log(kelvin, 3, 10, 20);
    sDriveInfo read;
    read.temperature = 41;
    ASSERT_EQ(ConvertNvmeHealthLog(log.b.data(), read.smartAttributes), OK);
    ComputeNvmeDerivedValues(read);
    EXPECT_EQ(read.temperature, shown);
    EXPECT_EQ(read.lifeLeft, 97u);
  }
}

TEST(NvmeBus, IdentityFeaturesAndVersionText) {
  NvmeIdentifyBlock c{};
  std::memcpy(&c[4], "S4EWNX0R123456      ", 20);
  std::memcpy(&c[24], "Velmora VN780 2TB                       ", 40);
  std::memcpy(&c[64], "VN7R2B11", 8);
  put16(&c[256], 0x0015);  // security, firmware, self-test
  c[328] = 0x05;           // crypto erase and overwrite
  std::vector<NvmeIdentifyBlock> ns(2);
  put64(ns[0].data(), 1000215216);
  put64(ns[1].data(), 1000);
  for (auto& n : ns) n[130] = 9;  // in LBA format 0, of 512-byte blocks
  sIdentifyInfo id;
  id.vendor = "kept";
  EXPECT_EQ(ConvertNvmeIdentify(c.data(), ns, id), 0);
  EXPECT_EQ(id.capacity, 1000216216u);
  EXPECT_EQ(id.serial, "S4EWNX0R123456      ");  // trailing blanks are the scan's caller's to trim
  EXPECT_EQ(id.model.size(), 40u);
  EXPECT_EQ(id.firmware, "VN7R2B11");
  EXPECT_EQ(id.configId, "N/A");
  EXPECT_EQ(id.vendor, "kept");

  sFeatures f;
  ConvertNvmeFeatures(c.data(), f);
  EXPECT_EQ(f.smart, 1);
  EXPECT_EQ(f.security, 1);
  EXPECT_EQ(f.firmwareUpgrade, 1);
  EXPECT_EQ(f.selfTest, 1);
  EXPECT_EQ(f.secureWipe, 5);
  EXPECT_EQ(f.lba48, 0);

  const struct {
    uint32_t ver;
    const char* text;
  } versions[] = {{0x00000000, "NVM Express 1.0/1.1"}, {0x00010100, "NVM Express 1.0/1.1"},
                  {0x00010200, "NVM Express 1.2"},     {0x00010300, "NVM Express 1.3"},
                  {0x00010400, "NVM Express 1.4"},     {0x00020000, "NVM Express 2.0"}};
  for (const auto& v : versions) EXPECT_EQ(NvmeSpecVersionText(v.ver), v.text) << std::hex << v.ver;
}

// NSZE counts blocks of the LBA format in use: FLBAS (byte 26) picks it from the list of NLBAF + 1
// formats (byte 25), whose entries at byte 128 + 4 * n carry LBADS, the block size as a power of
// two, in their third byte. The capacity is kept in 512-byte sectors, which the report's
// "Capacity(GB)" (sectors >> 21) and the clone's target space count in.
TEST(NvmeBus, CapacityCountsTheBlocksOfTheFormatInUse) {
  struct Namespace {
    uint64_t nsze;
    uint8_t nlbaf;
    uint8_t flbas;
    std::vector<std::pair<uint8_t, uint8_t>> lbads;  // format index, LBADS
  };
  const struct {
    const char* name;
    std::vector<Namespace> namespaces;
    uint64_t sectors;
    const char* gigabytes;
  } cases[] = {
      // A 2 TB drive (3 907 029 168 sectors of 512 bytes) in each of its two formats.
      {"512-byte format", {{3907029168u, 1, 0, {{0, 9}, {1, 12}}}}, 3907029168u, "1863"},
      {"4096-byte format", {{488378646u, 1, 1, {{0, 9}, {1, 12}}}}, 3907029168u, "1863"},
      // Metadata at the end of the block (FLBAS bit 4) changes nothing of the data size.
      {"4096 with extended metadata", {{488378646u, 1, 0x11, {{0, 9}, {1, 12}}}}, 3907029168u, "1863"},
      // Listed first, 4096 is format 0; an 8 KiB format counts 16 sectors a block.
      {"4096 listed first", {{1000u, 1, 0, {{0, 12}, {1, 9}}}}, 8000u, "0"},
      {"8 KiB", {{1u << 21, 0, 0, {{0, 13}}}}, 1ull << 25, "16"},
      // More than 16 formats: FLBAS bits 6:5 are the index's upper bits (format 17 here).
      {"format 17 of 18", {{1000u, 17, 0x21, {{1, 9}, {17, 12}}}}, 8000u, "0"},
      // Two namespaces in different formats add up in sectors.
      {"mixed namespaces",
       {{1000215216u, 1, 0, {{0, 9}, {1, 12}}}, {1000u, 1, 1, {{0, 9}, {1, 12}}}},
       1000223216u,
       "476"},
      // A format the drive does not list, or one without a usable size, cannot be measured: the
      // namespace is left out rather than guessed at.
      {"index past the list", {{1000u, 1, 2, {{0, 9}, {1, 12}, {2, 12}}}, {24u, 0, 0, {{0, 9}}}}, 24u, "0"},
      {"format not available", {{1000u, 1, 1, {{0, 9}, {1, 0}}}}, 0u, "0"},
      {"below 512 bytes", {{1000u, 0, 0, {{0, 8}}}}, 0u, "0"},
      {"too large to count", {{~0ull >> 2, 0, 0, {{0, 12}}}, {8u, 0, 0, {{0, 9}}}}, 8u, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NvmeIdentifyBlock controller{};
    std::vector<NvmeIdentifyBlock> blocks;
    for (const Namespace& n : c.namespaces) {
      NvmeIdentifyBlock b{};
      put64(&b[0], n.nsze);
      b[25] = n.nlbaf;
      b[26] = n.flbas;
      for (const auto& [index, lbads] : n.lbads) b[128 + 4 * index + 2] = lbads;
      blocks.push_back(b);
    }
    sIdentifyInfo id;
    EXPECT_EQ(ConvertNvmeIdentify(controller.data(), blocks, id), 0);
    EXPECT_EQ(id.capacity, c.sectors);
    EXPECT_NE(IdentifyToString(id, 0).find(std::string("Capacity(GB)") + ": " + c.gigabytes + "\n"),
              std::string::npos)
        << IdentifyToString(id, 0);
  }
}
