// Sequencer mode, the three script phases, and the sequencer forms of the direct erase, write,
// table and status commands: the same work as the vendor commands, done from the host with the
// NAND scripts of the object's sequencer.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "MemManager.h"
#include "NewSQLCmd.h"
#include "USBSCSICmd_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "UFWCheck.h"
#include "platform/win32.h"

namespace {

// Every transfer of the three script phases is counted in these units: CDB byte 3 holds the length
// divided by 512, and a script is padded with zeros to a multiple of it.
constexpr uint32_t kSector = 512;
constexpr uint32_t kPhaseTimeout = 60;  // seconds
constexpr uint8_t kScriptEnd = 0xCE;
constexpr uint8_t kStatusSelector = 3;
constexpr uint8_t kPhase4Selector = 4;
constexpr uint8_t kReadStatus = 0x70;
constexpr uint8_t kPrepareLetter = 0x43;
constexpr uint32_t kReportOffset = 2048;
constexpr size_t kBitmapBytes = 2048;
// A caller exchanges only the first half of the bitmap store; ST2Sql_IsPageMarked looks marks up
// across all 2048 bytes of it.
constexpr size_t kBitmapMoved = 1024;
constexpr size_t kRetryStore = 2048;
constexpr uint8_t kReadyStatus = 0xE0;

}  // namespace

namespace stcmd {

// Bit 1 turns on multi-plane work and bit 6 then chooses four planes over two; bit 6 without bit 1
// still means one plane. For example 0x63 gives planes 4, cache 1, kind 1 and checked false, while
// 0x40 gives one plane and nothing else.
SqlMode::SqlMode(uint8_t mode)
    : planes(static_cast<uint8_t>((mode & 0x02) ? ((mode & 0x40) ? 4 : 2) : 1)),
      cache(static_cast<uint8_t>((mode & 0x20) ? 1 : 0)),
      kind(static_cast<uint8_t>(mode & 0x01)),
      checked((mode & 0x80) != 0) {}

bool AllocateImage(CharMemMgr& image, uint64_t pageLength, uint64_t pages) {
  // The buffer class addresses at most INT_MAX bytes; a larger image cannot be made.
  if (pageLength == 0 || pages == 0 || pageLength > INT_MAX || pageLength * pages > INT_MAX) return false;
  image.Resize(static_cast<int>(pageLength), static_cast<int>(pages));
  // Success is read from the data pointer, so a caller may touch the image only after true. The
  // product limit is tight: pages of 16384 bytes are refused from 131072 pages on, where the
  // product is 2147483648, one more than INT_MAX.
  return image.Data() != nullptr;
}

}  // namespace stcmd

using stcmd::SqlMode;

// ---- Sequencer mode ----

void USBSCSICmd_ST::UseSQL(bool on) {
  // Switching off only drops the flag and keeps the sequencer object, so switching on again finds
  // the same one and merely refreshes the settings in InitSQL.
  _useSQL = on;
  if (on) InitSQL();
}

void USBSCSICmd_ST::InitSQL() {
  _fhRef = _FH.get();
  if (!GetSQLCmd()) SetSQLCmd(CreateSQLCmd(this, _fhRef, 2, 0));
  // True means that the bitmap counts as blank: the next ST2Sql_SetGet_Parameter then zeroes the
  // whole store. ST2Sql_PageBitMapGetSet makes it false once a map with a mark in it is loaded.
  _sqlPageBitmapSet = true;
  if (SQLCmd* sql = GetSQLCmd()) sql->SetDataPhaseFlag(ST2Sql_IsGenericDevice() ? 1 : 0);
}

