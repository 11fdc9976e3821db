// The preformat generators and the raw flash commands below the drive's logical mapping.
#include <cstring>

#include "USBSCSICmd_ST.h"

namespace {

constexpr uint32_t kPreformatTimeout = 1800;  // seconds: a preformat can take half an hour
constexpr size_t kFlashMakerByte = 398;       // of the caller's flash description block

// "TSB" for Toshiba flash, else the signature word, from byte 3; later fields overwrite it.
void PutTag(uint8_t* cdb, const uint8_t* flashDesc) {
  // The caller's block must reach at least 399 bytes for this read. The short tag fills CDB bytes
  // 3 to 5, the long one bytes 3 to 8, so what later fields replace depends on which was chosen.
  if (flashDesc[kFlashMakerByte] == 'T')
    std::memcpy(cdb + 3, "TSB", 3);
  else
    std::memcpy(cdb + 3, "OrVaNe", 6);
}

// Takes three bytes of the CDB: 0x1234 is stored as C6 12 34.
void PutMarked(uint8_t* at, uint16_t value) {
  at[0] = 0xC6;
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value);
}

void PutWord(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// The first shift is 24 bits, so the high byte comes first: 0x01020304 is stored as 01 02 03 04.
void PutLong(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
}

// Unit in byte 4, block in 5-6 high byte first, page in 7-8 in the order asked, mode in 9.
void PutRawPage(uint8_t* cdb, uint8_t unit, uint32_t block, uint32_t page, uint8_t mode, uint8_t bigEndian) {
  cdb[4] = unit;
  // Only the low 16 bits of block and page travel; block 0x12345 is sent as 23 45.
  PutWord(cdb + 5, static_cast<uint16_t>(block));
  // Page 0x0102 becomes 01 02 when bigEndian is set and 02 01 otherwise. The block does not follow
  // this flag.
  if (bigEndian) {
    PutWord(cdb + 7, static_cast<uint16_t>(page));
  } else {
    cdb[7] = static_cast<uint8_t>(page);
    cdb[8] = static_cast<uint8_t>(page >> 8);
  }
  cdb[9] = mode;
}

}  // namespace

// ---- Preformat generators ----

int USBSCSICmd_ST::NT_Direct_Preformat_GenH6(uint8_t accessMode, uint8_t drive, HANDLE handle, uint8_t b2, uint8_t tag,
                                             uint32_t, uint32_t, uint8_t* buffer, uint32_t, uint32_t, uint8_t p,
                                             const uint8_t* flashDesc) {
  DebugPrint("NT_Direct_Preformat_GenH6");
  // Refused before anything changes, like every other command's access mode.
  if (!AccessModeOffered(accessMode, false)) return 255;
  if (!flashDesc) return 1;
  // This is state of the object, not of the call: nothing here sets it back, so it is still false
  // for the commands that follow.
  _bankSwitchOn = false;
  uint8_t cdb[16] = {0x06, 0x09, b2};
  // Must come before the fixed letters below. The long tag fills bytes 3 to 8, then H, V and 00
  // replace bytes 6 to 8, which leaves "OrV", "HV" and a zero.
  if (tag) PutTag(cdb, flashDesc);
  if (p) cdb[9] = 'p';
  cdb[6] = 'H';
  cdb[7] = 'V';
  cdb[8] = 0x00;
  // The data phase is always 512 bytes towards the drive, so buffer has to supply that many.
  return SendByMode(accessMode, handle, static_cast<char>(drive), nullptr, cdb, 16, 0, 512, buffer, kPreformatTimeout,
                    false);
}

// Builds one CDB in layers where fields overlap and the last write wins, so the order of the
// statements decides what the drive receives. Moving one of them changes the command for some
// combinations of arguments.
int USBSCSICmd_ST::NT_Direct_Preformat_GenH(HANDLE handle, uint8_t b2, uint8_t tag, uint32_t, uint16_t word,
                                            const uint16_t* values, uint8_t ad, uint8_t c2, uint8_t p,
                                            const uint8_t* flashDesc, uint32_t code, const uint8_t* firstId,
                                            const uint8_t* secondId, uint8_t maker, uint8_t type, uint8_t flag96) {
  DebugPrint("NT_Direct_Preformat_GenH");
  if (!flashDesc) return 1;
  uint8_t cdb[16] = {0x06, 0x35, b2};
  // Byte 11 is also where values[1] puts its C6 marker, so a nonzero values[1] replaces this 0x96.
  if (flag96) cdb[11] = 0x96;
  if (tag) PutTag(cdb, flashDesc);
  if (p) cdb[9] = 'p';
  if (word) PutMarked(cdb + 6, word);
  // The array must hold five entries, and a zero entry leaves its bytes as they were. values[0]
  // replaces word in bytes 6 to 8, values[2] overwrites tag bytes 4 and 5, and values[3]
  // overwrites the 'p' in byte 9.
  if (values) {
    if (values[0]) PutMarked(cdb + 6, values[0]);
    if (values[1]) PutMarked(cdb + 11, values[1]);
    if (values[2]) PutWord(cdb + 4, values[2]);
    if (values[3]) PutWord(cdb + 9, values[3]);
    if (values[4]) PutWord(cdb + 14, values[4]);
  }
  // The low byte must be 0x21 and the rest above 0x54: 0x5521 qualifies, 0x5421 does not. The pair
  // replaces whatever values[3] or p left in bytes 9 and 10.
  if ((code & 0xFF) == 0x21 && (code >> 8) > 0x54 && ad) {
    cdb[9] = 0xC6;
    cdb[10] = 0xAD;
  }
  static const uint8_t kSamsungSecondId[4] = {0xD3, 0x55, 0x25, 0x58};
  // The pointers are tested before they are read; firstId needs one readable byte and secondId
  // four. Code 0x5621 also meets the condition above, so with ad set this replaces the C6 in byte
  // 9 while the AD in byte 10 stays.
  if (type == 'n' && code == 0x5621 && firstId && firstId[0] == 0x04 && secondId &&
      std::memcmp(secondId, kSamsungSecondId, sizeof kSamsungSecondId) == 0 && maker == 0xEC)
    cdb[9] = 'p';
  // Written last, so it replaces the high byte of values[4] in byte 14; the low byte in 15 is
  // kept.
  if (c2) cdb[14] = 0xC2;
  return NT_CustomCmd_Phy(handle, cdb, 16, 0, 0, nullptr, kPreformatTimeout);
}

