// The burner, boot-ROM, card-reader and bridge commands, and the flash-level queries on the
// object's own handle.
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
constexpr uint32_t kBridgeTimeout = 50;  // seconds
// The unit of the sector counts below and the size of most replies; the local buffers that receive
// a reply are sized by it as well.
constexpr uint32_t kSector = 512;

}  // namespace

// The burner's commands give the drive its pause after every send, also after a failed one.
#define SEND(cdb, len, dir, length, buffer, timeout, pause) \
  stcmd::SendThenPause(*this, byHandle, handle, drive, cdb, len, dir, length, buffer, timeout, pause)

int USBSCSICmd_ST::NT_BootRomDisable_EDO(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_BootRomDisable_EDO");
  const uint8_t cdb[16] = {0x06, 0x23, 0x00, 'O', 'r', 'V', 0xF2, 0x0C, 0x04};
  // SEND picks up byHandle, handle and drive by name from the method around it, so each method
  // that uses it must call its parameters exactly that.
  return SEND(cdb, 16, 1, 0, nullptr, 10, true);
}

// Despite the name, the data phase runs in direction 0, the one BridgeWriteSectors uses: the
// buffer is the source. It must hold count sectors of 512 bytes, so a count of 4 needs 2048.
// Address and count go high byte first, and the unnamed parameter is ignored.
int USBSCSICmd_ST::NT_BufferReadISPData30(bool byHandle, HANDLE handle, char drive, uint16_t address, uint16_t count,
                                          uint8_t selector, uint32_t, uint8_t* buffer) {
  DebugPrint("NT_BufferReadISPData30");
  const uint8_t cdb[16] = {0x06, 0xB2, selector, Hi(address), Lo(address), 0, 0, Hi(count), Lo(count)};
  return SEND(cdb, 16, 0, count * kSector, buffer, 10, true);
}

// Same layout and data direction as NT_BufferReadISPData30. The differences are the command code,
// 0x21 in place of 0xB2, and the bank flag, which has to be set before the send to have an effect
// on it.
int USBSCSICmd_ST::NT_BufferReadISPData(bool byHandle, HANDLE handle, char drive, uint16_t address, uint16_t count,
                                        uint8_t selector, uint32_t, uint8_t* buffer) {
  DebugPrint("NT_BufferReadISPData");
  const uint8_t cdb[16] = {0x06, 0x21, selector, Hi(address), Lo(address), 0, 0, Hi(count), Lo(count)};
  // The ISP code answers this block in whatever bank the drive holds.
  _skipBankOnce = 1;
  return SEND(cdb, 16, 0, count * kSector, buffer, 10, true);
}

int USBSCSICmd_ST::NT_BurnerState_GetIB(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_BurnerState_GetIB");
  const uint8_t cdb[16] = {0x06, 0x19};
  return SEND(cdb, 16, 1, kSector, buffer, 30, true);
}

// No data moves, so the return value is the whole outcome. The limit of 180 leaves the drive time
// for the test, and the last argument asks for no pause afterwards.
int USBSCSICmd_ST::NT_BurnerTest1Block(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_BurnerTest1Block");
  const uint8_t cdb[12] = {0x06, 0x31};
  return SEND(cdb, 12, 0, 0, nullptr, 180, false);
}

int USBSCSICmd_ST::NT_BurnerVerifyFlash30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a,
                                          uint8_t b, uint8_t c) {
  DebugPrint("NT_BurnerVerifyFlash30");
  // Clears one sector, exactly what the command reads back, so results of an earlier verify can't
  // be mistaken for this one's. A null buffer skips the clearing only; the command is still sent.
  if (buffer) std::memset(buffer, 0, kSector);
  // The three arguments are not adjacent: a and b are bytes 6 and 7, byte 8 stays 0, and c is byte
  // 9.
  const uint8_t cdb[16] = {0x06, 0x09, 0, 0, 0, 0, a, b, 0, c};
  return SEND(cdb, 16, 1, kSector, buffer, 500, true);
}

// The caller sets the reply length, and neither it nor the buffer is checked here. The time limit
// of 3000 is by far the longest in these commands, so a calling thread can be held for a long
// time.
int USBSCSICmd_ST::NT_Burner_ScanBAD(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                     uint8_t d, uint8_t e, uint32_t length, uint8_t* buffer) {
  DebugPrint("NT_Burner_ScanBAD");
  const uint8_t cdb[12] = {0x06, 0x08, a, b, c, d, e, 0, 0, 0, 0x01};
  return SEND(cdb, 12, 1, length, buffer, 3000, false);
}

namespace {

// The two reader blocks differ only in byte 2, 0x71 to fetch and 0x70 to send. Each is shared by
// two methods, so a change here alters the status calls as well as the plain transfers.
constexpr uint8_t kReaderRead[16] = {0x06, 0x36, 0x71, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xFF};
constexpr uint8_t kReaderSend[16] = {0x06, 0x36, 0x70, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0xFF};

}  // namespace

