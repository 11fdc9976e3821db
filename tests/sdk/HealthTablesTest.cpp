// The bad-block and erase-count table records on the simulated NAND model: the dispatch by RD
// layout, chip and flash code, each builder's header and counts, the position rule, the room of
// the caller's records, failing reads, and the erase-count tables the caller frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "features/HealthTables.h"
#include "sim/NandHealth.h"

namespace {

using nlohmann::json;

struct Tables {
  explicit Tables(const json& nand, const json& extra = json::object()) {
    json sdk = {{"nand", nand}};
    for (const auto& [k, v] : extra.items()) sdk[k] = v;
    machine = std::make_unique<testsupport::ScopedMachine>([&](sim::MachineBuilder& b) {
      sdktest::addMaker(b, {1, 'F', "", "", sdk});
    });
    c.SetTarget('F', nullptr, 0);
    (*machine)->log().clear();
  }
  // The 06 95 and 06 03 requests sent, as "06 95 02 00/16384".
  std::vector<std::string> tableReads() {
    std::vector<std::string> out;
    for (const auto& r : (*machine)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
      if (r.command.size() < 5 || r.command[0] != 0x06 || (r.command[1] != 0x95 && r.command[1] != 0x03)) continue;
      out.push_back(sdktest::hexOf({r.command.begin(), r.command.begin() + 4}) + "/" +
                    std::to_string(r.transferLength));
    }
    return out;
  }
  std::unique_ptr<testsupport::ScopedMachine> machine;
  CSCSICommander c;
};

json failing(const char* prefix) {
  return {{"answers", {{{"cdb", prefix}, {"status", 2}, {"sense", "70 00 03 00 00 00 00 0A 00 00 00 00 11 00"}}}}};
}

json preset(const char* name) {
  json n = sim::nandhealth::preset(name);
  n["rd"]["b261"] = 2;  // C: the records' CE count
  return n;
}

std::vector<UDV_SMARTBadTable> badRecords() {
  return std::vector<UDV_SMARTBadTable>(UDV_BAD_TABLE_MAX_RECORDS);
}

}  // namespace

TEST(HealthTables, BadTableDispatch) {
  const struct {
    const char* name;
    uint32_t layout, chip, flashCode;
    int code;
    const char* read;  // the first table read, or empty
  } cases[] = {
      {"flash code 0x3x", 0xA5, 0x9513, 0x31, 99, ""},
      {"raw-scan chip", 0xA5, 0x9489, 0x10, 0, "06 03 00 00 /528"},
      {"other chip without B5", 0xA5, 0x9999, 0x10, 99, ""},
      {"0x9445", 0xB5, 0x9445, 0x10, 99, ""},
      {"0x9509 entry list", 0xB5, 0x9509, 0x10, 0, "06 95 00 00 /16384"},
      {"0x9519 compact", 0xB5, 0x9519, 0x16, 0, "06 95 00 00 /5120"},
      {"0x9519 long", 0xB5, 0x9519, 0x12, 0, "06 95 02 01 /32768"},
      {"0x9519 V records", 0xB5, 0x9519, 0x56, 0, "06 95 00 00 /16384"},
      {"0x9519 ] records", 0xB5, 0x9519, 0x5D, 0, "06 95 00 00 /16384"},
      {"0x9523 records", 0xB5, 0x9523, 0x10, 0, "06 95 00 00 /16384"},
      {"0x9427 records", 0xB5, 0x9427, 0x10, 0, "06 95 00 00 /16384"},
      {"0x9436 records", 0xB5, 0x9436, 0x10, 0, "06 95 00 00 /16384"},
      {"other chip slot list", 0xB5, 0x9515, 0x10, 0, "06 95 02 00 /16384"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json n = preset("rawScan");
    n["rd"]["layout"] = k.layout;
    n["chip"] = k.chip;
    n["flashCode"] = k.flashCode;
    n["t95"] = "positions";
    Tables t(n);
    auto rec = badRecords();
    EXPECT_EQ(GetSMARTBadTable(t.c, 'F', rec.data()), k.code);
    const auto reads = t.tableReads();
    if (std::string(k.read).empty()) {
      EXPECT_TRUE(reads.empty());
    } else {
      ASSERT_FALSE(reads.empty()) << k.read;
      EXPECT_EQ(reads[0], k.read);
    }
  }
}

TEST(HealthTables, EveryRawScanChipWithoutTheTableLayoutScans) {
  for (uint32_t chip : {0x9489, 0x9394, 0x9471, 0x9473, 0x9477, 0x9483, 0x9487, 0x9493, 0x9495, 0x9513, 0x9517, 0x9521,
                        0x9418, 0x9503, 0x9497}) {
    SCOPED_TRACE(chip);
    json n = preset("rawScan");
    n["chip"] = chip;
    n["rd"]["blocksPerUnit"] = 2;  // one raw page read is enough to tell the scan
    Tables t(n);
    auto rec = badRecords();
    EXPECT_EQ(GetSMARTBadTable(t.c, 'F', rec.data()), 0);
    const auto reads = t.tableReads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads[0], "06 03 00 00 /528");
  }
}

