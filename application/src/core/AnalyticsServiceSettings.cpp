/*
 * Reads one settings group into a fresh struct, filling gaps with built-in values; nothing is
 * cached or written back.
 */
#include "AnalyticsServiceSettings.h"

#include <QSettings>

#include "XmlSettingsFormat.h"

namespace {

const char kDefaultHost[] = "analytics.velmora.com";
const char kDefaultApiKey[] = "7d4e46efd10a35b5700fa45ebfc2c298";
const char kDefaultApiSecret[] = "9A5y6d3L4x01M0o9n2X3j8B4d4k3T4j1";
constexpr int kDefaultRequestTimeoutMs = 30000;

}  // namespace

AnalyticsServiceSettings AnalyticsServiceSettings::load() {
  QSettings file(xmlSettingsFormat(), QSettings::UserScope, QStringLiteral("Velmora"), QStringLiteral("Qsten2"));
  file.beginGroup(QStringLiteral("DataCollectionSettings"));
  AnalyticsServiceSettings s;
  // The fallback applies only when the key is absent; a key stored empty gives an empty text.
  s.host = file.value(QStringLiteral("analytics_host"), QLatin1String(kDefaultHost)).toString();
  s.apiKey = file.value(QStringLiteral("api_key"), QLatin1String(kDefaultApiKey)).toString();
  s.apiSecret = file.value(QStringLiteral("api_secret"), QLatin1String(kDefaultApiSecret)).toString();
  bool ok = false;
  s.requestTimeoutMs = file.value(QStringLiteral("request_timeout_ms")).toInt(&ok);
  // A missing or non-numeric entry clears ok; "0" and "-5" fail the range test, so all become
  // 30000, while "1500" stays.
  if (!ok || s.requestTimeoutMs <= 0) s.requestTimeoutMs = kDefaultRequestTimeoutMs;
  return s;
}
