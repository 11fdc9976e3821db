// Event batches: the header of a new batch (identity, version and build), the document that is
// posted, the bulk document and the stored header row.
#include <gtest/gtest.h>

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <memory>

#include "EventBatch.h"
#include "Events.h"
#include "TelemetryTestSupport.h"

using namespace DataCollection;
using telemetrytest::jsonObject;

TEST(EventBatch, VersionAndBuildSplit) {
  struct Case {
    const char* text;
    const char* version;
    const char* build;
  };
  // The text before the first dash is the version and the piece up to the next dash is the build,
  // so "2.0.131-4410-rc1" gives 2.0.131 and 4410 and drops rc1. Without a dash the build is
  // "undefined", but a dash with nothing after it, as in "2.0-", leaves it empty.
  const Case cases[] = {
      {"2.0.131", "2.0.131", "undefined"},
      {"2.0.131-4410", "2.0.131", "4410"},
      {"2.0.131-4410-rc1", "2.0.131", "4410"},
      {"2.0-", "2.0", ""},
      {"-7", "", "7"},
      {"", "", "undefined"},
  };
  for (const Case& c : cases) {
    EventBatch b("", "m", c.text);
    EXPECT_EQ(b.application_version, c.version) << c.text;
    EXPECT_EQ(b.application_build_number, c.build) << c.text;
    EXPECT_EQ(b.toJson().value("application_info").toObject().value("application_version").toString(), c.version);
  }
}

TEST(EventBatch, DocumentWithMachineId) {
  EventBatch b("", "0123456789abcdef0123456789abcdef", "2.0.131");
  auto* stop = new StopToolEvent(1, 0, 100, 2, "", "vrlx_tool_stop", 10);
  auto* start = new StartToolEvent(1, "Self-Test", "vrlx_tool_start", 5);
  // addEvent() puts its event behind those given to setEvents(), so start is element 0 and stop
  // element 1 although stop was created first. Both pointers are read again below, while b still
  // exists.
  b.setEvents({start});
  b.addEvent(stop);
  b.setOwnsEvents(true);
  const QJsonObject j = b.toJson();
  // keys() lists every key in sorted order, so the exact match also shows that a batch without a
  // user id has no "mpid" key.
  EXPECT_EQ(j.keys(), (QStringList{"application_info", "environment", "events", "user_identities"}));
  EXPECT_EQ(j.value("environment").toString(), "production");
  EXPECT_EQ(j.value("user_identities").toObject(), jsonObject(R"({"other8":"0123456789abcdef0123456789abcdef"})"));
  EXPECT_EQ(j.value("application_info").toObject(),
            jsonObject(R"({"application_name":"Velmora SSD Quillstone 2.0","application_version":"2.0.131",
                           "application_build_number":"undefined"})"));
  const QJsonArray events = j.value("events").toArray();
  ASSERT_EQ(events.size(), 2);
  EXPECT_EQ(events[0].toObject(), start->toJson());
  EXPECT_EQ(events[1].toObject(), stop->toJson());
  // Posted as Qt's indented JSON with sorted keys.
  const QByteArray bytes = b.toBytes();
  EXPECT_TRUE(
      bytes.startsWith("{\n    \"application_info\": {\n        \"application_build_number\": \"undefined\",\n"));
  EXPECT_EQ(QJsonDocument::fromJson(bytes).object(), j);
}

TEST(EventBatch, DocumentWithUserId) {
  EventBatch b("user-7", "0123456789abcdef0123456789abcdef", "2.0.131");
  // With both ids given the user id wins: the machine id is dropped already in the constructor,
  // not just left out of the document.
  EXPECT_TRUE(b.machineId.isEmpty());
  const QJsonObject j = b.toJson();
  EXPECT_EQ(j.value("mpid").toString(), "user-7");
  // toObject() returns an empty object for a missing key too, so isObject() is needed to show that
  // the key is there.
  EXPECT_TRUE(j.value("user_identities").isObject());
  EXPECT_TRUE(j.value("user_identities").toObject().isEmpty());
  EXPECT_EQ(j.value("events").toArray().size(), 0);
}

TEST(EventBatch, BulkDocument) {
  EventBatch a("", "a", "1"), b("", "b", "1");
  const QJsonArray list = QJsonDocument::fromJson(EventBatch::bulkBytes({&a, &b})).array();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].toObject(), a.toJson());
  EXPECT_EQ(list[1].toObject(), b.toJson());
  // No batches still make a valid document, an empty array in Qt's indented form.
  EXPECT_EQ(EventBatch::bulkBytes({}), "[\n]\n");
}

TEST(EventBatch, HeaderRowDatedToday) {
  telemetrytest::MemoryDatabase db(
      "CREATE TABLE EventBatches(mpid text, machineId text, environment text, application_name text, "
      "application_version text, application_build_number text, date text, year text);");
  ASSERT_TRUE(db.ready());
  {
    EventBatch b("", "mid", "2.0.131-9");
    QSqlQuery insert = b.insertQuery();
    ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
    QSqlQuery read;
    // rowid takes position 0, which puts the table's eight columns at 1 to 8 and typeof(date) at
    // 9.
    ASSERT_TRUE(read.exec("SELECT rowid, *, typeof(date) FROM EventBatches"));
    ASSERT_TRUE(read.next());
    EXPECT_EQ(read.value(0).toLongLong(), insert.lastInsertId().toLongLong());
    const QStringList expected{"", "mid", "production", "Velmora SSD Quillstone 2.0", "2.0.131", "9"};
    for (int i = 0; i < expected.size(); ++i) EXPECT_EQ(read.value(1 + i).toString(), expected[i]) << i;
    // The day is counted within its year, 9 February being "40", so it dates a batch only together
    // with the year column.
    EXPECT_EQ(read.value(7).toString(), QString::number(QDate::currentDate().dayOfYear()));
    EXPECT_EQ(read.value(8).toString(), QString::number(QDate::currentDate().year()));
    // toString() reads the same from a number as from text, so SQLite itself is asked how the day
    // is stored.
    EXPECT_EQ(read.value(9).toString(), "text");
  }
}
