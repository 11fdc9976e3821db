/*
 * Looks up where the machine is by asking a web service over HTTPS, and says whether the country
 * found means asking the user first. A call to actualize sends one request under a time limit;
 * onReplyFinished reads the answer on the object's own thread and hands the bytes to the thread
 * pool, where parseReply turns them into a Result. The finished signal then goes out on the
 * object's thread, for failures as well as for locations. Host and time limit come from the user's
 * settings, read once at construction.
 */
#include "IpRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>
#include <QtConcurrent>

#include "XmlSettingsFormat.h"

namespace CommonHelpers::internet::ipregistry {

namespace {

const char kInsufficientCredits[] = "INSUFFICIENT_CREDITS";
const char kDefaultHost[] = "api.ipregistry.co";
constexpr int kDefaultTimeoutMs = 15000;

// The countries whose users are asked before their usage data is shared.
const char* const kAskCountries[] = {
    "Austria",
    "Belgium",
    "Brazil",
    "Bulgaria",
    "China",
    "Cyprus",
    "Czech Republic",
    "Germany",
    "Denmark",
    "Estonia",
    "Finland",
    "France",
    "Greece",
    "Croatia",
    "Hungary",
    "Ireland",
    "Iceland",
    "Italy",
    "Japan",
    "Liechtenstein",
    "Lithuania",
    "Luxembourg",
    "Latvia",
    "Malta",
    "Netherlands",
    "Norway",
    "Philippines",
    "Poland",
    "Portugal",
    "Romania",
    "Russian Federation",
    "Singapore",
    "Slovakia",
    "Slovenia",
    "South Africa",
    "South Korea",
    "Spain",
    "Sweden",
    "Switzerland",
    "United Kingdom",
    "Ukraine",
};
// Adjacent string literals join, so a comma lost in the list would merge two countries without a
// compile error; the count would drop to 40 and stop the build here.
static_assert(sizeof(kAskCountries) / sizeof(kAskCountries[0]) == 41, "41 countries");

// A missing name or a value that is no object turns into an empty object on the next step, so a
// broken path ends as an undefined value, and toString() on that gives an empty string.
QJsonValue at(const QJsonObject& root, std::initializer_list<const char*> path) {
  QJsonValue v = root;
  for (const char* name : path) v = v.toObject().value(QLatin1String(name));
  return v;
}

}  // namespace

const char* const IpRegistry::kDefaultApiKey = "m8rhk1agv3akmu4s";

IpRegistry::Settings IpRegistry::Settings::load() {
  QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  file.beginGroup(QStringLiteral("DataCollectionSettings"));
  Settings s;
  s.host = file.value(QStringLiteral("geolocation_host"), QLatin1String(kDefaultHost)).toString();
  s.apiKey = file.value(QStringLiteral("geolocation_api_key"), QLatin1String(kDefaultApiKey)).toString();
  bool ok = false;
  s.timeoutMs = file.value(QStringLiteral("geolocation_timeout_ms")).toInt(&ok);
  // A missing or non-numeric entry fails the conversion, and zero or less is refused too: "abc",
  // "0" and "-5" all give 15000 ms.
  if (!ok || s.timeoutMs <= 0) s.timeoutMs = kDefaultTimeoutMs;
  return s;
}

IpRegistry::IpRegistry(const QString& key, QObject* parent)
    : QObject(parent), apiKey(key), settings_(Settings::load()) {
  // Result must be known to the meta-type system before a queued connection can carry it.
  qRegisterMetaType<Result>("ipregistry::IpRegistry::Result");
}

IpRegistry::~IpRegistry() {
  // The pool job captures this, so the object must outlive it.
  parseFuture.waitForFinished();
}

void IpRegistry::actualize() {
  // Deleting the manager also ends a request still running, since its replies are its children.
  delete manager;
  manager = new QNetworkAccessManager(this);
  connect(manager, &QNetworkAccessManager::finished, this, &IpRegistry::onReplyFinished);
  const QUrl url(QStringLiteral("https://") + settings_.host + QStringLiteral("?key=") + apiKey, QUrl::TolerantMode);
  QNetworkReply* reply = manager->get(QNetworkRequest(url));
  // A service that never answers would leave the wizard waiting; past the limit the request is
  // aborted and ends as a network error, which asks the user.
  delete limit_;
  limit_ = new QTimer(this);
  limit_->setSingleShot(true);
  // Qt's default coarse timer may be 5 percent off, 750 ms at the default limit.
  limit_->setTimerType(Qt::PreciseTimer);
  connect(limit_, &QTimer::timeout, reply, &QNetworkReply::abort);
  connect(reply, &QObject::destroyed, limit_, &QTimer::stop);
  limit_->start(settings_.timeoutMs);
}

void IpRegistry::onReplyFinished(QNetworkReply* reply) {
  if (limit_) limit_->stop();
  // The reply is read here, on the thread it belongs to; the pool only sees plain bytes.
  const QNetworkReply::NetworkError error = reply->error();
  const QByteArray body = error == QNetworkReply::NoError ? reply->readAll() : QByteArray();
  // The reply is still emitting its signal's call chain here, so it is deleted only once control
  // is back in the event loop.
  reply->deleteLater();
  // The result comes back as an event of this object: a lookup deleted before it is delivered
  // delivers nothing, and nothing on the pool emits on an object of this thread.
  parseFuture = QtConcurrent::run([this, error, body] {
    const Result result = parseReply(error, body);
    QMetaObject::invokeMethod(
        this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
  });
}

// Uses only its arguments and no member, which lets it run on the pool. The network error is
// tested first because the body is empty then.
IpRegistry::Result IpRegistry::parseReply(QNetworkReply::NetworkError error, const QByteArray& body) {
  if (error != QNetworkReply::NoError) return Result(error);
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  if (document.isNull()) return Result(parseError);
  // A valid document whose root is an array gives an empty object here, hence a location with
  // empty names, for which countryCheck returns 2.
  const QJsonObject root = document.object();
  if (root.value(QStringLiteral("code")).toString() == QLatin1String(kInsufficientCredits))
    return Result(root.value(QStringLiteral("message")).toString());
  Location l;
  l.countryName = at(root, {"location", "country", "name"}).toString();
  l.countryCode = at(root, {"location", "country", "code"}).toString();
  l.regionCode = at(root, {"location", "region", "code"}).toString();
  l.city = at(root, {"location", "city"}).toString();
  l.postal = at(root, {"location", "postal"}).toString();
  const QJsonValue longitude = at(root, {"location", "longitude"});
  // Only a JSON number is taken; a string such as "12.5" leaves the field at its initial value.
  if (longitude.isDouble()) l.longitude = longitude.toDouble();
  const QJsonValue latitude = at(root, {"location", "latitude"});
  if (latitude.isDouble()) l.latitude = latitude.toDouble();
  return Result(l);
}

// Returns 2 for a listed or unknown (empty) country and 1 for others. The match is exact and
// case-sensitive: "Germany" gives 2, "germany" gives 1.
int IpRegistry::countryCheck(const QString& countryName) {
  if (countryName.isEmpty()) return 2;
  const QByteArray name = countryName.toUtf8();
  for (const char* c : kAskCountries)
    if (name == c) return 2;
  return 1;
}

}  // namespace CommonHelpers::internet::ipregistry
