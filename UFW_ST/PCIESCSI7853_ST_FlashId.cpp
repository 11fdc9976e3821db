// The 7853 flash identification (override file, cache, burner and firmware reads, CE override),
// the flash parameters of the ID page, the AC timing table, the burner file names and three
// small helpers of the same family.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "FlashTables.h"
#include "PCIESCSI7853_ST.h"
#include "PageTemplates.h"
#include "USBSCSICmd_ST_Internal.h"
#include "UFWCheck.h"
#include "platform/win32.h"

namespace {

// Has no directory, so it is looked for in the current working directory of the process.
constexpr const char* kFakeFlashIdFile = "FAKE_FLASH_ID.bin";
constexpr uint8_t kOpDataIn = 0xD2;
constexpr uint8_t kFlashIdRead = 0x90;
constexpr int kFlashIdTimeout = 15;  // seconds
constexpr uint32_t kIdBytes = 8;

using stcmd::BitsPerCell;
using stcmd::PutU16;

// The boot code's flash-type code, first matching rule; -1 when none matches.
int FlashTypeCode(const FH_Paramater& f) {
  const uint8_t maker = f.maker();
  const bool toshiba = maker == FH_MAKER_TOSHIBA;
  const bool sandisk = maker == FH_MAKER_SANDISK;
  if (f.bTSB3D_G1) return 0;
  if (toshiba && (f.isBics3 || f.isBics3S || f.bTSB_F2)) return 1;
  if (f.bBiCS4 && sandisk) return 18;
  if (f.bTSB_EB && toshiba) return 3;
  if (f.bBiCS4 && toshiba) return 2;
  if (f.bB27C) return 20;
  if (f.isB16) return 4;
  if (f.bB17A) return 5;
  if (f.isBics3 && sandisk) return 6;
  if (f.bYMTC_MLC || f.bYMTC) return 7;
  if (f.bN18A) return 8;
  // The fifth ID byte splits bB27 parts: 0xA2 gives 9 here and 0xE6 gives 14 further down. Other
  // values fall on through the remaining rules.
  if (f.bB27 && f.id[4] == 0xA2) return 9;
  if (f.bN28A) return 10;
  if (toshiba && f.Design() == 0x15 && f.LevelCount() == 4) return 11;
  if (sandisk && f.Design() == 0x15 && f.LevelCount() == 4) return 12;
  if (f.bHynix3D_90) return 13;
  if (f.bB27 && f.id[4] == 0xE6) return 14;
  if (f.bB05A) return 15;
  if (f.bHynixV5) return 16;
  if (f.bHynixV6) return 17;
  if (f.bB36R) return 21;
  if (f.bB37R) return 19;
  if (f.bB47R) return 23;
  if (f.bQ4128A) return 22;
  return -1;
}

struct BurnerNames {
  const char* burner;
  const char* firmware;
};

// The first matching rule wins, as in FlashTypeCode, and every path returns a pair, so an unknown
// flash still gets names.
BurnerNames BurnerNamesFor(const FH_Paramater& f) {
  const uint8_t maker = f.maker();
  const bool toshibaOrSandisk = maker == FH_MAKER_TOSHIBA || maker == FH_MAKER_SANDISK;
  const BurnerNames plain = {"B7853", "B7853_FW.bin"};
  const BurnerNames tsb = {"B7853_TSB", "B7853_FW_TSB.bin"};
  const BurnerNames micron = {"B7853_MICRON", "B7853_FW_MICRON.bin"};
  if (f.bYMTC) return {"B7853_YMTC", "B7853_FW_YMTC.bin"};
  if (f.bTSB_EB) return tsb;
  if (toshibaOrSandisk && (f.bBiCS4 || f.bTSB3D_G1 || f.isBics3) && f.ED3()) return tsb;
  // Must stay above the Micron and Hynix rules: a match here settles on the plain names without
  // looking at those flags.
  if (toshibaOrSandisk && f.Design() == 0x15 && !f.ED3()) return plain;
  if (f.isB16 || f.bB17A || f.bN18A || f.bN28A) return micron;
  if (f.bHynix3D_90 || f.bHynixV5 || f.bHynixV6) return {"B7853_HYNIX", "B7853_FW_HYNIX.bin"};
  if (f.bB05A) return micron;
  // Of the types still left, only these five flags lead to the Micron names; everything else takes
  // the plain ones.
  if (!f.bB27 && !f.bB37R && !f.bB36R && !f.bB47R && !f.bQ4128A) return plain;
  return micron;
}

// Appends `tail` to the text in `buffer` without passing its end.
void AppendText(char* buffer, size_t capacity, const char* tail) {
  // The bounded length search copes with a buffer that has no terminator: used then equals the
  // capacity and nothing is appended. Otherwise snprintf cuts the tail to fit and terminates it.
  const size_t used = strnlen(buffer, capacity);
  if (used < capacity) std::snprintf(buffer + used, capacity - used, "%s", tail);
}

}  // namespace

