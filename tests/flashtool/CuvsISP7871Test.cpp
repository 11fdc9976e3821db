// The 7871 drives' ISP code writer: its set-up, the burner load with the AP parameter blocks and
// the e-fuse bit they carry, the firmware-block scan on the simulated drive's seeded flash, and
// the code image's CRC, section table and control pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Class7871Support.h"
#include "FirmwarePackage.h"
#include "MyFlashInfo.h"
#include "UFW_ST/CuvsISP7871.h"
#include "UFW_ST/PageTemplates.h"
#include "UFW_ST/VendorGuardValues.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"
#include "sim/NandSequencer.h"

using namespace test7871;
using testsupport::FlashPart;

namespace {

constexpr uint32_t kPage = 16384;
constexpr uint32_t kNoValue = 0xFFFFFFFF;

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint8_t reverse8(uint8_t v) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r << 1 | ((v >> i) & 1));
  return r;
}

// The code CRC in its MSB-first form: polynomial 04C11DB7h from the seed, each byte bit-reversed
// on its way in, the register returned as it stands.
uint32_t msbFirstCrc(const uint8_t* b, size_t n) {
  uint32_t r = 0x8299;
  for (size_t i = 0; i < n / 4 * 4; ++i) {
    r ^= uint32_t(reverse8(b[i])) << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return r;
}

// The CRC of a page with its own four CRC bytes taken as zero.
uint32_t crcWithout(const uint8_t* page, size_t at) {
  Bytes copy(page, page + 4096);
  std::fill_n(copy.begin() + static_cast<ptrdiff_t>(at), 4, 0);
  return msbFirstCrc(copy.data(), copy.size());
}

// A row of the parts' file with columns replaced: parameter n by key n, ID byte i by key i - 7.
std::string withParams(const std::string& row, const std::map<int, uint8_t>& params) {
  std::vector<std::string> f;
  size_t at = 0;
  for (size_t comma; (comma = row.find(',', at)) != std::string::npos; at = comma + 1) f.push_back(row.substr(at, comma - at));
  f.push_back(row.substr(at));
  for (const auto& [key, value] : params) {
    char v[8];
    std::snprintf(v, sizeof v, "0x%02X", value);
    f[size_t(1 + 7 + key)] = v;
  }
  std::string out = f[0];
  for (size_t i = 1; i < f.size(); ++i) out += "," + f[i];
  return out;
}

// A flash record of the geometry the examples use: 16 KiB pages with 2208 spare bytes (four
// frames of 4648 bytes), 64 pages a block, 2 dies of 1000 blocks at a stride of 1024, 2 planes,
// TLC, Hynix 3-D of the 90h generation, toggle interface.
std::unique_ptr<FH_Paramater> exampleRecord() {
  auto fh = std::make_unique<FH_Paramater>();
  std::memset(fh.get(), 0, sizeof(FH_Paramater));
  const uint8_t id[6] = {0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x90};
  std::memcpy(fh->id, id, sizeof id);
  fh->PageSizeK = 16;
  fh->PageSize = 18592;
  fh->PagePerBlock = 64;
  fh->DieNumber = 2;
  fh->FlhNumber = 2;
  fh->Block_Per_Die = 1000;
  fh->BlockPerDiePow2 = 1024;
  fh->Plane() = 2;
  fh->LevelCount() = 8;
  fh->bToggle() = 'T';
  fh->bHynix3D = 1;
  fh->bHynix3D_90 = 1;
  return fh;
}

class IspWriter7871 : public Class7871 {
 protected:
  std::string csv = testsupport::flashPartsCsv();
  testsupport::FirmwareFlashLayout layout;
  std::unique_ptr<Cmd7871> cmd;
  std::unique_ptr<CuvsISP7871> w;
  const Bytes burner = testsupport::burnerImage(testsupport::kBurnerMode, 8192);
  nlohmann::json flashChanges = nlohmann::json::object();  // merged into the part's flash section

  void SetUp() override {
    Class7871::SetUp();
    useDatabase(csv);
  }
  // The flash database the next lookups use (the one loaded before is dropped).
  void useDatabase(const std::string& text) {
    MyFlashInfo::ResetForTest();
    csv = text;
    SetFlashDatabaseSource(static_cast<const char*>(nullptr), csv.data(), static_cast<uint32_t>(csv.size()));
  }
  // A drive of the update's tests in its boot code, its flash of `part` (answering `id` when
  // given) seeded as `layout` says, and a command object on it.
  void bootCode(FlashPart part = FlashPart::Hynix3dTlc, const Bytes& id = {}) {
    cmd.reset();
    m.reset();
    m = std::make_unique<ScopedMachine>([part, id, changes = flashChanges](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.sections["flash"] = testsupport::firmwareFlash(part);
      d.sections["flash"].merge_patch(changes);
      if (!id.empty()) d.sections["flash"]["id"] = id;
      d.sections["controller7871"] = {{"startMode", 2}};
      b.addDrive(d);
    });
    testsupport::seedFirmwareFlash(drive(), "KLU1B05", layout);
    cmd = std::make_unique<Cmd7871>(&desc, "logs");
    ASSERT_NE(cmd->SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
    ASSERT_EQ(cmd->Get_Running_Mode_7871(), 2);
    clearLogs();
  }
  // The update's order: a writer, its probe, the burner, the set-up with the burner's record.
  void loaded(FlashPart part = FlashPart::Hynix3dTlc) {
    ASSERT_NO_FATAL_FAILURE(bootCode(part));
    w = std::make_unique<CuvsISP7871>(cmd.get(), 2);
    ASSERT_EQ(w->init(cmd.get(), 2), 0);
    ASSERT_EQ(w->loadBurner(burner.data(), static_cast<uint32_t>(burner.size())), 0);
    ASSERT_EQ(w->init(cmd.get(), 2), 0);
    clearLogs();
  }
  int scan() {
    return w->GetFWBlock(false, 0, static_cast<int>(w->FlhNumber), 0, static_cast<int>(w->DieNumber), 0,
                         static_cast<int>(w->Block_Per_Die));
  }
  void clearLogs() {
    sim::vendor::clearJournal(drive());
    (*m)->log().clear();
  }
  // The heads (first 64 bytes) of the CDBs the tunnel carried, from the machine's log, which
  // keeps a whole scan; `sub` -1 takes every 06 F6 CDB.
  std::vector<Bytes> tunnelHeads(int sub = -1) {
    std::vector<Bytes> out;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE && r.command[2] == 0xC1 &&
          r.dataOut.size() >= 16 && r.dataOut[0] == 0x06 && r.dataOut[1] == 0xF6 && (sub < 0 || r.dataOut[2] == sub))
        out.push_back(r.dataOut);
    return out;
  }
  // The heads of the command blocks of sub-op `sub`, from the machine's log.
  std::vector<Bytes> blockHeads(uint8_t sub) {
    std::vector<Bytes> out;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (r.command.size() >= 3 && r.command[0] == 0x06 && r.command[1] == 0xFE && r.command[2] == 0xC0 &&
          r.dataOut.size() > 49 && r.dataOut[48] == sub)
        out.push_back(r.dataOut);
    return out;
  }
  // What the CDB tunnel carried, oldest first, each CDB area with the data out behind it, as far
  // as the vendor journal (its newest requests) reaches.
  std::vector<Bytes> tunnelled(int sub = -1) {
    std::vector<Bytes> out;
    const auto p = phases();
    for (size_t i = 0; i + 1 < p.size(); ++i)
      if (p[i].cdb[2] == 0xC0 && p[i].dataOut.size() == 512 && p[i].dataOut[0] == 0xD1 && p[i].dataOut[48] == 0x66 &&
          p[i + 1].cdb[2] == 0xC1 && p[i + 1].dataOut.size() >= 16 && (sub < 0 || p[i + 1].dataOut[2] == sub))
        out.push_back(p[i + 1].dataOut);
    return out;
  }
  // The tunnelled CDBs in order: the sub-op of a 06 F6 CDB, byte 1 of another.
  std::string tunnelledList() {
    std::string s;
    char t[4];
    for (const Bytes& b : tunnelled()) {
      std::snprintf(t, sizeof t, "%02X ", b[1] == 0xF6 ? b[2] : b[1]);
      s += t;
    }
    return s;
  }
  // The command blocks of sub-op `sub` submitted.
  std::vector<Bytes> blocks(uint8_t sub) {
    std::vector<Bytes> out;
    for (const auto& e : phases())
      if (e.cdb[2] == 0xC0 && e.dataOut.size() == 512 && e.dataOut[48] == sub) out.push_back(e.dataOut);
    return out;
  }
  // Page 0 of (CE, die-adjusted block) programmed through the burner with `record` in its spare.
  void writeRecord(uint8_t ce, uint16_t block, const Bytes& record) {
    Bytes page(kPage + 512, 0);
    std::copy(record.begin(), record.end(), page.begin() + kPage);
    ASSERT_EQ(cmd->ST_DirectPageWrite(1, cmd->GetHandle(), 0, 0, ce, block, 0, 1, 0, 0, 0,
                                      static_cast<int32_t>(page.size()), 0, page.data(), 0, 0, 0, 0, 0, false),
              0);
  }
  uint8_t spareByte(uint8_t ce, uint32_t die, uint32_t block, size_t at = 0) {
    return sim::nand::pageData(drive(), ce, die, block, 0)[kPage + at];
  }
};

using Pairs = std::vector<CuvsISP7871::BlockPair>;

}  // namespace

// ---- Set-up ----

TEST_F(IspWriter7871, InitTakesTheGeometryOrSaysWhatIsMissing) {
  struct Row {
    const char* name;
    std::function<void(FH_Paramater&)> change;
    int result;
    uint32_t logicalCes;  // 99: kept
  };
  const Row rows[] = {
      {"the record's geometry", [](FH_Paramater&) {}, 0, 2 * 2 * 1},
      {"no CEs", [](FH_Paramater& f) { f.FlhNumber = 0; }, 1, 99},
      {"no dies", [](FH_Paramater& f) { f.DieNumber = 0; }, 1, 99},
      {"no blocks", [](FH_Paramater& f) { f.Block_Per_Die = 0; }, 1, 99},
      {"no pages", [](FH_Paramater& f) { f.PagePerBlock = 0; }, 1, 99},
      {"no channels: no logical CEs", [](FH_Paramater& f) { f.ChannelNumber() = 0; }, 1, 0},
  };
  // No command object; a drive in its boot code: the call is a probe and nothing changes.
  {
    auto boot = open(Mode::BootCode);
    CuvsISP7871 probe(nullptr, 7);
    EXPECT_EQ(probe.init(nullptr, 2), 1);
    EXPECT_EQ(probe.init(boot.get(), 2), 0);
    EXPECT_EQ(probe.Cmd, nullptr);
    EXPECT_EQ(probe.Fh, nullptr);
    EXPECT_EQ(probe.FrameSizeK, 7u);
    EXPECT_EQ(probe.FlhNumber, 0u);
  }
  auto c = open(Mode::Burner);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto fh = exampleRecord();
    fh->ChannelNumber() = 1;
    r.change(*fh);
    *c->GetFH() = *fh;
    CuvsISP7871 writer(nullptr, 7);
    writer.LogicalCECount = 99;
    EXPECT_EQ(writer.init(c.get(), 2), r.result);
    EXPECT_EQ(writer.Cmd, c.get());
    EXPECT_EQ(writer.Fh, c->GetFH());
    EXPECT_EQ(writer.FrameSizeK, 2u);
    EXPECT_EQ(writer.FlhNumber, fh->FlhNumber);
    EXPECT_EQ(writer.DieNumber, fh->DieNumber);
    EXPECT_EQ(writer.ChannelNumber, fh->ChannelNumber());
    EXPECT_EQ(writer.Block_Per_Die, fh->Block_Per_Die);
    EXPECT_EQ(writer.BlockPageCount, fh->PagePerBlock);
    EXPECT_EQ(writer.LogicalCECount, r.logicalCes);
  }
}

