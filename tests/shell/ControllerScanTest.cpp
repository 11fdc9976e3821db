// The controller over real drive scans: a simulated machine with drives 0, 1 and 3 scanned
// through the drive manager, the firmware controller on the local HTTPS server, notices, the
// scan telemetry event and the S.M.A.R.T. refresh of the gauges.
#include <gtest/gtest.h>

#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>
#include <vector>

#include "DataStorage.h"
#include "DiskManager.h"
#include "Events.h"
#include "FakeOptimizeOperations.h"
#include "FakeToolOperations.h"
#include "FwController.h"
#include "Intervals.h"
#include "LocalHttpsServer.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "TestMachine.h"
#include "UpdateTestSupport.h"
#include "sim/Machine.h"

using shelltest::noticeText;
using shelltest::noticeWithId;
using shelltest::waitFor;
using sim::LocalHttpsServer;

namespace {

const QString kCatalogue = QStringLiteral("/software/SSD_Quillstone/FW_Update/firmware_v2.xml");
const QString kRefreshed = QStringLiteral("REFRESH was successful.");
const QString kRefused =
    QStringLiteral("Please stop the process on all disks before you want to refresh the application.");

// The scan events the controller hands to telemetry, with the consent the test gives.
struct ScanEvents {
  ScanEvents() {
    QuillstoneController::setTelemetrySink(
        {[this] { return consent; }, [this](DataCollection::BaseEvent* e, bool) { events.emplace_back(e); }});
  }
  ~ScanEvents() { QuillstoneController::setTelemetrySink({}); }
  bool consent = true;
  std::vector<std::unique_ptr<DataCollection::BaseEvent>> events;
};

int catalogueRequests(const LocalHttpsServer& server) {
  int n = 0;
  for (const auto& r : server.requests())
    if (r.path.startsWith(kCatalogue.toUtf8())) ++n;
  return n;
}

using updatetest::ServerHost;

// The drive manager reports a data change at the end of every drive's scan once it has drives; the
// rescan is over when no scan is pending.
bool rescanned() {
  return waitFor([] { return DiskManager::instance()->scanningCount() == 0; });
}

}  // namespace

