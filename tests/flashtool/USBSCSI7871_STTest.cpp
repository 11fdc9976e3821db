// The 7871 command class on the simulated 7871 drive in its running modes: construction and the
// running mode, the command blocks and the bridge commands that carry them, the preformat and
// erase polls, the CDB tunnel, the CDB dispatcher, the AP parameters, the burner names, the
// capacity, trim and plain commands, and the class's log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Class7871Support.h"
#include "FlashTestSupport.h"
#include "MakerMachine.h"
#include "TestMachine.h"
#include "UFWCheck.h"
#include "UFW_ST/USBSCSI7871_ST.h"
#include "UFW_ST/VendorGuardValues.h"
#include "VendorCmdTestSupport.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/CommandLog.h"
#include "sim/Controller7871.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/MakerController.h"
#include "sim/UsbBridge.h"
#include "sim/VendorController.h"

using testsupport::ScopedMachine;
using testsupport::small;
using vendortest::RecordingSink;

using namespace test7871;

// ---- Construction and the running mode ----

TEST_F(Class7871, ConstructionLeaves7853TypeUntilTheCreatorSetsTheOwn) {
  build(Mode::Firmware);
  // The test owns this FILE and closes it after the loop. By then the object built on it has been
  // destroyed at the end of its pass, so no command object outlives the log it writes to.
  FILE* shared = std::fopen("shared.log", "w");
  ASSERT_NE(shared, nullptr);
  for (const bool byFolder : {true, false}) {
    SCOPED_TRACE(byFolder ? "log folder" : "shared log");
    // The baseline is taken again in each pass. Construction must leave the count alone, and
    // SetDeviceType must raise it by exactly one, so the device handle is opened when the type is
    // set and not before.
    const size_t before = platform::openHandleCount();
    auto c = byFolder ? std::make_unique<Cmd7871>(&desc, "logs") : std::make_unique<Cmd7871>(&desc, shared);
    EXPECT_EQ(platform::openHandleCount(), before);
    EXPECT_EQ(c->GetDeviceType(), 0x06087853u);
    EXPECT_EQ(c->GetHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Bytes(c->SeedTable, c->SeedTable + 32),
              Bytes(vendorguard::kSeedTable7871, vendorguard::kSeedTable7871 + 32));
    // The drive's firmware expects the same words.
    EXPECT_EQ(Bytes(c->SeedTable, c->SeedTable + 32), Bytes(sim::c7871::kSeedTable, sim::c7871::kSeedTable + 32));
    EXPECT_EQ(c->SparePByteEven, 18u);
    EXPECT_EQ(c->SparePByteOdd, 19u);
    EXPECT_EQ(c->CodeBuffer, nullptr);
    EXPECT_EQ(c->HynixTable, nullptr);
    EXPECT_EQ(c->UseSeedTable, 0);
    EXPECT_EQ(c->UseApParamCopy, 0);
    EXPECT_EQ(c->DeviceDesc, &desc);
    // The first cursor must point into this object's own IdPage, so a bytewise copy of the object
    // would leave it pointing into the source.
    EXPECT_EQ(c->IdPageCursor[0], c->IdPage);
    EXPECT_TRUE(std::all_of(std::begin(c->CodeWriteSettings), std::end(c->CodeWriteSettings),
                            [](uint32_t v) { return v == 0; }));
    EXPECT_EQ(c->GetFixedCode(), 12u);
    EXPECT_EQ(c->Get_Running_Mode_7871(), -1);  // no handle yet

    EXPECT_NE(c->SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
    EXPECT_EQ(c->GetDeviceType(), kType7871);
    EXPECT_EQ(platform::openHandleCount(), before + 1);
    // Setting the device type may already have sent commands. Clearing the journal here ties the
    // entries checked below to the mode query alone.
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(c->Get_Running_Mode_7871(), 4);
    const auto j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(j.back().via, "disk 0");
    // The owned buffers go with the object (the sanitizer sees a leak otherwise).
    c->CodeBuffer = new uint8_t[4096];
    c->HynixTable = new uint8_t[64];
    c->HynixTableLength = 64;
  }
  std::fclose(shared);
}

TEST_F(Class7871, TimingModeCodes) {
  build(Mode::Firmware);
  Cmd7871 c(&desc, "logs");
  // Indexes 0 to 3 map to codes that do not follow a formula, so the table is spelled out. Index 4
  // is the first one out of range: it gives 0 and files one check report.
  const uint32_t expected[4] = {2, 3, 5, 8};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(c.MapModeCode(i), expected[i]) << i;
  // Taking the reports also empties the list, so the single report expected below can only come
  // from the call with index 4.
  EXPECT_TRUE(UFWTakeCheckReports().empty());
  EXPECT_EQ(c.MapModeCode(4), 0u);
  EXPECT_EQ(UFWTakeCheckReports().size(), 1u);
}

TEST_F(Class7871, RunningModeByTheDrivesInquiry) {
  for (const Mode mode :
       {Mode::BootCode, Mode::Burner, Mode::Firmware, Mode::Rdt, Mode::FirmwareBurner, Mode::RmaBurner}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = open(mode);
    EXPECT_EQ(c->RunningMode, static_cast<uint32_t>(mode));
    // open() must hand back an object with the mode already stored and an empty journal. Later
    // tests depend on this when they compare the whole phase list of their first command.
    const auto j = journal();
    EXPECT_TRUE(j.empty());
  }
}

TEST_F(Class7871, ADriveWithoutTheModeMarksDoesNotSupportTheRule) {
  // The machine is put together by hand here because the controller section has to be erased from
  // the drive's description before the drive is added.
  m = std::make_unique<ScopedMachine>([](sim::MachineBuilder& b) {
    sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
    d.sections.erase("controller7871");  // the W35 firmware alone
    b.addDrive(d);
  });
  Cmd7871 c(&desc, "logs");
  ASSERT_NE(c.SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
  EXPECT_EQ(c.Get_Running_Mode_7871(), 1);
  EXPECT_EQ(c.RunningMode, 1u);
}

TEST_F(Class7871, AFailedInquiryKeepsTheStoredMode) {
  auto c = open(Mode::Burner);
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  // 0x12 is the SCSI INQUIRY opcode, the command from which the running mode is read.
  f.opcode = 0x12;
  drive().faults().add(f);
  // The return value and the stored mode are separate results: a failed inquiry returns 0, while
  // RunningMode keeps the 3 that open() left for the burner. A caller that reads only RunningMode
  // cannot tell that the query failed.
  EXPECT_EQ(c->Get_Running_Mode_7871(), 0);
  EXPECT_EQ(c->RunningMode, 3u);
}

// ---- Command blocks through the bridge ----

TEST_F(Class7871, CommandBlocksTravelInBridgeCommands) {
  // One command takes three bridge commands: C0 carries the 512-byte block, C1 or C2 moves the
  // data, and C3 reads the completion. Direction 0 is out, 1 is in and 2 is no data. A command
  // without data still sends an empty C1.
  auto c = open(Mode::Burner);
  struct Row {
    const char* name;
    Bytes blk;
    int direction;
    uint32_t length;
    std::string phases;
    Bytes dataCdb;
    uint8_t dataIn;
  };
  // The bridge arguments state the length twice, in 512-byte units and in bytes. For 6144 bytes
  // that is 0x0C (6144 / 512 = 12) and 0x1800. The block itself counts 4-byte words, so the same
  // transfer appears there as 1536.
  const Row rows[] = {
      {"no data", block(0xD0, 0, 0x11), 2, 0, "C0 C1 C3 ", bridge(0xC1, {0, 0, 0, 0, 0, 0}),
       SCSI_IOCTL_DATA_UNSPECIFIED},
      {"data out", block(0xD1, 128, 0x11), 0, 512, "C0 C1 C3 ", bridge(0xC1, {0, 1, 0, 0, 2, 0}), 0},
      {"data in, 6144", block(0xD2, 1536, 0x11), 1, 6144, "C0 C2 C3 ", bridge(0xC2, {0, 0x0C, 0, 0, 0x18, 0}), 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearJournal(drive());
    // At least one byte is allocated so that the vector is never empty; the row without data
    // passes a null pointer anyway.
    Bytes data(std::max<uint32_t>(r.length, 1), 0x5A);
    EXPECT_EQ(c->Nvme3PassVenderCmd(r.blk.data(), r.length ? data.data() : nullptr, r.length, r.direction, 33), 0);
    const auto p = phases();
    EXPECT_EQ(phaseList(p), r.phases);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].cdb, bridge(0xC0, {0, 1, 0, 0, 2, 0}));
    EXPECT_EQ(p[0].dataOut, r.blk);
    EXPECT_EQ(p[1].cdb, r.dataCdb);
    EXPECT_EQ(p[1].dataIn, r.dataIn);
    EXPECT_EQ(p[2].cdb, bridge(0xC3, {0, 1, 0, 0, 2, 0}));
    // The caller's timeout applies to each of the three phases by itself and is not shared out
    // among them.
    for (const auto& e : p) EXPECT_EQ(e.timeout, 33u);
  }
}

TEST_F(Class7871, FailuresOfTheBlockAndItsPhases) {
  auto c = open(Mode::Burner);
  const Bytes blk = block(0xD1, 128, 0x11);
  Bytes data(512, 1);

  // The completion reports the failure in byte 15.
  sim::Fault failed;
  failed.kind = sim::Fault::Kind::CommandBlock;
  // The low byte matches the block's own sub-command, 0x11. This fault therefore acts on the
  // command as the drive runs it, while failPhase below breaks a single bridge transfer.
  failed.opcode = 0x78710011;
  failed.blockFailed = true;
  failed.remaining = 1;
  drive().faults().add(failed);
  EXPECT_EQ(c->Nvme3PassVenderCmd(blk.data(), data.data(), 512, 0, 20), 1);

  // A failed data phase ends the command: no completion read.
  sim::vendor::clearJournal(drive());
  // The sender tries a phase twice, so the fault has to last for two requests. With one, the
  // second try would succeed and the caller would see no error.
  failPhase(0xC1, ERROR_GEN_FAILURE, 2);
  uint64_t start = now();
  EXPECT_EQ(c->Nvme3PassVenderCmd(blk.data(), data.data(), 512, 0, 20), ERROR_GEN_FAILURE);
  EXPECT_EQ(phaseList(phases()), "C0 C1 C1 ");
  EXPECT_EQ(now() - start, 2000u);  // the sender's two tries, a second apart after each

  // A block the drive never took: nothing more is sent for it.
  sim::vendor::clearJournal(drive());
  failPhase(0xC0, ERROR_IO_DEVICE, 2);
  EXPECT_EQ(c->Nvme3PassVenderCmd(blk.data(), data.data(), 512, 0, 20), ERROR_IO_DEVICE);
  EXPECT_EQ(phaseList(phases()), "C0 C0 ");
}

TEST_F(Class7871, TheBurnersJumpReadsNoCompletion) {
  auto c = open(Mode::Burner);
  // This block moves the drive from the burner to its firmware, as the mode check below shows. The
  // completion read is left out for it, so the phase list stops after C1 and the call still
  // returns 0.
  const Bytes jump = block(0xD0, 0, 0x02, {{49, 0}});
  EXPECT_EQ(c->Nvme3PassVenderCmd(jump.data(), nullptr, 0, 2, 20), 0);
  EXPECT_EQ(phaseList(phases()), "C0 C1 ");
  EXPECT_EQ(sim::c7871::mode(drive()), Mode::Firmware);
  EXPECT_NE(c->logText().find("!!!!!!!!!!!!!!!!!!!!! Don't transfer C3 command\n"), std::string::npos);
}

// ---- The preformat and erase polls ----

TEST_F(Class7871, APreformatDoneAtOnceTakesOnePass) {
  auto c = open(Mode::Burner);
  // The wall clock is pinned because the poll stamps its log lines with the local time, and the
  // expected line contains that stamp.
  platform::setLocalTime(2026, 3, 4, 5, 6, 7);
  const Bytes pre = block(0xD0, 0, 0x10);
  const uint64_t start = now();
  EXPECT_EQ(c->Nvme3PassVenderCmd(pre.data(), nullptr, 0, 2, 20), 0);
  // One pass of the poll costs one second on the simulated clock, even when the drive is already
  // done at the first read.
  EXPECT_EQ(now() - start, 1000u);
  const auto p = phases();
  EXPECT_EQ(phaseList(p), "C0 C1 C3 ");
  // The completion read of a preformat runs with its own timeout of 2000 and not with the 20 that
  // the caller passed.
  EXPECT_EQ(p.back().timeout, 2000u);
  const std::string log = c->logText();
  EXPECT_NE(log.find("[05:06:07] preformat status: 0 ,error code: 0 \n"), std::string::npos) << log;
}

TEST_F(Class7871, APreformatEndsWithTheDrivesErrorCode) {
  auto c = open(Mode::Burner);
  // The drive answers busy three times and then reports done with error 0xF1. That makes four
  // completion reads, four seconds, and a return value of 241, which is 0xF1 in decimal.
  sim::c7871::setBusy(drive(), 0x10, 3, 0xF1);
  const Bytes pre = block(0xD0, 0, 0x10);
  const uint64_t start = now();
  EXPECT_EQ(c->Nvme3PassVenderCmd(pre.data(), nullptr, 0, 2, 20), 241);
  EXPECT_EQ(now() - start, 4000u);
  EXPECT_EQ(phaseList(phases()), "C0 C1 C3 C3 C3 C3 ");
  const std::string log = c->logText();
  EXPECT_EQ(count(log, "preformat status: 1 ,error code: 241 \n"), 3u);
  EXPECT_EQ(count(log, "preformat status: 0 ,error code: 241 \n"), 1u);
  // The error's name is logged on every read that carries the code, the three busy ones included,
  // so it appears four times and not just at the end.
  EXPECT_EQ(count(log, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_NOT_ENOUGH_UNIT\n"), 4u);
}

TEST_F(Class7871, TheSixthFailedCompletionReadEndsThePoll) {
  auto c = open(Mode::Burner);
  sim::c7871::setBusy(drive(), 0x10, -1, 0);
  // Reads 1, 3, 5, 7, 9 and 11 fail (each on both of the sender's tries); the others answer busy.
  // A fault waiting for its turn counts every request that passes the faults before it.
  for (int i = 0; i < 6; ++i) failPhase(0xC3, i == 5 ? ERROR_GEN_FAILURE : ERROR_IO_DEVICE, 2, i);
  const Bytes pre = block(0xD0, 0, 0x10);
  // Only the last fault uses ERROR_GEN_FAILURE, so this result shows that the caller gets the
  // error of the sixth failed read and not that of the first.
  EXPECT_EQ(c->Nvme3PassVenderCmd(pre.data(), nullptr, 0, 2, 20), ERROR_GEN_FAILURE);
  const auto p = phases();
  // The poll makes 11 reads, and the 6 failing ones are each sent twice, which gives 17 requests.
  // The busy answers in between do not reset the failure count; otherwise the poll would go on.
  EXPECT_EQ(std::count_if(p.begin(), p.end(), [](const auto& e) { return e.cdb[2] == 0xC3; }), 11 + 6);
  const std::string log = c->logText();
  EXPECT_NE(log.find("!!!!!!!!!!!!!!!!!!!!!checkPreformat 6\n"), std::string::npos);
  EXPECT_EQ(log.find("checkPreformat 7"), std::string::npos);
}

TEST_F(Class7871, AnEraseEndsOnItsOwnBusyByte) {
  auto c = open(Mode::Burner);
  sim::c7871::setBusy(drive(), 0x08, 2, 0xF0);
  // The preformat byte stays set throughout: the erase looks only at its own.
  sim::c7871::setCompletionByte(drive(), 0x08, 3, 1);
  const Bytes erase = block(0xD0, 0, 0x08);
  // Two busy answers and one final one give three completion reads. The drive's error byte 0xF0
  // becomes the return value and shows up in the log as 240.
  EXPECT_EQ(c->Nvme3PassVenderCmd(erase.data(), nullptr, 0, 2, 20), 0xF0);
  EXPECT_EQ(phaseList(phases()), "C0 C1 C3 C3 C3 ");
  const std::string log = c->logText();
  EXPECT_EQ(count(log, "] erase status: 1 ,error code: 240 \n"), 3u);
  EXPECT_EQ(count(log, "!!!!!!!!!!!!!!!!!!!!!PREFORMAT_ERROR_INFO_BLOCK_ERROR\n"), 3u);
}

TEST_F(Class7871, APollThatStaysBusyEndsAtItsDeadline) {
  for (const uint8_t sub : {uint8_t(0x10), uint8_t(0x08)}) {
    SCOPED_TRACE(sub);
    auto c = open(Mode::Burner);
    sim::c7871::setBusy(drive(), sub, -1, 0);
    // The observer below holds a reference to this vector, which lives for one pass of the loop
    // only. It has to be removed from the log before the pass ends, or a later command would write
    // into a dead vector.
    std::vector<uint64_t> reads;
    (*m)->log().setObserver([&reads](const sim::CommandRecord& r) {
      if (r.command.size() > 2 && r.command[0] == 0x06 && r.command[1] == 0xFE && r.command[2] == 0xC3)
        reads.push_back(sim::Clock::instance().nowMs());
    });
    const Bytes blk = block(0xD0, 0, sub);
    const uint64_t start = now();
    EXPECT_EQ(c->Nvme3PassVenderCmd(blk.data(), nullptr, 0, 2, 20), ERROR_TIMEOUT);
    (*m)->log().setObserver(nullptr);
    ASSERT_FALSE(reads.empty());
    // The deadline runs from the first completion read, not from the start of the call. The last
    // read must still fall within it, and the call must end after it has passed.
    EXPECT_LE(reads.back() - reads.front(), USBSCSI7871_ST::kPollDeadlineMs);
    EXPECT_GT(now() - reads.front(), USBSCSI7871_ST::kPollDeadlineMs);
    // 2001 reads have 2000 gaps between them. At the one-second pass of the preformat poll, the
    // last read comes 2,000,000 ms after the first.
    EXPECT_EQ(reads.size(), 2001u);
    EXPECT_GE(now() - start, USBSCSI7871_ST::kPollDeadlineMs);
    const std::string log = c->logText();
    EXPECT_EQ(count(log, sub == 0x10 ? "!!!!!!!!!!!!!!!!!!!!!checkPreformat timeout\n"
                                     : "!!!!!!!!!!!!!!!!!!!!!checkErase timeout\n"),
              1u);
  }
}

// ---- The CDB tunnel ----

TEST_F(Class7871, TheTunnelCarriesTheCdbInCommandBlocks) {
  auto c = open(Mode::Burner);
  // The reply is 528 bytes long, so it is not a whole number of 512-byte units, and neighbouring
  // bytes differ. A reply that is cut short or shifted by a byte cannot compare equal.
  const Bytes reply = [] {
    Bytes b(528);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 3 + 1);
    return b;
  }();
  sim::maker::setFlashCommandReply(drive(), 0x47, reply);

  Bytes page(512, 0);
  page[0] = 0x06, page[1] = 0xF6, page[2] = 0x41;
  // With no data to fetch, one block is enough: the 512-byte page goes out as its payload. Bytes
  // 52 and 53 of the block hold the payload length, low byte first, so 0x00 and 0x02 mean 512.
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), nullptr, 0, 1, 20), 0);
  auto p = phases();
  ASSERT_EQ(phaseList(p), "C0 C1 C3 ");
  EXPECT_EQ(p[0].dataOut, block(0xD1, 128, 0x66, {{52, 0x00}, {53, 0x02}}));
  EXPECT_EQ(p[1].dataOut, page);

  sim::vendor::clearJournal(drive());
  page[2] = 0x47;
  Bytes in(528, 0);
  // A read takes two blocks. D1 first delivers the page that holds the CDB, then D2 fetches the
  // answer. The second block counts 528 / 4 = 132 words and carries 0x0210 in bytes 52 and 53.
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), in.data(), 528, 1, 20), 0);
  p = phases();
  ASSERT_EQ(phaseList(p), "C0 C1 C3 C0 C2 C3 ");
  EXPECT_EQ(p[0].dataOut, block(0xD1, 128, 0x66, {{52, 0x00}, {53, 0x02}}));
  EXPECT_EQ(p[3].dataOut, block(0xD2, 132, 0x66, {{52, 0x10}, {53, 0x02}}));
  EXPECT_EQ(p[4].transferLength, 528u);
  EXPECT_EQ(in, reply);

  sim::vendor::clearJournal(drive());
  page[2] = 0x15;
  Bytes out(100, 0xA5);
  // Data going out rides behind the page in the same transfer, so one block is enough. 512 + 100 =
  // 612 bytes is 0x0264, stored as 0x64 and 0x02, and 612 / 4 gives the 153 words.
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), out.data(), 100, 0, 20), 0);
  p = phases();
  ASSERT_EQ(phaseList(p), "C0 C1 C3 ");
  EXPECT_EQ(p[0].dataOut, block(0xD1, 153, 0x66, {{52, 0x64}, {53, 0x02}}));
  EXPECT_EQ(p[1].transferLength, 612u);
  Bytes whole = page;
  whole.insert(whole.end(), out.begin(), out.end());
  EXPECT_EQ(p[1].dataOut, whole);
}

