// The secure erase: every sector of a drive on a USB or UAS controller overwritten with zeros by
// the layer itself; every other drive formatted by the controller maker's helper library,
// followed by a diskpart rescan. Also the NVMe erase through SCSI SANITIZE, which no operation
// calls.
#pragma once

#include <cstdint>
#include <string>

#include "api/StorageTypes.h"

namespace StorageApi {

// Besides the named codes: the drive did not open.
constexpr int32_t kSecureEraseOpenFailed = 4;
constexpr uint32_t kZeroPassSectorsPerWrite = 256;

// Erases the drive at `path` ("\\.\PhysicalDriveN"); `driveNumber` is not used, the drive is the
// one the path names. `failureText` says why it failed; `result` and `finished` are the caller's.
// INVALID_ARG without a progress record (before the drive is opened); NO_PERMISSION when the
// drive or its volumes cannot be locked or dismounted; FAIL or NO_PERMISSION (access denied)
// when a chunk cannot be written, with its sector range in `failureText`; ABORTED on a cancel.
// `retries` more runs follow a pass that was denied access before it wrote 1 % of the drive.
eRetCode SecureErase(const uint64_t& driveNumber, const std::string& path, sProgress* progress, uint32_t retries);

// The format function of the outside library, loaded from the program's folder on first use and
// kept; null when the library or the function is missing.
using VucFormatNvmFunction = uint32_t (*)(uint8_t drive, uint32_t arg2, uint8_t arg3, uint32_t arg4, uint8_t arg5,
                                          uint8_t arg6, uint8_t arg7, uint8_t arg8);
VucFormatNvmFunction getVucFormatNvmFunction();
// The next getVucFormatNvmFunction looks for the library again (a library installed or replaced
// since, or a test's new machine).
void ForgetVucFormatNvmFunction();

}  // namespace StorageApi

// Lock, dismount, SCSI SANITIZE block erase and its progress (percent in `current`, every two
// seconds): OK, FAIL, NOT_SUPPORT (the progress cannot be read), ABORTED, or NO_PERMISSION when
// the drive or its volumes cannot be locked.
StorageApi::eRetCode SecureErase_NvmeBus(sPHYDRVINFO& drive, StorageApi::sProgress* progress);
StorageApi::eRetCode SecureErase_SataBus(sPHYDRVINFO& drive, StorageApi::sProgress* progress);
StorageApi::eRetCode SecureErase_UsbBus(sPHYDRVINFO& drive, StorageApi::sProgress* progress);