TEST(ControllerScan, DataChangesRescansNoticesAndTheCatalogue) {
  shelltest::StoreFixture store;
  testsupport::ScopedMachine machine([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(0)));
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(3)));
  });
  machine->drive(3)->setPresent(false);
  LocalHttpsServer server;
  ASSERT_TRUE(server.error().isEmpty()) << server.error().toStdString();
  ServerHost host(server);
  server.serve(kCatalogue, {200, R"(<FirmwareCatalogue>
<Firmware Version="V9" URL="X/X.bin" DisplayVersion="X9" SequenceNumber="1">
  <AppliesTo ModelPattern="No Such Model" SerialPattern=".*" VersionPattern=".*"/>
</Firmware>
</FirmwareCatalogue>
)"});

  QuillstoneController* c = QuillstoneController::instance();
  c->resetForTest();
  DiskManager* dm = DiskManager::instance();
  NotificationListModel& history = NotificationsController::instance()->history();
  history.removeAll();
  ScanEvents telemetry;
  QSignalSpy reloaded(c, &QuillstoneController::reloadFinished);
  const quint64 scanId = QuillstoneController::scanNoticeId();
  EXPECT_EQ(scanId, NotificationsController::hashId("scanAllDisks"));

  // The first data change: rows, an event, no "refreshed" notice, no catalogue yet.
  c->setDriveSelection(1);
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(rescanned());
  ASSERT_GE(reloaded.count(), 1);
  ASSERT_EQ(c->drivesModel()->rowCount(), 2);
  EXPECT_EQ(c->firmwareController()->drives().size(), 2);
  EXPECT_EQ(c->driveSelectionIndex(), -1);  // every data change deselects
  EXPECT_EQ(c->view(), "Screens/DrivesOverview.qml");
  EXPECT_TRUE(c->isEnableToRunFunction());
  EXPECT_EQ(noticeWithId(scanId), nullptr);
  ASSERT_EQ(telemetry.events.size(), 1u);
  auto* scan = dynamic_cast<DataCollection::ScanDrivesEvent*>(telemetry.events[0].get());
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->eventName(), "vrlx_scan_drives");
  ASSERT_EQ(scan->drives.size(), 2);
  EXPECT_EQ(scan->drives[1]->modelNumber, c->drivesModel()->at(1)->modelNumber());
  EXPECT_EQ(scan->drives[1]->serialNumber, c->drivesModel()->at(1)->serial());
  EXPECT_EQ(scan->drives[1]->diskIndex, 0);
  EXPECT_EQ(catalogueRequests(server), 0);

  // A manual rescan that finds a drive more: the notice under the scan id, the event, and the
  // firmware controller's list follows.
  machine->drive(3)->setPresent(true);
  c->reloadData();
  ASSERT_TRUE(rescanned());
  ASSERT_EQ(c->drivesModel()->rowCount(), 3);
  ASSERT_EQ(c->firmwareController()->drives().size(), 3);
  EXPECT_EQ(c->firmwareController()->drives()[2]->modelNumber(), c->drivesModel()->at(2)->modelNumber());
  ASSERT_NE(noticeWithId(scanId), nullptr);
  EXPECT_EQ(noticeText(noticeWithId(scanId)), kRefreshed);
  EXPECT_EQ(noticeWithId(scanId)->type(), Notification::Success_Notification);
  EXPECT_EQ(telemetry.events.size(), 2u);

  // Refused while a command holds a slot: the warning under the same id, and the dialog closes.
  ASSERT_NE(dm->createCommand(DiskManager::SelfTest, 0), nullptr);
  reloaded.clear();
  c->reloadData();
  EXPECT_EQ(reloaded.count(), 1);
  ASSERT_NE(noticeWithId(scanId), nullptr);
  EXPECT_EQ(noticeText(noticeWithId(scanId)), kRefused);
  EXPECT_EQ(noticeWithId(scanId)->type(), Notification::Warning_Notification);
  dm->stopSlot(0);

  // Without consent: the notice, no event.
  telemetry.consent = false;
  c->reloadData();
  ASSERT_TRUE(rescanned());
  EXPECT_EQ(noticeText(noticeWithId(scanId)), kRefreshed);
  EXPECT_EQ(telemetry.events.size(), 2u);
  telemetry.consent = true;

  // The software check ends: the catalogue is fetched once, then never again.
  c->onCheckSwUpdateFinished();
  ASSERT_TRUE(
      waitFor([&] { return catalogueRequests(server) == 1 && !c->firmwareController()->isCatalogueLoading(); }));
  c->onCheckSwUpdateFinished();
  c->reloadData();
  ASSERT_TRUE(rescanned());
  QTest::qWait(200);
  EXPECT_EQ(catalogueRequests(server), 1);
  history.removeAll();
}

TEST(ControllerScan, ADataChangeWithScansPendingDisablesTheTools) {
  shelltest::StoreFixture store;
  dmtest::FakeToolOperations ops;
  QSemaphore gate;
  ops.scanNumber = [&gate](int number, StorageApi::sDriveInfo& info) {
    gate.acquire();
    if (number > 0) return StorageApi::ABORTED;
    info = dmtest::fakeRecord(number, "S0");
    return StorageApi::OK;
  };
  QuillstoneController* c = QuillstoneController::instance();
  c->resetForTest();
  ScanEvents telemetry;
  NotificationsController::instance()->history().removeAll();
  c->setIsEnableToRunFunction(true);
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_GT(dm->scanningCount(), 0);
  QSignalSpy reloaded(c, &QuillstoneController::reloadFinished);
  c->onDataChanged();
  EXPECT_FALSE(c->isEnableToRunFunction());
  EXPECT_EQ(reloaded.count(), 1);
  EXPECT_EQ(noticeWithId(QuillstoneController::scanNoticeId()), nullptr);
  EXPECT_TRUE(telemetry.events.empty());
  gate.release(16);
  ASSERT_TRUE(rescanned());
  EXPECT_TRUE(c->isEnableToRunFunction());
  EXPECT_EQ(c->drivesModel()->rowCount(), 1);
  // Still the first scan's data change that completes: no notice.
  EXPECT_EQ(noticeWithId(QuillstoneController::scanNoticeId()), nullptr);
  EXPECT_EQ(telemetry.events.size(), 1u);
}

