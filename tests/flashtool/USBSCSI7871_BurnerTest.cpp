// The 7871 class's way into a burner on the simulated 7871 drive: the access key, the code jumps,
// program RAM from a burner file, the burner load from each running mode, the flash-ID page in
// every mode (and the file that stands in for it), and the small commands beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "FirmwarePackage.h"
#include "UFW_ST/VendorGuardValues.h"

using namespace test7871;

namespace {

void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The flash of machineIn in the database the identification reads.
void writeFlashDatabase() {
  flashtest::writeFile("flashinfo.csv", flashtest::csvHeader() + flashtest::csvRow("TEST 7871", {0x98, 0x3C, 0x98, 0xB3,
                                                                                             0x76, 0x72, 0x00},
                                                                             flashtest::plainParams()));
}

class Burner7871 : public Class7871 {
 protected:
  // The program-RAM chunks submitted, in order.
  std::vector<Bytes> chunkBlocks() {
    std::vector<Bytes> out;
    // Byte 2 of the CDB names the phase, and C0 submits the 512-byte block, whose byte 48 is the
    // sub-op: 12h for a chunk. The size is tested first, so a shorter data phase is not indexed
    // past its end.
    for (const auto& e : phases())
      if (e.cdb[2] == 0xC0 && e.dataOut.size() == 512 && e.dataOut[48] == 0x12) out.push_back(e.dataOut);
    return out;
  }
};

}  // namespace

TEST_F(Burner7871, TheKeyBlockCarriesTheGuardValue) {
  auto c = open(Mode::BootCode);
  EXPECT_EQ(c->USB_SetAPKey(), 0);
  const auto p = phases();
  // C0 submits the block, C1 is the outgoing data phase, present even when there is no payload,
  // and C3 asks for the completion. Commands that read have C2 in place of C1.
  ASSERT_EQ(phaseList(p), "C0 C1 C3 ");
  EXPECT_EQ(p[0].dataOut, block(0xD0, 0, 0x00, {{52, 0xA7}, {53, 0x91}, {54, 0x3D}, {55, 0x6B}}));
  // The value is stored low byte first from byte 52, so this ties the four literal bytes above to
  // the constant.
  EXPECT_EQ(le32(&p[0].dataOut[52]), vendorguard::kAccessKey);
  EXPECT_EQ(p[0].timeout, 20u);
}

// Firmware mode takes the jump as a plain CDB, the other modes as a 02h block. The drive's final
// mode is checked besides the result, since a refused jump must leave it where it was.
TEST_F(Burner7871, JumpsByRunningMode) {
  struct Row {
    const char* name;
    Mode mode;
    bool fail;
    int target;
    std::string phases;  // empty: the plain CDB
    int result;
    uint64_t elapsed;  // virtual milliseconds
    Mode after;
  };
  const Row rows[] = {
      {"firmware: 06 B3 01", Mode::Firmware, false, 1, "", 0, 100, Mode::BootCode},
      {"firmware, refused: still the pause", Mode::Firmware, true, 1, "", -2, 2100, Mode::Firmware},
      {"boot code: the 02h block", Mode::BootCode, false, 0, "C0 C1 C3 ", 0, 100, Mode::Firmware},
      {"burner: the jump block without C3", Mode::Burner, false, 1, "C0 C1 ", 0, 100, Mode::BootCode},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = r.mode == Mode::BootCode ? keyedBootCode() : open(r.mode);
    // The fault is named by the block's sub-op, yet it also refuses the plain 06 B3 jump, which is
    // the form the failing row uses.
    if (r.fail) failBlock(0x02);
    const uint64_t start = now();
    EXPECT_EQ(c->USB_ISPJumpCode(r.target), r.result);
    EXPECT_EQ(now() - start, r.elapsed);
    EXPECT_EQ(sim::c7871::mode(drive()), r.after);
    if (r.phases.empty()) {
      const auto j = journal();
      ASSERT_FALSE(j.empty());
      EXPECT_EQ(j[0].cdb, cdb16({0x06, 0xB3, uint8_t(r.target)}));
      EXPECT_EQ(j[0].timeout, 30u);
      EXPECT_EQ(j[0].transferLength, 0u);
    } else {
      // From the burner the sequence ends after C1 and no completion is asked for. In both block
      // forms C1 is sent although it moves no bytes.
      const auto p = phases();
      EXPECT_EQ(phaseList(p), r.phases);
      ASSERT_GE(p.size(), 2u);
      EXPECT_EQ(p[0].dataOut, block(0xD0, 0, 0x02, {{49, uint8_t(r.target)}}));
      EXPECT_EQ(p[0].timeout, 100u);
      EXPECT_EQ(p[1].transferLength, 0u);
    }
  }
}

