// The 7871 class's burner load from an image in memory on the simulated 7871 drive: program RAM
// in chunks, the load from each running mode into each burner and its failures, and the pages and
// Hynix table the command object keeps for the sequencer code write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "FirmwarePackage.h"
#include "UFW_ST/PageTemplates.h"

using namespace test7871;

namespace {

// Turns the simulated drive's journal back into the program-RAM transfers that caused it, so that
// the cases can compare what was sent with the image they passed in.
class BurnerMemory7871 : public Class7871 {
 protected:
  // The program-RAM chunks submitted, in order, with the data each carried.
  struct Chunk {
    Bytes block;
    size_t dataBytes;
  };
  // A transfer is a 512-byte command block with 0x12 in byte 48, followed by its data in the next
  // phase. The size is tested before byte 48 is read. A block that is the last phase, for example
  // a refused one, still counts, with 0 data bytes.
  std::vector<Chunk> chunks() {
    std::vector<Chunk> out;
    const auto p = phases();
    for (size_t i = 0; i < p.size(); ++i)
      if (p[i].cdb[2] == 0xC0 && p[i].dataOut.size() == 512 && p[i].dataOut[48] == 0x12)
        out.push_back({p[i].dataOut, i + 1 < p.size() ? p[i + 1].dataOut.size() : 0});
    return out;
  }
  // Counts by the SCSI opcode in byte 0 of the CDB; this 0x12 is INQUIRY and has nothing to do
  // with the 0x12 in byte 48 of a command block. Entries without a CDB are skipped before the
  // index is used.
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
  // The image is cut into pieces of 65536 bytes, and byte 49 is 4 on the last one only. 204800 is
  // 3 * 65536 + 8192, so a fourth piece carries the mark; 131072 leaves no remainder, so the
  // second full piece has to carry it.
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
    // The load waits at least 500 units of virtual time before it returns; the MP-bin load further
    // down is checked for the opposite.
    EXPECT_GE(now() - start, 500u);
    const auto sent = chunks();
    ASSERT_EQ(sent.size(), r.chunks.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      // The block gives the length in 4-byte units: 16384 for a full chunk, 2048 for the 8192-byte
      // tail. Byte 54 is the chunk's index, from which the drive knows where the data belongs.
      EXPECT_EQ(sent[i].block, block(0xD1, uint32_t(r.bytes[i] / 4), 0x12,
                                     {{49, r.chunks[i].second}, {54, r.chunks[i].first}}))
          << i;
      EXPECT_EQ(sent[i].dataBytes, r.bytes[i]) << i;
    }
    EXPECT_EQ(sim::c7871::programRam(drive()), image);
    const std::string log = c->logText();
    EXPECT_NE(log.find(std::string("ISP Program Burner:  (Bin No Header)\n") + r.counts), std::string::npos) << log;
    EXPECT_NE(log.find("ISP Prog Burner Code OK.\n"), std::string::npos);
    // One " done" line per chunk: 204800 bytes give 3 for the full ones plus 1 for the remainder,
    // 131072 give 2 plus 0.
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
    // All rows share one object, so the journal is emptied to show that this row alone sent
    // nothing. The unchanged clock shows that a refusal does not wait either.
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    EXPECT_EQ(c->USB_ISPProgPRAM(r.data, r.length), 1);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(now(), start);
    EXPECT_NE(c->logText().find(r.line), std::string::npos) << c->logText();
  }
  // The log has grown over the three rows, so one count at the end covers them all.
  EXPECT_EQ(count(c->logText(), "ISP Prog Burner Code OK."), 0u);

  // A failing chunk ends the load at once: a full one by its index, the remainder by its line.
  struct Failure {
    size_t size;
    // How many chunk blocks pass before one fails. With 204800 bytes, 1 lets index 0 through and
    // fails index 1; 3 lets the full chunks through and fails the remainder.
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
    // The failing block is in the journal as well, so the count is one more than the number let
    // through, and nothing may follow it.
    EXPECT_EQ(chunks().size(), f.sent);
    const std::string log = d->logText();
    EXPECT_NE(log.find(f.line), std::string::npos) << log;
    EXPECT_EQ(log.find("ISP Prog Burner Code OK."), std::string::npos);
  }
}

