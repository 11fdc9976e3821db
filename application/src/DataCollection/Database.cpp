#include "Database.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <tuple>
#include <utility>

#include "AppFolders.h"
#include "EventBatch.h"
#include "Events.h"

namespace DataCollection {

namespace {

Database* g_instance = nullptr;
std::atomic<quint64> g_setAsideCount{0};

constexpr float kFullMiB = 100.0f;  // the store refuses batches from this size on
constexpr int kMaxAgeDays = 30;
constexpr int kRowsPerLoad = 100;
constexpr int kRemovedPerCall = 100;
// SQLite's primary result codes of a file that is damaged or no database at all.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
// Not one of SQLite's codes: a database whose tables are not the store's.
constexpr int kForeignShape = 0x1000;

const char kCreateBatches[] =
    "CREATE TABLE IF NOT EXISTS EventBatches(mpid text, machineId text, environment text, application_name text, "
    "application_version text, application_build_number text, date text, year text);";
const char kCreateEvents[] =
    "CREATE TABLE IF NOT EXISTS Events(objType, batchId INTEGER, event_name text, event_type text, custom_event_type "
    "text, timestamp INTEGER, custom_attributes text);";

// The store's columns, in the order in which the load reads them by position.
const QStringList& batchColumns() {
  static const QStringList columns{QStringLiteral("mpid"),        QStringLiteral("machineid"),
                                   QStringLiteral("environment"), QStringLiteral("application_name"),
                                   QStringLiteral("application_version"), QStringLiteral("application_build_number"),
                                   QStringLiteral("date"),        QStringLiteral("year")};
  return columns;
}
const QStringList& eventColumns() {
  static const QStringList columns{QStringLiteral("objtype"),           QStringLiteral("batchid"),
                                   QStringLiteral("event_name"),        QStringLiteral("event_type"),
                                   QStringLiteral("custom_event_type"), QStringLiteral("timestamp"),
                                   QStringLiteral("custom_attributes")};
  return columns;
}

QString idList(const QList<qint64>& ids) {
  QStringList texts;
  for (qint64 id : ids) texts << QString::number(id);
  return texts.join(QLatin1Char(','));
}

}  // namespace

// VACUUM numbers the rows of a table without an INTEGER PRIMARY KEY afresh (1, 2, ... in rowid
// order), which would part the stored events from their batches. The batches are given those
// numbers first, their events following them, so that VACUUM has nothing left to change.
bool Database::numberBatchesInOrder() {
  return exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS BatchNumbers(old INTEGER PRIMARY KEY, new INTEGER);")) &&
         exec(QStringLiteral("DELETE FROM BatchNumbers;")) &&
         exec(QStringLiteral("INSERT INTO BatchNumbers SELECT rowid, row_number() OVER (ORDER BY rowid) FROM "
                             "EventBatches;")) &&
         exec(QStringLiteral("UPDATE Events SET batchId = (SELECT new FROM BatchNumbers WHERE old = Events.batchId) "
                             "WHERE batchId IN (SELECT old FROM BatchNumbers WHERE old <> new);")) &&
         // Through negative numbers, which no batch has, so that no two rows share one on the way.
         exec(QStringLiteral("UPDATE EventBatches SET rowid = -(SELECT new FROM BatchNumbers WHERE old = "
                             "EventBatches.rowid) WHERE rowid IN (SELECT old FROM BatchNumbers WHERE old <> new);")) &&
         exec(QStringLiteral("UPDATE EventBatches SET rowid = -rowid WHERE rowid < 0;")) &&
         exec(QStringLiteral("DELETE FROM BatchNumbers;"));
}

QString Database::defaultPath() {
  return programDataFolder() + QStringLiteral("/events.db");
}

Database* Database::instance() {
  if (!g_instance) {
    g_instance = new Database(defaultPath());
    g_instance->init();
  }
  return g_instance;
}

quint64 Database::setAsideCount() {
  return g_setAsideCount;
}

Database* Database::existingInstance() {
  if (!g_instance && !QFileInfo::exists(defaultPath())) return nullptr;
  return instance();
}

void Database::releaseInstance() {
  delete g_instance;
  g_instance = nullptr;
}

Database::Database(QString file) : path(std::move(file)) {
  database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
  database.setDatabaseName(path);
}

Database::~Database() {
  database.close();
  database = QSqlDatabase();
  QSqlDatabase::removeDatabase(QSqlDatabase::defaultConnection);
}

bool Database::open() {
  return database.isOpen() || database.open();
}

bool Database::exec(const QString& statement) {
  QSqlQuery query(database);
  if (query.exec(statement)) return true;
  lastErrorCode_ = query.lastError().nativeErrorCode().toInt() & 0xff;
  qWarning() << query.lastError().text();
  return false;
}

bool Database::foundDamage() const {
  return lastErrorCode_ == kSqliteNotADatabase || lastErrorCode_ == kSqliteCorrupt || lastErrorCode_ == kForeignShape;
}

bool Database::hasOwnShape() {
  // Looked at before anything is written: another program's file goes aside untouched.
  QSqlQuery list(database);
  if (!list.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                "ESCAPE '\\'"))) {
    lastErrorCode_ = list.lastError().nativeErrorCode().toInt() & 0xff;
    qWarning() << list.lastError().text();
    return false;
  }
  QStringList tables;
  while (list.next()) tables << list.value(0).toString().toLower();  // SQLite's names know no case
  list.finish();
  const std::pair<QString, const QStringList*> own[] = {{QStringLiteral("EventBatches"), &batchColumns()},
                                                        {QStringLiteral("Events"), &eventColumns()}};
  bool found = false;
  for (const auto& table : own) {
    if (!tables.contains(table.first.toLower())) continue;
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table.first))) {
      lastErrorCode_ = query.lastError().nativeErrorCode().toInt() & 0xff;
      qWarning() << query.lastError().text();
      return false;
    }
    QStringList names;
    while (query.next()) names << query.value(1).toString().toLower();
    if (names != *table.second) {
      // An older program's file or another program's at this name: every batch would be refused
      // for good, and its rows read by position would be read wrongly.
      qWarning("Database: the table %s of %s has the columns (%s), not the event store's", qUtf8Printable(table.first),
               qUtf8Printable(path), qUtf8Printable(names.join(QLatin1String(", "))));
      lastErrorCode_ = kForeignShape;
      return false;
    }
    found = true;
  }
  if (!found && !tables.isEmpty()) {
    qWarning("Database: %s holds the tables (%s), none of the event store's", qUtf8Printable(path),
             qUtf8Printable(tables.join(QLatin1String(", "))));
    lastErrorCode_ = kForeignShape;
    return false;
  }
  return true;
}

