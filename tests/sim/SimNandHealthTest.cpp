// The NAND health model of an older-family SDK device, reached with requests built by hand: raw
// flash pages and their marks, the bad-table and spare-count pages, the 06 95 tables, the 06 85
// page sets and range replies, the flash information, divisor and attribute pages, the geometry
// bytes of the controller's pages, and the faults a test configures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/win32.h"
#include "sim/NandHealth.h"
#include "sim/SdkDevice.h"

namespace {

using nlohmann::json;
using scsitest::Dir;
using scsitest::sendBuffered;

struct Device {
  explicit Device(const json& nand, const json& extra = json::object())
      : machine([&](sim::MachineBuilder& b) {
          sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1));
          json section = {{"family", "older"}, {"nand", nand}};
          for (const auto& [k, v] : extra.items()) section[k] = v;
          s.sections["sdk"] = section;
          b.addDrive(s);
        }) {
    h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  }
  ~Device() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  scsitest::Reply send(std::vector<uint8_t> cdb, uint32_t length) {
    cdb.resize(16, 0);
    return sendBuffered(h, cdb, Dir::In, length);
  }
  // 06 03: unit, block (high byte first), page in the order the device takes it.
  std::vector<uint8_t> raw(uint8_t unit, uint16_t block, uint16_t page, bool highFirst = true) {
    std::vector<uint8_t> cdb = {0x06, 0x03, 0, 0, unit, uint8_t(block >> 8), uint8_t(block)};
    cdb.push_back(highFirst ? uint8_t(page >> 8) : uint8_t(page));
    cdb.push_back(highFirst ? uint8_t(page) : uint8_t(page >> 8));
    cdb.push_back(0x81);
    return send(cdb, 528).data;
  }
  std::vector<uint8_t> page(const char name[4]) {
    std::vector<uint8_t> cdb = {0x06, 0x05};
    cdb.insert(cdb.end(), name, name + 4);
    return send(cdb, 528).data;
  }
  std::vector<uint8_t> e85(uint16_t block, uint8_t sel) {
    return send({0x06, 0x85, uint8_t(block), uint8_t(block >> 8), sel}, 512).data;
  }
  std::vector<uint8_t> t95(std::vector<uint8_t> tail, uint32_t length) {
    std::vector<uint8_t> cdb = {0x06, 0x95};
    cdb.insert(cdb.end(), tail.begin(), tail.end());
    return send(cdb, length).data;
  }

  testsupport::ScopedMachine machine;
  HANDLE h = INVALID_HANDLE_VALUE;
};

uint32_t be(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}
uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// A small geometry: 2 CEs of 2 units of 16 blocks, two slots a block (flag R), stride 4.
json smallGeometry() {
  return {{"chip", 0x9513},
          {"flashType", 6},
          {"strideCode", 2},
          {"multiplier", 4},
          {"rd", {{"multiplier", 1}, {"blocksPerUnit", 16}, {"ces", 2}}},
          {"flash", {{"ces", 2}, {"slots", 4}, {"N", 32}}},
          {"bad", {{0, 0, 3, 0}, {0, 1, 3, 0x5A}, {1, 1, 17, 0}, {1, 3, 5, 0x11}, {1, 3, 6, 0}}}};
}

// A large geometry: 4 CEs of one unit of 4096 blocks, eight slots (flags P, Q, R), stride 16.
json largeGeometry() {
  return {{"chip", 0x9517},
          {"flashType", 8},
          {"strideCode", 5},
          {"multiplier", 16},
          {"rd", {{"multiplier", 1}, {"blocksPerUnit", 4096}, {"ces", 4}}},
          {"pageHighFirst", false},
          {"flash", {{"ces", 4}, {"slots", 8}, {"N", 4096}}},
          {"bad", {{3, 7, 4095, 0}, {2, 5, 100, 0x21}, {0, 0, 0, 0}}}};
}

}  // namespace

