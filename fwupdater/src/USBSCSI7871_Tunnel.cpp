// The bridge's NVMe tunnel in its USB3 and USB4 flavours, the command blocks carried through it and
// the access key.
#include <QDebug>
#include <climits>
#include <cstring>
#include <vector>

#include "GlobalInfo.h"
#include "USBSCSI7871.h"
#include "VendorBlock.h"

using namespace fwupdater;

namespace {

constexpr unsigned char kJumpSubCommand = 0x02;
constexpr unsigned char kCommandBlockSubCommand = 0x66;
constexpr unsigned char kSystemInfoSubCommand = 0x80;
// Completion entry byte 15 carries the failure.
constexpr size_t kCompletionFailureAt = 15;

// 06 FE <sub-code>, the length in 512-byte units (bytes 3-4) and in bytes (5-8), big-endian.
void usb3Cdb(unsigned char* cdb, unsigned char subCode, unsigned length) {
  std::memset(cdb, 0, 16);
  cdb[0] = 0x06;
  cdb[1] = 0xFE;
  cdb[2] = subCode;
  const unsigned units = length >> 9;
  cdb[3] = static_cast<unsigned char>(units >> 8);
  cdb[4] = static_cast<unsigned char>(units);
  putBe32(&cdb[5], length);
}

// <op> FE 00 <sub-code>, the byte count big-endian in bytes 6-9.
void usb4Cdb(unsigned char* cdb, unsigned char op, unsigned char subCode, unsigned count) {
  std::memset(cdb, 0, 16);
  cdb[0] = op;
  cdb[1] = 0xFE;
  cdb[3] = subCode;
  putBe32(&cdb[6], count);
}

int completionStatus(const unsigned char* completion, int fetchResult) {
  return completion[kCompletionFailureAt] != 0 ? 1 : fetchResult;
}

}  // namespace

// --- USB3 tunnel ---

int USBSCSI7871::SCSISendSQ(unsigned char* block, int timeout) {
  unsigned char cdb[16];
  usb3Cdb(cdb, 0xC0, kCommandBlockBytes);
  return doSendSCSICommand(cdb, 0, block, kCommandBlockBytes, timeout);
}

int USBSCSI7871::SCSIWriteReadData(bool read, unsigned char* data, unsigned length, int timeout) {
  unsigned char cdb[16];
  // Without data the phase is a write of nothing.
  const bool in = read && length != 0;
  usb3Cdb(cdb, in ? 0xC2 : 0xC1, length);
  // The phase tells the drive its length: a data-in phase that answers less is no answer.
  return doSendSCSICommand(cdb, in ? 1 : 0, data, static_cast<int>(length), timeout, true);
}

int USBSCSI7871::SCSIReadCQ(unsigned char* completion, int timeout) {
  unsigned char cdb[16];
  usb3Cdb(cdb, 0xC3, kCommandBlockBytes);
  // A completion cut short would leave its failure byte as the buffer had it.
  return completionStatus(completion, doSendSCSICommand(cdb, 1, completion, kCommandBlockBytes, timeout, true));
}

int USBSCSI7871::Nvme3PassVenderCmd(unsigned char* block, unsigned char* data, int length, int direction,
                                    int timeout) {
  if (direction != kToDrive && direction != kFromDrive && direction != kNoData) {
    reportMisuse("tunnel direction");
    return -2;
  }
  if (length < 0) {
    reportMisuse("tunnel length");
    return -2;
  }
  // A failed submission shows in the completion.
  (void)SCSISendSQ(block, kFixedTimeoutSeconds);
  int result = 0;
  if (direction == kFromDrive)
    result = SCSIWriteReadData(true, data, static_cast<unsigned>(length), timeout);
  else if (direction == kToDrive)
    result = SCSIWriteReadData(false, data, static_cast<unsigned>(length), timeout);
  else
    result = SCSIWriteReadData(false, nullptr, 0, timeout);
  // The jump leaves the burner: nothing is left on the drive's side to complete it.
  if (m_runningMode == GlobalInfo::BURNER_MODE && block[kSubCommandAt] == kJumpSubCommand) {
    qDebug() << "!!!!!!!!!!!!!!!!!!!!! Don't transfer C3 command";
    return result;
  }
  // The completion is fetched in any case, so that the bridge is done with the block; a data phase
  // that failed fails the command even when the drive completes it without an error (data it never
  // received, or did not send).
  unsigned char completion[kCommandBlockBytes] = {};
  const int completed = SCSIReadCQ(completion, kFixedTimeoutSeconds);
  return completed != 0 ? completed : result;
}