// The low nibble of mode picks the step: 1 sends data and then the script, 2 sends the script and
// reads data back, 3 sends the script and reads the frame counts, 0 sends the script alone. A
// non-zero high nibble suppresses the script and the reads, so 0x11 only sends data. The first
// phase that fails ends the call with its code.
int USBSCSICmd_ST::_Dev_IssueIOCmd(const uint8_t* script, uint32_t scriptLength, uint8_t mode, uint8_t selector,
                                   uint8_t* data, uint32_t dataLength) {
  const uint8_t flags = mode & 0xF0;
  const uint8_t step = mode & 0x0F;
  if (flags == 0) {
    // The end byte's index comes from the script itself: it must lie inside what was given.
    const bool framed = script && scriptLength >= 2 && uint32_t(script[1]) + 2 < scriptLength;
    // Script byte 1 gives the distance to the end byte: with 5 there, 0xCE must stand at index 7
    // and the script needs at least 8 bytes. The framing is tested first, so the second test
    // indexes only inside the script.
    if (!UFW_CHECK(framed) || !UFW_CHECK(script[script[1] + 2] == kScriptEnd)) {
      outputInfo("_Dev_IssueIOCmd: script without its end byte (%u bytes)", scriptLength);
      return 1;
    }
    // Checked before anything is sent, so a buffer too small for the counts fails without the
    // script having reached the device.
    if (step == 3 && (!data || dataLength < _FH->PageFrameCnt)) {
      outputInfo("_Dev_IssueIOCmd: %u bytes cannot hold %u frame counts", dataLength, _FH->PageFrameCnt);
      return 1;
    }
  }
  int r = 0;
  // The data goes ahead of the script so that it is already in the device when the script arrives.
  // The mask also lets steps 5, 9 and 13 send data.
  if ((step & 3) == 1) {
    r = ISP_WriteData(data, dataLength, selector);
    if (r != 0) return r;
  }
  // With a high-nibble flag the call ends here with 0, whether data went out or the step had none
  // to send; a script passed along is ignored.
  if (flags != 0) return r;
  r = ISP_WriteScript(selector, script, scriptLength);
  if (r != 0) return r;
  if (step == 2) return ISP_ReadData(data, dataLength, _dataBufferAddr);
  if (step == 3) {
    // The read moves a whole sector, more than the caller has promised room for, so it lands in a
    // local block and just PageFrameCnt bytes are handed on.
    alignas(8) uint8_t status[kSector] = {};
    r = ISP_ReadData(status, kSector, _eccBufferAddr);
    if (r != 0) return r;
    std::memcpy(data, status, _FH->PageFrameCnt);
  }
  return r;
}

int USBSCSICmd_ST::ISP_WriteData(const uint8_t* data, uint32_t length, uint8_t) {
  // The division drops a part sector, so the length must be a multiple of 512 for the CDB and the
  // data phase to agree: 16384 bytes go out as count 32. The count has a single byte.
  const uint8_t cdb[16] = {0x06, 0xFC, 0x00, static_cast<uint8_t>(length / kSector)};
  return NT_CustomCmd_Phy(GetHandle(), cdb, 16, 0, length, const_cast<uint8_t*>(data), kPhaseTimeout);
}

int USBSCSICmd_ST::ISP_WriteScript(uint8_t selector, const uint8_t* script, uint32_t length) {
  // Rounds up to whole sectors: 700 bytes become 1024 with count 2, and 512 stay 512. The block
  // starts zeroed, so what follows the script is zeros and not stray memory.
  const uint32_t padded = (length + kSector - 1) / kSector * kSector;
  std::vector<uint8_t> block(padded, 0);
  if (length) std::memcpy(block.data(), script, length);
  const uint8_t cdb[16] = {0x06, 0xFE, 0x00, static_cast<uint8_t>(padded / kSector), 0x00, 0x00, selector};
  return NT_CustomCmd_Phy(GetHandle(), cdb, 16, 0, padded, block.data(), kPhaseTimeout);
}

int USBSCSICmd_ST::ISP_ReadData(uint8_t* buffer, uint32_t length, uint8_t selector) {
  // The selector travels in byte 2 here, while ISP_WriteScript places its own in byte 6.
  const uint8_t cdb[16] = {0x06, 0xFD, selector, static_cast<uint8_t>(length / kSector)};
  // It has to be a named local: it then lives until the command has returned, whereas an unnamed
  // temporary would be gone before the send.
  const WholeAnswer whole(*this);
  return NT_CustomCmd_Phy(GetHandle(), cdb, 16, 1, length, buffer, kPhaseTimeout);
}

