// The health exports and entry points on simulated older-family devices with the NAND health
// model (mode 7: secure LUN 0 at F:, public LUN 1 at E:), plus W35 and W62 drives for the family
// dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/HealthEntries.h"
#include "features/HealthTables.h"
#include "features/OlderHealth.h"
#include "features/W35Device.h"
#include "sim/Clock.h"
#include "sim/NandHealth.h"

namespace {

using namespace sdktest;
using nlohmann::json;

// Checks the exported health calls and the entry points beneath them by running each against a
// simulated machine and comparing its record, result code and request log with known figures. A
// case builds a machine from a JSON description of the NAND, calls list() before the first export,
// and then swaps single keys of that description to steer later calls. Both drives of device()
// carry the same description, so a call made through E: and a routine run directly on F: see one
// model. Machine state outlives a call, so injected answers and lock faults must be cleared before
// the next check, or they decide its result.
testsupport::ScopedMachine device(const json& nand) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(1, 7, "health");
    for (auto& l : luns) {
      l.sections["sdk"]["nand"] = nand;
      b.addDrive(testsupport::small(l, 16ull << 20));
    }
    addVolume(b, 1, 'F');
    addVolume(b, 2, 'E');
  });
}

// Replaces the whole value under the key on both LUNs and saves each drive, so the running machine
// answers differently from the next request on. Nothing is merged: a new "answers" array drops the
// failures set before it, and an empty array removes them all.
void setAll(sim::Machine& m, const char* key, const json& value) {
  for (auto* d : m.drives()) {
    d->spec().sections["sdk"][key] = value;
    m.save(*d);
  }
}

// The record-list path (chip 0x9427): totals 3 (1 initial, 2 grown), smallest spare -3; the
// erase-count set holds 5, 6, 8, 1 and 2 for blocks 0, 2, 4, 6, 7, each counted twice (2 slots)
// and flash code "V" leaves spare table 2 unread: 10 entries, sum 44.
json recordsNand() {
  // Two rows of "e85" are there to be left out: block 1 holds 0xFFFF, which means unrecorded, and
  // block 9 lies past the 8 blocks of a slot. Counting block 9 would raise the sum from 44 to 58.
  // In "bad", the last number of a row separates initial (0) from grown (0x40).
  return {{"chip", 0x9427},
          {"flashCode", 0x56},
          {"rd", {{"layout", 0xB5}, {"b261", 77}}},
          {"t95", "records"},
          {"flash", {{"ces", 2}, {"slots", 2}, {"N", 8}, {"b76", 0x01020304}}},
          {"spare", {{0, 0, 7}, {0, 1, -3}, {1, 0, 4}, {1, 1, 9}}},
          {"bad", {{0, 0, 1, 0}, {0, 1, 2, 0x40}, {1, 1, 3, 0x40}}},
          {"e85",
           {{"pages", {{0, 5}, {1, 0xFFFF}, {9, 7}, {2, 6}}},
            {"spares", {{{3, 0xFFFF}, {4, 8}}, {{5, 0xFFFF}}, {{6, 1}}, {{7, 2}}}}}}};
}

// The caller has to fill in the size before the call, because any other value is refused with 20.
// The rest is zeroed so that whole records can be compared byte by byte and a field that was never
// written reads as 0.
UDV_SMARTInfo sized() {
  UDV_SMARTInfo i;
  std::memset(&i, 0, sizeof i);
  i.size = sizeof i;
  return i;
}

class HealthExports : public PasswordSuite {};

}  // namespace

