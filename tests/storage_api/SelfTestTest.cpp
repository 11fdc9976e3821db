// The drive self-test over the simulated machine in virtual time: NVMe Device Self-test, the ATA
// S.M.A.R.T. self-test through a USB bridge, the SATA refusal, the bounded wait, and the circular
// ATA self-test log.
#include "api/SelfTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "TestMachine.h"
#include "api/StorageApi.h"
#include "platform/win32.h"
#include "sim/AtaDevice.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

// The C++ escapes leave \\.\PhysicalDrive0, the Win32 device path of the drive that the builders
// below place at index 0.
const std::string kDrive0 = "\\\\.\\PhysicalDrive0";

constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpDeviceSelfTest = 0x14;
constexpr uint8_t kSatCdb12 = 0xA1;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartOffline = 0xD4;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kSelfTestLogAddress = 0x06;

// NVMe submission entry as the transport records it: opcode in byte 0, CDW10 from byte 40.
bool isNvme(const sim::CommandRecord& r, uint8_t opcode) {
  // The two SCSI ioctls are ruled out first, because byte 0 of their command is a SCSI opcode that
  // could equal an NVMe one. The size check covers CDW10, bytes 40 to 43, so nvmeCdw10Low may
  // follow without a check of its own.
  return r.ioctl != IOCTL_SCSI_PASS_THROUGH && r.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT && r.command.size() >= 44 &&
         r.command[0] == opcode;
}
// Call it on a record that isNvme has accepted; byte 40 is read here without a size check.
uint8_t nvmeCdw10Low(const sim::CommandRecord& r) {
  return r.command[40];
}
// SAT ATA PASS-THROUGH(12): features in byte 3, LBA low in byte 5, command in byte 9.
bool isSmart(const sim::CommandRecord& r, uint8_t feature) {
  // B0h is the ATA SMART command, and its feature value tells a status read, a log read and a test
  // start apart. The size check comes first so that byte 9 can be read on short records.
  return r.command.size() >= 12 && r.command[0] == kSatCdb12 && r.command[9] == 0xB0 && r.command[3] == feature;
}
// Returns the subcommands in the order they were sent: 1 starts a short test, 2 an extended one
// and 7Fh aborts. Comparing the whole vector therefore also proves that no further start or abort
// went out.
std::vector<uint8_t> offlineSubcommands(sim::Machine& m) {
  std::vector<uint8_t> out;
  for (const auto& r : m.log().all())
    if (isSmart(r, kSmartOffline)) out.push_back(r.command[5]);
  return out;
}
// The NVMe counterpart of offlineSubcommands. The mask keeps the four-bit self-test code: 1 short,
// 2 extended, Fh abort.
std::vector<uint8_t> selfTestCodes(sim::Machine& m) {
  std::vector<uint8_t> out;
  for (const auto& r : m.log().all())
    if (isNvme(r, kOpDeviceSelfTest)) out.push_back(nvmeCdw10Low(r) & 0x0F);
  return out;
}

// The settings are applied last and by key, so a given key replaces the default whole and the
// others stay. With {"shortSelfTestSeconds", 600} the 60 is overwritten, while edstt and the older
// log entry remain.
sim::DriveSpec nvme(const nlohmann::json& settings = nlohmann::json::object()) {
  sim::DriveSpec s = small(sim::presets::nvmeSsd(0));
  s.sections["nvme"]["shortSelfTestSeconds"] = 60;
  s.sections["nvme"]["edstt"] = 1;
  // One older entry, so that the new one is seen to come first.
  s.sections["nvme"]["selfTestLog"] = {{{"code", 2}, {"result", 0}, {"powerOnHours", 100}}};
  for (const auto& item : settings.items()) s.sections["nvme"][item.key()] = item.value();
  return s;
}

// The defaults and the caller's keys are merged into one object that then replaces the whole
// selfTestLog section of the preset. Unlike nvme(), it puts no older entry in the log, so after
// one test a single entry is expected unless the caller passes "entries".
sim::DriveSpec usb(const nlohmann::json& log = nlohmann::json::object()) {
  sim::DriveSpec s = small(sim::presets::usbBridgedSsd(0));
  nlohmann::json l = {{"shortSeconds", 60}, {"extendedSeconds", 120}};
  for (const auto& item : log.items()) l[item.key()] = item.value();
  s.sections["ata"]["selfTestLog"] = l;
  return s;
}

