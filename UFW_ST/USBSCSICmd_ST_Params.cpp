// The flash parameter block, LDPC, single parameters and fuses, the read-retry table and the
// status queries, and the maker-mode, die and read-level commands.
#include <algorithm>
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
using stcmd::Tries;

// Reads and changes flash settings and status through vendor commands that start with 06 F6, with
// byte 2 selecting the function. When _useSQL is set, several methods hand the request to their
// ST2Sql_ counterpart and never reach the drive. The parameter block has state of its own:
// ST_SetGet_Parameter keeps a copy in _paramBlock, and SetParameterForUpdate prepares an adjusted
// block and goes through that same method. The access mode is mostly reduced to by handle or by
// letter, but a few methods pass it on unreduced.
constexpr uint32_t kParamBytes = 1024;
constexpr uint32_t kSector = 512;
// These pauses are given to Tries for the repeated sends. They range from 10 ms for the parameter
// block to 3000 ms for the retry table.
constexpr DWORD kParamPauseMs = 10;
constexpr DWORD kRetryTablePauseMs = 3000;
constexpr DWORD kStatusPauseMs = 500;
// Goes only to the SQL store's status query; the drive command in ST_Get_Flash_status does not
// carry it.
constexpr uint8_t kReadStatus = 0x70;

}  // namespace

// ---- Parameter block ----

int USBSCSICmd_ST::ST_SetGet_Parameter(uint8_t accessMode, HANDLE handle, char drive, int32_t set, uint8_t* block) {
  DebugPrint("ST_SetGet_Parameter");
  if (!block) return 1;
  // Byte 3 is inverted against the argument: a set sends 0x00 and a get sends 0x01.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBB, static_cast<uint8_t>(set ? 0x00 : 0x01)};
  // Only a set is checked, since on a get byte 77 is still to be filled by the drive. A refused
  // clock index returns -1 with nothing sent and _paramBlock unchanged.
  if (set && !IsValidClockIndex(block[77])) {
    outputInfo("app issue wrong clk idx;");
    return static_cast<int>(0xFFFFFFFFu);
  }
  // The block is the source on a set and the destination on a get, so it must hold 1024 bytes
  // either way.
  const int result = Tries(2, kParamPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(accessMode != 0, handle, drive, cdb, 16, set ? 0 : 1, kParamBytes, block, 5);
  });
  // A failed get leaves only the cleared buffer: the block the sequencer reads its command bytes
  // from stays as it was.
  if (set || result == 0) std::memcpy(_paramBlock, block, kParamBytes);
  // The call passes no block, so what it needs must already be in the object; that is why it
  // follows the copy into _paramBlock. It runs after a set whatever the drive answered, and its
  // own outcome does not change the result.
  if (set && GetSQLCmd()) ST2Sql_SetGet_Parameter();
  return result;
}

int USBSCSICmd_ST::SetParameterForUpdate(HANDLE handle, const uint8_t* source) {
  if (!source) return 1;
  // The changes are made in a copy because source is const and must keep the caller's values.
  alignas(8) uint8_t copy[kParamBytes];
  std::memcpy(copy, source, kParamBytes);
  // The AND masks clear single bits and the OR masks set them: 0xFF in byte 0 becomes 0xDF, and
  // 0x00 in byte 20 becomes 0x20. Byte 77 is not touched, so a source with an invalid clock index
  // is still refused with -1.
  copy[0] &= 0xDF;
  copy[16] &= 0x7F;
  copy[21] &= 0xFE;
  copy[15] = 0;
  copy[13] = 0;
  copy[20] |= 0x20;
  copy[39] |= 0x02;
  copy[32] = 0;
  // The scans learn here whether the drive took their block.
  return ST_SetGet_Parameter(1, handle, 0, 1, copy);
}

int USBSCSICmd_ST::ST_SetLdpcMode(uint8_t accessMode, HANDLE handle, char drive, uint32_t dataLength, int32_t mode,
                                  const uint8_t* image) {
  DebugPrint("ST_SetLdpcMode");
  // The data block has 512 bytes: a longer transfer would send what lies past it.
  if (dataLength > kSector) return 1;
  // Starts zeroed, so without an image the drive gets only zeros, and with one everything after
  // the first 8 bytes is zero.
  alignas(8) uint8_t data[kSector] = {};
  uint8_t cdb[16] = {0x06, 0xF6, 0x15, static_cast<uint8_t>(mode)};
  if (image) {
    cdb[4] = 0x01;
    // Eight bytes are taken from offset 208 in mode 7 and from offset 104 in other modes, so the
    // image must reach 216 or 112 bytes. Byte 4 of the command tells the drive that an image was
    // given.
    std::memcpy(data, image + (mode == 7 ? 208 : 104), 8);
  }
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, dataLength, data, _stTimeout);
}

