// The Micron parameter table file, its text routines and the Micron timing lookup.
#include <gtest/gtest.h>

#include "FlashTables.h"
#include "FlashTestSupport.h"
#include "UFWCheck.h"
#include "UFW_ST/TableText.h"
#include "fuzz/FlashFuzzEntries.h"
#include "utils/MicronInfo.h"

using flashtest::ScopedCurrentFolder;

namespace {

// 17 values: 00 11 22 ... FF 5A at indexes 0 to 16, index 11 is BB.
const std::string kDigits = "00112233445566778899AABBCCDDEEFF5A";

// The key carries the controller, type and interface, already joined by commas. No comma is added
// after the values, because the caller's choice decides whether the last pair of digits counts.
std::string row(const std::string& key, const std::string& values) {
  return "@MICRON_CLK@," + key + "," + values + "\r\n";
}

// The file must be in place before the reset, because the next Instance call is expected to
// reflect the new text. Take the returned pointer again after every call instead of keeping an
// older one.
MicronInfo* tableOf(const ScopedCurrentFolder& cwd, const std::string& text) {
  flashtest::writeFile(cwd.path() / "table_KV7871odt.bin", text);
  MicronInfo::ResetForTest();
  return MicronInfo::Instance();
}

}  // namespace

TEST(MicronInfo, RowsValuesAndPrefixMatching) {
  ScopedCurrentFolder cwd;
  const std::string text = "free text before the table\r\n" + row("KV7853,B27B,DDR2", kDigits + ",") +
                           row("KV7853,B27A,DDR2", kDigits) + row("KV7853,B27A,DDR", "7F,") + "@END@\r\n" +
                           row("KV7853,B17A,DDR", "11,");
  MicronInfo* t = tableOf(cwd, text);
  // Neither the free text before the rows nor the row after the end marker is counted.
  EXPECT_EQ(t->RowCount(), 3);
  UFWTakeCheckReports();
  // A value of 0 is ambiguous, as index 0 really holds 00, so found tells the two apart through
  // the number of reports.
  struct Case {
    const char* type;
    const char* iface;
    int index;
    bool found;
    uint8_t value;
  } cases[] = {
      {"B27B", "DDR2", 0, true, 0x00},  {"B27B", "DDR2", 11, true, 0xBB},
      {"B27B", "DDR2", 16, true, 0x5A},                                  // 34 digits and a separator: 17 values
      {"B27A", "DDR2", 15, true, 0xFF}, {"B27A", "DDR2", 16, false, 0},  // without the separator: 16
      {"B27A", "DDR", 0, true, 0x00},                                    // "DDR" finds the "DDR2" row that comes first
      {"B27A", "DDR", 1, true, 0x11},   {"B27", "DDR2", 1, false, 0},    // the type is followed by a comma
      {"B17A", "DDR", 0, false, 0},                                      // after the end marker
      {"B27B", "DDR3", 0, false, 0},
  };
  for (const auto& c : cases) {
    // Rows are tried in file order and the interface matches as a prefix. "DDR" therefore stops at
    // the B27A "DDR2" row and gives 0x11 at index 1, never reaching the 7F of its own row.
    EXPECT_EQ(t->GetValue("KV7853", c.type, c.iface, c.index), c.value) << c.type << " " << c.iface << " " << c.index;
    EXPECT_EQ(UFWTakeCheckReports().size(), c.found ? 0u : 1u) << c.type << " " << c.iface << " " << c.index;
  }
  // Index 1 holds 0x11 in the KV7853 row, so a prefix match on the controller would show up here
  // as a nonzero answer.
  EXPECT_EQ(t->GetValue("KV785", "B27B", "DDR2", 1), 0);  // the controller must be followed by a comma
}

TEST(MicronInfo, TablesWithoutEndMarkerOrLineFeedsReadNothing) {
  ScopedCurrentFolder cwd;
  // The row count and the lookup are checked apart: three of these tables count a row and still
  // give no value from it.
  struct Case {
    const char* what;
    std::string text;
    int rows;
  } cases[] = {
      {"no end marker", row("KV7853,B27B,DDR2", kDigits + ","), 1},
      {"no line feed before the end marker", "@MICRON_CLK@,KV7853,B27B,DDR2,0011@END@", 1},
      {"a row with too few commas", "@MICRON_CLK@,KV7853,B27B\r\n@END@", 1},
      {"no row marker", "KV7853,B27B,DDR2,0011,\r\n@END@", 0},
  };
  for (const auto& c : cases) {
    MicronInfo* t = tableOf(cwd, c.text);
    EXPECT_EQ(t->RowCount(), c.rows) << c.what;
    UFWTakeCheckReports();
    EXPECT_EQ(t->GetValue("KV7853", "B27B", "DDR2", 0), 0) << c.what;
    // The first pair of digits is 00, so the value alone would not reveal a wrong match. The exact
    // report list does.
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"isFoundParameter"}) << c.what;
  }
  // No file at all: every lookup is 0 with the same report.
  std::filesystem::remove(cwd.path() / "table_KV7871odt.bin");
  // Without the reset the instance built from the last table could still answer.
  MicronInfo::ResetForTest();
  EXPECT_EQ(MicronInfo::Instance()->RowCount(), 0);
  EXPECT_EQ(MicronInfo::Instance()->GetValue("KV7853", "B27B", "DDR2", 3), 0);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"isFoundParameter"});
}

