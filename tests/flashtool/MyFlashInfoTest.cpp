// The flash parameter database: loading CSV text, lookups, chip-enable detection, settings keys,
// malformed text and the process-wide database.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FlashTestSupport.h"
#include "MyFlashInfo.h"
#include "UFWCheck.h"
#include "fuzz/FlashFuzzEntries.h"

using flashtest::csvHeader;
using flashtest::csvRow;
using flashtest::plainParams;
using flashtest::slots;
using flashtest::zeroRecord;

namespace {

// Seven-byte IDs that serve both as ID columns of a CSV row and as lookup input. The first byte is
// the maker code, and the lookup treats some makers differently (98h parts get their toggle flag
// from byte 5), so changing it can alter more than which row matches.
const std::vector<uint8_t> kIdA = {0x2C, 0x44, 0x44, 0x4B, 0xA9, 0x00, 0x11};
const std::vector<uint8_t> kIdB = {0xEC, 0xD7, 0x94, 0x7E, 0x64, 0x44, 0x00};
// Byte 5 is 51h, bit 7 clear, and the maker is 98h: a lookup of this part therefore reports 'N' as
// its toggle flag.
const std::vector<uint8_t> kIdTlc = {0x98, 0x3A, 0x98, 0xA3, 0x76, 0x51, 0x00};

// Works on its own copy of `p`, so one base set can feed many cases. An entry of `more` replaces
// the value of an existing key or adds a new one: {{59, 0x33}} sets P59 whether or not the base
// had it.
std::map<int, uint8_t> with(std::map<int, uint8_t> p, const std::map<int, uint8_t>& more) {
  for (const auto& [k, v] : more) p[k] = v;
  return p;
}

// `n` must not exceed the length: the subtraction is unsigned and would wrap, and the text would
// come back uncut. Callers pass 2 to take off a row's line end, and 7 to take off that end
// together with a last field of five characters such as ",0x00".
std::string dropLast(std::string s, size_t n) {
  return s.substr(0, s.size() - n);
}

// Changes the first occurrence only. When `from` is missing, find gives npos and replace throws
// std::out_of_range, so a case can't run on text that was left unedited by mistake.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// One text, one lookup and the results expected at each stage. A fault in the text makes the load
// itself fail and leaves no rows. A row that is well formed but unusable still loads and counts in
// `rows`, and is turned down only by the lookup.
struct Case {
  const char* what;
  std::string text;
  std::vector<std::vector<uint8_t>> ids;  // the lookup's slots
  // Expected both from LoadBuf and from IsLoaded afterwards.
  bool loads;
  // RowCount after the load. The version row counts too, so a text with AP_VER and one part gives
  // 2; a failed load gives 0.
  int rows;
  bool found;
  // Looks at the filled record. It runs only when `found` is true, and may be null where the
  // lookup's answer is all that matters.
  std::function<void(const FH_Paramater&)> check;
};

}  // namespace

