// The 7853 class's code block on the simulated 7853 drive (NVMe miniport): the flash ability
// check, the block search, the pages of a code block as they reach the flash (direct and through
// the sequencer), the refusals of layouts and images the page buffers cannot hold, a CE that fails
// its read-back; and, on the object alone, the page builders, the spare records and the info
// block's settings with the offline page.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Class7853Support.h"
#include "FlashTables.h"
#include "FlashTestSupport.h"
#include "StepFaultSweep.h"
#include "NewSQLCmd.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "UFW_ST/PCIESCSI7853_ST.h"
#include "UFW_ST/PageTemplates.h"
#include "UFW_ST/VendorGuardValues.h"
#include "sim/Clock.h"
#include "sim/Controller7853.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/NandSequencer.h"

using testsupport::ScopedMachine;

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

using test7853::kNvmeType;
constexpr uint32_t kPageData = 16384;
constexpr uint32_t kPageFull = 18432;
constexpr uint32_t kPages = 64;
constexpr uint32_t kCes = 3;
constexpr uint32_t kBlocks = 256;
constexpr uint16_t kCoreSize[6] = {64, 32, 0, 0, 0, 0};

Lines g_lines;
void keepLine(const char* text) {
  g_lines.emplace_back(text);
}

// A page of no whole KiB: 16 KiB and a spare area of 2,208 bytes.
constexpr uint32_t kOddPageFull = 18592;

nlohmann::json flashOf(uint32_t pageFull) {
  return {{"id", {0xAD, 0xDE, 0x94, 0x93}},
          {"ces", kCes},
          {"blocksPerDie", kBlocks},
          {"pagesPerBlock", kPages},
          {"addressing", "linear"},
          {"pageBytes", kPageData},
          {"spareBytes", pageFull - kPageData},
          {"frames", 4}};
}

// Three CEs of Hynix two-bit flash, 16 KiB pages with a 2 KiB spare area; drive 2 the NVMe drive
// again with pages of kOddPageFull bytes.
void machine(sim::MachineBuilder& b) {
  test7853::addDrives(b, flashOf(kPageFull));
  sim::DriveSpec odd = testsupport::small(sim::presets::nvmeSsd(2));
  odd.sections["nvme"]["openFabricsDriver"] = true;
  odd.sections["controller7853"] = {{"accessKey", vendorguard::kAccessKey},
                                    {"keyDevice", vendorguard::kAccessKeyDevice}};
  odd.sections["flash"] = flashOf(kOddPageFull);
  b.addDrive(odd);
}

// The flash record of the machine's flash, with pages of `pageFull` bytes.
void describeFlash(FH_Paramater& f, uint32_t pageFull) {
  f.id[0] = 0xAD;
  f.FlhNumber = kCes;
  f.DieNumber = 1;
  f.Plane() = 1;
  f.LevelCount() = 4;
  f.PagePerBlock = kPages;
  f.Block_Per_Die = kBlocks;
  f.BlockPerDiePow2 = kBlocks;
  f.PageSizeK = 16;
  f.PageSize = pageFull;
  f.bHynix3D_90 = 1;  // Legacy 50, T1 200, T2 667 MHz on a 1.8 V board; nothing at 1.2 V
}

uint16_t u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A code block image: the mark, the six section sizes, each section's sectors numbered, the trailer.
Bytes makeImage(const std::array<uint16_t, 6>& sections) {
  Bytes image(512, 0);
  std::copy_n(PCIESCSI7853_ST::kCodeBlockMark, 16, image.begin());
  for (int s = 0; s < 6; ++s) {
    image[128 + 2 * s] = static_cast<uint8_t>(sections[s]);
    image[129 + 2 * s] = static_cast<uint8_t>(sections[s] >> 8);
  }
  for (int i = 16; i < 512; ++i)
    if (i < 128 || i >= 140) image[i] = static_cast<uint8_t>(i * 3);
  for (int s = 0; s < 5; ++s)
    for (uint32_t k = 0; k < uint32_t(sections[s]) * 512; ++k)
      image.push_back(static_cast<uint8_t>(0x10 * (s + 1) + k / 512 + k * 7));
  for (int k = 0; k < 1536; ++k) image.push_back(static_cast<uint8_t>(0xE0 ^ k));
  return image;
}

void writeBytes(const std::string& name, const Bytes& b) {
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// An info block the caller loaded: its mark, an offline script without operands.
Bytes makeInfoBlock() {
  Bytes info(PCIESCSI7853_ST::kInfoBlockBytes, 0);
  for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i % 251 == 0x25 ? 0 : i % 251);
  std::memcpy(&info[726], "INFOBLOCK", 9);
  return info;
}

// Opens the members the tests look at; a page write, a spare half or a seed can arm a fault on
// the drive before it goes.
class CodeBlock7853 final : public test7853::Recorded7853 {
 public:
  using PCIESCSI7853_ST::SectionCRC;
  using PCIESCSI7853_ST::SectionSectors;
  using PCIESCSI7853_ST::SetSQLCmd;
  using Recorded7853::Recorded7853;

  int ST_DirectPageWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                         uint16_t page, uint16_t count, uint8_t byteA, uint8_t option, int32_t slc, int32_t dataLength,
                         uint32_t word, uint8_t* buffer, uint8_t tagKind, uint32_t tagValue, uint8_t tagX, uint8_t tagY,
                         uint8_t byteB, bool alternate) override {
    if (beforeWrite) beforeWrite(ce, block, page, buffer);
    return Recorded7853::ST_DirectPageWrite(byHandle, handle, drive, mode, ce, block, page, count, byteA, option, slc,
                                            dataLength, word, buffer, tagKind, tagValue, tagX, tagY, byteB, alternate);
  }
  int SetSpareData(uint8_t* data, int32_t length, uint8_t firstHalf) override {
    if (beforeSpare) beforeSpare(firstHalf);
    return Recorded7853::SetSpareData(data, length, firstHalf);
  }
  int Dev_SetFWSeed(uint32_t seedA, uint32_t seedB) override {
    if (beforeSeed) beforeSeed(seedA);
    return Recorded7853::Dev_SetFWSeed(seedA, seedB);
  }
  int ST_SetGet_Parameter(uint8_t accessMode, HANDLE handle, char drive, int32_t set, uint8_t* block) override {
    if (beforeParameter) beforeParameter(block);
    return Recorded7853::ST_SetGet_Parameter(accessMode, handle, drive, set, block);
  }
  std::function<void(const uint8_t*)> beforeParameter;
  std::function<void(uint8_t, uint16_t, uint16_t, const uint8_t*)> beforeWrite;
  std::function<void(uint8_t)> beforeSpare;
  std::function<void(uint32_t)> beforeSeed;
};

// The Hynix two-bit leaf on the test's object, its block runs kept.
class Leaf : public HYXD2_SQLCmd {
 public:
  struct Run {
    bool write;
    uint8_t ce;
    uint32_t block, first, count, length;
    uint8_t pattern, planes;
    int cache;
  };
  Leaf(UFWSCSICmd* command, const FH_Paramater* fh) : HYXD2_SQLCmd(fh) {
    _scsi = command;
    _eccBufferAddr = 2;
  }
  uint32_t GroupWriteD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data, int32_t pageLength,
                        uint8_t pattern, uint8_t planes, int8_t cache) override {
    runs.push_back({true, ce, block, first, count, uint32_t(pageLength), pattern, planes, cache});
    return HYXD2_SQLCmd::GroupWriteD1(ce, block, first, count, data, pageLength, pattern, planes, cache);
  }
  uint32_t GroupReadDataD1(uint8_t ce, uint32_t block, uint32_t first, uint32_t count, uint8_t* data,
                           uint32_t pageLength, uint8_t planes, uint8_t cache) override {
    runs.push_back({false, ce, block, first, count, pageLength, 0, planes, cache});
    return HYXD2_SQLCmd::GroupReadDataD1(ce, block, first, count, data, pageLength, planes, cache);
  }
  std::vector<Run> runs;
};

// A direct flash command as it reached the drive in its command page.
struct Direct {
  uint8_t sub = 0, ce = 0;
  uint16_t block = 0, page = 0;
  Bytes data;  // what travelled out behind the page
  bool dummy() const { return data.size() >= 5 && std::memcmp(data.data(), "DUMMY", 5) == 0; }
};

class CodeBlock7853Test : public ::testing::Test {
 protected:
  sim::VirtualTimeScope time;
  flashtest::ScopedCurrentFolder folder;
  ScopedMachine m{machine};
  std::unique_ptr<CodeBlock7853> c;
  alignas(8) uint8_t param[1024] = {};
  Bytes info = makeInfoBlock();

