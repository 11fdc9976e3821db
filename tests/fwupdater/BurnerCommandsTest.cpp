// The burner's command blocks on the simulated W35 drive (their layout, the page-write markers, the
// 3-D seeds and the pages past them) and the burner start: the upload in 64 KiB chunks, the jumps
// and their failures.
#include <cstring>

#include "FirmwarePackage.h"
#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "UpdaterTestSupport.h"

using namespace fwtest;

namespace {

// How a command block travelled: the block and its data out in one transfer, the block then data
// in, or the block alone.
enum class Wire { Out, In, BlockOnly };

struct Sent {
  Bytes commandBlock;  // the 512 bytes of the command block
  Wire wire = Wire::BlockOnly;
  uint32_t dataLength = 0;  // besides the command block
  uint32_t timeout = 0;
  Bytes dataOut;            // behind the command block
};

class Burner : public CommandObjectTest {
 protected:
  // The command blocks in the journal, as the USB3 tunnel carried them.
  std::vector<Sent> sent() {
    std::vector<Sent> v;
    Bytes block;
    for (const auto& e : journal()) {
      if (e.cdb.size() < 3 || e.cdb[0] != 0x06 || e.cdb[1] != 0xFE) continue;
      if (e.cdb[2] == 0xC0) block = e.dataOut;
      if (e.cdb[2] == 0xC1 && block[0] == 0xD1) {
        Sent s;
        s.commandBlock.assign(e.dataOut.begin(), e.dataOut.begin() + std::min<size_t>(512, e.dataOut.size()));
        s.dataOut.assign(e.dataOut.begin() + static_cast<ptrdiff_t>(s.commandBlock.size()), e.dataOut.end());
        s.wire = e.transferLength > 512 ? Wire::Out : Wire::BlockOnly;
        s.dataLength = e.transferLength - 512;
        s.timeout = e.timeout;
        v.push_back(s);
      }
      if (e.cdb[2] == 0xC2 && !v.empty()) {
        v.back().wire = Wire::In;
        v.back().dataLength = e.transferLength;
      }
    }
    return v;
  }
  // The blocks of the tunnel's submissions.
  std::vector<Bytes> blocks() {
    std::vector<Bytes> v;
    for (const auto& e : journal())
      if (e.cdb.size() > 2 && e.cdb[0] == 0x06 && e.cdb[1] == 0xFE && e.cdb[2] == 0xC0) v.push_back(e.dataOut);
    return v;
  }
  std::vector<Bytes> programBlocks() {
    std::vector<Bytes> v;
    for (const Bytes& b : blocks())
      if (b[48] == 0x12) v.push_back(b);
    return v;
  }
  // The drive in `mode` with its key given and the mode stored.
  void start(Mode mode, const sim::DriveSpec* spec = nullptr) {
    build({spec ? *spec : w35(mode)});
    open();
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(mode));
    ASSERT_EQ(c->USB_SetAPKey(), 0);
    clear();
  }
  // Every tunnel stage answers GOOD, whole, without the drive's models: the bytes on the wire count.
  void answerTunnel() { answerWhole({0x06, 0xFE}); }
  static sim::Fault blockFails(uint8_t sub, int after = 0) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x78710000 | sub;
    f.blockFailed = true;
    f.after = after;
    return f;
  }
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11 + i / 251);
  return b;
}

// Bytes 2-22 of a command block from its byte 2 on, the rest zero.
Bytes fields(std::initializer_list<std::pair<size_t, uint8_t>> set) {
  Bytes b(21, 0);
  for (const auto& [at, v] : set) b[at - 2] = v;
  return b;
}

Bytes seed(int entry) {
  return Bytes(sim::c7871::kSeedTable + 4 * entry, sim::c7871::kSeedTable + 4 * entry + 4);
}

}  // namespace

// ---- Command blocks ----

