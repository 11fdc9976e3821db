#include "FwController.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "BaseEvent.h"
#include "DataCollector.h"
#include "DataStorage.h"
#include "DiskManager.h"
#include "Downloader.h"
#include "DriveInfo.h"
#include "Events.h"
#include "FirmwareUpdateCmd.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "UpdateFiles.h"
#include "platform/win32.h"

namespace {

constexpr uint kUsbBusType = 7;  // BusTypeUsb
const char* const kMakerUsbModels[] = {"KLU", "QRZ", "KNU", "KMU"};

bool isMakerUsbModel(const QString& model) {
  for (const char* m : kMakerUsbModels)
    if (model.contains(QLatin1String(m), Qt::CaseSensitive)) return true;
  return false;
}

FwController::TelemetrySink collectorSink() {
  return {[] { return DataCollection::DataCollector::instance()->isDataSharingEnabled(); },
          [](DataCollection::BaseEvent* event) { DataCollection::DataCollector::instance()->sendEvent(event, false); }};
}

FwController::TelemetrySink& telemetrySink() {
  static FwController::TelemetrySink sink = collectorSink();
  return sink;
}

}  // namespace

// --- FwDeviceInfo ---

FwDeviceInfo::FwDeviceInfo(const QString& modelNumber, const QString& serial, const QString& versionFW,
                           const QString& configurationId, qint64 sizeGB, bool isUSB, bool supported, QObject* parent)
    : QObject(parent),
      modelNumber_(modelNumber),
      serial_(serial),
      versionFW_(versionFW),
      configurationId_(configurationId),
      sizeGB_(sizeGB),
      isUSB_(isUSB),
      supported_(supported) {}

FwDeviceInfo::~FwDeviceInfo() = default;

void FwDeviceInfo::setIsInstalled(bool value) {
  if (isInstalled_ == value) return;
  isInstalled_ = value;
  emit dataChanged();
}

QString FwDeviceInfo::nameDisk() const {
  return diskIndex_ < 0 ? QString() : QCoreApplication::translate("DriveModel", "Disk %1").arg(diskIndex_);
}

void FwDeviceInfo::setDiskIndex(int index) {
  if (diskIndex_ == index) return;
  diskIndex_ = index;
  emit dataChanged();
}

void FwDeviceInfo::setIsUSB(bool value) {
  if (isUSB_ == value) return;
  isUSB_ = value;
  emit isUSBChanged();
}

void FwDeviceInfo::setIsUASP(bool value) {
  if (isUASP_ == value) return;
  isUASP_ = value;
  emit isUASPChanged();
}

void FwDeviceInfo::setIsQRZorKLu(bool value) {
  if (isQRZorKLu_ == value) return;
  isQRZorKLu_ = value;
  emit isQRZorKLuChanged();
}

void FwDeviceInfo::setPackage(const FwPkgInfo& package) {
  package_.Version = package.Version;
  package_.URL = package.URL;
  package_.DisplayVersion = package.DisplayVersion;
  package_.SequenceNumber = package.SequenceNumber;
  // The rules stay the catalogue's: the drive's copy outlives it when a new catalogue is read.
  package_.children.clear();
  emit dataChanged();
}

QTemporaryFile* FwDeviceInfo::packageFile() {
  if (!packageFile_) packageFile_ = new QTemporaryFile(this);
  return packageFile_;
}

void FwDeviceInfo::onDownloadFinished(bool success) {
  // The progress model listens to the shared downloader too: a later transfer (another drive's
  // package, the software installer) must not move this drive's progress.
  Downloader* downloader = Downloader::instance();
  downloader->disconnect(this);
  downloader->disconnect(&progressModel_);
  downloaded_ = success && packageFile_ && packageFile_->size() > 0;
  downloadedSize_ = downloaded_ ? packageFile_->size() : -1;
  progressModel_.onFinished(success ? 0 : 1, QString(), QString());
  emit finished(success);
}

void FwDeviceInfo::onInstallFinished(qlonglong resultCode, const QString& reason) {
  progressModel_.onFinished(resultCode, reason, QString());
  setIsInstalled(resultCode == 0);
  emit finished(resultCode == 0);
}

// --- FwController ---

void FwController::setTelemetrySink(TelemetrySink sink) {
  telemetrySink() = sink.send ? std::move(sink) : collectorSink();
}

FwController::FwController(QObject* parent) : QObject(parent), notifications_(NotificationsController::instance()) {}

FwController::~FwController() {
  qDeleteAll(drives_);
  for (const QPointer<FwDeviceInfo>& d : orphans_) delete d.data();
  delete catalogueFile_;
}

QVariant FwController::model() const {
  FwDeviceInfo* drive = driveAt(driveSelection_);
  return drive ? QVariant::fromValue(drive) : QVariant();
}

void FwController::setDriveSelection(int index) {
  driveSelection_ = index;
  emit modelChanged();
}

bool FwController::internetAvailable() const {
  DWORD flags = 0;
  return InternetGetConnectedState(&flags, 0) == TRUE;
}