  void SetUp() override {
    std::filesystem::create_directory("logs");
    UFWTakeCheckReports();
    UFWDeviceDesc desc{};
    desc.driveNumber = 0;
    c = std::make_unique<CodeBlock7853>(&desc, "logs");
    ASSERT_NE(c->SetDeviceType(kNvmeType), INVALID_HANDLE_VALUE);
    // The flash is written under the burner.
    test7853::toStage(*c, d(), sim::c7853::Stage::Burner);
    describeFlash(fh(), kPageFull);
    // The caller's block: the flash's command table at 144 (the sequencer takes it when the block
    // is set), a byte raw access changes and one it keeps.
    const std::pair<int, uint8_t> table[] = {{1, 0xA2},  {3, 0x60},  {5, 0xD0},  {6, 0xD1},  {7, 0x80}, {8, 0x80},
                                             {9, 0x81},  {11, 0x10}, {12, 0x11}, {13, 0x15}, {14, 0x1A}, {18, 0x05},
                                             {19, 0xE0}, {20, 0x30}, {22, 0x32}, {24, 0x31}, {25, 0x3F}, {34, 0x23}};
    for (const auto& t : table) param[144 + t.first] = t.second;
    param[0] = 0xFF;
    param[100] = 0x5A;
    c->SetLogSink(nullptr)->SetMsgCallback(keepLine);
    g_lines.clear();
    writeBytes("core.bin", makeImage({64, 32, 0, 0, 0, 0}));
  }
  void TearDown() override { UFWTakeCheckReports(); }
  sim::Drive& d() { return *m->drive(0); }
  FH_Paramater& fh() { return *c->GetFH(); }
  void settings(const std::string& text) {
    flashtest::writeFile("r53.ini", text);
    c->SetIniPath((std::filesystem::current_path() / "r53.ini").string().c_str());
  }
  void start() {
    c->sent.clear();
    g_lines.clear();
    sim::c7853::clearJournal(d());
  }
  int write(const char* image = "core.bin", uint32_t interfaceMode = 4, uint32_t clockIndex = 5, uint8_t seq = 0) {
    start();
    return c->Dev_WriteCodeBlock(image, nullptr, c.get(), param, info.data(), 0, -1, clockIndex, interfaceMode, 0,
                                 nullptr, nullptr, 0, 0, 0, 0, seq);
  }
  std::vector<Direct> directs() const {
    std::vector<Direct> out;
    for (const auto& s : c->commands()) {
      if (s.opcode != 0xD1 || s.block[0] != 0x66 || s.dataOut.size() < 512) continue;
      const uint8_t* p = s.dataOut.data();
      if (p[0] != 0x06 || p[1] != 0xF6) continue;
      out.push_back({p[2], p[4], u16(p + 5), u16(p + 7), Bytes(s.dataOut.begin() + 512, s.dataOut.end())});
    }
    return out;
  }
  // The code block's own page writes (the block search's test pages left out), by CE and page.
  std::vector<Direct> codeWrites() const {
    std::vector<Direct> out;
    for (const auto& x : directs())
      if (x.sub == 0xEF && !x.dummy()) out.push_back(x);
    return out;
  }
  // The code block's write of that page on that CE (sub 0 when there was none).
  Direct codePage(uint8_t ce, uint16_t page) const {
    for (const auto& x : codeWrites())
      if (x.ce == ce && x.page == page) return x;
    return {};
  }
  std::vector<std::array<int, 2>> erases() const {
    std::vector<std::array<int, 2>> out;
    for (const auto& x : directs())
      if (x.sub == 0xCE) out.push_back({x.ce, x.block});
    return out;
  }
  // The parameter blocks set (06 F6 BB 00), in order.
  std::vector<Bytes> parameterSets() const {
    std::vector<Bytes> out;
    for (const auto& x : directs())
      if (x.sub == 0xBB) out.push_back(Bytes(x.data.begin(), x.data.begin() + 1024));
    return out;
  }
  bool logged(const std::string& line) const {
    return std::find(g_lines.begin(), g_lines.end(), line) != g_lines.end();
  }
  bool loggedStart(const std::string& head) const {
    return std::any_of(g_lines.begin(), g_lines.end(), [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  }
  // Arms read flips on a page of the code block once the search is over (its first own write).
  void flipAfterSearch(uint8_t ce, uint16_t page, std::vector<uint32_t> perKiB) {
    c->beforeWrite = [this, ce, page, perKiB](uint8_t, uint16_t block, uint16_t p, const uint8_t* data) {
      if (p == 0 && std::memcmp(data, "DUMMY", 5) != 0)
        sim::nand::setReadBitFlips(d(), ce, 0, block, page, perKiB);
    };
  }
  Bytes flashPage(uint8_t ce, uint16_t block, uint16_t page) { return sim::nand::pageData(d(), ce, 0, block, page); }
};

// ---- The flash ability check ----

TEST_F(CodeBlock7853Test, TheAbilityCheckStopsAClockTheInterfaceCannotRun) {
  struct Case {
    const char* name;
    uint32_t interfaceMode, clockIndex;
    const char* ini;
    bool refused;
    const char* lines[2];  // null: no ability lines
  };
  const Case cases[] = {
      {"T1 at 400 MHz", 1, 5, "", true,
       {"flash ability check fail: interface=1 clk=400 board1v2=0", "LegacyMax=50, T1Max=200, T2Max=667, T3Max=0"}},
      {"T1 at 400 MHz, skipped", 1, 5, "[R53]\nSkipCheckFlashAbility=1\n", false,
       {"flash ability check fail: interface=1 clk=400 board1v2=0", "LegacyMax=50, T1Max=200, T2Max=667, T3Max=0"}},
      {"T1 at its limit", 1, 3, "", false, {nullptr, nullptr}},
      {"T2 at 400 MHz", 2, 5, "", false, {nullptr, nullptr}},
      {"interface 4 at 1200 MHz", 4, 10, "", false, {nullptr, nullptr}},
      {"1.2 V board", 2, 5, "[Configuration]\n1V2=1\n", true,
       {"flash ability check fail: interface=2 clk=400 board1v2=1", "LegacyMax=0, T1Max=0, T2Max=0, T3Max=0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    settings(k.ini);
    // Without an image the write ends at the file: far enough to tell the check's verdict.
    const int r = write("missing.bin", k.interfaceMode, k.clockIndex);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(loggedStart("flash ability check fail"), k.lines[0] != nullptr);
    for (const char* line : k.lines) {
      if (line) {
        EXPECT_TRUE(logged(line)) << line;
      }
    }
    EXPECT_EQ(logged("R53 RDT file name=missing.bin"), !k.refused);
    if (k.refused) {
      EXPECT_TRUE(c->sent.empty());
    } else {
      // The image not opened: the caller's parameter block goes back all the same.
      const auto sets = parameterSets();
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0], Bytes(param, param + 1024));
    }
  }
}

// ---- The pages of a code block ----

TEST_F(CodeBlock7853Test, ACodeBlockOfTwoSectionsOnEveryCe) {
  // Without a path the firmware name of the flash is the image.
  std::filesystem::rename("core.bin", "B7853_FW_HYNIX.bin");
  ASSERT_EQ(write(nullptr), 0);
  EXPECT_TRUE(logged("R53 RDT file name=B7853_FW_HYNIX.bin"));
  const Bytes image = makeImage({64, 32, 0, 0, 0, 0});
  EXPECT_TRUE(std::equal(std::begin(kCoreSize), std::end(kCoreSize), std::begin(c->SectionSectors)));

  // The search took block 0: the test page on every page of every CE, erased before and after.
  EXPECT_EQ(erases(), (std::vector<std::array<int, 2>>{{0, 0}, {0, 0}, {1, 0}, {1, 0}, {2, 0}, {2, 0}}));
  const auto writes = codeWrites();
  ASSERT_EQ(writes.size(), 8u * kCes);
  for (uint8_t ce = 0; ce < kCes; ++ce) {
    SCOPED_TRACE(int(ce));
    for (uint16_t p = 0; p < 8; ++p) {
      const Direct w = codePage(ce, p);
      ASSERT_EQ(w.sub, 0xEF) << p;
      EXPECT_EQ(w.block, 0);
      ASSERT_EQ(w.data.size(), kPageFull);
      // The flash holds what went out.
      EXPECT_EQ(flashPage(ce, 0, p), w.data) << p;
      EXPECT_TRUE(logged("ce  " + std::to_string(ce) + " ,blk     0 ,page     " + std::to_string(p) +
                         " ,writeCodePageDiff=0"));
    }
  }
  auto page = [&](uint16_t p) { return codePage(1, p).data; };
  auto record = [&](uint16_t p, int e) {
    const Bytes b = page(p);
    return Bytes(b.begin() + kPageData + 16 * e, b.begin() + kPageData + 16 * (e + 1));
  };
  auto spare = [](uint8_t b4, uint8_t b5, char type, uint8_t frame) {
    return Bytes{0xCB, 0xFF, 0xFF, 0xFF, b4, b5, uint8_t(type), 0xFF, 0, 0, 0, 0, 0, frame, 0, 0};
  };

  // Page 0: the ID page; N = byte 36 + 2 = 8.
  const Bytes id = page(0);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{'I', 'D', 1, '3', '3'}));
  EXPECT_EQ(u16(&id[36]), 6);
  EXPECT_EQ(Bytes(id.begin() + 20, id.begin() + 24), Bytes(4, 0));
  EXPECT_EQ(record(0, 0), spare(0x01, 0x48, 'I', 0x90));
  EXPECT_EQ(record(0, 1), Bytes(16, 0));
  // Page 1: the image's first KiB.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1024, page(1).begin()));
  EXPECT_EQ(record(1, 0), spare(0, 0, 'H', 0x90));
  // Pages 2 and 3: section 0 in 32 sectors each, four frames; page 4: section 1.
  const uint8_t frames[4] = {0x90, 0xA0, 0xF0, 0xC0};
  for (uint16_t p : {2, 3, 4}) {
    SCOPED_TRACE(p);
    const size_t at = 512 + size_t(p - 2) * kPageData;
    EXPECT_TRUE(std::equal(image.begin() + at, image.begin() + at + kPageData, page(p).begin()));
    for (int e = 0; e < 4; ++e) EXPECT_EQ(record(p, e), spare(0, p == 4 ? 1 : 0, 'C', frames[e]));
  }
  // Page 5: the trailer behind the sections.
  const size_t trailer = 512 + 96 * 512;
  const Bytes tail = page(5);
  EXPECT_TRUE(std::equal(image.begin() + trailer, image.end(), tail.begin()));
  EXPECT_TRUE(std::all_of(tail.begin() + 1536, tail.begin() + kPageData, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(record(5, 0), spare(0, 0, 'S', 0x90));
  // Page 6: the code-pointer page with block 0 and the two sections.
  const Bytes cp = page(6);
  EXPECT_EQ(Bytes(cp.begin(), cp.begin() + 3), (Bytes{'C', 'P', 1}));
  EXPECT_EQ(cp[258], 0);
  EXPECT_EQ(cp[259], 32);
  EXPECT_EQ(u16(&cp[262]), 5);
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(u16(&cp[272 + 2 * slot]), 0) << slot;
  EXPECT_EQ((Bytes{cp[384], cp[386], cp[388], cp[400], cp[402], cp[404]}), (Bytes{2, 2, 64, 4, 1, 32}));
  EXPECT_EQ(Bytes(cp.begin() + 416, cp.begin() + 480), Bytes(64, 0));
  EXPECT_TRUE(std::equal(std::begin(vendorguard::kCodePointerGuard), std::end(vendorguard::kCodePointerGuard),
                         cp.begin() + kCodePointerGuardAt));
  EXPECT_EQ(record(6, 0), spare(0x01, 0x19, 'P', 0x90));
  // Page 7: the info block as the settings left it, without a spare record.
  EXPECT_TRUE(std::equal(info.begin(), info.end(), page(7).begin()));
  EXPECT_EQ(record(7, 0), Bytes(16, 0));
  EXPECT_EQ(Bytes(info.begin() + 736, info.begin() + 752),
            Bytes(vendorguard::kInfoBlockToolIdentity, vendorguard::kInfoBlockToolIdentity + 16));
  // Raw access with the caller's block, then that block again unchanged.
  const auto sets = parameterSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1], Bytes(param, param + 1024));
  EXPECT_NE(sets[0], sets[1]);
  EXPECT_TRUE(logged("ID PAGE:"));
}

