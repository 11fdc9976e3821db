// Tool and test transfers between the host and the controller: whole blocks, the extended-byte
// area, reliability-test reads and writes, SRAM (directly or through the flash), tagged info-block
// writes, data and status polls, the in/out loop test, a steered read and the short status.
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Tries;

constexpr uint32_t kSector = 512;
constexpr DWORD kPollPauseMs = 500;
constexpr DWORD kWriteIBPauseMs = 500;
constexpr uint8_t kModeTagged = 0x04;

uint8_t B1(uint32_t v) {
  return static_cast<uint8_t>(v >> 8);
}
uint8_t B0(uint32_t v) {
  return static_cast<uint8_t>(v);
}

}  // namespace

int USBSCSICmd_ST::ST_ReadOneBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t block,
                                   uint8_t kind, uint8_t flag) {
  DebugPrint("ST_ReadOneBlock");
  const uint8_t cdb[16] = {0x06,
                           0xF6,
                           static_cast<uint8_t>(kind == 2 ? 0x63 : 0x61),
                           static_cast<uint8_t>(flag ? 0x40 : 0x00),
                           0x00,
                           0x00,
                           ce,
                           0x00,
                           B1(block),
                           B0(block)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_WriteOneBlock(uint8_t accessMode, HANDLE handle, char drive, uint32_t block, uint32_t length,
                                    uint8_t* buffer) {
  DebugPrint("ST_WriteOneBlock");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x60, 0x00, 0x00, B1(block), B0(block)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, length, buffer, 5);
}

int USBSCSICmd_ST::ST_OpenExtentByteRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                         uint8_t d, uint32_t length, uint8_t* buffer) {
  DebugPrint("ST_OpenExtentByteRead");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x42, 0x00, a, 0x00, b, c, 0x00, d};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, length, buffer, _stTimeout);
}

int USBSCSICmd_ST::ST_OpenExtentByteWrite(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b,
                                          uint8_t c, uint8_t d, uint8_t e) {
  DebugPrint("ST_OpenExtentByteWrite");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x42, 0x01, a, 0x00, b, c, e, d};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, _stTimeout);
}

int USBSCSICmd_ST::ST_ReliabilityTestingDirectRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce,
                                                   uint16_t block) {
  DebugPrint("ST_ReliabilityTestingDirectRead");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xEF, 0x00, ce, B1(block), B0(block)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_ReliabilityTestingDirectWrite(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce,
                                                    uint16_t block, uint32_t sectors, uint8_t* buffer) {
  DebugPrint("ST_ReliabilityTestingDirectWrite");
  // The data phase holds at most 65536 bytes; a count past it would wrap the length.
  if (uint64_t(sectors) * kSector > 65536) return 1;
  const uint8_t cdb[16] = {0x06, 0xF6, 0xEE, 0x00, ce, B1(block), B0(block)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, sectors * kSector, buffer, 5);
}

int USBSCSICmd_ST::ST_TranSRamThroughFlash(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer,
                                           uint32_t address, uint32_t a, uint32_t b, uint32_t length, int32_t write) {
  DebugPrint("ST_TranSRamThroughFlash");
  const uint8_t cdb[16] = {0x06,        0xF6,       0x57,       B1(address),
                           B0(address), B1(length), B0(length), B0(static_cast<uint32_t>(write)),
                           B1(a),       B0(a),      B1(b),      B0(b)};
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, write != 0 ? 0 : 1, length, buffer, 30);
}

int USBSCSICmd_ST::ST_WriteSRAM(uint8_t accessMode, HANDLE handle, char drive, uint8_t bank, uint8_t* buffer) {
  DebugPrint("ST_WriteSRAM");
  const uint8_t cdb[16] = {0x06, 0x05, 0x52, 0x41, bank, 0x00, 0x01};
  _skipBankOnce = 1;
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, kSector, buffer, 5);
}

int USBSCSICmd_ST::ST_WriteIB(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                              uint16_t page, uint16_t count, uint8_t level, uint8_t option, int32_t slc,
                              uint32_t dataLength, uint8_t tag, uint8_t* buffer, uint8_t kind, uint32_t, uint8_t t1,
                              uint8_t t2, uint8_t t3, uint8_t t4) {
  DebugPrint("ST_WriteIB");
  // Carried as a command block in the data phase the info block cannot travel with it: reporting
  // success would tell the caller a block was written that never left the host.
  if (_cmdBlockMode == 2) return 1;
  const uint8_t m = slc ? static_cast<uint8_t>(option | 0x40) : option;
  uint8_t cdb[16] = {0x06,     0xF6, 0xEF,      mode,      ce,    B0(block), B1(block), B0(page),
                     B1(page), m,    B0(count), B1(count), level, 0x00,      0x00,      tag};
  if (!(mode & kModeTagged)) {
    const stcmd::PagePhase phase = stcmd::UntaggedPagePhase(mode, count, dataLength);
    return Tries(2, kWriteIBPauseMs, [&] {
      const WholeAnswer whole(*this);
      return SendByHandle(accessMode != 0, handle, drive, cdb, 16, phase.direction, phase.length,
                          phase.length ? buffer : nullptr, _stTimeout);
    });
  }
  switch (kind) {
    case 1:
      cdb[12] = 0x43, cdb[13] = 0x50, cdb[15] = tag;
      break;
    case 2:
    case 3:
      cdb[12] = t1, cdb[13] = t2, cdb[14] = t3, cdb[15] = t4;
      break;
    case 4:
      cdb[12] = 0xAA, cdb[13] = 0xAA;
      break;
    case 5:
      cdb[12] = 0x49, cdb[13] = 0x42, cdb[14] = 0x4D;
      break;
    default:
      break;
  }
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, dataLength, buffer, _stTimeout);
}

int USBSCSICmd_ST::ST_PollData(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_PollData");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x56};
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 1024, buffer, 30);
}

int USBSCSICmd_ST::ST_PollStatus(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t flag) {
  DebugPrint("ST_PollStatus");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x55, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(flag ? 0x01 : 0x00)};
  return Tries(2, kPollPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 32, buffer, 30);
  });
}

int USBSCSICmd_ST::ST_TestINOUT(uint8_t accessMode, HANDLE handle, char drive, uint32_t, uint32_t, uint32_t,
                                uint8_t* buffer) {
  DebugPrint("ST_TestINOUT");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA0};
  const WholeAnswer whole(*this);
  if (accessMode == 0) return NT_CustomCmd(drive, cdb, 16, 1, kSector, buffer, 15);
  return NT_CustomCmd_in_out_Phy(handle, cdb, 16, 0, kSector, buffer, 15);
}

int USBSCSICmd_ST::ST_SpecialRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                  uint16_t d, uint16_t e, uint8_t f, uint8_t g, uint8_t h, uint8_t i, uint8_t j,
                                  uint16_t length, uint8_t* buffer) {
  DebugPrint("ST_SpecialRead");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xFD, a, c, B0(d), B1(d), B0(e), B1(e), 0x00, b, f, g, h, i, j};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, length, buffer, 60);
}

int USBSCSICmd_ST::ST_ReadShortStatus(uint8_t* buffer) {
  DebugPrint("ST_ReadShortStatus");
  if (!buffer) return 1;
  std::memset(buffer, 0, 6);
  const uint8_t cdb[16] = {0x06, 0xFA, 0x01};
  const WholeAnswer whole(*this);
  return SendOwnHandle(cdb, 16, 1, 6, buffer, 60);
}