TEST_F(Burner, CommandBlocksCarryTheirLayoutAndTravelAsTheirKindSays) {
  struct Case {
    const char* name;
    std::function<int(USBSCSI7871&, unsigned char*)> run;
    Bytes fields;  // bytes 2-22
    Wire wire;
    uint32_t length, timeout;
  };
  const Bytes s2 = seed(2);
  const Case cases[] = {
      {"ResetBurner", [](USBSCSI7871& o, unsigned char*) { return o.ResetBurner(); }, fields({{2, 0x41}}),
       Wire::BlockOnly, 0, 15},
      {"Trim_Efuse, read", [](USBSCSI7871& o, unsigned char* b) { return o.Trim_Efuse(true, b, 5); },
       fields({{2, 0x4A}, {3, 3}, {4, 5}}), Wire::In, 512, 15},
      {"Trim_Efuse, trim", [](USBSCSI7871& o, unsigned char* b) { return o.Trim_Efuse(false, b, 0x21); },
       fields({{2, 0x4A}, {3, 2}, {4, 0x21}}), Wire::Out, 512, 15},
      {"ST_SetLdpcMode without a source",
       [](USBSCSI7871& o, unsigned char*) { return o.ST_SetLdpcMode(9, 3, nullptr); },
       fields({{2, 0x15}, {3, 3}}), Wire::Out, 1024, 10},
      {"ST_HynixTLC16ModeSwitch", [](USBSCSI7871& o, unsigned char*) { return o.ST_HynixTLC16ModeSwitch(1); },
       fields({{2, 0x20}, {3, 1}}), Wire::BlockOnly, 0, 5},
      {"ST_PBADieGetSet", [](USBSCSI7871& o, unsigned char* b) { return o.ST_PBADieGetSet(1, 2, 3, 4, b); },
       fields({{2, 0x02}, {3, 1}, {4, 2}, {6, 3}, {7, 4}}), Wire::In, 512, 10},
      {"ST_GetSetRetryTable, set",
       [](USBSCSI7871& o, unsigned char* b) { return o.ST_GetSetRetryTable(0, 1, b, 2048, 5, 6, 7); },
       fields({{2, 0xBF}, {3, 0}, {4, 1}, {5, 6}, {6, 5}, {7, 7}}), Wire::Out, 2048, 20},
      {"ST_GetSetRetryTable, get",
       [](USBSCSI7871& o, unsigned char* b) { return o.ST_GetSetRetryTable(2, 1, b, 8192, 5, 6, 7); },
       fields({{2, 0xBF}, {3, 2}, {4, 1}, {5, 6}, {6, 5}, {7, 7}}), Wire::In, 8192, 20},
      {"frame read",
       [](USBSCSI7871& o, unsigned char* b) { return o.ST_DirectFrameRead(0x11, 1, 0x1234, 0x0105, 0x02, 3, b, 4160); },
       fields({{2, 0xF8}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 0x05}, {8, 0x01}, {9, 0x12}, {10, 3}}),
       Wire::In, 4160, 20},
      {"frame read 3-D",
       [](USBSCSI7871& o, unsigned char* b) { return o.ST_DirectFrameRead3D(0x11, 1, 0x1234, 37, 0x02, 3, b, 4160); },
       fields({{2, 0xF8}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 37}, {9, 0x16}, {10, 3},
               {19, s2[0]}, {20, s2[1]}, {21, s2[2]}, {22, s2[3]}}),
       Wire::In, 4160, 20},
      {"page read",
       [](USBSCSI7871& o, unsigned char* b) {
         return o.ST_DirectPageRead(0x11, 1, 0x1234, 0x0125, 0x02, true, 0x0102, 0x5A, 0xA1B2C3D4, false, b, 8192);
       },
       fields({{2, 0xFF}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 0x25}, {8, 0x01}, {9, 0x42}, {10, 0x02},
               {11, 0x01}, {12, 0x5A}, {15, 0xD4}, {16, 0xC3}, {17, 0xB2}, {18, 0xA1}}),
       Wire::In, 8192, 10},
      {"page read, alternate",
       [](USBSCSI7871& o, unsigned char* b) {
         return o.ST_DirectPageRead(0x11, 1, 0x1234, 37, 0x02, false, 1, 0x5A, 0xA1B2C3D4, true, b, 8192);
       },
       fields({{2, 0xFB}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 37}, {9, 0x02}, {10, 1}, {12, 0x5A},
               {15, 0xD4}, {16, 0xC3}, {17, 0xB2}, {18, 0xA1}}),
       Wire::In, 8192, 10},
      {"page read 3-D",
       [](USBSCSI7871& o, unsigned char* b) {
         return o.ST_DirectPageRead3D(0x11, 1, 0x1234, 37, 0x02, true, 1, 0x5A, 0xA1B2C3D4, false, b, 8192);
       },
       fields({{2, 0xFF}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 37}, {9, 0x46}, {10, 1}, {12, 0x5A},
               {15, 0xD4}, {16, 0xC3}, {17, 0xB2}, {18, 0xA1}, {19, s2[0]}, {20, s2[1]}, {21, s2[2]}, {22, s2[3]}}),
       Wire::In, 8192, 20},
      {"page write, two pages",
       [](USBSCSI7871& o, unsigned char* b) {
         return o.ST_DirectPageWrite(0x01, 1, 0x1234, 37, 0x02, true, 2, 0x5A, 0x6B, 0xA1B2C3D4, false, 1, 0, 0, 0, b,
                                     8192);
       },
       fields({{2, 0xEF}, {3, 0x01}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 37}, {9, 0x42}, {10, 2}, {12, 0x5A},
               {13, 0x6B}, {15, 0xD4}, {16, 0xC3}, {17, 0xB2}, {18, 0xA1}}),
       Wire::In, 8192, 10},
      {"page write, alternate",
       [](USBSCSI7871& o, unsigned char* b) {
         return o.ST_DirectPageWrite(0x01, 1, 0x1234, 37, 0x02, false, 1, 0x5A, 0x6B, 0xA1B2C3D4, true, 1, 0, 0, 0, b,
                                     8192);
       },
       fields({{2, 0xEB}, {3, 0x01}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 37}, {9, 0x02}, {10, 1}, {12, 0x5A},
               {13, 0x6B}, {15, 0xD4}, {16, 0xC3}, {17, 0xB2}, {18, 0xA1}}),
       Wire::Out, 8192, 10},
      {"page write 3-D",
       [](USBSCSI7871& o, unsigned char* b) {
         return o.ST_DirectPageWrite3D(0x01, 1, 0x1234, 37, 0x02, false, 1, 0x5A, 0x6B, 0xA1B2C3D4, false, 1, 0, 0, 0,
                                       b, 8192);
       },
       fields({{2, 0xEF}, {3, 0x01}, {4, 1}, {5, 0x34}, {6, 0x12}, {7, 37}, {9, 0x06}, {10, 1}, {12, 0x5A},
               {13, 0x6B}, {15, 0xD4}, {16, 0xC3}, {17, 0xB2}, {18, 0xA1}, {19, s2[0]}, {20, s2[1]}, {21, s2[2]},
               {22, s2[3]}}),
       Wire::In, 8192, 10},
      {"erase with an option",
       [](USBSCSI7871& o, unsigned char* b) { return o.ST_DirectOneBlockErase(0x11, 1, 0x1234, 3, 0xA1B2C3D4, b, 512); },
       fields({{2, 0xCE}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {9, 4}, {10, 3}, {15, 0xD4}, {16, 0xC3},
               {17, 0xB2}, {18, 0xA1}}),
       Wire::In, 512, 10},
      {"erase",
       [](USBSCSI7871& o, unsigned char* b) { return o.ST_DirectOneBlockErase(0x11, 1, 0x1234, 0, 7, b, 512); },
       fields({{2, 0xCE}, {3, 0x11}, {4, 1}, {5, 0x34}, {6, 0x12}, {15, 7}}), Wire::In, 512, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(Mode::Burner);
    answerTunnel();
    Bytes data = pattern(8192, 1);
    EXPECT_EQ(k.run(*c, data.data()), 0);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].commandBlock[0], 0x06);
    EXPECT_EQ(s[0].commandBlock[1], 0xF6);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 2, s[0].commandBlock.begin() + 23), k.fields);
    EXPECT_TRUE(std::all_of(s[0].commandBlock.begin() + 23, s[0].commandBlock.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(s[0].wire, k.wire);
    EXPECT_EQ(s[0].dataLength, k.length);
    EXPECT_EQ(s[0].timeout, k.timeout);
    if (k.wire == Wire::Out && k.fields[0] != 0x15) {
      EXPECT_EQ(s[0].dataOut, Bytes(data.begin(), data.begin() + k.length));
    }
  }
}

