// The controller's vendor commands sent as CDBs or as tunnelled blocks: the direct ones of the
// firmware, those whose path the running mode chooses, and the tunnel's own, USB4 included.
#include <QDebug>
#include <algorithm>
#include <cstring>
#include <vector>

#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "VendorBlock.h"

using namespace fwupdater;

namespace {

constexpr int kTimeout = kFixedTimeoutSeconds;
// The jump through the tunnel waits for the target code to come up.
constexpr int kJumpTunnelTimeout = 30000;
constexpr DWORD kJumpPauseMs = 100;
constexpr int kNameCheckTimeout = 10;
constexpr int kProgramMemoryTimeout = 30;
constexpr int kPageListBytes = 255;
constexpr int kVersionPageBytes = 528;
constexpr int kCleared = 512;
constexpr int kLogPiece = 4096;
// WRITE BUFFER carries offset and length in three bytes each.
constexpr int kMaxWriteBufferField = 0xFFFFFF;

constexpr unsigned char kJumpSubCommand = 0x02;
constexpr unsigned char kSystemInfoSubCommand = 0x80;
constexpr unsigned char kAuxReadSubCommand = 0x81;
constexpr unsigned char kEfuseArgument = 0x90;
constexpr unsigned char kFlashIdsSubCommand = 0x90;
constexpr size_t kFlashIdsEntrySizeAt = 59;
constexpr unsigned char kEccSubCommand = 0x50;
constexpr unsigned char kSramSubCommand = 0xA0;
constexpr unsigned char kNameCheckSubCommand = 0x85;
constexpr unsigned char kNameCheckOff = 0x12;
constexpr unsigned char kProgramSubCommand = 0x12;
constexpr size_t kChunkIndexAt = 54;
// The standard NVMe commands: FFh in the sub-command byte, the opcode in the next.
constexpr unsigned char kNvmeCommand = 0xFF;
constexpr unsigned char kNvmeIdentify = 0x06;
constexpr unsigned char kNvmeGetLogPage = 0x02;
constexpr unsigned char kNvmeDownload = 0x11;
constexpr unsigned char kNvmeCommit = 0x10;

// The flash IDs: 16 bytes for each of 32 CEs; the RDT code packs 8 bytes a CE.
constexpr int kIdEntryBytes = 16;
constexpr int kPackedIdBytes = 8;
constexpr int kIdEntries = 32;
constexpr int kBootCodeIdAt = 384;
constexpr int kBootCodeIdBytes = 6;

void cdb16(unsigned char* cdb, std::initializer_list<unsigned char> head) {
  std::memset(cdb, 0, 16);
  std::copy(head.begin(), head.end(), cdb);
}

// The first three ID bytes (maker and device) are all zero: no flash answered on that CE.
bool emptyId(const unsigned char* entry) {
  return entry[0] == 0 && entry[1] == 0 && entry[2] == 0;
}
bool fullId(const unsigned char* entry) {
  return entry[0] != 0 && entry[1] != 0 && entry[2] != 0;
}

}  // namespace

// --- Direct commands ---

int USBSCSI7871::SyncCache() {
  unsigned char cdb[16];
  cdb16(cdb, {0x35});
  return doSendSCSICommand(cdb, 0, nullptr, 0, kTimeout);
}

int USBSCSI7871::ST_Relink(unsigned char value) {
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0x00, 0xCD, value});
  return doSendSCSICommand(cdb, 0, nullptr, 0, kTimeout);
}

int USBSCSI7871::NT_ReadAllInfo(unsigned char* buffer) {
  if (!buffer) return 1;
  std::memset(buffer, 0, kCleared);
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0x00, 0xB1});
  return doSendSCSICommand(cdb, 1, buffer, kInfoBlockBytes, kTimeout, true);
}

int USBSCSI7871::NT_WriteInfoBlock(unsigned char* buffer) {
  if (!buffer) return 1;
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0x06, 0x01});
  return doSendSCSICommand(cdb, 0, buffer, kInfoBlockBytes, kTimeout);
}

