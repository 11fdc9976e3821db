// The update's read-retry tables on a simulated 7871 drive running its burner: the Micron tables
// it loads, the Hynix OTP areas it reads and votes, and the tables it keeps per logical CE.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "Class7871Support.h"
#include "FH_Paramater.h"
#include "UFW_ST/RetryTables.h"
#include "UFW_ST/SortingManager.h"
#include "UFW_ST/W35FWUpdater.h"
#include "sim/MakerController.h"

namespace {

using namespace test7871;

// Sizes in bytes: an OTP area as read from the drive, and one retry table record, whose first two
// bytes are N and R.
constexpr size_t kArea = 8192;
constexpr size_t kTable = 2048;

// The 16 nm Hynix MLC table as the flash maker gives it.
const Bytes kHynix16nm = {12,   4,    0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x01, 0x00, 0x03, 0x03, 0x02, 0xF8,
                          0xF1, 0xFD, 0xFC, 0xFA, 0xED, 0xFC, 0xFF, 0xF8, 0xE7, 0xFB, 0xF5, 0xF3, 0xDD, 0xF8,
                          0xFB, 0xF7, 0xD3, 0xE4, 0xEF, 0xEE, 0x0F, 0x0B, 0x12, 0x12, 0x0A, 0x08, 0x0E, 0x0C,
                          0x05, 0x08, 0x0B, 0x06, 0xFB, 0xF7, 0x07, 0xEF};

// N x R table bytes whose first step is zero and whose other bytes differ by `seed`.
Bytes otpTable(int n, int r, uint8_t seed) {
  // Values wrap at 8 bits. The i >> 3 term keeps the pattern from repeating after 256 bytes, so a
  // row copied from the wrong place in a long table is noticed. With N or R of 0 the result is
  // empty.
  Bytes t(size_t(n) * r, 0);
  for (size_t i = size_t(r); i < t.size(); ++i) t[i] = uint8_t(seed + 13 * i + (i >> 3));
  return t;
}

// A 2048-byte record: N, R, then the rows.
Bytes recordOf(int n, int r, const Bytes& rows) {
  // `rows` may hold at most 2046 bytes, as the copy has no check of its own. N and R are written
  // as given and need not match the length of `rows`, which one row of the vote test relies on.
  Bytes rec(kTable, 0);
  rec[0] = uint8_t(n), rec[1] = uint8_t(r);
  std::copy(rows.begin(), rows.end(), rec.begin() + 2);
  return rec;
}

Bytes padded(const Bytes& bytes) {
  // For tables that already start with their own N and R; recordOf adds those two bytes itself.
  Bytes b = bytes;
  b.resize(kTable, 0);
  return b;
}

// A tunnelled CDB as the drive got it, and the data that went out behind it.
struct Sent {
  Bytes cdb;
  Bytes data;
};

// start() must run before a test touches fh(), which goes through `cmd`. The manager works on the
// record inside `cmd` and on `sorting`, so a test can change record fields after start() and the
// next call follows them. The record count in `sorting` is different: it is fixed by Init.
class RetryTables : public Class7871 {
 protected:
  std::unique_ptr<Cmd7871> cmd;
  SortingManager sorting;
  RetryTableManager mgr;

  // A burner on a drive whose flash has this ID, `ces` CEs and `dies` dies; the record says the
  // same with `channels` channels, TLC flash when `tlc`.
  void start(const Bytes& id, int ces, int dies, int channels, bool tlc, Mode mode = Mode::Burner) {
    // The old machine has to go first: the assignment alone would build the new one while the old
    // one still exists.
    m.reset();
    m = std::make_unique<ScopedMachine>([&](sim::MachineBuilder& b) {
      sim::DriveSpec d = small(sim::presets::makerNvmeBridge(0, "KLU"));
      d.sections["controller7871"] = {{"startMode", static_cast<unsigned>(mode)}};
      d.sections["flash"] = {{"id", id}, {"ces", ces}, {"dies", dies}};
      testsupport::makerWithVolume(b, d);
    });
    cmd = std::make_unique<Cmd7871>(&desc, "logs");
    ASSERT_NE(cmd->SetDeviceType(kType7871), INVALID_HANDLE_VALUE);
    ASSERT_EQ(cmd->Get_Running_Mode_7871(), static_cast<int>(mode));
    FH_Paramater& f = fh();
    // Starts from zero so that each flag a test does not set is off, also when a test calls
    // start() several times in a loop.
    std::memset(static_cast<void*>(&f), 0, sizeof f);
    std::copy(id.begin(), id.begin() + std::min<size_t>(id.size(), FH_ID_BYTES), f.id);
    f.FlhNumber = uint8_t(ces);
    f.DieNumber = uint8_t(dies);
    f.ChannelNumber() = uint8_t(channels);
    f.ED3() = tlc ? 1 : 0;
    initManager();
  }
  // sorting.Init takes its counts from the record, so the CE, die and channel fields must be set
  // by now. The journal is cleared last, so a test sees just the commands of the calls it makes
  // itself. Default settings are all zero, which asks for no die switch.
  void initManager(_ReplacegTC settings = {}) {
    sorting.Init(&fh(), 2);
    mgr.Init(&fh(), cmd.get(), settings, &sorting);
    sim::vendor::clearJournal(drive());
  }
  FH_Paramater& fh() { return cmd->fh(); }
  void name(const char* text) {
    // Cleared first so that a shorter name leaves no tail of a longer one, which could match a
    // part name by accident.
    std::memset(fh().FlashName, 0, sizeof fh().FlashName);
    std::memcpy(fh().FlashName, text, std::min(std::strlen(text), sizeof fh().FlashName));
  }

  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& e : journal()) {
      // The outer command 06 FE C1 is the tunnel. The inner CDB is the first 16 bytes of its data,
      // and the payload starts at byte 512, so shorter transfers are skipped.
      if (e.cdb.size() < 3 || e.cdb[0] != 0x06 || e.cdb[1] != 0xFE || e.cdb[2] != 0xC1) continue;
      if (e.dataOut.size() < 512 || e.dataOut[0] != 0x06) continue;
      out.push_back({Bytes(e.dataOut.begin(), e.dataOut.begin() + 16), Bytes(e.dataOut.begin() + 512, e.dataOut.end())});
    }
    return out;
  }
  // The OTP reads (06 F6 BF 02) as (flags, die offset, CE, pass).
  std::vector<std::tuple<int, int, int, int>> otpReads() {
    std::vector<std::tuple<int, int, int, int>> reads;
    for (const Sent& s : sent())
      if (s.cdb[1] == 0xF6 && s.cdb[2] == 0xBF && s.cdb[3] == 0x02) reads.emplace_back(s.cdb[4], s.cdb[5], s.cdb[6], s.cdb[7]);
    return reads;
  }
  Bytes record(int lce, int selector) {
    // A logical CE without a record gives empty bytes, while a record that was not filled gives
    // 2048 zeros. The tests tell the two apart this way.
    const uint8_t* r = sorting.GetRetryTable(lce, selector);
    return r ? Bytes(r, r + kTable) : Bytes();
  }
  // The 8192-byte area as the burner reads it, in a buffer of exactly that size.
  Bytes readArea(uint8_t flags, uint8_t dieOffset, uint8_t ce, uint8_t pass) {
    Bytes area(kArea, 0);
    // The call takes the CE before the die offset, the reverse of this helper's parameters.
    EXPECT_EQ(cmd->ST_GetSetRetryTable(1, cmd->GetHandle(), 0, 2, flags, area.data(), int32_t(kArea), ce, dieOffset, pass), 0);
    return area;
  }
};