// The file is cut into chunks of 65536 bytes. Byte 54 carries the index, byte 49 is 4 on the last
// chunk and 0 before it, and bytes 40-43 count the payload in 32-bit words. An exact multiple ends
// with a full chunk: 131072 / 65536 gives two chunks and no empty third.
TEST_F(Burner7871, ProgramRamFromAFileInChunks) {
  struct Row {
    const char* name;
    size_t size;
    std::vector<std::pair<uint8_t, uint8_t>> chunks;  // index, byte 49
    // The count is rounded down: 65536 / 4 = 16384, 100 / 4 = 25, and the single byte left of
    // 131073 gives 0.
    std::vector<uint32_t> words;
  };
  const Row rows[] = {
      {"131072 bytes: two chunks, the second the last", 131072, {{0, 0}, {1, 4}}, {16384, 16384}},
      {"131073 bytes: two full chunks and a one-byte last", 131073, {{0, 0}, {1, 0}, {2, 4}}, {16384, 16384, 0}},
      {"100 bytes: one last chunk", 100, {{0, 4}}, {25}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = keyedBootCode();
    const Bytes image = testsupport::burnerImage(3, r.size);
    writeBytes("burner.bin", image);
    const uint64_t start = now();
    EXPECT_EQ(c->USB_ISPProgPRAM("burner.bin"), 0);
    EXPECT_GE(now() - start, 500u);
    const auto blocks = chunkBlocks();
    ASSERT_EQ(blocks.size(), r.chunks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i][0], 0xD1);
      EXPECT_EQ(blocks[i][54], r.chunks[i].first) << i;
      EXPECT_EQ(blocks[i][49], r.chunks[i].second) << i;
      EXPECT_EQ(le32(&blocks[i][40]), r.words[i]) << i;
    }
    // The whole image is compared, so the odd byte that a word count of 0 leaves out must still
    // arrive through the data phase.
    EXPECT_EQ(sim::c7871::programRam(drive()), image);
    const std::string log = c->logText();
    EXPECT_NE(log.find("ISP Program Burner:  (Bin No Header)\n"), std::string::npos);
    EXPECT_NE(log.find("ISP Prog Burner Code OK.\n"), std::string::npos);
  }
}