TEST_F(IspWriter7871, ANewWriterStartsEmpty) {
  auto writer = std::make_unique<CuvsISP7871>(nullptr, 2);
  EXPECT_EQ(writer->FrameSizeK, 2u);
  EXPECT_EQ(writer->Fh, nullptr);
  EXPECT_EQ(Bytes(writer->IdPage, writer->IdPage + 4096), Bytes(4096, 0));
  EXPECT_EQ(Bytes(writer->D1RetryRecords, writer->D1RetryRecords + 16384), Bytes(16384, 0));
  for (uint16_t s : writer->SectionSectors) EXPECT_EQ(s, 0);
  for (uint32_t c : writer->SectionCRC) EXPECT_EQ(c, 0u);
  EXPECT_TRUE(writer->FwBlocks.empty() && writer->BankingBlocks.empty() && writer->WorkBlocks.empty());
  EXPECT_EQ(writer->FrameRead3D, 0);
  EXPECT_EQ(writer->GetFWBlock(false, 0, 1, 0, 1, 0, 1), 1) << "no command object to scan with";
  // The Hynix table is copied, and a later one replaces it.
  const Bytes table = testsupport::hynixTableFile(3000);
  writer->initialContentFromFile(testsupport::idPageFile().data(), testsupport::padPageFile().data(), table.data(),
                                 3000);
  EXPECT_EQ(Bytes(writer->HynixTable.get(), writer->HynixTable.get() + 3000), table);
  EXPECT_EQ(Bytes(writer->IdPage, writer->IdPage + 4096), testsupport::idPageFile());
  EXPECT_EQ(Bytes(writer->PadPage, writer->PadPage + 8192), testsupport::padPageFile());
  writer->initialContentFromFile(nullptr, nullptr, table.data() + 1, 10);
  EXPECT_EQ(writer->HynixTableLength, 10u);
  EXPECT_EQ(writer->HynixTable[0], table[1]);
}

// ---- Burner load ----

TEST_F(IspWriter7871, TheBurnerLoadSendsTwoParameterBlocksAroundTheRefresh) {
  struct Row {
    const char* name;
    FlashPart part;
    Bytes id;     // the ID of the drive's flash and of its row: empty, the part's own
    uint8_t cls;  // the row's class byte
    bool bit717;
    uint8_t byte222;
    bool micronBit;
  };
  // (The N28A part's parameter block carries bit 3 of byte 59 for reasons of its own; the rule of
  // the Micron and Intel rows is shown apart below.)
  const Row rows[] = {
      {"Hynix, bit 717 set", FlashPart::Hynix3dTlc, {}, 1, true, 1, false},
      {"Hynix, bit 717 clear", FlashPart::Hynix3dTlc, {}, 1, false, 0, false},
      {"a Hynix row of class 6", FlashPart::Hynix3dTlc, {}, 6, false, 0, false},
      {"a Toshiba row of class 6", FlashPart::ToshibaMlc, {}, 6, true, 1, false},
      {"a Micron row of class 6", FlashPart::MicronN28a, {}, 6, false, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes id = r.id.empty() ? testsupport::flashPartId(r.part) : r.id;
    std::map<int, uint8_t> columns = {{45, r.cls}};
    for (size_t i = 0; i < id.size(); ++i) columns[int(i) - 7] = id[i];
    useDatabase(testsupport::flashInfoHeader() + withParams(testsupport::flashPartRow(r.part), columns));
    ASSERT_NO_FATAL_FAILURE(bootCode(r.part, id));
    // Bit 717: bank 2, byte 25, bit 5.
    sim::c7871::setEfuseBit(drive(), 2, 25 * 8 + 5, r.bit717);
    CuvsISP7871 writer(cmd.get(), 2);
    ASSERT_EQ(writer.init(cmd.get(), 2), 0);
    EXPECT_EQ(writer.loadBurner(burner.data(), static_cast<uint32_t>(burner.size())), 0);
    EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);
    EXPECT_EQ(sim::c7871::programRam(drive()), burner);
    EXPECT_EQ(writer.EfuseBit717, r.bit717 ? 1 : 0);
    // E-fuse read, parameter block, the record read again through the burner, the burner's reset,
    // and the same read and block once more.
    EXPECT_EQ(tunnelledList(), "4A BB 56 41 4A BB ");
    const auto efuse = tunnelled(0x4A);
    ASSERT_EQ(efuse.size(), 2u);
    for (const Bytes& e : efuse) EXPECT_EQ(Bytes(e.begin(), e.begin() + 16), cdb16({0x06, 0xF6, 0x4A, 0x03, 0x02}));
    const auto params = tunnelled(0xBB);
    ASSERT_EQ(params.size(), 2u);
    for (const Bytes& p : params) {
      ASSERT_EQ(p.size(), 512u + 1024u);
      EXPECT_EQ(p[512 + 77], 2);
      EXPECT_EQ(p[512 + 222], r.byte222);
      EXPECT_EQ((p[512 + 59] & 0x08) != 0, r.micronBit);
    }
    // The burner's flash-ID page refreshed the record: both CEs of the simulated flash.
    EXPECT_EQ(writer.Fh, cmd->GetFH());
    EXPECT_EQ(cmd->GetFH()->FlhNumber, 2);
    EXPECT_EQ(cmd->GetFH()->id[0], id[0]);
    const std::string log = cmd->logText();
    EXPECT_NE(log.find("\"Flash not in DB 0000000000000000\""), std::string::npos) << log;
  }
}

TEST(CuvsISP7871Parameters, TheBurnerSettingsOfTheApBlock) {
  struct Row {
    const char* name;
    uint8_t maker;
    uint8_t cls;
    int bit717;
    uint8_t byte222;
    uint8_t byte59;
  };
  const Row rows[] = {
      {"Micron, class 6", 0x2C, 6, 0, 0, 0x09}, {"Intel, class 6", 0x89, 6, 1, 1, 0x09},
      {"Micron, class 1", 0x2C, 1, 0, 0, 0x01}, {"Micron, class 7", 0x2C, 7, 0, 0, 0x01},
      {"Hynix, class 6", 0xAD, 6, 1, 1, 0x01},  {"Toshiba, class 6", 0x98, 6, 0, 0, 0x01},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto fh = exampleRecord();
    fh->id[0] = r.maker;
    fh->RowValid() = r.cls;
    Bytes ap(2048, 0);
    ap[59] = 0x01, ap[222] = 0x77;
    CuvsISP7871::AdjustApParameter(ap.data(), *fh, r.bit717);
    Bytes expected(2048, 0);
    expected[59] = r.byte59, expected[77] = 2, expected[222] = r.byte222;
    EXPECT_EQ(ap, expected);
  }
}

TEST_F(IspWriter7871, ABurnerLoadThatFailsSendsNothingAfterIt) {
  // A burner the boot code does not start.
  ASSERT_NO_FATAL_FAILURE(bootCode());
  CuvsISP7871 writer(cmd.get(), 2);
  const Bytes bad = testsupport::corruptBurnerImage(testsupport::kBurnerMode, 8192);
  EXPECT_EQ(writer.loadBurner(bad.data(), static_cast<uint32_t>(bad.size())), -1);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
  EXPECT_TRUE(blocks(0x66).empty()) << "no e-fuse read, no parameter block";
  EXPECT_EQ(writer.Fh, nullptr);

  // The e-fuse bit does not read: the burner runs, but no parameter block follows a bit the drive
  // never reported.
  ASSERT_NO_FATAL_FAILURE(bootCode());
  CuvsISP7871 second(cmd.get(), 2);
  failBlock(0x66);
  EXPECT_EQ(second.loadBurner(burner.data(), static_cast<uint32_t>(burner.size())), -1);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);
  EXPECT_EQ(second.EfuseBit717, -1);
  EXPECT_FALSE(tunnelled(0x4A).empty());
  EXPECT_TRUE(tunnelled(0xBB).empty());
  EXPECT_TRUE(tunnelled(0x41).empty());
}

TEST_F(IspWriter7871, EfuseBitsByBankByteAndBit) {
  struct Row {
    int bit;
    uint8_t bank, byte, inByte;
  };
  const Row rows[] = {{717, 2, 25, 5}, {783, 3, 1, 7}, {939, 3, 21, 3}, {0, 0, 0, 0}, {2047, 7, 31, 7}};
  auto c = open(Mode::Burner);
  CuvsISP7871 writer(c.get(), 2);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.bit);
    // The neighbours set, the bit clear: 0; the bit alone: 1.
    for (uint32_t n : {r.byte * 8u + ((r.inByte + 1) % 8), r.byte * 8u + ((r.inByte + 7) % 8)})
      sim::c7871::setEfuseBit(drive(), r.bank, n, true);
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(writer.uvs7871ReadEfuse(r.bit), 0);
    const auto sent = tunnelled(0x4A);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 16), cdb16({0x06, 0xF6, 0x4A, 0x03, r.bank}));
    sim::c7871::setEfuseBit(drive(), r.bank, r.byte * 8u + r.inByte, true);
    EXPECT_EQ(writer.uvs7871ReadEfuse(r.bit), 1);
    for (uint32_t n = r.byte * 8u; n < r.byte * 8u + 8; ++n) sim::c7871::setEfuseBit(drive(), r.bank, n, false);
  }
  sim::c7871::setEfuseBit(drive(), 2, 205, true);
  failBlock(0x66);
  EXPECT_EQ(writer.uvs7871ReadEfuse(717), -1);
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(writer.uvs7871ReadEfuse(-1), -1);
  EXPECT_TRUE(journal().empty());
}

// ---- The firmware-block scan ----

