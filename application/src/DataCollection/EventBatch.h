// Up to a hundred events with the header the analytics service needs: who (the analytics user
// id, else the machine id), which environment, which application and version. A batch is the
// body of one post, or one row of the event store's EventBatches table.
#pragma once

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlQuery>
#include <QString>

#include "BaseEvent.h"

namespace DataCollection {

class EventBatch {
 public:
  // The header of a new batch from the collector's identity and the program's version.
  EventBatch();
  // Same, from the given identity and version text ("2.0.131", or a version, '-' and a build).
  EventBatch(const QString& mpid, const QString& machineId, const QString& appVersion);
  // A stored header, taken as it is.
  EventBatch(QString mpid, QString machineId, QString environment, QString application_name,
             QString application_version, QString application_build_number);
  ~EventBatch();
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  void setEvents(const QList<BaseEvent*>& list);
  void addEvent(BaseEvent* event);
  QList<BaseEvent*> events() const { return events_; }
  // A batch that owns its events deletes them with itself (the store's rebuilt batches); a batch
  // built for a post only borrows them from the collector's queue.
  void setOwnsEvents(bool owns) { ownsEvents_ = owns; }

  QJsonObject toJson() const;
  // The batch document as it is posted: Qt's indented JSON, UTF-8.
  QByteArray toBytes() const;
  // The document of several batches posted together.
  static QByteArray bulkBytes(const QList<EventBatch*>& batches);
  // A fingerprint of the document: a stored batch read again has the same one, another batch
  // that came to have its row (the store started afresh) a different one.
  QByteArray digest() const;
  // A prepared insertion of the header into EventBatches on the default connection, dated today
  // (or on the given day).
  QSqlQuery insertQuery() const;
  QSqlQuery insertQuery(const QDate& day) const;

  QString mpid;
  QString machineId;
  QString environment;
  QString application_name;
  QString application_version;
  QString application_build_number;
  qint64 storedId = -1;  // the row of a batch in the event store

 private:
  QList<BaseEvent*> events_;
  bool ownsEvents_ = false;
};

}  // namespace DataCollection