int USBSCSICmd_ST::SqlReadStatusWord(uint32_t* word) {
  alignas(8) uint8_t reply[kSector] = {};
  const int r = ISP_ReadData(reply, kSector, kStatusSelector);
  // A failed read yields the word 0 along with the error code, so bytes that arrived before the
  // failure are not taken for a status.
  if (r != 0) std::memset(reply, 0, 4);
  if (word) *word = uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
  return r;
}

int USBSCSICmd_ST::SqlReadPhase4() {
  std::vector<uint8_t> reply(kSector, 0);
  // The reply is dropped; the caller learns only whether the read went through.
  return ISP_ReadData(reply.data(), kSector, kPhase4Selector);
}

// ---- The erase and the writes ----

namespace {

int NoSequencer(USBSCSICmd_ST& cmd, const char* form) {
  cmd.outputInfo("%s: no sequencer for this flash", form);
  return 1;
}

}  // namespace

int USBSCSICmd_ST::ST2Sql_DirectOneBlockErase(uint8_t mode, uint8_t ce, uint16_t block) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_DirectOneBlockErase");
  const SqlMode m(mode);
  const uint32_t r = m.kind ? sql->PlaneEraseD1(ce, block, m.planes) : sql->PlaneErase(ce, block, m.planes);
  if (r != 0) return static_cast<int>(r);
  // The same bit is passed to SetEraseWaitMode by ST2Sql_SetGet_Parameter. With it set no status
  // is read, so 0 says that the sequencer reported no error, not that the block was found erased.
  if (_paramBlock[21] & 0x08) return 0;
  // The status of each CE this erase addressed is read now: a kept entry may be from an earlier
  // operation (an erase that waited in its script, or an all-CE erase, leaves none).
  const uint32_t n = _FH->FlhNumber;
  std::vector<uint8_t> erased;
  // A ce equal to FlhNumber stands for all of them: with four, ce 4 reads 0 to 3 and ce 2 reads
  // just 2. With a single one, entry 0 is read whatever ce says.
  if (n <= 1)
    erased.push_back(0);
  else if (ce == n)
    for (uint32_t i = 0; i < n; ++i) erased.push_back(static_cast<uint8_t>(i));
  else
    erased.push_back(ce);
  for (uint8_t c : erased) {
    uint8_t status = 0;
    const uint32_t s = sql->ReadStatus(c, &status, kReadStatus, 1);
    if (s != 0) return static_cast<int>(s);
    // Any of the low four bits counts as a failure: 0xE0 passes, 0xE1 does not. The first failing
    // CE ends the loop, so the ones after it are not read.
    if (status & 0x0F) {
      outputInfo("Block %d  Status: 0x%X", block, status);
      return 1;
    }
  }
  return 0;
}