TEST_F(CodeBlock7853Test, APageOfNoWholeKiB) {
  // The class moves each page rounded up to 19,456 bytes; the drive keeps the register's 18,592.
  UFWDeviceDesc desc{};
  desc.driveNumber = 2;
  CodeBlock7853 odd(&desc, "logs");
  ASSERT_NE(odd.SetDeviceType(kNvmeType), INVALID_HANDLE_VALUE);
  sim::Drive& drive = *m->drive(2);
  test7853::toStage(odd, drive, sim::c7853::Stage::Burner);
  describeFlash(*odd.GetFH(), kOddPageFull);
  odd.SetLogSink(nullptr)->SetMsgCallback(keepLine);
  g_lines.clear();
  ASSERT_EQ(odd.Dev_WriteCodeBlock("core.bin", nullptr, &odd, param, info.data(), 0, -1, 5, 4, 0, nullptr, nullptr, 0,
                                   0, 0, 0, 0),
            0);
  const Bytes image = makeImage({64, 32, 0, 0, 0, 0});
  for (uint8_t ce = 0; ce < kCes; ++ce) {
    SCOPED_TRACE(int(ce));
    for (uint16_t p = 0; p < 8; ++p)
      EXPECT_TRUE(logged("ce  " + std::to_string(ce) + " ,blk     0 ,page     " + std::to_string(p) +
                         " ,writeCodePageDiff=0"));
    const Bytes id = sim::nand::pageData(drive, ce, 0, 0, 0);
    ASSERT_EQ(id.size(), kOddPageFull);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{'I', 'D', 1, '3', '3'}));
    // Four frames of 4,648 bytes.
    EXPECT_EQ(id[32], PCIESCSI7853_ST::EccModeBySize(kOddPageFull));
    const Bytes code = sim::nand::pageData(drive, ce, 0, 0, 2);
    EXPECT_TRUE(std::equal(image.begin() + 512, image.begin() + 512 + kPageData, code.begin()));
    const Bytes infoPage = sim::nand::pageData(drive, ce, 0, 0, 7);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), infoPage.begin()));
  }
}

TEST_F(CodeBlock7853Test, EachPageIsComparedOverItsOwnLength) {
  struct Case {
    uint16_t page;
    uint32_t kib;  // the KiB whose read carries 11 flipped bits
    bool fails;
  };
  // ID, header, trailer and code-pointer pages: 4 KiB; code pages: 16 KiB; the info page: 8 KiB.
  const Case cases[] = {{0, 3, true},  {0, 4, false}, {1, 4, false}, {2, 15, true}, {3, 15, true},
                        {5, 4, false}, {6, 3, true},  {6, 4, false}, {7, 7, true},  {7, 8, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.page) + " KiB " + std::to_string(k.kib));
    std::vector<uint32_t> perKiB(k.kib + 1, 0);
    perKiB[k.kib] = 11;
    flipAfterSearch(2, k.page, perKiB);
    EXPECT_EQ(write(), k.fails ? 2 : 0);
    EXPECT_TRUE(logged("ce  2 ,blk     0 ,page     " + std::to_string(k.page) +
                       " ,writeCodePageDiff=" + std::to_string(k.fails ? 11 : 0)));
    sim::nand::setReadBitFlips(d(), 2, 0, 0, k.page, {});
  }
}

TEST_F(CodeBlock7853Test, SectionsMustFillTheirPagesAndTheCodeBlockOneBlock) {
  struct Case {
    const char* name;
    std::array<uint16_t, 6> sections;
    const char* refusal;  // null: written
  };
  // 16 KiB pages take 32 sectors; the code-pointer page counts a section's KiB, an odd last sector
  // dropped. A block of 64 pages holds the five fixed pages and 59 of code.
  const Case cases[] = {
      {"33 + 32: section 0's last sector on a page it is not given", {33, 32, 0, 0, 0, 0},
       "R53 RDT file img.bin: section 0 of 33 sectors does not fill the 1 pages it is given"},
      {"32 + 65: section 1's", {32, 65, 0, 0, 0, 0},
       "R53 RDT file img.bin: section 1 of 65 sectors does not fill the 2 pages it is given"},
      {"31 + 32: an odd count within its page", {31, 32, 0, 0, 0, 0}, nullptr},
      {"59 pages of code: the whole block", {1888, 0, 0, 0, 0, 0}, nullptr},
      {"60 pages of code", {1920, 0, 0, 0, 0, 0}, "R53 RDT file img.bin: a code block of 65 pages does not fit a block of 64"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes image = makeImage(k.sections);
    writeBytes("img.bin", image);
    const int r = write("img.bin");
    if (k.refusal) {
      // Refused before anything is erased; the caller's block restored.
      EXPECT_EQ(r, 1);
      EXPECT_TRUE(logged(k.refusal));
      EXPECT_TRUE(erases().empty());
      EXPECT_TRUE(codeWrites().empty());
      const auto sets = parameterSets();
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0], Bytes(param, param + 1024));
      continue;
    }
    ASSERT_EQ(r, 0);
    // Every section on the pages the code-pointer page gives it, the trailer right behind them.
    const Bytes id = codePage(0, 0).data;
    ASSERT_FALSE(id.empty());
    const uint32_t pages = u16(&id[36]) + 2u;
    ASSERT_EQ(codeWrites().size(), pages * kCes);
    const Bytes pointer = codePage(0, static_cast<uint16_t>(pages - 2)).data;
    ASSERT_EQ(Bytes(pointer.begin(), pointer.begin() + 2), (Bytes{'C', 'P'}));
    size_t start = 512;
    for (int s = 0; s < 2; ++s) {
      const size_t end = start + size_t(k.sections[s]) * 512;
      const uint16_t first = u16(&pointer[384 + 16 * s]);
      const uint16_t count = u16(&pointer[386 + 16 * s]);
      for (uint16_t p = first; p < first + count; ++p) {
        const size_t at = start + size_t(p - first) * kPageData;
        ASSERT_LT(at, end) << p;
        const Bytes page = codePage(0, p).data;
        ASSERT_EQ(page.size(), kPageFull) << p;
        EXPECT_TRUE(std::equal(image.begin() + long(at), image.begin() + long(std::min<size_t>(end, at + kPageData)),
                               page.begin()))
            << p;
      }
      start = end;
    }
    const Bytes trailer = codePage(0, static_cast<uint16_t>(pages - 3)).data;
    EXPECT_TRUE(std::equal(image.end() - 1536, image.end(), trailer.begin()));
    EXPECT_TRUE(std::equal(info.begin(), info.end(), codePage(0, static_cast<uint16_t>(pages - 1)).data.begin()));
  }
}

// ---- The block search ----

TEST_F(CodeBlock7853Test, TheSearchRejectsABlockThatDoesNotKeepTheTestPage) {
  fh().bN28A = 1;  // block numbers shifted by the clock mode
  ASSERT_EQ(FH_GetClockMode(&fh()), 2);
  sim::nand::setReadBitFlips(d(), 1, 0, 0, 3, {0, 20});
  sim::nand::setReadBitFlips(d(), 0, 0, 1, 2, {5});
  ASSERT_EQ(write(), 0);
  EXPECT_TRUE(logged("ce  1 ,blk     0 ,page     3 ,PageDiff=20"));
  // Within the threshold: logged, and the block kept.
  EXPECT_TRUE(logged("ce  0 ,blk     1 ,page     2 ,PageDiff=5"));
  // Block 0: CE 0 passed, CE 1 failed at page 3 (no page after it), CE 2 not tried but erased: an
  // earlier code block there would run before the new one.
  std::vector<std::array<int, 2>> expected = {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {2, 0}};
  for (int ce = 0; ce < 3; ++ce) expected.insert(expected.end(), {{ce, 1}, {ce, 1}});
  EXPECT_EQ(erases(), expected);
  int testPagesOnCe1Block0 = 0;
  for (const auto& x : directs())
    if (x.sub == 0xEF && x.dummy() && x.ce == 1 && x.block == 0) ++testPagesOnCe1Block0;
  EXPECT_EQ(testPagesOnCe1Block0, 4);
  for (const auto& x : codeWrites()) EXPECT_EQ(x.block, 1);
  const Bytes cp = codePage(0, 6).data;
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(u16(&cp[272 + 2 * slot]), 4) << slot;
}

TEST_F(CodeBlock7853Test, NoUsableBlockAmongTheFirst128) {
  for (uint32_t block = 0; block < 128; ++block) sim::nand::setReadBitFlips(d(), 0, 0, block, 0, {12});
  EXPECT_EQ(write(), -1);
  EXPECT_TRUE(logged("can't find vaild code block, abort"));
  EXPECT_TRUE(logged("ce  0 ,blk   127 ,page     0 ,PageDiff=12"));
  EXPECT_TRUE(codeWrites().empty());
  // CE 0 tests each block between two erases; CEs 1 and 2 only erase it.
  EXPECT_EQ(erases().size(), 128u * 4);
  const auto sets = parameterSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets.back(), Bytes(param, param + 1024));
}

// ---- The sequencer path ----

class CodeBlockSequencerTest : public CodeBlock7853Test {
 protected:
  Leaf* leaf = nullptr;
  void SetUp() override {
    CodeBlock7853Test::SetUp();
    fh().bHynix3D_90 = 0;  // the two-bit part's own commands
    leaf = new Leaf(c.get(), c->GetFH());
    c->SetSQLCmd(leaf);
    c->UseSQL(true);
  }
  // The erase script of block 0 (60h <row> D0h).
  static bool erasesBlock0(const Bytes& script) {
    const Bytes eraseGroup = {0xC0, 0x60, 0xA3, 0xC1, 0xD0};
    return std::search(script.begin(), script.end(), eraseGroup.begin(), eraseGroup.end()) != script.end();
  }
  // The CEs of the erase scripts the class staged with 'R' (the CE in byte 10), in order.
  std::vector<int> erasedCes() const {
    std::vector<int> out;
    for (const auto& x : c->commands())
      if (x.opcode == 0xD1 && x.block[0] == 'R' && erasesBlock0(x.dataOut)) out.push_back(x.block[10]);
    return out;
  }
  // The one-byte parameter commands and the spare halves, in order, as "P7", "V3", "X0", "W"
  // (a page write through the sequencer) and "R" (its read).
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& r : sim::c7853::journal(d())) {
      if (r.opcode != 0xD1) continue;
      if (r.subOp == 'P') out.push_back("P" + std::to_string(r.block[1]));
      if (r.subOp == 'V') out.push_back("V" + std::to_string(r.block[1] | r.block[2] << 8));
      if (r.subOp == 'X') out.push_back("X" + std::to_string(r.block[1]));
    }
    return out;
  }
};

