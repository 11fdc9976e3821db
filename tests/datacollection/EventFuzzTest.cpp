// The stored-event reader's fuzz entry over its seeds, among them a stored number far outside any
// integer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/EventFuzzEntries.h"

TEST(EventFuzz, SeedsAndTheirPrefixesRunWithoutFault) {
  size_t seen = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(QSTEN2_TEST_DATA_DIR) + "/datacollection/fuzz/events")) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t n = 0; n <= input.size(); ++n) {
      std::vector<uint8_t> copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(FuzzStoredEvent(copy.data(), copy.size()), 0) << e.path();
    }
    ++seen;
  }
  EXPECT_GE(seen, 4u);
}