// Three paths share this entry. Kind 0 hands the caller's buffer straight to the dump write; kind
// 1 with the checked bit and a count other than 1 writes page by page and returns ECC reports in
// the buffer; any other kind 1 call repeats the buffer's first page through an image and writes
// that.
int USBSCSICmd_ST::ST2Sql_DirectPageWrite(uint8_t mode, uint8_t ce, uint16_t block, uint16_t page, uint16_t count,
                                          int32_t slc, int32_t dataLength, uint8_t* buffer) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_DirectPageWrite");
  const SqlMode m(mode);
  const bool d1 = slc != 0 || _FH->ED3() != 0;
  const uint32_t pageLength = uint32_t(_FH->PageSizeK) * 1024;
  if (!m.kind) {
    const uint32_t r = d1 ? sql->DumpWriteD1(ce, block, page, count, buffer, static_cast<uint32_t>(dataLength),
                                             m.planes, static_cast<int8_t>(m.cache))
                          : sql->DumpWrite(ce, block, page, count, buffer, static_cast<uint32_t>(dataLength), m.planes,
                                           static_cast<int8_t>(m.cache));
    return static_cast<int>(r);
  }
  if (pageLength == 0) return 1;
  const uint32_t seed = GetFWSeed();
  const int32_t eccMode = GetEccModeOverride();
  // On this path count is the end of the run, not its length: page 2 with count 5 handles pages 2,
  // 3 and 4, and a page at or past count does nothing and returns 0.
  if (m.checked && count != 1) {
    if (page >= count) return 0;
    // Each checked page's ECC report (planes x PageSizeK bytes) lands in the caller's buffer.
    const uint64_t end = kReportOffset + uint64_t(count - 1) * _FH->PageSizeK + uint64_t(m.planes) * _FH->PageSizeK;
    // Reports start PageSizeK bytes apart, and the last one is counted in full. With PageSizeK 16,
    // two planes and count 5, the buffer needs 2048 + 64 + 32 = 2144 bytes. Its first 2048 bytes
    // are left untouched.
    if (!buffer || dataLength <= 0 || end > uint64_t(dataLength)) {
      outputInfo("ST2Sql_DirectPageWrite: %d bytes cannot hold the reports up to page %u", dataLength, count - 1u);
      return 1;
    }
    std::vector<uint8_t> scratch(pageLength, 0);
    for (uint32_t p = page; p < count; ++p) {
      uint8_t* report = buffer + kReportOffset + size_t(p) * _FH->PageSizeK;
      uint32_t r;
      if (d1) {
        // The third argument is 1 ahead of the write and 0 ahead of the ECC read, so the access is
        // prepared anew for each direction on every page.
        Dev_PrepareAccess(seed, page, 1, eccMode, kPrepareLetter);
        r = sql->GroupWriteD1(ce, block, p, 1, scratch.data(), static_cast<int32_t>(pageLength), 0, m.planes, 0);
        if (r != 0) return static_cast<int>(r);
        Dev_PrepareAccess(seed, page, 0, eccMode, kPrepareLetter);
        r = sql->GroupReadEccD1(ce, block, p, 1, report, _FH->PageSizeK, m.planes, 0);
      } else {
        r = sql->GroupWrite(ce, block, p, 1, scratch.data(), static_cast<int32_t>(pageLength), 0, m.planes, 0);
        if (r != 0) return static_cast<int>(r);
        r = sql->GroupReadEcc(ce, block, p, 1, report, _FH->PageSizeK, m.planes, 0);
      }
      if (r != 0) return static_cast<int>(r);
    }
    return 0;
  }
  if (!buffer || dataLength <= 0) return 1;
  Dev_PrepareAccess(seed, page, 1, eccMode, kPrepareLetter);
  CharMemMgr image;
  // An upper figure for the pages in a block: a PagePerBlock of 256 gives 768 at eight levels and
  // 1024 otherwise.
  const uint64_t perBlock = uint64_t(_FH->PagePerBlock) * (_FH->LevelCount() == 8 ? 3 : 4);
  // An SLC run takes the data of its i-th page from the image's i-th page, in every leaf: an image
  // of the run's pages is all it reads. A native run may take the pages of whole word lines from
  // anywhere in the block, so it gets the block's image. (A block image for one SLC page cost
  // tens of megabytes and most of the call's time in page faults.)
  const uint64_t pages = d1 && count != 0 ? std::min<uint64_t>(count, perBlock) : perBlock;
  if (!stcmd::AllocateImage(image, pageLength, pages)) {
    outputInfo("ST2Sql_DirectPageWrite: no memory for a block image of %llu pages",
               static_cast<unsigned long long>(pages));
    return 1;
  }
  // A short buffer repeats from its start up to the page's length; nothing past it is read.
  uint8_t* first = image.Data();
  // With pages of 16384 bytes and 6000 bytes of data, copies go to 0 and 6000 and a last one of
  // 4384 bytes to 12000. The earlier refusal of a dataLength of 0 or less is what guarantees that
  // the loop advances.
  for (uint32_t at = 0; at < pageLength;) {
    const uint32_t n = std::min<uint32_t>(pageLength - at, static_cast<uint32_t>(dataLength));
    std::memcpy(first + at, buffer, n);
    at += n;
  }
  for (uint64_t p = 1; p < pages; ++p) std::memcpy(first + p * pageLength, first, pageLength);
  const uint32_t r = d1 ? sql->GroupWriteD1(ce, block, page, count, first, static_cast<int32_t>(pageLength), 2,
                                            m.planes, static_cast<int8_t>(m.cache))
                        : sql->GroupWrite(ce, block, page, count, first, static_cast<int32_t>(pageLength), 2, m.planes,
                                          static_cast<int8_t>(m.cache));
  return static_cast<int>(r);
}

