// Bad blocks and bad columns, the page and sector bitmaps and the pattern table that steer the
// controller's page operations, and the quick search for the info block.
#include <algorithm>
#include <cstring>

#include "FH_Paramater.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
using stcmd::Tries;

constexpr uint32_t kSector = 512;
constexpr uint32_t kScanBytes = 4096;
// A short-form transfer moves this much and a full one kColumnBytes, so a caller's buffer must
// match the form it asks for.
constexpr uint32_t kColumnShortBytes = 1024;
constexpr uint32_t kColumnBytes = 4096;
constexpr uint32_t kBitmapBytes = 1024;
constexpr DWORD kMarkPauseMs = 1000;
constexpr DWORD kColumnPauseMs = 3000;
constexpr DWORD kBitmapPauseMs = 500;

// The code is the size divided by 128, so 512 gives 4. Every other size gives 0, including the 0
// that ST_SetBadColumnTable passes when it reads back a collected table.
uint8_t ColumnSizeCode(int32_t size) {
  switch (size) {
    case 128:
      return 1;
    case 256:
      return 2;
    case 512:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// The chip number goes through GetCE, and block, page and count each go with Lo before Hi.
// ST_MarkBadBlock uses the opposite order and sends ce as given, so bytes can't be copied from one
// block to the other.
int USBSCSICmd_ST::ST_MarkBad(uint8_t accessMode, HANDLE handle, char drive, uint8_t mode, uint8_t ce, uint16_t block,
                              uint16_t page, uint16_t count) {
  DebugPrint("ST_MarkBad");
  const uint8_t cdb[16] = {0x06,      0xF6,      0xEF,     mode,     static_cast<uint8_t>(GetCE(ce)),
                           Lo(block), Hi(block), Lo(page), Hi(page), 0x08,
                           Lo(count), Hi(count)};
  return Tries(2, kMarkPauseMs,
               [&] { return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5); });
}

// Here Hi comes before Lo, ce is sent unmapped, and the command goes out once, without Tries.
int USBSCSICmd_ST::ST_MarkBadBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint16_t block) {
  DebugPrint("ST_MarkBadBlock");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x07, ce, Hi(block), Lo(block)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_ScanBadBlock(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint8_t* buffer,
                                   int32_t flag, uint32_t first, uint32_t last) {
  DebugPrint("ST_ScanBadBlock");
  if (!buffer) return 1;
  // Clearing first keeps results of an earlier scan out of bytes this one doesn't fill. The caller
  // must own all 4096 bytes, however short the range from first to last is.
  std::memset(buffer, 0, kScanBytes);
  // Both ends of the range travel high byte first and keep 16 bits only: 0x1234 goes as 0x12,
  // 0x34. Any nonzero flag becomes 1.
  const uint8_t cdb[16] = {0x06,
                           0xF6,
                           0x14,
                           ce,
                           static_cast<uint8_t>(flag ? 0x01 : 0x00),
                           static_cast<uint8_t>(first >> 8),
                           static_cast<uint8_t>(first),
                           static_cast<uint8_t>(last >> 8),
                           static_cast<uint8_t>(last)};
  // The guard has to be a named local. It then lives until the function returns and so covers the
  // send, whereas a temporary would be gone before the send starts.
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kScanBytes, buffer, 60);
}

