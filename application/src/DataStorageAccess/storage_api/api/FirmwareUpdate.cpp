#include "api/FirmwareUpdate.h"

#include <QDebug>
#include <QString>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/DriveReport.h"
#include "api/StorageApi.h"
#include "cmn/NvmeUtil.h"
#include "cmn/ProcUtil.h"
#include "cmn/StringUtil.h"
#include "cmn/SystemUtil.h"
#include "universal_interface/FWUpdateEntry.h"

using StorageApi::eRetCode;
using StorageApi::FAIL;
using StorageApi::sProgress;

namespace {

constexpr uint32_t kBusSata = 11;
constexpr uint32_t kBusNvme = 17;
constexpr eRetCode kOpenFailed = static_cast<eRetCode>(4);
constexpr eRetCode kAdapterFailed = static_cast<eRetCode>(30);
constexpr uint64_t kDefaultChunk = 4096;
constexpr int64_t kRstChunk = 32;
constexpr uint8_t kRstDownloadSlot = 255;
constexpr uint8_t kRstActivateSlot = 0;
constexpr char kDriveZero[] = "\\\\.\\PhysicalDrive0";
constexpr char kPackageProduct[] = "KLU";
constexpr unsigned char kZipSignature[4] = {'P', 'K', 0x03, 0x04};
// The three files of a package, in the order FWUpdateDrive takes them.
constexpr const char* kFirmwareFile = "firmware.bin";
constexpr const char* kBurnerFile = "burner.bin";
constexpr const char* kFlashInfoFile = "flashInfo.csv";

// The record is shared with other threads through atomics and a locked text; the volatile in
// the operations' signatures adds nothing to that.
sProgress* record(volatile sProgress* p) {
  return const_cast<sProgress*>(p);
}

void advance(sProgress* p, uint64_t by) {
  p->current.fetch_add(by);
}

std::string errorNumber() {
  return std::to_string(GetLastError());
}

bool equalsNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One argument of a Windows command line as the C runtime splits it: in quotes, with the
// backslashes that end it doubled so the closing quote stays a quote. Text holding a quote
// cannot be passed whole: empty then.
std::string quotedArgument(const std::string& text) {
  if (text.find('"') != std::string::npos) return {};
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + text + std::string(trailing, '\\') + "\"";
}

// The device descriptor's product id, trimmed; empty when it cannot be read.
std::string productOf(HANDLE handle) {
  STORAGE_DEVICE_DESCRIPTOR* d = nullptr;
  if (!StorageApi::GetDeviceDescriptor(handle, &d) || !d) return {};
  std::string product;
  const DWORD offset = d->ProductIdOffset;
  if (offset != 0 && offset != 0xFFFFFFFFu && offset < d->Size) {
    const char* p = reinterpret_cast<const char*>(d) + offset;
    product.assign(p, strnlen(p, d->Size - offset));
    Trim(product);
  }
  LocalFree(d);
  return product;
}

// A non-empty file (not a folder) at the path.
bool nonEmptyFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  return data.nFileSizeHigh != 0 || data.nFileSizeLow != 0;
}

