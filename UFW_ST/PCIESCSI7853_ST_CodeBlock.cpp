// The 7853 code block on the flash: the firmware image written as one block of pages on every CE
// (ID page, header, code sections, trailer, code-pointer page, info block), the builders of its
// fixed pages, the spare records of the direct path, and the info block's settings with the
// offline test page.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "FlashTables.h"
#include "MemManager.h"
#include "NewSQLCmd.h"
#include "PCIESCSI7853_ST.h"
#include "PageTemplates.h"
#include "UFWCheck.h"
#include "USBSCSICmd_ST_Internal.h"
#include "VendorGuardValues.h"
#include "platform/win32.h"

namespace {

constexpr uint32_t kPageRound = 1024;
constexpr uint32_t kFrameBytes = 4096;
constexpr uint32_t kFrameOverhead = 4112;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kHeaderPageBytes = 1024;
constexpr uint32_t kFixedPageCompare = 4096;
constexpr uint32_t kSectionSizesAt = 128;
constexpr uint32_t kSearchBlocks = 128;
constexpr int kCompareThreshold = 10;  // bits per KiB
constexpr uint32_t kBlockListEntries = 8;
constexpr uint16_t kNoBlock = 0xFFFF;
constexpr uint32_t kSeedPages = 64;
constexpr uint8_t kFixedEccMode = 7;
constexpr uint32_t kParamBytes = 1024;
constexpr uint32_t kDumpBytes = 1024;
constexpr uint32_t kDirectSpareRecords = 4;
// The page sizes whose code pages the spare records (four frames) and the info page (8 KiB) fit.
constexpr uint32_t kMinCodePageK = 8;
constexpr uint32_t kMaxCodePageK = 16;
// Six sections of at most 65535 sectors, the header and the trailer: nothing of a longer file is read.
constexpr uint64_t kMaxImageBytes = PCIESCSI7853_ST::kImageHeaderBytes +
                                    uint64_t(PCIESCSI7853_ST::kImageSections) * 0xFFFF * kSectorBytes +
                                    PCIESCSI7853_ST::kImageTrailerBytes;

// Info block layout.
constexpr uint32_t kInfoMarkAt = 726;
constexpr char kInfoMark[] = "INFOBLOCK";
constexpr uint32_t kInfoWordAt = 7168;
constexpr uint32_t kEccModeAt = 526;
constexpr uint32_t kIdentityAt = 736;
constexpr uint32_t kIdentityBytes = 16;
constexpr uint32_t kFirstTableAt = 1024;
constexpr uint32_t kFirstTableMost = 1024;
constexpr uint32_t kSecondTableAt = 2048;
constexpr uint32_t kSecondTableMost = 2048;
constexpr int kTemperatureUnset = -999;
constexpr int kControllerMargin = 15;  // degrees the controller runs above the flash
constexpr uint8_t kTemperatureOp = '%';
constexpr uint8_t kSkippedItemOp = '?';
constexpr uint8_t kCacheModeA = 0x1B;
constexpr uint8_t kCacheModeB = 0x1C;

using stcmd::PutU32;

void putU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The sectors of section `s` as the image's header gives them.
uint32_t imageSection(const uint8_t* image, uint32_t s) {
  return getU16(image + kSectionSizesAt + 2 * s);
}

// Fields of the two spare records shared by both paths: marker, type-dependent bytes, the letter.
void fillSpareHead(uint8_t* r, uint8_t type, uint8_t index) {
  r[0] = 0xCB;
  r[1] = r[2] = r[3] = 0xFF;
  r[4] = (type == 'I' || type == 'P') ? 0x01 : 0x00;
  r[5] = type == 'C' ? index : type == 'I' ? 0x48 : type == 'P' ? 0x19 : 0x00;
  r[6] = type;
  r[7] = 0xFF;
}

// The pages a section of `sectors` takes in the code-pointer page: its KiB (the sectors halved,
// an odd last one dropped) in whole pages of `pageK` KiB.
uint32_t pointerPages(uint32_t sectors, uint32_t pageK) {
  const uint32_t kib = sectors / 2;
  return kib / pageK + (kib % pageK ? 1 : 0);
}

// The pages the page loop fills with a section: 2 x `pageK` sectors a page.
uint32_t copiedPages(uint32_t sectors, uint32_t pageK) {
  return (sectors + 2 * pageK - 1) / (2 * pageK);
}

// The whole file, at most kMaxImageBytes of it; empty when it cannot be read.
std::vector<uint8_t> readImage(FILE* file) {
  std::vector<uint8_t> image;
  uint8_t chunk[65536];
  size_t n;
  while (image.size() < kMaxImageBytes && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    image.insert(image.end(), chunk, chunk + std::min<uint64_t>(n, kMaxImageBytes - image.size()));
  return image;
}

}  // namespace

const uint8_t PCIESCSI7853_ST::kCodeBlockMark[kImageMarkBytes] = {'C', 'O',  'D',  'E',  ' ',  'B',  'L',  'O',
                                                                 'C', 'K',  0x55, 0xAA, 0xAA, 0x55, 0x00, 0xFF};

// ---- The pages ----

void PCIESCSI7853_ST::ParseCodeBlockHeader(const uint8_t* image) {
  if (!image || std::memcmp(image, kCodeBlockMark, kImageMarkBytes) != 0) return;
  for (uint32_t s = 0; s < kImageSections; ++s) SectionSectors[s] = static_cast<uint16_t>(imageSection(image, s));
  std::fill(std::begin(SectionCRC), std::end(SectionCRC), 0u);
}

uint32_t PCIESCSI7853_ST::FillSectionEntries(uint8_t* cp) const {
  // The page count halves the sectors before it rounds: a section of an odd sector count past a
  // whole page counts one page less than its data fills (the boot code reads it so). The page
  // size comes from the downloaded flash database and can be 0: no pages then.
  const uint32_t pageK = _FH->PageSizeK;
  uint32_t next = 2;
  for (uint32_t i = 0; i < kCodeSections; ++i) {
    uint8_t* e = cp + 384 + 16 * i;
    std::memset(e, 0, 16);
    const uint32_t sectors = SectionSectors[i];
    if (sectors == 0) continue;
    const uint32_t pages = pageK ? pointerPages(sectors, pageK) : 0;
    putU16(e, next);
    putU16(e + 2, pages);
    putU16(e + 4, sectors);
    PutU32(e + 8, SectionCRC[i]);
    next += pages;
  }
  return next;
}

void PCIESCSI7853_ST::FillSpareEntries(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t index) {
  static const uint8_t frameCodes[kDirectSpareRecords] = {0x90, 0xA0, 0xF0, 0xC0};
  if (!UFW_CHECK(buffer != nullptr)) return;
  for (uint32_t e = 0; e < count; ++e) {
    uint8_t* r = buffer + kDirectSpareRecordBytes * e;
    std::memset(r, 0, kDirectSpareRecordBytes);
    fillSpareHead(r, type, index);
    r[13] = e < kDirectSpareRecords ? frameCodes[e] : frameCodes[0];
  }
}

void PCIESCSI7853_ST::BuildCodePointerPage(uint8_t* out, const uint16_t* blockList) {
  if (!UFW_CHECK(out != nullptr && blockList != nullptr)) return;
  uint8_t* cp = CPdata;
  cp[0] = 'C';
  cp[1] = 'P';
  cp[2] = 0x01;
  putU16(cp + 8, 1);
  cp[11] = 1;
  cp[16] = 0;
  cp[256] = cp[257] = 0;
  const uint8_t second = static_cast<uint8_t>(SectionSectors[1]);
  cp[258] = static_cast<uint8_t>(second / 64);
  cp[259] = second;
  putU16(cp + 260, 1);
  cp[264] = 0;
  cp[265] = 5;
  cp[266] = 0x40;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    putU16(cp + 272 + 4 * slot, blockList[0]);
    putU16(cp + 274 + 4 * slot, blockList[1]);
  }
  const uint32_t next = FillSectionEntries(cp);
  putU16(cp + 262, next);
  PutU32(cp + 4, 0);
  putU16(IDPage + 36, next + 1);
  std::memcpy(out, cp, kCodePointerPageBytes);
}