TEST_F(IspWriter7871, TheScanListsTheSeededBlocksAndErasesTheBankingOnes) {
  ASSERT_NO_FATAL_FAILURE(loaded());
  for (uint32_t i = 0; i < 16384; ++i) w->D1RetryRecords[i] = static_cast<uint8_t>(i * 3 + 1);
  ASSERT_EQ(spareByte(0, 0, 30), 0xBB);
  ASSERT_EQ(spareByte(1, 1, 5), 0xBB);
  EXPECT_EQ(scan(), 0);
  // Die, channel, block, then CE.
  EXPECT_EQ(w->FwBlocks, (Pairs{{0, 10}, {1, 10}, {0, 20}, {1, 20}}));
  EXPECT_EQ(w->BankingBlocks, (Pairs{{0, 30}, {1, 512 + 5}}));
  // The banking blocks are erased where they lie, the one of die 1 at its die-adjusted address;
  // the DBT block is left as it was.
  EXPECT_EQ(spareByte(0, 0, 30), 0xFF);
  EXPECT_EQ(spareByte(1, 1, 5), 0xFF);
  EXPECT_EQ(spareByte(1, 0, 40), 0xB0);
  EXPECT_EQ(spareByte(0, 0, 10, 6), 'I');
  const auto erases = tunnelHeads(0xCE);
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(Bytes(erases[0].begin(), erases[0].begin() + 7), (Bytes{0x06, 0xF6, 0xCE, 0, 0, 30, 0}));
  EXPECT_EQ(Bytes(erases[1].begin(), erases[1].begin() + 7), (Bytes{0x06, 0xF6, 0xCE, 0, 1, 0x05, 0x02}));
  // Fewer than four banking blocks: every block of every die is read on every CE, each read of
  // page 0, the first frame, at the die-adjusted block, and a Hynix retry record set before it.
  const auto heads = tunnelHeads();
  size_t n = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i][2] != 0xF8) continue;
    const Bytes& f = heads[i];
    const uint32_t die = n / 128, block = (n / 2) % 64, ce = n % 2;
    ++n;
    ASSERT_GE(i, 1u);
    EXPECT_EQ(f[4], ce);
    EXPECT_EQ(le16(&f[5]), die * 512 + block);
    EXPECT_EQ(le16(&f[7]), 0);
    EXPECT_EQ(f[10], 0) << "the first frame";
    EXPECT_EQ(heads[i - 1][2], 0xBF) << i;
    EXPECT_EQ(heads[i - 1][3], 0) << "a set";
  }
  EXPECT_EQ(n, 2u * 64u * 2u);
  // Each record carries the 50 bytes of the logical CE it goes before (as far as the journal
  // keeps the transfers).
  const auto sent = tunnelled();
  size_t checked = 0;
  for (size_t i = 1; i < sent.size(); ++i) {
    if (sent[i][2] != 0xF8 || sent[i - 1][2] != 0xBF) continue;
    const Bytes& rec = sent[i - 1];
    ASSERT_EQ(rec.size(), 512u + 2048u);
    const uint32_t lce = le16(&sent[i][5]) / 512 * 2 + sent[i][4];
    Bytes expected(2048, 0);
    expected[0] = '2', expected[1] = 1;
    for (uint32_t k = 0; k < 50; ++k) expected[2 + k] = static_cast<uint8_t>((lce * 50 + k) * 3 + 1);
    EXPECT_EQ(Bytes(rec.begin() + 512, rec.end()), expected) << "logical CE " << lce;
    ++checked;
  }
  EXPECT_GE(checked, 50u);
  // ECC mode 7 before each read.
  const auto modes = blockHeads(0x50);
  EXPECT_EQ(modes.size(), n);
  for (const Bytes& b : modes) EXPECT_EQ(b[49], 7);
  const std::string log = cmd->logText();
  for (const char* line : {"FW Block CE:0  Block:10\n", "FW Block CE:1  Block:20\n", "DBT Block CE:1  Block:40\n",
                           "Banking FW Block CE:0  Block:30\n", "Banking FW Block CE:1  Block:517\n",
                           "DirectOneBlockErase CE:1  Block:517", "USB_ScanBlock CE:1  Block:575\n",
                           "gFWBlock.size() 4\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(count(log, "USB_ScanBlock CE:"), n);
}

TEST_F(IspWriter7871, TheScanStopsOnceFourOfEachAreFound) {
  struct Row {
    const char* name;
    std::vector<testsupport::BlockPlace> banking;
    size_t reads;
  };
  const Row rows[] = {
      {"four banking blocks: the scan ends at block 5", {{0, 3}, {1, 3}, {0, 4}, {1, 4}}, 5u * 2u},
      {"three banking blocks: every block is read", {{0, 3}, {1, 3}, {0, 4}}, 2u * 64u * 2u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    layout.firmware = {{0, 1}, {1, 1}, {0, 2}, {1, 2}};
    layout.banking = r.banking;
    layout.dbt.clear();
    ASSERT_NO_FATAL_FAILURE(loaded(FlashPart::ToshibaMlc));
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(w->FwBlocks.size(), 4u);
    EXPECT_EQ(w->BankingBlocks.size(), r.banking.size());
    EXPECT_EQ(tunnelHeads(0xF8).size(), r.reads);
    EXPECT_TRUE(tunnelHeads(0xBF).empty()) << "no retry records for Toshiba flash";
  }
}

TEST_F(IspWriter7871, TheMetadataRecordDecidesTheBlockKind) {
  layout = testsupport::FirmwareFlashLayout{{}, {}, {}};
  ASSERT_NO_FATAL_FAILURE(loaded(FlashPart::ToshibaMlc));
  struct Row {
    uint8_t ce;
    uint16_t block;
    Bytes record;
  };
  const Row rows[] = {
      {0, 3, {0xB0, 0xAA, 0xAA, 0xDF, 0, 0, 'I'}},   // 'I' wins over the DBT mark
      {1, 3, {0x00, 0x00, 0x00, 0x00, 0, 0, 'I'}},   // 'I' whatever bytes 0-3 hold
      {0, 4, {0xB0, 0xAA, 0xAA, 0xDF, 0, 0, 'D'}},   // DBT
      {1, 4, {0xBB, 0xFF, 0xFF, 0xFF, 0, 0, 'X'}},   // banking
      {0, 5, {0xBB, 0xFF, 0xFF, 0xFE, 0, 0, 'X'}},   // nothing
      {1, 5, {0xB0, 0xAA, 0xAA, 0xDE, 0, 0, 'H'}},   // nothing
  };
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(writeRecord(r.ce, r.block, r.record));
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(w->FwBlocks, (Pairs{{0, 3}, {1, 3}}));
  EXPECT_EQ(w->BankingBlocks, (Pairs{{1, 4}}));
  const std::string log = cmd->logText();
  EXPECT_NE(log.find("DBT Block CE:0  Block:4\n"), std::string::npos);
  EXPECT_EQ(count(log, "DBT Block"), 1u);
  EXPECT_EQ(count(log, "FW Block CE:"), 3u) << "two firmware blocks and one banking block";
}

TEST_F(IspWriter7871, TheThreeDReadSetsLdpcModeSevenInsteadOfARetryRecord) {
  ASSERT_NO_FATAL_FAILURE(loaded());
  testsupport::markThreeDFlash(drive());
  w->FrameRead3D = 1;
  for (int i = 0; i < 8; ++i) w->IdPage[208 + i] = static_cast<uint8_t>(0x70 + i);
  EXPECT_EQ(scan(), 0);
  EXPECT_EQ(w->FwBlocks, (Pairs{{0, 10}, {1, 10}, {0, 20}, {1, 20}}));
  EXPECT_TRUE(tunnelHeads(0xBF).empty());
  EXPECT_TRUE(blockHeads(0x50).empty());
  const auto reads = tunnelHeads(0xF8);
  ASSERT_EQ(reads.size(), 256u);
  // The 3-D read context: one zero entry per 16 pages of a 64-page block; page 0 takes entry 0.
  EXPECT_EQ(cmd->ReadContext3D, Bytes(16, 0));
  for (const Bytes& f : reads) {
    EXPECT_EQ(f[9], 0x14) << "the 3-D frame read";
    EXPECT_EQ(Bytes(f.begin() + 19, f.begin() + 23), Bytes(4, 0));
  }
  const auto heads = tunnelHeads();
  ASSERT_EQ(heads.size(), 2 * reads.size() + w->BankingBlocks.size());
  const auto ldpc = tunnelHeads(0x15);
  ASSERT_EQ(ldpc.size(), reads.size());
  for (const Bytes& l : ldpc) EXPECT_EQ(Bytes(l.begin(), l.begin() + 5), (Bytes{0x06, 0xF6, 0x15, 7, 1}));
  const auto kept = tunnelled(0x15);
  ASSERT_FALSE(kept.empty());
  for (const Bytes& l : kept)
    EXPECT_EQ(Bytes(l.begin() + 512, l.begin() + 520), (Bytes{0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77}));
}

TEST_F(IspWriter7871, TheScanEndsAtARefusedRecordOrAFailedRead) {
  // The retry record is refused: 1, the message, nothing read.
  ASSERT_NO_FATAL_FAILURE(loaded());
  failBlock(0x66);
  EXPECT_EQ(scan(), 1);
  EXPECT_NE(cmd->logText().find("** Set Retry Table Error >>>> 0x1"), std::string::npos);
  EXPECT_TRUE(tunnelled(0xF8).empty());
  EXPECT_TRUE(w->FwBlocks.empty());

  // A read past the die's blocks fails: its status, with what was found before it kept.
  ASSERT_NO_FATAL_FAILURE(loaded());
  EXPECT_EQ(w->GetFWBlock(false, 0, 2, 0, 1, 0, 70), -2);
  EXPECT_EQ(w->FwBlocks, (Pairs{{0, 10}, {1, 10}, {0, 20}, {1, 20}}));
  EXPECT_EQ(w->BankingBlocks, (Pairs{{0, 30}}));

  // No channels: no scan, nothing sent.
  ASSERT_NO_FATAL_FAILURE(loaded());
  w->ChannelNumber = 0;
  EXPECT_EQ(scan(), 0);
  EXPECT_TRUE(w->FwBlocks.empty() && w->BankingBlocks.empty());
  EXPECT_TRUE(phases().empty());
}

// ---- The code CRC ----

TEST(CuvsISP7871Crc, TheBitwiseFormMatchesTheMsbFirstFormAndKnownAnswers) {
  EXPECT_EQ(UFWSCSICmd::kDefaultFWSeed & 0xFFFF, 0x8299u);
  // Known answers of the reflected CRC-32 from the reversed seed, taken with zlib's CRC-32.
  const std::string digits = "123456789";
  EXPECT_EQ(CuvsISP7871::R53_FW_CRC32(digits.data(), 9), 0x76990BE7u);
  Bytes ramp(4096);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(CuvsISP7871::R53_FW_CRC32(ramp.data(), 4096), 0x6A703044u);
  std::mt19937 gen(7871);
  for (size_t size : {4u, 8u, 100u, 512u, 4096u, 16384u + 4u}) {
    Bytes b(size);
    for (auto& v : b) v = static_cast<uint8_t>(gen());
    EXPECT_EQ(CuvsISP7871::R53_FW_CRC32(b.data(), static_cast<uint32_t>(size)), msbFirstCrc(b.data(), size)) << size;
    // The simulated boot code checks the same value.
    EXPECT_EQ(CuvsISP7871::R53_FW_CRC32(b.data(), static_cast<uint32_t>(size)), sim::c7871::codeCrc(b.data(), size));
  }
  // Under four bytes: the seed; a trailing partial word is not read.
  for (uint32_t n : {0u, 1u, 3u}) EXPECT_EQ(CuvsISP7871::R53_FW_CRC32(ramp.data(), n), 0x8299u);
  Bytes tail(ramp.begin(), ramp.begin() + 11);
  const uint32_t eight = CuvsISP7871::R53_FW_CRC32(tail.data(), 8);
  tail[9] ^= 0xFF;
  EXPECT_EQ(CuvsISP7871::R53_FW_CRC32(tail.data(), 11), eight);
}

// ---- The code image and the control pages ----

TEST(CuvsISP7871Image, TheSectionTableAndCrcsOfAMarkedImage) {
  CuvsISP7871 w(nullptr, 2);
  const Bytes image = testsupport::codeImage("KLU1B06", {64, 96, 32, 0, 8}, 3, 1);
  EXPECT_EQ(w.ParsingBinFile(image.data(), static_cast<uint32_t>(image.size())), CuvsISP7871::kParsed);
  const uint16_t counts[6] = {64, 96, 32, 0, 8, 1};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(w.SectionSectors[i], counts[i]) << i;
  for (size_t i = 0; i < 5; ++i) {
    const size_t at = testsupport::codeSectionOffset(image, i);
    EXPECT_EQ(w.SectionCRC[i], counts[i] ? msbFirstCrc(&image[at], counts[i] * 512u) : 0u) << i;
  }
  // Any byte of the mark changed: the previous parse stays.
  for (size_t k = 0; k < 16; ++k) {
    Bytes other = testsupport::codeImage("KLU1B07", {8}, 5);
    other[k] ^= 0x01;
    EXPECT_EQ(w.ParsingBinFile(other.data(), static_cast<uint32_t>(other.size())), CuvsISP7871::kNoCodeMark) << k;
    EXPECT_EQ(w.SectionSectors[1], 96);
    EXPECT_EQ(w.SectionCRC[0], msbFirstCrc(&image[512], 64 * 512));
  }
}

TEST(CuvsISP7871Image, SectionsPastTheImageAreRefusedUnread) {
  CuvsISP7871 w(nullptr, 2);
  const Bytes good = testsupport::codeImage("KLU1B06", {16});
  ASSERT_EQ(w.ParsingBinFile(good.data(), static_cast<uint32_t>(good.size())), CuvsISP7871::kParsed);
  const uint32_t crc = w.SectionCRC[0];
  struct Row {
    const char* name;
    std::vector<uint16_t> sectors;
    int32_t cut;  // bytes taken off the image's end behind its sections (its trailer first)
    int result;
  };
  const Row rows[] = {
      {"a header naming 32 MiB", {0xFFFF, 0xFFFF}, 0, CuvsISP7871::kSectionsPastImage},
      {"the last section one byte short", {8, 4}, 2560 + 1, CuvsISP7871::kSectionsPastImage},
      {"the sections up to the image's end", {8, 4}, 2560, CuvsISP7871::kParsed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CuvsISP7871 v(nullptr, 2);
    v.SectionSectors[0] = 16, v.SectionCRC[0] = crc;
    Bytes image = testsupport::codeImage("X", {1});
    for (size_t i = 0; i < r.sectors.size(); ++i) {
      image[128 + 2 * i] = static_cast<uint8_t>(r.sectors[i]);
      image[129 + 2 * i] = static_cast<uint8_t>(r.sectors[i] >> 8);
    }
    const size_t sized = 512 + 512u * (r.sectors[0] == 0xFFFF ? 1 : r.sectors[0] + r.sectors[1]) + 2560;
    image.resize(sized, 0x5A);
    // An exact copy on the heap: a read past its end is AddressSanitizer's.
    const size_t length = image.size() - static_cast<size_t>(r.cut);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
    std::memcpy(exact.get(), image.data(), length);
    EXPECT_EQ(v.ParsingBinFile(exact.get(), static_cast<uint32_t>(length)), r.result);
    if (r.result != CuvsISP7871::kParsed) {
      EXPECT_EQ(v.SectionSectors[0], 16);
      EXPECT_EQ(v.SectionCRC[0], crc);
    } else {
      EXPECT_EQ(v.SectionSectors[1], 4);
    }
  }
}

TEST(CuvsISP7871Image, TheCodePointerPageFromTheSectionTable) {
  auto fh = exampleRecord();
  CuvsISP7871 w(nullptr, 2);
  w.Fh = fh.get();
  const uint16_t sectors[5] = {0, 256, 0x440, 128, 96};
  for (size_t i = 0; i < 5; ++i) w.SectionSectors[i] = sectors[i], w.SectionCRC[i] = 0x11111111u * uint32_t(i + 1);
  std::memcpy(w.IdPage, testsupport::idPageFile().data(), 4096);
  Bytes out(4096, 0xEE);
  w.InitialCodePointer(out.data());
  EXPECT_EQ(out, Bytes(w.CodePointerPage, w.CodePointerPage + 4096));
  const uint8_t* cp = out.data();
  EXPECT_EQ(Bytes(cp, cp + 3), (Bytes{'C', 'P', 1}));
  EXPECT_EQ(le16(cp + 8), 1);
  EXPECT_EQ(cp[11], 1);
  EXPECT_EQ(le16(cp + 260), 1);
  EXPECT_EQ(cp[265], 5);
  EXPECT_EQ(cp[266], 0x40);
  EXPECT_EQ(cp[258], 0);  // bits 6-7 of 256
  EXPECT_EQ(cp[259], 0);
  EXPECT_EQ(Bytes(cp + 384, cp + 400), Bytes(16, 0)) << "an empty section 0";
  const uint16_t first[5] = {0, 2, 10, 44, 48}, pages[5] = {0, 8, 34, 4, 3};
  for (size_t i = 1; i < 5; ++i) {
    const uint8_t* e = cp + 384 + 16 * i;
    EXPECT_EQ(le16(e), first[i]) << i;
    EXPECT_EQ(le16(e + 2), pages[i]) << i;
    EXPECT_EQ(le16(e + 4), sectors[i]) << i;
    EXPECT_EQ(le32(e + 8), 0x11111111u * uint32_t(i + 1)) << i;
  }
  EXPECT_EQ(le16(cp + 262), 51) << "the trailer page";
  EXPECT_EQ(w.IdPage[112], 52);
  EXPECT_EQ(w.IdPage[113], 0);
  EXPECT_EQ(le16(w.IdPage + 36), 53);
  // The template's block slots and its guard stay.
  EXPECT_EQ(Bytes(cp + 280, cp + 288), Bytes(8, 0xFF));
  EXPECT_EQ(Bytes(cp + 480, cp + 512),
            Bytes(std::begin(vendorguard::kCodePointerGuard), std::end(vendorguard::kCodePointerGuard)));
  EXPECT_EQ(le32(cp + 4), crcWithout(cp, 4));

  struct Row {
    const char* name;
    uint8_t pageK;
    uint16_t section0, section1;
    uint16_t pages0, trailer;
    uint8_t b258, b259;
  };
  const Row rows[] = {
      {"33 sectors of 16 KiB pages: one page", 16, 33, 0, 1, 3, 0, 0},
      {"section 1's count split into 258 and 259", 16, 0, 0x1C1, 0, 2 + 14, 3, 0xC1},
      // The page size is a byte of the downloaded database: none gives no pages, not a crash.
      {"no page size", 0, 64, 96, 0, 2, 1, 96},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fh->PageSizeK = r.pageK;
    CuvsISP7871 v(nullptr, 2);
    v.Fh = fh.get();
    v.SectionSectors[0] = r.section0;
    v.SectionSectors[1] = r.section1;
    v.InitialCodePointer(nullptr);
    EXPECT_EQ(le16(v.CodePointerPage + 384 + 2), r.pages0);
    EXPECT_EQ(le16(v.CodePointerPage + 262), r.trailer);
    EXPECT_EQ(v.CodePointerPage[258], r.b258);
    EXPECT_EQ(v.CodePointerPage[259], r.b259);
  }
}

TEST(CuvsISP7871Image, TheIdPageFields) {
  auto fh = exampleRecord();
  CuvsISP7871 w(nullptr, 2);
  w.Fh = fh.get();
  const Bytes file = testsupport::idPageFile();
  std::memcpy(w.IdPage, file.data(), 4096);
  const uint32_t settings[5] = {0x111, 0x122, 0x133, 0x144, 0};
  std::memcpy(w.IdPageSettings, settings, sizeof settings);
  Bytes out(4096, 0);
  w.PrepareIDpage(out.data(), 0, kNoValue, kNoValue);
  EXPECT_EQ(out, Bytes(w.IdPage, w.IdPage + 4096));
  const std::vector<std::pair<size_t, uint8_t>> fields = {
      {0, 'I'}, {1, 'D'}, {2, 0x12}, {3, '3'}, {4, '3'}, {5, 0}, {6, 0}, {7, 0},
      {20, 0}, {21, 0}, {22, 0}, {23, 0},
      {24, 5},  // log2 of 32 sectors a page
      {25, 6},  // log2 of 64 pages a block
      {26, 4},  // four frames of 4648 bytes
      {27, 0}, {30, 0},
      {32, 0},  // p = 260: mode 0
      {33, '3'}, {34, 0}, {35, 0xA2},
      {38, 0}, {45, 0}, {46, 0}, {47, 0},
      {56, 0}, {57, 0}, {58, 3}, {59, 0}, {60, 5}, {61, 0}, {62, 3}, {63, 1}, {65, '3'},
      {80, 0}, {82, 0}, {84, 0}, {86, 0}, {98, 0}, {99, 0}, {159, 8},
      {219, 0x11}, {220, 0x22}, {221, 0x33}, {222, 0x44},
      {256, 0xAD}, {257, 0xDE}, {258, 0x14}, {259, 0xA7}, {260, 0x42}, {261, 0x90},
      {265, 13},  // Hynix 3-D of the 90h generation
      {268, 1}, {269, 0}, {270, 0}, {271, 2}, {272, 2}, {273, 2},
      {274, 0xF4}, {275, 0x01},  // 500 blocks a plane
      {276, 0x00}, {277, 0x04}, {278, 64}, {279, 0}, {280, 192}, {281, 0},
      {282, 0x00}, {283, 0x40}, {284, 0xA0}, {285, 0x48}, {286, 4}, {287, 3},
      {291, 4}, {292, 4}, {293, 3},
  };
  for (const auto& [at, v] : fields) EXPECT_EQ(out[at], v) << "byte " << at;
  // Bytes the page leaves to the file: the code pointer's, 81, the dummy-frame bytes, 266.
  for (size_t at : {36u, 37u, 64u, 81u, 103u, 104u, 208u, 266u, 290u, 294u})
    EXPECT_EQ(out[at], file[at]) << "byte " << at;

  // The third argument replaces the blocks a die (signed); 221 and 222 stay for FFFFFFFFh.
  w.IdPageSettings[2] = w.IdPageSettings[3] = kNoValue;
  std::memcpy(w.IdPage, file.data(), 4096);
  w.PrepareIDpage(out.data(), 0x1A5, kNoValue, static_cast<uint32_t>(-16));
  EXPECT_EQ(le16(&out[274]), 0xFFF8);
  EXPECT_EQ(out[269], 0xA5);
  EXPECT_EQ(out[221], file[221]);
  EXPECT_EQ(out[222], file[222]);
  // No planes (a database byte): no blocks a plane, not a crash.
  fh->Plane() = 0;
  w.PrepareIDpageForRDTBurner(0, kNoValue, kNoValue);
  EXPECT_EQ(le16(&w.IdPage[274]), 0);
  EXPECT_EQ(w.IdPage[273], 0);
  w.PrepareIDpageForRDTBurner(0, kNoValue, 600);
  EXPECT_EQ(le16(&w.IdPage[274]), 0);
  // A B48R-generation Micron part.
  fh->bN48R = 1;
  w.PrepareIDpage(out.data(), 0, kNoValue, kNoValue);
  EXPECT_EQ(out[25], 8);
  EXPECT_EQ(out[35], 0x3B);
}

TEST(CuvsISP7871Image, TheEccModeByFrameSize) {
  struct Row {
    uint32_t frame;
    uint8_t mode;
  };
  // p = (frame - 4128) / 2: 260, 304, 156, 136, 288, 240, 224, 208, 176, 144, and below 4128.
  const Row rows[] = {{4648, 0}, {4736, 7}, {4440, 5}, {4400, 6}, {4704, 8}, {4608, 1}, {4576, 2},
                      {4544, 3}, {4480, 4}, {4416, 5}, {4414, 6}, {4096, 7}};
  auto fh = exampleRecord();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frame);
    fh->PageSize = 4 * r.frame;
    CuvsISP7871 w(nullptr, 2);
    w.Fh = fh.get();
    w.IdPage[32] = 0xEE;
    w.PrepareIDpage(nullptr, 0, kNoValue, kNoValue);
    EXPECT_EQ(w.IdPage[26], 4);
    EXPECT_EQ(w.IdPage[32], r.mode);
  }
  // Under one 4 KiB frame: the mode of the file stays.
  fh->PageSize = 4000;
  CuvsISP7871 w(nullptr, 2);
  w.Fh = fh.get();
  w.IdPage[32] = 0xEE;
  w.PrepareIDpage(nullptr, 0, kNoValue, kNoValue);
  EXPECT_EQ(w.IdPage[26], 0);
  EXPECT_EQ(w.IdPage[32], 0xEE);
}

TEST(CuvsISP7871Image, TheFlashTypeCodes) {
  struct Row {
    const char* name;
    std::function<void(FH_Paramater&)> set;
    int code;  // -1: the file's byte stays
  };
  const Row rows[] = {
      {"Toshiba 3-D first generation", [](FH_Paramater& f) { f.bTSB3D_G1 = 1; f.bHynixV6 = 1; }, 0},
      {"BiCS3", [](FH_Paramater& f) { f.isBics3 = 1; }, 1},
      {"BiCS3 S", [](FH_Paramater& f) { f.isBics3S = 1; }, 1},
      {"Toshiba F2", [](FH_Paramater& f) { f.bTSB_F2 = 1; }, 1},
      {"BiCS4", [](FH_Paramater& f) { f.bBiCS4 = 1; }, 2},
      {"Toshiba EB", [](FH_Paramater& f) { f.bTSB_EB = 1; }, 3},
      {"B16", [](FH_Paramater& f) { f.isB16 = 1; }, 4},
      {"B17A", [](FH_Paramater& f) { f.bB17A = 1; }, 5},
      {"N18A", [](FH_Paramater& f) { f.bN18A = 1; }, 8},
      {"B27 with ID byte 4 A2h", [](FH_Paramater& f) { f.bB27 = 1; f.id[4] = 0xA2; }, 9},
      {"N28A", [](FH_Paramater& f) { f.bN28A = 1; }, 10},
      {"Toshiba, design 21, MLC", [](FH_Paramater& f) { f.id[0] = 0x98; f.Design() = 21; f.LevelCount() = 4; }, 11},
      {"SanDisk, design 21, MLC", [](FH_Paramater& f) { f.id[0] = 0x45; f.Design() = 21; f.LevelCount() = 4; }, 12},
      {"Hynix 3-D 90h", [](FH_Paramater& f) { f.bHynix3D_90 = 1; }, 13},
      {"B27 with ID byte 4 E6h", [](FH_Paramater& f) { f.bB27 = 1; f.id[4] = 0xE6; }, 14},
      {"B05A", [](FH_Paramater& f) { f.bB05A = 1; }, 15},
      {"Hynix V5", [](FH_Paramater& f) { f.bHynixV5 = 1; }, 16},
      {"Hynix V6", [](FH_Paramater& f) { f.bHynixV6 = 1; }, 17},
      {"none", [](FH_Paramater&) {}, -1},
      {"B27 with another ID byte 4", [](FH_Paramater& f) { f.bB27 = 1; f.id[4] = 0x11; }, -1},
      {"Toshiba, design 21, TLC", [](FH_Paramater& f) { f.id[0] = 0x98; f.Design() = 21; f.LevelCount() = 8; }, -1},
  };
  const Bytes file = testsupport::idPageFile();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto fh = exampleRecord();
    fh->bHynix3D_90 = 0;
    fh->id[0] = 0xEC;
    r.set(*fh);
    CuvsISP7871 w(nullptr, 2);
    w.Fh = fh.get();
    std::memcpy(w.IdPage, file.data(), 4096);
    w.PrepareIDpageForRDTBurner(0, kNoValue, kNoValue);
    EXPECT_EQ(w.IdPage[265], r.code < 0 ? file[265] : r.code);
  }
  // YMTC flash sets bit 1 of byte 266 and keeps the others.
  auto fh = exampleRecord();
  fh->bYMTC = 1;
  CuvsISP7871 w(nullptr, 2);
  w.Fh = fh.get();
  w.IdPage[266] = 0x41;
  w.PrepareIDpageForRDTBurner(0, kNoValue, kNoValue);
  EXPECT_EQ(w.IdPage[266], 0x43);
}

