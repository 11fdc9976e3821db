// The vendor command set on the maker's USB drive, driven by pass-through requests built by hand:
// the journal of what the drive received, scripted answers, "acceptUnknown", faults that name
// one vendor sub-command, and the stand-in calls the vendor command object relies on (volume
// pass-through access, refused opens per access mask, drive types, path checks, handle counts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MakerMachine.h"
#include "ScsiRequests.h"
#include "TestMachine.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/Drive.h"
#include "sim/Fault.h"
#include "sim/MakerController.h"
#include "sim/VendorController.h"

using testsupport::ScopedMachine;
using namespace scsitest;
using sim::vendor::Answer;

namespace {

// Sends hand-made SCSI pass-through requests to a simulated USB drive and compares the reply with
// what the drive's journal recorded. Small builders make a request, send() packs it into one
// buffer, and the Reply keeps the Win32 result apart from the SCSI status, sense and data. The
// fixture gives its tests a fresh machine with an open drive handle; scripted answers, faults and
// the journal live in that machine's drive. Answers and faults therefore have to be planted before
// the request they should affect, and they are used up in order where they carry a count.
constexpr uint32_t kRecord = 96;  // the structure, a sense area at 60, then the data at 96

// Describes a request before it is laid out in memory. length sets the size of the data area for
// either direction, and out is copied into it up to that length; the defaults describe a command
// without data.
struct Request {
  std::vector<uint8_t> cdb;
  uint8_t dataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
  uint32_t length = 0;
  uint32_t timeout = 30;
  std::vector<uint8_t> out;
};

// One buffered request laid out as the vendor command object lays it out: the 56-byte structure,
// 32 bytes of sense at 60, the data from 96 on.
Reply send(HANDLE h, const Request& q) {
  // The buffer starts as zeros, and tests rely on it: data bytes the drive did not deliver read
  // back as 0.
  std::vector<uint8_t> buf(kRecord + q.length, 0);
  SCSI_PASS_THROUGH spt{};
  spt.Length = sizeof spt;
  spt.TargetId = 1;
  // States the block's real size while the copy below stops at 16, the size of the Cdb array.
  spt.CdbLength = static_cast<UCHAR>(q.cdb.size());
  spt.SenseInfoLength = 32;
  spt.DataIn = q.dataIn;
  spt.DataTransferLength = q.length;
  spt.TimeOutValue = q.timeout;
  spt.DataBufferOffset = kRecord;
  spt.SenseInfoOffset = 60;
  std::memcpy(spt.Cdb, q.cdb.data(), std::min<size_t>(q.cdb.size(), 16));
  std::memcpy(buf.data(), &spt, sizeof spt);
  if (!q.out.empty()) std::memcpy(buf.data() + kRecord, q.out.data(), std::min<size_t>(q.out.size(), q.length));
  Reply r;
  // ok tells whether the request got through to an answer. A drive that refuses a command still
  // gives ok = true, with the refusal in ScsiStatus and the sense bytes.
  r.ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buf.data(), static_cast<DWORD>(buf.size()), buf.data(),
                         static_cast<DWORD>(buf.size()), &r.returned, nullptr);
  r.error = r.ok ? 0 : GetLastError();
  std::memcpy(&r.spt, buf.data(), sizeof r.spt);
  // Uses the length the call left in the structure, so a reply without sense data gives a shorter
  // vector, which senseOf has to cope with.
  r.sense.assign(buf.begin() + 60, buf.begin() + 60 + r.spt.SenseInfoLength);
  // Always the full length asked for; how much of it really moved is in spt.DataTransferLength.
  r.data.assign(buf.begin() + kRecord, buf.end());
  return r;
}

Request in(std::vector<uint8_t> cdb, uint32_t length) {
  Request q;
  q.cdb = std::move(cdb);
  q.dataIn = SCSI_IOCTL_DATA_IN;
  q.length = length;
  return q;
}

Request out(std::vector<uint8_t> cdb, std::vector<uint8_t> data, uint32_t timeout = 30) {
  Request q;
  q.cdb = std::move(cdb);
  q.dataIn = SCSI_IOCTL_DATA_OUT;
  // The size is taken before data is moved from, because the vector's content is no longer defined
  // afterwards.
  q.length = static_cast<uint32_t>(data.size());
  q.out = std::move(data);
  q.timeout = timeout;
  return q;
}

Request none(std::vector<uint8_t> cdb) {
  Request q;
  q.cdb = std::move(cdb);
  return q;
}

// Picks sense key, additional code and qualifier out of fixed-format sense: the low four bits of
// byte 2, then bytes 12 and 13. Fewer than 14 bytes give an empty list, which equals none of the
// expected triples.
std::vector<int> senseOf(const std::vector<uint8_t>& s) {
  if (s.size() < 14) return {};
  return {s[2] & 0x0F, s[12], s[13]};
}
// Sense key 5, illegal request, with code 20h: the operation code is not supported.
const std::vector<int> kInvalidOpcode{0x05, 0x20, 0x00};