int USBSCSICmd_ST::ST_SetGetPara(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint8_t selector,
                                 uint8_t set, uint16_t value, uint8_t extra, uint8_t* buffer) {
  DebugPrint("ST_SetGetPara");
  if (!buffer) return 1;
  // The full 512 bytes are cleared and read back for a set as well as a get, so the buffer must
  // always be that large.
  std::memset(buffer, 0, kSector);
  uint8_t cdb[16] = {0x06, 0xF6, 0x44, static_cast<uint8_t>(GetCE(ce)), selector, set};
  // Only the exact value 1 sends value and extra, the value high byte first. Any other set goes
  // out in byte 5 with bytes 6 to 8 zero.
  if (set == 1) {
    cdb[6] = Hi(value);
    cdb[7] = Lo(value);
    cdb[8] = extra;
  }
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

int USBSCSICmd_ST::ST_SetGetFlashFuse(uint8_t accessMode, HANDLE handle, char drive, int32_t get, uint32_t ce,
                                      uint8_t selector, uint8_t* buffer, int32_t count) {
  DebugPrint("ST_SetGetFlashFuse");
  // The reply has 512 bytes: a count outside 0-512 cannot be copied from it.
  if (count < 0 || count > static_cast<int32_t>(kSector) || !buffer) return 1;
  const uint8_t cdb[16] = {0x06,
                           0xF6,
                           0xAC,
                           static_cast<uint8_t>(GetCE(ce)),
                           selector,
                           static_cast<uint8_t>(get),
                           static_cast<uint8_t>(count)};
  // A set sends a whole sector from buffer whatever the count, so here the caller needs 512 bytes
  // and not just count.
  if (!get) return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, kSector, buffer, 30);
  // A get reads into a local sector, so the caller's buffer only has to hold count bytes.
  alignas(8) uint8_t reply[kSector] = {};
  const WholeAnswer whole(*this);
  const int result = SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, reply, 30);
  // The copy is made even when the send failed; the caller must look at the result before using
  // the bytes.
  std::memcpy(buffer, reply, static_cast<size_t>(count));
  return result;
}

int USBSCSICmd_ST::ST_ModifyFlashPara(uint8_t accessMode, HANDLE handle, char drive, uint8_t first, uint8_t end) {
  int firstFailure = 0;
  // The end is exclusive: first 3 and end 6 send 3, 4 and 5. With first equal to or above end
  // nothing is sent and the answer is 0.
  for (uint32_t i = first; i < end; ++i) {
    const uint8_t cdb[16] = {0x06, 0xF6, 0xAD, static_cast<uint8_t>(i)};
    const int result = SendByHandle(accessMode != 0, handle, drive, cdb, 16, 2, 0, nullptr, 20);
    // A failure does not stop the loop, and the first one is reported: answers 0, 5, 7 return 5.
    if (firstFailure == 0) firstFailure = result;
  }
  return firstFailure;
}

int USBSCSICmd_ST::ST_T2LAndL2T(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t count) {
  int firstFailure = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The same 0xAD function as ST_ModifyFlashPara, but in a 12-byte command with b ahead of a and
    // 0x01 in byte 6. The index runs from 0 to count - 1, and a count of 0 sends nothing.
    const uint8_t cdb[12] = {0x06, 0xF6, 0xAD, static_cast<uint8_t>(i), b, a, 0x01};
    const int result = SendByHandle(accessMode != 0, handle, drive, cdb, 12, 0, 0, nullptr, 20);
    if (firstFailure == 0) firstFailure = result;
  }
  return firstFailure;
}

