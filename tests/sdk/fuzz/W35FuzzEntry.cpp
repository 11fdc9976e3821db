#include "W35FuzzEntry.h"

#include <string>
#include <vector>

#include "ReplyPages.h"
#include "api/UdvHealthRecords.h"
#include "features/W35Device.h"

namespace {

struct Page {
  const char* cdb;
  size_t length;
};
// The vendor reads of the bodies by their CDB's first bytes, with the longest read of each.
const Page kPages[] = {{"06 05 00 00", 528}, {"06 05 49 4E", 528}, {"06 05 52 44", 528}, {"06 00 B1", 8192},
                       {"06 00 90 00", 512}, {"06 00 89 02", 4096}, {"C6 00 80 00", 4096}};
constexpr size_t kKinds = sizeof(kPages) / sizeof(kPages[0]);
constexpr size_t kOwnPages = 2;  // the default and INFO pages come first
// The tunnelled system page (sub-command 0x80) takes the last slice.
constexpr size_t kSystemBytes = 4096;
constexpr uint8_t kBodies = 8;

// The drive, built and listed once.
sim::Machine& machine() {
  static fuzzpages::ListedMachine m([] {
    return new testsupport::ScopedMachine([](sim::MachineBuilder& b) {
      sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1), 32ull << 20);
      s.vendor = "VELMORA";
      s.product = "Pocket W35";
      s.revision = "0100";
      s.sections["sdk"] = {{"family", "w35"},        {"mode", 7},           {"serial", "W35FUZZ0001"},
                           {"firmware", "W35B0307"}, {"publicUnits", 1},    {"status", {1, 0, 2, 1, 0, 0, 0, 0}},
                           {"rd", {{"total", 0x1000000}}}};
      b.addDrive(s);
      sdktest::addVolume(b, 1, 'E');
    });
  });
  return m.open();
}

void runBody(uint8_t which) {
  switch (which) {
    case 0: {
      UDV_DEVICE_INFO info = {};
      info.size = sizeof info;
      W35_GetDeviceInfo('E', &info);
      break;
    }
    case 1: {
      UDV_SMARTInfo r = {};
      W35_GetSMARTInfo('E', &r);
      break;
    }
    case 2: {
      UDV_SMARTInfoExtended r = {};
      W35_GetSMARTInfoExtended('E', &r);
      break;
    }
    case 3:
      // The setters read the string table and write it back, then re-enumerate the drive.
      W35_SetProductionName('E', "Pocket", 6);
      W35_SetSerialNumber('E', "SER42", 5);
      break;
    case 4:
      W35_SetPID('E', "1234");
      W35_SetVendorInfo('E', "VELMORA", 7);
      break;
    case 5: {
      const UDV_DEVICE_STRING s = fuzzpages::letters();
      W35_UpdateDeviceString('E', &s);
      break;
    }
    case 6:
      W35_ReadSystemPage('E');
      break;
    default:
      W35_RewriteSystemPage('E');
      break;
  }
}

}  // namespace

int FuzzW35Replies(const uint8_t* data, size_t size) {
  if (size < 3 + kKinds + 1) return 0;
  sim::Machine& m = machine();
  const uint8_t which = data[0] % kBodies;
  const bool ownPages = data[1] & 1;
  const bool fail = data[1] & 2;
  const size_t failing = data[2] % kKinds;
  const size_t slice = (size - 3) / (kKinds + 1);
  nlohmann::json answers = nlohmann::json::array();
  for (size_t k = ownPages ? kOwnPages : 0; k < kKinds; ++k) {
    if (fail && k == failing) {
      answers.push_back({{"cdb", kPages[k].cdb}, {"status", 2}, {"sense", "70 00 04 00 00 00 00 0A 00 00 00 00 44"}});
      continue;
    }
    const std::vector<uint8_t> page = fuzzpages::filled(data + 3 + k * slice, slice, kPages[k].length);
    answers.push_back({{"cdb", kPages[k].cdb}, {"data", fuzzpages::hexOf(page)}});
  }
  const std::vector<uint8_t> system = fuzzpages::filled(data + 3 + kKinds * slice, slice, kSystemBytes);
  fuzzpages::setSdkKey(m, "answers", std::move(answers));
  fuzzpages::setSdkKey(m, "script", {{"128", {{"data", fuzzpages::hexOf(system)}}}});
  m.log().clear();
  runBody(which);
  fuzzpages::forgetRun(m);
  return 0;
}

// fuzz_w35 runs below 1,000 inputs/s (about 35 measured): an input is the pages a W35 reader's
// commands get, and the reader runs whole against the simulated drive, one command sequence an
// input, each export in a device session of its own whose delay timer is a thread. The machine
// is built and listed once and kept in memory. (Rate: CPU time past the seeds, leak
// detection on, 8-core host at load 25-36.)
#if defined(QSTEN2_FUZZ_ENTRY_w35)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzW35Replies(data, size);
}
#endif