TEST(SimNandHealth, RawMarksAtTheirSlotsPages) {
  struct Case {
    const char* name;
    json geometry;
    uint8_t unit;
    uint16_t block;
    uint16_t page;
    bool highFirst;
    uint8_t mark;
  };
  const Case cases[] = {
      // Small: X = 4 / 2 = 2 units per CE, so CE 1 starts at unit 2; slot k at page 4k.
      {"small initial slot 0", smallGeometry(), 0, 3, 0, true, 0x00},
      {"small grown slot 1", smallGeometry(), 0, 3, 4, true, 0x5A},
      {"small slot 1 page 1 is not the slot's", smallGeometry(), 0, 3, 1, true, 0xFF},
      {"small CE 1 block 17 = unit 3 block 1", smallGeometry(), 3, 1, 4, true, 0x00},
      {"small CE 1 block 17 read through unit 2", smallGeometry(), 2, 17, 4, true, 0x00},
      {"small good block", smallGeometry(), 0, 4, 0, true, 0xFF},
      // Large: P set: stride 8 doubled to 16, slot k at page (k / 2) x 16 + k mod 2; X = 16 / 8 / 4.
      {"large slot 7", largeGeometry(), 3, 4095, 49, false, 0x00},
      {"large slot 5", largeGeometry(), 2, 100, 33, false, 0x21},
      {"large slot 0 of block 0", largeGeometry(), 0, 0, 0, false, 0x00},
      {"large slot 7 read high first misses", largeGeometry(), 3, 4095, 49, true, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(c.geometry);
    const auto p = dev.raw(c.unit, c.block, c.page, c.highFirst);
    ASSERT_EQ(p.size(), 528u);
    EXPECT_EQ(p[512 + 5], c.mark);
  }
}

TEST(SimNandHealth, BadTableAndSpareCountPages) {
  json g = smallGeometry();
  g["btPages"] = {{{"ce", 1}, {"block", 9}, {"page", 0xF4}, {"figuresAt", 496}, {"figures", {7, 9}}},
                  {{"ce", 1}, {"block", 9}, {"page", 0x103}, {"bt", false}, {"figuresAt", 504}, {"figures", {5}}}};
  g["cs"] = {{{"ce", 0}, {"block", 2}, {"value", 0x1234}}};
  Device dev(g);
  // CE 1, block 9: unit 2, block 9.
  const auto first = dev.raw(2, 9, 0);
  EXPECT_EQ(std::string(first.begin() + 512, first.begin() + 514), "BT");
  EXPECT_EQ(be(first, 514, 2), 0xFFFFu);
  EXPECT_EQ(first[517], 0xFF);
  const auto figures = dev.raw(2, 9, 0xF4);
  EXPECT_EQ(std::string(figures.begin() + 512, figures.begin() + 514), "BT");
  EXPECT_EQ(be(figures, 496, 2), 7u);
  EXPECT_EQ(be(figures, 498, 2), 9u);
  const auto above = dev.raw(2, 9, 0x103);
  EXPECT_NE(std::string(above.begin() + 512, above.begin() + 514), "BT");
  EXPECT_EQ(be(above, 504, 2), 5u);
  const auto cs = dev.raw(0, 2, 0);
  EXPECT_EQ(std::string(cs.begin() + 512, cs.begin() + 514), "CS");
  EXPECT_EQ(be(cs, 514, 2), 0u);
  EXPECT_EQ(cs[517], 0xFF);
  EXPECT_EQ(be(cs, 510, 2), 0x1234u);
  // Another CE's block 9 carries nothing.
  EXPECT_EQ(dev.raw(0, 9, 0)[512], 0xFF);
}

TEST(SimNandHealth, GeometryBytesOfThePages) {
  json g = smallGeometry();
  g["version"] = {1, 7};
  g["flashCode"] = 0x53;
  g["b397"] = 11;
  g["b412"] = 1;
  g["rd"] = {{"layout", 0xB5},    {"multiplier", 2}, {"top", 0x12345}, {"blocksPerUnit", 300},
             {"entries", 0x0102}, {"excluded", 9},   {"ces", 4},       {"b164", 3},
             {"weHigh", 0x2000},  {"b261", 77},      {"b304", 71}};
  g["di"] = {{"units", 3}, {"base", {0x0811, 0x0922, 0x0A33}}, {"byte2", 0x08}};
  Device dev(g);
  const auto d = dev.page("\0\0\0\0");
  EXPECT_EQ(be(d, 382, 2), 0x9513u);
  EXPECT_EQ(d[148], 1);
  EXPECT_EQ(d[149], 7);
  EXPECT_EQ(d[150], 0x53);
  EXPECT_EQ(d[173], 4);
  EXPECT_EQ(d[396], 0x26);
  EXPECT_EQ(d[397], 11);
  EXPECT_EQ(d[412], 1);
  const auto rd = dev.page("RD\0\0");
  EXPECT_EQ(rd[0], 0xB5);
  EXPECT_EQ(rd[1], 2);
  EXPECT_EQ(le(rd, 4, 2), 0x2345u);
  EXPECT_EQ(rd[192], 0xAA);
  EXPECT_EQ(le(rd, 193, 2), 1u);
  EXPECT_EQ(le(rd, 6, 2), 300u);
  EXPECT_EQ(le(rd, 21, 2), 0x0102u);
  EXPECT_EQ(le(rd, 31, 2), 9u);
  EXPECT_EQ(rd[35], 4);
  EXPECT_EQ(rd[164], 3);
  EXPECT_EQ(be(rd, 180, 2), 0x2000u);
  EXPECT_EQ(rd[261], 77);
  EXPECT_EQ(rd[304], 71);
  const auto di = dev.page("DI\0\0");
  EXPECT_EQ(le(di, 0, 2), 3u);
  EXPECT_EQ(di[2], 0x08);  // byte 2 over unit 0's low byte
  EXPECT_EQ(di[3], 0x08);
  EXPECT_EQ(le(di, 4, 2), 0x0922u);
  EXPECT_EQ(le(di, 6, 2), 0x0A33u);
}

TEST(SimNandHealth, FlashInformationDivisorAndAttributePages) {
  json g = smallGeometry();
  g["divisor"] = 6;
  g["flash"] = {{"id", {0x2C, 0xD4, 0x99, 0x32, 0xA2, 0x00}},
                {"b16", 5},
                {"q", 2},
                {"b58", 1},
                {"layout", 2},
                {"N", 0x01020304},
                {"b68", 0x0A0B0C0D},
                {"b76", 77},
                {"slots", 4},
                {"ces", 2},
                {"reserve", 40},
                {"groups", 2},
                {"spares", {30, 31, 32}}};
  g["attributes"] = {{0x09, 1}, {0xF1, 0x0000123456789AULL}, {0xE9, 0xFFFFFFFFFFFFULL}, {0xF1, 5}};
  Device dev(g);
  const auto f = dev.send({0x06, 0x56, 0, 0, 0}, 512).data;
  EXPECT_EQ(f[0], 0x2C);
  EXPECT_EQ(f[5], 0x00);
  EXPECT_EQ(f[16], 5);
  EXPECT_EQ(f[31], 2);
  EXPECT_EQ(f[58], 1);
  EXPECT_EQ(f[59], 2);
  EXPECT_EQ(be(f, 64, 4), 0x01020304u);
  EXPECT_EQ(be(f, 68, 4), 0x0A0B0C0Du);
  EXPECT_EQ(be(f, 76, 4), 77u);
  EXPECT_EQ(f[84], 4);
  EXPECT_EQ(f[85], 2);
  EXPECT_EQ(be(f, 88, 4), 40u);
  EXPECT_EQ(f[92], 2);
  EXPECT_EQ(be(f, 256, 2), 30u);
  EXPECT_EQ(be(f, 260, 2), 32u);
  EXPECT_EQ(dev.send({0x06, 0xA0, 0, 0, 0, 1}, 8).data[7], 6);
  const auto a = dev.send({0x06, 0xA5}, 512).data;
  EXPECT_EQ(a[2], 0x09);
  EXPECT_EQ(a[2 + 12], 0xF1);
  EXPECT_EQ(le(a, 7 + 12, 4), 0x3456789Au);
  EXPECT_EQ(le(a, 11 + 12, 2), 0x0012u);
  EXPECT_EQ(a[2 + 24], 0xE9);
  EXPECT_EQ(a[2 + 36], 0xF1);
  EXPECT_EQ(le(a, 7 + 36, 4), 5u);
}

TEST(SimNandHealth, WePagesWithAndWithoutHighBytes) {
  json g = smallGeometry();
  g["erase"] = {{"base", 40}, {"bits", 24}};
  {
    Device dev(g);
    const auto w = dev.send({0x06, 0x05, 'W', 'E', 1}, 8192).data;
    for (uint32_t i : {0u, 1u, 2u, 4095u}) EXPECT_EQ(be(w, 2 * i, 2), sim::nandhealth::eraseCount(g, 1, i) & 0xFFFF);
    // 40 + (131 + 7) mod 997 and its high byte 1.
    EXPECT_EQ(sim::nandhealth::eraseCount(g, 1, 1), 40u + 138u + 0x10000u);
  }
  g["rd"]["weHigh"] = 8192;
  Device dev(g);
  const auto w = dev.send({0x06, 0x05, 'W', 'E', 1}, 16384).data;
  EXPECT_EQ(w[8192 + 1], 1);
  EXPECT_EQ(w[8192 + 2], 2);
  EXPECT_EQ(w[8192 + 3], 0);
  EXPECT_EQ(be(w, 2, 2), (40u + 138u) & 0xFFFF);
}

TEST(SimNandHealth, EraseCountPageSetsInBothByteOrders) {
  json g = smallGeometry();
  std::vector<json> pages;
  for (uint32_t b = 0; b < 70; ++b) pages.push_back({b, 1000 + b});
  g["e85"] = {{"pages", pages}, {"spares", {{{3, 0xFFFF}, {4, 0x12345}}, {{5, 6}}}}};
  {
    Device dev(g);
    const auto h = dev.e85(0xFFFF, 0xFE);
    EXPECT_EQ(be(h, 2, 2), 2u);  // 70 slots: pages 0 and 1
    EXPECT_EQ(h[7], 6);
    const auto p1 = dev.e85(1, 0);
    EXPECT_EQ(be(p1, 0, 4), 64u);
    EXPECT_EQ(be(p1, 256, 4), 1064u);
    EXPECT_EQ(be(p1, 4 * 5 + 2, 2), 69u);
    EXPECT_EQ(be(p1, 4 * 6 + 2, 2), 0xFFFFu);
    const auto s1 = dev.e85(0xFFFF, 1);
    EXPECT_EQ(be(s1, 2, 2), 3u);
    EXPECT_EQ(be(s1, 258, 2), 0xFFFFu);
    EXPECT_EQ(be(s1, 260, 4), 0x12345u);
    EXPECT_EQ(be(s1, 8 + 2, 2), 0xFFFFu);  // the end of the list
    EXPECT_EQ(be(dev.e85(0xFFFF, 2), 2, 2), 5u);
    EXPECT_EQ(be(dev.e85(0xFFFF, 3), 2, 2), 0xFFFFu);
  }
  g["e85"]["order"] = "le";
  g["rd"]["b304"] = 71;  // 16 slots a page
  Device dev(g);
  const auto h = dev.e85(0xFFFF, 0xFE);
  EXPECT_EQ(le(h, 0, 2), 5u);
  EXPECT_EQ(h[4], 6);
  const auto p4 = dev.e85(4, 0);
  EXPECT_EQ(le(p4, 0, 2), 64u);
  EXPECT_EQ(le(p4, 256, 2), 1064u);
  EXPECT_EQ(le(dev.e85(0xFFFF, 1), 4, 4), 4u);
}

TEST(SimNandHealth, RangeReplies) {
  json g = smallGeometry();
  g["ranges"] = {{"records", 2}, {"ces", 3}, {"groups", 2}, {"interleave", 4}, {"entries", 100}};
  Device dev(g);
  const auto h = dev.send({0x06, 0x85, 255, 0, 0, 0}, 14336).data;
  EXPECT_EQ(h[0], 2);
  EXPECT_EQ(h[1], 3);
  EXPECT_EQ(h[2], 2);
  EXPECT_EQ(h[3], 4);
  const auto r = dev.send({0x06, 0x85, 1, 2, 1, 3}, 14336).data;
  EXPECT_EQ(be(r, 4, 2), 100u);
  EXPECT_EQ(be(r, 16, 2), sim::nandhealth::rangeCount(1, 2, 1, 3, 0));
  EXPECT_EQ(be(r, 16 + 2 * 99, 2), sim::nandhealth::rangeCount(1, 2, 1, 3, 99));
  EXPECT_EQ(be(r, 16 + 2 * 100, 2), 0u);
  EXPECT_EQ(sim::nandhealth::rangeCount(1, 2, 1, 3, 0), 10 + 1000 + 200 + 10 + 3);
}

// The planted counts of small geometry per (CE, slot): (0,0) 1 initial, (0,1) 1 grown,
// (1,1) 1 initial, (1,3) 1 grown and 1 initial.
TEST(SimNandHealth, TablesHoldThePlantedCounts) {
  json g = smallGeometry();
  for (uint32_t width : {3u, 4u}) {
    SCOPED_TRACE(width);
    g["entryBytes"] = width;
    Device dev(g);
    const auto t = dev.t95({}, 16384);
    // Block numbers: block x CE count + CE; flag bit 7 grown, low bits the slot.
    const uint32_t expected[][2] = {{6, 0x00}, {6, 0x81}, {35, 0x01}, {11, 0x83}, {13, 0x03}};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(le(t, width * i, 2), expected[i][0]);
      EXPECT_EQ(t[width * i + 2], expected[i][1]);
    }
    EXPECT_EQ(le(t, width * 5, 2), 0xFFFFu);
  }
  {
    g["t95"] = "records";
    Device dev(g);
    const auto t = dev.t95({}, 16384);
    uint32_t initial = 0, grown = 0;
    size_t k = 16;
    for (; be(t, k, 4) != 0xFFFFFFFF; k += 16) {
      initial += be(t, k + 4, 4);
      grown += be(t, k + 8, 4);
    }
    EXPECT_EQ(k, 16u + 16 * 8);
    EXPECT_EQ(initial, 3u);
    EXPECT_EQ(grown, 2u);
    EXPECT_EQ(be(t, 16 + 16 * 7 + 12, 4), uint32_t(sim::nandhealth::spareOf(g, 1, 3)));
  }
  {
    Device dev(g);
    const auto t = dev.t95({0x02, 0x00}, 16384);
    EXPECT_EQ(be(t, 1024 + 16 * 3, 2), 2u);  // CE 1, slot 3: bad 2
    const uint32_t base = be(t, 1024 + 48 + 2, 2), top = be(t, 1024 + 48 + 10, 2);
    EXPECT_EQ(top - base - 2 + 1, uint32_t(sim::nandhealth::spareOf(g, 1, 3)));
    EXPECT_EQ(be(t, 8192, 2), 6u);
    EXPECT_EQ(be(t, 8192 + 3, 2), 0x8006u);
    EXPECT_EQ(t[8192 + 5], 1);
    EXPECT_EQ(be(t, 8192 + 15, 2), 0xFFFFu);
    const auto list = dev.send({0x06, 0x95, 0x02, 0x02, 0xFA}, 16384).data;
    EXPECT_EQ(be(list, 3, 2), 0x8006u);
    EXPECT_EQ(be(list, 15, 2), 0xFFFFu);
    const auto reduced = dev.send({0x06, 0x95, 0x02, 0x01, 0xFA}, 16384).data;
    EXPECT_EQ(be(reduced, 512 + 16 * 3, 2), 2u);
  }
  {
    g["positions"] = {{"records", 1}, {"ces", 2}, {"groups", 1}, {"slots", 4}};
    g["t95"] = "positions";
    g["dil"] = true;
    Device dev(g);
    const auto t = dev.t95({}, 16384);
    EXPECT_EQ(t[1], 1);
    EXPECT_EQ(t[2], 2);
    // CE 1 slot 3 is the eighth record.
    const size_t at = 16 + 16 * 7;
    EXPECT_EQ(t[at + 2], 1);
    EXPECT_EQ(t[at + 3], 3);
    EXPECT_EQ(be(t, at + 4, 4), 1u);
    EXPECT_EQ(be(t, at + 8, 4), 1u);
    EXPECT_EQ(be(t, 16 + 16 * 8, 4), 0xFFFFFFFFu);
    const auto compact = dev.t95({}, 5120);
    EXPECT_EQ(compact[1], 2);
    const size_t c13 = 1024 + 16 * (8 * 1 + 3);
    EXPECT_EQ(be(compact, c13, 2), 1u);
    EXPECT_EQ(be(compact, c13 + 2, 2), 1u);
    EXPECT_EQ(be(compact, c13 + 6, 2), uint32_t(sim::nandhealth::spareOf(g, 1, 3)));
    const auto long32 = dev.t95({0x02, 0x01}, 32768);
    EXPECT_EQ(long32[1024 + 48 + 12], 1);
    EXPECT_EQ(long32[1024 + 48 + 14], 3);
    EXPECT_EQ(be(long32, 8192 + 6, 2), 0x8003u);
    EXPECT_EQ(long32[8192 + 6 + 2], 1);
    EXPECT_EQ(long32[8192 + 6 + 5], 0);
    EXPECT_EQ(be(long32, 8192 + 30, 2), 0xFFFFu);
    EXPECT_EQ(std::string(long32.begin() + 32764, long32.begin() + 32767), "DIL");
    EXPECT_EQ(long32[32767], 1);
  }
}