// GoogleTest builds a new fixture for each test, but a test that loops over cases shares progress_
// and logs_ between its passes. Flags or entries left by one pass are still there when the next
// begins.
class SelfTestRun : public ::testing::Test {
 protected:
  sim::VirtualTimeScope virtualTime_;
  sProgress progress_;
  std::vector<sSelfTestLog> logs_;

  // Neither logs_ nor progress_ is reset here; a test that needs them clean between two runs must
  // do it itself.
  eRetCode run(sSelfTestMode mode, const std::string& path = kDrive0) {
    return SelfTest(path, &logs_, mode, &progress_);
  }
};

}  // namespace

// ---- NVMe -------------------------------------------------------------------------------------

TEST_F(SelfTestRun, NvmeShortAndExtendedFollowTheCompletionAndEndWithTheNewEntry) {
  struct Case {
    sSelfTestMode mode;
    nlohmann::json settings;
    uint8_t result, segment;
    uint64_t lba;
  };
  // The third row gives no result and expects 7, the code for a failed segment, along with its
  // number. The fourth injects segment 2 with result 6 and expects segment 0, since the segment
  // number has a meaning only with result 7.
  const Case cases[] = {
      {SELF_TEST_SHORT, nlohmann::json::object(), 0, 0, 0},
      {SELF_TEST_EXTENDED, nlohmann::json::object(), 0, 0, 0},
      {SELF_TEST_EXTENDED, {{"selfTestFailure", {{"segment", 3}, {"lba", 0x123456789A}}}}, 7, 3, 0x123456789A},
      {SELF_TEST_SHORT, {{"selfTestFailure", {{"segment", 2}, {"lba", 0}, {"result", 6}}}}, 6, 0, 0},
  };
  for (const Case& c : cases) {
    // The cast to int makes the uint8_t print as a number and not as a character.
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " result " << int(c.result));
    ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(nvme(c.settings)); });
    // What the record shows each time the program asks the drive for its log.
    std::vector<uint64_t> seen;
    // The observer runs while the command is being recorded, before SelfTest has used its answer.
    // Each value is therefore the progress left by the previous step, one poll behind the drive.
    m->log().setObserver([&](const sim::CommandRecord& r) {
      if (isNvme(r, kOpGetLogPage)) seen.push_back(progress_.current.load());
    });
    // OK is expected even for the rows where the drive reports a failure: the return code says
    // that the test ran and its log was read, and the drive's verdict is in logs_[0].result.
    EXPECT_EQ(run(c.mode), OK);
    // The observer holds references to locals declared after the machine, which are destroyed
    // before it. Detaching it here keeps a late command from reaching them.
    m->log().setObserver(nullptr);
    // The log read before the start, then one read per ten seconds of a sixty-second test.
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2, 16, 33, 50, 66, 83}));
    // One element means one start and no abort. The cast works because the mode values equal the
    // NVMe codes, 1 and 2.
    EXPECT_EQ(selfTestCodes(*m), std::vector<uint8_t>{static_cast<uint8_t>(c.mode)});
    // The older entry plus the new one. The same size on each pass requires SelfTest to fill the
    // vector afresh, as logs_ is not cleared between the cases.
    ASSERT_EQ(logs_.size(), 2u);
    EXPECT_EQ(logs_[0].testCode, static_cast<uint32_t>(c.mode));
    EXPECT_EQ(logs_[0].result, c.result);
    EXPECT_EQ(logs_[0].segment, c.segment);
    EXPECT_EQ(logs_[0].failingLba, c.lba);
    EXPECT_EQ(logs_[1].powerOnHours, 100u);
    EXPECT_EQ(progress_.result.load(), OK);
    EXPECT_EQ(progress_.finished.load(), 1);
    EXPECT_EQ(progress_.total.load(), 100u);
  }
}