TEST(CuvsISP7871Image, PerFrameDummyCounts) {
  auto fh = exampleRecord();
  const Bytes file = testsupport::idPageFile();
  struct Row {
    const char* name;
    uint32_t pageSize;
    uint8_t mode;
    std::vector<uint16_t> at104, at208;  // empty: the file's bytes
  };
  const Row rows[] = {
      // 16384 bytes in frames of 4736: three frames, 2176 bytes over; the page's own mode is 7.
      {"16 KiB, mode 7", 16384, 7, {}, {724, 724, 728}},
      // Mode 0 (4640-byte frames): four frames, 32 bytes over; mode 7: three, 4384 over.
      {"four frames of 4648, mode 0", 18592, 0, {8, 8, 8, 8}, {1460, 1460, 1464}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fh->PageSize = r.pageSize;
    CuvsISP7871 w(nullptr, 2);
    w.Fh = fh.get();
    std::memcpy(w.IdPage, file.data(), 4096);
    w.IdPageSettings[4] = 0x107;
    w.PrepareIDpage(nullptr, 0, kNoValue, kNoValue);
    EXPECT_EQ(w.IdPage[32], r.mode);
    EXPECT_EQ(w.IdPage[103], 0x07);
    for (const auto& [base, counts] : {std::make_pair(size_t(104), r.at104), std::make_pair(size_t(208), r.at208)}) {
      for (size_t k = 0; k < counts.size(); ++k) EXPECT_EQ(le16(&w.IdPage[base + 2 * k]), counts[k]) << base << " " << k;
      const size_t after = base + 2 * counts.size();
      EXPECT_EQ(Bytes(w.IdPage + after, w.IdPage + after + 2), Bytes(file.begin() + after, file.begin() + after + 2));
    }
  }
  CuvsISP7871 w(nullptr, 2);
  w.Fh = fh.get();
  std::memcpy(w.IdPage, file.data(), 4096);
  // A page smaller than one frame: nothing written.
  fh->PageSize = 4000;
  const Bytes before(w.IdPage, w.IdPage + 4096);
  w.CalculatePerFrameDummy(7);
  w.CalculatePerFrameDummy(3);
  EXPECT_EQ(Bytes(w.IdPage, w.IdPage + 4096), before);
  // Without the dummy-frame mode nothing of it is written.
  fh->PageSize = 16384;
  CuvsISP7871 v(nullptr, 2);
  v.Fh = fh.get();
  std::memcpy(v.IdPage, file.data(), 4096);
  v.PrepareIDpage(nullptr, 0, kNoValue, kNoValue);
  for (size_t at : {103u, 104u, 105u, 208u, 213u}) EXPECT_EQ(v.IdPage[at], file[at]) << at;
}

TEST(CuvsISP7871Image, LogTwoSpareRecordsAndBlockTable) {
  UFWTakeCheckReports();
  const std::vector<std::pair<uint32_t, int>> logs = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}};
  for (const auto& [n, v] : logs) EXPECT_EQ(CuvsISP7871::LogTwo(n), v) << n;

  struct Spare {
    char type;
    uint8_t section;
    uint8_t b4, b5;
  };
  for (const Spare& s : {Spare{'I', 0, 0x12, 0xCF}, Spare{'C', 3, 0, 3}, Spare{'P', 0, 0, 0xF3}, Spare{'D', 4, 0, 0},
                         Spare{'S', 0, 0, 0}}) {
    SCOPED_TRACE(s.type);
    Bytes buffer(512, 0xEE);
    CuvsISP7871::PrepareSpareBuf(buffer.data(), s.type, s.section);
    Bytes expected(512, 0);
    const uint8_t record[16] = {0xCB, 0xFF, 0xFF, 0xFF, s.b4, s.b5, uint8_t(s.type), 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0x11};
    std::copy(record, record + 16, expected.begin());
    EXPECT_EQ(buffer, expected);
  }

  struct Entry {
    const char* name;
    uint8_t maker;
    bool n48r;
    uint32_t value;
  };
  for (const Entry& e : {Entry{"Micron: block x 4", 0x2C, false, 4 * 300}, Entry{"Intel: block x 4", 0x89, false, 1200},
                         Entry{"Micron N48R: the block", 0x2C, true, 300}, Entry{"Hynix: the block", 0xAD, false, 300}}) {
    SCOPED_TRACE(e.name);
    auto fh = exampleRecord();
    fh->id[0] = e.maker;
    fh->bN48R = e.n48r;
    CuvsISP7871 w(nullptr, 2);
    w.Fh = fh.get();
    Bytes page(CPdata, CPdata + 4096);
    w.BuildCPBuffer(page.data(), 3, 1, 300);
    EXPECT_EQ(le16(&page[272 + 12 + 2]), e.value);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 286), Bytes(CPdata, CPdata + 286));
  }
  // A logical CE whose slot would lie past the page is not written.
  auto fh = exampleRecord();
  CuvsISP7871 w(nullptr, 2);
  w.Fh = fh.get();
  Bytes page(4096 + 8, 0xEE);
  w.BuildCPBuffer(page.data(), 956, 0, 1);
  EXPECT_EQ(page, Bytes(4096 + 8, 0xEE));
  EXPECT_EQ(UFWTakeCheckReports(), std::vector<std::string>{"at + 2 <= kPageImageBytes"});
  w.BuildCPBuffer(page.data(), 955, 1, 1);
  EXPECT_EQ(le16(&page[4094]), 1);
}

