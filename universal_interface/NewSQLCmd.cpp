/*
 * Turns NAND operations into byte scripts for a sequencer and sends them through UFWSCSICmd.
 * CreateSQLCmd picks the class by maker and cell type; an operation then collects a body of
 * opcodes, AssembleScript frames it with the address in its tail, and IssueSQL or sqlcheck::Issue
 * sends it. Issue also reads the completion word, so a script that stopped on the drive comes back
 * as an error. Erase, program and read take their flash commands from _flashCmdTable, or from
 * fixed bytes in TSBSQLCmd when there is no table. Waiting happens inside the script or by polling
 * the status afterwards, as waitMode says.
 */
#include "NewSQLCmd.h"
#include "SqlChecks.h"
#include "SqlScriptBytes.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "UFWCheck.h"
#include "UFWSCSICmd.h"
#include "platform/win32.h"

namespace {

constexpr uint8_t kScriptStart = 0xCA;
constexpr uint8_t kScriptEnd = 0xCE;
constexpr uint8_t kTailMark = 0xA0;
constexpr uint8_t kNoPageData = 0x01;  // the flags of a script without page data
constexpr uint32_t kTailBytes = 9;     // A0, six address bytes, AE, AF
constexpr uint8_t kSanDisk = 0x45;

}  // namespace

// ED3() and b3D() choose between three classes per maker (3D TLC, planar TLC, the rest), except
// for Samsung, which has one. A 3D part whose ED3() is 0 gets the D2 class. Null comes back only
// for a missing command or fh. The caller owns the object, which keeps both pointers, so command
// and fh must outlive it.
SQLCmd* CreateSQLCmd(UFWSCSICmd* command, const FH_Paramater* fh, uint8_t eccBufferAddr, uint8_t dataBufferAddr) {
  if (!command) UFW_FAIL("scsi");
  if (!fh) UFW_FAIL("fh");
  // Without both there is no flash to pick a class for and no way to reach it.
  if (!command || !fh) return nullptr;
  const bool tlc = fh->ED3() != 0;
  const bool tlc3D = tlc && fh->b3D();
  SQLCmd* sql = nullptr;
  switch (fh->id[0]) {
    case FH_MAKER_TOSHIBA:
    case FH_MAKER_SANDISK:
      sql = tlc3D ? static_cast<SQLCmd*>(new TSB3D_SQLCmd(fh))
            : tlc ? static_cast<SQLCmd*>(new TSBD3_SQLCmd(fh))
                  : static_cast<SQLCmd*>(new TSBD2_SQLCmd(fh));
      break;
    case FH_MAKER_MICRON:
    case FH_MAKER_INTEL:
      sql = tlc3D ? static_cast<SQLCmd*>(new IM3D_SQLCmd(fh))
            : tlc ? static_cast<SQLCmd*>(new IMD3_SQLCmd(fh))
                  : static_cast<SQLCmd*>(new IMD2_SQLCmd(fh));
      break;
    case FH_MAKER_HYNIX:
      sql = tlc3D ? static_cast<SQLCmd*>(new HYX3D_SQLCmd(fh))
            : tlc ? static_cast<SQLCmd*>(new HYXD3_SQLCmd(fh))
                  : static_cast<SQLCmd*>(new HYXD2_SQLCmd(fh));
      break;
    case FH_MAKER_YMTC:
      sql = tlc3D ? static_cast<SQLCmd*>(new YMTC3D_SQLCmd(fh))
            : tlc ? static_cast<SQLCmd*>(new YMTCD3_SQLCmd(fh))
                  : static_cast<SQLCmd*>(new YMTCD2_SQLCmd(fh));
      break;
    case FH_MAKER_SAMSUNG:
      sql = new SamsungSQLCmd();
      break;
    default:
      // Scripts still get built, with the Toshiba bytes.
      UFW_FAIL("cmd");
      sql = new TSB3D_SQLCmd(fh);
      break;
  }
  // The constructors have run before these fields are set, so a derived constructor can use the fh
  // it is given but not _fh or _scsi.
  sql->_scsi = command;
  sql->_fh = fh;
  sql->_eccBufferAddr = eccBufferAddr;
  sql->_dataBufferAddr = dataBufferAddr;
  return sql;
}

// With these defaults scripts are sent without being logged, and _flashCmdTable is null: the Table
// methods then return 1, while TSBSQLCmd falls back on its fixed bytes.
SQLCmd::SQLCmd()
    : _scsi(nullptr),
      _fh(nullptr),
      _eccBufferAddr(0),
      _dataBufferAddr(0),
      _hynixTLC16Mode(0),
      _flashCmdTable(nullptr),
      _ceStatus{},
      _sixAddress(0),
      _eraseWaitMode(1),
      _erasePrefix(false),
      _pTLCMode(false),
      _noDataCycle(false),
      _dataPhaseFlag(true),
      _runMode(0) {}

SQLCmd::~SQLCmd() = default;

// _runMode 1 logs a script before sending it; 4 drops it and returns 0, so a caller goes on as if
// it had been sent. The result covers the transfer only: whether the script ran to its end is what
// sqlcheck::Issue adds.
uint32_t SQLCmd::IssueSQL(const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce, uint8_t* data,
                          uint32_t dataLength) {
  if (length != 0) {
    if (_runMode == 1) _scsi->LogBuffer(script, static_cast<int>(length), true);
    if (_runMode == 4) return 0;
  } else if (_runMode == 2) {
    _scsi->LogBuffer(script, 0, true);
  }
  return static_cast<uint32_t>(
      _scsi->_Dev_IssueIOCmd(script, length, static_cast<uint8_t>(mode), ce, data, dataLength));
}

// A 4-byte body such as C2 70 DB 01 gives 17 bytes: CA at 0, the length byte 5 at 1, the flags at
// 2, the body at 3 to 6, CE at 7, A0 at 8, the address at 9 to 14, then AE and AF. When the result
// would not fit into kScriptBytes, nothing is written and 0 comes back, so a caller with a body of
// variable length must test for 0.
uint32_t SQLCmd::AssembleScript(uint8_t* script, uint8_t flags, const uint8_t* body, uint32_t bodyLength, uint32_t page,
                                uint32_t block, int32_t extraPages) {
  // CA L flags, the body, CE, the tail.
  const uint32_t length = 3 + bodyLength + 1 + kTailBytes;
  if (length > kScriptBytes) return 0;
  script[0] = kScriptStart;
  script[2] = flags;
  std::memcpy(script + 3, body, bodyLength);
  const uint32_t end = 3 + bodyLength;
  script[end] = kScriptEnd;
  script[1] = static_cast<uint8_t>(end - 2);
  script[end + 1] = kTailMark;
  BuildAddress(script + end + 2, page, block, extraPages);
  script[end + 8] = 0xAE;
  script[end + 9] = 0xAF;
  return length;
}

