// The direct page, frame and block commands: one vendor command of the 06 F6 family each, built in
// a 512-byte command block, or the sequencer form of the same work when `_useSQL` is on.
#include <cstring>

#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Tries;

constexpr int kBlockBytes = 512;
constexpr uint32_t kEraseTimeout = 15;       // seconds
constexpr uint32_t kBlockWriteTimeout = 60;  // seconds
constexpr DWORD kWritePauseMs = 500;
constexpr DWORD kReadPauseMs = 3000;
constexpr DWORD kErasePauseMs = 500;
constexpr DWORD kBlockWritePauseMs = 700;
constexpr uint8_t kOptionSlc = 0x40;
constexpr uint8_t kOption3D = 0x04;
constexpr uint8_t kOptionFrame = 0x10;
constexpr uint8_t kModeTagged = 0x04;
constexpr uint8_t kModeDataIn = 0x80;

struct CommandBlock {
  alignas(8) uint8_t b[kBlockBytes] = {};

  CommandBlock(uint8_t subOp, uint8_t mode, uint8_t ce, uint16_t block) {
    b[0] = 0x06;
    b[1] = 0xF6;
    b[2] = subOp;
    b[3] = mode;
    b[4] = ce;
    Put16(5, block);
  }
  void Put16(int at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Put32(int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The 4-byte entry of the page's group of 16 pages.
  void PutWordLines(const uint8_t* table, uint16_t page) { std::memcpy(b + 19, table + (page / 16) * 4, 4); }
};

// Fills the tag bytes of a tagged page write; 1 when kind 9 has no seven data bytes to copy.
int PutTag(CommandBlock& blk, uint8_t kind, uint32_t tagValue, uint8_t tagX, uint8_t tagY, uint8_t byteA, uint8_t byteB,
           uint32_t word, int32_t dataLength, const uint8_t* buffer) {
  uint8_t* b = blk.b;
  const uint8_t word0 = static_cast<uint8_t>(word);
  b[14] = 0;
  b[15] = word0;
  switch (kind) {
    case 1:
      b[12] = 'C', b[13] = 'P';
      break;
    case 2:
      b[12] = 'C', b[13] = 'Z';
      b[14] = static_cast<uint8_t>(tagValue >> 8);
      b[15] = static_cast<uint8_t>(tagValue);
      break;
    case 3:
      b[12] = 'I', b[13] = 'B', b[14] = tagX, b[15] = tagY;
      break;
    case 4:
      b[12] = 0xAA, b[13] = 0xAA;
      break;
    case 5:
      b[12] = 'I', b[13] = 'B', b[14] = 'M';
      break;
    case 6:
      b[12] = 'C', b[13] = 'K';
      break;
    case 7:
      b[12] = 'O', b[13] = 'K', b[14] = 'S';
      break;
    case 8:
      b[12] = 'C', b[13] = 'Z', b[14] = 0xEA;
      break;
    case 9:
      // Seven bytes of the page's data travel in the block: a shorter buffer has none to give.
      if (!buffer || dataLength < 7) return 1;
      b[12] = buffer[0], b[13] = buffer[1];
      std::memcpy(b + 19, buffer + 2, 5);
      break;
    default:
      b[12] = byteA, b[13] = byteB;
      break;
  }
  return 0;
}

// The block goes whole (long-block flag 1) to the handle sender, its first 16 bytes to the
// drive-letter sender. What these commands read has the length the block asks for (pages with
// their spare, frames, a block's pages): a shorter answer is a failed read.
int SendBlock(USBSCSICmd_ST& cmd, uint8_t byHandle, HANDLE handle, char drive, CommandBlock& blk, uint32_t direction,
              uint32_t length, uint8_t* buffer, uint32_t timeout) {
  const USBSCSICmd_ST::WholeAnswer whole(cmd);
  if (byHandle) return cmd.NT_CustomCmd_Phy(handle, blk.b, 16, direction, length, buffer, timeout, 1);
  return cmd.NT_CustomCmd(drive, blk.b, 16, direction, length, buffer, timeout);
}

}  // namespace

namespace {

// What the members give the shared bodies of the commands.
struct DirectContext {
  USBSCSICmd_ST& cmd;
  bool useSQL;
  uint32_t timeout;
};

struct PageWriteArgs {
  uint8_t byHandle;
  HANDLE handle;
  char drive;
  uint8_t mode, ce;
  uint16_t block, page, count;
  uint8_t byteA, option;
  int32_t slc, dataLength;
  uint32_t word;
  uint8_t* buffer;
  uint8_t tagKind;
  uint32_t tagValue;
  uint8_t tagX, tagY, byteB;
  bool alternate;
};

int PageWrite(const DirectContext& c, const PageWriteArgs& a, bool is3D, const uint8_t* wordLines) {
  if (is3D && !wordLines) return 1;
  if (c.cmd.IsBlockOutsideWindow(a.block)) return 1;
  const uint8_t ce = static_cast<uint8_t>(c.cmd.GetCE(a.ce));
  if (c.useSQL)
    return c.cmd.ST2Sql_DirectPageWrite(a.mode, ce, a.block, a.page, a.count, a.slc, a.dataLength, a.buffer);
  CommandBlock blk(a.alternate ? 0xEB : 0xEF, a.mode, ce, a.block);
  blk.Put16(7, a.page);
  blk.b[9] = a.option;
  if (is3D) blk.b[9] |= kOption3D;
  if (a.slc) blk.b[9] |= kOptionSlc;
  blk.Put16(10, a.count);
  blk.b[12] = a.byteA;
  blk.b[13] = a.byteB;
  blk.Put32(15, a.word);
  if (is3D) blk.PutWordLines(wordLines, a.page);
  const uint32_t length = static_cast<uint32_t>(a.dataLength);
  if ((a.mode & kModeTagged) && a.count == 1) {
    if (PutTag(blk, a.tagKind, a.tagValue, a.tagX, a.tagY, a.byteA, a.byteB, a.word, a.dataLength, a.buffer) != 0)
      return 1;
    return SendBlock(c.cmd, a.byHandle, a.handle, a.drive, blk, 0, length, a.buffer, c.timeout);
  }
  return Tries(2, kWritePauseMs, [&] {
    if (a.mode & kModeDataIn)
      return SendBlock(c.cmd, a.byHandle, a.handle, a.drive, blk, 1, length, a.buffer, c.timeout);
    if (a.count != 1) return SendBlock(c.cmd, a.byHandle, a.handle, a.drive, blk, 1, 0, nullptr, c.timeout);
    return SendBlock(c.cmd, a.byHandle, a.handle, a.drive, blk, 0, length, a.buffer, c.timeout);
  });
}

// The page reads: long (`slc` given), short (`slc` < 0 marks none) and 3D.
enum class ReadForm { Long, Short, ThreeD };

int PageRead(const DirectContext& c, ReadForm form, uint8_t byHandle, HANDLE handle, char drive, uint8_t mode,
             uint8_t ceIn, uint16_t block, uint16_t page, uint16_t count, uint8_t threshold, uint8_t option,
             int32_t slc, uint32_t word, int32_t dataLength, uint8_t* buffer, bool summary, const uint8_t* wordLines) {
  if (form == ReadForm::ThreeD && !wordLines) return 1;
  if (c.cmd.IsBlockOutsideWindow(block)) return 1;
  const uint8_t ce = static_cast<uint8_t>(c.cmd.GetCE(ceIn));
  if (c.useSQL && form == ReadForm::Long)
    return c.cmd.ST2Sql_DirectPageReadEx(mode, ce, block, page, count, threshold, option, dataLength, buffer, summary);
  if (c.useSQL && form == ReadForm::Short)
    return c.cmd.ST2Sql_DirectPageRead(mode, ce, block, page, count, threshold, option, dataLength, buffer, summary);
  CommandBlock blk(summary ? 0xFB : 0xFF, mode, ce, block);
  blk.Put16(7, page);
  blk.b[9] = option;
  if (form == ReadForm::ThreeD) blk.b[9] |= kOption3D;
  if (form != ReadForm::Short && slc) blk.b[9] |= kOptionSlc;
  blk.Put16(10, count);
  blk.b[12] = threshold;
  blk.Put32(15, word);
  if (form == ReadForm::ThreeD) blk.PutWordLines(wordLines, page);
  return Tries(2, kReadPauseMs, [&] {
    return SendBlock(c.cmd, byHandle, handle, drive, blk, 1, static_cast<uint32_t>(dataLength), buffer, c.timeout);
  });
}

// The frame reads have no sequencer form: they send their command whatever `_useSQL` says.
int FrameRead(const DirectContext& c, uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ceIn,
              uint16_t block, uint16_t page, uint8_t selector, uint8_t option, int32_t dataLength, uint8_t* buffer,
              bool is3D, const uint8_t* wordLines) {
  if (is3D && !wordLines) return 1;
  if (c.cmd.IsBlockOutsideWindow(block)) return 1;
  CommandBlock blk(0xF8, mode, static_cast<uint8_t>(c.cmd.GetCE(ceIn)), block);
  blk.Put16(7, page);
  blk.b[9] = static_cast<uint8_t>(option | kOptionFrame | (is3D ? kOption3D : 0));
  blk.b[10] = selector;
  if (is3D) blk.PutWordLines(wordLines, page);
  return Tries(2, kReadPauseMs, [&] {
    return SendBlock(c.cmd, byHandle, handle, drive, blk, 1, static_cast<uint32_t>(dataLength), buffer, c.timeout);
  });
}

}  // namespace

int USBSCSICmd_ST::ST_DirectPageWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                      uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                      int32_t slc, int32_t dataLength, uint32_t word, uint8_t* buffer, uint8_t tagKind,
                                      uint32_t tagValue, uint8_t tagX, uint8_t tagY, uint8_t byteB, bool alternate) {
  DebugPrint("ST_DirectPageWrite");
  const PageWriteArgs a{byHandle, handle,     drive, mode,   ce,      block,    page, count, byteA, option,
                        slc,      dataLength, word,  buffer, tagKind, tagValue, tagX, tagY,  byteB, alternate};
  return PageWrite(DirectContext{*this, _useSQL, _stTimeout}, a, false, nullptr);
}

