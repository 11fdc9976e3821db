// The seeds of the health routines' and table builders' fuzz entry, replayed in the normal run:
// whatever the replies hold, every routine reads and writes only inside its buffers (checked
// under the sanitizers) and the erase-count tables are freed.
#include <gtest/gtest.h>

#include <string>

#include "FuzzSeeds.h"
#include "fuzz/HealthFuzzEntry.h"

TEST(OlderHealthFuzz, SeedsReplay) {
  EXPECT_GE(testsupport::replaySeeds(std::string(QSTEN2_SDK_FUZZ_SEEDS) + "/health", FuzzHealthReplies), 37u);
}
