// The vendor firmware download: the whole firmware file handed to the drive's own firmware, which
// stores and activates it. W35 drives and the W62 bridge's USB3 mode take it through WRITE BUFFER;
// the bridge's USB4 mode through the NVMe firmware download and commit, checked against the
// firmware slot log. No log file: every line goes to the debug output.
#include <QByteArray>
#include <QDebug>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "VendorBlock.h"
#include "W35FWUpdater.h"

using namespace fwupdater;

namespace {

constexpr size_t kTransferBufferBytes = 512 * 1024;
constexpr int kChunkBytes = 4096;
// The W35's firmware file ends in a block the drive does not take.
constexpr int kW35UnsentTailBytes = 6144;
// WRITE BUFFER carries the offset in three bytes: a chunk must start below 16 MiB.
constexpr int kMaxWriteBufferBytes = 1 << 24;
// WRITE BUFFER time-outs, in seconds.
constexpr int kW35Timeout = 10;
constexpr int kW62Usb3Timeout = 1000;
constexpr int kInquiryBytes = 255;
constexpr int kIdentifyBytes = 4096;
constexpr size_t kFwugAt = 319;
constexpr int kFwugUnitBytes = 4096;
constexpr unsigned char kFirmwareSlotLog = 0x03;
constexpr int kSlotLogBytes = 512;
constexpr int kSlots = 7;
constexpr int kRevisionBytes = 8;
// The slot the image goes to, and commit action 1: replace the slot's image, activate it at the
// next reset.
constexpr unsigned char kTargetSlot = 1;
constexpr unsigned char kReplaceAndActivateAtReset = 1;
constexpr size_t kChipNameAt = 400;
constexpr char kUsb4ChipName[] = "ZI9452";
constexpr size_t kProductAt = 16;
constexpr size_t kFirmwareMarkerAt = 127;
constexpr unsigned char kFirmwareMarker = 0xBA;
constexpr unsigned char kFirmwareBurnerMarker = 0xBB;

// Reads the whole file: 0, 14 when it cannot be opened or read, 16 when it is empty or too large
// for the download's int sizes.
int readFirmwareFile(const char* path, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (!path) return GlobalInfo::_FW_NOT_EXIST;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return GlobalInfo::_FW_NOT_EXIST;
  int result = 0;
  if (std::fseek(file, 0, SEEK_END) != 0) {
    result = GlobalInfo::_FW_NOT_EXIST;
  } else {
    const long size = std::ftell(file);
    if (size < 0) {
      result = GlobalInfo::_FW_NOT_EXIST;
    } else if (size == 0 || size > INT_MAX - kChunkBytes * 255) {
      // Too large leaves room for the USB4 image's padding.
      result = GlobalInfo::_FW_SIZE;
    } else {
      bytes.resize(static_cast<size_t>(size));
      std::rewind(file);
      if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) result = GlobalInfo::_FW_NOT_EXIST;
    }
  }
  std::fclose(file);
  if (result != 0) bytes.clear();
  return result;
}

// The first `byteCount` bytes of `file` through WRITE BUFFER in chunks of 4096 at their offsets,
// then the activation: 0, 49 a chunk refused, 50 the activation refused. With `progress`, the
// USB3 bridge's lines of how far it got. The callers check that the offsets reach the end.
int chunkedDownload(USBSCSI7871& command, const std::vector<unsigned char>& file, int byteCount, int timeout,
                    bool progress) {
  std::vector<unsigned char> transfer(kTransferBufferBytes, 0);
  const int fileSize = static_cast<int>(file.size());
  for (int offset = 0, loop = 0;; offset += kChunkBytes, ++loop) {
    const int remaining = byteCount - offset;
    const bool last = remaining <= kChunkBytes;
    const int length = last ? remaining : kChunkBytes;
    if (length > 0) std::memcpy(transfer.data(), file.data() + offset, static_cast<size_t>(length));
    if (progress) {
      const int sent = offset + length;
      qDebug().noquote() << QString::asprintf("!!!!~~~~~~~~~~~~~~~write FW bin %d/%d(%.2f%%)\r\n", sent, fileSize,
                                              100.0 * sent / fileSize);
    }
    const unsigned char* t = transfer.data();
    qDebug().noquote() << QString::asprintf(
        "DLMC(loop:%d): %02x %02x %02x %02x %02x %02x %02x %02x ......,   len:%d, offset: 0x%x\r\n", loop, t[0], t[1],
        t[2], t[3], t[4], t[5], t[6], t[7], length, static_cast<unsigned>(offset));
    if (command.SCSI_DLMC(transfer.data(), length, offset, timeout) != 0) return GlobalInfo::_DLMC_WRITE_FW_FAIL;
    if (!last) continue;
    if (progress) qDebug().noquote() << "Activate FW bin";
    if (command.SCSI_DLMC(transfer.data(), 0, 0, timeout) != 0) return GlobalInfo::_DLMC_WRITE_LAST_FW_FAIL;
    return 0;
  }
}

