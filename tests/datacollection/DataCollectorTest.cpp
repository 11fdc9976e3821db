// The collector and its worker over the simulated machine, the event store in its folder and the
// loopback HTTPS server: the flush rule, offline storing in batches, the online chain, a network
// error and the way back online, the exit flush, the machine id, and consent withdrawn.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QSettings>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "AppFolders.h"
#include "AppSettings.h"
#include "DataCollector.h"
#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "Database.h"
#include "EventBatch.h"
#include "Events.h"
#include "LocalHttpsServer.h"
#include "QuillstoneController.h"
#include "RegistrySettings.h"
#include "StoreFaults.h"
#include "TelemetryTestSupport.h"
#include "TestMachine.h"
#include "XmlSettingsFormat.h"

using DataCollection::DataCollector;
using DataCollection::StopToolEvent;
using sim::LocalHttpsServer;

namespace {

using telemetrytest::kBulkEventsPath;
using telemetrytest::kEventsPath;
const QString kStoredId = QStringLiteral("00112233445566778899aabbccddeeff");

StopToolEvent* event(qint64 session) {
  return new StopToolEvent(session, 0, 100, 1, "", "vrlx_tool_stop", 1000 + session);
}

class DataCollectorTest : public ::testing::Test {
 protected:
  DataCollectorTest() {
    QDir().mkpath(programDataFolder());
    AppSettings here;  // points the settings file at this machine's folder
    AppSettings::instance()->setMachineId(kStoredId);
    setConsent(true);
    server.setHandler(telemetrytest::analyticsService([this](const LocalHttpsServer::Request&) { return reply; }));
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2");
    file.setValue("DataCollectionSettings/analytics_host", server.hostAndPort());
    // No case here is about the sender's time-out (its own suite is): a post to the local server
    // on a loaded host under the sanitizers can take seconds, and a time-out would be a network
    // error that sends the collector offline and keeps the events it was given.
    file.setValue("DataCollectionSettings/request_timeout_ms", 60000);
  }
  ~DataCollectorTest() override { QSqlDatabase::removeDatabase("check"); }

  static void setConsent(bool enabled) {
    AppSettings::instance()->setIsDataSharingEnabled(enabled);
    RegistrySettings r("HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmora\\Velmora SSD Quillstone 2.0\\Privacy",
                       RegistrySettings::Registry64Format);
    r.setValue("DataSharingEnabled", enabled ? 1 : 0);
  }

  // A started collector whose queue already holds `queued` events (and the app-open event).
  std::unique_ptr<DataCollector> startWith(int queued, int offlineAfterErrorMs = 400) {
    auto c = std::make_unique<DataCollector>();
    c->onDataSharingEnablingChanged();
    for (int i = 0; i < queued; ++i) c->sendEvent(event(i), false);
    c->offlineAfterErrorMs = offlineAfterErrorMs;
    c->start();
    return c;
  }

  static void setRequestTimeout(int ms) {
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2");
    file.setValue("DataCollectionSettings/request_timeout_ms", ms);
  }

  // Returns once the collector's worker has handled everything already sent to it.
  static void onWorker(DataCollector& c) { telemetrytest::ThreadCall::run(c.workerObject(), [] {}); }
  // Holds the worker thread until `release` is called, so that what the GUI thread does
  // meanwhile reaches the worker in one go, in order.
  static std::function<void()> holdWorker(DataCollector& c) {
    struct Gate {
      std::mutex lock;
      std::condition_variable opened;
      bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    telemetrytest::ThreadCall::post(c.workerObject(), [gate] {
      std::unique_lock<std::mutex> lock(gate->lock);
      gate->opened.wait(lock, [&] { return gate->open; });
    });
    return [gate] {
      std::lock_guard<std::mutex> lock(gate->lock);
      gate->open = true;
      gate->opened.notify_all();
    };
  }

  // Another program holding the store: an exclusive transaction on a connection of its own,
  // until unlock(). With "BEGIN IMMEDIATE" it holds only the write lock: the store is read as
  // before, and every write of the program waits for the lock and fails.
  void lockStore(const char* begin = "BEGIN EXCLUSIVE") {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "locker");
    db.setDatabaseName(programDataFolder() + "/events.db");
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(QSqlQuery(db).exec(begin));
  }
  void unlockStore() {
    {
      QSqlDatabase db = QSqlDatabase::database("locker");
      QSqlQuery(db).exec("ROLLBACK");
      db.close();
    }
    QSqlDatabase::removeDatabase("locker");
  }

  // One batch of one event left in the store by an earlier run.
  static bool storeEarlierBatch() {
    DataCollection::EventBatch old("", kStoredId, "2.0.131");
    old.setOwnsEvents(true);
    old.addEvent(event(900));
    const bool stored = DataCollection::Database::instance()->insertEventBatch(&old);
    DataCollection::Database::releaseInstance();
    return stored;
  }

