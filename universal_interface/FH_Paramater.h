// The flash parameter record of the attached NAND flash: the database row, the geometry derived
// from it, the chip-enable map, the page maps and the flash type flags. A record starts zeroed.
#pragma once

#include <cstdint>
#include <initializer_list>

// Maker codes (flash ID byte 0).
enum : uint8_t {
  FH_MAKER_MICRON = 0x2C,
  FH_MAKER_INTEL = 0x89,
  FH_MAKER_TOSHIBA = 0x98,
  FH_MAKER_SANDISK = 0x45,
  FH_MAKER_HYNIX = 0xAD,
  FH_MAKER_SAMSUNG = 0xEC,
  FH_MAKER_YMTC = 0x9B,
  FH_MAKER_MICRON_ALT = 0xB5,  // rows of this code are read as Micron
};

constexpr int FH_ID_BYTES = 7;
constexpr int FH_PARAM_BYTES = 60;
constexpr int FH_PAGE_MAP_ENTRIES = 2048;
// Work area: good-block table entries (one per channel, die and chip-enable select) and the
// planes an entry counts.
constexpr int FH_GOOD_BLOCK_ENTRIES = 256;
constexpr int FH_GOOD_BLOCK_PLANES = 8;

struct FH_Paramater {
  char FlashName[32];
  uint8_t id[FH_ID_BYTES];  // byte 0 is the maker code
  uint8_t P[FH_PARAM_BYTES];
  uint8_t TsbDesignFlags[2];
  uint8_t FlhNumber;
  uint8_t DieNumber;
  uint32_t PagePerBlockD3;
  uint32_t PagePerBlock;
  uint8_t PageSizeK;
  uint32_t PageSize;
  uint8_t PageFrameCnt;
  uint8_t FlashDrivingmA;
  uint8_t ParamNibbles;
  uint8_t CESelect[9];
  uint32_t PageMapPages;
  uint32_t CEDivisor;
  uint32_t Block_Per_Die;
  uint32_t BlockPerDiePow2;
  uint32_t ECC;
  uint32_t FastPageList[FH_PAGE_MAP_ENTRIES];
  uint8_t FastPageBitmap[FH_PAGE_MAP_ENTRIES];
  uint16_t PairPageList[FH_PAGE_MAP_ENTRIES];
  uint8_t CEList[8];

  // Flash type flags, 1 = true.
  uint8_t bTSB3D_G1;
  uint8_t isBics3;
  uint8_t isBics3S;
  uint8_t bBiCS4;
  uint8_t bTSB3D_G4;
  uint8_t bBiCS4_B7;
  uint8_t bHynixD3;
  uint8_t bHynix3D;
  uint8_t bHynix3D_80;
  uint8_t bHynix3D_90;
  uint8_t bHynixV5;
  uint8_t bHynixV6;
  uint8_t bMicron3DTLC;
  uint8_t isB16;
  uint8_t bB17A;
  uint8_t bB27;
  uint8_t bB27A;
  uint8_t bB27B;
  uint8_t bB27C;
  uint8_t bB36R;
  uint8_t bB37R;
  uint8_t bB47R;
  uint8_t bQ4128A;
  uint8_t bMicronAA;
  uint8_t bB05A;
  uint8_t bN18A;
  uint8_t bN28A;
  uint8_t bN48R;
  uint8_t bYMTC;
  uint8_t bYMTC_MLC;
  uint8_t bJGS;
  uint8_t bTAS;
  uint8_t bSamsung20;
  uint8_t bTSB_EB;
  uint8_t bTSB_F2;

  uint8_t OrigMaker;
  uint32_t PageBitmapBytes;

  // Work area that the layer filling the record sets for the bin checker: chip enables per
  // select group, and the good blocks per plane of each table entry.
  uint8_t CEPerSelect;
  uint32_t GoodBlockCount[FH_GOOD_BLOCK_ENTRIES][FH_GOOD_BLOCK_PLANES];
  // Work area the vendor command set and its sequencer read: zero after a lookup, and nothing in
  // this program sets them. Per-plane read-retry registers (Toshiba 3D); the Hynix distribution
  // read kept off its generation-0 templates; the Hynix 91h status read allowed; a block counted
  // as 1024 pages; the two bad-column sizes (the larger counts when ID byte 3 bit 7 is set); the
  // Hynix MLC retry tables read per CE from the OTP areas (the update's retry-table manager).
  uint8_t PerPlaneRetryRegs;
  uint8_t bHynixDistNewTemplate;
  uint8_t bHynixStatus91;
  uint8_t bBlock1024Pages;
  uint8_t BadColumnSize[2];
  uint8_t bHynixMlcPerCeRead;
  // The 7853 QC report's verdict: 0 when the last SSD bin it found fails (255 or 5), else 1.
  uint32_t SsdBinPass;
  // The 7871 AP parameter bytes 128 and 129.
  uint8_t ApParamByte128;

  // Named parameter bytes.
  uint8_t& LevelCount() { return P[2]; }
  uint8_t& Plane() { return P[4]; }
  uint8_t& Vcc() { return P[6]; }
  uint8_t& Design() { return P[26]; }
  uint8_t& PageAMap() { return P[27]; }
  uint8_t& bToggle() { return P[29]; }
  uint8_t& ED3() { return P[30]; }
  uint8_t& b3D() { return P[40]; }
  uint8_t& RowValid() { return P[45]; }
  uint8_t& ChannelNumber() { return P[59]; }
  uint8_t LevelCount() const { return P[2]; }
  uint8_t Plane() const { return P[4]; }
  uint8_t Design() const { return P[26]; }
  uint8_t PageAMap() const { return P[27]; }
  uint8_t bToggle() const { return P[29]; }
  uint8_t ED3() const { return P[30]; }
  uint8_t b3D() const { return P[40]; }
  uint16_t MaxBlock() const { return static_cast<uint16_t>(P[31] | P[32] << 8); }
  uint16_t PageDataBytes() const { return static_cast<uint16_t>(P[33] | P[34] << 8); }
  uint8_t SpareBytes() const { return P[35]; }
  uint8_t maker() const { return id[0]; }
};

// Decodes the flash type flags from the maker code, ID bytes 1 to 5, ED3, b3D and Design: 1 when
// decoded or nothing to decode, 0 after a failed check (the decoding stops there).
int UpdateFlashTypeFromID(FH_Paramater* fh);
bool _IsMicronN48R(const FH_Paramater* fh);

// Whether ID bytes 1 to n of the record equal `bytes`.
bool FH_IdIs(const FH_Paramater& fh, const uint8_t* bytes, int n);
// Whether ID bytes 1 onwards equal one of the patterns.
bool FH_IdIsAny(const FH_Paramater& fh, std::initializer_list<std::initializer_list<uint8_t>> patterns);
inline bool FH_OneOf(uint8_t v, std::initializer_list<uint8_t> set) {
  for (uint8_t s : set)
    if (v == s) return true;
  return false;
}
