// The flash record the updater fills from the flash-information table and the drive's flash IDs.
// Its first 176 bytes are a byte image of the matched table row (the name, the seven ID bytes, the
// parameter bytes from byte 39) with the derived fields written at their fixed positions, so the
// byte positions are part of the format; further members follow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fwupdater {

constexpr int kRecordImageBytes = 176;
constexpr int kParameterImageAt = 39;
// The page maps cover blocks of up to this many pages.
constexpr int kMaxMapPages = 3072;
constexpr int kMaxMappedCes = 8;
// The logical CEs whose read-retry status the record keeps.
constexpr int kMaxRetryStatusCes = 256;

}  // namespace fwupdater

#pragma pack(push, 1)
// Packed for the byte positions, aligned for its 32-bit fields.
class alignas(4) FH_Paramater {
 public:
  // --- The byte image ---
  char PartName[32];            // 0, with its terminator
  unsigned char ID[7];          // 32, byte 0 the maker
  unsigned char Param39[2];     // 39
  unsigned char CellMode;       // 41: levels per cell, 2, 4, 8 (TLC) or 16 (QLC)
  unsigned char Param42;        // 42
  unsigned char Plane;          // 43
  unsigned char Param44[2];     // 44
  unsigned char Param46;        // 46: 16 marks a flash whose parameter byte 20 gets bit 0
  unsigned char Param47[3];     // 47
  unsigned char DieExponent;    // 50: DieNumber = 1 << (this & 31)
  unsigned char Param51[5];     // 51
  unsigned char PagesPerBlockRaw[2];  // 56, little-endian, before the cell-type division
  unsigned char Param58;        // 58
  unsigned char EccSetting;     // 59
  unsigned char Param60;        // 60, high nibble of byte 135
  unsigned char Param61;        // 61, low nibble of byte 135
  unsigned char Param62[3];     // 62
  unsigned char Design;         // 65
  unsigned char PageAMap;       // 66: page-map code of 2-D MLC flash
  unsigned char Param67;        // 67
  unsigned char bToggle;        // 68: 'T' or 'N'
  unsigned char ED3;            // 69: TLC or QLC
  unsigned char MaxBlock[2];    // 70, little-endian
  unsigned char PageSizeSpare[2];  // 72, little-endian: the page with its spare area
  unsigned char PageSizeExtra;  // 74, added to PageSizeSpare for PageSize
  unsigned char Param75[2];     // 75, copied to parameter bytes 72-73
  unsigned char Param77[2];     // 77
  unsigned char b3D;            // 79
  unsigned char Param80[4];     // 80
  unsigned char FlashSubType;   // 84: nonzero for a usable row
  unsigned char Param85[12];    // 85
  unsigned char Param97;        // 97, copied to parameter byte 21
  unsigned char ChannelNumber;  // 98
  unsigned char TsbHighGeneration[2];  // 99
  unsigned char FlhNumber;      // 101: populated CEs
  unsigned char DieNumber;      // 102
  unsigned char Param103;       // 103
  uint32_t PagePerBlockD3;      // 104
  uint32_t PagePerBlock;        // 108
  uint32_t PageSizeK;           // 112
  uint32_t PageSize;            // 116
  uint32_t PageFrameCnt;        // 120
  unsigned char Param124[8];    // 124
  unsigned char Param132;       // 132
  unsigned char Param133[2];    // 133
  unsigned char Param135;       // 135
  unsigned char Param136[4];    // 136
  unsigned char CeSelect[8];    // 140: one select byte per populated CE
  unsigned char CeSelectEnd;    // 148
  unsigned char Param149[11];   // 149
  uint32_t DieSizeMbit;         // 160: the die size of ID codes without a size of their own
  uint32_t MapPageCount;        // 164
  uint32_t Param168;            // 168
  uint32_t Block_Per_Die;       // 172

  // --- Further members ---
  uint32_t DieBlockStride;
  uint32_t ECC;
  uint32_t FastPage[fwupdater::kMaxMapPages];
  unsigned char FastPageMap[fwupdater::kMaxMapPages / 8];
  uint16_t PairPage[fwupdater::kMaxMapPages];
  unsigned char CeMap[fwupdater::kMaxMappedCes];
  // Part-type flags.
  unsigned char bBiCS2, bBiCS3, bBiCS3Variant, bBiCS4, bTsbGen4, bTsbGen3H, bToshibaQlc;
  unsigned char bHynix16nm, bHynix3D, bHynixId5_80, bHynixId5_90, bHynixId5_A0, bHynixB0;
  unsigned char bMicronTlc, bB16A, bB17A, bB27Family, bB27A, bB27B, bB27C, bB36R, bB37R, bB47R, bQ4128A,
      bN18AClass, bB05A, bN18A, bN28, bMicronChecked;
  unsigned char bYMTC, bJGS, bTAS;
  uint32_t PageMapBytes;
  // How each logical CE's Hynix OTP read-retry table was found (1, 2 or 4: by the pass that
  // decoded; 3: none decoded), for the D1 and the D3 tables.
  uint32_t RetryStatusD1[fwupdater::kMaxRetryStatusCes];
  uint32_t RetryStatusD3[fwupdater::kMaxRetryStatusCes];

  // True for the N48R ID (ID bytes 1-5 D3 0C 32 EA 30).
  bool check_value() const;
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this); }
  unsigned pagesPerBlockRaw() const { return PagesPerBlockRaw[0] | PagesPerBlockRaw[1] << 8; }
  unsigned maxBlock() const { return MaxBlock[0] | MaxBlock[1] << 8; }
  unsigned pageSizeSpare() const { return PageSizeSpare[0] | PageSizeSpare[1] << 8; }
};
#pragma pack(pop)

static_assert(offsetof(FH_Paramater, ID) == 32, "ID");
static_assert(offsetof(FH_Paramater, CellMode) == 41, "CellMode");
static_assert(offsetof(FH_Paramater, Plane) == 43, "Plane");
static_assert(offsetof(FH_Paramater, DieExponent) == 50, "die exponent");
static_assert(offsetof(FH_Paramater, PagesPerBlockRaw) == 56, "pages");
static_assert(offsetof(FH_Paramater, Design) == 65, "Design");
static_assert(offsetof(FH_Paramater, ED3) == 69, "ED3");
static_assert(offsetof(FH_Paramater, PageSizeSpare) == 72, "PageSizeSpare");
static_assert(offsetof(FH_Paramater, b3D) == 79, "b3D");
static_assert(offsetof(FH_Paramater, FlashSubType) == 84, "FlashSubType");
static_assert(offsetof(FH_Paramater, ChannelNumber) == 98, "ChannelNumber");
static_assert(offsetof(FH_Paramater, FlhNumber) == 101, "FlhNumber");
static_assert(offsetof(FH_Paramater, PagePerBlockD3) == 104, "PagePerBlockD3");
static_assert(offsetof(FH_Paramater, PageFrameCnt) == 120, "PageFrameCnt");
static_assert(offsetof(FH_Paramater, Param132) == 132, "byte 132");
static_assert(offsetof(FH_Paramater, Param135) == 135, "byte 135");
static_assert(offsetof(FH_Paramater, CeSelect) == 140, "CE select");
static_assert(offsetof(FH_Paramater, DieSizeMbit) == 160, "die size");
static_assert(offsetof(FH_Paramater, MapPageCount) == 164, "map page count");
static_assert(offsetof(FH_Paramater, Block_Per_Die) == 172, "Block_Per_Die");
static_assert(offsetof(FH_Paramater, DieBlockStride) == fwupdater::kRecordImageBytes, "the further members");