// A file refused by the checks must cost nothing on the wire: result 1, an empty journal and a
// clock that has not moved.
TEST_F(Burner7871, ProgramRamRefusesWhatItCannotSend) {
  auto c = keyedBootCode();
  writeBytes("empty.bin", {});
  std::ofstream("large.bin").close();
  std::filesystem::resize_file("large.bin", 256u * 65536u + 1u);
  writeBytes("exact.bin", testsupport::burnerImage(3, 1000));
  struct Row {
    const char* path;
    const char* line;
  };
  const Row rows[] = {
      {"missing.bin", "Can not open MP BIN File: missing.bin successfully \n!"},
      {"empty.bin", "Failed ! Check FW BIN File size(empty.bin) = 0 \n"},
      // The chunk index would wrap past 255 and the tail overwrite the start.
      {"large.bin", "Burner Code Size= 16777217 bytes. loop=256, remin.=1\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    sim::vendor::clearJournal(drive());
    const uint64_t start = now();
    EXPECT_EQ(c->USB_ISPProgPRAM(r.path), 1);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(now(), start);
    EXPECT_NE(c->logText().find(r.line), std::string::npos) << c->logText();
  }
  // 256 chunks use the indexes 0 to 255, which is what one byte can hold; one more byte of file
  // needs index 256.
  EXPECT_TRUE(USBSCSI7871_ST::BurnerFitsChunkIndex(256u * 65536u));
  EXPECT_FALSE(USBSCSI7871_ST::BurnerFitsChunkIndex(256u * 65536u + 1u));

  // A chunk the drive fails ends the load.
  failBlock(0x12, 0);
  // The 1000-byte file is a single chunk, so failing the first 12h block fails the load. Here the
  // refusal comes from the drive, after the file checks have passed.
  EXPECT_EQ(c->USB_ISPProgPRAM("exact.bin"), 1);
  EXPECT_NE(c->logText().find("ISP Program Burner Code Failed_lasted !!\n"), std::string::npos);
}

// Dev_InitDrive returns 1 for success and 0 for failure, whereas the USB_ calls return 0 for
// success. The header value 3, 6 or 7 decides which burner mode the drive enters, and the DETECT
// lines appear when the start is not the boot code.
TEST_F(Burner7871, InitDriveFromEachModeIntoEachBurner) {
  struct Row {
    const char* name;
    Mode start;
    uint8_t header;  // the burner's start mode; 0: a corrupt burner
    int result;
    Mode after;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const Row rows[] = {
      {"from the burner", Mode::Burner, 3, 1, Mode::Burner, {"=====>DETECT IN BURNER, TRY JUMP BOOT"},
       {"DETECT IN FW", "Load"}},
      {"from firmware mode", Mode::Firmware, 3, 1, Mode::Burner, {"=====>DETECT IN FW, TRY JUMP BOOT"},
       {"DETECT IN BURNER", "Load"}},
      {"from the boot code", Mode::BootCode, 3, 1, Mode::Burner, {}, {"DETECT", "Load"}},
      {"into the firmware burner", Mode::BootCode, 6, 1, Mode::FirmwareBurner, {"Load FW burner pass"}, {}},
      {"into the RMA burner", Mode::BootCode, 7, 1, Mode::RmaBurner, {"Load RMA burner pass"}, {}},
      {"a burner that does not start", Mode::Firmware, 0, 0, Mode::BootCode,
       {"Load burner pass but jump ISP fail...."}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    writeFlashDatabase();
    auto c = open(r.start);
    // 70000 bytes make two chunks, 65536 and 4464. The corrupt image has the same size: it loads
    // and then fails at the jump, which leaves the drive in the boot code.
    writeBytes("burner.bin", r.header ? testsupport::burnerImage(r.header, 70000)
                                      : testsupport::corruptBurnerImage(3, 70000));
    EXPECT_EQ(c->Dev_InitDrive("burner.bin"), r.result);
    EXPECT_EQ(sim::c7871::mode(drive()), r.after);
    EXPECT_EQ(c->RunningMode, static_cast<uint32_t>(r.after));
    const std::string log = c->logText();
    for (const auto& l : r.lines) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
    for (const auto& l : r.absent) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    // The key never reaches the log.
    for (const char* key : {"6B3D91A7", "6b3d91a7", "A7913D6B", "a7913d6b", "A7 91 3D 6B", "1799197095"})
      EXPECT_EQ(log.find(key), std::string::npos) << key;
  }
}

// Each row breaks one step and expects that step's own log line. Sub-op 02h serves both jumps, so
// the start mode picks the one that fails: from firmware mode the first 02h is the jump to the
// boot code, from the boot code it is the jump into the burner.
TEST_F(Burner7871, InitDriveFailures) {
  struct Row {
    const char* name;
    Mode start;
    uint8_t failedSub;
    int after;  // requests of the sub-op that pass first
    const char* line;
  };
  const Row rows[] = {
      // The flash-ID read sends the key once first.
      {"the key", Mode::BootCode, 0x00, 1, "Send APKey Fail.."},
      {"the jump to the boot code", Mode::Firmware, 0x02, 0, "JUMP BOOT FAIL"},
      {"a chunk", Mode::BootCode, 0x12, 0, "### Err: ISP program fail\n"},
      {"the jump into the burner", Mode::BootCode, 0x02, 0, "Load burner pass but jump ISP fail.."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    writeFlashDatabase();
    auto c = open(r.start);
    writeBytes("burner.bin", testsupport::burnerImage(3, 1000));
    failBlock(r.failedSub, r.after);
    EXPECT_EQ(c->Dev_InitDrive("burner.bin"), 0);
    EXPECT_NE(c->logText().find(r.line), std::string::npos) << c->logText();
  }
  // A flash the database does not hold: nothing is loaded.
  auto c = open(Mode::BootCode);
  // Written after the loop because this file replaces the drive's answer, which the rows above
  // need. The empty chunk list below shows that identification comes before the load.
  writeBytes("FAKE_FLASH_ID.bin", Bytes(512, 0x11));
  EXPECT_EQ(c->Dev_InitDrive("burner.bin"), 0);
  EXPECT_NE(c->logText().find("InitFlashInfoBuf Fail"), std::string::npos);
  EXPECT_TRUE(chunkBlocks().empty());
}

// The two files carry different start modes, 6 under the first name and 7 under the second, so the
// mode the drive ends in tells which one was loaded.
TEST_F(Burner7871, TheBurnerLoadByFileTakesTheFirstBurnerNameWithoutAPath) {
  writeFlashDatabase();
  auto c = open(Mode::Firmware);
  char burner[64] = {}, firmware[64] = {};
  c->GetBurnerFileNames(c->GetFH(), burner, firmware);
  writeBytes(burner, testsupport::burnerImage(6, 5000));
  writeBytes(firmware, testsupport::burnerImage(7, 5000));
  EXPECT_TRUE(c->InitAccessKey(0, nullptr, 0));
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::FirmwareBurner);

  // A refused key ends it before anything else.
  auto d = open(Mode::BootCode);
  // Here the first key sent is the one whose result is checked, unlike the key of the flash-ID
  // read. Its three phases are therefore the whole traffic.
  failBlock(0x00);
  EXPECT_FALSE(d->InitAccessKey(0, "missing.bin", 0));
  EXPECT_NE(d->logText().find("Send APKey Fail.."), std::string::npos);
  EXPECT_EQ(phaseList(phases()), "C0 C1 C3 ");
}

TEST_F(Burner7871, FlashIdByRunningMode) {
  const Bytes id = {0x98, 0x3C, 0x98, 0xB3, 0x76, 0x72};
  struct Row {
    const char* name;
    Mode mode;
    nlohmann::json flashIds;  // the controller's IDs per CE (null: the flash section's)
    Bytes expected;           // bytes 0-47
    std::string wire;         // "06 56", "tunnel", or the sub-op of the block
  };
  // Puts up to three IDs at offsets 0, 16 and 32; an empty entry leaves its record zero. A fourth
  // would be copied past the end of the vector.
  auto record = [](std::initializer_list<Bytes> ids) {
    Bytes b(48, 0);
    size_t at = 0;
    for (const Bytes& i : ids) {
      std::copy(i.begin(), i.end(), b.begin() + at);
      at += 16;
    }
    return b;
  };
  const Bytes other = {0x2C, 0x84, 0x64, 0x3C, 0xA5, 0x00};
  // An empty first record is filled from a later one. If record 1 is present it is moved, so
  // offset 16 becomes zero and record 2 stays; if record 1 is empty too, record 2 is copied and
  // remains at offset 32.
  const Row rows[] = {
      {"RDT: packed IDs spread", Mode::Rdt, nullptr, record({id, id, {}}), "90"},
      {"RDT: CE 0 empty, record 1 moved", Mode::Rdt, {{"0", {nullptr, other, id}}},
       record({other, {}, id}), "90"},
      {"RDT: CEs 0 and 1 empty, record 2 copied", Mode::Rdt, {{"0", {nullptr, nullptr, other}}},
       record({other, {}, other}), "90"},
      {"boot code: CE 0's ID moved to the start", Mode::BootCode, nullptr, record({id, {}, {}}), "80"},
      {"firmware: 06 56", Mode::Firmware, nullptr, record({id, id, {}}), "06 56"},
      {"firmware burner: 90h block", Mode::FirmwareBurner, nullptr, record({id, id, {}}), "90"},
      {"RMA burner: 90h block", Mode::RmaBurner, nullptr, record({id, id, {}}), "90"},
      {"burner: 06 56 tunnelled", Mode::Burner, nullptr, record({id, id, {}}), "tunnel"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.mode);
    if (!r.flashIds.is_null()) drive().spec().sections["controller"]["flashIds"] = r.flashIds;
    Bytes buffer(512, 0);
    EXPECT_EQ(c->NT_GetFlashExtendID(true, c->GetHandle(), 0, buffer.data(), 0, 0, 0), 0);
    if (r.mode == Mode::BootCode) {
      // The ID is at byte 384 of the boot code's page and is placed at byte 0 as well; the source
      // is not erased.
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), id);
      EXPECT_EQ(Bytes(buffer.begin() + 384, buffer.begin() + 390), id);
    } else {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 48), r.expected);
    }
    // The key goes first (unchecked), then the mode is read again, then the page.
    const auto j = journal();
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[0].cdb[2], 0xC0);
    EXPECT_EQ(j[0].dataOut[48], 0x00);
    const auto p = phases();
    if (r.wire == "06 56") {
      EXPECT_EQ(j.back().cdb, cdb16({0x06, 0x56}));
      EXPECT_EQ(j.back().transferLength, 512u);
      EXPECT_EQ(j.back().timeout, 100u);
    } else if (r.wire == "tunnel") {
      // Three groups: the key, the tunnel block whose C1 takes the CDB to the drive, and a second
      // block whose C2 fetches the page. Phase 4, counted from 0, is that C1.
      EXPECT_EQ(phaseList(p), "C0 C1 C3 C0 C1 C3 C0 C2 C3 ");
      EXPECT_EQ(Bytes(p[4].dataOut.begin(), p[4].dataOut.begin() + 16), cdb16({0x06, 0x56}));
      EXPECT_EQ(p.back().timeout, 100u);
    } else {
      const uint8_t sub = r.wire == "90" ? 0x90 : 0x80;
      ASSERT_EQ(phaseList(p), "C0 C1 C3 C0 C2 C3 ");
      EXPECT_EQ(p[3].dataOut, block(0xD2, 128, sub, {{59, uint8_t(r.mode == Mode::Rdt ? 8 : 0)}}));
    }
  }
}