void PCIESCSI7853_ST::BuildIDPage(uint8_t* out, uint32_t interfaceMode, uint32_t clockIndex, int32_t blockCount) {
  if (!UFW_CHECK(out != nullptr)) return;
  const FH_Paramater& f = *_FH;
  uint8_t* id = IDPage;
  const bool board1v2 = GetPrivateProfileIntA("Configuration", "1V2", 0, _iniPath) != 0;
  const bool micron1v2 = f.bB17A || f.bB27 || f.bB36R || f.bB37R || f.bB47R || f.bQ4128A;
  const bool toshiba = f.maker() == FH_MAKER_TOSHIBA;
  const bool flash1v2 = board1v2 && (micron1v2 || (toshiba && (f.bBiCS4 || f.bTSB_EB)));

  id[0] = 'I';
  id[1] = 'D';
  id[2] = 0x01;
  id[3] = id[4] = '3';
  id[5] = id[6] = flash1v2 ? '3' : 0;
  id[7] = flash1v2 ? 2 : 0;
  std::memset(id + 20, 0, 4);
  id[24] = static_cast<uint8_t>(LogTwo(uint32_t(f.PageSizeK) * 1024 / kSectorBytes));
  id[25] = static_cast<uint8_t>(LogTwo(f.PagePerBlock));
  const uint32_t frames = f.PageSize / kFrameBytes;
  id[26] = static_cast<uint8_t>(frames);
  std::memset(id + 27, 0, 4);
  // A frame below the ECC overhead wraps to a large count, which takes the strongest mode.
  if (frames > 0)
    id[32] = static_cast<uint8_t>(f.PageSize / frames < kFrameOverhead ? 7 : EccModeBySize(int32_t(f.PageSize)));
  id[33] = '3';
  id[34] = 0;
  id[35] = f.bHynix3D ? 0xDA : 0xA2;
  id[38] = id[39] = 0;
  if (!flash1v2) {
    std::memset(id + 40, 0, 6);
  } else if (f.bB17A) {
    const uint8_t v[6] = {0xEF, 0x01, 0x21, 0x00, 0x00, 0x00};
    std::memcpy(id + 40, v, 6);
  } else if (toshiba && f.bBiCS4) {
    const uint8_t v[6] = {0xEF, 0x80, 0x00, 0x00, 0x00, 0x00};
    std::memcpy(id + 40, v, 6);
  }
  putU16(id + 46, flash1v2 ? 16 : 0);
  id[56] = 0;
  id[57] = flash1v2 ? '3' : 0;
  id[58] = 3;
  id[59] = id[60] = 0;
  id[61] = '3';
  id[62] = id[63] = 0;
  id[69] = id[70] = id[71] = 0;
  putU16(id + 98, 0);
  FillIdPageFlashParams(interfaceMode, clockIndex, blockCount);
  std::memcpy(out, id, kIdPageBytes);
}