FwDeviceInfo* FwController::driveAt(qint64 position) const {
  // The list shrinks after a rescan: a position from before it may be gone.
  if (position < 0 || position >= drives_.size()) return nullptr;
  return drives_[static_cast<int>(position)];
}

Downloader* FwController::downloader() {
  if (!downloader_) downloader_ = Downloader::instance();
  return downloader_;
}

void FwController::downloadXml() {
  catalogueLoading_ = true;
  Downloader* d = downloader();
  const QUrl url =
      firmwareUrl_.isEmpty() ? Downloader::firmwareUrl(QStringLiteral("firmware_v2.xml")) : QUrl(firmwareUrl_);
  if (!catalogueFile_) catalogueFile_ = new QTemporaryFile;
  // Which catalogue is asked for: the maker's, or the one --fwurl named.
  qDebug().noquote() << "FwController::downloadXml" << url.toString();
  // The downloader refuses a new target while another transfer runs; the catalogue then ends
  // as a failed download, and a later update check asks again.
  if (!d->setTarget(catalogueFile_, url)) {
    qWarning() << "FwController::downloadXml: the downloader is busy";
    endXmlDownload(false);
    return;
  }
  connect(d, &Downloader::finished, this, &FwController::onXmlDownloadFinished);
  if (!d->start()) {
    qWarning() << "FwController::downloadXml: the download did not start";
    endXmlDownload(false);
  }
}

void FwController::onXmlDownloadFinished(bool success) {
  endXmlDownload(success);
}

void FwController::endXmlDownload(bool success) {
  catalogueLoading_ = false;
  QStringList names;
  if (success && catalogueFile_) {
    // Read through a file of its own: a closed QTemporaryFile reopens its handle where the
    // download left it, at the end.
    QFile file(catalogueFile_->fileName());
    pkgMgr_.load(*FwPkgMgr::xmlReader(), file, &names);
  }
  if (catalogueFile_) {
    catalogueFile_->close();
    delete catalogueFile_;
    catalogueFile_ = nullptr;
  }
  emit scanXmlFinished(names);
  if (downloader_) downloader_->disconnect(this);
}

void FwController::updateDeviceList() {
  // A drive whose package is downloading or installing stays, with its package file and its
  // progress: the downloader writes into that file, the firmware command reads it, and the
  // outcome must still reach the window.
  QVector<FwDeviceInfo*> busy;
  for (FwDeviceInfo* d : drives_) {
    if (d->progressModel()->isRunning())
      busy.append(d);
    else
      delete d;
  }
  drives_.clear();
  notifications_->removeFirmwareActions();
  const QVector<DriveInfo*> stored = DataStorage::instance()->drives();
  for (DriveInfo* d : stored) {
    const auto kept = std::find_if(busy.begin(), busy.end(), [d](FwDeviceInfo* b) {
      return !b->serial().isEmpty() && b->serial() == d->serialNumber();
    });
    if (kept != busy.end()) {
      (*kept)->setDiskIndex(static_cast<int>(drives_.size()));
      drives_.append(*kept);
      busy.erase(kept);
      continue;
    }
    const QString model = d->modelNumber();
    auto* drive = new FwDeviceInfo(model, d->serialNumber(), d->currentFwVersion(), d->configureId(),
                                   static_cast<qint64>(d->capacity() >> 21), d->bustype() == kUsbBusType,
                                   d->supportedFeatures() != 0);
    const bool makerUsb = isMakerUsbModel(model);
    drive->setIsUASP(d->specVersion() == QLatin1String("UASP") && !makerUsb);
    if (makerUsb) drive->setIsUSB(true);
    drive->setIsQRZorKLu(makerUsb);
    drive->setDiskIndex(static_cast<int>(drives_.size()));
    drives_.append(drive);
  }
  // A busy drive the new list no longer holds goes once its run has ended.
  for (FwDeviceInfo* d : busy) {
    connect(d, &FwDeviceInfo::finished, d, &QObject::deleteLater);
    orphans_.append(d);
  }
}

bool FwController::checkForUpdate() {
  if (pkgMgr_.packages().isEmpty()) {
    if (catalogueLoading_ || !internetAvailable() || downloader()->isLoading()) return false;
    downloader_->disconnect(this);
    downloadXml();
    return false;
  }
  if (drives_.isEmpty() || !pkgMgr_.matchDevices(drives_)) {
    emit QuillstoneController::instance()->reloadFinished();
    return true;
  }
  for (int i = 0; i < drives_.size(); ++i) {
    FwDeviceInfo* drive = drives_[i];
    if (drive->modelNumber().isEmpty()) continue;
    FwPkgInfo* package = pkgMgr_.matches().value(static_cast<quint32>(i), nullptr);
    if (!package || package->DisplayVersion == drive->versionFW()) continue;
    drive->setPackage(*package);
    notifications_->pushActionNotification(
        tr("Update available: %1 (Disk %2).").arg(drive->modelNumber()).arg(i),
        tr("The new version %1 is available for download.").arg(drive->newVersionFW()),
        Notification::Update_Notification, QStringLiteral("qrc:/ui/Delegates/UpdateNotificationDelegate.qml"),
        // Two drives of one model may share their serial (an enclosure reports its drive's): each
        // offer is told apart by its disk too.
        ActionNotification::FirmwareUpdate, i, drive->serial() + QStringLiteral(" Disk %1").arg(i));
  }
  emit QuillstoneController::instance()->reloadFinished();
  return true;
}

