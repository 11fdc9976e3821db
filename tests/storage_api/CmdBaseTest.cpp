/*
 * Checks the parts of a command record that do not need a drive: 64-bit address arithmetic, the
 * tests on the command word, the buffer, the sector fills and the two sense decoders. A small
 * derived record sets the address, count and the three sizes and then allocates, which is the
 * order the buffer code depends on. The fills stamp each sector with an address counted up from
 * the record's own and a number given by the caller. The decoders are tried on whole, missing and
 * cut-off sense data.
 */
#include "cmn/CmdBase.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A record with a plain data area, as a command kind lays it out before sending a write.
class DataRecord : public CmdBase {
 public:
  DataRecord(uint32_t firstLow, uint32_t sectors, uint32_t header = 16) {
    lba = Lba64(firstLow, 0);
    count = sectors;
    command = CMD_WRITE_DMA;
    headerSize = header;
    extraSize = 0;
    dataSize = sectors * kSectorSize;
    // The allocation comes last because its size is taken from the header, extra and data sizes
    // set above.
    allocateBuffer();
  }
  std::string sectorText(uint32_t sector, size_t length) const {
    return std::string(reinterpret_cast<const char*>(data()) + sector * kSectorSize, length);
  }
};

TEST(CmdBase, Lba64AdditionCarriesIntoHighHalf) {
  struct Case {
    Lba64 start;
    Lba64 addend;
    Lba64 expected;
  };
  // The second row carries and adds high halves at once: 0xFFFFFFFF + 0xFFFFFFFF leaves 0xFFFFFFFE
  // with a carry, and 7 + 1 + 1 gives 9.
  const Case cases[] = {
      {Lba64(0xFFFFFFFFu, 0), Lba64(1, 0), Lba64(0, 1)},
      {Lba64(0xFFFFFFFFu, 7), Lba64(0xFFFFFFFFu, 1), Lba64(0xFFFFFFFEu, 9)},
      {Lba64(5, 2), Lba64(6, 3), Lba64(11, 5)},
      {Lba64(0, 0), Lba64(0xFFFFFFFFu, 0xFFFFFFFFu), Lba64(0xFFFFFFFFu, 0xFFFFFFFFu)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.start + c.addend, c.expected) << std::hex << c.start.value() << " + " << c.addend.value();
    // An addend without a high half is also tried through the addition of a plain 32-bit number,
    // which must carry the same way.
    if (c.addend.high == 0) {
      EXPECT_EQ(c.start + c.addend.low, c.expected);
    }
  }
}

TEST(CmdBase, Lba64ReadsAsOneLittleEndian64BitNumber) {
  const Lba64 a(0x0A0B0C0D0Eull);
  EXPECT_EQ(a.low, 0x0B0C0D0Eu);
  EXPECT_EQ(a.high, 0x0Au);
  uint64_t asNumber = 0;
  // The low half must come first in memory with nothing between the halves, so that a
  // little-endian machine reads the record's bytes as one number.
  std::memcpy(&asNumber, &a, sizeof a);
  EXPECT_EQ(asNumber, 0x0A0B0C0D0Eull);
  EXPECT_EQ(a.byte(0), 0x0E);
  EXPECT_EQ(a.byte(4), 0x0A);
  EXPECT_NE(a, Lba64(0x0A0B0C0D0Full));
}