// Drives 0 to 3 present; the scan of drive 0 waits for `first`, those of drives 1 to 3 for
// `found`, and the twelve scans that find nothing for `empty`. Each kind has a gate of its own: a
// release is taken by whichever scans come first, so one gate for drives and empty ports alike
// could leave a drive-finding scan waiting.
struct GatedScans {
  GatedScans() {
    ops.scanNumber = [this](int number, StorageApi::sDriveInfo& info) {
      (number == 0 ? first : number <= 3 ? found : empty).acquire();
      if (number > 3) return StorageApi::ABORTED;
      info = dmtest::fakeRecord(number, "S" + std::to_string(number));
      return StorageApi::OK;
    };
  }
  // A case that stopped early leaves no scan waiting on a gate or on operations that are gone.
  ~GatedScans() {
    first.release(16);
    found.release(16);
    empty.release(16);
    DiskManager::instance()->waitForScans(30000);
  }
  dmtest::FakeToolOperations ops;
  QSemaphore first, found, empty;
};

TEST(ControllerScan, ReportsQueuedBehindARefreshShareOneAndTheRescansEndIsFinalAtOnce) {
  shelltest::StoreFixture store;
  GatedScans scans;
  QuillstoneController* c = QuillstoneController::instance();
  c->resetForTest();
  ScanEvents telemetry;
  DiskManager* dm = DiskManager::instance();
  QSignalSpy reloaded(c, &QuillstoneController::reloadFinished);
  ASSERT_TRUE(dm->scanAllDisks());

  // The first drive found is shown at once.
  scans.first.release();
  ASSERT_TRUE(waitFor([&] { return reloaded.count() == 1; }));
  EXPECT_EQ(c->drivesModel()->rowCount(), 1);
  EXPECT_FALSE(c->isEnableToRunFunction());

  // The other fifteen scans end while this thread is busy: their reports wait in its queue, each a
  // data change of the drive manager.
  scans.found.release(3);
  scans.empty.release(12);
  ASSERT_TRUE(dm->waitForScans(120000));
  ASSERT_TRUE(rescanned());
  // At most one refresh for the first of them (when the last refresh is long past), one that
  // the others share, and the rescan's end; one refresh each would be fifteen.
  EXPECT_LE(reloaded.count(), 1 + 3);
  // The end of the rescan has been refreshed by the time the manager counts no scan pending.
  EXPECT_EQ(c->drivesModel()->rowCount(), 4);
  EXPECT_TRUE(c->isEnableToRunFunction());
  EXPECT_EQ(telemetry.events.size(), 1u);
  QTest::qWait(300);
  EXPECT_LE(reloaded.count(), 1 + 3);  // nothing left waiting
}