TEST_F(Burner7871, AFailedFlashIdTransferStillRearrangesTheReply) {
  auto c = open(Mode::BootCode);
  failBlock(0x80);
  Bytes buffer(512, 0);
  // A caller must go by this result and not by the buffer, whose start and bytes 384-389 agree
  // here as they do after a good read.
  EXPECT_EQ(c->NT_GetFlashExtendID(true, c->GetHandle(), 0, buffer.data(), 0, 0, 0), 1);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), Bytes(buffer.begin() + 384, buffer.begin() + 390));
}

// At most 512 bytes are copied and the rest of the buffer keeps its EEh: 100 bytes leave 412
// untouched, 700 are cut to 512. An empty file still counts as an answer, with result 0 and no
// request to the drive.
TEST_F(Burner7871, AFakeFlashIdFileStandsInForTheDrive) {
  struct Row {
    size_t size;
    size_t kept;  // bytes of the file that land in the buffer
  };
  for (const Row r : {Row{100, 100}, Row{700, 512}, Row{0, 0}}) {
    SCOPED_TRACE(r.size);
    auto c = open(Mode::Firmware);
    Bytes file(r.size);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i + 1);
    writeBytes("FAKE_FLASH_ID.bin", file);
    Bytes buffer(512, 0xEE);
    EXPECT_EQ(c->Dev_GetFlashID(buffer.data()), 0);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + r.kept), Bytes(file.begin(), file.begin() + r.kept));
    EXPECT_EQ(Bytes(buffer.begin() + r.kept, buffer.end()), Bytes(512 - r.kept, 0xEE));
    char line[128];
    std::snprintf(line, sizeof line,
                  "Warning: flash ID taken from FAKE_FLASH_ID.bin (%d bytes), the drive was not asked\n",
                  static_cast<int>(r.kept));
    EXPECT_NE(c->logText().find(line), std::string::npos) << c->logText();
    // While the file exists it answers in place of the drive, so it must not outlive the row.
    std::filesystem::remove("FAKE_FLASH_ID.bin");
  }
}

