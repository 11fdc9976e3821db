// The setup programs' analytics client: one HTTPS POST per event (installation, consent,
// removal) to the analytics integration service, in the event-batch layout of the program's
// telemetry, blocking its caller in an event loop of its own until the answer is in. A POST
// succeeds when it ends without a transport error, without a certificate problem and with a
// status below 400 (redirects are not followed).
#pragma once

#include <QEventLoop>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>

#include <functional>

#include "AnalyticsServiceSettings.h"

class QNetworkAccessManager;
class QTimer;

class MParticleClient : public QEventLoop {
  Q_OBJECT

 public:
  // Host, key pair and time limit: the settings the program's telemetry sender reads (group
  // "DataCollectionSettings": analytics_host, api_key, api_secret, request_timeout_ms), with the
  // same defaults.
  using Settings = AnalyticsServiceSettings;

  // What the events report, taken from the installation controller and the consent manager at
  // the moment a body is built.
  struct EventValues {
    QString machineId;
    QString appName;
    QString version;
    int resultCode = 0;
    QString resultMessage;
    bool isNewInstall = false;
    bool deleteAllSettings = false;
    bool dataSharingEnabled = false;
    QString dataSharingTimestamp;
    bool agreeEulaTosPp = false;
    QString startTime;
    QJsonObject location;
  };

  static MParticleClient* instance();
  // Deletes the client, on the thread that made it, so that a test can make the next one on
  // another thread.
  static void resetForTest();
  // Where the values come from (the setup programs install the controller's and the consent
  // manager's; tests their own), and where an identity answer's mpid goes.
  static void setValuesSource(std::function<EventValues()> source);
  static void setMpidSink(std::function<void(const QString&)> sink);

  bool sendInstallEvent();
  bool sendConsentEvent();
  bool sendUninstallEvent();

  static QJsonObject installBody(const EventValues& v, qint64 nowMs);
  static QJsonObject consentBody(const EventValues& v);
  static QJsonObject uninstallBody(const EventValues& v, qint64 nowMs);

 signals:
  void dataSent();

 public slots:
  void onFinished();
  void onErrorOccurred(QNetworkReply::NetworkError error);
  void onSslErrors(const QList<QSslError>& errors);
  void onIdSyncFinished();

 private:
  MParticleClient();
  bool send(const QJsonObject& body);
  void discardReply();

  QNetworkAccessManager* manager_ = nullptr;
  QNetworkReply* currentReply_ = nullptr;
  bool succeeded_ = false;
  Settings settings_;
  QTimer* limit_ = nullptr;
};
