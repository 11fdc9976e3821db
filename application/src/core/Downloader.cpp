#include "Downloader.h"

#include <QDebug>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSettings>
#include <QSslConfiguration>

#include "AppSettings.h"
#include "XmlSettingsFormat.h"

namespace {

// The maker's download server, unless the settings file names another (tests use a local one).
const char kDefaultHost[] = "download.velmora.com";
constexpr int kDefaultInactivityMs = 60000;
constexpr qint64 kReadPieceBytes = 1048576;  // 1 MiB per read from the reply

}  // namespace

namespace FtpDownload {

void IdleState::enter(Downloader* downloader) {
  downloader->enterIdle();
}

void LoadingState::enter(Downloader* downloader) {
  downloader->enterLoading();
}

}  // namespace FtpDownload

Downloader* Downloader::instance() {
  static Downloader* shared = new Downloader();
  return shared;
}

Downloader::Downloader(QObject* parent)
    : QObject(parent), state_(new FtpDownload::IdleState), manager_(new QNetworkAccessManager(this)) {
  bool ok = false;
  // The environment may only shorten the wait: 0 would switch the time-out off and a large value
  // would let a stalled transfer hold the program for weeks.
  const int ms = qEnvironmentVariableIntValue("QSTEN2_DOWNLOAD_TIMEOUT_MS", &ok);
  inactivityMs_ = ok && ms > 0 && ms <= kDefaultInactivityMs ? ms : kDefaultInactivityMs;
  inactivity_.setSingleShot(true);
  connect(&inactivity_, &QTimer::timeout, this, &Downloader::onInactive);
}

Downloader::~Downloader() {
  releaseReply();
  delete saveFile_;
  if (ownsFile_) delete file_.data();
}

QString Downloader::serverHost() {
  // A setting of the XML settings file, not the environment: what the program downloads and
  // flashes must not follow a variable any process that starts it can set.
  AppSettings::instance();  // points the settings format at the program's settings folder
  QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  const QString host = file.value(QStringLiteral("DownloadSettings/download_host")).toString().trimmed();
  return host.isEmpty() ? QString::fromLatin1(kDefaultHost) : host;
}

QUrl Downloader::firmwareUrl(const QString& name) {
  return QUrl(QStringLiteral("https://") + serverHost() + QStringLiteral("/software/SSD_Quillstone/FW_Update/") + name);
}

QUrl Downloader::softwareUrl(const QString& name) {
  return QUrl(QStringLiteral("https://") + serverHost() + QStringLiteral("/software/SSD_Quillstone/") + name);
}

bool Downloader::setTarget(QFile* file, const QUrl& url) {
  if (isLoading()) return false;
  url_ = url;
  return setTarget(file);
}

bool Downloader::setTarget(const QString& fileName, const QUrl& url) {
  if (isLoading()) return false;
  // One target at a time: a file given earlier is no longer written.
  if (ownsFile_) delete file_.data();
  file_ = nullptr;
  ownsFile_ = false;
  fileName_ = fileName;
  url_ = url;
  return true;
}

bool Downloader::setTarget(QFile* file) {
  if (isLoading()) return false;
  if (ownsFile_) delete file_.data();
  fileName_.clear();
  file_ = file;
  ownsFile_ = false;
  return true;
}

bool Downloader::isLoading() const {
  return state_->stateId() == FtpDownload::LoadingState::Id;
}

bool Downloader::switchTo(int target) {
  if (!state_->canSwitchTo(target)) return false;
  if (target == FtpDownload::LoadingState::Id)
    state_.reset(new FtpDownload::LoadingState);
  else
    state_.reset(new FtpDownload::IdleState);
  state_->enter(this);
  return true;
}

bool Downloader::start() {
  if (url_.isEmpty() || (fileName_.isEmpty() && file_.isNull()) || isLoading()) return false;
  succeeded_ = false;
  switchTo(FtpDownload::LoadingState::Id);
  // The target could not be opened: no request went out.
  if (!reply_) fail("emit finish can't open file");
  return true;
}

void Downloader::stop() {
  if (isLoading()) {
    fail("emit finish stop");
    return;
  }
  qDebug() << "emit finish stop";
  emit finished(false);
}

void Downloader::enterIdle() {
  inactivity_.stop();
  releaseReply();
  if (saveFile_) {
    // A file name is replaced only by a complete download; a failed one leaves it as it was.
    if (!succeeded_) saveFile_->cancelWriting();
    delete saveFile_;
    saveFile_ = nullptr;
  }
  if (file_) {
    // A failed transfer leaves no partial package behind that could pass for a complete one.
    if (!succeeded_ && file_->isOpen()) file_->resize(0);
    file_->close();
    if (ownsFile_) delete file_.data();
    file_ = nullptr;
    ownsFile_ = false;
  }
}

