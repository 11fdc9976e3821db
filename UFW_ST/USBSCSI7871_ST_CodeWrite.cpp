// The last pages of the 7871 class's own code write (USBSCSI7871_ST.h): the code-pointer page
// written and verified after the block's other pages, the dummy pages behind it, and the small
// helpers of the code-pointer page and the image header.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "FH_Paramater.h"
#include "MemManager.h"
#include "USBSCSI7871_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "UFWCheck.h"
#include "VendorGuardValues.h"

namespace {

// Builds and writes the code block of one CE page by page. writeFWCode loads the image, has
// CodeWriteRefusal check it, lays out the ID and pointer pages, then sends the pages in order,
// reading back each one it sends and comparing it unless the run is read-only. It leaves the page
// count in CodePageCount, which WriteCPCode, WriteDummyCode and ReadCPCode take their page numbers
// from, so it has to run before them. A read-only run fills PageCopies, and a later run with
// fromCopies writes from them. Pages travel either through the sequencer (SQLCmd), with spare data
// sent by separate commands, or as direct page commands with the spare entries inside the buffer.
constexpr size_t kSectionSizesAt = 128;
constexpr uint32_t kPointerPageBytes = 4096;
constexpr uint32_t kBlockTableAt = 272;
constexpr uint8_t kDummyByte = 0xAA;
constexpr uint8_t kMode7 = 7;
constexpr uint8_t kPatternAsGiven = 2;  // the leaf sends the buffer unchanged

uint16_t CodePageSeed() {
  return vendorguard::kCodePageSeed;
}

}  // namespace

// Size of a page buffer that serves both write paths: the full page rounded up to whole KiB, or
// the data KiB plus the in-page spare entries, whichever is larger. A PageSize of 18336 rounds to
// 18432. The direct path transfers this many bytes whatever length its caller names, so a buffer
// handed to WritePage or WriteAndReadPage must be at least this long.
uint32_t USBSCSI7871_ST::CodePageBufferBytes() const {
  const uint32_t rounded = (_FH->PageSize + 1023) / 1024 * 1024;
  // The code-pointer page is 4096 bytes whatever the page holds.
  return std::max({rounded, uint32_t(_FH->PageSizeK) * 1024 + kSpareGroupEntries * kInPageEntryBytes,
                   kPointerPageBytes});
}

// Sends a seed for index 0 and then one for the page, whose index wraps at 256: page 300 uses 44.
// Both commands go out even if the first fails, and the first error is the one returned.
int USBSCSI7871_ST::SendPageSeeds(uint32_t page) {
  const int first = Dev_SetFWSeed(0, CodePageSeed());
  const int second = Dev_SetFWSeed(page % 256, CodePageSeed());
  return first != 0 ? first : second;
}

// Puts the page's spare data where the chosen path expects it. For the sequencer, the first half
// of area is sent to the drive and buffer stays untouched. For a direct write, the entries go into
// buffer right behind the PageSizeK data KiB and no command is sent, so the result is 0. Page data
// copied in afterwards must end before that point or it overwrites the entries.
int USBSCSI7871_ST::PreparePageSpare(bool sequencer, uint8_t type, uint8_t count, uint8_t value, uint8_t* area,
                                     uint8_t* buffer) {
  if (sequencer) {
    PrepareSpareBuf(area, type, count, value, kSpareAreaBytes);
    return SetSpareData(area, kSpareAreaBytes / 2, 1);
  }
  FillSpareEntries(buffer + uint32_t(_FH->PageSizeK) * 1024, type, count, value);
  return 0;
}

// Sends the second half of area with flag 0, the counterpart of the first half that
// PreparePageSpare sends with flag 1. WriteAndReadPage issues it between the write and the read.
int USBSCSI7871_ST::SendReadSpare(uint8_t* area) {
  return SetSpareData(area + kSpareAreaBytes / 2, kSpareAreaBytes / 2, 0);
}