bool Database::createTables() {
  lastErrorCode_ = 0;
  if (!open()) {
    qWarning() << database.lastError().text();
    return false;
  }
  tablesReady_ = hasOwnShape() && exec(QLatin1String(kCreateBatches)) && exec(QLatin1String(kCreateEvents));
  database.close();
  return tablesReady_;
}

bool Database::init() {
  if (createTables()) return true;
  // A store that cannot be read would refuse every batch of this run and of every later one.
  return foundDamage() && setDamagedFileAside() && createTables();
}

bool Database::setDamagedFileAside() {
  database.close();
  const QString stamp =
      path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
  QString aside = stamp;
  for (int n = 2; QFile::exists(aside); ++n) aside = stamp + QLatin1Char('-') + QString::number(n);
  if (!QFile::rename(path, aside)) {
    qWarning("Database: the event store %s is damaged or not the store's and cannot be moved aside",
             qUtf8Printable(path));
    return false;
  }
  ++g_setAsideCount;
  // A journal left beside it belongs to the damaged file: the fresh one must not replay it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const QString companion = path + QLatin1String(suffix);
    if (QFile::exists(companion) && !QFile::rename(companion, aside + QLatin1String(suffix)))
      QFile::remove(companion);
  }
  qWarning("Database: the event store %s is damaged or not the store's; kept as %s, a fresh store started",
           qUtf8Printable(path), qUtf8Printable(aside));
  return true;
}

float Database::fileSize() const {
  const QFileInfo file(path);
  if (!file.exists()) return 0.0f;
  return static_cast<float>(file.size()) * (1.0f / 1024.0f) * (1.0f / 1024.0f);
}

bool Database::insertEventBatch(EventBatch* batch) {
  if (!batch || fileSize() >= kFullMiB) return false;
  // Tables that a locked file kept from being made are made now.
  if (!tablesReady_ && !init()) return false;
  if (insertOnce(batch)) return true;
  // Damaged while the program ran: set aside, and the batch goes into a fresh store.
  return foundDamage() && setDamagedFileAside() && createTables() && insertOnce(batch);
}

bool Database::insertOnce(EventBatch* batch) {
  lastErrorCode_ = 0;
  if (!open()) return false;
  // One transaction: a failure or a crash half-way leaves no header without its events.
  bool stored = database.transaction();
  qint64 batchId = -1;
  const auto run = [this](QSqlQuery query) {
    // A statement that could not be prepared (a file that is no database) keeps its error here.
    if (!query.lastError().isValid() && query.exec()) return std::make_pair(true, query.lastInsertId().toLongLong());
    lastErrorCode_ = query.lastError().nativeErrorCode().toInt() & 0xff;
    return std::make_pair(false, qint64(-1));
  };
  if (stored) std::tie(stored, batchId) = run(batch->insertQuery(today()));
  const QList<BaseEvent*> events = batch->events();
  for (int i = 0; stored && i < events.size(); ++i) stored = run(events[i]->insertQuery(batchId)).first;
  if (stored) stored = database.commit();
  if (!stored) {
    if (lastErrorCode_ == 0) lastErrorCode_ = database.lastError().nativeErrorCode().toInt() & 0xff;
    database.rollback();
  }
  database.close();
  if (stored) batch->storedId = batchId;
  return stored;
}