// ---- The info block and the offline page ----

int PCIESCSI7853_ST::FillInfoBlockSettings(USBSCSICmd_ST* logObject, const FH_Paramater* fh, uint8_t* infoBlock,
                                           const uint8_t* identity, const uint8_t* firstTable,
                                           const uint8_t* secondTable) {
  if (!logObject || !infoBlock || !fh || !identity) {
    UFW_FAIL("pOutput!=NULL && pInfoBlock!=NULL");
    return -1;
  }
  if (infoBlock[kInfoWordAt] == 0xFF && infoBlock[kInfoWordAt + 1] == 0xFF && infoBlock[kInfoWordAt + 2] == 0xFF &&
      infoBlock[kInfoWordAt + 3] == 0xFF) {
    UFW_FAIL("*(DWORD*)&pInfoBlock[7168]!=0xFFFFFFFF");
    PutU32(infoBlock + kInfoWordAt, 0);
  }
  if (std::memcmp(infoBlock + kInfoMarkAt, kInfoMark, sizeof kInfoMark - 1) != 0) {
    UFW_FAIL("memcmp(&pInfoBlock[726],\"INFOBLOCK\",9)==0");
    return -1;
  }
  // A page size without a whole frame has no ECC mode the drive could take.
  const int eccMode = EccModeBySize(static_cast<int32_t>(fh->PageSize));
  if (eccMode < 0) {
    logObject->outputInfo("info block: a %u-byte page has no whole ECC frame", fh->PageSize);
    return -1;
  }

  struct Setting {
    uint32_t at;
    const char* key;
    int fallback;
  };
  static const Setting settings[] = {
      {528, "EccThresholdD1", 60}, {529, "EccThreshold", 60},     {530, "DCmode", 0},
      {534, "RetryRead", 1},       {540, "KeepRetryLevel", 0},    {541, "EccThresholdRRD1", 50},
      {542, "EccThresholdRR", 50}, {543, "ScanWindowsThreshold", 0},
  };
  for (const Setting& s : settings)
    infoBlock[s.at] = static_cast<uint8_t>(GetPrivateProfileIntA("R53", s.key, s.fallback, _iniPath));
  infoBlock[535] = 1;
  infoBlock[545] = static_cast<uint8_t>(_FH->DieNumber + 2);

  struct Table {
    const uint8_t* source;
    uint32_t headerAt, dataAt, most;
    const char* check;
  };
  const Table tables[2] = {{firstTable, 536, kFirstTableAt, kFirstTableMost, "dwTable1Size<=1024"},
                           {secondTable, 538, kSecondTableAt, kSecondTableMost, "dwTable2Size<=2048"}};
  for (const Table& t : tables) {
    const uint8_t count = t.source ? t.source[0] : 0;
    const uint8_t size = t.source ? t.source[1] : 0;
    infoBlock[t.headerAt] = count;
    infoBlock[t.headerAt + 1] = size;
    uint32_t bytes = uint32_t(count) * size;
    if (bytes > t.most) {
      UFW_FAIL(t.check);
      bytes = t.most;
    }
    if (bytes) std::memcpy(infoBlock + t.dataAt, t.source + 2, bytes);
  }

  infoBlock[kEccModeAt] = static_cast<uint8_t>(eccMode);
  std::memcpy(infoBlock + kIdentityAt, identity, kIdentityBytes);
  ApplyOfflineSettings(logObject, infoBlock);
  return 0;
}