TEST(HealthTables, RawScanCountsAndSpares) {
  json n = preset("rawScan");
  n["cs"] = {{{"ce", 0}, {"block", 2}, {"value", 10}}};
  Tables t(n);
  auto rec = badRecords();
  ASSERT_EQ(BuildBadTableRawScan(t.c, 'F', rec.data()), 0);
  EXPECT_EQ(rec[0].slotsPerGroup, 2u);
  EXPECT_EQ(rec[0].ceCount, 2u);
  EXPECT_EQ(rec[0].recordCount, 1u);
  EXPECT_EQ(rec[0].groupCount, 1u);
  EXPECT_EQ(rec[0].totalBlocks, 64u);
  // Planted: CE 0 slot 0 initial, slot 1 grown; CE 1 slot 1 initial (slot 3 has no page here).
  EXPECT_EQ(rec[0].entry[0].initial, 1u);
  EXPECT_EQ(rec[0].entry[1].grown, 1u);
  EXPECT_EQ(rec[0].entry[8 + 1].initial, 1u);
  EXPECT_EQ(rec[0].entry[8 + 0].initial + rec[0].entry[8 + 0].grown, 0u);
  // No reported figures: CS 10 - bad > 0 gives the DI base figure 100 + unit, as an estimate.
  EXPECT_EQ(rec[0].entry[0].spare, 100);
  EXPECT_EQ(rec[0].entry[8 + 1].spare, 103);
  EXPECT_EQ(rec[0].entry[8 + 1].estimate, 1);
  Tables f(preset("rawScan"), failing("06 03"));
  EXPECT_EQ(BuildBadTableRawScan(f.c, 'F', rec.data()), 3);
}

TEST(HealthTables, TableBuildersHoldThePlantedCounts) {
  const char* names[] = {"slotList", "entryList", "compact", "long", "records"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    json n = preset(name);
    Tables t(n);
    auto rec = badRecords();
    ASSERT_EQ(GetSMARTBadTable(t.c, 'F', rec.data()), 0);
    EXPECT_EQ(rec[0].ceCount, 2u);
    // Planted per (CE, slot): (0,0) 1 initial, (0,1) 1 grown, (1,1) 1 initial, (1,3) 1 + 1.
    EXPECT_EQ(rec[0].entry[0].initial, 1u);
    EXPECT_EQ(rec[0].entry[1].grown, 1u);
    EXPECT_EQ(rec[0].entry[8 + 1].initial, 1u);
    EXPECT_EQ(rec[0].entry[8 + 3].initial, 1u);
    EXPECT_EQ(rec[0].entry[8 + 3].grown, 1u);
    EXPECT_EQ(rec[0].entry[8 + 2].initial + rec[0].entry[8 + 2].grown, 0u);
    if (std::string(name) != "entryList") {
      EXPECT_EQ(rec[0].entry[8 + 3].spare, sim::nandhealth::spareOf(n, 1, 3));
      EXPECT_EQ(rec[0].slotsPerGroup, 4u);
    }
    if (std::string(name) == "long") {
      EXPECT_EQ(rec[0].totalBlocks, 4u * 32);
    }
    if (std::string(name) == "compact") {
      EXPECT_EQ(rec[0].totalBlocks, 2u * (100 * 4 + 6) + 10 * 4);
    }
  }
}