TEST_F(CodeBlockSequencerTest, BlockZeroThroughTheLeafWithoutASearch) {
  ASSERT_EQ(write("core.bin", 4, 5, 1), 0);
  EXPECT_TRUE(erases().empty());
  EXPECT_TRUE(codeWrites().empty());
  // Every page on every CE: the leaf's SLC write of the page, then its read.
  ASSERT_EQ(leaf->runs.size(), 8u * kCes * 2);
  for (size_t i = 0; i < leaf->runs.size(); ++i) {
    const Leaf::Run& r = leaf->runs[i];
    const uint32_t page = static_cast<uint32_t>(i / (2 * kCes));
    EXPECT_EQ(r.write, i % 2 == 0);
    EXPECT_EQ(r.ce, (i / 2) % kCes);
    EXPECT_EQ(r.block, 0u);
    EXPECT_EQ(r.first, page);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.length, kPageFull);
    EXPECT_EQ(r.planes, 1);
    EXPECT_EQ(r.pattern, r.write ? 2 : 0);
    EXPECT_EQ(r.cache, 0);
  }
  // The seed and ECC mode before each page; code pages in the ID page's mode; the info page in
  // it too ("InFoPage8K" on) with the page as its seed. The first half of the marks before the
  // CEs, the second between each write and its read. Before the erase each setting once, as the
  // first page leaves them.
  const std::string code = "P" + std::to_string(PCIESCSI7853_ST::EccModeBySize(kPageFull));
  const std::vector<std::string> perCe = {"X1", "X1", "X1"};
  std::vector<std::string> expected = {"V0", code, "P7", "X0", "X1"};
  for (int p = 0; p < 8; ++p) {
    expected.push_back("V" + std::to_string(p));
    expected.push_back("P7");
    if (p >= 2 && p <= 4) expected.push_back(code);
    if (p == 7) {
      expected.push_back(code);
      expected.push_back("V7");
    } else {
      expected.push_back("X0");
    }
    expected.insert(expected.end(), perCe.begin(), perCe.end());
  }
  EXPECT_EQ(steps(), expected);
  // The flash: the SLC pages of the block (even pages of the two-bit part), the trailer with its
  // direct record in the data too.
  const Bytes id = flashPage(2, 0, 0);
  EXPECT_EQ(Bytes(id.begin(), id.begin() + 5), (Bytes{'I', 'D', 1, '3', '3'}));
  const Bytes trailer = flashPage(0, 0, 10);
  EXPECT_EQ(Bytes(trailer.begin() + kPageData, trailer.begin() + kPageData + 7),
            (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0, 0, 'S'}));
  const Bytes cp = flashPage(1, 0, 12);
  EXPECT_EQ(Bytes(cp.begin(), cp.begin() + 2), (Bytes{'C', 'P'}));
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(u16(&cp[272 + 2 * slot]), 0) << slot;
  EXPECT_EQ(parameterSets().back(), Bytes(param, param + 1024));
}

// The sequencer writes the code block in SLC mode, which on the two-bit part takes the even
// pages: 32 of the block's 64. A code block of 33 pages fits the block but not them; it is
// refused before any CE's old code block is erased. The direct path writes it whole.
TEST_F(CodeBlockSequencerTest, ACodeBlockPastTheSlcPagesErasesNothing) {
  ASSERT_EQ(write("core.bin", 4, 5, 1), 0);
  const Bytes core = makeImage({64, 32, 0, 0, 0, 0});
  struct Case {
    const char* name;
    uint16_t codePages;  // of 32 sectors each
    uint8_t sequencer;
    int result;
  } cases[] = {
      {"33 pages through the sequencer", 28, 1, 1},
      {"32 pages through the sequencer", 27, 1, 0},
      {"33 pages on the direct path", 28, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes image = makeImage({static_cast<uint16_t>(k.codePages * 32), 0, 0, 0, 0, 0});
    writeBytes("img.bin", image);
    c->UseSQL(k.sequencer != 0);
    leaf->runs.clear();
    const Bytes before = flashPage(1, 0, 2);
    EXPECT_EQ(write("img.bin", 4, 5, k.sequencer), k.result);
    if (k.result != 0) {
      EXPECT_TRUE(logged("R53 RDT file img.bin: a code block of 33 pages does not fit the 32 SLC pages of a block"));
      EXPECT_TRUE(erasedCes().empty());
      EXPECT_TRUE(leaf->runs.empty());
      EXPECT_EQ(flashPage(1, 0, 2), before) << "the old code block's header page";
      EXPECT_TRUE(std::equal(core.begin(), core.begin() + 1024, before.begin()));
      continue;
    }
    // The header page: the part's page 2 in SLC mode, page 1 on the direct path (in the block the
    // search chose).
    uint16_t block = 0;
    if (!k.sequencer) {
      ASSERT_FALSE(codeWrites().empty());
      block = codeWrites().front().block;
    }
    const Bytes header = flashPage(1, block, k.sequencer ? 2 : 1);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1024, header.begin()));
  }
  c->UseSQL(true);
}

TEST_F(CodeBlockSequencerTest, TheInfoPageInModeSevenWithoutInfoPage8K) {
  settings("[R53]\nInFoPage8K=0\n");
  ASSERT_EQ(write("core.bin", 4, 5, 1), 0);
  const auto s = steps();
  // The info page's steps: seed 7 and mode 7 for every page, then mode 7 and seed 7 again.
  const std::vector<std::string> tail = {"V7", "P7", "P7", "V7", "X1", "X1", "X1"};
  ASSERT_GE(s.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(s.end() - static_cast<long>(tail.size()), s.end()), tail);
}

TEST_F(CodeBlockSequencerTest, WithoutASequencerNothingIsWritten) {
  c->SetSQLCmd(nullptr);
  EXPECT_EQ(write("core.bin", 4, 5, 1), -1);
  EXPECT_FALSE(loggedStart("R53 RDT file name="));
  EXPECT_TRUE(codeWrites().empty());
  const auto sent = c->commands();
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const auto& x) { return x.opcode == 0xD1 && x.block[0] == 'R'; }));
  const auto sets = parameterSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], Bytes(param, param + 1024));
}

TEST_F(CodeBlockSequencerTest, ASecondWriteOverTheFirstErasesTheBlockFirst) {
  ASSERT_EQ(write("core.bin", 4, 5, 1), 0);
  EXPECT_EQ(erasedCes(), (std::vector<int>{0, 1, 2}));
  // Another image: programmed over the first without an erase, its header page would not read back.
  const Bytes next = makeImage({32, 64, 0, 0, 0, 0});
  writeBytes("next.bin", next);
  leaf->runs.clear();
  EXPECT_EQ(write("next.bin", 4, 5, 1), 0);
  EXPECT_EQ(erasedCes(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(leaf->runs.size(), 8u * kCes * 2);
  for (uint8_t ce = 0; ce < kCes; ++ce) {
    const Bytes id = flashPage(ce, 0, 0);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 2), (Bytes{'I', 'D'})) << int(ce);
    // The header page in SLC mode: the part's page 2.
    EXPECT_TRUE(std::equal(next.begin(), next.begin() + 1024, flashPage(ce, 0, 2).begin())) << int(ce);
    const Bytes infoPage = flashPage(ce, 0, 14);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), infoPage.begin())) << int(ce);
  }
}

// The seed, the ECC modes and both halves of the marks go out once before anything is erased:
// a drive that refuses one there leaves the old code block whole and the write answers 1.
TEST_F(CodeBlockSequencerTest, ARefusedSettingBeforeTheEraseErasesNothing) {
  struct Case {
    const char* name;
    uint8_t sub;
    int count;
    bool secondHalf;  // armed at the first second half of the marks
    const char* line;
  };
  const char* seedLine = "code block: the seed was refused";
  const char* settingLine = "code block: the ECC mode or spare marks were refused";
  const Case cases[] = {{"the seed before the first page", 'V', 1, false, seedLine},
                        {"every seed", 'V', -1, false, seedLine},
                        {"the code pages' ECC mode", 'P', 1, false, settingLine},
                        {"every ECC mode", 'P', -1, false, settingLine},
                        {"the first half of the marks", 'X', 1, false, settingLine},
                        {"the second half of the marks", 'X', 1, true, settingLine},
                        {"every spare mark", 'X', -1, false, settingLine}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::c7853::clearFailures(d());
    ASSERT_EQ(write("core.bin", 4, 5, 1), 0);
    std::vector<std::vector<Bytes>> before(kCes);
    for (uint8_t ce = 0; ce < kCes; ++ce)
      for (uint16_t p = 0; p < 16; ++p) before[ce].push_back(flashPage(ce, 0, p));
    bool armed = false;
    c->beforeSpare = [&](uint8_t firstHalf) {
      if (k.secondHalf && firstHalf == 0 && !armed) {
        armed = true;
        sim::c7853::failSubOp(d(), {0xD1, k.sub, k.count});
      }
    };
    if (!k.secondHalf) sim::c7853::failSubOp(d(), {0xD1, k.sub, k.count});
    leaf->runs.clear();
    EXPECT_EQ(write("core.bin", 4, 5, 1), 1);
    c->beforeSpare = nullptr;
    EXPECT_TRUE(logged(k.line));
    EXPECT_TRUE(erasedCes().empty());
    EXPECT_TRUE(leaf->runs.empty());
    for (uint8_t ce = 0; ce < kCes; ++ce) {
      const Bytes id = flashPage(ce, 0, 0);
      EXPECT_EQ(Bytes(id.begin(), id.begin() + 2), (Bytes{'I', 'D'})) << int(ce);
      for (uint16_t p = 0; p < 16; ++p) EXPECT_EQ(flashPage(ce, 0, p), before[ce][p]) << int(ce) << " page " << p;
    }
    // Raw access was never asked for; the caller's block goes back all the same.
    const auto sets = parameterSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], Bytes(param, param + 1024));
  }
}

