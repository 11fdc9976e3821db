// The pages the 7871 class builds for its own sequencer code write: the spare entries of each
// page kind, the per-frame dummy counts and their 'W' block, the ID page and the code-pointer
// page; and the page-header read of a firmware block on the simulated burner's flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "FirmwarePackage.h"
#include "StepFaultSweep.h"
#include "UFW_ST/PageTemplates.h"
#include "UFW_ST/VendorGuardValues.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"

using namespace test7871;

namespace {

class PageCmd : public Cmd7871 {
 public:
  using Cmd7871::Cmd7871;
  using USBSCSI7871_ST::SectionCRC;
  using USBSCSI7871_ST::SectionSectors;
};

// The bytes of `page` with the listed bytes set: what a build leaves of a loaded page.
Bytes overlay(Bytes page, const std::map<size_t, uint8_t>& bytes) {
  for (const auto& [at, v] : bytes) page[at] = v;
  return page;
}

void put16(std::map<size_t, uint8_t>& m, size_t at, uint32_t v) {
  m[at] = uint8_t(v);
  m[at + 1] = uint8_t(v >> 8);
}

uint16_t u16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

// A loaded ID page no build writes whole: every byte differs from the values the builds write.
Bytes loadedIdPage() {
  Bytes b(4096);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0x80 | (i * 13 + 5));
  return b;
}

class Pages7871 : public Class7871 {
 protected:
  std::unique_ptr<PageCmd> c;
  void SetUp() override {
    Class7871::SetUp();
    c = std::make_unique<PageCmd>(&desc, "logs");
  }
  // A 16 KiB TLC record: 4 frames of 4648 bytes (18592 with the spare), 256 pages a block of
  // 3 pages a word line, 2 dies of 1000 blocks in strides of 1024, 2 planes, toggle flash.
  void tlcRecord() {
    FH_Paramater& f = c->fh();
    const uint8_t id[6] = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72};
    std::memcpy(f.id, id, sizeof id);
    f.PageSizeK = 16;
    f.PageSize = 18592;
    f.PagePerBlock = 256;
    f.LevelCount() = 8;
    f.DieNumber = 2;
    f.Plane() = 2;
    f.Block_Per_Die = 1000;
    f.BlockPerDiePow2 = 1024;
    f.bToggle() = 'T';
  }
  // The bytes every ID-page build of the TLC record writes, with `a` and `c`.
  static std::map<size_t, uint8_t> tlcIdBytes(uint32_t blocks) {
    std::map<size_t, uint8_t> m = {{0, 'I'},  {1, 'D'},  {2, 0x12}, {3, '3'},  {4, '3'},  {5, 0},    {6, 0},
                                   {7, 0},    {20, 0},   {21, 0},   {22, 0},   {23, 0},   {24, 5},   {25, 8},
                                   {26, 4},   {27, 0},   {28, 0},   {29, 0},   {30, 0},   {32, 0},   {33, '3'},
                                   {34, 0},   {35, 0xDA}, {58, 3},  {59, 0},   {60, 5},   {61, 0},   {62, 3},
                                   {63, 1},   {65, '3'}, {80, 0},   {82, 0},   {84, 0},   {86, 0},   {98, 0},
                                   {99, 0},   {159, 8},  {219, 0},  {220, 0},  {221, 0},  {222, 0},  {256, 0x98},
                                   {257, 0x3C}, {258, 0x98}, {259, 0xB3}, {260, 0x76}, {261, 0x72}, {268, 1},
                                   {269, 2},  {270, 0},  {271, 2},  {272, 2},  {273, 2},  {282, 0},  {283, 64},
                                   {286, 4},  {287, 3},  {291, 4},  {292, 4},  {293, 3}};
    for (size_t i = 38; i <= 47; ++i) m[i] = 0;
    m[56] = m[57] = 0;
    put16(m, 274, blocks / 2);
    put16(m, 276, 1024);
    put16(m, 278, 256);
    put16(m, 280, 768);
    put16(m, 284, 18592);
    return m;
  }
};

// One 32-byte sequencer entry written out from its layout.
Bytes seqEntry(uint8_t kind, uint8_t b4, uint8_t b5, uint8_t group, uint8_t index) {
  Bytes e(32, 0);
  const uint8_t head[16] = {0xCB, 0xFF, 0xFF, 0xFF, b4, b5, kind, 0xFF, 0xFF, 0xFF, uint8_t(group ? 7 : 0), 0, 0,
                            uint8_t((group ? 0xC1 : 0x81) + 8 * index), 0, 0x11};
  std::copy(std::begin(head), std::end(head), e.begin());
  return e;
}

}  // namespace

// ---- Spare entries ----

TEST_F(Pages7871, OneEntryAGroupLeavesTheOtherEntriesAsTheyWere) {
  Bytes area(256, 0x5A);
  c->PrepareSpareBuf(area.data(), 'C', 1, 3, 256);
  Bytes expected(256, 0x5A);
  const Bytes g0 = seqEntry('C', 0, 3, 0, 0), g1 = seqEntry('C', 0, 3, 1, 0);
  std::copy(g0.begin(), g0.end(), expected.begin());
  std::copy(g1.begin(), g1.end(), expected.begin() + 128);
  EXPECT_EQ(area, expected);
  EXPECT_TRUE(UFWTakeCheckReports().empty());
}

TEST_F(Pages7871, EntryBytesByKindGroupAndProgramCounter) {
  c->SparePByteEven = 0x21;
  c->SparePByteOdd = 0x22;
  struct Row {
    const char* name;
    uint8_t kind, value;
    uint32_t counter;
    uint8_t b4, b5;
  };
  const Row rows[] = {
      {"'I'", 'I', 9, 0, 0x12, 0xCF},
      {"'P', even counter", 'P', 9, 4, 0x21, 0xF3},
      {"'P', odd counter", 'P', 9, 7, 0x22, 0xF3},
      {"'C' carries its section", 'C', 4, 1, 0x00, 0x04},
      {"'H'", 'H', 9, 0, 0x00, 0x00},
      {"'A'", 'A', 9, 0, 0x00, 0x00},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->CodeWriteSettings[6] = r.counter;
    Bytes area(256, 0x5A);
    c->PrepareSpareBuf(area.data(), r.kind, 4, r.value, 256);
    for (uint8_t g = 0; g < 2; ++g)
      for (uint8_t i = 0; i < 4; ++i) {
        const size_t at = (4 * g + i) * 32;
        EXPECT_EQ(Bytes(area.begin() + at, area.begin() + at + 32), seqEntry(r.kind, r.b4, r.b5, g, i))
            << int(g) << " " << int(i);
      }
  }
  // The group bytes as the controller reads them: 10 and 13 of each entry.
  Bytes area(256, 0);
  c->PrepareSpareBuf(area.data(), 'I', 4, 0, 256);
  const uint8_t frameCodes[8] = {0x81, 0x89, 0x91, 0x99, 0xC1, 0xC9, 0xD1, 0xD9};
  for (size_t e = 0; e < 8; ++e) {
    EXPECT_EQ(area[e * 32 + 10], e < 4 ? 0 : 7) << e;
    EXPECT_EQ(area[e * 32 + 13], frameCodes[e]) << e;
  }
}

TEST_F(Pages7871, AnAreaItCannotFillIsReportedAndLeftAlone) {
  struct Row {
    const char* name;
    bool area;
    uint8_t count;
    int32_t size;
    const char* check;
  };
  const Row rows[] = {
      {"255 bytes", true, 1, 255, "size==256"},
      {"257 bytes", true, 1, 257, "size==256"},
      {"no area", false, 1, 256, "size==256"},
      {"five entries a group would run into the other group", true, 5, 256, "count<=4"},
      {"255 entries", true, 255, 256, "count<=4"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes area(256, 0x5A);
    c->PrepareSpareBuf(r.area ? area.data() : nullptr, 'I', r.count, 0, r.size);
    EXPECT_EQ(area, Bytes(256, 0x5A));
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{r.check});
  }
}

TEST_F(Pages7871, InPageEntriesOfTheVendorPageWrite) {
  Bytes spare(96, 0x77);
  c->CodeWriteSettings[6] = 1;  // the in-page 'P' byte does not follow the counter
  c->FillSpareEntries(spare.data(), 'P', 4, 9);
  const uint8_t codes[4] = {0x90, 0xA0, 0xF0, 0xC0};
  for (size_t i = 0; i < 4; ++i) {
    Bytes e = {0xCB, 0xFF, 0xFF, 0xFF, 0x12, 0xF3, 'P', 0xFF, 0, 0, 0, 0, 0, codes[i], 0, 0};
    EXPECT_EQ(Bytes(spare.begin() + 16 * i, spare.begin() + 16 * i + 16), e) << i;
  }
  EXPECT_EQ(Bytes(spare.begin() + 64, spare.end()), Bytes(32, 0x77));

  c->FillSpareEntries(spare.data(), 'C', 1, 3);
  EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 16), (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0, 3, 'C', 0xFF, 0, 0, 0, 0, 0, 0x90, 0, 0}));
  c->FillSpareEntries(spare.data(), 'I', 1, 3);
  EXPECT_EQ(Bytes(spare.begin(), spare.begin() + 8), (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0x12, 0xCF, 'I', 0xFF}));
  EXPECT_TRUE(UFWTakeCheckReports().empty());

  // A fifth entry has no frame code: refused, nothing written.
  Bytes before = spare;
  c->FillSpareEntries(spare.data(), 'C', 5, 0);
  EXPECT_EQ(spare, before);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"count<=4"});
}

TEST_F(Pages7871, OneSpareEntryInACleared512ByteBuffer) {
  c->SparePByteEven = 0x21;
  c->SparePByteOdd = 0x22;
  struct Row {
    uint8_t kind;
    uint32_t counter;
    uint8_t b4, b5;
  };
  const Row rows[] = {{'C', 0, 0, 6}, {'I', 0, 0x12, 0xCF}, {'P', 2, 0x21, 0xF3}, {'P', 3, 0x22, 0xF3}, {'S', 0, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(1, char(r.kind)) + " " + std::to_string(r.counter));
    c->CodeWriteSettings[6] = r.counter;
    Bytes b(512, 0x77);
    EXPECT_EQ(c->BuildSpareEntry(b.data(), r.kind, 6), 15);
    Bytes expected(512, 0);
    const Bytes head = {0xCB, 0xFF, 0xFF, 0xFF, r.b4, r.b5, r.kind, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0x11};
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_EQ(b, expected);
  }
}

// ---- Per-frame dummy counts ----