// The USB3 side's running mode check: 0 when the drive runs its firmware, else 1 (the mode it
// reported stored with 0 counted as 1).
int firmwareRunning(USBSCSI7871& command, int& runningMode) {
  const int mode = command.Get_Running_Mode_7871();
  runningMode = mode == GlobalInfo::get_running_mode_fail ? GlobalInfo::fw_not_support : mode;
  return runningMode == GlobalInfo::FW_MODE ? 0 : GlobalInfo::_NOT_FW_MODE;
}

}  // namespace

int W35FWUpdater::DLMC_W35(char* driveNumber, char* firmwarePath) {
  return onDrive(driveNumber, [&]() -> int {
    // The file is checked before anything goes to the drive, so that a file that cannot be sent
    // leaves the drive's firmware-name check as it was.
    std::vector<unsigned char> file;
    if (const int r = readFirmwareFile(firmwarePath, file)) return r;
    // A file no longer than its unsent tail holds no image. Sending "nothing" would go on the
    // wire as the activation and could activate what an earlier, broken-off download left.
    if (static_cast<int>(file.size()) <= kW35UnsentTailBytes) return GlobalInfo::_FW_SIZE;
    // Beyond the offsets' reach the drive would be left holding 16 MiB it never activates.
    if (static_cast<int>(file.size()) - kW35UnsentTailBytes > kMaxWriteBufferBytes) return GlobalInfo::_FW_SIZE;
    if (m_command->USB_SetAPKey() != 0) return GlobalInfo::_APKEY_FAIL;
    if (const int r = firmwareRunning(*m_command, m_runningMode)) return r;
    if (m_command->DLMC_NocheckFWName() != 0) return GlobalInfo::_DLMC_NO_CHECK_FW_NAME_FAIL;
    return chunkedDownload(*m_command, file, static_cast<int>(file.size()) - kW35UnsentTailBytes, kW35Timeout, false);
  });
}

int W35FWUpdater::DLMC_W62(char* driveNumber, char* firmwarePath) {
  return onDrive(driveNumber, [&]() -> int {
    // Read first: an unreadable or empty file is refused before any command is sent, in both
    // modes (the USB4 path would otherwise commit an image it never downloaded).
    std::vector<unsigned char> file;
    if (const int r = readFirmwareFile(firmwarePath, file)) return r;
    switch (Check_U3U4_Mode()) {
      case 0:
        return DLMC_W62_U3(firmwarePath);
      case 1:
        return DLMC_W62_U4(file.data(), static_cast<int>(file.size()));
      default:
        return GlobalInfo::_Check_U3U4Mode_FAIL;
    }
  });
}

int W35FWUpdater::Check_U3U4_Mode() {
  qDebug().noquote() << "!!!!~~~~~~~~~~~~~~~~~Check U3U4 Mode";
  if (!m_command) return GlobalInfo::_INQUIRY_FAIL;
  unsigned char inquiry[kInquiryBufferBytes];
  if (m_command->Inquiry(inquiry, true, kInquiryBytes) != 0) return GlobalInfo::_INQUIRY_FAIL;
  qDebug().noquote() << "~~~~~~~~~~~~~~~~~~~~~~~~ _static_Inquiry done, result: " << 0;
  if (std::memcmp(inquiry + 8, "NVMe", 4) != 0) {
    // The SCSI bridge: a 7871 drive in its firmware, a firmware burner or its boot code.
    const unsigned char marker = inquiry[kFirmwareMarkerAt];
    if (marker == kFirmwareMarker || marker == kFirmwareBurnerMarker ||
        std::memcmp(inquiry + kProductAt, "7871 PRAM", 9) == 0)
      return 0;
    return GlobalInfo::_U3U4_not_support;
  }
  if (const int r = m_command->USB_SetAPKey_U4()) {
    qDebug().noquote() << "~~~~~~~~~~~~~~~~~~~~~~~~ Set AP KEY  fail, result: " << r;
    return GlobalInfo::_APKEY_FAIL;
  }
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeFromDrive, kSystemInfoBytes, 0x80);
  std::vector<unsigned char> info(kSystemInfoBytes, 0);
  if (const int r = m_command->Nvme3PassVenderCmd_U4(block, info.data(), kSystemInfoBytes, kFromDrive,
                                                     kFixedTimeoutSeconds)) {
    qDebug().noquote() << "~~~~~~~~~~~~~~~~~~~~~~~~ Read System Info  fail, result: " << r;
    return GlobalInfo::_READ_SYSINFO;
  }
  return std::memcmp(info.data() + kChipNameAt, kUsb4ChipName, 6) == 0 ? 1 : GlobalInfo::_U3U4_not_support;
}