// A setting the drive took before the erase and refuses for a later page fails that page on
// every CE: nothing is written under it, and every CE's block is erased.
TEST_F(CodeBlockSequencerTest, ARefusedSettingOfALaterPageFailsThePage) {
  struct Case {
    const char* name;
    uint8_t sub;
  };
  const Case cases[] = {{"page 2's ECC mode", 'P'}, {"page 2's first half of the marks", 'X'}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::c7853::clearFailures(d());
    c->beforeSeed = [&](uint32_t seed) {
      if (seed == 2) sim::c7853::failSubOp(d(), {0xD1, k.sub, 1});
    };
    leaf->runs.clear();
    EXPECT_EQ(write("core.bin", 4, 5, 1), 2);
    c->beforeSeed = nullptr;
    for (int ce = 0; ce < int(kCes); ++ce) {
      EXPECT_TRUE(logged("ce  " + std::to_string(ce) + " ,blk     0 ,page     2 ,seed, ECC mode or spare refused"));
      EXPECT_EQ(flashPage(static_cast<uint8_t>(ce), 0, 0), Bytes(kPageFull, 0xFF)) << ce;
    }
    // Pages 0 and 1 on every CE, nothing after.
    std::vector<uint32_t> written;
    for (const Leaf::Run& r : leaf->runs)
      if (r.write) written.push_back(r.first);
    EXPECT_EQ(written, (std::vector<uint32_t>{0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(erasedCes(), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(parameterSets().back(), Bytes(param, param + 1024));
  }
}

// Each page's settings count: the second half of the marks between a CE's write and its read,
// and every seed of the info page, not only its last.
TEST_F(CodeBlockSequencerTest, ARefusalBetweenAPagesSettingsAndItsReadBackFailsTheCe) {
  struct Case {
    const char* name;
    bool spare;  // else the seed
    uint32_t at;  // the second halves or the seeds of 7 to pass first
    int ce;       // the CE whose block is lost; -1 every CE
  };
  // Second halves go once before the erase, then page by page, CE by CE: CE 1 of page 3 is the
  // twelfth. The info page (7) sets its seed at its start and again after its ECC mode.
  const Case cases[] = {{"second half, CE 1 page 3", true, 11, 1}, {"the info page's first seed", false, 0, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::c7853::clearFailures(d());
    uint32_t seen = 0;
    c->beforeSpare = [&](uint8_t firstHalf) {
      if (k.spare && firstHalf == 0 && seen++ == k.at) sim::c7853::failSubOp(d(), {0xD1, 'X', 1});
    };
    c->beforeSeed = [&](uint32_t seed) {
      if (!k.spare && seed == 7 && seen++ == k.at) sim::c7853::failSubOp(d(), {0xD1, 'V', 1});
    };
    EXPECT_EQ(write("core.bin", 4, 5, 1), 2);
    c->beforeSpare = nullptr;
    c->beforeSeed = nullptr;
    for (uint8_t ce = 0; ce < kCes; ++ce) {
      SCOPED_TRACE(int(ce));
      const bool lost = k.ce < 0 || k.ce == ce;
      if (!k.spare) {
        EXPECT_TRUE(logged("ce  " + std::to_string(ce) + " ,blk     0 ,page     7 ,seed, ECC mode or spare refused"));
      }
      // A CE that lost its block has it erased; the others hold the whole code block.
      const Bytes id = flashPage(ce, 0, 0);
      EXPECT_EQ(id == Bytes(kPageFull, 0xFF), lost);
      if (!lost) {
        EXPECT_TRUE(std::equal(info.begin(), info.end(), flashPage(ce, 0, 14).begin()));
      }
    }
  }
}

// ---- Refusals known before the erase ----

TEST_F(CodeBlock7853Test, ARefusedParameterBlockErasesNothing) {
  ASSERT_EQ(write(), 0);
  const Bytes before = flashPage(2, 0, 3);
  // The first page transfer of the write is the raw-access block.
  sim::c7853::failSubOp(d(), {0xD1, 0x66, 1});
  EXPECT_EQ(write(), 1);
  EXPECT_TRUE(logged("code block: the parameter block was refused"));
  EXPECT_TRUE(erases().empty());
  // The refused raw-access block, then the caller's block sent back; nothing else.
  EXPECT_EQ(directs().size(), 2u);
  EXPECT_EQ(parameterSets().back(), Bytes(param, param + 1024));
  for (uint8_t ce = 0; ce < kCes; ++ce) {
    const Bytes id = flashPage(ce, 0, 0);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 2), (Bytes{'I', 'D'})) << int(ce);
  }
  EXPECT_EQ(flashPage(2, 0, 3), before);
}

// The raw access ends with the caller's block: a drive that does not take it back stays in raw
// access, and the write has not ended as it promised, whatever it wrote.
TEST_F(CodeBlock7853Test, ACallersBlockNotTakenBackFailsTheWrite) {
  c->beforeParameter = [this](const uint8_t* block) {
    if (std::memcmp(block, param, sizeof param) == 0) sim::c7853::failSubOp(d(), {0xD1, 0x66, 1});
  };
  EXPECT_EQ(write(), 2);
  EXPECT_TRUE(logged("code block: the caller's parameter block was not taken back"));
  // A refusal before the erase keeps its own answer.
  writeBytes("img.bin", makeImage({1920, 0, 0, 0, 0, 0}));
  EXPECT_EQ(write("img.bin"), 1);
  EXPECT_TRUE(erases().empty());
  c->beforeParameter = nullptr;
  EXPECT_EQ(write(), 0);
}

// The boot code takes the first block that checks: once the search passes over a block, no CE
// may keep an earlier code block there.
TEST_F(CodeBlock7853Test, NoCeKeepsAnOldCodeBlockAheadOfTheNewOne) {
  struct Case {
    const char* name;
    bool ce2EraseFails;
    int result;
  };
  const Case cases[] = {{"every CE's block 0 erased", false, 0}, {"CE 2's block 0 keeps its data", true, 2}};
  const Bytes next = makeImage({32, 64, 0, 0, 0, 0});
  writeBytes("next.bin", next);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim::nand::setReadBitFlips(d(), 1, 0, 0, 0, {});
    sim::nand::setEraseFails(d(), 2, 0, 0, false);
    for (uint8_t ce = 0; ce < kCes; ++ce)
      for (uint16_t b : {0, 1}) ASSERT_EQ(c->ST_DirectOneBlockErase(1, c->GetHandle(), 0, 0, ce, b, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(write(), 0);
    // Block 0 of CE 1 goes bad; CE 2's is never tested.
    sim::nand::setReadBitFlips(d(), 1, 0, 0, 0, {20});
    sim::nand::setEraseFails(d(), 2, 0, 0, k.ce2EraseFails);
    EXPECT_EQ(write("next.bin"), k.result);
    EXPECT_EQ(logged("ce  2 ,blk     0 ,erase fail"), k.ce2EraseFails);
    for (uint8_t ce = 0; ce < kCes; ++ce) {
      SCOPED_TRACE(int(ce));
      EXPECT_TRUE(std::equal(next.begin(), next.begin() + 1024, flashPage(ce, 1, 1).begin()));
      const Bytes old = flashPage(ce, 0, 0);
      EXPECT_EQ(old == Bytes(kPageFull, 0xFF), !(k.ce2EraseFails && ce == 2));
    }
  }
}

// The erase that leaves a tested block clean counts only when the drive took it: CE 0 keeps the
// test pages of block 0 when its closing erase fails there, CE 1 fails the block's test, and the
// write goes to block 1 but reports the block ahead of it that kept data.
TEST_F(CodeBlock7853Test, AClosingEraseRefusedAfterAPassingTestIsReported) {
  c->beforeWrite = [this](uint8_t ce, uint16_t block, uint16_t page, const uint8_t* data) {
    if (ce == 0 && block == 0 && page == 7 && std::memcmp(data, "DUMMY", 5) == 0)
      sim::nand::setEraseFails(d(), 0, 0, 0, true);
  };
  sim::nand::setReadBitFlips(d(), 1, 0, 0, 3, {0, 20});
  EXPECT_EQ(write(), 2);
  EXPECT_TRUE(logged("ce  0 ,blk     0 ,erase fail"));
  EXPECT_FALSE(logged("ce  1 ,blk     0 ,erase fail"));
  const auto written = codeWrites();
  ASSERT_FALSE(written.empty());
  for (const auto& x : written) EXPECT_EQ(x.block, 1);
}

// ---- A CE that fails its read-back ----

TEST_F(CodeBlock7853Test, ACeThatFailsAPageLeavesTheBlockAndTheOthersGoOn) {
  flipAfterSearch(1, 4, {0, 0, 30});
  ASSERT_EQ(write(), 2);
  EXPECT_TRUE(logged("ce  1 ,blk     0 ,page     4 ,writeCodePageDiff=30"));
  // CE 1: pages 0-4, its block erased after page 4, nothing after.
  std::vector<int> ce1;
  for (const auto& x : codeWrites())
    if (x.ce == 1) ce1.push_back(x.page);
  EXPECT_EQ(ce1, (std::vector<int>{0, 1, 2, 3, 4}));
  const auto e = erases();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), (std::array<int, 2>{1, 0}));
  EXPECT_EQ(flashPage(1, 0, 0), Bytes(kPageFull, 0xFF));
  // CEs 0 and 2 hold the whole block.
  for (uint8_t ce : {0, 2})
    for (uint16_t p = 0; p < 8; ++p) {
      const Direct w = codePage(ce, p);
      ASSERT_EQ(w.sub, 0xEF);
      EXPECT_EQ(flashPage(ce, 0, p), w.data) << int(ce) << " " << p;
    }
  EXPECT_EQ(parameterSets().back(), Bytes(param, param + 1024));
}

TEST_F(CodeBlockSequencerTest, ACeThatFailsAPageIsErasedThroughTheSequencer) {
  // Page 4 of the run is the part's page 8 in SLC mode.
  sim::nand::setProgramFails(d(), 1, 0, 0, 8);
  sim::nand::clearScriptJournal(d());
  ASSERT_EQ(write("core.bin", 4, 5, 1), 2);
  EXPECT_TRUE(loggedStart("ce  1 ,blk     0 ,page     4 ,writeCodePageDiff="));
  EXPECT_FALSE(logged("ce  1 ,blk     0 ,page     4 ,writeCodePageDiff=0"));
  std::vector<uint32_t> ce1;
  for (const auto& r : leaf->runs)
    if (r.write && r.ce == 1) ce1.push_back(r.first);
  EXPECT_EQ(ce1, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // The erase script (60h <row> D0h) on CE 1, then its status read: the scripts the class staged
  // with 'R', the CE in byte 10.
  std::vector<std::pair<int, Bytes>> scripts;
  for (const auto& x : c->commands())
    if (x.opcode == 0xD1 && x.block[0] == 'R') scripts.push_back({x.block[10], x.dataOut});
  // Block 0 erased on every CE before the pages, then on CE 1 after its failed page.
  const Bytes statusRead = {0xC2, 0x70, 0xDB};
  std::vector<int> erasedCes;
  for (size_t i = 0; i < scripts.size(); ++i) {
    if (!erasesBlock0(scripts[i].second)) continue;
    erasedCes.push_back(scripts[i].first);
    ASSERT_LT(i + 1, scripts.size());
    EXPECT_EQ(scripts[i + 1].first, scripts[i].first);
    const Bytes& next = scripts[i + 1].second;
    EXPECT_NE(std::search(next.begin(), next.end(), statusRead.begin(), statusRead.end()), next.end());
  }
  EXPECT_EQ(erasedCes, (std::vector<int>{0, 1, 2, 1}));
  EXPECT_EQ(flashPage(1, 0, 0), Bytes(kPageFull, 0xFF));
  for (uint8_t ce : {0, 2}) {
    const Bytes id = flashPage(ce, 0, 0);
    EXPECT_EQ(Bytes(id.begin(), id.begin() + 2), (Bytes{'I', 'D'}));
    const Bytes infoPage = flashPage(ce, 0, 14);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), infoPage.begin())) << int(ce);
  }
}