// Byte i is seed + 3i modulo 256, so pattern(4, 1) is 1, 4, 7, 10. A shorter pattern is the start
// of a longer one with the same seed, which lets tests check cut data against it.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 3);
  return v;
}

using testsupport::makerDrive;
using testsupport::makerWithVolume;

// The caller closes the handle. Delete access is not shared, which matters to later opens of the
// same drive that ask for it.
HANDLE openPath(const char* path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Each test gets a machine whose drive 0 is the maker's drive with a volume on it, and h open on
// that drive. TearDown closes h before the member m is destroyed. A test that closes h itself has
// to set it to INVALID_HANDLE_VALUE.
class SimVendorController : public ::testing::Test {
 protected:
  void SetUp() override {
    h = openPath("\\\\.\\PhysicalDrive0");
    // A fatal failure here skips the test body, but gtest still runs TearDown, hence the check
    // there.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  sim::Drive& drive() { return *m->drive(0); }

  ScopedMachine m{[](sim::MachineBuilder& b) { makerWithVolume(b, makerDrive()); }};
  HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(SimVendorController, JournalKeepsTwelveAndSixteenByteBlocksWithTheirDataByteForByte) {
  const std::vector<uint8_t> twelve{0x06, 0xF6, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto small = pattern(20, 0x40);
  const auto big = pattern(600, 0x07);
  // Drops whatever the log gathered earlier, so that the two records counted at the end are the
  // two requests sent here.
  m->log().clear();
  const Reply a = send(h, out(twelve, small, 7));
  const Reply b = send(h, out(cdb16({0xFF, 0x62, 0, 0, 0, 0xAA, 0xBB}), big, 181));
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);

  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].cdb, twelve);
  EXPECT_EQ(j[0].dataIn, SCSI_IOCTL_DATA_OUT);
  EXPECT_EQ(j[0].transferLength, 20u);
  EXPECT_EQ(j[0].timeout, 7u);
  EXPECT_EQ(j[0].dataOut, small);
  // The journal keeps the block length as sent: 12 bytes stay 12 and are not padded to the array's
  // 16.
  EXPECT_EQ(j[1].cdb.size(), 16u);
  EXPECT_EQ(j[1].cdb[6], 0xBB);
  EXPECT_EQ(j[1].transferLength, 600u);
  EXPECT_EQ(j[1].timeout, 181u);
  EXPECT_EQ(j[1].dataOut, big);
  // The firmware stage knows neither block.
  for (const auto& e : j) {
    EXPECT_EQ(e.status, 0x02);
    EXPECT_EQ(senseOf(e.sense), kInvalidOpcode);
    // No Win32 error, although the drive refused the command: a CHECK CONDITION still completes
    // the request.
    EXPECT_EQ(e.win32Error, 0u);
    EXPECT_EQ(e.stage, sim::maker::Stage::Firmware);
    EXPECT_EQ(e.via, "disk 0");
  }

  // The command log keeps the transfer length, the time-out and the first 64 data-out bytes.
  const auto records = m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].transferLength, 600u);
  EXPECT_EQ(records[1].timeout, 181u);
  // 600 bytes went out; the log shows the first 64 of them while the journal above kept all 600.
  // The 20-byte write fits the log whole.
  EXPECT_EQ(records[1].dataOut, std::vector<uint8_t>(big.begin(), big.begin() + 64));
  EXPECT_EQ(records[0].dataOut, small);
}

