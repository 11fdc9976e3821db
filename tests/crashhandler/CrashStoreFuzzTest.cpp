// The seeds of the crash store's fuzz entry, replayed in the normal run: whatever the settings and
// metadata files hold, the store lists, prunes and deletes without a fault (checked under the
// sanitizers).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/CrashStoreFuzzEntry.h"

TEST(CrashStoreFuzz, SeedsReplay) {
  size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(QSTEN2_CRASHSTORE_FUZZ_SEEDS)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_EQ(FuzzCrashStore(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, 6u);
}