TEST(HealthTables, BuildersPassOnFailuresAndKeepToTheRoom) {
  const struct {
    const char* name;
    const char* preset;
    json change;
    json extra;
    int code;
  } cases[] = {
      {"compact read fails", "compact", json::object(), failing("06 95"), -1},
      {"long read fails", "long", json::object(), failing("06 95 02 01"), -1},
      {"records read fails", "records", json::object(), failing("06 95"), -1},
      {"34 records",
       "records",
       {{"positions", {{"records", 34}, {"ces", 1}, {"groups", 1}, {"slots", 1}}}},
       json::object(),
       99},
      {"compact 9 records",
       "compact",
       {{"positions", {{"records", 9}, {"ces", 1}, {"groups", 1}, {"slots", 1}}}},
       json::object(),
       99},
      {"slot list 9 areas of 1024",
       "slotList",
       {{"flash", {{"ces", 9}, {"slots", 1}, {"q", 1}, {"groups", 1}}}},
       json::object(),
       99},
      {"zero groups", "slotList", {{"flash", {{"ces", 2}, {"slots", 4}, {"q", 1}, {"groups", 0}}}}, json::object(), 99},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json n = preset(k.preset);
    for (const auto& [key, v] : k.change.items()) n[key] = v;
    Tables t(n, k.extra);
    auto rec = badRecords();
    rec[32].entry[31].initial = 0xAB;
    const int code = GetSMARTBadTable(t.c, 'F', rec.data());
    if (k.code < 0) {
      // The read's own code, never success.
      EXPECT_NE(code, 0);
      EXPECT_NE(code, 99);
    } else {
      EXPECT_EQ(code, k.code);
    }
    EXPECT_EQ(rec[32].entry[31].initial, 0xABu);
  }
  // An entry list without its end mark stops at the table's end; spare figures past the page end
  // their CE.
  json n = preset("entryList");
  n["noEnd"] = true;
  n["flash"] = {{"ces", 4}, {"slots", 8}, {"b58", 1}, {"spares", std::vector<uint32_t>(128, 9)}};
  Tables t(n);
  auto rec = badRecords();
  ASSERT_EQ(GetSMARTBadTable(t.c, 'F', rec.data()), 0);
  EXPECT_EQ(rec[0].entry[8 * 3 + 7].spare, 9);
}

namespace {

struct EraseRecords {
  EraseRecords() : rec(UDV_ERASE_COUNT_MAX_RECORDS) {}
  ~EraseRecords() {
    for (auto& r : rec)
      for (auto& g : r.tables)
        for (uint64_t a : g)
          if (a) {
            EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(a))));
          }
  }
  uint32_t* table(uint32_t r, uint32_t g, uint32_t ce) {
    return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(rec[r].tables[g][ce]));
  }
  bool none() {
    for (auto& r : rec)
      for (auto& g : r.tables)
        for (uint64_t a : g)
          if (a) return false;
    return true;
  }
  std::vector<UDV_EraseCountTable> rec;
};

}  // namespace

TEST(HealthTables, EraseCountDispatchAndWePageTable) {
  {
    json n = preset("entryList");
    Tables t(n);
    EraseRecords e;
    EXPECT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 99);
  }
  {
    json n = preset("rawScan");
    n["chip"] = 0x9489;
    Tables t(n);
    EraseRecords e;
    EXPECT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 99);
  }
  for (bool high : {false, true}) {
    SCOPED_TRACE(high);
    json n = preset("rawScan");  // 2 units of 16 blocks, divisor 1: n = 16 / 2 = 8 entries
    n["erase"] = {{"base", 30}, {"bits", 24}};
    if (high) n["rd"]["weHigh"] = 8192;
    Tables t(n);
    EraseRecords e;
    ASSERT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 0);
    EXPECT_EQ(e.rec[0].entriesPerTable, 8u);
    EXPECT_EQ(e.rec[0].ceCount, 2u);
    uint64_t sum = 0;
    uint32_t maximum = 0;
    for (uint32_t u = 0; u < 2; ++u)
      for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t full = sim::nandhealth::eraseCount(n, u, i);
        const uint32_t v = high ? full : full & 0xFFFF;
        EXPECT_EQ(e.table(0, 0, u)[i], v);
        sum += v;
        maximum = std::max(maximum, v);
      }
    EXPECT_EQ(e.rec[0].sum, int64_t(sum));
    EXPECT_EQ(e.rec[0].maximum, maximum);
    EXPECT_EQ(e.rec[0].average, int64_t(sum / 16));
  }
  {
    json n = preset("rawScan");
    n["rd"]["weHigh"] = 16380;  // h + 8 past the 16384 bytes
    Tables t(n);
    EraseRecords e;
    EXPECT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 99);
    EXPECT_TRUE(e.none());
  }
  json n = preset("rawScan");
  Tables t(n, {{"answers", {{{"cdb", "06 05 57 45 01"}, {"status", 2}}}}});
  EraseRecords e;
  EXPECT_NE(GetEraseCountTable(t.c, 'F', e.rec.data()), 0);
  EXPECT_TRUE(e.none());
}

