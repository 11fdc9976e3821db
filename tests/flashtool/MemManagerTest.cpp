// The flash-tool library's typed buffers: layout, fills, sorts, peaks, the text dumps and loads
// of every element type, the files, the text buffer, and violated preconditions that stop short
// of the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "FlashTestSupport.h"
#include "MemManager.h"
#include "UFWCheck.h"

using namespace flashtest;

namespace {

// Tests use bare file names such as ints.txt, so they depend on the folder member making a current
// folder for them. SetUp and TearDown throw away pending check reports, so a report raised in one
// test cannot satisfy or break an expectation in the next.
class MemManager : public ::testing::Test {
 protected:
  ScopedCurrentFolder folder;
  void SetUp() override { UFWTakeCheckReports(); }
  void TearDown() override { UFWTakeCheckReports(); }
};

}  // namespace

// A cell sits at column * rows + row. In the 3 by 2 buffer Get(1, 0) is byte 1 * 2 + 0 = 2, and
// Set(99, 2, 1) lands on byte 2 * 2 + 1 = 5.
TEST_F(MemManager, LayoutPutsTheRowsOfAColumnTogether) {
  CharMemMgr m(3, 2, true);
  EXPECT_EQ(m.Size(), 6);
  for (int i = 0; i < 6; ++i) m.Data()[i] = static_cast<uint8_t>(i + 10);
  EXPECT_EQ(m.Get(1, 0), 12);  // byte 2
  EXPECT_EQ(m.Get(0, 1), 11);  // byte 1
  m.Set(99, 2, 1);
  EXPECT_EQ(m.Data()[5], 99);
  CharMemMgr zero(4, 4);
  EXPECT_EQ(zero.Count(0), 16);
  IntMemMgr ints(2, 3);
  // ValueAdd returns the cell after the addition, so -5 here also shows that the new buffer
  // started at zero. The cell is element 1 * 3 + 2 = 5.
  EXPECT_EQ(ints.ValueAdd(-5, 1, 2), -5);
  EXPECT_EQ(ints.Data()[5], -5);
  ShortMemMgr shorts(2, 1);
  shorts.Set(0xFFFF, 0, 0);
  // 0xFFFF + 2 is 65537, which is 1 modulo 65536.
  EXPECT_EQ(shorts.ValueAdd(2, 0, 0), 1);  // wraps in the element type
  shorts.Swap(0, 1);
  EXPECT_EQ(shorts.Get(1, 0), 1);
}

TEST_F(MemManager, RandReseedsWithTheCounter) {
  CharMemMgr a(64, 1), b(64, 1);
  a.Rand(true);
  b.Rand(true);
  // Equal contents would mean that both reseeds gave the same seed.
  EXPECT_NE(std::memcmp(a.Data(), b.Data(), 64), 0);
  // Without a reseed the sequence goes on: the same seed twice, then the next draws.
  std::srand(7);
  a.Rand(false);
  CharMemMgr c(64, 1);
  c.Rand(false);
  std::srand(7);
  // One fill of 128 bytes must equal the two fills of 64 laid end to end. That holds only if a
  // fill takes the same number of draws for a byte whatever its length, and if building a buffer
  // draws nothing.
  CharMemMgr d(128, 1);
  d.Rand(false);
  EXPECT_EQ(std::memcmp(a.Data(), d.Data(), 64), 0);
  EXPECT_EQ(std::memcmp(c.Data(), d.Data() + 64, 64), 0);
}