TEST(SimNandHealth, FaultsAsConfigured) {
  json g = smallGeometry();
  g["noEnd"] = true;
  g["flash"]["ces"] = 255;
  g["flash"]["slots"] = 255;
  g["divisor"] = 0;
  g["di"] = {{"units", 400}};
  g["replyPatches"] = {{{"cdb", "06 56"}, {"at", 510}, {"data", "ABCD"}}};
  Device dev(g, {{"answers",
                  {{{"cdb", "06 95 02 00"}, {"status", 2}, {"sense", "70 00 03 00 00 00 00 0A 00 00 00 00 11 00"}},
                   {{"cdb", "06 85 FF FF FE"}, {"data", "0001"}}}}});
  const auto list = dev.t95({}, 16384);
  EXPECT_EQ(le(list, 16380, 2), 1u);  // the last whole entry: no end mark anywhere
  const auto f = dev.send({0x06, 0x56}, 512).data;
  EXPECT_EQ(f[84], 255);
  EXPECT_EQ(f[85], 255);
  EXPECT_EQ(be(f, 510, 2), 0xABCDu);
  EXPECT_EQ(dev.send({0x06, 0xA0, 0, 0, 0, 1}, 8).data[7], 0);
  EXPECT_EQ(le(dev.page("DI\0\0"), 0, 2), 400u);
  const auto failed = dev.send({0x06, 0x95, 0x02, 0x00}, 16384);
  EXPECT_EQ(failed.spt.ScsiStatus, 2);
  const auto shortReply = dev.send({0x06, 0x85, 0xFF, 0xFF, 0xFE}, 512);
  EXPECT_EQ(shortReply.spt.DataTransferLength, 2u);
}