TEST_F(Pages7871, PerFrameDummyCountsByMode) {
  struct Row {
    const char* name;
    uint32_t mode, pageSize;
    size_t at;
    std::vector<uint16_t> counts;
  };
  const Row rows[] = {
      // Frames of 2 x 304 + 4128 = 4736 bytes: 3, and 2176 left.
      {"mode 7, 16384 bytes", 7, 16384, 208, {724, 724, 728}},
      // 4640-byte frames: 3 and 2464 left.
      {"mode 0, 16384 bytes", 0, 16384, 104, {820, 820, 824}},
      {"mode 0, 18592 bytes: 4 frames, 32 left", 0, 18592, 104, {8, 8, 8, 8}},
      {"mode 6, 8192 bytes: 1 frame of 4384", 6, 8192, 104, {3808}},
      {"mode 8, 9408 bytes: 2 frames of 4704", 8, 9408, 104, {0, 0}},
      // A mode outside the table has no dummy bytes: frames of 4128.
      {"mode 9, 8300 bytes", 9, 8300, 104, {22, 22}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes loaded = loadedIdPage();
    c->initialContentFromFile(loaded.data(), nullptr, nullptr, 0);
    c->fh().PageSize = r.pageSize;
    c->CalculatePerFrameDummy(r.mode);
    std::map<size_t, uint8_t> m;
    for (size_t i = 0; i < r.counts.size(); ++i) put16(m, r.at + 2 * i, r.counts[i]);
    EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), overlay(loaded, m));
  }
  // A page shorter than one frame: nothing is written, nothing divides by zero.
  const Bytes loaded = loadedIdPage();
  c->initialContentFromFile(loaded.data(), nullptr, nullptr, 0);
  c->fh().PageSize = 4735;
  c->CalculatePerFrameDummy(7);
  c->fh().PageSize = 0;
  c->CalculatePerFrameDummy(0);
  EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), loaded);
}

// ---- The ID page ----

TEST_F(Pages7871, IdPageFieldsOverTheLoadedPage) {
  tlcRecord();
  const Bytes loaded = loadedIdPage();
  struct Row {
    const char* name;
    std::function<void(PageCmd&)> setup;
    uint32_t a, b, blocks;
    std::map<size_t, uint8_t> changes;  // over the TLC record's bytes
  };
  std::map<size_t, uint8_t> allSettings = {{103, 1}, {219, 0x44}, {220, 0x55}, {221, 0x66}, {222, 0x77}};
  // Mode 0 over 18592 bytes: four frames with 8 dummy bytes each; mode 7: 1460, 1460, 1464.
  for (size_t i = 0; i < 4; ++i) put16(allSettings, 104 + 2 * i, 8);
  put16(allSettings, 208, 1460);
  put16(allSettings, 210, 1460);
  put16(allSettings, 212, 1464);
  std::map<size_t, uint8_t> settingsFile = {{271, 7}, {291, 1}, {292, 6}, {293, 0}};
  const Row rows[] = {
      {"the TLC record without a settings file", [](PageCmd&) {}, 2, 9, 2000, {}},
      {"the record's blocks per die for FFFFFFFFh, b not used", [](PageCmd&) {}, 2, 0, 0xFFFFFFFF, {{274, 244}, {275, 1}}},
      {"a goes to byte 269 as its low byte", [](PageCmd&) {}, 0x1234, 0, 2000, {{269, 0x34}}},
      {"p = 145: mode 5", [](PageCmd& k) { k.fh().PageSize = 4 * (4112 + 290); }, 2, 0, 2000,
       {{32, 5}, {284, uint8_t(17608)}, {285, uint8_t(17608 >> 8)}}},
      {"p = 144: mode 6", [](PageCmd& k) { k.fh().PageSize = 4 * (4112 + 288); }, 2, 0, 2000,
       {{32, 6}, {284, uint8_t(17600)}, {285, uint8_t(17600 >> 8)}}},
      {"p = 305: mode 7", [](PageCmd& k) { k.fh().PageSize = 4 * (4112 + 610); }, 2, 0, 2000,
       {{32, 7}, {284, uint8_t(18888)}, {285, uint8_t(18888 >> 8)}}},
      {"p = 304: mode 8", [](PageCmd& k) { k.fh().PageSize = 4 * (4112 + 608); }, 2, 0, 2000,
       {{32, 8}, {284, uint8_t(18880)}, {285, uint8_t(18880 >> 8)}}},
      {"p = 256: mode 1", [](PageCmd& k) { k.fh().PageSize = 4 * (4112 + 512); }, 2, 0, 2000,
       {{32, 1}, {284, uint8_t(18496)}, {285, uint8_t(18496 >> 8)}}},
      {"no whole frame: byte 32 as loaded", [](PageCmd& k) { k.fh().PageSize = 4095; }, 2, 0, 2000,
       {{26, 0}, {32, uint8_t(0x80 | (32 * 13 + 5))}, {284, 0xFF}, {285, 0x0F}}},
      {"N48R: byte 25 + 2, byte 35 3Bh", [](PageCmd& k) { k.fh().bN48R = k.fh().bHynix3D = 1; }, 2, 0, 2000,
       {{25, 10}, {35, 0x3B}}},
      {"Hynix 3-D: byte 35 A2h", [](PageCmd& k) { k.fh().bHynix3D = 1; }, 2, 0, 2000, {{35, 0xA2}}},
      {"Toshiba fourth 3-D kind: A2h", [](PageCmd& k) { k.fh().bTSB3D_G4 = 1; }, 2, 0, 2000, {{35, 0xA2}}},
      {"BiCS4 B7: A2h", [](PageCmd& k) { k.fh().bBiCS4_B7 = 1; }, 2, 0, 2000, {{35, 0xA2}}},
      {"YMTC sets bit 1 of byte 266", [](PageCmd& k) { k.fh().bYMTC = 1; }, 2, 0, 2000,
       {{266, uint8_t(0x80 | (266 * 13 + 5) | 0x02)}}},
      {"not toggle: byte 268 0", [](PageCmd& k) { k.fh().bToggle() = 0; }, 2, 0, 2000, {{268, 0}}},
      {"16 levels: m 4", [](PageCmd& k) { k.fh().LevelCount() = 16; }, 2, 0, 2000, {{280, 0}, {281, 4}, {287, 4}}},
      {"6 levels: m 1", [](PageCmd& k) { k.fh().LevelCount() = 6; }, 2, 0, 2000, {{280, 0}, {281, 1}, {287, 1}}},
      {"no plane: 0 blocks a plane, no division", [](PageCmd& k) { k.fh().Plane() = 0; }, 2, 0, 2000,
       {{273, 0}, {274, 0}, {275, 0}}},
      {"the dummy-frame mode, the code-write settings and both count tables",
       [](PageCmd& k) {
         k.CodeWriteSettings[0] = 0x144;
         k.CodeWriteSettings[1] = 0x55;
         k.CodeWriteSettings[2] = 0x66;
         k.CodeWriteSettings[3] = 0x77;
         k.CodeWriteSettings[4] = 1;
       },
       2, 0, 2000, allSettings},
      {"a settings file's [R53] values",
       [](PageCmd& k) {
         flashtest::writeFile("r53.ini",
                              "[R53]\r\nFlashDriving=7\r\nFlashODT=1\r\nControlDriving=6\r\nControlODT=0\r\n");
         k.SetIniPath((std::filesystem::current_path() / "r53.ini").string().c_str());
       },
       2, 0, 2000, settingsFile},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c = std::make_unique<PageCmd>(&desc, "logs");
    tlcRecord();
    r.setup(*c);
    c->initialContentFromFile(loaded.data(), nullptr, nullptr, 0);
    Bytes out(4096, 0);
    c->BuildIDPage(out.data(), r.a, r.b, r.blocks);
    std::map<size_t, uint8_t> m = tlcIdBytes(r.blocks == 0xFFFFFFFF ? 1000 : r.blocks);
    for (const auto& [at, v] : r.changes) m[at] = v;
    // The record's flags here name no flash type: byte 265 keeps its loaded value.
    const Bytes expected = overlay(loaded, m);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), expected);
  }
  EXPECT_TRUE(UFWTakeCheckReports().empty());
}

