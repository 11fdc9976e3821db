// The burner's parameter buffer built from flash records the table lookup fills: geometry, part
// bits, address layouts, command sets by maker, the page maps of 2-D flash, and the buffer as the
// simulated drive receives it.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "FirmwarePackage.h"
#include "FlashInfoCsv.h"
#include "USBSCSI7871.h"
#include "UpdaterTestSupport.h"

using namespace fwtest;
using testsupport::flashInfoHeader;
using testsupport::flashInfoRow;

namespace {

// A TLC row of `pages` map pages (three pages a word line).
std::map<int, uint8_t> tlc(unsigned pages, std::map<int, uint8_t> over = {}) {
  // The row holds raw pages, three to a word line, low byte first. For example tlc(171) gives 513
  // = 0x0201, so 0x01 goes in at P(56) and 0x02 at P(57).
  const unsigned raw = pages * 3;
  // insert leaves keys that are already there alone, so a caller's entry in `over` wins over these
  // defaults.
  over.insert({{P(69), 1}, {P(41), 8}, {P(79), 1}, {P(56), uint8_t(raw)}, {P(57), uint8_t(raw >> 8)}});
  return plainRow(over);
}
// A row whose page count is stored as given, without the factor of three: planar(257) stores 0x01
// and 0x01. As in tlc, entries already in `over` are kept.
std::map<int, uint8_t> planar(unsigned pages, std::map<int, uint8_t> over = {}) {
  over.insert({{P(56), uint8_t(pages)}, {P(57), uint8_t(pages >> 8)}});
  return plainRow(over);
}

// Reads hex cells separated by white space; an empty string gives an empty vector, which the
// command set test uses for a maker without a set. A cell that doesn't start with a hex number
// makes stoul throw, which fails the test.
Bytes hex(const std::string& text) {
  std::istringstream in(text);
  Bytes b;
  std::string cell;
  while (in >> cell) b.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
  return b;
}

// Fixture that runs one flash record at a time through lookup and build. record() replaces the
// object, loads a one-row table and looks the ID up; buffer() then builds from that record and
// returns a copy. Pointers taken from `o` end with the next call of either.
class ParameterBuffer : public CommandObjectTest {
 protected:
  // A table and its record, no drive; a new one for every record, as every operation of the
  // library has its own.
  std::unique_ptr<USBSCSI7871> o = std::make_unique<USBSCSI7871>();
  // Read when record() makes the object, so a test must set it before calling record() or
  // buffer(). Zero is passed on as year, month and day 0, the unset date.
  int burnerDate = 0;  // yyyymmdd, for the objects made

  // Loads the one row into a new object and looks `id` up into its record: true when found.
  bool record(const Bytes& id, const std::map<int, uint8_t>& params) {
    o = std::make_unique<USBSCSI7871>();
    // Splits yyyymmdd: 20180913 becomes 2018, 9 and 13.
    o->setBurnerDate(burnerDate / 10000, burnerDate / 100 % 100, burnerDate % 100);
    const std::string text = flashInfoHeader(68) + flashInfoRow("PART", id, params);
    o->LoadBuf(reinterpret_cast<const unsigned char*>(text.data()), static_cast<long>(text.size()));
    // The ID stands only at the start of an otherwise zero answer, so the lookup finds a single
    // CE. Tests that want a second one write the ID in again further on.
    Bytes ids(528, 0);
    std::copy(id.begin(), id.end(), ids.begin());
    return o->GetParameter(ids.data(), o->GetParam(), "flow.ini", 0, 0, true);
  }
  // The buffer built for that row with `flag`.
  Bytes buffer(const Bytes& id, const std::map<int, uint8_t>& params, unsigned char flag = 0) {
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded and a full-size zero buffer returned. Callers can then go on indexing up to byte
    // 221 without leaving the vector.
    if (!record(id, params)) {
      ADD_FAILURE() << "no record";
      return Bytes(1024, 0);
    }
    EXPECT_EQ(o->Dev_ParameterInit("", flag), 0);
    const unsigned char* b = o->Dev_GetApParameter();
    // Copied out because the object behind the pointer is replaced when the next case is recorded.
    return Bytes(b, b + 1024);
  }
  // Both ends are included: range(b, 0, 26) returns 27 bytes.
  static Bytes range(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to + 1); }
};

const Bytes kToshibaMlc = {0x98, 0xDE, 0x94, 0x93, 0x76, 0xD7};  // toggle
const Bytes kToshibaTlc = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72};  // BiCS3, not toggle
// The sixth byte, 0x90, picks a command set of its own for a 3-D part; the command set cases swap
// it for 0x10 or 0xA0 to reach the others.
const Bytes kHynixTlc = {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};

