// The pages the 7871 class builds for its own sequencer code write (USBSCSI7871_ST.h): the spare
// entries that mark each page's kind, the per-frame dummy counts and their 'W' command, the ID
// page and the code-pointer page; and the page-header read of a firmware block through the
// sequencer.
#include <algorithm>
#include <cstring>

#include "FH_Paramater.h"
#include "MemManager.h"
#include "PageTemplates.h"
#include "USBSCSI7871_ST.h"
#include "USBSCSICmd_ST_Internal.h"
#include "UFWCheck.h"
#include "VendorGuardValues.h"
#include "platform/win32.h"

namespace {

using stcmd::BitsPerCell;
using stcmd::PutU16;

constexpr uint8_t kSubFrameDummy = 0x57;  // 'W'
constexpr uint32_t kZeroDataWords = 128;
constexpr uint32_t kFrameDataBytes = 4096;
constexpr uint32_t kFrameOverhead = 4112;   // data and ECC parity of a frame without dummy bytes
constexpr uint32_t kFrameDummyBase = 4128;  // a frame's bytes besides its two dummy areas
constexpr uint32_t kDummySentBytes = 8;
constexpr uint8_t kMode7 = 7;

// The dummy bytes of each of a frame's two areas by ECC mode; 0 for a mode outside the table.
uint32_t DummyBytes(uint32_t eccMode) {
  static constexpr uint32_t kBytes[9] = {256, 240, 224, 208, 176, 144, 128, 304, 288};
  return eccMode < 9 ? kBytes[eccMode] : 0;
}

uint32_t DummyCountsAt(uint32_t eccMode) {
  return eccMode == kMode7 ? USBSCSI7871_ST::kDummyCountsMode7At : USBSCSI7871_ST::kDummyCountsAt;
}

// Bytes 4 and 5 of an entry of the kind that are the same in both entry forms.
uint8_t KindByte5(uint8_t type, uint8_t value) {
  switch (type) {
    case 'C':
      return value;
    case 'I':
      return 0xCF;
    case 'P':
      return 0xF3;
    default:
      return 0;
  }
}

}  // namespace

// ---- Spare entries ----

void USBSCSI7871_ST::PrepareSpareBuf(uint8_t* buffer, uint8_t type, uint8_t count, uint8_t value, int32_t size) {
  if (!buffer || size != static_cast<int32_t>(kSpareAreaBytes)) {
    UFW_FAIL("size==256");
    return;
  }
  // A group holds four entries: more would run into the other group and past the area.
  if (count > kSpareGroupEntries) {
    UFW_FAIL("count<=4");
    return;
  }
  const uint8_t pByte = static_cast<uint8_t>(CodeWriteSettings[6] % 2 == 0 ? SparePByteEven : SparePByteOdd);
  for (uint32_t g = 0; g < 2; ++g) {
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* e = buffer + (kSpareGroupEntries * g + i) * kSpareEntryBytes;
      std::memset(e, 0, kSpareEntryBytes);
      e[0] = 0xCB;
      e[1] = e[2] = e[3] = 0xFF;
      e[4] = type == 'I' ? 0x12 : type == 'P' ? pByte : 0;
      e[5] = KindByte5(type, value);
      e[6] = type;
      e[7] = e[8] = e[9] = 0xFF;
      e[10] = g == kSpareGroupRead ? 7 : 0;
      e[13] = static_cast<uint8_t>((g == kSpareGroupRead ? 0xC1 : 0x81) + 8 * i);
      e[15] = 0x11;
    }
  }
}

void USBSCSI7871_ST::FillSpareEntries(uint8_t* spare, uint8_t type, uint8_t count, uint8_t value) {
  static constexpr uint8_t kFrameCodes[4] = {0x90, 0xA0, 0xF0, 0xC0};
  if (!UFW_CHECK(spare != nullptr)) return;
  // The frame codes name four entries; a fifth has none.
  if (count > 4) {
    UFW_FAIL("count<=4");
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = spare + i * kInPageEntryBytes;
    std::memset(e, 0, kInPageEntryBytes);
    e[0] = 0xCB;
    e[1] = e[2] = e[3] = 0xFF;
    e[4] = (type == 'I' || type == 'P') ? 0x12 : 0;
    e[5] = KindByte5(type, value);
    e[6] = type;
    e[7] = 0xFF;
    e[13] = kFrameCodes[i];
  }
}