TEST(CmdBase, CommandWordTests) {
  struct Case {
    uint32_t word;
    bool hasData, in, out, pio, dma, is48;
  };
  // The two READ DMA EXT words differ in the 48-bit test alone. The invalid command has its low 16
  // bits set and must still answer no to each test, and INQUIRY carries data but is neither PIO
  // nor DMA.
  const Case cases[] = {
      {SCSI_INVALID_COMMAND, false, false, false, false, false, false},
      {CMD_READ_DMA_48B, true, true, false, false, true, true},
      {CMD_READ_DMA_EXT, true, true, false, false, true, false},
      {CMD_IDENTIFY_DEVICE, true, true, false, true, false, false},
      {CMD_WRITE_DMA, true, false, true, false, true, false},
      {CMD_SET_PASSWORD, true, false, true, true, false, false},
      {CMD_FREEZE_LOCK, false, false, false, false, false, false},
      {SCSI_INQUIRY, true, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    CmdBase r;
    r.command = c.word;
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    EXPECT_EQ(r.hasData(), c.hasData);
    EXPECT_EQ(r.isDataIn(), c.in);
    EXPECT_EQ(r.isDataOut(), c.out);
    EXPECT_EQ(r.isPio(), c.pio);
    EXPECT_EQ(r.isDma(), c.dma);
    EXPECT_EQ(r.is48Bit(), c.is48);
  }
}

TEST(CmdBase, NewAndClearedRecordCarryTheInvalidCommand) {
  DataRecord r(9, 2);
  // Clearing resets the fields and keeps the memory; giving the memory back takes releaseBuffer,
  // after which data() must be null too and not a bare offset.
  r.clear();
  EXPECT_EQ(r.command, 0x0000FFFFu);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.lbaValue(), 0u);
  EXPECT_NE(r.rawBuffer(), nullptr) << "clear keeps the buffer";
  r.releaseBuffer();
  EXPECT_EQ(r.rawBuffer(), nullptr);
  EXPECT_EQ(r.data(), nullptr);
  EXPECT_EQ(CmdBase().command, 0x0000FFFFu);
}

TEST(CmdBase, BufferIsZeroedAndDataFollowsHeaderAndGap) {
  DataRecord r(0, 1, 48);
  // The constructor allocated without a gap, so the buffer has to be allocated again for the new
  // size: 48 + 32 puts the data at offset 80.
  r.extraSize = 32;
  r.allocateBuffer();
  EXPECT_EQ(r.data(), r.rawBuffer() + 80);
  for (uint32_t i = 0; i < r.bufferSize(); ++i) ASSERT_EQ(r.rawBuffer()[i], 0) << i;
  // With all sizes 0 there is no buffer at all, and the earlier one must not stay behind.
  r.headerSize = r.extraSize = r.dataSize = 0;
  r.allocateBuffer();
  EXPECT_EQ(r.rawBuffer(), nullptr);
}

