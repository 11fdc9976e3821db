// The SSD bin checker with small list fixtures in a fresh working folder: the special case, the
// bin rules, the statistics of a record, the skip rules, special rules, and bad shapes of the
// lists and the record that must neither crash nor pick a bin.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "UFWCheck.h"
#include "utils/CheckSSDBin.h"

using namespace flashtest;

namespace {

// Micron TLC 3D (group 1, cell type 2, generation 5), design 40h, 2 dies, 2 planes, 1000 blocks.
std::unique_ptr<FH_Paramater> micronRecord() {
  auto fh = zeroRecord();
  fh->id[0] = 0x2C;
  fh->LevelCount() = 8;
  fh->b3D() = 1;
  fh->Design() = 0x40;
  fh->DieNumber = 2;
  fh->Plane() = 2;
  fh->P[31] = 1000 & 0xFF;
  fh->P[32] = 1000 >> 8;
  fh->ChannelNumber() = 1;
  fh->CEPerSelect = 2;
  fh->CEDivisor = 1;
  fh->Block_Per_Die = 2000;  // 1000 a plane
  for (auto& e : fh->GoodBlockCount)
    for (auto& g : e) g = 1000;
  return fh;
}

const std::string kKeys = "Label,Maker,Cell,Gen,Design,Die,Plane,MaxBlock";
const std::string kRowKeys = "r,1,2,5,64,2,2,1000";

std::string binList(int version, const std::string& header, const std::vector<std::string>& rows) {
  std::string t = "Version," + std::to_string(version) + ",free\n";
  for (int i = 0; i < 5; ++i) t += "note\n";
  t += header + "\n";
  for (const auto& r : rows) t += r + "\n";
  return t;
}

struct Fixture {
  ScopedCurrentFolder folder;
  std::unique_ptr<FH_Paramater> fh = micronRecord();
  std::unique_ptr<CheckSSDBin> c = std::make_unique<CheckSSDBin>();
  Fixture() { UFWTakeCheckReports(); }
  ~Fixture() { UFWTakeCheckReports(); }
  CheckSSDBin& init(int excluded = -1) { return *c->Init(fh.get(), 0, excluded); }
};

}  // namespace

TEST(CheckSSDBin, SpecialCaseNeedsNoLists) {
  Fixture f;
  f.fh->id[0] = 0x98;
  f.fh->LevelCount() = 2;
  f.fh->PageSizeK = 4;
  f.fh->Design() = 0x24;
  CheckSSDBin& c = f.init();
  EXPECT_FALSE(CheckSSDBin::BinListExists());
  EXPECT_EQ(c.GetBinListRows(), 0);
  EXPECT_EQ(c.GetSpecialRows(), -1);
  EXPECT_EQ(c.SortBin(22, 0, 0, 0), 1);
  EXPECT_EQ(c.SortBin(23, 0, 0, 0), 2);
  f.fh->PageSizeK = 8;
  f.fh->Design() = 0x32;
  EXPECT_EQ(f.init().SortBin(192, 0, 0, 0), 1);
  EXPECT_EQ(f.init().SortBin(193, 0, 0, 0), 2);
  f.fh->Design() = 0x33;
  EXPECT_EQ(f.init().SortBin(0, 0, 0, 0), 255);
  // Without the list every other flash sorts to 255.
  EXPECT_EQ(Fixture().init().SortBin(0, 0, 0, 0), 255);
}

struct SortCase {
  const char* name;
  int version;
  std::string header;  // after the keys
  std::string limits;  // after the row's keys
  std::vector<int> args;
  int bin;
  std::vector<uint32_t> withLimits;
};