TEST_F(SimVendorController, VolumeAndDriveLandInOneJournalAndAReadOnlyVolumeIsRefused) {
  HANDLE volume = openPath("\\\\.\\E:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  const auto c = cdb16({0x06, 0xF6, 0x00});
  // E: lies on this same drive, so its request lands in the drive's journal, with via telling the
  // two routes apart.
  ASSERT_TRUE(send(volume, in(c, 32)).ok);
  ASSERT_TRUE(send(h, in(c, 32)).ok);
  CloseHandle(volume);

  HANDLE readOnly = openPath("\\\\.\\E:", GENERIC_READ);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  const Reply refused = send(readOnly, in(c, 32));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(readOnly);

  const auto j = sim::vendor::journal(drive());
  // Three requests were sent but two are recorded: the one refused for lack of write access
  // stopped before the drive.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].via, "E:");
  EXPECT_EQ(j[1].via, "disk 0");
  EXPECT_EQ(j[0].cdb, j[1].cdb);
}

TEST_F(SimVendorController, ScriptedDataIsCutToTheTransferLengthAndAShortAnswerLeavesAResidual) {
  // Planted without a count, the answer serves both requests below, first cut to 4 bytes and then
  // shorter than the 16 asked for.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x00}, Answer::withData(pattern(10, 1)));
  const Reply cut = send(h, in(cdb16({0x06, 0xF6, 0x00}), 4));
  ASSERT_TRUE(cut.ok);
  EXPECT_EQ(cut.spt.ScsiStatus, 0);
  EXPECT_EQ(cut.spt.DataTransferLength, 4u);
  EXPECT_EQ(cut.data, pattern(4, 1));

  // Ten bytes for sixteen asked: the data phase ends early, and the driver says how much moved.
  const Reply shorter = send(h, in(cdb16({0x06, 0xF6, 0x00}), 16));
  EXPECT_EQ(shorter.spt.ScsiStatus, 0);
  EXPECT_EQ(shorter.spt.DataTransferLength, 10u);
  std::vector<uint8_t> expected = pattern(10, 1);
  // The last six bytes are the zeros send() put there; the drive did not write them.
  expected.resize(16, 0);
  EXPECT_EQ(shorter.data, expected);

  // GOOD without data moves nothing in, and takes every byte out.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x01}, Answer::good());
  EXPECT_EQ(send(h, in(cdb16({0x06, 0xF6, 0x01}), 16)).spt.DataTransferLength, 0u);
  EXPECT_EQ(send(h, out(cdb16({0x06, 0xF6, 0x01}), pattern(16, 2))).spt.DataTransferLength, 16u);
}

TEST_F(SimVendorController, LongestPrefixWins) {
  // The prefixes are added in neither rising nor falling length, so the results show that length
  // decides and not the order of adding.
  sim::vendor::addAnswer(drive(), {0x06}, Answer::withData({0xAA}));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x00}, Answer::withData({0xBB}));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6}, Answer::withData({0xCC}));
  EXPECT_EQ(send(h, in(cdb16({0x06, 0xF6, 0x00}), 1)).data[0], 0xBB);
  EXPECT_EQ(send(h, in(cdb16({0x06, 0xF6, 0x01}), 1)).data[0], 0xCC);
  // The second byte is 56 and not F6, which leaves the one-byte prefix as the sole match.
  EXPECT_EQ(send(h, in(cdb16({0x06, 0x56, 0x00}), 1)).data[0], 0xAA);
  EXPECT_THROW(sim::vendor::addAnswer(drive(), {}, Answer::good()), std::invalid_argument);
  // A prefix needs at least one byte and at most 16, the longest block the request structure
  // holds.
  EXPECT_THROW(sim::vendor::addAnswer(drive(), std::vector<uint8_t>(17, 6), Answer::good()), std::invalid_argument);
}

TEST_F(SimVendorController, CheckConditionSenseStandsAtOffset60OfTheRecord) {
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x53}, Answer::checkCondition(0x03, 0x11, 0x01));
  // The fourth byte, 02, lies beyond the three-byte prefix and does not stop it from matching.
  const Reply r = send(h, in(cdb16({0x06, 0xF6, 0x53, 0x02}), 16));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.spt.ScsiStatus, 0x02);
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[0], 0x70);  // fixed format
  EXPECT_EQ(senseOf(r.sense), (std::vector<int>{0x03, 0x11, 0x01}));
  EXPECT_EQ(r.spt.DataTransferLength, 0u);
}

TEST_F(SimVendorController, AnswersOfOnePrefixAreTakenInOrder) {
  // The second argument is a count: this failure answers two requests, then the next answer
  // planted for the same prefix takes over.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6}, Answer::failure(1117, 2));
  sim::vendor::addAnswer(drive(), {0x06, 0xF6}, Answer::good());
  std::vector<DWORD> errors;
  for (int i = 0; i < 3; ++i) errors.push_back(send(h, none(cdb16({0x06, 0xF6, 0x10}))).error);
  EXPECT_EQ(errors, (std::vector<DWORD>{1117, 1117, 0}));
  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].win32Error, 1117u);
  EXPECT_EQ(j[2].win32Error, 0u);
  EXPECT_EQ(j[2].status, 0);

  // The unlimited good answer for 06 F6 is still in place; the longer prefix goes before it for
  // this sub-command.
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x20}, Answer::withStatus(0x08, 1));
  const Reply busy = send(h, none(cdb16({0x06, 0xF6, 0x20})));
  ASSERT_TRUE(busy.ok);
  EXPECT_EQ(busy.spt.ScsiStatus, 0x08);
}