int USBSCSICmd_ST::ST_Set_Flash_All_Bad_Column_Collect(uint8_t accessMode, HANDLE handle, char drive, uint8_t a,
                                                       uint32_t value, uint8_t b, uint8_t c, uint8_t d, uint8_t e) {
  DebugPrint("ST_Set_Flash_All_Bad_Column_Collect");
  // Any nonzero argument sets its bit: a is bit 0, b is bit 1 and e is bit 2. With a=1, b=0, e=5
  // the byte is 0x05.
  const uint8_t flags = static_cast<uint8_t>((a ? 0x01 : 0) | (b ? 0x02 : 0) | (e ? 0x04 : 0));
  // The block doesn't follow the parameter order: c comes before value, and d after it. Only the
  // low 16 bits of value are sent, low byte first.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x10, flags, c, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           d};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}

// One command serves both directions. Bit 1 of the flags tells the drive that a table is being
// written, and the transfer direction has to agree with it: 0 to send the buffer, 1 to fill it.
int USBSCSICmd_ST::ST_Set_Get_BadColumn(uint8_t accessMode, HANDLE handle, char drive, uint8_t shortForm, uint8_t set,
                                        uint8_t* buffer, int32_t columnSize) {
  DebugPrint("ST_Set_Get_BadColumn");
  const uint8_t flags = static_cast<uint8_t>((shortForm ? 0x01 : 0) | (set ? 0x02 : 0));
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAB, flags, ColumnSizeCode(columnSize)};
  // The buffer isn't checked against this length, so it must hold 1024 bytes in the short form and
  // 4096 in the full one.
  const uint32_t length = shortForm ? kColumnShortBytes : kColumnBytes;
  return Tries(2, kColumnPauseMs, [&] {
    // Built inside the lambda, so that each attempt gets its own guard, released before Tries goes
    // on.
    const WholeAnswer whole(*this);
    return SendByHandle(accessMode != 0, handle, drive, cdb, 16, set == 1 ? 0 : 1, length, buffer, 5);
  });
}

// Operation 1 reads the 1024-byte map into the buffer and any other value sends the buffer out.
// The unnamed parameter has no effect.
int USBSCSICmd_ST::ST_PageBitMapGetSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t operation, uint8_t,
                                       uint8_t* buffer) {
  DebugPrint("ST_PageBitMapGetSet");
  // The setting is read at each call, so an edit to the ini file counts from the next call on. A
  // missing key gives 0, which leaves the sequencer out.
  const UINT retryRead = GetPrivateProfileIntA("Sorting", "SQLRetryRead", 0, _iniPath);
  // In this mode the result and the buffer come from ST2Sql_PageBitMapGetSet alone, and the 0xBD
  // block below is not sent.
  if (_useSQL) return ST2Sql_PageBitMapGetSet(operation, buffer);
  // The sequencer keeps its own copy; the drive's answer decides the result.
  if (retryRead != 0) ST2Sql_PageBitMapGetSet(operation, buffer);
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBD, operation};
  return Tries(2, kBitmapPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(accessMode != 0, handle, drive, cdb, 16, operation == 1 ? 1 : 0, kBitmapBytes, buffer, 5);
  });
}

// Works like ST_PageBitMapGetSet, with operation 1 as the read, but it moves 512 bytes and has no
// branch for the sequencer.
int USBSCSICmd_ST::ST_SectorBitMapGetSet(uint8_t accessMode, HANDLE handle, char drive, uint8_t operation, uint32_t,
                                         uint8_t* buffer) {
  DebugPrint("ST_SectorBitMapGetSet");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xBE, operation};
  return Tries(2, kBitmapPauseMs, [&] {
    const WholeAnswer whole(*this);
    return SendByHandle(accessMode != 0, handle, drive, cdb, 16, operation == 1 ? 1 : 0, kSector, buffer, 5);
  });
}

int USBSCSICmd_ST::ST_SetPatternTable(uint8_t accessMode, HANDLE handle, char drive, int32_t length, uint8_t* buffer) {
  DebugPrint("ST_SetPatternTable");
  // The sequencer forms keep no pattern table: there is nothing to send in that mode.
  if (_useSQL) return 0;
  // A negative length would turn into a huge unsigned one in the cast below: -1 would ask for
  // 4294967295 bytes.
  if (length < 0) return 1;
  // The block has no field for the length; it is given only as the size of the data phase.
  const uint8_t cdb[16] = {0x06, 0xF6, 0xAA, 0x01};
  return Tries(2, kColumnPauseMs, [&] {
    return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, static_cast<uint32_t>(length), buffer, 5);
  });
}

// The buffer must hold 1024 bytes, twice what ST_QuickFindIB reads back with the next command
// code, 0xCD.
int USBSCSICmd_ST::ST_SetQuickFindIBBuf(uint8_t accessMode, HANDLE handle, char drive, uint8_t* buffer) {
  DebugPrint("ST_SetQuickFindIBBuf");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xCC};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 1024, buffer, 5);
}