TEST(CheckSSDBin, BinRulesAsATable) {
  const std::string four = "B4A_x,b,c,d,B01_,b,c,d,B0F_,b,c,d,B02_,b,c,d";
  const std::vector<SortCase> cases = {
      {"B4A_ names bin 4Ah", 60, four, "10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", {5, 0, 0, 0}, 0x4A, {0x4A}},
      {"limit 10 passes 10", 60, "B01_,b,c,d", "10,0,0,0", {10, 99, 99, 99}, 0x01, {0x01}},
      {"limit 10 fails 11", 60, "B01_,b,c,d", "10,0,0,0", {11, 0, 0, 0}, 0x05, {0x01}},
      {"four zero limits never chosen nor listed",
       60,
       "B01_,b,c,d,B02_,b,c,d",
       "0,0,0,0,0,5,0,0",
       {0, 9, 0, 0},
       0x05,
       {0x02}},
      {"bin 0Fh is never the result",
       60,
       "B0F_,b,c,d,B02_,b,c,d",
       "100,0,0,0,1,0,0,0",
       {5, 0, 0, 0},
       0x05,
       {0x0F, 0x02}},
      {"version 24 zeroes bin 4Fh", 24, "B4F_,b,c,d,B02_,b,c,d", "100,0,0,0,1,0,0,0", {5, 0, 0, 0}, 0x05, {0x02}},
      {"only the pair limit", 60, "B01_,b,c,d,B02_,b,c,d", "0,0,0,5,0,0,0,0", {0, 0, 0, 6}, 0x05, {0x01}},
      {"die, third and pair limits", 60, "B01_,b,c,d,B02_,b,c,d", "0,5,0,0,0,0,7,3", {0, 6, 7, 3}, 0x02, {0x01, 0x02}},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.name);
    Fixture f;
    writeFile("SSDBinList.csv",
              binList(s.version, kKeys + "," + s.header, {"x,9,9,9,9,9,9,9", kRowKeys + "," + s.limits}));
    CheckSSDBin& c = f.init();
    EXPECT_EQ(c.SortBin(s.args[0], s.args[1], s.args[2], s.args[3]), s.bin);
    EXPECT_EQ(c.GetBinsWithLimits(), s.withLimits);
    EXPECT_TRUE(c.CriteriaFound());
  }
  {
    Fixture f;
    writeFile("SSDBinList.csv", binList(60, kKeys + ",B0F_,b,c,d,B4A_,b,c,d", {kRowKeys + ",10,0,0,0,0,0,0,0"}));
    CheckSSDBin& c = f.init();
    EXPECT_EQ(c.SortBin(10, 0, 0, 0), 0x05);
    EXPECT_TRUE(c.Bin0FMet());
    EXPECT_FALSE(c.HasBin4A());  // all of bin 4Ah's limits are 0
    EXPECT_NE(std::string(c.GetCriteriaText()).find("         [***SSD***]Bin F: 10, 0, 0, 0\n"), std::string::npos);
  }
  {
    // No matching row, and a maker outside the four groups.
    Fixture f;
    writeFile("SSDBinList.csv", binList(60, kKeys + ",B01_,b,c,d", {"r,1,2,5,64,2,2,999,10,0,0,0"}));
    EXPECT_EQ(f.init().SortBin(0, 0, 0, 0), 255);
    f.fh->id[0] = 0xEC;
    writeFile("SSDBinList.csv",
              binList(60, kKeys + ",B01_,b,c,d", {kRowKeys + ",10,0,0,0", "r,0,2,0,64,2,2,1000,10,0,0,0"}));
    CheckSSDBin& c = f.init();
    EXPECT_EQ(c.SortBin(0, 0, 0, 0), 255);
    EXPECT_EQ(c.GetMakerGroup(), -1);
  }
  {
    // The version-15 MaxBlock rule: SanDisk BiCS4 TLC drops bin 04h's limits.
    Fixture f;
    f.fh->id[0] = 0x45;
    f.fh->bBiCS4 = 1;
    f.fh->P[31] = 3960 & 0xFF;
    f.fh->P[32] = 3960 >> 8;
    writeFile("SSDBinList.csv",
              binList(15, kKeys + ",B04_,b,c,d,B02_,b,c,d", {"r,0,2,3,64,2,2,3960,100,0,0,0,100,0,0,0"}));
    EXPECT_EQ(f.init().SortBin(1, 0, 0, 0), 0x02);
    writeFile("SSDBinList.csv",
              binList(14, kKeys + ",B04_,b,c,d,B02_,b,c,d", {"r,0,2,3,64,2,2,3960,100,0,0,0,100,0,0,0"}));
    EXPECT_EQ(f.init().SortBin(1, 0, 0, 0), 0x04);
  }
}