TEST_F(Class7871, TheTunnelFailsWhenAnySendFails) {
  auto c = open(Mode::Burner);
  Bytes page(512, 0);
  page[0] = 0x06, page[1] = 0xF6, page[2] = 0x47;
  Bytes in(512);
  // The page's data phase fails with system error 2, the answer's with CHECK CONDITION (-2): the
  // two add up to 0.
  failPhase(0xC1, ERROR_FILE_NOT_FOUND, 2);
  sim::Fault check;
  check.kind = sim::Fault::Kind::CheckCondition;
  // The opcode spans the first three CDB bytes, which limits the fault to the C2 phase. It lasts
  // for two requests to cover both of the sender's tries.
  check.opcode = 0x06FEC2;
  check.remaining = 2;
  drive().faults().add(check);
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), in.data(), 512, 1, 20), -2);

  sim::vendor::clearJournal(drive());
  UFWTakeCheckReports();
  // Direction 3 is neither in, out nor none. The call files one check report and returns the same
  // -2 as a failed send, but nothing reaches the drive.
  EXPECT_EQ(c->Issue512CdbCmd(page.data(), in.data(), 512, 3, 20), -2);
  EXPECT_EQ(UFWTakeCheckReports().size(), 1u);
  EXPECT_TRUE(journal().empty());
}