int USBSCSICmd_ST::ST_MicroSetRandomize(uint8_t accessMode, HANDLE handle, char drive, uint8_t on) {
  // Byte 3, where the two loops above put their index, is fixed at 0x92 here, and the switch
  // follows in byte 4.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAD, 0x92, on};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_SetGetReserved(uint8_t, uint8_t, void*) {
  // The null test comes first because _fhRef may be unset; it then counts as not B16.
  const bool b16 = _fhRef && _fhRef->isB16;
  // Nothing is sent and the arguments are ignored. The conditional applies to the whole OR, so
  // either flag gives 0 and neither gives 1.
  return _useSQL || b16 ? 0 : 1;
}

// ---- Read-retry table and status ----

int USBSCSICmd_ST::ST_GetSetRetryTable(uint8_t byHandle, HANDLE handle, char drive, uint8_t operation, uint8_t flags,
                                       uint8_t* buffer, int32_t length, uint8_t ce, uint8_t address, uint8_t index) {
  DebugPrint("ST_GetSetRetryTable");
  // Read from the ini file on every call, with 0 when the key is absent, so a changed setting
  // takes effect at the next call.
  const UINT retryRead = GetPrivateProfileIntA("Sorting", "SQLRetryRead", 0, _iniPath);
  // Mapped once, so that the store and the drive get the same CE.
  const uint8_t mapped = static_cast<uint8_t>(GetCE(ce));
  // With _useSQL set, the store's answer is returned and the drive is left alone. The mirroring
  // below therefore happens only when the drive is used as well.
  if (_useSQL) return ST2Sql_GetSetRetryTable(operation, flags, buffer, length, mapped, address, index);
  // The store mirrors the table; the drive's answer decides the result.
  if (retryRead != 0) ST2Sql_GetSetRetryTable(operation, flags, buffer, length, mapped, address, index);
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBF, operation, flags, address, mapped, index};
  // A nonzero operation reads and zero writes. The length must not be negative, since the cast
  // would turn -1 into 4294967295.
  return Tries(2, kRetryTablePauseMs, [&] {
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, operation ? 1 : 0, static_cast<uint32_t>(length), buffer,
                        20);
  });
}

int USBSCSICmd_ST::ST_GetB85T_OTP_Table(uint8_t byHandle, HANDLE handle, char drive, uint8_t operation, uint8_t table,
                                        uint8_t* buffer) {
  // Shares sub-command 0xBF with the retry table but puts the table number in byte 4, where that
  // one has its flags. The transfer is always 2048 bytes and is attempted once.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBF, operation, table};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, operation ? 1 : 0, 2048, buffer, 20);
}

int USBSCSICmd_ST::ST_GetReadWriteStatus(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_GetReadWriteStatus");
  if (_useSQL) return ST2Sql_GetReadWriteStatus(buffer);
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBC};
  return Tries(2, kStatusPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, kSector, buffer, 5);
  });
}

int USBSCSICmd_ST::ST_Get_Flash_status(uint8_t byHandle, HANDLE handle, char drive, uint8_t ce, uint8_t* buffer) {
  if (_useSQL) return ST2Sql_Get_Flash_status(ce, buffer, kReadStatus);
  if (!buffer) return 1;
  // Only four bytes are cleared and read, so a 4-byte buffer is enough on this path.
  std::memset(buffer, 0, 4);
  // The CE goes as the caller gave it: no override applies here.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x19, 0x00, ce};
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 4, buffer, 60);
}

int USBSCSICmd_ST::ST_GetProgramCountStatus(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  // ST_GetProgramCountData sends the same command; the two differ only in how much they read, 1024
  // bytes here and 2048 there.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x50};
  return Tries(2, kStatusPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 1024, buffer, 5);
  });
}

int USBSCSICmd_ST::ST_GetProgramCountData(uint8_t byHandle, HANDLE handle, char drive, uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0xF6, 0x50};
  return Tries(2, kStatusPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 2048, buffer, 5);
  });
}

// ---- Maker mode, die and read levels ----