// The package is unpacked into a folder nobody else can write to, created for this update, so
// that only what this package holds can be flashed; the folder goes with the call.
int32_t updateFromPackage(const sPHYDRVINFO& drive, const char* file, sProgress* p) {
  ProcUtil::PrivateFolder folder;
  if (!folder.ok()) {
    qDebug() << "Usb::UpdateFirmware: no private folder for unpacking the package";
    p->setFailureText("Failed to unpack firmware package");
    return FAIL;
  }
  const std::string dir = folder.path().string();
  const std::string package = quotedArgument(file);
  const std::string target = quotedArgument(dir);
  if (package.empty() || target.empty()) {
    qDebug() << "Usb::UpdateFirmware: package path cannot be passed as one argument:" << file;
    p->setFailureText("Failed to unpack firmware package");
    return FAIL;
  }
  // Started directly, never through the command processor, which would expand "%NAME%" in a
  // downloaded file's name; tar's exit code tells whether every entry came out.
  const std::string command = "tar -xvf " + package + " -C " + target;
  qDebug().noquote() << "Usb::UpdateFirmware:" << QString::fromStdString(command);
  // The output is kept on failure too: tar names the entries it refused.
  std::string output;
  DWORD exitCode = 0;
  if (ProcUtil::ExecCommandStream(command, ProcUtil::AppendOutput, &output, nullptr, &exitCode) != 0 || exitCode != 0) {
    qDebug().noquote() << "Usb::UpdateFirmware: unpacking failed, exit code" << exitCode << ":"
                       << QString::fromStdString(output);
    p->setFailureText("Failed to unpack firmware package");
    return FAIL;
  }
  const std::string firmware = dir + "\\" + kFirmwareFile;
  const std::string burner = dir + "\\" + kBurnerFile;
  const std::string flashInfo = dir + "\\" + kFlashInfoFile;
  for (const std::string* path : {&burner, &flashInfo, &firmware}) {
    if (!nonEmptyFile(*path)) {
      qDebug().noquote() << "Usb::UpdateFirmware: missing or empty in the package:" << QString::fromStdString(*path);
      p->setFailureText("Firmware package is incomplete");
      return FAIL;
    }
  }
  const int result =
      FWUpdateDrive(static_cast<uint8_t>(drive.index & 0xFF), firmware.c_str(), burner.c_str(), flashInfo.c_str());
  advance(p, 80);
  qDebug() << "Usb::UpdateFirmware: FWUpdateDrive returned" << result;
  if (result != 0) return FAIL;
  advance(p, 10);
  return 0;
}

// Opens the file for the checks before the microcode download: it must be readable and must not
// be an archive, which a drive must never receive as microcode. (Its size is checked by the
// transfer before anything is sent.)
int32_t checkMicrocodeFile(const char* file) {
  HANDLE h = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    qDebug() << "Usb::UpdateFirmware: Unable to open file handler. ERR_CODE: " << GetLastError();
    return FAIL;
  }
  DWORD high = 0;
  const DWORD low = GetFileSize(h, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
    qDebug() << "Usb::UpdateFirmware: Unable to read file size: " << GetLastError();
    CloseHandle(h);
    return FAIL;
  }
  unsigned char head[sizeof kZipSignature] = {};
  DWORD got = 0;
  const bool read = ReadFile(h, head, sizeof head, &got, nullptr) != FALSE;
  CloseHandle(h);
  if (!read) {
    qDebug() << "Usb::UpdateFirmware: Unable to read file: " << GetLastError();
    return FAIL;
  }
  if (got == sizeof head && std::memcmp(head, kZipSignature, sizeof head) == 0) {
    qDebug() << "Usb::UpdateFirmware: an archive is not sent as microcode";
    return FAIL;
  }
  return 0;
}

// Shared start of the operations: the record is required.
bool startRecord(volatile sProgress* progress, uint64_t total) {
  if (!progress) {
    qDebug() << "StorageApi: firmware operation without a progress record refused";
    return false;
  }
  StorageApi::StartProgress(*record(progress), total);
  return true;
}

enum class NvmeDownload { Done, NoInformation, Failed };

// The NVMe download shared by the update and the transfers of a file or a buffer: the firmware
// information (its slot to `slot`), then the image in pieces. `error` holds the Windows error
// of a failed download.
NvmeDownload downloadNvme(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO& info, const char* file, const char* buffer,
                          uint64_t size, uint8_t& slot, sProgress* p, DWORD& error) {
  if (!NvmeUtil::GetfwdlInfoQuery(handle, &info, true, &slot)) {
    qDebug() << "GetfwdlInfoQuery failed:";
    return NvmeDownload::NoInformation;
  }
  const int64_t chunk = info.ImagePayloadMaxSize ? info.ImagePayloadMaxSize : kDefaultChunk;
  qDebug() << "\n====== FW download: ==========";
  const int sent = file ? NvmeUtil::FWTransferFile(handle, &info, slot, file, chunk, p)
                        : NvmeUtil::FWTransferFile(handle, &info, slot, buffer, size, chunk, p);
  if (!sent) {
    error = GetLastError();
    qDebug() << "fwWin10Download failed:";
    return NvmeDownload::Failed;
  }
  return NvmeDownload::Done;
}

