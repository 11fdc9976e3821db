// The drive self-test and its per-bus start, abort and log readers.
#include "api/SelfTest.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <cstring>

#include "api/DriveReport.h"
#include "api/StorageApi.h"
#include "cmn/ErrorTexts.h"
#include "cmn/NvmeUtil.h"
#include "cmn/SystemUtil.h"

using namespace StorageApi;

namespace {

constexpr uint32_t kBusSata = 11;
constexpr uint32_t kBusNvme = 17;

constexpr uint32_t kPollSteps = 10;  // one-second sleeps between two log reads
constexpr DWORD kPollStepMs = 1000;
constexpr DWORD kAbortSettleMs = 20;  // before the log is read after an abort
constexpr uint8_t kNvmeFailedSegment = 7;  // NVMe result code that names a segment
constexpr uint32_t kNvmeLogEntries = 20;
constexpr uint32_t kNvmeLogEntryBytes = 28;
constexpr uint32_t kNvmeLogFirstEntry = 4;

// How long the drives say their tests take, when they do not say it themselves: the NVMe
// standard's two minutes for the short test, and a day for an extended test of unknown length.
constexpr uint64_t kShortTestMinutes = 2;
constexpr uint64_t kUnknownExtendedMinutes = 24 * 60;
// S.M.A.R.T. data: short and extended polling time in minutes; an extended time of FFh means
// the 16-bit one at bytes 375-376.
constexpr uint32_t kAtaShortPollByte = 372;
constexpr uint32_t kAtaExtendedPollByte = 373;
constexpr uint32_t kAtaExtendedPollWord = 375;

enum class Bus { Nvme, Sata, Usb };

Bus busOf(uint32_t busType) {
  if (busType == kBusNvme) return Bus::Nvme;
  if (busType == kBusSata) return Bus::Sata;
  return Bus::Usb;  // USB and every other bus
}

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

int32_t startOrAbort(Bus bus, sPHYDRVINFO& drive, uint32_t mode) {
  switch (bus) {
    case Bus::Nvme:
      return SelfTest_NvmeBus(drive, mode);
    case Bus::Sata:
      return SelfTest_SataBus(drive, mode);
    case Bus::Usb:
      break;
  }
  return SelfTest_UsbBus(drive, mode);
}

constexpr uint8_t kAtaStatusInProgress = 0x0F;

bool sameLog(const tATASelftestLogRawEntries& a, const tATASelftestLogRawEntries& b) {
  return a.count == b.count && std::memcmp(a.entries, b.entries, sizeof a.entries) == 0;
}

// The USB reader, telling its caller whether the drive's status or log could not be read. With
// `before` (the log as read before the test started), a log that still reads the same holds no
// result of this test yet: nothing is returned, as while the test runs.
int32_t readUsbLog(sPHYDRVINFO& drive, std::vector<sSelfTestLog>& logs, sProgress* progress, bool* readFailed,
                   const tATASelftestLogRawEntries* before = nullptr) {
  qDebug() << "Usb::GetSelfTestLog: START";
  uint32_t percent = 0;
  uint32_t remaining = 0;
  uint8_t status = 255;
  if (!SystemUtil::ATASelfTestGetStatus(drive.handle, remaining, status)) {
    qDebug() << "Get dst status failed: " << q(GetLastErrorText());
    if (readFailed) *readFailed = true;
  } else if (progress) {
    percent = remaining >= 100 ? 0 : 100 - remaining;
    // In its last tenth a test reports no tenths remaining, and is still running.
    if (status == kAtaStatusInProgress && percent >= 100) percent = 99;
    progress->current.store(percent);
    qDebug() << "Test Progress = " << percent << "% " << AtaSelfTestStatusText(status);
  }
  const bool running = percent < 100;
  if (progress && running && !progress->cancel.load() && !progress->finished.load()) return 0;
  tATASelftestLogRawEntries raw{};
  if (!SystemUtil::ATASelfTestGetLogRawEntries(drive.handle, &raw)) {
    qDebug() << "ATASelfTestGetLogEntries() failed: " << q(GetLastErrorText());
    if (readFailed) *readFailed = true;
    return -1;
  }
  if (before && progress && !progress->cancel.load() && sameLog(raw, *before)) {
    qDebug() << "The self-test log holds no new entry yet";
    return 0;
  }
  qDebug() << "Number of entries is " << raw.count;
  for (uint32_t i = 0; i < raw.count; ++i) {
    const uint8_t* d = raw.entries[i];
    sSelfTestLog entry;
    entry.testCode = d[0];
    entry.result = d[1];
    entry.powerOnHours = le(d + 2, 2);
    entry.segment = d[4];
    entry.failingLba = le(d + 5, 4);
    logs.push_back(entry);
  }
  return 0;
}

int32_t readLog(Bus bus, sPHYDRVINFO& drive, std::vector<sSelfTestLog>& logs, sProgress* progress, bool* readFailed,
                const tATASelftestLogRawEntries* before = nullptr) {
  switch (bus) {
    case Bus::Nvme: {
      const int32_t r = GetSelfTestLog_NvmeBus(drive, logs, progress);
      if (r != 0 && readFailed) *readFailed = true;
      return r;
    }
    case Bus::Sata:
      return GetSelfTestLog_SataBus(drive, logs, progress);
    case Bus::Usb:
      break;
  }
  return readUsbLog(drive, logs, progress, readFailed, before);
}

// The drive's own estimate of the test's length in minutes.
uint64_t announcedMinutes(Bus bus, sPHYDRVINFO& drive, uint32_t mode) {
  const bool extended = mode == SELF_TEST_EXTENDED;
  uint64_t minutes = 0;
  if (bus == Bus::Nvme) {
    if (!extended) return kShortTestMinutes;
    NVME_IDENTIFY_CONTROLLER_DATA identify{};
    if (NvmeUtil::IdentifyController(drive.handle, &identify)) minutes = identify.EDSTT;
  } else if (bus == Bus::Usb) {
    uint8_t data[512];
    if (SystemUtil::ATASmartReadData(drive.handle, data, sizeof(data))) {
      minutes = extended ? data[kAtaExtendedPollByte] : data[kAtaShortPollByte];
      if (extended && minutes == 0xFF) minutes = le(&data[kAtaExtendedPollWord], 2);
    }
  }
  if (minutes != 0) return minutes;
  return extended ? kUnknownExtendedMinutes : kShortTestMinutes;
}

eRetCode finishWith(sPHYDRVINFO& drive, sProgress& progress, int32_t result) {
  progress.finish(result);
  ClosePhysicalDrive(drive);
  return static_cast<eRetCode>(result);
}

// Aborts the test on the drive and reads its log once more. A cancelled run reads it through the
// progress record (whose `cancel` makes the reader take the log as it is); the other stops read
// it without one, for the same reason.
eRetCode stopTest(Bus bus, sPHYDRVINFO& drive, std::vector<sSelfTestLog>& logs, sProgress& progress, eRetCode result) {
  startOrAbort(bus, drive, SELF_TEST_ABORT);
  Sleep(kAbortSettleMs);
  logs.clear();  // the log as it stands after the abort, not what a read before it appended
  readLog(bus, drive, logs, result == ABORTED ? &progress : nullptr, nullptr);
  return finishWith(drive, progress, result);
}

}  // namespace