TEST(HealthTables, EraseCountPagesAndRanges) {
  json n = preset("slotList");
  // U = 2, K = 4, Q = 1, G = 1, C = 2: S0 = 4, R0 = 1, E = N x S0 / U = 32 x 4 / 2 = 64.
  n["e85"] = {{"pages", {{0, 7}, {1, 9}, {32, 5}, {3, 65535}, {5, 0x10000}}}, {"spares", {{{2, 11}}}}};
  {
    Tables t(n);
    EraseRecords e;
    ASSERT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 0);
    EXPECT_EQ(e.rec[0].entriesPerTable, 64u);
    EXPECT_EQ(e.rec[0].recordCount, 1u);
    // Block b: CE b mod 2, index (b / 2) x 4 + plane; every plane stores it.
    for (uint32_t p = 0; p < 4; ++p) {
      EXPECT_EQ(e.table(0, 0, 0)[p], 7u);
      EXPECT_EQ(e.table(0, 0, 1)[p], 9u);
      EXPECT_EQ(e.table(0, 0, 0)[4 + p], 11u);
      EXPECT_EQ(e.table(0, 0, 1)[8 + p], 0x10000u);
      EXPECT_EQ(e.table(0, 0, 1)[4 + p], 0xFFFFFFFFu);  // 65535 skipped
    }
    EXPECT_EQ(e.rec[0].maximum, 0x10000u);
    EXPECT_EQ(e.rec[0].minimum, 7u);
    EXPECT_EQ(e.rec[0].sum, 4 * (7 + 9 + 11 + 0x10000));
    EXPECT_EQ(e.rec[0].average, (4 * (7 + 9 + 11 + 0x10000)) / 16);
    EXPECT_EQ(e.rec[0].entriesStored, 16u / 2);
  }
  {
    Tables t(n, failing("06 85 FF FF 02"));
    EraseRecords e;
    EXPECT_NE(GetEraseCountTable(t.c, 'F', e.rec.data()), 0);
    EXPECT_TRUE(e.none());
  }
  json r = preset("compact");
  r["ranges"] = {{"records", 2}, {"ces", 2}, {"groups", 1}, {"interleave", 2}, {"entries", 3}};
  Tables t(r);
  EraseRecords e;
  ASSERT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 0);
  EXPECT_EQ(e.rec[0].entriesPerTable, 6u);
  EXPECT_EQ(e.rec[0].recordCount, 2u);
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t s = 0; s < 2; ++s) EXPECT_EQ(e.table(1, 0, 1)[2 * i + s], sim::nandhealth::rangeCount(1, 1, 0, s, i));
}

TEST(HealthTables, LongTableDilMarkerHalvesTheRecordCountAfterZeroingAll) {
  json n = preset("long");
  n["rd"]["b261"] = 1;  // C = 1: twice the records of C = 2
  auto plain = badRecords();
  {
    Tables t(n);
    ASSERT_EQ(BuildBadTableLong(t.c, 'F', plain.data()), 0);
  }
  ASSERT_GE(plain[0].recordCount, 2u);
  n["dil"] = true;
  Tables t(n);
  auto rec = badRecords();
  for (auto& r : rec) std::memset(&r, 0xEE, sizeof r);
  ASSERT_EQ(BuildBadTableLong(t.c, 'F', rec.data()), 0);
  EXPECT_EQ(rec[0].recordCount, plain[0].recordCount / 2);
  // Every position of the full count was cleared before the halving, the last record's too.
  const auto& last = rec[plain[0].recordCount - 1];
  for (uint32_t i = 0; i < rec[0].slotsPerGroup * rec[0].groupCount && i < 8; ++i) {
    EXPECT_EQ(last.entry[i].initial, plain[plain[0].recordCount - 1].entry[i].initial) << i;
    EXPECT_EQ(last.entry[i].grown, plain[plain[0].recordCount - 1].entry[i].grown) << i;
  }
  EXPECT_EQ(rec[plain[0].recordCount].entry[0].initial, 0xEEEEEEEEu);  // nothing past the full count
}

