/*
 * Answers questions about a flash part from its FH_Paramater record: maker code, type flags, die
 * count and id bytes go in, and a name, limit, code or yes/no comes out. Where tests overlap, the
 * first match wins, so the order of the branches is part of the rules. A null record or an
 * unmatched part gets a neutral answer such as 0, false, 255 or 256. GetMicronTiming joins several
 * pieces: it turns a clock into a table index and uses the type name and interface name as keys
 * for MicronInfo. Nothing here keeps state between calls.
 */
#include "FlashTables.h"

#include <cstring>
#include <initializer_list>

#include "UFWCheck.h"
#include "utils/MicronInfo.h"

// GetMicronTiming passes the position in this list, not the clock, to MicronInfo. Inserting or
// reordering entries would shift the timing looked up: 333 sits at index 8 and 400 at index 9.
const int FH_FlashClockTable[FH_CLOCK_COUNT] = {10,  33,  40,  100, 133, 166, 200, 266, 333,
                                                400, 466, 533, 600, 666, 700, 733, 800};

namespace {

// The strings also serve as lookup keys for MicronInfo, so a changed spelling changes what
// GetMicronTiming finds.
const char* const kInterfaceNames[] = {"Legacy", "DDR", "DDR2", "DDR3"};
constexpr char kTimingController[] = "KV7853";

// FH_MAKER_MICRON_ALT does not pass this test, although GetMicronGeneration accepts it.
bool isMicronOrIntel(const FH_Paramater& fh) {
  return fh.maker() == FH_MAKER_MICRON || fh.maker() == FH_MAKER_INTEL;
}

bool isToshibaOrSanDisk(const FH_Paramater& fh) {
  return fh.maker() == FH_MAKER_TOSHIBA || fh.maker() == FH_MAKER_SANDISK;
}

bool anyHynixHighSpeed(const FH_Paramater& fh) {
  return fh.bHynix3D_90 || fh.bHynixV5 || fh.bHynixV6;
}

// Lets a rule be written as one brace list: four support flags, then four limits, both in the
// order Legacy, T1, T2, T3. {true, false, true, false, 50, 0, 800, 0} means Legacy up to 50 and T2
// up to 800.
struct Caps {
  bool l, t1, t2, t3;
  int lMax, t1Max, t2Max, t3Max;
};

void setCaps(FH_FlashClockCaps* out, const Caps& c) {
  out->legacy = c.l;
  out->t1 = c.t1;
  out->t2 = c.t2;
  out->t3 = c.t3;
  out->LegacyMax = c.lMax;
  out->T1Max = c.t1Max;
  out->T2Max = c.t2Max;
  out->T3Max = c.t3Max;
}

// Rank-based pairing of 'C' maps: the clear page whose rank among the clear pages equals the
// page's rank among the fast pages.
int rankPair(int page, const FH_Paramater& fh) {
  // The scan stops at eight pages per map entry, so a larger PageMapPages cannot push the bitmap
  // index past FH_PAGE_MAP_ENTRIES.
  const int pages =
      static_cast<int>(fh.PageMapPages < FH_PAGE_MAP_ENTRIES * 8u ? fh.PageMapPages : FH_PAGE_MAP_ENTRIES * 8u);
  // The bitmap is read lowest bit first: page 10 is bit 2 of byte 1.
  const auto fast = [&fh](int p) { return (fh.FastPageBitmap[p / 8] >> (p % 8)) & 1; };
  int setBits = 0, rank = -1;
  for (int p = 0; p < pages; ++p) {
    // The rank is taken before this page is counted, so it is the number of fast pages below it.
    // With fast pages 0, 1 and 3, page 3 has rank 2 and pairs with the third clear page, 5.
    if (p == page && fast(p)) rank = setBits;
    setBits += fast(p);
  }
  // A page that is not fast takes the rank of the last fast page. Without a single fast page the
  // rank stays -1, no clear page matches it, and the result is 0.
  if (rank < 0) rank = setBits - 1;
  int clearRank = 0;
  for (int p = 0; p < pages; ++p) {
    if (fast(p)) continue;
    if (clearRank == rank) return p;
    ++clearRank;
  }
  return 0;
}

}  // namespace

