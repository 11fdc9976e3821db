// The column list of the record printers and the printing of a Windows error with its context.
#include <gtest/gtest.h>

#include <string>

#include "cmn/Utility.h"

TEST(TextColumns, HeaderLineRightAlignsEachTitleInItsWidth) {
  const struct {
    const char* what;
    std::vector<TextColumns::Column> columns;
    const char* separator;
    const char* line;
  } cases[] = {
      {"two columns", {{"ID", 3}, {"Name", 6}}, " ", " ID   Name "},
      {"title longer than its width", {{"Temperature", 4}, {"Raw", 3}}, "|", "Temperature|Raw|"},
      {"empty separator", {{"A", 2}, {"B", 2}}, "", " A B"},
      {"no columns", {}, " ", ""},
  };
  for (const auto& c : cases) {
    TextColumns t;
    for (const auto& col : c.columns) t.addColumn(col);
    std::string out = "stale";
    EXPECT_EQ(t.headerLine(out, c.separator), c.line) << c.what;
    EXPECT_EQ(out, c.line) << c.what;
  }
}

TEST(TextColumns, ColumnWidthIsZeroPastTheLastColumn) {
  TextColumns t;
  t.addColumn({"ID", 3});
  t.addColumn({"Name", 6});
  EXPECT_EQ(t.columnWidth(0), 3);
  EXPECT_EQ(t.columnWidth(1), 6);
  EXPECT_EQ(t.columnWidth(2), 0);
  EXPECT_EQ(t.columnWidth(UINT32_MAX), 0);
}

TEST(Utility, PrintWin32ErrorWithContextPrintsTheSystemText) {
  const struct {
    const char* context;
    uint32_t code;
    const char* printed;
  } cases[] = {
      // The system's texts end with their own line break, as Windows words them.
      {"Open drive", 5, "Open drive: 5 - Access is denied.\r\n\n"},
      {"GetDriveGeometry", 21, "GetDriveGeometry: 21 - The device is not ready.\r\n\n"},
      {"WriteSector", 1117,
       "WriteSector: 1117 - The request could not be performed because of an I/O device error.\r\n\n"},
      // A code without a system text keeps its line, with the text left empty.
      {"Lock volume", 99999, "Lock volume: 99999 - \n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    PrintWin32ErrorWithContext(c.context, c.code);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.code;
  }
}