  static bool waitFor(const std::function<bool()>& done, int ms = 15000) {
    for (int waited = 0; !done() && waited < ms; waited += 20) QTest::qWait(20);
    return done();
  }

  // Events per stored batch, oldest batch first.
  std::vector<int> storedBatches() {
    QSqlDatabase db = QSqlDatabase::contains("check") ? QSqlDatabase::database("check")
                                                      : QSqlDatabase::addDatabase("QSQLITE", "check");
    db.setDatabaseName(programDataFolder() + "/events.db");
    std::vector<int> out;
    if (!db.open()) return out;
    QSqlQuery q(db);
    q.exec(
        "SELECT b.rowid, (SELECT count(*) FROM Events e WHERE e.batchId = b.rowid) FROM EventBatches b ORDER BY "
        "b.rowid");
    while (q.next()) out.push_back(q.value(1).toInt());
    db.close();
    return out;
  }

  // Whether a request that the server received carries the event of `session`.
  bool posted(qint64 session) const { return timesPosted(session) > 0; }
  int timesPosted(qint64 session) const {
    int times = 0;
    for (const auto& r : server.requests())
      if (r.body.contains("\"sessionId\": " + QByteArray::number(session) + "\n")) ++times;
    return times;
  }

  // The service answering 200, and noting how many batches the store held when each post arrived.
  void noteTheStoreAtEveryPost() {
    server.setHandler(telemetrytest::analyticsService([this](const LocalHttpsServer::Request&) {
      storedAtPost.push_back(static_cast<int>(storedBatches().size()));
      return LocalHttpsServer::Reply(200, "{}");
    }));
  }

  // What the settings file keeps of the posted batches the store could not delete.
  static QString postedInStore() {
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2");
    return file.value("DataCollectionSettings/posted_batches_in_store").toString();
  }

  // Events per request the server received, and whether it was a bulk post.
  std::vector<std::pair<bool, int>> posts() const {
    std::vector<std::pair<bool, int>> out;
    for (const auto& r : server.requests()) {
      const QJsonDocument d = QJsonDocument::fromJson(r.body);
      if (r.path == kBulkEventsPath) {
        int n = 0;
        for (const auto& b : d.array()) n += b.toObject().value("events").toArray().size();
        out.push_back({true, n});
      } else {
        out.push_back({false, d.object().value("events").toArray().size()});
      }
    }
    return out;
  }

  telemetrytest::TelemetryMachine machine;
  LocalHttpsServer server;
  LocalHttpsServer::Reply reply{200, "{}"};
  std::vector<int> storedAtPost;
};

}  // namespace

TEST_F(DataCollectorTest, FlushRule) {
  DataCollector c;
  c.onDataSharingEnablingChanged();
  QSignalSpy wakes(&c, &DataCollector::eventReceived);
  for (int i = 1; i <= 21; ++i) c.sendEvent(event(i), false);
  EXPECT_EQ(wakes.size(), 0);
  c.sendEvent(event(22), false);
  EXPECT_EQ(wakes.size(), 1);
  for (int i = 23; i <= 43; ++i) c.sendEvent(event(i), false);
  EXPECT_EQ(wakes.size(), 1);
  c.sendEvent(nullptr, false);  // a null event counts like any other call
  EXPECT_EQ(wakes.size(), 2);
  for (int i = 0; i < 5; ++i) c.sendEvent(event(i), false);
  c.sendEvent(event(50), true);
  EXPECT_EQ(wakes.size(), 3);
  for (int i = 0; i < 21; ++i) c.sendEvent(event(i), false);
  EXPECT_EQ(wakes.size(), 3);  // the count started again
  c.sendEvent(nullptr, true);
  EXPECT_EQ(wakes.size(), 4);
}

TEST_F(DataCollectorTest, OfflineStoresInBatchesOfAHundred) {
  auto c = startWith(249);  // and the app-open event: 250
  c->gotoOfflineMode(600000);
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return c->isEventQueueEmpty(); }));
  EXPECT_EQ(storedBatches(), (std::vector<int>{100, 100, 50}));
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DataCollectorTest, OnlinePostsTheQueueThenTheStore) {
  ASSERT_TRUE(storeEarlierBatch());
  auto c = startWith(249);
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return server.requests().size() >= 4 && storedBatches().empty(); }));
  QTest::qWait(300);
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 100}, {false, 100}, {false, 50}, {true, 1}}));
  EXPECT_TRUE(c->isEventQueueEmpty());
  // The document names the machine.
  EXPECT_EQ(QJsonDocument::fromJson(server.requests()[0].body).object().value("user_identities").toObject(),
            telemetrytest::jsonObject(("{\"other8\":\"" + kStoredId + "\"}").toUtf8()));
}