TEST(CmdBase, SenseDecoders) {
  struct Case {
    const char* name;
    bool descriptor;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // set on a zeroed 64-byte sense area
    CmdError expected;
  };
  // In fixed sense data the key is the low nibble of byte 2, so 0xE0 is key 0. In descriptor data
  // the ATA return descriptor starts at byte 8 with code 09h and length 0Ch, and its status is at
  // 8 + 13 = 21. The error bit there, set in 51h and clear in 50h, decides the result.
  const Case cases[] = {
      {"fixed all zero", false, {}, CMD_ERROR_NONE},
      {"fixed 70h key 0", false, {{0, 0x70}}, CMD_ERROR_NONE},
      {"fixed 70h key 5", false, {{0, 0x70}, {2, 0x05}}, CMD_ERROR_UNKN},
      {"fixed key without response code", false, {{2, 0x05}}, CMD_ERROR_NONE},
      {"fixed key in high nibble only", false, {{0, 0xF0}, {2, 0xE0}}, CMD_ERROR_NONE},
      {"descriptor status 51h", true, {{0, 0x72}, {8, 0x09}, {9, 0x0C}, {21, 0x51}}, CMD_ERROR_ABORT},
      {"descriptor 73h status 51h", true, {{0, 0x73}, {8, 0x09}, {9, 0x0C}, {21, 0x51}}, CMD_ERROR_ABORT},
      {"descriptor status 50h", true, {{0, 0x72}, {8, 0x09}, {9, 0x0C}, {21, 0x50}}, CMD_ERROR_NONE},
      {"descriptor first code 00h", true, {{0, 0x72}, {8, 0x00}, {9, 0x0C}, {21, 0x51}}, CMD_ERROR_UNKN},
      {"descriptor wrong length", true, {{0, 0x72}, {8, 0x09}, {9, 0x0A}, {21, 0x51}}, CMD_ERROR_UNKN},
      {"descriptor given fixed 70h", true, {{0, 0x70}, {2, 0x05}}, CMD_ERROR_NONE},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, kSenseAreaSize> sense{};
    for (const auto& b : c.bytes) sense[b.first] = b.second;
    const CmdError got = c.descriptor ? decodeDescriptorSense(sense.data()) : decodeFixedSense(sense.data());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(CmdBase, MissingOrShortSenseData) {
  // Byte 7 announces 14 more bytes, but the array ends after the descriptor's first two; the
  // decoder has to go by the size it is given.
  const uint8_t descriptor[] = {0x72, 0, 0, 0, 0, 0, 0, 14, 0x09, 0x0C};
  const uint8_t fixed[] = {0x70, 0};
  struct Case {
    const char* name;
    CmdError got;
    CmdError expected;
  };
  const Case cases[] = {
      {"fixed null", decodeFixedSense(nullptr), CMD_ERROR_NONE},
      {"descriptor null", decodeDescriptorSense(nullptr, 0), CMD_ERROR_NONE},
      {"fixed empty", decodeFixedSense(fixed, 0), CMD_ERROR_NONE},
      // A response code whose sense key or descriptor was cut off reports an error it cannot name.
      {"fixed cut before key", decodeFixedSense(fixed, sizeof fixed), CMD_ERROR_UNKN},
      {"descriptor cut before status", decodeDescriptorSense(descriptor, sizeof descriptor), CMD_ERROR_UNKN},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(CmdBase, PatternFillTilesThePatternUnderEachSectorStamp) {
  DataRecord r(0xFFFFFFFEu, 3);
  const uint8_t pattern[] = {0xA1, 0xB2, 0xC3};
  r.fillPattern(pattern, sizeof pattern, 7);
  EXPECT_EQ(r.sectorText(0, 32), "#LBA:fffffffeh  #CNT:0007       ");
  EXPECT_EQ(r.sectorText(1, 32), "#LBA:ffffffffh  #CNT:0007       ");
  EXPECT_EQ(r.sectorText(2, 32), "#LBA:00000000h  #CNT:0007       ") << "the stamp wraps the low half";
  for (uint32_t k = 32; k < 512; ++k) ASSERT_EQ(r.data()[k], pattern[k % 3]) << k;
  // The pattern continues across sectors from the start of the data area.
  EXPECT_EQ(r.data()[512 + 32], pattern[(512 + 32) % 3]);
  EXPECT_EQ(r.rawBuffer()[0], 0) << "the header stays untouched";
}

TEST(CmdBase, StampWidthAndEmptyRecords) {
  DataRecord wide(0x10, 1);
  const uint8_t pattern[] = {'x'};
  wide.fillPattern(pattern, 1, 10000);
  // The number has at least four digits. A fifth one makes the stamp 33 characters long, and the
  // pattern starts that much later.
  EXPECT_EQ(wide.sectorText(0, 34), "#LBA:00000010h  #CNT:10000       x");

  DataRecord none(0, 1);
  none.count = 0;
  none.fillPattern(pattern, 1, 1);
  none.fillRandom(1);
  for (uint32_t i = 0; i < none.dataSize; ++i) ASSERT_EQ(none.data()[i], 0) << i;

  // A count raised after allocation must not write past the data area.
  DataRecord grown(0, 1);
  // The count now says 4 sectors while the buffer still has room for one, so the fill must be
  // bounded by the data size as well.
  grown.count = 4;
  grown.fillPattern(pattern, 1, 1);
  EXPECT_EQ(grown.sectorText(0, 5), "#LBA:");
}

// The random bytes cannot be predicted, so just the stamps are compared: address 100 is 64h, and
// the next sector has 65h.
TEST(CmdBase, RandomFillStampsEverySector) {
  DataRecord r(100, 2);
  r.fillRandom(3);
  EXPECT_EQ(r.sectorText(0, 32), "#LBA:00000064h  #CNT:0003       ");
  EXPECT_EQ(r.sectorText(1, 32), "#LBA:00000065h  #CNT:0003       ");
}

}  // namespace