// Sends one status command and reads one byte back. A nonzero `record` also stores the byte in
// _ceStatus, which GetCEStatus copies out; a ce beyond that table is still read but not stored.
// The result tells whether the read worked, not whether the flash operation did: that has to be
// judged from the byte, as OperationStatus does.
uint32_t SQLCmd::ReadStatus(uint8_t ce, uint8_t* status, uint8_t command, uint8_t record) {
  // The table has one entry per CE the sequencer can address.
  const bool keep = record && UFW_CHECK(ce < kCeStatusEntries);
  if (keep) _ceStatus[ce] = 0x80;
  const uint8_t body[] = {0xC2, command, 0xDB, 0x01};
  uint8_t script[kScriptBytes];
  const uint32_t length = AssembleScript(script, kNoPageData, body, sizeof body, 0, 0, 0);
  uint8_t reply[kReplyBytes] = {};
  // A CE with no chip behind it puts out nothing: the reply then holds an earlier byte, which
  // must not pass for its status (only the completion word tells).
  const uint32_t r = sqlcheck::Issue(*this, _runMode, script, length, 2, ce, reply, sizeof reply);
  *status = reply[0];
  if (keep) _ceStatus[ce] = reply[0];
  return r;
}

// The body is the wait opcode alone, so the drive does the waiting. This needs Issue and not
// IssueSQL, because the transfer can succeed while the CE stays busy, and then only the completion
// word shows it.
uint32_t SQLCmd::WaitReady(uint8_t ce) {
  const uint8_t body[] = {0xCB};
  uint8_t script[kScriptBytes];
  const uint32_t length = AssembleScript(script, kNoPageData, body, sizeof body, 0, 0, 0);
  // The script stops at its wait when the CE never gets ready.
  return sqlcheck::Issue(*this, _runMode, script, length, 0, ce, nullptr, 0);
}

uint32_t SQLCmd::Reset(uint8_t ce, uint8_t command) {
  return SendCommand(ce, command, 1);
}

// A `wait` of 0 cuts the CB off the body, so the script ends once the command is out. It goes
// straight to IssueSQL, so the result speaks for the transfer and not for the completion word.
uint32_t SQLCmd::SendCommand(uint8_t ce, uint8_t command, uint8_t wait) {
  const uint8_t body[] = {0xC2, command, 0xCB};
  uint8_t script[kScriptBytes];
  const uint32_t length = AssembleScript(script, kNoPageData, body, wait ? 3 : 2, 0, 0, 0);
  return IssueSQL(script, length, 0, ce, nullptr, 0);
}

namespace {

// [CF 01] then C2 set (or C2 lunCommand AB lun) AB address.
uint32_t featureHead(uint8_t* body, uint8_t option, int8_t lun, uint8_t plain, uint8_t byLun, uint8_t address) {
  // A lun of -1 picks the plain feature command; another value picks the per-LUN command and sends
  // the LUN as an address byte ahead of the feature address. At most 8 bytes are written, which
  // the 32-byte bodies of both callers rely on.
  uint32_t n = 0;
  if (option) {
    body[n++] = 0xCF;
    body[n++] = 0x01;
  }
  if (lun == -1) {
    body[n++] = 0xC2;
    body[n++] = plain;
  } else {
    body[n++] = 0xC2;
    body[n++] = byLun;
    body[n++] = 0xAB;
    body[n++] = static_cast<uint8_t>(lun);
  }
  body[n++] = 0xAB;
  body[n++] = address;
  return n;
}

}  // namespace

// Each of the four parameter bytes goes out behind its own DE, so `params` must hold 4 bytes. The
// longest body is 19 bytes: 8 of head, 8 of parameters, the wait and the 2 of the SanDisk ending.
uint32_t SQLCmd::SetFeature(uint8_t ce, uint8_t address, const uint8_t* params, uint8_t option, int8_t lun) {
  uint8_t body[32];
  uint32_t n = featureHead(body, option, lun, 0xEF, 0xD5, address);
  for (int i = 0; i < 4; ++i) {
    body[n++] = 0xDE;
    body[n++] = params[i];
  }
  body[n++] = 0xCB;
  // Only this maker byte gets the closing 5D command; a Toshiba part handled by the same class
  // does not. It follows the wait so that the CE is ready to take it.
  if (_fh->id[0] == kSanDisk) {
    body[n++] = 0xC2;
    body[n++] = 0x5D;
  }
  uint8_t script[kScriptBytes];
  const uint32_t length = AssembleScript(script, kNoPageData, body, n, 0, 0, 0);
  return IssueSQL(script, length, 0, ce, nullptr, 0);
}

// The DB 04 that reads the four bytes stands behind the CB, because the flash is busy fetching
// them until then. The reply starts as zeros and is copied out even after a failed transfer, so
// `params` must not be used when the result is not 0.
uint32_t SQLCmd::GetFeature(uint8_t ce, uint8_t address, uint8_t* params, uint8_t option, int8_t lun) {
  uint8_t body[32];
  uint32_t n = featureHead(body, option, lun, 0xEE, 0xD4, address);
  body[n++] = 0xCB;
  body[n++] = 0xDB;
  body[n++] = 0x04;
  if (_fh->id[0] == kSanDisk) {
    body[n++] = 0xC2;
    body[n++] = 0x5D;
  }
  uint8_t script[kScriptBytes];
  const uint32_t length = AssembleScript(script, kNoPageData, body, n, 0, 0, 0);
  uint8_t reply[kReplyBytes] = {};
  const uint32_t r = IssueSQL(script, length, 2, ce, reply, sizeof reply);
  std::memcpy(params, reply, 4);
  return r;
}

// Two reads decide. Bit 0 of the 0x70 status must be clear, and a second read with command 0x76
// must return exactly `value`; otherwise the result is 1. The die is added to the command byte:
// die 0 sends F1, die 1 sends F2.
uint32_t SQLCmd::SelectDie(uint8_t ce, uint8_t die, uint8_t value) {
  const uint8_t body[] = {0xC2, static_cast<uint8_t>(0xF1 + die), 0xC2, 0x98, 0xAB, value, 0xCB, 0xC2, 0x70, 0xDB,
                          0x01};
  uint8_t script[kScriptBytes];
  const uint32_t length = AssembleScript(script, kNoPageData, body, sizeof body, 0, 0, 0);
  uint8_t reply[kReplyBytes] = {};
  IssueSQL(script, length, 2, ce, reply, sizeof reply);
  if (reply[0] & 0x01) return 1;
  uint8_t status = 0;
  ReadStatus(ce, &status, 0x76, 0);
  return status == value ? 0 : 1;
}

