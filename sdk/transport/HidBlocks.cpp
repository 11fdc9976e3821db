// Large data blocks through the HID interface: the vendor commands 0xFF and 0xF3 with their data
// in many reports, moved with synchronous reads and writes. No export reaches them; their texts
// go to the process's standard output.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "transport/HidReports.h"
#include "transport/ScsiTransport.h"

namespace {

using hidreports::buildCommandReport;
using hidreports::Io;
using hidreports::overlappedIo;

constexpr uint32_t kCommandReportBytes = 65;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kOneReadLimit = 66048;  // longer reads come one report at a time
constexpr int kOpenAttempts = 10;
constexpr DWORD kOpenPauseMs = 100;
constexpr DWORD kMutexWaitMs = 30000;
constexpr ULONG kMostInputBuffers = 256;
constexpr ULONG kFewestInputBuffers = 32;
constexpr ULONG kInputBufferStep = 8;
constexpr ULONG kHandshakeString = 4;
constexpr ULONG kHandshakeBytes = 60;
constexpr uint8_t kHandshakeReady = '7';
constexpr ULONGLONG kHandshakeLimitMs = 5000;
constexpr DWORD kHandshakePollMs = 50;

// What one run of the block holds; given back on every way out.
struct BlockHold {
  HANDLE device = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  ~BlockHold() { close(); }
  void close() {
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    if (event) CloseHandle(event);
    event = nullptr;
  }
};

// How a read or write of the block ended.
struct Moved {
  DWORD done = 0;    // the bytes moved (a read ends with the whole reports that have come)
  DWORD error = 0;   // the system's error of a failed one
  bool timedOut = false;  // nothing came within the time-out: a report the ring dropped is never sent again
};

// One read or write, waited for at most `timeoutMs`: false when it failed or timed out.
bool transferSome(const BlockHold& hold, DWORD timeoutMs, bool write, uint8_t* buffer, DWORD length, Moved& m) {
  m = Moved{};
  switch (overlappedIo(hold.device, hold.event, write, buffer, length, timeoutMs, m.done, m.error)) {
    case Io::Done:
      return true;
    case Io::TimedOut:
      m.timedOut = true;
      return false;
    case Io::Failed:
      return false;
  }
  return false;
}

// A whole read or write: false as transferSome, or for a short one.
bool transfer(const BlockHold& hold, DWORD timeoutMs, bool write, uint8_t* buffer, DWORD length, Moved& m) {
  return transferSome(hold, timeoutMs, write, buffer, length, m) && m.done == length;
}

// The block's result for a transfer that did not end whole: the time-out, the system's error,
// or `shortCode`.
int failureOf(const Moved& m, uint32_t shortCode) {
  if (m.timedOut) return CSCSITransport::kHidStatusTimeout;
  return m.error ? static_cast<int>(m.error) : static_cast<int>(shortCode);
}

}  // namespace

int CSCSITransport::HidWriteBlock(const uint8_t* cdb, const uint8_t* data, uint32_t length) {
  return blockTransfer(cdb, true, const_cast<uint8_t*>(data), length);
}

int CSCSITransport::HidReadBlock(const uint8_t* cdb, uint8_t* data, uint32_t length) {
  return blockTransfer(cdb, false, data, length);
}

