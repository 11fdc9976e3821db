// The program's one downloader: fetches one HTTPS address into one file at a time, for the
// firmware catalogue and packages and the software catalogue and installer. It reports progress
// and exactly one finished(bool) per transfer; certificate errors are never ignored.
//
// The download server's host comes from the XML settings file ("DownloadSettings/download_host":
// host or host:port), else the maker's server. A transfer that receives nothing for the inactivity
// time-out (60000 ms; QSTEN2_DOWNLOAD_TIMEOUT_MS may only shorten it) ends as a failure.
#pragma once

#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkAccessManager;
class QSaveFile;
class Downloader;

namespace FtpDownload {

// The downloader's behaviour in one state; switching replaces the state object.
class DownloadState {
 public:
  virtual ~DownloadState() = default;
  virtual bool canSwitchTo(int target) const = 0;
  virtual void enter(Downloader* downloader) = 0;
  virtual int stateId() const = 0;
};

class IdleState : public DownloadState {
 public:
  static constexpr int Id = 0;
  bool canSwitchTo(int target) const override { return target == 1; }
  void enter(Downloader* downloader) override;
  int stateId() const override { return Id; }
};

class LoadingState : public DownloadState {
 public:
  static constexpr int Id = 1;
  bool canSwitchTo(int target) const override { return target == 0; }
  void enter(Downloader* downloader) override;
  int stateId() const override { return Id; }
};

}  // namespace FtpDownload

class Downloader : public QObject {
  Q_OBJECT
 public:
  // The shared downloader, made on first use and kept until exit.
  static Downloader* instance();

  explicit Downloader(QObject* parent = nullptr);
  ~Downloader() override;

  // Addresses on the download server: the firmware folder and the software folder.
  static QUrl firmwareUrl(const QString& name);
  static QUrl softwareUrl(const QString& name);
  // The server's host (and port, when given) as the setting names it.
  static QString serverHost();

  // The target of the next transfer. All three refuse (false, nothing changes) while a transfer
  // runs, so that a running transfer is never redirected. A file given here stays the caller's;
  // it is opened with truncation and emptied again when the transfer fails. A file name is
  // written through a temporary file that replaces it only when the transfer succeeded.
  bool setTarget(QFile* file, const QUrl& url);
  bool setTarget(const QString& fileName, const QUrl& url);
  bool setTarget(QFile* file);

  // Starts the transfer. False (and no signal) while a transfer runs or when no address or no
  // target is set. True otherwise; the outcome arrives as finished(), also when the target could
  // not be opened (finished(false) before start returns).
  bool start();
  // Ends a running transfer; emits finished(false) in every case.
  void stop();
  bool isLoading() const;

  // Inactivity time-out in milliseconds; 0 switches it off. A running transfer counts the new
  // time-out from now.
  void setInactivityTimeout(int ms);
  int inactivityTimeout() const { return inactivityMs_; }

 signals:
  void finished(bool success);
  void progressChanged(double share);

 public slots:
  void onDownloadProgress(qint64 done, qint64 total);
  void onErrorOccurred(QNetworkReply::NetworkError error);
  void onFinished();
  void onReadyRead();
  void onSslErrors(const QList<QSslError>& errors);

 private:
  friend class FtpDownload::IdleState;
  friend class FtpDownload::LoadingState;

  bool switchTo(int target);
  void enterIdle();
  void enterLoading();
  bool prepareFile();
  void releaseReply();
  // Ends the transfer as a failure: back to idle, target emptied, one finished(false).
  void fail(const char* why);
  void onInactive();

  std::unique_ptr<FtpDownload::DownloadState> state_;
  QUrl url_;
  QString fileName_;
  // The caller's file may go while a transfer writes into it (its owner rebuilt): the transfer
  // then fails instead of writing into freed memory.
  QPointer<QFile> file_;
  QSaveFile* saveFile_ = nullptr;  // the writer of a file-name target, owned
  QNetworkAccessManager* manager_;
  QPointer<QNetworkReply> reply_;
  bool ownsFile_ = false;
  bool succeeded_ = false;  // decides what entering idle does with the target
  QTimer inactivity_;
  int inactivityMs_ = 60000;
};
