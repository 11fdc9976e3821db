// The seeds of the W35 and W62 reply decoders' fuzz entries, replayed in the normal run: whatever
// the pages hold, every body reads and writes only inside its buffers (checked under the
// sanitizers) and returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "SdkTestSupport.h"
#include "fuzz/W35FuzzEntry.h"
#include "fuzz/W62FuzzEntry.h"

TEST(FamilyRepliesFuzz, SeedsReplay) {
  const struct {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
    size_t least;
  } entries[] = {{"w35", FuzzW35Replies, 8}, {"w62", FuzzW62Replies, 24}};
  for (const auto& e : entries) {
    sdktest::LibraryReset reset;
    size_t seeds = 0;
    for (const auto& f : std::filesystem::directory_iterator(std::string(QSTEN2_SDK_FUZZ_SEEDS) + "/" + e.folder)) {
      std::ifstream in(f.path(), std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(f.path().string());
      EXPECT_EQ(e.entry(bytes.data(), bytes.size()), 0);
      ++seeds;
    }
    EXPECT_GE(seeds, e.least);
  }
}
