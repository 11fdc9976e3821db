// Type names, clock limits, group predicates, page maps, family codes and small tests over the
// flash parameter record.
#include <gtest/gtest.h>

#include <functional>

#include "FlashTables.h"
#include "FlashTestSupport.h"
#include "UFWCheck.h"

using flashtest::zeroRecord;

namespace {

using Prep = std::function<void(FH_Paramater&)>;

std::unique_ptr<FH_Paramater> record(const std::vector<uint8_t>& id, const Prep& setup = nullptr) {
  auto fh = zeroRecord();
  std::copy(id.begin(), id.end(), fh->id);
  if (setup) setup(*fh);
  return fh;
}

}  // namespace

TEST(FlashTables, TypeNamesInFlagOrder) {
  struct Case {
    uint8_t FH_Paramater::*flag;
    const char* name;
  } cases[] = {{&FH_Paramater::isB16, "B16A"}, {&FH_Paramater::bB17A, "B17A"},     {&FH_Paramater::bB27A, "B27A"},
               {&FH_Paramater::bB27B, "B27B"}, {&FH_Paramater::bB27C, "B27C"},     {&FH_Paramater::bB37R, "B37R"},
               {&FH_Paramater::bB47R, "B47R"}, {&FH_Paramater::bQ4128A, "Q4128A"}, {&FH_Paramater::bB36R, "B36R"},
               {&FH_Paramater::bN18A, "N18A"}, {&FH_Paramater::bN28A, "N28A"},     {&FH_Paramater::bB05A, "B05A"},
               {&FH_Paramater::bJGS, "JGS"},   {&FH_Paramater::bTAS, "TAS"},       {&FH_Paramater::bN48R, "N48R"}};
  // Each flag alone, then with every later flag set too: the earlier one still names the part.
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto alone = zeroRecord();
    (*alone).*cases[i].flag = 1;
    auto withLater = zeroRecord();
    for (size_t j = i; j < std::size(cases); ++j) (*withLater).*cases[j].flag = 1;
    for (auto* fh : {alone.get(), withLater.get()}) {
      char name[8] = "garbage";
      EXPECT_EQ(GetFlashTypeName(fh, name), 0);
      EXPECT_STREQ(name, cases[i].name);
    }
  }
  auto none = zeroRecord();
  none->bB27 = 1;  // the family flag alone has no name
  char name[8] = "garbage";
  UFWTakeCheckReports();
  EXPECT_EQ(GetFlashTypeName(none.get(), name), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"0"});
}

TEST(FlashTables, ClockCapabilitiesByBoard) {
  struct Case {
    const char* what;
    int board;
    std::vector<uint8_t> id;
    Prep setup;
    FH_FlashClockCaps caps;
  } cases[] = {
      {"B47R at 1.2 V", 12, {0x2C}, [](FH_Paramater& f) { f.bB47R = 1; }, {0, 0, 0, 1, 0, 0, 0, 1200}},
      {"YMTC at 1.2 V", 12, {0x9B}, [](FH_Paramater& f) { f.bYMTC = 1; }, {0, 0, 0, 1, 0, 0, 0, 800}},
      {"B16A at 1.2 V", 12, {0x2C}, [](FH_Paramater& f) { f.isB16 = 1; }, {0, 0, 0, 1, 0, 0, 0, 667}},
      {"Hynix V6 at 1.2 V", 12, {0xAD}, [](FH_Paramater& f) { f.bHynixV6 = 1; }, {1, 1, 1, 0, 50, 200, 1200, 0}},
      {"SanDisk BiCS4 at 1.2 V", 12, {0x45}, [](FH_Paramater& f) { f.bBiCS4 = 1; }, {1, 1, 1, 1, 40, 200, 533, 800}},
      {"Toshiba EB at 1.2 V", 12, {0x98}, [](FH_Paramater& f) { f.bTSB_EB = 1; }, {0, 1, 1, 1, 0, 200, 533, 667}},
      {"Toshiba BiCS4 at 1.2 V", 12, {0x98}, [](FH_Paramater& f) { f.bBiCS4 = 1; }, {0, 1, 1, 1, 0, 200, 533, 800}},
      {"Samsung at 1.2 V", 12, {0xEC}, nullptr, {}},
      {"YMTC at 1.8 V", 18, {0x9B}, [](FH_Paramater& f) { f.bYMTC = 1; }, {1, 0, 1, 0, 50, 0, 800, 0}},
      {"B27 at 1.8 V", 18, {0x2C}, [](FH_Paramater& f) { f.bB27 = 1; }, {1, 1, 1, 0, 50, 200, 533, 0}},
      {"N18A at 1.8 V", 18, {0x2C}, [](FH_Paramater& f) { f.bN18A = 1; }, {1, 0, 1, 0, 50, 0, 400, 0}},
      {"B47R at 1.8 V", 18, {0x2C}, [](FH_Paramater& f) { f.bB47R = 1; }, {}},
      {"Hynix 3D 90 at 1.8 V", 18, {0xAD}, [](FH_Paramater& f) { f.bHynix3D_90 = 1; }, {1, 1, 1, 0, 50, 200, 667, 0}},
      {"Toshiba BiCS3 at 1.8 V", 18, {0x98}, [](FH_Paramater& f) { f.isBics3 = 1; }, {1, 1, 1, 0, 40, 200, 400, 0}},
      {"Toshiba EB at 1.8 V", 18, {0x98}, [](FH_Paramater& f) { f.bTSB_EB = 1; }, {0, 1, 1, 0, 0, 200, 533, 0}},
      {"SanDisk BiCS3 at 1.8 V", 18, {0x45}, [](FH_Paramater& f) { f.isBics3 = 1; }, {1, 1, 1, 0, 50, 200, 533, 0}},
      {"an unknown board", 15, {0x2C}, [](FH_Paramater& f) { f.bB47R = 1; }, {}},
  };
  for (const auto& c : cases) {
    FH_FlashClockCaps caps;
    std::memset(&caps, 0xEE, sizeof caps);
    FH_GetFlashClockCaps(&caps, c.board, record(c.id, c.setup).get());
    EXPECT_EQ(std::memcmp(&caps, &c.caps, sizeof caps), 0) << c.what;
  }
}