int PCIESCSI7853_ST::ApplyOfflineSettings(USBSCSICmd_ST* logObject, uint8_t* page) {
  if (!logObject || !page) {
    UFW_FAIL("pOutput!=NULL && pPage!=NULL");
    return -1;
  }
  int temperature = static_cast<int>(GetPrivateProfileIntA("R53", "Temperature", kTemperatureUnset, _iniPath));
  const bool checkController = GetPrivateProfileIntA("R53", "isCheckCTL_temperature", 1, _iniPath) != 0;
  logObject->outputInfo("Offline Target Temperature=%d, isCheckCTL=%d", temperature, checkController ? 1 : 0);
  if (temperature != kTemperatureUnset) {
    if (checkController) temperature += kControllerMargin;
    // The script's items: '%' and its operand, then one byte more; '?' and four bytes.
    uint32_t at = 0;
    while (at < kOfflinePageBytes) {
      if (page[at] == kTemperatureOp) {
        page[at + 1] = static_cast<uint8_t>(temperature);
        at += 3;
      } else if (page[at] == kSkippedItemOp) {
        at += 5;
      } else {
        ++at;
      }
    }
  }
  uint32_t mode = GetPrivateProfileIntA("R53", "D3D4CacheWriteMode", 0, _iniPath);
  if (mode == 0 && (_FH->bN18A || _FH->bN28A)) mode = 2;
  if (mode == 1 || mode == 2) {
    const uint8_t from = mode == 2 ? kCacheModeB : kCacheModeA;
    const uint8_t to = mode == 2 ? kCacheModeA : kCacheModeB;
    std::replace(page, page + kOfflinePageBytes, from, to);
  }
  logObject->outputInfo("Offline INFO Page:");
  logObject->DumpBuffer(page, kOfflinePageBytes);
  return 0;
}

// ---- The code block ----

namespace {

// What one code-block write holds: the image, the page buffers, the object that sends.
struct CodeWrite {
  USBSCSICmd_ST& cmd;
  PCIESCSI7853_ST* spareSender;  // the sequencer path's spare marks; null outside it
  SQLCmd* sequencer;
  HANDLE handle;
  const FH_Paramater& fh;
  uint32_t pageBuffer;  // bytes a page moves: PageSize rounded up to 1 KiB
  std::unique_ptr<uint8_t[]> write, read;
  std::vector<uint8_t> image;

  // One page on one CE, read back into the cleared read buffer: whether it came back within the
  // threshold over `compare` bytes (a command that failed counts as a failed compare); `diff`
  // the bits that differ.
  bool writeAndCompare(uint8_t ce, uint16_t block, uint16_t page, const uint8_t* data, uint32_t compare, int& diff) {
    std::memset(read.get(), 0, pageBuffer);
    bool sent;
    if (sequencer) {
      sent = sequencer->GroupWriteD1(ce, block, page, 1, const_cast<uint8_t*>(data), int32_t(fh.PageSize), 2, 1, 0) == 0;
      uint8_t* marks = PCIESCSI7853_ST::SpareMarkBuffer();
      sent = spareSender->SetSpareData(marks + PCIESCSI7853_ST::kSpareHalfBytes, PCIESCSI7853_ST::kSpareHalfBytes, 0) ==
                 0 &&
             sent;
      sent = sequencer->GroupReadDataD1(ce, block, page, 1, read.get(), fh.PageSize, 1, 0) == 0 && sent;
    } else {
      sent = cmd.ST_DirectPageWrite(1, handle, 0, 0, ce, block, page, 1, 0, 0, 0, int32_t(pageBuffer), 0,
                                    const_cast<uint8_t*>(data), 0, 0, 0, 0, 0, false) == 0;
      sent = cmd.ST_DirectPageRead(1, handle, 0, 0, ce, block, page, 1, 0, 0, 0, 0, int32_t(pageBuffer), read.get(),
                                   false) == 0 &&
             sent;
    }
    int most = 0;
    diff = 0;
    const bool failed = Utilities().DiffBitCheckPerK(data, read.get(), compare, kCompareThreshold, &most, &diff);
    return sent && !failed;
  }