// Fills a page of 16-byte entries, one per CE, from the first source that applies: the override
// file, the cache, or the drive. The CE override then reduces the page to one entry, except after
// the file, which returns early. The buffer must hold kFlashIdPageBytes.
int PCIESCSI7853_ST::NT_GetFlashExtendID(bool, HANDLE, char, uint8_t* buffer, uint8_t, uint8_t, uint8_t) {
  if (!UFW_CHECK(buffer != nullptr)) return 1;
  // A maker's test hook: the file stands in for the drive, which is not asked at all.
  if (FILE* fake = std::fopen(kFakeFlashIdFile, "rb")) {
    // A shorter file leaves the rest of the buffer as the caller had it.
    const size_t n = std::fread(buffer, 1, kFlashIdPageBytes, fake);
    std::fclose(fake);
    outputInfo("Warning: flash ID taken from %s (%d bytes), the drive was not asked\n", kFakeFlashIdFile,
               static_cast<int>(n));
    return 0;
  }

  SetAPKey();
  // The third character of this text picks the read command below, so an empty text calls for an
  // identify first. If its buffer cannot be allocated, the work goes on with the text as it
  // stands.
  if (FWVersionText[0] == 0) {
    std::unique_ptr<uint8_t[]> identify(new (std::nothrow) uint8_t[kIdentifyBytes]());
    if (identify) IdentifyController(identify.get(), kIdentifyBytes);
  }
  const bool fromBootOnly = GetPrivateProfileIntA("Sorting", "R53GetFlashIDFromBootONLY", 0, _iniPath) != 0;
  // An all-zero cache counts as empty, so no separate flag has to be kept in step with it.
  const bool cached = std::any_of(std::begin(FlashIdCache), std::end(FlashIdCache), [](uint8_t b) { return b != 0; });

  int result = 0;
  if (fromBootOnly && cached) {
    std::memcpy(buffer, FlashIdCache, kFlashIdPageBytes);
    outputInfo("R53 get ID from cache\n");
  } else {
    // The two reads answer in different layouts: the first already has the form the caller
    // expects, the second is packed and has to be spread out.
    if (FWVersionText[2] == 'B') {
      alignas(8) const uint8_t page[kPageBytes] = {0x06, 0x56};
      result = Issue512CdbCmd(page, buffer, kFlashIdPageBytes, kPageOutDataIn, _stTimeout);
    } else {
      uint8_t block[UFW_NVME_PARAM_BYTES] = {kFlashIdRead};
      alignas(8) uint8_t ids[kFlashIdPageBytes] = {};
      result = MyIssueNVMeCmd(block, kOpDataIn, kFromDrive, ids, kFlashIdPageBytes, kFlashIdTimeout, false);
      // One ID of 8 bytes per CE becomes one 16-byte entry; the answer's second half has no room.
      std::memset(buffer, 0, kFlashIdPageBytes);
      for (uint32_t ce = 0; ce < kFlashIdEntries; ++ce)
        std::memcpy(buffer + ce * kFlashIdEntryBytes, ids + ce * kIdBytes, kIdBytes);
    }
    // A page that did not arrive whole must not be answered from the cache later.
    if (result == 0) {
      // Stored before the CE override is applied, so the cache keeps all entries and a later call
      // can choose a different one.
      std::memcpy(FlashIdCache, buffer, kFlashIdPageBytes);
      if (fromBootOnly) {
        outputInfo("cache ID from boot code\n");
        DumpBuffer(FlashIdCache, kFlashIdPageBytes);
      }
    }
  }

  // -1 means no override. Any other value leaves a page with a single entry at position 0 and
  // zeros behind it.
  const int32_t override = GetCEOverride();
  if (override != -1) {
    uint32_t present[kFlashIdEntries];
    uint32_t count = 0;
    for (uint32_t e = 0; e < kFlashIdEntries; ++e) {
      const uint8_t* entry = buffer + e * kFlashIdEntryBytes;
      // The override counts only entries that hold an ID: with entries 0 and 2 present, override 1
      // picks entry 2.
      if (entry[0] && entry[1] && entry[0] != 0xFF) present[count++] = e;
    }
    // A position past the entries present takes the page's first entry.
    const uint32_t chosen =
        override >= 0 && static_cast<uint32_t>(override) < count ? present[override] : 0;
    uint8_t entry[kFlashIdEntryBytes];
    // Copied aside first, because the chosen entry lies in the very buffer that is cleared next.
    std::memcpy(entry, buffer + chosen * kFlashIdEntryBytes, kFlashIdEntryBytes);
    std::memset(buffer, 0, kFlashIdPageBytes);
    std::memcpy(buffer, entry, kFlashIdEntryBytes);
  }
  return result;
}