uint32_t SQLCmd::EnterVendorMode(uint8_t) {
  return NotSupported();
}
uint32_t SQLCmd::ExitVendorMode(uint8_t) {
  return NotSupported();
}
uint32_t SQLCmd::GetVendorValue(uint32_t, uint32_t*) {
  return NotSupported();
}
uint32_t SQLCmd::ReadFlashID(uint8_t, uint8_t*) {
  return NotSupported();
}

// Identity here. BuildAddress takes its block number from this call, so another mapping would move
// the blocks that scripts address, while InFlash still checks the unmapped number.
uint32_t SQLCmd::MapBlock(uint32_t block) {
  return block;
}

// Writes two zero column bytes, then the row address with its low byte first: the page in the low
// bits, the block directly above it. k is the width of the page field when it needs more than 8
// bits. With 1024 pages per block k is 10, so block 5, page 0x123 gives the row bytes 23 15 00 00:
// 5 << 2 is 0x14, and page bit 8 makes it 0x15.
uint32_t SQLCmd::BuildAddress(uint8_t* tail, uint32_t page, uint32_t block, int32_t extraPages) {
  const uint32_t b = MapBlock(block);
  const uint32_t p = _fh->PagePerBlock;
  const int32_t e = extraPages;
  tail[0] = 0;
  tail[1] = 0;
  tail[2] = static_cast<uint8_t>(page);
  uint32_t k = 0;
  // The larger of the two page counts sets the width. ExtraPages passes PagePerBlockD3 for 3D
  // Micron, Intel and YMTC parts, so with 512 and 1536 pages k is 11, not 9, and the block bits
  // keep their place for both page counts.
  if (p > 4096 || e > 4096)
    k = 13;
  else if (p > 2048 || e > 2048)
    k = 12;
  else if (p > 1024 || e > 1024)
    k = 11;
  else if (p > 512 || e > 512)
    k = 10;
  else if (p > 256)
    k = 9;
  if (k) {
    // The mask drops page bits above the field, so a page that is too large cannot change the
    // block.
    const uint32_t r = b << (k - 8) | ((page >> 8) & ((1u << (k - 8)) - 1));
    tail[3] = static_cast<uint8_t>(r);
    tail[4] = static_cast<uint8_t>(r >> 8);
    tail[5] = static_cast<uint8_t>(r >> 16);
  } else if (p == 128) {
    // A page field under 8 bits shares its byte with the lowest block bits: with 128 pages, block
    // 3, page 5 gives 85 01 00 00.
    tail[2] = static_cast<uint8_t>((tail[2] & 0x7F) | (b & 1) << 7);
    tail[3] = static_cast<uint8_t>(b >> 1);
    tail[4] = static_cast<uint8_t>(b >> 9);
    tail[5] = static_cast<uint8_t>(b >> 17);
  } else if (p == 64) {
    tail[2] = static_cast<uint8_t>((tail[2] & 0x3F) | (b & 3) << 6);
    tail[3] = static_cast<uint8_t>(b >> 2);
    tail[4] = static_cast<uint8_t>(b >> 10);
    tail[5] = static_cast<uint8_t>(b >> 18);
  } else {
    tail[3] = static_cast<uint8_t>(b);
    tail[4] = static_cast<uint8_t>(b >> 8);
    tail[5] = 0;
  }
  return 0;
}

uint32_t SQLCmd::GroupPagesD1() {
  return UINT32_MAX;
}

// Turns the level count into the pages of a word line: 8 levels give 3, as 7 takes three shifts to
// reach 0. Both 0 and 1 give 0, which TLC program and read must refuse before they divide by it or
// take n - 1.
uint32_t SQLCmd::CeilLog2(uint32_t n) {
  if (n == 0) return 0;
  uint32_t shifts = 0;
  for (uint32_t v = n - 1; v; v >>= 1) ++shifts;
  return shifts;
}

// Writes one byte per CE, so `out` needs room for FlhNumber bytes; what lies behind them is left
// alone.
void SQLCmd::GetCEStatus(uint8_t* out) const {
  // The CE count comes from the flash database: never more than the table holds.
  const size_t n = std::min<size_t>(_fh->FlhNumber, kCeStatusEntries);
  std::memcpy(out, _ceStatus, n);
}

// Each read is recorded, so the last status seen stays in _ceStatus. When kPollReads reads pass
// without a match, `judged` decides: true gives ERROR_TIMEOUT, as erase asks for; false gives 0,
// as program and read ask for, so there a 0 is no proof that the CE got ready.
uint32_t SQLCmd::PollStatus(uint8_t ce, uint8_t mask, uint8_t value, bool judged) {
  uint8_t status = 0;
  for (uint32_t attempt = 0; attempt < kPollReads; ++attempt) {
    // A drive that stopped answering would otherwise hold the caller for every read's time-out.
    if (const uint32_t r = ReadStatus(ce, &status, 0x70, 1)) return r;
    if ((status & mask) == value) return 0;
  }
  return judged ? static_cast<uint32_t>(ERROR_TIMEOUT) : 0;
}

// Returns 0, the value a completed operation also gives, but sends nothing.
uint32_t SQLCmd::NotSupported() {
  UFW_FAIL("0");
  return 0;
}

// ---- Table-driven erase, program and read ----

namespace {

constexpr uint8_t kHynix = 0xAD;
// Serves as mask and value at once: an erase poll ends when the top three status bits are all set.
constexpr uint8_t kErasePoll = 0xE0;

using sqlscript::put;

using sqlscript::spell;

}  // namespace

bool SQLCmd::IsMicronIntelYmtc3D() const {
  const uint8_t m = _fh->id[0];
  return (m == FH_MAKER_MICRON || m == FH_MAKER_INTEL || m == FH_MAKER_YMTC) && _fh->b3D();
}

int32_t SQLCmd::ExtraPages() const {
  return IsMicronIntelYmtc3D() ? static_cast<int32_t>(_fh->PagePerBlockD3) : 0;
}

// Puts the SLC command in front of an operation: the table's own, or DA for a Hynix part while
// _hynixTLC16Mode is set. With that mode on another maker the case is reported and no prefix is
// added.
void SQLCmd::AddSlcPrefix(std::vector<uint8_t>& body, const uint8_t* t, bool hynix) const {
  if (!_hynixTLC16Mode)
    put(body, {0xC2, t[1]});
  else if (hynix)
    put(body, {0xC2, 0xDA});
  else
    UFW_FAIL("0");
}

