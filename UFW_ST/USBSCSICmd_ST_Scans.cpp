// What the controller knows of its NAND flash and the drive: the bin, characteristic, fab and OTP
// records, ready times, flash IDs, named pages of its data areas, group information, the scans
// and their raw reads, read distribution and wear levelling; the ROM's flash-ID rewrite; and the
// NAND interface's switch between toggle and legacy timing.
#include <cstring>

#include "USBSCSICmd_ST.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kAreaBytes = 528;  // a data area of 06 05: a sector and its spare
constexpr uint32_t kRecordBytes = 1024;
constexpr uint32_t kScanWindowBytes = 1040;
constexpr uint32_t kScanPageBytes = 1032;
constexpr uint32_t kScanTimeout = 400;
constexpr uint32_t kInterfaceReplyBytes = 64;
constexpr int32_t kDefaultSwitchCount = 4;
constexpr int32_t kMaxSwitchCount = 256;  // the index travels in one CDB byte

// The maker's marker letters, as the ROM expects them beside a rewritten flash ID.
constexpr uint8_t kMarker[3] = {'O', 'r', 'V'};

}  // namespace

// Common path of the reads that take an access mode. length is what the drive is asked for and
// cleared is how much is zeroed first; they may differ, so buffer must hold the larger of the two.
// A refused mode returns 255 before the buffer is looked at, leaving its contents alone.
int USBSCSICmd_ST::ClearedReadByMode(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* cdb,
                                     uint8_t cdbLength, uint32_t length, uint8_t* buffer, uint32_t cleared,
                                     uint32_t timeout) {
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!buffer) return 1;
  // Zeroed before the command so that a read which fails without delivering data leaves zeros here
  // and not the result of an earlier call.
  std::memset(buffer, 0, cleared);
  const WholeAnswer whole(*this);
  return SendByMode(accessMode, handle, drive, nullptr, cdb, cdbLength, 1, length, buffer, timeout, false);
}

// ---- Information reads ----

int USBSCSICmd_ST::NT_Get_Bin(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Get_Bin");
  constexpr uint32_t kBinBytes = 64;
  const uint8_t cdb[12] = {0x06, 0x18};
  return ClearedReadByMode(accessMode, handle, drive, cdb, 12, kBinBytes, buffer, kBinBytes, 10);
}

// This read, NT_Get_FAB and NT_Get_OTP send the same 06 05 'R' 'A' prefix and differ in bytes 4
// and 5. Here and in NT_Get_FAB buffer must hold 1024 bytes, in NT_Get_OTP 528.
int USBSCSICmd_ST::NT_Get_CharInfo(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Get_CharInfo");
  const uint8_t cdb[16] = {0x06, 0x05, 'R', 'A', 0x5A, 0x00};
  const WholeAnswer whole(*this);
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 16, kRecordBytes, buffer, kRecordBytes, 10, true);
}

int USBSCSICmd_ST::NT_Get_FAB(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Get_FAB");
  const uint8_t cdb[16] = {0x06, 0x05, 'R', 'A', 0xF1, 0x50};
  const WholeAnswer whole(*this);
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 16, kRecordBytes, buffer, kRecordBytes, 10, true);
}

int USBSCSICmd_ST::NT_Get_OTP(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Get_OTP");
  const uint8_t cdb[12] = {0x06, 0x05, 'R', 'A', 0xF4, 0xC8};
  return ClearedReadByMode(accessMode, handle, drive, cdb, 12, kAreaBytes, buffer, kAreaBytes, 10);
}

// Reads into a local area and stores to word only after success, so the caller's value is
// untouched on failure. Every failure comes back as 1; the code from SendByHandle is dropped.
int USBSCSICmd_ST::NT_ReadOTPWord(bool byHandle, HANDLE handle, char drive, uint32_t* word) {
  DebugPrint("NT_ReadOTPWord");
  alignas(8) uint8_t reply[kAreaBytes] = {};
  const uint8_t cdb[16] = {0x06, 0x05, 'R', 'A', 0xF4};
  if (!word) return 1;
  // Set after the null check and directly before the send, so a call refused for a null word does
  // not leave the flag for a later command.
  _skipBankOnce = 1;
  const WholeAnswer whole(*this);
  // With 0x34 in reply[148] and 0xD2 in reply[149], the mask turns 0xD2 into 0x12 and the result
  // is 0x1234.
  if (SendByHandle(byHandle, handle, drive, cdb, 16, 1, kAreaBytes, reply, 10) != 0) return 1;
  // A 14-bit value, low byte first; the top two bits of its high byte are not part of it.
  *word = static_cast<uint32_t>(reply[149] & 0x3F) * 256 + reply[148];
  return 0;
}

