// The vendor command senders on a simulated maker drive in virtual time: argument refusals, the
// retry, the 180-s watch, the trace of the last five commands and its failure report (with the
// secrets masked), the letter, raw, firmware-mode, two-record and device-path senders, and the
// pass-through record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "VendorCmdTestSupport.h"

using namespace vendortest;
using sim::vendor::Answer;

namespace {

// Drives the vendor command senders against a scripted drive. A test registers an Answer under the
// leading CDB bytes, sends a command, then checks the return code against the drive's journal, the
// virtual clock, the five-slot trace and the log. Answers, journal entries, log lines and the
// trace index all carry over between commands of one test, so the loops clear whatever the next
// row must not inherit.
class CommandTransport : public VendorSenderFixture {
 protected:
  // Sends on the sender's own handle and takes the CDB length from the vector. Direction is 0 for
  // data out, 1 for data in and 2 for no data, and the time-out is in seconds. Tests that need
  // another handle, a null CDB or a false length call the sender directly.
  int phy(const Bytes& cdb, uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout = 5) {
    return cmd->NT_CustomCmd_Phy(cmd->GetHandle(), cdb.data(), static_cast<uint8_t>(cdb.size()), direction, length,
                                 buffer, timeout);
  }
};

}  // namespace

// Each row breaks one argument and keeps the others valid, so the return code identifies the check
// that fired: 1 for a bad CDB, length or buffer, 2 for the handle, 3 for the direction.
TEST_F(CommandTransport, RefusedArgumentsNeverReachTheDrive) {
  uint8_t buffer[16] = {};
  const Bytes c = cdb16({0x06, 0xF6, 0x01});
  const Bytes seventeen(17, 0x06);
  // One byte more than 64 KiB. The vector really has that size, so the row is refused for its
  // length alone and not for a buffer that is too small.
  std::vector<uint8_t> big(65537);
  struct Row {
    const char* name;
    HANDLE handle;
    const uint8_t* cdb;
    uint8_t cdbLength;
    uint32_t direction, length;
    uint8_t* buffer;
    int answer;
  };
  const Row rows[] = {
      {"CDB of 17", cmd->GetHandle(), seventeen.data(), 17, 1, 16, buffer, 1},
      {"no CDB", cmd->GetHandle(), nullptr, 16, 1, 16, buffer, 1},
      {"65537 bytes", cmd->GetHandle(), c.data(), 16, 1, 65537, big.data(), 1},
      {"length without buffer", cmd->GetHandle(), c.data(), 16, 1, 16, nullptr, 1},
      {"invalid handle", INVALID_HANDLE_VALUE, c.data(), 16, 1, 16, buffer, 2},
      {"direction 3", cmd->GetHandle(), c.data(), 16, 3, 16, buffer, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cmd->NT_CustomCmd_Phy(r.handle, r.cdb, r.cdbLength, r.direction, r.length, r.buffer, 5), r.answer);
  }
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(cmd->_traceIndex, -1);  // nothing was traced either
}

