// Small rule tables over the flash parameter record: type names, interface clock limits, the
// Micron timing for a clock, the fast-page and paired-page maps of multi-level flash, family codes
// and predicates over the type flags. All are pure functions of their arguments and the record,
// except GetMicronTiming, which reads the Micron parameter table.
#pragma once

#include <cstdint>

#include "FH_Paramater.h"

constexpr int FH_CLOCK_COUNT = 17;
extern const int FH_FlashClockTable[FH_CLOCK_COUNT];  // MHz, index 0 to 16
// "Legacy", "DDR", "DDR2", "DDR3" for 0 to 3; null for any other number.
const char* FH_InterfaceName(int iface);

// Board codes: the flash interface driven at 1.2 V or at 1.8 V.
constexpr int FH_BOARD_1V2 = 12;
constexpr int FH_BOARD_1V8 = 18;

struct FH_FlashClockCaps {
  uint8_t legacy;
  uint8_t t1;
  uint8_t t2;
  uint8_t t3;
  int32_t LegacyMax;  // MHz
  int32_t T1Max;
  int32_t T2Max;
  int32_t T3Max;
};
static_assert(sizeof(FH_FlashClockCaps) == 20, "clock capability record is 20 bytes");

struct FH_ModePair {
  int32_t first;
  int32_t second;
};

// 0 and the short type name (out: at least 8 bytes), or -1 with a failed check.
int GetFlashTypeName(const FH_Paramater* fh, char* out);
uint8_t GetMicronTiming(int clock, int iface, const FH_Paramater* fh);
void FH_GetFlashClockCaps(FH_FlashClockCaps* out, int board, const FH_Paramater* fh);
bool FH_IsTypeGroupA(const FH_Paramater* fh);
bool FH_IsTypeGroupB(const FH_Paramater* fh);
bool FH_IsTypeGroupC(int board, const FH_Paramater* fh);
bool FH_IsTypeGroupD(const FH_Paramater* fh);
// 2 for N28A and YMTC flash, else 0: callers shift a clock or count left by it.
int FH_GetClockMode(const FH_Paramater* fh);
int GetFastPage(int n, int code);
int GetPairPage(int page, int code, const FH_Paramater* fh);
int GetTSBToggleCode(const FH_Paramater* fh);
int GetTSBFamilyCode(const FH_Paramater* fh);
int GetHynixGeneration(const FH_Paramater* fh);
int GetMicronGeneration(const FH_Paramater* fh);
bool FH_SupportsClock(const FH_Paramater* fh, int mode, int clock);
FH_ModePair FH_GetModePair(int board, const FH_Paramater* fh);
bool FH_IsMicronGen0(const FH_Paramater* fh);
bool IsTSB_F2Id(const FH_Paramater* fh);
int GetTSB_BiCSVariant(const FH_Paramater* fh);
int GetTSB_EBVariant(const FH_Paramater* fh);
int GetYMTCVariant(const FH_Paramater* fh);
int CeilLog2(uint32_t n);