TEST_F(MemManager, RandomPatternFills) {
  CharMemMgr m(4096, 1);
  // The background differs from the fill value, so the count of 4096 cannot come from old
  // contents.
  m.MemSet(0x11);
  EXPECT_EQ(m.Rand_rang_len(false, 7, 7, 10, 20), 0);
  EXPECT_EQ(m.Count(7), 4096);  // the whole buffer, not only the range
  EXPECT_EQ(m.Rand_rang_len(false, 9, 8, 0, 1), 1);
  // 4090 + 7 is 4097, one past the 4096 bytes, which answers 2. The line before has its low bound
  // above its high bound and answers 1.
  EXPECT_EQ(m.Rand_rang_len(false, 1, 8, 4090, 7), 2);
  // Zero lies outside the range 3 to 5, so a byte written outside 100 to 149 would show at the two
  // neighbours checked below.
  m.MemSet(0);
  EXPECT_EQ(m.Rand_rang_len(false, 3, 5, 100, 50), 0);
  for (int i = 100; i < 150; ++i) {
    EXPECT_GE(m.Data()[i], 3);
    EXPECT_LE(m.Data()[i], 5);
  }
  EXPECT_EQ(m.Data()[99], 0);
  EXPECT_EQ(m.Data()[150], 0);

  // The 16-bit fills: their codes in the order of their checks.
  struct Case {
    uint32_t lo, hi;
    int offset, len, code;
  };
  // A row that breaks several rules shows which check comes first: 5001 is odd, past the buffer
  // and has its bounds reversed, yet answers 1. With 4090 + 8 = 4098 the length is even and the
  // bounds are in order, so the buffer check answers 3.
  const std::vector<Case> cases = {
      {0, 1000, 0, 3, 1},       // odd length before everything else
      {9, 8, 0, 5001, 1},       // still odd first
      {9, 8, 0, 2, 2},          // lo above hi
      {0, 1000, 4090, 8, 3},    // past the buffer
      {5, 5, 0, 2, 4},          // one value
      {0, 1000, 0, 2048, 16},   // 1001 values are fewer than 2048
      {0, 100000, 0, 4096, 0},  // enough values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(m.Rand_rang_fixed_1(false, c.lo, c.hi, c.offset, c.len), c.code);
  }
  // 16386 bytes would also run past m. In this larger buffer they fit, and 100001 values are
  // plenty, so 17 can come only from the length itself.
  CharMemMgr big(40000, 1);
  EXPECT_EQ(big.Rand_rang_fixed_1(false, 0, 100000, 0, 16386), 17);
  // Even words, all distinct.
  EXPECT_EQ(m.Rand_rang_fixed_2(false, 0, 20000, 0, 4096), 0);
  // The range 0 to 20000 holds 10001 even values, enough to give the 2048 words of the buffer a
  // different one each.
  std::vector<uint16_t> seen;
  for (int k = 0; k < 2048; ++k) {
    // The low byte of a word comes first in the buffer.
    const uint16_t w = static_cast<uint16_t>(m.Data()[2 * k] | m.Data()[2 * k + 1] << 8);
    EXPECT_EQ(w % 2, 0);
    seen.push_back(w);
  }
  std::sort(seen.begin(), seen.end());
  // Sorting brings equal words next to each other, so finding no equal neighbours proves that all
  // 2048 differ.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Fewer even values than half the buffer: 16 by the even count.
  EXPECT_EQ(m.Rand_rang_fixed_2(false, 0, 4000, 0, 2), 16);

  // Sixteen distinct bytes need a range of sixteen: a range of ten answers its code at once.
  EXPECT_EQ(m.Rand_rang_fixed_0(false, 10, 19, 0, 8), 16);
  EXPECT_EQ(m.Rand_rang_fixed_0(false, 0, 255, 0, 17), 17);
  // 4095 + 2 passes the end of the buffer by one byte. This code is 2, while the 16-bit fill above
  // answers 3 for the same mistake.
  EXPECT_EQ(m.Rand_rang_fixed_0(false, 0, 255, 4095, 2), 2);
  EXPECT_EQ(m.Rand_rang_fixed_0(false, 20, 35, 8, 16), 0);
  // The range 20 to 35 has exactly sixteen values, so the block must hold each of them once.
  // Sorted, it has to read 20, 21 and so on up to 35.
  std::vector<uint8_t> block(m.Data() + 8, m.Data() + 24);
  std::sort(block.begin(), block.end());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[size_t(i)], 20 + i);
}

