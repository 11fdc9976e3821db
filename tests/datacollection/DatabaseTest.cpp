// The event store over a file in the simulated machine's application-data folder: the age rules
// with an injected date, the load limit, deletion of exactly the posted batches and of the rows
// that can never be posted, the size cap, and no half batch after a failure or a crash.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <memory>
#include <unistd.h>

#include "AppFolders.h"
#include "Database.h"
#include "EventBatch.h"
#include "Events.h"
#include "StoreFaults.h"
#include "TelemetryTestSupport.h"

using DataCollection::EventBatch;
using DataCollection::StopToolEvent;

namespace {

class Database : public ::testing::Test {
 protected:
  void SetUp() override {
    QDir().mkpath(programDataFolder());  // the application log makes it at start
    store = DataCollection::Database::instance();
    store->setToday([this] { return today; });
  }
  void TearDown() override { DataCollection::Database::releaseInstance(); }

  // A batch of `events` stop events (sessions from `firstSession` on), stored on `day`.
  bool insert(const QDate& day, int events = 1, qint64 firstSession = 1) {
    const QDate keep = today;
    today = day;
    EventBatch batch("", "machine", "2.0.131");
    batch.setOwnsEvents(true);
    for (int i = 0; i < events; ++i)
      batch.addEvent(new StopToolEvent(firstSession + i, 0, 100, 1, "", "vrlx_tool_stop", 1000 + i));
    const bool stored = store->insertEventBatch(&batch);
    today = keep;
    return stored;
  }

  // The sessions of the loaded batches' first events, in order; the batches are freed.
  std::vector<qint64> loadSessions(QList<qint64>* ids = nullptr) {
    std::vector<qint64> sessions;
    for (EventBatch* b : store->loadEventBatches()) {
      sessions.push_back(static_cast<StopToolEvent*>(b->events().first())->sessionId);
      if (ids) *ids << b->storedId;
      delete b;
    }
    return sessions;
  }

  static bool sql(const char* statement) {
    QSqlDatabase::database().open();
    return QSqlQuery().exec(statement);
  }

