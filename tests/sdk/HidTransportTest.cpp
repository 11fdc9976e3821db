// The HID road of the device transport on a simulated SDK device's HID function, checked in the
// machine's command log and on the layer's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSeeds.h"
#include "TestMachine.h"
#include "fuzz/HidFuzzEntry.h"
#include "sim/Clock.h"
#include "sim/HidFunction.h"
#include "sim/VendorController.h"
#include "transport/ScsiTransport.h"

namespace {

constexpr uint32_t kReport = 65;

sim::DriveSpec hidDrive(uint32_t number, const nlohmann::json& hid, const std::string& device) {
  sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(number));
  s.sections["sdk"] = {{"family", "older"}, {"device", device}, {"hid", hid}};
  return s;
}

struct HidMachine {
  explicit HidMachine(const nlohmann::json& hid)
      : machine([&](sim::MachineBuilder& b) { b.addDrive(hidDrive(1, hid, "sdk-hid")); }),
        path(sim::hid::interfacePath(*machine->drive(1))) {}
  std::vector<sim::CommandRecord> records(const std::string& note) {
    std::vector<sim::CommandRecord> out;
    for (const auto& r : machine->log().all())
      if (r.note == note) out.push_back(r);
    return out;
  }
  // The notes of the HID records in order, for checking a sequence.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const auto& r : machine->log().all())
      if (r.note.rfind("HID", 0) == 0) out.push_back(r.note);
    return out;
  }
  int send(uint8_t mode, const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length) {
    CSCSITransport t;
    EXPECT_EQ(t.SetHidTarget(path.c_str(), static_cast<int32_t>(path.size() + 1), mode), 0);
    return t.Send(cdb, direction, data, length, 10, 16);
  }
  testsupport::ScopedMachine machine;
  std::string path;
};

const uint8_t kRead10[16] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xA1, 0xB2, 0xEE, 0xEE};

std::vector<uint8_t> sector(sim::Machine& m, uint32_t lba, uint32_t count) {
  std::vector<uint8_t> out(count * 512);
  uint32_t done = 0;
  m.drive(1)->read(uint64_t(lba) * 512, out.data(), static_cast<uint32_t>(out.size()), done);
  return out;
}

}  // namespace

TEST(CSCSITransportHid, CommandReportByteByByteInEachLayout) {
  // The reports as the layouts lay them out, written down here byte by byte.
  std::vector<uint8_t> torm(kReport, 0), ovmp(kReport, 0);
  torm[1] = 0x28;
  torm[2] = 0x00;
  const uint8_t tormCdb[] = {0, 0, 0, 0, 0, 0, 1, 0, 0xA1, 0xB2};
  std::copy(std::begin(tormCdb), std::end(tormCdb), torm.begin() + 17);
  // Both: length 512 (00 02 00 00) at 3-6, count 8 at 7-10, the tag at 11-14, direction 1 at 15.
  for (auto* r : {&torm, &ovmp}) {
    (*r)[3] = 0x00, (*r)[4] = 0x02, (*r)[5] = 0x00, (*r)[6] = 0x00;
    (*r)[7] = 0x08, (*r)[8] = 0x00, (*r)[9] = 0x00, (*r)[10] = 0x00;
    (*r)[15] = 0x01;
    (*r)[16] = 0x00;
  }
  std::memcpy(&torm[11], "TORM", 4);
  std::memcpy(&ovmp[11], "OVMP", 4);
  ovmp[1] = ovmp[2] = 0;
  const uint8_t ovmpCdb[] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xA1, 0xB2};
  std::copy(std::begin(ovmpCdb), std::end(ovmpCdb), ovmp.begin() + 17);

  sim::VirtualTimeScope virtualTime;
  for (const uint8_t mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    HidMachine m(nlohmann::json{{"mode", mode}});
    std::vector<uint8_t> data(512, 0xCC);
    ASSERT_EQ(m.send(mode, kRead10, 1, data.data(), 512), 0);
    const auto written = m.records("HID output report");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].command, mode == 1 ? torm : ovmp);
    EXPECT_EQ(data, sector(*m.machine, 0, 1));
    // 512 bytes in: one buffer for the 8 data reports and the status report, read until all have
    // come; read as they come, each read takes one report.
    const auto reads = m.records("HID read");
    ASSERT_EQ(reads.size(), 9u);
    for (uint32_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].transferLength, (9 - i) * kReport);
  }
}