TEST_F(SelfTestRun, NvmeLogOnlySendsNoStart) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(nvme()); });
  EXPECT_EQ(run(SELF_TEST_READ_LOG), OK);
  EXPECT_TRUE(selfTestCodes(*m).empty());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].testCode, 2u);
  EXPECT_EQ(logs_[0].powerOnHours, 100u);
  EXPECT_EQ(progress_.finished.load(), 1);
  EXPECT_EQ(progress_.result.load(), OK);
  // Reading the log alone leaves the percentage at 0, so a caller must watch finished, not
  // current, to know that it is over.
  EXPECT_EQ(progress_.current.load(), 0u);
}

TEST_F(SelfTestRun, NvmeCancelAbortsTheTestAndReturnsTheAbortedEntry) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(nvme()); });
  int reads = 0;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    // Read 1 comes before the start and reads 2 and 3 are status polls, so the cancel arrives
    // while the test is running on the drive.
    if (isNvme(r, kOpGetLogPage) && ++reads == 3) progress_.cancel.store(1);
  });
  EXPECT_EQ(run(SELF_TEST_EXTENDED), ABORTED);
  m->log().setObserver(nullptr);
  EXPECT_EQ(selfTestCodes(*m), (std::vector<uint8_t>{2, 0x0F}));
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0].testCode, 2u);
  EXPECT_EQ(logs_[0].result, 1u);  // aborted by a Device Self-test command
  EXPECT_EQ(progress_.result.load(), ABORTED);
  EXPECT_EQ(progress_.finished.load(), 1);
}

// ---- SAT through a USB bridge -------------------------------------------------------------------

TEST_F(SelfTestRun, UsbStatusByteProgressesUntilTheLogIsRead) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(usb()); });
  std::vector<uint64_t> seen;
  // Status reads sent before the start command are left out, so that the first value kept belongs
  // to the running test.
  bool started = false;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (isSmart(r, kSmartOffline)) started = true;
    if (started && isSmart(r, kSmartReadData)) seen.push_back(progress_.current.load());
  });
  EXPECT_EQ(run(SELF_TEST_SHORT), OK);
  m->log().setObserver(nullptr);
  // Seen before each status read: what the previous one gave, 100 minus the whole tens still to
  // run (F8h, F6h, F5h, F3h, F1h) of a sixty-second test polled every ten seconds.
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 20, 40, 50, 70, 90}));
  // The last poll saw 90; 100 appears only after the test has ended.
  EXPECT_EQ(progress_.current.load(), 100u);
  EXPECT_EQ(offlineSubcommands(*m), std::vector<uint8_t>{1});
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].testCode, 1u);
  EXPECT_EQ(logs_[0].result, 0u);
}

TEST_F(SelfTestRun, UsbTestInItsLastTenthIsStillRunningAndOnlyItsOwnEntryIsTheResult) {
  // A 55-second test polled every ten seconds: at 50 s it reports Fh with no tenths remaining.
  // The log's newest entry is an older extended test that failed.
  nlohmann::json older = nlohmann::json::array();
  // Slot 1 is also the index, which makes this failed test the newest entry. A wait that ended too
  // early would return it as the result of the new test.
  older.push_back({{"slot", 1}, {"subcommand", 2}, {"status", 0x70}, {"lifeHours", 5}});
  ScopedMachine m([&](sim::MachineBuilder& b) {
    // With 55 seconds, 5 remain at the 50-second poll: 5/55 is 9 percent, which is zero whole
    // tenths, so the status byte is F0h.
    b.addDrive(usb({{"shortSeconds", 55}, {"index", 1}, {"entries", older}}));
  });
  // Seen before each status read: what the previous one gave.
  std::vector<uint64_t> seen;
  bool started = false;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (isSmart(r, kSmartOffline)) started = true;
    if (started && isSmart(r, kSmartReadData)) seen.push_back(progress_.current.load());
  });
  const uint64_t start = sim::Clock::instance().nowMs();
  EXPECT_EQ(run(SELF_TEST_SHORT), OK);
  m->log().setObserver(nullptr);
  // The read at 50 s (F0h) shows a test still running, not a finished one.
  ASSERT_GE(seen.size(), 6u);
  // 100 minus zero tenths would give 100; the expected 99 keeps 100 for a test that has really
  // ended.
  EXPECT_EQ(seen[5], 99u);
  EXPECT_GE(sim::Clock::instance().nowMs() - start, 55000u);  // not before the test's end
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0].testCode, 1u);  // the new short test first
  EXPECT_EQ(logs_[0].result, 0u);
  EXPECT_EQ(logs_[1].testCode, 2u);
  EXPECT_EQ(progress_.result.load(), OK);
}