TEST_F(DataCollectorTest, NetworkErrorStoresTheQueueAndComesBackOnline) {
  reply = {500, "down"};
  // Long enough that a loaded machine still sees the offline spell before it ends.
  auto c = startWith(249, 3000);
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return c->isEventQueueEmpty(); }));
  EXPECT_TRUE(c->isOffline());
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 100}}));
  EXPECT_EQ(storedBatches(), (std::vector<int>{100, 100, 50}));
  ASSERT_TRUE(waitFor([&] { return !c->isOffline(); }));

  // Back online, the next wake-up posts the store in bulk and empties it.
  reply = {200, "{}"};
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return storedBatches().empty(); }));
  EXPECT_EQ(posts().back(), (std::pair<bool, int>{true, 250}));
}

// The exit waits for the queue at most as long as it is given: a post that stalls is given up
// then, and what it carried is stored with the rest of the queue.
TEST_F(DataCollectorTest, ExitStoresWhatIsQueued) {
  AppSettings::instance()->setMachineId("");
  setRequestTimeout(60000);  // the sender would wait far longer than the exit may
  reply = LocalHttpsServer::Reply::stall("{}", 1);  // the post in flight never ends by itself
  auto c = startWith(30);
  ASSERT_TRUE(waitFor([&] { return c->hasUserIdentity(); }));
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  c->sendEvent(event(100), false);  // queued behind the post
  QElapsedTimer exit;
  exit.start();
  c->flushAtExit(300);
  EXPECT_LT(exit.elapsed(), 30000) << "the exit waited for the sender, not for its own deadline";
  EXPECT_FALSE(c->hasWorker());
  EXPECT_TRUE(c->isEventQueueEmpty());
  EXPECT_TRUE(c->isOffline());
  EXPECT_EQ(storedBatches(), (std::vector<int>{32}));
  EXPECT_EQ(AppSettings::instance()->machineId(), c->machineId());
  EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(DataCollectorTest, NothingPostedAfterConsentIsWithdrawn) {
  ASSERT_TRUE(storeEarlierBatch());
  // The first post is answered slowly; the user says no while it is in flight.
  reply = LocalHttpsServer::Reply::slow(QByteArray(64, ' '), 8, 100);
  auto c = startWith(150);
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  setConsent(false);
  c->onDataSharingEnablingChanged();
  EXPECT_FALSE(c->isDataSharingEnabled());
  c->sendEvent(event(1000), true);  // built just before the answer: not queued
  ASSERT_TRUE(waitFor([&] { return c->isEventQueueEmpty() && storedBatches().empty(); }));
  QTest::qWait(1500);  // the answer of the post in flight arrives
  c->sendEvent(nullptr, true);
  QTest::qWait(300);
  EXPECT_EQ(server.requests().size(), 1);
  EXPECT_TRUE(storedBatches().empty());
  QFile file(programDataFolder() + "/events.db");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains(kStoredId.toLatin1()));  // nothing left in free pages either
}

TEST_F(DataCollectorTest, MachineId) {
  {
    auto c = startWith(0);
    EXPECT_TRUE(c->hasUserIdentity());
    EXPECT_EQ(c->machineId(), kStoredId);
  }
  // Without a stored id the system disk's serial number and the hardware address make it; a query
  // that cannot start counts as one without an answer.
  AppSettings::instance()->setMachineId("");
  auto c = startWith(0);
  ASSERT_TRUE(waitFor([&] { return c->hasUserIdentity(); }));
  QString mac;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
    if (!i.flags().testFlag(QNetworkInterface::IsLoopBack)) {
      mac = i.hardwareAddress();
      break;
    }
  const QString expected = QString::fromLatin1(
      QCryptographicHash::hash((mac + c->systemDiskSerial()).toLatin1(), QCryptographicHash::Md5).toHex());
  EXPECT_EQ(c->machineId(), expected);
  EXPECT_EQ(c->machineId().size(), 32);
}

TEST_F(DataCollectorTest, TheMachineIdIsTheSetupProgramsDeviceId) {
  // One machine reports one identity: the collector's id and the setup's device id agree, both
  // made from the machine's own interfaces and its system disk's serial.
  testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    auto d = testsupport::small(sim::presets::sataDataSsd(0));
    d.serial = "  SYSTEM0001   ";
    b.addDrive(d);
    b.withLayout(0, {{"", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 0, 2048}});
    sim::VolumeSpec v;
    v.partitions = {{0, 1}};
    v.mountPoints = {"C:\\"};
    b.withVolume(v);
  });
  AppSettings::instance()->setMachineId("");
  auto c = startWith(0);
  ASSERT_TRUE(waitFor([&] { return c->hasUserIdentity(); }));
  EXPECT_EQ(c->systemDiskSerial(), "SYSTEM0001");
  InstallationController::instance(4);
  const QString deviceId = DataMiningMgr::instance()->deviceId();
  DataMiningMgr::destroy();
  InstallationController::destroy();
  EXPECT_EQ(c->machineId(), deviceId);
  EXPECT_EQ(deviceId.size(), 32);
}

