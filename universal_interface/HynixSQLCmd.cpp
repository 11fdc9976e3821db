// The Hynix erase, program and read scripts, the 37h/36h register access, the 91h status and the
// distribution read through the read registers.
#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "FlashTables.h"
#include "NewSQLCmd.h"
#include "SqlChecks.h"
#include "SqlScriptBytes.h"
#include "UFWCheck.h"

namespace {

constexpr uint8_t kNoPageData = 0x01;
constexpr uint32_t kTailAddress = 2;  // the address bytes of a script start two bytes after CE
// One more than the highest role filled in below, 34. Roles that hynixBytes does not set stay
// zero.
constexpr size_t kTableEntries = 35;

using sqlscript::put;
using sqlscript::spell;

// The Hynix command bytes by the roles of the command-byte table.
std::array<uint8_t, kTableEntries> hynixBytes(const FH_Paramater& fh) {
  std::array<uint8_t, kTableEntries> t{};
  t[1] = 0xA2;
  t[3] = 0x60;
  t[5] = 0xD0;
  t[6] = 0xD1;
  t[7] = 0x80;
  t[8] = 0x80;
  // Planar TLC flash takes its data with 80h on every plane.
  t[9] = fh.ED3() && !fh.b3D() ? 0x80 : 0x81;
  t[11] = 0x10;
  t[12] = 0x11;
  t[13] = 0x15;
  t[14] = fh.b3D() ? 0x22 : 0x1A;
  t[34] = 0x23;
  return t;
}

}  // namespace

// Register and status commands address no page, so the six address bytes are zeroed after
// assembly. They start after three lead bytes, the body and the two-byte gap: a six-byte body puts
// them at 11 to 16. A length of 0 means assembly failed, and the script is then left alone.
uint32_t HynixSQLCmd::FixedScript(uint8_t* script, const std::vector<uint8_t>& body) {
  const uint32_t length = AssembleScript(script, kNoPageData, body.data(), static_cast<uint32_t>(body.size()), 0, 0, 0);
  if (length) std::memset(script + 3 + body.size() + kTailAddress, 0, 6);
  return length;
}

// A flash with its own command table takes the table path. Otherwise the Hynix bytes are rebuilt
// from the flash record on each call and handed to the shared erase body.
uint32_t HynixSQLCmd::BlockErase(uint8_t ce, uint32_t block, uint8_t slc, uint8_t planes, uint8_t prefix,
                                 int8_t waitMode, uint8_t sixAddress) {
  if (_flashCmdTable) return TableBlockErase(ce, block, slc, planes, prefix, waitMode, sixAddress);
  const auto t = hynixBytes(*_fh);
  return EraseBody(t.data(), true, ce, block, slc, planes, prefix, waitMode, sixAddress);
}

uint32_t HynixSQLCmd::PageProgram(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc,
                                  uint8_t* data, uint32_t dataLength, uint8_t planes, uint8_t pageType, uint8_t cache,
                                  uint8_t cacheLast, int8_t waitMode, uint8_t sixAddress) {
  if (_flashCmdTable)
    return TablePageProgram(ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache, cacheLast,
                            waitMode, sixAddress);
  const auto t = hynixBytes(*_fh);
  return ProgramBody(t.data(), true, ce, block, page, dataPhase, slc, data, dataLength, planes, pageType, cache,
                     cacheLast, waitMode, sixAddress);
}