TEST(CuvsISP7871Image, TheCodeImageCheckBeforeAnyFlashCommand) {
  const Bytes image = testsupport::codeImage("KLU1B06", {64, 96, 0, 8});
  const Bytes package = testsupport::firmwarePackage(image);
  Bytes noMark = image;
  noMark[10] ^= 0x01;
  Bytes huge = image;
  huge[128] = huge[129] = 0xFF;
  struct Row {
    const char* name;
    const Bytes* bytes;
    uint32_t codeLength;
    int result;
  };
  const uint32_t n = static_cast<uint32_t>(image.size());
  const Row rows[] = {
      {"the image as the package carries it", &package, n, 0},
      {"the image alone", &image, n, 0},
      {"the trailer one byte short", &image, n - 1, CuvsISP7871::kImageRefused},
      {"no mark", &noMark, n, CuvsISP7871::kImageRefused},
      {"a section table naming 32 MiB", &huge, n, CuvsISP7871::kImageRefused},
      // Too short to hold the section table: it is not read.
      {"the mark and 84 bytes", &image, 100, CuvsISP7871::kImageRefused},
      {"1023 bytes", &image, 1023, CuvsISP7871::kImageRefused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Exactly the code length on the heap: a read past it is AddressSanitizer's.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[r.codeLength]);
    std::memcpy(exact.get(), r.bytes->data(), r.codeLength);
    EXPECT_EQ(CuvsISP7871::CheckCodeImage(exact.get(), r.codeLength), r.result);
  }
  EXPECT_EQ(CuvsISP7871::CheckCodeImage(nullptr, n), CuvsISP7871::kImageRefused);
}

// ---- Dummy pages behind the code block ----

TEST_F(IspWriter7871, DummyPagesFillTheBlocksOfTheTableBehindTheCodeBlock) {
  layout = testsupport::FirmwareFlashLayout{{}, {}, {}};
  ASSERT_NO_FATAL_FAILURE(loaded(FlashPart::ToshibaMlc));
  w->CodePageCount = 10;
  // Four logical CEs (2 CEs x 2 dies): CE 0 holds blocks 10 and 20, CE 1 only a block in slot 1.
  IntMemMgr table(8, 1);
  table.MemSet(-1);
  table.Set(10, 0, 0);
  table.Set(20, 1, 0);
  table.Set(21, 3, 0);
  // One page of (1, 21) does not program: the others still do, and the fill goes on.
  sim::nand::setProgramFails(drive(), 1, 0, 21, 30);
  const uint32_t before = cmd->CodeWriteSettings[6];
  EXPECT_EQ(w->uvsWriteDummyPage(2, 2, table), 0);
  Bytes expected(kPage, 0xAA);
  for (const auto& [ce, block] : std::vector<std::pair<uint8_t, uint32_t>>{{0, 10}, {0, 20}, {1, 21}}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(spareByte(ce, 0, block), 0xFF) << "page 0 is the code block's";
    const Bytes first = sim::nand::pageData(drive(), ce, 0, block, 9);
    EXPECT_EQ(first[0], 0xFF) << "page 9 is the code block's";
    for (uint32_t page : {10u, 31u, 63u}) {
      const Bytes p = sim::nand::pageData(drive(), ce, 0, block, page);
      EXPECT_EQ(Bytes(p.begin(), p.begin() + kPage), expected) << page;
      const auto d = sim::c7871::pageRecord('D');
      EXPECT_EQ(Bytes(p.begin() + kPage, p.begin() + kPage + 16), Bytes(d.begin(), d.end())) << page;
      EXPECT_EQ(Bytes(p.begin() + kPage + 16, p.begin() + kPage + 512), Bytes(496, 0)) << page;
    }
  }
  EXPECT_EQ(sim::nand::pageData(drive(), 1, 0, 21, 30)[0], 0xFF) << "the page that failed";
  // CE 1's slot 0 holds no block: nothing written there.
  EXPECT_EQ(tunnelHeads(0xEF).size(), 3u * 54u);
  EXPECT_EQ(cmd->CodeWriteSettings[6], before + 2);
  EXPECT_EQ(w->DummyBlockCount, 2u);
  const std::string log = cmd->logText();
  for (const char* line : {"Write Dummy Page, ce  0 ,blk    10 ,page    10 ~ page    64 \n",
                           "Write Dummy success in CE 0 Block20", "Write Dummy FAIL in CE 1 Block21"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // A table of one logical CE has two entries: CE 1's slots lie past it and are skipped.
  clearLogs();
  IntMemMgr one(2, 1);
  one.MemSet(-1);
  one.Set(30, 0, 0);
  EXPECT_EQ(w->uvsWriteDummyPage(2, 2, one), 0);
  EXPECT_EQ(tunnelHeads(0xEF).size(), 54u);
  EXPECT_EQ(w->DummyBlockCount, 3u);
}

// ---- The code-block write ----

namespace {

// The code CRC of a 4096-byte page, its CRC field at `at` read as zero.
uint32_t pageCrc(const uint8_t* page, size_t at) {
  Bytes copy(page, page + 4096);
  std::fill(copy.begin() + at, copy.begin() + at + 4, 0);
  return sim::c7871::codeCrc(copy.data(), copy.size());
}

Bytes head(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + from, b.begin() + from + n);
}

}  // namespace

class CodeWrite7871 : public IspWriter7871 {
 protected:
  // Sections of one, none, three and one 16 KiB page: as many code pages as the seeded blocks'
  // image, so the ID page kept from the old block points at the new code-pointer page.
  const Bytes image = testsupport::codeImage("KLU1B06", {64, 0, 96, 8});
  void ready(FlashPart part) {
    ASSERT_NO_FATAL_FAILURE(loaded(part));
    ASSERT_EQ(scan(), 0);
    ASSERT_EQ(w->FwBlocks.size(), 4u);
    w->CodeLength = static_cast<uint32_t>(image.size());
    const Bytes pad = testsupport::padPageFile();
    std::memcpy(w->PadBlock, pad.data(), sizeof w->PadBlock);
    w->UsePadBlock = 1;
    w->IdPageSettings[1] = w->IdPageSettings[4] = 51;
    clearLogs();
  }
  int readPass(int ce, int block) {
    return w->writeFWCode(image.data(), ce, block, 0, nullptr, true, nullptr, true, true, false);
  }
  int writePass(int ce, int block) {
    return w->writeFWCode(image.data(), ce, block, 0, nullptr, false, nullptr, true, false, true);
  }
  int erase(uint8_t ce, uint16_t block) {
    uint8_t unused[512] = {};
    return cmd->ST_DirectOneBlockErase(1, cmd->GetHandle(), 0, 0, ce, block, 0, 512, unused, 0);
  }
  Bytes page(uint8_t ce, uint32_t block, uint32_t p) { return sim::nand::pageData(drive(), ce, 0, block, p); }
  Bytes records(char type, uint8_t section = 0) {
    const auto r = sim::c7871::pageRecord(type, section);
    Bytes out;
    for (int k = 0; k < 4; ++k) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
};

TEST_F(CodeWrite7871, TheWrittenBlockPageByPageThenTheNewImageBoots) {
  ASSERT_NO_FATAL_FAILURE(ready(FlashPart::ToshibaMlc));
  ASSERT_EQ(readPass(0, 20), CuvsISP7871::kWritten);
  // ID, header, six code pages, trailer, pad and code-pointer pages.
  ASSERT_EQ(w->CodePageCount, 11u);
  ASSERT_EQ(w->PageCache.size(), 11u);
  const Bytes oldId = page(0, 20, 0);
  EXPECT_EQ(Bytes(w->PageCache[0].get(), w->PageCache[0].get() + 4096), head(oldId, 0, 4096));
  EXPECT_EQ(tunnelHeads(0xEF).size(), 0u) << "a read pass writes nothing";

  for (uint32_t block : {21u, 20u}) {
    SCOPED_TRACE(block);
    if (block == 20) {
      ASSERT_EQ(erase(0, 20), 0);
    }
    ASSERT_EQ(writePass(0, static_cast<int>(block)), CuvsISP7871::kWritten);
    const Bytes id = page(0, block, 0);
    EXPECT_EQ(id[2] & 1, block & 1) << "byte 2 follows the block's parity";
    EXPECT_EQ(le32(id.data() + 20), pageCrc(id.data(), 20));
    Bytes expectedId = head(oldId, 0, 4096);
    expectedId[2] = id[2];
    // The page indexes of the new layout: the code-pointer page 10, the pad page 9.
    expectedId[36] = 10, expectedId[37] = 0, expectedId[112] = 9, expectedId[113] = 0;
    std::copy(id.begin() + 20, id.begin() + 24, expectedId.begin() + 20);
    EXPECT_EQ(head(id, 0, 4096), expectedId);
    EXPECT_EQ(head(id, kPage, 64), records('I'));
    const Bytes header = page(0, block, 1);
    EXPECT_EQ(head(header, 0, 1024), head(image, 0, 1024));
    EXPECT_EQ(head(header, kPage, 64), records('H'));
    // Section 0 on pages 2-3, the empty section 1 skipped, section 2 on 4-6, section 3 on 7.
    const struct {
      uint32_t page;
      uint8_t section;
      size_t offset;
      size_t bytes;
    } code[] = {{2, 0, 512, kPage},           {3, 0, 512 + kPage, kPage}, {4, 2, 512 + 2 * kPage, kPage},
                {5, 2, 512 + 3 * kPage, kPage}, {6, 2, 512 + 4 * kPage, kPage}, {7, 3, 512 + 5 * kPage, 4096}};
    for (const auto& c : code) {
      const Bytes p = page(0, block, c.page);
      EXPECT_EQ(head(p, 0, c.bytes), head(image, c.offset, c.bytes)) << c.page;
      EXPECT_EQ(head(p, c.bytes, kPage - c.bytes), Bytes(kPage - c.bytes, 0)) << c.page;
      EXPECT_EQ(head(p, kPage, 64), records('C', c.section)) << c.page;
    }
    const Bytes trailer = page(0, block, 8);
    EXPECT_EQ(head(trailer, 0, 2560), head(image, image.size() - 2560, 2560));
    EXPECT_EQ(head(trailer, kPage, 64), records('S'));
    const Bytes pad = page(0, block, 9);
    EXPECT_EQ(head(pad, 0, 8192), head(page(0, 10, 9), 0, 8192)) << "the old pad page's first 8192 bytes";
    EXPECT_EQ(head(pad, 8192, kPage - 8192), Bytes(kPage - 8192, 0));
    EXPECT_EQ(head(pad, kPage, 64), records('A'));
    EXPECT_EQ(page(0, block, 10)[0], 0xFF) << "the code-pointer page waits for its table";
  }
  EXPECT_EQ(w->PageCache.size(), 11u);
  ASSERT_NE(w->SavedCodePointerPage, nullptr);

  // The code-pointer page with the block table of both slots of CE 0.
  w->WorkBlocks = {{0, 21}, {0, 20}};
  IntMemMgr table(2 * w->LogicalCECount, 1);
  table.MemSet(-1);
  table.Set(20, 0, 0);
  table.Set(21, 1, 0);
  const uint32_t before = cmd->CodeWriteSettings[6];
  ASSERT_EQ(w->uvsUpdateCodePointerPage(0, 2, table), 0);
  ASSERT_EQ(w->uvsUpdateCodePointerPage(1, 2, table), 0);
  EXPECT_EQ(cmd->CodeWriteSettings[6], before + 2);
  for (uint32_t block : {21u, 20u}) {
    const Bytes cp = page(0, block, 10);
    EXPECT_EQ(cp[0], 'C');
    EXPECT_EQ(cp[1], 'P');
    EXPECT_EQ(le16(cp.data() + 272), 20);
    EXPECT_EQ(le16(cp.data() + 274), 21);
    EXPECT_EQ(le32(cp.data() + 4), pageCrc(cp.data(), 4));
    // The old record's first bytes, byte 4 matched to the block.
    const Bytes oldRecord = head(page(0, 10, 10), kPage, 7);
    EXPECT_EQ(cp[kPage + 4] & 1, block & 1);
    EXPECT_EQ(head(cp, kPage, 4), head(oldRecord, 0, 4));
  }
  EXPECT_NE(cmd->logText().find("Write CodePointer success in CE 0 Block21 \n"), std::string::npos);

  // The drive boots the first block that checks: with the old ones gone, the new image's.
  ASSERT_EQ(erase(0, 10), 0);
  ASSERT_EQ(cmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
  EXPECT_EQ(drive().spec().revision, "KLU1B06");
}

TEST_F(CodeWrite7871, HynixTablePagesTheRestoredRetryRecordPageAndTheLdpcModeOfEachPage) {
  // 255 spare bytes in the part's row: pages of 16639 bytes, so the ID page's frames (4159 bytes)
  // take ECC mode 6, and the pages of that mode show apart from those of mode 7.
  useDatabase(testsupport::flashInfoHeader() +
              withParams(testsupport::flashPartRow(FlashPart::Hynix3dTlc), {{35, 255}}));
  ASSERT_NO_FATAL_FAILURE(ready(FlashPart::Hynix3dTlc));
  ASSERT_EQ(cmd->GetFH()->PageSize, 16384 + 255);
  // The block read holds two table pages and a retry-record page of its own.
  sim::c7871::CodeBlock old = testsupport::firmwareCodeBlock("KLU1B05");
  old.hynixTable = Bytes(kPage + 1, 0x33);
  old.retryRecords.resize(kPage);
  for (size_t i = 0; i < old.retryRecords.size(); ++i) old.retryRecords[i] = static_cast<uint8_t>(i * 11 + i / 97);
  sim::c7871::writeCodeBlock(drive(), 0, 20, old);
  const Bytes table = testsupport::hynixTableFile(2 * kPage);
  w->initialContentFromFile(nullptr, nullptr, table.data(), 2 * kPage);
  ASSERT_EQ(readPass(0, 20), CuvsISP7871::kWritten);
  // ID, header, six code pages, trailer, pad, two table pages, retry-record and code-pointer pages.
  ASSERT_EQ(w->CodePageCount, 14u);
  clearLogs();
  ASSERT_EQ(writePass(0, 21), CuvsISP7871::kWritten);

  // Each page goes with its LDPC mode: the ID page's mode for the code, pad, table and
  // retry-record pages, mode 7 for the ID, header and trailer pages.
  std::string order;
  for (const Bytes& b : tunnelHeads()) {
    char t[16];
    if (b[2] == 0x15) std::snprintf(t, sizeof t, "L%u ", unsigned{b[3]});
    else if (b[2] == 0xEF) std::snprintf(t, sizeof t, "W%u ", unsigned{le16(&b[7])});
    else continue;
    order += t;
  }
  EXPECT_EQ(order, "L7 W0 L7 W1 L6 W2 L6 W3 L6 W4 L6 W5 L6 W6 L6 W7 L7 W8 L6 W9 L6 W10 L6 W11 L6 W12 ");
  // The per-frame dummy counts of the mode ride along: three frames of 4384 and of 4736 bytes.
  size_t modes = 0;
  for (const Bytes& l : tunnelled(0x15)) {
    ASSERT_EQ(l.size(), 512u + 512u);
    EXPECT_EQ(l[4], 1);
    const std::vector<uint16_t> counts = l[3] == 6 ? std::vector<uint16_t>{1162, 1162, 1163}
                                                   : std::vector<uint16_t>{810, 810, 811};
    for (size_t k = 0; k < counts.size(); ++k) EXPECT_EQ(le16(&l[512 + 2 * k]), counts[k]) << unsigned{l[3]} << k;
    ++modes;
  }
  EXPECT_EQ(modes, 13u);

  // The table of exactly two pages in two pages, then the retry-record page as the block read had it.
  const Bytes id = page(0, 21, 0);
  EXPECT_EQ(Bytes(id.begin() + 216, id.begin() + 219), (Bytes{10, 0, 2}));
  EXPECT_EQ(le16(&id[223]), 12) << "the retry-record page";
  EXPECT_EQ(id[225], 4 * 400 / 4096 + 1);
  EXPECT_EQ(le16(&id[36]), 13) << "the code-pointer page";
  EXPECT_EQ(le32(id.data() + 20), pageCrc(id.data(), 20));
  for (uint32_t k = 0; k < 2; ++k) {
    const Bytes t = page(0, 21, 10 + k);
    EXPECT_EQ(head(t, 0, kPage), head(table, k * kPage, kPage)) << k;
    EXPECT_EQ(head(t, kPage, 64), records('T')) << k;
  }
  const Bytes retry = page(0, 21, 12);
  EXPECT_EQ(head(retry, 0, kPage), old.retryRecords);
  EXPECT_EQ(head(retry, kPage, 64), records('R'));
  EXPECT_EQ(page(0, 21, 13)[0], 0xFF) << "the code-pointer page waits for its table";

  // With its code-pointer page the block boots the new image once the old blocks are gone.
  w->WorkBlocks = {{0, 21}};
  IntMemMgr slots(2 * w->LogicalCECount, 1);
  slots.MemSet(-1);
  slots.Set(21, 0, 0);
  ASSERT_EQ(w->uvsUpdateCodePointerPage(0, 1, slots), 0);
  for (const auto& [ce, block] : w->FwBlocks) ASSERT_EQ(erase(uint8_t(ce), uint16_t(block)), 0);
  ASSERT_EQ(cmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
  EXPECT_EQ(drive().spec().revision, "KLU1B06");
}

namespace {

struct UpdateCase {
  const char* name;
  FlashPart part;
  std::function<void(CuvsISP7871&, sim::Drive&)> arrange;
  int result;
  const char* boots;  // the version a jump to the firmware boots afterwards
  std::vector<std::pair<int, int>> dummyFails = {};  // (CE, block) of the dummy fills that fail
};

}  // namespace

TEST_F(CodeWrite7871, TheUpdateWritesTheBlocksInItsOrderAndBootsTheNewImage) {
  const auto none = [](CuvsISP7871&, sim::Drive&) {};
  const UpdateCase cases[] = {
      {"other flash: four blocks", FlashPart::ToshibaMlc, none, 0, "KLU1B06"},
      {"Hynix flash: four blocks", FlashPart::Hynix3dTlc, none, 0, "KLU1B06"},
      {"11 bits in one KiB read back", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, sim::Drive& d) { sim::nand::setReadBitFlips(d, 0, 0, 20, 4, {0, 11}); }, -1, "KLU1B05"},
      // The read-back takes a page within its ten bits a KiB; the boot code reads the same bits
      // flipped in every block, its section check fails, and with the old blocks gone the drive
      // stays in its boot code. The write answers 0: only the update's end check sees what runs.
      {"10 bits in every KiB read back", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, sim::Drive& d) {
         for (uint8_t ce : {0, 1})
           for (uint32_t block : {10u, 20u}) sim::nand::setReadBitFlips(d, ce, 0, block, 4, std::vector<uint32_t>(16, 10));
       },
       0, "1100"},
      {"a code-pointer page that does not program", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, sim::Drive& d) { sim::nand::setProgramFails(d, 0, 0, 20, 10); }, 9, "KLU1B05"},
      {"a pre-erase that fails", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, sim::Drive& d) { sim::nand::setEraseFails(d, 1, 0, 20); }, 8, "KLU1B05"},
      {"a block erase that fails", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, sim::Drive& d) { sim::nand::setEraseFails(d, 0, 0, 20); }, 8, "KLU1B05"},
      // The code blocks are written and checked by then: the fill goes on and the update stands.
      {"a dummy page that does not program", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, sim::Drive& d) { sim::nand::setProgramFails(d, 1, 0, 20, 30); }, 0, "KLU1B06", {{1, 20}}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ready(c.part));
    c.arrange(*w, drive());
    const uint32_t before = cmd->CodeWriteSettings[6];
    ASSERT_EQ(w->uvs7871UpdateFw(image.data(), 0, 0, nullptr, 0), c.result);
    const std::string log = cmd->logText();
    if (c.result == 0) {
      // Table CE 0 = [10, 20], CE 1 = [10, 20]; the higher block of each CE first.
      EXPECT_EQ(w->WorkBlocks, (Pairs{{0, 20}, {0, 10}, {1, 20}, {1, 10}}));
      const size_t erase1 = log.find("*******Erase CE1 BLK10******* \n");
      const size_t erase0 = log.find("*******Erase CE0 BLK20******* \n");
      EXPECT_LT(erase1, erase0) << "the blocks off CE 0 are erased first";
      EXPECT_NE(log.find("Read from Flash success! ce  0 ,blk    20 ,page     0\n"), std::string::npos);
      for (const auto& [ce, block] : w->WorkBlocks) {
        EXPECT_EQ(page(ce, block, 0)[kPage + 6], 'I') << ce << "/" << block;
        EXPECT_EQ(page(ce, block, w->CodePageCount)[0], 0xAA) << "dummy pages " << ce << "/" << block;
        EXPECT_EQ(le16(page(ce, block, w->CodePageCount - 1).data() + 272), 10);
      }
      const uint32_t dummies = 4 - uint32_t(c.dummyFails.size());
      EXPECT_EQ(cmd->CodeWriteSettings[6], before + 4 + dummies);
      EXPECT_EQ(w->DummyBlockCount, dummies);
      // Each block of the table gets its line, the fill from the page behind the code block on.
      for (const auto& [ce, block] : w->WorkBlocks) {
        char line[96];
        std::snprintf(line, sizeof line, "Write Dummy Page, ce %2d ,blk %5d ,page %5u ~ page    64 \n", ce, block,
                      w->CodePageCount);
        EXPECT_NE(log.find(line), std::string::npos) << line;
        const bool fails = std::find(c.dummyFails.begin(), c.dummyFails.end(), std::make_pair(ce, block)) !=
                           c.dummyFails.end();
        std::snprintf(line, sizeof line, "Write Dummy %s in CE%2d Block%2d", fails ? "FAIL" : "success", ce, block);
        EXPECT_NE(log.find(line), std::string::npos) << line;
        if (fails) {
          EXPECT_NE(w->WriteDummyCode(ce, block), 0) << "the status of the write that failed";
        }
      }
      EXPECT_LT(log.find("Write Dummy Page"), log.find("Write success in CE 0 Block20 \n"))
          << "the fill comes before the closing lines";
    }
    if (c.result == -1) {
      EXPECT_NE(log.find("*******CE0 BLK20 write code fail******* \n"), std::string::npos);
      EXPECT_EQ(page(0, 20, 0)[kPage + 6], 0xFF) << "erased again";
    }
    ASSERT_EQ(cmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
    EXPECT_EQ(drive().spec().revision, c.boots);
  }
}