TEST_F(DataCollectorTest, WindowsVersionAndHomeFlag) {
  struct Case {
    const char* product;
    const char* build;
    const char* name;
    bool home;
  };
  const Case cases[] = {
      {"Windows 10 Home", "22631", "Microsoft Windows 11 Home", true},
      {"Windows 10 Pro", "19045", "Microsoft Windows 10 Pro", false},
      {"Windows 10 Home", "19045", "Microsoft Windows 10 Home", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuillstoneController::instance()->setIsWinHome(false);
    telemetrytest::setWindowsVersion(c.product, c.build);
    auto collector = startWith(0);
    EXPECT_EQ(collector->windowsProductName(), c.name);
    EXPECT_EQ(QuillstoneController::instance()->isWinHome(), c.home);
  }
}

TEST_F(DataCollectorTest, ConsentOffAtStartEmptiesTheStoreOfAnEarlierRun) {
  ASSERT_TRUE(storeEarlierBatch());
  ASSERT_EQ(storedBatches(), (std::vector<int>{1}));
  setConsent(false);
  auto c = std::make_unique<DataCollector>();
  c->onDataSharingEnablingChanged();
  c->start();
  ASSERT_TRUE(waitFor([&] { return storedBatches().empty(); }));
  QTest::qWait(200);
  EXPECT_TRUE(server.requests().isEmpty());
  QFile file(programDataFolder() + "/events.db");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains(kStoredId.toLatin1()));  // compacted: not in free pages either
}

// What QCoreApplication's destructor runs, called here without ending the test's application.
void qt_call_post_routines();

// The program's collector is never deleted; its worker, still emptying the store after consent
// went, would use the SQL connections while the exit takes them down. It ends with the
// application object, once it has done what it was given. In a process of its own, as the
// application's end routines are run: a new one, started afresh, as the cases before it in this
// process made the program's collector already.
TEST_F(DataCollectorTest, TheProgramsCollectorEndsItsWorkerWithTheApplicationObject) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        ASSERT_TRUE(storeEarlierBatch());
        setConsent(false);
        DataCollector* c = DataCollector::instance();
        const bool started = c->hasWorker();
        qt_call_post_routines();
        const bool ended = !c->hasWorker();
        const bool emptied = storedBatches().empty();
        std::fprintf(stderr, "started %d ended %d emptied %d\n", started, ended, emptied);
        std::_Exit(started && ended && emptied ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "started 1 ended 1 emptied 1");
}

TEST_F(DataCollectorTest, AConfirmedBulkPostIsNotSentAgainWhenTheNextPostFails) {
  ASSERT_TRUE(storeEarlierBatch());
  std::atomic<int> singlePosts{0};
  // The bulk post is answered slowly, so that an event is queued meanwhile; the single post
  // that follows its confirmation fails.
  server.setHandler(telemetrytest::analyticsService([&](const LocalHttpsServer::Request& r) {
    if (r.path == kBulkEventsPath) return LocalHttpsServer::Reply::slow(QByteArray(64, ' '), 8, 100);
    return ++singlePosts == 1 ? LocalHttpsServer::Reply(200, "{}") : LocalHttpsServer::Reply(500, "down");
  }));
  auto c = startWith(0, 600000);
  c->sendEvent(nullptr, true);  // the app-open event, then the stored batch in bulk
  ASSERT_TRUE(waitFor([&] { return !posts().empty() && posts().back().first; }));
  c->sendEvent(event(1), true);  // queued while the bulk post is in flight
  ASSERT_TRUE(waitFor([&] { return c->isOffline() && c->isEventQueueEmpty(); }));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], (std::pair<bool, int>{true, 1}));
  EXPECT_EQ(sent[2], (std::pair<bool, int>{false, 1}));
  // Only the event whose post failed waits in the store: the confirmed batch is gone.
  EXPECT_EQ(storedBatches(), (std::vector<int>{1}));
}

// What the service's answer to the bulk post of the store leaves in the store: every 2xx of the
// service itself takes the batches; anything else keeps them for a later try.
TEST_F(DataCollectorTest, TheStoreKeepsWhatTheServiceDidNotTake) {
  LocalHttpsServer::Reply html(200, "<!DOCTYPE html><html><body>Sign in</body></html>");
  html.contentType = "text/html; charset=utf-8";
  const struct {
    const char* name;
    LocalHttpsServer::Reply reply;
    bool taken;
  } cases[] = {
      {"200", {200, "{}"}, true},
      {"201", {201, "{}"}, true},
      {"204", {204, ""}, true},
      {"302", LocalHttpsServer::Reply::redirect(302, "/elsewhere"), false},
      {"307", LocalHttpsServer::Reply::redirect(307, kBulkEventsPath), false},
      {"500", {500, "down"}, false},
      {"200 with an HTML page", html, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    ASSERT_TRUE(storeEarlierBatch());
    ASSERT_EQ(storedBatches(), (std::vector<int>{1}));
    server.setHandler(telemetrytest::analyticsService([&](const LocalHttpsServer::Request& r) {
      return r.path == kBulkEventsPath ? c.reply : LocalHttpsServer::Reply(200, "{}");
    }));
    auto collector = startWith(0, 600000);
    collector->sendEvent(nullptr, true);  // the app-open event, then the store in bulk
    ASSERT_TRUE(waitFor([&] { return c.taken ? storedBatches().empty() : collector->isOffline(); }));
    QTest::qWait(200);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (std::pair<bool, int>{true, 1}));
    EXPECT_EQ(storedBatches(), c.taken ? std::vector<int>{} : std::vector<int>{1});
    collector.reset();
    ASSERT_TRUE(DataCollection::Database::instance()->cleanAll());
    DataCollection::Database::releaseInstance();
  }
}