TEST_F(BurnerMemory7871, InitDriveFromEachModeIntoEachBurner) {
  // Each row names the mode before the load, the image, and the mode the drive must end in.
  // Dev_InitDrive returns 1 for success and 0 for failure, the reverse of USB_ISPProgPRAM.
  struct Row {
    const char* name;
    Mode start;
    Bytes image;
    int result;
    Mode after;
    std::vector<std::string> lines;
    // Text that must not appear, to prove the other branches stayed out: a load from the boot
    // code, for instance, must not mention any detection.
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
    // The object keeps the mode it last read, and after the load it must agree with the drive,
    // also when the jump failed and the drive is still in its boot code.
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
      // The jump back is recognised by its own CDB, 06 B3 01, wherever it stands in the journal,
      // since other requests surround it.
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
    // Byte 48 of the command block to fail. 0x02 appears twice: started from firmware it hits the
    // jump back to the boot code, started from the boot code it hits the jump into the burner.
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
    // Set after open(), so that the fault can only strike requests of the load itself.
    failBlock(r.failedSub);
    EXPECT_EQ(c->Dev_InitDrive(image.data(), static_cast<uint32_t>(image.size())), 0);
    // A failed jump back must stop the load before any chunk goes out, while a failed chunk is
    // itself counted.
    EXPECT_EQ(chunks().size(), r.chunksSent);
    EXPECT_EQ(sim::c7871::mode(drive()), r.mode);
    const std::string log = c->logText();
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    // A refused jump logs two dots, a jump that was accepted but left the wrong mode logs four.
    // The two-dot text is also found inside the four-dot one, so the longer form has to be ruled
    // out separately.
    EXPECT_EQ(log.find("Load burner pass but jump ISP fail...."), std::string::npos) << log;
  }
}

TEST_F(BurnerMemory7871, AFailedModeReadAfterTheJumpIsStoredAndFails) {
  const Bytes image = testsupport::burnerImage(3, 5000);
  // The INQUIRYs of a whole load; the last one reads the burner's mode.
  auto c = open(Mode::BootCode);
  EXPECT_EQ(c->Dev_InitDrive(image.data(), static_cast<uint32_t>(image.size())), 1);
  const size_t reads = inquiries();
  // With fewer than two reads there would be none before the jump to let through, and the fault
  // below would hit the wrong one.
  ASSERT_GE(reads, 2u);

  auto d = open(Mode::BootCode);
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.opcode = 0x12;
  // Lets all reads but the last succeed: if the first load needed 4, three pass and the fourth
  // fails. The number is measured rather than fixed, so it follows the load if its reads change.
  f.after = static_cast<int>(reads - 1);
  drive().faults().add(f);
  EXPECT_EQ(d->Dev_InitDrive(image.data(), static_cast<uint32_t>(image.size())), 0);
  // The stored mode becomes 0 although the drive really runs the burner. After this failure
  // RunningMode says nothing about the drive, and the load counts as failed.
  EXPECT_EQ(d->RunningMode, 0u);
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Burner);
  EXPECT_NE(d->logText().find("Load burner pass but jump ISP fail...."), std::string::npos) << d->logText();
}

// InitDrive wraps the load with the key and answers true or false, where Dev_InitDrive expects the
// key to be settled already and answers 1 or 0.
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
  // The phases of a single command, the refused key: no chunk and no jump came after it.
  EXPECT_EQ(phaseList(phases()), "C0 C1 C3 ");
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::BootCode);
}

