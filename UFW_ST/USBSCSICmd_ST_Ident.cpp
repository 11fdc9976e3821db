// SRAM reads, the firmware start and the identification reads: the flash ID in its several forms,
// code and boot-code versions, unit IDs, the Toshiba identification and revision tables and a few
// small information replies.
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;

constexpr uint32_t kSector = 512;

uint8_t Ce(const USBSCSICmd_ST& cmd, uint8_t ce) {
  return static_cast<uint8_t>(cmd.GetCE(ce));
}

}  // namespace

int USBSCSICmd_ST::ST_DumpSRAM(uint8_t byHandle, HANDLE handle, char drive, uint8_t area, uint8_t* buffer) {
  DebugPrint("ST_DumpSRAM");
  const uint8_t cdb[16] = {0x06, 0x05, 0x52, 0x41, area};
  // Has to be set right before the send: the flag covers one command and the sender clears it, so
  // a command slipped in between would use it up.
  _skipBankOnce = 1;
  // Must be a named local. The return expression is evaluated before locals are destroyed, so the
  // object lives through the whole send; an unnamed temporary would end at its own semicolon.
  const WholeAnswer whole(*this);
  // The argument after the block length is the direction: 1 reads into the buffer, 0 sends it and
  // 2 moves no data, as with the length 0 and null buffer of ST_FWInit.
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 528, buffer, 5);
}

int USBSCSICmd_ST::ST_GetSRAM_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetSRAM_GWK");
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  const uint8_t cdb[16] = {0x06, 0x05, 0x52, 0x41};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

// Address and length go into the block as 16 bits, high byte first: address 0x1234 becomes 0x12,
// 0x34. Keep both below 65536, because the transfer itself uses the full 32-bit length and the two
// would otherwise disagree.
int USBSCSICmd_ST::ST_9436TranSRam(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t address,
                                   uint32_t length, int32_t selector) {
  DebugPrint("ST_9436TranSRam");
  const uint8_t cdb[16] = {0x06,
                           0xF6,
                           0x57,
                           Hi(static_cast<uint16_t>(address)),
                           Lo(static_cast<uint16_t>(address)),
                           Hi(static_cast<uint16_t>(length)),
                           Lo(static_cast<uint16_t>(length)),
                           static_cast<uint8_t>(selector)};
  const WholeAnswer whole(*this);
  // Selector 0 sends the buffer to the drive; any other value reads into it. The test sees the
  // whole integer, while block byte 7 carries its low eight bits.
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, selector == 0 ? 0 : 1, length, buffer, 30);
}

int USBSCSICmd_ST::ST_FWInit(uint8_t byHandle, HANDLE handle, char drive) {
  DebugPrint("ST_FWInit");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x41};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 2, 0, nullptr, 30);
}

// Takes one of two routes. With _altFlashIdPath set, the bridge reader gets the buffer as passed,
// ahead of the null check and the clear; otherwise the command reads 512 bytes, and any nonzero
// idMode goes out as 1.
int USBSCSICmd_ST::ST_FlashGetID(uint8_t byHandle, HANDLE handle, char drive, uint8_t idMode, uint8_t* buffer) {
  DebugPrint("ST_FlashGetID");
  if (_altFlashIdPath) return ReadFlashIdByBridge(byHandle != 0, handle, drive, buffer);
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  const uint8_t cdb[16] = {0x06, 0xF6, 0x01, static_cast<uint8_t>(idMode ? 0x01 : 0x00)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 5);
}

// Fixes the mode byte at 1 and leaves length and buffer to the caller, who must make them match.
// It runs with the shared _stTimeout and without the WholeAnswer guard of ST_FlashGetID.
int USBSCSICmd_ST::ST_FlashGetID_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length) {
  DebugPrint("ST_FlashGetID_GWK");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x01, 0x01};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, length, buffer, _stTimeout);
}

// Common body of the two extended ID reads below. Refusals come in a fixed order: 1 for a null
// buffer, 255 for an access mode not offered, 2 for an invalid handle. They share the positive
// range with the system errors SendPassThrough returns; a nonzero SCSI status comes back negative.
int USBSCSICmd_ST::ExtendIdRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag5A,
                                uint8_t b2, uint8_t b3, uint8_t byte5) {
  if (!buffer) return 1;
  // Without a handle to send on the request could only fail with whatever error the system last
  // kept, which may be none: success with nothing sent.
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (accessMode == 1 && handle == INVALID_HANDLE_VALUE && _refuseInvalidHandle) return 2;
  const uint8_t cdb[12] = {0x06, 0x56, b2, b3, static_cast<uint8_t>(flag5A ? 0x5A : 0x00), byte5};
  // The last argument counts repeats, not sends: 5 allows six sends while the drive keeps
  // answering with a nonzero status. SendPassThrough clears the buffer before each attempt, so no
  // clear is needed here.
  return SendPassThrough(accessMode, handle, drive, cdb, 12, 1, kSector, buffer, 10, 5);
}

int USBSCSICmd_ST::ST_GetFlashExtendID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag5A,
                                       uint8_t b2, uint8_t b3) {
  DebugPrint("ST_GetFlashExtendID");
  return ExtendIdRead(accessMode, handle, drive, buffer, flag5A, b2, b3, 0x00);
}