TEST_F(HealthExports, SummaryOfTheRecordListPath) {
  auto m = device(recordsNand());
  list();
  UDV_SMARTInfo i = sized();
  m->log().clear();
  // The wait is checked against the simulated clock, so the starting point has to come from that
  // clock too.
  const uint64_t before = sim::Clock::instance().nowMs();
  ASSERT_EQ(UDV_GetSMARTInfo('E', &i), 0u);
  EXPECT_EQ(i.size, 60u);
  EXPECT_EQ(i.totalBlocks, 16u);  // 2 slots x 8 blocks
  EXPECT_EQ(i.badBlocks, 3u);
  EXPECT_EQ(i.initialBad, 1u);
  EXPECT_EQ(i.grownBad, 2u);
  EXPECT_EQ(i.goodBlocks, 13u);
  // The cast reads the field as signed; taken as unsigned, -3 would appear as 4294967293.
  EXPECT_EQ(static_cast<int32_t>(i.minimumSpare), -3);
  EXPECT_EQ(i.eraseSum, 44u);
  // 44 / 10 is 4.4, and the fraction is dropped. The life figure below starts from this 4: 1 - 4 /
  // 3000 is 99.87 percent, cut to 99.
  EXPECT_EQ(i.eraseAverage, 4u);
  EXPECT_EQ(i.eraseMinimum, 1u);
  EXPECT_EQ(i.eraseMaximum, 8u);
  EXPECT_EQ(i.eraseLimit, 3000u);
  EXPECT_EQ(i.flashInfo, 0x01020304u);
  EXPECT_EQ(i.rdHealth, 77u);
  EXPECT_EQ(i.lifePercent, 99u);  // (1 - 4 / 3000) x 100
  // The secure LUN's volume was released with its pause and the drive waited for.
  EXPECT_GE(countPrefix(*m, "00 00 00 00 00 00"), 1u);
  EXPECT_GE(sim::Clock::instance().nowMs() - before, 500u);
  EXPECT_TRUE(lockable('F'));
  // It was locked: a lock refused ends the call before the tables are read.
  failLocks(*m, 1, 100);
  // Clearing the log here limits the count of "06 95" requests to the refused call; the successful
  // call above sent some of its own.
  m->log().clear();
  EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 50u);
  EXPECT_EQ(countPrefix(*m, "06 95"), 0u);
  m->drive(1)->faults().clear();
}

TEST_F(HealthExports, SummaryRefusesABadRecordBeforeTheDevice) {
  auto m = device(recordsNand());
  list();
  m->log().clear();
  UDV_SMARTInfo i = sized();
  // 59 and 61 sit on either side of the valid 60, and 35 is the size the extended record uses, so
  // passing the wrong kind of record is caught as well.
  for (uint32_t size : {0u, 59u, 61u, 35u}) {
    i.size = size;
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 20u) << size;
  }
  EXPECT_EQ(UDV_GetSMARTInfo('E', nullptr), 20u);
  // An empty log shows that the size and null checks come before any request to the drive.
  EXPECT_EQ(m->log().size(), 0u);
}

