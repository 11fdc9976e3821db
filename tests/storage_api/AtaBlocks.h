// Builders of the 512-byte blocks an ATA drive answers (IDENTIFY DEVICE, SMART READ DATA,
// SMART READ THRESHOLDS), for the CoreData tests. Each block lives in a heap allocation of
// exactly 512 bytes, so that the sanitizer build catches any read past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace atablocks {

class Block {
 public:
  Block() : bytes_(512, 0) {}
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  uint8_t& operator[](size_t i) { return bytes_.at(i); }

 protected:
  std::vector<uint8_t> bytes_;
};

class IdentifyImage : public Block {
 public:
  IdentifyImage& word(int n, uint16_t v) {
    bytes_.at(2 * n) = static_cast<uint8_t>(v & 0xFF);
    bytes_.at(2 * n + 1) = static_cast<uint8_t>(v >> 8);
    return *this;
  }
  // A string field of `words` words from text in reading order, padded with blanks, stored as
  // ATA stores it (first character of each pair in the high byte).
  IdentifyImage& text(int firstWord, int words, const std::string& s) {
    for (int i = 0; i < 2 * words; ++i) {
      const char c = i < int(s.size()) ? s[i] : ' ';
      bytes_.at(2 * firstWord + (i ^ 1)) = static_cast<uint8_t>(c);
    }
    return *this;
  }
  IdentifyImage& model(const std::string& s) { return text(27, 20, s); }
  IdentifyImage& serial(const std::string& s) { return text(10, 10, s); }
  IdentifyImage& firmware(const std::string& s) { return text(23, 4, s); }
  IdentifyImage& capacity48(uint64_t sectors) {
    for (int i = 0; i < 4; ++i) word(100 + i, static_cast<uint16_t>(sectors >> (16 * i)));
    return *this;
  }
  IdentifyImage& capacity28(uint32_t sectors) {
    return word(60, static_cast<uint16_t>(sectors & 0xFFFF)).word(61, static_cast<uint16_t>(sectors >> 16));
  }
};

struct SmartEntry {
  uint8_t id = 0;
  uint8_t value = 0;
  uint8_t worst = 0;
  uint64_t raw = 0;  // 48 bits
  uint8_t threshold = 0;
  uint8_t thresholdId = 0;  // 0: the same as id
};

// SMART READ DATA and SMART READ THRESHOLDS answers with entries at chosen positions.
struct SmartBlocks {
  Block data;
  Block thresholds;

  SmartBlocks& at(int position, const SmartEntry& e) {
    const int o = 2 + 12 * position;
    data[o] = e.id;
    data[o + 1] = 0x32;  // flags: not read by the parser
    data[o + 3] = e.value;
    data[o + 4] = e.worst;
    for (int i = 0; i < 6; ++i) data[o + 5 + i] = static_cast<uint8_t>(e.raw >> (8 * i));
    thresholds[o] = e.thresholdId ? e.thresholdId : e.id;
    thresholds[o + 1] = e.threshold;
    return *this;
  }
};

}  // namespace atablocks