// A batch that reaches the store while the bulk post is in flight was not posted: the
// confirmation removes the batches the post carried and nothing else, and the next load posts it.
TEST_F(DataCollectorTest, AConfirmationRemovesExactlyThePostedBatches) {
  ASSERT_TRUE(storeEarlierBatch());
  {
    // The bulk post's answer takes its time; the sender waits for it.
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2");
    file.setValue("DataCollectionSettings/request_timeout_ms", 60000);
  }
  server.setHandler(telemetrytest::analyticsService([](const LocalHttpsServer::Request& r) {
    if (r.path == kBulkEventsPath) return LocalHttpsServer::Reply::slow(QByteArray(64, ' '), 8, 250);
    return LocalHttpsServer::Reply(200, "{}");
  }));
  auto c = startWith(0, 600000);
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return !posts().empty() && posts().back().first; }));
  {
    // Another writer of the store: a copy of the stored batch with three events.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "writer");
    db.setDatabaseName(programDataFolder() + "/events.db");
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("INSERT INTO EventBatches SELECT * FROM EventBatches ORDER BY rowid LIMIT 1"));
    const qint64 added = q.lastInsertId().toLongLong();
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO Events SELECT objType, %1, event_name, event_type, "
                                        "custom_event_type, timestamp, custom_attributes FROM Events LIMIT 1")
                             .arg(added)));
    q.finish();
    db.close();
  }
  QSqlDatabase::removeDatabase("writer");
  ASSERT_EQ(storedBatches(), (std::vector<int>{1, 3}));
  ASSERT_TRUE(waitFor([&] { return posts().size() >= 3 && storedBatches().empty(); }));
  QTest::qWait(300);
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}, {true, 1}, {true, 3}}));
}

// A file that is not a database in the store's place is set aside, untouched, and the queue goes
// into a fresh store.
TEST_F(DataCollectorTest, ADamagedStoreIsSetAsideAndAFreshOneTakesTheQueue) {
  const QByteArray damaged(8192, 'x');
  {
    QFile file(programDataFolder() + "/events.db");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(damaged);
  }
  auto c = startWith(30);
  c->gotoOfflineMode(600000);
  c->sendEvent(nullptr, true);
  onWorker(*c);
  EXPECT_TRUE(c->isEventQueueEmpty());
  EXPECT_EQ(storedBatches(), (std::vector<int>{31}));
  const QStringList aside = QDir(programDataFolder()).entryList({"events.db.damaged-*"});
  ASSERT_EQ(aside.size(), 1);
  QFile kept(programDataFolder() + "/" + aside[0]);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), damaged);
}

// While another program holds the store, a flush stores nothing and loses nothing: the events
// stay queued, as many as the queue holds, and the next flush stores them.
TEST_F(DataCollectorTest, ALockedStoreKeepsTheEventsQueuedForTheNextFlush) {
  auto c = startWith(0);
  c->maxPendingEvents = 5;
  c->gotoOfflineMode(600000);
  c->sendEvent(nullptr, true);  // the app-open event goes into the store
  onWorker(*c);
  ASSERT_EQ(storedBatches(), (std::vector<int>{1}));
  lockStore();
  for (int i = 0; i < 8; ++i) c->sendEvent(event(i), false);
  c->sendEvent(nullptr, true);
  onWorker(*c);
  EXPECT_FALSE(c->isEventQueueEmpty());
  unlockStore();
  c->sendEvent(nullptr, true);
  onWorker(*c);
  EXPECT_TRUE(c->isEventQueueEmpty());
  EXPECT_EQ(storedBatches(), (std::vector<int>{1, 5}));  // the three beyond the queue's bound were dropped
}

// No consent and no store of an earlier run: no store is made, neither at the start nor when
// there is nothing stored to post.
TEST_F(DataCollectorTest, NoStoreIsMadeWithoutSomethingToStoreOrToEmpty) {
  const QString file = programDataFolder() + "/events.db";
  setConsent(false);
  {
    auto c = startWith(0);
    onWorker(*c);
    EXPECT_FALSE(QFile::exists(file));
  }
  setConsent(true);
  auto c = startWith(0);
  c->sendEvent(nullptr, true);  // the app-open event is posted, then the (absent) store is looked at
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(waitFor([&] { return c->isEventQueueEmpty(); }));
  onWorker(*c);
  EXPECT_FALSE(QFile::exists(file));
}