// --- USB4 tunnel ---

int USBSCSI7871::SCSISendSQ_U4(unsigned char* entry, int timeout) {
  unsigned char cdb[16];
  usb4Cdb(cdb, 0xB5, 0xC0, kSubmissionEntryBytes);
  return doSendSCSICommand(cdb, 0, entry, kSubmissionEntryBytes, timeout);
}

int USBSCSI7871::SCSIWriteData_U4(unsigned char* data, unsigned length, int timeout) {
  unsigned char cdb[16];
  usb4Cdb(cdb, 0xB5, 0xC1, length);
  return doSendSCSICommand(cdb, 0, data, static_cast<int>(length), timeout);
}

int USBSCSI7871::SCSIReadData_U4(unsigned char* data, unsigned length, int timeout) {
  unsigned char cdb[16];
  usb4Cdb(cdb, 0xA2, 0xC2, length);
  return doSendSCSICommand(cdb, 1, data, static_cast<int>(length), timeout, true);
}

int USBSCSI7871::SCSITrigger_U4(int timeout) {
  unsigned char cdb[16];
  usb4Cdb(cdb, 0xB5, 0xC1, kCommandBlockBytes);
  unsigned char zeros[kCommandBlockBytes] = {};
  return doSendSCSICommand(cdb, 0, zeros, kCommandBlockBytes, timeout);
}

int USBSCSI7871::SCSIReadCQ_U4(unsigned char* completion, int timeout) {
  unsigned char cdb[16];
  usb4Cdb(cdb, 0xA2, 0xC3, kCompletionEntryBytes);
  return completionStatus(completion,
                          doSendSCSICommand(cdb, 1, completion, kCompletionEntryBytes, timeout, true));
}

int USBSCSI7871::Nvme3PassVenderCmd_U4(unsigned char* entry, unsigned char* data, int length, int direction,
                                       int timeout) {
  if (length < 0) {
    reportMisuse("tunnel length");
    return -2;
  }
  // A failed submission shows in the completion.
  (void)SCSISendSQ_U4(entry, timeout);
  int result = 0;
  if (direction == kFromDrive)
    result = SCSIReadData_U4(data, static_cast<unsigned>(length), timeout);
  else if (direction == kNoData)
    result = SCSITrigger_U4(timeout);
  else
    result = SCSIWriteData_U4(data, static_cast<unsigned>(length), timeout);
  if (result != 0) return result;
  unsigned char completion[kCompletionEntryBytes] = {};
  return SCSIReadCQ_U4(completion, kFixedTimeoutSeconds);
}