const char* AtaSelfTestStatusText(uint8_t status) {
  switch (status) {
    case 0:
      return "The self-test routine completed without error.";
    case 1:
      return "The self-test routine was aborted by the host.";
    case 2:
      return "The self-test routine was interrupted by the host with a hardware or software reset.";
    case 3:
      return "A fatal error or unknown test error occurred while the device was executing its self-test routine "
             "and the device was unable to complete the self-test routine.";
    case 4:
      return "The previous self-test completed having a test element that failed and the test element that failed "
             "is not known.";
    case 5:
      return "The previous self-test completed having the electrical element of the test failed.";
    case 6:
      return "The previous self-test completed having the servo (and/or seek) test element of the test failed.";
    case 7:
      return "The previous self-test completed having the read element of the test failed.";
    case 8:
      return "The previous self-test completed having a test element that failed and the device is suspected of "
             "having handling damage.";
    case 15:
      return "Self-test in progress.";
    default:
      return "unknown status code";
  }
}

int32_t SelfTest_NvmeBus(sPHYDRVINFO& drive, uint32_t mode) {
  qDebug() << "Nvme::DeviceSelfTest: START mode:" << mode;
  NVME_DEVICE_SELF_TEST_LOG log{};
  if (!NvmeUtil::GetSelfTestLog(drive.handle, &log)) {
    qDebug() << "Nvme: Fail to start sefl test";
    return kSelfTestNvmeLogFailed;
  }
  if (!NvmeUtil::DeviceSelfTest(drive.handle, mode)) {
    qDebug() << "Nvme: Fail to start sefl test";
    return kSelfTestNvmeStartFailed;
  }
  return 0;
}