// Consent is checked where an event is queued, where a post starts and where a bulk post starts;
// each check matters on its own, also when the withdrawal has not emptied everything first.
TEST_F(DataCollectorTest, AnEventAfterTheWithdrawalIsNotQueued) {
  auto c = startWith(0);
  setConsent(false);
  c->onDataSharingEnablingChanged();
  onWorker(*c);  // the withdrawal has dropped the queue
  c->sendEvent(event(1), true);  // built just before the answer
  EXPECT_TRUE(c->isEventQueueEmpty());
  onWorker(*c);
  QTest::qWait(300);
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DataCollectorTest, AWakeUpSentBeforeTheWithdrawalPostsNothing) {
  auto c = startWith(0);
  const auto release = holdWorker(*c);
  c->sendEvent(event(1), true);  // reaches the worker after the user said no, before the withdrawal
  setConsent(false);
  c->onDataSharingEnablingChanged();
  release();
  onWorker(*c);
  EXPECT_TRUE(c->isEventQueueEmpty());
  // The user agrees again: the next post is the first one.
  setConsent(true);
  c->onDataSharingEnablingChanged();
  c->sendEvent(event(77), true);
  ASSERT_TRUE(waitFor([&] { return posted(77); }));
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}}));
}

TEST_F(DataCollectorTest, AStoreLockedDuringTheWithdrawalIsNotPostedAfterwards) {
  ASSERT_TRUE(storeEarlierBatch());
  auto c = startWith(0);
  c->gotoOfflineMode(600000);
  c->sendEvent(nullptr, true);  // the app-open event joins the stored batch
  onWorker(*c);
  ASSERT_EQ(storedBatches(), (std::vector<int>{1, 1}));
  lockStore();
  setConsent(false);
  c->onDataSharingEnablingChanged();
  onWorker(*c);  // the clean-up failed
  unlockStore();
  ASSERT_EQ(storedBatches(), (std::vector<int>{1, 1}));
  c->gotoOnlineMode();
  c->sendEvent(nullptr, true);  // nothing queued: the store is looked at
  onWorker(*c);
  // The user agrees again: the next post is the first one.
  setConsent(true);
  c->onDataSharingEnablingChanged();
  c->sendEvent(event(77), true);
  ASSERT_TRUE(waitFor([&] { return posted(77); }));
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}}));
}

// A batch the service took is never posted again, also while the store refuses to delete it:
// it stays out of every later post of the run, and the next start deletes it before anything is
// posted. A marker event posted last shows that every post before it has arrived.
TEST_F(DataCollectorTest, ABatchTheServiceTookIsNotPostedAgainWhileTheStoreRefusesToDeleteIt) {
  enum class Refusal { WriteLock, ReadOnly, DiskFull };
  const struct {
    const char* what;
    Refusal refusal;
  } cases[] = {
      {"another connection holds the write lock", Refusal::WriteLock},
      {"the store is read-only", Refusal::ReadOnly},
      {"the disk is full", Refusal::DiskFull},
  };
  noteTheStoreAtEveryPost();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequests();
    storedAtPost.clear();
    telemetrytest::StoreFaults faults;
    ASSERT_TRUE(storeEarlierBatch());  // session 900
    if (c.refusal == Refusal::WriteLock)
      lockStore("BEGIN IMMEDIATE");
    else
      faults.set(c.refusal == Refusal::ReadOnly ? telemetrytest::StoreFaults::Fault::ReadOnly
                                                : telemetrytest::StoreFaults::Fault::DiskFull);
    {
      auto collector = startWith(0, 600000);
      collector->sendEvent(nullptr, true);  // the app-open event, then the store in bulk
      ASSERT_TRUE(waitFor([&] { return !posts().empty() && posts().back().first; }));
      // Once the store has been looked at again, in the same chain and after coming back online.
      collector->gotoOnlineMode();
      collector->sendEvent(event(5), true);
      ASSERT_TRUE(waitFor([&] { return posted(5); }));
      collector->sendEvent(event(6), true);
      ASSERT_TRUE(waitFor([&] { return posted(6); }));
      EXPECT_EQ(timesPosted(900), 1);
      EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}, {true, 1}, {false, 1}, {false, 1}}));
      EXPECT_EQ(storedBatches(), std::vector<int>{1});  // refused, and kept
    }
    EXPECT_FALSE(postedInStore().isEmpty());
    if (c.refusal == Refusal::WriteLock) unlockStore();
    faults.set(telemetrytest::StoreFaults::Fault::None);

    // The next run: deleted before its first post, and not posted.
    server.clearRequests();
    storedAtPost.clear();
    auto collector = startWith(0, 600000);
    collector->sendEvent(nullptr, true);
    ASSERT_TRUE(waitFor([&] { return collector->isEventQueueEmpty(); }));
    collector->sendEvent(event(7), true);
    ASSERT_TRUE(waitFor([&] { return posted(7); }));
    EXPECT_EQ(storedAtPost, (std::vector<int>{0, 0}));
    EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}, {false, 1}}));
    EXPECT_TRUE(storedBatches().empty());
    collector.reset();
    EXPECT_TRUE(postedInStore().isEmpty());
  }
}

