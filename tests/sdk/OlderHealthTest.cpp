// The older family's health routines on the simulated NAND health model: raw bad-block scans and
// maps over generated geometries, the erase-count readers, the 06 95 summaries, the extended
// attributes, and what each does with a failing read or a geometry it cannot use.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "features/OlderHealth.h"
#include "sim/NandHealth.h"

namespace {

using nlohmann::json;

// Runs one simulated drive as F with a commander aimed at it. `nand` describes the flash model,
// and each key of `extra` is set beside it at the top level, which is how failing() adds its
// scripted answers without changing the geometry.
struct Health {
  explicit Health(const json& nand, const json& extra = json::object()) {
    json sdk = {{"nand", nand}};
    for (const auto& [k, v] : extra.items()) sdk[k] = v;
    machine = std::make_unique<testsupport::ScopedMachine>([&](sim::MachineBuilder& b) {
      sdktest::addMaker(b, {1, 'F', "", "", sdk});
    });
    // The target is set before the journal is cleared, so rawReads() and the command counts see
    // only what the tested routine sends.
    c.SetTarget('F', nullptr, 0);
    (*machine)->log().clear();
  }
  // Raw page reads (06 03) in the order sent: (unit, block, page).
  std::vector<std::array<uint32_t, 3>> rawReads() {
    // Block and page are two-byte values with the high byte first, in CDB bytes 5-6 and 7-8: 00 3B
    // is page 59. The length test keeps a shorter CDB from being read past its end.
    std::vector<std::array<uint32_t, 3>> out;
    for (const auto& r : (*machine)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
      if (r.command.size() > 9 && r.command[0] == 0x06 && r.command[1] == 0x03)
        out.push_back(
            {r.command[4], (uint32_t(r.command[5]) << 8) | r.command[6], (uint32_t(r.command[7]) << 8) | r.command[8]});
    return out;
  }
  std::unique_ptr<testsupport::ScopedMachine> machine;
  CSCSICommander c;
};

json failing(const char* prefix) {
  // Status 2 is a SCSI check condition, and the fixed-format sense data carries key 3, medium
  // error, with code 11 00, unrecovered read error.
  return {{"answers", {{{"cdb", prefix}, {"status", 2}, {"sense", "70 00 03 00 00 00 00 0A 00 00 00 00 11 00"}}}}};
}

// A raw-scan geometry: `ces` CEs of one unit of `blocks` blocks; the flash type and flag C as given.
json rawGeometry(uint32_t flashType, bool c, uint32_t ces, uint32_t blocks, const json& bad) {
  const bool p =
      flashType == 3 || flashType == 4 || flashType == 7 || flashType == 8 || flashType == 10 || flashType == 13;
  const bool q = flashType == 1 || flashType == 4 || (flashType >= 8 && flashType <= 13);
  // P and Q hang on the flash type, and C is given by the caller. Each of the three doubles the
  // multiplier, while R, the flag of type 6, adds slots and leaves it alone: type 8 with 4 CEs has
  // P and Q, so 4 << 2 = 16.
  const uint32_t shifts = (p ? 1 : 0) + (q ? 1 : 0) + (c ? 1 : 0);
  return {{"chip", 0x9513},         {"flashType", flashType},
          {"strideCode", 2},        {"multiplier", ces << shifts},
          {"b412", c ? 1 : 0},      {"rd", {{"multiplier", 1}, {"blocksPerUnit", blocks}, {"ces", ces}}},
          {"di", {{"units", ces}}}, {"bad", bad}};
}

}  // namespace

TEST(OlderHealth, RawSummaryCountsThePlantedBlocks) {
  const struct {
    const char* name;
    uint32_t flashType;
    bool c;
    uint32_t ces;
    uint32_t slots;  // slots a block has with these flags
  } cases[] = {
      {"no flag", 0, false, 1, 1}, {"R", 6, false, 4, 2},     {"P", 3, false, 4, 2}, {"Q", 1, false, 1, 2},
      {"P Q R", 8, false, 4, 8},   {"Q R C", 11, true, 4, 8}, {"C", 0, true, 32, 2}, {"P Q R 32 CEs", 8, false, 32, 8},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json bad = json::array();
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> perSlot;
    uint32_t initial = 0, grown = 0;
    for (uint32_t ce = 0; ce < k.ces; ce += (k.ces > 4 ? 7 : 1))
      for (uint32_t slot = 0; slot < k.slots; ++slot) {
        const uint32_t block = (ce + slot) % 3;
        // A mark of 0 stands for an initial bad block and another value for a grown one. With 4
        // CEs and 2 slots, four of the eight sums are even, which gives 4 initial and 4 grown.
        const uint32_t mark = (ce + slot) % 2 ? 0x40 : 0;
        bad.push_back({ce, slot, block, mark});
        ++perSlot[{ce, slot}];
        (mark ? grown : initial) += 1;
      }
    Health h(rawGeometry(k.flashType, k.c, k.ces, 3, bad));
    uint32_t total = 0, ini = 0, gro = 0, blocks = 0;
    SlotTable table{};
    ASSERT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, &table, &blocks), 0);
    EXPECT_EQ(ini, initial);
    EXPECT_EQ(gro, grown);
    EXPECT_EQ(total, initial + grown);
    EXPECT_EQ(blocks, 3 * k.ces);
    for (uint32_t ce = 0; ce < k.ces; ++ce)
      for (uint32_t slot = 0; slot < k.slots; ++slot) EXPECT_EQ(table.entry[ce][slot].bad, (perSlot[{ce, slot}]));
    // Each slot of each block is read once, so the case Q R C needs 4 x 3 x 8 = 96 reads, whereas
    // `blocks` counts a block once however many slots it has.
    EXPECT_EQ(h.rawReads().size(), size_t(k.ces) * 3 * k.slots);
  }
}

