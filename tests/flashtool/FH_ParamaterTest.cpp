// Flash type flags decoded from the maker code, the ID bytes, ED3, b3D and Design.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "FH_Paramater.h"
#include "FlashTestSupport.h"
#include "UFWCheck.h"

namespace {

// Pairs a flag's printable name with a pointer to its member, so one loop can read the flags from
// a record and a failed comparison shows names instead of offsets.
struct Flag {
  const char* name;
  uint8_t FH_Paramater::*member;
};

// Only flags in this table are compared. A type flag added to FH_Paramater needs a row here too,
// or the tests won't notice when it is set.
const Flag kFlags[] = {
    {"bTSB3D_G1", &FH_Paramater::bTSB3D_G1},
    {"isBics3", &FH_Paramater::isBics3},
    {"isBics3S", &FH_Paramater::isBics3S},
    {"bBiCS4", &FH_Paramater::bBiCS4},
    {"bTSB3D_G4", &FH_Paramater::bTSB3D_G4},
    {"bBiCS4_B7", &FH_Paramater::bBiCS4_B7},
    {"bHynixD3", &FH_Paramater::bHynixD3},
    {"bHynix3D", &FH_Paramater::bHynix3D},
    {"bHynix3D_80", &FH_Paramater::bHynix3D_80},
    {"bHynix3D_90", &FH_Paramater::bHynix3D_90},
    {"bHynixV5", &FH_Paramater::bHynixV5},
    {"bHynixV6", &FH_Paramater::bHynixV6},
    {"bMicron3DTLC", &FH_Paramater::bMicron3DTLC},
    {"isB16", &FH_Paramater::isB16},
    {"bB17A", &FH_Paramater::bB17A},
    {"bB27", &FH_Paramater::bB27},
    {"bB27A", &FH_Paramater::bB27A},
    {"bB27B", &FH_Paramater::bB27B},
    {"bB27C", &FH_Paramater::bB27C},
    {"bB36R", &FH_Paramater::bB36R},
    {"bB37R", &FH_Paramater::bB37R},
    {"bB47R", &FH_Paramater::bB47R},
    {"bQ4128A", &FH_Paramater::bQ4128A},
    {"bMicronAA", &FH_Paramater::bMicronAA},
    {"bB05A", &FH_Paramater::bB05A},
    {"bN18A", &FH_Paramater::bN18A},
    {"bN28A", &FH_Paramater::bN28A},
    {"bN48R", &FH_Paramater::bN48R},
    {"bYMTC", &FH_Paramater::bYMTC},
    {"bYMTC_MLC", &FH_Paramater::bYMTC_MLC},
    {"bJGS", &FH_Paramater::bJGS},
    {"bTAS", &FH_Paramater::bTAS},
    {"bSamsung20", &FH_Paramater::bSamsung20},
    {"bTSB_EB", &FH_Paramater::bTSB_EB},
    {"bTSB_F2", &FH_Paramater::bTSB_F2},
};

// Turns the record into the set of names whose flag is nonzero. The tests compare the whole set,
// so a flag set by mistake fails a case just as a missing one does. A flag value other than 1 also
// counts as set.
std::set<std::string> setFlags(const FH_Paramater& fh) {
  std::set<std::string> s;
  for (const auto& f : kFlags)
    if (fh.*f.member) s.insert(f.name);
  // An empty set is a valid outcome: it means that none of the flags in the table is set.
  return s;
}

// One input record and its full expected outcome: the flags, the return value and the check
// report.
struct Case {
  // The six bytes are copied to the start of the record's id field, so index 0 is the maker and
  // the index matches the ID byte number used in the comments below.
  std::vector<uint8_t> id;  // maker and ID bytes 1 to 5
  uint8_t ed3, b3d, design;
  std::set<std::string> flags;
  // Return value of UpdateFlashTypeFromID. In this table 0 goes together with a failed check and 1
  // with none, even where no flag is set.
  int result;
  const char* failedCheck;  // null: none
};

}  // namespace