int USBSCSICmd_ST::ST_HynixCheckWritePortect(uint8_t accessMode, HANDLE handle, char drive) {
  DebugPrint("ST_HynixCheckWritePortect");
  // An access mode that is not offered gets 255 before any command goes out.
  if (!AccessModeOffered(accessMode, false)) return 255;
  alignas(8) uint8_t reply[kSector] = {};
  const uint8_t read[16] = {0x06, 0xF6, 0x22};
  const WholeAnswer whole(*this);
  // The first command reads a sector, and its first byte decides the rest: zero ends the check
  // with success, anything else leads to the write below.
  const int first = SendByMode(accessMode, handle, drive, nullptr, read, 16, 1, kSector, reply, 10, false);
  if (first != 0) return first;
  if (reply[0] == 0) return 0;
  const uint8_t write[16] = {0x06, 0xF6, 0x21};
  // Sends back the same sector that was just read, unchanged, so reply must not be altered between
  // the two commands. The answer of this second send becomes the result.
  return SendByMode(accessMode, handle, drive, nullptr, write, 16, 0, kSector, reply, 10, false);
}

int USBSCSICmd_ST::ST_HynixTLC16ModeSwitch(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode) {
  DebugPrint("ST_HynixTLC16ModeSwitch");
  if (_useSQL) return ST2Sql_HynixTLC16ModeSwitch(mode);
  const uint8_t cdb[16] = {0x06, 0xF6, 0x20, mode};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_Set_pTLCMode(uint8_t accessMode, HANDLE handle, char drive) {
  DebugPrint("ST_Set_pTLCMode");
  if (_useSQL) return ST2Sql_Set_pTLCMode();
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA1};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 2, 0, nullptr, 50);
}

int USBSCSICmd_ST::ST_PBADieGetSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t operation, uint8_t die,
                                   uint8_t tlc, uint8_t mode, uint8_t* buffer) {
  const uint8_t cdb[16] = {0x06, 0xF6, 0x02, operation, die, 0x00, tlc, mode};
  const WholeAnswer whole(*this);
  // One sector is read for every operation, so the buffer must hold 512 bytes even when the
  // operation changes something.
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, buffer, 5);
}

int USBSCSICmd_ST::ST_Send_Dist_read(uint8_t accessMode, HANDLE handle, char drive, uint32_t ce, uint16_t block,
                                     uint16_t page, uint16_t value, uint8_t* buffer, uint8_t sizeKB, uint32_t kind,
                                     uint8_t slc, uint8_t level) {
  DebugPrint("ST_Send_Dist_read");
  if (!AccessModeOffered(accessMode, false)) return 255;
  // A B16 flash takes the store path even without _useSQL. The values slc and level are used only
  // there; the drive command has no place for them.
  if (_useSQL || (_fhRef && _fhRef->isB16))
    return ST2Sql_Send_Dist_read(ce, block, page, value, buffer, sizeKB, kind, slc, level);
  // Block, page and value go high byte first, and any nonzero kind is sent as 0x01.
  const uint8_t cdb[12] = {
      0x06,     0xF6,      0x46,      static_cast<uint8_t>(GetCE(ce)),         Hi(block), Lo(block), Hi(page),
      Lo(page), Hi(value), Lo(value), static_cast<uint8_t>(kind ? 0x01 : 0x00)};
  // The length comes from sizeKB alone: 18 asks for 18432 bytes, and the largest value, 255, for
  // 261120.
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, sizeKB * 1024u, buffer, 10, false);
}

int USBSCSICmd_ST::ST_Send_Dist_readST(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint16_t block,
                                       uint16_t page, uint16_t value, uint8_t* buffer, uint8_t sizeKB) {
  // Here the CE goes unmapped and a zero byte follows it, so block, page and value each sit one
  // byte later than in ST_Send_Dist_read.
  const uint8_t cdb[12] = {0x06,      0xF6,     0x13,     ce,        0x00,      Hi(block),
                           Lo(block), Hi(page), Lo(page), Hi(value), Lo(value), 0x00};
  return SendByMode(accessMode, handle, drive, nullptr, cdb, 12, 1, sizeKB * 1024u, buffer, 10, false);
}

int USBSCSICmd_ST::ST_XNOR_or_Level_Indicated(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b,
                                              uint16_t c, uint16_t d, uint8_t* buffer) {
  // These two fields go low byte first, unlike the distribution reads above: c = 0x0102 is sent as
  // 02 01. The buffer must hold the fixed 18432 bytes of the reply.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x90, a, b, Lo(c), Hi(c), Lo(d), Hi(d)};
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 18432, buffer, 15);
}

int USBSCSICmd_ST::ST_YMTC_Workaround(uint8_t accessMode, HANDLE handle, char drive) {
  const uint8_t cdb[16] = {0x06, 0xF6, 0x0C};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}