int32_t SelfTest_SataBus(sPHYDRVINFO&, uint32_t) {
  qDebug() << "Sata::DeviceSelfTest: START";
  return -1;
}

int32_t SelfTest_UsbBus(sPHYDRVINFO& drive, uint32_t mode) {
  qDebug() << "Usb::DeviceSelfTest: START";
  bool sent = false;
  if (mode == SELF_TEST_SHORT || mode == SELF_TEST_EXTENDED)
    sent = SystemUtil::ATASelfTestStart(drive.handle, static_cast<uint8_t>(mode));
  else if (mode == SELF_TEST_ABORT)
    sent = SystemUtil::ATASelfTestAbort(drive.handle);
  if (sent) {
    qDebug() << "Start test mode: " << mode << "success.";
    return 0;
  }
  qDebug() << "Start test mode: " << mode << "failed:" << q(GetLastErrorText());
  return -1;
}

int32_t GetSelfTestLog_NvmeBus(sPHYDRVINFO& drive, std::vector<sSelfTestLog>& logs, sProgress* progress) {
  qDebug() << "Nvme::GetSelfTestLog: START";
  NVME_DEVICE_SELF_TEST_LOG log{};
  if (!NvmeUtil::GetSelfTestLog(drive.handle, &log)) {
    qDebug() << "Nvme: Fail to start sefl test";
    return kSelfTestNvmeLogFailed;
  }
  uint8_t b[sizeof(log)];
  std::memcpy(b, &log, sizeof(log));
  const uint8_t operation = b[0] & 0x0F;
  const uint8_t completion = b[1] & 0x7F;
  qDebug() << "Nvme: CurrentOperation.Status:" << operation << " progress:" << completion;
  if (progress && !progress->cancel.load() && (operation == SELF_TEST_SHORT || operation == SELF_TEST_EXTENDED) &&
      completion < 100) {
    progress->current.store(completion);
    return 0;
  }
  logs.clear();
  for (uint32_t i = 0; i < kNvmeLogEntries; ++i) {
    const uint8_t* e = &b[kNvmeLogFirstEntry + i * kNvmeLogEntryBytes];
    const uint8_t code = e[0] >> 4;
    if (code == 0) {
      qDebug() << "Nvme: selfTestLog.ResultData[i].Status.CodeValue == 0";
      continue;
    }
    sSelfTestLog entry;
    entry.testCode = code;
    entry.result = e[0] & 0x0F;
    entry.powerOnHours = le(e + 4, 8);
    entry.segment = entry.result == kNvmeFailedSegment ? e[1] : 0;
    entry.failingLba = le(e + 16, 8);
    logs.push_back(entry);
  }
  return 0;
}

int32_t GetSelfTestLog_SataBus(sPHYDRVINFO&, std::vector<sSelfTestLog>&, sProgress*) {
  qDebug() << "Sata::GetSelfTestLog: START";
  return -1;
}