int USBSCSICmd_ST::ST_DirectPageWrite3D(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                        uint16_t block, uint16_t page, uint16_t count, uint8_t byteA, uint8_t option,
                                        int32_t slc, int32_t dataLength, uint32_t word, uint8_t* buffer,
                                        uint8_t tagKind, uint32_t tagValue, uint8_t tagX, uint8_t tagY, uint8_t byteB,
                                        bool alternate, const uint8_t* wordLines) {
  DebugPrint("ST_DirectPageWrite3D");
  const PageWriteArgs a{byHandle, handle,     drive, mode,   ce,      block,    page, count, byteA, option,
                        slc,      dataLength, word,  buffer, tagKind, tagValue, tagX, tagY,  byteB, alternate};
  return PageWrite(DirectContext{*this, _useSQL, _stTimeout}, a, true, wordLines);
}

int USBSCSICmd_ST::ST_DirectPageRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                     uint16_t block, uint16_t page, uint16_t count, uint8_t threshold, uint8_t option,
                                     int32_t slc, uint32_t word, int32_t dataLength, uint8_t* buffer, bool summary) {
  DebugPrint("ST_DirectPageRead");
  return PageRead(DirectContext{*this, _useSQL, _stTimeout}, ReadForm::Long, byHandle, handle, drive,
                  mode, ce, block, page, count, threshold, option, slc, word, dataLength, buffer, summary, nullptr);
}

