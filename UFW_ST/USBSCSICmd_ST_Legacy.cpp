// The older and more specialised forms of the direct flash work: the block write fed page by page,
// the TLC page write-or-read, the conversion forms (CE as given), copy-back, the sector-style
// direct read and write, direct and whole-range erase, and a few small bad-column and D1 commands.
#include <cstring>

#include "UFWCheck.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
using stcmd::Tries;

// Packs flash page, block and column arguments into vendor commands that start with 06 F6, where
// byte 2 selects the operation, and sends them by handle or by drive letter. The page forms share
// the layout that PageHead writes and then add their own bytes behind it, while the other commands
// place their fields by hand. The byte order of 16-bit fields differs between commands, so the
// choice of PutLe16 or PutBe16 is part of each format. Where a send is repeated through Tries, the
// command is built once beforehand and reused.
constexpr uint32_t kSector = 512;
// Equals 128 sectors, which also means that an accepted sector count fits the single command byte
// that carries it.
constexpr uint32_t kDataLimit = 65536;
constexpr DWORD kWritePauseMs = 500;
constexpr DWORD kReadPauseMs = 3000;
// Tested in ST_BlockWriteByPage, where it decides whether data go out with a tag or come back.
constexpr uint8_t kModeTagged = 0x04;
constexpr uint8_t kModeRead = 0x80;  // the TLC page form reads
// The SLC and high flags are added to the caller's option byte: option 0x01 with both set becomes
// 0xC1.
constexpr uint8_t kOptionSlc = 0x40;
constexpr uint8_t kOptionHigh = 0x80;

// Low byte first: 0x1234 is stored as 34 12.
void PutLe16(uint8_t* at, uint16_t v) {
  at[0] = Lo(v);
  at[1] = Hi(v);
}

// High byte first, and only the low 16 bits are kept: 0x12345 is stored as 23 45.
void PutBe16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

// The common head of the page forms: 06 F6 sub mode CE block page option, count in 10-11.
void PageHead(uint8_t* cdb, uint8_t sub, uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint8_t option,
              uint16_t count, uint8_t byteA) {
  // Bytes 13 to 15 are not written here, so the caller must pass a zeroed array and add its own
  // bytes afterwards. Block 0x0123 and page 0x0045 give 23 01 45 00 in bytes 5 to 8.
  cdb[0] = 0x06;
  cdb[1] = 0xF6;
  cdb[2] = sub;
  cdb[3] = mode;
  cdb[4] = ce;
  PutLe16(cdb + 5, block);
  PutLe16(cdb + 7, page);
  cdb[9] = option;
  PutLe16(cdb + 10, count);
  cdb[12] = byteA;
}

// Sector counts travel as 512-byte sectors; the data phase holds at most 65536 bytes, so a count
// past it cannot be moved (nor the buffer cleared for it).
bool SectorsFit(uint32_t sectors) {
  // 128 sectors make exactly 65536 bytes and pass; 129 make 66048 and fail. The 64-bit product
  // keeps a huge count from wrapping to a small one that would pass.
  return uint64_t(sectors) * kSector <= kDataLimit;
}

}  // namespace

