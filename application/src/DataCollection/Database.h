// The event store "events.db": batches that could not be posted yet, with their events, kept in
// SQLite through Qt's default connection until they are posted (within 30 days). Used on the
// collector's worker thread only.
#pragma once

#include <QDate>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <functional>
#include <vector>

namespace DataCollection {

class EventBatch;

class Database : public QObject {
  Q_OBJECT
 public:
  // The store of "events.db" in the program's application-data folder, created (with its
  // tables) on the first call; it belongs to the calling thread.
  static Database* instance();
  // The store when there is one to use: already made, or a file of an earlier run; otherwise null,
  // and no file is made.
  static Database* existingInstance();
  // Closes the store and drops its connection, on the thread that made it; the next instance()
  // opens it again. The worker calls it when it ends.
  static void releaseInstance();
  // "events.db" in the program's application-data folder.
  static QString defaultPath();
  // How many times a store file was set aside in this process: row numbers known from before
  // name other batches, or none, in the fresh store.
  static quint64 setAsideCount();

  // Creates the tables. A file that is not a database (or a damaged one), and a database whose
  // tables have another shape than the store's (another program's file at this name), is set
  // aside beside the store as "events.db.damaged-<date>-<time>" and a fresh store is started in
  // its place. A file that another program holds locked is left where it is.
  bool init();
  // Stores a batch and its events in one transaction: all of it or nothing. Refused once the file
  // has reached 100 MiB, and while another program holds the file locked.
  bool insertEventBatch(EventBatch* batch);
  // The stored batches of the last 30 days that hold at least one event, oldest first, at most
  // as many as the first 100 rows looked at. Each knows its row (EventBatch::storedId). Rows
  // passed over (too old, no event left) are remembered for the next removeEventBatches.
  std::vector<EventBatch*> loadEventBatches();
  // Whether the last load read the store to its end (or to its hundredth row): false when the
  // store could not be read, so that an empty load says nothing about what is stored.
  bool lastLoadComplete() const { return lastLoadComplete_; }
  // The rows the last load passed over, until a removal takes them.
  QList<qint64> passedOver() const { return passedOver_; }
  // Deletes exactly these batches and the rows the last load passed over, in one transaction,
  // then compacts the file.
  bool removeEventBatches(const QList<qint64>& batchIds);
  // Deletes the 100 oldest batches, posted or not.
  bool remove100EventBatches();
  bool cleanAll();
  // Rewrites the file without its free pages, so that deleted rows leave no trace in it.
  bool vacuum();
  bool dropTables();
  float fileSize() const;  // MiB; 0 without a file

  QString filePath() const { return path; }
  // The day the store takes as today (tests move it).
  void setToday(std::function<QDate()> today) { today_ = std::move(today); }
  QDate today() const { return today_(); }

 private:
  explicit Database(QString path);
  ~Database() override;
  bool open();
  bool exec(const QString& statement);
  bool numberBatchesInOrder();
  bool createTables();
  // Whether both tables have exactly the store's columns; a table that cannot be read is no
  // sign of another shape.
  bool hasOwnShape();
  bool insertOnce(EventBatch* batch);
  // Whether the last failed statement found the file damaged, not a database at all, or a
  // database of another shape.
  bool foundDamage() const;
  bool setDamagedFileAside();

  QSqlDatabase database;
  QString path;
  int lastErrorCode_ = 0;  // SQLite's primary result code of the last failed statement
  bool tablesReady_ = false;
  std::function<QDate()> today_ = [] { return QDate::currentDate(); };
  QList<qint64> passedOver_;
  bool lastLoadComplete_ = false;
};

}  // namespace DataCollection