// Each path's summary is compared with the figures of the routines that read the same tables, so
// the expectations follow the presets instead of being typed in. What is tested is the summary's
// own work: the choice of routine, the subtraction, and the minimum, maximum and average.
TEST_F(HealthExports, SummaryPathsCarryTheirRoutinesFigures) {
  const struct {
    const char* preset;
    bool recorded;  // erase counts over the recorded entries
  } cases[] = {{"rawScan", false}, {"entryList", true}, {"slotList", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.preset);
    json nand = sim::nandhealth::preset(k.preset);
    // The 0x9509 controllers write their erase-count set little-endian.
    if (std::string(k.preset) == "entryList") nand["e85"] = {{"order", "le"}};
    auto m = device(nand);
    list();
    UDV_SMARTInfo i = sized();
    ASSERT_EQ(UDV_GetSMARTInfo('E', &i), 0u);
    // The same routines run directly on the drive after the call.
    CSCSICommander c;
    // The export is asked through E: while the routines address F:. The comparison holds because
    // both drives were given the same nand section.
    c.SetTarget('F', nullptr, 0);
    SlotMap bad = {}, spare = {};
    uint32_t ces = 0, units = 0, total = 0, initial = 0, grown = 0, blocks = 0;
    std::vector<uint32_t> table;
    uint32_t entries = 0, sum = 0;
    const std::string name = k.preset;
    if (name == "rawScan") {
      ASSERT_EQ(GetBadBlockMap(c, bad, spare, &ces, &units, &total, &initial, &grown, nullptr, &blocks), 0);
      // On the raw path every block has a count, so the table's length is also the divisor of the
      // average.
      uint32_t n = 0;
      ASSERT_EQ(GetUserBlockCount(c, &n), 0);
      table.resize(n);
      ASSERT_EQ(GetEraseCountsFromWePages(c, table.data(), n), 0);
      entries = n;
      for (uint32_t v : table) sum += v;
    } else {
      if (name == "entryList")
        ASSERT_EQ(GetBadBlockMap06_95(c, bad, spare, &ces, &units, &total, &initial, &grown, nullptr, &blocks), 0);
      else
        ASSERT_EQ(GetBadBlockMap06_95FA(c, bad, spare, &ces, &units, &total, &initial, &grown, nullptr, &blocks), 0);
      // On the other two paths the length only sizes the table. The routine reports separately how
      // many entries were recorded, and that number is the divisor.
      uint32_t n = 0;
      ASSERT_EQ(GetHealthPageWord(c, &n), 0);
      table.resize(n);
      if (name == "entryList") {
        ASSERT_EQ(GetEraseCountTable06_85B(c, table.data(), n, &entries), 0);
        // This routine returns the number of entries but no sum, so the sum is built here without
        // the 0xFFFF marks. The slot-list routine below delivers its own sum.
        for (uint32_t v : table)
          if (v != 0xFFFF) sum += v;
      } else {
        ASSERT_EQ(GetEraseCountTable06_85(c, table.data(), n, &entries, &sum), 0);
      }
    }
    // The average below divides by this number, so a zero has to stop the case here.
    ASSERT_GT(entries, 0u);
    EXPECT_EQ(i.totalBlocks, blocks);
    EXPECT_EQ(i.badBlocks, total);
    EXPECT_EQ(i.initialBad, initial);
    EXPECT_EQ(i.grownBad, grown);
    EXPECT_EQ(i.goodBlocks, blocks - total);
    // The search starts from a real figure instead of 0; otherwise a device with only positive
    // spares would wrongly give 0.
    int32_t smallest = static_cast<int32_t>(spare[0][0]);
    for (uint32_t ce = 0; ce < ces; ++ce)
      for (uint32_t u = 0; u < units; ++u) smallest = std::min(smallest, static_cast<int32_t>(spare[ce][u]));
    EXPECT_EQ(static_cast<int32_t>(i.minimumSpare), smallest);
    // With recorded entries the minimum starts at 0xFFFF and those marks are skipped. On the raw
    // path 0xFFFF is an ordinary count, so the search starts at the first entry and skips nothing.
    uint32_t lo = k.recorded ? 0xFFFF : table[0], hi = 0;
    for (uint32_t v : table) {
      if (k.recorded && v == 0xFFFF) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    EXPECT_EQ(i.eraseSum, sum);
    EXPECT_EQ(i.eraseAverage, sum / entries);
    EXPECT_EQ(i.eraseMinimum, lo);
    EXPECT_EQ(i.eraseMaximum, hi);
    EXPECT_EQ(i.rdHealth, 100u);
    // The next pass builds another machine and lists it again, so the API is closed before this
    // one goes away.
    UDV_CloseAPI();
  }
}

// Whatever ends the call, F: must be lockable again afterwards. The blocks share one machine and
// run in order, each relying on the state the previous one restored. The codes tell the causes
// apart: 34 for the chip, 50 for the lock, 21 for a read or unusable figures, 93 for a drive that
// does not become ready.
TEST_F(HealthExports, SummaryLocksAndCleansUpOnEveryPath) {
  auto m = device(recordsNand());
  list();
  UDV_SMARTInfo i = sized();
  {
    SCOPED_TRACE("an unsupported chip on the raw path");
    json n = recordsNand();
    // Without layout 0xB5 the call takes the raw path, where chip 0x9999 is not supported.
    n["rd"]["layout"] = 0xA5;
    n["chip"] = 0x9999;
    setAll(*m, "nand", n);
    m->log().clear();
    const uint64_t before = sim::Clock::instance().nowMs();
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 34u);
    EXPECT_GE(countPrefix(*m, "00 00 00 00 00 00"), 1u);
    EXPECT_GE(sim::Clock::instance().nowMs() - before, 500u);
    EXPECT_TRUE(lockable('F'));
    // The lock comes before the chip's refusal.
    failLocks(*m, 1, 100);
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 50u);
    m->drive(1)->faults().clear();
  }
  // The unsupported chip would otherwise stay in force and hide the failures injected below.
  setAll(*m, "nand", recordsNand());
  {
    SCOPED_TRACE("a failing read after the lock");
    // Only the erase-count request fails, so the call already holds the lock and has read the bad
    // blocks when it stops.
    setAll(*m, "answers", json::array({failing("06 85")}));
    m->log().clear();
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 21u);
    EXPECT_GE(countPrefix(*m, "00 00 00 00 00 00"), 1u);
    EXPECT_TRUE(lockable('F'));
  }
  {
    SCOPED_TRACE("a drive that never becomes ready");
    // Two failures compete here: the read alone would give 21, but the drive not becoming ready
    // during clean-up replaces it with 93.
    setAll(*m, "answers", json::array({failing("06 85"), failing("00 00 00 00 00 00")}));
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 93u);
    // The new array drops the "06 85" failure, so the tables now read well and 93 comes from the
    // wait alone. A successful read does not hide it.
    setAll(*m, "answers", json::array({failing("00 00 00 00 00 00")}));
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 93u);
    EXPECT_TRUE(lockable('F'));
  }
  setAll(*m, "answers", json::array());
  {
    SCOPED_TRACE("a lock that fails");
    failLocks(*m, 1, 100);
    m->log().clear();
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 50u);
    // A refused lock must end the call before the erase counts are requested.
    EXPECT_EQ(countPrefix(*m, "06 85"), 0u);
    m->drive(1)->faults().clear();
  }
  {
    SCOPED_TRACE("no erase count recorded: nothing to average");
    json n = recordsNand();
    n["e85"] = {{"pages", json::array()}, {"spares", {json::array(), json::array(), json::array(), json::array()}}};
    setAll(*m, "nand", n);
    // The record is cleared because earlier calls left their own figures in it; only then does the
    // 3 below prove that this call wrote the bad-block count before failing.
    i = sized();
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 21u);
    EXPECT_EQ(i.badBlocks, 3u);  // written before the failure
    EXPECT_TRUE(lockable('F'));
  }
  {
    SCOPED_TRACE("a device reporting no blocks");
    json n = recordsNand();
    // 2 slots x 0 blocks give a total of 0. The call stops with 21 before asking for erase counts.
    n["flash"]["N"] = 0;
    setAll(*m, "nand", n);
    m->log().clear();
    EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 21u);
    EXPECT_EQ(countPrefix(*m, "06 85"), 0u);
    EXPECT_TRUE(lockable('F'));
  }
}

