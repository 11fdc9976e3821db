// IDENTIFY DEVICE decoding of CoreData: real-shaped images, the version, transfer-mode and DMA
// rules, and the dump.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "AtaBlocks.h"
#include "TestMachine.h"
#include "cmn/CoreData.h"
#include "sim/AtaDevice.h"

using atablocks::IdentifyImage;

namespace {

// Compares field by field with EXPECT_EQ, so one run lists every differing field, and the streamed
// name tells which one it was. A field added to tATAFeatures goes unchecked by the tests below
// until it gets a line here.
void expectSameFeatures(const tATAFeatures& want, const tATAFeatures& got) {
  EXPECT_EQ(want.security, got.security) << "security";
  EXPECT_EQ(want.password, got.password) << "password";
  EXPECT_EQ(want.locked, got.locked) << "locked";
  EXPECT_EQ(want.frozen, got.frozen) << "frozen";
  EXPECT_EQ(want.exceeded, got.exceeded) << "exceeded";
  EXPECT_EQ(want.masterPw, got.masterPw) << "masterPw";
  EXPECT_EQ(want.eraseTime, got.eraseTime) << "eraseTime";
  EXPECT_EQ(want.enhancedTime, got.enhancedTime) << "enhancedTime";
  EXPECT_EQ(want.downloadMicrocode, got.downloadMicrocode) << "downloadMicrocode";
  EXPECT_EQ(want.lba48Mode, got.lba48Mode) << "lba48Mode";
  EXPECT_EQ(want.selfTest, got.selfTest) << "selfTest";
  EXPECT_EQ(want.smart, got.smart) << "smart";
  EXPECT_EQ(want.dma, got.dma) << "dma";
  EXPECT_EQ(want.maxDmaMode, got.maxDmaMode) << "maxDmaMode";
  EXPECT_EQ(want.ataVersion, got.ataVersion) << "ataVersion";
  EXPECT_EQ(want.ncq, got.ncq) << "ncq";
  EXPECT_EQ(want.trim, got.trim) << "trim";
  EXPECT_EQ(want.overProvision, got.overProvision) << "overProvision";
}

// Checks the whole record, features included. Vendor and index are compared with constants, not
// with want, because a decode has to leave both at their empty values whatever the image holds.
void expectSameIdentity(const tATAIdentifyData& want, const tATAIdentifyData& got) {
  EXPECT_EQ(want.name, got.name);
  EXPECT_EQ("", got.vendor);
  EXPECT_EQ(want.model, got.model);
  EXPECT_EQ(want.serial, got.serial);
  EXPECT_EQ(want.firmware, got.firmware);
  EXPECT_EQ(want.specVersion, got.specVersion);
  EXPECT_EQ(want.transferMode, got.transferMode);
  EXPECT_EQ(want.userCapacity, got.userCapacity);
  EXPECT_EQ(0, got.index);
  expectSameFeatures(want.features, got.features);
}

// Lets a case name just the fields it expects to be set. The others keep what default construction
// gives them, so the cases count on tATAFeatures starting out as all zeros.
tATAFeatures features(std::function<void(tATAFeatures&)> set) {
  tATAFeatures f;
  set(f);
  return f;
}

// One image with the record it must decode to. want.name has two uses: the test passes it to
// DecodeIdentify as the drive name and then expects it back unchanged. The title goes into the
// failure trace.
struct ImageCase {
  const char* title;
  IdentifyImage image;
  tATAIdentifyData want;
};

// Builds the table afresh on each call. Every case sits in its own block, so the name c can be
// reused, and a field left out of want is expected to come back at its default.
std::vector<ImageCase> realShapedImages() {
  std::vector<ImageCase> cases;

  {
    ImageCase c{"SATA SSD with TRIM, NCQ and security supported", atablocks::sataSsdImage(), {}};
    c.want.name = "\\\\.\\PhysicalDrive0";
    c.want.model = "Velmora VS560 1TB";
    c.want.serial = "VM2310A0001234";
    c.want.firmware = "VS5R1A04";
    c.want.specVersion = "ACS-4 | ACS-3 Revision 4";
    c.want.transferMode = "SATA/600";
    c.want.userCapacity = 1953525168;
    c.want.features = features([](tATAFeatures& f) {
      f.security = 1;
      f.eraseTime = 2;
      f.enhancedTime = 4;
      f.downloadMicrocode = 1;
      f.lba48Mode = 1;
      f.selfTest = 1;
      f.smart = 1;
      f.dma = 1;
      // Bit 7 marks an Ultra DMA mode and the low bits hold its number, so 0x86 is Ultra DMA 6.
      // Without bit 7 the value is a multiword DMA mode, as in the next case.
      f.maxDmaMode = 0x86;
      f.ataVersion = 11;
      f.ncq = 1;
      f.trim = 1;
    });
    cases.push_back(c);
  }
  {
    ImageCase c{"SATA SSD with a user password, frozen, master password maximum", {}, {}};
    c.image.model("Velmora VS300 500GB").serial("VM1904Z0009876").firmware("VS3R0B01");
    // Bit 8 of word 49 is the DMA bit, and 0x0200 leaves it clear, so dma is expected to be 0
    // although word 63 has a multiword mode selected. Word 77 = 0x0004 holds speed code 2 in bits
    // 1 to 3, which gives SATA/300.
    c.image.word(49, 0x0200).capacity48(500118192).word(63, 0x0407).word(76, 0x0006).word(77, 0x0004);
    // The highest bit of 0x01F0 is bit 8, hence version 8. In word 82, 0x746A has the security bit
    // (1) set and the SMART bit (0) clear. Word 83 has bit 10 set for 48-bit addressing, while bit
    // 1 of word 84, the self-test bit, is clear.
    c.image.word(80, 0x01F0).word(81, 0x0029).word(82, 0x746A).word(83, 0x7C00).word(84, 0x4161);
    // Word 128 = 0x010B has bits 0, 1, 3 and 8 set: security supported, enabled, frozen, and
    // master password capability maximum. Bit 2, locked, is clear, so want leaves locked at 0.
    c.image.word(85, 0x746A).word(88, 0x007F).word(89, 240).word(128, 0x010B).word(168, 0x4003);
    c.want.name = "\\\\.\\PhysicalDrive1";
    c.want.model = "Velmora VS300 500GB";
    c.want.serial = "VM1904Z0009876";
    c.want.firmware = "VS3R0B01";
    c.want.specVersion = "ATA8-ACS | ATA8-ACS version 4";
    c.want.transferMode = "SATA/300";
    c.want.userCapacity = 500118192;
    c.want.features = features([](tATAFeatures& f) {
      f.security = 1;
      f.password = 1;
      f.frozen = 1;
      f.masterPw = 1;
      // The erase time is the number in word 89 as it stands, with no conversion to minutes. Word
      // 90 is not set in this image, so enhancedTime stays 0.
      f.eraseTime = 240;
      f.lba48Mode = 1;
      // Word 63 = 0x0407 has bit 10 set, so multiword DMA 2 is the selected mode. Word 88 = 0x007F
      // lists Ultra DMA modes as supported but selects none, so it does not count here.
      f.maxDmaMode = 2;
      f.ataVersion = 8;
      f.overProvision = 1;
    });
    cases.push_back(c);
  }
  {
    // A parallel ATA disk from before 48-bit addressing: its capacity is in words 60..61 only.
    ImageCase c{"old 28-bit drive", {}, {}};
    c.image.model("Kestrel KD40 40GB").serial("KD40A00012345").firmware("1.05A");
    c.image.word(49, 0x0F00).capacity28(78165360).word(63, 0x0007).word(80, 0x007E).word(81, 0x0019);
    // Word 88 = 0x203F supports Ultra DMA 0 to 5 and selects mode 5 through bit 13, which gives
    // both 0x85 and UDMA/100. Word 83 = 0x4000 lacks bit 10, so lba48Mode stays 0.
    c.image.word(82, 0x346B).word(83, 0x4000).word(84, 0x4003).word(85, 0x3469).word(88, 0x203F);
    c.image.word(89, 30).word(128, 0x0001);
    c.want.name = "\\\\.\\PhysicalDrive2";
    c.want.model = "Kestrel KD40 40GB";
    c.want.serial = "KD40A00012345";
    c.want.firmware = "1.05A";
    c.want.specVersion = "ATA/ATAPI-6 | ATA/ATAPI-6 T13 1410D version 3a";
    c.want.transferMode = "UDMA/100";
    c.want.userCapacity = 78165360;
    c.want.features = features([](tATAFeatures& f) {
      f.security = 1;
      f.eraseTime = 30;
      f.selfTest = 1;
      f.smart = 1;
      f.dma = 1;
      f.maxDmaMode = 0x85;
      f.ataVersion = 6;
    });
    cases.push_back(c);
  }
  {
    // Blanks around the model, a zero byte inside the serial, a tab and bytes above 127 in the
    // firmware revision: white space goes at both ends, high bytes stay wherever they are.
    ImageCase c{"odd padding and high bytes", {}, {}};
    // The serial needs the explicit length 8: built from the bare literal, the string would end at
    // the zero byte and XYZ would never reach the image. The decoder must stop at that zero, so
    // AB12 is expected.
    c.image.model("  SSD 1TB  ").text(10, 10, std::string("AB12\0XYZ", 8)).text(23, 4, "\tV1.0\xE9\xA0 ");
    c.want.name = "USB#1";
    c.want.model = "SSD 1TB";
    c.want.serial = "AB12";
    c.want.firmware = "V1.0\xE9\xA0";
    cases.push_back(c);
  }
  {
    ImageCase c{"blank model, erased serial, control-character firmware", {}, {}};
    // The firmware text is five control characters and three blanks, exactly the 8 bytes of the
    // field, so trimming from both ends meets in the middle and must give an empty string. The 20
    // bytes of FFh are not white space and must all survive.
    c.image.model("").text(10, 10, std::string(20, '\xFF')).text(23, 4, "\r\n\v\f\t   ");
    c.want.model = "";
    c.want.serial = std::string(20, '\xFF');
    c.want.firmware = "";
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

// Each case decodes into a fresh record, so nothing carries over from the case before. The trace
// adds the case title to failures reported from inside the helpers.
TEST(CoreData, DecodesRealShapedIdentifyImages) {
  for (const ImageCase& c : realShapedImages()) {
    SCOPED_TRACE(c.title);
    tATAIdentifyData got;
    DecodeIdentify(c.image.data(), c.want.name, got);
    expectSameIdentity(c.want, got);
  }
}

// The two version texts follow a different rule from the other fields: when the image yields no
// text, the decoder leaves what the caller had there. A caller that reuses a record must clear
// them itself if it does not want the old values.
TEST(CoreData, AllZeroImageGivesEmptyRecordAndKeepsVersionTexts) {
  IdentifyImage zero;
  tATAIdentifyData got;
  got.specVersion = "earlier";
  got.transferMode = "earlier mode";
  DecodeIdentify(zero.data(), "\\\\.\\PhysicalDrive3", got);
  EXPECT_EQ("\\\\.\\PhysicalDrive3", got.name);
  EXPECT_EQ("", got.model);
  EXPECT_EQ("", got.serial);
  EXPECT_EQ("", got.firmware);
  EXPECT_EQ(0u, got.userCapacity);
  expectSameFeatures(tATAFeatures(), got.features);
  EXPECT_EQ("earlier", got.specVersion);
  EXPECT_EQ("earlier mode", got.transferMode);
}

// The choice rests on the value and not on the support bit in word 83: if the 48-bit words are not
// all zero they win, otherwise words 60..61 are used. For example, 488397168 is 1D1C5970h, stored
// low word first, and it beats the 28-bit 0FFFFFFFh beside it.
TEST(CoreData, UserCapacityPrefers48BitWordsAndFallsBackTo28Bit) {
  struct Case {
    uint64_t lba48;
    uint32_t lba28;
    uint16_t word83;
    uint64_t want;
  } cases[] = {
      {488397168, 0x0FFFFFFF, 0x4400, 488397168},  // 0x5970, 0x1D1C, 0, 0
      {488397168, 0x0FFFFFFF, 0x4000, 488397168},  // the words count even without the support bit
      {0, 78165360, 0x4000, 78165360},             // no 48-bit addressing
      {0, 0, 0x4000, 0},
      {0x0001000000000000ull, 0, 0x4400, 0x0001000000000000ull},  // word 103 counts too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lba48);
    IdentifyImage image;
    image.capacity48(c.lba48).capacity28(c.lba28).word(83, c.word83);
    tATAIdentifyData got;
    DecodeIdentify(image.data(), "", got);
    EXPECT_EQ(c.want, got.userCapacity);
  }
}

// The number and the text both come from the highest set bit of word 80, but they cover different
// ranges. 0x0010 gives 4 and ATA/ATAPI-4, 0x000E gives the text ATA-3 with number 0, and 0x8000
// gives 15 with no text. 0xFFFF means not reported and gives neither.
TEST(CoreData, AtaVersionNumberAndTexts) {
  struct Case {
    uint16_t word80;
    uint16_t word81;
    uint8_t ataVersion;
    const char* major;
    const char* minor;
    const char* specVersion;
  } cases[] = {
      {0x01F0, 0x0000, 8, "ATA8-ACS", "", "ATA8-ACS"},
      {0x0FF0, 0x0000, 11, "ACS-4", "", "ACS-4"},
      {0x03F0, 0x011B, 9, "ACS-2", "ACS-3 Revision 4", "ACS-2 | ACS-3 Revision 4"},
      {0x0000, 0x0110, 0, "", "ACS-2 Revision 3", "ACS-2 Revision 3"},
      {0x8000, 0x0020, 15, "", "", ""},  // bit 15 is reserved for the text; 0x0020 is not listed
      {0xFFFF, 0xFFFF, 0, "", "", ""},
      {0x000E, 0x0002, 0, "ATA-3", "ATA-1 published, ANSI X3.221-1994", "ATA-3 | ATA-1 published, ANSI X3.221-1994"},
      {0x0070, 0x001D, 6, "ATA/ATAPI-6", "ATA/ATAPI-7 published ANSI INCITS 397-2005.",
       "ATA/ATAPI-6 | ATA/ATAPI-7 published ANSI INCITS 397-2005."},
      {0x0010, 0x009C, 4, "ATA/ATAPI-4", "ACS-4 published, ANSI INCITS 529-2018",
       "ATA/ATAPI-4 | ACS-4 published, ANSI INCITS 529-2018"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word80 << " " << c.word81);
    // Starts at a value no case expects, so a function that returns without writing its result
    // fails even where 0 is wanted. The two strings start as "x" for the same reason.
    uint8_t version = 0xAA;
    GetAtaMajorVersion(c.word80, version);
    EXPECT_EQ(c.ataVersion, version);
    std::string major = "x";
    std::string minor = "x";
    GetAtaMajorVersionText(c.word80, major);
    GetAtaMinorVersionText(c.word81, minor);
    EXPECT_EQ(c.major, major);
    EXPECT_EQ(c.minor, minor);
    IdentifyImage image;
    image.word(80, c.word80).word(81, c.word81);
    tATAIdentifyData got;
    DecodeIdentify(image.data(), "", got);
    // The decoder joins the two texts with " | " only when both are there; a single one stands
    // alone. The minor text is not checked against the major one: 0x0070 with 0x001D gives
    // ATA/ATAPI-6 beside an ATA/ATAPI-7 text.
    EXPECT_EQ(c.specVersion, got.specVersion);
    EXPECT_EQ(c.ataVersion, got.features.ataVersion);
  }
}

// Tries all 65536 codes, so the table must match the decoder both ways: a listed code gives
// exactly its text, and any other code gives an empty string. A text added to the decoder needs a
// row here too.
TEST(CoreData, MinorVersionTextsAsTheStandardsList) {
  const std::pair<uint16_t, const char*> table[] = {
      {0x0001, "ATA (ATA-1) X3T9.2 781D prior to revision 4"},
      {0x0002, "ATA-1 published, ANSI X3.221-1994"},
      {0x0003, "ATA (ATA-1) X3T10 781D revision 4"},
      {0x0004, "ATA-2 published, ANSI X3.279-1996"},
      {0x0005, "ATA-2 X3T10 948D prior to revision 2k"},
      {0x0006, "ATA-3 X3T10 2008D revision 1"},
      {0x0007, "ATA-2 X3T10 948D revision 2k"},
      {0x0008, "ATA-3 X3T10 2008D revision 0"},
      {0x0009, "ATA-2 X3T10 948D revision 3"},
      {0x000A, "ATA-3 published, ANSI X3.298-199x"},
      {0x000B, "ATA-3 X3T10 2008D revision 6"},
      {0x000C, "ATA-3 X3T13 2008D revision 7 and 7a"},
      {0x000D, "ATA/ATAPI-4 X3T13 1153D version 6"},
      {0x000E, "ATA/ATAPI-4 T13 1153D version 13"},
      {0x000F, "ATA/ATAPI-4 X3T13 1153D version 7"},
      {0x0010, "ATA/ATAPI-4 T13 1153D version 18"},
      {0x0011, "ATA/ATAPI-4 T13 1153D version 15"},
      {0x0012, "ATA/ATAPI-4 published, ANSI INCITS 317-1998"},
      {0x0013, "ATA/ATAPI-5 T13 1321D version 3"},
      {0x0014, "ATA/ATAPI-4 T13 1153D version 14"},
      {0x0015, "ATA/ATAPI-5 T13 1321D version 1"},
      {0x0016, "ATA/ATAPI-5 published, ANSI INCITS 340-2000"},
      {0x0017, "ATA/ATAPI-4 T13 1153D version 17"},
      {0x0018, "ATA/ATAPI-6 T13 1410D version 0"},
      {0x0019, "ATA/ATAPI-6 T13 1410D version 3a"},
      {0x001A, "ATA/ATAPI-7 T13 1532D version 1"},
      {0x001B, "ATA/ATAPI-6 T13 1410D version 2"},
      {0x001C, "ATA/ATAPI-6 T13 1410D version 1"},
      {0x001D, "ATA/ATAPI-7 published ANSI INCITS 397-2005."},
      {0x001E, "ATA/ATAPI-7 T13 1532D version 0"},
      {0x001F, "ACS-3 Revision 3b"},
      {0x0021, "ATA/ATAPI-7 T13 1532D version 4a"},
      {0x0022, "ATA/ATAPI-6 published, ANSI INCITS 361-2002"},
      {0x0027, "ATA8-ACS version 3c"},
      {0x0028, "ATA8-ACS version 6"},
      {0x0029, "ATA8-ACS version 4"},
      {0x0031, "ACS-2 Revision 2"},
      {0x0033, "ATA8-ACS version 3e"},
      {0x0039, "ATA8-ACS version 4c"},
      {0x0042, "ATA8-ACS version 3f"},
      {0x0052, "ATA8-ACS version 3b"},
      {0x005E, "ACS-4 Revision 5"},
      {0x006D, "ACS-3 Revision 5"},
      {0x0082, "ACS-2 published, ANSI INCITS 482-2012"},
      {0x009C, "ACS-4 published, ANSI INCITS 529-2018"},
      {0x0107, "ATA8-ACS version 2d"},
      {0x010A, "ACS-3 published, ANSI INCITS 522-2014"},
      {0x0110, "ACS-2 Revision 3"},
      {0x011B, "ACS-3 Revision 4"},
  };
  size_t listed = 0;
  // The counter is wider than the code it stands for: a 16-bit one would wrap from FFFFh to 0 and
  // the loop would never end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    // Filled beforehand to show that an unlisted code clears the string. That differs from
    // DecodeIdentify, which keeps the caller's earlier text.
    std::string text = "previous";
    GetAtaMinorVersionText(static_cast<uint16_t>(code), text);
    const char* want = "";
    for (const auto& [c, t] : table)
      if (c == code) want = t;
    EXPECT_EQ(want, text) << std::hex << code;
    if (!text.empty()) ++listed;
  }
  // Once every code above has matched, this can fail only if the table repeats a code or holds an
  // empty text, since each code is counted once.
  EXPECT_EQ(std::size(table), listed);
}

// In both words the low byte lists the supported modes and the high byte marks the selected one.
// 0x407F has bit 14 set, which is mode 6, and bit 6 confirms its support, so the result is 80h + 6
// = 86h. Multiword modes come back as the plain number: 0x0203 selects bit 9 and gives 1.
TEST(CoreData, MaxDmaModeRule) {
  struct Case {
    uint16_t word63;
    uint16_t word88;
    uint8_t want;
  } cases[] = {
      {0x0007, 0x407F, 0x86},  // Ultra DMA 6 selected
      {0x0407, 0x407F, 0},     // a selected mode of both kinds
      {0x0407, 0x007F, 2},     // multiword DMA 2 selected
      {0x0203, 0x0000, 1},     // multiword DMA 1 selected
      {0x0007, 0x013F, 0},     // Ultra DMA 0 selected counts as no mode
      {0x0007, 0x2000, 0},     // selected but not supported
      {0x0000, 0x0000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word63 << " " << c.word88);
    uint8_t mode = 0xAA;
    GetMaxDmaMode(c.word63, c.word88, mode);
    EXPECT_EQ(c.want, mode);
  }
}

// A nonzero word 76 makes the drive a SATA one, and word 88 is then ignored: the row with 0xFFFF
// gives "----" even though 0x407F selects Ultra DMA 6. With word 76 at zero, the texts come from
// words 88 and 63. The current SATA speed is in bits 1 to 3 of word 77, so 0x0006 is code 3,
// SATA/600.
TEST(CoreData, TransferModeTexts) {
  struct Case {
    uint16_t w63, w76, w77, w88;
    const char* current;
    const char* supported;
    const char* transferMode;
  } cases[] = {
      {0x0007, 0x000E, 0x0006, 0x407F, "SATA/600", "SATA/600", "SATA/600"},
      {0x0007, 0x000E, 0x0000, 0x407F, "----", "SATA/600", "----"},
      {0x0007, 0x0000, 0x0000, 0x203F, "UDMA/100", "UDMA/100", "UDMA/100"},
      {0x0007, 0x0006, 0x0002, 0x407F, "SATA/150", "SATA/300", "SATA/150"},
      {0x0007, 0x0002, 0x0000, 0x0000, "----", "SATA/150", "----"},
      {0x0007, 0x0001, 0x0000, 0x0000, "SATA/150", "SATA/150", "SATA/150"},
      {0x0007, 0x0010, 0x0006, 0x0000, "SATA/600", "----", "SATA/600"},
      {0x0007, 0xFFFF, 0x0000, 0x407F, "----", "----", "----"},
      {0x0407, 0x0000, 0x0000, 0x0000, "PIO/DMA", "PIO/DMA", "PIO/DMA"},
      {0x0407, 0x0000, 0x0000, 0x0001, "PIO/DMA", "UDMA/16", "PIO/DMA"},
      {0x0007, 0x0000, 0x0000, 0x0003, "", "UDMA/25", "UDMA/25"},
      {0x0007, 0x0000, 0x0000, 0x0407, "UDMA/33", "UDMA/33", "UDMA/33"},
      {0x0007, 0x0000, 0x0000, 0x080F, "UDMA/44", "UDMA/44", "UDMA/44"},
      {0x0007, 0x0000, 0x0000, 0x101F, "UDMA/66", "UDMA/66", "UDMA/66"},
      {0x0007, 0x0000, 0x0000, 0x0000, "", "", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.w63 << " " << c.w76 << " " << c.w77 << " " << c.w88);
    std::string current = "x";
    std::string supported = "x";
    GetTransferModeTexts(c.w63, c.w76, c.w77, c.w88, current, supported);
    EXPECT_EQ(c.current, current);
    EXPECT_EQ(c.supported, supported);
    IdentifyImage image;
    image.word(63, c.w63).word(76, c.w76).word(77, c.w77).word(88, c.w88);
    tATAIdentifyData got;
    // Shows which text the decoder picks: the current one, or the supported one if the current is
    // empty, as with word 88 = 0x0003, which gives UDMA/25. "----" is not empty, so it is kept and
    // hides a supported SATA/600. If both are empty, the earlier value stays.
    got.transferMode = "kept";
    DecodeIdentify(image.data(), "", got);
    EXPECT_EQ(c.transferMode, got.transferMode);
  }
}

// The third argument counts 16-bit words, not bytes, and a nonzero fourth one swaps the two bytes
// of each word. The '#' after the six bytes shows that nothing is written past the count.
TEST(CoreData, CopyIdentifyStringSwapsOrCopies) {
  const uint8_t source[] = {'B', 'A', 'D', 'C', 'F', 'E'};
  uint8_t out[7] = {0, 0, 0, 0, 0, 0, '#'};
  CopyIdentifyString(out, source, 3, 1);
  EXPECT_EQ("ABCDEF#", std::string(reinterpret_cast<char*>(out), 7));
  // Copies two words, four bytes, unswapped over the first result. EF is left from the call above,
  // so the two calls must stay in this order.
  CopyIdentifyString(out, source, 2, 0);
  EXPECT_EQ("BADCEF#", std::string(reinterpret_cast<char*>(out), 7));
}

// Each line shows 16 bytes, low byte of each word first, so word 1 = 0x7F20 prints as 20 7F. The
// number in front is the line number in hex, not a byte offset: the 32nd and last line is 001F.
TEST(CoreData, IdentifyDumpLines) {
  IdentifyImage image;
  image.word(0, 0x0041).word(1, 0x7F20).word(255, 0x00A5);
  const std::string dump = IdentifyDumpText(image.data());
  // 20h prints as itself, 7Fh and everything outside 20h..7Eh as a full stop.
  const std::string first =
      "0000 | 41 00 20 7F 00 00 00 00 00 00 00 00 00 00 00 00  | A. " + std::string(13, '.') + "\n";
  EXPECT_EQ(first, dump.substr(0, first.size()));
  const std::string last = "001F | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 A5 00  | " + std::string(16, '.') + "\n";
  // Must stop the test on failure: with a shorter dump the unsigned subtraction below would wrap,
  // and substr would throw.
  ASSERT_GE(dump.size(), last.size());
  EXPECT_EQ(last, dump.substr(dump.size() - last.size()));
  EXPECT_EQ(32 * first.size(), dump.size());
}

// The simulated drives answer IDENTIFY as the decoder expects real ones to.
TEST(CoreData, DecodesTheSimulatedDrivesIdentify) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0)));
    auto old = testsupport::small(sim::presets::sataDataSsd(1));
    // Turned off before addDrive, so that the second drive is built without 48-bit addressing.
    old.sections["ata"]["lba48"] = false;
    b.addDrive(old);
  });
  tATAIdentifyData ssd;
  const auto block = m->drive(0)->ata()->identifyData();
  DecodeIdentify(block.data(), "\\\\.\\PhysicalDrive0", ssd);
  EXPECT_EQ("Velmora VS560 1TB", ssd.model);
  EXPECT_EQ("VM2310A0001234", ssd.serial);
  EXPECT_EQ("VS5R1A04", ssd.firmware);
  // The shrunken drive has 64 MiB, which is 131072 sectors of 512 bytes, while its model text
  // still says 1TB. The capacity has to come from the sector words, not from the name.
  EXPECT_EQ((64ull << 20) / 512, ssd.userCapacity);
  EXPECT_EQ("SATA/600", ssd.transferMode);
  EXPECT_EQ("ACS-4 | ACS-3 Revision 4", ssd.specVersion);
  EXPECT_EQ(1, ssd.features.trim);
  EXPECT_EQ(1, ssd.features.security);
  EXPECT_EQ(1, ssd.features.lba48Mode);

  tATAIdentifyData old;
  const auto oldBlock = m->drive(1)->ata()->identifyData();
  DecodeIdentify(oldBlock.data(), "\\\\.\\PhysicalDrive1", old);
  EXPECT_EQ(0, old.features.lba48Mode);
  // Same size as the first drive, so switching off 48-bit addressing must not change the capacity
  // that is read; 131072 sectors fit easily in 28 bits.
  EXPECT_EQ((64ull << 20) / 512, old.userCapacity);
}