  bool erase(uint8_t ce, uint16_t block) {
    return cmd.ST_DirectOneBlockErase(1, handle, 0, 1, ce, block, 0, 0, nullptr, 0) == 0;
  }

  // The first of the first 128 blocks that keeps the test page on every page of every CE; each
  // tested block is left erased. -1 when none does. A block the search passes over is erased on
  // every CE, the ones after the CE that failed it too: the boot code takes the first block that
  // checks, and an earlier code block left there would run instead of the new one. `unclean`
  // names the CEs on which such a block did not take its erase.
  int findBlock(const uint8_t* testPage, uint32_t pages, std::vector<bool>& unclean) {
    const uint32_t compare = uint32_t(fh.PageSizeK) * 1024;
    for (uint32_t k = 0; k < kSearchBlocks; ++k) {
      bool good = true;
      const uint16_t block = static_cast<uint16_t>(k);
      std::vector<bool> erased(fh.FlhNumber, false);
      for (uint32_t c = 0; c < fh.FlhNumber; ++c) {
        const uint8_t ce = static_cast<uint8_t>(c);
        if (!good) {
          erased[c] = erase(ce, block);
          continue;
        }
        erase(ce, block);
        for (uint32_t p = 0; p < pages && good; ++p) {
          int diff = 0;
          good = writeAndCompare(ce, block, static_cast<uint16_t>(p), testPage, compare, diff);
          if (diff)
            cmd.outputInfo("ce %2d ,blk %5d ,page %5d ,PageDiff=%d", int(c), int(k), int(p), diff);
        }
        erased[c] = erase(ce, block);
      }
      if (good) return static_cast<int>(k);
      for (uint32_t c = 0; c < fh.FlhNumber; ++c) {
        if (erased[c]) continue;
        cmd.outputInfo("ce %2d ,blk %5d ,erase fail", int(c), int(k));
        unclean[c] = true;
      }
    }
    return -1;
  }
};

}  // namespace