TEST_F(Burner, TheParameterBufferCarriesItsTrailerAndTheLdpcModeEightSourceBytes) {
  start(Mode::Burner);
  answerTunnel();
  unsigned char* parameters = c->Dev_GetApParameter();
  const Bytes filled = pattern(1024, 7);
  std::memcpy(parameters, filled.data(), 1024);
  EXPECT_EQ(c->ST_Set_Parameter(parameters), 0);
  Bytes expected = filled;
  std::fill(expected.begin() + 224, expected.begin() + 228, 0);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 2, s[0].commandBlock.begin() + 23), fields({{2, 0xBB}}));
  EXPECT_EQ(s[0].wire, Wire::Out);
  EXPECT_EQ(s[0].timeout, 10u);
  EXPECT_EQ(s[0].dataOut, expected);
  EXPECT_EQ(Bytes(parameters, parameters + 1024), expected);

  // Mode 7 takes source bytes 208-215, any other mode 104-111; the rest of the 1024 bytes is zero.
  const Bytes source = pattern(512, 0x40);
  for (const int mode : {7, 2}) {
    SCOPED_TRACE(mode);
    clear();
    EXPECT_EQ(c->ST_SetLdpcMode(0, mode, source.data()), 0);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 2, s[0].commandBlock.begin() + 5),
              (Bytes{0x15, static_cast<uint8_t>(mode), 1}));
    Bytes payload(1024, 0);
    const size_t from = mode == 7 ? 208 : 104;
    std::copy(source.begin() + from, source.begin() + from + 8, payload.begin());
    EXPECT_EQ(s[0].dataOut, payload);
  }
}