int USBSCSI7871::USB_ReadPadPage(unsigned char* buffer, int length) {
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0x00, 0xFD, 0x14});
  return doSendSCSICommand(cdb, 1, buffer, length, kTimeout);
}

int USBSCSI7871::NT_InquiryPageCode(unsigned char* buffer) {
  unsigned char cdb[16];
  cdb16(cdb, {0x12, 0x01, 0x00, 0x00, kPageListBytes, 0x00});
  return doSendSCSICommand(cdb, 1, buffer, kPageListBytes, kTimeout);
}

int USBSCSI7871::NT_ReadVersionPage_All(unsigned char* buffer) {
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0x05});
  return doSendSCSICommand(cdb, 1, buffer, kVersionPageBytes, kTimeout, true);
}

int USBSCSI7871::NT_ReadFWVersion(USBSCSI7871* object, int, unsigned char* buffer) {
  if (!buffer || !object) return 1;
  std::memset(buffer, 0, kCleared);
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0x00, 0x80});
  return object->doSendSCSICommand(cdb, 1, buffer, kSystemInfoBytes, kTimeout, true);
}

int USBSCSI7871::USB_switchPowerTower(bool on) {
  unsigned char cdb[16];
  cdb16(cdb, {0x06, 0xF0, 0x08, 0x00, 0x55, 0xFF, static_cast<unsigned char>(on ? 0xFF : 0x00)});
  return doSendSCSICommand(cdb, 0, nullptr, 0, kTimeout);
}

int USBSCSI7871::SCSI_DLMC(unsigned char* data, int length, int offset, int timeout) {
  if (length < 0 || length > kMaxWriteBufferField || offset < 0 || offset > kMaxWriteBufferField)
    return ERROR_INVALID_PARAMETER;
  // With data: download with offsets, save, defer activation; without: activate what came.
  unsigned char cdb[16];
  cdb16(cdb, {0x3B, static_cast<unsigned char>(length > 0 ? 0x0E : 0x0F)});
  putBe24(&cdb[3], static_cast<uint32_t>(offset));
  putBe24(&cdb[6], static_cast<uint32_t>(length));
  return doSendSCSICommand(cdb, 0, length > 0 ? data : nullptr, length, timeout);
}

// --- Commands whose path the running mode chooses ---

int USBSCSI7871::NT_ReadSystemInfo(unsigned char* buffer) {
  if (!buffer) return 1;
  if (m_runningMode == GlobalInfo::FW_MODE) {
    std::memset(buffer, 0, kSystemInfoBytes);
    unsigned char cdb[16];
    cdb16(cdb, {0x06, 0x00, 0x80});
    const int result = doSendSCSICommand(cdb, 1, buffer, kSystemInfoBytes, kTimeout, true);
    qDebug() << "!!!!~~~~~~~~~~~~~~~~~ReadSystemInfo result:" << result;
    return result;
  }
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeFromDrive, kSystemInfoBytes, kSystemInfoSubCommand);
  const int result = Nvme3PassVenderCmd(block, buffer, kSystemInfoBytes, kFromDrive, kTimeout);
  qDebug() << "!!!!~~~~~~~~~~~~~~~~~ReadSystemInfo Nvme3PassVenderCmd result:" << result;
  return result;
}

int USBSCSI7871::USB_ISPJumpCode(int target) {
  int result = 0;
  if (m_runningMode == GlobalInfo::FW_MODE) {
    unsigned char cdb[16];
    cdb16(cdb, {0x06, 0xB3, static_cast<unsigned char>(target)});
    result = doSendSCSICommand(cdb, 0, nullptr, 0, kTimeout);
  } else {
    unsigned char block[kCommandBlockBytes];
    vendorBlock(block, kOpcodeNoData, 0, kJumpSubCommand, static_cast<unsigned char>(target));
    result = Nvme3PassVenderCmd(block, nullptr, 0, kNoData, kJumpTunnelTimeout);
  }
  Sleep(kJumpPauseMs);
  return result;
}