TEST_F(MemManager, SortsAndPeaks) {
  IntMemMgr m(3, 1);
  m.Set(5, 0, 0);
  m.Set(9, 1, 0);
  m.Set(5, 2, 0);
  int index[3] = {};
  int32_t value[3] = {};
  // The order is descending, and of the two equal values the higher column comes first: 9 from
  // column 1, then 5 from column 2, then 5 from column 0.
  ASSERT_TRUE(m.Sort2D(index, value, 3));
  EXPECT_EQ(std::vector<int>(index, index + 3), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(std::vector<int>(value, value + 3), (std::vector<int>{9, 5, 5}));
  EXPECT_FALSE(m.Sort2D(index, value, 4));
  IntMemMgr twoRows(2, 2);
  // One entry would fit the two columns, so the refusal comes from the second row.
  EXPECT_FALSE(twoRows.Sort2D(index, value, 1));

  int32_t a[] = {4, -1, 9, 0, 9, 3};
  // The last argument is the index of the last element, not a count. This sort ascends, unlike
  // Sort and Sort2D.
  IntMemMgr::QuickSort(a, 0, 5);
  EXPECT_EQ(std::vector<int32_t>(a, a + 6), (std::vector<int32_t>{-1, 0, 3, 4, 9, 9}));

  IntMemMgr rows(1, 7);
  const int32_t v[] = {0, 1, 2, 10, 2, 8, 0};
  for (int r = 0; r < 7; ++r) rows.Set(v[r], 0, r);
  int row = 0, score = 0;
  ASSERT_TRUE(rows.FindPeak(0, row, score));
  EXPECT_EQ(row, 3);
  // The score adds half the sum of the direct neighbours and a quarter of the sum of the next
  // ones, in integer division: 10 + 2 + 9 / 4 = 14. Row 4, between 10 and 8, reaches only 2 + 9 +
  // 0 = 11.
  EXPECT_EQ(score, 10 + (2 + 2) / 2 + (1 + 8) / 4);
  // With fewer than five rows no row has two neighbours on both sides. The outputs start at 5 to
  // show that a failed search overwrites them with -1 and 0.
  for (int n = 1; n < 5; ++n) {
    IntMemMgr small(1, n);
    small.MemSet(100);
    row = 5;
    score = 5;
    EXPECT_FALSE(small.FindPeak(0, row, score));
    EXPECT_EQ(row, -1);
    EXPECT_EQ(score, 0);
  }
  EXPECT_TRUE(rows.Sort(7));
  EXPECT_EQ(rows.Get(0, 0), 10);
  // The buffer has seven elements, so a count of eight is refused. The order must survive this,
  // because ValueAt below expects 8 in row 1, right after 10.
  EXPECT_FALSE(rows.Sort(8));
  EXPECT_DOUBLE_EQ(rows.Avg(0), 23.0 / 7);
  int c = -1, r = -1;
  EXPECT_TRUE(rows.ValueAt(8, c, r));
  EXPECT_EQ(r, 1);

  CharMemMgr bytes(4, 1);
  const uint8_t b[] = {3, 1, 4, 1};
  std::memcpy(bytes.Data(), b, 4);
  bytes.Sort(false);
  EXPECT_EQ(std::vector<uint8_t>(bytes.Data(), bytes.Data() + 4), (std::vector<uint8_t>{4, 3, 1, 1}));
  // These are the set bits of 4, 3, 1 and 1.
  EXPECT_EQ(bytes.CountOne(4), 1 + 2 + 1 + 1);
  const uint8_t other[] = {4, 3, 1, 0};
  EXPECT_EQ(bytes.BitDiff(other), 1);
  bytes.BitXNOR(other);
  // XNOR sets the bits that agree: 1 against 0 differs in the lowest bit alone, which leaves 0xFE.
  EXPECT_EQ(bytes.Data()[3], 0xFE);
}

// The test reads row0 once for each column, so row0 needs at least as many entries as columns
// says.
struct LoadCase {
  const char* name;
  std::string text;
  bool hex;
  int columns;
  std::vector<int> row0;
};

TEST_F(MemManager, TextLoadsAsTables) {
  // Cells may be separated by a comma or a semicolon, and an empty cell, a lone dash or a cell the
  // line lacks reads as 0. Values beyond the signed 32-bit range stop at its limits. The lowest
  // one is written as a subtraction because 2147483648 does not fit an int.
  const std::vector<LoadCase> ints = {
      {"empty cell", "10,,20\n", false, 3, {10, 0, 20}},
      {"no newline", "10,,20", false, 3, {10, 0, 20}},
      {"hex", "1F,-,A0\n", true, 3, {0x1F, 0, 0xA0}},
      {"saturates", "4294967295;-4294967296\n", false, 2, {2147483647, -2147483647 - 1}},
      {"short line", "7\n", false, 3, {7, 0, 0}},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.name);
    writeFile("ints.txt", c.text);
    IntMemMgr m;
    ASSERT_EQ(m.LoadText("ints.txt", c.columns, c.hex, 0), 1);
    for (int k = 0; k < c.columns; ++k) EXPECT_EQ(m.Get(k, 0), c.row0[size_t(k)]) << k;
  }
  // The last cell must count whether a line feed or the end of the file closes it.
  for (const char* text : {"0A,1F,3C\n", "0A,1F,3C"}) {
    SCOPED_TRACE(text);
    writeFile("bytes.txt", text);
    CharMemMgr m;
    ASSERT_EQ(m.LoadText("bytes.txt", 3, true, 0), 1);
    EXPECT_EQ(m.Get(0, 0), 0x0A);
    EXPECT_EQ(m.Get(1, 0), 0x1F);
    EXPECT_EQ(m.Get(2, 0), 0x3C);
  }
  // Skipped cells read 0, not leftover memory.
  writeFile("cells.csv", "x,y,5,6\nx,y,7\n");
  IntMemMgr csv(8, 8);
  // The -1 background would show through wherever the load left a cell unwritten. The two skipped
  // columns and the fourth cell missing from the second line must all read 0.
  csv.MemSet(-1);
  ASSERT_EQ(csv.LoadCsv("cells.csv", 4, false, 0, 2), 2);
  EXPECT_EQ(csv.GetRow(), 2);
  EXPECT_EQ(csv.Get(0, 0), 0);
  EXPECT_EQ(csv.Get(1, 0), 0);
  EXPECT_EQ(csv.Get(2, 0), 5);
  EXPECT_EQ(csv.Get(3, 1), 0);
  // A missing file changes nothing; fewer lines than the skip load no row.
  EXPECT_EQ(csv.LoadText("missing.txt", 2, false, 0), 0);
  EXPECT_EQ(csv.Get(2, 0), 5);
  writeFile("one.txt", "1\n");
  // The file has one line and five are to be skipped, so no row is left.
  EXPECT_EQ(csv.LoadText("one.txt", 2, false, 5), 0);
}