int W35FWUpdater::DLMC_W62_U3(char* firmwarePath) {
  if (!m_command) return GlobalInfo::_OPEN_HANDLE_FAIL;
  // The file first, as in the download's other paths.
  std::vector<unsigned char> file;
  if (const int r = readFirmwareFile(firmwarePath, file)) return r;
  if (static_cast<int>(file.size()) > kMaxWriteBufferBytes) return GlobalInfo::_FW_SIZE;
  if (m_command->USB_SetAPKey() != 0) return GlobalInfo::_APKEY_FAIL;
  if (const int r = firmwareRunning(*m_command, m_runningMode)) return r;
  return chunkedDownload(*m_command, file, static_cast<int>(file.size()), kW62Usb3Timeout, true);
}

int W35FWUpdater::DLMC_W62_U4(unsigned char* image, int size) {
  // Nothing to download would commit whatever the slot's download buffer held.
  if (!image || size <= 0) return GlobalInfo::_FW_SIZE;
  if (!m_command) return GlobalInfo::_OPEN_HANDLE_FAIL;
  if (m_command->USB_SetAPKey_U4() != 0) return GlobalInfo::_APKEY_FAIL;
  // Kept as reported: this path is the one that does not count 0 as 1.
  m_runningMode = m_command->Get_Running_Mode_7871_U4();
  if (m_runningMode != GlobalInfo::FW_MODE) return GlobalInfo::_NOT_FW_MODE;

  std::vector<unsigned char> identify(kIdentifyBytes, 0);
  if (m_command->Vuc_Identify(1, 0, identify.data(), kIdentifyBytes, 0) != 0)
    return GlobalInfo::_GET_IDENTIFY_CTL_FAIL;
  const int fwug = identify[kFwugAt];
  const int chunk = fwug >= 1 && fwug <= 254 ? fwug * kFwugUnitBytes : kFwugUnitBytes;
  const size_t padded = (static_cast<size_t>(size) + chunk - 1) / chunk * chunk;
  if (padded > static_cast<size_t>(INT_MAX)) return GlobalInfo::_FW_SIZE;
  std::vector<unsigned char> paddedImage(padded, 0);
  std::memcpy(paddedImage.data(), image, static_cast<size_t>(size));

  unsigned char log[kSlotLogBytes] = {};
  if (m_command->Vuc_Get_Log_Page_Loop(kFirmwareSlotLog, 0, 0, log, kSlotLogBytes) != 0)
    return GlobalInfo::_GET_LOG_PAGE_FAIL;
  Show_FW_Slot_Info(log);
  const int activeBefore = log[0] & 0x07;

  if (m_command->Vuc_Download_Image_Loop(paddedImage.data(), static_cast<int>(padded), chunk) != 0)
    return GlobalInfo::_DOWNLOAD_IMG_LOOP_FAIL;
  if (m_command->Vuc_Commit_Image(kTargetSlot, kReplaceAndActivateAtReset, 0) != 0)
    return GlobalInfo::_COMMIT_IMG_LOOP_FAIL;

  Log("Dump Get Log Page - Firmware Slot Information Log", true);
  std::memset(log, 0, sizeof log);
  if (m_command->Vuc_Get_Log_Page_Loop(kFirmwareSlotLog, 0, 0, log, kSlotLogBytes) != 0)
    return GlobalInfo::_GET_LOG_PAGE_FAIL;
  Show_FW_Slot_Info(log);
  if ((log[0] & 0x07) != activeBefore) return GlobalInfo::_DLMC_CHECK_FW_SLOT_INFO_FAIL;
  const int nextActive = (log[0] >> 4) & 0x07;
  if (nextActive != kTargetSlot) {
    Log(QString("Next Active Not %1(current is %2)").arg(kTargetSlot).arg(nextActive), true);
    return GlobalInfo::_DLMC_CHECK_FW_SLOT_NEXT_ACTIVE_FAIL;
  }
  const unsigned char* revision = log + kRevisionBytes * kTargetSlot;
  if (std::all_of(revision, revision + kRevisionBytes, [](unsigned char b) { return b == 0; }))
    return GlobalInfo::_DLMC_CHECK_FW_SLOT_FWNAME_EMPTY;
  return 0;
}

void W35FWUpdater::Show_FW_Slot_Info(unsigned char* logPage) {
  qDebug().noquote() << "[Info] Firmware Slot Information Log";
  qDebug().noquote() << QString("  0:0  | Active Firmware Info : FirmwareSlot               | %1").arg(logPage[0] & 0x07);
  qDebug().noquote() << QString("  0:0  | Active Firmware Info : NextActive                 | %1")
                            .arg((logPage[0] >> 4) & 0x07);
  for (int slot = 1; slot <= kSlots; ++slot) {
    const int first = kRevisionBytes * slot;
    const QByteArray range = QByteArray::number(first + kRevisionBytes - 1) + ':' + QByteArray::number(first);
    qDebug().noquote() << QString::asprintf(" %-5s | Firmware Revision for Slot %d                      | %.*s",
                                            range.constData(), slot, kRevisionBytes,
                                            reinterpret_cast<const char*>(logPage + first));
  }
}