int USBSCSI7871_ST::BuildSpareEntry(uint8_t* buffer, uint8_t type, uint8_t value) {
  if (!UFW_CHECK(buffer != nullptr)) return 0;
  std::memset(buffer, 0, kSpareEntryBufferBytes);
  buffer[0] = 0xCB;
  buffer[1] = buffer[2] = buffer[3] = 0xFF;
  // The 'P' byte follows the program counter's parity as the sequencer entries take it.
  buffer[4] = type == 'I' ? 0x12
              : type == 'P'
                  ? static_cast<uint8_t>(CodeWriteSettings[6] % 2 == 0 ? SparePByteEven : SparePByteOdd)
                  : 0;
  buffer[5] = KindByte5(type, value);
  buffer[6] = type;
  buffer[9] = buffer[10] = 0xFF;
  buffer[15] = 0x11;
  return 15;
}

// ---- Per-frame dummy counts ----

void USBSCSI7871_ST::CalculatePerFrameDummy(uint32_t eccMode) {
  const uint32_t frame = 2 * DummyBytes(eccMode) + kFrameDummyBase;
  const uint32_t pageBytes = _FH->PageSize;
  const uint32_t n = pageBytes / frame;
  // A page without a whole frame has nothing to spread.
  if (n == 0) return;
  const uint32_t rest = pageBytes - n * frame;
  const uint32_t each = rest / n / 2 * 2;
  const uint32_t last = rest - each * (n - 1);
  const uint32_t at = DummyCountsAt(eccMode);
  // The record's page size comes from the downloaded flash database: the counts stay in the page.
  const uint32_t room = (kPageImageBytes - at) / 2;
  for (uint32_t f = 0; f < std::min(n, room); ++f) PutU16(IdPage + at + 2 * f, f + 1 == n ? last : each);
}

int USBSCSI7871_ST::SendFrameDummy(uint32_t eccMode) {
  if (CodeWriteSettings[4] == 0) return 0;
  return SendFrameDummyUnchecked(eccMode);
}

int USBSCSI7871_ST::SendFrameDummyUnchecked(uint32_t eccMode) {
  const uint8_t* counts = IdPage + DummyCountsAt(eccMode);
  alignas(8) uint8_t block[kBlockBytes];
  StartBlock(block, kOpDataOut, kZeroDataWords, kSubFrameDummy);
  std::memcpy(block + 50, counts, 2);
  std::memcpy(block + 56, counts + 2, kDummySentBytes - 2);
  return SendZeroDataBlock(block);
}

// ---- The ID page ----

uint8_t USBSCSI7871_ST::EccModeOfFrame(uint32_t frameBytes) {
  // Unsigned: a frame below the overhead wraps to the largest dummy.
  const uint32_t p = (frameBytes - kFrameOverhead) / 2;
  if (p > 304) return 7;
  if (p > 288) return 8;
  if (p > 256) return 0;
  if (p > 240) return 1;
  if (p > 224) return 2;
  if (p > 208) return 3;
  if (p > 176) return 4;
  if (p >= 145) return 5;
  return 6;
}

