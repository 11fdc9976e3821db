// The facts about the computer that the app-open event carries: firmware, processor, mainboard
// and memory read through WMI, the Windows version and edition, and the interface language.
// Each provider gathers into its own fields and writes flat text members; one without data
// writes nothing.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <memory>
#include <vector>

namespace DataCollection {

class IHardwareProvider {
 public:
  virtual ~IHardwareProvider() = default;
  virtual bool collect() = 0;
  virtual QJsonObject toJson() const = 0;
  virtual bool hasData() const = 0;
};

class ISystemInfoProvider {
 public:
  virtual ~ISystemInfoProvider() = default;
  virtual bool collect() = 0;
  virtual QJsonObject toJson() const = 0;
  virtual bool hasData() const = 0;
};

class BiosInfoProvider : public IHardwareProvider {
 public:
  bool collect() override;
  QJsonObject toJson() const override;
  bool hasData() const override { return dataCollected; }

  QString biosVersion;
  QString biosMode;  // "UEFI" or "Legacy"

 private:
  bool dataCollected = false;
};

class CpuInfoProvider : public IHardwareProvider {
 public:
  bool collect() override;
  QJsonObject toJson() const override;
  bool hasData() const override { return dataCollected; }

  QString name;

 private:
  bool dataCollected = false;
};

class MotherboardInfoProvider : public IHardwareProvider {
 public:
  bool collect() override;
  QJsonObject toJson() const override;
  bool hasData() const override { return dataCollected; }

  QString manufacturer;
  QString product;

 private:
  bool dataCollected = false;
};

struct MemoryModuleInfo {
  QString manufacturer;
  QString partNumber;
  quint64 capacity = 0;              // bytes
  quint32 configuredClockSpeed = 0;  // MHz
};

class RamInfoProvider : public IHardwareProvider {
 public:
  bool collect() override;
  // Only the first module is described.
  QJsonObject toJson() const override;
  bool hasData() const override { return dataCollected; }

  QList<MemoryModuleInfo> modules;

 private:
  bool dataCollected = false;
};

class OsInfoProvider : public ISystemInfoProvider {
 public:
  bool collect() override;
  QJsonObject toJson() const override;
  bool hasData() const override { return dataCollected; }

  QString kernelVersion;
  QString edition;  // "Microsoft " and the product name

 private:
  bool dataCollected = false;
};

class AppInfoProvider : public ISystemInfoProvider {
 public:
  bool collect() override;
  QJsonObject toJson() const override;
  bool hasData() const override { return dataCollected; }

  QString language;

 private:
  bool dataCollected = false;
};

// A set of providers run together: collect() runs every one (true when any had data), toJson()
// merges the members of those with data, a later provider's key replacing an earlier one's.
template <class Provider>
class ProviderSet {
 public:
  bool collect() {
    bool any = false;
    for (auto& p : providers)
      if (p->collect()) any = true;
    return any;
  }
  QJsonObject toJson() const {
    QJsonObject out;
    for (const auto& p : providers) {
      if (!p->hasData()) continue;
      const QJsonObject members = p->toJson();
      for (auto it = members.begin(); it != members.end(); ++it) out.insert(it.key(), it.value());
    }
    return out;
  }

 protected:
  std::vector<std::unique_ptr<Provider>> providers;
};

class HardwareInfoProviders : public ProviderSet<IHardwareProvider> {
 public:
  HardwareInfoProviders();  // BIOS, CPU, mainboard, memory
};

class SystemInfoProviders : public ProviderSet<ISystemInfoProvider> {
 public:
  SystemInfoProviders();  // operating system, application
};

// The edition the registry names: "Microsoft " and its product name, where "Windows 10" becomes
// "Windows 11" from build 22000 on (Windows 11 kept the old product name). Empty when the
// registry holds no product name.
QString windowsEdition();

}  // namespace DataCollection
