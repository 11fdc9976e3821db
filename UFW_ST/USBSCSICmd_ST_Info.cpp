// The flash and device information reads, and the commands' own SCSI pass-through.
#include <cstring>

#include "UFWPort.h"
#include "USBSCSICmd_ST.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr DWORD kIdRetryPauseMs = 3000;
constexpr size_t kPassThroughRecordBytes = 96;  // the direct record with its sense area

}  // namespace

// Three sources can fill the page, tried in this order: the bridge reader when _altFlashIdPath is
// set, the stored override, then the drive itself.
int USBSCSICmd_ST::NT_GetFlashExtendID(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t z, uint8_t b2,
                                       uint8_t b3) {
  DebugPrint("NT_GetFlashExtendID");
  if (_altFlashIdPath) return ReadFlashIdByBridge(byHandle, handle, drive, buffer);
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  // The override counts only when its first three bytes are all nonzero: with 98 3A 00 the drive
  // is asked instead. When used, it is copied over the cleared page and 0 is returned with nothing
  // sent.
  if (_flashIdOverride[0] && _flashIdOverride[1] && _flashIdOverride[2]) {
    std::memcpy(buffer, _flashIdOverride, sizeof _flashIdOverride);
    return 0;
  }
  const uint8_t cdb[16] = {0x06, 0x56, b2, b3, static_cast<uint8_t>(z ? 0x5A : 0x00)};
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The ID page is answered in any bank; the sender clears the flag, so a second send goes out
    // with the normal bank handling.
    if (attempt == 0) _skipBankOnce = 1;
    const WholeAnswer whole(*this);
    result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, kSector, buffer, 5);
    // A result that ST_CheckResult accepts, 0 or CHECK CONDITION, ends the loop. A second failure
    // leaves before the pause, so the three seconds pass once at most.
    if (ST_CheckResult(result) || attempt == 1) break;
    Sleep(kIdRetryPauseMs);
  }
  return result;
}

// ---- The commands' own pass-through ----

int USBSCSICmd_ST::SendPassThrough(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* cdb, uint8_t cdbLength,
                                   uint32_t direction, uint32_t length, uint8_t* buffer, uint32_t timeout,
                                   int retries) {
  // Mode 0 opens the drive letter and has to close it again at the end; mode 1 borrows the
  // caller's handle and leaves it open. Any other mode leaves h invalid.
  HANDLE h = INVALID_HANDLE_VALUE;
  bool opened = false;
  if (accessMode == 0) {
    h = MyCreateHandle(drive);
    if (h == INVALID_HANDLE_VALUE) return static_cast<int>(MyGetLastError());
    opened = true;
  } else if (accessMode == 1) {
    h = handle;
  }
  alignas(8) uint8_t record[kPassThroughRecordBytes];
  BOOL sent = FALSE;
  DWORD error = 0;
  for (int attempt = 0;; ++attempt) {
    if (direction == 1 && buffer) std::memset(buffer, 0, length);
    ufwcore::AlignedTransfer aligned(h, buffer, length, direction == 1, this);
    if (aligned.failed()) {
      error = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    // The record is both input and output of DeviceIoControl, so it is built anew for each
    // attempt: the previous call may have written its status and sense data into it.
    SCSIPtBuilder(record, cdbLength, cdb, static_cast<uint8_t>(direction), length, timeout, aligned.data());
    DWORD returned = 0;
    sent = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, record, sizeof record, record, sizeof record, &returned,
                           nullptr);
    if (!sent) {
      // Saved at once, because the cleanup after the loop, closing the handle included, may change
      // the thread's last error. A failed call is not retried.
      error = GetLastError();
      break;
    }
    // Every command of this form reads a fixed length: a short answer is no answer.
    if (const int shortAnswer = ufwcore::ShortAnswer(direction == 1, length, record)) {
      sent = FALSE;
      error = static_cast<DWORD>(shortAnswer);
      break;
    }
    aligned.finish();
    const uint8_t status = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(record)->ScsiStatus;
    // Only a nonzero SCSI status is repeated. With retries at 5 the attempts run from 0 to 5, six
    // sends with five pauses of 100 ms; with 0 there is one send.
    if (status == 0 || attempt >= retries) break;
    Sleep(100);
  }
  if (opened) MyCloseHandle(&h);
  // The sign tells the layers apart: a failed call gives the system error, a finished one the
  // negated SCSI status, so CHECK CONDITION (2) returns -2. Test sent before reading the record,
  // which is still unset if the aligned buffer could not be made.
  if (!sent) return static_cast<int>(error);
  return -static_cast<int>(reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(record)->ScsiStatus);
}

// ---- Information reads ----

namespace {

constexpr uint32_t kAreaBytes = 528;

}  // namespace

int USBSCSICmd_ST::NT_GetFlashExtendID_1040(bool byHandle, HANDLE handle, char drive, uint16_t length,
                                            uint8_t* buffer) {
  DebugPrint("NT_GetFlashExtendID_1040");
  if (!buffer || length != 1040) return 1;
  std::memset(buffer, 0, length);
  const uint8_t cdb[12] = {0x06, 0x56};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, length, buffer, 60);
}