// Shares the 06 35 command with NT_Direct_Preformat_GenH but needs no flash description: x fills
// bytes 4 to 7 and y bytes 8 to 11, both high byte first.
int USBSCSICmd_ST::NT_EMMC_Preformat_GenH(HANDLE handle, uint32_t x, uint32_t y, uint8_t b2) {
  DebugPrint("NT_EMMC_Preformat_GenH");
  uint8_t cdb[16] = {0x06, 0x35, b2, 0x00};
  PutLong(cdb + 4, x);
  PutLong(cdb + 8, y);
  return NT_CustomCmd_Phy(handle, cdb, 16, 0, 0, nullptr, kPreformatTimeout);
}

// ---- Raw flash commands ----

int USBSCSICmd_ST::NT_Direct_Erase(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint16_t block) {
  DebugPrint("NT_Direct_Erase");
  const uint8_t cdb[12] = {0x06, 0x01, 0x00, 0x00, unit, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
  return SendByHandle(byHandle, handle, drive, cdb, 12, 0, 0, nullptr, 40);
}

int USBSCSICmd_ST::NT_Direct_Read_Page(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint32_t block,
                                       uint32_t page, uint8_t mode, uint8_t bigEndian, uint8_t* buffer,
                                       uint32_t length) {
  DebugPrint("NT_Direct_Read_Page");
  uint8_t cdb[16] = {0x06, 0x03};
  PutRawPage(cdb, unit, block, page, mode, bigEndian);
  // Named so that it lives until SendByHandle has returned; an unnamed temporary would be
  // destroyed before the command goes out.
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, length, buffer, 10);
}

// There is no length parameter: 528 bytes are always taken from buffer, which the caller must
// supply in full.
int USBSCSICmd_ST::NT_Direct_Write_Page(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint32_t block,
                                        uint32_t page, uint8_t mode, uint8_t bigEndian, uint8_t* buffer) {
  DebugPrint("NT_Direct_Write_Page");
  uint8_t cdb[16] = {0x06, 0x02};
  PutRawPage(cdb, unit, block, page, mode, bigEndian);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, 528, buffer, 10);
}

// Moves 2112 bytes, four times the 528 of NT_Direct_Write_Page, and carries a 4 in byte 3.
// PutRawPage starts at byte 4, so that value survives.
int USBSCSICmd_ST::NT_Direct_Write_Page2048(bool byHandle, HANDLE handle, char drive, uint8_t unit, uint32_t block,
                                            uint32_t page, uint8_t mode, uint8_t bigEndian, uint8_t* buffer) {
  DebugPrint("NT_Direct_Write_Page2048");
  uint8_t cdb[16] = {0x06, 0x02, 0x00, 0x04};
  PutRawPage(cdb, unit, block, page, mode, bigEndian);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 0, 2112, buffer, 10);
}

int USBSCSICmd_ST::NT_GetIDBlk(bool byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("NT_GetIDBlk");
  // In the layout of PutRawPage this is a page read with unit, block and page all 0 and mode 0x81.
  // The reply takes 1088 bytes of buffer.
  const uint8_t cdb[16] = {0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 16, 1, 1088, buffer, 10);
}

// Goes through SendPassThrough instead of SendByHandle, so accessMode is handed on unchanged and
// not reduced to a bool. The reply is 8 bytes, the same number as in CDB byte 4.
int USBSCSICmd_ST::NT_Direct_Op(uint8_t accessMode, HANDLE handle, char drive, uint8_t selector, uint8_t* buffer) {
  DebugPrint("NT_Direct_Op");
  if (!buffer) return 1;
  const uint8_t cdb[16] = {0x06, 0xA0, 0x00, 0x00, 0x08, selector};
  return SendPassThrough(accessMode, handle, drive, cdb, 16, 1, 8, buffer, 30, 5);
}

int USBSCSICmd_ST::NT_Disk_Op(bool byHandle, HANDLE handle, char drive, uint8_t selector, uint32_t value,
                              uint8_t* buffer) {
  DebugPrint("NT_Disk_Op");
  if (!buffer) return 1;
  // value travels low byte first, the reverse of PutLong: 0x01020304 fills bytes 6 to 9 as 04 03
  // 02 01.
  const uint8_t cdb[12] = {0x0D,
                           0x00,
                           0x00,
                           0x00,
                           0x08,
                           selector,
                           static_cast<uint8_t>(value),
                           static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16),
                           static_cast<uint8_t>(value >> 24)};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle, handle, drive, cdb, 12, 1, 8, buffer, 10);
}
