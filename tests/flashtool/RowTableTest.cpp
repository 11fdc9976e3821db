// The row table read from a "@TT@" text file: rows, keys and data, the lookup, the single
// instance and its release, and files that are not whole tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "FuzzSeeds.h"
#include "UFW_ST/TTTable.h"
#include "fuzz/FlashFuzzEntries.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Puts each test in a folder of its own and keeps the single table instance from leaking between
// tests. SetUp and TearDown both release it, because Load hands back a kept instance without
// reading the file, and a test would then check another test's rows. Within a test, a second text
// is read only after another ReleaseInstance.
class RowTable : public ::testing::Test {
 protected:
  flashtest::ScopedCurrentFolder folder;
  void SetUp() override { TTTable::ReleaseInstance(); }
  void TearDown() override { TTTable::ReleaseInstance(); }
  static TTTable* load(const std::string& text) {
    flashtest::writeFile("rows.txt", text);
    return TTTable::Load("rows.txt");
  }
  // Copies the row's bytes so that they compare by value. A null pointer becomes an empty vector,
  // so an empty result does not tell a missing row from a row without data.
  static Bytes data(const TTTable* t, int row) {
    const uint8_t* d = t->GetData(row);
    return d ? Bytes(d, d + t->GetDataLength(row)) : Bytes{};
  }
};

// The text before the first marker must be skipped, and the well-formed row after the end mark
// must not be counted: three rows, not four.
const char kThreeRows[] =
    "Rows of a test\r\n"
    "@TT@,HYX,B16A,TLC,0102FF,\r\n"
    "@TT@,HYX,B17A,SLC,0A0B,\r\n"
    "@TT@,MIC,B27B,TLC,01FF30,\r\n"
    "@END@\r\n"
    "@TT@,after,the,end,99,\r\n";

}  // namespace

TEST_F(RowTable, OneRowGivesItsKeyAndData) {
  struct Row {
    const char* name;
    std::string text;
    const char* key;
    Bytes bytes;
  };
  // The data runs from the fourth comma to two characters before the line feed, and only whole
  // digit pairs become bytes. "0102FF" and CR leave "0102F", so 01 02 and a dropped F. In "01,02,"
  // the pairs are "01" and ",0", which reads as 00, and the 2 is left over.
  const Row rows[] = {
      {"with a trailing comma", "@TT@,a,b,c,0102FF,\r\n@END@", "a,b,c", {0x01, 0x02, 0xFF}},
      // The data stops two characters before the line feed: the last digit is not read.
      {"without the trailing comma", "@TT@,a,b,c,0102FF\r\n@END@", "a,b,c", {0x01, 0x02}},
      {"an odd digit count", "@TT@,a,b,c,0102F,\r\n@END@", "a,b,c", {0x01, 0x02}},
      {"one digit: no data", "@TT@,a,b,c,F\r\n@END@", "a,b,c", {}},
      {"the marker anywhere", "x@TT@,key,of,row,7f,\r\n@END@", "key,of,row", {0x7F}},
      {"more commas in the data", "@TT@,a,b,c,01,02,\r\n@END@", "a,b,c", {0x01, 0x00}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without this, every pass after the first would get the first pass's table back.
    TTTable::ReleaseInstance();
    const TTTable* t = load(r.text);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->RowCount(), 1);
    EXPECT_STREQ(t->GetKey(0), r.key);
    EXPECT_EQ(data(t, 0), r.bytes);
    EXPECT_EQ(t->GetKey(1), nullptr);
    EXPECT_EQ(t->GetData(-1), nullptr);
  }
}

TEST_F(RowTable, RowsEndAtTheFirstEndMark) {
  const TTTable* t = load(kThreeRows);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->RowCount(), 3);
  EXPECT_STREQ(t->GetKey(0), "HYX,B16A,TLC");
  EXPECT_STREQ(t->GetKey(1), "HYX,B17A,SLC");
  EXPECT_STREQ(t->GetKey(2), "MIC,B27B,TLC");
  EXPECT_EQ(data(t, 1), (Bytes{0x0A, 0x0B}));
  EXPECT_EQ(data(t, 2), (Bytes{0x01, 0xFF, 0x30}));
}

