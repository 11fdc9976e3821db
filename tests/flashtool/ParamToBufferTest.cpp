// The flash parameter block, byte for byte, for records built from crafted database rows; the
// settings keys; the page maps.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "FlashTestSupport.h"
#include "MyFlashInfo.h"
#include "ParamToBuffer.h"
#include "UFWCheck.h"

using flashtest::csvHeader;
using flashtest::csvRow;
using flashtest::zeroRecord;

namespace {

using Bytes = std::map<int, uint8_t>;

// Hex bytes "01 A2 ..." from `offset` on.
void put(Bytes& golden, int offset, const std::string& hex) {
  // Tokens are split at white space and parsed in base 16. An entry already in the map is
  // overwritten, so a test can lay out a block once and change single bytes later: after "28 16 00
  // 84" at 0x0D, putting "10" at 0x0E leaves 28 10 00 84.
  std::istringstream in(hex);
  std::string b;
  while (in >> b) golden[offset++] = static_cast<uint8_t>(std::stoi(b, nullptr, 16));
}

// Every byte of the block: the golden ones as given, all others 0.
void expectBlock(const uint8_t* block, const Bytes& golden) {
  // A byte without a golden entry must be 0. Callers fill the buffer with EE beforehand, so a byte
  // the conversion leaves unwritten fails here. EXPECT keeps the loop running, so one run reports
  // the whole set of differing bytes.
  for (int i = 0; i < FH_PARAM_BLOCK_BYTES; ++i) {
    const auto it = golden.find(i);
    EXPECT_EQ(block[i], it == golden.end() ? 0 : it->second) << "byte 0x" << std::hex << i;
  }
}

// What every built block holds whatever the part: the constants and the default keys.
Bytes common() {
  Bytes g;
  put(g, 0x0C, "32");
  put(g, 0x11, "01 06 01");
  put(g, 0x16, "01");
  put(g, 0x20, "01 01 00 01 00 01");
  put(g, 0x2F, "01");
  // Bytes 0x4A to 0x4C are the defaults 11 11 00 that set_data_bus_driving, set_driving and
  // set_driving_lowbus replace in the settings test.
  put(g, 0x4A, "11 11 00 83");
  put(g, 0x50, "FE FF FF FF FF FF FF FF 00");
  return g;
}

std::map<int, uint8_t> params(std::map<int, uint8_t> p) {
  // emplace leaves an existing key alone, so the caller's values win and the plain ones fill the
  // gaps: a passed {2, 8} stays 8.
  for (const auto& [k, v] : flashtest::plainParams()) p.emplace(k, v);
  return p;
}

// The record of the row, looked up in a database of that one row.
std::unique_ptr<FH_Paramater> recordOf(const std::vector<uint8_t>& id, const std::map<int, uint8_t>& p) {
  // The row and the lookup use the same ID, so the record can come from this row alone. Both steps
  // are expected to return true, the opposite of ParamToBuffer, where false means success.
  const std::string text = csvHeader() + csvRow("PART", id, p);
  MyFlashInfo db;
  EXPECT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  auto fh = zeroRecord();
  const auto s = flashtest::slots({id});
  EXPECT_TRUE(db.GetParameter(s.data(), fh.get(), nullptr));
  return fh;
}

// The record is kept beside the block because ParamToBuffer writes to both: the tests also read
// FlashDrivingmA, the page lists and the bitmap from it.
struct Built {
  std::unique_ptr<FH_Paramater> fh;
  uint8_t block[FH_PARAM_BLOCK_BYTES];
};

// Runs the whole path from database row to block. The EE fill makes unwritten bytes visible, and a
// null `settings` means that no settings file is named.
std::unique_ptr<Built> build(const std::vector<uint8_t>& id, const std::map<int, uint8_t>& p,
                             const char* settings = nullptr) {
  auto b = std::make_unique<Built>();
  b->fh = recordOf(id, p);
  std::memset(b->block, 0xEE, sizeof b->block);
  EXPECT_FALSE(ParamToBuffer(nullptr, b->fh.get(), b->block, settings));
  return b;
}

const std::vector<uint8_t> kToshibaTlc = {0x98, 0x3A, 0x98, 0xA3, 0x76, 0x51, 0x00};
const std::vector<uint8_t> kSamsung = {0xEC, 0xD7, 0x94, 0x7E, 0x64, 0x44, 0x00};
const std::vector<uint8_t> kMicron = {0x2C, 0x44, 0x44, 0x4B, 0xA9, 0x00, 0x00};

}  // namespace