TEST_F(SelfTestRun, UsbBadChecksumKeepsPollingAndFailureDescriptorIsDecoded) {
  ScopedMachine m([&](sim::MachineBuilder& b) {
    b.addDrive(usb({{"resultStatus", 7}, {"failAtLba", 0x00ABCDEF}, {"failCheckpoint", 4}}));
  });
  sim::AtaDevice* ata = m->drive(0)->ata();
  m->log().setObserver([&](const sim::CommandRecord& r) {
    // The bad checksum is armed by the start command, so it strikes a read during the wait and not
    // one made before it. A single bad read must be skipped, neither ending the wait nor being
    // taken as a status.
    if (isSmart(r, kSmartOffline)) ata->config().selfTestLog.badDataChecksums = 1;
  });
  EXPECT_EQ(run(SELF_TEST_EXTENDED), OK);
  m->log().setObserver(nullptr);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].testCode, 2u);
  // The high half of the status byte is the configured result 7 and the low half the tenths
  // remaining, 0.
  EXPECT_EQ(logs_[0].result, 0x70);  // read element failed, nothing remaining
  EXPECT_EQ(logs_[0].segment, 4u);
  EXPECT_EQ(logs_[0].failingLba, 0x00ABCDEFu);
}

TEST_F(SelfTestRun, UsbCancelSendsTheAtaAbortAndReadsTheAbortedEntry) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(usb()); });
  int reads = 0;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (isSmart(r, kSmartReadData) && ++reads == 3) progress_.cancel.store(1);
  });
  EXPECT_EQ(run(SELF_TEST_SHORT), ABORTED);
  m->log().setObserver(nullptr);
  EXPECT_EQ(offlineSubcommands(*m), (std::vector<uint8_t>{1, 0x7F}));
  ASSERT_EQ(logs_.size(), 1u);
  // Only the high half is compared, because the low half holds the tenths that remained when the
  // abort arrived.
  EXPECT_EQ(logs_[0].result >> 4, 1);  // aborted by the host
}

TEST_F(SelfTestRun, UsbCancelDuringTheLogReadLeavesEachEntryOnce) {
  nlohmann::json older = nlohmann::json::array();
  older.push_back({{"slot", 1}, {"subcommand", 2}, {"status", 0x70}, {"lifeHours", 5}});
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(usb({{"index", 1}, {"entries", older}})); });
  // The first read of the self-test log (address 6) is the one before the start; the second
  // comes when the test has ended, and the cancel arrives while it is under way.
  int logReads = 0;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (isSmart(r, kSmartReadLog) && r.command[5] == kSelfTestLogAddress && ++logReads == 2) progress_.cancel.store(1);
  });
  // The cancel wins even though the drive had already finished its test. Entries from the
  // interrupted log read must not stay in the vector when the log is read again, or they would
  // appear twice.
  EXPECT_EQ(run(SELF_TEST_SHORT), ABORTED);
  m->log().setObserver(nullptr);
  ASSERT_GE(logReads, 3);  // the log is read once more after the abort
  std::vector<sSelfTestLog> onDrive;
  // progress_ still has its cancel flag set, so the reference read needs a record of its own.
  sProgress again;
  ASSERT_EQ(SelfTest(kDrive0, &onDrive, SELF_TEST_READ_LOG, &again), OK);
  ASSERT_EQ(onDrive.size(), 2u);
  ASSERT_EQ(logs_.size(), onDrive.size());
  for (size_t i = 0; i < logs_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs_[i].testCode, onDrive[i].testCode);
    EXPECT_EQ(logs_[i].result, onDrive[i].result);
    EXPECT_EQ(logs_[i].powerOnHours, onDrive[i].powerOnHours);
  }
}