// Works in up to two scripts: one that reads the array and, if the data did not travel with it, a
// second that only outputs data. Both stages are optional through arrayRead and dataOutput. Zero
// means success, and the first failure ends the read.
uint32_t HynixSQLCmd::PageRead(uint8_t ce, uint32_t block, uint32_t page, uint8_t dataPhase, uint8_t slc, uint8_t* data,
                               int32_t dataLength, uint8_t planes, uint8_t arrayRead, uint8_t dataOutput,
                               uint8_t eccRead, uint8_t cache, uint8_t cacheStart, uint8_t cacheEnd, uint8_t prefix36,
                               int8_t waitMode, uint8_t sixAddress) {
  if (!sqlcheck::InFlash(*this, ce, block, 1, false)) return 1;
  if (_flashCmdTable)
    return TablePageRead(ce, block, page, dataPhase, slc, data, dataLength, planes, arrayRead, dataOutput, eccRead,
                         cache, cacheStart, cacheEnd, prefix36, waitMode, sixAddress);
  const bool tlc = _fh->ED3() != 0;
  // The number of pages that share a word line: 8 levels give 3.
  const uint32_t n = CeilLog2(_fh->LevelCount());
  // TLC reads address the word line: page / n.
  if (planes == 0 || (tlc && !slc && n == 0)) return 1;
  const bool hynix16 = slc && _hynixTLC16Mode;
  const uint8_t flags = dataPhase ? (_dataPhaseFlag ? 0x5D : 0x55) : 0x01;
  // Mode 3 is chosen only when a data phase is combined with an ECC read. The count byte then is
  // the low byte of dataLength as given, while mode 2 counts whole KiB: 16384 bytes give 16.
  const uint32_t mode = dataPhase && eccRead ? 3 : 2;
  const uint8_t daCount =
      static_cast<uint8_t>(mode == 2 ? static_cast<uint32_t>(dataLength) / 1024 : dataLength & 0xFF);
  const uint32_t dataBytes = static_cast<uint32_t>(dataLength);
  // True for the block that closes a plane group: with 4 planes, block 7 does and block 6 does
  // not.
  const bool lastPlane = block % planes == uint32_t(planes - 1);
  // The column change and transfer; after an array read in the same script the compact group
  // takes AA.
  auto output = [&](std::vector<uint8_t>& body, const uint8_t* a, bool afterArray) {
    if (sixAddress) {
      spell(body, 0x00, a, 0, 5);
      spell(body, 0x05, a, 0, 1);
    } else {
      put(body, {0xC0, 0x00, uint8_t(afterArray ? 0xAA : 0xA0), 0xC1, 0x05, 0xCC, 0xAB, a[0], 0xAB, a[1]});
    }
    put(body, {0xC2, 0xE0, 0xDA, daCount});
  };

  // Set when the array script already carried the data, so the second script is skipped.
  bool outputDone = false;
  bool divided = false;
  uint32_t wordLinePage = page;
  if (arrayRead) {
    std::vector<uint8_t> body;
    uint8_t expected = kPageReady;
    if (prefix36) put(body, {0xC2, 0x36});
    if (slc) {
      put(body, {0xC2, uint8_t(_hynixTLC16Mode ? 0xDA : 0xA2)});
    } else if (tlc) {
      put(body, {0xC2, uint8_t(page % n + 1)});
      wordLinePage = page / n;
      divided = true;
    }
    uint8_t a[6];
    BuildAddress(a, wordLinePage, block, 0);
    uint8_t confirm;
    // A one-plane cache read of cells read one bit at a time moves on without an address.
    if ((!tlc || slc) && cache && planes == 1) {
      // The end of a cache sequence wins over its start. Between them, 31h is the one confirm here
      // that waits for the cache-ready state instead of page-ready.
      confirm = cacheEnd ? 0x3F : cacheStart ? 0x30 : 0x31;
      if (confirm == 0x31) expected = kCacheReady;
      put(body, {0xC2, confirm});
    } else {
      confirm = ArrayReadSetup(body, a, tlc, planes, lastPlane, cache, cacheStart, cacheEnd, sixAddress, &expected);
    }
    // Wait mode 1 puts the wait into the script itself, while mode 0 polls the status from the
    // host after the script was issued.
    if (waitMode == 1) {
      put(body, {0xCB});
      // Data can follow in the same script only after a plain 30h and a wait. A cache confirm
      // leaves outputDone false, so its data comes from the second script.
      if (dataOutput && confirm == 0x30) {
        output(body, a, true);
        if (hynix16) put(body, {0xC2, 0xFF, 0xCB});
        outputDone = true;
      }
    }
    uint8_t script[kScriptBytes];
    const uint32_t length =
        AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), wordLinePage, block, 0);
    if (!length) return 1;
    const uint32_t r = sqlcheck::Issue(*this, _runMode, script, length, outputDone ? mode : 0, ce, data, dataBytes);
    if (r) return r;
    if (waitMode == 0)
      if (const uint32_t w = PollStatus(ce, kPageMask, expected, false)) return w;
    if (outputDone) return 0;
  }
  // The data output of its own, also after a 30h read that did not wait; on the word line the
  // array read addressed.
  if (!dataOutput) return 0;
  uint32_t outPage = page;
  // Without an array read the word line has not been worked out yet, so it is divided here. Reads
  // with slc set keep the page number as it is.
  if (tlc && !slc) outPage = divided ? wordLinePage : page / n;
  uint8_t a[6];
  BuildAddress(a, outPage, block, 0);
  std::vector<uint8_t> body;
  output(body, a, false);
  if (hynix16) {
    put(body, {0xC2, 0xFF});
    if (waitMode == 1) put(body, {0xCB});
  }
  uint8_t script[kScriptBytes];
  const uint32_t length =
      AssembleScript(script, flags, body.data(), static_cast<uint32_t>(body.size()), outPage, block, 0);
  if (!length) return 1;
  return sqlcheck::Issue(*this, _runMode, script, length, mode, ce, data, dataBytes);
}

