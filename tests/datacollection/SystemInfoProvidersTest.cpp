// The providers of the app-open event over the simulated machine: firmware and boot mode,
// processor, mainboard and memory through WMI, the Windows edition from the registry, and what
// is left when WMI is down.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QSysInfo>

#include "SystemInfoProviders.h"
#include "TelemetryTestSupport.h"
#include "WmiQuery.h"

using namespace DataCollection;
using telemetrytest::TelemetryMachine;

TEST(WmiQuery, ConnectsAndQueriesTheMachine) {
  TelemetryMachine m;
  WmiQuery wmi;
  ASSERT_TRUE(wmi.isReady());
  IEnumWbemClassObject* items = nullptr;
  ASSERT_TRUE(wmi.execQuery(QStringLiteral("SELECT Name FROM Win32_Processor"), &items));
  items->Release();
  EXPECT_FALSE(wmi.execQuery(QStringLiteral("SELECT Name FROM"), &items));
  EXPECT_EQ(items, nullptr);
  wmi.release();
  EXPECT_FALSE(wmi.isReady());
  EXPECT_FALSE(wmi.execQuery(QStringLiteral("SELECT Name FROM Win32_Processor"), &items));
}

TEST(WmiQuery, NotReadyWhenTheServiceRefusesTheConnection) {
  TelemetryMachine m;
  m.machine()->wmi().connectError = static_cast<int32_t>(WBEM_E_ACCESS_DENIED);
  WmiQuery wmi;
  EXPECT_FALSE(wmi.isReady());
  IEnumWbemClassObject* items = nullptr;
  EXPECT_FALSE(wmi.execQuery(QStringLiteral("SELECT Name FROM Win32_Processor"), &items));
}

TEST(BiosInfoProvider, VersionAndBootMode) {
  struct Case {
    bool uefi;
    bool variablesReadable;
    const char* mode;
  };
  // A UEFI computer is recognised also when reading the variable is refused for lack of privilege.
  for (const Case& c : {Case{false, false, "Legacy"}, Case{true, false, "UEFI"}, Case{true, true, "UEFI"}}) {
    SCOPED_TRACE(c.mode);
    TelemetryMachine m([&](sim::MachineBuilder& b) {
      b.system().uefi = c.uefi;
      b.system().firmwareVariablesReadable = c.variablesReadable;
      b.system().biosVersion = "2.17.1";
    });
    BiosInfoProvider bios;
    EXPECT_TRUE(bios.collect());
    EXPECT_EQ(bios.toJson(), (QJsonObject{{"bios_version", "2.17.1"}, {"bios_mode", c.mode}}));
  }
}

TEST(BiosInfoProvider, NoVersionWritesNothing) {
  TelemetryMachine m([](sim::MachineBuilder& b) { b.system().biosVersion.clear(); });
  BiosInfoProvider bios;
  EXPECT_FALSE(bios.collect());
  EXPECT_FALSE(bios.hasData());
  EXPECT_EQ(bios.biosMode, "UEFI");  // read anyway, but not written without a version
  EXPECT_TRUE(bios.toJson().isEmpty());
}

TEST(HardwareInfoProviders, FirstObjectOfEachClass) {
  TelemetryMachine m([](sim::MachineBuilder& b) {
    b.system().processors = {"First CPU 8-Core", "Second CPU 8-Core"};
    b.system().boardManufacturer = "Board Maker";
    b.system().boardProduct = "";
    b.system().memory = {{"  Module Maker A ", "PART-A   ", 8ull << 30, 3200},
                         {"Module Maker B", "PART-B", 16ull << 30, 2666}};
  });
  CpuInfoProvider cpu;
  ASSERT_TRUE(cpu.collect());
  EXPECT_EQ(cpu.toJson(), (QJsonObject{{"cpu_name", "First CPU 8-Core"}}));

  // A manufacturer without a product still writes both members.
  MotherboardInfoProvider board;
  ASSERT_TRUE(board.collect());
  EXPECT_EQ(board.toJson(), (QJsonObject{{"motherboard_manufacturer", "Board Maker"}, {"motherboard_model", ""}}));

  RamInfoProvider ram;
  ASSERT_TRUE(ram.collect());
  ASSERT_EQ(ram.modules.size(), 2);
  EXPECT_EQ(ram.modules[1].capacity, 16ull << 30);
  EXPECT_EQ(ram.modules[1].configuredClockSpeed, 2666u);
  EXPECT_EQ(ram.toJson(), (QJsonObject{{"ram_manufacturer", "Module Maker A"},
                                       {"ram_part_number", "PART-A"},
                                       {"ram_capacity", "8.00 GB"},
                                       {"ram_configured_speed", "3200 MHz"}}));
}

