// A registry key whose access list refuses writes: the settings layer reports its access error,
// as a write that Windows refuses makes it, and writes elsewhere go on.
#include <gtest/gtest.h>

#include "RegistrySettings.h"
#include "TestMachine.h"
#include "sim/Desktop.h"

TEST(RegistrySettings, WriteUnderARefusingKeyReportsTheAccessError) {
  testsupport::ScopedMachine m([](sim::MachineBuilder&) {});
  sim::modifyDesktop(m->stateDir(), [](sim::Desktop& d) {
    d.registryDenied = {"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VELMORA SSD Quillstone 2.0"};
  });
  RegistrySettings entry(
      QStringLiteral(
          "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora SSD Quillstone 2.0"),
      RegistrySettings::Registry64Format);
  entry.setValue(QStringLiteral("DisplayName"), QStringLiteral("VELMORA SSD Quillstone 2.0"));
  EXPECT_EQ(entry.status(), QSettings::AccessError);
  EXPECT_FALSE(entry.contains(QStringLiteral("DisplayName")));

  RegistrySettings other(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Other"),
                         RegistrySettings::Registry64Format);
  other.setValue(QStringLiteral("v"), 1);
  EXPECT_EQ(other.status(), QSettings::NoError);
  EXPECT_EQ(other.value(QStringLiteral("v")).toInt(), 1);
}
