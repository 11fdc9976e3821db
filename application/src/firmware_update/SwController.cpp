/*
 * Runs the program's own update in two transfers over the shared Downloader. First the catalogue
 * goes into a temporary file, SwPkgMgr parses it and selects a version, and SwInfo carries the
 * offer. Then downloadPackage fetches the installer and installPackage checks its signature and
 * starts it. A transfer is wired up only after setTarget accepts its file and is unwired when it
 * ends, because the same Downloader serves other transfers. SwInfo holds a bare pointer into the
 * catalogue's elements, so each reload must clear the offer before anyone uses it.
 */
#include "SwController.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <string>

#include "AppFolders.h"
#include "AppSettings.h"
#include "Downloader.h"
#include "FwPkgMgr.h"
#include "NotificationsController.h"
#include "UpdateFiles.h"
#include "platform/win32.h"

// --- catalogue elements ---

void SwPkgInfo::setAttribute(const QStringRef& name, const QStringRef& value) {
  if (name == QLatin1String("Version"))
    Version = value.toString();
  else if (name == QLatin1String("URL"))
    URL = value.toString();
}

// Only "CurrentVersion" elements become objects; null lets the parse walk through any other name.
XmlElement* SwPkgInfoFactory::create(const QString& name) {
  if (name == QLatin1String("CurrentVersion")) return new SwPkgInfo;
  return nullptr;
}

SwPkgMgr::SwPkgMgr(QObject* parent) : QObject(parent), factory_(new SwPkgInfoFactory) {}

SwPkgMgr::~SwPkgMgr() {
  delete factory_;
}

bool SwPkgMgr::load(QXmlStreamReader& reader, QFile& file) {
  QList<XmlElement*> list;
  XmlElementStore made;
  const bool clean = FwPkgMgr::parse(reader, file, *factory_, list, made);
  // The selection points into elements_, whose old contents die with `made` at the end of this
  // method, so it is cleared first. The swap happens whatever parse returned: a bad catalogue also
  // replaces the old one.
  selected_ = nullptr;
  packages_.swap(list);
  elements_.swap(made);
  return clean;
}

bool SwPkgMgr::newestPackage() {
  return newestPackage(AppSettings::instance()->versionNumber());
}

// Each match overwrites the one before, so the last listed newer version stays selected. With own
// 2.1.0 and a list of 2.0.0, 2.1.0, 2.2.0, only 2.2.0 compares above zero. fromString reads just
// the leading numbers, so "2.1.0-5" equals 2.1.0 and is not newer. Without a match selected_ keeps
// its value, which is null after load.
bool SwPkgMgr::newestPackage(const QVersionNumber& own) {
  bool found = false;
  for (XmlElement* element : packages_) {
    auto* package = dynamic_cast<SwPkgInfo*>(element);
    if (!package) continue;
    if (QVersionNumber::compare(QVersionNumber::fromString(package->Version), own) > 0) {
      selected_ = package;
      found = true;
    }
  }
  return found;
}

// --- SwInfo ---

SwInfo::SwInfo(QObject* parent) : QObject(parent) {}

// The version text is copied, but the package pointer is valid only until the next SwPkgMgr::load.
// isUpToDate_ says no more than that nothing is offered; the controller's checkFailed tells
// whether that answer can be relied on.
void SwInfo::setPackage(SwPkgInfo* package) {
  package_ = package;
  version_ = package ? package->Version : QString();
  isUpToDate_ = package == nullptr;
}

void SwInfo::reset() {
  progressModel_.reset();
}

void SwInfo::stop() {
  Downloader::instance()->stop();
  progressModel_.stop();
}

void SwInfo::onDownloadFinished(bool success) {
  // The progress model listens to the shared downloader too; a later transfer is not its own.
  Downloader* downloader = Downloader::instance();
  // downloadPackage connects anew for each download. Connections left in place would add up, and
  // one finished signal would then run this slot several times.
  downloader->disconnect(this);
  downloader->disconnect(&progressModel_);
  progressModel_.onFinished(success ? 0 : 1, QString(), QString());
  emit finished(success);
}

// --- SwController ---

SwController* SwController::instance() {
  // The catalogue download starts inside the static's initialiser, so nothing it calls directly
  // may call instance() again before it returns.
  static SwController* controller = [] {
    auto* c = new SwController;
    c->downloadXml();
    return c;
  }();
  return controller;
}