TEST_F(SimVendorController, DelayMovesTheMachineClockUpToTheRequestsTimeOut) {
  sim::VirtualTimeScope virtualTime;
  struct Row {
    uint32_t timeout;  // seconds
    DWORD error;
    uint64_t elapsedMs;
  };
  // An answer 181 s late: within a time-out of 181 s it arrives; at 180 s the port gives up.
  for (const Row& r : {Row{181, 0, 181000}, Row{182, 0, 181000}, Row{180, ERROR_SEM_TIMEOUT, 180000}}) {
    // Delay and time-out are compared inclusively: 181 s against a time-out of 181 s arrives after
    // 181000 ms, while 180 s gives up with the clock at 180000 ms and not at the full delay.
    SCOPED_TRACE(r.timeout);
    Answer slow = Answer::good();
    slow.delayMs = 181000;
    // One use per row; an answer left over from one row would be taken by the next.
    slow.count = 1;
    sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x00}, slow);
    Request q = none(cdb16({0x06, 0xF6, 0x00}));
    q.timeout = r.timeout;
    const uint64_t start = GetTickCount64();
    EXPECT_EQ(send(h, q).error, r.error);
    EXPECT_EQ(GetTickCount64() - start, r.elapsedMs);
  }
  // The request that timed out is journalled too, with its error: it reached the drive, unlike one
  // the port refuses.
  EXPECT_EQ(sim::vendor::journal(drive()).back().win32Error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
}

TEST_F(SimVendorController, ThePortTakesTimeOutsFromOneSecondToThirtyHours) {
  // Sent against a command the drive answers (INQUIRY), so that only the time-out decides.
  const struct {
    uint32_t timeout;
    DWORD error;
  } rows[] = {{0, ERROR_INVALID_PARAMETER}, {1, 0}, {108000, 0}, {108001, ERROR_INVALID_PARAMETER},
              {0xFFFFFFFF, ERROR_INVALID_PARAMETER}};
  // The rows sit on both sides of each limit: 0 and 1 second at the lower end, and 108000 (30 *
  // 3600) and 108001 at the upper.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.timeout);
    // Cleared for each row, so that the journal size afterwards counts this request alone.
    sim::vendor::clearJournal(drive());
    Request q = in({0x12, 0, 0, 0, 36, 0}, 36);
    q.timeout = r.timeout;
    EXPECT_EQ(send(h, q).error, r.error);
    // A refused request never reaches the drive.
    EXPECT_EQ(sim::vendor::journal(drive()).size(), r.error ? 0u : 1u);
  }
}

TEST_F(SimVendorController, AcceptUnknownAnswersGoodWithZerosOnlyWhenOn) {
  const auto unknown = cdb16({0xFF, 0x01, 0x02});
  // Sent once with the setting off: the same block is refused now and accepted below, so the
  // change comes from the setting.
  Reply off = send(h, in(unknown, 8));
  EXPECT_EQ(off.spt.ScsiStatus, 0x02);
  EXPECT_EQ(senseOf(off.sense), kInvalidOpcode);

  sim::vendor::setAcceptUnknown(drive(), true);
  Request q = in(unknown, 8);
  const Reply on = send(h, q);
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(on.spt.ScsiStatus, 0);
  // All 8 bytes count as moved here, whereas a scripted Answer::good() moves no data in.
  EXPECT_EQ(on.spt.DataTransferLength, 8u);
  EXPECT_EQ(on.data, std::vector<uint8_t>(8, 0));
  const Reply taken = send(h, out(cdb16({0x0E, 0x00}), pattern(12, 9)));
  EXPECT_EQ(taken.spt.ScsiStatus, 0);
  EXPECT_EQ(taken.spt.DataTransferLength, 12u);
  // Not a vendor operation code: the refusal stands.
  const Reply standard = send(h, none({0xC1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(standard.spt.ScsiStatus, 0x02);
}

TEST(SimVendorSettings, AnswersAndAcceptUnknownComeFromTheVendorSection) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec d = makerDrive();
    // Two answers for one prefix: the first is good for one request, the second then stays. A row
    // with "data" succeeds and one with "sense" ends in CHECK CONDITION.
    d.sections["vendor"] = {{"acceptUnknown", true},
                            {"answers",
                             {{{"prefix", {6, 0xF6, 0}}, {"data", {1, 2, 3}}, {"count", 1}},
                              {{"prefix", {6, 0xF6, 0}}, {"sense", {5, 0x24, 0}}}}}};
    makerWithVolume(b, d);
  });
  HANDLE h = openPath("\\\\.\\PhysicalDrive0");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Three scripted bytes for four asked; the fourth is a zero from the request buffer.
  EXPECT_EQ(send(h, in(cdb16({0x06, 0xF6, 0x00}), 4)).data, (std::vector<uint8_t>{1, 2, 3, 0}));
  EXPECT_EQ(senseOf(send(h, in(cdb16({0x06, 0xF6, 0x00}), 4)).sense), (std::vector<int>{5, 0x24, 0}));
  // CB 10 matches neither answer, so it succeeds through acceptUnknown, the other setting of the
  // section.
  EXPECT_EQ(send(h, in(cdb16({0xCB, 0x10}), 4)).spt.ScsiStatus, 0);
  CloseHandle(h);
}