int PCIESCSI7853_ST::Dev_WriteCodeBlock(const char* imagePath, const char* infoDumpPath, USBSCSICmd_ST* cmd,
                                        uint8_t* apBlock, uint8_t* infoBlock, uint32_t, int32_t blockCount,
                                        uint32_t clockIndex, uint32_t interfaceMode, uint32_t, const uint8_t* tableA,
                                        const uint8_t* tableB, uint32_t, uint32_t, uint32_t, uint32_t,
                                        uint8_t sequencerMode) {
  if (!cmd || !apBlock || !infoBlock) {
    UFW_FAIL("pCmd!=NULL && pAPParam!=NULL && pInfoBlock!=NULL");
    return 1;
  }
  const FH_Paramater& fh = *_FH;
  const bool info8K = GetPrivateProfileIntA("R53", "InFoPage8K", 1, _iniPath) != 0;
  const int board1v2 = static_cast<int>(GetPrivateProfileIntA("Configuration", "1V2", 0, _iniPath));
  const HANDLE handle = cmd->GetHandle();
  SQLCmd* sequencer = cmd->GetSQLCmd();

  FH_FlashClockCaps caps;
  FH_GetFlashClockCaps(&caps, board1v2 ? FH_BOARD_1V2 : FH_BOARD_1V8, &fh);
  const int clk = static_cast<int>(LookupTableValue(clockIndex));
  const int32_t limits[4] = {caps.LegacyMax, caps.T1Max, caps.T2Max, caps.T3Max};
  if (interfaceMode < 4 && limits[interfaceMode] < clk) {
    cmd->outputInfo("flash ability check fail: interface=%d clk=%d board1v2=%d", int(interfaceMode), clk, board1v2);
    cmd->outputInfo("LegacyMax=%d, T1Max=%d, T2Max=%d, T3Max=%d", caps.LegacyMax, caps.T1Max, caps.T2Max,
                    caps.T3Max);
    if (GetPrivateProfileIntA("R53", "SkipCheckFlashAbility", 0, _iniPath) == 0) return 1;
  }
  // A code page holds at most four frames of spare records and the info page needs 8 KiB: other
  // layouts would run past the page buffers.
  if (fh.PageSizeK < kMinCodePageK || fh.PageSizeK > kMaxCodePageK || fh.Plane() == 0 || fh.PageSize < kFrameBytes ||
      fh.PageSize < uint32_t(fh.PageSizeK) * 1024) {
    cmd->outputInfo("code block: the flash's page layout (%u KiB, %u bytes, %u planes) cannot carry it",
                    fh.PageSizeK, fh.PageSize, fh.Plane());
    return 1;
  }
  // Without a CE nothing would be written, yet the page loop would answer success.
  if (fh.FlhNumber == 0) {
    cmd->outputInfo("code block: the flash has no CE");
    return 1;
  }

  // An info block the settings refused (no "INFOBLOCK") is no block the boot code can take.
  if (FillInfoBlockSettings(cmd, &fh, infoBlock, reinterpret_cast<const uint8_t*>(vendorguard::kInfoBlockToolIdentity),
                            tableA, tableB) != 0)
    return 1;

  const uint32_t pageBuffer = (fh.PageSize + kPageRound - 1) / kPageRound * kPageRound;
  // Room behind the page for the spare records when the page has no spare area of its own.
  const uint32_t allocated = pageBuffer + kDirectSpareRecords * kDirectSpareRecordBytes;
  CharMemMgr testPage(static_cast<int>(pageBuffer), 1);
  testPage.Rand(true);
  std::memcpy(testPage.Data(), "DUMMY", 5);
  // Past the page the buffer is padding to whole KiB, which the drive takes only as zeros.
  std::memset(testPage.Data() + fh.PageSize, 0, pageBuffer - fh.PageSize);

  const bool bySequencer = sequencerMode != 0;
  PCIESCSI7853_ST* spareSender = bySequencer ? dynamic_cast<PCIESCSI7853_ST*>(cmd) : nullptr;
  CodeWrite w{*cmd, spareSender, bySequencer ? sequencer : nullptr, handle, fh, pageBuffer, {}, {}, {}};
  int result = 0;
  FILE* file = nullptr;
  uint16_t blockList[kBlockListEntries];
  std::fill(std::begin(blockList), std::end(blockList), kNoBlock);
  char firmwareName[kBurnerNameBytes] = {};
  const char* name = imagePath;

  auto run = [&]() -> int {
    // The sequencer path's spare marks go through this command set's own command.
    if (bySequencer && (!sequencer || !spareSender)) return -1;
    if (!name) {
      char burnerName[kBurnerNameBytes] = {};
      GetBurnerFileNames(_FH.get(), burnerName, firmwareName);
      name = firmwareName;
    }
    cmd->outputInfo("R53 RDT file name=%s", name);
    file = std::fopen(name, "rb");
    if (!file) return 1;
    w.image = readImage(file);
    std::fclose(file);
    file = nullptr;
    const uint8_t* image = w.image.data();
    // Every copy below reads the image: it must hold the header page, its sections and the trailer.
    uint64_t needed = kImageHeaderBytes + kImageTrailerBytes;
    if (w.image.size() >= kHeaderPageBytes)
      for (uint32_t s = 0; s < kCodeSections; ++s) needed += uint64_t(imageSection(image, s)) * kSectorBytes;
    if (w.image.size() < kHeaderPageBytes || w.image.size() < needed ||
        std::memcmp(image, kCodeBlockMark, kImageMarkBytes) != 0) {
      cmd->outputInfo("R53 RDT file %s is no code block image (%u bytes)", name, unsigned(w.image.size()));
      return 1;
    }
    // The boot code loads each section from the pages the code-pointer page gives it, while the
    // page loop fills whole pages: a section whose odd last sector spills onto one more page
    // would move every later page. And the whole code block must fit one block.
    uint32_t blockPages = 5;  // ID, header, trailer, code-pointer and info pages
    for (uint32_t s = 0; s < kCodeSections; ++s) {
      const uint32_t sectors = imageSection(image, s);
      const uint32_t given = pointerPages(sectors, fh.PageSizeK);
      if (copiedPages(sectors, fh.PageSizeK) != given) {
        cmd->outputInfo("R53 RDT file %s: section %u of %u sectors does not fill the %u pages it is given", name,
                        unsigned(s), unsigned(sectors), unsigned(given));
        return 1;
      }
      blockPages += given;
    }
    if (blockPages > fh.PagePerBlock) {
      cmd->outputInfo("R53 RDT file %s: a code block of %u pages does not fit a block of %u", name,
                      unsigned(blockPages), unsigned(fh.PagePerBlock));
      return 1;
    }
    // The sequencer writes the block's pages in SLC mode, which on two-bit flash reaches half of
    // them: a page past that would fail only after every CE's old code block was erased.
    if (bySequencer && blockPages > sequencer->GroupPagesD1()) {
      cmd->outputInfo("R53 RDT file %s: a code block of %u pages does not fit the %u SLC pages of a block", name,
                      unsigned(blockPages), unsigned(sequencer->GroupPagesD1()));
      return 1;
    }

    ParseCodeBlockHeader(image);
    w.write.reset(new (std::nothrow) uint8_t[allocated]());
    w.read.reset(new (std::nothrow) uint8_t[allocated]());
    if (!w.write || !w.read) return 1;
    alignas(8) uint8_t codePointer[kCodePointerPageBytes];
    alignas(8) uint8_t idPage[kIdPageBytes];
    BuildCodePointerPage(codePointer, blockList);
    BuildIDPage(idPage, interfaceMode, clockIndex, blockCount);
    if (infoDumpPath) {
      if (FILE* dump = std::fopen(infoDumpPath, "wb")) {
        std::fwrite(infoBlock, 1, kOfflinePageBytes, dump);
        std::fclose(dump);
      }
    }
    CodeWriteHook();
    std::memset(idPage + 20, 0, 4);
    const uint8_t codeEcc = idPage[32];
    // Nothing is erased yet: a seed, ECC mode or spare mark the drive refuses now leaves the old
    // code block whole. The settings go in the order of a page (seed, ECC modes, then the two
    // halves of the marks) and end as the first page sets them: the code pages' mode (the info
    // page takes it or the fixed one), the fixed mode, then the ID page's marks.
    if (bySequencer) {
      const bool seed = cmd->Dev_SetFWSeed(0, kDefaultFWSeed) == 0;
      bool taken = seed && cmd->Dev_SetEccMode(codeEcc) == 0 && cmd->Dev_SetEccMode(kFixedEccMode) == 0;
      if (taken) {
        uint8_t* marks = SpareMarkBuffer();
        PrepareSpareBuf(marks, 'I', 1, 0, kSpareMarkBytes);
        taken = spareSender->SetSpareData(marks, kSpareHalfBytes, 1) == 0 &&
                spareSender->SetSpareData(marks + kSpareHalfBytes, kSpareHalfBytes, 0) == 0;
      }
      if (!taken) {
        cmd->outputInfo(seed ? "code block: the ECC mode or spare marks were refused" : "code block: the seed was refused");
        return 1;
      }
    }
    // Whether the seed, ECC mode and spare marks since the last page were all taken: a page
    // written under a refused one is not the page the boot code reads.
    bool prepared = true;

    const uint32_t pages = getU16(idPage + 36) + 2u;
    uint32_t left = imageSection(image, 0);
    uint32_t section = 0;
    uint32_t offset = 0;
    cmd->outputInfo("ID PAGE:");
    cmd->DumpBuffer(idPage, kDumpBytes);
    // Without raw access the pages would not reach the flash as written; nothing is erased yet.
    if (cmd->SetParameterForUpdate(handle, apBlock) != 0) {
      cmd->outputInfo("code block: the parameter block was refused");
      return 1;
    }

    uint16_t block = 0;
    std::vector<bool> unclean(fh.FlhNumber, false);
    if (!bySequencer) {
      const int found = w.findBlock(testPage.Data(), pages, unclean);
      if (found < 0) {
        cmd->outputInfo("can't find vaild code block, abort");
        return -1;
      }
      block = static_cast<uint16_t>(found);
    }
    blockList[0] = blockList[1] = static_cast<uint16_t>(block << FH_GetClockMode(&fh));
    BuildCodePointerPage(codePointer, blockList);

    const uint32_t codeK = fh.PageSizeK;
    const uint32_t spareAt = codeK * 1024;
    std::vector<bool> failed(fh.FlhNumber, false);
    // The sequencer path has no search that leaves the block erased: an earlier code block there
    // would fail every read-back.
    if (bySequencer) {
      for (uint32_t c = 0; c < fh.FlhNumber; ++c) {
        if (w.erase(static_cast<uint8_t>(c), block)) continue;
        cmd->outputInfo("ce %2d ,blk %5d ,erase fail", int(c), int(block));
        failed[c] = true;
      }
    }
    for (uint32_t p = 0; p < pages; ++p) {
      uint8_t* data = w.write.get();
      std::memset(data, 0, allocated);
      std::memset(w.read.get(), 0, allocated);
      if (bySequencer) {
        prepared = cmd->Dev_SetFWSeed(p % kSeedPages, kDefaultFWSeed) == 0 && prepared;
        prepared = cmd->Dev_SetEccMode(kFixedEccMode) == 0 && prepared;
      }
      auto spare = [&](uint8_t type, uint8_t count, uint8_t index) {
        if (bySequencer) {
          uint8_t* marks = SpareMarkBuffer();
          PrepareSpareBuf(marks, type, count, index, kSpareMarkBytes);
          prepared = spareSender->SetSpareData(marks, kSpareHalfBytes, 1) == 0 && prepared;
        } else {
          FillSpareEntries(data + spareAt, type, count, index);
        }
      };
      uint32_t compare = kFixedPageCompare;
      if (p == 0) {
        std::memcpy(data, idPage, kIdPageBytes);
        spare('I', 1, 0);
      } else if (p == 1) {
        std::memcpy(data, image, kHeaderPageBytes);
        offset = kImageHeaderBytes;
        spare('H', 1, 0);
      } else if (p + 3 == pages) {
        std::memcpy(data, image + offset, kImageTrailerBytes);
        spare('S', 1, 0);
        FillSpareEntries(data + spareAt, 'S', 1, 0);
      } else if (p + 2 == pages) {
        std::memcpy(data, codePointer, kCodePointerPageBytes);
        spare('P', 1, 0);
      } else if (p + 1 == pages) {
        std::memcpy(data, infoBlock, kInfoBlockBytes);
        compare = kInfoBlockBytes;
        if (bySequencer) {
          prepared = cmd->Dev_SetEccMode(info8K ? codeEcc : kFixedEccMode) == 0 && prepared;
          prepared = cmd->Dev_SetFWSeed(p, kDefaultFWSeed) == 0 && prepared;
        }
      } else {
        compare = codeK * 1024;
        if (section < kCodeSections) {
          uint32_t m = left;
          if (left > codeK * 2) {
            m = codeK * 2;
            left -= m;
          } else {
            left = 0;
          }
          std::memcpy(data, image + offset, size_t(m) * kSectorBytes);
          const uint8_t frames = static_cast<uint8_t>((m * kSectorBytes + kFrameBytes - 1) / kFrameBytes);
          if (bySequencer) prepared = cmd->Dev_SetEccMode(codeEcc) == 0 && prepared;
          spare('C', frames, static_cast<uint8_t>(section));
          offset += m * kSectorBytes;
          while (left == 0 && section < kImageSections) {
            ++section;
            left = section < kImageSections ? imageSection(image, section) : 0;
          }
        }
      }

      for (uint32_t c = 0; c < fh.FlhNumber; ++c) {
        // A CE whose block failed a page is out of this code block.
        if (failed[c]) continue;
        bool good = false;
        if (prepared) {
          int diff = 0;
          good = w.writeAndCompare(static_cast<uint8_t>(c), block, static_cast<uint16_t>(p), data, compare, diff);
          cmd->outputInfo("ce %2d ,blk %5d ,page %5d ,writeCodePageDiff=%d", int(c), int(block), int(p), diff);
        } else {
          cmd->outputInfo("ce %2d ,blk %5d ,page %5d ,seed, ECC mode or spare refused", int(c), int(block), int(p));
        }
        if (!good) {
          w.erase(static_cast<uint8_t>(c), block);
          failed[c] = true;
        }
      }
      prepared = true;
    }
    const bool anyFailed = std::find(failed.begin(), failed.end(), true) != failed.end();
    const bool anyUnclean = std::find(unclean.begin(), unclean.end(), true) != unclean.end();
    return anyFailed || anyUnclean ? 2 : 0;
  };

  result = run();
  if (file) std::fclose(file);
  // The caller's block as it came: the raw access ends with it.
  alignas(8) uint8_t restore[kParamBytes];
  std::memcpy(restore, apBlock, kParamBytes);
  if (cmd->ST_SetGet_Parameter(1, handle, 0, 1, restore) != 0) {
    // The drive stays in raw access: whatever was written, the write has not ended as promised.
    cmd->outputInfo("code block: the caller's parameter block was not taken back");
    if (result == 0) result = 2;
  }
  return result;
}