TEST_F(Pages7871, FlashTypeCodes) {
  struct Row {
    const char* name;
    std::function<void(FH_Paramater&)> setup;
    int code;  // -1: byte 265 as loaded
  };
  const Row rows[] = {
      {"Toshiba first 3-D kind", [](FH_Paramater& f) { f.bTSB3D_G1 = 1; }, 0},
      {"BiCS3", [](FH_Paramater& f) { f.isBics3 = 1; }, 1},
      {"BiCS3 S", [](FH_Paramater& f) { f.isBics3S = 1; }, 1},
      {"Toshiba F2 group", [](FH_Paramater& f) { f.bTSB_F2 = 1; }, 1},
      {"BiCS4", [](FH_Paramater& f) { f.bBiCS4 = 1; }, 2},
      {"Toshiba EB group", [](FH_Paramater& f) { f.bTSB_EB = 1; }, 3},
      {"B16", [](FH_Paramater& f) { f.isB16 = 1; }, 4},
      {"B17A", [](FH_Paramater& f) { f.bB17A = 1; }, 5},
      {"N18A", [](FH_Paramater& f) { f.bN18A = 1; }, 8},
      {"B27 with ID byte 4 A2h", [](FH_Paramater& f) { f.bB27 = 1, f.id[4] = 0xA2; }, 9},
      {"N28A", [](FH_Paramater& f) { f.bN28A = 1; }, 10},
      {"Toshiba design 15h MLC", [](FH_Paramater& f) { f.id[0] = 0x98, f.Design() = 0x15, f.LevelCount() = 4; }, 11},
      {"SanDisk design 15h MLC", [](FH_Paramater& f) { f.id[0] = 0x45, f.Design() = 0x15, f.LevelCount() = 4; }, 12},
      {"Hynix 3-D 90h", [](FH_Paramater& f) { f.bHynix3D_90 = 1; }, 13},
      {"B27 with ID byte 4 E6h", [](FH_Paramater& f) { f.bB27 = 1, f.id[4] = 0xE6; }, 14},
      {"B05A", [](FH_Paramater& f) { f.bB05A = 1; }, 15},
      {"Hynix 3-D A0h", [](FH_Paramater& f) { f.bHynixV5 = 1; }, 16},
      {"Hynix 3-D B0h", [](FH_Paramater& f) { f.bHynixV6 = 1; }, 17},
      {"the first row that matches: BiCS4 before B16", [](FH_Paramater& f) { f.bBiCS4 = f.isB16 = 1; }, 2},
      {"B27 with another ID byte 4", [](FH_Paramater& f) { f.bB27 = 1, f.id[4] = 0x00; }, -1},
      {"Toshiba design 15h TLC", [](FH_Paramater& f) { f.id[0] = 0x98, f.Design() = 0x15, f.LevelCount() = 8; }, -1},
      {"Micron design 15h MLC", [](FH_Paramater& f) { f.id[0] = 0x2C, f.Design() = 0x15, f.LevelCount() = 4; }, -1},
      {"no flag", [](FH_Paramater&) {}, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c = std::make_unique<PageCmd>(&desc, "logs");
    tlcRecord();
    r.setup(c->fh());
    Bytes loaded(4096, 0);
    loaded[265] = 0xEE;
    c->initialContentFromFile(loaded.data(), nullptr, nullptr, 0);
    Bytes out(4096, 0);
    c->BuildIDPage(out.data(), 2, 0, 100);
    EXPECT_EQ(out[265], r.code < 0 ? 0xEE : r.code);
  }
}

// ---- The code-pointer page ----

TEST_F(Pages7871, CodePointerPageFromTheTemplate) {
  struct Row {
    const char* name;
    uint8_t pageKiB;
    uint16_t sectors[6];
    std::vector<std::array<uint16_t, 3>> entries;  // first page, pages, sectors; a zero entry for 0 sectors
    uint16_t next;
  };
  const Row rows[] = {
      // Section 2 is empty: a zero entry, and section 3 starts where it would have.
      {"16 KiB pages", 16, {64, 448, 0, 33, 16, 7}, {{2, 2, 64}, {4, 14, 448}, {0, 0, 0}, {18, 1, 33}, {19, 1, 16}}, 20},
      {"4 KiB pages", 4, {64, 448, 0, 33, 16, 0}, {{2, 8, 64}, {10, 56, 448}, {0, 0, 0}, {66, 4, 33}, {70, 2, 16}}, 72},
      {"every section empty", 16, {0, 0, 0, 0, 0, 0}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 2},
      // The page size of a downloaded database row can be 0: no pages, no division.
      {"no page size", 0, {64, 448, 0, 33, 16, 0}, {{2, 0, 64}, {2, 0, 448}, {0, 0, 0}, {2, 0, 33}, {2, 0, 16}}, 2},
  };
  const uint32_t crcs[5] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01, 0x02030405};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c = std::make_unique<PageCmd>(&desc, "logs");
    c->fh().PageSizeK = r.pageKiB;
    std::copy(std::begin(r.sectors), std::end(r.sectors), c->SectionSectors);
    std::copy(std::begin(crcs), std::end(crcs), c->SectionCRC);
    const Bytes template_(CPdata, CPdata + 4096);
    const Bytes loadedId = loadedIdPage();
    c->initialContentFromFile(loadedId.data(), nullptr, nullptr, 0);
    std::memset(c->CodePointerPage, 0x6D, 4096);
    Bytes out(4096, 0);
    c->BuildCodePointerPage(out.data(), nullptr);

    std::map<size_t, uint8_t> m = {{0, 'C'}, {1, 'P'}, {2, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 1}, {9, 0},
                                   {11, 1}, {16, 0}, {256, 0}, {257, 0}, {260, 1}, {261, 0}, {264, 0}, {265, 5},
                                   {266, 0x40}};
    m[258] = uint8_t(uint8_t(r.sectors[1]) / 64);
    m[259] = uint8_t(r.sectors[1]);
    put16(m, 262, r.next);
    for (size_t k = 0; k < 5; ++k) {
      const size_t at = 384 + 16 * k;
      for (size_t i = 0; i < 16; ++i) m[at + i] = 0;
      if (r.sectors[k] == 0) continue;
      put16(m, at, r.entries[k][0]);
      put16(m, at + 2, r.entries[k][1]);
      put16(m, at + 4, r.entries[k][2]);
      for (size_t i = 0; i < 4; ++i) m[at + 8 + i] = uint8_t(crcs[k] >> (8 * i));
    }
    const Bytes expected = overlay(template_, m);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(Bytes(c->CodePointerPage, c->CodePointerPage + 4096), expected);
    // The process's template stays as it was; its block slots and guard come through.
    EXPECT_EQ(Bytes(CPdata, CPdata + 4096), template_);
    EXPECT_EQ(Bytes(out.begin() + 280, out.begin() + 288), Bytes(8, 0xFF));
    EXPECT_EQ(0, std::memcmp(out.data() + kCodePointerGuardAt, vendorguard::kCodePointerGuard, 32));
    // In the ID page: the code-pointer page two pages past the sections, the pad page one past.
    std::map<size_t, uint8_t> id = {{112, uint8_t(r.next + 1)}, {113, 0}};
    put16(id, 36, r.next + 2u);
    EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), overlay(loadedId, id));
  }
}

TEST_F(Pages7871, TheCodePointerPagesIndexesSurviveTheIdPageBuild) {
  tlcRecord();
  c->SectionSectors[0] = 64;
  Bytes cp(4096), id(4096);
  c->BuildCodePointerPage(cp.data(), nullptr);
  c->BuildIDPage(id.data(), 2, 0, 2000);
  EXPECT_EQ(u16(&id[36]), 2 + 2 + 2);
  EXPECT_EQ(id[112], 2 + 2 + 1);
  EXPECT_EQ(id[113], 0);
}

// ---- The 'W' block ----

class FrameDummy7871 : public Class7871 {};

TEST_F(FrameDummy7871, TheWBlockCarriesTheModesFirstEightCountBytes) {
  auto c = open(Mode::Burner);
  for (size_t i = 0; i < 8; ++i) {
    c->IdPage[104 + i] = uint8_t(0x10 + i);
    c->IdPage[208 + i] = uint8_t(0x70 + i);
  }
  EXPECT_EQ(c->SendFrameDummy(7), 0);
  EXPECT_TRUE(journal().empty()) << "nothing goes while the dummy-frame mode is off";
  EXPECT_TRUE(sim::c7871::latestBlock(drive(), 0x57).empty());

  struct Row {
    const char* name;
    bool checked;
    uint32_t setting, mode;
    uint8_t first;
  };
  const Row rows[] = {
      {"mode 7 from byte 208", true, 1, 7, 0x70},
      {"another mode from byte 104", true, 3, 0, 0x10},
      {"mode 5 from byte 104", true, 1, 5, 0x10},
      {"the unchecked form with the mode off", false, 0, 7, 0x70},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->CodeWriteSettings[4] = r.setting;
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(r.checked ? c->SendFrameDummy(r.mode) : c->SendFrameDummyUnchecked(r.mode), 0);
    const uint8_t f = r.first;
    Bytes expected = block(0xD1, 128, 0x57,
                           {{50, f}, {51, uint8_t(f + 1)}, {56, uint8_t(f + 2)}, {57, uint8_t(f + 3)},
                            {58, uint8_t(f + 4)}, {59, uint8_t(f + 5)}, {60, uint8_t(f + 6)}, {61, uint8_t(f + 7)}});
    expected.resize(1024, 0);
    EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x57), expected);
    const auto p = phases();
    ASSERT_EQ(p.size(), 3u);
    for (const auto& e : p) EXPECT_EQ(e.timeout, 20u);
  }
  // The drive's failure is the answer.
  c->CodeWriteSettings[4] = 1;
  failBlock(0x57);
  EXPECT_NE(c->SendFrameDummy(7), 0);
}

// ---- The page-header read ----