int32_t GetSelfTestLog_UsbBus(sPHYDRVINFO& drive, std::vector<sSelfTestLog>& logs, sProgress* progress) {
  return readUsbLog(drive, logs, progress, nullptr);
}

namespace StorageApi {

eRetCode SelfTest(const std::string& path, std::vector<sSelfTestLog>* logs, sSelfTestMode mode, sProgress* progress) {
  if (!progress || !logs) {
    qWarning() << "StorageApi::SelfTest: no progress record or log vector for" << q(path);
    return INVALID_ARG;
  }
  logs->clear();
  StartProgress(*progress, 100);

  sPHYDRVINFO drive;
  drive.path = path;
  qDebug() << "StorageApi::SelfTest: Open physical drive " << q(path);
  if (!OpenDeviceHandle(path, drive.handle)) {
    progress->setFailureText("Failed to open device " + std::to_string(GetLastError()));
    progress->finish(FAIL);
    return static_cast<eRetCode>(kSelfTestOpenFailed);
  }
  qDebug() << "StorageApi::SelfTest: Read Addapter Info of " << q(path);
  sAdapterInfo adapter;
  if (GetDeviceInfo(drive.handle, adapter) != OK) {
    const DWORD error = GetLastError();
    progress->finish(FAIL);
    ClosePhysicalDrive(drive);
    progress->setFailureText("Failed to get device information " + std::to_string(error));
    return static_cast<eRetCode>(kSelfTestAdapterFailed);
  }
  const QString busName = q(BusTypeToString(adapter.busType));
  qDebug() << "StorageApi::SelfTest " << busName;
  const Bus bus = busOf(adapter.busType);

  if (mode == SELF_TEST_READ_LOG) return finishWith(drive, *progress, readLog(bus, drive, *logs, nullptr, nullptr));

  // The drive's own estimate bounds the wait, so that a drive that never reports an end, or
  // whose status cannot be read, does not hold the operation until the user cancels it.
  const uint64_t limitMinutes = 2 * announcedMinutes(bus, drive, mode) + kSelfTestMarginMinutes;
  // The log as it stands before the start: its newest entry is an older test's result.
  tATASelftestLogRawEntries before{};
  const bool haveBefore = bus == Bus::Usb && SystemUtil::ATASelfTestGetLogRawEntries(drive.handle, &before);
  const int32_t started = startOrAbort(bus, drive, mode);
  progress->current.fetch_add(2);
  if (started != 0) return finishWith(drive, *progress, started);

  const uint64_t startMs = GetTickCount64();
  uint32_t failedReads = 0;
  for (;;) {
    for (uint32_t i = 0; i < kPollSteps && !progress->cancel.load(); ++i) Sleep(kPollStepMs);
    qDebug() << "StorageApi::GetSelfTestLog " << busName;
    if (progress->cancel.load()) return stopTest(bus, drive, *logs, *progress, ABORTED);
    bool readFailed = false;
    const int32_t r = readLog(bus, drive, *logs, progress, &readFailed, haveBefore ? &before : nullptr);
    // A cancel that came while the log was read made the reader take the log as it stood, test
    // running or not: the test is aborted all the same.
    if (progress->cancel.load()) return stopTest(bus, drive, *logs, *progress, ABORTED);
    if (!logs->empty()) return finishWith(drive, *progress, r);
    failedReads = readFailed ? failedReads + 1 : 0;
    if (failedReads >= kSelfTestMaxFailedReads) {
      progress->setFailureText("Failed to read the self-test status " + std::to_string(failedReads) +
                               " times in a row");
      return stopTest(bus, drive, *logs, *progress, FAIL);
    }
    if (GetTickCount64() - startMs >= limitMinutes * 60 * 1000) {
      progress->setFailureText("The self-test did not end within " + std::to_string(limitMinutes) + " minutes");
      return stopTest(bus, drive, *logs, *progress, TIME_OUT);
    }
  }
}

}  // namespace StorageApi
