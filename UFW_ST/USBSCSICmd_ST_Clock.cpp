// How the controller talks to its NAND: the interface feature, the flash clock, toggle speed,
// read window and degree, data-randomizer seeds, dummy reads and SRAM settings, and the two clock
// calculators that turn a signed trim and a multiplier into divider settings.
#include <cstring>

#include "FH_Paramater.h"
#include "FlashTables.h"
#include "USBSCSICmd_ST_Internal.h"

namespace {

using stcmd::Hi;
using stcmd::Lo;
using stcmd::Tries;

// Replies here are read as one full sector, so each buffer passed in for a reply must hold 512
// bytes.
constexpr uint32_t kSector = 512;
constexpr DWORD kSeedPauseMs = 500;

// The NAND interface modes the feature command selects; only its own Micron decision reads them.
enum FeatureMode { FEATURE_NONE = -1, FEATURE_LEGACY = 0, FEATURE_T1 = 1, FEATURE_T2 = 2, FEATURE_T3 = 3 };

}  // namespace

// Builds the feature block in two stages: the interface choice goes into byte 4, and the mode
// derived from it decides whether byte 5 keeps the caller's value or gets a computed Micron
// timing.
int USBSCSICmd_ST::ST_SetFeature(uint8_t accessMode, HANDLE handle, char drive, uint8_t enable, uint8_t* buffer,
                                 uint8_t group, uint8_t value, int32_t toggle) {
  DebugPrint("ST_SetFeature");
  uint8_t cdb[16] = {0x06, 0xF6, 0xAF, enable};
  cdb[5] = value;
  cdb[4] = (value == 7 || toggle != 0) ? 0x01 : 0x00;
  // This has to follow the line above, because group 4 wins over value 7 and toggle. With enable
  // 1, value 7 and group 4, byte 4 ends as 2 and the mode becomes FEATURE_T3.
  if (group == 4) cdb[4] = 0x02;
  // The mode is never sent. An enable other than 0 or 1 leaves it at FEATURE_NONE, and the Micron
  // branch is then skipped.
  FeatureMode mode = FEATURE_NONE;
  if (enable == 0)
    mode = FEATURE_LEGACY;
  else if (enable == 1)
    mode = cdb[4] == 0 ? FEATURE_T1 : cdb[4] == 1 ? FEATURE_T2 : FEATURE_T3;
  const FH_Paramater* fh = GetFH();
  // Without a flash record, or for another maker or mode, byte 5 stays as the caller gave it.
  if (fh && fh->maker() == FH_MAKER_MICRON && mode == FEATURE_T3) {
    // The clock is looked up from the mode and then turned into the timing byte, which replaces
    // the caller's value without notice.
    const uint32_t clock = LookupTableValue(MapModeCode(FEATURE_T3));
    cdb[5] = GetMicronTiming(static_cast<int>(clock), FEATURE_T3, fh);
  }
  // Clears the one-time flag that NT_BufferReadISPData sets, so that a leftover one can't apply to
  // this send.
  _skipBankOnce = 0;
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, buffer, 15);
}

// The arguments are not sent in their own order: the block holds a, b, d, e and then c. Any
// nonzero flag is sent as 1.
int USBSCSICmd_ST::ST_SetClock(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c,
                               uint8_t d, uint8_t e, uint8_t flag) {
  DebugPrint("ST_SetClock");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x0A, a, b, d, e, c, static_cast<uint8_t>(flag ? 0x01 : 0x00)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_SetToggle1020(uint8_t accessMode, HANDLE handle, char drive, uint8_t speed, uint8_t,
                                    uint8_t* buffer) {
  DebugPrint("ST_SetToggle1020");
  // Only 10 and 20 have codes of their own, 0x04 and 0x02. Any other speed is sent as 0 and is not
  // refused.
  const uint8_t code = speed == 10 ? 0x04 : speed == 20 ? 0x02 : 0x00;
  const uint8_t cdb[16] = {0x06, 0xF6, 0x80, code, 0x01};
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, buffer, _stTimeout);
}