int USBSCSICmd_ST::NT_GetFlashUniqueID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t a,
                                       uint8_t b, uint8_t c) {
  DebugPrint("NT_GetFlashUniqueID");
  if (!buffer) return 1;
  const uint8_t cdb[12] = {0x06, 0x56, 0x00, 0x00, 0x5A, a, b, c};
  return SendPassThrough(accessMode, handle, drive, cdb, 12, 1, kSector, buffer, 10, 5);
}

int USBSCSICmd_ST::NT_GetFlashMode(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetFlashMode");
  const uint8_t cdb[12] = {0x06, 0x77, 0x99};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, kSector, buffer, 10);
}

namespace {

// The area reads of access modes 0 and 1: 528 bytes cleared, then read.
constexpr uint8_t kEfuse70[12] = {0x06, 0x05, 0x52, 0x41, 0xF1, 0x40};
// Shared by NT_GetEfuseData and NT_GetNowEfuseData, so a change here alters the raw answer that
// the latter picks apart by fixed offsets.
constexpr uint8_t kEfuse[12] = {0x06, 0x05, 0x52, 0x41, 0xFA, 0x00};

}  // namespace

int USBSCSICmd_ST::NT_GetEfuseData70(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, kAreaBytes);
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, kEfuse70, 12, 1, kAreaBytes, buffer, 60, false);
}

int USBSCSICmd_ST::NT_GetEfuseData(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, kAreaBytes);
  _skipBankOnce = 1;
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, kEfuse, 12, 1, kAreaBytes, buffer, 60, false);
}

// Reads the 528 raw bytes into a local block and packs bits of bytes 128 to 139 into the first
// eight bytes of buffer. The buffer must still hold 528 bytes, because the clear covers that many.
int USBSCSICmd_ST::NT_GetNowEfuseData(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, kAreaBytes);
  alignas(8) uint8_t r[kAreaBytes] = {};
  const WholeAnswer whole(*this);
  // The packing runs whatever the result is. Since r starts as zeros, a send that brings no data
  // yields eight zero bytes, so the caller has to check the result.
  const int result = SendByMode(accessMode, handle, drive, nullptr, kEfuse, 12, 1, kAreaBytes, r, 60, false);
  const uint8_t* R = r;
  buffer[0] = R[128];
  // The cast drops bit 7 of R[130], which buffer[2] picks up as its bit 0. With R[129] = 0x01 and
  // R[130] = 0x85, buffer[1] is 0x0B and the carried bit is 1.
  buffer[1] = static_cast<uint8_t>((R[130] << 1) | (R[129] & 0x01));
  // Joins four raw bytes: 0x80 in R[130], 0x01 in R[131], 0x03 in R[132] and 0x01 in R[133] give
  // 0x01 | 0x02 | 0x0C | 0x80 = 0x8F.
  buffer[2] = static_cast<uint8_t>((R[133] << 7) | (R[132] << 2) | ((R[131] & 0x01) << 1) | (R[130] >> 7));
  // Bit 0 of R[133] already went into buffer[2], so its upper seven bits start this byte and bit 0
  // of R[134] becomes bit 7: 0x07 and 0x01 give 0x83.
  buffer[3] = static_cast<uint8_t>((R[134] << 7) | (R[133] >> 1));
  buffer[4] = static_cast<uint8_t>((R[135] << 7) | (R[134] >> 1));
  // R[135] gives just its bit 1 and R[136] its low six bits: with 0x02, 0x3F and 0x00 in R[135] to
  // R[137] the result is 0x7F.
  buffer[5] = static_cast<uint8_t>((R[137] << 7) | ((R[136] & 0x3F) << 1) | ((R[135] & 0x02) >> 1));
  buffer[6] = static_cast<uint8_t>((R[138] << 7) | (R[137] >> 1));
  buffer[7] = static_cast<uint8_t>((R[139] << 7) | (R[138] >> 1));
  return result;
}

int USBSCSICmd_ST::NT_Get_BC(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t p, uint8_t q) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, kAreaBytes);
  const uint8_t cdb[12] = {0x06, 0x05, 0x52, 0x41, p, q};
  _skipBankOnce = 1;
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, kAreaBytes, buffer, 10, false);
}

int USBSCSICmd_ST::NT_GetDieInfo(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0x05, 0x44, 0x49};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, kAreaBytes, buffer, 10);
}

// Sends the same four leading bytes as NT_GetDieInfo, but in a 12-byte block and with timeout 3
// instead of 10. Both need a 528-byte buffer.
int USBSCSICmd_ST::NT_GetDieInformat(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[12] = {0x06, 0x05, 0x44, 0x49};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, kAreaBytes, buffer, 3);
}

int USBSCSICmd_ST::NT_GetOPT(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  std::memset(buffer, 0, kAreaBytes);
  const uint8_t cdb[16] = {0x06, 0x05, 0x50, 0x59, 0x00, 0xF6};
  const WholeAnswer whole(*this);
  const int result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, kAreaBytes, buffer, 10);
  Sleep(80);
  return result;
}