// Two handles are in play: h, passed as the argument and still open, and the sender's own, which
// is closed and then set invalid. With the skip flag on, the sender's own handle decides, so the
// call answers 2 although h would work.
TEST_F(CommandTransport, SkipsTheTransferWhenItsOwnHandleIsInvalid) {
  HANDLE h = cmd->MyCreateHandle(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  cmd->SetLogSink(nullptr);
  // MyCloseHandle gets the address of this local copy, so closing it does not change the handle
  // stored in the sender; the SetHandle call below does that.
  HANDLE own = cmd->GetHandle();
  cmd->MyCloseHandle(&own);
  cmd->SetHandle(INVALID_HANDLE_VALUE);
  cmd->_skipIoOnInvalidHandle = true;
  uint8_t buffer[8];
  EXPECT_EQ(cmd->NT_CustomCmd_Phy(h, cdb16({0x06, 0xF6, 0x01}).data(), 16, 1, 8, buffer, 5), 2);
  EXPECT_TRUE(journal().empty());
  EXPECT_NE(cmd->logText().find("skip device I/O CTL!"), std::string::npos);
  cmd->MyCloseHandle(&h);
}

// A positive result is the Win32 error and a negative one the negated SCSI status: status 0x02
// gives -2 and BUSY, 0x08, gives -8. Win32 failures and BUSY are sent a second time after 100 ms,
// while CHECK CONDITION comes back after one send.
TEST_F(CommandTransport, RetriesInVirtualTime) {
  struct Row {
    const char* name;
    Answer answer;
    bool retryOn;
    size_t sends;
    int result;
    uint64_t elapsedMs;
  };
  const Row rows[] = {
      {"Win32 failure", Answer::failure(ERROR_IO_DEVICE), true, 2, ERROR_IO_DEVICE, 100},
      {"CHECK CONDITION", Answer::checkCondition(5, 0x24, 0), true, 1, -2, 0},
      {"BUSY", Answer::withStatus(0x08), true, 2, -8, 100},
      {"retry off", Answer::failure(ERROR_IO_DEVICE), false, 1, ERROR_IO_DEVICE, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows script the same CDB, and an answer added without a count keeps serving, as the two
    // failed sends of one row show. Without this call the previous row's answer would still be
    // registered.
    sim::vendor::clearAnswers(drive());
    sim::vendor::clearJournal(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x77}, r.answer);
    cmd->_retryOn = r.retryOn;
    // Plants a nonzero last error, so the 0 read after a Win32 failure must come from the sender.
    // Callers get the error code from the return value, not from GetLastError.
    SetLastError(12345);
    const uint64_t t0 = now();
    EXPECT_EQ(phy(cdb16({0x06, 0xF6, 0x77}), 2, 0, nullptr), r.result);
    EXPECT_EQ(now() - t0, r.elapsedMs);
    EXPECT_EQ(journal().size(), r.sends);
    if (r.result > 0) {
      EXPECT_EQ(GetLastError(), 0u);
    }
  }
}

// The trace index starts at -1 and moves on by one for each command, wrapping from 4 to 0. Slots
// are reused without being wiped first, so what an older command left can show behind a shorter
// data-out command.
TEST_F(CommandTransport, TraceKeepsTheLastFiveCommands) {
  uint8_t in[8];
  uint8_t out[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t big[40];
  for (int i = 0; i < 40; ++i) big[i] = static_cast<uint8_t>(0xA0 + i);
  for (uint8_t sub = 0x10; sub <= 0x14; ++sub) sim::vendor::addAnswer(drive(), {0x06, 0xF6, sub}, Answer::good());
  // Slot 0 first filled with 40 data-out bytes, later overwritten by an 8-byte data-in command.
  ASSERT_EQ(phy(cdb16({0x06, 0xF6, 0x10}), 0, 40, big), 0);
  for (int i = 1; i < 5; ++i) ASSERT_EQ(phy(cdb16({0x06, 0xF6, static_cast<uint8_t>(0x10 + i)}), 0, 8, out), 0);
  EXPECT_EQ(cmd->_traceIndex, 4);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x20}, Answer::withData({9, 9, 9, 9, 9, 9, 9, 9}));
  // The drive's nines reach the caller's buffer, yet slot 0 holds zeros, so the slot is filled
  // before the answer arrives. The zeros in bytes 8 to 31 also replace the 0xA8 to 0xBF left there
  // by the 40-byte write.
  ASSERT_EQ(phy(cdb16({0x06, 0xF6, 0x20}), 1, 8, in), 0);
  EXPECT_EQ(in[0], 9);
  EXPECT_EQ(cmd->_traceIndex, 0);
  // Data in: the slot holds the cleared buffer, bytes 8 to 31 zero.
  const uint8_t* slot0 = &cmd->traceData(0)[0];
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slot0[i], 0);
  for (int i = 8; i < 32; ++i) EXPECT_EQ(slot0[i], 0) << i;
  EXPECT_EQ(cmd->traceCdb(0)[2], 0x20);

  // Data out of 8 bytes over a slot that held 40: bytes 8 to 31 stay.
  ASSERT_EQ(phy(cdb16({0x06, 0xF6, 0x10}), 0, 40, big), 0);                                 // slot 1
  // Four commands without data move the index from 1 through 2, 3 and 4 to 0, so that the next one
  // lands on slot 1, which still holds the start of the 40-byte write.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(phy(cdb16({0x06, 0xF6, 0x12}), 2, 0, nullptr), 0);  // 2, 3, 4, 0
  ASSERT_EQ(phy(cdb16({0x06, 0xF6, 0x11}), 0, 8, out), 0);                                  // slot 1 again
  ASSERT_EQ(cmd->_traceIndex, 1);
  const uint8_t* slot1 = &cmd->traceData(1)[0];
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slot1[i], out[i]);
  // Only the 8 bytes sent are copied for data out, so slot 1 reads 1 to 8 and then 0xA8 to 0xBF
  // from the earlier write. Anyone reading a trace must take the command's own length into
  // account.
  for (int i = 8; i < 32; ++i) EXPECT_EQ(slot1[i], big[i]) << i;
  EXPECT_TRUE(sink.lines.empty());  // nothing failed
}