// The page count is parameter 18 over parameter 17: 0C 00 is 3072, and a third of it, 1024, stands
// high byte first as 04 00 at 0x08. The 2048 blocks are 08 00 at 0x06, and Design 36 is 24 at
// 0x0E.
TEST(ParamToBuffer, ToshibaTlcWithDesign36) {
  // 8 levels, 2 planes, 4 dies, 3072 pages (1024 a level), 2048 blocks, 16384 + 160 bytes a page.
  const auto b = build(kToshibaTlc, params({{2, 8}, {17, 0x00}, {18, 0x0C}, {26, 36}, {30, 1}}));
  Bytes g = common();
  put(g, 0x00, "08 98 01 04 02 01 08 00 04 00 10 04");
  put(g, 0x0D, "28 24 00 84");
  put(g, 0x14, "06");  // not toggle; Toshiba TLC with Design above 22
  put(g, 0x17, "40 00 A0 11");
  put(g, 0x40, "98 3A 98 A3 76 51 00");
  put(g, 0x60, "08 21 82 41 A8 61 28 82");
  put(g, 0x90,
      "01 A2 DF 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 60 60 05 E0 30 30 32 30 31 3F 00 60 60 30 30 85 85 85 10 15 "
      "3C 00");
  expectBlock(b->block, g);
  EXPECT_EQ(b->fh->FlashDrivingmA, 6);
  // 256 bitmap bytes cover 2048 pages, so bytes 255 and 256 are the two sides of that limit.
  EXPECT_EQ(b->fh->FastPageBitmap[255], 0xFF);  // no page map for TLC: the first 256 bytes are set
  EXPECT_EQ(b->fh->FastPageBitmap[256], 0x00);
}

// Parameters 36 and 37 arrive at 0x48 as AB CD and parameter 58 at 0x15 as 5A. Odd values like
// these show a swapped or shifted copy at once.
TEST(ParamToBuffer, SamsungMlcWith128And129Pages) {
  const auto p = params({{1, 0x00},
                         {2, 4},
                         {4, 1},
                         {7, 16},
                         {11, 1},
                         {17, 0x80},
                         {18, 0x00},
                         {20, 0x18},
                         {21, 1},
                         {22, 2},
                         {31, 0x00},
                         {32, 0x04},
                         {33, 0x00},
                         {34, 0x20},
                         {35, 0x80},
                         {36, 0xAB},
                         {37, 0xCD},
                         {58, 0x5A}});
  Bytes g = common();
  put(g, 0x00, "01 EC 01 02 01 01 04 00 00 80 08 02");
  put(g, 0x0D, "18 00 12 82");
  put(g, 0x14, "03 5A");
  put(g, 0x17, "20 00 80 09");
  put(g, 0x40, "EC D7 94 7E 64 44 00");
  put(g, 0x48, "AB CD");
  put(g, 0x60, "07 21 78 61 F8 81 00 00");
  put(g, 0x90,
      "00 DA DF 60 60 D0 D0 80 80 81 85 10 11 15 C0 00 00 00 05 E0 30 31 32 30 31 3F 00 60 60 35 35 85 85 81 10 15 "
      "31 00");
  expectBlock(build(kSamsung, p)->block, g);

  // One page more than 128 changes three places: the page count at 0x09, the byte at 0x10 from 82
  // to 84, and the group at 0x60. The other golden bytes stay, so `g` is edited in place after the
  // first comparison.
  auto p129 = p;
  p129[17] = 0x81;
  put(g, 0x09, "81");
  put(g, 0x10, "84");
  put(g, 0x60, "08 21 88 61 08 82 00 00");
  expectBlock(build(kSamsung, p129)->block, g);
}