// ---- The dispatcher ----

TEST_F(Class7871, TheDispatcherPicksThePathByTheRunningMode) {
  struct Row {
    const char* name;
    Mode mode;
    Bytes cdb;
    uint32_t direction, length;
    int result;
    const char* wire;  // "plain", "tunnel" or "none"
  };
  // In the firmware and RDT modes the CDB goes to the disk as it is. In boot code and burner mode
  // it has to be on the list of supported commands: 06 F6 41 is tunnelled, while the refused ones
  // return ERROR_NOT_SUPPORTED without any traffic.
  const Row rows[] = {
      {"firmware: plain", Mode::Firmware, cdb16({0x06, 0xF6, 0x02}), 1, 512, 0, "plain"},
      {"RDT: plain", Mode::Rdt, cdb16({0x06, 0xF6, 0x02}), 1, 512, 0, "plain"},
      {"boot code: 06 F6 41 tunnelled", Mode::BootCode, cdb16({0x06, 0xF6, 0x41}), 2, 0, 0, "tunnel"},
      {"burner: 06 F6 41 tunnelled", Mode::Burner, cdb16({0x06, 0xF6, 0x41}), 2, 0, 0, "tunnel"},
      {"boot code: 06 F6 02 refused", Mode::BootCode, cdb16({0x06, 0xF6, 0x02}), 1, 512, ERROR_NOT_SUPPORTED, "none"},
      {"burner: 06 05 refused", Mode::Burner, cdb16({0x06, 0x05}), 1, 528, ERROR_NOT_SUPPORTED, "none"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = open(r.mode);
    RecordingSink sink;
    c->SetLogSink(&sink);
    Bytes data(std::max<uint32_t>(r.length, 1));
    // The handle argument is deliberately invalid. The plain rows still arrive by way of disk 0,
    // so the command travels on the object's own handle.
    EXPECT_EQ(c->NT_CustomCmd_Phy(INVALID_HANDLE_VALUE, r.cdb.data(), 16, r.direction, r.length,
                                  r.length ? data.data() : nullptr, 30),
              r.result);
    const auto j = journal();
    const std::string wire = r.wire;
    if (wire == "plain") {
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j[0].cdb, r.cdb);
      EXPECT_EQ(j[0].timeout, 30u);
      EXPECT_EQ(j[0].via, "disk 0");
    } else if (wire == "tunnel") {
      const auto p = phases();
      ASSERT_EQ(phaseList(p), "C0 C1 C3 ");
      EXPECT_EQ(Bytes(p[1].dataOut.begin(), p[1].dataOut.begin() + 16), r.cdb);
    } else {
      EXPECT_TRUE(j.empty());
      char line[64];
      std::snprintf(line, sizeof line, "CDB [0x%x 0x%x 0x%x 0x%x] not support.", r.cdb[0], r.cdb[1], r.cdb[2],
                    r.cdb[3]);
      EXPECT_NE(sink.all().find(line), std::string::npos) << sink.all();
    }
    // The sink is declared after the command object and is therefore destroyed first. Detaching it
    // keeps the object from holding a pointer to a dead sink.
    c->SetLogSink(nullptr);
  }
}

