// The seeds of the setup programs' fuzz entries, replayed in the normal run: whatever the
// geolocation answer, the payload or the settings file holds, it is read without a fault (checked
// under the sanitizers), every answer gives a result and a settings file reads back as written.
#include <gtest/gtest.h>

#include <string>

#include "FuzzSeeds.h"
#include "fuzz/SetupFuzzEntries.h"

TEST(SetupFuzz, SeedsReplay) {
  const struct {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
    size_t least;
  } entries[] = {{"geolocation", FuzzGeolocationAnswer, 5}, {"payload", FuzzPayload, 5}, {"settingsfile", FuzzSettingsFile, 5}};
  for (const auto& e : entries)
    EXPECT_GE(testsupport::replaySeeds(std::string(QSTEN2_SETUP_FUZZ_SEEDS) + "/" + e.folder, e.entry), e.least);
}
