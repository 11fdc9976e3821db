// The flash-information table, the lookup of the drive's flash, the CE scans, the classification
// of the part and the flash parameters of the log, on tables the tests write and the simulated
// drive's flash IDs.
#include <QFile>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "FirmwarePackage.h"
#include "FlashInfoCsv.h"
#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "UpdaterTestSupport.h"
#include "fuzz/FlashInfoFuzzEntry.h"

using namespace fwtest;
using testsupport::flashInfoHeader;
using testsupport::flashInfoRow;

namespace {

// Most tests here write a CSV text, hand it to load() and ask lookup() for a row by its ID bytes;
// the result lands in r. The two steps share t, so a lookup sees the table loaded last. Tests that
// need a drive use the base class's simulated one through c and read the lines it emitted.
class FlashTable : public CommandObjectTest {
 protected:
  USBSCSI7871 t;  // a table and a record without a drive
  std::unique_ptr<FH_Paramater> r = std::make_unique<FH_Paramater>();

  void load(USBSCSI7871& o, const std::string& text) {
    // Exactly the text's bytes, no terminator behind them.
    std::vector<unsigned char> bytes(text.begin(), text.end());
    o.LoadBuf(bytes.data(), static_cast<long>(bytes.size()));
  }
  void load(const std::string& text) { load(t, text); }
  // The ID buffer holds 16 bytes for each CE: id is CE 0 at byte 0, more[0] is CE 1 at byte 16,
  // more[2] is CE 3 at byte 48. CEs not given stay zero and so do not match. The 528 bytes have
  // room for 33 entries, so more may hold 32 at most.
  bool lookup(const Bytes& id, std::vector<Bytes> more = {}) {
    Bytes ids(528, 0);
    std::copy(id.begin(), id.end(), ids.begin());
    for (size_t ce = 0; ce < more.size(); ++ce) std::copy(more[ce].begin(), more[ce].end(), ids.begin() + 16 * (ce + 1));
    return t.GetParameter(ids.data(), r.get(), "flow.ini", 0, 0, true);
  }
  static std::string name(const FH_Paramater& f) { return std::string(f.PartName); }
};

const Bytes kToshiba = {0x98, 0xDE, 0x94, 0x93, 0x76, 0xD7};

}  // namespace

// ---- The table ----

