/*
 * Holds a named, timestamped event and renders it two ways: as nested JSON, or as a prepared
 * insert into the Events table. Both forms take their custom attributes from attributesToJson,
 * while the batch id and object type go only into the row.
 */
#include "BaseEvent.h"

#include <QJsonDocument>
#include <QVariant>

namespace DataCollection {

BaseEvent::BaseEvent(QString name, QString customType, qint64 time)
    : event_name(std::move(name)),
      timestamp(time),
      event_type(QStringLiteral("custom_event")),
      custom_event_type(std::move(customType)) {}

BaseEvent::BaseEvent(QString name, qint64 time) : BaseEvent(std::move(name), QStringLiteral("other"), time) {}

BaseEvent::~BaseEvent() = default;

QJsonObject BaseEvent::toJson() const {
  // JSON numbers are doubles here, so the millisecond timestamp stays exact up to 2^53.
  const QJsonObject data{{"event_name", event_name},
                         {"custom_event_type", custom_event_type},
                         {"timestamp_unixtime_ms", static_cast<double>(timestamp)},
                         {"custom_attributes", attributesToJson()}};
  return {{"event_type", event_type}, {"data", data}};
}

QJsonObject BaseEvent::attributesToJson() const {
  return {};
}

// The base keeps no attributes: whatever is passed in is dropped, and attributesToJson still gives
// an empty object.
void BaseEvent::attributesFromJson(QJsonObject) {}

// Prepares on the default database connection and binds the values without executing, so the
// caller must run the returned query.
QSqlQuery BaseEvent::insertQuery(qint64 batchId) const {
  QSqlQuery query;
  query.prepare(QStringLiteral(
      "INSERT INTO Events (objType, batchId, event_name, event_type, custom_event_type, timestamp, "
      "custom_attributes) VALUES (:objType, :batchId, :event_name, :event_type, :custom_event_type, :timestamp, "
      ":custom_attributes)"));
  query.bindValue(QStringLiteral(":objType"), objType());
  query.bindValue(QStringLiteral(":batchId"), batchId);
  query.bindValue(QStringLiteral(":event_name"), event_name);
  query.bindValue(QStringLiteral(":event_type"), event_type);
  query.bindValue(QStringLiteral(":custom_event_type"), custom_event_type);
  query.bindValue(QStringLiteral(":timestamp"), timestamp);
  // Indented JSON text bound as bytes, so the store keeps it as a BLOB of UTF-8.
  query.bindValue(QStringLiteral(":custom_attributes"), QJsonDocument(attributesToJson()).toJson());
  return query;
}

int BaseEvent::objType() const {
  return BaseEventType;
}

}  // namespace DataCollection
