// The 7853 result pages: the blocks marked "PE BLOCK", the L3 records listing each die's PE test
// blocks and the QC reports the offline sorting firmware leaves in the flash. Records are stored
// redundantly (groups of N bytes, each followed by its complement) and read back through raw page
// access.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "MemManager.h"
#include "PCIESCSI7853_ST.h"
#include "utils/CheckSSDBin.h"

namespace {

// RawAccess copies this many bytes, so each `param` handed to the functions below must point at
// 1024 readable bytes.
constexpr uint32_t kParamBytes = 1024;
constexpr uint32_t kPageRound = 1024;
// No flash page comes near it: a record asking for more is not a page size.
constexpr uint64_t kMaxPageBuffer = 1024 * 1024;
// Marking and looking use this one page; changing it would hide blocks that were marked before.
constexpr uint16_t kPeMarkPage = 1;
constexpr char kPeMark[] = "PE BLOCK";
// The characters without the terminating zero, which sizeof kPeMark would count as a ninth byte.
constexpr size_t kPeMarkBytes = 8;
constexpr int kPeScanBlocks = 50;
constexpr int kCompareThreshold = 10;  // bits per KiB

// L3 record: 8 dies x 24 entries of 16 bits, the block table then the task table.
constexpr int kL3Dies = 8;
constexpr int kL3DieEntries = 24;
constexpr int kL3Groups = 3;
constexpr int kL3Planes = 4;
// The block table fills 8 x 24 x 2 = 384 bytes, so the task table starts right behind it and uses
// the same entry numbers.
constexpr uint32_t kL3TaskTable = 384;
constexpr uint16_t kEmptyEntry = 0xFFFF;
// The top bit flags a failure and the low 15 bits hold the block number. 0xFFFF has that bit set
// as well, so an entry must be tested for empty first.
constexpr uint16_t kFailedEntry = 0x8000;
constexpr uint32_t kL3DumpBytes = 160;
constexpr int kBitGroupCandidateRow = 1;

// QC record fields.
constexpr int kQcInterface = 0;
constexpr int kQcDf2d = 9;
constexpr int kQcReportNumber = 10;
constexpr int kQcReportCount = 11;
constexpr int kQcChannel = 12;
constexpr int kQcMarkedBad = 13;
constexpr int kQcChipId = 16;
constexpr int kQcBootVersion = 24;
constexpr int kQcFwVersion = 32;
// Lies inside the version text that starts at 32: the mark is that text's fourth to seventh
// character.
constexpr int kQcFwMark = 35;
constexpr int kQcAppVersion = 42;
constexpr int kQcDllCenter = 54;
constexpr int kQcDllWrite = 56;
constexpr int kQcDllRead = 58;
constexpr int kQcFlashTemp = 60;
constexpr int kQcTimeStamp = 62;
constexpr int kQcScheduler = 70;
constexpr int kQcClock = 72;
constexpr int kQcControllerTemp = 90;
constexpr int kQcRetry = 92;
constexpr int kQcBadBlocks = 100;
constexpr int kQcWriteWindow = 132;
constexpr int kQcReadWindow = 136;
constexpr int kQcDies = 8;
constexpr int kQcPlanes = 4;
constexpr int kTemperatureLimit = 500;
constexpr int kFailingBins[] = {CheckSSDBin::kNoBin, 5};

// Indexed by the record's status byte, so the order is fixed; a status of 9 or more has no name
// and is printed as a number.
const char* const kSchedulerNames[] = {"DISPATCHING", "DISPATCH_DONE", "SCANWINDOWS_FAIL",
                                       "INIT_BT_FAIL", "PTO_FAIL",      "FPU_FAIL",
                                       "TIMEOUT",      "INIT_FAIL",     "ZQ_FAIL"};

// Record fields are stored low byte first: the bytes 34 12 (hex) give 0x1234. Reading by bytes
// also spares the odd offsets any alignment demand.
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// A text field of the record, cut at its first zero.
std::string FieldText(const uint8_t* p, size_t most) {
  // Without a zero, `end` is p + most: the whole field is taken and the next one is not touched.
  const auto end = std::find(p, p + most, 0);
  return std::string(p, end);
}

// The parameter block switches the controller to raw page access for the object's lifetime and
// is set again unchanged at its end.
class RawAccess {
 public:
  // Works on its own copy of the block, so the caller's array may change or go away while the
  // guard lives.
  RawAccess(USBSCSICmd_ST& sender, HANDLE handle, const uint8_t* param) : _sender(sender), _handle(handle) {
    std::memcpy(_param, param, kParamBytes);
    _taken = _sender.SetParameterForUpdate(_handle, _param) == 0;
  }
  // Covers the early returns, where nobody looks at the outcome. A caller whose result depends on
  // the restoring calls end() itself first.
  ~RawAccess() { end(); }
  // A copy would send the block back a second time, perhaps while the other guard's owner is still
  // reading raw pages.
  RawAccess(const RawAccess&) = delete;
  RawAccess& operator=(const RawAccess&) = delete;
  // Whether the drive took the raw-access block.
  bool taken() const { return _taken; }
  // Sends the caller's block back (once): whether the drive took it. A drive that refused it is
  // left in raw access, and what the caller reads or writes next would not be what it meant.
  bool end() {
    // The flag is set before the send, so a refused block is not sent again: later calls, the
    // destructor's included, just repeat the first answer.
    if (!_ended) {
      _ended = true;
      _restored = _sender.ST_SetGet_Parameter(1, _handle, 0, 1, _param) == 0;
      if (!_restored) _sender.outputInfo("raw access: the caller's parameter block was not taken back");
    }
    return _restored;
  }