TEST(CSCSITransportHid, DataPhasesAsTheLengthsAsk) {
  HidMachine m(nlohmann::json{{"mode", 2}});
  sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x44}, sim::vendor::Answer::good());

  // 513 bytes in: nine single data reads and a separate status read.
  std::vector<uint8_t> answer(513);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 7 + 3);
  sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x20}, sim::vendor::Answer::withData(answer));
  const uint8_t vendorIn[16] = {0xF3, 0x20};
  std::vector<uint8_t> data(513, 0);
  ASSERT_EQ(m.send(2, vendorIn, 1, data.data(), 513), 0);
  EXPECT_EQ(data, answer);
  auto reads = m.records("HID read");
  ASSERT_EQ(reads.size(), 10u);
  for (const auto& r : reads) EXPECT_EQ(r.transferLength, kReport);

  // No data: one command report of length 0, count 0, direction 0, and one status read.
  m.machine->log().clear();
  const uint8_t tur[16] = {};
  ASSERT_EQ(m.send(2, tur, 2, nullptr, 0), 0);
  auto written = m.records("HID output report");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(written[0].command.begin() + 3, written[0].command.begin() + 11),
            std::vector<uint8_t>(8, 0));
  EXPECT_EQ(written[0].command[15], 0);
  EXPECT_EQ(m.records("HID read").size(), 1u);

  // 100 bytes out: two data reports, the second zero after its 36 bytes.
  m.machine->log().clear();
  std::vector<uint8_t> out(100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x80 + i);
  const uint8_t vendorOut[16] = {0xF3, 0x44};
  ASSERT_EQ(m.send(2, vendorOut, 0, out.data(), 100), 0);
  written = m.records("HID output report");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].command[7], 2);  // the report count
  EXPECT_EQ(written[0].command[15], 0);
  EXPECT_EQ(std::vector<uint8_t>(written[1].command.begin() + 1, written[1].command.end()),
            std::vector<uint8_t>(out.begin(), out.begin() + 64));
  std::vector<uint8_t> second(kReport, 0);
  std::copy(out.begin() + 64, out.end(), second.begin() + 1);
  EXPECT_EQ(written[2].command, second);
  EXPECT_EQ(sim::vendor::journal(*m.machine->drive(1)).back().dataOut, out);
}

TEST(CSCSITransportHid, DeviceFailureSendsTheNoticeFirst) {
  sim::VirtualTimeScope virtualTime;
  HidMachine m(nlohmann::json{{"mode", 1}});
  sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x45}, sim::vendor::Answer::checkCondition(5, 0x24, 0));
  const uint8_t failing[16] = {0xF3, 0x45};
  const uint64_t before = sim::Clock::instance().nowMs();
  EXPECT_EQ(static_cast<uint32_t>(m.send(1, failing, 2, nullptr, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(m.records("HID string 6").size(), 1u);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 100u);
}

TEST(CSCSITransportHid, NoAnswerInTheDataPhaseCancelsEachAttempt) {
  sim::VirtualTimeScope virtualTime;
  HidMachine m(nlohmann::json{{"mode", 2}, {"silentPhase", "data"}});
  std::vector<uint8_t> data(512, 0xCC);
  const uint64_t before = sim::Clock::instance().nowMs();
  EXPECT_EQ(static_cast<uint32_t>(m.send(2, kRead10, 1, data.data(), 512)), 0x7FFFFFFAu);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 15000u);
  // Each pending read is cancelled before the next attempt writes its command report.
  const std::vector<std::string> attempt = {"HID output report", "HID exchange", "HID read", "HID cancel"};
  std::vector<std::string> expected = {"HID input buffers"};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), attempt.begin(), attempt.end());
  EXPECT_EQ(m.sequence(), expected);
  EXPECT_EQ(data, std::vector<uint8_t>(512, 0xCC));
}

