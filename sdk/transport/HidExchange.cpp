// The HID road of the device transport: one SCSI command carried by HID reports to the
// controller's HID interface.
//
// Every overlapped read and write here ends before its buffer and OVERLAPPED record go: a
// request that times out is cancelled and its completion waited for, so that a late answer can
// never write into memory that belongs to something else by then. Each exchange has an event of
// its own: a named one shared by every exchange of every process would let one exchange take
// another's completion.
#include <algorithm>
#include <cstring>
#include <vector>

#include "security/KeyMaterial.h"
#include "transport/HidReports.h"
#include "transport/ScsiTransport.h"

namespace {

using hidreports::buildCommandReport;

constexpr uint8_t kDirectionIn = 1;
constexpr uint8_t kDirectionOut = 0;
constexpr uint8_t kDirectionNone = 2;
constexpr uint32_t kCommandReportBytes = 65;
constexpr uint32_t kOneReadLimit = 512;  // data in up to this many bytes come in one read
constexpr int kOpenAttempts = 6;
constexpr DWORD kOpenPauseMs = 500;
constexpr DWORD kMutexWaitMs = 30000;
constexpr int kExchangeAttempts = 3;
constexpr ULONG kInputBuffers = 32;
constexpr ULONG kFailureNoticeString = 6;
constexpr ULONG kFailureNoticeBytes = 14;
constexpr DWORD kFailureNoticePauseMs = 100;

// The name of a device's mutex: the path's last component.
const char* mutexName(const char* path) {
  const char* slash = std::strrchr(path, '\\');
  return slash ? slash + 1 : path;
}

using hidreports::Io;
using hidreports::overlappedIo;

// What an exchange holds from the mutex on: given back on every way out, the raised time-out
// included.
struct HidHold {
  HANDLE mutex = nullptr;
  HANDLE device = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  ~HidHold() {
    closeDevice();
    releaseMutex();
  }
  void closeDevice() {
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    if (event) CloseHandle(event);
    event = nullptr;
  }
  void releaseMutex() {
    if (mutex) ReleaseMutex(mutex);
    mutex = nullptr;
  }
};

}  // namespace

void CSCSITransport::SendHidFailureNotice(HANDLE device) {
  uint8_t answer[kFailureNoticeBytes] = {};
  HidD_GetIndexedString(device, kFailureNoticeString, answer, sizeof answer);
  if (timer_) timer_->Wait(kFailureNoticePauseMs);
}