// Checks the head of the buffer case by case. Byte 3 is the die count and byte 4 the planes: the
// Hynix row's P(50) of 3 gives 1 << 3 = 8 dies. Bytes 8-9 hold the map pages high byte first, so
// raw counts are divided back: 512 raw QLC pages at four a word line give 00 80. Byte 11 is half
// the levels: 8 gives 04, 16 gives 08, while 3 gives 00.
TEST_F(ParameterBuffer, GeometryBytesPerCase) {
  struct Case {
    const char* name;
    Bytes id;
    std::map<int, uint8_t> params;
    Bytes bytes0to26;
    uint8_t byte59;
  };
  // In the second case several row values can be followed into the buffer: P(65) of 30 becomes 1E
  // in byte 14, 0x0A and 0x05 are packed as nibbles into A5 in byte 15, and P(97) arrives as 5A in
  // byte 21.
  const Case cases[] = {
      {"toggle MLC: byte 20 loses bit 1", kToshibaMlc, plainRow(),
       hex("11 98 01 02 01 01 00 80 00 40 10 02 32 28 00 00 81 01 06 01 00 00 01 40 00 00 10"), 0x00},
      {"TLC with the Toshiba high-generation pair, byte 46 = 16, rounded sizes", kToshibaTlc,
       tlc(64, {{P(65), 30}, {P(46), 16}, {P(70), 0x00}, {P(71), 0x0C}, {P(74), 0x80}, {P(97), 0x5A},
                {P(60), 0x0A}, {P(61), 0x05}}),
       hex("08 98 01 02 01 02 0C 00 00 40 10 04 32 28 1E A5 81 01 06 01 07 5A 01 40 00 80 11"), 0x00},
      {"Hynix TLC of 8 dies: six address cycles", kHynixTlc, tlc(128, {{P(65), 24}, {P(50), 3}, {P(43), 2}}),
       hex("08 AD 01 08 02 01 00 80 00 80 10 04 32 28 18 00 82 01 06 01 02 00 01 40 00 00 10"), 0x08},
      {"8 levels 2-D", {0xEC, 0xDE}, plainRow({{P(41), 8}, {P(68), 'N'}}),
       hex("04 EC 01 02 01 01 00 80 00 40 10 04 32 28 00 00 81 01 06 01 02 00 01 40 00 00 10"), 0x00},
      {"QLC, 3 levels (no half)", {0x2C, 0x11, 0x22, 0x33, 0x44, 0x55},
       plainRow({{P(41), 16}, {P(69), 1}, {P(56), 0x00}, {P(57), 0x02}}),
       hex("08 2C 01 02 01 01 00 80 00 80 10 08 32 28 00 00 82 01 06 01 02 00 01 40 00 00 10"), 0x00},
      {"levels 3: byte 11 zero", {0x07, 0x11}, plainRow({{P(41), 3}}),
       hex("01 07 01 02 01 01 00 80 00 40 10 00 32 28 00 00 81 01 06 01 02 00 01 40 00 00 10"), 0x00},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes b = buffer(k.id, k.params);
    EXPECT_EQ(range(b, 0, 26), k.bytes0to26);
    EXPECT_EQ(b[59], k.byte59);
    EXPECT_EQ(range(b, 27, 31), Bytes(5, 0));
    EXPECT_EQ(range(b, 32, 37), hex("01 01 00 01 00 01"));
    EXPECT_EQ(b[47], 1);
    Bytes id7 = k.id;
    // Some cases give a two-byte ID; it is padded with zeros to the seven bytes the buffer holds.
    id7.resize(7, 0);
    EXPECT_EQ(range(b, 64, 70), id7);
    EXPECT_EQ(range(b, 74, 77), hex("11 11 00 83"));
    // A select byte has the bit of its CE cleared: FE is CE 0. Entries without a CE stay FF.
    EXPECT_EQ(range(b, 80, 88), hex("FE FF FF FF FF FF FF FF 00"));
    EXPECT_EQ(o->GetParam()->Param132, 6);
    EXPECT_EQ(o->GetParam()->ChannelNumber, 1);
  }
  // The flag marks byte 0; record bytes 75-76 go to 72-73; the select list of two CEs.
  record(kToshibaMlc, plainRow({{P(75), 0x12}, {P(76), 0x34}}));
  // The table is still loaded in `o`, so the same object is asked again, now with the ID also at
  // offset 32. That is slot 2 of 16 bytes each, which is why the second select byte below is FB,
  // with bit 2 clear, and not FD.
  Bytes ids(528, 0);
  std::copy(kToshibaMlc.begin(), kToshibaMlc.end(), ids.begin());
  std::copy(kToshibaMlc.begin(), kToshibaMlc.end(), ids.begin() + 16 * 2);
  ASSERT_TRUE(o->GetParameter(ids.data(), o->GetParam(), "flow.ini", 0, 0, true));
  EXPECT_EQ(o->Dev_ParameterInit("", 1), 0);
  const unsigned char* b = o->Dev_GetApParameter();
  // 0x91 is the 0x11 this part has without the flag, plus bit 7.
  EXPECT_EQ(b[0], 0x91);
  EXPECT_EQ(b[2], 2);
  EXPECT_EQ(Bytes(b + 72, b + 74), hex("12 34"));
  EXPECT_EQ(Bytes(b + 80, b + 89), hex("FE FB FF FF FF FF FF FF 00"));
}