// Windows' own optimize schedule is asked of the lettered volumes once the rescan has ended, with
// every drive known; a refresh while scans are pending leaves what the last rescan found.
TEST(ControllerScan, WindowsOptimizeScheduleIsAskedAtTheRescansEndOnly) {
  shelltest::StoreFixture store;
  dmtest::FakeOptimizeOperations optimize;
  StorageApi::trimTaskSetting weekly;
  weekly.enabled = 1;
  weekly.frequency = 3;
  optimize.systemSettings["D"] = weekly;  // only the second drive's volume is optimized by Windows
  dmtest::FakeToolOperations ops;
  QSemaphore first, rest;
  ops.scanNumber = [&](int number, StorageApi::sDriveInfo& info) {
    (number == 0 ? first : rest).acquire();
    if (number > 1) return StorageApi::ABORTED;
    info = dmtest::fakeRecord(number, "S" + std::to_string(number));
    info.partitions = {shelltest::partition(number == 0 ? 'C' : 'D', L"Basic data partition", 2048, L"")};
    return StorageApi::OK;
  };
  QuillstoneController* c = QuillstoneController::instance();
  c->resetForTest();
  c->setHasScheduledTrim(false);
  c->setTrimFrequency(QString());
  ScanEvents telemetry;
  DiskManager* dm = DiskManager::instance();
  QSignalSpy reloaded(c, &QuillstoneController::reloadFinished);
  auto systemCalls = [&optimize] {
    std::lock_guard<std::mutex> lock(optimize.mutex);
    return static_cast<int>(std::count_if(optimize.calls.begin(), optimize.calls.end(),
                                          [](const std::string& call) { return call.rfind("system ", 0) == 0; }));
  };
  ASSERT_TRUE(dm->scanAllDisks());

  first.release();
  ASSERT_TRUE(waitFor([&] { return reloaded.count() >= 1; }));
  EXPECT_GT(dm->scanningCount(), 0);
  EXPECT_EQ(c->drivesModel()->rowCount(), 1);
  EXPECT_EQ(systemCalls(), 0);
  EXPECT_FALSE(c->hasWindowsScheduledTrim());

  rest.release(15);
  ASSERT_TRUE(rescanned());
  EXPECT_EQ(c->drivesModel()->rowCount(), 2);
  EXPECT_GE(systemCalls(), 1);
  EXPECT_TRUE(c->hasWindowsScheduledTrim());
  EXPECT_EQ(c->trimFrequency(), QStringLiteral("Weekly"));
  first.release(16);
  rest.release(16);
  ASSERT_TRUE(dm->waitForScans(30000));
}

TEST(ControllerScan, ARefreshThatWaitsComesWithoutAFurtherReport) {
  shelltest::StoreFixture store;
  GatedScans scans;
  QuillstoneController* c = QuillstoneController::instance();
  c->resetForTest();
  DiskManager* dm = DiskManager::instance();
  QSignalSpy reloaded(c, &QuillstoneController::reloadFinished);
  ASSERT_TRUE(dm->scanAllDisks());
  scans.first.release();
  ASSERT_TRUE(waitFor([&] { return reloaded.count() == 1; }));

  // All but one of the other scans report: the drives they found are shown while the last one,
  // of a port without a drive, still scans.
  scans.found.release(3);
  scans.empty.release(11);
  // The drives can be shown before the empty ports have reported: wait for both.
  ASSERT_TRUE(waitFor([&] { return c->drivesModel()->rowCount() == 4 && dm->scanningCount() == 1; }, 120000))
      << c->drivesModel()->rowCount() << " rows, " << dm->scanningCount() << " scans pending";
  EXPECT_FALSE(c->isEnableToRunFunction());

  scans.empty.release();
  ASSERT_TRUE(rescanned());
  EXPECT_TRUE(c->isEnableToRunFunction());
}

TEST(ControllerScan, AChangedTemperatureReachesTheGauges) {
  shelltest::StoreFixture store;
  testsupport::ScopedMachine machine(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::nvmeSsd(0))); });
  QuillstoneController* c = QuillstoneController::instance();
  QSignalSpy reloaded(c, &QuillstoneController::reloadFinished);
  ASSERT_TRUE(DiskManager::instance()->scanAllDisks());
  ASSERT_TRUE(rescanned());
  ASSERT_EQ(c->drivesModel()->rowCount(), 1);
  const qint64 before = c->drivesModel()->at(0)->temperatureModel()->currentValue();

  // The drive runs 20 degrees warmer after a power cycle of the machine.
  const std::filesystem::path file = machine->stateDir() / "machine.json";
  nlohmann::json state;
  std::ifstream(file) >> state;
  for (auto& drive : state["drives"]) {
    auto& health = drive["sections"]["nvme"]["health"];
    const int kelvin = health.is_object() && health.contains("temperature") ? health["temperature"].get<int>() : 310;
    health["temperature"] = kelvin + 20;
  }
  std::ofstream(file) << state.dump(2);
  machine.reopen();

  Intervals::Override tick(Intervals::SmartTick, 10);
  QSignalSpy smart(DiskManager::instance(), &DiskManager::drivesSmartChanged);
  ASSERT_TRUE(waitFor([&] {
    return smart.count() >= 1 && c->drivesModel()->at(0)->temperatureModel()->currentValue() == before + 20;
  })) << c->drivesModel()->at(0)->temperatureModel()->currentValue()
      << " " << before;
}