const char* FH_InterfaceName(int iface) {
  return iface >= 0 && iface < 4 ? kInterfaceNames[iface] : nullptr;
}

// Walks the flags in list order and copies the name of the first one set, so a part with two flags
// gets the earlier name. The longest name, Q4128A, takes seven bytes with its terminator. The
// buffer is cleared first, which leaves an empty string when no flag matches.
int GetFlashTypeName(const FH_Paramater* fh, char* out) {
  if (out) std::memset(out, 0, 8);
  if (!fh || !out) return -1;
  const struct {
    uint8_t flag;
    const char* name;
  } names[] = {{fh->isB16, "B16A"}, {fh->bB17A, "B17A"}, {fh->bB27A, "B27A"}, {fh->bB27B, "B27B"},
               {fh->bB27C, "B27C"}, {fh->bB37R, "B37R"}, {fh->bB47R, "B47R"}, {fh->bQ4128A, "Q4128A"},
               {fh->bB36R, "B36R"}, {fh->bN18A, "N18A"}, {fh->bN28A, "N28A"}, {fh->bB05A, "B05A"},
               {fh->bJGS, "JGS"},   {fh->bTAS, "TAS"},   {fh->bN48R, "N48R"}};
  for (const auto& n : names)
    if (n.flag) {
      std::strcpy(out, n.name);
      return 0;
    }
  UFW_FAIL("0");
  return -1;
}

uint8_t GetMicronTiming(int clock, int iface, const FH_Paramater* fh) {
  if (!fh) return 255;
  // The DDR interfaces look up half the given clock, rounded down: 800 becomes 400 (index 9) and
  // 667 becomes 333 (index 8). A half that is not in the table leaves the index at -1 and the
  // timing at 255.
  const int wanted = iface >= 1 && iface <= 3 ? clock / 2 : 0;
  int index = -1;
  for (int i = 0; i < FH_CLOCK_COUNT && iface >= 0 && iface <= 3; ++i)
    if (FH_FlashClockTable[i] == wanted) index = i;
  uint8_t timing = 255;
  if (index == -1) {
    UFW_FAIL("-1 != flash_clock_idx");
  } else {
    char name[8];
    GetFlashTypeName(fh, name);
    timing = MicronInfo::Instance()->GetValue(kTimingController, name, FH_InterfaceName(iface), index);
  }
  if (timing == 255) UFW_FAIL("255 != MicronTiming");
  // An N48R part gets 10 whatever the lookup gave, but the lookup and its checks still run first.
  return fh->bN48R ? 10 : timing;
}

// The record is zeroed before the tests, so an unknown board or an unmatched part reports no
// interface and zero limits.
void FH_GetFlashClockCaps(FH_FlashClockCaps* out, int board, const FH_Paramater* fh) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  if (!fh) return;
  const uint8_t maker = fh->maker();
  // Order decides for parts with several flags: a Toshiba part with both bTSB_EB and bBiCS4 gets a
  // T3 limit of 667, not 800, because the EB test comes first.
  if (board == FH_BOARD_1V2) {
    if (fh->bYMTC || fh->bB17A || fh->bB36R)
      setCaps(out, {false, false, false, true, 0, 0, 0, 800});
    else if (fh->bB27 || fh->bB37R || fh->bB47R || fh->bN28A)
      setCaps(out, {false, false, false, true, 0, 0, 0, 1200});
    else if (fh->bB05A || fh->isB16)
      setCaps(out, {false, false, false, true, 0, 0, 0, 667});
    else if (fh->bHynixV5 || fh->bHynixV6)
      setCaps(out, {true, true, true, false, 50, 200, 1200, 0});
    else if (maker == FH_MAKER_SANDISK && fh->bBiCS4)
      setCaps(out, {true, true, true, true, 40, 200, 533, 800});
    else if (maker == FH_MAKER_TOSHIBA && fh->bTSB_EB)
      setCaps(out, {false, true, true, true, 0, 200, 533, 667});
    else if (maker == FH_MAKER_TOSHIBA && fh->bBiCS4)
      setCaps(out, {false, true, true, true, 0, 200, 533, 800});
  } else if (board == FH_BOARD_1V8) {
    if (fh->bYMTC)
      setCaps(out, {true, false, true, false, 50, 0, 800, 0});
    else if (fh->isB16 || fh->bB17A)
      setCaps(out, {true, false, true, false, 50, 0, 533, 0});
    else if (fh->bB27)
      setCaps(out, {true, true, true, false, 50, 200, 533, 0});
    else if (fh->bN18A)
      setCaps(out, {true, false, true, false, 50, 0, 400, 0});
    else if (fh->bB05A)
      setCaps(out, {true, true, true, false, 50, 200, 533, 0});
    else if (fh->bHynix3D_90)
      setCaps(out, {true, true, true, false, 50, 200, 667, 0});
    else if (fh->bHynixV5)
      setCaps(out, {true, true, true, false, 50, 200, 800, 0});
    else if (maker == FH_MAKER_SANDISK && (fh->bBiCS4 || fh->isBics3))
      setCaps(out, {true, true, true, false, 50, 200, 533, 0});
    else if (maker == FH_MAKER_TOSHIBA && (fh->bTSB3D_G1 || fh->isBics3))
      setCaps(out, {true, true, true, false, 40, 200, 400, 0});
    else if (maker == FH_MAKER_TOSHIBA && (fh->bBiCS4 || fh->bTSB_EB))
      setCaps(out, {false, true, true, false, 0, 200, 533, 0});
  }
}

