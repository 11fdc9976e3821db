// The clone engine's fuzz entries over their seeds: robocopy's log and bcdedit's enumeration,
// read as any outside text, never crash or read past what they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/CloneFuzzEntries.h"

namespace {

std::vector<std::vector<uint8_t>> seeds(const char* folder) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(QSTEN2_TEST_DATA_DIR) + "/storage_api/fuzz/" + folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

TEST(CloneFuzz, SeedsAndTheirPrefixesRunWithoutFault) {
  const struct {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
  } entries[] = {{"robocopy", FuzzRobocopyLog}, {"bcdenum", FuzzBcdEnum}};
  for (const auto& e : entries) {
    const auto inputs = seeds(e.folder);
    ASSERT_FALSE(inputs.empty()) << e.folder;
    testing::internal::CaptureStdout();
    for (const auto& input : inputs)
      for (size_t n = 0; n <= input.size(); ++n) {
        // An exact-size copy, so that a read past the end shows under the sanitizers.
        std::vector<uint8_t> copy(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(e.entry(copy.data(), copy.size()), 0);
      }
    testing::internal::GetCapturedStdout();
  }
}