// 12 00 is 4608 pages, and a third of it is 1536, which stands as 06 00 at 0x08.
TEST(ParamToBuffer, MicronTlcLayoutByDesign) {
  // 4608 pages in P17-P18: 1536 a level.
  const auto p = params({{2, 8}, {17, 0x00}, {18, 0x12}, {26, 0x16}, {30, 1}});
  Bytes g = common();
  put(g, 0x00, "08 2C 01 04 02 01 08 00 06 00 10 04");
  put(g, 0x0D, "28 16 00 84");
  put(g, 0x14, "02");
  put(g, 0x17, "40 00 A0 11");
  put(g, 0x40, "2C 44 44 4B A9 00 00");
  put(g, 0x60, "08 21 82 41 A8 61 28 82");  // Design 16h keeps the layout of its page count
  put(g, 0x90,
      "00 40 43 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 00 00 06 E0 30 31 32 30 31 3F 00 00 00 32 35 85 85 85 10 10 "
      "31 00");
  expectBlock(build(kMicron, p)->block, g);

  // Only Design differs from the first half. Besides its own byte at 0x0E it moves the group at
  // 0x60 to another layout and changes the two bytes at 0x91, so a Design compare that is off
  // shows in all three.
  auto other = p;
  other[26] = 0x10;
  put(g, 0x0E, "10");
  put(g, 0x60, "08 21 85 41 D8 61 58 82");  // n = 1536 x 3 = 4608
  put(g, 0x91, "A2 DF");
  expectBlock(build(kMicron, other)->block, g);
}