std::vector<EventBatch*> Database::loadEventBatches() {
  std::vector<EventBatch*> result;
  passedOver_.clear();
  lastLoadComplete_ = false;
  // Rows of a file whose shape was never looked at (it was locked at the first opening) are not
  // read by position.
  if (!tablesReady_ && !init()) return result;
  if (!open()) return result;
  QSqlQuery rows(database);
  if (!rows.exec(QStringLiteral("SELECT rowid, * FROM EventBatches"))) return result;
  const QDate now = today();
  const int day = now.dayOfYear();
  const int year = now.year();
  int position = 0;
  while (rows.next()) {
    ++position;
    const qint64 id = rows.value(0).toLongLong();
    const int storedDay = rows.value(7).toInt();
    const int storedYear = rows.value(8).toInt();
    int age = 0;
    if (storedYear == year) {
      age = day - storedDay;
    } else if (storedYear <= year - 2) {
      passedOver_ << id;
      continue;
    } else {
      age = day + 365 - storedDay;
    }
    if (age > kMaxAgeDays) {
      passedOver_ << id;
      continue;
    }
    auto* batch = new EventBatch(rows.value(1).toString(), rows.value(2).toString(), rows.value(3).toString(),
                                 rows.value(4).toString(), rows.value(5).toString(), rows.value(6).toString());
    batch->setOwnsEvents(true);
    batch->storedId = id;
    QSqlQuery events(database);
    if (!events.exec(QStringLiteral("SELECT * FROM Events WHERE batchId=%1").arg(id))) {
      // Not read is not empty: the batch must not be taken for one without events.
      delete batch;
      return result;
    }
    while (events.next()) {
      if (BaseEvent* e = eventFromRow(events.value(0).toInt(), events.value(2).toString(),
                                      events.value(5).toLongLong(), events.value(6).toByteArray()))
        batch->addEvent(e);
    }
    if (batch->events().isEmpty()) {
      delete batch;
      passedOver_ << id;
    } else {
      result.push_back(batch);
    }
    if (position >= kRowsPerLoad) break;
  }
  lastLoadComplete_ = rows.isActive() && !rows.lastError().isValid();
  return result;
}

bool Database::removeEventBatches(const QList<qint64>& batchIds) {
  const QList<qint64> ids = batchIds + passedOver_;
  if (ids.isEmpty()) {
    database.close();
    return true;
  }
  if (!tablesReady_ && !init()) return false;
  if (!open()) {
    qWarning() << database.lastError().text();
    return false;
  }
  const QString list = idList(ids);
  bool removed = database.transaction() &&
                 exec(QStringLiteral("DELETE FROM Events WHERE batchId IN (%1);").arg(list)) &&
                 exec(QStringLiteral("DELETE FROM EventBatches WHERE ROWID IN (%1);").arg(list)) &&
                 numberBatchesInOrder() && database.commit();
  if (!removed) {
    database.rollback();
    database.close();
    return false;
  }
  passedOver_.clear();
  exec(QStringLiteral("VACUUM"));
  database.close();
  return true;
}

bool Database::remove100EventBatches() {
  if (!open()) {
    qWarning() << database.lastError().text();
    return false;
  }
  const bool removed =
      database.transaction() &&
      exec(QStringLiteral(
               "DELETE FROM Events WHERE batchId IN (SELECT ROWID FROM EventBatches ORDER BY ROWID ASC LIMIT %1);")
               .arg(kRemovedPerCall)) &&
      exec(QStringLiteral(
               "DELETE FROM EventBatches WHERE ROWID IN (SELECT ROWID FROM EventBatches ORDER BY ROWID ASC LIMIT %1);")
               .arg(kRemovedPerCall)) &&
      numberBatchesInOrder() && database.commit();
  if (!removed) {
    database.rollback();
    return false;
  }
  exec(QStringLiteral("VACUUM"));
  database.close();
  return true;
}

bool Database::cleanAll() {
  // Not the rows of another program's tables at this name.
  if (!tablesReady_ && !init()) return false;
  if (!open()) {
    qWarning() << database.lastError().text();
    return false;
  }
  if (!exec(QStringLiteral("DELETE FROM EventBatches")) || !exec(QStringLiteral("DELETE FROM Events"))) {
    database.close();
    return false;
  }
  database.close();
  return true;
}

bool Database::vacuum() {
  if (!open()) return false;
  const bool done = exec(QStringLiteral("VACUUM"));
  database.close();
  return done;
}

bool Database::dropTables() {
  if (!open()) return false;
  for (const QString& table : database.tables(QSql::Tables))
    if (!exec(QStringLiteral("DROP TABLE IF EXISTS %1").arg(table))) return false;
  return true;
}

}  // namespace DataCollection
