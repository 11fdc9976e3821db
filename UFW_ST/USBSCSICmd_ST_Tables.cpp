// The controller's larger working tables between drive and host: the info-block buffer and
// table, the read-retry pass table, the error-CE information, the erase counts, the firmware
// sorting data and its result, and the data of the scan opcodes 06 89, 06 A1, 06 CE and 06 52.
// The tables travel as the firmware lays them out; only the scan words are turned to host order.
#include <algorithm>
#include <cstring>

#include "USBSCSICmd_ST.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kScanTimeout = 400;
constexpr uint32_t kScanWordsFrom = 16;  // the reply's head before its big-endian words

}  // namespace

int USBSCSICmd_ST::NT_GetIBBuf(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetIBBuf");
  constexpr uint32_t kBytes = 8192;
  const uint8_t cdb[12] = {0x06, 0x1C};
  const WholeAnswer whole(*this);
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 12, kBytes, buffer, kBytes, 60);
}

int USBSCSICmd_ST::NT_GetIBTable(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetIBTable");
  constexpr uint32_t kBytes = 16384;
  constexpr uint32_t kClearedHead = 1088;
  const uint8_t cdb[12] = {0x06, 0x0F};
  return ClearedReadByMode(accessMode, handle, drive, cdb, 12, kBytes, buffer, kClearedHead, 10);
}

int USBSCSICmd_ST::NT_GetRetryTablePass(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetRetryTablePass");
  const uint8_t cdb[12] = {0x06, 0x87};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 8192, buffer, 30);
}

int USBSCSICmd_ST::NT_GetErrCEInfo30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetErrCEInfo30");
  const uint8_t cdb[12] = {0x06, 0xA4};
  const WholeAnswer whole(*this);
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 12, kSector, buffer, 18, 10);
}

int USBSCSICmd_ST::NT_ErsCntRead(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t block,
                                 uint8_t selector) {
  DebugPrint("NT_ErsCntRead");
  const uint8_t cdb[16] = {0x06, 0x85, stcmd::Lo(block), stcmd::Hi(block), selector};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, kSector, buffer, 10);
}

int USBSCSICmd_ST::NT_ErsCntWrite(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_ErsCntWrite");
  const uint8_t cdb[16] = {0x06, 0x8F};
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, 16384, buffer, 10);
}

int USBSCSICmd_ST::NT_FWSorting30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t kind) {
  DebugPrint("NT_FWSorting30");
  const uint8_t opcode = kind == 0 ? 0xE0 : 0xE2;
  const uint32_t length = kind == 0 ? 512 : kind == 1 ? 32768 : 65536;
  const uint8_t cdb[12] = {0x06, opcode};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, length, buffer, 10);
}

int USBSCSICmd_ST::NT_FWSorting30Result(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_FWSorting30Result");
  const uint8_t cdb[12] = {0x06, 0xE1};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, kSector, buffer, 10);
}

int USBSCSICmd_ST::NT_GetScanWindow(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetScanWindow");
  constexpr uint32_t kBytes = 528;
  const uint8_t cdb[12] = {0x06, 0xCE};
  return ClearedReadByMode(accessMode, handle, drive, cdb, 12, kBytes, buffer, kBytes, 10);
}

int USBSCSICmd_ST::NT_GetDataBlock(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetDataBlock");
  constexpr uint32_t kBytes = 2048;
  // The block is cleared before the read, so a missing one is refused there, as the sender would.
  const uint8_t cdb[16] = {0x06, 0x52, 0x01};
  const WholeAnswer whole(*this);
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 16, kBytes, buffer, kBytes, 60);
}

int USBSCSICmd_ST::NT_GetScanWords(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetScanWords");
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  alignas(8) uint8_t reply[kSector] = {};
  const uint8_t cdb[12] = {0x06, 0x89, 0x01};
  const WholeAnswer whole(*this);
  const int result = SendByHandle(byHandle, handle, drive, cdb, 12, 1, kSector, reply, kScanTimeout);
  if (result != 0) return result;
  for (uint32_t at = kScanWordsFrom; at + 4 <= kSector; at += 4) std::reverse(reply + at, reply + at + 4);
  std::memcpy(buffer, reply, kSector);
  return 0;
}

int USBSCSICmd_ST::NT_GetScanData(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length) {
  DebugPrint("NT_GetScanData");
  const uint8_t cdb[12] = {0x06, 0x89};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, length, buffer, kScanTimeout);
}

int USBSCSICmd_ST::NT_GetA1Data(bool byHandle, HANDLE handle, char drive, void*, uint8_t* buffer, uint32_t length) {
  DebugPrint("NT_GetA1Data");
  const uint8_t cdb[12] = {0x06, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x01};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, length, buffer, kScanTimeout);
}