TEST(CSCSITransportHid, LateAnswerAfterTheTimeOutTouchesNothing) {
  // The answer comes after the attempt gave up: the read was cancelled and its buffer released
  // (under AddressSanitizer a write into it would be caught).
  sim::VirtualTimeScope virtualTime;
  HidMachine m(nlohmann::json{{"mode", 2}, {"lateMs", 16000}});
  std::vector<uint8_t> data(512, 0xCC);
  EXPECT_EQ(static_cast<uint32_t>(m.send(2, kRead10, 1, data.data(), 512)), 0x7FFFFFFAu);
  sim::Clock::instance().advanceMs(40000);
  EXPECT_EQ(m.records("HID late answer dropped").size(), 3u);
  EXPECT_EQ(data, std::vector<uint8_t>(512, 0xCC));
}

TEST(CSCSITransportHid, NoStatusReportRaises258) {
  sim::VirtualTimeScope virtualTime;
  HidMachine m(nlohmann::json{{"mode", 2}, {"silentPhase", "status"}});
  const uint8_t tur[16] = {};
  CSCSITransport t;
  ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 2), 0);
  int raised = 0;
  try {
    t.Send(tur, 2, nullptr, 0, 10, 16);
  } catch (int value) {
    raised = value;
  }
  EXPECT_EQ(raised, 258);
  // The mutex was given back: another thread takes it at once.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, m.path.substr(m.path.rfind('\\') + 1).c_str());
  DWORD waited = WAIT_FAILED;
  std::thread other([&] {
    waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0) ReleaseMutex(mutex);
  });
  other.join();
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST(CSCSITransportHid, OpenCapabilityAndTargetFailures) {
  sim::VirtualTimeScope virtualTime;
  const uint8_t tur[16] = {};
  const struct {
    const char* name;
    nlohmann::json hid;
    uint8_t mode;
    uint32_t result;
    uint64_t atLeastMs;
    size_t reportsWritten;
  } cases[] = {
      {"open failing six times", {{"openFailures", 6}, {"openError", 32}}, 2, 32, 3000, 0},
      {"open failing five times", {{"openFailures", 5}}, 2, 0, 2500, 1},
      {"capabilities unreadable", {{"capsUnreadable", true}}, 2, 0x7FFFFFFE, 100, 0},
      {"input report of 1 byte", {{"inputReportLength", 1}}, 2, 0x7FFFFFFE, 100, 0},
      {"output report of 1 byte", {{"outputReportLength", 1}}, 2, 0x7FFFFFFE, 100, 0},
      {"reports of 2000 bytes", {{"inputReportLength", 2000}, {"outputReportLength", 2000}}, 2, 0x7FFFFFFE, 100, 0},
      {"input buffers refused", {{"inputBufferLimit", 16}}, 2, 0x7FFFFFFE, 100, 0},
      {"report mode 3", nlohmann::json::object(), 3, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HidMachine m(c.hid);
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(static_cast<uint32_t>(m.send(c.mode, tur, 2, nullptr, 0)), c.result);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, c.atLeastMs);
    EXPECT_EQ(m.records("HID output report").size(), c.reportsWritten);
  }
  // An empty path has no mutex.
  HidMachine m(nlohmann::json::object());
  CSCSITransport t;
  ASSERT_EQ(t.SetHidTarget("", 1, 2), 0);
  EXPECT_EQ(static_cast<uint32_t>(t.Send(tur, 2, nullptr, 0, 10, 16)), 0x7FFFFFF9u);
}