TEST(CheckSSDBin, StatisticsOfARecord) {
  Fixture f;
  f.fh->GoodBlockCount[0][0] = 990;  // CE 0 die 0
  f.fh->GoodBlockCount[0][1] = 995;
  f.fh->GoodBlockCount[2][0] = 980;  // CE 0 die 1
  f.fh->GoodBlockCount[1][0] = 0;    // CE 1, excluded
  f.fh->GoodBlockCount[3][1] = 0;
  CheckSSDBin& c = f.init(1);
  ASSERT_TRUE(c.HasStatistics());
  EXPECT_EQ(c.GetMaxBadPerPlane(), 20u);
  EXPECT_EQ(c.GetMaxBadPerDie(), 20u);
  EXPECT_EQ(c.GetMaxBadPerCe(), 35u);
  EXPECT_EQ(c.GetMaxBadPerPair(), 20u);
  EXPECT_EQ(std::vector<uint32_t>(c.GetCeMaxima(0), c.GetCeMaxima(0) + 4), (std::vector<uint32_t>{20, 20, 35, 20}));
  const std::string text = c.GetBadBlockText();
  EXPECT_EQ(text.find("[***SSD***]Bad Block Info:\n"), 0u);
  EXPECT_NE(text.find("         [***SSD***]CE:0, Die:0, Plane:1 -- Bad: 5\n"), std::string::npos);
  EXPECT_NE(text.find("         [***SSD***]CE:0, Die:1, Plane:0 -- Bad: 20\n"), std::string::npos);
  EXPECT_EQ(text.find("CE:1,"), std::string::npos);
  EXPECT_NE(text.find("MaxBadbbyPlane:20, MaxBadbyDie:20, MaxBadbyCE:35 MaxBadBy2P:20\n"), std::string::npos);
  // Chip enable 1 alone, when no chip enable is excluded.
  CheckSSDBin& all = f.init();
  all.SelectCe(1);
  EXPECT_EQ(all.GetMaxBadPerPlane(), 1000u);
  // One plane: no pair, the other values collected.
  f.fh->Plane() = 1;
  f.fh->Block_Per_Die = 1000;
  CheckSSDBin& one = f.init(1);
  ASSERT_TRUE(one.HasStatistics());
  EXPECT_EQ(one.GetMaxBadPerPair(), 0u);
  EXPECT_EQ(one.GetMaxBadPerPlane(), 20u);
  EXPECT_EQ(one.GetMaxBadPerCe(), 30u);
}

struct ShapeCase {
  const char* name;
  std::function<void(FH_Paramater&)> record;
  std::string list;   // empty: no list
  int bin;            // SortBin(-1, -1, -1, -1)
  int maxPlane = -1;  // the statistics' max bad per plane, when checked
};