TEST(MyFlashInfo, CraftedTextsLoadAndLookUpAsTheRulesSay) {
  const auto plain = plainParams();
  // P17 and P18 are the low and high byte of the page count: 0x00 and 0x0C give 0x0C00 = 3072. P30
  // = 1 marks the part as TLC and P2 is its number of cell levels, here 8.
  const auto tlc = with(plain, {{30, 1}, {2, 8}, {17, 0x00}, {18, 0x0C}});
  // Several cases come in pairs that differ in one detail, so that a failure points at one rule:
  // the same two-row text is searched for its cut row and for the row before it, and 1536 pages
  // pass where 3200 are refused.
  const Case cases[] = {
      {"last row without a line feed is dropped",
       csvHeader() + csvRow("A", kIdA, plain) + dropLast(csvRow("B", kIdB, plain), 2),
       {kIdB},
       true,
       1,
       false,
       nullptr},
      {"rows before it are read",
       csvHeader() + csvRow("A", kIdA, plain) + dropLast(csvRow("B", kIdB, plain), 2),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) {
         EXPECT_STREQ(fh.FlashName, "A");
         EXPECT_EQ(fh.DieNumber, 4);
         EXPECT_EQ(fh.Block_Per_Die, 512u);
         EXPECT_EQ(fh.BlockPerDiePow2, 512u);
         // Rounded down to whole steps of 4 KiB: the page holds 16384 + 160 = 16544 bytes, and the
         // 160 extra bytes don't show in this field.
         EXPECT_EQ(fh.PageSizeK, 16);
         EXPECT_EQ(fh.PageSize, 16384u + 160u);
         EXPECT_EQ(fh.PagePerBlock, 256u);
         EXPECT_EQ(fh.ECC, 40u);
         EXPECT_EQ(fh.PageBitmapBytes, 128u);
       }},
      {"68 columns: 60 parameter bytes",
       csvHeader(68) + csvRow("A", kIdA, with(plain, {{59, 0x33}}), 68),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.P[59], 0x33); }},
      {"more columns: the first 60 are kept",
       csvHeader(71) + csvRow("A", kIdA, with(plain, {{59, 0x33}, {60, 0x44}}), 71),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.P[59], 0x33); }},
      {"0x1F is read",
       csvHeader() + csvRow("A", kIdA, with(plain, {{20, 0x1F}})),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.ECC, 0x1Fu); }},
      {"1F stops a normal row",
       csvHeader() + replaceOnce(csvRow("A", kIdA, plain), ",0x28", ",28"),
       {kIdA},
       false,
       0,
       false,
       nullptr},
      {"1F is accepted in the version row",
       csvHeader() +
           replaceOnce(replaceOnce(csvRow("AP_VER", {1, 0, 0x12, 4}, {}), ",0x00", ",1F"), ",0x12", ",0x1234") +
           csvRow("A", kIdA, plain),
       {kIdA},
       true,
       2,
       true,
       nullptr},
      {"byte 6 is not compared",
       csvHeader() + csvRow("A", kIdA, plain),
       {{0x2C, 0x44, 0x44, 0x4B, 0xA9, 0x00, 0x99}},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.id[6], 0x11); }},
      {"the first of two equal IDs wins",
       csvHeader() + csvRow("First", kIdA, plain) + csvRow("Second", kIdA, plain),
       {kIdA},
       true,
       2,
       true,
       [](const FH_Paramater& fh) { EXPECT_STREQ(fh.FlashName, "First"); }},
      {"refused part",
       csvHeader() + csvRow("R", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0xEB}, plain),
       {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0xEB}},
       true,
       1,
       false,
       nullptr},
      {"1536 pages accepted",
       csvHeader() + csvRow("A", kIdA, with(plain, {{17, 0x00}, {18, 0x06}})),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.PageBitmapBytes, 256u); }},
      {"3200 pages refused",
       csvHeader() + csvRow("A", kIdA, with(plain, {{17, 0x80}, {18, 0x0C}})),
       {kIdA},
       true,
       1,
       false,
       nullptr},
      {"TLC 3072 pages, 16 levels",
       csvHeader() + csvRow("T", kIdTlc, with(tlc, {{2, 16}})),
       {kIdTlc},
       true,
       1,
       true,
       [](const FH_Paramater& fh) {
         // The stored count survives in PagePerBlockD3, while PagePerBlock is divided by the bits
         // a cell holds. Sixteen levels are 4 bits, so 3072 / 4 = 768; the next case has 8 levels,
         // 3 bits, and gets 3072 / 3 = 1024.
         EXPECT_EQ(fh.PagePerBlockD3, 3072u);
         EXPECT_EQ(fh.PagePerBlock, 768u);
         EXPECT_EQ(fh.PageMapPages, 768u);
       }},
      {"TLC 3072 pages, 8 levels",
       csvHeader() + csvRow("T", kIdTlc, tlc),
       {kIdTlc},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.PagePerBlock, 1024u); }},
      {"TLC chip enables 0, 2 and 5",
       csvHeader() + csvRow("T", kIdTlc, tlc),
       {kIdTlc, {}, {0x98, 0x3A, 0x98, 0xA3, 0x11}, {0x98, 0x3A, 0x98, 0x00}, {}, {0x98, 0x3A, 0x98, 0xA3}},
       true,
       1,
       true,
       [](const FH_Paramater& fh) {
         // Slots 0, 2 and 5 count. Slot 2 differs from the row in its fifth byte and still
         // matches; slot 3 differs in its fourth byte and doesn't. The comparison for further chip
         // enables thus covers the first four ID bytes.
         EXPECT_EQ(fh.FlhNumber, 3);
         EXPECT_EQ(std::vector<uint8_t>(fh.CEList, fh.CEList + 4), (std::vector<uint8_t>{0, 2, 5, 0}));
         // Each found chip enable gets a mask with its own bit cleared: 0xFE for 0, 0xFB for 2,
         // 0xDF for 5. Unused entries of the eight are 0xFF. The ninth byte keeps the zero of the
         // fresh record, which shows that filling stops after eight.
         EXPECT_EQ(std::vector<uint8_t>(fh.CESelect, fh.CESelect + 9),
                   (std::vector<uint8_t>{0xFE, 0xFB, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
         EXPECT_EQ(fh.TsbDesignFlags[0], 0);  // Design 0 is not above 22
         EXPECT_EQ(fh.bToggle(), 'N');
       }},
      {"maker B5h is read as Micron",
       csvHeader() + csvRow("M", {0xB5, 0x44, 0x44, 0x4B}, with(plain, {{1, 0x77}})),
       {{0xB5, 0x44, 0x44, 0x4B}},
       true,
       1,
       true,
       [](const FH_Paramater& fh) {
         // The record carries 2Ch in place of the B5h in both the row and the input, and the
         // stored P1 of 0x77 is cleared. Only OrigMaker still tells the two makers apart.
         EXPECT_EQ(fh.id[0], 0x2C);
         EXPECT_EQ(fh.P[1], 0);
         EXPECT_EQ(fh.OrigMaker, 0xB5);
       }},
      {"a row without a name",
       csvHeader() + csvRow("", kIdA, plain),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_STREQ(fh.FlashName, ""); }},
      {"P11 = 32 gives one die",
       csvHeader() + csvRow("A", kIdA, with(plain, {{11, 32}})),
       {kIdA},
       true,
       1,
       true,
       [](const FH_Paramater& fh) { EXPECT_EQ(fh.DieNumber, 1); }},
      // Malformed text and rows that would divide by zero.
      {"header under 8 columns", csvHeader(7) + csvRow("A", kIdA, plain, 7), {kIdA}, false, 0, false, nullptr},
      // Name and ID only: rows without a parameter byte.
      {"header of exactly 8 columns",
       "a,b,c,d,e,f,g,h\nA,0x01,0x02,0x03,0x04,0x05,0x06,0x07,\n",
       {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
       false,
       0,
       false,
       nullptr},
      {"no line feed at all", dropLast(csvHeader(), 2), {kIdA}, false, 0, false, nullptr},
      {"a row ends before its last field",
       csvHeader() + dropLast(csvRow("A", kIdA, plain), 7) + "\r\n",
       {kIdA},
       false,
       0,
       false,
       nullptr},
      {"a row ends within its ID", csvHeader() + "A,0x2C,0x44\r\n", {kIdA}, false, 0, false, nullptr},
      {"P11 = 8", csvHeader() + csvRow("A", kIdA, with(plain, {{11, 8}})), {kIdA}, true, 1, false, nullptr},
      {"P11 = 40", csvHeader() + csvRow("A", kIdA, with(plain, {{11, 40}})), {kIdA}, true, 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new database for each case, so no rows or load state carry over from the one before.
    MyFlashInfo db;
    EXPECT_EQ(db.LoadBuf(c.text.data(), static_cast<uint32_t>(c.text.size())), c.loads);
    EXPECT_EQ(db.IsLoaded(), c.loads);
    EXPECT_EQ(db.RowCount(), c.rows);
    // Starts from zeros because some checks rely on bytes the lookup leaves alone.
    auto fh = zeroRecord();
    const auto s = slots(c.ids);
    // Also called after a failed load: a database that didn't load must answer false instead of
    // searching.
    EXPECT_EQ(db.GetParameter(s.data(), fh.get(), nullptr), c.found);
    if (c.found && c.check) c.check(*fh);
  }
}

TEST(MyFlashInfo, VersionRowGivesTheApVersion) {
  // The two odd fields show how the version row is read: 1F has no 0x in front and becomes 0x00,
  // and 0x1234 keeps its first two digits, 0x12. The 300 commas are as long as sixty
  // five-character fields such as ",0x00".
  const std::string text =
      csvHeader() + "AP_VER,0x01,1F,0x1234,0x04,0x05,0x06,0x07" + std::string(60 * 5, ',') + "\r\n";
  MyFlashInfo db;
  ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  EXPECT_EQ(std::vector<uint8_t>(db.ApVersion(), db.ApVersion() + 4), (std::vector<uint8_t>{0x01, 0x00, 0x12, 0x04}));
  // 68 columns are the name, seven ID bytes and 60 parameter bytes.
  EXPECT_EQ(db.ColumnCount(), 68);
}

// The lookup takes a bare file name and finds it in the Windows folder of the simulated machine,
// so both files must be written before the first lookup.
TEST(MyFlashInfo, SettingsFromTheWindowsFolder) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  flashtest::writeFile(m->letterFolder('C') / "Windows" / "flow.ini", "[Sorting]\r\nFlashMixMode=1\r\nVcc=0x33\r\n");
  flashtest::writeFile(m->letterFolder('C') / "Windows" / "off.ini", "[Sorting]\r\nFlashMixMode=0\r\n");
  const std::string text = csvHeader() + csvRow("A", kIdA, plainParams());
  MyFlashInfo db;
  ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  // Slot 1 has the maker code but other ID bytes.
  const auto s = slots({kIdA, {0x2C, 0x11, 0x22, 0x33}});
  // With FlashMixMode=1, slot 1 counts although only its maker code agrees, which gives two chip
  // enables. With 0, or without a file, its ID has to match and only slot 0 is left.
  struct Setting {
    const char* file;
    int chipEnables;
    uint8_t vcc;
  } settings[] = {{"flow.ini", 2, 0x33}, {"off.ini", 1, 0}, {nullptr, 1, 0}};
  for (const auto& st : settings) {
    // A fresh record each time: otherwise the Vcc of 0x33 from flow.ini could still be there when
    // the later settings expect 0.
    auto fh = zeroRecord();
    ASSERT_TRUE(db.GetParameter(s.data(), fh.get(), st.file));
    EXPECT_EQ(fh->FlhNumber, st.chipEnables) << (st.file ? st.file : "none");
    EXPECT_EQ(fh->Vcc(), st.vcc) << (st.file ? st.file : "none");
    EXPECT_EQ(fh->CEDivisor, 1u);
  }
}

// 1008 bytes are 63 slots of 16 bytes. Unlike GetParameter, this lookup doesn't need the part in
// slot 0.
TEST(MyFlashInfo, AnyChipEnableReadsUpToSixtyThreeSlots) {
  const std::string text = csvHeader() + csvRow("A", kIdA, plainParams());
  MyFlashInfo db;
  ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  // Exactly 1008 bytes on the heap: a read past them shows in the sanitizer build.
  std::unique_ptr<uint8_t[]> input(new uint8_t[1008]);
  // Slots of zeros match no row, so the search has to pass over 31 of them to reach the ID at byte
  // 16 * 31 = 496.
  std::memset(input.get(), 0, 1008);
  std::memcpy(input.get() + 16 * 31, kIdA.data(), kIdA.size());
  auto fh = zeroRecord();
  EXPECT_TRUE(db.GetParameterAnyCE(input.get(), fh.get(), nullptr));
  EXPECT_STREQ(fh->FlashName, "A");
  // One changed maker byte leaves nothing to find. The search then runs through every slot to the
  // end of the buffer, and it is this call that would show a read past it.
  input[16 * 31] = 0x2D;
  EXPECT_FALSE(db.GetParameterAnyCE(input.get(), fh.get(), nullptr));
}

// The basic lookup takes a single ID instead of slots and does less than GetParameter. With the
// same 16-level TLC row, GetParameter gives 768 for both page counts; here they are 1024 and 3072.
TEST(MyFlashInfo, BasicLookupKeepsTheStoredPageCount) {
  const auto tlc = with(plainParams(), {{30, 1}, {2, 16}, {17, 0x00}, {18, 0x0C}});
  // Row Z is well formed and loads, but its P11 of 8 yields no die. It is there for the refusal
  // below.
  const std::string text = csvHeader() + csvRow("T", kIdTlc, tlc) + csvRow("Z", kIdB, with(plainParams(), {{11, 8}}));
  MyFlashInfo db;
  ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  auto fh = zeroRecord();
  ASSERT_TRUE(db.GetParameterBasic(kIdTlc.data(), fh.get()));
  EXPECT_EQ(fh->PagePerBlock, 1024u);  // always a third for TLC
  // The map keeps the page count as stored, not the divided one.
  EXPECT_EQ(fh->PageMapPages, 3072u);
  // No chip enables are counted, so the field keeps the zero of the fresh record.
  EXPECT_EQ(fh->FlhNumber, 0);
  EXPECT_FALSE(db.GetParameterBasic(kIdB.data(), fh.get()));  // no die: refused before dividing
  // This ID has no row in the text; the null pointer on the next line must be answered the same
  // way, with false.
  EXPECT_FALSE(db.GetParameterBasic(kIdA.data(), fh.get()));
  EXPECT_FALSE(db.GetParameterBasic(nullptr, fh.get()));
}

// The database outlives a single test, so the order matters: reset, name a source, then use it. A
// source named once the database exists changes nothing.
TEST(MyFlashInfo, ProcessWideDatabaseIsBuiltOnceFromItsSource) {
  // The default file name is relative to the current folder, so the test works in a folder of its
  // own.
  flashtest::ScopedCurrentFolder cwd;
  // Drops a database an earlier test may have built; otherwise the source below would be ignored.
  MyFlashInfo::ResetForTest();
  const std::string first = csvHeader() + csvRow("First", kIdA, plainParams());
  const std::string second = csvHeader() + csvRow("Second", kIdA, plainParams());
  MyFlashInfo* db = SetFlashDatabaseSource("ignored.csv", first.data(), static_cast<uint32_t>(first.size()));
  auto fh = zeroRecord();
  const auto s = slots({kIdA});
  ASSERT_TRUE(db->GetParameter(s.data(), fh.get(), nullptr));
  // The same pointer comes back and the second text isn't read: the lookup that follows still
  // finds the row named "First".
  EXPECT_EQ(SetFlashDatabaseSource("other.csv", second.data(), static_cast<uint32_t>(second.size())), db);
  ASSERT_TRUE(MyFlashInfo::Instance()->GetParameter(s.data(), fh.get(), nullptr));
  EXPECT_STREQ(fh->FlashName, "First");

  // Without a buffer: ".\flashinfo.csv" of the current folder.
  MyFlashInfo::ResetForTest();
  // Written before the first call of Instance(), because that call reads the file.
  flashtest::writeFile(cwd.path() / "flashinfo.csv", second);
  ASSERT_TRUE(MyFlashInfo::Instance()->GetParameter(s.data(), fh.get(), nullptr));
  EXPECT_STREQ(fh->FlashName, "Second");

  // A missing file: reported, empty, and lookups answer false at once.
  MyFlashInfo::ResetForTest();
  // Takes away the reports gathered so far, so that the comparison below sees only those of the
  // missing file.
  UFWTakeCheckReports();
  SetFlashDatabaseSource(L"missing.csv", nullptr, 0);
  EXPECT_FALSE(MyFlashInfo::Instance()->IsLoaded());
  EXPECT_FALSE(MyFlashInfo::Instance()->GetParameter(s.data(), fh.get(), nullptr));
  // Exactly one report for two calls of Instance(): the failed load isn't tried again by the
  // second.
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"0"});
  // Leaves no empty database behind for the tests that run after this one.
  MyFlashInfo::ResetForTest();
}

