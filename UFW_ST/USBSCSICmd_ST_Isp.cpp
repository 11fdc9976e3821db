// In-system programming: the ISP queries and page reads, the configuration and the code transfer,
// the erase-all commands, and the jumps between the firmware, the boot code and the ISP code. The
// commands that move the controller to other code give it its pause after the send, whatever
// the send answered: a drive that failed the command may still be switching.
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
// Builds 16-byte vendor commands that start with 0x06 and hands them to a shared send helper
// together with a direction, a byte length, a timeout and a pause flag. The transfer methods
// derive the direction from a bit of the mode byte and the length from a sector count, while the
// queries ask for a fixed or caller-given length. NT_ISPSwitchMode goes through SendByMode instead
// and so makes its own pause. It and NT_TransferISPData also raise the object's _skipBankOnce flag
// just before their send and must lower it again afterwards.
constexpr uint32_t kSector = 512;
// These two reply sizes are also the smallest buffer sizes that FixedQuery accepts.
constexpr uint32_t kFlashReplyBytes = 1088;
constexpr uint32_t kStatusReplyBytes = 64;
// The jumps and verify commands move no data either, yet they pass a real direction with length 0.
// Only the erase commands without a buffer use kNoData.
constexpr uint8_t kToDrive = 0, kFromDrive = 1, kNoData = 2;

uint8_t Hi16(uint32_t v) {
  // The cast drops bits 16 and up before the byte is picked: 0x12345 becomes 0x2345 here.
  return Hi(static_cast<uint16_t>(v));
}
uint8_t Lo16(uint32_t v) {
  return Lo(static_cast<uint16_t>(v));
}

// Bit 4 of the mode byte: the data come from the drive.
uint32_t ModeDirection(uint8_t mode, bool reversed) {
  const bool fromDrive = (mode & 0x10) != 0;
  // The inequality works as an exclusive or. Mode 0x10 reads from the drive when reversed is false
  // and writes to it when reversed is true; mode 0x00 does the opposite in both cases.
  return fromDrive != reversed ? kFromDrive : kToDrive;
}

// Sectors to bytes; a count whose bytes do not fit 32 bits stays too long for the sender to take
// instead of wrapping to a short transfer.
uint32_t SectorBytes(uint32_t sectors) {
  // The product is formed in 64 bits because 8388608 sectors make 4294967296 bytes, which 32 bits
  // would turn into 0. That count gives UINT32_MAX here, while 8388607 sectors still fit, as
  // 4294966784 bytes.
  const uint64_t bytes = uint64_t(sectors) * kSector;
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

}  // namespace

// Takes this, byHandle, handle and drive from the method around it, so it works only in members
// that use those parameter names; the free functions below call the helper directly. The command
// length is fixed at 16, so the array passed in must have 16 bytes.
#define SEND(cdb, dir, length, buffer, timeout, pause) \
  stcmd::SendThenPause(*this, byHandle, handle, drive, cdb, 16, dir, length, buffer, timeout, pause)

// ---- ISP queries and page commands ----

int USBSCSICmd_ST::NT_ISPGetConnectType(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size) {
  DebugPrint("NT_ISPGetConnectType");
  if (!buffer) return 1;
  // The same size is used for the clearing and for the request, so the caller alone decides how
  // long the reply may be.
  std::memset(buffer, 0, size);
  // Bytes not listed in the initialiser are zero, and the commands in these methods rely on that
  // for their unused positions.
  const uint8_t cdb[16] = {0x06, 0x05, 0x52, 0x41, 0xF0};
  return SEND(cdb, kFromDrive, size, buffer, 5, false);
}

namespace {

// The ISP queries with a fixed reply: the caller's `size` bytes cleared, `reply` bytes read.
int FixedQuery(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, uint8_t op, uint32_t reply,
               uint8_t* buffer, uint16_t size) {
  // A short buffer is refused before anything is sent: 1024 bytes for the 1088-byte flash reply
  // gives 1. A larger one is cleared in full, but only the first reply bytes are requested.
  if (!buffer || size < reply) return 1;
  std::memset(buffer, 0, size);
  const uint8_t cdb[16] = {0x06, op};
  // The guard must be a named local declared before the send. The return expression is evaluated
  // first and the guard destroyed afterwards, so it covers the whole send.
  const USBSCSICmd_ST::WholeAnswer whole(cmd);
  return stcmd::SendThenPause(cmd, byHandle, handle, drive, cdb, 16, kFromDrive, reply, buffer, 5, false);
}

}  // namespace