TEST(ParamToBuffer, MakerSpecificBytes) {
  // The defaults go in with emplace after the row's own entries, so a row can override them: {40,
  // 2} in the "Hynix TLC with Design 22" row survives the {40, 1} here.
  const auto tlc3d = [](std::map<int, uint8_t> more) {
    more.emplace(30, 1);
    more.emplace(40, 1);
    more.emplace(2, 8);
    more.emplace(17, 0x00);
    more.emplace(18, 0x0C);
    return params(more);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> id;
    std::map<int, uint8_t> p;
    Bytes expected;  // only these bytes are checked
  } cases[] = {
      {"Micron B27 family with B27A and B27C",
       {0x2C, 0xC4, 0x08, 0x32, 0xA2, 0x04},
       tlc3d({}),
       {{0x28, 0x00}, {0xDD, 0x08}, {0x3B, 0x08}, {0x91, 0xDA}, {0x92, 0xDF}, {0x62, 0x84}}},
      {"Micron B37R",
       {0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10},
       tlc3d({}),
       {{0x28, 0x00}, {0xDD, 0x02}, {0x3B, 0x18}, {0x91, 0x3B}, {0x92, 0x3C}}},
      {"Micron B16A", {0x2C, 0xA4, 0x08, 0x32, 0xA1, 0x00}, tlc3d({}), {{0x28, 0x02}, {0xDD, 0x00}, {0x3B, 0x00}}},
      {"Hynix with bit 7 of ID byte 5",
       {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0xCA},
       params({}),
       {{0x90, 0x01},
        {0x91, 0xBF},
        {0x99, 0x81},
        {0x9B, 0x10},
        {0x9E, 0x22},
        {0xA7, 0x35},
        {0xB0, 0x81},
        {0xB1, 0x81},
        {0xB2, 0x23},
        {0xB5, 0xDA}}},
      {"Hynix 3D with ID byte 5 90h",
       {0xAD, 0x5E, 0x28, 0x22, 0x10, 0x90},
       tlc3d({{26, 30}}),
       {{0x90, 0x01}, {0x96, 0xD0}, {0xA7, 0x30}, {0xB2, 0x23}}},
      {"Hynix TLC with Design 22",
       {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x4A},
       tlc3d({{26, 22}, {40, 2}}),
       {{0x90, 0x00}, {0x91, 0xA2}, {0x96, 0xD1}, {0xA7, 0x33}, {0xAD, 0x32}, {0xB2, 0x10}}},
      {"YMTC JGS",
       {0x9B, 0xC3, 0x48, 0x25, 0x10, 0x00},
       tlc3d({}),
       {{0x60, 0x08},
        {0x61, 0x21},
        {0x62, 0x83},
        {0x63, 0x41},
        {0x64, 0xB8},
        {0x65, 0x61},
        {0x66, 0x38},
        {0x67, 0x82},
        {0x91, 0xDA},
        {0xA2, 0x06},
        {0x3B, 0x08}}},
      {"YMTC TAS",
       {0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00},
       tlc3d({}),
       {{0x60, 0x08}, {0x62, 0x84}, {0x64, 0xC8}, {0x66, 0x48}, {0x67, 0x82}}},
      {"SanDisk BiCS3S", {0x45, 0x35, 0x98, 0xB3, 0x76, 0x72}, tlc3d({}), {{0x28, 0x80}, {0x00, 0x08}}},
      {"toggle Toshiba", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xD1}, params({{2, 4}}), {{0x00, 0x11}, {0x14, 0x00}}},
      {"8-level flash that is not TLC", kSamsung, params({{2, 8}}), {{0x00, 0x04}, {0x0B, 0x04}}},
      {"another maker", {0x77, 0x11}, params({}), {{0x90, 0x00}, {0x93, 0x00}, {0xA9, 0x00}}},
  };
  for (const auto& c : cases) {
    // Drops reports left by earlier work, so the check after the build speaks for this row alone.
    UFWTakeCheckReports();
    const auto b = build(c.id, c.p);
    for (const auto& [offset, value] : c.expected)
      EXPECT_EQ(b->block[offset], value) << c.what << ", byte 0x" << std::hex << offset;
    EXPECT_TRUE(UFWTakeCheckReports().empty()) << c.what;
  }
}

TEST(ParamToBuffer, KeysOfTheSettingsFile) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  // The files lie in the Windows folder of drive C and are passed by bare name below. The values
  // mix decimal and 0x notation on purpose: set_driving=51 must give decimal 51, and
  // set_data_bus_driving=0x22 must give hex 22.
  flashtest::writeFile(m->letterFolder('C') / "Windows" / "test.inifile",
                       "[Special]\r\nTurnOffConversion=1\r\nTurnONInvert=0\r\n"
                       "[Flash]\r\nFlashDrivingmA=8\r\nset_data_bus_driving=0x22\r\nset_driving=51\r\n"
                       "set_driving_lowbus=0x44\r\n[Sorting]\r\nRetryDelay=5\r\nEnterpriseRule=1\r\n");
  // A negative delay must end as 0 in byte 0x22, the same as having no key, and not wrap to FF.
  flashtest::writeFile(m->letterFolder('C') / "Windows" / "negative.ini", "[Sorting]\r\nRetryDelay=-1\r\n");
  const std::vector<uint8_t> b27 = {0x2C, 0xC4, 0x08, 0x32, 0xA2, 0x01};
  const auto p = params({{30, 1}, {40, 1}, {2, 8}, {17, 0x00}, {18, 0x0C}});
  struct Case {
    const char* file;
    Bytes expected;
    uint8_t drivingmA;
  } cases[] = {
      {"test.inifile",
       {{0x10, 0x04}, {0x12, 0x08}, {0x13, 0x00}, {0x22, 0x05}, {0x28, 0xA0}, {0x4A, 0x22}, {0x4B, 51}, {0x4C, 0x44}},
       8},
      {"negative.ini", {{0x10, 0x84}, {0x12, 0x06}, {0x13, 0x01}, {0x22, 0x00}, {0x28, 0x20}, {0x4A, 0x11}}, 6},
      {"missing.ini", {{0x10, 0x84}, {0x12, 0x06}, {0x13, 0x01}, {0x22, 0x00}, {0x28, 0x20}, {0x4B, 0x11}}, 6},
      {nullptr, {{0x10, 0x84}, {0x12, 0x06}, {0x13, 0x01}, {0x22, 0x00}, {0x28, 0x20}, {0x4C, 0x00}}, 6},
  };
  for (const auto& c : cases) {
    const auto b = build(b27, p, c.file);
    for (const auto& [offset, value] : c.expected)
      EXPECT_EQ(b->block[offset], value) << (c.file ? c.file : "none") << ", byte 0x" << std::hex << offset;
    EXPECT_EQ(b->fh->FlashDrivingmA, c.drivingmA);
  }
  // The default form is the form without a file.
  const auto b = build(b27, p);
  // Not filled beforehand: the memcmp covers the full block, so each byte has to match the one
  // built with a null settings name.
  uint8_t block[FH_PARAM_BLOCK_BYTES];
  EXPECT_FALSE(ParamToBufferDefault(nullptr, b->fh.get(), block));
  EXPECT_EQ(std::memcmp(block, b->block, sizeof block), 0);
}