// ---- Every command of a sound write failed in turn ----

// The ways a drive fails one command of a code-block write, for the sweeps below: "remaining" is
// how many commands the fault takes, -1 for every one from then on (the drive gone).
struct SweepWay {
  const char* name;
  sim::Fault::Kind kind;
  uint32_t error;
  int remaining;
};
const SweepWay kSweepWays[] = {{"refused", sim::Fault::Kind::FailRequest, ERROR_IO_DEVICE, 1},
                               {"answered short", sim::Fault::Kind::ShortReply, 0, 1},
                               {"failed status", sim::Fault::Kind::NvmeStatus, 0, 1},
                               {"drive gone", sim::Fault::Kind::FailRequest, ERROR_DEVICE_NOT_CONNECTED, -1}};

// Two CEs and a code block of six pages. For each command of a sound write (the access keys
// among them), and each way it can fail (refused, answered short, failed in its status, the drive
// gone from there on): 0 only when every CE boots the new code block, which no older one
// precedes; a failure otherwise, and a failure the write could know before its first erase
// leaves the old code block as it was.
TEST_F(CodeBlock7853Test, EveryCommandOfASoundWriteFailedInTurn) {
  constexpr uint8_t kUsedCes = 2;
  constexpr uint16_t kBlockPages = 6;
  fh().FlhNumber = kUsedCes;
  Bytes oldImage = makeImage({32, 0, 0, 0, 0, 0});
  oldImage[20] ^= 0xFF;
  writeBytes("old.bin", oldImage);
  writeBytes("new.bin", makeImage({32, 0, 0, 0, 0, 0}));
  auto eraseBlocks = [&] {
    for (uint8_t ce = 0; ce < kUsedCes; ++ce)
      for (uint16_t b : {0, 1}) ASSERT_EQ(c->ST_DirectOneBlockErase(1, c->GetHandle(), 0, 0, ce, b, 0, 0, nullptr, 0), 0);
  };
  auto blockPages = [&](uint8_t ce, uint16_t block) {
    std::vector<Bytes> pages;
    for (uint16_t p = 0; p < kBlockPages; ++p) pages.push_back(flashPage(ce, block, p));
    return pages;
  };
  // The block a boot code reading the blocks in order takes: the first with an ID page.
  auto bootBlock = [&](uint8_t ce) {
    for (uint16_t b = 0; b < 4; ++b) {
      const Bytes id = flashPage(ce, b, 0);
      if (id[0] == 'I' && id[1] == 'D' && id[2] == 1) return int(b);
    }
    return -1;
  };
  // The pages of each code block as a sound write leaves them in block 0.
  eraseBlocks();
  ASSERT_EQ(write("new.bin"), 0);
  std::vector<std::vector<Bytes>> newPages;
  for (uint8_t ce = 0; ce < kUsedCes; ++ce) newPages.push_back(blockPages(ce, 0));
  eraseBlocks();
  ASSERT_EQ(write("old.bin"), 0);
  std::vector<std::vector<Bytes>> oldPages;
  for (uint8_t ce = 0; ce < kUsedCes; ++ce) oldPages.push_back(blockPages(ce, 0));
  auto restoreOld = [&] {
    eraseBlocks();
    for (uint8_t ce = 0; ce < kUsedCes; ++ce)
      for (uint16_t p = 0; p < kBlockPages; ++p) {
        Bytes page = oldPages[ce][p];
        ASSERT_EQ(c->ST_DirectPageWrite(1, c->GetHandle(), 0, 0, ce, 0, p, 1, 0, 0, 0, int32_t(page.size()), 0,
                                        page.data(), 0, 0, 0, 0, 0, false),
                  0);
      }
  };

  // The sound write over the old block: its commands, one request each, and its first erase.
  restoreOld();
  ASSERT_EQ(write("new.bin"), 0);
  const auto sound = c->sent;
  size_t firstErase = sound.size();
  for (size_t i = 0; i < sound.size() && firstErase == sound.size(); ++i) {
    const auto& s = sound[i];
    if (s.opcode == 0xD1 && s.block[0] == 0x66 && s.dataOut.size() >= 3 && s.dataOut[0] == 0x06 &&
        s.dataOut[1] == 0xF6 && s.dataOut[2] == 0xCE)
      firstErase = i;
  }
  ASSERT_LT(firstErase, sound.size());
  // The erase's own key is the erase's: what comes before it the write knows before it erases.
  ASSERT_EQ(sound[firstErase - 1].opcode, 0xD0);
  const size_t beforeErase = firstErase - 1;
  ASSERT_GT(beforeErase, 0u);

  for (size_t k = 0; k < sound.size(); ++k) {
    for (const SweepWay& way : kSweepWays) {
      SCOPED_TRACE(testing::Message() << "command " << k << " of " << sound.size() << " (opcode "
                                      << int(sound[k].opcode) << ", sub " << int(sound[k].block[0]) << "), "
                                      << way.name);
      restoreOld();
      m->log().clear();
      sim::Fault f;
      f.kind = way.kind;
      f.ioctl = IOCTL_SCSI_MINIPORT;
      f.win32Error = way.error;
      f.after = static_cast<int>(k);
      f.remaining = way.remaining;
      d().faults().add(f);
      const int r = write("new.bin");
      d().faults().clear();
      if (r == 0) {
        for (uint8_t ce = 0; ce < kUsedCes; ++ce) {
          SCOPED_TRACE(int(ce));
          const int b = bootBlock(ce);
          ASSERT_GE(b, 0);
          std::vector<Bytes> expected = newPages[ce];
          Bytes& pointer = expected[kBlockPages - 2];
          for (int slot = 0; slot < 8; ++slot) {
            pointer[272 + 2 * slot] = static_cast<uint8_t>(b);
            pointer[273 + 2 * slot] = 0;
          }
          EXPECT_TRUE(blockPages(ce, static_cast<uint16_t>(b)) == expected) << "block " << b;
        }
        continue;
      }
      EXPECT_TRUE(r == 1 || r == 2 || r == -1) << r;
      if (k < beforeErase) {
        EXPECT_EQ(r, 1);
        EXPECT_TRUE(erases().empty());
        for (uint8_t ce = 0; ce < kUsedCes; ++ce) EXPECT_TRUE(blockPages(ce, 0) == oldPages[ce]) << int(ce);
      }
    }
  }
}