// buffer needs room for 512 bytes although only 4 are zeroed. After a failed read the bytes past
// the fourth may still hold old data.
int USBSCSICmd_ST::NT_Get_RDYTime(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer, uint8_t selector) {
  DebugPrint("NT_Get_RDYTime");
  // Only the head the callers look at is cleared; the drive answers a whole sector.
  const uint8_t cdb[12] = {0x06, 0x1A, selector};
  return ClearedReadByMode(accessMode, handle, drive, cdb, 12, kSector, buffer, 4, 10);
}

// The reply is 4096 bytes with no length parameter to check it, and buffer is not zeroed first, so
// its contents mean something only when the result is 0.
int USBSCSICmd_ST::NT_Get_flash_ID_by_CE_Channel_Die(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Get_flash_ID_by_CE_Channel_Die");
  const uint8_t cdb[12] = {0x06, 0x0E, 0x90};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 4096, buffer, 10);
}

// buffer must hold 528 bytes, of which the first 512 are zeroed; that happens before the access
// mode is tested, so a call refused with 255 has still cleared them.
int USBSCSICmd_ST::NT_ReadPage_All(uint8_t accessMode, HANDLE handle, char drive, const uint8_t* name, uint8_t* buffer,
                                   const char* path) {
  DebugPrint("NT_ReadPage_All");
  if (!buffer) return 1;
  std::memset(buffer, 0, kSector);
  uint8_t cdb[16] = {0x06, 0x05};
  // Six bytes are copied whatever the name's length, so a shorter name must be padded by the
  // caller. A null name leaves bytes 2 to 7 zero.
  if (name) std::memcpy(cdb + 2, name, 6);
  cdb[8] = 0x80;
  // The flag is raised only for a command that goes out: left standing, it would take the bank
  // step from whatever command comes next.
  if (!AccessModeOffered(accessMode, true)) return 255;
  _skipBankOnce = 1;
  const WholeAnswer whole(*this);
  // The final true has to agree with the one given to AccessModeOffered above, just as
  // ClearedReadByMode passes false to both; otherwise the check and the send would judge the mode
  // by different rules.
  return SendByMode(accessMode, handle, drive, path, cdb, 16, 1, kAreaBytes, buffer, 30, true);
}

// Picks a page name and leaves the transfer to NT_ReadPage_All. Any kind other than 1 or 2 returns
// 1 with nothing sent and buffer untouched.
int USBSCSICmd_ST::NT_ReadNamedArea(uint8_t accessMode, HANDLE handle, char drive, const char* path,
                                    uint8_t* buffer, int32_t kind, uint32_t code, uint32_t a, uint32_t b) {
  struct Triple {
    uint32_t code, a, b;
  };
  static constexpr Triple kIf23[] = {{128, 255, 10}, {25, 255, 12}, {133, 255, 14}, {35, 255, 12}, {38, 255, 12}};
  // Six bytes although the names have four letters, because NT_ReadPage_All copies six; the last
  // two stay zero.
  uint8_t name[6] = {};
  if (kind == 1) {
    std::memcpy(name, "INFO", 4);
  } else if (kind == 2) {
    // These three codes choose IF23 whatever a and b are, while the table needs all three numbers
    // to match: 25, 255, 12 gives IF23, but 25, 255, 10 falls through to IF2F.
    bool if23 = code == 96 || code == 103 || code == 104;
    for (const Triple& t : kIf23) if23 = if23 || (t.code == code && t.a == a && t.b == b);
    std::memcpy(name, if23 ? "IF23" : "IF2F", 4);
  } else {
    return 1;
  }
  return NT_ReadPage_All(accessMode, handle, drive, name, buffer, path);
}

// buffer must hold 16384 bytes, all zeroed first. The timeout is 300, against 10 for the other
// reads that go through ClearedReadByMode.
int USBSCSICmd_ST::NT_ReadGroupInfo(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_ReadGroupInfo");
  constexpr uint32_t kGroupBytes = 16384;
  const uint8_t cdb[12] = {0x06, 0x95, 0x02};
  return ClearedReadByMode(accessMode, handle, drive, cdb, 12, kGroupBytes, buffer, kGroupBytes, 300);
}