int USBSCSICmd_ST::NT_ISPGetFlash(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size) {
  DebugPrint("NT_ISPGetFlash");
  return FixedQuery(*this, byHandle, handle, drive, 0xB5, kFlashReplyBytes, buffer, size);
}

int USBSCSICmd_ST::NT_ISPGetStatus(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size) {
  DebugPrint("NT_ISPGetStatus");
  return FixedQuery(*this, byHandle, handle, drive, 0xB0, kStatusReplyBytes, buffer, size);
}

// Has no minimum size, unlike the fixed queries: it asks for exactly as many bytes as the caller
// offers.
int USBSCSICmd_ST::NT_ISPTestConnect(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint16_t size) {
  DebugPrint("NT_ISPTestConnect");
  if (!buffer) return 1;
  std::memset(buffer, 0, size);
  const uint8_t cdb[16] = {0x06, 0x06, 0x55};
  return SEND(cdb, kFromDrive, size, buffer, 5, false);
}

int USBSCSICmd_ST::NT_ISPIssueConfigFalsh(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a,
                                          uint8_t b, uint8_t c, uint8_t d) {
  DebugPrint("NT_ISPIssueConfigFalsh");
  const uint8_t cdb[16] = {0x06, 0xB4, 0x00, a, b, c, d};
  // One full sector goes out whatever the four parameters say, so the caller must supply 512
  // bytes.
  return SEND(cdb, kToDrive, kSector, buffer, 10, false);
}

int USBSCSICmd_ST::NT_ISPIssueReadPage(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint8_t a, uint8_t b,
                                       uint8_t c, uint8_t d, uint8_t e, uint8_t f, uint8_t g) {
  DebugPrint("NT_ISPIssueReadPage");
  if (!buffer) return 1;
  // Bit 0 of c asks for the page's spare bytes behind its data.
  const uint32_t length = (c & 0x01) ? 538 : kSector;
  // The clearing follows the chosen length, so the buffer needs 538 bytes when bit 0 of c is set
  // and 512 otherwise: c = 0x03 gives 538, c = 0x02 gives 512.
  std::memset(buffer, 0, length);
  // The parameter order is not the byte order: d to g fill bytes 3 to 6, and a to c follow in
  // bytes 7 to 9.
  const uint8_t cdb[16] = {0x06, 0x03, 0x00, d, e, f, g, a, b, c};
  const WholeAnswer whole(*this);
  return SEND(cdb, kFromDrive, length, buffer, 10, false);
}

int USBSCSICmd_ST::NT_ISP_DirectRead(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                     uint8_t d, uint8_t e, uint8_t f, uint8_t sectors, uint8_t h, uint8_t* buffer) {
  DebugPrint("NT_ISP_DirectRead");
  const uint8_t cdb[16] = {0x06, 0xC1, a, b, c, 0x00, 0x00, d, 0x10, e, f, 0x01, 0x01, sectors, 0x00, h};
  const WholeAnswer whole(*this);
  // The buffer needs eight bytes beyond the sectors, so 2 sectors take 1032 bytes and 0 sectors
  // still read 8. The byte-sized count keeps the largest length at 130568, far from overflowing.
  return SEND(cdb, kFromDrive, sectors * kSector + 8, buffer, 60, false);
}

int USBSCSICmd_ST::NT_ISP_Read_UpdateFWCount(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_ISP_Read_UpdateFWCount");
  const uint8_t cdb[16] = {0x06, 0x05, 0x55, 0x43};
  const WholeAnswer whole(*this);
  return SEND(cdb, kFromDrive, 528, buffer, 30, true);
}

// ---- Configuration and data transfer ----

int USBSCSICmd_ST::NT_IspConfigISP(bool byHandle, HANDLE handle, char drive, uint32_t sectors, uint8_t mode,
                                   uint8_t* buffer) {
  DebugPrint("NT_IspConfigISP");
  // The command holds 16 bits of the sector count while the transfer length uses all 32, so the
  // two agree for counts up to 65535.
  const uint8_t cdb[16] = {0x06, 0xB1, mode, 0x00, 0x00, 0x00, 0x00, Hi16(sectors), Lo16(sectors)};
  const WholeAnswer whole(*this);
  return SEND(cdb, ModeDirection(mode, false), SectorBytes(sectors), buffer, 30, true);
}

int USBSCSICmd_ST::NT_IspConfigISP_CP(bool byHandle, HANDLE handle, char drive, uint8_t value, uint8_t mode,
                                      uint8_t* buffer) {
  DebugPrint("NT_IspConfigISP_CP");
  const uint8_t cdb[16] = {0x06, 0xEE, mode, value};
  const WholeAnswer whole(*this);
  // The direction is reversed against NT_IspConfigISP: with bit 4 of mode set, the 72 bytes go to
  // the drive. The buffer must hold 72 bytes in either direction.
  return SEND(cdb, ModeDirection(mode, true), 72, buffer, 10, true);
}