// Entries that exist but all hold 0xFFFF are not an error on the entry-list path, unlike the empty
// set on the record-list path. The minimum and maximum keep their starting values, 65535 and 0,
// and an average of 0 gives a full 100 percent of life.
TEST_F(HealthExports, EveryCountUnrecorded) {
  json n = sim::nandhealth::preset("entryList");
  n["e85"] = {{"order", "le"},
              {"pages", {{0, 0xFFFF}, {1, 0xFFFF}, {2, 0xFFFF}}},
              {"spares", {json::array(), json::array(), json::array(), json::array(), json::array(), json::array()}}};
  auto m = device(n);
  list();
  UDV_SMARTInfo i = sized();
  ASSERT_EQ(UDV_GetSMARTInfo('E', &i), 0u);
  EXPECT_EQ(i.eraseMaximum, 0u);
  EXPECT_EQ(i.eraseMinimum, 65535u);
  EXPECT_EQ(i.eraseSum, 0u);
  EXPECT_EQ(i.eraseAverage, 0u);
  EXPECT_EQ(i.lifePercent, 100u);
}

// The rows fix the order of the rules. A full ID match wins over the flash code: code 0x58 alone
// gives 30000, with the first ID 3000. A known flash code wins over the cell bits: code 0x10 gives
// 3000 although the bits say 12, which would mean 1. The cell bits decide last.
TEST_F(HealthExports, EraseLimitRules) {
  const struct {
    const char* name;
    uint32_t chip;
    uint8_t code;
    // Each row needs all six bytes, because EraseLimit gets a bare pointer and no length. The cell
    // bits are byte 2 AND 0x0C: 0xF8 gives 8, so 300. The second ID with its last byte changed
    // falls back to them as well: 0x99 AND 0x0C is 8, again 300.
    std::vector<uint8_t> id;
    uint32_t limit;
  } cases[] = {
      {"cell bits 0", 0x9513, 0x00, {0, 0, 0x00, 0, 0, 0}, 60000},
      {"cell bits 4", 0x9513, 0x00, {0, 0, 0x04, 0, 0, 0}, 3000},
      {"cell bits 8", 0x9513, 0x00, {0, 0, 0xF8, 0, 0, 0}, 300},
      {"cell bits 12", 0x9513, 0x00, {0, 0, 0x0C, 0, 0, 0}, 1},
      {"$ F1 16", 0x9513, 0x24, {0, 0xF1, 0x0C, 0, 0, 0x16}, 60000},
      {"$ DA D6", 0x9513, 0x24, {0, 0xDA, 0, 0, 0, 0xD6}, 60000},
      {"$ DC 56", 0x9513, 0x24, {0, 0xDC, 0, 0, 0, 0x56}, 50000},
      {"$ DC other", 0x9513, 0x24, {0, 0xDC, 0, 0, 0, 0x17}, 100000},
      {"$ F1 other", 0x9513, 0x24, {0, 0xF1, 0, 0, 0, 0x00}, 100000},
      {"0x10", 0x9513, 0x10, {0, 0, 0x0C, 0, 0, 0}, 3000},
      {"P", 0x9436, 0x50, {0, 0, 0, 0, 0, 0}, 300},
      {"S", 0x9513, 0x53, {0, 0, 0, 0, 0, 0}, 300},
      {"U", 0x9513, 0x55, {0, 0, 0, 0, 0, 0}, 300},
      {"V", 0x9513, 0x56, {0, 0, 0, 0, 0, 0}, 3000},
      {"] on 0x9436", 0x9436, 0x5D, {0, 0, 0, 0, 0, 0}, 3000},
      {"] elsewhere", 0x9427, 0x5D, {0, 0, 0, 0, 0, 0}, 300},
      {"0x18", 0x9513, 0x18, {0, 0, 0, 0, 0, 0}, 20000},
      {"X", 0x9513, 0x58, {0, 0, 0, 0, 0, 0}, 30000},
      {"`", 0x9513, 0x60, {0, 0, 0, 0, 0, 0}, 600},
      {"first full ID over a code", 0x9513, 0x58, {0x45, 0x48, 0x99, 0xB3, 0x7A, 0x6B}, 3000},
      {"second full ID", 0x9513, 0x00, {0x2C, 0xD4, 0x99, 0x32, 0xA2, 0x00}, 2000},
      {"second ID but one byte", 0x9513, 0x00, {0x2C, 0xD4, 0x99, 0x32, 0xA2, 0x01}, 300},
  };
  for (const auto& k : cases) EXPECT_EQ(EraseLimit(k.chip, k.code, k.id.data()), k.limit) << k.name;

  const struct {
    // Fractions are dropped, so 1 of 3000 leaves 99 and 2999 of 3000 leaves 0. An average above
    // the limit stops at 0 instead of going negative or wrapping round.
    uint32_t average, limit, life;
  } lives[] = {{0, 1, 100},     {1, 1, 0},        {5, 1, 0},       {0, 60000, 100},     {1, 3000, 99},
               {2999, 3000, 0}, {1500, 3000, 50}, {3001, 3000, 0}, {0xFFFFFFFF, 300, 0}};
  for (const auto& l : lives) EXPECT_EQ(LifePercent(l.average, l.limit), l.life) << l.average << "/" << l.limit;
}