// ---- The vote over the copies ----

TEST_F(RetryTables, OtpAreasVoteIntoOneTable) {
  // N lies at byte 512 of the area, R at 520, and from 528 on come eight copies of the table and
  // eight complements. A bit goes to the majority of the copies; at four against four the
  // complements decide, and a tie there too fails the decode.
  struct Row {
    const char* name;
    bool tlc;
    int selector;
    int n, r;
    Bytes table;  // empty: the raw area below
    std::vector<sim::c7871::OtpCorruption> corruptions;
    int result;
    Bytes rows;  // expected rows from record byte 2 (result 0)
  };
  const Bytes tlc = otpTable(50, 7, 3), slc = otpTable(50, 1, 9), mlc = otpTable(95, 5, 1);
  Bytes leadingStep = otpTable(10, 5, 4);
  leadingStep[0] = 0x21;  // the first step is not zero: row 0 stays zero before it
  Bytes twoZeroSteps = otpTable(10, 5, 6);
  std::fill(twoZeroSteps.begin() + 5, twoZeroSteps.begin() + 10, 0);
  // Sets the contested bit, bit 2 of byte 3, to 1, so a decoder that lets a tie fall to 0 does not
  // pass.
  Bytes tied = otpTable(50, 1, 9);
  tied[3] |= 0x04;
  const std::vector<uint8_t> half{0, 1, 2, 3}, otherHalf{4, 5, 6, 7};
  // The expected rows are 5 zero bytes and then the 50 table bytes, 55 in all, while N in the
  // record stays 10.
  Bytes withLeadingRow(5 + leadingStep.size(), 0);
  std::copy(leadingStep.begin(), leadingStep.end(), withLeadingRow.begin() + 5);
  // The R that decodes depends on flash and selector: 7 for TLC 211, 1 for TLC 209, 5 for MLC. The
  // size limit follows from the sixteen tables: 95 x 5 ends at 528 + 16 x 475 = 8128, inside the
  // 8192 bytes, and 96 x 5 would end at 8208.
  const Row rows[] = {
      {"TLC 211: N 50 R 7", true, 211, 50, 7, tlc, {}, 0, tlc},
      {"TLC 209: N 50 R 1", true, 209, 50, 1, slc, {}, 0, slc},
      {"MLC: N 95 R 5, the largest that fits", false, 209, 95, 5, mlc, {}, 0, mlc},
      {"a first step that is not zero follows row 0", false, 209, 10, 5, leadingStep, {}, 0, withLeadingRow},
      {"five copies outvote three", true, 209, 50, 1, slc, {{7, 1, {0, 1, 2}, false}}, 0, slc},
      {"a copy tie settled by the complements", true, 209, 50, 1, tied, {{3, 2, half, false}}, 0, tied},
      {"a tie on the copies and on the complements", true, 209, 50, 1, tied,
       {{3, 2, half, false}, {3, 2, otherHalf, true}}, 1, {}},
      {"two zero steps leave too few rows", false, 209, 10, 5, twoZeroSteps, {}, 1, {}},
      {"TLC 211 with R 6", true, 211, 50, 6, otpTable(50, 6, 2), {}, 1, {}},
      {"TLC 209 with R 7", true, 209, 50, 7, tlc, {}, 1, {}},
      {"MLC with R 7", false, 211, 50, 7, tlc, {}, 1, {}},
      {"MLC with R 1", false, 209, 50, 1, slc, {}, 1, {}},
      {"N x R of 0", true, 209, 0, 1, {}, {}, 1, {}},
      {"N x R of 480 reaches past the area", false, 209, 96, 5, {}, {}, 1, {}},
  };
  start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0xC4}, 1, 1, 1, true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fh().ED3() = r.tlc;
    // An empty table with a nonzero N marks the case too large for the area. It gets raw filler
    // with just the two counts set, and the decoder has to refuse on the counts alone.
    if (!r.table.empty() || r.n == 0) {
      sim::c7871::setOtpRetryArea(drive(), 0, 0, 0, 0, uint8_t(r.n), uint8_t(r.r), r.table, r.corruptions);
    } else {
      Bytes raw(kArea, 0x5A);
      raw[512] = uint8_t(r.n), raw[520] = uint8_t(r.r);
      sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 0, 0, raw);
    }
    const Bytes area = readArea(0, 0, 0, 0);
    // The EE fill shows which bytes the decoder writes. When it fails, the record is not looked
    // at.
    Bytes rec(kTable, 0xEE);
    EXPECT_EQ(mgr.RTManager_HynixOTPRR_Calc(area.data() + 528, rec.data(), area[512], area[520], r.selector), r.result);
    if (r.result != 0) continue;
    Bytes expected = recordOf(r.n, r.r, r.rows);
    // Past the rows the record keeps what it held.
    std::fill(expected.begin() + 2 + long(r.rows.size()), expected.end(), 0xEE);
    EXPECT_EQ(rec, expected);
  }
}