int USBSCSICmd_ST::ST2Sql_DirectOneBlockWrite(uint8_t mode, uint8_t ce, uint16_t block, uint8_t* buffer) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_DirectOneBlockWrite");
  const SqlMode m(mode);
  Dev_PrepareAccess(GetFWSeed(), 0, 1, GetEccModeOverride(), kPrepareLetter);
  // Declared at function level because source may point into it until DumpWrite has returned.
  CharMemMgr image;
  // Here the buffer is one page, repeated over the whole image, and null is refused. In the dump
  // form below the buffer is passed on as it is, and null asks for random data instead.
  if (m.kind) {
    const uint32_t pageLength = uint32_t(_FH->PageSizeK) * 1024;
    const uint64_t pages = uint64_t(_FH->PagePerBlock) * (_FH->LevelCount() == 8 ? 3 : 4);
    if (!buffer || !stcmd::AllocateImage(image, pageLength, pages)) return 1;
    for (uint64_t p = 0; p < pages; ++p) std::memcpy(image.Data() + p * pageLength, buffer, pageLength);
    return static_cast<int>(sql->GroupWrite(ce, block, 0, 0, image.Data(), static_cast<int32_t>(pageLength), 2,
                                            m.planes, static_cast<int8_t>(m.cache)));
  }
  // Rounded up to whole KiB from the byte size: 18336 becomes 18432. The group form above uses
  // PageSizeK instead.
  const uint32_t pageLength = (_FH->PageSize + 1023) / 1024 * 1024;
  uint8_t* source = buffer;
  if (!source) {
    const uint64_t pages = uint64_t(_FH->PagePerBlock) * sql->CeilLog2(_FH->LevelCount());
    if (!stcmd::AllocateImage(image, pageLength, pages)) return 1;
    image.Rand(false);
    source = image.Data();
  }
  return static_cast<int>(sql->DumpWrite(ce, block, 0, 0, source, pageLength, m.planes, static_cast<int8_t>(m.cache)));
}

// ---- The stores ----

int USBSCSICmd_ST::ST2Sql_GetSetRetryTable(uint8_t operation, uint8_t, uint8_t* buffer, int32_t length, uint8_t,
                                           uint8_t, uint8_t) {
  // Nothing to move is not an error: a null buffer or a length of 0 or less returns 0 and leaves
  // the store as it was.
  if (!buffer || length <= 0) return 0;
  // The store has 2048 bytes; a shorter buffer moves only what it holds, and a shorter table
  // leaves nothing of the one before.
  const size_t bytes = std::min<size_t>(kRetryStore, static_cast<size_t>(length));
  if (operation == 0) {
    std::memset(_sqlRetryTable, 0, sizeof _sqlRetryTable);
    std::memcpy(_sqlRetryTable, buffer, bytes);
    // A newly loaded table starts with its entries in their natural order, so any earlier
    // reordering of the index is discarded.
    for (int i = 0; i < 128; ++i) _sqlRetryIndex[i] = static_cast<uint8_t>(i);
  } else if (operation == 1) {
    std::memcpy(buffer, _sqlRetryTable, bytes);
  }
  return 0;
}

int USBSCSICmd_ST::ST2Sql_PageBitMapGetSet(uint8_t operation, uint8_t* buffer) {
  if (!buffer) return 1;
  // Operation 0 loads the map and every other value reads it back. Both move 1024 bytes without a
  // length to check, so the caller's buffer must be that large.
  if (operation == 0) {
    std::memcpy(_sqlPageBitmap, buffer, kBitmapMoved);
    _sqlPageBitmapSet = std::all_of(buffer, buffer + kBitmapMoved, [](uint8_t b) { return b == 0; });
  } else {
    std::memcpy(buffer, _sqlPageBitmap, kBitmapMoved);
  }
  return 0;
}