// Five good commands fill slots 0 to 4, so the failing sixth wraps to slot 0. The report covers
// slots 0 up to the current index, hence "Last 1 command", although slots 1 to 4 still hold
// earlier ones.
TEST_F(CommandTransport, TheSixthCommandsFailureReportPrintsSlotZeroOnly) {
  for (uint8_t sub = 0x30; sub <= 0x34; ++sub) sim::vendor::addAnswer(drive(), {0x06, 0xF6, sub}, Answer::good());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(phy(cdb16({0x06, 0xF6, static_cast<uint8_t>(0x30 + i)}), 2, 0, nullptr), 0);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x40}, Answer::failure(ERROR_IO_DEVICE));
  uint8_t out[16] = {0x11, 0x22, 0x33};
  EXPECT_EQ(phy(cdb16({0x06, 0xF6, 0x40, 0x01}), 0, 16, out), static_cast<int>(ERROR_IO_DEVICE));
  // One header, one count line, one CDB line and one buffer line. The command's retry adds neither
  // a second report nor a second trace entry.
  ASSERT_EQ(sink.lines.size(), 4u) << sink.all();
  // rfind with position 0 tests for a prefix, which leaves the rest of the header line open. 1117
  // is ERROR_IO_DEVICE.
  EXPECT_EQ(sink.lines[0].rfind(">>> 100.000000,0,0,1117,1117", 0), 0u) << sink.lines[0];
  EXPECT_EQ(sink.lines[1], "NT_CustomCmd_Phy:Print Last 1 command");
  EXPECT_EQ(sink.lines[2], "TO CDB=[06 F6 40 01 00 00 00 00 00 00 00 00 00 00 00 00]");
  EXPECT_EQ(sink.lines[3], "TO BUF=[11 22 33 00 00 00 00 00 00 00 00 00 00 00 00 00]");

  // Without a sink nothing is written anywhere.
  cmd->SetLogSink(nullptr);
  const std::string before = cmd->logText();
  EXPECT_EQ(phy(cdb16({0x06, 0xF6, 0x40}), 2, 0, nullptr), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_EQ(cmd->logText(), before);
}