// Reads one byte through command 37h. The offset is cut to eight bits, and a failed read stores 0,
// so the return code must be checked to tell that from a register holding 0.
uint32_t HynixSQLCmd::GetFlashRegister(uint8_t ce, uint32_t offset, uint8_t* table, uint8_t) {
  uint8_t script[kScriptBytes];
  const uint32_t length = FixedScript(script, {0xC2, 0x37, 0xAB, static_cast<uint8_t>(offset), 0xDB, 0x01});
  uint8_t reply[kReplyBytes] = {};
  const uint32_t r = IssueSQL(script, length, 2, ce, reply, sizeof reply);
  *table = r ? 0 : reply[0];
  return r;
}

// Command 36h opens the write, AB and DE carry register and value, and 16h closes it. The reply
// buffer is handed over for the call, but its content is not used.
uint32_t HynixSQLCmd::SetFlashRegister(uint8_t ce, uint32_t offset, uint8_t value, uint8_t) {
  uint8_t script[kScriptBytes];
  const uint32_t length =
      FixedScript(script, {0xC2, 0x36, 0xAB, static_cast<uint8_t>(offset), 0xDE, value, 0xC2, 0x16});
  uint8_t reply[kReplyBytes];
  return IssueSQL(script, length, 2, ce, reply, sizeof reply);
}

// Reads either four registers from 38h (Design 0x16) or eight from B0h in a single script, one
// reply byte each in register order. The caller's buffer must hold that many bytes and stays
// untouched on failure.
uint32_t HynixSQLCmd::ReadRetryRegisters(uint8_t ce, uint8_t* out) {
  const bool four = _fh->Design() == 0x16;
  const uint8_t first = four ? 0x38 : 0xB0;
  const uint32_t count = four ? 4 : 8;
  std::vector<uint8_t> body;
  for (uint32_t i = 0; i < count; ++i) put(body, {0xC2, 0x37, 0xAB, uint8_t(first + i), 0xDB, 0x01});
  uint8_t script[kScriptBytes];
  const uint32_t length = FixedScript(script, body);
  uint8_t reply[kReplyBytes] = {};
  const uint32_t r = IssueSQL(script, length, 2, ce, reply, sizeof reply);
  if (!r) std::memcpy(out, reply, count);
  return r;
}

