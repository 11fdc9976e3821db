// The seeds of the setup programs' fuzz entries, replayed in the normal run: whatever the
// geolocation answer, the payload or the settings file holds, it is read without a fault (checked
// under the sanitizers), every answer gives a result and a settings file reads back as written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/SetupFuzzEntries.h"

TEST(SetupFuzz, SeedsReplay) {
  const struct {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
    size_t least;
  } entries[] = {{"geolocation", FuzzGeolocationAnswer, 5}, {"payload", FuzzPayload, 5}, {"settingsfile", FuzzSettingsFile, 5}};
  for (const auto& e : entries) {
    size_t seeds = 0;
    for (const auto& f : std::filesystem::directory_iterator(std::string(QSTEN2_SETUP_FUZZ_SEEDS) + "/" + e.folder)) {
      std::ifstream in(f.path(), std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(f.path().string());
      EXPECT_EQ(e.entry(bytes.data(), bytes.size()), 0);
      ++seeds;
    }
    EXPECT_GE(seeds, e.least);
  }
}
