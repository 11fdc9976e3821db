// The diagnostic dump of a byte buffer: offset, data and printable-character columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/BufferDump.h"

namespace {

std::string spaces(size_t n) {
  return std::string(n, ' ');
}

// Returns the text by value, so that it outlives the local buffer string.
std::string dump(const std::vector<uint8_t>& bytes) {
  std::string out;
  return DumpBuffer(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

TEST(BufferDump, ShortBufferFillsTheRestOfItsLine) {
  // Three bytes, then 29 fillers of three spaces, one group space before positions 8, 16 and 24.
  const std::string data =
      "41 00 FF " + spaces(5 * 3) + " " + spaces(8 * 3) + " " + spaces(8 * 3) + " " + spaces(8 * 3);
  // The text column keeps its full width of 32: 0x00 and 0xFF show as dots, and 29 blanks stand
  // for the missing bytes.
  const std::string text = "A.." + spaces(29);
  EXPECT_EQ(dump({0x41, 0x00, 0xFF}), "[00000000] " + data + " " + text + "\n");
}

TEST(BufferDump, EveryThirtyTwoBytesStartANewLine) {
  std::vector<uint8_t> bytes(33, 0x30);
  // The 33rd byte differs from the others, so the second line can be told from a repeat of the
  // first. Its offset is printed in hex, 32 as 00000020.
  bytes[32] = 0x5A;
  const std::string out = dump(bytes);

  const size_t firstEnd = out.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string first = out.substr(0, firstEnd);
  const std::string second = out.substr(firstEnd + 1);
  EXPECT_EQ(first.substr(0, 14), "[00000000] 30 ");
  // Byte 0x30 is the character 0, so a full line must end in 32 of them, with nothing behind the
  // text column.
  EXPECT_EQ(first.substr(first.size() - 32), std::string(32, '0'));
  EXPECT_EQ(second.substr(0, 14), "[00000020] 5A ");
  EXPECT_EQ(second.substr(second.size() - 33), "Z" + spaces(31) + "\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

TEST(BufferDump, EmptyBufferGivesEmptyText) {
  // Old text in the output string has to be dropped, not appended to, even when there is nothing
  // to dump.
  std::string out = "stale";
  const uint8_t byte = 0x41;
  EXPECT_EQ(DumpBuffer(out, &byte, 0), "");
}

TEST(BufferDump, OptionsChooseColumnsRadixAndLineWidth) {
  DumpOptions one;  // one byte per line, to see each column alone
  one.groupSize = 1;
  one.groupsPerLine = 1;
  // Each call starts from a copy of the one-byte layout, so no option carries over from one row to
  // the next.
  const auto with = [one](uint8_t data, uint8_t text, uint8_t offset, uint32_t radix) {
    DumpOptions o = one;
    o.showData = data;
    o.showText = text;
    o.showOffset = offset;
    o.radix = radix;
    return o;
  };
  // The text-only row tests the edges of the printable range: 0x20, 0x7E and 0x7F are shown as
  // they are, 0x1F and 0x80 as dots.
  const struct {
    const char* what;
    DumpOptions options;
    std::vector<uint8_t> bytes;
    const char* expected;
  } cases[] = {
      {"binary nibbles", with(1, 0, 0, 2), {0x5A}, " 01011010 \n"},
      {"binary filler is nine spaces",
       [] {
         DumpOptions o;
         o.groupSize = 2;
         o.groupsPerLine = 1;
         o.showText = 0;
         o.showOffset = 0;
         // Radix 0 gives binary digits just as radix 2 does in the row above.
         o.radix = 0;
         return o;
       }(),
       {0x0F},
       " 00001111          \n"},
      {"text only", with(0, 1, 0, 1), {0x7F, 0x80, 0x1F, 0x20, 0x7E}, " \x7F\n .\n .\n  \n ~\n"},
      {"offset only", with(0, 0, 1, 1), {1, 2}, "[00000000]\n[00000001]\n"},
      {"all off", with(0, 0, 0, 1), {1}, "\n"},
      {"groups of two",
       [] {
         DumpOptions o;
         o.groupSize = 2;
         o.groupsPerLine = 2;
         // Three bytes leave one place free: three blanks fill it in the data column and one in
         // the text column.
         return o;
       }(),
       {0x61, 0x62, 0x63},
       "[00000000] 61 62  63     abc \n"},
  };
  for (const auto& c : cases) {
    std::string out;
    FormatBufferDump(c.options, out, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(out, c.expected) << c.what;
  }
}
