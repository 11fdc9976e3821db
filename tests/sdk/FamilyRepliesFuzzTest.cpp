// The seeds of the W35 and W62 reply decoders' fuzz entries (the W62 ones over both forms of the
// tunnel), replayed in the normal run: whatever the pages hold, every body reads and writes only
// inside its buffers (checked under the sanitizers) and returns.
#include <gtest/gtest.h>

#include <string>

#include "FuzzSeeds.h"
#include "SdkTestSupport.h"
#include "fuzz/W35FuzzEntry.h"
#include "fuzz/W62FuzzEntry.h"

TEST(FamilyRepliesFuzz, SeedsReplay) {
  const struct {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
    size_t least;
  } entries[] = {{"w35", FuzzW35Replies, 8}, {"w62", FuzzW62Replies, 24}, {"nvmeshort", FuzzW62ShortReplies, 24}};
  for (const auto& e : entries) {
    sdktest::LibraryReset reset;
    EXPECT_GE(testsupport::replaySeeds(std::string(QSTEN2_SDK_FUZZ_SEEDS) + "/" + e.folder, e.entry), e.least);
  }
}
