// The geolocation lookup against the loopback HTTPS server: each kind of answer gives its
// alternative of the result, the request carries the configured key and no debug line does, a
// service that never answers fails once the time limit has passed; and the country rule.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QPointer>
#include <QStringList>

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "IpRegistry.h"
#include "LocalHttpsServer.h"
#include "SetupTestSettings.h"
#include "TestMachine.h"
#include "XmlSettingsFormat.h"

using ipregistry::IpRegistry;
using sim::LocalHttpsServer;

namespace {

// Qt calls a message handler on whichever thread logs, so the list below is appended to under this
// lock.
std::mutex g_messagesMutex;
QStringList g_messages;

// While installed, this stands in for Qt's own handler: messages are kept for the test to search
// and are not printed.
void collect(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(g_messagesMutex);
  g_messages << text;
}

// Overrides the geolocation entries for as long as the object lives. The map is built by a static
// function because it is needed before the base class is constructed.
class GeolocationSettings : public SetupTestSettings {
 public:
  GeolocationSettings(const QString& host, const QString& key, int timeoutMs)
      : SetupTestSettings(values(host, key, timeoutMs)) {}

 private:
  static QVariantMap values(const QString& host, const QString& key, int timeoutMs) {
    QVariantMap m{{"geolocation_host", host}};
    // An empty key and a zero time limit are left out of the map instead of being stored, so the
    // code under test falls back to its defaults. DefaultKeyIsTheShippedOne depends on this.
    if (!key.isEmpty()) m.insert("geolocation_api_key", key);
    if (timeoutMs) m.insert("geolocation_timeout_ms", timeoutMs);
    return m;
  }
};

// Runs one lookup; the result as delivered on this thread, or nothing within 20 s.
std::optional<IpRegistry::Result> lookup(const QString& key = QStringLiteral("k")) {
  IpRegistry registry(key);
  // Declared after the registry and so destroyed before it, which drops the connection before the
  // registry's destructor runs. It also ties delivery to this thread.
  QObject receiver;
  std::optional<IpRegistry::Result> result;
  int calls = 0;
  QObject::connect(&registry, &IpRegistry::finished, &receiver, [&](const IpRegistry::Result& r) {
    result = r;
    ++calls;
  });
  registry.actualize();
  // The 20 s bound is longer than the default limit of 15000 ms, so a lookup that runs into its
  // own time limit still delivers its failure here and does not come back as an empty optional.
  QElapsedTimer t;
  t.start();
  while (!result && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // One more pass lets a second delivery that is already queued arrive and be counted. Zero calls
  // is accepted here, because the caller sees that case as an empty result.
  QCoreApplication::processEvents();
  EXPECT_LE(calls, 1);
  return result;
}

}  // namespace

TEST(IpRegistry, CountryRuleIsWholeAndCaseSensitive) {
  // The expected value is 2 for the exact names and for an empty name, and 1 otherwise. "Korea"
  // shows that part of a listed name is not enough, "japan" that case counts, and "Japan " that
  // spaces are not trimmed.
  const struct {
    const char* name;
    int expected;
  } cases[] = {{"", 2},       {"South Korea", 2},  {"Russian Federation", 2},
               {"Japan", 2},  {"Ukraine", 2},      {"Austria", 2},
               {"Korea", 1},  {"japan", 1},        {"Japan ", 1},
               {"Canada", 1}, {"United States", 1}};
  for (const auto& c : cases) EXPECT_EQ(IpRegistry::countryCheck(QString::fromUtf8(c.name)), c.expected) << c.name;
}

TEST(IpRegistry, AnswersGiveTheirAlternatives) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  GeolocationSettings settings(server.hostAndPort(), QString(), 0);
  const QByteArray credits = R"({"code":"INSUFFICIENT_CREDITS","message":"No credits left"})";
  // `alternative` is the index in the result variant: 0 holds a Location, 1 a network error, 2
  // goes with a body that is not JSON, and 3 holds the service's message as a string.
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    size_t alternative;
  };
  // The HTTP status is decided before the body: the same credits body gives 3 with status 200 but
  // 1 with status 402. Valid JSON without a location is still alternative 0, with its fields
  // empty.
  const Case cases[] = {
      {"full", 200,
       R"({"location":{"country":{"name":"Germany","code":"DE"},"region":{"code":"DE-BE"},"city":"Berlin",)"
       R"("postal":"10115","latitude":52.52,"longitude":13.4}})",
       0},
      {"server error", 500, "{}", 1},
      {"not json", 200, "<html>", 2},
      {"no credits", 200, credits, 3},
      {"no credits, error status", 402, credits, 1},
      {"no location", 200, R"({"ip":"1.2.3.4"})", 0},
      {"longitude as text", 200, R"({"location":{"longitude":"13.4","latitude":1.5,"country":{"name":7}}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setHandler([&](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(c.status, c.body); });
    const auto r = lookup();
    // An assertion leaves the test at once, so the result is not dereferenced when nothing was
    // delivered, nor read as the wrong alternative further down.
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->index(), c.alternative);
    // The name is wrapped in std::string because comparing two char pointers would compare
    // addresses, not text.
    if (std::string(c.name) == "full") {
      const auto& l = std::get<IpRegistry::Location>(*r);
      EXPECT_EQ(l.countryName, "Germany");
      EXPECT_EQ(l.countryCode, "DE");
      EXPECT_EQ(l.regionCode, "DE-BE");
      EXPECT_EQ(l.city, "Berlin");
      EXPECT_EQ(l.postal, "10115");
      EXPECT_EQ(l.latitude, 52.52);
      EXPECT_EQ(l.longitude, 13.4);
      // These three fields have no entry in the body and must come out empty without spoiling the
      // ones that were found.
      EXPECT_TRUE(l.locationSource.isEmpty() && l.dmaCode.isEmpty() && l.accuracy.isEmpty());
    } else if (std::string(c.name) == "no credits") {
      EXPECT_EQ(std::get<QString>(*r), "No credits left");
    } else if (std::string(c.name) == "no location") {
      const auto& l = std::get<IpRegistry::Location>(*r);
      EXPECT_TRUE(l.countryName.isEmpty() && l.city.isEmpty() && l.postal.isEmpty());
      // Missing coordinates stay unset. A zero would pass for a real position.
      EXPECT_FALSE(l.latitude.has_value());
      EXPECT_FALSE(l.longitude.has_value());
    } else if (std::string(c.name) == "longitude as text") {
      const auto& l = std::get<IpRegistry::Location>(*r);
      // The text "13.4" is not converted to a number, and the numeric country name 7 is not
      // converted to text. Each field is judged alone, so the valid latitude beside them is still
      // read.
      EXPECT_FALSE(l.longitude.has_value());
      EXPECT_EQ(l.latitude, 1.5);
      EXPECT_TRUE(l.countryName.isEmpty());
    } else if (c.alternative == 1) {
      EXPECT_NE(std::get<QNetworkReply::NetworkError>(*r), QNetworkReply::NoError);
    }
  }
}