// The user says no while the store is locked, and yes again: the clean-up the store refused is
// carried out before anything is read from the store or posted, so nothing stored before the
// withdrawal leaves the computer; while the store still takes no writes, it is not read at all.
TEST_F(DataCollectorTest, AWithdrawalTheStoreRefusedIsCarriedOutBeforeTheStoreIsPosted) {
  const struct {
    const char* what;
    bool stillLocked;  // another connection keeps the write lock (the store is read as before)
  } cases[] = {
      {"the lock has gone by the next flush", false},
      {"the store still takes no writes", true},
  };
  noteTheStoreAtEveryPost();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    server.clearRequests();
    storedAtPost.clear();
    telemetrytest::StoreFaults faults;  // a locked store is given up at once
    ASSERT_TRUE(storeEarlierBatch());
    setConsent(true);
    auto c = startWith(0);
    c->gotoOfflineMode(600000);
    c->sendEvent(nullptr, true);  // the app-open event joins the stored batch
    onWorker(*c);
    ASSERT_EQ(storedBatches(), (std::vector<int>{1, 1}));
    lockStore(k.stillLocked ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE");
    setConsent(false);
    c->onDataSharingEnablingChanged();
    onWorker(*c);  // the clean-up is refused
    if (!k.stillLocked) unlockStore();
    ASSERT_EQ(storedBatches(), (std::vector<int>{1, 1}));
    // Consent again, online, one flush.
    setConsent(true);
    c->onDataSharingEnablingChanged();
    c->gotoOnlineMode();
    c->sendEvent(event(77), true);
    ASSERT_TRUE(waitFor([&] { return posted(77); }));
    c->sendEvent(event(78), true);
    ASSERT_TRUE(waitFor([&] { return posted(78); }));
    EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}, {false, 1}}));
    const int left = k.stillLocked ? 2 : 0;
    EXPECT_EQ(storedAtPost, (std::vector<int>{left, left}));
    EXPECT_EQ(storedBatches().size(), static_cast<size_t>(left));
    c.reset();
    if (k.stillLocked) unlockStore();
    // Whatever is left goes with the next run.
    startWith(0).reset();
    EXPECT_TRUE(storedBatches().empty());
  }
}

// The clean-up the store refused until the program ended is kept in the settings: the next run
// carries it out before its first post, also when consent has been given again meanwhile.
TEST_F(DataCollectorTest, AWithdrawalTheStoreRefusedIsCarriedOutAtTheNextStart) {
  telemetrytest::StoreFaults faults;
  ASSERT_TRUE(storeEarlierBatch());
  noteTheStoreAtEveryPost();
  {
    auto c = startWith(0);
    lockStore();
    setConsent(false);
    c->onDataSharingEnablingChanged();
    onWorker(*c);  // refused, and still refused when the program ends
  }
  unlockStore();
  ASSERT_EQ(storedBatches(), std::vector<int>{1});
  setConsent(true);
  auto c = startWith(0);
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return c->isEventQueueEmpty(); }));
  c->sendEvent(event(78), true);
  ASSERT_TRUE(waitFor([&] { return posted(78); }));
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 1}, {false, 1}}));
  EXPECT_EQ(storedAtPost, (std::vector<int>{0, 0}));
  EXPECT_TRUE(storedBatches().empty());
  EXPECT_FALSE(posted(900));
}

// The user says no and yes again while a post is in flight, and the worker hears of both only
// afterwards: the answer to that post removes what it carried, not the events queued since.
TEST_F(DataCollectorTest, EventsQueuedAfterConsentIsGivenAgainOutliveTheAnswerToAnEarlierPost) {
  reply = LocalHttpsServer::Reply::slow(QByteArray(64, ' '), 8, 100);
  auto c = startWith(1);  // the app-open event and one more
  c->sendEvent(nullptr, true);
  ASSERT_TRUE(waitFor([&] { return server.requests().size() == 1; }));  // answered slowly
  const auto release = holdWorker(*c);
  setConsent(false);
  c->onDataSharingEnablingChanged();
  setConsent(true);
  c->onDataSharingEnablingChanged();
  c->sendEvent(event(77), false);
  c->sendEvent(event(78), false);
  release();
  ASSERT_TRUE(waitFor([&] { return posted(77) && posted(78); }));
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{false, 2}, {false, 2}}));
}

