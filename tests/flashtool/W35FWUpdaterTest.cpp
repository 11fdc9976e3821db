// The USB firmware update object's own members on the simulated 7871 drive: the package split and
// code write on a drive whose burner scanned its seeded flash, the relink, the jump to the boot
// code, the capacity rule, the running mode and the retry-table operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "FirmwarePackage.h"
#include "MyFlashInfo.h"
#include "UFW_ST/CuvsISP7871.h"
#include "UFW_ST/RetryTables.h"
#include "UFW_ST/SortingManager.h"
#include "UFW_ST/UpdateDeviceContext.h"
#include "UFW_ST/W35FWUpdater.h"
#include "sim/CommandLog.h"
#include "sim/Machine.h"
#include "sim/MakerController.h"
#include "sim/NandSequencer.h"

using namespace test7871;
using testsupport::FlashPart;
using testsupport::PackageDefect;

// Reaches the update object's members for these tests.
class W35FWUpdaterTestPeer {
 public:
  // Holds a plain reference, so a peer must go before its update object; the fixture resets `peer`
  // ahead of `u` for this reason.
  explicit W35FWUpdaterTestPeer(W35FWUpdater& u) : u_(u) {}
  void openDrive(uint8_t drive) { u_.OpenCommandObject(drive); }
  USBSCSI7871_ST* cmd() const { return u_.pUSBCmd; }
  // This accessor and the next two return references to the pointers, so a test can install its
  // own object. What is put into `writer()` or `sorting()` belongs to the update object from then
  // on: the tests create these with new and do not delete them.
  CuvsISP7871*& writer() { return u_.pISP; }
  FH_Paramater*& fh() { return u_.pFH; }
  SortingManager*& sorting() { return u_.pSortingMgr; }
  UpdateDeviceContext* info() const { return u_.pDeviceInfo; }
  int runningMode() const { return u_.RunningMode; }
  uint8_t* retryD1() { return u_.RetryTableD1; }
  uint8_t* retryD3() { return u_.RetryTableD3; }
  uint8_t* paramBuffer() { return u_.ParamBuffer; }
  // Flushes first, so that lines still buffered in the command object are in the file when it is
  // read back.
  std::string log() {
    u_.pUSBCmd->FlushLog();
    return flashtest::readFile(u_.pUSBCmd->GetLogPath());
  }

 private:
  W35FWUpdater& u_;
};

namespace {

// The step of 11 alone would repeat every 256 bytes. The `i >> 7` term adds 2 per 256 bytes, so
// the 256-byte stretches of a 16384-byte table all differ and a shifted copy is noticed.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 7));
  return b;
}

class Updater7871 : public Class7871 {
 protected:
  // Kept as a member because SetUp hands out its data pointer; the text has to stay alive for as
  // long as the test runs.
  std::string csv = testsupport::flashPartsCsv();
  std::unique_ptr<W35FWUpdater> u;
  std::unique_ptr<W35FWUpdaterTestPeer> peer;
  const Bytes burner = testsupport::burnerImage(testsupport::kBurnerMode, 8192);
  // As many code pages as the seeded blocks' image, so the kept ID page points at the new
  // code-pointer page and the written block boots.
  const Bytes image = testsupport::codeImage("KLU1B06", {64, 0, 96, 8});

