// The NVMe branch of the drive scan and refresh against the simulated NVMe drive.
#include <gtest/gtest.h>

#include <fstream>

#include "TestMachine.h"
#include "api/NvmeBus.h"
#include "api/StorageApi.h"
#include "cmn/CoreData.h"
#include "cmn/StringUtil.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

uint64_t raw(const SmartAttributeMap& m, uint16_t id) {
  uint32_t low = 0, high = 0;
  EXPECT_TRUE(GetSmartAttributeRaw(m, static_cast<uint8_t>(id), low, high)) << id;
  return uint64_t(high) << 32 | low;
}

sim::DriveSpec nvme(uint32_t number, const nlohmann::json& section) {
  auto s = small(sim::presets::nvmeSsd(number));
  s.sections["nvme"].update(section);
  return s;
}

struct Opened {
  sPHYDRVINFO drive;
  explicit Opened(uint32_t n) {
    drive.index = n;
    drive.path = "\\\\.\\PhysicalDrive" + std::to_string(n);
    drive.handle = OpenPhysicalDriveHandle(n);
  }
  ~Opened() { CloseHandle(drive.handle); }
};

}  // namespace

TEST(NvmeScan, FillsIdentityFeaturesLinkAndHealthOfTheSimulatedDrive) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    auto s = nvme(1, {{"namespaceSectors", {1000}},
                      {"sanicap", 5},
                      {"version", 0x00010400},
                      {"health", {{"temperature", 310}, {"percentageUsed", 3}, {"dataUnitsRead", 1000}}}});
    s.sections["wmi"]["pcie"] = {{"maxSpeed", 4}, {"maxWidth", 4}, {"currentSpeed", 3}, {"currentWidth", 4}};
    b.addDrive(s);
  });
  Opened d(1);
  ASSERT_NE(d.drive.handle, INVALID_HANDLE_VALUE);
  sDriveInfo info;
  sProgress progress;
  ASSERT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, &progress), OK);
  EXPECT_EQ(info.name, "\\\\.\\PhysicalDrive1");
  EXPECT_EQ(Trim(info.identify.model), "Velmora VN780 2TB");
  EXPECT_EQ(Trim(info.identify.serial), "VMN2404C00012AB7");
  EXPECT_EQ(info.identify.configId, "N/A");
  EXPECT_EQ(info.identify.capacity, (64ull << 20) / 512 + 1000);  // summed over both namespaces
  EXPECT_EQ(info.specVersion, "NVM Express 1.4");
  EXPECT_EQ(info.transferMode, "PCIe 3.0 x4");  // the current link, not the maximum
  EXPECT_EQ(info.identify.features.secureWipe, 5);
  EXPECT_EQ(info.identify.features.smart, 1);
  EXPECT_EQ(info.identify.features.trim, 1);
  EXPECT_EQ(info.temperature, 37);
  EXPECT_EQ(info.lifeLeft, 97u);
  EXPECT_EQ(info.totalRead, 1000000u);
  EXPECT_EQ(raw(info.smartAttributes, 377), 1000u);
  for (uint16_t id = 377; id <= 411; ++id) {
    const bool expected = !(id == 386 || id == 395 || id == 396 || (id >= 399 && id <= 406));
    if (id >= 389 && id <= 394) continue;  // sensors the drive has not fitted read 0 but are still set
    EXPECT_EQ(info.smartAttributes.count(id & 0xFF), expected ? 1u : 0u) << id;
  }
  EXPECT_EQ(progress.current.load(), 6u);
}

TEST(NvmeScan, ACounterBeyond64BitsLeavesTheLaterIdsUnset) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(nvme(1, {{"health", {{"dataUnitsRead", 1000}, {"dataUnitsWritten", {5, 1}}}}}));
  });
  Opened d(1);
  sDriveInfo info;
  ASSERT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, nullptr), OK);
  EXPECT_EQ(raw(info.smartAttributes, 377), 1000u);
  EXPECT_EQ(info.smartAttributes.count(378 & 0xFF), 0u);
  EXPECT_EQ(info.smartAttributes.count(380 & 0xFF), 0u);
  EXPECT_EQ(info.totalWritten, 0u);
  EXPECT_EQ(info.totalRead, 1000000u);
}