TEST_F(SelfTestRun, ACancelIsSeenWithinASecond) {
  struct Case {
    const char* name;
    sim::DriveSpec spec;
    bool (*isStart)(const sim::CommandRecord&);
    bool (*isAbort)(const sim::CommandRecord&);
  };
  // A 600-second test is far from its end at the latest cancel, 13.3 seconds after the start, so
  // each run has to end by the abort.
  const Case cases[] = {
      {"nvme", nvme({{"shortSelfTestSeconds", 600}}),
       [](const sim::CommandRecord& r) { return isNvme(r, kOpDeviceSelfTest) && (nvmeCdw10Low(r) & 0x0F) == 1; },
       [](const sim::CommandRecord& r) { return isNvme(r, kOpDeviceSelfTest) && (nvmeCdw10Low(r) & 0x0F) == 0x0F; }},
      {"usb", usb({{"shortSeconds", 600}}),
       [](const sim::CommandRecord& r) { return isSmart(r, kSmartOffline) && r.command[5] == 1; },
       [](const sim::CommandRecord& r) { return isSmart(r, kSmartOffline) && r.command[5] == 0x7F; }},
  };
  // Cancels that fall at several places of the ten-second wait between two status reads.
  for (const Case& c : cases) {
    // The first three fall in the first ten-second wait, 9999 just one millisecond before its
    // poll, and 13300 falls in the second wait.
    for (const uint64_t after : {1500ull, 4500ull, 9999ull, 13300ull}) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(after) + " ms");
      ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(c.spec); });
      uint64_t cancelAt = 0, abortAt = 0;
      sProgress* progress = &progress_;
      m->log().setObserver([&](const sim::CommandRecord& r) {
        if (c.isStart(r)) {
          cancelAt = sim::Clock::instance().nowMs() + after;
          // The callback runs after the observer has returned, so it takes the pointer by value
          // and no reference to the observer's locals.
          sim::Clock::instance().schedule(cancelAt, [progress] { progress->cancel.store(1); });
        }
        if (c.isAbort(r) && !abortAt) abortAt = sim::Clock::instance().nowMs();
      });
      EXPECT_EQ(run(SELF_TEST_SHORT), ABORTED);
      m->log().setObserver(nullptr);
      // Zero means that the start or the abort was not seen. Both checks come before the
      // subtraction, which is unsigned and would otherwise give a meaningless number.
      ASSERT_NE(cancelAt, 0u);
      ASSERT_NE(abortAt, 0u);
      EXPECT_GE(abortAt, cancelAt);
      // A cancel looked at only once per poll would fail here: set at 1500 ms, it would wait 8500
      // ms for the poll at 10 seconds.
      EXPECT_LE(abortAt - cancelAt, 1000u);
      // progress_ outlives the pass, and a flag left set would cancel the next run.
      progress_.cancel.store(0);
    }
  }
}

TEST_F(SelfTestRun, UsbLogOnlyWalksTheCircularLogFromItsIndex) {
  // Slots 1 to 21 with their number as the hours; slot 10 left empty.
  nlohmann::json entries = nlohmann::json::array();
  for (int slot = 1; slot <= 21; ++slot)
    if (slot != 10) entries.push_back({{"slot", slot}, {"subcommand", 1}, {"status", 0}, {"lifeHours", slot}});
  struct Case {
    int index;
    std::vector<uint64_t> hours;
  };
  // The index names the newest slot and the walk goes downwards, from slot 1 on to slot 21. From 3
  // it gives 3, 2, 1, 21 and so on to 4, with 11 followed by 9 because empty slot 10 is skipped.
  // Index 0 means an empty log, even with the slots filled.
  const Case cases[] = {
      {3, {3, 2, 1, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 9, 8, 7, 6, 5, 4}},
      {21, {21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(usb({{"index", c.index}, {"entries", entries}})); });
    // Without this the empty result expected for index 0 could not be told from entries left by
    // the pass before.
    logs_.clear();
    EXPECT_EQ(run(SELF_TEST_READ_LOG), OK);
    std::vector<uint64_t> hours;
    for (const auto& l : logs_) hours.push_back(l.powerOnHours);
    EXPECT_EQ(hours, c.hours);
    EXPECT_TRUE(offlineSubcommands(*m).empty());
  }
}