TEST_F(Class7871, TheSettingsFileTurnsTheCheckOffAndTheDebugLineOn) {
  auto c = open(Mode::Burner);
  {
    // The inner scope closes the stream, so the settings are on disk before the command object is
    // told where to find them.
    std::ofstream ini("sorting.ini");
    ini << "[Sorting]\nCheckSupportCmd7871=0\nCDBDebug=1\n";
  }
  c->SetIniPath((std::filesystem::current_path() / "sorting.ini").string().c_str());
  RecordingSink sink;
  c->SetLogSink(&sink);
  Bytes data(512);
  const Bytes refusedByTheTable = cdb16({0x06, 0xF6, 0x02});
  // The dispatcher test shows this same CDB refused in burner mode. With the check set to 0 it
  // goes through the tunnel as a read: one block for the page and one for the answer.
  EXPECT_EQ(c->NT_CustomCmd_Phy(INVALID_HANDLE_VALUE, refusedByTheTable.data(), 16, 1, 512, data.data(), 30), 0);
  EXPECT_EQ(phaseList(phases()), "C0 C1 C3 C0 C2 C3 ");
  EXPECT_EQ(sink.all().find("[CDB]"), std::string::npos);

  // A failing command gets the debug line.
  failPhase(0xC2, ERROR_IO_DEVICE, 2);
  // The caller gets the tunnel's general -2 and not the system error of the failed phase. The
  // debug line prints that same value after all 16 CDB bytes in hex.
  EXPECT_EQ(c->NT_CustomCmd_Phy(INVALID_HANDLE_VALUE, refusedByTheTable.data(), 16, 1, 512, data.data(), 30), -2);
  EXPECT_NE(sink.all().find("[CDB]06F60200000000000000000000000000, rtn=-2"), std::string::npos) << sink.all();
  c->SetLogSink(nullptr);
}