// Sends one page and returns 0 on success. length counts for the sequencer alone; the direct
// command moves CodePageBufferBytes() bytes, spare entries included. A sequencer write without an
// SQLCmd returns 1.
int USBSCSI7871_ST::WritePage(USBSCSICmd_ST* cmd, bool sequencer, uint32_t ce, uint32_t block, uint32_t page,
                              uint8_t* write, uint32_t length) {
  if (sequencer) {
    SQLCmd* sql = cmd->GetSQLCmd();
    if (!UFW_CHECK(sql != nullptr)) return 1;
    return static_cast<int>(
        sql->GroupWriteD1(static_cast<uint8_t>(ce), block, page, 1, write, length, kPatternAsGiven, 1, 0));
  }
  return cmd->ST_DirectPageWrite(1, cmd->GetHandle(), 0, 0, static_cast<uint8_t>(ce), static_cast<uint16_t>(block),
                                 static_cast<uint16_t>(page), 1, 0, 0, 0, static_cast<int32_t>(CodePageBufferBytes()), 0,
                                 write, 0, 0, 0, 0, 0, false);
}

// Reads a page back into read, after writing it unless readOnly is set. A write error outranks a
// read error, and on the sequencer path the read's own error outranks that of the spare command
// before it: write 0, spare 5, read 0 gives 5. The data is not compared here; callers do that with
// the two buffers.
int USBSCSI7871_ST::WriteAndReadPage(USBSCSICmd_ST* cmd, bool sequencer, uint32_t ce, uint32_t block, uint32_t page,
                                     uint8_t* write, uint8_t* read, uint32_t length, bool readOnly, uint8_t* area) {
  // A write the drive refused is no page written, whatever the read then finds there; the read
  // still runs, as the caller's log shows it.
  const int written = readOnly ? 0 : WritePage(cmd, sequencer, ce, block, page, write, length);
  int read_ = 0;
  if (sequencer) {
    SQLCmd* sql = cmd->GetSQLCmd();
    if (!UFW_CHECK(sql != nullptr)) return 1;
    const int spare = SendReadSpare(area);
    read_ = static_cast<int>(sql->GroupReadDataD1(static_cast<uint8_t>(ce), block, page, 1, read, length, 1, 0));
    if (read_ == 0) read_ = spare;
  } else {
    read_ = cmd->ST_DirectPageRead(1, cmd->GetHandle(), 0, 0, static_cast<uint8_t>(ce), static_cast<uint16_t>(block),
                                   static_cast<uint16_t>(page), 1, 0, 0, 0, 0,
                                   static_cast<int32_t>(CodePageBufferBytes()), read, false);
  }
  return written != 0 ? written : read_;
}

// Writes the last page of the code block, at CodePageCount - 1, and compares it with what is read
// back. Every failure comes back as kCodeWriteMismatch, including bad arguments and refused set-up
// commands.
int USBSCSI7871_ST::WriteCPCode(uint8_t* content, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t,
                                uint8_t sequencer, uint8_t fromCopies) {
  // Without a page count there is no page to write, and the copies must hold the page.
  if (!UFW_CHECK(content != nullptr && cmd != nullptr) || !UFW_CHECK(CodePageCount > 0)) return kCodeWriteMismatch;
  const uint32_t p = CodePageCount - 1;
  if (fromCopies && !UFW_CHECK(PageCopies != nullptr && p < PageCopyCount)) return kCodeWriteMismatch;
  // Clears bytes 4 to 7 in the caller's own buffer, so content must be writable and is changed on
  // return. This happens even when the page is then taken from PageCopies, which is why content
  // may not be null in that case either.
  std::memset(content + 4, 0, 4);
  const uint32_t bytes = CodePageBufferBytes();
  std::vector<uint8_t> write(bytes, 0), read(bytes, 0);
  alignas(8) uint8_t area[kSpareAreaBytes] = {};
  // Each set-up command shapes the page as the boot code reads it: a seed, mode or spare entry
  // the drive refused leaves a page that reads back alike here and does not boot.
  int setUp = 0;
  const auto keep = [&setUp](int r) {
    if (setUp == 0) setUp = r;
  };
  if (sequencer) {
    keep(SendPageSeeds(p));
    keep(Dev_SetEccMode(kMode7));
    keep(SendFrameDummy(kMode7));
    if (UseSeedTable) keep(Dev_SetFWSeedTable(static_cast<int>(p), SeedTable));
  }
  keep(PreparePageSpare(sequencer != 0, 'P', 1, 0, area, write.data()));
  if (setUp != 0) {
    Log(1, "ce %2d ,blk %5d ,page %5d ,set-up refused (%d) \n", static_cast<int>(ce), static_cast<int>(block),
        static_cast<int>(p), setUp);
    return kCodeWriteMismatch;
  }
  // The 4096 bytes go in after PreparePageSpare has placed the direct path's entries behind the
  // PageSizeK data KiB. The two stay apart because writeFWCode refuses pages under 8 KiB.
  std::memcpy(write.data(), fromCopies ? PageCopies[p] : content, kPointerPageBytes);
  const int moved =
      WriteAndReadPage(cmd, sequencer != 0, ce, block, p, write.data(), read.data(), _FH->PageSize * 3 / 4, false, area);
  // The comparison covers the 4096 bytes of the pointer page and not the rest of the buffer, which
  // the direct path also transfers.
  int differing = 0;
  const bool failed =
      Utilities().DiffBitCheckPerK(write.data(), read.data(), kPointerPageBytes, kCodeCompareThreshold, nullptr, &differing);
  Log(1, "ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d \n", static_cast<int>(ce), static_cast<int>(block),
      static_cast<int>(p), differing);
  // A write or read the drive failed is no page checked, whatever came back.
  return failed || moved != 0 ? kCodeWriteMismatch : kCodeWriteOk;
}