// ---- The 16 nm reads of every die ----

TEST_F(RetryTables, OptionFlagsOfTheOtpReads) {
  struct Row {
    uint8_t id5;
    bool hynix3D;
    int readSelector;
    int flags;
  };
  // Bit 0 of the flags comes from bit 7 of ID byte 5 unless the flash is marked bHynix3D; bit 1
  // comes from read selector 209. So 84h with 209 gives 1 + 2 = 3, and 7Fh with 211 gives 0.
  for (const Row r : {Row{0x80, false, 211, 1}, Row{0x80, true, 211, 0}, Row{0x00, false, 209, 2}, Row{0x84, false, 209, 3},
                      Row{0x7F, false, 211, 0}}) {
    SCOPED_TRACE(std::to_string(r.id5) + " " + std::to_string(r.hynix3D) + " " + std::to_string(r.readSelector));
    start({0xAD, 0xDE, 0x94, 0xDA, 0x74, r.id5}, 1, 1, 1, true);
    fh().bHynix3D = r.hynix3D;
    sim::c7871::setOtpRetryArea(drive(), 0, 0, 0, uint8_t(r.flags), 50, 7, otpTable(50, 7, 1));
    // The first selector names the record to fill and the R to expect, the second one the area to
    // read. The record therefore lands under 211 also when the read used 209.
    EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable16nm(211, r.readSelector), 0);
    ASSERT_EQ(otpReads().size(), 1u);
    EXPECT_EQ(std::get<0>(otpReads()[0]), r.flags);
    EXPECT_EQ(record(0, 211), recordOf(50, 7, otpTable(50, 7, 1)));
  }
}

TEST_F(RetryTables, PassesFollowTheGeneration) {
  enum Area { None, Good, Bad };
  struct Row {
    const char* name;
    uint8_t flag;  // 80, 90 or 0 (neither)
    uint8_t idByte6;
    std::vector<std::pair<int, Area>> areas;  // pass, what it holds
    int result;
    std::vector<int> passesRead;
  };
  // A row with both a good and a bad pass proves the order: in the second row pass 2 holds a bad
  // area, and it must not be read once pass 0 has decoded.
  const Row rows[] = {
      {"80h, ID page byte 6 00h: pass 1", 0x80, 0x00, {{1, Good}}, 0, {1}},
      {"80h, ID page byte 6 ADh: pass 0 decodes", 0x80, 0xAD, {{0, Good}, {2, Bad}}, 0, {0}},
      {"80h, ID page byte 6 ADh: pass 0 does not decode, then pass 2", 0x80, 0xAD, {{0, Bad}, {2, Good}}, 0, {0, 2}},
      {"80h, ID page byte 6 ADh: neither decodes", 0x80, 0xAD, {{0, Bad}, {2, Bad}}, -1, {0, 2}},
      {"80h, ID page byte 6 another value: nothing read", 0x80, 0x42, {{0, Good}, {1, Good}}, -1, {}},
      {"90h: pass 1 decodes", 0x90, 0x00, {{1, Good}}, 0, {1}},
      {"90h: pass 1 does not, pass 0 does", 0x90, 0x00, {{1, Bad}, {0, Good}}, 0, {1, 0}},
      {"otherwise: pass 0", 0x00, 0x00, {{0, Good}}, 0, {0}},
      {"otherwise: one undecodable pass fails", 0x00, 0x00, {{0, Bad}, {1, Good}}, -1, {0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00, r.idByte6}, 1, 1, 1, true);
    fh().bHynix3D = 1;
    fh().bHynix3D_80 = r.flag == 0x80;
    fh().bHynix3D_90 = r.flag == 0x90;
    const Bytes good = otpTable(50, 7, 5);
    // A bad area is readable but has R 1, which a 211 decode refuses. This tests the step to the
    // next pass after a failed decode, not after a failed read.
    for (const auto& [pass, kind] : r.areas)
      sim::c7871::setOtpRetryArea(drive(), 0, 0, uint8_t(pass), 0, 50, uint8_t(kind == Good ? 7 : 1),
                                  kind == Good ? good : otpTable(50, 1, 5));
    EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable16nm(211, 211), r.result);
    std::vector<int> passes;
    for (const auto& read : otpReads()) passes.push_back(std::get<3>(read));
    EXPECT_EQ(passes, r.passesRead);
    if (r.result == 0) { EXPECT_EQ(record(0, 211), recordOf(50, 7, good)); }
  }
}