// Runs the decoder on a fresh record for each row and checks three things: the return value, the
// exact set of flags and the check reports.
TEST(FH_Paramater, UpdateFlashTypeFromIdDecodesTheTypeFlags) {
  // Many rows differ from a neighbour in one input, which shows what that input decides. Changing
  // byte 5 of the first Micron ID from 0x01 to 0x04 adds bB27C; the Samsung ID loses bSamsung20
  // when ED3 goes from 0 to 1; the Hynix ID with b3D 2 loses bHynixD3 when Design goes from 20 to
  // 23. For Toshiba, 0x59 has low nibble 9 and gives bTSB3D_G1, while 0x5B has B and gives bBiCS4.
  const Case cases[] = {
      // Micron and Intel 3D TLC.
      {{0x2C, 0xC4, 0x08, 0x32, 0xA2, 0x01}, 1, 1, 0, {"bMicron3DTLC", "bB27", "bB27A"}, 1, nullptr},
      {{0x2C, 0xC4, 0x08, 0x32, 0xA2, 0x04}, 1, 1, 0, {"bMicron3DTLC", "bB27", "bB27A", "bB27C"}, 1, nullptr},
      {{0x89, 0xD3, 0x99, 0x32, 0xE6, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bB27", "bB27B"}, 1, nullptr},
      {{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x04}, 1, 1, 0, {"bMicron3DTLC", "bB27C"}, 1, nullptr},  // rule 1 first
      {{0x2C, 0xA4, 0x08, 0x32, 0xA1, 0x00}, 1, 1, 0, {"bMicron3DTLC", "isB16"}, 1, nullptr},
      {{0x2C, 0xE4, 0x8A, 0x32, 0xA6, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bB17A"}, 1, nullptr},
      {{0x2C, 0xCC, 0xF9, 0x32, 0xAA, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bMicronAA"}, 1, nullptr},
      {{0x2C, 0x84, 0x58, 0x32, 0xA1, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bB05A"}, 1, nullptr},
      {{0x2C, 0xD4, 0x0C, 0x32, 0xAA, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bN18A"}, 1, nullptr},
      {{0x2C, 0xA3, 0x60, 0x32, 0xC6, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bN28A"}, 1, nullptr},
      {{0x2C, 0xA3, 0x78, 0x32, 0xE5, 0x10}, 1, 1, 0, {"bMicron3DTLC", "bB36R"}, 1, nullptr},
      {{0x2C, 0xC3, 0x78, 0x32, 0xEA, 0x10}, 1, 1, 0, {"bMicron3DTLC", "bB37R"}, 1, nullptr},
      {{0x2C, 0xE3, 0x8A, 0x32, 0xEA, 0x30}, 1, 1, 0, {"bMicron3DTLC", "bB47R"}, 1, nullptr},
      {{0x2C, 0xD3, 0xAC, 0x32, 0xC6, 0x00}, 1, 1, 0, {"bMicron3DTLC", "bQ4128A"}, 1, nullptr},
      {{0x2C, 0xF3, 0x8E, 0x32, 0xEA, 0x30}, 1, 1, 0, {"bMicron3DTLC", "bN48R"}, 1, nullptr},
      {{0x2C, 0xC4, 0x08, 0x32, 0xA2, 0x01}, 0, 1, 0, {}, 1, nullptr},  // 3D, not TLC: no part, no failure
      // An unknown Micron 3D TLC part stops before the Samsung and YMTC steps.
      {{0x2C, 0x11, 0x22, 0x33, 0x44, 0x55}, 1, 1, 20, {"bMicron3DTLC"}, 0, "0"},
      // Toshiba and SanDisk 3D TLC generations by the low nibble of ID byte 5.
      {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x59}, 1, 1, 0, {"bTSB3D_G1"}, 1, nullptr},
      {{0x45, 0x35, 0x98, 0xB3, 0x76, 0x72}, 1, 1, 0, {"isBics3", "isBics3S"}, 1, nullptr},
      {{0x98, 0x37, 0x99, 0xB3, 0x7A, 0x7A}, 1, 1, 0, {"isBics3", "isBics3S"}, 1, nullptr},
      {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x5B}, 1, 1, 0, {"bBiCS4"}, 1, nullptr},
      {{0x98, 0x3C, 0x98, 0xB3, 0xF6, 0x53}, 1, 1, 0, {"bBiCS4", "bBiCS4_B7"}, 1, nullptr},
      {{0x45, 0x3C, 0x98, 0xB3, 0x76, 0x54}, 1, 1, 0, {"bTSB3D_G4"}, 1, nullptr},
      {{0x98, 0x3C, 0x98, 0xB3, 0x76, 0x55}, 1, 1, 0, {}, 1, nullptr},
      // An unknown generation stops before the Toshiba patterns.
      {{0x98, 0x73, 0x9C, 0xB3, 0x76, 0x56}, 1, 1, 0, {}, 0, "not_recognize_flash_type_in_FH"},
      {{0x98, 0x73, 0x9C, 0xB3, 0x76, 0xEB}, 0, 0, 0, {"bTSB_EB"}, 1, nullptr},
      {{0x98, 0x73, 0x9C, 0xB3, 0x76, 0x6B}, 0, 0, 0, {"bTSB_EB"}, 1, nullptr},
      {{0x98, 0x7C, 0x1C, 0xB3, 0x76, 0xF2}, 0, 0, 0, {"bTSB_F2"}, 1, nullptr},
      {{0x45, 0x73, 0x9C, 0xB3, 0x76, 0xEB}, 0, 0, 0, {}, 1, nullptr},  // SanDisk: no Toshiba pattern
      // Samsung, YMTC, Hynix.
      {{0xEC, 0xD7, 0x94, 0x7E, 0x64, 0x44}, 0, 0, 20, {"bSamsung20"}, 1, nullptr},
      {{0xEC, 0xD7, 0x94, 0x7E, 0x64, 0x44}, 1, 0, 20, {}, 1, nullptr},
      {{0x9B, 0xC3, 0x48, 0x25, 0x10, 0x00}, 1, 1, 0, {"bYMTC", "bJGS"}, 1, nullptr},
      {{0x9B, 0xC4, 0x28, 0x49, 0x20, 0x00}, 1, 1, 0, {"bYMTC", "bTAS"}, 1, nullptr},
      {{0x9B, 0x49, 0x01, 0x00, 0x9B, 0x49}, 0, 0, 0, {"bYMTC", "bYMTC_MLC"}, 1, nullptr},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x4A}, 1, 2, 20, {"bHynixD3"}, 1, nullptr},
      {{0xAD, 0x5E, 0x28, 0x33, 0x00, 0xA0}, 1, 1, 20, {"bHynix3D", "bHynixV5"}, 1, nullptr},
      {{0xAD, 0x5E, 0x28, 0x22, 0x10, 0x90}, 1, 1, 30, {"bHynix3D", "bHynix3D_90"}, 1, nullptr},
      {{0xAD, 0x5C, 0x28, 0xBA, 0x00, 0x80}, 1, 1, 30, {"bHynix3D", "bHynix3D_80"}, 1, nullptr},
      {{0xAD, 0x5E, 0x28, 0x33, 0x00, 0xB0}, 1, 1, 30, {"bHynix3D", "bHynixV6"}, 1, nullptr},
      {{0xAD, 0xDE, 0x14, 0xA7, 0x42, 0x4A}, 1, 2, 23, {}, 1, nullptr},
  };
  for (const auto& c : cases) {
    // A new zeroed record per row keeps the flags of one row from leaking into the next.
    auto fh = flashtest::zeroRecord();
    std::copy(c.id.begin(), c.id.end(), fh->id);
    fh->ED3() = c.ed3;
    fh->b3D() = c.b3d;
    fh->Design() = c.design;
    // Drops reports left by earlier calls, so those taken after the decoder belong to this row
    // alone.
    UFWTakeCheckReports();
    // The ID bytes are added to each message because the rows share the same assertions, and a
    // failure would otherwise not tell which row it came from.
    const std::string trace = testing::PrintToString(c.id);
    EXPECT_EQ(UpdateFlashTypeFromID(fh.get()), c.result) << trace;
    EXPECT_EQ(setFlags(*fh), c.flags) << trace;
    const auto reports = UFWTakeCheckReports();
    // A failing row must leave exactly one report with the expected text; a second report would
    // fail the comparison too.
    if (c.failedCheck)
      EXPECT_EQ(reports, std::vector<std::string>{c.failedCheck}) << trace;
    else
      EXPECT_TRUE(reports.empty()) << trace;
  }
}

// Checks how far the decoder ran by what it left behind. Two flags are set to 1 before the call: a
// run that reaches the later steps resets them to 0, and a run that stops at a failed check leaves
// them at 1.
TEST(FH_Paramater, FailedCheckStopsTheLaterSteps) {
  // Stale flags that the later steps would clear show whether they ran.
  struct Case {
    std::vector<uint8_t> id;
    // True when the ID fails a check, so the stale flags must survive.
    bool stopped;
  } cases[] = {
      {{0x2C, 0x11, 0x22, 0x33, 0x44, 0x55}, true},   // unknown Micron 3D TLC part
      {{0x2C, 0xC4, 0x08, 0x32, 0xA2, 0x01}, false},  // a known one
      {{0x98, 0x73, 0x9C, 0xB3, 0x76, 0x56}, true},   // unknown Toshiba generation
      {{0x98, 0x73, 0x9C, 0xB3, 0x76, 0x5B}, false},
  };
  for (const auto& c : cases) {
    auto fh = flashtest::zeroRecord();
    std::copy(c.id.begin(), c.id.end(), fh->id);
    fh->ED3() = 1;
    fh->b3D() = 1;
    // The flags must start at 1: from a zeroed record, a flag that was cleared and one that was
    // never touched would look the same.
    fh->bSamsung20 = 1;
    fh->bTSB_EB = 1;
    UpdateFlashTypeFromID(fh.get());
    // The return value and the reports are covered by the test above. The reports are only taken
    // here so that they don't stay behind for a later test.
    UFWTakeCheckReports();
    EXPECT_EQ(fh->bSamsung20, c.stopped ? 1 : 0) << testing::PrintToString(c.id);
    // The stale bTSB_EB is checked for maker 0x98 only. With byte 5 at 0x56 the generation is
    // unknown and the flag stays 1; with 0x5B the decoder goes on and clears it.
    if (c.id[0] == 0x98) {
      EXPECT_EQ(fh->bTSB_EB, c.stopped ? 1 : 0) << testing::PrintToString(c.id);
    }
  }
}

// Calls the pattern function directly. ED3 and b3D stay 0 here, so the answer comes from the ID
// bytes alone. The last two rows each change one byte of the matching second row: the maker from
// 0x2C to 0x89, and byte 5 from 0x30 to 0x31. Either change is enough to reject the ID.
TEST(FH_Paramater, MicronN48RPatterns) {
  struct Case {
    std::vector<uint8_t> id;
    bool n48r;
  } cases[] = {{{0x2C, 0xD3, 0x0C, 0x32, 0xEA, 0x30}, true},
               {{0x2C, 0xE3, 0x8D, 0x32, 0xEA, 0x30}, true},
               {{0x89, 0xE3, 0x8D, 0x32, 0xEA, 0x30}, false},
               {{0x2C, 0xE3, 0x8D, 0x32, 0xEA, 0x31}, false}};
  for (const auto& c : cases) {
    auto fh = flashtest::zeroRecord();
    std::copy(c.id.begin(), c.id.end(), fh->id);
    EXPECT_EQ(_IsMicronN48R(fh.get()), c.n48r) << testing::PrintToString(c.id);
  }
}
