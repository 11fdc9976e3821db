#include "ParamToBuffer.h"

#include <cstring>

#include "FlashSettings.h"
#include "FlashTables.h"
#include "UFWCheck.h"

namespace {

constexpr int kCmdFirst = 0x90;
constexpr int kCmdBytes = 0xB6 - 0x90;
const uint8_t kMicronOldLayoutId[6] = {0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10};

enum Column { T2, T3, M, Y, H, H3, C, S, kColumns };

// NAND command bytes 0x90 to 0xB5 by maker column; the Design-dependent cells of T3 and the b3D
// cells of M are set afterwards.
const uint8_t kCmd[kCmdBytes][kColumns] = {
    {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},  // 0x90
    {0xA2, 0xA2, 0xA2, 0xDA, 0xBF, 0xA2, 0xDA, 0xDA},  // 0x91
    {0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, 0xDF},  // 0x92
    {0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60},  // 0x93
    {0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60},  // 0x94
    {0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD0},  // 0x95
    {0xD0, 0xD0, 0xD0, 0xD0, 0xD0, 0xD1, 0xD0, 0xD0},  // 0x96
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // 0x97
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // 0x98
    {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x81},  // 0x99
    {0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85},  // 0x9A
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},  // 0x9B
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11},  // 0x9C
    {0x15, 0x15, 0x15, 0x15, 0x15, 0x15, 0x10, 0x15},  // 0x9D
    {0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0xC0, 0xC0},  // 0x9E
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0x9F
    {0x60, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00},  // 0xA0
    {0x60, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00},  // 0xA1
    {0x05, 0x05, 0x06, 0x06, 0x05, 0x05, 0x05, 0x05},  // 0xA2
    {0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0, 0xE0},  // 0xA3
    {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30},  // 0xA4
    {0x3C, 0x3C, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31},  // 0xA5
    {0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0x32},  // 0xA6
    {0x30, 0x30, 0x30, 0x30, 0x33, 0x33, 0x30, 0x30},  // 0xA7
    {0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31},  // 0xA8
    {0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F},  // 0xA9
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0xAA
    {0x60, 0x60, 0x00, 0x00, 0x60, 0x60, 0x60, 0x60},  // 0xAB
    {0x60, 0x60, 0x00, 0x00, 0x60, 0x60, 0x60, 0x60},  // 0xAC
    {0x30, 0x30, 0x32, 0x32, 0x35, 0x32, 0x35, 0x35},  // 0xAD
    {0x3A, 0x30, 0x35, 0x35, 0x35, 0x35, 0x35, 0x35},  // 0xAE
    {0x8C, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85},  // 0xAF
    {0x8C, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x85},  // 0xB0
    {0x8C, 0x85, 0x85, 0x85, 0x81, 0x85, 0x81, 0x81},  // 0xB1
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10},  // 0xB2
    {0x15, 0x15, 0x10, 0x10, 0x10, 0x10, 0x10, 0x15},  // 0xB3
    {0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31, 0x31},  // 0xB4
    {0x00, 0x00, 0x00, 0x00, 0xDA, 0xDA, 0x00, 0x00},  // 0xB5
};

// Address layout bytes 0x60 to 0x67.
const uint8_t kLayout64[8] = {0x06, 0x21, 0x68, 0x61, 0xE8, 0x81, 0x00, 0x00};
const uint8_t kLayout128[8] = {0x07, 0x21, 0x78, 0x61, 0xF8, 0x81, 0x00, 0x00};
const uint8_t kLayout256[8] = {0x08, 0x21, 0x88, 0x61, 0x08, 0x82, 0x00, 0x00};
const uint8_t kLayout512[8] = {0x08, 0x21, 0x81, 0x41, 0x98, 0x61, 0x18, 0x82};
const uint8_t kLayoutN1[8] = {0x08, 0x21, 0x82, 0x41, 0xA8, 0x61, 0x28, 0x82};
const uint8_t kLayoutN2[8] = {0x08, 0x21, 0x83, 0x41, 0xB8, 0x61, 0x38, 0x82};
const uint8_t kLayoutN3[8] = {0x08, 0x21, 0x84, 0x41, 0xC8, 0x61, 0x48, 0x82};
const uint8_t kLayoutN4[8] = {0x08, 0x21, 0x85, 0x41, 0xD8, 0x61, 0x58, 0x82};
const uint8_t kLayoutN5[8] = {0x08, 0x21, 0x86, 0x41, 0xE8, 0x61, 0x68, 0x82};