// An events.db whose tables have another shape (an older program's file, another program's at
// this name) would refuse every batch, run after run: it is set aside as it is, and the queue
// goes into a fresh store.
TEST_F(DataCollectorTest, AStoreOfAnotherShapeIsSetAsideAndAFreshOneTakesTheQueue) {
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
    db.setDatabaseName(programDataFolder() + "/events.db");
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("CREATE TABLE Events(x)"));
    ASSERT_TRUE(q.exec("CREATE TABLE EventBatches(y)"));
    ASSERT_TRUE(q.exec("INSERT INTO Events VALUES ('theirs')"));
    q.finish();
    db.close();
  }
  QSqlDatabase::removeDatabase("foreign");
  auto c = startWith(30);
  c->gotoOfflineMode(600000);
  c->sendEvent(nullptr, true);
  onWorker(*c);
  EXPECT_TRUE(c->isEventQueueEmpty());
  EXPECT_EQ(storedBatches(), (std::vector<int>{31}));
  const QStringList aside = QDir(programDataFolder()).entryList({"events.db.damaged-*"});
  ASSERT_EQ(aside.size(), 1);
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
    db.setDatabaseName(programDataFolder() + "/" + aside[0]);
    ASSERT_TRUE(db.open());
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec("SELECT x FROM Events"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "theirs");
    q.finish();
    db.close();
  }
  QSqlDatabase::removeDatabase("foreign");
}

// A posted batch is known by its row and its document together: a remembered row that now holds
// another batch (the store changed between two runs) is posted, not deleted unsent.
TEST_F(DataCollectorTest, ARememberedRowThatNowHoldsAnotherBatchIsPostedNotDeleted) {
  ASSERT_TRUE(storeEarlierBatch());  // session 900, the store's first row
  {
    // What the earlier run remembers of its first row: a batch with other events.
    DataCollection::EventBatch other("", kStoredId, "2.0.131");
    other.setOwnsEvents(true);
    other.addEvent(event(901));
    QSettings file(xmlSettingsFormat(), QSettings::UserScope, "Velmora", "Qsten2");
    file.setValue("DataCollectionSettings/posted_batches_in_store", "1:" + QString::fromLatin1(other.digest()));
  }
  auto c = startWith(0, 600000);
  c->sendEvent(nullptr, true);  // the app-open event, then the store in bulk
  ASSERT_TRUE(waitFor([&] { return c->isEventQueueEmpty(); }));
  c->sendEvent(event(77), true);  // posted last: every post before it has arrived
  ASSERT_TRUE(waitFor([&] { return posted(77); }));
  EXPECT_EQ(timesPosted(900), 1);
  EXPECT_FALSE(posted(901));
  EXPECT_TRUE(storedBatches().empty());
  c.reset();
  EXPECT_TRUE(postedInStore().isEmpty());
}

// Posted batches are remembered by the rows of the store they were read from. When the store's
// file goes aside after the worker started and a fresh store takes the queue, the first load of
// the fresh store is the look at it from which its rows count: the confirmation of its bulk post
// deletes exactly those rows, so the batch leaves the store and is posted once.
TEST_F(DataCollectorTest, ABatchOfAStoreStartedAfterTheOldOneWentAsideIsPostedOnce) {
  {
    QFile file(programDataFolder() + "/events.db");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(8192, 'x'));
  }
  auto c = startWith(30, 600000);
  c->gotoOfflineMode(600000);
  c->sendEvent(nullptr, true);  // the damaged file goes aside, a fresh store takes the queue
  onWorker(*c);
  ASSERT_EQ(QDir(programDataFolder()).entryList({"events.db.damaged-*"}).size(), 1);
  ASSERT_EQ(storedBatches(), (std::vector<int>{31}));
  c->gotoOnlineMode();
  c->sendEvent(nullptr, true);  // nothing queued: the fresh store in bulk
  // Read only from a query that ran: a store busy with the worker's deletion is not "empty".
  const auto storeEmptied = [] {
    QSqlDatabase db = QSqlDatabase::contains("check") ? QSqlDatabase::database("check")
                                                      : QSqlDatabase::addDatabase("QSQLITE", "check");
    db.setDatabaseName(programDataFolder() + "/events.db");
    if (!db.open()) return false;
    bool empty = false;
    {
      QSqlQuery q(db);
      empty = q.exec("SELECT count(*) FROM EventBatches") && q.next() && q.value(0).toInt() == 0;
    }
    db.close();
    return empty;
  };
  // Emptied only by the confirmation of a post that carried the batch: every post of it has
  // reached the server by then, and none can follow.
  ASSERT_TRUE(waitFor(storeEmptied));
  c->sendEvent(event(77), true);  // the marker, posted after the chain has ended
  ASSERT_TRUE(waitFor([&] { return posted(77); }));
  EXPECT_EQ(timesPosted(0), 1);
  EXPECT_EQ(posts(), (std::vector<std::pair<bool, int>>{{true, 31}, {false, 1}}));
  c.reset();
  EXPECT_TRUE(postedInStore().isEmpty());
}