TEST_F(HealthExports, SummaryLimitByChipAndFlashCode) {
  auto m = device(recordsNand());
  list();
  const struct {
    uint32_t chip;
    uint32_t code;
    uint32_t limit;
  } cases[] = {{0x9436, 0x50, 300}, {0x9436, 0x5D, 3000}, {0x9427, 0x5D, 300}};
  for (const auto& k : cases) {
    json n = recordsNand();
    n["chip"] = k.chip;
    n["flashCode"] = k.code;
    // There is no new list() after the change, so the limits below come out right only if the chip
    // and flash code are read again in each call.
    setAll(*m, "nand", n);
    UDV_SMARTInfo i = sized();
    ASSERT_EQ(UDV_GetSMARTInfo('E', &i), 0u);
    EXPECT_EQ(i.eraseLimit, k.limit) << std::hex << k.chip << " " << k.code;
  }
}

TEST_F(HealthExports, FamilyDispatch) {
  {
    SCOPED_TRACE("W35");
    auto m = testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
      auto luns = sim::presets::sdkOlderDevice(1, 3, "w35");
      luns[0].sections["sdk"]["family"] = "w35";
      luns[0].sections["sdk"]["status"] = {1, 0, 0, 0};
      luns[0].sections["sdk"]["flashInfo"] = 0x11223344;
      for (auto& l : luns) b.addDrive(testsupport::small(l, 16ull << 20));
      addVolume(b, 1, 'E');
    });
    list();
    // Both records start out identical, so the byte comparison below also covers anything neither
    // call writes.
    UDV_SMARTInfo mine = sized(), body = sized();
    const UDV_RESULT r = UDV_GetSMARTInfo('E', &mine);
    EXPECT_EQ(r, static_cast<UDV_RESULT>(W35_GetSMARTInfo('E', &body)));
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(mine.flashInfo, 0x11223344u);
    EXPECT_EQ(std::memcmp(&mine, &body, sizeof mine), 0);
    UDV_SMARTInfoExtended e{}, eb{};
    e.size = eb.size = 35;
    EXPECT_EQ(UDV_GetSMARTInfo_Extended('E', &e), static_cast<UDV_RESULT>(W35_GetSMARTInfoExtended('E', &eb)));
    EXPECT_EQ(std::memcmp(&e, &eb, sizeof e), 0);
    // The tables read a W35 drive as an older-family one: the RD page first.
    m->log().clear();
    // The result is ignored on purpose; only the request for the RD page matters, as it shows
    // which family's route was taken.
    std::vector<UDV_SMARTBadTable> t(UDV_BAD_TABLE_MAX_RECORDS);
    (void)UDV_GetSMARTBadTable('E', t.data());
    EXPECT_GE(countPrefix(*m, "06 05 52 44"), 1u);
    UDV_CloseAPI();
  }
  SCOPED_TRACE("W62");
  auto m = w62Machine(true, {{"answers", bridgeAnswers()}});
  list();
  UDV_SMARTInfo i = sized();
  m->log().clear();
  EXPECT_EQ(UDV_GetSMARTInfo('E', &i), 100u);
  UDV_SMARTInfoExtended e{};
  e.size = 35;
  const UDV_RESULT r = UDV_GetSMARTInfo_Extended('E', &e);
  // The extended call does not share the summary's refusal code 100, but it must not report
  // success on this family either.
  EXPECT_NE(r, 100u);
  EXPECT_NE(r, 0u);
}