SwController::SwController(QObject* parent)
    : QObject(parent), info_(new SwInfo), notifications_(NotificationsController::instance()) {}

SwController::~SwController() {
  // Cut first, so that no finished signal reaches a controller whose files are being deleted.
  if (downloader_) downloader_->disconnect(this);
  delete info_;
  delete catalogueFile_;
  delete installerFile_;
}

QObject* SwController::model() const {
  return info_;
}

// Asks Windows for its own connection state; no request goes to the download server, so true does
// not promise that a check will succeed.
bool SwController::internetAvailable() const {
  DWORD flags = 0;
  return InternetGetConnectedState(&flags, 0) == TRUE;
}

QString SwController::installerFolder() {
  return programDataFolder() + QStringLiteral("/installer/");
}

QString SwController::installerPath() const {
  return installerFile_ ? QFileInfo(*installerFile_).filePath() : QString();
}

Downloader* SwController::downloader() {
  if (!downloader_) downloader_ = Downloader::instance();
  return downloader_;
}

void SwController::downloadXml() {
  Downloader* d = downloader();
  if (!catalogueFile_) catalogueFile_ = new QTemporaryFile;
  // The downloader refuses a new target while another transfer (a firmware package) runs: the
  // check then ends as a failed download.
  if (!d->setTarget(catalogueFile_, Downloader::softwareUrl(QStringLiteral("version_v2.xml")))) {
    qWarning() << "SwController::downloadXml: the downloader is busy";
    onXmlDownloadFinished(false);
    return;
  }
  // Connected only once the target is accepted; before that, the finished signal would belong to
  // another transfer.
  connect(d, &Downloader::finished, this, &SwController::onXmlDownloadFinished);
  checking_ = true;
  emit modelChanged();
  if (!d->start()) onXmlDownloadFinished(false);
}

void SwController::checkForUpdate() {
  // "Last Checked" moves when this check answers, not when it is asked: a check that ends
  // without a catalogue has checked nothing.
  stampWhenAnswered_ = true;
  downloadXml();
}

void SwController::onXmlDownloadFinished(bool success) {
  bool failed = true;
  if (success && catalogueFile_) {
    // Read through a file of its own: a closed QTemporaryFile reopens its handle where the
    // download left it, at the end.
    QFile file(catalogueFile_->fileName());
    // Remembered before the reload, since the offer is cleared below and its disappearance has to
    // be announced.
    const bool offered = info_->package() != nullptr;
    pkgMgr_.load(*FwPkgMgr::xmlReader(), file);
    // The offer was an element of the catalogue just replaced; checkPackages offers again from
    // the new one, and a withdrawn offer is shown as gone.
    info_->setPackage(nullptr);
    // A catalogue that arrived but lists nothing counts as a failed check, the same as no
    // catalogue.
    failed = !pkgMgr_.hasPackages();
    checkPackages();
    // checkPackages emits only when it finds an offer, so a withdrawn one needs its own signal.
    if (offered && !info_->package()) emit modelChanged();
  } else {
    // A failed check uses up the run's one notification, so a later check shows its offer without
    // one.
    notifyOnce_ = false;
  }
  if (!failed && stampWhenAnswered_) AppSettings::instance()->stampSwVersionCheck();
  stampWhenAnswered_ = false;
  // checking_ is false here when the downloader refused the target; the signal then goes out only
  // if the failure state changes.
  if (failed != checkFailed_ || checking_) {
    checkFailed_ = failed;
    checking_ = false;
    emit modelChanged();
  }
  if (catalogueFile_) {
    catalogueFile_->close();
    // Deleting the QTemporaryFile removes it from disk. The QFile used for reading has already
    // gone out of scope, so its handle is closed by now. The null pointer makes the next check
    // create a fresh file.
    delete catalogueFile_;
    catalogueFile_ = nullptr;
  }
  emit checkSwUpdateFinished();
  if (downloader_) downloader_->disconnect(this);
}

// True does not mean an offer exists: an empty catalogue returns it too. When versions are listed
// but none is newer, notifyOnce_ stays set, so a later check may still notify.
bool SwController::checkPackages() {
  if (!pkgMgr_.hasPackages()) {
    notifyOnce_ = false;
    return true;
  }
  if (!pkgMgr_.newestPackage()) return false;
  info_->setPackage(pkgMgr_.package());
  if (notifyOnce_) {
    notifications_->pushActionNotification(tr("Update available: %1 Software.").arg(QStringLiteral("SSDQuillStone")),
                                           tr("The new version %1 is available for download.").arg(info_->newVersion()),
                                           Notification::Update_Notification,
                                           QStringLiteral("qrc:/ui/Delegates/UpdateNotificationDelegate.qml"),
                                           ActionNotification::SoftwareUpdate, -1, QString());
  }
  emit modelChanged();
  notifyOnce_ = false;
  return true;
}