TEST(NvmeScan, InactiveNamespacesDoNotCostTheIdentityOrTheHealth) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    // The controller counts four namespaces, of which only the first is active.
    b.addDrive(nvme(1, {{"namespaceSectors", {0, 0, 0}}, {"health", {{"temperature", 320}}}}));
  });
  Opened d(1);
  sDriveInfo info;
  ASSERT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, nullptr), OK);
  EXPECT_EQ(info.identify.capacity, (64ull << 20) / 512);
  EXPECT_EQ(info.temperature, 47);
  EXPECT_FALSE(Trim(info.identify.model).empty());
}

TEST(NvmeScan, AFailedIdentifyLeavesTheRecordAlone) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(nvme(1, nlohmann::json::object())); });
  sim::Fault f;
  f.kind = sim::Fault::Kind::FailRequest;
  f.win32Error = ERROR_IO_DEVICE;
  m->drive(1)->faults().add(f);  // every request fails, the RAID fallback too
  Opened d(1);
  sDriveInfo info;
  info.identify.model = "before";
  info.temperature = 12;
  sProgress progress;
  EXPECT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, &progress), FAIL);
  EXPECT_EQ(info.identify.model, "before");
  EXPECT_EQ(info.temperature, 12);
  EXPECT_EQ(progress.current.load(), 0u);
  EXPECT_EQ(RefreshSmart_NvmeBus(d.drive.handle, info), -1);
}

TEST(NvmeScan, RefreshReadsTheHealthAgain) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(nvme(1, {{"health", {{"temperature", 310}}}})); });
  Opened d(1);
  sDriveInfo info;
  ASSERT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, nullptr), OK);
  EXPECT_EQ(info.temperature, 37);

  // The drive warms up: its description is changed on disk and the machine comes back up.
  CloseHandle(d.drive.handle);
  ASSERT_TRUE(m->save());
  const auto file = m->stateDir() / "machine.json";
  nlohmann::json j = nlohmann::json::parse(std::ifstream(file));
  j["drives"][0]["sections"]["nvme"]["health"]["temperature"] = 330;
  std::ofstream(file, std::ios::trunc) << j.dump();
  m.reopen();
  d.drive.handle = OpenPhysicalDriveHandle(1);
  EXPECT_EQ(RefreshSmart_NvmeBus(d.drive.handle, info), 0);
  EXPECT_EQ(info.temperature, 57);
}

// A namespace that does not answer is no inactive namespace, and a health log that cannot be
// read leaves no life to show: the scan fails instead of reporting capacity 0 and 100 % life.
TEST(NvmeScan, UnansweredNamespaceOrHealthLogFailsTheScan) {
  constexpr int kIdentify = 0x06, kGetLogPage = 0x02;
  struct Case {
    const char* what;
    int opcode;
    int after;  // requests of that opcode that pass first
  };
  const Case cases[] = {
      {"namespace 1 not answered", kIdentify, 1},  // Identify Controller passes
      {"namespace 3 not answered", kIdentify, 3},
      {"health log not read", kGetLogPage, 0},
  };
  for (const auto& c : cases) {
    ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(nvme(1, {{"namespaceSectors", {0, 0, 0}}})); });
    sim::Fault f;
    f.ioctl = IOCTL_STORAGE_QUERY_PROPERTY;
    f.opcode = c.opcode;
    f.after = c.after;
    m->drive(1)->faults().add(f);
    Opened d(1);
    sDriveInfo info;
    EXPECT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, nullptr), FAIL) << c.what;
    EXPECT_EQ(RefreshSmart_NvmeBus(d.drive.handle, info), -1) << c.what;
  }
}

// The health log is the controller's: read once whatever the namespaces, and from byte 0 on
// drives that honour log page offsets (LPA bit 2, as drives of NVMe 1.2.1 and later do).
TEST(NvmeScan, HealthLogIsReadOnceFromItsStart) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(nvme(1, {{"namespaceSectors", {0, 4096, 0}}, {"lpa", 0x06}, {"health", {{"temperature", 330}}}}));
  });
  Opened d(1);
  sDriveInfo info;
  ASSERT_EQ(ScanDrive_NvmeBus(d.drive, 1, true, info, nullptr), OK);
  EXPECT_EQ(info.temperature, 57);
  EXPECT_EQ(info.identify.capacity, (64ull << 20) / 512 + 4096);
  size_t logReads = 0;
  for (const auto& r : m->log().forIoctl(IOCTL_STORAGE_QUERY_PROPERTY))
    if (r.command.size() > 48 && r.command[0] == 0x02) {
      ++logReads;
      EXPECT_EQ(r.command[48], 0) << "log page offset";  // CDW12: the offset's low dword
    }
  EXPECT_EQ(logReads, 1u);
}