TEST(CSCSITransportHid, ReportLengthsTooShortForTheCommandOrTheStatus) {
  // The command report's last CDB byte is byte 28 and the status is byte 7 of an input report:
  // shorter reports are refused before anything is sent, by the exchange and by the large blocks.
  std::vector<uint8_t> answer(36);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x40 + i);
  const uint8_t vendorIn[16] = {0xF3, 0x20};
  const uint8_t blockCdb[16] = {0xFF, 0x21};
  for (const uint32_t length : {2u, 7u, 8u, 28u, 29u, 64u, 65u}) {
    for (const char* which : {"outputReportLength", "inputReportLength"}) {
      const bool output = std::string(which) == "outputReportLength";
      const bool carried = length >= (output ? 29u : 8u);
      SCOPED_TRACE(std::string(which) + " " + std::to_string(length));
      HidMachine m(nlohmann::json{{"mode", 2}, {which, length}});
      sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x20}, sim::vendor::Answer::withData(answer));
      sim::vendor::addAnswer(*m.machine->drive(1), {0xFF, 0x21}, sim::vendor::Answer::withData(answer));
      std::vector<uint8_t> data(36, 0xCC);
      EXPECT_EQ(static_cast<uint32_t>(m.send(2, vendorIn, 1, data.data(), 36)), carried ? 0u : 0x7FFFFFFEu);
      EXPECT_EQ(data, carried ? answer : std::vector<uint8_t>(36, 0xCC));
      EXPECT_EQ(m.records("HID output report").size(), carried ? 1u : 0u);

      m.machine->log().clear();
      CSCSITransport t;
      ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 2), 0);
      std::vector<uint8_t> block(36, 0xCC);
      EXPECT_EQ(static_cast<uint32_t>(t.HidReadBlock(blockCdb, block.data(), 36)), carried ? 0u : 0x7FFFFFFEu);
      EXPECT_EQ(block, carried ? answer : std::vector<uint8_t>(36, 0xCC));
      EXPECT_EQ(m.records("HID output report").size(), carried ? 1u : 0u);
    }
  }
}

TEST(CSCSITransportHid, MoreReportsThanInputBuffersComeWhileTheExchangeReads) {
  // More reports than the 32 input buffers hold: the device sends one each polling interval and
  // drops none of them itself; the exchange reads them as they come and loses nothing. 512 bytes
  // in 9-byte reports are 64 data reports and the status report, read into one buffer; 2048 bytes
  // in 65-byte reports are 32 data reports and the status report, read one by one.
  sim::VirtualTimeScope virtualTime;
  const struct { uint32_t reportLength, length, reads; } cases[] = {{9, 512, 65}, {65, 2048, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes in reports of " + std::to_string(c.reportLength));
    HidMachine m(nlohmann::json{{"mode", 2}, {"inputReportLength", c.reportLength}});
    std::vector<uint8_t> large(c.length);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + 3);
    sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x20}, sim::vendor::Answer::withData(large));
    const uint8_t cdb[16] = {0xF3, 0x20};
    std::vector<uint8_t> data(c.length, 0xCC);
    EXPECT_EQ(m.send(2, cdb, 1, data.data(), c.length), 0);
    EXPECT_EQ(data, large);
    EXPECT_TRUE(m.records("HID input report dropped").empty());
    EXPECT_EQ(m.records("HID read").size(), c.reads);
  }
}

TEST(CSCSITransportHid, ReportsBeyondTheInputBuffersAreLostAndTheNextExchangeHolds) {
  // The same 65 reports reaching the 32 input buffers at once, as for a program that reads too
  // late: the oldest are lost as the system loses them. The exchange fails rather than return
  // what it has, and the next one, which fits, starts clean.
  sim::VirtualTimeScope virtualTime;
  HidMachine m(nlohmann::json{{"mode", 2}, {"inputReportLength", 9}, {"reportsAtOnce", true}});
  std::vector<uint8_t> large(512), small(36);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 5 + 1);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<uint8_t>(0xC0 + i);
  sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x20}, sim::vendor::Answer::withData(large));
  sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x21}, sim::vendor::Answer::withData(small));
  const uint8_t tooMany[16] = {0xF3, 0x20}, fits[16] = {0xF3, 0x21};
  std::vector<uint8_t> data(512, 0xCC);
  EXPECT_EQ(static_cast<uint32_t>(m.send(2, tooMany, 1, data.data(), 512)), 0x7FFFFFFAu);
  EXPECT_EQ(data, std::vector<uint8_t>(512, 0xCC));
  EXPECT_EQ(m.records("HID input report dropped").size(), 3u * 33u);  // each of the three attempts
  m.machine->log().clear();
  std::vector<uint8_t> back(36, 0);
  EXPECT_EQ(m.send(2, fits, 1, back.data(), 36), 0);
  EXPECT_EQ(back, small);
  EXPECT_TRUE(m.records("HID input report dropped").empty());
}