uint32_t SQLCmd::TableBlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix,
                                 int8_t waitMode, uint8_t sixAddress) {
  if (!UFW_CHECK(_flashCmdTable != nullptr)) return 1;
  return EraseBody(_flashCmdTable, _fh->id[0] == kHynix, ce, block, slc, planes, prefix, waitMode, sixAddress);
}

// A ce equal to FlhNumber means every CE; a flash with a single CE uses CE 0 for it. waitMode 1
// waits for ready, 0 polls the status, and another value returns while the erase may still run.
// The result is 1 for a target outside the flash, no planes or a script that is too long,
// otherwise the first error met. The FAIL bit is not looked at here; EraseStatus judges it.
uint32_t SQLCmd::EraseBody(const uint8_t* t, bool hynix, uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes,
                           uint8_t prefix, int8_t waitMode, uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, planes, true)) return 1;
  if (planes == 0) return 1;
  const uint8_t flh = _fh->FlhNumber;
  const bool allCe = ce == flh && flh != 1;
  const bool hynix16 = slc && _hynixTLC16Mode;
  const int32_t extra = ExtraPages();

  std::vector<uint8_t> body;
  if (prefix) put(body, {0xC2, uint8_t(_fh->Design() >= 0x16 ? 0xDF : 0xC6)});
  if (slc)
    AddSlcPrefix(body, t, hynix);
  else if (IsMicronIntelYmtc3D())
    put(body, {0xC2, t[2]});
  // The short form holds no address bytes, so the block reaches the flash through the tail alone.
  // The long form spells a row address for each plane into the body.
  if (planes == 1 && !sixAddress) {
    put(body, {0xC0, t[3], 0xA3, 0xC1, t[5], 0xCC});
  } else {
    // One confirm erases blocks block to block + planes - 1 together: with 2 planes, block 10
    // takes block 11 along. An erase needs no column, so spelling starts at a[2]. Hynix parts get
    // t[6] between two planes, and t[5] closes the group.
    for (uint32_t p = 0; p < planes; ++p) {
      uint8_t a[6];
      BuildAddress(a, 0, block + p, extra);
      spell(body, t[3], a, 2, sixAddress ? 5 : 4);
      if (hynix && p + 1 != planes) put(body, {0xC2, t[6]});
    }
    put(body, {0xC2, t[5]});
  }
  // For all CEs the script leaves the wait out. Each erase is then started before the first wait,
  // so the CEs work at the same time and not one after another.
  if (!allCe && waitMode == 1) {
    put(body, {0xCB});
    if (hynix16) put(body, {0xC2, 0xFF, 0xCB});
  }
  uint8_t script[kScriptBytes];
  const uint32_t length =
      AssembleScript(script, kNoPageData, body.data(), static_cast<uint32_t>(body.size()), 0, block, extra);
  if (!length) return 1;

  std::vector<uint8_t> ces;
  if (allCe)
    for (uint32_t c = 0; c < flh; ++c) ces.push_back(static_cast<uint8_t>(c));
  else
    ces.push_back(flh == 1 ? 0 : ce);
  uint32_t r = 0;
  uint32_t timeout = 0;
  // A poll that runs out, or a reset the CE did not take: the first one is answered, and every
  // CE is still waited for.
  auto poll = [&](uint8_t c) {
    uint32_t w = PollStatus(c, kErasePoll, kErasePoll, true);
    // The FF reset makes the CE busy again, so it takes a second poll before the next command can
    // go out.
    if (hynix16) {
      const uint32_t reset = Reset(c, 0xFF);
      const uint32_t again = PollStatus(c, kErasePoll, kErasePoll, true);
      if (!w) w = reset ? reset : again;
    }
    if (w && !timeout) timeout = w;
  };
  for (uint8_t c : ces) {
    r = sqlcheck::Issue(*this, _runMode, script, length, 0, c, nullptr, 0);
    if (r) return r;
    if (!allCe && waitMode == 0) poll(c);
  }
  if (allCe) {
    for (uint8_t c : ces) {
      if (waitMode == 0) {
        poll(c);
      } else if (waitMode == 1) {
        // Makes up for the wait that the script left out, one CE at a time.
        uint32_t w = WaitReady(c);
        if (hynix16) {
          const uint32_t reset = Reset(c, 0xFF);
          const uint32_t again = WaitReady(c);
          if (!w) w = reset ? reset : again;
        }
        if (w && !timeout) timeout = w;
      }
    }
  }
  return timeout ? timeout : r;
}

uint32_t SQLCmd::TablePageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc,
                                  uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache,
                                  uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress) {
  if (!UFW_CHECK(_flashCmdTable != nullptr)) return 1;
  return ProgramBody(_flashCmdTable, _fh->id[0] == kHynix, ce, block, page, dataPhase, slc, data, dataLength, planes,
                     pageType, cache, cacheLast, waitMode, sixAddress);
}

// Programs one page on one plane. A multi-plane program takes one call per plane, in block order,
// since block % planes tells which part of the group the call is. The high nibble of `pageType` is
// the page's place in its word line, and a nonzero low nibble adds a command before it: on planar
// TLC, 0x21 puts C2 09 and C2 03 in front.
uint32_t SQLCmd::ProgramBody(const uint8_t* t, bool hynix, uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase,
                             uint8_t slc, uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType,
                             uint8_t cache, uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, 1, false)) return 1;
  if (planes == 0) return 1;
  const bool tlc = _fh->ED3() != 0;
  const uint32_t n = CeilLog2(_fh->LevelCount());
  // The word line's last page is the (n - 1)th: without n there is none.
  if (tlc && !slc && n == 0) return 1;
  const bool hynix16 = slc && _hynixTLC16Mode;
  const int32_t extra = ExtraPages();
  const uint32_t index = pageType >> 4;
  uint8_t a[6];
  BuildAddress(a, page, block, extra);

  std::vector<uint8_t> body;
  if (slc) {
    AddSlcPrefix(body, t, hynix);
  } else if (IsMicronIntelYmtc3D()) {
    put(body, {0xC2, t[2]});
  } else if (tlc) {
    if (pageType & 0x0F) put(body, {0xC2, uint8_t((pageType & 0x0F) == 1 ? 0x09 : 0x0D)});
    put(body, {0xC2, uint8_t(index + 1)});
  }
  // The first plane of a group opens with t[8] and the later ones with t[9]; t[7] is for work on
  // one plane.
  const uint8_t setup = planes == 1 ? t[7] : block % planes == 0 ? t[8] : t[9];
  if (sixAddress)
    spell(body, setup, a, 0, 5);
  else
    put(body, {0xC0, setup, 0xA0, 0xCC});
  // The data cycle has to stand between the address and the confirm, which makes the chip use what
  // was loaded.
  if (!_noDataCycle) put(body, {0xDC});
  uint8_t expected = kPageReady;
  uint8_t confirm;
  // The plane is tested first, because only the last plane may close the group, then the word
  // line, then the cache. With a LevelCount of 8, n is 3: index 0 and 1 end in t[14], and index 2
  // falls through to the cache, Hynix 3D or plain confirm.
  if (block % planes == uint32_t(planes - 1)) {
    if (tlc && index != n - 1 && !slc) {
      confirm = t[14];
    } else if (cache && !cacheLast) {
      confirm = t[13];
      // After a cache confirm the chip can take the next page while its array still works, so the
      // poll looks for this state and not for kPageReady.
      expected = kCacheReady;
    } else if (tlc && _fh->b3D() && hynix && !slc) {
      confirm = t[34];
    } else {
      confirm = t[11];
    }
  } else {
    confirm = t[12];
  }
  put(body, {0xC2, confirm});
  if (waitMode == 1) {
    put(body, {0xCB});
    if (hynix16) put(body, {0xC2, 0xFF, 0xCB});
  }
  const uint8_t flags = dataPhase ? (_dataPhaseFlag ? 0xDD : 0xD5) : 0x81;
  uint8_t script[kScriptBytes];
  const uint32_t length =
      AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), page, block, extra);
  if (!length) return 1;
  const uint32_t r = sqlcheck::Issue(*this, _runMode, script, length, 1, ce, data, dataLength);
  // This poll is not judged: running out of reads gives 0. A failed program shows only in the
  // status byte, which OperationStatus judges.
  if (r == 0 && waitMode == 0) return PollStatus(ce, kPageMask, expected, false);
  return r;
}