int CSCSITransport::blockTransfer(const uint8_t* cdb, bool write, uint8_t* data, uint32_t length) {
  if (!cdb || (cdb[0] != 0xFF && cdb[0] != 0xF3)) return static_cast<int>(kBadBlockOpcode);
  if (kind_ != 3 || (reportMode_ != 1 && reportMode_ != 2)) return 1;
  if (length && !data) return kBadArguments;

  if (devicePath_[0] && !mutex_) {
    const char* slash = std::strrchr(devicePath_, '\\');
    mutex_ = CreateMutexA(nullptr, FALSE, slash ? slash + 1 : devicePath_);
    if (!mutex_) {
      std::printf("CreateMutex error: %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
  }
  if (!mutex_) {
    std::printf("\n\"MyHIDCommandMutex\" object has not been found!\n");
    return static_cast<int>(kHidNoMutex);
  }
  const DWORD waited = WaitForSingleObject(mutex_, kMutexWaitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    std::printf("\nWaiting for \"%s\" object is timeout or error!\n", devicePath_);
    return 2;
  }
  struct Release {
    HANDLE mutex;
    ~Release() { ReleaseMutex(mutex); }
  } release{mutex_};

  int result = 0;
  for (int run = 0; run <= kBlockRestarts; ++run) {
    BlockHold hold;
    DWORD error = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
      if (attempt > 0 && !write) std::printf("\nRe-try CreateFile ... ");
      hold.device = CreateFileA(devicePath_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (hold.device != INVALID_HANDLE_VALUE) break;
      error = GetLastError();
      if (timer_) timer_->Wait(kOpenPauseMs);
    }
    if (hold.device == INVALID_HANDLE_VALUE) return static_cast<int>(error);
    hold.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!hold.event) return static_cast<int>(GetLastError());
    Moved moved;

    uint32_t inLength = 0, outLength = 0;
    if (!hidreports::reportLengths(hold.device, kMinInputReportLength, kMinOutputReportLength, kMaxReportLength,
                                   inLength, outLength))
      return static_cast<int>(kHidCapabilities);
    const uint32_t inPayload = inLength - 1;
    const uint32_t outPayload = outLength - 1;
    const uint32_t sectors = (length + kSectorBytes - 1) / kSectorBytes;
    const uint32_t reportsPerSector = (kSectorBytes + inPayload - 1) / inPayload;
    const uint32_t count = write ? 0 : sectors * reportsPerSector;

    std::vector<uint8_t> command(outLength, 0);
    buildCommandReport(command.data(), reportMode_, cdb, length, count, !write, true);
    if (outLength > kCommandReportBytes) std::fill(command.begin() + kCommandReportBytes, command.end(), 0);

    if (!write) {
      ULONG buffers = kMostInputBuffers;
      while (!HidD_SetNumInputBuffers(hold.device, buffers)) {
        if (buffers - kInputBufferStep < kFewestInputBuffers) return static_cast<int>(kHidCapabilities);
        buffers -= kInputBufferStep;
      }
    }
    if (!transfer(hold, hidTimeoutMs_, true, command.data(), outLength, moved)) {
      result = failureOf(moved, kHidCommandShort);
      continue;
    }

    std::vector<uint8_t> report(std::max(inLength, outLength), 0);
    bool failed = false;
    if (write) {
      // The device says when it is ready for the data: byte 6 of string 4 turns '7'.
      const ULONGLONG start = GetTickCount64();
      for (;;) {
        uint8_t answer[kHandshakeBytes] = {};
        if (!HidD_GetIndexedString(hold.device, kHandshakeString, answer, sizeof answer)) {
          result = static_cast<int>(GetLastError());
          failed = true;
          break;
        }
        if (answer[6] == kHandshakeReady) break;
        if (GetTickCount64() - start >= kHandshakeLimitMs) return static_cast<int>(kHidDeviceFailed);
        if (timer_) timer_->Wait(kHandshakePollMs);
      }
      if (failed) continue;
      uint32_t left = length;
      while (left && !failed) {
        std::fill(report.begin(), report.end(), 0);
        const uint32_t n = std::min(left, outPayload);
        std::memcpy(report.data() + 1, data + (length - left), n);
        left -= n;
        if (!transfer(hold, hidTimeoutMs_, true, report.data(), outLength, moved)) {
          result = failureOf(moved, kHidDataOutShort);
          failed = true;
        }
      }
    } else {
      // Each sector comes in reportsPerSector reports; its 512 bytes are the first of their
      // payloads.
      std::vector<uint8_t> all;
      if (length > kOneReadLimit) {
        all.resize(static_cast<size_t>(count) * inLength);
        for (uint32_t i = 0; i < count && !failed; ++i)
          if (!transfer(hold, hidTimeoutMs_, false, all.data() + static_cast<size_t>(i) * inLength, inLength, moved)) {
            result = failureOf(moved, kHidDataInShort);
            failed = true;
          }
      } else {
        // One buffer for every report, read until all have come: a read ends with the reports
        // that have arrived by then, as few as one while the device is still sending.
        all.resize(static_cast<size_t>(count) * inLength);
        size_t got = 0;
        while (got < all.size() && !failed) {
          if (!transferSome(hold, hidTimeoutMs_, false, all.data() + got, static_cast<DWORD>(all.size() - got), moved) ||
              moved.done == 0 || moved.done % inLength != 0) {
            result = failureOf(moved, kHidDataInShort);
            failed = true;
          }
          got += moved.done;
        }
      }
      if (!failed) {
        std::vector<uint8_t> sector;
        for (uint32_t s = 0; s < sectors; ++s) {
          sector.clear();
          for (uint32_t k = 0; k < reportsPerSector; ++k) {
            const uint8_t* r = all.data() + (static_cast<size_t>(s) * reportsPerSector + k) * inLength;
            sector.insert(sector.end(), r + 1, r + inLength);
          }
          const uint32_t n = std::min(kSectorBytes, length - s * kSectorBytes);
          std::memcpy(data + s * kSectorBytes, sector.data(), n);
        }
      }
    }
    if (failed) continue;
    // The status report ends the block as it ends every command, and keeps the device's reports
    // in step with the next command.
    if (!transfer(hold, hidTimeoutMs_, false, report.data(), inLength, moved)) {
      result = failureOf(moved, kHidStatusMissing);
      continue;
    }
    return report[7] == 0 ? 0 : static_cast<int>(kHidDeviceFailed);
  }
  return result;
}