 private:
  USBSCSICmd_ST& _sender;
  HANDLE _handle;
  bool _taken = false;
  bool _ended = false;
  bool _restored = false;
  alignas(8) uint8_t _param[kParamBytes];
};

// The page size rounded up to whole KiB; empty when the record's size is none a page can have or
// the memory is not there.
struct PageBuffer {
  std::unique_ptr<uint8_t[]> data;
  // Stays 0 when the size is refused or the allocation fails; this is what the bool conversion
  // tests.
  uint32_t bytes = 0;

  explicit PageBuffer(const FH_Paramater& fh) {
    // An 18592-byte page gives (18592 + 1023) / 1024 = 19 KiB, so 19456 bytes. The 64-bit sum
    // cannot wrap for a huge PageSize, and a PageSize of 0 stays 0 and is refused below.
    const uint64_t rounded = (uint64_t(fh.PageSize) + kPageRound - 1) / kPageRound * kPageRound;
    if (rounded == 0 || rounded > kMaxPageBuffer) return;
    // The bytes are not initialised here; users clear or fill them before use. nothrow turns a
    // lack of memory into an empty buffer instead of an exception.
    data.reset(new (std::nothrow) uint8_t[rounded]);
    if (data) bytes = static_cast<uint32_t>(rounded);
  }
  explicit operator bool() const { return bytes != 0; }
};

// One page into the cleared buffer: what a failed read leaves decodes as nothing.
void ReadPage(USBSCSICmd_ST& sender, HANDLE handle, uint8_t ce, uint16_t block, uint16_t page, PageBuffer& buffer) {
  std::memset(buffer.data.get(), 0, buffer.bytes);
  // The status is dropped, which suits searches where an unreadable page is just no hit.
  // MarkPeBlock needs the status and calls ST_DirectPageRead itself.
  sender.ST_DirectPageRead(1, handle, 0, 0, ce, block, page, 1, 0, 0, 0, 0, static_cast<int32_t>(buffer.bytes),
                           buffer.data.get(), false);
}

// FindRightData answers true for failure, hence the negation. `out` must hold `unit` bytes. The
// page is left as it is, so FindQcReports can try a second record size on the same read.
bool Decode(const PageBuffer& buffer, uint32_t unit, uint8_t* out) {
  return !Utilities().FindRightData(buffer.data.get(), unit, buffer.bytes, out);
}

// One die's entries of an L3 record in listing order: the PE entries of groups 0-2 over the
// planes, then the NON_PE entries the same way. Planes past the four of the layout would read
// the next die's entries (and past the record for the last die).
struct L3Listing {
  USBSCSICmd_ST& sender;
  // Borrowed, not copied: ListL3Blocks builds one listing and decodes each CE's record into the
  // same array behind it.
  const uint8_t* record;
  int planes;
  uint32_t* peFails;     // null: failures not counted
  uint32_t* nonPeFails;