// Works in up to two scripts: the array read, which brings the page into the chip's register, and
// the data output, which moves it to `data`. One script does both when it waits and the confirm is
// 30. Either half can be asked for alone, so a multi-plane or cache caller can start the reads
// first and fetch each plane later.
uint32_t SQLCmd::TablePageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                               int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput,
                               uint8_t eccRead, uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36,
                               int8_t waitMode, uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, 1, false)) return 1;
  if (!UFW_CHECK(_flashCmdTable != nullptr) || planes == 0) return 1;
  const uint8_t* t = _flashCmdTable;
  const bool tlc = _fh->ED3() != 0;
  const uint32_t n = CeilLog2(_fh->LevelCount());
  // TLC reads divide the page by the pages of a word line.
  if (tlc && !slc && n == 0) return 1;
  const bool hynix = _fh->id[0] == kHynix;
  const bool hynix16 = slc && _hynixTLC16Mode;
  const bool miy3D = IsMicronIntelYmtc3D();
  const int32_t extra = ExtraPages();
  const uint8_t flags = dataPhase ? (_dataPhaseFlag ? 0x5D : 0x55) : 0x01;
  const uint32_t mode = dataPhase && eccRead ? 3 : 2;
  // In mode 2 the count is in units of 1024 bytes, so 16384 gives 16 and a rest below 1024 is not
  // counted. In mode 3 the low byte of dataLength is the count itself.
  const uint8_t daCount =
      static_cast<uint8_t>(mode == 2 ? static_cast<uint32_t>(dataLength) / 1024 : dataLength & 0xFF);
  const bool lastPlane = block % planes == uint32_t(planes - 1);
  const uint8_t setup = planes == 1 ? t[15] : lastPlane ? t[17] : t[16];
  const uint32_t dataBytes = static_cast<uint32_t>(dataLength);

  // The data output group for the address `a`; `afterArray` in the array read's own script.
  auto dataOutputGroup = [&](std::vector<uint8_t>& body, const uint8_t* a, bool afterArray) {
    // Hynix parts get the full address again with the plane's setup command, then the column bytes
    // alone with t[18], before t[19] starts the output.
    if (hynix) {
      spell(body, setup, a, 0, sixAddress ? 5 : 4);
      spell(body, t[18], a, 0, 1);
      put(body, {0xC2, t[19]});
    } else if (sixAddress) {
      spell(body, t[18], a, 0, 5);
      put(body, {0xC2, t[19]});
    } else {
      put(body, {0xC0, t[18], uint8_t(afterArray ? 0xAA : 0xA0), 0xC1, t[19], 0xCC});
    }
    put(body, {0xDA, daCount});
  };

  uint8_t confirm = 0;
  bool outputDone = false;
  uint32_t wordLinePage = page;
  bool divided = false;
  uint32_t r = 0;
  if (arrayRead) {
    std::vector<uint8_t> body;
    uint8_t expected = kPageReady;
    if (prefix36) put(body, {0xC2, 0x36});
    if (!slc) {
      if (miy3D) {
        put(body, {0xC2, t[2]});
      } else if (tlc) {
        put(body, {0xC2, uint8_t(page % n + 1)});
        wordLinePage = page / n;
        divided = true;
      }
    } else {
      AddSlcPrefix(body, t, hynix);
    }
    uint8_t a[6];
    BuildAddress(a, wordLinePage, block, extra);
    // Ending a cache read only hands over the page already read, so no address goes into the body.
    // This is tested before the plane, which does not matter then.
    if (cache && cacheEnd) {
      confirm = t[25];
      put(body, {0xC2, confirm});
    } else if (!tlc && cache && planes == 1 && !cacheStart) {
      // No address here either: the chip goes on with the page after the one it read last.
      confirm = t[24];
      expected = kCacheReady;
      put(body, {0xC2, confirm});
    } else {
      // A plane before the last only queues its address with t[22]; the confirm of the last plane
      // starts the read for the whole group.
      if (!lastPlane) {
        confirm = t[22];
      } else if (!cache || cacheStart) {
        confirm = t[20];
      } else {
        confirm = t[24];
        expected = kCacheReady;
      }
      if (sixAddress) {
        spell(body, setup, a, 0, 5);
        put(body, {0xC2, confirm});
      } else {
        put(body, {0xC0, setup, 0xA0, 0xC1, confirm, 0xCC});
      }
    }
    if (waitMode == 1) {
      put(body, {0xCB});
      // The page is in the register only after the CB, so the output must follow it. After another
      // confirm than 30 the output gets its own script below, and outputDone keeps the data from
      // being fetched twice.
      if (dataOutput && confirm == 0x30) {
        dataOutputGroup(body, a, true);
        if (hynix16) put(body, {0xC2, 0xFF, 0xCB});
        outputDone = true;
      }
    }
    uint8_t script[kScriptBytes];
    const uint32_t length =
        AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), wordLinePage, block, extra);
    if (!length) return 1;
    r = sqlcheck::Issue(*this, _runMode, script, length, mode, ce, data, dataBytes);
    if (r) return r;
    if (waitMode == 0)
      if (const uint32_t w = PollStatus(ce, kPageMask, expected, false)) return w;
  }
  // The data output of its own: also after an array read with 30h that did not wait, which has
  // no output of its own.
  if (dataOutput && !outputDone) {
    uint32_t outPage = page;
    if (tlc && !slc) outPage = divided ? wordLinePage : page / n;
    uint8_t a[6];
    BuildAddress(a, outPage, block, extra);
    std::vector<uint8_t> body;
    dataOutputGroup(body, a, false);
    if (hynix16) {
      put(body, {0xC2, 0xFF});
      if (waitMode == 1) put(body, {0xCB});
    }
    uint8_t script[kScriptBytes];
    const uint32_t length =
        AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), outPage, block, extra);
    if (!length) return 1;
    r = sqlcheck::Issue(*this, _runMode, script, length, mode, ce, data, dataBytes);
  }
  return r;
}