void Downloader::enterLoading() {
  QNetworkRequest request(url_);
  if (!prepareFile()) return;
  QSslConfiguration ssl = request.sslConfiguration();
  ssl.setProtocol(QSsl::TlsV1_2);
  request.setSslConfiguration(ssl);

  releaseReply();
  reply_ = manager_->get(request);
  connect(reply_, &QNetworkReply::downloadProgress, this, &Downloader::onDownloadProgress);
  connect(reply_, &QNetworkReply::errorOccurred, this, &Downloader::onErrorOccurred);
  connect(reply_, &QNetworkReply::finished, this, &Downloader::onFinished);
  connect(reply_, &QIODevice::readyRead, this, &Downloader::onReadyRead);
  connect(reply_, &QNetworkReply::sslErrors, this, &Downloader::onSslErrors);
  if (inactivityMs_ > 0) inactivity_.start(inactivityMs_);
}

bool Downloader::prepareFile() {
  if (!file_) {
    saveFile_ = new QSaveFile(fileName_);
    return saveFile_->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
  }
  if (file_->isOpen()) {
    // An open target is written from its start; a leftover tail would corrupt the package.
    return file_->isWritable() && file_->resize(0) && file_->seek(0);
  }
  // Unbuffered, so that a failed write shows at once and not only at close.
  return file_->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered);
}

void Downloader::releaseReply() {
  if (!reply_) return;
  QNetworkReply* reply = reply_;
  reply_ = nullptr;
  disconnect(reply, nullptr, this, nullptr);
  // Nothing of a released transfer reaches the downloader again. Neither abort() nor close() is
  // called: both report a cancel error, and a reply that has reported its error, or whose error
  // report is already queued from the network thread, would then report twice. Deleting the
  // reply ends its request on the network thread without a report and frees the connection.
  reply->deleteLater();
}

void Downloader::fail(const char* why) {
  qDebug() << why;
  succeeded_ = false;
  switchTo(FtpDownload::IdleState::Id);
  emit finished(false);
}

void Downloader::setInactivityTimeout(int ms) {
  inactivityMs_ = ms;
  if (!isLoading()) return;
  if (ms > 0)
    inactivity_.start(ms);
  else
    inactivity_.stop();
}

void Downloader::onInactive() {
  if (!isLoading()) return;
  qWarning() << "download stalled:" << url_.toString();
  fail("emit finish stop");
}

void Downloader::onDownloadProgress(qint64 done, qint64 total) {
  if (inactivityMs_ > 0 && isLoading()) inactivity_.start(inactivityMs_);
  double share = 0.0;
  if (total > 0) share = qBound(0.0, static_cast<double>(done) / static_cast<double>(total), 1.0);
  emit progressChanged(share);
}

void Downloader::onErrorOccurred(QNetworkReply::NetworkError error) {
  // The reply's own finished follows its error report and ends the transfer as a failure; ending
  // it any earlier would cut into the reply's own reporting.
  qWarning() << "download failed:" << error << (reply_ ? reply_->errorString() : QString());
}

void Downloader::onReadyRead() {
  if (!reply_ || !isLoading()) return;
  if (inactivityMs_ > 0) inactivity_.start(inactivityMs_);
  QFileDevice* target = saveFile_ ? static_cast<QFileDevice*>(saveFile_) : file_.data();
  while (reply_->bytesAvailable() > 0) {
    const QByteArray piece = reply_->read(kReadPieceBytes);
    if (!target || target->write(piece) != piece.size()) {
      qWarning() << "download: cannot write the target:" << (target ? target->errorString() : QString());
      fail("emit finish stop");
      return;
    }
  }
}

void Downloader::onFinished() {
  if (!reply_ || !isLoading()) return;
  onReadyRead();
  if (!isLoading()) return;  // the last write failed and ended the transfer
  bool success = reply_->error() == QNetworkReply::NoError;
  // Only a 200 carries the file: a redirect's page, a 204 or a 301 without a body is no file.
  const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (success && status != 200) {
    qWarning() << "download: HTTP status" << status << "for" << url_.toString();
    success = false;
  }
  // A body shorter than announced is a cut transfer, whatever the connection said.
  const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
  QFileDevice* target = saveFile_ ? static_cast<QFileDevice*>(saveFile_) : file_.data();
  if (success && !target) {
    qWarning() << "download: the target went away during the transfer";
    success = false;
  }
  // Without a length and without chunks the body ends with the connection, and a cut connection
  // looks the same as a finished one: such a body never counts as a whole file.
  const bool chunked = reply_->rawHeader("Transfer-Encoding").toLower().contains("chunked");
  if (success && !length.isValid() && !chunked) {
    qWarning() << "download: no length given for" << url_.toString()
               << "- the end of the body cannot be told from a cut";
    success = false;
  }
  if (success && length.isValid() && target && target->size() != length.toLongLong()) {
    qWarning() << "download: body ended after" << target->size() << "of" << length.toLongLong() << "bytes";
    success = false;
  }
  if (success && saveFile_ && !saveFile_->commit()) {
    qWarning() << "download: cannot store the target:" << saveFile_->errorString();
    success = false;
  }
  if (success && file_ && !file_->flush()) success = false;
  succeeded_ = success;
  switchTo(FtpDownload::IdleState::Id);
  qDebug() << "emit download finish";
  emit finished(success);
}

void Downloader::onSslErrors(const QList<QSslError>& errors) {
  if (errors.isEmpty()) return;
  for (const QSslError& e : errors) qWarning() << "download: certificate error:" << e.errorString();
  stop();
}