int USBSCSICmd_ST::NT_IspConfigISP_CP30(bool byHandle, HANDLE handle, char drive, uint8_t value, uint8_t mode,
                                        uint8_t* buffer) {
  DebugPrint("NT_IspConfigISP_CP30");
  // Differs from NT_IspConfigISP_CP only in byte 4, where 0x48 is 72, the same number as the
  // transfer length below.
  const uint8_t cdb[16] = {0x06, 0xEE, mode, value, 0x48};
  const WholeAnswer whole(*this);
  return SEND(cdb, ModeDirection(mode, true), 72, buffer, 10, true);
}

int USBSCSICmd_ST::NT_TransferISPData(bool byHandle, HANDLE handle, char drive, uint32_t address, uint32_t sectors,
                                      uint8_t mode, uint8_t last, uint8_t* buffer) {
  DebugPrint("NT_TransferISPData");
  // A nonzero last changes only the opcode, from 0xB1 to 0xB2. With address 0x0040, 2 sectors,
  // mode 0 and last 0 the command starts 06 B1 00 00 40 00 00 00 02, and 1024 bytes go to the
  // drive.
  const uint8_t cdb[16] = {
      0x06,         last ? uint8_t(0xB2) : uint8_t(0xB1), mode, Hi16(address), Lo16(address), 0x00, 0x00, Hi16(sectors),
      Lo16(sectors)};
  // The ISP code takes its data in whatever bank the drive holds. A sender that replaces the
  // object's own (the controller classes') may not clear the skip: it stops here either way.
  _skipBankOnce = 1;
  const WholeAnswer whole(*this);
  // The answer is kept in a local because the flag has to be lowered between the send and the
  // return.
  const int result = SEND(cdb, ModeDirection(mode, false), SectorBytes(sectors), buffer, 30, true);
  _skipBankOnce = 0;
  return result;
}

int USBSCSICmd_ST::NT_VerifyBurner(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_VerifyBurner");
  // Gives the same bytes as NT_VerifyFW with value 0. The opcode is also that of the last data
  // transfer, but here no data follow.
  const uint8_t cdb[16] = {0x06, 0xB2};
  return SEND(cdb, kToDrive, 0, nullptr, 30, true);
}

int USBSCSICmd_ST::NT_VerifyFW(bool byHandle, HANDLE handle, char drive, uint8_t value) {
  DebugPrint("NT_VerifyFW");
  const uint8_t cdb[16] = {0x06, 0xB2, value};
  return SEND(cdb, kToDrive, 0, nullptr, 30, true);
}

// ---- Erase-all commands ----

int USBSCSICmd_ST::NT_ISP_EraseAllBlk(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b) {
  DebugPrint("NT_ISP_EraseAllBlk");
  const uint8_t cdb[16] = {0x06, 0xB7, 0x00, a, 0x00, 0x00, 0x00, 0x00, 0x00, b};
  return SEND(cdb, kNoData, 0, nullptr, 1200, false);
}

int USBSCSICmd_ST::NT_ISP_EraseAllBlk30(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t x,
                                        uint8_t c, uint32_t y) {
  DebugPrint("NT_ISP_EraseAllBlk30");
  // y is placed ahead of x: with x = 0x0102 and y = 0x0304, bytes 5 to 8 are 03 04 01 02. The
  // timeout is 25 times that of NT_ISP_EraseAllBlk.
  const uint8_t cdb[16] = {0x06, 0xB7, 0x00, a, b, Hi16(y), Lo16(y), Hi16(x), Lo16(x), c};
  return SEND(cdb, kNoData, 0, nullptr, 30000, false);
}

int USBSCSICmd_ST::NT_ISP_Bics3WaferErase(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t x) {
  DebugPrint("NT_ISP_Bics3WaferErase");
  const uint8_t cdb[16] = {0x06, 0x01, 0x00, a, b, Hi16(x), Lo16(x)};
  return SEND(cdb, kNoData, 0, nullptr, 1200, false);
}

