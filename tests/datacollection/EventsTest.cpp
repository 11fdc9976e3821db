// The usage events: their JSON form, the attribute objects of every class, the stop event's
// result texts, the stored row and the rebuild from stored rows.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "AppSettings.h"
#include "DataStorage.h"
#include "Events.h"
#include "QuillstoneController.h"
#include "TelemetryTestSupport.h"

using namespace DataCollection;
using telemetrytest::jsonObject;
using telemetrytest::TelemetryMachine;

namespace {

DriveIdentity drive(int index, const QString& tag) {
  DriveIdentity d;
  d.diskIndex = index;
  d.firmwareVersion = "FW-" + tag;
  d.interface = "NVMe 1.4 " + tag;
  d.modelNumber = "Model " + tag;
  d.serialNumber = "SN-" + tag;
  return d;
}

QList<DriveIdentity*> drives(int count) {
  QList<DriveIdentity*> list;
  for (int i = 0; i < count; ++i) list << new DriveIdentity(drive(10 + i, QString::number(i)));
  return list;
}

// A drive scan record as the store merges it.
StorageApi::sDriveInfo scanRecord(uint32_t number, const char* model, const char* serial, const char* spec,
                                  const char* firmware) {
  StorageApi::sDriveInfo r;
  r.index = number;
  r.name = "\\\\.\\PhysicalDrive" + std::to_string(number);
  r.identify.model = model;
  r.identify.serial = serial;
  r.identify.firmware = firmware;
  r.specVersion = spec;
  return r;
}

}  // namespace

TEST(BaseEvent, JsonForm) {
  StopToolEvent e(7, 0, 100, 42, "", "vrlx_tool_stop", 1767225600123);
  const QJsonObject j = e.toJson();
  EXPECT_EQ(j.keys(), (QStringList{"data", "event_type"}));
  EXPECT_EQ(j.value("event_type").toString(), "custom_event");
  const QJsonObject data = j.value("data").toObject();
  EXPECT_EQ(data.keys(),
            (QStringList{"custom_attributes", "custom_event_type", "event_name", "timestamp_unixtime_ms"}));
  EXPECT_EQ(data.value("event_name").toString(), "vrlx_tool_stop");
  EXPECT_EQ(data.value("custom_event_type").toString(), "other");
  EXPECT_EQ(data.value("timestamp_unixtime_ms").toDouble(), 1767225600123.0);
  EXPECT_EQ(data.value("custom_attributes").toObject(), e.attributesToJson());

  BaseEvent custom("name", "kind", 5);
  EXPECT_EQ(custom.toJson().value("data").toObject().value("custom_event_type").toString(), "kind");
  EXPECT_EQ(custom.objType(), 1);
  EXPECT_TRUE(custom.attributesToJson().isEmpty());
}