TEST(CSCSITransportHid, LongReportsAreZeroAfterTheCommand) {
  HidMachine m(nlohmann::json{{"mode", 2}, {"inputReportLength", 1025}, {"outputReportLength", 1025}});
  std::vector<uint8_t> data(512, 0);
  ASSERT_EQ(m.send(2, kRead10, 1, data.data(), 512), 0);
  EXPECT_EQ(data, sector(*m.machine, 0, 1));
  const auto written = m.records("HID output report");
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].command.size(), 1025u);
  EXPECT_EQ(written[0].command[7], 1);  // 512 bytes in one report of 1024
  EXPECT_EQ(std::vector<uint8_t>(written[0].command.begin() + 65, written[0].command.end()),
            std::vector<uint8_t>(1025 - 65, 0));
}

TEST(CSCSITransportHid, DeviceMutexHeldAbandonedAndShared) {
  sim::VirtualTimeScope virtualTime;
  HidMachine m(nlohmann::json{{"mode", 2}});
  const std::string name = m.path.substr(m.path.rfind('\\') + 1);
  const uint8_t tur[16] = {};
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  {
    // Held by another thread past 30000 ms: 2, and nothing sent.
    std::atomic<bool> taken{false}, done{false};
    std::thread holder([&] {
      WaitForSingleObject(mutex, 0);
      taken = true;
      while (!done) std::this_thread::yield();
      ReleaseMutex(mutex);
    });
    while (!taken) std::this_thread::yield();
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(m.send(2, tur, 2, nullptr, 0), 2);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, 30000u);
    EXPECT_TRUE(m.records("HID output report").empty());
    done = true;
    holder.join();
  }
  {
    // Abandoned by a thread that ended holding it: obtained, and the exchange runs.
    std::thread owner([&] { WaitForSingleObject(mutex, 0); });
    owner.join();
    EXPECT_EQ(m.send(2, tur, 2, nullptr, 0), 0);
  }
  CloseHandle(mutex);
}

// Two threads each exchanging with their own device, and two with one device, at once: each gets
// its own device's reports, and the exchanges on one device take turns.
TEST(CSCSITransportHidConcurrent, ThreadsAndDevices) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    b.addDrive(hidDrive(1, {{"mode", 2}}, "sdk-a"));
    b.addDrive(hidDrive(2, {{"mode", 1}}, "sdk-b"));
  });
  sim::vendor::addAnswer(*machine->drive(1), {0xF3, 0x10},
                         sim::vendor::Answer::withData(std::vector<uint8_t>(100, 0xA1)));
  sim::vendor::addAnswer(*machine->drive(2), {0xF3, 0x10},
                         sim::vendor::Answer::withData(std::vector<uint8_t>(100, 0xB2)));
  std::atomic<int> good{0};
  auto worker = [&](uint32_t drive, uint8_t mode, uint8_t expected) {
    const std::string path = sim::hid::interfacePath(*machine->drive(drive));
    const uint8_t cdb[16] = {0xF3, 0x10};
    for (int i = 0; i < 20; ++i) {
      CSCSITransport t;
      t.SetHidTarget(path.c_str(), static_cast<int32_t>(path.size() + 1), mode);
      std::vector<uint8_t> data(100, 0);
      if (t.Send(cdb, 1, data.data(), 100, 10, 16) != 0 || data != std::vector<uint8_t>(100, expected)) return;
    }
    ++good;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(worker, 1, 2, 0xA1);
  threads.emplace_back(worker, 1, 2, 0xA1);
  threads.emplace_back(worker, 2, 1, 0xB2);
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 3);
}