TEST_F(SelfTestRun, UsbLogOnlyWithABadLogChecksumFails) {
  // One bad checksum is enough to fail a log-only read, unlike the status poll, which tolerates
  // several.
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(usb({{"badLogChecksums", 1}})); });
  EXPECT_EQ(run(SELF_TEST_READ_LOG), FAIL);
  EXPECT_EQ(progress_.result.load(), FAIL);
  EXPECT_TRUE(logs_.empty());
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(SelfTestRun, SataIsRefusedWithoutACommand) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(small(sim::presets::sataDataSsd(0))); });
  for (sSelfTestMode mode : {SELF_TEST_SHORT, SELF_TEST_READ_LOG}) {
    m->log().clear();
    EXPECT_EQ(run(mode), FAIL);
    EXPECT_EQ(progress_.result.load(), FAIL);
    EXPECT_EQ(progress_.finished.load(), 1);
    // Property queries are allowed, as they send no self-test or SMART command to the drive;
    // anything else in the log fails the test and prints its note.
    for (const auto& r : m->log().all()) EXPECT_EQ(r.ioctl, IOCTL_STORAGE_QUERY_PROPERTY) << r.note;
  }
}

TEST_F(SelfTestRun, OpenAndAdapterFailuresGiveTheirCodesAndTexts) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(nvme()); });
  // The returned code is more specific than the record: the caller gets kSelfTestOpenFailed while
  // progress_.result holds plain FAIL. The 2 in the text is the Win32 error for a file not found.
  EXPECT_EQ(static_cast<int32_t>(run(SELF_TEST_SHORT, "\\\\.\\PhysicalDrive5")), kSelfTestOpenFailed);
  EXPECT_EQ(progress_.failureText(), "Failed to open device 2");
  EXPECT_EQ(progress_.result.load(), FAIL);
  EXPECT_EQ(progress_.finished.load(), 1);

  // The opcode narrows the fault to one property id, so other queries through the same ioctl still
  // work. The 1117 expected below is ERROR_IO_DEVICE.
  sim::Fault adapter{sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY};
  adapter.opcode = 1;  // StorageAdapterProperty
  m->drive(0)->faults().add(adapter);
  EXPECT_EQ(static_cast<int32_t>(run(SELF_TEST_SHORT)), kSelfTestAdapterFailed);
  EXPECT_EQ(progress_.failureText(), "Failed to get device information 1117");
  EXPECT_EQ(progress_.result.load(), FAIL);
  EXPECT_TRUE(selfTestCodes(*m).empty());
}

TEST_F(SelfTestRun, MissingRecordOrVectorIsRefusedBeforeTheDriveIsOpened) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(nvme()); });
  EXPECT_EQ(SelfTest(kDrive0, nullptr, SELF_TEST_SHORT, &progress_), INVALID_ARG);
  EXPECT_EQ(SelfTest(kDrive0, &logs_, SELF_TEST_SHORT, nullptr), INVALID_ARG);
  // Not even a property query was sent. As finished also stays 0 on this path, a caller must check
  // the return code before waiting on the record.
  EXPECT_EQ(m->log().size(), 0u);
  EXPECT_EQ(progress_.finished.load(), 0);
}

// ---- The bounded wait ---------------------------------------------------------------------------

