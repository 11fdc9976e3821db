// The drive's state and its standard SCSI commands (MODE SENSE, REQUEST SENSE, START STOP UNIT,
// TEST UNIT READY), the media-change, write-protect, USB 2/3 and LED commands, the maintenance
// commands that change stored settings, the pass-through of a caller's CDB and the command-block
// mode setter.
#include <cstring>

#include "USBSCSICmd_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "VendorGuardValues.h"

namespace {

constexpr uint32_t kSenseBytes = 18;
constexpr uint32_t kSettingsBlockBytes = 512;
constexpr uint32_t kSendCdbDefaultTimeout = 1200;  // seconds, for a caller that gives none
constexpr size_t kPassThroughRecordBytes = 96;     // the direct record with its sense area

constexpr uint8_t kMarker[3] = {'O', 'r', 'V'};

}  // namespace

int USBSCSICmd_ST::NT_SetCmdBlockMode(uint8_t, HANDLE, char, uint32_t mode) {
  if (mode == _cmdBlockMode) return 1;
  _cmdBlockMode = mode;
  return 0;
}

// ---- Standard SCSI commands ----

int USBSCSICmd_ST::NT_ModeSense(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_ModeSense");
  // Every page (3Fh) with its default values (page control 2); the drive is asked for 296 bytes
  // but only the head of the reply is taken.
  const uint8_t cdb[16] = {0x5A, 0x00, 0xBF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x28};
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 16, kSenseBytes, buffer, kSenseBytes, 10, true);
}

int USBSCSICmd_ST::NT_RequestSense(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_RequestSense");
  const uint8_t cdb[12] = {0x03, 0x00, 0x00, 0x00, kSenseBytes};
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 12, kSenseBytes, buffer, kSenseBytes, 60);
}