int USBSCSICmd_ST::ST_DirectPageRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                     uint16_t block, uint16_t page, uint16_t count, uint8_t threshold, uint8_t option,
                                     uint32_t word, int32_t dataLength, uint8_t* buffer, bool summary) {
  DebugPrint("ST_DirectPageRead");
  return PageRead(DirectContext{*this, _useSQL, _stTimeout}, ReadForm::Short, byHandle, handle, drive,
                  mode, ce, block, page, count, threshold, option, 0, word, dataLength, buffer, summary, nullptr);
}

int USBSCSICmd_ST::ST_DirectPageRead3D(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                       uint16_t block, uint16_t page, uint16_t count, uint8_t threshold, uint8_t option,
                                       int32_t slc, uint32_t word, int32_t dataLength, uint8_t* buffer, bool summary,
                                       const uint8_t* wordLines) {
  DebugPrint("ST_DirectPageRead3D");
  // No sequencer form: the command goes to the drive whatever `_useSQL` says.
  return PageRead(DirectContext{*this, false, _stTimeout}, ReadForm::ThreeD, byHandle, handle, drive,
                  mode, ce, block, page, count, threshold, option, slc, word, dataLength, buffer, summary, wordLines);
}

int USBSCSICmd_ST::ST_DirectFrameRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                      uint16_t block, uint16_t page, uint16_t, uint8_t selector, uint8_t option,
                                      int32_t dataLength, uint8_t* buffer) {
  DebugPrint("ST_DirectFrameRead");
  return FrameRead(DirectContext{*this, false, _stTimeout}, byHandle, handle, drive, mode, ce, block,
                   page, selector, option, dataLength, buffer, false, nullptr);
}