TEST(MicronInfo, TimingLookupAsksTheTableAtTheClockIndex) {
  ScopedCurrentFolder cwd;
  tableOf(cwd, row("KV7853,B27B,DDR2", kDigits + ",") + row("KV7853,N48R,DDR3", kDigits + ",") + "@END@\r\n");
  // A record starts with everything zero, and the flags set here choose the type looked up: bB27
  // with bB27B goes with the B27B rows, bN48R with N48R.
  auto b27b = flashtest::zeroRecord();
  b27b->bB27 = b27b->bB27B = 1;
  auto n48r = flashtest::zeroRecord();
  n48r->bN48R = 1;
  UFWTakeCheckReports();
  // The lookup halves the first argument to get the clock. Up to index 15 the value is the index
  // times 0x11, so index 11 gives BB and index 9 gives 99.
  EXPECT_EQ(GetMicronTiming(1066, 2, b27b.get()), 0xBB);  // 533 MHz is index 11
  EXPECT_EQ(GetMicronTiming(800, 2, b27b.get()), 0x99);   // 400 MHz is index 9
  EXPECT_TRUE(UFWTakeCheckReports().empty());
  // 1000 halves to 500, which has no clock index, so the table is not asked and the result depends
  // on the record: 255 for B27B, 10 for N48R. The last case does find its index and fails in the
  // table instead, giving 0 with the table's own report.
  struct Case {
    int clock, iface;
    const FH_Paramater* fh;
    uint8_t timing;
    std::vector<std::string> reports;
  } cases[] = {
      {1000, 3, b27b.get(), 255, {"-1 != flash_clock_idx", "255 != MicronTiming"}},
      {1000, 3, n48r.get(), 10, {"-1 != flash_clock_idx", "255 != MicronTiming"}},
      {10, 0, b27b.get(), 255, {"-1 != flash_clock_idx", "255 != MicronTiming"}},  // interface 0 finds no clock
      {1066, 3, b27b.get(), 0, {"isFoundParameter"}},                              // no DDR3 row of B27B
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetMicronTiming(c.clock, c.iface, c.fh), c.timing) << c.clock << " " << c.iface;
    EXPECT_EQ(UFWTakeCheckReports(), c.reports) << c.clock << " " << c.iface;
  }
}

TEST(MicronInfo, TextRoutines) {
  // The first digit is shifted left by four and joined to the second by OR, with no check for
  // valid digits. G counts as 16, so G0 is 16 * 16 = 256. For zz, 35 * 16 = 560 OR 35 is 563,
  // where a sum would be 595. The result can exceed a byte.
  const std::pair<const char*, int> pairs[] = {{"7f", 127}, {"7F", 127}, {"G0", 256},
                                               {"zz", 563}, {"0-", 0},   {"a1", 161}};
  for (const auto& [text, value] : pairs) EXPECT_EQ(HexPairToByte(text), value) << text;
  EXPECT_TRUE(IsEndMarker("@END@"));
  // The marker is compared as a prefix, so text after it does not matter, while a shorter text or
  // a null pointer is no marker.
  EXPECT_TRUE(IsEndMarker("@END@ and more"));
  EXPECT_FALSE(IsEndMarker("@END "));
  EXPECT_FALSE(IsEndMarker("@EN"));
  EXPECT_FALSE(IsEndMarker(nullptr));
}

TEST(MicronInfoFuzz, SeedsRunWithoutFault) {
  int seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QSTEN2_FLASH_FUZZ_SEEDS) + "/micron")) {
    const std::string data = flashtest::readFile(e.path());
    FuzzMicronTable(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++seeds;
  }
  // The fuzz entry returns nothing to compare, so the loop passes by finishing. The count keeps an
  // empty seed folder from passing as well.
  EXPECT_GE(seeds, 4);
}

TEST(MicronInfo, EachRowEndsAtItsOwnLineAndTheMatchingRowAloneAnswers) {
  ScopedCurrentFolder cwd;
  // The first two cases share one text in which a row runs straight into the next row's marker:
  // B27B gets nothing, and B27A still reads 22 and 33. The last two share a text with two rows of
  // the same key. Index 5 exists only in the second, as 55, but the first match decides, so the
  // lookup fails.
  struct Case {
    const char* what;
    std::string text;
    const char* type;
    int index;
    bool found;
    uint8_t value;
  } cases[] = {
      {"a row without a line feed has no values of the next row's",
       "@MICRON_CLK@,KV7853,B27B,DDR2,0011" + row("KV7853,B27A,DDR2", "2233,") + "@END@\r\n", "B27B", 0, false, 0},
      {"the row after it keeps its own",
       "@MICRON_CLK@,KV7853,B27B,DDR2,0011" + row("KV7853,B27A,DDR2", "2233,") + "@END@\r\n", "B27A", 1, true, 0x33},
      {"a clock past the matching row's values is not found in a later row",
       row("KV7853,B27A,DDR2", "7F,") + row("KV7853,B27A,DDR2", kDigits + ",") + "@END@\r\n", "B27A", 5, false, 0},
      {"the matching row's own value",
       row("KV7853,B27A,DDR2", "7F,") + row("KV7853,B27A,DDR2", kDigits + ",") + "@END@\r\n", "B27A", 0, true, 0x7F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MicronInfo* t = tableOf(cwd, c.text);
    UFWTakeCheckReports();
    EXPECT_EQ(t->GetValue("KV7853", c.type, "DDR2", c.index), c.value);
    EXPECT_EQ(UFWTakeCheckReports().size(), c.found ? 0u : 1u);
  }
}