int USBSCSICmd_ST::ST_QuickFindIB(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t start,
                                  uint32_t end, uint8_t* buffer, int32_t clearLength, int32_t searchLength, uint8_t e,
                                  uint8_t full) {
  DebugPrint("ST_QuickFindIB");
  if (!buffer) return 1;
  // Only clearLength bytes are cleared, while the send always asks for 512. The buffer must
  // therefore hold the larger of the two, and a clearLength of 0 or less leaves the old contents
  // in place.
  if (clearLength > 0) std::memset(buffer, 0, static_cast<size_t>(clearLength));
  // start, end and searchLength go low byte first, 16 bits each, unlike the range in
  // ST_ScanBadBlock. The last byte is inverted: a nonzero full sends 0 and a zero full sends 1.
  const uint8_t cdb[16] = {0x06,
                           0xF6,
                           0xCD,
                           ce,
                           static_cast<uint8_t>(start),
                           static_cast<uint8_t>(start >> 8),
                           static_cast<uint8_t>(end),
                           static_cast<uint8_t>(end >> 8),
                           static_cast<uint8_t>(searchLength),
                           static_cast<uint8_t>(searchLength >> 8),
                           e,
                           0x01,
                           static_cast<uint8_t>(full ? 0x00 : 0x01)};
  // The time limit grows with the search, by one for each full 100 of searchLength on top of a
  // base of 2: 0 gives 2, 250 gives 4 and 1000 gives 12.
  const uint32_t timeout = static_cast<uint32_t>(searchLength / 100 + 2);
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, buffer, timeout);
}

int USBSCSICmd_ST::ST_SkipSector(uint8_t, HANDLE, char, uint8_t, uint8_t) {
  DebugPrint("ST_SkipSector");
  return 0;
}

// Loads the bad-column table for an index, either by writing data (set) or by having the drive
// collect it (collectX and collectY both nonzero); set wins if both are asked for. lastIndex
// remembers the index loaded last, so a repeat costs no command. It changes only after each step
// has succeeded, so a failed load is tried again at the next call.
int USBSCSICmd_ST::ST_SetBadColumnTable(uint8_t accessMode, HANDLE handle, char drive, uint32_t* lastIndex,
                                        uint32_t index, int32_t set, uint32_t columnSize, uint8_t collectX,
                                        uint8_t collectY, uint32_t step, const FH_Paramater* record, uint8_t* data,
                                        uint8_t* output) {
  DebugPrint("ST_SetBadColumnTable");
  if (!lastIndex) return 1;
  if (set) {
    // On this early return output is not filled, so a caller that needs the table must keep it
    // from the first load.
    if (*lastIndex == index) return 0;
    uint32_t size = columnSize;
    // With bit 7 of id[3] set, the record overrides columnSize with the larger of its two sizes:
    // 256 and 512 give 512, which ColumnSizeCode turns into 4.
    if (record && (record->id[3] & 0x80)) size = std::max(record->BadColumnSize[0], record->BadColumnSize[1]);
    if (ST_Set_Get_BadColumn(accessMode, handle, drive, 0, 1, data, static_cast<int32_t>(size)) != 0) return 1;
    alignas(8) uint8_t back[kColumnBytes];
    // The table is read back with the same size code it was written with. If this read fails the
    // load counts as failed, even though the write went through.
    if (ST_Set_Get_BadColumn(accessMode, handle, drive, 0, 0, back, static_cast<int32_t>(size)) != 0) return 1;
    // The copy is always the full 4096 bytes, so an output that isn't null must have that much
    // room.
    if (output) std::memcpy(output, back, kColumnBytes);
    *lastIndex = index;
    return 0;
  }
  if (collectX && collectY) {
    if (*lastIndex == index) return 0;
    Sleep(1);
    // The start value is step times index, and the callee sends its low 16 bits: step 0x800 and
    // index 3 give 0x1800, sent as 0x00, 0x18. Of the flags only bit 0 is set.
    if (ST_Set_Flash_All_Bad_Column_Collect(accessMode, handle, drive, 1, step * index, 0, 0, 0, 0) != 0) return 1;
    // The collected table is fetched only if the caller wants it. It arrives in the full form, so
    // output needs 4096 bytes here too.
    if (output && ST_Set_Get_BadColumn(accessMode, handle, drive, 0, 0, output, 0) != 0) return 1;
    *lastIndex = index;
    return 0;
  }
  // With neither way selected nothing is sent, lastIndex stays as it was and the call counts as a
  // success.
  return 0;
}
