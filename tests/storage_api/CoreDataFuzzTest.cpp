// A short fuzz run of CoreData's decoders over random and mutated blocks. Every block is a heap
// allocation of exactly 512 bytes: in the sanitizer build any read past it fails the run. The
// seed is fixed so that a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "AtaBlocks.h"
#include "cmn/CoreData.h"

using atablocks::Block;
using atablocks::IdentifyImage;
using atablocks::SmartBlocks;

namespace {

constexpr int kRuns = 4000;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void expectCleanText(const std::string& text, size_t maxLength) {
  EXPECT_LE(text.size(), maxLength);
  EXPECT_EQ(std::string::npos, text.find('\0'));
  if (!text.empty()) {
    EXPECT_FALSE(isAsciiSpace(text.front()));
    EXPECT_FALSE(isAsciiSpace(text.back()));
  }
}

void expectFlag(uint8_t flag) {
  EXPECT_LE(flag, 1);
}

// Random bytes, or a real-shaped image with a few bytes changed.
void fill(Block& block, std::mt19937& rng, const Block& seed) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pos(0, 511);
  if (rng() % 2) {
    for (int i = 0; i < 512; ++i) block[i] = static_cast<uint8_t>(byte(rng));
  } else {
    for (int i = 0; i < 512; ++i) block[i] = seed.data()[i];
    for (int n = 1 + int(rng() % 16); n > 0; --n) block[pos(rng)] = static_cast<uint8_t>(byte(rng));
  }
}

}  // namespace

TEST(CoreDataFuzz, IdentifyDecodingStaysInsideTheBlock) {
  std::mt19937 rng(20240611);
  const IdentifyImage seed = atablocks::sataSsdImage();
  for (int run = 0; run < kRuns; ++run) {
    Block block;
    fill(block, rng, seed);
    tATAIdentifyData id;
    DecodeIdentify(block.data(), "\\\\.\\PhysicalDrive0", id);
    expectCleanText(id.model, 40);
    expectCleanText(id.serial, 20);
    expectCleanText(id.firmware, 8);
    for (uint8_t f :
         {id.features.security, id.features.password, id.features.locked, id.features.frozen, id.features.exceeded,
          id.features.masterPw, id.features.downloadMicrocode, id.features.lba48Mode, id.features.selfTest,
          id.features.smart, id.features.dma, id.features.ncq, id.features.trim, id.features.overProvision})
      expectFlag(f);
    EXPECT_LE(id.features.ataVersion, 15);
    const std::string dump = IdentifyDumpText(block.data());
    EXPECT_EQ(32u * 75u, dump.size());
    if (HasFailure()) {
      ADD_FAILURE() << "run " << run << "\n" << dump;
      return;
    }
  }
}

TEST(CoreDataFuzz, SmartParsingStaysInsideTheBlocks) {
  std::mt19937 rng(7);
  SmartBlocks seed;
  for (int i = 0; i < 30; ++i) seed.at(i, {static_cast<uint8_t>(i * 8 + 1), 100, 100, uint64_t(i) * 12345, 0, 0});
  for (int run = 0; run < kRuns; ++run) {
    Block data;
    Block thresholds;
    fill(data, rng, seed.data);
    // Mostly the same ids at the same places, as a real drive answers.
    for (int i = 0; i < 512; ++i) thresholds[i] = data.data()[i];
    if (rng() % 3 == 0) fill(thresholds, rng, seed.thresholds);
    tATADriveData record;
    ParseSmartAttributes(data.data(), thresholds.data(), record.attributes);
    EXPECT_LE(record.attributes.size(), 30u);
    for (const auto& [key, a] : record.attributes) {
      EXPECT_EQ(key, a.ID);
      EXPECT_NE(0, a.ID);
      EXPECT_LE(a.rawHigh, 0xFFFFu);
      if (a.ID == 194) {
        EXPECT_LE(a.rawLow, 0xFFu);
      }
    }
    StorageApi::sDriveInfo info;
    MergeSmartAttributes(record, info);
    EXPECT_EQ(record.attributes.size(), info.smartAttributes.size());
    if (HasFailure()) {
      ADD_FAILURE() << "run " << run;
      return;
    }
  }
}