namespace {

// One list entry of the slot-list table: block number, plane byte, grown.
struct ListEntry {
  uint32_t b, p;
  bool grown;
};
// Where the position rule puts it, with the counts it adds there.
struct Placed {
  uint32_t r, ce, g, s, initial, grown;
};

// The flash information page's U (CEs), K (slots), Q, G (groups), layout byte, and RD byte 261 (C).
struct Geometry {
  uint32_t u, k, q, g, c, layout;
};

// The slot-list device of the given geometry with `list` as its bad-block list from byte 8192.
json slotListGeometry(const Geometry& g, uint32_t flashCode, const std::vector<ListEntry>& list) {
  json n = preset("slotList");
  n["bad"] = json::array();
  n["flashCode"] = flashCode;
  n["flash"] = {{"ces", g.u}, {"slots", g.k}, {"q", g.q}, {"groups", g.g}, {"layout", g.layout}, {"N", 32}};
  n["rd"]["b261"] = g.c;
  std::vector<uint8_t> bytes;
  for (const auto& e : list) {
    const uint32_t v = (e.b & 0x7FFF) | (e.grown ? 0x8000 : 0);
    bytes.insert(bytes.end(), {uint8_t(v >> 8), uint8_t(v), uint8_t(e.p)});
  }
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0x00});
  n["replyPatches"] = {{{"cdb", "06 95 02 00"}, {"at", 8192}, {"data", sdktest::hexOf(bytes)}}};
  return n;
}

uint64_t countsIn(const std::vector<UDV_SMARTBadTable>& rec) {
  uint64_t n = 0;
  for (const auto& r : rec)
    for (const auto& e : r.entry) n += uint64_t(e.initial) + e.grown;
  return n;
}

}  // namespace