// Opens the drive of a transfer or activation, reads its adapter and logs its bus; FAIL when
// either step fails.
int32_t openForNvmeStep(const std::string& path, const char* what, sPHYDRVINFO& drive, uint32_t& bus) {
  qDebug().noquote() << QString("StorageApi::%1: Open physical drive ").arg(what) << QString::fromStdString(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!OpenDeviceHandle(path, h)) return FAIL;
  drive.handle = h;
  drive.path = path;
  qDebug().noquote() << QString("StorageApi::%1: Read Addapter Info of ").arg(what) << QString::fromStdString(path);
  StorageApi::sAdapterInfo adapter;
  if (StorageApi::GetDeviceInfo(h, adapter) != StorageApi::OK) {
    ClosePhysicalDrive(drive);
    return FAIL;
  }
  bus = adapter.busType;
  qDebug().noquote() << QString("StorageApi::%1 ").arg(what)
                     << QString::fromStdString(StorageApi::BusTypeToString(bus));
  return 0;
}

eRetCode finishWith(sProgress* p, int32_t result) {
  p->finish(result);
  return static_cast<eRetCode>(result);
}

// The separate steps never touch the first drive (the system drive, as a rule); the path is
// compared as given.
bool refusesDriveZero(const std::string& path, sProgress* p, bool transfer) {
  if (path != kDriveZero) return false;
  if (transfer) qDebug() << "StorageApi::TransferFirmware does NOT accept \\\\.\\PhysicalDrive0";
  p->finish(FAIL);
  return true;
}

// The frame of the NVMe steps: the drive opened and its adapter read (FAIL when either fails),
// the step run on the NVMe bus only, the drive closed and the record finished with the result.
template <typename Step>
eRetCode runNvmeStep(const std::string& path, const char* what, sProgress* p, Step step) {
  sPHYDRVINFO drive;
  uint32_t bus = 0;
  if (openForNvmeStep(path, what, drive, bus) != 0) return finishWith(p, FAIL);
  const int32_t result = bus == kBusNvme ? step(drive, bus) : FAIL;
  ClosePhysicalDrive(drive);
  return finishWith(p, result);
}

}  // namespace

// ---- Per-bus steps ------------------------------------------------------------------------------

int32_t UpdateFirmware_NvmeBus(sPHYDRVINFO& drive, const char* file, volatile sProgress* progress) {
  sProgress* p = record(progress);
  qDebug() << "TransferFirmware_NvmeBus from file: " << file;
  _STORAGE_HW_FIRMWARE_INFO info{};
  uint8_t slot = 0;
  DWORD error = 0;
  switch (downloadNvme(drive.handle, info, file, nullptr, 0, slot, p, error)) {
    case NvmeDownload::Failed:
      p->setFailureText("Failed to transfer file " + std::to_string(error));
      return FAIL;
    case NvmeDownload::Done: {
      qDebug() << "ActiveFirmware_NvmeBus";
      if (!NvmeUtil::FWActivate(drive.handle, &info, slot)) {
        const std::string number = errorNumber();
        qDebug() << "fwWin10Active failed:";
        p->setFailureText("Failed to active firmware " + number);
        return FAIL;
      }
      advance(p, 10);
      return 0;
    }
    case NvmeDownload::NoInformation:
      break;
  }

  uint64_t rstInfo = 0;
  uint8_t activeSlot = 0;
  if (!NvmeUtil::GetfwdlInfoQueryRST(drive.handle, &rstInfo, &activeSlot)) {
    p->setFailureText("Failed to get firmware information " + errorNumber());
    return FAIL;
  }
  qDebug() << "GetfwdlInfoQueryRST sucess:";
  qDebug() << "GetfwdlInfoQueryRST  active slot " << activeSlot;
  if (!NvmeUtil::FWTransferFileRST(drive.handle, nullptr, kRstDownloadSlot, file, kRstChunk, p)) {
    p->setFailureText("Failed to transfer file RST " + errorNumber());
    qDebug() << "FWTransferFileRST failed";
    return FAIL;
  }
  qDebug() << "FWTransferFileRST success";
  if (!NvmeUtil::FWActivateRST(drive.handle, nullptr, kRstActivateSlot)) {
    const std::string error = errorNumber();
    qDebug() << "FWActivateRST failed";
    p->setFailureText("Failed to active firmware RST " + error);
    return FAIL;
  }
  qDebug() << "FWActivateRST success";
  advance(p, 10);
  return 0;
}