void FwController::downloadPackage() {
  FwDeviceInfo* drive = driveAt(driveSelection_);
  if (!drive) return;
  Downloader* d = downloader();
  ProgressModel* progress = drive->progressModel();
  const FwPkgInfo package = drive->package();
  // The name becomes a file of ours at the installation: a name the server sent that is not a
  // plain file name is refused before anything is downloaded.
  if (UpdateFiles::plainFileName(package.URL).isEmpty()) {
    qWarning() << "FwController::downloadPackage: refused package file name" << package.URL;
    progress->start(true);
    drive->onDownloadFinished(false);
    return;
  }
  // Whatever the file held before is no package once a new transfer starts.
  drive->forgetDownload();
  if (!d->setTarget(drive->packageFile(), Downloader::firmwareUrl(package.URL))) {
    qWarning() << "FwController::downloadPackage: the downloader is busy";
    progress->start(true);
    drive->onDownloadFinished(false);
    return;
  }
  connect(d, &Downloader::progressChanged, progress, &ProgressModel::onProgressChanged);
  connect(d, &Downloader::finished, drive, &FwDeviceInfo::onDownloadFinished);
  // The run starts before the transfer, whose failure may be reported before start returns.
  progress->start(true);
  if (!d->start()) drive->onDownloadFinished(false);
}

void FwController::stopDownloadPackage() {
  downloader()->stop();
}

bool FwController::installPackage() {
  DiskManager* manager = DiskManager::instance();
  const int selection = driveSelection_;
  if (!manager->isSlotAvailable(static_cast<quint64>(selection))) {
    notifications_->pushNotification(
        tr("The Disk %1 is running another task").arg(selection), Notification::Warning_Notification,
        NotificationsController::hashId(QStringLiteral("Update firmware on Disk %1").arg(selection)));
    return false;
  }
  FwDeviceInfo* drive = driveAt(selection);
  if (!drive) return false;
  QTemporaryFile* file = drive->packageFile();
  const FwPkgInfo package = drive->package();
  const QString name = UpdateFiles::plainFileName(package.URL);
  // A package still downloading, never downloaded, or whose download failed or was stopped (an
  // empty or partial file) is not installed: the helper that flashes it is outside the system,
  // so what it is given must be right.
  if (name.isEmpty() || file->fileName().isEmpty() || file->isOpen() || !drive->packageDownloaded() ||
      QFileInfo(file->fileName()).size() != drive->downloadedSize()) {
    qWarning() << "FwController::installPackage: no installable package on Disk" << selection << package.URL;
    return false;
  }
  // The file takes the package's name, whose extension tells the command what kind of image it is.
  const QFileInfo current(file->fileName());
  if (!current.fileName().endsWith(name)) {
    const QString target = UpdateFiles::pathInside(current.absolutePath(), current.fileName() + name);
    if (target.isEmpty() || !file->rename(target)) {
      qWarning() << "FwController::installPackage: cannot name the package file" << target;
      return false;
    }
  }
  auto* command = dynamic_cast<FirmwareUpdateCmd*>(manager->createCommand(DiskManager::FirmwareUpdate, selection));
  if (!command) return false;
  command->setFirmwarePath(file->fileName());
  ProgressModel* progress = drive->progressModel();
  connect(command, &AbstractCommand::progressChanged, progress, &ProgressModel::onProgressChanged);
  connect(command, &AbstractCommand::finished, drive, &FwDeviceInfo::onInstallFinished);
  manager->registerMonitor(static_cast<quint64>(selection), command);
  connect(manager->monitor(), &AbstractCommand::slotProgressChanged, this, &FwController::onProgressChanged,
          Qt::UniqueConnection);
  command->start();
  progress->start(false);

  const TelemetrySink& sink = telemetrySink();
  if (sink.enabled && sink.send && sink.enabled()) {
    DataCollection::DriveIdentity identity;
    identity.firmwareVersion = drive->versionFW();
    const QVector<DriveInfo*> stored = DataStorage::instance()->drives();
    if (selection < stored.size()) identity.interface = stored[selection]->specVersion();
    identity.modelNumber = drive->modelNumber();
    identity.serialNumber = drive->serial();
    identity.diskIndex = selection;
    auto* event = new DataCollection::StartFwUpdateToolEvent(progress->sessionId());
    event->setDriveAndVersion(identity, drive->newVersionFW());
    sink.send(event);
  }
  return true;
}

void FwController::onProgressChanged(double progess, qulonglong driveId) {
  if (driveId >= static_cast<qulonglong>(drives_.size())) return;
  drives_[static_cast<int>(driveId)]->progressModel()->setProgress(progess, false);
}