// DieNumber stays 0 here, and true reports the failure. Byte 0 is 10 for toggle plus 08 for TLC,
// which gives 18; the CE count, the die count of 0 and the planes follow the maker byte. The rest
// of the EE fill must still be cleared to 0.
TEST(ParamToBuffer, NoDieWritesOnlyTheFirstFiveBytes) {
  auto fh = zeroRecord();
  fh->id[0] = 0x98;
  fh->FlhNumber = 2;
  fh->Plane() = 2;
  fh->ED3() = 1;
  fh->bToggle() = 'T';
  uint8_t block[FH_PARAM_BLOCK_BYTES];
  std::memset(block, 0xEE, sizeof block);
  EXPECT_TRUE(ParamToBuffer(nullptr, fh.get(), block, nullptr));
  Bytes g;
  put(g, 0x00, "18 98 02 00 02");
  expectBlock(block, g);
}

namespace {

// Parameter 27 carries the page map code as a character. The count is split over two parameters:
// 3072 pages go in as 00 in 17 and 0C in 18.
std::unique_ptr<Built> pageMap(char code, uint16_t pages) {
  return build(kSamsung, params({{2, 4},
                                 {27, static_cast<uint8_t>(code)},
                                 {17, static_cast<uint8_t>(pages)},
                                 {18, static_cast<uint8_t>(pages >> 8)}}));
}

// The range is half open: `to` itself is not included.
std::vector<uint32_t> list(const FH_Paramater& fh, int from, int to) {
  return std::vector<uint32_t>(fh.FastPageList + from, fh.FastPageList + to);
}

// Bits count from the low end: page 253 is bit 5 of byte 31.
bool fast(const FH_Paramater& fh, int page) {
  return fh.FastPageBitmap[page / 8] >> (page % 8) & 1;
}

}  // namespace