TEST_F(FlashTable, TheLoadKeepsTheRowsBeforeTheFirstMalformedOne) {
  const std::string header = flashInfoHeader(68);
  const auto row = [](const std::string& n, uint8_t b) { return flashInfoRow(n, {0x98, b}, plainRow(), 68); };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rows;
  };
  std::string shortRow = row("S", 4);
  // Seven characters are one cell such as ",0x00" and the CR LF behind it; the line end is then
  // put back so that only the cell is missing.
  shortRow.erase(shortRow.size() - 7);  // the last cell gone
  shortRow += "\r\n";
  std::string badCell = row("B", 3);
  // The + 5 steps over ",0x98" to the second ID cell, which loses one of its two digits.
  badCell.replace(badCell.find(",0x98,0x03") + 5, 5, ",0x3");
  // A malformed row stops the load but keeps what came before it, so the good row C behind it must
  // stay out. A header needs the name and at least eight more columns, and the last line counts
  // only with its line end.
  const Case cases[] = {
      {"header alone", header, {}},
      {"no line end at all", "Name,A,B,C,D,E,F,G,H", {}},
      {"rows", header + row("A", 1) + row("B", 2), {"A", "B"}},
      {"an empty AP_VER row goes on", header + "AP_VER,,,,,,,,\r\n" + row("A", 1), {"AP_VER", "A"}},
      {"a malformed cell ends the load", header + row("A", 1) + badCell + row("C", 3), {"A"}},
      {"a row without its last cells ends it", header + row("A", 1) + shortRow + row("C", 3), {"A"}},
      {"an empty ID cell ends it", header + row("A", 1) + "E,,0x00\r\n" + row("C", 3), {"A"}},
      {"a last line without its end is no row", header + row("A", 1) + "L,0x98,0x05", {"A"}},
      {"a header of seven columns", "N,1,2,3,4,5,6\n" + row("A", 1), {}},
      {"line ends without CR", "N,1,2,3,4,5,6,7,8\nA,0x98,0x01,0x00,0x00,0x00,0x00,0x00,0x01\n", {"A"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    USBSCSI7871 o;
    // Before any load the row count is -1, which differs from the 0 of a table loaded without
    // rows.
    EXPECT_EQ(o.tableRows(), -1);
    load(o, k.text);
    EXPECT_EQ(o.tableRows(), static_cast<int>(k.rows.size()));
    // The rows loaded are found by their IDs; the one after a malformed row is not.
    if (k.text.rfind(header, 0) != 0) continue;
    // Only texts starting with the common header get here, as the others use other columns. The
    // second ID byte is the row's number, so 1, 2 and 3 ask for A, B and C, and each has to be
    // found exactly when the case lists it as loaded.
    for (uint8_t b = 1; b <= 3; ++b) {
      Bytes ids(528, 0);
      ids[0] = 0x98;
      ids[1] = b;
      FH_Paramater f{};
      const std::string expected = b == 1 ? "A" : b == 2 ? "B" : "C";
      const bool loaded = std::find(k.rows.begin(), k.rows.end(), expected) != k.rows.end();
      EXPECT_EQ(o.GetParameter(ids.data(), &f, "flow.ini", 0, 0, true), loaded) << int(b);
    }
  }
}

TEST_F(FlashTable, CellsAreReadWithinTheTextAndInEitherCase) {
  std::string text = flashInfoHeader(10) + "A,0xab,0xCD,0x0f,0xF0,0x00,0x00,0x00,0x1a,0x2B\r\n";
  // Cut inside the last line's cell: the cut line is no row, nothing is read past the text.
  for (size_t cut = text.size(); cut > text.size() - 12; --cut) {
    // The last two cells and the CR LF make twelve characters. The cuts run from the whole text
    // down to the comma before 0x1a; even the loss of the LF alone turns the line into no row.
    SCOPED_TRACE(cut);
    USBSCSI7871 o;
    load(o, text.substr(0, cut));
    EXPECT_EQ(o.tableRows(), cut == text.size() ? 1 : 0);
  }
  // Lower- and upper-case digits read alike: the row is found by its ID bytes.
  std::string cased = flashInfoHeader(68) + flashInfoRow("CASE", {0xAB, 0xCD, 0x0F, 0xF0}, plainRow());
  for (const char* from : {",0xAB", ",0xCD"}) {
    std::string lower = from;
    // The conversion starts at index 3, behind the comma and "0x", so only the two digits change
    // and the cell keeps its length of five.
    std::transform(lower.begin() + 3, lower.end(), lower.begin() + 3, ::tolower);
    cased.replace(cased.find(from), 5, lower);
  }
  cased.replace(cased.find(",0x0F"), 5, ",0x0f");
  load(cased);
  ASSERT_TRUE(lookup({0xAB, 0xCD, 0x0F, 0xF0, 0, 0}));
  EXPECT_EQ(name(*r), "CASE");
  // A character that is no hex digit also converts to 0, so a malformed cell has to be caught by
  // another check than this value.
  EXPECT_EQ(USBSCSI7871::_HexCharToInt('g'), 0);
  EXPECT_EQ(USBSCSI7871::_HexCharToInt('f'), 15);
  EXPECT_EQ(USBSCSI7871::_HexCharToInt('F'), 15);
}

// ---- The lookup ----

TEST_F(FlashTable, TheLookupFillsTheRecordFromTheFirstMatchingRow) {
  // Both rows carry the same ID and differ in their parameters; the name T1 below proves that the
  // search stops at the first match.
  load(flashInfoHeader(68) + flashInfoRow("T1", kToshiba, plainRow({{P(60), 0x0A}, {P(61), 0x05}, {P(74), 0x10}})) +
       flashInfoRow("T2", kToshiba, plainRow()));
  ASSERT_TRUE(lookup(kToshiba, {kToshiba, {0x98, 0xDE, 0x94, 0x00}, kToshiba}));
  const FH_Paramater& f = *r;
  EXPECT_EQ(name(f), "T1");
  EXPECT_EQ(Bytes(f.ID, f.ID + 6), kToshiba);
  EXPECT_EQ(f.DieNumber, 2);
  EXPECT_EQ(f.Block_Per_Die, 64u);
  EXPECT_EQ(f.DieBlockStride, 512u);
  EXPECT_EQ(f.PageSizeK, 16u);
  EXPECT_EQ(f.PageSize, 16384u + 16);
  EXPECT_EQ(f.PagePerBlock, 64u);
  EXPECT_EQ(f.PagePerBlockD3, 64u);
  EXPECT_EQ(f.MapPageCount, 64u);
  // The page map takes one bit per page but is at least 128 bytes: 64 pages would need only 8,
  // while 3072 pages take 384.
  EXPECT_EQ(f.PageMapBytes, 128u);
  EXPECT_EQ(f.ECC, 40u);
  EXPECT_EQ(f.Param135, 0xA5);
  // CEs 0, 1 and 3 answer the same ID; CE 2 another.
  EXPECT_EQ(f.FlhNumber, 3);
  // Each matching CE gets a select byte with its own bit low: CE 0 is FE, CE 1 is FD and CE 3 is
  // F7. The list is packed, so CE 2 leaves no gap, and CeMap keeps the physical number behind each
  // position.
  EXPECT_EQ(Bytes(f.CeSelect, f.CeSelect + 9), (Bytes{0xFE, 0xFD, 0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(Bytes(f.CeMap, f.CeMap + 3), (Bytes{0, 1, 3}));
  // Maker 98h: the interface from ID byte 5.
  EXPECT_EQ(f.bToggle, 'T');
  Bytes nonToggle = kToshiba;
  // 0x57 is 0xD7 with only the top bit cleared, so that bit alone turns the interface from 'T' to
  // 'N'.
  nonToggle[5] = 0x57;
  load(flashInfoHeader(68) + flashInfoRow("T1", nonToggle, plainRow()));
  ASSERT_TRUE(lookup(nonToggle));
  EXPECT_EQ(r->bToggle, 'N');
}

// The page count is read from P(56) as low and P(57) as high byte, then divided by the bits per
// cell. 0x0480 is 1152, a third of which is 384 for TLC; 0x0400 is 1024, a quarter of which is 256
// for QLC. The largest count taken is 3072, so 0x0C01 is refused, as is 0.
TEST_F(FlashTable, TheLookupByCellTypeMakerAndPageCount) {
  struct Case {
    const char* name;
    Bytes id;
    std::map<int, uint8_t> over;
    bool found;
    uint32_t pagePerBlock, mapBytes;
  };
  const Bytes tlc = {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};
  const Case cases[] = {
      {"TLC 1152 pages", tlc, {{P(69), 1}, {P(41), 8}, {P(56), 0x80}, {P(57), 0x04}}, true, 384, 128},
      {"QLC", tlc, {{P(69), 1}, {P(41), 16}, {P(56), 0x00}, {P(57), 0x04}}, true, 256, 128},
      {"2-D 3072 pages, map J", kToshiba, {{P(56), 0x00}, {P(57), 0x0C}, {P(66), 'J'}}, true, 3072, 384},
      {"3073 pages", kToshiba, {{P(56), 0x01}, {P(57), 0x0C}}, false, 0, 0},
      {"no pages", kToshiba, {{P(56), 0x00}}, false, 0, 0},
      {"the refused ID", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xEB}, {}, false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    load(flashInfoHeader(68) + flashInfoRow("X", k.id, plainRow(k.over)));
    // A fresh record for each case keeps the fields of an earlier match from passing as the result
    // of this one.
    r = std::make_unique<FH_Paramater>();
    EXPECT_EQ(lookup(k.id), k.found);
    if (!k.found) continue;
    EXPECT_EQ(r->PagePerBlock, k.pagePerBlock);
    EXPECT_EQ(r->MapPageCount, k.pagePerBlock);
    EXPECT_EQ(r->PageMapBytes, k.mapBytes);
  }
  // Maker B5h is recorded as 2Ch, byte 40 cleared.
  const Bytes b5 = {0xB5, 0x44, 0x34, 0xAA, 0x00, 0x00};
  // The row is still matched under B5h; only the maker stored in the record changes. Param39
  // begins at byte 39, so its element 1 is the byte 40 that held 0x77.
  load(flashInfoHeader(68) + flashInfoRow("M", b5, plainRow({{P(40), 0x77}})));
  ASSERT_TRUE(lookup(b5));
  EXPECT_EQ(r->ID[0], 0x2C);
  EXPECT_EQ(r->Param39[1], 0);
  // An empty table finds nothing.
  load(flashInfoHeader(68));
  EXPECT_FALSE(lookup(kToshiba));
}

TEST_F(FlashTable, TheTlcScanLooksAtSixteenCes) {
  const Bytes tlc = {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};
  load(flashInfoHeader(68) + flashInfoRow("H", tlc, plainRow({{P(69), 1}, {P(41), 8}, {P(56), 192}})));
  // With CE 0 this makes 32 CEs answering the same ID, yet the count must stop at 16. A part that
  // is not TLC is scanned further: the geometry test below accepts 23 CEs.
  std::vector<Bytes> more(31, tlc);
  ASSERT_TRUE(lookup(tlc, more));
  EXPECT_EQ(r->FlhNumber, 16);
  EXPECT_EQ(Bytes(r->CeSelect, r->CeSelect + 9), (Bytes{0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F, 0x00}));
}

TEST_F(FlashTable, TheFlashParametersOfTheLogFromTheDrivesIds) {
  sim::DriveSpec d = w35(Mode::Firmware);
  d.sections["flash"] = testsupport::firmwareFlash();
  build({d});
  open();
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::FW_MODE);
  const std::string csv = testsupport::flashPartsCsv();
  c->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
  // The emitted lines are compared as a whole list, so whatever opening the drive and loading the
  // table produced has to go first.
  emitted.clear();
  EXPECT_EQ(c->InitFlashInfoBuf("", nullptr, 0, 2), 0);
  // The ID line is the part name followed by eight ID bytes in hex. Other values hang together:
  // 128 blocks over 2 dies give 64 per die, and 192 pages at three bits per cell give 64.
  EXPECT_EQ(emitted, (QStringList{"Parameter:", "Flash ID=H3DT90ADDE14A742900000", "FlhNumber=2", "DieNumber=2",
                                  "Plane=1", "MaxBlock=128", "Block_Per_Die=64", "PagePerBlock=64",
                                  "PagePerBlockD3=192", "PageSizeK=16", "PageSize=16384", "PageFrameCnt=8", "ED3=1",
                                  "ECC=40", "Design=24", "bToggle=00"}));
  const FH_Paramater* f = c->GetParam();
  EXPECT_EQ(f->ChannelNumber, 1);
  EXPECT_TRUE(f->bHynix3D);
  EXPECT_TRUE(f->bHynixId5_90);
  EXPECT_FALSE(f->bHynix16nm);

  // A table wider than the record's byte image: the columns left out are named.
  std::string wideRow = testsupport::flashPartRow(testsupport::FlashPart::Hynix3dTlc);
  // The CR LF is taken off so that 140 more cells can follow, which brings the row to the 208
  // columns of its header.
  wideRow.erase(wideRow.size() - 2);
  for (int i = 68; i < 208; ++i) wideRow += ",0xEE";
  const std::string wide = flashInfoHeader(208) + wideRow + "\r\n";
  c->LoadBuf(reinterpret_cast<const unsigned char*>(wide.data()), static_cast<long>(wide.size()));
  emitted.clear();
  EXPECT_EQ(c->InitFlashInfoBuf("", nullptr, 0, 1), 0);
  // These are the 16 lines of before and one more for the unused columns: of 208 columns 63 find
  // no place, so 145 are used. PageFrameCnt is 16 with a last argument of 1, where 2 gave 8.
  ASSERT_EQ(emitted.size(), 17);
  EXPECT_EQ(emitted[11], "PageFrameCnt=16");
  EXPECT_EQ(emitted.back(), "Parameter columns not used: 63");

  // A row without its sub-type is refused.
  std::string noSubType = csv;
  const std::string row = testsupport::flashPartRow(testsupport::FlashPart::Hynix3dTlc);
  std::string changed = row;
  // Every cell is five characters, so the sub-type starts 52 cells behind the name. The check of
  // its old content stops the test if the row layout moves, before a wrong cell is overwritten.
  const size_t cell = 5 * (7 + 45) + std::string("H3DT90").size();
  ASSERT_EQ(changed.substr(cell, 5), ",0x01");
  changed.replace(cell, 5, ",0x00");
  noSubType.replace(noSubType.find(row), row.size(), changed);
  c->LoadBuf(reinterpret_cast<const unsigned char*>(noSubType.data()), static_cast<long>(noSubType.size()));
  // The changed table still holds a row with this drive's ID; the call answers 1, where the
  // complete row gave 0.
  EXPECT_EQ(c->InitFlashInfoBuf("", nullptr, 0, 2), 1);
}

// ---- The mends: the record's fixed areas ----

TEST_F(FlashTable, ParameterColumnsPastTheByteImageAreNotCopied) {
  Bytes id = kToshiba;
  std::map<int, uint8_t> p = plainRow();
  for (int i = P(176); i < 200; ++i) p[i] = 0xEE;
  load(flashInfoHeader(8 + 200) + flashInfoRow("WIDE", id, p, 8 + 200));
  // The marks show where the copy ends. The stride is computed by the lookup and has to come back
  // as 512, while FastPage and FastPageMap are not the lookup's to fill, so an 0xEE found there
  // would mean the copy ran past the byte image.
  r->DieBlockStride = 0;
  r->FastPage[0] = 0x12345678;
  r->FastPageMap[0] = 0x5A;
  ASSERT_TRUE(lookup(id));
  EXPECT_EQ(r->FastPage[0], 0x12345678u);
  EXPECT_EQ(r->FastPageMap[0], 0x5A);
  EXPECT_EQ(r->DieBlockStride, 512u);
  // The table itself keeps all 208 columns; the cut is made when a row is copied into the record.
  EXPECT_EQ(t.tableColumns(), 208);
}

// Logical CEs are the matching CEs times the dies, so with two dies 23 CEs make 46 and 24 make 48.
// P(50) is a power of two: 5 means 32 dies, and 31 must be refused without the large product
// slipping through. A page may span four frames of 4096 bytes: 0x4FFF still holds four, 0x5000
// holds five.
TEST_F(FlashTable, ARowWhoseGeometryDoesNotFitLeavesTheRecordAsItWas) {
  struct Case {
    const char* name;
    Bytes id;
    std::map<int, uint8_t> over;
    int ces;
    bool fits;
  };
  const Bytes hynix = {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};
  const Case cases[] = {
      {"46 logical CEs", kToshiba, {}, 23, true},
      {"48 logical CEs", kToshiba, {}, 24, false},
      {"32 dies", kToshiba, {{P(50), 5}}, 1, true},
      {"64 dies", kToshiba, {{P(50), 6}}, 1, false},
      {"2^31 dies", kToshiba, {{P(50), 31}}, 1, false},
      {"Hynix, 40", hynix, {}, 20, true},
      {"Hynix, 42", hynix, {}, 21, false},
      {"Hynix, 8 KiB pages", hynix, {{P(73), 0x20}}, 1, false},
      {"four frames and more spare", kToshiba, {{P(72), 0xFF}, {P(73), 0x4F}}, 1, true},
      {"five frames", kToshiba, {{P(73), 0x50}}, 1, false},
      {"no plane", kToshiba, {{P(43), 0}}, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    load(flashInfoHeader(68) + flashInfoRow("G", k.id, plainRow(k.over)));
    r = std::make_unique<FH_Paramater>();
    // Filling every byte with 0x3C makes a partial write visible, so a refusal has to be decided
    // before the first field of the record is stored.
    std::memset(r->bytes(), 0x3C, sizeof(FH_Paramater));
    const std::vector<uint8_t> before(r->bytes(), r->bytes() + sizeof(FH_Paramater));
    // lookup() places CE 0 itself, so only ces - 1 copies follow; ces must be at least 1.
    EXPECT_EQ(lookup(k.id, std::vector<Bytes>(static_cast<size_t>(k.ces - 1), k.id)), k.fits);
    if (!k.fits) {
      EXPECT_EQ(std::vector<uint8_t>(r->bytes(), r->bytes() + sizeof(FH_Paramater)), before);
    }
  }
}

// ---- The classification ----

TEST_F(FlashTable, ThePartTypeFollowsTheIdBytes) {
  struct Case {
    Bytes id;
    uint8_t b3D, ed3, design;
    int result;
    // Pointers to members let a case name exactly the flags it expects, and each flag not named
    // has to stay 0.
    std::vector<unsigned char FH_Paramater::*> flags;
  };
  using F = FH_Paramater;
  // The ID alone does not decide: the first Micron ID sets its flags with b3D at 1 and none at 0,
  // and the YMTC ID with 0x28 gets bTAS only with ED3 set. For the 3-D Toshiba parts ID byte 5
  // separates the generations, 0x71 to 0x74, and 0x75 is unknown.
  const Case cases[] = {
      {{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x04}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB27C}},
      {{0x2C, 0xC4, 0x89, 0x32, 0xA1, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB16A}},
      {{0x89, 0xA4, 0x88, 0x32, 0xA1, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB16A}},
      {{0x2C, 0xE4, 0x8A, 0x32, 0xA6, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB17A}},
      {{0x2C, 0xCC, 0xF9, 0x32, 0xAA, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bN18AClass}},
      {{0x2C, 0x84, 0xD8, 0x32, 0xA1, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB05A}},
      {{0x2C, 0xD4, 0x0C, 0x32, 0xAA, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bN18A}},
      {{0x2C, 0xA3, 0x60, 0x32, 0xC6, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bN28}},
      {{0x2C, 0xD4, 0x99, 0x32, 0xA2, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB27Family, &F::bB27A}},
      {{0x2C, 0xC3, 0x18, 0x32, 0xE6, 0x04}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB27Family, &F::bB27B, &F::bB27C}},
      {{0x2C, 0xA3, 0x78, 0x32, 0xE5, 0x10}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB36R}},
      {{0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB37R}},
      {{0x2C, 0xE3, 0x8A, 0x32, 0xEA, 0x30}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bB47R}},
      {{0x2C, 0xD3, 0xAC, 0x32, 0xC6, 0x00}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bQ4128A}},
      {{0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30}, 1, 1, 0, 1, {&F::bMicronTlc, &F::bMicronChecked}},
      {{0x89, 0xD3, 0x0C, 0x32, 0xEA, 0x30}, 1, 1, 0, 0, {&F::bMicronTlc}},
      {{0x2C, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, 1, 0, 0, {&F::bMicronTlc}},
      {{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x04}, 0, 1, 0, 1, {}},
      {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x71}, 1, 1, 0, 1, {&F::bBiCS2}},
      {{0x98, 0x35, 0x98, 0xB3, 0x76, 0x72}, 1, 1, 0, 1, {&F::bBiCS3, &F::bBiCS3Variant}},
      {{0x45, 0x3C, 0x98, 0xB3, 0x76, 0x72}, 1, 1, 0, 1, {&F::bBiCS3}},
      {{0x98, 0x3C, 0x98, 0xB3, 0xF6, 0x73}, 1, 1, 0, 1, {&F::bBiCS4, &F::bTsbGen3H}},
      {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x74}, 1, 1, 0, 1, {&F::bBiCS4, &F::bTsbGen4}},
      {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x75}, 1, 1, 0, 0, {}},
      {{0x98, 0x73, 0x9C, 0xB3, 0x76, 0xEB}, 0, 0, 0, 1, {&F::bToshibaQlc}},
      {{0x9B, 0xC3, 0x48, 0x25, 0x10, 0x00}, 0, 1, 0, 1, {&F::bYMTC, &F::bJGS}},
      {{0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00}, 0, 1, 0, 1, {&F::bYMTC, &F::bTAS}},
      {{0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00}, 0, 0, 0, 1, {&F::bYMTC}},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x00}, 0, 1, 16, 1, {&F::bHynix16nm}},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0xA0}, 1, 1, 16, 1, {&F::bHynix3D, &F::bHynixId5_A0}},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x80}, 1, 1, 40, 1, {&F::bHynix3D, &F::bHynixId5_80}},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90}, 1, 1, 40, 1, {&F::bHynix3D, &F::bHynixId5_90}},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90}, 0, 1, 40, 1, {}},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0xB0}, 1, 1, 40, 1, {&F::bHynix3D, &F::bHynixB0}},
  };
  // Only flags listed here are checked for staying clear. A flag added to the record has to be
  // added here too, or setting it by mistake would go unnoticed.
  const std::vector<unsigned char F::*> all = {
      &F::bBiCS2, &F::bBiCS3, &F::bBiCS3Variant, &F::bBiCS4, &F::bTsbGen4, &F::bTsbGen3H, &F::bToshibaQlc,
      &F::bHynix16nm, &F::bHynix3D, &F::bHynixId5_80, &F::bHynixId5_90, &F::bHynixId5_A0, &F::bHynixB0,
      &F::bMicronTlc, &F::bB16A, &F::bB17A, &F::bB27Family, &F::bB27A, &F::bB27B, &F::bB27C, &F::bB36R, &F::bB37R,
      &F::bB47R, &F::bQ4128A, &F::bN18AClass, &F::bB05A, &F::bN18A, &F::bN28, &F::bMicronChecked, &F::bYMTC,
      &F::bJGS, &F::bTAS};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.id));
    auto f = std::make_unique<FH_Paramater>();
    std::copy(k.id.begin(), k.id.end(), f->ID);
    f->b3D = k.b3D;
    f->ED3 = k.ed3;
    f->Design = k.design;
    // The result and the flags are separate answers: an unknown Micron 3-D part returns 0 with
    // bMicronTlc already set, and a known part can return 1 with no flag at all.
    EXPECT_EQ(USBSCSI7871::UpdateFlashTypeFromID(f.get()), k.result);
    for (const auto flag : all) {
      const bool expected = std::find(k.flags.begin(), k.flags.end(), flag) != k.flags.end();
      // On a mismatch the message is the flag's byte offset in the record, since a pointer to
      // member has no name to print.
      EXPECT_EQ((*f).*flag != 0, expected) << (&((*f).*flag) - f->bytes());
    }
  }
  EXPECT_TRUE(debug.has("not_recognize_flash_type_in_FH"));
}

