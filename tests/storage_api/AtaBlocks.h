// Builders of the 512-byte blocks an ATA drive answers (IDENTIFY DEVICE, SMART READ DATA,
// SMART READ THRESHOLDS), for the CoreData tests. Each block lives in a heap allocation of
// exactly 512 bytes, so that the sanitizer build catches any read past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmn/CoreData.h"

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

// A SATA SSD with TRIM, NCQ and the security feature set (supported, no password): 1953525168
// sectors, ACS-4, SATA/600.
inline IdentifyImage sataSsdImage() {
  IdentifyImage i;
  i.model("Velmora VS560 1TB").serial("VM2310A0001234").firmware("VS5R1A04");
  i.word(49, 0x2F00).capacity28(0x0FFFFFFF).capacity48(1953525168).word(63, 0x0007);
  i.word(76, 0x010E).word(77, 0x0006).word(80, 0x0FF0).word(81, 0x011B);
  i.word(82, 0x746B).word(83, 0x7D01).word(84, 0x4163).word(85, 0x7469).word(88, 0x407F);
  i.word(89, 2).word(90, 4).word(128, 0x0021).word(168, 0x0003).word(169, 0x0001);
  return i;
}

// Its S.M.A.R.T. answers: a few attributes as such a drive reports them.
inline SmartBlocks sataSsdSmart() {
  SmartBlocks b;
  b.at(0, {1, 100, 100, 0, 0, 0});
  b.at(1, {5, 100, 100, 0, 10, 0});
  b.at(2, {9, 99, 99, 2741, 0, 0});
  b.at(3, {12, 99, 99, 618, 0, 0});
  b.at(4, {171, 100, 100, 0, 0, 0});
  b.at(5, {194, 65, 52, 0x3000150023ull, 0, 0});  // 35 now, 21 lowest, 48 highest
  b.at(6, {231, 97, 97, 97, 10, 0});
  b.at(7, {241, 100, 100, 5524, 0, 0});
  b.at(8, {242, 100, 100, 8233, 0, 0});
  return b;
}

// The drive record CoreData makes of the two above.
inline tATADriveData decodedSataSsd(const std::string& path) {
  tATADriveData r;
  DecodeIdentify(sataSsdImage().data(), path, r.identify);
  const SmartBlocks smart = sataSsdSmart();
  ParseSmartAttributes(smart.data.data(), smart.thresholds.data(), r.attributes);
  return r;
}

}  // namespace atablocks