namespace {

// The object whose code-write hook can take it out of sequencer mode: the direct page commands
// then go out as they are, not in their sequencer forms.
class HookCmd7871 : public Cmd7871 {
 public:
  using Cmd7871::Cmd7871;
  bool leaveSequencer = false;
  void CodeWriteHook() override {
    if (leaveSequencer) UseSQL(false);
  }
};

class PageHeader7871 : public Class7871 {
 protected:
  std::unique_ptr<HookCmd7871> c;
  testsupport::FlashPart part = testsupport::FlashPart::Hynix3dTlc;
  // A drive in its burner whose flash holds the firmware blocks, the object's record read from
  // the flash parts' database, sequencer mode on.
  void SetUp() override {
    Class7871::SetUp();
    m = std::make_unique<ScopedMachine>([this](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.sections["controller7871"] = {{"startMode", 3}};
      d.sections["flash"] = testsupport::firmwareFlash(part);
      b.addDrive(d);
    });
    c = std::make_unique<HookCmd7871>(&desc, "logs");
    ASSERT_NE(c->SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
    ASSERT_EQ(c->Get_Running_Mode_7871(), 3);
    const std::string csv = testsupport::flashPartsCsv();
    ASSERT_EQ(c->InitFlashInfoBuf(nullptr, csv.data(), static_cast<uint32_t>(csv.size()), 4), 0);
    c->UseSQL(true);
    ASSERT_NE(c->GetSQLCmd(), nullptr);
    testsupport::seedFirmwareFlash(drive(), "KLU1B05");
    sim::vendor::clearJournal(drive());
  }
  // The command blocks the drive took, in order.
  std::vector<Bytes> blocks() {
    std::vector<Bytes> out;
    for (const auto& e : phases())
      if (e.cdb[2] == 0xC0) out.push_back(e.dataOut);
    return out;
  }
  static std::string subOps(const std::vector<Bytes>& b) {
    std::string s;
    char t[8];
    for (const Bytes& k : b) {
      std::snprintf(t, sizeof t, "%02X/%02X ", k[0], k[48]);
      s += t;
    }
    return s;
  }
  // The stored spare bytes of page 0 of the block: what the controller reads back as its header.
  Bytes storedSpare(uint8_t ce, uint32_t block) {
    const Bytes page = sim::nand::pageData(drive(), ce, 0, block, 0);
    return Bytes(page.begin() + 16384, page.begin() + 16384 + 64);
  }
  // The blocks of the sequencer's read of page 0 with its CE: the script, the 4096 data bytes,
  // the completion word.
  static std::vector<Bytes> pageRead(uint8_t ce) {
    return {block(0xD1, 128, 0x52, {{53, 0x02}, {58, ce}}), block(0xD2, 1024, 0xD1, {{53, 0x10}}),
            block(0xD2, 128, 0xD1, {{49, 3}, {53, 0x02}})};
  }
  static Bytes headerRead() { return block(0xD2, 16, 0xD1, {{49, 5}, {52, 64}}); }
  static Bytes spareBlock() { return block(0xD1, 32, 0x58, {{49, 1}, {52, 128}}); }
};

}  // namespace

TEST_F(PageHeader7871, ReadsTheSpareOfPageZeroOfTheBlock) {
  // A firmware block's 'I' page, a banking block's mark, the DBT block's mark on the other CE.
  struct Row {
    uint8_t ce;
    uint32_t block;
    uint8_t mark;  // spare byte 0
  };
  for (const Row r : {Row{0, 10, 0xCB}, Row{0, 30, 0xBB}, Row{1, 40, 0xB0}, Row{1, 20, 0xCB}}) {
    SCOPED_TRACE(std::to_string(r.ce) + " " + std::to_string(r.block));
    sim::vendor::clearJournal(drive());
    sim::nand::clearScriptJournal(drive());
    Bytes out(512, 0xEE);
    EXPECT_EQ(c->ReadPageHeader(c.get(), r.ce, r.block, out.data()), 0);
    const Bytes spare = storedSpare(r.ce, r.block);
    EXPECT_EQ(spare[0], r.mark);
    Bytes expected = spare;
    expected.resize(512, 0);
    EXPECT_EQ(out, expected);
    const auto scripts = sim::nand::scriptJournal(drive());
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_TRUE(scripts[0].accepted);
    EXPECT_EQ(scripts[0].completion, 0u);
    EXPECT_EQ(scripts[0].ce, r.ce);
    const auto b = blocks();
    ASSERT_EQ(b.size(), 7u) << subOps(b);
    EXPECT_EQ(std::vector<Bytes>(b.begin() + 3, b.begin() + 6), pageRead(r.ce));
    EXPECT_EQ(b[6], headerRead());
  }
}

TEST_F(PageHeader7871, SeedsEccModeDummiesAndTheSpareEntryBeforeTheRead) {
  const uint16_t seed = sim::c7871::kCodeSeed;
  const uint8_t* t = sim::c7871::kSeedTable;
  const Bytes fixedSeed = block(0xD1, 128, 0x56, {{51, uint8_t(seed)}, {52, uint8_t(seed >> 8)}});
  const Bytes tableSeed = block(0xD1, 128, 0x56, {{51, t[0]}, {52, t[1]}, {53, t[2]}, {54, t[3]}, {55, 1}});
  const Bytes ecc7 = block(0xD1, 128, 0x50, {{49, 7}});
  // Mode 7 over the 16384-byte pages: 724, 724, 728.
  const Bytes dummies = block(0xD1, 128, 0x57, {{50, 0xD4}, {51, 0x02}, {56, 0xD4}, {57, 0x02}, {58, 0xD8}, {59, 0x02}});
  const Bytes noDummies = block(0xD1, 128, 0x57);
  struct Row {
    const char* name;
    uint8_t useTable;
    uint32_t dummyMode;
    std::vector<Bytes> before;  // the blocks before the spare entry
    bool countsFilled;
  };
  const Row rows[] = {
      {"the fixed seed", 0, 0, {fixedSeed, ecc7}, false},
      // Without the seed table nothing fills the counts: 'W' carries the page's bytes as loaded.
      {"the fixed seed, the dummy-frame mode on", 0, 1, {fixedSeed, ecc7, noDummies}, false},
      {"the seed table fills the mode-7 counts", 1, 0, {tableSeed, ecc7}, true},
      {"the seed table, the dummy-frame mode on", 1, 1, {tableSeed, ecc7, dummies}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes zeros(4096, 0);
    c->initialContentFromFile(zeros.data(), nullptr, nullptr, 0);
    c->UseSeedTable = r.useTable;
    c->CodeWriteSettings[4] = r.dummyMode;
    sim::vendor::clearJournal(drive());
    Bytes out(512, 0);
    EXPECT_EQ(c->ReadPageHeader(c.get(), 0, 10, out.data()), 0);
    EXPECT_EQ(out[6], 'I');
    const auto b = blocks();
    ASSERT_EQ(b.size(), r.before.size() + 5) << subOps(b);
    EXPECT_EQ(std::vector<Bytes>(b.begin(), b.begin() + static_cast<ptrdiff_t>(r.before.size())), r.before);
    EXPECT_EQ(b[r.before.size()], spareBlock());
    EXPECT_EQ(b.back(), headerRead());
    // The read group's one 'I' entry goes out with 'X'.
    Bytes x = spareBlock();
    x.resize(512 + 128, 0);
    const Bytes entry = {0xCB, 0xFF, 0xFF, 0xFF, 0x12, 0xCF, 'I', 0xFF, 0xFF, 0xFF, 7, 0, 0, 0xC1, 0, 0x11};
    std::copy(entry.begin(), entry.end(), x.begin() + 512);
    EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x58), x);
    EXPECT_EQ(u16(c->IdPage + 208), r.countsFilled ? 724 : 0);
    EXPECT_EQ(u16(c->IdPage + 212), r.countsFilled ? 728 : 0);
  }
}

TEST_F(PageHeader7871, AFailedStepShowsInTheAnswerAndTheReadStillRuns) {
  struct Row {
    const char* name;
    uint8_t sub;
  };
  for (const Row r : {Row{"'X'", 0x58}, Row{"'V'", 0x56}, Row{"'P'", 0x50}}) {
    SCOPED_TRACE(r.name);
    drive().faults().clear();
    failBlock(r.sub);
    sim::vendor::clearJournal(drive());
    Bytes out(512, 0);
    EXPECT_NE(c->ReadPageHeader(c.get(), 0, 10, out.data()), 0);
    const auto b = blocks();
    ASSERT_EQ(b.size(), 7u) << subOps(b);
    EXPECT_EQ(std::vector<Bytes>(b.begin() + 3, b.begin() + 6), pageRead(0));
    EXPECT_EQ(b.back(), headerRead());
    Bytes expected = storedSpare(0, 10);
    expected.resize(512, 0);
    EXPECT_EQ(out, expected);
  }
  // The header read itself failing: the answer says so and the area stays cleared.
  drive().faults().clear();
  failBlock(0xD1, 2);
  Bytes out(512, 0xEE);
  EXPECT_NE(c->ReadPageHeader(c.get(), 0, 10, out.data()), 0);
  EXPECT_EQ(out[6], 0);
}

TEST_F(PageHeader7871, SmallPagesReadIntoAWholePageHeaderBuffer) {
  // A record of 2 KiB pages: the read still brings 4096 bytes, which its page buffer must hold.
  c->fh().PageSizeK = 2;
  c->fh().PageSize = 2048 + 64;
  Bytes out(512, 0);
  EXPECT_EQ(c->ReadPageHeader(c.get(), 0, 10, out.data()), 0);
  Bytes expected = storedSpare(0, 10);
  expected.resize(512, 0);
  EXPECT_EQ(out, expected);
}

TEST_F(PageHeader7871, NoSequencerOrNoOutputSendsNothing) {
  Cmd7871 plain(&desc, "logs");
  Bytes out(512, 0xEE);
  EXPECT_EQ(c->ReadPageHeader(&plain, 0, 10, out.data()), 1);
  EXPECT_EQ(c->ReadPageHeader(nullptr, 0, 10, out.data()), 1);
  EXPECT_EQ(c->ReadPageHeader(c.get(), 0, 10, nullptr), 1);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(out, Bytes(512, 0xEE));
  EXPECT_EQ(UFWTakeCheckReports().size(), 3u);
}

// ---- The code-pointer and dummy pages of the code write ----

namespace {

class CodePages7871 : public PageHeader7871 {
 protected:
  static constexpr uint32_t kBlock = 50;  // erased on both CEs
  // The blocks before the page's first data phase ('Q').
  std::vector<Bytes> setup() {
    std::vector<Bytes> out;
    for (const Bytes& b : blocks()) {
      if (b[48] == 0x51) break;
      out.push_back(b);
    }
    return out;
  }
  static Bytes seedBlock(uint32_t seedA) {
    const uint16_t seed = sim::c7871::kCodeSeed;
    return block(0xD1, 128, 0x56, {{49, uint8_t(seedA)}, {50, uint8_t(seedA >> 8)}, {51, uint8_t(seed)}, {52, uint8_t(seed >> 8)}});
  }
  static Bytes tableSeed(uint32_t page) {
    const uint8_t* t = sim::c7871::kSeedTable + 4 * ((page / 16) % 8);
    return block(0xD1, 128, 0x56, {{49, uint8_t(page % 256)}, {51, t[0]}, {52, t[1]}, {53, t[2]}, {54, t[3]}, {55, 1}});
  }
  static Bytes writeSpare() { return block(0xD1, 32, 0x58, {{52, 128}}); }
  Bytes pointerContent() {
    Bytes b(4096);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 3 + 1);
    return b;
  }
  Bytes stored(uint32_t page, size_t bytes) {
    const Bytes p = sim::nand::pageData(drive(), 0, 0, kBlock, page);
    return Bytes(p.begin(), p.begin() + static_cast<ptrdiff_t>(bytes));
  }
};

}  // namespace

TEST_F(CodePages7871, ThePointerPageGoesToTheLastCodePageAndReadsBack) {
  struct Row {
    const char* name;
    uint8_t useTable;
    uint32_t dummyMode;
    std::vector<Bytes> setup;
  };
  const Bytes ecc7 = block(0xD1, 128, 0x50, {{49, 7}});
  const Row rows[] = {
      {"the fixed seed", 0, 0, {seedBlock(0), seedBlock(7), ecc7, writeSpare()}},
      {"the seed table and the dummy-frame mode", 1, 1,
       {seedBlock(0), seedBlock(7), ecc7, block(0xD1, 128, 0x57), tableSeed(7), writeSpare()}},
  };
  uint32_t blockNumber = kBlock;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->UseSeedTable = r.useTable;
    c->CodeWriteSettings[4] = r.dummyMode;
    c->CodePageCount = 8;
    sim::vendor::clearJournal(drive());
    Bytes content = pointerContent();
    EXPECT_EQ(c->WriteCPCode(content.data(), 0, blockNumber, c.get(), 0, 1, 0), 0);
    EXPECT_EQ(Bytes(content.begin() + 4, content.begin() + 8), Bytes(4, 0));
    const Bytes p = sim::nand::pageData(drive(), 0, 0, blockNumber, 7);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4096), content);
    EXPECT_EQ(setup(), r.setup);
    // Three quarters of the 16 KiB page go out and come back.
    const auto b = blocks();
    ASSERT_GE(b.size(), r.setup.size() + 1);
    EXPECT_EQ(b[r.setup.size()], block(0xD1, 3072, 0x51, {{53, 0x30}}));
    EXPECT_NE(std::find(b.begin(), b.end(), block(0xD2, 3072, 0xD1, {{53, 0x30}})), b.end());
    EXPECT_NE(std::find(b.begin(), b.end(), block(0xD1, 32, 0x58, {{49, 1}, {52, 128}})), b.end());
    EXPECT_NE(c->logText().find("ce  0 ,blk    " + std::to_string(blockNumber) + " ,page     7 ,writeCodePageDiff=0 \n"),
              std::string::npos);
    ++blockNumber;
  }
}