TEST_F(Burner7871, GoldenBlocksAndCdbs) {
  auto c = open(Mode::Burner);
  Bytes spare(128);
  for (size_t i = 0; i < spare.size(); ++i) spare[i] = uint8_t(i * 3);
  // The last argument arrives inverted in byte 49: 0 gives 1 and 1 gives 0. The word count is 128
  // / 4 = 32.
  EXPECT_EQ(c->SetSpareData(spare.data(), 128, 0), 0);
  Bytes expected = block(0xD1, 32, 0x58, {{49, 1}, {52, 128}});
  expected.insert(expected.end(), spare.begin(), spare.end());
  EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x58), expected);
  EXPECT_EQ(c->SetSpareData(spare.data(), 128, 1), 0);
  EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x58)[49], 0);
  EXPECT_EQ(c->SetSpareData(nullptr, 128, 1), 1);
  EXPECT_EQ(c->SetSpareData(spare.data(), -1, 1), 1);

  Bytes params(512);
  for (size_t i = 0; i < params.size(); ++i) params[i] = uint8_t(i ^ 0x5A);
  sim::vendor::clearJournal(drive());
  // The wire as the command builds it; the simulated burner stores parameter blocks of 1024 bytes
  // only, so it refuses this 512-byte one in its completion.
  EXPECT_EQ(c->ST_SetParameterTunnelled(0, INVALID_HANDLE_VALUE, 0, params.data()), 1);
  EXPECT_EQ(c->ST_SetParameterTunnelled(0, INVALID_HANDLE_VALUE, 0, nullptr), 1);
  auto p = phases();
  ASSERT_EQ(phaseList(p), "C0 C1 C3 ");
  // Three phases also show that the null call sent nothing. The payload is a 512-byte area opening
  // with the CDB, then the 512 parameter bytes: 1024 / 4 = 256 words, and the length 0x0400, low
  // byte first from byte 52, puts 04h in byte 53.
  EXPECT_EQ(p[0].dataOut, block(0xD1, 256, 0x66, {{53, 0x04}}));
  Bytes area(512, 0);
  area[0] = 0x06, area[1] = 0xF6, area[2] = 0xBB;
  area.insert(area.end(), params.begin(), params.end());
  EXPECT_EQ(p[1].dataOut, area);

  sim::vendor::clearJournal(drive());
  // Two busy answers cost two extra C3 phases before the one that reports the end; the block
  // itself is submitted once.
  sim::c7871::setBusy(drive(), 0x08, 2, 0);
  EXPECT_EQ(c->USB_Erase(), 0);
  p = phases();
  EXPECT_EQ(phaseList(p), "C0 C1 C3 C3 C3 ");
  EXPECT_EQ(p[0].dataOut, block(0xD0, 0, 0x08, {{49, 1}}));
  EXPECT_EQ(p.back().timeout, 2000u);

  c.reset();
  auto b = keyedBootCode();
  Bytes chunk(4096, 0x77);
  // The boot code places a chunk at its index; the memory form's address bounds the image, which
  // the last chunk ends at.
  EXPECT_EQ(b->USB_ISPProgMEM(chunk.data(), 4096, 0x31000, 0, 1, 3), 0);
  const auto blocks = chunkBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], block(0xD1, 1024, 0x12, {{49, 6}, {54, 3}, {57, 0x10}, {58, 0x03}}));
  // Not the last chunk, so byte 49 stays 2. The address 0x41001 lies one byte past this chunk's
  // end and gives byte 56 a nonzero value.
  EXPECT_EQ(b->USB_ISPProgMEM(chunk.data(), 4096, 0x41001, 0, 0, 4), 0);
  EXPECT_EQ(chunkBlocks().back(), block(0xD1, 1024, 0x12, {{49, 2}, {54, 4}, {56, 0x01}, {57, 0x10}, {58, 0x04}}));

  b.reset();
  auto f = open(Mode::Firmware);
  for (const uint8_t eject : {1, 0}) {
    sim::vendor::clearJournal(drive());
    f->NT_StartStopUnit(eject);
    const auto j = journal();
    ASSERT_FALSE(j.empty());
    // In byte 4 of the SCSI START STOP UNIT command bit 0 is start and bit 1 load/eject: 2 ejects,
    // 3 loads and starts.
    EXPECT_EQ(j[0].cdb, cdb16({0x1B, 0x00, 0x00, 0x00, uint8_t(eject ? 2 : 3)}));
    EXPECT_EQ(j[0].timeout, 30u);
  }
  sim::vendor::clearJournal(drive());
  Bytes isp(512);
  // The second argument is the timeout; 7 differs from the 30 above, which shows that the caller's
  // value is passed on.
  f->USB_ReadIspBlock(isp.data(), 7);
  const auto j = journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j[0].cdb, cdb16({0x06, 0xFE, 0x05, 0x00, 0x08, 0x00, 0x00, 0x20}));
  EXPECT_EQ(j[0].transferLength, 512u);
  EXPECT_EQ(j[0].timeout, 7u);
  EXPECT_EQ(f->USB_ReadIspBlock(nullptr, 7), 1);
}
