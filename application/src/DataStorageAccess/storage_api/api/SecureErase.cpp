// The secure erase: the zero pass, the format method through the outside library, and the NVMe
// erase through SCSI SANITIZE.
#include "api/SecureErase.h"

#include <QDebug>
#include <QString>

#include <cstdio>
#include <string>
#include <vector>

#include "api/StorageApi.h"
#include "api/Uasp.h"
#include "cmn/ErrorTexts.h"
#include "cmn/FsUtil.h"
#include "cmn/NvmeUtil.h"
#include "cmn/ProcUtil.h"
#include "cmn/SystemUtil.h"

using namespace StorageApi;

namespace {

constexpr uint32_t kBusUsb = 7;
constexpr uint32_t kMaxRestarts = 2;
constexpr uint32_t kLockAttempts = 2;
constexpr double kEarlyFailure = 0.01;  // of the drive written: a pass that failed before is run again
constexpr DWORD kSanitizePollMs = 2000;
constexpr uint32_t kSanitizeBlockErase = 1;
constexpr char kLibraryName[] = "/lanebridge_x64.dll";
constexpr char kFormatFunction[] = "Vuc_Format_Nvm_7846";

// Written by the command threads only, one command per drive; once set it stays.
VucFormatNvmFunction g_formatFunction = nullptr;

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

std::string num(DWORD v) {
  return std::to_string(v);
}

// The folder of the running program, without its closing separator.
std::string programFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  const std::string full(path, n);
  const size_t cut = full.find_last_of("\\/");
  return cut == std::string::npos ? "." : full.substr(0, cut);
}

// Nothing written yet, or less than 1 % of the drive: the pass is worth running again. A record
// without a total (the geometry could not be read) counts as nothing written.
bool failedEarly(const sProgress& p) {
  const uint64_t total = p.total.load();
  const uint64_t current = p.current.load();
  if (current == 0 || total == 0) return true;
  return static_cast<double>(current) / static_cast<double>(total) < kEarlyFailure;
}

double writtenRatio(const sProgress& p) {
  const uint64_t total = p.total.load();
  return total == 0 ? 0.0 : static_cast<double>(p.current.load()) / static_cast<double>(total);
}

// The controller maker's format, after the drive's volumes are dismounted. The drive handle is
// used for nothing else: the library opens the drive itself.
eRetCode formatMethod(sPHYDRVINFO& drive, sProgress& progress) {
  qDebug() << "StorageApi::SecureErase: Read Addapter Info of " << q(drive.path);
  qDebug() << "Nvme::SecureErase: START";
  eRetCode result = OK;
  VucFormatNvmFunction format = getVucFormatNvmFunction();
  if (!format) {
    progress.setFailureText("Failed to get format drive function");
    result = FAIL;
  } else if (!SystemUtil::DismountVolumesOfDrive(drive.index)) {
    const DWORD error = GetLastError();
    qDebug() << " Lock filesystem failed:" << q(GetLastErrorText());
    progress.setFailureText("Failed to unmount file system " + num(error));
    result = NO_PERMISSION;
  } else if (format(static_cast<uint8_t>(drive.index), 3, 1, 0, 0, 0, 0, 1) != 0) {
    progress.setFailureText("Failed to format drive");
    result = FAIL;
  } else {
    const std::string script = "rescan\n";
    qDebug() << "Nvme::SecureErase: rescan" << q(script);
    // The drive is formatted whatever diskpart makes of the rescan; a failed one is only told.
    if (ProcUtil::ExecDiskPartScript(script, 0, nullptr) != OK) qWarning() << "Nvme::SecureErase: rescan failed";
  }
  ClosePhysicalDrive(drive);
  return result;
}

// One zero pass over the open drive; the clean-up included. `error` receives the Windows error
// the pass failed with.
eRetCode zeroPass(sPHYDRVINFO& drive, sProgress& progress, DWORD& error) {
  qDebug() << "Nvme::SecureErase: START";
  eRetCode result = OK;
  bool locked = false;
  error = ERROR_SUCCESS;
  for (uint32_t attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (!locked) {
      locked = SystemUtil::LockVolume(drive.handle) != FALSE;
      const DWORD lockError = GetLastError();
      qDebug() << " Device is locked - " << locked << " :" << q(GetLastErrorText());
      if (!locked) {
        error = lockError;
        progress.setFailureText("Failed to lock device " + num(error));
        result = NO_PERMISSION;
        continue;
      }
    }
    if (!SystemUtil::DismountVolumesOfDrive(drive.index)) {
      error = GetLastError();
      qDebug() << " Lock filesystem failed:" << q(GetLastErrorText());
      progress.setFailureText("Failed to unmount file system " + num(error));
      result = NO_PERMISSION;
      continue;
    }
    result = OK;
    break;
  }

  uint64_t diskSize = 0;
  uint32_t sectorSize = 0;
  if (!FsUtil::GetDriveGeometry(drive.handle, &diskSize, &sectorSize)) {
    error = GetLastError();
    progress.setFailureText("Failed to get device geometry " + num(error));
    result = FAIL;
  } else {
    // A cancel that came before this pass (or between passes) still holds: the new count must not
    // clear it.
    const uint8_t cancel = progress.cancel.load();
    StartProgress(progress, diskSize / sectorSize);
    if (cancel) progress.cancel.store(cancel);
  }

  if (result == OK && progress.cancel.load()) result = ABORTED;
  if (result == OK) {
    const uint64_t sectors = diskSize / sectorSize;
    qDebug() << "BytesPerSector " << sectorSize << "DiskSize " << diskSize;
    const std::vector<uint8_t> zeros(size_t(kZeroPassSectorsPerWrite) * sectorSize, 0);
    qDebug() << "Pass 1 - Write all-0s...... ";
    FsUtil::sWriteFailure failure;
    if (!FsUtil::WriteSectors(drive.handle, 0, sectors, sectorSize, kZeroPassSectorsPerWrite, zeros.data(), &progress,
                              &failure)) {
      qDebug() << "SecureErase: INTERRUPTED";
      error = failure.sectors ? failure.error : GetLastError();
      std::string text = "Failed to write disk " + num(error);
      if (failure.sectors)
        text += " (sectors " + std::to_string(failure.firstSector) + "-" +
                std::to_string(failure.firstSector + failure.sectors - 1) + ")";
      progress.setFailureText(text);
      if (progress.cancel.load())
        result = ABORTED;
      else
        result = error == ERROR_ACCESS_DENIED ? NO_PERMISSION : FAIL;
    }
  }

  SystemUtil::UpdateDiskProperties(drive.handle);
  if (locked) SystemUtil::UnlockVolume(drive.handle);
  ClosePhysicalDrive(drive);
  return result;
}

}  // namespace

