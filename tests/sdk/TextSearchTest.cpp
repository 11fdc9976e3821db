// The device-security code's substring search as a table.
#include <gtest/gtest.h>

#include "security/TextSearch.h"

namespace {

// Each row's offset is added to its own text pointer, so a later match would fail: "VID_" in
// "VID_VID_" must give 0, not 4.
TEST(FindSubstring, FirstOccurrenceOrNull) {
  const char* id = "USB\\VID_1234&PID_5678\\SER";
  struct Case {
    const char* text;
    const char* pattern;
    int at;  // -1: null
  } const cases[] = {
      {id, "VID_", 4}, {id, "PID_", 13},  {id, "VID_X", -1},       {"aaab", "aab", 1}, {"abc", "", 0},
      {"", "a", -1},   {"ab", "abc", -1}, {"VID_VID_", "VID_", 0}, {nullptr, "a", -1}, {"a", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.pattern ? c.pattern : "(null)"));
    const char* found = FindSubstring(c.text, c.pattern);
    // Null is compared apart, since -1 is no offset and a null text has nothing to add it to.
    if (c.at < 0)
      EXPECT_EQ(found, nullptr);
    else
      EXPECT_EQ(found, c.text + c.at);
  }
}

}  // namespace
