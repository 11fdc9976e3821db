// Flash control: the flash and interface resets, the fuse (OTP) area, feature get and set, the
// voltage, DQS and uncorrectable-error checks, IPR, the flash-address register and command 48.
#include "USBSCSICmd_ST_Internal.h"

namespace {

// ST_CheckDRY_DQS waits this long after each failed attempt.
constexpr DWORD kDqsPauseMs = 500;

}  // namespace

int USBSCSICmd_ST::ST_CmdFDReset(uint8_t byHandle, HANDLE handle, char drive) {
  DebugPrint("ST_CmdFDReset");
  // Switched off by the owner: the reset is skipped, which is not a failure.
  if (_fdResetOn == 0) return 0;
  // This is the command code of ST_FlashReset with bytes 3 and 4 at 0 and byte 5 at 1.
  // ST_FlashReset leaves byte 5 at 0. Each method also has its own switch, so turning one off
  // doesn't stop the other.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x09, 0x00, 0x00, 0x01};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 2, 0, nullptr, 30);
}

int USBSCSICmd_ST::ST_FlashReset(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  DebugPrint("ST_FlashReset");
  // A skipped reset returns the same 0 as a completed one, so a caller can't tell from the result
  // whether the flash was really reset.
  if (_flashResetOn == 0) return 0;
  // The arguments are swapped on the way: b goes into byte 3 and a into byte 4.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x09, b, a};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

// The block takes a, c, d and then b, not the parameter order. The caller picks the reply length,
// and its buffer must hold that much, since nothing is checked here.
int USBSCSICmd_ST::ST_CmdGetFlashFuse(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                      uint8_t d, uint8_t* buffer, uint32_t length) {
  DebugPrint("ST_CmdGetFlashFuse");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAC, a, c, d, b};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, length, buffer, _stTimeout);
}

// Byte for byte the layout of ST_CmdGetFlashFuse, with b last; only the command code differs, 0x42
// in place of 0xAC.
int USBSCSICmd_ST::ST_CmdGetFlashFuse_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                          uint8_t d, uint8_t* buffer, uint32_t length) {
  DebugPrint("ST_CmdGetFlashFuse_GWK");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x42, a, c, d, b};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, length, buffer, _stTimeout);
}

// One argument fewer than ST_CmdGetFlashFuse_GWK, but b still goes last, after c.
int USBSCSICmd_ST::ST_CmdGetFlashFuse2_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                           uint8_t* buffer, uint32_t length) {
  DebugPrint("ST_CmdGetFlashFuse2_GWK");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x41, a, c, b};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, length, buffer, _stTimeout);
}

int USBSCSICmd_ST::ST_CmdWriteFlashFuse(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b,
                                        uint8_t* buffer, uint32_t length) {
  DebugPrint("ST_CmdWriteFlashFuse");
  // ST_Set_Get_BadColumn starts with the same three bytes. There byte 6 stays 0, while here it
  // carries b, so a b of 0 leaves nothing in that byte to tell the two apart.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAB, a, 0x00, 0x00, b};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, length, buffer, 30);
}

// Same command as ST_CmdWriteFlashFuse, but c and b fill bytes 4 and 5, which are 0 there, and
// byte 6 is fixed at 1. The unnamed 64-bit argument is not sent.
int USBSCSICmd_ST::ST_CmdWriteFlashFuse_GWK(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b,
                                            uint8_t c, uint64_t, uint8_t* buffer, uint32_t length) {
  DebugPrint("ST_CmdWriteFlashFuse_GWK");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAB, a, c, b, 0x01};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, length, buffer, 30);
}

int USBSCSICmd_ST::ST_APGetSetFeature(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                      uint8_t d, uint8_t e, uint8_t f, uint8_t* buffer) {
  DebugPrint("ST_APGetSetFeature");
  // Carried as a command block in the data phase there is no room for the 512-byte reply: the
  // caller would take an unread buffer for the drive's answer.
  if (_cmdBlockMode == 2) return 1;
  // The first parameter goes last: b to f fill bytes 3 to 7 and a ends up in byte 8.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAD, b, c, d, e, f, a};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 512, buffer, 15);
}

// Sends the check up to twice and returns the result of the last attempt. Of c only the low 16
// bits are sent, low byte first.
int USBSCSICmd_ST::ST_CheckDRY_DQS(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t c) {
  DebugPrint("ST_CheckDRY_DQS");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x06, a, b, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
  // Only a GOOD answer passes: a CHECK CONDITION means the signals were not seen.
  int result = 0;
  // The first 0 ends the loop at once. The pause also follows the second failure, so a check that
  // fails both times sleeps for 1000 ms in total before it returns.
  for (int t = 0; t < 2; ++t) {
    result = SendByHandle(byHandle != 0, handle, drive, cdb, 16, 2, 0, nullptr, 5);
    if (result == 0) break;
    Sleep(kDqsPauseMs);
  }
  return result;
}

int USBSCSICmd_ST::ST_9427CheckUECC(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  DebugPrint("ST_9427CheckUECC");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xC0, a, b};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 2, 0, nullptr, 50);
}

// No data comes back, so the outcome of the detection is the return value alone.
int USBSCSICmd_ST::ST_DetectVoltage(uint8_t byHandle, HANDLE handle, char drive, uint8_t a) {
  DebugPrint("ST_DetectVoltage");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x05, a};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 0, nullptr, 15);
}

// The chip number is mapped through GetCE before it goes into the block, so callers pass the
// unmapped one.
int USBSCSICmd_ST::ST_DisableIPR(uint8_t byHandle, HANDLE handle, char drive, uint8_t ce, uint8_t a) {
  DebugPrint("ST_DisableIPR");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA3, static_cast<uint8_t>(GetCE(ce)), a};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 2, 0, nullptr, 30);
}

// The three address commands hand accessMode on unchanged to SendByMode. The other commands here
// reduce it to zero or nonzero for SendByHandle, so here the exact value matters. Their blocks are
// also 12 bytes long, not 16.
int USBSCSICmd_ST::ST_FAddrSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                               uint8_t d) {
  DebugPrint("ST_FAddrSet");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x20, a, b, c, d};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, 0, nullptr, 10, false);
}

// Takes one selector byte fewer than ST_FAddrSet and reads 8 bytes, which the buffer must have
// room for.
int USBSCSICmd_ST::ST_FAddrGet(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                               uint8_t* buffer) {
  DebugPrint("ST_FAddrGet");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x21, a, b, c};
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, 8, buffer, 10, false);
}

int USBSCSICmd_ST::ST_FAddrReset(uint8_t accessMode, HANDLE handle, char drive) {
  DebugPrint("ST_FAddrReset");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x22};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 0, 0, nullptr, 10, false);
}

// Takes no handle or drive, since it goes out on the object's own handle, as ST_QueryByte does.
// With no data phase, the return value is all the caller gets.
int USBSCSICmd_ST::ST_SendCmd48() {
  DebugPrint("ST_SendCmd48");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x48};
  return SendOwnHandle(cdb, 16, 2, 0, nullptr, 30);
}
