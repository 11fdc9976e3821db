// Before any Qt header: Qt's "slots" keyword would take the controller's member of that name.
#include "sim/NvmeController.h"

#include "MakerServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSettings>

#include <memory>

#include "AppSettings.h"
#include "MachineRoots.h"
#include "XmlSettingsFormat.h"

namespace sim {

namespace {

const char kHostKey[] = "DownloadSettings/download_host";
const char kFirmwareFolder[] = "/software/SSD_Quillstone/FW_Update/";
const char kRootName[] = "maker-server";
const char kNoteName[] = "maker-server.json";
constexpr size_t kImageBytes = 256 * 1024;

// The program's settings file on the machine in use (AppSettings points the format at its folder).
std::unique_ptr<QSettings> programSettings() {
  AppSettings here;
  return std::make_unique<QSettings>(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"),
                                     QStringLiteral("Qsten2"));
}

QString notePath(const std::filesystem::path& stateDir) {
  return QString::fromStdString((stateDir / kNoteName).string());
}

QJsonObject readNote(const std::filesystem::path& stateDir) {
  QFile file(notePath(stateDir));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

bool writeNote(const std::filesystem::path& stateDir, const QJsonObject& note) {
  QSaveFile file(notePath(stateDir));
  return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(note).toJson()) >= 0 && file.commit();
}

QByteArray bytes(const std::vector<uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

}  // namespace

QByteArray MakerServer::catalogue() {
  // The NVMe drives of the older firmware are offered the new one. The SATA models are listed
  // (their tools are the maker's) with no offer: the firmware update of a SATA drive is not built.
  return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<FirmwareCatalogue>
  <Firmware Version="%1" URL="%1.bin" DisplayVersion="%1" SequenceNumber="2">
    <AppliesTo ModelPattern="Velmora VN780 2TB" SerialPattern=".*" VersionPattern="VN7R2B.*"/>
  </Firmware>
  <Firmware Version="VS5R1A04" URL="VS5R1A04.bin" DisplayVersion="VS5R1A04" SequenceNumber="1">
    <AppliesTo ModelPattern="Velmora VS560 1TB" SerialPattern=".*" VersionPattern="VS5R0.*"/>
    <AppliesTo ModelPattern="Velmora VS560 500GB" SerialPattern=".*" VersionPattern="VS5R0.*"/>
  </Firmware>
</FirmwareCatalogue>
)")
      .arg(QLatin1String(kNvmeFirmware))
      .toUtf8();
}

QByteArray MakerServer::nvmeImage() {
  return bytes(makeFirmwareImage(kNvmeFirmware, kImageBytes));
}

MakerServer::MakerServer(const std::filesystem::path& stateDir) : stateDir_(stateDir) {
  if (!server_.error().isEmpty()) {
    error_ = server_.error();
    return;
  }
  const QString folder = QLatin1String(kFirmwareFolder);
  server_.serve(folder + QStringLiteral("firmware_v2.xml"), {200, catalogue()});
  server_.serve(folder + QLatin1String(kNvmeFirmware) + QStringLiteral(".bin"), {200, nvmeImage()});
  server_.serve(folder + QStringLiteral("VS5R1A04.bin"), {200, bytes(makeFirmwareImage("VS5R1A04", kImageBytes))});
  if (!installTrustedRoot(stateDir_, QLatin1String(kRootName), server_.caCertificate())) {
    error_ = QStringLiteral("cannot write the machine's trusted root");
    return;
  }
  pointTheProgramHere();
}

MakerServer::~MakerServer() {
  if (!host_.isEmpty()) putTheProgramBack();
  removeTrustedRoot(stateDir_, QLatin1String(kRootName));
}

void MakerServer::pointTheProgramHere() {
  auto settings = programSettings();
  QJsonObject note = readNote(stateDir_);
  const QVariant current = settings->value(QLatin1String(kHostKey));
  // A note whose host is still set is from a server that did not end in order: the value before
  // it is the one to keep.
  if (note.isEmpty() || current.toString() != note.value(QStringLiteral("host")).toString()) {
    note = QJsonObject{};
    if (current.isValid()) note.insert(QStringLiteral("before"), current.toString());
  }
  host_ = server_.hostAndPort();
  note.insert(QStringLiteral("host"), host_);
  if (!writeNote(stateDir_, note)) {
    host_.clear();
    error_ = QStringLiteral("cannot write the note of the program's download host");
    return;
  }
  settings->setValue(QLatin1String(kHostKey), host_);
  settings->sync();
  if (settings->status() != QSettings::NoError) error_ = QStringLiteral("cannot write the program's settings file");
}

void MakerServer::putTheProgramBack() {
  auto settings = programSettings();
  const QJsonObject note = readNote(stateDir_);
  // Someone else set the host meanwhile: theirs stays.
  if (settings->value(QLatin1String(kHostKey)).toString() == host_) {
    if (note.contains(QStringLiteral("before")))
      settings->setValue(QLatin1String(kHostKey), note.value(QStringLiteral("before")).toString());
    else
      settings->remove(QLatin1String(kHostKey));
    settings->sync();
  }
  QFile::remove(notePath(stateDir_));
}

}  // namespace sim