// Differs from NT_WearLeveling_write in CDB byte 3, 'E' against 'W', and in the direction
// argument, 1 against 0; the two must change together. buffer is not zeroed here.
int USBSCSICmd_ST::NT_WearLeveling_read(bool byHandle, HANDLE handle, char drive, uint8_t selector, uint8_t* buffer,
                                        uint32_t length) {
  DebugPrint("NT_WearLeveling_read");
  const uint8_t cdb[12] = {0x06, 0x05, 'W', 'E', selector};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, length, buffer, 10);
}

int USBSCSICmd_ST::NT_WearLeveling_write(bool byHandle, HANDLE handle, char drive, uint8_t selector, uint8_t* buffer,
                                         uint32_t length) {
  DebugPrint("NT_WearLeveling_write");
  const uint8_t cdb[12] = {0x06, 0x05, 'W', 'W', selector};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, length, buffer, 10);
}

// ---- Scans and scan reads ----

int USBSCSICmd_ST::NT_ScanBadBlocks30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length) {
  DebugPrint("NT_ScanBadBlocks30");
  const uint8_t cdb[12] = {0x06, 0x94, 0x00};
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 12, length, buffer, length, 10);
}

int USBSCSICmd_ST::NT_ScanFlashID30(bool byHandle, HANDLE handle, char drive, uint8_t* buffer, uint32_t length) {
  DebugPrint("NT_ScanFlashID30");
  const uint8_t cdb[12] = {0x06, 0x8B, 0x5A};
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 12, length, buffer, length, 10);
}

int USBSCSICmd_ST::NT_ScanWindow(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t length,
                                 uint8_t* buffer) {
  DebugPrint("NT_ScanWindow");
  // length serves only as a check: any value but 1040 is refused before the buffer is cleared or a
  // command is sent.
  if (!buffer || length != kScanWindowBytes) return 1;
  std::memset(buffer, 0, length);
  const uint8_t cdb[12] = {0x06, 0xCE, 0x00, 0x00, a, b};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, length, buffer, 60);
}

// A null buffer gives 1 and one under 1032 bytes gives 2, both before anything is sent. The whole
// of size is zeroed but only 1032 bytes are requested, so in a larger buffer the rest reads as
// zero.
int USBSCSICmd_ST::NT_ScanPage(bool byHandle, HANDLE handle, char drive, uint8_t a, uint16_t x, uint16_t y, uint8_t b,
                               uint8_t* buffer, uint32_t size) {
  DebugPrint("NT_ScanPage");
  if (!buffer) return 1;
  if (size < kScanPageBytes) return 2;
  std::memset(buffer, 0, size);
  const uint8_t cdb[16] = {0x06, 0xC1, a,    stcmd::Hi(x), stcmd::Lo(x), stcmd::Hi(y), stcmd::Lo(y), b,
                           0x10, 0x01, 0x00, 0x01,         0x01,         0x02,         0x00,         0x80};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, kScanPageBytes, buffer, kScanTimeout);
}

int USBSCSICmd_ST::NT_ScanSector(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint16_t x,
                                 uint8_t* buffer, uint32_t size) {
  DebugPrint("NT_ScanSector");
  if (!buffer) return 1;
  if (size < kSector) return 2;
  std::memset(buffer, 0, size);
  // The one field of these commands that the drive takes low byte first.
  const uint8_t cdb[16] = {0x06, 0x89, 0x02, a, b, stcmd::Lo(x), stcmd::Hi(x)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, kSector, buffer, kScanTimeout);
}

int USBSCSICmd_ST::NT_Send_Dist_read(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint16_t x, uint16_t y,
                                     uint16_t z, uint8_t b, uint8_t* buffer, uint8_t units) {
  DebugPrint("NT_Send_Dist_read");
  const uint8_t cdb[12] = {0x06,         0x9E,         0x00,         a,           b, stcmd::Hi(x), stcmd::Lo(x),
                           stcmd::Hi(y), stcmd::Lo(y), stcmd::Hi(z), stcmd::Lo(z)};
  // units sets only the transfer length and is not part of the CDB. The largest, 255, asks for
  // 261120 bytes, and buffer must have room for all of them.
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, units * 1024u, buffer, 10, false);
}