TEST(OlderHealth, RawSummaryReadsTheSlotsInOrderAtTheirPages) {
  const struct {
    const char* name;
    uint32_t flashType;
    bool c;
    std::vector<uint32_t> pages;  // block 0's reads
  } cases[] = {
      // P set: stride 4 doubled to 8; slot k at (k / 2) x 8 + k mod 2; slots 4-7, 2-3, 1, 0.
      {"P set", 8, false, {16, 17, 24, 25, 8, 9, 1, 0}},
      // P clear: stride 4, slot k at 4k.
      {"P clear", 11, true, {16, 20, 24, 28, 8, 12, 4, 0}},
      {"two slots", 6, false, {4, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Health h(rawGeometry(k.flashType, k.c, 1, 2, json::array()));
    uint32_t total, ini, gro;
    ASSERT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, nullptr, nullptr), 0);
    const auto reads = h.rawReads();
    ASSERT_EQ(reads.size(), 2 * k.pages.size());
    for (size_t i = 0; i < k.pages.size(); ++i) {
      EXPECT_EQ(reads[i][1], 0u);
      EXPECT_EQ(reads[i][2], k.pages[i]);
      EXPECT_EQ(reads[k.pages.size() + i][1], 1u);
    }
  }
}

TEST(OlderHealth, RawSummaryRefusals) {
  // The results tell the cause apart: 1 for an argument, 2 for a geometry that cannot be used and
  // 3 for a read that failed.
  uint32_t total, ini, gro;
  {
    Health h(rawGeometry(6, false, 2, 4, json::array()), failing("06 03"));
    EXPECT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, nullptr, nullptr), 3);
  }
  {
    json g = rawGeometry(6, false, 2, 4, json::array());
    g["b397"] = 11;
    Health h(g);
    EXPECT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, nullptr, nullptr), 2);
    EXPECT_TRUE(h.rawReads().empty());
  }
  {
    json g = rawGeometry(6, false, 2, 4, json::array());
    g["rd"]["ces"] = 0;
    Health h(g);
    EXPECT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, nullptr, nullptr), 2);
  }
  {
    // Type 8 sets P, Q and R, the last argument of true adds C, and each flag doubles the slots: 2
    // x 2 x 2 x 2 = 16, twice the largest accepted case.
    json g = rawGeometry(8, true, 1, 4, json::array());  // four flags: 16 slots a block
    g["flashType"] = 8;
    Health h(g);
    EXPECT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, nullptr, nullptr), 2);
  }
  {
    // 32 CEs pass in the summary test and 33 are refused, even though no slot table is handed over
    // here, so the bound does not depend on the optional outputs.
    Health h(rawGeometry(6, false, 33, 1, json::array()));
    EXPECT_EQ(GetBadBlockSummary(h.c, &total, &ini, &gro, nullptr, nullptr), 2);
  }
  Health h(rawGeometry(6, false, 1, 1, json::array()));
  EXPECT_EQ(GetBadBlockSummary(h.c, nullptr, &ini, &gro, nullptr, nullptr), 1);
}