TEST_F(Burner, ThePageWriteMarkerOfEveryKind) {
  struct Case {
    int kind;
    Bytes at12;  // bytes 12-15
    Bytes at19;  // bytes 19-23
  };
  const Bytes data = pattern(4160, 0x30);
  const Bytes none(5, 0);
  // The fields under the marker: byte 12 5Ah, byte 13 6Bh, byte 14 0, byte 15 the 32-bit
  // argument's low byte.
  const Case cases[] = {
      {1, {'C', 'P', 0x00, 0xD4}, none},
      {2, {'C', 'Z', 0xBE, 0xEF}, none},
      {3, {'I', 'B', 0xA1, 0xB2}, none},
      {4, {0xAA, 0xAA, 0x00, 0xD4}, none},
      {5, {'I', 'B', 'M', 0xD4}, none},
      {6, {'C', 'K', 0x00, 0xD4}, none},
      {7, {'O', 'K', 'S', 0xD4}, none},
      {8, {'C', 'Z', 0xEA, 0xD4}, none},
      {9, {data[0], data[1], 0x00, 0xD4}, {data[2], data[3], data[4], data[5], data[6]}},
      {10, {0x5A, 0x6B, 0x00, 0xD4}, none},
      {0, {0x5A, 0x6B, 0x00, 0xD4}, none},
  };
  start(Mode::Burner);
  answerTunnel();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    clear();
    Bytes page = data;
    EXPECT_EQ(c->ST_DirectPageWrite(5, 0, 8, 3, 0, false, 1, 0x5A, 0x6B, 0xA1B2C3D4, false, k.kind, 0xBEEF, 0xA1,
                                    0xB2, page.data(), 4160),
              0);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 12, s[0].commandBlock.begin() + 16), k.at12);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 19, s[0].commandBlock.begin() + 24), k.at19);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 16, s[0].commandBlock.begin() + 19), (Bytes{0xC3, 0xB2, 0xA1}));
    // One transfer of the block and the page.
    EXPECT_EQ(s[0].wire, Wire::Out);
    EXPECT_EQ(s[0].dataOut, data);
  }
  // A kind-9 marker comes from the first seven data bytes: a shorter page has none.
  clear();
  Bytes shortPage(6, 1);
  EXPECT_EQ(c->ST_DirectPageWrite(5, 0, 8, 3, 0, false, 1, 0, 0, 0, false, 9, 0, 0, 0, shortPage.data(), 6), -2);
  EXPECT_TRUE(journal().empty());
}

