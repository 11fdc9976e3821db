// The seeds of the vendor command readers' fuzz entry, replayed in the normal run: whatever the
// drive answers (data of any length, sense, another status, a failed request), every reader reads
// and writes only inside its buffers (checked under the sanitizers) and returns.
#include <gtest/gtest.h>

#include <string>

#include "FuzzSeeds.h"
#include "fuzz/VendorReplyFuzzEntry.h"

TEST(VendorRepliesFuzz, SeedsReplay) {
  EXPECT_GE(testsupport::replaySeeds(std::string(QSTEN2_FLASH_FUZZ_SEEDS) + "/stvendor", FuzzVendorReplies), 68u);
}
