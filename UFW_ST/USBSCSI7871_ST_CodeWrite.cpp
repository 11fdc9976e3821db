// The last pages of the 7871 class's own code write (USBSCSI7871_ST.h): the code-pointer page
// written and verified after the block's other pages, the dummy pages behind it, and the small
// helpers of the code-pointer page and the image header.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FH_Paramater.h"
#include "MemManager.h"
#include "USBSCSI7871_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "UFWCheck.h"

namespace {

constexpr uint8_t kCodeBlockMark[16] = {'C', 'O', 'D', 'E', ' ', 'B', 'L', 'O', 'C', 'K', 0x55, 0xAA, 0xAA, 0x55, 0x00, 0xFF};
constexpr size_t kSectionSizesAt = 128;
constexpr uint32_t kPointerPageBytes = 4096;
constexpr uint32_t kBlockTableAt = 272;
constexpr uint8_t kDummyByte = 0xAA;
constexpr uint8_t kMode7 = 7;
constexpr uint8_t kPatternAsGiven = 2;  // the leaf sends the buffer unchanged

uint16_t CodePageSeed() {
  return static_cast<uint16_t>(UFWSCSICmd::kDefaultFWSeed);
}

}  // namespace

uint32_t USBSCSI7871_ST::CodePageBufferBytes() const {
  const uint32_t rounded = (_FH->PageSize + 1023) / 1024 * 1024;
  // The code-pointer page is 4096 bytes whatever the page holds.
  return std::max({rounded, uint32_t(_FH->PageSizeK) * 1024 + kSpareGroupEntries * kInPageEntryBytes,
                   kPointerPageBytes});
}

void USBSCSI7871_ST::SendPageSeeds(uint32_t page) {
  Dev_SetFWSeed(0, CodePageSeed());
  Dev_SetFWSeed(page % 256, CodePageSeed());
}

void USBSCSI7871_ST::PreparePageSpare(bool sequencer, uint8_t type, uint8_t count, uint8_t value, uint8_t* area,
                                      uint8_t* buffer) {
  if (sequencer) {
    PrepareSpareBuf(area, type, count, value, kSpareAreaBytes);
    SetSpareData(area, kSpareAreaBytes / 2, 1);
  } else {
    FillSpareEntries(buffer + uint32_t(_FH->PageSizeK) * 1024, type, count, value);
  }
}

int USBSCSI7871_ST::SendReadSpare(uint8_t* area) {
  return SetSpareData(area + kSpareAreaBytes / 2, kSpareAreaBytes / 2, 0);
}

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

int USBSCSI7871_ST::WriteAndReadPage(USBSCSICmd_ST* cmd, bool sequencer, uint32_t ce, uint32_t block, uint32_t page,
                                     uint8_t* write, uint8_t* read, uint32_t length, bool readOnly, uint8_t* area) {
  if (!readOnly) WritePage(cmd, sequencer, ce, block, page, write, length);
  if (sequencer) {
    SQLCmd* sql = cmd->GetSQLCmd();
    if (!UFW_CHECK(sql != nullptr)) return 1;
    SendReadSpare(area);
    return static_cast<int>(sql->GroupReadDataD1(static_cast<uint8_t>(ce), block, page, 1, read, length, 1, 0));
  }
  return cmd->ST_DirectPageRead(1, cmd->GetHandle(), 0, 0, static_cast<uint8_t>(ce), static_cast<uint16_t>(block),
                                static_cast<uint16_t>(page), 1, 0, 0, 0, 0,
                                static_cast<int32_t>(CodePageBufferBytes()), read, false);
}

int USBSCSI7871_ST::WriteCPCode(uint8_t* content, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t,
                                uint8_t sequencer, uint8_t fromCopies) {
  // Without a page count there is no page to write, and the copies must hold the page.
  if (!UFW_CHECK(content != nullptr && cmd != nullptr) || !UFW_CHECK(CodePageCount > 0)) return kCodeWriteMismatch;
  const uint32_t p = CodePageCount - 1;
  if (fromCopies && !UFW_CHECK(PageCopies != nullptr && p < PageCopyCount)) return kCodeWriteMismatch;
  std::memset(content + 4, 0, 4);
  const uint32_t bytes = CodePageBufferBytes();
  std::vector<uint8_t> write(bytes, 0), read(bytes, 0);
  alignas(8) uint8_t area[kSpareAreaBytes] = {};
  if (sequencer) {
    SendPageSeeds(p);
    Dev_SetEccMode(kMode7);
    SendFrameDummy(kMode7);
    if (UseSeedTable) Dev_SetFWSeedTable(static_cast<int>(p), SeedTable);
  }
  PreparePageSpare(sequencer != 0, 'P', 1, 0, area, write.data());
  std::memcpy(write.data(), fromCopies ? PageCopies[p] : content, kPointerPageBytes);
  WriteAndReadPage(cmd, sequencer != 0, ce, block, p, write.data(), read.data(), _FH->PageSize * 3 / 4, false, area);
  int differing = 0;
  const bool failed =
      Utilities().DiffBitCheckPerK(write.data(), read.data(), kPointerPageBytes, kCodeCompareThreshold, nullptr, &differing);
  Log(1, "ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d \n", static_cast<int>(ce), static_cast<int>(block),
      static_cast<int>(p), differing);
  return failed ? kCodeWriteMismatch : kCodeWriteOk;
}

int USBSCSI7871_ST::WriteDummyCode(const void*, uint32_t ce, uint32_t block, USBSCSICmd_ST* cmd, uint32_t,
                                   uint8_t sequencer) {
  if (!UFW_CHECK(cmd != nullptr)) return 1;
  std::vector<uint8_t> write(CodePageBufferBytes(), kDummyByte);
  alignas(8) uint8_t area[kSpareAreaBytes] = {};
  int result = 0;
  for (uint32_t p = CodePageCount; p < _FH->PagePerBlock; ++p) {
    if (sequencer) {
      SendPageSeeds(p);
      if (UseSeedTable) Dev_SetFWSeedTable(static_cast<int>(p), SeedTable);
    }
    PreparePageSpare(sequencer != 0, 'P', 1, 0, area, write.data());
    // Every page is tried; the first failure is the answer.
    const int written = WritePage(cmd, sequencer != 0, ce, block, p, write.data(), _FH->PageSize * 3 / 4);
    if (result == 0) result = written;
  }
  Log(1, "Write Dummy Page, ce %2d ,blk %5d ,page %5d ~ page %5d \n", static_cast<int>(ce), static_cast<int>(block),
      static_cast<int>(CodePageCount), static_cast<int>(_FH->PagePerBlock));
  return result;
}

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

void USBSCSI7871_ST::BuildCPBuffer(uint8_t* page, uint32_t a, uint32_t b, uint32_t count) {
  const uint64_t at = kBlockTableAt + 4ull * a + 2ull * b;
  if (!UFW_CHECK(page != nullptr) || !UFW_CHECK(at + 2 <= kPointerPageBytes)) return;
  const uint8_t maker = _FH->maker();
  if ((maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL) && !_FH->bN48R) count *= 4;
  stcmd::PutU16(page + at, count);
}

void USBSCSI7871_ST::ParseCodeBlockHeader(const uint8_t* image) {
  if (!image || std::memcmp(image, kCodeBlockMark, sizeof kCodeBlockMark) != 0) return;
  for (size_t i = 0; i < 6; ++i)
    SectionSectors[i] = static_cast<uint16_t>(image[kSectionSizesAt + 2 * i] | image[kSectionSizesAt + 2 * i + 1] << 8);
  std::fill(std::begin(SectionCRC), std::end(SectionCRC), 0u);
}