namespace {

// Two CEs of two units of 16 blocks, two slots a block (flag R), table stride 4, search top 64:
// the search reads pages 59, 51, 43, ... of the bad-table block.
json mapGeometry() {
  // Rows of `bad` are CE, slot, block and mark, with the block counted through the whole CE: 17 is
  // block 1 of the second unit, as a unit has 16. The base figures follow the units in order, 100
  // and 101 for CE 0, then 102 and 103 for CE 1. The bad-table page holds what is reported for its
  // CE's units: 5 for unit 0 and 0 for unit 1.
  return {{"chip", 0x9513},
          {"flashType", 6},
          {"strideCode", 2},
          {"multiplier", 4},
          {"rd", {{"multiplier", 1}, {"blocksPerUnit", 16}, {"ces", 2}, {"top", 64}}},
          {"di", {{"units", 4}, {"base", {100, 101, 102, 103}}}},
          {"bad", {{0, 0, 3, 0}, {0, 1, 3, 0x5A}, {0, 0, 7, 0x21}, {1, 1, 17, 0}}},
          {"btPages", {{{"ce", 0}, {"block", 9}, {"page", 43}, {"figuresAt", 496}, {"figures", {5, 0}}}}},
          {"cs", {{{"ce", 0}, {"block", 2}, {"value", 10}}}}};
}

// The arrays have the largest size the map may take, 32 CEs by 64 columns. In the raw map a column
// is a slot in `bad` but a unit in `spare`. With `all` false, run() passes null for the five
// optional outputs.
struct Maps {
  uint32_t bad[32][64] = {};
  uint32_t spare[32][64] = {};
  uint32_t ces = 0, units = 0, total = 0, initial = 0, grown = 0, blocks = 0;
  SlotTable copy{};
  int run(CSCSICommander& c, bool all = true) {
    return all ? GetBadBlockMap(c, bad, spare, &ces, &units, &total, &initial, &grown, &copy, &blocks)
               : GetBadBlockMap(c, bad, spare, &ces, &units, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

}  // namespace

TEST(OlderHealth, MapSearchesTheBadTableAndAppliesBothSpareFormulas) {
  Health h(mapGeometry());
  Maps m;
  ASSERT_EQ(m.run(h.c), 0);
  EXPECT_EQ(m.ces, 2u);
  EXPECT_EQ(m.units, 2u);
  EXPECT_EQ(m.total, 4u);
  EXPECT_EQ(m.initial, 2u);
  EXPECT_EQ(m.grown, 2u);
  EXPECT_EQ(m.blocks, 64u);
  // Bad counts per slot: CE 0 slot 0 has blocks 3 and 7, slot 1 block 3; CE 1 slot 1 block 17.
  EXPECT_EQ(m.bad[0][0], 2u);
  EXPECT_EQ(m.bad[0][1], 1u);
  EXPECT_EQ(m.bad[1][0], 0u);
  EXPECT_EQ(m.bad[1][1], 1u);
  // CE 0 unit 0 reported 5: D = 32 - 10 = 22; spare = 100 - (2 - (5 - 22)) = 81.
  EXPECT_EQ(m.spare[0][0], 81u);
  EXPECT_EQ(m.copy.entry[0][0].reported, 5u);
  // Reported 0 and CS 10 - 4 bad > 0: the base figure itself.
  EXPECT_EQ(m.spare[0][1], 101u);
  // CE 1 has no bad-table block: block 0 of unit 0 is searched, finds nothing.
  EXPECT_EQ(m.spare[1][0], 102u);
  EXPECT_EQ(m.spare[1][1], 103u);
  EXPECT_EQ(m.copy.entry[1][1].spare, 103u);
  // CE 0's scan stops at its bad-table block 9 with the CS value known; the search pages.
  const auto reads = h.rawReads();
  size_t ce0 = 0;
  while (ce0 < reads.size() && reads[ce0][0] == 0 && reads[ce0][2] == 0) ++ce0;
  // Blocks 0 to 9 make ten reads. The CS value came earlier, at block 2, so the mark at block 9
  // was the last thing the scan still wanted.
  EXPECT_EQ(ce0, 10u);
  // CE 1 (units 2-3) scans all 32 blocks: it has no mark of its own.
  size_t ce1 = 0;
  while (ce0 + ce1 < reads.size() && reads[ce0 + ce1][0] == 2 && reads[ce0 + ce1][2] == 0) ++ce1;
  // All 32 reads name unit 2, so block numbers 16 to 31 run on from the CE's first unit and unit 3
  // is not named.
  EXPECT_EQ(ce1, 32u);
  const size_t s = ce0 + ce1;
  ASSERT_GE(reads.size(), s + 3);
  // The search begins only after both CEs have been scanned. It goes down 8 pages a step, and its
  // third read is page 43 of block 9, where the figures were planted.
  EXPECT_EQ(reads[s][2], 59u);
  EXPECT_EQ(reads[s + 1][2], 51u);
  EXPECT_EQ(reads[s + 2][2], 43u);
  EXPECT_EQ(reads[s + 2][0], 0u);
  EXPECT_EQ(reads[s + 2][1], 9u);
}

TEST(OlderHealth, MapLayoutsAndTheCsValueAcrossCes) {
  {
    // A CS value found in CE 0 ends CE 1's scan as soon as its own mark is found.
    json g = mapGeometry();
    g["btPages"].push_back({{"ce", 1}, {"block", 4}, {"page", 51}, {"figuresAt", 496}, {"figures", {0, 7}}});
    Health h(g);
    Maps m;
    ASSERT_EQ(m.run(h.c, false), 0);
    const auto reads = h.rawReads();
    // Reads 0 to 9 belong to CE 0, so read 10 opens CE 1 and read 14 is its block 4. CE 1 has no
    // CS value of its own; the 10 found in CE 0 serves both.
    EXPECT_EQ(reads[10][0], 2u);
    EXPECT_EQ(reads[14][1], 4u);
    EXPECT_NE(reads[15][2], 0u);  // the search follows block 4
    // CE 1 unit 1 reported 7: 103 - (1 - (7 - 22)) = 87.
    EXPECT_EQ(m.spare[1][1], 87u);
  }
  {
    // Shifted layout: chip 0x9495 with flash code "S" takes the figures from byte 504.
    json g = mapGeometry();
    g["chip"] = 0x9495;
    g["flashCode"] = 0x53;
    g["btPages"][0]["figuresAt"] = 504;
    Health h(g);
    Maps m;
    ASSERT_EQ(m.run(h.c), 0);
    EXPECT_EQ(m.copy.entry[0][0].reported, 5u);
  }
  {
    // Deep layout: chip 0x9517 with DI byte 2 bits 2-3 = 8 reads page T = 3 of the block, figures
    // at 480.
    json g = mapGeometry();
    g["chip"] = 0x9517;
    // The first base figure plays two parts. Its low byte 08 is the DI byte that selects the
    // layout, and the whole value 0x108 = 264 is unit 0's base, so the spare becomes 264 - 19 =
    // 245.
    g["di"]["base"] = {0x0108, 101, 102, 103};
    g["btPages"][0]["page"] = 3;
    g["btPages"][0]["figuresAt"] = 480;
    Health h(g);
    Maps m;
    ASSERT_EQ(m.run(h.c), 0);
    EXPECT_EQ(m.copy.entry[0][0].reported, 5u);
    EXPECT_EQ(m.spare[0][0], 0x108u - (2 - (5 - 22)));
  }
}

TEST(OlderHealth, MapRefusalsAndBoundedFigures) {
  {
    json g = mapGeometry();
    g["rd"]["ces"] = 33;
    g["multiplier"] = 66;
    Health h(g);
    Maps m;
    EXPECT_EQ(m.run(h.c), 2);
  }
  {
    json g = mapGeometry();
    // 130 units over two CEs make 65 each, one more than the 64 columns of the caller's arrays;
    // the 33 CEs above fail in the same way against the 32 rows.
    g["di"] = {{"units", 2 * 65}};
    Health h(g);
    Maps m;
    EXPECT_EQ(m.run(h.c), 2);
  }
  {
    json g = mapGeometry();
    g["strideCode"] = 8;  // no table stride: the search would never move
    Health h(g);
    Maps m;
    EXPECT_EQ(m.run(h.c), 2);
  }
  {
    Health h(mapGeometry(), failing("06 05 44 49"));
    Maps m;
    EXPECT_EQ(m.run(h.c), 3);
  }
  {
    Health h(mapGeometry());
    Maps m;
    EXPECT_EQ(GetBadBlockMap(h.c, m.bad, nullptr, &m.ces, &m.units, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  }
  // Eight CEs of 40 units: unit 263 on is past the DI page's 528 bytes and counts as 0.
  json g = {{"chip", 0x9513},
            {"flashType", 0},
            {"strideCode", 2},
            {"multiplier", 8},
            {"rd", {{"multiplier", 1}, {"blocksPerUnit", 1}, {"ces", 8}, {"top", 8}}},
            {"di", {{"units", 320}}},
            {"cs", {{{"ce", 0}, {"block", 0}, {"value", 100}}}}};
  // 320 units over 8 CEs are 40 each, and the CS value of 100 leaves a spare at its base figure.
  // Two-byte figures from byte 2 on put unit 262 at bytes 526 and 527, the last that fit in 528.
  // Unit 263 = 6 x 40 + 23 falls outside.
  Health h(g);
  Maps m;
  ASSERT_EQ(m.run(h.c), 0);
  EXPECT_EQ(m.units, 40u);
  EXPECT_EQ(m.spare[6][22], 100u + 262u);  // unit 262 = 6 x 40 + 22
  EXPECT_EQ(m.spare[6][23], 0u);
  EXPECT_EQ(m.spare[7][39], 0u);
}

TEST(OlderHealth, UserBlocksAndWePageCounts) {
  json g = {{"chip", 0x9517},
            {"rd", {{"multiplier", 1}, {"blocksPerUnit", 4100}, {"ces", 2}, {"entries", 4100}, {"excluded", 4}}},
            {"divisor", 1}};
  {
    Health h(g);
    uint32_t count = 0;
    ASSERT_EQ(GetUserBlockCount(h.c, &count), 0);
    // q = 2 / 1; 4100 / 2 - 4 = 2046 a unit.
    EXPECT_EQ(count, 2u * 2046);
    // The fill shows which cells are written: blocks 4096 to 4099 of each unit come back as 0, not
    // as 0xAAAAAAAA, so a 0 there is no measured erase count.
    std::vector<uint32_t> table(8200, 0xAAAAAAAA);
    ASSERT_EQ(GetEraseCountsFromWePages(h.c, table.data(), 8200), 0);
    for (uint32_t u = 0; u < 2; ++u) {
      EXPECT_EQ(table[4100 * u], sim::nandhealth::eraseCount(g, u, 0));
      EXPECT_EQ(table[4100 * u + 4095], sim::nandhealth::eraseCount(g, u, 4095));
      EXPECT_EQ(table[4100 * u + 4096], 0u);
      EXPECT_EQ(table[4100 * u + 4099], 0u);
    }
    EXPECT_EQ(GetEraseCountsFromWePages(h.c, table.data(), 8199), 1);
    EXPECT_EQ(GetEraseCountsFromWePages(h.c, nullptr, 8200), 1);
  }
  const struct {
    const char* name;
    uint32_t divisor;
    uint32_t ces;
  } zero[] = {{"divisor 0", 0, 2}, {"fewer units than the divisor", 4, 2}};
  for (const auto& z : zero) {
    SCOPED_TRACE(z.name);
    json b = g;
    // With 2 CEs and a divisor of 4 the whole-number quotient is 0, and the blocks cannot be
    // divided by it; with a divisor of 0 not even the quotient exists. Both end as an unusable
    // geometry.
    b["divisor"] = z.divisor;
    b["rd"]["ces"] = z.ces;
    Health h(b);
    uint32_t count = 0;
    EXPECT_EQ(GetUserBlockCount(h.c, &count), 2);
  }
  Health h(g, failing("06 05 57 45"));
  std::vector<uint32_t> table(8200);
  EXPECT_EQ(GetEraseCountsFromWePages(h.c, table.data(), 8200), 3);
}

TEST(OlderHealth, EraseCountSetBigEndian) {
  // Pages and spares hold pairs of block and count, and block 9 is dropped because it lies past N
  // = 8. A count of 0xFFFF means none in the pages and in the first spare table, so blocks 1 and 3
  // stay unset, but in spare table 2 it is taken as a real count, as block 5 shows.
  json g = {{"flashCode", 0x10},
            {"flash", {{"N", 8}, {"slots", 2}}},
            {"e85",
             {{"pages", {{0, 5}, {1, 0xFFFF}, {9, 7}, {2, 6}}},
              {"spares", {{{3, 0xFFFF}, {4, 8}}, {{5, 0xFFFF}}, {{6, 1}}, {{7, 2}}}}}}};
  std::vector<uint32_t> t(8);
  uint32_t entries = 0, sum = 0;
  {
    Health h(g);
    ASSERT_EQ(GetEraseCountTable06_85(h.c, t.data(), 8, &entries, &sum), 0);
    // Stored: 0 = 5, 2 = 6, 4 = 8, 5 = 65535 (table 2), 6 = 1, 7 = 2; each counted twice.
    EXPECT_EQ(t, (std::vector<uint32_t>{5, 65535, 6, 65535, 8, 65535, 1, 2}));
    // Six stored counts times 2 slots make 12. Unset cells also read 65535, so only this number
    // and the sum tell the real 65535 of block 5 from the empty block 1.
    EXPECT_EQ(entries, 12u);
    EXPECT_EQ(sum, 2u * (5 + 6 + 8 + 65535 + 1 + 2));
    EXPECT_EQ(GetEraseCountTable06_85(h.c, t.data(), 7, &entries, &sum), 1);
  }
  {
    json s = g;
    s["flashCode"] = 0x56;  // spare table 2 is not read
    Health h(s);
    ASSERT_EQ(GetEraseCountTable06_85(h.c, t.data(), 8, &entries, &sum), 0);
    EXPECT_EQ(t[5], 65535u);
    EXPECT_EQ(entries, 10u);
    EXPECT_EQ(sum, 2u * (5 + 6 + 8 + 1 + 2));
  }
  {
    json s = g;
    // Without slots nothing is stored or counted, but the table is still filled with 65535, so the
    // counts left by the call before do not remain in it.
    s["flash"]["slots"] = 0;
    Health h(s);
    ASSERT_EQ(GetEraseCountTable06_85(h.c, t.data(), 8, &entries, &sum), 0);
    EXPECT_EQ(entries, 0u);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(t, std::vector<uint32_t>(8, 65535));
  }
  Health h(g, failing("06 85 FF FF 03"));
  EXPECT_EQ(GetEraseCountTable06_85(h.c, t.data(), 8, &entries, &sum), 3);
}

TEST(OlderHealth, EraseCountSetLittleEndian) {
  // In this form 0xFFFF counts like another value, in pages and spares alike, and there is no slot
  // factor: blocks 0, 1, 3, 6 and 7 make 5 entries, while 9 and 20 lie past N = 8 and are dropped.
  // The four empty tables do not end the walk before the sixth.
  json g = {
      {"flash", {{"N", 8}}},
      {"e85",
       {{"order", "le"},
        {"pages", {{0, 5}, {1, 0xFFFF}, {9, 7}}},
        {"spares",
         {{{3, 3}}, json::array(), json::array(), json::array(), json::array(), {{6, 0xFFFF}, {20, 1}, {7, 4}}}}}}};
  Health h(g);
  std::vector<uint32_t> t(8);
  uint32_t entries = 0;
  ASSERT_EQ(GetEraseCountTable06_85B(h.c, t.data(), 8, &entries), 0);
  EXPECT_EQ(t, (std::vector<uint32_t>{5, 65535, 65535, 3, 65535, 65535, 65535, 4}));
  EXPECT_EQ(entries, 5u);
}

TEST(OlderHealth, EraseCountTablePagesAloneLittleEndian) {
  json g = {
      {"flash", {{"N", 8}}},
      {"e85", {{"order", "le"}, {"pages", {{0, 5}, {1, 0xFFFF}, {9, 7}, {4, 12}}}, {"spares", {{{3, 3}}, {{7, 4}}}}}}};
  std::vector<uint32_t> t(8);
  uint32_t entries = 0;
  {
    Health h(g);
    ASSERT_EQ(GetEraseCountTablePages06_85B(h.c, t.data(), 8, &entries), 0);
    // Block 9 is past N; 0xFFFF is stored as read; the spare tables are never asked for.
    EXPECT_EQ(t, (std::vector<uint32_t>{5, 65535, 65535, 65535, 12, 65535, 65535, 65535}));
    EXPECT_EQ(entries, 3u);
    EXPECT_EQ(sdktest::countPrefix(**h.machine, "06 85 FF FF 01"), 0u);
    EXPECT_EQ(sdktest::countPrefix(**h.machine, "06 85 00 00 00"), 1u);
  }
  {
    Health h(g);
    EXPECT_EQ(GetEraseCountTablePages06_85B(h.c, t.data(), 7, &entries), 1);
    EXPECT_EQ(GetEraseCountTablePages06_85B(h.c, nullptr, 8, &entries), 1);
  }
  Health h(g, failing("06 85 00 00 00"));
  EXPECT_EQ(GetEraseCountTablePages06_85B(h.c, t.data(), 8, &entries), 3);
}

TEST(OlderHealth, EntryListSummaryAndItsSpares) {
  // With b58 set the block total is 2 CEs x 100 = 200, and a spare is the stored figure less the
  // CE's share of the reserve: 15 - 10 = 5 and 16 - 10 = 6. A figure of 0 ends its CE, so the 30
  // behind it is not used.
  json g = {
      {"flash", {{"ces", 2}, {"slots", 2}, {"b58", 1}, {"reserve", 20}, {"b68", 100}, {"spares", {15, 16, 0, 30}}}},
      {"bad", {{0, 0, 1, 0}, {1, 1, 2, 0x33}, {1, 0, 4, 0}}}};
  {
    Health h(g);
    uint32_t total, ini, gro, blocks;
    SlotTable table{};
    ASSERT_EQ(GetBadBlockSummary06_95(h.c, &total, &ini, &gro, &table, &blocks), 0);
    EXPECT_EQ(ini, 2u);
    EXPECT_EQ(gro, 1u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(blocks, 200u);
    // Reserve 20 / 2 = 10 a CE; CE 1 ends at its zero figure.
    EXPECT_EQ(table.entry[0][0].spare, 5u);
    EXPECT_EQ(table.entry[0][1].spare, 6u);
    EXPECT_EQ(table.entry[1][0].spare, 0u);
    EXPECT_EQ(table.entry[1][1].spare, 0u);
  }
  {
    json s = g;
    s["flash"]["b58"] = 0;
    Health h(s);
    uint32_t total, ini, gro, blocks = 9;
    SlotTable table{};
    ASSERT_EQ(GetBadBlockSummary06_95(h.c, &total, &ini, &gro, &table, &blocks), 0);
    EXPECT_EQ(blocks, 0u);
    EXPECT_EQ(table.entry[0][0].spare, 0u);
  }
  {
    // Four CEs of 64 slots: CE 2 slot 0 would sit at byte 512, past the page.
    json s = g;
    s["flash"] = {{"ces", 4}, {"slots", 64}, {"b58", 1}, {"spares", std::vector<uint32_t>(128, 9)}};
    Health h(s);
    uint32_t total, ini, gro;
    SlotTable table{};
    ASSERT_EQ(GetBadBlockSummary06_95(h.c, &total, &ini, &gro, &table, nullptr), 0);
    EXPECT_EQ(table.entry[1][63].spare, 9u);
    EXPECT_EQ(table.entry[2][0].spare, 0u);
  }
  {
    json s = g;
    s["noEnd"] = true;  // the walk stops at the table's end
    Health h(s);
    uint32_t total, ini, gro;
    ASSERT_EQ(GetBadBlockSummary06_95(h.c, &total, &ini, &gro, nullptr, nullptr), 0);
    // An entry takes three bytes, so 16384 bytes hold 5461 whole entries and the single byte left
    // over is not read as one.
    EXPECT_EQ(total, 16384u / 3);
  }
}

TEST(OlderHealth, RecordListTotalsAndMinimumSpare) {
  json g = {{"t95", "records"},
            {"flash", {{"ces", 2}, {"slots", 2}}},
            {"spare", {{0, 0, 7}, {0, 1, -3}, {1, 0, 4}, {1, 1, 9}}},
            {"bad", {{0, 0, 1, 0}, {0, 1, 2, 0x40}, {1, 1, 3, 0x40}}}};
  Health h(g);
  uint32_t total, ini, gro;
  // The minimum runs over the slots of both CEs and is signed: taken as unsigned, -3 would be the
  // largest figure and 4 would win.
  int32_t minimum = 0;
  ASSERT_EQ(GetBadBlockTotals06_95(h.c, &total, &ini, &gro, &minimum), 0);
  EXPECT_EQ(ini, 1u);
  EXPECT_EQ(gro, 2u);
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(minimum, -3);
}

TEST(OlderHealth, SlotRecordSummary) {
  // The records cover the special cases. A top of 0 or 0xFFFF makes the fallback the spare, here
  // 44 and 45. A limit below the computed spare turns it into 0, while a limit equal to it changes
  // nothing.
  json g = {{"flash", {{"ces", 2}, {"slots", 3}, {"N", 50}}},
            {"bad", {{0, 0, 1, 0}, {0, 1, 2, 0x40}, {1, 2, 3, 0x40}, {1, 2, 4, 0}}},
            {"slotRecords",
             {{{"ce", 0}, {"slot", 2}, {"top", 0}, {"fallback", 44}},
              {{"ce", 1}, {"slot", 0}, {"top", 0xFFFF}, {"fallback", 45}},
              {{"ce", 1}, {"slot", 1}, {"limit", 3}},
              {{"ce", 0}, {"slot", 1}, {"limit", 21}}}}};
  Health h(g);
  uint32_t total, ini, gro, blocks;
  SlotTable table{};
  ASSERT_EQ(GetBadBlockSummary06_95FA(h.c, &total, &ini, &gro, &table, &blocks), 0);
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(gro, 2u);
  EXPECT_EQ(ini, 2u);
  EXPECT_EQ(blocks, 150u);
  EXPECT_EQ(table.entry[0][0].bad, 1u);
  EXPECT_EQ(table.entry[0][0].spare, uint32_t(sim::nandhealth::spareOf(g, 0, 0)));
  EXPECT_EQ(table.entry[0][1].spare, 21u);  // a limit equal to the spare keeps it
  EXPECT_EQ(table.entry[0][2].spare, 44u);
  EXPECT_EQ(table.entry[1][0].spare, 45u);
  EXPECT_EQ(table.entry[1][1].spare, 0u);  // the limit 3 below the spare 22
  EXPECT_EQ(table.entry[1][2].bad, 2u);
  // This routine takes fewer CEs than the raw scan: nine are too many here, where 32 pass there.
  // 65 slots would overrun the 64 columns.
  const struct {
    const char* name;
    uint32_t ces, slots;
  } refused[] = {{"nine CEs", 9, 2}, {"65 slots", 1, 65}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    json s = g;
    s["flash"]["ces"] = r.ces;
    s["flash"]["slots"] = r.slots;
    Health f(s);
    EXPECT_EQ(GetBadBlockSummary06_95FA(f.c, &total, &ini, &gro, &table, &blocks), 2);
  }
  Maps m;
  Health f(g);
  ASSERT_EQ(GetBadBlockMap06_95FA(f.c, m.bad, m.spare, &m.ces, &m.units, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(m.ces, 2u);
  EXPECT_EQ(m.units, 3u);
  EXPECT_EQ(m.bad[1][2], 2u);
  EXPECT_EQ(m.spare[0][2], 44u);
}

TEST(OlderHealth, ExtendedAttributes) {
  // 0xF1 appears twice and the later value wins: bytes 15 to 22 hold 5 followed by zeros, with
  // nothing left of the longer first value. 0xE9 fills six bytes, 23 to 28.
  json g = {{"attributes", {{0x09, 1}, {0xF1, 0x0000123456789AULL}, {0xE9, 0xFFFFFFFFFFFFULL}, {0xF1, 5}}}};
  // The patches plant recognisable bytes at fixed places of the reply. The pair 21 22 from offset
  // 175 is delivered twice, in body bytes 7-8 and 9-10, and the four bytes from 235 follow in
  // their stored order.
  g["replyPatches"] = {{{"cdb", "06 A5"}, {"at", 79}, {"data", "01020304"}},
                       {{"cdb", "06 A5"}, {"at", 91}, {"data", "02"}},
                       {{"cdb", "06 A5"}, {"at", 151}, {"data", "1112"}},
                       {{"cdb", "06 A5"}, {"at", 175}, {"data", "2122"}},
                       {{"cdb", "06 A5"}, {"at", 235}, {"data", "31323334"}}};
  Health h(g);
  uint8_t body[31] = {};
  ASSERT_EQ(GetSMARTAttributesExtended(h.c, body), 0);
  const std::vector<uint8_t> expected = {1, 2, 3, 4, 1, 0x11, 0x12, 0x21, 0x22, 0x21, 0x22, 0x31, 0x32, 0x33, 0x34, 5,
                                         0, 0, 0, 0, 0, 0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0};
  EXPECT_EQ(std::vector<uint8_t>(body, body + 31), expected);
  // Without 0xE9 its field keeps the caller's bytes.
  json s = {{"attributes", {{0xF1, 1}}}};
  Health f(s);
  // Wipes the first result, so that the 0 found at byte 23 below shows a field that was not
  // written.
  std::memset(body, 0, sizeof body);
  ASSERT_EQ(GetSMARTAttributesExtended(f.c, body), 0);
  EXPECT_EQ(body[15], 1);
  EXPECT_EQ(body[23], 0);
  Health fail(s, failing("06 A5"));
  EXPECT_EQ(GetSMARTAttributesExtended(fail.c, body), 3);
  EXPECT_EQ(GetSMARTAttributesExtended(fail.c, nullptr), 1);
}

TEST(OlderHealth, SmallReadersAndThePageIndex) {
  json g = {{"rd", {{"ces", 4}}}, {"di", {{"units", 12}}}, {"flash", {{"ces", 3}, {"slots", 5}, {"N", 777}}}};
  Health h(g);
  uint32_t a = 0, b = 0;
  // The drive gives its units as a total, which is divided by the CE count: 12 / 4 = 3. That is
  // why 0 CEs must be refused with 2 further down.
  ASSERT_EQ(GetDieGeometry(h.c, &a, &b), 0);
  EXPECT_EQ(a, 4u);
  EXPECT_EQ(b, 3u);
  ASSERT_EQ(GetSpareCounts(h.c, &a, &b), 0);
  EXPECT_EQ(a, 3u);
  EXPECT_EQ(b, 5u);
  ASSERT_EQ(GetHealthWordAndSpare(h.c, &a, &b), 0);
  EXPECT_EQ(a, 777u);
  EXPECT_EQ(b, 5u);
  ASSERT_EQ(GetHealthPageWord(h.c, &a), 0);
  EXPECT_EQ(a, 777u);
  json z = g;
  z["rd"]["ces"] = 0;
  Health f(z);
  EXPECT_EQ(GetDieGeometry(f.c, &a, &b), 2);
  EXPECT_EQ(PageIndexInBlock(10, 3, 0, false, false), 6u);
  EXPECT_EQ(PageIndexInBlock(10, 3, 3, true, false), 13u);
  EXPECT_EQ(PageIndexInBlock(10, 3, 4, true, false), 12u);
  EXPECT_EQ(PageIndexInBlock(10, 3, 6, true, true), 13u);
  EXPECT_EQ(PageIndexInBlock(10, 3, 5, true, true), 12u);
}