  // `stored`: the die's six list entries, or null when the list has no room for the CE or die.
  void Die(int die, uint16_t* stored) const {
    // Counts over groups and planes, so stored numbers stand without gaps. Slots that get no
    // number keep what they held before.
    int kept = 0;
    for (int nonPe = 0; nonPe < 2; ++nonPe) {
      for (int g = 0; g < kL3Groups; ++g) {
        for (int p = 0; p < planes; ++p) {
          // A group is eight entries, four PE then four NON_PE. Die 1, group 2, plane 3, NON_PE
          // gives 24 + 16 + 3 + 4 = 47, the last entry of that die: block at byte 94, task at 384
          // + 94 = 478.
          const int entry = die * kL3DieEntries + g * 8 + p + (nonPe ? kL3Planes : 0);
          const uint16_t value = Le16(record + entry * 2);
          // Must come before the failure test: 0xFFFF would otherwise count as failed block 32767.
          if (value == kEmptyEntry) continue;
          // 0x8123 is block 291 with the failure bit set.
          const int number = value & 0x7FFF;
          const char* kind = nonPe ? "NON_PE" : "PE";
          if (value & kFailedEntry) {
            sender.outputInfo("  %s Block:%d Fail, Task=%d", kind, number, Le16(record + kL3TaskTable + entry * 2));
            uint32_t* counter = nonPe ? nonPeFails : peFails;
            // Only adds. Whoever starts a new count has to clear the counters first, as
            // ListL3Blocks does.
            if (counter) ++*counter;
          } else {
            sender.outputInfo("  %s Block:%d", kind, number);
          }
          // Failed PE blocks are stored too, without their failure bit, so the list alone does not
          // tell them apart. Three groups of four planes can hold twelve PE entries; those beyond
          // the list's size are only printed.
          if (!nonPe && stored && kept < PCIESCSI7853_ST::kPeListEntries)
            stored[kept++] = static_cast<uint16_t>(number);
        }
      }
    }
  }
};

int ListedPlanes(const FH_Paramater& fh) {
  // The clamp L3Listing relies on to stay within one die's entries.
  return std::min<int>(fh.Plane(), kL3Planes);
}

}  // namespace

bool PCIESCSI7853_ST::PageHasPeMark(const uint8_t* buffer, int length) {
  // A negative length would become a huge size_t in the loop bound below.
  if (!buffer || length < 0) return false;
  // One intact copy is enough, so bit errors elsewhere in the page do not hide the mark. It is
  // looked for at multiples of eight, where MarkPeBlock puts it, and a tail shorter than eight
  // bytes is not compared.
  for (size_t at = 0; at + kPeMarkBytes <= static_cast<size_t>(length); at += kPeMarkBytes)
    if (std::memcmp(buffer + at, kPeMark, kPeMarkBytes) == 0) return true;
  return false;
}

bool PCIESCSI7853_ST::IsPeBlock(HANDLE handle, const uint8_t* param, const FH_Paramater* fh, uint8_t ce,
                                uint16_t block) {
  if (!param || !fh) return false;
  RawAccess raw(*this, handle, param);
  PageBuffer buffer(*fh);
  if (!buffer) return false;
  ReadPage(*this, handle, ce, block, kPeMarkPage, buffer);
  const bool marked = PageHasPeMark(buffer.data.get(), static_cast<int>(buffer.bytes));
  // false therefore also covers a failed read or a parameter block not taken back, not just a
  // block without the mark.
  return raw.end() && marked;
}