int columnOf(const FH_Paramater& fh) {
  const bool tlc = fh.ED3() != 0;
  switch (fh.maker()) {
    case 0x01:
    case FH_MAKER_SANDISK:
    case FH_MAKER_TOSHIBA:
      return tlc ? T3 : T2;
    case FH_MAKER_MICRON:
    case FH_MAKER_INTEL:
      return M;
    case FH_MAKER_YMTC:
      return Y;
    case FH_MAKER_HYNIX:
      return tlc && fh.Design() <= 22 ? H3 : H;
    case 0xC8:
      return C;
    case FH_MAKER_SAMSUNG:
      return S;
    default:
      return -1;
  }
}

void setBit(uint8_t* block, int byte, int bit) {
  block[byte] = static_cast<uint8_t>(block[byte] | 1u << bit);
}

void micronPartBits(const FH_Paramater& fh, uint8_t* block) {
  const struct {
    uint8_t flag;
    int byte;
    int bit;
  } order[] = {
      {fh.bMicronAA, 0x28, 0},
      {fh.bB27C, 0xDD, 3},
      {fh.bB17A, 0x28, 2},
      {fh.isB16, 0x28, 1},
      {fh.bB05A, 0x28, 3},
      {fh.bN18A, 0x28, 4},
      {static_cast<uint8_t>(fh.bB27 && (fh.id[4] == 0xA2 || fh.id[4] == 0xE6)), 0x28, fh.id[4] == 0xA2 ? 5 : 6},
      {fh.bN28A, 0xDD, 0},
      {fh.bB37R, 0xDD, 1},
      {fh.bB47R, 0xDD, 5},
      {fh.bB36R, 0xDD, 4},
      {fh.bQ4128A, 0xDD, 2},
      {fh.bN48R, 0xDD, 6},
  };
  for (const auto& o : order)
    if (o.flag) {
      setBit(block, o.byte, o.bit);
      return;
    }
  UFW_FAIL("0");
}

void addressLayout(const FH_Paramater& fh, uint8_t* block) {
  const uint32_t p = fh.PageMapPages;
  const bool tlc = fh.ED3() != 0;
  const uint8_t* layout = p <= 64    ? (tlc ? kLayout256 : kLayout64)
                          : p <= 128 ? (tlc ? kLayout256 : kLayout128)
                          : p <= 256 ? kLayout256
                          : p <= 512 ? kLayout512
                                     : kLayoutN1;
  uint8_t* out = block + 0x60;
  std::memcpy(out, layout, 8);
  const bool micronOrIntel = fh.maker() == FH_MAKER_MICRON || fh.maker() == FH_MAKER_INTEL;
  if (micronOrIntel && tlc && fh.Design() != 22) {
    const uint64_t n = static_cast<uint64_t>(p) * (fh.LevelCount() == 16 ? 4 : 3);
    if (n <= 512)
      UFW_FAIL("0");
    else
      std::memcpy(out,
                  n <= 1024   ? kLayoutN1
                  : n <= 2048 ? kLayoutN2
                  : n <= 4096 ? kLayoutN3
                  : n <= 8192 ? kLayoutN4
                              : kLayoutN5,
                  8);
  }
  if (fh.bJGS) std::memcpy(out, kLayoutN2, 8);
  if (fh.bTAS) std::memcpy(out, kLayoutN3, 8);
}

// The limit of the fast-page loop: PageMapPages less this many pages.
uint32_t fastPageMargin(int code, uint32_t pages) {
  switch (code) {
    case '!':
    case '"':
      return 3;
    case 'E':
    case 'J':
      return 2;
    case 'a':
      return pages > 512 ? 3 : 5;
    case 'I':
    case 'B':
      return 1;
    case 'F':
    case 'H':
      return 0;
    default:
      return 5;
  }
}