TEST(SimNandHealth, SameGeometrySameBytes) {
  const json g = largeGeometry();
  std::vector<std::vector<uint8_t>> replies[2];
  for (auto& r : replies) {
    Device dev(g);
    r.push_back(dev.raw(3, 4095, 49, false));
    r.push_back(dev.page("RD\0\0"));
    r.push_back(dev.t95({0x02, 0x00}, 16384));
    r.push_back(dev.e85(0, 0));
    r.push_back(dev.send({0x06, 0x05, 'W', 'E', 2}, 8192).data);
  }
  EXPECT_EQ(replies[0], replies[1]);
}

// One device's flash changed between two reads of the same page: the second read answers from
// the new description, also where only a number's kind changed (a fraction where the model
// takes an integer is refused, as a section the model cannot read).
TEST(SimNandHealth, AChangedDescriptionIsReadAtTheNextCommand) {
  Device dev(smallGeometry());
  ASSERT_EQ(dev.raw(0, 3, 4, true)[512 + 5], 0x5A);
  sim::Drive& d = *dev.machine->drive(1);
  struct Step {
    const char* name;
    const char* field;
    json value;
    uint8_t status;  // of the page read
    uint8_t mark;    // of block 3, slot 1, when read
  };
  const Step steps[] = {
      {"the grown mark rewritten", "bad", {{0, 1, 3, 0x33}}, 0, 0x33},
      {"the flash type as a fraction", "flashType", 6.0, 2, 0},
      {"the flash type an integer again", "flashType", 6, 0, 0x33},
      {"the planted block gone", "bad", json::array(), 0, 0xFF},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    d.editSection("sdk", [&](json& s) { s["nand"][step.field] = step.value; });
    const auto reply = dev.send({0x06, 0x03, 0, 0, 0, 0, 3, 0, 4, 0x81}, 528);
    EXPECT_EQ(reply.spt.ScsiStatus, step.status);
    if (step.status == 0) {
      EXPECT_EQ(reply.data[512 + 5], step.mark);
    }
  }
}