TEST(FlashTables, GroupPredicatesAtTheirDieBounds) {
  struct Case {
    const char* what;
    std::vector<uint8_t> id;
    Prep setup;
    bool a, b, c12, c18, d;
  } cases[] = {
      {"N28A, 1 die", {0x2C}, [](FH_Paramater& f) { f.bN28A = 1, f.DieNumber = 1; }, false, false, true, false, false},
      {"N28A, 2 dies", {0x2C}, [](FH_Paramater& f) { f.bN28A = 1, f.DieNumber = 2; }, true, false, true, false, false},
      {"B17A, 3 dies", {0x2C}, [](FH_Paramater& f) { f.bB17A = 1, f.DieNumber = 3; }, false, false, true, false, false},
      {"B27, 4 dies", {0x2C}, [](FH_Paramater& f) { f.bB27 = 1, f.DieNumber = 4; }, true, false, true, false, false},
      {"Hynix 90, 7 dies",
       {0xAD},
       [](FH_Paramater& f) { f.bHynix3D_90 = 1, f.DieNumber = 7; },
       false,
       false,
       false,
       false,
       false},
      {"Hynix 90, 8 dies",
       {0xAD},
       [](FH_Paramater& f) { f.bHynix3D_90 = 1, f.DieNumber = 8; },
       true,
       false,
       false,
       false,
       false},
      {"B37R", {0x2C}, [](FH_Paramater& f) { f.bB37R = 1; }, true, true, true, false, true},
      {"B36R of Intel", {0x89}, [](FH_Paramater& f) { f.bB36R = 1; }, true, false, true, false, true},
      {"B36R flag on Samsung", {0xEC}, [](FH_Paramater& f) { f.bB36R = 1; }, true, false, true, false, false},
      {"toggle", {0x98}, [](FH_Paramater& f) { f.bToggle() = 'T', f.bBiCS4_B7 = 1; }, false, false, true, true, true},
      {"Hynix V6", {0xAD}, [](FH_Paramater& f) { f.bHynixV6 = 1; }, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto fh = record(c.id, c.setup);
    EXPECT_EQ(FH_IsTypeGroupA(fh.get()), c.a) << c.what;
    EXPECT_EQ(FH_IsTypeGroupB(fh.get()), c.b) << c.what;
    EXPECT_EQ(FH_IsTypeGroupC(12, fh.get()), c.c12) << c.what;
    EXPECT_EQ(FH_IsTypeGroupC(18, fh.get()), c.c18) << c.what;
    EXPECT_EQ(FH_IsTypeGroupD(fh.get()), c.d) << c.what;
  }
  EXPECT_EQ(FH_GetClockMode(record({0x9B}, [](FH_Paramater& f) { f.bYMTC = 1; }).get()), 2);
  EXPECT_EQ(FH_GetClockMode(record({0x2C}, [](FH_Paramater& f) { f.bN28A = 1; }).get()), 2);
  EXPECT_EQ(FH_GetClockMode(record({0x2C}, [](FH_Paramater& f) { f.bB27 = 1; }).get()), 0);
}

TEST(FlashTables, FastPagesOfEveryCode) {
  struct Case {
    int n;
    char code;
    int page;
  } cases[] = {
      {7, 'E', 8},   {9, 'E', 11},  {258, 'E', 509}, {5, 'E', 5},     {257, 'E', 507}, {130, 'F', 67},  {131, 'F', 131},
      {63, 'F', 63}, {64, 'F', 32}, {0, '!', 0},     {5, '!', 9},     {1, '"', 2},     {3, '"', 5},     {1, '5', 1},
      {4, '5', 9},   {5, 'B', 5},   {7, 'B', 7},     {8, 'B', 10},    {254, 'C', 0},   {1, 'C', 1},     {5, 'C', 7},
      {3, 'D', 3},   {5, 'D', 5},   {17, 'H', 16},   {495, 'H', 494}, {16, 'H', 16},   {497, 'H', 497}, {3, 'I', 3},
      {4, 'I', 5},   {7, 'J', 14},  {5, 'a', 5},     {7, 'a', 9},     {7, 'Z', 7},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFastPage(c.n, c.code), c.page) << c.n << " " << c.code;
}

TEST(FlashTables, PairedPages) {
  auto fh = zeroRecord();
  EXPECT_EQ(GetPairPage(17, 'H', fh.get()), 16);
  EXPECT_EQ(GetPairPage(16, 'H', fh.get()), 17);
  EXPECT_EQ(GetPairPage(15, 'H', fh.get()), 15);
  EXPECT_EQ(GetPairPage(496, 'H', fh.get()), 496);
  fh->PageMapPages = 256;
  EXPECT_EQ(GetPairPage(253, '!', fh.get()), 255);
  fh->PageMapPages = 512;
  EXPECT_EQ(GetPairPage(509, '!', fh.get()), 511);
  // Pages 0 to 7, fast pages 0, 1, 3, 5; the clear pages are 2, 4, 6, 7.
  fh->PageMapPages = 8;
  fh->FastPageBitmap[0] = 0x2B;
  EXPECT_EQ(GetPairPage(3, 'C', fh.get()), 6);  // third fast page -> third clear page
  EXPECT_EQ(GetPairPage(0, 'C', fh.get()), 2);
  EXPECT_EQ(GetPairPage(2, 'C', fh.get()), 7);  // a clear page counts as the last fast page
  EXPECT_EQ(GetPairPage(5, '!', fh.get()), 7);
  fh->FastPageBitmap[0] = 0xFF;  // no clear page
  EXPECT_EQ(GetPairPage(3, 'C', fh.get()), 0);
  EXPECT_EQ(GetPairPage(3, 'E', fh.get()), 0);
}

TEST(FlashTables, FamilyCodes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> id;
    Prep setup;
    int toggle, family;
  } cases[] = {
      {"Toshiba 3D not TLC", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x25}, [](FH_Paramater& f) { f.b3D() = 1; }, 6, 334},
      {"SanDisk TLC toggle", {0x45, 0x3C, 0x98, 0xB3, 0x76, 0xEB}, [](FH_Paramater& f) { f.ED3() = 1; }, 4, 300},
      {"Samsung", {0xEC, 0x3C, 0x98, 0xB3, 0x76, 0x25}, nullptr, 0, 256},
      {"Toshiba Design 21", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x00}, [](FH_Paramater& f) { f.Design() = 21; }, 0, 306},
      {"Toshiba 16 levels",
       {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x00},
       [](FH_Paramater& f) { f.ED3() = 1, f.LevelCount() = 16; },
       0,
       511},
      {"Toshiba 320 pattern", {0x98, 0xDE, 0x94, 0x93, 0x76, 0xD0}, [](FH_Paramater& f) { f.ED3() = 1; }, 0, 320},
      {"Toshiba other", {0x98, 0xDE, 0x94, 0x93, 0x76, 0x51}, [](FH_Paramater& f) { f.ED3() = 1; }, 0, 256},
  };
  for (const auto& c : cases) {
    const auto fh = record(c.id, c.setup);
    EXPECT_EQ(GetTSBToggleCode(fh.get()), c.toggle) << c.what;
    EXPECT_EQ(GetTSBFamilyCode(fh.get()), c.family) << c.what;
  }
  struct Gen {
    std::vector<uint8_t> id;
    int hynix, micron;
  } gens[] = {
      {{0xAD, 0x5A, 0x14, 0xF3, 0x00, 0x70}, 2, 0},  {{0xAD, 0x5C, 0x2A, 0xBA, 0x00, 0x80}, 3, 0},
      {{0xAD, 0x5E, 0x2B, 0x22, 0x10, 0x90}, 4, 0},  {{0xAD, 0x5E, 0x29, 0x33, 0x00, 0xA0}, 5, 0},
      {{0xAD, 0x5E, 0x29, 0x33, 0x00, 0xB0}, 0, 0},  {{0x2C, 0x5A, 0x14, 0xF3, 0x00, 0x70}, 0, 0},
      {{0x2C, 0x84, 0x44, 0x34, 0xAA, 0x00}, 0, 4},  {{0x89, 0xA4, 0x64, 0x32, 0xAA, 0x01}, 0, 6},
      {{0xB5, 0xB4, 0x78, 0x32, 0xAA, 0x05}, 0, 2},  {{0x32, 0xC4, 0x18, 0x32, 0xA2, 0x00}, 0, 27},
      {{0x2C, 0x2C, 0xD3, 0x9C, 0x32, 0xC6}, 0, 28}, {{0x2C, 0xC4, 0x08, 0x32, 0xA6, 0x00}, 0, 17},
      {{0x2C, 0xD4, 0x0C, 0x32, 0xAA, 0x00}, 0, 18}, {{0xEC, 0x84, 0x44, 0x34, 0xAA, 0x00}, 0, 0},
  };
  for (const auto& g : gens) {
    const auto fh = record(g.id);
    EXPECT_EQ(GetHynixGeneration(fh.get()), g.hynix) << testing::PrintToString(g.id);
    EXPECT_EQ(GetMicronGeneration(fh.get()), g.micron) << testing::PrintToString(g.id);
  }
  EXPECT_TRUE(FH_IsMicronGen0(record({0x2C, 0x11, 0x22, 0x33, 0x44, 0x55}).get()));
  EXPECT_FALSE(FH_IsMicronGen0(record({0x2C, 0x84, 0x48, 0x73, 0xA9, 0x00}).get()));
  EXPECT_FALSE(FH_IsMicronGen0(record({0x2C, 0x84, 0x44, 0x34, 0xAA, 0x00}).get()));
  EXPECT_FALSE(FH_IsMicronGen0(record({0x89, 0x11, 0x22, 0x33, 0x44, 0x55}).get()));
}

