// The seeds of the crash store's fuzz entry, replayed in the normal run: whatever the settings and
// metadata files hold, the store lists, prunes and deletes without a fault (checked under the
// sanitizers).
#include <gtest/gtest.h>

#include "FuzzSeeds.h"
#include "fuzz/CrashStoreFuzzEntry.h"

TEST(CrashStoreFuzz, SeedsReplay) {
  EXPECT_GE(testsupport::replaySeeds(QSTEN2_CRASHSTORE_FUZZ_SEEDS, FuzzCrashStore), 6u);
}
