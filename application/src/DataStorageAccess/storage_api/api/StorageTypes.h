// The vocabulary of the storage access layer: result codes, the progress-and-cancel record that
// a long operation shares with the thread that watches it, and the records a drive scan fills.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace StorageApi {

enum eRetCode : int32_t {
  OK = 0,
  OUT_OF_MEMORY = static_cast<int32_t>(0x80000000),
  LOGIC = static_cast<int32_t>(0x80000001),
  INVALID_ARG = static_cast<int32_t>(0x80000002),
  XDATA = static_cast<int32_t>(0x80000003),
  NOT_SUPPORT = static_cast<int32_t>(0x80000004),
  OUT_OF_SPACE = static_cast<int32_t>(0x80000005),
  CONFLICT = static_cast<int32_t>(0x80000006),
  TIME_OUT = static_cast<int32_t>(0x80000007),
  ABANDONED = static_cast<int32_t>(0x80000008),
  BUSY = static_cast<int32_t>(0x80000009),
  EMPTY = static_cast<int32_t>(0x8000000A),
  NOT_IMPLEMENT = static_cast<int32_t>(0x8000000B),
  NOT_FOUND = static_cast<int32_t>(0x8000000C),
  ABORTED = static_cast<int32_t>(0x80000010),
  NO_PERMISSION = static_cast<int32_t>(0x80000100),
  FAIL = -1,
};

// Shared between the operation (its command's worker thread), the monitoring command that polls
// it and the user interface that sets `cancel`. The numbers are atomics; `result` is stored
// before `finished`, so a reader that sees `finished` sees the final result. The two texts sit
// behind a small lock and are read as copies.
struct sProgress {
  std::atomic<uint8_t> state{0};   // 0 idle, 1 running
  std::atomic<uint8_t> cancel{0};  // set non-zero to ask the operation to stop
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> current{0};
  // The clone's share of `total` counted in advance for the partition being copied, so a copy step
  // can swap it for what it really copies; a new run keeps it.
  std::atomic<uint64_t> preCount{0};
  std::atomic<int32_t> result{0};
  std::atomic<uint8_t> finished{0};
  std::atomic<uint32_t> phase{3};  // clone phase: 0 preparing, 1 cloning, 2 finishing, 3 none
  std::atomic<uint64_t> step{0};   // clone step code

  sProgress() = default;
  sProgress(const sProgress&) = delete;
  sProgress& operator=(const sProgress&) = delete;

  std::string message() const;
  void setMessage(const std::string& text);
  void appendMessage(const std::string& text);  // message += "\n" + text
  std::string failureText() const;
  void setFailureText(const std::string& text);
  // Writes the result, then raises `finished`.
  void finish(int32_t code);

 private:
  mutable std::mutex textMutex_;
  std::string message_;
  std::string failureText_;
};

struct sFeatures {
  uint8_t ataMajorVersion = 0;
  uint8_t lba48 = 0;
  uint8_t dma = 0;
  uint8_t word168Bit14 = 0;
  uint8_t trim = 0;
  uint8_t smart = 0;
  uint8_t security = 0;
  uint8_t ncq = 0;
  uint8_t selfTest = 0;
  uint8_t secureWipe = 0;
  uint8_t firmwareUpgrade = 0;
};

struct sIdentifyInfo {
  std::string vendor;
  std::string model;
  std::string serial;
  std::string firmware;
  std::string configId;
  uint64_t capacity = 0;
  sFeatures features;
};

struct sSmartAttribute {
  uint16_t ID = 0;
  uint8_t value = 0;
  uint8_t worst = 0;
  uint8_t threshold = 0;
  uint32_t rawLow = 0;
  uint32_t rawHigh = 0;
  std::string name;
  std::string note;
  uint32_t kind = 0;  // ID >> 8: 0 ATA attribute, 1 NVMe health field
};

// Keyed by the low byte of the attribute id.
using SmartAttributeMap = std::map<uint8_t, sSmartAttribute>;

using Guid = std::array<uint8_t, 16>;

struct sVolumeInfo {
  uint32_t bitLocker = 0;
  uint8_t present = 0;
  char letter = 0;
  std::string volumeName;
  std::wstring mountPaths;
  std::wstring label;
  std::wstring fileSystem;
  uint64_t capacity = 0;
  uint64_t used = 0;
  uint64_t free = 0;
};

struct sPartEntry {
  std::wstring name;
  uint32_t number = 0;
  uint64_t sectors = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  sVolumeInfo volume;
  Guid partitionId{};
  Guid typeId{};
  uint8_t isGpt = 0;
};

using sPartInfo = std::vector<sPartEntry>;

struct sDriveInfo {
  std::string name;
  uint32_t index = 0;
  sIdentifyInfo identify;
  SmartAttributeMap smartAttributes;
  sPartInfo partitions;
  int64_t temperature = 0;
  uint64_t totalRead = 0;
  uint64_t totalWritten = 0;
  uint64_t lifeLeft = 0;
  uint8_t offline = 0;
  uint8_t trimEnabled = 0;
  uint8_t busType = 0;
  uint32_t maxTransferSectors = 0;
  std::string specVersion;
  std::string transferMode;
};

struct sAdapterInfo {
  uint32_t busType = 0;
  uint32_t maxTransferSectors = 0;
};

struct sSelfTestLog {
  uint32_t testCode = 0;
  uint8_t result = 0;
  uint64_t powerOnHours = 0;
  uint32_t segment = 0;
  uint64_t failingLba = 0;
};

enum sSelfTestMode : uint32_t {
  SELF_TEST_SHORT = 1,
  SELF_TEST_EXTENDED = 2,
  SELF_TEST_READ_LOG = 3,
  SELF_TEST_ABORT = 15,
};

// The schedule of the program's optimize task.
struct sOptimizeParams {
  uint32_t frequency = 0;  // 0 daily, 1 weekly, 255 remove the task
  std::string day;         // weekly: "Sunday" ... "Saturday"
  uint8_t hour = 0;        // 0 to 23
  uint8_t minute = 0;      // 0 to 59
};

// The state of the operating system's own scheduled optimization.
struct trimTaskSetting {
  uint32_t enabled = 0;    // 1 on, 0 off
  uint32_t frequency = 0;  // 2 daily, 3 weekly, 4 monthly
};

}  // namespace StorageApi

// An opened physical drive, passed to every per-bus operation.
struct sPHYDRVINFO {
  uint32_t index = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
};