// Known bytes are patched into the "06 A5" reply at the offsets the record is filled from.
// Multi-byte values are little-endian: 01 02 03 04 at offset 79 becomes 0x04030201.
TEST_F(HealthExports, ExtendedRecord) {
  json n = recordsNand();
  n["attributes"] = {{0xF1, 0x123456}, {0xE9, 0xFFFFFFFFFFFFULL}};
  n["replyPatches"] = {{{"cdb", "06 A5"}, {"at", 79}, {"data", "01020304"}},
                       {{"cdb", "06 A5"}, {"at", 91}, {"data", "02"}},
                       {{"cdb", "06 A5"}, {"at", 151}, {"data", "1112"}},
                       {{"cdb", "06 A5"}, {"at", 175}, {"data", "2122"}},
                       {{"cdb", "06 A5"}, {"at", 235}, {"data", "31323334"}}};
  auto m = device(n);
  list();
  UDV_SMARTInfoExtended e;
  // The 0xEE fill makes a field that the call failed to write stand out from a genuine zero.
  std::memset(&e, 0xEE, sizeof e);
  for (uint32_t size : {34u, 36u, 60u}) {
    e.size = size;
    EXPECT_EQ(UDV_GetSMARTInfo_Extended('E', &e), 20u) << size;
  }
  EXPECT_EQ(UDV_GetSMARTInfo_Extended('E', nullptr), 20u);
  e.size = 35;
  failLocks(*m, 1, 100);  // no volume lock is involved
  ASSERT_EQ(UDV_GetSMARTInfo_Extended('E', &e), 0u);
  m->drive(1)->faults().clear();
  EXPECT_EQ(e.size, 35u);
  EXPECT_EQ(e.value4, 0x04030201u);
  // The patched byte is 02 but the field reads 1, so the flag is reduced to 0 or 1 and not copied.
  EXPECT_EQ(e.flag8, 1);
  // The packed record's fields lie at odd offsets: compared by value, never bound by reference.
  EXPECT_EQ(uint32_t{e.value9}, 0x1211u);
  EXPECT_EQ(uint32_t{e.value11}, 0x2221u);
  // The two bytes at offset 175 feed both this field and value11, so one patch sets both.
  EXPECT_EQ(uint32_t{e.value13}, 0x2221u);
  EXPECT_EQ(uint32_t{e.value15}, 0x34333231u);
  EXPECT_EQ(uint64_t{e.value19}, 0x123456u);
  // The attribute is six bytes wide; with all of them 0xFF, the upper two bytes of the 64-bit
  // field must stay zero.
  EXPECT_EQ(uint64_t{e.value27}, 0xFFFFFFFFFFFFull);
  n["rd"]["layout"] = 0xA5;
  setAll(*m, "nand", n);
  EXPECT_EQ(UDV_GetSMARTInfo_Extended('E', &e), 34u);
  // The layout is restored first, so the 21 below comes from the failing request and not from the
  // layout's 34.
  n["rd"]["layout"] = 0xB5;
  setAll(*m, "nand", n);
  setAll(*m, "answers", json::array({failing("06 A5")}));
  EXPECT_EQ(UDV_GetSMARTInfo_Extended('E', &e), 21u);
  setAll(*m, "answers", json::array({failing("06 05 52 44")}));
  EXPECT_EQ(UDV_GetSMARTInfo_Extended('E', &e), 21u);
}