// Fills the block from CodePageCount up to its end with 0xAA pages, without reading them back. If
// the code already reaches the end, nothing is written and the result is 0. It sets seeds but
// sends no ECC mode of its own.
int USBSCSI7871_ST::WriteDummyCode(const void*, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t,
                                   uint8_t sequencer) {
  if (!UFW_CHECK(cmd != nullptr)) return 1;
  std::vector<uint8_t> write(CodePageBufferBytes(), kDummyByte);
  alignas(8) uint8_t area[kSpareAreaBytes] = {};
  int result = 0;
  // The sequencer's SLC pages end the block where they end before its pages do (two-bit flash).
  uint32_t last = _FH->PagePerBlock;
  // With 512 pages in the block and 256 pages reachable by the sequencer, the loop stops at 256.
  // Direct writes go on to PagePerBlock.
  if (sequencer && cmd->GetSQLCmd()) last = std::min(last, cmd->GetSQLCmd()->GroupPagesD1());
  for (uint32_t p = CodePageCount; p < last; ++p) {
    // Every page is tried; the first failure, a set-up command's or the write's, is the answer.
    int setUp = 0;
    if (sequencer) {
      setUp = SendPageSeeds(p);
      if (UseSeedTable && setUp == 0) setUp = Dev_SetFWSeedTable(static_cast<int>(p), SeedTable);
    }
    const int spare = PreparePageSpare(sequencer != 0, 'P', 1, 0, area, write.data());
    if (setUp == 0) setUp = spare;
    // The write is issued even after a refused set-up command, so one bad page does not stop the
    // filling; the refusal is still what gets reported.
    const int written = WritePage(cmd, sequencer != 0, ce, block, p, write.data(), _FH->PageSize * 3 / 4);
    if (result == 0) result = setUp != 0 ? setUp : written;
  }
  Log(1, "Write Dummy Page, ce %2d ,blk %5d ,page %5d ~ page %5d \n", static_cast<int>(ce), static_cast<int>(block),
      static_cast<int>(CodePageCount), static_cast<int>(last));
  return result;
}

// Reads the last code page under the same seeds, ECC mode and frame setting that WriteCPCode uses
// for it. The write buffer serves PreparePageSpare and is not sent, because readOnly is true. The
// data stays in a local buffer and the return value is 0 on each path.
int USBSCSI7871_ST::ReadCPCode(const void*, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t,
                               uint8_t sequencer) {
  if (!UFW_CHECK(cmd != nullptr) || !UFW_CHECK(CodePageCount > 0)) return 0;
  const uint32_t p = CodePageCount - 1;
  std::vector<uint8_t> write(CodePageBufferBytes(), 0), read(CodePageBufferBytes(), 0);
  alignas(8) uint8_t area[kSpareAreaBytes] = {};
  if (sequencer) {
    SendPageSeeds(p);
    Dev_SetEccMode(kMode7);
    SendFrameDummy(kMode7);
  }
  PreparePageSpare(sequencer != 0, 'P', 1, 0, area, write.data());
  WriteAndReadPage(cmd, sequencer != 0, ce, block, p, write.data(), read.data(), _FH->PageSize, true, area);
  return 0;
}