  void SetUp() override {
    Class7871::SetUp();
    std::filesystem::create_directories("MP_Log/F1");
    SetFlashDatabaseSource(static_cast<const char*>(nullptr), csv.data(), static_cast<uint32_t>(csv.size()));
  }
  // The update object goes while the simulated machine still exists, since its destruction closes
  // the drive's handle. The base teardown therefore comes last.
  void TearDown() override {
    peer.reset();
    u.reset();
    Class7871::TearDown();
  }
  // A drive of `part` with seeded firmware blocks in `mode`, and an update object that made its
  // command object on it.
  void opened(FlashPart part, Mode mode, const nlohmann::json& controller = nlohmann::json::object()) {
    peer.reset();
    u.reset();
    // Drops the old machine before the new one is built. Assigning the new one directly would
    // construct it while the old one was still alive.
    m.reset();
    m = std::make_unique<ScopedMachine>([&](sim::MachineBuilder& b) {
      sim::DriveSpec d = testsupport::firmwareFlashDrive();
      d.sections["flash"] = testsupport::firmwareFlash(part);
      d.sections["controller7871"] = controller;
      // Set after the whole section was assigned, because that assignment replaces the section.
      // The `mode` argument therefore wins over a startMode in `controller`.
      d.sections["controller7871"]["startMode"] = static_cast<unsigned>(mode);
      b.addDrive(d);
    });
    // KLU1B05 is the old revision. The package tests write KLU1B06, so the revision after a jump
    // to the firmware tells whether the old or the new code booted.
    testsupport::seedFirmwareFlash(drive(), "KLU1B05");
    u = std::make_unique<W35FWUpdater>();
    peer = std::make_unique<W35FWUpdaterTestPeer>(*u);
    peer->openDrive(0);
    ASSERT_NE(cmd()->GetHandle(), INVALID_HANDLE_VALUE);
    // Drops the traffic of the opening itself, so that the counts in a test start at zero.
    clearLogs();
  }
  // The update's state before its code write: the burner runs and its writer scanned the flash.
  void scanned(FlashPart part) {
    // A fatal assertion in a helper only returns from that helper. The wrapper carries the failure
    // on, so that a test does not continue with a null or half-made update object.
    ASSERT_NO_FATAL_FAILURE(opened(part, Mode::BootCode));
    ASSERT_EQ(peer->runningMode(), 2);
    peer->writer() = new CuvsISP7871(cmd(), 2);
    CuvsISP7871& w = *peer->writer();
    // The writer is initialised on both sides of the burner load: first against the boot code,
    // then again once the burner is what answers.
    ASSERT_EQ(w.init(cmd(), 2), 0);
    ASSERT_EQ(w.loadBurner(burner.data(), static_cast<uint32_t>(burner.size())), 0);
    ASSERT_EQ(w.init(cmd(), 2), 0);
    peer->fh() = cmd()->GetFH();
    // Each pair of arguments is a start and an end, so the scan covers every chip enable, die and
    // block the writer knows of.
    ASSERT_EQ(w.GetFWBlock(false, 0, int(w.FlhNumber), 0, int(w.DieNumber), 0, int(w.Block_Per_Die)), 0);
    // The seed leaves four firmware blocks. Stopping here keeps a failed scan from showing up
    // later as a failed write.
    ASSERT_EQ(w.FwBlocks.size(), 4u);
    clearLogs();
  }
  USBSCSI7871_ST* cmd() { return peer->cmd(); }
  void clearLogs() {
    sim::vendor::clearJournal(drive());
    (*m)->log().clear();
  }
  // `opcode` holds the leading command bytes in one number, with as many bytes as the match needs:
  // 12h for INQUIRY, 06B3h for the jump, 0600CDh for the relink. A positive `remaining` limits how
  // many commands fail.
  void fail(int opcode, int remaining = -1, sim::Fault::Kind kind = sim::Fault::Kind::FailRequest) {
    sim::Fault f;
    f.kind = kind;
    f.opcode = opcode;
    f.remaining = remaining;
    drive().faults().add(f);
  }
  size_t inquiries() {
    size_t n = 0;
    for (const sim::CommandRecord& r : (*m)->log().all())
      if (!r.command.empty() && r.command[0] == 0x12) ++n;
    return n;
  }
  // The access keys sent: command blocks D0h of sub-op 00h.
  size_t keys() {
    // The length test stands before the reads at 0 and 48, so a phase with a shorter or empty
    // payload is skipped and not indexed out of range.
    size_t n = 0;
    for (const auto& e : phases())
      if (e.cdb[2] == 0xC0 && e.dataOut.size() == 512 && e.dataOut[0] == 0xD0 && e.dataOut[48] == 0x00) ++n;
    return n;
  }
  Bytes page(uint8_t ce, uint32_t block, uint32_t p) { return sim::nand::pageData(drive(), ce, 0, block, p); }
};