int USBSCSICmd_ST::ST_BlockWriteByPage(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                       uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                       int32_t slc, uint8_t high, uint32_t dataLength, uint8_t byteB, uint8_t* buffer,
                                       uint8_t tagKind, uint32_t tagValue) {
  DebugPrint("ST_BlockWriteByPage");
  uint8_t cdb[16] = {};
  uint8_t opt = option;
  if (slc) opt |= kOptionSlc;
  if (high) opt |= kOptionHigh;
  // The CE goes through GetCE here and in ST_D3PageWriteRead; the other page forms in these
  // methods pass it as given.
  PageHead(cdb, 0xEF, mode, static_cast<uint8_t>(GetCE(ce)), block, page, opt, count, byteA);
  // Set before the switch, because tag kind 2 replaces this byte with the low half of its value.
  cdb[15] = byteB;
  if (mode & kModeTagged) {
    switch (tagKind) {
      case 1:
        cdb[12] = 'C', cdb[13] = 'P', cdb[14] = 0;
        break;
      case 2:
        cdb[12] = 'C', cdb[13] = 'Z';
        // The tag value is stored high byte first: 0x1234 puts 12 in byte 14 and 34 in byte 15.
        cdb[14] = static_cast<uint8_t>(tagValue >> 8);
        cdb[15] = static_cast<uint8_t>(tagValue);
        break;
      case 3:
        cdb[12] = 'I', cdb[13] = 'B', cdb[14] = 0;
        break;
      case 4:
        cdb[12] = 0xAA, cdb[13] = 0xAA, cdb[14] = 0;
        break;
      case 5:
        cdb[12] = 'I', cdb[13] = 'B', cdb[14] = 'M';
        break;
      default:
        // Byte 12 is left alone, so an unknown tag kind still sends the caller's byteA there,
        // whereas kinds 1 to 5 overwrite it.
        cdb[13] = 0, cdb[14] = 0;
        break;
    }
    // The tagged form sends its data once, outside Tries.
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, dataLength, buffer, _stTimeout);
  }
  // Without the tag bit the direction is 1, so dataLength bytes are read into buffer. The guard is
  // made inside the lambda and therefore anew for each attempt.
  return Tries(2, kWritePauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, dataLength, buffer, _stTimeout);
  });
}

int USBSCSICmd_ST::ST_D3PageWriteRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                      uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                      uint32_t dataLength, uint8_t* buffer, uint32_t word, uint8_t write,
                                      uint8_t alternate) {
  DebugPrint("ST_D3PageWriteRead");
  // Refused as the direct commands refuse it: a block the window excludes is not the caller's to
  // touch, and answering 0 would report work that was never done.
  if (IsBlockOutsideWindow(block)) return 1;
  alignas(8) uint8_t blk[512] = {};
  // The read form is the write form with bit 7 added to the mode: mode 0x01 goes out as 0x81 when
  // write is 0. The alternate flag changes only the sub-command.
  PageHead(blk, alternate ? 0xEC : 0xEE, write ? mode : static_cast<uint8_t>(mode | kModeRead),
           static_cast<uint8_t>(GetCE(ce)), block, page, option, count, byteA);
  for (int i = 0; i < 4; ++i) blk[15 + i] = static_cast<uint8_t>(word >> (8 * i));
  const uint32_t direction = write ? 0 : 1;
  const WholeAnswer whole(*this);
  // Calls the transport directly instead of SendByHandle, with a fixed timeout of 60 rather than
  // _stTimeout, and makes one attempt.
  if (byHandle) return NT_CustomCmd_Phy(handle, blk, 16, direction, dataLength, buffer, 60, 1);
  return NT_CustomCmd(drive, blk, 16, direction, dataLength, buffer, 60);
}

int USBSCSICmd_ST::ST_DirectPageReadByConv(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                           uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                           uint8_t byteB, uint32_t dataLength, uint8_t byteC, uint8_t byteD,
                                           uint8_t* buffer) {
  DebugPrint("ST_DirectPageReadByConv");
  uint8_t cdb[16] = {};
  PageHead(cdb, 0xFF, mode, ce, block, page, option, count, byteA);
  // byteB belongs in byte 15, behind byteC and byteD, although it comes before them in the
  // parameter list.
  cdb[13] = byteC;
  cdb[14] = byteD;
  cdb[15] = byteB;
  // Uses the longer read pause of 3000 ms, where the write forms use 500 ms.
  return Tries(2, kReadPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, dataLength, buffer, _stTimeout);
  });
}

int USBSCSICmd_ST::ST_DirectPageWriteBufferMode(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                                uint16_t block, uint16_t page, uint16_t count, uint8_t byteA,
                                                uint8_t option, int32_t slc, uint32_t dataLength, uint8_t byteB,
                                                uint8_t* buffer) {
  DebugPrint("ST_DirectPageWriteBufferMode");
  uint8_t cdb[16] = {};
  // Only the SLC flag can be added here; the high flag exists just in ST_BlockWriteByPage, so
  // other option bits must come from the caller.
  PageHead(cdb, 0xED, mode, ce, block, page, slc ? static_cast<uint8_t>(option | kOptionSlc) : option, count, byteA);
  cdb[15] = byteB;
  return Tries(2, kWritePauseMs,
               [&] { return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, dataLength, buffer, _stTimeout); });
}

