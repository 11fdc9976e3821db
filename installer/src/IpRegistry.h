// The geolocation lookup of the installer: one HTTPS GET to the IP-geolocation service, whose
// answer (parsed on the global thread pool) is a location record, the network error, the JSON
// parse error, or the service's message when it has no credits left.
#pragma once

#include <QFuture>
#include <QJsonParseError>
#include <QMetaType>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <variant>

class QNetworkAccessManager;

namespace CommonHelpers::internet::ipregistry {

class IpRegistry : public QObject {
  Q_OBJECT

 public:
  struct Location {
    QString countryName;
    QString countryCode;
    QString regionCode;
    QString city;
    QString postal;
    QString locationSource;
    QString dmaCode;
    QString accuracy;
    std::optional<double> longitude;
    std::optional<double> latitude;
  };
  using Result = std::variant<Location, QNetworkReply::NetworkError, QJsonParseError, QString>;

  // Where the service is and how long a lookup may take: settings of the group
  // "DataCollectionSettings" of the main program's settings file (geolocation_host,
  // geolocation_api_key, geolocation_timeout_ms), with the shipped values as defaults.
  struct Settings {
    QString host;
    QString apiKey;
    int timeoutMs = 0;
    static Settings load();
  };

  static const char* const kDefaultApiKey;

  IpRegistry(const QString& apiKey, QObject* parent = nullptr);
  // Waits for a parse still running on the pool, so that nothing it emits outlives the object.
  ~IpRegistry() override;

  // 2: the user is to be asked for consent; 1: data sharing may be switched on without asking.
  static int countryCheck(const QString& countryName);

 public slots:
  void actualize();
  void onReplyFinished(QNetworkReply* reply);

 signals:
  void finished(ipregistry::IpRegistry::Result result);

 private:
  // The result of an answer; runs on the pool and touches no object.
  static Result parseReply(QNetworkReply::NetworkError error, const QByteArray& body);

  QNetworkAccessManager* manager = nullptr;
  QString apiKey;
  QFuture<void> parseFuture;  // a default future counts as finished
  Settings settings_;
  QTimer* limit_ = nullptr;
};

}  // namespace CommonHelpers::internet::ipregistry

namespace ipregistry = CommonHelpers::internet::ipregistry;

Q_DECLARE_METATYPE(CommonHelpers::internet::ipregistry::IpRegistry::Result)