TEST_F(RetryTables, EveryDieIsReadAtItsOffsetIntoItsLogicalCE) {
  struct Row {
    const char* name;
    bool tlc;
    int selector;
    int readSelector;
    uint8_t id1;
    bool hynix3D90, hynixV6;
    int stride;
  };
  const Row rows[] = {
      {"211: x 32", true, 211, 211, 0xDE, false, false, 32},
      {"211 with 90h: x 64", true, 211, 211, 0xDE, true, false, 64},
      {"211 with V6 and ID byte 1 89h: x 64", true, 211, 211, 0x89, false, true, 64},
      {"211 with V6 and another ID byte 1: x 32", true, 211, 211, 0x88, false, true, 32},
      {"209 on TLC: x 32", true, 209, 209, 0xDE, false, false, 32},
      {"209 on TLC with 90h: x 64", true, 209, 209, 0xDE, true, false, 64},
      {"209 on MLC: x 16", false, 209, 211, 0xDE, false, false, 16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Two CEs with two dies on one channel give logical CEs 0 to 3.
    start({0xAD, r.id1, 0x94, 0xDA, 0x74, 0x00}, 2, 2, 1, r.tlc);
    fh().bHynix3D = r.tlc;
    fh().bHynix3D_90 = r.hynix3D90;
    fh().bHynixV6 = r.hynixV6;
    // R follows the decode selector, but the flags follow the read selector. The MLC row needs
    // both: its records are 209 ones with R 5, read with selector 211 and so with flags 0.
    const int regs = !r.tlc ? 5 : r.selector == 211 ? 7 : 1;
    const uint8_t flags = r.readSelector == 209 ? 2 : 0;
    // 90h reads pass 1 first.
    const uint8_t pass = r.hynix3D90 ? 1 : 0;
    // Each die gets a seed of its own, 1 to 4, so a table stored under the wrong logical CE does
    // not match.
    for (int ce = 0; ce < 2; ++ce)
      for (int die = 0; die < 2; ++die)
        sim::c7871::setOtpRetryArea(drive(), uint8_t(ce), uint8_t(die * r.stride), pass, flags, 40, uint8_t(regs),
                                    otpTable(40, regs, uint8_t(ce * 2 + die + 1)));
    EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable16nm(r.selector, r.readSelector), 0);
    using Read = std::tuple<int, int, int, int>;
    // The reads finish the dies of one CE before the next CE, but the records are numbered die x 2
    // + CE. The four reads therefore fill records 0, 2, 1 and 3 in that order.
    const std::vector<Read> order = {Read{flags, 0, 0, pass}, Read{flags, r.stride, 0, pass}, Read{flags, 0, 1, pass},
                                     Read{flags, r.stride, 1, pass}};
    EXPECT_EQ(otpReads(), order);
    for (int ce = 0; ce < 2; ++ce)
      for (int die = 0; die < 2; ++die) {
        const int lce = die * 2 + ce;
        EXPECT_EQ(record(lce, r.selector), recordOf(40, regs, otpTable(40, regs, uint8_t(ce * 2 + die + 1)))) << lce;
        // The record of the other selector must stay zero.
        EXPECT_EQ(record(lce, r.selector == 211 ? 209 : 211), Bytes(kTable, 0)) << lce;
      }
  }
}

TEST_F(RetryTables, ARefusedReadStopsWithTheEarlierRecordsKept) {
  start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00}, 2, 2, 1, true);
  for (int die = 0; die < 2; ++die)
    sim::c7871::setOtpRetryArea(drive(), 0, uint8_t(die * 32), 0, 0, 50, 7, otpTable(50, 7, uint8_t(die + 1)));
  // CE 1 die 1 would decode, but CE 1 die 0 comes first and has no area.
  sim::c7871::setOtpRetryArea(drive(), 1, 32, 0, 0, 50, 7, otpTable(50, 7, 9));
  // The reads run CE 0 die 0, CE 0 die 1, CE 1 die 0. The first two fill records 0 and 2, and the
  // third ends the run, so records 1 and 3 stay zero.
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable16nm(211, 211), -1);
  EXPECT_EQ(record(0, 211), recordOf(50, 7, otpTable(50, 7, 1)));
  EXPECT_EQ(record(2, 211), recordOf(50, 7, otpTable(50, 7, 2)));
  EXPECT_EQ(record(1, 211), Bytes(kTable, 0));
  EXPECT_EQ(record(3, 211), Bytes(kTable, 0));
  for (const auto& read : otpReads())
    EXPECT_FALSE(std::get<2>(read) == 1 && std::get<1>(read) == 32) << "CE 1 die 1 not read";

  // A die the keeper holds no record for stops the reads before its own.
  fh().DieNumber = 1;
  // With one die the keeper makes two records, for logical CEs 0 and 1. The die count goes back to
  // 2 without another Init, so CE 0 die 1, logical CE 2, has no record, and the run ends after one
  // read.
  sorting.Init(&fh(), 2);
  fh().DieNumber = 2;
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable16nm(211, 211), -1);
  EXPECT_EQ(otpReads(), (std::vector<std::tuple<int, int, int, int>>{{0, 0, 0, 0}}));
}

TEST_F(RetryTables, AManagerWithoutItsObjectsRefuses) {
  RetryTableManager bare;
  Bytes out(kTable, 0xEE);
  // Without Init the get still clears the caller's buffer and files a check report. The failure
  // values differ by method: 1 from the get and the MLC check, -1 from the 16 nm reads, and 0 from
  // the die switch, which then has nothing to do.
  EXPECT_EQ(bare.RTManager_GetRetryTableBuffer(209, false, out.data()), 1);
  EXPECT_EQ(out, Bytes(kTable, 0));
  EXPECT_FALSE(UFWTakeCheckReports().empty());
  EXPECT_EQ(bare.RTManager_CheckHynixRetryTable16nm(211, 211), -1);
  EXPECT_EQ(bare.RTManager_CheckHynixRetryTable(out.data()), 1);
  EXPECT_EQ(bare.FL_SwitchPBADie(0), 0);
}