// Some types belong outright, others only from a number of dies: N28A from 2, B17A and B27 from 4,
// Hynix3D_90 from 8. A B17A part with 2 dies is therefore outside the group.
bool FH_IsTypeGroupA(const FH_Paramater* fh) {
  if (!fh) return false;
  if (fh->bYMTC || fh->bB36R || fh->bB37R || fh->bB47R || fh->bN48R || fh->bQ4128A || fh->bB27C) return true;
  if (fh->bN28A && fh->DieNumber >= 2) return true;
  if ((fh->bB17A || fh->bB27) && fh->DieNumber >= 4) return true;
  return fh->bHynix3D_90 && fh->DieNumber >= 8;
}

// A subset of group A: the three flags tested here also pass FH_IsTypeGroupA at any die count.
bool FH_IsTypeGroupB(const FH_Paramater* fh) {
  return fh && (fh->bB37R || fh->bB47R || fh->bN48R);
}

// A part whose bToggle() is 'T' belongs on either board; the type flags count only at 1.2 V.
bool FH_IsTypeGroupC(int board, const FH_Paramater* fh) {
  if (!fh) return false;
  if (fh->bToggle() == 'T') return true;
  return board == FH_BOARD_1V2 && (fh->isB16 || fh->bB17A || fh->bB27 || fh->bB27C || fh->bB37R || fh->bB36R ||
                                   fh->bB47R || fh->bQ4128A || fh->bN18A || fh->bN28A || fh->bB05A || fh->bYMTC);
}

// The maker selects which flags are looked at, so a SanDisk part is outside the group even with
// bBiCS4_B7 set.
bool FH_IsTypeGroupD(const FH_Paramater* fh) {
  if (!fh) return false;
  if (isMicronOrIntel(*fh)) return fh->bB36R || fh->bB37R || fh->bB47R || fh->bQ4128A;
  if (fh->maker() == FH_MAKER_TOSHIBA) return fh->bBiCS4_B7;
  if (fh->maker() == FH_MAKER_HYNIX) return fh->bHynixV5 || fh->bHynixV6;
  return false;
}

int FH_GetClockMode(const FH_Paramater* fh) {
  return fh && (fh->bN28A || fh->bYMTC) ? 2 : 0;
}

