#include "MParticleClient.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "DataMiningMgr.h"
#include "InstallationController.h"

namespace {

const char kEventsPath[] = "/mparticle-integration/quillstone/events";
const char kVrlxVersion[] = "2.0.131";

MParticleClient* g_client = nullptr;
std::function<MParticleClient::EventValues()> g_values;
std::function<void(const QString&)> g_mpidSink;

// The values as the setup programs hold them: the controller's and the consent manager's.
MParticleClient::EventValues setupValues() {
  MParticleClient::EventValues v;
  InstallationController* c = InstallationController::instance(0);
  DataMiningMgr* d = DataMiningMgr::instance();
  v.machineId = d->deviceId();
  v.appName = c->appName();
  v.version = c->version().toString();
  v.resultCode = c->finalResult();
  v.resultMessage = c->finalResultText();
  v.isNewInstall = c->isNewInstall();
  v.deleteAllSettings = c->isDeleteAllSettings();
  v.dataSharingEnabled = d->dataSharingEnabled();
  v.dataSharingTimestamp = d->dataSharingEnabledTimestamp();
  v.agreeEulaTosPp = d->agreeEULA_TOS_PP();
  v.startTime = c->startTime();
  v.location = d->locationJson();
  return v;
}

MParticleClient::EventValues currentValues() {
  return g_values ? g_values() : setupValues();
}

QJsonObject body(const MParticleClient::EventValues& v, const QJsonObject& data) {
  return QJsonObject{
      {"environment", "production"},
      {"user_identities", QJsonObject{{"other8", v.machineId}}},
      {"application_info", QJsonObject{{"application_name", v.appName}, {"application_version", v.version}}},
      {"events", QJsonArray{QJsonObject{{"event_type", "custom_event"}, {"data", data}}}},
  };
}

}  // namespace

MParticleClient* MParticleClient::instance() {
  if (!g_client) g_client = new MParticleClient;
  return g_client;
}

void MParticleClient::resetForTest() {
  delete g_client;
  g_client = nullptr;
}

void MParticleClient::setValuesSource(std::function<EventValues()> source) {
  g_values = std::move(source);
}

void MParticleClient::setMpidSink(std::function<void(const QString&)> sink) {
  g_mpidSink = std::move(sink);
}

MParticleClient::MParticleClient()
    : manager_(new QNetworkAccessManager(this)), settings_(Settings::load()), limit_(new QTimer(this)) {
  limit_->setSingleShot(true);
  limit_->setTimerType(Qt::PreciseTimer);
}

QJsonObject MParticleClient::installBody(const EventValues& v, qint64 nowMs) {
  return body(v, QJsonObject{{"event_name", "vrlx_install"},
                             {"custom_event_type", "other"},
                             {"timestamp_unixtime_ms", nowMs},
                             {"custom_attributes", QJsonObject{{"resultCode", v.resultCode},
                                                               {"resultMessage", v.resultMessage},
                                                               {"isNewInstallation", v.isNewInstall},
                                                               {"VRLXVersion", kVrlxVersion}}}});
}

QJsonObject MParticleClient::uninstallBody(const EventValues& v, qint64 nowMs) {
  return body(v, QJsonObject{{"event_name", "vrlx_uninstall"},
                             {"custom_event_type", "other"},
                             {"timestamp_unixtime_ms", nowMs},
                             {"custom_attributes", QJsonObject{{"resultCode", v.resultCode},
                                                               {"resultMessage", v.resultMessage},
                                                               {"VRLXVersion", kVrlxVersion},
                                                               {"UninstallUserData", v.deleteAllSettings}}}});
}

QJsonObject MParticleClient::consentBody(const EventValues& v) {
  const QJsonObject agreements{
      {"SSDPrivacyPolicyConsent", v.agreeEulaTosPp}, {"SSDPrivacyPolicyConsentDate", v.startTime},
      {"SSDEULAConsent", v.agreeEulaTosPp},          {"SSDEULAConsentDate", v.startTime},
      {"SSDTOSConsent", v.agreeEulaTosPp},           {"SSDTOSConsentDate", v.startTime}};
  QJsonObject attributes = agreements;
  attributes.insert(QStringLiteral("RegistrationLocation"), QStringLiteral("SSD Quillstone v2"));
  attributes.insert(QStringLiteral("DataSharingEnabled"), v.dataSharingEnabled);
  attributes.insert(QStringLiteral("DataSharingEnabledDate"), v.dataSharingTimestamp);
  QJsonObject out = body(v, QJsonObject{{"event_name", "vrlxdata_consent"},
                                        {"custom_event_type", "other"},
                                        {"custom_attributes", attributes},
                                        {"location", v.location}});
  out.insert(QStringLiteral("user_attributes"), agreements);
  return out;
}

bool MParticleClient::sendInstallEvent() {
  return send(installBody(currentValues(), QDateTime::currentMSecsSinceEpoch()));
}

bool MParticleClient::sendConsentEvent() {
  return send(consentBody(currentValues()));
}

bool MParticleClient::sendUninstallEvent() {
  return send(uninstallBody(currentValues(), QDateTime::currentMSecsSinceEpoch()));
}

bool MParticleClient::send(const QJsonObject& document) {
  succeeded_ = false;
  QNetworkRequest request(QUrl(QStringLiteral("https://") + settings_.host + QLatin1String(kEventsPath)));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("Authorization",
                       "Basic " + (settings_.apiKey + QLatin1Char(':') + settings_.apiSecret).toUtf8().toBase64());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  currentReply_ = manager_->post(request, QJsonDocument(document).toJson());
  connect(currentReply_, &QNetworkReply::finished, this, &MParticleClient::onFinished);
  connect(currentReply_, &QNetworkReply::errorOccurred, this, &MParticleClient::onErrorOccurred);
  connect(currentReply_, &QNetworkReply::sslErrors, this, &MParticleClient::onSslErrors);
  // An answer that never comes would keep the worker waiting; past the limit the request is
  // aborted, which reports an error.
  QNetworkReply* reply = currentReply_;
  const auto stop = connect(limit_, &QTimer::timeout, reply, &QNetworkReply::abort);
  limit_->start(settings_.requestTimeoutMs);
  exec();
  limit_->stop();
  disconnect(stop);
  return succeeded_;
}

void MParticleClient::discardReply() {
  if (!currentReply_) return;
  currentReply_->disconnect(this);
  currentReply_->deleteLater();
  currentReply_ = nullptr;
}

void MParticleClient::onFinished() {
  if (currentReply_ && currentReply_->error() == QNetworkReply::NoError) {
    discardReply();
    succeeded_ = true;
    emit dataSent();
  }
  quit();
}

void MParticleClient::onErrorOccurred(QNetworkReply::NetworkError) {
  discardReply();
  quit();
}

void MParticleClient::onSslErrors(const QList<QSslError>&) {
  // No certificate problem is ever accepted: the request fails.
  discardReply();
  quit();
}

void MParticleClient::onIdSyncFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) reply = currentReply_;
  const bool ok = reply && reply->error() == QNetworkReply::NoError;
  if (ok) {
    const QJsonValue mpid = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("mpid"));
    const QString id = mpid.isString() ? mpid.toString() : QString();
    if (g_mpidSink)
      g_mpidSink(id);
    else
      DataMiningMgr::instance()->setMpid(id);
  }
  if (reply && reply == currentReply_) discardReply();
  if (ok) {
    succeeded_ = true;
    emit dataSent();
  }
  quit();
}