TEST_F(RetryTables, TheDieSwitchFollowsTheSettings) {
  start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00}, 1, 1, 2, true);
  // Both channels read CE 0 die 0: the burner tells them apart by the die switch alone.
  sim::c7871::setOtpRetryArea(drive(), 0, 0, 0, 0, 50, 7, otpTable(50, 7, 1));
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable16nm(211, 211), 0);
  // Two reads with the same CDB, one per channel. Both return the same area here, so logical CEs 0
  // and 1 end up with equal records.
  EXPECT_EQ(otpReads().size(), 2u);
  for (int lce = 0; lce < 2; ++lce) EXPECT_EQ(record(lce, 211), recordOf(50, 7, otpTable(50, 7, 1))) << lce;
  for (const Sent& s : sent()) EXPECT_NE(s.cdb[2], 0x02) << "no die switch with all-zero settings";
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(mgr.FL_SwitchPBADie(1), 0);
  EXPECT_TRUE(sent().empty());

  // Settings that ask for a switch: 06 F6 02 set, the channel as the die, TLC, the kind.
  start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00}, 1, 1, 2, true, Mode::Firmware);
  _ReplacegTC settings{};
  // The first settings byte is nonzero and so asks for the switch; it comes back as the last CDB
  // byte checked below, 03.
  settings.bytes[0] = 3;
  initManager(settings);
  EXPECT_EQ(mgr.FL_SwitchPBADie(1), 0);
  const auto j = journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back().cdb, cdb16({0x06, 0xF6, 0x02, 0x01, 0x01, 0x00, 0x01, 0x03}));
}

// ---- Choosing, keeping and loading a table ----

TEST_F(RetryTables, MicronTablesAreLoadedForTheTargetCE) {
  struct Row {
    const char* name;
    Bytes id;
    bool tlc;
    // Null for the rows that need no flag in the record.
    uint8_t FH_Paramater::*flag;
    const char* table;
    bool eightSteps;
  };
  // The L95B table needs the maker byte 2C, A9 in ID byte 4, and flash that is not TLC. The next
  // three rows each change one of these and fall back to "IM D1".
  const Row rows[] = {
      {"L95B MLC", {0x2C, 0x84, 0x64, 0x54, 0xA9, 0x00}, false, nullptr, "IM L95B", false},
      {"L95B ID on TLC flash", {0x2C, 0x84, 0x64, 0x54, 0xA9, 0x00}, true, nullptr, "IM D1", false},
      {"another Micron", {0x2C, 0x84, 0x64, 0x54, 0xAA, 0x00}, false, nullptr, "IM D1", false},
      {"Intel", {0x89, 0x84, 0x64, 0x54, 0xA9, 0x00}, false, nullptr, "IM D1", false},
      {"N48R", {0x2C, 0xC3, 0x08, 0x32, 0xEA, 0x30}, true, &FH_Paramater::bN48R, "IM D1", true},
      {"B37R", {0x2C, 0xC3, 0x08, 0x32, 0xEA, 0x30}, true, &FH_Paramater::bB37R, "IM D1", true},
      {"B47R", {0x2C, 0xC3, 0x08, 0x32, 0xEA, 0x30}, true, &FH_Paramater::bB47R, "IM D1", true},
  };
  for (const Row& r : rows) {
    for (int selector : {209, 211}) {
      SCOPED_TRACE(std::string(r.name) + " " + std::to_string(selector));
      start(r.id, 2, 1, 1, r.tlc);
      if (r.flag) fh().*r.flag = 1;
      const RetryTable* t = FindRetryTable(r.table);
      ASSERT_NE(t, nullptr);
      Bytes expected = padded(Bytes(t->bytes, t->bytes + t->size()));
      // For these parts only the step count changes, from 16 to 8. The remaining table bytes are
      // still sent and kept as they are.
      if (r.eightSteps) expected[0] = 8;
      EXPECT_EQ(mgr.RTManager_SetRetryTable(selector, 0, 1, true), 0);
      const auto s = sent();
      // One load goes out, for CE 1, as byte 6 of the CDB shows, yet the records of both logical
      // CEs are filled below.
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].cdb, cdb16({0x06, 0xF6, 0xBF, 0x00, 0x00, 0x00, 0x01, 0x01}));
      EXPECT_EQ(s[0].data, expected);
      EXPECT_EQ(sim::maker::retryTable(drive(), 0, 0, 1, 1), expected);
      for (int lce = 0; lce < 2; ++lce) EXPECT_EQ(record(lce, selector), expected) << lce;
    }
  }
  // The table for this flash is the sixteen steps 0 to 15.
  const RetryTable* d1 = FindRetryTable("IM D1");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(Bytes(d1->bytes, d1->bytes + 4), (Bytes{16, 1, 0, 1}));
  // Two count bytes come first, so the sixteen steps occupy bytes 2 to 17 and the last one, 15, is
  // byte 17.
  EXPECT_EQ(d1->bytes[17], 15);
}

TEST_F(RetryTables, ARefusedLoadIsMinusOne) {
  start({0x2C, 0x84, 0x64, 0x54, 0xAA, 0x00}, 1, 1, 1, false);
  failBlock(0x66);
  // A refused load gives -1, while a failed OTP read makes the same method return 1, as the Hynix
  // TLC log test shows. A caller can tell the two by the value.
  EXPECT_EQ(mgr.RTManager_SetRetryTable(209, 0, 0, true), -1);
  EXPECT_TRUE(sim::maker::retryTable(drive(), 0, 0, 0, 1).empty());
}

TEST_F(RetryTables, AGetHandsBackTheWholeTableAndTheVersionsAreRefilled) {
  start({0x2C, 0x84, 0x64, 0x54, 0xAA, 0x00}, 1, 1, 1, false);
  // The EE fill proves that the get writes the full 2048 bytes, zeros behind the table included.
  Bytes out(kTable, 0xEE);
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(211, false, out.data()), 0);
  const RetryTable* d1 = FindRetryTable("IM D1");
  EXPECT_EQ(out, padded(Bytes(d1->bytes, d1->bytes + d1->size())));
  EXPECT_TRUE(sent().empty()) << "a get loads nothing";

  size_t count = 0;
  const RetryTable* set = RetryTableSet(&count);
  ASSERT_EQ(mgr.Versions().size(), 12u);
  // The map is keyed by the address of the entry in the table set, not by its name, so a copy of
  // an entry would not be found.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(mgr.Versions().at(&set[i]), 1) << set[i].name;

  // A Hynix get that fails hands back zeros.
  start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00}, 1, 1, 1, true);
  // `out` still holds the Micron table from above, so the zeros can only come from this failed
  // get.
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(211, false, out.data()), 1);
  EXPECT_EQ(out, Bytes(kTable, 0));
}