// Fixed-byte counterpart of the array read in TablePageRead: 30 reads a page, 32 queues a plane,
// 31 goes on with a cache read and 3F ends it. *expected is written only for 31, so the caller
// must preset it to kPageReady. The confirm is returned because PageRead may append the data
// output only after 30.
uint8_t SQLCmd::ArrayReadSetup(std::vector<uint8_t>& body, const uint8_t* a, bool tlc, uint8_t planes, bool lastPlane,
                               uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t sixAddress,
                               uint8_t* expected) {
  uint8_t confirm;
  // A one-plane cache read of planar MLC flash moves on without an address.
  if (!tlc && cache && planes == 1 && !cacheStart) {
    confirm = cacheEnd ? 0x3F : 0x31;
    if (!cacheEnd) *expected = kCacheReady;
    put(body, {0xC2, confirm});
    return confirm;
  }
  if (cache && cacheEnd) {
    confirm = 0x3F;
  } else if (!lastPlane) {
    confirm = 0x32;
  } else if (cache && !cacheStart) {
    confirm = 0x31;
    *expected = kCacheReady;
  } else {
    confirm = 0x30;
  }
  if (confirm == 0x3F) {
    put(body, {0xC2, 0x3F});
  } else if (sixAddress) {
    spell(body, 0x00, a, 0, 5);
    put(body, {0xC2, confirm});
  } else {
    put(body, {0xC0, 0x00, 0xA0, 0xC1, confirm, 0xCC});
  }
  return confirm;
}

// ---- Toshiba ----

uint32_t TSBSQLCmd::BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix, int8_t waitMode,
                               uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, planes, true)) return 1;
  // With a command table the whole operation runs there. The fixed bytes below follow the same
  // rules for ce, but when all CEs are erased, any waitMode other than 0 waits with WaitReady.
  if (_flashCmdTable) return TableBlockErase(ce, block, slc, planes, prefix, waitMode, sixAddress);
  const uint8_t flh = _fh->FlhNumber;
  const bool allCe = ce == flh && flh != 1;
  std::vector<uint8_t> body;
  if (prefix) put(body, {0xC2, uint8_t(_fh->Design() >= 0x16 ? 0xDF : 0xC6)});
  if (slc) put(body, {0xC2, 0xA2});
  if (planes >= 2 || sixAddress) {
    for (uint32_t p = 0; p < planes; ++p) {
      uint8_t b[6];
      BuildAddress(b, 0, block + p, 0);
      spell(body, 0x60, b, 2, sixAddress ? 5 : 4);
    }
    put(body, {0xC2, 0xD0});
  } else {
    put(body, {0xC0, 0x60, 0xA3, 0xC1, 0xD0, 0xCC});
  }
  if (!allCe && waitMode == 1) put(body, {0xCB});
  uint8_t script[kScriptBytes];
  const uint32_t length =
      AssembleScript(script, kNoPageData, body.data(), static_cast<uint32_t>(body.size()), 0, block, 0);
  if (!length) return 1;

  std::vector<uint8_t> ces;
  if (allCe)
    for (uint32_t c = 0; c < flh; ++c) ces.push_back(static_cast<uint8_t>(c));
  else
    ces.push_back(flh == 1 ? 0 : ce);
  uint32_t r = 0;
  uint32_t timeout = 0;
  for (uint8_t c : ces) {
    r = sqlcheck::Issue(*this, _runMode, script, length, 0, c, nullptr, 0);
    // Leaves the loop without returning, so that the waits and the status reads below still happen
    // for CEs already started.
    if (r) break;
    if (!allCe && waitMode == 0) timeout = PollStatus(c, kErasePoll, kErasePoll, true);
  }
  if (allCe) {
    for (uint8_t c : ces) {
      if (waitMode == 0) {
        const uint32_t w = PollStatus(c, kErasePoll, kErasePoll, true);
        if (!timeout) timeout = w;
      } else {
        const uint32_t w = WaitReady(c);
        if (!timeout) timeout = w;
      }
    }
  }
  // The status of every CE erased, recorded for the caller.
  uint8_t status = 0;
  // A single-CE flash called with ce 1 also comes here and reads CE 0, the one that was erased.
  if (ce == flh) {
    for (uint32_t c = 0; c < flh; ++c) ReadStatus(static_cast<uint8_t>(c), &status, 0x70, 1);
  } else {
    ReadStatus(ce, &status, 0x70, 1);
  }
  // A transfer error or a stopped script ranks above a time-out. A FAIL bit in the recorded status
  // does not change the result; EraseStatus is there for that.
  return r ? r : timeout;
}