TEST_F(CodePages7871, APointerPageThatDoesNotReadBackAnswers2) {
  c->CodePageCount = 8;
  sim::nand::setProgramFails(drive(), 0, 0, kBlock, 7);
  Bytes content = pointerContent();
  EXPECT_EQ(c->WriteCPCode(content.data(), 0, kBlock, c.get(), 0, 1, 0), 2);
  EXPECT_EQ(c->logText().find("writeCodePageDiff=0 "), std::string::npos);
  EXPECT_NE(c->logText().find("ce  0 ,blk    50 ,page     7 ,writeCodePageDiff="), std::string::npos);

  // From the copies: the page comes from the copy of its index, not from the content given.
  sim::nand::setProgramFails(drive(), 0, 0, kBlock, 7, false);
  const uint32_t bytes = 16384 + 1024;
  c->PageCopies = new uint8_t*[8];
  c->PageCopyCount = 8;
  for (uint32_t i = 0; i < 8; ++i) {
    c->PageCopies[i] = new uint8_t[bytes];
    std::memset(c->PageCopies[i], 0x30 + i, bytes);
  }
  std::memset(c->PageCopies[7] + 4, 0, 4);
  EXPECT_EQ(c->WriteCPCode(content.data(), 0, kBlock + 1, c.get(), 0, 1, 1), 0);
  const Bytes p = sim::nand::pageData(drive(), 0, 0, kBlock + 1, 7);
  Bytes copy(4096, 0x37);
  std::fill_n(copy.begin() + 4, 4, 0);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 4096), copy);
  EXPECT_TRUE(UFWTakeCheckReports().empty());

  // Refused, nothing sent: no page count; a copy the copies do not hold.
  sim::vendor::clearJournal(drive());
  c->CodePageCount = 0;
  EXPECT_EQ(c->WriteCPCode(content.data(), 0, kBlock, c.get(), 0, 1, 0), 2);
  c->CodePageCount = 9;
  EXPECT_EQ(c->WriteCPCode(content.data(), 0, kBlock, c.get(), 0, 1, 1), 2);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(UFWTakeCheckReports().size(), 2u);
}

// The page lands and reads back alike, but a command of the write or of its read back was
// refused: the page is no page checked.
TEST_F(CodePages7871, APointerPageWhoseCommandWasRefusedAnswers2) {
  c->CodePageCount = 8;
  struct Row {
    const char* name;
    uint8_t sub;
    int after;  // blocks of that sub-op that pass first
  } rows[] = {
      {"the read back's spare entry", 0x58, 1},
  };
  uint32_t blockNumber = kBlock;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x78710000 | r.sub;
    f.blockFailed = true;
    f.after = r.after;
    f.remaining = 1;
    drive().faults().add(f);
    Bytes content = pointerContent();
    EXPECT_EQ(c->WriteCPCode(content.data(), 0, blockNumber, c.get(), 0, 1, 0), 2);
    drive().faults().clear();
    const Bytes p = sim::nand::pageData(drive(), 0, 0, blockNumber, 7);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4096), content) << "the page landed";
    EXPECT_NE(c->logText().find("ce  0 ,blk    " + std::to_string(blockNumber) + " ,page     7 ,writeCodePageDiff=0 \n"),
              std::string::npos)
        << "and read back alike";
    ++blockNumber;
  }
}

TEST_F(CodePages7871, APointerPageReadBackWithFlippedBitsByTheDirectCommands) {
  // Out of sequencer mode the page goes out and comes back by handle; the read flips bits of its
  // first KiB: up to 10 a KiB pass the compare.
  c->UseSQL(false);
  c->CodePageCount = 8;
  struct Row {
    uint32_t flips;
    int result;
  };
  uint32_t blockNumber = kBlock;
  for (const Row r : {Row{10, 0}, Row{11, 2}}) {
    SCOPED_TRACE(r.flips);
    sim::nand::setReadBitFlips(drive(), 0, 0, blockNumber, 7, {r.flips});
    Bytes content = pointerContent();
    EXPECT_EQ(c->WriteCPCode(content.data(), 0, blockNumber, c.get(), 0, 0, 0), r.result);
    const Bytes p = sim::nand::pageData(drive(), 0, 0, blockNumber, 7);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4096), content) << "the flash holds the page; the read flipped it";
    EXPECT_NE(c->logText().find("ce  0 ,blk    " + std::to_string(blockNumber) +
                                " ,page     7 ,writeCodePageDiff=" + std::to_string(r.flips) + " \n"),
              std::string::npos);
    ++blockNumber;
  }
}

TEST_F(CodePages7871, DummyPagesFillTheBlockAndEveryPageIsTried) {
  c->CodePageCount = 60;
  sim::nand::setProgramFails(drive(), 0, 0, kBlock, 61);
  EXPECT_NE(c->WriteDummyCode(nullptr, 0, kBlock, c.get(), 0, 1), 0);
  for (uint32_t p : {60u, 62u, 63u}) EXPECT_EQ(stored(p, 12288), Bytes(12288, 0xAA)) << p;
  EXPECT_EQ(stored(61, 16), Bytes(16, 0xFF));
  EXPECT_NE(c->logText().find("Write Dummy Page, ce  0 ,blk    50 ,page    60 ~ page    64 \n"), std::string::npos);

  // Each page: the two seeds, the 'P' entry, the write; nothing read back, no ECC mode.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(c->WriteDummyCode(nullptr, 1, kBlock, c.get(), 0, 1), 0);
  size_t writes = 0;
  for (const Bytes& b : blocks()) {
    EXPECT_NE(b[48], 0x50);
    // The leaf's status reads take a few bytes; a page read back would take thousands.
    EXPECT_FALSE(b[0] == 0xD2 && b[48] == 0xD1 && le32(&b[40]) >= 1024);
    if (b[48] == 0x51) ++writes;
  }
  EXPECT_EQ(writes, 4u);
}

TEST_F(CodePages7871, DummyPagesPast128TakeTheSeedTableFromItsStart) {
  c->UseSeedTable = 1;
  c->fh().PagePerBlock = 132;
  c->CodePageCount = 126;
  c->WriteDummyCode(nullptr, 0, kBlock, c.get(), 0, 1);
  std::vector<Bytes> tables;
  for (const Bytes& b : blocks())
    if (b[48] == 0x56 && b[55] == 1) tables.push_back(b);
  ASSERT_EQ(tables.size(), 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(tables[i], tableSeed(126 + i)) << i;
}

TEST_F(CodePages7871, ThePointerPageReadSendsTheSetupAndReadsWithoutWriting) {
  c->CodePageCount = 8;
  c->UseSeedTable = 1;  // not sent by the read
  EXPECT_EQ(c->ReadCPCode(nullptr, 0, 10, c.get(), 0, 1), 0);
  const auto b = blocks();
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(std::vector<Bytes>(b.begin(), b.begin() + 4),
            (std::vector<Bytes>{seedBlock(0), seedBlock(7), block(0xD1, 128, 0x50, {{49, 7}}), writeSpare()}));
  EXPECT_EQ(b[4], block(0xD1, 32, 0x58, {{49, 1}, {52, 128}}));
  for (const Bytes& k : b) EXPECT_NE(k[48], 0x51) << "no data goes out";
  EXPECT_NE(std::find(b.begin(), b.end(), block(0xD2, 4096, 0xD1, {{53, 0x40}})), b.end()) << subOps(b);
}

TEST_F(CodePages7871, TheDirectFormWritesThePagesWithTheirInPageEntries) {
  c->UseSQL(false);
  c->CodePageCount = 62;
  EXPECT_EQ(c->WriteDummyCode(nullptr, 0, kBlock, c.get(), 0, 0), 0);
  for (uint32_t p : {62u, 63u}) {
    const Bytes page = sim::nand::pageData(drive(), 0, 0, kBlock, p);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 16384), Bytes(16384, 0xAA)) << p;
    EXPECT_EQ(Bytes(page.begin() + 16384, page.begin() + 16400),
              (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0x12, 0xF3, 'P', 0xFF, 0, 0, 0, 0, 0, 0x90, 0, 0}))
        << p;
  }
  for (const Bytes& k : blocks()) EXPECT_NE(k[48], 0x56) << "no seed without the sequencer";
}

TEST_F(Pages7871, PointerPageCountsAndTheImageHeader) {
  struct Row {
    const char* name;
    uint8_t maker;
    uint8_t n48r;
    uint32_t a, b, count;
    size_t at;
    uint16_t value;
  };
  const Row rows[] = {
      {"Toshiba", 0x98, 0, 0, 0, 0x1234, 272, 0x1234},
      {"Micron times 4", 0x2C, 0, 1, 1, 0x100, 278, 0x400},
      {"Intel times 4", 0x89, 0, 3, 0, 5, 284, 20},
      {"Micron N48R as given", 0x2C, 1, 0, 1, 7, 274, 7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->fh().id[0] = r.maker;
    c->fh().bN48R = r.n48r;
    Bytes page(4096, 0x11);
    c->BuildCPBuffer(page.data(), r.a, r.b, r.count);
    std::map<size_t, uint8_t> m;
    put16(m, r.at, r.value);
    EXPECT_EQ(page, overlay(Bytes(4096, 0x11), m));
  }
  Bytes page(4096, 0x11);
  c->BuildCPBuffer(page.data(), 955, 1, 1);  // 272 + 3820 + 2: the last two bytes
  EXPECT_EQ(page[4094], 1);
  c->BuildCPBuffer(page.data(), 955, 2, 1);
  c->BuildCPBuffer(page.data(), 0xFFFFFFFF, 0, 1);
  EXPECT_EQ(UFWTakeCheckReports().size(), 2u);

  // The image header: the sizes of a marked image, the check values cleared; else nothing.
  Bytes image = testsupport::codeImage("V1", {64, 0, 33});
  image[128 + 10] = 9;  // the sixth size
  for (uint32_t& crc : c->SectionCRC) crc = 0xDEAD;
  c->ParseCodeBlockHeader(image.data());
  EXPECT_EQ(std::vector<uint16_t>(c->SectionSectors, c->SectionSectors + 6), (std::vector<uint16_t>{64, 0, 33, 0, 0, 9}));
  EXPECT_EQ(std::vector<uint32_t>(c->SectionCRC, c->SectionCRC + 5), std::vector<uint32_t>(5, 0));
  image[0] = 'X';
  image[128] = 1;
  for (uint32_t& crc : c->SectionCRC) crc = 0xDEAD;
  c->ParseCodeBlockHeader(image.data());
  c->ParseCodeBlockHeader(nullptr);
  EXPECT_EQ(c->SectionSectors[0], 64);
  EXPECT_EQ(c->SectionCRC[0], 0xDEADu);
}

// ---- The code block ----

namespace {

class CodeBlock7871 : public CodePages7871 {
 protected:
  Bytes image = testsupport::codeImage("V2", {64, 0, 32});
  Bytes params = pattern(2048, 7), pad = pattern(64, 11), d1 = pattern(4 * 50, 13), d3 = pattern(4 * 350, 17);
  static Bytes pattern(size_t n, uint8_t k) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * k + 1);
    return b;
  }
  int write(uint32_t blockNumber, uint8_t pointerLater = 1, uint8_t readOnly = 0, uint8_t fromCopies = 0,
            const void* source = nullptr, uint8_t inMemory = 1) {
    c->CodeWriteSettings[7] = static_cast<uint32_t>(image.size());
    return c->writeFWCode(source ? source : image.data(), nullptr, 0, blockNumber, c.get(), 0, nullptr, nullptr, nullptr,
                          0xFFFFFFFF, 0, 2, 0, d1.data(), d3.data(), 0, 0, 0, 0, 0, 0, 1, params.data(), pointerLater,
                          pad.data(), inMemory, readOnly, fromCopies);
  }
  Bytes storedAt(uint32_t blockNumber, uint32_t page, size_t from, size_t bytes) {
    const Bytes p = sim::nand::pageData(drive(), 0, 0, blockNumber, page);
    return Bytes(p.begin() + static_cast<ptrdiff_t>(from), p.begin() + static_cast<ptrdiff_t>(from + bytes));
  }
  Bytes imageAt(size_t from, size_t bytes) {
    return Bytes(image.begin() + static_cast<ptrdiff_t>(from), image.begin() + static_cast<ptrdiff_t>(from + bytes));
  }
};

}  // namespace