// Byte 16 follows the map pages: 81 up to 64, 82 up to 128, 84 above. The layout changes just past
// each power of two, so the cases sit on both sides of the steps.
TEST_F(ParameterBuffer, AddressLayoutByMapPageCountMakerAndPart) {
  struct Case {
    const char* name;
    Bytes id;
    std::map<int, uint8_t> params;
    uint8_t byte16;
    Bytes layout;  // bytes 96-103
  };
  const Bytes micron = {0x2C, 0x11, 0x22, 0x33, 0x44, 0x55};  // unrecognised: no part flag
  const Bytes ymtc = {0x9B, 0xC3, 0x48, 0x25, 0x10, 0x00};     // JGS when TLC
  const Bytes tas = {0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00};
  // In the longer layouts the low nibble of the third byte is the number of page address bits
  // beyond eight. For Micron 3-D parts it is taken from the raw count n once that passes 512: n =
  // 1152 needs 11 bits, hence 83, and 2049 needs 12, hence 84. Design 22 goes by the map pages
  // instead: 384 needs 9 bits, hence 81. The YMTC JGS and TAS parts get 83 and 84 although they
  // have just 64 map pages here.
  const Case cases[] = {
      {"64", kToshibaMlc, planar(64), 0x81, hex("06 21 68 61 E8 81 00 00")},
      {"65", kToshibaMlc, planar(65), 0x82, hex("07 21 78 61 F8 81 00 00")},
      {"128", kToshibaMlc, planar(128), 0x82, hex("07 21 78 61 F8 81 00 00")},
      {"129", kToshibaMlc, planar(129), 0x84, hex("08 21 88 61 08 82 00 00")},
      {"256", kToshibaMlc, planar(256), 0x84, hex("08 21 88 61 08 82 00 00")},
      {"257", kToshibaMlc, planar(257), 0x84, hex("08 21 81 41 98 61 18 82")},
      {"512", kToshibaMlc, planar(512), 0x84, hex("08 21 81 41 98 61 18 82")},
      {"513", kToshibaMlc, planar(513), 0x84, hex("08 21 82 41 A8 61 28 82")},
      {"TLC 64", kToshibaTlc, tlc(64), 0x81, hex("08 21 88 61 08 82 00 00")},
      {"TLC 65", kToshibaTlc, tlc(65), 0x82, hex("08 21 88 61 08 82 00 00")},
      {"Micron TLC 128 (n 384 keeps the TLC form)", micron, tlc(128), 0x82, hex("08 21 88 61 08 82 00 00")},
      {"Micron TLC 171 (n 513)", micron, tlc(171), 0x84, hex("08 21 82 41 A8 61 28 82")},
      {"Micron TLC 384 (n 1152)", micron, tlc(384), 0x84, hex("08 21 83 41 B8 61 38 82")},
      {"Micron TLC 683 (n 2049)", micron, tlc(683), 0x84, hex("08 21 84 41 C8 61 48 82")},
      {"Micron TLC 1366 (n 4098)", micron, tlc(1366), 0x84, hex("08 21 85 41 D8 61 58 82")},
      {"Micron TLC 2731 (n 8193)", micron, tlc(2731), 0x84, hex("08 21 86 41 E8 61 68 82")},
      {"Micron QLC 1025 x 4 (n 4100)", micron,
       plainRow({{P(69), 1}, {P(41), 16}, {P(56), 0x04}, {P(57), 0x10}}), 0x84, hex("08 21 85 41 D8 61 58 82")},
      {"Micron TLC design 22 keeps the count's form", micron, tlc(384, {{P(65), 22}}), 0x84,
       hex("08 21 81 41 98 61 18 82")},
      {"Micron-licensed maker 0x89", {0x89, 0x11}, tlc(384), 0x84, hex("08 21 83 41 B8 61 38 82")},
      {"YMTC JGS", ymtc, tlc(64), 0x81, hex("08 21 83 41 B8 61 38 82")},
      {"YMTC TAS", tas, tlc(64), 0x81, hex("08 21 84 41 C8 61 48 82")},
      {"YMTC neither", {0x9B, 0x11}, tlc(64), 0x81, hex("08 21 88 61 08 82 00 00")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes b = buffer(k.id, k.params);
    EXPECT_EQ(b[16], k.byte16);
    EXPECT_EQ(range(b, 96, 103), k.layout);
  }
}

// Bytes 40 and 221 are filled by separate chains of ID tests, so a match in one doesn't stop the
// other: the A2 part sets 0x20 in the first and 0x08 in the second. Byte 59 collects flags as
// well; 0x18 is 0x08 and 0x10 together.
TEST_F(ParameterBuffer, MicronPartBitsOfBothChains) {
  struct Case {
    const char* name;
    Bytes id;
    uint8_t byte40, byte221, byte59;
  };
  const Case cases[] = {
      {"B27C", {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x04}, 0x00, 0x08, 0x08},
      {"B27 A2 that is also B27C: both bits", {0x2C, 0xC4, 0x18, 0x32, 0xA2, 0x04}, 0x20, 0x08, 0x08},
      {"B27 E6", {0x2C, 0xD4, 0x99, 0x32, 0xE6, 0x00}, 0x40, 0x00, 0x00},
      {"B16A", {0x2C, 0xC4, 0x89, 0x32, 0xA1, 0x00}, 0x02, 0x00, 0x00},
      {"B17A", {0x2C, 0xC4, 0x08, 0x32, 0xA6, 0x00}, 0x04, 0x00, 0x00},
      {"N18A class", {0x2C, 0xB4, 0x78, 0x32, 0xAA, 0x00}, 0x01, 0x00, 0x00},
      {"B05A", {0x2C, 0x84, 0x58, 0x32, 0xA1, 0x00}, 0x08, 0x00, 0x00},
      {"N18A", {0x2C, 0xD4, 0x0C, 0x32, 0xAA, 0x00}, 0x10, 0x00, 0x00},
      {"N28 of 2 dies", {0x2C, 0xD3, 0x1C, 0x32, 0xC6, 0x00}, 0x00, 0x01, 0x08},
      {"B37R (its ID six-address as well)", {0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10}, 0x00, 0x02, 0x18},
      {"B47R", {0x2C, 0xC3, 0x08, 0x32, 0xEA, 0x30}, 0x00, 0x20, 0x18},
      {"B36R", {0x2C, 0xA3, 0x78, 0x32, 0xE5, 0x10}, 0x00, 0x10, 0x08},
      {"Q4128A", {0x2C, 0xD3, 0xAC, 0x32, 0xC6, 0x00}, 0x00, 0x04, 0x08},
      {"N48R", {0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30}, 0x00, 0x40, 0x18},
      {"unrecognised Micron TLC", {0x2C, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x00, 0x00, 0x00},
      {"BiCS3 variant", {0x98, 0x35, 0x98, 0xB3, 0x76, 0x72}, 0x80, 0x00, 0x00},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The row is the same for every case, so differences in these three bytes come from the ID
    // alone.
    const Bytes b = buffer(k.id, tlc(64));
    EXPECT_EQ(b[40], k.byte40);
    EXPECT_EQ(b[221], k.byte221);
    EXPECT_EQ(b[59], k.byte59);
  }
}

// The 38 command bytes depend on maker, design number, 2-D or 3-D, part flags, ID byte 5, burner
// date and flag. Cases that share most of a set use one template, so that what differs stands out.
TEST_F(ParameterBuffer, CommandSetsByMakerWithTheDateRuleAndTheHynixVariants) {
  struct Case {
    const char* name;
    Bytes id;
    std::map<int, uint8_t> params;
    int burnerDate;  // yyyymmdd
    unsigned char flag;
    std::string set;  // bytes 144-181
  };
  // The placeholder covers three bytes, 172-174 of the buffer. They are 60 30 30 for an unset date
  // or one up to 12 September 2018, and 30 32 35 from the 13th on.
  const std::string toshibaTlcEarly =
      "00 A2 DF 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 00 00 05 E0 30 3C 32 30 31 3F 00 60 %s 85 85 85 10 15 31 00";
  // Takes the template by value, so the original can be used again. The template must contain the
  // placeholder: without it find returns npos and replace throws.
  const auto withT = [](std::string s, const char* t) { return s.replace(s.find("%s"), 2, t); };
  // Ends after 36 bytes with a trailing space; each case adds the last two, 3C 00 for design 36
  // and 31 00 for design 37.
  const std::string late =
      "01 A2 DF 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 60 60 05 E0 30 30 32 30 31 3F 00 60 60 30 30 85 85 85 10 15 ";
  // Here the placeholder covers bytes 145-146, the only ones that differ among the Micron cases:
  // A2 DF for 2-D, DA DF for 3-D, 3B 3C for B37R and N48R, 40 43 for B36R of design 22.
  const std::string micron =
      "00 %s 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 00 00 06 E0 30 31 32 30 31 3F 00 00 00 32 35 85 85 85 10 10 31 00";
  const std::string hynixOther =
      "01 BF DF 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 60 60 05 E0 30 31 32 33 31 3F 00 60 60 35 35 85 85 81 10 10 31 DA";
  const Case cases[] = {
      {"TLC, burner date unset", kToshibaTlc, tlc(64, {{P(65), 30}}), 0, 0, withT(toshibaTlcEarly, "60 30 30")},
      {"TLC, burner of 12 Sep 2018", kToshibaTlc, tlc(64, {{P(65), 30}}), 20180912, 0,
       withT(toshibaTlcEarly, "60 30 30")},
      {"TLC, burner of 13 Sep 2018", kToshibaTlc, tlc(64, {{P(65), 30}}), 20180913, 0,
       withT(toshibaTlcEarly, "30 32 35")},
      {"TLC design 36", {0x45, 0x3C, 0x98, 0xB3, 0x76, 0x72}, tlc(64, {{P(65), 36}}), 0, 0, late + "3C 00"},
      {"TLC design 37", {0x01, 0x3C}, tlc(64, {{P(65), 37}}), 0, 0, late + "31 00"},
      {"2-D Toshiba", kToshibaMlc, plainRow(), 0, 0,
       "01 A2 DF 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 60 60 05 E0 30 3C 32 30 31 3F 00 60 60 30 3A 8C 8C 8C 10 15 31 00"},
      {"Micron 2-D", {0x2C, 0x11}, plainRow(), 0, 0, withT(micron, "A2 DF")},
      {"Micron 3-D", {0x2C, 0x11}, tlc(64), 0, 0, withT(micron, "DA DF")},
      {"Micron B37R", {0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10}, tlc(64), 0, 0, withT(micron, "3B 3C")},
      {"Micron N48R", {0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30}, tlc(64), 0, 0, withT(micron, "3B 3C")},
      {"Micron B36R of design 22", {0x89, 0xA3, 0x78, 0x32, 0xE5, 0x10}, tlc(64, {{P(65), 22}}), 0, 0,
       withT(micron, "40 43")},
      {"YMTC", {0x9B, 0x11}, plainRow(), 0, 0,
       "00 DA DF 60 60 D0 D0 80 80 80 85 10 11 15 1A 00 00 00 06 E0 30 31 32 30 31 3F 00 00 00 32 35 85 85 85 10 10 31 00"},
      {"Hynix TLC design 22", {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x10}, tlc(64, {{P(65), 22}}), 0, 0,
       "00 A2 DF 60 60 D0 D1 80 80 80 85 10 11 15 1A 00 00 00 05 E0 30 31 32 33 31 3F 00 60 60 32 35 85 85 85 10 10 31 DA"},
      {"Hynix TLC design 23", {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x10}, tlc(64, {{P(65), 23}}), 0, 0, hynixOther},
      {"Hynix ID byte 5 0x90 3-D", kHynixTlc, tlc(64, {{P(65), 24}}), 0, 1,
       "01 BF DF 60 60 D0 D0 80 80 81 85 10 11 15 22 00 60 60 05 E0 30 31 32 30 31 3F 00 60 60 35 35 85 81 81 23 10 31 DA"},
      {"Hynix ID byte 5 0xA0 3-D", {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0xA0}, tlc(64, {{P(65), 24}}), 0, 0,
       "01 BF DF 60 60 D0 D0 80 80 81 85 10 11 15 22 00 60 60 05 E0 30 31 32 35 31 3F 00 60 60 35 35 85 81 81 23 10 31 DA"},
      {"Hynix ID byte 5 clear, flag", {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x10}, plainRow(), 0, 1,
       "01 BF DF 6A 60 D7 D7 8A 80 80 85 17 11 15 1A 0A 60 60 05 E0 37 31 32 33 31 3F 00 60 60 35 35 85 85 81 10 10 31 DA"},
      {"Hynix ID byte 5 clear, no flag", {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x10}, plainRow(), 0, 0, hynixOther},
      {"maker C8", {0xC8, 0x11}, plainRow(), 0, 0,
       "00 DA DF 60 60 D0 D0 80 80 81 85 10 11 10 C0 00 00 00 05 E0 30 31 32 30 31 3F 00 60 60 35 35 85 85 81 10 10 31 00"},
      {"Samsung", {0xEC, 0x11}, plainRow(), 0, 0,
       "00 DA DF 60 60 D0 D0 80 80 81 85 10 11 15 C0 00 00 00 05 E0 30 31 32 30 31 3F 00 60 60 35 35 85 85 81 10 15 31 00"},
      {"another maker", {0x07, 0x11}, plainRow(), 0, 1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Must come before buffer(), which hands the date to the new object ahead of the build.
    burnerDate = k.burnerDate;
    const Bytes b = buffer(k.id, k.params, k.flag);
    Bytes expected = hex(k.set);
    // The maker without a set has an empty string, which grows to 38 zeros here: its command bytes
    // must stay clear even with the flag on.
    expected.resize(38, 0);
    EXPECT_EQ(range(b, 144, 181), expected);
  }
}

// The die count is byte 3, and the build stops on reaching a count of zero. Only bytes 0-2 are
// then written, and neither the part bits nor the command set follow.
TEST_F(ParameterBuffer, NoDiesEndsTheBuildAndTheResultStaysZero) {
  // A 2-D part, and a Micron part whose bits the second chain would set.
  for (const Bytes& id : {kToshibaMlc, Bytes{0x2C, 0xD3, 0x1C, 0x32, 0xC6, 0x00}}) {
    SCOPED_TRACE(int(id[0]));
    ASSERT_TRUE(record(id, id[0] == 0x2C ? tlc(64) : plainRow()));
    // Zeroed after the lookup, since the lookup fills the record in.
    o->GetParam()->DieNumber = 0;
    // With a nonzero fill, the zeros expected from byte 3 on can only come from the build's own
    // clearing.
    std::memset(o->Dev_GetApParameter(), 0xEE, 1024);  // the build clears what an earlier one left
    EXPECT_EQ(o->Dev_ParameterInit("", 0), 0);
    const unsigned char* b = o->Dev_GetApParameter();
    EXPECT_EQ(Bytes(b, b + 3), id[0] == 0x2C ? hex("08 2C 01") : hex("11 98 01"));
    EXPECT_TRUE(std::all_of(b + 3, b + 1024, [](unsigned char v) { return v == 0; }));
  }
  // ParamToBuffer itself reports it.
  Bytes other(1024, 0);
  // For the same record ParamToBuffer returns 1 where Dev_ParameterInit returned 0, so the return
  // value of the latter doesn't tell that the build ended early.
  EXPECT_EQ(o->ParamToBuffer(o->GetParam(), other.data(), nullptr, 0, 0, 0, false, nullptr, 0), 1);
}

TEST_F(ParameterBuffer, TheOptionsOfTheBuildThatNoCallerSets) {
  // A second record: Hynix TLC of 8 dies and 2 planes.
  ASSERT_TRUE(record(kHynixTlc, tlc(128, {{P(50), 3}, {P(43), 2}})));
  // A copy on the heap, because the next record() destroys the object that owns this record.
  auto second = std::make_unique<FH_Paramater>(*o->GetParam());
  ASSERT_TRUE(record(kToshibaMlc, plainRow()));
  Bytes b(1024, 0);
  // Option A marks byte 0; option C codes bytes 0 and 11 by the cell type; the switch copies the
  // second record's maker, CEs, dies, planes and bytes 5-11.
  EXPECT_EQ(o->ParamToBuffer(o->GetParam(), b.data(), nullptr, 1, 0, 1, true, second.get(), 0), 0);
  // 0x51 is the part's usual 0x11 plus bit 6 from option A.
  EXPECT_EQ(b[0], 0x51);
  EXPECT_EQ(b[11], 2);
  // In order: maker AD, 1 CE, 8 dies, 2 planes, then bytes 5-11. The last one is 03 and not the
  // usual 04, so option C's coding reaches the copied second record too.
  EXPECT_EQ(range(b, 193, 203), hex("AD 01 08 02 01 00 80 00 80 10 03"));
  EXPECT_EQ(b[204], 0);
  // Without the switch those bytes stay; option C on a TLC record.
  Bytes c(1024, 0);
  // Now the fourth argument is 0 and the fifth 1: bit 6 is gone and bit 7 set. The rest of byte 0
  // is 2, the code option C gives a TLC part in place of 08.
  EXPECT_EQ(o->ParamToBuffer(second.get(), c.data(), nullptr, 0, 1, 1, false, o->GetParam(), 0), 0);
  EXPECT_EQ(c[0], 0x82);
  EXPECT_EQ(c[11], 3);
  EXPECT_EQ(range(c, 193, 203), Bytes(11, 0));
}

// Pages marked in the record's fast-page bitmap.
std::vector<int> marked(const FH_Paramater& r) {
  std::vector<int> v;
  for (int p = 0; p < fwupdater::kMaxMapPages; ++p)
    if (r.FastPageMap[p / 8] >> (p % 8) & 1) v.push_back(p);
  return v;
}

// The build walks an index, turns it into a page by the rule of the map code, stores that page in
// FastPage and marks it in the bitmap. It stops after the first page that isn't below the limit,
// and that page still counts.
TEST_F(ParameterBuffer, PageMapsOfTwoDimensionalFlash) {
  // Fetches the record each time, as record() puts a new object in place of the old one.
  const auto r = [this] { return o->GetParam(); };
  // 'J' of 256 pages: 0, 2, ... 254; 254 is the first not below the limit 254.
  ASSERT_TRUE(record(kToshibaMlc, planar(256, {{P(66), 'J'}})));
  // Byte 300 stands for pages 2400-2407, far past this part's 256, so only clearing the whole
  // bitmap removes it.
  o->GetParam()->FastPageMap[300] = 0xFF;  // an earlier build's mark goes
  o->Dev_ParameterInit("", 0);
  std::vector<int> evens;
  for (int p = 0; p <= 254; p += 2) evens.push_back(p);
  EXPECT_EQ(marked(*r()), evens);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(r()->FastPage[i], uint32_t(2 * i));
  EXPECT_EQ(r()->FastPage[128], 0u);
  // Map 'J' has no pair rule.
  EXPECT_TRUE(std::all_of(r()->PairPage, r()->PairPage + 256, [](uint16_t v) { return v == 0; }));

  // 'C' of 256 pages stops at 251 (limit 256 - 5); its pairs are the pages that are not fast, in order.
  ASSERT_TRUE(record(kToshibaMlc, planar(256, {{P(66), 'C'}})));
  o->Dev_ParameterInit("", 0);
  // The fast pages run 0, 1, 2, 3, 6, 7, 10, 11 and so on up to 251, half of the 256.
  const std::vector<int> c = marked(*r());
  ASSERT_EQ(c.size(), 128u);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 6), (Bytes{0, 1, 2, 3, 6, 7}));
  EXPECT_EQ(c.back(), 251);
  // PairPage is indexed by the fast page itself. The pages left over are 4, 5, 8, 9 and so on,
  // dealt out in order: page 0 gets 4, page 1 gets 5, page 2 gets 8, and the last, 251, gets 255.
  EXPECT_EQ(r()->PairPage[0], 4);
  EXPECT_EQ(r()->PairPage[1], 5);
  EXPECT_EQ(r()->PairPage[2], 8);
  EXPECT_EQ(r()->PairPage[251], 255);
  EXPECT_EQ(r()->PairPage[4], 0);  // not a fast page

  // 'H' of 512 pages: its limit is the full count, so every index is visited.
  ASSERT_TRUE(record(kToshibaMlc, planar(512, {{P(66), 'H'}})));
  o->Dev_ParameterInit("", 0);
  const std::vector<int> h = marked(*r());
  // Pages 0-15 and 496-511 are all fast; between them only the even ones, 16 to 494, which makes
  // 240.
  EXPECT_EQ(h.size(), 16u + 240u + 16u);
  EXPECT_EQ(h.back(), 511);
  // FastPage is indexed by the walk, not packed: index 17 gives page 16 again, and the repeat adds
  // nothing to the bitmap.
  EXPECT_EQ(r()->FastPage[17], 16u);
  EXPECT_EQ(r()->FastPage[511], 511u);
  EXPECT_EQ(r()->PairPage[15], 15);
  EXPECT_EQ(r()->PairPage[16], 17);
  EXPECT_EQ(r()->PairPage[494], 495);

  // 'a' stops at the first page not below the count less 5, or less 3 above 512 pages.
  for (const auto& [pages, last] : std::vector<std::pair<unsigned, int>>{{512, 507}, {1024, 1022}}) {
    ASSERT_TRUE(record(kToshibaMlc, planar(pages, {{P(66), 'a'}})));
    o->Dev_ParameterInit("", 0);
    EXPECT_EQ(marked(*r()).back(), last) << pages;
  }

  // No code, or a TLC row whatever its code: every page fast.
  for (const auto& params : {planar(256), tlc(256, {{P(66), 'J'}})}) {
    ASSERT_TRUE(record(kToshibaTlc, params));
    o->Dev_ParameterInit("", 0);
    // The whole bitmap is filled, beyond the 256 pages of the part as well.
    EXPECT_TRUE(std::all_of(std::begin(r()->FastPageMap), std::end(r()->FastPageMap), [](unsigned char v) { return v == 0xFF; }));
  }
}

TEST_F(ParameterBuffer, APlanarMapOf3072PagesStaysInsideTheRecord) {
  ASSERT_TRUE(record(kToshibaMlc, planar(3072, {{P(66), 'J'}})));
  FH_Paramater* r = o->GetParam();
  // Fields outside the maps are noted before the build, so that a write past the end of a map
  // shows up as a change. The range takes in bTAS itself and relies on bBiCS2 being declared
  // before it.
  const Bytes flags(&r->bBiCS2, &r->bTAS + 1);
  const uint32_t bytes = r->PageMapBytes;
  o->Dev_ParameterInit("", 0);
  const std::vector<int> j = marked(*r);
  // Half of 3072; the last even page, 3070, is the first to reach the limit of 3072 - 2.
  ASSERT_EQ(j.size(), 1536u);
  EXPECT_EQ(j.back(), 3070);
  EXPECT_EQ(r->FastPage[1535], 3070u);
  EXPECT_EQ(Bytes(&r->bBiCS2, &r->bTAS + 1), flags);
  EXPECT_EQ(r->PageMapBytes, bytes);
  EXPECT_EQ(r->CeMap[0], 0);
  // A count set past the maps by hand is cut to them.
  r->MapPageCount = 5000;
  r->PageAMap = 'F';
  o->Dev_ParameterInit("", 0);
  // 3071 is the last page the maps can hold, though the count says 5000.
  EXPECT_EQ(marked(*r).back(), 3071);
}

// Goes the whole way with a simulated drive in burner mode: the key, the table, the lookup from
// the drive's own flash, the build, then the transfer. Each step needs the one before it, hence
// the fatal assertions.
TEST_F(ParameterBuffer, TheDriveReceivesTheBufferBuiltFromItsFlash) {
  sim::DriveSpec d = w35(Mode::Burner);
  d.sections["flash"] = testsupport::firmwareFlash();
  build({d});
  open();
  ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(Mode::Burner));
  ASSERT_EQ(c->USB_SetAPKey(), 0);
  const std::string csv = testsupport::flashPartsCsv();
  c->LoadBuf(reinterpret_cast<const unsigned char*>(csv.data()), static_cast<long>(csv.size()));
  ASSERT_EQ(c->InitFlashInfoBuf("", nullptr, 0, 1), 0);
  ASSERT_EQ(c->Dev_ParameterInit("", 0), 0);
  const unsigned char* b = c->Dev_GetApParameter();
  // Maker AD with 2 CEs, 2 dies and 1 plane. The CEs are 0 and 1, so the select list starts FE FD.
  EXPECT_EQ(Bytes(b, b + 5), hex("08 AD 02 02 01"));
  EXPECT_EQ(Bytes(b + 80, b + 89), hex("FE FD FF FF FF FF FF FF 00"));
  clear();
  ASSERT_EQ(c->ST_Set_Parameter(c->Dev_GetApParameter()), 0);
  // The block and the buffer go out in one transfer.
  bool seen = false;
  for (const auto& e : journal()) {
    // The length is tested first, so that a shorter command block is skipped before its bytes are
    // read.
    if (e.cdb.size() < 3 || e.cdb[0] != 0x06 || e.cdb[1] != 0xFE || e.cdb[2] != 0xC1) continue;
    if (e.dataOut.size() != 512 + 1024) continue;
    seen = true;
    // The first 512 bytes are the block in front; the parameter buffer starts after it and must
    // arrive unchanged.
    EXPECT_EQ(Bytes(e.dataOut.begin() + 512, e.dataOut.end()), Bytes(b, b + 1024));
  }
  // Without this the test would pass even if no transfer had matched the filters in the loop.
  EXPECT_TRUE(seen);
}

}  // namespace