void SwController::downloadPackage() {
  SwPkgInfo* package = pkgMgr_.package();
  ProgressModel* progress = info_->progress();
  Downloader* d = downloader();
  // The name comes from the downloaded catalogue and becomes a file of ours.
  const QString name = package ? UpdateFiles::plainFileName(package->URL) : QString();
  const QString folder = installerFolder();
  const QString path = UpdateFiles::pathInside(folder, name);
  // A missing package gives an empty name and so an empty path, which ends here; below this point
  // `package` is not null. Starting the progress and finishing it at once lets the screen show a
  // failed download.
  if (path.isEmpty() || !QDir().mkpath(folder)) {
    qWarning() << "SwController::downloadPackage: refused installer" << (package ? package->URL : QString());
    progress->start(true);
    info_->onDownloadFinished(false);
    return;
  }
  if (!installerFile_)
    installerFile_ = new QFile(path);
  else if (installerFile_->fileName() != path && !installerFile_->isOpen())
    installerFile_->setFileName(path);
  if (!d->setTarget(installerFile_, Downloader::softwareUrl(package->URL))) {
    qWarning() << "SwController::downloadPackage: the downloader is busy";
    progress->start(true);
    info_->onDownloadFinished(false);
    return;
  }
  connect(d, &Downloader::progressChanged, progress, &ProgressModel::onProgressChanged);
  connect(d, &Downloader::finished, info_, &SwInfo::onDownloadFinished);
  progress->start(true);
  if (!d->start()) info_->onDownloadFinished(false);
}

// The signature is checked first, then the signer's display name is compared exactly with
// `signer`. `why` is written on each refusal and must not be null.
bool SwController::isTrustedInstaller(const QString& path, const QString& signer, QString* why) {
  const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  // VERIFY keeps the provider state open, and the certificate is read from it below. It must be
  // closed by the second WinVerifyTrust call, after the name is copied and also when verification
  // failed.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(nullptr, &action, &data);
  QString name;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signerData = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signerData ? WTHelperGetProvCertFromChain(signerData, 0) : nullptr;
    if (cert && cert->pCert) {
      // The first call returns the length including the final null; c_str() then drops that null
      // from the name.
      const DWORD size = CertGetNameStringA(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
      std::string text(size, '\0');
      CertGetNameStringA(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text.data(), size);
      name = QString::fromLocal8Bit(text.c_str());
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &data);
  // The status is shown as eight hex digits: an unsigned file's TRUST_E_NOSIGNATURE reads
  // 0x800b0100.
  if (status != ERROR_SUCCESS) {
    *why = QStringLiteral("signature check failed (0x%1)").arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
    return false;
  }
  if (name != signer) {
    *why = QStringLiteral("signed by \"%1\", not by \"%2\"").arg(name, signer);
    return false;
  }
  return true;
}

void SwController::installPackage() {
  // An open file is treated as a download still being written.
  if (!installerFile_ || installerFile_->isOpen()) {
    qWarning() << "SwController::installPackage: no downloaded installer";
    return;
  }
  const QString path = QFileInfo(*installerFile_).filePath();
  // The installer runs elevated: it must be the maker's, unchanged since signing.
  QString why;
  if (!isTrustedInstaller(path, AppSettings::instance()->installerSigner(), &why)) {
    qWarning() << "SwController::installPackage: installer not started," << why;
    notifications_->pushNotification(tr("The downloaded installer could not be verified and was not started."),
                                     Notification::Alert_Notification);
    return;
  }
  const QByteArray file = QDir::toNativeSeparators(path).toLocal8Bit();
  const auto result =
      reinterpret_cast<quintptr>(ShellExecuteA(nullptr, "runas", file.constData(), "--update", nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success with a value above 32. Otherwise, for example 5 when access is
  // denied, the program keeps running.
  if (result > 32) QCoreApplication::quit();
}

void SwController::onProgressChanged(double progess, qulonglong) {
  info_->progress()->setProgress(progess, false);
}
