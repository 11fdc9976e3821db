/*
 * Simulates raw NAND flash chips, one state per chip enable, driven by command, address and data
 * cycles as on the bus. command() either ends the cycle before it, which reads, programs or
 * erases, or opens a new one; address() gathers its cycles, and data passes through one register
 * per plane. Programmed pages live in a map shared by all chips, where an absent page is an erased
 * one. The firmware calls act on that same map without bus cycles. Each change is also appended to
 * a store file, if one is named, which the constructor replays. Tests inject faults and inspect
 * state.
 */
#include "nand/NandFlash.h"

#include <algorithm>
#include <fstream>

namespace sim {
namespace nand {

namespace {

constexpr uint8_t kReady = 0xE0;  // not write-protected, ready, array ready
constexpr uint8_t kBusy = 0x80;
constexpr uint8_t kFail = 0x01;
constexpr uint8_t kFailBefore = 0x02;  // FAILC
// Cleared in the status while the chip takes new commands but a cached program still runs in the
// array.
constexpr uint8_t kArrayReady = 0x20;
constexpr int kNoLun = -2;  // the feature address of a LUN the chip does not have
constexpr uint32_t kNoDie = 0xFFFFFFFFu;  // selected after a die select of a die the chip does not have

// Any of these ends a program setup; command() then treats 15h as cached and 1Ah as a possible
// staging step.
bool isProgramConfirm(uint8_t c) {
  return c == 0x10 || c == 0x15 || c == 0x1A || c == 0x22 || c == 0x23;
}

}  // namespace

// With word-line addressing the row counts word lines, so 256 lines of 3 pages make 768 pages.
// Otherwise the larger of the two page counts holds.
uint32_t Config::pagesPerBlockTotal() const {
  return wordLineAddressing ? pagesPerBlock * std::max<uint32_t>(pagesPerWordLine, 1)
                            : std::max(pagesPerBlock, extraPages);
}

// The width of the row's page field, on which decode() splits page from block. Above 256 pages it
// is the next power of two, so 1152 pages take 11 bits; up to 256, only exactly 128 and 64 take
// fewer than 8.
uint32_t Config::pageBits() const {
  const uint32_t p = pagesPerBlock, e = extraPages;
  if (p > 4096 || e > 4096) return 13;
  if (p > 2048 || e > 2048) return 12;
  if (p > 1024 || e > 1024) return 11;
  if (p > 512 || e > 512) return 10;
  if (p > 256) return 9;
  if (p == 128) return 7;
  if (p == 64) return 6;
  return 8;
}

// The smallest width that can number every block: 1000 blocks take 10 bits, one block takes none.
// The shift is done in 64 bits so that the loop can reach 32.
uint32_t Config::blockBits() const {
  uint32_t bits = 0;
  while ((uint64_t(1) << bits) < blocksPerDie) ++bits;
  return bits;
}

// The replay compares record lengths with the configured register size, so config_ and store_ must
// be set before it runs.
Flash::Flash(Config config, std::filesystem::path store) : config_(std::move(config)), store_(std::move(store)) {
  replay();
}

// Creates the chip's state on first use; const queries go through ceIf instead, which gives null
// for a chip not touched yet.
Flash::Ce& Flash::ce(uint32_t n) {
  return ces_[n];
}

const Flash::Ce* Flash::ceIf(uint32_t n) const {
  const auto it = ces_.find(n);
  return it == ces_.end() ? nullptr : &it->second;
}

// Splits a little-endian row into page, block and die from the low bits up. With 8 page bits, 1000
// blocks a die and 2 planes, the bytes 05 03 04 give page 5 and 0x0403 = 1027 above it, thus die
// 1, block 3, plane 1. A row outside the array is still returned, with valid false, so that
// callers can name it in a fault.
Flash::Row Flash::decode(const uint8_t* rowBytes, size_t count, uint32_t wordLinePage) const {
  uint32_t row = 0;
  for (size_t i = 0; i < count && i < 4; ++i) row |= uint32_t(rowBytes[i]) << (8 * i);
  const uint32_t k = config_.pageBits();
  Row r;
  const uint32_t field = row & ((1u << k) - 1);
  const uint32_t global = row >> k;
  // The LUN bits lie above the block bits of a power-of-two field: a block field past the die's
  // blocks addresses nothing.
  const uint32_t b = config_.blockBits();
  // Shifting a 32-bit value by 32 or more is undefined, hence the separate case; the mask below is
  // built in 64 bits for the same reason.
  r.die = b >= 32 ? 0 : global >> b;
  r.block = global & ((uint64_t(1) << b) - 1);
  r.page = config_.wordLineAddressing
               ? field * std::max<uint32_t>(config_.pagesPerWordLine, 1) + (wordLinePage ? wordLinePage - 1 : 0)
               : field;
  r.plane = r.block % std::max<uint32_t>(config_.planes, 1);
  r.valid = r.die < config_.dies && r.block < config_.blocksPerDie && r.page < config_.pagesPerBlockTotal() &&
            (!config_.wordLineAddressing || field < config_.pagesPerBlock);
  return r;
}

// The row of the address cycles taken: after two column cycles when there are five or more,
// else the cycles themselves.
Flash::Row Flash::rowOf(const Ce& c) const {
  // An erase sends row cycles alone, while reads and programs put two column cycles before the
  // row.
  if (c.addr.size() >= 5) return decode(c.addr.data() + 2, c.addr.size() - 2, c.wordLinePage);
  return decode(c.addr.data(), c.addr.size(), c.wordLinePage);
}

Flash::Register& Flash::reg(Ce& c, const Row& r) {
  // Registers are numbered across dies: with 4 planes, plane 1 of die 1 uses register 5. One that
  // has not been used yet starts as all FFh.
  Register& g = c.registers[r.die * std::max<uint32_t>(config_.planes, 1) + r.plane];
  if (g.bytes.size() != config_.registerBytes()) g.bytes.assign(config_.registerBytes(), 0xFF);
  return g;
}

// Brings a page from the array into its plane's register. The register is filled with FFh first,
// which is what an erased page or a row outside the array then reads as.
void Flash::load(uint32_t ceNumber, Ce& c, const Row& r) {
  Register& g = reg(c, r);
  g.bytes.assign(config_.registerBytes(), 0xFF);
  c.lastErrors.assign(config_.frames, 0);
  if (!r.valid) return;
  const PageKey k{ceNumber, r.die, r.block, r.page};
  const auto it = pages_.find(k);
  if (it != pages_.end()) std::copy(it->second.bytes.begin(), it->second.bytes.end(), g.bytes.begin());
  const auto e = errors_.find(k);
  const auto cleared = clearedBy_.find(k);
  // The injected errors vanish when every listed feature has exactly the listed value; a feature
  // not set counts as four zeros. An empty list is met at once, so it clears the errors in any
  // state.
  const bool offsetsHold =
      cleared != clearedBy_.end() && std::all_of(cleared->second.begin(), cleared->second.end(), [&](const auto& f) {
        // Levels set by LUN change that LUN's reads only.
        if (f.lun >= 0 && uint32_t(f.lun) != r.die) return false;
        const auto it = c.features.find({f.lun, f.address});
        return (it == c.features.end() ? std::array<uint8_t, 4>{} : it->second) == f.params;
      });
  // Counts beyond the configured frames are dropped, and frames without a count stay at zero.
  if (e != errors_.end() && !offsetsHold)
    for (size_t i = 0; i < c.lastErrors.size() && i < e->second.size(); ++i) c.lastErrors[i] = e->second[i];
  // Kept with the register because a later load of another plane overwrites lastErrors; pageOut
  // brings these back when this plane's data is taken.
  g.errors = c.lastErrors;
}

// True for native word-line parts when no page prefix came: the pages of a word line then arrive
// one after another and are gathered before they are programmed.
bool Flash::stagesWordLines(const Ce& c) const {
  return config_.wordLineAddressing && config_.pagesPerWordLine > 1 && c.wordLinePage == 0 && !c.slc;
}

// Merges one page into the array. fail is set but not cleared here, so in a group a single bad row
// marks the whole operation.
void Flash::programRow(uint32_t ceNumber, Ce& c, const Row& r, const std::vector<uint8_t>& bytes, bool& fail) {
  if (!r.valid) {
    c.faults.push_back("program of " + rowText(r) + ": outside the array");
    fail = true;
    return;
  }
  const PageKey k{ceNumber, r.die, r.block, r.page};
  // Leaves before anything is stored or logged, so the page keeps its former content.
  if (failing_.count({ceNumber, r.die, r.block}) || programFails_.count(k)) {
    fail = true;
    return;
  }
  // A native page below a word line already programmed two above it, or any page programmed
  // again without a pass prefix, disturbs cells that are already set.
  std::string disturbed;
  // A pass prefix marks one of several passes over the same cells, so neither check applies to it.
  if (config_.strictProgramOrder && c.passPrefix == 0) {
    const uint32_t perWordLine = config_.wordLineAddressing ? std::max<uint32_t>(config_.pagesPerWordLine, 1) : 1;
    uint32_t highest = 0;
    bool any = false;
    for (auto it = pages_.lower_bound({ceNumber, r.die, r.block, 0});
         it != pages_.end() && it->first.ce == ceNumber && it->first.die == r.die && it->first.block == r.block; ++it)
      if (!it->second.slc) {
        highest = it->first.page;
        any = true;
      }
    if (pages_.count(k))
      disturbed = "programmed again without an erase";
    else if (!c.slc && any && highest / perWordLine >= r.page / perWordLine + 2)
      disturbed = "programmed out of order";
  }
  // This access creates the entry, so the check for a second program has to come before it.
  Page& p = pages_[k];
  if (p.bytes.size() != config_.registerBytes()) p.bytes.assign(config_.registerBytes(), 0xFF);
  // Programming only takes charge away: a bit once 0 stays 0 until the block is erased.
  for (size_t i = 0; i < p.bytes.size() && i < bytes.size(); ++i) p.bytes[i] &= bytes[i];
  // Damages every seventh byte and records a fault, but leaves fail alone: the status reports
  // success, and the harm shows in the data read back.
  if (!disturbed.empty()) {
    for (size_t i = 0; i < p.bytes.size(); i += 7) p.bytes[i] ^= 0x5A;
    c.faults.push_back(rowText(r) + " " + disturbed);
  }
  // Once written in SLC mode, a page stays marked so until its block is erased, which also keeps
  // it out of the order check above.
  p.slc = p.slc || c.slc;
  c.programs.push_back({r.die, r.block, r.page, c.passPrefix});
  storeProgram(k, p);
}

// Each row of a planar TLC program takes the next page of its word line after those staged for
// the same block before it; a fourth page has no place and is lost, as the flash ignores it.
void Flash::addStaged(Ce& c, const std::vector<Row>& rows) {
  for (Row r : rows) {
    // Counting per die, block and plane gives each plane its own slots: with two rows staged
    // already, a row naming page 30 becomes page 32.
    uint32_t slot = 0;
    for (const Ce::Staged& s : c.staged)
      if (s.row.die == r.die && s.row.block == r.block && s.row.plane == r.plane) ++slot;
    r.page += slot;
    // With 3 pages a word line, slot 3 is invalid, and programRow then records a fault for it.
    r.valid = r.valid && slot < config_.pagesPerWordLine;
    // The bytes are copied now because the next 80h to this plane refills the register with FFh.
    c.staged.push_back({r, reg(c, r).bytes});
  }
}

// Ends the program cycle with a passing status while the data waits in c.staged. The array changes
// only when a later program() writes all staged pages.
void Flash::stage(Ce& c) {
  std::vector<Row> rows = c.queued;
  rows.push_back(c.programRow);
  addStaged(c, rows);
  finishOperation(c, false, rows);
}

// Programs the planes queued with 11h together with the last one. The group is checked as a whole
// before the array is touched, so a refused group writes nothing.
void Flash::program(uint32_t ceNumber, Ce& c, bool cached) {
  std::vector<Row> rows = c.queued;
  rows.push_back(c.programRow);
  if (!groupRunnable(rows)) return refuse(c, "program of a plane group with two blocks of one plane or of two dies");
  // The planes of one program take one page address: each plane's own page is not a group.
  for (const Row& r : rows)
    if (r.page != rows.front().page)
      return refuse(c, "program of a plane group whose planes name pages " + std::to_string(rows.front().page) +
                           " and " + std::to_string(r.page));
  bool fail = false;
  if (stagesWordLines(c)) {
    addStaged(c, rows);
    std::vector<Ce::Staged> staged;
    // The swap empties c.staged, so the next word line starts counting its slots from zero.
    staged.swap(c.staged);
    for (const Ce::Staged& s : staged) programRow(ceNumber, c, s.row, s.bytes, fail);
  } else {
    for (const Row& r : rows) programRow(ceNumber, c, r, reg(c, r).bytes, fail);
  }
  // Saved first, because finishOperation clears both flags. If a cached program fails and the
  // plain one after it succeeds, the final status is E0h with 02h, thus E2h: this one passed, the
  // one before did not.
  const bool afterCached = c.cachedProgram;
  const bool failedBefore = c.cachedFailed;
  finishOperation(c, fail, rows);
  c.failedBefore = afterCached && failedBefore;
  c.cachedProgram = cached;
  c.cachedFailed = cached && fail;
  c.cacheArrayBusy = cached;
}

// Erases each named block by removing its pages from the map. A bad row or a failing block sets
// the fail status, yet the remaining blocks of the group are still erased.
void Flash::erase(uint32_t ceNumber, Ce& c) {
  std::vector<Row> rows = c.queued;
  rows.push_back(rowOf(c));
  if (!groupRunnable(rows)) return refuse(c, "erase of a plane group with two blocks of one plane or of two dies");
  bool fail = false;
  for (const Row& r : rows) {
    if (!r.valid) {
      c.faults.push_back("erase of " + rowText(r) + ": outside the array");
      fail = true;
      continue;
    }
    if (failing_.count({ceNumber, r.die, r.block})) {
      fail = true;
      continue;
    }
    for (auto it = pages_.lower_bound({ceNumber, r.die, r.block, 0});
         it != pages_.end() && it->first.ce == ceNumber && it->first.die == r.die && it->first.block == r.block;)
      it = pages_.erase(it);
    storeErase(ceNumber, r.die, r.block);
  }
  finishOperation(c, fail, rows);
}

// Closes an array operation: sets its result, starts the busy count and drops the prefixes and
// queued planes that applied to it alone. Callers must read those before. Staged pages survive,
// since stage() ends here too.
void Flash::finishOperation(Ce& c, bool fail, const std::vector<Row>& rows) {
  c.failed = fail;
  c.cacheArrayBusy = c.cachedProgram = c.cachedFailed = c.failedBefore = false;
  c.operationDies.clear();
  // Remembered for the 78h status, which answers ready for a die that took no part.
  for (const Row& r : rows) c.operationDies.insert(r.die);
  c.busyLeft = config_.busyReads;
  c.queued.clear();
  c.slc = false;
  c.wordLinePage = 0;
  c.passPrefix = 0;
  c.dataInput = false;
}

void Flash::resetCycle(Ce& c) {
  c.cmd = 0;
  c.addr.clear();
}

// Ends a faulty operation as a failed one. Staged pages are dropped and the broken-group mark is
// cleared, so the next operation starts afresh.
void Flash::refuse(Ce& c, const std::string& what) {
  c.faults.push_back(what);
  c.staged.clear();
  c.groupBroken = false;
  finishOperation(c, true, {});
}

// dataInput alone would not tell which setup is pending: the command and the exact cycle count
// must match as well.
bool Flash::programSetupHolds(const Ce& c) const {
  return c.dataInput && (c.cmd == 0x80 || c.cmd == 0x81) && c.addr.size() == config_.addressCycles();
}

namespace {

std::string hex(uint8_t b) {
  static const char digits[] = "0123456789ABCDEF";
  return std::string{digits[b >> 4], digits[b & 15]} + "h";
}

std::string setupFault(uint8_t confirm, uint8_t setup, size_t cycles, const char* wanted) {
  // c.cmd is zero both after 00h and when nothing is pending, so either case is worded "no setup".
  return "confirm " + hex(confirm) + " after " + (setup ? hex(setup) : std::string("no setup")) + " with " +
         std::to_string(cycles) + " address cycles: " + wanted;
}

}  // namespace

std::string Flash::programSetupFault(uint8_t confirm, const Ce& c) const {
  return setupFault(confirm, c.cmd, c.addr.size(),
                    ("80h or 81h with " + std::to_string(config_.addressCycles()) + " cycles").c_str());
}

std::string Flash::readSetupFault(uint8_t confirm, const Ce& c) const {
  return setupFault(confirm, c.cmd, c.addr.size(),
                    ("00h with " + std::to_string(config_.addressCycles()) + " cycles").c_str());
}

std::string Flash::eraseSetupFault(uint8_t confirm, const Ce& c) const {
  return setupFault(confirm, c.cmd, c.addr.size(),
                    ("60h with " + std::to_string(config_.rowCycles) + " cycles").c_str());
}

// Planes work together only within one die and with one block each. An empty list passes, as the
// loop body with front() is not entered.
bool Flash::groupRunnable(const std::vector<Row>& rows) const {
  std::set<uint32_t> planes;
  for (const Row& r : rows)
    if (r.die != rows.front().die || !planes.insert(r.plane).second) return false;
  return true;
}

std::string Flash::rowText(const Row& r) const {
  return "die " + std::to_string(r.die) + " block " + std::to_string(r.block) + " page " + std::to_string(r.page);
}

// Each call uses up one step of the state: a queued test status first, then one busy poll, then
// the result. With two busy reads a passing operation answers 80h, 80h, E0h, and a failing one
// ends in E1h.
uint8_t Flash::status(Ce& c) {
  if (c.neverReady) return kBusy;
  if (!c.statusQueue.empty()) {
    const uint8_t s = c.statusQueue.front();
    c.statusQueue.pop_front();
    return s;
  }
  if (c.busyLeft) {
    --c.busyLeft;
    return kBusy;
  }
  const uint8_t before = c.failedBefore ? kFailBefore : 0;
  // After a cached program one poll shows C0h, ready for commands but with the array still at
  // work; the next shows the result.
  if (c.cacheArrayBusy) {
    c.cacheArrayBusy = false;
    return uint8_t((kReady & ~kArrayReady) | before);
  }
  return uint8_t((c.failed ? kReady | kFail : kReady) | before);
}

// Handles a command cycle in stages: the OTP mode and its entry sequence, then commands that end a
// pending cycle, then the program confirms, and last those that open a new cycle. The order
// matters because one byte can mean different things, such as DAh as the end of the OTP entry or
// as an SLC prefix.
void Flash::command(uint32_t ceNumber, uint8_t cmd) {
  Ce& c = ce(ceNumber);
  // FFh passes through even in OTP mode, as the reset is what leaves that mode.
  if (c.otpMode && cmd != 0xFF) {
    // 00h, two column cycles, then the page's own command cycle; 30h after its rows loads it.
    if (c.cmd == 0x00 && c.addr.size() == 2 && c.otpPage < 0 && cmd != 0x30) {
      c.otpPage = cmd;
      return;
    }
    // OTP data goes to register 0 for any die, and bytes that the stored page lacks read as zero,
    // unlike the FFh of an array page.
    if (cmd == 0x30 && c.cmd == 0x00 && c.otpPage >= 0) {
      const auto it = otpPages_.find({ceNumber, c.otpDie, uint8_t(c.otpPage)});
      Register& g = c.registers[0];
      g.bytes.assign(config_.registerBytes(), 0);
      if (it != otpPages_.end())
        std::copy(it->second.begin(), it->second.begin() + std::min(it->second.size(), g.bytes.size()),
                  g.bytes.begin());
      g.column = 0;
      c.outPlane = 0;
      c.out = Ce::Out::Page;
      c.otpPage = -1;
      return resetCycle(c);
    }
  }
  // The OTP entry sequence after a die was named.
  static constexpr uint8_t kOtpEntry[4] = {0x17, 0x04, 0x19, 0xDA};
  // Counts the bytes that match in order after 78h has named a die; otpEntry is the index of the
  // next one expected.
  if (c.otpDieNamed && cmd == kOtpEntry[c.otpEntry]) {
    if (++c.otpEntry == 4) {
      c.otpMode = true;
      c.otpEntry = 0;
      c.otpDieNamed = false;
      c.otpPage = -1;
    }
    return resetCycle(c);
  }
  // A wrong byte ends the sequence, and the die has to be named again by a new 78h.
  if (cmd != 0x78) {
    c.otpEntry = 0;
    c.otpDieNamed = false;
  }
  // Commands that end the address cycles of the one before them.
  switch (cmd) {
    case 0x5F:  // 00h <register> 5Fh: the register for the next data output
      if (c.cmd == 0x00 && c.addr.size() == 1) {
        const uint32_t die = c.selectedDie;
        // Test registers are indexed as page * 256 + register: page 1, register 12h is 274, the
        // same index that dataIn uses for writing.
        c.registerOut = int(c.pageSelect[die] * 256u + c.addr[0]);
        c.out = Ce::Out::Register;
      } else {
        c.recorded.push_back(cmd);
      }
      return resetCycle(c);
    case 0xAE:    // the test mode's shifted reads confirm with AEh
    case 0x30: {  // array read
      // Only the full count of address cycles is taken, and a group spoiled by an earlier 32h is
      // refused here as a whole.
      if (c.cmd != 0x00 || c.addr.size() != config_.addressCycles() || c.groupBroken) {
        refuse(c, readSetupFault(cmd, c));
        return resetCycle(c);
      }
      const Row r = rowOf(c);
      if (!r.valid) c.faults.push_back("read of " + rowText(r) + ": outside the array");
      c.readPlanes = c.queued;
      c.readPlanes.push_back(r);
      // The queued planes come first, so that lastErrors ends up with the counts of the plane
      // addressed last, which is also the one selected for output.
      for (const Row& q : c.queued) load(ceNumber, c, q);
      load(ceNumber, c, r);
      c.readRow = r;
      // The first 31h brings this same page again and only then moves on: after 30h on page 5, the
      // commands 31h, 31h and 3Fh give pages 5, 6 and 7.
      c.cacheNext = r.page;
      c.cacheOn = false;
      c.cacheEnded = false;
      c.outPlane = r.die * std::max<uint32_t>(config_.planes, 1) + r.plane;
      // The first two cycles are the column, low byte first: 10h 02h starts the output at byte
      // 528.
      c.registers[c.outPlane].column = c.addr.size() >= 2 ? uint32_t(c.addr[0] | c.addr[1] << 8) : 0;
      c.out = Ce::Out::Page;
      const bool outside = std::any_of(c.readPlanes.begin(), c.readPlanes.end(), [](const Row& p) { return !p.valid; });
      if (!groupRunnable(c.readPlanes)) {
        refuse(c, "read of a plane group with two blocks of one plane or of two dies");
        return resetCycle(c);
      }
      finishOperation(c, outside, c.readPlanes);
      return resetCycle(c);
    }
    case 0x32:  // a plane queued for the next array read
      if (c.cmd != 0x00 || c.addr.size() != config_.addressCycles()) {
        c.faults.push_back(readSetupFault(cmd, c));
        // The fault is noted now, but the refusal waits for the command that ends the group, so
        // the planes still to come do not run without this one.
        c.groupBroken = true;
      } else {
        c.queued.push_back(rowOf(c));
      }
      return resetCycle(c);
    case 0x31:
    case 0x3F: {  // cache read: the next page of every plane of the read, or the last one
      // The planes of a multi-plane cache read address their next pages with 32h first; the
      // cache moves them together. 31h with an address (random cache read) brings the page read
      // before, and reads the rows it names for the next one; 3Fh takes no address.
      const bool addressed = c.cmd == 0x00 && !c.addr.empty();
      if (c.groupBroken || (addressed && (cmd == 0x3F || c.addr.size() != config_.addressCycles())) ||
          (!addressed && (c.cmd != 0 || !c.addr.empty()))) {
        refuse(c, readSetupFault(cmd, c));
        return resetCycle(c);
      }
      std::vector<Row> next;
      if (addressed) {
        next = c.queued;
        next.push_back(rowOf(c));
        if (!groupRunnable(next)) {
          refuse(c, "read of a plane group with two blocks of one plane or of two dies");
          return resetCycle(c);
        }
        // A row the array does not have is refused before the cache moves.
        for (const Row& r : next)
          if (!r.valid) {
            refuse(c, "random cache read of " + rowText(r) + ": outside the array");
            return resetCycle(c);
          }
      }
      c.queued.clear();
      // A repeated 3Fh has nothing more to bring and leaves the register and its column as they
      // are.
      if (cmd == 0x3F && c.cacheEnded) return resetCycle(c);
      // A sequential cache read has no page past the block's last one to bring.
      if (!addressed && c.cacheNext >= config_.pagesPerBlockTotal()) {
        refuse(c, "cache read past page " + std::to_string(config_.pagesPerBlockTotal() - 1) + ", the block's last");
        return resetCycle(c);
      }
      // Taken before a new address is applied below, since a random cache read delivers the page
      // requested earlier. After 30h on page 5, 31h naming page 20 loads page 5, and the following
      // 31h or 3Fh loads page 20.
      const uint32_t page = c.cacheNext++;
      std::vector<Row> planes = c.readPlanes;
      if (planes.empty()) planes.push_back(c.readRow);
      // A copy with the page replaced: every plane moves to the same page number while readPlanes
      // keeps the addressed rows.
      for (Row r : planes) {
        r.page = page;
        r.valid = r.valid && r.page < config_.pagesPerBlockTotal();
        load(ceNumber, c, r);
        c.registers[r.die * std::max<uint32_t>(config_.planes, 1) + r.plane].column = 0;
      }
      c.registers[c.outPlane].column = 0;
      c.out = Ce::Out::Page;
      c.cacheOn = cmd == 0x31;
      c.cacheEnded = cmd == 0x3F;
      c.busyLeft = config_.busyReads;
      if (addressed) {
        for (const Row& r : next)
          if (!r.valid) c.faults.push_back("read of " + rowText(r) + ": outside the array");
        c.readPlanes = next;
        c.readRow = next.back();
        // Sequential cache reads go on from the newly named page.
        c.cacheNext = next.back().page;
      }
      return resetCycle(c);
    }
    case 0x05:  // data output: 00h with a row before it picks the plane
      if (c.cmd == 0x00 && !c.addr.empty()) {
        const Row r = rowOf(c);
        c.outPlane = r.die * std::max<uint32_t>(config_.planes, 1) + r.plane;
      }
      // 05h stays pending so that address() collects the column cycles until E0h.
      c.cmd = 0x05;
      c.addr.clear();
      return;
    case 0xE0:
      if (c.cmd == 0x05) {
        // A row after the column picks the plane as well.
        if (c.addr.size() >= 5) {
          const Row r = rowOf(c);
          c.outPlane = r.die * std::max<uint32_t>(config_.planes, 1) + r.plane;
        }
        // Only the column moves; the array is not read again, so any part of the page can be taken
        // in any order.
        Register& g = c.registers[c.outPlane];
        if (g.bytes.size() != config_.registerBytes()) g.bytes.assign(config_.registerBytes(), 0xFF);
        g.column = c.addr.size() >= 2 ? uint32_t(c.addr[0] | c.addr[1] << 8) : 0;
        c.out = Ce::Out::Page;
      }
      return resetCycle(c);
    case 0x11:  // a plane queued for the next program
      // The data of a queued plane waits in that plane's own register, so setting up another plane
      // does not disturb it.
      if (programSetupHolds(c)) {
        c.queued.push_back(c.programRow);
      } else {
        c.faults.push_back(programSetupFault(cmd, c));
        c.groupBroken = true;
      }
      c.dataInput = false;
      return resetCycle(c);
    case 0xD0:
      if (c.cmd == 0x60 && c.addr.size() == config_.rowCycles && !c.groupBroken)
        erase(ceNumber, c);
      else
        refuse(c, eraseSetupFault(cmd, c));
      return resetCycle(c);
    case 0xD1:
      if (c.cmd == 0x60 && c.addr.size() == config_.rowCycles) {
        // Queued until D0h, where erase() adds its own row and checks the group.
        c.queued.push_back(rowOf(c));
      } else {
        c.faults.push_back(eraseSetupFault(cmd, c));
        c.groupBroken = true;
      }
      return resetCycle(c);
    case 0x16:  // the 36h register writes take effect together
      if (c.cmd == 0x36) {
        // The pairs are applied in the order they came, so a register written twice keeps its last
        // value. They go to the die selected now, at 16h.
        for (const auto& [address, value] : c.readRegisterIn)
          readRegisters_[{ceNumber, c.selectedDie, address}] = value;
        c.readRegisterIn.clear();
      } else {
        c.recorded.push_back(cmd);
      }
      return resetCycle(c);
    default:
      break;
  }
  if (isProgramConfirm(cmd)) {
    if (!programSetupHolds(c) || c.groupBroken)
      refuse(c, programSetupFault(cmd, c));
    else if (cmd == 0x1A && stagesWordLines(c))
      stage(c);
    else
      program(ceNumber, c, cmd == 0x15);
    return resetCycle(c);
  }

  // A multi-plane erase without D1h between its planes (60h <row> 60h <row> ... D0h) erases
  // every block it names.
  if (cmd == 0x60 && c.cmd == 0x60) {
    if (c.addr.size() == config_.rowCycles) {
      c.queued.push_back(rowOf(c));
    } else {
      c.faults.push_back(eraseSetupFault(cmd, c));
      c.groupBroken = true;
    }
  }
  // What is left opens a new cycle: the old address cycles go, and cmd tells address() and
  // dataIn() what the coming bytes are for.
  resetCycle(c);
  c.cmd = cmd;
  switch (cmd) {
    // The reset drops pending work, prefixes and special modes. Features, page registers, the
    // selected die and the array contents stay as they are.
    case 0xFF:
      c.groupBroken = false;
      c.otpMode = false;
      c.testMode = false;
      c.out = Ce::Out::None;
      c.queued.clear();
      c.slc = false;
      c.wordLinePage = 0;
      c.passPrefix = 0;
      c.staged.clear();
      c.dataInput = false;
      c.cacheOn = false;
      c.failed = false;
      c.cacheArrayBusy = c.cachedProgram = c.cachedFailed = c.failedBefore = false;
      c.busyLeft = config_.busyReads;
      return;
    case 0x70:
    case 0x78:
    case 0x76:
    case 0x91:
      // Queued planes and prefixes are left alone, so the status can be polled between the planes
      // of a group. The command stays in cmd because dataOut treats 76h and 78h differently.
      c.out = Ce::Out::Status;
      return;
    case 0x90:
    case 0x00:
    case 0x60:
    case 0x80:
    case 0x81:
    case 0xEF:
    case 0xEE:
    case 0xD5:
    case 0xD4:
    case 0x98:
    case 0xEB:  // register write and read: three address cycles
    case 0xEA:
    case 0x37:  // read register: one address cycle
      return;
    case 0x36:  // read register writes: <register> <value> pairs until 16h
      c.readRegisterIn.clear();
      return;
    case 0x55:  // test-mode register writes: <register> <value>
    case 0x56:
      return;
    case 0x5C:
    case 0xC5:
      // The command is also recorded, so that a test can check which way the mode was entered.
      c.testMode = true;
      c.recorded.push_back(cmd);
      c.cmd = 0;
      return;
    case 0xA2:
    case 0xDA:
      // Holds until finishOperation or a reset clears it, so it covers one operation, including
      // all planes of its group.
      c.slc = true;
      c.cmd = 0;
      return;
    case 0x01:
    case 0x02:
    case 0x03:
      // A part of n pages a word line has n prefixes: another one names no page, and the
      // operation it leads is refused.
      if (config_.wordLineAddressing && cmd > std::max<uint32_t>(config_.pagesPerWordLine, 1)) {
        c.faults.push_back("page prefix " + hex(cmd) + " on a part of " + std::to_string(config_.pagesPerWordLine) +
                           " pages a word line");
        c.groupBroken = true;
        c.cmd = 0;
        return;
      }
      // The prefix is sent before the setup command, so it is remembered here; decode() adds it,
      // less one, to the word line's first page.
      c.wordLinePage = cmd;
      c.cmd = 0;
      return;
    case 0x09:
    case 0x0D:  // TLC passes: the page prefix that follows says which page
      // Switches off the order checks in programRow for the next program and is written to the
      // program log.
      c.passPrefix = cmd;
      c.cmd = 0;
      return;
    // Accepted without any effect and, unlike unknown commands, not recorded.
    case 0xDF:
    case 0xC6:
      c.cmd = 0;
      return;
    default:
      break;
  }
  if (cmd >= 0xF1 && cmd <= 0xF8) {
    // A die the chip does not have: no die is selected, and what is sent to it is lost.
    if (cmd - 0xF1u >= config_.dies) {
      refuse(c, "die select " + hex(cmd) + ": no such die");
      c.selectedDie = kNoDie;
    } else {
      c.selectedDie = cmd - 0xF1u;
    }
    c.cmd = 0;
    return;
  }
  // Not modelled: kept, nothing changes.
  c.recorded.push_back(cmd);
  c.cmd = 0;
}

// Each cycle is appended to c.addr. Some commands act as soon as their last cycle arrives, others
// leave the cycles for the confirming command.
void Flash::address(uint32_t ceNumber, uint8_t a) {
  Ce& c = ce(ceNumber);
  c.addr.push_back(a);
  switch (c.cmd) {
    case 0x90:
      c.outBytes = config_.id;
      // Padded with zeros to at least eight bytes; the answer is the same for every address given.
      c.outBytes.resize(std::max<size_t>(c.outBytes.size(), 8), 0);
      c.outAt = 0;
      c.out = Ce::Out::Id;
      return;
    case 0x80:
    case 0x81:
      // The data input opens with the last address cycle; a cycle more closes it again.
      c.dataInput = false;
      if (c.addr.size() == config_.addressCycles()) {
        const Row r = rowOf(c);
        c.programRow = r;
        Register& g = reg(c, r);
        // Bytes the host does not send stay FFh, and since programming combines with AND they
        // leave their cells unchanged.
        g.bytes.assign(config_.registerBytes(), 0xFF);
        // The counts belonged to the page read into this register before; pageOut would otherwise
        // report them for the new data.
        g.errors.clear();
        g.column = uint32_t(c.addr[0] | c.addr[1] << 8);
        c.dataInput = true;
      }
      return;
    case 0xEF:
    case 0xEE:
    case 0xD5:
    case 0xD4: {
      // These two take a LUN cycle before the feature address, the other two only the address; -1
      // then stands for a setting of the whole chip.
      const bool byLun = c.cmd == 0xD5 || c.cmd == 0xD4;
      if (byLun && c.addr.size() < 2) return;
      if (byLun && c.addr[0] >= config_.dies) {
        // No such LUN: nothing is set or read, and the status says so.
        refuse(c, "features of LUN " + std::to_string(c.addr[0]) + ": no such LUN");
        c.featureAt = {kNoLun, a};
        c.outBytes.assign(4, 0);
        c.outAt = 0;
        c.out = Ce::Out::Feature;
        return;
      }
      c.featureAt = {byLun ? int(c.addr[0]) : -1, a};
      c.featureIn.clear();
      // The value is fixed when the address arrives; the later data output only steps through
      // these four bytes.
      if (c.cmd == 0xEE || c.cmd == 0xD4) {
        const auto it = c.features.find(c.featureAt);
        const std::array<uint8_t, 4> v = it == c.features.end() ? std::array<uint8_t, 4>{} : it->second;
        c.outBytes.assign(v.begin(), v.end());
        c.outAt = 0;
        c.out = Ce::Out::Feature;
      }
      return;
    }
    case 0x98:
      // Kept per die and handed back by the 76h status in dataOut.
      if (c.selectedDie != kNoDie) c.dieValue[c.selectedDie] = a;
      return;
    case 0x78:
      // A row of three cycles: the last names the die.
      if (c.addr.size() == 3) {
        c.otpDie = a;
        c.otpDieNamed = true;
      }
      return;
    case 0x37:
      if (c.addr.size() == 1) {
        const auto it = readRegisters_.find({ceNumber, c.selectedDie, a});
        c.outBytes.assign(1, it == readRegisters_.end() ? 0 : it->second);
        c.outAt = 0;
        c.out = Ce::Out::Feature;
      }
      return;
    case 0xEA:
      if (c.addr.size() == 3) {
        // High byte first, so DFh 80h names register DF80h. The third cycle is awaited but takes
        // no part in the lookup.
        const uint16_t at = uint16_t(c.addr[0] << 8 | c.addr[1]);
        c.outBytes.assign(4, 0);
        const auto it = c.makerRegisters.find(at);
        if (it != c.makerRegisters.end()) c.outBytes[0] = it->second;
        c.outAt = 0;
        c.out = Ce::Out::Feature;
      }
      return;
    default:
      return;
  }
}

// Routes a data byte by the pending command: to features, registers or test values, and otherwise
// into the page register, if a program setup has opened it.
void Flash::dataIn(uint32_t ceNumber, uint8_t d) {
  Ce& c = ce(ceNumber);
  if (c.cmd == 0xEF || c.cmd == 0xD5) {
    if (c.featureAt.first == kNoLun) return;
    c.featureIn.push_back(d);
    // The setting changes only with the fourth byte; a transfer cut off before that leaves the old
    // value in force.
    if (c.featureIn.size() == 4) {
      std::array<uint8_t, 4> v{};
      std::copy(c.featureIn.begin(), c.featureIn.end(), v.begin());
      c.features[c.featureAt] = v;
      c.featureIn.clear();
    }
    return;
  }
  if (c.cmd == 0xEB && c.addr.size() == 3) {
    const uint16_t at = uint16_t(c.addr[0] << 8 | c.addr[1]);
    // The access register opens and closes the others: its values are kept as commands are.
    if (at == 0xDF80) c.recorded.push_back(d);
    c.makerRegisters[at] = d;
    return;
  }
  if (c.cmd == 0x36 && !c.addr.empty()) {
    // Pairs the value with the address cycle just before it; nothing takes effect until 16h.
    c.readRegisterIn.push_back({c.addr.back(), d});
    return;
  }
  if ((c.cmd == 0x55 || c.cmd == 0x56) && c.addr.size() == 1) {
    const uint32_t die = c.selectedDie;
    // Register FFh is no value of its own: its lowest bit selects the page of 256 registers that
    // later accesses of this die use.
    if (c.addr[0] == 0xFF)
      c.pageSelect[die] = d & 1;
    else
      c.tests[{die, c.pageSelect[die] * 256u + c.addr[0]}] = d;
    return;
  }
  if (c.dataInput) pageIn(ceNumber, &d, 1);
}

// The source was chosen by an earlier command through c.out. Status reads use up the modelled
// polls, and page and ID reads advance a position.
uint8_t Flash::dataOut(uint32_t ceNumber) {
  Ce& c = ce(ceNumber);
  switch (c.out) {
    case Ce::Out::Status:
      if (c.cmd == 0x78 && c.addr.size() >= 3) {
        // 78h with its row asks one LUN: a LUN the chip does not have answers nothing (FAIL);
        // one the last operation did not run on is idle and ready.
        const uint32_t die = decode(c.addr.data(), 3, 0).die;
        if (die >= config_.dies) {
          const std::string fault = "status of LUN " + std::to_string(die) + ": no such LUN";
          if (c.faults.empty() || c.faults.back() != fault) c.faults.push_back(fault);
          return uint8_t(kReady | kFail);
        }
        if (!c.neverReady && !c.operationDies.count(die)) return kReady;
      }
      // Scripted statuses and a chip that is not to become ready take precedence; otherwise a die
      // with a stored value answers it without using up a busy poll.
      if (c.cmd == 0x76 && c.dieValue.count(c.selectedDie) && c.statusQueue.empty() && !c.neverReady)
        return c.dieValue[c.selectedDie];
      return status(c);
    case Ce::Out::Register: {
      const auto it = c.tests.find({c.selectedDie, uint32_t(c.registerOut)});
      return it == c.tests.end() ? 0 : it->second;
    }
    case Ce::Out::Id:
    case Ce::Out::Feature:
      // Reading past the last byte gives zeros, while the end of a page register gives FFh below.
      return c.outAt < c.outBytes.size() ? c.outBytes[c.outAt++] : 0;
    case Ce::Out::Page: {
      const auto out = pageOut(ceNumber, 1);
      return out.empty() ? 0xFF : out[0];
    }
    case Ce::Out::None:
      break;
  }
  return 0;
}

// Takes what fits from the column on and returns that count. At column 90 of a 100-byte register,
// 20 offered bytes store 10 and the rest are dropped; without an open setup the result is 0.
size_t Flash::pageIn(uint32_t ceNumber, const uint8_t* data, size_t n) {
  Ce& c = ce(ceNumber);
  if (!c.dataInput) return 0;
  Register& g = reg(c, c.programRow);
  const size_t room = g.column < g.bytes.size() ? g.bytes.size() - g.column : 0;
  const size_t k = std::min(n, room);
  std::copy(data, data + k, g.bytes.begin() + g.column);
  g.column += static_cast<uint32_t>(k);
  return k;
}

// Returns fewer bytes than asked for at the register's end, and none once the column has passed
// it. The column moves on, so successive calls continue through the page.
std::vector<uint8_t> Flash::pageOut(uint32_t ceNumber, size_t n) {
  Ce& c = ce(ceNumber);
  Register& g = c.registers[c.outPlane];
  if (g.bytes.size() != config_.registerBytes()) g.bytes.assign(config_.registerBytes(), 0xFF);
  // The controller counts the errors of the data it takes: the page in this plane's register.
  if (!g.errors.empty()) c.lastErrors = g.errors;
  const size_t room = g.column < g.bytes.size() ? g.bytes.size() - g.column : 0;
  const size_t k = std::min(n, room);
  std::vector<uint8_t> out(g.bytes.begin() + g.column, g.bytes.begin() + g.column + k);
  g.column += static_cast<uint32_t>(k);
  return out;
}

// Looks at the spare area of the selected register without moving its column. A register that is
// absent or not yet at full size answers as erased, which also keeps the offset below within
// bounds.
std::vector<uint8_t> Flash::outRegisterSpare(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  const auto it = c ? c->registers.find(c->outPlane) : std::map<uint32_t, Register>::const_iterator();
  if (!c || it == c->registers.end() || it->second.bytes.size() != config_.registerBytes())
    return std::vector<uint8_t>(config_.spareBytes, 0xFF);
  return std::vector<uint8_t>(it->second.bytes.begin() + config_.pageBytes, it->second.bytes.end());
}

bool Flash::waitReady(uint32_t ceNumber) {
  Ce& c = ce(ceNumber);
  if (c.neverReady) return false;
  // Skips the remaining busy polls only; queued test statuses and the result of the operation
  // remain to be read.
  c.busyLeft = 0;
  return true;
}

// Gives one count per frame, all zero when nothing has been loaded yet.
std::vector<uint32_t> Flash::lastReadErrors(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c && !c->lastErrors.empty() ? c->lastErrors : std::vector<uint32_t>(config_.frames, 0);
}

// Replaces each chip's state by a fresh one, so features, registers, modes and pending operations
// are lost while the array contents stay. Scripted statuses, the never-ready switch and the logs
// are carried over because they belong to the test, and preset registers get their values back.
void Flash::powerOn() {
  readRegisters_ = presetReadRegisters_;
  for (auto& [n, c] : ces_) {
    Ce fresh;
    fresh.statusQueue = c.statusQueue;
    fresh.neverReady = c.neverReady;
    fresh.recorded = c.recorded;
    fresh.marks = c.marks;
    fresh.programs = c.programs;
    fresh.faults = c.faults;
    for (const auto& [key, value] : presetTests_)
      if (std::get<0>(key) == n) fresh.tests[{std::get<1>(key), std::get<2>(key)}] = value;
    c = std::move(fresh);
  }
}

// ---- The firmware's page operations ----

bool Flash::firmwareBlock(uint32_t block, uint32_t& die, uint32_t& inDie) const {
  // Block numbers run across the dies in steps of the stride: with a stride of 1024, block 1027 is
  // block 3 of die 1. A stride wider than the die leaves numbers that address nothing, for which
  // the result is false.
  const uint32_t stride = config_.blockStride();
  die = block / stride;
  inDie = block % stride;
  return die < config_.dies && inDie < config_.blocksPerDie;
}

bool Flash::firmwareProgram(uint32_t ceNumber, uint32_t block, uint32_t page, const uint8_t* data, size_t n, bool slc) {
  uint32_t die = 0;
  // block is passed by value and also receives the result, so from here on it is the number within
  // the die.
  if (ceNumber >= config_.ces || !firmwareBlock(block, die, block) || page >= config_.pagesPerBlockTotal()) return false;
  const PageKey k{ceNumber, die, block, page};
  // Stored for firmwareStatus to report. An address out of range has returned before this and
  // leaves the former result.
  ce(ceNumber).failed = failing_.count({ceNumber, die, block}) != 0 || programFails_.count(k) != 0;
  // Multi-level cells take a block's pages in ascending order since its erase: a native program
  // below a page already programmed fails. SLC-mode programs keep no such order here.
  if (!slc) {
    // The first key at or after page + 1 lies in the same block exactly when a higher page is
    // programmed. This is stricter than the bus path, which allows the word line directly below.
    const auto above = pages_.lower_bound({ceNumber, die, block, page + 1});
    if (above != pages_.end() && above->first.ce == ceNumber && above->first.die == die && above->first.block == block)
      ce(ceNumber).failed = true;
  }
  if (ce(ceNumber).failed) return false;
  Page& p = pages_[k];
  if (p.bytes.size() != config_.registerBytes()) p.bytes.assign(config_.registerBytes(), 0xFF);
  // As through the bus: programming only clears bits.
  for (size_t i = 0; i < n && i < p.bytes.size(); ++i) p.bytes[i] &= data[i];
  p.slc = p.slc || slc;
  storeProgram(k, p);
  return true;
}

bool Flash::firmwareRead(uint32_t ceNumber, uint32_t block, uint32_t page, std::vector<uint8_t>& out) const {
  uint32_t die = 0;
  if (ceNumber >= config_.ces || !firmwareBlock(block, die, block) || page >= config_.pagesPerBlockTotal()) return false;
  // Works on a copy, so the flips below change what is returned and not the stored page; page
  // registers are not involved.
  out = pageData(ceNumber, die, block, page);
  const auto flips = bitFlips_.find({ceNumber, die, block, page});
  if (flips == bitFlips_.end()) return true;
  // Spread evenly over the KiB, so that no bit flips twice.
  for (size_t kib = 0; kib < flips->second.size(); ++kib) {
    // At most the 8192 bits of a KiB can flip. A count of 4 flips bits 0, 2048, 4096 and 6144; a
    // count of 0 skips the inner loop and with it the division.
    const uint32_t n = std::min<uint32_t>(flips->second[kib], 8192);
    for (uint32_t i = 0; i < n; ++i) {
      const size_t bit = kib * 8192 + size_t(i) * (8192 / n);
      // Only the data part is altered, and the spare bytes come back as stored.
      if (bit / 8 < config_.pageBytes) out[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return true;
}

bool Flash::firmwareErase(uint32_t ceNumber, uint32_t block) {
  uint32_t die = 0;
  if (ceNumber >= config_.ces || !firmwareBlock(block, die, block)) return false;
  // On failure the pages stay in place and nothing goes to the store, so the old data remains
  // readable.
  ce(ceNumber).failed = failing_.count({ceNumber, die, block}) != 0 || eraseFails_.count({ceNumber, die, block}) != 0;
  if (ce(ceNumber).failed) return false;
  for (auto it = pages_.lower_bound({ceNumber, die, block, 0});
       it != pages_.end() && it->first.ce == ceNumber && it->first.die == die && it->first.block == block;)
    it = pages_.erase(it);
  storeErase(ceNumber, die, block);
  return true;
}

void Flash::setReadBitFlips(uint32_t ce, uint32_t die, uint32_t block, uint32_t page,
                            const std::vector<uint32_t>& perKiB) {
  // An empty list takes the injection away.
  if (perKiB.empty()) bitFlips_.erase({ce, die, block, page});
  else bitFlips_[{ce, die, block, page}] = perKiB;
}

// Like the other injections here, this is keyed by die and block within the die, not by the
// firmware's running block number.
void Flash::setProgramFails(uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on) {
  if (on) programFails_.insert({ce, die, block, page});
  else programFails_.erase({ce, die, block, page});
}

void Flash::setEraseFails(uint32_t ce, uint32_t die, uint32_t block, bool on) {
  if (on) eraseFails_.insert({ce, die, block});
  else eraseFails_.erase({ce, die, block});
}

void Flash::setReadFails(uint32_t ce, uint32_t die, uint32_t block, uint32_t page, bool on) {
  if (on) readFails_.insert({ce, die, block, page});
  else readFails_.erase({ce, die, block, page});
}

// A separate question for the caller: firmwareRead does not look at this set and still delivers
// data.
bool Flash::firmwareReadFails(uint32_t ceNumber, uint32_t block, uint32_t page) const {
  uint32_t die = 0;
  if (!firmwareBlock(block, die, block)) return false;
  return readFails_.count({ceNumber, die, block, page}) != 0;
}

// Shares the bus path's status, so it uses up queued statuses and busy polls in the same way.
uint8_t Flash::firmwareStatus(uint32_t ceNumber) {
  return status(ce(ceNumber));
}

// ---- Tests ----

std::vector<uint8_t> Flash::pageData(uint32_t ce, uint32_t die, uint32_t block, uint32_t page) const {
  // The plain array content, without injected bit flips; a page not in the map reads as erased.
  const auto it = pages_.find({ce, die, block, page});
  return it == pages_.end() ? std::vector<uint8_t>(config_.registerBytes(), 0xFF) : it->second.bytes;
}

bool Flash::pageIsSlc(uint32_t ce, uint32_t die, uint32_t block, uint32_t page) const {
  const auto it = pages_.find({ce, die, block, page});
  return it != pages_.end() && it->second.slc;
}

bool Flash::pageProgrammed(uint32_t ce, uint32_t die, uint32_t block, uint32_t page) const {
  // Tells an erased page from one programmed with all FFh, which pageData cannot.
  return pages_.count({ce, die, block, page}) != 0;
}

// Gives the row last addressed by a read. Sequential cache reads do not move it.
bool Flash::lastReadPage(uint32_t ceNumber, PageKey& key) const {
  const Ce* c = ceIf(ceNumber);
  if (!c || !c->readRow.valid) return false;
  key = {ceNumber, c->readRow.die, c->readRow.block, c->readRow.page};
  return true;
}

std::vector<Flash::ProgramEvent> Flash::programLog(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c ? c->programs : std::vector<ProgramEvent>{};
}

void Flash::clearProgramLog(uint32_t ceNumber) {
  ce(ceNumber).programs.clear();
}

// lun is -1 for a value set for the whole chip. A feature that was not set reads as four zeros.
std::array<uint8_t, 4> Flash::feature(uint32_t ceNumber, int lun, uint8_t address) const {
  const Ce* c = ceIf(ceNumber);
  if (!c) return {};
  const auto it = c->features.find({lun, address});
  return it == c->features.end() ? std::array<uint8_t, 4>{} : it->second;
}

// Queued bytes are answered before the modelled state, one for each status read, and outlast
// powerOn.
void Flash::queueStatus(uint32_t ceNumber, const std::vector<uint8_t>& bytes) {
  Ce& c = ce(ceNumber);
  c.statusQueue.insert(c.statusQueue.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Flash::statusQueue(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c ? std::vector<uint8_t>(c->statusQueue.begin(), c->statusQueue.end()) : std::vector<uint8_t>{};
}

// Makes programs and erases of this block fail on the bus and through the firmware calls alike.
void Flash::markFailing(uint32_t ceNumber, uint32_t die, uint32_t block) {
  failing_.insert({ceNumber, die, block});
}

void Flash::setNeverReady(uint32_t ceNumber, bool on) {
  ce(ceNumber).neverReady = on;
}

// Takes effect when the page is next loaded into a register, not for data loaded already.
void Flash::setErrorCounts(uint32_t ceNumber, uint32_t die, uint32_t block, uint32_t page,
                           const std::vector<uint32_t>& counts) {
  errors_[{ceNumber, die, block, page}] = counts;
}

// Names the feature values under which the page reads without its errors; load() requires all of
// them at once.
void Flash::setErrorCountsCleared(uint32_t ceNumber, uint32_t die, uint32_t block, uint32_t page,
                                  const std::vector<FeatureValue>& when) {
  clearedBy_[{ceNumber, die, block, page}] = when;
}

// The chip's present value comes first, and the preset answers only when the chip has none.
uint8_t Flash::testRegister(uint32_t ceNumber, uint32_t die, uint32_t index) const {
  const Ce* c = ceIf(ceNumber);
  if (c) {
    const auto it = c->tests.find({die, index});
    if (it != c->tests.end()) return it->second;
  }
  const auto p = presetTests_.find({ceNumber, die, index});
  return p == presetTests_.end() ? 0 : p->second;
}

void Flash::setTestRegister(uint32_t ceNumber, uint32_t die, uint32_t index, uint8_t value) {
  // Written to the preset and to the live state: the first lets it return after powerOn, the
  // second makes it readable at once.
  presetTests_[{ceNumber, die, index}] = value;
  ce(ceNumber).tests[{die, index}] = value;
}

uint8_t Flash::makerRegister(uint32_t ceNumber, uint16_t address) const {
  const Ce* c = ceIf(ceNumber);
  if (!c) return 0;
  const auto it = c->makerRegisters.find(address);
  return it == c->makerRegisters.end() ? 0 : it->second;
}

void Flash::setMakerRegister(uint32_t ceNumber, uint16_t address, uint8_t value) {
  // Has no preset behind it, so powerOn drops the value.
  ce(ceNumber).makerRegisters[address] = value;
}

uint8_t Flash::readRegister(uint32_t ceNumber, uint32_t die, uint8_t address) const {
  const auto it = readRegisters_.find({ceNumber, die, address});
  return it == readRegisters_.end() ? 0 : it->second;
}

void Flash::setReadRegister(uint32_t ceNumber, uint32_t die, uint8_t address, uint8_t value) {
  // powerOn copies the presets back, so this value returns there while one written over the bus
  // with 36h is lost.
  presetReadRegisters_[{ceNumber, die, address}] = value;
  readRegisters_[{ceNumber, die, address}] = value;
}

// Readable over the bus only in OTP mode; a stored page shorter than the register is filled up
// with zeros then.
void Flash::setOtpPage(uint32_t ceNumber, uint8_t die, uint8_t page, const std::vector<uint8_t>& bytes) {
  otpPages_[{ceNumber, die, page}] = bytes;
}

bool Flash::inOtpMode(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c && c->otpMode;
}

void Flash::scriptMark(uint32_t ceNumber, uint8_t operand) {
  ce(ceNumber).marks.push_back(operand);
}

std::vector<uint8_t> Flash::scriptMarks(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c ? c->marks : std::vector<uint8_t>{};
}

bool Flash::inTestMode(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c && c->testMode;
}

std::vector<std::string> Flash::faults(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c ? c->faults : std::vector<std::string>{};
}

void Flash::clearFaults(uint32_t ceNumber) {
  ce(ceNumber).faults.clear();
}

std::vector<uint8_t> Flash::recordedCommands(uint32_t ceNumber) const {
  const Ce* c = ceIf(ceNumber);
  return c ? c->recorded : std::vector<uint8_t>{};
}

// ---- The store: 'P' ce die block page slc length bytes, or 'E' ce die block, little-endian ----

namespace {

// Low byte first on any host: 0x01020304 is written as 04 03 02 01.
void put32(std::ofstream& out, uint32_t v) {
  const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(b, 4);
}

bool get32(std::ifstream& in, uint32_t& v) {
  // Unsigned, because a byte such as 80h would otherwise be sign-extended and spoil the bytes
  // above it.
  unsigned char b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

}  // namespace

// Writes the page as it stands after merging, not the bytes sent, so replay can take the last
// record of a page as its full content.
void Flash::storeProgram(const PageKey& k, const Page& p) {
  everWritten_ = true;
  if (store_.empty()) return;
  // Opened for appending and closed again with each record, so the file grows in the order the
  // array changed.
  std::ofstream out(store_, std::ios::binary | std::ios::app);
  out.put('P');
  put32(out, k.ce);
  put32(out, k.die);
  put32(out, k.block);
  put32(out, k.page);
  out.put(p.slc ? 1 : 0);
  put32(out, static_cast<uint32_t>(p.bytes.size()));
  out.write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
}

void Flash::storeErase(uint32_t ce, uint32_t die, uint32_t block) {
  // Set even without a store file, so it tells of changes in memory as well.
  everWritten_ = true;
  if (store_.empty()) return;
  std::ofstream out(store_, std::ios::binary | std::ios::app);
  out.put('E');
  put32(out, ce);
  put32(out, die);
  put32(out, block);
}

// A record cut short (the process ended in the middle of a write) ends the replay.
void Flash::replay() {
  if (store_.empty()) return;
  std::ifstream in(store_, std::ios::binary);
  if (!in) return;
  char kind;
  while (in.get(kind)) {
    everWritten_ = true;
    PageKey k{};
    if (!get32(in, k.ce) || !get32(in, k.die) || !get32(in, k.block)) return;
    // The erase removes pages set by earlier records, which is why the records have to be applied
    // strictly in file order.
    if (kind == 'E') {
      for (auto it = pages_.lower_bound({k.ce, k.die, k.block, 0});
           it != pages_.end() && it->first.ce == k.ce && it->first.die == k.die && it->first.block == k.block;)
        it = pages_.erase(it);
      continue;
    }
    // Records carry no overall length, so after an unknown kind the start of the next one cannot
    // be found.
    if (kind != 'P') return;
    uint32_t length = 0;
    char slc = 0;
    if (!get32(in, k.page) || !in.get(slc) || !get32(in, length)) return;
    if (length != config_.registerBytes()) return;  // a store of another geometry
    Page p;
    p.slc = slc != 0;
    p.bytes.resize(length);
    if (!in.read(reinterpret_cast<char*>(p.bytes.data()), length)) return;
    // Reached only once the whole record has been read, so a page cut short does not get in. It
    // replaces an earlier copy, since the record already holds the merged bytes.
    pages_[k] = std::move(p);
  }
}

}  // namespace nand
}  // namespace sim