TEST_F(SimVendorController, FaultOnThreeBytesHitsOneSubCommandOnly) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  // The block's first bytes packed into one number, first byte highest: 06 F6 EF becomes 0x06F6EF.
  // Using three bytes limits the fault to this sub-command, so 06 F6 FF passes below.
  f.opcode = 0x06F6EF;
  f.win32Error = ERROR_SEM_TIMEOUT;
  drive().faults().add(f);
  EXPECT_EQ(send(h, none(cdb16({0x06, 0xF6, 0xEF}))).error, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
  const Reply other = send(h, none(cdb16({0x06, 0xF6, 0xFF})));
  EXPECT_TRUE(other.ok);
  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), 2u);
  // The failed request is in the journal as well, so a test can see both what was tried and how it
  // ended.
  EXPECT_EQ(j[0].win32Error, static_cast<uint32_t>(ERROR_SEM_TIMEOUT));
  EXPECT_EQ(j[1].win32Error, 0u);
}

TEST_F(SimVendorController, CheckConditionFaultAfterOnePassesTheFirstCommandOnly) {
  sim::vendor::addAnswer(drive(), {0x06, 0xF6, 0x00}, Answer::withData({0x5A}));
  sim::Fault f;
  f.kind = sim::Fault::Kind::CheckCondition;
  // Two bytes this time, matching by operation code and second byte; after = 1 lets one matching
  // command through before the fault strikes.
  f.opcode = 0x06F6;
  f.after = 1;
  f.senseKey = 0x04;
  f.asc = 0x44;
  f.ascq = 0x00;
  drive().faults().add(f);
  const Reply first = send(h, in(cdb16({0x06, 0xF6, 0x00}), 1));
  EXPECT_EQ(first.spt.ScsiStatus, 0);
  EXPECT_EQ(first.data[0], 0x5A);
  const Reply second = send(h, in(cdb16({0x06, 0xF6, 0x00}), 1));
  EXPECT_EQ(second.spt.ScsiStatus, 0x02);
  EXPECT_EQ(senseOf(second.sense), (std::vector<int>{0x04, 0x44, 0x00}));
  // The fault goes before the scripted answer: its byte 5A does not arrive and the buffer keeps
  // its zero.
  EXPECT_EQ(second.data[0], 0);
}

TEST_F(SimVendorController, JournalKeepsTheNewest1024) {
  // One more than the journal holds. Each request carries its number i in the block, low byte at
  // index 2 and high byte at index 3, so i = 1024 shows as 00 and 04.
  for (int i = 0; i < 1025; ++i)
    send(h, none(cdb16({0x06, 0xF6, static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)})));
  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), 1024u);
  EXPECT_EQ(j.front().cdb[2], 1);  // the first (i = 0) was dropped
  EXPECT_EQ(j.back().cdb[3], 4);   // i = 1024
  sim::vendor::clearJournal(drive());
  EXPECT_TRUE(sim::vendor::journal(drive()).empty());
}

// Past its 1024 entries the journal still holds each request's own data-out bytes, longer and
// shorter ones by turns, and those of requests that carried none stay empty.
TEST_F(SimVendorController, JournalKeepsTheDataOfEachOfItsNewestEntries) {
  constexpr int kSent = 1100;
  // Every fifth request has no data; the others have 1 to 700 bytes in a scattered order, for
  // example 38 bytes for i = 1 and 41 for i = 20. Neighbouring entries thus differ in length,
  // which would expose bytes kept under the wrong entry.
  const auto length = [](int i) { return i % 5 == 4 ? size_t(0) : size_t(1 + (i * 37) % 700); };
  for (int i = 0; i < kSent; ++i) {
    const auto cdb = cdb16({0x06, 0xF6, static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
    if (length(i))
      send(h, out(cdb, pattern(length(i), static_cast<uint8_t>(i))));
    else
      send(h, none(cdb));
  }
  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), 1024u);
  for (size_t k = 0; k < j.size(); ++k) {
    // With 1100 sent and 1024 kept, the first 76 are gone and j[0] is request 76.
    const int i = kSent - 1024 + static_cast<int>(k);
    ASSERT_EQ(j[k].cdb[2] | j[k].cdb[3] << 8, i);
    EXPECT_EQ(j[k].dataOut, length(i) ? pattern(length(i), static_cast<uint8_t>(i)) : std::vector<uint8_t>()) << i;
  }
}