TEST(NesInfo, RowsRecordsAndShortTables) {
  // Makes one field with its leading comma, for example ",0x1B" for 27: five characters and the
  // terminator, which fit into the eight bytes.
  auto field = [](int v) {
    char f[8];
    std::snprintf(f, sizeof f, ",0x%02X", v);
    return std::string(f);
  };
  std::string row = "N1" + field(7);
  // The 27 data bytes are 1 to 27, so a record shifted by one byte shows at either end.
  for (int i = 0; i < 27; ++i) row += field(i + 1);
  // The header ends in a bare line feed and the rows in CR LF; both are accepted. NES_VER counts
  // as a row, which makes three.
  const std::string text = "Name,Type\n" + row + "\r\n" + row + "\r\nNES_VER,0x02,0x03,0x04,0x05\r\n";
  NesInfo nes;
  ASSERT_TRUE(nes.Load(text.data(), static_cast<uint32_t>(text.size())));
  EXPECT_EQ(nes.RowCount(), 3);
  uint8_t out[28] = {};
  // The answer is the row's type field, 7, and the data bytes go to `out`. Index 4 lies beyond the
  // rows and still gets a record. The two data rows are equal, so the test doesn't depend on which
  // one is taken.
  EXPECT_EQ(nes.GetRecord(4, out), 7);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[26], 27);
  EXPECT_EQ(std::vector<uint8_t>(nes.Version(), nes.Version() + 4), (std::vector<uint8_t>{2, 3, 4, 5}));

  const std::string one = "Name,Type\n" + row + "\n";
  NesInfo small;
  ASSERT_TRUE(small.Load(one.data(), static_cast<uint32_t>(one.size())));
  EXPECT_EQ(small.GetRecord(0, out), -1);  // fewer than two rows: no division by zero
  NesInfo bad;
  // One data byte where 27 are needed: the whole load fails and no partial table is kept.
  const std::string shortRow = "Name,Type\nN1,0x07,0x01\n";
  EXPECT_FALSE(bad.Load(shortRow.data(), static_cast<uint32_t>(shortRow.size())));
  EXPECT_FALSE(bad.IsLoaded());
}