TEST_F(BurnerMemory7871, PagesAndTheHynixTableAreCopiedIn) {
  auto c = open(Mode::BootCode);
  Bytes id(4096), pad(8192);
  // The two pages get different patterns, so swapped arguments would show: byte 1 is 6 in the ID
  // page and 5 in the pad page.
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
  // Either condition alone must keep the table: a null pointer with length 64, and a valid pointer
  // with length 0.
  for (const Keep k : {Keep{nullptr, 64}, Keep{other.data(), 0}}) {
    const uint8_t* before = c->HynixTable;
    // Gives the ID page new content in each pass, 71 for length 64 and 7 for length 0, so the
    // comparison below proves that the page was copied again while the table was not.
    std::fill(id.begin(), id.end(), uint8_t(k.length + 7));
    c->initialContentFromFile(id.data(), pad.data(), k.table, k.length);
    // Comparing the pointer shows that the old buffer was kept, not freed and rebuilt with equal
    // bytes.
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
  // Storing the pages and the table is purely local; the drive hears of them only when something
  // else sends them.
  EXPECT_TRUE(journal().empty());
}

// ---- The MP-bin load ----

namespace {

// A file that cannot be opened yields an empty vector, which then fails the comparison with the
// expected image.
Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// function returns. An existing file is replaced, and an empty vector leaves an empty file.
void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// i * 11 alone repeats after 256 bytes, so blocks in the wrong place could go unnoticed. The
// slowly growing i / 4093 breaks that: byte 0 is 0, byte 4096 is 1, byte 65536 is 16.
Bytes mpBin(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 11 + i / 4093);
  return b;
}

}  // namespace

TEST_F(BurnerMemory7871, MpBinGoesWholeBehindTheIdPageTemplate) {
  struct Row {
    const char* name;
    uint8_t mode;
    size_t size;
    std::vector<std::pair<uint8_t, size_t>> chunks;  // byte 49, data bytes; the index counts up
    const char* counts;
  };
  // The 4096-byte ID page counts towards the chunks: 65536 + 4096 = 69632 spills into a second
  // one, 61440 + 4096 = 65536 fills one exactly, and 100 + 4096 = 4196 stays a remainder.
  const Row rows[] = {
      {"mode 1, 65536 bytes: a full chunk, then the last 4096", 1, 65536, {{0, 65536}, {4, 4096}},
       "Burner Code Size= 69632 bytes. loop=1, remin.=4096\n"},
      {"mode 2, 61440 bytes: one last full chunk", 2, 61440, {{4, 65536}}, "Burner Code Size= 65536 bytes. loop=1, remin.=0\n"},
      {"mode 0, 100 bytes: one last chunk", 0, 100, {{4, 4196}}, "Burner Code Size= 4196 bytes. loop=0, remin.=4196\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = keyedBootCode();
    const Bytes file = mpBin(r.size);
    writeBytes("mp.bin", file);
    // Removes the dump of the row before, so the one read back below can only come from this call.
    std::filesystem::remove("W35_ID_PAGE_DUMP.bin");
    const uint64_t start = now();
    EXPECT_EQ(c->ISP_ProgramMPBin("mp.bin", r.mode, 0x5C), 0);
    // No settle pause behind the last chunk.
    EXPECT_LT(now() - start, 500u);

    const auto sent = chunks();
    ASSERT_EQ(sent.size(), r.chunks.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      // Besides the length, the last mark and the index, the block repeats the mode argument in
      // byte 50.
      EXPECT_EQ(sent[i].block, block(0xD1, uint32_t(r.chunks[i].second / 4), 0x12,
                                     {{49, r.chunks[i].first}, {50, r.mode}, {54, uint8_t(i)}}))
          << i;
      EXPECT_EQ(sent[i].dataBytes, r.chunks[i].second) << i;
    }
    // The process's template (its own mark, not the built page's) with the ID byte, then every
    // byte of the file.
    EXPECT_EQ(IDPage[352], 0x5C);
    EXPECT_EQ(Bytes(IDPage, IDPage + 5), (Bytes{0x49, 0x44, 0x01, 0x33, 0x33}));
    // Taken from IDPage after the call, so it includes the ID byte at 352. The same image must be
    // in the program RAM and in the dump file.
    Bytes image(IDPage, IDPage + 4096);
    image.insert(image.end(), file.begin(), file.end());
    EXPECT_EQ(sim::c7871::programRam(drive()), image);
    EXPECT_EQ(readBytes("W35_ID_PAGE_DUMP.bin"), image);
    // Mode 1 built the object's ID page first (interface value 2 in byte 269); the others not.
    if (r.mode == 1) {
      // The built page and the template share four of these five bytes; the third tells them
      // apart, 0x12 here and 0x01 there. The object's page is built in mode 1 but is not what goes
      // to the drive.
      EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 5), (Bytes{'I', 'D', 0x12, '3', '3'}));
      EXPECT_EQ(c->IdPage[269], 2);
    } else {
      // A new object's ID page is all zero, and the row uses its own object, so zeros here mean
      // that nothing was built.
      EXPECT_EQ(Bytes(c->IdPage, c->IdPage + 4096), Bytes(4096, 0));
    }
    const std::string log = c->logText();
    EXPECT_NE(log.find(std::string("ISP Program Burner:  (Bin No Header)\n") + r.counts), std::string::npos) << log;
    EXPECT_NE(log.find("ISP Prog Burner Code OK.\n"), std::string::npos);
  }
}