int USBSCSICmd_ST::ST_SetDegree(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, int16_t degree) {
  DebugPrint("ST_SetDegree");
  // The cast keeps the two's complement bits, so a negative degree survives the split into bytes:
  // -5 becomes 0xFFFB and goes out as 0xFF, 0xFB.
  const uint16_t d = static_cast<uint16_t>(degree);
  const uint8_t cdb[16] = {0x06, 0xF6, 0x85, a, Hi(d), Lo(d)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 50);
}

// The low byte goes first, the reverse of ST_SetDegree: 0x0180 is sent as 0x80, 0x01. Bits above
// 16 are dropped.
int USBSCSICmd_ST::ST_SetWindowMidValue(uint8_t accessMode, HANDLE handle, char drive, uint32_t value) {
  DebugPrint("ST_SetWindowMidValue");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x84, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 50);
}

int USBSCSICmd_ST::ST_ScanPasswindow(uint8_t accessMode, HANDLE handle, char drive, uint8_t ce, uint32_t value,
                                     uint8_t* buffer) {
  DebugPrint("ST_ScanPasswindow");
  // The chip number is mapped through GetCE, and the 16 bits of value follow low byte first.
  const uint8_t cdb[16] = {
      0x06, 0xF6, 0x81, static_cast<uint8_t>(GetCE(ce)), static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  const WholeAnswer whole(*this);
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, kSector, buffer, _stTimeout);
}

// The seed goes high byte first, so 0x1234 is sent as 0x12, 0x34. The parameter is 32 bits wide,
// but only its low 16 reach the drive.
int USBSCSICmd_ST::ST_SetSeed(uint8_t accessMode, HANDLE handle, char drive, uint32_t seed) {
  DebugPrint("ST_SetSeed");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA7, static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 50);
}

// Uses the byte order of ST_SetSeed, but goes through Tries and has the adjustable _stTimeout
// instead of a fixed limit.
int USBSCSICmd_ST::ST_SetBlockSeed(uint8_t accessMode, HANDLE handle, char drive, uint16_t seed) {
  DebugPrint("ST_SetBlockSeed");
  const uint8_t cdb[16] = {0x06, 0xF6, 0xA9, Hi(seed), Lo(seed)};
  return Tries(2, kSeedPauseMs,
               [&] { return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, _stTimeout); });
}

// Low byte first, like ST_SetWindowMidValue and unlike the two seed commands.
int USBSCSICmd_ST::ST_SetWordOption(uint8_t accessMode, HANDLE handle, char drive, uint32_t value) {
  DebugPrint("ST_SetWordOption");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x04, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 50);
}

int USBSCSICmd_ST::ST_SetByteOption(uint8_t accessMode, HANDLE handle, char drive, uint8_t value) {
  DebugPrint("ST_SetByteOption");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x45, value};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 2, 0, nullptr, 30);
}

int USBSCSICmd_ST::ST_Set_DummyRead(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint32_t value,
                                    uint8_t b) {
  DebugPrint("ST_Set_DummyRead");
  // Byte 3 is fixed at 0, so a starts at byte 4, one place later than the first argument of the
  // neighbouring commands.
  const uint8_t cdb[16] = {0x06, 0xF6, 0x11, 0x00, a, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), b};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 0, 0, nullptr, 5);
}

int USBSCSICmd_ST::ST_SetSram(uint8_t accessMode, HANDLE handle, char drive, uint8_t a, uint8_t b, uint8_t c) {
  DebugPrint("ST_SetSram");
  const uint8_t cdb[16] = {0x06, 0xF6, 0x0B, a, b, c};
  return SendByHandle(accessMode != 0, handle, drive, cdb, 16, 1, 0, nullptr, 5);
}

// ---- Clock calculators ----