int USBSCSICmd_ST::NT_StartStopDrv(bool byHandle, HANDLE handle, char drive, uint8_t eject) {
  DebugPrint("NT_StartStopDrv");
  // LOEJ with START clear ejects; LOEJ with START set loads and starts.
  const uint8_t cdb[16] = {0x1B, 0x00, 0x00, 0x00, static_cast<uint8_t>(eject ? 0x02 : 0x03)};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

// ---- Vendor state commands ----

int USBSCSICmd_ST::NT_MediaChange(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_MediaChange");
  const uint8_t cdb[16] = {0x06, 0x30};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_SetMediaChanged(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_SetMediaChanged");
  const uint8_t cdb[12] = {0x06, 0x30};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_SetMediaChange(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_SetMediaChange");
  const uint8_t cdb[16] = {0x06, 0x10};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, 0, nullptr, 15);
}

int USBSCSICmd_ST::NT_SetWriteProtect(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  DebugPrint("NT_SetWriteProtect");
  const uint8_t cdb[12] = {0x06, 0x31, a, b};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_USB23Switch(bool byHandle, HANDLE handle, char drive, uint8_t value) {
  DebugPrint("NT_USB23Switch");
  const uint8_t cdb[16] = {0x06, 0xCD, value};
  return stcmd::SendThenPause(*this, byHandle, handle, drive, cdb, 16, 1, 0, nullptr, 10, true);
}

int USBSCSICmd_ST::NT_TuningDisk(bool byHandle, HANDLE handle, char drive, uint8_t value) {
  DebugPrint("NT_TuningDisk");
  alignas(8) uint8_t reply[8] = {};
  const uint8_t cdb[12] = {0x0D, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xA5, value};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, sizeof reply, reply, 60);
}

// ---- Maintenance commands ----

int USBSCSICmd_ST::NT_ReviseFWVersion(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_ReviseFWVersion");
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x0E, 0x00, 0x03};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, kSettingsBlockBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NT_Password_Op(bool byHandle, HANDLE handle, char drive, uint8_t operation, uint8_t confirm,
                                  uint8_t* buffer) {
  DebugPrint("NT_Password_Op");
  if (!buffer) return 1;
  uint8_t cdb[12] = {0x0E, 0x00, operation};
  if (confirm) {
    cdb[3] = vendorguard::kPasswordConfirm[0];
    cdb[4] = vendorguard::kPasswordConfirm[1];
  }
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, kSettingsBlockBytes, buffer, 40);
}

int USBSCSICmd_ST::NT_SetCCIDName(bool byHandle, HANDLE handle, char drive, const uint8_t* name) {
  DebugPrint("NT_SetCCIDName");
  if (!name) return 1;
  const uint8_t cdb[12] = {0x06, 0x83, 0x00, kMarker[0], kMarker[1], kMarker[2], name[3], name[2], name[1], name[0]};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_Set_Preformat_BlockRatio(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b,
                                               uint8_t* buffer) {
  DebugPrint("NT_Set_Preformat_BlockRatio");
  // Its head is cleared before the send, so a missing block is refused here, as the sender would.
  if (!buffer) return 1;
  std::memset(buffer, 0, 4);
  const uint8_t cdb[16] = {0x06, 0x25, a, b};
  _skipBankOnce = 1;
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, kSettingsBlockBytes, buffer, 60);
}

int USBSCSICmd_ST::NT_Unlock(char drive) {
  DebugPrint("NT_Unlock");
  const uint8_t cdb[12] = {0x06, 0x1D, 0x00, 0x00, vendorguard::kUnlockCode[0], vendorguard::kUnlockCode[1]};
  return NT_CustomCmd(drive, cdb, 12, 1, 0, nullptr, 10);
}

// ---- The caller's CDB ----

int USBSCSICmd_ST::NT_SendCDB(bool byHandle, HANDLE handle, char drive, const uint8_t* cdb, int32_t cdbLength,
                              int32_t direction, int32_t length, uint8_t* buffer, int32_t timeout) {
  DebugPrint("NT_SendCDB");
  if (!cdb || cdbLength < 0 || cdbLength > 16) return 1;
  // A negative time-out would reach the port as billions of seconds; 0 asks for the default.
  if (timeout < 0) return 1;
  uint8_t block[16] = {};
  std::memcpy(block, cdb, static_cast<size_t>(cdbLength));
  const uint32_t seconds = timeout == 0 ? kSendCdbDefaultTimeout : static_cast<uint32_t>(timeout);
  return SendByHandle(byHandle, handle, drive, block, 16, static_cast<uint32_t>(direction),
                      static_cast<uint32_t>(length), buffer, seconds);
}

// ---- The commands' own pass-through ----

int USBSCSICmd_ST::NT_TestUnitReady(uint8_t accessMode, HANDLE handle, char drive, uint8_t* sense) {
  DebugPrint("NT_TestUnitReady");
  if (!sense) return 1;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (accessMode == 0)
    h = MyCreateHandle(drive);
  else if (accessMode == 1)
    h = handle;
  std::memset(sense, 0, kSenseBytes);
  if (h == INVALID_HANDLE_VALUE) return 2;

  const uint8_t cdb[6] = {};
  alignas(8) uint8_t record[kPassThroughRecordBytes];
  SCSIPtBuilder(record, sizeof cdb, cdb, 1, 0, 10, nullptr);
  DWORD returned = 0;
  const BOOL sent = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, record, sizeof record, record, sizeof record,
                                    &returned, nullptr);
  const DWORD error = sent ? 0 : GetLastError();
  if (accessMode == 0) MyCloseHandle(&h);
  const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH_DIRECT*>(record);
  if (spt->SenseInfoOffset + kSenseBytes <= sizeof record)
    std::memcpy(sense, record + spt->SenseInfoOffset, kSenseBytes);
  if (!sent) return static_cast<int>(error);
  return -static_cast<int>(spt->ScsiStatus);
}

int USBSCSICmd_ST::NT_SetLED(uint8_t accessMode, HANDLE handle, char drive, uint8_t value) {
  DebugPrint("NT_SetLED");
  const uint8_t cdb[12] = {0x06, 0x0D, value, 0x00, 0x00, 0x00, 0x00, 0x00, 'L', 'E', 'D'};
  return SendPassThrough(accessMode, handle, drive, cdb, 12, 1, 0, nullptr, 1, 0);
}