// Masking applies when a line is formatted, not when the command is recorded. Code that prints the
// ring by another route therefore has to mask it again.
TEST_F(CommandTransport, SecretsAreMaskedInTheLinesButKeptInTheRing) {
  // Makes the sender log each CDB as it goes out, so the mask is checked in two places: this line
  // and the failure report's trace.
  cmd->SetLogEveryCdb(1);
  sim::vendor::addAnswer(drive(), {0xFF, 0x65}, Answer::failure(ERROR_IO_DEVICE));
  sim::vendor::addAnswer(drive(), {0xFF, 0x87}, Answer::failure(ERROR_IO_DEVICE));
  uint8_t password[16];
  for (int i = 0; i < 16; ++i) password[i] = static_cast<uint8_t>(0x41 + i);
  const Bytes ff65 = cdb16({0xFF, 0x65, 0x00, 0x00, 0x00, 0x50, 0x61, 0x73, 0x73, 0x77, 0x6F, 0x72, 0x64});
  uint8_t plain[16] = {};
  EXPECT_EQ(phy(ff65, 0, 16, plain), static_cast<int>(ERROR_IO_DEVICE));
  const std::string masked = "FF 65 00 00 00 ** ** ** ** ** ** ** 64 00 00 00";
  EXPECT_EQ(sink.lines[0], "CDB=[" + masked + "], DATA OUT, size=16");
  EXPECT_NE(sink.all().find("TO CDB=[" + masked + "]"), std::string::npos) << sink.all();
  EXPECT_EQ(sink.all().find("50 61 73"), std::string::npos);
  EXPECT_EQ(cmd->traceCdb(0)[5], 0x50);  // the ring keeps what was sent

  // Drops the first command's lines, so the searches below see only the output for FF 87, where
  // the data buffer is masked instead of the CDB.
  sink.lines.clear();
  EXPECT_EQ(phy(cdb16({0xFF, 0x87}), 0, 16, password), static_cast<int>(ERROR_IO_DEVICE));
  EXPECT_NE(sink.all().find("TO BUF=[** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **]"), std::string::npos)
      << sink.all();
  EXPECT_EQ(sink.all().find("41 42 43"), std::string::npos);
  // The second command of the test sits in slot 1, with the first data byte as it was sent.
  EXPECT_EQ(cmd->traceData(1)[0], 0x41);
}

// The limit is inclusive: 180,000 ms still answers 0 and 180,001 ms answers 2. SetLongCmdAllowed
// lifts it, so 181 s passes in the last row.
TEST_F(CommandTransport, ACommandOverThreeMinutesAnswersTwo) {
  // With a time-out the port accepts and that outlasts the answer: the watch alone decides.
  constexpr uint32_t kTimeout = 300;  // seconds
  struct Row {
    uint64_t delayMs;
    bool longAllowed;
    int result;
  };
  const Row rows[] = {
      {179 * 1000, false, 0}, {180 * 1000, false, 0}, {180 * 1000 + 1, false, 2},
      {181 * 1000, false, 2}, {181 * 1000, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.delayMs);
    sim::vendor::clearAnswers(drive());
    sim::vendor::clearJournal(drive());
    sink.lines.clear();
    Answer slow = Answer::good();
    slow.delayMs = r.delayMs;
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x41}, slow);
    cmd->SetLongCmdAllowed(r.longAllowed);
    const uint64_t start = now();
    EXPECT_EQ(phy(cdb16({0x06, 0xF6, 0x41}), 2, 0, nullptr, kTimeout), r.result);
    // The whole delay elapses even when the result is 2: the watch judges the time after the
    // command has come back and does not cut it short. The single journal entry below shows that
    // result 2 is not retried.
    EXPECT_EQ(now() - start, r.delayMs);
    // A command the watch stops leaves the failure report: its header and the trace.
    if (r.result == 2) {
      // Only a minimum is checked, because the commands of earlier rows stay in the ring and can
      // lengthen the report.
      ASSERT_GE(sink.lines.size(), 4u);
      EXPECT_EQ(sink.lines[0].rfind(">>> ", 0), 0u) << sink.lines[0];
    } else {
      EXPECT_TRUE(sink.lines.empty());
    }
    EXPECT_EQ(journal().size(), 1u);
  }
}

// Here the port's 5-s time-out ends each send long before the 181-s answer. The whole call takes
// 10,100 ms, far below the 180-s watch, so the result is the Win32 error and not 2.
TEST_F(CommandTransport, AnAnswerLaterThanTheTimeOutFailsAndIsRetried) {
  Answer slow = Answer::good();
  slow.delayMs = 181 * 1000;
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x41}, slow);
  const uint64_t start = now();
  EXPECT_EQ(phy(cdb16({0x06, 0xF6, 0x41}), 2, 0, nullptr, 5), static_cast<int>(ERROR_SEM_TIMEOUT));
  // Two sends of 5 s each with the retry's 100 ms between.
  EXPECT_EQ(now() - start, 2 * 5000u + 100);
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1].win32Error, static_cast<uint32_t>(ERROR_SEM_TIMEOUT));
}