TEST_F(CodeWrite7871, RefusalsSendNothingAndAFailedReadErasesNothing) {
  const Bytes noMark = [this] {
    Bytes b = image;
    b[3] ^= 1;
    return b;
  }();
  const Bytes sectors33 = testsupport::codeImage("KLU1B06", {33, 64});
  // What makes the read pass of (0, 20) fail, and the page where it stops.
  struct ReadFault {
    std::function<void(CuvsISP7871&, sim::Drive&)> arrange;
    uint16_t page;
    uint8_t sub;  // the read's sub-op
    bool threeD;
  };
  const ReadFault noId{[this](CuvsISP7871&, sim::Drive&) {
                         Bytes pageBytes(kPage + 512, 0x5A);
                         ASSERT_EQ(erase(0, 20), 0);
                         ASSERT_EQ(cmd->ST_DirectPageWrite(1, cmd->GetHandle(), 0, 0, 0, 20, 0, 1, 0, 0, 0, kPage + 512,
                                                           0, pageBytes.data(), 0, 0, 0, 0, 0, false),
                                   0);
                       },
                       10, 0xF8, false};
  const ReadFault frameFails{[](CuvsISP7871&, sim::Drive& d) { sim::nand::setReadFails(d, 0, 0, 20, 1); }, 1, 0xF8,
                             false};
  const ReadFault threeDFails{[](CuvsISP7871& w, sim::Drive& d) {
                                testsupport::markThreeDFlash(d);
                                w.FrameRead3D = 1;
                                sim::nand::setReadFails(d, 0, 0, 20, 4);
                              },
                              4, 0xFF, true};
  struct Case {
    const char* name;
    FlashPart part;
    std::function<void(CuvsISP7871&, FH_Paramater&)> arrange;
    const Bytes* image;
    int result;
    const ReadFault* readFault;  // the read pass fails: before anything is erased
  };
  const Case cases[] = {
      {"three firmware blocks", FlashPart::ToshibaMlc, [](CuvsISP7871& w, FH_Paramater&) { w.FwBlocks.pop_back(); },
       &image, 7, nullptr},
      // The pre-erase would take every block of the old image before the first new one is written.
      {"all four firmware blocks on CE 1", FlashPart::ToshibaMlc,
       [](CuvsISP7871& w, FH_Paramater&) { w.FwBlocks = {{1, 10}, {1, 20}, {1, 11}, {1, 21}}; }, &image, 7, nullptr},
      {"no mark", FlashPart::ToshibaMlc, nullptr, &noMark, 3, nullptr},
      {"sections past the code length", FlashPart::ToshibaMlc,
       [&](CuvsISP7871& w, FH_Paramater&) { w.CodeLength -= 1; }, &image, 3, nullptr},
      {"a 33-sector section on 16 KiB pages", FlashPart::ToshibaMlc, nullptr, &sectors33, 3, nullptr},
      {"4 KiB pages", FlashPart::ToshibaMlc, [](CuvsISP7871&, FH_Paramater& f) { f.PageSizeK = 4; }, &image, -1,
       nullptr},
      {"Hynix with 8 KiB pages", FlashPart::Hynix3dTlc, [](CuvsISP7871&, FH_Paramater& f) { f.PageSizeK = 8; },
       &image, -1, nullptr},
      {"Hynix with 41 logical CEs", FlashPart::Hynix3dTlc, [](CuvsISP7871& w, FH_Paramater&) { w.LogicalCECount = 41; },
       &image, -1, nullptr},
      {"32 KiB pages of seven mode-7 frames", FlashPart::ToshibaMlc,
       [](CuvsISP7871&, FH_Paramater& f) {
         f.PageSizeK = 32;
         f.PageSize = 7 * 4736 + 100;
       },
       &image, -1, nullptr},
      // The part's own record: 32768 bytes a page with no spare, six frames of mode 7.
      {"a part of 32 KiB pages", FlashPart::ToshibaMlc32k, nullptr, &image, -1, nullptr},
      {"no plane count", FlashPart::ToshibaMlc, [](CuvsISP7871&, FH_Paramater& f) { f.Plane() = 0; }, &image, -1,
       nullptr},
      {"page 0 of the read block without its ID", FlashPart::ToshibaMlc, nullptr, &image, -1, &noId},
      {"a frame read of the read pass that fails", FlashPart::ToshibaMlc, nullptr, &image, -1, &frameFails},
      {"a 3-D page read of the read pass that fails", FlashPart::ToshibaMlc, nullptr, &image, -1, &threeDFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ready(c.part));
    const Bytes oldBlock20 = page(0, 20, 0);
    if (c.readFault) {
      ASSERT_NO_FATAL_FAILURE(c.readFault->arrange(*w, drive()));
    }
    const Bytes readBlock = page(0, 20, 0);
    w->CodeLength = uint32_t(c.image->size());
    if (c.arrange) c.arrange(*w, *cmd->GetFH());
    clearLogs();
    const Bytes oldBlock10 = page(0, 10, 0);
    EXPECT_EQ(w->uvs7871UpdateFw(c.image->data(), 0, 0, nullptr, 0), c.result);
    if (c.part == FlashPart::ToshibaMlc32k) {
      EXPECT_EQ(cmd->GetFH()->PageSizeK, 32);
      EXPECT_NE(cmd->logText().find("Code write refused: frames the ID page cannot describe\n"), std::string::npos);
    }
    if (!c.readFault) {
      EXPECT_EQ(tunnelHeads(), std::vector<Bytes>{}) << "nothing reached the flash";
      EXPECT_EQ(page(0, 20, 0), oldBlock20);
      continue;
    }
    EXPECT_EQ(page(0, 20, 0), readBlock) << "the block read is not erased";
    EXPECT_EQ(page(0, 10, 0), oldBlock10);
    EXPECT_TRUE(tunnelHeads(0xCE).empty()) << "nothing erased, CE 1 neither";
    EXPECT_TRUE(tunnelHeads(0xEF).empty());
    // The pass read its pages in order up to the one that failed, and no further.
    std::vector<uint16_t> pages;
    uint8_t lastSub = 0;
    for (const Bytes& r : tunnelHeads()) {
      if (r[2] != 0xF8 && r[2] != 0xFF) continue;
      EXPECT_EQ(r[4], 0);
      EXPECT_EQ(le16(&r[5]), 20);
      EXPECT_EQ((r[9] & 0x04) != 0, c.readFault->threeD) << "the 3-D form";
      pages.push_back(le16(&r[7]));
      lastSub = r[2];
    }
    std::vector<uint16_t> upTo(c.readFault->page + 1u);
    for (size_t k = 0; k < upTo.size(); ++k) upTo[k] = static_cast<uint16_t>(k);
    EXPECT_EQ(pages, upTo);
    EXPECT_EQ(lastSub, c.readFault->sub);
    EXPECT_NE(cmd->logText().find("*******CE0 BLK20 read firmware block fail******* \n"), std::string::npos);
    ASSERT_EQ(cmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
    EXPECT_EQ(drive().spec().revision, "KLU1B05");
  }
}

TEST_F(CodeWrite7871, ACodePointerPageWhoseWriteOrReadCommandFailsIsNotWritten) {
  // The page's data reach the flash and read back alike; only the command's completion fails.
  for (uint8_t op : {uint8_t(0xEF), uint8_t(0xF8)}) {
    SCOPED_TRACE(op == 0xEF ? "the write" : "the read back");
    ASSERT_NO_FATAL_FAILURE(ready(FlashPart::ToshibaMlc));
    ASSERT_EQ(readPass(0, 20), CuvsISP7871::kWritten);
    ASSERT_EQ(writePass(0, 21), CuvsISP7871::kWritten);
    ASSERT_NE(w->SavedCodePointerPage, nullptr);
    sim::Fault f;
    f.kind = sim::Fault::Kind::CommandBlock;
    f.opcode = 0x06F600 | op;
    f.remaining = 1;
    drive().faults().add(f);
    EXPECT_EQ(w->WriteCPCode(w->SavedCodePointerPage.get(), 0, 21, cmd.get(), 1, 1, true),
              CuvsISP7871::kReadBackDiffers);
    drive().faults().clear();
    const Bytes stored = page(0, 21, w->CodePageCount - 1);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 2), Bytes({'C', 'P'})) << "the page's data landed";
  }
}