// Nothing is asserted about the results; returning from every seed is the pass. The count at the
// end keeps a nearly empty seed folder from passing unnoticed.
TEST(MyFlashInfoFuzz, SeedsRunWithoutFault) {
  int seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QSTEN2_FLASH_FUZZ_SEEDS) + "/flashinfo")) {
    const std::string data = flashtest::readFile(e.path());
    FuzzFlashInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++seeds;
  }
  EXPECT_GE(seeds, 5);
}

// For TLC parts a maker code alone never adds a chip enable, even with FlashMixMode=1. Both
// settings must therefore give the same three: slots 0, 9 and 15.
TEST(MyFlashInfo, TlcChipEnablesAreMatchedByTheirWholeIdOverSlotsOneToFifteen) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  flashtest::writeFile(m->letterFolder('C') / "Windows" / "mix.ini", "[Sorting]\r\nFlashMixMode=1\r\n");
  const auto tlc = with(plainParams(), {{30, 1}, {2, 8}, {17, 0x00}, {18, 0x0C}});
  const std::string text = csvHeader() + csvRow("T", kIdTlc, tlc);
  MyFlashInfo db;
  ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
  const std::vector<uint8_t> makerOnly = {0x98, 0x11, 0x22, 0x33};
  // Entries left empty stand for slots without a chip.
  std::vector<std::vector<uint8_t>> ids(17);
  ids[0] = kIdTlc;
  ids[1] = makerOnly;  // the maker's code alone: FlashMixMode is for other flash
  ids[9] = kIdTlc;     // past the mask's eight chip enables, still counted
  ids[15] = kIdTlc;    // the last slot looked at
  ids[16] = kIdTlc;    // past it
  const auto s = slots(ids);
  // The cast gives both elements one type; a bare nullptr would keep the list's type from being
  // deduced.
  for (const char* settings : {"mix.ini", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(settings ? settings : "no settings");
    auto fh = zeroRecord();
    ASSERT_TRUE(db.GetParameter(s.data(), fh.get(), settings));
    EXPECT_EQ(fh->FlhNumber, 3);
    // The count of 3 includes slots 9 and 15, but neither is entered here: the second entry is
    // still zero and the second mask below is 0xFF.
    EXPECT_EQ(std::vector<uint8_t>(fh->CEList, fh->CEList + 2), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(fh->CESelect[0], 0xFE);
    EXPECT_EQ(fh->CESelect[1], 0xFF);
  }
}

// Always rounds down: 3584 bytes are 3.5 KiB and give 2, 6144 bytes are 6 KiB and give 4, and
// 18432 bytes are 18 KiB and give 16.
TEST(MyFlashInfo, PageSizeInKibIsRoundedToTwoBelowFourKibAndToFourAbove) {
  const struct {
    uint16_t bytes;
    uint8_t kib;
  } cases[] = {{2048, 2}, {3072, 2}, {3584, 2}, {4096, 4}, {6144, 4}, {16384, 16}, {18432, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // P33 is the low byte and P34 the high one: 6144 is 0x1800, so P33 = 0x00 and P34 = 0x18.
    const auto params =
        with(plainParams(), {{33, static_cast<uint8_t>(c.bytes & 0xFF)}, {34, static_cast<uint8_t>(c.bytes >> 8)}});
    const std::string text = csvHeader() + csvRow("A", kIdA, params);
    MyFlashInfo db;
    ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
    auto fh = zeroRecord();
    const auto s = slots({kIdA});
    ASSERT_TRUE(db.GetParameter(s.data(), fh.get(), nullptr));
    EXPECT_EQ(fh->PageSizeK, c.kib);
  }
}

// Counting from zero, byte 5 decides: 0xF2 has bit 7 set and gives 'T', 0x72 has it clear and
// gives 'N'. Only makers 45h and 98h are treated this way here; ECh has the same bit set in one
// case and keeps its stored value.
TEST(MyFlashInfo, ToggleFlagOfToshibaAndSanDiskPartsFollowsIdByteFive) {
  const struct {
    const char* what;
    std::vector<uint8_t> id;
    uint8_t toggle;  // P29 after the lookup; the stored 0x11 where the maker has none
  } cases[] = {
      {"SanDisk, bit 7 set", {0x45, 0x3C, 0x98, 0xB3, 0x76, 0xF2, 0x00}, 'T'},
      {"SanDisk, bit 7 clear", {0x45, 0x3C, 0x98, 0xB3, 0x76, 0x72, 0x00}, 'N'},
      {"Toshiba, bit 7 set", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x80, 0x00}, 'T'},
      {"Toshiba, bit 7 clear", {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x7F, 0x00}, 'N'},
      {"another maker keeps its stored byte", {0xEC, 0x3C, 0x98, 0xB3, 0x76, 0x80, 0x00}, 0x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row stores 0x11 in P29, so a 'T' or 'N' in the result can only come from the lookup.
    const std::string text = csvHeader() + csvRow("P", c.id, with(plainParams(), {{29, 0x11}}));
    MyFlashInfo db;
    ASSERT_TRUE(db.LoadBuf(text.data(), static_cast<uint32_t>(text.size())));
    auto fh = zeroRecord();
    const auto s = slots({c.id});
    ASSERT_TRUE(db.GetParameter(s.data(), fh.get(), nullptr));
    EXPECT_EQ(fh->bToggle(), c.toggle);
  }
}