int USBSCSI7871::NT_GetFlashExtendID(unsigned char* buffer) {
  if (m_runningMode != GlobalInfo::FW_MODE && USB_SetAPKey() != 0) return GlobalInfo::_APKEY_FAIL;
  Get_Running_Mode_7871();
  unsigned char block[kCommandBlockBytes];
  switch (m_runningMode) {
    case GlobalInfo::RDT_MODE: {
      vendorBlock(block, kOpcodeFromDrive, kFlashIdBytes, kFlashIdsSubCommand);
      block[kFlashIdsEntrySizeAt] = kPackedIdBytes;
      unsigned char packed[kFlashIdBytes] = {};
      const int result = Nvme3PassVenderCmd(block, packed, kFlashIdBytes, kFromDrive, kTimeout);
      std::memset(buffer, 0, kFlashIdBytes);
      for (int ce = 0; ce < kIdEntries; ++ce)
        std::memcpy(buffer + ce * kIdEntryBytes, packed + ce * kPackedIdBytes, kPackedIdBytes);
      // CE 0 leads: when it is empty the next populated entry takes its place.
      unsigned char* const e0 = buffer;
      unsigned char* const e1 = buffer + kIdEntryBytes;
      const unsigned char* const e2 = buffer + 2 * kIdEntryBytes;
      if (emptyId(e0)) {
        std::memcpy(e0, e1, kIdEntryBytes);
        std::memset(e1, 0, kIdEntryBytes);
      }
      if (emptyId(e0) && fullId(e2)) std::memcpy(e0, e2, kIdEntryBytes);
      return result;
    }
    case GlobalInfo::BOOTCODE_MODE: {
      vendorBlock(block, kOpcodeFromDrive, kFlashIdBytes, kSystemInfoSubCommand);
      const int result = Nvme3PassVenderCmd(block, buffer, kFlashIdBytes, kFromDrive, kTimeout);
      std::memmove(buffer, buffer + kBootCodeIdAt, kBootCodeIdBytes);
      return result;
    }
    case GlobalInfo::FW_MODE: {
      unsigned char cdb[16];
      cdb16(cdb, {0x06, 0x56});
      return doSendSCSICommand(cdb, 1, buffer, kFlashIdBytes, kTimeout, true);
    }
    default: {
      unsigned char commandBlock[kCommandBlockBytes] = {0x06, 0x56};
      return Issue512CdbCmd(commandBlock, buffer, kFlashIdBytes, 1, 10);
    }
  }
}

int USBSCSI7871::NT_ReadEfuse(int bank, unsigned char* buffer) {
  if (!buffer) return 1;
  switch (m_runningMode) {
    case GlobalInfo::FW_MODE:
    case GlobalInfo::RDT_MODE: {
      std::memset(buffer, 0, kEfuseBankBytes);
      unsigned char cdb[16];
      cdb16(cdb, {0x06, 0x00, 0xFD, 0x16, static_cast<unsigned char>(bank)});
      const int result = doSendSCSICommand(cdb, 1, buffer, kEfuseBankBytes, kTimeout, true);
      qDebug() << "~~~~~~~~~~~~~~~~~~~~~~~~ NT_ReadEfuse result" << result;
      return result;
    }
    case GlobalInfo::FW_BURNER_MODE:
    case GlobalInfo::RMA_BURNER_MODE: {
      unsigned char block[kCommandBlockBytes];
      vendorBlock(block, kOpcodeFromDrive, kEfuseBankBytes, kAuxReadSubCommand, kEfuseArgument);
      block[kDword13At] = static_cast<unsigned char>(bank);
      return Nvme3PassVenderCmd(block, buffer, kEfuseBankBytes, kFromDrive, kTimeout);
    }
    default:
      return 0;
  }
}

// --- Tunnelled commands ---

int USBSCSI7871::Dev_SetEccMode(unsigned char mode) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeToDrive, kCommandBlockBytes, kEccSubCommand, mode);
  unsigned char zeros[kCommandBlockBytes] = {};
  return Nvme3PassVenderCmd(block, zeros, kCommandBlockBytes, kToDrive, kTimeout);
}

