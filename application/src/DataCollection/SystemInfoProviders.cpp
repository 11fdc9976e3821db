#include "SystemInfoProviders.h"

#include <QSysInfo>

#include "AppSettings.h"
#include "RegistrySettings.h"
#include "WmiQuery.h"

namespace DataCollection {

namespace {

// 1 / 2^30: bytes to GiB.
constexpr double kBytesToGiB = 9.313225746154785e-10;
constexpr int kFirstWindows11Build = 22000;

// The firmware answers a variable request on a UEFI computer (even if only to refuse it for lack
// of privilege); a legacy BIOS has no variable services at all.
QString bootMode() {
  char buffer[1] = {0};
  GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", buffer, 1);
  return GetLastError() == ERROR_INVALID_FUNCTION ? QStringLiteral("Legacy") : QStringLiteral("UEFI");
}

bool readUInt64(IWbemClassObject* object, const wchar_t* name, quint64& value) {
  VARIANT v;
  VariantInit(&v);
  bool read = false;
  if (SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr))) {
    if (v.vt == VT_BSTR && v.bstrVal) {
      value = QString::fromWCharArray(v.bstrVal, static_cast<int>(SysStringLen(v.bstrVal))).toULongLong(&read);
      if (!read) value = 0;
    } else if (v.vt == VT_I8 || v.vt == VT_UI8) {
      value = v.ullVal;
      read = true;
    }
  }
  VariantClear(&v);
  return read;
}

bool readUInt32(IWbemClassObject* object, const wchar_t* name, quint32& value) {
  VARIANT v;
  VariantInit(&v);
  bool read = false;
  if (SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr)) && (v.vt == VT_I4 || v.vt == VT_UI4)) {
    value = v.ulVal;
    read = true;
  }
  VariantClear(&v);
  return read;
}

}  // namespace

bool BiosInfoProvider::collect() {
  const QStringList v =
      readFirstObjectStrings(QStringLiteral("SELECT SMBIOSBIOSVersion FROM Win32_BIOS"), {"SMBIOSBIOSVersion"});
  if (!v.isEmpty()) biosVersion = v.at(0);
  biosMode = bootMode();
  dataCollected = !biosVersion.isEmpty();
  return dataCollected;
}

QJsonObject BiosInfoProvider::toJson() const {
  if (!dataCollected) return {};
  return {{"bios_version", biosVersion}, {"bios_mode", biosMode}};
}

bool CpuInfoProvider::collect() {
  const QStringList v = readFirstObjectStrings(QStringLiteral("SELECT Name FROM Win32_Processor"), {"Name"});
  if (!v.isEmpty()) name = v.at(0);
  dataCollected = !name.isEmpty();
  return dataCollected;
}

QJsonObject CpuInfoProvider::toJson() const {
  if (!dataCollected) return {};
  return {{"cpu_name", name}};
}

bool MotherboardInfoProvider::collect() {
  const QStringList v = readFirstObjectStrings(QStringLiteral("SELECT Manufacturer, Product FROM Win32_BaseBoard"),
                                               {"Manufacturer", "Product"});
  if (v.size() == 2) {
    manufacturer = v.at(0);
    product = v.at(1);
  }
  dataCollected = !manufacturer.isEmpty() || !product.isEmpty();
  return dataCollected;
}

QJsonObject MotherboardInfoProvider::toJson() const {
  if (!dataCollected) return {};
  return {{"motherboard_manufacturer", manufacturer}, {"motherboard_model", product}};
}

bool RamInfoProvider::collect() {
  WmiQuery wmi;
  IEnumWbemClassObject* items = nullptr;
  if (wmi.isReady() &&
      wmi.execQuery(
          QStringLiteral("SELECT Manufacturer, PartNumber, Capacity, ConfiguredClockSpeed FROM Win32_PhysicalMemory"),
          &items)) {
    for (;;) {
      IWbemClassObject* object = nullptr;
      ULONG returned = 0;
      if (FAILED(items->Next(WBEM_INFINITE, 1, &object, &returned)) || returned == 0 || !object) break;
      MemoryModuleInfo m;
      if (readStringProperty(object, L"Manufacturer", m.manufacturer)) m.manufacturer = m.manufacturer.trimmed();
      if (readStringProperty(object, L"PartNumber", m.partNumber)) m.partNumber = m.partNumber.trimmed();
      readUInt64(object, L"Capacity", m.capacity);
      readUInt32(object, L"ConfiguredClockSpeed", m.configuredClockSpeed);
      object->Release();
      modules.append(m);
    }
    items->Release();
  }
  dataCollected = !modules.isEmpty();
  return dataCollected;
}

QJsonObject RamInfoProvider::toJson() const {
  if (!dataCollected) return {};
  const MemoryModuleInfo& m = modules.first();
  return {{"ram_manufacturer", m.manufacturer},
          {"ram_part_number", m.partNumber},
          {"ram_capacity", QString::number(static_cast<double>(m.capacity) * kBytesToGiB, 'f', 2) + " GB"},
          {"ram_configured_speed", QString::number(m.configuredClockSpeed) + " MHz"}};
}

QString windowsEdition() {
  RegistrySettings registry(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"),
                            RegistrySettings::Registry64Format);
  if (!registry.childKeys().contains(QStringLiteral("ProductName"), Qt::CaseSensitive)) return {};
  QString product = registry.value(QStringLiteral("ProductName"), QString()).toString();
  const int build = registry.value(QStringLiteral("CurrentBuild"), 0).toInt();
  if (build >= kFirstWindows11Build)
    product.replace(QStringLiteral("Windows 10"), QStringLiteral("Windows 11"), Qt::CaseSensitive);
  return QStringLiteral("Microsoft ") + product;
}

bool OsInfoProvider::collect() {
  kernelVersion = QSysInfo::kernelVersion();
  edition = windowsEdition();
  dataCollected = !kernelVersion.isEmpty() || !edition.isEmpty();
  return dataCollected;
}

QJsonObject OsInfoProvider::toJson() const {
  if (!dataCollected) return {};
  return {{"os_version", kernelVersion}, {"os_win_edition", edition}};
}

bool AppInfoProvider::collect() {
  language = AppSettings::instance()->currentLanguage();
  dataCollected = !language.isEmpty();
  return dataCollected;
}

QJsonObject AppInfoProvider::toJson() const {
  if (!dataCollected) return {};
  return {{"appLanguage", language}};
}

HardwareInfoProviders::HardwareInfoProviders() {
  providers.push_back(std::make_unique<BiosInfoProvider>());
  providers.push_back(std::make_unique<CpuInfoProvider>());
  providers.push_back(std::make_unique<MotherboardInfoProvider>());
  providers.push_back(std::make_unique<RamInfoProvider>());
}

SystemInfoProviders::SystemInfoProviders() {
  providers.push_back(std::make_unique<OsInfoProvider>());
  providers.push_back(std::make_unique<AppInfoProvider>());
}

}  // namespace DataCollection