int PCIESCSI7853_ST::FindPeBlocks(HANDLE handle, const uint8_t* param, const FH_Paramater* fh, uint8_t ce,
                                  uint16_t* out, int capacity) {
  if (!param || !fh || !out) return 0;
  RawAccess raw(*this, handle, param);
  PageBuffer buffer(*fh);
  if (!buffer) return 0;
  int found = 0;
  // With the pass outermost, the starts of all dies are tried before any middle, and the ends come
  // last; this is the order of `out` and decides which blocks a small capacity keeps.
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t die = 0; die < fh->DieNumber; ++die) {
      for (int i = 0; i < kPeScanBlocks; ++i) {
        // Tested before each read, so a capacity of zero or less reads no page and writes nothing
        // to `out`.
        if (found >= capacity) return raw.end() ? found : 0;
        // Dies are spaced by BlockPerDiePow2, but the middle and end follow from the real
        // Block_Per_Die. With 2048 and 1958, die 1 starts its passes at 2048, 2048 + 979 = 3027
        // and 2048 + 1957 = 4005, the last one counting down.
        const uint32_t base = die * fh->BlockPerDiePow2;
        uint32_t b = base + static_cast<uint32_t>(i);
        if (pass == 1) b += fh->Block_Per_Die / 2;
        if (pass == 2) b = base + fh->Block_Per_Die - 1 - static_cast<uint32_t>(i);
        const uint16_t block = static_cast<uint16_t>(b);
        ReadPage(*this, handle, ce, block, kPeMarkPage, buffer);
        if (!PageHasPeMark(buffer.data.get(), static_cast<int>(buffer.bytes))) continue;
        outputInfo("found PE BLOCK, ce=%d, phycial block=%d", ce, block);
        out[found++] = block;
      }
    }
  }
  // A refused restore answers 0 although `out` may already hold blocks: go by the count, not by
  // the array.
  return raw.end() ? found : 0;
}

// Returns 0 when the mark is written and verified, 1 when it stopped before the erase, and 2 when
// a step from the erase on failed, in which case the block's old data may be gone.
int PCIESCSI7853_ST::MarkPeBlock(HANDLE handle, const uint8_t* param, const FH_Paramater* fh, uint8_t ce,
                                 uint16_t block) {
  // What can be known first is refused before anything reaches the drive.
  if (!param || !fh) return 1;
  if (ce >= fh->FlhNumber) {
    outputInfo("mark PE BLOCK: ce=%d of a flash of %d", ce, fh->FlhNumber);
    return 1;
  }
  PageBuffer written(*fh), back(*fh);
  if (!written || !back) {
    outputInfo("mark PE BLOCK: no page buffer for a %u-byte page", fh->PageSize);
    return 1;
  }
  // The read-back is judged over the page's data: a record that gives no data size (the
  // downloaded database can give 0), or more than the page moves, leaves nothing to judge by.
  const uint32_t compared = uint32_t(fh->PageSizeK) * 1024;
  if (compared == 0 || compared > written.bytes) {
    outputInfo("mark PE BLOCK: a page of %u KiB data in %u bytes", unsigned(fh->PageSizeK), fh->PageSize);
    return 1;
  }
  RawAccess raw(*this, handle, param);
  // Last exit before the erase: without raw access the block must not be touched. The guard's
  // destructor still sends the caller's block back.
  if (!raw.taken()) return 1;
  // Ends exactly at the buffer's end, because `bytes` is a multiple of 1024 and so of eight.
  for (uint32_t at = 0; at < written.bytes; at += kPeMarkBytes) std::memcpy(written.data.get() + at, kPeMark, kPeMarkBytes);
  // Only the CE asked for is erased: the same block of the other CEs keeps its data.
  const bool erased = ST_DirectOneBlockErase(1, handle, 0, 0, ce, block, 0, 0, nullptr, 0) == 0;
  // Runs even after a failed erase; the outcomes are collected and judged together at the end, so
  // the difference count is logged in each case.
  const bool programmed = ST_DirectPageWrite(1, handle, 0, 0, ce, block, kPeMarkPage, 1, 0, 0, 0,
                                             static_cast<int32_t>(written.bytes), 0, written.data.get(), 0, 0, 0, 0, 0,
                                             false) == 0;
  // A read that delivers nothing is then compared as zeros, which differ from the mark, and not as
  // leftover memory.
  std::memset(back.data.get(), 0, back.bytes);
  const bool read = ST_DirectPageRead(1, handle, 0, 0, ce, block, kPeMarkPage, 1, 0, 0, 0, 0,
                                      static_cast<int32_t>(back.bytes), back.data.get(), false) == 0;
  int differing = 0;
  const bool off = Utilities().DiffBitCheckPerK(written.data.get(), back.data.get(), compared, kCompareThreshold,
                                                nullptr, &differing);
  outputInfo("mark PE BLOCK, ce=%d, block=%d, page=%d, diff bits=%d", ce, block, kPeMarkPage, differing);
  // Fetched before the result is formed: a drive left in raw access turns even a good mark into 2.
  const bool restored = raw.end();
  return erased && programmed && read && !off && restored ? 0 : 2;
}

