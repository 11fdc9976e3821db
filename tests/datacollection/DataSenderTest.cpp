// The sender against the loopback HTTPS server: what is posted where, with which authorization,
// and the one outcome signal of every request (accepted, refused, TLS failure, no answer).
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <memory>
#include <string>

#include "AppSettings.h"
#include "DataSender.h"
#include "EventBatch.h"
#include "Events.h"
#include "LocalHttpsServer.h"
#include "TelemetryTestSupport.h"
#include "XmlSettingsFormat.h"

using DataCollection::DataSender;
using DataCollection::EventBatch;
using sim::LocalHttpsServer;

namespace {

using telemetrytest::kBulkEventsPath;
using telemetrytest::kEventsPath;

struct Outcome {
  int sent = 0;
  int errors = 0;
};

// Runs the event loop until the sender answered, then a little longer to catch a second answer.
Outcome outcomeOf(DataSender& sender, const std::function<void()>& post) {
  QSignalSpy sent(&sender, &DataSender::dataSent);
  QSignalSpy errors(&sender, &DataSender::networkErrorOccurred);
  post();
  for (int i = 0; i < 150 && sent.isEmpty() && errors.isEmpty(); ++i) sent.wait(100);
  QSignalSpy(&sender, &DataSender::dataSent).wait(300);
  return {static_cast<int>(sent.size()), static_cast<int>(errors.size())};
}

// A portal or proxy answering in the service's place, its media type written as it likes (the
// type's names know no case).
LocalHttpsServer::Reply htmlPage(const QByteArray& contentType = "text/html; charset=utf-8") {
  LocalHttpsServer::Reply r(200, "<!DOCTYPE html><html><body>Sign in</body></html>");
  r.contentType = contentType;
  return r;
}

class DataSenderTest : public ::testing::Test {
 protected:
  DataSenderTest() {
    AppSettings here;  // points the settings file at this machine's folder
    batch.setOwnsEvents(true);
    batch.addEvent(new DataCollection::StopToolEvent(3, 0, 100, 7, "", "vrlx_tool_stop", 99));
  }
  telemetrytest::TelemetryMachine machine;
  EventBatch batch{"", "0123456789abcdef0123456789abcdef", "2.0.131"};
};

}  // namespace

TEST_F(DataSenderTest, OutcomeByAnswer) {
  struct Case {
    const char* what;
    LocalHttpsServer::Trust trust;
    LocalHttpsServer::Reply reply;
    bool sent;
  };
  const Case cases[] = {
      {"200", LocalHttpsServer::Trust::Trusted, {200, "{}"}, true},
      {"201", LocalHttpsServer::Trust::Trusted, {201, "{}"}, true},
      {"202", LocalHttpsServer::Trust::Trusted, {202, ""}, true},
      {"204", LocalHttpsServer::Trust::Trusted, {204, ""}, true},
      {"299", LocalHttpsServer::Trust::Trusted, {299, "{}"}, true},
      // Nothing the service took: what was posted must stay to be sent again.
      {"300", LocalHttpsServer::Trust::Trusted, {300, "{}"}, false},
      {"302", LocalHttpsServer::Trust::Trusted, {302, "<html>moved</html>"}, false},
      {"307", LocalHttpsServer::Trust::Trusted, {307, ""}, false},
      {"200 with an HTML page", LocalHttpsServer::Trust::Trusted, htmlPage(), false},
      {"200 with an HTML page as TEXT/HTML", LocalHttpsServer::Trust::Trusted, htmlPage("TEXT/HTML"), false},
      {"200 with an HTML page as Text/Html; Charset=UTF-8", LocalHttpsServer::Trust::Trusted,
       htmlPage("Text/Html; Charset=UTF-8"), false},
      {"401", LocalHttpsServer::Trust::Trusted, {401, "unauthorized"}, false},
      {"500", LocalHttpsServer::Trust::Trusted, {500, "oops"}, false},
      {"untrusted certificate", LocalHttpsServer::Trust::Untrusted, {200, "{}"}, false},
      {"no answer in time", LocalHttpsServer::Trust::Trusted, LocalHttpsServer::Reply::stall("{\"a\":1}", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHttpsServer server(c.trust);
    ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
    server.setHandler(telemetrytest::analyticsService([&](const LocalHttpsServer::Request&) { return c.reply; }));
    DataSender sender;
    DataSender::Settings s = sender.settings();
    s.host = server.hostAndPort();
    // Only the stalled answer is meant to meet the time-out; every other answer must arrive before
    // it, also on a loaded host under the sanitizers, where a post to the local server can take
    // seconds (a time-out would turn a post the service took into a network error).
    s.requestTimeoutMs = std::string(c.what) == "no answer in time" ? 1500 : 60000;
    sender.setSettings(s);
    const Outcome o = outcomeOf(sender, [&] { sender.sendEvents(&batch); });
    EXPECT_EQ(o.sent, c.sent ? 1 : 0);
    EXPECT_EQ(o.errors, c.sent ? 0 : 1);
  }
}

TEST_F(DataSenderTest, UnknownHostIsANetworkError) {
  DataSender sender;
  DataSender::Settings s = sender.settings();
  s.host = "analytics.invalid";
  sender.setSettings(s);
  const Outcome o = outcomeOf(sender, [&] { sender.sendEvents(&batch); });
  EXPECT_EQ(o.sent, 0);
  EXPECT_EQ(o.errors, 1);
}

TEST_F(DataSenderTest, PostsTheDocumentsWithBasicAuthorization) {
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  server.serve(kEventsPath, {200, ""});
  server.serve(kBulkEventsPath, {200, ""});
  DataSender sender;
  DataSender::Settings s = sender.settings();
  s.host = server.hostAndPort();
  sender.setSettings(s);
  EventBatch other("", "ffffffffffffffffffffffffffffffff", "2.0.131");
  ASSERT_EQ(outcomeOf(sender, [&] { sender.sendEvents(&batch); }).sent, 1);
  ASSERT_EQ(outcomeOf(sender, [&] { sender.sendBulkEvents({&batch, &other}); }).sent, 1);

  const QList<LocalHttpsServer::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kEventsPath);
  EXPECT_EQ(requests[0].body, batch.toBytes());
  EXPECT_EQ(requests[0].headers.value("content-type"), "application/json");
  EXPECT_EQ(requests[1].path, kBulkEventsPath);
  EXPECT_EQ(requests[1].body, EventBatch::bulkBytes({&batch, &other}));
  // The built-in credentials: 65 bytes of key, colon and secret make 88 Base64 characters.
  const QByteArray expected =
      "Basic " + QByteArray("7d3f9c21e8b54a06c1f2d9e8a7b63c50:9A4c0e7F3b21D8a6f5E0c2B9d7a1F3e8").toBase64();
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.value("authorization"), expected);
    EXPECT_EQ(r.headers.value("authorization").size(), 6 + 88);
  }
}

TEST_F(DataSenderTest, HostAndCredentialsFromTheSettingsFile) {
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  server.serve(kEventsPath, {200, ""});
  {
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2");
    file.beginGroup("DataCollectionSettings");
    file.setValue("analytics_host", server.hostAndPort());
    file.setValue("api_key", "key-from-settings");
    file.setValue("api_secret", "secret-from-settings");
    file.setValue("request_timeout_ms", 4000);
  }
  DataSender sender;
  EXPECT_EQ(sender.settings().requestTimeoutMs, 4000);
  ASSERT_EQ(outcomeOf(sender, [&] { sender.sendEvents(&batch); }).sent, 1);
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].headers.value("authorization"),
            "Basic " + QByteArray("key-from-settings:secret-from-settings").toBase64());
}