// Each field is compared as a prefix at an offset set by the lengths of the fields before it, with
// one character skipped for each separator. "HY" therefore puts the middle field on the comma, and
// "B16A" meets ",B16". The numbers a, b and c are held against the row's first three bytes.
TEST_F(RowTable, Lookup) {
  const TTTable* t = load(kThreeRows);
  ASSERT_NE(t, nullptr);
  struct Row {
    const char* name;
    const char* f1;
    const char* f2;
    const char* f3;
    int a, b, c;
    int row;  // -1: no match
  };
  const Row rows[] = {
      {"whole fields and bytes", "HYX", "B16A", "TLC", 0x01, 0x02, 0xFF, 0},
      {"the first of two matching rows", "", "", "", 0x01, 255, 255, 0},
      {"empty fields match any key", "", "", "", 0x0A, 255, 255, 1},
      {"a prefix of the middle field, then any separator", "HYX", "B1", "", 0x0A, 255, 255, 1},
      {"a prefix of the last field", "HYX", "B17A", "S", 0x0A, 0x0B, 255, 1},
      {"prefix fields shift the separator", "HY", "B16A", "TLC", 0x01, 0x02, 0xFF, -1},
      {"b at 255 or more matches any byte", "MIC", "B27B", "TLC", 0x01, 300, 0x30, 2},
      {"c at 255 matches any byte", "HYX", "B16A", "TLC", 0x01, 0x02, 255, 0},
      {"c above 255 matches no byte", "HYX", "B16A", "TLC", 0x01, 0x02, 256, -1},
      {"a byte differs", "HYX", "B16A", "TLC", 0x02, 0x02, 0xFF, -1},
      {"b differs", "HYX", "B16A", "TLC", 0x01, 0x03, 0xFF, -1},
      {"c differs", "MIC", "B27B", "TLC", 0x01, 0xFF, 0x31, -1},
      {"c past a two-byte row", "HYX", "B17A", "SLC", 0x0A, 0x0B, 0x00, -1},
      {"a field longer than the key", "MIC", "B27B", "TLCX", 0x01, 255, 255, -1},
      {"no such key", "TSB", "BICS", "TLC", 0x01, 255, 255, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // 77 is no row of the table, so finding it afterwards shows that a failed lookup leaves the
    // output alone.
    int row = 77;
    const uint8_t* found = t->Lookup(r.f1, r.f2, r.f3, r.a, r.b, r.c, &row);
    if (r.row < 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(row, 77);
    } else {
      // Compares addresses: the lookup returns the row's own data, not a copy.
      EXPECT_EQ(found, t->GetData(r.row));
      EXPECT_EQ(row, r.row);
    }
  }
  // The row output is optional; a null pointer for it still gives the match.
  EXPECT_EQ(t->Lookup("HYX", "B17A", "SLC", 0x0A, 0x0B, 255, nullptr), t->GetData(1));
  int row = 77;
  // A null field matches nothing, though an empty one in its place would match row 0.
  EXPECT_EQ(t->Lookup(nullptr, "", "", 0x01, 255, 255, &row), nullptr);
  EXPECT_EQ(row, 77);
}

TEST_F(RowTable, OneInstanceUntilItsRelease) {
  TTTable* first = load(kThreeRows);
  ASSERT_NE(first, nullptr);
  // Loaded once: the later call returns the same table, the file is not read again.
  TTTable* again = load("@TT@,a,b,c,01,\r\n@END@");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->RowCount(), 3);

  // Release empties the table but the object can still be asked: it answers with no rows and a
  // null key.
  first->Release();
  EXPECT_EQ(first->RowCount(), 0);
  EXPECT_EQ(first->GetKey(0), nullptr);

  TTTable::ReleaseInstance();
  const TTTable* second = load("@TT@,a,b,c,01,\r\n@END@");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->RowCount(), 1);
  EXPECT_STREQ(second->GetKey(0), "a,b,c");
}

TEST_F(RowTable, FilesThatAreNotWholeTablesLoadNothing) {
  struct Row {
    const char* name;
    std::string text;
  };
  // The refused lengths follow from the two characters cut before the line feed: CR LF alone gives
  // -1, a bare line feed -2, one character and a line feed -1. A digit before CR LF gives 0, which
  // is a valid row without data.
  const Row rows[] = {
      {"no row marker", "@END@\r\n"},
      {"no end mark after the first row", "@END@\r\n@TT@,a,b,c,01,\r\n"},
      {"an empty file", ""},
      // Its key search would run into the next row and past the end mark.
      {"a row with three commas", "@TT@,a,b\r\n@TT@,c,d,e,01,\r\n@END@\r\n"},
      {"a row without its commas before the end mark", "@TT@,a,b,c\r\n@END@,x,y,\r\n"},
      // The data would have a negative length.
      {"nothing but CR LF after the fourth comma", "@TT@,a,b,c,\r\n@END@"},
      {"the line feed right after the fourth comma", "@TT@,a,b,c,\n@END@"},
      {"the line feed one character after it", "@TT@,a,b,c,0\n@END@"},
      // Its data would run past the table.
      {"no line feed before the end mark", "@TT@,a,b,c,0102,@END@\r\n"},
      {"the last row without a line feed", "@TT@,a,b,c,01,\r\n@TT@,d,e,f,02,@END@"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(load(r.text), nullptr);
    // No instance was kept: a whole table loads next.
    const TTTable* t = load("@TT@,a,b,c,01,\r\n@END@");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->RowCount(), 1);
    // The next pass expects null, but would get this table if it were still kept.
    TTTable::ReleaseInstance();
  }
  EXPECT_EQ(TTTable::Load("missing.txt"), nullptr);
  EXPECT_EQ(TTTable::Load(nullptr), nullptr);
}

TEST(RowTableFuzz, SeedsRunWithoutFault) {
  flashtest::ScopedCurrentFolder folder;
  // The lower bound makes the test fail when the seed folder is missing or short, where a replay
  // of nothing would otherwise pass.
  EXPECT_GE(testsupport::replaySeeds(std::string(QSTEN2_FLASH_FUZZ_SEEDS) + "/rowtable", FuzzRowTable), 9u);
}