TEST(SimNandHealth, PageReadsOfAFullScanAreCounted) {
  Device dev(largeGeometry());
  auto& log = dev.machine->log();
  log.clear();
  const uint32_t reads = sim::CommandLog::kCapacity + 100;
  for (uint32_t i = 0; i < reads; ++i) dev.raw(0, static_cast<uint16_t>(i % 4096), 0, false);
  EXPECT_EQ(log.size() + log.dropped(), reads);
}

TEST(SimNandHealth, PresetsNameTheirChips) {
  const struct {
    const char* name;
    uint32_t chip;
    uint8_t layout;
    uint8_t flashCode;
  } cases[] = {{"rawScan", 0x9513, 0xA5, 0x10}, {"slotList", 0x9515, 0xB5, 0x10}, {"entryList", 0x9509, 0xB5, 0x10},
               {"compact", 0x9519, 0xB5, 0x16}, {"long", 0x9519, 0xB5, 0x12},     {"records", 0x9427, 0xB5, 0x10},
               {"large", 0x9513, 0xA5, 0x10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev(sim::nandhealth::preset(c.name));
    const auto d = dev.page("\0\0\0\0");
    EXPECT_EQ(be(d, 382, 2), c.chip);
    EXPECT_EQ(d[150], c.flashCode);
    EXPECT_EQ(dev.page("RD\0\0")[0], c.layout);
  }
  EXPECT_THROW(sim::nandhealth::preset("none"), std::invalid_argument);
}