int USBSCSICmd_ST::NT_CardReaderRead(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_CardReaderRead");
  if (!buffer) return 1;
  return SEND(kReaderRead, 16, 1, kSector, buffer, 10, true);
}

// A full sector is always sent, so the buffer must hold 512 bytes even when the message in it is
// shorter.
int USBSCSICmd_ST::NT_CardReaderSend(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_CardReaderSend");
  if (!buffer) return 1;
  return SEND(kReaderSend, 16, 0, kSector, buffer, 10, true);
}

int USBSCSICmd_ST::NT_CardReader_ATR_Status(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_CardReader_ATR_Status");
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0x36, 0x5E};
  return SEND(cdb, 16, 1, kSector, buffer, 10, true);
}

int USBSCSICmd_ST::NT_CardReader_FW_init(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_CardReader_FW_init");
  // The command has a 512-byte reply that the caller never sees. It lands in this local buffer,
  // and only the return value is passed on.
  alignas(8) uint8_t scratch[kSector] = {};
  const uint8_t cdb[16] = {0x06, 0x36, 0x5D};
  return SEND(cdb, 16, 1, kSector, scratch, 10, true);
}

int USBSCSICmd_ST::NT_CardReader_PC2RDR_Status(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_CardReader_PC2RDR_Status");
  // The message is the single byte 0x65 followed by 511 zeros. It goes out with the same block as
  // NT_CardReaderSend, and this call reads no reply.
  alignas(8) uint8_t data[kSector] = {0x65};
  return SEND(kReaderSend, 16, 0, kSector, data, 10, true);
}

// Sends byte for byte the same command as NT_CardReaderRead, so a change to one should be weighed
// for the other.
int USBSCSICmd_ST::NT_CardReader_RDR2PC_Status(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_CardReader_RDR2PC_Status");
  if (!buffer) return 1;
  return SEND(kReaderRead, 16, 1, kSector, buffer, 10, true);
}

// Only 8 bytes come back, so a small buffer is enough, unlike for the sector-sized replies around
// it.
int USBSCSICmd_ST::NT_CheckIBStatus(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_CheckIBStatus");
  const uint8_t cdb[12] = {0x06, 0x1B};
  return SEND(cdb, 12, 1, 8, buffer, 60, false);
}

// The reply is seven sectors, 7 x 512 = 3584 bytes, and the buffer must have room for all of it.
int USBSCSICmd_ST::NT_CheckVT(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_CheckVT");
  const uint8_t cdb[12] = {0x06, 0x87};
  return SEND(cdb, 12, 1, 3584, buffer, 10, false);
}

// The value travels inside the block, so there is no data phase. ST_APGetSetFeature uses the same
// first three bytes but reads a 512-byte reply.
int USBSCSICmd_ST::CmdWriteFlashFuseAD(bool byHandle, HANDLE handle, char drive, uint8_t value) {
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAD, value};
  return SEND(cdb, 16, 2, 0, nullptr, 30, false);
}

int USBSCSICmd_ST::Direct_Read_Status(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[12] = {0x06, 0xA0, 0x00, 0x00, 0x00, 0x01};
  // 528 bytes is 16 more than a sector, so a buffer of 512 is too small here.
  return SEND(cdb, 12, 1, 528, buffer, 10, false);
}

// Unlike ST_FlashReset, this doesn't look at _flashResetOn: it sends its reset even when that
// switch is 0. The chip number goes out as given, without GetCE.
int USBSCSICmd_ST::FlashReset(bool byHandle, HANDLE handle, char drive, uint8_t ce) {
  const uint8_t cdb[16] = {0x06, 0xF6, 0x00, ce};
  return SEND(cdb, 16, 1, 0, nullptr, 5, false);
}

int USBSCSICmd_ST::Get_PowerUpCount(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[12] = {0x06, 0xA5};
  return SEND(cdb, 12, 1, 1024, buffer, 10, false);
}

int USBSCSICmd_ST::BridgeQuery6(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0xF0, 0x65, 0x11, 0x00, 0x00, 0x02};
  return SEND(cdb, 16, 1, 6, buffer, kBridgeTimeout, false);
}

// Works in two steps that must stay in this order: the first sends a sector that starts with 0x8E
// as the request, and the second fetches the answer into the buffer.
int USBSCSICmd_ST::ReadFlashIdByBridge(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  alignas(8) uint8_t request[kSector] = {0x8E};
  const uint8_t ask[16] = {0x06, 0xF0, 0x79, 0x10};
  const int first = SEND(ask, 16, 0, kSector, request, kBridgeTimeout, false);
  // If the request fails there is no answer to fetch, so its error is returned and the buffer
  // stays untouched.
  if (first != 0) return first;
  const uint8_t read[16] = {0x06, 0xF0, 0x79, 0x12, 0x01};
  return SEND(read, 16, 1, kSector, buffer, kBridgeTimeout, false);
}

int USBSCSICmd_ST::BridgeRead512(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  if (buffer) std::memset(buffer, 0, kSector);
  const uint8_t cdb[16] = {0x06, 0xF0, 0x74, 0x85};
  return SEND(cdb, 16, 1, kSector, buffer, kBridgeTimeout, false);
}