int USBSCSICmd_ST::ST_DirectFrameRead3D(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ce,
                                        uint16_t block, uint16_t page, uint16_t, uint8_t selector, uint8_t option,
                                        int32_t dataLength, uint8_t* buffer, const uint8_t* wordLines) {
  DebugPrint("ST_DirectFrameRead3D");
  return FrameRead(DirectContext{*this, false, _stTimeout}, byHandle, handle, drive, mode, ce, block,
                   page, selector, option, dataLength, buffer, true, wordLines);
}

int USBSCSICmd_ST::ST_DirectOneBlockErase(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ceIn,
                                          uint16_t block, uint32_t word, int32_t, uint8_t*, int32_t eraseOption) {
  DebugPrint("ST_DirectOneBlockErase");
  // The erase is not guarded by the block window: the code writer erases its own blocks.
  const uint8_t ce = static_cast<uint8_t>(GetCE(ceIn));
  if (_useSQL) return ST2Sql_DirectOneBlockErase(mode, ce, block);
  CommandBlock blk(0xCE, mode, ce, block);
  if (eraseOption != 0) {
    blk.b[9] = 0x04;
    blk.b[10] = static_cast<uint8_t>(eraseOption);
  }
  blk.Put32(15, word);
  return Tries(2, kErasePauseMs,
               [&] { return SendBlock(*this, byHandle, handle, drive, blk, 1, 0, nullptr, kEraseTimeout); });
}

int USBSCSICmd_ST::ST_DirectOneBlockRead(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ceIn,
                                         uint16_t block, uint16_t page, uint16_t count, uint8_t option,
                                         uint8_t threshold, uint8_t byteB, uint32_t dataLength, uint8_t* buffer,
                                         uint32_t byteC, uint8_t summary, uint32_t word) {
  DebugPrint("ST_DirectOneBlockRead");
  const UINT retryRead = GetPrivateProfileIntA("Sorting", "SQLRetryRead", 0, _iniPath);
  if (IsBlockOutsideWindow(block)) return 1;
  const uint8_t ce = static_cast<uint8_t>(GetCE(ceIn));
  if (_useSQL || (retryRead != 0 && option != 0))
    return ST2Sql_DirectOneBlockRead(mode, ce, block, page, count, option, threshold, dataLength, buffer, summary);
  CommandBlock blk(summary ? 0xFC : 0xFE, mode, ce, block);
  blk.Put16(7, page);
  blk.b[9] = option;
  blk.Put16(10, count);
  blk.b[12] = threshold;
  blk.b[13] = byteB;
  blk.b[14] = static_cast<uint8_t>(byteC);
  blk.Put32(15, word);
  return Tries(2, kReadPauseMs,
               [&] { return SendBlock(*this, byHandle, handle, drive, blk, 1, dataLength, buffer, _stTimeout); });
}

int USBSCSICmd_ST::ST_DirectOneBlockWrite(uint8_t byHandle, HANDLE handle, char drive, uint8_t mode, uint8_t ceIn,
                                          uint16_t block, uint8_t option, int32_t, uint8_t* buffer, uint32_t word,
                                          uint8_t alternate) {
  DebugPrint("ST_DirectOneBlockWrite");
  if (IsBlockOutsideWindow(block)) return 1;
  const uint8_t ce = static_cast<uint8_t>(GetCE(ceIn));
  if (_useSQL) return ST2Sql_DirectOneBlockWrite(mode, ce, block, buffer);
  CommandBlock blk(alternate ? 0xEC : 0xEE, mode, ce, block);
  blk.b[9] = option;
  blk.Put32(15, word);
  // No data moves: the buffer pointer goes along with length 0.
  return Tries(3, kBlockWritePauseMs,
               [&] { return SendBlock(*this, byHandle, handle, drive, blk, 1, 0, buffer, kBlockWriteTimeout); });
}
