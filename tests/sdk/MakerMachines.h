// Helpers of the discovery and opening suites: maker drives with one volume each, the scan's
// table of records and the command log by CDB prefix.
#pragma once

#include <string>
#include <vector>

#include "SdkTestSupport.h"
#include "TestMachine.h"
#include "device/DeviceList.h"

namespace sdktest {

inline const char* const kDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Tunnel answers of a bridge that accepts every phase of both forms; `first` come before them.
inline nlohmann::json bridgeAnswers(const nlohmann::json& first = nlohmann::json::array()) {
  nlohmann::json a = first;
  for (const char* prefix :
       {"06 FE C0", "06 FE C1", "06 FE C2", "06 FE C3", "B5 FE 00 C0", "B5 FE 00 C1", "A2 FE 00 C2", "A2 FE 00 C3"})
    a.push_back({{"cdb", prefix}, {"data", "00"}});
  return a;
}

// One maker drive with a FAT volume at `letter`.
struct Maker {
  uint32_t number;
  char letter;
  std::string vendor;
  std::string product;
  nlohmann::json sdk;
};

inline void addVolume(sim::MachineBuilder& b, uint32_t number, char letter) {
  b.withLayout(number, {{"Data", kDataGuid, 0, 0}});
  sim::VolumeSpec v;
  v.partitions = {{number, 1}};
  v.fileSystem = "FAT";
  v.mountPoints = {std::string(1, letter) + ":\\"};
  b.withVolume(v);
}

inline void addMaker(sim::MachineBuilder& b, const Maker& m) {
  sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(m.number), 32ull << 20);
  if (!m.vendor.empty()) s.vendor = m.vendor;
  if (!m.product.empty()) s.product = m.product;
  s.serial = "SER" + std::to_string(m.number);
  nlohmann::json sdk = {{"family", "older"}};
  for (const auto& [k, v] : m.sdk.items()) sdk[k] = v;
  s.sections["sdk"] = sdk;
  b.addDrive(s);
  addVolume(b, m.number, m.letter);
}

inline testsupport::ScopedMachine makerMachine(const std::vector<Maker>& makers, bool others = false) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (others) {
      b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 32ull << 20));
      addVolume(b, 0, 'C');
      b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), 32ull << 20));
      addVolume(b, 1, 'D');
      b.addDrive(testsupport::small(sim::presets::usbBridgedSsd(2), 32ull << 20));
      addVolume(b, 2, 'O');
    }
    for (const Maker& m : makers) addMaker(b, m);
  });
}

struct Table {
  Table() {
    for (uint32_t i = 0; i < CDeviceList::kSlots; ++i) list.GetAt(i, &slots[i]);
  }
  CDeviceList list;
  DeviceRecord* slots[CDeviceList::kSlots] = {};
};

inline size_t countPrefix(sim::Machine& m, const std::string& prefix, uint32_t drive = 0xFFFFFFFF) {
  size_t n = 0;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (sdktest::hexOf(r.command).rfind(prefix, 0) == 0 && (drive == 0xFFFFFFFF || r.drive == drive)) ++n;
  return n;
}

}  // namespace sdktest