// Stores a 16-bit count in the pointer page's table at 272 + 4a + 2b: a = 3, b = 1 lands at byte
// 286. The offset is computed in 64 bits so that large arguments cannot wrap past the check
// against the 4096-byte page; an entry that does not fit is dropped. For Micron and Intel flash
// without bN48R the count is multiplied by four first, so 100 is stored as 400.
void USBSCSI7871_ST::BuildCPBuffer(uint8_t* page, uint32_t a, uint32_t b, uint32_t count) {
  const uint64_t at = kBlockTableAt + 4ull * a + 2ull * b;
  if (!UFW_CHECK(page != nullptr) || !UFW_CHECK(at + 2 <= kPointerPageBytes)) return;
  const uint8_t maker = _FH->maker();
  if ((maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL) && !_FH->bN48R) count *= 4;
  stcmd::PutU16(page + at, count);
}

// ---- The code block ----

namespace {

constexpr size_t kHeaderPageBytes = 1024;
// Sections begin inside the 1024 bytes that the header page copies, so the first 512 section bytes
// land both in page 1 and in the first code page.
constexpr size_t kSectionsAt = 512;
constexpr size_t kTrailerBytes = 2560;
constexpr uint32_t kSmallPageBytes = 4096;  // the ID, header, trailer and pointer pages
constexpr uint32_t kParameterPageBytes = 8192;
constexpr uint32_t kParameterBlockBytes = 2048;
constexpr uint32_t kD1RecordBytes = 50;
constexpr uint32_t kD3RecordBytes = 350;
// The 50-byte D1 records sit below this offset and the 350-byte D3 records start at it. Up to 40
// CEs fit: 2048 + 40 * 350 = 16048 stays under 16380, while 41 would need 16398. The D1 records of
// 40 CEs take 2000 bytes, so the limit on D3 also keeps them from overlapping.
constexpr uint32_t kD3RecordsAt = 2048;
constexpr uint32_t kRetryPageEnd = 16380;  // its last four bytes stay zero
constexpr uint32_t kMinPageKiB = 8;        // the parameter page's 8192 bytes
constexpr uint32_t kMaxPageKiB = 16;       // four spare entries a group: four 4 KiB frames
// The size table has six entries, but data is copied for the first five. The sixth still counts in
// the length check of CodeWriteRefusal.
constexpr uint32_t kWrittenSections = 5;

// Reads a little-endian 16-bit value at any alignment: bytes 34 12 (hex) give 0x1234.
uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Size of section i in 512-byte sectors. The image must already be known to hold the size table,
// which CodeWriteRefusal establishes before its first call.
uint16_t SectionSize(const std::vector<uint8_t>& image, size_t i) {
  return U16(&image[kSectionSizesAt + 2 * i]);
}

bool IsHynix(const FH_Paramater& f) {
  return f.maker() == FH_MAKER_HYNIX;
}

uint32_t LogicalCes(const FH_Paramater& f) {
  return uint32_t(f.FlhNumber) * f.DieNumber * f.P[59];  // P[59]: the channel count
}

}  // namespace

// Releases the copies of a read-only run. PageCopyCount must match the array's real length, since
// it drives the deletes. Pointer and count are reset, so a second call returns at once.
void USBSCSI7871_ST::FreePageCopies() {
  if (!PageCopies) return;
  for (uint32_t i = 0; i < PageCopyCount; ++i) delete[] PageCopies[i];
  delete[] PageCopies;
  PageCopies = nullptr;
  PageCopyCount = 0;
}