TEST_F(Class7871, ByLetterTheVolumeOnlyDecidesWhetherTheCommandGoes) {
  auto c = open(Mode::Firmware);
  const Bytes cdb = cdb16({0x06, 0xF6, 0x02});
  Bytes data(512);
  const size_t before = platform::openHandleCount();
  // There is no volume Q, so the call returns 1 before anything is sent.
  EXPECT_EQ(c->NT_CustomCmd('Q', cdb.data(), 16, 1, 512, data.data(), 30), 1);
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(platform::openHandleCount(), before);
  EXPECT_EQ(c->NT_CustomCmd('E', cdb.data(), 16, 1, 512, data.data(), 30), 0);
  // The volume's handle does not stay open after the call, and the journal entry below names disk
  // 0. The letter opens the way for the command but does not carry it.
  EXPECT_EQ(platform::openHandleCount(), before);
  const auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].via, "disk 0");
}

// ---- Blocks of the class ----

TEST_F(Class7871, EccModeAndSeedBlocks) {
  auto c = open(Mode::Burner);
  // The reference is cleared first so that the check below proves Dev_SetEccMode sets it again
  // from GetFH().
  c->_fhRef = nullptr;
  EXPECT_EQ(c->Dev_SetEccMode(3), 0);
  EXPECT_EQ(c->_fhRef, c->GetFH());
  Bytes expected = block(0xD1, 128, 0x50, {{49, 3}});
  // The drive's record of a block is 1024 bytes long, so the expected block is padded; whatever
  // follows the block must be zero.
  expected.resize(1024, 0);
  EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x50), expected);

  // Only the low 16 bits of each argument are sent, low byte first: 0x12345678 gives 78 56 and
  // 0x9ABCDEF0 gives F0 DE. Byte 55 stays 0 here, while the table form below sets it to 1.
  EXPECT_EQ(c->Dev_SetFWSeed(0x12345678, 0x9ABCDEF0), 0);
  expected = block(0xD1, 128, 0x56, {{49, 0x78}, {50, 0x56}, {51, 0xF0}, {52, 0xDE}});
  expected.resize(1024, 0);
  EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x56), expected);

  const uint8_t* t = vendorguard::kSeedTable7871;
  struct Row {
    int index;
    int word;
  };
  // Each table word serves 16 consecutive indexes, and the eight words repeat every 128. Index 300
  // gives 300 / 16 = 18 and 18 % 8 = 2, so word 2, while the block carries 300 % 256 = 44 as the
  // index.
  for (const Row r : {Row{0, 0}, Row{15, 0}, Row{16, 1}, Row{127, 7}, Row{128, 0}, Row{300, 2}}) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(c->Dev_SetFWSeedTable(r.index, c->SeedTable), 0);
    const int16_t low = static_cast<int16_t>(r.index % 256);
    Bytes b = block(0xD1, 128, 0x56,
                    {{49, uint8_t(low)},
                     {50, uint8_t(uint16_t(low) >> 8)},
                     {51, t[4 * r.word]},
                     {52, t[4 * r.word + 1]},
                     {53, t[4 * r.word + 2]},
                     {54, t[4 * r.word + 3]},
                     {55, 1}});
    b.resize(1024, 0);
    EXPECT_EQ(sim::c7871::latestBlock(drive(), 0x56), b);
  }
  sim::vendor::clearJournal(drive());
  UFWTakeCheckReports();
  // A negative index and a missing table are both turned down with 1 before any block is built for
  // the drive.
  EXPECT_EQ(c->Dev_SetFWSeedTable(-1, c->SeedTable), 1);
  EXPECT_EQ(c->Dev_SetFWSeedTable(0, nullptr), 1);
  EXPECT_TRUE(journal().empty());

  // The seed words never reach the log.
  const std::string log = c->logText();
  // Each word is looked for in upper-case hex, lower-case hex and decimal. The search is for a
  // substring, so a prefix such as 0x would not hide it.
  for (int w = 0; w < 8; ++w) {
    char hex[3][16];
    std::snprintf(hex[0], sizeof hex[0], "%08X", le32(t + 4 * w));
    std::snprintf(hex[1], sizeof hex[1], "%08x", le32(t + 4 * w));
    std::snprintf(hex[2], sizeof hex[2], "%u", le32(t + 4 * w));
    for (const char* h : hex) EXPECT_EQ(log.find(h), std::string::npos) << h;
  }
}