TEST(CheckSSDBin, BadShapesNeitherCrashNorPickABin) {
  const std::string good = binList(60, kKeys + ",B01_,b,c,d", {kRowKeys + ",100,100,100,100"});
  // A row that matches the record's plane count, so that only the statistics can refuse it.
  auto withPlane = [](int plane) {
    return binList(60, kKeys + ",B01_,b,c,d", {"r,1,2,5,64,2," + std::to_string(plane) + ",1000,100,100,100,100"});
  };
  std::string seventeen = kKeys;
  std::string limits = kRowKeys;
  for (int b = 1; b <= 17; ++b) {
    char cell[8];
    std::snprintf(cell, sizeof cell, "B%X_", b + 0x10);
    seventeen += std::string(",") + cell + ",b,c,d";
    limits += ",1,0,0,0";
  }
  const std::vector<ShapeCase> cases = {
      {"Plane 0", [](FH_Paramater& r) { r.Plane() = 0; }, withPlane(0), 255},
      {"Plane 9", [](FH_Paramater& r) { r.Plane() = 9; }, withPlane(9), 255},
      {"CEDivisor 0", [](FH_Paramater& r) { r.CEDivisor = 0; }, good, 255},
      {"entry past the table", [](FH_Paramater& r) { r.CEPerSelect = 200; }, good, 255},
      {"good blocks above a plane", [](FH_Paramater& r) { r.GoodBlockCount[0][0] = 5000; }, good, 0x01, 0},
      {"chip enable 64 and above",
       [](FH_Paramater& r) {
         r.CEPerSelect = 100;
         r.ChannelNumber() = 0;
       },
       good, 0x01},
      {"header of 6 cells", [](FH_Paramater&) {}, binList(60, "a,b,c,d,e,f", {kRowKeys + ",1,2,3"}), 255},
      {"F = 9 with 10 columns", [](FH_Paramater&) {}, binList(60, kKeys + ",x,B01_", {kRowKeys + ",1,2,3"}), 0x05},
      {"17 bins with limits", [](FH_Paramater&) {}, binList(60, seventeen, {limits}), 0x11},
      {"version below 60 is used", [](FH_Paramater&) {}, binList(59, kKeys + ",B01_,b,c,d", {kRowKeys + ",1,0,0,0"}),
       0x01},
      {"a row longer than the header", [](FH_Paramater&) {},
       binList(60, kKeys + ",B01_,b,c,d", {kRowKeys + ",1,0,0,0,7,7,7,7,7,7"}), 0x01},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.name);
    Fixture f;
    s.record(*f.fh);
    if (!s.list.empty()) writeFile("SSDBinList.csv", s.list);
    CheckSSDBin& c = f.init();
    EXPECT_EQ(c.SortBin(-1, -1, -1, -1), s.bin);
    if (s.maxPlane >= 0) {
      EXPECT_EQ(c.GetMaxBadPerPlane(), uint32_t(s.maxPlane));
    }
    EXPECT_LE(c.GetBinsWithLimits().size(), 16u);
    EXPECT_LT(std::strlen(c.GetBadBlockText()), 8192u);
  }
  // A special list of 9 columns has no rules.
  Fixture f;
  writeFile("SpecialRuleList.csv", binList(1, "a,b,c,d,e,f,g,h,i", {kRowKeys + ",-1"}));
  EXPECT_TRUE(f.init().FindSpecialRule(3));
}

struct SkipCase {
  const char* name;
  std::string maskCells;  // down, up, error mask, error position
  std::string bins;       // the row's limit groups
  std::function<void(FH_Paramater&)> record;
  bool usb, ssdSorting;
  int in, out;
  const char* text;
};