namespace StorageApi {

VucFormatNvmFunction getVucFormatNvmFunction() {
  if (g_formatFunction) return g_formatFunction;
  const std::string path = programFolder() + kLibraryName;
  HMODULE library = LoadLibraryA(path.c_str());
  if (!library) {
    std::printf("could not load the dynamic library%u\n", static_cast<unsigned>(GetLastError()));
    return nullptr;
  }
  g_formatFunction = reinterpret_cast<VucFormatNvmFunction>(GetProcAddress(library, kFormatFunction));
  if (!g_formatFunction) {
    std::printf("could not locate the function\n");
    return nullptr;
  }
  return g_formatFunction;
}

void ForgetVucFormatNvmFunction() {
  g_formatFunction = nullptr;
}

eRetCode SecureErase(const uint64_t& driveNumber, const std::string& path, sProgress* progress, uint32_t retries) {
  (void)driveNumber;  // the drive is the one the path names, not the caller's slot id
  if (!progress) {
    qWarning() << "StorageApi::SecureErase: no progress record for" << q(path);
    return INVALID_ARG;
  }
  qDebug() << "StorageApi::SecureErase: Open physical drive " << q(path);
  for (uint32_t restarts = 0;; ++restarts) {
    if (progress->cancel.load()) return ABORTED;
    sPHYDRVINFO drive;
    if (!OpenPhysicalDriveByPath(path, drive)) {
      const DWORD error = GetLastError();
      progress->setFailureText("Failed to open device " + num(error));
      return static_cast<eRetCode>(kSecureEraseOpenFailed);
    }
    sAdapterInfo adapter;
    if (GetDeviceInfo(drive.handle, adapter) != OK) {
      const DWORD error = GetLastError();
      ClosePhysicalDrive(drive);
      progress->setFailureText("Failed to get device information " + num(error));
      return FAIL;
    }
    // A drive on USB is zeroed even when WMI cannot tell its controller: the library's format
    // is for directly attached drives.
    if (adapter.busType != kBusUsb && !isUASP(q(path))) return formatMethod(drive, *progress);

    DWORD error = ERROR_SUCCESS;
    eRetCode result = zeroPass(drive, *progress, error);
    if (result == ABORTED) return result;
    if (error == ERROR_ACCESS_DENIED && progress->total.load() != 0 && writtenRatio(*progress) < kEarlyFailure &&
        retries > 0) {
      qDebug() << "SecureErase: retry if progress is " << writtenRatio(*progress);
      result = SecureErase(driveNumber, path, progress, retries - 1);
    }
    if (result == OK || result == ABORTED) return result;
    if (restarts >= kMaxRestarts || !failedEarly(*progress)) return result;
  }
}

}  // namespace StorageApi

eRetCode SecureErase_NvmeBus(sPHYDRVINFO& drive, sProgress* progress) {
  qDebug() << "Nvme::SecureErase: START";
  if (!SystemUtil::LockVolume(drive.handle)) {
    qDebug() << " Lock device failed :" << q(GetLastErrorText());
    return NO_PERMISSION;
  }
  if (!SystemUtil::DismountVolumesOfDrive(drive.index)) {
    qDebug() << " Lock filesystem failed:" << q(GetLastErrorText());
    SystemUtil::UnlockVolume(drive.handle);
    return NO_PERMISSION;
  }
  int status = NvmeUtil::NvmeFormat(drive.handle, kSanitizeBlockErase);
  if (status != 0) {
    qDebug() << "NvmeFormat failured : " << status;
  } else {
    uint8_t percent = 0;
    Sleep(kSanitizePollMs);
    for (;;) {
      qDebug() << "Percent Complete : " << percent;
      if (progress) {
        progress->current.store(percent);
        if (progress->cancel.load()) break;
      }
      if (percent >= 100) break;
      Sleep(kSanitizePollMs);
      status = NvmeUtil::GetFormatProgress(drive.handle, &percent);
      if (status != 3) break;
    }
    qDebug() << "Last value of Ret : " << status;
  }
  SystemUtil::UpdateDiskProperties(drive.handle);
  SystemUtil::UnlockVolume(drive.handle);
  qDebug() << "Nvme::SecureErase: DONE";
  switch (status) {
    case 0:
      return OK;
    case 2:
      return NOT_SUPPORT;
    case 3:
      return ABORTED;
    default:
      return FAIL;
  }
}

eRetCode SecureErase_SataBus(sPHYDRVINFO&, sProgress*) {
  return FAIL;
}

eRetCode SecureErase_UsbBus(sPHYDRVINFO&, sProgress*) {
  return FAIL;
}
