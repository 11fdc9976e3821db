// The S.M.A.R.T. self-test commands of the system utilities: start and abort through EXECUTE
// OFF-LINE IMMEDIATE, the execution status in the S.M.A.R.T. data, and the circular self-test log.
#include <cstdio>
#include <cstring>

#include "cmn/SystemUtil.h"

namespace {

constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartOfflineImmediate = 0xD4;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kAbortSubcommand = 0x7F;
constexpr uint8_t kShortSubcommand = 0x01;
constexpr uint8_t kExtendedSubcommand = 0x02;

constexpr uint8_t kLogDirectory = 0x00;
constexpr uint8_t kLogSelfTest = 0x06;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kStatusByte = 363;
constexpr uint32_t kIndexByte = 508;
// 21 descriptors of 24 bytes from byte 2 end at byte 505, ahead of the index at byte 508.
constexpr uint32_t kFirstDescriptor = 2;

// Covers the first 512 bytes only; further blocks of a longer buffer are not verified.
bool checksumOk(const uint8_t* block) {
  if (SystemUtil::IsAtaChecksumValid(block, kBlock)) return true;
  std::printf("[WARNING] Checksum is invalid\n");
  return false;
}

// The sector count stays 0, since that field serves non-data subcommands; the transfer size comes
// from `length`.
int readSmartBlock(HANDLE handle, uint8_t feature, uint8_t logAddress, uint8_t* buffer, uint32_t length) {
  ATASmartParams params{};
  params.feature = feature;
  params.lbaLow = logAddress;
  params.buffer = buffer;
  params.length = length;
  return SystemUtil::ATASmartCommand(handle, &params);
}

bool allZero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

namespace SystemUtil {

// No buffer is set because this subcommand carries no data. Success means the command was sent,
// not that the test finished; ATASelfTestGetStatus reports its progress.
bool ATASelfTestStart(HANDLE handle, uint8_t subcommand) {
  ATASmartParams params{};
  params.feature = kSmartOfflineImmediate;
  params.lbaLow = subcommand;
  return ATASmartCommand(handle, &params) != 0;
}

bool ATASelfTestShort(HANDLE handle) {
  return ATASelfTestStart(handle, kShortSubcommand);
}

bool ATASelfTestExtended(HANDLE handle) {
  return ATASelfTestStart(handle, kExtendedSubcommand);
}

bool ATASelfTestAbort(HANDLE handle) {
  return ATASelfTestStart(handle, kAbortSubcommand);
}

int ATASelfTestGetStatus(HANDLE handle, uint32_t& percentRemaining, uint8_t& status) {
  uint8_t data[kBlock];
  if (!readSmartBlock(handle, kSmartReadData, 0, data, kBlock)) return 0;
  if (!checksumOk(data)) return 0;
  // One byte holds both values: F9h gives status 15 and 90 percent remaining.
  status = static_cast<uint8_t>(data[kStatusByte] >> 4);
  percentRemaining = (data[kStatusByte] & 0x0Fu) * 10;
  return 1;
}

int ATASmartReadData(HANDLE handle, uint8_t* buffer, uint32_t length) {
  const int sent = readSmartBlock(handle, kSmartReadData, 0, buffer, length);
  if (sent && !checksumOk(buffer)) return 0;
  return sent;
}

int ATASmartReadLog(HANDLE handle, uint8_t logAddress, uint8_t* buffer, uint32_t length) {
  const int sent = readSmartBlock(handle, kSmartReadLog, logAddress, buffer, length);
  if (sent && logAddress == kLogSelfTest && !checksumOk(buffer)) return 0;
  return sent;
}

int ATASelfTestGetLogRawEntries(void* handle, tATASelftestLogRawEntries* out) {
  if (!out) return 0;
  // Cleared before the first read, so each later failure leaves an empty list.
  out->count = 0;
  uint8_t directory[kBlock];
  if (!readSmartBlock(handle, kSmartReadLog, kLogDirectory, directory, kBlock)) {
    std::printf("[ERROR] ATASmartReadLog(ATA_LOG_DIRECTORY) failed\n");
    return 0;
  }
  // The directory keeps one little-endian word per log address, at twice the address: bytes 12 and
  // 13 for the self-test log, where 01h 00h means one page.
  const uint16_t pages = static_cast<uint16_t>(directory[2 * kLogSelfTest] | directory[2 * kLogSelfTest + 1] << 8);
  if (pages == 0) {
    std::printf("[ERROR] Invalid log page count of ATA_LOG_SMART_SELF_TEST_LOG.\n");
    return 0;
  }
  uint8_t log[kBlock];
  if (!readSmartBlock(handle, kSmartReadLog, kLogSelfTest, log, kBlock) || !checksumOk(log)) {
    std::printf("[ERROR] ATASmartReadLog(ATA_LOG_SMART_SELF_TEST_LOG) failed\n");
    return 0;
  }
  const uint32_t index = log[kIndexByte];
  // The index counts from 1, so 0 marks a log without entries, which is still a success.
  if (index == 0) {
    std::printf("[WARNING] No self-test entries.\n");
    return 1;
  }
  // The index addresses the buffer below: 22 would start at byte 506 and run past the 512 bytes
  // read.
  if (index > kAtaSelfTestDescriptors) {
    std::printf("[ERROR] Invalid self-test index.\n");
    return 0;
  }
  std::printf("[INFO] Newest self-test descriptor at byte %u\n",
              kFirstDescriptor + (index - 1) * kAtaSelfTestDescriptorBytes);
  // The log is circular: the newest descriptor back to the first, then from the last slot down
  // to the one after the newest.
  auto copy = [&](uint32_t number) {
    // Numbers count from 1, so descriptor 3 starts at 2 + 2 x 24 = byte 50.
    const uint8_t* d = &log[kFirstDescriptor + (number - 1) * kAtaSelfTestDescriptorBytes];
    if (allZero(d, kAtaSelfTestDescriptorBytes)) return;
    std::memcpy(out->entries[out->count], d, kAtaSelfTestDescriptorBytes);
    ++out->count;
  };
  // With index 3 the two loops visit 3, 2, 1 and then 21 down to 4. Each slot comes up once, so
  // the count cannot exceed the 21 entries of `out`.
  for (uint32_t n = index; n >= 1; --n) copy(n);
  for (uint32_t n = kAtaSelfTestDescriptors; n > index; --n) copy(n);
  return 1;
}

}  // namespace SystemUtil