void pageMaps(FH_Paramater* fh) {
  const int code = fh->PageAMap();
  const int64_t pages = fh->PageMapPages;
  const int64_t limit = pages - static_cast<int64_t>(fastPageMargin(code, fh->PageMapPages));
  for (int64_t i = 0; i < pages; ++i) {
    // The lists hold 2048 pages; a longer map stops there.
    if (!UFW_CHECK(i < FH_PAGE_MAP_ENTRIES)) break;
    const int p = GetFastPage(static_cast<int>(i), code);
    if (p >= 0 && p < FH_PAGE_MAP_ENTRIES * 8) setBit(fh->FastPageBitmap, p / 8, p % 8);
    fh->FastPageList[i] = static_cast<uint32_t>(p);
    if (p >= pages || p >= limit) break;
  }
  const int64_t pairPages = pages < FH_PAGE_MAP_ENTRIES ? pages : FH_PAGE_MAP_ENTRIES;
  if (pages > FH_PAGE_MAP_ENTRIES) UFW_FAIL("PageMapPages <= 2048");
  for (int j = 0; j < pairPages; ++j)
    if (fh->FastPageBitmap[j / 8] & 1u << (j % 8))
      fh->PairPageList[j] = static_cast<uint16_t>(GetPairPage(j, code, fh));
}

}  // namespace

void SetFlashCmd_Buffer(MyFlashInfo*, FH_Paramater* fh, uint8_t* block) {
  if (!fh || !block) return;
  const int col = columnOf(*fh);
  if (col < 0) return;
  uint8_t* cmd = block + kCmdFirst;
  for (int i = 0; i < kCmdBytes; ++i) cmd[i] = kCmd[i][col];
  const auto at = [cmd](int byte) -> uint8_t& { return cmd[byte - kCmdFirst]; };
  if (col == T3 && fh->Design() >= 36) {
    at(0x90) = 0x01;
    at(0xA0) = at(0xA1) = 0x60;
    at(0xA5) = 0x30;
  }
  if (col == T3 && fh->Design() == 36) at(0xB4) = 0x3C;
  if (col == M) {
    if (fh->b3D()) at(0x91) = 0xDA;
    if (fh->bB36R || fh->bB37R || fh->bB47R || fh->bQ4128A || fh->bN48R) {
      at(0x91) = 0x3B;
      at(0x92) = 0x3C;
    }
    if (fh->ED3() && fh->Design() == 22) {
      at(0x91) = 0x40;
      at(0x92) = 0x43;
    }
  }
  if (fh->maker() == FH_MAKER_HYNIX && (fh->id[5] & 0x80)) {
    at(0x99) = 0x81;
    at(0x9B) = 0x10;
    at(0x9E) = 0x22;
    at(0xA7) = fh->b3D() && (fh->id[5] == 0x90 || fh->id[5] == 0x80) ? 0x30 : 0x35;
    at(0xB0) = 0x81;
    at(0xB1) = 0x81;
    at(0xB2) = 0x23;
  }
}

