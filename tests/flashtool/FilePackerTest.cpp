// The byte-buffer utilities (bit comparisons, value / complement recovery, votes, dumps) and the
// file packer, with crafted archives that must write nothing outside the working folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "FlashTestSupport.h"
#include "MemManager.h"
#include "UFWCheck.h"
#include "fuzz/PackerFuzzEntry.h"

using namespace flashtest;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// `bits` differing bits placed at the start of a chunk.
void flip(Bytes& b, size_t at, int bits) {
  // Bit i goes to byte at + i / 8 under mask 1 << (i % 8). For 11 bits, the first byte is XORed
  // with 0xFF and the second with 0x07. As this is XOR, flipping the same range twice would
  // restore it.
  for (int i = 0; i < bits; ++i) b[at + size_t(i) / 8] ^= static_cast<uint8_t>(1u << (i % 8));
}

// One buffer length with its injected differences. The result is true when a chunk has too many
// differing bits; max is the worst chunk and total the sum over the chunks.
struct PerKCase {
  const char* name;
  uint32_t len;
  std::vector<std::pair<size_t, int>> flips;  // (offset, bits)
  bool result;
  int max, total;
};

}  // namespace

// The limit of 10 applies to a full 1024-byte chunk and must be exceeded: 10 bits pass, 11 don't.
// It shrinks with a shorter chunk: 512 bytes allow 10 * 512 / 1024 = 5, so 6 bits are too many. In
// the 1536-byte case the 512-byte tail is judged by that smaller limit.
TEST(Utilities, DiffBitCheckPerKTable) {
  const std::vector<PerKCase> cases = {
      {"chunks of 3 and 11", 2048, {{0, 3}, {1024, 11}}, true, 11, 14},
      {"chunks of 3 and 10", 2048, {{0, 3}, {1024, 10}}, false, 10, 13},
      {"512 bytes, 6 bits", 512, {{0, 6}}, true, 6, 6},
      {"512 bytes, 5 bits", 512, {{0, 5}}, false, 5, 5},
      {"a short tail after a full chunk", 1536, {{1024, 6}}, true, 6, 6},
      {"length 0", 0, {}, false, -1, 0},
  };
  Utilities u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra byte keeps the buffers non-empty when the length is 0.
    Bytes a(c.len + 1, 0x5A), b = a;
    for (const auto& [at, bits] : c.flips) flip(b, at, bits);
    // Starting at 99 proves that both outputs are written even for length 0, where max becomes -1
    // and total 0.
    int max = 99, total = 99;
    EXPECT_EQ(u.DiffBitCheckPerK(a.data(), b.data(), c.len, 10, &max, &total), c.result);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(total, c.total);
    // The count over the whole buffer must agree with the sum of the chunks.
    EXPECT_EQ(u.DiffBit(a.data(), b.data(), c.len), c.total);
  }
  // 13 bytes of 8 set bits make 104. The length is no multiple of 4 or 8, so the odd bytes at the
  // end must be counted as well.
  Bytes ones(13, 0xFF);
  EXPECT_EQ(u.Count1(ones.data(), 13), 104);
}