  // Removes the store's files, the store released first; the next instance() starts afresh.
  void removeStoreFiles() {
    DataCollection::Database::releaseInstance();
    for (const QString& f : QDir(programDataFolder()).entryList({"events.db*"}))
      QFile::remove(programDataFolder() + "/" + f);
  }
  void reopen() {
    store = DataCollection::Database::instance();
    store->setToday([this] { return today; });
  }
  static QByteArray contents(const QString& file) {
    QFile f(programDataFolder() + "/" + file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void write(const QString& file, const QByteArray& bytes) {
    QFile f(programDataFolder() + "/" + file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

  int rows(const char* table) {
    QSqlQuery q;
    QSqlDatabase::database().open();
    q.exec(QStringLiteral("SELECT count(*) FROM %1").arg(table));
    return q.next() ? q.value(0).toInt() : -1;
  }

  telemetrytest::TelemetryMachine machine;
  DataCollection::Database* store = nullptr;
  QDate today = QDate(2026, 2, 9);  // day 40
};

}  // namespace

TEST_F(Database, AgeRules) {
  struct Case {
    QDate today;
    QDate stored;
    bool loaded;
  };
  const Case cases[] = {
      {QDate(2026, 2, 9), QDate(2026, 1, 10), true},      // day 40, stored on day 10: 30 days old
      {QDate(2026, 2, 9), QDate(2026, 1, 9), false},      // 31 days
      {QDate(2026, 1, 5), QDate(2025, 12, 7), true},      // day 5, stored on day 341 of last year: 29 days
      {QDate(2026, 1, 5), QDate(2025, 12, 5), false},     // day 339: 31 days
      {QDate(2026, 12, 30), QDate(2024, 12, 31), false},  // two years before: never
      {QDate(2026, 3, 1), QDate(2026, 3, 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.toString(Qt::ISODate).toStdString() + " on " + c.today.toString(Qt::ISODate).toStdString());
    ASSERT_TRUE(store->cleanAll());
    today = c.today;
    ASSERT_TRUE(insert(c.stored, 2, 77));
    EXPECT_EQ(loadSessions(), c.loaded ? std::vector<qint64>{77} : std::vector<qint64>{});
  }
}

TEST_F(Database, StoredBatchComesBackWhole) {
  ASSERT_TRUE(insert(today, 3, 500));
  const std::vector<EventBatch*> loaded = store->loadEventBatches();
  ASSERT_EQ(loaded.size(), 1u);
  std::unique_ptr<EventBatch> b(loaded[0]);
  EXPECT_EQ(b->machineId, "machine");
  EXPECT_EQ(b->application_build_number, "undefined");
  ASSERT_EQ(b->events().size(), 3);
  EXPECT_EQ(b->events()[2]->objType(), 7);
  EXPECT_EQ(b->events()[2]->eventTimestamp(), 1002);
  EXPECT_EQ(b->events()[2]->attributesToJson().value("sessionId").toInt(), 502);
}

TEST_F(Database, LoadsAHundredAndDeletesExactlyThePostedBatches) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(insert(today, 1, i));
  QList<qint64> posted;
  const std::vector<qint64> first = loadSessions(&posted);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front(), 0);
  EXPECT_EQ(first.back(), 99);
  // A batch stored while the post was in flight stays, as do the 50 not posted.
  ASSERT_TRUE(insert(today, 1, 1000));
  ASSERT_TRUE(store->removeEventBatches(posted));
  const std::vector<qint64> rest = loadSessions();
  ASSERT_EQ(rest.size(), 51u);
  EXPECT_EQ(rest.front(), 100);
  EXPECT_EQ(rest.back(), 1000);
  EXPECT_EQ(rows("Events"), 51);
  // The compaction after the deletion keeps every event with its batch, also for batches stored
  // after it.
  ASSERT_TRUE(insert(today, 2, 2000));
  QList<qint64> all;
  const std::vector<qint64> again = loadSessions(&all);
  ASSERT_EQ(again.size(), 52u);
  EXPECT_EQ(again.back(), 2000);
  std::unique_ptr<EventBatch> last(nullptr);
  for (EventBatch* b : store->loadEventBatches()) {
    EXPECT_EQ(b->events().size(), b->storedId == all.back() ? 2 : 1);
    delete b;
  }
}

TEST_F(Database, RowsThatCanNeverBePostedLeaveWithTheNextDeletion) {
  ASSERT_TRUE(insert(today, 0, 0));  // a header without events
  // A row of a class that is not stored, in a batch of its own.
  ASSERT_TRUE(insert(today, 1, 300));
  ASSERT_TRUE(sql("UPDATE Events SET objType = 1 WHERE batchId = (SELECT max(rowid) FROM EventBatches)"));
  // Expired rows do not count towards the hundred rows a load looks at.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(insert(today.addDays(-40), 1, i));
  ASSERT_TRUE(insert(today, 1, 200));
  QList<qint64> posted;
  EXPECT_EQ(loadSessions(&posted), std::vector<qint64>{200});
  ASSERT_TRUE(store->removeEventBatches(posted));
  EXPECT_EQ(rows("EventBatches"), 0);
  EXPECT_EQ(rows("Events"), 0);

  // Many expired batches and nothing to post: the load's leftovers go without a post too.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(insert(today.addDays(-31), 1, i));
  EXPECT_TRUE(loadSessions().empty());
  ASSERT_TRUE(store->removeEventBatches({}));
  EXPECT_EQ(rows("EventBatches"), 0);
  ASSERT_TRUE(insert(today, 1, 9));
  EXPECT_EQ(loadSessions(), std::vector<qint64>{9});
}

TEST_F(Database, OldestHundredDeletedWhetherPostedOrNot) {
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(insert(today, 1, i));
  ASSERT_TRUE(store->remove100EventBatches());
  const std::vector<qint64> rest = loadSessions();
  ASSERT_EQ(rest.size(), 30u);
  EXPECT_EQ(rest.front(), 100);
}

TEST_F(Database, RefusesBatchesFromAHundredMiB) {
  ASSERT_TRUE(insert(today, 1, 1));
  const qint64 cap = 100ll * 1024 * 1024;
  // Single precision: sizes a few bytes below the cap count as the cap.
  ASSERT_TRUE(QFile::resize(store->filePath(), cap - 4096));
  EXPECT_TRUE(insert(today, 1, 2));
  ASSERT_TRUE(QFile::resize(store->filePath(), cap));
  EXPECT_FLOAT_EQ(store->fileSize(), 100.0f);
  EXPECT_FALSE(insert(today, 1, 3));
  EXPECT_EQ(loadSessions(), (std::vector<qint64>{1, 2}));
  // Deleting and compacting shrinks the file, and batches are taken again.
  QList<qint64> all;
  loadSessions(&all);
  ASSERT_TRUE(store->removeEventBatches(all));
  EXPECT_LT(store->fileSize(), 1.0f);
  EXPECT_TRUE(insert(today, 1, 4));
}

TEST_F(Database, NoHalfBatchAfterAFailedInsert) {
  ASSERT_TRUE(insert(today, 2, 1));
  ASSERT_TRUE(
      sql("CREATE TRIGGER fail BEFORE INSERT ON Events WHEN (SELECT count(*) FROM Events WHERE batchId = "
          "NEW.batchId) >= 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  EXPECT_FALSE(insert(today, 5, 10));
  EXPECT_EQ(rows("EventBatches"), 1);
  EXPECT_EQ(rows("Events"), 2);
}

namespace {
void crashNow(sqlite3_context*, int, sqlite3_value**) {
  _exit(3);
}
}  // namespace

TEST_F(Database, NoHalfBatchAfterACrashBeforeTheCommit) {
  ASSERT_TRUE(insert(today, 2, 1));
  ASSERT_TRUE(
      sql("CREATE TRIGGER crash BEFORE INSERT ON Events WHEN (SELECT count(*) FROM Events WHERE batchId "
          "= NEW.batchId) >= 2 BEGIN SELECT crash(); END;"));
  // The process dies with the header and two events written but not committed.
  EXPECT_EXIT(
      {
        QSqlDatabase::database().open();
        sqlite3* handle = *static_cast<sqlite3**>(QSqlDatabase::database().driver()->handle().data());
        sqlite3_create_function(handle, "crash", 0, SQLITE_UTF8, nullptr, crashNow, nullptr, nullptr);
        insert(today, 5, 10);
      },
      ::testing::ExitedWithCode(3), "");
  ASSERT_TRUE(sql("DROP TRIGGER crash"));
  EXPECT_EQ(rows("EventBatches"), 1);
  EXPECT_EQ(rows("Events"), 2);
  EXPECT_EQ(loadSessions(), std::vector<qint64>{1});
}

// A store that cannot be read would refuse every batch of this run and of every later one: it is
// set aside as it is and a fresh store takes the batch, whether the damage is found when the store
// is opened or while the program runs, a file that is no database or one with a damaged page.
TEST_F(Database, ADamagedFileIsSetAsideAndAFreshStoreTakesTheBatch) {
  const struct {
    const char* what;
    bool atOpening;
    qint64 offset;  // where 8 KiB of 'x' go
  } cases[] = {
      {"no database, at the opening", true, 0},
      {"no database, while running", false, 0},
      {"a damaged page, at the opening", true, 4096},
      {"a damaged page, while running", false, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataCollection::Database::releaseInstance();
    for (const QString& f : QDir(programDataFolder()).entryList({"events.db*"}))
      QFile::remove(programDataFolder() + "/" + f);
    store = DataCollection::Database::instance();
    store->setToday([this] { return today; });
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(insert(today, 3, i));
    if (c.atOpening) DataCollection::Database::releaseInstance();
    QByteArray damaged;
    {
      QFile file(programDataFolder() + "/events.db");
      ASSERT_TRUE(file.open(QIODevice::ReadWrite));
      ASSERT_TRUE(file.seek(c.offset));
      file.write(QByteArray(8192, 'x'));
      ASSERT_TRUE(file.seek(0));
      damaged = file.readAll();
    }
    if (c.atOpening) {
      store = DataCollection::Database::instance();
      store->setToday([this] { return today; });
    }
    EXPECT_TRUE(insert(today, 1, 500));
    EXPECT_EQ(loadSessions(), std::vector<qint64>{500});
    const QStringList aside = QDir(programDataFolder()).entryList({"events.db.damaged-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(programDataFolder() + "/" + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
  }
}

// Another program holding the file is no damage: the batch is refused, the file stays where it
// is, and once the lock has gone batches are taken again.
TEST_F(Database, ALockedFileIsRefusedNotSetAside) {
  ASSERT_TRUE(insert(today, 1, 1));
  {
    QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
    other.setDatabaseName(store->filePath());
    ASSERT_TRUE(other.open());
    ASSERT_TRUE(QSqlQuery(other).exec("BEGIN EXCLUSIVE"));
    EXPECT_FALSE(insert(today, 1, 2));
    QSqlQuery(other).exec("ROLLBACK");
    other.close();
  }
  QSqlDatabase::removeDatabase("other");
  EXPECT_TRUE(QDir(programDataFolder()).entryList({"events.db.damaged-*"}).isEmpty());
  EXPECT_TRUE(insert(today, 1, 3));
  EXPECT_EQ(loadSessions(), (std::vector<qint64>{1, 3}));
}

// An events.db whose tables have another shape than the store's (an older program's file,
// another program's at this name) would refuse every batch, run after run, and its rows read by
// position would be read wrongly: it is set aside untouched, like a damaged one. The store's own
// tables beside another program's table are the store, as is a database without tables.
TEST_F(Database, AFileOfAnotherShapeIsSetAsideAndAFreshStoreTakesTheBatch) {
  const QString kBatches =
      "CREATE TABLE EventBatches(mpid text, machineId text, environment text, application_name text, "
      "application_version text, application_build_number text, date text, year text)";
  const QString kEvents =
      "CREATE TABLE Events(objType, batchId INTEGER, event_name text, event_type text, custom_event_type text, "
      "timestamp INTEGER, custom_attributes text)";
  const struct {
    const char* what;
    QStringList schema;
    bool setAside;
  } cases[] = {
      {"both tables of another shape", {"CREATE TABLE Events(x)", "CREATE TABLE EventBatches(y)"}, true},
      {"the batches of another shape", {"CREATE TABLE EventBatches(y)"}, true},
      {"the events without their last column",
       {"CREATE TABLE Events(objType, batchId INTEGER, event_name text, event_type text, custom_event_type text, "
        "timestamp INTEGER)"},
       true},
      {"the batches' columns in another order",
       {"CREATE TABLE EventBatches(machineId text, mpid text, environment text, application_name text, "
        "application_version text, application_build_number text, date text, year text)"},
       true},
      {"another program's tables alone", {"CREATE TABLE Other(z)"}, true},
      {"the store's tables beside one of another program", {kBatches, kEvents, "CREATE TABLE Other(z)"}, false},
      {"the store's batches alone", {kBatches}, false},
      {"no tables yet", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeStoreFiles();
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
      db.setDatabaseName(programDataFolder() + "/events.db");
      ASSERT_TRUE(db.open());
      for (const QString& statement : c.schema) ASSERT_TRUE(QSqlQuery(db).exec(statement));
      db.close();
    }
    QSqlDatabase::removeDatabase("foreign");
    const QByteArray before = contents("events.db");
    reopen();
    EXPECT_TRUE(insert(today, 1, 500));
    EXPECT_EQ(loadSessions(), std::vector<qint64>{500});
    const QStringList aside = QDir(programDataFolder()).entryList({"events.db.damaged-*"});
    ASSERT_EQ(aside.size(), c.setAside ? 1 : 0);
    if (c.setAside) {
      EXPECT_EQ(contents(aside[0]), before);
    }
  }
}

// Another program holding the file when the store first opens it is no damage either: the file
// stays where it is, a batch is refused while the lock lasts, and batches are taken once it has
// gone.
TEST_F(Database, AFileLockedBeforeTheFirstOpeningIsNotSetAside) {
  ASSERT_TRUE(insert(today, 1, 1));
  DataCollection::Database::releaseInstance();
  {
    telemetrytest::StoreFaults faults;  // the lock is given up at once
    {
      QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "other");
      other.setDatabaseName(programDataFolder() + "/events.db");
      ASSERT_TRUE(other.open());
      ASSERT_TRUE(QSqlQuery(other).exec("BEGIN EXCLUSIVE"));
      reopen();
      EXPECT_FALSE(insert(today, 1, 2));
      EXPECT_TRUE(loadSessions().empty());
      QSqlQuery(other).exec("ROLLBACK");
      other.close();
    }
    QSqlDatabase::removeDatabase("other");
    EXPECT_TRUE(QDir(programDataFolder()).entryList({"events.db.damaged-*"}).isEmpty());
    EXPECT_TRUE(insert(today, 1, 3));
    EXPECT_EQ(loadSessions(), (std::vector<qint64>{1, 3}));
    DataCollection::Database::releaseInstance();
  }
}

// The journal beside a damaged file belongs to it and goes aside with it: left beside the fresh
// store it would be taken for the fresh store's own (and deleted, or played back into it). One
// whose header was cleared (as a journal that is kept between transactions) is not played back
// when the damaged file is opened, and is still there when the file goes aside.
TEST_F(Database, ADamagedFilesJournalGoesAsideWithIt) {
  removeStoreFiles();
  const QByteArray damaged(8192, 'x');
  const QByteArray journal = QByteArray(28, '\0') + QByteArray(4068, 'j');
  write("events.db", damaged);
  write("events.db-journal", journal);
  reopen();
  EXPECT_TRUE(insert(today, 1, 500));
  EXPECT_EQ(loadSessions(), std::vector<qint64>{500});
  const QStringList aside = QDir(programDataFolder()).entryList({"events.db.damaged-*"}, QDir::Files, QDir::Name);
  ASSERT_EQ(aside.size(), 2);
  EXPECT_EQ(aside[1], aside[0] + "-journal");
  EXPECT_EQ(contents(aside[0]), damaged);
  EXPECT_EQ(contents(aside[1]), journal);
}