TEST(ParamToBuffer, PageMapsOfTheCodes) {
  {
    // '!' on 256 pages: stops at the first fast page not below 253.
    const auto b = pageMap('!', 256);
    const FH_Paramater& fh = *b->fh;
    EXPECT_EQ(list(fh, 0, 4), (std::vector<uint32_t>{0, 1, 3, 5}));
    EXPECT_EQ(fh.FastPageList[127], 253u);
    // Unused entries stay 0, so the end of the list shows as a 0 after the first entry.
    EXPECT_EQ(fh.FastPageList[128], 0u);
    EXPECT_TRUE(fast(fh, 253));
    EXPECT_FALSE(fast(fh, 255));
    // From entry 1 on the list is 2i - 1, so page 253 is entry 127. The clear pages 2 to 254 take
    // ranks 0 to 126, which leaves the last clear page, 255, for rank 127.
    EXPECT_EQ(fh.PairPageList[253], 255);
    EXPECT_EQ(fh.PairPageList[0], 2);  // rank among the clear pages 2, 4, 6 ...
    EXPECT_EQ(fh.PairPageList[3], 6);
    EXPECT_EQ(fh.PairPageList[2], 0);  // clear pages get no pair
  }
  {
    const auto b = pageMap('E', 512);
    const FH_Paramater& fh = *b->fh;
    EXPECT_EQ(list(fh, 4, 10), (std::vector<uint32_t>{4, 5, 7, 8, 10, 11}));
    // Entries 256 to 259 are filled and 260 is 0, so the list ends at page 510 after 260 entries.
    EXPECT_EQ(list(fh, 256, 261), (std::vector<uint32_t>{506, 507, 509, 510, 0}));
    EXPECT_TRUE(fast(fh, 510));
    EXPECT_FALSE(fast(fh, 6));
    EXPECT_FALSE(fast(fh, 508));
  }
  {
    const auto b = pageMap('F', 256);
    const FH_Paramater& fh = *b->fh;
    // Entries 62 and 63 are their own index, while 64 and 65 both give 32. In the next check the
    // odd entries 129 and 131 are again their index, and the even ones 128 and 130 give half of it
    // plus 1: 65 and 67.
    EXPECT_EQ(list(fh, 62, 66), (std::vector<uint32_t>{62, 63, 32, 32}));
    EXPECT_EQ(list(fh, 128, 132), (std::vector<uint32_t>{65, 129, 67, 131}));
    EXPECT_EQ(fh.FastPageList[255], 255u);
    EXPECT_TRUE(fast(fh, 201));
    EXPECT_FALSE(fast(fh, 200));
  }
  {
    const auto b = pageMap('H', 512);
    const FH_Paramater& fh = *b->fh;
    // Entries 16 and 17 both name page 16, so page 17 gets no bit in the bitmap.
    EXPECT_EQ(list(fh, 14, 20), (std::vector<uint32_t>{14, 15, 16, 16, 18, 18}));
    EXPECT_TRUE(fast(fh, 15));
    EXPECT_FALSE(fast(fh, 17));
    // In the middle range an even page pairs with the next odd one. Pages 5 and 500, towards the
    // two ends, pair with themselves.
    EXPECT_EQ(fh.PairPageList[16], 17);
    EXPECT_EQ(fh.PairPageList[494], 495);
    EXPECT_EQ(fh.PairPageList[5], 5);
    EXPECT_EQ(fh.PairPageList[500], 500);
  }
}

TEST(ParamToBuffer, PageMapOf3072PagesStaysWithinTheLists) {
  // Clears old reports so that the count of two at the end belongs to this build.
  UFWTakeCheckReports();
  const auto b = pageMap('Z', 3072);
  const FH_Paramater& fh = *b->fh;
  EXPECT_EQ(fh.FastPageList[2047], 2047u);
  // Nothing beyond the list: the bitmap after it holds pages 0 to 2047 only.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(fh.FastPageBitmap[i], 0xFF) << i;
  for (int i = 256; i < FH_PAGE_MAP_ENTRIES; ++i) ASSERT_EQ(fh.FastPageBitmap[i], 0x00) << i;
  EXPECT_EQ(fh.PairPageList[2047], 0);  // the default code pairs nothing
  // CEList must still be 0 and CESelect must still start with FE, so a write that ran on into
  // either field would show.
  EXPECT_EQ(std::vector<uint8_t>(fh.CEList, fh.CEList + 2), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(fh.CESelect[0], 0xFE);
  EXPECT_EQ(UFWTakeCheckReports().size(), 2u);  // the list and the pair map were cut
}