// Two-bit flash: the sequencer's SLC writes reach 32 of the block's 64 pages (the even ones). A
// code block of 33 pages fits the block but not them: refused with nothing sent; one of 32 is
// written, and its dummy pages end where the SLC pages end.
TEST_F(CodeBlock7871, TheSequencersSlcPagesBoundTheCodeBlockAndItsDummyPages) {
  part = testsupport::FlashPart::ToshibaMlc;
  c.reset();
  m.reset();
  ASSERT_NO_FATAL_FAILURE(SetUp());
  ASSERT_EQ(c->GetSQLCmd()->GroupPagesD1(), 32u);
  struct Row {
    uint16_t codePages;  // of 32 sectors each: the block takes five more
    int result;
  } rows[] = {{28, 1}, {27, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.codePages + 5);
    image = testsupport::codeImage("V2", {static_cast<uint16_t>(r.codePages * 32)});
    sim::vendor::clearJournal(drive());
    sim::nand::clearScriptJournal(drive());
    EXPECT_EQ(write(kBlock, 0), r.result);
    if (r.result != 0) {
      EXPECT_NE(c->logText().find("W35 FW code write refused: 33 pages for the 32 SLC pages of a block\n"),
                std::string::npos);
      EXPECT_TRUE(sim::nand::scriptJournal(drive()).empty()) << "nothing reached the flash";
      continue;
    }
    EXPECT_EQ(c->CodePageCount, 32u);
    c->CodePageCount = 30;
    EXPECT_EQ(c->WriteDummyCode(nullptr, 0, kBlock, c.get(), 0, 1), 0);
    EXPECT_NE(c->logText().find("Write Dummy Page, ce  0 ,blk    50 ,page    30 ~ page    32 \n"), std::string::npos);
  }
}

TEST_F(CodeBlock7871, AHynixBlockHoldsItsPagesInOrder) {
  ASSERT_EQ(write(kBlock), 0);
  // Section 0 on pages 2-3, the empty section 1 skipped, section 2 on page 4; the trailer on 5,
  // the parameter page on 6, the retry page on 7 and the pointer page on 8.
  const Bytes id = storedAt(kBlock, 0, 0, 4096);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 3), (Bytes{'I', 'D', 0x12}));
  EXPECT_EQ(u16(&id[36]), 8);
  EXPECT_EQ(u16(&id[223]), 7);
  EXPECT_EQ(id[225], 1);  // 4 logical CEs x 400 bytes fit one 4 KiB unit
  EXPECT_EQ(Bytes(id.begin() + 20, id.begin() + 24), Bytes(4, 0));
  EXPECT_EQ(c->CodePageCount, 9u);
  EXPECT_EQ(storedAt(kBlock, 1, 0, 1024), imageAt(0, 1024));
  EXPECT_EQ(storedAt(kBlock, 2, 0, 16384), imageAt(512, 16384));
  EXPECT_EQ(storedAt(kBlock, 3, 0, 16384), imageAt(512 + 16384, 16384));
  EXPECT_EQ(storedAt(kBlock, 4, 0, 16384), imageAt(512 + 32768, 16384));
  EXPECT_EQ(storedAt(kBlock, 5, 0, 2560), imageAt(512 + 49152, 2560));
  Bytes moved(params.begin() + 128, params.begin() + 384);
  moved[177 - 150] = 0;  // CodeWriteSettings[5]
  EXPECT_EQ(storedAt(kBlock, 6, 150, 256), moved);
  EXPECT_EQ(storedAt(kBlock, 6, 2038, 1), Bytes{2});
  EXPECT_EQ(storedAt(kBlock, 7, 0, 200), d1);
  EXPECT_EQ(storedAt(kBlock, 7, 2048, 1400), d3);
  const Bytes cp = storedAt(kBlock, 8, 0, 4096);
  EXPECT_EQ(Bytes(cp.begin(), cp.begin() + 3), (Bytes{'C', 'P', 1}));
  EXPECT_EQ(u16(&cp[384 + 32]), 4);  // section 2's first page
  EXPECT_EQ(count(c->logText(), "writeCodePageDiff=0 \n"), 9u);
  // The Hynix TLC16 mode: the SLC scripts start with C2 DA.
  bool da = false;
  for (const auto& s : sim::nand::scriptJournal(drive()))
    for (size_t i = 0; i + 1 < s.script.size(); ++i) da = da || (s.script[i] == 0xC2 && s.script[i + 1] == 0xDA);
  EXPECT_TRUE(da);
  // Each page program of that mode ends with the reset: C2 FF and a wait.
  const auto holds = [](const Bytes& script, const Bytes& run) {
    return std::search(script.begin(), script.end(), run.begin(), run.end()) != script.end();
  };
  size_t programs = 0;
  for (const auto& s : sim::nand::scriptJournal(drive())) {
    if (s.dataOutLength == 0) continue;
    ++programs;
    EXPECT_TRUE(holds(s.script, {0xC2, 0xDA}) && holds(s.script, {0xC2, 0xFF, 0xCB}));
  }
  EXPECT_EQ(programs, 9u);
}

TEST_F(CodeBlock7871, ThePointerPageLaterReadOnlyAndAMismatch) {
  ASSERT_EQ(write(kBlock, 0), 0);
  EXPECT_EQ(storedAt(kBlock, 8, 0, 16), Bytes(16, 0xFF)) << "the pointer page waits";
  ASSERT_NE(c->GetCodeBuffer(), nullptr);
  EXPECT_EQ(Bytes(c->GetCodeBuffer(), c->GetCodeBuffer() + 4096), Bytes(c->CodePointerPage, c->CodePointerPage + 4096));
  EXPECT_EQ(c->WriteCPCode(c->GetCodeBuffer(), 0, kBlock, c.get(), 0, 1, 0), 0);
  EXPECT_EQ(storedAt(kBlock, 8, 0, 4096), Bytes(c->GetCodeBuffer(), c->GetCodeBuffer() + 4096));

  // Read-only: nothing written, every page kept.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(write(kBlock, 1, 1), 0);
  for (const Bytes& k : blocks()) EXPECT_NE(k[48], 0x51);
  ASSERT_EQ(c->PageCopyCount, 9u);
  EXPECT_EQ(Bytes(c->PageCopies[2], c->PageCopies[2] + 16384), imageAt(512, 16384));

  // A page that does not read back ends the write with 2.
  sim::nand::setProgramFails(drive(), 0, 0, kBlock + 1, 3);
  EXPECT_EQ(write(kBlock + 1), 2);
  EXPECT_EQ(storedAt(kBlock + 1, 4, 0, 16), Bytes(16, 0xFF));

  // A read-only pass whose first read fails: 4, and no page is logged as read.
  failBlock(0xD1);
  EXPECT_EQ(write(kBlock, 1, 1), 4);
  EXPECT_EQ(count(c->logText(), "Read from Flash success!"), 9u) << "the earlier pass's pages only";
  drive().faults().clear();

  // A later write of another image through the same object takes that image's pointer page.
  image = testsupport::codeImage("V3", {32, 0, 64});
  ASSERT_EQ(write(kBlock + 2, 0), 0);
  ASSERT_NE(c->GetCodeBuffer(), nullptr);
  EXPECT_EQ(u16(c->GetCodeBuffer() + 384 + 32), 3) << "section 2 behind one page of section 0";
  EXPECT_EQ(Bytes(c->GetCodeBuffer(), c->GetCodeBuffer() + 4096), Bytes(c->CodePointerPage, c->CodePointerPage + 4096));
}