TEST_F(HealthExports, BadTableExport) {
  json n = sim::nandhealth::preset("rawScan");
  n["rd"]["b261"] = 2;
  auto m = device(n);
  list();
  EXPECT_EQ(UDV_GetSMARTBadTable('E', nullptr), 20u);
  // The export takes no length, so the caller must always provide room for the maximum number of
  // records.
  std::vector<UDV_SMARTBadTable> t(UDV_BAD_TABLE_MAX_RECORDS);
  failLocks(*m, 1, 100);  // no volume lock is involved
  ASSERT_EQ(UDV_GetSMARTBadTable('E', t.data()), 0u);
  m->drive(1)->faults().clear();
  EXPECT_EQ(t[0].ceCount, 2u);
  EXPECT_EQ(t[0].recordCount, 1u);
  EXPECT_EQ(t[0].totalBlocks, 64u);
  // Entries lie flat, eight to a CE, so entries 0 and 1 are slots 0 and 1 of CE 0.
  EXPECT_EQ(t[0].entry[0].initial, 1u);
  EXPECT_EQ(t[0].entry[1].grown, 1u);
  // Any code of the table's dispatch, its own 99 as well, is the caller's 21.
  n["flashCode"] = 0x31;
  setAll(*m, "nand", n);
  EXPECT_EQ(UDV_GetSMARTBadTable('E', t.data()), 21u);
  // The accepted flash code is put back, so the next 21 can only come from the failing raw read.
  n["flashCode"] = 0x10;
  setAll(*m, "nand", n);
  setAll(*m, "answers", json::array({failing("06 03")}));
  EXPECT_EQ(UDV_GetSMARTBadTable('E', t.data()), 21u);
  setAll(*m, "answers", json::array({failing("06 05 52 44")}));
  EXPECT_EQ(UDV_GetSMARTBadTable('E', t.data()), 21u);
}

// On success the record holds addresses of tables that now belong to the caller; on failure it
// holds none. Code that changes the export has to keep both halves, or callers leak memory or free
// it twice.
TEST_F(HealthExports, EraseCountTableExportAndTheCallerFreesItsTables) {
  json n = sim::nandhealth::preset("records");
  n["rd"]["b261"] = 2;
  auto m = device(n);
  list();
  EXPECT_EQ(UDV_GetEraseCountTable('E', nullptr), 20u);
  std::vector<UDV_EraseCountTable> t(UDV_ERASE_COUNT_MAX_RECORDS);
  // An address of 0 means no table, so the records are zeroed to keep leftovers from being taken
  // for allocations.
  std::memset(t.data(), 0, t.size() * sizeof t[0]);
  ASSERT_EQ(UDV_GetEraseCountTable('E', t.data()), 0u);
  uint32_t tables = 0;
  for (auto& r : t)
    for (auto& g : r.tables)
      for (uint64_t& a : g)
        if (a) {
          ++tables;
          // The tables come from the process heap and must go back to it through HeapFree, not
          // through free or delete.
          EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(a)));
          a = 0;
        }
  EXPECT_GT(tables, 0u);
  EXPECT_GT(t[0].ceCount, 0u);
  // A failure partway: 21, and the library has freed what it allocated (LeakSanitizer checks).
  setAll(*m, "answers", json::array({failing("06 85", 2)}));
  std::memset(t.data(), 0, t.size() * sizeof t[0]);
  EXPECT_EQ(UDV_GetEraseCountTable('E', t.data()), 21u);
  for (auto& r : t)
    for (auto& g : r.tables)
      for (uint64_t a : g) EXPECT_EQ(a, 0u);
  // The dispatch's own refusal.
  setAll(*m, "answers", json::array());
  n["chip"] = 0x9509;
  setAll(*m, "nand", n);
  EXPECT_EQ(UDV_GetEraseCountTable('E', t.data()), 21u);
}

