// RegistrySettings: the QSettings-style registry access of the program, over the simulated
// machine's registry.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>

#include "CoreTestSupport.h"
#include "RegistrySettings.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Hive.h"
#include "sim/Machine.h"

using coretest::ProgramMachine;

namespace {

// Values are written through RegistrySettings and checked both through it and through raw Win32
// calls, so a wrong stored type cannot hide behind a matching conversion on reading. The raw side
// opens a key below HKEY_LOCAL_MACHINE, in the 64-bit view unless told otherwise, and asks only
// for the type; 0xFFFF stands for a key or value that is not there. Each test creates its
// ProgramMachine before it touches the registry. The last test also follows a write into a hive
// file.
DWORD storedType(const wchar_t* key, const wchar_t* name, REGSAM view = KEY_WOW64_64KEY) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, &h) != ERROR_SUCCESS) return 0xFFFF;
  DWORD type = 0xFFFF;
  RegQueryValueExW(h, name, nullptr, &type, nullptr, nullptr);
  RegCloseKey(h);
  return type;
}

}  // namespace

TEST(RegistrySettings, StoresValuesAsQtDoesInTheRegistry) {
  ProgramMachine m;
  // The type is what the registry must hold, and read is what value() gives back. The two
  // QVariants differ where the registry has no matching type: true comes back as the text "true"
  // and 0.5 as "0.5". Bytes contains a zero, so its length of 3 is passed explicitly.
  struct Case {
    const char* name;
    QVariant written;
    DWORD type;
    QVariant read;
  } cases[] = {
      {"Text", QStringLiteral("Velmora \u00e9"), REG_SZ, QStringLiteral("Velmora \u00e9")},
      {"Flag", true, REG_SZ, QStringLiteral("true")},
      {"Int", -5, REG_DWORD, -5},
      {"UInt", 7u, REG_DWORD, 7},
      {"Stamp", qint64(1709647651000), REG_QWORD, qint64(1709647651000)},
      {"Fraction", 0.5, REG_SZ, QStringLiteral("0.5")},
      {"Zero", 0.0, REG_SZ, QStringLiteral("0")},
      {"List", QStringList{QStringLiteral("a"), QStringLiteral("b")}, REG_MULTI_SZ,
       QStringList{QStringLiteral("a"), QStringLiteral("b")}},
      {"Bytes", QByteArray("\x01\x00\xFF", 3), REG_BINARY, QByteArray("\x01\x00\xFF", 3)},
      {"At", QStringLiteral("@at"), REG_SZ, QStringLiteral("@at")},
  };
  {
    // This object lives in its own block, so it is gone before the values are read back through a
    // second one.
    RegistrySettings reg(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\"), RegistrySettings::Registry64Format);
    // The slash in the group name separates nested keys, so the values land in
    // SOFTWARE\Velmora\Probe.
    reg.beginGroup(QStringLiteral("Velmora/Probe"));
    for (const auto& c : cases) reg.setValue(QString::fromLatin1(c.name), c.written);
    EXPECT_EQ(reg.status(), QSettings::NoError);
  }
  // Reaches the same key in another spelling: short root name, forward slashes, and Probe as part
  // of the value name instead of a group.
  RegistrySettings reg(QStringLiteral("HKLM/SOFTWARE/Velmora"), RegistrySettings::Registry64Format);
  for (const auto& c : cases) {
    const std::wstring name = QString::fromLatin1(c.name).toStdWString();
    EXPECT_EQ(storedType(L"SOFTWARE\\Velmora\\Probe", name.c_str()), c.type) << c.name;
    const QVariant v = reg.value(QStringLiteral("Probe/") + QLatin1String(c.name));
    EXPECT_EQ(v, c.read) << c.name << ": " << v.toString().toStdString();
  }
  EXPECT_EQ(reg.value(QStringLiteral("Probe/Missing"), 42).toInt(), 42);
}

TEST(RegistrySettings, GroupsKeysAndRemovalFollowTheRegistry) {
  ProgramMachine m;
  RegistrySettings reg(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"),
                       RegistrySettings::Registry64Format);
  // The part before the last slash names a subkey, created on demand, and the rest names the
  // value.
  reg.setValue(QStringLiteral("VELMORA SSD Quillstone 2.0/currentLangua"), QStringLiteral("de_DE"));
  reg.setValue(QStringLiteral("VELMORA SSD Quillstone 2.0/NoModify"), 1);
  reg.setValue(QStringLiteral("Other/DisplayName"), QStringLiteral("Other"));
  // The groups come back sorted by name, not in the order of creation, and in the case they were
  // created with.
  EXPECT_EQ(reg.childGroups(), (QStringList{QStringLiteral("Other"), QStringLiteral("VELMORA SSD Quillstone 2.0")}));
  // Key lookup ignores case, but the returned list holds plain strings, so a search in it has to
  // ask for that itself.
  EXPECT_TRUE(reg.childGroups().contains(QStringLiteral("Velmora SSD Quillstone 2.0"), Qt::CaseInsensitive));
  EXPECT_EQ(reg.value(QStringLiteral("velmora ssd quillstone 2.0/CURRENTLANGUA")).toString(), QStringLiteral("de_DE"));

  // Opens the key stored as "VELMORA ..."; group() still returns the spelling passed in here.
  reg.beginGroup(QStringLiteral("Velmora SSD Quillstone 2.0"));
  EXPECT_EQ(reg.group(), QStringLiteral("Velmora SSD Quillstone 2.0"));
  EXPECT_EQ(reg.childKeys(), (QStringList{QStringLiteral("currentLangua"), QStringLiteral("NoModify")}));
  EXPECT_TRUE(reg.contains(QStringLiteral("NoModify")));
  reg.remove(QStringLiteral("NoModify"));
  EXPECT_FALSE(reg.contains(QStringLiteral("NoModify")));
  reg.endGroup();
  EXPECT_EQ(reg.group(), QString());

  // Here the name is a subkey, not a value, so the whole key goes, together with its DisplayName.
  reg.remove(QStringLiteral("Other"));
  EXPECT_EQ(reg.childGroups(), QStringList{QStringLiteral("VELMORA SSD Quillstone 2.0")});
}

// One path holds two independent values, 64 and 32, depending on the format. NativeFormat reads
// the 64-bit one here.
TEST(RegistrySettings, ThirtyTwoAndSixtyFourBitFormatsSeeTheirOwnSoftwareKey) {
  ProgramMachine m;
  RegistrySettings(QStringLiteral("HKLM\\SOFTWARE\\Velmora"), RegistrySettings::Registry64Format)
      .setValue(QStringLiteral("View"), 64);
  RegistrySettings(QStringLiteral("HKLM\\SOFTWARE\\Velmora"), RegistrySettings::Registry32Format)
      .setValue(QStringLiteral("View"), 32);
  EXPECT_EQ(RegistrySettings(QStringLiteral("HKLM\\SOFTWARE\\Velmora"), RegistrySettings::NativeFormat)
                .value(QStringLiteral("View"))
                .toInt(),
            64);
  EXPECT_EQ(RegistrySettings(QStringLiteral("HKLM\\SOFTWARE\\Velmora"), RegistrySettings::Registry32Format)
                .value(QStringLiteral("View"))
                .toInt(),
            32);
  // Seen from the 64-bit view, the value written in the 32-bit format lies under WOW6432Node.
  EXPECT_EQ(storedType(L"SOFTWARE\\WOW6432Node\\Velmora", L"View"), static_cast<DWORD>(REG_DWORD));
}

TEST(RegistrySettings, UnknownRootReadsDefaultsAndRefusesWrites) {
  ProgramMachine m;
  RegistrySettings reg(QStringLiteral("HKEY_NOWHERE\\SOFTWARE"), RegistrySettings::Registry64Format);
  // The unknown root is reported right after construction, before any read or write.
  EXPECT_EQ(reg.status(), QSettings::AccessError);
  EXPECT_EQ(reg.value(QStringLiteral("x"), QStringLiteral("default")).toString(), QStringLiteral("default"));
  reg.setValue(QStringLiteral("x"), 1);
  EXPECT_TRUE(reg.childGroups().isEmpty());
  // The refused write must not land under HKEY_LOCAL_MACHINE instead.
  EXPECT_EQ(storedType(L"SOFTWARE", L"x"), 0xFFFFu);
}

TEST(RegistrySettings, ReadsAndWritesAHiveLoadedUnderTheUsersKey) {
  ProgramMachine m;
  // A SYSTEM hive file as a copied Windows volume holds it.
  const auto file = m.machine()->stateDir() / "SYSTEM.copy";
  ASSERT_TRUE(sim::writeHive(file, sim::presetHive("SYSTEM")));
  ASSERT_EQ(RegLoadKeyW(HKEY_USERS, L"mytest", platform::widen(file.string()).c_str()), ERROR_SUCCESS);
  {
    // The block closes this object before the unload, since RegUnLoadKeyW fails while a key of the
    // hive is still open.
    RegistrySettings reg(QStringLiteral("HKU\\mytest\\ControlSet001\\Services\\stornvme"),
                         RegistrySettings::Registry64Format);
    // The default of -99 differs from the preset's 3, so a missing value cannot pass for a real
    // one.
    EXPECT_EQ(reg.value(QStringLiteral("Start"), -99).toInt(), 3);
    reg.setValue(QStringLiteral("Start"), 0);
    EXPECT_EQ(reg.value(QStringLiteral("Start"), -1).toInt(), 0);
    EXPECT_EQ(reg.value(QStringLiteral("Missing"), -99).toInt(), -99);
  }
  ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, L"mytest"), ERROR_SUCCESS);
  RegistrySettings gone(QStringLiteral("HKU\\mytest\\ControlSet001\\Services\\stornvme"),
                        RegistrySettings::Registry64Format);
  // With the hive unloaded the path no longer exists, and the read falls back to the default.
  EXPECT_EQ(gone.value(QStringLiteral("Start"), -99).toInt(), -99);
  sim::HiveKey hive;
  // Reads the file itself, which shows that the write reached the hive on disk and not just the
  // loaded copy.
  ASSERT_TRUE(sim::readHive(file, hive));
  const auto* start = hive.find("ControlSet001\\Services\\stornvme")->value("Start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->type, static_cast<uint32_t>(REG_DWORD));
  // The int 0 is stored as a four-byte REG_DWORD, replacing the 3 from the preset.
  EXPECT_EQ(start->data, (std::vector<uint8_t>{0, 0, 0, 0}));
}