int32_t UpdateFirmware_UsbBus(sPHYDRVINFO& drive, const char* file, volatile sProgress* progress) {
  sProgress* p = record(progress);
  if (!file) return FAIL;
  std::string extension;
  GetFileExtension(file, extension);
  // Windows file names ignore case: "FW.ZIP" is as much an archive as "fw.zip".
  const bool archiveName = equalsNoCase(extension, "zip");
  bool packageDrive = false;
  if (archiveName) packageDrive = productOf(drive.handle) == kPackageProduct;
  advance(p, 10);

  if (packageDrive) return updateFromPackage(drive, file, p);
  if (archiveName) {
    qDebug() << "Usb::UpdateFirmware: a firmware package fits only the maker's package drives; not sent as microcode";
    return FAIL;
  }
  if (checkMicrocodeFile(file) != 0) return FAIL;
  advance(p, 10);
  if (!SystemUtil::ATAMicrocodeTransferFile(drive.handle, file, StorageApi::kMicrocodeSegmentBytes)) {
    const DWORD error = GetLastError();
    std::printf("Transfer()failed\n");
    PrintWin32Error(error);
    return FAIL;
  }
  std::printf("Transfer well\n");
  advance(p, 70);
  if (!SystemUtil::ATAMicrocodeActivate(drive.handle)) {
    const DWORD error = GetLastError();
    std::printf("Activate()failed\n");
    PrintWin32Error(error);
    return FAIL;
  }
  std::printf("Activate well\n");
  std::fflush(stdout);
  advance(p, 10);
  return 0;
}

int32_t UpdateFirmware_SataBus(sPHYDRVINFO&, const char*, volatile sProgress*) {
  return FAIL;
}

int32_t TransferFirmware_NvmeBus(sPHYDRVINFO& drive, const char* file, uint8_t& slot, volatile sProgress* progress) {
  qDebug() << "TransferFirmware_NvmeBus from file: " << file;
  _STORAGE_HW_FIRMWARE_INFO info{};
  DWORD error = 0;
  return downloadNvme(drive.handle, info, file, nullptr, 0, slot, record(progress), error) == NvmeDownload::Done ? 0
                                                                                                                 : FAIL;
}

int32_t TransferFirmware_NvmeBus(sPHYDRVINFO& drive, const char* buffer, uint64_t size, uint8_t& slot,
                                 volatile sProgress* progress) {
  qDebug() << "TransferFirmware_NvmeBus from buffer";
  _STORAGE_HW_FIRMWARE_INFO info{};
  DWORD error = 0;
  return downloadNvme(drive.handle, info, nullptr, buffer, size, slot, record(progress), error) == NvmeDownload::Done
             ? 0
             : FAIL;
}

int32_t TransferFirmware_SataBus(sPHYDRVINFO&, const char*, uint8_t&, volatile sProgress*) {
  return FAIL;
}

int32_t TransferFirmware_UsbBus(sPHYDRVINFO&, const char*, uint8_t&, volatile sProgress*) {
  return FAIL;
}

int32_t ActiveFirmware_NvmeBus(sPHYDRVINFO& drive, const uint8_t& slot) {
  qDebug() << "ActiveFirmware_NvmeBus";
  // Only the information says whether the activation must carry the controller flag; without
  // it the slot is activated without the flag.
  _STORAGE_HW_FIRMWARE_INFO info{};
  uint8_t offered = 0;
  NvmeUtil::GetfwdlInfoQuery(drive.handle, &info, true, &offered);
  return NvmeUtil::FWActivate(drive.handle, &info, slot) ? 0 : FAIL;
}

// ---- Entry points -------------------------------------------------------------------------------