TEST(IpRegistry, RequestCarriesTheKeySettingAndNoDebugLineDoes) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty());
  GeolocationSettings settings(server.hostAndPort(), QStringLiteral("zq81test0key0abc"), 0);
  server.setHandler([](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(200, "{}"); });
  // Lines kept from an earlier run of this test in the same process would otherwise be searched
  // too.
  g_messages.clear();
  const auto previous = qInstallMessageHandler(collect);
  // The key travels from the settings through load() into the constructor, so the request checked
  // below shows the configured value and not the helper's default "k".
  const auto r = lookup(IpRegistry::Settings::load().apiKey);
  // The old handler is put back before the first assertion that can leave the test, so a failure
  // does not keep collect installed for later tests.
  qInstallMessageHandler(previous);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].method, "GET");
  // The key is part of the URL's query, so a debug line that printed the whole URL would reveal
  // it. The loop below looks for that.
  EXPECT_EQ(server.requests()[0].path, "/?key=zq81test0key0abc");
  std::lock_guard<std::mutex> lock(g_messagesMutex);
  for (const QString& m : g_messages) EXPECT_FALSE(m.contains(QStringLiteral("zq81test0key0abc"))) << m.toStdString();
}

TEST(IpRegistry, DefaultKeyIsTheShippedOne) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  // Nothing is sent to this host, since the test only loads settings. The empty key and the zero
  // limit leave both entries out, which makes load() return the defaults.
  GeolocationSettings settings(QStringLiteral("localhost:1"), QString(), 0);
  EXPECT_EQ(IpRegistry::Settings::load().apiKey, "m8rhk1agv3akmu4s");
  EXPECT_EQ(IpRegistry::Settings::load().timeoutMs, 15000);
}