int USBSCSI7871::USB_Direct_Read_SRAM(unsigned char* buffer, unsigned long long address, int length) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeFromDrive, static_cast<uint32_t>(length), kSramSubCommand);
  putLe32(block + kDword13At, static_cast<uint32_t>(address));
  return Nvme3PassVenderCmd(block, buffer, length, kFromDrive, kTimeout);
}

int USBSCSI7871::DLMC_NocheckFWName() {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeNoData, 0, kNameCheckSubCommand, kNameCheckOff);
  return Nvme3PassVenderCmd(block, nullptr, 0, kNoData, kNameCheckTimeout);
}

int USBSCSI7871::USB_ISPProgPRAM(unsigned char* chunk, unsigned size, int, bool last, unsigned index) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeToDrive, size, kProgramSubCommand, last ? 4 : 0);
  block[kChunkIndexAt] = static_cast<unsigned char>(index);
  return Nvme3PassVenderCmd(block, chunk, static_cast<int>(size), kToDrive, kTimeout);
}

int USBSCSI7871::USB_ISPProgMEM(unsigned char* chunk, unsigned size, unsigned address, int, bool last,
                                unsigned index) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeToDrive, size, kProgramSubCommand, last ? 6 : 2);
  block[kChunkIndexAt] = static_cast<unsigned char>(index);
  putLe32(block + kDword14At, address);
  return Nvme3PassVenderCmd(block, chunk, static_cast<int>(size), kToDrive, kProgramMemoryTimeout);
}

int USBSCSI7871::Vuc_Identify(unsigned char cns, unsigned char b, unsigned char* buffer, int length, int) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeFromDrive, static_cast<uint32_t>(length), kNvmeCommand, kNvmeIdentify);
  block[kDword13At] = cns;
  block[kDword13At + 1] = b;
  return Nvme3PassVenderCmd_U4(block, buffer, length, kFromDrive, kTimeout);
}

int USBSCSI7871::Vuc_Get_Log_Page(unsigned char logId, unsigned char b, unsigned offset, unsigned char* buffer,
                                  int length) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeFromDrive, static_cast<uint32_t>(length), kNvmeCommand, kNvmeGetLogPage);
  block[kDword13At] = logId;
  block[kDword13At + 1] = b;
  putLe32(block + kDword14At, offset);
  return Nvme3PassVenderCmd_U4(block, buffer, length, kFromDrive, kTimeout);
}

int USBSCSI7871::Vuc_Download_Image(unsigned offset, unsigned char* data, int length) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeToDrive, static_cast<uint32_t>(length), kNvmeCommand, kNvmeDownload);
  putLe32(block + kDword14At, offset / 4);
  return Nvme3PassVenderCmd_U4(block, data, length, kToDrive, kTimeout);
}

int USBSCSI7871::Vuc_Commit_Image(unsigned char slot, unsigned char action, unsigned char bpid) {
  unsigned char block[kCommandBlockBytes];
  vendorBlock(block, kOpcodeNoData, 0, kNvmeCommand, kNvmeCommit);
  block[kDword13At] = static_cast<unsigned char>(slot + 8 * action);
  block[kDword13At + 3] = static_cast<unsigned char>(bpid << 7);
  return Nvme3PassVenderCmd_U4(block, nullptr, 0, kNoData, kTimeout);
}

int USBSCSI7871::Vuc_Get_Log_Page_Loop(unsigned char logId, unsigned char b, unsigned offset, unsigned char* buffer,
                                       int length) {
  for (int done = 0; done < length;) {
    const int piece = std::min(kLogPiece, length - done);
    const int result = Vuc_Get_Log_Page(logId, b, offset + static_cast<unsigned>(done), buffer + done, piece);
    if (result != 0) return result;
    done += piece;
  }
  return 0;
}

int USBSCSI7871::Vuc_Download_Image_Loop(unsigned char* data, int size, int chunk) {
  // A chunk of nothing would never get through the image.
  if (chunk <= 0) return ERROR_INVALID_PARAMETER;
  for (int done = 0; done < size;) {
    const int piece = std::min(chunk, size - done);
    const int result = Vuc_Download_Image(static_cast<unsigned>(done), data + done, piece);
    if (result != 0) return result;
    done += piece;
  }
  return 0;
}