// Both limits are tested on either side: 0 fails and 1 passes, 108,000 s (30 times 3,600) passes
// and 108,001 fails. The refusal returns as a positive Win32 error like any failed send.
TEST_F(CommandTransport, TimeOutsThePortRefuses) {
  // The port takes 1 s to 30 hours; a refused request never reaches the drive.
  const struct {
    uint32_t timeout;
    int result;
  } rows[] = {{0, ERROR_INVALID_PARAMETER}, {1, 0}, {108000, 0}, {108001, ERROR_INVALID_PARAMETER}};
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x41}, Answer::good());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.timeout);
    sim::vendor::clearJournal(drive());
    EXPECT_EQ(phy(cdb16({0x06, 0xF6, 0x41}), 2, 0, nullptr, r.timeout), r.result);
    EXPECT_EQ(journal().size(), r.result ? 0u : 1u);
  }
}

// The open handle count is compared after a successful command and after a refused letter, so a
// leak on either path shows. The letter 'Q' answers 1 with nothing sent, whereas an invalid handle
// given to NT_CustomCmd_Phy answers 2.
TEST_F(CommandTransport, LetterSenderOpensAndClosesPerCommand) {
  const size_t before = platform::openHandleCount();
  uint8_t buffer[8];
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x01}, Answer::withData(Bytes(8, 0x5A)));
  EXPECT_EQ(cmd->NT_CustomCmd('E', cdb16({0x06, 0xF6, 0x01}).data(), 16, 1, 8, buffer, 5), 0);
  EXPECT_EQ(buffer[7], 0x5A);
  EXPECT_EQ(platform::openHandleCount(), before);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].via, "E:");
  EXPECT_EQ(cmd->NT_CustomCmd('Q', cdb16({0x06, 0xF6, 0x01}).data(), 16, 1, 8, buffer, 5), 1);
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(platform::openHandleCount(), before);
}

// This overload takes a handle where the other takes a letter. It bypasses what NT_CustomCmd_Phy
// adds: the failure is sent once, leaves the trace index at -1 and writes no report.
TEST_F(CommandTransport, RawSenderSendsSixteenBytesOnceUntraced) {
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x42}, Answer::failure(ERROR_IO_DEVICE));
  const Bytes c = cdb16({0x06, 0xF6, 0x42, 0x01});
  // The length argument is 4, yet the journal shows all 16 bytes, so the caller's CDB buffer must
  // hold 16 whatever length it passes.
  EXPECT_EQ(cmd->NT_CustomCmd(cmd->GetHandle(), c.data(), 4, 2, 0, nullptr, 5), static_cast<int>(ERROR_IO_DEVICE));
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].cdb, c);
  EXPECT_EQ(cmd->_traceIndex, -1);
  EXPECT_TRUE(sink.lines.empty());
}

// SendCmd repeats after CHECK CONDITION, which NT_CustomCmd_Phy returns at once. The first try
// gets -2, one second passes, and the second try succeeds, so the caller sees only 0 and the
// failure remains in the log text.
TEST_F(CommandTransport, SendCmdTriesTwiceASecondApart) {
  cmd->SetLogSink(nullptr);
  struct Row {
    uint8_t sub;
    bool c1c2;
  };
  for (const Row r : {Row{0xC1, true}, Row{0xC2, true}, Row{0xC3, false}}) {
    SCOPED_TRACE(static_cast<int>(r.sub));
    sim::vendor::clearJournal(drive());
    // The last argument limits this answer to one use; the good answer added next then serves the
    // second try.
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, r.sub}, Answer::checkCondition(5, 0x24, 0, 1));
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, r.sub}, Answer::good());
    const std::string before = cmd->logText();
    const uint64_t t0 = now();
    EXPECT_EQ(cmd->SendCmd(cdb16({0x06, 0xF6, r.sub}).data(), false, nullptr, 0, 5), 0);
    EXPECT_EQ(now() - t0, 1000u);
    EXPECT_EQ(journal().size(), 2u);
    // The log text keeps growing over the rows, so only the part added by this call is searched.
    // Otherwise the C1/C2 message of the first two rows would be found in the 0xC3 row as well.
    const std::string added = cmd->logText().substr(before.size());
    EXPECT_EQ(added.find("Received C1/C2 command fail res:-2") != std::string::npos, r.c1c2) << added;
    EXPECT_NE(added.find("Received return command fail res:-2"), std::string::npos);
  }
}