int USBSCSICmd_ST::ST2Sql_SetGet_Parameter() {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_SetGet_Parameter");
  // The parameter block must be filled before this call, since the settings are taken from it: the
  // command table from byte 144 on, the erase wait from bit 3 of byte 21 and the no-data cycle
  // from bit 3 of byte 60.
  sql->SetFlashCmdTable(_paramBlock + 144);
  sql->SetEraseWaitMode(_paramBlock[21] & 0x08);
  sql->SetNoDataCycle((_paramBlock[60] >> 3) & 1);
  if (_sqlPageBitmapSet) std::memset(_sqlPageBitmap, 0, kBitmapBytes);
  return 0;
}

int USBSCSICmd_ST::ST2Sql_HynixTLC16ModeSwitch(uint8_t mode) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_HynixTLC16ModeSwitch");
  sql->SetHynixTLC16Mode(mode);
  return 0;
}

// ---- Status ----

int USBSCSICmd_ST::ST2Sql_Get_Flash_status(uint8_t ce, uint8_t* buffer, uint8_t statusCommand) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_Get_Flash_status");
  if (!buffer) return 1;
  const uint32_t n = _FH->FlhNumber;
  if (n == 1) {
    sql->ReadStatus(0, buffer, statusCommand, 1);
  } else if (ce != n) {
    // The status lands at the CE's own index, not at the start: with four CEs, ce 2 fills
    // buffer[2] and leaves the rest. The buffer must therefore reach that index, or hold FlhNumber
    // bytes when ce equals it.
    sql->ReadStatus(ce, buffer + ce, statusCommand, 1);
  } else {
    for (uint32_t i = 0; i < n; ++i) sql->ReadStatus(static_cast<uint8_t>(i), buffer + i, statusCommand, 1);
  }
  return 0;
}

int USBSCSICmd_ST::ST2Sql_GetReadWriteStatus(uint8_t* buffer) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_GetReadWriteStatus");
  if (!buffer) return 1;
  std::memset(buffer, 0, 14);
  uint8_t status[SQLCmd::kCeStatusEntries] = {};
  sql->GetCEStatus(status);
  // Only the entries the sequencer copied (FlhNumber, at most its table) count.
  const uint32_t n = std::min<uint32_t>(std::min<uint32_t>(_FH->FlhNumber, SQLCmd::kCeStatusEntries), 16);
  for (uint32_t i = 0; i < n; ++i) {
    // Anything but exactly 0xE0 sets the CE's bit, not just an error bit. CE 3 with 0xE1 puts 0x08
    // in byte 0, and CE 9 puts 0x02 in byte 7.
    if (status[i] == kReadyStatus) continue;
    if (i < 8)
      buffer[0] |= static_cast<uint8_t>(1u << i);
    else
      buffer[7] |= static_cast<uint8_t>(1u << (i - 8));
  }
  return 0;
}

int USBSCSICmd_ST::ST2Sql_Set_pTLCMode() {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_Set_pTLCMode");
  for (uint32_t c = 0; c < _FH->FlhNumber; ++c) {
    for (uint32_t d = 0; d < _FH->DieNumber; ++d) {
      const uint8_t ce = static_cast<uint8_t>(c), die = static_cast<uint8_t>(d);
      // Selecting with 0x17 is tried first. Only when that fails are 0xF1 plus the die number
      // (0xF2 for die 1) and 0xFD sent, and the selection repeated with 0x1B. A second failure
      // sets the mode to 0 and returns at once, so later dies are not tried.
      if (sql->SelectDie(ce, die, 0x17) == 0) {
        sql->SetpTLCMode(1);
        continue;
      }
      sql->SendCommand(ce, static_cast<uint8_t>(0xF1 + d), 0);
      sql->SendCommand(ce, 0xFD, 1);
      if (sql->SelectDie(ce, die, 0x1B) != 0) {
        sql->SetpTLCMode(0);
        return 1;
      }
      sql->SetpTLCMode(1);
    }
  }
  return 0;
}