bool ParamToBuffer(MyFlashInfo* db, FH_Paramater* fh, uint8_t* block, const char* settingsFile) {
  if (!fh || !block) return true;
  std::memset(block, 0, FH_PARAM_BLOCK_BYTES);
  const bool tlc = fh->ED3() != 0;
  const bool toggle = fh->bToggle() == 'T';
  block[0x00] = static_cast<uint8_t>((tlc ? 8 : fh->LevelCount() == 8 ? 4 : 1) | (toggle ? 0x10 : 0));
  block[0x01] = fh->maker();
  block[0x02] = fh->FlhNumber;
  block[0x03] = fh->DieNumber;
  block[0x04] = fh->Plane();
  if (fh->DieNumber == 0) return true;

  const uint32_t blocksPerDie = fh->MaxBlock() / fh->DieNumber;
  block[0x05] = static_cast<uint8_t>((blocksPerDie + 1023) / 1024);
  block[0x06] = static_cast<uint8_t>(fh->MaxBlock() >> 8);
  block[0x07] = static_cast<uint8_t>(fh->MaxBlock());
  block[0x08] = static_cast<uint8_t>(fh->PagePerBlock >> 8);
  block[0x09] = static_cast<uint8_t>(fh->PagePerBlock);
  block[0x0A] = fh->PageSizeK;
  switch (fh->LevelCount()) {
    case 2:
      block[0x0B] = 1;
      break;
    case 4:
      block[0x0B] = 2;
      break;
    case 8:
      block[0x0B] = 4;
      break;
    case 16:
      block[0x0B] = 8;
      break;
    default:
      block[0x0B] = 0;
  }
  if (FH_IsTypeGroupA(fh)) setBit(block, 0x3B, 3);
  if (FH_IsTypeGroupB(fh)) setBit(block, 0x3B, 4);
  block[0x0C] = 0x32;
  block[0x0D] = static_cast<uint8_t>(fh->ECC);
  block[0x0E] = fh->Design();
  block[0x0F] = fh->ParamNibbles;
  fh->PageMapPages = fh->PagePerBlock;

  const int turnOffConversion = FlashSettingInt("Special", "TurnOffConversion", 0, settingsFile);
  const int drivingmA = FlashSettingInt("Flash", "FlashDrivingmA", 6, settingsFile);
  const int turnOnInvert = FlashSettingInt("Special", "TurnONInvert", 1, settingsFile);
  // Read for their place in the settings; the block does not carry them.
  FlashSettingInt("Special", "EnableD2ManualBC", 1, settingsFile);
  FlashSettingInt("Special", "Enable2BCMode", 0, settingsFile);
  const int retryDelay = FlashSettingInt("Sorting", "RetryDelay", 0, settingsFile);
  const int enterpriseRule = FlashSettingInt("Sorting", "EnterpriseRule", 0, settingsFile);
  const int dataBusDriving = FlashSettingInt("Flash", "set_data_bus_driving", 0x11, settingsFile);
  const int driving = FlashSettingInt("Flash", "set_driving", 0x11, settingsFile);
  const int drivingLowBus = FlashSettingInt("Flash", "set_driving_lowbus", 0, settingsFile);
  const int setPageAMap = FlashSettingInt("Flash", "SetPageAMap", 0, settingsFile);

  const uint32_t p = fh->PageMapPages;
  block[0x10] = static_cast<uint8_t>((turnOffConversion == 0 ? 0x80 : 0) | (p <= 64 ? 1 : p <= 128 ? 2 : 4));
  block[0x11] = 1;
  block[0x12] = static_cast<uint8_t>(drivingmA);
  fh->FlashDrivingmA = static_cast<uint8_t>(drivingmA);
  block[0x13] = static_cast<uint8_t>(turnOnInvert);
  block[0x14] = static_cast<uint8_t>((fh->P[7] == 16 ? 1 : 0) | (toggle ? 0 : 2) | (fh->TsbDesignFlags[1] ? 4 : 0));
  block[0x15] = fh->P[58];
  block[0x16] = 1;
  block[0x17] = static_cast<uint8_t>(fh->PageDataBytes() >> 8);
  block[0x18] = static_cast<uint8_t>(fh->PageDataBytes());
  block[0x19] = fh->SpareBytes();
  block[0x1A] = static_cast<uint8_t>((fh->PageSize + 1023) / 1024);
  block[0x20] = 1;
  block[0x21] = 1;
  block[0x22] = retryDelay >= 0 ? static_cast<uint8_t>(retryDelay) : 0;
  block[0x23] = 1;
  block[0x25] = 1;
  if (fh->bMicron3DTLC) {
    micronPartBits(*fh, block);
    if (enterpriseRule) setBit(block, 0x28, 7);
  }
  if (fh->isBics3S) setBit(block, 0x28, 7);
  block[0x2F] = 1;

  std::memcpy(block + 0x40, fh->id, FH_ID_BYTES);
  block[0x48] = fh->P[36];
  block[0x49] = fh->P[37];
  block[0x4A] = static_cast<uint8_t>(dataBusDriving);
  block[0x4B] = static_cast<uint8_t>(driving);
  block[0x4C] = static_cast<uint8_t>(drivingLowBus);
  block[0x4D] = 0x83;
  block[0x38] = 0;
  addressLayout(*fh, block);
  std::memcpy(block + 0x50, fh->CESelect, sizeof fh->CESelect);

  if (tlc && fh->PageAMap() != 0) UFW_FAIL("param->PageAMap==0");
  if (setPageAMap != 0) fh->PageAMap() = static_cast<uint8_t>(setPageAMap);
  if (!tlc && fh->PageAMap() != 0)
    pageMaps(fh);
  else
    std::memset(fh->FastPageBitmap, 0xFF, 256);

  if (std::memcmp(block + 0x40, kMicronOldLayoutId, sizeof kMicronOldLayoutId) == 0) setBit(block, 0x3B, 3);
  SetFlashCmd_Buffer(db, fh, block);
  return false;
}

bool ParamToBufferDefault(MyFlashInfo* db, FH_Paramater* fh, uint8_t* block) {
  return ParamToBuffer(db, fh, block, nullptr);
}