int USBSCSICmd_ST::NT_ISP_EraseAllBlk_9445Controller(bool byHandle, HANDLE handle, char drive, uint8_t* buffer,
                                                     uint8_t mode) {
  DebugPrint("NT_ISP_EraseAllBlk_9445Controller");
  if (mode > 1) return 1;
  uint8_t cdb[16] = {0x06, 0xBF};
  // The firmware jumps further down also start with 06 BF, but they put 0x08 in byte 4. This form
  // leaves byte 4 zero and carries its choice in byte 10.
  cdb[10] = mode == 0 ? 0xB7 : 0xB8;
  const WholeAnswer whole(*this);
  // Mode 0 reads one sector and mode 1 writes one, so the buffer needs 512 bytes in both cases.
  return SEND(cdb, mode == 0 ? kFromDrive : kToDrive, kSector, buffer, 300, false);
}

// ---- Mode switches and jumps ----
// No data moves although the direction is "in": that is what the boot code expects.

int USBSCSICmd_ST::NT_ISPSwitchMode(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, const char* path) {
  DebugPrint("NT_ISPSwitchMode");
  // The refusal comes before the flag is raised, so an unsupported access mode leaves the object
  // unchanged and costs no pause.
  if (!AccessModeOffered(accessMode, true)) return 255;
  const uint8_t cdb[16] = {0x06, 0xB3, mode};
  _skipBankOnce = 1;
  const int result = SendByMode(accessMode, handle, drive, path, cdb, 16, kFromDrive, 0, nullptr, 200);
  _skipBankOnce = 0;
  // SendByMode is called directly here, so the pause that SendThenPause gives the other jumps is
  // made by hand.
  Sleep(stcmd::kAfterSendMs);
  return result;
}

int USBSCSICmd_ST::NT_JumpISPMode(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpISPMode");
  // NT_JumpBootCode with target 0 sends these same bytes.
  const uint8_t cdb[16] = {0x06, 0xB3, 0x00, 0x00, 0x08};
  return SEND(cdb, kFromDrive, 0, nullptr, 60, true);
}

int USBSCSICmd_ST::NT_JumpISPMode30(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpISPMode30");
  const uint8_t cdb[16] = {0x06, 0xB3};
  // The timeout is ten times longer by handle than by drive letter. NT_JumpBootCodeByST with
  // target 0 sends the same bytes but always with a timeout of 60.
  return SEND(cdb, kFromDrive, 0, nullptr, byHandle ? 1000 : 100, true);
}

int USBSCSICmd_ST::NT_JumpISPMode_9445Controller(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpISPMode_9445Controller");
  const uint8_t cdb[16] = {0x06, 0xB3, 0x09};
  return SEND(cdb, kFromDrive, 0, nullptr, 30, true);
}

int USBSCSICmd_ST::NT_JumpBootCode(bool byHandle, HANDLE handle, char drive, uint8_t target) {
  DebugPrint("NT_JumpBootCode");
  const uint8_t cdb[16] = {0x06, 0xB3, target, 0x00, 0x08};
  return SEND(cdb, kFromDrive, 0, nullptr, 60, true);
}

int USBSCSICmd_ST::NT_JumpBootCodeByST(bool byHandle, HANDLE handle, char drive, uint8_t target) {
  DebugPrint("NT_JumpBootCodeByST");
  const uint8_t cdb[16] = {0x06, 0xB3, target};
  return SEND(cdb, kFromDrive, 0, nullptr, 60, true);
}

namespace {

// The firmware's own jumps into ISP mode: 06 BF with 00 (plain) or 01 (secured) in byte 2.
int FirmwareIspJump(USBSCSICmd_ST& cmd, bool byHandle, HANDLE handle, char drive, uint8_t secured) {
  // Four public jumps end here, in two pairs that send identical commands: NT_JumpFWISPMode with
  // NT_JumpISPModeDisconnect, and NT_JumpISPMode63 with NT_JumpISPModeDisconnect_Security. A
  // change here reaches all four.
  const uint8_t cdb[16] = {0x06, 0xBF, secured, 0x00, 0x08};
  return stcmd::SendThenPause(cmd, byHandle, handle, drive, cdb, 16, kFromDrive, 0, nullptr, 10, true);
}

}  // namespace

int USBSCSICmd_ST::NT_JumpFWISPMode(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpFWISPMode");
  return FirmwareIspJump(*this, byHandle, handle, drive, 0x00);
}

int USBSCSICmd_ST::NT_JumpISPModeDisconnect(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpISPModeDisconnect");
  return FirmwareIspJump(*this, byHandle, handle, drive, 0x00);
}

int USBSCSICmd_ST::NT_JumpISPMode63(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpISPMode63");
  return FirmwareIspJump(*this, byHandle, handle, drive, 0x01);
}

int USBSCSICmd_ST::NT_JumpISPModeDisconnect_Security(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_JumpISPModeDisconnect_Security");
  return FirmwareIspJump(*this, byHandle, handle, drive, 0x01);
}