int USBSCSICmd_ST::ST_DirectPageWriteByConv(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                            uint16_t block, uint16_t page, uint16_t count, uint8_t byteA,
                                            uint8_t option, int32_t slc, uint32_t dataLength, uint8_t byteB,
                                            uint8_t* buffer, uint64_t, uint8_t byteC, uint8_t byteD) {
  DebugPrint("ST_DirectPageWriteByConv");
  const uint8_t WriteMode = mode;
  // This form expects bit 0 of the mode to be set: 0x01 and 0x03 meet the condition, 0x02 does
  // not.
  UFW_CHECK(WriteMode & 0x01);
  uint8_t cdb[16] = {};
  PageHead(cdb, 0xEF, mode, ce, block, page, slc ? static_cast<uint8_t>(option | kOptionSlc) : option, count, byteA);
  cdb[13] = byteC;
  cdb[14] = byteD;
  cdb[15] = byteB;
  // The direction and length of the data phase come from the mode, the count and the given length
  // together, not from dataLength alone. When the length comes out as 0, the send gets a null
  // buffer.
  const stcmd::PagePhase phase = stcmd::UntaggedPagePhase(mode, count, dataLength);
  return Tries(2, kWritePauseMs, [&] {
    return SendByHandle(byHandle != 0, handle, drive, cdb, 16, phase.direction, phase.length,
                        phase.length ? buffer : nullptr, _stTimeout);
  });
}

int USBSCSICmd_ST::ST_CopyBackWite(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t ce, uint16_t b,
                                   uint8_t c, uint8_t* buffer, uint8_t d, uint8_t e) {
  DebugPrint("ST_CopyBackWite");
  uint8_t cdb[16] = {0x06, 0xF6, 0xCF, a, ce};
  // Only the exact value 1 sets the bit; any other e leaves byte 9 zero.
  if (e == 1) cdb[9] = 0x04;
  PutLe16(cdb + 10, b);
  cdb[13] = c;
  cdb[15] = d;
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, kSector, buffer, 15);
}

int USBSCSICmd_ST::ST_CopyBackWiteD3(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t ce, uint8_t b,
                                     uint8_t* buffer) {
  DebugPrint("ST_CopyBackWiteD3");
  // The same 0xCF sub-command as ST_CopyBackWite, but bytes 9 to 11 and 15 stay zero. One 512-byte
  // sector is still sent from buffer.
  uint8_t cdb[16] = {0x06, 0xF6, 0xCF, a, ce};
  cdb[13] = b;
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, kSector, buffer, 5);
}

int USBSCSICmd_ST::ST_2PlaneCopyBackWrite(uint8_t byHandle, HANDLE handle, char drive, uint32_t a, uint32_t b) {
  DebugPrint("ST_2PlaneCopyBackWrite");
  uint8_t cdb[16] = {0x06, 0xF6, 0x62, 0x00};
  // b comes first on the wire, in bytes 4 and 5, and a follows in bytes 6 and 7.
  PutBe16(cdb + 4, b);
  PutBe16(cdb + 6, a);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_DirectRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c, uint64_t,
                                 uint8_t d, uint8_t e, uint8_t f, uint8_t g, uint8_t h, uint32_t x, uint32_t y,
                                 uint32_t sectors, uint8_t i, uint8_t* buffer) {
  DebugPrint("ST_DirectRead");
  // Checked before the multiplication below, which therefore cannot wrap. Zero sectors pass, and
  // then a null buffer is accepted too.
  if (!SectorsFit(sectors)) return 1;
  const uint32_t length = sectors * kSector;
  if (length && !buffer) return 1;
  if (length) std::memset(buffer, 0, length);
  uint8_t cdb[16] = {0x06, 0xF6, 0x05};
  // Bit 5 is always set, and g works inverted: zero sets 0x08. With every flag argument zero the
  // byte is 0x28; with only c and g nonzero it is 0x60.
  cdb[3] =
      static_cast<uint8_t>(0x20 | (c ? 0x40 : 0) | (g ? 0 : 0x08) | (d ? 0x01 : 0) | (e ? 0x02 : 0) | (f ? 0x04 : 0));
  cdb[4] = h;
  PutBe16(cdb + 5, x);
  PutBe16(cdb + 7, y);
  cdb[9] = static_cast<uint8_t>(sectors);
  // b is used only when a is nonzero; otherwise bytes 10 and 11 stay zero.
  if (a) {
    cdb[10] = 0x01;
    cdb[11] = b;
  }
  cdb[14] = i;
  const WholeAnswer whole(*this);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, length, buffer, 5);
}