TEST(BaseEvent, AttributesOfEveryClass) {
  struct Case {
    const char* what;
    std::function<BaseEvent*()> make;
    int objType;
    const char* json;
  };
  const Case cases[] = {
      {"click, all set",
       [] {
         auto* e = new ClickEvent("vrlx_click", 1);
         e->currentScreen = "Home";
         e->targetScreen = "Smart";
         e->buttonName = "Next";
         return e;
       },
       2, R"({"buttonName":"Next","currentScreen":"Home","targetScreen":"Smart"})"},
      {"click, empty target and button",
       [] {
         auto* e = new ClickEvent("vrlx_click", 1);
         e->currentScreen = "Home";
         return e;
       },
       2, R"({"currentScreen":"Home"})"},
      {"value changed",
       [] {
         auto* e = new ValueChangedEvent("v", 1);
         e->attributeName = "threshold";
         e->currentValue = 70;
         e->newValue = true;
         return e;
       },
       4, R"({"attributeName":"threshold","currentValue":"70","newValue":"true"})"},
      {"value changed without name", [] { return new ValueChangedEvent("v", 1); }, 4,
       R"({"currentValue":"","newValue":""})"},
      {"scan of three drives", [] { return new ScanDrivesEvent(-5, drives(3), 1); }, 5,
       R"({"errorCode":-5,"numOfDisk":3,
           "firmwareVersion_0":"FW-0","interface_0":"NVMe 1.4 0","modelNumber_0":"Model 0","serialNumber_0":"SN-0",
           "firmwareVersion_1":"FW-1","interface_1":"NVMe 1.4 1","modelNumber_1":"Model 1","serialNumber_1":"SN-1",
           "firmwareVersion_2":"FW-2","interface_2":"NVMe 1.4 2","modelNumber_2":"Model 2","serialNumber_2":"SN-2"})"},
      {"scan of no drives", [] { return new ScanDrivesEvent(0, {}, 1); }, 5, R"({"errorCode":0,"numOfDisk":0})"},
      {"tool start",
       [] {
         auto* e = new StartToolEvent(1767225600000, "Self-Test", "vrlx_tool_start", 1);
         e->setDrive(drive(2, "A"));
         return e;
       },
       6,
       R"({"toolName":"Self-Test","sessionId":1767225600000,"diskIndex":2,"modelNumber":"Model A",
           "serialNumber":"SN-A","firmwareVersion":"FW-A","interface":"NVMe 1.4 A"})"},
      {"tool start before setDrive", [] { return new StartToolEvent(9, "Secure Erase", "vrlx_tool_start", 1); }, 6,
       R"({"toolName":"Secure Erase","sessionId":9,"diskIndex":-1,"modelNumber":"","serialNumber":"",
           "firmwareVersion":"","interface":""})"},
      {"disk clone start",
       [] {
         auto* e = new StartDiskCloneEvent(5);
         e->setDrives(drive(0, "S"), drive(3, "T"), 6143);  // just under 3 MiB
         return e;
       },
       8,
       R"({"toolName":"Disk Clone","sessionId":5,"diskIndex":0,"modelNumber":"Model S","serialNumber":"SN-S",
           "firmwareVersion":"FW-S","interface":"NVMe 1.4 S","totalDataMB":2,"targetDiskIndex":3,
           "targetModelNumber":"Model T","targetSerialNumber":"SN-T","targetInterface":"NVMe 1.4 T",
           "targetFirmwareVersion":"FW-T"})"},
      {"firmware update start",
       [] {
         auto* e = new StartFwUpdateToolEvent(6);
         e->setDriveAndVersion(drive(1, "F"), "2.1.0");
         return e;
       },
       9,
       R"({"toolName":"Firmware Update","sessionId":6,"diskIndex":1,"modelNumber":"Model F","serialNumber":"SN-F",
           "firmwareVersion":"FW-F","interface":"NVMe 1.4 F","newFirmwareVersion":"2.1.0"})"},
      {"tool stop, aborted",
       [] { return new StopToolEvent(8, static_cast<qint32>(0x80000010u), 37, 12, "ignored", "vrlx_tool_stop", 1); }, 7,
       R"({"sessionId":8,"resultCode":-2147483632,"resultMessage":"Canceled by user","progressPercent":37,
           "elapsedSeconds":12})"},
      {"app close",
       [] {
         auto* e = new AppCloseEvent("c", 1);
         e->currentScreen = "Settings";
         e->exitCode = 3;
         e->exceptionMessage = "boom";
         return e;
       },
       10, R"({"currentScreen":"Settings","exitCode":3,"exceptionMessage":"boom"})"},
      {"app close without screen", [] { return new AppCloseEvent("c", 1); }, 10,
       R"({"exitCode":0,"exceptionMessage":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<BaseEvent> e(c.make());
    EXPECT_EQ(e->objType(), c.objType);
    EXPECT_EQ(e->attributesToJson(), jsonObject(c.json));
  }
}

