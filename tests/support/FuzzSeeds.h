// The normal run's replay of a fuzz entry's seeds: every file of the folder, once each.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testsupport {

// Runs `entry` over each seed of `folder` (expecting 0, as libFuzzer does); the number of seeds.
inline size_t replaySeeds(const std::filesystem::path& folder, int (*entry)(const uint8_t*, size_t)) {
  size_t seeds = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(entry(bytes.data(), bytes.size()), 0);
    ++seeds;
  }
  return seeds;
}

}  // namespace testsupport
