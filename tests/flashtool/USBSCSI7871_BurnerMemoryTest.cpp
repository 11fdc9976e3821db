// The 7871 class's burner load from an image in memory on the simulated 7871 drive: program RAM
// in chunks, the load from each running mode into each burner and its failures, and the pages and
// Hynix table the command object keeps for the sequencer code write.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "FirmwarePackage.h"

using namespace test7871;

namespace {

class BurnerMemory7871 : public Class7871 {
 protected:
  // The program-RAM chunks submitted, in order, with the data each carried.
  struct Chunk {
    Bytes block;
    size_t dataBytes;
  };
  std::vector<Chunk> chunks() {
    std::vector<Chunk> out;
    const auto p = phases();
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].cdb[2] == 0xC0 && p[i].dataOut.size() == 512 && p[i].dataOut[48] == 0x12)
        out.push_back({p[i].dataOut, i + 1 < p.size() ? p[i + 1].dataOut.size() : 0});
    return out;
  }
  size_t inquiries() {
    size_t n = 0;
    for (const auto& e : journal())
      if (!e.cdb.empty() && e.cdb[0] == 0x12) ++n;
    return n;
  }
};

}  // namespace

TEST_F(BurnerMemory7871, ProgramRamFromMemoryInChunks) {
  struct Row {
    const char* name;
    size_t size;
    std::vector<std::pair<uint8_t, uint8_t>> chunks;  // index, byte 49
    std::vector<size_t> bytes;
    const char* counts;  // the size line
  };
  const Row rows[] = {
      {"100 bytes: one last chunk", 100, {{0, 4}}, {100}, "Burner Code Size= 100 bytes. loop=0, remin.=100\n"},
      {"131072 bytes: two chunks, the second the last, no remainder", 131072, {{0, 0}, {1, 4}}, {65536, 65536},
       "Burner Code Size= 131072 bytes. loop=2, remin.=0\n"},
      {"204800 bytes: three full chunks and 8192 bytes at index 3", 204800, {{0, 0}, {1, 0}, {2, 0}, {3, 4}},
       {65536, 65536, 65536, 8192}, "Burner Code Size= 204800 bytes. loop=3, remin.=8192\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = keyedBootCode();
    const Bytes image = testsupport::burnerImage(3, r.size);
    const uint64_t start = now();
    EXPECT_EQ(c->USB_ISPProgPRAM(image.data(), static_cast<uint32_t>(image.size())), 0);
    EXPECT_GE(now() - start, 500u);
    const auto sent = chunks();
    ASSERT_EQ(sent.size(), r.chunks.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].block, block(0xD1, uint32_t(r.bytes[i] / 4), 0x12,
                                     {{49, r.chunks[i].second}, {54, r.chunks[i].first}}))
          << i;
      EXPECT_EQ(sent[i].dataBytes, r.bytes[i]) << i;
    }
    EXPECT_EQ(sim::c7871::programRam(drive()), image);
    const std::string log = c->logText();
    EXPECT_NE(log.find(std::string("ISP Program Burner:  (Bin No Header)\n") + r.counts), std::string::npos) << log;
    EXPECT_NE(log.find("ISP Prog Burner Code OK.\n"), std::string::npos);
    EXPECT_EQ(count(log, " done\n"), r.size / 65536 + (r.size % 65536 ? 1 : 0));
  }
}