TEST(StopToolEvent, ResultTexts) {
  struct Case {
    quint32 code;
    const char* failMessage;
    const char* text;
  };
  const Case cases[] = {
      {0, "left over", "Successful"},
      {0x80000010u, "", "Canceled by user"},
      {0x80000100u, "", "Access denied"},
      {99, "", "System error"},
      {5, "Drive did not answer", "Drive did not answer"},
      {0x80000007u, "Time-out", "Time-out"},
      {0xFFFFFFFFu, "", ""},
  };
  for (const Case& c : cases) {
    StopToolEvent e(1, static_cast<qint32>(c.code), 0, 0, c.failMessage, "vrlx_tool_stop", 1);
    EXPECT_EQ(e.resultCodeText(), c.text) << c.code;
    EXPECT_EQ(e.attributesToJson().value("resultMessage").toString(), c.text) << c.code;
  }
}

TEST(ExportPdfEvent, DescribesTheSelectedDrive) {
  TelemetryMachine m;
  DataStorage* store = DataStorage::instance();
  store->clearDrives();
  store->updateFromScan(scanRecord(0, "Model A", "SN-A", "SATA 3.3", "FW-A"));
  store->updateFromScan(scanRecord(1, "Model B", "SN-B", "NVMe 1.4", "FW-B"));
  QuillstoneController* controller = QuillstoneController::instance();
  controller->drivesModel()->resetDrives();
  controller->setDriveSelection(1);
  ExportPdfEvent selected("vrlx_export_pdf", 1);
  EXPECT_EQ(
      selected.attributesToJson(),
      jsonObject(R"({"modelNumber":"Model B","serialNumber":"SN-B","interface":"NVMe 1.4","firmwareVersion":"FW-B"})"));
  for (int outside : {-1, 2}) {
    controller->setDriveSelection(outside);
    ExportPdfEvent none("vrlx_export_pdf", 1);
    EXPECT_EQ(none.attributesToJson(),
              jsonObject(R"({"modelNumber":"","serialNumber":"","interface":"","firmwareVersion":""})"));
  }
  controller->setDriveSelection(-1);
  store->clearDrives();
  controller->drivesModel()->resetDrives();
}

TEST(AppOpenEvent, SystemAndHardwareInformation) {
  TelemetryMachine m;
  telemetrytest::setWindowsVersion("Windows 10 Home", "22631");
  AppOpenEvent e("vrlx_app_open", 1);
  EXPECT_EQ(e.objType(), 0);
  EXPECT_EQ(e.systemInfo.value("os_win_edition").toString(), "Microsoft Windows 11 Home");
  EXPECT_EQ(e.systemInfo.value("appLanguage").toString(), AppSettings::instance()->currentLanguage());
  EXPECT_EQ(e.hardwareInfo.value("bios_version").toString(), "F21");
  // Hardware members win over system ones of the same name.
  e.systemInfo.insert("bios_version", "from the system set");
  EXPECT_EQ(e.attributesToJson().value("bios_version").toString(), "F21");
}

// A stored event is rebuilt on the collector's worker thread: it is what its row says, and
// neither the computer's information of today nor the drive selected now finds its way in.
TEST(BaseEvent, ARebuiltEventIsItsRowAlone) {
  TelemetryMachine m;
  telemetrytest::setWindowsVersion("Windows 10 Home", "22631");
  DataStorage* store = DataStorage::instance();
  store->clearDrives();
  store->updateFromScan(scanRecord(0, "Model A", "SN-A", "SATA 3.3", "FW-A"));
  QuillstoneController* controller = QuillstoneController::instance();
  controller->drivesModel()->resetDrives();
  controller->setDriveSelection(0);

  const QByteArray opened = R"({"bios_version":"stale","os_win_edition":"stored"})";
  std::unique_ptr<BaseEvent> open(eventFromRow(0, "vrlx_app_open", 5, opened));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->attributesToJson(), jsonObject(opened));
  const QByteArray exported = R"({"modelNumber":"Stored","serialNumber":"SN-S","interface":"","firmwareVersion":"F"})";
  std::unique_ptr<BaseEvent> pdf(eventFromRow(3, "vrlx_export_pdf", 6, exported));
  ASSERT_NE(pdf, nullptr);
  EXPECT_EQ(pdf->attributesToJson(), jsonObject(exported));

  controller->setDriveSelection(-1);
  store->clearDrives();
  controller->drivesModel()->resetDrives();
}