TEST(CheckSSDBin, SkipRulesAsATable) {
  const std::string header = kKeys + ",Down,Up,Err,Pos,B01_,b,c,d,B02_,b,c,d,B03_,b,c,d";
  const std::string three = "1,0,0,0,2,0,0,0,3,0,0,0";
  auto none = [](FH_Paramater&) {};
  const std::vector<SkipCase> cases = {
      {"fixed 2Fh", "0,0,0,0", three, none, true, false, 0x2F, 0x02, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"fixed 3Fh", "0,0,0,0", three, none, true, false, 0x3F, 0x03, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"fixed 04h without 4Ah", "0,0,0,0", three, none, true, false, 0x04, 0x05,
       "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"fixed 4Bh", "0,0,0,0", three, none, true, false, 0x4B, 0x05, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"nothing to skip", "0,0,0,0", three, none, true, false, 0x02, 0x02, ""},
      {"A19 MLC", "0,0,0,0", three, [](FH_Paramater& r) { r.Design() = 22; }, true, false, 0x02, 0x05,
       "[***SSD***]Skip Bin A19 MLC for Double-Bin(USB)\n"},
      {"down mask 4", "4,0,0,0", three, none, true, false, 0x03, 0x02, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"down mask 6", "6,0,0,0", three, none, true, false, 0x03, 0x01, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"down mask 6 on 01h", "6,0,0,0", three, none, true, false, 0x01, 0x01, ""},
      {"up mask 1", "0,1,0,0", three, none, true, false, 0x01, 0x02, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"up mask 3", "0,3,0,0", three, none, true, false, 0x01, 0x03, "[***SSD***]Skip Bin for Double-Bin(USB)\n"},
      {"SSD off", "0,0,1,1", three, none, false, false, 0x01, 0x01, ""},
      {"SSD error mask", "0,0,1,1", three, none, false, true, 0x01, 0x01, "[***SSD***]ERROR 0xFA11\n"},
      {"SSD error position", "0,0,1,2", three, none, false, true, 0x03, 0x05,
       "[***SSD***]Skip Bin for SSD-Bin/PCIE-Bin\n"},
      {"SSD N18A 03h", "0,0,0,0", three, [](FH_Paramater& r) { r.bN18A = 1; }, false, true, 0x03, 0x03,
       "[***SSD***]ERROR 0xFA11\n"},
      {"SSD B27 04h", "0,0,0,0", three, [](FH_Paramater& r) { r.bB27 = 1; }, false, true, 0x04, 0x05,
       "[***SSD***]Skip Bin for SSD-Bin/PCIE-Bin\n"},
      {"SSD B27 3Fh stays", "0,0,0,0", three, [](FH_Paramater& r) { r.bB27 = 1; }, false, true, 0x3F, 0x3F, ""},
      {"SSD B27 4Ah", "0,0,0,0", three, [](FH_Paramater& r) { r.bB27 = 1; }, false, true, 0x4A, 0x05,
       "[***SSD***]Skip Bin for SSD-Bin/PCIE-Bin\n"},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.name);
    Fixture f;
    s.record(*f.fh);
    f.fh->ED3() = 0;
    writeFile("SSDBinList.csv", binList(60, header, {kRowKeys + "," + s.maskCells + "," + s.bins}));
    CheckSSDBin& c = f.init();
    c.SetSsdSorting(s.ssdSorting);
    c.SortBin(0, 0, 0, 0);
    EXPECT_EQ(c.ApplySkipRules(s.in, s.usb), s.out);
    EXPECT_STREQ(c.GetSkipText(), s.text);
    EXPECT_EQ(c.GetErrorCode(), std::string(s.text).find("FA11") != std::string::npos ? 0xFA11u : 0u);
  }
  // With bin 4Ah in the row, 04h moves to it.
  Fixture f;
  writeFile("SSDBinList.csv", binList(60, kKeys + ",B4A_,b,c,d", {kRowKeys + ",5,0,0,0"}));
  CheckSSDBin& c = f.init();
  c.SortBin(0, 0, 0, 0);
  EXPECT_TRUE(c.HasBin4A());
  EXPECT_EQ(c.ApplySkipRules(0x04, true), 0x4A);
}

TEST(CheckSSDBin, SpecialRules) {
  Fixture f;
  const std::string header = kKeys + ",Key,Limit,Byte";
  writeFile("SpecialRuleList.csv", binList(3, header,
                                           {"r,1,2,5,64,2,2,999,-1,1,1", "r,-1,2,-1,64,-1,-1,1000,7,42,0x1FF",
                                            "r,-1,-1,-1,-1,-1,-1,-1,-1,9,9"}));
  CheckSSDBin& c = f.init();
  EXPECT_EQ(c.GetSpecialRows(), 10);
  EXPECT_FALSE(c.FindSpecialRule(7));
  EXPECT_EQ(c.GetSpecialLimit(), 42);
  EXPECT_TRUE(c.IsBelowSpecialLimit(41));
  EXPECT_FALSE(c.IsBelowSpecialLimit(42));
  EXPECT_TRUE(c.IsAtLeastSpecialByte(0));  // "0x1FF" reads as 0
  EXPECT_FALSE(c.FindSpecialRule(8));      // the catch-all row
  EXPECT_EQ(c.GetSpecialLimit(), 9);
  EXPECT_FALSE(c.IsAtLeastSpecialByte(8));
  // Without the list: rows -1, no rule, limits unchanged.
  std::remove("SpecialRuleList.csv");
  CheckSSDBin& none = f.init();
  EXPECT_EQ(none.GetSpecialRows(), -1);
  EXPECT_TRUE(none.FindSpecialRule(7));
  EXPECT_EQ(none.GetSpecialLimit(), 0);
  EXPECT_EQ(IndexOfChar("abc", 'c'), 2);
  EXPECT_EQ(IndexOfChar("abc", 'z'), 3);
  EXPECT_TRUE(CheckSSDBin::WithinLimits(false, 10, 99, 0, 10, 0, -1, 5, 5));
  EXPECT_FALSE(CheckSSDBin::WithinLimits(false, 11, 0, 0, 10, 0, 0, 0, 0));
}