TEST(FlashTables, SinglePatternTests) {
  EXPECT_TRUE(IsTSB_F2Id(record({0x98, 0x7C, 0x1C, 0xB3, 0x76, 0xF2}).get()));
  EXPECT_FALSE(IsTSB_F2Id(record({0x45, 0x7C, 0x1C, 0xB3, 0x76, 0xF2}).get()));
  EXPECT_EQ(GetTSB_BiCSVariant(record({0x98, 0x35, 0x98, 0xB3, 0x76, 0x72}).get()), 1);
  EXPECT_EQ(GetTSB_BiCSVariant(record({0x98, 0x37, 0x99, 0xB3, 0x7A, 0x72}).get()), 2);
  EXPECT_EQ(GetTSB_BiCSVariant(record({0x45, 0x35, 0x98, 0xB3, 0x76, 0x72}).get()), 0);
  EXPECT_EQ(GetTSB_EBVariant(record({0x98, 0x73, 0x9C, 0xB3, 0x76, 0xEB}).get()), 1);
  EXPECT_EQ(GetTSB_EBVariant(record({0x98, 0x73, 0x9C, 0xB3, 0x76, 0xE3}).get()), 2);
  EXPECT_EQ(GetTSB_EBVariant(record({0x98, 0x73, 0x9C, 0xB3, 0x76, 0x6B}).get()), 0);
  EXPECT_EQ(GetYMTCVariant(record({0x9B, 0x49, 0x01, 0x00, 0x9B, 0x49}).get()), 1);
  EXPECT_EQ(GetYMTCVariant(record({0x9B, 0xC3, 0x48, 0x25, 0x10, 0x00}).get()), 2);
  EXPECT_EQ(GetYMTCVariant(record({0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00}).get()), 0);
}