// At most 255 sectors go in one call, because the count is cut to a byte: 3 moves 1536 bytes, but
// 256 becomes 0 and moves none. Callers must split longer writes. The address keeps its low 16
// bits, high byte first.
int USBSCSICmd_ST::BridgeWriteSectors(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t count,
                                      uint32_t address, bool flag) {
  const uint8_t sectors = static_cast<uint8_t>(count);
  const uint8_t cdb[16] = {0x06,
                           0xF0,
                           0xC1,
                           0x01,
                           Hi(static_cast<uint16_t>(address)),
                           Lo(static_cast<uint16_t>(address)),
                           sectors,
                           static_cast<uint8_t>(flag ? 3 : 0)};
  // The block carries the low byte of the count: the data phase moves as many sectors as it says.
  return SEND(cdb, 16, 0, sectors * kSector, buffer, kBridgeTimeout, false);
}

// Shares the code 0xF0, 0xC1 with BridgeWriteSectors. Byte 3 tells them apart, 0x02 here and 0x01
// there, and no data moves.
int USBSCSICmd_ST::BridgeFinish(bool byHandle, HANDLE handle, char drive) {
  const uint8_t cdb[16] = {0x06, 0xF0, 0xC1, 0x02, 0x00, 0x00, 0x00, 0x02};
  return SEND(cdb, 16, 2, 0, nullptr, kBridgeTimeout, false);
}

#undef SEND

// Ignores its arguments and sends nothing. The fixed answer is nonzero, so a caller that takes 0
// for success sees a failure.
uint32_t USBSCSICmd_ST::IssueReservedCmd(bool, HANDLE, char, const uint8_t*, uint32_t, uint32_t, uint8_t*) {
  return 0xFFFFFFFFu;
}

// ---- On the object's own handle ----

int USBSCSICmd_ST::ST_ReadDieInfo(uint8_t* buffer, uint32_t count) {
  DebugPrint("ST_ReadDieInfo");
  // The reply has 512 bytes: a larger count would copy past it.
  if (count > kSector || (count && !buffer)) return 1;
  // The drive is always asked for a full sector, which lands here first. That lets a caller take
  // just the first few bytes with a small count and a small buffer.
  alignas(8) uint8_t reply[kSector] = {};
  const uint8_t cdb[16] = {0x06, 0xF6, 0x02};
  const WholeAnswer whole(*this);
  const int result = SendOwnHandle(cdb, 16, 1, kSector, reply, 10);
  // The copy happens even after a failed send, when the bytes may be just the zeros from the
  // initialiser. The result has to be checked before the buffer is used.
  if (count) std::memcpy(buffer, reply, count);
  return result;
}

int USBSCSICmd_ST::ST_QueryByte(uint8_t a, uint8_t b, uint8_t c, uint8_t* value) {
  DebugPrint("ST_QueryByte");
  if (!value) return 1;
  // Starting from zeros gives value a defined content even if the send fails before any data
  // arrives. Only the result tells that 0 from a real one.
  alignas(8) uint8_t reply[kSector] = {};
  const uint8_t cdb[16] = {0x06, 0xF6, 0x40, a, b, c};
  const WholeAnswer whole(*this);
  const int result = SendOwnHandle(cdb, 16, 1, kSector, reply, 10);
  *value = reply[0];
  return result;
}

// Only a first reply byte of exactly 1 sets the flag; 2 or 0xFF give 0. A failed send can leave 0
// as well, so the result must be looked at first.
int USBSCSICmd_ST::ST_QueryFlag(uint8_t* flag) {
  DebugPrint("ST_QueryFlag");
  if (!flag) return 1;
  alignas(8) uint8_t reply[kSector] = {};
  const uint8_t cdb[16] = {0x06, 0xF6, 0x47};
  const WholeAnswer whole(*this);
  const int result = SendOwnHandle(cdb, 16, 1, kSector, reply, 10);
  *flag = reply[0] == 1 ? 1 : 0;
  return result;
}

bool USBSCSICmd_ST::CheckFlashID(HANDLE handle) {
  // Both forms of a missing handle are refused, since a failed CreateFile returns
  // INVALID_HANDLE_VALUE and not null.
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  alignas(8) uint8_t id[kSector] = {};
  if (NT_GetFlashExtendID(true, handle, 0, id, 0, 0, 0) != 0) return false;
  // Two separate questions are asked of the first five bytes: one zero among them is worth a log
  // line, but only five zeros reject the chip. An id of 45 0 1 2 3 is logged and still accepted.
  bool anyZero = false;
  bool allZero = true;
  for (int i = 0; i < 5; ++i) {
    anyZero = anyZero || id[i] == 0;
    allZero = allZero && id[i] == 0;
  }
  if (anyZero) outputInfo("check id:%x %x %x %x %x", id[0], id[1], id[2], id[3], id[4]);
  return !allZero;
}