// The entry points take a drive letter, run one routine and translate its code: 20 for bad
// arguments or too little room, 34 for geometry or a chip the routine cannot use, 21 for a failed
// read. Each result is compared with the routine run directly.
TEST_F(HealthExports, EntryPoints) {
  json n = sim::nandhealth::preset("rawScan");
  auto m = device(n);
  list();
  CSCSICommander c;
  c.SetTarget('F', nullptr, 0);
  uint32_t want = 0, got = 0;
  ASSERT_EQ(GetUserBlockCount(c, &want), 0);
  ASSERT_EQ(HealthUserBlockCount('E', &got), 0u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(HealthUserBlockCount('E', nullptr), 20u);

  std::vector<uint32_t> direct(want), table(want);
  ASSERT_EQ(GetEraseCountsFromWePages(c, direct.data(), want), 0);
  ASSERT_EQ(HealthEraseCounts('E', table.data(), want), 0u);
  EXPECT_EQ(table, direct);
  EXPECT_EQ(HealthEraseCounts('E', table.data(), 0), 20u);
  EXPECT_EQ(HealthEraseCounts('E', nullptr, want), 20u);
  EXPECT_EQ(HealthEraseCounts('E', table.data(), want - 1), 20u);  // the routine's 1

  uint32_t total = 0, initial = 0, grown = 0, wt = 0, wi = 0, wg = 0;
  ASSERT_EQ(GetBadBlockSummary(c, &wt, &wi, &wg, nullptr, nullptr), 0);
  ASSERT_EQ(HealthBadBlockSummary('E', &total, &initial, &grown), 0u);
  EXPECT_EQ(total, wt);
  EXPECT_EQ(initial, wi);
  EXPECT_EQ(grown, wg);
  // A null total gives 21 here, while the other entry points answer a null output with 20.
  EXPECT_EQ(HealthBadBlockSummary('E', nullptr, &initial, &grown), 21u);

  uint32_t ces = 0;
  ASSERT_EQ(HealthCeCount('E', &ces), 0u);
  EXPECT_EQ(ces, 2u);  // RD byte 35
  EXPECT_EQ(HealthCeCount('E', nullptr), 20u);

  // There is room for three records on a device with two CEs, so the untouched third shows that
  // writing stops at the CE count.
  std::vector<uint8_t> records(3 * kHealthCeRecordBytes, 0xEE);
  // The count works both ways: it goes in as the room in records and comes back as the number
  // filled. Room for 1 is refused because the device has 2 CEs.
  uint32_t count = 1;
  EXPECT_EQ(HealthCeRecords('E', records.data(), &count), 20u);
  EXPECT_EQ(HealthCeRecords('E', nullptr, &count), 20u);
  EXPECT_EQ(HealthCeRecords('E', records.data(), nullptr), 20u);
  count = 3;
  ASSERT_EQ(HealthCeRecords('E', records.data(), &count), 0u);
  EXPECT_EQ(count, 2u);
  SlotMap bad = {}, spare = {};
  uint32_t mc = 0, mu = 0, gc = 0, gu = 0;
  ASSERT_EQ(GetDieGeometry(c, &gc, &gu), 0);
  ASSERT_EQ(GetBadBlockMap(c, bad, spare, &mc, &mu, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  for (uint32_t ce = 0; ce < 2; ++ce) {
    // A record is 130 words: the CE number, the unit count, 64 bad counts from word 2 and 64 spare
    // figures from word 66. It is copied out because the buffer is bytes and need not be aligned
    // for words.
    uint32_t w[130];
    std::memcpy(w, &records[ce * kHealthCeRecordBytes], sizeof w);
    EXPECT_EQ(w[0], ce);
    EXPECT_EQ(w[1], gu);
    for (uint32_t u = 0; u < gu; ++u) {
      EXPECT_EQ(w[2 + u], bad[ce][u]);
      EXPECT_EQ(w[66 + u], spare[ce][u]);
    }
  }
  EXPECT_EQ(records[2 * kHealthCeRecordBytes], 0xEE);  // nothing past the CEs

  // The geometry the routine cannot use, a drive refusing raw reads, a chip without summaries.
  json g = n;
  g["divisor"] = 0;
  setAll(*m, "nand", g);
  EXPECT_EQ(HealthUserBlockCount('E', &got), 34u);
  g = n;
  g["b397"] = 11;
  setAll(*m, "nand", g);
  EXPECT_EQ(HealthBadBlockSummary('E', &total, &initial, &grown), 34u);
  EXPECT_EQ(HealthCeCount('E', &ces), 34u);
  EXPECT_EQ(HealthCeRecords('E', records.data(), &count), 34u);
  g = n;
  g["chip"] = 0x9999;
  setAll(*m, "nand", g);
  EXPECT_EQ(HealthBadBlockSummary('E', &total, &initial, &grown), 34u);
  EXPECT_EQ(HealthCeCount('E', &ces), 34u);
  EXPECT_EQ(HealthCeRecords('E', records.data(), &count), 34u);
  // This chip is accepted where 0x9999 was refused, with the rest of the description unchanged, so
  // the chip number alone decides.
  g["chip"] = 0x9521;
  setAll(*m, "nand", g);
  EXPECT_EQ(HealthCeCount('E', &ces), 0u);
  EXPECT_EQ(ces, 2u);
  // The usable description returns before the failing answers are set; otherwise 34 would come
  // back in place of the read's 21.
  setAll(*m, "nand", n);
  setAll(*m, "answers", json::array({failing("06 03")}));
  EXPECT_EQ(HealthBadBlockSummary('E', &total, &initial, &grown), 21u);
  EXPECT_EQ(HealthCeRecords('E', records.data(), &count), 21u);
  setAll(*m, "answers", json::array({failing("06 05 57 45")}));
  EXPECT_EQ(HealthEraseCounts('E', table.data(), want), 21u);

  // The slot-list chip: the CE count of the flash information page.
  json s = sim::nandhealth::preset("slotList");
  // 3 differs from the 2 found through RD byte 35 above, so the result shows which page supplied
  // the count.
  s["flash"]["ces"] = 3;
  setAll(*m, "answers", json::array());
  setAll(*m, "nand", s);
  ASSERT_EQ(HealthCeCount('E', &ces), 0u);
  EXPECT_EQ(ces, 3u);
}