uint32_t TSBSQLCmd::PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc,
                                uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache,
                                uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, 1, false)) return 1;
  if (_flashCmdTable)
    return TablePageProgram(ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache, cacheLast,
                            waitMode, sixAddress);
  const bool tlc = _fh->ED3() != 0;
  const uint32_t n = CeilLog2(_fh->LevelCount());
  if (planes == 0 || (tlc && !slc && n == 0)) return 1;
  const uint32_t k = pageType >> 4;
  std::vector<uint8_t> body;
  if (slc) {
    put(body, {0xC2, 0xA2});
  } else if (tlc) {
    if (pageType & 0x0F) put(body, {0xC2, uint8_t((pageType & 0x0F) == 1 ? 0x09 : 0x0D)});
    put(body, {0xC2, uint8_t(k + 1)});
  }
  // TLC parts open each plane with 80; other parts use 81 from the second plane of a group on.
  const uint8_t setup = !tlc && block % planes != 0 ? 0x81 : 0x80;
  uint8_t a[6];
  BuildAddress(a, page, block, 0);
  if (sixAddress)
    spell(body, setup, a, 0, 5);
  else
    put(body, {0xC0, setup, 0xA0, 0xCC});
  if (!_noDataCycle) put(body, {0xDC});
  uint8_t expected = kPageReady;
  uint8_t confirm = 0x10;
  // Same order of tests as in ProgramBody. With 2 planes, block 10 gets 11 and block 11 goes on to
  // the next test. With n = 3, k of 0 or 1 ends in 1A, and k of 2 gets 15 inside a cache program
  // or 10 otherwise.
  if (block % planes != uint32_t(planes - 1)) {
    confirm = 0x11;
  } else if (tlc && k != n - 1 && !slc) {
    confirm = 0x1A;
  } else if (cache && !cacheLast) {
    confirm = 0x15;
    expected = kCacheReady;
  }
  put(body, {0xC2, confirm});
  if (waitMode == 1) put(body, {0xCB});
  const uint8_t flags = dataPhase ? (_dataPhaseFlag ? 0xDD : 0xD5) : 0x81;
  uint8_t script[kScriptBytes];
  const uint32_t length =
      AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), page, block, 0);
  if (!length) return 1;
  const uint32_t r = sqlcheck::Issue(*this, _runMode, script, length, 1, ce, data, dataLength);
  if (r) return r;
  if (waitMode == 0)
    if (const uint32_t w = PollStatus(ce, kPageMask, expected, false)) return w;
  return 0;
}

uint32_t TSBSQLCmd::PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                             int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput, uint8_t eccRead,
                             uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36, int8_t waitMode,
                             uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, 1, false)) return 1;
  if (_flashCmdTable)
    return TablePageRead(ce, block, page, dataPhase, slc, data, dataLength, planes, arrayRead, dataOutput, eccRead,
                         cache, cacheStart, cacheEnd, prefix36, waitMode, sixAddress);
  const bool tlc = _fh->ED3() != 0;
  const uint32_t n = CeilLog2(_fh->LevelCount());
  if (planes == 0 || (tlc && !slc && n == 0)) return 1;
  const uint8_t flags = dataPhase ? (_dataPhaseFlag ? 0x5D : 0x55) : 0x01;
  const uint32_t mode = dataPhase && eccRead ? 3 : 2;
  const uint8_t daCount =
      static_cast<uint8_t>(mode == 2 ? static_cast<uint32_t>(dataLength) / 1024 : dataLength & 0xFF);
  const uint32_t dataBytes = static_cast<uint32_t>(dataLength);
  const bool lastPlane = block % planes == uint32_t(planes - 1);
  auto output = [&](std::vector<uint8_t>& body, const uint8_t* a, bool afterArray) {
    if (sixAddress) {
      spell(body, 0x05, a, 0, 5);
      put(body, {0xC2, 0xE0});
    } else {
      put(body, {0xC0, 0x05, uint8_t(afterArray ? 0xAA : 0xA0), 0xC1, 0xE0, 0xCC});
    }
    put(body, {0xDA, daCount});
  };

  bool outputDone = false;
  bool divided = false;
  uint32_t wordLinePage = page;
  if (arrayRead) {
    std::vector<uint8_t> body;
    uint8_t expected = kPageReady;
    if (prefix36) put(body, {0xC2, 0x36});
    if (slc) {
      put(body, {0xC2, 0xA2});
    } else if (tlc) {
      put(body, {0xC2, uint8_t(page % n + 1)});
      wordLinePage = page / n;
      divided = true;
    }
    uint8_t a[6];
    BuildAddress(a, wordLinePage, block, 0);
    const uint8_t confirm =
        ArrayReadSetup(body, a, tlc, planes, lastPlane, cache, cacheStart, cacheEnd, sixAddress, &expected);
    if (waitMode == 1) {
      put(body, {0xCB});
      if (dataOutput && confirm == 0x30) {
        output(body, a, true);
        outputDone = true;
      }
    }
    uint8_t script[kScriptBytes];
    const uint32_t length =
        AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), wordLinePage, block, 0);
    if (!length) return 1;
    // An array read without output brings no data to the host and goes out in mode 0; the read
    // mode is for a script that has the output in it.
    const uint32_t r = sqlcheck::Issue(*this, _runMode, script, length, outputDone ? mode : 0, ce, data, dataBytes);
    if (r) return r;
    if (waitMode == 0)
      if (const uint32_t w = PollStatus(ce, kPageMask, expected, false)) return w;
  }
  // The data output of its own: also after an array read with 30h that did not wait, which has
  // no output of its own; on the word line the array read addressed.
  if (dataOutput && !outputDone) {
    uint32_t outPage = page;
    // `page` is still undivided when only the output was asked for, so the word line is worked out
    // here: page 100 with n = 3 must be addressed as 33, just as the array read did.
    if (tlc && !slc) outPage = divided ? wordLinePage : page / n;
    uint8_t a[6];
    BuildAddress(a, outPage, block, 0);
    std::vector<uint8_t> body;
    output(body, a, false);
    uint8_t script[kScriptBytes];
    const uint32_t length =
        AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), outPage, block, 0);
    if (!length) return 1;
    return sqlcheck::Issue(*this, _runMode, script, length, mode, ce, data, dataBytes);
  }
  return 0;
}

// ---- Samsung ----