int USBSCSICmd_ST::NT_Rom_rewrite_flash_ID(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c) {
  DebugPrint("NT_Rom_rewrite_flash_ID");
  // The marker sits in bytes 4 to 6, between a in byte 3 and b and c in bytes 8 and 9; byte 7
  // stays zero.
  const uint8_t cdb[12] = {0x06, 0x0E, 0x91, a, kMarker[0], kMarker[1], kMarker[2], 0x00, b, c};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 500);
}

// ---- The NAND interface: toggle and legacy modes ----

int USBSCSICmd_ST::NT_Toggle2Legacy(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_Toggle2Legacy");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x45};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 10);
}

// Forwards so that callers using either spelling send the same command; a change belongs in
// NT_Toggle2Legacy.
int USBSCSICmd_ST::NT_Toggle2Lagcy(bool byHandle, HANDLE handle, char drive) {
  return NT_Toggle2Legacy(byHandle, handle, drive);
}

int USBSCSICmd_ST::NT_Legacy2Toggle(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_Legacy2Toggle");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x46, 0x00, 0x01};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 10);
}

// Shares 06 F6 01 with NT_Toggle2LegacyDetectBitNumber; byte 3 tells them apart, 1 here and 0
// there. Both fill 64 bytes of buffer.
int USBSCSICmd_ST::NT_Toggle2LegacyReadId(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Toggle2LegacyReadId");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x01, 0x01};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, kInterfaceReplyBytes, buffer, 10);
}

int USBSCSICmd_ST::NT_Toggle2LagcyReadId(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  return NT_Toggle2LegacyReadId(byHandle, handle, drive, buffer);
}

int USBSCSICmd_ST::NT_Toggle2LegacyDetectBitNumber(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Toggle2LegacyDetectBitNumber");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x01, 0x00};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, kInterfaceReplyBytes, buffer, 10);
}

int USBSCSICmd_ST::NT_Toggle2LegacyGetSupportId(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_Toggle2LegacyGetSupportId");
  const uint8_t cdb[12] = {0x06, 0xF6, 0xB0};
  const WholeAnswer whole(*this);
  return stcmd::ClearedRead(*this, byHandle, handle, drive, cdb, 12, kSector, buffer, kSector, 10);
}

// Sends one command per index from 0 and stops at the first failure, returning its code. If index
// 2 fails, commands 0 and 1 have already been carried out and nothing here undoes them.
int USBSCSICmd_ST::NT_T2LAndL2T(bool byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                uint8_t toLegacy, int32_t count) {
  DebugPrint("NT_T2LAndL2T");
  // A count of 256 is the last one allowed, since it ends at index 255; one more would wrap to 0
  // in the CDB byte. A count of 0 is valid and means 4.
  if (count < 0 || count > kMaxSwitchCount) return 1;
  const int32_t n = count == 0 ? kDefaultSwitchCount : count;
  // b goes before a in the CDB. The 0x08 in byte 3 is only a placeholder, replaced by the index
  // before the first send: with count 0, byte 3 runs through 0, 1, 2 and 3.
  uint8_t cdb[12] = {0x06, 0xF6, static_cast<uint8_t>(toLegacy ? 0x45 : 0xAD), 0x08, b, a, c};
  int result = 0;
  for (int32_t i = 0; i < n; ++i) {
    cdb[3] = static_cast<uint8_t>(i);
    result = SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 60);
    if (result != 0) break;
  }
  return result;
}

int USBSCSICmd_ST::NT_T2LAndL2T_Rescue(bool byHandle, HANDLE handle, char drive) {
  DebugPrint("NT_T2LAndL2T_Rescue");
  const uint8_t cdb[12] = {0x06, 0xF6, 0xAE};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 10);
}

// Uses the same 06 F6 08 prefix as TurnFlashPower, but value is sent as given and not reduced to 0
// or 1.
int USBSCSICmd_ST::NT_SortingCodePowerOn(bool byHandle, HANDLE handle, char drive, uint8_t value) {
  DebugPrint("NT_SortingCodePowerOn");
  const uint8_t cdb[12] = {0x06, 0xF6, 0x08, value};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 0, nullptr, 30);
}