TEST(IpRegistry, UntrustedCertificateAndSilentServiceFail) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  {
    // The handler would answer 200, so alternative 1 can only come from the connection being
    // refused by the client over its certificate.
    LocalHttpsServer untrusted(LocalHttpsServer::Trust::Untrusted);
    ASSERT_TRUE(untrusted.error().isEmpty());
    GeolocationSettings settings(untrusted.hostAndPort(), QString(), 0);
    untrusted.setHandler([](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(200, "{}"); });
    const auto r = lookup();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->index(), 1u);
  }
  LocalHttpsServer server;
  GeolocationSettings settings(server.hostAndPort(), QString(), 300);
  server.setHandler(
      [](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply::stall(QByteArray(100, 'x'), 10); });
  // Started before the lookup, so the measured time covers all of it. A failure in under 300 ms
  // would have some cause other than the time limit.
  QElapsedTimer t;
  t.start();
  const auto r = lookup();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index(), 1u);
  // Qt reports a request that was cancelled on the client's side with this code, which tells the
  // time limit apart from a connection closed by the server.
  EXPECT_EQ(std::get<QNetworkReply::NetworkError>(*r), QNetworkReply::OperationCanceledError);
  EXPECT_GE(t.elapsed(), 300);
}

// The consent manager's pattern under load: every finished lookup is handed to deferred deletion
// from its own result, while others are deleted outright with their answers still arriving or
// being parsed on the pool (the destructor waits for a running parse).
TEST(IpRegistryConcurrent, AnswersArriveWhileFinishedLookupsAreDeleted) {
  testsupport::ScopedMachine machine([](sim::MachineBuilder&) {});
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  GeolocationSettings settings(server.hostAndPort(), QString(), 0);
  QByteArray body = R"({"location":{"country":{"name":"Japan","code":"JP"},"city":"Osaka","extra":[)";
  // Adds "0","1" and so on up to "1999", with a comma before each but the first. That is 12889
  // bytes of padding, which gives the reading and the parsing something to do while lookups are
  // being deleted.
  for (int i = 0; i < 2000; ++i) body += (i ? ",\"" : "\"") + QByteArray::number(i) + '"';
  body += "]}}";
  server.setHandler([&](const LocalHttpsServer::Request&) { return LocalHttpsServer::Reply(200, body); });

  constexpr int kLookups = 24;
  QObject receiver;
  int delivered = 0;
  int located = 0;
  // A QPointer turns null when its object is destroyed, whichever way that happens, so the loops
  // below can test for life without touching freed memory.
  std::vector<QPointer<IpRegistry>> running;
  std::vector<bool> done(kLookups, false);
  for (int i = 0; i < kLookups; ++i) {
    auto* registry = new IpRegistry(QStringLiteral("k"));
    // `i` and `registry` are captured by value because they end with the iteration. The check on
    // done[i] catches a second delivery as well as one that comes after the lookup was deleted
    // outright.
    QObject::connect(registry, &IpRegistry::finished, &receiver, [&, i, registry](const IpRegistry::Result& r) {
      EXPECT_FALSE(done[i]);
      done[i] = true;
      ++delivered;
      located += std::holds_alternative<IpRegistry::Location>(r);
      // The registry may still be emitting this signal, so it must not be deleted here directly.
      // The event loop does it later.
      registry->deleteLater();
    });
    registry->actualize();
    running.emplace_back(registry);
  }
  QElapsedTimer t;
  t.start();
  int deleted = 0;
  // The round number limits how far the inner loop reaches: round 0 considers index 0, round 3
  // also index 3, and round 21 index 21. At most 8 of the 24 lookups can therefore be deleted
  // outright.
  for (size_t round = 0; t.elapsed() < 60000; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Every third lookup that has not delivered yet goes outright, one more each round, so that
    // the deletions meet requests in flight, replies being read and parses on the pool.
    for (size_t i = 0; i < running.size() && i <= round; i += 3)
      if (running[i] && !done[i]) {
        // Marked before the delete, so a result delivered during destruction would fail the check
        // in the handler. Lookups already marked by a delivery are skipped, as their deferred
        // deletion is pending.
        done[i] = true;
        delete running[i].data();
        ++deleted;
      }
    // Counts lookups waiting for deferred deletion too, so the loop ends when the objects are gone
    // and not merely when the results are in.
    int alive = 0;
    for (const auto& r : running) alive += !r.isNull();
    if (alive == 0) break;
  }
  for (const auto& r : running) EXPECT_TRUE(r.isNull());
  // Each lookup must end in exactly one of the two ways. A lost result or a double count breaks
  // the sum.
  EXPECT_EQ(delivered + deleted, kLookups);
  EXPECT_EQ(located, delivered);
}