// Past its byte budget the journal keeps an older long write's length only: the newest long writes
// that fit keep their bytes, short ones (command blocks) keep theirs in every entry, also after
// entries leave its front, and a cleared journal starts afresh.
TEST_F(SimVendorController, JournalKeepsTheBytesOfItsNewestWritesWithinItsBudget) {
  constexpr size_t kLong = 8192;
  constexpr size_t kShort = 512;
  constexpr int kWhole = static_cast<int>(sim::vendor::kJournalDataKept / kLong);
  // How many long writes fit the byte budget, taken from the journal's own constants so that the
  // test follows a change to them.
  static_assert(kWhole < int(sim::vendor::kJournalKept), "some entries past the budget stay journalled");
  // One write in seven is short. These are expected to keep their bytes however old they are, so
  // check() leaves them out of its budget count.
  const auto length = [](int i) { return i % 7 == 3 ? kShort : kLong; };
  const auto cdbOf = [](int i) {
    return cdb16({0x06, 0xF6, static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(i >> 8)});
  };
  // Walks from the newest entry back and counts the long writes met so far. An entry should still
  // have its bytes if it is short or has fewer than kWhole long writes after it; otherwise its
  // length remains but its data is empty.
  const auto check = [&](int sent) {
    const auto j = sim::vendor::journal(drive());
    const int kept = std::min(sent, int(sim::vendor::kJournalKept));
    ASSERT_EQ(j.size(), size_t(kept));
    int newerLong = 0;
    for (int k = kept - 1; k >= 0; --k) {
      // Turns a journal position into the number of the request: with 1029 sent and 1024 kept,
      // position 0 is request 5.
      const int i = sent - kept + k;
      ASSERT_EQ(j[k].cdb[2] | j[k].cdb[3] << 8, i);
      EXPECT_EQ(j[k].dataOutLength, length(i)) << i;
      EXPECT_EQ(j[k].transferLength, length(i)) << i;
      const bool whole = length(i) == kShort || newerLong < kWhole;
      // Counted after the decision for this entry, since the rule looks at newer writes only.
      if (length(i) == kLong) ++newerLong;
      if (whole)
        EXPECT_EQ(j[k].dataOut, pattern(length(i), static_cast<uint8_t>(i))) << i;
      else
        EXPECT_TRUE(j[k].dataOut.empty()) << i;
    }
    // Guards the test itself: unless more than kWhole long writes were met, no entry past the
    // budget was looked at.
    EXPECT_GT(newerLong, kWhole);
  };
  const auto sendUpTo = [&](int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(send(h, out(cdbOf(i), pattern(length(i), static_cast<uint8_t>(i)))).ok);
  };
  // A quarter more than kWhole, because one write in seven is short: 5/4 * 6/7 is about 1.07, so
  // the long ones alone still exceed the budget.
  sendUpTo(0, kWhole + kWhole / 4);
  check(kWhole + kWhole / 4);
  // Continues the same numbering until five entries have dropped off the front, so both limits,
  // entries and bytes, are at work together.
  sendUpTo(kWhole + kWhole / 4, int(sim::vendor::kJournalKept) + 5);
  check(int(sim::vendor::kJournalKept) + 5);

  sim::vendor::clearJournal(drive());
  // The numbers start at 0 again after clearing. Bytes still counted from the earlier writes would
  // make the newest ones lose their data too soon.
  sendUpTo(0, kWhole + kWhole / 4);
  check(kWhole + kWhole / 4);
}