// Maps the n-th fast page to its page number, with one formula per layout code. The first few
// pages run straight and the later ones skip the slower partners: code 'D' gives 0, 1, 2, 3, 4, 5,
// 8, 9, 12 and code 'I' gives 0, 1, 2, 3, 5, 7, 9. An unknown code returns n unchanged.
int GetFastPage(int n, int code) {
  const int b = n % 2;
  const int h = n / 2;
  switch (code) {
    case '!':
      return n == 0 ? 0 : 2 * n - 1;
    case '"':
      return n == 0 ? 0 : n == 1 ? 2 : 2 * n - 1;
    case '5':
      return n < 2 ? 1 : 3 * n - 3;
    case 'B':
      return n < 6 ? n : 2 * n - 6 - b;
    case 'C':
      return n > 253 ? 0 : n < 2 ? n : 4 * h + b - 2;
    case 'D':
      return n < 4 ? n : 4 * h + b - 4;
    case 'E':
      if (n < 6) return n;
      if (n < 8) return n + 1;
      if (n < 258) return 4 * h + b - 6;
      return n + 251;
    case 'F':
      if (n < 64) return n;
      if (n < 128) return h;
      return n % 2 ? n : n - 63;
    case 'H':
      return n >= 16 && n <= 495 && n % 2 ? n - 1 : n;
    case 'I':
      return n < 4 ? n : 2 * n - 3;
    case 'J':
      return 2 * n;
    case 'a':
      return n < 6 ? n : 6 * h + b - 10;
    default:
      return n;
  }
}

// Code 'H' is pure arithmetic and is handled before the null test, so it works without a record:
// 16 and 17 are partners, and pages below 16 or above 495 pair with themselves. A result of 0 also
// stands for a null record or an unknown code.
int GetPairPage(int page, int code, const FH_Paramater* fh) {
  if (code == 'H') {
    if (page < 16 || page > 495) return page;
    return page % 2 ? page - 1 : page + 1;
  }
  if (!fh) return 0;
  if (code == '!') {
    // The partner of the last fast page is fixed for these two map sizes and does not depend on
    // the bitmap.
    if (page == 253 && fh->PageMapPages == 256) return 255;
    if (page == 509 && fh->PageMapPages == 512) return 511;
    return rankPair(page, *fh);
  }
  if (code == 'C') return rankPair(page, *fh);
  return 0;
}

// Bit 5 of id[5] says whether a code is present, and the low three bits give it plus one, so 0
// stays free for none: 0x72 gives 3.
int GetTSBToggleCode(const FH_Paramater* fh) {
  if (!fh || !isToshibaOrSanDisk(*fh)) return 0;
  return fh->id[5] & 0x20 ? (fh->id[5] & 7) + 1 : 0;
}

// The toggle test may precede the maker test because GetTSBToggleCode returns 0 for other makers.
int GetTSBFamilyCode(const FH_Paramater* fh) {
  if (!fh) return 256;
  const uint8_t* id = fh->id;
  if (GetTSBToggleCode(fh) != 0 && !fh->ED3()) return 334;
  if (!isToshibaOrSanDisk(*fh)) return 256;
  if (!fh->ED3() && fh->Design() == 21) return 306;
  if (fh->LevelCount() == 16) return 511;
  if (FH_OneOf(id[1], {0x3C, 0xDE, 0x3A}) && FH_OneOf(id[2], {0xA5, 0x94, 0xA4}) && id[3] == 0x93 &&
      FH_OneOf(id[5], {0x50, 0xD0}))
    return 320;
  // These four values have bit 5 set and so carry a toggle code. A part without ED3() has already
  // left with 334, which means 300 is reached only with ED3() set.
  if (FH_OneOf(id[5], {0xEB, 0xE3, 0x63, 0x6B})) return 300;
  return 256;
}