TEST_F(SelfTestRun, DriveThatNeverFinishesEndsWithTimeOut) {
  struct Case {
    const char* name;
    sim::DriveSpec spec;
    uint64_t announcedMinutes;
  };
  // A million seconds is over 16,000 minutes, far beyond either limit. The 300 minutes do not fit
  // in a byte: cut to eight bits they would become 44, and the wait would end much too early for
  // the check below.
  const Case cases[] = {
      {"nvme", nvme({{"edstt", 3}, {"extendedSelfTestSeconds", 1000000}}), 3},
      {"usb", usb({{"extendedSeconds", 1000000}, {"extendedPollMinutes", 300}}), 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(c.spec); });
    const uint64_t start = sim::Clock::instance().nowMs();
    EXPECT_EQ(run(SELF_TEST_EXTENDED), TIME_OUT);
    // Twice the announced time plus the margin, in milliseconds: 3 minutes give 6 plus the margin,
    // 300 give 600 plus the margin.
    const uint64_t limitMs = (2 * c.announcedMinutes + kSelfTestMarginMinutes) * 60000;
    const uint64_t elapsed = sim::Clock::instance().nowMs() - start;
    EXPECT_GE(elapsed, limitMs);
    // One ten-second poll interval and a second of slack.
    EXPECT_LT(elapsed, limitMs + 11000);  // the poll that saw the limit passed
    EXPECT_EQ(progress_.result.load(), TIME_OUT);
    EXPECT_EQ(progress_.failureText(),
              "The self-test did not end within " + std::to_string(limitMs / 60000) + " minutes");
    // The test is aborted on the drive, which logs it so.
    ASSERT_FALSE(logs_.empty());
    EXPECT_EQ(logs_[0].testCode, 2u);
  }
}

TEST_F(SelfTestRun, StatusThatCannotBeReadEndsWithFail) {
  struct Case {
    const char* name;
    sim::DriveSpec spec;
  };
  const Case cases[] = {{"nvme", nvme()}, {"usb", usb()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(c.spec); });
    sim::Drive* drive = m->drive(0);
    // The faults are set off by the start command, so the reads before it succeed and the failure
    // falls on the status polls.
    m->log().setObserver([&](const sim::CommandRecord& r) {
      if (isNvme(r, kOpDeviceSelfTest)) {
        sim::Fault logRead{sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY};
        drive->faults().add(logRead);
      }
      if (isSmart(r, kSmartOffline)) drive->ata()->config().selfTestLog.badDataChecksums = 1000;
    });
    const uint64_t start = sim::Clock::instance().nowMs();
    EXPECT_EQ(run(SELF_TEST_SHORT), FAIL);
    m->log().setObserver(nullptr);
    // Five failed polls, ten seconds apart, make 50 seconds, which is before the sixty-second test
    // would end. The wait is thus seen to stop because of the failures.
    EXPECT_EQ(sim::Clock::instance().nowMs() - start, kSelfTestMaxFailedReads * 10000 + 20);
    EXPECT_EQ(progress_.failureText(), "Failed to read the self-test status 5 times in a row");
    EXPECT_EQ(progress_.result.load(), FAIL);
  }
}

TEST_F(SelfTestRun, OneFailedReadDoesNotEndTheWait) {
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(nvme()); });
  sim::Drive* drive = m->drive(0);
  int reads = 0;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    // Reads 3 to 6 fail: four in a row, one short of the limit.
    if (isNvme(r, kOpGetLogPage) && ++reads == 2) {
      sim::Fault f{sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY};
      // Four failures cover the polls at 20 to 50 seconds; the next one, at 60 seconds, succeeds
      // and finds the test ended.
      f.remaining = static_cast<int>(kSelfTestMaxFailedReads) - 1;
      drive->faults().add(f);
    }
  });
  EXPECT_EQ(run(SELF_TEST_SHORT), OK);
  m->log().setObserver(nullptr);
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0].testCode, 1u);
}

TEST_F(SelfTestRun, FailedReadsCountOnlyInARowAGoodReadStartsThemAgain) {
  // Status reads 1 to 4 fail, one succeeds, four more fail: never five in a row.
  ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(usb({{"shortSeconds", 200}})); });
  sim::AtaDevice* ata = m->drive(0)->ata();
  bool started = false;
  int reads = 0;
  m->log().setObserver([&](const sim::CommandRecord& r) {
    if (isSmart(r, kSmartOffline) && !started) {
      started = true;
      ata->config().selfTestLog.badDataChecksums = 4;
    }
    if (started && isSmart(r, kSmartReadData) && ++reads == 6) ata->config().selfTestLog.badDataChecksums = 4;
  });
  EXPECT_EQ(run(SELF_TEST_SHORT), OK) << progress_.failureText();
  m->log().setObserver(nullptr);
  // More reads than the nine that cover both groups, which shows that the wait went on after the
  // second one.
  EXPECT_GE(reads, 10);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_[0].testCode, 1u);
  EXPECT_EQ(logs_[0].result, 0u);
}