TEST_F(MemManager, DumpAndLoadRoundTripEveryType) {
  IntMemMgr ints(3, 2);
  // The values are laid out by column: -7 and 2147483647 form column 0. The dump prints by row, so
  // its first line takes elements 0, 2 and 4.
  const int32_t iv[] = {-7, 2147483647, 0, 12, -2147483647 - 1, 5};
  std::memcpy(ints.Data(), iv, sizeof iv);
  ASSERT_TRUE(ints.Dump("ints.txt", "caption"));
  EXPECT_EQ(readFile("ints.txt"), "caption\n-7,0,-2147483648,\n2147483647,12,5,\n\n");
  IntMemMgr back;
  // Skip 1: the dumped rows and one more, read from the closing empty line.
  ASSERT_EQ(back.LoadText("ints.txt", 3, false, 1), 3);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 2; ++r) EXPECT_EQ(back.Get(c, r), ints.Get(c, r));
  EXPECT_EQ(back.Get(0, 2), 0);

  UIntMemMgr uints(2, 1);
  uints.Set(2147483647u, 0, 0);
  uints.Set(4294967295u, 1, 0);
  ASSERT_TRUE(uints.Dump("uints.txt", "u"));
  EXPECT_EQ(readFile("uints.txt"), "u\n2147483647,4294967295,\n\n");
  UIntMemMgr ub;
  ASSERT_EQ(ub.LoadText("uints.txt", 2, false, 1), 2);
  EXPECT_EQ(ub.Get(0, 0), 2147483647u);
  EXPECT_EQ(ub.Get(1, 0), 2147483647u);  // read as signed 32-bit: saturated

  UInt64MemMgr u64(2, 1);
  u64.Set(123456, 0, 0);
  u64.Set(2147483647, 1, 0);
  ASSERT_TRUE(u64.Dump("u64.txt", "w"));
  UInt64MemMgr wb;
  ASSERT_EQ(wb.LoadText("u64.txt", 2, false, 1), 2);
  EXPECT_EQ(wb.Get(0, 0), 123456u);
  EXPECT_EQ(wb.Get(1, 0), 2147483647u);

  writeFile("hex64.txt", "FFFFFFFFFF,10\n");
  UInt64MemMgr hb;
  ASSERT_EQ(hb.LoadText("hex64.txt", 2, true, 0), 1);
  // Ten hex digits are 40 bits, so hexadecimal cells are not held to the 32-bit limit seen in the
  // decimal load above.
  EXPECT_EQ(hb.Get(0, 0), 0xFFFFFFFFFFull);

  CharMemMgr chars(3, 1);
  chars.Set(0x0A, 0, 0);
  chars.Set(0xFF, 1, 0);
  chars.Set(0x30, 2, 0);
  writeFile("c.txt", "0A,FF,30\n");
  CharMemMgr cb;
  ASSERT_EQ(cb.LoadText("c.txt", 3, true, 0), 1);
  EXPECT_EQ(std::memcmp(cb.Data(), chars.Data(), 3), 0);
}