// The journal keeps what each direct write sent: the host filling its buffer anew after a request
// changes no entry, a request that failed keeps its bytes too, and writes whose bytes travel in
// storage the journal let go of (past its byte budget) each keep their own.
TEST_F(SimVendorController, JournalKeepsWhatEachDirectWriteSentWhateverTheHostDoesWithItsBufferAfter) {
  constexpr uint32_t kLong = 65536;
  constexpr int kWhole = static_cast<int>(sim::vendor::kJournalDataKept / kLong);
  // Eight writes past the budget, so that the last ones are made after the journal has begun to
  // let go of old bytes. The failing write is the third from the end, among those whose bytes are
  // compared.
  constexpr int kWrites = kWhole + 8;
  constexpr int kFailed = kWrites - 3;
  static_assert(kWrites < int(sim::vendor::kJournalKept), "every write stays journalled");
  std::vector<uint8_t> storage(kLong + 4096);
  // Moves the start up to the next 4096-byte boundary. An address 16 past a boundary advances by
  // 4080, and one already on a boundary by a full 4096, so kLong bytes still fit behind it.
  uint8_t* const buffer = storage.data() + (4096 - reinterpret_cast<uintptr_t>(storage.data()) % 4096);
  const auto write = [&](int i) {
    SCSI_PASS_THROUGH_DIRECT d{};
    d.Length = sizeof d;
    d.CdbLength = 16;
    d.DataIn = SCSI_IOCTL_DATA_OUT;
    d.DataTransferLength = kLong;
    d.TimeOutValue = 30;
    // The direct form hands over a pointer instead of placing the data behind the structure, so
    // the bytes sent are in memory the test goes on using.
    d.DataBuffer = buffer;
    d.Cdb[0] = 0x06;
    d.Cdb[1] = 0xF6;
    // The write number travels in a single byte, and the comparison with i below holds as long as
    // there are at most 256 writes.
    d.Cdb[2] = static_cast<UCHAR>(i);
    DWORD returned = 0;
    return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &d, sizeof d, &d, sizeof d, &returned, nullptr)
               ? DWORD(0)
               : GetLastError();
  };
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  // The low byte of the fault's opcode is the number of the write to fail, matching Cdb[2] of that
  // write alone.
  f.opcode = 0x06F600 | kFailed;
  f.win32Error = ERROR_SEM_TIMEOUT;
  drive().faults().add(f);
  for (int i = 0; i < kWrites; ++i) {
    const auto sent = pattern(kLong, static_cast<uint8_t>(i));
    std::copy(sent.begin(), sent.end(), buffer);
    EXPECT_EQ(write(i), i == kFailed ? DWORD(ERROR_SEM_TIMEOUT) : DWORD(0)) << i;
    // Overwrites the buffer as soon as the request returns. An entry that merely referred to this
    // memory would show EE instead of its pattern.
    std::fill(buffer, buffer + kLong, uint8_t{0xEE});
  }
  const auto j = sim::vendor::journal(drive());
  ASSERT_EQ(j.size(), size_t(kWrites));
  // Starts at the oldest write still within the budget; the eight before it are journalled, but
  // their bytes are not compared.
  for (int i = kWrites - kWhole; i < kWrites; ++i) {
    EXPECT_EQ(j[i].cdb[2], i);
    EXPECT_EQ(j[i].dataOutLength, kLong) << i;
    EXPECT_TRUE(j[i].dataOut == pattern(kLong, static_cast<uint8_t>(i))) << i;
    EXPECT_EQ(j[i].win32Error, i == kFailed ? uint32_t(ERROR_SEM_TIMEOUT) : 0u) << i;
  }
}

TEST_F(SimVendorController, InquiryShowsTheProductTextInTheFirmwareStage) {
  const Reply r = send(h, in({0x12, 0, 0, 0, 44, 0}, 44));
  ASSERT_TRUE(r.ok);
  // Standard INQUIRY data has its 16-byte product field at byte 16, so byte 21 is the sixth
  // character of the product text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[21]), 4), "HV T");
}

TEST(SimVendorStartStage, BuilderSetsTheStageTheControllerStartsIn) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::makerUsbDrive(0, sim::maker::Stage::Isp)));
  });
  EXPECT_EQ(sim::maker::stage(*m->drive(0)), sim::maker::Stage::Isp);
}