// Some flags ask for six address cycles whatever the die count, others only from a number of dies
// on: two for bN28, four for bB17A, eight for bHynixId5_90. The retry read cases are a subset of
// the six-cycle ones, so bB36R has six cycles without it.
TEST_F(FlashTable, TheAddressCycleTests) {
  using F = FH_Paramater;
  struct Case {
    unsigned char F::*flag;
    uint8_t dies;
    bool six, retryRead;
  };
  const Case cases[] = {
      {&F::bYMTC, 1, true, false},       {&F::bB36R, 1, true, false},     {&F::bB37R, 1, true, true},
      {&F::bB47R, 1, true, true},        {&F::bMicronChecked, 1, true, true}, {&F::bB27C, 1, true, false},
      {&F::bQ4128A, 1, true, false},     {&F::bN28, 1, false, false},     {&F::bN28, 2, true, false},
      {&F::bB17A, 3, false, false},      {&F::bB17A, 4, true, false},     {&F::bB27Family, 4, true, false},
      {&F::bHynixId5_90, 7, false, false}, {&F::bHynixId5_90, 8, true, false}, {&F::bB16A, 8, false, false},
  };
  for (const Case& k : cases) {
    auto f = std::make_unique<FH_Paramater>();
    (*f).*k.flag = 1;
    f->DieNumber = k.dies;
    EXPECT_EQ(USBSCSI7871::IsSixAdressFlash(f.get()), k.six);
    EXPECT_EQ(USBSCSI7871::IsAddressCycleRetryReadFlash(f.get()), k.retryRead);
  }
  // This form works on the raw ID bytes, without a record or a lookup. Changing byte 5 from 0x10
  // to 0x30 is enough to lose the match.
  const Bytes six = {0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10};
  EXPECT_TRUE(USBSCSI7871::isSixAddressFlash(six.data()));
  Bytes other = six;
  other[5] = 0x30;
  EXPECT_FALSE(USBSCSI7871::isSixAddressFlash(other.data()));
  // The N48R row through the lookup.
  const Bytes n48r = {0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30};
  // Here the table cells have to deliver what the classification test puts into b3D and ED3 by
  // hand; without them the lookup would not reach bMicronChecked for this ID.
  load(flashInfoHeader(68) + flashInfoRow("N48R", n48r, plainRow({{P(79), 1}, {P(69), 1}, {P(41), 8}, {P(56), 192}})));
  ASSERT_TRUE(lookup(n48r));
  EXPECT_TRUE(r->bMicronChecked);
  EXPECT_TRUE(USBSCSI7871::_IsMicronN48R(r.get()));
  EXPECT_TRUE(USBSCSI7871::IsAddressCycleRetryReadFlash(r.get()));
}

// The fuzz entry's result is not looked at: a seed fails by crashing or by tripping a checker
// built into the program. The count at the end keeps a wrong or nearly empty seed directory from
// passing as success.
TEST(FlashTableFuzz, SeedsRunWithoutFault) {
  int seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QSTEN2_UPDATER_FUZZ_SEEDS) + "/updaterflashinfo")) {
    QFile f(QString::fromStdString(e.path().string()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray data = f.readAll();
    FuzzUpdaterFlashInfo(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
    ++seeds;
  }
  EXPECT_GE(seeds, 9);
}
