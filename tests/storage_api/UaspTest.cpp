// UASP detection through WMI and the NVMe tunnels of USB bridges, on simulated NVMe drives in
// USB enclosures of each tunnel family.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TestMachine.h"
#include "api/Uasp.h"
#include "cmn/CoreData.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/MachineBuilder.h"
#include "sim/UsbBridge.h"

using namespace StorageApi;
using testsupport::ScopedMachine;
using testsupport::small;

namespace {

sim::DriveSpec enclosure(uint32_t n, const std::string& family, const std::string& fault = "") {
  sim::DriveSpec s = small(sim::presets::uaspNvmeEnclosure(n, family));
  if (!fault.empty()) s.sections["bridge"]["tunnelFault"] = fault;
  s.sections["nvme"]["health"] = {{"temperature", 311},    {"percentageUsed", 7},      {"availableSpare", 98},
                                  {"dataUnitsRead", 3000}, {"dataUnitsWritten", 5000}, {"hostReads", 6000000000ull},
                                  {"powerCycles", 212},    {"powerOnHours", 1417}};
  return s;
}

// The tunnel CDBs sent to one drive, as "A1 80", "A1 82", "E6", "E4".
std::vector<std::string> tunnelCdbs(sim::Machine& m, uint32_t drive) {
  std::vector<std::string> out;
  for (const auto& r : m.log().all()) {
    if (r.drive != drive || r.ioctl != IOCTL_SCSI_PASS_THROUGH || r.command.empty()) continue;
    char text[16];
    if (r.command[0] == 0xA1)
      std::snprintf(text, sizeof text, "A1 %02X %u", r.command[1], r.bytesIn);
    else
      std::snprintf(text, sizeof text, "%02X", r.command[0]);
    out.push_back(text);
  }
  return out;
}

}  // namespace

TEST(Uasp, DriveNumberFromTheDeviceId) {
  EXPECT_EQ(UaspDriveNumber("\\\\.\\PHYSICALDRIVE5"), 5);
  EXPECT_EQ(UaspDriveNumber("\\\\.\\PHYSICALDRIVE12"), 12);
  EXPECT_EQ(UaspDriveNumber("\\\\.\\PHYSICALDRIVE10"), 10);
  EXPECT_EQ(UaspDriveNumber("\\\\.\\PHYSICALDRIVE100"), 100);
  EXPECT_EQ(UaspDriveNumber("\\\\.\\PHYSICALDRIVE"), -1);
  EXPECT_EQ(UaspDriveNumber("\\\\.\\PHYSICALDRIVE0"), 0);
  EXPECT_EQ(UaspDriveNumber("7"), 7);
  EXPECT_EQ(UaspDriveNumber(""), -1);
}

TEST(Uasp, IsUaspByControllerNameAndAssociation) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(small(sim::presets::sataSystemSsd(0)));
    b.addDrive(small(sim::presets::nvmeSsd(1)));
    b.addDrive(enclosure(2, "jms583"));
    sim::DriveSpec plainScsi = enclosure(3, "e6");
    plainScsi.sections["wmi"] = {{"controllerName", "Generic SCSI Controller"},
                                 {"controllerDeviceId", "PCI\\VEN_1000&DEV_0097\\4&SAS"}};
    b.addDrive(plainScsi);
    sim::DriveSpec alone = enclosure(4, "e4");
    alone.sections["wmi"] = {{"associated", false}};
    b.addDrive(alone);
    sim::DriveSpec uasOnly = enclosure(5, "e4");
    uasOnly.sections["wmi"] = {{"controllerName", "UAS Storage Controller"},
                               {"controllerDeviceId", "PCI\\VEN_1B21&DEV_2142\\7&UAS"}};
    b.addDrive(uasOnly);
  });
  EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive0"));
  EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive1"));
  EXPECT_TRUE(isUASP("\\\\.\\PhysicalDrive2"));
  EXPECT_TRUE(isUASP("\\\\.\\physicaldrive2"));  // compared upper case
  EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive3"));
  EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive4"));
  EXPECT_TRUE(isUASP("\\\\.\\PhysicalDrive5"));
  EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive9"));
}