TEST(CSCSITransportHidBlock, WriteWaitsForTheDeviceToBeReady) {
  sim::VirtualTimeScope virtualTime;
  std::vector<uint8_t> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13 + 1);
  const uint8_t cdb[16] = {0xFF, 0x20, 0x01};
  {
    HidMachine m(nlohmann::json{{"mode", 2}, {"readyAfterMs", 300}});
    sim::vendor::addAnswer(*m.machine->drive(1), {0xFF, 0x20}, sim::vendor::Answer::good());
    CSCSITransport t;
    ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 2), 0);
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(t.HidWriteBlock(cdb, block.data(), 1000), 0);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, 300u);
    const auto written = m.records("HID output report");
    ASSERT_EQ(written.size(), 1u + 16u);  // the command report, then 1000 bytes in 64-byte payloads
    EXPECT_EQ(written[0].command[7], 0);  // no report count announced
    EXPECT_EQ(written[0].command[15], 0);
    EXPECT_GE(m.records("HID string 4").size(), 2u);
    EXPECT_EQ(sim::vendor::journal(*m.machine->drive(1)).back().dataOut, block);
  }
  {
    // Never ready: given up after 5000 ms, no data sent.
    HidMachine m(nlohmann::json{{"mode", 2}, {"readyAfterMs", -1}});
    CSCSITransport t;
    ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 2), 0);
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(static_cast<uint32_t>(t.HidWriteBlock(cdb, block.data(), 1000)), 0xFFFFFFFFu);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, 5000u);
    EXPECT_EQ(m.records("HID output report").size(), 1u);
  }
}

TEST(CSCSITransportHidBlock, ReadOfALargeBlockOneReportAtATime) {
  // Mode 1's large-block form: the opcode is not sent, the device knows it.
  HidMachine m(nlohmann::json{{"mode", 1}, {"inputReportLength", 513}, {"inputBufferLimit", 200}});
  std::vector<uint8_t> answer(70000);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 31 + 7);
  sim::vendor::addAnswer(*m.machine->drive(1), {0xFF, 0x21}, sim::vendor::Answer::withData(answer));
  const uint8_t cdb[16] = {0xFF, 0x21, 0x05, 0xA0, 0xA1, 0xA2};
  CSCSITransport t;
  ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 1), 0);
  std::vector<uint8_t> data(70000, 0);
  ASSERT_EQ(t.HidReadBlock(cdb, data.data(), 70000), 0);
  EXPECT_EQ(data, answer);
  const auto command = m.records("HID output report");
  ASSERT_EQ(command.size(), 1u);
  EXPECT_EQ(command[0].command[1], 0x21);  // CDB bytes 1-2 at 1-2, 3-11 at 17-25
  EXPECT_EQ(command[0].command[2], 0x05);
  EXPECT_EQ(command[0].command[17], 0xA0);
  EXPECT_EQ(command[0].command[7], 137);  // 137 sectors of one report each
  const auto exchange = m.records("HID exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(exchange[0].command.begin(), exchange[0].command.begin() + 6),
            std::vector<uint8_t>(cdb, cdb + 6));
  const auto reads = m.records("HID read");
  ASSERT_EQ(reads.size(), 138u);  // one report at a time, then the status report
  for (const auto& r : reads) EXPECT_EQ(r.transferLength, 513u);
  // The input buffers asked for from 256 down by 8 until the device took them.
  std::vector<uint32_t> asked;
  for (const auto& r : m.records("HID input buffers")) asked.push_back(r.transferLength);
  EXPECT_EQ(asked, (std::vector<uint32_t>{256, 248, 240, 232, 224, 216, 208, 200}));
}