TEST_F(RetryTables, HynixTlcGetsFillEveryLogicalCE) {
  // The 209 areas use flags 2 with R 1 and the 211 areas flags 0 with R 7. Their seeds start at 10
  // and 20, so neither a mixed-up die nor a mixed-up selector can pass.
  start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00}, 2, 2, 1, true);
  fh().bHynix3D = 1;
  for (int ce = 0; ce < 2; ++ce)
    for (int die = 0; die < 2; ++die) {
      sim::c7871::setOtpRetryArea(drive(), uint8_t(ce), uint8_t(die * 32), 0, 2, 50, 1, otpTable(50, 1, uint8_t(10 + ce * 2 + die)));
      sim::c7871::setOtpRetryArea(drive(), uint8_t(ce), uint8_t(die * 32), 0, 0, 50, 7, otpTable(50, 7, uint8_t(20 + ce * 2 + die)));
    }
  Bytes out(kTable, 0xEE);
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(209, false, out.data()), 0);
  EXPECT_EQ(out, record(0, 209));
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(211, false, out.data()), 0);
  EXPECT_EQ(out, record(0, 211));
  // Checked after both gets: the second one must leave the 209 records of the first in place. What
  // a get hands back is the record of logical CE 0.
  for (int ce = 0; ce < 2; ++ce)
    for (int die = 0; die < 2; ++die) {
      const int lce = die * 2 + ce;
      EXPECT_EQ(record(lce, 209), recordOf(50, 1, otpTable(50, 1, uint8_t(10 + ce * 2 + die)))) << lce;
      EXPECT_EQ(record(lce, 211), recordOf(50, 7, otpTable(50, 7, uint8_t(20 + ce * 2 + die)))) << lce;
    }
  EXPECT_TRUE(sim::maker::retryTable(drive(), 0, 0, 0, 1).empty()) << "a get loads nothing";
}

TEST_F(RetryTables, HynixTlcLogsItsKindAndFailsWhenTheOtpReadFails) {
  struct Row {
    bool d3, threeD;
    std::vector<std::string> lines;
  };
  const std::string d3Line = "**Set Retry Table (HY D3 16NM)", threeDLine = "**Set Retry Table (HY 3D TLC)";
  for (const Row& r : {Row{true, false, {d3Line}}, Row{false, true, {threeDLine}}, Row{true, true, {d3Line, threeDLine}},
                       Row{false, false, {}}}) {
    SCOPED_TRACE(std::to_string(r.d3) + std::to_string(r.threeD));
    start({0xAD, 0xDE, 0x94, 0xDA, 0x74, 0x00}, 1, 1, 1, true);
    fh().bHynixD3 = r.d3;
    // The result is 1 and a read is attempted also when neither flag is set; the flags decide just
    // which lines are logged.
    fh().bHynix3D = r.threeD;
    // No OTP area: the read fails.
    EXPECT_EQ(mgr.RTManager_SetRetryTable(211, 0, 0, false), 1);
    EXPECT_FALSE(otpReads().empty());
    const std::string log = cmd->logText();
    EXPECT_EQ(count(log, "**Set Retry Table"), r.lines.size()) << log;
    size_t at = 0;
    // Each search starts at the previous hit, so with both flags set the D3 line has to come
    // before the 3D line.
    for (const std::string& line : r.lines) {
      at = log.find(line, at);
      EXPECT_NE(at, std::string::npos) << line;
    }
  }
}

// ---- Hynix MLC ----

// An MLC OTP area with the header, the counts and eight slots, each a table and its complement;
// `bad` slots carry a broken complement, `otherHeader` slots a header of their own.
Bytes slotArea(const Bytes& header, uint8_t n, uint8_t second, const std::vector<int>& bad,
               const std::vector<int>& otherHeader) {
  Bytes a(kArea, 0);
  std::copy(header.begin(), header.end(), a.begin());
  for (int c = 0; c < 8; ++c) {
    // Slot c starts at 514 + 128 c: 64 table bytes, then their 64 complements. Byte 520, where R
    // is read, is therefore byte 6 of slot 0, which is header byte 6; the headers used here hold
    // 08 there.
    uint8_t* slot = &a[514 + 128 * c];
    for (int i = 0; i < 64; ++i) slot[i] = i < 8 ? header[size_t(i)] : uint8_t(c * 16 + i * 3);
    // The header is changed before the complement is formed, so such a slot is consistent and
    // fails on its header alone. The broken complement comes after, so that slot fails on the
    // complement alone.
    if (std::find(otherHeader.begin(), otherHeader.end(), c) != otherHeader.end()) slot[0] ^= 0xFF;
    for (int i = 0; i < 64; ++i) slot[64 + i] = uint8_t(~slot[i]);
    if (std::find(bad.begin(), bad.end(), c) != bad.end()) slot[64 + 40] ^= 0x01;
  }
  a[512] = n, a[513] = second;
  return a;
}

Bytes slotRows(const Bytes& area, int c) {
  return Bytes(area.begin() + 514 + 128 * c, area.begin() + 514 + 128 * c + 64);
}