TEST_F(CodeWrite7871, AnImageFileShorterThanTheCodeLengthOrMissingWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(ready(FlashPart::ToshibaMlc));
  const std::string path = "code_image.bin";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size() - 1, f), image.size() - 1);
    std::fclose(f);
  }
  for (const char* p : {path.c_str(), "no_such_image.bin"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(w->writeFWCode(p, 0, 21, 0, nullptr, true, nullptr, false, false, false), CuvsISP7871::kRecordRefused);
    EXPECT_EQ(tunnelHeads(), std::vector<Bytes>{});
  }
  std::remove(path.c_str());
}

TEST_F(CodeWrite7871, FourBlocksOnCeZeroAreNamedByTheTableOfTheBlocksWritten) {
  // The table names CE 0's first two blocks, 10 and 11, and CE 1's slots stay empty. Every flash
  // gets the new code in all four: a block left erased would leave the next scan three.
  struct Case {
    FlashPart part;
    std::vector<uint32_t> written;  // blocks of CE 0 that hold the new code block
    size_t erases;
  } cases[] = {
      {FlashPart::ToshibaMlc, {11, 10, 21, 20}, 4},
      {FlashPart::MicronN28a, {11, 10, 21, 20}, 4},
      {FlashPart::Hynix3dTlc, {11, 10, 21, 20}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.part));
    layout = testsupport::FirmwareFlashLayout{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}};
    ASSERT_NO_FATAL_FAILURE(ready(c.part));
    ASSERT_EQ(w->uvs7871UpdateFw(image.data(), 0, 0, nullptr, 0), 0);
    EXPECT_EQ(w->WorkBlocks, (Pairs{{0, 11}, {0, 10}, {0, 21}, {0, 20}}));
    // Micron flash counts the table's blocks four to a block.
    const uint16_t unit = c.part == FlashPart::MicronN28a ? 4 : 1;
    for (uint32_t block : c.written) {
      const Bytes cp = page(0, block, w->CodePageCount - 1);
      EXPECT_EQ(le16(cp.data() + 272), 10 * unit) << block;
      EXPECT_EQ(le16(cp.data() + 274), 11 * unit) << block;
      EXPECT_EQ(Bytes(cp.begin() + 276, cp.begin() + 280), Bytes(CPdata + 276, CPdata + 280))
          << "CE 1's slots as the template has them";
    }
    // The dummy pages go into the blocks the table names, none into CE 1.
    EXPECT_EQ(w->DummyBlockCount, 2u);
    for (uint32_t block : {10u, 11u}) EXPECT_EQ(page(0, block, w->CodePageCount)[0], 0xAA) << block;
    // No pre-erase: CE 0's blocks only.
    const std::string log = cmd->logText();
    size_t erases = 0;
    for (size_t at = log.find("*******Erase CE"); at != std::string::npos; at = log.find("*******Erase CE", at + 1))
      ++erases;
    EXPECT_EQ(erases, c.erases);
    ASSERT_EQ(cmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
    EXPECT_EQ(drive().spec().revision, "KLU1B06");
  }
}