// Returns 0 when every CE gave an L3 record and -1 otherwise. `flash` supplies the geometry and
// takes the failure counters; `sender` supplies the handle and the log.
int PCIESCSI7853_ST::ListL3Blocks(PCIESCSI7853_ST* flash, USBSCSICmd_ST* sender, const uint8_t* param) {
  if (!flash || !sender || !param) return -1;
  const FH_Paramater& fh = *flash->GetFH();
  flash->_peFailCount = 0;
  flash->_nonPeFailCount = 0;
  const HANDLE handle = sender->GetHandle();
  int found = 0;
  {
    RawAccess raw(*sender, handle, param);
    PageBuffer buffer(fh);
    // Candidate blocks come from one row of the table; a negative entry ends the row early.
    const int32_t* candidates = GetBitGroupTable() + kBitGroupCandidateRow * kBitGroupColumns;
    uint8_t record[kL3RecordBytes];
    const L3Listing listing{*sender, record, ListedPlanes(fh), &flash->_peFailCount, &flash->_nonPeFailCount};
    // Without a page buffer no CE is tried, yet the code still runs through raw.end() and reports
    // the missing records below.
    for (uint32_t ce = 0; buffer && ce < fh.FlhNumber; ++ce) {
      for (uint32_t i = 0; i < kBitGroupColumns && candidates[i] >= 0; ++i) {
        const uint16_t block = static_cast<uint16_t>(candidates[i]);
        // The record is expected in the block's last page.
        ReadPage(*sender, handle, static_cast<uint8_t>(ce), block, static_cast<uint16_t>(fh.PagePerBlock - 1), buffer);
        if (!Decode(buffer, kL3RecordBytes, record)) continue;
        sender->outputInfo("List L3 Block:CE%d  Die%d", ce, 0);
        sender->DumpBuffer(record, kL3RecordBytes);
        for (int die = 0; die < kL3Dies; ++die) listing.Die(die, nullptr);
        ++found;
        // The first block that decodes settles this CE, so a CE adds at most one to `found` and
        // its failures are not counted twice.
        break;
      }
    }
    if (!raw.end()) found = -1;
  }
  sender->outputInfo("Total fail count:PE=%d, NON_PE=%d", static_cast<int>(flash->_peFailCount),
                     static_cast<int>(flash->_nonPeFailCount));
  // A flash without a CE has no list to give.
  if (fh.FlhNumber > 0 && found >= fh.FlhNumber) return 0;
  // All ones tells readers of the counters that the count is incomplete, which a 0 could not. The
  // line logged above still shows the partial totals.
  flash->_peFailCount = 0xFFFFFFFFu;
  flash->_nonPeFailCount = 0xFFFFFFFFu;
  sender->outputInfo("Some CE miss QC report %d/%d", found, fh.FlhNumber);
  return -1;
}