// A group is a unit of value bytes followed by their complements. In the first group 0x12 pairs
// with 0xED, but 0x34 needs 0xCB and finds 0x00. The second group has both pairs intact, so the
// second byte is recovered from there. False means that every byte was recovered.
TEST(Utilities, FindRightDataTable) {
  Utilities u;
  const Bytes groups = {0x12, 0x34, 0xED, 0x00, 0x12, 0x34, 0xED, 0xCB};
  uint8_t out[2] = {0, 0};
  EXPECT_FALSE(u.FindRightData(groups.data(), 2, 8, out));
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x34);
  // No complete group, a unit of 0, and units whose group of two does not fit 32 bits: not
  // recovered, output untouched.
  for (const auto& [unit, total] : std::vector<std::pair<uint32_t, uint32_t>>{
           {2, 3}, {0, 8}, {0x80000000u, 8}, {0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(unit);
    uint8_t untouched[2] = {0xAB, 0xCD};
    // Doubling the unit in 32 bits would wrap: 0x80000000 gives 0, and 0xFFFFFFFF gives
    // 0xFFFFFFFE, which would seem to fit the total and lead to reads far past the 8 bytes of the
    // buffer. These units must be refused before any data is read.
    EXPECT_TRUE(u.FindRightData(groups.data(), unit, total, untouched));
    EXPECT_EQ(untouched[0], 0xAB);
    EXPECT_EQ(untouched[1], 0xCD);
  }
  // A byte never recovered.
  const Bytes bad = {0x12, 0x34, 0xED, 0x00};
  EXPECT_TRUE(u.FindRightData(bad.data(), 2, 4, out));
}

// Counting the set bits of a zeroed buffer afterwards shows that the positions are distinct, as a
// position flipped twice would lower the count.
TEST(Utilities, RandomErrorBits) {
  Utilities u;
  Bytes block(4096, 0);
  EXPECT_EQ(u.MakeRandomErrorBit(block.data(), 4096, 100), 0);
  EXPECT_EQ(u.Count1(block.data(), 4096), 100);
  Bytes tiny(2, 0);
  // Two bytes hold 16 bits, so 17 distinct positions can't exist: the call returns -1 and leaves
  // the buffer alone. Exactly 16 is still allowed and sets every bit.
  EXPECT_EQ(u.MakeRandomErrorBit(tiny.data(), 2, 17), -1);
  EXPECT_EQ(u.Count1(tiny.data(), 2), 0);
  EXPECT_EQ(u.MakeRandomErrorBit(tiny.data(), 2, 16), 0);
  EXPECT_EQ(u.Count1(tiny.data(), 2), 16);
  // Per chunk: the tail shorter than a chunk is left alone.
  Bytes perK(2500, 0);
  // 2500 bytes are two chunks of 1024 and a tail of 452. Each full chunk gets its own 4 bits.
  EXPECT_EQ(u.MakeRandomErrorBitPerK(perK.data(), 2500, 4), 0);
  EXPECT_EQ(u.Count1(perK.data(), 1024), 4);
  EXPECT_EQ(u.Count1(perK.data() + 1024, 1024), 4);
  EXPECT_EQ(u.Count1(perK.data() + 2048, 452), 0);
}

// Covers the free functions in turn, each with a normal input and, for many, a limit such as a
// zero length, an empty separator or a digit out of range.
TEST(Utilities, FreeRoutines) {
  const Bytes votes = {0xAA, 0x01, 0xAA, 0x02, 0xBB, 0x02};
  uint8_t out[2] = {};
  // The six bytes are three copies of a two-byte unit. The first position has the votes AA, AA, BB
  // and the second 01, 02, 02, so AA and 02 win. A unit of 0 returns 0.
  EXPECT_EQ(MajorityVote(votes.data(), 6, out, 2), 2);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0x02);
  EXPECT_EQ(MajorityVote(votes.data(), 6, out, 0), 0);

  Bytes zeros(512, 0);
  int start = -1, end = -1;
  // The function takes no length, so the buffer must hold the full 512 bytes. The end index is
  // inclusive: a run over the whole buffer goes from 0 to 511.
  EXPECT_EQ(LongestZeroRun(zeros.data(), &start, &end), 512);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 511);
  Bytes runs(512, 1);
  std::fill(runs.begin() + 10, runs.begin() + 14, 0);
  std::fill(runs.begin() + 100, runs.begin() + 104, 0);
  // Two runs of four zeros tie, at 10 to 13 and 100 to 103, and the first one is reported.
  EXPECT_EQ(LongestZeroRun(runs.data(), &start, &end), 4);
  EXPECT_EQ(start, 10);
  EXPECT_EQ(end, 13);
  EXPECT_EQ(CountLeadingZeroBytes(runs.data(), 512), 0);

  std::vector<std::string> list;
  // An empty field between two separators is kept, but a separator at the very end adds none:
  // "a;b;" gives 2.
  EXPECT_EQ(Split("a;b;;c", ";", list), 4);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "", "c"}));
  list.clear();
  EXPECT_EQ(Split("a;b;", ";", list), 2);
  // An empty separator is refused with -1, and the list keeps the two entries of the call before.
  EXPECT_EQ(Split("abc", "", list), -1);
  EXPECT_EQ(list.size(), 2u);

  const Bytes bytes = {0x00, 0x9F, 0xA5};
  // Room for three bytes as six digits and the terminating zero. The return value counts the
  // bytes, not the digits.
  char hex[7] = {};
  EXPECT_EQ(BytesToHex(bytes.data(), 3, hex), 3u);
  EXPECT_STREQ(hex, "009FA5");
  EXPECT_EQ(NibbleToHexChar(11, false), 'b');
  // A value over 15 gives a zero character, and a character that is no hex digit gives 0.
  EXPECT_EQ(NibbleToHexChar(16, true), 0);
  EXPECT_EQ(HexCharToNibble('e'), 14);
  EXPECT_EQ(HexCharToNibble('g'), 0);

  const uint8_t pattern[3] = {1, 2, 3};
  Bytes filled(8, 0xEE);
  // The last repetition is cut off after one byte, as 7 is no multiple of 3. The eighth byte,
  // 0xEE, is a guard that must survive.
  EXPECT_TRUE(FillPattern(filled.data(), pattern, 7, 3));
  EXPECT_EQ(filled, (Bytes{1, 2, 3, 1, 2, 3, 1, 0xEE}));
  EXPECT_FALSE(FillPattern(filled.data(), pattern, 7, 0));
  UFWTakeCheckReports();
  EXPECT_EQ(OpenFileRetry("nowhere/none", "rb", 0, 10), nullptr);
}