int USBSCSI7871::Get_Running_Mode_7871_U4() {
  unsigned char block[kCommandBlockBytes] = {};
  block[0] = kOpcodeFromDrive;
  putLe32(&block[40], kSystemInfoBytes / 4);
  block[kSubCommandAt] = kSystemInfoSubCommand;
  std::vector<unsigned char> info(kSystemInfoBytes, 0);
  const int result = Nvme3PassVenderCmd_U4(block, info.data(), kSystemInfoBytes, kFromDrive, kFixedTimeoutSeconds);
  if (result != 0) {
    qDebug() << "~~~~~~~~~~~~~~~~~~~~~~~~ Read System Info  fail, result: " << result;
    return GlobalInfo::fw_not_support;
  }
  // Byte 148 is the firmware's state; outside the firmware the code names itself at 412.
  const unsigned char state = info[148];
  const unsigned char code = info[412];
  int mode = GlobalInfo::fw_not_support;
  if (state == 3 || state == 4)
    mode = GlobalInfo::FW_MODE;
  else if (state == 2)
    mode = GlobalInfo::RDT_MODE;
  else if (state == 1)
    mode = GlobalInfo::BURNER_MODE;
  else if (code == 'R')
    mode = GlobalInfo::BOOTCODE_MODE;
  else if (code == 'B' && (state == 0 || state == 255))
    mode = GlobalInfo::BURNER_MODE;
  else if (state == 0 || state == 255)
    mode = GlobalInfo::BOOTCODE_MODE;
  m_runningMode = mode;
  return mode;
}

// --- Command blocks ---

bool USBSCSI7871::BuildNvmeVendor(unsigned char* out, int length, int direction) {
  std::memset(out, 0, kCommandBlockBytes);
  unsigned char opcode = 0;
  switch (direction) {
    case kNoData:
      opcode = kOpcodeNoData;
      break;
    case kToDrive:
      opcode = kOpcodeToDrive;
      break;
    case kFromDrive:
      opcode = kOpcodeFromDrive;
      break;
    default:
      reportMisuse("command block direction");
      return false;
  }
  out[0] = opcode;
  out[kSubCommandAt] = kCommandBlockSubCommand;
  putLe32(&out[52], static_cast<uint32_t>(length));
  putLe32(&out[40], static_cast<uint32_t>(length) / 4);
  return true;
}

int USBSCSI7871::Issue512CdbCmd(unsigned char* commandBlock, unsigned char* data, int length, int kind,
                                int timeout) {
  if (kind < 0 || kind > 2) {
    reportMisuse("command block kind");
    return -2;
  }
  if (length < 0 || length > INT_MAX - kCommandBlockBytes) {
    reportMisuse("command block length");
    return -2;
  }
  unsigned char vendor[kCommandBlockBytes];
  if (kind == 0) {
    // The data out ride behind the block in one transfer.
    std::vector<unsigned char> whole(static_cast<size_t>(length) + kCommandBlockBytes, 0);
    std::memcpy(whole.data(), commandBlock, kCommandBlockBytes);
    if (length > 0) std::memcpy(whole.data() + kCommandBlockBytes, data, static_cast<size_t>(length));
    const int total = length + kCommandBlockBytes;
    BuildNvmeVendor(vendor, total, kToDrive);
    return Nvme3PassVenderCmd(vendor, whole.data(), total, kToDrive, timeout) == 0 ? 0 : -2;
  }
  BuildNvmeVendor(vendor, kCommandBlockBytes, kToDrive);
  const int sent = Nvme3PassVenderCmd(vendor, commandBlock, kCommandBlockBytes, kToDrive, timeout);
  if (kind == 2 || length == 0) return sent == 0 ? 0 : -2;
  BuildNvmeVendor(vendor, length, kFromDrive);
  const int read = Nvme3PassVenderCmd(vendor, data, length, kFromDrive, timeout);
  // Two failures of opposite signs must not add up to success.
  return sent == 0 && read == 0 ? 0 : -2;
}

// --- Access key ---

int USBSCSI7871::USB_SetAPKey() {
  unsigned char block[kCommandBlockBytes] = {};
  block[0] = kOpcodeNoData;
  putLe32(&block[52], kAccessKey);
  return Nvme3PassVenderCmd(block, nullptr, 0, kToDrive, kFixedTimeoutSeconds);
}

int USBSCSI7871::USB_SetAPKey_U4() {
  unsigned char block[kCommandBlockBytes] = {};
  block[0] = kOpcodeNoData;
  putLe32(&block[52], kAccessKey);
  return Nvme3PassVenderCmd_U4(block, nullptr, 0, kNoData, kFixedTimeoutSeconds);
}