// The result is 0 with or without a matching row, so it does not tell them apart; without one the
// three outputs keep their old values.
int PCIESCSI7853_ST::GetACTimingTable(int clockMHz, uint32_t* tADL, uint32_t* tWHR, uint32_t* tWHR2) {
  if (!UFW_CHECK(tADL != nullptr && tWHR != nullptr && tWHR2 != nullptr)) return 0;
  struct Row {
    uint32_t adl, whr, whr2;
  };
  Row row;
  // Only this range and the one up to 50 are spans; 266, 333 and 400 must match exactly, and 51 to
  // 99 has no row.
  if (clockMHz >= 100 && clockMHz <= 200)
    row = {6, 1, 41};
  else if (clockMHz == 266)
    row = {11, 3, 55};
  else if (clockMHz == 333)
    row = {15, 4, 71};
  else if (clockMHz == 400)
    row = {21, 6, 90};
  else if (clockMHz <= 50)
    row = {6, 1, 1};
  else {
    outputInfo("GetACTimingTable:can't get table for flash clk %d Mhz", clockMHz);
    UFW_FAIL("0");
    return 0;
  }
  *tADL = row.adl;
  *tWHR = row.whr;
  *tWHR2 = row.whr2;
  return 0;
}

// Writes the flash fields of IDPage in place. Bytes it does not assign keep their value, so the
// page must be set up before this call.
void PCIESCSI7853_ST::FillIdPageFlashParams(uint32_t interfaceMode, uint32_t clockIndex, int32_t blockCount) {
  const FH_Paramater& f = *_FH;
  uint8_t* id = IDPage;
  const int clockMHz = static_cast<int>(LookupTableValue(clockIndex));

  std::memcpy(id + 256, f.id, 6);
  const int code = FlashTypeCode(f);
  // An unknown flash leaves the byte as it was rather than storing -1 as 0xFF.
  if (code >= 0) id[265] = static_cast<uint8_t>(code);

  // These bits are added by OR and never cleared here, so bits already in byte 266 survive.
  if (FH_IsTypeGroupA(&f)) id[266] |= 0x02;
  if (GetPrivateProfileIntA("R53", "GlobalRandomSeed", 1, _iniPath) != 0) id[266] |= 0x04;
  if (FH_IsTypeGroupB(&f)) id[266] |= 0x10;
  // A first value only: with the "1v2" key set, the same byte is written again further down.
  id[268] = f.bToggle() == 'T' ? 1 : 0;
  if (f.maker() == FH_MAKER_MICRON) id[267] = GetMicronTiming(clockMHz, static_cast<int>(interfaceMode), &f);

  // Each key set keeps its value; the table fills all three only when none is set.
  uint32_t tADL = GetPrivateProfileIntA("R53", "tADL", -1, _iniPath);
  uint32_t tWHR = GetPrivateProfileIntA("R53", "tWHR", -1, _iniPath);
  uint32_t tWHR2 = GetPrivateProfileIntA("R53", "tWHR2", -1, _iniPath);
  const uint32_t unset = static_cast<uint32_t>(-1);
  // The table is asked for half the clock, and the integer division lands on its exact rows: 533
  // gives 266, 667 gives 333 and 800 gives 400.
  if (tADL == unset && tWHR == unset && tWHR2 == unset) GetACTimingTable(clockMHz / 2, &tADL, &tWHR, &tWHR2);
  id[320] = static_cast<uint8_t>(tADL);
  id[321] = static_cast<uint8_t>(tWHR);
  id[322] = static_cast<uint8_t>(tWHR2);

  if (GetPrivateProfileIntA("Configuration", "1v2", 0, _iniPath) != 0) {
    // Ends as 0 outside type group C, 2 inside it, or 1 inside it when UART_ST is set. It replaces
    // the toggle value even when it is 0.
    uint8_t v = FH_IsTypeGroupC(FH_BOARD_1V2, &f) ? 1 : 0;
    if (v == 1 && GetPrivateProfileIntA("Sorting", "UART_ST", 0, _iniPath) == 0) v = 2;
    id[268] = v;
  }
  id[269] = static_cast<uint8_t>(interfaceMode);
  id[270] = static_cast<uint8_t>(clockIndex);

  // Has to run before the next four stores, since it fills the members they read.
  LoadFlashDrivingSettings();
  id[271] = static_cast<uint8_t>(FlashDriving);
  id[291] = static_cast<uint8_t>(FlashODT);
  id[292] = static_cast<uint8_t>(ControlDriving);
  id[293] = static_cast<uint8_t>(ControlODT);

  const uint32_t bits = BitsPerCell(f.LevelCount());
  // A blockCount of -1 stands for the flash table's own blocks per die; any other value is used as
  // given.
  const int32_t blocks = blockCount != -1 ? blockCount : static_cast<int32_t>(f.Block_Per_Die);
  // The plane count comes from the downloaded flash database and can be 0.
  const int32_t perPlane = f.Plane() ? blocks / f.Plane() : 0;
  id[272] = f.DieNumber;
  id[273] = f.Plane();
  PutU16(id + 274, static_cast<uint32_t>(perPlane));
  PutU16(id + 276, f.BlockPerDiePow2);
  PutU16(id + 278, f.PagePerBlock);
  // Pages per block times bits per cell: 256 pages at 3 bits are stored as 768. The field has 16
  // bits.
  PutU16(id + 280, f.PagePerBlock * bits);
  PutU16(id + 282, uint32_t(f.PageSizeK) * 1024);
  PutU16(id + 284, f.PageSize);
  id[286] = static_cast<uint8_t>(f.PageSizeK / 4);
  id[287] = static_cast<uint8_t>(bits);
}