namespace StorageApi {

eRetCode UpdateFirmware(const std::string& path, const char* file, volatile sProgress* progress) {
  qDebug() << "StorageApi::UpdateFirmware";
  if (!startRecord(progress, 100)) return INVALID_ARG;
  sProgress* p = record(progress);
  if (!file) {
    p->finish(FAIL);
    return INVALID_ARG;
  }
  qDebug() << "StorageApi::UpdateFirmware: Open physical drive";
  sPHYDRVINFO drive;
  if (!OpenPhysicalDriveByPath(path, drive)) {
    p->setFailureText("Failed to open device");
    p->finish(FAIL);
    return kOpenFailed;
  }
  qDebug().noquote() << "StorageApi::UpdateFirmware: Read Addapter Info of " << QString::fromStdString(path);
  sAdapterInfo adapter;
  if (GetDeviceInfo(drive.handle, adapter) != OK) {
    ClosePhysicalDrive(drive);
    p->setFailureText("Failed to get device information");
    p->finish(FAIL);
    return kAdapterFailed;
  }
  qDebug().noquote() << "StorageApi::UpdateFirmware " << QString::fromStdString(BusTypeToString(adapter.busType));
  int32_t result = FAIL;
  if (adapter.busType == kBusNvme)
    result = UpdateFirmware_NvmeBus(drive, file, progress);
  else if (adapter.busType == kBusSata)
    result = UpdateFirmware_SataBus(drive, file, progress);
  else
    result = UpdateFirmware_UsbBus(drive, file, progress);
  ClosePhysicalDrive(drive);
  p->finish(result == 0 ? OK : FAIL);
  return static_cast<eRetCode>(result);
}

eRetCode UpdateFirmware(const std::string& path, const char* buffer, uint64_t size, volatile sProgress* progress) {
  qDebug() << "StorageApi::TransferFirmware";
  if (!startRecord(progress, size + 1)) return INVALID_ARG;
  return runNvmeStep(path, "TransferFirmware", record(progress), [&](sPHYDRVINFO& drive, uint32_t bus) {
    uint8_t slot = 0;
    if (TransferFirmware_NvmeBus(drive, buffer, size, slot, progress) != 0) return int32_t(FAIL);
    qDebug().noquote() << "StorageApi::ActiveFirmware " << QString::fromStdString(BusTypeToString(bus));
    return ActiveFirmware_NvmeBus(drive, slot);
  });
}

eRetCode TransferFirmware(const std::string& path, const char* file, uint8_t& slot, volatile sProgress* progress) {
  qDebug() << "StorageApi::TransferFirmware file: " << file;
  if (!startRecord(progress, 1)) return INVALID_ARG;
  sProgress* p = record(progress);
  if (!file) {
    p->finish(FAIL);
    return INVALID_ARG;
  }
  if (refusesDriveZero(path, p, true)) return FAIL;
  return runNvmeStep(path, "TransferFirmware", p, [&](sPHYDRVINFO& drive, uint32_t) {
    return TransferFirmware_NvmeBus(drive, file, slot, progress);
  });
}

eRetCode TransferFirmware(const std::string& path, const char* buffer, uint64_t size, uint8_t& slot,
                          volatile sProgress* progress) {
  qDebug() << "StorageApi::TransferFirmware";
  if (!startRecord(progress, size)) return INVALID_ARG;
  sProgress* p = record(progress);
  if (refusesDriveZero(path, p, true)) return FAIL;
  return runNvmeStep(path, "TransferFirmware", p, [&](sPHYDRVINFO& drive, uint32_t) {
    return TransferFirmware_NvmeBus(drive, buffer, size, slot, progress);
  });
}

eRetCode ActiveFirmware(const std::string& path, const uint8_t& slot, volatile sProgress* progress) {
  qDebug() << "StorageApi::ActiveFirmware";
  if (!startRecord(progress, 1)) return INVALID_ARG;
  sProgress* p = record(progress);
  if (refusesDriveZero(path, p, false)) return FAIL;
  return runNvmeStep(path, "ActiveFirmware", p,
                     [&](sPHYDRVINFO& drive, uint32_t) { return ActiveFirmware_NvmeBus(drive, slot); });
}

}  // namespace StorageApi