TEST(CSCSITransportHidBlock, OpcodeTargetAndRestarts) {
  HidMachine m(nlohmann::json{{"mode", 2}, {"shortReport", "status"}});
  sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x22},
                         sim::vendor::Answer::withData(std::vector<uint8_t>(512, 1)));
  std::vector<uint8_t> data(512);
  CSCSITransport t;
  ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 2), 0);
  const uint8_t other[16] = {0x28};
  EXPECT_EQ(static_cast<uint32_t>(t.HidReadBlock(other, data.data(), 512)), 0x7FFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(t.HidWriteBlock(other, data.data(), 512)), 0x7FFFFFFFu);
  EXPECT_TRUE(m.records("HID output report").empty());
  // A short status report fails the transfer: three restarts after the first run, then that
  // failure.
  const uint8_t cdb[16] = {0xF3, 0x22};
  EXPECT_EQ(static_cast<uint32_t>(t.HidReadBlock(cdb, data.data(), 512)), 0x7FFFFFFAu);
  EXPECT_EQ(m.records("HID output report").size(), 4u);
  CSCSITransport byLetter;
  ASSERT_EQ(byLetter.SetTarget('F', nullptr, 0), 0);
  EXPECT_EQ(byLetter.HidReadBlock(cdb, data.data(), 512), 1);
}

TEST(CSCSITransportHidBlock, ReadThatNeverGetsItsReportsTimesOut) {
  // Reports the device never sends (or that the ring dropped) are waited for the exchange's
  // time-out, not for ever: each run gives up, the block restarts, and the caller hears of it.
  sim::VirtualTimeScope virtualTime;
  for (const uint32_t length : {512u, 70000u}) {
    SCOPED_TRACE(length);
    HidMachine m(nlohmann::json{{"mode", 2}, {"silentPhase", "data"}});
    sim::vendor::addAnswer(*m.machine->drive(1), {0xF3, 0x22},
                           sim::vendor::Answer::withData(std::vector<uint8_t>(length, 1)));
    std::vector<uint8_t> data(length, 0xCC);
    CSCSITransport t;
    ASSERT_EQ(t.SetHidTarget(m.path.c_str(), static_cast<int32_t>(m.path.size() + 1), 2), 0);
    const uint8_t cdb[16] = {0xF3, 0x22};
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(t.HidReadBlock(cdb, data.data(), length), CSCSITransport::kHidStatusTimeout);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, 4 * uint64_t(CSCSITransport::kHidTimeoutMs));
    EXPECT_EQ(m.records("HID output report").size(), 4u);
    EXPECT_EQ(data, std::vector<uint8_t>(length, 0xCC));
  }
}

// The seeds of the HID road's fuzz entry, replayed in the normal run: whatever input reports the
// device sends (too few, too many, a failed status, lengths the transport refuses), the exchange
// and the large blocks read and write only inside their buffers (checked under the sanitizers)
// and return.
TEST(CSCSITransportHidFuzz, SeedsReplay) {
  EXPECT_GE(testsupport::replaySeeds(std::string(QSTEN2_SDK_FUZZ_SEEDS) + "/hid", FuzzHidReports), 22u);
}

TEST(CSCSITransportHid, FewerDataReportsThanAskedFail) {
  // Every input report has the length the device's capabilities give, and its status report no
  // byte count: a device with fewer bytes than asked pads the reports it sends or sends fewer.
  // Padding cannot be told from data; fewer reports leave the exchange without its status
  // report, on either road, on every attempt.
  sim::VirtualTimeScope virtualTime;
  const std::string dataReport = "00" + std::string(2 * 64, '1');
  const std::string statusReport(2 * 65, '0');
  for (const uint32_t length : {512u, 600u}) {
    SCOPED_TRACE(length);
    const std::vector<std::string> answers(3, dataReport + statusReport);
    HidMachine m(nlohmann::json{{"mode", 2}, {"inputReportLength", 65}, {"answerReports", answers}});
    std::vector<uint8_t> data(length, 0xCC);
    uint8_t cdb[16] = {0x28, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(static_cast<uint32_t>(m.send(2, cdb, 1, data.data(), length)), 0x7FFFFFFAu);
    EXPECT_EQ(m.records("HID output report").size(), 3u);
  }
}
