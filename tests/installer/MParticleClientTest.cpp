// The setup analytics client against the loopback HTTPS server: the three bodies compared with
// documents written from the event tables, the request's path, type and authorization, and the
// outcome for each kind of answer. The client is made on a worker thread, which sends from there
// while the test's thread serves the requests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <functional>
#include <thread>

#include "LocalHttpsServer.h"
#include "MParticleClient.h"
#include "SetupTestSettings.h"
#include "TestMachine.h"

using sim::LocalHttpsServer;

namespace {

// Text that does not parse fails the test here and yields an empty object, so the caller carries
// on and its comparison fails as well.
QJsonObject parse(const QByteArray& text) {
  QJsonParseError e;
  const QJsonDocument d = QJsonDocument::fromJson(text, &e);
  EXPECT_EQ(e.error, QJsonParseError::NoError) << text.toStdString();
  return d.object();
}

// Reads the first event only. A missing key or an empty array gives an empty object, because Qt's
// JSON accessors return undefined values instead of failing.
QJsonObject dataOf(const QJsonObject& body) {
  return body.value("events").toArray().at(0).toObject().value("data").toObject();
}

// Fixed values that the expected documents below repeat, so a change here needs the same change
// there. The start time and the data sharing time differ on purpose of comparison: a body that
// used one for the other would not match.
MParticleClient::EventValues values() {
  MParticleClient::EventValues v;
  v.machineId = QStringLiteral("80d65ba0eec8cd9577f8aad4fbb8f19a");
  v.appName = QStringLiteral("VELMORA SSD Quillstone 2.0");
  v.version = QStringLiteral("2.0.131");
  v.resultCode = 0;
  v.resultMessage = QStringLiteral("Success.");
  v.isNewInstall = true;
  v.deleteAllSettings = true;
  v.dataSharingEnabled = true;
  v.dataSharingTimestamp = QStringLiteral("2024-05-01T09:30:00Z");
  v.agreeEulaTosPp = true;
  v.startTime = QStringLiteral("2024-05-01T09:29:12Z");
  return v;
}

// Runs `work` on a thread of its own with a client made there, serving events meanwhile.
void onWorker(const std::function<void(MParticleClient*)>& work) {
  // Written by the worker and polled by this thread, hence atomic. It is set last, after the
  // client has been reset on the worker's own thread.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work(MParticleClient::instance());
    MParticleClient::resetForTest();
    done = true;
  });
  // The servers live on this thread and answer only while its events are processed. Joining
  // straight away would leave the worker waiting for a reply that nobody sends.
  QElapsedTimer t;
  t.start();
  while (!done && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The join also makes the worker's writes to plain variables captured by `work` visible here, so
  // callers can read them without atomics once this returns.
  worker.join();
}

// The timestamp 1714555800000 is 2024-05-01T09:30:00Z in milliseconds, passed in by the test so
// that the body does not depend on the clock.
const char kInstallGolden[] = R"({
  "environment": "production",
  "user_identities": {"other8": "80d65ba0eec8cd9577f8aad4fbb8f19a"},
  "application_info": {"application_name": "VELMORA SSD Quillstone 2.0", "application_version": "2.0.131"},
  "events": [{"event_type": "custom_event", "data": {
    "event_name": "vrlx_install", "custom_event_type": "other", "timestamp_unixtime_ms": 1714555800000,
    "custom_attributes": {"resultCode": 0, "resultMessage": "Success.", "isNewInstallation": true,
                          "VRLXVersion": "2.0.131"}}}]
})";

// Differs from the install document in the event name and in carrying UninstallUserData where that
// one has isNewInstallation.
const char kUninstallGolden[] = R"({
  "environment": "production",
  "user_identities": {"other8": "80d65ba0eec8cd9577f8aad4fbb8f19a"},
  "application_info": {"application_name": "VELMORA SSD Quillstone 2.0", "application_version": "2.0.131"},
  "events": [{"event_type": "custom_event", "data": {
    "event_name": "vrlx_uninstall", "custom_event_type": "other", "timestamp_unixtime_ms": 1714555800000,
    "custom_attributes": {"resultCode": 0, "resultMessage": "Success.", "VRLXVersion": "2.0.131",
                          "UninstallUserData": true}}}]
})";