// A flash without the 91h status returns through NotSupported before the output is touched.
uint32_t HynixSQLCmd::ReadVendorStatus(uint8_t ce, uint8_t* out) {
  if (!_fh->bHynixStatus91) return NotSupported();
  uint8_t script[kScriptBytes];
  const uint32_t length = FixedScript(script, {0xC2, 0x91, 0xCB, 0xDB, 0x01});
  uint8_t reply[kReplyBytes] = {};
  const uint32_t r = IssueSQL(script, length, 2, ce, reply, sizeof reply);
  *out = reply[0];
  return r;
}

// Shifts the read level through registers, reads the page and puts registers back. Generation,
// design and cell type choose the template, each with its own way of splitting the level range
// over the registers. The flow is: save registers, build one script, issue it, then restore what
// keep() recorded.
uint32_t HynixSQLCmd::DistRead(uint8_t ce, uint32_t block, uint32_t page, uint32_t level, uint8_t* data, int32_t length,
                               int32_t, uint8_t, uint8_t) {
  // A negative length would turn into a huge unsigned size further down.
  if (length < 0) return 1;
  const int g = GetHynixGeneration(_fh);
  const bool newTemplates = _fh->bHynixDistNewTemplate != 0;
  const bool tlc = _fh->ED3() != 0;
  const uint8_t da = static_cast<uint8_t>(length / 1024);
  const uint8_t L = static_cast<uint8_t>(level);  // sums are taken modulo 256

  // Registers written through 36h before the read and the values they get back afterwards.
  struct Saved {
    uint8_t reg, value;
  };
  // Holds at most three entries, which is the longest list a template passes to keep(). A template
  // that saves more needs a larger array.
  Saved restore[3] = {};
  size_t restoreCount = 0;
  auto keep = [&](std::initializer_list<Saved> saved) {
    for (const Saved& v : saved) restore[restoreCount++] = v;
  };
  bool bankWritten = false;  // register 59h changed: put back before a failed save ends the read
  auto read = [&](uint8_t reg, uint8_t* v) { return GetFlashRegister(ce, reg, v, 0); };
  auto write = [&](uint8_t reg, uint8_t v) { return SetFlashRegister(ce, reg, v, 0); };
  // A failed save or set-up write ends the operation before the read, with what it wrote
  // already put back.
  auto abandon = [&](uint32_t code) {
    if (bankWritten) write(0x59, 0xB0);
    return code;
  };

  // Three registers written with their values, then C3 and the read, then cleared: A, B and C.
  auto threeRegister = [&](const uint8_t regs[3], const uint8_t values[3]) {
    // The body comes to 46 bytes: 5 to open, 12 of settings, 15 for the read, 12 of clearing and 2
    // to close. That stays within the 64 reserved.
    std::vector<uint8_t> b;
    b.reserve(64);  // the whole script: one buffer, never moved while it grows
    put(b, {0xC2, 0xFF, 0xCB, 0xC2, 0x36});
    for (int i = 0; i < 3; ++i) put(b, {0xAB, regs[i], 0xDE, values[i]});
    put(b, {0xC2, 0x16, 0xC3, uint8_t(page == 0x55 ? 0x02 : 0x01), 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, da,
            0xC2, 0x36});
    for (int i = 0; i < 3; ++i) put(b, {0xAB, regs[i], 0xDE, 0x00});
    put(b, {0xC2, 0x16});
    return b;
  };

  std::vector<uint8_t> body;
  if (g == 0 && !newTemplates && _fh->Design() == 0x14) {
    // The shifted level is spread over two registers, low byte first: level 0x100 becomes 0x123,
    // so 38h gets 0x23 and 5Dh gets 0x01.
    const uint32_t v = level + 0x23;
    const uint8_t regs[3] = {0x38, 0x5D, 0x7E};
    const uint8_t values[3] = {uint8_t(v), uint8_t(v >> 8), 0x01};
    body = threeRegister(regs, values);
  } else if (g == 0 && !newTemplates && !tlc) {
    uint8_t s65 = 0, s30 = 0, s25 = 0;
    if (const uint32_t r = read(0x65, &s65)) return r;
    if (const uint32_t r = read(0x30, &s30)) return r;
    if (const uint32_t r = read(0x25, &s25)) return r;
    const uint8_t regs[3] = {0x65, 0x30, 0x25};
    uint8_t values[3] = {uint8_t(s65 | 4), 0, 0};
    // The level does not fit one byte over its whole range, so bit 7 of register 25h marks the
    // upper part. Level 0x10 writes 0x14 with the bit clear; level 0xFB writes 0x70 with it set.
    if (level < 0xFB) {
      values[1] = uint8_t(L + 4);
      values[2] = uint8_t(s25 & 0x7F);
    } else {
      values[1] = uint8_t(L + 0x75);
      values[2] = uint8_t(s25 | 0x80);
    }
    body = threeRegister(regs, values);
    keep({{0x65, s65}, {0x30, s30}, {0x25, s25}});
  } else if (g == 0 && !newTemplates && tlc) {
    const uint8_t regs[3] = {0x2A, 0x2B, 0x72};
    uint8_t values[3] = {0, 0, 0x01};
    // Three ranges share register 2Ah, told apart by 2Bh. Level 99 writes 99 with 0x10, level 100
    // writes 1 with 0x00, and level 354 writes 0xB0 with 0x01.
    if (level < 100) {
      values[0] = L;
      values[1] = 0x10;
    } else if (level < 0x162) {
      values[0] = uint8_t(level - 99);
      values[1] = 0x00;
    } else {
      values[0] = uint8_t(level + 0x4E);
      values[1] = 0x01;
    }
    body = threeRegister(regs, values);
  } else if (!tlc) {
    uint8_t s71 = 0, s02 = 0;
    if (const uint32_t r = read(0x71, &s71)) return r;
    if (const uint32_t r = read(0x02, &s02)) return r;
    // The split lies where the sum would leave one byte: 0xBA + 0x45 is 0xFF. From 0xBB on,
    // register 71h is raised by 0x20 and 02h continues at 0x76.
    const bool low = level < 0xBB;
    const uint8_t v71 = low ? s71 : uint8_t(s71 + 0x20);
    const uint8_t v02 = low ? uint8_t(L + 0x45) : uint8_t(L - 0x45);
    body = {0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, 0x71, 0xDE, v71,  0xAB, 0x02, 0xDE, v02,  0xC2, 0x16, 0xC0, 0x00, 0xA0,
            0xC1, 0x30, 0xCC, 0xCB, 0xDA, da,   0xC2, 0x36, 0xAB, 0x71, 0xDE, 0x00, 0xAB, 0x02, 0xDE, 0x00, 0xC2, 0x16};
    keep({{0x71, s71}, {0x02, s02}});
  } else if (g == 3) {
    uint8_t s57 = 0, s00 = 0;
    if (const uint32_t r = read(0x57, &s57)) return r;
    if (const uint32_t r = read(0x00, &s00)) return r;
    const bool low = level < 0x100;
    const uint8_t v57 = low ? 0x60 : 0x61;
    const uint8_t v00 = low ? L : uint8_t(L + 0x7B);
    body = {0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, 0x57, 0xDE, v57,  0xAB, 0x00, 0xDE, v00,
            0xC2, 0x16, 0xC2, 0xA2, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, da,
            0xC2, 0x36, 0xAB, 0x57, 0xDE, 0x00, 0xAB, 0x00, 0xDE, 0x00, 0xC2, 0x16};
    keep({{0x57, s57}, {0x00, s00}});
  } else if (g == 4) {
    // Register 59h selects the bank F1h and 03h belong to; B0h is where the flash keeps it.
    const bool low = level < 0xFF;
    const uint8_t bank = low ? 0xB0 : 0xB5;
    // Set before the write, so that a failed bank write is also followed by an attempt to put B0h
    // back.
    bankWritten = true;
    if (const uint32_t r = write(0x59, 0xB0)) return abandon(r);
    uint8_t sF1 = 0, s03 = 0;
    if (const uint32_t r = read(0xF1, &sF1)) return abandon(r);
    // The bank must be selected before the values to restore are read, because F1h and 03h mean
    // different cells in different banks. The script writes both back while that bank is still
    // selected; only 59h is left for the restore loop.
    if (const uint32_t r = write(0x59, bank)) return abandon(r);
    if (const uint32_t r = read(0xF1, &sF1)) return abandon(r);
    if (const uint32_t r = read(0x03, &s03)) return abandon(r);
    const uint8_t f1 = low ? 0x00 : uint8_t(sF1 | 0x20);
    const uint8_t v03 = low ? L : uint8_t(L + 0x7B);
    body = {0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, 0x59, 0xDE, bank, 0xAB, 0xF1, 0xDE, f1,  0xAB, 0x03, 0xDE, v03,
            0xC2, 0x16, 0xC2, 0xA2, 0xC0, 0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, da,  0xC2, 0xFF, 0xCB, 0xC2,
            0x36, 0xAB, 0x59, 0xDE, bank, 0xAB, 0xF1, 0xDE, sF1,  0xAB, 0x03, 0xDE, s03, 0xC2, 0x16};
    keep({{0x59, 0xB0}});
  } else if (g == 5) {
    // One of two registers carries the level and the other is parked at a fixed value first. Level
    // 0xE0 puts 0xFA into 11h with 15h at D9h; level 0xE1 puts 0xFD into 15h with 11h at 3Eh.
    const bool low = level < 0xE1;
    const uint8_t reg = low ? 0x11 : 0x15;
    const uint8_t value = low ? uint8_t(L + 0x1A) : uint8_t(L + 0x1C);
    if (const uint32_t r = low ? write(0x15, 0xD9) : write(0x11, 0x3E)) return r;
    body = {0xC2, 0xFF, 0xCB, 0xC2, 0x36, 0xAB, reg,  0xDE, value, 0xC2, 0x16, 0xC2, 0x01, 0xC0,
            0x00, 0xA0, 0xC1, 0x30, 0xCC, 0xCB, 0xDA, da,   0xC2,  0xFF, 0xCB, 0xC2, 0x38, 0xCB};
  } else {
    return 0;
  }

  uint8_t script[kScriptBytes];
  const uint32_t n =
      AssembleScript(script, kNoPageData, body.data(), static_cast<uint32_t>(body.size()), page, block, 0);
  // A script that could not be assembled counts as failure 1 but does not return yet, since
  // registers may still have to go back.
  uint32_t result = n ? sqlcheck::Issue(*this, _runMode, script, n, 2, ce, data, static_cast<uint32_t>(length)) : 1;
  // Runs after a failed read too. The first error is kept, so a later restore error does not hide
  // the cause.
  for (size_t i = 0; i < restoreCount; ++i) {
    const uint32_t r = write(restore[i].reg, restore[i].value);
    if (!result) result = r;
  }
  // Only the return code of this read matters; the bank value itself is dropped.
  if (g == 4) {
    uint8_t bank = 0;
    const uint32_t r = read(0x59, &bank);
    if (!result) result = r;
  }
  return result;
}

uint32_t HynixSQLCmd::ShiftReadList(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t*, int32_t) {
  return NotSupported();
}
uint32_t HynixSQLCmd::ShiftRead(uint8_t, uint8_t, uint32_t, uint32_t, uint8_t*, uint8_t, int32_t) {
  return NotSupported();
}
uint32_t HynixSQLCmd::SetVendorLevels(uint8_t, uint8_t, uint8_t) {
  return NotSupported();
}