// The return codes match NT_CustomCmd_Phy: -2 for CHECK CONDITION, 0 for success and 2 for an
// invalid handle.
TEST_F(CommandTransport, TwoRecordSenderReadsTheAnswersStatus) {
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x50}, Answer::checkCondition(5, 0x24, 0));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x51}, Answer::withData({1, 2, 3, 4}));
  uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(cmd->NT_CustomCmd_in_out_Phy(cmd->GetHandle(), cdb16({0x06, 0xF6, 0x50}).data(), 16, 2, 0, nullptr, 5), -2);
  EXPECT_EQ(cmd->NT_CustomCmd_in_out_Phy(cmd->GetHandle(), cdb16({0x06, 0xF6, 0x51}).data(), 16, 1, 4, buffer, 5), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(cmd->NT_CustomCmd_in_out_Phy(INVALID_HANDLE_VALUE, cdb16({0x06}).data(), 16, 2, 0, nullptr, 5), 2);
}

// A fixed-length answer that comes short fails through the two-record sender as through the
// others, its buffer cleared; unmarked, the sender reads what came. An answer record that comes
// back cut holds no status to read.
TEST_F(CommandTransport, TwoRecordSenderFailsAShortFixedAnswerAndACutRecord) {
  const Bytes cdb = cdb16({0x06, 0xF6, 0x51});
  struct Row {
    const char* name;
    size_t answered;
    bool marked;
    int result;
  };
  const Row rows[] = {{"3 of 4, marked", 3, true, ERROR_INVALID_DATA},
                      {"none of 4, marked", 0, true, ERROR_INVALID_DATA},
                      {"4 of 4, marked", 4, true, 0},
                      {"3 of 4, unmarked", 3, false, 0}};
  const Bytes reply = {1, 2, 3, 4};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim::vendor::clearAnswers(drive());
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x51}, Answer::withData(Bytes(reply.begin(), reply.begin() + long(r.answered))));
    uint8_t buffer[4] = {9, 9, 9, 9};
    // wholeInOut is the marked route, where an answer of fewer than 4 bytes is an error; the
    // direct call accepts a short one.
    const int result = r.marked ? cmd->wholeInOut(h(), cdb.data(), 1, 4, buffer)
                                : cmd->NT_CustomCmd_in_out_Phy(h(), cdb.data(), 16, 1, 4, buffer, 5);
    EXPECT_EQ(result, r.result);
    // On failure all 4 bytes must be zero. For 3 of 4 unmarked the result is 1, 2, 3, 0: the last
    // byte is 0 and not the preset 9, so the buffer is cleared even when the call succeeds.
    Bytes expected(4, 0);
    if (result == 0) std::copy_n(reply.begin(), r.answered, expected.begin());
    EXPECT_EQ(Bytes(buffer, buffer + 4), expected);
  }
  // The record of a write cut to 20 bytes.
  sim::vendor::clearAnswers(drive());
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0xA0}, Answer::good());
  // Cuts the pass-through reply to exactly 20 bytes, once. The drive itself is scripted to answer
  // well, so the error below can come only from the truncated record.
  sim::Fault f;
  f.kind = sim::Fault::Kind::ShortReply;
  f.ioctl = IOCTL_SCSI_PASS_THROUGH_DIRECT;
  f.exactLength = true;
  f.length = 20;
  f.remaining = 1;
  drive().faults().add(f);
  uint8_t out[512] = {};
  EXPECT_EQ(cmd->NT_CustomCmd_in_out_Phy(h(), cdb16({0x06, 0xF6, 0xA0}).data(), 16, 0, 512, out, 5),
            ERROR_INVALID_DATA);
  drive().faults().clear();
  EXPECT_EQ(cmd->ST_TestINOUT(1, h(), 0, 0, 0, 0, out), 0);
}