TEST_F(RetryTables, TheSlotPartTakesTheFirstGoodSlot) {
  const Bytes header = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x08, 0x97};
  start({0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44}, 2, 1, 1, false);
  name("H27Q8T2E");
  // Slots 0 and 1 carry a broken complement, 2 another header.
  const Bytes area = slotArea(header, 8, 8, {0, 1}, {2});
  // Stored under pass 1 with die offset 0, the one place these parts are read from; the other CE
  // has no area.
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, area);
  Bytes table(kTable, 0);
  // Slots 0 to 2 each fail one test and slot 3 is the first that passes both. A direct call
  // returns its rows as they lie in the area, with the header still in row 0.
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), 0);
  EXPECT_EQ(table, recordOf(8, 8, slotRows(area, 3)));
  // The same through the table choice: row 0 cleared, every logical CE's record.
  Bytes rows = slotRows(area, 3);
  // The header copy in row 0 is not a step. The get replaces it with zeros before it stores and
  // returns the table, so step 0 means no offset.
  std::fill(rows.begin(), rows.begin() + 8, 0);
  Bytes out(kTable, 0xEE);
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(209, false, out.data()), 0);
  EXPECT_EQ(out, recordOf(8, 8, rows));
  for (int lce = 0; lce < 2; ++lce) EXPECT_EQ(record(lce, 209), recordOf(8, 8, rows)) << lce;
  // Only CE 0's area, pass 1, was read.
  EXPECT_EQ(otpReads(), (std::vector<std::tuple<int, int, int, int>>{{0, 0, 0, 1}, {0, 0, 0, 1}}));
}

TEST_F(RetryTables, TheSlotPartWithoutAGoodSlotBuildsOnTheBaseRegisters) {
  const Bytes header = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x08, 0x97};
  start({0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44}, 1, 1, 1, false);
  // Slots 0 to 3 fail on the complement and 4 to 7 on the header, which leaves none to take.
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, slotArea(header, 8, 8, {0, 1, 2, 3}, {4, 5, 6, 7}));
  const std::array<uint8_t, 8> base = {0xF8, 0x10, 0x03, 0x0A, 0x5C, 0x20, 0x30, 0xFF};
  sim::c7871::setRetryBaseRegisters(drive(), 0, base);
  Bytes table(kTable, 0);
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), 0);
  // Rows 0-7: the base plus the offsets, registers 4-7 as 0-3; row 8 the low nibbles of 0 and 4.
  const Bytes expectedRows = {
      0xF8, 0x10, 0x03, 0x0A, 0x5C, 0x20, 0x30, 0xFF,  // + 00 00 00 00
      0xFB, 0x14, 0x07, 0x0C, 0x5F, 0x24, 0x34, 0x01,  // + 03 04 04 02
      0x06, 0x17, 0x01, 0x05, 0x6A, 0x27, 0x2E, 0xFA,  // + 0E 07 FE FB
      0x01, 0x0A, 0xFF, 0x00, 0x65, 0x1A, 0x2C, 0xF5,  // + 09 FA FC F6
      0xFC, 0x08, 0xFD, 0xFE, 0x60, 0x18, 0x2A, 0xF3,  // + 04 F8 FA F4
      0xF3, 0x06, 0xFB, 0xFA, 0x57, 0x16, 0x28, 0xEF,  // + FB F6 F8 F0
      0xE9, 0x03, 0xF9, 0xF6, 0x4D, 0x13, 0x26, 0xEB,  // + F1 F3 F6 EC
      0xDF, 0xED, 0xE3, 0xE4, 0x43, 0xFD, 0x10, 0xD9,  // + E7 DD E0 DA
      0x08, 0x10, 0x03, 0x0A, 0x0C, 0x20, 0x30, 0xFF,  // row 8
  };
  EXPECT_EQ(table, recordOf(9, 8, expectedRows));
  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  // The second command reads the base registers: BF 03 in place of the area read's BF 02.
  EXPECT_EQ(s[1].cdb, cdb16({0x06, 0xF6, 0xBF, 0x03, 0x00, 0x00, 0x00, 0x01}));

  // A refused area read gives its result.
  start({0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44}, 1, 1, 1, false);
  // A failed read must leave the caller's table as it was, so the EE bytes have to survive.
  std::fill(table.begin(), table.end(), 0xEE);
  EXPECT_NE(mgr.RTManager_CheckHynixRetryTable(table.data()), 0);
  EXPECT_EQ(table, Bytes(kTable, 0xEE));
}

TEST_F(RetryTables, CountsTheSlotPartRefuses) {
  struct Row {
    const char* name;
    const char* part;
    uint8_t n, second, r;
    int result;
  };
  // The product of N and R must stay below 2048: 23 x 89 = 2047 passes, 128 x 16 = 2048 does not.
  // The pair 8 and 12 is refused on the 8T2E part and accepted on the other one.
  const Row rows[] = {
      {"12 and 12", "H27Q8T2F", 12, 12, 8, 0},
      {"8 and 12 on an 8T2E part", "H27Q8T2E", 8, 12, 8, 1},
      {"8 and 12 on another part", "H27QDG8", 8, 12, 8, 0},
      {"N x R of 2047", "H27QDG8", 23, 0, 89, 0},
      {"N x R of 2048", "H27QDG8", 128, 0, 16, 1},
  };
  const Bytes header = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x08, 0x97};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    start({0xAD, 0xDE, 0x94, 0xEB, 0x74, 0x44}, 1, 1, 1, false);
    name(r.part);
    // R lies in slot 0, which is broken like slot 1: slot 2 is the first good one.
    Bytes area = slotArea(header, r.n, r.second, {0, 1}, {});
    area[520] = r.r;
    sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, area);
    Bytes table(kTable, 0);
    EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), r.result);
    // Whatever counts the area gives, the record taken from a slot says N 8 and R 8, the shape of
    // its 64 bytes.
    if (r.result == 0) { EXPECT_EQ(table, recordOf(8, 8, slotRows(area, 2))); }
  }
}