// Unlike the other two, this event has no timestamp_unixtime_ms. The policy, EULA and TOS dates
// are all the start time, 09:29:12, and those consents are repeated under user_attributes, while
// the data sharing pair appears only among the custom attributes.
const char kConsentDeclinedGolden[] = R"({
  "environment": "production",
  "user_identities": {"other8": "80d65ba0eec8cd9577f8aad4fbb8f19a"},
  "application_info": {"application_name": "VELMORA SSD Quillstone 2.0", "application_version": "2.0.131"},
  "events": [{"event_type": "custom_event", "data": {
    "event_name": "vrlxdata_consent", "custom_event_type": "other",
    "custom_attributes": {"RegistrationLocation": "SSD Quillstone v2", "DataSharingEnabled": false,
      "DataSharingEnabledDate": "", "SSDPrivacyPolicyConsent": true,
      "SSDPrivacyPolicyConsentDate": "2024-05-01T09:29:12Z", "SSDEULAConsent": true,
      "SSDEULAConsentDate": "2024-05-01T09:29:12Z", "SSDTOSConsent": true,
      "SSDTOSConsentDate": "2024-05-01T09:29:12Z"},
    "location": {"latitude": 0, "longitude": 0, "country_code": "", "region_code": "", "postal_code": "",
                 "dma_code": "", "location_source": "", "city_name": "", "accuracy": ""}}}],
  "user_attributes": {"SSDPrivacyPolicyConsent": true, "SSDPrivacyPolicyConsentDate": "2024-05-01T09:29:12Z",
    "SSDEULAConsent": true, "SSDEULAConsentDate": "2024-05-01T09:29:12Z", "SSDTOSConsent": true,
    "SSDTOSConsentDate": "2024-05-01T09:29:12Z"}
})";

// The same location object as in the declined document. values() sets no location, so the consent
// test has to add it.
QJsonObject emptyLocation() {
  return parse(R"({"latitude": 0, "longitude": 0, "country_code": "", "region_code": "", "postal_code": "",
                   "dma_code": "", "location_source": "", "city_name": "", "accuracy": ""})");
}

}  // namespace

TEST(MParticleClient, BodiesFollowTheEventTables) {
  // Both sides are compared as JSON objects, so key order and spacing do not matter, but a
  // missing, extra or differently typed entry fails.
  EXPECT_EQ(MParticleClient::installBody(values(), 1714555800000), parse(kInstallGolden));
  EXPECT_EQ(MParticleClient::uninstallBody(values(), 1714555800000), parse(kUninstallGolden));
  // Refusing means both the flag and its date change: DataSharingEnabled turns false and the date
  // is an empty string, not an absent key.
  auto declined = values();
  declined.dataSharingEnabled = false;
  declined.dataSharingTimestamp.clear();
  declined.location = emptyLocation();
  EXPECT_EQ(MParticleClient::consentBody(declined), parse(kConsentDeclinedGolden));
  // Copied from the declined values to keep the location. Only the flag and its date are changed,
  // so only those two attributes are checked; the declined comparison covers the rest.
  auto consented = declined;
  consented.dataSharingEnabled = true;
  consented.dataSharingTimestamp = QStringLiteral("2024-05-01T09:30:00Z");
  const QJsonObject attributes = dataOf(MParticleClient::consentBody(consented)).value("custom_attributes").toObject();
  EXPECT_TRUE(attributes["DataSharingEnabled"].toBool());
  EXPECT_EQ(attributes["DataSharingEnabledDate"].toString(), "2024-05-01T09:30:00Z");
  // The time 1 is arbitrary, as this loop looks only for key names.
  for (const QJsonObject& b : {MParticleClient::installBody(values(), 1), MParticleClient::consentBody(consented),
                               MParticleClient::uninstallBody(values(), 1)}) {
    // Searching the serialized text finds a name at whatever depth it stands, which a lookup on
    // the top object would not.
    const QByteArray text = QJsonDocument(b).toJson();
    EXPECT_FALSE(text.contains("mpid"));
    EXPECT_FALSE(text.contains("application_build_number"));
  }
}