TEST_F(Burner, WithoutTheMarkerAPageWriteTravelsByItsOptionAndCount) {
  struct Case {
    const char* name;
    bool threeD;
    unsigned char option;
    unsigned short count;
    Wire wire;
    Bytes at12;
  };
  const Case cases[] = {
      {"option 80h", false, 0x80, 1, Wire::In, {0x5A, 0x6B}},
      {"option 84h", false, 0x84, 1, Wire::Out, {'C', 'P'}},
      {"count 2", false, 0x05, 2, Wire::In, {0x5A, 0x6B}},
      {"plain", false, 0x01, 1, Wire::Out, {0x5A, 0x6B}},
      {"3-D with the marker", true, 0x05, 1, Wire::Out, {'C', 'P'}},
      {"3-D plain", true, 0x01, 1, Wire::In, {0x5A, 0x6B}},
      {"3-D count 2", true, 0x05, 2, Wire::In, {0x5A, 0x6B}},
  };
  start(Mode::Burner);
  answerTunnel();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clear();
    Bytes page = pattern(4160, 2);
    const int result =
        k.threeD ? c->ST_DirectPageWrite3D(k.option, 0, 8, 3, 0, false, k.count, 0x5A, 0x6B, 0, false, 1, 0, 0, 0,
                                           page.data(), 4160)
                 : c->ST_DirectPageWrite(k.option, 0, 8, 3, 0, false, k.count, 0x5A, 0x6B, 0, false, 1, 0, 0, 0,
                                         page.data(), 4160);
    EXPECT_EQ(result, 0);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].wire, k.wire);
    EXPECT_EQ(s[0].dataLength, 4160u);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 12, s[0].commandBlock.begin() + 14), k.at12);
  }
}

TEST_F(Burner, TheSeedTableIsTheOneTheFirmwareExpects) {
  USBSCSI7871 fresh;
  for (int e = 0; e < fwupdater::kSeedEntries; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(Bytes(fresh.seedEntry(e), fresh.seedEntry(e) + 4), seed(e));
  }
}

TEST_F(Burner, TheBurnerWritesTheMarkerAndTheSeedOfA3DPage) {
  sim::DriveSpec d = w35(Mode::Burner);
  d.sections["flash"] = testsupport::firmwareFlash();
  start(Mode::Burner, &d);
  testsupport::markThreeDFlash(drive());
  Bytes page = pattern(16384 + 64, 4);
  // A code page of a 3-D block: the page data and its 64 spare bytes, the CP marker.
  const int result = c->ST_DirectPageWrite3D(5, 0, 2, 37, 0, false, 1, 0, 0, 0, false, 1, 0, 0, 0, page.data(),
                                             static_cast<int>(page.size()));
  ASSERT_EQ(result, 0);
  const Bytes f = sim::c7871::pageWriteFields(drive(), 0, 2, 37);
  ASSERT_EQ(f.size(), 12u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 2), (Bytes{'C', 'P'}));
  EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 11), seed(2));
}

// ---- The seed table's end ----