// The worker thread rebuilds stored export events while the GUI thread changes the selection: the
// rebuild reads nothing of the controller, whose selection belongs to the GUI thread (under
// ThreadSanitizer, which CI runs over this suite, a rebuild that read it would meet the changes
// here as a data race; in any build the event is its row).
TEST(ExportPdfEvent, ARebuildOnTheWorkerThreadLeavesTheSelectionAlone) {
  TelemetryMachine m;
  DataStorage* store = DataStorage::instance();
  store->clearDrives();
  store->updateFromScan(scanRecord(0, "Model A", "SN-A", "SATA 3.3", "FW-A"));
  QuillstoneController* controller = QuillstoneController::instance();
  controller->drivesModel()->resetDrives();
  controller->setDriveSelection(0);
  const QByteArray stored = R"({"modelNumber":"Stored","serialNumber":"SN-S","interface":"","firmwareVersion":"F"})";
  constexpr int kRounds = 200;
  std::atomic<bool> go{false};
  std::atomic<int> rebuiltAsStored{0};
  std::thread worker([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) {
      std::unique_ptr<BaseEvent> e(eventFromRow(3, "vrlx_export_pdf", i, stored));
      if (e && e->attributesToJson() == jsonObject(stored)) ++rebuiltAsStored;
    }
  });
  go = true;
  for (int i = 0; i < kRounds; ++i) controller->setDriveSelection(i % 2);
  worker.join();
  EXPECT_EQ(rebuiltAsStored, kRounds);
  controller->setDriveSelection(-1);
  store->clearDrives();
  controller->drivesModel()->resetDrives();
}

TEST(BaseEvent, RebuildFromStoredRows) {
  // Every stored class comes back with its attributes; the stored name and time are kept.
  std::unique_ptr<ScanDrivesEvent> scan(new ScanDrivesEvent(4, drives(2), 77));
  const QByteArray scanText = QJsonDocument(scan->attributesToJson()).toJson();
  std::unique_ptr<BaseEvent> back(eventFromRow(5, "vrlx_scan_drives", 77, scanText));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->objType(), 5);
  EXPECT_EQ(back->eventName(), "vrlx_scan_drives");
  EXPECT_EQ(back->eventTimestamp(), 77);
  EXPECT_EQ(back->attributesToJson(), scan->attributesToJson());
  EXPECT_EQ(static_cast<ScanDrivesEvent*>(back.get())->drives[1]->diskIndex, 0);  // not sent, not kept

  StartDiskCloneEvent clone(123456789012);
  clone.setDrives(drive(0, "S"), drive(3, "T"), 1ull << 40);
  std::unique_ptr<BaseEvent> cloneBack(
      eventFromRow(8, "vrlx_tool_start", 2, QJsonDocument(clone.attributesToJson()).toJson()));
  ASSERT_NE(cloneBack, nullptr);
  EXPECT_EQ(cloneBack->attributesToJson(), clone.attributesToJson());

  // A stop event loses its failure text on the way: unknown codes come back with an empty message.
  StopToolEvent stop(1, 5, 50, 9, "Drive did not answer", "vrlx_tool_stop", 3);
  std::unique_ptr<BaseEvent> stopBack(
      eventFromRow(7, "vrlx_tool_stop", 3, QJsonDocument(stop.attributesToJson()).toJson()));
  ASSERT_NE(stopBack, nullptr);
  const QJsonObject s = stopBack->attributesToJson();
  EXPECT_EQ(s.value("resultCode").toInt(), 5);
  EXPECT_EQ(s.value("progressPercent").toInt(), 50);
  EXPECT_EQ(s.value("resultMessage").toString(), "");
}