TEST(MParticleClient, PostsToTheEventsPathWithTheConfiguredKeyPair) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  SetupTestSettings settings(
      {{"analytics_host", server.hostAndPort()}, {"api_key", "test-key"}, {"api_secret", "test-secret"}});
  server.setHandler([](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(200, "{}"); });
  // The setter is static and applies beyond this test's client, so it is called before the worker
  // starts and undone at the end.
  MParticleClient::setValuesSource(values);
  bool install = false, consent = false, uninstall = false;
  int sent = 0;
  onWorker([&](MParticleClient* client) {
    // Connected without a receiver object, so the lambda runs directly on the emitting thread and
    // needs no event loop on the worker. The plain counter is read only after the join.
    QObject::connect(client, &MParticleClient::dataSent, [&] { ++sent; });
    install = client->sendInstallEvent();
    consent = client->sendConsentEvent();
    uninstall = client->sendUninstallEvent();
  });
  EXPECT_TRUE(install && consent && uninstall);
  EXPECT_EQ(sent, 3);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3);
  // In the order of the calls above. Each call returns its outcome before the next starts, so the
  // position in the request list identifies the event.
  const char* names[] = {"vrlx_install", "vrlxdata_consent", "vrlx_uninstall"};
  for (int i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mparticle-integration/quillstone/events");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    // HTTP basic authentication: the word Basic, then the Base64 form of key, colon and secret.
    EXPECT_EQ(r.headers.value("authorization"), "Basic " + QByteArray("test-key:test-secret").toBase64());
    EXPECT_EQ(dataOf(parse(r.body)).value("event_name").toString(), names[i]);
  }
  MParticleClient::setValuesSource(nullptr);
}

TEST(MParticleClient, OutcomeByAnswer) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty());
  LocalHttpsServer untrusted(LocalHttpsServer::Trust::Untrusted);
  MParticleClient::setValuesSource(values);
  // `expected` is both the return value of the send and whether dataSent is emitted. A 302 counts
  // as success just as 200 does, while 401 and 500 do not. The last row has a reply only to fill
  // the field, since neither server is addressed.
  const struct {
    const char* name;
    QString host;
    LocalHttpsServer::Reply reply;
    bool expected;
  } cases[] = {
      {"200", server.hostAndPort(), LocalHttpsServer::Reply(200, "{}"), true},
      {"302", server.hostAndPort(), LocalHttpsServer::Reply(302, ""), true},
      {"401", server.hostAndPort(), LocalHttpsServer::Reply(401, ""), false},
      {"500", server.hostAndPort(), LocalHttpsServer::Reply(500, ""), false},
      {"stall", server.hostAndPort(), LocalHttpsServer::Reply::stall("{}{}{}", 1), false},
      {"untrusted", untrusted.hostAndPort(), LocalHttpsServer::Reply(200, "{}"), false},
      {"refused", QStringLiteral("localhost:1"), LocalHttpsServer::Reply(200, "{}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the stall waits for the time-out; the others get one no loaded machine reaches, so a
    // slow handshake is not taken for the answer's outcome.
    const int timeoutMs = std::string(c.name) == "stall" ? 500 : 30000;
    // Made anew for each case and dropped at the end of the iteration, so one case's host and time
    // limit do not carry over to the next.
    SetupTestSettings settings({{"analytics_host", c.host}, {"request_timeout_ms", timeoutMs}});
    // Both servers get the case's reply, and the host in the settings decides which is asked. The
    // untrusted one would thus answer 200, so its failure comes from the certificate.
    server.setHandler([&](const LocalHttpsServer::Request&) { return c.reply; });
    untrusted.setHandler([&](const LocalHttpsServer::Request&) { return c.reply; });
    // Starts as the opposite of what is expected, so a send that never ran cannot pass: for the
    // 200 case it begins as false.
    bool result = !c.expected;
    int sent = 0;
    onWorker([&](MParticleClient* client) {
      QObject::connect(client, &MParticleClient::dataSent, [&] { ++sent; });
      result = client->sendInstallEvent();
    });
    EXPECT_EQ(result, c.expected);
    // The signal must come exactly once on success and not at all on failure, so a listener can
    // rely on it without the return value.
    EXPECT_EQ(sent, c.expected ? 1 : 0);
  }
  MParticleClient::setValuesSource(nullptr);
}