// ---- The package and the code write ----

struct PackageCase {
  const char* name;
  FlashPart part;
  Bytes package;
  // 0 is success, 3 means no usable marker, 4 no usable ID page and 5 no usable pad page. The
  // package without files lacks both pages and gives 4, so the ID page is checked before the pad
  // page.
  int result;
  Bytes idPage;             // what the writer got as its ID page (when the write ran)
  uint32_t hynixTable = 0;  // the table length the writer holds
  // Expected only on Hynix flash. A table missing on Toshiba flash is not worth a log line, as the
  // cases without one show.
  bool tableLogged = false;
};

TEST_F(Updater7871, ThePackageIsSplitCheckedAndWritten) {
  using testsupport::firmwarePackage;
  using testsupport::malformedPackage;
  const Bytes id = testsupport::idPageFile();
  const Bytes withTable = firmwarePackage(image, 20000);
  // The third file has a name but no bytes. The package walk does find such a file, yet the load
  // has to treat it like a missing table and log it.
  const Bytes emptyTable =
      firmwarePackage(image, {{"id_page.bin", id}, {"pad_page.bin", testsupport::padPageFile()}, {"HynixV5HT.bin", {}}});
  const PackageCase cases[] = {
      {"a marker at position 0", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::MarkerAtStart, image), 3, {}},
      {"no marker", FlashPart::ToshibaMlc, image, 3, {}},
      {"no appended files", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::NoFiles, image), 4, {}},
      {"no ID page", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::NoIdPage, image), 4, {}},
      {"an empty ID page", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::EmptyIdPage, image), 4, {}},
      {"a short ID page", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::ShortIdPage, image), 4, {}},
      {"no pad page", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::NoPadPage, image), 5, {}},
      {"an empty pad page", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::EmptyPadPage, image), 5, {}},
      {"a short pad page", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::ShortPadPage, image), 5, {}},
      {"two ID pages: the later one", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::DuplicateIdPage, image), 0,
       id},
      {"a name with more characters", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::NameWithSuffix, image), 0,
       id},
      {"a trailer declaring too much", FlashPart::ToshibaMlc, malformedPackage(PackageDefect::OverlongTrailer, image),
       0, id},
      {"a Hynix table on other flash", FlashPart::ToshibaMlc, withTable, 0, id},
      {"a Hynix table on Hynix flash", FlashPart::Hynix3dTlc, withTable, 0, id, 20000},
      {"Hynix flash without the table", FlashPart::Hynix3dTlc, firmwarePackage(image), 0, id, 0, true},
      {"Hynix flash with an empty table", FlashPart::Hynix3dTlc, emptyTable, 0, id, 0, true},
  };
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a fresh drive and scan, because a successful write replaces the firmware
    // that the failing cases expect to find intact.
    ASSERT_NO_FATAL_FAILURE(scanned(c.part));
    CuvsISP7871& w = *peer->writer();
    const bool toshiba = c.part == FlashPart::ToshibaMlc;
    // The records and the parameter block the writer must take over (patterns on flash whose
    // write does not read them).
    if (toshiba) {
      // Three different seeds make the blocks differ at every byte, so a D1 table copied into the
      // D3 records, or the reverse, fails the comparison below.
      std::memcpy(peer->retryD1(), pattern(16384, 1).data(), 16384);
      std::memcpy(peer->retryD3(), pattern(16384, 2).data(), 16384);
      std::memcpy(peer->paramBuffer(), pattern(2048, 3).data(), 2048);
    }
    // Switched on beforehand so that the check after the call proves the load switches it off, on
    // the failing paths as well.
    cmd()->UseSQL(true);
    const uint32_t lengthBefore = w.CodeLength;
    EXPECT_EQ(u->Load_FW_7871(c.package.data(), uint32_t(c.package.size())), c.result);
    EXPECT_FALSE(cmd()->IsUseSQL());
    const std::string log = peer->log();
    EXPECT_EQ(log.find("HynixV5HT.bin not in the package: no Hynix table written\n") != std::string::npos,
              c.tableLogged);
    if (c.result != 0) {
      EXPECT_EQ(journal().size(), 0u) << "nothing reached the drive";
      // Without a marker the code length cannot be known, so the writer's value must be untouched.
      // Results 4 and 5 come after the marker was found, and nothing is claimed about the length
      // there.
      if (c.result == 3) {
        EXPECT_EQ(w.CodeLength, lengthBefore);
      }
      // The old firmware must still boot after a rejected package, which shows that its blocks are
      // intact.
      ASSERT_EQ(cmd()->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
      EXPECT_EQ(drive().spec().revision, "KLU1B05");
      continue;
    }
    // The code ends where the marker begins; the marker and the appended files do not count
    // towards it.
    EXPECT_EQ(w.CodeLength, image.size());
    // The writer rewrites the ID page's head and flash fields; the file's tail stays.
    EXPECT_EQ(Bytes(w.IdPage + 1024, w.IdPage + 4096), Bytes(c.idPage.begin() + 1024, c.idPage.end()));
    EXPECT_EQ(Bytes(w.PadPage, w.PadPage + 8192), testsupport::padPageFile());
    EXPECT_EQ(w.HynixTableLength, c.hynixTable);
    if (c.hynixTable) {
      EXPECT_EQ(Bytes(w.HynixTable.get(), w.HynixTable.get() + c.hynixTable), testsupport::hynixTableFile(c.hynixTable));
    }
    if (toshiba) {
      EXPECT_EQ(Bytes(w.PadBlock, w.PadBlock + 2048), pattern(2048, 3));
      EXPECT_EQ(Bytes(w.D1RetryRecords, w.D1RetryRecords + 16384), pattern(16384, 1));
      EXPECT_EQ(Bytes(w.D3RetryRecords, w.D3RetryRecords + 16384), pattern(16384, 2));
    }
    // The written block's ID page: table pages announced at 216-218 only with a table.
    const auto [ce, block] = w.WorkBlocks[0];
    const Bytes written = page(uint8_t(ce), uint32_t(block), 0);
    if (c.hynixTable) {
      // 20000 bytes fill one page of 16384 and leave 3616 for a second, hence 2.
      EXPECT_EQ(written[218], 2) << "two table pages of 16 KiB";
    } else {
      // Without a table these three bytes must be the ones from the package's ID page file, also
      // on Hynix flash.
      EXPECT_EQ(Bytes(written.begin() + 216, written.begin() + 219), Bytes(id.begin() + 216, id.begin() + 219));
    }
    ASSERT_EQ(cmd()->USB_ISPJumpCode(USBSCSI7871_ST::kJumpFirmware), 0);
    EXPECT_EQ(drive().spec().revision, "KLU1B06");
  }
}