TEST(Uasp, WmiDownLeavesTheThreadsComAsItWas) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(enclosure(0, "jms583")); });
  m->wmi().connectError = static_cast<int32_t>(WBEM_E_TRANSPORT_FAILURE);
  // A thread of its own, whose COM state is known at the start.
  std::thread([&] {
    // No COM before: none after.
    EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive0"));
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    // A thread in a single-threaded apartment keeps it, with its count.
    m->wmi().connectError = 0;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_FALSE(isUASP("\\\\.\\PhysicalDrive0"));
    sDriveInfo info;
    getUASPInfo(0, info, true);
    EXPECT_TRUE(info.identify.model.empty());
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A thread already in the multithreaded apartment: counted and given back.
    EXPECT_TRUE(isUASP("\\\\.\\PhysicalDrive0"));
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

TEST(Uasp, EveryTunnelFamilyGivesIdentityAndHealth) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(enclosure(0, "jms583"));
    b.addDrive(enclosure(1, "e6"));
    b.addDrive(enclosure(2, "e4"));
  });
  const std::vector<std::vector<std::string>> sent = {
      {"A1 80 4176", "A1 82 4176", "A1 80 592", "A1 82 592"},
      {"A1 80 4176", "A1 80 592", "E6", "A1 80 592", "E6"},
      {"A1 80 4176", "A1 80 592", "E6", "E4", "A1 80 592", "E6", "E4"},
  };
  for (uint32_t n = 0; n < 3; ++n) {
    m->log().clear();
    sDriveInfo info;
    getUASPInfo(static_cast<int>(n), info, true);
    EXPECT_EQ(info.specVersion, "UASP") << n;
    EXPECT_EQ(info.identify.model, "Velmora VN780 2TB") << n;
    EXPECT_EQ(info.identify.serial, "VMN2404C00012AB7") << n;
    EXPECT_EQ(info.identify.firmware, "VN7R2B11") << n;
    EXPECT_EQ(info.temperature, 38) << n;
    EXPECT_EQ(info.lifeLeft, 93u) << n;
    // Data units x 1000 in 512-byte units, as the drive counts them.
    EXPECT_EQ(info.totalRead, 3000000u) << n;
    EXPECT_EQ(info.totalWritten, 5000000u) << n;
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 377 & 0xFF, low, high)) << n;
    EXPECT_EQ(low, 3000u);
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 410 & 0xFF, low, high));
    EXPECT_EQ(uint64_t(high) << 32 | low, 6000000000ull);
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 380 & 0xFF, low, high));
    EXPECT_EQ(low, 1417u);
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 383 & 0xFF, low, high));
    EXPECT_EQ(low, 98u);
    // Each family is reached after the forms before it failed; a bridge of another family
    // refuses the JMS583 command block, so its answer is never asked for.
    EXPECT_EQ(tunnelCdbs(*m, n), sent[n]) << n;
  }
}

TEST(Uasp, ReadHealthFalseChangesOnlyTheIdentity) {
  ScopedMachine m([](sim::MachineBuilder& b) { b.addDrive(enclosure(0, "e6")); });
  sDriveInfo info;
  info.temperature = 5;
  info.transferMode = "kept";
  getUASPInfo(0, info, false);
  EXPECT_EQ(info.identify.model, "Velmora VN780 2TB");
  EXPECT_EQ(info.specVersion, "UASP");
  EXPECT_EQ(info.temperature, 5);
  EXPECT_TRUE(info.smartAttributes.empty());
  EXPECT_EQ(info.transferMode, "kept");
}

TEST(Uasp, UnansweredTunnelsLeaveTheRecordAndTryEveryForm) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(enclosure(0, "jms583", "echo"));
    b.addDrive(enclosure(1, "e6", "zeros"));
    b.addDrive(enclosure(2, "e4", "fail"));
    b.addDrive(small(sim::presets::usbBridgedSsd(3)));  // an ATA SSD behind a SAT bridge
  });
  for (uint32_t n = 0; n < 4; ++n) {
    m->log().clear();
    sDriveInfo info;
    info.identify.model = "as it was";
    getUASPInfo(static_cast<int>(n), info, true);
    EXPECT_EQ(info.identify.model, "as it was") << n;
    EXPECT_TRUE(info.specVersion.empty()) << n;
    EXPECT_TRUE(info.smartAttributes.empty()) << n;
    const std::vector<std::string> cdbs = tunnelCdbs(*m, n);
    // Identify: JMS583 4096 (out, in), JMS583 512 (out, in), E6, E4 - the JMS583 in-steps only
    // where the out-step was taken.
    ASSERT_GE(cdbs.size(), 4u) << n;
    EXPECT_EQ(cdbs.front(), "A1 80 4176") << n;
    EXPECT_NE(std::find(cdbs.begin(), cdbs.end(), "A1 80 592"), cdbs.end()) << n;
    EXPECT_NE(std::find(cdbs.begin(), cdbs.end(), "E6"), cdbs.end()) << n;
    EXPECT_EQ(cdbs.back(), "E4") << n;
  }
  // The echoing bridge was asked both JMS583 forms through to their answers.
  m->log().clear();
  sDriveInfo info;
  getUASPInfo(0, info, true);
  const std::vector<std::string> echo = tunnelCdbs(*m, 0);
  const std::vector<std::string> expected = {"A1 80 4176", "A1 82 4176", "A1 80 592", "A1 82 592", "E6", "E4"};
  EXPECT_EQ(echo, expected);
}