int USBSCSICmd_ST::ST_DirectWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                  uint8_t d, uint8_t e, uint8_t f, uint32_t x, uint32_t y, uint32_t sectors,
                                  uint8_t* buffer) {
  DebugPrint("ST_DirectWrite");
  if (!SectorsFit(sectors)) return 1;
  uint8_t cdb[12] = {0x06, 0xF6, 0x04};
  // The bits are assigned differently from ST_DirectRead, and none is fixed, so the two
  // expressions are not interchangeable. With only a and c nonzero the byte is 0x42.
  cdb[3] = static_cast<uint8_t>((e ? 0x01 : 0) | (a ? 0x02 : 0) | (b ? 0x20 : 0) | (c ? 0x40 : 0) | (d ? 0x80 : 0));
  cdb[4] = f;
  PutBe16(cdb + 5, x);
  PutBe16(cdb + 7, y);
  cdb[9] = static_cast<uint8_t>(sectors);
  // This command is 12 bytes long, not 16, and buffer must hold the full sectors * 512 bytes.
  return SendByHandle(byHandle != 0, handle, drive, cdb, 12, 0, sectors * kSector, buffer, 5);
}

int USBSCSICmd_ST::ST_DirectErase(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint32_t block) {
  DebugPrint("ST_DirectErase");
  uint8_t cdb[16] = {0x06, 0xF6, 0x03, a};
  PutBe16(cdb + 4, block);
  // Direction 1 with length 0: the erase moves no data, and the result is only the answer of the
  // send.
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_EraseAll(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint32_t first,
                               uint32_t last) {
  DebugPrint("ST_EraseAll");
  // b goes before a, in bytes 3 and 4. The block range follows high byte first: first 0x0010 and
  // last 0x01FF fill bytes 8 to 11 with 00 10 01 FF.
  uint8_t cdb[16] = {0x06, 0xF6, 0x0E, b, a};
  PutBe16(cdb + 8, first);
  PutBe16(cdb + 10, last);
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_AssignFTAforD1Read(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                                         uint8_t d, uint8_t e) {
  DebugPrint("ST_AssignFTAforD1Read");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x16, a, b, c, d, e};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_BadColumn_Read(uint8_t byHandle, HANDLE handle, char drive, uint8_t a, uint32_t x, uint32_t y) {
  DebugPrint("ST_BadColumn_Read");
  uint8_t cdb[16] = {0x06, 0xF6, 0x12, 0x00, a};
  // Low byte first here, unlike the direct read, write and erase: x = 0x0102 gives 02 01. Bits
  // above 15 of x and y are dropped.
  PutLe16(cdb + 5, static_cast<uint16_t>(x));
  PutLe16(cdb + 7, static_cast<uint16_t>(y));
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_2A_GetBadBlockInfo(uint8_t byHandle, HANDLE handle, char drive, uint32_t sectors,
                                         uint8_t* buffer) {
  DebugPrint("ST_2A_GetBadBlockInfo");
  if (!SectorsFit(sectors)) return 1;
  const uint32_t length = sectors * kSector;
  if (length && !buffer) return 1;
  if (length) std::memset(buffer, 0, length);
  // The sector count is not part of this command; it only sets the length of the data phase and
  // how much of the buffer is cleared.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x2A};
  return SendByHandle(byHandle != 0, handle, drive, cdb, 16, 1, length, buffer, 30);
}