TEST_F(BurnerMemory7871, ProgramRamFromMemoryRefusesWhatItCannotSend) {
  auto c = keyedBootCode();
  const Bytes image = testsupport::burnerImage(3, 1000);
  struct Row {
    const char* name;
    const uint8_t* data;
    uint32_t length;
    const char* line;
  };
  const Row rows[] = {
      // The chunk index would wrap past 255 and the tail overwrite the start. The length alone
      // decides: the buffer is never read.
      {"more than 256 chunks", image.data(), 256u * 65536u + 1u,
       "Burner Code Size= 16777217 bytes. loop=256, remin.=1\n"},
      {"no image", nullptr, 1000, "no burner image (1000 bytes)"},
      {"an empty image", image.data(), 0, "no burner image (0 bytes)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    EXPECT_EQ(c->USB_ISPProgPRAM(r.data, r.length), 1);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(now(), start);
    EXPECT_NE(c->logText().find(r.line), std::string::npos) << c->logText();
  }
  EXPECT_EQ(count(c->logText(), "ISP Prog Burner Code OK."), 0u);

  // A failing chunk ends the load at once: a full one by its index, the remainder by its line.
  struct Failure {
    size_t size;
    int after;
    const char* line;
    size_t sent;
  };
  for (const Failure& f : {Failure{204800, 1, "ISP Program Burner Code Failed_loop:1 !!\n", 2},
                           Failure{204800, 3, "ISP Program Burner Code Failed_lasted !!\n", 4}}) {
    SCOPED_TRACE(f.line);
    auto d = keyedBootCode();
    failBlock(0x12, f.after);
    const Bytes big = testsupport::burnerImage(3, f.size);
    EXPECT_EQ(d->USB_ISPProgPRAM(big.data(), static_cast<uint32_t>(big.size())), 1);
    EXPECT_EQ(chunks().size(), f.sent);
    const std::string log = d->logText();
    EXPECT_NE(log.find(f.line), std::string::npos) << log;
    EXPECT_EQ(log.find("ISP Prog Burner Code OK."), std::string::npos);
  }
}

TEST_F(BurnerMemory7871, InitDriveFromEachModeIntoEachBurner) {
  struct Row {
    const char* name;
    Mode start;
    Bytes image;
    int result;
    Mode after;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const Row rows[] = {
      {"from firmware: back to the boot code first", Mode::Firmware, testsupport::burnerImage(3, 70000), 1,
       Mode::Burner, {}, {"DETECT IN BURNER", "Load", "JUMP BOOT FAIL"}},
      {"from the burner: back to the boot code first", Mode::Burner, testsupport::burnerImage(3, 70000), 1,
       Mode::Burner, {"=====>DETECT IN BURNER, TRY JUMP BOOT"}, {"DETECT IN FW", "Load"}},
      {"from the boot code", Mode::BootCode, testsupport::burnerImage(3, 5000), 1, Mode::Burner, {},
       {"DETECT", "Load"}},
      {"into the firmware burner", Mode::BootCode, testsupport::burnerImage(6, 5000), 1, Mode::FirmwareBurner,
       {"Load FW burner pass"}, {"jump ISP fail"}},
      {"into the RMA burner", Mode::Firmware, testsupport::burnerImage(7, 70000), 1, Mode::RmaBurner,
       {"Load RMA burner pass"}, {"jump ISP fail"}},
      // The drive stays in its boot code (mode 2).
      {"a corrupt burner", Mode::BootCode, testsupport::corruptBurnerImage(3, 70000), 0, Mode::BootCode,
       {"Load burner pass but jump ISP fail...."}, {"Load FW", "Load RMA"}},
  };
  // No flash database in the folder: the load from memory goes on without the flash record.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.start);
    EXPECT_EQ(c->Dev_InitDrive(r.image.data(), static_cast<uint32_t>(r.image.size())), r.result);
    EXPECT_EQ(sim::c7871::mode(drive()), r.after);
    EXPECT_EQ(c->RunningMode, static_cast<uint32_t>(r.after));
    if (r.result == 1) {
      EXPECT_EQ(sim::c7871::programRam(drive()), r.image);
    }
    const std::string log = c->logText();
    for (const auto& l : r.lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    for (const auto& l : r.absent) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    if (r.start == Mode::Firmware) {
      // The line carries the time since the object began, and the jump back follows it.
      EXPECT_TRUE(std::regex_search(log, std::regex("\\d\\d:\\d\\d:\\d\\d:=====>DETECT IN FW, TRY JUMP BOOT")))
          << log;
      bool jumped = false;
      for (const auto& e : journal())
        if (e.cdb == cdb16({0x06, 0xB3, 0x01})) jumped = true;
      EXPECT_TRUE(jumped);
    }
  }
}

TEST_F(BurnerMemory7871, InitDriveFailures) {
  const Bytes image = testsupport::burnerImage(3, 5000);
  struct Row {
    const char* name;
    Mode start;
    uint8_t failedSub;
    const char* line;
    size_t chunksSent;
    Mode mode;  // the drive's afterwards
  };
  const Row rows[] = {
      {"the jump back from firmware", Mode::Firmware, 0x02, "JUMP BOOT FAIL", 0, Mode::Firmware},
      {"a chunk", Mode::BootCode, 0x12, "### Err: ISP program fail\n", 1, Mode::BootCode},
      {"the jump into the burner", Mode::BootCode, 0x02, "Load burner pass but jump ISP fail..", 1, Mode::BootCode},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.start);
    failBlock(r.failedSub);
    EXPECT_EQ(c->Dev_InitDrive(image.data(), static_cast<uint32_t>(image.size())), 0);
    EXPECT_EQ(chunks().size(), r.chunksSent);
    EXPECT_EQ(sim::c7871::mode(drive()), r.mode);
    const std::string log = c->logText();
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    EXPECT_EQ(log.find("Load burner pass but jump ISP fail...."), std::string::npos) << log;
  }
}

TEST_F(BurnerMemory7871, AFailedModeReadAfterTheJumpIsStoredAndFails) {
  const Bytes image = testsupport::burnerImage(3, 5000);
  // The INQUIRYs of a whole load; the last one reads the burner's mode.
  auto c = open(Mode::BootCode);
  EXPECT_EQ(c->Dev_InitDrive(image.data(), static_cast<uint32_t>(image.size())), 1);
  const size_t reads = inquiries();
  ASSERT_GE(reads, 2u);

  auto d = open(Mode::BootCode);
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.opcode = 0x12;
  f.after = static_cast<int>(reads - 1);
  drive().faults().add(f);
  EXPECT_EQ(d->Dev_InitDrive(image.data(), static_cast<uint32_t>(image.size())), 0);
  EXPECT_EQ(d->RunningMode, 0u);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);
  EXPECT_NE(d->logText().find("Load burner pass but jump ISP fail...."), std::string::npos) << d->logText();
}