// Fixes the exact layout: a dash after the eighth byte, no padding in a short last row, and a text
// column where these digits and signs show as dots and the letters A to C as themselves.
TEST(Utilities, HexDumpByteForByte) {
  ScopedCurrentFolder folder;
  Bytes b(20);
  for (size_t i = 0; i < 20; ++i) b[i] = static_cast<uint8_t>(0x30 + i);  // '0'..'9', ':'..'C'
  FILE* f = std::fopen("dump.txt", "w");
  ASSERT_NE(f, nullptr);
  HexDump(f, b.data(), 20);
  // The file must be closed before it is read back, or the dump may still sit in the stream's
  // buffer.
  std::fclose(f);
  EXPECT_EQ(readFile("dump.txt"),
            "   0000: 30 31 32 33 34 35 36 37-38 39 3A 3B 3C 3D 3E 3F   ................\n"
            "   0010: 40 41 42 43   .ABC\n");
}

namespace {

// The packer is reached through static functions and there is one at a time, so its state would
// carry over between tests. The fixture destroys it and takes the pending reports both before and
// after each test.
class FilePackerTest : public ::testing::Test {
 protected:
  ScopedCurrentFolder folder;
  void SetUp() override {
    if (FilePacker::Exists()) FilePacker::Destroy();
    UFWTakeCheckReports();
    fs::create_directories("src/sub");
    fs::create_directories("out");
  }
  void TearDown() override {
    if (FilePacker::Exists()) FilePacker::Destroy();
    UFWTakeCheckReports();
  }
  // An archive of entries (name as stored, L, D, contents), N as given.
  static std::string archive(uint32_t n,
                             const std::vector<std::tuple<std::string, uint32_t, uint32_t, std::string>>& es) {
    // Writes the counts and lengths exactly as given and doesn't check them against the data. That
    // lets the tests build both the expected bytes of a valid archive and archives whose fields
    // contradict their contents.
    std::string a;
    auto u32 = [&](uint32_t v) {
      // Numbers are stored with the low byte first: 8 becomes 08 00 00 00.
      for (int i = 0; i < 4; ++i) a.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(n);
    for (const auto& [name, L, D, data] : es) {
      u32(L);
      a += name;
      u32(D);
      a += data;
    }
    return a;
  }
  // Adds the terminating zero that a stored name needs and that L includes: "one.bin" has 7
  // characters and L 8. Appending the literal "\0" would add nothing, as it reads as an empty
  // string.
  static std::string z(const std::string& s) { return s + std::string(1, '\0'); }
};

}  // namespace

// Pack and Unpack return false on success. The archive is compared byte for byte: entries keep the
// order in which they were added, and only the last part of the path is stored.
TEST_F(FilePackerTest, PackTwoFilesAndUnpackThemElsewhere) {
  writeFile("src/one.bin", "first file");
  writeFile("src/sub/two.txt", "second");
  ASSERT_NE(FilePacker::Create("bundle"), nullptr);
  // The argument is the fallback that Name returns when there is no packer; here the real name
  // wins.
  EXPECT_STREQ(FilePacker::Name("none"), "bundle");
  FilePacker::Add(11, "src/one.bin");
  FilePacker::Add(22, "src/sub/two.txt");
  EXPECT_EQ(FilePacker::Count(), 2u);
  EXPECT_FALSE(FilePacker::Pack("archive.pk", false));
  EXPECT_EQ(readFile("archive.pk"), archive(2, {{z("one.bin"), 8, 10, "first file"}, {z("two.txt"), 8, 6, "second"}}));
  // Unpack writes to the current folder, so the test moves there first and goes back before it
  // checks the source.
  fs::current_path("out");
  EXPECT_FALSE(FilePacker::Unpack("../archive.pk"));
  EXPECT_EQ(readFile("one.bin"), "first file");
  EXPECT_EQ(readFile("two.txt"), "second");
  fs::current_path("..");
  EXPECT_TRUE(fs::exists("src/one.bin"));
}

// Both kinds of slash are cut from the stored name, so the two entries share one name and Find
// returns the id of the first. Find is case-sensitive and returns 0 when nothing matches or no
// packer exists.
TEST_F(FilePackerTest, FindDestroyAndCreate) {
  FilePacker::Create("p");
  FilePacker::Add(1, "a\\same.bin");
  FilePacker::Add(2, "b/same.bin");
  EXPECT_EQ(FilePacker::Find("same.bin"), 1u);
  EXPECT_EQ(FilePacker::Find("SAME.bin"), 0u);
  FilePacker::Destroy();
  EXPECT_FALSE(FilePacker::Exists());
  EXPECT_EQ(FilePacker::Find("same.bin"), 0u);
  EXPECT_STREQ(FilePacker::Name("none"), "none");
  EXPECT_NE(FilePacker::Create("again"), nullptr);
  // A second Create while a packer exists returns null instead of replacing it.
  EXPECT_EQ(FilePacker::Create("twice"), nullptr);
  EXPECT_FALSE(UFWTakeCheckReports().empty());
}

TEST_F(FilePackerTest, DeleteSourcesRemovesThePackedFilesOnly) {
  writeFile("src/data.bin", "packed");
  // A decoy in the current folder with the same name as the stored entry. Deleting by stored name
  // instead of source path would remove this file.
  writeFile("data.bin", "unrelated file of the same name");
  FilePacker::Create("p");
  FilePacker::Add(1, "src/data.bin");
  EXPECT_FALSE(FilePacker::Pack("a.pk", true));
  EXPECT_FALSE(fs::exists("src/data.bin"));
  EXPECT_EQ(readFile("data.bin"), "unrelated file of the same name");
}

// The good file is added before the bad one, so the failure comes with one usable entry already in
// the list. Even with deletion requested, that source must remain and no partial archive may be
// left.
TEST_F(FilePackerTest, AFailedPackLeavesNoArchiveAndDeletesNothing) {
  writeFile("src/good.bin", "good");
  writeFile("src/empty.bin", "");
  const std::string longName = "src/" + std::string(512, 'n');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing source", "src/missing.bin"},
      {"empty source", "src/empty.bin"},
      {"name over 511 characters", longName},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    if (FilePacker::Exists()) FilePacker::Destroy();
    FilePacker::Create("p");
    FilePacker::Add(1, "src/good.bin");
    FilePacker::Add(2, bad.c_str());
    EXPECT_TRUE(FilePacker::Pack("a.pk", true));
    EXPECT_FALSE(fs::exists("a.pk"));
    EXPECT_EQ(readFile("src/good.bin"), "good");
  }
  FilePacker::Destroy();
  EXPECT_TRUE(FilePacker::Pack("a.pk", false));  // no packer
  FilePacker::Create("p");
  FilePacker::Add(1, "src/good.bin");
  // Here the sources are fine but the archive can't be created in a missing folder, and the source
  // must again survive.
  EXPECT_TRUE(FilePacker::Pack("no-such-folder/a.pk", true));
  EXPECT_EQ(readFile("src/good.bin"), "good");
}