// Zero means no listed id matched. HynixSQLCmd::DistRead picks its register template by this
// number, so a new id here also changes which registers that read writes.
int GetHynixGeneration(const FH_Paramater* fh) {
  if (!fh || fh->maker() != FH_MAKER_HYNIX) return 0;
  if (FH_IdIsAny(*fh, {{0x5A, 0x14, 0xF3, 0x00, 0x70}, {0x5A, 0x15, 0xF3, 0x00, 0x70}, {0x5A, 0x16, 0xF3, 0x00, 0x70}}))
    return 2;
  if (FH_IdIsAny(*fh, {{0x5C, 0x28, 0xBA, 0x00, 0x80}, {0x5C, 0x29, 0xBA, 0x00, 0x80}, {0x5C, 0x2A, 0xBA, 0x00, 0x80}}))
    return 3;
  if (FH_IdIsAny(*fh, {{0x5C, 0x28, 0x2A, 0x01, 0x90},
                       {0x5C, 0x29, 0x2A, 0x01, 0x90},
                       {0x5C, 0x2A, 0x2A, 0x01, 0x90},
                       {0x5C, 0x2B, 0x2A, 0x01, 0x90},
                       {0x5E, 0x28, 0x22, 0x10, 0x90},
                       {0x5E, 0x29, 0x22, 0x10, 0x90},
                       {0x5E, 0x2A, 0x22, 0x10, 0x90},
                       {0x5E, 0x2B, 0x22, 0x10, 0x90}}))
    return 4;
  if (FH_IdIsAny(*fh, {{0x5E, 0x28, 0x33, 0x00, 0xA0}, {0x5E, 0x29, 0x33, 0x00, 0xA0}})) return 5;
  return 0;
}

int GetMicronGeneration(const FH_Paramater* fh) {
  if (!fh || !FH_OneOf(fh->maker(), {FH_MAKER_MICRON, FH_MAKER_INTEL, FH_MAKER_MICRON_ALT, 0x32})) return 0;
  if (FH_IdIsAny(*fh, {{0x84, 0x44, 0x34, 0xAA, 0x00}})) return 4;
  if (FH_IdIsAny(*fh, {{0xA4, 0x64, 0x32, 0xAA, 0x04}, {0xA4, 0x64, 0x32, 0xAA, 0x01}, {0xC4, 0xE5, 0x32, 0xAA, 0x04}}))
    return 6;
  if (FH_IdIsAny(*fh, {{0x64, 0x44, 0x32, 0xA5, 0x00}})) return 4;
  if (FH_IdIsAny(*fh, {{0xB4, 0x78, 0x32, 0xAA, 0x04}, {0xB4, 0x78, 0x32, 0xAA, 0x01}})) return 1;
  if (FH_IdIsAny(*fh, {{0xB4, 0x78, 0x32, 0xAA, 0x05}})) return 2;
  if (FH_IdIsAny(*fh, {{0x84, 0xD8, 0x32, 0xA1, 0x00}, {0x84, 0x58, 0x32, 0xA1, 0x00}})) return 5;
  if (FH_IdIsAny(*fh, {{0xA4, 0x88, 0x32, 0xA1, 0x00}, {0xA4, 0x08, 0x32, 0xA1, 0x00}, {0xC4, 0x89, 0x32, 0xA1, 0x00}}))
    return 16;
  if (FH_IdIsAny(*fh, {{0xC4, 0x89, 0x32, 0xA6, 0x00}, {0xC4, 0x08, 0x32, 0xA6, 0x00}, {0xD4, 0x89, 0x32, 0xA6, 0x00}}))
    return 17;
  if (FH_IdIsAny(*fh, {{0xC3, 0x08, 0x32, 0xE6, 0x00}, {0xD3, 0x89, 0x32, 0xE6, 0x00}, {0x2C, 0xC3, 0x08, 0x32, 0xE6}}))
    return 26;
  if (FH_IdIsAny(*fh, {{0xC4, 0x08, 0x32, 0xA2, 0x00}, {0xC4, 0x18, 0x32, 0xA2, 0x00}})) return 27;
  if (FH_IdIsAny(*fh, {{0xD4, 0x0C, 0x32, 0xAA, 0x00}})) return 18;
  if (FH_IdIsAny(*fh, {{0x2C, 0xD3, 0x9C, 0x32, 0xC6}, {0xD3, 0x1C, 0x32, 0xC6, 0x00}, {0xD3, 0x9C, 0x32, 0xC6, 0x00}}))
    return 28;
  return 0;
}