TEST_F(Burner, A3DPageBeyondTheSeedTableIsRefusedAndNothingIsSent) {
  struct Case {
    const char* name;
    std::function<int(USBSCSI7871&, unsigned short, unsigned char*)> run;
  };
  const Case cases[] = {
      {"page write",
       [](USBSCSI7871& o, unsigned short p, unsigned char* b) {
         return o.ST_DirectPageWrite3D(5, 0, 8, p, 0, false, 1, 0, 0, 0, false, 1, 0, 0, 0, b, 4160);
       }},
      {"page read",
       [](USBSCSI7871& o, unsigned short p, unsigned char* b) {
         return o.ST_DirectPageRead3D(0, 0, 8, p, 0, false, 1, 0, 0, false, b, 4160);
       }},
      {"frame read",
       [](USBSCSI7871& o, unsigned short p, unsigned char* b) { return o.ST_DirectFrameRead3D(0, 0, 8, p, 0, 0, b, 4160); }},
  };
  start(Mode::Burner);
  answerTunnel();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes page = pattern(4160, 3);
    clear();
    EXPECT_EQ(k.run(*c, 127, page.data()), 0);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(Bytes(s[0].commandBlock.begin() + 19, s[0].commandBlock.begin() + 23), seed(7));
    for (const unsigned short page128 : {128, 65535}) {
      clear();
      EXPECT_EQ(k.run(*c, page128, page.data()), -2);
      EXPECT_TRUE(journal().empty());
    }
  }
  // The plain forms carry no seed and go to any page.
  clear();
  Bytes page = pattern(4160, 3);
  EXPECT_EQ(c->ST_DirectPageRead(0, 0, 8, 128, 0, false, 1, 0, 0, false, page.data(), 4160), 0);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Burner, CheckResultTakesZeroAndMinusTwo) {
  for (const int r : {0, -2}) EXPECT_TRUE(USBSCSI7871::ST_CheckResult(r)) << r;
  for (const int r : {1, -1, 2, 60, int(ERROR_IO_DEVICE)}) EXPECT_FALSE(USBSCSI7871::ST_CheckResult(r)) << r;
}

// ---- The burner upload ----

TEST_F(Burner, TheUploadSendsWholeChunksThenThePartialOne) {
  struct Case {
    const char* name;
    size_t size;
    bool memory;
    std::vector<Bytes> expected;  // the blocks of the chunks
    QStringList lines;
  };
  const auto chunk = [](uint32_t bytes, uint8_t form, uint8_t index, uint32_t address) {
    Bytes b = block(0xD1, bytes, 0x12, {{49, form}, {54, index}});
    for (int i = 0; i < 4; ++i) b[56 + i] = uint8_t(address >> (8 * i));
    return b;
  };
  const QString head = "ISP Program Burner:  (Bin No Header)";
  const Case cases[] = {
      {"131072, RAM", 131072, false, {chunk(65536, 0, 0, 0), chunk(65536, 4, 1, 0)},
       {head, "Burner Code Size= 131072 bytes. loop=2, remin.=0", "0 done", "1 done", "ISP Prog Burner Code OK."}},
      {"70000, RAM", 70000, false, {chunk(65536, 0, 0, 0), chunk(4464, 4, 1, 0)},
       {head, "Burner Code Size= 70000 bytes. loop=1, remin.=4464", "0 done", "last part done",
        "ISP Prog Burner Code OK."}},
      {"131072, memory", 131072, true, {chunk(65536, 2, 0, 131072), chunk(65536, 6, 1, 131072)},
       {head, "Burner Code Size= 131072 bytes. loop=2, remin.=0", "0 done", "1 done", "ISP Prog Burner Code OK."}},
      {"70000, memory", 70000, true, {chunk(65536, 2, 0, 70000), chunk(4464, 6, 1, 70000)},
       {head, "Burner Code Size= 70000 bytes. loop=1, remin.=4464", "0 done", "last part done",
        "ISP Prog Burner Code OK."}},
      {"nothing", 0, false, {}, {head, "Burner Code Size= 0 bytes. loop=0, remin.=0", "ISP Prog Burner Code OK."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(Mode::BootCode);
    c->setFWBurner(k.memory);
    std::vector<uint8_t> image = testsupport::burnerImage(testsupport::kBurnerMode, std::max<size_t>(k.size, 32));
    image.resize(k.size);
    const uint64_t before = now();
    EXPECT_EQ(c->USB_ISPProgPRAM(reinterpret_cast<char*>(image.data()), static_cast<unsigned>(k.size)), 0);
    EXPECT_EQ(emitted, k.lines);
    EXPECT_GE(now() - before, 500u);
    const auto b = programBlocks();
    EXPECT_EQ(b, k.expected);
    const auto j = journal();
    size_t at = 0;
    for (const auto& e : j) {
      if (e.cdb[2] != 0xC1) continue;
      EXPECT_EQ(e.timeout, k.memory ? 30u : 20u);
      EXPECT_EQ(e.dataOut, Bytes(image.begin() + static_cast<ptrdiff_t>(at), image.begin() + static_cast<ptrdiff_t>(at + e.transferLength)));
      at += e.transferLength;
    }
    EXPECT_EQ(at, k.size);
    // Program RAM takes the chunks at their index in both forms.
    EXPECT_EQ(sim::c7871::programRam(drive()), image);
  }
}

TEST_F(Burner, AFailedChunkEndsTheUpload) {
  struct Case {
    size_t size;
    int failingChunk;
    QString line;
    size_t sent;
  };
  const Case cases[] = {
      {131072, 0, "ISP Program Burner Code Failed_loop:0 !!\n", 1},
      {196608, 1, "ISP Program Burner Code Failed_loop:1 !!\n", 2},
      {70000, 1, "ISP Program Burner Code Failed_lasted !!", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line.toStdString());
    start(Mode::BootCode);
    fault(blockFails(0x12, k.failingChunk));
    std::vector<uint8_t> image = testsupport::burnerImage(testsupport::kBurnerMode, k.size);
    EXPECT_NE(c->USB_ISPProgPRAM(reinterpret_cast<char*>(image.data()), static_cast<unsigned>(k.size)), 0);
    EXPECT_EQ(programBlocks().size(), k.sent);
    EXPECT_TRUE(emitted.contains(k.line)) << emitted.join("|").toStdString();
    EXPECT_FALSE(emitted.contains("ISP Prog Burner Code OK."));
  }
}

TEST_F(Burner, ABurnerOfMoreChunksThanItsIndexCountsIsRefusedBeforeAnythingIsSent) {
  constexpr size_t kMost = 256u * 65536u;
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory);
    start(Mode::BootCode);
    // Program RAM of the simulated drive is smaller: the chunks' blocks are what this is about.
    answerTunnel();
    c->setFWBurner(memory);
    std::vector<uint8_t> image(kMost + 1, 0x5A);
    EXPECT_NE(c->USB_ISPProgPRAM(reinterpret_cast<char*>(image.data()), static_cast<unsigned>(kMost + 1)), 0);
    EXPECT_TRUE(journal().empty());
    EXPECT_FALSE(emitted.contains("ISP Prog Burner Code OK."));

    clear();
    EXPECT_EQ(c->USB_ISPProgPRAM(reinterpret_cast<char*>(image.data()), static_cast<unsigned>(kMost)), 0);
    const auto b = programBlocks();
    ASSERT_EQ(b.size(), 256u);
    for (size_t i = 0; i < b.size(); ++i) {
      EXPECT_EQ(b[i][54], i);
      EXPECT_EQ(b[i][49], (memory ? 2 : 0) | (i == 255 ? 4 : 0));
    }
  }
}