int USBSCSI7871_ST::FlashTypeCode7871(const FH_Paramater& f) {
  const uint8_t maker = f.maker();
  const bool mlc15 = f.Design() == 0x15 && f.LevelCount() == 4;
  if (f.bTSB3D_G1) return 0;
  if (f.isBics3 || f.isBics3S || f.bTSB_F2) return 1;
  if (f.bBiCS4) return 2;
  if (f.bTSB_EB) return 3;
  if (f.isB16) return 4;
  if (f.bB17A) return 5;
  if (f.bN18A) return 8;
  if (f.bB27 && f.id[4] == 0xA2) return 9;
  if (f.bN28A) return 10;
  if (maker == FH_MAKER_TOSHIBA && mlc15) return 11;
  if (maker == FH_MAKER_SANDISK && mlc15) return 12;
  if (f.bHynix3D_90) return 13;
  if (f.bB27 && f.id[4] == 0xE6) return 14;
  if (f.bB05A) return 15;
  if (f.bHynixV5) return 16;
  if (f.bHynixV6) return 17;
  return -1;
}

void USBSCSI7871_ST::BuildIDPage(uint8_t* out, uint32_t a, uint32_t b, uint32_t c) {
  if (!UFW_CHECK(out != nullptr)) return;
  const FH_Paramater& f = *_FH;
  uint8_t* id = IdPage;
  const uint8_t mark[5] = {'I', 'D', 0x12, '3', '3'};
  std::memcpy(id, mark, sizeof mark);
  std::memset(id + 5, 0, 3);
  std::memset(id + 20, 0, 4);
  id[24] = static_cast<uint8_t>(LogTwo(uint32_t(f.PageSizeK) * 1024 / 512));
  id[25] = static_cast<uint8_t>(LogTwo(f.PagePerBlock) + (f.bN48R ? 2 : 0));
  // The record's page size counts data and spare bytes.
  const uint32_t frames = f.PageSize / kFrameDataBytes;
  id[26] = static_cast<uint8_t>(frames);
  std::memset(id + 27, 0, 4);
  // Without a whole frame there is no frame size to take the mode from: the loaded byte stays.
  if (frames > 0) id[32] = EccModeOfFrame(f.PageSize / frames);
  id[33] = '3';
  id[34] = 0;
  id[35] = f.bN48R ? 0x3B : (f.bHynix3D || f.bTSB3D_G4 || f.bBiCS4_B7) ? 0xA2 : 0xDA;
  std::memset(id + 38, 0, 8);
  std::memset(id + 46, 0, 2);
  std::memset(id + 56, 0, 2);
  const uint8_t timing[6] = {3, 0, 5, 0, 3, 1};
  std::memcpy(id + 58, timing, sizeof timing);
  id[65] = '3';
  for (uint32_t at : {80u, 82u, 84u, 86u}) id[at] = 0;
  std::memset(id + 98, 0, 2);
  if (CodeWriteSettings[4] != 0) {
    id[103] = static_cast<uint8_t>(CodeWriteSettings[4]);
    CalculatePerFrameDummy(id[32]);
  }
  id[159] = 8;
  if (CodeWriteSettings[4] != 0) CalculatePerFrameDummy(kMode7);
  for (uint32_t i = 0; i < 4; ++i) id[219 + i] = static_cast<uint8_t>(CodeWriteSettings[i]);
  FillIdPageFlashParams(a, b, c);
  std::memcpy(out, IdPage, kPageImageBytes);
}

void USBSCSI7871_ST::FillIdPageFlashParams(uint32_t a, uint32_t, uint32_t c) {
  const FH_Paramater& f = *_FH;
  uint8_t* id = IdPage;
  std::memcpy(id + 256, f.id, 6);
  const int code = FlashTypeCode7871(f);
  if (code >= 0) id[265] = static_cast<uint8_t>(code);
  if (f.bYMTC) id[266] |= 0x02;
  id[268] = f.bToggle() == 'T' ? 1 : 0;
  id[269] = static_cast<uint8_t>(a);
  id[270] = 0;
  const char* ini = GetIniPath();
  id[271] = static_cast<uint8_t>(GetPrivateProfileIntA("R53", "FlashDriving", 2, ini));
  id[272] = f.DieNumber;
  id[273] = f.Plane();
  const uint32_t blocks = c != 0xFFFFFFFFu ? c : f.Block_Per_Die;
  // The plane count comes from the downloaded flash database and can be 0.
  PutU16(id + 274, f.Plane() ? blocks / f.Plane() : 0);
  PutU16(id + 276, f.BlockPerDiePow2);
  PutU16(id + 278, f.PagePerBlock);
  const uint32_t m = BitsPerCell(f.LevelCount());
  PutU16(id + 280, f.PagePerBlock * m);
  id[282] = 0;
  id[283] = static_cast<uint8_t>(f.PageSizeK * 4u);
  PutU16(id + 284, f.PageSize);
  id[286] = static_cast<uint8_t>(f.PageSizeK / 4);
  id[287] = static_cast<uint8_t>(m);
  id[291] = static_cast<uint8_t>(GetPrivateProfileIntA("R53", "FlashODT", 4, ini));
  id[292] = static_cast<uint8_t>(GetPrivateProfileIntA("R53", "ControlDriving", 4, ini));
  id[293] = static_cast<uint8_t>(GetPrivateProfileIntA("R53", "ControlODT", 3, ini));
}