TEST_F(CodeBlock7871, RefusalsSendNothing) {
  struct Row {
    const char* name;
    std::function<void(Cmd7871&, Bytes&)> setup;
    bool fileImage;
  };
  const Row rows[] = {
      {"an in-memory image without its length", [](Cmd7871& k, Bytes&) { k.CodeWriteSettings[7] = 0; }, false},
      {"4 KiB pages", [](Cmd7871& k, Bytes&) { k.fh().PageSizeK = 4; }, false},
      {"32 KiB pages", [](Cmd7871& k, Bytes&) { k.fh().PageSizeK = 32; }, false},
      {"no plane", [](Cmd7871& k, Bytes&) { k.fh().Plane() = 0; }, false},
      {"Hynix 8 KiB pages", [](Cmd7871& k, Bytes&) { k.fh().PageSizeK = 8; }, false},
      {"a 33-sector section on 16 KiB pages", [](Cmd7871&, Bytes& im) { im = testsupport::codeImage("V2", {33}); },
       false},
      {"no mark", [](Cmd7871&, Bytes& im) { im[0] = 'X'; }, false},
      {"an image cut short", [](Cmd7871&, Bytes& im) { im.resize(im.size() - 1); }, false},
      {"a missing file", [](Cmd7871&, Bytes&) {}, true},
      // The Hynix block of this image takes 9 pages.
      {"a code block longer than the flash block", [](Cmd7871& k, Bytes&) { k.fh().PagePerBlock = 8; }, false},
  };
  const uint32_t pagesPerBlock = c->fh().PagePerBlock;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    image = testsupport::codeImage("V2", {64, 0, 32});
    c->fh().PageSizeK = 16;
    c->fh().Plane() = 1;
    c->fh().PagePerBlock = pagesPerBlock;
    r.setup(*c, image);
    sim::vendor::clearJournal(drive());
    int result = 0;
    if (r.name == std::string("an in-memory image without its length"))
      result = c->writeFWCode(image.data(), nullptr, 0, kBlock, c.get(), 0, nullptr, nullptr, nullptr, 0, 0, 2, 0,
                              d1.data(), d3.data(), 0, 0, 0, 0, 0, 0, 1, params.data(), 1, pad.data(), 1, 0, 0);
    else
      result = r.fileImage ? write(kBlock, 1, 0, 0, "missing.bin", 0) : write(kBlock);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(journal().empty());
  }
  // From copies without copies of every page.
  c->fh().PageSizeK = 16;
  c->fh().PagePerBlock = pagesPerBlock;
  image = testsupport::codeImage("V2", {64, 0, 32});
  EXPECT_EQ(write(kBlock, 1, 0, 1), 1);
  EXPECT_TRUE(journal().empty());

  // A file image without the length setting is read whole.
  std::ofstream("fw.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  c->CodeWriteSettings[7] = 0;
  EXPECT_EQ(c->writeFWCode("fw.bin", nullptr, 0, kBlock, c.get(), 0, nullptr, nullptr, nullptr, 0xFFFFFFFF, 0, 2, 0,
                           d1.data(), d3.data(), 0, 0, 0, 0, 0, 0, 1, params.data(), 1, pad.data(), 0, 0, 0),
            0);
  EXPECT_NE(c->logText().find("W35 FW file name=fw.bin\n"), std::string::npos);
  EXPECT_EQ(storedAt(kBlock, 4, 0, 16384), imageAt(512 + 32768, 16384));
}

TEST_F(CodeBlock7871, TheParameterPageByItsSource) {
  struct Row {
    const char* name;
    uint8_t useCopy, useTable;
    std::vector<std::pair<size_t, Bytes>> regions;
  };
  Bytes copy(16384);
  for (size_t i = 0; i < copy.size(); ++i) copy[i] = uint8_t(i * 19 + 3);
  const auto from = [](const Bytes& b, size_t at, size_t n) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
  };
  const Row rows[] = {
      {"the AP parameter copy", 1, 0, {{0, from(copy, 0, 119)}, {178, from(copy, 178, 1000 - 178)}}},
      {"the caller's block, seed table", 0, 1, {{516, from(params, 128, 256)}, {1286, from(params, 64, 512)}}},
      {"the caller's block, fixed seed", 0, 0,
       {{1430, from(params, 32, 2)}, {1434, from(params, 64, 512)}, {2046, from(params, 2046, 1)}}},
  };
  uint32_t blockNumber = kBlock;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    c->initialContentFromFile(nullptr, pattern(8192, 23).data(), nullptr, 0);
    std::memcpy(c->ApParamCopy, copy.data(), copy.size());
    c->UseApParamCopy = r.useCopy;
    c->UseSeedTable = r.useTable;
    c->CodeWriteSettings[5] = 0x15E;
    ASSERT_EQ(write(blockNumber), 0);
    for (const auto& [at, bytes] : r.regions) EXPECT_EQ(storedAt(blockNumber, 6, at, bytes.size()), bytes) << at;
    EXPECT_EQ(storedAt(blockNumber, 6, 177, 1), Bytes{0x5E});
    EXPECT_EQ(storedAt(blockNumber, 6, 2038, 1), Bytes{2});
    // The pad page stays past the parameter block.
    EXPECT_EQ(storedAt(blockNumber, 6, 4096, 4096), from(pattern(8192, 23), 4096, 4096));
    ++blockNumber;
  }
}

TEST_F(CodeBlock7871, AHynixTableOfTwoPagesAndAFailedReadBack) {
  const Bytes table = pattern(2 * 16384, 29);
  c->initialContentFromFile(nullptr, nullptr, table.data(), static_cast<uint32_t>(table.size()));
  ASSERT_EQ(write(kBlock), 0);
  const Bytes id = storedAt(kBlock, 0, 0, 4096);
  EXPECT_EQ(id[218], 2);
  EXPECT_EQ(id[216], 7);  // the parameter page's index + 1
  EXPECT_EQ(id[217], 0);
  EXPECT_EQ(u16(&id[36]), 10);
  EXPECT_EQ(u16(&id[223]), 9);
  EXPECT_EQ(storedAt(kBlock, 7, 0, 16384), Bytes(table.begin(), table.begin() + 16384));
  EXPECT_EQ(storedAt(kBlock, 8, 0, 16384), Bytes(table.begin() + 16384, table.end()));
  EXPECT_EQ(storedAt(kBlock, 9, 0, 200), d1);
  EXPECT_EQ(storedAt(kBlock, 10, 0, 2), (Bytes{'C', 'P'}));

  // The read-back command failing ends the write at its page with 4.
  sim::vendor::clearJournal(drive());
  failBlock(0xD1);
  EXPECT_EQ(write(kBlock + 1), 4);
  size_t writes = 0;
  for (const Bytes& k : blocks()) writes += k[48] == 0x51;
  EXPECT_EQ(writes, 1u);
}

TEST_F(CodeBlock7871, TheSeedTableSkipsTheTableAndRetryPagesAndThe4KiBKindsWriteThreeQuarters) {
  // I H C C C S A T T R P: the Hynix table of two pages, the retry-record page, the pointer page.
  const Bytes table = pattern(2 * 16384, 29);
  c->initialContentFromFile(nullptr, nullptr, table.data(), static_cast<uint32_t>(table.size()));
  c->UseSeedTable = 1;
  c->CodeWriteSettings[4] = 1;
  uint32_t blockNumber = kBlock;
  for (uint32_t pageSize : {16384u}) {
    SCOPED_TRACE(pageSize);
    c->fh().PageSize = pageSize;
    sim::vendor::clearJournal(drive());
    ASSERT_EQ(write(blockNumber), 0);
    EXPECT_EQ(storedAt(blockNumber, 2, 0, 16384), imageAt(512, 16384));
    // For each page program (51h), whether a seed-table block (56h, byte 55 set) came since the
    // last one, and the words it sent.
    std::vector<bool> seeded;
    std::vector<uint32_t> words;
    bool table56 = false;
    for (const Bytes& k : blocks()) {
      if (k[48] == 0x56 && k[55] == 1) table56 = true;
      if (k[48] != 0x51) continue;
      seeded.push_back(table56);
      words.push_back(k[40] | k[41] << 8 | k[42] << 16 | uint32_t(k[43]) << 24);
      table56 = false;
    }
    EXPECT_EQ(seeded, (std::vector<bool>{true, true, true, true, true, true, true, false, false, false, true}));
    const uint32_t whole = pageSize / 4, small = pageSize * 3 / 4 / 4;
    EXPECT_EQ(words, (std::vector<uint32_t>{small, small, whole, whole, whole, small, whole, whole, whole, whole, small}));
    ++blockNumber;
  }
}

TEST_F(CodeBlock7871, FromCopiesTakesTheIdParameterRetryAndPointerPages) {
  ASSERT_EQ(write(kBlock), 0);
  ASSERT_EQ(write(kBlock, 1, 1), 0);
  ASSERT_EQ(c->PageCopyCount, 9u);
  // Copies that differ from what the builders would make: the pages come from them.
  for (uint32_t p : {0u, 6u, 7u, 8u}) std::memset(c->PageCopies[p] + 100, 0x5A, 8);
  ASSERT_EQ(write(kBlock + 1, 1, 0, 1), 0);
  for (uint32_t p : {0u, 6u, 7u, 8u}) {
    const size_t bytes = p == 0 || p == 8 ? 4096 : p == 6 ? 8192 : 16380;
    EXPECT_EQ(storedAt(kBlock + 1, p, 0, bytes), Bytes(c->PageCopies[p], c->PageCopies[p] + bytes)) << p;
    EXPECT_EQ(storedAt(kBlock + 1, p, 100, 8), Bytes(8, 0x5A)) << p;
  }
  // The code pages come from the image.
  EXPECT_EQ(storedAt(kBlock + 1, 2, 0, 16384), imageAt(512, 16384));
}

TEST_F(CodeBlock7871, ThePointerPageLaterThenTheDummyPagesAndTheBlockBoots) {
  // Below the seeded firmware blocks: the boot finds this block first.
  constexpr uint32_t kLow = 5;
  sim::nand::clearProgramLog(drive(), 0);
  ASSERT_EQ(write(kLow, 0), 0);
  const uint32_t n = c->CodePageCount;
  ASSERT_EQ(n, 9u);
  // Page N - 1 neither written nor read.
  for (const auto& e : sim::nand::programLog(drive(), 0)) EXPECT_LT(e.page, n - 1);
  EXPECT_EQ(count(c->logText(), "writeCodePageDiff=0 \n"), n - 1);
  EXPECT_EQ(count(c->logText(), "page     8 ,writeCodePageDiff"), 0u);
  ASSERT_NE(c->GetCodeBuffer(), nullptr);

  // The block table names this block in slot 0 of CE 0, as the writer's update fills it: the
  // boot code runs only the blocks the table names.
  c->BuildCPBuffer(c->GetCodeBuffer(), 0, 0, kLow);
  ASSERT_EQ(c->WriteCPCode(c->GetCodeBuffer(), 0, kLow, c.get(), 0, 1, 0), 0);
  EXPECT_EQ(storedAt(kLow, n - 1, 0, 3), (Bytes{'C', 'P', 1}));
  EXPECT_EQ(storedAt(kLow, n - 1, 272, 2), (Bytes{kLow, 0}));
  EXPECT_EQ(storedAt(kLow, n - 1, 4, 4), Bytes(4, 0));
  EXPECT_EQ(storedAt(kLow, n - 1, 16384 + 6, 1), Bytes{'P'});

  ASSERT_EQ(c->WriteDummyCode(nullptr, 0, kLow, c.get(), 0, 1), 0);
  const uint32_t perBlock = c->fh().PagePerBlock;
  ASSERT_EQ(perBlock, 64u);
  for (uint32_t p = n; p < perBlock; ++p) {
    // Three quarters of the page go out; the spare carries the 'P' entry.
    ASSERT_EQ(storedAt(kLow, p, 0, 12288), Bytes(12288, 0xAA)) << p;
    ASSERT_EQ(storedAt(kLow, p, 16384 + 6, 1), Bytes{'P'}) << p;
  }
  EXPECT_NE(c->logText().find("Write Dummy Page, ce  0 ,blk     5 ,page     9 ~ page    64 \n"), std::string::npos);

  // The ID page carries its 'I' mark from the write's spare entries, every CRC zero: it boots.
  EXPECT_EQ(storedAt(kLow, 0, 16384, 7), (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0x12, 0xCF, 'I'}));
  EXPECT_EQ(storedAt(kLow, 0, 20, 4), Bytes(4, 0));
  c->USB_ISPJumpCode(0);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_EQ(drive().spec().revision, "V2");
}