TEST_F(BurnerMemory7871, MpBinFailures) {
  auto c = keyedBootCode();
  writeBytes("empty.bin", {});
  // resize_file needs an existing file, so an empty one is created first and then extended without
  // writing 16 MB.
  std::ofstream("large.bin").close();
  // One byte more than the chunk index reaches with the ID page in front.
  std::filesystem::resize_file("large.bin", 256u * 65536u - 4096u + 1u);
  struct Row {
    const char* name;
    const char* path;
    const char* line;
  };
  const Row rows[] = {
      {"a missing file", "missing.bin", "Can not open MP BIN File: missing.bin successfully \n!"},
      {"no path", nullptr, "Can not open MP BIN File:  successfully \n!"},
      // The sanitizer run's leak check sees both buffers released.
      {"an empty file", "empty.bin", "Reading MP BIN File Failed !!!\n"},
      {"more than 256 chunks", "large.bin", "Burner Code Size= 16777217 bytes. loop=256, remin.=1\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearJournal(drive());
    std::filesystem::remove("W35_ID_PAGE_DUMP.bin");
    EXPECT_EQ(c->ISP_ProgramMPBin(r.path, 2, 0), 1);
    EXPECT_TRUE(journal().empty());
    // No dump may appear in any of these rows, which fixes the order: the file and its size are
    // judged before the dump is written and before the drive is addressed.
    EXPECT_FALSE(std::filesystem::exists("W35_ID_PAGE_DUMP.bin"));
    EXPECT_NE(c->logText().find(r.line), std::string::npos) << c->logText();
  }
  EXPECT_EQ(count(c->logText(), "ISP Prog Burner Code OK."), 0u);

  // A failing chunk ends the load: the full one by its index, the remainder by its line.
  writeBytes("mp.bin", mpBin(65536));
  struct Failure {
    // The file makes one full chunk and a 4096-byte remainder, so 0 fails the full one and 1 the
    // remainder; after + 1 blocks are then in the journal.
    int after;
    const char* line;
  };
  for (const Failure f : {Failure{0, "ISP Program Burner Code Failed_loop:0 !!\n"},
                          Failure{1, "ISP Program Burner Code Failed_lasted !!\n"}}) {
    SCOPED_TRACE(f.line);
    auto k = keyedBootCode();
    failBlock(0x12, f.after);
    EXPECT_EQ(k->ISP_ProgramMPBin("mp.bin", 2, 0), 1);
    EXPECT_EQ(chunks().size(), size_t(f.after + 1));
    EXPECT_NE(k->logText().find(f.line), std::string::npos) << k->logText();
    EXPECT_EQ(count(k->logText(), "ISP Prog Burner Code OK."), 0u);
  }
}

TEST_F(BurnerMemory7871, AnMpBinDumpThatCannotBeMadeDoesNotStopTheLoad) {
  auto c = keyedBootCode();
  const Bytes file = mpBin(5000);
  writeBytes("mp.bin", file);
  std::filesystem::remove("W35_ID_PAGE_DUMP.bin");
  // A directory with the dump's name makes opening the dump for writing fail; any plain file left
  // there is removed first.
  std::filesystem::create_directory("W35_ID_PAGE_DUMP.bin");
  EXPECT_EQ(c->ISP_ProgramMPBin("mp.bin", 3, 0x11), 0);
  Bytes image(IDPage, IDPage + 4096);
  image.insert(image.end(), file.begin(), file.end());
  // 4096 + 5000 bytes arrive complete, so the dump only accompanies the load and its failure must
  // not change the result.
  EXPECT_EQ(sim::c7871::programRam(drive()), image);
  EXPECT_TRUE(std::filesystem::is_directory("W35_ID_PAGE_DUMP.bin"));
}