uint32_t SamsungSQLCmd::BlockErase(uint8_t, uint32_t, uint8_t, uint8_t, uint8_t, int8_t, uint8_t) {
  // CreateSQLCmd still hands out an object for Samsung parts, but its erase, program and read end
  // in NotSupported: no script goes out and 0 comes back.
  return NotSupported();
}
uint32_t SamsungSQLCmd::PageProgram(uint8_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t*, uint32_t, uint8_t, uint8_t,
                                    uint8_t, uint8_t, int8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::PageRead(uint8_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t*, int32_t, uint8_t, uint8_t,
                                 uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, int8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GetFlashRegister(uint8_t, uint32_t, uint8_t*, uint8_t) {
  // The output pointer goes unused, as in the other reads of this class, so the caller's buffer
  // keeps its old contents.
  return NotSupported();
}
uint32_t SamsungSQLCmd::SetFlashRegister(uint8_t, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::SetReadOffset(uint8_t, uint8_t, uint32_t, const uint8_t*, uint32_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GetOTP(uint8_t, uint8_t, uint8_t, uint8_t*) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::ReadRetryRegisters(uint8_t, uint8_t*) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::PlaneEraseD1(uint8_t, uint32_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::PlaneErase(uint8_t, uint32_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::DumpWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::DumpWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, int8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GroupWriteD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t,
                                     int8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GroupWrite(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, uint8_t, uint8_t, int8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::DumpReadD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::DumpRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GroupReadDataD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GroupReadData(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GroupReadEccD1(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::GroupReadEcc(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::DistRead(uint8_t, uint32_t, uint32_t, uint32_t, uint8_t*, int32_t, int32_t, uint8_t, uint8_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::ShiftReadList(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t*, int32_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::ShiftRead(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t, int32_t) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::ReadVendorStatus(uint8_t, uint8_t*) {
  return NotSupported();
}
uint32_t SamsungSQLCmd::SetVendorLevels(uint8_t, uint8_t, uint8_t) {
  return NotSupported();
}

// ---- The checks of erase, program and read ----

namespace sqlcheck {

namespace {

constexpr uint8_t kCompletionBuffer = 3;
constexpr uint8_t kStatusFail = 0x01;  // status bit 0: the last erase or program failed
constexpr uint8_t kStatusFailBefore = 0x02;  // bit 1 (FAILC): the cache program before it failed
constexpr uint8_t kStatusArrayReady = 0x20;  // bit 5 (ARDY): the array is idle, FAIL is valid

}  // namespace

// Adds the drive's own verdict to IssueSQL. The first four bytes of the completion buffer form a
// little-endian word: 0 means the script ran to its end, otherwise it is the index of the stopped
// opcode plus one, so 05 00 00 00 is logged as opcode 4. A transfer error comes back unchanged, a
// stop as kScriptStopped.
uint32_t Issue(SQLCmd& sql, uint32_t runMode, const uint8_t* script, uint32_t length, uint32_t mode, uint8_t ce,
               uint8_t* data, uint32_t dataLength) {
  const uint32_t r = sql.IssueSQL(script, length, mode, ce, data, dataLength);
  // In run mode 4 no script was sent, so a word read now would not belong to this one.
  if (r || runMode == 4) return r;
  uint8_t reply[SQLCmd::kReplyBytes] = {};
  if (const int w = sql.Command()->Dev_ReadBuffer(kCompletionBuffer, reply, sizeof reply))
    return static_cast<uint32_t>(w);
  const uint32_t word =
      uint32_t(reply[0]) | uint32_t(reply[1]) << 8 | uint32_t(reply[2]) << 16 | uint32_t(reply[3]) << 24;
  if (word == 0) return 0;
  sql.Command()->Log(1, "### Err: sequencer script on CE %u stopped at opcode %u\n", ce, word - 1);
  return kScriptStopped;
}

// Judges an erase or program by its status byte. A plain operation must have finished before the
// call, as nothing here waits for it. In a cache program FAIL counts only with ARDY set, and FAILC
// speaks for the page before: 0x41 passes because the array is still busy, 0x61 fails. Returns 1
// for a failed operation, ERROR_TIMEOUT or the error of the read.
uint32_t OperationStatus(SQLCmd& sql, uint8_t ce, bool cached, bool final) {
  uint8_t status = 0;
  if (const uint32_t r = sql.ReadStatus(ce, &status, 0x70, 1)) return r;
  bool failed = cached && (status & kStatusFailBefore);
  // No later call would report the FAIL bit of the last cached page, so `final` reads on until the
  // array is idle. n starts at 1 for the read already made, which limits the whole to kPollReads
  // reads.
  for (uint32_t n = 1; cached && final && !failed && !(status & kStatusArrayReady); ++n) {
    if (n == SQLCmd::kPollReads) return static_cast<uint32_t>(ERROR_TIMEOUT);
    if (const uint32_t r = sql.ReadStatus(ce, &status, 0x70, 1)) return r;
    failed = status & kStatusFailBefore;
  }
  if (!failed) failed = (status & kStatusFail) && (!cached || (status & kStatusArrayReady));
  if (!failed) return 0;
  sql.Command()->Log(1, "### Err: CE %u status 0x%02X: the operation failed\n", ce, status);
  return 1;
}

// Takes ce as BlockErase does: a single-CE flash means CE 0, and FlhNumber means all. The first CE
// that fails ends the loop, so the ones behind it are not judged.
uint32_t EraseStatus(SQLCmd& sql, uint8_t ce) {
  const uint32_t n = sql.Flash()->FlhNumber;
  if (n == 1) return OperationStatus(sql, 0);
  if (ce != n) return OperationStatus(sql, ce);
  for (uint32_t c = 0; c < n; ++c)
    if (const uint32_t r = OperationStatus(sql, static_cast<uint8_t>(c))) return r;
  return 0;
}

uint32_t DieStride(const FH_Paramater& fh) {
  // A stride of 0 says that the geometry is unknown, and InFlash then skips its block check.
  if (fh.Block_Per_Die == 0) return 0;
  // The die number lies above a whole number of block bits, so the stride is Block_Per_Die rounded
  // up to a power of two: 1478 gives 2048, and 2048 stays. The limit of 1u << 31 ends the loop
  // before the shift could wrap to 0.
  uint32_t stride = 1;
  while (stride < fh.Block_Per_Die && stride < (1u << 31)) stride <<= 1;
  return stride;
}

// allCe lets a ce equal to the CE count pass, which erase uses to mean all of them. Erase passes
// its planes because it covers that many blocks; program and read pass 1 because a call addresses
// one block. A count of 0 in the geometry turns the matching check off.
bool InFlash(const SQLCmd& sql, uint8_t ce, uint32_t block, uint32_t planes, bool allCe) {
  const FH_Paramater& fh = *sql.Flash();
  const uint32_t ces = fh.FlhNumber;
  // Counts the blocks that exist, for the log only. Valid block numbers can run higher, because
  // they include the gaps between dies.
  const uint64_t blocks = uint64_t(fh.DieNumber) * fh.Block_Per_Die;
  const bool ceOk = ces == 0 || ce < ces || (allCe && ce == ces);
  // The die lies above the block field a chip decodes; a plane group runs on one die.
  const uint32_t stride = DieStride(fh);
  const uint32_t group = std::max<uint32_t>(planes, 1);
  // With 2 dies of 1478 blocks, block 1477 passes, 1478 to 2047 lie in the gap and are refused,
  // and 2048 is block 0 of die 1. A 4-plane erase from 1476 would need 1480 blocks and is refused.
  // The sum is taken in 64 bits so that it cannot wrap.
  const bool blockOk = stride == 0 || fh.DieNumber == 0 ||
                       (block / stride < fh.DieNumber && uint64_t(block % stride) + group <= fh.Block_Per_Die);
  if (ceOk && blockOk) return true;
  if (sql.Command())
    sql.Command()->Log(1, "### Err: CE %u block %u is outside the flash (%u CEs, %llu blocks)\n", ce, block, ces,
                       static_cast<unsigned long long>(blocks));
  return false;
}

}  // namespace sqlcheck