TEST_F(MemManager, DoublesUseAPointUnderAnyLocale) {
  // A decimal-comma locale where the machine has one; the C locale otherwise.
  const char* old = std::setlocale(LC_ALL, nullptr);
  // The text is copied because a later setlocale call may overwrite the string that the pointer
  // refers to.
  const std::string saved = old ? old : "C";
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_ALL, name)) break;
  DoubleMemMgr d(2, 1);
  d.Set(1.5, 0, 0);
  d.Set(-2.25, 1, 0);
  // Results are kept and checked only after the locale is restored. A failing ASSERT here would
  // leave the test at once and keep the changed locale for the tests that follow.
  const bool dumped = d.Dump("d.csv", "values");
  DoubleMemMgr back;
  const int rows = back.LoadCsv("d.csv", 2, 1);
  std::setlocale(LC_ALL, saved.c_str());
  ASSERT_TRUE(dumped);
  EXPECT_EQ(readFile("d.csv"), "values\n1.50000,-2.25000,\n\n");
  // The value line and the closing empty line both count as rows.
  ASSERT_EQ(rows, 2);
  EXPECT_DOUBLE_EQ(back.Get(0, 0), 1.5);
  EXPECT_DOUBLE_EQ(back.Get(1, 0), -2.25);
}

TEST_F(MemManager, Files) {
  writeFile("old.bin", "old contents");
  {
    // The inner scope ends the writer's life before the file is read back, so buffered bytes have
    // reached it. The six new characters replace all twelve old ones.
    FileMemMgr f("old.bin", false);
    ASSERT_NE(f.GetFile(), nullptr);
    EXPECT_EQ(f.Write("abcdef", 6), 6u);
  }
  EXPECT_EQ(readFile("old.bin"), "abcdef");
  FileMemMgr r("old.bin", true);
  char buf[4] = {};
  EXPECT_EQ(r.ReadAt(2, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(r.ReadAt(-5, buf, 1), 0xFFFFFFFFu);
  EXPECT_STREQ(r.GetName(), "old.bin");

  ScopedFile missing("missing.csv", "r");
  EXPECT_EQ(missing.Get(), nullptr);
  // Nothing has taken the reports since SetUp, so this covers the read at -5 as well as the
  // missing file: both fail without a report.
  EXPECT_TRUE(UFWTakeCheckReports().empty());
  ScopedFile present("old.bin", "rb");
  ASSERT_NE(present.Get(), nullptr);
  EXPECT_EQ(present.Size(), 6);

  CharMemMgr::SaveBinary("bin.bin", reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
  CharMemMgr loaded;
  EXPECT_EQ(loaded.LoadBinary("bin.bin"), 3);
  // A binary load makes a single row with one column for each byte.
  EXPECT_EQ(loaded.GetRow(), 1);
  EXPECT_EQ(loaded.Data()[2], 3);
}

TEST_F(MemManager, TextBufferStaysInsideItsCapacity) {
  TextBuffer t(8);
  EXPECT_TRUE(t.IsEmpty());
  t.AppendFormat("%s", "abcde");
  t.AppendFormat("%d", 12345);
  // Five characters leave room for three of the capacity of eight, so 12345 is cut to 123. The
  // capacity counts characters without the closing null.
  EXPECT_STREQ(t.Data(), "abcde123");
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  TextBuffer tiny(0);
  // A capacity of zero is raised to one, which still holds one character.
  EXPECT_EQ(tiny.GetCapacity(), 1);
  tiny.AppendFormat("xyz");
  EXPECT_STREQ(tiny.Data(), "x");
  // A piece longer than the scratch area is cut and reported.
  TextBuffer wide(2000);
  wide.AppendFormat("%s", std::string(700, 'q').c_str());
  // The buffer has room for 2000 characters, so the cut from 700 to 511 comes from formatting the
  // piece.
  EXPECT_EQ(std::strlen(wide.Data()), 511u);
  EXPECT_FALSE(UFWTakeCheckReports().empty());
}

struct Violation {
  const char* name;
  std::function<void()> act;
};

// The act of a case checks the harmless result, such as 0 or an unchanged cell, and the loop then
// requires at least one report. Both are needed, since a plain 0 could also be a valid value.
TEST_F(MemManager, ViolatedPreconditionsAreReportedAndStopShort) {
  const std::vector<Violation> cases = {
      {"Get past a column",
       [] {
         CharMemMgr m(2, 2);
         EXPECT_EQ(m.Get(2, 0), 0);
       }},
      {"Get at a negative row",
       [] {
         IntMemMgr m(2, 2);
         EXPECT_EQ(m.Get(0, -1), 0);
       }},
      {"Set past a row",
       [] {
         DoubleMemMgr m(1, 1);
         m.Set(3.0, 0, 1);
         EXPECT_EQ(m.Get(0, 0), 0.0);
       }},
      {"Short Set at a negative column",
       [] {
         ShortMemMgr m(1, 1);
         m.Set(1, -1, 0);
       }},
      {"ValueOr past the end",
       [] {
         CharMemMgr m(1, 1);
         EXPECT_EQ(m.ValueOr(1, 0, 1), 0);
       }},
      {"3-D Get past its phase",
       [] {
         UInt3DMemMgr m(1, 1, 2);
         EXPECT_EQ(m.Get(0, 0, 2), 0u);
       }},
      {"zero-sized buffer",
       [] {
         CharMemMgr m(0, 4);
         EXPECT_EQ(m.Size(), 0);
         EXPECT_EQ(m.Data(), nullptr);
       }},
      {"CountOne past the buffer",
       [] {
         CharMemMgr m(4, 1);
         // 2 + 3 is 5, one more than the four bytes of the buffer.
         EXPECT_EQ(m.CountOne(2, 3), 0);
       }},
      {"ReadAt on a file that did not open",
       [] {
         FileMemMgr f("missing-folder/none.bin", true);
         char b[4];
         EXPECT_EQ(f.ReadAt(0, b, 4), 0u);
       }},
      {"Write to a read-only file",
       [] {
         writeFile("ro.bin", "x");
         FileMemMgr f("ro.bin", true);
         EXPECT_EQ(f.Write("y", 1), 0u);
       }},
      {"UIntMemMgr load into a full buffer",
       [] {
         writeFile("u.txt", "1,2\n");
         UIntMemMgr m(1, 1);
         // The 9 must survive: the refused load returns 0 rows and leaves the old cell as it was.
         m.Set(9, 0, 0);
         EXPECT_EQ(m.LoadText("u.txt", 2, false, 0), 0);
         EXPECT_EQ(m.Get(0, 0), 9u);
       }},
      {"a name longer than the buffer", [] { FileMemMgr f(std::string(600, 'n').c_str(), true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UFWTakeCheckReports();
    c.act();
    EXPECT_FALSE(UFWTakeCheckReports().empty());
  }
}