// One archive as raw bytes and the outcome of unpacking it; a true result means failure.
struct CraftedCase {
  const char* name;
  std::string bytes;
  bool result;
  std::vector<std::string> written;  // files that must exist in "out" afterwards
};

// Entries are extracted one by one, so a valid entry ahead of a bad one stays on disk although the
// call fails: "parent traversal" leaves ok.bin. Names are judged as a whole, which is why "a..b"
// is accepted and ".." is not. In the "L 600" row the name really fills 600 bytes, so it is the
// length itself that is refused.
TEST_F(FilePackerTest, CraftedArchivesAsATable) {
  const auto ok = std::make_tuple(z("ok.bin"), 7u, 2u, std::string("OK"));
  std::string cut = archive(1, {{z("cut.bin"), 8, 10, "0123456789"}});
  // Removes the last 3 of 10 content bytes, so D promises more than the file holds. No part of
  // cut.bin may remain.
  cut.resize(cut.size() - 3);
  const std::vector<CraftedCase> cases = {
      {"a..b accepted", archive(1, {{z("a..b"), 5, 3, "abc"}}), false, {"a..b"}},
      {"parent traversal", archive(2, {ok, {z("../evil"), 8, 1, "X"}}), true, {"ok.bin"}},
      {"separator", archive(1, {{z("sub/evil"), 9, 1, "X"}}), true, {}},
      {"backslash", archive(1, {{z("..\\evil"), 8, 1, "X"}}), true, {}},
      {"drive colon", archive(1, {{z("C:evil"), 7, 1, "X"}}), true, {}},
      {"dot dot", archive(1, {{z(".."), 3, 1, "X"}}), true, {}},
      {"dot", archive(1, {{z("."), 2, 1, "X"}}), true, {}},
      {"empty name", archive(1, {{z(""), 1, 1, "X"}}), true, {}},
      {"L 0", archive(1, {{"", 0, 1, "X"}}), true, {}},
      {"L 600", archive(1, {{std::string(599, 'a') + '\0', 600, 1, "X"}}), true, {}},
      {"unterminated name", archive(1, {{"abc", 3, 1, "X"}}), true, {}},
      {"zero inside the name", archive(1, {{std::string("ab\0cd\0", 6), 6, 1, "X"}}), true, {}},
      {"D 0", archive(1, {{z("d0.bin"), 7, 0, ""}}), true, {}},
      {"D past the end", archive(1, {{z("far.bin"), 8, 1000, "short"}}), true, {}},
      {"N above the entries", archive(3, {ok}), true, {"ok.bin"}},
      {"cut-off archive", cut, true, {}},
      {"cut-off count", std::string("\x01\x00", 2), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are rebuilt for each row, so files from the row before can't satisfy or spoil
    // the check.
    fs::remove_all("out");
    fs::create_directories("out/inner");
    writeFile("crafted.pk", c.bytes);
    // Unpacking happens one level below "out", so a name that climbs to the parent would land in
    // "out", where the check below sees it.
    fs::current_path("out/inner");
    const bool result = FilePacker::Unpack("../../crafted.pk");
    fs::current_path("../..");
    EXPECT_EQ(result, c.result);
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator("out/inner")) present.push_back(e.path().filename().string());
    // The order of a directory listing is unspecified, so the names are sorted before the
    // comparison.
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, c.written);
    // Nothing beside the working folder.
    std::vector<std::string> outer;
    for (const auto& e : fs::directory_iterator("out")) outer.push_back(e.path().filename().string());
    EXPECT_EQ(outer, (std::vector<std::string>{"inner"}));
    EXPECT_FALSE(fs::exists("evil"));
  }
  EXPECT_TRUE(FilePacker::Unpack("missing.pk"));
}

// Feeds each stored seed to the fuzz entry. Nothing is compared: a seed passes if the call returns
// normally.
TEST_F(FilePackerTest, FuzzSeedsOfUnpack) {
  int seeds = 0;
  for (const auto& e : fs::directory_iterator(std::string(QSTEN2_FLASH_FUZZ_SEEDS) + "/packer")) {
    const std::string bytes = readFile(e.path());
    FuzzUnpack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++seeds;
  }
  // Keeps the test from passing on an empty or nearly empty seed folder.
  EXPECT_GE(seeds, 3);
}
