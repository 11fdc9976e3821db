// The updater's buffer, bit and block-map helpers: the two-dimensional buffers, the bit checks of
// the read-back verification, the random fills and the logical CEs with their tables and maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "FH_Paramater.h"
#include "MemManager.h"
#include "SortingManager.h"
#include "UpdaterTestSupport.h"

using fwtest::Bytes;
using fwtest::DebugCapture;

namespace {

// The assertion lines the debug output received.
QStringList assertions(const DebugCapture& d) { return d.lines().filter("MemManager"); }
// The text is the asserted condition exactly as the debug output prints it, so rewording a
// condition in the helpers, even without changing its meaning, breaks the comparisons here.
QString line(const char* text) { return QString("Assertion failed: %1, file MemManager").arg(text); }

TEST(IntMemMgr, ElementsByColumnAndRow) {
  IntMemMgr m(3, 4);
  EXPECT_EQ(m.Size(), 12);
  // Columns lie one after the other: element (c, r) is at c x rows + r, so (2, 3) of a 3 by 4
  // buffer is 2 x 4 + 3 = 11, the last one.
  m.Set(7, 2, 3);
  EXPECT_EQ(m.Data()[11], 7);
  EXPECT_EQ(m.Get(2, 3), 7);
  m.ValueAdd(5, 2, 3);
  EXPECT_EQ(m.Get(2, 3), 12);
  EXPECT_EQ(m.Get(0, 0), 0);
  m.MemSet(-2);
  EXPECT_TRUE(std::all_of(m.Data(), m.Data() + 12, [](int v) { return v == -2; }));
  // A resize does not carry the old elements over; the -2 values are gone and the new buffer
  // starts at 0.
  m.Resize(2, 2);
  EXPECT_EQ(m.Size(), 4);
  EXPECT_TRUE(std::all_of(m.Data(), m.Data() + 4, [](int v) { return v == 0; }));
  IntMemMgr empty;
  EXPECT_EQ(empty.Size(), 0);
  EXPECT_EQ(empty.Data(), nullptr);
}

// A call outside the buffer prints one assertion line, returns 0 if it returns a value, and goes
// on without stopping the program. The buffer is filled with 1 first so that the last check can
// tell a stray write from an untouched element.
TEST(IntMemMgr, AMisuseIsReportedAndTouchesNothingOutside) {
  DebugCapture debug;
  IntMemMgr m(3, 4);
  m.MemSet(1);
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* text;
  };
  const Case cases[] = {
      {"Get (3, 0)", [&] { EXPECT_EQ(m.Get(3, 0), 0); }, "c >= 0 && r >= 0 && c < _col && r < _row"},
      {"Get (0, -1)", [&] { EXPECT_EQ(m.Get(0, -1), 0); }, "c >= 0 && r >= 0 && c < _col && r < _row"},
      {"Set (0, 4)", [&] { m.Set(9, 0, 4); }, "c >= 0 && r >= 0 && c < _col && r < _row"},
      {"ValueAdd (3, 3)", [&] { m.ValueAdd(9, 3, 3); }, "c < _col && r < _row"},
      {"ValueAdd (-1, 0)", [&] { m.ValueAdd(9, -1, 0); }, "c < _col && r < _row"},
      {"Sort 13", [&] { EXPECT_EQ(m.Sort(13), 0); }, "0"},
      {"Resize (0, 4)", [&] { IntMemMgr z(0, 4); EXPECT_EQ(z.Size(), 0); }, "c * r > 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The capture collects across calls, so it is emptied to hold each case to exactly one line of
    // its own.
    debug.clear();
    k.run();
    EXPECT_EQ(assertions(debug), QStringList{line(k.text)});
  }
  EXPECT_TRUE(std::all_of(m.Data(), m.Data() + 12, [](int v) { return v == 1; }));
}

// A peak's score is the element plus half the sum of its direct neighbours plus a quarter of the
// sum of the next ones, in whole numbers. For 0, 1, 8, 2, 1, 0 that is 8 + 3 / 2 + 1 / 4 = 9 at
// row 2. Only elements with two neighbours on both sides can score, and a score must exceed 0 to
// count.
TEST(IntMemMgr, PeakAverageAndSearch) {
  struct Case {
    std::vector<int> column;
    bool found;
    int pos, value;
  };
  const Case cases[] = {
      {{5, 9, 9, 5}, false, -1, 0},                 // 4 elements: no room for a peak
      {{0, 1, 8, 2, 1, 0}, true, 2, 8 + 1 + 0},     // 8 + (1 + 2) / 2 + (0 + 1) / 4
      {{0, 0, 4, 4, 0, 0}, true, 2, 4 + 2 + 0},     // equal scores: the first
      {{0, 0, -3, -3, 0, 0}, false, -1, 0},         // nothing above 0
  };
  for (const Case& k : cases) {
    const int rows = static_cast<int>(k.column.size());
    IntMemMgr m(2, rows);
    for (int r = 0; r < rows; ++r) m.Set(k.column[static_cast<size_t>(r)], 1, r);
    // The start value 99 shows that a failed search also writes its outputs, -1 and 0.
    int pos = 99, value = 99;
    EXPECT_EQ(m.FindPeak(1, pos, value), k.found) << rows;
    EXPECT_EQ(pos, k.pos);
    EXPECT_EQ(value, k.value);
  }
  IntMemMgr m(2, 3);
  for (int i = 0; i < 6; ++i) m.Data()[i] = i;
  // Column 1 of this 2 by 3 buffer is the elements 3, 4 and 5, whose mean is 4.
  EXPECT_DOUBLE_EQ(m.Avg(1), 4.0);
  m.Set(4, 0, 1);  // (0, 1) and (1, 1) both hold 4: the first wins
  int c = -1, r = -1;
  EXPECT_TRUE(m.ValueAt(4, c, r));
  EXPECT_EQ(c, 0);
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(m.ValueAt(42, c, r));
}

// The sorts run in different directions: Sort and Sort2D put the largest first, QuickSort and
// _quickSort the smallest. Sort moves the elements themselves, while Sort2D writes the order and
// the values to the caller's arrays.
TEST(IntMemMgr, Sorts) {
  IntMemMgr m(1, 6);
  const int values[] = {3, 9, -1, 7, 9, 0};
  std::copy(values, values + 6, m.Data());
  EXPECT_EQ(m.Sort(4), 1);  // the first four only
  EXPECT_EQ(std::vector<int>(m.Data(), m.Data() + 6), (std::vector<int>{9, 7, 3, -1, 9, 0}));

  // Sort2D: one row only; ties by the higher index first.
  IntMemMgr row(6, 1);
  std::copy(values, values + 6, row.Data());
  int idx[6] = {}, val[6] = {};
  EXPECT_EQ(row.Sort2D(idx, val, 6), 1);
  EXPECT_EQ(std::vector<int>(idx, idx + 6), (std::vector<int>{4, 1, 3, 0, 5, 2}));
  EXPECT_EQ(std::vector<int>(val, val + 6), (std::vector<int>{9, 9, 7, 3, 0, -1}));
  int two[2] = {};
  // The value array may be null when only the order is wanted, and a count of 2 returns just the
  // two largest.
  EXPECT_EQ(row.Sort2D(two, nullptr, 2), 1);
  EXPECT_EQ(two[0], 4);
  EXPECT_EQ(IntMemMgr(2, 3).Sort2D(idx, val, 1), 0);
  DebugCapture debug;
  EXPECT_EQ(row.Sort2D(idx, val, 7), 0);
  EXPECT_EQ(assertions(debug), QStringList{line("0")});

  std::vector<int> q = {5, -2, 8, 8, 0, 3, 1, -7};
  std::vector<int> sorted = q;
  std::sort(sorted.begin(), sorted.end());
  // The upper bound is the last index and not the count, hence the - 1. The call on 1 to 2 further
  // down sorts just those two elements and leaves both ends alone.
  IntMemMgr::QuickSort(q.data(), 0, static_cast<int>(q.size()) - 1);
  EXPECT_EQ(q, sorted);
  std::vector<int> part = {4, 3, 2, 1};
  IntMemMgr::QuickSort(part.data(), 1, 2);
  EXPECT_EQ(part, (std::vector<int>{4, 2, 3, 1}));

  IntMemMgr::SortPair pairs[] = {{0, 5}, {1, 2}, {2, 5}, {3, 2}};
  // Pairs are ordered by their value, and equal values by the lower index, the reverse of how
  // Sort2D breaks a tie: the two pairs of value 2 come as 1, 3 and those of value 5 as 0, 2.
  IntMemMgr::_quickSort(pairs, 0, 3, 4);
  EXPECT_EQ(pairs[0].index, 1);
  EXPECT_EQ(pairs[1].index, 3);
  EXPECT_EQ(pairs[2].index, 0);
  EXPECT_EQ(pairs[3].index, 2);
  // The check takes letters up to Z and the minus sign as well as digits, so passing it does not
  // mean a character can be converted as a hex digit.
  for (const char ch : {'0', '9', 'A', 'Z', 'a', 'z', '-'}) EXPECT_TRUE(IntMemMgr::_IsHexChar(ch)) << ch;
  for (const char ch : {'_', ' ', '/', ':'}) EXPECT_FALSE(CharMemMgr::_IsHexChar(ch)) << ch;
}

TEST(CharMemMgr, CountsBitsAndSorts) {
  CharMemMgr m(2, 4);
  const unsigned char v[8] = {0xFF, 0x01, 0x00, 0x80, 0x0F, 0x01, 0x03, 0x00};
  std::copy(v, v + 8, m.Data());
  EXPECT_EQ(m.CountOne(8), 8 + 1 + 1 + 4 + 1 + 2);
  EXPECT_EQ(m.CountOne(3), 9);
  // The second argument is the offset: three bytes from byte 2 are 00, 80 and 0F, with 0 + 1 + 4
  // bits.
  EXPECT_EQ(m.CountOne(3, 2), 5);
  EXPECT_EQ(m.Count(0x01), 2);
  EXPECT_EQ(m.Get(1, 2), 0x03);
  // The three steps work on one element in turn: 0x03 with 0x10 becomes 0x13, masked with 0x12 it
  // is 0x12, and adding 0xFF gives 0x111, of which 0x11 stays.
  m.ValueOr(0x10, 1, 2);
  m.ValueAnd(0x12, 1, 2);
  m.ValueAdd(0xFF, 1, 2);  // wraps
  EXPECT_EQ(m.Get(1, 2), 0x11);
  const unsigned char other[8] = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  EXPECT_EQ(m.BitDiff(other), 1 + 1 + 4 + 1 + 2 + 8);
  EXPECT_EQ(m.BitDiff(const_cast<unsigned char*>(other), 2), 1);
  m.Sort(true);
  EXPECT_EQ(Bytes(m.Data(), m.Data() + 8), (Bytes{0x00, 0x00, 0x01, 0x01, 0x0F, 0x11, 0x80, 0xFF}));
  m.Sort(false);
  EXPECT_EQ(Bytes(m.Data(), m.Data() + 8), (Bytes{0xFF, 0x80, 0x11, 0x0F, 0x01, 0x01, 0x00, 0x00}));

  CharMemMgr a(1, 2);
  a.Data()[0] = 0xF0, a.Data()[1] = 0x0F;
  unsigned char t[2] = {0xFF, 0x00};
  // The forms ending in To write into the argument and leave the buffer as it is; the other two
  // change the buffer and only read the argument. Each result feeds the next step, so the order of
  // these calls matters.
  a.BitXORTo(t);
  EXPECT_EQ(Bytes(t, t + 2), (Bytes{0x0F, 0x0F}));
  a.BitXNORTo(t);  // NOT t ^ a
  EXPECT_EQ(Bytes(t, t + 2), (Bytes{0x00, 0xFF}));
  a.BitXOR(t);
  EXPECT_EQ(Bytes(a.Data(), a.Data() + 2), (Bytes{0xF0, 0xF0}));
  a.BitXNOR(t);
  EXPECT_EQ(Bytes(a.Data(), a.Data() + 2), (Bytes{0x0F, 0xF0}));

  DebugCapture debug;
  EXPECT_EQ(m.CountOne(9), 0);
  EXPECT_EQ(m.CountOne(7, 2), 0);
  // A negative length is refused even though -1 + 2 lies within the buffer, and it is reported
  // under the same text as a length that is too large.
  EXPECT_EQ(m.CountOne(-1, 2), 0);
  EXPECT_EQ(m.BitDiff(const_cast<unsigned char*>(other), 9), 0);
  EXPECT_EQ(m.Get(2, 0), 0);
  m.ValueOr(1, 0, 4);
  EXPECT_EQ(assertions(debug),
            (QStringList{line("len <= _col * _row"), line("(offset + len) <= _col * _row"),
                         line("(offset + len) <= _col * _row"), line("len <= _col * _row"),
                         line("c >= 0 && r >= 0 && c < _col && r < _row"), line("c < _col && r < _row")}));
  // With false the contents after construction are unspecified and must be written before they are
  // read. ReSize gives zeroed elements even to such a buffer.
  CharMemMgr unzeroed(4, 4, false);
  unzeroed.ReSize(3, 3);
  EXPECT_EQ(unzeroed.Count(0), 9);
}

// Result codes belong to the single function: hi below lo is 1 for the len and fixed_0 fills but 2
// for fixed_1. The fills with distinct 16-bit words need enough values for the whole buffer, not
// for the length asked: 256 bytes are 128 words, so the 127 values of 0 to 126 are too few even
// for 8 bytes.
TEST(CharMemMgr, RandomFillsAndTheirResultCodes) {
  std::srand(1);
  CharMemMgr m(4, 64);  // 256 bytes
  struct Case {
    const char* what;
    std::function<int()> run;
    int result;
  };
  const Case cases[] = {
      {"len: hi below lo", [&] { return m.Rand_rang_len(false, 9, 8, 0, 4); }, 1},
      {"len: past the end", [&] { return m.Rand_rang_len(false, 1, 8, 250, 7); }, 2},
      {"len: negative position", [&] { return m.Rand_rang_len(false, 1, 8, -1, 7); }, 2},
      {"fixed 0: hi below lo", [&] { return m.Rand_rang_fixed_0(false, 9, 8, 0, 4); }, 1},
      {"fixed 0: past the end", [&] { return m.Rand_rang_fixed_0(false, 0, 255, 250, 7); }, 2},
      {"fixed 0: 10 values", [&] { return m.Rand_rang_fixed_0(false, 10, 19, 0, 16); }, 3},
      {"fixed 1: odd length", [&] { return m.Rand_rang_fixed_1(false, 0, 999, 0, 7); }, 1},
      {"fixed 1: hi below lo", [&] { return m.Rand_rang_fixed_1(false, 9, 8, 0, 8); }, 2},
      {"fixed 1: past the end", [&] { return m.Rand_rang_fixed_1(false, 0, 999, 250, 8); }, 3},
      {"fixed 1: too few values for the buffer", [&] { return m.Rand_rang_fixed_1(false, 0, 126, 0, 8); }, 16},
      {"fixed 2: too few even values", [&] { return m.Rand_rang_fixed_2(false, 1, 254, 0, 8); }, 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    m.MemSet(0xA5);
    EXPECT_EQ(k.run(), k.result);
    EXPECT_EQ(m.Count(0xA5), 256);  // nothing written
  }
  CharMemMgr big(1, 20000);
  // Neither the 65536 values nor the 20000 bytes are short here; the length of 8193 words itself
  // is refused, with a code of its own.
  EXPECT_EQ(big.Rand_rang_fixed_1(false, 0, 65535, 0, 16386), 17);
  // When lo equals hi, the whole buffer is filled with that value, whatever position and length
  // were given. fixed_1 reports this as 4, so a result other than 0 does not always mean that
  // nothing was written.
  EXPECT_EQ(m.Rand_rang_fixed_1(false, 7, 7, 0, 8), 4);
  EXPECT_EQ(m.Count(7), 256);
  EXPECT_EQ(m.Rand_rang_len(false, 3, 3, 10, 2), 0);
  EXPECT_EQ(m.Count(3), 256);

  // In range, at the place asked, distinct where asked.
  m.MemSet(0);
  EXPECT_EQ(m.Rand_rang_len(true, 200, 203, 10, 100), 0);
  EXPECT_TRUE(std::all_of(m.Data() + 10, m.Data() + 110, [](unsigned char v) { return v >= 200 && v <= 203; }));
  EXPECT_EQ(m.Count(0), 156);
  m.MemSet(0);
  // Values are bytes that do not repeat, and 100 to 115 offers 16 of them, so 16 bytes are written
  // although 20 were asked, and bytes 21 to 24 stay 0.
  EXPECT_EQ(m.Rand_rang_fixed_0(false, 100, 115, 5, 20), 0);  // 16 at most
  const std::set<unsigned char> sixteen(m.Data() + 5, m.Data() + 21);
  EXPECT_EQ(sixteen.size(), 16u);
  EXPECT_EQ(*sixteen.begin(), 100);
  EXPECT_EQ(*sixteen.rbegin(), 115);
  EXPECT_EQ(m.Count(0), 240);
  for (const bool even : {false, true}) {
    m.MemSet(0);
    // Both ranges hold exactly the 128 values the buffer calls for: 1000 to 1127 in steps of one,
    // and the even numbers from 1000 to 1254.
    const int result = even ? m.Rand_rang_fixed_2(false, 1000, 1255, 16, 200) : m.Rand_rang_fixed_1(false, 1000, 1127, 16, 200);
    EXPECT_EQ(result, 0);
    std::set<int> words;
    for (int i = 16; i < 216; i += 2) {
      // Each word is stored with its low byte first.
      const int w = m.Data()[i] | m.Data()[i + 1] << 8;
      EXPECT_GE(w, 1000);
      EXPECT_LE(w, even ? 1254 : 1127);
      EXPECT_EQ(w % 2, even ? 0 : w % 2);
      words.insert(w);
    }
    EXPECT_EQ(words.size(), 100u);
  }
  m.Rand_rang(false, 40, 41);
  EXPECT_EQ(m.Count(40) + m.Count(41), 256);
  // With the bounds reversed this fill does not refuse; it writes the first bound everywhere.
  m.Rand_rang(false, 41, 40);
  EXPECT_EQ(m.Count(41), 256);
  m.Rand();
  EXPECT_LT(m.Count(0), 256);
}

// The limit holds for each 1024-byte chunk and is scaled down for a shorter last one, rounding
// down: 8 x 512 / 1024 allows 4 bits, and 10 x 100 / 1024 allows none. Reaching the limit still
// passes. max is the worst chunk and sum the total, so 12 flips spread 8 and 4 over two chunks
// pass with 8 and 12.
TEST(Utilities, DiffBitCheckPerK) {
  Utilities u;
  struct Case {
    const char* what;
    int size, limit;
    std::vector<int> flips;  // bits of b that differ
    bool failed;
    int max, sum;
  };
  // Flips are bit numbers counted from the start of the data, so 1024 * 8 is the first bit of the
  // second chunk.
  const auto run = [](int first, int n, int step) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i * step);
    return v;
  };
  const Case cases[] = {
      {"5 in the half chunk > 8 x 512 / 1024", 1536, 8, run(1024 * 8, 5, 8), true, 5, 5},
      {"4 in the half chunk", 1536, 8, run(1024 * 8, 4, 8), false, 4, 4},
      {"8 in a whole chunk", 2048, 8, run(0, 8, 9), false, 8, 8},
      {"9 in a whole chunk", 2048, 8, run(1024 * 8, 9, 9), true, 9, 9},
      {"spread", 2048, 8, run(0, 12, 1024), false, 8, 12},
      {"size 0", 0, 8, {}, false, -1, 0},
      {"a 100-byte chunk with limit 10 allows none", 100, 10, run(0, 1, 1), true, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The extra byte keeps the arrays from being empty in the case of size 0, where nothing may be
    // compared and max comes back as -1.
    Bytes a(static_cast<size_t>(k.size) + 1, 0x5A), b = a;
    for (const int bit : k.flips) b[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1 << (bit % 8));
    int max = 77, sum = 77;
    EXPECT_EQ(u.DiffBitCheckPerK(a.data(), b.data(), k.size, k.limit, &max, &sum), k.failed);
    EXPECT_EQ(max, k.max);
    EXPECT_EQ(sum, k.sum);
    EXPECT_EQ(u.DiffBit(a.data(), b.data(), k.size), k.sum);
  }
  const unsigned char ones[3] = {0xFF, 0x10, 0x03};
  EXPECT_EQ(u.Count1(ones, 3), 11);
}

TEST(Utilities, RandomErrorBitsAndTheRightCopy) {
  Utilities u;
  std::srand(7);
  for (const int n : {0, 1, 5, 40}) {
    Bytes data(4096 + 300, 0);
    u.MakeRandomErrorBitPerK(data.data(), static_cast<int>(data.size()), n);
    // The data starts as zeros, so the ones counted are the bits flipped. Exactly n of them means
    // no bit was picked twice, which would have turned it back.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(u.Count1(data.data() + 1024 * k, 1024), n) << n << " " << k;
    EXPECT_EQ(u.Count1(data.data() + 4096, 300), 0);  // the partial chunk stays
  }
  Bytes small(2, 0);
  u.MakeRandomErrorBit(small.data(), 2, 100);  // no more bits than there are
  EXPECT_EQ(small, (Bytes{0xFF, 0xFF}));

  // Three copies of 4 bytes, each followed by its inverse; the first damaged in byte 2.
  const Bytes data = {0x11, 0x22, 0x33, 0x44};
  Bytes src;
  for (int k = 0; k < 3; ++k) {
    src.insert(src.end(), data.begin(), data.end());
    // The inverse is what exposes damage: a byte is good only where its copy and the inverse four
    // bytes further on are complements.
    for (const uint8_t v : data) src.push_back(static_cast<uint8_t>(~v));
  }
  src[2] ^= 0x08;
  Bytes dst(4, 0);
  // The choice is made byte by byte: byte 2 fails in the first copy and is taken from a later one,
  // while the others need no second look.
  EXPECT_EQ(u.FindRightData(src.data(), 4, static_cast<int>(src.size()), dst.data()), 0);
  EXPECT_EQ(dst, data);
  // Byte 1 damaged in every copy: the copies run out.
  for (int k = 0; k < 3; ++k) src[static_cast<size_t>(8 * k + 1)] ^= 0x01;
  // Bytes 1, 9 and 17 are now damaged, so no copy can supply byte 1 and the call returns 1. The
  // remaining bytes are still delivered, byte 2 again from a later copy.
  dst.assign(4, 0);
  EXPECT_EQ(u.FindRightData(src.data(), 4, static_cast<int>(src.size()), dst.data()), 1);
  EXPECT_EQ(dst, (Bytes{0x11, 0x00, 0x33, 0x44}));
  // No whole copy: nothing to look at.
  EXPECT_EQ(u.FindRightData(src.data(), 4, 7, dst.data()), 0);
}

TEST(SortingManager, LogicalCesTablesAndBadBlocks) {
  auto r = std::make_unique<FH_Paramater>();
  r->FlhNumber = 2;
  r->DieNumber = 2;
  r->ChannelNumber = 1;
  r->Block_Per_Die = 1000;
  r->DieBlockStride = 1024;
  SortingManager s;
  EXPECT_EQ(s.GetLogicalCECnt(), 0);
  EXPECT_EQ(s.GetRetryTable(0, 209), nullptr);
  s.Init(r.get(), 3);
  // Logical CEs are 2 CEs times 2 dies on one channel. Before Init the count is 0 and there are no
  // tables to hand out.
  EXPECT_EQ(s.GetLogicalCECnt(), 4);
  EXPECT_EQ(s.value(), 3);
  EXPECT_EQ(s.halfDieBlockStride(), 512u);
  // The number is worked out from the arguments alone and not held to the count: 5 comes back
  // although only 0 to 3 exist here.
  EXPECT_EQ(s.GetLogicalCEByPhy(0, 1, 0, 1), 5);
  EXPECT_EQ(s.GetLogicalCEByPhy(0, 0, 1, 0), 2);

  Bytes d1(2048, 0xD1), d3(2048, 0xD3);
  // The lambda reads 2048 bytes from the returned pointer, so it may be called only for a CE that
  // exists; for others the pointer is null.
  const auto table = [&](int ce, int sel) { return Bytes(s.GetRetryTable(ce, sel), s.GetRetryTable(ce, sel) + 2048); };
  s.SetRetryTable(3, d1.data(), 209);
  s.SetRetryTable(3, d3.data(), 211);
  s.SetRetryTable(2, d1.data(), 210);  // no such table: nothing changes
  s.SetRetryTable(4, d1.data(), 209);  // no such CE
  EXPECT_EQ(table(3, 209), d1);
  EXPECT_EQ(table(3, 211), d3);
  // Tables are kept under 209 and 211 for each CE. Reading with another selector, such as 0, falls
  // back to the 209 table, whereas writing with 210 is ignored.
  EXPECT_EQ(table(3, 0), d1);
  EXPECT_EQ(table(2, 209), Bytes(2048, 0));
  EXPECT_EQ(table(2, 211), Bytes(2048, 0));
  EXPECT_EQ(s.GetRetryTable(4, 209), nullptr);

  // One bit for each of the 1000 blocks of a die makes 125 bytes; the count comes from
  // Block_Per_Die and not from the stride of 1024.
  EXPECT_EQ(s.GetBadBlocklen(), 125);
  for (int ce = 0; ce < 4; ++ce) EXPECT_EQ(Bytes(s.GetBadBlockBuffer(ce), s.GetBadBlockBuffer(ce) + 125), Bytes(125, 0));
  s.SetBadBlockStatus(1, 999, 0, true);
  s.SetBadBlockStatus(1, 9, 0, true);
  s.SetBadBlockStatus(1, 1000, 0, true);  // past the die
  s.SetBadBlockStatus(4, 0, 0, true);     // no such CE
  EXPECT_TRUE(s.IsBadBlock(1, 999));
  EXPECT_TRUE(s.IsBadBlock(1, 9));
  EXPECT_FALSE(s.IsBadBlock(0, 9));
  EXPECT_FALSE(s.IsBadBlock(1, 1000));
  // Block 9 is bit 1 of byte 1, and block 999 is bit 7 of byte 124, the last bit of the map. A set
  // bit means bad.
  EXPECT_EQ(s.GetBadBlockBuffer(1)[1], 0x02);
  EXPECT_EQ(s.GetBadBlockBuffer()[1][124], 0x80);
  s.SetBadBlockStatus(1, 9, 0, false);
  EXPECT_FALSE(s.IsBadBlock(1, 9));
  unsigned char map[2] = {0x00, 0xFF};
  // Marking invalid sets the bit and marking valid clears it: bit 3 turns 00 into 08, and bit 15,
  // the top of byte 1, turns FF into 7F.
  SortingManager::SetBitInValid(map, 3);
  SortingManager::SetBitValid(map, 15);
  EXPECT_EQ(Bytes(map, map + 2), (Bytes{0x08, 0x7F}));

  // A second Init replaces the tables.
  r->FlhNumber = 1;
  s.Init(r.get(), 0);
  EXPECT_EQ(s.GetLogicalCECnt(), 2);
  EXPECT_EQ(table(1, 209), Bytes(2048, 0));
}

}  // namespace