TEST_F(RetryTables, An8T2EPartWithOtherCountsGetsThe16nmTableInEveryLogicalCE) {
  start({0xAD, 0xD7, 0x94, 0xDA, 0x74, 0x00}, 2, 2, 1, false);
  name("H27UCG8T2ETR");
  Bytes area(kArea, 0x33);
  // Counts 8 and 12 on an 8T2E part: the get still returns 0, and the built-in table takes the
  // place of the 33h filler in the area.
  area[512] = 8, area[513] = 12, area[520] = 8;
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, area);
  Bytes out(kTable, 0xEE);
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(209, false, out.data()), 0);
  EXPECT_EQ(out, padded(kHynix16nm));
  for (int lce = 0; lce < 4; ++lce) EXPECT_EQ(record(lce, 209), padded(kHynix16nm)) << lce;
  const RetryTable* t = FindRetryTable("HY 16NM D2");
  ASSERT_NE(t, nullptr);
  // Compares the program's own table with the bytes written out above, so a changed table cannot
  // pass by agreeing with itself.
  EXPECT_EQ(Bytes(t->bytes, t->bytes + t->size()), kHynix16nm);
}

TEST_F(RetryTables, OlderMlcPartsVoteFiveOfTheirCopies) {
  // Bit 7 of ID byte 5: the reads carry option flag 1.
  start({0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x80}, 1, 1, 1, false);
  // 31 still takes the vote; the test after this one uses 32 and gets the slots.
  fh().Design() = 31;
  // Byte i of copy k at 528 + i + 64 k: bit 0 set in five copies, bit 1 in four, bit 7 in all.
  Bytes area(kArea, 0);
  area[512] = 7, area[520] = 4;
  Bytes expected(32, 0);
  for (int i = 0; i < 32; ++i) {
    // For byte 0 the copies are 91 91 81 91 93 92 92 92. Bit 0 has five votes and stays, bit 1 has
    // four and falls, bit 4 has seven and stays, so the result is 91.
    for (int k = 0; k < 8; ++k) {
      uint8_t v = 0x80;
      if (k < 5) v |= 0x01;
      if (k >= 4) v |= 0x02;
      if (i % 3 == 0 && k != 2) v |= 0x10;
      area[528 + i + 64 * k] = v;
    }
    expected[size_t(i)] = uint8_t(0x81 | (i % 3 == 0 ? 0x10 : 0));
  }
  // Past the 32 table bytes nothing is voted.
  area[528 + 32] = 0xFF;
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 1, area);
  Bytes table(kTable, 0xEE);
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), 0);
  // The counts 7 x 4 make 28, but 32 bytes are voted: the record is written up to byte 33 and
  // keeps its EE from byte 34 on.
  Bytes want = recordOf(7, 4, expected);
  std::fill(want.begin() + 34, want.end(), 0xEE);
  EXPECT_EQ(table, want);

  // On an 8T2E part the table is N x R bytes: the largest, 12 x 170, stays inside the table.
  name("H27UBG8T2E");
  // 12 x 170 = 2040 table bytes behind the two counts end at byte 2041, so byte 2042 must still be
  // EE.
  area[512] = 12, area[513] = 12, area[520] = 170;
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 1, area);
  std::fill(table.begin(), table.end(), 0xEE);
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), 0);
  EXPECT_EQ(table[0], 12);
  EXPECT_EQ(table[1], 170);
  EXPECT_EQ(Bytes(table.begin() + 2, table.begin() + 34), expected);
  EXPECT_EQ(table[2 + 2039], 0) << "no copies vote that far";
  EXPECT_EQ(table[2 + 2040], 0xEE);
}

TEST_F(RetryTables, NewerMlcPartsWithoutASlotGiveTheHeader) {
  const Bytes header = {0x31, 0x42, 0x53, 0x64, 0x75, 0x86, 0x08, 0x97};
  start({0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x00}, 1, 1, 1, false);
  fh().Design() = 32;
  Bytes area = slotArea(header, 8, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {});
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, area);
  Bytes table(kTable, 0);
  // Without a good slot the call returns 1 but still writes a record: one row of eight that holds
  // the area's header. A caller must go by the result, not by whether the table was filled. The
  // base registers are not used on this part.
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), 1);
  EXPECT_EQ(table, recordOf(1, 8, header));
  // With a good slot 5 the slot is taken.
  area = slotArea(header, 8, 8, {0, 1, 2, 3, 4}, {});
  sim::c7871::setOtpRetryAreaBytes(drive(), 0, 0, 1, 0, area);
  EXPECT_EQ(mgr.RTManager_CheckHynixRetryTable(table.data()), 0);
  EXPECT_EQ(table, recordOf(8, 8, slotRows(area, 5)));
}

TEST_F(RetryTables, OtherMlcPartsReadTheirDiesWithTheTlcSelector) {
  // Neither 8T2E nor 8T2F: the 16 nm reads, 209 records decoded, read selector 211 (no bit 1).
  start({0xAD, 0xD7, 0x94, 0x9A, 0x74, 0x00}, 1, 2, 1, false);
  name("H27UBG8T2C");
  // MLC dies lie 16 apart. The areas are stored under flags 0, so they are found only if the reads
  // use selector 211, although the records are kept under 209.
  for (int die = 0; die < 2; ++die)
    sim::c7871::setOtpRetryArea(drive(), 0, uint8_t(die * 16), 0, 0, 20, 5, otpTable(20, 5, uint8_t(die + 3)));
  Bytes out(kTable, 0);
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(209, false, out.data()), 0);
  EXPECT_EQ(record(0, 209), recordOf(20, 5, otpTable(20, 5, 3)));
  EXPECT_EQ(record(1, 209), recordOf(20, 5, otpTable(20, 5, 4)));
  EXPECT_EQ(out, record(0, 209));
  // The per-CE switch sends an 8T2E part the same way.
  name("H27UBG8T2E");
  // The switch outweighs the part name: both dies are read again, where the 8T2E path would read
  // one area of CE 0.
  fh().bHynixMlcPerCeRead = 1;
  sim::vendor::clearJournal(drive());
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(209, false, out.data()), 0);
  EXPECT_EQ(otpReads().size(), 2u);
  // A die without an area fails the get.
  fh().DieNumber = 3;
  sorting.Init(&fh(), 2);
  EXPECT_EQ(mgr.RTManager_GetRetryTableBuffer(209, false, out.data()), 1);
}

}  // namespace