// ---- Capacity, trim and the plain commands ----

TEST_F(Class7871, CapacityAndTrimCdbs) {
  auto c = open(Mode::Firmware);
  // Returns the pass-through records added since a remembered count. The log keeps growing during
  // the test, so each step notes the count first; the min() keeps the start iterator in range.
  auto scsi = [this](size_t from) {
    const auto all = (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    return std::vector<sim::CommandRecord>(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end());
  };
  Bytes buffer(512, 0xEE);
  size_t before = (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size();
  // Calling through this pointer makes name lookup start in USBSCSI7871_ST itself.
  USBSCSI7871_ST* asClass = c.get();
  EXPECT_EQ(asClass->NT_GetDriveCapacity(1, c->GetHandle(), 0, buffer.data()), 0);
  auto r = scsi(before);
  ASSERT_EQ(r.size(), 1u);
  // This is READ CAPACITY(10), but padded to 16 bytes and with a transfer of 512, so the caller's
  // buffer must hold a full 512 bytes.
  EXPECT_EQ(r[0].command, cdb16({0x25}));
  EXPECT_EQ(r[0].transferLength, 512u);
  EXPECT_EQ(r[0].timeout, 20u);
  EXPECT_EQ(r[0].flags, unsigned(SCSI_IOCTL_DATA_IN));

  before = (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size();
  EXPECT_EQ(asClass->NT_GetDriveCapacity_4T(1, c->GetHandle(), 0, buffer.data()), 0);
  r = scsi(before);
  ASSERT_EQ(r.size(), 1u);
  Bytes sai = cdb16({0x9E, 0x10});
  // Byte 13 is the low byte of the allocation length in READ CAPACITY(16). Twelve bytes cover the
  // 8-byte last block address and the 4-byte block length, although the transfer is still 512.
  sai[13] = 12;
  EXPECT_EQ(r[0].command, sai);
  EXPECT_EQ(r[0].transferLength, 512u);

  before = (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size();
  EXPECT_EQ(asClass->NT_GetDriveCapacity(1, c->GetHandle(), 0, nullptr), 1);
  EXPECT_EQ(asClass->NT_GetDriveCapacity_4T(1, c->GetHandle(), 0, nullptr), 1);
  Bytes list(300, 0);
  // A list of 300 bytes and a null list are both refused with 1, and the check below confirms that
  // neither caused a request.
  EXPECT_EQ(c->NT_trim(1, c->GetHandle(), 0, 300, list.data()), 1);
  EXPECT_EQ(c->NT_trim(1, c->GetHandle(), 0, 24, nullptr), 1);
  EXPECT_TRUE(scsi(before).empty());

  // The return value is not checked, only the first request that goes out. Its byte 8 is the low
  // byte of the UNMAP list length: 0x18 for the 24 bytes.
  c->NT_trim(1, c->GetHandle(), 0, 24, list.data());
  r = scsi(before);
  ASSERT_GE(r.size(), 1u);
  Bytes unmap = cdb16({0x42});
  unmap[8] = 0x18;
  EXPECT_EQ(r[0].command, unmap);
  EXPECT_EQ(r[0].transferLength, 24u);
  EXPECT_EQ(r[0].flags, unsigned(SCSI_IOCTL_DATA_OUT));

  // The command object's own form stays: READ CAPACITY(10) in 12 bytes, 8 bytes in.
  vendortest::VendorCmd plain(&desc, "logs");
  ASSERT_NE(plain.SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
  before = (*m)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size();
  EXPECT_EQ(plain.NT_GetDriveCapacity(true, plain.GetHandle(), 0, buffer.data()), 0);
  r = scsi(before);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].cdbLength, 12u);
  EXPECT_EQ(r[0].transferLength, 8u);
}

TEST_F(Class7871, PlainCommandsGolden) {
  auto c = open(Mode::Firmware);
  struct Row {
    const char* name;
    std::function<int()> run;
    Bytes cdb;
  };
  const std::vector<Row> rows = {
      {"SyncCache", [&] { return c->SyncCache(); }, cdb16({0x35})},
      {"ST_Cmd31", [&] { return c->ST_Cmd31(7); }, cdb16({0x06, 0x31, 0x00, 0x07})},
      {"ST_Relink", [&] { return c->ST_Relink(5); }, cdb16({0x06, 0x00, 0xCD, 0x05})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The count covers the whole log and not just one kind of request, so each of these commands
    // must cause exactly one record.
    const size_t before = (*m)->log().size();
    r.run();
    const auto all = (*m)->log().all();
    ASSERT_EQ(all.size(), before + 1);
    const auto& rec = all.back();
    EXPECT_EQ(rec.command, r.cdb);
    EXPECT_EQ(rec.cdbLength, 16u);
    EXPECT_EQ(rec.timeout, 10u);
    EXPECT_EQ(rec.transferLength, 0u);
    // Asked with the data-in flag; without data the transport sends it unspecified.
    EXPECT_EQ(rec.flags, unsigned(SCSI_IOCTL_DATA_UNSPECIFIED));
  }
}

// ---- AP parameters ----

TEST_F(Class7871, ParameterInitMarksTheMicronGeneration) {
  auto c = open(Mode::Burner);
  // Runs the init on a zeroed flash description with only the given flags set and returns a copy
  // of the parameter page. Rows therefore cannot influence each other through the shared object.
  auto run = [&](const std::function<void(FH_Paramater&)>& set) {
    FH_Paramater& fh = c->fh();
    std::memset(&fh, 0, sizeof fh);
    set(fh);
    // The page is filled with a non-zero pattern so that stale content would show. The checks of
    // bytes 128 and 129 below prove that the init writes their zeros itself.
    std::memset(c->Dev_GetApParameter(), 0xCC, USBSCSI7871_ST::kApParameterBytes);
    EXPECT_EQ(c->Dev_ParameterInit(nullptr, 0), 0);
    // The description was zeroed, so the init must have raised the channel number to 1.
    EXPECT_EQ(fh.ChannelNumber(), 1);
    return Bytes(c->Dev_GetApParameter(), c->Dev_GetApParameter() + USBSCSI7871_ST::kApParameterBytes);
  };
  const Bytes base = run([](FH_Paramater& fh) { fh.bMicron3DTLC = 1; });
  EXPECT_EQ(base[128], 0);
  EXPECT_EQ(base[129], 0);
  struct Row {
    const char* name;
    std::function<void(FH_Paramater&)> set;
    size_t byte;
    uint8_t bits;
  };
  // Rows that set two flags fix the precedence: AA wins over B17A, B17A over B16, and N28A over
  // N48R. For B27 the fifth ID byte decides, and a value other than A2 or E6 marks nothing.
  const std::vector<Row> rows = {
      {"AA with B17A", [](FH_Paramater& f) { f.bMicronAA = f.bB17A = 1; }, 40, 0x01},
      {"B17A", [](FH_Paramater& f) { f.bB17A = f.isB16 = 1; }, 40, 0x04},
      {"B16", [](FH_Paramater& f) { f.isB16 = 1; }, 40, 0x02},
      {"B05A", [](FH_Paramater& f) { f.bB05A = 1; }, 40, 0x08},
      {"N18A", [](FH_Paramater& f) { f.bN18A = 1; }, 40, 0x10},
      {"N28A", [](FH_Paramater& f) { f.bN28A = f.bN48R = 1; }, 221, 0x01},
      {"B27 A2", [](FH_Paramater& f) { f.bB27 = 1, f.id[4] = 0xA2; }, 40, 0x20},
      {"B27 E6", [](FH_Paramater& f) { f.bB27 = 1, f.id[4] = 0xE6; }, 40, 0x40},
      {"B27 other", [](FH_Paramater& f) { f.bB27 = 1, f.id[4] = 0x11; }, 40, 0x00},
      {"N48R", [](FH_Paramater& f) { f.bN48R = 1; }, 221, 0x40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes got = run([&](FH_Paramater& fh) {
      fh.bMicron3DTLC = 1;
      r.set(fh);
    });
    Bytes want = base;
    want[r.byte] |= r.bits;
    EXPECT_EQ(got, want);
    // Without the 3-D flag the generation marks nothing.
    EXPECT_EQ(run(r.set), base);
  }
}

TEST_F(Class7871, ParameterInitReadsTheHynixPage) {
  auto c = open(Mode::Burner);
  auto run = [&](uint8_t idByte1) {
    FH_Paramater& fh = c->fh();
    std::memset(&fh, 0, sizeof fh);
    fh.id[0] = 0xAD;
    fh.id[1] = idByte1;
    fh.bHynixV6 = 1;
    // Byte 220 is cleared before each run, so a 1 found afterwards was written by that run.
    c->Dev_GetApParameter()[220] = 0;
    return c->Dev_ParameterInit(nullptr, 0);
  };
  // The first byte of the drive's answer decides: 1 sets byte 220 and 0 leaves it clear. The page
  // is read only for the ID AD 7E; with AD 3C nothing is sent, even though the same V6 flag is
  // set.
  sim::maker::setFlashCommandReply(drive(), 0x47, {1});
  EXPECT_EQ(run(0x7E), 0);
  EXPECT_EQ(c->Dev_GetApParameter()[220], 1);
  auto p = phases();
  ASSERT_EQ(phaseList(p), "C0 C1 C3 C0 C2 C3 ");
  EXPECT_EQ(Bytes(p[1].dataOut.begin(), p[1].dataOut.begin() + 3), Bytes({0x06, 0xF6, 0x47}));
  for (const auto& e : p) EXPECT_EQ(e.timeout, 15u);

  // Another ID: no read.
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(run(0x3C), 0);
  EXPECT_EQ(c->Dev_GetApParameter()[220], 0);
  EXPECT_TRUE(journal().empty());

  sim::maker::setFlashCommandReply(drive(), 0x47, {0});
  EXPECT_EQ(run(0x7E), 0);
  EXPECT_EQ(c->Dev_GetApParameter()[220], 0);

  failPhase(0xC2, ERROR_IO_DEVICE, 2);
  // If the page cannot be read, the init itself fails with 1, so a failed read is not mistaken for
  // an answer of 0.
  EXPECT_EQ(run(0x7E), 1);
}

// ---- Burner names ----

TEST_F(Class7871, BurnerFileNamesByFlashType) {
  build(Mode::Firmware);
  Cmd7871 c(&desc, "logs");
  struct Row {
    const char* name;
    std::function<void(FH_Paramater&)> set;
    const char* burner;
    const char* firmware;
  };
  // The maker byte id[0] comes before the generation flags: the Intel row sets a Hynix flag and
  // still gets the Micron names. Within a maker, the flags choose between the special and the
  // plain name, as with Hynix 80h against 90h.
  const std::vector<Row> rows = {
      {"YMTC", [](FH_Paramater& f) { f.id[0] = 0x9B, f.bYMTC = 1; }, "B7871_YMTC.bin", "B7871_FW_YMTC.bin"},
      {"Toshiba group X", [](FH_Paramater& f) { f.id[0] = 0x98, f.bTSB_EB = 1; }, "B7871_TSB.bin", "B7871_FW_TSB.bin"},
      {"SanDisk BiCS4 TLC", [](FH_Paramater& f) { f.id[0] = 0x45, f.bBiCS4 = 1, f.ED3() = 1; }, "B7871_TSB.bin",
       "B7871_FW_TSB.bin"},
      {"Toshiba BiCS3 not TLC", [](FH_Paramater& f) { f.id[0] = 0x98, f.isBics3 = 1; }, "B7871.bin", "B7871_FW.bin"},
      {"Toshiba design 15h", [](FH_Paramater& f) { f.id[0] = 0x98, f.Design() = 0x15; }, "B7871.bin", "B7871_FW.bin"},
      {"Hynix 3-D 80h", [](FH_Paramater& f) { f.id[0] = 0xAD, f.id[5] = 0x80, f.bHynix3D_80 = 1; }, "B7871.bin",
       "B7871_FW.bin"},
      {"Hynix 3-D 90h", [](FH_Paramater& f) { f.id[0] = 0xAD, f.id[5] = 0x90, f.bHynix3D_90 = 1; }, "B7871_HYNIX.bin",
       "B7871_FW_HYNIX.bin"},
      {"Hynix 3-D B0h", [](FH_Paramater& f) { f.id[0] = 0xAD, f.bHynixV6 = 1; }, "B7871_HYNIX.bin",
       "B7871_FW_HYNIX.bin"},
      {"Micron", [](FH_Paramater& f) { f.id[0] = 0x2C; }, "B7871_MICRON.bin", "B7871_FW_MICRON.bin"},
      {"Intel", [](FH_Paramater& f) { f.id[0] = 0x89, f.bHynix3D_90 = 1; }, "B7871_MICRON.bin", "B7871_FW_MICRON.bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh description for each row keeps the flags of one row out of the next.
    auto fh = std::make_unique<FH_Paramater>();
    r.set(*fh);
    char burner[64] = "x", firmware[64] = "y";
    EXPECT_EQ(c.GetBurnerFileNames(fh.get(), burner, firmware), 0);
    EXPECT_STREQ(burner, r.burner);
    EXPECT_STREQ(firmware, r.firmware);
  }
  char burner[64] = "keep", firmware[64] = "keep";
  // Without a description the call still returns 0 but leaves both buffers as they were. The
  // result therefore does not tell a caller whether the names were filled in.
  EXPECT_EQ(c.GetBurnerFileNames(nullptr, burner, firmware), 0);
  EXPECT_STREQ(burner, "keep");
  EXPECT_STREQ(firmware, "keep");
}

// ---- The log ----

TEST_F(Class7871, TheClassLogsWithoutTheElapsedTime) {
  build(Mode::Firmware);
  Cmd7871 c(&desc, "logs");
  RecordingSink sink;
  c.SetLogSink(&sink);
  // 3,723,000 ms is 1 hour, 2 minutes and 3 seconds, so an elapsed-time prefix would read 01:02:03
  // and the search below would find it.
  sim::Clock::instance().advanceMs(3723000);
  c.Log(1, "seven %d and %s\n", 7, "more");
  const std::string log = c.logText();
  EXPECT_NE(log.find("seven 7 and more\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("01:02:03:"), std::string::npos);
  // The line goes to the class's own log only; an attached sink receives nothing from this call.
  EXPECT_TRUE(sink.lines.empty());
  c.SetLogSink(nullptr);
}