// Differs from ST_GetFlashExtendID in block byte 5 alone, 0x30 instead of 0.
int USBSCSICmd_ST::ST_GetE2NANDFlashExtendID(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer,
                                             uint8_t flag5A, uint8_t b2, uint8_t b3) {
  DebugPrint("ST_GetE2NANDFlashExtendID");
  return ExtendIdRead(accessMode, handle, drive, buffer, flag5A, b2, b3, 0x30);
}

int USBSCSICmd_ST::ST_GetBootcodeVersion(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetBootcodeVersion");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x03};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 32, buffer, 5);
}

int USBSCSICmd_ST::ST_GetUnitID(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce,
                                uint8_t unit) {
  DebugPrint("ST_GetUnitID");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x43, Ce(*this, ce), unit};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 1024, buffer, 15);
}

int USBSCSICmd_ST::ST_GetMicronUnitID(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce) {
  DebugPrint("ST_GetMicronUnitID");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA5, Ce(*this, ce)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 2048, buffer, 15);
}

int USBSCSICmd_ST::ST_GetTSBIdentificationTable(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer,
                                                uint8_t ce) {
  DebugPrint("ST_GetTSBIdentificationTable");
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  // The converted ce sits in byte 4 here and in ST_GetTSBRevisionCode, with byte 3 left at 0,
  // whereas the two unit ID commands put it in byte 3.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA8, 0x00, Ce(*this, ce)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

// The buffer must hold the 4096 bytes of the transfer. The clear covers just the first 512, so
// after a failed send do not count on zeros beyond them.
int USBSCSICmd_ST::ST_GetTSBRevisionCode(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t ce) {
  DebugPrint("ST_GetTSBRevisionCode");
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA2, 0x00, Ce(*this, ce)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 4096, buffer, 15);
}

int USBSCSICmd_ST::ST_GetFixtureHubID(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetFixtureHubID");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x30};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 8, buffer, 5);
}

int USBSCSICmd_ST::ST_GetHWMDLL90Degree(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetHWMDLL90Degree");
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  const uint8_t cdb[16] = {0x06, 0xF6, 0x83};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

int USBSCSICmd_ST::ST_GetFeature(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetFeature");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAE};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

int USBSCSICmd_ST::ST_CheckU3Port(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_CheckU3Port");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x82};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, _stTimeout);
}

int USBSCSICmd_ST::ST_CheckModifyFlashPara(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_CheckModifyFlashPara");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x49};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 8, buffer, 5);
}

// The three 64-bit arguments are unnamed and have no effect on the command. Size the buffer by the
// 512 bytes read, not by the 8 cleared.
int USBSCSICmd_ST::ST_GetInfoBlock(uint8_t byHandle, HANDLE handle, char drive, uint64_t, uint64_t, uint64_t,
                                   uint8_t* buffer) {
  DebugPrint("ST_GetInfoBlock");
  if (!buffer) return 1;
  std::memset(buffer, 0, 8);
  const uint8_t cdb[16] = {0x06, 0xF6, 0x17};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 5);
}

int USBSCSICmd_ST::ST_GetMicroParePage(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t page) {
  DebugPrint("ST_GetMicroParePage");
  // 9216 is 18 times 512, and 18 is the 0x12 in block byte 5; look at both if the size changes.
  constexpr uint32_t kBytes = 9216;
  if (!buffer) return 1;
  std::memset(buffer, 0, kBytes);
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA6, 0x00, page, 0x12};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kBytes, buffer, 15);
}

int USBSCSICmd_ST::ST_E2NAMEGetEarlyTable(uint8_t byHandle, HANDLE handle, char drive, uint8_t b4, uint8_t b5,
                                          uint8_t* buffer) {
  DebugPrint("ST_E2NAMEGetEarlyTable");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBA, 0x00, b4, b5};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 5);
}

// The value goes out low byte first, the opposite of ST_9436TranSRam: 0x1234 puts 0x34 in byte 4
// and 0x12 in byte 5, and higher bits are dropped. The answer takes 16384 bytes.
int USBSCSICmd_ST::ST_GetData0D(uint8_t byHandle, HANDLE handle, char drive, uint8_t b3, uint32_t value,
                                uint8_t* buffer) {
  DebugPrint("ST_GetData0D");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x0D, b3, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 12, 1, 16384, buffer, 10);
}

// Operation 1 reads 512 bytes back; any other operation sends the block alone and leaves the
// buffer untouched, so it may then be null.
int USBSCSICmd_ST::ST_9418_SetGet_Conversion(uint8_t byHandle, HANDLE handle, char drive, int32_t operation,
                                             const uint8_t* params, uint8_t* buffer) {
  DebugPrint("ST_9418_SetGet_Conversion");
  static constexpr uint8_t kDefault[5] = {0x03, 0x04, 0x00, 0x01, 0x02};
  uint8_t cdb[16] = {0x06, 0xF6, 0xB1, static_cast<uint8_t>(operation)};
  // Five bytes land in block bytes 4 to 8, so params must point to at least five. A null pointer
  // selects the default set, for a read as well: byte 4 is then 0x03 and byte 8 is 0x02.
  std::memcpy(cdb + 4, params ? params : kDefault, 5);
  if (operation == 1) {
    const WholeAnswer whole(*this);
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 5);
  }
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 2, 0, nullptr, 5);
}