// ---- The burner start ----

TEST_F(Burner, TheBurnerStartsFromTheFirmwareAndFromTheBootCode) {
  struct Case {
    const char* name;
    Mode from;
    uint8_t burnerMode;
  };
  const Case cases[] = {
      {"firmware to burner", Mode::Firmware, testsupport::kBurnerMode},
      {"firmware to firmware burner", Mode::Firmware, testsupport::kFirmwareBurnerMode},
      {"boot code to burner", Mode::BootCode, testsupport::kBurnerMode},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::DriveSpec d = w35(k.from);
    // The boot code's answer to the memory read.
    d.sections["sdk"]["script"] = {{"160", {{"data", "78563412"}}}};
    build({d});
    open();
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(k.from));
    clear();
    std::vector<uint8_t> image = testsupport::burnerImage(k.burnerMode, 70000);
    EXPECT_TRUE(c->Dev_InitDrive(reinterpret_cast<char*>(image.data()), 70000));
    EXPECT_EQ(c->runningMode(), k.burnerMode);
    EXPECT_EQ(sim::c7871::mode(drive()), static_cast<Mode>(k.burnerMode));
    EXPECT_EQ(sim::c7871::programRam(drive()), image);
    EXPECT_TRUE(emitted.contains("Read SRAM address: 0x22041000, value: 0x12345678"))
        << emitted.join("|").toStdString();
    const auto j = journal();
    ASSERT_FALSE(j.empty());
    // The flash IDs for the burner's parameters first, then (from the firmware) the jump CDB.
    const auto jump = std::find_if(j.begin(), j.end(), [](const sim::vendor::JournalEntry& e) {
      return e.cdb == Bytes{0x06, 0xB3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    });
    EXPECT_EQ(jump != j.end(), k.from == Mode::Firmware);
    if (k.from == Mode::Firmware) {
      ASSERT_EQ(jump - j.begin(), 2);
      EXPECT_EQ(j[0].cdb[0], 0x12);
      EXPECT_EQ(j[1].cdb, (Bytes{0x06, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The memory read: 16 bytes at 22041000h; the jump into program RAM.
    const auto b = blocks();
    const auto read = std::find_if(b.begin(), b.end(), [](const Bytes& x) { return x[48] == 0xA0; });
    ASSERT_NE(read, b.end());
    EXPECT_EQ(*read, block(0xD2, 16, 0xA0, {{52, 0x00}, {53, 0x10}, {54, 0x04}, {55, 0x22}}));
    EXPECT_EQ(b.back()[48], 0x02);
    EXPECT_EQ(b.back()[49], 2);
  }
}

TEST_F(Burner, EachFailureOfTheBurnerStartIsLogged) {
  struct Case {
    const char* name;
    Mode from;
    std::vector<sim::Fault> faults;
    std::function<Bytes()> image;
    QString line;
    bool uploads;
  };
  const auto good = [] { return testsupport::burnerImage(testsupport::kBurnerMode, 70000); };
  const Case cases[] = {
      {"the jump to the boot code", Mode::Firmware, {blockFails(0x02)}, good,
       "JUMP BOOTCODE FAIL", false},
      {"the upload", Mode::BootCode, {blockFails(0x12)}, good, "Err: ISP program fail",
       true},
      {"a burner too large", Mode::BootCode, {}, [] { return Bytes(256u * 65536u + 1, 0x11); },
       "Err: ISP program fail", false},
      {"the jump to the burner", Mode::BootCode, {blockFails(0x02)}, good,
       "Load burner pass but jump ISP fail..", true},
      {"a burner the boot code does not start", Mode::BootCode, {},
       [] { return testsupport::corruptBurnerImage(testsupport::kBurnerMode, 70000); },
       "Load burner pass but jump ISP fail....", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open(k.from);
    ASSERT_EQ(c->Get_Running_Mode_7871(), static_cast<int>(k.from));
    clear();
    for (const auto& f : k.faults) fault(f);
    Bytes image = k.image();
    EXPECT_FALSE(c->Dev_InitDrive(reinterpret_cast<char*>(image.data()), static_cast<unsigned>(image.size())));
    EXPECT_EQ(emitted.back(), k.line) << emitted.join("|").toStdString();
    EXPECT_EQ(!programBlocks().empty(), k.uploads);
    EXPECT_NE(sim::c7871::mode(drive()), Mode::Burner);
  }
}

TEST_F(Burner, ARefusedKeyStopsTheBurnerStartBeforeTheUpload) {
  sim::DriveSpec d = w35(Mode::BootCode);
  d.sections["sdk"]["completionFaults"] = {{"0", "EE07"}};
  build({d});
  open();
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::BOOTCODE_MODE);
  clear();
  std::vector<uint8_t> image = testsupport::burnerImage(testsupport::kBurnerMode, 70000);
  EXPECT_FALSE(c->InitDrive(reinterpret_cast<char*>(image.data()), 70000));
  EXPECT_FALSE(c->Dev_InitDrive(reinterpret_cast<char*>(image.data()), 70000));
  EXPECT_TRUE(programBlocks().empty());
  EXPECT_TRUE(sim::c7871::programRam(drive()).empty());
  EXPECT_TRUE(emitted.isEmpty());

  // With the key taken the same burner starts.
  build({w35(Mode::BootCode)});
  open();
  ASSERT_EQ(c->Get_Running_Mode_7871(), GlobalInfo::BOOTCODE_MODE);
  EXPECT_TRUE(c->InitDrive(reinterpret_cast<char*>(image.data()), 70000));
  EXPECT_EQ(c->runningMode(), GlobalInfo::BURNER_MODE);
}
