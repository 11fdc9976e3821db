#include "EventBatch.h"

#include <QCryptographicHash>
#include <QDate>
#include <QJsonDocument>
#include <QVariant>

namespace DataCollection {

EventBatch::EventBatch(const QString& userId, const QString& machine, const QString& appVersion)
    : mpid(userId),
      environment(QStringLiteral("production")),
      application_name(QStringLiteral("Velmora SSD Quillstone 2.0")) {
  if (!appVersion.contains(QLatin1Char('-'))) {
    application_version = appVersion;
    application_build_number = QStringLiteral("undefined");
  } else {
    const QStringList parts = appVersion.split(QLatin1Char('-'));
    application_version = parts.at(0);
    application_build_number = parts.at(1);
  }
  if (mpid.isEmpty()) machineId = machine;
}

EventBatch::EventBatch(QString userId, QString machine, QString env, QString name, QString version, QString build)
    : mpid(std::move(userId)),
      machineId(std::move(machine)),
      environment(std::move(env)),
      application_name(std::move(name)),
      application_version(std::move(version)),
      application_build_number(std::move(build)) {}

EventBatch::~EventBatch() {
  if (ownsEvents_) qDeleteAll(events_);
}

void EventBatch::setEvents(const QList<BaseEvent*>& list) {
  events_.append(list);
}

void EventBatch::addEvent(BaseEvent* event) {
  events_.append(event);
}

QJsonObject EventBatch::toJson() const {
  QJsonArray list;
  for (const BaseEvent* e : events_) list.append(e->toJson());
  QJsonObject out{{"events", list},
                  {"environment", environment},
                  {"application_info", QJsonObject{{"application_name", application_name},
                                                   {"application_version", application_version},
                                                   {"application_build_number", application_build_number}}}};
  if (mpid.isEmpty()) {
    out.insert(QStringLiteral("user_identities"), QJsonObject{{"other8", machineId}});
  } else {
    out.insert(QStringLiteral("mpid"), mpid);
    out.insert(QStringLiteral("user_identities"), QJsonObject());
  }
  return out;
}

QByteArray EventBatch::toBytes() const {
  return QJsonDocument(toJson()).toJson();
}

QByteArray EventBatch::bulkBytes(const QList<EventBatch*>& batches) {
  QJsonArray list;
  for (const EventBatch* b : batches) list.append(b->toJson());
  return QJsonDocument(list).toJson();
}

QSqlQuery EventBatch::insertQuery() const {
  return insertQuery(QDate::currentDate());
}

QSqlQuery EventBatch::insertQuery(const QDate& day) const {
  QSqlQuery query;
  query.prepare(QStringLiteral(
      "INSERT INTO EventBatches (mpid, machineId, environment, application_name, application_version, "
      "application_build_number, date, year) VALUES (:mpid, :machineId, :environment, :application_name, "
      ":application_version, :application_build_number, :date, :year)"));
  query.bindValue(QStringLiteral(":application_name"), application_name);
  query.bindValue(QStringLiteral(":application_version"), application_version);
  query.bindValue(QStringLiteral(":application_build_number"), application_build_number);
  query.bindValue(QStringLiteral(":mpid"), mpid);
  query.bindValue(QStringLiteral(":environment"), environment);
  query.bindValue(QStringLiteral(":machineId"), machineId);
  query.bindValue(QStringLiteral(":date"), day.dayOfYear());
  query.bindValue(QStringLiteral(":year"), day.year());
  return query;
}

QByteArray EventBatch::digest() const {
  return QCryptographicHash::hash(toBytes(), QCryptographicHash::Sha256).toHex();
}

}  // namespace DataCollection
