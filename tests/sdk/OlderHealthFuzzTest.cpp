// The seeds of the health routines' and table builders' fuzz entry, replayed in the normal run:
// whatever the replies hold, every routine reads and writes only inside its buffers (checked
// under the sanitizers) and the erase-count tables are freed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/HealthFuzzEntry.h"

TEST(OlderHealthFuzz, SeedsReplay) {
  size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QSTEN2_SDK_FUZZ_SEEDS) + "/health")) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_EQ(FuzzHealthReplies(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, 37u);
}