// The same through the sequencer: two CEs, a code block of six pages in block 0 (the part's even
// pages in SLC mode). For each command of a sound write over an old code block, and each way it
// can fail: 0 only when every CE holds the new code block; a failure otherwise. A failure the write
// could know before its first erase (the seed, ECC modes and marks it sets first, the parameter
// block) answers 1 with the old code block whole; past it, unless the drive is gone, each CE
// holds the new block, the old one, or nothing. The commands up to the first erase are failed
// every one; the rest spread (every one with QSTEN2_SWEEP_EVERY=1).
TEST_F(CodeBlockSequencerTest, EveryCommandOfASoundWriteFailedInTurn) {
  constexpr uint8_t kUsedCes = 2;
  constexpr uint16_t kRawPages = 12;  // six SLC pages
  fh().FlhNumber = kUsedCes;
  Bytes oldImage = makeImage({32, 0, 0, 0, 0, 0});
  oldImage[20] ^= 0xFF;
  writeBytes("old.bin", oldImage);
  writeBytes("new.bin", makeImage({32, 0, 0, 0, 0, 0}));
  auto eraseBlock = [&] {
    for (uint8_t ce = 0; ce < kUsedCes; ++ce)
      ASSERT_EQ(c->ST_DirectOneBlockErase(1, c->GetHandle(), 0, 0, ce, 0, 0, 0, nullptr, 0), 0);
  };
  auto blockPages = [&](uint8_t ce) {
    std::vector<Bytes> pages;
    for (uint16_t p = 0; p < kRawPages; ++p) pages.push_back(flashPage(ce, 0, p));
    return pages;
  };
  const std::vector<Bytes> erased(kRawPages, Bytes(kPageFull, 0xFF));
  eraseBlock();
  ASSERT_EQ(write("new.bin", 4, 5, 1), 0);
  std::vector<std::vector<Bytes>> newPages;
  for (uint8_t ce = 0; ce < kUsedCes; ++ce) newPages.push_back(blockPages(ce));
  eraseBlock();
  ASSERT_EQ(write("old.bin", 4, 5, 1), 0);
  std::vector<std::vector<Bytes>> oldPages;
  for (uint8_t ce = 0; ce < kUsedCes; ++ce) {
    oldPages.push_back(blockPages(ce));
    ASSERT_NE(oldPages[ce], newPages[ce]);
    ASSERT_EQ(oldPages[ce][1], Bytes(kPageFull, 0xFF));  // SLC: the odd pages stay erased
  }
  // The old block as its pages lie, written again by the direct command.
  auto restoreOld = [&] {
    eraseBlock();
    for (uint8_t ce = 0; ce < kUsedCes; ++ce)
      for (uint16_t p = 0; p < kRawPages; p += 2) {
        Bytes page = oldPages[ce][p];
        ASSERT_EQ(c->ST_DirectPageWrite(1, c->GetHandle(), 0, 0, ce, 0, p, 1, 0, 0, 0, int32_t(page.size()), 0,
                                        page.data(), 0, 0, 0, 0, 0, false),
                  0);
      }
  };

  // The sound write over the old block: its commands, one request each, and its first erase.
  restoreOld();
  m->log().clear();
  ASSERT_EQ(write("new.bin", 4, 5, 1), 0);
  const auto sound = c->sent;
  ASSERT_EQ(m->log().forIoctl(IOCTL_SCSI_MINIPORT).size(), sound.size());
  size_t firstErase = sound.size();
  for (size_t i = 0; i < sound.size() && firstErase == sound.size(); ++i)
    if (sound[i].opcode == 0xD1 && sound[i].block[0] == 'R' && erasesBlock0(sound[i].dataOut)) firstErase = i;
  ASSERT_LT(firstErase, sound.size());
  // The erase's own key and its script's staging are the erase's.
  size_t beforeErase = firstErase;
  while (beforeErase > 0 && (sound[beforeErase - 1].opcode == 0xD0 ||
                             (sound[beforeErase - 1].opcode == 0xD1 && sound[beforeErase - 1].block[0] == 'Q')))
    --beforeErase;
  ASSERT_GT(beforeErase, 0u);
  testsupport::SweepTally tally;
  tally.requests = sound.size();
  tally.step = testsupport::sweepStep(sound.size());

  for (size_t k = 0; k < sound.size(); ++k) {
    if (k >= beforeErase && (k - beforeErase) % tally.step != 0) continue;
    for (const SweepWay& way : kSweepWays) {
      SCOPED_TRACE(testing::Message() << "command " << k << " of " << sound.size() << " (opcode "
                                      << int(sound[k].opcode) << ", sub " << int(sound[k].block[0]) << "), "
                                      << way.name);
      ++tally.runs;
      restoreOld();
      sim::Fault f;
      f.kind = way.kind;
      f.ioctl = IOCTL_SCSI_MINIPORT;
      f.win32Error = way.error;
      f.after = static_cast<int>(k);
      f.remaining = way.remaining;
      d().faults().add(f);
      const int r = write("new.bin", 4, 5, 1);
      d().faults().clear();
      std::vector<std::vector<Bytes>> now;
      for (uint8_t ce = 0; ce < kUsedCes; ++ce) now.push_back(blockPages(ce));
      if (r == 0) {
        ++tally.successes;
        for (uint8_t ce = 0; ce < kUsedCes; ++ce) EXPECT_TRUE(now[ce] == newPages[ce]) << int(ce);
        continue;
      }
      EXPECT_TRUE(r == 1 || r == 2 || r == -1) << r;
      if (k < beforeErase) {
        EXPECT_EQ(r, 1);
        EXPECT_TRUE(erasedCes().empty());
        for (uint8_t ce = 0; ce < kUsedCes; ++ce) EXPECT_TRUE(now[ce] == oldPages[ce]) << int(ce);
      } else if (way.remaining > 0) {
        for (uint8_t ce = 0; ce < kUsedCes; ++ce)
          EXPECT_TRUE(now[ce] == newPages[ce] || now[ce] == oldPages[ce] || now[ce] == erased) << int(ce);
      }
    }
  }
  EXPECT_GE(tally.runs, 4 * (beforeErase + 10));
  std::printf("[ sweep    ] 7853 sequencer code write: %s; the first %u before the erase\n", tally.summary().c_str(),
              unsigned(beforeErase));
}

// ---- Layouts and images refused before anything is erased ----

TEST_F(CodeBlock7853Test, PageLayoutsTheBuffersCannotHoldAreRefused) {
  struct Case {
    const char* name;
    uint8_t pageK, planes;
    uint32_t pageSize;
    uint8_t ces;
    const char* line;
  };
  const char* layout = "code block: the flash's page layout";
  const Case cases[] = {{"4 KiB pages", 4, 1, 4352, kCes, layout},
                        {"32 KiB pages", 32, 1, 36864, kCes, layout},
                        {"no plane", 16, 0, kPageFull, kCes, layout},
                        {"full page below a frame", 16, 1, 4000, kCes, layout},
                        {"full page below the data", 16, 1, 8192, kCes, layout},
                        {"no CE", 16, 1, kPageFull, 0, "code block: the flash has no CE"}};
  const Bytes before = info;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fh().PageSizeK = k.pageK;
    fh().Plane() = k.planes;
    fh().PageSize = k.pageSize;
    fh().FlhNumber = k.ces;
    EXPECT_EQ(write(), 1);
    EXPECT_TRUE(c->sent.empty());
    EXPECT_EQ(info, before);
    EXPECT_TRUE(loggedStart(k.line));
  }
}

TEST_F(CodeBlock7853Test, ImagesThatAreNoWholeCodeBlockAreRefused) {
  Bytes full = makeImage({64, 32, 0, 0, 0, 0});
  Bytes noMark = full;
  noMark[3] = 'X';
  Bytes shortOfTrailer(full.begin(), full.end() - 1);
  Bytes shortOfSections = makeImage({64, 32, 0, 0, 0, 0});
  shortOfSections[132] = 1;  // a third section the file does not hold
  struct Case {
    const char* name;
    Bytes image;
  };
  const Case cases[] = {{"1000 bytes", Bytes(full.begin(), full.begin() + 1000)},
                        {"one byte short of the trailer", shortOfTrailer},
                        {"sections past its end", shortOfSections},
                        {"no mark", noMark}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The members keep the sections of the last good image.
    std::fill(std::begin(c->SectionSectors), std::end(c->SectionSectors), 7);
    writeBytes("bad.bin", k.image);
    EXPECT_EQ(write("bad.bin"), 1);
    EXPECT_TRUE(loggedStart("R53 RDT file bad.bin is no code block image"));
    EXPECT_TRUE(erases().empty());
    EXPECT_TRUE(directs().size() == 1);
    const auto sets = parameterSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0], Bytes(param, param + 1024));
    EXPECT_TRUE(std::all_of(std::begin(c->SectionSectors), std::end(c->SectionSectors), [](uint16_t v) { return v == 7; }));
  }
}

TEST_F(CodeBlock7853Test, AnInfoBlockTheSettingsRefuseIsNotWritten) {
  info[730] = 'X';  // no "INFOBLOCK"
  const Bytes before = info;
  EXPECT_EQ(write(), 1);
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"memcmp(&pInfoBlock[726],\"INFOBLOCK\",9)==0"});
  EXPECT_TRUE(c->sent.empty());
  EXPECT_EQ(info, before);
  for (uint8_t ce = 0; ce < kCes; ++ce) EXPECT_EQ(flashPage(ce, 0, 0), Bytes(kPageFull, 0xFF)) << int(ce);
}

TEST_F(CodeBlock7853Test, TheInfoDumpHoldsTheOfflinePage) {
  start();
  ASSERT_EQ(c->Dev_WriteCodeBlock("core.bin", "info.bin", c.get(), param, info.data(), 0, -1, 5, 4, 0, nullptr, nullptr,
                                  0, 0, 0, 0, 0),
            0);
  const std::string dump = flashtest::readFile("info.bin");
  ASSERT_EQ(dump.size(), 4096u);
  EXPECT_TRUE(std::equal(dump.begin(), dump.end(), info.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; }));
}

// ---- The builders ----

TEST_F(CodeBlock7853Test, TheIdPageCarriesThe1V2FieldsOfItsFlash) {
  struct Case {
    const char* name;
    bool board1v2;
    std::function<void(FH_Paramater&)> flash;
    Bytes head;   // bytes 5-7
    Bytes field;  // bytes 40-45
    uint16_t word46;
    uint8_t byte57;
  };
  const Bytes none(6, 0);
  const Case cases[] = {
      {"Micron B17A", true, [](FH_Paramater& f) { f.id[0] = 0x2C, f.bB17A = 1; }, {0x33, 0x33, 0x02},
       {0xEF, 0x01, 0x21, 0, 0, 0}, 16, '3'},
      {"Toshiba BiCS4", true, [](FH_Paramater& f) { f.id[0] = 0x98, f.bBiCS4 = 1; }, {0x33, 0x33, 0x02},
       {0xEF, 0x80, 0, 0, 0, 0}, 16, '3'},
      {"Micron B17A on a 1.8 V board", false, [](FH_Paramater& f) { f.id[0] = 0x2C, f.bB17A = 1; }, {0, 0, 0}, none,
       0, 0},
      {"SanDisk BiCS4 on a 1.2 V board", true, [](FH_Paramater& f) { f.id[0] = 0x45, f.bBiCS4 = 1; }, {0, 0, 0}, none,
       0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    settings(k.board1v2 ? "[Configuration]\n1V2=1\n" : "");
    fh().bHynix3D_90 = fh().bB17A = fh().bBiCS4 = 0;
    k.flash(fh());
    Bytes id(4096, 0);
    c->BuildIDPage(id.data(), 2, 5, -1);
    EXPECT_EQ(Bytes(id.begin() + 5, id.begin() + 8), k.head);
    EXPECT_EQ(Bytes(id.begin() + 40, id.begin() + 46), k.field);
    EXPECT_EQ(u16(&id[46]), k.word46);
    EXPECT_EQ(id[57], k.byte57);
    // The page's geometry: 32 sectors, 64 pages, four frames of 4608 bytes.
    EXPECT_EQ((Bytes{id[24], id[25], id[26], id[32], id[33], id[35], id[58], id[61]}),
              (Bytes{5, 6, 4, uint8_t(PCIESCSI7853_ST::EccModeBySize(kPageFull)), '3', 0xA2, 3, '3'}));
    EXPECT_EQ(id[269], 2);  // the flash parameters behind them
    EXPECT_EQ(id[270], 5);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), IDPage));
  }
  // A frame below the ECC overhead takes the strongest mode.
  fh().PageSize = kPageData;
  Bytes id(4096, 0);
  c->BuildIDPage(id.data(), 2, 5, -1);
  EXPECT_EQ(id[32], 7);
}