TEST(Uasp, OnlyTheDiskWithTheNumberIsRead) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(enclosure(0, "e6"));
    b.addDrive(enclosure(1, "e6"));
  });
  // A disk that WMI lists without a DeviceID.
  m->wmi().extraObjects.push_back(
      {"root\\cimv2", sim::WmiObject{"Win32_DiskDrive", {{"Model", sim::CimType::String, std::string("x")}}}});
  m->log().clear();
  sDriveInfo info;
  getUASPInfo(-1, info, true);
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH).size(), 0u);
  getUASPInfo(1, info, false);
  for (const auto& r : m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH)) EXPECT_EQ(r.drive, 1u);
  EXPECT_EQ(info.identify.model, "Velmora VN780 2TB");
}

TEST(Uasp, HealthLogBoundaries) {
  struct Case {
    uint8_t percentageUsed;
    uint64_t lifeLeft;
  } const cases[] = {{7, 93}, {100, 0}, {120, 0}, {0, 100}};
  for (const Case& c : cases) {
    uint8_t log[512] = {};
    log[1] = 0x36;  // 310 K
    log[2] = 0x01;
    log[5] = c.percentageUsed;
    log[32] = 0xB8;  // 3000 data units read
    log[33] = 0x0B;
    log[71] = 0x01;  // host read commands 2^56
    sDriveInfo info;
    ParseUaspHealthLog(log, info.smartAttributes);
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 377 & 0xFF, low, high));
    EXPECT_EQ(low, 3000u);
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 410 & 0xFF, low, high));
    EXPECT_EQ(high, 0x01000000u);
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 385 & 0xFF, low, high));
    EXPECT_EQ(low, c.percentageUsed);
    ASSERT_TRUE(GetSmartAttributeRaw(info.smartAttributes, 382 & 0xFF, low, high));
    EXPECT_EQ(low, 310u);
  }
}

// A bridge that cuts an answer short: the rest of the buffer would read as zeros (0 power-on
// hours, 0 power cycles, an empty name), so a cut answer is no answer. A health log needs all
// its 512 bytes, an Identify the bytes its texts come from.
TEST(Uasp, AnswersCutShortAreNoAnswers) {
  constexpr uint64_t kJmsData = 80, kNvmeData = 92;  // where each form's data begins in the request
  const struct {
    const char* name;
    const char* family;
    int opcode;
    int after;      // requests of that opcode that go through whole first
    int remaining;  // -1: every later one is cut too
    uint64_t keep;  // data bytes that come back
    bool identified;
  } cases[] = {
      {"JMS583 health log cut to 100 bytes", "jms583", 0xA1, 3, 1, 100, true},
      {"E6 health log cut to 100 bytes", "e6", 0xE6, 1, 1, 100, true},
      {"E4 health log cut to 511 bytes", "e4", 0xE4, 1, 1, 511, true},
      {"JMS583 identify cut before the firmware text", "jms583", 0xA1, 0, -1, 64, false},
      {"E6 identify cut to 50 bytes", "e6", 0xE6, 0, -1, 50, false},
      {"E4 identify cut to 50 bytes", "e4", 0xE4, 0, -1, 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedMachine m([&](sim::MachineBuilder& b) { b.addDrive(enclosure(0, c.family)); });
    sim::Fault f{sim::Fault::Kind::ShortReply, IOCTL_SCSI_PASS_THROUGH};
    f.opcode = c.opcode;
    f.after = c.after;
    f.remaining = c.remaining;
    f.exactLength = true;
    f.length = (c.opcode == 0xA1 ? kJmsData : kNvmeData) + c.keep;
    m->drive(0)->faults().add(f);
    sDriveInfo info;
    info.identify.model = "as it was";
    info.temperature = 5;
    getUASPInfo(0, info, true);
    EXPECT_EQ(info.identify.model, c.identified ? "Velmora VN780 2TB" : "as it was");
    EXPECT_TRUE(info.smartAttributes.empty());
    EXPECT_EQ(info.temperature, 5);
  }
}
