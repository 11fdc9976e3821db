#include "HealthFuzzEntry.h"

#include <memory>
#include <string>
#include <vector>

#include "MakerMachines.h"
#include "ReplyPages.h"
#include "features/HealthTables.h"
#include "features/OlderHealth.h"
#include "sim/DescriptionHold.h"

namespace {

struct Reply {
  const char* prefix;
  size_t length;
};
// Every command the routines send, with the length of its longest reply (a shorter request takes
// the reply's first bytes): the 06 95 tables of 5120, 16384 and 32768 bytes, the 06 85 pages of
// 512 bytes and range replies of 14336, WE pages of 8192 or 16384.
const Reply kReplies[] = {{"06 05 00 00 00 00", 528},
                          {"06 05 52 44", 528},
                          {"06 05 44 49", 528},
                          {"06 05 57 45", 16384},
                          {"06 56", 512},
                          {"06 A0", 8},
                          {"06 03", 528},
                          {"06 85", 14336},
                          {"06 95", 32768},
                          {"06 A5", 512}};
constexpr size_t kKinds = sizeof(kReplies) / sizeof(kReplies[0]);

sim::Machine& machine() {
  static std::unique_ptr<testsupport::ScopedMachine> m;
  if (!m) {
    m = std::make_unique<testsupport::ScopedMachine>([](sim::MachineBuilder& b) {
      sdktest::addMaker(b, {1, 'F', "", "", nlohmann::json::object()});
    });
    // The answers of every input stay in memory: the description is written once, at the end.
    sim::holdDescription(**m, true);
  }
  return **m;
}

// The routines: the older family's health routines, then the table builders and their dispatchers.
constexpr uint8_t kRoutines = 26;
constexpr uint8_t kFirstEraseTable = 23;

void runTables(CSCSICommander& c, uint8_t which) {
  static UDV_SMARTBadTable bad[UDV_BAD_TABLE_MAX_RECORDS];
  static UDV_EraseCountTable erase[UDV_ERASE_COUNT_MAX_RECORDS];
  switch (which) {
    case 16:
      BuildBadTableRawScan(c, 'F', bad);
      break;
    case 17:
      BuildBadTableSlotList(c, 'F', bad);
      break;
    case 18:
      BuildBadTableEntryList(c, 'F', bad);
      break;
    case 19:
      BuildBadTableCompact(c, 'F', bad);
      break;
    case 20:
      BuildBadTableLong(c, 'F', bad);
      break;
    case 21:
      BuildBadTableRecords(c, 'F', bad);
      break;
    case 22:
      GetSMARTBadTable(c, 'F', bad);
      break;
    case 23:
      BuildEraseCountPages(c, 'F', erase);
      break;
    case 24:
      BuildEraseCountRanges(c, 'F', erase);
      break;
    default:
      GetEraseCountTable(c, 'F', erase);
      break;
  }
  // The tables are the caller's to free, as the export's caller frees them.
  ReleaseEraseCountTables(erase, UDV_ERASE_COUNT_MAX_RECORDS);
}

void runRoutine(CSCSICommander& c, uint8_t which) {
  uint32_t a = 0, b = 0, d = 0, e = 0;
  int32_t minimum = 0;
  static SlotTable table;
  static uint32_t bad[32][64], spare[32][64];
  // Only the erase-count routines fill a count table: the others go without its 256 KiB.
  std::vector<uint32_t> counts(which >= 1 && which <= 3 ? 1 << 16 : 0);
  uint8_t body[31] = {};
  if (which >= 16) return runTables(c, which);
  switch (which) {
    case 0:
      GetUserBlockCount(c, &a);
      break;
    case 1:
      GetEraseCountsFromWePages(c, counts.data(), static_cast<uint32_t>(counts.size()));
      break;
    case 2:
      GetEraseCountTable06_85(c, counts.data(), static_cast<uint32_t>(counts.size()), &a, &b);
      break;
    case 3:
      GetEraseCountTable06_85B(c, counts.data(), static_cast<uint32_t>(counts.size()), &a);
      break;
    case 4:
      GetDieGeometry(c, &a, &b);
      break;
    case 5:
      GetBadBlockSummary(c, &a, &b, &d, &table, &e);
      break;
    case 6:
      GetBadBlockMap(c, bad, spare, &a, &b, &d, &e, &e, &table, &e);
      break;
    case 7:
      GetBadBlockSummary06_95(c, &a, &b, &d, &table, &e);
      break;
    case 8:
      GetBadBlockTotals06_95(c, &a, &b, &d, &minimum);
      break;
    case 9:
      GetBadBlockSummary06_95FA(c, &a, &b, &d, &table, &e);
      break;
    case 10:
      GetBadBlockMap06_95(c, bad, spare, &a, &b, &d, &e, &e, &table, &e);
      break;
    case 11:
      GetBadBlockMap06_95FA(c, bad, spare, &a, &b, &d, &e, &e, &table, &e);
      break;
    case 12:
      GetSMARTAttributesExtended(c, body);
      break;
    case 13:
      GetBadBlockMapDirect(c, bad, spare, &a, &b);
      break;
    case 14:
      GetSpareCounts(c, &a, &b);
      break;
    default:
      GetHealthWordAndSpare(c, &a, &b);
      break;
  }
}

}  // namespace