TEST_F(BurnerMemory7871, InitDriveSendsTheKeyFirst) {
  const Bytes image = testsupport::burnerImage(6, 5000);
  auto c = open(Mode::Firmware);
  EXPECT_TRUE(c->InitDrive(image.data(), static_cast<uint32_t>(image.size())));
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::FirmwareBurner);

  // A refused key ends it before anything else.
  auto d = open(Mode::BootCode);
  failBlock(0x00);
  EXPECT_FALSE(d->InitDrive(image.data(), static_cast<uint32_t>(image.size())));
  EXPECT_NE(d->logText().find("Send APKey Fail.."), std::string::npos);
  EXPECT_EQ(phaseList(phases()), "C0 C1 C3 ");
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
}

TEST_F(BurnerMemory7871, PagesAndTheHynixTableAreCopiedIn) {
  auto c = open(Mode::BootCode);
  Bytes id(4096), pad(8192);
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(i * 5 + 1);
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = uint8_t(i * 3 + 2);
  const Bytes first = {1, 2, 3, 4, 5};
  c->initialContentFromFile(id.data(), pad.data(), first.data(), 5);
  EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), id);
  EXPECT_EQ(Bytes(c->PadPage, c->PadPage + 8192), pad);
  ASSERT_NE(c->HynixTable, nullptr);
  EXPECT_EQ(Bytes(c->HynixTable, c->HynixTable + 5), first);
  EXPECT_EQ(c->HynixTableLength, 5u);

  // No table, or a length of 0: the earlier copy stays; the pages are replaced each time.
  struct Keep {
    const uint8_t* table;
    uint32_t length;
  };
  const Bytes other(64, 0xAB);
  for (const Keep k : {Keep{nullptr, 64}, Keep{other.data(), 0}}) {
    const uint8_t* before = c->HynixTable;
    std::fill(id.begin(), id.end(), uint8_t(k.length + 7));
    c->initialContentFromFile(id.data(), pad.data(), k.table, k.length);
    EXPECT_EQ(c->HynixTable, before);
    EXPECT_EQ(Bytes(c->HynixTable, c->HynixTable + 5), first);
    EXPECT_EQ(c->HynixTableLength, 5u);
    EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), id);
  }

  // A second table replaces the first (the sanitizer run's leak check sees the first freed).
  c->initialContentFromFile(id.data(), pad.data(), other.data(), 64);
  EXPECT_EQ(Bytes(c->HynixTable, c->HynixTable + 64), other);
  EXPECT_EQ(c->HynixTableLength, 64u);
  // The copy is the object's own.
  EXPECT_NE(c->HynixTable, other.data());

  // A page not given stays as it was.
  c->initialContentFromFile(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), id);
  EXPECT_EQ(Bytes(c->PadPage, c->PadPage + 8192), pad);
  EXPECT_TRUE(journal().empty());
}