TEST_F(CodeWrite7871, OneLogicalCeKeepsTheUpdateInsideItsTwoEntryTable) {
  // One CE of one die (the part's row with one die of 64 blocks): one logical CE, whose table has
  // two entries; the CE-1 slots of the dummy fill lie past them (AddressSanitizer sees a read there).
  flashChanges = {{"ces", 1}, {"dies", 1}};
  useDatabase(testsupport::flashInfoHeader() +
              withParams(testsupport::flashPartRow(FlashPart::ToshibaMlc), {{11, 0}, {31, 64}, {32, 0}}));
  layout = testsupport::FirmwareFlashLayout{{{0, 10}, {0, 20}, {0, 11}, {0, 21}}, {}, {}};
  ASSERT_NO_FATAL_FAILURE(ready(FlashPart::ToshibaMlc));
  ASSERT_EQ(w->LogicalCECount, 1u);
  ASSERT_EQ(w->uvs7871UpdateFw(image.data(), 0, 0, nullptr, 0), 0);
  EXPECT_EQ(w->WorkBlocks, (Pairs{{0, 11}, {0, 10}, {0, 21}, {0, 20}}));
  const Bytes cp = page(0, 11, w->CodePageCount - 1);
  EXPECT_EQ(le16(cp.data() + 272), 10);
  EXPECT_EQ(le16(cp.data() + 274), 11);
  EXPECT_EQ(Bytes(cp.begin() + 276, cp.begin() + 280), Bytes(CPdata + 276, CPdata + 280))
      << "no slot of another logical CE";
  EXPECT_EQ(w->DummyBlockCount, 2u);
  for (uint32_t block : {10u, 11u}) EXPECT_EQ(page(0, block, w->CodePageCount)[0], 0xAA) << block;
  EXPECT_FALSE(tunnelHeads(0xEF).empty());
  for (const Bytes& b : tunnelHeads()) {
    if (b[2] == 0xEF || b[2] == 0xFF || b[2] == 0xF8 || b[2] == 0xCE) {
      EXPECT_EQ(b[4], 0) << "CE 0 only";
    }
  }
  ASSERT_EQ(cmd->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
  EXPECT_EQ(drive().spec().revision, "KLU1B06") << "the table names the block written";
}