TEST(HealthTables, SlotListPlacesEntriesByThePositionRule) {
  const std::vector<ListEntry> three = {{1, 3, false}, {2, 1, false}, {7, 2, true}};
  const std::vector<ListEntry> small = {{0, 1, false}, {5, 2, true}, {3, 3, false}};
  const std::vector<ListEntry> planes = {{1, 5, false}, {0, 6, true}, {2, 3, false}};
  const std::vector<ListEntry> past = {{1, 128, false}, {0, 130, true}, {1, 129, false}, {0, 0, false}};
  const Geometry wide{4, 4, 1, 1, 2, 0}, narrow{1, 4, 2, 1, 2, 0}, layout2{2, 8, 1, 2, 2, 2}, layout0{2, 8, 1, 2, 2, 0};
  const struct {
    const char* name;
    Geometry geo;
    uint32_t flashCode;
    std::vector<ListEntry> list;
    uint32_t records;
    uint8_t layoutByte;
    std::vector<Placed> placed;
  } cases[] = {
      // U = 4, C = 2, K = 4: S0 = 4, R0 = 2. Standard: CE = (b mod U) mod C; alternative:
      // (b mod U) / (U / C). r = (p + ((b mod U) / C) x 4) / 4, s = p.
      {"standard numbering", wide, 0x10, three, 2, 0, {{0, 1, 0, 3, 1, 0}, {1, 0, 0, 1, 1, 0}, {1, 1, 0, 2, 0, 1}}},
      {"alternative numbering", wide, 0x50, three, 2, 0, {{0, 0, 0, 3, 1, 0}, {1, 1, 0, 1, 1, 0}, {1, 1, 0, 2, 0, 1}}},
      // U = 1 below C = 2, Q = 2: S0 = 2, R0 = 1, r = 0. Alternative: CE = p / (K / (C / U)).
      {"standard, U < C", narrow, 0x10, small, 1, 0, {{0, 0, 0, 1, 1, 0}, {0, 0, 0, 2, 0, 1}, {0, 0, 0, 3, 1, 0}}},
      {"alternative, U < C", narrow, 0x50, small, 1, 0, {{0, 0, 0, 1, 1, 0}, {0, 1, 0, 2, 0, 1}, {0, 1, 0, 3, 1, 0}}},
      // K = 8, G = 2: S0 = 4, g = p AND 1. Layout 2: R0 = 2, r = g, s = p / 2; otherwise R0 = 1,
      // r = 0, s = p / 2.
      {"layout 2", layout2, 0x10, planes, 2, 1, {{1, 1, 1, 2, 1, 0}, {0, 0, 0, 3, 0, 1}, {1, 0, 1, 1, 1, 0}}},
      {"layout 0", layout0, 0x10, planes, 1, 0, {{0, 1, 1, 2, 1, 0}, {0, 0, 0, 3, 0, 1}, {0, 0, 1, 1, 1, 0}}},
      // Layout 2 with planes past 127: plane 128 and 130 land in record 32; plane 129 in record 33
      // ends the walk, so the entry after it is not counted.
      {"record 33 ends the walk", layout2, 0x10, past, 2, 1, {{32, 1, 0, 0, 1, 0}, {32, 0, 0, 1, 0, 1}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Geometry& g = k.geo;
    Tables t(slotListGeometry(g, k.flashCode, k.list));
    auto rec = badRecords();
    ASSERT_EQ(GetSMARTBadTable(t.c, 'F', rec.data()), 0);
    ASSERT_EQ(t.tableReads().at(0), "06 95 02 00 /16384");
    EXPECT_EQ(rec[0].recordCount, k.records);
    EXPECT_EQ(rec[0].ceCount, g.c);
    EXPECT_EQ(rec[0].groupCount, g.g);
    EXPECT_EQ(rec[0].slotsPerGroup, g.k / g.q / g.g);
    EXPECT_EQ(rec[0].totalBlocks, g.k * 32);
    EXPECT_EQ(rec[0].layout, k.layoutByte);
    uint64_t expected = 0;
    for (const auto& p : k.placed) {
      const auto& e = rec[p.r].entry[8 * p.ce + 4 * p.g + p.s];
      EXPECT_EQ(e.initial, p.initial) << p.r << " " << p.ce << " " << p.g << " " << p.s;
      EXPECT_EQ(e.grown, p.grown) << p.r << " " << p.ce << " " << p.g << " " << p.s;
      expected += p.initial + p.grown;
    }
    EXPECT_EQ(countsIn(rec), expected);
  }
}

namespace {

// The raw-scan preset with a CS value of 10 in CE 0 (D = 32 blocks - 10 = 22) and CE 0's
// bad-table block 9 reporting 5 for its unit 0 (the search reads pages 59, 51, 43).
json rawScanWithFigures() {
  json n = preset("rawScan");
  n["cs"] = {{{"ce", 0}, {"block", 2}, {"value", 10}}};
  n["btPages"] = {{{"ce", 0}, {"block", 9}, {"page", 43}, {"figuresAt", 496}, {"figures", {5, 0}}}};
  return n;
}

struct Spare {
  uint32_t ce, unit;
  int32_t spare;
  uint8_t estimate;
};

}  // namespace

TEST(HealthTables, RawScanSpareFormulas) {
  // Bad counts of the preset: CE 0 unit 0 one initial, unit 1 one grown; CE 1 unit 1 one initial.
  // DI base figures 100 + unit unless stated.
  const auto with = [](const std::function<void(json&)>& change) {
    json n = rawScanWithFigures();
    change(n);
    return n;
  };
  const struct {
    const char* name;
    json nand;
    std::vector<Spare> spares;
  } cases[] = {
      // Reported 5: 100 - (1 - (5 - 22)) = 82, no estimate; reported 0 and CS 10 - bad > 0: the
      // base figure, as an estimate. CE 1 has no bad-table block of its own.
      {"reported and estimated", rawScanWithFigures(), {{0, 0, 82, 0}, {0, 1, 101, 1}, {1, 0, 102, 1}, {1, 1, 103, 1}}},
      // No CS value: CS - bad > 0 fails, so the estimate is 0.
      {"estimate without a CS value", with([](json& n) { n.erase("cs"); }), {{0, 1, 0, 1}, {1, 0, 0, 1}}},
      // Above 61440 the figure is taken for an estimate of 0: 61440 itself stays, 61441 and a
      // negative figure (read unsigned) do not.
      {"61440 rule",
       with([](json& n) {
         n["di"]["base"] = {10, 101, 61440, 61440};
         n["btPages"][0]["figures"] = {1, 0};
         n["btPages"].push_back({{"ce", 1}, {"block", 4}, {"page", 51}, {"figuresAt", 496}, {"figures", {22, 24}}});
       }),
       {{0, 0, 0, 1}, {0, 1, 101, 1}, {1, 0, 61440, 0}, {1, 1, 0, 1}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Tables t(k.nand);
    auto rec = badRecords();
    ASSERT_EQ(BuildBadTableRawScan(t.c, 'F', rec.data()), 0);
    for (const auto& s : k.spares) {
      EXPECT_EQ(rec[0].entry[8 * s.ce + s.unit].spare, s.spare) << s.ce << " " << s.unit;
      EXPECT_EQ(rec[0].entry[8 * s.ce + s.unit].estimate, s.estimate) << s.ce << " " << s.unit;
    }
  }
}

TEST(HealthTables, RawScanEstimateFreeDevices) {
  const struct {
    uint32_t chip, version0, version1, flashCode;
    bool free;
  } cases[] = {
      {0x9495, 1, 5, 0x10, true},  {0x9517, 1, 7, 0x10, true},  {0x9517, 1, 8, 0x10, true},
      {0x9495, 1, 6, 0x10, false}, {0x9517, 1, 5, 0x10, false}, {0x9513, 1, 5, 0x10, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.chip) + " " + std::to_string(k.version1));
    for (bool cs : {true, false}) {
      json n = rawScanWithFigures();
      n["chip"] = k.chip;
      n["version"] = {k.version0, k.version1};
      n["flashCode"] = k.flashCode;
      if (!cs) n.erase("cs");
      Tables t(n);
      auto rec = badRecords();
      ASSERT_EQ(BuildBadTableRawScan(t.c, 'F', rec.data()), 0);
      const auto& reported = rec[0].entry[0];  // reported figure 5
      const auto& estimated = rec[0].entry[1];
      if (k.free) {
        // Never an estimate; the base figure while CS - bad > 0, else 0, whatever was reported.
        EXPECT_EQ(reported.spare, cs ? 100 : 0);
        EXPECT_EQ(reported.estimate, 0);
        EXPECT_EQ(estimated.spare, cs ? 101 : 0);
        EXPECT_EQ(estimated.estimate, 0);
      } else {
        EXPECT_EQ(reported.spare, cs ? 82 : 72);  // D = 32 without a CS value
        EXPECT_EQ(reported.estimate, 0);
        EXPECT_EQ(estimated.spare, cs ? 101 : 0);
        EXPECT_EQ(estimated.estimate, 1);
      }
    }
  }
}

TEST(HealthTables, RawScanExtendedScan) {
  // CE 1's bad-table block lies in the four blocks past its range (raw block 33 of unit 2): only
  // the extended scan finds it. The search then starts at 64 + (4 - 8 - 8) = 52 and steps 8; the
  // figures come from byte 504 of the page 15 above the "B" "T" page 44.
  for (uint32_t code : {0x50u, 0x53u, 0x56u, 0x51u, 0x10u}) {
    const bool extended = code != 0x51 && code != 0x10;
    SCOPED_TRACE(code);
    json n = preset("rawScan");
    n["chip"] = 0x9495;
    n["version"] = {1, 6};
    n["flashCode"] = code;
    n["cs"] = {{{"ce", 0}, {"block", 2}, {"value", 10}}};
    n["btPages"] = {{{"ce", 2}, {"block", 1}, {"page", 44}},
                    {{"ce", 2}, {"block", 1}, {"page", 59}, {"bt", false}, {"figuresAt", 504}, {"figures", {30, 0}}}};
    Tables t(n);
    auto rec = badRecords();
    ASSERT_EQ(BuildBadTableRawScan(t.c, 'F', rec.data()), 0);
    // The counts stay those of the CE's own range.
    EXPECT_EQ(rec[0].entry[0].initial, 1u);
    EXPECT_EQ(rec[0].entry[8 + 1].initial, 1u);
    EXPECT_EQ(countsIn(std::vector<UDV_SMARTBadTable>(rec.begin(), rec.begin() + 1)), 3u);
    std::vector<std::array<uint32_t, 3>> reads;
    for (const auto& r : (*t.machine)->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
      if (r.command.size() > 9 && r.command[0] == 0x06 && r.command[1] == 0x03)
        reads.push_back(
            {r.command[4], (uint32_t(r.command[5]) << 8) | r.command[6], (uint32_t(r.command[7]) << 8) | r.command[8]});
    const auto sent = [&](uint32_t unit, uint32_t block, uint32_t page) {
      return std::find(reads.begin(), reads.end(), std::array<uint32_t, 3>{unit, block, page}) != reads.end();
    };
    EXPECT_EQ(sent(0, 35, 0), extended);
    EXPECT_FALSE(sent(0, 36, 0));
    EXPECT_FALSE(sent(0, 32, 4));  // no slot marks past the range
    if (extended) {
      EXPECT_TRUE(sent(2, 33, 52));
      EXPECT_TRUE(sent(2, 33, 59));
      // 102 - (0 - (30 - 22)) = 110.
      EXPECT_EQ(rec[0].entry[8].spare, 110);
      EXPECT_EQ(rec[0].entry[8].estimate, 0);
    } else {
      EXPECT_EQ(rec[0].entry[8].spare, 102);
      EXPECT_EQ(rec[0].entry[8].estimate, 1);
    }
    EXPECT_EQ(rec[0].entry[8 + 1].spare, 103);
  }
}

TEST(HealthTables, RawScanClearsUnitsPastTheScannedSlots) {
  // Four units a CE but two slots a block: units 2 and 3 have no counted slot and their counts
  // start at 0, not at what the caller's buffer held.
  json n = rawScanWithFigures();
  n["di"] = {{"units", 8}};
  Tables t(n);
  auto rec = badRecords();
  for (auto& r : rec) std::memset(&r, 0x7F, sizeof r);
  ASSERT_EQ(BuildBadTableRawScan(t.c, 'F', rec.data()), 0);
  for (uint32_t ce = 0; ce < 2; ++ce)
    for (uint32_t j = 2; j < 4; ++j) {
      SCOPED_TRACE(std::to_string(ce) + " " + std::to_string(j));
      const auto& e = rec[0].entry[8 * ce + j];
      EXPECT_EQ(e.initial + e.grown, 0u);
      EXPECT_EQ(e.spare, int32_t(100 + 4 * ce + j));
      EXPECT_EQ(e.estimate, 1);
    }
}

TEST(HealthTables, EraseCountPagesKeepIndexesInsideTheTable) {
  // N = 33, U = 2, S0 = 4: E = 33 x 4 / 2 = 66 entries. Block 32 is below N, but its planes 2 and
  // 3 give indexes (32 / 2) x 4 + p = 66 and 67, past the table: only planes 0 and 1 are stored.
  json n = preset("slotList");
  n["flash"]["N"] = 33;
  // Block 30 (indexes 60-63) counts 0x80000000: the maximum compares signed, the minimum unsigned.
  n["e85"] = {{"pages", {{32, 13}, {30, 0x80000000u}}}};
  Tables t(n);
  EraseRecords e;
  ASSERT_EQ(GetEraseCountTable(t.c, 'F', e.rec.data()), 0);
  ASSERT_EQ(e.rec[0].entriesPerTable, 66u);
  EXPECT_EQ(e.table(0, 0, 0)[64], 13u);
  EXPECT_EQ(e.table(0, 0, 0)[65], 13u);
  EXPECT_EQ(e.table(0, 0, 0)[63], 0x80000000u);
  const int64_t sum = 2 * 13 + 4 * 0x80000000ll;
  EXPECT_EQ(e.rec[0].sum, sum);
  EXPECT_EQ(e.rec[0].average, sum / 6);
  EXPECT_EQ(e.rec[0].maximum, 13u);
  EXPECT_EQ(e.rec[0].minimum, 13u);
  EXPECT_EQ(e.rec[0].entriesStored, 3u);  // six stored over one record, one group and two CEs
}

TEST(HealthTables, RawScanKeepsToEightEntriesACeWhateverTheUnitCount) {
  // A DI page that reports ten units a CE for the records' eight entries: the two CEs' entries
  // are filled, and nothing past them (the other CEs' entries, the next record) is touched.
  json n = rawScanWithFigures();
  n["di"] = {{"units", 20}};
  Tables t(n);
  auto rec = badRecords();
  for (auto& r : rec) std::memset(&r, 0x7F, sizeof r);
  const std::vector<UDV_SMARTBadTable> before = rec;
  ASSERT_EQ(BuildBadTableRawScan(t.c, 'F', rec.data()), 0);
  EXPECT_EQ(std::memcmp(&rec[0].entry[16], &before[0].entry[16], 16 * sizeof rec[0].entry[0]), 0);
  for (size_t r = 1; r < rec.size(); ++r) EXPECT_EQ(std::memcmp(&rec[r], &before[r], sizeof rec[r]), 0) << r;
  for (uint32_t ce = 0; ce < 2; ++ce) EXPECT_EQ(rec[0].entry[8 * ce + 7].estimate, 1) << ce;
}