TEST_F(CommandTransport, DevicePathSenderClosesItsHandleOnEveryReturn) {
  const size_t before = platform::openHandleCount();
  uint8_t buffer[8];
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x52}, Answer::withData({7}));
  // Makes one open fail. The command below still answers 0, so the sender tries to open the path
  // again before giving up.
  drive().faults().add([] {
    sim::Fault f;
    f.kind = sim::Fault::Kind::FailOpen;
    f.ioctl = 0xC0000000;
    f.remaining = 1;
    return f;
  }());
  EXPECT_EQ(cmd->ST_CustomCmd("\\\\.\\PhysicalDrive0", cdb16({0x06, 0xF6, 0x52}).data(), 16, 1, 8, buffer, 5), 0);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(platform::openHandleCount(), before);
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x53}, Answer::failure(ERROR_IO_DEVICE));
  EXPECT_EQ(cmd->ST_CustomCmd("\\\\.\\PhysicalDrive0", cdb16({0x06, 0xF6, 0x53}).data(), 16, 2, 0, nullptr, 5),
            static_cast<int>(ERROR_IO_DEVICE));
  // A bad direction answers 3 even though the path is good, and the handle count checked next must
  // be back at its starting value on this return too.
  EXPECT_EQ(cmd->ST_CustomCmd("\\\\.\\PhysicalDrive0", cdb16({0x06}).data(), 16, 3, 0, nullptr, 5), 3);
  EXPECT_EQ(platform::openHandleCount(), before);
  // The prefix has 4 characters, so the path is 1,024 long. The sender refuses it with 1, while a
  // path of normal length that cannot be opened answers 2.
  const std::string longPath = "\\\\.\\" + std::string(1020, 'X');
  EXPECT_EQ(cmd->ST_CustomCmd(longPath.c_str(), cdb16({0x06}).data(), 16, 2, 0, nullptr, 5), 1);
  EXPECT_EQ(cmd->ST_CreateHandle(longPath.c_str()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(cmd->ST_CustomCmd("\\\\.\\PhysicalDrive9", cdb16({0x06}).data(), 16, 2, 0, nullptr, 5), 2);
  EXPECT_EQ(platform::openHandleCount(), before);
  // Only the 0x52 and 0x53 commands were sent. The failed 0x53 was therefore not retried, and the
  // other three calls stopped before any transfer.
  EXPECT_EQ(journal().size(), 2u);
}

// Checks the record byte by byte at fixed offsets, because the driver reads it as a 64-bit
// SCSI_PASS_THROUGH_DIRECT. A field that moves would still compile but be misread.
TEST(CommandRecord, SCSIPtBuilderLaysTheRecordOut) {
  uint8_t record[96];
  // The filler makes a byte the builder leaves alone differ from one it sets to zero.
  std::memset(record, 0xEE, sizeof record);
  uint8_t cdb[16];
  for (int i = 0; i < 16; ++i) cdb[i] = static_cast<uint8_t>(0x80 + i);
  uint8_t data[4];
  ASSERT_EQ(USBSCSICmd_ST::SCSIPtBuilder(record, 16, cdb, 1, 4096, 30, data), 0);
  // Read little-endian values from byte offsets, independent of any struct's own layout.
  auto u16 = [&](int o) { return record[o] | record[o + 1] << 8; };
  auto u32 = [&](int o) { return static_cast<uint32_t>(u16(o) | u16(o + 2) << 16); };
  // The CDB ends at byte 52 and the 8-byte pointer's alignment rounds the structure up to 56.
  EXPECT_EQ(u16(0), 56);
  EXPECT_EQ(record[2], 0);
  EXPECT_EQ(record[3], 0);
  EXPECT_EQ(record[4], 1);  // TargetId
  EXPECT_EQ(record[5], 0);
  EXPECT_EQ(record[6], 16);
  EXPECT_EQ(record[7], 24);
  EXPECT_EQ(record[8], 1);  // data in
  EXPECT_EQ(u32(12), 4096u);
  EXPECT_EQ(u32(16), 30u);
  void* buffer = nullptr;
  // The pointer takes bytes 24 to 31; copying it out avoids reading a pointer through a byte
  // array.
  std::memcpy(&buffer, record + 24, sizeof buffer);
  EXPECT_EQ(buffer, data);
  // Offset of the sense data: the 56-byte structure plus 4 bytes of filler. With the 24 sense
  // bytes it ends at 84, inside the 96-byte record.
  EXPECT_EQ(u32(32), 60u);
  EXPECT_EQ(Bytes(record + 36, record + 52), Bytes(cdb, cdb + 16));
  for (int i = 52; i < 96; ++i) EXPECT_EQ(record[i], 0) << i;

  // A CDB over 16 bytes, a null CDB and a null record each answer 1, and the filler must survive,
  // so the checks run before the record is cleared.
  uint8_t untouched[96];
  std::memset(untouched, 0xEE, sizeof untouched);
  EXPECT_EQ(USBSCSICmd_ST::SCSIPtBuilder(untouched, 17, cdb, 1, 4, 30, data), 1);
  EXPECT_EQ(USBSCSICmd_ST::SCSIPtBuilder(untouched, 6, nullptr, 1, 4, 30, data), 1);
  EXPECT_EQ(USBSCSICmd_ST::SCSIPtBuilder(nullptr, 6, cdb, 1, 4, 30, data), 1);
  for (uint8_t b : untouched) EXPECT_EQ(b, 0xEE);
}

// -2 counts as taken because the drive did receive the command and answer it with CHECK CONDITION.
// BUSY, the sender's own codes 1 and 2, and Win32 errors do not count.
TEST(CommandRecord, CheckResultTakesGoodAndCheckCondition) {
  const struct {
    int result;
    bool taken;
  } rows[] = {{0, true}, {-2, true}, {-8, false}, {1, false}, {2, false}, {1117, false}};
  for (const auto& r : rows) EXPECT_EQ(USBSCSICmd_ST::ST_CheckResult(r.result), r.taken) << r.result;
}

// Modes 0, 1 and 2 must all produce the same 12-byte CDB and one send; mode 3 is refused with 255
// and leaves the caller's buffer as it was.
TEST_F(CommandTransport, InquiryByEveryAccessModeAndTheCodeVersion) {
  uint8_t inquiry[44];
  const struct {
    uint8_t mode;
    int answer;
    size_t sends;
  } rows[] = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 255, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.mode));
    sim::vendor::clearJournal(drive());
    std::memset(inquiry, 0xEE, sizeof inquiry);
    EXPECT_EQ(cmd->NT_Inquiry_All(r.mode, cmd->GetHandle(), 'E', inquiry, "\\\\.\\PhysicalDrive0"), r.answer);
    // Stops the test on a wrong count, since the next lines index the first journal entry.
    ASSERT_EQ(journal().size(), r.sends);
    if (r.sends) {
      // Byte 4 is the INQUIRY allocation length: 0x2C is 44, the same as the transfer length and
      // the size of the buffer.
      EXPECT_EQ(journal()[0].cdb, (Bytes{0x12, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(journal()[0].transferLength, 44u);
      // The product name starts at byte 16 of INQUIRY data and has no terminator, so the length is
      // given explicitly.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + 16, 5), "KLU  ");
    } else {
      EXPECT_EQ(inquiry[0], 0xEE);  // refused before anything was built
    }
  }
  EXPECT_EQ(cmd->NT_Inquiry_All(1, cmd->GetHandle(), 'E', nullptr, nullptr), 1);

  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x00}, Answer::withData(Bytes(32, 0x5A)));
  sim::vendor::clearJournal(drive());
  uint8_t version[32] = {};
  // The handle passed is invalid, yet the call succeeds and the journal shows "E:", so with false
  // as the first argument the command goes through the drive letter.
  EXPECT_EQ(cmd->ST_GetCodeVersionDate(false, INVALID_HANDLE_VALUE, 'E', version), 0);
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0].cdb, cdb16({0x06, 0xF6, 0x00}));
  EXPECT_EQ(journal()[0].timeout, 5u);
  EXPECT_EQ(journal()[0].via, "E:");
  EXPECT_EQ(version[31], 0x5A);
}
