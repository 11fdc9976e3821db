#include "DataMiningMgr.h"

#include <QDateTime>
#include <QDebug>

#include "AppFolders.h"
#include "ChildProcess.h"
#include "InstallationController.h"
#include "RegistrySettings.h"
#include "platform/win32.h"

namespace {

DataMiningMgr* g_manager = nullptr;
std::function<QList<NetworkInterfaceFacts>()> g_interfaces;

// The analytics user id preset in the build: 254 "?", of which only the part before the first "?"
// counts (empty as built).
const QString& presetIdentity() {
  static const QString preset(DataMiningMgr::kPresetIdentityLength, QLatin1Char('?'));
  return preset;
}

constexpr int kCommandWaitMs = 30000;

// A stored truth value: text other than empty, "0" or "false" (any case) is true; a number is
// true when not 0.
bool truthOf(const QVariant& v) {
  if (v.type() == QVariant::String) {
    const QString t = v.toString();
    return !t.isEmpty() && t != QLatin1String("0") && t.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
  }
  return v.toLongLong() != 0;
}

QString cutAtQuestionMark(const QString& text) {
  const int at = text.indexOf(QLatin1Char('?'));
  return at < 0 ? text : text.left(at);
}

QString powershell() {
  return ChildProcess::systemProgram(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe"));
}

}  // namespace

DataMiningMgr* DataMiningMgr::instance() {
  if (!g_manager) new DataMiningMgr;
  return g_manager;
}

void DataMiningMgr::destroy() {
  delete g_manager;
  g_manager = nullptr;
}

DataMiningMgr::~DataMiningMgr() {
  // A lookup still running goes with its manager (its destructor waits for a parse on the pool);
  // its result, an event of the lookup, is then never delivered.
  delete lookup_;
  if (g_manager == this) g_manager = nullptr;
}

void DataMiningMgr::setInterfaceSource(std::function<QList<NetworkInterfaceFacts>()> source) {
  g_interfaces = std::move(source);
}

DataMiningMgr::DataMiningMgr()
    : mpid_(presetIdentity()), location_(std::make_unique<ipregistry::IpRegistry::Location>()) {
  g_manager = this;
  InstallationController* controller = InstallationController::instance(0);
  RegistrySettings machine(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE"), RegistrySettings::Registry64Format);
  machine.beginGroup(QStringLiteral("Velmora"));
  machine.beginGroup(controller->appName());
  if (!machine.childGroups().contains(QStringLiteral("Privacy"), Qt::CaseInsensitive)) {
    controller->setIsNewInstall(true);
  } else {
    controller->setIsNewInstall(false);
    machine.beginGroup(QStringLiteral("Privacy"));
    dataSharingEnabled_ = truthOf(machine.value(QStringLiteral("DataSharingEnabled"), false));
    dataSharingEnabledTimestamp_ = machine.value(QStringLiteral("DataSharingEnabledTimestamp"), QString()).toString();
#ifndef BUILD_UNINSTALLER
    location_->city = machine.value(QStringLiteral("city_name"), QString()).toString();
    location_->accuracy = machine.value(QStringLiteral("accuracy"), QString()).toString();
    location_->locationSource = machine.value(QStringLiteral("location_source"), QString()).toString();
    location_->dmaCode = machine.value(QStringLiteral("dma_code"), QString()).toString();
    location_->postal = machine.value(QStringLiteral("postal_code"), QString()).toString();
    location_->regionCode = machine.value(QStringLiteral("region_code"), QString()).toString();
    location_->countryCode = machine.value(QStringLiteral("country_code"), QString()).toString();
    location_->longitude = machine.value(QStringLiteral("longitude"), 0).toDouble();
    location_->latitude = machine.value(QStringLiteral("latitude"), 0).toDouble();
#endif
    mpid_ = cutAtQuestionMark(mpid_);
    if (mpid_.isEmpty()) mpid_ = machine.value(QStringLiteral("mpid"), QString()).toString();
    machine.endGroup();
    showDataCollection_ = !dataSharingEnabled_;  // nothing is bound yet: no signal
    setLegalAreaDetected(true);
  }
  machine.endGroup();
  machine.endGroup();
#ifndef BUILD_UNINSTALLER
  if (controller->mode() == 0 && !legalAreaDetected_) {
    const auto settings = ipregistry::IpRegistry::Settings::load();
    lookup_ = new ipregistry::IpRegistry(settings.apiKey, nullptr);
    connect(lookup_, &ipregistry::IpRegistry::finished, this, &DataMiningMgr::onLocationResult);
    lookup_->actualize();
    return;
  }
#endif
  if (!legalAreaDetected_) setLegalAreaDetected(true);
}

void DataMiningMgr::onLocationResult(const ipregistry::IpRegistry::Result& result) {
  if (const auto* l = std::get_if<ipregistry::IpRegistry::Location>(&result)) {
    const bool ask = ipregistry::IpRegistry::countryCheck(l->countryName) == 2;
    setLegalAreaDetected(true);
    setShowDataCollection(ask);
    if (!l->countryCode.isEmpty()) location_->countryCode = l->countryCode;
    if (!l->regionCode.isEmpty()) location_->regionCode = l->regionCode;
    if (!l->city.isEmpty()) location_->city = l->city;
    if (!l->postal.isEmpty()) location_->postal = l->postal;
    if (l->longitude) location_->longitude = l->longitude;
    if (l->latitude) location_->latitude = l->latitude;
    location_->locationSource = QStringLiteral("ip_lookup");
    location_->dmaCode = QStringLiteral("0");
    location_->accuracy = QStringLiteral("0");
  } else {
    setLegalAreaDetected(true);
    setShowDataCollection(true);
  }
  if (lookup_) {
    lookup_->deleteLater();
    lookup_ = nullptr;
  }
}

void DataMiningMgr::setDataSharingEnabled(bool on) {
  if (on == dataSharingEnabled_) return;
  dataSharingEnabled_ = on;
  // Switching off keeps the time consent was given.
  if (on) dataSharingEnabledTimestamp_ = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
  emit dataSharingEnabledChanged();
}

void DataMiningMgr::setShowDataCollection(bool on) {
  if (on == showDataCollection_) return;
  showDataCollection_ = on;
  emit showDataCollectionChanged();
}

void DataMiningMgr::setLegalAreaDetected(bool on) {
  if (on == legalAreaDetected_) return;
  legalAreaDetected_ = on;
  emit legalAreaDetectedChanged();
}

void DataMiningMgr::setAgreeEULA_TOS_PP(bool on) {
  if (on == agreeEULA_TOS_PP_) return;
  agreeEULA_TOS_PP_ = on;
  emit agreeEULA_TOS_PPChanged();
}

QString DataMiningMgr::deviceId() {
  if (!deviceId_.isEmpty()) return deviceId_;
  const QString address = firstHardwareAddress(g_interfaces ? g_interfaces() : machineNetworkInterfaces());
  QString serial;
  ChildProcess process;
  if (process.start(powershell(),
                    {QStringLiteral("-C"), QStringLiteral("(get-partition -DriveLetter C | get-disk).SerialNumber")})) {
    process.waitForReadyRead(kCommandWaitMs);
    serial = QString::fromUtf8(process.readAll()).trimmed();
  }
  deviceId_ = machineIdentity(address, serial);
  return deviceId_;
}

void DataMiningMgr::systemInfo() {
  ChildProcess process;
  if (!process.start(powershell(), {QStringLiteral("-C"), QStringLiteral("systeminfo")})) return;
  process.waitForFinished(kCommandWaitMs);
  const QStringList lines = QString::fromUtf8(process.readAll()).split(QStringLiteral("\r\n"));
  // The fourth line is the version, taken by place, not by its label, which the display
  // language names.
  if (lines.size() < 4) return;
  const QString line = lines.at(3);
  const QString version = line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
  osBuildNumber_ = version.split(QLatin1Char(' ')).last();
}

QString DataMiningMgr::processorArchitecture() {
  if (processorArchitecture_.isEmpty())
    processorArchitecture_ = environmentText(QStringLiteral("PROCESSOR_ARCHITECTURE"));
  return processorArchitecture_;
}

QJsonObject DataMiningMgr::locationJson() const {
#ifdef BUILD_UNINSTALLER
  return {};
#else
  const auto& l = *location_;
  return QJsonObject{{"latitude", l.latitude.value_or(0)},
                     {"longitude", l.longitude.value_or(0)},
                     {"country_code", l.countryCode},
                     {"region_code", l.regionCode},
                     {"postal_code", l.postal},
                     {"dma_code", l.dmaCode},
                     {"location_source", l.locationSource},
                     {"city_name", l.city},
                     {"accuracy", l.accuracy}};
#endif
}