// Builds the burner name in steps: base, "ATA" for that kind, then ".bin", so a YMTC flash there
// gives B7853_YMTCATA.bin. The firmware name is complete from the start and gets no suffix. Both
// buffers must hold kBurnerNameBytes.
int PCIESCSI7853_ST::GetBurnerFileNames(FH_Paramater* fh, char* burnerName, char* firmwareName) {
  if (!UFW_CHECK(burnerName != nullptr)) return 0;
  // Without flash parameters the suffixes go behind the text already in burnerName, which must
  // then be a terminated string.
  if (fh) {
    const BurnerNames names = BurnerNamesFor(*fh);
    std::snprintf(burnerName, kBurnerNameBytes, "%s", names.burner);
    if (firmwareName) std::snprintf(firmwareName, kBurnerNameBytes, "%s", names.firmware);
  }
  if (IsAtaKind()) AppendText(burnerName, kBurnerNameBytes, "ATA");
  AppendText(burnerName, kBurnerNameBytes, ".bin");
  return 0;
}

void PCIESCSI7853_ST::BuildScanBlockList(uint32_t* out, int32_t count, const FH_Paramater* fh) {
  if (!UFW_CHECK(out != nullptr && fh != nullptr) || count <= 0) return;
  uint32_t list[kScanListEntries];
  // Slots that the loop does not reach keep this value, which marks them as no block.
  std::fill(std::begin(list), std::end(list), 0xFFFFFFFFu);
  // Three runs of 30: upward from block 0, upward from the middle, downward from the last. With
  // 1000 blocks per die these are 0 to 29, 500 to 529 and 999 to 970.
  for (uint32_t i = 0; i < 30; ++i) {
    list[i] = i;
    list[30 + i] = fh->Block_Per_Die / 2 + i;
    list[60 + i] = fh->Block_Per_Die - 1 - i;
  }
  // A count above the list size is cut to it, and the caller's entries beyond that are not
  // written.
  std::copy_n(list, std::min<uint32_t>(static_cast<uint32_t>(count), kScanListEntries), out);
}

int PCIESCSI7853_ST::TsbOffsetValue(uint8_t value, const FH_Paramater* fh) {
  if (fh && fh->maker() == FH_MAKER_TOSHIBA &&
      (fh->isBics3 || fh->isBics3S || fh->bTSB_F2 || fh->bBiCS4 || fh->bTSB_EB))
    return static_cast<int>(value) - 0x2A;
  // Cannot be mistaken for an offset: a byte less 0x2A lies between -42 and 213.
  return -1000;
}

int PCIESCSI7853_ST::CountImagePages(const char* path, int32_t divisor) {
  if (!path || divisor <= 0) return -1;
  FILE* file = std::fopen(path, "rb");
  if (!file) return -1;
  // Zeroed because the read may come up short: sizes missing from a small file then count as 0.
  uint8_t header[kImageHeaderBytes] = {};
  std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  int pages = 5;
  for (int i = 0; i < 5; ++i) {
    // Five 16-bit values, low byte first, start at byte 128. Each is halved and then rounded up to
    // whole pages: 70 becomes 35, and with a divisor of 16 that is 2 pages plus 1 for the rest.
    // All five at 0 give the base count of 5.
    const int32_t kib = (header[128 + 2 * i] | header[129 + 2 * i] << 8) / 2;
    pages += kib / divisor + (kib % divisor ? 1 : 0);
  }
  return pages;
}