// For Micron and Intel the clock plays no part, only mode 2 can be refused. For the other makers
// the answer is true only from a threshold clock upwards and with a matching flag: Toshiba at 533
// with bBiCS4 passes, at 400 it does not.
bool FH_SupportsClock(const FH_Paramater* fh, int mode, int clock) {
  if (!fh) return false;
  const uint8_t maker = fh->maker();
  if (maker == FH_MAKER_MICRON || (maker == FH_MAKER_INTEL && !fh->bB05A))
    return !((fh->isB16 || fh->bB17A || fh->bB27 || fh->bN18A) && mode == 2);
  if (maker == FH_MAKER_YMTC && clock >= 400) return fh->bJGS || fh->bTAS;
  if (maker == FH_MAKER_TOSHIBA && clock >= 533) return fh->bBiCS4 || fh->bTSB_EB || fh->bBiCS4_B7;
  if (maker == FH_MAKER_SANDISK && clock >= 400) return fh->isBics3 || fh->bBiCS4;
  if (maker == FH_MAKER_HYNIX && clock >= 533) return anyHynixHighSpeed(*fh);
  return false;
}

FH_ModePair FH_GetModePair(int board, const FH_Paramater* fh) {
  if (!fh) return {0, 0};
  const uint8_t maker = fh->maker();
  if (board == FH_BOARD_1V2) {
    if (isMicronOrIntel(*fh)) return {1, 4};
    if (anyHynixHighSpeed(*fh)) return {2, 4};
    if (maker == FH_MAKER_TOSHIBA && (fh->bBiCS4 || fh->bTSB_EB)) return {2, 4};
    if (maker == FH_MAKER_SANDISK) return {2, 0};
    if (fh->bYMTC) return {1, 0};
  } else if (board == FH_BOARD_1V8) {
    if (isMicronOrIntel(*fh) || anyHynixHighSpeed(*fh)) return {2, 4};
    if (maker == FH_MAKER_TOSHIBA && (fh->bTSB_EB || fh->bTSB_F2 || fh->bTSB3D_G1)) return {2, 4};
    if (maker == FH_MAKER_TOSHIBA && fh->isBics3) return {2, 0};
    if (maker == FH_MAKER_SANDISK) return {2, 0};
    if (fh->bYMTC) return {2, 0};
  }
  return {0, 0};
}

bool FH_IsMicronGen0(const FH_Paramater* fh) {
  return fh && fh->maker() == FH_MAKER_MICRON && GetMicronGeneration(fh) == 0 &&
         !FH_IdIsAny(*fh, {{0x84, 0x48, 0x73, 0xA9, 0x00}});
}

bool IsTSB_F2Id(const FH_Paramater* fh) {
  return fh && fh->maker() == FH_MAKER_TOSHIBA && FH_IdIsAny(*fh, {{0x7C, 0x1C, 0xB3, 0x76, 0xF2}});
}

int GetTSB_BiCSVariant(const FH_Paramater* fh) {
  if (!fh || fh->maker() != FH_MAKER_TOSHIBA) return 0;
  if (FH_IdIsAny(*fh, {{0x35, 0x98, 0xB3, 0x76, 0x72}})) return 1;
  if (FH_IdIsAny(*fh, {{0x37, 0x99, 0xB3, 0x7A, 0x72}})) return 2;
  return 0;
}

int GetTSB_EBVariant(const FH_Paramater* fh) {
  if (!fh || fh->maker() != FH_MAKER_TOSHIBA) return 0;
  if (FH_IdIsAny(*fh, {{0x73, 0x9C, 0xB3, 0x76, 0xEB}})) return 1;
  if (FH_IdIsAny(*fh, {{0x73, 0x9C, 0xB3, 0x76, 0xE3}})) return 2;
  return 0;
}

int GetYMTCVariant(const FH_Paramater* fh) {
  if (!fh || fh->maker() != FH_MAKER_YMTC) return 0;
  if (FH_IdIsAny(*fh, {{0x49, 0x01, 0x00, 0x9B, 0x49}})) return 1;
  if (FH_IdIsAny(*fh, {{0xC3, 0x48, 0x25, 0x10, 0x00}})) return 2;
  return 0;
}

// Counts the bits of n - 1, so an exact power of two is not rounded up: 8 gives 3 and 9 gives 4.
int CeilLog2(uint32_t n) {
  if (n <= 1) return 0;
  int bits = 0;
  for (uint32_t v = n - 1; v; v >>= 1) ++bits;
  return bits;
}
