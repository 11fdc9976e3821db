// NvmeUtil's identify, log, self-test and format requests against the simulated NVMe drive:
// the Windows way, the fallback through the RAID driver, and what each refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "NvmeDrives.h"
#include "cmn/NvmeUtil.h"

using nvmetest::LogCapture;
using nvmetest::NvmeDrive;
using nvmetest::printed;
using json = nlohmann::json;

namespace {

// The simulated clock is advanced in milliseconds, while the self-test is reckoned in minutes.
constexpr uint64_t kMinuteMs = 60 * 1000;

// Identify strings have a fixed width, are padded with spaces and carry no terminating zero, so
// the length must be given. The 16-character serial number fills its 20 bytes with four spaces.
std::string text(const UCHAR* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(NvmeUtil, IdentifyAndLogsComeTheWindowsWay) {
  NvmeDrive d(json{{"health", {{"temperature", 312}, {"percentageUsed", 4}}}});
  NVME_IDENTIFY_CONTROLLER_DATA id{};
  ASSERT_NE(NvmeUtil::IdentifyController(d.handle(), &id), 0);
  EXPECT_EQ(id.VID, 0x1E4B);
  EXPECT_EQ(text(id.SN, 20), "VMN2404C00012AB7    ");
  EXPECT_EQ(text(id.FR, 8), "VN7R2B11");
  EXPECT_EQ(id.NN, 1u);
  EXPECT_EQ(id.OACS.FirmwareCommands, 1);
  EXPECT_EQ(id.FRMW.SlotCount, 3);
  EXPECT_EQ(id.SANICAP.BlockErase, 1);

  NVME_IDENTIFY_NAMESPACE_DATA ns{};
  ASSERT_NE(NvmeUtil::IdentifyNamespace(d.handle(), 1, &ns), 0);
  EXPECT_EQ(ns.NSZE, (64ull << 20) / 512);

  NVME_HEALTH_INFO_LOG health{};
  ASSERT_NE(NvmeUtil::GetHealthInfoLog(d.handle(), 1, &health), 0);
  // The temperature is two bytes in Kelvin, low byte first: 312 is 0x0138, so 0x38 | 0x01 << 8.
  EXPECT_EQ(health.Temperature[0] | health.Temperature[1] << 8, 312);
  EXPECT_EQ(health.PercentageUsed, 4);
  NVME_HEALTH_INFO_LOG global{};
  // The overload without a namespace must bring the same log as the one asked for namespace 1, as
  // the comparison of the first 128 bytes shows.
  ASSERT_NE(NvmeUtil::GetHealthInfoLog(d.handle(), &global), 0);
  EXPECT_EQ(std::memcmp(&health, &global, 128), 0);

  NVME_DEVICE_SELF_TEST_LOG log{};
  ASSERT_NE(NvmeUtil::GetSelfTestLog(d.handle(), &log), 0);
  EXPECT_EQ(log.CurrentOperation.Status, 0);
  EXPECT_EQ(d.count(IOCTL_SCSI_MINIPORT), 0u) << "nothing went to the RAID driver";
}

TEST(NvmeUtil, DataFromAnOddDescriptorAreRefusedAndTheRaidDriverAsked) {
  // Each anomaly makes the Windows answer unusable; the drive's RAID miniport still answers.
  struct Case {
    const char* what;
    nlohmann::json reply;
    std::string identifyLine;
  } cases[] = {
      {"wrong version", {{"version", 40}}, "[ERROR] IdentifyController: Data Descriptor Header is not valid\n"},
      {"wrong size", {{"size", 56}}, "[ERROR] IdentifyController: Data Descriptor Header is not valid\n"},
      {"short data", {{"dataLength", 100}}, "[ERROR] IdentifyController: ProtocolData Offset/Length is not valid.\n"},
      {"data past the header",
       {{"dataOffset", 48}},
       "[ERROR] IdentifyController: ProtocolData Offset/Length is not valid.\n"},
  };
  // The header cases share one message and the offset and length cases another. The short one
  // offers 100 bytes where Identify data take 4096.
  for (const auto& c : cases) {
    NvmeDrive d(json{{"raidMiniport", true}, {"protocolReply", c.reply}});
    LogCapture log;
    NVME_IDENTIFY_CONTROLLER_DATA id{};
    int result = 0;
    // The error line is printed although the call ends with 1: it reports the unusable Windows
    // answer, after which the RAID driver delivers the data. Printed text alone is therefore no
    // sign of failure.
    EXPECT_EQ(printed([&] { result = NvmeUtil::IdentifyController(d.handle(), &id); }), c.identifyLine) << c.what;
    EXPECT_EQ(result, 1) << c.what;
    EXPECT_EQ(text(id.MN, 17), "Velmora VN780 2TB") << c.what;
    EXPECT_TRUE(log.has("[Warning]  NvmeUtil::IdentifyController Normal failed")) << c.what;

    // A log page whose data would start past its buffer is refused too, not read from beyond.
    NVME_HEALTH_INFO_LOG health{};
    EXPECT_EQ(NvmeUtil::GetHealthInfoLog(d.handle(), 1, &health), 1) << c.what;
    // The structure began as zeros and the Windows answer was refused, so the 310 can have come
    // through the miniport alone.
    EXPECT_EQ(health.Temperature[0] | health.Temperature[1] << 8, 310) << c.what;
    const auto notes = d.notes(IOCTL_SCSI_MINIPORT);
    // One fallback request for each of the two calls. This is an ASSERT because the lines below
    // index the notes.
    ASSERT_EQ(notes.size(), 2u) << c.what;
    EXPECT_EQ(notes[0], "IntelNvm NVMe Identify CNS 1") << c.what;
    EXPECT_EQ(notes[1], "IntelNvm NVMe Get Log Page 02h") << c.what;
  }
}

TEST(NvmeUtil, RequestsReportTheirFailureTexts) {
  NvmeDrive d;
  // Each case must return 0, but not each one prints: a health log without output and a namespace
  // the drive lacks fail silently, so callers have to look at the result.
  struct Case {
    const char* what;
    std::function<int()> call;
    std::string out;
  } cases[] = {
      {"identify controller without output", [&] { return NvmeUtil::IdentifyController(d.handle(), nullptr); },
       "[ERROR] IdentifyController: invalid input.\n"},
      {"identify namespace without output", [&] { return NvmeUtil::IdentifyNamespace(d.handle(), 1, nullptr); },
       "[ERROR] IdentifyNamespace(): invalid input.\n"},
      {"self-test log without output", [&] { return NvmeUtil::GetSelfTestLog(d.handle(), nullptr); },
       "[ERROR] GetSelfTestLog: invalid input.\n"},
      {"health log without output", [&] { return NvmeUtil::GetHealthInfoLog(d.handle(), 1, nullptr); }, ""},
      {"namespace the drive lacks",
       [&] {
         NVME_IDENTIFY_NAMESPACE_DATA ns{};
         return NvmeUtil::IdentifyNamespace(d.handle(), 2, &ns);
       },
       ""},
      {"self-test log with no RAID driver to ask",
       [&] {
         // The fault is added inside the call, so the cases above ran on an undisturbed drive. It
         // hits Get Log Page alone; the error 1 in the text is ERROR_INVALID_FUNCTION, from a
         // drive with no RAID driver to take the second attempt.
         d.drive().faults().add({sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY, 0x02});
         NVME_DEVICE_SELF_TEST_LOG log{};
         return NvmeUtil::GetSelfTestLog(d.handle(), &log);
       },
       "[ERROR] GetSelfTestLog failed.\n[ERROR] DeviceIoControl failed- 1 - Incorrect function.\r\n\n"},
  };
  for (const auto& c : cases) {
    int result = -1;
    EXPECT_EQ(printed([&] { result = c.call(); }), c.out) << c.what;
    EXPECT_EQ(result, 0) << c.what;
  }
}

TEST(NvmeUtil, DriveBehindTheRaidDriverAnswersThroughItsMiniport) {
  NvmeDrive d(json::object(), true);
  LogCapture log;
  NVME_IDENTIFY_CONTROLLER_DATA id{};
  ASSERT_EQ(NvmeUtil::IdentifyController(d.handle(), &id), 1);
  EXPECT_EQ(text(id.MN, 17), "Velmora VN780 2TB");
  NVME_IDENTIFY_NAMESPACE_DATA ns{};
  ASSERT_EQ(NvmeUtil::IdentifyNamespace(d.handle(), 1, &ns), 1);
  EXPECT_EQ(ns.NSZE, (64ull << 20) / 512);
  NVME_HEALTH_INFO_LOG health{};
  ASSERT_EQ(NvmeUtil::GetHealthInfoLog(d.handle(), 1, &health), 1);
  EXPECT_EQ(health.AvailableSpare, 100);
  ASSERT_EQ(NvmeUtil::DeviceSelfTest(d.handle(), NvmeUtil::DeviceSelftestShort), 1);
  NVME_DEVICE_SELF_TEST_LOG st{};
  ASSERT_EQ(NvmeUtil::GetSelfTestLog(d.handle(), &st), 1);
  // Status 1 is a short test in progress, which proves that the start sent through the miniport
  // reached the drive.
  EXPECT_EQ(st.CurrentOperation.Status, 1);

  const auto notes = d.notes(IOCTL_SCSI_MINIPORT);
  // The notes must match in number and order, so one extra or repeated request to the driver would
  // fail the test. CNS 1 asks for the controller, CNS 0 for a namespace.
  const std::vector<std::string> expected = {"IntelNvm NVMe Identify CNS 1", "IntelNvm NVMe Identify CNS 0",
                                             "IntelNvm NVMe Get Log Page 02h", "IntelNvm NVMe Device Self-test 01h",
                                             "IntelNvm NVMe Get Log Page 06h"};
  EXPECT_EQ(notes, expected);
  // The identify namespace request names its namespace; the health log asks for the controller.
  const auto records = d.machine().log().forIoctl(IOCTL_SCSI_MINIPORT);
  // Bytes 4 to 7 of an NVMe command hold the namespace id. It is copied out because the command is
  // kept as plain bytes.
  auto nsid = [&](size_t i) {
    uint32_t v;
    std::memcpy(&v, records[i].command.data() + 4, 4);
    return v;
  };
  EXPECT_EQ(nsid(1), 1u);
  // The call above passed namespace 1, yet the command carries 0xFFFFFFFF, the value that
  // addresses the whole controller.
  EXPECT_EQ(nsid(2), 0xFFFFFFFFu);
  EXPECT_FALSE(log.has("IdentifyControllerRST failed"));
}

// Identify Controller data without a vendor or without a namespace are no drive's answer: the
// request fails with its text, and the data never pass as read.
TEST(NvmeUtil, IdentifyControllerDataWithoutVendorOrNamespaceAreRefused) {
  const struct {
    const char* what;
    nlohmann::json nvme;
  } cases[] = {
      {"vendor 0", {{"vendorId", 0}}},
      {"no namespace", {{"namespaceCount", 0}}},
  };
  for (const auto& c : cases) {
    NvmeDrive d(c.nvme);
    NVME_IDENTIFY_CONTROLLER_DATA id{};
    int result = 1;
    // Then the RAID driver is asked, which this drive does not have.
    const std::string out = printed([&] { result = NvmeUtil::IdentifyController(d.handle(), &id); });
    // Just the beginning is compared, because the text of the failed RAID attempt follows it.
    EXPECT_EQ(out.rfind("[ERROR] IdentifyController: Identify Controller Data is not valid.\n", 0), 0u)
        << c.what << ": " << out;
    EXPECT_EQ(result, 0) << c.what;
  }
  // The counterpart: with one namespace and the drive's usual vendor the same request passes, so
  // the refusals above come from the zeros.
  NvmeDrive good(json{{"namespaceCount", 1}});
  NVME_IDENTIFY_CONTROLLER_DATA id{};
  EXPECT_EQ(NvmeUtil::IdentifyController(good.handle(), &id), 1);
}

// Through the RAID driver a request that reached the drive can still fail: by the driver's
// return code or by the completion's status. Neither passes as success, and the data obey the
// checks the Windows path makes.
TEST(NvmeUtil, RaidDriverRefusalsAndEmptyDataAreFailures) {
  // The drive gets a second namespace of 0 sectors beside its first one, and is reached through
  // the RAID driver.
  NvmeDrive d(json{{"namespaceSectors", {0}}}, true);
  NVME_IDENTIFY_NAMESPACE_DATA ns{};
  EXPECT_EQ(NvmeUtil::IdentifyNamespace(d.handle(), 2, &ns), 0);  // inactive: size 0
  // The two functions differ on purpose: ReadIdentifyNamespace reports that the drive answered, so
  // an inactive namespace gives 1 with size 0, while IdentifyNamespace also wants a size. For
  // namespace 9 both return 0, which keeps inactive and unanswered apart.
  EXPECT_EQ(NvmeUtil::ReadIdentifyNamespace(d.handle(), 2, &ns), 1);
  EXPECT_EQ(ns.NSZE, 0u);
  EXPECT_EQ(NvmeUtil::IdentifyNamespaceRST(d.handle(), 9, &ns), 0);  // no such namespace
  EXPECT_EQ(NvmeUtil::ReadIdentifyNamespace(d.handle(), 9, &ns), 0);

  ASSERT_EQ(NvmeUtil::DeviceSelfTestRST(d.handle(), NvmeUtil::DeviceSelftestShort), 1);
  // A second test while one runs is refused by the drive.
  EXPECT_EQ(NvmeUtil::DeviceSelfTestRST(d.handle(), NvmeUtil::DeviceSelftestShort), 0);
  // The general call must not turn the driver's refusal into a start either.
  EXPECT_EQ(NvmeUtil::DeviceSelfTest(d.handle(), NvmeUtil::DeviceSelftestShort), 0);
}

// The storage layer's log lines name their file, line and function, as the program's own do.
struct Context {
  // The text is copied into strings, so an entry does not depend on pointers that Qt hands to the
  // handler.
  std::string file, function;
  int line = 0;
};
// Global because a Qt message handler is a plain function pointer and cannot capture a local
// vector.
std::vector<Context> g_contexts;
void keepContext(QtMsgType, const QMessageLogContext& c, const QString&) {
  // Qt leaves file and function null when a message carries no context, and a std::string must not
  // be built from null.
  g_contexts.push_back({c.file ? c.file : "", c.function ? c.function : "", c.line});
}

TEST(NvmeUtil, LogLinesCarryFileLineAndFunction) {
  NvmeDrive d(json::object(), true);
  // The vector outlives the test, so entries from an earlier run in the same process are dropped
  // first.
  g_contexts.clear();
  const QtMessageHandler previous = qInstallMessageHandler(keepContext);
  NVME_IDENTIFY_CONTROLLER_DATA id{};
  EXPECT_EQ(NvmeUtil::IdentifyController(d.handle(), &id), 1);  // logs that the Windows way failed
  // The handler is process-wide. It is put back before the first ASSERT, since an early return
  // would otherwise leave keepContext installed for the tests that follow.
  qInstallMessageHandler(previous);
  ASSERT_FALSE(g_contexts.empty());
  EXPECT_NE(g_contexts.front().file.find("NvmeUtil.cpp"), std::string::npos);
  EXPECT_GT(g_contexts.front().line, 0);
  EXPECT_NE(g_contexts.front().function.find("IdentifyController"), std::string::npos);
}

TEST(NvmeUtil, SelfTestRunsAndTheLogShowsItThenItsResult) {
  // Declared before the drive, and so destroyed after it: the drive spends its whole life on the
  // simulated clock, and ten minutes of self-test take no real time.
  sim::VirtualTimeScope time;
  NvmeDrive d;
  ASSERT_EQ(NvmeUtil::DeviceSelfTest(d.handle(), 2), 1);
  const auto sent = d.machine().log().forIoctl(IOCTL_STORAGE_PROTOCOL_COMMAND);
  ASSERT_EQ(sent.size(), 1u);
  // 80 bytes of the Windows request come before the command itself, which is 64 bytes: 144.
  EXPECT_EQ(sent[0].bytesIn, 144u);
  uint32_t command[16];
  // The 64 bytes are read as sixteen dwords. The opcode sits in the low byte of dword 0, and dword
  // 10 holds the kind of test.
  std::memcpy(command, sent[0].command.data(), 64);
  EXPECT_EQ(command[0], 0x14u);  // Device Self-test
  EXPECT_EQ(command[1], 0xFFFFFFFFu);
  EXPECT_EQ(command[10], 2u);  // extended

  NVME_DEVICE_SELF_TEST_LOG log{};
  sim::Clock::instance().advanceMs(3 * kMinuteMs);
  ASSERT_EQ(NvmeUtil::GetSelfTestLog(d.handle(), &log), 1);
  EXPECT_EQ(log.CurrentOperation.Status, 2);
  // Three minutes of a ten-minute extended test are 30 percent.
  EXPECT_EQ(log.CurrentCompletion.CompletePercent, 30);

  // A second test while one runs: the drive refuses it, and that is not taken for a start.
  int result = -1;
  const std::string out = printed([&] { result = NvmeUtil::DeviceSelfTest(d.handle(), 1); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.rfind("[ERROR] DeviceSelfTest failed.\n", 0), 0u) << out;

  // Three minutes plus seven reach the ten, so the log now shows no running test and its newest
  // result in entry 0.
  sim::Clock::instance().advanceMs(7 * kMinuteMs);
  ASSERT_EQ(NvmeUtil::GetSelfTestLog(d.handle(), &log), 1);
  EXPECT_EQ(log.CurrentOperation.Status, 0);
  // 2 is the code of the extended test that was started, and result 0 means it ended without
  // error.
  EXPECT_EQ(log.ResultData[0].Status.CodeValue, 2);
  EXPECT_EQ(log.ResultData[0].Status.Result, 0);
  EXPECT_EQ(log.ResultData[1].Status.CodeValue, 0);  // nothing older
}

TEST(NvmeUtil, FormatStartsASanitizeAndItsProgressComesFromTheNamespace) {
  sim::VirtualTimeScope time;
  // With 100 seconds for the whole erase, each second is one percent.
  NvmeDrive d(json{{"sanitizeSeconds", 100}});
  int result = -1;
  EXPECT_EQ(printed([&] { result = NvmeUtil::NvmeFormat(d.handle(), 3); }),
            "[ERROR] Format type 3 is not supported \n");
  // NvmeFormat and GetFormatProgress return 0 for success and other numbers for failure or a
  // running erase, the reverse of the 1 and 0 used by the identify, log and self-test calls.
  EXPECT_EQ(result, 2);
  EXPECT_EQ(d.count(IOCTL_SCSI_GET_ADDRESS), 1u) << "the address was read before the type was looked at";
  EXPECT_EQ(d.count(IOCTL_SCSI_PASS_THROUGH) + d.count(IOCTL_SCSI_PASS_THROUGH_DIRECT), 0u);

  uint8_t percent = 0xEE;
  EXPECT_EQ(NvmeUtil::GetFormatProgress(d.handle(), &percent), 0);
  EXPECT_EQ(percent, 0);
  ASSERT_EQ(NvmeUtil::NvmeFormat(d.handle(), 1), 0);
  const auto scsi = d.machine().log().forIoctl(IOCTL_SCSI_PASS_THROUGH);
  ASSERT_EQ(scsi.size(), 1u);
  // A ten-byte SCSI SANITIZE command: 0x48 is the operation and 0x02 the block erase. The
  // remaining bytes are zero, so no parameter list is sent.
  EXPECT_EQ(scsi[0].command, (std::vector<uint8_t>{0x48, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Percent done as the namespace reports it while the block erase runs, then done.
  struct Step {
    // Seconds to add since the previous step, not since the start: 0, 10, 80 and 10 bring the
    // clock to 0, 10, 90 and 100.
    uint64_t seconds;
    int result;
    uint8_t percent;
  } steps[] = {{0, 3, 0}, {10, 3, 10}, {80, 3, 90}, {10, 0, 0}};
  for (const auto& s : steps) {
    sim::Clock::instance().advanceMs(s.seconds * 1000);
    // Percent is 0 both at the start and at the end, so the result, 3 or 0, tells running from
    // done. Resetting the marker shows that each call wrote its value.
    percent = 0xEE;
    EXPECT_EQ(NvmeUtil::GetFormatProgress(d.handle(), &percent), s.result) << "after +" << s.seconds << " s";
    EXPECT_EQ(percent, s.percent) << "after +" << s.seconds << " s";
  }
  EXPECT_EQ(NvmeUtil::GetFormatProgress(d.handle(), nullptr), 1);
  // Sent after the steps have run the block erase to its end, so no other sanitize is under way.
  ASSERT_EQ(NvmeUtil::NvmeFormat(d.handle(), 2), 0);  // cryptographic erase
}

TEST(NvmeUtil, FormatProgressWithoutIndicatorOrIdentify) {
  NvmeDrive d(json{{"fpiSupported", false}});
  uint8_t percent = 0xEE;
  int result = -1;
  EXPECT_EQ(printed([&] { result = NvmeUtil::GetFormatProgress(d.handle(), &percent); }),
            "Warning: NVME format FPI is not supported\n");
  // Without the indicator the answer is 0 and 0 percent, the same as for a drive with no format
  // running; the printed warning makes the difference.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(percent, 0);

  // No opcode is given, so the fault takes every query of this kind, Identify included. The
  // progress call then returns 2, a code apart from 1 for a missing output and 3 for a running
  // erase.
  d.drive().faults().add({sim::Fault::Kind::FailRequest, IOCTL_STORAGE_QUERY_PROPERTY});
  printed([&] { result = NvmeUtil::GetFormatProgress(d.handle(), &percent); });
  EXPECT_EQ(result, 2);
}

TEST(NvmeUtil, SmallHelpers) {
  for (size_t alignment : {1, 8, 64, 4096}) {
    auto* p = static_cast<uint8_t*>(NvmeUtil::alignedCalloc(3, 100, alignment));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
    // All 3 x 100 bytes must be zero, as with calloc, whatever the alignment.
    EXPECT_EQ(std::count(p, p + 300, 0), 300);
    NvmeUtil::alignedFree(p);
  }
  EXPECT_EQ(NvmeUtil::alignedCalloc(0, 100, 8), nullptr);
  // SIZE_MAX x 2 does not fit a size_t and would wrap to SIZE_MAX - 1; adding 8 for the alignment
  // would wrap again, to 6, and a tiny block would pass for a huge one.
  EXPECT_EQ(NvmeUtil::alignedCalloc(SIZE_MAX, 2, 8), nullptr);
  uint32_t bytes[4];
  NvmeUtil::splitDwordBytes(bytes, 0x11223344);
  // The low byte comes first and each byte gets a dword of its own: 0x44, 0x33, 0x22, 0x11.
  EXPECT_EQ(bytes[0], 0x44u);
  EXPECT_EQ(bytes[3], 0x11u);
}

}  // namespace
