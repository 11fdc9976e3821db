#include "W62FuzzEntry.h"

#include <filesystem>
#include <string>
#include <vector>

#include "ReplyPages.h"
#include "features/W62Device.h"
#include "features/W62Maintenance.h"
#include "sim/W62Bridge.h"

namespace {

struct Page {
  uint8_t sub;
  size_t length;
};
// Every page the bodies read through the tunnel, by sub-command, with the longest read of it (a
// shorter read takes the page's first bytes): system, identity, health, page 0x19, flash ids,
// counters, log sizes, log directory, the 0x81 logs and tables, 0xA0 and the flash pages.
const Page kPages[] = {{0x80, 4096},  {0xB1, 8192}, {0x89, 4096}, {0x19, 4096},  {0x90, 512},   {0x82, 16},
                       {0xE1, 512},   {0x88, 4608}, {0x81, 33792}, {0xA0, 4096}, {0xC0, 16896}};
constexpr size_t kKinds = sizeof(kPages) / sizeof(kPages[0]);
constexpr size_t kSystem = 0, kLogSize = 6, kLog81 = 8;
constexpr uint8_t kBodies = 24;
constexpr uint8_t kDriveLogBodies = 21;

// The drive, built and listed once: behind a bridge that takes the tunnel's short form, or one
// that takes its long form; built again when the other form is asked for. The drive log writes
// into the current folder: a folder of its own.
sim::Machine& machine(bool shortForm) {
  static bool builtShort = false;
  static fuzzpages::ListedMachine m([] {
    return new testsupport::ScopedMachine(
        sdktest::w62Machine(builtShort, {{"serial", "W62FUZZ"}, {"firmware", "WL0A0102"}}, "0200"));
  });
  if (builtShort != shortForm) {
    builtShort = shortForm;
    m.close();
  }
  return m.open();
}

const std::filesystem::path& logFolder() {
  static testsupport::TempDir folder;
  return folder.path();
}

void runBody(uint8_t which, uint8_t arg) {
  static std::vector<uint8_t> buffer(kW62Log26AreaBytes + 16);
  static std::vector<W62LogDirectoryEntry> directory(kW62LogEntries);
  static std::vector<W62Log10Entry> log10(kW62LogEntries);
  static std::vector<W62Log32Entry> log32(kW62LogEntries);
  static std::vector<W62Log26Record> log26(kW62Log26Words);
  static std::vector<uint8_t> mapping(size_t(kW62MappingEntries) * kW62MappingEntryBytes);
  static std::vector<W62VirtualBlock> blocks(kW62VirtualBlocks);
  uint32_t word = 0, size = 0;
  uint64_t counters[3] = {};
  switch (which) {
    case 0: {
      UDV_DEVICE_INFO info = {};
      info.size = sizeof info;
      W62_GetDeviceInfo('E', &info);
      break;
    }
    case 1: {
      UDV_SMARTInfoDetail r = {};
      W62_GetSMARTInfoDetail('E', &r);
      break;
    }
    case 2: {
      W62Page19Record r = {};
      W62_GetSMARTInfoDetail2('E', &r);
      break;
    }
    case 3: {
      UDV_SystemInfo r = {};
      W62_ReadSystemInfo('E', &r);
      break;
    }
    case 4: {
      UDV_USBSpeed r = {};
      W62_GetUSBSpeed('E', &r);
      break;
    }
    case 5:
      W62_ReadTable90('E', buffer.data());
      break;
    case 6:
      W62_GetModelNumber('E', buffer.data());
      W62_GetManufacturerName('E', buffer.data());
      break;
    case 7:
      W62_GetPCIVID('E', buffer.data());
      W62_GetInquiryRevision('E', buffer.data());
      break;
    case 8:
      // The setters read the identity page (and the flash ids for its form) and write it back.
      W62_SetProductionName('E', "Pocket", 6);
      W62_SetManufacturerName('E', "Velmora", 7);
      break;
    case 9:
      W62_ReadCounters('E', arg * 8ull, counters);
      break;
    case 10:
      W62_ReadLogDirectory('E', directory.data());
      break;
    case 11:
      W62_ReadLog10('E', log10.data(), &size);
      break;
    case 12:
      W62_ReadLog32('E', log32.data(), &size);
      break;
    case 13:
      W62_ReadLog26('E', buffer.data(), log26.data());
      break;
    case 14:
      W62_DumpL2PBVBMapping('E', mapping.data(), blocks.data());
      break;
    case 15:
      W62_ReadSecurityState('E', &word);
      break;
    case 16:
      W62_ReadSystemTable('E', &word);
      break;
    case 17:
      W62_ReadIdentity('E', &word);
      W62_WriteIdentity('E', arg & 1);
      break;
    case 18:
      W62_CommandA0('E', buffer.data(), arg);
      break;
    case 19:
      W62_ReadSectorTargetPartition('E', arg, 1 + arg % 4, buffer.data());
      break;
    case 20: {
      const UDV_DEVICE_STRING s = fuzzpages::letters();
      W62_UpdateDeviceString('E', &s);
      break;
    }
    default:
      // The drive log: the listed blocks (1) or the scan of every block (2), three sub-types.
      W62_DumpDriveLog('E', 1 + (which - kDriveLogBodies) % 2, arg % 3);
      break;
  }
}

int fuzzReplies(const uint8_t* data, size_t size, bool shortForm) {
  if (size < 3 + kKinds) return 0;
  sim::Machine& m = machine(shortForm);
  const uint8_t which = data[0] % kBodies;
  const uint8_t status = data[1];
  const uint8_t failing = data[2];
  const size_t slice = (size - 3) / kKinds;
  nlohmann::json script = nlohmann::json::object();
  for (size_t k = 0; k < kKinds; ++k) {
    std::vector<uint8_t> page = fuzzpages::filled(data + 3 + k * slice, slice, kPages[k].length);
    // Keep a run's command count small where the device's bytes decide it: the log sizes, and
    // for the drive log the geometry it loops over and the block table's end.
    if (k == kLogSize && !(status & 0x80)) {
      page[0] %= 12;
      page[1] = page[2] = page[3] = 0;
    }
    if (which >= kDriveLogBodies) {
      if (k == kSystem) {
        page[0] %= 3;   // CEs
        page[1] %= 2;   // channels
        page[8] %= 6;   // pages a block
        page[9] = 0;
        page[10] %= 5;  // blocks a CE
        page[11] = 0;
        page[14] %= 3;  // dies
        page[15] %= 3;  // planes
      }
      if (k == kLog81)
        for (size_t i = 24; i < 32; ++i) page[i] = 0xFF;
    }
    nlohmann::json answer = {{"data", fuzzpages::hexOf(page)}};
    if (status && kPages[k].sub == failing) answer["status"] = status;
    script[std::to_string(kPages[k].sub)] = answer;
  }
  fuzzpages::setSdkKey(m, "script", std::move(script));
  m.log().clear();
  sim::w62::clearBridgeRecord(*m.drives()[0]);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(logFolder());
  runBody(which, data[3]);
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(logFolder(), ignored))
    std::filesystem::remove_all(e.path(), ignored);
  std::filesystem::current_path(before);
  fuzzpages::forgetRun(m);
  return 0;
}

}  // namespace

int FuzzW62Replies(const uint8_t* data, size_t size) {
  return fuzzReplies(data, size, false);
}

int FuzzW62ShortReplies(const uint8_t* data, size_t size) {
  return fuzzReplies(data, size, true);
}

// fuzz_w62 runs below 1,000 inputs/s (about 25 measured), and
// fuzz_nvmeshort runs below 1,000 inputs/s (about 30 measured) too: an input is the pages of
// every tunnel sub-command, and one body runs whole against the simulated bridge and drive (the
// drive log walks blocks and pages, each a command), each export in a device session of its own
// whose delay timer is a thread. The machine is built once for each form of the tunnel and kept
// in memory. (Rates: CPU time past the seeds, leak detection on, 8-core host at load 25-36.)
#if defined(QSTEN2_FUZZ_ENTRY_w62)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzW62Replies(data, size);
}
#elif defined(QSTEN2_FUZZ_ENTRY_nvmeshort)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzW62ShortReplies(data, size);
}
#endif