TEST_F(CodeBlock7853Test, TheHeaderParserTakesOnlyAMarkedImage) {
  std::fill(std::begin(c->SectionCRC), std::end(c->SectionCRC), 0xDEADBEEFu);
  Bytes image = makeImage({5, 6, 7, 8, 9, 10});
  image[0] = 'c';
  c->ParseCodeBlockHeader(image.data());
  EXPECT_TRUE(std::all_of(std::begin(c->SectionSectors), std::end(c->SectionSectors), [](uint16_t v) { return v == 0; }));
  EXPECT_EQ(c->SectionCRC[4], 0xDEADBEEFu);
  image[0] = 'C';
  c->ParseCodeBlockHeader(image.data());
  EXPECT_EQ(std::vector<uint16_t>(std::begin(c->SectionSectors), std::end(c->SectionSectors)),
            (std::vector<uint16_t>{5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(std::all_of(std::begin(c->SectionCRC), std::end(c->SectionCRC), [](uint32_t v) { return v == 0; }));
}

TEST_F(CodeBlock7853Test, TheDirectSpareRecords) {
  Bytes b(16 * 6, 0xEE);
  PCIESCSI7853_ST::FillSpareEntries(b.data(), 'I', 2, 9);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 16), (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0x01, 0x48, 0x49, 0xFF, 0, 0, 0, 0, 0, 0x90, 0, 0}));
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 32), (Bytes{0xCB, 0xFF, 0xFF, 0xFF, 0x01, 0x48, 0x49, 0xFF, 0, 0, 0, 0, 0, 0xA0, 0, 0}));
  EXPECT_EQ(b[32], 0xEE);
  PCIESCSI7853_ST::FillSpareEntries(b.data(), 'C', 5, 3);
  const uint8_t frames[5] = {0x90, 0xA0, 0xF0, 0xC0, 0x90};
  for (int e = 0; e < 5; ++e) {
    EXPECT_EQ(b[16 * e + 5], 3);
    EXPECT_EQ(b[16 * e + 13], frames[e]);
  }
  EXPECT_EQ(b[80], 0xEE);
}

// ---- The info block and the offline page ----

TEST_F(CodeBlock7853Test, InfoBlockRefusals) {
  const uint8_t* id = reinterpret_cast<const uint8_t*>(vendorguard::kInfoBlockToolIdentity);
  EXPECT_EQ(c->FillInfoBlockSettings(nullptr, &fh(), info.data(), id, nullptr, nullptr), -1);
  EXPECT_EQ(c->FillInfoBlockSettings(c.get(), &fh(), nullptr, id, nullptr, nullptr), -1);
  EXPECT_EQ(UFWTakeCheckReports().size(), 2u);
  // Without its mark: the word at 7168 cleared all the same, nothing else.
  Bytes block = makeInfoBlock();
  block[730] = 'X';
  std::fill(block.begin() + 7168, block.begin() + 7172, 0xFF);
  Bytes expected = block;
  std::fill(expected.begin() + 7168, expected.begin() + 7172, 0);
  EXPECT_EQ(c->FillInfoBlockSettings(c.get(), &fh(), block.data(), id, nullptr, nullptr), -1);
  EXPECT_EQ(block, expected);
  EXPECT_EQ(UFWTakeCheckReports(), (std::vector<std::string>{"*(DWORD*)&pInfoBlock[7168]!=0xFFFFFFFF",
                                                              "memcmp(&pInfoBlock[726],\"INFOBLOCK\",9)==0"}));
  // A page without a whole ECC frame.
  block = makeInfoBlock();
  expected = block;
  fh().PageSize = 4000;
  EXPECT_EQ(c->FillInfoBlockSettings(c.get(), &fh(), block.data(), id, nullptr, nullptr), -1);
  EXPECT_EQ(block, expected);
}

TEST_F(CodeBlock7853Test, InfoBlockSettingsAndTables) {
  struct Case {
    const char* ini;
    Bytes bytes;  // 528, 529, 530, 534, 535, 540, 541, 542, 543, 545
  };
  const Case cases[] = {
      {"", {60, 60, 0, 1, 1, 0, 50, 50, 0, 3}},
      {"[R53]\nEccThresholdD1=300\nEccThreshold=7\nDCmode=2\nRetryRead=0\nKeepRetryLevel=4\nEccThresholdRRD1=9\n"
       "EccThresholdRR=-1\nScanWindowsThreshold=33\n",
       {44, 7, 2, 0, 1, 4, 9, 255, 33, 3}},
  };
  Bytes first(2 + 40 * 32);
  first[0] = 40, first[1] = 32;
  for (size_t i = 2; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  Bytes second = {3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ini);
    settings(k.ini);
    Bytes block = makeInfoBlock();
    const Bytes before = block;
    ASSERT_EQ(c->FillInfoBlockSettings(c.get(), &fh(), block.data(),
                                       reinterpret_cast<const uint8_t*>(vendorguard::kInfoBlockToolIdentity),
                                       first.data(), second.data()),
              0);
    const size_t at[] = {528, 529, 530, 534, 535, 540, 541, 542, 543, 545};
    Bytes got;
    for (size_t a : at) got.push_back(block[a]);
    EXPECT_EQ(got, k.bytes);
    EXPECT_EQ(block[526], PCIESCSI7853_ST::EccModeBySize(kPageFull));
    EXPECT_EQ((Bytes{block[536], block[537], block[538], block[539]}), (Bytes{40, 32, 3, 4}));
    // The first table cut to 1024 bytes; the second whole; nothing past either.
    EXPECT_TRUE(std::equal(first.begin() + 2, first.begin() + 2 + 1024, block.begin() + 1024));
    EXPECT_TRUE(std::equal(second.begin() + 2, second.end(), block.begin() + 2048));
    EXPECT_EQ(block[2048 + 12], before[2048 + 12]);
    EXPECT_EQ(Bytes(block.begin() + 736, block.begin() + 752), Bytes(vendorguard::kInfoBlockToolIdentity, vendorguard::kInfoBlockToolIdentity + 16));
    EXPECT_EQ(Bytes(block.begin() + 4096, block.end()), Bytes(before.begin() + 4096, before.end()));
    EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"dwTable1Size<=1024"});
  }
}

TEST_F(CodeBlock7853Test, TheOfflinePageTakesTheTemperatureAndTheCacheMode) {
  struct Case {
    const char* name;
    const char* ini;
    std::function<void(FH_Paramater&)> flash;
    Bytes head;      // the page's first bytes
    Bytes expected;  // what they become
    const char* line;
  };
  const Bytes script = {0x25, 0x41, 0x00, 0x3F, 0x25, 0x41, 0x41, 0x41, 0x41, 0x25, 0x41, 0x1B, 0x1C};
  const auto none = [](FH_Paramater&) {};
  const Case cases[] = {
      {"70 with the controller's margin", "[R53]\nTemperature=70\n", none, script,
       {0x25, 0x55, 0x00, 0x3F, 0x25, 0x41, 0x41, 0x41, 0x41, 0x25, 0x55, 0x1B, 0x1C},
       "Offline Target Temperature=70, isCheckCTL=1"},
      {"40 without it", "[R53]\nTemperature=40\nisCheckCTL_temperature=0\n", none, script,
       {0x25, 0x28, 0x00, 0x3F, 0x25, 0x41, 0x41, 0x41, 0x41, 0x25, 0x28, 0x1B, 0x1C},
       "Offline Target Temperature=40, isCheckCTL=0"},
      {"unset, mode 1", "[R53]\nD3D4CacheWriteMode=1\n", none, script,
       {0x25, 0x41, 0x00, 0x3F, 0x25, 0x41, 0x41, 0x41, 0x41, 0x25, 0x41, 0x1C, 0x1C},
       "Offline Target Temperature=-999, isCheckCTL=1"},
      {"N18A takes mode 2", "", [](FH_Paramater& f) { f.bN18A = 1; }, script,
       {0x25, 0x41, 0x00, 0x3F, 0x25, 0x41, 0x41, 0x41, 0x41, 0x25, 0x41, 0x1B, 0x1B},
       "Offline Target Temperature=-999, isCheckCTL=1"},
      {"N28A with mode 1 set", "[R53]\nD3D4CacheWriteMode=1\n", [](FH_Paramater& f) { f.bN28A = 1; }, script,
       {0x25, 0x41, 0x00, 0x3F, 0x25, 0x41, 0x41, 0x41, 0x41, 0x25, 0x41, 0x1C, 0x1C},
       "Offline Target Temperature=-999, isCheckCTL=1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    settings(k.ini);
    fh().bN18A = fh().bN28A = 0;
    k.flash(fh());
    Bytes page(8192, 0);
    std::copy(k.head.begin(), k.head.end(), page.begin());
    // Cache-mode bytes in the table areas too, and one past the page.
    page[2000] = 0x1C, page[3000] = 0x1B, page[4096] = 0x1C;
    g_lines.clear();
    ASSERT_EQ(c->ApplyOfflineSettings(c.get(), page.data()), 0);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + long(k.expected.size())), k.expected);
    const uint8_t modeByte = k.expected.back() == 0x1B ? 0x1B : k.expected[11] == 0x1C ? 0x1C : 0;
    if (modeByte) {
      EXPECT_EQ(page[2000], modeByte);
      EXPECT_EQ(page[3000], modeByte);
    }
    EXPECT_EQ(page[4096], 0x1C);
    EXPECT_TRUE(logged(k.line));
    EXPECT_TRUE(logged("Offline INFO Page:"));
  }
  // A '%' in the page's last byte writes the first byte behind it.
  settings("[R53]\nTemperature=30\n");
  Bytes page(8192, 0);
  page[4095] = 0x25;
  ASSERT_EQ(c->ApplyOfflineSettings(c.get(), page.data()), 0);
  EXPECT_EQ(page[4096], 45);
}

}  // namespace