namespace {

// The 12-bit trim: bit 3 of the high byte is its sign.
int32_t Trim(uint8_t trimHi, uint8_t trimLo) {
  const uint32_t t = uint32_t(trimHi) * 256u + trimLo;
  // Setting all bits from 12 up extends the sign: 0x0F, 0xFF gives -1 and 0x08, 0x00 gives -2048.
  // The high nibble of trimHi has no influence on the result.
  if (trimHi & 0x08) return static_cast<int32_t>(t | 0xFFFFF000u);
  // The mask keeps 11 bits, so the largest positive trim is 2047, from 0x07, 0xFF.
  return static_cast<int32_t>(t & 0x7FFu);
}

// r / 10 rounded half up (as the truncating division and remainder of a signed value give it).
int32_t Round10(int32_t r) {
  // 47 gives 5 and 44 gives 4. A negative value has a remainder of 0 or less, so nothing is added
  // and it is cut toward zero: -47 gives -4.
  return r / 10 + (r % 10 >= 5 ? 1 : 0);
}

// (a x 10000) as the 32-bit register holds it: taken modulo 2^32 and read as signed. Done in
// unsigned arithmetic, where wrapping is defined.
int32_t Times10000Wrapped(int32_t a) {
  // 300000 x 10000 is 3000000000, which doesn't fit and comes back as -1294967296. The calculators
  // depend on this exact value, so a wider type would change their results.
  return static_cast<int32_t>(static_cast<uint32_t>(a) * 10000u);
}

// Splits the fraction into 12 bits of two's complement, the form Trim reads: -53 becomes 0x0F,
// 0xCB. The integer part keeps its low byte only.
void Outputs(int32_t integer, int32_t fraction, uint8_t* outInteger, uint8_t* outHi, uint8_t* outLo) {
  *outInteger = static_cast<uint8_t>(integer);
  *outHi = static_cast<uint8_t>((static_cast<uint32_t>(fraction) >> 8) & 0x0F);
  *outLo = static_cast<uint8_t>(fraction);
}

}  // namespace

// Finds a whole divider, then expresses what is left over as a signed fraction. Multiplier 10 with
// trim 0 gives d = 1000, q = 1920000 and 130 tenths, so whole is 13. The remainder of 80000 gives
// g = 658, rounded to 66, and the outputs are 13, 0x00, 0x42.
int USBSCSICmd_ST::CalcClockSetting(uint8_t trimHi, uint8_t trimLo, uint8_t multiplier, uint8_t* integer,
                                    uint8_t* fractionHi, uint8_t* fractionLo) {
  // A multiplier of 0 makes the divider 0.
  if (multiplier == 0 || !integer || !fractionHi || !fractionLo) return 1;
  const int32_t t = Trim(trimHi, trimLo);
  const int32_t m = multiplier;
  // The sum stays within 32 bits even for multiplier 255 and the largest trim. For multiplier 1
  // and trim -2048 d is still 93, so the division below can't meet a zero.
  const int32_t d = (m * 1000000 + m * 30 * t) / 10000;
  const int32_t q = 1920000000 / d;
  const int32_t whole = Round10(500000000 / (2 * q));
  // The remainder is negative when whole was rounded up, which is why the fraction needs a sign.
  const int32_t g = Times10000Wrapped(50000000 - 2 * whole * q) / 1215000;
  Outputs(whole, Round10(g), integer, fractionHi, fractionLo);
  return 0;
}

// Takes the same steps as CalcClockSetting with other constants, but its parameters come in
// another order, outputs first. All pointers have the same type, so a mix-up compiles. Multiplier
// 13 with trim 0 gives d = 650, q = 1923076 and 99 tenths, so whole is 10. The remainder of -30760
// gives g = -534, cut to -53, and the outputs are integer 10 and fraction 0x0F, 0xCB.
int USBSCSICmd_ST::CalcClockSetting2(uint8_t* fractionHi, uint8_t* fractionLo, uint8_t* integer, uint8_t multiplier,
                                     uint8_t trimHi, uint8_t trimLo) {
  if (multiplier == 0 || !integer || !fractionHi || !fractionLo) return 1;
  const int32_t t = Trim(trimHi, trimLo);
  const int32_t m = multiplier;
  // The trim's share is divided by 10 first and loses its last digit there, so merging the two
  // divisions could change the result. With multiplier 1 and trim -2048 d is 47, again never 0.
  const int32_t d = (m * 1000000 + (m * 243 * t) / 10) / 20000;
  const int32_t q = 1250000000 / d;
  const int32_t whole = Round10(192000000 / q);
  const int32_t g = Times10000Wrapped(19200000 - whole * q) / 576000;
  Outputs(whole, Round10(g), integer, fractionHi, fractionLo);
  return 0;
}