// The package holds a.bin twice, and the later content 6, 7, 8, 9 must win. An empty file counts
// as found: c.bin gives a non-null buffer with length 0, whereas the absent d.bin leaves both
// outputs alone.
TEST(W35FWUpdaterPackage, TheWalkTakesTheLastMatchingTrailerAndLeavesTheOutputsWhenAbsent) {
  const Bytes image = testsupport::codeImage("KLU1B06", {8});
  const Bytes package = testsupport::firmwarePackage(
      image, {{"a.bin", {1, 2, 3}}, {"b.bin", {4, 5}}, {"a.bin", {6, 7, 8, 9}}, {"c.bin", {}}});
  EXPECT_EQ(W35FWUpdater::FindPackageMarker(package.data(), uint32_t(package.size())), int64_t(image.size()));
  struct Case {
    const char* name;
    // Only this many characters are compared, so "a.bi" with 4 matches the last a.bin. A length of
    // 17 finds nothing, although a file of that name is in the package.
    int length;
    Bytes content;
    bool found;
  } cases[] = {
      {"a.bin", 5, {6, 7, 8, 9}, true}, {"b.bin", 5, {4, 5}, true}, {"c.bin", 5, {}, true},
      {"d.bin", 5, {}, false},          {"a.bi", 4, {6, 7, 8, 9}, true}, {"a.bin", 17, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> out;
    // A marker value no case can produce; finding it again afterwards proves that a failed search
    // did not write the length.
    uint32_t length = 0xDEAD;
    W35FWUpdater::FindAppendile(package.data(), uint32_t(package.size()), c.name, c.length, out, length);
    EXPECT_EQ(out != nullptr, c.found);
    EXPECT_EQ(length, c.found ? uint32_t(c.content.size()) : 0xDEADu);
    if (out) {
      EXPECT_EQ(Bytes(out.get(), out.get() + length), c.content);
    }
  }
  // A trailer at position 0 is never read, and none fits a package of 32 bytes.
  const Bytes lone = testsupport::appendedTrailer("a.bin", 0);
  for (uint32_t length : {32u, 33u}) {
    Bytes p = lone;
    p.resize(length, 0);
    std::unique_ptr<uint8_t[]> out;
    uint32_t n = 7;
    W35FWUpdater::FindAppendile(p.data(), length, "a.bin", 5, out, n);
    EXPECT_EQ(out, nullptr) << length;
    EXPECT_EQ(n, 7u);
  }
}

// ---- Relink and the jump to the boot code ----

TEST_F(Updater7871, TheRelinkReopensUntilTheFirmwareAnswers) {
  // The relink makes at most five attempts. A failed open costs 2000 ms and sends no INQUIRY, so
  // two failures wait 4000 ms and the third attempt sends one. An open that finds the boot code
  // costs one INQUIRY and no wait, which gives five inquiries in 0 ms. A refused relink command
  // ends at once without any attempt.
  struct Case {
    const char* name;
    nlohmann::json controller;
    bool refused;
    int result;
    uint64_t waitedMs;
    size_t inquiries;
  } cases[] = {
      {"back in firmware mode", nlohmann::json::object(), false, 0, 0, 1},
      {"back in the boot code", {{"relinkMode", 2}}, false, 1, 0, 5},
      {"two opens fail", {{"relinkFailedOpens", 2}}, false, 0, 4000, 1},
      {"five opens fail", {{"relinkFailedOpens", 5}}, false, 1, 10000, 0},
      {"the relink refused", nlohmann::json::object(), true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(opened(FlashPart::ToshibaMlc, Mode::Firmware, c.controller));
    if (c.refused) fail(0x0600CD);
    const HANDLE before = cmd()->GetHandle();
    const size_t handles = platform::openHandleCount();
    const uint64_t start = now();
    EXPECT_EQ(u->uvsReLink(2), c.result);
    EXPECT_EQ(now() - start, c.waitedMs);
    EXPECT_EQ(inquiries(), c.inquiries);
    // This also holds when all five opens fail, so the old handle is not given up before a
    // replacement has been opened.
    EXPECT_EQ(platform::openHandleCount(), handles) << "each replaced handle closed";
    if (c.refused) {
      EXPECT_EQ(cmd()->GetHandle(), before);
    }
    if (c.result == 0) {
      // Reading the mode sends an INQUIRY of its own, so this has to stay below the check of the
      // count.
      EXPECT_EQ(cmd()->Get_Running_Mode_7871(), 4) << "the installed handle works";
    }
  }
}

// Only a refused jump is retried; a jump that is accepted but leaves the burner running fails
// after 1100 ms. Refused once: 1000 for the key, 2000 for the two tries, 100 after the jump, 3000
// before the retry and 100 after the second jump make 6200 ms. A second refusal adds another 2000,
// giving 8200.
TEST_F(Updater7871, TheJumpToTheBootCodeRetriesOnceOnAFreshHandle) {
  struct Case {
    const char* name;
    Mode start;
    int refusedJumps;
    bool jumpIgnored;
    int result;
    int mode;
    uint64_t waitedMs;
    // Compared only for the cases that start in firmware mode and succeed.
    size_t keys;
  } cases[] = {
      // 1000 ms after the key, 100 ms after each jump; a refused jump CDB is the command set's
      // two tries, 1000 ms after each, then the 3000 ms before the retry.
      {"into the boot code", Mode::Firmware, 0, false, 0, 2, 1100, 2},
      {"a burner that stays", Mode::Burner, 0, true, 1, 3, 1100, 2},
      {"refused once", Mode::Firmware, 1, false, 0, 2, 6200, 3},
      {"refused twice", Mode::Firmware, 2, false, 1, 4, 8200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(opened(FlashPart::ToshibaMlc, c.start));
    // The command set tries each jump twice, so one refused jump takes two failing commands and
    // two refused jumps take four.
    if (c.refusedJumps) fail(0x06B3, 2 * c.refusedJumps);
    if (c.jumpIgnored) failBlock(0x02, 0, true);
    const size_t handles = platform::openHandleCount();
    const uint64_t start = now();
    EXPECT_EQ(u->jumpBackToBootcode(), c.result);
    EXPECT_EQ(now() - start, c.waitedMs);
    if (c.result == 0 || c.jumpIgnored) {
      EXPECT_EQ(peer->runningMode(), c.mode);
    }
    // The drive's own mode is checked in every case, while the mode stored in the update object is
    // checked only where the jump command went through.
    EXPECT_EQ(sim::c7871::mode(drive()), static_cast<Mode>(c.mode));
    EXPECT_EQ(platform::openHandleCount(), handles);
    EXPECT_NE(cmd()->GetHandle(), INVALID_HANDLE_VALUE);
    if (c.start == Mode::Firmware && c.result == 0) {
      EXPECT_EQ(keys(), c.keys) << "the keys the boot code took";
    }
  }
}

// ---- The capacity rule ----

TEST_F(Updater7871, TheCapacityFieldsFollowTheIdemaCount) {
  // The IDEMA count is 21168 + 1953504 per GB, so 937703088 LBAs give exactly 480 GB and 21168
  // gives 0. 1000 lies below the base and the largest 64-bit count is far beyond 2^31 GB, so both
  // leave the block untouched. In the two written cases the end is the reserve plus 1310720.
  ASSERT_NO_FATAL_FAILURE(opened(FlashPart::ToshibaMlc, Mode::Firmware));
  struct Case {
    const char* name;
    uint64_t lbas;
    bool written;
    uint32_t reserve;
    uint32_t reserveEnd;
  } cases[] = {
      {"480 GB", 937703088, true, 25165824, 26476544},
      {"the IDEMA base alone", 21168, true, 0, 1310720},
      {"1000 LBAs", 1000, false, 0, 0},
      {"a count past 2^31 GB", std::numeric_limits<uint64_t>::max(), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The EEh fill makes a stray write visible, as long as it does not happen to write EEh itself.
    Bytes info(6144, 0xEE);
    // The LBA count is stored as eight bytes at 76 to 83, lowest byte first.
    for (int i = 0; i < 8; ++i) info[76 + i] = uint8_t(c.lbas >> (8 * i));
    const Bytes before = info;
    u->SetCapacityFields(info.data());
    const std::string log = peer->log();
    const bool logged = log.find("capacity fields left as read") != std::string::npos;
    if (!c.written) {
      EXPECT_EQ(info, before);
      EXPECT_TRUE(logged);
      continue;
    }
    EXPECT_EQ(info[2070], 0x7B);
    EXPECT_EQ(le32(info.data() + 2440), c.reserve);
    EXPECT_EQ(le32(info.data() + 2436), c.reserveEnd);
    // Puts EEh back into the one byte at 2070 and the eight at 2436 to 2443, so that comparing the
    // whole block covers everything else.
    Bytes rest = info;
    rest[2070] = 0xEE;
    std::fill(rest.begin() + 2436, rest.begin() + 2444, 0xEE);
    EXPECT_EQ(rest, before) << "nothing else changes";
  }
}

// ---- The running mode and the object's life ----

TEST_F(Updater7871, TheRunningModeMergesTheFailedRead) {
  struct Case {
    const char* name;
    Mode mode;
    // Runs after the drive was opened, so the opening still sees a healthy drive and only the
    // later read fails. Being called then, it adds its fault to the machine of the current case.
    std::function<void()> arrange;
    int expected;
  } cases[] = {
      {"INQUIRY fails (0)", Mode::Firmware, [this] { fail(0x12); }, 1},
      {"no 7871 text (1)", Mode::Firmware, [this] { fail(0x12, -1, sim::Fault::Kind::ShortReply); }, 1},
      {"boot code", Mode::BootCode, nullptr, 2},
      {"burner", Mode::Burner, nullptr, 3},
      {"firmware", Mode::Firmware, nullptr, 4},
      {"RDT", Mode::Rdt, nullptr, 5},
      {"firmware burner", Mode::FirmwareBurner, nullptr, 6},
      {"RMA burner", Mode::RmaBurner, nullptr, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(opened(FlashPart::ToshibaMlc, c.mode));
    EXPECT_EQ(peer->runningMode(), static_cast<int>(c.mode)) << "the first step reads the mode";
    if (c.arrange) c.arrange();
    EXPECT_EQ(u->Get_Running_Mode_7871(), c.expected);
  }
  // No drive behind the number: no handle.
  W35FWUpdater none;
  W35FWUpdaterTestPeer nonePeer(none);
  EXPECT_EQ(none.Get_Running_Mode_7871(), -1) << "no command object";
  // Drive 9 does not exist. A command object is made all the same, but without a handle, and the
  // mode stays at -1 as it was with no command object.
  nonePeer.openDrive(9);
  EXPECT_EQ(nonePeer.runningMode(), -1);
  EXPECT_EQ(none.Get_Running_Mode_7871(), -1);
}

TEST_F(Updater7871, TheFirstStepBindsTheCommandObjectToTheDrive) {
  ASSERT_NO_FATAL_FAILURE(opened(FlashPart::ToshibaMlc, Mode::Firmware));
  EXPECT_EQ(peer->info()->Desc.driveNumber, 0u);
  EXPECT_EQ(peer->info()->CommandObject, cmd());
  EXPECT_EQ(cmd()->GetDeviceType(), USBSCSI7871_ST::kDeviceType);
  EXPECT_EQ(peer->runningMode(), 4);
  // Two steps up strip the file name and one directory below F1. Paths compare element by element
  // without being normalised, so the leading "./" is part of what is checked.
  EXPECT_EQ(std::filesystem::path(cmd()->GetLogPath()).parent_path().parent_path(),
            std::filesystem::path("./MP_Log/F1"));
}

// The baseline is taken before any drive is opened. The bare object covers destruction with none
// of its members made, the second one destruction with the writer, the sorting manager and the
// command object in place.
TEST_F(Updater7871, NothingLeaksWithOrWithoutTheMembersMade) {
  const size_t handles = platform::openHandleCount();
  { W35FWUpdater bare; }
  ASSERT_NO_FATAL_FAILURE(scanned(FlashPart::Hynix3dTlc));
  peer->sorting() = new SortingManager();
  peer->sorting()->Init(peer->fh(), 2);
  peer.reset();
  u.reset();
  // Every array and object the update made went with it (the leak check of the sanitizer run),
  // the drive's handle too.
  EXPECT_EQ(platform::openHandleCount(), handles);
}

// ---- The retry-table operations ----

TEST_F(Updater7871, AMicronSetReachesTheDriveAsItsTable) {
  ASSERT_NO_FATAL_FAILURE(scanned(FlashPart::MicronN28a));
  peer->sorting() = new SortingManager();
  peer->sorting()->Init(peer->fh(), 2);
  const RetryTable* d1 = FindRetryTable("IM D1");
  ASSERT_NE(d1, nullptr);
  Bytes expected(d1->bytes, d1->bytes + d1->size());
  // The drive receives a full 2048-byte block, with zeros after the table's own bytes.
  expected.resize(2048, 0);
  // Both selectors must send the same "IM D1" table.
  for (int selector : {209, 211}) {
    SCOPED_TRACE(selector);
    clearLogs();
    Bytes unused(2048, 0xEE);
    // The last argument selects the direction: true sets the table on the drive, false reads it,
    // as the Hynix test does.
    EXPECT_EQ(u->GetSetRetryBuffer(selector, unused.data(), false, true), 0);
    EXPECT_EQ(sim::maker::retryTable(drive(), 0, 0, 0, 1), expected);
    EXPECT_EQ(unused, Bytes(2048, 0xEE)) << "a set hands nothing back";
  }
}

TEST_F(Updater7871, AHynixGetFillsEveryLogicalCE) {
  ASSERT_NO_FATAL_FAILURE(scanned(FlashPart::Hynix3dTlc));
  peer->sorting() = new SortingManager();
  SortingManager& sorting = *peer->sorting();
  sorting.Init(peer->fh(), 2);
  // Two chip enables with two dies each make four logical ones.
  ASSERT_EQ(sorting.GetLogicalCECnt(), 4);
  // Byte 0 stays zero. From byte 1 on, the term `ce * 2 + die` gives each of the four tables its
  // own offset from 0 to 3, so byte 1 is 23, 24, 25 or 26 and a table filed under the wrong
  // logical CE is noticed.
  auto table = [](int ce, int die) {
    Bytes t(50, 0);
    for (size_t i = 1; i < t.size(); ++i) t[i] = uint8_t(10 + ce * 2 + die + 13 * i);
    return t;
  };
  // The 90h generation reads pass 1 first, dies 64 apart; flags 2 for the SLC-mode table.
  for (int ce = 0; ce < 2; ++ce)
    for (int die = 0; die < 2; ++die)
      sim::c7871::setOtpRetryArea(drive(), uint8_t(ce), uint8_t(die * 64), 1, 2, 50, 1, table(ce, die));
  // Filled with EEh so that the zeros expected after the table must have been written by the call.
  Bytes out(2048, 0xEE);
  ASSERT_EQ(u->GetSetRetryBuffer(209, out.data(), false, false), 0);
  for (int ce = 0; ce < 2; ++ce)
    for (int die = 0; die < 2; ++die) {
      const int lce = sorting.GetLogicalCEByPhy(0, ce, die, 0);
      const uint8_t* r = sorting.GetRetryTable(lce, 209);
      ASSERT_NE(r, nullptr);
      Bytes expected(2048, 0);
      // The stored form starts with the two numbers given to the simulated area, 50 and 1. The 50
      // table bytes follow from offset 2, and offsets 52 to 2047 are zero.
      expected[0] = 50, expected[1] = 1;
      const Bytes t = table(ce, die);
      std::copy(t.begin(), t.end(), expected.begin() + 2);
      EXPECT_EQ(Bytes(r, r + 2048), expected) << ce << "/" << die;
      // One call fills the tables of all four logical CEs, but the caller's buffer receives only
      // that of logical CE 0.
      if (lce == 0) {
        EXPECT_EQ(out, expected);
      }
    }
  EXPECT_TRUE(sim::maker::retryTable(drive(), 0, 0, 0, 1).empty()) << "a get loads nothing";
}

}  // namespace