// Fills image from memory or from a file and returns false if nothing usable was read.
// CodeWriteSettings[7] is the length: required for memory, where source must hold that many bytes,
// but just an upper limit for a file, where 0 means the whole file. A 600000-byte file with a
// setting of 500000 yields 500000 bytes.
bool USBSCSI7871_ST::LoadCodeImage(const void* source, bool inMemory, std::vector<uint8_t>& image) {
  const uint32_t length = CodeWriteSettings[7];
  if (inMemory) {
    // The length of an image in memory is the setting's: without it there is nothing to copy.
    if (!source || length == 0) {
      Log(1, "W35 FW image of %u bytes: nothing to write\n", length);
      return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    image.assign(bytes, bytes + length);
    return true;
  }
  // Declared outside the branch because path may point into it until the end of the method.
  char name[kBurnerNameBytes] = {};
  const char* path = static_cast<const char*>(source);
  if (!path) {
    GetBurnerFileNames(GetFH(), nullptr, name);
    path = name;
  }
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    Log(1, "Can not open W35 FW file %s\n", path);
    return false;
  }
  Log(1, "W35 FW file name=%s\n", path);
  // Owns the handle from here on, so the returns below all close the file.
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &std::fclose);
  // Stays -1 if the seek fails, and ftell also gives -1 on failure. The test below catches both,
  // and an empty file, before the value is cast to an unsigned size.
  long end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  std::rewind(f);
  if (end <= 0) return false;
  // The whole file, or the setting's first bytes when it names fewer.
  size_t take = static_cast<size_t>(end);
  if (length != 0 && length < take) take = length;
  image.assign(take, 0);
  return std::fread(image.data(), 1, take, f) == take;
}

// Returns the reason why the write cannot go ahead, or nullptr when it can. writeFWCode relies on
// these checks for its later copies: page size, record counts, non-null parameter pointers and
// image length are not tested again there.
const char* USBSCSI7871_ST::CodeWriteRefusal(const std::vector<uint8_t>& image, const uint8_t* parameters,
                                             const uint8_t* padRecord, const uint8_t* d1Records,
                                             const uint8_t* d3Records) const {
  const FH_Paramater& f = *_FH;
  const uint32_t kib = f.PageSizeK;
  if (kib < kMinPageKiB || kib > kMaxPageKiB) return "the page size does not fit the code block";
  if (f.Plane() == 0) return "the record has no plane";
  if (IsHynix(f)) {
    // Together with the 16 KiB maximum above, this leaves 16 as the one PageSizeK accepted for
    // Hynix.
    if (kib * 1024 < kRetryPageEnd + 4) return "Hynix pages under 16 KiB do not hold the retry page";
    if (kD3RecordsAt + kD3RecordBytes * LogicalCes(f) > kRetryPageEnd) return "too many CEs for the retry page";
    if (!d1Records || !d3Records) return "no retry records";
  }
  if (!UseApParamCopy && !parameters) return "no parameter block";
  if (!padRecord) return "no parameter record";
  // The size test comes first, so neither the mark comparison nor the section table read below can
  // run past a short image.
  if (image.size() < kHeaderPageBytes || std::memcmp(image.data(), kCodeBlockMark, kImageMarkBytes) != 0)
    return "not a code image";
  size_t end = kSectionsAt;
  for (size_t i = 0; i < 6; ++i) {
    const uint32_t sectors = SectionSize(image, i);
    if (i < kWrittenSections && sectors) {
      // The pointer page counts half-KiB sectors by KiB; the code pages take 2 x KiB sectors each.
      const uint32_t listed = (sectors / 2 + kib - 1) / kib;
      const uint32_t filled = (sectors + 2 * kib - 1) / (2 * kib);
      if (listed != filled) return "a section fills more pages than its entry lists";
    }
    end += size_t(sectors) * 512;
  }
  if (end + kTrailerBytes > image.size()) return "the image is shorter than its sections and trailer";
  return nullptr;
}