// ---- The code-pointer page ----

void USBSCSI7871_ST::BuildCodePointerPage(uint8_t* out, const void*) {
  if (!UFW_CHECK(out != nullptr)) return;
  uint8_t* cp = CodePointerPage;
  std::memcpy(cp, CPdata, kPageImageBytes);
  cp[0] = 'C';
  cp[1] = 'P';
  cp[2] = 1;
  std::memset(cp + 4, 0, 4);
  PutU16(cp + 8, 1);
  cp[11] = 1;
  cp[16] = 0;
  PutU16(cp + 256, 0);
  const uint8_t size1 = static_cast<uint8_t>(SectionSectors[1]);
  cp[258] = static_cast<uint8_t>(size1 / 64);
  cp[259] = size1;
  PutU16(cp + 260, 1);
  const uint32_t next = FillSectionEntries(cp);
  PutU16(cp + 262, next);
  cp[264] = 0;
  cp[265] = 5;
  cp[266] = 0x40;
  PutU16(IdPage + 36, next + 2);
  IdPage[112] = static_cast<uint8_t>(next + 1);
  IdPage[113] = 0;
  std::memcpy(out, cp, kPageImageBytes);
}

// ---- The page-header read ----

int USBSCSI7871_ST::ReadPageHeader(USBSCSICmd_ST* cmd, uint32_t ce, uint32_t block, uint8_t* out) {
  _fhRef = GetFH();
  SQLCmd* sql = cmd ? cmd->GetSQLCmd() : nullptr;
  if (!UFW_CHECK(sql != nullptr) || !UFW_CHECK(out != nullptr)) return 1;
  // The read takes 4096 bytes: a page buffer of a smaller page would be overrun.
  const uint32_t pageBytes = (_FH->PageSize + 1023) / 1024 * 1024;
  CharMemMgr page(static_cast<int>(std::max(pageBytes, kHeaderPageReadBytes)), 1, true);
  int result = 0;
  if (UseSeedTable) {
    CalculatePerFrameDummy(kMode7);
    result |= Dev_SetFWSeedTable(0, SeedTable);
  } else {
    result |= Dev_SetFWSeed(0, vendorguard::kCodePageSeed);
  }
  result |= Dev_SetEccMode(kMode7);
  result |= SendFrameDummy(kMode7);
  alignas(8) uint8_t spare[kSpareAreaBytes] = {};
  PrepareSpareBuf(spare, 'I', 1, 0, kSpareAreaBytes);
  result |= SetSpareData(spare + kSpareAreaBytes / 2, kSpareAreaBytes / 2, 0);
  result |= static_cast<int>(
      sql->GroupReadDataD1(static_cast<uint8_t>(ce), block, 0, 1, page.Data(), kHeaderPageReadBytes, 1, 0));
  alignas(8) uint8_t area[kHeaderReadAreaBytes] = {};
  result |= ISP_ReadData(area, kPageHeaderReadBytes, kPageHeaderSelector);
  std::memcpy(out, area, kPageHeaderBytes);
  return result;
}
