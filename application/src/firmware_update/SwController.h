// The program's own update: the software catalogue "version_v2.xml" from the download server, the
// offer of a newer version (notified once a run), the installer's download into the program's
// application-data folder, and its elevated start with "--update", after which the program quits.
// QML sees the controller as `softwareController`.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVersionNumber>

#include "ProgressModel.h"
#include "XmlElement.h"

class Downloader;
class NotificationsController;
class QFile;
class QTemporaryFile;
class QXmlStreamReader;

// One available version of the program: its version text and the installer's file on the server.
class SwPkgInfo : public XmlElement {
 public:
  QString name() const override { return QStringLiteral("Software"); }
  void setAttribute(const QStringRef& name, const QStringRef& value) override;
  void addChild(XmlElement*) override {}
  QString toString() const override { return QString(); }
  ~SwPkgInfo() override = default;

  QString Version;
  QString URL;  // relative to the software folder of the download server
  QList<XmlElement*> children;
};

class SwPkgInfoFactory : public XmlObjectFactory {
 public:
  XmlElement* create(const QString& name) override;
};

class SwPkgMgr : public QObject {
  Q_OBJECT
 public:
  explicit SwPkgMgr(QObject* parent = nullptr);
  ~SwPkgMgr() override;

  bool hasPackages() const { return !packages_.isEmpty(); }
  // Selects the last listed version newer than the program's; false when there is none.
  bool newestPackage();
  bool newestPackage(const QVersionNumber& own);
  SwPkgInfo* package() const { return selected_; }
  QList<XmlElement*>& packages() { return packages_; }
  XmlObjectFactory& factory() { return *factory_; }
  // Reads `file` as the catalogue in place of the one read before (see FwPkgMgr::parse): the old
  // one's elements are freed, and no version stays selected.
  bool load(QXmlStreamReader& reader, QFile& file);

 private:
  QList<XmlElement*> packages_;
  XmlElementStore elements_;  // of the catalogue read last
  XmlObjectFactory* factory_;
  SwPkgInfo* selected_ = nullptr;
};

// The offered version as the settings screen shows it.
class SwInfo : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString newVersion READ newVersion NOTIFY newVersionChanged)
  Q_PROPERTY(QObject* progressModel READ progressModel NOTIFY progressChanged)
  Q_PROPERTY(bool isUpToDate READ isUpToDate NOTIFY newVersionChanged)

 public:
  explicit SwInfo(QObject* parent = nullptr);

  // The offered version up to its first "-".
  QString newVersion() const { return version_.section(QLatin1Char('-'), 0, 0); }
  QObject* progressModel() { return &progressModel_; }
  ProgressModel* progress() { return &progressModel_; }
  bool isUpToDate() const { return isUpToDate_; }
  SwPkgInfo* package() const { return package_; }
  void setPackage(SwPkgInfo* package);

  Q_INVOKABLE void reset();
  Q_INVOKABLE void stop();

 public slots:
  void onDownloadFinished(bool success);

 signals:
  void newVersionChanged();
  void progressChanged();
  void finished(bool success);

 private:
  ProgressModel progressModel_;
  SwPkgInfo* package_ = nullptr;
  QString version_;
  bool isUpToDate_ = true;
};

class SwController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* model READ model NOTIFY modelChanged)
  Q_PROPERTY(bool internetAvailable READ internetAvailable NOTIFY modelChanged)
  // The last catalogue check ended without a catalogue (no answer, an error status, nothing
  // listed): the program cannot tell whether it is up to date.
  Q_PROPERTY(bool checkFailed READ checkFailed NOTIFY modelChanged)
  // A catalogue check runs: what the last one found is no answer to it.
  Q_PROPERTY(bool checking READ checking NOTIFY modelChanged)

 public:
  // The program's controller: made on the first call, which starts the catalogue download.
  static SwController* instance();

  // A controller that has not checked yet; the program goes through instance(), tests make their own.
  explicit SwController(QObject* parent = nullptr);
  ~SwController() override;

  QObject* model() const;
  SwInfo* info() const { return info_; }
  SwPkgMgr& packageManager() { return pkgMgr_; }
  bool internetAvailable() const;
  bool checkFailed() const { return checkFailed_; }
  bool checking() const { return checking_; }
  // "AppData" followed by "\Velmora\Velmora SSD Quillstone 2.0\installer\".
  static QString installerFolder();
  // The downloaded installer's path; empty before the first installer download.
  QString installerPath() const;

  void downloadXml();
  bool checkPackages();

  Q_INVOKABLE void checkForUpdate();
  Q_INVOKABLE void downloadPackage();
  // Starts the downloaded installer elevated with "--update" and quits, but only when it carries
  // a valid signature of the signer the settings name.
  Q_INVOKABLE void installPackage();

 public slots:
  void onProgressChanged(double progess, qulonglong driveId);

 signals:
  void modelChanged();
  void checkSwUpdateFinished();

 private slots:
  void onXmlDownloadFinished(bool success);

 private:
  Downloader* downloader();
  // Whether the file is signed, untampered, by `signer`; why not in *why.
  static bool isTrustedInstaller(const QString& path, const QString& signer, QString* why);

  Downloader* downloader_ = nullptr;
  SwPkgMgr pkgMgr_;
  SwInfo* info_;
  QTemporaryFile* catalogueFile_ = nullptr;
  QFile* installerFile_ = nullptr;
  NotificationsController* notifications_;
  bool notifyOnce_ = true;
  bool checkFailed_ = false;
  // The running check was asked for by the user (checkForUpdate), not made at start.
  bool stampWhenAnswered_ = false;
  bool checking_ = false;
};