TEST_F(SimVendorController, FailOpenRefusesOneAccessMaskOnDriveAndVolumePaths) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailOpen;
  // For a fault on opening, the ioctl field holds the access mask to refuse, here read and write
  // together.
  f.ioctl = 0xC0000000u;
  f.win32Error = ERROR_ACCESS_DENIED;
  // Two uses, one for the drive path and one for the volume path opened below.
  f.remaining = 2;
  drive().faults().add(f);
  // GENERIC_ALL carries delete access, which the fixture's handle does not share.
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  // Taken after the fixture's handle is closed, as the baseline that a refused open must leave
  // unchanged.
  const size_t before = platform::openHandleCount();
  EXPECT_EQ(openPath("\\\\.\\PhysicalDrive0", 0xC0000000u), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(openPath("\\\\.\\E:", 0xC0000000u), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::openHandleCount(), before);

  // The first three masks never match the fault. The last is the refused mask itself, which opens
  // again now that both uses are spent.
  for (DWORD mask : {0xE0000000u, 0xF0000000u, 0xF2000000u, 0xC0000000u}) {
    SCOPED_TRACE(mask);
    HANDLE d = CreateFileA("\\\\.\\PhysicalDrive0", mask, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    EXPECT_NE(d, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::openHandleCount(), before + 1);
    CloseHandle(d);
  }
  EXPECT_EQ(platform::openHandleCount(), before);
}

TEST_F(SimVendorController, DriveTypesOfTheMachinesLetters) {
  EXPECT_EQ(GetDriveTypeA("E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  EXPECT_EQ(GetDriveTypeA("Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST(SimPathFileExists, RelativeToTheCurrentFolderAndAbsolute) {
  testsupport::TempDir dir;
  const auto old = std::filesystem::current_path();
  // The current folder belongs to the whole process, so the old one is kept and put back at the
  // end; later tests would otherwise resolve relative paths here.
  std::filesystem::current_path(dir.path());
  std::ofstream("burner.bin") << "x";
  EXPECT_TRUE(PathFileExistsA("burner.bin"));
  EXPECT_FALSE(PathFileExistsA("missing.bin"));
  EXPECT_TRUE(PathFileExistsA((dir.path() / "burner.bin").string().c_str()));
  // An empty and a null path both count as missing rather than as the current folder.
  EXPECT_FALSE(PathFileExistsA(""));
  EXPECT_FALSE(PathFileExistsA(nullptr));
  std::filesystem::current_path(old);
}

}  // namespace

// The sector forms the maker's tools send: READ/WRITE (10), (12) and (16) with the marker letters
// in their flag bytes, and the firmware's own 06 0A / 06 0B; a count that does not fit the
// transfer length, and an address past the drive, end in CHECK CONDITION.
TEST_F(SimVendorController, SectorFormsMoveTheImageWithTheirMarkers) {
  // Sector 300, which is byte 153600 of the image with 512-byte sectors.
  constexpr uint64_t kLba = 0x12C;
  struct Row {
    const char* name;
    std::vector<uint8_t> write, read;  // each for 2 sectors at 12Ch
  };
  // The fields move from form to form. The (10) and vendor forms have the address in bytes 2 to 5
  // and the count in 7 and 8, the (12) form has its count in 6 to 9, and the (16) form has an
  // 8-byte address and its count in 10 to 13. The vendor write and read also differ in byte 10, 57
  // against 52.
  const std::vector<Row> rows = {
      {"(10) with OV", cdb16({0x2A, 0, 0, 0, 0x01, 0x2C, 0x4F, 0, 0x02, 0x56}),
       cdb16({0x28, 0, 0, 0, 0x01, 0x2C, 0x4F, 0, 0x02, 0x56})},
      {"(12) with OV", cdb16({0xAA, 0x0B, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x02, 0x4F, 0x56}),
       cdb16({0xA8, 0x0A, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x02, 0x4F, 0x56})},
      {"(16)", cdb16({0x8A, 0x0B, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x02}),
       cdb16({0x88, 0x0A, 0, 0, 0, 0, 0, 0, 0x01, 0x2C, 0, 0, 0, 0x02})},
      {"vendor with a subcode", cdb16({0x06, 0x0B, 0, 0, 0x01, 0x2C, 0x05, 0, 0x02, 0x56, 0x57, 0x07}),
       cdb16({0x06, 0x0A, 0, 0, 0x01, 0x2C, 0x05, 0, 0x02, 0x56, 0x52, 0x07})},
  };
  // A new seed for each row: all rows write the same two sectors, and data left by the row before
  // would otherwise pass as correct.
  uint8_t seed = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto written = pattern(2 * 512, seed++);
    EXPECT_EQ(send(h, out(r.write, written)).spt.ScsiStatus, 0);
    std::vector<uint8_t> onImage(written.size());
    // Looks at the image directly, so that a write and a read sharing the same wrong address would
    // not hide each other.
    ASSERT_TRUE(drive().image().read(kLba * 512, onImage.data(), onImage.size()));
    EXPECT_EQ(onImage, written);
    const Reply back = send(h, in(r.read, 2 * 512));
    EXPECT_EQ(back.spt.ScsiStatus, 0);
    EXPECT_EQ(back.data, written);
    // One sector asked for with two sectors' length.
    auto shortCount = r.read;
    // Changes the low byte of the count, found at 13 in the (16) form, 9 in the (12) form and 8 in
    // the other two. The block then asks for 512 bytes while the transfer length stays at 1024.
    shortCount[r.read[0] == 0x88 ? 13 : r.read[0] == 0xA8 ? 9 : 8] = 0x01;
    const Reply refused = send(h, in(shortCount, 2 * 512));
    EXPECT_EQ(refused.spt.ScsiStatus, 2);
    EXPECT_EQ(senseOf(refused.sense), (std::vector<int>{0x05, 0x24, 0x00}));
  }
  // Byte 5 is the fourth of the eight address bytes, so the 01 there means sector 2^32, at 2 TiB.
  const Reply past = send(h, in(cdb16({0x88, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}), 512));
  EXPECT_EQ(past.spt.ScsiStatus, 2);
  EXPECT_EQ(senseOf(past.sense), (std::vector<int>{0x05, 0x21, 0x00}));
  // Without "VR" the firmware does not know 06 0A.
  const Reply unmarked = send(h, in(cdb16({0x06, 0x0A, 0, 0, 0x01, 0x2C, 0, 0, 0x01}), 512));
  // The same refusal as for an unknown command, not the invalid-field sense that a wrong count
  // gets.
  EXPECT_EQ(senseOf(unmarked.sense), kInvalidOpcode);
}