TEST(RamInfoProvider, CapacityInGiBWithTwoDecimals) {
  TelemetryMachine m([](sim::MachineBuilder& b) {
    b.system().memory = {{"M", "P", 17179869184ull + 5368709120ull, 0}};
  });
  RamInfoProvider ram;
  ASSERT_TRUE(ram.collect());
  EXPECT_EQ(ram.toJson().value("ram_capacity").toString(), "21.00 GB");
  EXPECT_EQ(ram.toJson().value("ram_configured_speed").toString(), "0 MHz");
}

TEST(RamInfoProvider, NoModulesWritesNothing) {
  TelemetryMachine m([](sim::MachineBuilder& b) { b.system().memory.clear(); });
  RamInfoProvider ram;
  EXPECT_FALSE(ram.collect());
  EXPECT_TRUE(ram.toJson().isEmpty());
}

TEST(HardwareInfoProviders, WmiDownLeavesOnlyTheSystemSet) {
  TelemetryMachine m;
  telemetrytest::setWindowsVersion("Windows 10 Pro", "19045");
  for (const int32_t failure : {static_cast<int32_t>(WBEM_E_ACCESS_DENIED), 0}) {
    SCOPED_TRACE(failure);
    m.machine()->wmi().connectError = failure;
    if (!failure) {
      // Connected, but every class of the hardware providers fails to query.
      for (const char* cls : {"win32_bios", "win32_processor", "win32_baseboard", "win32_physicalmemory"})
        m.machine()->wmi().queryErrors[cls] = static_cast<int32_t>(WBEM_E_FAILED);
    }
    HardwareInfoProviders hardware;
    EXPECT_FALSE(hardware.collect());
    EXPECT_TRUE(hardware.toJson().isEmpty());
    SystemInfoProviders system;
    EXPECT_TRUE(system.collect());
    EXPECT_EQ(system.toJson().value("os_win_edition").toString(), "Microsoft Windows 10 Pro");
  }
}

TEST(HardwareInfoProviders, MergesEveryProviderWithData) {
  TelemetryMachine m;
  HardwareInfoProviders hardware;
  ASSERT_TRUE(hardware.collect());
  const QJsonObject j = hardware.toJson();
  EXPECT_EQ(j.keys(),
            (QStringList{"bios_mode", "bios_version", "cpu_name", "motherboard_manufacturer", "motherboard_model",
                         "ram_capacity", "ram_configured_speed", "ram_manufacturer", "ram_part_number"}));
  // The default machine pads the part number as many modules do.
  EXPECT_EQ(j.value("ram_part_number").toString(), "OM8G3200C16");
}

TEST(OsInfoProvider, EditionFromTheRegistry) {
  struct Case {
    const char* product;
    const char* build;
    const char* edition;
  };
  const Case cases[] = {
      {"Windows 10 Pro", "22631", "Microsoft Windows 11 Pro"},  // Windows 11 kept the old product name
      {"Windows 10 Pro", "22000", "Microsoft Windows 11 Pro"},
      {"Windows 10 Pro", "21999", "Microsoft Windows 10 Pro"},
      {"Windows 10 Pro", "19045", "Microsoft Windows 10 Pro"},
      {"windows 10 Home", "22631", "Microsoft windows 10 Home"},  // the replacement keeps case
      {"Windows 10 Enterprise", "", "Microsoft Windows 10 Enterprise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " " + c.build);
    TelemetryMachine m;
    telemetrytest::setWindowsVersion(c.product, c.build);
    OsInfoProvider os;
    EXPECT_TRUE(os.collect());
    EXPECT_EQ(os.toJson(), (QJsonObject{{"os_version", QSysInfo::kernelVersion()}, {"os_win_edition", c.edition}}));
  }
}

TEST(OsInfoProvider, NoProductNameNoEdition) {
  TelemetryMachine m;
  OsInfoProvider os;
  os.collect();
  EXPECT_TRUE(os.edition.isEmpty());
  EXPECT_EQ(os.hasData(), !QSysInfo::kernelVersion().isEmpty());
}
