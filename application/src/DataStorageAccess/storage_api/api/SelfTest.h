// The drive self-test: start a drive's built-in short or extended test, follow it until the
// drive is done, read its self-test log, abort it on request; or read the log alone. NVMe drives
// get the NVMe Device Self-test, drives on USB and every other bus but SATA the ATA S.M.A.R.T.
// self-test through SAT; drives on the SATA bus are refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/StorageTypes.h"

namespace StorageApi {

// What the self-test returns besides the named codes: the drive did not open, its adapter could
// not be read, the NVMe self-test log could not be read, the NVMe self-test was refused.
constexpr int32_t kSelfTestOpenFailed = 4;
constexpr int32_t kSelfTestAdapterFailed = 30;
constexpr int32_t kSelfTestNvmeLogFailed = 31;
constexpr int32_t kSelfTestNvmeStartFailed = 32;

// A running test is followed for at most twice the time the drive itself announces, plus this.
constexpr uint64_t kSelfTestMarginMinutes = 10;
// Status or log reads that fail this many times in a row end the wait.
constexpr uint32_t kSelfTestMaxFailedReads = 5;

// Runs `mode` on the drive at `path` and fills `logs` (emptied first) with its self-test log,
// newest entry first. `result` and `finished` of the progress record are set on every return.
// INVALID_ARG, before the drive is opened, without a progress record or a vector; ABORTED when
// `cancel` was set (the test is aborted on the drive); TIME_OUT when the drive does not finish in
// time and FAIL when its status cannot be read (both abort the test and say why in
// `failureText`).
eRetCode SelfTest(const std::string& path, std::vector<sSelfTestLog>* logs, sSelfTestMode mode, sProgress* progress);

}  // namespace StorageApi

// Start (mode 1 or 2) or abort (mode 15) a test.
int32_t SelfTest_NvmeBus(sPHYDRVINFO& drive, uint32_t mode);
int32_t SelfTest_SataBus(sPHYDRVINFO& drive, uint32_t mode);
int32_t SelfTest_UsbBus(sPHYDRVINFO& drive, uint32_t mode);
// Read the log. With a progress record whose `cancel` is clear, a test that still runs writes its
// completion into `current` and leaves `logs` alone. The NVMe reader replaces `logs`, the USB
// reader appends to it.
int32_t GetSelfTestLog_NvmeBus(sPHYDRVINFO& drive, std::vector<StorageApi::sSelfTestLog>& logs,
                               StorageApi::sProgress* progress);
int32_t GetSelfTestLog_SataBus(sPHYDRVINFO& drive, std::vector<StorageApi::sSelfTestLog>& logs,
                               StorageApi::sProgress* progress);
int32_t GetSelfTestLog_UsbBus(sPHYDRVINFO& drive, std::vector<StorageApi::sSelfTestLog>& logs,
                              StorageApi::sProgress* progress);

// The text of an ATA self-test status value (bits 7:4 of the execution status byte).
const char* AtaSelfTestStatusText(uint8_t status);