int PCIESCSI7853_ST::FindQcReports(PCIESCSI7853_ST* flash, uint8_t** records, uint8_t* lastPage,
                                   USBSCSICmd_ST* sender, const uint8_t* param, uint8_t ce, uint16_t block,
                                   uint16_t firstPage, int pageCount, bool countFailures) {
  if (!flash || !sender || !param) return 0;
  const FH_Paramater& fh = *flash->GetFH();
  const HANDLE handle = sender->GetHandle();
  RawAccess raw(*sender, handle, param);
  // Makes the first report of this run print a time delta of 0 instead of one against an earlier
  // run.
  flash->LastQcTime = 0;
  PageBuffer buffer(fh);
  if (!buffer) return 0;
  const uint32_t lastOfBlock = fh.PagePerBlock - 1;
  int qc = 0, l3 = 0;
  uint8_t l3Record[kL3RecordBytes];
  uint8_t qcRecord[kQcRecordBytes];
  for (int k = 0; k < pageCount; ++k) {
    // Ordinary pages lie DieNumber + 2 apart; the final two turns go to fixed pages. From page 0
    // with 2 dies, 5 turns and 256 pages per block, the pages read are 0, 4, 8, 254 and 255.
    uint32_t page = firstPage + uint32_t(k) * (fh.DieNumber + 2u);
    const bool lastButOne = k == pageCount - 2;
    if (k == pageCount - 1) {
      page = lastOfBlock;
      sender->outputInfo("---->LIST LAST PAGE");
    } else if (lastButOne) {
      page = fh.PagePerBlock - 2;
    }
    ReadPage(*sender, handle, ce, block, static_cast<uint16_t>(page), buffer);
    if (lastButOne) {
      // This page only sets the CE's flag: it is neither printed nor counted, and a record that
      // decodes is enough, without the "STFW" check.
      if (Decode(buffer, kQcRecordBytes, qcRecord) && lastPage) lastPage[ce] = 1;
      continue;
    }
    // The L3 size is tried first; when it fails, the same page is tried as a QC record.
    if (Decode(buffer, kL3RecordBytes, l3Record)) {
      sender->outputInfo("Found R53 L3 QC: CE%d  Block%d  Page%d  cnt=%d", ce, block, page, qc + l3);
      sender->DumpBuffer(l3Record, kL3DumpBytes);
      PrintPeBlockList(flash, sender, l3Record, ce, countFailures);
      ++l3;
    } else if (Decode(buffer, kQcRecordBytes, qcRecord) && std::memcmp(qcRecord + kQcFwMark, "STFW", 4) == 0) {
      sender->outputInfo("=====>Found R53 QC: CE%d  Block%d  Page%d  cnt=%d", ce, block, page, qc + l3);
      // The caller's array holds a record for each page of the run.
      if (records && records[ce] && qc < pageCount)
        std::memcpy(records[ce] + size_t(qc) * kQcRecordBytes, qcRecord, kQcRecordBytes);
      // Reports have to be printed in page order, since each time delta is taken against the
      // report printed before.
      PrintQcReport(flash, sender, qcRecord, ce);
      if (page == lastOfBlock && lastPage) lastPage[ce] = 1;
      ++qc;
    }
    // An ordinary step that gets as far as the last page ends the run early, so no page is listed
    // twice.
    if (page >= lastOfBlock) break;
  }
  sender->outputInfo("Found offline QC Summary: total=%d QC=%d L3_QC=%d", qc + l3, qc, l3);
  // Records and flags already written stay in the caller's arrays even when a refused restore
  // turns the count into 0.
  return raw.end() ? qc + l3 : 0;
}

