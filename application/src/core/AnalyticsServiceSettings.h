// Where the analytics service is and how to reach it: the settings of group
// "DataCollectionSettings" in the program's XML settings file (analytics_host, api_key,
// api_secret, request_timeout_ms), with the values the program ships with where the file has
// none. The program's telemetry sender and the setup programs' analytics client read the same.
#pragma once

#include <QString>

struct AnalyticsServiceSettings {
  QString host;  // host, or host:port, of the analytics integration endpoint
  QString apiKey;
  QString apiSecret;
  int requestTimeoutMs = 0;  // a request not finished by then ends as a network error
  // From the settings file in the XML format's user-scope folder as it is set now.
  static AnalyticsServiceSettings load();
};
