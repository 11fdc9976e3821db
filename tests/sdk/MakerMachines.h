// Helpers of the discovery and opening suites: maker drives with one volume each, the scan's
// table of records and the command log by CDB prefix.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SdkTestSupport.h"
#include "TestMachine.h"
#include "device/DeviceList.h"
#include "sim/SdkDevice.h"

namespace sdktest {

inline const char* const kDataGuid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// Tunnel answers of a bridge that accepts every phase of both forms, its data in all zero and as
// long as asked (up to 64 KiB); `first` come before them.
inline nlohmann::json bridgeAnswers(const nlohmann::json& first = nlohmann::json::array()) {
  nlohmann::json a = first;
  const std::string zeros(2 * 65536, '0');
  for (const char* prefix : {"06 FE C0", "06 FE C1", "B5 FE 00 C0", "B5 FE 00 C1"})
    a.push_back({{"cdb", prefix}, {"data", "00"}});
  for (const char* prefix : {"06 FE C2", "06 FE C3", "A2 FE 00 C2", "A2 FE 00 C3"})
    a.push_back({{"cdb", prefix}, {"data", zeros}});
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

// The volumes of a mode 21 device on drives 1 and 2: its CD-ROM LUN at E:, its secure LUN
// (FAT32 without a partition table) at F:.
inline void addMode21Volumes(sim::MachineBuilder& b) {
  sim::VolumeSpec cd;
  cd.partitions = {{1, 0}};
  cd.mountPoints = {"E:\\"};
  b.withVolume(cd);
  sim::VolumeSpec secure;
  secure.partitions = {{2, 0}};
  secure.fileSystem = "FAT32";
  secure.mountPoints = {"F:\\"};
  b.withVolume(secure);
}

// One W62 drive with its volume at E:: the bridge ("NVMe" / "USB DISK 4") that the tunnel's short
// form reaches, or a drive ("Sandisk" / "Extreme W62") that its long form reaches. `sdk` adds keys
// to the "sdk" section of the family; `revision`, when given, is the drive's INQUIRY revision.
// A USB 3 bridge under the UAS driver takes the SDK's 1024-sector reads (512 KiB) in one transfer.
constexpr uint32_t kW62AdapterBytes = 1u << 20;

inline testsupport::ScopedMachine w62Machine(bool bridge, const nlohmann::json& sdk,
                                             const std::string& revision = std::string()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    sim::DriveSpec s = testsupport::small(sim::presets::makerUsbDrive(1), 32ull << 20);
    // The W62 drive is an NVMe disk behind a USB 3 bridge: its adapter's transfer limit, not a
    // bulk-only stick's 64 KiB.
    s.maxTransferBytes = kW62AdapterBytes;
    s.vendor = bridge ? "NVMe" : "Sandisk";
    s.product = bridge ? "USB DISK 4" : "Extreme W62";
    if (!revision.empty()) s.revision = revision;
    nlohmann::json section = {{"family", "w62"}, {"serve", false}};
    for (const auto& [k, v] : sdk.items()) section[k] = v;
    s.sections["sdk"] = section;
    b.addDrive(s);
    addVolume(b, 1, 'E');
  });
}

// Initialises the library and lists the drives as a caller of the exports does first; the
// number of devices.
// The number of devices listed (in index mode drive arguments are then physical drive numbers).
inline uint32_t initAndList(uint8_t indexMode = 0) {
  uint32_t version = 0;
  if (UDV_InitAPI(&version) != 0) return 0;
  uint8_t tokens[32 * 19] = {};
  for (int i = 0; i < 32; ++i) tokens[i * 19] = 19;
  uint32_t count = 32;
  uint32_t none[1] = {};
  testing::internal::CaptureStdout();
  const uint32_t r = UDV_ListTokens(tokens, &count, none, none, 0, indexMode);
  testing::internal::GetCapturedStdout();
  return r == 0 ? count : 0;
}

// Changes a key of the first drive's "sdk" section, as another process would.
inline void setSdkKey(sim::Machine& m, const char* key, const nlohmann::json& value) {
  auto& d = *m.drives()[0];
  d.spec().sections["sdk"][key] = value;
  m.save(d);
}

inline std::string bytesAt(const std::vector<uint8_t>& t, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(&t[at]), n);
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