// Returns kCodeWriteNoImage for anything refused before the page loop, kCodeWriteReadFailed for a
// failed set-up, write or read command, and kCodeWriteMismatch when the data read back differs too
// much. The loop stops at the first page that fails, leaving the earlier ones written.
int USBSCSI7871_ST::writeFWCode(const void* source, const void*, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd,
                                uint32_t, const void*, const void*, const void*, uint32_t c, uint32_t b, uint32_t a,
                                uint32_t, const uint8_t* d1Records, const uint8_t* d3Records, uint32_t, uint32_t,
                                uint32_t, uint32_t, uint32_t, uint32_t idByte2, uint8_t sequencer,
                                const uint8_t* parameters, uint8_t pointerLater, const uint8_t* padRecord,
                                uint8_t inMemory, uint8_t readOnly, uint8_t fromCopies) {
  if (!UFW_CHECK(cmd != nullptr)) return kCodeWriteNoImage;
  std::vector<uint8_t> image;
  if (!LoadCodeImage(source, inMemory != 0, image)) return kCodeWriteNoImage;
  // Everything the block needs is checked before the first command.
  if (const char* why = CodeWriteRefusal(image, parameters, padRecord, d1Records, d3Records)) {
    Log(1, "W35 FW code write refused: %s\n", why);
    return kCodeWriteNoImage;
  }
  const FH_Paramater& f = *_FH;
  const bool hynix = IsHynix(f);
  const uint32_t pageBytes = uint32_t(f.PageSizeK) * 1024;
  // Rounds up to whole pages: a 20000-byte table takes 2 pages of 16 KiB. Without a table or a
  // length it is 0 and no T pages arise.
  const uint32_t tablePages = HynixTable && HynixTableLength ? (HynixTableLength + pageBytes - 1) / pageBytes : 0;

  ParseCodeBlockHeader(image.data());
  alignas(8) uint8_t pointer[kPointerPageBytes];
  BuildCodePointerPage(pointer, nullptr);
  alignas(8) uint8_t id[kPointerPageBytes];
  BuildIDPage(id, a, b, c);
  const uint32_t first = U16(pointer + 262);  // the first page after the code sections
  if (idByte2) id[2] = static_cast<uint8_t>(idByte2);
  // The 16-bit field at id + 36 holds the index of the block's last page, so the table's pages
  // and, for Hynix, the retry page are added to it. These changes must be finished before pages is
  // derived from it.
  if (tablePages) {
    id[216] = static_cast<uint8_t>(id[112] + 1);
    id[217] = 0;
    id[218] = static_cast<uint8_t>(tablePages);
    stcmd::PutU16(id + 36, U16(id + 36) + tablePages);
  }
  if (hynix) {
    stcmd::PutU16(id + 36, U16(id + 36) + 1u);
    // Index of the retry page, one before the last page; it matches the test for 'R' at pages - 2
    // in the loop and depends on the increment just above.
    stcmd::PutU16(id + 223, U16(id + 36) - 1u);
    // Space taken by the retry records in 4096-byte units, at 50 + 350 = 400 bytes per CE: 8 CEs
    // give 3200 / 4096 + 1 = 1, and 40 CEs give 4.
    id[225] = static_cast<uint8_t>(LogicalCes(f) * 400 / 4096 + 1);
  }
  const uint32_t pages = U16(id + 36) + 1u;
  // A code block longer than the flash block would be half written before its read-back fails.
  if (pages > f.PagePerBlock) {
    Log(1, "W35 FW code write refused: %u pages for a block of %u\n", pages, unsigned{f.PagePerBlock});
    return kCodeWriteNoImage;
  }
  if (fromCopies && (!PageCopies || PageCopyCount < pages)) {
    Log(1, "W35 FW code write refused: %u page copies for %u pages\n", PageCopyCount, pages);
    return kCodeWriteNoImage;
  }

  cmd->InitSQL();
  cmd->UseSQL(true);
  SQLCmd* sql = cmd->GetSQLCmd();
  // The sequencer writes the pages in SLC mode, which on two-bit flash reaches half the block.
  if (sequencer && sql && pages > sql->GroupPagesD1()) {
    Log(1, "W35 FW code write refused: %u pages for the %u SLC pages of a block\n", pages, sql->GroupPagesD1());
    return kCodeWriteNoImage;
  }
  if (hynix && sql) sql->SetHynixTLC16Mode(1);
  // This write's pointer page, every time: a page kept from an earlier write of another image
  // would name that image's sections in this block.
  if (pointerLater == 0) {
    if (!CodeBuffer) CodeBuffer = new uint8_t[kPointerPageBytes];
    std::memcpy(CodeBuffer, pointer, kPointerPageBytes);
  }
  CodeWriteHook();
  std::memset(id + 20, 0, 4);

  const uint32_t bytes = CodePageBufferBytes();
  std::vector<uint8_t> write(bytes), read(bytes);
  // Seed index 0 is sent once here and the loop adds the page's own seed, which together make the
  // pair that SendPageSeeds sends for a single page.
  if (sequencer) Dev_SetFWSeed(0, CodePageSeed());
  // Set after the refusals above, so a refused write leaves the count of the previous one in
  // place.
  CodePageCount = pages;
  // Replaces earlier copies with zeroed buffers of the full transfer size, because the loop copies
  // that many bytes into each. They belong to the object until FreePageCopies.
  if (readOnly) {
    FreePageCopies();
    PageCopies = new uint8_t*[pages];
    PageCopyCount = pages;
    for (uint32_t i = 0; i < pages; ++i) PageCopies[i] = new uint8_t[bytes]();
  }
  const uint8_t codeEcc = id[32];
  size_t offset = kSectionsAt;
  size_t section = 0;
  uint32_t remaining = SectionSize(image, 0);
  // Moves on to the next section that has data and stops at 6 when none is left. Sizes 40, 0, 10
  // go from section 0 straight to 2. The call before the loop handles an empty first section.
  const auto nextSection = [&] {
    while (remaining == 0 && section < 6) {
      ++section;
      remaining = section < 6 ? SectionSize(image, section) : 0;
    }
  };
  nextSection();
  int result = kCodeWriteOk;
  for (uint32_t p = 0; p < pages; ++p) {
    std::fill(write.begin(), write.end(), 0);
    std::fill(read.begin(), read.end(), 0);
    // Each set-up command shapes the page as the boot code reads it: one the drive refused
    // leaves a page that reads back alike here and does not boot.
    int setUp = 0;
    const auto keep = [&setUp](int r) {
      if (setUp == 0) setUp = r;
    };
    if (sequencer) {
      keep(Dev_SetFWSeed(p % 256, CodePageSeed()));
      keep(Dev_SetEccMode(kMode7));
      keep(SendFrameDummy(kMode7));
    }
    // The tests run in order and the first match wins. With first = 10, a two-page table and a
    // Hynix retry page, the block is I, H, C in pages 2 to 9, S 10, A 11, T 12 and 13, R 14 and P
    // 15.
    const uint8_t kind = p == 0                              ? 'I'
                         : p == 1                            ? 'H'
                         : p < first                         ? 'C'
                         : p == first                        ? 'S'
                         : p == first + 1                    ? 'A'
                         : p == pages - 1                    ? 'P'
                         : hynix && p == pages - 2           ? 'R'
                                                             : 'T';
    const bool smallPage = kind == 'I' || kind == 'H' || kind == 'S' || kind == 'P';
    // Replaces mode 7, set above for each sequencer page, with the mode from the ID page. Code
    // pages get the same change further down, so I, H, S and P are the kinds that stay in mode 7.
    if (kind == 'A' || kind == 'T' || kind == 'R') {
      keep(Dev_SetEccMode(codeEcc));
      keep(SendFrameDummy(codeEcc));
    }
    uint8_t count = 1, value = 0;
    uint32_t sectors = 0;
    if (kind == 'C' && section < kWrittenSections) {
      // A code page takes data from one section at most, so each section starts on a new page.
      // count is the number of 4096-byte frames used: 10 sectors are 5120 bytes and give 2. value
      // is taken before nextSection moves section on. Code pages without data to copy go out with
      // count 0.
      sectors = std::min<uint32_t>(remaining, 2u * f.PageSizeK);
      count = static_cast<uint8_t>((sectors * 512 + 4095) / 4096);
      value = static_cast<uint8_t>(section);
    } else if (kind == 'C') {
      count = 0;
    }
    if (sequencer) {
      if (UseSeedTable && kind != 'T' && kind != 'R') keep(Dev_SetFWSeedTable(static_cast<int>(p), SeedTable));
      if (kind == 'C') {
        keep(Dev_SetEccMode(codeEcc));
        keep(SendFrameDummy(codeEcc));
      }
    }
    alignas(8) uint8_t area[kSpareAreaBytes] = {};
    keep(PreparePageSpare(sequencer != 0, kind, count, value, area, write.data()));
    uint8_t* w = write.data();
    // Used for the I, A, T, R and P pages. Header, code and trailer pages come from the image even
    // when fromCopies is set.
    const uint8_t* copy = fromCopies ? PageCopies[p] : nullptr;
    switch (kind) {
      case 'I':
        std::memcpy(w, copy ? copy : id, kPointerPageBytes);
        break;
      case 'H':
        std::memcpy(w, image.data(), kHeaderPageBytes);
        break;
      case 'C':
        if (sectors) {
          std::memcpy(w, image.data() + offset, size_t(sectors) * 512);
          offset += size_t(sectors) * 512;
          remaining -= sectors;
          nextSection();
        }
        break;
      case 'S':
        // The length check in CodeWriteRefusal keeps these 2560 bytes inside the image.
        std::memcpy(w, image.data() + offset, kTrailerBytes);
        break;
      case 'A':
        if (copy) {
          std::memcpy(w, copy, kParameterPageBytes);
          break;
        }
        // PadPage is the base, and one of three parameter layouts is laid over it. The single
        // fields must follow, since they overwrite parts of those layouts: w[177] lies inside the
        // 256 bytes copied to offset 150 and replaces what came from parameters[155]. A page from
        // the copies skips all of this and is written as it was read.
        std::memcpy(w, PadPage, kParameterPageBytes);
        if (UseApParamCopy) {
          std::memcpy(w, ApParamCopy, kParameterBlockBytes);
        } else if (UseSeedTable) {
          std::memcpy(w + 516, parameters + 128, 256);
          std::memcpy(w + 1286, parameters + 64, 512);
        } else {
          std::memcpy(w + 150, parameters + 128, 256);
          std::memcpy(w + 1430, parameters + 32, 2);
          std::memcpy(w + 1434, parameters + 64, 512);
          w[2046] = parameters[2046];
        }
        w[177] = static_cast<uint8_t>(CodeWriteSettings[5]);
        w[2038] = f.FlhNumber;
        FillTimingParams(w, padRecord);
        break;
      case 'T': {
        // Table pages start at first + 2. A 20000-byte table gives 16384 bytes and then 3616. The
        // subtraction is unsigned, so at must stay below HynixTableLength.
        const uint32_t at = (p - first - 2) * pageBytes;
        const uint32_t piece = std::min(pageBytes, HynixTableLength - at);
        std::memcpy(w, copy ? copy : HynixTable + at, piece);
        break;
      }
      case 'R':
        if (copy) {
          std::memcpy(w, copy, pageBytes);
        } else {
          std::memcpy(w, d1Records, kD1RecordBytes * LogicalCes(f));
          std::memcpy(w + kD3RecordsAt, d3Records, kD3RecordBytes * LogicalCes(f));
        }
        // Runs for a copied page as well, so its last four bytes are cleared too.
        std::memset(w + kRetryPageEnd, 0, 4);
        break;
      default:
        std::memcpy(w, copy ? copy : pointer, kPointerPageBytes);
        break;
    }
    // With pointerLater at 0 the pointer page is neither written nor read here; it waits in
    // CodeBuffer. A read-only run that should capture this page needs a nonzero value, otherwise
    // its last copy stays zero.
    if (pointerLater == 0 && p == pages - 1) break;
    if (setUp != 0) {
      Log(1, "ce %2d ,blk %5d ,page %5d ,set-up refused (%d) \n", static_cast<int>(ce), static_cast<int>(block),
          static_cast<int>(p), setUp);
      result = kCodeWriteReadFailed;
      break;
    }
    // With the setting on, small pages are sent at three quarters of the page size: 13752 bytes
    // for a PageSize of 18336. This affects the sequencer path, as direct commands ignore length.
    const uint32_t length = smallPage && CodeWriteSettings[4] ? f.PageSize * 3 / 4 : f.PageSize;
    const int last = WriteAndReadPage(cmd, sequencer != 0, ce, block, p, w, read.data(), length, readOnly != 0, area);
    if (readOnly) {
      // The buffer is kept even if the read failed; the result below tells the caller so.
      std::memcpy(PageCopies[p], read.data(), bytes);
      if (last == 0)
        Log(1, "Read from Flash success! ce %2d ,blk %5d ,page %5d \n", static_cast<int>(ce), static_cast<int>(block),
            static_cast<int>(p));
    } else {
      int differing = 0;
      const bool differs = Utilities().DiffBitCheckPerK(w, read.data(), smallPage ? kSmallPageBytes : pageBytes,
                                                        kCodeCompareThreshold, nullptr, &differing);
      Log(1, "ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d \n", static_cast<int>(ce), static_cast<int>(block),
          static_cast<int>(p), differing);
      // A failed command takes precedence over differing data, because the next test overwrites
      // the result.
      if (last == 0 && differs) result = kCodeWriteMismatch;
    }
    if (last != 0) result = kCodeWriteReadFailed;
    if (result != kCodeWriteOk) break;
  }
  return result;
}