TEST_F(CodeBlock7871, TheDirectFormWritesAndReadsByHandleWithInPageEntries) {
  const Bytes table = pattern(16384, 29);
  c->initialContentFromFile(nullptr, nullptr, table.data(), static_cast<uint32_t>(table.size()));
  c->leaveSequencer = true;
  c->CodeWriteSettings[7] = static_cast<uint32_t>(image.size());
  ASSERT_EQ(c->writeFWCode(image.data(), nullptr, 0, kBlock, c.get(), 0, nullptr, nullptr, nullptr, 0xFFFFFFFF, 0, 2, 0,
                           d1.data(), d3.data(), 0, 0, 0, 0, 0, 0, 0, params.data(), 1, pad.data(), 1, 0, 0),
            0);
  const uint32_t n = c->CodePageCount;
  ASSERT_EQ(n, 10u) << "ID, header, three code pages, trailer, 'A', 'T', 'R', 'P'";
  // Each page: its data and, right behind it, the first in-page entry of its kind.
  const std::string kinds = "IHCCCSATRP";
  for (uint32_t p = 0; p < n; ++p) {
    const Bytes e = storedAt(kBlock, p, 16384, 16);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 4), (Bytes{0xCB, 0xFF, 0xFF, 0xFF})) << p;
    EXPECT_EQ(e[6], kinds[p]) << p;
    EXPECT_EQ(e[13], 0x90) << p;
  }
  EXPECT_EQ(storedAt(kBlock, 4, 16384 + 5, 1), Bytes{2}) << "section 2's page";
  EXPECT_EQ(storedAt(kBlock, 2, 0, 16384), imageAt(512, 16384));
  EXPECT_EQ(storedAt(kBlock, 7, 0, 16384), table);
  EXPECT_EQ(count(c->logText(), "writeCodePageDiff=0 \n"), n);

  // On the wire: one page write and one page read a page, each a CDB through the tunnel; ECC
  // modes for 'A', 'T' and 'R' only; no seed, spare-data or script block.
  size_t writes = 0, reads = 0, modes = 0;
  for (const auto& e : phases()) {
    if (e.cdb[2] != 0xC0) continue;
    const Bytes& k = e.dataOut;
    EXPECT_TRUE(k[48] != 0x56 && k[48] != 0x58 && k[48] != 0x51 && k[48] != 0x52) << std::hex << int(k[48]);
    modes += k[48] == 0x50;
  }
  for (const auto& e : phases())
    if (e.cdb[2] == 0xC1 && e.dataOut.size() >= 512 + 16384 && e.dataOut[0] == 0x06 && e.dataOut[1] == 0xF6) {
      writes += e.dataOut[2] == 0xEF;
      EXPECT_EQ(e.dataOut.size(), 512u + 16384 + 64);
    }
  for (const auto& e : phases())
    if (e.cdb[2] == 0xC1 && e.dataOut.size() == 512 && e.dataOut[0] == 0x06 && e.dataOut[1] == 0xF6 &&
        e.dataOut[2] != 0xEF)
      ++reads;
  EXPECT_EQ(writes, n);
  EXPECT_EQ(reads, n);
  EXPECT_EQ(modes, 3u);
}

namespace {

// The same drive with a Toshiba MLC part: no retry page, no table.
class ToshibaBlock7871 : public CodeBlock7871 {
 protected:
  ToshibaBlock7871() { part = testsupport::FlashPart::ToshibaMlc; }
};

}  // namespace

TEST_F(ToshibaBlock7871, WithoutATableTheBlockHoldsEPlusThreePages) {
  // Section 2 of 8 sectors fills one 4 KiB frame of its page.
  image = testsupport::codeImage("V3", {64, 0, 8});
  ASSERT_EQ(c->fh().maker(), 0x98);
  sim::nand::clearProgramLog(drive(), 0);
  ASSERT_EQ(write(kBlock), 0);
  // The pages the sequencer programmed, in order, read from the flash's log: the SLC writes of
  // this MLC part take the fast pages, so code page k lies on the k-th page programmed.
  std::vector<uint32_t> programmed;
  for (const auto& e : sim::nand::programLog(drive(), 0))
    if (e.die == 0 && e.block == kBlock) programmed.push_back(e.page);
  const uint32_t n = c->CodePageCount;
  ASSERT_EQ(programmed.size(), n);
  for (size_t k = 1; k < programmed.size(); ++k) EXPECT_LT(programmed[k - 1], programmed[k]);
  const auto page = [&](uint32_t k, size_t from, size_t bytes) { return storedAt(kBlock, programmed[k], from, bytes); };
  const Bytes cp = page(n - 1, 0, 4096);
  ASSERT_EQ(Bytes(cp.begin(), cp.begin() + 2), (Bytes{'C', 'P'}));
  const uint32_t e = u16(&cp[262]);
  EXPECT_EQ(n, e + 3);
  EXPECT_EQ(u16(&page(0, 36, 2)[0]), n - 1);
  // Each page's kind from the 'X' entries in its spare: ID, header, code, 'S', 'A', 'P'.
  std::string kinds;
  for (uint32_t k = 0; k < n; ++k) kinds += char(page(k, 16384 + 6, 1)[0]);
  EXPECT_EQ(kinds, "IH" + std::string(e - 2, 'C') + "SAP");
  // Code pages: an entry per 4 KiB frame filled, each with the section index.
  struct Code {
    uint32_t page;
    size_t entries;
    uint8_t section;
  };
  for (const Code& k : {Code{2, 4, 0}, Code{3, 4, 0}, Code{4, 1, 2}}) {
    const Bytes spare = page(k.page, 16384, 64);
    for (size_t i = 0; i < 4; ++i) {
      const Bytes record(spare.begin() + 16 * i, spare.begin() + 16 * i + 16);
      if (i < k.entries) {
        EXPECT_EQ(record[6], 'C') << k.page << " " << i;
        EXPECT_EQ(record[5], k.section) << k.page << " " << i;
      } else {
        EXPECT_EQ(record, Bytes(16, 0)) << k.page << " " << i;
      }
    }
  }
  EXPECT_EQ(page(4, 0, 4096), imageAt(512 + 32768, 4096));
}

// The sequencer code write of a block below the seeded firmware blocks (the boot finds it first),
// its pointer page later and its dummy pages, each step stopping at the first failure: every SCSI
// request of a sound write failed in turn, in each way a drive fails one. The write answers 0
// only when the drive, powered on into its firmware, runs the new image; otherwise it answers a
// failure and the drive boots an image, the old or the new.
TEST_F(CodeBlock7871, EveryStepOfTheSequencerCodeWriteFailedInTurn) {
  using testsupport::StepFault;
  constexpr uint32_t kLow = 5;
  const auto fresh = [this] {
    c.reset();
    m.reset();
    SetUp();
  };
  const auto codeWrite = [this] {
    if (int r = write(kLow, 0)) return r;
    c->BuildCPBuffer(c->GetCodeBuffer(), 0, 0, kLow);
    if (int r = c->WriteCPCode(c->GetCodeBuffer(), 0, kLow, c.get(), 0, 1, 0)) return r;
    return c->WriteDummyCode(nullptr, 0, kLow, c.get(), 0, 1);
  };
  // Power off and on into the firmware the flash holds.
  const auto boot = [this] {
    drive().faults().clear();
    drive().spec().sections["controller7871"]["startMode"] = static_cast<unsigned>(Mode::Firmware);
    sim::maker::powerCycle(drive());
  };
  // Two makers' sequencer scripts: Hynix 3-D TLC and Micron N28A.
  for (testsupport::FlashPart flashPart : {testsupport::FlashPart::Hynix3dTlc, testsupport::FlashPart::MicronN28a}) {
    SCOPED_TRACE(int(flashPart));
    part = flashPart;
    ASSERT_NO_FATAL_FAILURE(fresh());
    (*m)->log().clear();
    ASSERT_EQ(codeWrite(), 0);
    const std::vector<testsupport::SweptRequest> sound = testsupport::sweptRequests(**m, 0);
    boot();
    ASSERT_EQ(drive().spec().revision, "V2");
    testsupport::SweepTally tally;
    tally.requests = sound.size();
    tally.step = testsupport::sweepStep(sound.size());
    // The set-up commands of the first pages (seeds, ECC modes, frame dummies, seed table, spare
    // entries) come before anything is written, few and each one decisive: every one of them is
    // failed, the rest at the stride.
    constexpr size_t kEveryOneBefore = 40;
    for (size_t k = 0; k < sound.size(); k += k < kEveryOneBefore ? 1 : tally.step)
      for (StepFault way : {StepFault::Refused, StepFault::Short, StepFault::Failed, StepFault::Gone}) {
        if (!testsupport::stepFaultApplies(way, sound[k])) continue;
        ASSERT_NO_FATAL_FAILURE(fresh());
        (*m)->log().clear();
        int result;
        {
          testsupport::StepFaultArm arm(**m, 0, k, testsupport::stepFaults(way, sound[k]));
          result = codeWrite();
        }
        ++tally.runs;
        tally.successes += result == 0;
        boot();
        const std::string where = "request " + std::to_string(k) + " (" + sound[k].text() + ") " +
                                  testsupport::stepFaultName(way) + ": result " + std::to_string(result);
        ASSERT_EQ(sim::c7871::mode(drive()), Mode::Firmware) << where << ": the drive boots no image";
        if (result == 0) {
          ASSERT_EQ(drive().spec().revision, "V2") << where;
        } else {
          const std::string runs = drive().spec().revision;
          ASSERT_TRUE(runs == "KLU1B05" || runs == "V2") << where << ": runs " << runs;
        }
      }
    std::printf("[ sweep    ] sequencer code write, part %d: %s\n", int(flashPart), tally.summary().c_str());
  }
}
