/*
 * Turns the ID bytes of a flash record into its type flags. UpdateFlashTypeFromID branches on the
 * maker code and the TLC and 3D parameters, and passes Micron and Intel 3D TLC parts to an ordered
 * rule list built on the pattern helpers. Many flags are only set and not cleared, so the decoding
 * relies on a zeroed record whose ID and parameter bytes are already filled in.
 */
#include "FH_Paramater.h"

#include <cstring>
#include <initializer_list>

#include "UFWCheck.h"

namespace {

// The first rule that matches names the Micron or Intel 3D TLC part; false when none does.
bool decodeMicronPart(FH_Paramater& fh) {
  const uint8_t* id = fh.id;
  // Both IDs also fit the wider bB27 rule below. Tested first, they get bB27C alone, without bB27
  // and bB27B; moving this rule down would change their flags.
  if (FH_IdIsAny(fh, {{0xC3, 0x08, 0x32, 0xE6, 0x04}, {0xD3, 0x89, 0x32, 0xE6, 0x04}})) {
    fh.bB27C = 1;
  } else if (FH_IdIsAny(fh, {{0xA4, 0x08, 0x32, 0xA1}, {0xC4, 0x89, 0x32, 0xA1}, {0xA4, 0x88, 0x32, 0xA1}})) {
    fh.isB16 = 1;
  } else if (FH_IdIsAny(fh, {{0xC4, 0x08, 0x32, 0xA6}, {0xD4, 0x89, 0x32, 0xA6}, {0xE4, 0x8A, 0x32, 0xA6}})) {
    fh.bB17A = 1;
  } else if (FH_IdIsAny(fh, {{0xB4, 0x78, 0x32, 0xAA}, {0xCC, 0xF9, 0x32, 0xAA}})) {
    fh.bMicronAA = 1;
  } else if (FH_IdIsAny(fh, {{0x84, 0xD8, 0x32, 0xA1}, {0x84, 0x58, 0x32, 0xA1}})) {
    fh.bB05A = 1;
  } else if (FH_IdIsAny(fh, {{0xD4, 0x0C, 0x32, 0xAA}})) {
    fh.bN18A = 1;
  } else if (FH_IdIsAny(fh, {{0xD3, 0x1C, 0x32, 0xC6},
                             {0xE3, 0x9D, 0x32, 0xC6},
                             {0xF3, 0x9E, 0x32, 0xC6},
                             {0xA3, 0x60, 0x32, 0xC6}})) {
    fh.bN28A = 1;
  } else if (FH_OneOf(id[1], {0xC4, 0xC3, 0xD4, 0xD3}) && FH_OneOf(id[2], {0x08, 0x18, 0x99, 0x89}) && id[3] == 0x32 &&
             FH_OneOf(id[4], {0xA2, 0xE6})) {
    // The rule accepts any mix of the listed bytes, and the next tests refine it: C4 18 32 A2 04
    // sets bB27, bB27C and bB27A.
    fh.bB27 = 1;
    if (id[5] == 0x04) fh.bB27C = 1;
    if (id[4] == 0xA2) fh.bB27A = 1;
    if (id[4] == 0xE6) fh.bB27B = 1;
  } else if (FH_IdIsAny(fh, {{0xA3, 0x78, 0x32, 0xE5, 0x10}})) {
    fh.bB36R = 1;
  } else if (FH_IdIsAny(fh, {{0xC3, 0x78, 0x32, 0xEA, 0x10}})) {
    fh.bB37R = 1;
  } else if (FH_IdIsAny(
                 fh,
                 {{0xC3, 0x08, 0x32, 0xEA, 0x30}, {0xE3, 0x8A, 0x32, 0xEA, 0x30}, {0xD3, 0x89, 0x32, 0xEA, 0x30}})) {
    fh.bB47R = 1;
  } else if (FH_IdIsAny(fh, {{0xD3, 0xAC, 0x32, 0xC6}})) {
    fh.bQ4128A = 1;
  } else if (_IsMicronN48R(&fh)) {
    // The helper checks the maker too, so an Intel record with these ID bytes is not accepted
    // here.
    fh.bN48R = 1;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool FH_IdIsAny(const FH_Paramater& fh, std::initializer_list<std::initializer_list<uint8_t>> patterns) {
  // Patterns may differ in length; bytes beyond a shorter one are not compared.
  for (const auto& p : patterns)
    if (FH_IdIs(fh, p.begin(), static_cast<int>(p.size()))) return true;
  return false;
}

bool FH_IdIs(const FH_Paramater& fh, const uint8_t* bytes, int n) {
  // Byte 0, the maker, is skipped, which leaves six bytes to compare. The length test comes first
  // so that a longer pattern is refused before memcmp could read past the ID.
  return n <= FH_ID_BYTES - 1 && std::memcmp(fh.id + 1, bytes, static_cast<size_t>(n)) == 0;
}

bool _IsMicronN48R(const FH_Paramater* fh) {
  return fh && fh->maker() == FH_MAKER_MICRON &&
         FH_IdIsAny(*fh,
                    {{0xD3, 0x0C, 0x32, 0xEA, 0x30}, {0xE3, 0x8D, 0x32, 0xEA, 0x30}, {0xF3, 0x8E, 0x32, 0xEA, 0x30}});
}

int UpdateFlashTypeFromID(FH_Paramater* fh) {
  if (!fh) return 0;
  const uint8_t maker = fh->maker();
  const uint8_t* id = fh->id;
  const bool tlc = fh->ED3() != 0;
  const bool threeD = fh->b3D() != 0;
  fh->bMicron3DTLC = 0;
  if ((maker == FH_MAKER_MICRON || maker == FH_MAKER_INTEL) && threeD && tlc) {
    fh->bMicron3DTLC = 1;
    fh->isB16 = fh->bB17A = fh->bB27C = fh->bB36R = fh->bB37R = fh->bB47R = 0;
    fh->bQ4128A = fh->bMicronAA = fh->bN18A = 0;
    if (!decodeMicronPart(*fh)) {
      // An unknown part ends the decoding with bMicron3DTLC still 1.
      UFW_FAIL("0");
      return 0;
    }
  }
  if ((maker == FH_MAKER_TOSHIBA || maker == FH_MAKER_SANDISK) && threeD && tlc) {
    // Only the low four bits choose the generation: 0xEB gives 11 and so bBiCS4. Values 9 to 11
    // count as 1 to 3, but 12 and 13 are refused.
    switch (id[5] & 0x0F) {
      case 1:
      case 9:
        fh->bTSB3D_G1 = 1;
        break;
      case 2:
      case 10:
        fh->isBics3 = 1;
        if (id[1] == 0x35 || (id[1] == 0x37 && id[2] == 0x99)) fh->isBics3S = 1;
        break;
      case 3:
      case 11:
        fh->bBiCS4 = 1;
        if (id[4] & 0x80) fh->bBiCS4_B7 = 1;
        break;
      case 4:
        fh->bTSB3D_G4 = 1;
        break;
      case 5:
        // Accepted as known, though no generation flag is set.
        break;
      default:
        UFW_FAIL("not_recognize_flash_type_in_FH");
        return 0;
    }
  }
  if (maker == FH_MAKER_TOSHIBA) {
    // Outside the 3D TLC test, so these two flags are worked out for every Toshiba part that gets
    // here, and add to the generation flag.
    fh->bTSB_EB = FH_IdIsAny(
        *fh, {{0x73, 0x9C, 0xB3, 0x76, 0xEB}, {0x73, 0x9C, 0xB3, 0x76, 0xE3}, {0x73, 0x9C, 0xB3, 0x76, 0x6B}});
    fh->bTSB_F2 = FH_IdIsAny(*fh, {{0x7C, 0x1C, 0xB3, 0x76, 0xF2}});
  }
  // Assigned for any maker, so other parts get 0.
  fh->bSamsung20 = maker == FH_MAKER_SAMSUNG && fh->Design() == 20 && !tlc;
  if (maker == FH_MAKER_YMTC) {
    fh->bYMTC = 1;
    if (tlc) {
      fh->bYMTC_MLC = 0;
      if (FH_IdIsAny(*fh, {{0xC3, 0x48, 0x25, 0x10, 0x00}, {0xC4, 0x49, 0x25, 0x10, 0x00}}))
        fh->bJGS = 1;
      else if (FH_IdIsAny(*fh, {{0xC4, 0x28, 0x49, 0x20, 0x00}}))
        fh->bTAS = 1;
    } else {
      fh->bYMTC_MLC = 1;
    }
  }
  if (maker == FH_MAKER_HYNIX && tlc) {
    if (fh->Design() <= 22) fh->bHynixD3 = 1;
    if (fh->b3D() == 1) {
      // A 3D part takes back the flag that its Design value may just have set. Only a b3D of
      // exactly 1 counts here, while the tests above accept any nonzero value.
      fh->bHynixD3 = 0;
      fh->bHynix3D = 1;
      if (id[5] == 0x80) fh->bHynix3D_80 = 1;
      if (id[5] == 0x90) fh->bHynix3D_90 = 1;
      if (id[5] == 0xA0) fh->bHynixV5 = 1;
      if (id[5] == 0xB0) fh->bHynixV6 = 1;
    }
  }
  // Also reached by makers and IDs that no rule covers: having nothing to decode is not a failure.
  return 1;
}