int CSCSITransport::ExchangeHidCommand(const uint8_t* cdb, uint8_t direction, uint8_t* data, uint32_t length) {
  if (reportMode_ != 1 && reportMode_ != 2) return 1;
  if (!cdb || (direction != kDirectionNone && length && !data)) return kBadArguments;
  if (direction != kDirectionIn && direction != kDirectionOut) direction = kDirectionNone;
  if (direction == kDirectionNone) length = 0;

  if (devicePath_[0] && !mutex_) {
    mutex_ = CreateMutexA(nullptr, FALSE, mutexName(devicePath_));
    if (!mutex_) return 1;
  }
  if (!mutex_) return static_cast<int>(kHidNoMutex);
  const DWORD waited = WaitForSingleObject(mutex_, kMutexWaitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 2;
  HidHold hold;
  hold.mutex = mutex_;

  DWORD openError = 0;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    hold.device = CreateFileA(devicePath_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    if (hold.device != INVALID_HANDLE_VALUE) break;
    openError = GetLastError();  // before the pause, which may set another
    if (timer_) timer_->Wait(kOpenPauseMs);
  }
  if (hold.device == INVALID_HANDLE_VALUE) {
    const DWORD error = openError;
    hold.releaseMutex();
    SendHidFailureNotice(hold.device);
    return static_cast<int>(error);
  }

  // The report lengths come from the device: a length without payload or longer than the
  // buffers below is refused before anything is sent.
  uint32_t inLength = 0, outLength = 0;
  if (!hidreports::reportLengths(hold.device, kMinInputReportLength, kMinOutputReportLength, kMaxReportLength, inLength,
                                 outLength) ||
      !HidD_SetNumInputBuffers(hold.device, kInputBuffers)) {
    SendHidFailureNotice(hold.device);
    return static_cast<int>(kHidCapabilities);
  }
  const uint32_t inPayload = inLength - 1;
  const uint32_t outPayload = outLength - 1;
  uint32_t count = 0;
  if (direction == kDirectionIn) count = (length + inPayload - 1) / inPayload;
  if (direction == kDirectionOut) count = (length + outPayload - 1) / outPayload;

  std::vector<uint8_t> command(outLength, 0);
  buildCommandReport(command.data(), reportMode_, cdb, length, count, direction == kDirectionIn, false);
  // The command report is defined in its first 65 bytes: zero after them.
  if (outLength > kCommandReportBytes) std::fill(command.begin() + kCommandReportBytes, command.end(), 0);
  command.resize(outLength);

  hold.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!hold.event) return static_cast<int>(GetLastError());

  const auto fail = [&](DWORD result, bool notice) {
    if (notice) SendHidFailureNotice(hold.device);
    return static_cast<int>(result);
  };
  std::vector<uint8_t> report(std::max(inLength, outLength));
  // Data reports carry passwords and hints: wiped whatever way the exchange ends.
  keymaterial::WipeOnExit wipeReport{report};
  for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
    DWORD bytes = 0, error = 0;
    // Command phase.
    Io io = overlappedIo(hold.device, hold.event, true, command.data(), outLength, hidTimeoutMs_, bytes, error);
    if (io == Io::TimedOut) continue;
    if (io == Io::Failed) return fail(error, true);
    if (bytes < outLength) return fail(kHidCommandShort, false);

    // Data phase.
    bool timedOut = false;
    if (direction == kDirectionIn && length <= kOneReadLimit) {
      // Every data report and the status report in one buffer, read until all have come.
      const uint32_t total = (count + 1) * inLength;
      std::vector<uint8_t> all(total, 0);
      keymaterial::WipeOnExit wipeAll{all};
      uint32_t got = 0;
      while (got < total) {
        io = overlappedIo(hold.device, hold.event, false, all.data() + got, total - got, hidTimeoutMs_, bytes, error);
        if (io == Io::TimedOut) {
          timedOut = true;
          break;
        }
        if (io == Io::Failed) return fail(error, true);
        if (bytes == 0) return fail(kHidStatusMissing, false);
        got += bytes;
      }
      if (timedOut) continue;
      uint32_t left = length;
      for (uint32_t i = 0; i < count && left; ++i) {
        const uint32_t n = std::min(left, inPayload);
        std::memcpy(data + (length - left), all.data() + i * inLength + 1, n);
        left -= n;
      }
      if (all[count * inLength + 7] != 0) return fail(kHidDeviceFailed, true);
      return 0;
    }
    if (direction == kDirectionIn) {
      uint32_t left = length;
      for (uint32_t i = 0; i < count; ++i) {
        io = overlappedIo(hold.device, hold.event, false, report.data(), inLength, hidTimeoutMs_, bytes, error);
        if (io == Io::TimedOut) {
          timedOut = true;
          break;
        }
        if (io == Io::Failed) return fail(error, true);
        if (bytes != inLength) return fail(kHidDataInShort, false);
        const uint32_t n = std::min(left, inPayload);
        std::memcpy(data + (length - left), report.data() + 1, n);
        left -= n;
      }
    } else if (direction == kDirectionOut) {
      uint32_t left = length;
      for (uint32_t i = 0; i < count; ++i) {
        std::fill(report.begin(), report.end(), 0);
        const uint32_t n = std::min(left, outPayload);
        std::memcpy(report.data() + 1, data + (length - left), n);
        left -= n;
        io = overlappedIo(hold.device, hold.event, true, report.data(), outLength, hidTimeoutMs_, bytes, error);
        if (io == Io::TimedOut) {
          timedOut = true;
          break;
        }
        if (io == Io::Failed) return fail(error, true);
        if (bytes < outLength) return fail(kHidDataOutShort, false);
      }
    }
    if (timedOut) continue;

    // Status phase: no status report is no answer the caller can take as a result.
    io = overlappedIo(hold.device, hold.event, false, report.data(), inLength, hidTimeoutMs_, bytes, error);
    if (io == Io::TimedOut) {
      hold.closeDevice();
      hold.releaseMutex();
      throw kHidStatusTimeout;
    }
    if (io == Io::Failed) return fail(error, true);
    if (bytes < inLength) return fail(kHidStatusMissing, false);
    if (report[7] != 0) return fail(kHidDeviceFailed, true);
    return 0;
  }
  return static_cast<int>(kHidStatusMissing);
}