TEST(FlashTables, SupportedClocksAndModePairs) {
  struct Case {
    const char* what;
    std::vector<uint8_t> id;
    Prep setup;
    int mode, clock;
    bool supports;
  } clocks[] = {
      {"Micron", {0x2C}, nullptr, 2, 800, true},
      {"Micron B27 in mode 2", {0x2C}, [](FH_Paramater& f) { f.bB27 = 1; }, 2, 200, false},
      {"Micron B27 in mode 1", {0x2C}, [](FH_Paramater& f) { f.bB27 = 1; }, 1, 200, true},
      {"Intel B05A", {0x89}, [](FH_Paramater& f) { f.bB05A = 1; }, 1, 200, false},
      {"YMTC JGS at 400", {0x9B}, [](FH_Paramater& f) { f.bJGS = 1; }, 1, 400, true},
      {"YMTC JGS at 399", {0x9B}, [](FH_Paramater& f) { f.bJGS = 1; }, 1, 399, false},
      {"Toshiba EB at 533", {0x98}, [](FH_Paramater& f) { f.bTSB_EB = 1; }, 1, 533, true},
      {"Toshiba at 533", {0x98}, nullptr, 1, 533, false},
      {"SanDisk BiCS3 at 400", {0x45}, [](FH_Paramater& f) { f.isBics3 = 1; }, 1, 400, true},
      {"Hynix V5 at 533", {0xAD}, [](FH_Paramater& f) { f.bHynixV5 = 1; }, 1, 533, true},
      {"Hynix V5 at 532", {0xAD}, [](FH_Paramater& f) { f.bHynixV5 = 1; }, 1, 532, false},
      {"Samsung", {0xEC}, nullptr, 1, 800, false},
  };
  for (const auto& c : clocks)
    EXPECT_EQ(FH_SupportsClock(record(c.id, c.setup).get(), c.mode, c.clock), c.supports) << c.what;

  struct Pair {
    const char* what;
    int board;
    std::vector<uint8_t> id;
    Prep setup;
    int32_t first, second;
  } pairs[] = {
      {"Micron, 1.2 V", 12, {0x2C}, nullptr, 1, 4},
      {"Hynix V6, 1.2 V", 12, {0xAD}, [](FH_Paramater& f) { f.bHynixV6 = 1; }, 2, 4},
      {"Toshiba BiCS4, 1.2 V", 12, {0x98}, [](FH_Paramater& f) { f.bBiCS4 = 1; }, 2, 4},
      {"Toshiba BiCS3, 1.2 V", 12, {0x98}, [](FH_Paramater& f) { f.isBics3 = 1; }, 0, 0},
      {"SanDisk, 1.2 V", 12, {0x45}, nullptr, 2, 0},
      {"YMTC, 1.2 V", 12, {0x9B}, [](FH_Paramater& f) { f.bYMTC = 1; }, 1, 0},
      {"Intel, 1.8 V", 18, {0x89}, nullptr, 2, 4},
      {"Toshiba F2, 1.8 V", 18, {0x98}, [](FH_Paramater& f) { f.bTSB_F2 = 1; }, 2, 4},
      {"Toshiba BiCS3, 1.8 V", 18, {0x98}, [](FH_Paramater& f) { f.isBics3 = 1; }, 2, 0},
      {"YMTC, 1.8 V", 18, {0x9B}, [](FH_Paramater& f) { f.bYMTC = 1; }, 2, 0},
      {"Samsung, 1.8 V", 18, {0xEC}, nullptr, 0, 0},
      {"Micron, other board", 15, {0x2C}, nullptr, 0, 0},
  };
  for (const auto& p : pairs) {
    const FH_ModePair got = FH_GetModePair(p.board, record(p.id, p.setup).get());
    EXPECT_EQ(got.first, p.first) << p.what;
    EXPECT_EQ(got.second, p.second) << p.what;
  }
}

TEST(FlashTables, CeilLog2) {
  const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10}, {1025, 11}};
  for (const auto& [n, log] : cases) EXPECT_EQ(CeilLog2(n), log) << n;
}