int USBSCSICmd_ST::NT_GetVoltage(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  std::memset(buffer, 0, 1088);
  const uint8_t cdb[12] = {0x06, 0x15};
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, 1088, buffer, 10, false);
}

int USBSCSICmd_ST::NT_FlashBitConfiguration(bool byHandle, HANDLE handle, char drive, uint8_t selector) {
  alignas(8) uint8_t reply[16] = {};
  const uint8_t cdb[16] = {0x06, 0x57, 'W', 'C', 'N', 'F', selector};
  const int result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, sizeof reply, reply, 10);
  Sleep(80);
  return result;
}

int USBSCSICmd_ST::NT_GetDriveCapacity(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  std::memset(buffer, 0, 8);
  // READ CAPACITY(10) answers big-endian, last block address first, and the bytes are passed on
  // unconverted: 00 00 03 FF 00 00 02 00 means 1024 blocks of 512 bytes.
  const uint8_t cdb[12] = {0x25};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 8, buffer, 10);
}

int USBSCSICmd_ST::NT_GetWriteProtect(bool byHandle, HANDLE handle, char drive, uint8_t* writeProtect) {
  if (!writeProtect) return 1;
  alignas(8) uint8_t header[8] = {};
  const uint8_t cdb[12] = {0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  // It asks for the mode parameter header alone, whose byte 3 it reads: less is no answer.
  const WholeAnswer whole(*this);
  const int result = SendByHandle(byHandle, handle, drive, cdb, 12, 1, sizeof header, header, 10);
  // Any nonzero result, CHECK CONDITION included, leaves *writeProtect as it was. On success bit 7
  // of header byte 3 decides: 0x90 gives 1, 0x10 gives 0.
  if (result != 0) return result;
  *writeProtect = (header[3] & 0x80) ? 1 : 0;
  return 0;
}

// ---- eMMC and system area ----

int USBSCSICmd_ST::NT_EMMC_AdjustCommonFrequency(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b,
                                                 uint8_t c) {
  // Byte 2 selects the operation within 06 1E. It must not be left at 0 here: the two erase
  // commands at the end send 06 1E with nothing after it.
  const uint8_t cdb[16] = {0x06, 0x1E, 0x01, a, b, c};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_EMMC_SwitchDataBusWidth(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  const uint8_t cdb[16] = {0x06, 0x1E, 0x02, a, b};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_EMMC_InitializeMMCHosts(bool byHandle, HANDLE handle, char drive) {
  const uint8_t cdb[16] = {0x06, 0x1E, 0x06};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_EMMC_SendClocksToeMMC(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  const uint8_t cdb[16] = {0x06, 0x1E, 0x07, a, b};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_EMMC_OutputClockToeMMC(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  const uint8_t cdb[16] = {0x06, 0x1E, 0x08, a, b};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 2, 0, nullptr, 10);
}

int USBSCSICmd_ST::NT_EMMC_GetStatus(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0x1E, 0x09, a};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

int USBSCSICmd_ST::NT_EMMC_BuildDefaultSystemArea(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (!buffer) return 1;
  uint8_t cdb[16] = {0x06, 0x1F};
  cdb[10] = 0xB3;
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, kSector, buffer, 30);
}

// Sends length bytes from buffer. The length is not written into the block, whose bytes 3, 10 and
// 11 tell this load from NT_EMMC_LoadFW.
int USBSCSICmd_ST::NT_EMMC_LoadBR(bool byHandle, HANDLE handle, char drive, uint32_t length, uint8_t* buffer) {
  uint8_t cdb[16] = {0x06, 0x1F};
  cdb[10] = 0xB0;
  cdb[11] = 0xC0;
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, length, buffer, 5);
}

int USBSCSICmd_ST::NT_EMMC_LoadFW(bool byHandle, HANDLE handle, char drive, uint32_t length, uint8_t* buffer) {
  uint8_t cdb[16] = {0x06, 0x1F, 0x00, 0xA0};
  cdb[10] = 0xB1;
  cdb[11] = 0xE0;
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, length, buffer, 5);
}

int USBSCSICmd_ST::NT_EMMC_StartLED_All(uint8_t accessMode, HANDLE handle, char drive) {
  const uint8_t cdb[12] = {0xFF, 0x00, 0x01, 0x00, 0xF7};
  return SendPassThrough(accessMode, handle, drive, cdb, 12, 1, 0, nullptr, 1, 0);
}

// Asks for a 16-byte reply and drops it, then pauses even after a failure. NT_Erase_Syetem_Code30
// sends the same two bytes in a 12-byte block, with no data, no pause and timeout 100.
int USBSCSICmd_ST::NT_EraseSystemUnit30(bool byHandle, HANDLE handle, char drive) {
  alignas(8) uint8_t reply[16] = {};
  const uint8_t cdb[16] = {0x06, 0x1E};
  const int result = SendByHandle(byHandle, handle, drive, cdb, 16, 1, sizeof reply, reply, 10);
  Sleep(80);
  return result;
}

int USBSCSICmd_ST::NT_Erase_Syetem_Code30(bool byHandle, HANDLE handle, char drive) {
  const uint8_t cdb[12] = {0x06, 0x1E};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 0, nullptr, 100);
}