// Besides printing, it leaves two results in `flash`: SsdBinPass in its flash record and
// LastQcTime for the next report's delta. The return value is 0 in each case and tells nothing.
int PCIESCSI7853_ST::PrintQcReport(PCIESCSI7853_ST* flash, USBSCSICmd_ST* sender, const uint8_t* record,
                                   uint8_t ce) {
  if (!flash || !sender || !record) return 0;
  FH_Paramater& fh = *flash->GetFH();
  const uint8_t* r = record;
  const uint32_t clock = flash->LookupTableValue(r[kQcClock]);
  // The length limits end where the next field begins: 24 + 8 = 32 and 32 + 10 = 42.
  sender->outputInfo("  FW    version:%s", FieldText(r + kQcFwVersion, 10).c_str());
  sender->outputInfo("  Boot  version:%s", FieldText(r + kQcBootVersion, 8).c_str());
  sender->outputInfo("  App   version:%x%x.%x", r[kQcAppVersion], r[kQcAppVersion + 1], r[kQcAppVersion + 2]);
  sender->outputInfo("  Interface:%d  CLK:%dMhz", r[kQcInterface], static_cast<int>(clock));
  const uint8_t* id = r + kQcChipId;
  sender->outputInfo("  Chip ID:%02X%02X%02X%02X%02X%02X%02X%02X_%d", id[0], id[1], id[2], id[3], id[4], id[5], id[6],
                     id[7], r[kQcChannel]);
  sender->outputInfo("  Channel ID:%d", r[kQcChannel]);
  sender->outputInfo("  Report number:%d of %d", r[kQcReportNumber], r[kQcReportCount]);
  const uint16_t dllCenter = Le16(r + kQcDllCenter);
  sender->outputInfo("  DLL center:%d", dllCenter);
  sender->outputInfo("  DLL offset w:%d", Le16(r + kQcDllWrite));
  sender->outputInfo("  DLL offset r:%d", Le16(r + kQcDllRead));
  const uint8_t status = r[kQcScheduler];
  const std::string statusText =
      status < sizeof kSchedulerNames / sizeof kSchedulerNames[0] ? kSchedulerNames[status] : std::to_string(status);
  sender->outputInfo("  SCHEDLER:%s", statusText.c_str());
  sender->outputInfo("  DF2D:%d", r[kQcDf2d]);
  sender->outputInfo("  Mark bad:%d", Le16(r + kQcMarkedBad));
  const uint16_t wLow = Le16(r + kQcWriteWindow), wHigh = Le16(r + kQcWriteWindow + 2);
  const uint16_t rLow = Le16(r + kQcReadWindow), rHigh = Le16(r + kQcReadWindow + 2);
  const uint16_t wWidth = static_cast<uint16_t>(wHigh - wLow), rWidth = static_cast<uint16_t>(rHigh - rLow);
  sender->outputInfo("  WindowsWidth_W:%d", wWidth);
  sender->outputInfo("  WindowsWidth_R:%d", rWidth);
  const uint16_t clockArg = static_cast<uint16_t>(clock);
  const double wTime = ComputeTapWindow(wLow, wHigh, dllCenter, clockArg);
  const double rTime = ComputeTapWindow(rLow, rHigh, dllCenter, clockArg);

  // The checker gets a copy, so whatever it changes there does not reach the flash's own record.
  auto copy = std::make_unique<FH_Paramater>(fh);
  auto checker = std::make_unique<CheckSSDBin>();
  checker->Init(copy.get(), 0, -1);
  const int planes = fh.Plane();
  const int dies = std::min<int>(fh.DieNumber, kQcDies);
  // Running values over the dies so far. On two planes, dies with 3, 1 and 2, 5 bad blocks give
  // planeMax 3 then 5, dieMax 4 then 7, total 4 then 11.
  int planeMax = 0, dieMax = 0, total = 0;
  // Also the result when the record names no die, which then counts as failing below.
  int bin = CheckSSDBin::kNoBin;
  for (int die = 0; die < dies; ++die) {
    int p[kQcPlanes];
    int dieBad = 0;
    for (int i = 0; i < kQcPlanes; ++i) {
      p[i] = Le16(r + kQcBadBlocks + (die * kQcPlanes + i) * 2);
      // Four values are read per die, but just the planes the flash has go into the sums.
      if (i < planes) {
        dieBad += p[i];
        planeMax = std::max(planeMax, p[i]);
      }
    }
    dieMax = std::max(dieMax, dieBad);
    total += dieBad;
    // Sorted again after each die on the values so far; the bin left by the last die decides
    // SsdBinPass.
    bin = checker->SortBin(planeMax, dieMax, total, -1);
    // Bad= shows the running total, not this die's own count. Other plane counts print no line
    // here but are still sorted.
    if (planes == 4)
      sender->outputInfo(
          "GR Idx=%d,  #CE %-2d DIE %-2d:Bad=%-3d:[P0=%-3d,P1=%-3d,P2=%-3d,P3=%-3d], WinW:%-3d~%-3d %-3d %4.2fps, "
          "WinR:%-3d~%-3d %-3d %4.2fps, SSD_Bin%X",
          r[kQcReportNumber], ce, die, total, p[0], p[1], p[2], p[3], wLow, wHigh, wWidth, wTime, rLow, rHigh, rWidth,
          rTime, bin);
    else if (planes == 2)
      sender->outputInfo(
          "GR Idx=%d,  #CE %-2d DIE %-2d:Bad=%-3d:[P0=%-3d,P1=%-3d], WinW:%-3d~%-3d %-3d %4.2fps, "
          "WinR:%-3d~%-3d %-3d %4.2fps, SSD_Bin%X",
          r[kQcReportNumber], ce, die, total, p[0], p[1], wLow, wHigh, wWidth, wTime, rLow, rHigh, rWidth, rTime, bin);
  }
  int retry[kQcPlanes];
  int retrySum = 0;
  for (int i = 0; i < kQcPlanes; ++i) retrySum += retry[i] = Le16(r + kQcRetry + i * 2);
  if (planes == 4)
    sender->outputInfo("  #CE %-2d Retry=%-3d [P0=%-3d,P1=%-3d,P2=%-3d,P3=%-3d]", ce, retrySum, retry[0], retry[1],
                       retry[2], retry[3]);
  else if (planes == 2)
    sender->outputInfo("  #CE %-2d Retry=%-3d [P0=%-3d,P1=%-3d]", ce, retrySum, retry[0], retry[1]);
  // Written to the flash's own record, not to the checker's copy.
  fh.SsdBinPass = std::find(std::begin(kFailingBins), std::end(kFailingBins), bin) != std::end(kFailingBins) ? 0 : 1;
  checker.reset();

  const uint64_t stamp = Le64(r + kQcTimeStamp);
  const uint64_t delta = flash->LastQcTime != 0 ? stamp - flash->LastQcTime : 0;
  flash->LastQcTime = stamp;
  // Signed, unlike the controller's: 0xFFFB is -5 degrees. A value beyond 500 either way is taken
  // as no reading, and the line then leaves out FLH and Diff.
  const int flashTemp = static_cast<int16_t>(Le16(r + kQcFlashTemp));
  const int controllerTemp = Le16(r + kQcControllerTemp);
  const std::string time = FormatHms(stamp), deltaText = FormatHms(delta);
  if (flashTemp >= -kTemperatureLimit && flashTemp <= kTemperatureLimit)
    sender->outputInfo("  Time=%s ,Time Delta=%s ,Temperature:CTL=%d, FLH=%d, Diff=%d", time.c_str(), deltaText.c_str(),
                       controllerTemp, flashTemp, controllerTemp - flashTemp);
  else
    sender->outputInfo("  Time=%s ,Time Delta=%s ,Temperature:CTL=%d", time.c_str(), deltaText.c_str(),
                       controllerTemp);
  return 0;
}