TEST(BaseEvent, RowsThatAreNoEventOrNoJson) {
  for (int skipped : {1, 11, -1, 1000}) EXPECT_EQ(eventFromRow(skipped, "x", 1, "{}"), nullptr) << skipped;

  for (const QByteArray& bad : {QByteArray("not json"), QByteArray("[1,2]"), QByteArray(), QByteArray("\xff\xfe{"),
                                QByteArray(R"({"toolName": 5, "sessionId": "x", "diskIndex": null})")}) {
    std::unique_ptr<BaseEvent> e(eventFromRow(6, "vrlx_tool_start", 1, bad));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attributesToJson(), jsonObject(R"({"toolName":"","sessionId":0,"diskIndex":0,"modelNumber":"",
                                                   "serialNumber":"","firmwareVersion":"","interface":""})"));
  }
  std::unique_ptr<BaseEvent> defaults(eventFromRow(10, "c", 1, "garbage"));
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->attributesToJson(), jsonObject(R"({"exitCode":0,"exceptionMessage":""})"));

  // Stored integers that are not whole or do not fit make the row a bad event, skipped.
  const struct {
    int type;
    const char* json;
    bool kept;
  } numbers[] = {
      {6, R"({"sessionId":1e300})", false},
      {6, R"({"sessionId":-1e300})", false},
      {6, R"({"sessionId":9223372036854775808})", false},
      {6, R"({"sessionId":-9223372036854775808})", true},
      {6, R"({"sessionId":2.5})", false},
      {6, R"({"diskIndex":2147483648})", false},
      {6, R"({"diskIndex":-2147483648})", true},
      {7, R"({"elapsedSeconds":1e19})", false},
      {10, R"({"exitCode":-1e10})", false},
      {5, R"({"numOfDisk":1e300})", false},
      {6, R"({"sessionId":123456789012})", true},
  };
  for (const auto& n : numbers) {
    std::unique_ptr<BaseEvent> e(eventFromRow(n.type, "n", 1, QByteArray(n.json)));
    EXPECT_EQ(e != nullptr, n.kept) << n.json;
  }

  // A stored drive count far beyond the drives stored does not make up drives.
  std::unique_ptr<BaseEvent> scan(
      eventFromRow(5, "s", 1, R"({"errorCode":0,"numOfDisk":2147483647,"serialNumber_0":"SN"})"));
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(static_cast<ScanDrivesEvent*>(scan.get())->drives.size(), 1);
}

TEST(BaseEvent, StoredRow) {
  telemetrytest::MemoryDatabase db(
      "CREATE TABLE Events(objType, batchId INTEGER, event_name text, event_type text, custom_event_type text, "
      "timestamp INTEGER, custom_attributes text);");
  ASSERT_TRUE(db.ready());
  StopToolEvent stop(11, 0, 100, 30, "", "vrlx_tool_stop", 1767225600999);
  QSqlQuery insert = stop.insertQuery(42);
  ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
  QSqlQuery read;
  ASSERT_TRUE(
      read.exec("SELECT objType, batchId, event_name, event_type, custom_event_type, timestamp, "
                "typeof(custom_attributes), custom_attributes FROM Events"));
  ASSERT_TRUE(read.next());
  EXPECT_EQ(read.value(0).toInt(), 7);
  EXPECT_EQ(read.value(1).toLongLong(), 42);
  EXPECT_EQ(read.value(2).toString(), "vrlx_tool_stop");
  EXPECT_EQ(read.value(3).toString(), "custom_event");
  EXPECT_EQ(read.value(4).toString(), "other");
  EXPECT_EQ(read.value(5).toLongLong(), 1767225600999);
  EXPECT_EQ(read.value(6).toString(), "blob");
  EXPECT_EQ(read.value(7).toByteArray(),
            "{\n    \"elapsedSeconds\": 30,\n    \"progressPercent\": 100,\n    \"resultCode\": 0,\n"
            "    \"resultMessage\": \"Successful\",\n    \"sessionId\": 11\n}\n");
}