int USBSCSICmd_ST::ST2Sql_Send_Dist_read(uint32_t ce, uint16_t block, uint16_t page, uint16_t value, uint8_t* buffer,
                                         uint8_t sizeKB, uint32_t kind, uint8_t slc, uint8_t level) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_Send_Dist_read");
  const int32_t length = int32_t(sizeKB) * 1024;
  const uint8_t c = static_cast<uint8_t>(ce);
  // Level 0 reads the distribution directly at the given value; the other levels place the value
  // in a read-offset entry and then read the page normally.
  if (level == 0) return static_cast<int>(sql->DistRead(c, block, page, value, buffer, length, kind ? 3 : 1, 0xFF, 0));
  // The entry has seven levels: a higher level number has no place in it.
  if (level > 7) {
    outputInfo("ST2Sql_Send_Dist_read: no level %u in the entry", level);
    return 1;
  }
  uint8_t entry[7] = {};
  const uint32_t entryLength = slc ? 4 : 7;
  // Odd levels fill the front of the entry and even ones the back: 1, 3, 5, 7 go to 0, 1, 2, 3 and
  // 2, 4, 6 go to 4, 5, 6. An SLC read uses position 0 whatever the level.
  const uint32_t at = slc ? 0 : (level - 1) / 2 + 4 * ((level - 1) % 2);
  entry[at] = static_cast<uint8_t>(value);
  sql->SetReadOffset(c, slc, entryLength, entry, block);
  const uint32_t r = slc ? sql->DumpReadD1(c, block, page, 1, buffer, static_cast<uint32_t>(length), 1, 0)
                         : sql->DumpRead(c, block, page, 1, buffer, static_cast<uint32_t>(length), 1, 0);
  // At value 0x7C on SLC level 1, or on level 7, a zero entry replaces the offset after the read.
  // Other calls leave their offset set, and the result returned is that of the read, not of this
  // reset.
  if (((slc && level == 1) || level == 7) && value == 0x7C) {
    std::memset(entry, 0, sizeof entry);
    sql->SetReadOffset(c, slc, entryLength, entry, block);
  }
  return static_cast<int>(r);
}

// ---- Shared rules ----

uint8_t USBSCSICmd_ST::ST2Sql_FramesPerPage(uint32_t deviceType, const FH_Paramater* fh) {
  // Only the low 16 bits of the type decide. A PageSizeK of 16 gives 4 for the listed types and 16
  // for the rest.
  switch (deviceType & 0xFFFF) {
    case 0x7871:
    case 0x7853:
    case 0x7889:
    case 0x7846:
    case 0x8623:
      return static_cast<uint8_t>(fh->PageSizeK / 4);
    default:
      return fh->PageSizeK;
  }
}

bool USBSCSICmd_ST::ST2Sql_IsPageMarked(uint32_t ce, uint32_t page) const {
  const uint32_t pages = _FH->PagePerBlock;
  uint64_t row = 0;
  // Each CE has a row of one bit per page, sized by the block: up to 1024 pages take 128 bytes,
  // hence the shift by 7. In such a block CE 2, page 19 is bit 3 of byte 258.
  if (pages <= 1024)
    row = uint64_t(ce) << 7;
  else if (pages <= 2048)
    row = uint64_t(ce) << 8;
  else if (pages <= 4096)
    row = uint64_t(ce) << 9;
  else if (pages <= 8192)
    row = uint64_t(ce) << 10;
  const uint64_t at = row + page / 8;
  // A position beyond the store counts as unmarked: rows of 128 bytes leave room for CEs 0 to 15.
  if (at >= kBitmapBytes) return false;
  return (_sqlPageBitmap[at] >> (page % 8)) & 1;
}

// InitSQL derives the sequencer's data phase flag from this, so the device type has to be known
// before sequencer mode is switched on.
bool USBSCSICmd_ST::ST2Sql_IsGenericDevice() const {
  return (GetDeviceType() & 0xFFFF) == 0;
}

int USBSCSICmd_ST::ST2Sql_IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                                   uint32_t dataLength) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_IssueSQL");
  return static_cast<int>(sql->IssueSQL(script, length, mode, ce, data, dataLength));
}

int USBSCSICmd_ST::ST2Sql_SetVendorLevels(uint32_t ce, uint8_t a, uint8_t b) {
  SQLCmd* sql = GetSQLCmd();
  if (!sql) return NoSequencer(*this, "ST2Sql_SetVendorLevels");
  return static_cast<int>(sql->SetVendorLevels(static_cast<uint8_t>(ce), a, b));
}