int PCIESCSI7853_ST::PrintPeBlockList(PCIESCSI7853_ST* flash, USBSCSICmd_ST* sender, const uint8_t* record,
                                      uint8_t ce, bool countFailures) {
  if (!flash || !sender || !record) return 0;
  // Null counters let a caller list a record again without adding its failures a second time.
  const L3Listing listing{*sender, record, ListedPlanes(*flash->GetFH()),
                          countFailures ? &flash->_peFailCount : nullptr,
                          countFailures ? &flash->_nonPeFailCount : nullptr};
  // Goes through the record's eight dies whatever the flash's DieNumber; entries of 0xFFFF print
  // nothing.
  for (int die = 0; die < kL3Dies; ++die) {
    // The list has sixteen CEs of four dies: the others are listed but not kept.
    uint16_t* stored = ce < kPeListCes && die < kPeListDies ? flash->_ceBlockList[ce][die] : nullptr;
    listing.Die(die, stored);
  }
  return 0;
}

std::string PCIESCSI7853_ST::FormatHms(uint64_t seconds) {
  char text[32];
  // Parts are not padded: 3725 seconds gives "1:2:5". Hours are cut to 16 bits, so the longest
  // text is "65535:59:59", well within the array.
  std::snprintf(text, sizeof text, "%d:%d:%d", static_cast<int>(static_cast<uint16_t>(seconds / 3600)),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}