int FuzzHealthReplies(const uint8_t* data, size_t size) {
  if (size < 1 + kKinds) return 0;
  sim::Machine& m = machine();
  const size_t slice = (size - 1) / kKinds;
  const uint8_t which = data[0] % kRoutines;
  nlohmann::json answers = nlohmann::json::array();
  for (size_t k = 0; k < kKinds; ++k) {
    const uint8_t* from = data + 1 + k * slice;
    std::vector<uint8_t> reply = fuzzpages::filled(from, slice, kReplies[k].length);
    // Keep a run's command count small: a few blocks a unit, a low search top, few 06 85 pages.
    if (k == 0) reply[173] %= 4;
    if (k == 1) {
      reply[1] %= 4;
      reply[5] = 0;
      reply[6] %= 8;
      reply[7] = 0;
    }
    if (k == 7) {
      reply[0] = reply[2] = 0;
      reply[1] %= 8;
      reply[3] %= 8;
    }
    // The erase-count tables' sizes come from the device: a few small tables a run. The range
    // header (bytes 0-3: records, CEs, groups, interleave) and its entry count (bytes 4-5).
    if (which >= kFirstEraseTable) {
      if (k == 1) reply[261] %= 5;
      if (k == 4) {
        reply[64] = reply[65] = 0;
        reply[66] %= 4;
        reply[84] %= 16;
      }
      if (k == 7 && which == kFirstEraseTable + 1) {
        reply[0] = static_cast<uint8_t>(from[0] % 4);
        reply[2] = static_cast<uint8_t>(from[2 % slice] % 3);
        reply[4] = 0;
      }
    }
    answers.push_back({{"cdb", kReplies[k].prefix}, {"data", fuzzpages::hexOf(reply)}});
  }
  fuzzpages::setSdkKey(m, "answers", std::move(answers));
  m.log().clear();
  CSCSICommander c;
  c.SetTarget('F', nullptr, 0);
  runRoutine(c, which);
  fuzzpages::forgetRun(m);
  return 0;
}

// fuzz_health runs below 1,000 inputs/s (about 85 measured): an input is the replies to every
// command one of the older family's health routines sends, and the routine runs whole against
// the simulated drive, tens of vendor commands with tables of up to 32 KiB each. The machine is
// built once and kept in memory; what is left is the routine's own command sequence. (Rate: CPU
// time past the seeds, leak detection on, 8-core host at load 25-36.)
#if defined(QSTEN2_FUZZ_ENTRY_health)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzHealthReplies(data, size);
}
#endif
